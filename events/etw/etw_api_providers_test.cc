// The kernel and API providers: Threat-Intelligence, Kernel-Audit-API-Calls
// and TCPIP events, laid out as their providers write them, become API
// records with the fields of their ids; malformed ones are dropped with the
// status the callers log; the SetThreadContext join and the TCPIP
// request/completion join in both arrival orders, with their time-out,
// replacement and size paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "eventlib/amsi_runtime_log_nested.h"
#include "eventlib/api_event.h"
#include "eventlib/process_event.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_test_util.h"
#include "events/etw/control/etw_sessions.h"
#include "events/etw/decoding/etw_callback.h"
#include "events/etw/etw_shared_caches.h"
#include "events/etw/etw_test_util.h"
#include "events/etw/kernel/etw_kernel_api_event.h"
#include "events/etw/kernel/etw_thread_pool_event.h"
#include "events/etw/kernel/etw_threat_intel_event.h"
#include "events/etw/network/etw_tcpip_event.h"
#include "events/etw/stacks/etw_kernel_lbr_event.h"
#include "events/etw/system/etw_amsi_event.h"
#include "events/etw/system/etw_asm_event.h"
#include "events/etw/system/etw_keyboard_event.h"
#include "events/etw/system/etw_wmi_event.h"
#include "events/process_view/module_paths.h"
#include "events/process_view/process_address_map.h"
#include "winemu/base/clock.h"
#include "winemu/etw/api_providers.h"
#include "winemu/etw/tcpip_feed.h"
#include "winemu/processes/modules/modules.h"

namespace {

using tktest::kEtwTestPid;
using winemu::EtwFieldValues;

// The two keys must differ. They tell caller from target in the memory map, in the frozen and
// new-process sets and in the cached verdicts, and the self-freeze case is built by giving both
// roles the same key.
constexpr uint64_t kCallerKey = 0x0001000000000101ull;
constexpr uint64_t kTargetKey = 0x0001000000000202ull;
// Must not equal kEtwTestPid: an OpenProcess whose target is the opener itself is ignored, so the
// cases that expect a record need another pid here.
constexpr uint32_t kTargetPid = 5555;

// The worker-factory functions of the emulated ntdll, as the handler
// resolves them once per process.
alignas(64) unsigned char kWorkerFactoryCode[3][64];

// One event as a consumer receives it, with the extended items a session
// that asks for stacks and start keys attaches.
struct Event {
  winemu::GUID provider{};
  uint16_t id = 0;
  uint8_t version = 0;
  std::string data;
  // This is the process id of the record's header. Several payloads carry a process id of their
  // own, and the TCPIP and Threat-Intelligence tests depend on the two being set independently.
  uint32_t pid = kEtwTestPid;
  uint32_t tid = kEtwTestPid + 1;
  // Zero means that Run attaches no start-key item, which is how an event from a session without
  // start keys is built.
  uint64_t startKey = 0;
  // Holds the frames alone. Run puts the leading match-id word in front, and an empty vector means
  // no stack item is attached.
  std::vector<uint64_t> stack;
  // The two halves of the header's ActivityId, low eight bytes first. TCPIP completions need the
  // low half equal to their Tcb and the high half zero.
  uint64_t activityLow = 0;
  uint64_t activityHigh = 0;
  // The Thread Pool handler goes by this opcode rather than by the event id, so those tests must
  // set it; the others leave it zero.
  uint8_t opcode = 0;
};

// Fixture shared by the provider tests. The handlers keep process-wide state (memory map, parked
// records, caches, settings), so each test starts from emptied stores; a new test that fills
// another store has to empty it here or at its own end.
class EtwApiProviders : public tktest::EtwTest {
 protected:
  // The base set-up comes first. The emit call with true then sends whatever is still parked,
  // whatever its age, and Taken() throws it away; in the other order those leftovers would be
  // counted as the first records of the new test.
  void SetUp() override {
    tktest::EtwTest::SetUp();
    winemu::EnsureApiProviderSchemas();
    MemoryMap::Reset();
    ETW::ResetTcpIpCallStackCache();
    ETW::ResetLbrStacksForTesting();
    ETW::AttackSurfaceDeviceCache().Clear();
    ETW::ResetAmsiMemoryForTesting();
    (void)ETW::EmitDelayedSetThreadContextEvents(true);
    (void)Taken();
    // The order is that of kWorkerFactoryCode: index 1 is the wait function, which the
    // worker-factory test uses to compute its frames. The addresses have static storage because
    // the handler resolves them once and keeps them for later tests.
    const char* const names[] = {"NtSetInformationWorkerFactory", "NtWaitForWorkViaWorkerFactory",
                                 "NtReleaseWorkerFactoryWorker"};
    for (int i = 0; i < 3; ++i) {
      winemu::RegisterProcAddress(u"ntdll.dll", names[i], kWorkerFactoryCode[i]);
    }
  }
  // Parked records are flushed and discarded before the stores are reset, so nothing held by one
  // test can come out in the next.
  void TearDown() override {
    (void)ETW::EmitDelayedSetThreadContextEvents(true);
    (void)ETW::EmitDelayedWmiSubscriptionEvents(true);
    (void)Taken();
    MemoryMap::Reset();
    MemoryMap::SetSymbolizerForTesting(nullptr);
    ETW::ResetTcpIpCallStackCache();
    state_.settings.kernelApiExclusionMask.store(0);
    ETW::ResetThreadPoolEarlyFilterForTesting();
    // Retires just the pids that CacheProcess added, since the process cache is a singleton that
    // outlives the fixture.
    for (const uint32_t pid : cached_pids_) {
      (void)Events::Cache::ProcessCache::Instance().RetireProcess(pid);
    }
    tktest::EtwTest::TearDown();
  }

  // Caches a process of `pid` and `start_key` for this test alone: it is
  // retired again at the end, and its unique id differs from every earlier
  // run's (a retired entry keeps its id in the tree for a while).
  void CacheProcess(uint32_t pid, uint64_t start_key) {
    // Counts across tests because it is static. With a test process of pid 4000, the second call
    // overall for pid 12 gives "tp-4000-12-2", so a retired entry that still holds its id cannot
    // collide with a new one.
    static int runs = 0;
    auto process = Events::Cache::ProcessCacheType::Create();
    process->SetPid(pid);
    process->SetUniquePid("tp-" + std::to_string(getpid()) + "-" + std::to_string(pid) + "-" +
                          std::to_string(++runs));
    process->SetProcessStartKey(static_cast<int64_t>(start_key));
    // A fatal assertion leaves only this helper, not the calling test, which is why callers wrap
    // the call in ASSERT_NO_FATAL_FAILURE. The pid is remembered after the add succeeded, so
    // TearDown does not retire a process this test did not add.
    ASSERT_EQ(Events::Cache::ProcessCache::Instance().AddProcess(pid, process), kStatusSuccess);
    cached_pids_.push_back(pid);
  }
  std::vector<uint32_t> cached_pids_;

  // Looks the layout up by provider, id and version and lets it arrange the values given by name.
  // A missing layout is reported as a failure with the id, but the test goes on with an empty
  // schema, so later mismatches may just follow from that one.
  static std::string Payload(const winemu::GUID& provider, uint16_t id, const EtwFieldValues& v,
                             uint8_t version = 0, size_t count = SIZE_MAX) {
    winemu::EtwEventSchema schema;
    EXPECT_TRUE(winemu::FindApiProviderSchema(provider, id, version, &schema)) << id;
    return winemu::EtwSchemaPayload(schema, v, count);
  }

  template <typename Handler>
  NimboStatus Run(Handler handler, const Event& e) {
    // The record, its extended items, the stack words and the decoded information are locals of
    // this call, and UserData points into the event. A handler may therefore use them only until
    // it returns; what it keeps has to be copied.
    winemu::EVENT_RECORD record{};
    record.EventHeader.ProviderId = e.provider;
    record.EventHeader.EventDescriptor.Id = e.id;
    record.EventHeader.EventDescriptor.Version = e.version;
    record.EventHeader.EventDescriptor.Opcode = e.opcode;
    record.EventHeader.ProcessId = e.pid;
    record.EventHeader.ThreadId = e.tid;
    record.EventHeader.TimeStamp = 133000000000000000;
    // ActivityId is a 16-byte GUID, so the two 64-bit halves are copied bytewise into it. For a
    // TCPIP event with Tcb 0x55 the first eight bytes hold 0x55 and the rest stay zero.
    std::memcpy(&record.EventHeader.ActivityId, &e.activityLow, 8);
    std::memcpy(reinterpret_cast<uint8_t*>(&record.EventHeader.ActivityId) + 8, &e.activityHigh, 8);
    record.UserData = e.data.empty() ? nullptr : const_cast<char*>(e.data.data());
    // The header field has 16 bits, so a payload must stay below 65536 bytes; a longer one would
    // be announced with a wrapped length.
    record.UserDataLength = static_cast<uint16_t>(e.data.size());
    // A 64-bit stack item starts with an 8-byte match id before the addresses. Two frames thus
    // give three words and a DataSize of 24; without the leading word the handler would lose the
    // first frame.
    std::vector<uint64_t> words{0};
    words.insert(words.end(), e.stack.begin(), e.stack.end());
    uint64_t key = e.startKey;
    // Room for the two kinds of item built below. They are packed from index 0, so an event with a
    // start key but no stack has the key at index 0 and a count of 1.
    winemu::EVENT_HEADER_EXTENDED_DATA_ITEM items[2]{};
    uint16_t count = 0;
    if (!e.stack.empty()) {
      items[count].ExtType = winemu::EVENT_HEADER_EXT_TYPE_STACK_TRACE64;
      items[count].DataSize = static_cast<uint16_t>(words.size() * 8);
      items[count].DataPtr = reinterpret_cast<uintptr_t>(words.data());
      ++count;
    }
    if (key != 0) {
      items[count].ExtType = winemu::EVENT_HEADER_EXT_TYPE_PROCESS_START_KEY;
      items[count].DataSize = 8;
      items[count].DataPtr = reinterpret_cast<uintptr_t>(&key);
      ++count;
    }
    record.ExtendedDataCount = count;
    record.ExtendedData = count > 0 ? items : nullptr;
    // Storage made of 64-bit words gives the information block the alignment its type needs; 1024
    // words offer 8192 bytes, and the size is passed in bytes.
    std::vector<uint64_t> storage(1024);
    auto* info = reinterpret_cast<winemu::TRACE_EVENT_INFO*>(storage.data());
    uint32_t size = static_cast<uint32_t>(storage.size() * 8);
    // A layout that cannot be decoded, or one larger than the buffer, leads to a null info
    // pointer. The handler is still called, so its own answer to missing information is what the
    // test sees.
    if (winemu::TdhGetEventInformation(&record, 0, nullptr, info, &size) != 0) info = nullptr;
    return handler(&record, info);
  }

  // Empties the sink and narrows the events to ApiEvent. A record of another kind fails the test
  // and is left out, so the indexes used afterwards count API records alone. Events are handed out
  // once: a second call returns what arrived since the first.
  std::vector<std::shared_ptr<ApiEvent>> TakenApi() {
    std::vector<std::shared_ptr<ApiEvent>> out;
    for (auto& event : Taken()) {
      auto api = std::dynamic_pointer_cast<ApiEvent>(event);
      EXPECT_NE(api, nullptr);
      if (api) out.push_back(std::move(api));
    }
    return out;
  }

  // The functions ending in Locked expect the caller to hold the map's lock. Setting a name
  // changes the map, hence the exclusive guard; calling this while already holding the lock would
  // block.
  static void KnowProcess(uint64_t key, const WString& name) {
    Mutex::SrwExclusiveGuard hold(MemoryMap::Lock());
    MemoryMap::SetProcessNameLocked(key, name);
  }
  // Puts the key into the set that makes an APC into the process count as an early bird, until the
  // process is resumed or acts itself.
  static void MarkNew(uint64_t key) {
    Mutex::SrwExclusiveGuard hold(MemoryMap::Lock());
    MemoryMap::MarkNewProcessLocked(key);
  }
  // Reads the frozen set under the shared lock, which is enough because nothing is changed. The
  // lookup finishes before the guard releases the lock, so no reference into the set gets out.
  static bool Frozen(uint64_t key) {
    Mutex::SrwSharedGuard hold(MemoryMap::Lock());
    return MemoryMap::FrozenProcessesLocked().count(key) != 0;
  }
};

// ---- Threat-Intelligence ------------------------------------------------

EtwFieldValues Common(uint32_t pid = kEtwTestPid, uint64_t caller = kCallerKey,
                      uint32_t target = kTargetPid, uint64_t target_key = kTargetKey) {
  // The caller's thread id is its pid plus one, the same convention as in Event and the other
  // builders, so joins by thread id match across providers. Swapping the two pairs of arguments
  // turns the target into the actor.
  EtwFieldValues v;
  v.numbers[u"CallingProcessId"] = pid;
  v.numbers[u"CallingProcessStartKey"] = caller;
  v.numbers[u"CallingThreadId"] = pid + 1;
  v.numbers[u"TargetProcessId"] = target;
  v.numbers[u"TargetProcessStartKey"] = target_key;
  return v;
}

// The header's start key stays the caller's even when the payload names another calling process. A
// test that makes a different process act does so through Common's arguments alone.
Event Ti(uint16_t id, const std::string& data, uint8_t version = 0) {
  Event e;
  e.provider = winemu::kThreatIntelProvider;
  e.id = id;
  e.version = version;
  e.data = data;
  e.startKey = kCallerKey;
  return e;
}

// Runs the allocation, protection and mapping ids through one set of values and checks that their
// differing layouts lead to the same record fields. The region named in the event must also be in
// the memory map by the time the record is sent, since the target region's name is taken from it.
TEST_F(EtwApiProviders, MemoryEventsBecomeRecordsOfTheirApiWithTheirRegion) {
  struct Case {
    uint16_t id;
    uint8_t version;
    const char* api;
    // The id the record carries. In this table the ids above 20 are lowered by 20: 26 becomes 6
    // and 28 becomes 8, sharing the API name of the lower id, and the record then has "Kernel" as
    // its final user module.
    int32_t mapped;
    uint64_t address;
    // True for the one layout here that supplies its address as TargetAddress. Its expected
    // address is 0x10800 instead of 0x10000, which shows which of the two fields was read.
    bool fromTarget;
    const char* protection;
    const char* allocation;
    // Null means the layout has no such value and the check is skipped; the same holds for the
    // allocation text above.
    const char* old;
  };
  const Case cases[] = {
      {1, 0, "VirtualAllocEx", 1, 0x10000, false, "RWX", "COMMIT|RESERVE", nullptr},
      {6, 0, "VirtualAlloc", 6, 0x10000, false, "RWX", "COMMIT|RESERVE", nullptr},
      {26, 0, "VirtualAlloc", 6, 0x10000, false, "RWX", "COMMIT|RESERVE", nullptr},
      {2, 0, "VirtualProtectEx", 2, 0x10000, false, "RWX", nullptr, "R--"},
      {7, 1, "VirtualProtect", 7, 0x10800, true, "RWX", nullptr, "R--"},
      {3, 0, "MapViewOfFile2", 3, 0x10000, false, "RWX", "COMMIT|RESERVE", nullptr},
      {28, 0, "MapViewOfFile", 8, 0x10000, false, "RWX", "COMMIT|RESERVE", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EtwFieldValues v = Common();
    // Both address fields get different values for every case, and both size fields get the same
    // one. The layout of the id decides which address reaches the record, so reading the wrong
    // field shows up as a wrong address.
    v.numbers[u"BaseAddress"] = 0x10000;
    v.numbers[u"TargetAddress"] = 0x10800;
    v.numbers[u"RegionSize"] = 0x2000;
    v.numbers[u"ViewSize"] = 0x2000;
    // 0x3000 is 0x1000 (commit) plus 0x2000 (reserve), hence the expected "COMMIT|RESERVE". The
    // protections below are 0x40, read as RWX, and 0x02, read as R--.
    v.numbers[u"AllocationType"] = 0x3000;
    v.numbers[u"ProtectionMask"] = 0x40;
    v.numbers[u"LastProtectionMask"] = 0x02;
    ASSERT_EQ(Run(ETW::HandleThreatIntelEvent,
                  Ti(c.id, Payload(winemu::kThreatIntelProvider, c.id, v, c.version), c.version)),
              kStatusSuccess);
    auto taken = TakenApi();
    ASSERT_EQ(taken.size(), 1u);
    const ApiEvent& api = *taken[0];
    EXPECT_EQ(api.GetApiName(), c.api);
    EXPECT_EQ(api.GetEventId(), c.mapped);
    EXPECT_EQ(api.GetPid(), kEtwTestPid);
    EXPECT_EQ(api.GetTid(), kEtwTestPid + 1);
    EXPECT_EQ(api.GetTargetProcessId(), kTargetPid);
    EXPECT_EQ(static_cast<uint64_t>(api.GetTargetProcessStartKey()), kTargetKey);
    EXPECT_EQ(api.GetAddress(), c.address);
    EXPECT_EQ(api.GetTargetAddress(), c.address);
    EXPECT_EQ(api.HasAddressIsTargetAddress(), c.fromTarget);
    EXPECT_EQ(api.GetSize(), 0x2000u);
    // Compares the first three letters alone, so anything the text carries after the access
    // letters does not matter to this test.
    EXPECT_EQ(api.GetProtection().substr(0, 3), c.protection);
    if (c.allocation != nullptr) {
      EXPECT_EQ(api.GetAllocationType(), c.allocation);
    }
    if (c.old != nullptr) {
      EXPECT_EQ(api.GetProtectionOld().substr(0, 3), c.old);
    }
    EXPECT_EQ(api.GetEventProvider(), "Microsoft-Windows-Threat-Intelligence");
    // The memory map has just recorded the region in the target.
    EXPECT_EQ(api.GetTargetRegionName(), MemoryMap::kUnbacked);
    if (c.id > 20) {
      EXPECT_EQ(api.GetCallStackFinalUserModuleName(), u"Kernel");
    }
  }
}

// The events are sent first and checked together afterwards, so the order of sending fixes the
// indexes: 0 is the APC, 1 and 2 the memory accesses, 3 to 6 suspend and resume, 7 the device and
// 8 the impersonation, nine in all.
TEST_F(EtwApiProviders, OtherThreatIntelligenceEventsCarryTheFieldsOfTheirGroup) {
  EtwFieldValues apc = Common();
  apc.numbers[u"ApcRoutine"] = 0x7000;
  apc.numbers[u"ApcArgument1"] = 0x7100;
  apc.numbers[u"ApcArgument2"] = 0x7200;
  apc.numbers[u"ApcArgument3"] = 0x7300;
  ASSERT_EQ(Run(ETW::HandleThreatIntelEvent, Ti(4, Payload(winemu::kThreatIntelProvider, 4, apc))),
            kStatusSuccess);
  EtwFieldValues rw = Common();
  rw.numbers[u"BaseAddress"] = 0x9000;
  rw.numbers[u"BytesCopied"] = 64;
  for (uint16_t id : {12, 13}) {
    ASSERT_EQ(
        Run(ETW::HandleThreatIntelEvent, Ti(id, Payload(winemu::kThreatIntelProvider, id, rw))),
        kStatusSuccess);
  }
  for (uint16_t id : {15, 16, 17, 18}) {
    ASSERT_EQ(Run(ETW::HandleThreatIntelEvent,
                  Ti(id, Payload(winemu::kThreatIntelProvider, id, Common()))),
              kStatusSuccess);
  }
  // Starts from empty values instead of Common(), because the fields checked for this event are
  // the two names and not a caller and target.
  EtwFieldValues driver;
  driver.texts[u"DriverName"] = u"\\Driver\\x";
  driver.texts[u"DeviceName"] = u"\\Device\\x";
  ASSERT_EQ(
      Run(ETW::HandleThreatIntelEvent, Ti(31, Payload(winemu::kThreatIntelProvider, 31, driver))),
      kStatusSuccess);
  EtwFieldValues imp = Common();
  // The explicit length is needed because the SID contains zero bytes that would end a C string.
  // It has revision 1, one sub-authority, authority 5 and the value 0x12, which is 18, and so
  // reads as S-1-5-18.
  const std::string system_sid("\x01\x01\x00\x00\x00\x00\x00\x05\x12\x00\x00\x00", 12);
  imp.bytes[u"PreviousTokenUser"] = system_sid;
  imp.bytes[u"CurrentTokenUser"] = system_sid;
  // Level 2 is expected back as "Impersonation" and integrity 0x4000 as "system"; both are turned
  // into text by the handler.
  imp.numbers[u"CurrentTokenImpersonationLevel"] = 2;
  imp.numbers[u"CurrentTokenIntegrityLevel"] = 0x4000;
  ASSERT_EQ(
      Run(ETW::HandleThreatIntelEvent, Ti(33, Payload(winemu::kThreatIntelProvider, 33, imp))),
      kStatusSuccess);

  auto taken = TakenApi();
  ASSERT_EQ(taken.size(), 9u);
  EXPECT_EQ(taken[0]->GetApiName(), "QueueUserAPC");
  EXPECT_EQ(taken[0]->GetProcedure(), 0x7000u);
  EXPECT_EQ(taken[0]->GetArgument1(), 0x7100u);
  // For a queued APC the target address is the first argument, 0x7100, and not the routine at
  // 0x7000. Code that reads the target address of an APC record depends on this choice.
  EXPECT_EQ(taken[0]->GetTargetAddress(), 0x7100u);
  EXPECT_EQ(taken[0]->GetArgument3(), 0x7300u);
  EXPECT_EQ(taken[1]->GetApiName(), "WriteProcessMemory");
  EXPECT_EQ(taken[2]->GetApiName(), "ReadProcessMemory");
  EXPECT_EQ(taken[2]->GetAddress(), 0x9000u);
  EXPECT_EQ(taken[2]->GetSize(), 64u);
  EXPECT_EQ(taken[2]->GetPid(), kEtwTestPid);
  EXPECT_EQ(taken[2]->GetTargetProcessId(), kTargetPid);
  const char* suspend[] = {"SuspendThread", "ResumeThread", "NtSuspendProcess", "NtResumeProcess"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(taken[3 + i]->GetApiName(), suspend[i]);
  EXPECT_EQ(taken[7]->GetApiName(), "IoCreateDevice");
  EXPECT_EQ(taken[7]->GetDriverName(), u"\\Driver\\x");
  EXPECT_EQ(taken[7]->GetDeviceName(), u"\\Device\\x");
  EXPECT_EQ(taken[8]->GetApiName(), "HIDDEN_Impersonate");
  EXPECT_TRUE(taken[8]->GetIsVerboseOnly());
  EXPECT_TRUE(taken[8]->GetDiagnostic());
  EXPECT_EQ(taken[8]->GetTargetProcessImpersonationLevel(), u"Impersonation");
  EXPECT_EQ(taken[8]->GetTargetProcessSid(), "S-1-5-18");
  EXPECT_EQ(taken[8]->GetTargetProcessIntegrityLevel(), "system");
}

// Covers the ways an event is refused: a layout with too few properties, a property of the wrong
// type, ids that are known but not built, an id that is not handled, and null pointers. The status
// tells them apart, and none of them may leave a record behind.
TEST_F(EtwApiProviders, MalformedThreatIntelligenceEventsAreDroppedWithTheirStatus) {
  struct Case {
    uint16_t id;
    // How many leading properties of the full layout are kept. It lies below what the handler
    // needs for that id, so the count check answers before a property is read.
    size_t count;
    NimboStatus status;
  };
  // Truncated layouts (a schema version of their own each).
  const Case cases[] = {
      {6, 17, kStatusAnInvalidOrCorruptedEventWasFound},
      {6, 23, kStatusAnInvalidOrCorruptedEventWasFound},
      {4, 26, kStatusAnInvalidOrCorruptedEventWasFound},
      {13, 16, kStatusAnInvalidOrCorruptedEventWasFound},
      {15, 16, kStatusAnInvalidOrCorruptedEventWasFound},
      {19, 14, kStatusAnInvalidOrCorruptedEventWasFound},
      {31, 3, kStatusAnInvalidOrCorruptedEventWasFound},
      {33, 30, kStatusAnInvalidOrCorruptedEventWasFound},
  };
  // Each shortened layout is registered under a version of its own, 41 to 48 for the eight cases,
  // so it stands beside the version 0 layout instead of replacing it. Other tests in the same
  // process still need the full one.
  uint8_t version = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    winemu::EtwEventSchema schema;
    ASSERT_TRUE(winemu::FindApiProviderSchema(winemu::kThreatIntelProvider, c.id, 0, &schema));
    // The payload is built from the shortened schema as well, so data and layout agree and
    // decoding succeeds. The refusal then comes from the handler's count of properties and not
    // from a broken buffer.
    schema.properties.resize(c.count);
    schema.version = ++version;
    winemu::EtwRegisterSchema(winemu::kThreatIntelProvider,
                              u"Microsoft-Windows-Threat-Intelligence", schema);
    EtwFieldValues v = Common();
    const std::string sid("\x01\x01\x00\x00\x00\x00\x00\x05\x12\x00\x00\x00", 12);
    v.bytes[u"PreviousTokenUser"] = sid;
    v.bytes[u"CurrentTokenUser"] = sid;
    EXPECT_EQ(
        Run(ETW::HandleThreatIntelEvent, Ti(c.id, winemu::EtwSchemaPayload(schema, v), version)),
        c.status);
  }
  EXPECT_FALSE(Frozen(kTargetKey));  // a rejected freeze inserts nothing
  // A mistyped property: the caller's pid as a 64-bit value.
  winemu::EtwEventSchema mistyped;
  ASSERT_TRUE(winemu::FindApiProviderSchema(winemu::kThreatIntelProvider, 13, 0, &mistyped));
  // Type and length are changed together so the layout stays decodable: eight bytes where the
  // handler expects a 32-bit pid. The wrong type is answered with a different status than a
  // missing property.
  mistyped.properties[1].inType = winemu::TDH_INTYPE_UINT64;
  mistyped.properties[1].length = 8;
  mistyped.version = 60;
  winemu::EtwRegisterSchema(winemu::kThreatIntelProvider, u"Microsoft-Windows-Threat-Intelligence",
                            mistyped);
  EXPECT_EQ(
      Run(ETW::HandleThreatIntelEvent, Ti(13, winemu::EtwSchemaPayload(mistyped, Common()), 60)),
      kStatusUnexpectedFailure);
  // SetThreadContext is not built, 32 is accepted and discarded, 11 is
  // not handled.
  EXPECT_EQ(
      Run(ETW::HandleThreatIntelEvent, Ti(5, Payload(winemu::kThreatIntelProvider, 5, Common()))),
      kStatusNotImplemented);
  EXPECT_EQ(
      Run(ETW::HandleThreatIntelEvent, Ti(25, Payload(winemu::kThreatIntelProvider, 25, Common()))),
      kStatusNotImplemented);
  EXPECT_EQ(
      Run(ETW::HandleThreatIntelEvent, Ti(32, Payload(winemu::kThreatIntelProvider, 32, Common()))),
      kStatusSuccess);
  EXPECT_EQ(
      Run(ETW::HandleThreatIntelEvent, Ti(11, Payload(winemu::kThreatIntelProvider, 11, Common()))),
      kStatusUnexpectedFailure);
  // Called directly instead of through Run, which would supply a valid record; this checks the
  // guard against null arguments.
  EXPECT_EQ(ETW::HandleThreatIntelEvent(nullptr, nullptr), kStatusUnexpectedFailure);
  EXPECT_TRUE(Taken().empty());
}

// Follows the frozen set through its life: event 19 inserts the target's key, an APC to that
// target is then tagged "frozen", and event 20 removes the key so that the same APC carries no
// tag.
TEST_F(EtwApiProviders, AFrozenProcessTagsOperationsOnItUntilItsThaw) {
  KnowProcess(kCallerKey, u"caller.exe");
  const std::vector<uint64_t> stack = {0x1000, 0x2000, 0x3000};
  // Uses EXPECT and returns an empty list when nothing came, because a fatal ASSERT contains a
  // plain return and cannot stand in a lambda that returns a value.
  auto apc = [&] {
    Event e = Ti(4, Payload(winemu::kThreatIntelProvider, 4, Common()));
    e.stack = stack;
    EXPECT_EQ(Run(ETW::HandleThreatIntelEvent, e), kStatusSuccess);
    auto taken = TakenApi();
    EXPECT_EQ(taken.size(), 1u);
    return taken.empty() ? std::vector<std::string>{} : taken[0]->GetHiddenApiBehaviors();
  };
  ASSERT_EQ(
      Run(ETW::HandleThreatIntelEvent, Ti(19, Payload(winemu::kThreatIntelProvider, 19, Common()))),
      kStatusSuccess);
  auto freeze = TakenApi();
  ASSERT_EQ(freeze.size(), 1u);
  EXPECT_EQ(freeze[0]->GetApiName(), "PsFreezeProcess");
  // The freeze is not tagged by its own effect, although the target is in the set right after it.
  // The thaw below is likewise untagged.
  EXPECT_FALSE(freeze[0]->HasHiddenApiBehaviors());
  EXPECT_TRUE(Frozen(kTargetKey));
  EXPECT_EQ(apc(), (std::vector<std::string>{"frozen"}));
  ASSERT_EQ(
      Run(ETW::HandleThreatIntelEvent, Ti(20, Payload(winemu::kThreatIntelProvider, 20, Common()))),
      kStatusSuccess);
  EXPECT_FALSE(TakenApi()[0]->HasHiddenApiBehaviors());
  EXPECT_FALSE(Frozen(kTargetKey));
  EXPECT_TRUE(apc().empty());

  // A process freezing itself: the system's doing.
  ASSERT_EQ(Run(ETW::HandleThreatIntelEvent,
                Ti(19, Payload(winemu::kThreatIntelProvider, 19,
                               Common(kTargetPid, kTargetKey, kTargetPid, kTargetKey)))),
            kStatusSuccess);
  auto self = TakenApi();
  ASSERT_EQ(self.size(), 1u);
  // When caller and target are the same process the record is attributed to pid 4 and loses its
  // start key, since the key in the event belongs to the frozen process. The target still enters
  // the frozen set.
  EXPECT_EQ(self[0]->GetPid(), 4u);
  EXPECT_FALSE(self[0]->HasProcessStartKey());
  EXPECT_TRUE(Frozen(kTargetKey));
}

// The tag depends on two things: the target is still in the new-process set, and the stack does
// not lead through CreateProcess. The same event is sent with different frames and set contents to
// separate the two.
TEST_F(EtwApiProviders, AnApcIntoANewProcessIsAnEarlyBirdUnlessCreateProcessMadeIt) {
  KnowProcess(kCallerKey, u"caller.exe");
  auto kernel32 = std::make_shared<MemoryRegion>();
  // The region covers 0x50000 to 0x5FFFF. Frame 0x50010 has offset 0x10 and is named
  // CreateProcessW by the symbolizer below, while 0x58000 has offset 0x8000 and gets the other
  // name.
  kernel32->Base = 0x50000;
  kernel32->Size = 0x10000;
  kernel32->IsImage = true;
  kernel32->Name = u"kernel32.dll";
  kernel32->Path = u"C:\\Windows\\System32\\kernel32.dll";
  // Called after Name and Path are filled in. A region built by hand needs this step of its own,
  // as assigning the fields does not do it.
  kernel32->SetGroupFlags();
  ASSERT_EQ(MemoryMap::AddRegion(kCallerKey, kernel32), kStatusSuccess);
  MemoryMap::SetSymbolizerForTesting([](const WString&, uint32_t offset, bool, WString& text) {
    text = offset < 0x100 ? u"kernel32.dll!CreateProcessW+0x10" : u"kernel32.dll!Other+0x10";
    return kStatusSuccess;
  });
  auto apc = [&](uint64_t frame) {
    Event e = Ti(4, Payload(winemu::kThreatIntelProvider, 4, Common()));
    // The first two frames lie in no region added here, so the third one decides whether the stack
    // passes through kernel32.
    e.stack = {0x1000, 0x2000, frame};
    EXPECT_EQ(Run(ETW::HandleThreatIntelEvent, e), kStatusSuccess);
    auto taken = TakenApi();
    EXPECT_EQ(taken.size(), 1u);
    return taken.empty() ? std::vector<std::string>{} : taken[0]->GetHiddenApiBehaviors();
  };
  // The mark survives both APCs that follow: queuing one does not take the process out of the set.
  // Resuming it does, as does an action by the process itself.
  MarkNew(kTargetKey);
  EXPECT_TRUE(apc(0x50010).empty());  // CreateProcess queued it
  EXPECT_EQ(apc(0x58000), (std::vector<std::string>{"early_bird"}));
  // A ResumeThread of the new process takes it out of the set.
  ASSERT_EQ(
      Run(ETW::HandleThreatIntelEvent, Ti(16, Payload(winemu::kThreatIntelProvider, 16, Common()))),
      kStatusSuccess);
  EXPECT_FALSE(TakenApi()[0]->HasHiddenApiBehaviors());
  EXPECT_FALSE(MemoryMap::IsNewProcess(kTargetKey));
  EXPECT_TRUE(apc(0x58000).empty());
  // Once the new process acts itself it is no longer new.
  MarkNew(kTargetKey);
  // Here the new process is the caller in the payload, while the header's start key remains
  // kCallerKey. That the mark disappears shows the handler takes the acting process from the
  // payload's key.
  ASSERT_EQ(Run(ETW::HandleThreatIntelEvent,
                Ti(13, Payload(winemu::kThreatIntelProvider, 13,
                               Common(kTargetPid, kTargetKey, kEtwTestPid, kCallerKey)))),
            kStatusSuccess);
  (void)Taken();
  EXPECT_FALSE(MemoryMap::IsNewProcess(kTargetKey));
}

// ---- Parked SetThreadContext records -------------------------------------

std::shared_ptr<ApiEvent> SetThreadContextRecord(uint32_t tid, std::vector<uint64_t> stack = {}) {
  // Builds the record that either provider would park. The thread id is the join key, and an empty
  // stack leaves the field unset instead of setting an empty list, which the merge test relies on.
  auto api = std::make_shared<ApiEvent>();
  api->SetApiName("SetThreadContext");
  api->SetPid(kEtwTestPid);
  api->SetTid(tid);
  api->SetCallStackFinalUserModuleName(u"Unknown");
  if (!stack.empty()) api->SetEtwCallStackMove(std::move(stack));
  return api;
}

// There are two maps, chosen by the bool, each holding one record per thread id. A second record
// of a thread pushes the first one out to the sink; otherwise a record leaves when it is joined,
// when its time is over or when the sessions stop.
TEST_F(EtwApiProviders, ParkedRecordsWaitTheirTimeAndASecondOfTheThreadSendsTheFirst) {
  winemu::ScopedManualClock clock;
  auto first = SetThreadContextRecord(7);
  auto second = SetThreadContextRecord(7);
  ETW::DelaySetThreadContextEvent(first, false);
  ETW::DelaySetThreadContextEvent(second, false);
  auto taken = Taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].get(), first.get());
  EXPECT_EQ(ETW::GetSetThreadContextDelayedEvent(7, true), nullptr);  // the other map
  EXPECT_EQ(ETW::GetSetThreadContextDelayedEvent(8, false), nullptr);

  // At exactly 3000 ms the record is still held; the next millisecond releases it, so the wait
  // must be exceeded and not just reached. The manual clock makes this edge testable without
  // sleeping.
  clock->Advance(3000);
  EXPECT_EQ(ETW::EmitDelayedSetThreadContextEvents(false), 0u);
  clock->Advance(1);
  EXPECT_EQ(ETW::EmitDelayedSetThreadContextEvents(false), 1u);
  taken = Taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].get(), second.get());

  // The callback's sweep on the next Threat-Intelligence event, and the
  // sessions' stop, which sends what is left.
  ETW::DelaySetThreadContextEvent(SetThreadContextRecord(9), true);
  // Thread 9 is now 3001 ms old and thread 10 is parked at age zero, so one sweep must send the
  // first and keep the second. Event 32 is used to trigger it because it produces no record of its
  // own.
  clock->Advance(3001);
  ETW::DelaySetThreadContextEvent(SetThreadContextRecord(10), false);
  ASSERT_EQ(Dispatch(winemu::kThreatIntelProvider, 32,
                     Payload(winemu::kThreatIntelProvider, 32, Common())),
            kStatusSuccess);
  taken = Taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]->GetTid(), 9u);
  EXPECT_EQ(ETW::DelayedSetThreadContextCount(), 1u);
  // Stopping the sessions sends a record that has not waited its time, because no later event
  // would come to sweep it out.
  EXPECT_EQ(ETW::StopEtwSessions(), kStatusSuccess);
  EXPECT_EQ(ETW::DelayedSetThreadContextCount(), 0u);
  taken = Taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]->GetTid(), 10u);
}

// A source without a stack changes nothing, so the final module's name stays. Once a stack is
// taken over, the name has to go, since it was derived without those frames and must be worked out
// again.
TEST_F(EtwApiProviders, MergingTakesTheSourceStackAndClearsTheFinalModule) {
  auto target = SetThreadContextRecord(1);
  ETW::MergeSetThreadContextCallStack(*target, *SetThreadContextRecord(1));
  EXPECT_TRUE(target->HasCallStackFinalUserModuleName());
  ETW::MergeSetThreadContextCallStack(*target, *SetThreadContextRecord(1, {0x10, 0x20}));
  EXPECT_EQ(target->GetEtwCallStack(), (std::vector<uint64_t>{0x10, 0x20}));
  EXPECT_FALSE(target->HasCallStackFinalUserModuleName());
}

// ---- Kernel-Audit-API-Calls ----------------------------------------------

Event Api(uint16_t id, uint32_t target, uint32_t access, uint32_t code,
          uint32_t pid = kEtwTestPid) {
  // Every value is supplied for each id, though an id may use just some of them. The header names
  // the opener, with thread pid + 1, and the layout is looked up with an EXPECT, so an id passed
  // here needs a registered version 0 schema.
  EtwFieldValues v;
  v.numbers[u"TargetProcessId"] = target;
  v.numbers[u"DesiredAccess"] = access;
  v.numbers[u"ReturnCode"] = code;
  Event e;
  e.provider = winemu::kKernelAuditApiProvider;
  e.id = id;
  winemu::EtwEventSchema schema;
  EXPECT_TRUE(winemu::FindApiProviderSchema(e.provider, id, 0, &schema));
  e.data = winemu::EtwSchemaPayload(schema, v);
  e.pid = pid;
  e.tid = pid + 1;
  e.startKey = kCallerKey;
  return e;
}

// Reads the filter back as 16-bit words: word 0 holds the filter-in flag and a reserved byte, word
// 1 the count, and the ids follow. Three ids therefore need 4 + 2 * 3 = 10 bytes. A null
// descriptor gives an empty list.
std::vector<uint16_t> FilterIds(const winemu::EVENT_FILTER_DESCRIPTOR* d) {
  std::vector<uint16_t> ids;
  if (d == nullptr) return ids;
  const auto* block = reinterpret_cast<const uint16_t*>(d->Ptr);
  EXPECT_EQ(d->Type, winemu::EVENT_FILTER_TYPE_EVENT_ID);
  EXPECT_EQ(d->Size, 4u + 2u * block[1]);
  for (uint16_t i = 0; i < block[1]; ++i) ids.push_back(block[2 + i]);
  return ids;
}

TEST_F(EtwApiProviders, TheKernelApiFilterLeavesOutTheDisabledCalls) {
  EXPECT_EQ(FilterIds(ETW::GetKernelApiEventFilter()), (std::vector<uint16_t>{4, 5, 6}));
  // The bit number is the event id: 0x20 is bit 5 and removes id 5, while 0x70 has bits 4, 5 and 6
  // and removes all three. With no id left there is no descriptor at all. TearDown sets the mask
  // back to 0.
  state_.settings.kernelApiExclusionMask.store(0x20);
  EXPECT_EQ(FilterIds(ETW::GetKernelApiEventFilter()), (std::vector<uint16_t>{4, 6}));
  state_.settings.kernelApiExclusionMask.store(0x70);
  EXPECT_EQ(ETW::GetKernelApiEventFilter(), nullptr);
}

// An open is kept when it succeeded and asks for more than query rights; an OpenProcess must in
// addition have another process as its target. Dropped opens return "ignored" rather than an
// error, so callers can tell them from damaged events.
TEST_F(EtwApiProviders, OnlyOpensThatMatterAreKept) {
  struct Case {
    const char* name;
    Event event;
    NimboStatus status;
  };
  // The first two rows differ by one bit: 0x1000 alone is ignored, but 0x1010 adds 0x10 and is
  // kept. A filter that tested for the presence of the query right, instead of for nothing else
  // being asked, would lose the second.
  const Case cases[] = {
      {"query limited only", Api(5, kTargetPid, 0x1000, 0), kStatusTheMessageIsIgnored},
      {"query limited and read", Api(5, kTargetPid, 0x1010, 0), kStatusSuccess},
      {"the opener itself", Api(5, kEtwTestPid, 0x1FFFFF, 0), kStatusTheMessageIsIgnored},
      {"a failed open", Api(5, kTargetPid, 0x10, 0xC0000022), kStatusTheMessageIsIgnored},
      {"thread query only", Api(6, kTargetPid, 0x100840, 0), kStatusTheMessageIsIgnored},
      {"a failed thread open", Api(6, kTargetPid, 0x2, 0xC0000022), kStatusTheMessageIsIgnored},
      {"a thread open", Api(6, kTargetPid, 0x2, 0), kStatusSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(ETW::HandleKernelApiEvent, c.event), c.status);
  }
  auto taken = TakenApi();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0]->GetApiName(), "OpenProcess");
  EXPECT_EQ(taken[0]->GetDesiredAccessNumeric(), 0x1010u);
  EXPECT_EQ(taken[0]->GetTargetProcessId(), kTargetPid);
  EXPECT_EQ(taken[0]->GetReturnValue(), 0u);
  EXPECT_EQ(taken[0]->GetEventFlag(), 0x800u);
  EXPECT_EQ(taken[1]->GetApiName(), "OpenThread");

  // Too few properties, a mistyped one, an id not handled.
  winemu::EtwEventSchema two;
  ASSERT_TRUE(winemu::FindApiProviderSchema(winemu::kKernelAuditApiProvider, 5, 0, &two));
  two.properties.resize(2);
  two.version = 1;
  winemu::EtwRegisterSchema(winemu::kKernelAuditApiProvider,
                            u"Microsoft-Windows-Kernel-Audit-API-Calls", two);
  Event short_open = Api(5, kTargetPid, 0x10, 0);
  // The version is set after building, so that decoding picks the two-property layout registered
  // above; the payload is rebuilt to match it.
  short_open.version = 1;
  short_open.data = winemu::EtwSchemaPayload(two, {});
  EXPECT_EQ(Run(ETW::HandleKernelApiEvent, short_open), kStatusAnInvalidOrCorruptedEventWasFound);
  winemu::EtwEventSchema wide = two;
  // The whole list is replaced by one 64-bit ReturnCode. A single property suffices for id 4, so
  // the count check passes and the type check is what refuses the event.
  wide.properties = {{u"ReturnCode", winemu::TDH_INTYPE_UINT64, 0, 0, 8}};
  wide.id = 4;
  wide.version = 2;
  winemu::EtwRegisterSchema(winemu::kKernelAuditApiProvider,
                            u"Microsoft-Windows-Kernel-Audit-API-Calls", wide);
  Event mistyped = Api(4, 0, 0, 0);
  mistyped.version = 2;
  mistyped.data = winemu::EtwSchemaPayload(wide, {});
  EXPECT_EQ(Run(ETW::HandleKernelApiEvent, mistyped), kStatusUnexpectedFailure);
  // Id 7 has a registered layout and decodes, so the failure comes from the handler not knowing
  // the id.
  EXPECT_EQ(Run(ETW::HandleKernelApiEvent, Api(7, kTargetPid, 0, 0)), kStatusUnexpectedFailure);
  EXPECT_TRUE(Taken().empty());
}

// A thread open within the own process is normally reported, unlike a process open of oneself. The
// exception is a stack whose first frame lies just behind the start of a worker-factory function,
// which marks the thread pool managing its workers.
TEST_F(EtwApiProviders, WorkerFactoryOpensOfTheOwnProcessAreTheThreadPoolsOwn) {
  KnowProcess(kCallerKey, u"caller.exe");
  const uint64_t wait = reinterpret_cast<uintptr_t>(kWorkerFactoryCode[1]);
  Event inside = Api(6, kEtwTestPid, 0x1FFFFF, 0);
  // Offset 16 into the wait function is accepted as inside it, while offset 32 below is not. The
  // range accepted is thus a short stretch at the function's start and not the 64 bytes of its
  // buffer.
  inside.stack = {wait + 16, 0x2000};
  EXPECT_EQ(Run(ETW::HandleKernelApiEvent, inside), kStatusTheMessageIsIgnored);
  Event beyond = Api(6, kEtwTestPid, 0x1FFFFF, 0);
  beyond.stack = {wait + 32, 0x2000};
  EXPECT_EQ(Run(ETW::HandleKernelApiEvent, beyond), kStatusSuccess);
  EXPECT_EQ(TakenApi().size(), 1u);
}

TEST_F(EtwApiProviders, AProcessOpenCarriesTheThreadsBranchRecord) {
  // Stored under the thread id that Api() puts in the header, pid + 1; with another thread id the
  // opens below would find nothing.
  ETW::StoreLbrStack(kEtwTestPid + 1, {0x11, 0x22});
  ASSERT_EQ(Run(ETW::HandleKernelApiEvent, Api(5, kTargetPid, 0x10, 0)), kStatusSuccess);
  ASSERT_EQ(Run(ETW::HandleKernelApiEvent, Api(5, kTargetPid, 0x10, 0)), kStatusSuccess);
  auto taken = TakenApi();
  // Two identical opens show that the branch record is moved out by the first one. Leaving it in
  // place would attach old branches to unrelated later opens of the thread.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0]->GetLbrCallStack(), (std::vector<uint64_t>{0x11, 0x22}));
  EXPECT_FALSE(taken[1]->HasLbrCallStack());  // taken once
}

// Two providers report the same call, and this one supplies the stack and return code. Whichever
// comes first is parked under its thread id, in the map of its provider: true selects the other
// provider's map, false this one's.
TEST_F(EtwApiProviders, SetThreadContextReportsOfTheTwoProvidersJoinInEitherOrder) {
  winemu::ScopedManualClock clock;
  KnowProcess(kCallerKey, u"caller.exe");
  // The other provider's report first: it takes this one's stack and goes.
  auto parked = SetThreadContextRecord(kEtwTestPid + 1);
  ETW::DelaySetThreadContextEvent(parked, true);
  Event audited = Api(4, 0, 0, 0xC0000022);
  audited.stack = {0x1234, 0x5678};
  ASSERT_EQ(Run(ETW::HandleKernelApiEvent, audited), kStatusSuccess);
  auto taken = TakenApi();
  ASSERT_EQ(taken.size(), 1u);
  // The record sent is the parked object itself, completed with the stack of the later event. The
  // audit event creates no second record, so one call leads to one record.
  EXPECT_EQ(taken[0].get(), parked.get());
  EXPECT_EQ(taken[0]->GetEtwCallStack(), (std::vector<uint64_t>{0x1234, 0x5678}));
  EXPECT_EQ(ETW::DelayedSetThreadContextCount(), 0u);

  // This provider's report first: it waits in the local map, is replaced
  // by the thread's next report, and goes when its time is over.
  ASSERT_EQ(Run(ETW::HandleKernelApiEvent, audited), kStatusSuccess);
  EXPECT_TRUE(Taken().empty());
  EXPECT_EQ(ETW::DelayedSetThreadContextCount(), 1u);
  // Fetching also takes the record out of the map. That is why it is parked again below; had it
  // stayed, parking it would have sent it once more and the count after the next event would be 2
  // instead of 1.
  auto local = ETW::GetSetThreadContextDelayedEvent(kEtwTestPid + 1, false);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->GetReturnValue(), 0xC0000022u);
  ETW::DelaySetThreadContextEvent(local, false);
  // The thread's next report displaces the one parked before it, which goes out without a partner.
  // The new report stays behind and is sent by the sweep after 3001 ms.
  ASSERT_EQ(Run(ETW::HandleKernelApiEvent, audited), kStatusSuccess);
  taken = TakenApi();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].get(), local.get());
  clock->Advance(3001);
  EXPECT_EQ(ETW::EmitDelayedSetThreadContextEvents(false), 1u);
  taken = TakenApi();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]->GetApiName(), "SetThreadContext");

  // A report without a thread id cannot be joined.
  EXPECT_EQ(ETW::DelayedSetThreadContextCount(), 0u);
}

TEST_F(EtwApiProviders, DescribingAnOpenNamesItsTargetRightsAndBehaviours) {
  // Builds a record as the handler would leave it before it is described: raw access mask and id,
  // but no texts. It is returned as a shared pointer, which the callers keep alive while they use
  // a reference to the object.
  auto open = [](uint16_t id, uint32_t target, uint32_t access) {
    auto api = std::make_shared<ApiEvent>();
    api->SetEventId(id);
    api->SetApiName(id == 5 ? "OpenProcess" : "OpenThread");
    api->SetPid(kEtwTestPid);
    api->SetTargetProcessId(target);
    api->SetDesiredAccessNumeric(access);
    api->SetReturnValue(0);
    api->SetCallStackFinalUserModuleName(u"Unknown");
    return api;
  };
  auto system_record = open(5, 4, 0x10);
  ApiEvent& system = *system_record;
  ASSERT_EQ(ETW::DescribeKernelApiEvent(system, nullptr, nullptr), kStatusSuccess);
  // Pid 4 is named "System" without a process record. The summary keeps the full right
  // PROCESS_VM_READ, whereas the list of rights below drops the prefix and holds "VM_READ".
  EXPECT_EQ(system.GetApiSummary(), "OpenProcess( System, PROCESS_VM_READ )");
  EXPECT_EQ(system.GetDesiredAccess(), (std::vector<std::string>{"VM_READ"}));
  EXPECT_EQ(system.GetApiBehaviors(), (std::vector<std::string>{"cross-process"}));
  EXPECT_EQ(system.GetEventOutcome(), "success");
  EXPECT_EQ(system.GetEventTypeOrx().front(), "access");
  EXPECT_TRUE(system.GetIsVerboseOnly());
  EXPECT_TRUE(system.GetDiagnostic());
  // The id selects the description and is removed afterwards. A second description of the same
  // record would therefore find none and be refused, as the bare record at the end is.
  EXPECT_FALSE(system.HasEventId());

  auto child = std::make_shared<ProcessEvent>(true);
  child->SetProcessName(u"child.exe");
  // The target's parent pid equals the opener's pid, which adds "parent-child" to the behaviours.
  // The comparison is made on the process record handed in as third argument.
  child->SetPpid(kEtwTestPid);
  auto parent_record = open(6, kTargetPid, 0x2);
  ApiEvent& parent = *parent_record;
  ASSERT_EQ(ETW::DescribeKernelApiEvent(parent, nullptr, child), kStatusSuccess);
  EXPECT_EQ(parent.GetApiSummary(), "OpenThread( child.exe, THREAD_SUSPEND_RESUME )");
  EXPECT_EQ(parent.GetApiBehaviors(), (std::vector<std::string>{"cross-process", "parent-child"}));
  child->SetPpid(1);
  // No record and no such process (pids stay below 2^22): "Unknown".
  auto unknown_record = open(5, (1u << 22) + 17, 0x10);
  ApiEvent& unknown = *unknown_record;
  ASSERT_EQ(ETW::DescribeKernelApiEvent(unknown, nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(unknown.GetApiSummary(), "OpenProcess( Unknown, PROCESS_VM_READ )");
  // No record of a running process: the file name of its image.
  tktest::SpawnedSleeper running;
  ASSERT_TRUE(running.started());
  auto running_record = open(5, running.pid(), 0x10);
  ASSERT_EQ(ETW::DescribeKernelApiEvent(*running_record, nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(running_record->GetApiSummary(), "OpenProcess( sleep, PROCESS_VM_READ )");

  // SetThreadContext has no target in its report, so the summary has empty parentheses. A return
  // value other than 0 makes the outcome "failure", and the event type is "change" instead of
  // "access".
  ApiEvent failed;
  failed.SetEventId(4);
  failed.SetPid(kEtwTestPid);
  failed.SetReturnValue(0xC0000022);
  failed.SetCallStackFinalUserModuleName(u"Unknown");
  ASSERT_EQ(ETW::DescribeKernelApiEvent(failed, nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(failed.GetEventOutcome(), "failure");
  EXPECT_EQ(failed.GetApiSummary(), "SetThreadContext()");
  EXPECT_EQ(failed.GetEventTypeOrx().front(), "change");
  ApiEvent bare;
  EXPECT_EQ(ETW::DescribeKernelApiEvent(bare, nullptr, nullptr),
            kStatusAnInvalidOrCorruptedEventWasFound);
}

// ---- TCPIP ---------------------------------------------------------------

std::string SockaddrV4(uint16_t family, const uint8_t (&address)[4], uint16_t port) {
  // The 16-byte IPv4 form: family in host order at 0, port in network order at 2, address at 4,
  // the rest zero. Port 8080 is 0x1F90 and is stored as the bytes 1F 90. The family is a parameter
  // so that tests can contradict the size.
  std::string s(16, '\0');
  std::memcpy(&s[0], &family, 2);
  s[2] = static_cast<char>(port >> 8);
  s[3] = static_cast<char>(port & 0xFF);
  std::memcpy(&s[4], address, 4);
  return s;
}

std::string SockaddrV6(uint16_t family, const uint8_t (&address)[16], uint16_t port) {
  // The 28-byte IPv6 form differs in that the address starts at 8, after four bytes of flow
  // information; those and the scope id at the end stay zero. The tests pass 23, the Windows
  // number of the IPv6 family, as the host's own AF_INET6 has another value.
  std::string s(28, '\0');
  std::memcpy(&s[0], &family, 2);
  s[2] = static_cast<char>(port >> 8);
  s[3] = static_cast<char>(port & 0xFF);
  std::memcpy(&s[8], address, 16);
  return s;
}

Event Tcp(uint16_t id, uint64_t tcb, const std::string& remote, uint32_t owner = kEtwTestPid) {
  // The owner goes into the payload while the header says pid 4, so a record with the right pid
  // proves that the handler did not take the header's. The Tcb is written to the payload and to
  // the activity id, which a valid completion needs to agree.
  EtwFieldValues v;
  v.bytes[u"RemoteAddress"] = remote;
  v.bytes[u"LocalAddress"] = std::string(16, '\0');
  v.numbers[u"ProcessId"] = owner;
  v.numbers[u"Tcb"] = tcb;
  Event e;
  e.provider = winemu::kTcpIpProvider;
  e.id = id;
  winemu::EtwEventSchema schema;
  EXPECT_TRUE(winemu::FindApiProviderSchema(e.provider, id, 0, &schema));
  e.data = winemu::EtwSchemaPayload(schema, v);
  e.pid = 4;  // completions come in any context
  e.tid = 8;
  e.activityLow = tcb;
  return e;
}

constexpr uint8_t kLoopback[4] = {127, 0, 0, 1};

TEST_F(EtwApiProviders, ACompletionTakesTheContextOfItsRequestInEitherOrder) {
  KnowProcess(kCallerKey, u"caller.exe");
  // A request is the event that runs in the connecting thread, so its header, key and stack are
  // the true context. It yields no record itself: the handler stores that context under the
  // activity id and answers "ignored".
  Event request = Tcp(1003, 0xABC, SockaddrV4(2, kLoopback, 8080));
  request.pid = kEtwTestPid;
  request.tid = 77;
  request.startKey = kCallerKey;
  request.stack = {0x4000, 0x5000};
  EXPECT_EQ(Run(ETW::HandleTcpIpEvent, request), kStatusTheMessageIsIgnored);
  request.stack = {0x4100, 0x5100};  // a second request of the same key replaces the first
  EXPECT_EQ(Run(ETW::HandleTcpIpEvent, request), kStatusTheMessageIsIgnored);
  EXPECT_EQ(ETW::TcpIpCallStackCacheSize(), 1u);
  EXPECT_TRUE(Taken().empty());
  // The completion claims owner 999, yet the record must show the pid of the request. This proves
  // that a stored context wins over the completion's payload.
  ASSERT_EQ(Run(ETW::HandleTcpIpEvent, Tcp(1033, 0xABC, SockaddrV4(2, kLoopback, 8080), 999)),
            kStatusSuccess);
  EXPECT_EQ(ETW::TcpIpCallStackCacheSize(), 0u);
  // A completion that no request announced keeps its own process id.
  ASSERT_EQ(Run(ETW::HandleTcpIpEvent, Tcp(1034, 0xDEF, SockaddrV4(2, kLoopback, 9))),
            kStatusSuccess);
  auto taken = TakenApi();
  ASSERT_EQ(taken.size(), 2u);
  const ApiEvent& joined = *taken[0];
  EXPECT_EQ(joined.GetApiName(), "connect");
  EXPECT_EQ(joined.GetNetworkTransport(), "tcp");
  EXPECT_EQ(joined.GetNetworkType(), "ipv4");
  EXPECT_EQ(joined.GetDestinationIpAddress(), u"127.0.0.1");
  EXPECT_EQ(joined.GetDestinationPort(), 8080);
  EXPECT_EQ(joined.GetPid(), kEtwTestPid);
  EXPECT_EQ(joined.GetTid(), 77u);
  EXPECT_EQ(static_cast<uint64_t>(joined.GetProcessStartKey()), kCallerKey);
  // The frames are those of the second request, so a repeated key overwrites the stored context
  // instead of keeping the older one.
  EXPECT_EQ(joined.GetEtwCallStack(), (std::vector<uint64_t>{0x4100, 0x5100}));
  EXPECT_NE(joined.GetEventOutcome(), "failure");
  EXPECT_EQ(taken[1]->GetPid(), kEtwTestPid);
  // Id 1034 is the failed form of the connect and 1033 the successful one. With no request stored
  // there is also no stack to attach.
  EXPECT_EQ(taken[1]->GetEventOutcome(), "failure");
  EXPECT_FALSE(taken[1]->HasEtwCallStack());
}

TEST_F(EtwApiProviders, MalformedCompletionsAreRejectedAndLeaveTheirRequest) {
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Family 23 together with a 28-byte address is the valid IPv6 form; the cases below pair each
  // family with the size of the other and must be refused.
  ASSERT_EQ(Run(ETW::HandleTcpIpEvent, Tcp(1033, 1, SockaddrV6(23, v6, 443))), kStatusSuccess);
  auto taken = TakenApi();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]->GetNetworkType(), "ipv6");
  EXPECT_EQ(taken[0]->GetDestinationIpAddress(), u"2001:db8::1");
  EXPECT_EQ(taken[0]->GetDestinationPort(), 443);

  Event request = Tcp(1003, 0x55, SockaddrV4(2, kLoopback, 1));
  // This request stays stored for the whole test. After each refused completion the cache must
  // still hold one entry, because taking the context before checking the event would rob the valid
  // completion that may follow.
  ASSERT_EQ(Run(ETW::HandleTcpIpEvent, request), kStatusTheMessageIsIgnored);
  Event with_stack = Tcp(1033, 0x55, SockaddrV4(2, kLoopback, 1));
  with_stack.stack = {0x10};
  // Payload Tcb 0x55 against activity 0x56. The activity is the key of the cache, so accepting a
  // mismatch could join a completion with another connection's context.
  Event tcb_mismatch = Tcp(1033, 0x55, SockaddrV4(2, kLoopback, 1));
  tcb_mismatch.activityLow = 0x56;
  Event high_activity = Tcp(1033, 0x55, SockaddrV4(2, kLoopback, 1));
  high_activity.activityHigh = 1;
  // A connection of the agent itself gets a status of its own, so callers can tell a deliberate
  // omission from a damaged event.
  Event own = Tcp(1033, 0x55, SockaddrV4(2, kLoopback, 1), ETW::AgentPid());
  Event another = Tcp(1033, 0x55, SockaddrV4(2, kLoopback, 1));
  // The id is changed after building, because Tcp() would look for a layout of 1002 that is not
  // registered at this point.
  another.id = 1002;
  const struct {
    const char* name;
    Event event;
    NimboStatus status;
  } cases[] = {
      {"v4 size with the v6 family", Tcp(1033, 0x55, SockaddrV4(23, kLoopback, 1)),
       kStatusUnexpectedFailure},
      {"v6 size with the v4 family", Tcp(1033, 0x55, SockaddrV6(2, v6, 1)),
       kStatusUnexpectedFailure},
      {"one byte", Tcp(1033, 0x55, std::string(1, '\x02')), kStatusUnexpectedFailure},
      {"a stack of its own", with_stack, kStatusUnexpectedFailure},
      {"a Tcb that is not the activity", tcb_mismatch, kStatusUnexpectedFailure},
      {"an activity with a high half", high_activity, kStatusUnexpectedFailure},
      {"the agent's own process", own, kStatusProcessIsTrusted},
      {"another id", another, kStatusUnexpectedFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registers the layout of 1033 under id 1002 just before that case runs. The event then
    // decodes fully, and the refusal comes from the handler's check of the id and not from missing
    // schema information.
    if (c.event.id == 1002) {
      winemu::EtwEventSchema other;
      ASSERT_TRUE(winemu::FindApiProviderSchema(winemu::kTcpIpProvider, 1033, 0, &other));
      other.id = 1002;
      winemu::EtwRegisterSchema(winemu::kTcpIpProvider, u"Microsoft-Windows-TCPIP", other);
    }
    EXPECT_EQ(Run(ETW::HandleTcpIpEvent, c.event), c.status);
    EXPECT_EQ(ETW::TcpIpCallStackCacheSize(), 1u);
  }
  // Seven properties are too few; eight are enough.
  winemu::EtwEventSchema seven;
  ASSERT_TRUE(winemu::FindApiProviderSchema(winemu::kTcpIpProvider, 1033, 0, &seven));
  seven.properties.resize(7);
  seven.version = 1;
  winemu::EtwRegisterSchema(winemu::kTcpIpProvider, u"Microsoft-Windows-TCPIP", seven);
  Event short_event = Tcp(1033, 0x55, SockaddrV4(2, kLoopback, 1));
  short_event.version = 1;
  // The payload is shortened along with the layout; otherwise bytes would be left over that no
  // property describes.
  short_event.data.resize(short_event.data.size() - 8);
  EXPECT_EQ(Run(ETW::HandleTcpIpEvent, short_event), kStatusAnInvalidOrCorruptedEventWasFound);
  EXPECT_TRUE(Taken().empty());
  EXPECT_EQ(ETW::TcpIpCallStackCacheSize(), 1u);
}

// The limit is checked by completions and not by requests, so requests alone can take the cache
// past it. Emptying drops the contexts of connections still under way; their completions then
// count as unannounced.
TEST_F(EtwApiProviders, TheCacheIsEmptiedWhenACompletionFindsItOverfull) {
  Event request = Tcp(1003, 0, SockaddrV4(2, kLoopback, 1));
  // Counts from 1 to the limit plus one and so stores one entry too many. The requests' payloads
  // all keep Tcb 0 while the activity changes, which shows that the activity id is what they are
  // stored under.
  for (uint64_t tcb = 1; tcb <= ETW::kTcpIpCallStackCacheLimit + 1; ++tcb) {
    request.activityLow = tcb;
    ASSERT_EQ(Run(ETW::HandleTcpIpEvent, request), kStatusTheMessageIsIgnored);
  }
  ASSERT_EQ(Run(ETW::HandleTcpIpEvent, Tcp(1033, 1, SockaddrV4(2, kLoopback, 1))), kStatusSuccess);
  // This completion took its own entry first, which left exactly the limit, and that is not
  // overfull. Had the check come before the removal, the cache would be empty here.
  EXPECT_EQ(ETW::TcpIpCallStackCacheSize(), ETW::kTcpIpCallStackCacheLimit);
  request.activityLow = 1;
  ASSERT_EQ(Run(ETW::HandleTcpIpEvent, request), kStatusTheMessageIsIgnored);
  // No request was stored for this key, so nothing is taken out and the count is still one above
  // the limit: the cache is emptied. The completion itself is reported all the same.
  ASSERT_EQ(Run(ETW::HandleTcpIpEvent, Tcp(1033, 0xFFFFFFFF, SockaddrV4(2, kLoopback, 1))),
            kStatusSuccess);
  EXPECT_EQ(ETW::TcpIpCallStackCacheSize(), 0u);
  EXPECT_EQ(TakenApi().size(), 2u);
}

// ---- Win32k keyboard and input -------------------------------------------

TEST(Win32kNames, PagesUsagesFlagsAndHooksAreNamed) {
  // Names depend on context: a page outside the table is printed in hex, with 143 as 0x8f, and
  // pages from 0xFF00 are vendor-defined. The value 0xFEFF checks the edge just below that range.
  EXPECT_EQ(ETW::UsagePageToString(1), "GENERIC");
  EXPECT_EQ(ETW::UsagePageToString(145), "ARCADE");
  EXPECT_EQ(ETW::UsagePageToString(143), "Unknown(0x8f)");
  EXPECT_EQ(ETW::UsagePageToString(0xFF00), "VENDOR_DEFINED(0xff00)");
  EXPECT_EQ(ETW::UsagePageToString(0xFEFF), "Unknown(0xfeff)");
  EXPECT_EQ(ETW::UsageToString(1, 6), "KEYBOARD");
  EXPECT_EQ(ETW::UsageToString(7, 6), "Unknown(0x6)");
  // The bits 0x30 mean NOLEGACY for usage 6 but EXCLUDE and PAGEONLY for usage 4, so the function
  // needs page and usage as well as the flags.
  EXPECT_EQ(ETW::RawInputFlagsToString(1, 6, 0x30), "NOLEGACY");
  EXPECT_EQ(ETW::RawInputFlagsToString(1, 4, 0x30), "EXCLUDE|PAGEONLY");
  EXPECT_EQ(ETW::RawInputFlagsToString(1, 2, 0x201), "REMOVE|CAPTUREMOUSE");
  EXPECT_EQ(ETW::RawInputFlagsToString(1, 4, 0), "0x0");
  EXPECT_EQ(ETW::RawInputFlagsToString(1, 4, 0x8000), "0x8000");
  // Known bits are named and the remainder is added in hex: 0x4001 gives REMOVE for 0x1 and leaves
  // 0x4000. No bit is dropped silently, and a value of 0 is printed as "0x0".
  EXPECT_EQ(ETW::RawInputFlagsToString(1, 4, 0x4001), "REMOVE|0x4000");
  EXPECT_EQ(ETW::HookTypeToString(13), "WH_KEYBOARD_LL");
  EXPECT_EQ(ETW::HookTypeToString(-1), "HIDDEN_WH_MSGFILTER");
  EXPECT_EQ(ETW::HookTypeToString(8), "HIDDEN_Unknown");
}

// The payload is built from the version 0 layout whatever version is asked for, and a missing
// layout leaves it empty without a failure. Tests of other versions or ids replace the data
// afterwards.
Event Win32k(uint16_t id, const EtwFieldValues& v, uint8_t version = 0) {
  Event e;
  e.provider = winemu::kWin32kProvider;
  e.id = id;
  e.version = version;
  winemu::EtwEventSchema schema;
  if (winemu::FindApiProviderSchema(e.provider, id, 0, &schema)) {
    e.data = winemu::EtwSchemaPayload(schema, v);
  }
  e.startKey = kCallerKey;
  return e;
}

// Takes the three handled ids through valid input, then through refusals, and finally checks the
// filter built for the session. Hooks of kinds outside the interesting ones appear only while the
// diagnostic setting is on.
TEST_F(EtwApiProviders, KeyboardAndInputCallsBecomeRecords) {
  EtwFieldValues raw;
  raw.numbers[u"ReturnValue"] = 1;
  raw.numbers[u"UsagePage"] = 1;
  raw.numbers[u"Usage"] = 6;
  // 0x130 is 0x30, which for a keyboard is NOLEGACY, plus 0x100, which is INPUTSINK. The expected
  // text joins the two in that order.
  raw.numbers[u"Flags"] = 0x130;
  raw.numbers[u"ThreadStartAddress"] = 0x7FF600001000;
  raw.numbers[u"ThreadId"] = kEtwTestPid + 1;
  raw.numbers[u"cWindows"] = 3;
  raw.numbers[u"cVisWindows"] = 1;
  raw.numbers[u"ThreadInfoFlags"] = 0x10;
  raw.numbers[u"ProcessId"] = kEtwTestPid;
  raw.numbers[u"ProcessStartKey"] = kCallerKey;
  raw.texts[u"ThreadStartAddressMappedModuleName"] = u"C:\\app\\app.exe";
  raw.numbers[u"ThreadStartAddressVadAllocationProtect"] = 0x20;
  ASSERT_EQ(Run(ETW::HandleKeyboardEvent, Win32k(1001, raw)), kStatusSuccess);
  EtwFieldValues hook;
  hook.numbers[u"FilterType"] = 13;
  hook.texts[u"pstrLib"] = u"C:\\Hooks\\KeyLog.DLL";
  hook.numbers[u"pfnFilterProc"] = 0x1234;
  ASSERT_EQ(Run(ETW::HandleKeyboardEvent, Win32k(1002, hook)), kStatusSuccess);
  // Type 3 is ignored at first and reported once diagnostics are on, with its name prefixed by
  // HIDDEN_. The setting is switched back at once, so the events after it are judged normally.
  hook.numbers[u"FilterType"] = 3;
  EXPECT_EQ(Run(ETW::HandleKeyboardEvent, Win32k(1002, hook)), kStatusTheMessageIsIgnored);
  state_.settings.emitDiagnosticFields.store(true);
  ASSERT_EQ(Run(ETW::HandleKeyboardEvent, Win32k(1002, hook)), kStatusSuccess);
  state_.settings.emitDiagnosticFields.store(false);
  EtwFieldValues keys;
  keys.numbers[u"PID"] = kEtwTestPid;
  keys.numbers[u"MsSinceLastKeyEvent"] = 40;
  keys.numbers[u"BackgroundCallCount"] = 12;
  ASSERT_EQ(Run(ETW::HandleKeyboardEvent, Win32k(1003, keys)), kStatusSuccess);
  auto taken = TakenApi();
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[0]->GetApiName(), "RegisterRawInputDevices");
  EXPECT_EQ(taken[0]->GetUsagePage(), "GENERIC");
  EXPECT_EQ(taken[0]->GetUsage(), "KEYBOARD");
  EXPECT_EQ(taken[0]->GetFlags(), "NOLEGACY|INPUTSINK");
  EXPECT_EQ(taken[0]->GetTargetAddress(), 0x7FF600001000u);
  EXPECT_EQ(taken[0]->GetCWindows(), 3u);
  EXPECT_EQ(taken[0]->GetThreadStartAddressAllocationProtection(), "R-X");
  EXPECT_EQ(taken[0]->GetThreadStartAddressModuleName(), u"C:\\app\\app.exe");
  EXPECT_EQ(taken[1]->GetHookType(), "WH_KEYBOARD_LL");
  // The module path is reported in lower case although the event had mixed case, so consumers can
  // compare it directly.
  EXPECT_EQ(taken[1]->GetHookModule(), u"c:\\hooks\\keylog.dll");
  EXPECT_EQ(taken[1]->GetProcedure(), 0x1234u);
  EXPECT_EQ(taken[2]->GetHookType(), "HIDDEN_WH_GETMESSAGE");
  EXPECT_EQ(taken[3]->GetApiName(), "GetAsyncKeyState");
  EXPECT_EQ(taken[3]->GetMsSinceLastKeyEvent(), 40u);
  EXPECT_EQ(taken[3]->GetBackgroundCallCount(), 12u);

  // Too few properties, a mistyped one, another id.
  uint8_t version = 0;
  // Id and number of properties kept, each below what the handler needs. The shortened layouts get
  // versions 1, 2 and 3, which leaves version 0 intact for the other tests.
  for (const auto& [id, count] : {std::pair<uint16_t, size_t>{1001, 20}, {1002, 4}, {1003, 2}}) {
    winemu::EtwEventSchema schema;
    ASSERT_TRUE(winemu::FindApiProviderSchema(winemu::kWin32kProvider, id, 0, &schema));
    schema.properties.resize(count);
    schema.version = ++version;
    winemu::EtwRegisterSchema(winemu::kWin32kProvider, u"Microsoft-Windows-Win32k", schema);
    Event e = Win32k(id, {}, version);
    e.data = winemu::EtwSchemaPayload(schema, id == 1001 ? raw : id == 1002 ? hook : keys);
    EXPECT_EQ(Run(ETW::HandleKeyboardEvent, e), kStatusAnInvalidOrCorruptedEventWasFound) << id;
  }
  winemu::EtwEventSchema mistyped;
  ASSERT_TRUE(winemu::FindApiProviderSchema(winemu::kWin32kProvider, 1003, 0, &mistyped));
  // Index 2 is the position of BackgroundCallCount, which is replaced by a 64-bit property of the
  // same name. The count of properties stays right, so the type is the sole reason for the
  // refusal.
  mistyped.properties[2] = {u"BackgroundCallCount", winemu::TDH_INTYPE_UINT64, 0, 0, 8};
  mistyped.version = 9;
  winemu::EtwRegisterSchema(winemu::kWin32kProvider, u"Microsoft-Windows-Win32k", mistyped);
  Event wrong = Win32k(1003, {}, 9);
  wrong.data = winemu::EtwSchemaPayload(mistyped, keys);
  EXPECT_EQ(Run(ETW::HandleKeyboardEvent, wrong), kStatusUnexpectedFailure);
  // Copies a decodable layout to id 1004, so that the event reaches the handler with information
  // and is refused because of its id.
  winemu::EtwEventSchema other = mistyped;
  other.id = 1004;
  other.version = 0;
  winemu::EtwRegisterSchema(winemu::kWin32kProvider, u"Microsoft-Windows-Win32k", other);
  Event unexpected = Win32k(1004, {});
  unexpected.data = winemu::EtwSchemaPayload(other, keys);
  EXPECT_EQ(Run(ETW::HandleKeyboardEvent, unexpected), kStatusUnexpectedFailure);
  EXPECT_TRUE(Taken().empty());

  // The filter leaves out the disabled calls.
  EXPECT_EQ(FilterIds(ETW::GetKeyboardEventFilter()), (std::vector<uint16_t>{1001, 1002, 1003}));
  // Bit 0 stands for 1001, bit 1 for 1002 and bit 2 for 1003, so 0b101 leaves 1002 alone. This
  // numbering starts at zero, unlike the kernel mask, where the bit is the id itself.
  state_.settings.keyboardExclusionMask.store(0b101);
  EXPECT_EQ(FilterIds(ETW::GetKeyboardEventFilter()), (std::vector<uint16_t>{1002}));
  state_.settings.keyboardExclusionMask.store(0b111);
  EXPECT_EQ(ETW::GetKeyboardEventFilter(), nullptr);
  // Set back here because the fixture's TearDown restores the kernel mask and not this one.
  state_.settings.keyboardExclusionMask.store(0);
}

// ---- AttackSurfaceMonitor ------------------------------------------------

Event Ast(uint16_t id, const EtwFieldValues& v, uint8_t version = 0) {
  Event e;
  e.provider = winemu::kAttackSurfaceProvider;
  e.id = id;
  e.version = version;
  winemu::EtwEventSchema schema;
  // A version other than 0 may have no layout found here; the payload then stays empty and the
  // caller has to fill it. For version 0 a missing layout is a failure.
  EXPECT_TRUE(winemu::FindApiProviderSchema(e.provider, id, version, &schema) || version != 0);
  if (version == 0) e.data = winemu::EtwSchemaPayload(schema, v);
  e.pid = 4;
  e.tid = 8;
  return e;
}

// Two of the three events feed a cache keyed by the device object and produce no record: creation
// stores the name, and a changed descriptor completes the entry. Only the control request becomes
// a record, which is why a single one is taken at the end.
TEST_F(EtwApiProviders, DevicesAreRememberedAndTheirControlRequestsReported) {
  // The value has its top bit set, so it checks that an address passes unharmed through the
  // record's signed field; the getter's result is cast back before the comparison.
  constexpr uint64_t kDevice = 0xFFFF800012340000ull;
  EtwFieldValues created;
  created.texts[u"DeviceName"] = u"\\Device\\Widget";
  created.numbers[u"DeviceObject"] = kDevice;
  EtwFieldValues sddl;
  sddl.numbers[u"DeviceObject"] = kDevice;
  // The ampersand is part of the property's name in the layout and must be kept, as the payload
  // builder matches values by name.
  sddl.texts[u"&DeviceSecurityDescriptor"] = u"D:P(A;;GA;;;SY)";
  EtwFieldValues ioctl;
  ioctl.numbers[u"DeviceObject"] = kDevice;
  ioctl.numbers[u"IoControlCode"] = 0x222004;
  ETW::AttackSurfaceDeviceEntry entry;

  // A change for a device never seen is lost; a control request is
  // reported whether or not its device is known.
  EXPECT_EQ(
      Run(ETW::HandleAttackSurfaceMonitorEvent, Ast(winemu::kAstDeviceSddlChangedEvent, sddl)),
      kStatusNotFound);
  ASSERT_EQ(Run(ETW::HandleAttackSurfaceMonitorEvent, Ast(winemu::kAstIoctlCalledEvent, ioctl)),
            kStatusSuccess);
  ASSERT_EQ(Run(ETW::HandleAttackSurfaceMonitorEvent, Ast(winemu::kAstDeviceCreatedEvent, created)),
            kStatusSuccess);
  ASSERT_EQ(ETW::AttackSurfaceDeviceCache().Get(kDevice, entry), kStatusSuccess);
  EXPECT_EQ(entry.DeviceName, u"\\Device\\Widget");
  EXPECT_TRUE(entry.SecurityDescriptor.empty());
  ASSERT_EQ(
      Run(ETW::HandleAttackSurfaceMonitorEvent, Ast(winemu::kAstDeviceSddlChangedEvent, sddl)),
      kStatusSuccess);
  ASSERT_EQ(ETW::AttackSurfaceDeviceCache().Get(kDevice, entry), kStatusSuccess);
  EXPECT_EQ(entry.SecurityDescriptor, u"D:P(A;;GA;;;SY)");
  auto taken = TakenApi();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]->GetApiName(), "DeviceIoControl");
  EXPECT_EQ(static_cast<uint64_t>(taken[0]->GetDeviceObject()), kDevice);
  EXPECT_EQ(taken[0]->GetIoctl(), 0x222004u);
  EXPECT_EQ(taken[0]->GetEventProvider(), "AttackSurfaceMonitor");

  // Names decide: a longer name with the same eleventh character, too few
  // properties, a mistyped one.
  const struct {
    // The events are told apart by their name and not by their id, so the layouts below are
    // registered with these names under the id of a valid event.
    const char16_t* name;
    size_t count;
    bool mistype;
    NimboStatus status;
  } cases[] = {
      {u"Ast.DeviceCreatedEx", 5, false, kStatusUnexpectedFailure},
      {u"Ast.Device", 5, false, kStatusUnexpectedFailure},
      {u"Ast.DeviceZapped", 5, false, kStatusUnexpectedFailure},
      {u"Ast.DeviceCreated", 4, false, kStatusAnInvalidOrCorruptedEventWasFound},
      {u"Ast.DeviceCreated", 5, true, kStatusUnexpectedFailure},
      {u"Ast.IoctlCalled", 2, false, kStatusAnInvalidOrCorruptedEventWasFound},
  };
  uint8_t version = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    winemu::EtwEventSchema schema;
    // The fifth character tells the two kinds of case apart: 'I' selects the layout and values of
    // the control request, anything else those of a created device.
    const bool ioctl_layout = c.name[4] == u'I';
    ASSERT_TRUE(winemu::FindApiProviderSchema(
        winemu::kAttackSurfaceProvider,
        ioctl_layout ? winemu::kAstIoctlCalledEvent : winemu::kAstDeviceCreatedEvent, 0, &schema));
    schema.eventName = c.name;
    schema.version = ++version;
    schema.properties.resize(c.count);
    // Applied after the list was cut to five, so index 4 is its last property. Length and type
    // change together, which keeps the layout decodable.
    if (c.mistype) schema.properties[4].inType = winemu::TDH_INTYPE_UINT32;
    if (c.mistype) schema.properties[4].length = 4;
    winemu::EtwRegisterSchema(winemu::kAttackSurfaceProvider, u"AttackSurfaceMonitor", schema);
    Event e = Ast(schema.id, {}, version);
    e.data = winemu::EtwSchemaPayload(schema, ioctl_layout ? ioctl : created);
    EXPECT_EQ(Run(ETW::HandleAttackSurfaceMonitorEvent, e), c.status);
  }
  EXPECT_TRUE(Taken().empty());
}

// ---- AMSI ----------------------------------------------------------------

TEST(AmsiContent, TheLeadingBlankRunIsRemovedEverywhereInOnePass) {
  // The rule: one leading line break is dropped, the run of blanks that follows is measured, and
  // that exact run is removed wherever it occurs. With a run of two, three blanks leave one, as "
  // x   y" becomes "x y". Text of blanks alone, or without a leading run, stays as it is.
  const struct {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"\r\n    a\n    b", u"a\nb"},
      {u"  x  y", u"xy"},
      {u"   x", u"x"},
      {u"  x   y", u"x y"},
      {u" \t x \t y \t", u"xy \t"},
      {u"\t\t", u"\t\t"},
      {u"", u""},
      {u"\r\n", u""},
      {u"\r", u"\r"},
      {u"a  b", u"a  b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ETW::CleanAmsiContent(c.in), c.out);
  // Long content: a run repeated 200,000 times around one character.
  std::u16string run = u"  ";
  std::u16string longer;
  // Builds 200,000 blanks. Together they form the leading run, and the equally long tail is one
  // more occurrence of it, so just the x remains. The size makes a method that rescans the text
  // for each removal noticeable.
  for (int i = 0; i < 100000; ++i) longer += run;
  EXPECT_EQ(ETW::CleanAmsiContent(longer + u"x" + longer), u"x");
}

// Returns the raw bytes in the host's order, without a terminator; the length in bytes is twice
// the number of code units.
std::string Utf16(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// The original size is given in bytes, not characters. The hash is 32 bytes with 0xAB last, so its
// expected text is 62 zeros followed by "ab", which also checks order and letter case.
Event Amsi(const std::u16string& app, const std::u16string& name, const std::u16string& content) {
  EtwFieldValues v;
  v.numbers[u"scanResult"] = 1;
  v.texts[u"appname"] = app;
  v.texts[u"contentname"] = name;
  v.numbers[u"originalsize"] = content.size() * 2;
  v.bytes[u"content"] = Utf16(content);
  v.bytes[u"hash"] = std::string(31, '\0') + "\xAB";
  Event e;
  e.provider = winemu::kAmsiProvider;
  e.id = winemu::kAmsiScanBufferEvent;
  winemu::EtwEventSchema schema;
  EXPECT_TRUE(winemu::FindApiProviderSchema(e.provider, e.id, 0, &schema));
  e.data = winemu::EtwSchemaPayload(schema, v);
  e.startKey = kCallerKey;
  return e;
}

TEST_F(EtwApiProviders, ScriptScansBecomeRecordsAndTheProcessRemembersThem) {
  std::vector<WString> names;
  std::vector<AmsiRuntimeLogNested> logs;
  // A process without remembered scans gives "not found" and leaves the lists empty, so callers
  // can ask without knowing whether there was a scan.
  EXPECT_EQ(ETW::GetAmsiRuntimeData(kCallerKey, names, logs), kStatusNotFound);
  EXPECT_TRUE(names.empty());

  // The application name is cut to "PowerShell", with host path and version removed, and the
  // content is cleaned as in the test above: line break and two-blank indent go, leaving
  // "Get-Item", a line break and "x".
  ASSERT_EQ(Run(ETW::HandleAmsiEvent,
                Amsi(u"PowerShell_C:\\ps.exe_10.0", u"C:\\s\\a.ps1", u"\r\n  Get-Item\n  x")),
            kStatusSuccess);
  ASSERT_EQ(Run(ETW::HandleAmsiEvent, Amsi(u"JScript", u"", u"eval(1)")), kStatusSuccess);
  // Left out without a record: hidden classes, PowerShell's own modules.
  EXPECT_EQ(Run(ETW::HandleAmsiEvent, Amsi(u"powershell", u"", u"x")), kStatusSuccess);
  EXPECT_EQ(Run(ETW::HandleAmsiEvent, Amsi(u"DotNet", u"", u"x")), kStatusSuccess);
  EXPECT_EQ(Run(ETW::HandleAmsiEvent,
                Amsi(u"PowerShell", u"C:\\Program Files\\PowerShell\\7\\m.psm1", u"x")),
            kStatusSuccess);
  auto taken = TakenApi();
  ASSERT_EQ(taken.size(), 2u);
  const ApiEvent& ps = *taken[0];
  EXPECT_EQ(ps.GetApiName(), "AmsiScanBuffer");
  EXPECT_EQ(ps.GetAppName(), u"PowerShell");
  EXPECT_EQ(ps.GetContentName(), u"C:\\s\\a.ps1");
  EXPECT_EQ(ps.GetBuffer(), u"Get-Item\nx");
  EXPECT_EQ(ps.GetReturnValue(), 1u);
  EXPECT_EQ(ps.GetHash(), WString(62, u'0') + u"ab");
  EXPECT_EQ(ps.GetEventFlag(), 0x200000u);
  EXPECT_EQ(taken[1]->GetAppName(), u"JScript");
  EXPECT_FALSE(taken[1]->HasContentName());

  // The module's path is remembered although its scan made no record. It also comes before the
  // script seen earlier, so the list is not in order of arrival. The JScript scan adds no log, as
  // texts are kept for PowerShell.
  ASSERT_EQ(ETW::GetAmsiRuntimeData(kCallerKey, names, logs), kStatusSuccess);
  EXPECT_EQ(names,
            (std::vector<WString>{u"C:\\Program Files\\PowerShell\\7\\m.psm1", u"C:\\s\\a.ps1"}));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].GetAmsiApplication(), u"PowerShell");
  EXPECT_EQ(logs[0].GetAmsiLogs(), (std::vector<WString>{u"Get-Item\nx"}));

  // With the diagnostic setting the hidden classes are reported.
  state_.settings.emitDiagnosticFields.store(true);
  ASSERT_EQ(Run(ETW::HandleAmsiEvent, Amsi(u"coreclr", u"", u"x")), kStatusSuccess);
  ASSERT_EQ(Run(ETW::HandleAmsiEvent, Amsi(u"Other", u"", u"x")), kStatusSuccess);
  state_.settings.emitDiagnosticFields.store(false);
  taken = TakenApi();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0]->GetAppName(), u"HIDDEN_.NET");
  // The .NET class is reported by name alone, without its buffer, even with diagnostics on.
  EXPECT_FALSE(taken[0]->HasBuffer());
  EXPECT_EQ(taken[1]->GetAppName(), u"HIDDEN_Other");

  // The PowerShell memory never exceeds 50 texts.
  for (int i = 0; i < 80; ++i)
    ETW::AddAmsiPowerShellLog(kCallerKey, u"t" + WString(1, u'a' + i % 26));
  // Cleared so that logs[0] below comes from this call, whichever way the function fills the
  // vector.
  logs.clear();
  ASSERT_EQ(ETW::GetAmsiRuntimeData(kCallerKey, names, logs), kStatusSuccess);
  EXPECT_LE(logs[0].GetAmsiLogs().size(), 50u);
  // The loop adds 80 texts of which just 26 differ. More than 30 remaining shows that equal texts
  // are stored again, and that reaching the limit does not empty the memory.
  EXPECT_GT(logs[0].GetAmsiLogs().size(), 30u);
}

TEST_F(EtwApiProviders, MalformedScansAreDropped) {
  Event other = Amsi(u"JScript", u"", u"x");
  other.id = 1102;
  winemu::EtwEventSchema other_schema;
  ASSERT_TRUE(winemu::FindApiProviderSchema(winemu::kAmsiProvider, 1101, 0, &other_schema));
  // The layout is registered under the foreign id so the event decodes; this handler answers an
  // unexpected id with the "corrupted" status, unlike the other handlers here.
  other_schema.id = 1102;
  winemu::EtwRegisterSchema(winemu::kAmsiProvider, u"Microsoft-Antimalware-Scan-Interface",
                            other_schema);
  EXPECT_EQ(Run(ETW::HandleAmsiEvent, other), kStatusAnInvalidOrCorruptedEventWasFound);
  winemu::EtwEventSchema schema;
  ASSERT_TRUE(winemu::FindApiProviderSchema(winemu::kAmsiProvider, 1101, 0, &schema));
  winemu::EtwEventSchema nine = schema;
  nine.properties.resize(9);
  nine.version = 1;
  winemu::EtwRegisterSchema(winemu::kAmsiProvider, u"Microsoft-Antimalware-Scan-Interface", nine);
  Event short_scan = Amsi(u"JScript", u"", u"x");
  short_scan.version = 1;
  // One byte is taken off so the payload fits the layout cut to nine properties.
  short_scan.data.resize(short_scan.data.size() - 1);
  EXPECT_EQ(Run(ETW::HandleAmsiEvent, short_scan), kStatusAnInvalidOrCorruptedEventWasFound);
  winemu::EtwEventSchema mistyped = schema;
  // The third property is widened to 64 bits, with its length, so the number of properties is
  // right and the type is what fails.
  mistyped.properties[2].inType = winemu::TDH_INTYPE_UINT64;
  mistyped.properties[2].length = 8;
  mistyped.version = 2;
  winemu::EtwRegisterSchema(winemu::kAmsiProvider, u"Microsoft-Antimalware-Scan-Interface",
                            mistyped);
  EtwFieldValues v;
  v.texts[u"appname"] = u"JScript";
  v.bytes[u"hash"] = std::string(32, '\0');
  Event wrong = Amsi(u"JScript", u"", u"x");
  wrong.version = 2;
  wrong.data = winemu::EtwSchemaPayload(mistyped, v);
  EXPECT_EQ(Run(ETW::HandleAmsiEvent, wrong), kStatusUnexpectedFailure);
  EXPECT_TRUE(Taken().empty());
}

// ---- WMI-Activity --------------------------------------------------------

Event WmiOperation(const std::u16string& operation, uint32_t client = 777) {
  // The client's process id and the user are in the operation report alone; a joined subscription
  // must show them, which tells the tests that both halves were merged.
  EtwFieldValues v;
  v.texts[u"Operation"] = operation;
  v.texts[u"ClientMachine"] = u"HOST";
  v.texts[u"ClientMachineFQDN"] = u"host.example";
  v.texts[u"User"] = u"HOST\\admin";
  v.numbers[u"ClientProcessId"] = client;
  v.numbers[u"ClientProcessCreationTime"] = 133000000000000001;
  v.texts[u"NamespaceName"] = u"\\\\.\\root\\cimv2";
  v.numbers[u"IsLocal"] = 1;
  Event e;
  e.provider = winemu::kWmiActivityProvider;
  e.id = winemu::kWmiOperationEvent;
  winemu::EtwEventSchema schema;
  EXPECT_TRUE(winemu::FindApiProviderSchema(e.provider, e.id, 0, &schema));
  e.data = winemu::EtwSchemaPayload(schema, v);
  return e;
}

Event WmiBinding(const std::u16string& consumer, const std::u16string& filter) {
  // The other half of a subscription: consumer, filter and the command. The consumer has the form
  // type="name", and PossibleCause ends up as the record's full command string.
  EtwFieldValues v;
  v.texts[u"Namespace"] = u"//./root/subscription";
  v.texts[u"ESS"] = filter;
  v.texts[u"CONSUMER"] = consumer;
  v.texts[u"PossibleCause"] = u"cmd.exe /c evil";
  Event e;
  e.provider = winemu::kWmiActivityProvider;
  e.id = winemu::kWmiBindingEvent;
  winemu::EtwEventSchema schema;
  EXPECT_TRUE(winemu::FindApiProviderSchema(e.provider, e.id, 0, &schema));
  e.data = winemu::EtwSchemaPayload(schema, v);
  return e;
}

// Type, consumer name and filter name are nested in escaped quotes here. They must yield the names
// "evil" and "f", the same as the plain fields of WmiBinding, since the two reports are joined by
// them.
const std::u16string kBindingOperation =
    u"IWbemServices::PutInstance - root\\subscription : __FilterToConsumerBinding.Consumer="
    u"\"CommandLineEventConsumer.Name=\\\"evil\\\"\",Filter=\"__EventFilter.Name=\\\"f\\\"\"";

TEST_F(EtwApiProviders, WmiOperationsAreNamedAfterTheirMethod) {
  // The text is split as method, " - ", namespace, " : ", operation, and a leading "Start " is
  // skipped. A call without those separators, like Connect, has no operation and takes its
  // namespace from the event's own property.
  ASSERT_EQ(Run(ETW::HandleWmiEvent,
                WmiOperation(u"Start IWbemServices::ExecQuery - root\\cimv2 : select * from x")),
            kStatusSuccess);
  ASSERT_EQ(Run(ETW::HandleWmiEvent, WmiOperation(u"IWbemServices::Connect")), kStatusSuccess);
  ASSERT_EQ(Run(ETW::HandleWmiEvent,
                WmiOperation(u"IWbemServices::PutInstance - root\\cimv2 : Win32_Foo")),
            kStatusSuccess);
  // Text that names no known method is ignored, or reported as HIDDEN_Unknown with the whole text
  // as operation when diagnostics are on.
  EXPECT_EQ(Run(ETW::HandleWmiEvent, WmiOperation(u"Something else")), kStatusTheMessageIsIgnored);
  state_.settings.emitDiagnosticFields.store(true);
  ASSERT_EQ(Run(ETW::HandleWmiEvent, WmiOperation(u"Something else")), kStatusSuccess);
  state_.settings.emitDiagnosticFields.store(false);
  auto taken = TakenApi();
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[0]->GetApiName(), "IWbemServices::ExecQuery");
  EXPECT_EQ(taken[0]->GetNamespace(), u"root\\cimv2");
  EXPECT_EQ(taken[0]->GetOperation(), u"select * from x");
  EXPECT_TRUE(taken[0]->GetIsVerboseOnly());
  EXPECT_EQ(taken[0]->GetClientProcessId(), 777u);
  EXPECT_EQ(taken[0]->GetUserName(), u"HOST\\admin");
  EXPECT_TRUE(taken[0]->GetIsLocal());
  EXPECT_EQ(taken[1]->GetApiName(), "IWbemServices::Connect");
  EXPECT_FALSE(taken[1]->HasOperation());
  EXPECT_EQ(taken[1]->GetNamespace(), u"\\\\.\\root\\cimv2");
  EXPECT_EQ(taken[2]->GetOperation(), u"Win32_Foo");  // not a binding: sent at once
  EXPECT_EQ(taken[3]->GetApiName(), "HIDDEN_Unknown");
  EXPECT_EQ(taken[3]->GetOperation(), u"Something else");
}

// The text before the equals sign is the type and the rest the name, with a surrounding pair of
// quotes removed. A single quote is not a pair and stays as the name. Without an equals sign the
// report is kept only for diagnostics.
TEST_F(EtwApiProviders, ConsumersAreSplitIntoTheirTypeAndName) {
  const struct {
    std::u16string consumer;
    bool diagnostics;
    NimboStatus status;
    // Null marks the case that leaves no record, for which the loop stops after checking the
    // status.
    const char16_t* type;
    const char16_t* name;
  } cases[] = {
      {u"CommandLineEventConsumer=\"c1\"", false, kStatusSuccess, u"CommandLineEventConsumer",
       u"c1"},
      {u"ActiveScriptEventConsumer=\"", false, kStatusSuccess, u"ActiveScriptEventConsumer", u"\""},
      {u"NoEquals", false, kStatusTheMessageIsIgnored, nullptr, nullptr},
      {u"NoEquals", true, kStatusSuccess, u"HIDDEN_ParsingError", u"NoEquals"},
  };
  for (const auto& c : cases) {
    state_.settings.emitDiagnosticFields.store(c.diagnostics);
    EXPECT_EQ(Run(ETW::HandleWmiEvent, WmiBinding(c.consumer, u"filter")), c.status);
    if (c.type == nullptr) continue;
    // Held for its binding; the stop sends it as it is.
    EXPECT_EQ(ETW::EmitDelayedWmiSubscriptionEvents(true), 1u);
    auto taken = TakenApi();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0]->GetConsumerType(), c.type);
    EXPECT_EQ(taken[0]->GetConsumerName(), c.name);
    EXPECT_EQ(taken[0]->GetApiName(), "IWbemServices::PutInstance");
    EXPECT_EQ(taken[0]->GetFullCommandString(), u"cmd.exe /c evil");
  }
  state_.settings.emitDiagnosticFields.store(false);
}

TEST_F(EtwApiProviders, TheTwoReportsOfASubscriptionJoinInEitherOrder) {
  winemu::ScopedManualClock clock;
  // Runs the join both ways. The first report alone must produce nothing and wait; the second must
  // give one record holding the fields of both and leave the map empty for the next round.
  for (bool binding_first : {true, false}) {
    SCOPED_TRACE(binding_first);
    const Event binding = WmiOperation(kBindingOperation);
    const Event report = WmiBinding(u"CommandLineEventConsumer=\"evil\"", u"f");
    ASSERT_EQ(Run(ETW::HandleWmiEvent, binding_first ? binding : report), kStatusSuccess);
    EXPECT_TRUE(Taken().empty());
    EXPECT_EQ(ETW::DelayedWmiSubscriptionCount(), 1u);
    ASSERT_EQ(Run(ETW::HandleWmiEvent, binding_first ? report : binding), kStatusSuccess);
    auto taken = TakenApi();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0]->GetConsumerName(), u"evil");
    EXPECT_EQ(taken[0]->GetEventFilterName(), u"f");
    EXPECT_EQ(taken[0]->GetClientProcessId(), 777u);
    EXPECT_EQ(taken[0]->GetClientMachineFQDN(), u"host.example");
    EXPECT_EQ(taken[0]->GetUserName(), u"HOST\\admin");
    EXPECT_EQ(ETW::DelayedWmiSubscriptionCount(), 0u);
  }
  // A second binding of the same names sends the first.
  ASSERT_EQ(Run(ETW::HandleWmiEvent, WmiOperation(kBindingOperation, 1)), kStatusSuccess);
  // Two bindings with equal names share one key, so the first leaves without its partner and the
  // second takes its place. The client ids 1 and 2 show which one was sent.
  ASSERT_EQ(Run(ETW::HandleWmiEvent, WmiOperation(kBindingOperation, 2)), kStatusSuccess);
  auto taken = TakenApi();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]->GetClientProcessId(), 1u);
  // A report whose partner never comes goes after 30 s with what it has.
  clock->Advance(ETW::kWmiSubscriptionWaitMs);
  EXPECT_EQ(ETW::EmitDelayedWmiSubscriptionEvents(false), 0u);
  clock->Advance(1);
  ASSERT_EQ(
      Dispatch(winemu::kWmiActivityProvider, 11, WmiOperation(u"IWbemServices::Connect").data),
      kStatusSuccess);
  taken = TakenApi();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0]->GetClientProcessId(), 2u);
  EXPECT_EQ(taken[1]->GetApiName(), "IWbemServices::Connect");
  // A full map sends its oldest report to make room.
  for (size_t i = 0; i <= ETW::kWmiSubscriptionsParked; ++i) {
    // The step of one millisecond gives each report its own age, so "oldest" has a single answer.
    clock->Advance(1);
    std::u16string name = u"c" + std::u16string(1, u'a' + i % 26) + u"x";
    // Appends the index in base 26, lowest digit first, so the names differ and no report replaces
    // another. Index 0 adds nothing and gives "cax"; index 27 gives "cbxbb". The first name is
    // therefore the one expected to be pushed out.
    for (size_t n = i; n > 0; n /= 26) name += static_cast<char16_t>(u'a' + n % 26);
    ASSERT_EQ(Run(ETW::HandleWmiEvent, WmiBinding(u"T=" + name, u"f")), kStatusSuccess);
  }
  EXPECT_EQ(ETW::DelayedWmiSubscriptionCount(), ETW::kWmiSubscriptionsParked);
  taken = TakenApi();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]->GetConsumerName(), u"cax");
}

TEST_F(EtwApiProviders, MalformedWmiEventsAreDropped) {
  winemu::EtwEventSchema schema;
  ASSERT_TRUE(winemu::FindApiProviderSchema(winemu::kWmiActivityProvider, 11, 0, &schema));
  schema.properties.resize(10);
  schema.version = 1;
  winemu::EtwRegisterSchema(winemu::kWmiActivityProvider, u"Microsoft-Windows-WMI-Activity",
                            schema);
  Event short_event = WmiOperation(u"IWbemServices::Connect");
  short_event.version = 1;
  // Four bytes are removed with the properties cut from the layout, so that data and layout still
  // agree.
  short_event.data.resize(short_event.data.size() - 4);
  EXPECT_EQ(Run(ETW::HandleWmiEvent, short_event), kStatusAnInvalidOrCorruptedEventWasFound);
  winemu::EtwEventSchema mistyped;
  ASSERT_TRUE(winemu::FindApiProviderSchema(winemu::kWmiActivityProvider, 5861, 0, &mistyped));
  mistyped.properties[2] = {u"CONSUMER", winemu::TDH_INTYPE_UINT32, 0, 0, 4};
  mistyped.version = 1;
  winemu::EtwRegisterSchema(winemu::kWmiActivityProvider, u"Microsoft-Windows-WMI-Activity",
                            mistyped);
  Event wrong = WmiBinding(u"", u"f");
  wrong.version = 1;
  wrong.data = winemu::EtwSchemaPayload(mistyped, {});
  EXPECT_EQ(Run(ETW::HandleWmiEvent, wrong), kStatusUnexpectedFailure);
  Event other = WmiBinding(u"T=x", u"f");
  other.id = 12;
  winemu::EtwEventSchema twelve = mistyped;
  // Gives the foreign id 12 a layout of version 0, the version the event carries, so it is the
  // handler that refuses it.
  twelve.id = 12;
  twelve.version = 0;
  winemu::EtwRegisterSchema(winemu::kWmiActivityProvider, u"Microsoft-Windows-WMI-Activity",
                            twelve);
  EXPECT_EQ(Run(ETW::HandleWmiEvent, other), kStatusUnexpectedFailure);
  EXPECT_TRUE(Taken().empty());
  // A refused report must not stay parked either; it could otherwise be joined with a later valid
  // one.
  EXPECT_EQ(ETW::DelayedWmiSubscriptionCount(), 0u);
}

// ---- Thread Pool ---------------------------------------------------------

Event ThreadPool(uint8_t opcode, uint64_t callback, uint64_t context, uint32_t pid = kEtwTestPid) {
  // The id follows from the opcode: 32 is the allocation, anything else gets the layout of the
  // callback start. No start key is attached, so the handler has to find it through the process
  // cache by the header's pid.
  EtwFieldValues v;
  v.numbers[u"CallbackFunction"] = callback;
  v.numbers[u"CallbackContext"] = context;
  Event e;
  e.provider = winemu::kThreadPoolProvider;
  e.id = opcode == 32 ? winemu::kTpAllocWorkEvent : winemu::kTpCallbackStartEvent;
  e.opcode = opcode;
  winemu::EtwEventSchema schema;
  EXPECT_TRUE(winemu::FindApiProviderSchema(e.provider, e.id, 0, &schema));
  e.data = winemu::EtwSchemaPayload(schema, v);
  e.pid = pid;
  e.tid = pid + 1;
  return e;
}

std::shared_ptr<MemoryRegion> ImageRegion(uint64_t base, const WString& path) {
  auto region = std::make_shared<MemoryRegion>();
  region->Base = base;
  region->Size = 0x10000;
  region->IsImage = true;
  region->Path = path;
  // Takes what follows the last backslash, so "C:\\app\\own.dll" is named own.dll. A path without
  // a backslash is used whole, as npos + 1 wraps to 0.
  region->Name = path.substr(path.rfind(u'\\') + 1);
  return region;
}

// A callback is ignored when it lies in a module of the system directory, is aligned to 16 bytes
// and is not exactly at a named function. Breaking one of these conditions makes it worth a
// record, and the table varies them one by one.
TEST_F(EtwApiProviders, ThreadPoolCallbacksInOrdinarySystemFunctionsAreNotReported) {
  winemu::ScopedManualClock clock;
  // Adds the separator only when the directory does not end with one, since a doubled backslash
  // would keep the path from matching the system directory.
  const WString system32 = EventsUtils::GetWindowsDirectory() +
                           (EventsUtils::GetWindowsDirectory().back() == u'\\' ? u"" : u"\\") +
                           u"System32\\";
  ASSERT_EQ(MemoryMap::AddRegion(kCallerKey, ImageRegion(0x100000, system32 + u"ntdll.dll")),
            kStatusSuccess);
  ASSERT_EQ(MemoryMap::AddRegion(kCallerKey, ImageRegion(0x200000, u"C:\\app\\own.dll")),
            kStatusSuccess);
  MemoryMap::SetSymbolizerForTesting([](const WString&, uint32_t offset, bool, WString& text) {
    // Offset 0x100 is the one address that falls exactly on a name; others get a "+0x20" behind
    // it. Callback 0x100200 has offset 0x200 and is thus inside a function.
    text = offset == 0x100 ? u"ntdll.dll!Named" : u"ntdll.dll!Inside+0x20";
    return kStatusSuccess;
  });
  ASSERT_NO_FATAL_FAILURE(CacheProcess(kEtwTestPid, kCallerKey));

  struct Case {
    const char* name;
    uint64_t callback;
    NimboStatus status;
  };
  const Case cases[] = {
      {"inside a system function", 0x100200, kStatusTheMessageIsIgnored},
      {"exactly at a named system function", 0x100100, kStatusSuccess},
      {"not a multiple of 16", 0x100208, kStatusSuccess},
      {"a module outside the system directory", 0x200200, kStatusSuccess},
      {"memory nobody knows (not committed here)", 0x900000, kStatusTheMessageIsIgnored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(ETW::HandleThreadPoolEvent, ThreadPool(34, c.callback, 7)), c.status);
  }
  auto taken = TakenApi();
  // Three of the five cases succeed, and each of them must have sent its record; the ignored two
  // send none.
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0]->GetApiName(), "TpCallbackStart");
  EXPECT_EQ(taken[0]->GetProcedure(), 0x100100u);
  EXPECT_EQ(taken[0]->GetArgument1(), 7u);
  EXPECT_EQ(static_cast<uint64_t>(taken[0]->GetProcessStartKey()), kCallerKey);

  // The verdicts are kept: 5 s for an ignorable callback, 30 s for a
  // reported one, and only while the region has not flipped.
  const auto region = MemoryMap::FindRegion(kCallerKey, 0x100200);
  bool ignore = false;
  EXPECT_TRUE(ETW::LookupThreadPoolVerdict(kCallerKey, 0x100200, region, &ignore));
  EXPECT_TRUE(ignore);
  EXPECT_TRUE(ETW::LookupThreadPoolVerdict(kCallerKey, 0x100100, region, &ignore));
  EXPECT_FALSE(ignore);
  // At exactly 5000 ms the ignore verdict is no longer valid, while the report verdict, kept
  // longer, still is.
  clock->Advance(5000);
  EXPECT_FALSE(ETW::LookupThreadPoolVerdict(kCallerKey, 0x100200, region, &ignore));
  EXPECT_TRUE(ETW::LookupThreadPoolVerdict(kCallerKey, 0x100100, region, &ignore));
  {
    // The region is shared with the map, so it is changed under the map's exclusive lock. A new
    // flip tick means the memory's protection changed since the verdict, which must then be made
    // afresh although its time is not over.
    Mutex::SrwExclusiveGuard hold(MemoryMap::Lock());
    region->LastFlipTick = 42;
  }
  EXPECT_FALSE(ETW::LookupThreadPoolVerdict(kCallerKey, 0x100100, region, &ignore));

  // Other opcodes and disabled ones are ignored; a process the cache does
  // not know is always reported, without a start key.
  EXPECT_EQ(Run(ETW::HandleThreadPoolEvent, ThreadPool(33, 0x100200, 7)),
            kStatusTheMessageIsIgnored);
  state_.settings.threadPoolWorkDisabled.store(true);
  EXPECT_EQ(Run(ETW::HandleThreadPoolEvent, ThreadPool(32, 0x100200, 7)),
            kStatusTheMessageIsIgnored);
  state_.settings.threadPoolWorkDisabled.store(false);
  // Pid 9999 is not in the cache. Without a start key the region cannot be looked up, so the
  // callback that was ignorable for the known process is reported here.
  ASSERT_EQ(Run(ETW::HandleThreadPoolEvent, ThreadPool(32, 0x100200, 7, 9999)), kStatusSuccess);
  taken = TakenApi();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]->GetApiName(), "TpAllocWork");
  EXPECT_FALSE(taken[0]->HasProcessStartKey());
}

// Checks the shortcut in front of decoding: the callback is read straight from the raw payload,
// and a kept "ignore" verdict drops the event there. The shortcut rests on a fixed position of
// that field, so it is compared with the decoded value and given up when they differ.
TEST_F(EtwApiProviders, TheRecordCallbackDropsThreadPoolEventsWhoseVerdictIsKept) {
  winemu::ScopedManualClock clock;
  // A pid and key of its own keep this test apart from verdicts that others stored under
  // kCallerKey; the first check below needs that no verdict exists yet.
  constexpr uint32_t kPid = kEtwTestPid + 40;
  constexpr uint64_t kKey = kCallerKey + 0x40;
  const WString windows = EventsUtils::GetWindowsDirectory();
  const WString system32 = windows + (windows.back() == u'\\' ? u"" : u"\\") + u"System32\\";
  ASSERT_EQ(MemoryMap::AddRegion(kKey, ImageRegion(0x100000, system32 + u"ntdll.dll")),
            kStatusSuccess);
  MemoryMap::SetSymbolizerForTesting([](const WString&, uint32_t offset, bool, WString& text) {
    text = offset == 0x100 ? u"ntdll.dll!Named" : u"ntdll.dll!Inside+0x20";
    return kStatusSuccess;
  });
  ASSERT_NO_FATAL_FAILURE(CacheProcess(kPid, kKey));
  // Reuses Run to build the record but passes it to the full dispatcher, which decodes for itself.
  // The information decoded by Run is therefore unused.
  auto dispatch = [this](Event e) {
    return Run(
        [](const winemu::EVENT_RECORD* record, const winemu::TRACE_EVENT_INFO*) {
          return ETW::DispatchEtwEvent(const_cast<winemu::EVENT_RECORD*>(record));
        },
        e);
  };
  // An event of an id without schema information cannot be decoded (the
  // handler goes by the opcode): only a drop before decoding answers it
  // with "ignored".
  auto undecodable = [](uint64_t callback) {
    Event e = ThreadPool(34, callback, 7, kPid);
    e.id = 999;
    return e;
  };

  ASSERT_TRUE(ETW::ThreadPoolEarlyFilterEnabled());
  EXPECT_EQ(dispatch(undecodable(0x100200)), kStatusExternalFailure) << "no verdict kept yet";
  // The handler runs (0) and keeps its verdicts: ignore, then report.
  EXPECT_EQ(dispatch(ThreadPool(34, 0x100200, 7, kPid)), kStatusSuccess);
  EXPECT_EQ(dispatch(ThreadPool(34, 0x100100, 7, kPid)), kStatusSuccess);
  EXPECT_EQ(dispatch(undecodable(0x100200)), kStatusTheMessageIsIgnored) << "dropped early";
  EXPECT_EQ(dispatch(undecodable(0x100100)), kStatusExternalFailure) << "a reported callback";
  clock->Advance(5000);  // the ignore verdict has expired
  EXPECT_EQ(dispatch(undecodable(0x100200)), kStatusExternalFailure);
  // Of the events sent so far just the callback at 0x100100 was decoded and found worth reporting.
  EXPECT_EQ(TakenApi().size(), 1u);

  // A layout whose raw slot holds another value than the decoded callback
  // turns the early filter off for the run, with one warning.
  winemu::EtwEventSchema moved;
  ASSERT_TRUE(winemu::FindApiProviderSchema(winemu::kThreadPoolProvider,
                                            winemu::kTpCallbackStartEvent, 0, &moved));
  moved.version = 1;
  // With the two properties swapped, the raw position of the callback holds the task id, 0x5000,
  // while decoding by name still finds 0x100200. Those are the two values the warning must show.
  std::swap(moved.properties[1], moved.properties[2]);
  winemu::EtwRegisterSchema(winemu::kThreadPoolProvider, u"Thread Pool", moved);
  EtwFieldValues v;
  v.numbers[u"CallbackFunction"] = 0x100200;
  v.numbers[u"CallbackContext"] = 7;
  v.numbers[u"TaskId"] = 0x5000;
  Event odd = ThreadPool(34, 0x100200, 7, kPid);
  odd.version = 1;
  odd.data = winemu::EtwSchemaPayload(moved, v);
  tktest::LogCapture log(kLogWarning);
  EXPECT_EQ(dispatch(odd), kStatusSuccess);  // the handler ran and ignored it
  EXPECT_FALSE(ETW::ThreadPoolEarlyFilterEnabled());
  // A second event with the same odd layout shows that the comparison has ended with the filter:
  // the warning count below stays at 1, and the handler still judges the event correctly.
  EXPECT_EQ(dispatch(odd), kStatusSuccess);
  EXPECT_TRUE(TakenApi().empty());
  EXPECT_EQ(log.Count(kLogWarning, "Thread Pool raw CallbackFunction 0x5000 != TDH 0x100200"), 1u);
  EXPECT_EQ(dispatch(undecodable(0x100200)), kStatusExternalFailure) << "no early drop any more";
}

// An address is described by the region it lies in when the process key is known: 0x500010 falls
// into the unbacked region, while 0x10 lies in none and is "Unknown". Without a key the plain hex
// values are printed, as for the bare record.
TEST_F(EtwApiProviders, AThreadPoolSummaryNamesUnbackedCode) {
  auto unbacked = std::make_shared<MemoryRegion>();
  unbacked->Base = 0x500000;
  unbacked->Size = 0x1000;
  unbacked->Name = MemoryMap::kUnbacked;
  ASSERT_EQ(MemoryMap::AddRegion(kCallerKey, unbacked), kStatusSuccess);
  ApiEvent api;
  api.SetApiName("TpCallbackStart");
  api.SetProcedure(0x500010);
  api.SetArgument1(0x10);
  api.SetPid(kEtwTestPid);
  api.SetProcessStartKey(static_cast<int64_t>(kCallerKey));
  ASSERT_EQ(ETW::SummarizeThreadPoolApiEvent(&api), kStatusSuccess);
  EXPECT_EQ(api.GetApiSummary(), "TpCallbackStart( Unbacked, Unknown )");
  EXPECT_EQ(api.GetApiBehaviors(), (std::vector<std::string>{"execute_shellcode"}));
  EXPECT_EQ(api.GetTargetAddress(), 0x500010u);
  EXPECT_EQ(api.GetEventTypeOrx().front(), "info");
  ApiEvent bare;
  bare.SetApiName("TpAllocWork");
  bare.SetProcedure(0xAB);
  bare.SetArgument1(0xCD);
  bare.SetPid(1);
  ASSERT_EQ(ETW::SummarizeThreadPoolApiEvent(&bare), kStatusSuccess);
  EXPECT_EQ(bare.GetApiSummary(), "TpAllocWork( AB, CD )");
  ApiEvent empty;
  EXPECT_EQ(ETW::SummarizeThreadPoolApiEvent(&empty), kStatusAnInvalidOrCorruptedEventWasFound);
}

// A connect of this host, through the emulated provider's live source, a
// trace session of its own and the record callback.
TEST_F(EtwApiProviders, ARealConnectOfThisHostBecomesARecordWithItsProcess) {
  // Needs root for the live source, so it is skipped elsewhere and the other tests have to cover
  // the handler without it.
  if (!winemu::TcpIpFeedAllowed()) GTEST_SKIP() << "the live TCPIP source needs root";
  struct Props {
    // The session name is stored behind the header, which is why the two are one object:
    // BufferSize covers both and LoggerNameOffset points just past the header.
    winemu::EVENT_TRACE_PROPERTIES header{};
    char16_t name[32] = {};
  } props;
  props.header.Wnode.BufferSize = sizeof props;
  props.header.LogFileMode = winemu::EVENT_TRACE_REAL_TIME_MODE;
  props.header.LoggerNameOffset = sizeof(winemu::EVENT_TRACE_PROPERTIES);
  // The pid keeps the session names of test runs going on at the same time apart, since starting a
  // session under a name in use fails.
  const std::string text = "tk-tcpip-" + std::to_string(getpid());
  std::u16string name(text.begin(), text.end());
  winemu::TRACEHANDLE session = 0;
  ASSERT_EQ(winemu::StartTraceW(&session, name.c_str(), &props.header), 0u);
  winemu::EVENT_TRACE_LOGFILEW log{};
  log.LoggerName = name.data();
  log.ProcessTraceMode =
      winemu::PROCESS_TRACE_MODE_EVENT_RECORD | winemu::PROCESS_TRACE_MODE_REAL_TIME;
  log.EventRecordCallback = ETW::EtwEventRecordCallback;
  winemu::TRACEHANDLE consumer = winemu::OpenTraceW(&log);
  ASSERT_NE(consumer, winemu::INVALID_PROCESSTRACE_HANDLE);
  // ProcessTrace blocks until the session ends, so it gets its own thread. The records are
  // delivered on that thread while the test reads them here through the sink.
  std::thread reader([&] { (void)winemu::ProcessTrace(&consumer, 1, nullptr, nullptr); });
  ASSERT_EQ(winemu::EnableTraceEx(&winemu::kTcpIpProvider, nullptr, session, 1, 4,
                                  ETW::GetTcpIpKeywords(), 0, 0x84, ETW::GetTcpIpEventFilter()),
            0u);
  EXPECT_TRUE(winemu::TcpIpFeedRunning());

  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(server, 4), 0);
  socklen_t size = sizeof address;
  // The socket was bound to port 0, so the kernel chose the port. It must be read back here, both
  // for the child to connect to and to recognise the record later.
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const uint16_t port = ntohs(address.sin_port);
  // Another process connects (the test's own is the agent's, whose
  // records are dropped) and keeps the connection until told.
  int gate[2];
  // The pipe is the signal to finish. The child blocks reading until the last write end is closed,
  // so it must close its own copy of that end first; otherwise it would wait for itself.
  ASSERT_EQ(pipe(gate), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(gate[1]);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // Leaves through _exit so that the child runs neither the exit handlers nor the test
      // framework it inherited. The status 1 reaches the parent's check of the exit status.
      _exit(1);
    }
    char done = 0;
    (void)!read(gate[0], &done, 1);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(gate[0]);

  // The connection stays open until its record came.
  std::shared_ptr<ApiEvent> found;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    // Other connections of the host may be reported as well, so records are compared by the
    // server's port and the rest are passed over. The poll has a deadline, so a missing record
    // becomes a failure and not a hang.
    for (auto& api : TakenApi()) {
      if (api->HasDestinationPort() && api->GetDestinationPort() == port) found = api;
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Closing the write end gives the child an end of file and lets it exit; waiting for the child
  // before this would never end.
  close(gate[1]);
  int exit_status = 0;
  EXPECT_EQ(waitpid(child, &exit_status, 0), child);
  EXPECT_EQ(exit_status, 0);
  close(server);
  (void)winemu::ControlTraceW(0, name.c_str(), &props.header, winemu::EVENT_TRACE_CONTROL_STOP);
  // The session is stopped on the line before, which makes ProcessTrace return. Joining first
  // would block for good.
  reader.join();
  (void)winemu::CloseTrace(consumer);
  // Placed after the clean-up on purpose: a fatal failure returns from the test, and by now the
  // child is reaped, the session stopped and the reader thread joined.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetApiName(), "connect");
  EXPECT_EQ(found->GetPid(), static_cast<uint32_t>(child));
  EXPECT_EQ(found->GetDestinationIpAddress(), u"127.0.0.1");
  EXPECT_EQ(found->GetNetworkType(), "ipv4");
  EXPECT_EQ(found->GetEventProvider(), "Microsoft-Windows-TCPIP");
}

}  // namespace
