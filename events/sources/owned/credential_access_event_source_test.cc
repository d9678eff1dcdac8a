// The credential-access and firewall anti-tamper sources against stand-ins
// of the services their owners register in the source table: an owner
// fills only the slot of its own kind and interface and can be withdrawn
// again, after which the source is as without it; a configuration starts the
// reporting on every pass that asks for it and stops it once, a failed
// start is stopped again and reported, a missing owner is a failure and
// not a silent success, the callbacks refuse empty records and hand the
// others to the events queue, and the credential-access enrichment copies
// the cached process, categorises and respects trust.
#include "events/sources/owned/credential_access_event_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "eventlib/api_event.h"
#include "events/plugin/source_table.h"
#include "events/queue/event_queue_entry.h"
#include "events/queue/queue_test_util.h"
#include "events/sources/owned/firewall_anti_tamper_event_source.h"
#include "events/state/events_hooks_test_util.h"
#include "testing/sandbox_fixture.h"

namespace {

using Events::SourceMask;
using Events::Sources::CredentialAccessEventSource;
using Events::Sources::FirewallAntiTamperEventSource;

// The owner slot of `kind` holding `owner`, which the caller keeps alive.
void RegisterStandIn(Events::SourceKind kind, Events::SourceOwner* owner) {
  ASSERT_EQ(Events::RegisterSourceOwner(
                kind, std::shared_ptr<Events::SourceOwner>(owner, [](Events::SourceOwner*) {})),
            kStatusSuccess);
}

// Credential protection as the source sees it: one consumer at most.
struct StandInReporting final : Events::Sources::EventFeed {
  int starts = 0;
  int stops = 0;
  NimboStatus startResult = kStatusSuccess;
  NimboStatus stopResult = kStatusSuccess;
  Events::Sources::EventCallback consumer = nullptr;

  bool HasConsumer() override { return consumer != nullptr; }
  NimboStatus AddConsumer(Events::Sources::EventCallback callback) override {
    ++starts;
    if (consumer != nullptr) return kStatusSuccess;
    if (startResult != kStatusSuccess) return startResult;
    consumer = callback;
    return kStatusSuccess;
  }
  NimboStatus RemoveConsumer(Events::Sources::EventCallback callback) override {
    ++stops;
    if (consumer == nullptr) return kStatusSuccess;
    if (consumer != callback) return kStatusInvalidOrUnloadableFunction;
    if (stopResult != kStatusSuccess) return stopResult;
    consumer = nullptr;
    return kStatusSuccess;
  }
  void Install() { RegisterStandIn(Events::SourceKind::kCredentialAccess, this); }
};

// The firewall feature's callback list as the source sees it: any entry
// counts, the source's own entry is added once and removed first.
class StandInCallbackList final : public Events::Sources::EventFeed {
 public:
  void Append(Events::Sources::EventCallback callback) { entries_.push_back(callback); }
  bool Empty() const { return entries_.empty(); }
  size_t Size() const { return entries_.size(); }
  void Dispatch(const std::shared_ptr<Event>& event) {
    for (Events::Sources::EventCallback callback : entries_) (void)callback(event);
  }
  bool HasConsumer() override { return !entries_.empty(); }
  NimboStatus AddConsumer(Events::Sources::EventCallback callback) override {
    if (std::find(entries_.begin(), entries_.end(), callback) == entries_.end()) {
      entries_.push_back(callback);
    }
    return kStatusSuccess;
  }
  NimboStatus RemoveConsumer(Events::Sources::EventCallback callback) override {
    const auto found = std::find(entries_.begin(), entries_.end(), callback);
    if (found != entries_.end()) entries_.erase(found);
    return kStatusSuccess;
  }

 private:
  std::vector<Events::Sources::EventCallback> entries_;
};

class ProtectionSourcesTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    (void)Events::RegisterSourceOwner(Events::SourceKind::kCredentialAccess, nullptr);
    (void)Events::RegisterSourceOwner(Events::SourceKind::kFirewallAntiTamper, nullptr);
    SandboxFixture::TearDown();
  }
  template <typename Source>
  NimboStatus ConfigureWord(Source source, uint64_t word, Events::SourceStateReport& report) {
    Events::SourceSettings settings;
    settings.requestedWord = word;
    report.effectiveWord = word;
    return source.Configure(settings, report);
  }
  Events::EventsPluginState state_;
};

TEST_F(ProtectionSourcesTest, CredentialAccessStartsOnEveryRequestAndStopsOnce) {
  const uint64_t word = SourceMask(Events::kSourceCredentialAccess);
  // Without credential protection the bit cannot come up.
  Events::SourceStateReport missing;
  EXPECT_EQ(ConfigureWord(CredentialAccessEventSource(state_), word, missing),
            kStatusFailedToCreateAnEvent);
  EXPECT_EQ(missing.message, CredentialAccessEventSource::kStartFailureText);
  EXPECT_EQ(missing.effectiveWord, 0u);

  StandInReporting reporting;
  reporting.Install();
  for (int pass = 0; pass < 2; ++pass) {
    Events::SourceStateReport report;
    EXPECT_EQ(ConfigureWord(CredentialAccessEventSource(state_), word, report), kStatusSuccess);
    EXPECT_TRUE(report.message.empty());
    EXPECT_EQ(report.effectiveWord, word);
  }
  EXPECT_EQ(reporting.starts, 2);
  EXPECT_FALSE(CredentialAccessEventSource(state_).IsStopped());
  Events::SourceStateReport off;
  EXPECT_EQ(ConfigureWord(CredentialAccessEventSource(state_), 0, off), kStatusSuccess);
  EXPECT_EQ(ConfigureWord(CredentialAccessEventSource(state_), 0, off), kStatusSuccess);
  EXPECT_EQ(reporting.stops, 1) << "a stopped source is not stopped again";
  EXPECT_TRUE(CredentialAccessEventSource(state_).IsStopped());

  // A failed start is stopped again and reported; a failed stop keeps the
  // source running and is not an error of the configuration.
  reporting.startResult = kStatusKernelIoctlFailed;
  Events::SourceStateReport failed;
  EXPECT_EQ(ConfigureWord(CredentialAccessEventSource(state_), word, failed),
            kStatusFailedToCreateAnEvent);
  EXPECT_EQ(failed.message, CredentialAccessEventSource::kStartFailureText);
  EXPECT_EQ(reporting.stops, 2);
  EXPECT_TRUE(CredentialAccessEventSource(state_).IsStopped());
  reporting.startResult = kStatusSuccess;
  Events::SourceStateReport on;
  ASSERT_EQ(ConfigureWord(CredentialAccessEventSource(state_), word, on), kStatusSuccess);
  reporting.stopResult = kStatusKernelIoctlFailed;
  EXPECT_EQ(ConfigureWord(CredentialAccessEventSource(state_), 0, off), kStatusSuccess);
  EXPECT_FALSE(CredentialAccessEventSource(state_).IsStopped());
}

TEST_F(ProtectionSourcesTest, AnOwnerFillsOnlyItsKindsSlotAndCanBeWithdrawn) {
  auto feed = std::make_shared<StandInReporting>();
  auto table = [](Events::SourceKind kind) { return Events::InstalledSources().Owner(kind); };
  // A kind that takes no owner, or an owner of another interface, is
  // refused and the slot stays as it was.
  struct Refused {
    Events::SourceKind kind;
    std::shared_ptr<Events::SourceOwner> owner;
  };
  class Decision final : public Events::Sources::DeviceDecision {
    NimboStatus Decide(const Events::Sources::DeviceQuery&, uint32_t&, std::string&) override {
      return kStatusSuccess;
    }
  };
  const Refused refused[] = {
      {Events::SourceKind::kProcess, feed},
      {Events::SourceKind::kFile, feed},
      {Events::SourceKind::kVolumeDevice, feed},
      {Events::SourceKind::kCredentialAccess, std::make_shared<Decision>()},
      {static_cast<Events::SourceKind>(Events::kSourceKindCount), feed},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(static_cast<int>(r.kind));
    EXPECT_EQ(Events::RegisterSourceOwner(r.kind, r.owner), kStatusInvalidParameter);
    EXPECT_EQ(table(r.kind), nullptr);
  }
  EXPECT_EQ(Events::RegisterSourceOwner(Events::SourceKind::kFirewallAntiTamper, feed),
            kStatusSuccess)
      << "a feed serves either kind that takes one";

  // Registered: the source runs on the owner; withdrawn: the source counts
  // as stopped and its start fails as without an owner, and the owner is no
  // longer called.
  const uint64_t word = SourceMask(Events::kSourceCredentialAccess);
  ASSERT_EQ(Events::RegisterSourceOwner(Events::SourceKind::kCredentialAccess, feed),
            kStatusSuccess);
  EXPECT_EQ(table(Events::SourceKind::kCredentialAccess), feed);
  Events::SourceStateReport on;
  EXPECT_EQ(ConfigureWord(CredentialAccessEventSource(state_), word, on), kStatusSuccess);
  EXPECT_FALSE(CredentialAccessEventSource(state_).IsStopped());
  ASSERT_EQ(Events::RegisterSourceOwner(Events::SourceKind::kCredentialAccess, nullptr),
            kStatusSuccess);
  EXPECT_TRUE(CredentialAccessEventSource(state_).IsStopped());
  Events::SourceStateReport missing;
  EXPECT_EQ(ConfigureWord(CredentialAccessEventSource(state_), word, missing),
            kStatusFailedToCreateAnEvent);
  EXPECT_EQ(missing.message, CredentialAccessEventSource::kStartFailureText);
  EXPECT_EQ(missing.effectiveWord, 0u);
  EXPECT_EQ(feed->starts, 1);

  // A later owner is the one asked.
  StandInReporting later;
  later.Install();
  Events::SourceStateReport again;
  EXPECT_EQ(ConfigureWord(CredentialAccessEventSource(state_), word, again), kStatusSuccess);
  EXPECT_EQ(later.starts, 1);
  EXPECT_EQ(feed->starts, 1);
}

TEST_F(ProtectionSourcesTest, TheCallbacksQueueRecordsAndRefuseEmptyOnes) {
  StandInReporting reporting;
  reporting.Install();
  ASSERT_EQ(CredentialAccessEventSource(state_).Start(), kStatusSuccess);
  auto list = std::make_shared<StandInCallbackList>();
  ASSERT_EQ(Events::RegisterSourceOwner(Events::SourceKind::kFirewallAntiTamper, list),
            kStatusSuccess);
  ASSERT_EQ(FirewallAntiTamperEventSource(state_).Start(), kStatusSuccess);

  // API records are only taken while sources run.
  state_.sourcesRunning.store(1);
  const uint64_t before = state_.eventsQueue.Size();
  EXPECT_EQ(CredentialAccessEventSource::OnCredentialAccessEvent(nullptr), kStatusInvalidParameter);
  EXPECT_EQ(FirewallAntiTamperEventSource::OnFirewallEvent(nullptr), kStatusInvalidParameter);
  EXPECT_EQ(state_.eventsQueue.Size(), before);
  EXPECT_EQ(CredentialAccessEventSource::OnCredentialAccessEvent(CredentialAccessEvent::Create()),
            kStatusSuccess);
  list->Dispatch(std::make_shared<ApiEvent>());
  EXPECT_EQ(state_.eventsQueue.Size(), before + 2);
}

TEST_F(ProtectionSourcesTest, FirewallAntiTamperKeepsOneEntryAndOnlyItsOwn) {
  const uint64_t word = SourceMask(Events::kSourceFirewallAntiTamper);
  Events::SourceStateReport missing;
  EXPECT_EQ(ConfigureWord(FirewallAntiTamperEventSource(state_), word, missing),
            kStatusFailedToCreateAnEvent);
  EXPECT_EQ(missing.message, FirewallAntiTamperEventSource::kStartFailureText);
  EXPECT_EQ(missing.effectiveWord, 0u);

  auto list = std::make_shared<StandInCallbackList>();
  ASSERT_EQ(Events::RegisterSourceOwner(Events::SourceKind::kFirewallAntiTamper, list),
            kStatusSuccess);
  // Without the bit on a stopped source: nothing.
  Events::SourceStateReport report;
  EXPECT_EQ(ConfigureWord(FirewallAntiTamperEventSource(state_), 0, report), kStatusSuccess);
  EXPECT_TRUE(list->Empty());
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(ConfigureWord(FirewallAntiTamperEventSource(state_), word, report), kStatusSuccess);
  }
  EXPECT_EQ(list->Size(), 1u);
  EXPECT_FALSE(FirewallAntiTamperEventSource(state_).IsStopped());
  EXPECT_EQ(ConfigureWord(FirewallAntiTamperEventSource(state_), 0, report), kStatusSuccess);
  EXPECT_TRUE(list->Empty());

  // Another subscriber's entry is left alone by a stop.
  list->Append([](const std::shared_ptr<Event>&) { return kStatusSuccess; });
  EXPECT_EQ(FirewallAntiTamperEventSource(state_).Stop(), kStatusSuccess);
  EXPECT_EQ(list->Size(), 1u);
}

TEST_F(ProtectionSourcesTest, TheCredentialEnrichmentCopiesTheCachedProcessUnlessItIsTrusted) {
  tktest::StandInProcessCache cache;
  Events::CachedProcess process = cache.Add(700, u"C:\\Tools\\dumper.exe");
  process->SetUserName(u"eve");
  process->SetUserSid("S-1-5-21-9-9-9-1009");
  process->SetProcessSignatureExists(false);

  auto event = CredentialAccessEvent::Create();
  event->SetPid(700);
  event->SetApiName("OpenProcess");
  event->SetProcessPath(u"\\Device\\HarddiskVolume3\\old.exe");
  ASSERT_EQ(CredentialAccessEventSource::EnrichEvent(state_, event, process), kStatusSuccess);
  EXPECT_EQ(event->GetUserName(), u"eve");
  EXPECT_EQ(event->GetProcessPath(), u"C:\\Tools\\dumper.exe");
  EXPECT_EQ(event->GetUniquePid(), process->GetUniquePid());
  EXPECT_FALSE(event->GetProcessSignatureExists());
  EXPECT_EQ(event->GetEventMessage(), "Vodazere Credential Access event");

  // Not cached: categorised, and the signature comes from the image.
  int image_reads = 0;
  state_.imageFacts =
      Events::ImageFactsFrom([&](const WString& path, uint32_t, Events::ImageInformation& out) {
        ++image_reads;
        EXPECT_EQ(path, u"C:\\Tools\\orphan.exe");
        out = Events::ImageInformation{};
        return kStatusSuccess;
      });
  auto orphan = CredentialAccessEvent::Create();
  orphan->SetApiName("OpenThread");
  orphan->SetProcessPath(u"C:\\Tools\\orphan.exe");
  ASSERT_EQ(CredentialAccessEventSource::EnrichEvent(state_, orphan, nullptr), kStatusSuccess);
  EXPECT_EQ(image_reads, 1);
  EXPECT_TRUE(orphan->HasProcessSignatureExists());
  EXPECT_TRUE(orphan->HasEventMessage());
  EXPECT_FALSE(orphan->HasUserName());

  process->SetTrusted(true);
  auto trusted = CredentialAccessEvent::Create();
  EXPECT_EQ(CredentialAccessEventSource::EnrichEvent(state_, trusted, process),
            kStatusProcessIsTrusted);
  EXPECT_FALSE(trusted->HasEventMessage());
  EXPECT_FALSE(trusted->HasUserName());
  EXPECT_EQ(CredentialAccessEventSource::EnrichEvent(state_, nullptr, process),
            kStatusUnexpectedFailure);
}

}  // namespace
