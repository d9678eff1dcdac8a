// The launcher and the standard-handle handover, with real children: /bin/sh
// for plain programs and this test program itself (started with
// "--tk-exec-child=<mode>") for the child side of the handover and for
// floods of output.
#include "service/child/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/security/service_protection.h"
#include "service/child/handle_handover.h"
#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/base/event.h"
#include "winemu/files/file_api.h"
#include "winemu/files/file_mapping.h"
#include "winemu/processes/handles/foreign_handles.h"
#include "winemu/processes/launch/process_environment_block.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/processes.h"
#include "winemu/security/process_trust.h"

namespace {

// ---- The child side, run before main when this program is started as a
// child ----------------------------------------------------------------------

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

[[noreturn]] void RunChildMode(const std::string& mode) {
  if (mode == "accept") {
    const NimboStatus status = Exec::AcceptStdHandleRequest();
    WriteAll(1, "accept=" + std::to_string(status) + "\n");
    WriteAll(2, "stderr-line\n");
    WriteAll(1, "stdin=" + ReadLine(0) + "\n");
    ::_exit(static_cast<uint8_t>(-status));
  }
  if (mode == "flood") {
    // The output limit and 1000 bytes more, byte i being i % 251.
    std::vector<char> block(1 << 16);
    const uint64_t total = Exec::kOutputLimit + 1000;
    for (uint64_t at = 0; at < total;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), total - at));
      for (size_t i = 0; i < n; ++i) block[i] = static_cast<char>((at + i) % 251);
      WriteAll(1, std::string(block.data(), n));
      at += n;
    }
    ::_exit(0);
  }
  ::_exit(100);
}

const bool kChildHook = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string key = "--tk-exec-child=";
  const size_t at = text.find(key);
  if (at != std::string::npos) RunChildMode(text.substr(at + key.size()).c_str());
  return true;
}();

// ---- Helpers --------------------------------------------------------------

WString W(const std::string& text) { return winemu::Utf8ToUtf16(text); }

WString SelfPath() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return W(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0));
}

const WString kShell = u"Z:\\bin\\sh";

// Waits (bounded, real time) until a process has ended: gone or a zombie.
bool ProcessEnded(pid_t pid) {
  for (int i = 0; i < 5000; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    if (stat.empty()) return true;
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() &&
        (stat[close + 2] == 'Z' || stat[close + 2] == 'X')) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class ExecTest : public tktest::SandboxFixture {};

// ---- Command lines ----------------------------------------------------------

TEST_F(ExecTest, ExecutablePathIsQuotedOrCheckedAndArgumentsAppendedAsGiven) {
  const struct {
    WString path;
    WString arguments;
    NimboStatus status;
    WString commandLine;  // when the start got that far
  } cases[] = {
      {u"Z:\\bin\\true", u"", kStatusSuccess, u"\"Z:\\bin\\true\""},
      {u"\"Z:\\bin\\true\"", u"-x \"y z\"", kStatusSuccess, u"\"Z:\\bin\\true\" -x \"y z\""},
      {u"Z:\\no such dir\\prog", u"a", kStatusFailureInAnExternalSoftwareComponent,
       u"\"Z:\\no such dir\\prog\" a"},
      {u"\"Z:\\missing\\\\\"", u"", kStatusFailureInAnExternalSoftwareComponent,
       u"\"Z:\\missing\\\\\""},
      {u"\"Z:\\bin\\\"", u"", kStatusInvalidInput, u""},    // one backslash before the quote
      {u"\"Z:\\a\"b\"", u"", kStatusInvalidInput, u""},     // a bare quote inside
      {u"\"Z:\\bin\\true", u"", kStatusInvalidInput, u""},  // no closing quote
      {WString(u"Z:\\bin\\tr\0ue", 12), u"", kStatusInvalidInput, u""},
      {u"", u"", kStatusInvalidParameter, u""},
  };
  for (const auto& c : cases) {
    Exec::ChildProcess child;
    EXPECT_EQ(Exec::StartProcess(child, c.path, c.arguments, false, false, false, nullptr, nullptr,
                                 u"", {}),
              c.status)
        << winemu::Utf16ToUtf8(c.path);
    EXPECT_EQ(child.commandLine, c.commandLine) << winemu::Utf16ToUtf8(c.path);
    if (c.status == kStatusSuccess) {
      EXPECT_TRUE(child.inJob);
      EXPECT_EQ(Exec::StartProcess(child, c.path, c.arguments, false, false, false, nullptr,
                                   nullptr, u"", {}),
                kStatusInvalidOrUnpermittedStateEncountered);
      ASSERT_EQ(winemu::WaitForSingleObject(child.processInformation.hProcess, 10000),
                winemu::WAIT_OBJECT_0);
    } else {
      EXPECT_FALSE(child.started);
      EXPECT_EQ(child.processInformation.hProcess, nullptr);
    }
  }
}

TEST_F(ExecTest, RefusesUnknownProtectionAndPplWithoutHostSupport) {
  Exec::ChildProcess child;
  EXPECT_EQ(Exec::StartProcess(child, u"Z:\\bin\\true", u"", false, false, false, nullptr, nullptr,
                               u"", {7, false}),
            kStatusInvalidType);
  winemu::SetProtectedProcessLightSupportedForTesting(false);
  Service::TEST_ResetProcessProtected();
  EXPECT_EQ(Exec::StartProcess(child, u"Z:\\bin\\true", u"", false, false, false, nullptr, nullptr,
                               u"", {Exec::kProtectionAntimalwareLight, false}),
            kStatusInvalidType);
  // Without host support "same protection" starts the child unprotected.
  EXPECT_EQ(Exec::StartProcess(child, u"Z:\\bin\\true", u"", false, false, false, nullptr, nullptr,
                               u"", {Exec::kProtectionSameAsCaller, false}),
            kStatusSuccess);
  winemu::SetProtectedProcessLightSupportedForTesting(std::nullopt);
  Service::TEST_ResetProcessProtected();
  EXPECT_EQ(winemu::LaunchedProcessProtection(child.processInformation.dwProcessId), 0);
  EXPECT_EQ(winemu::WaitForSingleObject(child.processInformation.hProcess, 10000),
            winemu::WAIT_OBJECT_0);
}

// ---- Run to completion -------------------------------------------------------

TEST_F(ExecTest, RunCollectsBothStreamsAndTheExitCode) {
  Exec::RunRequest request;
  request.path = kShell;
  request.arguments = u"-c \"echo out; echo err >&2; pwd; exit 3\"";
  request.workingDirectory = u"C:\\";
  request.timeoutSeconds = 30;
  Exec::RunResult result;
  ASSERT_EQ(Exec::Run(request, result, nullptr), kStatusSuccess);
  EXPECT_EQ(result.stdoutText, "out\n" + root_ + "\n");
  EXPECT_EQ(result.stderrText, "err\n");
  EXPECT_EQ(result.exitCode, 3u);
  EXPECT_FALSE(result.killed);
  EXPECT_FALSE(result.stdoutTruncated);
}

// The launcher places the pipes as the child's standard handles in its
// process parameters, which the child reads when it starts.
TEST_F(ExecTest, RedirectedHandlesAreWrittenIntoTheChildsParameters) {
  Exec::ChildProcess child;
  ASSERT_EQ(Exec::StartProcess(child, kShell, u"-c \"read line; echo out-$line; echo err >&2\"",
                               true, false, true, nullptr, nullptr, u"", {}),
            kStatusSuccess);
  uint64_t handles[3] = {};
  size_t read = 0;
  ASSERT_TRUE(winemu::ReadProcessMemory(child.processInformation.hProcess,
                                        winemu::kParameters64Address + 0x20, handles,
                                        sizeof(handles), &read));
  const auto foreign = winemu::ForeignHandlesOf(child.processInformation.dwProcessId);
  for (const uint64_t value : handles) {
    EXPECT_TRUE(std::any_of(foreign.begin(), foreign.end(),
                            [value](const winemu::ForeignHandle& h) { return h.value == value; }))
        << std::hex << value;
  }
  ASSERT_EQ(Exec::Resume(child), kStatusSuccess);
  ASSERT_TRUE(winemu::WriteFile(child.stdinWrite, "x\n", 2, nullptr, nullptr));
  ASSERT_EQ(winemu::WaitForSingleObject(child.processInformation.hProcess, 10000),
            winemu::WAIT_OBJECT_0);
  // What the child wrote before it ended (a read of an empty pipe would
  // wait: the launcher keeps the write ends).
  const auto drain = [](winemu::HANDLE pipe) {
    char buffer[64] = {};
    winemu::DWORD available = 0;
    winemu::DWORD got = 0;
    EXPECT_TRUE(winemu::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr));
    if (available != 0) {
      EXPECT_TRUE(winemu::ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr));
    }
    return std::string(buffer, got);
  };
  EXPECT_EQ(drain(child.stdoutRead), "out-x\n");
  EXPECT_EQ(drain(child.stderrRead), "err\n");
}

TEST_F(ExecTest, RunRefusesBadRequests) {
  Exec::RunResult result;
  result.killed = true;
  Exec::RunRequest request;
  request.timeoutSeconds = 5;
  EXPECT_EQ(Exec::Run(request, result, nullptr), kStatusInvalidParameter);  // no path
  request.path = kShell;
  request.timeoutSeconds = 0;
  EXPECT_EQ(Exec::Run(request, result, nullptr), kStatusInvalidParameter);
  EXPECT_FALSE(result.killed);
  auto process = Exec::MonitoredProcess::Create();
  EXPECT_EQ(process->Launch(kShell, u"", u"", 0, true, false, false, {}), kStatusInvalidParameter);
  EXPECT_EQ(process->Launch(u"", u"", u"", 5, true, false, false, {}), kStatusInvalidParameter);
  uint32_t code = 0;
  EXPECT_EQ(process->GetExitCode(nullptr), kStatusInvalidParameter);
  EXPECT_EQ(process->GetExitCode(&code), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(process->Close(), kStatusSuccess);
}

// A child (and its own child) that outlive the time-out are ended through
// the job with exit code 0.
TEST_F(ExecTest, ChildPastItsTimeOutIsEndedWithItsTreeAndReadsExitCodeZero) {
  // The clock stands still until the grandchild's pid is on disk (renamed
  // into place whole), so a slow shell start never lets the time-out pass
  // before the tree exists.
  const std::string marker = root_ + "/grandchild";
  winemu::ScopedManualClock clock;
  tktest::ClockPump pump(clock.clock(), 20,
                         [&marker] { return access(marker.c_str(), F_OK) == 0; });
  Exec::RunRequest request;
  request.path = kShell;
  request.arguments = W("-c \"sleep 300 & echo $! > " + marker + ".tmp; mv " + marker + ".tmp " +
                        marker + "; wait\"");
  request.timeoutSeconds = 2;
  Exec::RunResult result;
  ASSERT_EQ(Exec::Run(request, result, nullptr), kStatusSuccess);
  EXPECT_TRUE(result.killed);
  EXPECT_EQ(result.exitCode, 0u);
  pid_t grandchild = 0;
  std::ifstream(marker) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ProcessEnded(grandchild));
}

TEST_F(ExecTest, CancelledRunEndsItsChild) {
  const std::string marker = root_ + "/pid";
  Exec::RunRequest request;
  request.path = kShell;
  request.arguments = W("-c \"echo $$ > " + marker + "; exec sleep 300\"");
  request.timeoutSeconds = 300;
  std::atomic<bool> cancel{false};
  pid_t pid = 0;
  std::thread canceller([&] {
    for (int i = 0; i < 10000 && pid == 0; ++i) {
      std::ifstream in(marker);
      int value = 0;
      if (in >> value) pid = value;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cancel.store(true);
  });
  Exec::RunResult result;
  EXPECT_EQ(Exec::Run(request, result, &cancel), kStatusCanceled);
  canceller.join();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ProcessEnded(pid));

  ResponseActions::ShutdownFlag().store(true);
  EXPECT_EQ(Exec::Run(request, result, nullptr), kStatusShuttingDown);
  ResponseActions::ShutdownFlag().store(false);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ExecTest, OutputBeyondTheLimitKeepsTheFirstOrTheLastBytes) {
  winemu::ScopedManualClock clock;
  tktest::ClockPump pump(clock.clock(), 50);
  for (const bool in_files : {false, true}) {
    for (const bool keep_last : {false, true}) {
      Exec::RunRequest request;
      request.path = SelfPath();
      request.arguments = u"--tk-exec-child=flood";
      request.timeoutSeconds = 1000000;
      request.keepLast = keep_last;
      if (in_files) {
        request.stdoutPath = u"C:\\out.bin";
        request.stderrPath = u"C:\\err.bin";
      }
      Exec::RunResult result;
      ASSERT_EQ(Exec::Run(request, result, nullptr), kStatusSuccess);
      EXPECT_EQ(result.streamsInFiles, in_files);
      const std::string text = in_files ? ReadWholeFile(root_ + "/out.bin") : result.stdoutText;
      if (in_files) {
        EXPECT_TRUE(result.stdoutText.empty());
      }
      ASSERT_EQ(text.size(), Exec::kOutputLimit);
      EXPECT_TRUE(result.stdoutTruncated);
      EXPECT_FALSE(result.killed);
      const uint64_t first = keep_last ? 1000 : 0;  // index of the first byte kept
      bool in_order = true;
      for (uint64_t i = 0; i < text.size() && in_order; i += 4099) {
        in_order = static_cast<uint8_t>(text[i]) == (first + i) % 251;
      }
      EXPECT_TRUE(in_order) << "keepLast " << keep_last << " inFiles " << in_files;
      EXPECT_EQ(static_cast<uint8_t>(text.back()), (first + Exec::kOutputLimit - 1) % 251);
    }
  }
}

TEST(ExecCollectorTest, RingKeepsTheLastBytesInOrder) {
  Exec::OutputCollector collector(4);
  collector.Clear(true);
  const uint8_t bytes[] = {'a', 'b', 'c', 'd', 'e', 'f'};
  collector.Add(bytes, 6);
  EXPECT_TRUE(collector.full);
  EXPECT_EQ(collector.Text(), "cdef");
  // Moved out in the same order, and the collector is empty after.
  EXPECT_EQ(collector.TakeText(), "cdef");
  EXPECT_EQ(collector.Text(), "");
  collector.Clear(false);
  collector.Add(bytes, 6);
  EXPECT_EQ(collector.Text(), "abcd");
  EXPECT_EQ(collector.TakeText(), "abcd");
}

TEST_F(ExecTest, FileCollectorKeepsTheSameBytesAsTheMemoryOne) {
  struct Case {
    bool keepLast;
    std::vector<std::string> pieces;
    std::string expected;
  };
  const Case cases[] = {
      {false, {"ab"}, "ab"},
      {false, {"abc", "def"}, "abcd"},
      {true, {"abc"}, "abc"},
      {true, {"abcd"}, "abcd"},                 // full, never wrapped
      {true, {"abc", "def"}, "cdef"},           // wrapped in the middle
      {true, {"abcdefgh"}, "efgh"},             // wrapped exactly once round
      {true, {"ab", "cdefghij", "k"}, "hijk"},  // a piece longer than the ring
  };
  for (const Case& c : cases) {
    Exec::OutputCollector collector(4);
    ASSERT_EQ(collector.WriteTo(u"C:\\ring.bin"), kStatusSuccess);
    collector.Clear(c.keepLast);
    for (const std::string& piece : c.pieces) {
      collector.Add(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    }
    ASSERT_EQ(collector.FinishFile(), kStatusSuccess);
    EXPECT_EQ(ReadWholeFile(root_ + "/ring.bin"), c.expected) << c.expected;
    EXPECT_EQ(collector.Text(), "");
    EXPECT_FALSE(std::ifstream(root_ + "/ring.bin.order").good());
  }
}

// ---- The handover, end to end ----------------------------------------------------

TEST_F(ExecTest, StandardHandlesReachTheChildByTheRightRoad) {
  const struct {
    const char* name;
    uint32_t kind;
    bool launcherProtected;
    bool noStdin;
    bool viaRecord;
    bool inJob;
    const char* stdinLine;
  } cases[] = {
      {"unprotected child", Exec::kProtectionNone, false, false, false, true, "hello"},
      {"protected child of an unprotected launcher", Exec::kProtectionAntimalwareLight, false,
       false, true, false, "hello"},
      {"the same without standard input", Exec::kProtectionAntimalwareLight, false, true, true,
       false, ""},
      {"protected child of a protected launcher", Exec::kProtectionSameAsCaller, true, false, false,
       true, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<winemu::ScopedProcessIdentity> identity;
    if (c.launcherProtected) identity.emplace(winemu::ProtectedServiceIdentity());
    Service::TEST_ResetProcessProtected();
    {
      auto process = Exec::MonitoredProcess::Create();
      ASSERT_EQ(process->Launch(SelfPath(), u"--tk-exec-child=accept", u"", 60, true, false, false,
                                {c.kind, c.noStdin}),
                kStatusSuccess);
      EXPECT_EQ(process->child.handoverView != nullptr, c.viaRecord);
      EXPECT_EQ(process->child.inJob, c.inJob);
      if (c.noStdin) {
        EXPECT_EQ(process->child.stdinWrite, nullptr);
      } else {
        const char line[] = "hello\n";
        ASSERT_TRUE(winemu::WriteFile(process->child.stdinWrite, line, 6, nullptr, nullptr));
      }
      for (int i = 0; i < 6000 && Exec::IsMonitorRunning(*process); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_FALSE(Exec::IsMonitorRunning(*process));
      uint32_t code = 1;
      EXPECT_EQ(process->GetExitCode(&code), kStatusSuccess);
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(process->GetStdout(), std::string("accept=0\nstdin=") + c.stdinLine + "\n");
      EXPECT_EQ(process->GetStderr(), "stderr-line\n");
      EXPECT_FALSE(process->killed.load());
      EXPECT_EQ(process->Close(), kStatusSuccess);
    }
    identity.reset();
    Service::TEST_ResetProcessProtected();
  }
}

// The child refuses records that are malformed or hold the wrong objects;
// where it fails before it could take the event the parent times out.
TEST_F(ExecTest, ChildRefusesBadRecords) {
  winemu::ScopedManualClock clock;
  // The 5-second handover wait passes in about 2.5 s of real time, which
  // leaves a slow child (an instrumented build, a loaded machine) time to
  // acknowledge the record it accepts.
  tktest::ClockPump pump(clock.clock(), 2);
  WriteLinuxFile("regular", "x");
  enum Fault { kVersion2, kNoHandles, kProcessIsAFile, kStdoutIsAFile };
  const struct {
    const char* name;
    Fault fault;
    uint32_t exitCode;  // the child's status, negated
    NimboStatus resume;
  } cases[] = {
      {"version 2", kVersion2, 2, kStatusTimeoutOccurred},
      {"no standard handle", kNoHandles, 2, kStatusTimeoutOccurred},
      {"process value names a pipe", kProcessIsAFile, 202, kStatusTimeoutOccurred},
      {"standard output is a file", kStdoutIsAFile, 9, kStatusSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec::ChildProcess child;
    // Started protected but without redirection, so the launcher makes no
    // record; the test writes its own.
    ASSERT_EQ(Exec::StartProcess(child, SelfPath(), u"--tk-exec-child=accept", false, false, true,
                                 nullptr, nullptr, u"", {Exec::kProtectionAntimalwareLight, false}),
              kStatusSuccess);
    child.redirect = true;
    ASSERT_EQ(Exec::CreateStdHandleRequest(child, false), kStatusSuccess);
    winemu::ScopedHandle file(winemu::CreateFileW(u"C:\\regular", winemu::GENERIC_WRITE, 0, nullptr,
                                                  winemu::OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    Exec::StdHandleRequest& record = *child.handoverView;
    switch (c.fault) {
      case kVersion2:
        record.version = 2;
        break;
      case kNoHandles:
        record.stdinHandle = 0;
        record.stdoutHandle = ~uint64_t{0};
        record.stderrHandle = 0;
        break;
      case kProcessIsAFile:
        record.process = winemu::HandleValueForChild(child.stdoutRead);
        break;
      case kStdoutIsAFile:
        record.stdoutHandle = winemu::HandleValueForChild(file.get());
        break;
    }
    uint32_t error = 77;
    EXPECT_EQ(Exec::Resume(child, &error), c.resume);
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(winemu::WaitForSingleObject(child.processInformation.hProcess, 600000),
              winemu::WAIT_OBJECT_0);
    winemu::DWORD code = 0;
    ASSERT_TRUE(winemu::GetExitCodeProcess(child.processInformation.hProcess, &code));
    EXPECT_EQ(code, c.exitCode);
  }
}

TEST_F(ExecTest, UnprotectedProcessNeverLooksForARecord) {
  EXPECT_FALSE(Service::IsProcessProtected());
  EXPECT_EQ(Exec::AcceptStdHandleRequest(), kStatusSuccess);
}

TEST_F(ExecTest, QueryHandleKindAndRedirectStdStream) {
  winemu::ScopedHandle event(winemu::CreateEventW(nullptr, false, false, nullptr));
  int kind = -1;
  uint32_t access = 0;
  ASSERT_EQ(Exec::QueryHandleKind(event.get(), kind, access), kStatusSuccess);
  EXPECT_EQ(kind, 1);
  ASSERT_EQ(Exec::QueryHandleKind(winemu::GetCurrentProcess(), kind, access), kStatusSuccess);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(access & winemu::PROCESS_TERMINATE, winemu::PROCESS_TERMINATE);
  EXPECT_EQ(Exec::QueryHandleKind(reinterpret_cast<winemu::HANDLE>(0x7FF0), kind, access),
            kStatusInvalidHandle);
  EXPECT_EQ(Exec::RedirectStdStream(7, nullptr, nullptr), kStatusInvalidParameter);

  // Standard error onto a pipe and back.
  winemu::HANDLE read_end = nullptr;
  winemu::HANDLE write_end = nullptr;
  ASSERT_TRUE(winemu::CreatePipe(&read_end, &write_end, nullptr, 0));
  winemu::HANDLE saved = nullptr;
  ASSERT_EQ(Exec::RedirectStdStream(winemu::STD_ERROR_HANDLE, write_end, &saved), kStatusSuccess);
  ASSERT_NE(saved, nullptr);
  WriteAll(2, "to the pipe");
  ASSERT_EQ(Exec::RedirectStdStream(winemu::STD_ERROR_HANDLE, saved, nullptr), kStatusSuccess);
  char buffer[32] = {};
  winemu::DWORD got = 0;
  ASSERT_TRUE(winemu::ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "to the pipe");
  winemu::CloseHandle(read_end);
}

}  // namespace
