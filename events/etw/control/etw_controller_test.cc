// The ETW controller's configure paths over the emulated sessions: a fresh
// start, an unchanged request, a request of 0, unsupported providers, a
// session left by an earlier run, and the failures each step reports; and
// the whole road of an injected event of each provider from the session
// to the events queue.
#include "events/etw/control/etw_controller.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "eventlib/api_event.h"
#include "eventlib/dns_event.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/control/etw_sessions.h"
#include "events/etw/etw_test_util.h"
#include "winemu/base/utf_codec.h"

namespace {

using tktest::kEtwTestPid;
using winemu::EtwPayload;

constexpr uint64_t kUserFlags =
    ETW::kFlagDns | ETW::kFlagWinHttp | ETW::kFlagWinInet | ETW::kFlagLdapClient;
constexpr uint64_t kKernelFlags = ETW::kFlagEventTracing;

class EtwController : public tktest::EtwTest {
 protected:
  void SetUp() override {
    EtwTest::SetUp();
    // Not the live feed: these tests inject every event.
    setenv("TARNVIK_LIVE_DNS", "0", 1);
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

  // Waits until the session's consumer thread is inside ProcessTrace (its
  // start only waits for the open).
  static uint32_t ConsumersOf(const std::u16string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (winemu::EtwActiveConsumers(name) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return winemu::EtwActiveConsumers(name);
  }

  static bool Running(const std::u16string& name) {
    const auto names = winemu::EtwSessionNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  Events::SourceStateReport report_;
};

TEST_F(EtwController, AFreshRequestStartsTheSessionsWithEachProvidersEnabling) {
  ASSERT_EQ(Configure(kUserFlags | kKernelFlags | 0x4), kStatusSuccess);
  EXPECT_EQ(report_.effectiveWord, kUserFlags | kKernelFlags | 0x4) << "bits of other sources stay";
  EXPECT_EQ(ETW::ActiveFlags(), kUserFlags | kKernelFlags);
  EXPECT_TRUE(report_.message.empty()) << report_.message;
  EXPECT_TRUE(Running(u"Tarnvik-User"));
  EXPECT_TRUE(Running(u"Tarnvik-Kernel"));
  EXPECT_FALSE(Running(u"Tarnvik-TI"));
  EXPECT_EQ(ConsumersOf(u"Tarnvik-User"), 1u);
  EXPECT_EQ(ConsumersOf(u"Tarnvik-Kernel"), 1u);
  EXPECT_EQ(winemu::EtwForbiddenOperations(), 0u);

  winemu::EtwEnabling dns;
  ASSERT_TRUE(winemu::EtwSessionEnabling(u"Tarnvik-User", winemu::kDnsClientProvider, &dns));
  EXPECT_EQ(dns.level, 5);
  EXPECT_EQ(dns.matchAny, 0x80003FFF00000000ull);
  EXPECT_EQ(dns.enableProperty, 0u);
  EXPECT_TRUE(dns.hasIdFilter && dns.filterIn);
  EXPECT_EQ(dns.ids, (std::vector<uint16_t>{3008, 1016}));
  winemu::EtwEnabling webio;
  ASSERT_TRUE(winemu::EtwSessionEnabling(u"Tarnvik-User", winemu::kWebIoProvider, &webio));
  EXPECT_EQ(webio.level, 4);
  EXPECT_EQ(webio.matchAny, 1u);
  EXPECT_EQ(webio.enableProperty, 0x80u);
  EXPECT_EQ(webio.ids, (std::vector<uint16_t>{17}));
  winemu::EtwEnabling tracing;
  ASSERT_TRUE(
      winemu::EtwSessionEnabling(u"Tarnvik-Kernel", winemu::kKernelEventTracingProvider, &tracing));
  EXPECT_EQ(tracing.ids, (std::vector<uint16_t>{8, 14}));
  winemu::EVENT_TRACE_PROPERTIES properties{};
  ASSERT_TRUE(winemu::EtwSessionProperties(u"Tarnvik-Kernel", &properties));
  EXPECT_EQ(properties.LogFileMode, 0x1A000180u);
  EXPECT_EQ(properties.Wnode.BufferSize, 184u);
  EXPECT_EQ(properties.LoggerNameOffset, 120u);
}

// This process's threads named as the consumers.
int ConsumerThreads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "EtwConsumer") ++count;
  }
  return count;
}

TEST_F(EtwController, TheSessionsStartedTogetherShareOneConsumerThread) {
  ASSERT_EQ(Configure(kUserFlags | kKernelFlags), kStatusSuccess);
  EXPECT_EQ(ConsumersOf(u"Tarnvik-User"), 1u);
  EXPECT_EQ(ConsumersOf(u"Tarnvik-Kernel"), 1u);
  EXPECT_EQ(ConsumerThreads(), 1);
  ASSERT_EQ(Events::ETWController().Stop(), kStatusSuccess);
  EXPECT_EQ(ConsumerThreads(), 0) << "the stop joined it";
}

TEST_F(EtwController, InjectedEventsOfEveryProviderReachTheQueueThroughTheSessions) {
  ASSERT_EQ(Configure(kUserFlags | kKernelFlags), kStatusSuccess);
  // The delivery wait below counts only sessions with a consumer inside.
  ASSERT_EQ(ConsumersOf(u"Tarnvik-User"), 1u);
  ASSERT_EQ(ConsumersOf(u"Tarnvik-Kernel"), 1u);
  const auto emit = [](const winemu::GUID& provider, uint16_t id, uint8_t level, uint64_t keyword,
                       const std::string& data) {
    winemu::EtwEmitRecord record;
    record.descriptor.Id = id;
    record.descriptor.Level = level;
    record.descriptor.Keyword = keyword;
    record.processId = kEtwTestPid;
    record.threadId = kEtwTestPid + 1;
    record.processStartKey = 0x0001000000000077ull;
    record.userData = data;
    return winemu::EtwEmit(provider, record);
  };
  const constexpr winemu::GUID kTcpip = {
      0x2F07E2EE, 0x15DB, 0x40F1, {0x90, 0xEF, 0x9D, 0x7B, 0xA2, 0x82, 0x18, 0x8A}};
  EXPECT_EQ(emit(winemu::kDnsClientProvider, 3008, 4, 0x8000000000000000ull,
                 EtwPayload().Wide(u"q.example").U32(1).U64(0).U32(0).Wide(u"10.0.0.1;").data()),
            1u);
  EXPECT_EQ(emit(winemu::kDnsClientProvider, 3009, 4, 0x8000000000000000ull, "x"), 0u)
      << "the id filter keeps other ids out";
  EXPECT_EQ(emit(winemu::kWebIoProvider, 17, 4, 1,
                 EtwPayload()
                     .U64(1)
                     .U64(2)
                     .U64(3)
                     .U32(0)
                     .Ansi("POST")
                     .Wide(u"http://w.example/")
                     .Ansi("HTTP/1.1")
                     .Wide(u"")
                     .Wide(u"")
                     .data()),
            1u);
  EXPECT_EQ(emit(winemu::kWinINetProvider, 1007, 4, 0x80,
                 EtwPayload().U64(1).Ansi("http://i.example/").U32(0).data()),
            1u);
  EXPECT_EQ(
      emit(winemu::kLdapClientProvider, 30, 4, 1,
           EtwPayload().U32(1).Wide(u"(cn=*)").Wide(u"DC=X").Wide(u"cn").U32(kEtwTestPid).data()),
      1u);
  EXPECT_EQ(
      emit(winemu::kKernelEventTracingProvider, 8, 4, 0, EtwPayload().Guid(kTcpip).U32(0).data()),
      1u);
  ASSERT_TRUE(winemu::EtwWaitDelivered(30000));
  const auto taken = Taken();
  ASSERT_EQ(taken.size(), 5u);
  std::vector<std::string> seen;
  for (const auto& event : taken) {
    if (auto* dns = dynamic_cast<DnsEvent*>(event.get())) {
      seen.push_back("dns " + winemu::Utf16ToUtf8(dns->GetQueryName()));
    } else if (auto* api = dynamic_cast<ApiEvent*>(event.get())) {
      seen.push_back(api->GetApiName());
      EXPECT_EQ(api->GetPid(), kEtwTestPid);
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"EventRegister", "InternetOpenURL",
                                            "WinHttpOpenRequest", "dns q.example", "ldap_search"}));
}

TEST_F(EtwController, AnUnchangedRequestRestartsNothingAndZeroStopsEverything) {
  ASSERT_EQ(Configure(kUserFlags), kStatusSuccess);
  // A restart would have to start the session again.
  winemu::SetApiFault("StartTrace", "", 5);
  ASSERT_EQ(Configure(kUserFlags), kStatusSuccess);
  EXPECT_EQ(report_.effectiveWord, kUserFlags);
  EXPECT_TRUE(report_.message.empty()) << report_.message;
  EXPECT_EQ(ConsumersOf(u"Tarnvik-User"), 1u);
  winemu::ClearApiFaults();

  // Stopping the collection empties the memory map.
  {
    Mutex::SrwExclusiveGuard hold(MemoryMap::Lock());
    MemoryMap::SetProcessNameLocked(0x91, u"known.exe");
  }
  ASSERT_TRUE(MemoryMap::KnowsProcess(0x91));
  ASSERT_EQ(Configure(0), kStatusSuccess);
  EXPECT_EQ(ETW::ActiveFlags(), 0u);
  EXPECT_TRUE(Events::ETWController().IsStopped());
  EXPECT_FALSE(Running(u"Tarnvik-User"));
  EXPECT_FALSE(MemoryMap::KnowsProcess(0x91));
  EXPECT_TRUE(Running(u"EventLog-Security")) << "the system's session is never stopped";
  EXPECT_EQ(winemu::EtwForbiddenOperations(), 0u);
}

TEST_F(EtwController, UnsupportedProvidersAreReportedAndTheOthersRun) {
  // Threat-Intelligence needs a protected process; Thread Pool needs it.
  ASSERT_EQ(Configure(ETW::kFlagThreadPool), kStatusSuccess);
  EXPECT_EQ(report_.entries[31].status, kStatusNotSupported);
  EXPECT_EQ(report_.effectiveWord, 0u);
  EXPECT_TRUE(Events::ETWController().IsStopped());
  EXPECT_FALSE(Running(u"Tarnvik-User"));

  // Threat-Intelligence is refused outside a protected process; DNS runs.
  ASSERT_EQ(Configure(ETW::kFlagThreatIntelligence | ETW::kFlagDns), kStatusSuccess);
  EXPECT_EQ(report_.entries[16].status, kStatusNotSupported);
  EXPECT_EQ(report_.entries[0].status, kStatusSuccess);
  EXPECT_EQ(report_.effectiveWord, ETW::kFlagDns);
  EXPECT_EQ(ETW::ActiveFlags(), ETW::kFlagDns);
  EXPECT_FALSE(Running(u"Tarnvik-TI"));
}

TEST_F(EtwController, ASessionLeftByAnEarlierRunIsReplaced) {
  ETW::EtwSessionSlot::Properties stale{};
  stale.header.Wnode.BufferSize = sizeof stale;
  stale.header.LogFileMode = winemu::EVENT_TRACE_REAL_TIME_MODE;
  stale.header.LoggerNameOffset = 120;
  winemu::TRACEHANDLE old = 0;
  ASSERT_EQ(winemu::StartTraceW(&old, u"Tarnvik-User", &stale.header), 0u);
  ASSERT_EQ(Configure(ETW::kFlagDns), kStatusSuccess);
  EXPECT_TRUE(report_.message.empty()) << report_.message;
  EXPECT_EQ(report_.effectiveWord, ETW::kFlagDns);
  // The stale session is gone: its handle no longer enables anything.
  EXPECT_EQ(
      winemu::EnableTraceEx(&winemu::kDnsClientProvider, nullptr, old, 1, 4, 0, 0, 0, nullptr),
      winemu::ERROR_INVALID_HANDLE);
  EXPECT_EQ(ConsumersOf(u"Tarnvik-User"), 1u);
}

TEST_F(EtwController, EachFailingStepIsReportedOnItsBits) {
  // One provider that cannot be enabled.
  winemu::SetApiFault("EnableTraceEx", winemu::EtwGuidText(winemu::kWebIoProvider), 5);
  ASSERT_EQ(Configure(ETW::kFlagDns | ETW::kFlagWinHttp), kStatusSuccess);
  EXPECT_NE(report_.message.find("EnableTraceEx(Microsoft-Windows-WebIO) failed with 5. "),
            std::string::npos)
      << report_.message;
  EXPECT_NE(report_.message.find("Failed to enable all ETW events. "), std::string::npos);
  EXPECT_EQ(report_.entries[26].text, "EnableTraceEx(Microsoft-Windows-WebIO) failed with 5");
  EXPECT_EQ(report_.effectiveWord, ETW::kFlagDns);
  EXPECT_EQ(ETW::ActiveFlags(), ETW::kFlagDns);
  winemu::ClearApiFaults();

  // No session can be created: the pass fails and collection is off.
  ASSERT_EQ(Configure(0), kStatusSuccess);
  winemu::SetApiFault("StartTrace", "", 1450);
  EXPECT_EQ(Configure(ETW::kFlagDns | ETW::kFlagEventTracing), kStatusInvalidConfiguration);
  EXPECT_NE(report_.message.find("StartTrace(Tarnvik-User) failed with 1450. "), std::string::npos);
  EXPECT_NE(report_.message.find("Failed to create ETW sessions. "), std::string::npos);
  EXPECT_NE(report_.message.find("Failed to apply ETW configuration. "), std::string::npos);
  EXPECT_EQ(report_.entries[0].text, "StartTrace(Tarnvik-User) failed with 1450");
  EXPECT_EQ(report_.entries[28].text, "StartTrace(Tarnvik-Kernel) failed with 1450");
  EXPECT_EQ(report_.effectiveWord, 0u);
  EXPECT_TRUE(Events::ETWController().IsStopped());
  winemu::ClearApiFaults();

  // A consumer that cannot open its trace: its session's flags are
  // reported failed, the session is stopped, the other one runs.
  winemu::SetApiFault("OpenTrace", "Tarnvik-User", 5);
  ASSERT_EQ(Configure(ETW::kFlagDns | ETW::kFlagEventTracing), kStatusSuccess);
  EXPECT_NE(report_.message.find("OpenTrace(Tarnvik-User) failed with 5. "), std::string::npos)
      << report_.message;
  EXPECT_EQ(report_.entries[0].text, "OpenTrace(Tarnvik-User) failed with 5");
  EXPECT_EQ(report_.effectiveWord, ETW::kFlagEventTracing);
  EXPECT_EQ(ETW::ActiveFlags(), ETW::kFlagEventTracing);
  EXPECT_FALSE(Running(u"Tarnvik-User"));
  EXPECT_EQ(ConsumersOf(u"Tarnvik-Kernel"), 1u);
}

}  // namespace

TEST_F(EtwController, TheStartupRoutineNamesItsOwnThread) {
  // Started by the policy's thread, the routine's thread would otherwise
  // keep that thread's name.
  char seen[16] = {};
  std::thread starter([&seen] {
    (void)pthread_setname_np(pthread_self(), "checkinAPIThrea");
    (void)ETW::EtwTiStartupThread();
    (void)pthread_getname_np(pthread_self(), seen, sizeof seen);
  });
  starter.join();
  EXPECT_STREQ(seen, "EtwTiStartupThr");
}
