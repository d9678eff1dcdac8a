// The handle-open feed's records as the programs write them: the rights
// each way of reaching another process stands for, a record with the
// caller's stack decoded, and short, oversized or foreign records refused.
#include "Kernel/DriverHost/feeds/bpf/handle_open_feed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Kernel/DriverHost/feeds/bpf/handle_open_records.h"

namespace driverhost {
namespace {

// Builds the bytes of one record as the ring buffer would hand them over: the fixed fields, then
// just the stack bytes in use, not the whole 4096-byte array. The fields before the stack take 56
// bytes, so 64 stack bytes give a 120-byte record. stack_bytes must not pass TK_OPEN_STACK_MAX, as
// the fill loop does not check it.
std::vector<uint8_t> Record(uint32_t way, uint32_t flags, uint32_t stack_bytes) {
  tk_handle_open record{};
  record.head.kind = TK_LIVE_HANDLE_OPEN;
  record.head.time_ns = 77;
  record.head.pid = 300;
  record.head.tid = 301;
  record.target_pid = 600;
  record.way = way;
  record.flags = flags;
  record.stack_size = stack_bytes;
  record.stack_pointer = 0x7ffd0000;
  record.program_counter = 0x401000;
  // Each byte holds its own index (modulo 256), so a stack decoded from the wrong offset shows up
  // in its values.
  for (uint32_t i = 0; i < stack_bytes; ++i) record.stack[i] = static_cast<uint8_t>(i);
  const size_t size = offsetof(tk_handle_open, stack) + stack_bytes;
  record.head.size = static_cast<uint32_t>(size);
  std::vector<uint8_t> bytes(size);
  std::memcpy(bytes.data(), &record, size);
  return bytes;
}

TEST(HandleOpenFeed, EachWayStandsForTheRightsAWindowsProgramAsksFor) {
  struct Case {
    LiveHandleOpen::Way way;
    uint32_t access;
  };
  // The values are Windows process access masks: 0x10 reads memory, 0x28 is write (0x20) with the
  // operation right (0x08). A mem file opened for writing may be open for reading too, hence 0x38
  // = 0x28 | 0x10.
  const Case cases[] = {
      {LiveHandleOpen::kVmRead, 0x10},     {LiveHandleOpen::kMemRead, 0x10},
      {LiveHandleOpen::kVmWrite, 0x28},    {LiveHandleOpen::kMemWrite, 0x38},
      {LiveHandleOpen::kPtrace, 0x1FFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(DesiredAccessOf(c.way), c.access) << c.way;
}

TEST(HandleOpenFeed, ARecordIsDecodedAndADamagedOneRefused) {
  LiveHandleOpen open;
  const std::vector<uint8_t> bytes = Record(TK_OPEN_MEM_READ, TK_OPEN_PROTECTED, 64);
  ASSERT_TRUE(DecodeHandleOpen(bytes.data(), bytes.size(), &open));
  EXPECT_EQ(open.pid, 300u);
  EXPECT_EQ(open.tid, 301u);
  EXPECT_EQ(open.target_pid, 600u);
  EXPECT_EQ(open.way, LiveHandleOpen::kMemRead);
  EXPECT_TRUE(open.protected_target);
  EXPECT_FALSE(open.earlier);
  EXPECT_EQ(open.time_ns, 77u);
  EXPECT_EQ(open.stack_pointer, 0x7ffd0000u);
  EXPECT_EQ(open.program_counter, 0x401000u);
  ASSERT_EQ(open.stack.size(), 64u);
  EXPECT_EQ(open.stack[63], 63);

  // Decoded into the same `open` on purpose: the protected flag and 64 stack bytes of the first
  // record must not survive into this one.
  const std::vector<uint8_t> earlier = Record(TK_OPEN_VM_READ, TK_OPEN_EARLIER, 0);
  ASSERT_TRUE(DecodeHandleOpen(earlier.data(), earlier.size(), &open));
  EXPECT_TRUE(open.earlier);
  EXPECT_FALSE(open.protected_target);
  EXPECT_TRUE(open.stack.empty());

  struct Damaged {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // The last two entries start as valid records and are damaged below by index, so their positions
  // here matter.
  std::vector<Damaged> damaged = {
      {"cut inside its head", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20)},
      {"cut inside its stack", std::vector<uint8_t>(bytes.begin(), bytes.end() - 8)},
      {"an unknown way", Record(9, 0, 0)},
      {"another kind", Record(TK_OPEN_VM_READ, 0, 0)},
      {"a stack larger than a record holds", Record(TK_OPEN_VM_READ, 0, 0)},
  };
  // The kind is the record's first field and its value fits one byte, so on a little-endian
  // machine this store turns 16 into 1.
  damaged[3].bytes[0] = TK_LIVE_EXEC;
  // Claims 4104 stack bytes, above the 4096 limit, in a record that carries none.
  uint32_t huge = TK_OPEN_STACK_MAX + 8;
  std::memcpy(damaged[4].bytes.data() + offsetof(tk_handle_open, stack_size), &huge, 4);
  for (const Damaged& d : damaged) {
    EXPECT_FALSE(DecodeHandleOpen(d.bytes.data(), d.bytes.size(), &open)) << d.name;
  }
}

}  // namespace
}  // namespace driverhost
