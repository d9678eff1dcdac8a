// The network event source against the driver host over the real sockets:
// driver network messages become network documents in the file output
// with the process's identity from the cache; a second configuration adds
// no second registration; a failed start withdraws its registration; the
// HTTP, UDP and ICMP refinements are switched in the driver and their
// failures reported; the enrichment drops a trusted process's events.
#include "events/sources/network/network_event_source.h"

#include <gtest/gtest.h>

#include <memory>

#include "eventlib/categoriser/event_updater.h"
#include "events/sources/enrichment_test_util.h"
#include "events/sources/process/process_event_source.h"
#include "events/sources/source_test_util.h"

namespace {

using Events::SourceMask;
using Events::Sources::NetworkEventSource;
using Events::Sources::ProcessEventSource;

constexpr uint32_t kPid = 5100;

wire::NetworkBody Flow(uint32_t kind, uint16_t remote_port) {
  wire::NetworkBody body{};
  body.head.type = wire::ASYNC_NETWORK;
  body.head.time_stamp = winemu::GetSystemTimeAsFileTime();
  body.event_kind = kind;
  body.process_id = kPid;
  body.protocol = 4;
  body.direction = 2;
  body.local_port = 51000;
  body.remote_port = remote_port;
  const uint32_t local = 0x7F000001;
  const uint32_t remote = 0x7F000002;
  std::memcpy(body.local_address, &local, 4);
  std::memcpy(body.remote_address, &remote, 4);
  body.bytes_sent = 777;
  body.bytes_received = 9999;
  const std::u16string image = u"C:\\Tools\\netclient.exe";
  std::memcpy(body.image_path, image.data(), image.size() * 2);
  return body;
}

class NetworkEventSourceTest : public tktest::FlowSourceFixture {
 protected:
  void SetUp() override {
    FlowSourceFixture::SetUp();
    ProcessEventSource::ResetSignatureRecencyForTesting();
    cache_.Add(kPid, u"C:\\Tools\\netclient.exe");
  }
  void TearDown() override {
    NetworkEventSource::SetStartStepForTesting(nullptr);
    (void)Source().Stop();
    FlowSourceFixture::TearDown();
  }
  NetworkEventSource Source() { return NetworkEventSource(state_); }
  NimboStatus ConfigureWord(uint64_t word, Events::SourceStateReport& report) {
    Events::SourceSettings settings;
    settings.requestedWord = word;
    report = Events::SourceStateReport{};
    report.effectiveWord = word;
    return Source().Configure(settings, report);
  }
  static uint32_t DriverOptions() { return windriver::g_settings.NetworkOptions.load(); }
};

TEST_F(NetworkEventSourceTest, FlowsBecomeDocumentsOnceHoweverOftenItIsConfigured) {
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureWord(SourceMask(Events::kSourceNetwork), report), kStatusSuccess);
  ASSERT_EQ(ConfigureWord(SourceMask(Events::kSourceNetwork), report), kStatusSuccess);
  EXPECT_FALSE(Source().IsStopped());
  auto watch = std::make_unique<tktest::DispatchWatch>();
  Send(Flow(1, 8001));
  Send(Flow(2, 8001));
  // Both are queued for building before the marker is sent.
  ASSERT_TRUE(watch->WaitFor(wire::ASYNC_NETWORK, 2));
  Send(Flow(1, 8999));
  ASSERT_EQ(WaitForDocuments(R"("port":8999)", 1), 1u);
  EXPECT_EQ(Documents(R"("port":8001)"), 2u);
  EXPECT_EQ(Documents(R"("entity_id":"test-5100-1")"), 3u);
  EXPECT_EQ(Documents(R"("direction":"egress")"), 3u);
  // The end carries the bytes each side sent.
  EXPECT_EQ(Documents(R"("bytes":777)"), 1u);
  EXPECT_EQ(Documents(R"("bytes":9999)"), 1u);
  EXPECT_EQ(Documents(R"("ip":"127.0.0.2")"), 3u);

  // Off: the registration is gone, nothing more arrives.
  ASSERT_EQ(ConfigureWord(0, report), kStatusSuccess);
  EXPECT_TRUE(Source().IsStopped());
  Send(Flow(1, 8002));
  // Dispatched (to no source) before the source registers again.
  ASSERT_TRUE(watch->WaitFor(wire::ASYNC_NETWORK, 4));
  ASSERT_EQ(ConfigureWord(SourceMask(Events::kSourceNetwork), report), kStatusSuccess);
  Send(Flow(1, 8998));
  ASSERT_EQ(WaitForDocuments(R"("port":8998)", 1), 1u);
  EXPECT_EQ(Documents(R"("port":8002)"), 0u);
  EXPECT_EQ(Documents(R"("port":8999)"), 1u);
}

TEST_F(NetworkEventSourceTest, AFailedStartWithdrawsItsRegistrationSoARestartDoesNotDouble) {
  NetworkEventSource::SetStartStepForTesting([] { return kStatusFailedToCreateAThread; });
  Events::SourceStateReport report;
  const uint64_t word = SourceMask(Events::kSourceNetwork) | SourceMask(Events::kSourceUdp);
  EXPECT_EQ(ConfigureWord(word, report), kStatusFailedToCreateAnEvent);
  EXPECT_EQ(report.message, NetworkEventSource::kStartFailureText);
  EXPECT_EQ(report.effectiveWord, 0u);
  EXPECT_TRUE(Source().IsStopped());

  NetworkEventSource::SetStartStepForTesting(nullptr);
  ASSERT_EQ(ConfigureWord(SourceMask(Events::kSourceNetwork), report), kStatusSuccess);
  tktest::DispatchWatch watch;
  Send(Flow(1, 8101));
  ASSERT_TRUE(watch.WaitFor(wire::ASYNC_NETWORK, 1));
  Send(Flow(1, 8102));
  ASSERT_EQ(WaitForDocuments(R"("port":8102)", 1), 1u);
  // One registration: the flow sent before the marker came out once.
  EXPECT_EQ(Documents(R"("port":8101)"), 1u);
}

TEST_F(NetworkEventSourceTest, RefinementsAreSwitchedInTheDriverAndTheirFailuresReported) {
  struct Case {
    const char* name;
    bool networkReporting;  // the driver's network reporting
    uint64_t word;
    NimboStatus result;
    const char* message;
    uint64_t effective;
    uint32_t options;  // the driver's option bits: 0x8 HTTP, 0x2 UDP, 0x4 ICMP
    bool running;
  };
  const uint64_t net = SourceMask(Events::kSourceNetwork);
  const uint64_t http = SourceMask(Events::kSourceHttp);
  const uint64_t udp = SourceMask(Events::kSourceUdp);
  const uint64_t icmp = SourceMask(Events::kSourceIcmp);
  const Case cases[] = {
      {"all three on", true, net | http | udp | icmp, kStatusSuccess, "", net | http | udp | icmp,
       0xE, true},
      {"only udp stays", true, net | udp, kStatusSuccess, "", net | udp, 0x2, true},
      {"network alone switches all off", true, net, kStatusSuccess, "", net, 0, true},
      {"udp without network", true, udp, kStatusFailedToCreateAnEvent,
       "Failed to start udp events because network events are disabled", 0, 0, false},
      {"driver reporting off", false, net | http | icmp, kStatusFailedToCreateAnEvent,
       "Failed to start http events. Failed to start icmp events. ", net, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyKernel::KernelSettings kernel = Connected();
    kernel.network = c.networkReporting;
    (void)Configure(kernel);
    Events::SourceStateReport report;
    EXPECT_EQ(ConfigureWord(c.word, report), c.result);
    EXPECT_EQ(report.message, c.message);
    EXPECT_EQ(report.effectiveWord, c.effective);
    EXPECT_EQ(DriverOptions() & 0xE, c.options);
    EXPECT_EQ(!Source().IsStopped(), c.running);
  }
}

TEST_F(NetworkEventSourceTest, TheEnrichmentCopiesTheProcessAndDropsATrustedOne) {
  Events::CachedProcess process = cache_.Add(5200, u"C:\\Tools\\cached.exe", 1000);
  process->SetUserName(u"alice");
  process->SetProcessSignatureExists(true);
  auto event = tktest::MakeNetworkEvent(5200, 12, u"10.0.0.1", 5000, u"10.0.0.2", 80);
  event->SetTimestamp(1000 + 70000000);  // 7 s after the process began
  event->SetProcessPath(u"C:\\from-driver.exe");
  ASSERT_EQ(NetworkEventSource::EnrichEvent(state_, event, process), kStatusSuccess);
  EXPECT_EQ(event->GetProcessPath(), u"C:\\Tools\\cached.exe");
  EXPECT_EQ(event->GetUserName(), u"alice");
  EXPECT_EQ(event->GetUniquePid(), "test-5200-1000");
  EXPECT_TRUE(event->GetProcessSignatureExists());
  EXPECT_EQ(event->GetProcessUptime(), 7);
  EXPECT_TRUE(event->HasEventCategory());

  // Without a cached process it is still categorised.
  auto alone = tktest::MakeNetworkEvent(5300, 12, u"10.0.0.1", 5000, u"10.0.0.2", 80);
  ASSERT_EQ(NetworkEventSource::EnrichEvent(state_, alone, nullptr), kStatusSuccess);
  EXPECT_TRUE(alone->HasEventCategory());

  // A cached process without signature fields: the process source's
  // signature step fills them from the image facts of the process's path.
  Events::CachedProcess unsigned_process =
      cache_.Add(5400, u"C:\\Tools\\network-unsigned-probe.exe", 1000);
  std::vector<std::u16string> asked;
  tktest::SignEveryImage(state_, u"Probe Signer", asked);
  auto filled = tktest::MakeNetworkEvent(5400, 12, u"10.0.0.1", 5000, u"10.0.0.2", 80);
  ASSERT_EQ(NetworkEventSource::EnrichEvent(state_, filled, unsigned_process), kStatusSuccess);
  EXPECT_EQ(asked, std::vector<std::u16string>{u"C:\\Tools\\network-unsigned-probe.exe"});
  EXPECT_TRUE(filled->GetProcessSignatureExists());
  EXPECT_EQ(filled->GetProcessSignatureSigner(), u"Probe Signer");
  state_.imageFacts = nullptr;

  process->SetTrusted(true);
  auto trusted = tktest::MakeNetworkEvent(5200, 12, u"10.0.0.1", 5000, u"10.0.0.2", 80);
  EXPECT_EQ(NetworkEventSource::EnrichEvent(state_, trusted, process), kStatusProcessIsTrusted);
  EXPECT_FALSE(trusted->HasEventCategory());
  EXPECT_FALSE(trusted->HasUniquePid());
}

}  // namespace
