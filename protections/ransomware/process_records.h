// ProcessFunctions: ransomware protection's record of each process its file
// events or script verdicts touched: the most recent 200 paths it wrote, its
// image path and a flag byte saying, per feature and per script slot,
// whether alerts are excepted or a script is finished with the process.
// A process is an image of a pid (its unique pid): an exec without a fork
// keeps the pid for a new image, which starts with a record, exception
// flags and script data of its own, never the image's it replaced.
// Also the process-id sets kept by the event intake (running, with the
// image each pid runs; ended), the workers' thread-to-process map, and the
// process monitor ("RansomwareProcessMonitorThread", started by the task's
// thread): it hands ended processes to the scripts' RemoveProcessData and
// drops their records at the first pass after the one that found them
// ended.
// A record's exception flags are computed once, at its creation, from a
// probe alert of the process tested against the exception and trust lists
// for each feature and slot.
// Thread-safety: each set and map has its own lock; a record has its own.
// Lock order: the scripts lock, then the process map, then a record.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/status.h"
#include "protections/ransomware/ransomware_state.h"
#include "protections/ransomware/work_queue.h"
#include "winemu/base/wstring.h"

namespace Ransomware {

enum RansomwareProcessExceptionFlags : uint8_t {
  kCanaryExceptedProduction = 0x01,
  kCanaryExceptedDiagnostic = 0x02,
  kBehaviorExceptedProduction = 0x04,
  kBehaviorExceptedDiagnostic = 0x08,
  kMbrExceptedProduction = 0x10,
  kMbrExceptedDiagnostic = 0x20,
  kProductionDone = 0x40,
  kDiagnosticDone = 0x80,
};

struct RansomwareProcess {
  static constexpr size_t kMaxRecentPaths = 200;
  mutable std::shared_mutex lock;
  std::deque<WString> recent_paths;
  uint32_t pid = 0;
  // The image the record is of (the event's or the process cache's unique
  // pid); empty when neither named one. Set at creation, or once (under the
  // records' lock and this one) by the first item that names the process of
  // a record made without it.
  std::string unique_pid;
  // The scripts may still hold data of the pid's image this record
  // replaced; the script worker removes them before it hands the scripts
  // this image's first item (under the scripts lock).
  bool replaced_image = false;
  WString image_file_name;
  WString image_path;
  uint8_t flags = 0;
  bool flags_computed = false;
  // The process and user fields the exception probe gathered at creation
  // (a document with "process" and "user"); set once, then only read.
  std::shared_ptr<const Quorvel::QuorvelMap> probe_fields;
};
using ProcessPtr = std::shared_ptr<RansomwareProcess>;

}  // namespace Ransomware

namespace ProcessFunctions {

using Ransomware::ProcessPtr;

// A process is its pid and unique pid. An item that names no unique pid is
// of the process the process cache knows on the pid; one that neither names
// is unknown, and an unknown process is taken for the pid's known one (and
// the other way round) only while no end of the pid was reported since.
//
// The record of the pid's process `unique_pid` names, made (flags computed)
// when it has none. A record of another process of the pid (an exec without
// a fork, or a reused pid) gives way to a new one, marked `replaced_image`.
// 0.
[[nodiscard]] NimboStatus GetOrCreateProcess(ProcessPtr& out, uint32_t pid,
                                             const std::string& unique_pid = std::string());
// The record the pid has now, whichever process it is of (the one whose
// items the scripts judged: their data of a pid is that record's), else a
// new one as GetOrCreateProcess makes. For a script's verdict, which names
// a pid alone. 0.
[[nodiscard]] NimboStatus GetOrCreateCurrentProcess(ProcessPtr& out, uint32_t pid);
// The record of the pid's process `unique_pid` names (as GetOrCreateProcess
// finds it) without making one; empty when none.
ProcessPtr FindProcess(uint32_t pid, const std::string& unique_pid = std::string());
// The probe's verdicts as flag bits, marked computed. kStatusInvalidInput
// when computed already, kStatusAnExpectedGoodPointerWasInvalid for none.
// REQUIRES: the record's lock held exclusively by the caller, or the record
// not yet shared.
[[nodiscard]] NimboStatus ComputeExceptionFlags(const ProcessPtr& process);
// Marks `alert` suppressed when its process is excepted for the alert's
// feature and slot, or `document` matches the exception or trust lists (the
// process then keeps the bit). kStatusAnExpectedGoodPointerWasInvalid when
// any is null.
[[nodiscard]] NimboStatus CheckAlertException(
    const std::shared_ptr<Ransomware::RansomwareAlertRecord>& alert,
    const std::shared_ptr<Quorvel::QuorvelMap>& document, const ProcessPtr& process);
// The image path of the pid's record; kStatusNotFound without one.
[[nodiscard]] NimboStatus GetProcessImagePath(uint32_t pid, WString& out);
[[nodiscard]] NimboStatus SetExceptionFlags(const ProcessPtr& process, uint8_t bits);
// True when the flags are computed and carry every bit of `mask`.
bool HasExceptionFlags(const ProcessPtr& process, uint8_t mask);
// Records the item's path as the process's newest (moving it when present,
// dropping the oldest past 200).
[[nodiscard]] NimboStatus RememberPath(const Ransomware::RansomwareWorkItem& item);
void ClearProcesses();

// The running and ended process sets. A pid runs one image at a time: the
// unique pid of its latest start (empty for the processes that ran at the
// protection's start that the process cache does not know, and for an
// event without one). An end of an image that a later start replaced
// already leaves the pid running. The running question of a pid and a
// process is true while the pid runs that process, as GetOrCreateProcess
// tells processes apart.
void InsertRunning(uint32_t pid, const std::string& unique_pid = std::string());
void ReplaceRunning(const std::unordered_set<uint64_t>& pids);
bool IsRunningProcess(uint32_t pid, const std::string& unique_pid = std::string());
// Whether the pid runs the process `unique_pid` names: its latest start was
// of that unique pid and no end of it came since. Strict: an unknown unique
// pid on either side names no process, so it gives false. The question a
// kill asks after an end was reported: the pid may be another process's by
// then (another image after an exec without a fork, or the pid used again,
// by another run of the same program too).
bool RunsProcess(uint32_t pid, const std::string& unique_pid);
void MarkEnded(uint32_t pid, const std::string& unique_pid = std::string());
bool IsEnded(uint32_t pid);
// Running (that image, as IsRunningProcess), or ended, not yet handed to
// the scripts' RemoveProcessData and not replaced by another image of the
// pid: the file events of its last moments are still judged.
bool IsFollowedProcess(uint32_t pid, const std::string& unique_pid = std::string());

// The workers' thread-to-process map.
void SetThreadProcess(uint32_t thread_id, uint32_t pid);
void ClearThreadProcesses();
bool IsProcessInWork(uint32_t pid);

// Removes the pid's data from the scripts of each mode that is on (a script
// whose removal fails is built afresh). REQUIRES: the scripts lock held
// exclusively.
void ForgetScriptData(uint32_t pid);

// One pass of the monitor over the ended processes (also for tests): those
// an earlier pass found ended are handed on, the others found; a pid's
// record and script data go unless they are of the image the pid runs now
// (a later image's, which started meanwhile).
void MonitorPass();
// A pass every kMonitorPeriodMs of the installed clock until both modes are
// off (the task's stop sets them off and wakes the wait).
inline constexpr uint32_t kMonitorPeriodMs = 5000;
uint32_t ProcessMonitorLoop(void* context);

}  // namespace ProcessFunctions
