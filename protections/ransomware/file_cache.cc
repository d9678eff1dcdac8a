#include "protections/ransomware/file_cache.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>

#include "protections/ransomware/ransomware_state.h"
#include "winemu/base/clock.h"

namespace ProcessFunctions {
namespace {

constexpr uint64_t kEntryLifetimeMs = 200;
// The wait of a loop with nothing to purge: no end on the clock.
constexpr uint32_t kNoDeadline = std::numeric_limits<uint32_t>::max();

struct FileCacheEntry {
  WString path;
  uint64_t tick = 0;
};

std::mutex g_file_cache_lock;
std::deque<FileCacheEntry> g_file_cache;

// Drops from the front every entry noted before `now_ms` - 200; stops at the
// first younger one. Returns how long until that one comes of age, or
// kNoDeadline when none is left.
uint32_t PurgeFileCache(uint64_t now_ms) {
  const uint64_t oldest = now_ms - std::min(now_ms, kEntryLifetimeMs);
  std::lock_guard<std::mutex> hold(g_file_cache_lock);
  while (!g_file_cache.empty() && g_file_cache.front().tick < oldest) g_file_cache.pop_front();
  if (g_file_cache.empty()) return kNoDeadline;
  // The front entry goes once it is older than the lifetime: one tick past it.
  return static_cast<uint32_t>(g_file_cache.front().tick + kEntryLifetimeMs + 1 - now_ms);
}

bool FileCacheEmpty() {
  std::lock_guard<std::mutex> hold(g_file_cache_lock);
  return g_file_cache.empty();
}

}  // namespace

uint32_t FileCacheCleanupLoop(void* /*context*/) {
  while (!Ransomware::BothModesOff()) {
    const uint32_t wait = PurgeFileCache(winemu::GetTickCount64());
    if (wait == kNoDeadline) {
      Ransomware::PacedWait(wait, [] { return Ransomware::BothModesOff() || !FileCacheEmpty(); });
    } else {
      Ransomware::PacedWait(wait, &Ransomware::BothModesOff);
    }
  }
  return 0;
}

void NoteFileCacheEntry(const WString& path) {
  {
    std::lock_guard<std::mutex> hold(g_file_cache_lock);
    g_file_cache.push_back({path, winemu::GetTickCount64()});
  }
  Ransomware::RecheckPacedWaits();
}

size_t FileCacheSize() {
  std::lock_guard<std::mutex> hold(g_file_cache_lock);
  return g_file_cache.size();
}

}  // namespace ProcessFunctions
