// The "events" section reader. It runs after the ransomware, device
// control, memory protection, behaviour protection and malware readers of
// the same parse, because the kinds those features need are captured even
// when the policy does not send them. After the read, whether process events
// are sent is published for the uninstall's flush wait.
//
// The steps keep one order throughout: a field gets its default, then a key
// that is present and valid replaces it, and later steps may override it.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/logging.h"
#include "core/stop_sequence.h"
#include "document/text/number_parsing.h"
#include "document/text/string_lib.h"
#include "document/text/text_conversion.h"
#include "platform/generic_utils.h"
#include "platform/hashing/platform_hash.h"
#include "policy/internal/section_lookup.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/detection/rules_engine_settings.h"
#include "policy/sections/protection/ransomware_settings.h"
#include "policy/settings/feature_flags.h"

namespace PolicyEvents {

bool ReadCheckDebugRegisters(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response) {
  bool check = true;
  (void)PolicyMetadata::GetGlobalBool(policy, response, "events.check_debug_registers", check);
  if (check) {
    (void)PolicyMetadata::GetWindowsBool(policy, response, "advanced.events.check_debug_registers",
                                         check);
  }
  return check;
}

NimboStatus DeduplicationIdentity(const std::vector<std::string>& fields, std::string& identity) {
  std::string joined;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) joined += "||";
    joined += fields[i];
  }
  std::shared_ptr<HashContext> context = PlatformHash::Create(HashKind::Sha256);
  if (!context) return kStatusFailureInAnExternalSoftwareComponent;
  NimboStatus status =
      PlatformHash::Update(*context, joined.data(), static_cast<uint32_t>(joined.size()));
  if (status != kStatusSuccess) return status;
  std::string digest;
  status = PlatformHash::Finish(*context, &digest);
  if (status != kStatusSuccess) return status;
  identity = std::move(digest);
  return kStatusSuccess;
}

}  // namespace PolicyEvents

namespace {

using PolicyEvents::ApiProvider;
using PolicyEvents::CaptureSend;
using PolicyEvents::DisabledApi;
using PolicySections::FindReader;
using PolicySections::YesNo;
using namespace PolicyEvents;  // the provider and API indexes

// ---- Tables -------------------------------------------------------------

// The providers that the API switch turns on, and those that follow the
// diagnostic fields.
constexpr ApiProvider kSwitchedProviders[] = {
    kProviderThreatIntelligence,
    kProviderLdapClient,
    kProviderWinHttp,
    kProviderWinInet,
    kProviderKeyboard,
    kProviderTcpip,
    kProviderWmi,
    kProviderAttackSurface,
    kProviderAmsi,
    kProviderFirewallAntiTamper,
};
constexpr ApiProvider kDiagnosticProviders[] = {kProviderKernelApi, kProviderEventTracing,
                                                kProviderThreadPool};

struct ProviderKey {
  ApiProvider provider;
  const char* key;
};
// The global provider keys read under the API switch.
constexpr ProviderKey kProviderKeys[] = {
    {kProviderThreatIntelligence, "events.api.provider_etw_ti"},
    {kProviderKeyboard, "events.api.provider_etw_keyboard"},
    {kProviderTcpip, "events.api.provider_etw_tcpip"},
    {kProviderWmi, "events.api.provider_etw_wmi"},
    {kProviderAttackSurface, "events.api.provider_etw_attacksurface"},
    {kProviderAmsi, "events.api.provider_etw_amsi"},
    {kProviderLdapClient, "events.api.provider_etw_ldap_client"},
    {kProviderWinHttp, "events.api.provider_etw_winhttp"},
    {kProviderWinInet, "events.api.provider_etw_wininet"},
};
// ... and those read when the diagnostic fields are emitted as well.
constexpr ProviderKey kDiagnosticProviderKeys[] = {
    {kProviderKernelApi, "events.api.provider_etw_kernel_api"},
    {kProviderThreadPool, "events.api.provider_etw_threadpool"},
    {kProviderEventTracing, "events.api.provider_etw_eventtracing"},
};
// All twelve, in the order behaviour protection reads them again.
constexpr ProviderKey kAllProviderKeys[] = {
    {kProviderThreatIntelligence, "events.api.provider_etw_ti"},
    {kProviderKernelApi, "events.api.provider_etw_kernel_api"},
    {kProviderKeyboard, "events.api.provider_etw_keyboard"},
    {kProviderTcpip, "events.api.provider_etw_tcpip"},
    {kProviderWmi, "events.api.provider_etw_wmi"},
    {kProviderAttackSurface, "events.api.provider_etw_attacksurface"},
    {kProviderAmsi, "events.api.provider_etw_amsi"},
    {kProviderLdapClient, "events.api.provider_etw_ldap_client"},
    {kProviderWinHttp, "events.api.provider_etw_winhttp"},
    {kProviderWinInet, "events.api.provider_etw_wininet"},
    {kProviderThreadPool, "events.api.provider_etw_threadpool"},
    {kProviderEventTracing, "events.api.provider_etw_eventtracing"},
};

// What an item of "advanced.events.api_disabled" switches off: a provider's
// capture or an API's events. Items are compared ignoring ASCII case; the
// first matching row applies.
struct DisabledItem {
  const char* name;
  bool isProvider;
  size_t index;
};
constexpr DisabledItem kDisabledItems[] = {
    {"AmsiScanBuffer", true, kProviderAmsi},
    {"connect", true, kProviderTcpip},
    {"WinHttpOpenRequest", true, kProviderWinHttp},
    {"InternetOpenURL", true, kProviderWinInet},
    {"DeviceIoControl", true, kProviderAttackSurface},
    {"INetFwRules::Add", true, kProviderFirewallAntiTamper},
    {"GetAsyncKeyState", false, kApiGetAsyncKeyState},
    {"IoCreateDevice", false, kApiIoCreateDevice},
    {"MapViewOfFile", false, kApiMapViewOfFile},
    {"MapViewOfFile2", false, kApiMapViewOfFile2},
    {"OpenProcess", false, kApiOpenProcess},
    {"OpenThread", false, kApiOpenThread},
    {"QueueUserAPC", false, kApiQueueUserApc},
    {"NtQueueApcThread", false, kApiQueueUserApc},
    {"ReadProcessMemory", false, kApiReadProcessMemory},
    {"RegisterRawInputDevices", false, kApiRegisterRawInputDevices},
    {"NtResumeProcess", false, kApiResumeProcess},
    {"ResumeProcess", false, kApiResumeProcess},
    {"ResumeThread", false, kApiResumeThread},
    {"SetThreadContext", false, kApiSetThreadContext},
    {"Wow64SetThreadContext", false, kApiSetThreadContext},
    // SetThreadToken also matches any item naming an impersonation call
    // (checked case-sensitively at this row).
    {"SetThreadToken", false, kApiSetThreadToken},
    {"SetWindowsHookEx", false, kApiSetWindowsHookEx},
    {"NtSuspendProcess", false, kApiSuspendProcess},
    {"SuspendProcess", false, kApiSuspendProcess},
    {"SuspendThread", false, kApiSuspendThread},
    {"VirtualAlloc", false, kApiVirtualAlloc},
    {"VirtualAllocEx", false, kApiVirtualAllocEx},
    {"VirtualProtect", false, kApiVirtualProtect},
    {"VirtualProtectEx", false, kApiVirtualProtectEx},
    {"WriteProcessMemory", false, kApiWriteProcessMemory},
    {"TpAllocWork", false, kApiTpAllocWork},
    {"TpCallbackStart", false, kApiTpCallbackStart},
};

// The global disable keys of the APIs from GetAsyncKeyState to
// WriteProcessMemory, indexed by DisabledApi.
constexpr const char* kGlobalDisableKeys[] = {
    "events.api.disable_getasynckeystate",
    "events.api.disable_iocreatedevice",
    "events.api.disable_mapviewoffile",
    "events.api.disable_mapviewoffile2",
    "events.api.disable_openprocess",
    "events.api.disable_openthread",
    "events.api.disable_queueuserapc",
    "events.api.disable_readprocessmemory",
    "events.api.disable_registerrawinputdevices",
    "events.api.disable_resumeprocess",
    "events.api.disable_resumethread",
    "events.api.disable_setthreadcontext_v2",
    "events.api.disable_setthreadtoken",
    "events.api.disable_setwindowshookex",
    "events.api.disable_suspendprocess",
    "events.api.disable_suspendthread",
    "events.api.disable_virtualalloc",
    "events.api.disable_virtualallocex",
    "events.api.disable_virtualprotect",
    "events.api.disable_virtualprotectex",
    "events.api.disable_writeprocessmemory",
};
static_assert(std::size(kGlobalDisableKeys) == kApiWriteProcessMemory + 1);

// SHA-256 digests of the feature-flag tokens of the "advanced.flags" list.
constexpr const char* kFlagEmitDiagnosticFields =
    "b736fcdb8e0577b6f6ac3eed1810579651912a2070d761298290bc141a7075c0";
constexpr const char* kFlagFeatureSwitch =
    "bf1a2fea56a50d9809c8155b014856ae35217f69856336b2817fdb859d0abdda";
constexpr const char* kFlagNoLbrCapture =
    "3e91861cd7c455ab1c4ab159735ddfc08af2fc104ec4924d12281811ffde491a";
constexpr const char* kFlagNoProcessDesktopName =
    "973604c519fbf2720ed7436c2187ad7177c201145bfd88a05540c8288b8ca6c1";
constexpr const char* kFlagSyncModulePaths =
    "75235ebd4061d4824d80ced9e4d281e4cc5b8af42daa248bcf28352122ea2e9f";
constexpr const char* kFlagNoPipeCapture =
    "246fa1b68777c9c6ce9bd86191d528a70a05c4c4db3a99517409a89aba9ff51b";

// ---- Helpers ------------------------------------------------------------

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!StringLib::CharEqualsNoCase(a[i], b[i])) return false;
  }
  return true;
}

std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> items;
  (void)StringLib::SplitOrWhole(text, ',', items);
  return items;
}

// The reader's context: the documents and the short forms of the getters.
// Required keys report their absence to strict mode; optional ones do not.
class EventsReader {
 public:
  EventsReader(PolicyConfig::EventsSection& events, const Quorvel::QuorvelMap& policy,
               Quorvel::QuorvelMap& response, PolicyConfig::PolicyState& state,
               PolicyConfig::ArtifactMap& artifacts)
      : s_(events), policy_(policy), response_(response), state_(state), artifacts_(artifacts) {}

  void Run();

 private:
  void P(const char* key, bool& out, bool required = true) {
    (void)PolicyMetadata::GetWindowsBool(policy_, response_, key, out, required);
  }
  void G(const char* key, bool& out, bool required = false) {
    (void)PolicyMetadata::GetGlobalBool(policy_, response_, key, out, required);
  }
  void D(const char* key, bool& out) {
    (void)PolicyMetadata::GetDiagnosticBool(policy_, response_, key, out);
  }
  bool PText(const char* key, std::string& out) {
    return PolicyMetadata::GetWindowsString(policy_, response_, key, out) == kStatusSuccess;
  }

  void ReadBasicKinds();
  void ReadFileDetails();
  void ReadCallStacks();
  void ReadApiThresholds();
  void ReadImageLoad();
  void ReadRegistry();
  void ReadSecurity();
  void ApplyDisabledSecurityEvents(const std::string& text, unsigned unknown_level);
  bool ReadCredentialAccess();
  void ReadApiProviders(bool api_switch);
  bool FirewallAntiTamperAllowed();
  void ReadDisabledApis();
  uint32_t KeywordMask() const;
  void ApplyOtherSections(uint32_t mask);
  void ApplyApiConsistency();
  void ApplyFeatureFlags();
  void ReadDeduplicationRules();
  void LogSummary();

  CaptureSend& Provider(ApiProvider provider) { return s_.apiProviders[provider]; }
  bool Disabled(DisabledApi api) const { return s_.disabledApis[api]; }

  PolicyConfig::EventsSection& s_;
  const Quorvel::QuorvelMap& policy_;
  Quorvel::QuorvelMap& response_;
  PolicyConfig::PolicyState& state_;
  PolicyConfig::ArtifactMap& artifacts_;
};

void EventsReader::ReadBasicKinds() {
  s_.fileCapture = false;
  P("events.file", s_.fileCapture);
  s_.fileSend = s_.fileCapture;
  s_.fileModify = false;
  s_.networkCapture = false;
  P("events.network", s_.networkCapture);
  s_.networkSend = s_.networkCapture;
  s_.processCapture = false;
  P("events.process", s_.processCapture);
  s_.processSend = s_.processCapture;
  s_.processRequested = s_.processCapture;
  s_.networkEventsExcludeLocal = false;
  P("advanced.network_events_exclude_local", s_.networkEventsExcludeLocal);
  s_.dnsCapture = false;
  P("events.dns", s_.dnsCapture);
  s_.dnsSend = s_.dnsCapture;
  s_.captureCommandLine = false;
  P("advanced.capture_command_line", s_.captureCommandLine);
  (void)PolicyMetadata::GetWindowsU32(policy_, response_, "advanced.events.process_ancestry_length",
                                      s_.processAncestryLength);
  s_.trustedAncestors = true;
  P("advanced.trusted_ancestors", s_.trustedAncestors, false);
  s_.genAiObservability = false;
  P("advanced.genai_observability", s_.genAiObservability, false);
  s_.hashMd5 = false;
  P("advanced.events.hash.md5", s_.hashMd5);
  s_.hashSha1 = false;
  P("advanced.events.hash.sha1", s_.hashSha1);
  s_.hashSha256 = true;
  P("advanced.events.hash.sha256", s_.hashSha256);

  // Lists that match on a hash field need that hash in the events.
  const std::vector<Util::ImplicitOption> options = {
      {".hash.md5", "advanced.events.hash.md5", &s_.hashMd5},
      {".hash.sha1", "advanced.events.hash.sha1", &s_.hashSha1},
      {".hash.sha256", "advanced.events.hash.sha256", &s_.hashSha256},
  };
  Util::EnableOptionsFoundInArtifact(artifacts_, "endpoint-trustlist-windows-v1", options);
  Util::EnableOptionsFoundInArtifact(artifacts_, "endpoint-eventfilterlist-windows-v1", options);

  s_.deduplicateNetworkEvents = true;
  P("advanced.events.deduplicate_network_events", s_.deduplicateNetworkEvents);
  s_.deduplicateNetworkEventsBelowBytes = 1048576;
  (void)PolicyMetadata::GetWindowsS64(policy_, response_,
                                      "advanced.events.deduplicate_network_events_below_bytes",
                                      s_.deduplicateNetworkEventsBelowBytes);
  s_.ancestryInAllEvents = false;
  P("advanced.events.ancestry_in_all_events", s_.ancestryInAllEvents);
}

void EventsReader::ReadFileDetails() {
  if (s_.fileCapture) {
    s_.fileOriginInfo = true;
    G("events.file.origin_info_collection", s_.fileOriginInfo);
    if (s_.fileOriginInfo) P("advanced.events.file.origin_info_collection", s_.fileOriginInfo);
  }
  if (s_.fileSend) {
    std::string text;
    if (PText("advanced.events.file.max_hash_size_mb", text) && !text.empty()) {
      uint64_t megabytes = 0;
      s_.fileHashSizeLimited =
          String::ParseU64(text.data(), text.size(), &megabytes) == kStatusSuccess;
      if (s_.fileHashSizeLimited) s_.fileHashMaxSizeMb = megabytes;
    }
  }
  s_.aggregateProcessEvents = true;
  P("advanced.events.aggregate_process", s_.aggregateProcessEvents);
  s_.aggregateNetworkEvents = true;
  P("advanced.events.aggregate_network", s_.aggregateNetworkEvents);
  P("advanced.events.hidden.emit_diagnostic_fields", s_.emitDiagnosticFields, false);
  P("advanced.events.hidden.log_user_trusted_api_events", s_.logUserTrustedApiEvents, false);
  G("events.process.creation_flags_v2", s_.processCreationFlags);
  if (s_.processCreationFlags) P("advanced.events.process.creation_flags", s_.processCreationFlags);
  if (s_.processCapture) {
    s_.processOriginInfo = true;
    P("advanced.events.process.origin_info_collection", s_.processOriginInfo);
    if (s_.processOriginInfo) G("events.process.origin_info_collection", s_.processOriginInfo);
  }
}

void EventsReader::ReadCallStacks() {
  P("advanced.events.callstacks.emit_in_events", s_.callStacksEmitInEvents);
  s_.callStacksIncludeNetworkImages = true;
  P("advanced.events.callstacks.include_network_images", s_.callStacksIncludeNetworkImages);
  s_.excludeHotpatchExtensionPages = true;
  G("events.callstacks.exclude_hotpatch_extension_pages", s_.excludeHotpatchExtensionPages, true);
  if (s_.excludeHotpatchExtensionPages) {
    P("advanced.events.callstacks.exclude_hotpatch_extension_pages",
      s_.excludeHotpatchExtensionPages);
  }
  struct Flag {
    bool* field;
    const char* windowsKey;
    const char* globalKey;
  };
  const Flag flags[] = {
      {&s_.callStacksProcess, "advanced.events.callstacks.process", "events.callstacks.process"},
      {&s_.callStacksImageLoad, "advanced.events.callstacks.image_load",
       "events.callstacks.image_load"},
      {&s_.callStacksFile, "advanced.events.callstacks.file", "events.callstacks.file"},
      {&s_.callStacksRegistry, "advanced.events.callstacks.registry", "events.callstacks.registry"},
      {&s_.callStacksUseHardware, "advanced.events.callstacks.use_hardware",
       "events.callstacks.use_hardware"},
  };
  for (const Flag& flag : flags) {
    *flag.field = true;
    P(flag.windowsKey, *flag.field);
    if (*flag.field) G(flag.globalKey, *flag.field, true);
  }
  s_.callStackTimeoutMicroseconds = 100000;
  (void)PolicyMetadata::GetGlobalU32(policy_, response_, "events.callstacks.timeout_microseconds",
                                     s_.callStackTimeoutMicroseconds);
  (void)PolicyMetadata::GetWindowsU32(policy_, response_,
                                      "advanced.events.callstacks.timeout_microseconds",
                                      s_.callStackTimeoutMicroseconds);
  (void)PolicyMetadata::GetGlobalU32(policy_, response_, "events.callstacks.min_exec_private_bytes",
                                     s_.callStackMinExecPrivateBytes);
  (void)PolicyMetadata::GetGlobalU32(policy_, response_,
                                     "events.callstacks.min_callsite_capture_exec_private_bytes",
                                     s_.callStackMinCallsiteCaptureExecPrivateBytes);
  s_.captureModulePathsAsync = true;
  G("events.callstacks.capture_module_paths_async", s_.captureModulePathsAsync, true);
}

void EventsReader::ReadApiThresholds() {
  (void)PolicyMetadata::GetGlobalU16(policy_, response_, "events.api.fluctuation_window_seconds",
                                     s_.apiFluctuationWindowSeconds);
  (void)PolicyMetadata::GetGlobalU8(policy_, response_,
                                    "events.api.execute_fluctuation_threshold_v2",
                                    s_.executeFluctuationThreshold);
  (void)PolicyMetadata::GetGlobalU8(policy_, response_, "events.api.write_fluctuation_threshold_v2",
                                    s_.writeFluctuationThreshold);
  (void)PolicyMetadata::GetGlobalU8(policy_, response_,
                                    "events.api.getasynckeystate_count_threshold",
                                    s_.getAsyncKeyStateCountThreshold);
  (void)PolicyMetadata::GetGlobalU16(policy_, response_,
                                     "events.api.max_getasynckeystate_interval_milliseconds",
                                     s_.maxGetAsyncKeyStateIntervalMs);
  G("events.api.etw_callstacks_v2", s_.etwCallStacks);
  G("events.api.etw_callsite_bytes_v1", s_.etwCallSiteBytes);
  s_.checkDebugRegisters = PolicyEvents::ReadCheckDebugRegisters(policy_, response_);
}

// Converts the UTF-8 names of a list; a name that does not convert is
// dropped.
std::vector<WString> ConvertNames(const std::vector<std::string>& names) {
  std::vector<WString> converted;
  for (const std::string& name : names) {
    WString wide;
    if (StringLib::Utf8ToWide(name, wide) != kStatusSuccess) {
      TK_LOG(kLogDebug, "Failed to convert UTF-8 string: %s", name.c_str());
      continue;
    }
    converted.push_back(std::move(wide));
  }
  return converted;
}

void EventsReader::ReadImageLoad() {
  s_.imageLoadCapture = false;
  P("events.dll_and_driver_load", s_.imageLoadCapture);
  s_.imageLoadSend = s_.imageLoadCapture;
  s_.librariesAlwaysReported.clear();
  s_.librariesIgnoreSignedBy.clear();
  if (s_.imageLoadCapture) {
    Quorvel::QuorvelMap events;
    if (PolicyMetadata::GetGlobalMap(policy_, response_, "events", events) == kStatusSuccess) {
      std::vector<std::string> always;
      std::vector<std::string> ignore;
      (void)events.GetStringList("libraries_always_include", always);
      (void)events.GetStringList("libraries_ignore_signed_by", ignore);
      for (WString& name : ConvertNames(always)) {
        WString lower;
        if (GenericUtils::ToLowerWide(name, lower) == kStatusSuccess) {
          s_.librariesAlwaysReported.insert(std::move(lower));
        } else {
          TK_LOG(kLogDebug, "Failed to convert to lower case: %ws", name.c_str());
          s_.librariesAlwaysReported.insert(std::move(name));
        }
      }
      for (WString& name : ConvertNames(ignore)) s_.librariesIgnoreSignedBy.insert(std::move(name));
    }
  }
  s_.imageLoadOriginInfo = true;
  P("advanced.events.image_load.origin_info_collection", s_.imageLoadOriginInfo);
  if (s_.imageLoadOriginInfo) G("events.image_load.origin_info_collection", s_.imageLoadOriginInfo);
  s_.dllHijackDetection = true;
  G("events.image_load.dll_hijack_detection", s_.dllHijackDetection);
  if (s_.dllHijackDetection) {
    P("advanced.events.image_load.dll_hijack_detection", s_.dllHijackDetection, false);
  }

  s_.disableImageLoadSuppressionCache = false;
  G("events.disable_image_load_suppression_cache", s_.disableImageLoadSuppressionCache);
  P("advanced.events.disable_image_load_suppression_cache", s_.disableImageLoadSuppressionCache);
  s_.disableRegistryWriteSuppression = false;
  G("events.disable_registry_write_suppression", s_.disableRegistryWriteSuppression);
  P("advanced.events.disable_registry_write_suppression", s_.disableRegistryWriteSuppression);
}

void EventsReader::ReadRegistry() {
  s_.registry.capture = false;
  P("events.registry", s_.registry.capture);
  s_.registry.send = s_.registry.capture;
  if (!s_.registry.capture) return;
  Quorvel::QuorvelMap registry;
  if (PolicyMetadata::GetGlobalMap(policy_, response_, "events.registry", registry) ==
      kStatusSuccess) {
    std::vector<std::string> paths;
    (void)registry.GetStringList("registry_paths", paths);
    for (WString& path : ConvertNames(paths)) s_.registryPaths.push_back(std::move(path));
  }
  s_.enforceRegistryFilters = true;
  P("advanced.events.enforce_registry_filters", s_.enforceRegistryFilters);
}

void EventsReader::ApplyDisabledSecurityEvents(const std::string& text, unsigned unknown_level) {
  for (const std::string& item : SplitAtCommas(text)) {
    bool known = false;
    for (size_t i = 0; i < kSecurityEventCount; ++i) {
      if (item == kSecurityEventIds[i]) {
        s_.disabledSecurityEvents[i] = true;
        known = true;
        break;
      }
    }
    if (known) continue;
    std::string available;
    for (const char* id : kSecurityEventIds) {
      available += id;
      available += ' ';
    }
    TK_LOG(unknown_level,
           "Invalid Event ID - This Event ID (Event ID: %s) is not included among the events "
           "collected. Available events: %s",
           item.c_str(), available.c_str());
  }
}

void EventsReader::ReadSecurity() {
  s_.security.capture = false;
  P("events.security", s_.security.capture);
  if (s_.security.capture) G("events.security.provider_etw", s_.security.capture);
  if (s_.security.capture) P("advanced.events.security.provider_etw", s_.security.capture);
  if (s_.security.capture) {
    std::string text;
    if (PText("advanced.events.security.event_disabled", text)) {
      ApplyDisabledSecurityEvents(text, kLogInfo);
    }
    text.clear();
    if (PolicyMetadata::GetGlobalString(policy_, response_, "events.security.event_disabled",
                                        text) == kStatusSuccess) {
      ApplyDisabledSecurityEvents(text, kLogDebug);
    }
  }
  s_.security.send = s_.security.capture;
}

// Returns the API switch.
bool EventsReader::ReadCredentialAccess() {
  s_.credentialAccess.capture = false;
  P("events.credential_access", s_.credentialAccess.capture);
  if (!s_.credentialAccess.capture) {
    s_.credentialAccess.send = false;
    return false;
  }
  G("events.api.provider_object_callback", s_.credentialAccess.capture);
  s_.credentialAccess.send = s_.credentialAccess.capture;
  bool api_switch = true;
  P("advanced.events.api", api_switch);
  return api_switch;
}

bool EventsReader::FirewallAntiTamperAllowed() {
  bool global = true;
  G("firewall_anti_tamper", global);
  if (!global) return false;
  std::string mode;
  if (PText("advanced.firewall_anti_tamper", mode) && mode != "prevent" && mode != "detect") {
    return false;
  }
  return true;
}

void EventsReader::ReadApiProviders(bool api_switch) {
  for (ApiProvider provider : kSwitchedProviders) Provider(provider).capture = api_switch;
  for (ApiProvider provider : kDiagnosticProviders) {
    Provider(provider).capture = s_.emitDiagnosticFields;
  }
  if (api_switch) {
    for (const ProviderKey& entry : kProviderKeys) G(entry.key, Provider(entry.provider).capture);
    if (s_.emitDiagnosticFields) {
      for (const ProviderKey& entry : kDiagnosticProviderKeys) {
        G(entry.key, Provider(entry.provider).capture);
      }
    }
    if (!FirewallAntiTamperAllowed()) Provider(kProviderFirewallAntiTamper).capture = false;
  }
  for (size_t i = 0; i < kApiProviderCount; ++i)
    s_.apiProviders[i].send = s_.apiProviders[i].capture;
  for (ApiProvider provider : kDiagnosticProviders) {
    Provider(provider).send = s_.emitDiagnosticFields;
  }
}

void EventsReader::ReadDisabledApis() {
  std::string text;
  if (PText("advanced.events.api_disabled", text)) {
    for (const std::string& item : SplitAtCommas(text)) {
      for (const DisabledItem& row : kDisabledItems) {
        const bool impersonation = row.index == kApiSetThreadToken && !row.isProvider &&
                                   item.find("Impersonate") != std::string::npos;
        if (!impersonation && !EqualsNoCase(item, row.name)) continue;
        if (row.isProvider) {
          s_.apiProviders[row.index].capture = false;
        } else {
          s_.disabledApis[row.index] = true;
        }
        break;
      }
    }
  }
  for (size_t api = 0; api < std::size(kGlobalDisableKeys); ++api) {
    if (!s_.disabledApis[api]) G(kGlobalDisableKeys[api], s_.disabledApis[api]);
  }
}

uint32_t EventsReader::KeywordMask() const {
  uint32_t mask = 0;
  if (!Disabled(kApiReadProcessMemory)) mask |= 1;
  if (!Disabled(kApiWriteProcessMemory)) mask |= 2;
  if (!(Disabled(kApiSuspendProcess) && Disabled(kApiResumeProcess))) mask |= 4;
  if (!(Disabled(kApiSuspendThread) && Disabled(kApiResumeThread))) mask |= 8;
  if (!Disabled(kApiVirtualProtect)) mask |= 16;
  if (!Disabled(kApiVirtualProtectEx)) mask |= 32;
  if (!Disabled(kApiSetThreadToken)) mask |= 64;
  return mask;
}

void EventsReader::ApplyOtherSections(uint32_t mask) {
  if (const auto* ransomware = FindReader<PolicyConfig::RansomwareSection>(state_, "ransomware")) {
    if (ransomware->enabled) {
      s_.processCapture = true;
      s_.fileCapture = true;
    }
  }
  if (state_.sections.count("deviceControl") != 0) {
    bool device_control = false;
    P("device_control.enabled", device_control);
    if (device_control &&
        FindReader<PolicyConfig::DeviceControlSection>(state_, "deviceControl") != nullptr) {
      s_.volumeDevice.capture = true;
      s_.volumeDevice.send = true;
      s_.processCapture = true;
    }
  }

  const auto* malware = FindReader<PolicyConfig::FileScoreSection>(state_, "fileScore");
  const auto* memory =
      FindReader<PolicyConfig::MemoryProtectionSection>(state_, "memoryProtection");
  const auto* behaviour = FindReader<PolicyConfig::RulesEngineSection>(state_, "rulesEngine");
  if (s_.processRequested || s_.fileCapture || s_.networkCapture || s_.dnsCapture ||
      (malware != nullptr && malware->enabled) || (memory != nullptr && memory->enabled) ||
      (behaviour != nullptr && behaviour->enabled)) {
    s_.processCapture = true;
  }
  if (behaviour == nullptr || !behaviour->enabled) return;

  // Behaviour rules look at every kind of activity.
  s_.processCapture = true;
  s_.fileCapture = true;
  s_.networkCapture = true;
  s_.dnsCapture = true;
  s_.imageLoadCapture = true;
  s_.registry.capture = true;
  s_.security.capture = true;
  s_.credentialAccess.capture = true;
  bool api_switch = true;
  P("advanced.events.api", api_switch);
  const bool diagnostic = behaviour->diagnosticMode != kBehaviorProtectionOff;
  for (ApiProvider provider : kSwitchedProviders) Provider(provider).capture = api_switch;
  for (ApiProvider provider : kDiagnosticProviders) {
    Provider(provider).capture = api_switch && diagnostic;
  }
  s_.pipeCreation.capture = s_.fileCapture && diagnostic;
  s_.pipeCreation.send = s_.emitDiagnosticFields;
  if (diagnostic) {
    D("events.http", s_.http.capture);
    D("events.udp", s_.udp.capture);
    D("events.icmp", s_.icmp.capture);
  }
  if (s_.credentialAccess.capture) {
    G("events.api.provider_object_callback", s_.credentialAccess.capture);
  }
  if (s_.security.capture) G("events.security.provider_etw", s_.security.capture);
  if (s_.security.capture) P("advanced.events.security.provider_etw", s_.security.capture);
  if (api_switch) {
    for (const ProviderKey& entry : kAllProviderKeys)
      G(entry.key, Provider(entry.provider).capture);
    if (!FirewallAntiTamperAllowed()) Provider(kProviderFirewallAntiTamper).capture = false;
  }
  if (Provider(kProviderThreatIntelligence).capture) s_.threatIntelligenceKeywordMask = mask;
}

void EventsReader::ApplyApiConsistency() {
  CaptureSend& kernel = Provider(kProviderKernelApi);
  CaptureSend& keyboard = Provider(kProviderKeyboard);
  // Threat-Intelligence events of thread-context changes come through the
  // kernel API provider.
  if (Provider(kProviderThreatIntelligence).capture && !Disabled(kApiSetThreadContext) &&
      !kernel.capture) {
    s_.disabledApis[kApiOpenProcess] = true;
    s_.disabledApis[kApiOpenThread] = true;
    kernel.capture = true;
    kernel.send = false;
  }
  if (Disabled(kApiOpenProcess) && Disabled(kApiOpenThread) && Disabled(kApiSetThreadContext)) {
    if (kernel.capture) {
      TK_LOG(kLogInfo,
             "All Kernel API events are disabled by policy; turning off Kernel API event "
             "collection");
    }
    kernel.capture = false;
    kernel.send = false;
  }
  if (Disabled(kApiGetAsyncKeyState) && Disabled(kApiRegisterRawInputDevices) &&
      Disabled(kApiSetWindowsHookEx)) {
    if (keyboard.capture) {
      TK_LOG(kLogInfo,
             "All keyboard API events are disabled by policy; turning off keyboard API event "
             "collection");
    }
    keyboard.capture = false;
    keyboard.send = false;
  }
  if (kernel.capture && !Disabled(kApiOpenProcess)) {
    s_.lbrCapture = true;
    G("events.api.lbr_capture_v2", s_.lbrCapture);
    s_.lbrOnServers = false;
    if (s_.lbrCapture) G("events.api.lbr_enable_servers", s_.lbrOnServers);
  }
}

void EventsReader::ApplyFeatureFlags() {
  s_.processDesktopName = true;
  s_.featureSwitch = false;
  const FeatureFlagTable table = {
      {kFlagEmitDiagnosticFields, {&s_.emitDiagnosticFields, true}},
      {kFlagFeatureSwitch, {&s_.featureSwitch, true}},
      {kFlagNoLbrCapture, {&s_.lbrCapture, false}},
      {kFlagNoProcessDesktopName, {&s_.processDesktopName, false}},
      {kFlagSyncModulePaths, {&s_.captureModulePathsAsync, false}},
      {kFlagNoPipeCapture, {&s_.pipeCreation.capture, false}},
  };
  std::string text;
  (void)PText("advanced.flags", text);
  ProcessFeatureFlags(table, SplitAtCommas(text));
  s_.lbrOnServers = s_.lbrCapture && s_.lbrOnServers;
  if (s_.processDesktopName) G("events.process.desktop_name", s_.processDesktopName);
  if (s_.pipeCreation.capture) G("events.file.capture_pipe", s_.pipeCreation.capture);
}

void EventsReader::ReadDeduplicationRules() {
  Quorvel::QuorvelMap events;
  if (PolicyMetadata::GetGlobalMap(policy_, response_, "events", events) != kStatusSuccess) return;
  uint64_t count = 0;
  if (events.GetVectorSize("unique", count) != kStatusSuccess) return;
  for (uint64_t index = 0; index < count; ++index) {
    Quorvel::QuorvelMap element;
    if (events.GetMapAt("unique", index, element) != kStatusSuccess) continue;
    PolicyConfig::EventDeduplicationRule rule;
    if (element.GetU64("limit", rule.limit) != kStatusSuccess ||
        element.GetU64("history", rule.history) != kStatusSuccess ||
        element.GetStringList("fields", rule.fields) != kStatusSuccess) {
      continue;
    }
    if (PolicyEvents::DeduplicationIdentity(rule.fields, rule.identity) != kStatusSuccess) {
      continue;
    }
    s_.deduplicationRules.push_back(std::move(rule));
  }
}

std::string JoinNames(const std::set<WString>& names) {
  std::string text;
  for (const WString& name : names) {
    std::string utf8;
    (void)StringLib::WideToUtf8(name, utf8);
    text += utf8;
    text += "; ";
  }
  return text;
}

void EventsReader::LogSummary() {
  TK_LOG(kLogInfo, "Read events config:");
  TK_LOG(kLogInfo, "    File (Modify): %s", YesNo(s_.fileModify));
  TK_LOG(kLogInfo, "    File (capture): %s", YesNo(s_.fileCapture));
  TK_LOG(kLogInfo, "    File (send): %s", YesNo(s_.fileSend));
  TK_LOG(kLogInfo, "    File (hashes): %s", YesNo(s_.fileHashSizeLimited));
  if (s_.fileHashSizeLimited) {
    TK_LOG(kLogInfo, "    File (hash max MB): %llu",
           static_cast<unsigned long long>(s_.fileHashMaxSizeMb));
  }
  TK_LOG(kLogInfo, "    Network (capture): %s", YesNo(s_.networkCapture));
  TK_LOG(kLogInfo, "    Network (send): %s", YesNo(s_.networkSend));
  TK_LOG(kLogInfo, "    Network events deduplicate: %s", YesNo(s_.deduplicateNetworkEvents));
  TK_LOG(kLogInfo, "    Network events deduplicate threshold: %llu bytes",
         static_cast<unsigned long long>(s_.deduplicateNetworkEventsBelowBytes));
  TK_LOG(kLogInfo, "    Process (capture): %s", YesNo(s_.processCapture));
  TK_LOG(kLogInfo, "    Process (send): %s", YesNo(s_.processSend));
  EndpointCore::ProcessEventsSent.store(s_.processSend, std::memory_order_release);
  TK_LOG(kLogInfo, "    MD5: %s", YesNo(s_.hashMd5));
  TK_LOG(kLogInfo, "    SHA-1: %s", YesNo(s_.hashSha1));
  TK_LOG(kLogInfo, "    SHA-256: %s", YesNo(s_.hashSha256));
  TK_LOG(kLogInfo, "    Aggregate Process Events: %s", YesNo(s_.aggregateProcessEvents));
  TK_LOG(kLogInfo, "    Aggregate Network Events: %s", YesNo(s_.aggregateNetworkEvents));

  const CaptureSend dns{s_.dnsCapture, s_.dnsSend};
  struct Row {
    const char* label;
    const CaptureSend* value;
  };
  const Row kinds[] = {
      {"DNS", &dns},
      {"Http", &s_.http},
      {"Udp", &s_.udp},
      {"Icmp", &s_.icmp},
      {"Registry", &s_.registry},
      {"Volume device", &s_.volumeDevice},
      {"Pipe creation", &s_.pipeCreation},
      {"Security", &s_.security},
  };
  for (const Row& row : kinds) {
    TK_LOG(kLogInfo, "    %s (capture): %s", row.label, YesNo(row.value->capture));
    TK_LOG(kLogInfo, "    %s (send): %s", row.label, YesNo(row.value->send));
  }
  TK_LOG(kLogInfo, "    Image Load (capture): %s", YesNo(s_.imageLoadCapture));
  const Row apis[] = {
      {"Credential Access", &s_.credentialAccess},
      {"Threat-Intelligence API", &s_.apiProviders[kProviderThreatIntelligence]},
      {"Kernel API", &s_.apiProviders[kProviderKernelApi]},
      {"Keyboard API", &s_.apiProviders[kProviderKeyboard]},
      {"TCP/IP API", &s_.apiProviders[kProviderTcpip]},
      {"WinHTTP API", &s_.apiProviders[kProviderWinHttp]},
      {"WinINet API", &s_.apiProviders[kProviderWinInet]},
      {"ThreadPool API", &s_.apiProviders[kProviderThreadPool]},
      {"WMI API", &s_.apiProviders[kProviderWmi]},
      {"AttackSurface API", &s_.apiProviders[kProviderAttackSurface]},
      {"AMSI API", &s_.apiProviders[kProviderAmsi]},
      {"LDAP Client API", &s_.apiProviders[kProviderLdapClient]},
      {"EventTracing API", &s_.apiProviders[kProviderEventTracing]},
      {"FirewallAntiTamper", &s_.apiProviders[kProviderFirewallAntiTamper]},
  };
  for (const Row& row : apis) {
    const char* capture = YesNo(row.value->capture);
    // Kernel API events without OpenProcess are only a part of the set.
    if (row.value == &s_.apiProviders[kProviderKernelApi] && row.value->capture &&
        Disabled(kApiOpenProcess)) {
      capture = "partial";
    }
    TK_LOG(kLogInfo, "    %s (capture): %s", row.label, capture);
    TK_LOG(kLogInfo, "    %s (send): %s", row.label, YesNo(row.value->send));
  }
  if (s_.imageLoadCapture) {
    TK_LOG(kLogDebug, "    Ignore libraries signed by [%s]",
           JoinNames(s_.librariesIgnoreSignedBy).c_str());
    TK_LOG(kLogDebug, "    Always report libraries: [%s]",
           JoinNames(s_.librariesAlwaysReported).c_str());
  }
  TK_LOG(kLogInfo, "    Image Load (send): %s", YesNo(s_.imageLoadSend));
}

void EventsReader::Run() {
  ReadBasicKinds();
  ReadFileDetails();
  ReadCallStacks();
  ReadApiThresholds();
  ReadImageLoad();
  ReadRegistry();
  ReadSecurity();
  const bool api_switch = ReadCredentialAccess();
  ReadApiProviders(api_switch);
  s_.apiVerbose = false;
  P("advanced.events.api_verbose", s_.apiVerbose);
  ReadDisabledApis();
  const uint32_t mask = KeywordMask();
  if (Provider(kProviderThreatIntelligence).capture) s_.threatIntelligenceKeywordMask = mask;

  s_.http = {false, s_.emitDiagnosticFields};
  s_.udp = {false, s_.emitDiagnosticFields};
  s_.icmp = {false, s_.emitDiagnosticFields};
  s_.pipeCreation.capture = false;
  s_.volumeDevice.capture = false;
  P("events.volume_device", s_.volumeDevice.capture);
  s_.volumeDevice.send = s_.volumeDevice.capture;
  s_.memoryScan = true;
  P("advanced.events.memory_scan", s_.memoryScan);
  s_.diagnosticMemoryScan = true;
  D("events.memory_scan", s_.diagnosticMemoryScan);

  ApplyOtherSections(mask);
  ApplyApiConsistency();
  ApplyFeatureFlags();

  // Which events ransomware protection needs, learnt without answering its
  // actions a second time.
  Quorvel::QuorvelMap scratch_response;
  PolicyRansomware::RansomwareConfig production;
  PolicyRansomware::RansomwareConfig diagnostic;
  (void)PolicyRansomware::ReadProductionConfig(policy_, scratch_response, production);
  (void)PolicyRansomware::ReadDiagnosticConfig(policy_, scratch_response, production, diagnostic);
  s_.ransomwareProtectionActive = production.mode != "off" || diagnostic.mode != "off";

  ReadDeduplicationRules();
  LogSummary();
}

}  // namespace

std::string PolicyConfig::EventsSection::Name() const { return "events"; }

NimboStatus PolicyConfig::EventsSection::Read(const Quorvel::QuorvelMap& policy,
                                              Quorvel::QuorvelMap& response, PolicyState& state,
                                              ArtifactMap& artifacts) {
  EventsReader(*this, policy, response, state, artifacts).Run();
  return kStatusSuccess;
}
