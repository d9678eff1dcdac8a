// The health of the output pipeline: whether the document log and the
// output can write, and when one cannot, why. The writer of the document
// log and the bulk consumer set a part DEGRADED with a reason that names
// what failed (the path or address and the system's reason) and clear it
// once writes succeed again; the status command and the status page read
// the reasons.
//
// Thread-safety: every call takes the one lock of the record; any thread.
#pragma once

#include <string>
#include <vector>

namespace Comms {

// The parts of the pipeline that can be unable to write.
enum HealthPart : int {
  kHealthDocumentLog = 0,
  kHealthOutput = 1,
  kHealthPartCount = 2,
};

// Marks `part` unable to write, for `reason` (replacing an earlier reason).
void SetDegraded(HealthPart part, const std::string& reason);
// Marks `part` writing again; nothing to do when it was healthy.
void ClearDegraded(HealthPart part);
// True while `part` is marked unable to write.
bool IsDegraded(HealthPart part);
// The reasons of the parts that cannot write, document log first; empty
// while the pipeline is healthy.
std::vector<std::string> DegradedReasons();
// Called (under the record's lock, on the thread that changed it: it must
// not call into this record) each time a part turns DEGRADED or healthy;
// null for none. Once SetHealthListener returns, the old listener is not
// called any more. The "comms" feature
// installs the wake-up of its limit thread, which applies the policy again
// so that the policy response and the status page say it.
void SetHealthListener(void (*listener)(void* context), void* context);

}  // namespace Comms
