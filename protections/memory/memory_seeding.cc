// The seeding of processes that already ran when scanning was switched on:
// one pending request each, spread out in time, once per request of the
// configure step.
#include "core/logging/logging.h"
#include "eventlib/event.h"
#include "policy/sections/operation/qa_section.h"
#include "protections/memory/memory_host.h"
#include "protections/memory/memory_scan.h"
#include "protections/memory/memory_scan_internal.h"
#include "winemu/base/clock.h"
#include "winemu/processes/processes.h"

namespace MemoryProtection::MemoryScan {

// Callers hold SettingsLock, as the set is not locked here. A request made while one is pending
// keeps the first start time and the processes already seeded, so repeats neither postpone the
// delay nor queue anything twice.
void RequestSeeding(Settings& settings) {
  if (!settings.seedPending.load()) {
    settings.seedRequestedAt.store(winemu::GetTickCount64());
    settings.seededSet.clear();
  }
  settings.seedPending.store(true);
  ++settings.seedGeneration;
}

void CancelSeeding(Settings& settings) {
  settings.seedPending.store(false);
  settings.seedRequestedAt.store(0);
  settings.seededSet.clear();
  // A cancel moves the generation as a request does, so cancelling and asking again adds two.
  ++settings.seedGeneration;
}

// With neither mode on the host is not asked at all.
bool RulesLoaded(bool production, bool diagnostic) {
  if (!production && !diagnostic) return false;
  return !Host()->RuleSetName(production, diagnostic).empty();
}

// True only for the caller that adds the unique pid first; the lock is held just for the
// insertion.
bool SeededSetInsert(const std::string& unique_pid) {
  Mutex::LockGuard guard(SettingsLock());
  return GetSettings().seededSet.insert(unique_pid).second;
}

NimboStatus SeedAlreadyRunning() {
  const uint64_t start = winemu::GetTickCount64();
  const int64_t stagger_override = QA::Published().runningProcessScanStaggerMs.load();
  // Only a negative override means the default; 0 is a real value and makes all requests due at
  // once.
  const uint64_t stagger =
      stagger_override < 0 ? kSeedStaggerMs : static_cast<uint64_t>(stagger_override);
  const uint64_t pid_override = QA::Published().runningProcessScanPid.load();
  const uint32_t own = winemu::GetCurrentProcessId();
  std::vector<std::shared_ptr<Event>> running;
  Host()->RunningProcesses(running);
  if (running.empty()) {
    TK_LOG(kLogDebug, "Deferring the already-running process memory scan: process cache is empty.");
    return kStatusResponseOrResultIsPending;
  }
  size_t queued = 0;
  size_t failed = 0;
  bool found = false;
  for (const std::shared_ptr<Event>& record : running) {
    if (record == nullptr || !record->HasPid() || record->GetPid() == own ||
        !record->HasUniquePid()) {
      continue;
    }
    const uint32_t pid = record->GetPid();
    if (pid_override != 0 && pid_override != pid) continue;
    // Noted before the duplicate check, so a pid seeded earlier is not reported as absent.
    if (pid_override != 0) found = true;
    const std::string unique = record->GetUniquePid();
    if (!SeededSetInsert(unique)) continue;
    if (PendingQueue().Contains(pid, unique) || ReadyQueue().Contains(pid, unique)) {
      // A request already queued is left as it is, unless this pid was asked for by name: then it
      // is replaced by one at the new time.
      if (pid_override == 0) continue;
      (void)PendingQueue().RemoveUniquePid(pid, unique);
      (void)ReadyQueue().RemoveUniquePid(pid, unique);
    }
    // Otherwise the throttle could drop the request because of a recent scan.
    PendingQueue().ForgetLastScan(pid);
    // Only queued requests move the due time on. With a stagger of 1000 the third one queued is
    // due at start + 2000, however many records were skipped before it.
    const ProcessQueue::Admission admission =
        PendingQueue().Admit(record, start + queued * stagger);
    if (admission == ProcessQueue::Admission::kQueued) {
      ++queued;
    } else {
      CountRefusal(admission);
      // Taken out again so that a retry picks up this process, while those already queued stay in
      // the set and are passed over.
      Mutex::LockGuard guard(SettingsLock());
      GetSettings().seededSet.erase(unique);
      ++failed;
    }
  }
  if (pid_override != 0 && !found) {
    TK_LOG(kLogDebug,
           "Deferring the already-running process memory scan: pid %llu is not in the process "
           "cache yet.",
           static_cast<unsigned long long>(pid_override));
    return kStatusResponseOrResultIsPending;
  }
  TK_LOG(kLogInfo, "Seeded %zu already-running process(es) for memory scanning.", queued);
  if (failed != 0) {
    TK_LOG(kLogWarning,
           "Failed to queue %zu already-running process(es) for memory scanning; will retry.",
           failed);
    return kStatusQueueIsFullEventWasDropped;
  }
  return kStatusSuccess;
}

}  // namespace MemoryProtection::MemoryScan
