// End-user popups: the texts of every alert kind with their placeholders,
// the command line with its quoting and its refusals, and real popup
// children (the built program run as "popup") whose toasts are recorded by
// the toast kit and whose exit codes follow the scripted outcome; the
// four-popup limit holds under concurrent producers, and the plugin stop
// ends the popups still shown with exit code 5. As root a popup runs as its
// session's user; a session whose user cannot be taken gets none.
#include "host/containment/notifications/end_user_notification.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "host/containment/notifications/toast_notify.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/errors.h"
#include "winemu/base/event.h"
#include "winemu/base/utf_codec.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/security/sessions.h"

namespace {

using namespace EndUserNotification;

// Every text comparison goes through UTF-8, so a failed expectation prints readable text and not a
// list of 16-bit units.
std::string Utf8(const WString& text) { return winemu::Utf16ToUtf8(text); }

// Each row goes through BuildTexts alone, with no popup started. Settings are passed as a
// parameter here, so this test neither reads nor changes the shared settings copy.
TEST(EndUserNotificationTexts, TitlesAndMessagesOfEveryKind) {
  Settings configured;
  configured.malwareMessage = u"Blocked {FILENAME} ({Action})";
  configured.behaviorMessage = u"Rule {rule} {action} on {filename}";
  configured.ransomwareMessage = u"Ransomware {action}";
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t action;
    const char16_t* subject;
    const char* rule;
    bool useConfigured;
    const char* title;
    const char* message;
  };
  // A row traced: "Blocked {FILENAME} ({Action})" with subject D:\evil.dll and kPrevented gives
  // "Blocked evil.dll (prevented)". The unconfigured behaviour row expects the rule name and not
  // a.ps1. An empty subject leaves {filename} standing in the message. Action 7 is no AlertAction
  // value and gets the detection wording.
  const Case cases[] = {
      {"unconfigured malware prevention", kMalware, kPrevented, u"C:\\x\\evil.exe", "", false,
       "Malware Alert", "Tarnvik Security prevented evil.exe"},
      {"unconfigured behaviour with a rule", kMaliciousBehavior, kDetected, u"C:\\a.ps1",
       "Suspicious Script", false, "Malicious Behavior Detection Alert",
       "Tarnvik Security detected Suspicious Script"},
      {"behaviour prevention title", kMaliciousBehavior, kPrevented, u"", "", false,
       "Malicious Behavior Prevention Alert", "Tarnvik Security prevented {filename}"},
      {"memory threat detection", kMemoryThreat, 7, u"", "", false, "Memory Threat Detection Alert",
       "Tarnvik Security detected {filename}"},
      {"placeholders in capitals", kMalware, kPrevented, u"D:\\evil.dll", "", true, "Malware Alert",
       "Blocked evil.dll (prevented)"},
      {"configured rule message", kMaliciousBehavior, kPrevented, u"run.exe", "R1", true,
       "Malicious Behavior Prevention Alert", "Rule R1 prevented on run.exe"},
      {"ransomware configured", kRansomware, kDetected, u"", "", true, "Ransomware Alert",
       "Ransomware detected"},
      {"isolation ignores settings", kHostIsolation, kIsolated, u"tarnvik-endpoint", "", true,
       "Host Isolated",
       "Your computer has been isolated from the network due to a potential security issue. "
       "Please contact your System Administrator."},
      {"release", kHostIsolation, kReleased, u"tarnvik-endpoint", "", true, "Host Released",
       "Your computer's network access has been restored. Please contact your System "
       "Administrator for details."},
      {"device control default text", kDeviceControl, kPrevented, u"", "", false,
       "Device Control Alert", "A process attempted to access a removable device and was blocked."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notification n;
    n.type = c.type;
    n.action = c.action;
    n.subject = c.subject;
    n.ruleName = StringLib::Unicode(c.rule);
    WString title, message;
    // A default Settings has empty messages, which selects the built-in text of the kind. The
    // isolation rows pass the configured settings and still expect the fixed texts.
    ASSERT_EQ(BuildTexts(n, c.useConfigured ? configured : Settings{}, title, message),
              kStatusSuccess);
    EXPECT_EQ(Utf8(title), c.title);
    EXPECT_EQ(Utf8(message), c.message);
  }
  // Type 5 lies in the gap between kMalware (2) and kHostIsolation (10), so it must be refused and
  // not mapped to a neighbour.
  Notification bad;
  bad.type = 5;
  WString title, message;
  EXPECT_EQ(BuildTexts(bad, Settings{}, title, message), kStatusInvalidType);
}

// The full name "tarnvik-endpoint" has 16 characters, one more than the 15 the process list may
// keep. A cut name therefore counts only at exactly 15 characters: "tarnvik-endpoi" has 14 and is
// refused although it is a prefix.
TEST(PopupParent, TheListedNameNamesThisProgramWholeOrCutShort) {
  struct Case {
    const char16_t* listed;
    const char16_t* own;
    bool same;
  };
  const Case cases[] = {
      {u"tarnvik-endpoint", u"tarnvik-endpoint", true},
      {u"tarnvik-endpoin", u"tarnvik-endpoint", true},   // the 15 characters kept
      {u"tarnvik-endpoi", u"tarnvik-endpoint", false},   // shorter than what is kept
      {u"tarnvik-endpoix", u"tarnvik-endpoint", false},  // another program
      {u"tarnvik-endpoin", u"tarnvik-endpoin", true},
      {u"host_tes", u"host_test", false},
      {u"", u"tarnvik-endpoint", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.listed));
    EXPECT_EQ(ToastNotify::NamesThisProgram(c.listed, c.own), c.same);
  }
}

TEST(EndUserNotificationTexts, EachPlaceholderIsReplacedAtMostTenTimes) {
  Settings settings;
  // Eleven placeholders against the limit of ten: the first ten become v.exe and the eleventh
  // stays in the text as written.
  for (int i = 0; i < 11; ++i) settings.malwareMessage += u"{filename}";
  Notification n;
  n.type = kMalware;
  n.subject = u"C:\\v.exe";
  WString title, message;
  ASSERT_EQ(BuildTexts(n, settings, title, message), kStatusSuccess);
  EXPECT_EQ(Utf8(message), "v.exev.exev.exev.exev.exev.exev.exev.exev.exev.exe{filename}");
}

TEST(EndUserNotificationCommandLine, RefusesDisabledKindsAndNulCharacters) {
  Settings settings;
  settings.malwareEnabled = false;
  settings.imagePath = u"C:\\res\\tarnvik-brackwater.png";
  // BuildCommandLine takes no settings parameter and reads the shared copy, so each change to the
  // local settings has to be stored before the next call.
  SetSettingsForTesting(settings);
  Notification n;
  n.type = kMalware;
  WString executable, arguments;
  EXPECT_EQ(BuildCommandLine(n, executable, arguments), kStatusFeatureIsDisabled);
  // An unknown type reports the disabled status here, while BuildTexts gives kStatusInvalidType
  // for one. The check whether the kind is on comes first.
  n.type = 99;
  EXPECT_EQ(BuildCommandLine(n, executable, arguments), kStatusFeatureIsDisabled);
  n.type = kHostIsolation;  // never off
  n.action = kIsolated;
  n.executable = u"C:\\p\\tarnvik-endpoint.exe";
  ASSERT_EQ(BuildCommandLine(n, executable, arguments), kStatusSuccess);
  EXPECT_EQ(executable, n.executable);
  // rfind with position 0 can only match at the start, so this checks that the arguments begin
  // with the popup command and the quoted title.
  EXPECT_EQ(Utf8(arguments).rfind("popup \"Host Isolated\" \"Your computer", 0), 0u);
  EXPECT_NE(Utf8(arguments).find("\"C:\\res\\tarnvik-brackwater.png\""), std::string::npos);
  // The NUL is appended as a character because a string built from a literal's pointer would end
  // at it. A NUL would cut the command line short, so the text must be refused.
  settings.deviceControlMessage = WString(u"bad") + u'\0' + u"text";
  SetSettingsForTesting(settings);
  n.type = kDeviceControl;
  EXPECT_EQ(BuildCommandLine(n, executable, arguments), kStatusInvalidInput);
  // The settings copy outlives the test. Without this reset, later tests in the process would find
  // malware popups off and a message holding a NUL.
  SetSettingsForTesting(Settings{});
}

TEST(EndUserNotificationCommandLine, QuotesWithTheWindowsArgumentRules) {
  EXPECT_EQ(Utf8(QuoteArgument(u"plain")), "\"plain\"");
  EXPECT_EQ(Utf8(QuoteArgument(u"say \"hi\"")), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(Utf8(QuoteArgument(u"C:\\dir\\")), "\"C:\\dir\\\\\"");
  EXPECT_EQ(Utf8(QuoteArgument(u"a\\\"b")), "\"a\\\\\\\"b\"");
  EXPECT_EQ(Utf8(QuoteArgument(u"a\\b")), "\"a\\b\"");
}

// A null section is no error for the caller: the status is still success, the response carries a
// warning and the settings received earlier remain in force.
TEST(EndUserNotificationConfiguration, KeepsTheSectionsSettingsOrWarns) {
  auto section = std::make_shared<PolicyConfig::EndUserNotificationSection>();
  section->malwarePopup.message = StringLib::Unicode("m {filename}");
  section->deviceControlPopup.enabled = false;
  section->imagePath = u"C:\\img.png";
  PolicyConfig::ArtifactMap artifacts;
  Quorvel::QuorvelMap response;
  ASSERT_EQ(OnConfiguration(section, artifacts, response), kStatusSuccess);
  EXPECT_EQ(Response::GetActionStatus(response, Response::kConfigureUserNotification), "success");
  Settings kept = GetSettingsForTesting();
  EXPECT_EQ(Utf8(kept.malwareMessage), "m {filename}");
  EXPECT_FALSE(kept.deviceControlEnabled);
  EXPECT_EQ(Utf8(kept.imagePath), "C:\\img.png");
  // A fresh response map, so the "success" of the first call cannot be mistaken for the outcome of
  // the second.
  Quorvel::QuorvelMap second;
  ASSERT_EQ(OnConfiguration(nullptr, artifacts, second), kStatusSuccess);
  EXPECT_EQ(Response::GetActionStatus(second, Response::kConfigureUserNotification), "warning");
  EXPECT_EQ(Utf8(GetSettingsForTesting().malwareMessage), "m {filename}");
  SetSettingsForTesting(Settings{});
}

// Real popup children. The popup program refuses a parent that is not the
// service program (compared by image name), so the built program is linked
// into the test's directory under this test program's own name.
class PopupProcessTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    char self[4096] = {};
    // readlink writes no terminating NUL. One byte is held back from the buffer, and the path
    // below is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    const std::filesystem::path own(std::string(self, static_cast<size_t>(length)));
    char pattern[] = "/tmp/tk-popup-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    program_ = dir_ + "/" + own.filename().string();
    std::error_code error;
    // A hard link is quick but cannot cross file systems, so a build tree on another mount than
    // /tmp falls back to a copy. The copy reuses the same error variable, and only its result
    // decides.
    std::filesystem::create_hard_link(TK_ENDPOINT_PROGRAM, program_, error);
    if (error) {
      std::filesystem::copy_file(TK_ENDPOINT_PROGRAM, program_, error);
      ASSERT_FALSE(error) << error.message();
    }
    toasts_ = dir_ + "/toasts";
    std::filesystem::create_directory(toasts_);
    // Set before any popup starts: the toast kit runs in the child process, and this variable
    // leads it to the folder with the scripted outcome and the records.
    ASSERT_EQ(setenv("TARNVIK_TOAST_DIR", toasts_.c_str(), 1), 0);
    // The console's user is this process's own: a service that is not root
    // shares its session, one that is root starts the popup as that user.
    const passwd* own_user = getpwuid(geteuid());
    ASSERT_NE(own_user, nullptr);
    SetSessions({{1, own_user->pw_name}});
    Settings settings;
    settings.imagePath = u"C:\\Program Files\\Tarnvik\\tarnvik-brackwater.png";
    SetSettingsForTesting(settings);
  }
  // Running popups are ended first, since one scripted with "hold" would outlive the test and keep
  // using the folder removed below. The sessions and settings are process-wide and go back to
  // their defaults.
  void TearDown() override {
    PrunePopupProcesses(true);
    unsetenv("TARNVIK_TOAST_DIR");
    winemu::SetTerminalSessionsForTesting(std::nullopt);
    SetSettingsForTesting(Settings{});
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    SandboxFixture::TearDown();
  }
  // The services' session 0 and an active session per (id, user).
  static void SetSessions(const std::vector<std::pair<winemu::DWORD, std::string>>& users) {
    // Session 0 is in every list, disconnected and without a user, so each test that sends to all
    // sessions also checks that it is passed over.
    std::vector<winemu::TerminalSession> sessions(1);
    sessions[0].id = 0;
    sessions[0].station = u"Services";
    sessions[0].state = winemu::WTSDisconnected;
    for (const auto& [id, user] : users) {
      winemu::TerminalSession session;
      session.id = id;
      // Session 1 is the console; others get a remote station name, such as RDP-Tcp#2 for id 2.
      session.station =
          id == 1 ? u"Console" : u"RDP-Tcp#" + winemu::Utf8ToUtf16(std::to_string(id));
      session.user = winemu::Utf8ToUtf16(user);
      session.state = winemu::WTSActive;
      sessions.push_back(session);
    }
    winemu::SetTerminalSessionsForTesting(sessions, 1);
  }
  // The temporary stream closes at the end of the statement, so the outcome is completely written
  // before a test goes on to start a popup. A second call replaces the earlier outcome.
  void Script(const std::string& outcome) { std::ofstream(toasts_ + "/outcome") << outcome; }
  // A Notification has no message field, so the text travels through the shared settings; only the
  // device control message changes and the image path from SetUp stays. The executable must be
  // set, because an empty one means the running program, which here is the test itself.
  Notification Popup(const std::u16string& message) {
    Settings settings = GetSettingsForTesting();
    settings.deviceControlMessage = message;
    SetSettingsForTesting(settings);
    Notification n;
    n.type = kDeviceControl;
    n.action = kPrevented;
    n.sessionId = 1;
    n.executable = winemu::Utf8ToUtf16(program_);
    return n;
  }
  // The exit code of the popup with that pid (bounded wait).
  static uint32_t ExitCodeOf(uint32_t pid) {
    // Starts at a value no expected exit code has, so a failed wait cannot pass for a popup that
    // ended with 0.
    uint32_t code = 0xFFFFFFFF;
    EXPECT_EQ(WaitPopupForTesting(pid, 60000, &code), kStatusSuccess);
    return code;
  }
  // Gives an empty string while the file does not exist, which lets tests poll it to learn when
  // the toast has been shown.
  std::string Record(uint32_t pid) {
    std::ifstream in(toasts_ + "/toast-" + std::to_string(pid) + ".txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_, program_, toasts_;
};

// Checks the path from the toast's event to the process exit code: a click, a dismissal and a
// hidden toast give 0, a button gives 1, an unlisted dismissal reason 3 and a timeout 4.
TEST_F(PopupProcessTest, ExitCodesFollowTheToastsOutcome) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"click", 0}, {"dismiss", 0}, {"hide", 0}, {"action", 1}, {"other", 3}, {"timeout", 4},
  };
  for (const auto& [outcome, expected] : cases) {
    SCOPED_TRACE(outcome);
    Script(outcome);
    ASSERT_EQ(NotifySession(Popup(u"blocked")), kStatusSuccess);
    const std::vector<uint32_t> pids = RecordedPopups();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(ExitCodeOf(pids[0]), expected);
    // An ended popup stays recorded until a prune, which is why its exit code could still be read
    // above. Pruning in each round keeps the next one at a single record and below the limit of
    // four.
    PrunePopupProcesses(false);
    EXPECT_TRUE(RecordedPopups().empty());
  }
}

// The started feature prunes an ended popup on its next second of the
// clock, and not before.
TEST_F(PopupProcessTest, TheStartedFeaturePrunesAnEndedPopupEachSecondOfTheClock) {
  // With the manual clock, time for the timer moves only through Advance, so "not before its
  // second" can be checked without a race.
  winemu::ScopedManualClock clock;
  const uint64_t started = clock->TickCount64();
  ASSERT_EQ(Start(), kStatusSuccess);
  Script("click");
  ASSERT_EQ(NotifySession(Popup(u"blocked")), kStatusSuccess);
  const std::vector<uint32_t> pids = RecordedPopups();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(ExitCodeOf(pids[0]), 0u);
  // Advancing is useful only once the timer task waits for this deadline, so the test first waits
  // for such a waiter to appear.
  ASSERT_TRUE(tktest::WaitForClockWaiter(started + 1000));
  EXPECT_EQ(RecordedPopups().size(), 1u) << "pruned before its second";
  clock->Advance(1000);
  // The prune runs as a task of the timer and not inside Advance, so its effect is polled for.
  EXPECT_TRUE(tktest::WaitFor([] { return RecordedPopups().empty(); }));
  Stop();
}

TEST_F(PopupProcessTest, QuotesAndTrailingBackslashesReachThePopupIntact) {
  Script("click");
  // The text holds both hard cases: a backslash directly before a quote, and a backslash at the
  // very end, which meets the closing quote of the argument.
  const std::u16string message = u"Blocked \"E:\\evil dir\\\" and E:\\tail\\";
  ASSERT_EQ(NotifySession(Popup(message)), kStatusSuccess);
  const std::vector<uint32_t> pids = RecordedPopups();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(ExitCodeOf(pids[0]), 0u);
  // The record separates its fields with the character 0x1E: application name, image, title,
  // message. The message must equal the original byte for byte.
  EXPECT_EQ(Record(pids[0]),
            "Tarnvik Security\x1e"
            "C:\\Program Files\\Tarnvik\\tarnvik-brackwater.png\x1e"
            "Device Control Alert\x1e" +
                Utf8(message) + "\x1e");
}

TEST_F(PopupProcessTest, OnlyActiveUserSessionsGetPopups) {
  Script("click");
  Notification n = Popup(u"to every user");
  ASSERT_EQ(NotifyAllSessions(n), kStatusSuccess);
  EXPECT_EQ(RecordedPopups().size(), 1u) << "session 0 and inactive sessions are skipped";
  // NotifyAllSessions takes the notification by reference and leaves in it the id of the session
  // it sent to.
  EXPECT_EQ(n.sessionId, 1u);
  // The popup has to end before the prune below, because a prune without kill removes only ended
  // popups and the final check expects no record.
  for (uint32_t pid : RecordedPopups()) EXPECT_EQ(ExitCodeOf(pid), 0u);
  winemu::SetTerminalSessionsForTesting(std::vector<winemu::TerminalSession>{}, 1);
  PrunePopupProcesses(false);
  ASSERT_EQ(NotifyAllSessions(n), kStatusSuccess);
  EXPECT_TRUE(RecordedPopups().empty());
}

TEST_F(PopupProcessTest, AtMostFourPopupsEvenUnderConcurrentProducersAndStopEndsThem) {
  Script("hold");  // the toast stays until the service ends it
  const Notification n = Popup(u"held");
  std::vector<std::thread> producers;
  // Held toasts free no slot during the race, so the split is exact: of eight producers four start
  // a popup and four are refused, whatever order the threads run in.
  std::atomic<int> started{0}, refused{0};
  for (int i = 0; i < 8; ++i) {
    producers.emplace_back([&] {
      const NimboStatus status = NotifySession(n);
      if (status == kStatusSuccess) ++started;
      if (status == kStatusTooManyPopupsAreAlreadyDisplayed) ++refused;
    });
  }
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(started.load(), 4);
  EXPECT_EQ(refused.load(), 4);
  const std::vector<uint32_t> pids = RecordedPopups();
  ASSERT_EQ(pids.size(), 4u);
  // Each popup shows its toast before the stop ends it.
  for (uint32_t pid : pids) {
    ASSERT_TRUE(tktest::WaitFor([&] { return !Record(pid).empty(); })) << pid;
  }
  std::vector<winemu::HANDLE> handles;
  // Stop drops the records, after which a popup can no longer be looked up by its pid. The
  // duplicates are taken before that and keep the exit codes readable.
  for (uint32_t pid : pids) handles.push_back(DuplicatePopupHandleForTesting(pid));
  Stop();
  EXPECT_TRUE(RecordedPopups().empty());
  for (winemu::HANDLE handle : handles) {
    // Ending a process may complete after the call that asked for it returns, so the exit code is
    // read only once the handle is signalled.
    ASSERT_EQ(winemu::WaitForSingleObject(handle, 60000), winemu::WAIT_OBJECT_0);
    winemu::DWORD code = 0;
    ASSERT_TRUE(winemu::GetExitCodeProcess(handle, &code));
    EXPECT_EQ(code, kPopupKilledExitCode);
    winemu::CloseHandle(handle);
  }
}

// The numbers of one line ("Uid:", "Gid:") of a process's status.
std::vector<uint32_t> StatusNumbers(uint32_t pid, const std::string& key) {
  // A process that is gone has no status file, which yields an empty list and fails the caller's
  // comparison.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::vector<uint32_t> numbers;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream values(line.substr(key.size()));
    uint32_t value = 0;
    while (values >> value) numbers.push_back(value);
  }
  return numbers;
}

// The environment of a process, one NAME=value per entry.
std::vector<std::string> EnvironmentOf(uint32_t pid) {
  // The kernel separates the entries with NUL characters and not with line ends, hence the binary
  // read and the NUL delimiter.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> pairs;
  std::string pair;
  while (std::getline(in, pair, '\0')) pairs.push_back(pair);
  return pairs;
}

TEST_F(PopupProcessTest, APopupRunsAsItsSessionsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a child as another user needs root";
  const passwd* nobody = getpwuid(65534);
  if (nobody == nullptr) GTEST_SKIP() << "this system has no user 65534";
  // Copied at once, because getpwuid returns storage that a later lookup in the same process may
  // overwrite.
  const std::string name = nobody->pw_name, home = nobody->pw_dir;
  // The user reaches the program and writes its toast's record.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(toasts_.c_str(), 0777), 0);
  SetSessions({{2, name}});
  Script("hold");
  Notification n = Popup(u"as the user");
  n.sessionId = 2;
  ASSERT_EQ(NotifySession(n), kStatusSuccess);
  const std::vector<uint32_t> pids = RecordedPopups();
  ASSERT_EQ(pids.size(), 1u);
  // The toast is shown once the popup has taken the service for its parent.
  uint32_t early = 0;
  // A wait of 0 ms only asks whether the popup has ended. The loop thus stops at the toast or at
  // an early exit, and the exit code is kept for the failure message.
  ASSERT_TRUE(tktest::WaitFor([&] {
    return !Record(pids[0]).empty() || WaitPopupForTesting(pids[0], 0, &early) == kStatusSuccess;
  }));
  ASSERT_FALSE(Record(pids[0]).empty()) << "the popup showed no toast and ended with " << early;
  // The Uid line lists the real, effective, saved and file system ids. All four must be the
  // user's; a saved id of 0 would let the popup become root again.
  EXPECT_EQ(StatusNumbers(pids[0], "Uid:"), (std::vector<uint32_t>(4, 65534)));
  EXPECT_EQ(StatusNumbers(pids[0], "Gid:"), (std::vector<uint32_t>(4, nobody->pw_gid)));
  const std::vector<std::string> environment = EnvironmentOf(pids[0]);
  // Exactly one entry each: the user's values must replace those of the service, not stand beside
  // them.
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "USER=" + name), 1);
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "HOME=" + home), 1);
  // The prune below removes the record, so the handle is duplicated while the pid can still be
  // found.
  winemu::HANDLE handle = DuplicatePopupHandleForTesting(pids[0]);
  ASSERT_NE(handle, nullptr);
  PrunePopupProcesses(true);
  ASSERT_EQ(winemu::WaitForSingleObject(handle, 60000), winemu::WAIT_OBJECT_0);
  winemu::DWORD code = 0;
  ASSERT_TRUE(winemu::GetExitCodeProcess(handle, &code));
  EXPECT_EQ(code, kPopupKilledExitCode);
  winemu::CloseHandle(handle);
}

TEST_F(PopupProcessTest, ASessionWhoseUserCannotBeTakenGetsNoPopup) {
  const passwd* nobody = getpwuid(65534);
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    std::string user;
    bool refused;
  };
  std::vector<Case> cases = {{"a user the system does not know", "tk-no-such-user-here", true}};
  // Root can start a popup as that user, and a process already running as that user would ask for
  // itself. Neither is a refusal, so the row is added only for other accounts.
  if (nobody != nullptr && !root && geteuid() != nobody->pw_uid) {
    cases.push_back({"another user, without root", nobody->pw_name, true});
  }
  Script("click");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSessions({{2, c.user}});
    Notification n = Popup(u"nobody sees this");
    n.sessionId = 2;
    EXPECT_EQ(NotifySession(n), kStatusFailureInAnExternalSoftwareComponent);
    // The slot reserved for the failed start must be free again as well, or failures would use up
    // the four places.
    EXPECT_TRUE(RecordedPopups().empty()) << "no popup runs as the service's user instead";
  }
}

}  // namespace
