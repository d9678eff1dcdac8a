/*
 * Puts common field groups into a document its caller owns. Nested fields take two steps: WalkMaps
 * finds or makes the maps along a path and hands back the innermost one, then the value is stored
 * in it under its key. The host writers share StoreText for this, while the log, thread and user
 * writers walk for themselves because they store numbers or several keys. Timestamps go straight
 * into the top-level map.
 */
#include "rules/common_schema/common_schema_fields.h"

#include <string>
#include <utility>

#include "core/logging/logging.h"
#include "document/utf/unicode.h"
#include "rules/common_schema/internal/map_path.h"
#include "rules/common_schema/orx_utilities.h"
#include "winemu/base/clock.h"
#include "winemu/processes/processes.h"

using Orx::internal::WalkMaps;

namespace {

// The number of 100-nanosecond ticks from 1601-01-01, where Windows file time starts, to
// 1970-01-01, where Unix time starts.
constexpr uint64_t kEpochOffset = 116444736000000000ULL;

// Stores a text at the end of a path: {"host", "os"} with key "name" writes host.os.name. The text
// is moved from, so callers must hand over a string of their own.
NimboStatus StoreText(Quorvel::QuorvelMap& document, std::initializer_list<const char*> path,
                      const char* key, std::string&& text) {
  Quorvel::QuorvelMap leaf;
  // The returned leaf refers to the map inside the document, so the store below shows up there
  // without writing the leaf back.
  NimboStatus status = WalkMaps(document, path, leaf);
  if (status != kStatusSuccess) return status;
  status = leaf.SetStringMoved(key, std::move(text));
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace

namespace Orx {

NimboStatus SetHostId(Quorvel::QuorvelMap& document) {
  return StoreText(document, {"host"}, "id", Agent::GetHostId());
}

NimboStatus SetHostName(Quorvel::QuorvelMap& document) {
  return StoreText(document, {"host"}, "hostname", Agent::GetHostName());
}

NimboStatus SetHostOsName(Quorvel::QuorvelMap& document) {
  return StoreText(document, {"host", "os"}, "name", std::string("Windows"));
}

NimboStatus SetHostOsFull(Quorvel::QuorvelMap& document) {
  // The facts record is shared and constant, so its text is copied into a temporary string, and it
  // is that copy StoreText moves from.
  return StoreText(document, {"host", "os"}, "full", std::string(Agent::GetHostFacts()->osFull));
}

NimboStatus SetHostOsVersion(Quorvel::QuorvelMap& document) {
  return StoreText(document, {"host", "os"}, "version",
                   std::string(Agent::GetHostFacts()->osVersion));
}

// Fills the set that the two append helpers below consult. They look at the set and not at the
// list, so a value that is in the list but not in the set would be appended again.
NimboStatus ReadStringSet(const Quorvel::QuorvelMap& document, std::string_view key,
                          std::set<std::string>& out) {
  return document.GetStringSet(key, out);
}

void AppendStringIfAbsent(Quorvel::QuorvelMap& document, const char* key, const std::string& value,
                          std::set<std::string>& seen) {
  if (seen.count(value) != 0) return;
  // A key that holds no list keeps its value; the set still records it.
  (void)document.AppendString(key, value);
  seen.insert(value);
}

void AppendStringIfAbsentMove(Quorvel::QuorvelMap& document, const char* key, std::string&& value,
                              std::set<std::string>& seen) {
  // On this early return the value has not been moved from, so the caller's string is still
  // intact.
  if (seen.count(value) != 0) return;
  // Must come before the append: once the value is moved into the document, its content can no
  // longer be relied on for the set.
  seen.insert(value);
  (void)document.AppendStringMoved(key, std::move(value));
}

}  // namespace Orx

namespace Log {

NimboStatus AddLogOrigin(Quorvel::QuorvelMap& document, const std::string& file_name,
                         uint32_t line) {
  Quorvel::QuorvelMap file;
  NimboStatus status = WalkMaps(document, {"log", "origin", "file"}, file);
  if (status != kStatusSuccess) return status;
  // The name goes first, so if it cannot be stored the line number is not written either.
  status = file.SetString("name", file_name);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  (void)file.SetU64("line", line);  // a new number value always stores
  return kStatusSuccess;
}

}  // namespace Log

namespace Process {

// Must run on the thread the document is about. The id passes through uint32_t before it is
// widened, so an id with the top bit set stays positive: 0x80000000 is stored as 2147483648.
NimboStatus AddThreadId(Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap thread;
  const NimboStatus status = WalkMaps(document, {"process", "thread"}, thread);
  if (status != kStatusSuccess) return status;
  (void)thread.SetS64("id",
                      static_cast<int64_t>(static_cast<uint32_t>(winemu::GetCurrentThreadId())));
  return kStatusSuccess;
}

}  // namespace Process

namespace Timestamp {

NimboStatus SetTimestampField(Quorvel::QuorvelMap& document, const timespec& time) {
  const NimboStatus status =
      document.SetStringMoved("@timestamp", OrxUtilities::FormatTimestamp(time));
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus SetTimestampNow(Quorvel::QuorvelMap& document) {
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  timespec time{};
  // A clock reading of zero leaves the time at zero, the start of 1970, because subtracting the
  // offset from it would wrap around to a huge unsigned value.
  if (now != 0) {
    const uint64_t since = now - kEpochOffset;
    // There are 10,000,000 ticks in a second. 17000000001234567 ticks since 1970 give 1700000000
    // seconds and 1234567 ticks left over, which times 100 are 123456700 nanoseconds.
    time.tv_sec = static_cast<time_t>(since / 10000000ULL);
    time.tv_nsec = static_cast<long>((since % 10000000ULL) * 100);
  }
  return SetTimestampField(document, time);
}

// The nanoseconds are passed on without a range check, so callers keep them from 0 to 999999999.
NimboStatus SetTimeField(Quorvel::QuorvelMap& document, int64_t seconds, int32_t nanoseconds,
                         const std::string& key) {
  timespec time{};
  time.tv_sec = static_cast<time_t>(seconds);
  time.tv_nsec = nanoseconds;
  const NimboStatus status = document.SetString(key, OrxUtilities::FormatTimestamp(time));
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace Timestamp

namespace User {

NimboStatus AddUserFields(Quorvel::QuorvelMap& document, const WString& name,
                          const WString& domain) {
  Quorvel::QuorvelMap user;
  NimboStatus status = WalkMaps(document, {"user"}, user);
  if (status != kStatusSuccess) return status;
  status = user.SetUnicode("name", StringLib::Unicode(WStringView(name)));
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  // An empty domain skips the store and removes nothing, so a user.domain already in the document
  // keeps its old value.
  if (!domain.empty()) {
    status = user.SetUnicode("domain", StringLib::Unicode(WStringView(domain)));
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  }
  return status;
}

}  // namespace User
