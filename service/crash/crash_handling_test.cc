// Crash handling, each crash in a forked child: the child's critical log
// lines and the worker's notes come back through a pipe, and the parent
// checks how the child ended and the dump the worker wrote.
#include "service/crash/crash_handling.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/logging/logging.h"
#include "platform/files/whole_file_test_util.h"
#include "platform/process/process_dump.h"
#include "service/crash/memory_dump.h"
#include "winemu/base/debug_output.h"
#include "winemu/base/format.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/processes.h"

// Whether an address or thread sanitizer runs the program: gcc says so with
// its macros, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TK_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TK_UNDER_SANITIZER 1
#endif
#endif

namespace {

std::string g_dump_path;  // Linux path of the dump the test worker writes

void PipeSink(unsigned level, const char*, unsigned, const char* format, va_list args) {
  if (level >= kLogLevelCount || format == nullptr) return;
  const std::string line = winemu::FormatV(format, args) + "\n";
  (void)!write(1, line.data(), line.size());
}

void Note(const std::string& text) { (void)!write(1, text.data(), text.size()); }

// Stands in for the worker copy of the program: a second process that
// dumps this one (its parent) and exits. It is made by the system call
// itself, not by fork(), whose preparation takes the allocator's locks
// (which the faulting thread may hold).
NimboStatus TestWorker(uint64_t, const winemu::MINIDUMP_EXCEPTION_INFORMATION* exception) {
  Note(winemu::Format("worker on=%u thread=%u\n", winemu::GetCurrentThreadId(),
                      exception != nullptr ? exception->ThreadId : 0));
  const winemu::MINIDUMP_EXCEPTION_INFORMATION copy = *exception;
  const pid_t worker = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
  if (worker == 0) {
    WString path;
    if (!winemu::LinuxPathToDos(g_dump_path, &path)) _exit(2);
    _exit(PlatformProcesses::DumpProcessByPid(static_cast<uint32_t>(getppid()), path, &copy) ==
                  kStatusSuccess
              ? 0
              : 1);
  }
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    if (waitpid(worker, &status, WNOHANG) == worker) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0
                 ? kStatusSuccess
                 : kStatusFailureInAnExternalSoftwareComponent;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(worker, SIGKILL);
  waitpid(worker, nullptr, 0);
  return kStatusFailureInAnExternalSoftwareComponent;
}

struct ChildResult {
  std::string output;
  int signal = 0;  // the signal that ended the child, 0 when it exited
};

// Runs `body` in a child with the filter installed and critical lines sent
// to the pipe; the child is given 30 seconds. With `traced` this process
// attaches to the child as its debugger first and passes every signal on.
ChildResult RunCrashingChild(const std::function<void()>& body, bool with_worker,
                             bool traced = false) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // A traced child waits until the parent has attached (it writes a byte).
  int attached[2] = {-1, -1};
  if (traced) {
    EXPECT_EQ(pipe(attached), 0);
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    Logging::RemoveAllSinks();
    Logging::AddSink(kLogCritical, &PipeSink);
    Exception::SetMemoryDumpWorker(with_worker ? &TestWorker : nullptr);
    Exception::InstallUnhandledExceptionFilter();
    if (traced) {
      close(attached[1]);
      char byte = 0;
      ssize_t got;
      do {
        got = read(attached[0], &byte, 1);
      } while (got < 0 && errno == EINTR);
      if (got != 1 || !winemu::IsDebuggerPresent()) _exit(3);
    }
    body();
    _exit(0);
  }
  close(fds[1]);
  if (traced) {
    close(attached[0]);
    EXPECT_EQ(ptrace(PTRACE_SEIZE, child, nullptr, nullptr), 0);
    EXPECT_EQ(write(attached[1], "a", 1), 1);
    close(attached[1]);
  }
  ChildResult result;
  int child_status = 0;
  bool child_ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    int stopped = 0;
    if (traced && waitpid(child, &stopped, WNOHANG) == child) {
      if (WIFSTOPPED(stopped)) {
        ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(intptr_t{WSTOPSIG(stopped)}));
      } else {
        // Ended while being traced: keep its status for below.
        traced = false;
        child_status = stopped;
        child_ended = true;
      }
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t got = read(fds[0], buffer, sizeof(buffer));
    if (got <= 0) break;
    result.output.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = child_status;
  bool ended = child_ended;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = waitpid(child, &status, WNOHANG) == child;
    if (ended && WIFSTOPPED(status)) {
      ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(intptr_t{WSTOPSIG(status)}));
      ended = false;
      continue;
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ADD_FAILURE() << "the child did not end in time";
  }
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

// The body of a thread of the child: it runs where a plugin thread would.
void OnPluginThread(void (*work)()) {
  std::thread thread([work] {
    (void)winemu::EnsureAlternateSignalStack();
    work();
  });
  thread.join();
}

int* volatile g_bad_address = reinterpret_cast<int*>(16);
__attribute__((noinline)) void WriteToBadAddress() { *g_bad_address = 1; }

class CrashHandlingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tk-crash-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    g_dump_path = (dir_ / "tarnvikendpoint.dmp").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

template <typename T>
T At(const std::string& bytes, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

TEST_F(CrashHandlingTest, AccessViolationOnAThreadIsDumpedAndLoggedWithItsCallStack) {
#if defined(TK_UNDER_SANITIZER)
  GTEST_SKIP() << "the crash's worker writes a full-memory dump, which of a sanitizer's process "
                  "would copy its shadow memory (terabytes of readable address space)";
#endif
  const ChildResult result = RunCrashingChild([] { OnPluginThread(&WriteToBadAddress); }, true);
  EXPECT_EQ(result.signal, SIGSEGV);
  // The filter runs on the crash thread, not on the faulting thread.
  const size_t on_at = result.output.find("worker on=");
  ASSERT_NE(on_at, std::string::npos) << result.output;
  EXPECT_NE(std::stoul(result.output.substr(on_at + 10)),
            std::stoul(result.output.substr(result.output.find("thread=", on_at) + 7)));
  const std::string line =
      "Vodazere encountered an unhandled SEH Exception. Exception Code: 0xc0000005 Callstack: "
      "service_test+0x";
  const size_t at = result.output.find(line);
  ASSERT_NE(at, std::string::npos) << result.output;
  const std::string stack = result.output.substr(
      at + line.size() - 15, result.output.find('\n', at) - at - line.size() + 15);
  EXPECT_NE(stack.find('|'), std::string::npos) << stack;

  // The worker's dump: the header, and the exception of the faulting thread.
  const std::string dump = tktest::ReadWholeLinuxFile(g_dump_path);
  ASSERT_GE(dump.size(), 32u);
  EXPECT_EQ(At<uint32_t>(dump, 0), winemu::kMiniDumpSignature);
  const uint32_t streams = At<uint32_t>(dump, 8), directory = At<uint32_t>(dump, 12);
  uint32_t exception_rva = 0;
  for (uint32_t i = 0; i < streams; ++i) {
    if (At<uint32_t>(dump, directory + i * 12) == winemu::ExceptionStream) {
      exception_rva = At<uint32_t>(dump, directory + i * 12 + 8);
    }
  }
  ASSERT_NE(exception_rva, 0u);
  const size_t thread_at = result.output.find("thread=") + 7;
  EXPECT_EQ(At<uint32_t>(dump, exception_rva),
            std::stoul(result.output.substr(thread_at, result.output.find('\n', thread_at))));
  EXPECT_EQ(At<uint32_t>(dump, exception_rva + 8), winemu::EXCEPTION_ACCESS_VIOLATION);
}

TEST_F(CrashHandlingTest, CodeInPrivateMemoryIsUnbackedAndAMissingWorkerStillLogs) {
  const ChildResult result = RunCrashingChild(
      [] {
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#if defined(__aarch64__)
        const uint8_t illegal[] = {0, 0, 0, 0};  // UDF #0
#else
        const uint8_t illegal[] = {0x0F, 0x0B};  // UD2
#endif
        std::memcpy(page, illegal, sizeof(illegal));
        reinterpret_cast<void (*)()>(page)();
      },
      false);
  EXPECT_EQ(result.signal, SIGILL);
  EXPECT_NE(result.output.find("Exception Code: 0xc000001d Callstack: Unbacked+0x0"),
            std::string::npos)
      << result.output;
}

// A stream whose every write faults.
ssize_t FaultingWrite(void*, const char*, size_t) {
  WriteToBadAddress();
  return 0;
}

// The fault strikes inside the allocator, which keeps its lock while
// malloc_stats prints to the standard error: the signal handler only hands
// it over, the crash thread dumps and logs, and the process ends as the
// fault would end it, well within the child's time.
TEST_F(CrashHandlingTest, FaultWhileTheAllocatorIsLockedIsStillDumpedAndLogged) {
#if defined(TK_UNDER_SANITIZER)
  // The sanitizer's allocator replaces the C library's, and its
  // malloc_stats() neither takes that lock nor writes to stderr; under the
  // thread sanitizer the crashing child's own child also stays waiting in
  // the sanitizer's exit handler.
  GTEST_SKIP() << "the sanitizer replaces the C library's allocator and its exit";
#endif
  const ChildResult result = RunCrashingChild(
      [] {
        FILE* faulting = fopencookie(nullptr, "w", {nullptr, &FaultingWrite, nullptr, nullptr});
        if (faulting == nullptr) _exit(3);
        setvbuf(faulting, nullptr, _IONBF, 0);
        stderr = faulting;
        malloc_stats();
      },
      true);
  EXPECT_EQ(result.signal, SIGSEGV);
  EXPECT_NE(result.output.find("worker on="), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Exception Code: 0xc0000005 Callstack: "), std::string::npos)
      << result.output;
  const std::string dump = tktest::ReadWholeLinuxFile(g_dump_path);
  ASSERT_GE(dump.size(), 32u);
  EXPECT_EQ(At<uint32_t>(dump, 0), winemu::kMiniDumpSignature);
}

int32_t PreviousFilter(winemu::EXCEPTION_POINTERS*) {
  Note("previous filter decides\n");
  return winemu::EXCEPTION_CONTINUE_SEARCH;
}

TEST_F(CrashHandlingTest, WithADebuggerAttachedOnlyThePreviousFilterRuns) {
  const ChildResult result = RunCrashingChild(
      [] {
        Exception::RemoveUnhandledExceptionFilter();
        (void)winemu::SetUnhandledExceptionFilter(&PreviousFilter);
        Exception::InstallUnhandledExceptionFilter();
        WriteToBadAddress();
      },
      true, true);
  EXPECT_EQ(result.signal, SIGSEGV);
  EXPECT_NE(result.output.find("previous filter decides"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("worker"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("Vodazere"), std::string::npos) << result.output;
  EXPECT_FALSE(std::filesystem::exists(g_dump_path));
}

struct ThrowCase {
  const char* name;
  void (*raise)();
  const char* line;
};

TEST_F(CrashHandlingTest, UncaughtThrowsLogTheirKindAndAbort) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the throw comes on a thread the forked child starts, which the thread "
                  "sanitizer takes for one of the parent's threads";
#endif
  const ThrowCase cases[] = {
      {"allocation failure", [] { throw std::bad_alloc(); },
       "Vodazere is terminating because it could not allocate sufficient memory: std::bad_alloc"},
      {"standard exception", [] { throw std::runtime_error("disk on fire"); },
       "Vodazere is terminating due to an unhandled C++ exception: disk on fire"},
      {"anything else", [] { throw 42; }, "Vodazere is terminating due to an unhandled exception."},
  };
  for (const ThrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    static void (*raise)() = nullptr;
    raise = c.raise;
    const ChildResult result = RunCrashingChild([] { OnPluginThread(raise); }, false);
    EXPECT_EQ(result.signal, SIGABRT);
    EXPECT_NE(result.output.find("Exception Code: 0xe06d7363"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(c.line), std::string::npos) << result.output;
  }
}

int32_t MarkerFilter(winemu::EXCEPTION_POINTERS*) { return 0; }

TEST(CrashFilterInstallTest, SecondInstallAndRemoveAreIgnored) {
  const auto original = winemu::SetUnhandledExceptionFilter(&MarkerFilter);
  Exception::InstallUnhandledExceptionFilter();
  Exception::InstallUnhandledExceptionFilter();
  auto current = winemu::SetUnhandledExceptionFilter(&Exception::TopLevelExceptionFilter);
  EXPECT_EQ(current, &Exception::TopLevelExceptionFilter);
  Exception::RemoveUnhandledExceptionFilter();
  Exception::RemoveUnhandledExceptionFilter();
  current = winemu::SetUnhandledExceptionFilter(original);
  EXPECT_EQ(current, &MarkerFilter) << "the filter kept by the first installation is back";
}

}  // namespace
