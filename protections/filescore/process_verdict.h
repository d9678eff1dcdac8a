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
// Callers: the synchronous manager's workers (the "fileScore" handler).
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

// The path a request is scanned under: `allowed` false when the request is
// allowed without a scan (a network path while network shares are off).
WString NormalizeImagePath(const WString& native, bool network_shares, bool& allowed,
                           bool& network);

// Scans in flight now, and scans that waited for another one's verdict.
uint64_t ScansInFlight();
uint64_t JoinedScans();
// Requests the pre-callback answered.
uint64_t VerdictRequests();

}  // namespace FileScore
