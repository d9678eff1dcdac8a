// The frame helpers of the generated JSON readers: the parse of the text
// into a private document, a group (the map under a dotted key's parts,
// absent when any part is missing or not a map) and one reader per read
// kind of the field tables' "read" column. A reader answers true and fills
// out only when the key is there and its value reads in that kind; the
// generated code then calls the field's setter, so a missing or unreadable
// key leaves its field exactly as it was.
//
// Thread-safety: not thread-safe; the document and groups belong to the
// reading call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/wstring.h"

// The source unit under which the readers log.
inline constexpr char kEventLibJsonUnit[] = "EventLib_Json";

namespace EventLibInternal {

// Parses one JSON object into document (string values share the text,
// which outlives the reading call). A failure is traced ("Cleanup status")
// and returned.
NimboStatus ParseDocument(std::string_view json, Quorvel::QuorvelMap& document);

class ReadGroup {
 public:
  explicit ReadGroup(const Quorvel::QuorvelMap& root) : present_(true) { map_.ShareFrom(root); }
  ReadGroup(const ReadGroup& parent, std::string_view key)
      : present_(parent.present_ && parent.map_.GetMap(key, map_) == kStatusSuccess) {}
  ReadGroup(const ReadGroup&) = delete;
  ReadGroup& operator=(const ReadGroup&) = delete;

  bool Present() const { return present_; }
  const Quorvel::QuorvelMap& Map() const { return map_; }

 private:
  Quorvel::QuorvelMap map_;
  bool present_;
};

inline bool ReadString(const ReadGroup& group, std::string_view key, std::string& out) {
  return group.Present() && group.Map().GetString(key, out) == kStatusSuccess;
}
inline bool ReadWide(const ReadGroup& group, std::string_view key, WString& out) {
  return group.Present() && group.Map().GetWideString(key, out) == kStatusSuccess;
}
inline bool ReadBool(const ReadGroup& group, std::string_view key, bool& out) {
  return group.Present() && group.Map().GetBool(key, out) == kStatusSuccess;
}
inline bool ReadU16(const ReadGroup& group, std::string_view key, uint16_t& out) {
  return group.Present() && group.Map().GetU16(key, out) == kStatusSuccess;
}
inline bool ReadU32(const ReadGroup& group, std::string_view key, uint32_t& out) {
  return group.Present() && group.Map().GetU32(key, out) == kStatusSuccess;
}
inline bool ReadU64(const ReadGroup& group, std::string_view key, uint64_t& out) {
  return group.Present() && group.Map().GetU64(key, out) == kStatusSuccess;
}
inline bool ReadS32(const ReadGroup& group, std::string_view key, int32_t& out) {
  return group.Present() && group.Map().GetS32(key, out) == kStatusSuccess;
}
inline bool ReadS64(const ReadGroup& group, std::string_view key, int64_t& out) {
  return group.Present() && group.Map().GetS64(key, out) == kStatusSuccess;
}
inline bool ReadDouble(const ReadGroup& group, std::string_view key, double& out) {
  return group.Present() && group.Map().GetDouble(key, out) == kStatusSuccess;
}
// A timestamp text back to a FILETIME. Only a text that converts to a time
// from 1970 on (the range the documents are written in) sets the field: a
// text without a fraction, with a bad date, or one the calendar cannot
// carry leaves the field absent rather than at some made-up time.
bool ReadTime(const ReadGroup& group, std::string_view key, uint64_t& out);

// The list readers: the key must hold a list; elements that do not read in
// the element kind are skipped, the others keep their order. The field is
// set whenever the key holds a list, also to an empty one.
bool ReadStrings(const ReadGroup& group, std::string_view key, std::vector<std::string>& out);
bool ReadWides(const ReadGroup& group, std::string_view key, std::vector<WString>& out);
// bytes: elements that read as unsigned numbers up to 255.
bool ReadBytes(const ReadGroup& group, std::string_view key, std::vector<uint8_t>& out);

// A list of nested records: each element that is a map becomes a fresh
// record read from that map by its own reader (which takes what it can and
// leaves the rest at its defaults); other elements are skipped.
template <class Nested>
bool ReadNested(const ReadGroup& group, std::string_view key, std::vector<Nested>& out) {
  uint64_t count = 0;
  if (!group.Present() || group.Map().GetVectorSize(key, count) != kStatusSuccess) return false;
  out.clear();
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap element;
    if (group.Map().GetMapAt(key, i, element) != kStatusSuccess) continue;
    Nested record;
    const ReadGroup root(element);
    record.ReadFields(root);
    out.push_back(std::move(record));
  }
  return true;
}

}  // namespace EventLibInternal
