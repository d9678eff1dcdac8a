#include "rules/common_schema/document_skeletons.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/whole_file_test_util.h"
#include "platform/system/platform_network.h"
#include "policy/apply/policy_apply.h"
#include "policy/apply/stored_policy.h"
#include "policy/interfaces/document_builder_test_util.h"
#include "policy/policy_config.h"
#include "policy/sections/operation/comms_settings.h"
#include "policy/settings/process_identity.h"
#include "rules/common_schema/agent_state.h"
#include "rules/common_schema/orx_utilities.h"
#include "rules/common_schema/test_host_test_util.h"
#include "tyq/event/data_element.h"

namespace {

std::string Text(const Quorvel::QuorvelMap& document, const char* path) {
  std::string value;
  return document.GetStringByPath(path, value) == kStatusSuccess ? value : "<none>";
}

uint64_t Sequence(const Quorvel::QuorvelMap& document) {
  uint64_t value = 0;
  EXPECT_EQ(document.GetU64ByPath("event.sequence", value), kStatusSuccess);
  return value;
}

std::filesystem::path Golden(const std::string& name) {
  return std::filesystem::path(TK_SOURCE_ROOT) / "rules" / "common_schema" / "testdata" / name;
}

// The agent as a test host knows it.
class SkeletonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessIdentity::SetAgentId("5b1f0c3e-7d2a-4e11-9c0b-3f6a2d8e1a70");
    tktest::SetTestHost();
    PolicyComms::PublishDataStreams(PolicyComms::DefaultDataStreams());
  }
  void TearDown() override {
    Agent::TEST_Reset();
    ProcessIdentity::SetAgentId("");
    ProcessIdentity::SetHostId("");
    ProcessIdentity::SetExtendedHostInformation(false);
    Features::SetFqdnEnabled(false);
    Orx::SetCustomFields(Quorvel::QuorvelMap());
    PolicyComms::PublishDataStreams(PolicyComms::PublishedDataStreams());
  }
};

// Every kind's skeleton against its golden document; the volatile fields
// (sequence number, build description) are masked. TK_UPDATE_GOLDEN=1
// rewrites the files.
TEST_F(SkeletonTest, EveryKindMatchesItsGoldenDocument) {
  const bool update = std::getenv("TK_UPDATE_GOLDEN") != nullptr;
  for (int32_t kind : {-1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}) {
    SCOPED_TRACE(kind);
    Quorvel::QuorvelMap document;
    ASSERT_EQ(Orx::BuildDocumentSkeleton(document, kind), kStatusSuccess);
    ASSERT_NE(Sequence(document), 0u);
    ASSERT_EQ(document.SetStringByPath("event.sequence", true, "<masked>"), kStatusSuccess);
    if (document.HasKey("agent")) {
      Quorvel::QuorvelMap agent;
      ASSERT_EQ(document.GetMap("agent", agent), kStatusSuccess);
      if (agent.HasKey("build")) {
        EXPECT_NE(Text(document, "agent.build.original").find("9.5.8"), std::string::npos);
        ASSERT_EQ(document.SetStringByPath("agent.build.original", true, "<masked>"),
                  kStatusSuccess);
      }
    }
    const std::string name = "skeleton_kind_" +
                             (kind < 0 ? "minus" + std::to_string(-kind) : std::to_string(kind)) +
                             ".json";
    if (update) {
      std::ofstream(Golden(name)) << document.ToJsonString() << "\n";
      continue;
    }
    Quorvel::QuorvelMap golden;
    ASSERT_EQ(golden.FromJson(tktest::ReadWholeLinuxFile(Golden(name).string()), 0), kStatusSuccess)
        << name;
    EXPECT_EQ(document.Compare(golden), 0) << name << "\n  built: " << document.ToJsonString()
                                           << "\n golden: " << golden.ToJsonString();
  }
}

TEST_F(SkeletonTest, KindZeroIsRefusedAndTakesNoSequenceNumber) {
  Quorvel::QuorvelMap first;
  ASSERT_EQ(Orx::BuildDocumentSkeleton(first, 5), kStatusSuccess);
  Quorvel::QuorvelMap refused;
  ASSERT_EQ(refused.SetString("kept", "yes"), kStatusSuccess);
  EXPECT_EQ(Orx::BuildDocumentSkeleton(refused, 0), kStatusUnexpectedFailure);
  EXPECT_EQ(refused.ToJsonString(), R"({"kept":"yes"})");
  Quorvel::QuorvelMap second;
  ASSERT_EQ(Orx::BuildDocumentSkeleton(second, 11), kStatusSuccess);
  EXPECT_EQ(Sequence(second), Sequence(first) + 1);
}

TEST_F(SkeletonTest, HostNameFollowsTheFqdnSwitchAndEventsTheExtendedSwitch) {
  Quorvel::QuorvelMap plain;
  ASSERT_EQ(Orx::BuildDocumentSkeleton(plain, 5), kStatusSuccess);
  Quorvel::QuorvelMap host;
  ASSERT_EQ(plain.GetMap("host", host), kStatusSuccess);
  std::vector<std::string> keys;
  ASSERT_EQ(host.GetKeys(keys), kStatusSuccess);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "os"}));
  EXPECT_EQ(Text(plain, "host.name"), "ws-finance-07");
  Quorvel::QuorvelMap os;
  ASSERT_EQ(host.GetMap("os", os), kStatusSuccess);
  EXPECT_EQ(os.ToJsonString(), R"({"type":"windows"})");

  Features::SetFqdnEnabled(true);
  ProcessIdentity::SetExtendedHostInformation(true);
  Quorvel::QuorvelMap extended;
  ASSERT_EQ(Orx::BuildDocumentSkeleton(extended, 5), kStatusSuccess);
  EXPECT_EQ(Text(extended, "host.name"), "ws-finance-07.corp.example");
  EXPECT_EQ(Text(extended, "host.hostname"), "WS-Finance-07") << "kept as stored";
  EXPECT_EQ(Text(extended, "host.os.Ext.variant"), "Windows 11 Pro");

  Agent::HostFacts facts = *Agent::GetHostFacts();
  facts.domain.clear();
  facts.ipAddresses.clear();
  Agent::SetHostFacts(facts);
  Quorvel::QuorvelMap no_domain;
  ASSERT_EQ(Orx::BuildDocumentSkeleton(no_domain, 10), kStatusSuccess);
  EXPECT_EQ(Text(no_domain, "host.domain"), "<none>");
  EXPECT_EQ(Text(no_domain, "host.ip"), "<none>") << "no empty list is written";
}

// Documents of one kind share the base built once for it: what is written
// into one document (values replaced, lists grown, sections filled) never
// reaches the next, and a new agent id reaches the next document at once.
TEST_F(SkeletonTest, WritingIntoADocumentLeavesTheNextDocumentsBaseAsItWas) {
  Quorvel::QuorvelMap first;
  ASSERT_EQ(Orx::BuildDocumentSkeleton(first, 10), kStatusSuccess);
  const std::string pristine = [&] {
    Quorvel::QuorvelMap copy;
    EXPECT_EQ(copy.CopyFrom(first), kStatusSuccess);
    EXPECT_EQ(copy.RemoveByPath("event.sequence"), kStatusSuccess);
    return copy.ToJsonString();
  }();
  ASSERT_EQ(first.SetStringByPath("host.name", false, "changed"), kStatusSuccess);
  Quorvel::QuorvelMap event;
  ASSERT_EQ(first.GetMap("event", event), kStatusSuccess);
  ASSERT_EQ(event.AppendString("category", "extra"), kStatusSuccess);
  Quorvel::QuorvelMap host;
  ASSERT_EQ(first.GetMap("host", host), kStatusSuccess);
  ASSERT_EQ(host.AppendString("ip", "192.0.2.7"), kStatusSuccess);
  Quorvel::QuorvelMap os;
  ASSERT_EQ(host.GetMap("os", os), kStatusSuccess);
  ASSERT_EQ(os.SetString("name", "Changed"), kStatusSuccess);
  ASSERT_EQ(os.SetString("added", "yes"), kStatusSuccess);

  Quorvel::QuorvelMap second;
  ASSERT_EQ(Orx::BuildDocumentSkeleton(second, 10), kStatusSuccess);
  ASSERT_EQ(second.RemoveByPath("event.sequence"), kStatusSuccess);
  EXPECT_EQ(second.ToJsonString(), pristine);

  ProcessIdentity::SetAgentId("0f0e0d0c-0b0a-4908-8706-050403020100");
  Quorvel::QuorvelMap third;
  ASSERT_EQ(Orx::BuildDocumentSkeleton(third, 10), kStatusSuccess);
  EXPECT_EQ(Text(third, "agent.id"), "0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_EQ(Text(third, "tarnvik.agent.id"), "0f0e0d0c-0b0a-4908-8706-050403020100");
}

TEST_F(SkeletonTest, EnrichmentAddsKeysButNeverOverridesTheBase) {
  Quorvel::QuorvelMap enrichment;
  ASSERT_EQ(enrichment.SetStringByPath("Custom.site", true, "north"), kStatusSuccess);
  ASSERT_EQ(enrichment.SetStringByPath("host.name", true, "spoofed"), kStatusSuccess);
  ASSERT_EQ(enrichment.SetStringByPath("labels.team", true, "blue"), kStatusSuccess);
  ASSERT_EQ(enrichment.SetStringByPath("labels.env", true, "enrichment"), kStatusSuccess);
  Orx::SetCustomFields(enrichment);

  Quorvel::QuorvelMap document;
  ASSERT_EQ(document.SetStringByPath("labels.env", true, "producer"), kStatusSuccess);
  ASSERT_EQ(document.SetStringByPath("host.name", true, "caller"), kStatusSuccess);
  ASSERT_EQ(document.AppendString("tags", "x"), kStatusSuccess);
  Quorvel::QuorvelMap event;
  ASSERT_EQ(document.GetOrAddMap("event", event), kStatusSuccess);
  ASSERT_EQ(event.AppendString("category", "process"), kStatusSuccess);
  ASSERT_EQ(Orx::BuildDocumentSkeleton(document, 1), kStatusSuccess);
  ASSERT_EQ(Orx::BuildDocumentSkeleton(document, 1), kStatusSuccess);
  EXPECT_EQ(Text(document, "Custom.site"), "north");
  EXPECT_EQ(Text(document, "labels.team"), "blue");
  EXPECT_EQ(Text(document, "labels.env"), "producer");
  EXPECT_EQ(Text(document, "host.name"), "ws-finance-07");
  std::vector<std::string> categories;
  ASSERT_EQ(event.GetStringList("category", categories), kStatusSuccess);
  EXPECT_EQ(categories, (std::vector<std::string>{"process", "malware", "intrusion_detection"}));
}

TEST_F(SkeletonTest, SectionHoldingTextIsSkippedAndTheRestWritten) {
  Quorvel::QuorvelMap document;
  ASSERT_EQ(document.SetString("agent", "text"), kStatusSuccess);
  ASSERT_EQ(document.SetStringByPath("event.category", true, "scalar"), kStatusSuccess);
  ASSERT_EQ(Orx::BuildDocumentSkeleton(document, 13), kStatusSuccess);
  EXPECT_EQ(Text(document, "agent"), "text");
  EXPECT_EQ(Text(document, "event.category"), "scalar");
  EXPECT_EQ(Text(document, "rule.ruleset"), "diagnostic");
  EXPECT_EQ(Text(document, "tarnvik.agent.id"), "5b1f0c3e-7d2a-4e11-9c0b-3f6a2d8e1a70");
}

// Until the output configuration publishes its table the documents carry
// the streams of a policy without data-stream settings; a published table
// wins, and a kind it lacks gets empty texts.
TEST_F(SkeletonTest, DataStreamsBeforeAndAfterTheOutputConfiguration) {
  PolicyComms::PublishDataStreams(PolicyComms::PublishedDataStreams());
  Quorvel::QuorvelMap before;
  ASSERT_EQ(Orx::BuildDocumentSkeleton(before, 11), kStatusSuccess);
  EXPECT_EQ(Text(before, "data_stream.dataset"), "endpoint.policy");
  EXPECT_EQ(Text(before, "data_stream.namespace"), "default");
  Agent::SetDataStreams({{11, "metrics"}}, {{11, "endpoint.policy"}}, {{11, "site-a"}});
  Quorvel::QuorvelMap after;
  ASSERT_EQ(Orx::BuildDocumentSkeleton(after, 11), kStatusSuccess);
  EXPECT_EQ(Text(after, "data_stream.namespace"), "site-a");
  EXPECT_EQ(Text(after, "event.dataset"), "endpoint.policy");
  Quorvel::QuorvelMap unlisted;
  ASSERT_EQ(Orx::BuildDocumentSkeleton(unlisted, 5), kStatusSuccess);
  EXPECT_EQ(Text(unlisted, "data_stream.type"), "") << "a kind the published table lacks";
}

// Documents built while the policy and the metadata feature replace what
// they refer to keep whole old or whole new values (the texts a document
// refers to stay alive with it).
TEST_F(SkeletonTest, DocumentsBuiltDuringReplacementsKeepWholeValues) {
  Agent::HostFacts first;
  first.hostName = std::string(40, 'a');
  first.osFull = first.hostName;
  Agent::SetHostFacts(first);
  std::atomic<bool> stop{false};
  std::thread writer([&stop] {
    for (int i = 0; !stop.load(); ++i) {
      Agent::HostFacts facts;
      facts.hostName = i % 2 == 0 ? std::string(40, 'a') : std::string(50, 'b');
      facts.osFull = facts.hostName;
      Agent::SetHostFacts(facts);
      Agent::SetDataStreams({{10, "metrics"}}, {{10, "endpoint.metadata"}},
                            {{10, i % 2 == 0 ? std::string(30, 'x') : std::string(20, 'y')}});
      ProcessIdentity::SetAgentId(i % 2 == 0 ? std::string(36, '1') : std::string(36, '2'));
    }
  });
  int mixed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string json;
    {
      Quorvel::QuorvelMap document;
      ASSERT_EQ(Orx::BuildDocumentSkeleton(document, 10), kStatusSuccess);
      json = document.ToJsonString();
      const std::string name = Text(document, "host.hostname");
      const std::string space = Text(document, "data_stream.namespace");
      const std::string id = Text(document, "agent.id");
      if ((name != std::string(40, 'a') && name != std::string(50, 'b')) ||
          (space != std::string(30, 'x') && space != std::string(20, 'y') && space != "default") ||
          (id.size() != 36) || Text(document, "host.os.full") != name ||
          Text(document, "tarnvik.agent.id") != id) {
        if (mixed++ == 0) ADD_FAILURE() << json;
      }
    }
    EXPECT_FALSE(json.empty());
  }
  stop = true;
  writer.join();
  EXPECT_EQ(mixed, 0);
}

// Through the builder in use, as the policy manager and the event
// conversion call it: nothing without one; the installed skeletons number
// only the document built to be sent as it is.
TEST_F(SkeletonTest, InstalledAsTheDocumentBuilder) {
  const std::shared_ptr<Orx::DocumentBuilder> previous = Orx::UseDocumentBuilder(nullptr);
  Quorvel::QuorvelMap none;
  const NimboStatus none_status = Orx::InitUnsentDocument(none, Orx::kDocMetadata);
  Orx::InstallDocumentSkeletons();
  Quorvel::QuorvelMap document;
  const NimboStatus status = Orx::InitDocument(document, Orx::kDocMetadata);
  Quorvel::QuorvelMap read_only;
  const NimboStatus read_only_status = Orx::InitReadOnlyDocument(read_only, Orx::kDocMetadata);
  Quorvel::QuorvelMap unsent;
  const NimboStatus unsent_status = Orx::InitUnsentDocument(unsent, Orx::kDocMetadata);
  Quorvel::QuorvelMap faked;
  NimboStatus faked_status = kStatusUnexpectedFailure;
  {
    // A builder of InitDocument alone (a test's fake) builds the read-only
    // documents too.
    const tktest::ScopedDocumentBuilder fake(
        [](Quorvel::QuorvelMap& made, int32_t) { return made.SetString("fake", "yes"); });
    faked_status = Orx::InitReadOnlyDocument(faked, Orx::kDocMetadata);
  }
  const bool skeletons_back =
      dynamic_cast<Orx::SkeletonDocumentBuilder*>(Orx::GetDocumentBuilder().get()) != nullptr;
  (void)Orx::UseDocumentBuilder(previous);
  EXPECT_EQ(none_status, kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_TRUE(none.IsEmpty());
  ASSERT_EQ(status, kStatusSuccess);
  EXPECT_EQ(Text(document, "event.action"), "endpoint_metadata");
  uint64_t sequence = 0;
  EXPECT_EQ(document.GetU64ByPath("event.sequence", sequence), kStatusSuccess);
  ASSERT_EQ(read_only_status, kStatusSuccess);
  EXPECT_EQ(Text(read_only, "event.action"), "endpoint_metadata");
  EXPECT_NE(read_only.GetU64ByPath("event.sequence", sequence), kStatusSuccess);
  ASSERT_EQ(unsent_status, kStatusSuccess);
  EXPECT_EQ(Text(unsent, "event.action"), "endpoint_metadata");
  EXPECT_NE(unsent.GetU64ByPath("event.sequence", sequence), kStatusSuccess);
  ASSERT_EQ(faked_status, kStatusSuccess);
  EXPECT_EQ(faked.ToJsonString(), R"({"fake":"yes"})");
  EXPECT_TRUE(skeletons_back) << "the fake's scope puts the skeletons back";
}

// A read-only document is the document BuildDocumentSkeleton makes (but its
// sequence number), for every kind, from an empty document and from one
// holding fields of its own (some under the skeleton's sections), with and
// without enrichment fields. It is never sent, so it takes no sequence
// number: the next document sent follows the last one without a gap (a
// creation's six trust documents made six gaps). Its "event" is its own, so
// a write into it leaves the next document's base as it was.
TEST_F(SkeletonTest, ReadOnlyDocumentsAreTheDocumentsTheBaseMakes) {
  const auto without_sequence = [](const Quorvel::QuorvelMap& document) {
    Quorvel::QuorvelMap copy;
    EXPECT_EQ(copy.CopyFrom(document), kStatusSuccess);
    (void)copy.RemoveByPath("event.sequence");
    return copy.ToJsonString();
  };
  const auto has_sequence = [](const Quorvel::QuorvelMap& document) {
    uint64_t value = 0;
    return document.GetU64ByPath("event.sequence", value) == kStatusSuccess;
  };
  const auto holding_fields = [] {
    Quorvel::QuorvelMap document;
    EXPECT_EQ(document.SetU64ByPath("process.pid", true, 4242), kStatusSuccess);
    EXPECT_EQ(document.SetStringByPath("event.code", true, "shellcode_thread"), kStatusSuccess);
    EXPECT_EQ(document.SetStringByPath("host.name", true, "caller"), kStatusSuccess);
    EXPECT_EQ(document.SetBoolByPath("kernel_trust_check", true, true), kStatusSuccess);
    return document;
  };
  Quorvel::QuorvelMap enrichment;
  ASSERT_EQ(enrichment.SetStringByPath("labels.team", true, "blue"), kStatusSuccess);
  ASSERT_EQ(enrichment.SetStringByPath("host.name", true, "spoofed"), kStatusSuccess);
  for (const bool enriched : {false, true}) {
    const Quorvel::QuorvelMap none;
    Orx::SetCustomFields(enriched ? enrichment : none);
    for (int32_t kind : {-1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}) {
      for (const bool with_fields : {false, true}) {
        SCOPED_TRACE(testing::Message() << "kind " << kind << (enriched ? ", enriched" : "")
                                        << (with_fields ? ", with fields" : ""));
        Quorvel::QuorvelMap made = with_fields ? holding_fields() : Quorvel::QuorvelMap();
        Quorvel::QuorvelMap read_only = with_fields ? holding_fields() : Quorvel::QuorvelMap();
        ASSERT_EQ(Orx::BuildDocumentSkeleton(made, kind), kStatusSuccess);
        ASSERT_EQ(Orx::BuildReadOnlyDocumentSkeleton(read_only, kind), kStatusSuccess);
        EXPECT_EQ(without_sequence(read_only), without_sequence(made));
        // It is never sent: it takes no sequence number, and the next
        // document built follows the last one sent without a gap.
        EXPECT_FALSE(has_sequence(read_only));
        Quorvel::QuorvelMap next;
        ASSERT_EQ(Orx::BuildDocumentSkeleton(next, kind), kStatusSuccess);
        EXPECT_EQ(Sequence(next), Sequence(made) + 1);
      }
    }
  }
  Orx::SetCustomFields(Quorvel::QuorvelMap());

  Quorvel::QuorvelMap before;
  ASSERT_EQ(Orx::BuildDocumentSkeleton(before, 1), kStatusSuccess);
  const std::string pristine = without_sequence(before);
  Quorvel::QuorvelMap first;
  ASSERT_EQ(Orx::BuildReadOnlyDocumentSkeleton(first, 1), kStatusSuccess);
  Quorvel::QuorvelMap event;
  ASSERT_EQ(first.GetMap("event", event), kStatusSuccess);
  ASSERT_EQ(event.SetString("action", "changed"), kStatusSuccess);
  Quorvel::QuorvelMap second;
  ASSERT_EQ(Orx::BuildReadOnlyDocumentSkeleton(second, 1), kStatusSuccess);
  Quorvel::QuorvelMap made;
  ASSERT_EQ(Orx::BuildDocumentSkeleton(made, 1), kStatusSuccess);
  EXPECT_EQ(without_sequence(second), pristine);
  EXPECT_EQ(without_sequence(made), pristine);
  EXPECT_EQ(Sequence(made), Sequence(before) + 1);
}

// A document whose send numbers it (an event's) is built as the base makes
// it but for the sequence number, and takes none.
TEST_F(SkeletonTest, AnUnsentDocumentTakesNoSequenceNumberUntilItsSend) {
  for (int32_t kind : {1, 2, 4, 9}) {
    SCOPED_TRACE(kind);
    Quorvel::QuorvelMap made;
    ASSERT_EQ(Orx::BuildDocumentSkeleton(made, kind), kStatusSuccess);
    Quorvel::QuorvelMap unsent;
    ASSERT_EQ(Orx::BuildUnsentDocumentSkeleton(unsent, kind), kStatusSuccess);
    uint64_t value = 0;
    EXPECT_NE(unsent.GetU64ByPath("event.sequence", value), kStatusSuccess);
    Quorvel::QuorvelMap copy;
    ASSERT_EQ(copy.CopyFrom(made), kStatusSuccess);
    ASSERT_EQ(copy.RemoveByPath("event.sequence"), kStatusSuccess);
    EXPECT_EQ(unsent.ToJsonString(), copy.ToJsonString());
    EXPECT_EQ(Agent::NextDocumentSequence(), Sequence(made) + 1);
  }
}

}  // namespace

namespace {

// The policy response as the policy manager builds it: the skeleton of kind
// 11 under the policy's own fields, and the computer's host name before the
// metadata feature has run.
// The JSON of a text skeleton's sections ("" for none), for a look at
// which inputs it was made of.
std::string TextJson(const std::shared_ptr<const Orx::SkeletonText>& text) {
  if (text == nullptr) return "";
  std::string json;
  for (const Orx::SkeletonText::Node& node : text->members) json += node.keyJson + node.json;
  return json;
}

// Each publisher of a skeleton input, published between two documents: the
// second document sees it, built on the thread that built the first (which
// keeps its own copies of the inputs) as well as on one that built none.
TEST_F(SkeletonTest, APublishBetweenTwoDocumentsIsSeenByTheSecond) {
  struct Case {
    const char* name;
    std::function<void()> publish;
    const char* path;      // in the event document built after it (null: the same document)
    const char* expected;  // its text there
    bool textSkeleton;     // whether SkeletonTextOf still serves the kind
  };
  const Case cases[] = {
      {"agent id", [] { ProcessIdentity::SetAgentId("agent-after"); }, "agent.id", "agent-after",
       true},
      {"host id", [] { ProcessIdentity::SetHostId("host-after"); }, "host.id", "host-after", true},
      {"extended host switch", [] { ProcessIdentity::SetExtendedHostInformation(true); },
       "host.hostname", "WS-Finance-07", true},
      {"FQDN switch", [] { Features::SetFqdnEnabled(true); }, "host.name",
       "ws-finance-07.corp.example", true},
      {"host facts",
       [] {
         Agent::HostFacts facts = *Agent::GetHostFacts();
         facts.hostName = "WS-Renamed-02";
         Agent::SetHostFacts(facts);
       },
       "host.name", "ws-renamed-02", true},
      {"data-stream table",
       [] {
         PolicyComms::PublishedDataStreams streams = PolicyComms::DefaultDataStreams();
         streams.datasets[Orx::kDocProcessEvent] = "endpoint.events.renamed";
         PolicyComms::PublishDataStreams(streams);
       },
       "data_stream.dataset", "endpoint.events.renamed", true},
      {"custom fields",
       [] {
         Quorvel::QuorvelMap fields;
         ASSERT_EQ(fields.SetStringByPath("labels.team", true, "blue"), kStatusSuccess);
         Orx::SetCustomFields(fields);
       },
       "labels.team", "blue", false},
      {"builder in use",
       [] {
         (void)Orx::UseDocumentBuilder(std::make_shared<tktest::FakeDocumentBuilder>(nullptr));
       },
       nullptr, "", false},
  };
  struct Seen {
    std::string value;
    std::string textJson;
  };
  const auto build = [](const char* path) {
    Seen seen;
    Quorvel::QuorvelMap document;
    EXPECT_EQ(Orx::BuildDocumentSkeleton(document, Orx::kDocProcessEvent), kStatusSuccess);
    seen.value = path == nullptr ? "" : Text(document, path);
    seen.textJson = TextJson(Orx::SkeletonTextOf(Orx::kDocProcessEvent));
    return seen;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<Orx::DocumentBuilder> builder = Orx::GetDocumentBuilder();
    Orx::InstallDocumentSkeletons();
    std::promise<void> first_built;
    std::promise<void> published;
    std::shared_future<void> published_seen = published.get_future().share();
    Seen worker_before;
    Seen worker_after;
    std::thread worker([&] {
      worker_before = build(c.path);
      first_built.set_value();
      published_seen.wait();
      worker_after = build(c.path);
    });
    const Seen before = build(c.path);
    first_built.get_future().wait();
    c.publish();
    published.set_value();
    worker.join();
    const Seen after = build(c.path);
    const Seen fresh = std::async(std::launch::async, [&] { return build(c.path); }).get();

    if (c.path != nullptr) {
      EXPECT_NE(before.value, c.expected) << "the case changes nothing";
    }
    EXPECT_EQ(worker_before.value, before.value);
    ASSERT_FALSE(before.textJson.empty());
    EXPECT_EQ(worker_before.textJson, before.textJson);
    const std::string expected_text = std::string("\"") + c.expected + "\"";
    for (const Seen* seen : std::initializer_list<const Seen*>{&worker_after, &after, &fresh}) {
      EXPECT_EQ(seen->value, c.expected);
      if (c.textSkeleton) {
        EXPECT_NE(seen->textJson.find(expected_text), std::string::npos) << seen->textJson;
      } else {
        EXPECT_EQ(seen->textJson, "") << "no text skeleton after the publish";
      }
    }
    (void)Orx::UseDocumentBuilder(builder);
    TearDown();
    SetUp();
  }
}

// The host entries of a rule document as text: names and values, objects
// in braces, lists in brackets.
std::string RuleText(const TyqLib::DataElement& value);

std::string RuleEntriesText(const std::vector<TyqLib::DataEntry>& entries) {
  std::string out = "{";
  for (const TyqLib::DataEntry& entry : entries) {
    if (out.size() > 1) out += ",";
    out += entry.name + ":" + RuleText(entry.value);
  }
  return out + "}";
}

std::string RuleText(const TyqLib::DataElement& value) {
  switch (value.kind()) {
    case TyqLib::kDataString:
      return "\"" + value.AsString() + "\"";
    case TyqLib::kDataObject:
      return RuleEntriesText(value.AsObject());
    case TyqLib::kDataList: {
      std::string out = "[";
      for (const TyqLib::DataElement& element : value.AsList()) {
        if (out.size() > 1) out += ",";
        out += RuleText(element);
      }
      return out + "]";
    }
    default:
      return "?";
  }
}

std::string HostRuleText() {
  std::vector<TyqLib::DataEntry> host;
  Orx::BuildHostRuleObject(host);
  return RuleEntriesText(host);
}

// A rule document's host entries are those of the identity and facts in
// force when it is made, on the thread that made the entries before the
// publish, on this one, and on a thread that never made any.
TEST_F(SkeletonTest, TheRuleHostEntriesFollowEveryPublish) {
  const std::string kArchitecture = std::string("architecture:\"") + Host::GetArchitecture() + "\"";
  const std::string kTestHost =
      "{" + kArchitecture +
      ",hostname:\"WS-Finance-07\",id:\"c2d4e6f8-1a3b-4c5d-8e9f-0a1b2c3d4e5f\","
      "ip:[\"10.20.30.40\",\"fe80::1c2d:3e4f\"],mac:[\"00-1a-2b-3c-4d-5e\"],"
      "name:\"WS-Finance-07\",os:{Ext:{variant:\"Windows 11 Pro\"},family:\"windows\","
      "full:\"Windows 11 Pro 10.0.22631\",kernel:\"10.0.22631.3447 (WinBuild.160101.0800)\","
      "name:\"Windows\",platform:\"windows\",type:\"windows\",version:\"10.0.22631\"}}";
  ASSERT_EQ(HostRuleText(), kTestHost);
  const auto with_facts = [](const std::function<void(Agent::HostFacts&)>& change) {
    return [change] {
      Agent::HostFacts facts = *Agent::GetHostFacts();
      change(facts);
      Agent::SetHostFacts(facts);
    };
  };
  struct Case {
    const char* name;
    std::function<void()> publish;
    const char* before;  // a text in the entries before the publish (every one of it)
    const char* after;   // what stands in its place after it
  };
  const Case cases[] = {
      {"host id", [] { ProcessIdentity::SetHostId("host-after"); },
       "id:\"c2d4e6f8-1a3b-4c5d-8e9f-0a1b2c3d4e5f\"", "id:\"host-after\""},
      {"host name", with_facts([](Agent::HostFacts& f) { f.hostName = "WS-Renamed-02"; }),
       "\"WS-Finance-07\"", "\"WS-Renamed-02\""},
      {"addresses", with_facts([](Agent::HostFacts& f) { f.ipAddresses = {"192.0.2.9"}; }),
       "ip:[\"10.20.30.40\",\"fe80::1c2d:3e4f\"]", "ip:[\"192.0.2.9\"]"},
      {"no addresses", with_facts([](Agent::HostFacts& f) { f.macAddresses.clear(); }),
       "mac:[\"00-1a-2b-3c-4d-5e\"]", "mac:[]"},
      {"os", with_facts([](Agent::HostFacts& f) { f.osFull = "Windows 11 Enterprise 10.0.26100"; }),
       "full:\"Windows 11 Pro 10.0.22631\"", "full:\"Windows 11 Enterprise 10.0.26100\""},
      {"same facts again", with_facts([](Agent::HostFacts&) {}), "name:\"WS-Finance-07\",os",
       "name:\"WS-Finance-07\",os"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> first_built;
    std::promise<void> published;
    std::shared_future<void> published_seen = published.get_future().share();
    std::string worker_before;
    std::string worker_after;
    std::thread worker([&] {
      worker_before = HostRuleText();
      first_built.set_value();
      published_seen.wait();
      worker_after = HostRuleText();
    });
    const std::string before = HostRuleText();
    first_built.get_future().wait();
    c.publish();
    published.set_value();
    worker.join();
    const std::string after = HostRuleText();
    const std::string fresh = std::async(std::launch::async, HostRuleText).get();

    EXPECT_EQ(before, kTestHost);
    EXPECT_EQ(worker_before, kTestHost);
    std::string expected = kTestHost;
    ASSERT_NE(expected.find(c.before), std::string::npos);
    for (size_t at = expected.find(c.before); at != std::string::npos;
         at = expected.find(c.before, at + std::strlen(c.after))) {
      expected.replace(at, std::strlen(c.before), c.after);
    }
    EXPECT_EQ(after, expected);
    EXPECT_EQ(worker_after, expected);
    EXPECT_EQ(fresh, expected);
    TearDown();
    SetUp();
  }
}

// The entries are appended to those the caller collected already.
TEST_F(SkeletonTest, TheRuleHostEntriesAreAppended) {
  std::vector<TyqLib::DataEntry> host;
  host.push_back({"aaa", TyqLib::DataElement("kept")});
  Orx::BuildHostRuleObject(host);
  Orx::BuildHostRuleObject(host);
  ASSERT_EQ(host.size(), 15u);
  EXPECT_EQ(host[0].name, "aaa");
  EXPECT_EQ(RuleText(host[0].value), "\"kept\"");
  EXPECT_EQ(host[1].name, "architecture");
  EXPECT_EQ(host[8].name, "architecture");
  EXPECT_EQ(RuleText(host[7].value), RuleText(host[14].value));
}

TEST(PolicyResponseSkeletonTest, PolicyChangeDocumentCarriesTheSkeletonAndThePolicyFields) {
  Agent::TEST_Reset();
  const std::shared_ptr<Orx::DocumentBuilder> previous = Orx::UseDocumentBuilder(nullptr);
  Orx::InstallDocumentSkeletons();
  Quorvel::QuorvelMap response;
  ASSERT_EQ(response.SetString("id", "p-1"), kStatusSuccess);
  ASSERT_EQ(response.SetString("status", "success"), kStatusSuccess);
  Quorvel::QuorvelMap document;
  const NimboStatus status = PolicyApply::BuildPolicyChangeDocument(document, response);
  (void)Orx::UseDocumentBuilder(previous);
  ASSERT_EQ(status, kStatusSuccess);
  std::string computer;
  ASSERT_EQ(PlatformNetwork::GetComputerName(winemu::ComputerNameDnsHostname, computer),
            kStatusSuccess);
  EXPECT_EQ(Text(document, "host.hostname"), computer);
  EXPECT_EQ(Text(document, "event.kind"), "state");
  EXPECT_EQ(Text(document, "event.action"), "endpoint_policy_response");
  EXPECT_EQ(Text(document, "data_stream.dataset"), "endpoint.policy");
  EXPECT_EQ(Text(document, "agent.type"), "endpoint");
  EXPECT_EQ(Text(document, "message"), "Vodazere policy change");
  EXPECT_EQ(Text(document, "Vodazere.policy.applied.id"), "p-1");
  EXPECT_EQ(Text(document, "event.id").size(), 24u) << "the policy's own stamps stay";
  EXPECT_NE(Text(document, "@timestamp"), "<none>");
}

}  // namespace
