// Emulated 64-bit Arm threads and memory laid over a live child process,
// and the Dbghelp stand-in's stack walk over them.
#include "winemu/processes/emulated_threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "winemu/base/api_faults.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/debug/dbghelp.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/process_machine.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

constexpr uint64_t kBase = 0x21000000;

class EmulatedThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    pid_ = child_.pid();
    EmulatedRegion region;
    region.base = kBase;
    region.bytes.assign(0x2000, 0);
    for (size_t i = 0; i < region.bytes.size(); ++i) region.bytes[i] = static_cast<uint8_t>(i);
    region.protect = PAGE_EXECUTE_READ;
    region.type = MEM_IMAGE;
    ASSERT_TRUE(DosPathToDevicePath(u"C:\\Windows\\System32\\ntdll.dll", &region.mappedName));
    AddEmulatedRegionForTesting(pid_, region);
    EmulatedThread thread;
    thread.pid = pid_;
    thread.context.X[3] = 33;
    thread.context.Pc = kBase + 8;
    thread.context.Sp = kBase + 0x1000;
    thread.context.Fp = kBase + 0x1010;
    thread.tebAddress = 0x31000000;
    thread.cycleTime = 77;
    tid_ = AddEmulatedThreadForTesting(thread);
    process_ = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, false, pid_);
    ASSERT_NE(process_, nullptr);
  }
  void TearDown() override {
    ClearApiFaults();
    (void)CloseHandle(process_);
    ClearEmulatedProcessForTesting(pid_);
  }

  tktest::ChildProcess child_{{"emulated-host"}, "/"};
  DWORD pid_ = 0;
  DWORD tid_ = 0;
  HANDLE process_ = nullptr;
};

TEST_F(EmulatedThreads, ThreadCallsAnswerFromTheEmulation) {
  HANDLE thread = OpenThread(THREAD_ALL_ACCESS, false, tid_);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(GetProcessIdOfThread(thread), pid_);
  EXPECT_EQ(SuspendThread(thread), 0u);
  EXPECT_EQ(SuspendThread(thread), 1u);
  EXPECT_EQ(ResumeThread(thread), 2u);
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(ResumeThread(thread), 0u);  // not suspended: nothing to count
  auto counts = EmulatedThreadCountsForTesting(tid_);
  EXPECT_EQ(counts.suspends, 2u);
  EXPECT_EQ(counts.resumes, 2u);
  EXPECT_EQ(counts.suspendCount, 0u);

  ARM64_NT_CONTEXT context;
  context.ContextFlags = CONTEXT_ARM64_CONTROL;
  ASSERT_TRUE(GetThreadContext(thread, &context));
  EXPECT_EQ(context.Pc, kBase + 8);
  EXPECT_EQ(context.X[3], 0u);  // integer registers not asked for
  context.ContextFlags = 0x40000B;
  ASSERT_TRUE(GetThreadContext(thread, &context));
  EXPECT_EQ(context.X[3], 33u);
  context.ContextFlags = 0x10007;  // another machine's flags
  EXPECT_FALSE(GetThreadContext(thread, &context));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  THREAD_BASIC_INFORMATION basics;
  DWORD returned = 0;
  ASSERT_EQ(
      NtQueryInformationThread(thread, ThreadBasicInformation, &basics, sizeof(basics), &returned),
      STATUS_SUCCESS);
  EXPECT_EQ(returned, 48u);
  EXPECT_EQ(basics.TebBaseAddress, 0x31000000u);
  EXPECT_EQ(basics.UniqueThread, tid_);
  EXPECT_EQ(NtQueryInformationThread(thread, ThreadBasicInformation, &basics, 40, &returned),
            STATUS_INFO_LENGTH_MISMATCH);
  uint64_t cycles = 0;
  ASSERT_TRUE(QueryThreadCycleTime(thread, &cycles));
  EXPECT_EQ(cycles, 77u);
  WOW64_CONTEXT x86;
  EXPECT_FALSE(Wow64GetThreadContext(thread, &x86));  // a native thread
  {
    ScopedApiFault fault("SuspendThread", std::to_string(tid_), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SuspendThread(thread), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(EmulatedThreadCountsForTesting(tid_).suspends, 2u);
  (void)CloseHandle(thread);

  // A handle without the suspend right; a Linux thread.
  HANDLE limited = OpenThread(THREAD_QUERY_INFORMATION, false, tid_);
  EXPECT_EQ(SuspendThread(limited), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  (void)CloseHandle(limited);
  HANDLE real = OpenThread(THREAD_ALL_ACCESS, false, GetCurrentThreadId());
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(SuspendThread(real), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  (void)CloseHandle(real);
}

TEST_F(EmulatedThreads, MemoryCallsAnswerFromTheRegionsFirst) {
  PROCESS_MACHINE_INFORMATION machine;
  ASSERT_TRUE(GetProcessInformation(process_, ProcessMachineTypeInfo, &machine, sizeof(machine)));
  EXPECT_EQ(machine.ProcessMachine, IMAGE_FILE_MACHINE_ARM64);

  uint8_t bytes[16] = {};
  size_t got = 0;
  ASSERT_TRUE(ReadProcessMemory(process_, kBase + 0x10, bytes, sizeof(bytes), &got));
  EXPECT_EQ(got, 16u);
  EXPECT_EQ(bytes[0], 0x10);
  // Past the region's end: what lies inside, and a partial copy.
  EXPECT_FALSE(ReadProcessMemory(process_, kBase + 0x1FF8, bytes, sizeof(bytes), &got));
  EXPECT_EQ(got, 8u);
  EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);

  MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(VirtualQueryEx(process_, kBase + 0x1234, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(info.BaseAddress), kBase + 0x1000);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(info.AllocationBase), kBase);
  EXPECT_EQ(info.RegionSize, 0x1000u);
  EXPECT_EQ(info.Type, MEM_IMAGE);
  EXPECT_EQ(info.Protect, PAGE_EXECUTE_READ);
  // The free region below it ends where it starts.
  ASSERT_EQ(VirtualQueryEx(process_, kBase - 0x10000, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize, kBase);

  char16_t name[260];
  const DWORD length = K32GetMappedFileNameW(process_, kBase + 4, name, 260);
  ASSERT_GT(length, 0u);
  WString expected;
  ASSERT_TRUE(DosPathToDevicePath(u"C:\\Windows\\System32\\ntdll.dll", &expected));
  EXPECT_EQ(WString(name, length), expected);
}

TEST_F(EmulatedThreads, StackWalkerFollowsFrameRecords) {
  ResetSymbolHandlerForTesting();
  ASSERT_TRUE(SymInitialize(process_, "", true));
  EXPECT_FALSE(SymInitialize(process_, "", true));  // once per handle
  // Frame records in the region: at 0x1010 {0x1030, ret A}, at 0x1030 {0, ret B}.
  EmulatedRegion stack;
  stack.base = 0x22000000;
  stack.bytes.assign(0x1000, 0);
  const uint64_t records[] = {0x22000030, kBase + 0x100, 0, 0, 0, kBase + 0x200};
  std::memcpy(stack.bytes.data() + 0x10, records, sizeof(records));
  AddEmulatedRegionForTesting(pid_, stack);
  ARM64_NT_CONTEXT context;
  context.Pc = kBase + 8;
  context.Sp = 0x22000000;
  context.Fp = 0x22000010;
  STACKFRAME64 frame;
  frame.AddrPC.Offset = context.Pc;
  frame.AddrStack.Offset = context.Sp;
  frame.AddrFrame.Offset = context.Fp;
  auto read = [](HANDLE process, uint64_t address, void* buffer, uint32_t size,
                 uint32_t* bytes_read) {
    size_t got = 0;
    const bool ok = ReadProcessMemory(process, address, buffer, size, &got);
    *bytes_read = static_cast<uint32_t>(got);
    return ok;
  };
  ASSERT_TRUE(
      StackWalk64(0xAA64, process_, nullptr, &frame, &context, read, nullptr, nullptr, nullptr));
  EXPECT_EQ(frame.AddrPC.Offset, kBase + 8);  // the first call reports the start
  ASSERT_TRUE(
      StackWalk64(0xAA64, process_, nullptr, &frame, &context, read, nullptr, nullptr, nullptr));
  EXPECT_EQ(frame.AddrPC.Offset, kBase + 0x100);
  EXPECT_EQ(context.Sp, 0x22000020u);
  ASSERT_TRUE(
      StackWalk64(0xAA64, process_, nullptr, &frame, &context, read, nullptr, nullptr, nullptr));
  EXPECT_EQ(frame.AddrPC.Offset, kBase + 0x200);
  EXPECT_FALSE(StackWalk64(0xAA64, process_, nullptr, &frame, &context, read, nullptr, nullptr,
                           nullptr));  // the chain ends at frame pointer 0

  uint8_t buffer[4096] = {};
  auto* symbol = reinterpret_cast<SYMBOL_INFOW*>(buffer);
  symbol->MaxNameLen = 100;
  EXPECT_FALSE(SymFromAddrW(process_, kBase, nullptr, symbol));  // no symbol source
  SetSymbolSource([](HANDLE, uint64_t address, WString* name, uint64_t* offset) {
    *name = u"Start";
    *offset = address - kBase;
    return true;
  });
  uint64_t displacement = 0;
  ASSERT_TRUE(SymFromAddrW(process_, kBase + 0x24, &displacement, symbol));
  EXPECT_EQ(WString(symbol->Name, symbol->NameLen), u"Start");
  EXPECT_EQ(displacement, 0x24u);
  SetSymbolSource(nullptr);
  ASSERT_TRUE(SymCleanup(process_));
  EXPECT_FALSE(SymCleanup(process_));
  const auto counts = SymbolHandlerCountsForTesting();
  EXPECT_EQ(counts.initializes, 1u);
  EXPECT_EQ(counts.cleanups, 1u);
  EXPECT_EQ(counts.open, 0u);
}

}  // namespace
}  // namespace winemu

namespace winemu {
namespace {

// The state letter of /proc/<tid>/stat ('t' while traced and stopped).
char LinuxThreadState(DWORD tid) {
  std::ifstream stat("/proc/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(RealThreadHolding, AThreadOfAnotherProcessIsStoppedCountedAndLetGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding another process's thread needs root";
  tktest::ChildProcess child({"held-thread"}, "/");
  const DWORD tid = static_cast<DWORD>(child.pid());
  HANDLE thread = OpenThread(THREAD_ALL_ACCESS, false, tid);
  ASSERT_NE(thread, nullptr);
  // Without the scope a real thread is not held.
  EXPECT_EQ(SuspendThread(thread), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  {
    ScopedRealThreadHolding holding;
    ASSERT_EQ(SuspendThread(thread), 0u);
    EXPECT_EQ(SuspendThread(thread), 1u);
    EXPECT_EQ(internal::HeldThreadCount(tid), 2u);
    EXPECT_EQ(LinuxThreadState(tid), 't');
    ARM64_NT_CONTEXT context;
    context.ContextFlags = CONTEXT_ARM64_CONTROL;
    ASSERT_TRUE(GetThreadContext(thread, &context));
    EXPECT_NE(context.Pc, 0u);
    EXPECT_NE(context.Sp, 0u);
    EXPECT_FALSE(TerminateThread(thread, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(ResumeThread(thread), 2u);
    EXPECT_EQ(LinuxThreadState(tid), 't');
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(internal::HeldThreadCount(tid), 0u);
    EXPECT_EQ(ResumeThread(thread), 0u);
  }
  // Detached: the child runs on (it still waits for its line).
  EXPECT_NE(LinuxThreadState(tid), 't');
  ARM64_NT_CONTEXT context;
  context.ContextFlags = CONTEXT_ARM64_CONTROL;
  EXPECT_FALSE(GetThreadContext(thread, &context));
  (void)CloseHandle(thread);
}

}  // namespace
}  // namespace winemu
