// The settings record of the "events" section: which event kinds are
// captured (collected for the agent's own consumers: behaviour rules,
// malware and memory protection) and which are sent (shipped as event
// documents), the file hashes, call stacks, origin information and process
// ancestry, the ETW and API-call providers, the network de-duplication
// threshold and the de-duplication rules of the event queue.
//
// Captured and sent are separate decisions: a kind that another feature
// needs is captured even when the policy does not send it.
//
// PolicyConfig::EventsSection::Read (events_section.cc) fills the record
// once per parse, after the "ransomware", "deviceControl", "memoryProtection",
// "rulesEngine" and "fileScore" readers of the same parse; the events feature
// receives a copy through its apply callback, and the kernel and alerts
// readers consult it. Thread-safety: a plain record without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "policy/policy_config.h"
#include "winemu/base/wstring.h"

// One entry of the global "unique" list: events whose `fields` are equal are
// sent at most `limit` times within the last `history` events.
struct PolicyConfig::EventDeduplicationRule {
  uint64_t limit = 0;
  uint64_t history = 0;
  std::vector<std::string> fields;
  // The 32 raw bytes of the SHA-256 of the field names joined by "||".
  std::string identity;
};

namespace PolicyEvents {

// A capture and a send decision.
struct CaptureSend {
  bool capture = false;
  bool send = false;
};

// The API-call providers, in record order.
enum ApiProvider : size_t {
  kProviderThreatIntelligence = 0,
  kProviderKeyboard,
  kProviderTcpip,
  kProviderWmi,
  kProviderAttackSurface,
  kProviderAmsi,
  kProviderLdapClient,
  kProviderKernelApi,
  kProviderWinHttp,
  kProviderWinInet,
  kProviderEventTracing,
  kProviderThreadPool,
  kProviderFirewallAntiTamper,
  kApiProviderCount,
};

// The kernel APIs whose events the policy may switch off, in record order.
enum DisabledApi : size_t {
  kApiGetAsyncKeyState = 0,
  kApiIoCreateDevice,
  kApiMapViewOfFile,
  kApiMapViewOfFile2,
  kApiOpenProcess,
  kApiOpenThread,
  kApiQueueUserApc,
  kApiReadProcessMemory,
  kApiRegisterRawInputDevices,
  kApiResumeProcess,
  kApiResumeThread,
  kApiSetThreadContext,
  kApiSetThreadToken,
  kApiSetWindowsHookEx,
  kApiSuspendProcess,
  kApiSuspendThread,
  kApiVirtualAlloc,
  kApiVirtualAllocEx,
  kApiVirtualProtect,
  kApiVirtualProtectEx,
  kApiWriteProcessMemory,
  kApiTpAllocWork,
  kApiTpCallbackStart,
  kDisabledApiCount,
};

// The security event identifiers the policy may switch off, in record order.
inline constexpr const char* kSecurityEventIds[] = {
    "4624", "4625", "4634", "4648", "4672", "4800", "4801", "4697", "4698",
    "4702", "4703", "4720", "4798", "4799", "5142", "5145", "5381", "5382",
};
inline constexpr size_t kSecurityEventCount = std::size(kSecurityEventIds);

struct EventsSettings {
  std::vector<PolicyConfig::EventDeduplicationRule> deduplicationRules;
  bool fileCapture = false;
  bool fileSend = false;
  // No key sets it.
  bool fileModify = false;
  bool fileHashSizeLimited = false;
  uint64_t fileHashMaxSizeMb = 0;
  bool networkCapture = false;
  bool networkSend = false;
  bool processCapture = false;
  bool processSend = false;
  // The policy asked for process events itself.
  bool processRequested = false;
  bool dnsCapture = false;
  bool dnsSend = false;
  bool imageLoadSend = false;
  bool imageLoadCapture = false;
  bool networkEventsExcludeLocal = false;
  bool captureCommandLine = false;
  bool deduplicateNetworkEvents = false;
  int64_t deduplicateNetworkEventsBelowBytes = 0;
  bool ancestryInAllEvents = false;
  bool aggregateProcessEvents = false;
  bool aggregateNetworkEvents = false;
  bool trustedAncestors = true;
  bool genAiObservability = false;
  bool hashMd5 = false;
  bool hashSha1 = false;
  bool hashSha256 = false;
  bool emitDiagnosticFields = false;
  bool logUserTrustedApiEvents = false;
  // Lower-case library names always reported.
  std::set<WString> librariesAlwaysReported;
  // Signers whose libraries are not reported.
  std::set<WString> librariesIgnoreSignedBy;
  CaptureSend security;
  CaptureSend registry;
  CaptureSend credentialAccess;
  CaptureSend volumeDevice;
  CaptureSend apiProviders[kApiProviderCount];
  CaptureSend http;
  CaptureSend udp;
  CaptureSend icmp;
  bool processCreationFlags = false;
  bool processOriginInfo = false;
  bool fileOriginInfo = false;
  bool imageLoadOriginInfo = false;
  bool dllHijackDetection = false;
  uint16_t apiFluctuationWindowSeconds = 65535;
  uint8_t executeFluctuationThreshold = 0;
  uint8_t writeFluctuationThreshold = 0;
  uint8_t getAsyncKeyStateCountThreshold = 10;
  uint16_t maxGetAsyncKeyStateIntervalMs = 3000;
  bool apiVerbose = false;
  bool etwCallStacks = false;
  bool etwCallSiteBytes = false;
  bool lbrCapture = false;
  bool lbrOnServers = false;
  CaptureSend pipeCreation;
  bool processDesktopName = false;
  bool disabledApis[kDisabledApiCount] = {};
  uint32_t threatIntelligenceKeywordMask = 0;
  // Set only by a feature flag.
  bool featureSwitch = false;
  bool disabledSecurityEvents[kSecurityEventCount] = {};
  uint32_t callStackMinExecPrivateBytes = 0;
  uint32_t callStackMinCallsiteCaptureExecPrivateBytes = 0;
  uint32_t callStackTimeoutMicroseconds = 100000;
  bool callStacksProcess = false;
  bool callStacksImageLoad = false;
  bool callStacksFile = false;
  bool callStacksRegistry = false;
  bool callStacksUseHardware = false;
  bool checkDebugRegisters = false;
  bool excludeHotpatchExtensionPages = false;
  bool callStacksEmitInEvents = false;
  bool callStacksIncludeNetworkImages = false;
  bool captureModulePathsAsync = false;
  bool disableImageLoadSuppressionCache = false;
  bool disableRegistryWriteSuppression = false;
  std::vector<WString> registryPaths;
  bool enforceRegistryFilters = false;
  bool diagnosticMemoryScan = false;
  bool memoryScan = false;
  bool ransomwareProtectionActive = false;
  uint32_t processAncestryLength = 5;
};

// The thread monitor's debug-register check: true unless the global
// "events.check_debug_registers" or then the Windows
// "advanced.events.check_debug_registers" says false (both reported to
// strict mode when absent). Used by the events and memory protection readers.
bool ReadCheckDebugRegisters(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response);

// The SHA-256 identity of a de-duplication rule's fields: the names joined
// by "||" (nothing after the last). 0, or the hash provider's failure with
// `identity` untouched.
NimboStatus DeduplicationIdentity(const std::vector<std::string>& fields, std::string& identity);

}  // namespace PolicyEvents
