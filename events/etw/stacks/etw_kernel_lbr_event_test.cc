// The branch-record stacks of kernel LBR events: the payload's checks, the
// stack built from its records, one stack per thread until it is taken or
// swept out 3000 ms later (on the manual clock).
#include "events/etw/stacks/etw_kernel_lbr_event.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "events/etw/decoding/etw_callback.h"
#include "events/etw/etw_test_util.h"
#include "winemu/base/clock.h"

namespace {

// Builds branch-record payloads byte by byte, feeds them to the handler directly or through the
// record callback, and checks what TakeLbrStack gives back. Payload lays out the bytes and Handle
// wraps them in an event record. The cache is process-wide, so both fixtures empty it before and
// after a test; LbrStacks also installs a manual clock, which lets the sweep be driven to the
// millisecond. Taking a stack removes it, so a test that needs it again has to store it again.
struct Record {
  uint64_t address;
  uint64_t value;
};

// An LBR payload of the thread with the records; `extra` bytes appended.
std::vector<uint8_t> Payload(uint32_t thread, const std::vector<Record> &records,
                             size_t extra = 0) {
  // The 0xEE fill marks bytes the helper does not set, such as the last 8 of each 24-byte record;
  // a handler that read them would give a visibly different stack. Two records make 24 + 48 = 72
  // bytes.
  std::vector<uint8_t> bytes(24 + 24 * records.size() + extra, 0xEE);
  std::memcpy(bytes.data() + 12, &thread, sizeof thread);
  for (size_t i = 0; i < records.size(); ++i) {
    std::memcpy(bytes.data() + 24 + 24 * i, &records[i].address, 8);
    // The value follows its address by 8 bytes: for i = 1 the address is at 48 and the value at
    // 56.
    std::memcpy(bytes.data() + 32 + 24 * i, &records[i].value, 8);
  }
  return bytes;
}

// Taking the payload by value gives the record a writable buffer that lives until the handler
// returns. The defaults are an accepted pair, so a test names only what it breaks.
NimboStatus Handle(std::vector<uint8_t> payload, uint8_t opcode = 32, uint8_t version = 2) {
  winemu::EVENT_RECORD record{};
  record.EventHeader.EventDescriptor.Opcode = opcode;
  record.EventHeader.EventDescriptor.Version = version;
  record.UserData = payload.data();
  record.UserDataLength = static_cast<uint16_t>(payload.size());
  return ETW::HandleKernelLbrEvent(&record);
}

class LbrStacks : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_->Advance(10000);
    ETW::ResetLbrStacksForTesting();
  }
  void TearDown() override { ETW::ResetLbrStacksForTesting(); }
  winemu::ScopedManualClock clock_;
};

TEST_F(LbrStacks, TheStackIsTheFirstValuePlus18ThenTheRecordsWithoutRepeats) {
  const struct {
    const char *name;
    std::vector<Record> records;
    std::vector<uint64_t> stack;
  } cases[] = {
      {"two records", {{0x1000, 0x500}, {0x2000, 0}}, {0x512, 0x1000, 0x2000}},
      {"repeats left out", {{5, 100}, {5, 0}, {7, 0}}, {118, 5, 7}},
      {"a leading 0 left out", {{0, 1}, {9, 0}}, {19, 9}},
  };
  // The cases run as threads 101, 102 and 103, so a stack left by one cannot satisfy the next.
  uint32_t thread = 100;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Handle(Payload(++thread, c.records)), kStatusSuccess);
    EXPECT_EQ(ETW::TakeLbrStack(thread), c.stack);
    // Taken: gone.
    EXPECT_TRUE(ETW::TakeLbrStack(thread).empty());
  }
}

TEST_F(LbrStacks, MalformedEventsAreRefusedAndChangeNothing) {
  const struct {
    const char *name;
    std::vector<uint8_t> payload;
    uint8_t opcode;
    uint8_t version;
    NimboStatus status;
  } cases[] = {
      {"25 bytes", Payload(7, {}, 1), 32, 2, kStatusInvalidFormat},
      {"47 bytes", Payload(7, {}, 23), 32, 2, kStatusInvalidFormat},
      {"50 bytes", Payload(7, {{1, 1}}, 2), 32, 2, kStatusInvalidFormat},
      {"no records", Payload(7, {}), 32, 2, kStatusNotFound},
      {"thread 0", Payload(0, {{1, 1}}), 32, 2, kStatusInvalidFormat},
      {"short header", std::vector<uint8_t>(23, 0), 32, 2, kStatusDataSizeIsIncorrect},
      {"opcode 33", Payload(7, {{1, 1}}), 33, 2, kStatusInvalidType},
      {"version 3", Payload(7, {{1, 1}}), 32, 3, kStatusInvalidVersion},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Handle(c.payload, c.opcode, c.version), c.status);
    // Nothing was stored for thread 7 before the loop, so a stack found here would come from a
    // refused event.
    EXPECT_TRUE(ETW::TakeLbrStack(7).empty());
  }
  EXPECT_EQ(ETW::HandleKernelLbrEvent(nullptr), kStatusUnexpectedFailure);
  EXPECT_EQ(ETW::EnableLbrTracing(1), kStatusNotImplemented);
}

TEST_F(LbrStacks, ALaterEventOfTheThreadReplacesItsStack) {
  ASSERT_EQ(Handle(Payload(9, {{0x10, 0}})), kStatusSuccess);
  ASSERT_EQ(Handle(Payload(9, {{0x20, 0}})), kStatusSuccess);
  // The first record's value is 0, hence 0 + 18. The missing 0x10 shows that the second event
  // replaced the stack and did not append to it.
  EXPECT_EQ(ETW::TakeLbrStack(9), (std::vector<uint64_t>{18, 0x20}));
}

TEST_F(LbrStacks, AStackIsSweptByTheFirstStoreMoreThan3000MsLater) {
  ETW::StoreLbrStack(1, {1});  // sweeps (due at once), stores at t
  clock_->Advance(3000);
  ETW::StoreLbrStack(2, {2});  // not older than 3000 ms: kept
  EXPECT_EQ(ETW::TakeLbrStack(1), std::vector<uint64_t>{1});
  ETW::StoreLbrStack(1, {1});  // t + 3000
  clock_->Advance(2999);
  ETW::StoreLbrStack(3, {3});  // t + 5999: sweeps, but t + 3000 is not 3000 ms old
  EXPECT_EQ(ETW::TakeLbrStack(1), std::vector<uint64_t>{1});
  ETW::StoreLbrStack(1, {1});  // t + 5999
  ETW::StoreLbrStack(2, {2});  // renews thread 2 (t + 5999)
  clock_->Advance(3001);       // t + 9000: due, and thread 3 (t + 5999) is 3001 ms old
  // This store triggers the sweep. Threads 1, 2 and 3 were last stored at t + 5999, and 9000 -
  // 5999 = 3001 puts them over the limit.
  ETW::StoreLbrStack(4, {4});
  EXPECT_TRUE(ETW::TakeLbrStack(3).empty());
  EXPECT_TRUE(ETW::TakeLbrStack(1).empty());
  EXPECT_TRUE(ETW::TakeLbrStack(2).empty());
  EXPECT_EQ(ETW::TakeLbrStack(4), std::vector<uint64_t>{4});
}

class LbrDispatch : public tktest::EtwTest {
 protected:
  void SetUp() override {
    EtwTest::SetUp();
    ETW::ResetLbrStacksForTesting();
  }
  // The cache is emptied before the base fixture goes down, the reverse of the order in SetUp.
  void TearDown() override {
    ETW::ResetLbrStacksForTesting();
    EtwTest::TearDown();
  }
};

TEST_F(LbrDispatch, TheRecordCallbackHandsBranchRecordsToTheThreadsCacheAndBuildsNoEvent) {
  constexpr winemu::GUID kLbrSamples = {
      0x99134383, 0x5248, 0x43FC, {0x83, 0x4B, 0x52, 0x94, 0x54, 0xE7, 0x5D, 0xF3}};
  const std::vector<uint8_t> bytes = Payload(31, {{0x7000, 0x100}, {0x7100, 0}});
  // The iterator range keeps the payload's zero bytes, where a copy from a C string would stop at
  // the first one.
  const std::string data(bytes.begin(), bytes.end());
  EXPECT_EQ(Dispatch(kLbrSamples, 0, data, tktest::kEtwTestPid, 2, 32), kStatusSuccess);
  EXPECT_TRUE(Taken().empty());
  EXPECT_EQ(ETW::TakeLbrStack(31), (std::vector<uint64_t>{0x100 + 18, 0x7000, 0x7100}));
  // A malformed one is refused with its status and stores nothing.
  EXPECT_EQ(Dispatch(kLbrSamples, 0, data, tktest::kEtwTestPid, 2, 33), kStatusInvalidType);
  // The first stack was taken above, so an empty result means the refused event stored nothing.
  EXPECT_TRUE(ETW::TakeLbrStack(31).empty());
}

}  // namespace
