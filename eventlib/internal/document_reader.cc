/*
 * Parses the text of a document and reads the values that need more than a single map getter:
 * times and lists. The list readers differ only in the element getter they pass to ReadList, which
 * checks the group, loops and skips. The caller's out changes only once the key is accepted, so a
 * false result leaves it as it was.
 */
#include "eventlib/internal/document_reader.h"

#include "core/logging/unit_trace.h"
#include "rules/common_schema/orx_utilities.h"

namespace EventLibInternal {

namespace {

// 1970-01-01 as a FILETIME: the earliest time a document carries.
constexpr uint64_t kEpochFileTime = 116444736000000000ull;

template <class T, class Read>
bool ReadList(const ReadGroup& group, std::string_view key, std::vector<T>& out, Read read) {
  uint64_t count = 0;
  if (!group.Present() || group.Map().GetVectorSize(key, count) != kStatusSuccess) return false;
  out.clear();
  for (uint64_t i = 0; i < count; ++i) {
    // A new element for each index, so a failed read cannot leave a partial value for the next.
    T element{};
    if (read(group.Map(), i, element)) out.push_back(std::move(element));
  }
  // True even if no element was kept: [300,{}] read as bytes gives an empty list and a field that
  // is set.
  return true;
}

}  // namespace

NimboStatus ParseDocument(std::string_view json, Quorvel::QuorvelMap& document) {
  const NimboStatus status = document.FromJson(json, 1);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kEventLibJsonUnit, kLogTrace, "Cleanup status (%s)", NimboStatusToString(status));
  }
  return status;
}

bool ReadTime(const ReadGroup& group, std::string_view key, uint64_t& out) {
  std::string text;
  if (!ReadString(group, key, text)) return false;
  // Converted into a local first, because the range check below may still refuse the result.
  uint64_t time = 0;
  if (OrxUtilities::ParseTimestampToFileTime(text, time) != kStatusSuccess) return false;
  // The calendar conversion reports a date it cannot carry as the second
  // before 1970; no document holds such a time.
  if (time < kEpochFileTime) return false;
  out = time;
  return true;
}

bool ReadStrings(const ReadGroup& group, std::string_view key, std::vector<std::string>& out) {
  return ReadList(group, key, out,
                  [key](const Quorvel::QuorvelMap& map, uint64_t i, std::string& element) {
                    return map.GetStringAt(key, i, element) == kStatusSuccess;
                  });
}

bool ReadWides(const ReadGroup& group, std::string_view key, std::vector<WString>& out) {
  return ReadList(group, key, out,
                  [key](const Quorvel::QuorvelMap& map, uint64_t i, WString& element) {
                    return map.GetWideStringAt(key, i, element) == kStatusSuccess;
                  });
}

bool ReadBytes(const ReadGroup& group, std::string_view key, std::vector<uint8_t>& out) {
  return ReadList(group, key, out,
                  [key](const Quorvel::QuorvelMap& map, uint64_t i, uint8_t& element) {
                    // The getter decides what fits: 255 is kept, 256 is skipped rather than cut to
                    // 0.
                    return map.GetU8At(key, i, element) == kStatusSuccess;
                  });
}

}  // namespace EventLibInternal
