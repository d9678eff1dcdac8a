// The program's slots turn TCPIP on once the API-event builder completes
// API records, and the API calls tarnvik-inject-api
// lays out, sent through a real injection socket into the sessions the
// controller starts (as a protected anti-malware process, so that the
// Threat-Intelligence session runs too), each become an API record of their
// provider in the events queue.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "eventlib/api_event.h"
#include "events/api/api_event_builder.h"
#include "events/etw/control/etw_controller.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/etw_test_util.h"
#include "events/process_view/process_checks.h"
#include "testing/wait_for.h"
#include "winemu/etw/api_inject_tool.h"
#include "winemu/etw/api_providers.h"
#include "winemu/etw/etw_injection.h"
#include "winemu/security/process_identity.h"
#include "winemu/security/process_trust.h"

namespace {

constexpr uint64_t kApiFlags = ETW::kFlagThreatIntelligence | ETW::kFlagKeyboard | ETW::kFlagWmi |
                               ETW::kFlagTcpip | ETW::kFlagAttackSurface | ETW::kFlagAmsi |
                               ETW::kFlagLdapClient;

class EtwInjectionRoad : public tktest::EtwTest {
 protected:
  void SetUp() override {
    EtwTest::SetUp();
    // Only what the test injects: no live DNS or TCPIP source.
    setenv("TARNVIK_LIVE_DNS", "0", 1);
    setenv("TARNVIK_LIVE_TCPIP", "0", 1);
  }
  void TearDown() override {
    (void)Events::ETWController().Stop();
    EtwTest::TearDown();
  }

  NimboStatus Configure(uint64_t word) {
    report_ = Events::SourceStateReport{};
    report_.effectiveWord = word;
    Events::SourceSettings settings;
    settings.requestedWord = word;
    Events::ETWController controller;
    return controller.Configure(settings, report_);
  }

  Events::SourceStateReport report_;
};

TEST_F(EtwInjectionRoad, TcpipRunsWithStacksAndStartKeysOnTheKernelSession) {
  // The API-event builder completes TCPIP records: the controller enables
  // the provider with stacks and start keys on the kernel session.
  // Not a protected process: the Threat-Intelligence test says no.
  EXPECT_FALSE(EventsUtils::IsRunningAsAntimalwarePpl());

  ASSERT_EQ(Configure(ETW::kFlagDns | ETW::kFlagTcpip), kStatusSuccess);
  EXPECT_EQ(report_.entries[22].status, kStatusSuccess);
  EXPECT_EQ(report_.effectiveWord, ETW::kFlagDns | ETW::kFlagTcpip);
  EXPECT_EQ(ETW::ActiveFlags(), ETW::kFlagDns | ETW::kFlagTcpip);
  winemu::EtwEnabling tcpip;
  ASSERT_TRUE(winemu::EtwSessionEnabling(u"Tarnvik-Kernel", winemu::kTcpIpProvider, &tcpip));
  EXPECT_EQ(tcpip.enableProperty, 0x84u);
}

TEST_F(EtwInjectionRoad, EveryInjectedKindBecomesAnApiRecordOfItsProvider) {
  winemu::ScopedProcessIdentity protected_service(winemu::ProtectedServiceIdentity());
  ASSERT_TRUE(EventsUtils::IsRunningAsAntimalwarePpl());
  ASSERT_EQ(Configure(kApiFlags), kStatusSuccess);
  EXPECT_EQ(report_.effectiveWord, kApiFlags) << report_.message;

  char directory[] = "/tmp/tk-etw-road-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/injection";
  winemu::EtwInjectionListener listener;
  ASSERT_TRUE(listener.Start(path));

  // The caller is a real process other than this one (whose own events
  // the agent leaves out): the test's parent, acting on the init process.
  winemu::ApiInjectionFacts facts;
  facts.pid = static_cast<uint32_t>(getppid());
  facts.tid = facts.pid;
  facts.startKey = 0x0001000000000101ull;
  facts.createTime = 133000000000000000;
  facts.targetPid = 1;
  facts.targetStartKey = 0x0001000000000202ull;
  facts.targetCreateTime = 133000000000000001;
  facts.address = reinterpret_cast<uintptr_t>(&winemu::ApiInjectionRecords);
  facts.stack = {facts.address + 0x40, facts.address + 0x80};

  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"ti", {"Microsoft-Windows-Threat-Intelligence", "VirtualAllocEx"}},
      {"win32k", {"Microsoft-Windows-Win32k", "SetWindowsHookEx"}},
      {"wmi", {"Microsoft-Windows-WMI-Activity", "IWbemServices::Connect"}},
      {"tcpip", {"Microsoft-Windows-TCPIP", "connect"}},
      {"device", {"AttackSurfaceMonitor", "DeviceIoControl"}},
      {"amsi", {"Microsoft-Antimalware-Scan-Interface", "AmsiScanBuffer"}},
      {"ldap", {"Microsoft-Windows-LDAP-Client", "ldap_search"}},
  };
  std::set<std::pair<std::string, std::string>> want;
  for (const char* kind : winemu::kApiInjectionKinds) {
    SCOPED_TRACE(kind);
    const auto events = winemu::ApiInjectionRecords(kind, facts);
    ASSERT_FALSE(events.empty());
    for (const winemu::ApiInjection& event : events) {
      EXPECT_FALSE(event.record.userData.empty());
      winemu::EtwInjectionAnswer answer;
      ASSERT_EQ(winemu::EtwInjectEvent(path, event.provider, event.record, &answer),
                winemu::ERROR_SUCCESS);
      EXPECT_EQ(answer.status, 0);
      EXPECT_EQ(answer.sessions, 1u) << "one session carries each provider";
    }
    want.insert(expected.at(kind));
  }
  ASSERT_TRUE(winemu::EtwWaitDelivered(60000));
  listener.Stop();
  std::filesystem::remove_all(directory);

  // A delivered event reaches the queue from its provider's consumer, some
  // of them after the handler's own step (the TCPIP and device caches, the
  // Win32k counts): wait for every kind, then look at what came.
  std::set<std::pair<std::string, std::string>> got;
  std::vector<std::shared_ptr<Event>> taken;
  tktest::WaitFor([&] {
    for (auto& event : Taken()) {
      const auto api = std::dynamic_pointer_cast<ApiEvent>(event);
      if (api != nullptr) got.insert({api->GetEventProvider(), api->GetApiName()});
      taken.push_back(std::move(event));
    }
    return got.size() >= want.size();
  });
  for (const auto& event : taken) {
    const auto api = std::dynamic_pointer_cast<ApiEvent>(event);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->GetPid(), facts.pid) << api->GetApiName();
  }
  EXPECT_EQ(got, want);
}

TEST(ApiInjectionRecords, AnUnknownKindHasNoEvents) {
  EXPECT_TRUE(winemu::ApiInjectionRecords("keyboard", {}).empty());
}

}  // namespace
