/*
 * Tests the pool accounting, hashing, clock, caller ids, routine table and random bytes through
 * their public calls, then the file names given for mapped memory. The pool and routine tables
 * outlast a test, so each test that changes them puts them back before it ends. The fork test
 * compares kept ids with those the system gives inside the child, and sends both to the parent
 * through a pipe, since only the parent can report a failure.
 */
#include "Kernel/KernelEmu/kernel_services.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "Kernel/KernelEmu/kernel_thread_context.h"
#include "winemu/base/clock.h"

namespace kernelemu {
namespace {

TEST(KernelServices, PoolCountsBlocksPerTagAndFailsOnRequest) {
  constexpr uint32_t tag = PoolTag("QZT1");
  // The first character is the lowest byte: Q is 0x51, Z 0x5A, T 0x54 and 1 is 0x31, which reads
  // 0x31545A51 as a number.
  EXPECT_EQ(tag, 0x31545A51u);
  void* a = ExAllocatePoolZero(64, tag);
  ASSERT_NE(a, nullptr);
  // The last byte of the block shows that the zero fill reaches its end.
  EXPECT_EQ(static_cast<uint8_t*>(a)[63], 0);
  EXPECT_EQ(PoolBlocksInUse(tag), 1u);
  FailNextPoolAllocations(tag, 1);
  EXPECT_EQ(ExAllocatePoolZero(64, tag), nullptr);
  // The forced failure must not count a block: only `a` is still held.
  EXPECT_EQ(PoolBlocksInUse(tag), 1u);
  ExFreePoolWithTag(a, tag);
  EXPECT_EQ(PoolBlocksInUse(tag), 0u);
}

TEST(KernelServices, Sha256OfPartsEqualsDigestOfWhole) {
  const char* a = "ab";
  const char* b = "c";
  const void* parts[] = {a, b};
  const size_t lengths[] = {2, 1};
  uint8_t digest[32];
  ASSERT_TRUE(Sha256(parts, lengths, 2, digest));
  // SHA-256("abc")
  const uint8_t expected[4] = {0xba, 0x78, 0x16, 0xbf};
  EXPECT_EQ(std::memcmp(digest, expected, 4), 0);
}

TEST(KernelServices, TimeComesFromTheInstalledClock) {
  winemu::ScopedManualClock clock;
  const uint64_t t0 = KeQuerySystemTimePrecise();
  const uint64_t k0 = KeTickCountMs();
  clock->Advance(1500);
  // 1500 ms are 15,000,000 units of 100 ns, at 10,000 units to the millisecond.
  EXPECT_EQ(KeQuerySystemTimePrecise() - t0, 15000000u);
  EXPECT_EQ(KeTickCountMs() - k0, 1500u);
}

TEST(KernelServices, CallerProcessIsScopedToTheThread) {
  const uint64_t own = PsGetCurrentProcessId();
  {
    ScopedCallerProcess caller(4242);
    EXPECT_EQ(PsGetCurrentProcessId(), 4242u);
  }
  // The scope's end puts back the earlier value, here no override, so the process's own id shows
  // again.
  EXPECT_EQ(PsGetCurrentProcessId(), own);
}

// The ids the layer keeps are the asker's own: each thread's, and in a
// forked child (one that asked before the fork, and one that did not) the
// child's, never the parent's kept ones.
TEST(KernelServices, OwnIdsAreEachThreadsAndAForkedChildsOwn) {
  const uint64_t pid = PsGetCurrentProcessId();
  const uint64_t tid = PsGetCurrentThreadId();
  EXPECT_EQ(pid, static_cast<uint64_t>(getpid()));
  EXPECT_EQ(tid, static_cast<uint64_t>(syscall(SYS_gettid)));
  // The second query is answered from the thread's kept id and must agree with the first.
  EXPECT_EQ(PsGetCurrentThreadId(), tid) << "asked again";
  {
    ScopedCallerProcess caller(4242);
    EXPECT_EQ(OwnProcessId(), pid) << "its own, whoever it serves";
  }
  uint64_t other = 0;
  std::thread([&] { other = PsGetCurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, tid) << "another thread's id is its own";
  // The two cases differ in which thread survives in the child: fork copies only the calling one,
  // along with its thread-local kept ids.
  for (const bool asked_in_thread : {false, true}) {
    SCOPED_TRACE(asked_in_thread ? "forked by a thread that asked" : "forked by the test's thread");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const auto fork_and_report = [&] {
      const pid_t child = fork();
      if (child == 0) {
        // Each kept id is paired with the system's answer from the same child, so the parent can
        // compare them without knowing the thread id beforehand.
        const uint64_t ids[4] = {OwnProcessId(), static_cast<uint64_t>(getpid()),
                                 PsGetCurrentThreadId(),
                                 static_cast<uint64_t>(syscall(SYS_gettid))};
        // _exit leaves the child here, without running the parent's exit handlers or returning
        // into the rest of the test.
        _exit(write(out[1], ids, sizeof ids) == static_cast<ssize_t>(sizeof ids) ? 0 : 1);
      }
      return child;
    };
    pid_t child = -1;
    if (asked_in_thread) {
      std::thread([&] {
        (void)PsGetCurrentThreadId();
        // The thread asked for its id just before, so the child inherits a filled cache that it
        // must not use.
        child = fork_and_report();
      }).join();
    } else {
      child = fork_and_report();
    }
    ASSERT_GT(child, 0);
    int status = 0;
    // Waiting before reading cannot block the child: its 32 bytes fit in the pipe's buffer.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    uint64_t ids[4] = {};
    ASSERT_EQ(read(out[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
    close(out[0]);
    close(out[1]);
    EXPECT_EQ(ids[0], ids[1]) << "the child's pid";
    EXPECT_NE(ids[0], pid);
    EXPECT_EQ(ids[2], ids[3]) << "the child's thread";
  }
  EXPECT_EQ(PsGetCurrentProcessId(), pid) << "the parent's own, after its forks";
  EXPECT_EQ(PsGetCurrentThreadId(), tid);
}

TEST(KernelServices, RoutinesCanBeMarkedMissing) {
  EXPECT_TRUE(MmGetSystemRoutineAddress("ZwQueryInformationProcess"));
  SetRoutineMissing("ZwQueryInformationProcess", true);
  EXPECT_FALSE(MmGetSystemRoutineAddress("ZwQueryInformationProcess"));
  // Clears the whole table, which would otherwise carry the mark into later tests.
  ResetMissingRoutines();
  EXPECT_TRUE(MmGetSystemRoutineAddress("ZwQueryInformationProcess"));
}

TEST(KernelServices, RandomBytesDiffer) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(KernelRandomBytes(a, sizeof a));
  ASSERT_TRUE(KernelRandomBytes(b, sizeof b));
  // Two independent 32-byte draws match with a chance of 1 in 2^256, so an equal pair means a
  // broken generator.
  EXPECT_NE(std::memcmp(a, b, 32), 0);
}

}  // namespace
// Linux maps an image at a page boundary and its allocation base is
// rounded down to 64 KiB, where another file's mapping (or none) may lie:
// the allocation still names its own file; an address inside a mapping
// that is its own allocation names that mapping's.
TEST(KernelThreadContext, AnAllocationNamesItsOwnFileWhereItsRoundedBaseLiesInAnotherMapping) {
  auto context = std::make_shared<kernelemu::UserThreadContext>();
  kernelemu::MemoryRegion data;
  // Spans 0x7f0000000000 up to 0x7f0000013000, so it also covers 0x7f0000010000, the rounded base
  // of `code`.
  data.base = 0x7f0000000000;
  data.size = 0x13000;
  data.allocation_base = 0x7f0000000000;
  data.type = kernelemu::MEM_MAPPED;
  data.mapped_file = u"\\Device\\HarddiskVolume26\\data.bin";
  kernelemu::MemoryRegion code;
  // 0x13000 rounded down to a multiple of 0x10000 is 0x10000, three pages below the first mapped
  // byte.
  code.base = 0x7f0000013000;
  code.size = 0x5000;
  code.allocation_base = 0x7f0000010000;
  code.mapped_file = u"\\Device\\HarddiskVolume26\\lib.so";
  kernelemu::MemoryRegion lone;  // an image whose rounded base lies in no mapping
  lone.base = 0x7f0000031000;
  lone.size = 0x1000;
  lone.allocation_base = 0x7f0000030000;
  lone.mapped_file = u"\\Device\\HarddiskVolume26\\lone.so";
  // Anonymous memory whose start rounds to the base of the image after it
  // (the image's first mapping at 0x...58000): the allocation is the image's.
  kernelemu::MemoryRegion heap;
  // Ends at 0x7f0000058000, exactly where `after` begins, and shares its allocation base.
  heap.base = 0x7f0000050000;
  heap.size = 0x8000;
  heap.allocation_base = 0x7f0000050000;
  heap.type = kernelemu::MEM_PRIVATE;
  kernelemu::MemoryRegion after;
  after.base = 0x7f0000058000;
  after.size = 0x4000;
  after.allocation_base = 0x7f0000050000;
  after.mapped_file = u"\\Device\\HarddiskVolume26\\after.so";
  context->regions = {data, code, lone, heap, after};
  kernelemu::ScopedUserContext laid(context);
  struct Case {
    uint64_t address;
    kernelemu::NTSTATUS status;
    const char16_t* name;
  };
  // The first address lies inside `data` but is the allocation base of `code`, whose name wins.
  // 0x7f0000002000 is no allocation base, so the mapping around it gives the name. 0x7f0000040000
  // is in no region and is no region's base, hence the error.
  const Case cases[] = {
      {0x7f0000010000, kernelemu::STATUS_SUCCESS, code.mapped_file.c_str()},
      {0x7f0000030000, kernelemu::STATUS_SUCCESS, lone.mapped_file.c_str()},
      {0x7f0000000000, kernelemu::STATUS_SUCCESS, data.mapped_file.c_str()},
      {0x7f0000002000, kernelemu::STATUS_SUCCESS, data.mapped_file.c_str()},
      {0x7f0000040000, kernelemu::STATUS_INVALID_ADDRESS, u""},
      {0x7f0000050000, kernelemu::STATUS_SUCCESS, after.mapped_file.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::u16string name;
    EXPECT_EQ(kernelemu::MmGetMappedFileName(c.address, &name), c.status);
    // A failed lookup promises no name, so the empty one in its case is never compared.
    if (c.status == kernelemu::STATUS_SUCCESS) {
      EXPECT_EQ(name, c.name);
    }
  }
}

}  // namespace kernelemu
