#include "service/entry/entry.h"

#include <gtest/gtest.h>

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
      {"uninstall skips the version check",
       true,
       false,
       true,
       {u"uninstall"},
       kStatusNotImplemented},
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
      // The request cannot reach the service: the failure is the exit code,
      // and "stop" is not carried out.
      {"switch anywhere", false, false, false, {u"stop", u"/enable"}, kStatusNotImplemented},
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

}  // namespace
