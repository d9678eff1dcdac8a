/*
 * Keeps a set of cache addresses behind one atomic pointer that starts null, is set by the first
 * caller and goes back to null at exit. The four public functions get the pointer from Ensure,
 * give up when it is null, and otherwise hold the set's own lock for one set operation. The spin
 * flag covers creation alone.
 */
#include "core/caches/cache_registry.h"

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"

namespace CacheRegistry {
namespace {

struct Registry {
  Mutex::SrwLock lock;
  std::set<const void*> caches TK_GUARDED_BY(lock);
};

std::atomic_flag g_creating = ATOMIC_FLAG_INIT;
std::atomic<Registry*> g_registry{nullptr};
std::atomic<bool> g_destroyed{false};

void DestroyRegistry() {
  // The flag goes up before the pointer is cleared, so a thread that sees the cleared pointer also
  // sees the flag and Ensure makes no second registry.
  g_destroyed.store(true, std::memory_order_release);
  delete g_registry.exchange(nullptr, std::memory_order_acq_rel);
}

// The registry, created on first use; null once it was destroyed at exit.
Registry* Ensure() {
  Registry* registry = g_registry.load(std::memory_order_acquire);
  if (registry != nullptr || g_destroyed.load(std::memory_order_acquire)) return registry;
  while (g_creating.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  // Another thread may have stored a registry while this one waited for the flag; without this
  // second load a new set would replace it and drop its addresses.
  registry = g_registry.load(std::memory_order_acquire);
  if (registry == nullptr && !g_destroyed.load(std::memory_order_acquire)) {
    registry = new Registry;
    g_registry.store(registry, std::memory_order_release);
    // Registered while the first cache is being built, so the registry
    // outlives every cache with static storage.
    std::atexit(DestroyRegistry);
  }
  g_creating.clear(std::memory_order_release);
  return registry;
}

}  // namespace

void Register(const void* cache) {
  Registry* registry = Ensure();
  if (cache == nullptr || registry == nullptr) return;
  Mutex::SrwLockGuard hold(registry->lock, Mutex::SrwMode::kExclusive);
  registry->caches.insert(cache);
}

void Unregister(const void* cache) {
  Registry* registry = Ensure();
  if (registry == nullptr) return;
  Mutex::SrwLockGuard hold(registry->lock, Mutex::SrwMode::kExclusive);
  registry->caches.erase(cache);
}

bool IsRegistered(const void* cache) {
  Registry* registry = Ensure();
  if (registry == nullptr) return false;
  Mutex::SrwLockGuard hold(registry->lock, Mutex::SrwMode::kExclusive);
  return registry->caches.count(cache) != 0;
}

size_t Count() {
  Registry* registry = Ensure();
  if (registry == nullptr) return 0;
  Mutex::SrwLockGuard hold(registry->lock, Mutex::SrwMode::kExclusive);
  return registry->caches.size();
}

}  // namespace CacheRegistry
