// The memory-dump commands and their completions, in the wire layouts.
#include "driverlink/memory_dump_commands.h"

#include <cstring>

#include "Kernel/WinDriver/wire/wire.h"
#include "driverlink/kernel_commands.h"

namespace KernelComms {

static_assert(kRawMemoryDumpCompleted == wire::ASYNC_RAW_MEMORY_DUMP_COMPLETED);
static_assert(kKernelLiveDumpCompleted == wire::ASYNC_KERNEL_LIVE_DUMP_COMPLETED);
static_assert(kRawMemoryDumpRequestBytes ==
              wire::kCommandPayloadOffset + sizeof(wire::RawMemoryDumpRequest) + 4);
static_assert(kKernelLiveDumpRequestBytes ==
              wire::kCommandPayloadOffset + sizeof(wire::KernelLiveDumpRequest) + 4);

NimboStatus SendRawMemoryDumpRequest(uint64_t request_id, uint64_t file_handle,
                                     uint64_t cancel_event_handle) {
  const wire::RawMemoryDumpRequest request{request_id, file_handle, cancel_event_handle};
  return SendCommandWithPayload(RawMemoryDump, &request, sizeof request,
                                kRawMemoryDumpRequestBytes);
}

NimboStatus SendKernelLiveDumpRequest(uint64_t request_id, uint64_t file_handle,
                                      uint64_t cancel_event_handle,
                                      const LiveDumpOptions& options) {
  wire::KernelLiveDumpRequest request{};
  request.cookie = request_id;
  request.file_handle = file_handle;
  request.cancel_event_handle = cancel_event_handle;
  request.compress_pages = options.compressPages ? 1 : 0;
  request.include_user_pages = options.includeUserPages ? 1 : 0;
  request.fall_back = options.retryWithoutUserPages ? 1 : 0;
  request.previous_attempt = static_cast<int32_t>(options.returnStatusOverride);
  request.wait_ms = options.completionDelayMs;
  return SendCommandWithPayload(KernelLiveDump, &request, sizeof request,
                                kKernelLiveDumpRequestBytes);
}

bool ReadRawDumpCompletion(const uint8_t* body, RawDumpCompletion& out) {
  if (body == nullptr) return false;
  wire::RawMemoryDumpCompletedBody message;
  std::memcpy(&message, body, sizeof message);
  if (message.head.type != wire::ASYNC_RAW_MEMORY_DUMP_COMPLETED) return false;
  out.requestId = message.request_cookie;
  out.status = message.status;
  out.totalBytes = message.total_bytes;
  out.bytesWritten = message.bytes_written;
  return true;
}

bool ReadLiveDumpCompletion(const uint8_t* body, LiveDumpCompletion& out) {
  if (body == nullptr) return false;
  wire::KernelLiveDumpCompletedBody message;
  std::memcpy(&message, body, sizeof message);
  if (message.head.type != wire::ASYNC_KERNEL_LIVE_DUMP_COMPLETED) return false;
  out.requestId = message.request_cookie;
  out.status = message.status;
  out.userPagesIncluded = message.included_user_pages != 0;
  return true;
}

}  // namespace KernelComms
