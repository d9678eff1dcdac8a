// The merges of network and process records: one row per field kind for the
// value rules, the list and time exceptions, the null checks, and a walk of
// every field from the generated tables.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"
#include "eventlib/record_walk_cases.h"

namespace {

using tktest::Sample;

// One field of one kind: how to give a record value a or value b, and which
// value a record holds (0 none, 1 a, 2 b, -1 something else).
struct KindRow {
  const char* kind;
  std::function<void(ProcessEvent&, int)> set;
  std::function<bool(const ProcessEvent&)> has;
  std::function<int(const ProcessEvent&)> which;
};

template <class T>
int Which(const T& value, const T& a, const T& b) {
  if (tktest::SameValue(value, a)) return 1;
  if (tktest::SameValue(value, b)) return 2;
  return -1;
}

#define KIND_ROW(kind_name, Field, T)                                                           \
  KindRow {                                                                                     \
    kind_name, [](ProcessEvent& r, int v) { r.Set##Field(Sample<T>(v)); },                      \
        [](const ProcessEvent& r) { return r.Has##Field(); },                                   \
        [](const ProcessEvent& r) { return Which(r.Get##Field(), Sample<T>(1), Sample<T>(2)); } \
  }

std::vector<KindRow> KindRows() {
  return {
      KIND_ROW("string", Md5, std::string),
      KIND_ROW("wide string (base)", ProcessName, WString),
      KIND_ROW("bool", ParentHardwareBreakpointSet, bool),
      KIND_ROW("int32", ZoneId, int32_t),
      KIND_ROW("uint32", Ppid, uint32_t),
      KIND_ROW("int64", ProcessStartKey, int64_t),
      KIND_ROW("uint64", CreationTime, uint64_t),
      KIND_ROW("double", RelativeLogonTime, double),
      KIND_ROW("list of strings", MitigationPolicies, std::vector<std::string>),
      KIND_ROW("list of wide strings", Services, std::vector<WString>),
      KIND_ROW("list of signatures", ParentProcessSignature, std::vector<SignatureNested>),
      KIND_ROW("list of stack frames", ParentCallStack, std::vector<StackFrameNested>),
      KIND_ROW("list of AMSI logs (base)", AmsiLogs, std::vector<AmsiRuntimeLogNested>),
      KIND_ROW("captured call stack (base)", StackCapture, CapturedCallStack),
  };
}

// bool and the reference kinds have one sample only; they are covered by
// the "target lacks it" cases.
bool HasTwoValues(const KindRow& row) { return std::string(row.kind) != "bool"; }

TEST(RecordMerge, ValueRulesByKind) {
  for (const KindRow& row : KindRows()) {
    SCOPED_TRACE(row.kind);
    struct Case {
      int target, source;  // 0 absent, 1 value a, 2 value b
      int merged, filled;  // what the target holds afterwards
    } cases[] = {
        {0, 1, 1, 1},  // target lacks it: both take the source's
        {2, 0, 2, 2},  // source lacks it: both keep the target's
        {2, 1, 1, 2},  // both hold it: merge takes, completion keeps
    };
    for (const Case& c : cases) {
      if (!HasTwoValues(row) && (c.target == 2)) continue;
      for (bool merge : {true, false}) {
        ProcessEvent target(false), source(false);
        if (c.target != 0) row.set(target, c.target);
        if (c.source != 0) row.set(source, c.source);
        ASSERT_EQ(merge ? ProcessEvent::Merge(&target, &source)
                        : ProcessEvent::FillMissing(&target, &source),
                  0);
        const int expected = merge ? c.merged : c.filled;
        EXPECT_EQ(row.which(target), expected) << (merge ? "merge" : "completion");
        EXPECT_TRUE(row.has(target));
      }
    }
  }
}

// A nested list taken by a merge replaces the old list whole: an old element
// with fields the new one lacks leaves nothing behind.
TEST(RecordMerge, NestedListsAreReplacedWhole) {
  ProcessEvent target(false), source(false);
  SignatureNested rich;
  rich.SetSigner(u"old");
  rich.SetThumbprint("old-thumb");
  target.SetParentProcessSignature({rich, rich, rich});
  SignatureNested lean;
  lean.SetStatus(u"Valid");
  source.SetParentProcessSignature({lean});
  ASSERT_EQ(ProcessEvent::Merge(&target, &source), 0);
  const std::vector<SignatureNested> merged = target.GetParentProcessSignature();
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_FALSE(merged[0].HasSigner());
  EXPECT_FALSE(merged[0].HasThumbprint());
  EXPECT_EQ(merged[0].GetStatus(), u"Valid");
}

TEST(RecordMerge, ActionAndTypeListsGrowOnMergeOnly) {
  struct Row {
    std::vector<std::string> target, source;
    std::vector<std::string> merged, filled;
  } rows[] = {
      {{"start"}, {"end"}, {"start", "end"}, {"start"}},
      {{"end"}, {"end"}, {"end", "end"}, {"end"}},
      {{}, {"end"}, {"end"}, {"end"}},
  };
  for (const Row& row : rows) {
    for (bool merge : {true, false}) {
      ProcessEvent target(false), source(false);
      if (!row.target.empty()) {
        target.SetEventAction(row.target);
        target.SetEventTypeOrx(row.target);
      }
      source.SetEventAction(row.source);
      source.SetEventTypeOrx(row.source);
      target.SetEventCategory({"t"});
      source.SetEventCategory({"s"});
      ASSERT_EQ(merge ? ProcessEvent::Merge(&target, &source)
                      : ProcessEvent::FillMissing(&target, &source),
                0);
      EXPECT_EQ(target.GetEventAction(), merge ? row.merged : row.filled);
      EXPECT_EQ(target.GetEventTypeOrx(), merge ? row.merged : row.filled);
      EXPECT_EQ(target.GetEventCategory(),
                merge ? std::vector<std::string>{"s"} : std::vector<std::string>{"t"});
    }
  }
  NetworkEvent open(false), close(false);
  open.SetEventAction({"connection_accepted"});
  close.SetEventAction({"disconnect_received"});
  ASSERT_EQ(NetworkEvent::Merge(&open, &close), 0);
  EXPECT_EQ(open.GetEventAction(),
            (std::vector<std::string>{"connection_accepted", "disconnect_received"}));
}

TEST(RecordMerge, TimestampPerformanceEntryAndCounts) {
  ProcessEvent target(false), source(true);
  source.SetTimestamp(77);
  const PerformanceEntryRef entry = Sample<PerformanceEntryRef>(0);
  source.SetPerformanceEntry(entry);
  source.SetArgs({u"a", u"b", u"c"});
  ASSERT_EQ(ProcessEvent::Merge(&target, &source), 0);
  EXPECT_FALSE(target.HasTimestamp()) << "the merge took the source's time";
  EXPECT_EQ(target.GetPerformanceEntry(), entry);
  EXPECT_EQ(target.GetArgsCount(), 3u);
  EXPECT_EQ(target.GetEventIdString(), source.GetEventIdString());

  ProcessEvent cached(false);
  ASSERT_EQ(ProcessEvent::FillMissing(&cached, &source), 0);
  EXPECT_EQ(cached.GetTimestamp(), 77u);
  EXPECT_FALSE(cached.HasPerformanceEntry());
  EXPECT_EQ(cached.GetArgsCount(), 3u);
  source.SetArgsCount(9);
  ASSERT_EQ(ProcessEvent::FillMissing(&cached, &source), 0);
  EXPECT_EQ(cached.GetArgsCount(), 3u) << "the completion copied a count";

  NetworkEvent aggregate(false), incoming(true);
  incoming.SetTimestamp(5);
  incoming.TransportProtocol = 2;
  incoming.SetTotalInBytes64(250);
  aggregate.SetTotalInBytes64(100);
  ASSERT_EQ(NetworkEvent::Merge(&aggregate, &incoming), 0);
  EXPECT_FALSE(aggregate.HasTimestamp());
  EXPECT_EQ(aggregate.GetTotalInBytes64(), 250);
  EXPECT_EQ(aggregate.TransportProtocol, 0);
}

TEST(RecordMerge, EmptySourceChangesNothing) {
  ProcessEvent source(false);  // holds only the two counts
  ProcessEvent target(true);
  Quorvel::QuorvelMap document;
  ASSERT_EQ(target.GetDocument(document, false, false, false), 0);
  ASSERT_EQ(ProcessEvent::FillMissing(&target, &source), 0);
  EXPECT_FALSE(target.IsDirty());
  ASSERT_EQ(ProcessEvent::Merge(&target, &source), 0);
  EXPECT_TRUE(target.IsDirty()) << "the merge always takes the counts";

  NetworkEvent empty(false), network(true);
  ASSERT_EQ(network.GetDocument(document, false, false, false), 0);
  ASSERT_EQ(NetworkEvent::Merge(&network, &empty), 0);
  EXPECT_FALSE(network.IsDirty());
}

TEST(RecordMerge, NullRecordsAreRefusedWithOneTraceEach) {
  ProcessEvent process(true);
  NetworkEvent network(true);
  using Call = std::function<NimboStatus()>;
  const Call calls[] = {
      [&] { return ProcessEvent::Merge(nullptr, &process); },
      [&] { return ProcessEvent::Merge(&process, nullptr); },
      [&] { return ProcessEvent::FillMissing(nullptr, &process); },
      [&] { return ProcessEvent::FillMissing(&process, nullptr); },
      [&] { return NetworkEvent::Merge(nullptr, &network); },
      [&] { return NetworkEvent::Merge(&network, nullptr); },
      [&] { return ProcessEvent::MergeTaking(nullptr, &process); },
      [&] { return ProcessEvent::MergeTaking(&process, nullptr); },
      [&] { return NetworkEvent::MergeTaking(nullptr, &network); },
      [&] { return NetworkEvent::MergeTaking(&network, nullptr); },
  };
  std::vector<std::string> lines;
  for (const Call& call : calls) {
    tktest::LogCapture capture;
    EXPECT_EQ(call(), kStatusUnexpectedFailure);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].text.find("Cleanup status (Unexpected failure)"),
              std::string::npos);
    lines.push_back(capture.lines()[0].text);
  }
  for (size_t i = 0; i < std::size(calls); i += 2) {
    EXPECT_NE(lines[i], lines[i + 1]) << "a null target and a null source trace alike";
  }
}

// Every field of the tables: a source holding all of them merged into an
// empty target leaves the target holding exactly the source's fields (but
// the time), with the source's values; the completion does the same (and
// takes the time too, but not the performance entry).
template <class Record>
void WalkEveryField(const char* class_name, const std::function<NimboStatus(Record*, Record*)>& op,
                    bool merge) {
  const auto& classes = tktest::WalkClasses();
  auto source = std::make_shared<Record>(false);
  for (const tktest::WalkField& f : tktest::WalkFields()) {
    const auto& cls = classes[f.class_index];
    if (cls.kind == tktest::WalkClass::kRoot || std::string(cls.name) == class_name) f.set(*source);
  }
  auto target = std::make_shared<Record>(false);
  ASSERT_EQ(op(target.get(), source.get()), 0);
  for (const tktest::WalkField& f : tktest::WalkFields()) {
    const auto& cls = classes[f.class_index];
    if (!(cls.kind == tktest::WalkClass::kRoot || std::string(cls.name) == class_name)) continue;
    SCOPED_TRACE(std::string(cls.name) + "::" + f.name);
    const std::string name = f.name;
    const bool skipped = (merge && name == "Timestamp") || (!merge && name == "PerformanceEntry");
    if (f.has != nullptr) {
      EXPECT_EQ(f.has(*target), !skipped);
    }
    if (!skipped && f.get_matches != nullptr && name != "ArgsCount" && name != "ParentArgsCount") {
      EXPECT_TRUE(f.get_matches(*target));
    }
  }
}

TEST(RecordMerge, EveryFieldOfTheTables) {
  WalkEveryField<ProcessEvent>("ProcessEvent", ProcessEvent::Merge, true);
  WalkEveryField<ProcessEvent>("ProcessEvent", ProcessEvent::FillMissing, false);
  WalkEveryField<NetworkEvent>("NetworkEvent", NetworkEvent::Merge, true);
  WalkEveryField<ProcessEvent>("ProcessEvent", ProcessEvent::MergeTaking, true);
  WalkEveryField<NetworkEvent>("NetworkEvent", NetworkEvent::MergeTaking, true);
}

// A record holding every field of the tables; the second sample differs in
// a text and the action list.
template <class Record>
std::shared_ptr<Record> FullRecord(const char* class_name, int sample) {
  const auto& classes = tktest::WalkClasses();
  auto record = std::make_shared<Record>(false);
  for (const tktest::WalkField& f : tktest::WalkFields()) {
    const auto& cls = classes[f.class_index];
    if (cls.kind == tktest::WalkClass::kRoot || std::string(cls.name) == class_name) f.set(*record);
  }
  if (sample == 2) {
    record->SetProcessPath(u"C:\\second\\b.exe");
    record->SetEventAction({"end"});
  }
  return record;
}

std::string Json(Event& record, bool hidden, bool stacks) {
  std::string text;
  EXPECT_EQ(record.ToJson(text, false, hidden, stacks), 0);
  return text;
}

// A fold that takes its sources' fields leaves the combined record byte for
// byte as the copying fold does, over two folds (the second onto a record
// that holds every field already); only the taken sources lose their texts.
template <class Record>
void TakingMatchesCopying(const char* class_name, NimboStatus (*merge)(Record*, const Record*),
                          NimboStatus (*take)(Record*, Record*)) {
  SCOPED_TRACE(class_name);
  auto copied = std::make_shared<Record>(false);
  auto taken = std::make_shared<Record>(false);
  for (int sample : {1, 2}) {
    auto kept = FullRecord<Record>(class_name, sample);
    auto given = FullRecord<Record>(class_name, sample);
    const std::string before = Json(*kept, true, true);
    ASSERT_EQ(merge(copied.get(), kept.get()), 0);
    ASSERT_EQ(take(taken.get(), given.get()), 0);
    EXPECT_EQ(Json(*kept, true, true), before) << "a copying fold changed its source";
    EXPECT_FALSE(given->HasAmsiLogs()) << "a list stayed in the taken source";
    EXPECT_FALSE(given->HasProcessPath()) << "a text stayed in the taken source";
    for (bool hidden : {false, true}) {
      for (bool stacks : {false, true}) {
        EXPECT_EQ(Json(*taken, hidden, stacks), Json(*copied, hidden, stacks))
            << "sample " << sample << " hidden " << hidden << " stacks " << stacks;
      }
    }
  }
}

TEST(RecordMerge, TakingLeavesTheSameRecordAsCopying) {
  TakingMatchesCopying<ProcessEvent>("ProcessEvent", ProcessEvent::Merge,
                                     ProcessEvent::MergeTaking);
  TakingMatchesCopying<NetworkEvent>("NetworkEvent", NetworkEvent::Merge,
                                     NetworkEvent::MergeTaking);
}

TEST(RecordMerge, MergingIntoItselfDoublesOnlyTheGrowingLists) {
  ProcessEvent record(true);
  record.SetEventAction({"start"});
  record.SetProcessName(u"a.exe");
  ASSERT_EQ(ProcessEvent::Merge(&record, &record), 0);
  EXPECT_EQ(record.GetEventAction(), (std::vector<std::string>{"start", "start"}));
  EXPECT_EQ(record.GetProcessName(), u"a.exe");
}

TEST(RecordMerge, SpecialBaseBitsAreTheNamedFields) {
  const auto& fields = Event::Fields();
  EXPECT_STREQ(fields[26].name, "EventAction");
  EXPECT_STREQ(fields[37].name, "EventTypeOrx");
  EXPECT_STREQ(fields[47].name, "PerformanceEntry");
  EXPECT_STREQ(fields[64].name, "Timestamp");
}

}  // namespace
