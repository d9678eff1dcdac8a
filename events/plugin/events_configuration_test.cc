#include "events/plugin/events_configuration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/sections/section_test_util.h"

namespace {

using namespace Events::Configuration;
using Events::SourceMask;
using PolicyEvents::EventsSettings;

Response::Action ActionOf(int32_t action) { return static_cast<Response::Action>(action); }

TEST(EventsConfiguration, EveryKindWritesItsOwnActionInTheFixedOrder) {
  const std::vector<std::string> expected = {
      "configure_file_events",
      "configure_network_events",
      "configure_process_events",
      "configure_dns_events",
      "configure_imageload_events",
      "configure_registry_events",
      "configure_security_events",
      "configure_threat_intelligence_api_events",
      "configure_kernel_api_events",
      "configure_keyboard_api_events",
      "configure_tcpip_api_events",
      "configure_winhttp_api_events",
      "configure_wininet_api_events",
      "configure_wmi_api_events",
      "configure_attack_surface_api_events",
      "configure_amsi_api_events",
      "configure_http_events",
      "configure_icmp_events",
      "configure_udp_events",
      "configure_volume_device_events",
      "configure_ldap_client_api_events",
      "configure_diagnostic_threadpool_api_events",
      "configure_diagnostic_eventtracing_api_events",
  };
  std::vector<std::string> written;
  for (const SourceKindLine& kind : SourceKinds()) {
    if (kind.action >= 0) written.push_back(Response::ActionToString(ActionOf(kind.action)));
  }
  EXPECT_EQ(written, expected);
}

TEST(EventsConfiguration, WithEveryCaptureOffEachLineSaysSuccessDisablingAndDisabled) {
  const EventsSettings settings;
  Events::SourceStateReport report;
  PolicyResponse response;
  WritePolicyResponse(response, settings, report);
  uint64_t count = 0;
  ASSERT_EQ(response.GetVectorSize("actions", count), kStatusSuccess);
  EXPECT_EQ(count, 23u);
  for (const SourceKindLine& kind : SourceKinds()) {
    if (kind.action < 0) continue;
    const tktest::ActionAnswer answer = tktest::AnswerOf(response, ActionOf(kind.action));
    EXPECT_EQ(answer.status, "success") << kind.name;
    EXPECT_EQ(answer.message,
              std::string("Success disabling ") + kind.name + " events; current state is disabled");
  }
}

TEST(EventsConfiguration, ALineFollowsTheEntrysStatusChangeAndText) {
  struct Case {
    NimboStatus status;
    bool capture;
    bool enabled;
    bool changed;
    std::string text;
    int32_t action;
    const char* name;
    std::string wantStatus;
    std::string wantMessage;
  };
  const Case cases[] = {
      {kStatusSuccess, true, true, false, "", 26, "file", "success",
       "Success enabling file events; current state is enabled"},
      {kStatusUndefinedError, true, false, false, "", 32, "registry", "failure",
       "Failure enabling registry events; current state is disabled"},
      {kStatusPartialEventingFailure, true, true, true, "two of three", 30, "image load", "warning",
       "Warning enabling image load events; current state is enabled Source configuration "
       "changed.; two of three"},
      {kStatusNotSupported, true, false, false, "", 35, "diagnostic kernel api", "unsupported",
       "diagnostic kernel api events are not supported on this platform"},
      {kStatusNotSupported, true, false, false, "", kThreadPoolAction, "diagnostic ThreadPool api",
       "unsupported", "diagnostic ThreadPool api events require Threat-Intelligence events"},
  };
  for (const Case& c : cases) {
    Events::SourceStateEntry entry;
    entry.status = c.status;
    entry.enabled = c.enabled;
    entry.changed = c.changed;
    entry.text = c.text;
    PolicyResponse response;
    WritePolicyResponseLine(response, c.name, ActionOf(c.action), c.capture, entry);
    const tktest::ActionAnswer answer = tktest::AnswerOf(response, ActionOf(c.action));
    EXPECT_EQ(answer.status, c.wantStatus) << c.name;
    EXPECT_EQ(answer.message, c.wantMessage);
  }
}

TEST(EventsConfiguration, CaptureSwitchesMakeTheRequestedWordAndSendSwitchesTheEmitWord) {
  EventsSettings settings;
  settings.fileCapture = true;
  settings.networkCapture = true;
  settings.networkSend = true;
  settings.processSend = true;
  settings.registry = {true, false};
  settings.apiProviders[PolicyEvents::kProviderThreadPool] = {true, true};
  settings.pipeCreation = {true, false};
  settings.credentialAccess = {true, false};
  settings.apiProviders[PolicyEvents::kProviderFirewallAntiTamper] = {true, false};
  EXPECT_EQ(RequestedWord(settings),
            SourceMask(Events::kSourceFile) | SourceMask(Events::kSourceNetwork) |
                SourceMask(Events::kSourceRegistry) | SourceMask(Events::kSourceThreadPoolApi) |
                SourceMask(Events::kSourcePipe) | SourceMask(Events::kSourceCredentialAccess) |
                SourceMask(Events::kSourceFirewallAntiTamper));
  EXPECT_EQ(EmitWord(settings), SourceMask(Events::kSourceNetwork) |
                                    SourceMask(Events::kSourceProcess) |
                                    SourceMask(Events::kSourceThreadPoolApi));
}

TEST(EventsConfiguration, SourceSettingsCarryAKindsOwnSwitchesOnlyWhenItIsCaptured) {
  EventsSettings settings;
  settings.librariesAlwaysReported = {u"kernel32.dll"};
  settings.librariesIgnoreSignedBy = {u"Signer"};
  settings.imageLoadOriginInfo = true;
  settings.dllHijackDetection = true;
  settings.registryPaths = {u"HKLM\\Software\\Run"};
  settings.enforceRegistryFilters = true;
  settings.fileOriginInfo = true;
  settings.processOriginInfo = true;
  settings.callStacksEmitInEvents = true;
  settings.disableRegistryWriteSuppression = true;

  Events::SourceSettings off = BuildSourceSettings(settings);
  EXPECT_TRUE(off.librariesAlwaysInclude.empty());
  EXPECT_TRUE(off.librariesIgnoreSignedBy.empty());
  EXPECT_FALSE(off.imageLoadOriginInformation);
  EXPECT_FALSE(off.dllHijackDetection);
  EXPECT_TRUE(off.registryPaths.empty());
  EXPECT_FALSE(off.registryFiltersEnforced);
  EXPECT_FALSE(off.fileOriginInformation);
  EXPECT_FALSE(off.processOriginInformation);
  EXPECT_TRUE(off.callStacksInEvents);
  EXPECT_TRUE(off.registryWriteSuppressionDisabled);

  settings.imageLoadCapture = true;
  settings.registry.capture = true;
  settings.fileCapture = true;
  settings.processCapture = true;
  Events::SourceSettings on = BuildSourceSettings(settings);
  EXPECT_EQ(on.librariesAlwaysInclude, settings.librariesAlwaysReported);
  EXPECT_EQ(on.librariesIgnoreSignedBy, settings.librariesIgnoreSignedBy);
  EXPECT_TRUE(on.imageLoadOriginInformation);
  EXPECT_TRUE(on.dllHijackDetection);
  EXPECT_EQ(on.registryPaths, settings.registryPaths);
  EXPECT_TRUE(on.registryFiltersEnforced);
  EXPECT_TRUE(on.fileOriginInformation);
  EXPECT_TRUE(on.processOriginInformation);
  EXPECT_EQ(on.requestedWord, RequestedWord(settings));
}

TEST(EventsConfiguration, DisabledApisAndSecurityEventsBecomeTheirWords) {
  EventsSettings settings;
  EXPECT_EQ(ComputeDisabledApiWords(settings).threatIntelligenceKeywords, 0u);
  settings.disabledApis[PolicyEvents::kApiSetThreadContext] = true;
  settings.disabledApis[PolicyEvents::kApiSetThreadToken] = true;
  settings.disabledApis[PolicyEvents::kApiVirtualAlloc] = true;
  settings.disabledApis[PolicyEvents::kApiGetAsyncKeyState] = true;
  settings.disabledApis[PolicyEvents::kApiSetWindowsHookEx] = true;
  settings.disabledApis[PolicyEvents::kApiOpenThread] = true;
  settings.disabledApis[PolicyEvents::kApiTpAllocWork] = true;
  const DisabledApiWords words = ComputeDisabledApiWords(settings);
  EXPECT_EQ(words.threatIntelligenceKeywords, 0x400C000ull | 0x4000000000ull | 0x3ull);
  EXPECT_TRUE(words.threadPoolWork);
  EXPECT_FALSE(words.threadPoolCallback);
  EXPECT_EQ(words.kernelApiExclusion, 0x10u | 0x40u);  // SetThreadContext, OpenThread
  EXPECT_EQ(words.keyboardExclusion, 0x2u | 0x4u);     // SetWindowsHookEx, GetAsyncKeyState

  settings.disabledSecurityEvents[0] = true;   // 4624
  settings.disabledSecurityEvents[17] = true;  // 5382
  EXPECT_EQ(SecurityEventSelection(settings), (1u << 0) | (1u << 17));
}

}  // namespace
