// The service's end of the driver's memory dumps: command 0x52 (copy the
// physical memory into a file) and command 0x53 (a live kernel dump into a
// file), and the completion messages the driver sends when a dump ends.
// The driver accepts a request at once and writes the file in the
// background; the completion carries the request id the service chose.
// Handles in a request are the service's kernel names of its own file and
// event (winemu::KernelFileHandle, winemu::KernelEventHandle).
// Thread-safety: no state; any thread.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace KernelComms {

inline constexpr uint32_t RawMemoryDump = 0x52;
inline constexpr uint32_t KernelLiveDump = 0x53;
// The completion message types.
inline constexpr uint32_t kRawMemoryDumpCompleted = 0x8800000e;
inline constexpr uint32_t kKernelLiveDumpCompleted = 0x8800000f;
// The bytes a request occupies on the port (head, payload, 4 zero bytes).
inline constexpr uint32_t kRawMemoryDumpRequestBytes = 40;
inline constexpr uint32_t kKernelLiveDumpRequestBytes = 64;

struct LiveDumpOptions {
  bool compressPages = false;
  bool includeUserPages = true;
  // Take the dump again without user-space pages when they are refused.
  bool retryWithoutUserPages = true;
  uint32_t returnStatusOverride = 0;  // QA: 0 none
  uint32_t completionDelayMs = 0;     // QA: 0 none
};

// Sends the request; the status of SendKernelCommandEx (for example
// kStatusInvalidOrUnpermittedStateEncountered when the port is not
// connected, kStatusNotSupported from a driver without dumps).
[[nodiscard]] NimboStatus SendRawMemoryDumpRequest(uint64_t request_id, uint64_t file_handle,
                                                   uint64_t cancel_event_handle);
[[nodiscard]] NimboStatus SendKernelLiveDumpRequest(uint64_t request_id, uint64_t file_handle,
                                                    uint64_t cancel_event_handle,
                                                    const LiveDumpOptions& options);

struct RawDumpCompletion {
  uint64_t requestId = 0;
  int32_t status = 0;  // NTSTATUS
  uint64_t totalBytes = 0;
  uint64_t bytesWritten = 0;
};
struct LiveDumpCompletion {
  uint64_t requestId = 0;
  int32_t status = 0;  // NTSTATUS
  bool userPagesIncluded = false;
};
// Reads a completion body (the fixed-size body of every driver message);
// false for a body of another type.
bool ReadRawDumpCompletion(const uint8_t* body, RawDumpCompletion& out);
bool ReadLiveDumpCompletion(const uint8_t* body, LiveDumpCompletion& out);

}  // namespace KernelComms
