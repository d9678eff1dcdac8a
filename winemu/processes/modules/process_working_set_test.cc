// The working-set trims of the current process against real mappings: a
// clean file mapping leaves the resident set and reads the same after,
// pages the process wrote (anonymous, or written into a private file
// mapping) stay as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "winemu/base/errors.h"
#include "winemu/processes/modules/process_mitigations.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

constexpr size_t kBytes = 64 * 1024;

// The resident kB of the mapping that starts at `start` (-1: not found).
long long ResidentKb(const void* start) {
  FILE* smaps = std::fopen("/proc/self/smaps", "re");
  if (smaps == nullptr) return -1;
  char line[4096];
  bool inside = false;
  long long resident = -1;
  while (std::fgets(line, sizeof(line), smaps) != nullptr) {
    unsigned long long from = 0;
    unsigned long long to = 0;
    if (std::sscanf(line, "%llx-%llx ", &from, &to) == 2 && std::strchr(line, '-') != nullptr &&
        std::strstr(line, " kB") == nullptr) {
      inside = from == reinterpret_cast<uintptr_t>(start);
      continue;
    }
    long long kb = 0;
    if (inside && std::sscanf(line, "Rss: %lld kB", &kb) == 1) {
      resident = kb;
      break;
    }
  }
  std::fclose(smaps);
  return resident;
}

char PatternAt(size_t i) { return static_cast<char>('a' + i % 23); }

// A file of kBytes of the pattern, mapped three ways: read-only (clean),
// private and written (its pages copies of the process's own), and beside
// them an anonymous block written.
class WorkingSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = ::testing::TempDir() + "tk-working-set-XXXXXX";
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    unlink(path.c_str());
    std::string text(kBytes, '\0');
    for (size_t i = 0; i < kBytes; ++i) text[i] = PatternAt(i);
    ASSERT_EQ(write(fd, text.data(), kBytes), static_cast<ssize_t>(kBytes));
    clean_ = static_cast<char*>(mmap(nullptr, kBytes, PROT_READ, MAP_PRIVATE, fd, 0));
    written_ =
        static_cast<char*>(mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
    close(fd);
    ASSERT_NE(clean_, MAP_FAILED);
    ASSERT_NE(written_, MAP_FAILED);
    for (size_t i = 0; i < kBytes; i += 4096) written_[i] = 'W';
    // Read-only again, as the loader leaves relocated data.
    ASSERT_EQ(mprotect(written_, kBytes, PROT_READ), 0);
    anonymous_ = static_cast<char*>(std::malloc(kBytes));
    ASSERT_NE(anonymous_, nullptr);
    std::memset(anonymous_, 'A', kBytes);
    size_t sum = 0;
    for (size_t i = 0; i < kBytes; i += 4096) sum += static_cast<unsigned char>(clean_[i]);
    ASSERT_GT(sum, 0u);
    ASSERT_EQ(ResidentKb(clean_), static_cast<long long>(kBytes / 1024));
  }
  void TearDown() override {
    if (clean_ != nullptr && clean_ != MAP_FAILED) munmap(clean_, kBytes);
    if (written_ != nullptr && written_ != MAP_FAILED) munmap(written_, kBytes);
    std::free(anonymous_);
  }
  void ExpectEveryByteKept() {
    for (size_t i = 0; i < kBytes; ++i) {
      ASSERT_EQ(clean_[i], PatternAt(i)) << i;
      ASSERT_EQ(written_[i], i % 4096 == 0 ? 'W' : PatternAt(i)) << i;
      ASSERT_EQ(anonymous_[i], 'A') << i;
    }
  }

  char* clean_ = nullptr;
  char* written_ = nullptr;
  char* anonymous_ = nullptr;
};

TEST_F(WorkingSetTest, EmptyingTakesOutTheCleanFilePagesAndKeepsEveryByte) {
  const struct {
    const char* name;
    std::function<bool()> trim;
  } cases[] = {
      {"EmptyWorkingSet", [] { return EmptyWorkingSet(GetCurrentProcess()); }},
      {"SetProcessWorkingSetSize(-1, -1)",
       [] {
         return SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<size_t>(-1),
                                         static_cast<size_t>(-1));
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Touched again for the second row.
    for (size_t i = 0; i < kBytes; i += 4096) ASSERT_EQ(clean_[i], PatternAt(i));
    ASSERT_EQ(ResidentKb(clean_), static_cast<long long>(kBytes / 1024));
    ASSERT_TRUE(row.trim());
    EXPECT_EQ(ResidentKb(clean_), 0);
    EXPECT_EQ(ResidentKb(written_), static_cast<long long>(kBytes / 1024));
    ExpectEveryByteKept();
  }
}

TEST_F(WorkingSetTest, OtherLimitsAndOtherProcessesLeaveItAlone) {
  EXPECT_TRUE(SetProcessWorkingSetSize(GetCurrentProcess(), 1 << 20, 64 << 20));
  EXPECT_EQ(ResidentKb(clean_), static_cast<long long>(kBytes / 1024));
  HANDLE other = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x1234));
  EXPECT_FALSE(EmptyWorkingSet(other));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetProcessWorkingSetSize(other, static_cast<size_t>(-1), static_cast<size_t>(-1)));
  EXPECT_EQ(ResidentKb(clean_), static_cast<long long>(kBytes / 1024));
  ExpectEveryByteKept();
}

}  // namespace
}  // namespace winemu
