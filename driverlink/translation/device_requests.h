// The driver's question about a device open, read into a typed request,
// and the handler that answers it. With device control switched on, the
// driver asks the service about the first user-mode open on each external
// volume (a watched open, carried as a synchronous file request); the
// answer is the protection flags for the volume's device (bit 0 refuses
// every open, bit 1 the opens that would write), which the driver keeps for
// the volume.
//
// Callers: device control (register and remove its handler); the
// synchronous message workers call the answer. Thread-safety: the
// registration is the synchronous manager's; the answer may be called on
// several workers at once.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "driverlink/sync_message_manager.h"
#include "winemu/base/wstring.h"

namespace Kernel {

struct DeviceOpenRequest {
  // The request is a watched open (the only operation that asks for a verdict).
  bool watchedOpen = false;
  uint32_t requestClass = 0;  // the driver's class of the request (32 for a device open)
  uint32_t desiredAccess = 0;
  WString fileName;  // DOS form ("E:\\notes.txt")
};

// The request of a synchronous file message (the 6072-byte body).
DeviceOpenRequest ReadDeviceOpenRequest(const uint8_t* body);

// The answer: 0 with the flags for the device; kStatusTheMessageIsIgnored leaves the request
// unanswered (another kind of request); any other failure lets the open go on, nothing kept.
using DeviceOpenAnswer = NimboStatus (*)(const DeviceOpenRequest& request, uint32_t& flags);

// Registers and enables `answer` under `name` as a handler of the synchronous file requests:
// 0 with `id` set, or the manager's failure.
[[nodiscard]] NimboStatus RegisterDeviceOpenHandler(const char* name, DeviceOpenAnswer answer,
                                                    KernelComms::HandlerId* id);
// Removes it; waits for calls in progress. 0, or the manager's failure.
[[nodiscard]] NimboStatus RemoveDeviceOpenHandler(const KernelComms::HandlerId& id);

}  // namespace Kernel
