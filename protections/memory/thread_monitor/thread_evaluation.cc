// The evaluation of one held new thread (ThreadMonitorAlert::EvaluateThread)
// and its gadget test and memory-scan merge.
#include <cstring>

#include "core/logging/logging.h"
#include "eventlib/process_event.h"
#include "events/arm64/start_address_analysis.h"
#include "events/cache/process_cache.h"
#include "policy/lists/policy_lists.h"
#include "protections/memory/memory_host.h"
#include "protections/memory/memory_scan.h"
#include "protections/memory/memory_scan_internal.h"
#include "protections/memory/thread_monitor/thread_alert.h"
#include "protections/memory/thread_monitor/thread_alert_queue.h"
#include "rules/alerts/builder/alert_builder.h"
#include "rules/alerts/builder/populators.h"
#include "rules/alerts/feature/reputation_hook.h"
#include "rules/common_schema/event_fields.h"
#include "winemu/processes/emulated_threads.h"
#include "winemu/processes/handles/foreign_handles.h"
#include "winemu/processes/modules/process_mitigations.h"
#include "winemu/processes/process_machine.h"
#include "winemu/processes/processes.h"

namespace ThreadMonitorAlert {

void CountEvent(uint64_t Counters::*member);

namespace {

// Both ranges include their ends. A start outside them makes the bitmap comparison of the gadget
// test not applicable.
constexpr uint64_t kSystemImageLow = 0x7FF800000000ull;
constexpr uint64_t kSystemImageHigh = 0x7FFFFFFEFFFFull;
constexpr uint64_t kWow64ImageLow = 0x50000000ull;
constexpr uint64_t kWow64ImageHigh = 0x77FFFFFFull;

bool ReadOwn(uint64_t address, uint64_t& value) {
  size_t got = 0;
  return winemu::ReadProcessMemory(winemu::GetCurrentProcess(), address, &value, sizeof(value),
                                   &got) &&
         got == sizeof(value);
}

bool ReadTarget(winemu::HANDLE process, uint64_t address, void* out, size_t size) {
  size_t got = 0;
  return winemu::ReadProcessMemory(process, address, out, size, &got) && got == size;
}

// The termination's question: has the thread already ended? A failed query
// answers no.
bool IsThreadTerminated(winemu::HANDLE thread) {
  // While a thread runs, its exit code reads as STILL_ACTIVE_THREAD. After a failed query the
  // caller still tries the termination.
  winemu::DWORD code = 0;
  if (!winemu::GetExitCodeThread(thread, &code)) return false;
  return code != winemu::STILL_ACTIVE_THREAD;
}

void RememberStart(const ThreadNotification& body) {
  // A start is recorded only when a process started the thread in itself, and not for hooked image
  // starts.
  if (body.creatorPid != body.targetPid || body.kind == kStartImageHooked) return;
  Events::Cache::ProcessCachePtr process;
  if (MonitorProcessCache().GetProcess(body.targetPid, process, Events::Cache::kIncludeRetired) !=
          kStatusSuccess ||
      process == nullptr)
    return;
  Mutex::LockGuard guard(process->ShellcodeCacheLock);
  if (process->ShellcodeCache.size() < Events::Cache::SHELLCODE_MAX_CACHED_ENTRIES) {
    process->ShellcodeCache.insert(body.startAddress);
  } else {
    TK_LOG(kLogWarning, "[Events::Cache::ProcessCacheType] SHELLCODE_MAX_CACHED_ENTRIES exceeded");
  }
}

// Has to run before Enqueue: the queue then finds no raw bytes, so it writes neither compressed
// fields nor their flags.
void StripSampleBytes(Quorvel::QuorvelMap& alert) {
  Quorvel::QuorvelMap map;
  if (alert.GetMapByPath("Target.process.Ext.memory_region", map) == kStatusSuccess)
    (void)map.Remove("bytes");
  if (alert.GetMapByPath("Target.process.thread.Ext", map) == kStatusSuccess)
    (void)map.Remove("parameter_bytes");
}

}  // namespace

// Decides whether a thread start that looks like a gadget is a false alarm. Success with both
// flags false means that the start still counts as a gadget. false_positive ends the evaluation;
// not_applicable means that the test could not tell, and the caller then gives up the production
// alert but keeps the diagnostic one. An unreadable start or bitmap is a failure, not an answer.
NimboStatus CheckForGadgetFalsePositives(winemu::HANDLE process, uint64_t start_address,
                                         uint64_t bitmap_pointer, bool& false_positive,
                                         bool& not_applicable) {
  false_positive = false;
  not_applicable = false;
  if (!IsUsableHandle(process) || start_address == 0) return kStatusInvalidParameter;
  uint16_t machine = 0;
  uint16_t native = 0;
  if (!winemu::IsWow64Process2(process, &machine, &native)) return kStatusExternalFailure;
  const bool wow64 = machine != winemu::IMAGE_FILE_MACHINE_UNKNOWN;
  uint8_t two[2] = {};
  if (!ReadTarget(process, start_address, two, sizeof(two))) return kStatusExternalFailure;
  // The first byte becomes the low half, so bytes FF D1 compare as 0xD1FF. The mask drops the low
  // three bits of the first byte: 58 C3 up to 5F C3 match, and only under WOW64. A match leaves
  // both flags false and returns before the bitmap is consulted.
  const uint16_t w = static_cast<uint16_t>(two[0] | (two[1] << 8));
  if (w == 0xD1FF || w == 0xE1FF || (wow64 && (w & 0xFFF8) == 0xC358)) return kStatusSuccess;

  uint32_t policy = 0;
  const bool in_range = (start_address >= kSystemImageLow && start_address <= kSystemImageHigh) ||
                        (start_address >= kWow64ImageLow && start_address <= kWow64ImageHigh);
  // The policy is queried only once the cheaper tests have passed. Bit 0 says that Control Flow
  // Guard is on; with it off, or if the query fails, the answer is not applicable rather than an
  // error.
  if (bitmap_pointer == 0 || wow64 || !in_range ||
      !winemu::GetProcessMitigationPolicy(process, winemu::ProcessControlFlowGuardPolicy, &policy,
                                          sizeof(policy)) ||
      (policy & 1) == 0) {
    TK_TRACE_SET(kStatusNotImplemented);
    TK_LOG(kLogDebug, "CheckForGadgetFalsePositives - not implemented");
    not_applicable = true;
    return kStatusSuccess;
  }
  uint64_t target_base = 0;
  uint64_t own_base = 0;
  // bitmap_pointer is where the bitmap's address is stored, not the bitmap itself. The same
  // location is read in both processes, since each may have its bitmap at a different base.
  if (!ReadTarget(process, bitmap_pointer, &target_base, sizeof(target_base)) ||
      !ReadOwn(bitmap_pointer, own_base))
    return kStatusExternalFailure;
  // One 8-byte word covers 512 bytes of addresses, and the shift below picks a bit pair for each
  // 16 bytes in it. For 0x7FF800001230 the part 0x1230 is 9 words and 0x30 bytes further on, so it
  // adds 72 to the offset and the shift is 0x30 / 8 = 6.
  const uint64_t offset = (start_address >> 9) * 8;
  uint64_t own_word = 0;
  uint64_t target_word = 0;
  if (!ReadOwn(own_base + offset, own_word) ||
      !ReadTarget(process, target_base + offset, &target_word, sizeof(target_word)))
    return kStatusExternalFailure;
  const uint64_t shift = (start_address >> 3) & 0x3E;
  const uint64_t own = (own_word >> shift) & 3;
  const uint64_t target = (target_word >> shift) & 3;
  // The start stays a gadget only if the pair is 0 in this process and 1 in the target. Equal
  // pairs, such as 1 and 1, or a target value of 3 make it a false positive.
  false_positive = !(own == 0 && target == 1);
  TK_LOG(kLogDebug, "CheckForGadgetFalsePositives=%d", false_positive ? 1 : 0);
  return kStatusSuccess;
}

// Both callers ignore the status, so an alert whose scan result can't be built goes on without the
// signature.
NimboStatus MergeMemoryScanResult(std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                  MemoryProtection::MemoryScan::ScanContext& scan,
                                  bool diagnostic) {
  const auto& matches = diagnostic ? scan.diagnosticMatches : scan.productionMatches;
  // A mode without matches leaves the alert unchanged and still succeeds.
  if (matches.empty() || alert == nullptr) return kStatusSuccess;
  std::shared_ptr<Quorvel::QuorvelMap> scan_alert;
  const NimboStatus status =
      MemoryProtection::MemoryScan::BuildScanAlert(scan, !diagnostic, scan_alert);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  Quorvel::QuorvelMap signature;
  Quorvel::QuorvelMap region;
  if (scan_alert->GetMapByPath("process.Ext.memory_region.malware_signature", signature) ==
          kStatusSuccess &&
      alert->GetMapByPath("Target.process.Ext.memory_region", region) == kStatusSuccess) {
    (void)region.SetMapShared("malware_signature", signature);
  }
  std::string message;
  if (scan_alert->GetString("message", message) == kStatusSuccess &&
      alert->SetString("message", message) != kStatusSuccess)
    TK_TRACE_SET(kStatusUnexpectedFailure);
  return kStatusSuccess;
}

// Works in stages: the settings for the start kind choose the modes, the filters may drop the
// thread, one memory scan serves both modes, then the diagnostic and the production alert are
// built, tested for suppression and queued. Success doesn't mean that an alert was raised; a
// switched-off, filtered or suppressed thread gives it too. The thread is ended only in the
// production stage.
NimboStatus EvaluateThread(const ThreadMessage* message, PendingThread* thread) {
  if (message == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  if (thread == nullptr) return kStatusSuccess;
  if (!IsUsableHandle(thread->m_hProcess) || !IsUsableHandle(thread->m_hThread) ||
      message->body == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  const ThreadNotification& body = *message->body;
  const ThreadMonitorSettings& settings = thread->settings;
  bool production = false;
  bool diagnostic = false;
  switch (body.kind) {
    case kStartShellcodeThread:
      production = settings.shellcode;
      diagnostic = settings.diagnosticShellcode;
      break;
    case kStartImageHooked:
    case kStartImageGadget:
      production = settings.trampolineMonitoring;
      diagnostic = settings.diagnosticTrampolineMonitoring;
      break;
    case kStartContextManipulation:
      // This kind has no production mode, whatever the settings say.
      production = false;
      diagnostic = settings.diagnosticContextManipulation;
      break;
    default:
      TK_TRACE_CLEANUP(kStatusInvalidParameter);
      return kStatusInvalidParameter;
  }
  // Leaves before the target process is examined when neither mode wants this kind.
  if (!production && !diagnostic) return kStatusSuccess;

  bool jit = false;
  // A failed lookup counts as not JIT, so evaluation goes on; only a positive answer drops the
  // thread, and then for both modes.
  if (StealthDetection::IsJitAddress(thread->m_hProcess, body.startAddress, &jit) ==
          kStatusSuccess &&
      jit) {
    TK_TRACE_CLEANUP(kStatusAlertIsWhitelisted);
    return kStatusAlertIsWhitelisted;
  }
  if (body.kind == kStartImageHooked) {
    bool unconfirmed = false;
    const NimboStatus status =
        IsHookUnconfirmed(thread->m_hProcess, body.startAddress, &unconfirmed);
    if (status != kStatusSuccess) return status;
    if (unconfirmed) return kStatusSuccess;
  }
  if (body.kind == kStartImageGadget) {
    bool false_positive = false;
    bool not_applicable = false;
    const NimboStatus status = CheckForGadgetFalsePositives(
        thread->m_hProcess, body.startAddress, GetThreadMonitorStartFacts().cfgBitmapPointer.load(),
        false_positive, not_applicable);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
    if (false_positive) return kStatusSuccess;
    if (not_applicable) production = false;
    // Needed again because production may just have been switched off.
    if (!production && !diagnostic) return kStatusSuccess;
  }

  const std::shared_ptr<MemoryProtection::MemoryHost> host = MemoryProtection::Host();
  MemoryProtection::MemoryScan::ScanContext scan;
  const bool scan_available = host->InlineScanAvailable();
  winemu::HANDLE scan_handle = nullptr;
  // If the handle can't be duplicated, evaluation continues without a scan.
  if (scan_available &&
      winemu::DuplicateHandle(winemu::GetCurrentProcess(), thread->m_hProcess,
                              winemu::GetCurrentProcess(), &scan_handle, 0x1001, false, 0)) {
    // One scan serves both modes through separate match lists, and MergeMemoryScanResult later
    // picks the list.
    scan.diagnosticEnabled = diagnostic;
    scan.productionEnabled = production;
    scan.productionPrevent = false;
    scan.processHandle = scan_handle;
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetPid(body.targetPid);
    scan.event = event;
    scan.configObject = settings.endpoint;
    host->InlineScan(scan);
  }

  bool diagnostic_suppressed = false;
  std::shared_ptr<Quorvel::QuorvelMap> kept;
  if (diagnostic) {
    AlertContext context{0, 1, thread, Orx::kDocDiagnosticAlert};
    std::shared_ptr<Quorvel::QuorvelMap> alert;
    NimboStatus status = BuildAlert(body, context, alert);
    if (status != kStatusSuccess) return status;
    // Copied before the scan merge and the reputation lookup, so the production alert doesn't
    // inherit the diagnostic signature or message. If the copy fails, kept is reset and the
    // production stage builds its own alert.
    if (production) {
      kept = std::make_shared<Quorvel::QuorvelMap>();
      if (kept->Merge(*alert) != kStatusSuccess) kept.reset();
    }
    (void)MergeMemoryScanResult(alert, scan, true);
    if (host->Suppressed(*alert)) {
      diagnostic_suppressed = true;
      CountEvent(&Counters::suppressed);
    } else {
      (void)host->LookUpReputation(Alerts::kReputationShellcodeThread, *alert, true);
      status = ThreadAlertQueue::Enqueue(std::move(alert), true);
      if (status != kStatusSuccess) return status;
      CountEvent(&Counters::diagnosticAlerts);
    }
  }
  if (production) {
    // Termination needs the notification's request, the setting and a thread that hasn't already
    // ended; if one is lacking, the alert is raised without it.
    const bool terminate = body.preventionRequested != 0 && settings.shellcodePrevent &&
                           !IsThreadTerminated(thread->m_hThread);
    AlertContext context{
        static_cast<uint8_t>(settings.shellcodePrevent ? 1 : 0),
        static_cast<uint8_t>(body.preventionRequested != 0 && settings.shellcodePrevent ? 0 : 1),
        thread, Orx::kDocAlert};
    std::shared_ptr<Quorvel::QuorvelMap> alert;
    // The copy was filled in as a diagnostic alert, so its document kind and outcome fields are
    // set again for production.
    if (kept != nullptr) {
      alert = std::move(kept);
      (void)AlertBuilder::InitAlertDocument(alert, Orx::kDocAlert, false);
      SetOutcomeFields(context, alert, body);
    } else {
      const NimboStatus status = BuildAlert(body, context, alert);
      if (status != kStatusSuccess) return status;
    }
    (void)MergeMemoryScanResult(alert, scan, false);
    // Comes before the termination, so a suppressed alert neither ends the thread nor notifies the
    // user.
    if (host->Suppressed(*alert)) {
      CountEvent(&Counters::suppressed);
    } else {
      bool prevented = false;
      if (terminate) {
        if (winemu::TerminateThread(thread->m_hThread, 0)) {
          const NimboStatus status = AlertDetails::SetEventOutcome(true, alert);
          if (status != kStatusSuccess) return status;
          (void)OrxEvent::SetRiskScore(*alert, kPreventedScore);
          (void)OrxEvent::SetSeverity(*alert, kPreventedScore);
          CountEvent(&Counters::terminated);
          // Set only after the thread was ended; it steers both MarkDetected and the user's
          // notice.
          prevented = true;
        } else {
          TK_TRACE_SYSTEM_ERROR(kStatusFailedToActOnAProcessThread, winemu::GetLastError());
          CountEvent(&Counters::failedTerminations);
        }
      }
      // Prevention that ended no thread (one the monitor could not end, one
      // that had ended already, one the driver did not hold) prevented
      // nothing: the alert, and the user's popup, say it was detected, and
      // no rollback follows it.
      if (settings.shellcodePrevent && !prevented) {
        MarkDetected(*alert, body.preventionRequested != 0);
      }
      if (!settings.shellcodeCollectSample) StripSampleBytes(*alert);
      NotifyUser(body.targetSession, prevented);
      (void)host->LookUpReputation(Alerts::kReputationShellcodeThread, *alert, false);
      const NimboStatus status = ThreadAlertQueue::Enqueue(std::move(alert), false);
      if (status != kStatusSuccess) return status;
      CountEvent(&Counters::productionAlerts);
      // A suppressed diagnostic alert still has its start remembered below, though the production
      // alert was queued.
      if (!diagnostic_suppressed) return kStatusSuccess;
    }
  } else if (!diagnostic_suppressed) {
    return kStatusSuccess;
  }
  // Reached only when the alert of at least one active mode was suppressed.
  RememberStart(body);
  return kStatusSuccess;
}

}  // namespace ThreadMonitorAlert
