// The user side of a live thread: memory regions from a maps text (images
// with all their mappings, 64 KiB allocation bases, protections), call
// instructions recognised before a return address, and a real child held
// in a system call whose scanned frames lie in this program and its C
// library, also when its stack was copied at the call. The map asked one
// address at a time gives the frames and regions the whole text does
// (an image whose parts lie apart from their file offsets too), each
// frame's allocation names its own file, and a file's device path follows
// the volume table.
#include "Kernel/DriverHost/feeds/live_stack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Kernel/DriverHost/feeds/proc_reader.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_thread_context.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/memory/map_query.h"

namespace {

using driverhost::EndsWithCall;
using driverhost::MapReading;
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
// of read stays a call from this program's code. It runs in the child of a
// fork of this threaded program, where only the system call itself is
// safe: a sanitizer's wrapper of read would take its own locks there, which
// a thread of the parent may have held at the fork.
__attribute__((noinline)) void WaitForByte(int fd) {
  char byte = 0;
  (void)!syscall(SYS_read, fd, &byte, 1);
  asm volatile("" ::: "memory");
}

// A child of this program held in read(2) of a pipe (system call 0), its
// stack and registers as the call left them, until Release lets it end and
// reaps it (the destructor releases a child not released yet).
class HeldReader {
 public:
  HeldReader() {
    if (pipe(wake_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      WaitForByte(wake_[0]);
      _exit(0);
    }
  }
  ~HeldReader() { (void)Release(); }
  HeldReader(const HeldReader&) = delete;
  HeldReader& operator=(const HeldReader&) = delete;

  // True once the child waits in its read.
  bool Held() {
    return pid_ > 0 &&
           tktest::WaitFor(
               [&] { return driverhost::ReadProcSyscall(pid_, &call_) && call_.number == 0; },
               std::chrono::seconds(30));
  }
  // Lets the child end; true once it is reaped.
  bool Release() {
    bool reaped = true;
    if (pid_ > 0) {
      (void)!write(wake_[1], "x", 1);
      int status = 0;
      reaped = waitpid(pid_, &status, 0) == pid_;
      released_ = pid_;
      pid_ = -1;
    }
    for (int& fd : wake_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    return reaped;
  }
  pid_t pid() const { return pid_ > 0 ? pid_ : released_; }
  const driverhost::ProcSyscall& call() const { return call_; }

 private:
  int wake_[2] = {-1, -1};
  pid_t pid_ = -1;
  pid_t released_ = -1;
  driverhost::ProcSyscall call_{};
};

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
  HeldReader held;
  ASSERT_TRUE(held.Held());
  const pid_t child = held.pid();
  const driverhost::ProcSyscall call = held.call();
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
  ASSERT_TRUE(held.Release());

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

// The region of `context` that holds `address`, or null.
const MemoryRegion* RegionHolding(const kernelemu::UserThreadContext& context, uint64_t address) {
  for (const MemoryRegion& region : context.regions) {
    if (address - region.base < region.size) return &region;
  }
  return nullptr;
}

// Both readings of one thread give the same frames, each in a region with
// the same facts; asked, only the frames' regions are given. Through the
// driver's own queries each frame's allocation names the file of its
// region (Linux maps images at page boundaries, so an allocation's rounded
// base often lies in the mapping of another file, or in none).
void ExpectSameContexts(const kernelemu::UserThreadContext& asked,
                        const kernelemu::UserThreadContext& text) {
  ASSERT_FALSE(text.frames.empty());
  EXPECT_EQ(asked.frames, text.frames);
  EXPECT_LE(asked.regions.size(), asked.frames.size());
  for (uint64_t frame : asked.frames) {
    SCOPED_TRACE(testing::Message() << std::hex << frame);
    const MemoryRegion* mine = RegionHolding(asked, frame);
    const MemoryRegion* whole = RegionHolding(text, frame);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(mine->base, whole->base);
    EXPECT_EQ(mine->size, whole->size);
    EXPECT_EQ(mine->allocation_base, whole->allocation_base);
    EXPECT_EQ(mine->protection, whole->protection);
    EXPECT_EQ(mine->type, whole->type);
    EXPECT_EQ(mine->mapped_file, whole->mapped_file);
  }
  for (const auto* context : {&asked, &text}) {
    kernelemu::ScopedUserContext laid(std::make_shared<kernelemu::UserThreadContext>(*context));
    for (uint64_t frame : context->frames) {
      SCOPED_TRACE(testing::Message() << std::hex << frame);
      MemoryRegion region;
      ASSERT_EQ(kernelemu::ZwQueryVirtualMemory(frame, &region), kernelemu::STATUS_SUCCESS);
      std::u16string name;
      ASSERT_EQ(kernelemu::MmGetMappedFileName(region.allocation_base, &name),
                kernelemu::STATUS_SUCCESS);
      EXPECT_EQ(name, region.mapped_file);
    }
  }
}

TEST(LiveStack, TheMapAskedByAddressGivesWhatItsWholeTextGives) {
  HeldReader held;
  ASSERT_TRUE(held.Held());
  const pid_t child = held.pid();
  const driverhost::ProcSyscall call = held.call();
  const auto asked = driverhost::LiveUserContext(child, call.stack_pointer, call.program_counter,
                                                 MapReading::kQueries);
  const auto text = driverhost::LiveUserContext(child, call.stack_pointer, call.program_counter,
                                                MapReading::kText);
  ASSERT_TRUE(held.Release());
  ASSERT_NE(asked, nullptr);
  ASSERT_NE(text, nullptr);
  ExpectSameContexts(*asked, *text);
  // A process that is gone gives no context.
  EXPECT_EQ(driverhost::LiveUserContext(child, call.stack_pointer, call.program_counter), nullptr);
}

// The context of a held thread from the top of its stack copied as the
// call began (the exec call's record) is the one its whole stack gives:
// however much the copy holds, what lies past it is read from the thread.
TEST(LiveStack, AHeldStacksCopiedTopGivesWhatTheWholeStackGives) {
  HeldReader held;
  ASSERT_TRUE(held.Held());
  const pid_t child = held.pid();
  const driverhost::ProcSyscall call = held.call();
  const auto whole = driverhost::LiveUserContext(child, call.stack_pointer, call.program_counter);
  // The stack's mapping, as the record gives its end.
  uint64_t stack_end = 0;
  for (const MemoryRegion& region : driverhost::LiveMemoryRegions(child)) {
    if (call.stack_pointer - region.base < region.size) stack_end = region.base + region.size;
  }
  ASSERT_GT(stack_end, call.stack_pointer);
  const size_t stack_bytes = static_cast<size_t>(stack_end - call.stack_pointer);
  struct Case {
    const char* name;
    size_t copied;
    uint64_t end;  // the record's mapping end (0: none)
  };
  const Case cases[] = {
      {"a copy of a few words, the rest read", 64, stack_end},
      {"a copy of one page", 4096, stack_end},
      {"a copy that ends inside a word, the rest read", 4100, stack_end},
      {"the whole stack copied", stack_bytes, stack_end},
      {"no copy: read as the thread waits", 0, stack_end},
      {"a copy without its mapping's end: read", 4096, 0},
      {"a copy longer than its mapping: read", 4096, call.stack_pointer + 8},
  };
  std::vector<std::shared_ptr<kernelemu::UserThreadContext>> contexts;
  for (const Case& each : cases) {
    std::vector<uint8_t> top(std::min(each.copied, stack_bytes));
    ASSERT_EQ(driverhost::ProcMemory(child).Read(call.stack_pointer, top.data(), top.size()),
              static_cast<ssize_t>(top.size()));
    contexts.push_back(driverhost::LiveUserContextOfHeldStack(child, call.stack_pointer,
                                                              call.program_counter, top, each.end));
  }
  ASSERT_TRUE(held.Release());
  ASSERT_NE(whole, nullptr);
  ASSERT_FALSE(whole->frames.empty());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_NE(contexts[i], nullptr);
    EXPECT_EQ(contexts[i]->frames, whole->frames);
    ExpectSameContexts(*contexts[i], *whole);
  }
}

class LiveStackFiles : public tktest::SandboxFixture {};

// The contexts of this process with `stack` copied at a call: its map
// asked by address, and read whole as text.
std::pair<std::shared_ptr<kernelemu::UserThreadContext>,
          std::shared_ptr<kernelemu::UserThreadContext>>
CopiedStackContexts(const std::vector<uint8_t>& stack, uint64_t program_counter) {
  const uint64_t stack_pointer = 0x1000;  // the copied bytes stand for it
  return {driverhost::LiveUserContextOfStack(getpid(), stack_pointer, program_counter, stack,
                                             MapReading::kQueries),
          driverhost::LiveUserContextOfStack(getpid(), stack_pointer, program_counter, stack,
                                             MapReading::kText)};
}

// An image laid out as no offset points to: its header page at a 64 KiB
// boundary, another file's page after it, then its code from file offset
// 4 KiB two pages above the header (where its offset alone would put the
// image one page too high). The code page ends a call; a copied stack
// holds the return address after it.
TEST_F(LiveStackFiles, AnImageWhosePartsLieApartFromTheirOffsetsIsAllocatedFromItsFirstMapping) {
  constexpr size_t kPage = 4096;
  const std::string image = root_ + "/image.so";
  const std::string other = root_ + "/other.bin";
  {
    std::vector<uint8_t> bytes(2 * kPage, 0x90);
    bytes[kPage + 16] = 0xE8;  // call rel32, returning to kPage + 21
    WriteLinuxFile("image.so", std::string(bytes.begin(), bytes.end()));
    WriteLinuxFile("other.bin", std::string(kPage, 'o'));
  }
  const int image_fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  const int other_fd = open(other.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(image_fd, 0);
  ASSERT_GE(other_fd, 0);
  // A reservation with room to align its start to 64 KiB.
  constexpr size_t kReserved = 256 * 1024;
  void* reserved = mmap(nullptr, kReserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  const uint64_t base = (reinterpret_cast<uint64_t>(reserved) + 0xFFFF) & ~uint64_t{0xFFFF};
  const auto at = [&](uint64_t offset) { return reinterpret_cast<void*>(base + offset); };
  ASSERT_NE(mmap(at(0), kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED, image_fd, 0), MAP_FAILED);
  ASSERT_NE(mmap(at(kPage), kPage, PROT_READ, MAP_PRIVATE | MAP_FIXED, other_fd, 0), MAP_FAILED);
  ASSERT_NE(
      mmap(at(2 * kPage), kPage, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED, image_fd, kPage),
      MAP_FAILED);
  close(image_fd);
  close(other_fd);
  const uint64_t return_address = base + 2 * kPage + 21;
  std::vector<uint8_t> stack(64, 0);
  std::memcpy(stack.data() + 8, &return_address, 8);
  // The program counter in the image's code too: frame 0.
  const uint64_t program_counter = base + 2 * kPage + 100;
  const auto [asked, text] = CopiedStackContexts(stack, program_counter);
  munmap(reserved, kReserved);
  ASSERT_NE(asked, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(asked->frames, (std::vector<uint64_t>{program_counter, return_address}));
  ExpectSameContexts(*asked, *text);
  const MemoryRegion* code = RegionHolding(*asked, return_address);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->allocation_base, base);
  EXPECT_EQ(code->type, kernelemu::MEM_IMAGE);
  EXPECT_EQ(code->mapped_file, kernelemu::NtPathOfLinuxPath(image));
}

// Many images: 40 code files, each a page mapped at a 64 KiB boundary of
// its own (the sweep of the stack's pages meets some and passes others),
// and a copied stack that holds return addresses into the lowest, a middle
// and the highest one among words that point nowhere (-1, 0, text) and
// into their gaps. The map asked by address gives the frames and regions of
// the whole text, in stack order, each named by its own file.
TEST_F(LiveStackFiles, ManyImagesGiveTheFramesOfTheWholeText) {
  constexpr size_t kPage = 4096;
  constexpr size_t kImages = 40;
  constexpr size_t kSlot = 64 * 1024;
  constexpr size_t kReserved = (kImages + 1) * kSlot;
  void* reserved = mmap(nullptr, kReserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  const uint64_t base = (reinterpret_cast<uint64_t>(reserved) + kSlot - 1) & ~uint64_t{kSlot - 1};
  std::vector<uint8_t> code(kPage, 0x90);
  code[16] = 0xE8;  // call rel32, returning to 21
  std::vector<std::string> paths;
  for (size_t i = 0; i < kImages; ++i) {
    paths.push_back(root_ + "/image" + std::to_string(i) + ".so");
    WriteLinuxFile("image" + std::to_string(i) + ".so", std::string(code.begin(), code.end()));
    const int fd = open(paths.back().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_NE(mmap(reinterpret_cast<void*>(base + i * kSlot), kPage, PROT_READ | PROT_EXEC,
                   MAP_PRIVATE | MAP_FIXED, fd, 0),
              MAP_FAILED);
    close(fd);
  }
  const auto image = [&](size_t i) { return base + i * kSlot; };
  const uint64_t words[] = {UINT64_MAX,
                            image(kImages - 1) + 21,
                            0,
                            0x6578652d6b742f2full,  // text
                            image(0) + 21,
                            image(0) + kPage + 8,  // the gap after it
                            UINT64_MAX,
                            image(kImages / 2) + 21,
                            image(kImages / 2) + 20,  // no call ends there
                            image(kImages - 1) + kPage + 64};
  std::vector<uint8_t> stack(sizeof words);
  std::memcpy(stack.data(), words, sizeof words);
  const uint64_t program_counter = image(3) + 100;
  const auto [asked, text] = CopiedStackContexts(stack, program_counter);
  munmap(reserved, kReserved);
  ASSERT_NE(asked, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(asked->frames, (std::vector<uint64_t>{program_counter, image(kImages - 1) + 21,
                                                  image(0) + 21, image(kImages / 2) + 21}));
  ExpectSameContexts(*asked, *text);
  for (size_t i : {size_t{0}, kImages / 2, kImages - 1}) {
    const MemoryRegion* region = RegionHolding(*asked, image(i) + 21);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->mapped_file, kernelemu::NtPathOfLinuxPath(paths[i]));
    EXPECT_EQ(region->type, kernelemu::MEM_IMAGE);
  }
}

TEST_F(LiveStackFiles, AFilesDevicePathFollowsTheVolumeTableAndItsName) {
  ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
  WriteLinuxFile("sub/named.bin", "x");
  const std::string path = root_ + "/sub/named.bin";
  struct stat file;
  ASSERT_EQ(stat(path.c_str(), &file), 0);
  const std::u16string on_c = driverhost::MappedFileDevicePath(file.st_dev, file.st_ino, path);
  EXPECT_EQ(on_c, u"\\Device\\HarddiskVolume3\\sub\\named.bin");
  EXPECT_EQ(driverhost::MappedFileDevicePath(file.st_dev, file.st_ino, path), on_c);
  // The same file under another name (a link, a rename) is named by it.
  const std::string linked = root_ + "/sub/linked.bin";
  ASSERT_EQ(link(path.c_str(), linked.c_str()), 0);
  EXPECT_EQ(driverhost::MappedFileDevicePath(file.st_dev, file.st_ino, linked),
            u"\\Device\\HarddiskVolume3\\sub\\linked.bin");
  // A drive mounted over the directory names it anew, and unmounted gives
  // the first name again.
  winemu::MountVolume('Q', root_ + "/sub", u"\\Device\\HarddiskVolume77");
  EXPECT_EQ(driverhost::MappedFileDevicePath(file.st_dev, file.st_ino, path),
            u"\\Device\\HarddiskVolume77\\named.bin");
  winemu::MountVolume('Q', "", u"");
  EXPECT_EQ(driverhost::MappedFileDevicePath(file.st_dev, file.st_ino, path), on_c);
}

// A stand-in for the exec call's table of mappings (EntryMappings): what
// the maps text of `pid` holds at each of `words` (and the program
// counter), one entry per mapping, a page no mapping holds listed as such;
// `keep` picks the words the table holds (the others are for the map).
// Each file's print stands for the path its mapping's line shows.
driverhost::EntryMappings EntryTableOf(int pid, const std::vector<uint64_t>& words,
                                       const std::function<bool(uint64_t)>& keep,
                                       bool first_known = true) {
  driverhost::EntryMappings table;
  table.made = true;
  table.word_floor = 4096;
  table.word_limit = uint64_t{1} << 47;
  std::string maps;
  EXPECT_TRUE(driverhost::ReadProcFile(pid, "maps", &maps, 8 << 20));
  struct Line {
    uint64_t start, end, offset, inode, device;
    std::string perms, path;
  };
  std::vector<Line> lines;
  size_t at = 0;
  while (at < maps.size()) {
    const size_t end = std::min(maps.find('\n', at), maps.size());
    const std::string text = maps.substr(at, end - at);
    at = end + 1;
    unsigned long long start = 0, stop = 0, offset = 0, inode = 0;
    unsigned major = 0, minor = 0;
    char perms[8] = {};
    int used = 0;
    if (std::sscanf(text.c_str(), "%llx-%llx %7s %llx %x:%x %llu %n", &start, &stop, perms, &offset,
                    &major, &minor, &inode, &used) < 7) {
      continue;
    }
    lines.push_back({start, stop, offset, inode, makedev(major, minor), perms,
                     used > 0 ? text.substr(static_cast<size_t>(used)) : ""});
  }
  std::vector<uint64_t> all = words;
  for (uint64_t word : all) {
    if (word < table.word_floor || word >= table.word_limit || !keep(word)) continue;
    const bool listed = std::any_of(table.mappings.begin(), table.mappings.end(),
                                    [&](auto& m) { return word - m.start < m.end - m.start; });
    if (listed) continue;
    driverhost::EntryMapping mapping;
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [&](const Line& l) { return word >= l.start && word < l.end; });
    if (line == lines.end()) {
      mapping.start = word & ~uint64_t{4095};
      mapping.end = mapping.start + 4096;
      table.mappings.push_back(mapping);
      continue;
    }
    mapping.start = line->start;
    mapping.end = line->end;
    mapping.mapped = true;
    mapping.rights = (line->perms[0] == 'r' ? winemu::kMapReadable : 0) |
                     (line->perms[1] == 'w' ? winemu::kMapWritable : 0) |
                     (line->perms[2] == 'x' ? winemu::kMapExecutable : 0) |
                     (line->perms[3] == 's' ? winemu::kMapShared : 0);
    mapping.file = line->inode != 0 && !line->path.empty() && line->path[0] == '/';
    if (mapping.file) {
      mapping.offset = line->offset;
      mapping.inode = line->inode;
      mapping.device = line->device;
      mapping.name_print = std::hash<std::string>()(line->path) | 1;
      for (const Line& other : lines) {
        if (first_known && other.inode == line->inode && other.offset == 0 &&
            other.start == line->start - line->offset) {
          mapping.first = other.start;
        }
      }
    }
    table.mappings.push_back(mapping);
  }
  return table;
}

// The stack words of a held child from its stack pointer up to its
// mapping's end, and that end.
std::vector<uint8_t> StackOf(int pid, uint64_t stack_pointer, uint64_t* stack_end) {
  *stack_end = 0;
  for (const MemoryRegion& region : driverhost::LiveMemoryRegions(pid)) {
    if (stack_pointer - region.base < region.size) *stack_end = region.base + region.size;
  }
  std::vector<uint8_t> top(static_cast<size_t>(
      std::min<uint64_t>(*stack_end - stack_pointer, driverhost::kMaxScannedStackBytes)));
  const ssize_t read = driverhost::ProcMemory(pid).Read(stack_pointer, top.data(), top.size());
  top.resize(read > 0 ? static_cast<size_t>(read) : 0);
  return top;
}

std::vector<uint64_t> WordsOf(const std::vector<uint8_t>& bytes, uint64_t program_counter) {
  std::vector<uint64_t> words(bytes.size() / 8);
  std::memcpy(words.data(), bytes.data(), words.size() * 8);
  words.push_back(program_counter);
  return words;
}

// The mappings the call's entry found give the frames and regions the
// map gives, whatever the table lacks: words it does not hold (no room, a
// look-up's budget spent, words past the copy), an image whose start it
// could not place, or a table of none at all, are asked of the map.
TEST(LiveStack, AHeldStacksEntryMappingsGiveWhatTheMapGives) {
  HeldReader held;
  ASSERT_TRUE(held.Held());
  const pid_t child = held.pid();
  const driverhost::ProcSyscall call = held.call();
  const auto whole = driverhost::LiveUserContext(child, call.stack_pointer, call.program_counter,
                                                 MapReading::kText);
  uint64_t stack_end = 0;
  const std::vector<uint8_t> stack = StackOf(child, call.stack_pointer, &stack_end);
  ASSERT_FALSE(stack.empty());
  const std::vector<uint64_t> words = WordsOf(stack, call.program_counter);
  size_t seen = 0;
  struct Case {
    const char* name;
    size_t copied;  // bytes of the copy (the rest is read)
    std::function<bool(uint64_t)> keep;
    bool first_known;
  };
  const Case cases[] = {
      {"every word in the table", stack.size(), [](uint64_t) { return true; }, true},
      {"half of them: the rest asked", stack.size(), [&](uint64_t) { return ++seen % 2 == 0; },
       true},
      {"no code in the table", stack.size(),
       [&](uint64_t word) { return word - call.stack_pointer < stack_end - call.stack_pointer; },
       true},
      {"images not placed: asked", stack.size(), [](uint64_t) { return true; }, false},
      {"an empty table", stack.size(), [](uint64_t) { return false; }, true},
      {"a copy of a page, the rest read and asked", std::min<size_t>(4096, stack.size()),
       [](uint64_t) { return true; }, true},
  };
  std::vector<std::shared_ptr<kernelemu::UserThreadContext>> contexts;
  for (const Case& each : cases) {
    const std::vector<uint8_t> top(stack.begin(), stack.begin() + each.copied);
    const driverhost::EntryMappings table =
        EntryTableOf(child, WordsOf(top, call.program_counter), each.keep, each.first_known);
    contexts.push_back(driverhost::LiveUserContextOfHeldStack(
        child, call.stack_pointer, call.program_counter, top, stack_end, table));
  }
  ASSERT_TRUE(held.Release());
  ASSERT_NE(whole, nullptr);
  ASSERT_FALSE(whole->frames.empty());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_NE(contexts[i], nullptr);
    ExpectSameContexts(*contexts[i], *whole);
  }
  (void)words;
}

// A file the table holds is named by its path as it is mapped: a library
// renamed while mapped comes with another print and is named anew (and
// the first name again once it is back); a table whose mapping the
// process no longer has is asked of the map.
TEST_F(LiveStackFiles, ALibraryRenamedWhileMappedIsNamedAnew) {
  constexpr size_t kPage = 4096;
  std::vector<uint8_t> code(kPage, 0x90);
  code[16] = 0xE8;  // call rel32, returning to 21
  WriteLinuxFile("first.so", std::string(code.begin(), code.end()));
  const std::string first = root_ + "/first.so";
  const std::string second = root_ + "/second.so";
  const int fd = open(first.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* mapped = mmap(nullptr, kPage, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
  close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  const uint64_t base = reinterpret_cast<uint64_t>(mapped);
  const uint64_t return_address = base + 21;
  std::vector<uint8_t> stack(32, 0);
  std::memcpy(stack.data() + 8, &return_address, 8);
  const uint64_t stack_pointer = 0x10000;  // the copied bytes stand for it
  const uint64_t program_counter = base + 100;
  const auto context_of = [&](const driverhost::EntryMappings& table) {
    return driverhost::LiveUserContextOfHeldStack(getpid(), stack_pointer, program_counter, stack,
                                                  stack_pointer + stack.size(), table);
  };
  const auto file_of = [&](const std::shared_ptr<kernelemu::UserThreadContext>& context) {
    if (context == nullptr) return std::u16string(u"(none)");
    const MemoryRegion* region = RegionHolding(*context, return_address);
    return region != nullptr ? region->mapped_file : std::u16string(u"(no region)");
  };
  const auto all = [](uint64_t) { return true; };
  const driverhost::EntryMappings before = EntryTableOf(getpid(), WordsOf(stack, 0), all);
  EXPECT_EQ(file_of(context_of(before)), kernelemu::NtPathOfLinuxPath(first));
  ASSERT_EQ(rename(first.c_str(), second.c_str()), 0);
  const driverhost::EntryMappings after = EntryTableOf(getpid(), WordsOf(stack, 0), all);
  ASSERT_FALSE(after.mappings.empty());
  EXPECT_NE(after.mappings[0].name_print, before.mappings[0].name_print);
  const auto renamed = context_of(after);
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->frames, (std::vector<uint64_t>{program_counter, return_address}));
  EXPECT_EQ(file_of(renamed), kernelemu::NtPathOfLinuxPath(second));
  ASSERT_EQ(rename(second.c_str(), first.c_str()), 0);
  EXPECT_EQ(file_of(context_of(before)), kernelemu::NtPathOfLinuxPath(first));
  // The same table once the mapping is gone: its link cannot be read, the
  // map has no code there, and no frame is given for it.
  munmap(mapped, kPage);
  const auto gone = context_of(EntryTableOf(getpid(), WordsOf(stack, 0), all));
  driverhost::EntryMappings stale = after;
  stale.mappings[0].name_print ^= 2;  // a print not seen before
  const auto stale_context = context_of(stale);
  ASSERT_NE(stale_context, nullptr);
  EXPECT_TRUE(stale_context->frames.empty());
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(gone->frames.empty());
}

// The verdict of the bytes before a return address is kept per file, as
// every process maps it: a library rewritten in place comes with its new
// change and is read again, as is a file replaced under the same path (its
// own inode), one changed too lately for its change time to tell a second
// change from it, and a mapping whose pages this process wrote.
TEST_F(LiveStackFiles, CodeKeptPerFileIsReadAgainOnceItCouldDiffer) {
  constexpr size_t kPage = 4096;
  constexpr uint8_t kNop = 0x90;
  constexpr uint8_t kCall = 0xE8;  // call rel32 at 16, returning to 21
  std::vector<uint8_t> code(kPage, kNop);
  code[16] = kCall;
  WriteLinuxFile("kept.so", std::string(code.begin(), code.end()));
  const std::string path = root_ + "/kept.so";
  const auto map = [&] {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    void* mapped = mmap(nullptr, kPage, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    close(fd);
    EXPECT_NE(mapped, MAP_FAILED);
    return static_cast<uint8_t*>(mapped);
  };
  const auto rewrite = [&](uint8_t byte) {  // in place: the same inode
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &byte, 1, 16), 1);
    close(fd);
  };
  uint8_t* mapped = map();
  // Changes of this run alone: a repeated run in this process may meet a
  // kept verdict of an earlier file that had the same inode.
  static uint64_t runs = 0;
  const uint64_t epoch = (1000000 + 16 * runs++) * 1000000000ull;
  const auto has_return = [&](uint64_t change_ns, bool unwritten) {
    const uint64_t base = reinterpret_cast<uint64_t>(mapped);
    const uint64_t return_address = base + 21;
    std::vector<uint8_t> stack(32, 0);
    std::memcpy(stack.data() + 8, &return_address, 8);
    const uint64_t stack_pointer = 0x10000;  // the copied bytes stand for it
    driverhost::EntryMappings table =
        EntryTableOf(getpid(), WordsOf(stack, 0), [](uint64_t) { return true; });
    for (driverhost::EntryMapping& mapping : table.mappings) {
      mapping.change_ns = change_ns;
      mapping.unwritten = unwritten;
    }
    const auto context = driverhost::LiveUserContextOfHeldStack(
        getpid(), stack_pointer, base + 100, stack, stack_pointer + stack.size(), table);
    EXPECT_NE(context, nullptr);
    return context != nullptr && std::find(context->frames.begin(), context->frames.end(),
                                           return_address) != context->frames.end();
  };
  EXPECT_TRUE(has_return(epoch + 1, true));
  rewrite(kNop);
  EXPECT_FALSE(has_return(epoch + 2, true)) << "rewritten in place: a new change";
  EXPECT_TRUE(has_return(epoch + 1, true)) << "the first change's verdict is kept";

  // Changed just now: read every time.
  const uint64_t now =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  rewrite(kCall);
  EXPECT_TRUE(has_return(now, true));
  rewrite(kNop);
  EXPECT_FALSE(has_return(now, true)) << "a fresh change is no key";

  // Bytes this process wrote over its private copy are its own.
  rewrite(kCall);
  EXPECT_TRUE(has_return(epoch + 3, true));
  ASSERT_EQ(mprotect(mapped, kPage, PROT_READ | PROT_WRITE), 0);
  mapped[16] = kNop;
  ASSERT_EQ(mprotect(mapped, kPage, PROT_READ | PROT_EXEC), 0);
  EXPECT_FALSE(has_return(epoch + 3, false)) << "a written mapping";
  munmap(mapped, kPage);

  // Replaced under the same path, with the same change time: another inode.
  WriteLinuxFile("replacement.so", std::string(kPage, static_cast<char>(kNop)));
  ASSERT_EQ(rename((root_ + "/replacement.so").c_str(), path.c_str()), 0);
  mapped = map();
  EXPECT_FALSE(has_return(epoch + 3, true)) << "a file replaced under the same path";
  munmap(mapped, kPage);
}

}  // namespace
