// The record core: construction defaults in the numbers producers and
// consumers rely on, the defaults step, the accessor edge cases and the
// cached output document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "eventlib/api_event.h"
#include "eventlib/dns_event.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"
#include "eventlib/security_event.h"

namespace {

template <class Bits>
std::vector<uint64_t> Words(const Bits& bits) {
  return std::vector<uint64_t>(bits.begin(), bits.end());
}

// The bit words that other parts of the agent read as numbers.
TEST(RecordCore, ConstructorWordsAreTheKnownNumbers) {
  ApiEvent api;
  EXPECT_EQ(api.EventType, 14);
  EXPECT_EQ(Words(api.HiddenBits()), (std::vector<uint64_t>{0xd20, 0x406000000010, 0}));
  EXPECT_EQ(Words(api.DetailBits()), (std::vector<uint64_t>{0xff000, 0, 0}));
  EXPECT_EQ(Words(api.Event::HiddenBits()), (std::vector<uint64_t>{0x2101c, 0}));
  EXPECT_EQ(Words(api.Event::DetailBits()), (std::vector<uint64_t>{0xfe3, 0}));

  ProcessEvent process(false);
  EXPECT_EQ(Words(process.PresenceBits()), (std::vector<uint64_t>{0x110, 0}));
  EXPECT_EQ(Words(process.DetailBits()), (std::vector<uint64_t>{0, 0xfc0}));
  EXPECT_EQ(Words(process.Event::PresenceBits()), (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(process.GetArgsCount(), 0u);

  struct Row {
    int32_t type;
    int32_t expected;
  } rows[] = {{DnsEvent().EventType, 1},
              {NetworkEvent(true).EventType, 3},
              {ProcessEvent(true).EventType, 4},
              {SecurityEvent().EventType, 7}};
  for (const Row& row : rows) EXPECT_EQ(row.type, row.expected);
}

TEST(RecordCore, WordSplitAtSixtyFour) {
  DnsEvent dns;
  dns.SetTimestamp(5);
  dns.SetVersion(1);
  EXPECT_EQ(dns.Event::PresenceBits()[1], 0x101u);
  ProcessEvent process(false);
  process.SetDeviceSerialNumber(u"x");
  EXPECT_EQ(process.PresenceBits()[0], 0x110u | (uint64_t{1} << 63));
  process.SetCreatedSuspended(true);
  EXPECT_EQ(process.PresenceBits()[0], 0x110u | (uint64_t{1} << 63));
  EXPECT_EQ(process.PresenceBits()[1], uint64_t{1} << 18);
  SecurityEvent security;
  security.SetLogonHours(u"h");
  EXPECT_TRUE(security.HasLogonHours());
  EXPECT_FALSE(security.HasFlags());
}

TEST(RecordCore, DefaultsStepFillsOnlyWhatIsMissing) {
  ProcessEvent bare(false);
  EXPECT_FALSE(bare.HasEventIdString());
  EXPECT_EQ(bare.GetEventIdString(), "");
  bare.SetEventKind("alert");
  bare.SetDefaults();
  EXPECT_EQ(bare.GetEventKind(), "alert");
  EXPECT_EQ(bare.GetEventOutcome(), "unknown");
  EXPECT_EQ(bare.GetEventIdString().size(), 24u);

  Quorvel::QuorvelMap document;
  ASSERT_EQ(bare.GetDocument(document, false, false, false), 0);
  const std::string id = bare.GetEventIdString();
  bare.SetDefaults();
  EXPECT_FALSE(bare.IsDirty()) << "a complete record was marked changed";
  EXPECT_EQ(bare.GetEventIdString(), id);

  NetworkEvent later(true);
  EXPECT_LT(id, later.GetEventIdString()) << "ids do not sort in creation order";
}

TEST(RecordCore, TimestampAndIdReadWithoutWarning) {
  tktest::LogCapture capture;
  NetworkEvent record(false);
  EXPECT_EQ(record.GetTimestamp(), 0u);
  EXPECT_EQ(record.GetEventIdString(), "");
  EXPECT_TRUE(capture.lines().empty());
  (void)record.GetEventKind();
  EXPECT_EQ(capture.Count(kLogDebug, "Accessing [Event::EventKind] when unassigned!!!"), 1u);
}

// A text read into the caller's string: the getter's text, in the room the
// string had, the same warning for an absent field; a temporary set moves
// in and marks the record as the copying setter does.
TEST(RecordCore, TextReadIntoAStringAndTemporarySet) {
  ProcessEvent record(false);
  tktest::LogCapture capture;
  std::string unique(64, 'x');
  const char* const room = unique.data();
  record.GetUniquePidInto(unique);
  EXPECT_TRUE(unique.empty()) << "an absent field left the old text";
  EXPECT_EQ(capture.Count(kLogDebug, "Accessing [Event::UniquePid] when unassigned!!!"), 1u);

  Quorvel::QuorvelMap document;
  ASSERT_EQ(record.GetDocument(document, false, false, false), 0);
  record.SetUniquePid(std::string("entity-") + std::string(40, 'e'));
  EXPECT_TRUE(record.IsDirty());
  record.GetUniquePidInto(unique);
  EXPECT_EQ(unique, record.GetUniquePid());
  EXPECT_EQ(unique.data(), room) << "the read took new room";

  const WString path = u"C:\\Program Files\\Vendor\\a-rather-long-tool-name.exe";
  record.SetProcessPath(WString(path));
  WString read = u"old text";
  record.GetProcessPathInto(read);
  EXPECT_EQ(read, path);
  record.SetProcessPath(path);  // an lvalue is copied, not moved from
  EXPECT_FALSE(path.empty());
  EXPECT_EQ(capture.Count(kLogDebug, "Accessing [Event::ProcessPath] when unassigned!!!"), 0u);
}

TEST(RecordCore, ClearAccessorsOfBaseAndDerived) {
  ProcessEvent record(false);
  Quorvel::QuorvelMap document;
  ASSERT_EQ(record.GetDocument(document, false, false, false), 0);
  record.ClearProcessAncestry();
  EXPECT_FALSE(record.IsDirty()) << "clearing an absent base field marked the record";
  record.SetProcessAncestry({"a", "b"});
  record.ClearProcessAncestry();
  EXPECT_FALSE(record.HasProcessAncestry());
  EXPECT_TRUE(record.GetProcessAncestry().empty());

  record.SetTargetProcessId(42);
  record.ClearTargetProcessId();
  EXPECT_FALSE(record.HasTargetProcessId());
  EXPECT_EQ(record.GetTargetProcessId(), 42u);

  ASSERT_EQ(record.GetDocument(document, false, false, false), 0);
  record.ClearTrusted();
  EXPECT_TRUE(record.IsDirty()) << "a derived clear always marks the record";
  record.SetTrusted(true);
  record.ClearTrusted();
  tktest::LogCapture capture;
  EXPECT_TRUE(record.GetTrusted());
  EXPECT_EQ(capture.Count(kLogDebug, "Accessing [ProcessEvent::Trusted] when unassigned!!!"), 1u);
}

TEST(RecordCore, InsertAtOrdersAndClampsTheIndex) {
  DnsEvent record;
  record.InsertEventCategoryAt("A", 0);
  record.InsertEventCategoryAt("B", 0);
  record.InsertEventCategoryAt("C", 1);
  record.InsertEventCategoryAt("D", 99);  // past the end: appended, not undefined
  EXPECT_EQ(record.GetEventCategory(), (std::vector<std::string>{"B", "C", "A", "D"}));
}

TEST(RecordCore, CappedAppendsKeepAtMost101) {
  ApiEvent record;
  for (int i = 0; i < 102; ++i) record.AppendApiBehaviors("tag" + std::to_string(i));
  const std::vector<std::string> tags = record.GetApiBehaviors();
  ASSERT_EQ(tags.size(), 101u);
  EXPECT_EQ(tags[99], "tag99");
  EXPECT_EQ(tags[100], "tag101");
  // A longer list set whole (as the JSON reader may) is cut back on append.
  record.SetHiddenApiBehaviors(std::vector<std::string>(150, "x"));
  record.AppendHiddenApiBehaviors("last");
  EXPECT_EQ(record.GetHiddenApiBehaviors().size(), 101u);
  EXPECT_EQ(record.GetHiddenApiBehaviors().back(), "last");
}

TEST(RecordCore, CountedListsSetTheirCountInOneStep) {
  ProcessEvent record(true);
  record.SetArgs({u"a", u"b", u"c"});
  EXPECT_EQ(record.GetArgsCount(), 3u);
  record.SetArgsCount(7);
  EXPECT_EQ(record.GetArgs().size(), 3u);
  std::vector<WString> moved = {u"x", u"y"};
  record.SetParentArgsMove(std::move(moved));
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(record.GetParentArgsCount(), 2u);
}

TEST(RecordCore, SettingAFieldToItselfStillMarksIt) {
  ProcessEvent record(false);
  CapturedCallStack first;
  first.frames.resize(3);
  record.SetParentStackCaptureMove(std::move(first));
  EXPECT_TRUE(first.frames.empty());
  CapturedCallStack second;
  second.processId = 9;
  record.SetParentStackCaptureMove(std::move(second));
  EXPECT_EQ(record.GetParentStackCapture().processId, 9u);
  EXPECT_TRUE(record.GetParentStackCapture().frames.empty());
}

// A derived record whose conversion can be made to fail, or to race a
// setter that lands after the conversion has read the fields.
class ProbeProcessEvent : public ProcessEvent {
 public:
  ProbeProcessEvent() : ProcessEvent(true) {}
  NimboStatus ToMap(bool r, bool h, bool d) override {
    ++conversions;
    if (fail_next) {
      fail_next = false;
      return kStatusUnexpectedFailure;
    }
    const NimboStatus status = ProcessEvent::ToMap(r, h, d);
    if (late_name != nullptr) {
      SetProcessName(late_name);
      late_name = nullptr;
    }
    return status;
  }
  int conversions = 0;
  bool fail_next = false;
  const char16_t* late_name = nullptr;
};

TEST(RecordCore, CachedDocumentRebuildsOnlyWhenNeeded) {
  ProbeProcessEvent record;
  Quorvel::QuorvelMap document;
  ASSERT_EQ(document.SetString("stale", "x"), 0);
  ASSERT_EQ(record.GetDocument(document, false, false, false), 0);
  EXPECT_FALSE(document.HasKey("stale"));
  ASSERT_EQ(record.GetDocument(document, false, false, false), 0);
  EXPECT_EQ(record.conversions, 1);
  struct Flags {
    bool r, h, d;
  } flag_rows[] = {{true, false, false}, {false, true, false}, {false, false, true}};
  int expected = 1;
  for (const Flags& f : flag_rows) {
    ASSERT_EQ(record.GetDocument(document, f.r, f.h, f.d), 0);
    EXPECT_EQ(record.conversions, ++expected);
  }
  std::string json;
  ASSERT_EQ(record.ToJson(json, false, false, true), 0);
  EXPECT_EQ(record.conversions, expected);
  record.SetPid(4);
  EXPECT_GT(record.GetDocumentSize(false, false, true), 0u);
  EXPECT_EQ(record.conversions, expected + 1);
}

TEST(RecordCore, FailedConversionIsReportedAndRetried) {
  ProbeProcessEvent record;
  tktest::LogCapture capture;
  record.fail_next = true;
  EXPECT_EQ(record.GetDocumentSize(false, false, false), 0u);
  EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status (Unexpected failure)"), 1u);
  std::string json = "untouched";
  record.fail_next = true;
  EXPECT_EQ(record.ToJson(json, false, false, false), kStatusUnexpectedFailure);
  EXPECT_EQ(json, "untouched");
  EXPECT_EQ(record.ToJson(json, false, false, false), 0);
  EXPECT_EQ(record.conversions, 3);
}

// A field set after the conversion read the fields must reach the next
// document; the dirty flag is lowered before the read, not after it.
TEST(RecordCore, FieldSetDuringARebuildIsNotLost) {
  ProbeProcessEvent record;
  record.late_name = u"late.exe";
  Quorvel::QuorvelMap document;
  std::string name;
  ASSERT_EQ(record.GetDocument(document, false, false, false), 0);
  EXPECT_NE(document.GetStringByPath("process.name", name), 0);
  EXPECT_TRUE(record.IsDirty());
  ASSERT_EQ(record.GetDocument(document, false, false, false), 0);
  ASSERT_EQ(document.GetStringByPath("process.name", name), 0);
  EXPECT_EQ(name, "late.exe");
}

bool Has(const Quorvel::QuorvelMap& document, const char* path) {
  std::string text;
  return document.GetStringByPath(path, text) == 0;
}

TEST(RecordCore, HiddenAndDetailFieldsFollowTheFlags) {
  ApiEvent record;
  record.SetCpuBrand("arm");            // hidden by default
  record.SetActingRegionReason(u"r");   // detail
  record.SetApiName("VirtualAllocEx");  // plain
  EXPECT_TRUE(record.IsCpuBrandHidden());
  Quorvel::QuorvelMap document;
  ASSERT_EQ(record.GetDocument(document, false, false, false), 0);
  EXPECT_TRUE(Has(document, "process.Ext.api.name"));
  EXPECT_FALSE(Has(document, "process.Ext.api.hidden.cpu"));
  EXPECT_FALSE(Has(document, "process.thread.Ext.call_stack_final_user_module.reason"));
  ASSERT_EQ(record.GetDocument(document, false, true, false), 0);
  EXPECT_TRUE(Has(document, "process.Ext.api.hidden.cpu"));
  EXPECT_FALSE(Has(document, "process.thread.Ext.call_stack_final_user_module.reason"));
  ASSERT_EQ(record.GetDocument(document, false, false, true), 0);
  EXPECT_TRUE(Has(document, "process.thread.Ext.call_stack_final_user_module.reason"));
}

}  // namespace
