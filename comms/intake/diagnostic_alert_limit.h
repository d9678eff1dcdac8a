// The admission of diagnostic alerts (alerts of rules that run in
// diagnostic mode, dataset "endpoint.diagnostic.collection"): a total per
// window of the output state's rate limiter, a burst limit per `event.code`
// and one per `rule.id`. An admitted alert carries the counters that
// admitted it under `event.Ext.diagnostic_alert_rate`.
//
// Called by the intake only, under the output state's sendSignal lock, so
// admissions never run concurrently and the counts need no lock of their
// own.
#pragma once

#include "comms/comms_context.h"
#include "core/status.h"
#include "core/sync/thread_annotations.h"
#include "document/values/quorvel_map.h"

namespace Comms {

inline constexpr const char* kDiagnosticDataset = "endpoint.diagnostic.collection";

// 0 admitted (counters written into `alert`); kStatusTooBig over a limit; kStatusUnexpectedFailure
// without `event.code`. A refusal changes no count.
NimboStatus AdmitDiagnosticAlert(CommsContext& context, Quorvel::QuorvelMap& alert)
    TK_REQUIRES(context.sendSignal.lock);

}  // namespace Comms
