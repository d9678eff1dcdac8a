#include "platform/process/process_modules.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "core/logging/log_capture_test_util.h"
#include "platform/hashing/file_hashes.h"
#include "platform/hashing/hash.h"
#include "platform/process/process_info.h"
#include "platform/process/process_test_util.h"
#include "winemu/base/api_faults.h"
#include "winemu/processes/processes.h"

namespace {

using namespace PlatformProcesses;
namespace Part = ProcessInfoPart;

bool EndsWith(const WString& text, const WString& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::shared_ptr<ProcessModuleInfo> FindModule(const ProcessInfo& info, const WString& tail) {
  for (const auto& m : info.modules) {
    if (EndsWith(m->path, tail)) return m;
  }
  return nullptr;
}

class ProcessModulesTest : public ::testing::Test {
 protected:
  void TearDown() override { winemu::ClearApiFaults(); }
};

TEST_F(ProcessModulesTest, ListsTheExecutableFirstThenItsLibraries) {
  tktest::SleepingChild child;
  ProcessInfo info;
  info.pid = child.pid();
  ASSERT_EQ(GetProcessInfo(info, Part::Names | Part::Modules, nullptr), kStatusSuccess);
  ASSERT_GE(info.modules.size(), 2u);
  EXPECT_EQ(info.modules[0]->path, tktest::SleepImagePath());
  EXPECT_GT(info.modules[0]->baseAddress, 0u);
  EXPECT_GT(info.modules[0]->size, 0u);
  const auto libc = FindModule(info, u"libc.so.6");
  ASSERT_NE(libc, nullptr);
  EXPECT_EQ(libc->path.rfind(u"Z:\\", 0), 0u);
  EXPECT_TRUE(libc->md5.empty()) << "no digest asked for";
  EXPECT_EQ(libc->image->Path(), libc->path);
}

TEST_F(ProcessModulesTest, RefusalsOfTheOpen) {
  ProcessInfo idle;
  EXPECT_EQ(AttachModuleInfo(idle, nullptr, true, false, false, false),
            kStatusRequestedInformationIsNotAvailableInThe);
  tktest::SleepingChild child;
  winemu::SetProtectedProcessForTesting(child.pid(), true);
  ProcessInfo info;
  info.pid = child.pid();
  {
    tktest::LogCapture log;
    EXPECT_EQ(AttachModuleInfo(info, nullptr, true, false, false, false), kStatusNotPermitted);
    EXPECT_EQ(log.Count(kLogError, "Invalid handle"), 0u);
  }
  winemu::SetProtectedProcessForTesting(child.pid(), false);
  child.Kill();
  // A process that has ended since it was listed fails without an error line.
  tktest::LogCapture log;
  EXPECT_EQ(AttachModuleInfo(info, nullptr, true, false, false, false), kStatusExternalFailure);
  EXPECT_EQ(log.Count(kLogError, "Invalid handle"), 0u);
  EXPECT_EQ(log.Count(kLogDebug, "Invalid handle for pid="), 1u);
}

TEST_F(ProcessModulesTest, AFailingSnapshotIsTriedTenTimes) {
  tktest::SleepingChild child;
  ProcessInfo info;
  info.pid = child.pid();
  const std::string pid = std::to_string(child.pid());
  {
    winemu::ScopedApiFault fault("CreateToolhelp32Snapshot", pid, winemu::ERROR_PARTIAL_COPY, 9);
    EXPECT_EQ(AttachModuleInfo(info, nullptr, true, false, false, false), kStatusSuccess);
    EXPECT_FALSE(info.modules.empty());
  }
  winemu::ScopedApiFault fault("CreateToolhelp32Snapshot", pid, winemu::ERROR_PARTIAL_COPY, 10);
  tktest::LogCapture log;
  EXPECT_EQ(AttachModuleInfo(info, nullptr, true, false, false, false), kStatusExternalFailure);
  EXPECT_EQ(log.Count(kLogDebug, "Unable to list modules for pid=" + pid), 1u);
}

TEST_F(ProcessModulesTest, OneCacheSharesOneImagePerPathAndKeepsItsDigests) {
  tktest::SleepingChild first;
  tktest::SleepingChild second;
  auto cache = std::make_shared<OsUtils::ProcessInfoCache>();
  ProcessInfo a, b;
  a.pid = first.pid();
  b.pid = second.pid();
  ASSERT_EQ(GetProcessInfo(a, Part::ModulesWithPe, cache), kStatusSuccess);
  ASSERT_EQ(GetProcessInfo(b, Part::ModulesWithPe | Part::ModuleSha256, cache), kStatusSuccess);
  const auto libc_a = FindModule(a, u"libc.so.6");
  const auto libc_b = FindModule(b, u"libc.so.6");
  ASSERT_NE(libc_a, nullptr);
  ASSERT_NE(libc_b, nullptr);
  EXPECT_EQ(libc_a->image, libc_b->image);
  EXPECT_TRUE(libc_a->image->Loaded());
  EXPECT_TRUE(libc_b->sha256.empty()) << "the cached image was made without digests";

  // Without the cache every module has its own image with its digests.
  ProcessInfo c;
  c.pid = first.pid();
  ASSERT_EQ(GetProcessInfo(c, Part::Modules | Part::ModuleSha256 | Part::ModuleMd5, cache),
            kStatusSuccess);
  const auto libc_c = FindModule(c, u"libc.so.6");
  ASSERT_NE(libc_c, nullptr);
  EXPECT_NE(libc_c->image, libc_a->image);
  FileHashes expected;
  ASSERT_EQ(Hash::HashFileWithEaCache(libc_c->path, expected, true, false, true), kStatusSuccess);
  EXPECT_EQ(libc_c->sha256, expected.sha256);
  EXPECT_EQ(libc_c->md5, expected.md5);
  EXPECT_EQ(libc_c->sha256.size(), 64u);
  EXPECT_TRUE(libc_c->sha1.empty());
}

// A range whose second half is an inaccessible page, read from a process.
class RemoteMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    block_ = static_cast<uint8_t*>(
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(block_, MAP_FAILED);
    for (size_t i = 0; i < page_; ++i) block_[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(mprotect(block_ + page_, page_, PROT_NONE), 0);
    process_ = winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ,
                                   false, winemu::GetCurrentProcessId());
    ASSERT_NE(process_, nullptr);
  }
  void TearDown() override {
    winemu::CloseHandle(process_);
    munmap(block_, 2 * page_);
  }
  uint64_t Address(size_t offset = 0) const { return reinterpret_cast<uintptr_t>(block_) + offset; }

  size_t page_ = 0;
  uint8_t* block_ = nullptr;
  winemu::HANDLE process_ = nullptr;
};

TEST_F(RemoteMemoryTest, UnreadablePagesEndTheReadOrReadAsZeros) {
  const std::vector<uint8_t> first(block_, block_ + page_);
  struct Case {
    bool zero_fill, strict;
    size_t size;
  };
  const Case cases[] = {{false, false, page_}, {true, false, 2 * page_}, {false, true, page_}};
  for (const Case& c : cases) {
    std::vector<uint8_t> out(5, 0xEE);
    ASSERT_EQ(ReadRemoteMemory(process_, Address(), out, 2 * page_, c.zero_fill, c.strict),
              kStatusSuccess);
    ASSERT_EQ(out.size(), c.size);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin()));
    if (c.zero_fill) {
      EXPECT_TRUE(std::all_of(out.begin() + page_, out.end(), [](uint8_t b) { return b == 0; }));
    }
  }
  // A read that starts inside the page runs on to its end.
  std::vector<uint8_t> out;
  ASSERT_EQ(ReadRemoteMemory(process_, Address(100), out, 50, false, true), kStatusSuccess);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), block_ + 100));
  EXPECT_EQ(out.size(), 50u);
}

TEST_F(RemoteMemoryTest, EmptyAndInvalidReads) {
  std::vector<uint8_t> out(8, 1);
  EXPECT_EQ(ReadRemoteMemory(process_, Address(), out, 0, false, false), kStatusSuccess);
  EXPECT_TRUE(out.empty());
  out.assign(8, 1);
  EXPECT_EQ(ReadRemoteMemory(nullptr, Address(), out, 16, false, false), kStatusInvalidParameter);
  EXPECT_TRUE(out.empty()) << "no stale bytes stay";
  // Beyond the last mapping the query fails: only a strict read reports it.
  EXPECT_EQ(ReadRemoteMemory(process_, 0xFFFFFFFFFFFFF000ull, out, 16, false, false),
            kStatusSuccess);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ReadRemoteMemory(process_, 0xFFFFFFFFFFFFF000ull, out, 16, false, true),
            kStatusExternalFailure);
}

TEST(RemoteChildMemoryTest, ReadsAChildsImageHeader) {
  tktest::SleepingChild child;
  winemu::HANDLE process = winemu::OpenProcess(
      winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ, false, child.pid());
  ASSERT_NE(process, nullptr);
  ProcessInfo info;
  info.pid = child.pid();
  ASSERT_EQ(AttachModuleInfo(info, nullptr, true, false, false, false), kStatusSuccess);
  std::vector<uint8_t> out;
  ASSERT_EQ(ReadRemoteMemory(process, info.modules[0]->baseAddress, out, 4, false, true),
            kStatusSuccess);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x7F, 'E', 'L', 'F'}));
  winemu::CloseHandle(process);
}

}  // namespace
