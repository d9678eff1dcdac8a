// The section-only computations of the "events" configuration.
#include "events/plugin/events_configuration.h"

#include <string>

namespace Events::Configuration {
namespace {

using PolicyEvents::CaptureSend;
using PolicyEvents::EventsSettings;

CaptureSend Api(const EventsSettings& s, PolicyEvents::ApiProvider provider) {
  return s.apiProviders[provider];
}

// Which words each API disable switch contributes to.
struct DisabledApiRow {
  PolicyEvents::DisabledApi api;
  // Threat-Intelligence keywords left off.
  uint64_t keywords;
  // The Win32k ids left out of the keyboard provider's filter.
  uint32_t keyboard;
  // The Kernel-Audit-API-Calls ids left out of its filter.
  uint32_t kernelApi;
};

// Each row's values are OR-ed into the words, and 0 contributes nothing. No two rows share a bit
// within the same word, so each switch can be traced back from the result. A row may feed two
// words, as kApiSetThreadContext does. The two thread pool switches have no row, because
// ComputeDisabledApiWords hands them on as plain flags.
constexpr DisabledApiRow kDisabledApiRows[] = {
    {PolicyEvents::kApiGetAsyncKeyState, 0, 0x4, 0},
    {PolicyEvents::kApiRegisterRawInputDevices, 0, 0x1, 0},
    {PolicyEvents::kApiSetWindowsHookEx, 0, 0x2, 0},
    {PolicyEvents::kApiOpenProcess, 0, 0, 0x20},
    {PolicyEvents::kApiOpenThread, 0, 0, 0x40},
    {PolicyEvents::kApiIoCreateDevice, 0x80000000ull, 0, 0},
    {PolicyEvents::kApiMapViewOfFile, 0x300, 0, 0},
    {PolicyEvents::kApiMapViewOfFile2, 0xC00, 0, 0},
    {PolicyEvents::kApiQueueUserApc, 0x3000, 0, 0},
    {PolicyEvents::kApiSetThreadContext, 0x400C000, 0, 0x10},
    {PolicyEvents::kApiSetThreadToken, 0x4000000000ull, 0, 0},
    {PolicyEvents::kApiVirtualAlloc, 0x3, 0, 0},
    {PolicyEvents::kApiVirtualAllocEx, 0xC, 0, 0},
    {PolicyEvents::kApiVirtualProtect, 0x30, 0, 0},
    {PolicyEvents::kApiVirtualProtectEx, 0xC0, 0, 0},
    {PolicyEvents::kApiReadProcessMemory, 0x20000, 0, 0},
    {PolicyEvents::kApiWriteProcessMemory, 0xC0000, 0, 0},
    {PolicyEvents::kApiSuspendThread, 0x100000, 0, 0},
    {PolicyEvents::kApiResumeThread, 0x200000, 0, 0},
    {PolicyEvents::kApiSuspendProcess, 0x1400000, 0, 0},
    {PolicyEvents::kApiResumeProcess, 0x2800000, 0, 0},
};

}  // namespace

// The one table behind the requested word, the emit word and the policy response, so a new kind
// needs a single row here. It is built on the first call and lives until program exit, so the
// returned reference stays valid. The row order is the order in which response lines are written;
// it follows neither the bits nor the action numbers. A row's bit also indexes the report's
// entries and must stay below kSourceBitCount.
const std::vector<SourceKindLine>& SourceKinds() {
  using namespace PolicyEvents;  // the provider indexes
  // An action of -1 marks a kind that has no line in the policy response; its switches still count
  // in both words.
  static const std::vector<SourceKindLine> kinds = {
      {"file", 26, kSourceFile,
       [](const EventsSettings& s) {
         // Filled by position, capture first and send second.
         return CaptureSend{s.fileCapture, s.fileSend};
       }},
      {"network", 27, kSourceNetwork,
       [](const EventsSettings& s) {
         return CaptureSend{s.networkCapture, s.networkSend};
       }},
      {"process", 28, kSourceProcess,
       [](const EventsSettings& s) {
         return CaptureSend{s.processCapture, s.processSend};
       }},
      {"dns", 29, kSourceDns,
       [](const EventsSettings& s) {
         return CaptureSend{s.dnsCapture, s.dnsSend};
       }},
      {"image load", 30, kSourceImageLoad,
       [](const EventsSettings& s) {
         return CaptureSend{s.imageLoadCapture, s.imageLoadSend};
       }},
      {"registry", 32, kSourceRegistry, [](const EventsSettings& s) { return s.registry; }},
      {"security", 31, kSourceSecurity, [](const EventsSettings& s) { return s.security; }},
      {"threat intelligence api", 34, kSourceThreatIntelligenceApi,
       [](const EventsSettings& s) { return Api(s, kProviderThreatIntelligence); }},
      {"diagnostic kernel api", 35, kSourceKernelApi,
       [](const EventsSettings& s) { return Api(s, kProviderKernelApi); }},
      {"keyboard api", 36, kSourceKeyboardApi,
       [](const EventsSettings& s) { return Api(s, kProviderKeyboard); }},
      {"tcpip api", 37, kSourceTcpipApi,
       [](const EventsSettings& s) { return Api(s, kProviderTcpip); }},
      {"winhttp api", 38, kSourceWinHttpApi,
       [](const EventsSettings& s) { return Api(s, kProviderWinHttp); }},
      {"wininet api", 39, kSourceWinInetApi,
       [](const EventsSettings& s) { return Api(s, kProviderWinInet); }},
      {"wmi activity api", 40, kSourceWmiApi,
       [](const EventsSettings& s) { return Api(s, kProviderWmi); }},
      {"attack surface api", 41, kSourceAttackSurfaceApi,
       [](const EventsSettings& s) { return Api(s, kProviderAttackSurface); }},
      {"amsi api", 42, kSourceAmsiApi,
       [](const EventsSettings& s) { return Api(s, kProviderAmsi); }},
      {"diagnostic http", 46, kSourceHttp, [](const EventsSettings& s) { return s.http; }},
      {"diagnostic icmp", 47, kSourceIcmp, [](const EventsSettings& s) { return s.icmp; }},
      {"diagnostic udp", 48, kSourceUdp, [](const EventsSettings& s) { return s.udp; }},
      {"volume device", 49, kSourceVolumeDevice,
       [](const EventsSettings& s) { return s.volumeDevice; }},
      {"LDAP client api", 43, kSourceLdapClientApi,
       [](const EventsSettings& s) { return Api(s, kProviderLdapClient); }},
      {"diagnostic ThreadPool api", kThreadPoolAction, kSourceThreadPoolApi,
       [](const EventsSettings& s) { return Api(s, kProviderThreadPool); }},
      {"diagnostic EventTracing api", 44, kSourceEventTracingApi,
       [](const EventsSettings& s) { return Api(s, kProviderEventTracing); }},
      {"credential access", -1, kSourceCredentialAccess,
       [](const EventsSettings& s) { return s.credentialAccess; }},
      {"firewall anti tamper", -1, kSourceFirewallAntiTamper,
       [](const EventsSettings& s) { return Api(s, kProviderFirewallAntiTamper); }},
      {"pipe", -1, kSourcePipe, [](const EventsSettings& s) { return s.pipeCreation; }},
  };
  return kinds;
}

// Joins the bits of the kinds whose capture switch is on. With only dns (bit 0) and file (bit 1)
// captured, the word is 0x3.
uint64_t RequestedWord(const EventsSettings& settings) {
  uint64_t word = 0;
  for (const SourceKindLine& kind : SourceKinds()) {
    // SourceMask shifts a 64-bit one, which the pipe kind needs: its bit 33 does not fit in 32
    // bits.
    if (kind.switches(settings).capture) word |= SourceMask(kind.bit);
  }
  return word;
}

// Looks at the send switch alone, so a kind set to send but not to capture is in this word and
// absent from RequestedWord.
uint64_t EmitWord(const EventsSettings& settings) {
  uint64_t word = 0;
  for (const SourceKindLine& kind : SourceKinds()) {
    if (kind.switches(settings).send) word |= SourceMask(kind.bit);
  }
  return word;
}

SourceSettings BuildSourceSettings(const EventsSettings& settings) {
  SourceSettings out;
  out.requestedWord = RequestedWord(settings);
  // Options of a kind that is not captured are left at their defaults, so its source sees empty
  // sets and false flags whatever the policy holds.
  if (settings.imageLoadCapture) {
    out.librariesAlwaysInclude = settings.librariesAlwaysReported;
    out.librariesIgnoreSignedBy = settings.librariesIgnoreSignedBy;
    out.imageLoadOriginInformation = settings.imageLoadOriginInfo;
    out.dllHijackDetection = settings.dllHijackDetection;
  }
  if (settings.registry.capture) {
    out.registryPaths = settings.registryPaths;
    out.registryFiltersEnforced = settings.enforceRegistryFilters;
  }
  if (settings.fileCapture) out.fileOriginInformation = settings.fileOriginInfo;
  if (settings.processCapture) out.processOriginInformation = settings.processOriginInfo;
  // These four are copied whichever kinds are captured, including the two that concern image load
  // and registry.
  out.callStacksInEvents = settings.callStacksEmitInEvents;
  out.networkImagesInCallStacks = settings.callStacksIncludeNetworkImages;
  out.imageLoadSuppressionCacheDisabled = settings.disableImageLoadSuppressionCache;
  out.registryWriteSuppressionDisabled = settings.disableRegistryWriteSuppression;
  return out;
}

// Turns the per-API switches into the words for the event providers. Disabling kApiVirtualAlloc
// (0x3) and kApiVirtualAllocEx (0xC), for example, gives threatIntelligenceKeywords 0xF and adds
// nothing to the two exclusion words.
DisabledApiWords ComputeDisabledApiWords(const EventsSettings& settings) {
  DisabledApiWords words;
  for (const DisabledApiRow& row : kDisabledApiRows) {
    if (!settings.disabledApis[row.api]) continue;
    words.threatIntelligenceKeywords |= row.keywords;
    words.keyboardExclusion |= row.keyboard;
    words.kernelApiExclusion |= row.kernelApi;
  }
  words.threadPoolWork = settings.disabledApis[PolicyEvents::kApiTpAllocWork];
  words.threadPoolCallback = settings.disabledApis[PolicyEvents::kApiTpCallbackStart];
  return words;
}

// A set bit marks a disabled event, not a chosen one: with entries 0 and 3 disabled the word is
// 0x9, and with none disabled it is 0.
uint32_t SecurityEventSelection(const EventsSettings& settings) {
  uint32_t word = 0;
  for (size_t k = 0; k < PolicyEvents::kSecurityEventCount; ++k) {
    // The shift is on 32 bits, so kSecurityEventCount must not exceed 32.
    if (settings.disabledSecurityEvents[k]) word |= uint32_t{1} << k;
  }
  return word;
}

// Builds one line from what was asked (`capture`) and what came of it (`entry`). The two may
// disagree: a file source that failed to start can read "Failure enabling file events; current
// state is disabled".
void WritePolicyResponseLine(PolicyResponse& response, const char* name, Response::Action action,
                             bool capture, const SourceStateEntry& entry) {
  std::string text;
  // Has no initial value because each of the four branches below assigns it; a further branch has
  // to do the same.
  Response::ActionStatus status;
  // Tested ahead of the other statuses because it replaces the whole sentence: the requested
  // switch, the current state and the entry's text are not reported for such a kind.
  if (entry.status == kStatusNotSupported) {
    text = name;
    text += action == kThreadPoolAction ? " events require Threat-Intelligence events"
                                        : " events are not supported on this platform";
    status = Response::kActionUnsupported;
  } else {
    // Success is settled before the range test below, so it is never worded as a warning. Values
    // up to and including kStatusWarning warn, and higher ones are failures.
    if (entry.status == kStatusSuccess) {
      text = "Success ";
      status = Response::kActionSuccess;
    } else if (entry.status <= kStatusWarning) {
      text = "Warning ";
      status = Response::kActionWarning;
    } else {
      text = "Failure ";
      status = Response::kActionFailure;
    }
    text += capture ? "enabling " : "disabling ";
    text += name;
    text += " events; current state is ";
    text += entry.enabled ? "enabled" : "disabled";
    if (entry.changed) text += " Source configuration changed.";
    // Without detail the separator is left out too, so the line does not end in a dangling "; ".
    if (!entry.text.empty()) {
      text += "; ";
      text += entry.text;
    }
  }
  Response::SetActionResult(response, action, text, status);
}

// `settings` should be those the report was produced from, since the verb of each line comes from
// them and the state from the report. A kind that is off and reported nothing still gets a line,
// such as "Success disabling dns events; current state is disabled".
void WritePolicyResponse(PolicyResponse& response, const EventsSettings& settings,
                         const SourceStateReport& report) {
  for (const SourceKindLine& kind : SourceKinds()) {
    // Skipped before the cast below, so a negative number never becomes a Response::Action.
    if (kind.action < 0) continue;
    // The report is indexed by the source bit, not by the row's place in the table, so rows can be
    // reordered without mixing up the entries.
    WritePolicyResponseLine(response, kind.name, static_cast<Response::Action>(kind.action),
                            kind.switches(settings).capture, report.entries[kind.bit]);
  }
}

}  // namespace Events::Configuration
