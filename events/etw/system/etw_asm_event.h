// The AttackSurfaceMonitor handler: device objects that drivers create are
// remembered (name, security descriptor, creating driver) by their
// address, and every I/O control request sent to one becomes a
// "DeviceIoControl" API record. The provider has no manifest: its events
// are told apart by the event name of their schema information
// ("Ast.DeviceCreated", "Ast.DeviceSDDLChanged", "Ast.IoctlCalled").
//
// Callers: the record callback on the "Tarnvik-Kernel" consumer thread;
// the API-event builder reads the device cache. Thread-safety: the device
// cache takes its own lock for each operation.
#pragma once

#include <cstdint>

#include "core/caches/lru_cache.h"
#include "core/status.h"
#include "winemu/base/wstring.h"
#include "winemu/etw/tdh.h"

namespace ETW {

struct AttackSurfaceDeviceEntry {
  WString DeviceName;
  WString SecurityDescriptor;
  WString DriverPath;
};

class AttackSurfaceDeviceCacheType : public LruCache<uint64_t, AttackSurfaceDeviceEntry> {
 public:
  static constexpr uint64_t kCapacity = 256;
  AttackSurfaceDeviceCacheType() : LruCache(kCapacity) {}
};
AttackSurfaceDeviceCacheType& AttackSurfaceDeviceCache();

// Build 22000 or later on a workstation.
bool IsAttackSurfaceMonitorSupported();
uint64_t GetAttackSurfaceMonitorKeywords();

// 0 after a cache update or a queued record; kStatusAnInvalidOrCorruptedEventWasFound for too few
// properties; kStatusUnexpectedFailure for an unknown or short event name, a missing record or a
// mistyped property; the cache's not-found status for a descriptor change of an unknown device;
// the decoder's, the extended data's or the common fields' failure.
NimboStatus HandleAttackSurfaceMonitorEvent(const winemu::EVENT_RECORD* record,
                                            const winemu::TRACE_EVENT_INFO* info);

}  // namespace ETW
