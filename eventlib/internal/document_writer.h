// The frame helpers of the generated document writers: a lazily created
// group map (a dotted key's enclosing maps) and one writer per value kind of
// the field tables' "value" column. The generated ToMap of every record
// class writes each present field through these, into groups that exist
// only once something was written into them.
//
// Group rule: a group looks its key up in its parent the first time it is
// used. A map already there (from the extra document) is written in place;
// otherwise a new map is stored under the key, replacing any other kind of
// value. A group that is never used is never created, so a map appears in
// the document only when something was written into it or into one of its
// groups. A present list counts as used even when empty: its enclosing maps
// are created although the list key itself is not.
//
// Every write's status is ignored: a map write fails only when the extra
// document holds a value of another kind under a list key, and the record
// keeps that value. The writers never fail the conversion.
//
// Thread-safety: not thread-safe; the conversion runs under the record's
// document lock and owns the document while it writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "rules/common_schema/orx_utilities.h"
#include "winemu/base/utf_codec.h"
#include "winemu/base/wstring.h"

namespace EventLibInternal {

class DocGroup {
 public:
  // The document's top level.
  explicit DocGroup(Quorvel::QuorvelMap& root) : map_(&root) {}
  // The group under key in parent; key must outlive the group (the
  // generated code passes literals). members: how many keys the group may
  // get from the writer, room for which its map takes when it is made.
  DocGroup(DocGroup& parent, std::string_view key, uint32_t members = 0)
      : parent_(&parent), key_(key), members_(members) {}
  DocGroup(const DocGroup&) = delete;
  DocGroup& operator=(const DocGroup&) = delete;

  // The group's map, found or created in its parent on first use.
  Quorvel::QuorvelMap& Map() {
    if (map_ == nullptr) {
      Quorvel::QuorvelMap& parent = parent_->Map();
      if (parent.GetOrAddMap(key_, own_) != kStatusSuccess) {
        // Another kind of value under a group key gives way to the group.
        (void)parent.SetMapMoved(key_, Quorvel::QuorvelMap());
        (void)parent.GetMap(key_, own_);
      }
      map_ = &own_;
      own_.ReserveMore(members_);
    }
    return *map_;
  }

 private:
  DocGroup* parent_ = nullptr;
  std::string_view key_;
  uint32_t members_ = 0;
  Quorvel::QuorvelMap own_;
  Quorvel::QuorvelMap* map_ = nullptr;
};

// The option flags of one conversion, handed on to nested records.
struct DocOptions {
  bool firstOption;
  bool emitHiddenFields;
  bool emitCallStacks;
};

// ---- one writer per value kind -----------------------------------------
// A map write has no failure the record could act on; each status is
// dropped on purpose.

// string: the UTF-8 text (invalid UTF-8 is kept the document library's
// way, sanitised with its raw form).
inline void WriteString(DocGroup& group, std::string_view key, const std::string& value) {
  (void)group.Map().SetString(key, value);
}
// UTF-16 text up to its first NUL as UTF-8; false (out unspecified) when
// that text is not valid UTF-16.
inline bool WideToUtf8UpToNul(const WString& value, std::string& out) {
  const size_t nul = value.find(u'\0');
  const std::u16string_view text(value.data(), nul == WString::npos ? value.size() : nul);
  return winemu::Utf16ToUtf8(text, winemu::UtfMode::kStrict, &out);
}
// wide: UTF-16 text up to its first NUL, converted to UTF-8; text that does
// not convert cleanly is kept the document library's way (sanitised, with
// its source units beside it).
inline void WriteWide(DocGroup& group, std::string_view key, const WString& value) {
  // The map copies the text (into the arena of the document being built),
  // so the conversion reuses one buffer per thread.
  thread_local std::string text;
  const size_t nul = value.find(u'\0');
  const std::u16string_view units(value.data(), nul == WString::npos ? value.size() : nul);
  if (winemu::Utf16ToUtf8Reusing(units, winemu::UtfMode::kStrict, text)) {
    (void)group.Map().SetString(key, text);
  } else {
    (void)group.Map().SetWideString(key, value);
  }
}
// strict: the whole UTF-16 text converted, NULs included; text that is not
// valid UTF-16 keeps its units beside the sanitised text rather than being
// lost.
inline void WriteStrict(DocGroup& group, std::string_view key, const WString& value) {
  (void)group.Map().SetStringFromWide(key, value);
}
// time: a FILETIME as the schema's timestamp text; every time before 1970
// is the epoch.
inline void WriteTime(DocGroup& group, std::string_view key, uint64_t value) {
  (void)group.Map().SetStringMoved(key, OrxUtilities::FormatFileTime(value));
}
inline void WriteUnsigned(DocGroup& group, std::string_view key, uint64_t value) {
  (void)group.Map().SetU64(key, value);
}
inline void WriteSigned(DocGroup& group, std::string_view key, int64_t value) {
  (void)group.Map().SetS64(key, value);
}
inline void WriteBool(DocGroup& group, std::string_view key, bool value) {
  (void)group.Map().SetBool(key, value);
}
inline void WriteDouble(DocGroup& group, std::string_view key, double value) {
  (void)group.Map().SetDouble(key, value);
}

// The list writers: the first element creates the list, a present empty
// list creates only the enclosing groups. With always, an empty list is
// written as an empty list (replacing another kind of value).
inline void WriteStrings(DocGroup& group, std::string_view key,
                         const std::vector<std::string>& value, bool always) {
  Quorvel::QuorvelMap& map = group.Map();
  if (value.empty()) {
    if (always) (void)map.EnsureVector(key);
    return;
  }
  for (const std::string& item : value) (void)map.AppendString(key, item);
}
inline void WriteWides(DocGroup& group, std::string_view key, const std::vector<WString>& value,
                       bool always) {
  Quorvel::QuorvelMap& map = group.Map();
  if (value.empty()) {
    if (always) (void)map.EnsureVector(key);
    return;
  }
  for (const WString& item : value) {
    std::string text;
    if (WideToUtf8UpToNul(item, text)) {
      (void)map.AppendStringMoved(key, std::move(text));
    } else {
      (void)map.AppendWideString(key, item);
    }
  }
}
// bytes: one unsigned value 0..255 per byte, in order.
inline void WriteBytes(DocGroup& group, std::string_view key, const std::vector<uint8_t>& value,
                       bool always) {
  Quorvel::QuorvelMap& map = group.Map();
  if (value.empty()) {
    if (always) (void)map.EnsureVector(key);
    return;
  }
  for (uint8_t item : value) (void)map.AppendU8(key, item);
}
// maps: each nested record's own document, built with the same options
// from a private copy of the element (a fresh core, an empty extra
// document), so each document is built afresh and taken over whole.
template <class Nested>
void WriteNested(DocGroup& group, std::string_view key, const std::vector<Nested>& value,
                 bool always, const DocOptions& options) {
  Quorvel::QuorvelMap& map = group.Map();
  if (value.empty()) {
    if (always) (void)map.EnsureVector(key);
    return;
  }
  for (const Nested& source : value) {
    Nested element(source);
    Quorvel::QuorvelMap document;
    (void)element.TakeDocument(document, options.firstOption, options.emitHiddenFields,
                               options.emitCallStacks);
    (void)map.AppendMap(key, document);
  }
}

// An always-written list of an absent field.
inline void WriteEmptyList(DocGroup& group, std::string_view key) {
  (void)group.Map().EnsureVector(key);
}

}  // namespace EventLibInternal
