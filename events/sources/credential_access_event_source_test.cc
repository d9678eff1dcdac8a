// The credential-access and firewall anti-tamper sources against stand-ins
// of the services their owners install: a configuration starts the
// reporting on every pass that asks for it and stops it once, a failed
// start is stopped again and reported, a missing owner is a failure and
// not a silent success, the callbacks refuse empty records and hand the
// others to the events queue, and the credential-access enrichment copies
// the cached process, categorises and respects trust.
#include "events/sources/credential_access_event_source.h"

#include <gtest/gtest.h>

#include <vector>

#include "eventlib/api_event.h"
#include "events/queue/event_queue_entry.h"
#include "events/queue/queue_test_util.h"
#include "events/sources/firewall_anti_tamper_event_source.h"
#include "events/sources/protection_hooks.h"
#include "testing/sandbox_fixture.h"

namespace {

using Events::SourceMask;
using Events::Sources::CredentialAccessEventSource;
using Events::Sources::FirewallAntiTamperEventSource;

// Credential protection as the source sees it: one consumer at most.
struct StandInReporting {
  int starts = 0;
  int stops = 0;
  NimboStatus startResult = kStatusSuccess;
  NimboStatus stopResult = kStatusSuccess;
  Events::Sources::EventCallback consumer = nullptr;

  void Install() {
    Events::Sources::CredentialReporting service;
    service.startReporting = [this] {
      ++starts;
      if (consumer != nullptr) return kStatusSuccess;
      if (startResult != kStatusSuccess) return startResult;
      consumer = &CredentialAccessEventSource::OnCredentialAccessEvent;
      return kStatusSuccess;
    };
    service.stopReporting = [this](Events::Sources::EventCallback callback) {
      ++stops;
      if (consumer == nullptr) return kStatusSuccess;
      if (consumer != callback) return kStatusInvalidOrUnloadableFunction;
      if (stopResult != kStatusSuccess) return stopResult;
      consumer = nullptr;
      return kStatusSuccess;
    };
    service.hasConsumer = [this] { return consumer != nullptr; };
    Events::Sources::SetCredentialReporting(std::move(service));
  }
};

class ProtectionSourcesTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    Events::Sources::SetCredentialReporting({});
    Events::Sources::SetFirewallCallbacks(nullptr);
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

TEST_F(ProtectionSourcesTest, TheCallbacksQueueRecordsAndRefuseEmptyOnes) {
  StandInReporting reporting;
  reporting.Install();
  ASSERT_EQ(CredentialAccessEventSource(state_).Start(), kStatusSuccess);
  auto list = std::make_shared<Events::Sources::FirewallCallbackList>();
  Events::Sources::SetFirewallCallbacks(list);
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

  auto list = std::make_shared<Events::Sources::FirewallCallbackList>();
  Events::Sources::SetFirewallCallbacks(list);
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
  state_.hooks.getImageInformation = [&](const WString& path, uint32_t,
                                         Events::ImageInformation& out) {
    ++image_reads;
    EXPECT_EQ(path, u"C:\\Tools\\orphan.exe");
    out = Events::ImageInformation{};
    return kStatusSuccess;
  };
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
