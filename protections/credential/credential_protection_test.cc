// Credential protection's start-up proof and its plugin: the published
// "LsaPid" is accepted only for a process of the system's "lsass.exe" whose
// parent runs the system's "wininit.exe" (real processes running copies of
// a program in the sandbox, compared by file identity); hardening puts the
// protected process on the driver's protection list with the policy's
// switch and takes it off once at the plugin's stop; its failures reach the
// policy response.
#include "protections/credential/credential_protection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Kernel/WinDriver/process/process_table.h"
#include "driverlink/driver_link_test_util.h"
#include "events/plugin/source_facts.h"
#include "events/state/events_plugin_state.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "protections/credential/credential_access.h"
#include "protections/credential/credential_hardening.h"
#include "protections/credential/lsa_process.h"
#include "testing/forked_child.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"
#include "winemu/registry/registry.h"

namespace {

// A program that waits until it is killed, copied under new names.
constexpr char kWaiter[] = "/bin/sleep";

class LsaPidTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    system_ = root_ + "/Windows/System32";
    std::filesystem::create_directories(system_);
    Copy(system_ + "/lsass.exe");
    Copy(system_ + "/wininit.exe");
  }
  void TearDown() override {
    if (child_ > 0) (void)::kill(child_, SIGKILL);  // our grandchild, held as a zombie by parent_
    parent_.reset();
    SandboxFixture::TearDown();
  }
  void Copy(const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(kWaiter, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
  }
  // Starts `parent_image`, which has a child running `child_image`; gives
  // the child's pid. An empty parent image: the child is this test's own.
  uint32_t Launch(const std::string& parent_image, const std::string& child_image) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto exec = [](const std::string& image) {
      const char* argv[] = {image.c_str(), "600", nullptr};
      ::execv(image.c_str(), const_cast<char* const*>(argv));
      ::_exit(127);
    };
    if (parent_image.empty()) {
      parent_ = std::make_unique<tktest::ForkedChild>(
          tktest::ForkedChild::Fork([&] { exec(child_image); }));
      ::close(fds[0]);
      ::close(fds[1]);
      return static_cast<uint32_t>(parent_->pid());
    }
    parent_ = std::make_unique<tktest::ForkedChild>(tktest::ForkedChild::Fork([&] {
      const pid_t child = ::fork();
      if (child == 0) exec(child_image);
      (void)!::write(fds[1], &child, sizeof child);
      exec(parent_image);
    }));
    ::close(fds[1]);
    pid_t child = -1;
    EXPECT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(fds[0]);
    child_ = child;
    // Both images are in place once /proc shows them.
    const std::string child_exe = "/proc/" + std::to_string(child) + "/exe";
    const std::string parent_exe = "/proc/" + std::to_string(parent_->pid()) + "/exe";
    EXPECT_TRUE(tktest::WaitFor([&] {
      std::error_code ec;
      return std::filesystem::read_symlink(child_exe, ec) == child_image &&
             std::filesystem::read_symlink(parent_exe, ec) == parent_image;
    }));
    return static_cast<uint32_t>(child);
  }
  static void Publish(uint32_t pid) {
    winemu::HKEY key = nullptr;
    ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE,
                                      u"SYSTEM\\CurrentControlSet\\Control\\Lsa", 0, nullptr, 0,
                                      winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    ASSERT_EQ(winemu::RegSetValueExW(key, u"LsaPid", 0, winemu::REG_DWORD, &pid, sizeof pid), 0);
    (void)winemu::RegCloseKey(key);
  }

  std::string system_;
  std::unique_ptr<tktest::ForkedChild> parent_;
  pid_t child_ = -1;
};

TEST_F(LsaPidTest, OnlyTheSystemImageStartedByTheSystemParentIsProtected) {
  struct Case {
    const char* name;
    const char* parent;  // under the sandbox root; empty: the test itself
    const char* child;
    bool publish;
    NimboStatus status;
  };
  const Case cases[] = {
      {"no published id", "/Windows/System32/wininit.exe", "/Windows/System32/lsass.exe", false,
       kStatusInvalidFile},
      {"a copy of the image elsewhere", "/Windows/System32/wininit.exe", "/Tools/lsass.exe", true,
       kStatusInvalidValue},
      {"another parent", "/Tools/wininit.exe", "/Windows/System32/lsass.exe", true,
       kStatusInvalidValue},
      {"started by something else", "", "/Windows/System32/lsass.exe", true, kStatusInvalidValue},
      {"the genuine process", "/Windows/System32/wininit.exe", "/Windows/System32/lsass.exe", true,
       kStatusSuccess},
  };
  Copy(root_ + "/Tools/lsass.exe");
  Copy(root_ + "/Tools/wininit.exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = *c.parent == 0 ? std::string() : root_ + c.parent;
    const uint32_t pid = Launch(parent, root_ + c.child);
    winemu::HKEY key = nullptr;
    if (winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE,
                              u"SYSTEM\\CurrentControlSet\\Control\\Lsa", 0, winemu::KEY_ALL_ACCESS,
                              &key) == 0) {
      (void)winemu::RegDeleteValueW(key, u"LsaPid");
      (void)winemu::RegCloseKey(key);
    }
    if (c.publish) Publish(pid);
    uint32_t found = 12345;
    EXPECT_EQ(CredentialProtection::GetLsaPid(found), c.status);
    EXPECT_EQ(found, c.status == kStatusSuccess ? pid : 0u);
    if (child_ > 0) (void)::kill(child_, SIGKILL);
    child_ = -1;
    parent_.reset();
  }
}

// Hardening and the plugin over the real driver: the protection list is
// read back from the driver's process table.
class CredentialHardeningTest : public tktest::DriverLinkFixture {
 protected:
  static constexpr uint32_t kLsa = 7102;
  void SetUp() override {
    DriverLinkFixture::SetUp();
    (void)Configure(Connected());
    ASSERT_EQ(CreateAsync(kLsa, u"Windows\\System32\\lsass.exe").get(), kernelemu::STATUS_SUCCESS);
    CredentialHardening::SetProtectedPids({kLsa});
    CredentialAccess::SetProtectedPids({kLsa});
    ASSERT_EQ(CredentialProtection::Start(), kStatusSuccess);
  }
  void TearDown() override {
    CredentialProtection::Stop();
    CredentialHardening::SetProtectedPids({});
    CredentialAccess::SetProtectedPids({});
    DriverLinkFixture::TearDown();
  }
  static bool Hardened() {
    return windriver::g_process_table.TestFlags(kLsa, windriver::kProcessProtected) != 0;
  }
  // Applies a section through the plugin's registered callback.
  static std::string Apply(std::optional<bool> enabled) {
    PolicyConfig::ConfigCallback callback = nullptr;
    EXPECT_EQ(PolicyConfig::GetInstance().GetConfigCallback("credentialProtection", callback),
              kStatusSuccess);
    EXPECT_NE(callback, nullptr);
    if (callback == nullptr) return "";
    std::shared_ptr<PolicyConfig::CredentialProtectionSection> section;
    if (enabled) {
      section = std::make_shared<PolicyConfig::CredentialProtectionSection>();
      section->credentialHardeningEnabled = *enabled;
    }
    PolicyConfig::ArtifactMap artifacts;
    Quorvel::QuorvelMap response;
    EXPECT_EQ(callback(section, artifacts, response), kStatusSuccess);
    return Response::GetActionStatus(response, Response::kConfigureCredentialHardening);
  }
};

TEST_F(CredentialHardeningTest, ThePolicySwitchHardensAndThePluginStopUndoesItOnce) {
  EXPECT_EQ(Apply(false), "") << "off while off: nothing sent, nothing reported";
  EXPECT_FALSE(Hardened());
  EXPECT_EQ(Apply(true), "");
  EXPECT_TRUE(Hardened());
  EXPECT_TRUE(CredentialHardening::IsOn());
  // On again sends nothing: the driver's list, cleared behind its back,
  // stays cleared.
  ASSERT_EQ(windriver::g_process_table.ClearFlags(kLsa, windriver::kProcessProtected),
            kernelemu::STATUS_SUCCESS);
  EXPECT_EQ(Apply(true), "");
  EXPECT_FALSE(Hardened());
  ASSERT_EQ(windriver::g_process_table.SetFlags(kLsa, windriver::kProcessProtected),
            kernelemu::STATUS_SUCCESS);
  EXPECT_EQ(Apply(false), "");
  EXPECT_FALSE(Hardened());
  EXPECT_EQ(Apply(true), "");
  ASSERT_TRUE(Hardened());

  // The plugin's stop takes it off once; a second stop sends nothing.
  CredentialProtection::Stop();
  EXPECT_FALSE(Hardened());
  EXPECT_FALSE(CredentialHardening::IsOn());
  ASSERT_EQ(windriver::g_process_table.SetFlags(kLsa, windriver::kProcessProtected),
            kernelemu::STATUS_SUCCESS);
  CredentialProtection::Stop();
  EXPECT_TRUE(Hardened());
  // A configuration after the stop is reported as a failure.
  EXPECT_EQ(Apply(true), "failure");
  ASSERT_EQ(CredentialProtection::Start(), kStatusSuccess);
}

TEST_F(CredentialHardeningTest, ARefusalReachesThePolicyResponse) {
  EXPECT_EQ(Apply(std::nullopt), "failure") << "no settings";
  // Five ids are more than the driver's list takes.
  CredentialHardening::SetProtectedPids({kLsa, 2, 3, 4, 5});
  EXPECT_EQ(Apply(true), "failure");
  EXPECT_FALSE(CredentialHardening::IsOn());
  EXPECT_FALSE(Hardened());
  // With an empty list there is nothing to send, and it counts as done.
  CredentialHardening::SetProtectedPids({});
  EXPECT_EQ(Apply(true), "");
  EXPECT_TRUE(CredentialHardening::IsOn());
  EXPECT_EQ(Apply(false), "");
  EXPECT_FALSE(CredentialHardening::IsOn());
  // A driver that is gone refuses.
  CredentialHardening::SetProtectedPids({kLsa});
  host_.Stop();
  EXPECT_EQ(Apply(true), "failure");
  EXPECT_FALSE(CredentialHardening::IsOn());
}

TEST_F(CredentialHardeningTest, TheHandlerIsWithdrawnAtThePluginStop) {
  const auto sink = [](const std::shared_ptr<Event>&) { return kStatusSuccess; };
  ASSERT_EQ(CredentialAccess::Start(sink), kStatusSuccess);
  const uint64_t recorded = CredentialAccess::RequestsRecorded();
  kernelemu::HandleOperation open;
  open.object_type = kernelemu::ObjectType::kProcess;
  open.target_process_id = kLsa;
  open.desired_access = 0x10;
  open.original_desired_access = 0x10;
  ASSERT_EQ(CreateAsync(7101, u"Tools\\dumper.exe").get(), kernelemu::STATUS_SUCCESS);
  (void)host_.InjectHandleOpen(open, 7101);
  ASSERT_TRUE(tktest::WaitFor([&] { return CredentialAccess::RequestsRecorded() > recorded; }));
  CredentialProtection::Stop();
  EXPECT_TRUE(CredentialAccess::IsStarted()) << "monitoring is the event source's to stop";
  EXPECT_EQ(CredentialAccess::Stop(sink), kStatusSuccess);
  ASSERT_EQ(CredentialProtection::Start(), kStatusSuccess);
}

TEST_F(CredentialHardeningTest, OpensTheWindowsRefuseAreCountedInTheStatus) {
  // The windows turn on the clock: on the real one a pass of the classifier
  // could empty the window while it is filled.
  winemu::ScopedManualClock clock;
  const auto sink = [](const std::shared_ptr<Event>&) { return kStatusSuccess; };
  const uint64_t passes = CredentialAccess::ClassifierPasses();
  ASSERT_EQ(CredentialAccess::Start(sink), kStatusSuccess);
  // The classifier's first pass, as its thread starts, moves to the next
  // window: the window is filled after it, not across it.
  ASSERT_TRUE(tktest::WaitFor([&] { return CredentialAccess::ClassifierPasses() > passes; }));
  const auto window_full = [] {
    Events::EventsPluginState state;
    Quorvel::QuorvelMap facts;
    EXPECT_EQ(Events::WriteSourceFacts(state, facts), kStatusSuccess);
    uint64_t rows = 0;
    EXPECT_EQ(facts.GetVectorSize("sources", rows), kStatusSuccess);
    for (uint64_t i = 0; i < rows; ++i) {
      Quorvel::QuorvelMap source;
      std::string name;
      uint64_t value = 0;
      if (facts.GetMapAt("sources", i, source) != kStatusSuccess) continue;
      if (source.GetString("name", name) != kStatusSuccess || name != "credential_access") continue;
      EXPECT_EQ(source.GetU64("window_full", value), kStatusSuccess);
      return value;
    }
    ADD_FAILURE() << "no credential_access row";
    return uint64_t{0};
  };
  const uint64_t before = window_full();
  // A window's key full of pairs refuses a new source's pair.
  Kernel::HandleRequest message;
  message.requestedAccess = 0x10;
  message.objectType = 1;
  NimboStatus last = kStatusSuccess;
  for (uint32_t i = 0; i <= CredentialAccess::kMaxPairsPerKey && last == kStatusSuccess; ++i) {
    message.requesterPid = 20000 + i;
    message.requesterTid = 1;
    message.targetPid = 30000 + i;
    last = CredentialAccess::HandleMessage(message);
  }
  EXPECT_EQ(last, kStatusQueueIsFullEventWasDropped);
  EXPECT_EQ(window_full(), before + 1);
  EXPECT_EQ(CredentialAccess::Stop(sink), kStatusSuccess);
}

}  // namespace
