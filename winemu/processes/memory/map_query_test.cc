// The one-address map reader against mappings this test makes: a file
// mapped readable and executable is found by its rights and as
// file-backed, with the file's device and inode and its path (also once
// the file is removed, marked so), anonymous memory has no path, the
// filters pass over what lacks the rights asked, and a process that has
// gone is a failure rather than an unsupported kernel.
#include "winemu/processes/memory/map_query.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "testing/sandbox_fixture.h"

namespace winemu {
namespace {

class MapQueryTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    query_ = std::make_unique<MapQuery>(getpid());
    ASSERT_TRUE(query_->ok());
    MapEntry probe;
    if (query_->Find(0, kMapCoveringOrNext, false, &probe) == MapAnswer::kUnsupported) {
      GTEST_SKIP() << "the kernel has no maps query";
    }
  }
  std::unique_ptr<MapQuery> query_;
};

TEST_F(MapQueryTest, FindsFileAndAnonymousMappingsByTheirRights) {
  const std::string path = root_ + "/mapped.bin";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_EQ(ftruncate(fd, 4 * page), 0);
  struct stat file {};
  ASSERT_EQ(fstat(fd, &file), 0);
  // Three pages in a row: the file's page 1 read-only, its page 2
  // executable, then anonymous memory, each a mapping of its own (a fourth
  // page without access keeps the anonymous one from merging with a
  // neighbour).
  char* base =
      static_cast<char*>(mmap(nullptr, 4 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  ASSERT_NE(mmap(base, page, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, page), MAP_FAILED);
  ASSERT_NE(mmap(base + page, page, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED, fd, 2 * page),
            MAP_FAILED);
  ASSERT_NE(mmap(base + 2 * page, page, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0),
            MAP_FAILED);
  ::close(fd);
  const uint64_t at = reinterpret_cast<uint64_t>(base);

  struct Case {
    const char* what;
    uint64_t address;
    uint64_t flags;
    bool with_path;
    MapAnswer answer;
    uint64_t start;  // of the mapping found
    uint64_t rights;
    bool file;
  };
  const Case cases[] = {
      {"the read-only file page", at + 10, 0, true, MapAnswer::kFound, at, kMapReadable, true},
      {"its path left out", at + 10, 0, false, MapAnswer::kFound, at, kMapReadable, false},
      {"the code page", at + page, 0, true, MapAnswer::kFound, at + page,
       kMapReadable | kMapExecutable, true},
      {"the next code from the data page", at, kMapExecutable | kMapCoveringOrNext, true,
       MapAnswer::kFound, at + page, kMapReadable | kMapExecutable, true},
      {"no code covers the data page", at, kMapExecutable, true, MapAnswer::kNone, 0, 0, false},
      {"anonymous memory", at + 2 * page, 0, true, MapAnswer::kFound, at + 2 * page,
       kMapReadable | kMapWritable, false},
      {"no file covers anonymous memory", at + 2 * page, kMapFileBacked, true, MapAnswer::kNone, 0,
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MapEntry entry;
    ASSERT_EQ(query_->Find(c.address, c.flags, c.with_path, &entry), c.answer);
    if (c.answer != MapAnswer::kFound) continue;
    EXPECT_EQ(entry.start, c.start);
    EXPECT_EQ(entry.end, c.start + page);
    EXPECT_EQ(entry.flags & (kMapReadable | kMapWritable | kMapExecutable | kMapShared), c.rights);
    if (c.file) {
      EXPECT_EQ(entry.path, path);
      EXPECT_FALSE(entry.deleted);
    } else {
      EXPECT_EQ(entry.path, "");
    }
    if (c.rights & kMapExecutable) {
      EXPECT_EQ(entry.offset, static_cast<uint64_t>(2 * page));
      EXPECT_EQ(entry.inode, file.st_ino);
      EXPECT_EQ(entry.device, file.st_dev);
    }
  }

  // Removed since it was mapped: the same path, marked.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  MapEntry removed;
  ASSERT_EQ(query_->Find(at + page, 0, true, &removed), MapAnswer::kFound);
  EXPECT_EQ(removed.path, path);
  EXPECT_TRUE(removed.deleted);
  munmap(base, 4 * page);
}

TEST_F(MapQueryTest, AProcessThatHasGoneIsAFailure) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  const int fd = OpenProcMaps(child);
  ASSERT_GE(fd, 0);
  MapEntry entry;
  EXPECT_EQ(MapQueryAt(fd, 0, kMapCoveringOrNext, false, &entry), MapAnswer::kFound);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(MapQueryAt(fd, 0, kMapCoveringOrNext, false, &entry), MapAnswer::kFailed);
  ::close(fd);
  EXPECT_EQ(MapQueryAt(-1, 0, kMapCoveringOrNext, false, &entry), MapAnswer::kFailed);
}

}  // namespace
}  // namespace winemu
