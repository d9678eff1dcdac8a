// The events context: the block that the event sources share and that the
// driver link receives as the context of their message registrations. It
// exists from program start to program exit, inside the events plugin state
// (EventsPluginState::context); the sources' start and stop and every
// configuration change its members in place.
//
// Thread-safety: the flag bytes and the handler identifiers are atomics;
// each container is guarded by the lock declared right before it; the
// recency caches carry their own locks. The kernel-message queue and the
// process handler's identifier live in the driver link's
// KernelMessageContext, which the process source owns.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "core/caches/lru_cache.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "core/sync/thread_annotations.h"
#include "platform/regex/regex.h"
#include "winemu/base/wstring.h"

class DllHijack;

namespace Events {

// The sixteen flag bytes of the context, by index.
enum ContextFlag : size_t {
  kFlagProcessRegistered = 0,
  kFlagFileStarted,
  kFlagRegistryRegistered,
  kFlagImageLoadStarted,
  kFlagNetworkRegistered,
  kFlagVolumeDeviceRegistered,
  kFlagCallStacksInEvents,
  kFlagNetworkImagesInCallStacks,
  kFlagVerboseApiEvents,
  kFlagImageLoadSuppressionDisabled,
  kFlagRegistryWriteSuppressionDisabled,
  kFlagPipeRegistered,
  kFlagProcessOriginInfo,
  kFlagFileOriginInfo,
  kFlagImageLoadOriginInfo,
  kFlagVolumeDeviceNotificationRegistered,
  kContextFlagCount,
};

inline constexpr uint64_t kContextCacheCapacity = 16384;

// A synchronous driver-message handler's identifier; all zero when none.
using HandlerId = std::array<uint8_t, 16>;

struct EventsContext {
  EventsContext();
  EventsContext(const EventsContext&) = delete;
  EventsContext& operator=(const EventsContext&) = delete;

  bool Flag(ContextFlag flag) const { return flags[flag].load(std::memory_order_relaxed) != 0; }
  void SetFlag(ContextFlag flag, bool on) {
    flags[flag].store(on ? 1 : 0, std::memory_order_relaxed);
  }

  std::array<std::atomic<uint8_t>, kContextFlagCount> flags{};

  Mutex::SrwLock dllHijackLock;
  std::shared_ptr<DllHijack> dllHijack TK_GUARDED_BY(dllHijackLock);
  Thread dllHijackInitThread{"DllHijackInitThread", kThreadPriorityBelowNormal};

  Mutex::SrwLock trustedLibrariesLock;
  std::set<WString> librariesAlwaysInclude TK_GUARDED_BY(trustedLibrariesLock);
  std::set<WString> librariesIgnoreSignedBy TK_GUARDED_BY(trustedLibrariesLock);

  Mutex::SrwLock registryFiltersLock;
  std::vector<WString> registryPatterns TK_GUARDED_BY(registryFiltersLock);
  std::vector<std::unique_ptr<Regex::CompiledWidePattern>> registryFilters
      TK_GUARDED_BY(registryFiltersLock);
  uint8_t registryFilterByte TK_GUARDED_BY(registryFiltersLock) = 0;

  // The agent's own process id, taken at program start.
  const uint32_t agentPid;

  // The file source's synchronous handler, as it registered it.
  std::atomic<HandlerId> fileHandlerId{HandlerId{}};

  // The recency caches of the API-event builder and of the rules engine.
  LruCache<uint64_t, uint64_t> apiEventCache{kContextCacheCapacity};
  LruCache<uint64_t, uint64_t> rulesEngineCache{kContextCacheCapacity};
};

}  // namespace Events
