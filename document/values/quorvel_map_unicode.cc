// The document map's members that take or give a StringLib::Unicode (and
// the wide-text members built on it): storing text of any of the five
// encodings so that the document holds UTF-8 and keeps ill-formed source
// units in a companion named after their encoding, reading text back as a
// Unicode, and decoding companions.
#include <cstring>

#include "core/logging/unit_trace.h"
#include "document/utf/unicode.h"
#include "document/values/quorvel_map.h"

namespace Quorvel {
namespace {

constexpr char kUnit[] = "Map";

// The companion names of the encoding tags 1 to 5.
constexpr const char* kEncodingNames[] = {nullptr,   "UTF8",    "UTF16LE",
                                          "UTF16BE", "UTF32LE", "UTF32BE"};

const char* EncodingName(uint8_t encoding) {
  return encoding >= 1 && encoding <= 5 ? kEncodingNames[encoding] : nullptr;
}

// The stored UTF-8 bytes of a tag-1 Unicode, whole (NULs included).
std::string_view Utf8Bytes(const StringLib::Unicode& text) {
  size_t length = 0;
  const char* bytes = text.GetUtf8(::Unicode::kConvertStrict, &length);
  return std::string_view(bytes, length);
}

// The Unicode's conversion for a non-UTF-8 tag: strict UTF-8 when it
// converts (companion empty), else the lenient form and the source units in
// raw (empty for an object without text). -37 for an invalid tag.
NimboStatus ConvertForStore(const StringLib::Unicode& text, std::string& utf8, Buffer& raw) {
  if (text.CopyUtf8(utf8) == kStatusSuccess) return kStatusSuccess;
  const NimboStatus status = text.GetRawBytes(raw);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  size_t length = 0;
  const char* lenient = text.GetUtf8(::Unicode::kConvertLenient, &length);
  utf8.assign(lenient, length);
  return kStatusSuccess;
}

// out replaced by a UTF-8 Unicode of the text up to its first NUL.
void AssignUnicode(const std::string& text, StringLib::Unicode& out) {
  out = StringLib::Unicode(std::string_view(text.c_str()));
}

}  // namespace

NimboStatus QuorvelMap::SetUnicode(std::string_view key, const StringLib::Unicode& text) {
  const uint8_t encoding = text.Encoding();
  if (encoding == 1) {
    const NimboStatus status = StoreText(key, Utf8Bytes(text), nullptr, nullptr);
    return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
  }
  if (encoding > 5) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  std::string utf8;
  Buffer raw;
  NimboStatus status = ConvertForStore(text, utf8, raw);
  if (status != kStatusSuccess) return status;
  if (!raw.Empty()) {
    status = SetRawValue(key, std::move(utf8), raw, EncodingName(encoding));
    return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
  }
  (void)SetStringValue(key, std::move(utf8), true);
  DropCompanion(key);
  return kStatusSuccess;
}

NimboStatus QuorvelMap::SetWideString(std::string_view key, WStringView text) {
  const StringLib::Unicode unicode(text);
  return SetUnicode(key, unicode);
}

NimboStatus QuorvelMap::GetUnicode(std::string_view key, StringLib::Unicode& out) const {
  const Entry* entry = FindEntry(key);
  if (entry == nullptr) return kStatusNotFound;
  std::string text;
  const NimboStatus status = entry->value->GetString(text);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  AssignUnicode(text, out);
  return kStatusSuccess;
}

NimboStatus QuorvelMap::GetRawValue(std::string_view key, StringLib::Unicode& out) const {
  const Entry* entry = FindEntry(CompanionKey(key));
  if (entry == nullptr || entry->value->Type() != ValueType::Map) {
    return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  }
  const NimboStatus status = DecodeRawValue(static_cast<const QuorvelMap&>(*entry->value), out);
  return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
}

NimboStatus QuorvelMap::DecodeRawValue(const QuorvelMap& companion, StringLib::Unicode& out) {
  StringLib::Unicode name;
  if (companion.GetUnicode("encoding", name) != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogInfo, "Missing raw value encoding in raw value message");
    return kStatusInvalidValue;
  }
  uint8_t encoding = 0;
  for (uint8_t tag = 1; tag <= 5; ++tag) {
    if (name.Compare(StringLib::Unicode(kEncodingNames[tag]), StringLib::Unicode::kCompareExact) ==
        0) {
      encoding = tag;
      break;
    }
  }
  if (encoding == 0) {
    TK_UNIT_LOG(kUnit, kLogInfo, "Retrieved invalid encoding (%s) of raw value message",
                name.GetUtf8(::Unicode::kConvertLenient));
    return kStatusInvalidType;
  }
  const Entry* value = companion.FindEntry("value");
  Buffer bytes;
  if (value == nullptr || value->value->GetBinary(bytes) != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogInfo, "Missing raw value buffer in raw value message");
    return kStatusInvalidValue;
  }
  out = StringLib::Unicode(bytes, encoding);
  return kStatusSuccess;
}

NimboStatus QuorvelMap::AppendUnicode(std::string_view key, const StringLib::Unicode& text) {
  const uint8_t encoding = text.Encoding();
  if (encoding == 1) {
    const NimboStatus status = AppendText(key, Utf8Bytes(text), nullptr, nullptr, true);
    return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
  }
  if (encoding > 5) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  std::string utf8;
  Buffer raw;
  NimboStatus status = ConvertForStore(text, utf8, raw);
  if (status != kStatusSuccess) return status;
  if (!raw.Empty()) {
    status = AppendRawValue(key, std::move(utf8), raw, EncodingName(encoding));
    return status == kStatusSuccess ? status : TK_UNIT_FAIL(kUnit, status);
  }
  QuorvelVector* list = nullptr;
  status = GetVectorForAppend(key, list);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  utf8.resize(::strnlen(utf8.c_str(), utf8.size()));
  return list->AppendStringMoved(std::move(utf8), true);
}

NimboStatus QuorvelMap::AppendWideString(std::string_view key, WStringView text) {
  const StringLib::Unicode unicode(text);
  return AppendUnicode(key, unicode);
}

NimboStatus QuorvelMap::GetUnicodeAt(std::string_view key, uint64_t index,
                                     StringLib::Unicode& out) const {
  std::string text;
  const NimboStatus status = GetStringAt(key, index, text);
  if (status != kStatusSuccess) return status;
  AssignUnicode(text, out);
  return kStatusSuccess;
}

NimboStatus QuorvelMap::SetWideStringList(std::string_view key, const std::vector<WString>& texts) {
  QuorvelVector* list = nullptr;
  if (GetVector(key, list) == kStatusSuccess) (void)list->Clear();
  if (GetVector(CompanionKey(key), list) == kStatusSuccess) (void)list->Clear();
  for (const WString& text : texts) {
    const NimboStatus status = AppendUnicode(key, StringLib::Unicode(WStringView(text)));
    if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  }
  return kStatusSuccess;
}

}  // namespace Quorvel
