// The dev-drive attach-policy guard against the emulated registry: which
// systems have dev drives, the entry added and removed with its exact
// bytes, an existing list kept, and another program's removal undone by
// the watch, also after a stop and a new start.
#include "driverlink/dev_drive_guard.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/sync/event_waiter.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/event.h"
#include "winemu/registry/registry.h"

namespace {

constexpr char16_t kKey[] = u"SYSTEM\\CurrentControlSet\\Control\\FilterManager";
constexpr char16_t kValue[] = u"FltmgrDevDriveAttachPolicy";

class DevDriveGuardTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    HardenDevDrives::SetVersionForTesting(HardenDevDrives::Version{10, 22621, 2338});
  }
  void TearDown() override {
    (void)HardenDevDrives::Stop();
    HardenDevDrives::SetVersionForTesting(std::nullopt);
    SandboxFixture::TearDown();
  }
  // The value's bytes; empty when it is missing.
  static std::u16string Read() {
    char16_t data[512] = {};
    winemu::DWORD size = sizeof data;
    winemu::HKEY key = nullptr;
    if (winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, kKey, 0, winemu::KEY_READ, &key) !=
        winemu::ERROR_SUCCESS) {
      return {};
    }
    const winemu::LSTATUS status = winemu::RegQueryValueExW(
        key, kValue, nullptr, nullptr, reinterpret_cast<uint8_t*>(data), &size);
    winemu::RegCloseKey(key);
    if (status != winemu::ERROR_SUCCESS) return {};
    return std::u16string(data, size / 2);
  }
  static void Write(const std::u16string& data) {
    winemu::HKEY key = nullptr;
    ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0,
                                      winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              winemu::ERROR_SUCCESS);
    ASSERT_EQ(winemu::RegSetValueExW(key, kValue, 0, winemu::REG_MULTI_SZ,
                                     reinterpret_cast<const uint8_t*>(data.data()),
                                     static_cast<winemu::DWORD>(data.size() * 2)),
              winemu::ERROR_SUCCESS);
    winemu::RegCloseKey(key);
  }
  // Waits (on the key's own change notification: each rewrite wakes the
  // wait) until the value is `expected`.
  static void WaitForValue(const std::u16string& expected) {
    winemu::HKEY key = nullptr;
    ASSERT_EQ(winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, kKey, 0, winemu::KEY_READ, &key),
              winemu::ERROR_SUCCESS);
    winemu::HANDLE changed = winemu::CreateEventW(nullptr, false, false, nullptr);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      ASSERT_EQ(winemu::RegNotifyChangeKeyValue(key, false, winemu::REG_NOTIFY_CHANGE_LAST_SET,
                                                changed, true),
                winemu::ERROR_SUCCESS);
      if (Read() == expected || std::chrono::steady_clock::now() >= give_up) break;
      (void)winemu::WaitForSingleObject(changed, 60000);
    }
    winemu::RegCloseKey(key);
    winemu::CloseHandle(changed);
    EXPECT_EQ(Read(), expected);
  }
};

TEST(DevDriveVersions, OnlyNewEnoughSystemsHaveDevDrives) {
  struct Case {
    HardenDevDrives::Version version;
    bool has;
  } cases[] = {{{10, 22621, 2338}, true},  {{10, 22621, 2337}, false},
               {{10, 26100, 100}, false},  {{10, 26100, std::nullopt}, true},
               {{10, 22000, 9999}, false}, {{6, 30000, 9999}, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(HardenDevDrives::HasDevDrives(c.version), c.has) << c.version.build;
  }
}

TEST_F(DevDriveGuardTest, TheEntryIsAddedAndRemoved) {
  ASSERT_EQ(HardenDevDrives::Start(), kStatusSuccess);
  const std::u16string added = Read();
  EXPECT_EQ(added.size() * 2, 46u);
  EXPECT_EQ(added, std::u16string(u"TarnvikEndpointDriver\0\0", 23));
  EXPECT_EQ(HardenDevDrives::Start(), kStatusSuccess) << "a second start does nothing";
  ASSERT_EQ(HardenDevDrives::Stop(), kStatusSuccess);
  EXPECT_EQ(Read(), std::u16string(u"\0", 1)) << "an empty list is one NUL";
}

TEST_F(DevDriveGuardTest, AnExistingListIsKeptAndExactCaseCounts) {
  Write(std::u16string(u"OtherFilter\0tarnvikendpointdriver\0\0", 35));
  ASSERT_EQ(HardenDevDrives::Start(), kStatusSuccess);
  EXPECT_EQ(Read(),
            std::u16string(u"OtherFilter\0tarnvikendpointdriver\0TarnvikEndpointDriver\0\0", 57));
  ASSERT_EQ(HardenDevDrives::Stop(), kStatusSuccess);
  EXPECT_EQ(Read(), std::u16string(u"OtherFilter\0tarnvikendpointdriver\0\0", 35));
}

// An empty entry inside the list ends nothing: the filters after it stay,
// through the start and the stop.
TEST_F(DevDriveGuardTest, AnEmptyEntryInsideTheListLosesNoFilterAfterIt) {
  Write(std::u16string(u"FirstFilter\0\0LastFilter\0\0", 25));
  ASSERT_EQ(HardenDevDrives::Start(), kStatusSuccess);
  EXPECT_EQ(Read(), std::u16string(u"FirstFilter\0LastFilter\0TarnvikEndpointDriver\0\0", 46));
  ASSERT_EQ(HardenDevDrives::Stop(), kStatusSuccess);
  EXPECT_EQ(Read(), std::u16string(u"FirstFilter\0LastFilter\0\0", 24));
}

TEST_F(DevDriveGuardTest, TheWatcherUndoesARemoval) {
  ASSERT_EQ(HardenDevDrives::Start(), kStatusSuccess);
  Write(std::u16string(u"OtherFilter\0\0", 13));
  WaitForValue(std::u16string(u"OtherFilter\0TarnvikEndpointDriver\0\0", 35));
}

// The watch is a registered wait of the process's waiter: a stop ends it, a
// new start watches again.
TEST_F(DevDriveGuardTest, AStopEndsTheWatchAndAStartRenewsIt) {
  EventWaiter& waiter = EventWaiter::Process();
  const size_t before = waiter.RegisteredForTesting();
  ASSERT_EQ(HardenDevDrives::Start(), kStatusSuccess);
  EXPECT_EQ(waiter.RegisteredForTesting(), before + 1);
  ASSERT_EQ(HardenDevDrives::Stop(), kStatusSuccess);
  EXPECT_EQ(waiter.RegisteredForTesting(), before);
  ASSERT_EQ(HardenDevDrives::Start(), kStatusSuccess);
  EXPECT_EQ(waiter.RegisteredForTesting(), before + 1);
  Write(std::u16string(u"Another\0\0", 9));
  WaitForValue(std::u16string(u"Another\0TarnvikEndpointDriver\0\0", 31));
}

TEST_F(DevDriveGuardTest, OlderSystemsAreLeftAlone) {
  HardenDevDrives::SetVersionForTesting(HardenDevDrives::Version{10, 22621, 2337});
  EXPECT_EQ(HardenDevDrives::Start(), kStatusSuccess);
  EXPECT_FALSE(HardenDevDrives::IsOn());
  EXPECT_TRUE(Read().empty());
}

}  // namespace
