// FileScoreCache: the paths that the production model, the diagnostic model
// or both have found clean since the cache was last cleared. The execution
// pre-callback asks it before scoring, the verdicts fill it, the file-change
// handlers drop a written path, and the file-score feature clears it when a
// model changes and at every start. Keys are the reported paths with every
// UTF-16 unit lower-cased; a flag once set stays set until the entry is
// removed or evicted (a put ORs its flags into the stored ones). At most
// 65,536 paths are kept, the least recently used leaving first.
// Thread-safety: any thread. Lookups share the cache's reader-writer lock
// (and still pass one at a time through the LRU's own lock, since a hit
// moves the entry); Put, Remove and Clear take it exclusive.
#pragma once

#include <cstdint>

#include "core/caches/lru_cache.h"
#include "core/status.h"
#include "core/sync/mutex.h"
#include "winemu/base/wstring.h"

namespace FileScore {

struct CleanFlags {
  bool productionClean = false;
  bool diagnosticClean = false;
};

class FileScoreCache : public LruCache<WString, CleanFlags> {
 public:
  static constexpr uint64_t kCapacity = 65536;

  explicit FileScoreCache(uint64_t capacity = kCapacity, const char* owner_file = __builtin_FILE(),
                          unsigned owner_line = __builtin_LINE())
      : LruCache(capacity, owner_file, owner_line) {}

  // ORs the flags into the path's entry (made the most recent).
  // kStatusInvalidInput for an empty path; kStatusUnexpectedFailure when the
  // entry cannot be indexed.
  NimboStatus Put(const WString& path, bool production_clean, bool diagnostic_clean);
  // Drops the path's entry; 0 whether or not it was held, kStatusInvalidInput
  // for an empty path.
  NimboStatus Remove(const WString& path);
  // True when the path is held (it becomes the most recent) with every flag
  // that is needed set; false for an empty or absent path.
  bool IsKnownClean(const WString& path, bool need_production, bool need_diagnostic);
  // Empties the cache and resets its counters.
  void Clear() override;

 private:
  Mutex::SrwLock scoreCacheLock_;
};

}  // namespace FileScore
