// Thread-context manipulation: in a first report (phase 1, capture) the
// register context of a newly created thread is recorded by one of up to
// min(CPUs, 8) "Context Manipulation Worker" threads at the highest priority,
// started on demand (a capture queued while no worker waits starts one);
// in a second report of the same thread (phase 2, verify) the record is taken
// back, the thread suspended and a PendingThread carrying the recorded
// context handed to the thread monitor's post-callback, which answers it
// "Not implemented" (no verdict yet).
//
// The map of pending captures is bounded: at most kMaxPendingCaptures
// records, none older than kPendingCaptureAgeMs; an evicted record closes its
// handles. A record whose capture was never queued is not verified (there is
// no context to compare with).
//
// Callers: the thread monitor (Start, Stop, Capture from its pre-callback,
// VerifyPendingThread).
// Thread-safety: the request queue and the pending map have a lock each; a
// record's counters are atomic and its context is written before its done
// event is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/status.h"
#include "protections/memory/thread_monitor/thread_monitor_records.h"
#include "winemu/base/event.h"

namespace ContextManipulation {

inline constexpr uint32_t kMaxWorkers = 8;
inline constexpr uint32_t kMaxQueuedCaptures = 1024;
inline constexpr uint32_t kVerifyWaitMs = 250;
inline constexpr size_t kMaxPendingCaptures = 4096;
inline constexpr uint64_t kPendingCaptureAgeMs = 60000;
inline constexpr uint32_t kCaptureContextFlags = 0x40000F;
inline constexpr const char* kWorkerName = "Context Manipulation Worker";

struct CapturedThread {
  CapturedThread() = default;
  ~CapturedThread();
  CapturedThread(const CapturedThread&) = delete;
  CapturedThread& operator=(const CapturedThread&) = delete;

  uint64_t startAddress = 0;
  winemu::HANDLE thread = nullptr;
  winemu::HANDLE process = nullptr;
  uint32_t pid = 0;
  uint32_t tid = 0;
  bool isWow64 = false;
  winemu::ARM64_NT_CONTEXT context;
  std::atomic<uint32_t> contextValid{0};
  std::atomic<uint32_t> captureQueued{0};
  std::atomic<uint32_t> captureDone{0};
  std::shared_ptr<winemu::EventObject> doneEvent;
  uint32_t creatorPid = 0;
  std::shared_ptr<const void> creatorStack;
  // When it entered the pending map (tick count).
  uint64_t capturedAt = 0;
};

// The most workers for a processor count.
uint32_t WorkerCount(uint32_t processors);

// kStatusInvalidState when already started (detection is then stopped).
// Starts no worker; the first capture does.
[[nodiscard]] NimboStatus Start();
NimboStatus Stop();
bool IsStarted();
// Phase 1: 0 with nothing done unless a context-manipulation switch is on;
// kStatusInvalidState not started; kStatusInvalidParameter no message;
// kStatusExternalFailure when the thread, its process or its machine cannot
// be had.
[[nodiscard]] NimboStatus Capture(const ThreadMonitorSettings& settings,
                                  const ThreadMessage* message);
// kStatusExternalFailure when no worker runs and none can start (the
// request is then not queued).
[[nodiscard]] NimboStatus QueueCapture(const std::shared_ptr<CapturedThread>& record);
// Phase 2: out is the record or null; the status says why none:
// kStatusAnExpectedGoodPointerWasInvalid without a queued capture,
// kStatusUnexpectedFailure when the capture did not end within 250 ms,
// kStatusInvalidHandle when a handle cannot be duplicated.
[[nodiscard]] NimboStatus VerifyPendingThread(const ThreadMonitorSettings& settings,
                                              const ThreadMessage* message,
                                              std::unique_ptr<PendingThread>* out);
// 0 or kStatusFailedToActOnAProcessThread.
[[nodiscard]] NimboStatus SuspendThread(winemu::HANDLE thread, bool is_wow64);

// The pending map, for tests and `status`.
size_t PendingCount();
uint64_t EvictedCount();
// Whether a record for the thread id waits. Seam only tests read.
bool HasPending(uint32_t tid);
// Inserts a record as a capture would (tests); applies the bounds.
void InsertPendingForTesting(std::shared_ptr<CapturedThread> record);

}  // namespace ContextManipulation
