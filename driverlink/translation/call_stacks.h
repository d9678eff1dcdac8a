// The call stacks the driver captures, read into a typed frame list. The
// driver writes one fixed record of 1682 bytes per stack (up to 64 frames,
// up to three call-site samples, the capture flags and the process the stack
// belongs to); the builders of the file, registry, image-load, network and
// process records read it here, the one reader of its layout, by the
// frame-flag bits the wire header defines for the driver and the service
// alike, and put the frames on the record (StackCapture,
// ParentStackCapture). Nothing above the translation sees the bytes.
//
// Callers: the record builders on the kernel-message thread and the
// synchronous workers, and tests. No state: usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "eventlib/captured_call_stack.h"
#include "eventlib/event.h"
#include "eventlib/process_event.h"

namespace Kernel {

// The size of the driver's call-stack record.
inline constexpr size_t kCallStackRecordSize = 1682;

// Reads a record of `size` bytes: 0 with `out` filled; kStatusDataSizeIsIncorrect for a record
// that is not kCallStackRecordSize bytes (`out` untouched); kStatusInvalidValue for a frame or
// call-site count beyond the record's slots (`out` then holds the flags and the process, no
// frames, and readStatus says why).
[[nodiscard]] NimboStatus DecodeCallStack(const uint8_t* record, size_t size,
                                          CapturedCallStack& out);

// The driver's record decoded onto an event as StackCapture (on a process
// creation as ParentStackCapture: the creating thread's stack). A record
// whose frames cannot be read is logged and travels without frames (its
// readStatus set, the breakpoint flag and the process kept); a record of the
// wrong size sets nothing. The decoder's status either way.
NimboStatus SetStackCapture(Event& event, const uint8_t* record, size_t size);
NimboStatus SetParentStackCapture(ProcessEvent& event, const uint8_t* record, size_t size);

}  // namespace Kernel
