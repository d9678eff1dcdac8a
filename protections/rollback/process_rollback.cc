// The choice of the processes a rollback ends.
#include "protections/rollback/process_rollback.h"

#include <strings.h>

#include <algorithm>

#include "core/logging/unit_trace.h"

namespace Rollback {
namespace {

constexpr char kUnit[] = "Rollback";

// Tests only that the fields are set, not what they hold, so an empty name or a pid of 0 still
// passes. Path and signature are left to the filter lists.
bool Complete(const ProcessRollbackRecord& p) {
  return p.name && p.creationTime && p.pid && p.userName && p.creationCounter && p.userSid;
}

}  // namespace

bool IsRollbackCandidate(const ProcessRollbackRecord& trigger,
                         const ProcessRollbackRecord& candidate, int64_t frequency,
                         int64_t window_seconds) {
  // The frequency must be positive because it divides the tick count below.
  if (!Complete(candidate) || !trigger.userSid || !trigger.creationCounter || frequency <= 0) {
    return false;
  }
  if (*candidate.userSid != *trigger.userSid) return false;
  // An equal counter is refused too, which keeps the trigger out when it is itself in the list.
  if (*candidate.creationCounter >= *trigger.creationCounter) return false;
  // Ticks to milliseconds in 128 bits: a long uptime times 1000 would
  // overflow 64.
  const __int128 ticks =
      static_cast<__int128>(*trigger.creationCounter) - *candidate.creationCounter;
  // The division drops fractions of a millisecond. At 10,000,000 ticks per second, 3,000,009,999
  // ticks give 300,000 ms and still fit a 300 s window; one tick more gives 300,001 and does not.
  const __int128 ms = ticks * 1000 / frequency;
  return ms <= static_cast<__int128>(window_seconds) * 1000;
}

NimboStatus BuildProcessFilterDocument(const ProcessRollbackRecord& candidate,
                                       Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap process;
  if (candidate.executable)
    TK_RETURN_IF_ERROR(process.SetString("executable", *candidate.executable));
  // Without either signature field the document gets no "code_signature" map at all, rather than
  // an empty one.
  if (candidate.signer || candidate.signatureStatus) {
    Quorvel::QuorvelMap signature;
    if (candidate.signer)
      TK_RETURN_IF_ERROR(signature.SetString("subject_name", *candidate.signer));
    if (candidate.signatureStatus) {
      TK_RETURN_IF_ERROR(signature.SetString("status", *candidate.signatureStatus));
    }
    TK_RETURN_IF_ERROR(process.SetMap("code_signature", signature));
  }
  return document.SetMap("process", process);
}

NimboStatus ChooseRollbackProcesses(const ProcessRollbackRecord& trigger,
                                    const std::vector<ProcessRollbackRecord>& processes,
                                    int64_t frequency, int64_t window_seconds,
                                    const FilterLib::FilterList& allow_list,
                                    const FilterLib::FilterList& block_list,
                                    std::vector<size_t>& chosen) {
  // Cleared ahead of the checks, so a failed call leaves no indexes from an earlier one.
  chosen.clear();
  if (frequency <= 0) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  if (!trigger.creationCounter || !trigger.userSid || !trigger.userName || !trigger.executable) {
    return TK_UNIT_FAIL(kUnit, kStatusRequestedInformationIsNotAvailableInThe);
  }
  // Decided by user name in any letter case, and reported as success with nothing chosen.
  if (strcasecmp(trigger.userName->c_str(), "SYSTEM") == 0) return kStatusSuccess;
  // The cap counts records examined, not chosen: rejected ones use it up too.
  const size_t count = std::min(processes.size(), kMaxExaminedProcesses);
  for (size_t i = 0; i < count; ++i) {
    const ProcessRollbackRecord& p = processes[i];
    if (!IsRollbackCandidate(trigger, p, frequency, window_seconds) || p.critical) continue;
    Quorvel::QuorvelMap document;
    // A record whose document cannot be built is passed over, and the others are still judged.
    if (BuildProcessFilterDocument(p, document) != kStatusSuccess) continue;
    if (allow_list.Match(document) && !block_list.Match(document)) chosen.push_back(i);
  }
  return kStatusSuccess;
}

}  // namespace Rollback
