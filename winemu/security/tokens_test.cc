/*
 * Checks the token calls through the public functions alone: privilege lookup and adjustment,
 * elevation, integrity, groups, trust level, impersonation, logon and session, and the token's
 * security descriptor. Most cases open the current process's token with just the rights under
 * test, act on it, then read the result through the same handle or a second one. Much of what they
 * touch belongs to the process or thread rather than to a handle, so the order of steps inside a
 * test matters. Checks of GetLastError directly follow the call they judge, since a later call may
 * overwrite the value.
 */
#include "winemu/security/tokens.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait_for.h"
#include "winemu/base/handles.h"
#include "winemu/processes/processes.h"
#include "winemu/security/accounts.h"
#include "winemu/security/process_identity.h"
#include "winemu/security/security.h"
#include "winemu/security/security_sddl.h"
#include "winemu/security/security_store.h"

namespace winemu {
namespace {

class TokensTest : public ::testing::Test {
 protected:
  // The administrator override outlives a single test. Clearing it here also covers a test that an
  // ASSERT ended early.
  void TearDown() override { SetProcessAdministratorForTesting(std::nullopt); }

  // The caller closes the handle. A failed open is recorded as a test failure but does not stop
  // the test, which then goes on with whatever the call left in `token`, null at the start.
  static HANDLE OwnToken(ACCESS_MASK access) {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), access, &token));
    return token;
  }
  // Builds a request for a single privilege, which fits the struct's own array, so sizeof the
  // struct is also the right buffer size for a previous state of one entry.
  static TOKEN_PRIVILEGES One(const char16_t* name, DWORD attributes) {
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid));
    privileges.Privileges[0].Attributes = attributes;
    return privileges;
  }
};

TEST_F(TokensTest, PrivilegeNamesAndIdentifiers) {
  LUID luid{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"SeDebugPrivilege", &luid));
  EXPECT_EQ(luid.LowPart, 20u);
  // The name is matched without regard to case.
  ASSERT_TRUE(LookupPrivilegeValueW(u"", u"SEBACKUPPRIVILEGE", &luid));
  EXPECT_EQ(luid.LowPart, 17u);
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeMagicPrivilege", &luid));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  EXPECT_FALSE(LookupPrivilegeValueW(u"\\\\remote", u"SeDebugPrivilege", &luid));

  char16_t name[8];
  DWORD chars = 8;
  // The reverse lookup starts from an identifier: low part 28, high part 0.
  luid = {28, 0};
  EXPECT_FALSE(LookupPrivilegeNameW(nullptr, &luid, name, &chars));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The count is of the letters alone, 2 + 6 + 6 + 9 = 23, without the terminating null.
  EXPECT_EQ(chars, 23u);  // "SeManageVolumePrivilege"
  char16_t full[32];
  chars = 32;
  ASSERT_TRUE(LookupPrivilegeNameW(nullptr, &luid, full, &chars));
  EXPECT_EQ(WString(full), u"SeManageVolumePrivilege");
}

TEST_F(TokensTest, AdjustingReportsWhatWasNotAssigned) {
  // Without administrator rights the token lacks SeDebugPrivilege but still has
  // SeShutdownPrivilege, which gives one request that cannot be met and one that can.
  SetProcessAdministratorForTesting(false);
  HANDLE token = OwnToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
  TOKEN_PRIVILEGES debug = One(u"SeDebugPrivilege", SE_PRIVILEGE_ENABLED);
  // The call succeeds even though the privilege is not held; only the last error tells that
  // nothing was assigned.
  ASSERT_TRUE(AdjustTokenPrivileges(token, false, &debug, sizeof(debug), nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
  TOKEN_PRIVILEGES shutdown = One(u"SeShutdownPrivilege", SE_PRIVILEGE_ENABLED);
  TOKEN_PRIVILEGES previous{};
  DWORD needed = 0;
  ASSERT_TRUE(AdjustTokenPrivileges(token, false, &shutdown, sizeof(previous), &previous, &needed));
  // A complete change has to set the last error to success, because the return value is true for a
  // partial one as well.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ASSERT_EQ(previous.PrivilegeCount, 1u);
  // The previous state holds the attributes from before the call, so the privilege just enabled is
  // reported as disabled.
  EXPECT_EQ(previous.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED, 0u);
  // The state persists for the process: a second handle sees it enabled.
  HANDLE again = OwnToken(TOKEN_ADJUST_PRIVILEGES);
  ASSERT_TRUE(AdjustTokenPrivileges(again, false, &shutdown, sizeof(previous), &previous, &needed));
  // `previous` still held the disabled attributes of the first call, so this passes only if the
  // second call wrote the entry anew.
  EXPECT_NE(previous.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED, 0u);
  // Disable everything, then remove one: it is no longer held.
  ASSERT_TRUE(AdjustTokenPrivileges(again, true, nullptr, 0, nullptr, nullptr));
  TOKEN_PRIVILEGES remove = One(u"SeShutdownPrivilege", SE_PRIVILEGE_REMOVED);
  // A buffer length of 0 is accepted because no previous state is asked for.
  ASSERT_TRUE(AdjustTokenPrivileges(again, false, &remove, 0, nullptr, nullptr));
  ASSERT_TRUE(AdjustTokenPrivileges(again, false, &shutdown, 0, nullptr, nullptr));
  // Disabling alone would let the privilege be enabled again; after removal the same request that
  // succeeded above is no longer met.
  EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
  CloseHandle(again);
  CloseHandle(token);

  HANDLE query_only = OwnToken(TOKEN_QUERY);
  // The right to adjust is checked on the handle: the token opens for query, and the adjustment is
  // what fails.
  EXPECT_FALSE(AdjustTokenPrivileges(query_only, false, &shutdown, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(query_only);
}

TEST_F(TokensTest, AdministratorsAreElevatedAtSystemIntegrity) {
  for (bool administrator : {true, false}) {
    SCOPED_TRACE(administrator);
    SetProcessAdministratorForTesting(administrator);
    HANDLE token = OwnToken(TOKEN_QUERY);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size));
    EXPECT_EQ(elevation.TokenIsElevated, administrator ? 1u : 0u);
    // The SID makes the result variable in length, so a first call without a buffer learns the
    // size and a second one fetches the data.
    GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<uint8_t> buffer(size);
    ASSERT_TRUE(GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size));
    // The label's SID pointer leads into `buffer`, so the label may be used only until the buffer
    // is refilled for the groups below.
    const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data());
    std::string text;
    ASSERT_TRUE(ConvertSidToStringSidA(label->Label.Sid, &text));
    // 16384 (0x4000) is the system integrity level and 8192 (0x2000) the medium one.
    EXPECT_EQ(text, administrator ? "S-1-16-16384" : "S-1-16-8192");
    GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    buffer.assign(size, 0);
    ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), size, &size));
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    bool in_administrators = false;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      // The group may stand at any index, so the matches are gathered over the whole list rather
      // than expected at a fixed place.
      in_administrators |= EqualSid(groups->Groups[i].Sid, AdministratorsSid().data());
    }
    EXPECT_EQ(in_administrators, administrator);
    CloseHandle(token);
  }
}

// The token of a protected process carries the trust level of its
// protection, right after the record; an unprotected one's none.
TEST_F(TokensTest, TheTrustLevelIsTheProcesssProtection) {
  for (bool protected_service : {true, false}) {
    SCOPED_TRACE(protected_service);
    // The identity has to be in place before the token is opened, and stays so until the end of
    // this pass of the loop.
    ScopedProcessIdentity identity(protected_service ? ProtectedServiceIdentity()
                                                     : SystemIdentity());
    HANDLE token = OwnToken(TOKEN_QUERY);
    DWORD size = 0;
    // Even an unprotected process needs a buffer: the record is returned with a null pointer in
    // it, so the size query fails in both cases.
    EXPECT_FALSE(GetTokenInformation(token, TokenProcessTrustLevel, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<uint8_t> buffer(size);
    ASSERT_TRUE(GetTokenInformation(token, TokenProcessTrustLevel, buffer.data(), size, &size));
    const auto* level = reinterpret_cast<const TOKEN_PROCESS_TRUST_LEVEL*>(buffer.data());
    if (protected_service) {
      // The pointer must lead into the caller's own buffer, to the first byte after the fixed
      // record.
      ASSERT_EQ(level->TrustLevelSid, buffer.data() + sizeof(TOKEN_PROCESS_TRUST_LEVEL));
      std::string text;
      ASSERT_TRUE(ConvertSidToStringSidA(level->TrustLevelSid, &text));
      EXPECT_EQ(text, "S-1-19-512-1536");
    } else {
      EXPECT_EQ(level->TrustLevelSid, nullptr);
      // With no SID to append, the record is the entire result.
      EXPECT_EQ(size, sizeof(TOKEN_PROCESS_TRUST_LEVEL));
    }
    CloseHandle(token);
  }
}

TEST_F(TokensTest, ImpersonationIsPerThread) {
  // TOKEN_DUPLICATE is needed for ImpersonateLoggedOnUser; the handle opened with TOKEN_QUERY
  // alone at the end of the test is refused.
  HANDLE token = OwnToken(TOKEN_QUERY | TOKEN_DUPLICATE);
  HANDLE thread_token = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, true, &thread_token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, true, &thread_token));
  DWORD type = 0, size = 0;
  ASSERT_TRUE(GetTokenInformation(thread_token, TokenType, &type, sizeof(type), &size));
  EXPECT_EQ(type, TokenImpersonation);
  CloseHandle(thread_token);
  // Starts as true so that the check fails unless the new thread really ran and found no token.
  // The join comes before the read, which keeps the two threads from racing on it.
  bool other_has_token = true;
  std::thread other([&] {
    HANDLE t = nullptr;
    other_has_token = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, true, &t);
  });
  other.join();
  EXPECT_FALSE(other_has_token);
  ASSERT_TRUE(RevertToSelf());
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, true, &thread_token));
  CloseHandle(token);
  HANDLE weak = OwnToken(TOKEN_QUERY);
  EXPECT_FALSE(ImpersonateLoggedOnUser(weak));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(weak);
}

// ImpersonateSelf needs no token handle: the thread takes on a copy of its
// process's token until RevertToSelf.
TEST_F(TokensTest, ImpersonateSelfGivesTheThreadACopyOfTheProcessToken) {
  HANDLE thread_token = nullptr;
  // The levels run from 0 (anonymous) to 3 (delegation), so 4 is the first value out of range. The
  // refused call must leave the thread without a token.
  EXPECT_FALSE(ImpersonateSelf(static_cast<SECURITY_IMPERSONATION_LEVEL>(4)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, true, &thread_token));
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  // The copy can be opened for adjusting privileges as well as for query.
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, true,
                              &thread_token));
  DWORD type = 0, size = 0;
  ASSERT_TRUE(GetTokenInformation(thread_token, TokenType, &type, sizeof(type), &size));
  EXPECT_EQ(type, TokenImpersonation);
  CloseHandle(thread_token);
  bool other_has_token = true;
  std::thread other([&] {
    HANDLE t = nullptr;
    other_has_token = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, true, &t);
  });
  other.join();
  EXPECT_FALSE(other_has_token);
  ASSERT_TRUE(RevertToSelf());
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, true, &thread_token));
}

// The effective uid of a process as its status tells it; -1 when unread.
long EffectiveUidOf(pid_t pid) {
  // If the process has gone, the file does not open, the loop never runs and the result is -1.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      unsigned long real = 0, effective = 0;
      // The line lists the real uid first and the effective one second. The blank in the format
      // also matches the tabs of the file.
      if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2) {
        return static_cast<long>(effective);
      }
    }
  }
  return -1;
}

// The logon and session read without a token are those of the token
// itself, for this process, a child running as root and one running as
// another user (the uid its status names, not only root's), and both
// fail alike once the child has ended.
TEST(ProcessTokenLogon, GivesTheLogonAndSessionOfTheProcesssToken) {
  // Only root may switch the child to an arbitrary uid with setresuid.
  if (geteuid() != 0) GTEST_SKIP() << "a child of another user needs root";
  struct Case {
    const char* what;
    bool own;
    uid_t uid;
  };
  const Case cases[] = {
      {"this process", true, 0}, {"a root child", false, 0}, {"a user's child", false, 4321}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t child = 0;
    HANDLE process = GetCurrentProcess();
    ScopedHandle owned;
    if (!c.own) {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The child leaves through _exit, so it never returns into the test framework's copy of
        // the run.
        if (c.uid != 0 && setresuid(c.uid, c.uid, c.uid) != 0) _exit(1);
        for (;;) pause();
      }
      // Until setresuid has taken effect the child still shows the uid of the test, and its token
      // would be that of root. For the root child the condition holds from the start.
      ASSERT_TRUE(
          tktest::WaitFor([&] { return EffectiveUidOf(child) == static_cast<long>(c.uid); }));
      *owned.out() = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, child);
      ASSERT_TRUE(owned);
      process = owned.get();
    }
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(process, TOKEN_QUERY, &token));
    TOKEN_STATISTICS statistics{};
    DWORD session = 99;
    DWORD length = 0;
    ASSERT_TRUE(
        GetTokenInformation(token, TokenStatistics, &statistics, sizeof(statistics), &length));
    ASSERT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof(session), &length));
    CloseHandle(token);

    LUID logon{};
    DWORD light_session = 99;
    ASSERT_TRUE(GetProcessTokenLogon(process, &logon, &light_session));
    EXPECT_EQ(logon.LowPart, statistics.AuthenticationId.LowPart);
    EXPECT_EQ(logon.HighPart, statistics.AuthenticationId.HighPart);
    EXPECT_EQ(light_session, session);
    // Root maps to the system logon 0x3E7 and another user to 0x10000 plus the uid: 4321 gives
    // 65536 + 4321 = 69857.
    if (!c.own) EXPECT_EQ(logon.LowPart, c.uid == 0 ? 0x3E7u : 0x10000u + c.uid);

    if (child > 0) {
      kill(child, SIGKILL);
      int status = 0;
      // A killed child stays as a zombie, still visible under its pid, until it is reaped, so the
      // wait must come before the checks below.
      ASSERT_EQ(waitpid(child, &status, 0), child);
      HANDLE gone = nullptr;
      // The process handle is still open here, so the failure comes from the ended process and not
      // from a closed handle.
      EXPECT_FALSE(OpenProcessToken(process, TOKEN_QUERY, &gone));
      // Kept at once because the next call sets the last error again.
      const DWORD token_error = GetLastError();
      EXPECT_FALSE(GetProcessTokenLogon(process, &logon, &light_session));
      EXPECT_EQ(GetLastError(), token_error);
    }
  }
}

// Every open of the process token is the one token: what one handle
// writes into its security descriptor, another handle reads.
TEST(ProcessTokenSecurity, IsOneDescriptorForEveryOpen) {
  HANDLE first = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &first));
  PSECURITY_DESCRIPTOR written = nullptr;
  // Full access for the system and read access for administrators: a list distinctive enough to
  // recognise when it is read back.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      u"D:(A;;GA;;;SY)(A;;GR;;;BA)", SDDL_REVISION_1, &written, nullptr));
  BOOL present = false;
  BOOL defaulted = false;
  ACL* dacl = nullptr;
  // `dacl` points into `written`, which therefore must not be freed before SetSecurityInfo has
  // used it.
  ASSERT_TRUE(GetSecurityDescriptorDacl(written, &present, &dacl, &defaulted));
  ASSERT_EQ(SetSecurityInfo(first, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            dacl, nullptr),
            ERROR_SUCCESS);
  HANDLE second = nullptr;
  // READ_CONTROL is the right that lets a handle read the descriptor.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | READ_CONTROL, &second));
  PSECURITY_DESCRIPTOR read = nullptr;
  ASSERT_EQ(GetSecurityInfo(second, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            nullptr, nullptr, &read),
            ERROR_SUCCESS);
  char16_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      read, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  // Searches for the entries instead of comparing the whole text, which also carries the "D:"
  // prefix and may carry flags.
  EXPECT_NE(std::u16string(text).find(u"(A;;GA;;;SY)(A;;GR;;;BA)"), std::u16string::npos);
  LocalFree(text);
  LocalFree(read);
  LocalFree(written);
  CloseHandle(second);
  CloseHandle(first);
}

}  // namespace
}  // namespace winemu
