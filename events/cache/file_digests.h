// FileDigestCache: the SHA-256 of each version of a file, computed once for
// the file events of that version instead of once per event. A version is
// the file's identity as an open handle reports it: the volume serial and
// file index say which file, its size and last-write time which contents.
// Entries are keyed by the file (volume serial and file index), so a new
// version replaces the old one whatever path reaches it, and the least
// recently used file is forgotten first.
//
// A version is kept only once its last-write time lies kSettled behind the
// system clock: file systems stamp writes with a coarse clock, so two writes
// of one size in the same few milliseconds carry the same identity, and a
// digest kept for the first would be served for the second. A file still
// being written is hashed on every event until it settles.
//
// Used by the native enrichment of file events (native_enrichment.h).
// Thread-safety: any thread; the cache is internally locked and hashing
// runs outside the lock (two threads may hash one version; both keep the
// same digest).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/caches/lru_cache.h"
#include "core/status.h"
#include "platform/hashing/hash.h"
#include "winemu/base/wstring.h"

namespace Events {

class FileDigestCache {
 public:
  // How far behind the system clock a last-write time must lie (100 ns
  // units: 2 s) for its version to be kept.
  static constexpr uint64_t kSettled = 20'000'000;

  explicit FileDigestCache(uint64_t capacity) : versions_(capacity) {}

  // The SHA-256 text of the file at `path` as it is now: the kept one while
  // the file has the version it was computed for; else computed (through
  // the file's attribute cache, Hash::HashFileWithEaCache) and kept when the
  // version has settled and did not change while it was hashed. The
  // hashing's failure otherwise.
  NimboStatus Sha256(const WString& path, std::string& out);
  // Digests not served from this cache (computed, or read from the file's
  // attribute cache).
  uint64_t Hashed() const { return hashed_.load(); }

 private:
  struct FileKey {
    uint64_t volumeSerial = 0;
    uint64_t fileIndex = 0;
    friend bool operator==(const FileKey&, const FileKey&) = default;
  };
  struct Version {
    Hash::FileIdentity identity;
    std::string sha256;
  };

  LruCache<FileKey, Version> versions_;
  std::atomic<uint64_t> hashed_{0};
};

}  // namespace Events
