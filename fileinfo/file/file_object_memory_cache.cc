#include "fileinfo/file/file_object_memory_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/caches/lru_cache.h"
#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "fileinfo/file/file_object_cache.h"
#include "winemu/files/volumes/volumes.h"

namespace FileObjectInMemoryCache {
namespace {

using Cache = LruCache<WString, std::shared_ptr<FileObjectCache>>;

struct State {
  Mutex::CriticalSectionLock lock;
  std::shared_ptr<Cache> cache;
};

State& TheState() {
  static State* state = new State();  // lives to the end of the process
  return *state;
}

// Whatever exists passes: files, directories, links to them. The test of
// every lookup: the Linux form is built in a buffer of the thread's that
// keeps its room, and the one system call asks for existence alone (no
// attributes are read or copied), following links as a stat would.
bool Exists(const WString& path) {
  thread_local std::string linux_path;
  if (!winemu::DosPathToLinux(path, &linux_path)) return false;
  return ::faccessat(AT_FDCWD, linux_path.c_str(), F_OK, AT_EACCESS) == 0;
}

}  // namespace

NimboStatus GetFileObject(const WString& path, std::shared_ptr<FileObject>& out, uint32_t flags) {
  if ((flags & kSkipExistenceTest) == 0 && !Exists(path)) return kStatusInvalidFile;
  State& state = TheState();
  std::shared_ptr<FileObjectCache> object;
  {
    Mutex::LockGuard hold(state.lock);
    if (state.cache == nullptr) return TK_FAIL(kStatusInvalidState);
    if (state.cache->Get(path, object) != kStatusSuccess) {
      // A copy of the key: `path` may be a text the caller's old object owns.
      const WString key = path;
      object = std::make_shared<FileObjectCache>(key);
      // A cache that finds itself inconsistent empties itself; the new
      // object is handed out all the same.
      (void)state.cache->Put(key, object);
    }
  }
  out = std::move(object);
  return kStatusSuccess;
}

void SetCapacity(size_t capacity) {
  State& state = TheState();
  std::shared_ptr<Cache> previous;
  Mutex::LockGuard hold(state.lock);
  if (state.cache != nullptr && state.cache->capacity() == capacity) return;
  previous = std::move(state.cache);
  state.cache = std::make_shared<Cache>(capacity);
}

void RemoveForTesting() {
  State& state = TheState();
  std::shared_ptr<Cache> previous;
  Mutex::LockGuard hold(state.lock);
  previous = std::move(state.cache);
}

NimboStatus ForgetPeInfo(const WString& path) {
  State& state = TheState();
  Mutex::LockGuard hold(state.lock);
  if (state.cache == nullptr) return TK_FAIL(kStatusInvalidState);
  std::shared_ptr<FileObjectCache> object;
  if (state.cache->Get(path, object) != kStatusSuccess) return TK_FAIL(kStatusNotFound);
  object->ForgetPeInfo();
  return kStatusSuccess;
}

int64_t Hits() {
  State& state = TheState();
  Mutex::LockGuard hold(state.lock);
  return state.cache == nullptr ? 0 : state.cache->hits();
}

int64_t Misses() {
  State& state = TheState();
  Mutex::LockGuard hold(state.lock);
  return state.cache == nullptr ? 0 : state.cache->misses();
}

}  // namespace FileObjectInMemoryCache
