// The choice of the processes a rollback ends: the processes the same user
// started shortly before the process an alert names. A process is a
// candidate when its record is complete (name, creation time, pid, user
// name, creation counter, user SID), its user SID is byte for byte the
// alert process's, and it was created before that process by at most the
// window (300 s; 20 s with the test option). Candidates the system calls
// critical are never ended; the rest are ended only when the allow list
// matches them and the block list does not (an empty allow list ends
// nothing). An alert process of the user "SYSTEM" ends no process.
// Every same-user process of the window is a candidate, not only the alert
// process's descendants.
// Used by the alert rollback; the lists are compiled by the caller.
// Thread-safety: stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "tyq/filters/filter_list.h"

namespace Rollback {

inline constexpr int64_t kRollbackWindowSeconds = 300;
inline constexpr int64_t kTestRollbackWindowSeconds = 20;
// At most this many processes are examined for one alert.
inline constexpr size_t kMaxExaminedProcesses = 9999;

// What the choice reads of one process record; a field the record lacks
// stays empty.
struct ProcessRollbackRecord {
  std::optional<std::string> name;
  std::optional<uint64_t> creationTime;  // 100-ns units since 1601
  std::optional<uint32_t> pid;
  std::optional<std::string> userName;
  std::optional<int64_t> creationCounter;  // performance-counter ticks
  std::optional<std::string> userSid;      // the SID's bytes
  std::optional<std::string> executable;   // UTF-8 path
  std::optional<std::string> signer;
  std::optional<std::string> signatureStatus;
  bool critical = false;
};

// Whether `candidate` is one of the processes `trigger`'s user started
// within `window_seconds` before it (counters in ticks of `frequency`).
bool IsRollbackCandidate(const ProcessRollbackRecord& trigger,
                         const ProcessRollbackRecord& candidate, int64_t frequency,
                         int64_t window_seconds);

// The filter document of a candidate: "process.executable",
// "process.code_signature.subject_name" and "process.code_signature.status"
// where the record has them.
[[nodiscard]] NimboStatus BuildProcessFilterDocument(const ProcessRollbackRecord& candidate,
                                                     Quorvel::QuorvelMap& document);

// The indexes into `processes` (of the first kMaxExaminedProcesses) of the
// processes to end for `trigger`, in list order. kStatusInvalidParameter for
// a frequency of 0; kStatusRequestedInformationIsNotAvailableInThe when the
// trigger lacks its counter, SID, user name or path (nothing chosen).
[[nodiscard]] NimboStatus ChooseRollbackProcesses(
    const ProcessRollbackRecord& trigger, const std::vector<ProcessRollbackRecord>& processes,
    int64_t frequency, int64_t window_seconds, const FilterLib::FilterList& allow_list,
    const FilterLib::FilterList& block_list, std::vector<size_t>& chosen);

}  // namespace Rollback
