// ThreadMonitorAlert: the alert document of a new thread whose start the
// driver judged suspicious, and the evaluation that decides whether one is
// raised. The document describes the creating process and thread as
// "process" and the receiving ones as "Target.process", the kind of start
// ("Memory_protection.feature"), the thread's parameter with up to 512 bytes
// behind it, and at the start address (and at the final target of a
// followed trampoline) 32 bytes, their instruction texts and the hash of the
// normalised texts, with the facts of the start region. A document passes
// the required-field check before it is queued.
//
// The evaluation (EvaluateThread) runs the JIT, hooked-image and gadget
// tests, the optional inline memory scan, builds the diagnostic and
// production alerts, applies trust and exception lists, queues them, ends
// the thread in prevention and remembers harmless self-created starts (at
// most 100 per process). The notification, the lists, the creator's
// captured stack and the inline scan are memory protection's host's
// (memory_host.h).
//
// Callers: the thread monitor's post-callback (EvaluateThread), on the
// synchronous-message thread.
// Thread-safety: works on the documents and the PendingThread handed in;
// the settings and the endpoint map are read under their locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "protections/memory/thread_monitor/thread_monitor_records.h"

namespace MemoryProtection::MemoryScan {
struct ScanContext;
}

namespace ThreadMonitorAlert {

inline constexpr size_t kStartBytes = 32;
inline constexpr size_t kParameterBytes = 512;
inline constexpr size_t kRememberedStarts = 100;
inline constexpr uint32_t kPreventedScore = 73;
inline constexpr uint32_t kDetectedScore = 99;

struct AlertContext {
  uint8_t prevention = 0;
  uint8_t preventionSucceeded = 1;
  PendingThread* pendingThread = nullptr;
  uint32_t documentKind = 1;
};

// The text of a kind ("unknown" for any other value).
const char* FeatureName(uint32_t kind);
// "x86" 1, "x86_64" and "x64" 2, "arm64" 3; kStatusInvalidState otherwise.
[[nodiscard]] NimboStatus ParseArchitecture(const std::string& text, uint32_t& architecture);

[[nodiscard]] NimboStatus BuildAlert(const ThreadNotification& notification, AlertContext& context,
                                     std::shared_ptr<Quorvel::QuorvelMap>& document);
void SetOutcomeFields(const AlertContext& context, std::shared_ptr<Quorvel::QuorvelMap>& document,
                      const ThreadNotification& notification);
// Makes a production alert of prevention whose thread was not ended by the
// monitor say what happened: a detection ("allowed", the detection's title
// and score), with outcome "failure" when `failed` (the driver waited for a
// verdict the monitor could not carry out) and none otherwise.
void MarkDetected(Quorvel::QuorvelMap& document, bool failed);
[[nodiscard]] NimboStatus AddTargetThreadDetails(const ThreadNotification& notification,
                                                 AlertContext& context,
                                                 std::shared_ptr<Quorvel::QuorvelMap>& document);
[[nodiscard]] NimboStatus ReadThreadParameter(PendingThread& thread, Quorvel::QuorvelMap& ext);
[[nodiscard]] NimboStatus AddStartAddressDetails(winemu::HANDLE process, AlertContext& context,
                                                 std::shared_ptr<Quorvel::QuorvelMap>& document,
                                                 Quorvel::QuorvelMap& region);

// The checks and companions.
[[nodiscard]] NimboStatus ValidateAlert(const std::shared_ptr<Quorvel::QuorvelMap>& document);
[[nodiscard]] NimboStatus IsHookUnconfirmed(winemu::HANDLE process, uint64_t address,
                                            bool* unconfirmed);
[[nodiscard]] NimboStatus MergeMemoryScanResult(std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                                MemoryProtection::MemoryScan::ScanContext& scan,
                                                bool diagnostic);
void NotifyUser(uint32_t session_id, bool prevention);

// The evaluation.
[[nodiscard]] NimboStatus EvaluateThread(const ThreadMessage* message, PendingThread* thread);
// The gadget test of an "image_gadget" start: false_positive, or
// not_applicable when the test cannot be made (the production alert is then
// not raised).
[[nodiscard]] NimboStatus CheckForGadgetFalsePositives(winemu::HANDLE process,
                                                       uint64_t start_address,
                                                       uint64_t bitmap_pointer,
                                                       bool& false_positive, bool& not_applicable);

// Alerts raised, suppressed and threads ended, for `status` and tests.
struct Counters {
  uint64_t diagnosticAlerts = 0;
  uint64_t productionAlerts = 0;
  uint64_t suppressed = 0;
  uint64_t terminated = 0;
  uint64_t failedTerminations = 0;
};
Counters GetCounters();

}  // namespace ThreadMonitorAlert
