// The computations of the "events" configuration that depend only on the
// parsed section: the source kinds with their capture and send switches,
// their bits and policy-response actions; the requested and emit source
// words; the source settings handed to the sources; the words that switch
// off single kernel APIs and security-log events for the ETW collection;
// and the policy-response line of each source kind. The events plugin's
// configuration callback (events/plugin/events_plugin.h) runs them and
// publishes the results.
//
// Thread-safety: pure functions over caller-owned records; the policy
// response is the caller's (the policy-applying thread's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "events/plugin/event_source.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/detection/events_settings.h"

namespace Events::Configuration {

// One source kind as the configuration sees it.
struct SourceKindLine {
  // The kind's name in its policy-response line.
  const char* name;
  // The policy-response action of the kind; -1 for the kinds that write no
  // line (credential access, firewall anti-tamper, pipe creation).
  int32_t action;
  SourceBit bit;
  // The kind's capture and send switches in the parsed section.
  PolicyEvents::CaptureSend (*switches)(const PolicyEvents::EventsSettings& settings);
};

// Every source kind, in the order the policy-response lines are written.
const std::vector<SourceKindLine>& SourceKinds();

// The action whose unsupported line says it needs Threat-Intelligence
// events: "configure_diagnostic_threadpool_api_events".
inline constexpr int32_t kThreadPoolAction = 45;

// The capture switches as source bits.
uint64_t RequestedWord(const PolicyEvents::EventsSettings& settings);
// The send switches as source bits.
uint64_t EmitWord(const PolicyEvents::EventsSettings& settings);

// The settings of the sources: the requested word, the library sets, the
// image-load origin-information and DLL-hijack switches only with
// image-load capture on, the registry paths and filter enforcement only
// with registry capture on, the file and process origin-information
// switches only with their kind's capture on, and always the call-stack,
// network-image and suppression switches.
SourceSettings BuildSourceSettings(const PolicyEvents::EventsSettings& settings);

// The words the single-API disable switches make.
struct DisabledApiWords {
  // Threat-Intelligence keywords the ETW collection leaves off.
  uint64_t threatIntelligenceKeywords = 0;
  bool threadPoolWork = false;
  bool threadPoolCallback = false;
  // The Kernel-Audit-API-Calls ids left out of its event filter: 0x10
  // SetThreadContext, 0x20 OpenProcess, 0x40 OpenThread.
  uint32_t kernelApiExclusion = 0;
  // The Win32k ids left out of its event filter: bit 0
  // RegisterRawInputDevices, bit 1 SetWindowsHookEx, bit 2 GetAsyncKeyState.
  uint32_t keyboardExclusion = 0;
};
DisabledApiWords ComputeDisabledApiWords(const PolicyEvents::EventsSettings& settings);

// Bit k is set when the section's switch for the security-log event id in
// position k (4624, 4625, 4634, ... 5382) is set.
uint32_t SecurityEventSelection(const PolicyEvents::EventsSettings& settings);

// Writes one source kind's line. With the entry's status kStatusNotSupported the text says
// the kind is not supported on this platform (for the thread-pool action:
// that it requires Threat-Intelligence events) with status unsupported;
// otherwise "Success "/"Warning "/"Failure " (status 0 / -10000 or lower /
// any other), "enabling "/"disabling " from the capture switch, the name,
// " events; current state is ", "enabled"/"disabled", " Source
// configuration changed." when the entry says so and "; <text>" when the
// entry has text, with status success, warning or failure.
void WritePolicyResponseLine(PolicyResponse& response, const char* name, Response::Action action,
                             bool capture, const SourceStateEntry& entry);

// Writes the line of every kind that has one, in table order.
void WritePolicyResponse(PolicyResponse& response, const PolicyEvents::EventsSettings& settings,
                         const SourceStateReport& report);

}  // namespace Events::Configuration
