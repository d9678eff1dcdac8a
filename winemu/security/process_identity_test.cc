#include "winemu/security/process_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "winemu/security/accounts.h"
#include "winemu/security/process_trust.h"
#include "winemu/security/security_sddl.h"
#include "winemu/security/tokens.h"

namespace winemu {
namespace {

// What the three readers of the identity say about the calling process.
struct Views {
  bool member_of_administrators = false;  // CheckTokenMembership
  bool member_as_user = false;            // CheckTokenMembership of the identity's user
  bool token_user_matches = false;        // TokenUser
  bool token_in_administrators = false;   // TokenGroups
  bool token_elevated = false;            // TokenElevation
  bool access_granted = false;            // CheckAccess of a DACL for Administrators only
};

Views Look(const std::vector<BYTE>& user) {
  Views views;
  int member = -1;
  EXPECT_TRUE(CheckTokenMembership(nullptr, AdministratorsSid().data(), &member));
  views.member_of_administrators = member == 1;
  EXPECT_TRUE(CheckTokenMembership(nullptr, user.data(), &member));
  views.member_as_user = member == 1;

  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buffer(size);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  views.token_user_matches =
      EqualSid(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, user.data());
  GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  buffer.assign(size, 0);
  EXPECT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), size, &size));
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    views.token_in_administrators |= EqualSid(groups->Groups[i].Sid, AdministratorsSid().data());
  }
  TOKEN_ELEVATION elevation{};
  EXPECT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size));
  views.token_elevated = elevation.TokenIsElevated != 0;
  CloseHandle(token);

  SecurityModel model;
  EXPECT_EQ(SddlToModel("D:P(A;;FA;;;BA)", &model), ERROR_SUCCESS);
  ACCESS_MASK granted = 0;
  views.access_granted = CheckAccess(model, CurrentProcessIdentity(), FILE_GENERIC_READ,
                                     SE_FILE_OBJECT, &granted) == ERROR_SUCCESS;
  return views;
}

void ExpectAllSay(const Views& views, bool administrator) {
  EXPECT_EQ(views.member_of_administrators, administrator);
  EXPECT_TRUE(views.member_as_user);
  EXPECT_TRUE(views.token_user_matches);
  EXPECT_EQ(views.token_in_administrators, administrator);
  EXPECT_EQ(views.token_elevated, administrator);
  EXPECT_EQ(views.access_granted, administrator);
}

class ProcessIdentityTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetProcessIdentity(); }
};

TEST_F(ProcessIdentityTest, OneReplacementChangesTokenMembershipAndAccessCheckAlike) {
  struct Case {
    const char* name;
    ProcessIdentity identity;
    bool administrator;
  };
  const Case cases[] = {
      {"system", SystemIdentity(), true},
      {"administrator", AdministratorIdentity(), true},
      {"standard user", StandardUserIdentity(1000), false},
      {"protected service", ProtectedServiceIdentity(), true},
      {"standard user again", StandardUserIdentity(4242), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedProcessIdentity as(c.identity);
    ExpectAllSay(Look(c.identity.user), c.administrator);
    EXPECT_EQ(CurrentProcessProtection(), c.identity.protection);
  }
  // Back to the Linux credentials: the readers still agree.
  const ProcessIdentity own = CurrentProcessIdentity();
  ExpectAllSay(Look(own.user), own.IsAdministrator());
}

TEST_F(ProcessIdentityTest, AdministratorShorthandSetsTheSameIdentity) {
  for (bool administrator : {false, true, false}) {
    SCOPED_TRACE(administrator);
    SetProcessAdministratorForTesting(administrator);
    const ProcessIdentity identity = CurrentProcessIdentity();
    EXPECT_EQ(identity.IsAdministrator(), administrator);
    ExpectAllSay(Look(identity.user), administrator);
  }
  const uint64_t before = ProcessIdentityGeneration();
  SetProcessAdministratorForTesting(std::nullopt);
  EXPECT_NE(ProcessIdentityGeneration(), before);
  EXPECT_EQ(CurrentProcessIdentity().user,
            IdentityOfLinuxCredentials(static_cast<uint32_t>(::geteuid()), {}).user);
}

TEST_F(ProcessIdentityTest, LinuxCredentials) {
  struct Case {
    uint32_t uid;
    std::vector<uint32_t> gids;
    bool administrator;
    std::vector<std::vector<BYTE>> also;  // further groups expected
  };
  const Case cases[] = {
      {0, {0}, true, {}},
      {1000, {1000}, false, {SidForGid(1000)}},
      {1000, {1000, 0}, true, {SidForGid(1000)}},  // gid 0 is the Administrators alias
      {1000, {1000, 27, 1000}, false, {SidForGid(1000), SidForGid(27)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    const ProcessIdentity identity = IdentityOfLinuxCredentials(c.uid, c.gids);
    EXPECT_EQ(identity.user, SidForUserUid(c.uid));
    EXPECT_EQ(identity.IsAdministrator(), c.administrator);
    EXPECT_EQ(identity.Contains(AdministratorsSid()), c.administrator);
    for (const auto& sid : {EveryoneSid(), UsersSid(), AuthenticatedUsersSid()}) {
      EXPECT_TRUE(identity.Contains(sid));
    }
    size_t expected = 3 + (c.administrator ? 1 : 0) + c.also.size();
    EXPECT_EQ(identity.groups.size(), expected);
    for (const auto& sid : c.also) EXPECT_TRUE(identity.Contains(sid));
  }
}

}  // namespace
}  // namespace winemu
