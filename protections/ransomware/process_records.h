// ProcessFunctions: ransomware protection's record of each process its file
// events or script verdicts touched: the most recent 200 paths it wrote, its
// image path and a flag byte saying, per feature and per script slot,
// whether alerts are excepted or a script is finished with the process.
// Also the process-id sets kept by the event intake (running, ended), the
// workers' thread-to-process map, and the process monitor that the task's
// thread ("RansomwareGlobalUserThread") runs: it hands ended processes to
// the scripts' RemoveProcessData and drops their records at the first pass
// after the one that found them ended (nothing fills a file cache, so no
// thread ages one out).
// A record's exception flags are computed once, at its creation, from a
// probe alert of the process tested against the exception and trust lists
// for each feature and slot.
// Thread-safety: each set and map has its own lock; a record has its own.
// Lock order: process map, then a record; the scripts lock alone.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <shared_mutex>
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

// The record of `pid`, made (flags computed) when it has none. 0.
[[nodiscard]] NimboStatus GetOrCreateProcess(ProcessPtr& out, uint32_t pid);
// The record of `pid` without making one; empty when none.
ProcessPtr FindProcess(uint32_t pid);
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

// The running and ended process sets.
void InsertRunning(uint32_t pid);
void ReplaceRunning(const std::unordered_set<uint64_t>& pids);
bool IsRunningProcess(uint32_t pid);
void MarkEnded(uint32_t pid);
bool IsEnded(uint32_t pid);
// Running, or ended and not yet handed to the scripts' RemoveProcessData:
// the file events of its last moments are still judged.
bool IsFollowedProcess(uint32_t pid);

// The workers' thread-to-process map.
void SetThreadProcess(uint32_t thread_id, uint32_t pid);
void ClearThreadProcesses();
bool IsProcessInWork(uint32_t pid);

// One pass of the monitor over the ended processes (also for tests): those
// an earlier pass found ended are handed on, the others found.
void MonitorPass();
// A pass every kMonitorPeriodMs of the installed clock until both modes are
// off (the task's stop sets them off and wakes the wait).
inline constexpr uint32_t kMonitorPeriodMs = 5000;
uint32_t ProcessMonitorLoop(void* context);

}  // namespace ProcessFunctions
