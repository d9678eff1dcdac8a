#include "protections/ransomware/file_cache.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "protections/ransomware/ransomware_state.h"
#include "winemu/base/clock.h"
#include "winemu/base/wstring.h"

namespace ProcessFunctions {
namespace {

constexpr uint64_t kEntryLifetimeMs = 200;
constexpr uint32_t kCleanupPeriodMs = 300;

struct FileCacheEntry {
  WString path;
  uint64_t tick = 0;
};

std::mutex g_file_cache_lock;
std::deque<FileCacheEntry> g_file_cache;

// Drops from the front every entry noted before `now_ms` - 200; stops at the
// first younger one.
void PurgeFileCache(uint64_t now_ms) {
  const uint64_t oldest = now_ms - std::min(now_ms, kEntryLifetimeMs);
  std::lock_guard<std::mutex> hold(g_file_cache_lock);
  while (!g_file_cache.empty() && g_file_cache.front().tick < oldest) g_file_cache.pop_front();
}

}  // namespace

uint32_t FileCacheCleanupLoop(void* /*context*/) {
  while (!Ransomware::BothModesOff()) {
    PurgeFileCache(winemu::GetTickCount64());
    Ransomware::PacedWait(kCleanupPeriodMs, &Ransomware::BothModesOff);
  }
  return 0;
}

}  // namespace ProcessFunctions
