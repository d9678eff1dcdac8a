#include "winemu/processes/processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "winemu/base/event.h"
#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/handles/system_handles.h"
#include "winemu/processes/launch/process_environment_block.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/process_telemetry.h"
#include "winemu/security/security.h"
#include "winemu/system/console/shell_api.h"

namespace winemu {
namespace {

class ProcessesTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    SetProcessImageHookForTesting(nullptr);
    tktest::SandboxFixture::TearDown();
  }
};

TEST_F(ProcessesTest, OpenProcessRefusesWhatIsNoRunningProcess) {
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  tktest::ChildProcess child({"/bin/sh"}, root_);
  const DWORD pid = child.pid();
  child.Stop();
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, pid), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A thread that is not its process's main thread is no process.
  HANDLE opened = INVALID_HANDLE_VALUE;
  std::thread worker([&opened] {
    opened = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, GetCurrentThreadId());
  });
  worker.join();
  EXPECT_EQ(opened, nullptr);
}

// An open by start key or creation time takes the process those name and
// never another that holds its pid: each row is a key and a time against
// the child's own (read through a plain open), and whether a handle of the
// child is given.
TEST_F(ProcessesTest, OpenOfAKnownStartTakesOnlyThatProcess) {
  tktest::ChildProcess child({"/bin/sh"}, root_);
  const DWORD pid = child.pid();
  uint64_t key = 0;
  uint64_t created = 0;
  {
    ScopedHandle plain(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, pid));
    ASSERT_TRUE(plain);
    ProcessStartKeyInformation info{};
    ASSERT_TRUE(NT_SUCCESS(QueryProcessStartKeyInformation(plain.get(), &info)));
    key = info.ProcessStartKey;
    ASSERT_TRUE(GetProcessTimes(plain.get(), &created, nullptr, nullptr, nullptr));
  }
  ASSERT_EQ(key & 0x3FFFFF, pid & 0x3FFFFF);
  // A key of the same pid one tick later: a later process that took the pid.
  const uint64_t later_start = key + (uint64_t{1} << 22);
  // The child's start with the low bits of another pid.
  const uint64_t other_pid = (key & ~uint64_t{0x3FFFFF}) | ((pid + 1) & 0x3FFFFF);
  struct Case {
    const char* name;
    uint64_t start_key;
    uint64_t creation_time;
    bool opens;
  };
  const Case cases[] = {
      {"its start key", key, 0, true},
      {"its start key and creation time", key, created, true},
      {"its creation time", 0, created, true},
      {"neither known", 0, 0, true},
      {"another creation time (only the saving is lost)", 0, created + 1, true},
      {"the key of a later start under the pid", later_start, 0, false},
      {"the key of a later start, its creation time", later_start, created, false},
      {"the key of another pid", other_pid, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    ScopedHandle opened(OpenStartedProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, pid,
                                           c.start_key, c.creation_time));
    if (!c.opens) {
      EXPECT_FALSE(opened);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
      continue;
    }
    ASSERT_TRUE(opened);
    EXPECT_EQ(GetProcessId(opened.get()), pid);
    ProcessStartKeyInformation info{};
    ASSERT_TRUE(NT_SUCCESS(QueryProcessStartKeyInformation(opened.get(), &info)));
    EXPECT_EQ(info.ProcessStartKey, key);
  }
  // Once the child has gone, its own key opens nothing.
  child.Stop();
  EXPECT_EQ(OpenStartedProcess(PROCESS_QUERY_LIMITED_INFORMATION, pid, key, created), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessesTest, HandleOutlivesItsProcess) {
  tktest::ChildProcess child({"/bin/sh"}, root_);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, false, child.pid());
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(GetProcessId(process), child.pid());
  PROCESS_BASIC_INFORMATION basic{};
  ASSERT_EQ(
      NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof(basic), nullptr),
      STATUS_SUCCESS);
  EXPECT_EQ(basic.PebBaseAddress, kPeb64Address);
  EXPECT_EQ(basic.UniqueProcessId, child.pid());
  EXPECT_EQ(basic.InheritedFromUniqueProcessId, GetCurrentProcessId());
  EXPECT_EQ(NtQueryInformationProcess(process, ProcessBasicInformation, &basic, 40, nullptr),
            STATUS_INFO_LENGTH_MISMATCH);
  child.Stop();
  // The pid may be reused at once; the handle still names the old process.
  ASSERT_EQ(
      NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof(basic), nullptr),
      STATUS_SUCCESS);
  EXPECT_EQ(basic.PebBaseAddress, 0u);
  uint8_t peb[16];
  size_t read = 99;
  EXPECT_FALSE(ReadProcessMemory(process, kPeb64Address, peb, sizeof(peb), &read));
  EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
  EXPECT_EQ(read, 0u);
  CloseHandle(process);
}

// One handle queried again and again (its maps file stays open) sees each
// change of the address space, and nothing once its process has gone.
TEST_F(ProcessesTest, KeptHandleSeesTheLiveAddressSpace) {
  HANDLE own = OpenProcess(PROCESS_QUERY_INFORMATION, false, GetCurrentProcessId());
  ASSERT_NE(own, nullptr);
  void* block =
      ::mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  const auto base = reinterpret_cast<uint64_t>(block);
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_EQ(VirtualQueryEx(own, base + 4096, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, MEM_COMMIT);
  EXPECT_EQ(info.Protect, PAGE_READWRITE);
  ASSERT_EQ(::mprotect(reinterpret_cast<char*>(block) + 4096, 4096, PROT_READ | PROT_EXEC), 0);
  ASSERT_EQ(VirtualQueryEx(own, base + 4096, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.Protect, PAGE_EXECUTE_READ);
  EXPECT_EQ(info.RegionSize, 4096u);
  ASSERT_EQ(::mprotect(block, 3 * 4096, PROT_NONE), 0);
  ASSERT_EQ(VirtualQueryEx(own, base + 4096, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, MEM_RESERVE);
  EXPECT_EQ(reinterpret_cast<uint64_t>(info.AllocationBase), base);
  ASSERT_EQ(::munmap(block, 3 * 4096), 0);
  CloseHandle(own);

  tktest::ChildProcess child({"/bin/sh"}, root_);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, false, child.pid());
  ASSERT_NE(process, nullptr);
  ASSERT_EQ(VirtualQueryEx(process, 0x10000, &info, sizeof(info)), sizeof(info));
  child.Stop();
  EXPECT_EQ(VirtualQueryEx(process, 0x10000, &info, sizeof(info)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(process);
}

TEST_F(ProcessesTest, AccessRightsAreChecked) {
  tktest::ChildProcess child({"/bin/sh"}, root_);
  HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, child.pid());
  ASSERT_NE(limited, nullptr);
  uint8_t byte = 0;
  EXPECT_FALSE(ReadProcessMemory(limited, kPeb64Address, &byte, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE copy = nullptr;
  EXPECT_FALSE(DuplicateHandle(limited, reinterpret_cast<HANDLE>(DescriptorHandleValue(0)),
                               GetCurrentProcess(), &copy, 0, false, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(limited);
  SetProtectedProcessForTesting(child.pid(), true);
  EXPECT_EQ(OpenProcess(PROCESS_VM_READ, false, child.pid()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE most = OpenProcess(MAXIMUM_ALLOWED, false, child.pid());
  ASSERT_NE(most, nullptr);
  EXPECT_FALSE(ReadProcessMemory(most, kPeb64Address, &byte, 1, nullptr));
  CloseHandle(most);
  SetProtectedProcessForTesting(child.pid(), false);
}

// The pid the kernel reads from a pidfd (-1 once its process is gone).
long PidOfPidfd(uint64_t fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("Pid:", 0) == 0) return std::stol(line.substr(4));
  }
  return 0;
}

TEST_F(ProcessesTest, KernelProcessHandleIsThePidfdOfTheProcess) {
  tktest::ChildProcess child({"/bin/sh"}, root_);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, child.pid());
  ASSERT_NE(process, nullptr);
  const uint64_t fd = KernelProcessHandle(process);
  ASSERT_NE(fd, 0u);
  EXPECT_EQ(PidOfPidfd(fd), static_cast<long>(child.pid()));
  child.Stop();
  EXPECT_EQ(PidOfPidfd(fd), -1);  // it names the ended process, not the pid
  CloseHandle(process);
  EXPECT_EQ(::fcntl(static_cast<int>(fd), F_GETFD), -1);  // closed with its handle

  // This process: its pseudo-handle and a handle of its own pid name it
  // through one kept pidfd.
  HANDLE own = OpenProcess(PROCESS_QUERY_INFORMATION, false, GetCurrentProcessId());
  ASSERT_NE(own, nullptr);
  const uint64_t self = KernelProcessHandle(GetCurrentProcess());
  ASSERT_NE(self, 0u);
  EXPECT_EQ(KernelProcessHandle(own), self);
  CloseHandle(own);
  EXPECT_EQ(PidOfPidfd(KernelProcessHandle(GetCurrentProcess())),
            static_cast<long>(GetCurrentProcessId()));

  // No query right, no process handle, no handle: nothing to name.
  tktest::ChildProcess other({"/bin/sh"}, root_);
  HANDLE sync = OpenProcess(SYNCHRONIZE, false, other.pid());
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(KernelProcessHandle(sync), 0u);
  CloseHandle(sync);
  HANDLE event = CreateEventW(nullptr, true, false, nullptr);
  EXPECT_EQ(KernelProcessHandle(event), 0u);
  CloseHandle(event);
  EXPECT_EQ(KernelProcessHandle(nullptr), 0u);
}

TEST_F(ProcessesTest, SyntheticBlockReads) {
  tktest::ChildProcess child({"/bin/sh", "x y"}, root_);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, false, child.pid());
  ASSERT_NE(process, nullptr);
  uint8_t peb[736];
  size_t read = 0;
  ASSERT_TRUE(ReadProcessMemory(process, kPeb64Address, peb, sizeof(peb), &read));
  uint64_t parameters = 0;
  std::memcpy(&parameters, peb + 0x20, 8);
  EXPECT_EQ(parameters, kParameters64Address);
  uint8_t block[240];
  ASSERT_TRUE(ReadProcessMemory(process, parameters, block, sizeof(block), &read));
  uint16_t length = 0;
  uint64_t text = 0;
  std::memcpy(&length, block + 0x70, 2);
  std::memcpy(&text, block + 0x78, 8);
  std::vector<char16_t> line(length / 2 + 1);
  ASSERT_TRUE(ReadProcessMemory(process, text, line.data(), length + 2, &read));
  EXPECT_EQ(WString(line.data()), BuildWindowsCommandLine(child.args()));
  // A read past the end of a text is partial.
  std::vector<char16_t> more(line.size() + 8);
  EXPECT_FALSE(ReadProcessMemory(process, text, more.data(), more.size() * 2, &read));
  EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
  EXPECT_EQ(read, length + 2u);
  // Between the parts of the block there is nothing.
  EXPECT_FALSE(ReadProcessMemory(process, kPeb64Address + 0x900, peb, 8, &read));
  CloseHandle(process);
}

TEST_F(ProcessesTest, WrittenParametersReadBackAndTextsStayLive) {
  tktest::ChildProcess child({"/bin/sh"}, root_);
  HANDLE process = OpenProcess(
      PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_VM_OPERATION, false,
      child.pid());
  ASSERT_NE(process, nullptr);
  uint8_t block[240];
  ASSERT_TRUE(ReadProcessMemory(process, kParameters64Address, block, sizeof(block), nullptr));
  const uint64_t handle = 0x20000abc;
  std::memcpy(block + 0x28, &handle, 8);
  ASSERT_TRUE(WriteProcessMemory(process, kParameters64Address, block, sizeof(block), nullptr));
  // The written field is kept; the fields made from /proc still follow it.
  SetProcessImageHookForTesting([](uint64_t, uint64_t, ProcessImageFacts& facts) {
    facts.current_directory = u"C:\\moved\\";
  });
  uint8_t again[240];
  ASSERT_TRUE(ReadProcessMemory(process, kParameters64Address, again, sizeof(again), nullptr));
  uint64_t read_handle = 0;
  uint16_t cwd_length = 0;
  std::memcpy(&read_handle, again + 0x28, 8);
  std::memcpy(&cwd_length, again + 0x38, 2);
  EXPECT_EQ(read_handle, handle);
  EXPECT_EQ(cwd_length, 18u);
  // A write that does not fit one part is refused.
  EXPECT_FALSE(WriteProcessMemory(process, kParameters64Address + 0x430, block, 64, nullptr));
  CloseHandle(process);
}

// The directory text as a reader of the parameters finds it: its counted
// string in the parameters, then the text it points to.
WString DirectoryThroughParameters(HANDLE process) {
  uint16_t length = 0;
  uint64_t address = 0;
  EXPECT_TRUE(ReadProcessMemory(process, kParameters64Address + 0x38, &length, 2, nullptr));
  EXPECT_TRUE(ReadProcessMemory(process, kParameters64Address + 0x40, &address, 8, nullptr));
  WString text(length / 2, u'\0');
  EXPECT_TRUE(length == 0 || ReadProcessMemory(process, address, text.data(), length, nullptr));
  return text;
}

TEST_F(ProcessesTest, CurrentDirectoryQueryGivesWhatTheParametersHold) {
  ASSERT_TRUE(std::filesystem::create_directories(root_ + "/work dir"));
  tktest::ChildProcess child({"/bin/sh"}, root_ + "/work dir");
  HANDLE process = OpenProcess(
      PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_VM_OPERATION, false,
      child.pid());
  ASSERT_NE(process, nullptr);
  WString directory;
  ASSERT_TRUE(QueryProcessCurrentDirectory(process, &directory));
  EXPECT_EQ(directory, u"C:\\work dir\\");
  EXPECT_EQ(directory, DirectoryThroughParameters(process));

  // A written character and a hook's directory are what a reader of the
  // parameters sees, so the query gives them too.
  const char16_t upper = u'W';
  ASSERT_TRUE(
      WriteProcessMemory(process, kCurrentDirectory64Address + 6, &upper, sizeof(upper), nullptr));
  ASSERT_TRUE(QueryProcessCurrentDirectory(process, &directory));
  EXPECT_EQ(directory, u"C:\\Work dir\\");
  SetProcessImageHookForTesting([](uint64_t, uint64_t, ProcessImageFacts& facts) {
    facts.current_directory = u"D:\\elsewhere\\";
    facts.current_directory64_address = kCurrentDirectory64Address + 0x100;
  });
  ASSERT_TRUE(QueryProcessCurrentDirectory(process, &directory));
  EXPECT_EQ(directory, u"D:\\elsewhere\\");
  EXPECT_EQ(directory, DirectoryThroughParameters(process));
  SetProcessImageHookForTesting(nullptr);

  HANDLE query_only = OpenProcess(PROCESS_QUERY_INFORMATION, false, child.pid());
  ASSERT_NE(query_only, nullptr);
  EXPECT_FALSE(QueryProcessCurrentDirectory(query_only, &directory));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(query_only);

  // Ended: nothing is given, even where the pid names a new process.
  child.Stop();
  directory = u"kept";
  EXPECT_FALSE(QueryProcessCurrentDirectory(process, &directory));
  EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
  EXPECT_EQ(directory, u"kept");
  CloseHandle(process);
}

TEST_F(ProcessesTest, RealMemoryOfTheOwnProcess) {
  const char secret[] = "read me through the process";
  char copy[sizeof(secret)] = {};
  size_t read = 0;
  ASSERT_TRUE(ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<uintptr_t>(secret), copy,
                                sizeof(copy), &read));
  EXPECT_STREQ(copy, secret);
  EXPECT_FALSE(ReadProcessMemory(GetCurrentProcess(), 8, copy, 4, &read));
  EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
}

TEST_F(ProcessesTest, ChildOfForkKnowsItsOwnId) {
  // The id is kept once asked; a child of fork() must not answer with its
  // parent's.
  const DWORD parent = GetCurrentProcessId();
  ASSERT_EQ(parent, static_cast<DWORD>(::getpid()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool own =
        GetCurrentProcessId() == static_cast<DWORD>(::getpid()) && GetCurrentProcessId() != parent;
    ::_exit(own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(GetCurrentProcessId(), parent);
}

TEST_F(ProcessesTest, CommittedReadIsAllOrNothing) {
  // Three pages: readable, readable, then none; a window in the first two
  // is read in one step, one that reaches the third is left to the
  // region-by-region calls.
  constexpr size_t kPage = 4096;
  auto* block = static_cast<uint8_t*>(
      ::mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(block, MAP_FAILED);
  for (size_t i = 0; i < 2 * kPage; ++i) block[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(::mprotect(block + 2 * kPage, kPage, PROT_NONE), 0);
  const auto base = reinterpret_cast<uint64_t>(block);
  HANDLE both =
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, false, GetCurrentProcessId());
  HANDLE read_only = OpenProcess(PROCESS_VM_READ, false, GetCurrentProcessId());
  HANDLE query_only = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, GetCurrentProcessId());
  ASSERT_NE(both, nullptr);
  ASSERT_NE(read_only, nullptr);
  ASSERT_NE(query_only, nullptr);
  const struct {
    const char* name;
    HANDLE process;
    uint64_t offset;
    bool read;
  } cases[] = {
      {"inside one page", both, 100, true},
      {"across two readable pages", both, kPage - 64, true},
      {"into the page without access", both, 2 * kPage - 64, false},
      {"without the query right", read_only, 100, false},
      {"without the read right", query_only, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> window(128, 0xEE);
    EXPECT_EQ(ReadCommittedMemory(c.process, base + c.offset, window.data(), window.size()),
              c.read);
    if (c.read) {
      EXPECT_EQ(std::memcmp(window.data(), block + c.offset, window.size()), 0);
    }
  }
  // The synthetic block is the calls' own to answer.
  uint8_t byte = 0;
  EXPECT_FALSE(ReadCommittedMemory(both, kPeb64Address, &byte, 1));
  CloseHandle(both);
  CloseHandle(read_only);
  CloseHandle(query_only);
  ASSERT_EQ(::munmap(block, 3 * kPage), 0);
}

TEST_F(ProcessesTest, DescriptorsOfAChildAreItsHandles) {
  tktest::ChildProcess child({"/bin/sh"}, root_);
  HANDLE process =
      OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION, false, child.pid());
  ASSERT_NE(process, nullptr);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(process, reinterpret_cast<HANDLE>(DescriptorHandleValue(0)),
                              GetCurrentProcess(), &copy, 0, false, DUPLICATE_SAME_ACCESS));
  uint8_t buffer[512];
  DWORD needed = 0;
  EXPECT_EQ(NtQueryObject(copy, ObjectTypeInformation, buffer, 8, &needed),
            STATUS_INFO_LENGTH_MISMATCH);
  ASSERT_EQ(NtQueryObject(copy, ObjectTypeInformation, buffer, sizeof(buffer), &needed),
            STATUS_SUCCESS);
  const auto* type = reinterpret_cast<const OBJECT_TYPE_INFORMATION*>(buffer);
  EXPECT_EQ(WString(type->TypeName.Buffer, type->TypeName.Length / 2), u"File");
  EXPECT_EQ(type->TypeIndex, ObjectTypeIndexByName(u"File"));
  CloseHandle(copy);
  EXPECT_FALSE(DuplicateHandle(process, reinterpret_cast<HANDLE>(DescriptorHandleValue(900)),
                               GetCurrentProcess(), &copy, 0, false, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // The system handle table lists the child's descriptors under its full id.
  DWORD size = 0;
  std::vector<uint8_t> table;
  NTSTATUS status;
  do {
    table.resize(size + 4096);
    status = NtQuerySystemInformation(SystemExtendedHandleInformation, table.data(),
                                      static_cast<DWORD>(table.size()), &size);
  } while (status == STATUS_INFO_LENGTH_MISMATCH);
  ASSERT_EQ(status, STATUS_SUCCESS);
  const auto* info = reinterpret_cast<const SYSTEM_HANDLE_INFORMATION_EX*>(table.data());
  int child_entries = 0;
  for (uint64_t i = 0; i < info->NumberOfHandles; ++i) {
    if (info->Handles[i].UniqueProcessId == child.pid()) ++child_entries;
  }
  EXPECT_GE(child_entries, 3);
  CloseHandle(process);
}

TEST_F(ProcessesTest, LegacyHandleTableCutsIdsTo16Bits) {
  DWORD needed = 0;
  EXPECT_EQ(NtQuerySystemInformation(SystemHandleInformation, nullptr, 0, &needed),
            STATUS_INFO_LENGTH_MISMATCH);
  std::vector<uint8_t> table(needed + 65536);
  ASSERT_EQ(NtQuerySystemInformation(SystemHandleInformation, table.data(),
                                     static_cast<DWORD>(table.size()), &needed),
            STATUS_SUCCESS);
  const auto* info = reinterpret_cast<const SYSTEM_HANDLE_INFORMATION*>(table.data());
  bool found = false;
  for (uint32_t i = 0; i < info->NumberOfHandles; ++i) {
    found |= info->Handles[i].UniqueProcessId == static_cast<uint16_t>(GetCurrentProcessId());
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(99), table.data(), 64,
                                     &needed),
            STATUS_INVALID_INFO_CLASS);
}

TEST_F(ProcessesTest, ThreadsKnowTheirProcess) {
  HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, false, GetCurrentThreadId());
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(GetProcessIdOfThread(thread), GetCurrentProcessId());
  EXPECT_EQ(GetThreadId(thread), GetCurrentThreadId());
  CloseHandle(thread);
  EXPECT_EQ(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, false, 0), nullptr);
  EXPECT_EQ(GetProcessIdOfThread(GetCurrentThread()), GetCurrentProcessId());
}

TEST_F(ProcessesTest, Wow64MachinesOfProcesses) {
  uint16_t machine = 1, native = 0;
  ASSERT_TRUE(IsWow64Process2(GetCurrentProcess(), &machine, &native));
  EXPECT_EQ(machine, IMAGE_FILE_MACHINE_UNKNOWN);
  EXPECT_TRUE(native == IMAGE_FILE_MACHINE_AMD64 || native == IMAGE_FILE_MACHINE_ARM64);
  uint64_t peb32 = 1;
  ASSERT_EQ(NtQueryInformationProcess(GetCurrentProcess(), ProcessWow64Information, &peb32,
                                      sizeof(peb32), nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(peb32, 0u);
}

}  // namespace
}  // namespace winemu

namespace winemu {
namespace {

TEST_F(ProcessesTest, DesktopOfTheParametersIsEmptyUnlessTheHookNamesOne) {
  const DWORD self = GetCurrentProcessId();
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, false, self);
  ASSERT_NE(process, nullptr);
  const std::pair<WString, uint16_t> cases[] = {{u"", 0}, {u"WinSta0\\Winlogon", 32}};
  for (const auto& [desktop, length] : cases) {
    SetProcessImageHookForTesting(
        [self, desktop = desktop](uint64_t, uint64_t, ProcessImageFacts& facts) {
          if (facts.pid == self) facts.desktop_info = desktop;
        });
    uint8_t parameters[0xD0];
    ASSERT_TRUE(
        ReadProcessMemory(process, kParameters64Address, parameters, sizeof(parameters), nullptr));
    uint16_t stored = 0;
    uint64_t address = 0;
    std::memcpy(&stored, parameters + 0xC0, sizeof(stored));
    std::memcpy(&address, parameters + 0xC8, sizeof(address));
    EXPECT_EQ(stored, length);
    EXPECT_EQ(address, kDesktopInfo64Address);
    std::vector<char16_t> text(desktop.size() + 1, u'?');
    ASSERT_TRUE(ReadProcessMemory(process, address, text.data(), text.size() * 2, nullptr));
    EXPECT_EQ(WString(text.data()), desktop);
  }
  CloseHandle(process);
}

TEST_F(ProcessesTest, VirtualQueryExDescribesTheSyntheticBlockPageByPage) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, false, GetCurrentProcessId());
  ASSERT_NE(process, nullptr);
  for (const uint64_t address :
       {kPeb64Address + 0x20, kParameters64Address + 0xC8, kDesktopInfo64Address + 0x1234}) {
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQueryEx(process, address, &info, sizeof(info)), sizeof(info));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(info.BaseAddress), address & ~uint64_t{0xFFF});
    EXPECT_EQ(info.RegionSize, 0x1000u);
    EXPECT_EQ(info.State, MEM_COMMIT);
    EXPECT_EQ(info.Protect, PAGE_READONLY);
    EXPECT_EQ(info.Type, MEM_PRIVATE);
  }
  CloseHandle(process);
}

}  // namespace
}  // namespace winemu
