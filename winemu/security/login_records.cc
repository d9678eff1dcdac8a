#include "winemu/security/login_records.h"

#include <fcntl.h>
#include <paths.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "winemu/base/clock.h"

namespace winemu {
namespace {

// A version this young may yet be rewritten within the same tick of the
// file times (a logout turns a record dead in place, the size unchanged):
// its entries are not remembered.
// (Measured on the system clock, which tests set.)
constexpr int64_t kSettledNs = 2'000'000'000;

struct RecordsCache {
  std::mutex lock;
  std::string path;  // empty: the system's file
  FileVersion version;
  std::shared_ptr<const std::vector<LoginRecord>> records;
};

RecordsCache& LoginRecordsCache() {
  static RecordsCache* cache = new RecordsCache;
  return *cache;
}

int64_t NanosecondsOf(const timespec& at) {
  return static_cast<int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

std::string FieldText(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

std::vector<LoginRecord> ReadRecords(const std::string& path) {
  std::vector<LoginRecord> records;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return records;
  utmpx entry;
  off_t at = 0;
  while (::pread(fd, &entry, sizeof entry, at) == static_cast<ssize_t>(sizeof entry)) {
    at += static_cast<off_t>(sizeof entry);
    if (entry.ut_type != USER_PROCESS) continue;
    LoginRecord record;
    record.user = FieldText(entry.ut_user, sizeof entry.ut_user);
    if (record.user.empty()) continue;
    record.line = FieldText(entry.ut_line, sizeof entry.ut_line);
    record.host = FieldText(entry.ut_host, sizeof entry.ut_host);
    std::memcpy(record.address, entry.ut_addr_v6, sizeof record.address);
    record.login_seconds = entry.ut_tv.tv_sec;
    record.login_microseconds = entry.ut_tv.tv_usec;
    records.push_back(std::move(record));
  }
  ::close(fd);
  return records;
}

}  // namespace

FileVersion FileVersionOf(const std::string& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return FileVersion{};
  return FileVersion{facts.st_dev, facts.st_ino, facts.st_size, NanosecondsOf(facts.st_mtim),
                     NanosecondsOf(facts.st_ctim)};
}

std::shared_ptr<const std::vector<LoginRecord>> UserLoginRecords() {
  RecordsCache& cache = LoginRecordsCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  const std::string path = cache.path.empty() ? std::string(_PATH_UTMPX) : cache.path;
  const FileVersion version = FileVersionOf(path);
  if (cache.records != nullptr && version == cache.version) {
    return cache.records;
  }
  auto records = std::make_shared<const std::vector<LoginRecord>>(ReadRecords(path));
  const int64_t now = static_cast<int64_t>(GetSystemTimeAsFileTime() - kFileTimeUnixEpoch) * 100;
  // Kept only when the file did not change while it was read and has
  // settled since its last change.
  const bool settled = now - std::max(version.modified_ns, version.changed_ns) >= kSettledNs;
  if (settled && FileVersionOf(path) == version) {
    cache.version = version;
    cache.records = records;
  } else {
    cache.records = nullptr;
  }
  return records;
}

void SetLoginRecordsFileForTesting(const std::string& path) {
  RecordsCache& cache = LoginRecordsCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  cache.path = path;
  cache.version = FileVersion{};
  cache.records = nullptr;
}

}  // namespace winemu
