#include "service/entry/entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "winemu/processes/processes.h"
#include "winemu/registry/registry.h"
#include "winemu/security/tokens.h"

namespace {

class EntryTest : public tktest::SandboxFixture {
 protected:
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

// A command for the service when none runs in this sandbox: it says so on
// standard error at once (the clients' time-outs are 5 to 60 s) and the exit
// code is "Unreachable", listed in the usage.
TEST_F(EntryTest, ACommandForTheServiceSaysAtOnceThatNoneRuns) {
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
    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(words), kStatusUnreachable);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Tarnvik Vodazere is not running on this host (start it with "
              "`tarnvik-endpoint run`)\n");
  }
  EXPECT_EQ(Entry::ExitCodeFor(kStatusUnreachable), 30u);
}

}  // namespace
