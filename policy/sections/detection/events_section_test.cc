#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "core/stop_sequence.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/detection/chained_read_test_util.h"

namespace {

using tktest::KeyValue;
using tktest::Parse;
using namespace PolicyEvents;

// The readers the events reader consults, in the order the policy manager
// reads them, then the events reader.
const std::vector<std::string> kWithNeighbours = {
    "ransomware", "deviceControl", "memoryProtection", "rulesEngine", "fileScore", "events"};

std::string Sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

TEST(EventsSection, CapturedAndSentKinds) {
  struct Expected {
    bool processCapture, processSend, fileCapture, fileSend, network, dns, imageLoad, registry,
        security, credential;
    bool anySend;  // any of network/dns/image load/registry/security/credential sends
    bool threatIntelligence;
  };
  struct Case {
    const char* name;
    std::vector<KeyValue> keys;
    Expected expected;
  };
  const Case cases[] = {
      {"nothing asked",
       {},
       {false, false, false, false, false, false, false, false, false, false, false, false}},
      {"file events need process events",
       {{"W:events.file", "true"}},
       {true, false, true, true, false, false, false, false, false, false, false, false}},
      {"process events sent",
       {{"W:events.process", "true"}},
       {true, true, false, false, false, false, false, false, false, false, false, false}},
      {"behaviour protection captures everything, sends nothing",
       {{"W:behavior_protection.mode", "\"prevent\""}},
       {true, false, true, false, true, true, true, true, true, true, false, true}},
      {"behaviour protection without API events",
       {{"W:behavior_protection.mode", "\"detect\""}, {"W:advanced.events.api", "false"}},
       {true, false, true, false, true, true, true, true, true, true, false, false}},
      {"malware protection needs process events",
       {{"W:malware.mode", "\"detect\""}},
       {true, false, false, false, false, false, false, false, false, false, false, false}},
      {"wrong kind keeps the default",
       {{"W:events.process", "\"yes\""}},
       {false, false, false, false, false, false, false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parse parse;
    parse.Read(c.keys, kWithNeighbours);
    const auto& s = parse.Get<PolicyConfig::EventsSection>("events");
    EXPECT_EQ(s.processCapture, c.expected.processCapture);
    EXPECT_EQ(s.processSend, c.expected.processSend);
    EXPECT_EQ(EndpointCore::ProcessEventsSent.load(), c.expected.processSend);
    EXPECT_EQ(s.fileCapture, c.expected.fileCapture);
    EXPECT_EQ(s.fileSend, c.expected.fileSend);
    EXPECT_EQ(s.networkCapture, c.expected.network);
    EXPECT_EQ(s.dnsCapture, c.expected.dns);
    EXPECT_EQ(s.imageLoadCapture, c.expected.imageLoad);
    EXPECT_EQ(s.registry.capture, c.expected.registry);
    EXPECT_EQ(s.security.capture, c.expected.security);
    EXPECT_EQ(s.credentialAccess.capture, c.expected.credential);
    const bool any_send = s.networkSend || s.dnsSend || s.imageLoadSend || s.registry.send ||
                          s.security.send || s.credentialAccess.send;
    EXPECT_EQ(any_send, c.expected.anySend);
    EXPECT_EQ(s.apiProviders[kProviderThreatIntelligence].capture, c.expected.threatIntelligence);
    EXPECT_FALSE(s.apiProviders[kProviderThreatIntelligence].send);
    EXPECT_TRUE(parse.Logged("Read events config:"));
  }
}

TEST(EventsSection, DisabledApiItems) {
  struct Case {
    const char* name;
    const char* disabled;
    bool amsiCapture;
    bool setThreadToken;
    bool kernelCapture;
    bool openProcess;
    const char* logged;
  };
  const Case cases[] = {
      {"case is ignored for names", "amsiscanbuffer", false, false, true, false, nullptr},
      {"an impersonation call disables SetThreadToken", "ImpersonateLoggedOnUser", true, true, true,
       false, nullptr},
      {"the impersonation match is case-sensitive", "impersonateloggedonuser", true, false, true,
       false, nullptr},
      {"all kernel APIs off", "OpenProcess,OpenThread,Wow64SetThreadContext", true, false, false,
       true, "All Kernel API events are disabled by policy"},
      {"unknown items are ignored", "NoSuchCall,,", true, false, true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parse parse;
    parse.Read({{"W:events.credential_access", "true"},
                {"W:advanced.events.hidden.emit_diagnostic_fields", "true"},
                {"W:advanced.events.api_disabled", std::string("\"") + c.disabled + "\""}},
               kWithNeighbours);
    const auto& s = parse.Get<PolicyConfig::EventsSection>("events");
    EXPECT_EQ(s.apiProviders[kProviderAmsi].capture, c.amsiCapture);
    // The send decision was taken before the disabled list.
    EXPECT_TRUE(s.apiProviders[kProviderAmsi].send);
    EXPECT_EQ(s.disabledApis[kApiSetThreadToken], c.setThreadToken);
    EXPECT_EQ(s.apiProviders[kProviderKernelApi].capture, c.kernelCapture);
    EXPECT_EQ(s.disabledApis[kApiOpenProcess], c.openProcess);
    if (c.logged != nullptr) {
      EXPECT_TRUE(parse.Logged(c.logged)) << parse.log;
    }
    // Without SetThreadToken the keyword mask loses bit 6.
    EXPECT_EQ((s.threatIntelligenceKeywordMask & 64) != 0, !c.setThreadToken);
  }
}

TEST(EventsSection, TheGlobalDisableKeysOfTheKeyboardCalls) {
  struct Case {
    const char* name;
    std::vector<const char*> keys;
    bool keyboardCapture;
  };
  const Case cases[] = {
      {"none", {}, true},
      {"two of three", {"disable_registerrawinputdevices", "disable_getasynckeystate"}, true},
      {"all three",
       {"disable_registerrawinputdevices", "disable_setwindowshookex", "disable_getasynckeystate"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<tktest::KeyValue> entries = {{"W:events.credential_access", "true"}};
    for (const char* key : c.keys) entries.push_back({std::string("G:events.api.") + key, "true"});
    Parse parse;
    parse.Read(entries, kWithNeighbours);
    const auto& s = parse.Get<PolicyConfig::EventsSection>("events");
    EXPECT_EQ(s.apiProviders[kProviderKeyboard].capture, c.keyboardCapture);
    EXPECT_EQ(s.disabledApis[kApiRegisterRawInputDevices], !c.keys.empty());
    EXPECT_EQ(s.disabledApis[kApiSetWindowsHookEx], !c.keyboardCapture);
    EXPECT_EQ(parse.Logged("All keyboard API events are disabled by policy; turning off keyboard "
                           "API event collection"),
              !c.keyboardCapture)
        << parse.log;
  }
}

TEST(EventsSection, ThreatIntelligenceTurnsOnPartialKernelApiEvents) {
  Parse parse;
  parse.Read({{"W:events.credential_access", "true"}}, kWithNeighbours);
  const auto& s = parse.Get<PolicyConfig::EventsSection>("events");
  EXPECT_TRUE(s.apiProviders[kProviderThreatIntelligence].capture);
  EXPECT_TRUE(s.apiProviders[kProviderKernelApi].capture);
  EXPECT_FALSE(s.apiProviders[kProviderKernelApi].send);
  EXPECT_TRUE(s.disabledApis[kApiOpenProcess]);
  EXPECT_TRUE(s.disabledApis[kApiOpenThread]);
  EXPECT_EQ(s.threatIntelligenceKeywordMask, 127u);
  EXPECT_TRUE(parse.Logged("    Kernel API (capture): partial"));
}

TEST(EventsSection, ValuesRangesAndBadInput) {
  struct Case {
    const char* name;
    std::vector<KeyValue> keys;
    bool limited;
    uint64_t maxMb;
    uint16_t window;
    uint32_t ancestry;
    const char* logged;
  };
  const Case cases[] = {
      {"defaults", {}, false, 0, 65535, 5, nullptr},
      {"zero MB is a limit",
       {{"W:events.file", "true"}, {"W:advanced.events.file.max_hash_size_mb", "0"}},
       true,
       0,
       65535,
       5,
       "    File (hash max MB): 0"},
      {"a leading zero is no number",
       {{"W:events.file", "true"}, {"W:advanced.events.file.max_hash_size_mb", "\"007\""}},
       false,
       0,
       65535,
       5,
       nullptr},
      {"units are no number",
       {{"W:events.file", "true"}, {"W:advanced.events.file.max_hash_size_mb", "\"12MB\""}},
       false,
       0,
       65535,
       5,
       nullptr},
      {"16-bit window out of range",
       {{"G:events.api.fluctuation_window_seconds", "70000"}},
       false,
       0,
       65535,
       5,
       "field (global.windows.events.api.fluctuation_window_seconds) not found in config"},
      {"window and ancestry read",
       {{"G:events.api.fluctuation_window_seconds", "120"},
        {"W:advanced.events.process_ancestry_length", "9"}},
       false,
       0,
       120,
       9,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parse parse;
    parse.Read(c.keys, {"events"});
    const auto& s = parse.Get<PolicyConfig::EventsSection>("events");
    EXPECT_EQ(s.fileHashSizeLimited, c.limited);
    EXPECT_EQ(s.fileHashMaxSizeMb, c.maxMb);
    EXPECT_EQ(s.apiFluctuationWindowSeconds, c.window);
    EXPECT_EQ(s.processAncestryLength, c.ancestry);
    EXPECT_EQ(s.getAsyncKeyStateCountThreshold, 10);
    EXPECT_EQ(s.deduplicateNetworkEventsBelowBytes, 1048576);
    EXPECT_TRUE(s.hashSha256);
    if (c.logged != nullptr) {
      EXPECT_TRUE(parse.Logged(c.logged)) << parse.log;
    }
  }
}

TEST(EventsSection, SecurityEventIdsLibrariesAndRegistryPaths) {
  Parse parse;
  parse.Read({{"W:events.security", "true"},
              {"W:advanced.events.security.event_disabled", "\"4624,9999\""},
              {"G:events.security.event_disabled", "\"5382\""},
              {"W:events.dll_and_driver_load", "true"},
              {"G:events.libraries_always_include", R"(["NTDLL.dll","ntdll.DLL","Kernel32.dll"])"},
              {"G:events.libraries_ignore_signed_by", R"(["Signer B","Signer A"])"},
              {"W:events.registry", "true"},
              {"G:events.registry.registry_paths", R"(["HKLM\\Run","HKCU\\Run"])"}},
             {"events"});
  const auto& s = parse.Get<PolicyConfig::EventsSection>("events");
  EXPECT_TRUE(s.security.capture);
  EXPECT_TRUE(s.security.send);
  EXPECT_TRUE(s.disabledSecurityEvents[0]);                        // 4624
  EXPECT_TRUE(s.disabledSecurityEvents[kSecurityEventCount - 1]);  // 5382
  EXPECT_FALSE(s.disabledSecurityEvents[1]);
  EXPECT_TRUE(parse.Logged("Invalid Event ID - This Event ID (Event ID: 9999)")) << parse.log;
  EXPECT_EQ(s.librariesAlwaysReported, (std::set<WString>{u"kernel32.dll", u"ntdll.dll"}));
  EXPECT_EQ(s.librariesIgnoreSignedBy, (std::set<WString>{u"Signer A", u"Signer B"}));
  EXPECT_EQ(s.registryPaths, (std::vector<WString>{u"HKLM\\Run", u"HKCU\\Run"}));
  EXPECT_TRUE(s.enforceRegistryFilters);
}

TEST(EventsSection, HashesImpliedByListArtifacts) {
  Parse parse;
  parse.AddArtifact("endpoint-eventfilterlist-windows-v1",
                    R"({"entries":[{"field":"file.hash.sha1","value":"ab"}]})");
  parse.Read({{"W:advanced.events.hash.sha1", "false"}}, {"events"});
  const auto& s = parse.Get<PolicyConfig::EventsSection>("events");
  EXPECT_TRUE(s.hashSha1);
  EXPECT_FALSE(s.hashMd5);
  EXPECT_TRUE(parse.Logged("Implicitly enabling 'advanced.events.hash.sha1'")) << parse.log;
}

TEST(EventsSection, DeduplicationRules) {
  Parse parse;
  parse.Read({{"G:events.unique",
               R"([{"limit":3,"history":100,"fields":["a","b"]},
                   "not a map",
                   {"limit":-1,"history":5,"fields":["x"]},
                   {"limit":1,"history":2},
                   {"limit":7,"history":8,"fields":["b","a"]}])"}},
             {"events"});
  const auto& rules = parse.Get<PolicyConfig::EventsSection>("events").deduplicationRules;
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].limit, 3u);
  EXPECT_EQ(rules[0].history, 100u);
  EXPECT_EQ(rules[0].fields, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rules[0].identity, Sha256("a||b"));
  EXPECT_EQ(rules[1].identity, Sha256("b||a"));
  EXPECT_NE(rules[0].identity, rules[1].identity);
}

TEST(EventsSection, OtherSectionsAndFeatureFlags) {
  Parse parse;
  parse.Read({{"W:device_control.enabled", "true"},
              {"W:device_control.usb_storage", "\"audit\""},
              {"W:ransomware.mode", "\"detect\""},
              {"W:advanced.flags", "\"tk-events-feature-switch,tk-events-no-desktop-name\""}},
             kWithNeighbours);
  const auto& s = parse.Get<PolicyConfig::EventsSection>("events");
  EXPECT_TRUE(s.volumeDevice.capture);
  EXPECT_TRUE(s.volumeDevice.send);
  EXPECT_TRUE(s.ransomwareProtectionActive);
  // Ransomware protection watches file writes of processes.
  EXPECT_TRUE(s.fileCapture);
  EXPECT_TRUE(s.processCapture);
  EXPECT_FALSE(s.fileSend);
  EXPECT_TRUE(s.featureSwitch);
  EXPECT_FALSE(s.processDesktopName);

  // The events reader's own look at the ransomware modes answers nothing.
  Parse alone;
  alone.Read({{"W:ransomware.mode", "\"detect\""}}, {"events"});
  EXPECT_TRUE(alone.Get<PolicyConfig::EventsSection>("events").ransomwareProtectionActive);
  EXPECT_FALSE(alone.Get<PolicyConfig::EventsSection>("events").fileCapture);
  EXPECT_EQ(tktest::Answer(alone.response, Response::kConfigureRansomware), "");
}

TEST(EventsSection, CheckDebugRegisters) {
  struct Case {
    std::vector<KeyValue> keys;
    bool expected;
  };
  const Case cases[] = {
      {{}, true},
      {{{"G:events.check_debug_registers", "false"},
        {"W:advanced.events.check_debug_registers", "true"}},
       false},
      {{{"W:advanced.events.check_debug_registers", "false"}}, false},
  };
  for (const Case& c : cases) {
    const Quorvel::QuorvelMap policy = tktest::PolicyFromJson(tktest::PolicyJson(c.keys));
    Quorvel::QuorvelMap response;
    EXPECT_EQ(ReadCheckDebugRegisters(policy, response), c.expected);
  }
}

}  // namespace
