// The user side of a live thread: memory regions from a maps text (images
// with all their mappings, 64 KiB allocation bases, protections), call
// instructions recognised before a return address, and a real child held
// in a system call whose scanned frames lie in this program and its C
// library, also when its stack was copied at the call.
#include "Kernel/Host/feeds/live_stack.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Kernel/Host/feeds/proc_reader.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "testing/wait_for.h"

namespace {

using driverhost::EndsWithCall;
using driverhost::ParseMemoryRegions;
using kernelemu::MemoryRegion;

TEST(LiveStack, MapsLinesBecomeRegionsWithImagesAllocatedFromTheirFirstMapping) {
  const std::string maps =
      "55d0c1a23000-55d0c1a40000 r--p 00000000 08:01 1001 /usr/bin/prog\n"
      "55d0c1a40000-55d0c1a90000 r-xp 0001d000 08:01 1001 /usr/bin/prog\n"
      "55d0c1a90000-55d0c1a92000 rw-p 0006d000 08:01 1001 /usr/bin/prog\n"
      "55d0c2000000-55d0c2021000 rw-p 00000000 00:00 0 [heap]\n"
      "7f0000001000-7f0000002000 r--p 00000000 08:01 2002 /usr/share/data file.bin\n"
      "7f0000003000-7f0000004000 rwxp 00000000 00:00 0 \n"
      "7f0000005000-7f0000006000 r-xp 00000000 08:01 3003 /tmp/gone.so (deleted)\n"
      "7f0000007000-7f0000008000 rw-s 00000000 00:05 4004 /dev/zero\n"
      "not a line\n"
      "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0 [stack]\n";
  const std::vector<MemoryRegion> regions = ParseMemoryRegions(maps);
  struct Expected {
    uint64_t base;
    uint64_t allocation_base;
    uint32_t protection;
    uint32_t type;
    std::string file;  // Linux path; empty: none
  };
  const Expected expected[] = {
      {0x55d0c1a23000, 0x55d0c1a20000, 0x02, kernelemu::MEM_IMAGE, "/usr/bin/prog"},
      {0x55d0c1a40000, 0x55d0c1a20000, 0x20, kernelemu::MEM_IMAGE, "/usr/bin/prog"},
      {0x55d0c1a90000, 0x55d0c1a20000, 0x08, kernelemu::MEM_IMAGE, "/usr/bin/prog"},
      {0x55d0c2000000, 0x55d0c2000000, 0x04, kernelemu::MEM_PRIVATE, ""},
      {0x7f0000001000, 0x7f0000000000, 0x02, kernelemu::MEM_MAPPED, "/usr/share/data file.bin"},
      {0x7f0000003000, 0x7f0000000000, 0x40, kernelemu::MEM_PRIVATE, ""},
      {0x7f0000005000, 0x7f0000000000, 0x20, kernelemu::MEM_IMAGE, "/tmp/gone.so"},
      {0x7f0000007000, 0x7f0000000000, 0x04, kernelemu::MEM_MAPPED, "/dev/zero"},
      {0x7ffc00000000, 0x7ffc00000000, 0x04, kernelemu::MEM_PRIVATE, ""},
  };
  ASSERT_EQ(regions.size(), std::size(expected));
  for (size_t i = 0; i < regions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(regions[i].base, expected[i].base);
    EXPECT_EQ(regions[i].allocation_base, expected[i].allocation_base);
    EXPECT_EQ(regions[i].protection, expected[i].protection);
    EXPECT_EQ(regions[i].type, expected[i].type);
    EXPECT_EQ(regions[i].mapped_file, expected[i].file.empty()
                                          ? std::u16string()
                                          : kernelemu::NtPathOfLinuxPath(expected[i].file));
  }
  EXPECT_EQ(regions[1].size, 0x50000u);
}

// A file is its inode and path together: a library replaced on disk (the
// old one deleted, still mapped beside the new one) and a second name of
// one inode are files of their own, each an image only by its own
// executable mapping, while the same path keeps one device path.
TEST(LiveStack, AFileIsItsInodeAndPathTogether) {
  const std::string maps =
      "7f0000010000-7f0000011000 r--p 00000000 08:01 5005 /usr/lib/a.so (deleted)\n"
      "7f0000020000-7f0000021000 r-xp 00001000 08:01 5005 /usr/lib/a.so (deleted)\n"
      "7f0000030000-7f0000031000 r--p 00000000 08:01 6006 /usr/lib/a.so\n"
      "7f0000040000-7f0000041000 r--p 00000000 08:01 7007 /opt/one-name\n"
      "7f0000050000-7f0000051000 r-xp 00000000 08:01 7007 /opt/other-name\n";
  const std::vector<MemoryRegion> regions = ParseMemoryRegions(maps);
  struct Expected {
    uint64_t allocation_base;
    uint32_t type;
    std::string file;
  };
  const Expected expected[] = {
      {0x7f0000010000, kernelemu::MEM_IMAGE, "/usr/lib/a.so"},
      {0x7f0000010000, kernelemu::MEM_IMAGE, "/usr/lib/a.so"},
      {0x7f0000030000, kernelemu::MEM_MAPPED, "/usr/lib/a.so"},
      {0x7f0000040000, kernelemu::MEM_MAPPED, "/opt/one-name"},
      {0x7f0000050000, kernelemu::MEM_IMAGE, "/opt/other-name"},
  };
  ASSERT_EQ(regions.size(), std::size(expected));
  for (size_t i = 0; i < regions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(regions[i].allocation_base, expected[i].allocation_base);
    EXPECT_EQ(regions[i].type, expected[i].type);
    EXPECT_EQ(regions[i].mapped_file, kernelemu::NtPathOfLinuxPath(expected[i].file));
  }
}

TEST(LiveStack, CallInstructionsBeforeAReturnAddress) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // ending at the return address
    bool call;
  };
  const Case cases[] = {
      {"call rel32", {0x90, 0x90, 0xE8, 0x10, 0x20, 0x30, 0x40}, true},
      {"call rax", {0x90, 0x90, 0x90, 0x90, 0x90, 0xFF, 0xD0}, true},
      {"call r11", {0x90, 0x90, 0x90, 0x90, 0x41, 0xFF, 0xD3}, true},
      {"call [rax]", {0x90, 0x90, 0x90, 0x90, 0x90, 0xFF, 0x10}, true},
      {"call [rax+8]", {0x90, 0x90, 0x90, 0x90, 0xFF, 0x50, 0x08}, true},
      {"call [rsp+8] (SIB)", {0x90, 0x90, 0x90, 0xFF, 0x54, 0x24, 0x08}, true},
      {"call [rip+disp32]", {0x90, 0xFF, 0x15, 0x01, 0x02, 0x03, 0x04}, true},
      {"call [rbx+disp32]", {0x90, 0xFF, 0x93, 0x01, 0x02, 0x03, 0x04}, true},
      {"jmp rax (FF /4)", {0x90, 0x90, 0x90, 0x90, 0x90, 0xFF, 0xE0}, false},
      {"push rax", {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x50}, false},
      {"FF /2 whose length does not end here", {0x90, 0x90, 0x90, 0x90, 0xFF, 0x15, 0x00}, false},
      {"too few bytes", {0xD0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EndsWithCall(c.bytes.data(), c.bytes.size()), c.call);
  }
}

// Blocks in read(2) until its pipe has a byte; never inlined, so its call
// of read stays a call from this program's code.
__attribute__((noinline)) void WaitForByte(int fd) {
  char byte = 0;
  (void)!read(fd, &byte, 1);
  asm volatile("" ::: "memory");
}

bool InRegionOf(const std::vector<MemoryRegion>& regions, uint64_t address,
                const std::u16string& file) {
  for (const MemoryRegion& region : regions) {
    if (address >= region.base && address < region.base + region.size) {
      return region.mapped_file == file;
    }
  }
  return false;
}

TEST(LiveStack, AChildHeldInASystemCallShowsFramesOfThisProgram) {
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    WaitForByte(wake[0]);
    _exit(0);
  }
  driverhost::ProcSyscall call;
  ASSERT_TRUE(
      tktest::WaitFor([&] { return driverhost::ReadProcSyscall(child, &call) && call.number == 0; },
                      std::chrono::seconds(30)));
  const auto context = driverhost::LiveUserContext(child, call.stack_pointer, call.program_counter);
  // The same from stack bytes copied as the call began (the handle-open
  // feed's records): the frames the first 4 KiB hold, in the same order.
  std::vector<uint8_t> copied(4096);
  const ssize_t copied_bytes =
      driverhost::ProcMemory(child).Read(call.stack_pointer, copied.data(), copied.size());
  ASSERT_GT(copied_bytes, 0);
  copied.resize(static_cast<size_t>(copied_bytes));
  const auto from_copy =
      driverhost::LiveUserContextOfStack(child, call.stack_pointer, call.program_counter, copied);
  (void)!write(wake[1], "x", 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(wake[0]);
  close(wake[1]);

  ASSERT_NE(context, nullptr);
  ASSERT_FALSE(context->frames.empty());
  EXPECT_EQ(context->frames[0], call.program_counter);
  char path[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  ASSERT_GT(length, 0);
  const std::u16string program = kernelemu::NtPathOfLinuxPath(std::string(path, length));
  // read(2)'s wrapper returns into WaitForByte, which lies in this program.
  EXPECT_TRUE(std::any_of(context->frames.begin(), context->frames.end(), [&](uint64_t frame) {
    return InRegionOf(context->regions, frame, program);
  }));
  // Every frame is in executable memory of a file.
  for (uint64_t frame : context->frames) {
    bool code = false;
    for (const MemoryRegion& region : context->regions) {
      if (frame >= region.base && frame < region.base + region.size) {
        code = (region.protection & kernelemu::kExecuteProtections) != 0;
      }
    }
    EXPECT_TRUE(code) << std::hex << frame;
  }
  ASSERT_NE(from_copy, nullptr);
  ASSERT_FALSE(from_copy->frames.empty());
  ASSERT_LE(from_copy->frames.size(), context->frames.size());
  EXPECT_TRUE(
      std::equal(from_copy->frames.begin(), from_copy->frames.end(), context->frames.begin()));
  // Registers that are not known give no context.
  EXPECT_EQ(driverhost::LiveUserContext(getpid(), 0, 0), nullptr);
  EXPECT_EQ(driverhost::LiveUserContextOfStack(getpid(), 0, 0, copied), nullptr);
}

}  // namespace
