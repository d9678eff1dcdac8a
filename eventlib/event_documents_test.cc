// The output documents of the records: the conversion frame (groups, lists,
// value kinds, options, the extra document, the common part), the golden
// document of one full record of every kind, and the keys each kind adds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "eventlib/api_event.h"
#include "eventlib/credential_access_event.h"
#include "eventlib/dns_event.h"
#include "eventlib/event_documents_test_util.h"
#include "eventlib/file_event.h"
#include "eventlib/image_load_event.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"
#include "eventlib/registry_event.h"
#include "eventlib/security_event.h"
#include "eventlib/volume_device_event.h"
#include "platform/files/whole_file_test_util.h"
#include "policy/interfaces/document_builder_test_util.h"

namespace {

using tktest::HasPath;

std::filesystem::path EventTestData(const std::string& name) {
  return std::filesystem::path(TK_SOURCE_ROOT) / "eventlib" / "testdata" / name;
}

Quorvel::QuorvelMap Document(RecordCore& record, bool first = false, bool hidden = false,
                             bool stacks = false) {
  Quorvel::QuorvelMap document;
  EXPECT_EQ(record.GetDocument(document, first, hidden, stacks), 0);
  return document;
}

std::string Json(const Quorvel::QuorvelMap& map) { return map.ToJsonString(); }

std::string JsonAt(const Quorvel::QuorvelMap& document, const std::string& path) {
  Quorvel::QuorvelMap map;
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) {
    map.ShareFrom(document);
  } else if (document.GetMapByPath(path.substr(0, dot), map) != 0) {
    return "<no map>";
  }
  const std::string key = dot == std::string::npos ? path : path.substr(dot + 1);
  Quorvel::QuorvelMap one;
  Quorvel::QuorvelValue value;
  if (map.GetValueShared(key, value) != 0) return "<absent>";
  (void)one.SetValue(key, value);
  const std::string text = one.ToJsonString();  // {"key":VALUE}
  return text.substr(key.size() + 4, text.size() - key.size() - 5);
}

// ---- the frame -----------------------------------------------------------

TEST(EventDocuments, FreshRecordHasTheBaseListsAndTheKindsAlwaysWrittenKeys) {
  DnsEvent record;
  record.SetEventIdString("id-1");
  const Quorvel::QuorvelMap document = Document(record);
  EXPECT_EQ(Json(document),
            R"({"dns":{"resolved_ip":[]},"event":{"action":[],"category":[],"id":"id-1",)"
            R"("kind":"event","outcome":"unknown","type":[]}})");
}

TEST(EventDocuments, GetDocumentReplacesTheContentOfAReusedMap) {
  DnsEvent record;
  Quorvel::QuorvelMap document;
  ASSERT_EQ(document.SetString("message", "stale"), 0);
  ASSERT_EQ(document.SetString("unrelated", "stale"), 0);
  ASSERT_EQ(record.GetDocument(document, false, false, false), 0);
  EXPECT_FALSE(document.HasKey("message"));
  EXPECT_FALSE(document.HasKey("unrelated"));
  record.SetEventMessage("now");
  ASSERT_EQ(record.GetDocument(document, false, false, false), 0);
  EXPECT_EQ(JsonAt(document, "message"), R"("now")");
}

TEST(EventDocuments, ExtraDocumentGroupsAreWrittenInPlaceAndOtherValuesGiveWay) {
  struct Case {
    const char* name;
    const char* extra;
    bool set_pid;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"process string stays without process fields", R"({"process":"x"})", false, "process",
       R"("x")"},
      {"process string replaced by the group", R"({"process":"x"})", true, "process",
       R"({"pid":7})"},
      {"extra group keeps its keys", R"({"process":{"keep":1}})", true, "process",
       R"({"keep":1,"pid":7})"},
      {"extra empty group stays", R"({"source":{}})", false, "source", R"({})"},
      {"extra action list is extended", R"({"event":{"action":["first"]}})", false, "event.action",
       R"(["first","own"])"},
      {"always list replaces another kind", R"({"dns":{"resolved_ip":"x"}})", false,
       "dns.resolved_ip", R"([])"},
      {"own value replaces the extra one", R"({"message":"extra"})", false, "message", R"("own")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DnsEvent record;
    Quorvel::QuorvelMap extra;
    ASSERT_EQ(extra.FromJson(c.extra, 0), 0);
    record.SetExtraDocument(extra);
    record.SetEventAction({"own"});
    record.SetEventMessage("own");
    if (c.set_pid) record.SetPid(7);
    EXPECT_EQ(JsonAt(Document(record), c.path), c.expected);
  }
}

TEST(EventDocuments, PresentEmptyListsMakeTheirGroupsButNoKey) {
  DnsEvent record;
  record.SetProcessAncestry({});
  EXPECT_EQ(JsonAt(Document(record), "process"), R"({"Ext":{}})");
  ApiEvent api;
  api.SetDriverSignatures({});
  EXPECT_EQ(JsonAt(Document(api), "dll"), R"({"Ext":{}})");
}

TEST(EventDocuments, OptionsGateTheHiddenAndCallStackContent) {
  DnsEvent record;
  record.SetDiagnostic(true);
  record.SetHardwareBreakpointSet(false);
  StackFrameNested frame;
  std::vector<StackFrameNested> frames;
  for (uint64_t ip : {0x10u, 0x20u, 0x30u}) {
    frame.SetInstructionPointer(ip);
    frames.push_back(frame);
  }
  record.SetCallStack(frames);
  Quorvel::QuorvelMap plain = Document(record);
  EXPECT_FALSE(HasPath(plain, "process.Ext")) << Json(plain);
  EXPECT_EQ(JsonAt(plain, "process.thread"), R"({"Ext":{"hardware_breakpoint_set":false}})");
  Quorvel::QuorvelMap full = Document(record, false, true, true);
  EXPECT_EQ(JsonAt(full, "process.Ext.api.hidden.diagnostic"), "true");
  EXPECT_EQ(JsonAt(full, "process.thread.Ext.call_stack"),
            R"([{"instruction_pointer":16},{"instruction_pointer":32},)"
            R"({"instruction_pointer":48}])");
}

TEST(EventDocuments, TimesAreTimestampTextsWithMillisecondsCut) {
  struct Case {
    uint64_t time;
    const char* text;
  };
  const Case cases[] = {
      {0, R"("1970-01-01T00:00:00.000Z")"},
      {116444736000000000ull - 1, R"("1970-01-01T00:00:00.000Z")"},
      {116444736000000000ull, R"("1970-01-01T00:00:00.000Z")"},
      {116444736000000000ull + 10000000, R"("1970-01-01T00:00:01.000Z")"},
      {116444736000000000ull + 19999, R"("1970-01-01T00:00:00.001Z")"},
      {tktest::kSampleTime, R"("2024-03-05T07:08:09.123Z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    DnsEvent record;
    record.SetTimestamp(c.time);
    record.SetEventCreated(c.time);
    const Quorvel::QuorvelMap document = Document(record);
    EXPECT_EQ(JsonAt(document, "@timestamp"), c.text);
    EXPECT_EQ(JsonAt(document, "event.created"), c.text);
  }
}

TEST(EventDocuments, WideTextStopsAtNulButStrictTextKeepsIt) {
  DnsEvent record;
  const WString text(u"a\0b", 3);
  record.SetProcessName(text);  // wide
  record.SetProcessPath(text);  // strict
  const Quorvel::QuorvelMap document = Document(record);
  EXPECT_EQ(JsonAt(document, "process.name"), R"("a")");
  EXPECT_EQ(JsonAt(document, "process.executable"), R"("a\u0000b")");

  // Text that is not valid UTF-16 is kept the document library's way, in
  // both conversions: sanitised, with its source units beside it.
  const char16_t lone[] = {u'x', 0xD800, u'y'};
  record.SetProcessName(WString(lone, 3));
  record.SetProcessPath(WString(lone, 3));
  const Quorvel::QuorvelMap bad = Document(record);
  EXPECT_EQ(JsonAt(bad, "process.name"), "\"x\xEF\xBF\xBDy\"");
  EXPECT_TRUE(HasPath(bad, "process.name_raw_value")) << Json(bad);
  EXPECT_EQ(JsonAt(bad, "process.executable"), "\"x\xEF\xBF\xBDy\"");
}

TEST(EventDocuments, CacheIsReusedUntilAFieldOrAnOptionChanges) {
  DnsEvent record;
  (void)Document(record);
  const uint64_t built = record.RebuildCount();
  (void)Document(record);
  EXPECT_EQ(record.RebuildCount(), built);
  (void)Document(record, false, false, true);
  EXPECT_EQ(record.RebuildCount(), built + 1);
  (void)Document(record, true, false, true);
  EXPECT_EQ(record.RebuildCount(), built + 2);
  record.SetPid(1);
  (void)Document(record, true, false, true);
  EXPECT_EQ(record.RebuildCount(), built + 3);
}

// The common part comes last and replaces what the fields wrote under its
// keys; a kind it refuses changes nothing in the outcome.
NimboStatus MarkCommonPart(Quorvel::QuorvelMap& document, int32_t kind) {
  if (kind == 0) return kStatusUnexpectedFailure;
  (void)document.SetStringByPath("event.kind", true, "common");
  (void)document.SetStringByPath("event.dataset", true, "kind-" + std::to_string(kind));
  return kStatusSuccess;
}

TEST(EventDocuments, CommonPartIsAddedLastForThePresentDocumentKind) {
  const tktest::ScopedDocumentBuilder builder(&MarkCommonPart);
  DnsEvent record;
  Quorvel::QuorvelMap document = Document(record);
  EXPECT_EQ(JsonAt(document, "event.kind"), R"("event")") << "no kind, no common part";
  record.SetEventDocType(Orx::kDocNetworkEvent);
  document = Document(record);
  EXPECT_EQ(JsonAt(document, "event.kind"), R"("common")");
  EXPECT_EQ(JsonAt(document, "event.dataset"), R"("kind-4")");
  record.SetEventDocType(0);
  Quorvel::QuorvelMap refused;
  EXPECT_EQ(record.GetDocument(refused, false, false, false), 0);
  EXPECT_EQ(JsonAt(refused, "event.kind"), R"("event")");
}

TEST(EventDocuments, ToJsonAndSizeServeTheSameDocument) {
  DnsEvent record;
  record.SetQueryName(u"example.org");
  std::string json = "old";
  ASSERT_EQ(record.ToJson(json, false, false, false), 0);
  EXPECT_EQ(json, Json(Document(record)));
  EXPECT_EQ(record.GetDocumentSize(false, false, false), Document(record).DataSize());
}

// ---- what the kinds add ----------------------------------------------------

TEST(EventDocuments, DnsKeysAndGroups) {
  struct Case {
    const char* name;
    void (*set)(DnsEvent&);
    const char* path;
    const char* expected;
    std::vector<const char*> absent;
  };
  const Case cases[] = {
      {"wrong-location port only",
       [](DnsEvent& r) { r.SetWrongLocationDestinationPort32(53); },
       "network",
       R"({"destination":{"port":53}})",
       {"destination"}},
      {"destination port only",
       [](DnsEvent& r) { r.SetDestinationPort32(53); },
       "destination",
       R"({"port":53})",
       {"network"}},
      {"status zero is written",
       [](DnsEvent& r) { r.SetQueryStatus(0); },
       "dns.Ext",
       R"({"status":0})",
       {"dns.question"}},
      {"results in order",
       [](DnsEvent& r) {
         r.SetQueryResults({u"192.0.2.1", u"2001:db8::1"});
       },
       "dns.resolved_ip",
       R"(["192.0.2.1","2001:db8::1"])",
       {}},
      {"present empty results",
       [](DnsEvent& r) { r.SetQueryResults({}); },
       "dns",
       R"({"resolved_ip":[]})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DnsEvent record;
    c.set(record);
    const Quorvel::QuorvelMap document = Document(record);
    EXPECT_EQ(JsonAt(document, c.path), c.expected);
    for (const char* path : c.absent) EXPECT_FALSE(HasPath(document, path)) << path;
  }
}

// The shapes each kind gives its groups: the always-written lists, the
// groups made by present empty lists, a zero or false that is still written,
// and the keys a kind places inside the base groups.
TEST(EventDocuments, KindShapes) {
  struct Case {
    const char* name;
    std::shared_ptr<Event> (*make)();
    bool stacks;
    const char* path;
    const char* expected;
    std::vector<const char*> absent;
  };
  const Case cases[] = {
      {"api without own fields",
       [] { return std::shared_ptr<Event>(new ApiEvent()); },
       true,
       "process",
       "<absent>",
       {"destination", "dll", "http", "network", "url"}},
      {"api behaviors present and empty",
       [] {
         auto r = std::make_shared<ApiEvent>();
         r->SetApiBehaviors({});
         return std::shared_ptr<Event>(r);
       },
       false,
       "process.Ext.api",
       "{}",
       {}},
      {"api destination port keeps 16 bits",
       [] {
         auto r = std::make_shared<ApiEvent>();
         r->SetDestinationPort(65535);
         return std::shared_ptr<Event>(r);
       },
       false,
       "destination",
       R"({"port":65535})",
       {}},
      {"credential access always has its access list",
       [] { return std::shared_ptr<Event>(CredentialAccessEvent::Create()); },
       false,
       "process",
       R"({"Ext":{"api":{"parameters":{"desired_access":[]}}}})",
       {"Target"}},
      {"credential access target name without pid",
       [] {
         auto r = CredentialAccessEvent::Create();
         r->SetTargetProcessName(u"lsass.exe");
         return std::shared_ptr<Event>(r);
       },
       false,
       "Target",
       R"({"process":{"name":"lsass.exe"}})",
       {}},
      {"credential access api name beside the parameters",
       [] {
         auto r = CredentialAccessEvent::Create();
         r->SetApiName("OpenProcess");
         r->SetDesiredAccess({"PROCESS_VM_READ", "PROCESS_QUERY_INFORMATION", "SYNCHRONIZE"});
         return std::shared_ptr<Event>(r);
       },
       false,
       "process.Ext.api",
       R"({"name":"OpenProcess","parameters":{"desired_access":["PROCESS_VM_READ",)"
       R"("PROCESS_QUERY_INFORMATION","SYNCHRONIZE"]}})",
       {}},
      {"file always has its header list",
       [] { return std::shared_ptr<Event>(new FileEvent()); },
       false,
       "file",
       R"({"Ext":{"header_data":[]}})",
       {"process"}},
      {"file header bytes are unsigned",
       [] {
         auto r = std::make_shared<FileEvent>();
         r->SetFileDataVector({0, 127, 255});
         r->SetZoneId(-1);
         return std::shared_ptr<Event>(r);
       },
       false,
       "file.Ext",
       R"({"header_data":[0,127,255],"windows":{"zone_identifier":-1}})",
       {}},
      {"file parent pid without parent entity",
       [] {
         auto r = std::make_shared<FileEvent>();
         r->SetParentPid(5);
         return std::shared_ptr<Event>(r);
       },
       false,
       "process",
       R"({"parent":{"pid":5}})",
       {}},
      {"image load always has its signature list",
       [] { return std::shared_ptr<Event>(new ImageLoadEvent()); },
       false,
       "dll",
       R"({"Ext":{"code_signature":[]}})",
       {"process"}},
      {"image load negative zone stays signed",
       [] {
         auto r = std::make_shared<ImageLoadEvent>();
         r->SetZoneId(-1);
         r->SetProcessProtection("PsProtectedSignerWinTcb");
         return std::shared_ptr<Event>(r);
       },
       false,
       "dll.Ext.windows.zone_identifier",
       "-1",
       {}},
      {"image load protection alone",
       [] {
         auto r = std::make_shared<ImageLoadEvent>();
         r->SetProcessProtection("PsProtectedSignerWinTcb");
         return std::shared_ptr<Event>(r);
       },
       false,
       "process",
       R"({"Ext":{"protection":"PsProtectedSignerWinTcb"}})",
       {}},
      {"network without own fields",
       [] { return std::shared_ptr<Event>(new NetworkEvent(true)); },
       false,
       "event.kind",
       R"("event")",
       {"destination", "http", "network", "source"}},
      {"network source port zero",
       [] {
         auto r = std::make_shared<NetworkEvent>(true);
         r->SetSourcePort32(0);
         r->SetDestinationBytes(1500);
         return std::shared_ptr<Event>(r);
       },
       false,
       "source",
       R"({"port":0})",
       {}},
      {"network request size alone",
       [] {
         auto r = std::make_shared<NetworkEvent>(true);
         r->SetHttpRequestSize(42);
         return std::shared_ptr<Event>(r);
       },
       false,
       "http",
       R"({"request":{"body":{"bytes":42}}})",
       {}},
      {"process always has its argument lists",
       [] { return std::shared_ptr<Event>(new ProcessEvent(false)); },
       false,
       "process",
       R"({"args":[],"args_count":0,"parent":{"Ext":{"code_signature":[]},"args":[],)"
       R"("args_count":0}})",
       {"Target"}},
      {"process parent thread without call stacks",
       [] {
         auto r = std::make_shared<ProcessEvent>(false);
         r->SetParentCallStack({StackFrameNested()});
         r->SetParentCallStackSummary(u"ntdll|kernel32");
         r->SetParentCallStackContainsUnbacked(true);
         r->SetParentHardwareBreakpointSet(false);
         return std::shared_ptr<Event>(r);
       },
       false,
       "process.parent.thread",
       R"({"Ext":{"call_stack_contains_unbacked":true,"hardware_breakpoint_set":false}})",
       {}},
      {"process empty parent call stack makes its groups",
       [] {
         auto r = std::make_shared<ProcessEvent>(false);
         r->SetParentCallStack({});
         return std::shared_ptr<Event>(r);
       },
       true,
       "process.parent.thread",
       R"({"Ext":{}})",
       {}},
      {"process exit code and raw logon id",
       [] {
         auto r = std::make_shared<ProcessEvent>(false);
         r->SetExit(3221225477u);
         r->SetAuthenticationId(999);
         return std::shared_ptr<Event>(r);
       },
       false,
       "process.exit_code",
       "3221225477",
       {"process.Ext"}},
      {"registry always has its strings",
       [] { return std::shared_ptr<Event>(new RegistryEvent()); },
       false,
       "registry",
       R"({"data":{"strings":[]}})",
       {}},
      {"registry strings and empty bytes",
       [] {
         auto r = std::make_shared<RegistryEvent>();
         r->SetRegistryDataStrings({u"a", u""});
         r->SetRegistryDataBytes("");
         return std::shared_ptr<Event>(r);
       },
       false,
       "registry.data",
       R"({"bytes":"","strings":["a",""]})",
       {}},
      {"security empty privilege list",
       [] {
         auto r = std::make_shared<SecurityEvent>();
         r->SetPrivilegeList({});
         return std::shared_ptr<Event>(r);
       },
       false,
       "winlog",
       R"({"event_data":{}})",
       {"process"}},
      {"security empty access list",
       [] {
         auto r = std::make_shared<SecurityEvent>();
         r->SetAccessList({});
         return std::shared_ptr<Event>(r);
       },
       false,
       "process.Ext.api",
       R"({"parameters":{}})",
       {}},
      {"security task name",
       [] {
         auto r = std::make_shared<SecurityEvent>();
         r->SetSchTaskName(u"\\Updater");
         return std::shared_ptr<Event>(r);
       },
       false,
       "winlog.event_data",
       R"({"TaskName":"\\Updater"})",
       {}},
      {"volume device vendor name alone",
       [] {
         auto r = std::make_shared<VolumeDeviceEvent>();
         r->SetDeviceVendorName(u"Contoso");
         return std::shared_ptr<Event>(r);
       },
       false,
       "device",
       R"({"vendor":{"name":"Contoso"}})",
       {"volume"}},
      {"volume size above 2^63",
       [] {
         auto r = std::make_shared<VolumeDeviceEvent>();
         r->SetSize((uint64_t{1} << 63) + 1);
         r->SetWritable(false);
         return std::shared_ptr<Event>(r);
       },
       false,
       "volume",
       R"({"size":9223372036854775809,"writable":false})",
       {"device"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Event> record = c.make();
    const Quorvel::QuorvelMap document = Document(*record, false, false, c.stacks);
    EXPECT_EQ(JsonAt(document, c.path), c.expected) << Json(document);
    for (const char* path : c.absent) EXPECT_FALSE(HasPath(document, path)) << path;
  }
}

// ---- golden documents ----------------------------------------------------

// One record of every kind (and every nested record) with every field set,
// written with all three options, against its golden document, compared as
// parsed documents. TK_UPDATE_GOLDEN=1 rewrites the files.
TEST(EventDocuments, GoldenDocumentOfEveryKind) {
  const bool update = std::getenv("TK_UPDATE_GOLDEN") != nullptr;
  for (const tktest::WalkClass& cls : tktest::WalkClasses()) {
    if (cls.kind == tktest::WalkClass::kRoot) continue;
    SCOPED_TRACE(cls.name);
    std::shared_ptr<RecordCore> record = tktest::FullRecord(cls.name);
    ASSERT_NE(record, nullptr);
    const Quorvel::QuorvelMap document = Document(*record, false, true, true);
    const std::string name = std::string(cls.name) + ".json";
    if (update) {
      std::ofstream(EventTestData(name)) << document.ToJsonString() << "\n";
      continue;
    }
    Quorvel::QuorvelMap golden;
    ASSERT_EQ(golden.FromJson(tktest::ReadWholeLinuxFile(EventTestData(name).string()), 0), 0)
        << name;
    EXPECT_EQ(document.Compare(golden), 0)
        << name << "\n  built: " << Json(document) << "\n golden: " << Json(golden);
  }
}

}  // namespace
