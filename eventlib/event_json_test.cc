// Reading records back from the JSON text of their documents: the round
// trip of every kind, the reading frame (parse failures, missing and
// unreadable keys, lists, nested records, times) and the keys each kind
// reads differently.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "eventlib/credential_access_event.h"
#include "eventlib/dns_event.h"
#include "eventlib/event_documents_test_util.h"
#include "eventlib/file_event.h"
#include "eventlib/image_load_event.h"
#include "eventlib/process_event.h"

namespace {

// Turns a record into its text for comparison. The first option stays false and the argument
// drives the other two. EXPECT is used because an ASSERT cannot return from a function that yields
// a value, so a failed write is reported and the caller goes on with whatever text there is.
std::string JsonOf(RecordCore& record, bool all = true) {
  std::string json;
  EXPECT_EQ(record.ToJson(json, false, all, all), 0);
  return json;
}

// Every kind with every field set, written with all three options and read
// into a fresh record, reads back equal: the same document, and every field
// the document carries present again with its value.
TEST(EventJson, RoundTripOfEveryKindWithEveryField) {
  // The index of the shared Event entry is kept because its fields are listed under that entry,
  // not under each event kind.
  unsigned root = 0;
  ASSERT_NE(tktest::FindWalkClass("Event", &root), nullptr);
  const auto& classes = tktest::WalkClasses();
  int kinds = 0;
  for (unsigned index = 0; index < classes.size(); ++index) {
    const tktest::WalkClass& cls = classes[index];
    // The root entry is not a kind of its own here; its fields are checked through each event kind
    // below.
    if (cls.kind == tktest::WalkClass::kRoot) continue;
    SCOPED_TRACE(cls.name);
    std::shared_ptr<RecordCore> original = tktest::FullRecord(cls.name);
    const std::string json = JsonOf(*original);
    std::shared_ptr<RecordCore> fresh = cls.make();
    ASSERT_EQ(fresh->FromJson(json), 0);
    // Comparing the two texts catches a wrong value or a lost key; the per-field loop below then
    // names the field at fault and also checks presence.
    EXPECT_EQ(JsonOf(*fresh), json);
    const bool is_event = cls.kind == tktest::WalkClass::kEvent;
    for (const tktest::WalkField& f : tktest::WalkFields()) {
      // A field counts for this kind when the kind declares it, or when the kind is an event and
      // Event declares it. Nested records do not take Event's fields.
      if (f.class_index != index && !(is_event && f.class_index == root)) continue;
      // A field without a key is not looked for in the fresh record.
      if (std::string(f.key).empty()) continue;
      SCOPED_TRACE(f.name);
      EXPECT_TRUE(f.has(*fresh));
      const std::string name = f.name;
      // These four are checked for presence only: the text carries milliseconds, so a time with
      // finer ticks does not come back with its exact value.
      const bool time = name == "Timestamp" || name == "EventCreated" ||
                        name == "CachedProcessCreationTime" || name == "ClientProcessCreationTime";
      if (!time) {
        EXPECT_TRUE(f.get_matches(*fresh));
      }
    }
    ++kinds;
  }
  // Guards against a table that has lost entries, which would let the loop pass while checking
  // less. A new kind has to raise this number.
  EXPECT_EQ(kinds, 13);  // ten event kinds and three nested records
}

TEST(EventJson, TimesComeBackToTheMillisecond) {
  DnsEvent original;
  // A FILETIME tick is 100 ns, so a millisecond is 10000 ticks. With 9999 extra ticks, rounding to
  // the nearest millisecond would give the next one; the expected value shows that the rest is cut
  // off.
  original.SetTimestamp(tktest::kSampleTime + 9999);  // below the millisecond
  DnsEvent fresh;
  ASSERT_EQ(fresh.FromJson(JsonOf(original)), 0);
  EXPECT_EQ(fresh.GetTimestamp(), tktest::kSampleTime);
}

TEST(EventJson, TextThatIsNotOneObjectChangesNothing) {
  for (const char* text : {"[1,2]", "", "{\"message\":", "not json"}) {
    SCOPED_TRACE(text);
    DnsEvent record;
    record.SetEventMessage("kept");
    const std::string before = JsonOf(record);
    // Capturing starts after the first document is built. The single trace expected below matches
    // the one ParseDocument logs for a failed parse.
    tktest::LogCapture capture;
    EXPECT_NE(record.FromJson(text), 0);
    EXPECT_EQ(JsonOf(record), before);
    EXPECT_EQ(capture.Count(kLogTrace, "EventLib_Json"), 1u);
  }
}

TEST(EventJson, MissingAndUnreadableKeysLeaveFieldsAsTheyWere) {
  DnsEvent record;
  record.SetPid(7);
  record.SetEventMessage("kept");
  // The snapshot holds the two fields set above and whatever a new record already marks as
  // present, so the checks do not depend on the defaults.
  const auto before = record.PresenceBits();
  ASSERT_EQ(record.FromJson("{}"), 0);
  EXPECT_EQ(record.PresenceBits(), before);
  // Both values have the wrong shape: a string where a group is expected makes that group absent,
  // and a map does not read as text. The call still returns 0, because only a failed parse is an
  // error.
  ASSERT_EQ(record.FromJson(R"({"process":"not a map","message":{"a":1}})"), 0);
  EXPECT_EQ(record.GetPid(), 7u);
  EXPECT_EQ(record.GetEventMessage(), "kept");
  EXPECT_EQ(record.PresenceBits(), before);
}

// One key read into a fresh record of the kind: whether it sets its field
// and the field's JSON in the record's document afterwards.
TEST(EventJson, ReadsOfOneKey) {
  // One row of the table. The members are plain function pointers, so the lambdas used for them
  // must not capture anything. For a row with set false, value is not called and expected is not
  // compared.
  struct Case {
    const char* name;
    std::shared_ptr<Event> (*make)();
    const char* json;
    bool (*has)(const Event&);
    bool set;
    std::string (*value)(const Event&);
    const char* expected;
  };
  // The base pointer type is spelled out because a lambda converts to a function pointer only if
  // its return type matches exactly; a pointer to the derived kind would not fit the make member.
  auto dns = [] { return std::shared_ptr<Event>(new DnsEvent()); };
  auto file = [] { return std::shared_ptr<Event>(new FileEvent()); };
  auto process = [] { return std::shared_ptr<Event>(new ProcessEvent(false)); };
  auto access = [] { return std::shared_ptr<Event>(CredentialAccessEvent::Create()); };
  auto image = [] { return std::shared_ptr<Event>(new ImageLoadEvent()); };
  auto tid = [](const Event& e) { return e.HasTid(); };
  auto stamp = [](const Event& e) { return e.HasTimestamp(); };
  auto none = [](const Event&) { return std::string(); };
  // Many rows sit on either side of a limit: 4294967295 is the top of u32 and reads, 4294967296
  // does not. The timestamp row is 1704164645.678 seconds after 1970, or 17041646456780000 ticks,
  // plus the 116444736000000000 ticks from 1601 to 1970, which gives 133486382456780000.
  const Case cases[] = {
      {"u32 at its top", dns, R"({"process":{"thread":{"id":4294967295}}})", tid, true,
       [](const Event& e) { return std::to_string(e.GetTid()); }, "4294967295"},
      {"u32 above its range", dns, R"({"process":{"thread":{"id":4294967296}}})", tid, false, none,
       ""},
      {"timestamp text", dns, R"({"@timestamp":"2024-01-02T03:04:05.678Z"})", stamp, true,
       [](const Event& e) { return std::to_string(e.GetTimestamp()); }, "133486382456780000"},
      {"time without a fraction", dns, R"({"@timestamp":"2024-05-01T10:20:30Z"})", stamp, false,
       none, ""},
      {"time that is a word", dns, R"({"@timestamp":"yesterday"})", stamp, false, none, ""},
      {"time past the calendar", dns, R"({"@timestamp":"3001-01-01T00:00:00.000Z"})", stamp, false,
       none, ""},
      {"boolean as yes", dns, R"({"process":{"Ext":{"api":{"hidden":{"diagnostic":"yes"}}}}})",
       [](const Event& e) { return e.HasDiagnostic(); }, false, none, ""},
      {"boolean as text true", dns,
       R"({"process":{"Ext":{"api":{"hidden":{"diagnostic":"true"}}}}})",
       [](const Event& e) { return e.HasDiagnostic(); }, true,
       [](const Event& e) { return std::string(e.GetDiagnostic() ? "true" : "false"); }, "true"},
      {"empty signature list", dns, R"({"process":{"Ext":{"code_signature":[]}}})",
       [](const Event& e) { return e.HasProcessSignature(); }, true,
       [](const Event& e) { return std::to_string(e.GetProcessSignature().size()); }, "0"},
      {"signature list with a string among maps", dns,
       R"({"process":{"Ext":{"code_signature":[{"trusted":true},"x",{"status":"ok"}]}}})",
       [](const Event& e) { return e.HasProcessSignature(); }, true,
       [](const Event& e) {
         // The string "x" is skipped, so index 1 is the third element of the text. Two entries,
         // the first trusted and the second with a status, give "2ts".
         const auto list = e.GetProcessSignature();
         return std::to_string(list.size()) + (list[0].GetTrusted() ? "t" : "f") +
                (list[1].HasStatus() ? "s" : "-");
       },
       "2ts"},
      {"dns status above u32", dns, R"({"dns":{"Ext":{"status":4294967296}}})",
       [](const Event& e) { return static_cast<const DnsEvent&>(e).HasQueryStatus(); }, false, none,
       ""},
      {"dns options above u32", dns, R"({"dns":{"Ext":{"options":4294967296}}})",
       [](const Event& e) { return static_cast<const DnsEvent&>(e).HasQueryOptions(); }, true,
       [](const Event& e) {
         // The value is one more than u32 can hold and still comes back whole, unlike the status
         // in the row before. The downcast is valid because the row's make builds this kind.
         return std::to_string(static_cast<const DnsEvent&>(e).GetQueryOptions());
       },
       "4294967296"},
      {"dns addresses around a map", dns, R"({"dns":{"resolved_ip":["a",{},"b"]}})",
       [](const Event& e) { return static_cast<const DnsEvent&>(e).HasQueryResults(); }, true,
       [](const Event& e) {
         // The map between the two texts does not read as a string and is dropped, which leaves
         // two.
         return std::to_string(static_cast<const DnsEvent&>(e).GetQueryResults().size());
       },
       "2"},
      {"file header bytes in range only", file,
       R"({"file":{"Ext":{"header_data":[77,300,{},90]}}})",
       [](const Event& e) { return static_cast<const FileEvent&>(e).HasFileDataVector(); }, true,
       [](const Event& e) {
         std::string text;
         // Of 77, 300, {} and 90, the second is above 255 and the third is no number, so 77 and 90
         // remain. to_string prints each byte as a number, where appending it directly would add a
         // character.
         for (uint8_t b : static_cast<const FileEvent&>(e).GetFileDataVector()) {
           text += std::to_string(b) + " ";
         }
         return text;
       },
       "77 90 "},
      {"file zone below zero", file, R"({"file":{"Ext":{"windows":{"zone_identifier":-5}}}})",
       [](const Event& e) { return static_cast<const FileEvent&>(e).HasZoneId(); }, true,
       [](const Event& e) { return std::to_string(static_cast<const FileEvent&>(e).GetZoneId()); },
       "-5"},
      {"file zone above s32", file,
       R"({"file":{"Ext":{"windows":{"zone_identifier":2147483648}}}})",
       [](const Event& e) { return static_cast<const FileEvent&>(e).HasZoneId(); }, false, none,
       ""},
      {"file parent pid above u32", file, R"({"process":{"parent":{"pid":4294967296}}})",
       [](const Event& e) { return static_cast<const FileEvent&>(e).HasParentPid(); }, false, none,
       ""},
      {"image zone -1 reads back", image, R"({"dll":{"Ext":{"windows":{"zone_identifier":-1}}}})",
       [](const Event& e) { return static_cast<const ImageLoadEvent&>(e).HasZoneId(); }, true,
       [](const Event& e) {
         // Minus one is an ordinary value here and leaves the field present, not a sign of
         // absence.
         return std::to_string(static_cast<const ImageLoadEvent&>(e).GetZoneId());
       },
       "-1"},
      {"process args count from the list", process, R"({"process":{"args":["a","b","c"]}})",
       [](const Event& e) { return static_cast<const ProcessEvent&>(e).HasArgs(); }, true,
       [](const Event& e) {
         // With no count in the text, the count follows from the three list elements.
         return std::to_string(static_cast<const ProcessEvent&>(e).GetArgsCount());
       },
       "3"},
      {"process args count from the document", process,
       R"({"process":{"args":["a","b","c"],"args_count":5}})",
       [](const Event& e) { return static_cast<const ProcessEvent&>(e).HasArgs(); }, true,
       [](const Event& e) {
         // A count in the text wins over the size of the list, so 5 stands beside three elements.
         // The reader must not let the list overwrite it.
         return std::to_string(static_cast<const ProcessEvent&>(e).GetArgsCount());
       },
       "5"},
      {"access list around a map", access,
       R"({"process":{"Ext":{"api":{"parameters":{"desired_access":["a",{},"b"]}}}}})",
       [](const Event& e) {
         return static_cast<const CredentialAccessEvent&>(e).HasDesiredAccess();
       },
       true,
       [](const Event& e) {
         // Joining the elements checks both that the map was skipped and that the order was kept.
         std::string text;
         for (const auto& s : static_cast<const CredentialAccessEvent&>(e).GetDesiredAccess()) {
           text += s;
         }
         return text;
       },
       "ab"},
      {"access mask above u32", access,
       R"({"process":{"Ext":{"api":{"parameters":{"desired_access_numeric":4294967296}}}}})",
       [](const Event& e) {
         return static_cast<const CredentialAccessEvent&>(e).HasDesiredAccessNumeric();
       },
       false, none, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Event> record = c.make();
    // Success is expected for each row, also where the value is refused: an unreadable value shows
    // only in the field's absence.
    ASSERT_EQ(record->FromJson(c.json), 0);
    EXPECT_EQ(c.has(*record), c.set);
    if (c.set) {
      EXPECT_EQ(c.value(*record), c.expected);
    }
  }
}

TEST(EventJson, AlwaysWrittenListsComeBackPresentAndEmpty) {
  auto access = CredentialAccessEvent::Create();
  auto fresh = CredentialAccessEvent::Create();
  // The source lacks the list, yet its document writes an empty one, so the copy ends up with a
  // field its source did not have. Presence is therefore not preserved for such lists.
  ASSERT_FALSE(access->HasDesiredAccess());
  ASSERT_EQ(fresh->FromJson(JsonOf(*access)), 0);
  EXPECT_TRUE(fresh->HasDesiredAccess());
  EXPECT_TRUE(fresh->GetDesiredAccess().empty());
  EXPECT_TRUE(fresh->HasEventAction());
}

TEST(EventJson, WideTextCutAtNulComesBackCut) {
  DnsEvent original;
  // The explicit length keeps the NUL and the "b" in the string; without it the literal would
  // already end at the NUL and nothing would be tested.
  original.SetProcessName(WString(u"a\0b", 3));
  DnsEvent fresh;
  ASSERT_EQ(fresh.FromJson(JsonOf(original)), 0);
  EXPECT_EQ(fresh.GetProcessName(), u"a");
}

TEST(EventJson, NestedRecordsReadTheirOwnKeys) {
  StackFrameNested frame;
  // A nested record reads its keys at the top level of the text, with no group around them. The
  // unknown key is ignored. In the raw literal the doubled backslash is a JSON escape for a single
  // one.
  ASSERT_EQ(frame.FromJson(R"({"instruction_pointer":16,"module_path":"C:\\x.dll",)"
                           R"("protection":"RX","unknown":1})"),
            0);
  EXPECT_EQ(frame.GetInstructionPointer(), 16u);
  EXPECT_EQ(frame.GetModulePath(), u"C:\\x.dll");
  EXPECT_EQ(frame.GetProtection(), "RX");
  EXPECT_FALSE(frame.HasSymbolInfo());
  AmsiRuntimeLogNested log;
  ASSERT_EQ(log.FromJson(R"({"entries":[],"type":"PowerShell"})"), 0);
  // An empty list still marks the field as present.
  EXPECT_TRUE(log.HasAmsiLogs());
  EXPECT_EQ(log.GetAmsiApplication(), u"PowerShell");
  SignatureNested signature;
  EXPECT_NE(signature.FromJson("[]"), 0);
  EXPECT_FALSE(signature.HasTrusted());
}

// A reader filling a shared record while another thread asks for its
// document: every document is whole, and the last one shows what was read.
TEST(EventJson, ReadingWhileDocumentsAreBuilt) {
  std::shared_ptr<RecordCore> full = tktest::FullRecord("ProcessEvent");
  const std::string json = JsonOf(*full);
  // The shared record starts without the read values, so the loop below may ask for a document
  // before the first read; the "process" key is expected even then.
  auto shared = std::make_shared<ProcessEvent>(false);
  constexpr int kRounds = 200;
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(shared->FromJson(json), 0);
  });
  for (int i = 0; i < kRounds; ++i) {
    Quorvel::QuorvelMap document;
    ASSERT_EQ(shared->GetDocument(document, false, true, true), 0);
    ASSERT_TRUE(document.HasKey("process"));
  }
  // Joining first makes sure all rounds are over. Each round reads the same text, so the final
  // document must equal it.
  reader.join();
  EXPECT_EQ(JsonOf(*shared), json);
}

}  // namespace
