// The zone identifier reader: files that arrive from the internet carry an
// alternate data stream ":Zone.Identifier", a short INI text that records
// the security zone of their origin and often the page and host they came
// from. PlatformFile::ReadZoneIdentifier reads the stream of one file into
// a ZoneIdentifierInfo for the event sources. Most files have no stream and
// the same files are asked about again and again, so a failed read is
// remembered for 3 seconds in a process-wide recency cache of 256 paths; a
// path asked for again within those seconds is refused without a file
// system call, and each refusal renews the entry.
// Thread-safety: any thread may call; the cache's lock is held only for the
// lookup and the update, never across file-system calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/caches/lru_cache.h"
#include "core/status.h"
#include "winemu/base/wstring.h"

// The origin of a file, filled in place: a field whose key is absent from
// the stream keeps the value the caller preset.
struct ZoneIdentifierInfo {
  // "ZoneId=" as a number: 0 local machine, 1 intranet, 2 trusted, 3
  // internet, 4 restricted; -1 unknown (also a value that is not a number or
  // does not fit 32 bits).
  int32_t zoneId = -1;
  std::string referrerUrl;  // "ReferrerUrl="
  std::string hostUrl;      // "HostUrl="
};

namespace PlatformFile {

// At most this many bytes of a stream are read.
inline constexpr uint64_t kZoneIdentifierReadLimit = 17408;
// How long a failed read is remembered, and how many paths are.
inline constexpr uint64_t kZoneIdentifierFailureLifetimeMs = 3000;
inline constexpr uint64_t kZoneIdentifierFailureCapacity = 256;

// Reads the stream at `stream_path` (the file's path followed by
// ":Zone.Identifier"). 0 when the stream was read, whatever keys it held;
// kStatusInvalidParameter for an empty path; kStatusInvalidFile for a path shorter than 16
// characters or without ":Zone.Identifier" (exact case); kStatusNotFound when the path failed
// within the last 3 seconds (nothing is opened then); the statuses of PlatformFile::Open
// (kStatusNotFound for a file without the stream); kStatusExternalFailure when the stream's size
// cannot be read; kStatusFailedToReadFile when nothing could be read. Every failure but
// kStatusInvalidParameter enters the path in the failure cache; a success removes it. A value cut
// off by the read limit, and a last line without CR LF, is truncated: the addresses get
// "[TRUNCATED]" appended and a truncated zone is not read.
[[nodiscard]] NimboStatus ReadZoneIdentifier(const WString& stream_path, ZoneIdentifierInfo& info);

// The value of `key` in the INI text: after the first CR LF followed by the
// key, or after the key at the very start of the text; it ends at the next
// CR LF. Without one it runs to the end of the text and is marked
// truncated (`truncated` is only ever set to true), unless the text's last
// byte is zero: then the text is shortened by that byte (for this and every
// later search on the same view) and the value ends there. An absent key
// gives an empty view with a null data pointer; a present but empty value a
// non-null one.
std::string_view FindIniValue(std::string_view& text, std::string_view key, bool& truncated);

// The process-wide failure cache (paths exactly as passed, case-sensitive;
// values are expiry tick counts).
class ZoneIdentifierFailureCache : public LruCache<WString, uint64_t> {
 public:
  ZoneIdentifierFailureCache() : LruCache<WString, uint64_t>(kZoneIdentifierFailureCapacity) {}
  // Drops the key's entry when present.
  void Remove(const WString& key);
};
ZoneIdentifierFailureCache& GetZoneIdentifierFailureCache();

}  // namespace PlatformFile
