#include "service/entry/install_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "install/installer/install_test_util.h"
#include "install/installer/protection_test_util.h"
#include "platform/security/service_protection.h"
#include "policy/apply/signed_policy.h"
#include "service/entry/command_line.h"
#include "testing/policy_signer.h"
#include "winemu/security/process_identity.h"

namespace {

// Standard input replaced by a pipe holding `text` and then closed, as the
// parent of the protected child hands its token over.
class ScopedHandedOverInput {
 public:
  explicit ScopedHandedOverInput(const std::string& text) {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::pipe(ends), 0);
    EXPECT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(ends[1]);
    saved_ = ::dup(0);
    ::dup2(ends[0], 0);
    ::close(ends[0]);
  }
  ~ScopedHandedOverInput() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

class InstallCommandsTest : public tktest::InstallSandbox {
 protected:
  void TearDown() override {
    SignedPolicy::SetVerificationKey({});
    Service::TEST_ResetProcessProtected();
    InstallSandbox::TearDown();
  }
  static Options::CommandOptions Unprotect(const std::string& token) {
    Options::CommandOptions options;
    options.command = Options::kCommandUnprotect;
    if (!token.empty()) {
      options.uninstallTokenRaw = token;
      options.uninstallToken = Options::PrepareUninstallToken(token);
    }
    return options;
  }
  tktest::PolicySigner signer_;
};

// Tamper protection is lifted only with the uninstall token: in the process
// a person runs and in the protected child, whatever it was started with.
TEST_F(InstallCommandsTest, UnprotectChecksTheUninstallTokenFirst) {
  tktest::StorePolicy(signer_, {.tokens = {"the!token"}});
  const struct {
    const char* name;
    bool is_protected;
    std::string token;
    std::string handed_over;
  } cases[] = {
      {"no token", false, "", ""},
      {"a wrong token", false, "not-it", ""},
      {"the protected child without a token", true, "", ""},
      {"the protected child handed a wrong token", true, "", "not-it\n"},
      {"the protected child typed a wrong token", true, "not-it", "the!token\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<winemu::ScopedProcessIdentity> service;
    if (c.is_protected) service.emplace(winemu::ProtectedServiceIdentity());
    Service::TEST_ResetProcessProtected();
    ASSERT_EQ(Service::IsProcessProtected(), c.is_protected);
    ScopedHandedOverInput input(c.handed_over);
    EXPECT_EQ(InstallCommands::Run(Unprotect(c.token)), kStatusInvalidUninstallToken284);
  }
}

// With the token the protected child does the work, which it does only for
// a parent of its own image (the test's parent is none).
TEST_F(InstallCommandsTest, TheProtectedChildWithTheTokenUnprotectsForItsOwnImageOnly) {
  tktest::StorePolicy(signer_, {.tokens = {"the!token"}});
  winemu::ScopedProcessIdentity service(winemu::ProtectedServiceIdentity());
  Service::TEST_ResetProcessProtected();
  ASSERT_TRUE(Service::IsProcessProtected());
  EXPECT_EQ(InstallCommands::Run(Unprotect("the!token")), kStatusInvalidValue);
  ScopedHandedOverInput input("the!token\n");
  EXPECT_EQ(InstallCommands::Run(Unprotect("")), kStatusInvalidValue);
}

}  // namespace
