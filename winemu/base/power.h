// Stands in for the suspend/resume notification of the power manager
// (RegisterSuspendResumeNotification with a callback). Linux gives a
// service no such callback here, so the notifications are fired by
// FirePowerBroadcast: tests call it, and the host may call it from a
// system-sleep hook. Callbacks run on the firing thread, in registration
// order. Thread-safe.
#pragma once

#include <cstdint>

namespace winemu {

inline constexpr uint32_t PBT_APMSUSPEND = 0x4;
inline constexpr uint32_t PBT_APMRESUMESUSPEND = 0x7;
inline constexpr uint32_t PBT_APMPOWERSTATUSCHANGE = 0xA;
inline constexpr uint32_t PBT_APMRESUMEAUTOMATIC = 0x12;

// (context, broadcast type, setting) -> ERROR_SUCCESS, as the device
// notify callback routine.
using PowerCallback = uint32_t (*)(void* context, uint32_t type, void* setting);

using PowerNotifyHandle = uint64_t;

// Returns a non-zero handle, or 0 (last error ERROR_INVALID_PARAMETER) for a
// null callback.
PowerNotifyHandle RegisterSuspendResumeNotification(PowerCallback callback, void* context);
// Returns false (ERROR_INVALID_HANDLE) for an unknown handle.
bool UnregisterSuspendResumeNotification(PowerNotifyHandle handle);
// Delivers one broadcast to every registered callback.
void FirePowerBroadcast(uint32_t type);

}  // namespace winemu
