#include "platform/process/process_dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "platform/process/process_modules.h"
#include "platform/process/process_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/event.h"
#include "winemu/processes/modules/modules.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/processes.h"
#include "winemu/security/security_sddl.h"
#include "winemu/security/security_store.h"

namespace {

using namespace PlatformProcesses;

// Reads a minidump back: its streams, modules and memory ranges.
class DumpReader {
 public:
  explicit DumpReader(const std::string& linux_path) {
    std::ifstream in(linux_path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
  }
  template <typename T>
  T At(size_t offset) const {
    T value{};
    if (offset + sizeof(T) <= bytes_.size()) std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  bool Valid() const {
    return bytes_.size() >= 32 && At<uint32_t>(0) == winemu::kMiniDumpSignature;
  }
  // The offset of a stream, 0 when the dump has none.
  size_t Stream(uint32_t type) const {
    const uint32_t count = At<uint32_t>(8);
    const uint32_t directory = At<uint32_t>(12);
    for (uint32_t i = 0; i < count; ++i) {
      if (At<uint32_t>(directory + i * 12) == type) return At<uint32_t>(directory + i * 12 + 8);
    }
    return 0;
  }
  std::vector<std::pair<uint64_t, WString>> Modules() const {
    std::vector<std::pair<uint64_t, WString>> modules;
    const size_t at = Stream(winemu::ModuleListStream);
    const uint32_t count = At<uint32_t>(at);
    for (uint32_t i = 0; i < count; ++i) {
      const size_t entry = at + 4 + i * 108;
      const uint32_t name = At<uint32_t>(entry + 20);
      const uint32_t length = At<uint32_t>(name);
      WString text(length / 2, u'\0');
      std::memcpy(text.data(), bytes_.data() + name + 4, length);
      modules.emplace_back(At<uint64_t>(entry), text);
    }
    return modules;
  }
  // The dumped bytes at a process address, empty when not dumped.
  std::vector<uint8_t> Memory(uint64_t address, size_t size) const {
    const size_t at = Stream(winemu::Memory64ListStream);
    const uint64_t count = At<uint64_t>(at);
    uint64_t data = At<uint64_t>(at + 8);
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t start = At<uint64_t>(at + 16 + i * 16);
      const uint64_t length = At<uint64_t>(at + 24 + i * 16);
      if (address >= start && address + size <= start + length) {
        const size_t from = static_cast<size_t>(data + (address - start));
        return std::vector<uint8_t>(bytes_.begin() + from, bytes_.begin() + from + size);
      }
      data += length;
    }
    return {};
  }

 private:
  std::vector<char> bytes_;
};

class ProcessDumpTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    winemu::ClearApiFaults();
    winemu::ResetProcessControlForTesting();
    tktest::SandboxFixture::TearDown();
  }
  winemu::HANDLE OpenForDump(uint32_t pid) {
    return winemu::OpenProcess(
        winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ | winemu::PROCESS_DUP_HANDLE,
        false, pid);
  }
};

TEST_F(ProcessDumpTest, ADumpByPidHoldsTheModulesAndMemoryInAProtectedFile) {
  tktest::SleepingChild child;
  ASSERT_EQ(DumpProcessByPid(child.pid(), u"C:\\child.dmp", nullptr), kStatusSuccess);
  DumpReader dump(root_ + "/child.dmp");
  ASSERT_TRUE(dump.Valid());
  EXPECT_EQ(dump.At<uint64_t>(24), kProcessDumpType);
  const size_t misc = dump.Stream(winemu::MiscInfoStream);
  ASSERT_NE(misc, 0u);
  EXPECT_EQ(dump.At<uint32_t>(misc + 8), child.pid());
  // The executable's image, with its header bytes in the dumped memory.
  uint64_t base = 0;
  for (const auto& [module_base, name] : dump.Modules()) {
    if (name == tktest::SleepImagePath()) base = module_base;
  }
  ASSERT_NE(base, 0u);
  EXPECT_EQ(dump.Memory(base, 4), (std::vector<uint8_t>{0x7F, 'E', 'L', 'F'}));

  winemu::PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(winemu::GetNamedSecurityInfoW(u"C:\\child.dmp", winemu::SE_FILE_OBJECT,
                                          winemu::DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                          nullptr, nullptr, &descriptor),
            0u);
  char16_t* text = nullptr;
  ASSERT_TRUE(winemu::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, 1, winemu::DACL_SECURITY_INFORMATION, &text, nullptr));
  const WString sddl = text;
  winemu::LocalFree(text);
  winemu::LocalFree(descriptor);
  EXPECT_EQ(sddl.rfind(u"D:P", 0), 0u) << winemu::Utf16ToUtf8(sddl);
  EXPECT_NE(sddl.find(u"(A;OICI;FA;;;SY)"), WString::npos) << winemu::Utf16ToUtf8(sddl);
  EXPECT_NE(sddl.find(u"(A;OICIIO;FA;;;CO)"), WString::npos) << winemu::Utf16ToUtf8(sddl);
}

TEST_F(ProcessDumpTest, TheResponseActionRefusesAntimalwareProcesses) {
  tktest::SleepingChild child;
  winemu::SetProcessProtectionForTesting(child.pid(), 0x31);  // light, anti-malware signer
  winemu::HANDLE process = OpenForDump(child.pid());
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(WriteProcessDump(process, u"C:\\refused.dmp", nullptr, false, false),
            kStatusNotPermitted);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/refused.dmp"));
  EXPECT_EQ(DumpProcessByPid(child.pid(), u"C:\\attempted.dmp", nullptr), kStatusSuccess);
  EXPECT_TRUE(DumpReader(root_ + "/attempted.dmp").Valid());

  // Without process protection on the system the check passes.
  winemu::SetProcessProtectionClassMissingForTesting(true);
  EXPECT_EQ(WriteProcessDump(process, u"C:\\plain.dmp", nullptr, false, false), kStatusSuccess);
  EXPECT_TRUE(DumpReader(root_ + "/plain.dmp").Valid());
  winemu::CloseHandle(process);
}

TEST_F(ProcessDumpTest, FailuresAreReported) {
  tktest::SleepingChild child;
  winemu::HANDLE process = OpenForDump(child.pid());
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(WriteProcessDump(nullptr, u"C:\\x.dmp", nullptr, true, false), kStatusInvalidParameter);
  {
    tktest::LogCapture log(kLogError);
    EXPECT_EQ(WriteProcessDump(process, u"C:\\missing\\x.dmp", nullptr, true, false),
              kStatusFileWriteFailed);
    EXPECT_EQ(log.Count(kLogError, "Failed to open dump file"), 1u);
    EXPECT_EQ(log.Count(kLogError, "C:\\missing\\x.dmp"), 1u);
  }
  {
    winemu::ScopedApiFault fault("GetProcAddress", "MiniDumpWriteDump",
                                 winemu::ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(WriteProcessDump(process, u"C:\\x.dmp", nullptr, true, false),
              kStatusInvalidOrUnloadableFunction);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/x.dmp"));
  }
  child.Kill();
  EXPECT_EQ(WriteProcessDump(process, u"C:\\ended.dmp", nullptr, true, false),
            kStatusExternalFailure);
  winemu::CloseHandle(process);
  EXPECT_EQ(DumpProcessByPid(child.pid(), u"C:\\gone.dmp", nullptr),
            kStatusRequestedProcessWasNotFound);
}

// A dump given a cancel event stops at its next chunk once the event is
// signalled, and runs to its end while it is not.
TEST_F(ProcessDumpTest, ASignalledCancelEventEndsTheDumpAtItsNextChunk) {
  tktest::SleepingChild child;
  winemu::HANDLE process = OpenForDump(child.pid());
  ASSERT_NE(process, nullptr);
  winemu::HANDLE cancel = winemu::CreateEventW(nullptr, true, false, nullptr);
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(WriteProcessDump(process, u"C:\\whole.dmp", nullptr, true, false, cancel),
            kStatusSuccess);
  EXPECT_TRUE(DumpReader(root_ + "/whole.dmp").Valid());
  int chunks = 0;
  winemu::SetMiniDumpCopyHookForTesting([&](uint64_t) {
    if (++chunks == 2) (void)winemu::SetEvent(cancel);
  });
  EXPECT_EQ(WriteProcessDump(process, u"C:\\cut.dmp", nullptr, true, false, cancel),
            kStatusCanceled);
  winemu::SetMiniDumpCopyHookForTesting(nullptr);
  EXPECT_EQ(chunks, 2) << "no chunk copied after the cancel";
  winemu::CloseHandle(cancel);
  winemu::CloseHandle(process);
}

// This process's resident memory in bytes.
uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A child holding a written region of `bytes` (python3 fills it), ended and
// reaped by the destructor.
class LargeChild {
 public:
  explicit LargeChild(size_t bytes) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const std::string code = "import sys, time\nb = bytearray(b'\\x5a') * " +
                             std::to_string(bytes) +
                             "\nsys.stdout.write('r')\nsys.stdout.flush()\ntime.sleep(3600)\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ready[1], 1);
      ::execl("/usr/bin/python3", "python3", "-c", code.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char byte = 0;
    held_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'r';
    ::close(ready[0]);
  }
  ~LargeChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)::waitpid(pid_, nullptr, 0);
  }
  LargeChild(const LargeChild&) = delete;
  LargeChild& operator=(const LargeChild&) = delete;
  bool held() const { return held_; }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// The full-memory dump of a process holding far more memory than the
// writer's piece is written piece by piece: the dumper's own memory grows
// by a few pieces at most, never by the process's size, and the region is
// in the file whole.
TEST_F(ProcessDumpTest, AFullDumpOfALargeProcessIsWrittenInBoundedPieces) {
  constexpr size_t kRegion = size_t{192} << 20;
  LargeChild child(kRegion);
  ASSERT_TRUE(child.held());
  winemu::HANDLE process = OpenForDump(child.pid());
  ASSERT_NE(process, nullptr);
  const uint64_t before = ResidentBytes();
  uint64_t peak = before;
  uint64_t pieces = 0;
  winemu::SetMiniDumpCopyHookForTesting([&](uint64_t) {
    ++pieces;
    peak = std::max(peak, ResidentBytes());
  });
  const NimboStatus written = WriteProcessDump(process, u"C:\\large.dmp", nullptr, true, false);
  winemu::SetMiniDumpCopyHookForTesting(nullptr);
  winemu::CloseHandle(process);
  ASSERT_EQ(written, kStatusSuccess);
  const uint64_t dumped = std::filesystem::file_size(root_ + "/large.dmp");
  EXPECT_GT(dumped, kRegion);
  EXPECT_GE(pieces, kRegion >> 20);
  EXPECT_LT(peak - before, uint64_t{48} << 20) << "bytes the dumper's memory grew by";
  std::filesystem::remove(root_ + "/large.dmp");
}

}  // namespace
