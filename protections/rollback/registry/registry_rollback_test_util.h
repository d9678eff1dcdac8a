// The fixture of the registry rollback tests: a sandbox of its own with a
// manual clock (so last-write times are the test's), helpers that write
// keys and values, and a snapshot of the registry database: a copy of
// "C:\Windows\System32\config" on a volume of its own, whose hive files
// RegLoadKeyW mounts under HKEY_USERS.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/registry/registry.h"
#include "winemu/registry/registry_native.h"

namespace tktest {

class RegistryRollbackFixture : public SandboxFixture {
 protected:
  static constexpr char16_t kSnapshotDevice[] = u"\\Device\\HarddiskVolume42";

  void SetUp() override {
    winemu::SetClock(&clock_);
    SandboxFixture::SetUp();
  }
  void TearDown() override {
    winemu::MountVolume('Q', "", u"");
    RemoveSnapshot();
    SandboxFixture::TearDown();
    winemu::SetClock(nullptr);
  }

  // Creates HKLM\<path> (a new key gets `options`); the handle is closed.
  void CreateKey(const std::u16string& path, winemu::DWORD options = 0,
                 const void* attributes = nullptr) {
    winemu::HKEY key = nullptr;
    ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, options,
                                      winemu::KEY_ALL_ACCESS, attributes, &key, nullptr),
              0u)
        << winemu::Utf16ToUtf8(path);
    winemu::RegCloseKey(key);
  }
  void SetString(const std::u16string& path, const std::u16string& name,
                 const std::u16string& text) {
    winemu::HKEY key = nullptr;
    ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                      winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0u);
    EXPECT_EQ(winemu::RegSetValueExW(key, name.c_str(), 0, winemu::REG_SZ, text.c_str(),
                                     static_cast<winemu::DWORD>((text.size() + 1) * 2)),
              0u);
    winemu::RegCloseKey(key);
  }
  // The string value, "<missing>" when absent.
  std::u16string GetString(const std::u16string& path, const std::u16string& name) {
    char16_t buffer[512] = {};
    winemu::DWORD size = sizeof(buffer);
    const auto rc = winemu::RegGetValueW(winemu::HKEY_LOCAL_MACHINE, path.c_str(), name.c_str(),
                                         winemu::RRF_RT_REG_SZ, nullptr, buffer, &size);
    return rc == 0 ? std::u16string(buffer) : u"<missing>";
  }
  bool KeyExists(const std::u16string& path) {
    winemu::HKEY key = nullptr;
    if (winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, path.c_str(), 0, winemu::KEY_QUERY_VALUE,
                              &key) != 0) {
      return false;
    }
    winemu::RegCloseKey(key);
    return true;
  }
  uint64_t LastWrite(const std::u16string& path) {
    winemu::HKEY key = nullptr;
    uint64_t time = 0;
    if (winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, path.c_str(), 0, winemu::KEY_QUERY_VALUE,
                              &key) == 0) {
      winemu::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, &time);
      winemu::RegCloseKey(key);
    }
    return time;
  }

  // Freezes the registry as it is now: a copy of the configuration
  // directory on volume Q:, device \Device\HarddiskVolume42.
  void TakeSnapshot() {
    ASSERT_EQ(winemu::RegFlushKey(winemu::HKEY_LOCAL_MACHINE), 0u);
    snapshot_root_ = root_ + "-snapshot";
    const std::string config = "/Windows/System32/config";
    std::filesystem::remove_all(snapshot_root_);
    std::filesystem::create_directories(snapshot_root_ + config);
    for (const auto& entry : std::filesystem::directory_iterator(root_ + config)) {
      std::filesystem::copy_file(entry.path(),
                                 snapshot_root_ + config + "/" + entry.path().filename().string());
    }
    winemu::MountVolume('Q', snapshot_root_, kSnapshotDevice);
    snapshot_time_ = clock_.SystemTimeAsFileTime();
  }
  // Mounts the snapshot's SOFTWARE hive under HKU\<name>; its kernel path.
  std::u16string MountSoftware(const std::u16string& name) {
    const std::u16string file =
        std::u16string(kSnapshotDevice) + u"\\Windows\\System32\\config\\SOFTWARE";
    EXPECT_EQ(winemu::RegLoadKeyW(winemu::HKEY_USERS, name.c_str(), file.c_str()), 0u);
    return u"\\REGISTRY\\USER\\" + name;
  }

  void RemoveSnapshot() {
    if (!snapshot_root_.empty()) std::filesystem::remove_all(snapshot_root_);
  }

  // A fresh manual clock for each test that outlives it: a thread of the
  // process may still read the clock it saw after the test put the real
  // one back.
  winemu::ScopedManualClock scoped_clock_;
  winemu::ManualClock& clock_ = scoped_clock_.clock();
  std::string snapshot_root_;
  uint64_t snapshot_time_ = 0;
};

}  // namespace tktest
