// The events queue's trust check on the part of an event's document the
// loaded lists read: for every list and event it gives the answer the lists
// give on the event's whole document, before and after the enrichment, and
// it leaves the event's cached document alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "eventlib/categoriser/categorise_test_util.h"
#include "eventlib/record_walk_cases.h"
#include "eventlib/registry_event.h"
#include "events/queue/queue_test_util.h"
#include "events/queue/queue_thread.h"
#include "events/state/events_plugin_state.h"
#include "policy/interfaces/document_builders.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "rules/common_schema/document_skeletons.h"

namespace {

using tktest::ListFromJson;

class TrustDocumentTest : public testing::Test {
 protected:
  // The program's common part (agent, data stream, the event's module and
  // dataset) is written into every document of a kind.
  void SetUp() override {
    previous_ = Orx::UseDocumentBuilder(std::make_shared<Orx::SkeletonDocumentBuilder>());
  }
  void TearDown() override {
    PolicyLists::TEST_ResetAll();
    (void)Orx::UseDocumentBuilder(previous_);
  }

  // The lists' answer on the event's whole document, as the trust check
  // gave it before it built parts.
  bool WholeDocumentAnswer(Event& event, bool hidden, bool stacks) {
    Quorvel::QuorvelMap document;
    EXPECT_EQ(event.GetDocument(document, false, hidden, stacks), kStatusSuccess);
    return (Trust::HasAncestorTrustList() && Trust::IsTrustedAncestor(document)) ||
           (Trust::HasTrustLists() && Trust::IsTrusted(document));
  }

  // The check's answer on the part the lists read; the event's cached
  // document is neither built nor read for it.
  bool PartAnswer(const std::shared_ptr<Event>& event) {
    Quorvel::QuorvelMap unread;
    bool cached_trust = true;
    const uint64_t rebuilds = event->RebuildCount();
    const bool trusted = QueueThread::IsEventTrusted(state_, event, unread, cached_trust,
                                                     QueueThread::TrustRead::kPart);
    EXPECT_FALSE(cached_trust);
    EXPECT_TRUE(unread.IsEmpty());
    EXPECT_EQ(event->RebuildCount(), rebuilds) << "the whole document was built";
    return trusted;
  }

  Events::EventsPluginState state_;
  std::shared_ptr<Orx::DocumentBuilder> previous_;
};

// Every field an event writes into its document, its own or a base field:
// a list that asks whether its key exists trusts the event on the whole
// document, and so on the part (a field the part build left out, a key of
// the common part or an option's field among them, would fail it). The
// diagnostic and call-stack options are on, so every gated field is
// written.
TEST_F(TrustDocumentTest, EveryKeyAListReadsHoldsInThePart) {
  state_.settings.emitDiagnosticFields.store(true);
  state_.settings.emitCallStacksInEvents.store(true);
  const std::vector<tktest::WalkClass>& classes = tktest::WalkClasses();
  const std::vector<tktest::WalkField>& fields = tktest::WalkFields();
  size_t checked = 0;
  for (size_t class_index = 0; class_index < classes.size(); ++class_index) {
    if (classes[class_index].kind != tktest::WalkClass::kEvent) continue;
    for (const tktest::WalkField& field : fields) {
      const tktest::WalkClass& owner = classes[field.class_index];
      if (field.class_index != class_index && owner.kind != tktest::WalkClass::kRoot) continue;
      if ((field.flags & tktest::WalkField::kNoDoc) != 0 || field.key[0] == 0) continue;
      SCOPED_TRACE(testing::Message() << classes[class_index].name << " " << field.name);
      std::shared_ptr<RecordCore> made = classes[class_index].make();
      auto event = std::static_pointer_cast<Event>(made);
      field.set(*event);
      Quorvel::QuorvelMap whole;
      ASSERT_EQ(event->GetDocument(whole, false, true, true), kStatusSuccess);
      if (!tktest::HasPath(whole, field.key)) continue;  // a value the writer leaves out
      const std::string list = std::string(R"({"entries":[{"id":"k","type":"simple","entries":[)") +
                               R"({"type":"exists","field":")" + field.key + R"("}]}]})";
      ASSERT_EQ(Trust::LoadTrustLists(ListFromJson(list), nullptr), kStatusSuccess);
      const bool whole_answer = WholeDocumentAnswer(*event, true, true);
      EXPECT_EQ(PartAnswer(event), whole_answer);
      if (whole_answer) ++checked;
    }
  }
  // Each key read by a list that holds on the whole document.
  EXPECT_GT(checked, 200u);
}

// Lists by the keys they read, against events of each kind, before and
// after the enrichment (the categoriser: it writes the event's category,
// type and action and the file's extension). Each case states the answer,
// so no row passes by both paths failing alike.
TEST_F(TrustDocumentTest, ListsTimesEventsGiveTheWholeDocumentsAnswer) {
  const auto file = [] {
    auto event = tktest::MakeFileEvent(4100, u"C:\\Data\\report.docx", 1);
    event->SetProcessPath(u"C:\\Tools\\editor.exe");
    event->SetProcessName(u"editor.exe");
    return std::shared_ptr<Event>(event);
  };
  const auto network = [] {
    auto event = tktest::MakeNetworkEvent(4100, 12, u"10.0.0.5", 50000, u"93.184.216.34", 443);
    event->SetProcessPath(u"C:\\Tools\\browser.exe");
    return std::shared_ptr<Event>(event);
  };
  const auto process = [] {
    auto event = tktest::MakeProcessEvent(4100, 1, u"C:\\Tools\\editor.exe", u"editor.exe -x");
    event->SetProcessName(u"editor.exe");
    return std::shared_ptr<Event>(event);
  };
  const auto registry = [] {
    auto event = std::make_shared<RegistryEvent>();
    event->SetPid(4100);
    event->SetOpcode(1);
    event->SetKeyPath(u"HKLM\\Software\\Vendor");
    event->SetProcessPath(u"C:\\Tools\\editor.exe");
    return std::shared_ptr<Event>(event);
  };
  const std::string editor = R"("value":"C:\\Tools\\editor.exe")";
  struct Case {
    const char* what;
    std::string user;    // the user list (entries)
    std::string global;  // the global list; empty: none loaded
    std::shared_ptr<Event> (*make)();
    bool before;  // the answer before the enrichment
    bool after;   // and after it
  };
  using Make = std::shared_ptr<Event> (*)();
  const Make file_event = +file;
  const Make network_event = +network;
  const Make process_event = +process;
  const Make registry_event = +registry;
  const std::string by_path = R"([{"id":"p","field":"process.executable",)" + editor + "}]";
  const std::string by_file = R"([{"id":"f","field":"file.path","value":"C:\\Data\\report.docx"}])";
  const std::string by_port =
      R"([{"id":"n","type":"simple","entries":[{"type":"exact","field":"destination.port",)"
      R"("operator":"included","value":"443"}]}])";
  const std::string by_key =
      R"([{"id":"r","field":"registry.path","value":"HKLM\\Software\\Vendor"}])";
  // event.category is the enrichment's, and so is file.extension.
  const std::string by_category =
      R"([{"id":"c","type":"simple","entries":[{"type":"exact","field":"process.executable",)"
      R"("operator":"included",)" +
      editor +
      R"(},{"type":"exact","field":"event.category",)"
      R"("operator":"included","value":"file"}]}])";
  const std::string unenriched =
      R"([{"id":"u","type":"simple","entries":[{"type":"does_not_exist","field":"file.extension"},)"
      R"({"type":"exact","field":"process.executable","operator":"included",)" +
      editor + "}]}]";
  // A reference reads its own key too: the process's name against the file's.
  const std::string by_reference =
      R"([{"id":"x","type":"simple","entries":[{"type":"ref_exact_caseless",)"
      R"("field":"process.name","operator":"included","value":"file.name"}]}])";
  // event.module is the common part's, which the enrichment's kind brings.
  const std::string by_module =
      R"([{"id":"m","type":"simple","entries":[{"type":"exact","field":"event.module",)"
      R"("operator":"included","value":"endpoint"},{"type":"exact","field":"data_stream.type",)"
      R"("operator":"included","value":"logs"}]}])";
  const std::string ancestor =
      R"([{"id":"a","trust_descendants":true,"field":"process.executable",)" + editor + "}]";
  const std::string other = R"([{"id":"o","field":"process.executable","value":"C:\\x.exe"}])";
  const std::vector<Case> cases = {
      {"path/file", by_path, "", file_event, true, true},
      {"path/network", by_path, "", network_event, false, false},
      {"path/process", by_path, "", process_event, true, true},
      {"path/registry", by_path, "", registry_event, true, true},
      {"file/file", by_file, "", file_event, true, true},
      {"file/process", by_file, "", process_event, false, false},
      {"port/network", by_port, "", network_event, true, true},
      {"port/file", by_port, "", file_event, false, false},
      {"key/registry", by_key, "", registry_event, true, true},
      {"category/file", by_category, "", file_event, false, true},
      {"category/registry", by_category, "", registry_event, false, false},
      {"unenriched/file", unenriched, "", file_event, true, false},
      {"reference/file", by_reference, "", file_event, false, false},
      {"module/file", by_module, "", file_event, false, true},
      {"module/network", by_module, "", network_event, false, true},
      {"global/file", other, by_file, file_event, true, true},
      {"global/network", other, by_port, network_event, true, true},
      {"ancestor/process", ancestor, "", process_event, true, true},
      {"ancestor/file", ancestor, "", file_event, true, true},
      {"neither/file", other, other, file_event, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PolicyLists::TEST_ResetAll();
    ASSERT_EQ(Trust::LoadTrustLists(
                  ListFromJson(R"({"entries":)" + c.user + "}"),
                  c.global.empty() ? nullptr : ListFromJson(R"({"entries":)" + c.global + "}")),
              kStatusSuccess);
    std::shared_ptr<Event> event = c.make();
    EXPECT_EQ(WholeDocumentAnswer(*event, false, false), c.before);
    EXPECT_EQ(PartAnswer(event), c.before);
    ASSERT_EQ(tktest::CategoriseByKind(event), kStatusSuccess);
    EXPECT_EQ(WholeDocumentAnswer(*event, false, false), c.after);
    EXPECT_EQ(PartAnswer(event), c.after);
  }
}

// The file's name equal to the process's: the reference holds on the part
// only when both keys are built.
TEST_F(TrustDocumentTest, AReferenceReadsBothItsKeys) {
  ASSERT_EQ(
      Trust::LoadTrustLists(ListFromJson(R"({"entries":[{"id":"x","type":"simple","entries":[)"
                                         R"({"type":"ref_exact_caseless","field":"process.name",)"
                                         R"("operator":"included","value":"file.name"}]}]})"),
                            nullptr),
      kStatusSuccess);
  const Trust::DocumentReads reads = Trust::GetDocumentReads();
  EXPECT_FALSE(reads.whole);
  EXPECT_EQ(reads.keys, (std::vector<std::string>{"process", "file"}));
  auto file = tktest::MakeFileEvent(4100, u"C:\\Data\\same.exe", 1);
  file->SetFileName(u"same.exe");
  file->SetProcessName(u"SAME.exe");
  std::shared_ptr<Event> event = file;
  EXPECT_TRUE(WholeDocumentAnswer(*event, false, false));
  EXPECT_TRUE(PartAnswer(event));
}

// A common part that writes one top-level key, named at its making.
class KeyedCommonPart : public Orx::DocumentBuilder {
 public:
  explicit KeyedCommonPart(std::string key) : key_(std::move(key)) {}
  NimboStatus InitDocument(Quorvel::QuorvelMap& document, int32_t) override {
    Quorvel::QuorvelMap section;
    (void)section.SetString("tag", "on");
    return document.SetMapMoved(key_, std::move(section));
  }

 private:
  std::string key_;
};

// What the common part writes is asked again once its inputs change: a
// builder put in its place that writes the key a list reads has that key in
// the part at once.
TEST_F(TrustDocumentTest, TheCommonPartsKeysFollowItsInputs) {
  ASSERT_EQ(Trust::LoadTrustLists(ListFromJson(R"({"entries":[{"id":"l","field":"late.tag",)"
                                               R"("value":"on"}]})"),
                                  nullptr),
            kStatusSuccess);
  (void)Orx::UseDocumentBuilder(std::make_shared<KeyedCommonPart>("early"));
  std::shared_ptr<Event> event = tktest::MakeFileEvent(4100, u"C:\\Data\\report.docx", 1);
  event->SetEventDocType(Orx::kDocFileEvent);
  EXPECT_FALSE(WholeDocumentAnswer(*event, false, false));
  EXPECT_FALSE(PartAnswer(event));
  (void)Orx::UseDocumentBuilder(std::make_shared<KeyedCommonPart>("late"));
  event->SetOpcode(2);  // the cached whole document is remade
  EXPECT_TRUE(WholeDocumentAnswer(*event, false, false));
  EXPECT_TRUE(PartAnswer(event));
}

// With the user checks switched off nothing is trusted, whatever is built.
TEST_F(TrustDocumentTest, DisabledChecksTrustNothing) {
  ASSERT_EQ(Trust::LoadTrustLists(ListFromJson(R"({"entries":[{"id":"f","field":"file.path",)"
                                               R"("value":"C:\\Data\\report.docx"}]})"),
                                  nullptr),
            kStatusSuccess);
  std::shared_ptr<Event> event = tktest::MakeFileEvent(4100, u"C:\\Data\\report.docx", 1);
  EXPECT_TRUE(PartAnswer(event));
  Trust::SetUserTrustChecksDisabled(true);
  EXPECT_FALSE(PartAnswer(event));
  EXPECT_FALSE(WholeDocumentAnswer(*event, false, false));
}

}  // namespace
