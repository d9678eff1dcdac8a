// The documents' JSON text written straight from the records
// (RecordCore::WriteDocumentText) against the text of the built document
// (ToJson): the same bytes for every kind, option and common part, the same
// facts the output intake reads, and the map path wherever the text writer
// cannot give the map's text.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "eventlib/api_event.h"
#include "eventlib/dns_event.h"
#include "eventlib/event_documents_test_util.h"
#include "eventlib/file_event.h"
#include "eventlib/process_event.h"
#include "policy/interfaces/document_builder_test_util.h"
#include "policy/sections/operation/comms_settings.h"
#include "policy/settings/process_identity.h"
#include "rules/common_schema/agent_state.h"
#include "rules/common_schema/document_skeletons_test_util.h"

namespace {

// The document's own number, the one byte the two texts may differ in.
std::string Masked(const std::string& json) {
  static const std::regex kSequence("\"sequence\":[0-9]+");
  return std::regex_replace(json, kSequence, "\"sequence\":N");
}

std::string MapText(RecordCore& record, bool first, bool hidden, bool stacks) {
  std::string json;
  EXPECT_EQ(record.ToJson(json, first, hidden, stacks), 0);
  return json;
}

// The skeletons installed over the facts of a test host, with the full host
// section (lists included) in event documents.
class EventText : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessIdentity::SetAgentId("5b1f0c3e-7d2a-4e11-9c0b-3f6a2d8e1a70");
    ProcessIdentity::SetHostId("c2d4e6f8-1a3b-4c5d-8e9f-0a1b2c3d4e5f");
    ProcessIdentity::SetExtendedHostInformation(true);
    Agent::HostFacts facts;
    facts.hostName = "WS-Finance-07";
    facts.hostNameLower = "ws-finance-07";
    facts.domain = "CORP";
    facts.ipAddresses = {"10.20.30.40", "fe80::1c2d:3e4f"};
    facts.macAddresses = {"00-1a-2b-3c-4d-5e"};
    facts.osVersion = "10.0.22631";
    facts.osPlatform = "windows";
    Agent::SetHostFacts(facts);
    PolicyComms::PublishDataStreams(PolicyComms::DefaultDataStreams());
    builder_.emplace(std::make_shared<tktest::NumberedSkeletonBuilder>());
  }
  void TearDown() override {
    builder_.reset();
    ProcessIdentity::SetAgentId("");
    ProcessIdentity::SetHostId("");
    ProcessIdentity::SetExtendedHostInformation(false);
    Orx::SetCustomFields(Quorvel::QuorvelMap());
    PolicyComms::PublishDataStreams(PolicyComms::PublishedDataStreams());
  }

  // The record's text both ways, with every option combination.
  static void ExpectSameText(RecordCore& record, bool masked) {
    for (int options = 0; options < 8; ++options) {
      SCOPED_TRACE(options);
      const bool first = (options & 1) != 0;
      const bool hidden = (options & 2) != 0;
      const bool stacks = (options & 4) != 0;
      const std::string built = MapText(record, first, hidden, stacks);
      std::string written = "old";
      DocumentTextFacts facts;
      ASSERT_TRUE(record.WriteDocumentText(written, facts, first, hidden, stacks));
      if (masked) {
        EXPECT_EQ(Masked(written), Masked(built));
        EXPECT_NE(written, built) << "each document takes its own sequence number";
      } else {
        EXPECT_EQ(written, built);
      }
    }
  }

 private:
  std::optional<tktest::ScopedDocumentBuilder> builder_;
};

TEST_F(EventText, EveryKindWithEveryFieldAndNoCommonPart) {
  for (const tktest::WalkClass& cls : tktest::WalkClasses()) {
    if (cls.kind != tktest::WalkClass::kEvent) continue;
    SCOPED_TRACE(cls.name);
    std::shared_ptr<RecordCore> record = tktest::FullRecord(cls.name);
    ASSERT_NE(record, nullptr);
    ExpectSameText(*record, false);
    // A fresh record: the always-written lists, the defaults.
    std::shared_ptr<RecordCore> fresh = cls.make();
    ExpectSameText(*fresh, false);
  }
}

// Every document kind's common part over every record kind: sections the
// record lacks, sections merged into its groups, skeleton values in place of
// the record's (event.kind, message, event.action over a list), lists with
// the skeleton's texts appended once.
TEST_F(EventText, EveryKindUnderEveryCommonPart) {
  for (const tktest::WalkClass& cls : tktest::WalkClasses()) {
    if (cls.kind != tktest::WalkClass::kEvent) continue;
    SCOPED_TRACE(cls.name);
    for (int32_t kind : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}) {
      SCOPED_TRACE(kind);
      std::shared_ptr<RecordCore> record = tktest::FullRecord(cls.name);
      auto& event = static_cast<Event&>(*record);
      event.SetEventDocType(kind);
      ExpectSameText(*record, true);
      event.SetEventCategory({"malware", "process", "malware"});
      event.SetEventTypeOrx({});
      ExpectSameText(*record, true);
    }
  }
}

TEST_F(EventText, PresentEmptyListsNestedRecordsAndTextsWithNuls) {
  DnsEvent record;
  record.SetProcessAncestry({});
  record.SetEventDocType(Orx::kDocNetworkEvent);
  ExpectSameText(record, true);
  ApiEvent api;
  api.SetDriverSignatures({});
  ExpectSameText(api, false);
  ProcessEvent process(true);
  process.SetCommandLine(std::u16string(u"a\0b\"c\\\n", 8));
  process.SetProcessPath(std::u16string(u"C:\\x\0tail", 9));
  process.SetEventDocType(Orx::kDocProcessEvent);
  ExpectSameText(process, true);
  // Backslashes, quotes, controls and text beyond ASCII, without a NUL.
  process.SetCommandLine(u"\"C:\\Program Files\\t\u00e9.exe\" --job \"a\\b\"\t\u4e2d");
  process.SetProcessPath(u"C:\\Program Files\\Vendor\\tool.exe");
  process.SetProcessName(u"tool\u007f\u0001.exe");
  process.SetUniquePid("id-\"quoted\"\\\x01-\xc3\xa9");
  ExpectSameText(process, true);
  // Long printable texts whose escapes fall on every offset, both widths.
  WString wide;
  std::string narrow;
  for (int i = 0; i < 700; ++i) {
    const char c = "a\\\"b\\"[i % 5];
    wide.push_back(static_cast<char16_t>(c));
    narrow.push_back(c);
  }
  process.SetCommandLine(wide);
  process.SetProcessPath(u"C:\\" + wide.substr(0, 255) + u".exe");
  process.SetUniquePid(narrow);
  ExpectSameText(process, true);
  // Present empty texts of both widths, and texts of exactly one block.
  process.SetProcessName(u"");
  process.SetUniquePid("");
  process.SetCommandLine(wide.substr(0, 128));
  ExpectSameText(process, true);
}

// Texts around the writer's blocks (eight wide units, sixteen bytes), each
// with one unit that needs more than narrowing or copying (or none) at every
// offset: the text is the map's either way.
TEST_F(EventText, TextsWithOneUnitToEscapeAnywhere) {
  const char16_t kUnits[] = {u'a', 0x01, 0x1F, 0x7F, 0x80, 0xE9, 0x4E2D, u'"', u'\\'};
  ProcessEvent process(true);
  process.SetEventDocType(Orx::kDocProcessEvent);
  for (const size_t length : {1u, 7u, 8u, 9u, 16u, 17u}) {
    for (const char16_t unit : kUnits) {
      for (size_t at = 0; at < length; ++at) {
        SCOPED_TRACE(testing::Message() << length << " " << static_cast<int>(unit) << " " << at);
        WString text(length, u'x');
        text[at] = unit;
        process.SetCommandLine(text);
        process.SetProcessPath(text);
        ExpectSameText(process, true);
      }
    }
  }
  // The same for narrow text around blocks of sixteen bytes.
  const char* const kPieces[] = {"a", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\"", "\\"};
  for (const size_t length : {1u, 15u, 16u, 17u, 32u, 33u}) {
    for (const char* piece : kPieces) {
      for (size_t at = 0; at < length; ++at) {
        SCOPED_TRACE(testing::Message() << length << " " << piece << " " << at);
        std::string text(length, 'x');
        text.replace(at, 1, piece);
        process.SetUniquePid(text);
        ExpectSameText(process, true);
      }
    }
  }
}

TEST_F(EventText, FactsAreWhatTheIntakeReadsFromTheDocument) {
  FileEvent record;
  record.SetEventDocType(Orx::kDocFileEvent);
  std::string json;
  DocumentTextFacts facts;
  ASSERT_TRUE(record.WriteDocumentText(json, facts, false, false, false));
  Quorvel::QuorvelMap document;
  ASSERT_EQ(document.FromJson(json, 0), 0);
  for (const auto& [path, value] : std::vector<std::pair<const char*, std::string_view>>{
           {"data_stream.type", facts.type},
           {"data_stream.dataset", facts.dataset},
           {"data_stream.namespace", facts.nameSpace},
           {"event.kind", facts.kind}}) {
    std::string text;
    ASSERT_EQ(document.GetStringByPath(path, text), 0) << path;
    EXPECT_EQ(text, value) << path;
    EXPECT_FALSE(text.empty()) << path;
  }
  // The facts keep their texts when the data streams change after them.
  const std::string dataset(facts.dataset);
  PolicyComms::PublishedDataStreams streams = PolicyComms::DefaultDataStreams();
  for (auto& [kind, name] : streams.datasets) name += ".moved";
  PolicyComms::PublishDataStreams(streams);
  DocumentTextFacts moved;
  ASSERT_TRUE(record.WriteDocumentText(json, moved, false, false, false));
  EXPECT_EQ(moved.dataset, dataset + ".moved");
  EXPECT_EQ(facts.dataset, dataset);
  // Without a common part the kind is the record's own.
  DnsEvent plain;
  plain.SetEventKind("signal");
  ASSERT_TRUE(plain.WriteDocumentText(json, facts, false, false, false));
  EXPECT_EQ(facts.kind, "signal");
  EXPECT_TRUE(facts.type.empty());
}

TEST_F(EventText, DocumentsTheWriterCannotGiveAreLeftToTheMap) {
  struct Case {
    const char* name;
    void (*prepare)(ProcessEvent&);
  };
  const Case cases[] = {
      {"an extra document",
       [](ProcessEvent& r) {
         Quorvel::QuorvelMap extra;
         (void)extra.SetString("labels", "x");
         r.SetExtraDocument(extra);
       }},
      {"text that needs repair", [](ProcessEvent& r) { r.SetEventKind("bad\xff"); }},
      {"a list text that needs repair",
       [](ProcessEvent& r) {
         r.SetEventCategory({"ok", "bad\xc0\x80"});
       }},
      {"UTF-16 with an unpaired surrogate",
       [](ProcessEvent& r) { r.SetProcessPath(std::u16string(1, char16_t{0xD800})); }},
      {"a document kind of no skeleton", [](ProcessEvent& r) { r.SetEventDocType(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessEvent record(true);
    c.prepare(record);
    const uint64_t before = Agent::NextDocumentSequence();
    std::string json;
    DocumentTextFacts facts;
    EXPECT_FALSE(record.WriteDocumentText(json, facts, false, false, false));
    EXPECT_EQ(Agent::NextDocumentSequence(), before + 1) << "a refused text takes no number";
  }
  // Custom fields, and another builder, are the map's to merge.
  ProcessEvent record(true);
  record.SetEventDocType(Orx::kDocProcessEvent);
  Quorvel::QuorvelMap custom;
  (void)custom.SetString("labels", "x");
  Orx::SetCustomFields(custom);
  std::string json;
  DocumentTextFacts facts;
  EXPECT_FALSE(record.WriteDocumentText(json, facts, false, false, false));
  Orx::SetCustomFields(Quorvel::QuorvelMap());
  EXPECT_TRUE(record.WriteDocumentText(json, facts, false, false, false));
  const std::shared_ptr<Orx::DocumentBuilder> ours = Orx::UseDocumentBuilder(nullptr);
  EXPECT_FALSE(record.WriteDocumentText(json, facts, false, false, false));
  (void)Orx::UseDocumentBuilder(ours);
}

TEST_F(EventText, EachTextTakesOneSequenceNumber) {
  FileEvent record;
  record.SetEventDocType(Orx::kDocFileEvent);
  std::string json;
  DocumentTextFacts facts;
  ASSERT_TRUE(record.WriteDocumentText(json, facts, false, false, false));
  const uint64_t next = Agent::NextDocumentSequence();
  ASSERT_TRUE(record.WriteDocumentText(json, facts, false, false, false));
  Quorvel::QuorvelMap document;
  ASSERT_EQ(document.FromJson(json, 0), 0);
  uint64_t sequence = 0;
  ASSERT_EQ(document.GetU64ByPath("event.sequence", sequence), 0);
  EXPECT_EQ(sequence, next + 1);
}

// Times written in turn, as a burst's events carry them: times within one
// millisecond, on either side of a millisecond, second and day boundary,
// the epoch itself, times before it and past the last one formatted, each
// give the text the map gives for it, whichever time came before.
TEST_F(EventText, EveryTimeHasItsOwnMillisecondWhateverCameBefore) {
  constexpr uint64_t kEpoch = 116444736000000000ull;
  constexpr uint64_t kDay = 864000000000ull;
  const uint64_t base = kEpoch + 19000 * kDay;  // a midnight
  const uint64_t times[] = {base,
                            base + 1,
                            base + 9999,
                            base + 10000,
                            base + 10001,
                            base - 1,
                            base - 10000,
                            base + 9999,
                            base + 10000000 - 1,
                            base + 10000000,
                            kEpoch,
                            kEpoch - 1,
                            1,
                            base + 1,
                            ~0ull,
                            base + 19999,
                            base + 20000,
                            base};
  for (const uint64_t time : times) {
    SCOPED_TRACE(time);
    FileEvent record;
    record.SetEventCreated(time);
    const std::string built = MapText(record, false, false, false);
    std::string written;
    DocumentTextFacts facts;
    ASSERT_TRUE(record.WriteDocumentText(written, facts, false, false, false));
    EXPECT_EQ(written, built);
  }
}

// The writer's buffer is the thread's and outlives each text: a short text
// after a long one, and a long one past the buffer's kept room, are each
// their own document and nothing of the one before.
TEST_F(EventText, EachTextIsItsOwnWhateverCameBefore) {
  FileEvent longer;
  longer.SetFilePath(u"C:\\Data\\" + WString(100000, u'x') + u".bin");
  FileEvent shorter;
  shorter.SetFilePath(u"C:\\a.txt");
  FileEvent middle;
  middle.SetFilePath(u"C:\\Users\\someone\\" + WString(2000, u'y') + u".docx");
  for (FileEvent* record : {&longer, &shorter, &middle, &shorter, &longer, &middle, &shorter}) {
    const std::string built = MapText(*record, false, false, false);
    std::string written;
    DocumentTextFacts facts;
    ASSERT_TRUE(record->WriteDocumentText(written, facts, false, false, false));
    EXPECT_EQ(written, built);
  }
}

}  // namespace
