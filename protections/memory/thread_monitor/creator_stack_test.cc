/*
 * Checks with GoogleTest how the stack of a thread's creator is captured. One test feeds
 * EndsWithCall short byte runs that stop right where a return address would point. The other
 * registers a code region, a stack region and a thread under a child's pid in the winemu
 * emulation, then expects CaptureCreatorFrames to tell return addresses from other words on that
 * stack. Regions and thread must be in place before the capture and are taken out again at the
 * end.
 */
#include "protections/memory/thread_monitor/creator_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/emulated_threads.h"
#include "winemu/system/info/system_info.h"

namespace {

using ThreadMonitorCreatorStack::CaptureCreatorFrames;
using ThreadMonitorCreatorStack::EndsWithCall;

TEST(CreatorStackTest, ReturnAddressesFollowCallInstructionsOnly) {
  struct Case {
    const char* name;
    std::vector<uint8_t> before;  // the bytes right before the return address
    bool call;
  };
  // The last byte of a run is the last byte of the would-be call, so a five-byte E8 call in an
  // eight-byte run has its opcode at index 3. An FF 15 with its displacement missing is no call,
  // though the opcode itself is there.
  const Case cases[] = {
      {"call rel32", {0x90, 0x90, 0x90, 0xE8, 0x10, 0x20, 0x30, 0x40}, true},
      {"call rax", {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xFF, 0xD0}, true},
      {"call r8", {0x90, 0x90, 0x90, 0x90, 0x90, 0x41, 0xFF, 0xD0}, true},
      {"call [rip+disp32]", {0x90, 0x90, 0xFF, 0x15, 0x00, 0x10, 0x00, 0x00}, true},
      {"call [rsp+8]", {0x90, 0x90, 0x90, 0x90, 0xFF, 0x54, 0x24, 0x08}, true},
      {"call [rax+disp32]", {0x90, 0x90, 0xFF, 0x90, 0x00, 0x10, 0x00, 0x00}, true},
      {"call [disp32] by SIB", {0x90, 0xFF, 0x14, 0x25, 0x00, 0x10, 0x00, 0x00}, true},
      {"jmp rax", {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xFF, 0xE0}, false},
      {"ret", {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xC3}, false},
      {"zeros", {0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"call rax, too short a view", {0xD0}, false},
      {"a call's ModRM length that does not end here",
       {0x90, 0x90, 0x90, 0x90, 0x90, 0xFF, 0x15, 0x00},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EndsWithCall(c.before.data(), c.before.size()), c.call) << c.name;
  }
  EXPECT_FALSE(EndsWithCall(nullptr, 8));
}

// An emulated creator: its program counter in code, its stack holding one
// return address after a call, one code address after no call and one
// data address.
TEST(CreatorStackTest, FramesAreTheProgramCounterAndTheReturnAddressesOnTheStack) {
  tktest::ChildProcess child({"creator-host"}, "/");
  const uint32_t pid = static_cast<uint32_t>(child.pid());
  constexpr uint64_t kCode = 0x40000000;
  constexpr uint64_t kStack = 0x50000000;
  winemu::EmulatedRegion code;
  code.base = kCode;
  code.bytes.assign(0x1000, 0);
  const uint8_t call[] = {0xE8, 0x00, 0x01, 0x00, 0x00};
  // The call fills offsets 0x100 to 0x104, so its return address is kCode + 0x105, the first word
  // laid on the stack below.
  std::memcpy(code.bytes.data() + 0x100, call, sizeof(call));
  code.protect = 0x20;  // PAGE_EXECUTE_READ
  code.type = winemu::MEM_IMAGE;
  winemu::AddEmulatedRegionForTesting(pid, code);
  winemu::EmulatedRegion stack;
  stack.base = kStack;
  stack.bytes.assign(0x1000, 0);
  const uint64_t words[] = {kCode + 0x105, kCode + 0x300, kStack + 0x40};
  // The words start 0x10 above Sp, so the scan has to get past zero words before it meets them.
  std::memcpy(stack.bytes.data() + 0x10, words, sizeof(words));
  winemu::AddEmulatedRegionForTesting(pid, stack);
  winemu::EmulatedThread thread;
  thread.pid = pid;
  // Zeros and no call stand before 0x200: the program counter is taken as a frame without that
  // test.
  thread.context.Pc = kCode + 0x200;
  thread.context.Sp = kStack;
  const uint32_t tid = winemu::AddEmulatedThreadForTesting(thread);

  const std::vector<StackFrame> frames = CaptureCreatorFrames(pid, tid);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].address, kCode + 0x200);
  EXPECT_EQ(frames[1].address, kCode + 0x105);
  EXPECT_EQ(frames[1].region.baseAddress, kCode);
  // The creator was let go again.
  const winemu::EmulatedThreadCounts counts = winemu::EmulatedThreadCountsForTesting(tid);
  EXPECT_EQ(counts.suspends, counts.resumes);
  // Both frames lie in the one code region, so the summary must not list two modules parted by a
  // comma.
  EXPECT_EQ(ThreadMonitorCreatorStack::SummariseModules(frames).find(u", "), WString::npos);

  // A thread that is not there gives no frames.
  winemu::RemoveEmulatedThreadForTesting(tid);
  EXPECT_TRUE(CaptureCreatorFrames(pid, tid).empty());
  winemu::ClearEmulatedProcessForTesting(pid);
}

}  // namespace
