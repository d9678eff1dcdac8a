// The host's /proc reader: stat lines whose names hold spaces and ')',
// system-call lines, NUL lists, and the reads of a real child process.
#include "Kernel/DriverHost/feeds/proc_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "testing/forked_child.h"

namespace driverhost {
namespace {

TEST(ProcReader, StatLinesParseWhateverTheNameHolds) {
  const std::string tail = " 5 6 7 8 9 10 11 12 13 14 15 16 17 -2 -20 1 0 987 99 4";
  struct Case {
    const char* line_head;
    const char* name;
    char state;
  } cases[] = {
      {"42 (true) S 7", "true", 'S'}, {"42 (two words) R 7", "two words", 'R'},
      {"42 (a) b) S 7", "a) b", 'S'}, {"42 ((x)) Z 7", "(x)", 'Z'},
      {"42 () S 7", "", 'S'},         {"42 ( S 7 8) T 7", " S 7 8", 'T'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line_head);
    ProcStat stat;
    ASSERT_TRUE(ParseProcStat(std::string(c.line_head) + tail + "\n", &stat));
    EXPECT_EQ(stat.pid, 42);
    EXPECT_EQ(stat.name, c.name);
    EXPECT_EQ(stat.state, c.state);
    EXPECT_EQ(stat.parent_pid, 7u);
    EXPECT_EQ(stat.utime_ticks, 14u);
    EXPECT_EQ(stat.stime_ticks, 15u);
    EXPECT_EQ(stat.start_ticks, 987u);
  }
  for (const char* bad : {"", "42 true S 7", "42 (x) S", "42 (x) S 7 8 9 x", "x (y) S 7"}) {
    SCOPED_TRACE(bad);
    ProcStat stat;
    EXPECT_FALSE(ParseProcStat(bad, &stat));
  }
}

TEST(ProcReader, SyscallLinesGiveTheNumberAndSixArguments) {
  ProcSyscall call;
  ASSERT_TRUE(ParseProcSyscall(
      "59 0x5601 0x7ffd10 0x7ffd20 0x0 0x1 0xffffffffffffffff 0x7ffd 0x40\n", &call));
  EXPECT_EQ(call.number, 59);
  EXPECT_EQ(call.args[0], 0x5601u);
  EXPECT_EQ(call.args[1], 0x7ffd10u);
  EXPECT_EQ(call.args[5], 0xffffffffffffffffu);
  EXPECT_EQ(call.stack_pointer, 0x7ffdu);
  EXPECT_EQ(call.program_counter, 0x40u);
  // A line that ends after the arguments gives no registers.
  ASSERT_TRUE(ParseProcSyscall("1 0x1 0x2 0x3 0x4 0x5 0x6\n", &call));
  EXPECT_EQ(call.stack_pointer, 0u);
  EXPECT_EQ(call.program_counter, 0u);
  for (const char* none : {"running\n", "-1 0x7ffd 0x40\n", "59 0x1 0x2\n", ""}) {
    SCOPED_TRACE(none);
    EXPECT_FALSE(ParseProcSyscall(none, &call));
  }
}

TEST(ProcReader, NulListsSplitWithEmptyPartsKept) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(SplitNulList(std::string("a\0bc\0\0d\0", 8)), (Parts{"a", "bc", "", "d"}));
  EXPECT_EQ(SplitNulList(std::string("last", 4)), (Parts{"last"}));
  EXPECT_TRUE(SplitNulList("").empty());
}

TEST(ProcReader, AChildIsReadThroughEveryReader) {
  volatile int value = 0x5eed;  // in the child's copy of this stack
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  tktest::ForkedChild forked = tktest::ForkedChild::Fork([&] {
    prctl(PR_SET_NAME, "odd) name", 0, 0, 0);
    (void)!write(ready[1], "x", 1);
    pause();
  });
  const pid_t child = forked.pid();
  ASSERT_GT(child, 0);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ProcStat stat;
  ASSERT_TRUE(ReadProcStat(child, &stat));
  EXPECT_EQ(stat.pid, child);
  EXPECT_EQ(stat.name, "odd) name");
  EXPECT_EQ(stat.parent_pid, static_cast<uint64_t>(getpid()));
  uint64_t parent = 0;
  ASSERT_TRUE(ReadParentPid(child, &parent));
  EXPECT_EQ(parent, static_cast<uint64_t>(getpid()));
  std::string syscall_line;  // "running" until the child sleeps in pause
  ASSERT_TRUE(ReadProcLine(child, "syscall", &syscall_line, 512));
  EXPECT_FALSE(syscall_line.empty());
  std::string tgid;
  ASSERT_TRUE(ReadProcStatusField(child, "Tgid", &tgid));
  EXPECT_EQ(tgid, std::to_string(child));
  EXPECT_FALSE(ReadProcStatusField(child, "NoSuchField", &tgid));
  uid_t owner = 12345;
  ASSERT_TRUE(ReadProcOwner(child, &owner));
  EXPECT_EQ(owner, geteuid());
  EXPECT_EQ(ReadProcCommandLine(child), ReadProcCommandLine(getpid())) << "a fork's own";
  const ProcMemory memory(child);
  int read_back = 0;
  EXPECT_EQ(memory.Read(reinterpret_cast<uintptr_t>(&value), &read_back, sizeof read_back),
            static_cast<ssize_t>(sizeof read_back));
  EXPECT_EQ(read_back, value) << "the fork's copy of the page";
  EXPECT_LT(memory.Read(0, &read_back, sizeof read_back), 0) << "the null page";
  forked.Kill();
  close(ready[0]);
  close(ready[1]);
  EXPECT_FALSE(ReadProcStat(child, &stat)) << "a reaped child";
  EXPECT_FALSE(ReadParentPid(child, &parent)) << "a reaped child";
  EXPECT_EQ(DescriptorPath(ready[0]), "") << "a closed descriptor";
}

// A descriptor's path, for numbers of one to five digits (the link's
// name is the number's digits): the file's, where a number of that width
// can be had below the descriptor limit.
TEST(ProcReader, ADescriptorOfAnyWidthNamesItsFile) {
  char dir[] = "/tmp/tk-descriptor-path-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir, real), nullptr);
  const std::string file = std::string(real) + "/named";
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  int tried = 0;
  for (const int lowest : {0, 10, 100, 1000, 10000}) {
    if (static_cast<rlim_t>(lowest) >= limit.rlim_cur) continue;
    const int copy = lowest == 0 ? fd : fcntl(fd, F_DUPFD_CLOEXEC, lowest);
    ASSERT_GE(copy, lowest);
    EXPECT_EQ(DescriptorPath(copy), file) << "descriptor " << copy;
    if (copy != fd) {
      close(copy);
      EXPECT_EQ(DescriptorPath(copy), "") << "closed descriptor " << copy;
    }
    ++tried;
  }
  EXPECT_GE(tried, 4) << "the descriptor limit leaves too few widths";
  close(fd);
  unlink(file.c_str());
  rmdir(dir);
}

// Spans read in one batch: one that cannot be read (an unmapped page, the
// null page, one that runs into the unmapped page) is left out alone, the
// ones after it are still read, and a batch larger than one call reads.
TEST(ProcReader, SpansReadWholeOrNotAtAllAndAFailureStopsNoLaterSpan) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* pages = static_cast<uint8_t*>(
      mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  for (size_t i = 0; i < 3 * page; ++i) pages[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(munmap(pages + page, page), 0);  // a hole between two readable pages
  const auto at = [&](size_t offset) { return reinterpret_cast<uintptr_t>(pages) + offset; };
  struct Case {
    uint64_t address;
    size_t size;
    bool readable;
  } cases[] = {
      {at(10), 16, true},
      {at(page + 8), 8, false},  // in the hole
      {at(2 * page + 5), 32, true},
      {0, 8, false},             // the null page
      {at(page - 4), 8, false},  // runs into the hole
      {at(2 * page + 100), 0, true},
      {at(3), 1, true},
  };
  // Each case many times over: more spans than one call takes.
  const size_t rounds = ProcMemory::kSpansPerCall / 3;
  const size_t count = rounds * std::size(cases);
  std::vector<std::vector<uint8_t>> buffers(count);
  std::vector<RemoteSpan> spans(count);
  size_t expected = 0;
  for (size_t i = 0; i < count; ++i) {
    const Case& c = cases[i % std::size(cases)];
    buffers[i].assign(c.size + 1, 0);
    spans[i] = {c.address, buffers[i].data(), c.size, !c.readable};
    if (c.readable) ++expected;
  }
  const ProcMemory memory(getpid());
  EXPECT_EQ(memory.ReadSpans(spans.data(), spans.size()), expected);
  for (size_t i = 0; i < count; ++i) {
    const Case& c = cases[i % std::size(cases)];
    SCOPED_TRACE(testing::Message() << "span " << i);
    ASSERT_EQ(spans[i].read, c.readable);
    if (c.readable && c.size != 0) {
      EXPECT_EQ(std::memcmp(buffers[i].data(), reinterpret_cast<const void*>(c.address), c.size),
                0);
    }
  }
  EXPECT_EQ(ProcMemory(0).ReadSpans(spans.data(), 1), 0u) << "no process";
  EXPECT_FALSE(spans[0].read);
  munmap(pages, page);
  munmap(pages + 2 * page, page);
}

}  // namespace
}  // namespace driverhost
