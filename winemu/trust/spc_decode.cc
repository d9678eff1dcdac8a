// CryptDecodeObject of the SpcSpOpusInfo attribute: see wintrust.h.
//   SpcSpOpusInfo ::= SEQUENCE {
//     programName   [0] EXPLICIT SpcString OPTIONAL,
//     moreInfo      [1] EXPLICIT SpcLink OPTIONAL,
//     publisherInfo [2] EXPLICIT SpcLink OPTIONAL }
//   SpcString ::= CHOICE { unicode [0] IMPLICIT BMPString, ascii [1] IMPLICIT IA5String }
//   SpcLink ::= CHOICE { url [0] IMPLICIT IA5String,
//                        moniker [1] IMPLICIT SpcSerializedObject,
//                        file [2] EXPLICIT SpcString }
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "winemu/trust/der_reader.h"
#include "winemu/trust/wintrust.h"

namespace winemu {
namespace {

// A link as read from the encoding, before it has a place in the caller's buffer. Either text or
// moniker is filled, according to choice; the other stays empty.
struct DecodedLink {
  DWORD choice = 0;
  std::u16string text;
  std::vector<uint8_t> moniker;
};

// The tags are context tags 0 and 1 in primitive form, because the choice is IMPLICIT: the string
// type's own tag does not appear. Another tag gives false.
bool ReadSpcString(const DerItem& item, std::u16string& out) {
  out.clear();
  if (item.tag == 0x80) {  // BMPString, big-endian UTF-16
    if (item.length % 2 != 0) return false;
    for (size_t i = 0; i < item.length; i += 2) {
      // The high byte comes first: 00 41 becomes U+0041. The odd-length check above keeps the read
      // of i + 1 inside the value.
      out.push_back(static_cast<char16_t>((item.value[i] << 8) | item.value[i + 1]));
    }
    return true;
  }
  if (item.tag == 0x81) {  // IA5String
    for (size_t i = 0; i < item.length; ++i) out.push_back(item.value[i]);
    return true;
  }
  return false;
}

bool ReadLink(const DerItem& item, DecodedLink& out) {
  switch (item.tag) {
    case 0x80:
      out.choice = SPC_URL_LINK_CHOICE;
      for (size_t i = 0; i < item.length; ++i) out.text.push_back(item.value[i]);
      return true;
    case 0xA1:
      out.choice = SPC_MONIKER_LINK_CHOICE;
      out.moniker.assign(item.value, item.value + item.length);
      return true;
    case 0xA2: {
      out.choice = SPC_FILE_LINK_CHOICE;
      // This alternative is EXPLICIT, so its value is a complete item of its own, and a second
      // reader has to unwrap it before ReadSpcString sees the string's tag.
      DerReader inner(item.value, item.length);
      DerItem text;
      return inner.Next(text) && ReadSpcString(text, out.text);
    }
    default:
      return false;
  }
}

}  // namespace

bool CryptDecodeObject(DWORD, const char* struct_type, const uint8_t* encoded, DWORD encoded_size,
                       DWORD, void* out, DWORD* size) {
  if (struct_type == nullptr || std::strcmp(struct_type, SPC_SP_OPUS_INFO_OBJID) != 0 ||
      size == nullptr || (encoded == nullptr && encoded_size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DerReader outer(encoded, encoded_size);
  DerItem sequence;
  if (!outer.Next(sequence) || sequence.tag != 0x30) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return false;
  }
  std::optional<std::u16string> program;
  std::optional<DecodedLink> links[2];
  DerReader fields(sequence.value, sequence.length);
  DerItem field;
  while (fields.Next(field)) {
    // The three fields are EXPLICIT too: the outer tag says which field it is and the item inside
    // holds the data. A field with nothing inside fails the whole call.
    DerReader inner(field.value, field.length);
    DerItem item;
    const bool read = inner.Next(item);
    bool ok = read;
    if (ok && field.tag == 0xA0) {
      program.emplace();
      ok = ReadSpcString(item, *program);
    } else if (ok && (field.tag == 0xA1 || field.tag == 0xA2)) {
      // emplace starts from a fresh link, so a field that occurs twice leaves its last occurrence.
      // Index 0 is the more-info link, 1 the publisher's.
      DecodedLink& link = links[field.tag == 0xA1 ? 0 : 1].emplace();
      ok = ReadLink(item, link);
    } else {
      ok = false;
    }
    if (!ok) {
      SetLastError(CRYPT_E_ASN1_BADTAG);
      return false;
    }
  }
  // One buffer: the record, its two links, then the texts and the moniker.
  size_t needed = sizeof(SPC_SP_OPUS_INFO) + 2 * sizeof(SPC_LINK);
  if (program) needed += (program->size() + 1) * sizeof(char16_t);
  for (const auto& link : links) {
    // A moniker link has an empty text, so it still counts two bytes for a terminator that is not
    // written; the size is then slightly more than the data fills.
    if (link) needed += (link->text.size() + 1) * sizeof(char16_t) + link->moniker.size();
  }
  if (out == nullptr) {
    *size = static_cast<DWORD>(needed);
    return true;
  }
  // The required size is stored on failure as well, so the caller can allocate and call again.
  if (*size < needed) {
    *size = static_cast<DWORD>(needed);
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  auto* base = static_cast<uint8_t*>(out);
  // Zeroing gives absent fields their null pointers; below, just the fields that were present are
  // set.
  std::memset(base, 0, needed);
  auto* record = reinterpret_cast<SPC_SP_OPUS_INFO*>(base);
  auto* link_records = reinterpret_cast<SPC_LINK*>(base + sizeof(SPC_SP_OPUS_INFO));
  uint8_t* tail = base + sizeof(SPC_SP_OPUS_INFO) + 2 * sizeof(SPC_LINK);
  // Copies a text and its terminator to the tail and moves the tail past them. The returned
  // pointer lies inside the caller's buffer, so the decoded record is valid only as long as that
  // buffer stays where it is.
  auto put_text = [&tail](const std::u16string& text) {
    auto* where = reinterpret_cast<char16_t*>(tail);
    std::memcpy(where, text.data(), text.size() * sizeof(char16_t));
    where[text.size()] = u'\0';
    tail += (text.size() + 1) * sizeof(char16_t);
    return static_cast<const char16_t*>(where);
  };
  if (program) record->pwszProgramName = put_text(*program);
  for (int i = 0; i < 2; ++i) {
    if (!links[i]) continue;
    SPC_LINK& link = link_records[i];
    link.dwLinkChoice = links[i]->choice;
    // A file link's text is stored through the same member as a URL; dwLinkChoice tells the two
    // apart.
    if (link.dwLinkChoice != SPC_MONIKER_LINK_CHOICE) link.pwszUrl = put_text(links[i]->text);
    if (i == 0) {
      record->pMoreInfo = &link;
    } else {
      record->pPublisherInfo = &link;
    }
  }
  // The monikers last, so that every text stays aligned.
  for (int i = 0; i < 2; ++i) {
    if (!links[i] || links[i]->choice != SPC_MONIKER_LINK_CHOICE) continue;
    // A moniker may be empty.
    if (!links[i]->moniker.empty()) {
      std::memcpy(tail, links[i]->moniker.data(), links[i]->moniker.size());
    }
    // The blob points into the buffer even when it is empty, with a size of 0.
    link_records[i].Moniker = CRYPT_ATTR_BLOB{static_cast<DWORD>(links[i]->moniker.size()), tail};
    tail += links[i]->moniker.size();
  }
  *size = static_cast<DWORD>(needed);
  return true;
}

}  // namespace winemu
