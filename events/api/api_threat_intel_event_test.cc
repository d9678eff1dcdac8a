#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/sync/mutex.h"
#include "eventlib/api_event.h"
#include "events/api/api_event_builder.h"
#include "events/cache/process_cache_type.h"
#include "events/etw/etw_context.h"
#include "events/process_view/module_exports.h"
#include "events/process_view/process_address_map.h"
#include "fileinfo/pe/pe_symbolicator.h"
#include "testing/pe_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kPid = 100;
constexpr uint32_t kTargetPid = 200;
constexpr int64_t kOwnKey = 0x7100;
constexpr int64_t kTargetKey = 0x7200;
constexpr uint64_t kUnbackedBase = 0x20000000;
constexpr uint64_t kNtdllBase = 0x180000000ull;
constexpr uint64_t kWow64Base = 0x190000000ull;
constexpr uint64_t kHint = 0x20000;

using Setter = std::function<void(ApiEvent&)>;
struct Field {
  std::string name;
  Setter set;
};

Field Address(uint64_t v) {
  return {"Address", [v](ApiEvent& e) { e.SetAddress(v); }};
}
Field Size(uint64_t v) {
  return {"Size", [v](ApiEvent& e) { e.SetSize(v); }};
}
Field Protection(const char* v) {
  return {"Protection", [v](ApiEvent& e) { e.SetProtection(v); }};
}
Field ProtectionOld(const char* v) {
  return {"ProtectionOld", [v](ApiEvent& e) { e.SetProtectionOld(v); }};
}
Field AllocationType(const char* v) {
  return {"AllocationType", [v](ApiEvent& e) { e.SetAllocationType(v); }};
}
Field OwnKey() {
  return {"ProcessStartKey", [](ApiEvent& e) { e.SetProcessStartKey(kOwnKey); }};
}
Field TargetKey() {
  return {"TargetProcessStartKey", [](ApiEvent& e) { e.SetTargetProcessStartKey(kTargetKey); }};
}
Field TargetPid(uint32_t v = kTargetPid) {
  return {"TargetProcessId", [v](ApiEvent& e) { e.SetTargetProcessId(v); }};
}
Field Procedure(uint64_t v) {
  return {"Procedure", [v](ApiEvent& e) { e.SetProcedure(v); }};
}
Field Argument(int i, uint64_t v) {
  return {"Argument" + std::to_string(i), [i, v](ApiEvent& e) {
            if (i == 1) e.SetArgument1(v);
            if (i == 2) e.SetArgument2(v);
            if (i == 3) e.SetArgument3(v);
          }};
}
Field Api(const char* v) {
  return {"ApiName", [v](ApiEvent& e) { e.SetApiName(v); }};
}
Field Driver(const char16_t* v) {
  return {"DriverName", [v](ApiEvent& e) { e.SetDriverName(v); }};
}
Field Device(const char16_t* v) {
  return {"DeviceName", [v](ApiEvent& e) { e.SetDeviceName(v); }};
}
Field TargetLevel(const char* v) {
  return {"TargetProcessIntegrityLevel", [v](ApiEvent& e) { e.SetTargetProcessIntegrityLevel(v); }};
}
Field TargetSid(const char* v) {
  return {"TargetProcessSid", [v](ApiEvent& e) { e.SetTargetProcessSid(v); }};
}
Field ExactTarget() {
  return {"AddressIsTargetAddress", [](ApiEvent& e) { e.SetAddressIsTargetAddress(true); }};
}

enum class Target { kNone, kVictim, kChild, kLsass, kFakeLsass };

ProcessCachePtr MakeTarget(Target kind) {
  if (kind == Target::kNone) return nullptr;
  auto record = Events::Cache::ProcessCacheType::Create();
  record->SetProcessName(u"victim.exe");
  if (kind == Target::kChild) {
    record->SetPpid(kPid);
    record->SetProcessStartupInfoLocationHint(kHint);
  }
  if (kind == Target::kLsass || kind == Target::kFakeLsass) {
    record->SetProcessName(u"lsass.exe");
    record->SetProcessIntegrityLevel("system");
    record->SetProcessSignatureTrusted(true);
    record->SetProcessSignatureSigner(kind == Target::kLsass ? u"Microsoft Windows"
                                                             : u"Contoso Ltd");
  }
  return record;
}

std::shared_ptr<ApiEvent> MakeEvent(int32_t id, const char16_t* module,
                                    const std::vector<Field>& fields,
                                    const std::string& skip = {}) {
  auto event = std::make_shared<ApiEvent>();
  event->SetEventId(id);
  event->SetPid(kPid);
  event->SetCallStackFinalUserModuleName(module);
  for (const Field& field : fields) {
    if (field.name != skip) field.set(*event);
  }
  return event;
}

std::string Narrow(const WString& text) { return {text.begin(), text.end()}; }

void AddRegion(int64_t key, uint64_t base, uint64_t size, const char16_t* name, bool image,
               const WString& path = {}) {
  auto region = std::make_shared<MemoryRegion>();
  region->Base = base;
  region->Size = size;
  region->IsImage = image;
  region->Protection = image ? "R-X" : "RWX";
  region->Name = name;
  region->Path = path;
  ASSERT_EQ(MemoryMap::AddRegion(static_cast<uint64_t>(key), region), kStatusSuccess);
}

class ThreatIntelEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ETW::FillCachedSystemInfo(), kStatusSuccess);
    MemoryMap::Reset();
    EventsUtils::ClearExportSymbolCacheForTesting();
    for (int64_t key : {kOwnKey, kTargetKey}) {
      AddRegion(key, kUnbackedBase, 0x10000, u"Unbacked", false);
      AddRegion(key, kNtdllBase, 0x100000, u"ntdll.dll", true, u"Z:\\absent\\ntdll.dll");
    }
    AddRegion(kOwnKey, kWow64Base, 0x10000, u"wow64cpu.dll", true, u"Z:\\absent\\wow64cpu.dll");
  }
  void TearDown() override {
    MemoryMap::Reset();
    EventsUtils::ClearExportSymbolCacheForTesting();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

struct Row {
  const char* name;
  int32_t id;
  const char16_t* module;
  std::vector<Field> fields;
  std::vector<std::string> required;
  Target target;
  NimboStatus status;
  const char* type;
  const char* apiName;
  const char* summary;
  const char* unique;
  std::vector<std::string> behaviors;
  bool verbose;
};

TEST_F(ThreatIntelEventTest, EachEventIdGetsItsTypeSummariesAndBehaviours) {
  const uint64_t unbacked = kUnbackedBase + 0x10;
  const uint64_t ntdll = kNtdllBase + 0x40;
  const Row rows[] = {
      {"remote allocation in the image range from unbacked code",
       1,
       u"Unbacked",
       {TargetKey(), TargetPid(), Address(0x7FF800001000ull), Size(0x2000),
        AllocationType("MEM_COMMIT"), Protection("RWX")},
       {"TargetProcessStartKey", "TargetProcessId", "Address", "Size", "AllocationType",
        "Protection"},
       Target::kVictim,
       kStatusSuccess,
       "creation",
       "VirtualAllocEx",
       "VirtualAllocEx( victim.exe, IMAGE_RANGE, 0x2000, MEM_COMMIT, RWX )",
       "Unbacked VirtualAllocEx( victim.exe, IMAGE_RANGE, MEM_COMMIT, RWX )",
       {"allocate_shellcode", "cross-process"},
       false},
      {"remote allocation between the image ranges into a child",
       1,
       u"ntdll.dll",
       {TargetKey(), TargetPid(), Address(0x100000000ull), Size(0x1000),
        AllocationType("MEM_RESERVE"), Protection("RW-")},
       {},
       Target::kChild,
       kStatusSuccess,
       "creation",
       "VirtualAllocEx",
       "VirtualAllocEx( victim.exe, NULL, 0x1000, MEM_RESERVE, RW- )",
       "ntdll.dll VirtualAllocEx( victim.exe, NULL, MEM_RESERVE, RW- )",
       {"cross-process", "parent-child"},
       true},
      {"remote protection change of unbacked code made writable",
       2,
       u"ntdll.dll",
       {Api("VirtualProtectEx"), OwnKey(), TargetKey(), TargetPid(), Address(unbacked), Size(16),
        Protection("RW-"), ProtectionOld("R-X")},
       {"ProcessStartKey", "TargetProcessStartKey", "TargetProcessId", "Address", "Size",
        "Protection", "ProtectionOld"},
       Target::kVictim,
       kStatusSuccess,
       "change",
       "VirtualProtectEx",
       "VirtualProtectEx( victim.exe, Unbacked, 0x10, RW-, R-X )",
       "ntdll.dll VirtualProtectEx( victim.exe, Unbacked, RW-, R-X )",
       {"hook_unbacked", "cross-process"},
       false},
      {"remote view of a file from unbacked code",
       3,
       u"Unbacked",
       {TargetKey(), TargetPid(), Size(0x1000), Protection("R-X")},
       {"TargetProcessStartKey", "TargetProcessId", "Size", "Protection"},
       Target::kVictim,
       kStatusSuccess,
       "creation",
       "MapViewOfFile2",
       "MapViewOfFile2( victim.exe, 0x1000, R-X )",
       "Unbacked MapViewOfFile2( victim.exe, R-X )",
       {"allocate_shellcode", "cross-process"},
       false},
      {"user APC through ntdll with an unbacked argument",
       4,
       u"kernelbase.dll",
       {Api("QueueUserAPC"), TargetKey(), TargetPid(), Procedure(ntdll), Argument(1, unbacked),
        Argument(2, 0), Argument(3, 0)},
       {"TargetProcessStartKey", "TargetProcessId", "Procedure", "Argument1", "Argument2",
        "Argument3"},
       Target::kVictim,
       kStatusSuccess,
       "info",
       "QueueUserAPC",
       "QueueUserAPC( victim.exe, Unbacked, NULL )",
       "kernelbase.dll QueueUserAPC( victim.exe, Unbacked, NULL )",
       {"execute_shellcode", "cross-process"},
       false},
      {"native APC to an unbacked routine",
       4,
       u"Unbacked",
       {TargetKey(), TargetPid(), Procedure(unbacked), Argument(1, 0x1000), Argument(2, 2),
        Argument(3, 3)},
       {},
       Target::kVictim,
       kStatusSuccess,
       "info",
       "NtQueueApcThread",
       "NtQueueApcThread( victim.exe, Unbacked, Data, Data, Data )",
       "Unbacked NtQueueApcThread( victim.exe, Unbacked, Data, Data, Data )",
       {"native_api", "execute_shellcode", "cross-process"},
       false},
      {"native APC into ntdll with nothing unbacked",
       4,
       u"ntdll.dll",
       {TargetKey(), TargetPid(), Procedure(ntdll), Argument(1, 0), Argument(2, 0), Argument(3, 7)},
       {},
       Target::kVictim,
       kStatusSuccess,
       "info",
       "NtQueueApcThread",
       "NtQueueApcThread( victim.exe, ntdll.dll, NULL, NULL, Data )",
       "ntdll.dll NtQueueApcThread( victim.exe, ntdll.dll, NULL, NULL, Data )",
       {"native_api", "cross-process"},
       true},
      {"thread context change is not reported",
       5,
       u"ntdll.dll",
       {Api("SetThreadContext"), TargetKey(), TargetPid()},
       {"TargetProcessStartKey", "TargetProcessId"},
       Target::kVictim,
       kStatusNotImplemented,
       "change",
       "SetThreadContext",
       nullptr,
       nullptr,
       {},
       false},
      {"local allocation in the low image range",
       6,
       u"ntdll.dll",
       {Api("VirtualAlloc"), Address(0x60000000), Size(0x1000), AllocationType("MEM_RESERVE"),
        Protection("RW-")},
       {"Address", "Size", "AllocationType", "Protection"},
       Target::kNone,
       kStatusSuccess,
       "creation",
       "VirtualAlloc",
       "VirtualAlloc( IMAGE_RANGE, 0x1000, MEM_RESERVE, RW- )",
       "ntdll.dll VirtualAlloc( IMAGE_RANGE, MEM_RESERVE, RW- )",
       {},
       true},
      {"the WOW64 layer's own protection change is ignored",
       7,
       u"Unknown",
       {Api("VirtualProtect"), OwnKey(), Address(kWow64Base), Size(0x1000), Protection("R-X"),
        ProtectionOld("R--")},
       {"ProcessStartKey", "Address", "Size", "Protection", "ProtectionOld"},
       Target::kNone,
       kStatusTheMessageIsIgnored,
       "change",
       "VirtualProtect",
       nullptr,
       nullptr,
       {},
       false},
      {"the same change from a named module stays",
       7,
       u"kernelbase.dll",
       {Api("VirtualProtect"), OwnKey(), Address(kWow64Base), Size(0x1000), Protection("R-X"),
        ProtectionOld("R--")},
       {},
       Target::kNone,
       kStatusSuccess,
       "change",
       "VirtualProtect",
       "VirtualProtect( wow64cpu.dll, 0x1000, R-X, R-- )",
       "kernelbase.dll VirtualProtect( wow64cpu.dll, R-X, R-- )",
       {},
       true},
      {"executable code hidden behind a guard page",
       7,
       u"ntdll.dll",
       {Api("VirtualProtect"), OwnKey(), Address(ntdll), Size(0x1000), Protection("--- GUARD"),
        ProtectionOld("R-X")},
       {},
       Target::kNone,
       kStatusSuccess,
       "change",
       "VirtualProtect",
       "VirtualProtect( ntdll.dll, 0x1000, --- GUARD, R-X )",
       "ntdll.dll VirtualProtect( ntdll.dll, --- GUARD, R-X )",
       {"hidden_code", "guarded_code"},
       true},
      {"a large image range made writable is hollowed, its exact export named",
       7,
       u"ntdll.dll",
       {Api("VirtualProtect"), OwnKey(), Address(ntdll), ExactTarget(), Size(0x2000),
        Protection("RW-"), ProtectionOld("R-X")},
       {},
       Target::kNone,
       kStatusSuccess,
       "change",
       "VirtualProtect",
       "VirtualProtect( ntdll.dll, 0x2000, RW-, R-X )",
       "ntdll.dll VirtualProtect( ntdll.dll, RW-, R-X )",
       {"hollow_image"},
       true},
      {"unbacked memory made executable by unbacked code",
       7,
       u"Unbacked",
       {Api("VirtualProtect"), OwnKey(), Address(unbacked), Size(0x1000), Protection("R-X"),
        ProtectionOld("RW-")},
       {},
       Target::kNone,
       kStatusSuccess,
       "change",
       "VirtualProtect",
       "VirtualProtect( Unbacked, 0x1000, R-X, RW- )",
       "Unbacked VirtualProtect( Unbacked, R-X, RW- )",
       {"allocate_shellcode"},
       true},
      {"local view of a file from unbacked code",
       8,
       u"Unbacked",
       {Size(0x1000), Protection("R--")},
       {"Size", "Protection"},
       Target::kNone,
       kStatusSuccess,
       "creation",
       "MapViewOfFile",
       "MapViewOfFile( 0x1000, R-- )",
       "Unbacked MapViewOfFile( R-- )",
       {"allocate_shellcode"},
       true},
      {"a small write into the own ntdll hooks it",
       12,
       u"Unbacked",
       {Api("WriteProcessMemory"), OwnKey(), TargetPid(kPid), Address(ntdll), Size(4)},
       {"Address", "Size"},
       Target::kNone,
       kStatusSuccess,
       "change",
       "WriteProcessMemory",
       "WriteProcessMemory( Self, ntdll.dll, 0x4 )",
       "Unbacked WriteProcessMemory( Self, ntdll.dll )",
       {"hook_api"},
       true},
      {"a large remote write into an image hollows it",
       14,
       u"ntdll.dll",
       {Api("WriteProcessMemory"), OwnKey(), TargetKey(), TargetPid(), Address(ntdll), Size(100)},
       {"Address", "Size"},
       Target::kVictim,
       kStatusSuccess,
       "change",
       "WriteProcessMemory",
       "WriteProcessMemory( victim.exe, ntdll.dll, 0x64 )",
       "ntdll.dll WriteProcessMemory( victim.exe, ntdll.dll )",
       {"hollow_image", "cross-process"},
       false},
      {"a write into a child's data",
       14,
       u"ntdll.dll",
       {Api("WriteProcessMemory"), OwnKey(), TargetKey(), TargetPid(), Address(0x40000000),
        Size(100)},
       {},
       Target::kChild,
       kStatusSuccess,
       "change",
       "WriteProcessMemory",
       "WriteProcessMemory( victim.exe, Data, 0x64 )",
       "ntdll.dll WriteProcessMemory( victim.exe, Data )",
       {"cross-process", "parent-child"},
       true},
      {"a small read of the genuine lsass",
       13,
       u"ntdll.dll",
       {Api("ReadProcessMemory"), OwnKey(), TargetKey(), TargetPid(), Address(0x40000000),
        Size(100)},
       {"ProcessStartKey", "TargetProcessStartKey", "Address", "Size"},
       Target::kLsass,
       kStatusSuccess,
       "access",
       "ReadProcessMemory",
       "ReadProcessMemory( lsass.exe, Data, 0x64 )",
       "ntdll.dll ReadProcessMemory( lsass.exe, Data )",
       {"cross-process"},
       true},
      {"a large read of the genuine lsass",
       13,
       u"Unbacked",
       {Api("NtReadVirtualMemory"), OwnKey(), TargetKey(), TargetPid(), Address(unbacked),
        Size(5000)},
       {},
       Target::kLsass,
       kStatusSuccess,
       "access",
       "NtReadVirtualMemory",
       "ReadProcessMemory( lsass.exe, Unbacked, 0x1388 )",
       "Unbacked ReadProcessMemory( lsass.exe, Unbacked )",
       {"credential_access", "cross-process"},
       false},
      {"a read of an lsass not signed by Microsoft is ignored",
       13,
       u"ntdll.dll",
       {Api("ReadProcessMemory"), OwnKey(), TargetKey(), TargetPid(), Address(0x40000000),
        Size(5000)},
       {},
       Target::kFakeLsass,
       kStatusTheMessageIsIgnored,
       "access",
       "ReadProcessMemory",
       nullptr,
       nullptr,
       {},
       false},
      {"thread suspension",
       15,
       u"ntdll.dll",
       {Api("SuspendThread"), TargetPid()},
       {},
       Target::kVictim,
       kStatusSuccess,
       "change",
       "SuspendThread",
       "SuspendThread( victim.exe )",
       "ntdll.dll SuspendThread( victim.exe )",
       {"cross-process"},
       true},
      {"a driver's device",
       31,
       u"Kernel",
       {Api("IoCreateDevice"), Driver(u"\\Driver\\probe"), Device(u"\\Device\\probe")},
       {"DriverName", "DeviceName"},
       Target::kNone,
       kStatusSuccess,
       "creation",
       "IoCreateDevice",
       "IoCreateDevice( \\Driver\\probe, \\Device\\probe )",
       "Kernel IoCreateDevice( \\Driver\\probe, \\Device\\probe )",
       {},
       true},
      {"a system token used",
       33,
       u"ntdll.dll",
       {Api("ImpersonateLoggedOnUser"), OwnKey(), TargetLevel("system"), TargetSid("S-1-5-18")},
       {"ProcessStartKey", "TargetProcessIntegrityLevel", "TargetProcessSid"},
       Target::kNone,
       kStatusSuccess,
       "change",
       "ImpersonateLoggedOnUser",
       "ImpersonateLoggedOnUser( S-1-5-18 )",
       nullptr,
       {},
       false},
      {"a high-integrity token used",
       33,
       u"ntdll.dll",
       {Api("SetThreadToken"), OwnKey(), TargetLevel("high"), TargetSid("S-1-5-21-1")},
       {},
       Target::kNone,
       kStatusSuccess,
       "change",
       "SetThreadToken",
       "SetThreadToken( high )",
       nullptr,
       {},
       false},
      {"an event id no builder handles",
       9,
       u"ntdll.dll",
       {Api("Whatever")},
       {},
       Target::kNone,
       kStatusUnexpectedFailure,
       nullptr,
       "Whatever",
       nullptr,
       nullptr,
       {},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto event = MakeEvent(row.id, row.module, row.fields);
    ProcessCachePtr acting;
    ProcessCachePtr target = MakeTarget(row.target);
    EXPECT_EQ(ApiEventBuilder::BuildThreatIntelligenceEvent(event.get(), acting, target),
              row.status);
    EXPECT_FALSE(event->HasEventId());
    if (row.type == nullptr) {
      EXPECT_FALSE(event->HasEventTypeOrx());
    } else {
      ASSERT_TRUE(event->HasEventTypeOrx());
      EXPECT_EQ(event->GetEventTypeOrx().front(), row.type);
    }
    EXPECT_EQ(event->HasApiName() ? event->GetApiName() : "", row.apiName);
    EXPECT_EQ(event->HasApiSummary() ? event->GetApiSummary() : "", row.summary ? row.summary : "");
    EXPECT_EQ(event->HasApiSummaryUnique() ? event->GetApiSummaryUnique() : "",
              row.unique ? row.unique : "");
    EXPECT_EQ(event->HasApiBehaviors() ? event->GetApiBehaviors() : std::vector<std::string>{},
              row.behaviors);
    EXPECT_EQ(event->HasIsVerboseOnly() && event->GetIsVerboseOnly(), row.verbose);
    const bool unknown_caller =
        WString(row.module) == u"Unbacked" || WString(row.module) == u"Unknown";
    EXPECT_EQ(event->HasForceMemoryScan(), unknown_caller);

    for (const std::string& field : row.required) {
      SCOPED_TRACE("without " + field);
      auto incomplete = MakeEvent(row.id, row.module, row.fields, field);
      EXPECT_EQ(ApiEventBuilder::BuildThreatIntelligenceEvent(incomplete.get(), acting, target),
                kStatusAnInvalidOrCorruptedEventWasFound);
      EXPECT_FALSE(incomplete->HasApiSummary());
      ASSERT_TRUE(incomplete->HasEventTypeOrx());
      EXPECT_EQ(incomplete->GetEventTypeOrx().front(), row.type);
    }
  }
}

TEST_F(ThreatIntelEventTest, ResumeAndFreezeIdsAreDiagnosticExceptSuspendAndResume) {
  for (int32_t id = 15; id <= 20; ++id) {
    SCOPED_TRACE(id);
    auto event = MakeEvent(id, u"ntdll.dll", {Api("NtResumeProcess"), TargetPid()});
    ProcessCachePtr acting;
    ProcessCachePtr target = MakeTarget(Target::kVictim);
    ASSERT_EQ(ApiEventBuilder::BuildThreatIntelligenceEvent(event.get(), acting, target),
              kStatusSuccess);
    EXPECT_EQ(event->HasDiagnostic(), id != 15 && id != 17);
    EXPECT_EQ(event->GetApiSummary(), "NtResumeProcess( victim.exe )");
    EXPECT_TRUE(event->GetIsVerboseOnly());
  }
}

TEST_F(ThreatIntelEventTest, RecordsWithoutAnIdOrCallerModuleAreRejected) {
  ProcessCachePtr none;
  EXPECT_EQ(ApiEventBuilder::BuildThreatIntelligenceEvent(nullptr, none, none),
            kStatusUnexpectedFailure);
  auto no_id = std::make_shared<ApiEvent>();
  no_id->SetCallStackFinalUserModuleName(u"ntdll.dll");
  EXPECT_EQ(ApiEventBuilder::BuildThreatIntelligenceEvent(no_id.get(), none, none),
            kStatusAnInvalidOrCorruptedEventWasFound);
  auto no_module = std::make_shared<ApiEvent>();
  no_module->SetEventId(8);
  EXPECT_EQ(ApiEventBuilder::BuildThreatIntelligenceEvent(no_module.get(), none, none),
            kStatusAnInvalidOrCorruptedEventWasFound);
  EXPECT_FALSE(no_module->HasEventTypeOrx());
}

TEST_F(ThreatIntelEventTest, TargetNamesComeFromTheMemoryMapThenTheLiveProcess) {
  {
    Mutex::SrwExclusiveGuard hold(MemoryMap::Lock());
    MemoryMap::SetProcessNameLocked(kTargetKey, u"mapped.exe");
  }
  ProcessCachePtr none;
  auto mapped = MakeEvent(15, u"ntdll.dll", {Api("SuspendThread"), TargetKey(), TargetPid()});
  ASSERT_EQ(ApiEventBuilder::BuildThreatIntelligenceEvent(mapped.get(), none, none),
            kStatusSuccess);
  EXPECT_EQ(mapped->GetApiSummary(), "SuspendThread( mapped.exe )");

  // A process the map does not know is named from its image: this test
  // program itself.
  const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  auto live = MakeEvent(15, u"ntdll.dll",
                        {Api("SuspendThread"), TargetPid(static_cast<uint32_t>(::getpid()))});
  ASSERT_EQ(ApiEventBuilder::BuildThreatIntelligenceEvent(live.get(), none, none), kStatusSuccess);
  EXPECT_EQ(live->GetApiSummary(), "SuspendThread( " + self + " )");

  // A start key that is not the live process's own: the pid was reused,
  // and the process is not named after the newcomer.
  auto reused = MakeEvent(
      15, u"ntdll.dll",
      {Api("SuspendThread"),
       TargetPid(static_cast<uint32_t>(::getpid())),
       {"TargetProcessStartKey", [](ApiEvent& e) { e.SetTargetProcessStartKey(0x5EED); }}});
  ASSERT_EQ(ApiEventBuilder::BuildThreatIntelligenceEvent(reused.get(), none, none),
            kStatusSuccess);
  EXPECT_EQ(reused->GetApiSummary(), "SuspendThread( Unknown )");
}

TEST_F(ThreatIntelEventTest, TargetAddressNamesItsRegionAndImagePath) {
  ProcessCachePtr none;
  ProcessCachePtr target = MakeTarget(Target::kVictim);
  auto event = MakeEvent(1, u"ntdll.dll",
                         {TargetKey(), TargetPid(), Address(kNtdllBase + 0x2000), Size(0x1000),
                          AllocationType("MEM_COMMIT"), Protection("R-X")});
  event->SetTargetRegionName(u"stale");
  event->SetTargetRegionPath(u"stale");
  ASSERT_EQ(ApiEventBuilder::BuildThreatIntelligenceEvent(event.get(), none, target),
            kStatusSuccess);
  EXPECT_EQ(event->GetTargetAddress(), kNtdllBase + 0x2000);
  EXPECT_EQ(Narrow(event->GetTargetRegionName()), "ntdll.dll");
  EXPECT_EQ(Narrow(event->GetTargetRegionPath()), "Z:\\absent\\ntdll.dll");

  auto apc = MakeEvent(4, u"ntdll.dll",
                       {Api("QueueUserAPC"), TargetKey(), TargetPid(), Procedure(kNtdllBase),
                        Argument(1, 0x1234), Argument(2, 0), Argument(3, 0)});
  ASSERT_EQ(ApiEventBuilder::BuildThreatIntelligenceEvent(apc.get(), none, target), kStatusSuccess);
  EXPECT_EQ(apc->GetTargetAddress(), 0x1234u);
  EXPECT_EQ(Narrow(apc->GetTargetRegionName()), "Unknown");
  EXPECT_FALSE(apc->HasTargetRegionPath());
}

TEST_F(ThreatIntelEventTest, WritesIntoStartupInformationCarryTheProcessHint) {
  ProcessCachePtr none;
  ProcessCachePtr target = MakeTarget(Target::kChild);
  auto event = MakeEvent(
      14, u"ntdll.dll",
      {Api("WriteProcessMemory"), TargetKey(), TargetPid(), Address(kHint + 0x100), Size(8)});
  ASSERT_EQ(ApiEventBuilder::BuildThreatIntelligenceEvent(event.get(), none, target),
            kStatusSuccess);
  EXPECT_EQ(Narrow(event->GetTargetRegionName()), "ProcessStartupInfo");
  EXPECT_EQ(event->GetHiddenStartupInfoHint(), kHint);
  EXPECT_EQ(event->GetApiSummary(), "WriteProcessMemory( victim.exe, ProcessStartupInfo, 0x8 )");
}

// The called function of a read or a token use, named from a real module's
// exports.
class CalledFunctionTest : public ThreatIntelEventTest {
 protected:
  void SetUp() override {
    ThreatIntelEventTest::SetUp();
    const fs::path fixture = tktest::PeFixture("fixture_x64.dll");
    if (fixture.empty() || !fs::exists(fixture)) GTEST_SKIP() << "no PE fixtures were built";
    dir_ = fs::temp_directory_path() /
           ("ti-called-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "System32");
    fs::copy_file(fixture, dir_ / "System32" / "fixture.dll");
    std::ifstream in(fixture, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    PeSymbolicator reference;
    ASSERT_EQ(reference.Load(bytes.data(), bytes.size()), kStatusSuccess);
    for (const auto& symbol : reference.Symbols) {
      if (symbol.name == "Alpha") alpha_ = symbol.rva;
    }
    ASSERT_NE(alpha_, 0u);
    WString path = u"Z:";
    for (char c : (dir_ / "System32" / "fixture.dll").string()) {
      path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
    }
    AddRegion(kOwnKey, kHighImage, 0x100000, u"fixture.dll", true, path);
    AddRegion(kOwnKey, kLowImage, 0x100000, u"fixture.dll", true, path);
  }
  static constexpr uint64_t kHighImage = 0x140000000ull;
  static constexpr uint64_t kLowImage = 0x10000000ull;
  uint32_t alpha_ = 0;
};

TEST_F(CalledFunctionTest, ReadsThroughAnotherFunctionTakeItsName) {
  struct Case {
    uint64_t called;
    uint64_t size;
    NimboStatus status;
    std::vector<std::string> behaviors;
    bool verbose;
  };
  const Case cases[] = {
      {kHighImage + alpha_ + 0x10, 100, kStatusSuccess, {"cross-process"}, true},
      {kHighImage + alpha_ + 0x10,
       40000,
       kStatusSuccess,
       {"credential_access", "cross-process"},
       false},
      {kLowImage + alpha_ + 0x10, 100, kStatusTheMessageIsIgnored, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto event = MakeEvent(13, u"ntdll.dll",
                           {Api("ReadProcessMemory"), OwnKey(), TargetKey(), TargetPid(),
                            Address(0x40000000), Size(c.size)});
    event->SetCalledAddress(c.called);
    ProcessCachePtr acting;
    ProcessCachePtr target = MakeTarget(Target::kLsass);
    EXPECT_EQ(ApiEventBuilder::BuildThreatIntelligenceEvent(event.get(), acting, target), c.status);
    EXPECT_EQ(event->GetApiName(), "Alpha");
    // Only the read functions themselves are summarised.
    EXPECT_FALSE(event->HasApiSummary());
    EXPECT_EQ(event->HasApiBehaviors() ? event->GetApiBehaviors() : std::vector<std::string>{},
              c.behaviors);
    EXPECT_EQ(event->HasIsVerboseOnly() && event->GetIsVerboseOnly(), c.verbose);
  }
}

TEST_F(CalledFunctionTest, TokenUseThroughAnotherFunctionPassesOnItsStackClassification) {
  const auto make = [this] {
    auto event = MakeEvent(
        33, u"ntdll.dll",
        {Api("ImpersonateLoggedOnUser"), OwnKey(), TargetLevel("medium"), TargetSid("S-1-5-21-7")});
    event->SetCalledAddress(kHighImage + alpha_ + 0x10);
    event->SetEtwCallStack({kHighImage + alpha_ + 0x10, kNtdllBase + 0x40});
    return event;
  };
  ProcessCachePtr acting;
  ProcessCachePtr none;
  // What the classification answers for this stack on its own.
  auto twin = make();
  twin->SetApiName("Alpha");
  const NimboStatus classified = ApiEventBuilder::ClassifyCallStack(twin.get(), acting);

  auto event = make();
  EXPECT_EQ(ApiEventBuilder::BuildThreatIntelligenceEvent(event.get(), acting, none), classified);
  if (classified == kStatusSuccess) {
    EXPECT_FALSE(event->HasEtwCallStack());
    const bool rpc = event->HasCallStackSummary() &&
                     event->GetCallStackSummary().find(u"|rpcrt4.dll|") != WString::npos;
    EXPECT_EQ(event->GetApiName(), rpc ? "HIDDEN_RpcImpersonateClient" : "Alpha");
    EXPECT_EQ(event->GetApiSummary(), event->GetApiName() + "( medium )");
  } else {
    EXPECT_EQ(event->GetApiName(), "Alpha");
    EXPECT_FALSE(event->HasApiSummary());
  }
}

}  // namespace
