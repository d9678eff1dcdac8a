/*
 * Checks the reader on a real child process, the page test on fixed attribute words and on a page
 * of this process, and the window arithmetic on a reader that only records. The child allocates or
 * patches memory on command and answers with the address, which the tests then look up in the map
 * of allocations that a complete walk returned. Comparing a walk before the patch with one after
 * it shows that the write alone makes image code reportable.
 */
#include "protections/memory/memory_reader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "protections/memory/testdata/memory_scan_child_client.h"
#include "winemu/base/api_faults.h"
#include "winemu/processes/memory/working_set.h"
#include "winemu/processes/processes.h"

namespace MemoryProtection {
namespace {

// The allocations the reader hands out for the child, base -> size.
std::map<uint64_t, uint64_t> Allocations(uint32_t pid) {
  // A reader only walks upwards and cannot be rewound, so each snapshot needs a new one.
  MemoryReader reader(pid);
  std::map<uint64_t, uint64_t> out;
  uint64_t base = 0;
  uint64_t size = 0;
  while (reader.Next(base, size) == kStatusSuccess) out[base] = size;
  return out;
}

bool Covers(const std::map<uint64_t, uint64_t>& allocations, uint64_t address) {
  for (const auto& [base, size] : allocations) {
    if (address >= base && address < base + size) return true;
  }
  return false;
}

std::string Marker() {
  std::random_device device;
  return "tk-reader-" + std::to_string(device()) + "-" + std::to_string(device());
}

TEST(MemoryReaderTest, RegionTableOnARealProcess) {
  tktest::MemoryScanChild child(TK_MEMORY_SCAN_CHILD_PATH);
  ASSERT_TRUE(child.ok());
  const std::string hex = tktest::ToHex(Marker());
  const uint64_t rwx = child.Command("rwx 65536 " + hex);
  const uint64_t rw = child.Command("rw 65536 " + hex);
  const uint64_t mz = child.Command("mz 8192");
  ASSERT_NE(rwx, 0u);
  ASSERT_NE(rw, 0u);
  ASSERT_NE(mz, 0u);
  // This walk has to come before the patch command: it is the evidence that the image code was not
  // handed out while untouched.
  const auto before = Allocations(child.pid());
  const uint64_t patched = child.Command("patch " + hex);
  ASSERT_NE(patched, 0u);
  const auto after = Allocations(child.pid());

  struct Row {
    const char* what;
    uint64_t address;
    bool beforePatch;
    bool afterPatch;
  };
  // The private rows look 4096 bytes into their 64 KiB allocations, so the reported size has to be
  // right as well as the base. The patched address is known only after the write but is looked up
  // in both snapshots.
  const std::vector<Row> rows = {
      {"private read-write-execute memory", rwx + 4096, true, true},
      {"private read-write memory", rw + 4096, false, false},
      {"unnamed shared mapping starting with MZ", mz, true, true},
      {"image code before and after a write into it", patched, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Covers(before, row.address), row.beforePatch);
    EXPECT_EQ(Covers(after, row.address), row.afterPatch);
  }
}

TEST(MemoryReaderTest, GoneProcessGivesInvalidHandleBeforeAnyRead) {
  uint32_t pid = 0;
  {
    // The inner scope ends the child's lifetime before the reader is made, leaving nothing but its
    // pid.
    tktest::MemoryScanChild child(TK_MEMORY_SCAN_CHILD_PATH);
    ASSERT_TRUE(child.ok());
    pid = child.pid();
  }
  MemoryReader reader(pid);
  uint64_t base = 0;
  uint64_t size = 0;
  // The constructor only stores the pid; the first Next is what opens the process and so reports
  // the failure.
  EXPECT_EQ(reader.Next(base, size), kStatusInvalidHandle);
}

TEST(MemoryReaderTest, PageTestBitDependsOnTheBuild) {
  struct Case {
    uint64_t attributes;
    uint32_t build;
    bool original;
  };
  // 16299 is the first build judged by SharedOriginal, so each bit is tried on both sides of the
  // border: the bit that decides on one side counts for nothing on the other. A word with neither
  // bit fails.
  const std::vector<Case> cases = {
      {winemu::kWorkingSetShared, 15063, true},
      {winemu::kWorkingSetShared, 16299, false},
      {winemu::kWorkingSetSharedOriginal, 16299, true},
      {winemu::kWorkingSetSharedOriginal, 15063, false},
      {0, 19045, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MemoryReader::PageIsOriginal(c.attributes, c.build), c.original)
        << c.attributes << " build " << c.build;
  }
}

// The pagemap word of a page of code and whether it counts as unmodified:
// a file page the kernel is migrating reads for a moment as a swap entry
// with the file bit, and must not look like patched code.
TEST(MemoryReaderTest, APageOfTheFileStaysOriginalWhileTheKernelMovesIt) {
  // Bits of a Linux pagemap entry: the page is in memory, is swapped out, or belongs to a file or
  // shared memory.
  constexpr uint64_t kPresent = uint64_t{1} << 63;
  constexpr uint64_t kSwapped = uint64_t{1} << 62;
  constexpr uint64_t kFile = uint64_t{1} << 61;
  struct Case {
    const char* what;
    uint64_t entry;
    bool original;
  };
  // The file bit decides for a present or swapped page. An empty entry counts as original too,
  // because a page that was never touched cannot have been written to.
  const std::vector<Case> cases = {
      {"the file's page, mapped", kPresent | kFile | 0x1234, true},
      {"a private copy made by a write", kPresent | 0x1234, false},
      {"never touched or dropped", 0, true},
      {"a private copy swapped out", kSwapped | 0x5678, false},
      {"the file's page while it migrates", kSwapped | kFile | 0x5678, true},
  };
  for (const Case& c : cases) {
    // Both builds must agree, so the conversion has to set Shared and SharedOriginal together for
    // an original page and neither for a private copy.
    const uint64_t attributes = winemu::WorkingSetAttributesOfPagemapEntry(c.entry);
    EXPECT_EQ(MemoryReader::PageIsOriginal(attributes, 19045), c.original) << c.what;
    EXPECT_EQ(MemoryReader::PageIsOriginal(attributes, 15063), c.original) << c.what;
    // Valid follows the present bit alone, so a migrating page is original without being valid.
    EXPECT_EQ((attributes & winemu::kWorkingSetValid) != 0, (c.entry & kPresent) != 0) << c.what;
  }
}

// A page of this process's own that a write made private fails the page
// test; while the system's build cannot be read no page can be judged, and
// the range counts as unmodified.
TEST(MemoryReaderTest, AnUnreadableBuildLeavesImagePagesUnmodified) {
  const long page = sysconf(_SC_PAGESIZE);
  char name[] = "/tmp/tk-reader-page-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  (void)unlink(name);
  // The file needs a full page behind the mapping; touching a page beyond the end of a file raises
  // SIGBUS.
  ASSERT_EQ(ftruncate(fd, page), 0);
  // MAP_PRIVATE makes the write below copy the page instead of changing the file, which is the
  // state that patched code is in.
  void* mapped = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE, fd, 0);
  (void)close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  static_cast<volatile char*>(mapped)[0] = 'x';  // the page is a private copy now
  winemu::HANDLE self = winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION, false,
                                            static_cast<winemu::DWORD>(getpid()));
  ASSERT_TRUE(winemu::IsValidHandleValue(self));
  const uint64_t address = reinterpret_cast<uint64_t>(mapped);
  // The control for the next check: with a readable build the same page fails, so the true answer
  // below can only come from the injected fault.
  EXPECT_FALSE(MemoryReader::ImagePagesUnmodified(self, address, static_cast<uint64_t>(page)));
  {
    // Lasts for this block only and makes the version query fail, so the build reads as 0.
    const winemu::ScopedApiFault no_version("GetVersionEx", "", winemu::ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(MemoryReader::ImagePagesUnmodified(self, address, static_cast<uint64_t>(page)));
  }
  (void)winemu::CloseHandle(self);
  (void)munmap(mapped, static_cast<size_t>(page));
}

// A reader over one allocation that records the windows asked for.
class RecordingReader final : public MemoryReaderBase {
 public:
  NimboStatus Read(std::shared_ptr<ByteWindow>& holder, uint64_t address, uint64_t length,
                   MemoryRegionInfo& out) override {
    reads.emplace_back(address, length);
    // Leaves every window empty, which shows that the iterator advances by the length it asked for
    // and not by the bytes it received.
    holder->resize(0);
    out.address = address;
    return kStatusSuccess;
  }
  NimboStatus Next(uint64_t&, uint64_t&) override { return kStatusCompleted; }
  std::vector<std::pair<uint64_t, uint64_t>> reads;
};

TEST(MemoryIteratorTest, WindowsOverlapAcrossALargeAllocation) {
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t kLimit = 32 * kMiB;
  constexpr uint64_t kOverlap = 32 * 1024;
  auto reader = std::make_shared<RecordingReader>();
  MemoryIterator iterator{false, 0x10000000, 100 * kMiB, kLimit, kOverlap, reader};
  while (iterator.bytesLeft != 0) {
    std::shared_ptr<ByteWindow> window;
    MemoryRegionInfo info;
    ASSERT_EQ(iterator.NextWindow(window, info), kStatusSuccess);
  }
  // Each full window advances by kLimit - kOverlap. After three of them 100 MiB - 3 * (32 MiB - 32
  // KiB) remains, which is 4 MiB + 96 KiB and fits the last window.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {0x10000000, kLimit},
      {0x10000000 + kLimit - kOverlap, kLimit},
      {0x10000000 + 2 * (kLimit - kOverlap), kLimit},
      {0x10000000 + 3 * (kLimit - kOverlap), 4 * kMiB + 3 * kOverlap},
  };
  EXPECT_EQ(reader->reads, expected);

  // A holder that already has a buffer is refused, even with a reader present and nothing left to
  // read.
  std::shared_ptr<ByteWindow> used = std::make_shared<ByteWindow>(1);
  MemoryRegionInfo info;
  EXPECT_EQ(iterator.NextWindow(used, info), kStatusInvalidParameter);
  MemoryIterator empty;
  std::shared_ptr<ByteWindow> fresh;
  EXPECT_EQ(empty.NextWindow(fresh, info), kStatusInvalidState);
}

}  // namespace
}  // namespace MemoryProtection
