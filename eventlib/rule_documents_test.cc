// The rule documents of the records: every class's conversion against the
// rule-engine schema of its category (both ways), the golden rule document
// of one full record of every class, and the frame's rules (object rows,
// leaves by presence, hidden flags, value kinds, the rule event's facts).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "document/values/quorvel_map.h"
#include "eventlib/api_event.h"
#include "eventlib/credential_access_event.h"
#include "eventlib/dns_event.h"
#include "eventlib/event_documents_test_util.h"
#include "eventlib/file_event.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"
#include "eventlib/registry_event.h"
#include "eventlib/ruleview/event_schema.h"
#include "eventlib/volume_device_event.h"
#include "platform/files/whole_file_test_util.h"
#include "policy/settings/process_identity.h"
#include "rules/common_schema/agent_state.h"
#include "rules/common_schema/test_host_test_util.h"
#include "tyq/event/data_element.h"

namespace {

using TyqLib::DataElement;
using TyqLib::RuleEvent;
using TyqLib::Types::TypeInfo;

// (path, kind) pairs; a list of objects is "object[]" and its members are
// checked against the nested record's own conversion.
using PathKinds = std::set<std::pair<std::string, std::string>>;

std::string KindName(const DataElement& value) {
  switch (value.kind()) {
    case TyqLib::kDataBool:
      return "bool";
    case TyqLib::kDataDouble:
      return "double";
    case TyqLib::kDataInt64:
      return "int";
    case TyqLib::kDataUInt64:
      return "uint";
    case TyqLib::kDataString:
      return "string";
    case TyqLib::kDataObject:
      return "object";
    case TyqLib::kDataList:
      return value.AsList().empty() ? "empty[]" : KindName(value.AsList()[0]) + "[]";
    default:
      return "null";
  }
}

void Flatten(const DataElement& object, const std::string& prefix, PathKinds& out) {
  for (const TyqLib::DataEntry& entry : object.AsObject()) {
    const std::string path = prefix.empty() ? entry.name : prefix + "." + entry.name;
    out.insert({path, KindName(entry.value)});
    if (entry.value.kind() == TyqLib::kDataObject) Flatten(entry.value, path, out);
  }
}

std::string TypeName(const TypeInfo& type) {
  if (type.kind == TyqLib::Types::Object) return "object";
  if (type.kind == TyqLib::Types::Array) return TypeName(*type.element) + "[]";
  switch (type.primitive) {
    case TyqLib::Types::Boolean:
      return "bool";
    case TyqLib::Types::Double:
      return "double";
    case TyqLib::Types::SignedInteger:
      return "int";
    case TyqLib::Types::UnsignedInteger:
      return "uint";
    case TyqLib::Types::String:
      return "string";
    default:
      return "null";
  }
}

void FlattenType(const TypeInfo& object, const std::string& prefix, PathKinds& out) {
  for (const auto& [name, type] : *object.fields) {
    const std::string path = prefix.empty() ? name : prefix + "." + name;
    out.insert({path, TypeName(type)});
    if (type.kind == TyqLib::Types::Object) FlattenType(type, path, out);
  }
}

std::string Describe(const PathKinds& set) {
  std::string text;
  for (const auto& [path, kind] : set) text += "\n    " + path + " (" + kind + ")";
  return text;
}

PathKinds Minus(const PathKinds& a, const PathKinds& b) {
  PathKinds out;
  for (const auto& item : a) {
    if (b.count(item) == 0) out.insert(item);
  }
  return out;
}

std::shared_ptr<RuleEvent> RuleDocumentOf(const Event& record) {
  std::shared_ptr<RuleEvent> out;
  EXPECT_EQ(record.ToRuleDocument(out), kStatusSuccess);
  EXPECT_NE(out, nullptr);
  return out;
}

DataElement NestedDocumentOf(const std::string& class_name) {
  std::shared_ptr<RecordCore> record = tktest::FullRecord(class_name);
  DataElement element;
  if (class_name == "SignatureNested") {
    EXPECT_EQ(static_cast<SignatureNested&>(*record).ToRuleDocument(element), kStatusSuccess);
  } else if (class_name == "StackFrameNested") {
    EXPECT_EQ(static_cast<StackFrameNested&>(*record).ToRuleDocument(element), kStatusSuccess);
  } else {
    EXPECT_EQ(static_cast<AmsiRuntimeLogNested&>(*record).ToRuleDocument(element), kStatusSuccess);
  }
  return element;
}

// The nested record whose documents a list of objects holds, by the list's
// name.
std::string NestedClassOf(const std::string& path) {
  const std::string name = path.substr(path.rfind('.') + 1);
  if (name == "code_signature") return "SignatureNested";
  if (name == "call_stack") return "StackFrameNested";
  if (name == "amsi_logs") return "AmsiRuntimeLogNested";
  return "";
}

// The facts of a test host, for documents that do not depend on this one.
class RuleDocuments : public ::testing::Test {
 protected:
  void SetUp() override { tktest::SetTestHost(); }
  void TearDown() override {
    ProcessIdentity::SetHostId("");
    Agent::SetHostFacts(Agent::HostFacts());
  }
};

// ---- the conversions against the schema ------------------------------------

// For every record class, the (path, kind) pairs a record with every field
// set converts to are exactly its category's document in the schema, and
// every list of nested records holds exactly the schema's element members.
TEST_F(RuleDocuments, EveryClassEmitsExactlyItsCategorysSchema) {
  const TyqLib::Types::TypeSchema schema = EventLib::BuildEventSchema();
  std::set<std::string> matched_categories;
  for (const tktest::WalkClass& cls : tktest::WalkClasses()) {
    if (cls.kind != tktest::WalkClass::kEvent) continue;
    SCOPED_TRACE(cls.name);
    std::shared_ptr<RecordCore> record = tktest::FullRecord(cls.name);
    const std::shared_ptr<RuleEvent> rule = RuleDocumentOf(static_cast<Event&>(*record));
    PathKinds emitted;
    Flatten(rule->root, "", emitted);
    unsigned categories = 0;
    for (const auto& [name, entry] : schema.eventTypes) {
      if (entry.mask != (uint64_t{1} << cls.type_code)) continue;
      ++categories;
      matched_categories.insert(name);
      SCOPED_TRACE(name);
      PathKinds typed;
      FlattenType(entry.type, "", typed);
      EXPECT_EQ(Minus(emitted, typed), PathKinds())
          << "converted but not in the schema:" << Describe(Minus(emitted, typed));
      EXPECT_EQ(Minus(typed, emitted), PathKinds())
          << "in the schema but never converted:" << Describe(Minus(typed, emitted));
      for (const auto& [path, kind] : typed) {
        if (kind != "object[]") continue;
        SCOPED_TRACE(path);
        const std::string nested = NestedClassOf(path);
        ASSERT_FALSE(nested.empty()) << "no nested record for this list";
        PathKinds members;
        Flatten(NestedDocumentOf(nested), "", members);
        TypeInfo list;
        ASSERT_EQ(entry.type.GetField(path.substr(0, path.find('.')), list), kStatusSuccess);
        const TypeInfo* at = &entry.type;
        size_t start = 0;
        TypeInfo step;
        while (start < path.size()) {
          const size_t dot = path.find('.', start);
          const std::string part = path.substr(start, dot == std::string::npos ? dot : dot - start);
          ASSERT_EQ(at->GetField(part, step), kStatusSuccess);
          list = step;
          at = &list;
          start = dot == std::string::npos ? path.size() : dot + 1;
        }
        PathKinds element;
        FlattenType(*list.element, "", element);
        EXPECT_EQ(members, element) << "nested " << nested << ":" << Describe(members)
                                    << "\n  schema:" << Describe(element);
      }
    }
    EXPECT_GE(categories, 1u) << "no category selects this class";
  }
  // The categories no record class serves.
  std::set<std::string> classless;
  for (const auto& [name, entry] : schema.eventTypes) {
    if (matched_categories.count(name) == 0) classless.insert(name);
  }
  EXPECT_EQ(classless, (std::set<std::string>{"clr", "powershell", "test"}));
}

// ---- golden rule documents -------------------------------------------------

std::filesystem::path RuleTestData(const std::string& name) {
  return std::filesystem::path(TK_SOURCE_ROOT) / "eventlib" / "testdata" / "rule" / name;
}

// One record of every class (and every nested record) with every field set,
// as its rule document's JSON (hidden values included), against its golden
// file, compared as parsed documents. TK_UPDATE_GOLDEN=1 rewrites the files.
TEST_F(RuleDocuments, GoldenRuleDocumentOfEveryClass) {
  const bool update = std::getenv("TK_UPDATE_GOLDEN") != nullptr;
  for (const tktest::WalkClass& cls : tktest::WalkClasses()) {
    if (cls.kind == tktest::WalkClass::kRoot) continue;
    SCOPED_TRACE(cls.name);
    DataElement root;
    if (cls.kind == tktest::WalkClass::kNested) {
      root = NestedDocumentOf(cls.name);
    } else {
      std::shared_ptr<RecordCore> record = tktest::FullRecord(cls.name);
      root = RuleDocumentOf(static_cast<Event&>(*record))->root;
    }
    Quorvel::QuorvelMap document;
    ASSERT_EQ(root.ObjectToQuorvel(document, true), kStatusSuccess);
    const std::string name = std::string(cls.name) + ".json";
    if (update) {
      std::filesystem::create_directories(RuleTestData(""));
      std::ofstream(RuleTestData(name)) << document.ToJsonString() << "\n";
      continue;
    }
    Quorvel::QuorvelMap golden;
    ASSERT_EQ(golden.FromJson(tktest::ReadWholeLinuxFile(RuleTestData(name).string()), 0), 0)
        << name;
    EXPECT_EQ(document.Compare(golden), 0) << name << "\n  built: " << document.ToJsonString()
                                           << "\n golden: " << golden.ToJsonString();
  }
}

// ---- the frame ---------------------------------------------------------------

const DataElement* At(const DataElement& root, const std::string& path) {
  const DataElement* at = &root;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string part = path.substr(start, dot == std::string::npos ? dot : dot - start);
    if (at->kind() != TyqLib::kDataObject) return nullptr;
    const DataElement* next = nullptr;
    if (!at->FindMember(part.data(), part.size(), &next)) return nullptr;
    at = next;
    if (dot == std::string::npos) return at;
    start = dot + 1;
  }
}

// The value's text: a number or bool as written, a string quoted, a list
// as [a,b], an object as {names}.
std::string Text(const DataElement* value) {
  if (value == nullptr) return "<absent>";
  switch (value->kind()) {
    case TyqLib::kDataBool:
      return value->AsBool() ? "true" : "false";
    case TyqLib::kDataDouble:
      return std::to_string(value->AsDouble());
    case TyqLib::kDataInt64:
      return "int " + std::to_string(value->AsInt64());
    case TyqLib::kDataUInt64:
      return "uint " + std::to_string(value->AsUInt64());
    case TyqLib::kDataString:
      return "\"" + value->AsString() + "\"";
    case TyqLib::kDataList: {
      std::string text = "[";
      for (const DataElement& element : value->AsList()) {
        text += (text.size() > 1 ? "," : "") + Text(&element);
      }
      return text + "]";
    }
    case TyqLib::kDataObject: {
      std::string text = "{";
      for (const TyqLib::DataEntry& entry : value->AsObject()) {
        text += (text.size() > 1 ? "," : "") + entry.name;
      }
      return text + "}";
    }
    default:
      return "null";
  }
}

struct FrameCase {
  const char* name;
  std::function<std::shared_ptr<Event>()> make;
  const char* path;
  std::string expected;  // Text() of the value at path
  int hidden;            // -1: not checked
};

std::shared_ptr<Event> Process(const std::function<void(ProcessEvent&)>& set) {
  auto record = std::make_shared<ProcessEvent>(true);
  set(*record);
  return record;
}
std::shared_ptr<Event> File(const std::function<void(FileEvent&)>& set) {
  auto record = std::make_shared<FileEvent>();
  set(*record);
  return record;
}

// 1601 to 1970 in FILETIME units, and the year 3001.
constexpr uint64_t kEpoch = 116444736000000000ull;
constexpr uint64_t kYear3001 = kEpoch + 32535302400ull * 10000000ull;

TEST_F(RuleDocuments, TheFrameWritesObjectsAlwaysAndLeavesByPresence) {
  const WString lone_surrogate = {u'a', static_cast<char16_t>(0xD800), u'b'};
  const FrameCase cases[] = {
      // Object rows are written empty; absent leaves are not written.
      {"empty base objects", [] { return File([](FileEvent&) {}); }, "process.Ext.api",
       "{hidden,metadata}", 0},
      {"empty class objects", [] { return File([](FileEvent&) {}); }, "file.Ext",
       "{device,original,pipe,windows}", 0},
      {"no @timestamp when unset", [] { return File([](FileEvent&) {}); }, "@timestamp", "<absent>",
       -1},
      {"no message when unset", [] { return File([](FileEvent&) {}); }, "message", "<absent>", -1},
      {"root order",
       [] {
         return File([](FileEvent& r) {
           r.SetEventMessage("m");
           r.SetTimestamp(kEpoch);
         });
       },
       "", "{@timestamp,Effective_process,Target,event,file,host,message,process,user}", -1},
      {"Ext before code_signature", [] { return File([](FileEvent&) {}); }, "process",
       "{Ext,code_signature,parent,thread}", -1},
      // Hidden flags: the constructor's, and a field without one.
      {"hidden by default",
       [] { return File([](FileEvent& r) { r.SetBehaviorSummaryApiCalls({"VirtualAlloc"}); }); },
       "process.Ext.hidden.behaviors.api", "[\"VirtualAlloc\"]", 1},
      {"diagnostic hidden", [] { return File([](FileEvent& r) { r.SetDiagnostic(true); }); },
       "process.Ext.api.hidden.diagnostic", "true", 1},
      {"call stack summary original hidden",
       [] { return File([](FileEvent& r) { r.SetCallStackSummaryOriginal(u"ntdll|kernel32"); }); },
       "process.thread.Ext.call_stack_summary_original", "\"ntdll|kernel32\"", 1},
      {"plain field not hidden", [] { return File([](FileEvent& r) { r.SetFileName(u"a.txt"); }); },
       "file.name", "\"a.txt\"", 0},
      // Value kinds.
      {"empty list written", [] { return File([](FileEvent& r) { r.SetFileDataVector({}); }); },
       "file.Ext.header_data", "[]", 0},
      {"header bytes", [] { return File([](FileEvent& r) {
                              r.SetFileDataVector({0x4D, 0x5A});
                            }); },
       "file.Ext.header_data", "[uint 77,uint 90]", 0},
      {"zone id sign-extended", [] { return File([](FileEvent& r) { r.SetZoneId(-1); }); },
       "file.Ext.windows.zone_identifier", "int -1", 0},
      {"invalid UTF-16 gives an empty text",
       [lone_surrogate] { return File([&](FileEvent& r) { r.SetFilePath(lone_surrogate); }); },
       "file.path", "\"\"", 0},
      {"exit code unsigned",
       [] { return Process([](ProcessEvent& r) { r.SetExit(3221225477u); }); }, "process.exit_code",
       "uint 3221225477", 0},
      {"a fresh process has its argument counts", [] { return Process([](ProcessEvent&) {}); },
       "process.args_count", "uint 0", 0},
      {"and its parent's", [] { return Process([](ProcessEvent&) {}); },
       "process.parent.args_count", "uint 0", 0},
      {"empty args list", [] { return Process([](ProcessEvent& r) { r.SetArgs({}); }); },
       "process.args", "[]", 0},
      // Times: the epoch and earlier give the epoch's text; a time past the
      // formatter's range an empty text, still written.
      {"time zero", [] { return File([](FileEvent& r) { r.SetTimestamp(0); }); }, "@timestamp",
       "\"1970-01-01T00:00:00.000Z\"", 0},
      {"time before 1970", [] { return File([](FileEvent& r) { r.SetEventCreated(kEpoch - 1); }); },
       "event.created", "\"1970-01-01T00:00:00.000Z\"", 0},
      {"time with milliseconds",
       [] { return File([](FileEvent& r) { r.SetTimestamp(tktest::kSampleTime); }); }, "@timestamp",
       "\"2024-03-05T07:08:09.123Z\"", 0},
      {"time past the range", [] { return File([](FileEvent& r) { r.SetTimestamp(kYear3001); }); },
       "@timestamp", "\"\"", 0},
      {"host name as stored", [] { return File([](FileEvent&) {}); }, "host.name",
       "\"WS-Finance-07\"", 0},
      {"host name, not the FQDN", [] { return File([](FileEvent&) {}); }, "host.hostname",
       "\"WS-Finance-07\"", 0},
      {"host addresses", [] { return File([](FileEvent&) {}); }, "host.ip",
       "[\"10.20.30.40\",\"fe80::1c2d:3e4f\"]", 0},
      {"host os", [] { return File([](FileEvent&) {}); }, "host.os",
       "{Ext,family,full,kernel,name,platform,type,version}", -1},
      {"host os type", [] { return File([](FileEvent&) {}); }, "host.os.type", "\"windows\"", 0},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<Event> record = c.make();
    const std::shared_ptr<RuleEvent> rule = RuleDocumentOf(*record);
    const DataElement* value = *c.path == '\0' ? &rule->root : At(rule->root, c.path);
    EXPECT_EQ(Text(value), c.expected);
    if (c.hidden >= 0 && value != nullptr) {
      EXPECT_EQ(value->hidden(), c.hidden == 1);
    }
  }
}

TEST_F(RuleDocuments, AFreshRecordHasEveryObjectRowAndNoLeafOfItsOwn) {
  RegistryEvent record;
  const std::shared_ptr<RuleEvent> rule = RuleDocumentOf(record);
  EXPECT_EQ(rule->pid, 0u);
  EXPECT_EQ(rule->timestamp, 0u);
  EXPECT_EQ(Text(At(rule->root, "registry")), "{data}");
  EXPECT_EQ(Text(At(rule->root, "registry.data")), "{}");
  EXPECT_EQ(Text(At(rule->root, "process.thread.Ext.call_stack_final_user_module")), "{hash}");
  EXPECT_EQ(Text(At(rule->root, "process.Ext.hidden.behaviors")), "{network}");
  // The defaults every record gets are its only event leaves.
  EXPECT_EQ(Text(At(rule->root, "event")), "{id,kind,outcome}");
}

TEST_F(RuleDocuments, TheRuleEventCarriesTimeTypePidAndForProcessesParentAndLifecycle) {
  const std::shared_ptr<CredentialAccessEvent> credential = CredentialAccessEvent::Create();
  credential->SetPid(4321);
  credential->SetTimestamp(tktest::kSampleTime);
  std::shared_ptr<RuleEvent> rule = RuleDocumentOf(*credential);
  EXPECT_EQ(rule->typeBit, 65536u);
  EXPECT_EQ(rule->pid, 4321u);
  EXPECT_EQ(rule->timestamp, tktest::kSampleTime);
  EXPECT_EQ(rule->ppid, 0u);
  EXPECT_EQ(rule->processKind, TyqLib::kProcessOther);
  EXPECT_EQ(rule->cachedSize, 0u);
  EXPECT_EQ(RuleDocumentOf(DnsEvent())->typeBit, 2u);
  EXPECT_EQ(RuleDocumentOf(VolumeDeviceEvent())->typeBit, 32768u);

  // A file record's parent pid is a document entry only.
  FileEvent file;
  file.SetParentPid(77);
  EXPECT_EQ(RuleDocumentOf(file)->ppid, 0u);
  EXPECT_EQ(Text(At(RuleDocumentOf(file)->root, "process.parent.pid")), "uint 77");

  const std::pair<int32_t, TyqLib::ProcessEventKind> lifecycles[] = {
      {1, TyqLib::kProcessStart},          {9, TyqLib::kProcessFork},  {5, TyqLib::kProcessExec},
      {3, TyqLib::kProcessAlreadyRunning}, {2, TyqLib::kProcessEnd},   {10, TyqLib::kProcessOther},
      {17, TyqLib::kProcessOther},         {0, TyqLib::kProcessOther},
  };
  for (const auto& [opcode, kind] : lifecycles) {
    SCOPED_TRACE(opcode);
    ProcessEvent process(true);
    process.SetOpcode(opcode);
    process.SetPpid(900);
    rule = RuleDocumentOf(process);
    EXPECT_EQ(rule->processKind, kind);
    EXPECT_EQ(rule->ppid, 900u);
    EXPECT_EQ(rule->typeBit, 16u);
  }
  ProcessEvent orphan(true);
  orphan.SetTruePpid(12);
  rule = RuleDocumentOf(orphan);
  EXPECT_EQ(rule->ppid, 0u);
  EXPECT_EQ(At(rule->root, "process.parent.pid"), nullptr);
  EXPECT_EQ(Text(At(rule->root, "process.parent.Ext.real.pid")), "uint 12");
}

TEST_F(RuleDocuments, NestedListsHoldEachElementsOwnDocumentInOrder) {
  ProcessEvent record(true);
  StackFrameNested first, second;
  first.SetInstructionPointer(0x8000000000000001ull);
  second.SetModulePath(u"C:\\Windows\\System32\\ntdll.dll");
  record.SetParentCallStack({first, second, first});
  SignatureNested untrusted;
  untrusted.SetExists(false);
  record.SetParentProcessSignature({untrusted});
  AmsiRuntimeLogNested log;
  log.SetAmsiApplication(u"PowerShell");
  log.SetAmsiLogs({});
  record.SetAmsiLogs({log});
  const std::shared_ptr<RuleEvent> rule = RuleDocumentOf(record);
  const DataElement* frames = At(rule->root, "process.parent.thread.Ext.call_stack");
  ASSERT_NE(frames, nullptr);
  ASSERT_EQ(frames->AsList().size(), 3u);
  EXPECT_EQ(Text(At(frames->AsList()[0], "instruction_pointer")), "uint 9223372036854775809");
  EXPECT_EQ(Text(&frames->AsList()[1]), "{module_path}");
  EXPECT_EQ(Text(At(rule->root, "process.parent.Ext.code_signature")), "[{exists}]");
  EXPECT_EQ(Text(At(rule->root, "process.Ext.api.metadata.amsi_logs")), "[{entries,type}]");
  EXPECT_EQ(Text(At(At(rule->root, "process.Ext.api.metadata.amsi_logs")->AsList()[0], "entries")),
            "[]");
}

// A conversion holds the record's field lock from its first read to its
// last: the argument list and its count, which the list's setter changes
// under one exclusive hold, always agree in the document, however often
// another thread replaces the list meanwhile.
TEST_F(RuleDocuments, AConversionShowsOneStateOfTheRecord) {
  ProcessEvent record(true);
  const std::vector<WString> a(8, u"a"), b(3, u"b");
  record.SetArgs(a);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> writes{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      record.SetArgs(i % 2 == 0 ? b : a);
      writes.fetch_add(1);
    }
  });
  // Until the writer has changed the list many times while conversions ran.
  uint64_t conversions = 0;
  while (conversions < 2000 || writes.load() < 2000) {
    const std::shared_ptr<RuleEvent> rule = RuleDocumentOf(record);
    const DataElement* args = At(rule->root, "process.args");
    const DataElement* count = At(rule->root, "process.args_count");
    ASSERT_NE(args, nullptr);
    ASSERT_NE(count, nullptr);
    ASSERT_EQ(args->AsList().size(), count->AsUInt64()) << "after " << conversions;
    ++conversions;
  }
  stop.store(true);
  writer.join();
}

}  // namespace
