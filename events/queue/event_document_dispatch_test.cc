/*
 * Drives events through the dispatch into an intake that writes to an in-memory log, and compares
 * what was logged with what the volume monitor was told. The two are checked side by side because
 * a suppressed event leaves no log record but can still be reported with a size. Loading a filter
 * list that matches nothing is the switch used to move the dispatch from text written straight
 * from the event to a document map. Filter and trust lists outlive a test's own state, so they are
 * reset after each one.
 */
#include "events/queue/event_document_dispatch.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "comms/comms_test_util.h"
#include "comms/intake/document_record.h"
#include "core/logging/log_capture_test_util.h"
#include "eventlib/categoriser/event_updater.h"
#include "eventlib/security_event.h"
#include "events/queue/queue_test_util.h"
#include "events/queue/queue_thread.h"
#include "events/state/events_hooks_test_util.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "rules/common_schema/document_skeletons.h"

namespace {

using tktest::MakeFileEvent;
using tktest::MakeProcessEvent;

// A record of a type the dispatch does not know.
class OddEvent final : public Event {
 public:
  // Type 6 has no case in the dispatch's routing, which refuses the event before a document is
  // built; the two overrides only make the class complete.
  OddEvent() : Event(6, false) {}
  NimboStatus ToMap(bool, bool, bool) override { return kStatusSuccess; }
  NimboStatus FromJson(std::string_view) override { return kStatusSuccess; }
};

// Holds the arguments of one volume report in the order they arrive, so a test can check kind,
// size and outcome together.
struct VolumeRecord {
  int kind;
  uint64_t size;
  bool suppressed;
  std::string source;
  bool diagnostic;
};

// The dispatch into the real intake (documents land in an in-memory
// document log) with the volume monitor's reports recorded.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Orx::InstallDocumentSkeletons();
    // Without an output of its own the state falls back to the shared Comms::Context(), and the
    // documents would not reach log_.
    state_.output = &context_;
    cache_.Install(state_);
    cache_.Add(1, u"C:\\one.exe");
    auto upper = std::make_shared<Events::ScriptedUpperLayer>();
    upper->documentVolume = [this](int kind, uint64_t size, bool suppressed,
                                   const std::string& source, bool diagnostic) {
      records_.push_back({kind, size, suppressed, source, diagnostic});
    };
    // The dispatch skips the volume report when there is no upper layer, so records_ would stay
    // empty without this.
    state_.upper = upper;
  }
  // A list left loaded would filter later tests' events or keep them off the text road.
  void TearDown() override { PolicyLists::TEST_ResetAll(); }

  std::shared_ptr<SecurityEvent> Security(int32_t id, const std::string& message = "m") {
    auto event = std::make_shared<SecurityEvent>();
    event->SetEventId(id);
    event->SetPid(1);
    event->SetEventMessage(message);
    // Set by hand because these events do not pass through an updater; a document without a kind
    // gets no sequence number on the map road.
    event->SetEventDocType(Orx::kDocSecurityEvent);
    return event;
  }

  std::shared_ptr<tktest::MemoryLog> log_ = std::make_shared<tktest::MemoryLog>();
  // Built from log_ and pointed to by state_, so it has to be declared between the two: members
  // are made in this order and destroyed in reverse.
  Comms::CommsContext context_{log_};
  Events::EventsPluginState state_;
  tktest::StandInProcessCache cache_;
  std::vector<VolumeRecord> records_;
};

// The logged records of a dispatch, decoded, with each document's own
// sequence number masked.
std::vector<std::string> LoggedDocuments(tktest::MemoryLog& log) {
  std::vector<std::string> documents;
  (void)log.ForEachRecord(
      [](const uint8_t* bytes, size_t size, const char*, int*, void* out) {
        const Comms::DocumentHandle document = Comms::DecodeDocumentRecord(bytes, size);
        // Static, so that a lambda without captures can use it and the pattern is compiled only
        // once. The results leave through the out pointer for the same reason.
        static const std::regex kSequence("\"sequence\":[0-9]+");
        // The index goes in front of the body so that two equal bodies sent to different indices
        // do not compare equal.
        static_cast<std::vector<std::string>*>(out)->push_back(
            document->index + " " + std::regex_replace(document->body, kSequence, "N"));
        return kStatusSuccess;
      },
      &documents);
  return documents;
}

// An event sent while nothing reads its document map (its text written
// straight from the record) and while an event filter that does not match
// it is loaded (its map built and read) is logged as the same document.
TEST_F(DispatchTest, TheTextRoadAndTheMapRoadLogTheSameDocument) {
  // The quotes and backslashes here, and the non-ASCII letter in the other two events, have to be
  // escaped and encoded alike by both writers.
  const std::shared_ptr<FileEvent> file = MakeFileEvent(1, u"C:\\dir\\a \"b\".txt", 1);
  EventUpdater::UpdateFileEvent(file.get());
  const std::shared_ptr<ProcessEvent> process =
      MakeProcessEvent(1, 1, u"C:\\bin\\tool.exe", u"\"C:\\bin\\tool.exe\" --x \u00e9");
  EventUpdater::UpdateProcessEvent(process.get());
  const std::shared_ptr<Event> events[] = {file, process, Security(4624, "logon \u00e9")};
  for (const std::shared_ptr<Event>& event : events) {
    ASSERT_EQ(QueueThread::SendEventDocument(state_, event), kStatusSuccess);
  }
  ASSERT_EQ(
      EventFilterList::LoadEventFilterList(
          tktest::ListFromJson(R"({"entries":[{"id":"f","field":"message","value":"nothing"}]})"),
          EventFilterList::kGlobal),
      kStatusSuccess);
  // The same event objects are sent again, now as maps. This works because the text road only
  // reads an event and leaves it complete.
  for (const std::shared_ptr<Event>& event : events) {
    ASSERT_EQ(QueueThread::SendEventDocument(state_, event), kStatusSuccess);
  }
  const std::vector<std::string> logged = LoggedDocuments(*log_);
  // Three events sent twice give six records, so the record at i and the one at i + 3 come from
  // the same event.
  ASSERT_EQ(logged.size(), 6u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(logged[i], logged[i + 3]) << i;
    // Guards against two documents that match only because both lack their common part.
    EXPECT_NE(logged[i].find("\"data_stream\":{"), std::string::npos) << logged[i];
  }
}

// The documents sent take consecutive sequence numbers when a trust list
// is loaded: the document each event's trust check builds (and the map
// road's document) is numbered only at its send, so no number is spent on
// a document never sent and the output's sequence has no gaps.
TEST_F(DispatchTest, DocumentsSentAfterATrustCheckTakeConsecutiveSequenceNumbers) {
  ASSERT_EQ(Trust::LoadTrustLists(nullptr, tktest::ListFromJson(
                                               R"({"entries":[{"id":"t","field":"process.name",
                                                  "value":"trusted.exe"}]})")),
            kStatusSuccess);
  // The trust check comes before the send, as it builds the document that must not use up a
  // number. A failed ASSERT leaves only this lambda, not the test; the count of six further down
  // catches a send that was missed.
  const auto send_checked = [this](int count) {
    for (int i = 0; i < count; ++i) {
      const std::shared_ptr<FileEvent> file = MakeFileEvent(1, u"C:\\dir\\checked.txt", 1);
      EventUpdater::UpdateFileEvent(file.get());
      const std::shared_ptr<Event> event = file;
      Quorvel::QuorvelMap unread;
      bool cached = false;
      ASSERT_FALSE(QueueThread::IsEventTrusted(state_, event, unread, cached, false));
      ASSERT_EQ(QueueThread::SendEventDocument(state_, event), kStatusSuccess);
    }
  };
  // A trust list does not count as a reader of the document map, so with only that list loaded the
  // text road is still taken.
  send_checked(3);  // the text road
  ASSERT_EQ(
      EventFilterList::LoadEventFilterList(
          tktest::ListFromJson(R"({"entries":[{"id":"f","field":"message","value":"nothing"}]})"),
          EventFilterList::kGlobal),
      kStatusSuccess);
  send_checked(3);  // the map road
  std::vector<uint64_t> sequences;
  (void)log_->ForEachRecord(
      [](const uint8_t* bytes, size_t size, const char*, int*, void* out) {
        const Comms::DocumentHandle document = Comms::DecodeDocumentRecord(bytes, size);
        // The group keeps just the digits. A body without a number adds nothing, which shows up as
        // fewer than six entries.
        static const std::regex kSequence("\"sequence\":([0-9]+)");
        std::smatch found;
        const std::string body = document->body;
        if (std::regex_search(body, found, kSequence)) {
          static_cast<std::vector<uint64_t>*>(out)->push_back(std::stoull(found[1].str()));
        }
        return kStatusSuccess;
      },
      &sequences);
  ASSERT_EQ(sequences.size(), 6u);
  for (size_t i = 1; i < sequences.size(); ++i) {
    // Only the steps are compared, not the first value: the counter does not belong to this
    // fixture, so its start depends on what ran before.
    EXPECT_EQ(sequences[i], sequences[i - 1] + 1) << i;
  }
}

TEST_F(DispatchTest, ListedSecurityEventsAreSentAndOthersOnlyWithDiagnosticFields) {
  ASSERT_EQ(QueueThread::SendEventDocument(state_, Security(4624)), kStatusSuccess);
  // 4663 is not among the listed ids, so with diagnostic fields off its emit bit is 0: it is
  // reported but not logged.
  ASSERT_EQ(QueueThread::SendEventDocument(state_, Security(4663)), kStatusSuccess);
  EXPECT_EQ(log_->RecordCount(), 1u);
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[0].kind, QueueThread::kVolumeSecurityEvents);
  EXPECT_FALSE(records_[0].suppressed);
  EXPECT_GT(records_[0].size, 0u);
  // A listed event carries no source name; an unlisted one gets "diagnostic_" and its id.
  EXPECT_EQ(records_[0].source, "");
  EXPECT_TRUE(records_[1].suppressed);
  EXPECT_TRUE(records_[1].diagnostic);
  EXPECT_EQ(records_[1].source, "diagnostic_4663");
  // The size comes from sampling: the first event of a source name is measured even though it is
  // not sent.
  EXPECT_GT(records_[1].size, 0u);

  state_.settings.emitDiagnosticFields.store(true);
  ASSERT_EQ(QueueThread::SendEventDocument(state_, Security(4663)), kStatusSuccess);
  EXPECT_EQ(log_->RecordCount(), 2u);
  EXPECT_FALSE(records_.back().suppressed);
  // The setting decides whether the event is sent, not how it is classed, so the report still says
  // diagnostic.
  EXPECT_TRUE(records_.back().diagnostic);
}

// One diagnostic event in 100 per source name is measured; the others
// report the running average.
TEST_F(DispatchTest, UnsentDiagnosticEventsAreSampledOneInAHundred) {
  const std::string large(400, 'x');
  // The count for this name is 0 and 0 % 100 is 0, so this large document is measured and becomes
  // the average.
  ASSERT_EQ(QueueThread::SendEventDocument(state_, Security(4663, large)), kStatusSuccess);
  const uint64_t first = records_.back().size;
  for (int i = 1; i < 100; ++i) {
    ASSERT_EQ(QueueThread::SendEventDocument(state_, Security(4663, "s")), kStatusSuccess);
    // Counts 1 to 99 are not measured. These small events report the large one's size, which shows
    // that the average is reused.
    EXPECT_EQ(records_.back().size, first) << i;
  }
  ASSERT_EQ(QueueThread::SendEventDocument(state_, Security(4663, "s")), kStatusSuccess);
  // At count 100 the small document is measured and the average becomes (first + small) / 2. It
  // falls below first but still includes the large document.
  EXPECT_LT(records_.back().size, first);  // the 101st was measured again
  // Another source name has its own sampling.
  ASSERT_EQ(QueueThread::SendEventDocument(state_, Security(4656, "s")), kStatusSuccess);
  EXPECT_EQ(records_.back().source, "diagnostic_4656");
  EXPECT_LT(records_.back().size, first);
  EXPECT_EQ(log_->RecordCount(), 0u);
}

TEST_F(DispatchTest, FilteredDocumentsAreSuppressedWithTheirSizeAndSampledOnesAreNotCounted) {
  ASSERT_EQ(
      EventFilterList::LoadEventFilterList(
          tktest::ListFromJson(R"({"entries":[{"id":"f","field":"message","value":"filtered"}]})"),
          EventFilterList::kGlobal),
      kStatusSuccess);
  // 4624 takes the sending path, where a filtered document is an ordinary outcome: the status is 0
  // and the report carries the size of the text already written.
  ASSERT_EQ(QueueThread::SendEventDocument(state_, Security(4624, "filtered")), kStatusSuccess);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_TRUE(records_[0].suppressed);
  EXPECT_GT(records_[0].size, 0u);
  // A sampled diagnostic document that is filtered answers -198 and is not
  // counted: the next event of that name is sampled again.
  EXPECT_EQ(QueueThread::SendEventDocument(state_, Security(4663, "filtered")),
            kStatusAlertIsWhitelisted);
  // The measuring path returns before the report, so the record of the 4624 event is still the
  // only one.
  EXPECT_EQ(records_.size(), 1u);
  ASSERT_EQ(QueueThread::SendEventDocument(state_, Security(4663, "kept")), kStatusSuccess);
  // The filtered event returned before the count was raised, so the count was still 0 and this
  // event was measured in its place. Had both been counted, the second would not have been
  // sampled.
  EXPECT_EQ(state_.diagnosticSamples["diagnostic_4663"].samples, 1u);
  EXPECT_EQ(log_->RecordCount(), 0u);
}

TEST_F(DispatchTest, EmitBitsDecideWhatIsSent) {
  auto pipe = MakeFileEvent(1, u"\\\\.\\pipe\\p");
  pipe->SetPipeType(u"NamedPipe");
  EventUpdater::UpdateFileEvent(pipe.get());
  ASSERT_EQ(QueueThread::SendEventDocument(state_, pipe), kStatusSuccess);
  // A file event with a pipe type is judged by the pipe bit instead of the file bit, and that bit
  // is not in the initial emit word.
  EXPECT_TRUE(records_.back().suppressed);
  state_.settings.emitWord.store(Events::kInitialSourceWord | Events::kEventBitPipe);
  ASSERT_EQ(QueueThread::SendEventDocument(state_, pipe), kStatusSuccess);
  EXPECT_FALSE(records_.back().suppressed);
  // The pipe has its own emit bit but is still counted among the file events.
  EXPECT_EQ(records_.back().kind, QueueThread::kVolumeFileEvents);

  // An API event whose flag is not emitted is still measured, under its name.
  auto api = std::make_shared<ApiEvent>();
  api->SetPid(1);
  api->SetApiName("VirtualAllocEx");
  // An API event brings its own emit bit. This one is not in the word set above, so the event is
  // measured but not sent.
  api->SetEventFlag(0x800000);
  EventUpdater::UpdateApiEvent(api.get());
  ASSERT_EQ(QueueThread::SendEventDocument(state_, api), kStatusSuccess);
  EXPECT_TRUE(records_.back().suppressed);
  EXPECT_EQ(records_.back().source, "VirtualAllocEx");
  EXPECT_GT(records_.back().size, 0u);
  EXPECT_EQ(records_.back().kind, QueueThread::kVolumeApiEvents);
  auto nameless = std::make_shared<ApiEvent>();
  nameless->SetEventFlag(0x800000);
  // The missing name is refused during routing, before the emit word is looked at, so there is no
  // report either.
  EXPECT_EQ(QueueThread::SendEventDocument(state_, nameless), kStatusUnexpectedFailure);

  tktest::LogCapture log(kLogError);
  auto bad_opcode = MakeProcessEvent(1, 18, u"C:\\p.exe");
  bad_opcode->SetEventDocType(Orx::kDocProcessEvent);
  ASSERT_EQ(QueueThread::SendEventDocument(state_, bad_opcode), kStatusSuccess);
  // An opcode without a name costs one logged error and gives the source name "unknown"; the event
  // is sent all the same.
  EXPECT_EQ(records_.back().source, "unknown");
  EXPECT_EQ(log.Count(kLogError, "Invalid opcode: 18"), 1u);
  auto termination = MakeProcessEvent(1, 2, u"C:\\p.exe");
  EventUpdater::UpdateProcessEvent(termination.get());
  ASSERT_EQ(QueueThread::SendEventDocument(state_, termination), kStatusSuccess);
  EXPECT_EQ(records_.back().source, "termination");
  // The three are the pipe once its bit was on, the process event with opcode 18 and the
  // termination. The first try with the pipe and both API events left no record.
  EXPECT_EQ(log_->RecordCount(), 3u);
}

TEST_F(DispatchTest, AFailedSendReportsNothingAndAnUnknownTypeIsRefused) {
  context_.shutdown = true;
  EXPECT_EQ(QueueThread::SendEventDocument(state_, MakeFileEvent(1, u"C:\\f")), kStatusCanceled);
  // A failing intake ends the dispatch before the report, so an event that was not delivered is
  // not counted as sent or as suppressed.
  EXPECT_TRUE(records_.empty());
  context_.shutdown = false;
  tktest::LogCapture log(kLogError);
  EXPECT_EQ(QueueThread::SendEventDocument(state_, std::make_shared<OddEvent>()),
            kStatusUnexpectedFailure);
  EXPECT_EQ(log.Count(kLogError, "Unknown event document to send, type: 6"), 1u);
  // A null event is refused before its type is read, with the same status as an unknown type but
  // without that log line.
  EXPECT_EQ(QueueThread::SendEventDocument(state_, nullptr), kStatusUnexpectedFailure);
  EXPECT_TRUE(records_.empty());
}

}  // namespace
