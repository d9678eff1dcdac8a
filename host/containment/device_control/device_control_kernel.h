// Device control's other two driver messages, registered and withdrawn as
// one unit with RegisterKernelCallbacks / UnregisterKernelCallbacks:
// - the synchronous process creation (0x90000002): a program started from a
//   removable volume is answered with the volume's deny mask (reply word
//   0x80000000 | mask, which the manager hands the driver as the volume's
//   policy; execute denied blocks the start). Network paths (\Device\Mup\)
//   and fixed volumes get no statement (reply 1);
// - the driver's popup request (0x8000000d: popup type, action, device
//   name), shown by a short "EunPopupWorker" thread each so that the
//   dispatcher never waits for a popup; unregistering waits for them.
//
// Thread-safety: the process decision runs on the synchronous-message
// threads and reads the volume cache and the decision, which guard
// themselves; registration is serialised by one lock; the worker list has
// its own lock.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace DeviceControl {

inline constexpr uint32_t kProcessMessage = 0x90000002;
inline constexpr uint32_t kPopupMessage = 0x8000000d;
inline constexpr uint32_t kNoStatement = 1;

// The reply word for one process-creation body: 0 with the device-control
// answer; kStatusNotSupported for a network path, kStatusTheMessageIsIgnored for a path on no
// known or a fixed volume, kStatusFailedToResolveFilePath for an empty path; the
// decision's failure. `reply` stays kNoStatement on any failure.
NimboStatus DecideProcessCreation(const uint8_t* body, uint32_t& reply);

// 0 (also when registered already), or the failure with `error` set.
NimboStatus RegisterKernelCallbacks(std::string& error);
NimboStatus UnregisterKernelCallbacks();
bool KernelCallbacksRegistered();

// The driver's popup request (tests call it with a body).
void OnKernelPopupMessage(const uint8_t* body, uint64_t context);
// Popup workers not yet joined.
size_t PopupWorkersForTesting();

}  // namespace DeviceControl
