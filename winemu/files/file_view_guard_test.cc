// Read-only views of files that another process shrinks under them: the
// read past the new end reads zeros and marks the view, where it used to
// end the process with SIGBUS; a SIGBUS anywhere else still ends it.
#include "winemu/files/file_view_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/forked_child.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/handles.h"
#include "winemu/files/file_api.h"
#include "winemu/files/file_mapping.h"
#include "winemu/processes/crashes/crash_exceptions.h"

namespace winemu {
namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Cuts the file to `size` bytes from another process and waits until it
// has done so.
void TruncateFromChild(const std::string& path, off_t size) {
  auto child = tktest::ForkedChild::Fork([&] { _exit(truncate(path.c_str(), size) == 0 ? 0 : 1); });
  ASSERT_GT(child.pid(), 0);
  const auto status = child.WaitForExit();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// Four pages of a byte pattern that no zero page matches.
std::string FourPages() {
  std::string text(4 * kPage, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

class FileViewGuardTest : public tktest::SandboxFixture {
 protected:
  // A read-only view of the whole file C:\<name>, mapped through the
  // Windows calls; its handles closed.
  const uint8_t* MapWholeFile(const char16_t* name) {
    const WString path = WString(u"C:\\") + name;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    CloseHandle(file);
    if (mapping == nullptr) return nullptr;
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    CloseHandle(mapping);
    return static_cast<const uint8_t*>(view);
  }
};

TEST_F(FileViewGuardTest, AViewOfAFileAChildCutsShortReadsZerosPastTheNewEnd) {
  const std::string pattern = FourPages();
  struct Case {
    off_t cut_to;
    size_t intact;  // bytes that still read as the file's
  };
  const Case cases[] = {
      {0, 0}, {static_cast<off_t>(kPage), kPage}, {static_cast<off_t>(kPage + 100), kPage + 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut_to);
    WriteLinuxFile("shrinking", pattern);
    const uint8_t* view = MapWholeFile(u"shrinking");
    ASSERT_NE(view, nullptr);
    TruncateFromChild(root_ + "/shrinking", c.cut_to);
    // Every byte of the view, read after the cut: the process lives on.
    std::vector<uint8_t> read(view, view + pattern.size());
    EXPECT_EQ(std::memcmp(read.data(), pattern.data(), c.intact), 0);
    EXPECT_EQ(std::count(read.begin() + c.intact, read.end(), 0),
              static_cast<std::ptrdiff_t>(pattern.size() - c.intact));
    EXPECT_TRUE(ViewHadInPageError(view));
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_FALSE(ViewHadInPageError(view));
  }
}

TEST_F(FileViewGuardTest, AViewReadWhileAnotherThreadCutsTheFileSurvivesAndIsMarked) {
  const std::string pattern = FourPages();
  WriteLinuxFile("cut", pattern);
  const uint8_t* view = MapWholeFile(u"cut");
  ASSERT_NE(view, nullptr);
  std::atomic<bool> cut{false};
  std::thread cutter([&] { cut = truncate((root_ + "/cut").c_str(), 0) == 0; });
  // Read the last page over and over until the cut is done, then once more.
  const volatile uint8_t* bytes = view;
  uint64_t sum = 0;
  ASSERT_TRUE(tktest::WaitFor([&] {
    const bool done = cut.load();
    for (size_t i = 3 * kPage; i < 4 * kPage; ++i) sum += bytes[i];
    return done;
  }));
  cutter.join();
  sum = 0;
  for (size_t i = 0; i < pattern.size(); ++i) sum += bytes[i];
  EXPECT_EQ(sum, 0u);
  EXPECT_TRUE(ViewHadInPageError(view));
  EXPECT_TRUE(UnmapViewOfFile(view));
}

TEST_F(FileViewGuardTest, AViewOfAFileThatKeepsItsSizeIsNotMarked) {
  const std::string pattern = FourPages();
  WriteLinuxFile("whole", pattern);
  const uint8_t* view = MapWholeFile(u"whole");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::memcmp(view, pattern.data(), pattern.size()), 0);
  EXPECT_FALSE(ViewHadInPageError(view));
  EXPECT_TRUE(UnmapViewOfFile(view));
}

TEST_F(FileViewGuardTest, TheTableOfViewsRefusesAViewWhenFullAndTakesOneOnceAViewIsUnmapped) {
  WriteLinuxFile("many", "some bytes");
  const int fd = open((root_ + "/many").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<void*> views;
  for (;;) {
    void* view = MapGuardedFileView(fd, 10, 0, MAP_PRIVATE);
    if (view == nullptr) break;
    views.push_back(view);
    ASSERT_LE(views.size(), kMaxGuardedFileViews);
  }
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_GT(views.size(), kMaxGuardedFileViews / 2);  // other tests' views may be live
  bool faulted = true;
  ASSERT_TRUE(UnmapGuardedFileView(views.back(), &faulted));
  EXPECT_FALSE(faulted);
  views.back() = MapGuardedFileView(fd, 10, 0, MAP_PRIVATE);
  EXPECT_NE(views.back(), nullptr);
  for (void* view : views) EXPECT_TRUE(UnmapGuardedFileView(view));
  EXPECT_FALSE(UnmapGuardedFileView(views.front()));
  close(fd);
}

// Death tests run in a fresh process (the handlers and the guard's set-up
// are the process's own), which runs the test from its start with a
// directory of its own; the child removes it before the read, as it never
// reaches the fixture's tear-down.
class FreshProcessDeathTests {
 public:
  FreshProcessDeathTests() : style_(GTEST_FLAG_GET(death_test_style)) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  ~FreshProcessDeathTests() { GTEST_FLAG_SET(death_test_style, style_); }

 private:
  std::string style_;
};

void RemoveDirectory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// In a child of its own: a guarded view of a file cut to nothing, read
// after the cut. With `filter_first` the unhandled-exception filter's
// handler is installed before the guard's, else after it. Exits 0 when
// the read gave zeros and the view was marked.
void ReadCutViewAndExit(const std::string& dir, bool filter_first) {
  const std::string path = dir + "/guarded";
  if (filter_first) SetUnhandledExceptionFilter(&RuntimeUnhandledExceptionFilter);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  void* view = MapGuardedFileView(fd, 2 * kPage, 0, MAP_PRIVATE);
  if (view == nullptr) _exit(3);
  close(fd);
  if (!filter_first) SetUnhandledExceptionFilter(&RuntimeUnhandledExceptionFilter);
  if (truncate(path.c_str(), 0) != 0) _exit(4);
  RemoveDirectory(dir);
  const volatile uint8_t* bytes = static_cast<const uint8_t*>(view);
  unsigned sum = 0;
  for (size_t i = 0; i < 2 * kPage; ++i) sum += bytes[i];
  bool faulted = false;
  if (!UnmapGuardedFileView(view, &faulted)) _exit(5);
  _exit(sum == 0 && faulted ? 0 : 6);
}

// In a child of its own: reads a page of a plain mapping (no guarded view)
// of a file cut to nothing, with a guarded view of another file live and,
// with `filter`, the unhandled-exception filter installed. Never returns:
// the read ends the process.
void ReadCutPlainMapping(const std::string& dir, bool filter) {
  const std::string path = dir + "/plain";
  const std::string other = dir + "/other";
  if (filter) SetUnhandledExceptionFilter(&RuntimeUnhandledExceptionFilter);
  const int other_fd = open(other.c_str(), O_RDONLY | O_CLOEXEC);
  if (MapGuardedFileView(other_fd, kPage, 0, MAP_PRIVATE) == nullptr) _exit(3);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  void* plain = mmap(nullptr, 2 * kPage, PROT_READ, MAP_PRIVATE, fd, 0);
  if (plain == MAP_FAILED) _exit(4);
  if (truncate(path.c_str(), 0) != 0) _exit(5);
  RemoveDirectory(dir);
  const volatile uint8_t* bytes = static_cast<const uint8_t*>(plain);
  unsigned sum = 0;
  for (size_t i = 0; i < 2 * kPage; ++i) sum += bytes[i];
  _exit(sum == 0 ? 6 : 7);
}

TEST_F(FileViewGuardTest, AGuardedViewSurvivesWhicheverFaultHandlerCameFirst) {
  const FreshProcessDeathTests fresh;
  WriteLinuxFile("guarded", FourPages());
  for (bool filter_first : {true, false}) {
    SCOPED_TRACE(filter_first);
    EXPECT_EXIT(ReadCutViewAndExit(root_, filter_first), ::testing::ExitedWithCode(0), "");
  }
}

// The fault ends the process by its signal. Under the address sanitizer,
// whose handler comes before ours, a fault no filter takes is reported by it
// and ends the process with its exit code instead.
// The thread sanitizer does the same with the code its options give: its
// own (66), or the race gate's (0). The child's other ends exit 3 to 7.
bool EndedByTheFault(int status) {
#if defined(__SANITIZE_ADDRESS__)
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return true;
#endif
#if defined(__SANITIZE_THREAD__)
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 66)) return true;
#endif
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS;
}

TEST_F(FileViewGuardTest, ASigbusOutsideAnyGuardedViewStillEndsTheProcess) {
  const FreshProcessDeathTests fresh;
  WriteLinuxFile("plain", FourPages());
  WriteLinuxFile("other", FourPages());
  for (bool filter : {false, true}) {
    SCOPED_TRACE(filter);
    EXPECT_EXIT(ReadCutPlainMapping(root_, filter), EndedByTheFault, "");
  }
}

}  // namespace
}  // namespace winemu
