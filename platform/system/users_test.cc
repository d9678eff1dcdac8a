// Tests of the console user, impersonation and domain membership.
#include "platform/system/users.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/system/domain_membership.h"
#include "platform/system/registry/registry_lib.h"
#include "testing/sandbox_fixture.h"
#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/processes.h"
#include "winemu/security/accounts.h"
#include "winemu/security/security.h"
#include "winemu/security/sessions.h"
#include "winemu/security/tokens.h"

namespace {

class ConsoleUserTest : public ::testing::Test {
 protected:
  void TearDown() override { winemu::SetTerminalSessionsForTesting(std::nullopt); }

  static void Console(const WString& user, const WString& domain, winemu::DWORD console = 1) {
    winemu::SetTerminalSessionsForTesting(
        std::vector<winemu::TerminalSession>{
            {0, u"Services", u"", u"", winemu::WTSDisconnected},
            {1, u"Console", user, domain, winemu::WTSActive},
        },
        console);
  }
};

TEST_F(ConsoleUserTest, UserDomainAndSid) {
  Console(u"nobody", winemu::ComputerName());
  WString user = u"x", domain = u"x";
  std::string sid = "x";
  ASSERT_EQ(Users::GetConsoleUser(user, domain, sid), kStatusSuccess);
  EXPECT_EQ(user, u"nobody");
  EXPECT_EQ(domain, winemu::ComputerName());
  // The machine account of uid 65534.
  EXPECT_EQ(sid, "S-1-5-21-3623811015-3361044348-30300820-66534");
}

TEST_F(ConsoleUserTest, WhatCannotBeReadStaysEmpty) {
  struct Case {
    WString domain;
    WString user;
  };
  const Case cases[] = {
      {u"", u"nobody"},                               // no domain: no lookup
      {u"ABCDEFGHIJKLMNOP", u"nobody"},               // 16 characters: no SID text
      {winemu::ComputerName(), u"nosuch-user-here"},  // not an account
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.domain));
    Console(c.user, c.domain);
    WString user, domain;
    std::string sid = "x";
    ASSERT_EQ(Users::GetConsoleUser(user, domain, sid), kStatusSuccess);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(domain, c.domain);
    EXPECT_EQ(sid, "");
  }
}

TEST_F(ConsoleUserTest, NoConsoleOrNoUser) {
  WString user = u"x", domain = u"x";
  std::string sid = "x";
  Console(u"nobody", u"D", 7);  // the console is a session that does not exist
  EXPECT_EQ(Users::GetConsoleUser(user, domain, sid), kStatusNotFound);
  EXPECT_EQ(user, u"");
  EXPECT_EQ(domain, u"");
  EXPECT_EQ(sid, "");
  Console(u"", u"D");
  user = u"x";
  EXPECT_EQ(Users::GetConsoleUser(user, domain, sid), kStatusNotFound);
  EXPECT_EQ(user, u"");
}

// A thread that waits until it is released, optionally impersonating a
// token first.
class WaitingThread {
 public:
  explicit WaitingThread(winemu::HANDLE token = nullptr) {
    thread_ = std::thread([this, token] {
      if (token != nullptr) {
        EXPECT_TRUE(winemu::ImpersonateLoggedOnUser(token));
      }
      tid_ = winemu::GetCurrentThreadId();
      std::unique_lock<std::mutex> hold(lock_);
      changed_.notify_all();
      changed_.wait(hold, [this] { return released_; });
      winemu::RevertToSelf();
    });
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return tid_ != 0; });
  }
  ~WaitingThread() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      released_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  uint32_t tid() const { return tid_; }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::atomic<uint32_t> tid_{0};
  bool released_ = false;
  std::thread thread_;
};

std::vector<uint8_t> TokenUser(winemu::HANDLE token) {
  winemu::DWORD size = 0;
  winemu::GetTokenInformation(token, winemu::TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buffer(size);
  EXPECT_TRUE(winemu::GetTokenInformation(token, winemu::TokenUser, buffer.data(), size, &size));
  const auto* user = reinterpret_cast<const winemu::TOKEN_USER*>(buffer.data());
  const auto* sid = static_cast<const uint8_t*>(user->User.Sid);
  return std::vector<uint8_t>(sid, sid + winemu::GetLengthSid(user->User.Sid));
}

// The user the calling thread acts as now.
std::vector<uint8_t> EffectiveUser() {
  winemu::HANDLE token = nullptr;
  if (!winemu::OpenThreadToken(winemu::GetCurrentThread(), winemu::TOKEN_QUERY, true, &token)) {
    EXPECT_TRUE(winemu::OpenProcessToken(winemu::GetCurrentProcess(), winemu::TOKEN_QUERY, &token));
  }
  std::vector<uint8_t> user = TokenUser(token);
  winemu::CloseHandle(token);
  return user;
}

class ImpersonationTest : public tktest::SandboxFixture {};

TEST_F(ImpersonationTest, ThreadWithoutTokenLendsItsProcessToken) {
  const std::vector<uint8_t> own = EffectiveUser();
  WaitingThread other;
  ASSERT_EQ(Users::ImpersonateThreadUser(winemu::GetCurrentProcessId(), other.tid()),
            kStatusSuccess);
  winemu::HANDLE token = nullptr;
  ASSERT_TRUE(
      winemu::OpenThreadToken(winemu::GetCurrentThread(), winemu::TOKEN_QUERY, true, &token));
  EXPECT_EQ(TokenUser(token), own);
  winemu::CloseHandle(token);
  winemu::RevertToSelf();
  EXPECT_FALSE(
      winemu::OpenThreadToken(winemu::GetCurrentThread(), winemu::TOKEN_QUERY, true, &token));
  EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_NO_TOKEN);
}

TEST_F(ImpersonationTest, ThreadTokenIsTakenOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  tktest::ChildProcess child({"/bin/sh"}, root_, 65534);
  winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, child.pid());
  ASSERT_NE(process, nullptr);
  winemu::HANDLE child_token = nullptr;
  ASSERT_TRUE(winemu::OpenProcessToken(process, winemu::TOKEN_QUERY | winemu::TOKEN_DUPLICATE,
                                       &child_token));
  const std::vector<uint8_t> nobody = TokenUser(child_token);
  EXPECT_EQ(nobody, winemu::SidForUserUid(65534));
  {
    WaitingThread other(child_token);
    ASSERT_EQ(Users::ImpersonateThreadUser(winemu::GetCurrentProcessId(), other.tid()),
              kStatusSuccess);
    EXPECT_EQ(EffectiveUser(), nobody);
    winemu::RevertToSelf();
  }
  EXPECT_NE(EffectiveUser(), nobody);
  winemu::CloseHandle(child_token);
  winemu::CloseHandle(process);
}

TEST_F(ImpersonationTest, Failures) {
  tktest::ChildProcess child({"/bin/sh"}, root_);
  WaitingThread other;
  EXPECT_EQ(Users::ImpersonateThreadUser(0, other.tid()), kStatusInvalidParameter);
  EXPECT_EQ(Users::ImpersonateThreadUser(winemu::GetCurrentProcessId(), 0),
            kStatusInvalidParameter);
  // Both ids exist, but the thread is not the process's.
  EXPECT_EQ(Users::ImpersonateThreadUser(child.pid(), other.tid()),
            kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(Users::ImpersonateThreadUser(winemu::GetCurrentProcessId(), 0x7FFFFFF0),
            kStatusFailureInAnExternalSoftwareComponent);
  winemu::HANDLE token = nullptr;
  EXPECT_FALSE(
      winemu::OpenThreadToken(winemu::GetCurrentThread(), winemu::TOKEN_QUERY, true, &token));
}

class DomainTest : public tktest::SandboxFixture {
 protected:
  void Set(const char16_t* key_path, const char16_t* name, const WString& text) {
    RegistryLib::ScopedKey key;
    uint32_t disposition = 0;
    ASSERT_EQ(RegistryLib::CreateKey(winemu::HKEY_LOCAL_MACHINE, key_path, key, disposition),
              kStatusSuccess);
    ASSERT_EQ(RegistryLib::SetValue(key.get(), name, winemu::REG_SZ, text.c_str(),
                                    static_cast<uint32_t>((text.size() + 1) * 2)),
              kStatusSuccess);
  }
};

constexpr char16_t kTcpip[] = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr char16_t kMachineState[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\State\\Machine";
constexpr char16_t kJoinInfo[] = u"SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo";

TEST_F(DomainTest, JoinedDomain) {
  Set(kTcpip, u"Domain", u"corp.example.com");
  std::string name = "kept", domain = "kept";
  // A primary DNS suffix without a directory join: the missing value's status.
  std::string probe;
  const NimboStatus missing = RegistryLib::GetStringValue(
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\State\\Machine",
      "Distinguished-Name", probe);
  ASSERT_NE(missing, kStatusSuccess);
  EXPECT_EQ(SystemLib::GetJoinedDomain(name, domain), missing);
  EXPECT_EQ(name, "kept");

  Set(kMachineState, u"Distinguished-Name", u"CN=HOST7,OU=Workstations,DC=corp,DC=example,DC=com");
  ASSERT_EQ(SystemLib::GetJoinedDomain(name, domain), kStatusSuccess);
  EXPECT_EQ(name, "CN=HOST7,OU=Workstations,DC=corp,DC=example,DC=com");
  EXPECT_EQ(domain, "corp.example.com");

  Set(kTcpip, u"Domain", u"");
  EXPECT_EQ(SystemLib::GetJoinedDomain(name, domain), kStatusNotConnected);
  EXPECT_EQ(domain, "corp.example.com");
}

TEST_F(DomainTest, EmailDomains) {
  struct Case {
    const char16_t* email;
    NimboStatus status;
    const char* domain;
  };
  const Case cases[] = {
      {u"user@example.com", kStatusSuccess, "example.com"},
      {u"user@@example.com", kStatusSuccess, "example.com"},  // adjacent at signs count as one
      {u"@example.com", kStatusInvalidInput, nullptr},
      {u"a@b@c", kStatusInvalidInput, nullptr},
      {u"user@", kStatusInvalidInput, nullptr},
      {u"userexample.com", kStatusInvalidFormat, nullptr},
      {u"a", kStatusInvalidInput, nullptr},
      {u"", kStatusInvalidInput, nullptr},
      {u"j\u00f6rg@b\u00fccher.example", kStatusSuccess,
       "b\xc3\xbc"
       "cher.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.email));
    std::string domain = "kept";
    EXPECT_EQ(SystemLib::GetEmailDomain(c.email, domain), c.status);
    EXPECT_EQ(domain, c.domain ? c.domain : "kept");
  }
  std::string domain = "kept";
  const char16_t unpaired[] = {u'a', 0xD800, u'@', u'b', 0};
  EXPECT_NE(SystemLib::GetEmailDomain(unpaired, domain), kStatusSuccess);
  EXPECT_EQ(domain, "kept");
}

TEST_F(DomainTest, CloudJoinDomain) {
  std::string domain = "kept";
  EXPECT_NE(SystemLib::GetCloudJoinEmailDomain(domain), kStatusSuccess);  // no JoinInfo key
  EXPECT_EQ(domain, "kept");

  const WString base = kJoinInfo;
  Set((base + u"\\A1B2C3").c_str(), u"UserEmail", u"alice@contoso.example");
  Set((base + u"\\D4E5F6").c_str(), u"UserEmail", u"bob@contoso.example");
  Set((base + u"\\NoMail").c_str(), u"TenantId", u"1234");
  Set((base + u"\\Broken").c_str(), u"UserEmail", u"not-an-address");
  ASSERT_EQ(SystemLib::GetCloudJoinEmailDomain(domain), kStatusSuccess);
  EXPECT_EQ(domain, "contoso.example");

  // Two different domains: no answer, and nothing is touched.
  Set((base + u"\\G7H8I9").c_str(), u"UserEmail", u"carol@fabrikam.example");
  domain = "kept";
  ASSERT_EQ(SystemLib::GetCloudJoinEmailDomain(domain), kStatusSuccess);
  EXPECT_EQ(domain, "kept");
}

}  // namespace
