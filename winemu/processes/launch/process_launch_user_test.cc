// Children started under a user token: as root the child is the token's
// Linux user (real, effective and saved ids, its groups) before it runs; a
// program that user may not execute gives no child; a process that is not
// root starts children only under a token of its own user. The environment
// block of a token names its user.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "winemu/base/event.h"
#include "winemu/base/utf_codec.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/processes.h"
#include "winemu/security/sessions.h"
#include "winemu/security/tokens.h"

namespace winemu {
namespace {

constexpr uint32_t kNobody = 65534;

// The numbers of one line ("Uid:", "Gid:", "Groups:") of a process's status.
std::vector<uint32_t> StatusNumbers(DWORD pid, const std::string& key) {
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

class UserChildTest : public tktest::SandboxFixture {
 protected:
  // Starts `command` under the token; the child's information, or false
  // with the last error kept.
  static bool Start(HANDLE token, const std::u16string& command, PROCESS_INFORMATION* child) {
    std::u16string line = command;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, false, 0, nullptr,
                                nullptr, &startup, child);
  }
  static void End(PROCESS_INFORMATION& child) {
    (void)TerminateChildProcess(child.hProcess, 9);
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }
};

TEST_F(UserChildTest, RootStartsTheChildAsTheTokensUserWithItsGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  HANDLE token = nullptr;
  ASSERT_TRUE(CreateLinuxUserToken(kNobody, {kNobody, 4242}, 1, &token));
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(Start(token, u"/bin/sleep 600", &child)) << GetLastError();
  EXPECT_EQ(StatusNumbers(child.dwProcessId, "Uid:"),
            (std::vector<uint32_t>{kNobody, kNobody, kNobody, kNobody}));
  EXPECT_EQ(StatusNumbers(child.dwProcessId, "Gid:"),
            (std::vector<uint32_t>{kNobody, kNobody, kNobody, kNobody}));
  EXPECT_EQ(StatusNumbers(child.dwProcessId, "Groups:"), (std::vector<uint32_t>{4242, kNobody}));
  End(child);
  // The service's own token leaves the child root.
  HANDLE own = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own));
  ASSERT_TRUE(Start(own, u"/bin/sleep 600", &child)) << GetLastError();
  EXPECT_EQ(StatusNumbers(child.dwProcessId, "Uid:"), (std::vector<uint32_t>{0, 0, 0, 0}));
  End(child);
  CloseHandle(own);
  CloseHandle(token);
}

TEST_F(UserChildTest, AProgramTheUserMayNotRunGivesNoChild) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  // A program in a directory only root may enter.
  const std::string dir = root_ + "/private";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  const std::string program = dir + "/run.sh";
  { std::ofstream(program) << "#!/bin/sh\nexit 0\n"; }
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  HANDLE token = nullptr;
  ASSERT_TRUE(CreateLinuxUserToken(kNobody, {kNobody}, 1, &token));
  PROCESS_INFORMATION child{};
  EXPECT_FALSE(Start(token, Utf8ToUtf16(program), &child));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(child.hProcess, nullptr);
  CloseHandle(token);
}

TEST_F(UserChildTest, WithoutRootOnlyTheOwnUsersTokenStartsAChild) {
  if (geteuid() == 0) GTEST_SKIP() << "root may start children as any user";
  struct Case {
    const char* name;
    uint32_t uid;
    bool starts;
  };
  const Case cases[] = {
      {"the own user", static_cast<uint32_t>(geteuid()), true},
      {"another user", static_cast<uint32_t>(geteuid()) + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE token = nullptr;
    ASSERT_TRUE(CreateLinuxUserToken(c.uid, {static_cast<uint32_t>(getegid())}, 1, &token));
    PROCESS_INFORMATION child{};
    const bool started = Start(token, u"/bin/sh -c \"exit 3\"", &child);
    EXPECT_EQ(started, c.starts);
    if (started) {
      ASSERT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
      DWORD code = 0;
      ASSERT_TRUE(GetExitCodeProcess(child.hProcess, &code));
      EXPECT_EQ(code, 3u);
      CloseHandle(child.hThread);
      CloseHandle(child.hProcess);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    }
    CloseHandle(token);
  }
}

TEST_F(UserChildTest, TheEnvironmentBlockNamesTheTokensUser) {
  const passwd* nobody = getpwuid(kNobody);
  if (nobody == nullptr) GTEST_SKIP() << "this system has no user " << kNobody;
  const std::string name = nobody->pw_name, home = nobody->pw_dir;
  ASSERT_EQ(setenv("USER", "someone-else", 1), 0);
  HANDLE token = nullptr;
  ASSERT_TRUE(CreateLinuxUserToken(kNobody, {kNobody}, 1, &token));
  for (const bool inherit : {false, true}) {
    SCOPED_TRACE(inherit ? "inherited" : "own");
    void* block = nullptr;
    ASSERT_TRUE(CreateEnvironmentBlock(&block, token, inherit));
    std::vector<std::string> pairs;
    for (const char16_t* at = static_cast<const char16_t*>(block); *at != u'\0';) {
      const std::u16string pair(at);
      pairs.push_back(Utf16ToUtf8(pair));
      at += pair.size() + 1;
    }
    DestroyEnvironmentBlock(block);
    auto count = [&](const std::string& pair) {
      return std::count(pairs.begin(), pairs.end(), pair);
    };
    EXPECT_EQ(count("USER=" + name), 1);
    EXPECT_EQ(count("LOGNAME=" + name), 1);
    EXPECT_EQ(count("HOME=" + home), 1);
    EXPECT_EQ(count("USER=someone-else"), 0);
  }
  CloseHandle(token);
  unsetenv("USER");
}

TEST_F(UserChildTest, ASessionsTokenIsItsUsersAccount) {
  const passwd* nobody = getpwuid(kNobody);
  if (nobody == nullptr) GTEST_SKIP() << "this system has no user " << kNobody;
  std::vector<TerminalSession> sessions(3);
  sessions[0] = {0, u"Services", u"", u"", WTSDisconnected};
  sessions[1] = {2, u"RDP-Tcp#0", Utf8ToUtf16(nobody->pw_name), u"HOST", WTSActive};
  sessions[2] = {3, u"RDP-Tcp#1", u"tk-no-such-user-here", u"HOST", WTSActive};
  SetTerminalSessionsForTesting(sessions, 1);
  HANDLE token = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(2, &token)) << GetLastError();
  uint32_t uid = 0;
  std::vector<uint32_t> gids;
  ASSERT_TRUE(GetTokenLinuxCredentials(token, &uid, &gids));
  EXPECT_EQ(uid, kNobody);
  ASSERT_FALSE(gids.empty());
  EXPECT_EQ(gids[0], nobody->pw_gid);
  DWORD session = 0, size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof session, &size));
  EXPECT_EQ(session, 2u);
  CloseHandle(token);
  EXPECT_FALSE(WTSQueryUserToken(3, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_USER);
  EXPECT_FALSE(WTSQueryUserToken(0, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  SetTerminalSessionsForTesting(std::nullopt);
}

}  // namespace
}  // namespace winemu
