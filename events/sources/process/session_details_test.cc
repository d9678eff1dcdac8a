// The session, logon-session, client-address and desktop details of a
// process, read from the test's own process through the emulated token,
// logon sessions, terminal sessions and environment block; where the host
// cannot produce a case, the emulation's tables and its environment-block
// hook stand in.
#include "events/sources/process/session_details.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "events/sources/process/logon_sessions.h"
#include "winemu/base/handles.h"
#include "winemu/processes/launch/process_environment_block.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/processes.h"
#include "winemu/security/logon_sessions.h"
#include "winemu/security/sessions.h"
#include "winemu/security/tokens.h"

namespace {

// Converts the seconds of the test cases into the 100-nanosecond units of the process's creation
// time.
constexpr double kSecond = 10000000.0;

// What the tests need to name their own process in a record and to build table entries that match
// its token.
struct OwnProcess {
  uint32_t pid = 0;
  uint64_t creation = 0;
  uint64_t peb = 0;
  uint64_t logonId = 0;
  uint32_t session = 0;
};

// Gathers the expected values through separate calls, not through the functions under test. It
// uses EXPECT because the fatal ASSERT macros need a function that returns void; after a failed
// call the affected fields may simply stay zero.
OwnProcess ReadOwnProcess() {
  OwnProcess own;
  own.pid = winemu::GetCurrentProcessId();
  winemu::ScopedHandle process(
      winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION, false, own.pid));
  EXPECT_TRUE(process);
  uint64_t exit = 0, kernel = 0, user = 0;
  EXPECT_TRUE(winemu::GetProcessTimes(process.get(), &own.creation, &exit, &kernel, &user));
  winemu::PROCESS_BASIC_INFORMATION basic{};
  EXPECT_EQ(winemu::NtQueryInformationProcess(process.get(), winemu::ProcessBasicInformation,
                                              &basic, sizeof(basic), nullptr),
            winemu::STATUS_SUCCESS);
  own.peb = basic.PebBaseAddress;
  winemu::ScopedHandle token;
  EXPECT_TRUE(winemu::OpenProcessToken(process.get(), winemu::TOKEN_QUERY, token.out()));
  winemu::TOKEN_STATISTICS statistics{};
  winemu::DWORD length = 0;
  EXPECT_TRUE(winemu::GetTokenInformation(token.get(), winemu::TokenStatistics, &statistics,
                                          sizeof(statistics), &length));
  own.logonId = statistics.AuthenticationId.LowPart;
  EXPECT_TRUE(winemu::GetTokenInformation(token.get(), winemu::TokenSessionId, &own.session,
                                          sizeof(own.session), &length));
  return own;
}

// The logon sessions, terminal sessions, image hook and logon cache are global state, so each test
// begins with an empty cache and ends with its replacements removed.
class SessionDetailsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EventsUtils::GetLogonSessionCache().Clear();
    own_ = ReadOwnProcess();
  }
  // Runs even when a test stops at a failed ASSERT, so a replaced table or hook does not reach the
  // next test. The cache is cleared as well, since it may hold answers taken from a replaced
  // table.
  void TearDown() override {
    winemu::SetLogonSessionsForTesting(std::nullopt);
    winemu::SetTerminalSessionsForTesting(std::nullopt);
    winemu::SetProcessImageHookForTesting(nullptr);
    EventsUtils::GetLogonSessionCache().Clear();
  }

  // Names the test's own process in `event`.
  void SetOwn(ProcessEvent& event) const {
    event.SetPid(own_.pid);
    event.SetCreationTime(own_.creation);
    event.SetPebBaseAddress(own_.peb);
  }

  // The logon session of the test's token, `logon` and `password` seconds
  // from the process's creation (0: not known).
  winemu::EmulatedLogonSession OwnLogon(double logon, double password) const {
    winemu::EmulatedLogonSession session;
    session.logon_id = own_.logonId;
    // Type 10 is the one the tests expect to read back as "RemoteInteractive".
    session.logon_type = 10;
    session.package = u"Kerberos";
    // A negative offset puts the logon before the process start: -90.5 stores the creation time
    // minus 905,000,000 units. An offset of 0 leaves the time unset, so a logon at the very
    // instant of creation cannot be expressed.
    if (logon != 0) {
      session.logon_time =
          static_cast<int64_t>(own_.creation) + static_cast<int64_t>(logon * kSecond);
    }
    if (password != 0) {
      session.password_last_set =
          static_cast<int64_t>(own_.creation) + static_cast<int64_t>(password * kSecond);
    }
    // Two bits are set, so the tests can check that the flags become a list of names: LOGON_GUEST
    // and LOGON_WINLOGON.
    session.user_flags = 0x8001;
    return session;
  }

  // Makes the test's own environment block name `desktop`.
  void SetOwnDesktop(WString desktop) {
    // Copied to a local so that the hook captures plain values and does not depend on the fixture
    // object.
    const uint32_t pid = own_.pid;
    winemu::SetProcessImageHookForTesting(
        [pid, desktop](uint64_t, uint64_t, winemu::ProcessImageFacts& facts) {
          // Other processes keep their own facts, because the hook is not bound to one pid.
          if (facts.pid == pid) facts.desktop_info = desktop;
        });
  }

  static Events::PublishedSettings& DesktopOn() {
    // One static object serves all callers and is handed out by reference. Code that wants the
    // switch off must use its own settings, as turning this one off would last only until the next
    // call.
    static Events::PublishedSettings settings;
    settings.processDesktopName.store(true);
    return settings;
  }

  OwnProcess own_;
};

// Runs against the host's real token with no table replaced, so the outcome depends on the
// machine. The logon session is queried directly first to learn which of the two results to
// expect.
TEST_F(SessionDetailsTest, TheRealTokenGivesTheSessionAndTheKnownLogonType) {
  ProcessEvent event(true);
  SetOwn(event);
  winemu::SECURITY_LOGON_SESSION_DATA* data = nullptr;
  const winemu::LUID luid{static_cast<winemu::DWORD>(own_.logonId), 0};
  const bool known = winemu::LsaGetLogonSessionData(&luid, &data) == winemu::STATUS_SUCCESS;

  const NimboStatus status = EventsUtils::FillProcessSessionDetails(event);
  // Checked before the branch because the session id must be present whether or not the logon
  // session is known.
  ASSERT_TRUE(event.HasWindowsSessionId());
  EXPECT_EQ(event.GetWindowsSessionId(), own_.session);
  if (known) {
    EXPECT_EQ(status, kStatusSuccess);
    ASSERT_TRUE(event.HasLogonType());
    EXPECT_EQ(event.GetLogonType(),
              EventsUtils::LogonTypeToString(static_cast<int>(data->LogonType)));
    EXPECT_EQ(event.GetAuthenticationPackage(), u"Negotiate");
    EXPECT_TRUE(event.HasUserFlags());
    (void)winemu::LsaFreeReturnBuffer(data);
  } else {
    // A user without an entry in the login records has no logon session.
    EXPECT_EQ(status, kStatusFailureInAnExternalSoftwareComponent);
    EXPECT_FALSE(event.HasLogonType());
  }
}

// Checks the sign and scale of the relative times, and that an unknown time gives no field at all.
TEST_F(SessionDetailsTest, LogonFactsBecomeFieldsRelativeToTheProcessStart) {
  struct Case {
    const char* name;
    double logon, password;
  };
  const Case cases[] = {
      {"logged on and password set before the start", -90.5, -86400.0},
      {"process older than its logon", 12.25, -3.0},
      {"no logon or password time", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one logon id, so without this an answer cached for an earlier case could
    // hide the table set below.
    EventsUtils::GetLogonSessionCache().Clear();
    winemu::SetLogonSessionsForTesting(std::vector{OwnLogon(c.logon, c.password)});
    ProcessEvent event(true);
    SetOwn(event);
    ASSERT_EQ(EventsUtils::FillProcessSessionDetails(event), kStatusSuccess);
    EXPECT_EQ(event.GetLogonType(), "RemoteInteractive");
    EXPECT_EQ(event.GetAuthenticationPackage(), u"Kerberos");
    EXPECT_EQ(event.GetUserFlags(), (std::vector<std::string>{"LOGON_GUEST", "LOGON_WINLOGON"}));
    ASSERT_EQ(event.HasRelativeLogonTime(), c.logon != 0);
    if (c.logon != 0) {
      // The case gives the logon relative to the process, while the field gives the process
      // relative to the logon, so the sign flips: -90.5 becomes 90.5, and 12.25 becomes -12.25.
      EXPECT_DOUBLE_EQ(event.GetRelativeLogonTime(), -c.logon);
    }
    ASSERT_EQ(event.HasRelativePasswordAge(), c.password != 0);
    if (c.password != 0) {
      EXPECT_DOUBLE_EQ(event.GetRelativePasswordAge(), -c.password);
    }
  }
}

TEST_F(SessionDetailsTest, AnUnknownLogonSessionKeepsTheSessionIdOnly) {
  // An empty table means that no logon session exists, unlike std::nullopt, which removes the
  // replacement.
  winemu::SetLogonSessionsForTesting(std::vector<winemu::EmulatedLogonSession>{});
  ProcessEvent event(true);
  SetOwn(event);
  EXPECT_EQ(EventsUtils::FillProcessSessionDetails(event),
            kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_TRUE(event.HasWindowsSessionId());
  EXPECT_FALSE(event.HasLogonType());
  EXPECT_FALSE(event.HasUserFlags());
  // The client address is asked for after the logon lookup, so a failed lookup leaves it out too.
  EXPECT_FALSE(event.HasClientAddress());
}

// Covers both address layouts, a console, a family that is not converted, and a session that is
// not listed. The last three must still end in success, only without the field.
TEST_F(SessionDetailsTest, TheClientAddressComesFromARemoteSessionOnly) {
  struct Case {
    const char* name;
    bool listed;
    winemu::DWORD family;
    std::vector<uint8_t> address;  // the 20 address bytes from the start
    const char* text;              // null: no field
  };
  const Case cases[] = {
      {"IPv4 client", true, winemu::kWtsFamilyInet, {0, 0, 10, 1, 2, 3}, "10.1.2.3"},
      {"IPv6 client",
       true,
       winemu::kWtsFamilyInet6,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5},
       "2001:db8::5"},
      {"console without a client", true, winemu::kWtsFamilyUnspecified, {}, nullptr},
      {"other family", true, 6, {1, 2, 3, 4}, nullptr},
      {"session not in the table", false, 0, {}, nullptr},
  };
  // Known logon facts are needed in every case, since the call would otherwise fail before it
  // reaches the client address.
  winemu::SetLogonSessionsForTesting(std::vector{OwnLogon(-1, 0)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<winemu::TerminalSession> sessions;
    if (c.listed) {
      winemu::TerminalSession session{own_.session, u"RDP-Tcp#0", u"u", u"d", winemu::WTSActive};
      session.client_family = c.family;
      // An empty vector may have a null data pointer, which memcpy must not be given. The other
      // cases must fit the 20 bytes of the destination.
      if (!c.address.empty()) {
        std::memcpy(session.client_address, c.address.data(), c.address.size());
      }
      sessions.push_back(session);
    }
    winemu::SetTerminalSessionsForTesting(sessions, own_.session);
    ProcessEvent event(true);
    SetOwn(event);
    ASSERT_EQ(EventsUtils::FillProcessSessionDetails(event), kStatusSuccess);
    ASSERT_EQ(event.HasClientAddress(), c.text != nullptr);
    if (c.text != nullptr) {
      EXPECT_EQ(event.GetClientAddress(), c.text);
    }
  }
}

TEST_F(SessionDetailsTest, MissingInputsAndAReusedPidWriteNothing) {
  ProcessEvent no_pid(true);
  no_pid.SetCreationTime(own_.creation);
  EXPECT_EQ(EventsUtils::FillProcessSessionDetails(no_pid),
            kStatusInvalidOrUnpermittedStateEncountered);
  ProcessEvent no_time(true);
  no_time.SetPid(own_.pid);
  EXPECT_EQ(EventsUtils::FillProcessSessionDetails(no_time),
            kStatusInvalidOrUnpermittedStateEncountered);

  ProcessEvent reused(true);
  SetOwn(reused);
  // One unit, 100 nanoseconds, is the smallest possible difference, so this fails if the
  // comparison ever becomes approximate.
  reused.SetCreationTime(own_.creation + 1);
  // Both calls below open the process before they find the mismatch, so an equal count afterwards
  // shows that the rejected handle was closed.
  const size_t handles = winemu::OpenHandleCount();
  EXPECT_EQ(EventsUtils::FillProcessSessionDetails(reused), kStatusInvalidValue);
  EXPECT_EQ(EventsUtils::FillDesktopName(reused, DesktopOn()), kStatusInvalidValue);
  EXPECT_EQ(winemu::OpenHandleCount(), handles);
  EXPECT_FALSE(reused.HasWindowsSessionId());
  EXPECT_FALSE(reused.HasLogonType());
  EXPECT_FALSE(reused.HasDesktopName());
}

// One handle of the process, as the enrichment opens it once, serves the
// session's and the desktop's reads; it stays the caller's, and the check
// of the creation time holds through it too.
TEST_F(SessionDetailsTest, AGivenHandleServesTheReadsAndStaysTheCallers) {
  SetOwnDesktop(u"WinSta0\\Winlogon");
  winemu::ScopedHandle process(winemu::OpenProcess(
      winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ, false, own_.pid));
  ASSERT_TRUE(process);
  // Counted after the caller's own open, so the final comparison notices both a leaked handle and
  // a wrongly closed one.
  const size_t handles = winemu::OpenHandleCount();

  ProcessEvent event(true);
  SetOwn(event);
  (void)EventsUtils::FillProcessSessionDetails(event, process.get());
  // The status of the call above is dropped because the host's user may have no logon session. The
  // session id does not depend on it.
  ASSERT_TRUE(event.HasWindowsSessionId());
  EXPECT_EQ(event.GetWindowsSessionId(), own_.session);
  ASSERT_EQ(EventsUtils::FillDesktopName(event, DesktopOn(), process.get()), kStatusSuccess);
  EXPECT_EQ(event.GetDesktopName(), u"WinSta0\\Winlogon");

  ProcessEvent reused(true);
  SetOwn(reused);
  reused.SetCreationTime(own_.creation + 1);
  EXPECT_EQ(EventsUtils::FillProcessSessionDetails(reused, process.get()), kStatusInvalidValue);
  EXPECT_EQ(EventsUtils::FillDesktopName(reused, DesktopOn(), process.get()), kStatusInvalidValue);
  EXPECT_FALSE(reused.HasWindowsSessionId());
  EXPECT_FALSE(reused.HasDesktopName());
  EXPECT_EQ(winemu::OpenHandleCount(), handles) << "the caller's handle is not closed";
  // The count alone could match by coincidence, so the handle is also used once more to show that
  // it still names the process.
  EXPECT_EQ(winemu::GetProcessId(process.get()), own_.pid);
}

TEST_F(SessionDetailsTest, DesktopNameIsTakenFromTheParametersUnlessADefaultOne) {
  // 1500 characters are 3000 bytes, over the 2048 that are read but under the 32768 that are
  // accepted. The changing letters make a cut at a wrong position visible, which a repeated letter
  // would show by length alone.
  const WString long_name = [] {
    WString text;
    for (int i = 0; i < 1500; ++i) text.push_back(static_cast<char16_t>(u'a' + i % 26));
    return text;
  }();
  struct Case {
    const char* name;
    WString desktop;
    NimboStatus status;
    WString expected;  // empty: no field
  };
  // The explicit length 4 in the zero-unit case keeps the leading zero, where the plain pointer
  // constructor would give an empty string. The last case is 20000 characters, so 40000 bytes,
  // which exceeds 32768 and is refused rather than cut.
  const Case cases[] = {
      {"Winlogon desktop", u"WinSta0\\Winlogon", kStatusSuccess, u"WinSta0\\Winlogon"},
      {"another window station", u"Service-0x0-3e7$\\Default", kStatusSuccess,
       u"Service-0x0-3e7$\\Default"},
      {"default desktop in other cases", u"winsta0\\DEFAULT", kStatusTheMessageIsIgnored, u""},
      {"screen saver", u"WINSTA0\\screen-saver", kStatusTheMessageIsIgnored, u""},
      {"default with more after it", u"WinSta0\\Default2", kStatusSuccess, u"WinSta0\\Default2"},
      {"none, as on Linux", u"", kStatusTheMessageIsIgnored, u""},
      {"starts with a zero unit", WString(u"\0abc", 4), kStatusTheMessageIsIgnored, u""},
      {"3000 bytes cut to 1024 characters", long_name, kStatusSuccess, long_name.substr(0, 1024)},
      {"40000 bytes refused", WString(20000, u'x'), kStatusTooBig, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetOwnDesktop(c.desktop);
    ProcessEvent event(true);
    SetOwn(event);
    // Taken for each case, so that every exit tried here, the early ones included, is shown to
    // release the handle it opened.
    const size_t handles = winemu::OpenHandleCount();
    EXPECT_EQ(EventsUtils::FillDesktopName(event, DesktopOn()), c.status);
    EXPECT_EQ(winemu::OpenHandleCount(), handles);
    ASSERT_EQ(event.HasDesktopName(), !c.expected.empty());
    if (!c.expected.empty()) {
      EXPECT_EQ(event.GetDesktopName(), c.expected);
    }
  }
}

TEST_F(SessionDetailsTest, DesktopNameNeedsTheSwitchAndItsInputs) {
  SetOwnDesktop(u"WinSta0\\Winlogon");
  ProcessEvent event(true);
  SetOwn(event);
  // Default settings have the switch off. The record itself is complete, so the switch alone
  // explains the missing name.
  Events::PublishedSettings off;
  EXPECT_EQ(EventsUtils::FillDesktopName(event, off), kStatusTheMessageIsIgnored);
  EXPECT_FALSE(event.HasDesktopName());

  // Has pid and creation time but no block address: enough for the session details, not for the
  // desktop name.
  ProcessEvent no_peb(true);
  no_peb.SetPid(own_.pid);
  no_peb.SetCreationTime(own_.creation);
  EXPECT_EQ(EventsUtils::FillDesktopName(no_peb, DesktopOn()),
            kStatusInvalidOrUnpermittedStateEncountered);

  ProcessEvent wrong_peb(true);
  SetOwn(wrong_peb);
  // The pid and creation time still match, so the identity check passes and the failure comes from
  // reading the block at an address where it is not.
  wrong_peb.SetPebBaseAddress(winemu::kPeb64Address + 0x4000);
  EXPECT_EQ(EventsUtils::FillDesktopName(wrong_peb, DesktopOn()),
            kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_FALSE(wrong_peb.HasDesktopName());
}

// Each attempt reads the pointer again once and so uses up one move. With 1 move the second
// attempt succeeds, with 2 the third does, and with 3 no attempt is left.
TEST_F(SessionDetailsTest, ParametersThatMoveWhileReadAreReadAgain) {
  struct Case {
    const char* name;
    int moves;  // how many of the re-reads see the parameters elsewhere
    NimboStatus status;
  };
  const Case cases[] = {
      {"moved once", 1, kStatusSuccess},
      {"moved twice", 2, kStatusSuccess},
      {"still moving at the third attempt", 3, kStatusThreadingErrorEncountered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t pid = own_.pid;
    // Shared because the hook may be copied when it is stored; all copies then count down the same
    // number.
    auto moves = std::make_shared<int>(c.moves);
    // The pointer re-read (8 bytes at +0x20) sees the parameters at another
    // address while moves are left.
    winemu::SetProcessImageHookForTesting(
        [pid, moves](uint64_t, uint64_t address, winemu::ProcessImageFacts& facts) {
          if (facts.pid != pid) return;
          facts.desktop_info = u"WinSta0\\Winlogon";
          // Matches the start address of the pointer re-read. The read of the whole block starts
          // at the block's own address, so it does not match and still sees the original pointer.
          if (address == winemu::kPeb64Address + 0x20 && *moves > 0) {
            --*moves;
            facts.parameters64_address = winemu::kParameters64Address + 0x1000;
          }
        });
    ProcessEvent event(true);
    SetOwn(event);
    EXPECT_EQ(EventsUtils::FillDesktopName(event, DesktopOn()), c.status);
    // Holds in the failing case too, because the name is stored before the pointers are compared.
    EXPECT_EQ(event.GetDesktopName(), u"WinSta0\\Winlogon");
  }
}

}  // namespace
