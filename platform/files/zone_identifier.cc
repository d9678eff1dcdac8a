#include "platform/files/zone_identifier.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/logging/logging.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"

namespace PlatformFile {
namespace {

constexpr char16_t kStreamSuffix[] = u":Zone.Identifier";
constexpr char kTruncated[] = "[TRUNCATED]";

// Reads the stream into `text`; the statuses of the open, -5 for the size,
// -115 for a read that gave nothing.
NimboStatus ReadStream(const WString& path, std::string& text) {
  Vantrell::File file;
  NimboStatus status = OpenForScan(file, path, false);
  if (status != kStatusSuccess) return status;
  uint64_t size = 0;
  if (file.GetSize(size) != kStatusSuccess) return kStatusExternalFailure;
  text.assign(static_cast<size_t>(std::min(size, kZoneIdentifierReadLimit)), '\0');
  size_t done = 0;
  bool failed = false;
  while (done < text.size()) {
    winemu::DWORD got = 0;
    if (!winemu::ReadFile(file.handle, text.data() + done,
                          static_cast<winemu::DWORD>(text.size() - done), &got, nullptr)) {
      (void)Logging::SetThreadSystemStatus(winemu::GetLastError());
      failed = true;
      break;
    }
    if (got == 0) break;
    done += got;
  }
  if (failed && done == 0) return kStatusFailedToReadFile;
  return kStatusSuccess;
}

// The zone of a "ZoneId=" value: optional blanks, an optional sign and
// decimal digits, optional blanks (the text ends at its first zero byte).
// A value that is anything else is not a zone (-1): reading it as 0 would
// make a file of unknown origin look as trusted as the local machine.
int32_t ParseZone(std::string_view value) {
  const size_t nul = value.find('\0');
  if (nul != std::string_view::npos) value = value.substr(0, nul);
  std::string text(value);
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(start, &end, 10);
  if (errno == ERANGE || number < INT32_MIN || number > INT32_MAX) {
    TK_LOG(kLogDebug, "std::strtol() failed to convert the zone id str to integer");
    return -1;
  }
  bool digits = false;
  for (const char* p = start; p < end; ++p) digits |= (*p >= '0' && *p <= '9');
  while (*end == ' ' || *end == '\t') ++end;
  if (!digits || *end != '\0') return -1;
  return static_cast<int32_t>(number);
}

std::string TextOf(std::string_view value, bool truncated) {
  std::string out(value);
  if (truncated) out += kTruncated;
  return out;
}

}  // namespace

void ZoneIdentifierFailureCache::Remove(const WString& key) {
  Mutex::LockGuard hold(lock_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  list_.erase(it->second);
  index_.erase(it);
}

ZoneIdentifierFailureCache& GetZoneIdentifierFailureCache() {
  static ZoneIdentifierFailureCache* cache = new ZoneIdentifierFailureCache;
  return *cache;
}

std::string_view FindIniValue(std::string_view& text, std::string_view key, bool& truncated) {
  const std::string needle = "\r\n" + std::string(key);
  size_t start;
  const size_t line = text.find(needle);
  if (line != std::string_view::npos) {
    start = line + needle.size();
  } else if (!key.empty() && text.substr(0, key.size()) == key) {
    start = key.size();
  } else {
    return std::string_view();
  }
  if (text.size() - start >= 2) {
    const size_t end = text.find("\r\n", start);
    if (end != std::string_view::npos) return text.substr(start, end - start);
  }
  if (!text.empty() && text.back() != '\0') {
    truncated = true;
  } else if (!text.empty()) {
    text.remove_suffix(1);
  }
  start = std::min(start, text.size());
  return std::string_view(text.data() + start, text.size() - start);
}

NimboStatus ReadZoneIdentifier(const WString& stream_path, ZoneIdentifierInfo& info) {
  const uint64_t now = winemu::GetTickCount64();
  if (stream_path.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  ZoneIdentifierFailureCache& cache = GetZoneIdentifierFailureCache();
  NimboStatus status = kStatusSuccess;
  if (stream_path.size() < 16 || stream_path.find(kStreamSuffix) == WString::npos) {
    status = kStatusInvalidFile;
  } else {
    uint64_t expiry = 0;
    if (cache.Get(stream_path, expiry) == kStatusSuccess && expiry > now) status = kStatusNotFound;
  }
  std::string text;
  if (status == kStatusSuccess) status = ReadStream(stream_path, text);
  if (status == kStatusSuccess) {
    std::string_view view(text);
    bool truncated = false;
    std::string_view zone = FindIniValue(view, "ZoneId=", truncated);
    if (zone.data() != nullptr && !truncated) info.zoneId = ParseZone(zone);
    truncated = false;
    std::string_view referrer = FindIniValue(view, "ReferrerUrl=", truncated);
    if (referrer.data() != nullptr) info.referrerUrl = TextOf(referrer, truncated);
    truncated = false;
    std::string_view host = FindIniValue(view, "HostUrl=", truncated);
    if (host.data() != nullptr) info.hostUrl = TextOf(host, truncated);
  }
  if (status != kStatusSuccess) {
    (void)cache.Put(stream_path, now + kZoneIdentifierFailureLifetimeMs);
    TK_TRACE_CLEANUP(status);
  } else {
    cache.Remove(stream_path);
  }
  return status;
}

}  // namespace PlatformFile
