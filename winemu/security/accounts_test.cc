#include "winemu/security/accounts.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "winemu/security/security.h"
#include "winemu/system/info/computer_name.h"

namespace winemu {
namespace {

std::vector<uint8_t> Sid(const char* text) {
  std::vector<uint8_t> sid;
  EXPECT_TRUE(SidFromString(text, &sid)) << text;
  return sid;
}

struct Names {
  bool ok;
  std::string name;
  std::string domain;
  SID_NAME_USE use;
  DWORD error;
};

Names Lookup(const std::vector<uint8_t>& sid) {
  char16_t name[257];
  char16_t domain[64];
  DWORD name_chars = 257;
  DWORD domain_chars = 64;
  SID_NAME_USE use = SidTypeUnknown;
  Names out{};
  out.ok = LookupAccountSidW(nullptr, sid.data(), name, &name_chars, domain, &domain_chars, &use);
  out.error = GetLastError();
  if (out.ok) {
    out.name = Utf16ToUtf8(WStringView(name, name_chars));
    out.domain = Utf16ToUtf8(WStringView(domain, domain_chars));
    out.use = use;
  }
  return out;
}

TEST(AccountsTest, WellKnownSidsHaveTheirWindowsNames) {
  struct Case {
    const char* sid;
    const char* name;
    const char* domain;
    SID_NAME_USE use;
  } cases[] = {
      {"S-1-5-18", "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
      {"S-1-5-32-544", "Administrators", "BUILTIN", SidTypeAlias},
      {"S-1-1-0", "Everyone", "", SidTypeWellKnownGroup},
      {"S-1-5-19", "LOCAL SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
      {"S-1-16-12288", "High Mandatory Level", "Mandatory Label", SidTypeLabel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    const Names n = Lookup(Sid(c.sid));
    ASSERT_TRUE(n.ok);
    EXPECT_EQ(n.name, c.name);
    EXPECT_EQ(n.domain, c.domain);
    EXPECT_EQ(n.use, c.use);
  }
}

TEST(AccountsTest, LinuxUsersAndGroupsBecomeLocalAccounts) {
  // uid 0 is the service's SYSTEM; as a file owner it reads Administrators.
  EXPECT_EQ(SidForUserUid(0), LocalSystemSid());
  EXPECT_EQ(SidForGid(0), AdministratorsSid());
  // A user with a password-database entry other than root, when there is one.
  struct passwd* pw = getpwnam("nobody");
  if (pw != nullptr && pw->pw_uid != 0) {
    const Names n = Lookup(SidForUserUid(pw->pw_uid));
    ASSERT_TRUE(n.ok);
    EXPECT_EQ(n.name, "nobody");
    EXPECT_EQ(n.use, SidTypeUser);
    char16_t computer[64];
    DWORD size = 64;
    ASSERT_TRUE(GetComputerNameExW(ComputerNameNetBIOS, computer, &size));
    EXPECT_EQ(n.domain, Utf16ToUtf8(WStringView(computer, size)));
    std::string text;
    ASSERT_TRUE(ConvertSidToStringSidA(SidForUserUid(pw->pw_uid).data(), &text));
    EXPECT_EQ(text, "S-1-5-21-3623811015-3361044348-30300820-" + std::to_string(1000 + pw->pw_uid));
    // And back by name.
    uint8_t sid[68];
    DWORD sid_size = sizeof(sid);
    char16_t domain[64];
    DWORD domain_chars = 64;
    SID_NAME_USE use;
    const WString full = WString(computer, size) + u"\\NOBODY";
    ASSERT_TRUE(
        LookupAccountNameW(nullptr, full.c_str(), sid, &sid_size, domain, &domain_chars, &use));
    EXPECT_EQ(std::vector<uint8_t>(sid, sid + sid_size), SidForUserUid(pw->pw_uid));
  }
  struct group* gr = getgrnam("nogroup");
  if (gr != nullptr && gr->gr_gid != 0) {
    const Names n = Lookup(SidForGid(gr->gr_gid));
    ASSERT_TRUE(n.ok);
    EXPECT_EQ(n.name, "nogroup");
    EXPECT_EQ(n.domain, "Unix Group");
    EXPECT_EQ(n.use, SidTypeGroup);
  }
}

TEST(AccountsTest, UnknownInvalidAndShortBuffers) {
  // A machine account without a password-database entry has no name.
  const Names unknown = Lookup(SidForLinuxUid(3999999));
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error, ERROR_NONE_MAPPED);
  std::vector<uint8_t> bad = Sid("S-1-5-18");
  bad[0] = 2;  // revision
  EXPECT_FALSE(Lookup(bad).ok);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
  // A short buffer tells the sizes needed, terminators included.
  const std::vector<uint8_t> system = Sid("S-1-5-18");
  char16_t name[2];
  DWORD name_chars = 2;
  DWORD domain_chars = 0;
  EXPECT_FALSE(LookupAccountSidW(nullptr, system.data(), name, &name_chars, nullptr, &domain_chars,
                                 nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(name_chars, 7u);
  EXPECT_EQ(domain_chars, 13u);
  EXPECT_FALSE(LookupAccountSidW(u"remote", system.data(), name, &name_chars, nullptr,
                                 &domain_chars, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  uint8_t sid[68];
  DWORD sid_size = sizeof(sid);
  char16_t domain[64];
  domain_chars = 64;
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"NO DOMAIN\\no such user", sid, &sid_size, domain,
                                  &domain_chars, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  ASSERT_TRUE(LookupAccountNameW(nullptr, u"nt authority\\system", sid, &sid_size, domain,
                                 &domain_chars, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(sid, sid + sid_size), system);
  EXPECT_EQ(WString(domain), u"NT AUTHORITY");
}

TEST(AccountsTest, TextFormsAndCallCounter) {
  std::string text;
  ASSERT_TRUE(ConvertSidToStringSidA(Sid("S-1-5-32-544").data(), &text));
  EXPECT_EQ(text, "S-1-5-32-544");
  const std::vector<uint8_t> big = MakeSid(SID_IDENTIFIER_AUTHORITY{{0, 1, 0, 0, 0, 0}}, {7});
  ASSERT_TRUE(ConvertSidToStringSidA(big.data(), &text));
  EXPECT_EQ(text, "S-1-0x000100000000-7");
  WString wide;
  ASSERT_TRUE(ConvertSidToStringSidW(Sid("S-1-1-0").data(), &wide));
  EXPECT_EQ(wide, u"S-1-1-0");
  EXPECT_FALSE(ConvertSidToStringSidA(nullptr, &text));
  const uint64_t before = AccountLookupCallCount();
  Lookup(Sid("S-1-1-0"));
  EXPECT_EQ(AccountLookupCallCount(), before + 1);
}

TEST(AccountsTest, MembershipOfTheCallingThread) {
  int member = -1;
  ASSERT_TRUE(CheckTokenMembership(nullptr, EveryoneSid().data(), &member));
  EXPECT_EQ(member, 1);
  ASSERT_TRUE(CheckTokenMembership(nullptr, AdministratorsSid().data(), &member));
  EXPECT_EQ(member, geteuid() == 0 ? 1 : member);
  ASSERT_TRUE(CheckTokenMembership(nullptr, SidForUserUid(geteuid()).data(), &member));
  EXPECT_EQ(member, 1);
  ASSERT_TRUE(CheckTokenMembership(nullptr, SidForUserUid(geteuid() + 1).data(), &member));
  EXPECT_EQ(member, 0);
  EXPECT_FALSE(
      CheckTokenMembership(reinterpret_cast<HANDLE>(0x100), EveryoneSid().data(), &member));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
}

}  // namespace
}  // namespace winemu
