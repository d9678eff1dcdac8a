#include "comms/intake/send_document.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "comms/comms_test_util.h"
#include "comms/intake/document_record.h"
#include "core/logging/log_capture_test_util.h"

namespace {

using tktest::MakeDocument;
using tktest::MemoryLog;

class SendDocumentTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryLog> log_ = std::make_shared<MemoryLog>();
  Comms::CommsContext context_{log_};

  NimboStatus Send(const std::string& type, const std::string& dataset,
                   const std::string& kind = "event", uint32_t flags = 0) {
    Quorvel::QuorvelMap map;
    MakeDocument(map, type, dataset, kind);
    return Comms::SendDocument(context_, map, flags);
  }
};

TEST_F(SendDocumentTest, DataStreamTypeChoosesTheRoad) {
  struct Case {
    const char* type;
    bool logged;
  };
  const Case cases[] = {{"logs", true}, {".logs", true}, {"metrics", false}};
  for (const Case& c : cases) {
    const size_t records = log_->RecordCount();
    const uint64_t direct = context_.directQueue.Size();
    ASSERT_EQ(Send(c.type, "endpoint.events.process"), kStatusSuccess) << c.type;
    EXPECT_EQ(log_->RecordCount() - records, c.logged ? 1u : 0u) << c.type;
    EXPECT_EQ(context_.directQueue.Size() - direct, c.logged ? 0u : 1u) << c.type;
  }
  EXPECT_EQ(context_.lastLoggedId.size(), 24u);
  Comms::DocumentHandle direct;
  ASSERT_TRUE(context_.directQueue.TryPop(direct));
  EXPECT_EQ(direct->index, "metrics-endpoint.events.process-default");
  EXPECT_FALSE(direct->isLogs);
}

TEST_F(SendDocumentTest, RefusalsReportAStatusAndQueueNothing) {
  Quorvel::QuorvelMap no_namespace;
  (void)no_namespace.SetStringByPath("data_stream.type", true, "logs");
  (void)no_namespace.SetStringByPath("data_stream.dataset", true, "x");
  EXPECT_EQ(Comms::SendDocument(context_, no_namespace, 0), kStatusUnexpectedFailure);

  log_->refusePushes = true;
  EXPECT_EQ(Send("logs", "x"), kStatusQueueIsFullEventWasDropped);
  log_->refusePushes = false;

  // Over the storage limit logs documents are refused, others still go.
  context_.storageFull = true;
  EXPECT_EQ(Send("logs", "x"), kStatusTooBig);
  EXPECT_EQ(Send("metrics", "x"), kStatusSuccess);
  context_.storageFull = false;
  EXPECT_EQ(log_->RecordCount(), 0u);
  EXPECT_TRUE(context_.lastLoggedId.empty());

  // A full direct queue drops the document and still answers 0.
  context_.directQueue.SetMaxSize(1);
  EXPECT_EQ(Send("metrics", "x"), kStatusSuccess);
  EXPECT_EQ(context_.directQueue.Size(), 1u);

  context_.shutdown = true;
  EXPECT_EQ(Send("logs", "x"), kStatusCanceled);
  EXPECT_EQ(log_->RecordCount(), 0u);
}

NimboStatus FailToEncode(const Comms::DataStreamDocument&, std::string& out) {
  out.assign("part of a record");
  return kStatusUnexpectedFailure;
}

// A logs document whose record cannot be encoded (the encoder's buffer
// cannot grow) is refused to its producer with kStatusUnexpectedFailure and
// its "Dropped document" line, and nothing takes it for logged: the log
// holds no record, neither the last logged id nor a flush point moves, and
// the replay is not woken. The next document is taken as usual.
TEST_F(SendDocumentTest, ADocumentThatCannotBeEncodedIsRefusedAndRecordedAsLoggedNowhere) {
  ASSERT_EQ(Send("logs", "x", "event", Comms::kSendFlushPoint), kStatusSuccess);
  const std::string logged = context_.lastLoggedId;
  const size_t recent = context_.recent.size();
  {
    Mutex::SrwLockGuard hold(context_.sendSignal.lock, Mutex::SrwMode::kExclusive);
    context_.replayIdle = true;
    context_.replayNow = false;
  }
  context_.encodeRecord = &FailToEncode;
  tktest::LogCapture capture(kLogTrace);
  for (const char* kind : {"event", "alert"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(Send("logs", "x", kind, Comms::kSendFlushPoint), kStatusUnexpectedFailure);
  }
  EXPECT_EQ(capture.Count(kLogTrace, "Dropped document {"), 2u);
  EXPECT_EQ(log_->RecordCount(), 1u);
  EXPECT_EQ(context_.lastLoggedId, logged);
  EXPECT_EQ(context_.flushTargetId, logged);
  EXPECT_EQ(context_.recent.size(), recent);
  EXPECT_EQ(context_.droppedRejected.load(), 2u);
  {
    Mutex::SrwLockGuard hold(context_.sendSignal.lock, Mutex::SrwMode::kExclusive);
    EXPECT_TRUE(context_.replayIdle);
    EXPECT_FALSE(context_.replayNow);
  }
  // Documents of the direct road are not encoded.
  EXPECT_EQ(Send("metrics", "x"), kStatusSuccess);
  context_.encodeRecord = &Comms::EncodeDocumentRecord;
  ASSERT_EQ(Send("logs", "x"), kStatusSuccess);
  EXPECT_EQ(log_->RecordCount(), 2u);
  EXPECT_GT(context_.lastLoggedId, logged);
}

TEST_F(SendDocumentTest, FlushFlagSetsTheTargetAndALaterCallLeavesIt) {
  ASSERT_EQ(Send("logs", "x", "event", Comms::kSendFlushPoint), kStatusSuccess);
  const std::string target = context_.flushTargetId;
  EXPECT_EQ(target, context_.lastLoggedId);
  ASSERT_EQ(Send("logs", "x"), kStatusSuccess);
  EXPECT_EQ(context_.flushTargetId, target);
  EXPECT_NE(context_.lastLoggedId, target);
}

TEST_F(SendDocumentTest, LoggedRecordDecodesToTheDocument) {
  ASSERT_EQ(Send("logs", "endpoint.alerts", "alert"), kStatusSuccess);
  struct Found {
    Comms::DocumentHandle document;
    std::string id;
  } found;
  (void)log_->ForEachRecord(
      [](const uint8_t* bytes, uint64_t size, const char* id, int*, void* user) {
        auto* f = static_cast<Found*>(user);
        f->document = Comms::DecodeDocumentRecord(bytes, size);
        f->id.assign(id, 24);
        return kStatusSuccess;
      },
      &found);
  ASSERT_TRUE(found.document);
  EXPECT_EQ(found.id, found.document->id);
  EXPECT_TRUE(found.document->isAlert);
  EXPECT_EQ(found.document->index, "logs-endpoint.alerts-default");
  EXPECT_NE(found.document->body.find("\"kind\":\"alert\""), std::string::npos);
}

// A caller's own JSON text of the document is the body stored, and it is
// the body the intake makes itself; an empty text is made here.
TEST_F(SendDocumentTest, TheCallersJsonTextIsTheBodyItWouldHaveMade) {
  Quorvel::QuorvelMap map;
  MakeDocument(map, "logs", "endpoint.events.file", "event");
  std::string json;
  ASSERT_EQ(map.ToJson(json), kStatusSuccess);
  const std::string expected = json;
  std::string empty;
  ASSERT_EQ(Comms::SendDocument(context_, map, 0), kStatusSuccess);
  ASSERT_EQ(Comms::SendDocument(context_, map, 0, &json), kStatusSuccess);
  ASSERT_EQ(Comms::SendDocument(context_, map, 0, &empty), kStatusSuccess);
  std::vector<std::string> bodies;
  (void)log_->ForEachRecord(
      [](const uint8_t* bytes, uint64_t size, const char*, int*, void* user) {
        static_cast<std::vector<std::string>*>(user)->push_back(
            Comms::DecodeDocumentRecord(bytes, size)->body);
        return kStatusSuccess;
      },
      &bodies);
  ASSERT_EQ(bodies.size(), 3u);
  for (const std::string& body : bodies) EXPECT_EQ(body, expected);
}

// ---- Diagnostic alerts ------------------------------------------------

// A text whose document the intake must read as a map (a diagnostic alert,
// or any document for an output that reads maps) is handed back untouched,
// for the caller to send with its map: the intake never parses it back.
TEST_F(SendDocumentTest, ATextWhoseMapIsReadIsHandedBackUnparsed) {
  struct Case {
    const char* name;
    const char* dataset;
    const char* kind;
    int32_t output;
    NimboStatus status;
  } cases[] = {
      {"an event to the document store", "endpoint.events.process", "event",
       Comms::kClientLodestack, kStatusSuccess},
      {"a diagnostic alert", "endpoint.diagnostic.collection", "alert", Comms::kClientLodestack,
       kStatusNotSupported},
      {"an event to Kafka", "endpoint.events.process", "event", Comms::kClientKafka,
       kStatusNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<tktest::ScriptedClient>();
    client->outputType = c.output;
    tktest::InstallClient(context_, client);
    const std::string text = "{\"a\":1}";
    std::string json = text;
    const size_t records = log_->RecordCount();
    EXPECT_EQ(Comms::SendDocumentText(context_, json, ".logs", c.dataset, "default", c.kind, 0),
              c.status);
    const bool taken = c.status == kStatusSuccess;
    EXPECT_EQ(log_->RecordCount() - records, taken ? 1u : 0u);
    if (!taken) {
      EXPECT_EQ(json, text) << "the text is left for the caller";
    }
    EXPECT_EQ(context_.droppedRejected.load(), 0u);
  }
}

class DiagnosticAlertTest : public SendDocumentTest {
 protected:
  NimboStatus SendDiagnostic(const std::string& code, const std::string& rule,
                             Quorvel::QuorvelMap* out = nullptr) {
    Quorvel::QuorvelMap map;
    MakeDocument(map, ".logs", "endpoint.diagnostic.collection", "alert");
    if (!code.empty()) (void)map.SetStringByPath("event.code", true, code);
    if (!rule.empty()) (void)map.SetStringByPath("rule.id", true, rule);
    const NimboStatus status = Comms::SendDocument(context_, map, 0);
    if (out != nullptr) (void)out->CopyFrom(map);
    return status;
  }
  static uint64_t Counter(const Quorvel::QuorvelMap& map, const char* name) {
    uint64_t value = 0;
    if (map.GetU64ByPath(std::string("event.Ext.diagnostic_alert_rate.") + name, value) !=
        kStatusSuccess) {
      return ~0ull;
    }
    return value;
  }
};

TEST_F(DiagnosticAlertTest, BurstPerRuleAndCountersOfAnAdmittedAlert) {
  Quorvel::QuorvelMap first;
  ASSERT_EQ(SendDiagnostic("memory", "r1", &first), kStatusSuccess);
  EXPECT_EQ(Counter(first, "remaining_tokens"), 99u);
  EXPECT_EQ(Counter(first, "hits_code"), 1u);
  EXPECT_EQ(Counter(first, "hits_rule"), 1u);
  for (int i = 2; i <= 10; ++i) ASSERT_EQ(SendDiagnostic("memory", "r1"), kStatusSuccess);
  EXPECT_EQ(SendDiagnostic("memory", "r1"), kStatusTooBig);
  // Other rules are still admitted; the refusal used no token.
  Quorvel::QuorvelMap other;
  ASSERT_EQ(SendDiagnostic("memory", "", &other), kStatusSuccess);
  EXPECT_EQ(Counter(other, "remaining_tokens"), 89u);
  EXPECT_EQ(Counter(other, "hits_code"), 11u);
  EXPECT_EQ(Counter(other, "hits_rule"), ~0ull);

  EXPECT_EQ(SendDiagnostic("", "r2"), kStatusUnexpectedFailure);
  EXPECT_EQ(log_->RecordCount(), 11u);
}

// The body of an admitted alert is the text of its map as admitted, rate
// counters included, even when the caller hands the text of the map from
// before; a refused alert stores nothing.
TEST_F(DiagnosticAlertTest, TheBodyIsTheAdmittedMapsText) {
  context_.maxPerCode = 1;
  std::vector<std::string> expected;
  for (int i = 0; i < 2; ++i) {
    Quorvel::QuorvelMap map;
    MakeDocument(map, ".logs", "endpoint.diagnostic.collection", "alert");
    (void)map.SetStringByPath("event.code", true, "memory");
    std::string before;
    ASSERT_EQ(map.ToJson(before), kStatusSuccess);
    const NimboStatus sent = Comms::SendDocument(context_, map, 0, &before);
    if (i == 0) {
      ASSERT_EQ(sent, kStatusSuccess);
      std::string admitted;
      ASSERT_EQ(map.ToJson(admitted), kStatusSuccess);
      EXPECT_NE(admitted.find("\"hits_code\":1"), std::string::npos) << admitted;
      expected.push_back(admitted);
    } else {
      EXPECT_EQ(sent, kStatusTooBig);
    }
  }
  std::vector<std::string> bodies;
  (void)log_->ForEachRecord(
      [](const uint8_t* bytes, uint64_t size, const char*, int*, void* user) {
        static_cast<std::vector<std::string>*>(user)->push_back(
            Comms::DecodeDocumentRecord(bytes, size)->body);
        return kStatusSuccess;
      },
      &bodies);
  EXPECT_EQ(bodies, expected);
}

TEST_F(DiagnosticAlertTest, TotalLimitAndPerCodeLimitOfOne) {
  context_.maxPerRule = 254;
  context_.maxPerCode = 1;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(SendDiagnostic("c" + std::to_string(i), ""), kStatusSuccess) << i;
  }
  EXPECT_EQ(SendDiagnostic("fresh", ""), kStatusTooBig);
  // Other alerts never touch the limit.
  EXPECT_EQ(Send("logs", "endpoint.alerts", "alert"), kStatusSuccess);
}

}  // namespace

namespace {

struct RecordedVolume {
  int32_t kind;
  uint64_t bytes;
  std::string manifestType;
};
std::vector<RecordedVolume>& RecordedVolumes() {
  static std::vector<RecordedVolume> recorded;
  return recorded;
}
void RecordVolume(int32_t kind, uint64_t bytes, const std::string& manifest_type) {
  RecordedVolumes().push_back({kind, bytes, manifest_type});
}

// The document-volume monitor hears of every alert the intake queued, with
// its size and manifest type, and of nothing else.
TEST_F(DiagnosticAlertTest, QueuedAlertsAreCountedWithTheirManifestType) {
  RecordedVolumes().clear();
  Comms::SetAlertVolumeRecorder(context_, &RecordVolume);
  struct Case {
    const char* name;
    const char* type;
    const char* dataset;
    const char* kind;
    const char* manifestType;  // null: none in the document
    bool storageFull;
    int32_t volumeKind;  // 0: not counted
  };
  const Case cases[] = {
      {"an alert under a staged manifest", "logs", "endpoint.alerts", "alert", "beta", false, 9},
      {"an alert without manifest type", ".logs", "endpoint.alerts", "alert", nullptr, false, 9},
      {"a diagnostic alert", ".logs", "endpoint.diagnostic.collection", "alert", "stable", false,
       10},
      {"an event", "logs", "endpoint.events.process", "event", "beta", false, 0},
      {"an alert of the direct road", "metrics", "endpoint.alerts", "alert", "beta", false, 0},
      {"an alert refused for storage", "logs", "endpoint.alerts", "alert", "beta", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedVolumes().clear();
    context_.storageFull = c.storageFull;
    Quorvel::QuorvelMap map;
    MakeDocument(map, c.type, c.dataset, c.kind);
    (void)map.SetStringByPath("event.code", true, "memory_signature");
    if (c.manifestType != nullptr) {
      (void)map.SetStringByPath("Vodazere.policy.applied.artifacts.global.manifest_type", true,
                                c.manifestType);
    }
    const NimboStatus status = Comms::SendDocument(context_, map, 0);
    EXPECT_EQ(status, c.storageFull ? kStatusTooBig : kStatusSuccess);
    if (c.volumeKind == 0) {
      EXPECT_TRUE(RecordedVolumes().empty());
      continue;
    }
    ASSERT_EQ(RecordedVolumes().size(), 1u);
    EXPECT_EQ(RecordedVolumes()[0].kind, c.volumeKind);
    // The size of the map as it was queued (a diagnostic alert's counters
    // among it).
    EXPECT_EQ(RecordedVolumes()[0].bytes, map.DataSize());
    EXPECT_EQ(RecordedVolumes()[0].manifestType, c.manifestType == nullptr ? "" : c.manifestType);
  }
  context_.storageFull = false;
  Comms::SetAlertVolumeRecorder(context_, nullptr);
}

}  // namespace
