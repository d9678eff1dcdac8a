// The verdict on a process creation or an image/driver load (0x90000002):
// the image is scored on the calling thread and the request is answered
// allow (1) or block (0). Block is answered only when production detection
// and prevention are on and the production result is valid and not benign;
// every internal failure allows (the driver also allows what is not
// answered in time). A path the score cache knows as clean is allowed at
// once, and concurrent requests for one path share one scan (its verdict
// is reused unless it depended on the requester's trust). An image load is
// scanned only for kind 2 images and driver loads; a load into a process
// other than the system process must carry the DLL bit. A path under
// "\device\mup\" is scanned in its UNC form when network shares are
// scanned, else allowed.
//
// Whether a creation waits is known before its verdict (AnswerAtHand): one
// allowed without a scan (trusted, not looked at, or a path the cache knows
// as clean) is decided on the port reader that read it; one that may scan,
// or wait for another request's scan, goes to a synchronous worker.
//
// Callers: the synchronous manager's port readers and workers (the
// "fileScore" handler).
// Thread-safety: any thread; the in-flight map has its own lock, never
// held while a scan runs.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "driverlink/sync_message_manager.h"
#include "winemu/base/wstring.h"

namespace FileScore {

// The pre-callback; always 0, with args->verdict written.
NimboStatus OnProcessMessage(void* context, KernelComms::SyncMessageArgs* args, void** out);
// The handler's word on a request before it is decided: true when its
// verdict needs no scan and no wait (see the file comment).
bool AnswerAtHand(void* context, const uint8_t* message);

// The path a request is scanned under: `allowed` false when the request is
// allowed without a scan (a network path while network shares are off).
WString NormalizeImagePath(const WString& native, bool network_shares, bool& allowed,
                           bool& network);

// Scans in flight now. Seam only tests read: nothing of the agent reports it.
uint64_t ScansInFlight();
// Requests the pre-callback answered. Seam only tests and benchmarks read.
uint64_t VerdictRequests();

}  // namespace FileScore
