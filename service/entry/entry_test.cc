#include "service/entry/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment.h"
#include "core/logging/log_capture_test_util.h"
#include "document/values/quorvel_map.h"
#include "host/containment/notifications/toast_notify.h"
#include "platform/install_layout.h"
#include "policy/status/status_page.h"
#include "service/entry/protected_uninstall.h"
#include "service/service_comms.h"
#include "service/service_comms_lib.h"
#include "testing/clock_pump.h"
#include "testing/program_stub.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/processes.h"
#include "winemu/registry/registry.h"
#include "winemu/security/tokens.h"

namespace {

class EntryTest : public tktest::SandboxFixture {
 protected:
  // The sandbox of an agent: its registry is there.
  void SetUp() override {
    SandboxFixture::SetUp();
    winemu::HKEY key = nullptr;
    ASSERT_EQ(
        winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, winemu::KEY_READ, &key),
        winemu::ERROR_SUCCESS);
    winemu::RegCloseKey(key);
    ASSERT_TRUE(std::filesystem::is_regular_file(winemu::RegistryDatabasePath()));
  }
  void TearDown() override {
    winemu::SetProcessAdministratorForTesting(std::nullopt);
    winemu::SetProcessMachineForTesting(winemu::GetCurrentProcessId(), std::nullopt);
    SandboxFixture::TearDown();
  }

  static NimboStatus Run(const std::vector<std::u16string>& words) {
    std::vector<const char16_t*> argv = {u"tarnvik-endpoint"};
    for (const std::u16string& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    return Entry::ProcessEntry(static_cast<int>(argv.size() - 1), argv.data());
  }

  void SetWindowsVersion(winemu::DWORD major, winemu::DWORD minor) {
    winemu::HKEY key = nullptr;
    ASSERT_EQ(winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE,
                                    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                                    winemu::KEY_ALL_ACCESS, &key),
              winemu::ERROR_SUCCESS);
    ASSERT_EQ(winemu::RegSetValueExW(key, u"CurrentMajorVersionNumber", 0, winemu::REG_DWORD,
                                     &major, sizeof(major)),
              winemu::ERROR_SUCCESS);
    ASSERT_EQ(winemu::RegSetValueExW(key, u"CurrentMinorVersionNumber", 0, winemu::REG_DWORD,
                                     &minor, sizeof(minor)),
              winemu::ERROR_SUCCESS);
    winemu::RegCloseKey(key);
  }
};

TEST_F(EntryTest, ChecksComeInOrderAndFailuresBecomeExitCodes) {
  const struct {
    const char* name;
    bool administrator;
    bool emulated;
    bool old_windows;
    std::vector<std::u16string> words;
    NimboStatus want;
  } cases[] = {
      {"version needs no rights", false, true, false, {u"version"}, kStatusSuccess},
      {"old Windows", true, true, true, {u"status"}, kStatusNotSupported},
      // An uninstall with nothing installed finds nothing to remove.
      {"uninstall skips the version check", true, false, true, {u"uninstall"}, kStatusSuccess},
      {"emulated after the other checks",
       true,
       true,
       false,
       {u"status"},
       kStatusProcessIsRunningInEmulationOnNon},
      {"deprecated cleanup does nothing",
       true,
       false,
       false,
       {u"uninstall", u"--cleanup"},
       kStatusSuccess},
      {"a switch with a capital is a word", true, false, false, {u"/Enable"}, kStatusInvalidInput},
      // No service runs to take the request: the failure is the exit code,
      // and "stop" is not carried out.
      {"switch anywhere", false, false, false, {u"stop", u"/enable"}, kStatusUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    winemu::SetProcessAdministratorForTesting(c.administrator);
    winemu::SetProcessMachineForTesting(
        winemu::GetCurrentProcessId(),
        c.emulated ? std::optional<uint16_t>(winemu::IMAGE_FILE_MACHINE_I386) : std::nullopt);
    SetWindowsVersion(c.old_windows ? 6 : 10, c.old_windows ? 1 : 0);
    EXPECT_EQ(Run(c.words), c.want);
  }
  EXPECT_EQ(Entry::ExitCodeFor(kStatusAdminPrivilegesRequired), 108u);
  EXPECT_EQ(Entry::ExitCodeFor(kStatusSuccess), 0u);
}

// The entry stores the pipe-name file path for every later local command of
// the process; without a cache directory there is none, and the process ends
// with "Invalid parameter" before any command runs.
TEST_F(EntryTest, TheEntryStoresThePipeNameFilePathOrEndsWithoutOne) {
  Util::SetPipeNameFilePath(WString());
  EXPECT_EQ(Run({u"version"}), kStatusSuccess);
  EXPECT_FALSE(Util::PipeNameFilePath().empty());
  EXPECT_EQ(Util::PipeNameFilePath(), ServiceCommsLib::GetPipeNameFilePath());

  const WString cache = InstallLib::CacheDirectory;
  InstallLib::CacheDirectory.clear();
  Util::SetPipeNameFilePath(WString());
  // Not an administrator: a command that ran would end with -108.
  winemu::SetProcessAdministratorForTesting(false);
  EXPECT_EQ(Run({u"status"}), kStatusInvalidParameter);
  EXPECT_TRUE(Util::PipeNameFilePath().empty());
  InstallLib::CacheDirectory = cache;
  Util::SetPipeNameFilePath(WString());
}

// Each command's line reaches the log before its work, also when it then
// finds no service to ask.
TEST_F(EntryTest, EachCommandLogsItsLineBeforeItsWork) {
  winemu::SetProcessAdministratorForTesting(true);
  const struct {
    std::vector<std::u16string> words;
    const char* line;
  } cases[] = {
      {{u"status"}, "Vodazere status"},
      {{u"actions"}, "Executing actions command"},
      {{u"stop"}, "Stopping service"},
      {{u"top", u"--limit", u"1"}, "Executing activity monitor"},
      {{u"send", u"metadata"}, "Executing endpoint send metadata"},
      {{u"diagnostics"}, "Creating endpoint diagnostics output"},
      {{u"memorydump"}, "Dumping memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    tktest::LogCapture capture(kLogInfo);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run(c.words), kStatusUnreachable);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(capture.Count(kLogInfo, c.line), 1u);
  }
}

// A popup that this program did not start is not shown, and the user is
// told why.
TEST_F(EntryTest, APopupNotStartedByTheServiceSaysWhyItIsNotShown) {
  // The count of popups comes first: the session's own popups answer for
  // it, and other agents on this host (another test's run) may show theirs
  // for a minute while this one runs. So the answer must be one of the two,
  // each with its own line, and the second whenever the count stayed below
  // the limit before and after.
  uint32_t before = 0;
  ASSERT_EQ(ToastNotify::CountSessionPopups(before), kStatusSuccess);
  testing::internal::CaptureStdout();
  const NimboStatus status = Run({u"popup", u"title", u"message", u"image"});
  const std::string said = testing::internal::GetCapturedStdout();
  uint32_t after = 0;
  ASSERT_EQ(ToastNotify::CountSessionPopups(after), kStatusSuccess);
  if (status == kStatusOutOfMemory) {
    EXPECT_EQ(said, "Not displaying popup, too many active popups\n");
    EXPECT_TRUE(before >= 4 || after >= 4) << before << " then " << after;
  } else {
    EXPECT_EQ(status, kStatusInvalidInput);
    EXPECT_EQ(said, "Not displaying popup, was not invoked by endpoint\n");
    EXPECT_TRUE(before < 4 || after < 4) << before << " then " << after;
  }
}

// The console log takes the four handler names and the nine level names in
// any case; another name is an error on standard error.
TEST_F(EntryTest, TheConsoleLogTakesTheHandlerAndLevelNamesInAnyCase) {
  const struct {
    const char16_t* destination;
    const char* level;
    NimboStatus want;
    const char* printed;
  } cases[] = {
      {u"STDOUT", "Info", kStatusSuccess, ""},
      {u"file", "debug", kStatusSuccess, ""},
      {u"DebugView", "TRACE", kStatusSuccess, ""},
      {u"stderr", "emergency", kStatusSuccess, ""},
      {u"console", "info", kStatusInvalidParameter, "Error: Invalid log destination: console\n"},
      {u"stdout", "loud", kStatusInvalidParameter, "Error: Invalid log level:  loud\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Logging::ApplyCommandLineOptions(c.destination, c.level), c.want);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
  }
  Logging::RemoveAllSinks();
}

// "stop" hands the service both forms of the uninstall token: the prepared
// candidates and the text as typed (the uninstall resource), which the
// service checks again as the command line did.
TEST_F(EntryTest, StopHandsTheServiceTheTokenAndTheTypedResource) {
  static std::mutex lock;
  static std::string body;
  {
    const std::lock_guard<std::mutex> hold(lock);
    body.clear();
  }
  ASSERT_EQ(ServiceComms::RegisterHandler(ServiceComms::kCommandStop,
                                          [](const std::string& request, std::string& reply) {
                                            reply.clear();
                                            const std::lock_guard<std::mutex> hold(lock);
                                            body = request;
                                            return kStatusSuccess;
                                          }),
            kStatusSuccess);
  ASSERT_EQ(ServiceComms::PluginStart(), kStatusSuccess);
  winemu::SetProcessAdministratorForTesting(true);
  EXPECT_EQ(Run({u"stop", u"--uninstall-token", u"typed-token"}), kStatusSuccess);
  ServiceComms::PluginStop();
  (void)ServiceComms::UnregisterHandler(ServiceComms::kCommandStop);
  Quorvel::QuorvelMap request;
  {
    const std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(request.FromJson(body, 1), kStatusSuccess) << body;
  }
  std::string resource;
  ASSERT_EQ(request.GetString("resource", resource), kStatusSuccess);
  EXPECT_EQ(resource, "typed-token");
  std::string token;
  ASSERT_EQ(request.GetString("token", token), kStatusSuccess);
  EXPECT_NE(token.find("typed-token"), std::string::npos);
  Util::SetPipeNameFilePath(WString());
}

// A command for the service when none runs in this sandbox: it says so on
// standard error at once and the exit code is "Unreachable", listed in the
// usage. The clients' time-outs (5 to 60 s) run on the installed clock, so
// "at once" is "without a wait on the clock": under a manual clock that only
// moves once the command's thread waits on it, a command that waited for a
// service to start is seen waiting (and is then let go), whatever the load.
TEST_F(EntryTest, ACommandForTheServiceSaysAtOnceThatNoneRuns) {
  winemu::ScopedManualClock clock;
  winemu::SetProcessAdministratorForTesting(true);
  const std::vector<std::vector<std::u16string>> commands = {
      {u"status"},
      {u"actions"},
      {u"stop"},
      {u"top", u"--limit", u"1"},
      {u"send", u"metadata"},
      {u"diagnostics"},
      {u"memorydump"},
  };
  for (const auto& words : commands) {
    SCOPED_TRACE(std::string(words[0].begin(), words[0].end()));
    const uint32_t command_thread = winemu::GetCurrentThreadId();
    std::atomic<uint64_t> waited_ms{0};  // the first wait's time-out; 0 while none
    testing::internal::CaptureStderr();
    {
      tktest::ClockPump let_go(clock.clock(), 1000, [&] {
        for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
          if (waiter.thread_id != command_thread) continue;
          // A wait with no deadline stays (the test then hangs, as the
          // command would).
          waited_ms.store(waiter.deadline_ms == UINT64_MAX
                              ? UINT64_MAX
                              : std::max<uint64_t>(waiter.deadline_ms - clock->TickCount64(), 1));
          return true;
        }
        return false;
      });
      EXPECT_EQ(Run(words), kStatusUnreachable);
    }
    EXPECT_EQ(waited_ms.load(), 0u) << "the command waited on the clock for a service that does "
                                       "not run (a wait of "
                                    << waited_ms.load() << " ms)";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Tarnvik Vodazere is not running on this host (none runs in " + root_ +
                  ", the sandbox TARNVIK_SANDBOX_ROOT names; start it with "
                  "`tarnvik-endpoint run`)\n");
  }
  EXPECT_EQ(Entry::ExitCodeFor(kStatusUnreachable), 30u);
}

// The management agent's program is a link into its package folder; the
// package's version is this build's when it is a build of the agent's
// release one patch below this build's.
TEST_F(EntryTest, TheAgentsBuildBecomesTheVersionWhenItIsOnePatchBelow) {
  InstallLib::InitializeInstallConfiguration();
  std::string agent_dir;
  ASSERT_TRUE(winemu::DosPathToLinux(InstallLib::RootDirectory + u"Agent", &agent_dir));
  const std::string package = root_ + "/agent-package";
  std::filesystem::create_directories(agent_dir);
  std::filesystem::create_directories(package);
  std::ofstream(package + "/tarnvik-agent.exe") << "program";
  std::filesystem::create_directories(package + "/folder");
  enum class Link { kAbsolute, kRelative, kNone, kToFolder };
  const struct {
    const char* name;
    Link link;
    std::string text;
    NimboStatus want;
    const char* version;
  } cases[] = {
      {"one patch below, a build", Link::kAbsolute, "9.5.7+build42\n", kStatusSuccess,
       "9.5.7+build42"},
      {"a relative link", Link::kRelative, "  9.5.7+build7 ", kStatusSuccess, "9.5.7+build7"},
      {"no build suffix", Link::kAbsolute, "9.5.7", kStatusSuccess, "9.5.8"},
      {"two patches below", Link::kAbsolute, "9.5.6+build1", kStatusInvalidVersion, "9.5.8"},
      {"another minor", Link::kAbsolute, "9.4.7+build1", kStatusInvalidVersion, "9.5.8"},
      {"the same patch", Link::kAbsolute, "9.5.8+build1", kStatusInvalidVersion, "9.5.8"},
      {"too long", Link::kAbsolute, "9.5.7+build" + std::string(120, '1'), kStatusTooBig, "9.5.8"},
      {"a plain file", Link::kNone, "9.5.7+build1", kStatusInvalidFile, "9.5.8"},
      {"a link to a folder", Link::kToFolder, "9.5.7+build1", kStatusInvalidFile, "9.5.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment::internal::ResetForTesting();
    const std::string program = agent_dir + "/tarnvik-agent.exe";
    std::filesystem::remove(program);
    std::ofstream(package + "/package.version") << c.text;
    switch (c.link) {
      case Link::kAbsolute:
        std::filesystem::create_symlink(package + "/tarnvik-agent.exe", program);
        break;
      case Link::kRelative:
        std::filesystem::create_symlink(
            std::filesystem::relative(package + "/tarnvik-agent.exe", agent_dir), program);
        break;
      case Link::kNone:
        std::ofstream(program) << "program";
        break;
      case Link::kToFolder:
        std::filesystem::create_symlink(package + "/folder", program);
        break;
    }
    EXPECT_EQ(Entry::AdoptAgentBuildVersion(), c.want);
    EXPECT_STREQ(Environment::GetVersion(), c.version);
  }
  // The command line's version shows both once the agent's build is taken.
  Environment::internal::ResetForTesting();
  std::filesystem::remove(agent_dir + "/tarnvik-agent.exe");
  std::ofstream(package + "/package.version") << "9.5.7+build42";
  std::filesystem::create_symlink(package + "/tarnvik-agent.exe", agent_dir + "/tarnvik-agent.exe");
  testing::internal::CaptureStdout();
  EXPECT_EQ(Run({u"version"}), kStatusSuccess);
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      std::string("derived version: 9.5.7+build42, binary ") + Environment::BuildBanner() + "\n");
  Environment::internal::ResetForTesting();
}

// A command for the service in a sandbox that is not there says that none
// runs there and makes nothing of it.
TEST_F(EntryTest, ACommandForTheServiceInNoSandboxMakesNothing) {
  winemu::SetProcessAdministratorForTesting(true);
  const std::string gone = root_ + "/not-there";
  winemu::SetSandboxRoot(gone);
  ASSERT_TRUE(std::filesystem::remove(gone));
  for (const std::vector<std::u16string>& words :
       std::vector<std::vector<std::u16string>>{{u"status"}, {u"top", u"--limit", u"1"}}) {
    SCOPED_TRACE(std::string(words[0].begin(), words[0].end()));
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run(words), kStatusUnreachable);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Tarnvik Vodazere is not running on this host (none runs in " + gone +
                  ", the sandbox TARNVIK_SANDBOX_ROOT names; start it with "
                  "`tarnvik-endpoint run`)\n");
    EXPECT_FALSE(std::filesystem::exists(gone));
  }
  winemu::SetSandboxRoot(root_);
}

// The program itself, run with its sandbox at `root` (and nothing of this
// process's emulation state): its exit code and what it printed.
struct ProgramRun {
  int code = -1;
  std::string output;
};
ProgramRun RunProgram(const std::string& root, const std::vector<std::string>& words,
                      const std::string& log) {
  std::vector<std::string> strings = {TK_ENDPOINT_PROGRAM};
  strings.insert(strings.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& text : strings) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).rfind("TARNVIK_SANDBOX_ROOT=", 0) != 0) {
      variables.emplace_back(*entry);
    }
  }
  variables.push_back("TARNVIK_SANDBOX_ROOT=" + root);
  std::vector<char*> envp;
  for (std::string& text : variables) envp.push_back(text.data());
  envp.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ProgramRun run;
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    run.code = WEXITSTATUS(status);
  }
  std::ifstream in(log, std::ios::binary);
  run.output.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

// A sandbox that holds no agent, whether its folder is missing or empty:
// every command that only reads or asks makes nothing there, and the ones
// that look for the agent say at once that none runs.
TEST_F(EntryTest, ACommandThatFindsNoAgentMakesNothing) {
  const struct {
    std::vector<std::string> words;
    int code;
  } commands[] = {
      {{"--help"}, 0},           {{"--version"}, 0},
      {{"version"}, 0},          {{"-V"}, 0},
      {{"status", "--help"}, 0}, {{"/launch"}, 7},
      {{"test", "output"}, 30},  {{"inspect"}, 30},
      {{"status"}, 30},          {{"top", "--limit", "1"}, 30},
      {{"actions"}, 30},         {{"stop"}, 30},
      {{"diagnostics"}, 30},     {{"send", "metadata"}, 30},
  };
  const std::string log = root_ + "/program.log";
  for (const bool folder : {false, true}) {
    const std::string sandbox = root_ + "/agentless";
    for (const auto& c : commands) {
      SCOPED_TRACE((folder ? "empty folder: " : "no folder: ") + c.words[0]);
      std::filesystem::remove_all(sandbox);
      if (folder) std::filesystem::create_directory(sandbox);
      const ProgramRun run = RunProgram(sandbox, c.words, log);
      EXPECT_EQ(run.code, c.code) << run.output;
      if (folder) {
        EXPECT_TRUE(std::filesystem::is_empty(sandbox)) << run.output;
      } else {
        EXPECT_FALSE(std::filesystem::exists(sandbox)) << run.output;
      }
      if (c.code == 30) {
        EXPECT_EQ(run.output, Entry::NotRunningMessage(sandbox));
      }
      if (c.words[0] == "/launch") {
        // Named on the agent's drive and on this host.
        EXPECT_NE(run.output.find("TarnvikKovagardStatus.html (" + sandbox +
                                  "/Program Files/Tarnvik/Vodazere/cache/"
                                  "TarnvikKovagardStatus.html) is not there yet"),
                  std::string::npos)
            << run.output;
      }
    }
  }
}

// The sandbox a command looked in is named with how it was chosen.
TEST(NotRunningMessageTest, NamesTheSettingOrTheDefault) {
  EXPECT_EQ(Entry::NotRunningMessage("/srv/sb"),
            "Error: Tarnvik Vodazere is not running on this host (none runs in /srv/sb, the "
            "sandbox TARNVIK_SANDBOX_ROOT names; start it with `tarnvik-endpoint run`)\n");
  EXPECT_EQ(Entry::NotRunningMessage(winemu::kDefaultSandboxRoot),
            "Error: Tarnvik Vodazere is not running on this host (none runs in "
            "/var/lib/tarnvik-kovagard/root, the default sandbox: TARNVIK_SANDBOX_ROOT names "
            "another; start it with `tarnvik-endpoint run`)\n");
}

// "/launch" with the host's PATH reduced to a directory of this test: the
// openers there are stubs that record the arguments they were started with.
class LaunchTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    bin_ = root_ + "/bin";
    path_.emplace(bin_);
    ASSERT_TRUE(winemu::DosPathToLinux(UX::StatusPagePath(), &page_));
  }
  void TearDown() override {
    path_.reset();
    EntryTest::TearDown();
  }
  void Stub(const std::string& name) { tktest::WriteArgumentRecorder(bin_ + "/" + name); }
  std::vector<std::string> ArgumentsOf(const std::string& name) {
    return tktest::RecordedArguments(bin_ + "/" + name);
  }
  bool Started(const std::string& name) { return tktest::RecorderStarted(bin_ + "/" + name); }
  void WritePage() { std::ofstream(page_) << "<html></html>"; }

  std::optional<tktest::ScopedPath> path_;
  std::string bin_;
  std::string page_;  // the Linux path of the status page
};

TEST_F(LaunchTest, ThePageOpensWithTheFirstOpenerOnThePath) {
  struct Case {
    const char* name;
    std::vector<std::string> stubs;
    const char* used;
  } cases[] = {
      {"xdg-open first", {"xdg-open", "x-www-browser"}, "xdg-open"},
      {"a browser when xdg-open is missing", {"x-www-browser"}, "x-www-browser"},
      {"sensible-browser before x-www-browser",
       {"sensible-browser", "x-www-browser"},
       "sensible-browser"},
  };
  WritePage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(bin_);
    std::filesystem::create_directories(bin_);
    for (const std::string& stub : c.stubs) Stub(stub);
    testing::internal::CaptureStderr();
    // Switches before it change nothing: nothing is sent to a service.
    EXPECT_EQ(Run({u"/enable", u"/launch"}), kStatusSuccess);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ArgumentsOf(c.used), std::vector<std::string>{page_});
    for (const std::string& stub : c.stubs) {
      if (stub != c.used) EXPECT_FALSE(Started(stub)) << stub;
    }
  }
}

// The browser of the page's own window goes first where it is there; its
// parameters arrive as separate arguments, the page path unquoted.
TEST_F(LaunchTest, TheAppWindowBrowserGoesFirst) {
  WritePage();
  Stub("msedge.exe");
  Stub("xdg-open");
  EXPECT_EQ(Run({u"/launch"}), kStatusSuccess);
  EXPECT_EQ(ArgumentsOf("msedge.exe"),
            (std::vector<std::string>{"--new-window", "--no-first-run",
                                      "--app=" + winemu::Utf16ToUtf8(UX::StatusPagePath())}));
  EXPECT_FALSE(Started("xdg-open"));
}

// The opener's answer is waited for: one that cannot show the page (no
// display, no browser) makes "/launch" fail and say so.
TEST_F(LaunchTest, AnOpenerThatCannotShowThePageIsReported) {
  WritePage();
  {
    std::ofstream script(bin_ + "/xdg-open");
    script << "#!/bin/sh\necho 'no method available for opening' >&2\nexit 3\n";
  }
  std::filesystem::permissions(bin_ + "/xdg-open", std::filesystem::perms::owner_all);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run({u"/launch"}), kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: The program that opens the status page " +
                winemu::Utf16ToUtf8(UX::StatusPagePath()) + " (" + page_ +
                ") could not show it (exit code 3)\n");
}

TEST_F(LaunchTest, WithoutAnOpenerOrAPageTheUserIsToldWhy) {
  testing::internal::CaptureStderr();
  Stub("xdg-open");
  EXPECT_EQ(Run({u"/launch"}), kStatusNotFound);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: The status page " + winemu::Utf16ToUtf8(UX::StatusPagePath()) + " (" + page_ +
                ") is not there yet (the agent writes it when it applies a policy)\n");
  EXPECT_FALSE(Started("xdg-open"));

  std::filesystem::remove(bin_ + "/xdg-open");
  WritePage();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run({u"/launch"}), kStatusNotFound);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: No program on this host opens the status page " +
                winemu::Utf16ToUtf8(UX::StatusPagePath()) + " (" + page_ +
                ") (install xdg-open or a web browser)\n");
  EXPECT_EQ(Entry::ExitCodeFor(kStatusNotFound), 7u);
}

}  // namespace
