#include "fileinfo/file/file_object_memory_cache.h"

#include <filesystem>
#include <string>

#include "core/caches/lru_cache.h"
#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "fileinfo/file/file_object_cache.h"
#include "winemu/files/volumes.h"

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

// Whatever exists passes: files, directories, links.
bool Exists(const WString& path) {
  std::string linux_path;
  if (!winemu::DosPathToLinux(path, &linux_path)) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(linux_path, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace

NimboStatus GetFileObject(const WString& path, std::shared_ptr<FileObject>& out, uint32_t flags) {
  const WString key = path;
  if ((flags & kSkipExistenceTest) == 0 && !Exists(key)) return kStatusInvalidFile;
  State& state = TheState();
  Mutex::LockGuard hold(state.lock);
  if (state.cache == nullptr) return TK_FAIL(kStatusInvalidState);
  std::shared_ptr<FileObjectCache> object;
  if (state.cache->Get(key, object) == kStatusSuccess) {
    out = std::move(object);
    return kStatusSuccess;
  }
  object = std::make_shared<FileObjectCache>(key);
  // A cache that finds itself inconsistent empties itself; the new object
  // is handed out all the same.
  (void)state.cache->Put(key, object);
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
