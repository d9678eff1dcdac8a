// The driver's handle-access reports (a process or thread handle some
// process asked for, with the requester's short call stack) read into a
// typed request, and the subscription of a feature to them. The reports
// are not queued for the kernel-message thread: a subscriber's handler is
// called on the asynchronous consumer that took the report, and must not
// wait.
//
// Callers: credential protection (subscribe and withdraw at its start and
// stop); the driver link's "KernelAsyncMessageQueueConsumerThread" calls
// the handlers. Thread-safety: subscribe and withdraw from any thread; the
// withdrawal returns once no call of the handler runs.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace Kernel {

// An image path as the driver sent it: its text, shortened when `truncated`,
// with the full length in bytes and the key the driver answers the whole
// text by (KernelComms::CompletePath).
struct ReportedPath {
  WString text;
  bool truncated = false;
  uint32_t fullLength = 0;
  uint64_t key = 0;
};

struct HandleRequest {
  uint64_t time = 0;  // 100 ns since 1601
  uint32_t requestedAccess = 0;
  uint32_t objectType = 0;  // 0 thread, 1 process, anything else unknown
  uint32_t requesterPid = 0;
  uint32_t requesterTid = 0;
  uint32_t requesterParentPid = 0;
  uint32_t targetPid = 0;
  // The driver's reason bits; bit 0: it found the target among the
  // credential stores' processes.
  uint32_t flags = 0;
  bool credentialTarget = false;
  ReportedPath requesterImage;  // device form
  ReportedPath targetImage;     // device form
  struct Frame {
    WString modulePath;  // device form, or "Unbacked"
    uint64_t address = 0;
  };
  std::vector<Frame> frames;  // at most 9
};

// Reads a report: true with `out` filled; false for no message or one of
// another type (traced with kStatusInvalidParameter or kStatusInvalidType).
bool ReadHandleRequest(const uint8_t* body, HandleRequest& out);

using HandleRequestHandler = void (*)(const HandleRequest& request);
// Calls `handler` with every handle-access report from now on: 0, kStatusInvalidParameter for a
// null handler, or the port's failure. No duplicate check.
[[nodiscard]] NimboStatus SubscribeHandleRequests(HandleRequestHandler handler);
void UnsubscribeHandleRequests(HandleRequestHandler handler);

}  // namespace Kernel
