#include "Kernel/WinDriver/dumps/memory_dump.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>

#include "Kernel/KernelEmu/kernel_dumps.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_sync.h"
#include "Kernel/WinDriver/driver_globals.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using namespace kernelemu;

namespace {

constexpr uint64_t kPage = 4096;
constexpr size_t kMaxOutcomes = 16;

// The gate: dumps running now.
std::atomic<uint32_t> g_running{0};
std::mutex g_gate_lock;
std::condition_variable g_gate_idle;
std::mutex g_outcomes_lock;
std::deque<DumpOutcome> g_outcomes;  // guarded by g_outcomes_lock

bool EnterGate() {
  uint32_t running = g_running.load();
  do {
    if (running >= kMaxRunningDumps) return false;
  } while (!g_running.compare_exchange_weak(running, running + 1));
  return true;
}

void LeaveGate() {
  std::lock_guard guard(g_gate_lock);
  g_running.fetch_sub(1);
  g_gate_idle.notify_all();
}

// The driver unloads, sending was stopped or the service went away.
bool ShuttingDown() {
  return !g_driver.driver_started || g_port.stop_sending || !ClientConnected();
}

void Record(const DumpOutcome& outcome) {
  std::lock_guard guard(g_outcomes_lock);
  g_outcomes.push_back(outcome);
  if (g_outcomes.size() > kMaxOutcomes) g_outcomes.pop_front();
}

// The references a dump holds while it runs.
struct DumpContext {
  uint64_t cookie = 0;
  std::shared_ptr<FileObject> file;
  std::shared_ptr<EventObject> caller_event;  // null: none
  // Live dumps.
  bool compress = false;
  bool user_pages = false;
  bool fall_back = false;
  bool retry = false;
  uint32_t wait_ms = 0;
};

// References the file (write) and the event (synchronize, when given) from
// the calling process's handles.
NTSTATUS ReferenceObjects(const DumpRequest& request, DumpContext* context) {
  context->cookie = request.cookie;
  if (NTSTATUS s = ObReferenceFileByHandle(request.file_handle, FILE_WRITE_DATA, AccessMode::kUser,
                                           &context->file);
      !NT_SUCCESS(s)) {
    return s;
  }
  if (request.cancel_event_handle != 0) {
    return ObReferenceEventByHandle(request.cancel_event_handle, SYNCHRONIZE, AccessMode::kUser,
                                    &context->caller_event);
  }
  return STATUS_SUCCESS;
}

// Queues work for a context that holds the gate; on failure undoes both.
NTSTATUS Launch(std::shared_ptr<DumpContext> context, void (*run)(const DumpContext&)) {
  const bool queued = IoQueueWorkItem([context, run] { run(*context); });
  if (!queued) {
    LeaveGate();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

struct RawResult {
  NTSTATUS status = STATUS_SUCCESS;
  uint64_t written = 0;
  bool stop = false;
};

// Writes `length` bytes of the buffer at the file offset `offset`.
void WriteChunk(FileObject& file, uint32_t sector, uint64_t offset, const uint8_t* data,
                uint64_t length, RawResult* result) {
  const bool non_cached = sector != 0 && offset % sector == 0 && length % sector == 0;
  uint32_t written = 0;
  const NTSTATUS status =
      FltWriteFile(file, offset, data, static_cast<uint32_t>(length), non_cached, &written);
  result->written += written;
  if (status == STATUS_FLT_DELETING_OBJECT) {
    result->status = STATUS_SHUTDOWN_IN_PROGRESS;
    result->stop = true;
  } else if (status == STATUS_FILE_CLOSED) {
    result->status = STATUS_CANCELLED;
    result->stop = true;
  } else if (!NT_SUCCESS(status)) {
    result->status = status;  // recorded; the dump goes on
  } else if (written < length) {
    result->status = STATUS_PARTIAL_COPY;
  }
}

void RunRawDump(const DumpContext& context) {
  const std::vector<PhysicalRange> ranges = MmGetPhysicalMemoryRanges();
  const uint64_t total =
      std::accumulate(ranges.begin(), ranges.end(), uint64_t{0},
                      [](uint64_t sum, const PhysicalRange& r) { return sum + r.size; });
  const uint32_t sector = FltGetDiskSectorSize(*context.file);
  const uint64_t chunk = DumpChunkSize(sector);
  RawResult result;
  auto* buffer = static_cast<uint8_t*>(ExAllocatePoolZero(chunk, kDriverTag));
  if (buffer == nullptr) result.status = STATUS_INSUFFICIENT_RESOURCES;
  bool polled = false;
  uint64_t last_poll = 0;
  for (size_t i = 0; buffer != nullptr && i < ranges.size() && !result.stop; ++i) {
    const uint64_t end = ranges[i].base + ranges[i].size;
    for (uint64_t at = ranges[i].base; at < end && !result.stop;) {
      if (ShuttingDown()) {
        result.status = STATUS_SHUTDOWN_IN_PROGRESS;
        result.stop = true;
        break;
      }
      if (context.caller_event) {
        const uint64_t now = KeTickCountMs();
        if (!polled || now - last_poll >= kDumpPollMs) {
          polled = true;
          last_poll = now;
          if (EventIsSet(*context.caller_event)) {
            result.status = STATUS_CANCELLED;
            result.stop = true;
            break;
          }
        }
      }
      const uint64_t length = std::min(chunk, end - at);
      size_t copied = 0;
      (void)MmCopyMemory(buffer, at, length, &copied);
      if (copied < length) {
        // Keep the whole pages before the failing one and skip past it.
        result.status = STATUS_PHYSICAL_COPY_FAILED;
        const uint64_t whole = copied & ~(kPage - 1);
        if (whole != 0) WriteChunk(*context.file, sector, at, buffer, whole, &result);
        at += whole + kPage;
        continue;
      }
      WriteChunk(*context.file, sector, at, buffer, length, &result);
      at += length;
    }
  }
  if (buffer != nullptr) ExFreePoolWithTag(buffer, kDriverTag);
  Record({false, context.cookie, result.status, total, result.written, false});
  LeaveGate();
  auto* body = reinterpret_cast<wire::RawMemoryDumpCompletedBody*>(AllocateBody());
  if (body == nullptr) return;  // nothing can be reported
  body->head.type = wire::ASYNC_RAW_MEMORY_DUMP_COMPLETED;
  body->request_cookie = context.cookie;
  body->status = result.status;
  body->total_bytes = total;
  body->bytes_written = result.written;
  if (!NT_SUCCESS(QueueAsyncMessage(body))) FreeBody(body);
}

void RunLiveDump(const DumpContext& context) {
  // 1
  uint64_t file_handle = 0, cancel_handle = 0, done_handle = 0;
  std::shared_ptr<EventObject> cancel, done;
  (void)ObOpenFileByPointer(context.file, SYNCHRONIZE | FILE_WRITE_DATA, &file_handle);
  (void)ZwCreateEvent(&cancel_handle, &cancel);
  (void)ZwCreateEvent(&done_handle, &done);
  // 2: the watcher
  auto shut_down = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> watcher_ended;
  std::future<void> watcher = watcher_ended.get_future();
  const bool watching =
      IoQueueWorkItem([shut_down, cancel, done, caller = context.caller_event,
                       ended = std::make_shared<std::promise<void>>(std::move(watcher_ended))] {
        for (;;) {
          if (ShuttingDown()) {
            *shut_down = true;
            cancel->event.Set();
          } else if (caller && EventIsSet(*caller)) {
            cancel->event.Set();
          }
          if (done->event.Wait(kDumpPollMs)) break;
        }
        // A shutdown between the last look and the end still counts: the
        // dump may have been cut short by it.
        if (ShuttingDown()) *shut_down = true;
        ended->set_value();
      });
  // 3
  auto call = [&](bool user_pages) {
    LiveDumpControl control;
    control.file_handle = file_handle;
    control.cancel_handle = cancel_handle;
    control.flags = (context.compress ? kLiveDumpCompressPages : 0) |
                    (user_pages ? kLiveDumpIncludeUserPages : 0);
    return ZwSystemDebugControlLiveDump(control);
  };
  bool included_user = false;
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  if (!(context.retry && context.user_pages)) {
    included_user = context.user_pages;
    status = call(context.user_pages);
  }
  if (context.user_pages && status == STATUS_NOT_SUPPORTED && context.fall_back) {
    included_user = false;
    status = call(false);
  }
  // 4
  if (context.wait_ms != 0 && cancel->event.Wait(context.wait_ms)) {
    status = *shut_down ? STATUS_SHUTDOWN_IN_PROGRESS : STATUS_CANCELLED;
  }
  // 5
  done->event.Set();
  if (watching) watcher.wait();
  if (*shut_down) status = STATUS_SHUTDOWN_IN_PROGRESS;
  for (uint64_t handle : {file_handle, cancel_handle, done_handle}) (void)ZwClose(handle);
  Record({true, context.cookie, status, 0, 0, included_user});
  LeaveGate();
  auto* body = reinterpret_cast<wire::KernelLiveDumpCompletedBody*>(AllocateBody());
  if (body == nullptr) return;
  body->head.type = wire::ASYNC_KERNEL_LIVE_DUMP_COMPLETED;
  body->request_cookie = context.cookie;
  body->status = status;
  body->included_user_pages = included_user ? 1 : 0;
  if (!NT_SUCCESS(QueueAsyncMessage(body))) FreeBody(body);
}

}  // namespace

uint64_t DumpChunkSize(uint32_t sector_size) {
  if (sector_size == 0) return kDumpChunkBytes;
  const uint64_t unit = std::lcm(uint64_t{4096}, uint64_t{sector_size});
  const uint64_t chunk = kDumpChunkBytes / unit * unit;
  return chunk == 0 ? kDumpChunkBytes : chunk;
}

NTSTATUS BeginRawMemoryDump(const DumpRequest& request) {
  if (!HasRoutine(kMmCopyMemory)) return STATUS_NOT_SUPPORTED;
  auto context = std::make_shared<DumpContext>();
  if (NTSTATUS s = ReferenceObjects(request, context.get()); !NT_SUCCESS(s)) return s;
  if (!EnterGate()) return STATUS_DEVICE_BUSY;
  return Launch(std::move(context), RunRawDump);
}

NTSTATUS BeginKernelLiveDump(const DumpRequest& request) {
  if (!HasRoutine(kZwSystemDebugControl)) return STATUS_NOT_SUPPORTED;
  // Only a first attempt or a retry starts; another failure is the answer.
  if (request.previous_attempt != STATUS_SUCCESS && request.previous_attempt != STATUS_RETRY) {
    return request.previous_attempt;
  }
  auto context = std::make_shared<DumpContext>();
  context->compress = request.compress_pages;
  context->user_pages = request.include_user_pages;
  context->fall_back = request.fall_back;
  context->retry = request.previous_attempt == STATUS_RETRY;
  context->wait_ms = request.wait_ms;
  if (NTSTATUS s = ReferenceObjects(request, context.get()); !NT_SUCCESS(s)) return s;
  if (!EnterGate()) return STATUS_DEVICE_BUSY;
  return Launch(std::move(context), RunLiveDump);
}

void WaitForDumps() {
  {
    std::unique_lock guard(g_gate_lock);
    g_gate_idle.wait(guard, [] { return g_running.load() == 0; });
  }
  IoFlushWorkItems();
}

uint32_t RunningDumps() { return g_running.load(); }

// A seam only tests drive: they read how each dump ended.
std::vector<DumpOutcome> RecentDumpOutcomes() {
  std::lock_guard guard(g_outcomes_lock);
  return {g_outcomes.begin(), g_outcomes.end()};
}

}  // namespace windriver
