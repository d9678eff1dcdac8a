// The record callback's early drops (the agent's own process, trusted
// pids), its schema information on the heap when the stack buffer is too
// small, unknown providers, a throwing handler; the common fields of API
// records and their extended data; and the shared cache instances.
#include "events/etw/decoding/etw_callback.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "eventlib/api_event.h"
#include "eventlib/dns_event.h"
#include "events/etw/decoding/etw_event_fields.h"
#include "events/etw/etw_shared_caches.h"
#include "events/etw/etw_test_util.h"

namespace {

using tktest::kEtwTestPid;
using winemu::EtwPayload;

// Checks the record callback, the filling of common fields and the shared caches against emulated
// trace events. The fixture's tests either send a payload through Dispatch and collect the
// resulting records with Taken, or build an EVENT_RECORD by hand and call the field functions
// directly. The trusted-pid set and the registered schemas outlive a single call, so the tests
// compare counter differences and the teardown empties the pids again. The cache test at the end
// needs no fixture, as it works on local instances.
class EtwCallback : public tktest::EtwTest {
 protected:
  void TearDown() override {
    // The trusted set belongs to the whole test process; a pid left in it would make later tests
    // lose their events. The range covers the 1 to 1025 that the eviction check adds.
    for (uint32_t pid = 1; pid <= 2000; ++pid) ETW::RemoveTrustedPid(pid);
    EtwTest::TearDown();
  }
  std::string Dns(const std::u16string& name) {
    // The fields follow the order of the DNS schema registered further down: name, type, options,
    // status, results. TDH payloads carry no field names, so a changed order would be decoded into
    // the wrong properties.
    return EtwPayload().Wide(name).U32(1).U64(0).U32(0).Wide(u"").data();
  }
};

TEST_F(EtwCallback, TheAgentsOwnAndTrustedProcessesAreDroppedBeforeDecoding) {
  ETW::TrustedPidCache& trusted = ETW::TrustedPids();
  // The cache is shared, so its counters may already be above zero; the checks below compare
  // against these starting values.
  const int64_t hits = trusted.hits();
  const int64_t misses = trusted.misses();
  EXPECT_EQ(Dispatch(winemu::kDnsClientProvider, 3008, Dns(u"own.example"),
                     static_cast<uint32_t>(getpid())),
            kStatusTheMessageIsIgnored);
  EXPECT_EQ(trusted.hits(), hits);
  EXPECT_EQ(trusted.misses(), misses) << "the own process is dropped before the look-up";

  // Two different providers are tried with the same pid, since trust depends on the process and
  // not on the provider. Each drop is one cache hit, hence the two hits expected below.
  ETW::AddTrustedPid(kEtwTestPid);
  EXPECT_EQ(Dispatch(winemu::kDnsClientProvider, 3008, Dns(u"t.example")),
            kStatusTheMessageIsIgnored);
  EXPECT_EQ(Dispatch(winemu::kLdapClientProvider, 30,
                     EtwPayload().U32(0).Wide(u"f").Wide(u"").Wide(u"").U32(kEtwTestPid).data()),
            kStatusTheMessageIsIgnored);
  EXPECT_EQ(trusted.hits(), hits + 2);
  EXPECT_TRUE(Taken().empty());
  ETW::RemoveTrustedPid(kEtwTestPid);
  // The event that was dropped above now yields a record, which shows that the removal takes
  // effect at once.
  EXPECT_EQ(Dispatch(winemu::kDnsClientProvider, 3008, Dns(u"t.example")), kStatusSuccess);
  EXPECT_EQ(Taken().size(), 1u);

  // The set keeps the 1024 most recent pids.
  for (uint32_t pid = 1; pid <= 1025; ++pid) ETW::AddTrustedPid(pid);
  bool value = false;
  // 1025 additions into 1024 places push out pid 1, the least recently used; 2 is the oldest one
  // left and 1025 the newest.
  EXPECT_EQ(trusted.Get(1, value), kStatusNotFound);
  EXPECT_EQ(trusted.Get(2, value), kStatusSuccess);
  EXPECT_EQ(trusted.Get(1025, value), kStatusSuccess);
}

TEST_F(EtwCallback, LargeSchemaInformationComesFromTheHeapAndUnknownProvidersAreIgnored) {
  winemu::EtwEventSchema big;
  big.id = 3008;
  big.version = 4;
  // 3000 UTF-16 units are 6000 bytes, twice the 3000-byte stack buffer, so the first TDH call
  // fails and the information is fetched into heap memory.
  big.message = std::u16string(3000, u'm');
  big.properties = {{u"QueryName", winemu::TDH_INTYPE_UNICODESTRING},
                    {u"QueryType", winemu::TDH_INTYPE_UINT32, 0, 0, 4},
                    {u"QueryOptions", winemu::TDH_INTYPE_UINT64, 0, 0, 8},
                    {u"QueryStatus", winemu::TDH_INTYPE_UINT32, 0, 0, 4},
                    {u"QueryResults", winemu::TDH_INTYPE_UNICODESTRING}};
  winemu::EtwRegisterSchema(winemu::kDnsClientProvider, u"Microsoft-Windows-DNS-Client", big);
  // The last argument matches big.version, so that the event meets the schema with the long
  // message.
  EXPECT_EQ(Dispatch(winemu::kDnsClientProvider, 3008, Dns(u"big.example"), kEtwTestPid, 4),
            kStatusSuccess);
  auto taken = Taken();
  ASSERT_EQ(taken.size(), 1u);
  // The full length shows that the text was read from the heap buffer and copied before that was
  // freed.
  EXPECT_EQ(static_cast<DnsEvent*>(taken[0].get())->GetEventMessageOriginal().size(), 3000u);

  tktest::LogCapture log(kLogDebug);
  // Repeats the value from the callback's source, where it sits in an unnamed namespace and cannot
  // be reached from here.
  constexpr winemu::GUID kLost = {
      0x6A399AE0, 0x4BC6, 0x4DE9, {0x87, 0x0B, 0x36, 0x57, 0xF8, 0x94, 0x7E, 0x7E}};
  constexpr winemu::GUID kNobody = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(Dispatch(kLost, 1, "x"), kStatusTheMessageIsIgnored);
  EXPECT_EQ(log.Count(kLogDebug, "MSNT_SystemTrace::Lost_Event"), 1u);
  // Ends with the same status as the lost event, but this provider has no log line of its own.
  EXPECT_EQ(Dispatch(kNobody, 1, "x"), kStatusTheMessageIsIgnored);
  // No schema for the event: the information call fails.
  EXPECT_EQ(Dispatch(winemu::kDnsClientProvider, 4000, "x"), kStatusExternalFailure);
  // The injected result differs from ERROR_INSUFFICIENT_BUFFER, so the callback gives up without
  // trying a heap buffer.
  winemu::ScopedApiFault fault("TdhGetEventInformation", "", 1168);
  EXPECT_EQ(Dispatch(winemu::kDnsClientProvider, 3008, Dns(u"f.example")), kStatusExternalFailure);
  EXPECT_TRUE(Taken().empty());
  EXPECT_EQ(ETW::SecurityEventKillBit(4624), 0x1u);
  // This row stands late in the table but has a low bit, so the check would notice bits derived
  // from the position.
  EXPECT_EQ(ETW::SecurityEventKillBit(4800), 0x20u);
  EXPECT_EQ(ETW::SecurityEventKillBit(4688), 0u);
}

NimboStatus Throwing(const winemu::EVENT_RECORD*, const winemu::TRACE_EVENT_INFO*) {
  throw std::runtime_error("broken handler");
}
NimboStatus ThrowingAnything(const winemu::EVENT_RECORD*, const winemu::TRACE_EVENT_INFO*) {
  // An int is no std::exception, so only the catch-all branch can take it.
  throw 7;
}

TEST_F(EtwCallback, AHandlerThatThrowsEndsOnlyItsEvent) {
  tktest::LogCapture log(kLogError);
  // A blank record and a null info are enough, since both handlers throw before they look at
  // either.
  winemu::EVENT_RECORD record{};
  EXPECT_EQ(ETW::RunEtwHandler(Throwing, &record, nullptr), kStatusUnknownExceptionOccurred);
  EXPECT_EQ(ETW::RunEtwHandler(ThrowingAnything, &record, nullptr),
            kStatusUnknownExceptionOccurred);
  // The second handler's failure is logged with another text, so the message of the first appears
  // once.
  EXPECT_EQ(log.Count(kLogError, "broken handler"), 1u);
}

// ---- common fields ------------------------------------------------------

// A provider whose enabling asks for stacks (Kernel-Audit-API-Calls).
constexpr winemu::GUID kStackProvider = {
    0xE02A841C, 0x75A3, 0x4FA7, {0xAF, 0xC8, 0xAE, 0x09, 0xCF, 0x9B, 0x7F, 0x23}};

// Builds event records whose extended data points into this object. The object must therefore
// outlive the record, and its vectors must stay unchanged while the record is in use. A further
// call to Record rebuilds the items, so an earlier record from the same object must not be used
// after it.
struct Extended {
  std::vector<uint64_t> stack;  // match id first
  std::vector<uint64_t> secondStack;
  uint64_t startKey = 0;
  std::vector<winemu::EVENT_HEADER_EXTENDED_DATA_ITEM> items;

  winemu::EVENT_RECORD Record(const winemu::GUID& provider, uint32_t pid, uint32_t tid) {
    items.clear();
    const auto add = [&](uint16_t type, const void* data, size_t size) {
      winemu::EVENT_HEADER_EXTENDED_DATA_ITEM item{};
      item.ExtType = type;
      item.DataSize = static_cast<uint16_t>(size);
      item.DataPtr = reinterpret_cast<uintptr_t>(data);
      items.push_back(item);
    };
    // Type 6 is the 64-bit stack trace and type 13 the process start key. An empty vector or a
    // zero key adds no item at all, which is how the tests express that the data is absent.
    if (!stack.empty()) add(6, stack.data(), stack.size() * 8);
    if (!secondStack.empty()) add(6, secondStack.data(), secondStack.size() * 8);
    if (startKey != 0) add(13, &startKey, 8);
    winemu::EVENT_RECORD record{};
    record.EventHeader.ProviderId = provider;
    record.EventHeader.EventDescriptor.Id = 3;
    record.EventHeader.ProcessId = pid;
    record.EventHeader.ThreadId = tid;
    record.ExtendedDataCount = static_cast<uint16_t>(items.size());
    // Taken after the last item was added, because a growing vector moves its elements.
    record.ExtendedData = items.empty() ? nullptr : items.data();
    return record;
  }
};

TEST_F(EtwCallback, CommonFieldsTakeTheStackOnlyFromTheRecordsOwnThread) {
  const uint64_t highest = ETW::CachedSystemInfo().highestUserAddress;
  {
    // The memory map knows the process of start key 0x77 (and no other).
    Mutex::SrwExclusiveGuard hold(MemoryMap::Lock());
    // The inner scope releases the exclusive lock before the fill calls below, which consult the
    // same map.
    MemoryMap::SetProcessNameLocked(0x77, u"mapped.exe");
  }

  // The system process: its caller is the kernel.
  Extended system;
  system.stack = {0, 0x1000, 0x2000};
  ApiEvent kernel;
  kernel.SetApiName("NtSomething");
  // Pid 4 is the system process. The stack holds two user addresses, yet the fill returns with the
  // module name "Kernel" before it stores any frames.
  auto record = system.Record(kStackProvider, 4, 8);
  ASSERT_EQ(ETW::FillEtwEventFields(&kernel, &record, false, false), kStatusSuccess);
  EXPECT_EQ(kernel.GetCallStackFinalUserModuleName(), u"Kernel");
  EXPECT_FALSE(kernel.HasEtwCallStack());
  EXPECT_EQ(kernel.GetEventProvider(), "Microsoft-Windows-Kernel-Audit-API-Calls");
  EXPECT_EQ(kernel.GetEventCategory(), (std::vector<std::string>{"api"}));

  // A mapped process on its own thread: kernel frames are dropped, the
  // user frames kept in order; an empty stack is marked truncated.
  Extended own;
  // The first word is the match id, not a frame. Of the three frames the middle one lies above the
  // highest user address and is filtered out, leaving 0x1000 and 0x2000.
  own.stack = {0, 0x1000, highest + 0x1000, 0x2000};
  own.startKey = 0x77;
  ApiEvent mapped;
  mapped.SetApiName("NtSomething");
  record = own.Record(kStackProvider, kEtwTestPid, 9);
  ASSERT_EQ(ETW::FillEtwEventFields(&mapped, &record, false, false), kStatusSuccess);
  EXPECT_EQ(mapped.GetEtwCallStack(), (std::vector<uint64_t>{0x1000, 0x2000}));
  EXPECT_EQ(mapped.GetProcessStartKey(), 0x77);
  EXPECT_EQ(mapped.GetTid(), 9u);
  Extended empty;
  empty.startKey = 0x77;
  ApiEvent truncated;
  truncated.SetApiName("NtSomething");
  // Equal to the header's thread, so the record still counts as being on its own thread and the
  // missing stack is reported as truncated.
  truncated.SetTid(9);
  record = empty.Record(kStackProvider, kEtwTestPid, 9);
  ASSERT_EQ(ETW::FillEtwEventFields(&truncated, &record, false, false), kStatusSuccess);
  EXPECT_EQ(truncated.GetApiBehaviors(), (std::vector<std::string>{"truncated_stack"}));

  // The handler named another (target) process: nothing of the header's
  // thread or start key is taken.
  ApiEvent target;
  target.SetApiName("NtSomething");
  // Differs from the pid in the header, so the known start key 0x77 does not help: the stack
  // belongs to the caller, not to process 999.
  target.SetPid(999);
  record = own.Record(kStackProvider, kEtwTestPid, 9);
  ASSERT_EQ(ETW::FillEtwEventFields(&target, &record, false, false), kStatusSuccess);
  EXPECT_FALSE(target.HasTid());
  EXPECT_FALSE(target.HasProcessStartKey());
  EXPECT_EQ(target.GetCallStackFinalUserModuleName(), u"Unknown");
  EXPECT_FALSE(target.HasEtwCallStack());

  // Two stacks, a missing API name, the agent's own process, an unknown
  // provider.
  Extended twice;
  twice.stack = {0, 0x1000};
  twice.secondStack = {0, 0x2000};
  ApiEvent doubled;
  doubled.SetApiName("NtSomething");
  record = twice.Record(kStackProvider, kEtwTestPid, 9);
  // The frame kept from the first stack makes the second stack item an error.
  EXPECT_EQ(ETW::FillEtwEventFields(&doubled, &record, false, false), kStatusInvalidParameter);
  ApiEvent unnamed;
  record = own.Record(kStackProvider, kEtwTestPid, 9);
  // This provider delivers stacks, and for those an API name must be set before the fill.
  EXPECT_EQ(ETW::FillEtwEventFields(&unnamed, &record, false, false), kStatusUnexpectedFailure);
  ApiEvent mine;
  mine.SetPid(static_cast<uint32_t>(getpid()));
  EXPECT_EQ(ETW::FillEtwEventFields(&mine, &record, false, false), kStatusProcessIsTrusted);
  // The own-process check comes before the first field is written, so the record stays untouched.
  EXPECT_FALSE(mine.HasEventCreated());
  ApiEvent stranger;
  // No API name is set here either, but the provider check comes first and decides the status.
  record = own.Record(winemu::GUID{0x9, 0x9, 0x9, {9}}, kEtwTestPid, 9);
  EXPECT_EQ(ETW::FillEtwEventFields(&stranger, &record, false, false),
            kStatusAnInvalidOrCorruptedEventWasFound);
}

TEST_F(EtwCallback, AFullStackIsKeptAndLoggedAsTruncated) {
  tktest::LogCapture log(kLogDebug);
  Extended full;
  // 193 words are the match id and 192 frames, exactly the limit at which the reader logs a
  // truncation; all 192 frames are still kept.
  full.stack.assign(193, 0x1000);
  full.stack[0] = 0;
  std::vector<uint64_t> frames;
  auto record = full.Record(kStackProvider, kEtwTestPid, 9);
  // A null start key pointer tells the reader that the caller does not want the key.
  ASSERT_EQ(ETW::ReadEtwExtendedData(&record, true, nullptr, frames), kStatusSuccess);
  EXPECT_EQ(frames.size(), 192u);
  EXPECT_EQ(log.Count(kLogDebug, "call stack truncated"), 1u);
  EXPECT_EQ(ETW::ReadEtwExtendedData(nullptr, true, nullptr, frames), kStatusInvalidParameter);
}

TEST_F(EtwCallback, MessageFieldsLeaveAnAbsentMessageUnset) {
  winemu::EtwEventSchema bare;
  bare.id = 77;
  bare.properties = {{u"A", winemu::TDH_INTYPE_UINT32, 0, 0, 4}};
  winemu::EtwRegisterSchema(winemu::kDnsClientProvider, u"Microsoft-Windows-DNS-Client", bare);
  winemu::EVENT_RECORD record{};
  record.EventHeader.ProviderId = winemu::kDnsClientProvider;
  // In order: id, version, channel, level, opcode, task, keyword. The differing values let the
  // checks below notice swapped fields.
  record.EventHeader.EventDescriptor = {77, 0, 16, 4, 2, 5, 0x80};
  record.EventHeader.TimeStamp = 1234;
  alignas(8) uint8_t buffer[3000];
  uint32_t size = sizeof buffer;
  auto* info = reinterpret_cast<winemu::TRACE_EVENT_INFO*>(buffer);
  ASSERT_EQ(winemu::TdhGetEventInformation(&record, 0, nullptr, info, &size), 0u);
  DnsEvent dns;
  ETW::FillEtwMessageFields(&dns, info, &record);
  // The schema has no message, so its offset is 0 and the field must stay unset instead of holding
  // text read from the start of the structure.
  EXPECT_FALSE(dns.HasEventMessageOriginal());
  EXPECT_EQ(dns.GetEventId(), 77);
  EXPECT_EQ(dns.GetOpcode(), 2);
  EXPECT_EQ(dns.GetTask(), 5);
  EXPECT_EQ(dns.GetKeyword(), 0x80);
  EXPECT_EQ(dns.GetTimestamp(), 1234u);
}

// ---- shared caches ---------------------------------------------------------

TEST(EtwSharedCaches, VerdictsKeepTheNewestEntriesAndTextsForgetOnRemove) {
  ETW::ThreadPoolVerdictCache verdicts;
  // The bound is inclusive, so one entry more than the capacity goes in and the first key, {0, 0},
  // is pushed out.
  for (uint64_t i = 0; i <= ETW::ThreadPoolVerdictCache::kCapacity; ++i) {
    ASSERT_EQ(verdicts.Put({i, i * 16}, ETW::ThreadPoolVerdict{{i, 0, 0}, 1}), kStatusSuccess);
  }
  EXPECT_EQ(verdicts.size(), ETW::ThreadPoolVerdictCache::kCapacity);
  ETW::ThreadPoolVerdict verdict;
  EXPECT_EQ(verdicts.Get({0, 0}, verdict), kStatusNotFound);
  // {5, 80} is already present from the loop (5 * 16 = 80): the value is replaced and the size
  // stays at the capacity.
  ASSERT_EQ(verdicts.Put({5, 80}, ETW::ThreadPoolVerdict{{99, 0, 0}, 0}), kStatusSuccess);
  EXPECT_EQ(verdicts.size(), ETW::ThreadPoolVerdictCache::kCapacity);
  ASSERT_EQ(verdicts.Get({5, 80}, verdict), kStatusSuccess);
  EXPECT_EQ(verdict.words[0], 99u);
  // The first part of the key is the process, so this takes out {5, 80}.
  verdicts.RemoveProcess(5);
  EXPECT_EQ(verdicts.Get({5, 80}, verdict), kStatusNotFound);
  verdicts.Clear();
  // Clear also resets the counters, which the look-ups above had raised.
  EXPECT_EQ(verdicts.hits(), 0);
  EXPECT_EQ(verdicts.misses(), 0);
  EXPECT_EQ(verdicts.size(), 0u);

  ETW::ProcessEventTextCache texts;
  ASSERT_EQ(texts.Put(u"C:\\a.exe", 1), kStatusSuccess);
  // Removing a text that is not there leaves the other entry alone.
  texts.Remove(u"C:\\b.exe");
  EXPECT_EQ(texts.size(), 1u);
  texts.Remove(u"C:\\a.exe");
  EXPECT_EQ(texts.size(), 0u);

  WString path = u"C:\\a.txt";
  EXPECT_EQ(ETW::AppendZoneIdentifierStream(path), u"C:\\a.txt:Zone.Identifier");
  WString none;
  EXPECT_EQ(ETW::AppendZoneIdentifierStream(none), u":Zone.Identifier");
}

}  // namespace
