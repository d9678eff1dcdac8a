#include "winemu/registry/registry_native.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/event.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

class RegistryNativeTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    MountVolume('Q', "", u"");
    if (!copy_.empty()) std::filesystem::remove_all(copy_);
    SandboxFixture::TearDown();
  }
  HKEY Create(const char16_t* path, DWORD options = 0) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, options, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              0u);
    return key;
  }
  NTSTATUS Open(HANDLE root, const char16_t* name, HKEY* key) {
    UNICODE_STRING text{};
    RtlInitUnicodeString(&text, name);
    OBJECT_ATTRIBUTES attributes;
    attributes.RootDirectory = root;
    attributes.ObjectName = &text;
    return NtOpenKeyEx(key, KEY_ALL_ACCESS, &attributes, REG_OPTION_BACKUP_RESTORE);
  }
  WString Name(HKEY key) {
    char buffer[600];
    uint32_t length = 0;
    if (NtQueryKey(key, KeyNameInformation, buffer, sizeof(buffer), &length) < 0) return u"?";
    uint32_t bytes = 0;
    std::memcpy(&bytes, buffer, 4);
    return WString(reinterpret_cast<const char16_t*>(buffer + 4), bytes / 2);
  }
  // A copy of the configuration directory on Q: (\Device\HarddiskVolume42).
  void CopyRegistry() {
    ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), 0u);
    copy_ = root_ + "-copy";
    const std::string config = "/Windows/System32/config";
    std::filesystem::create_directories(copy_ + config);
    for (const auto& entry : std::filesystem::directory_iterator(root_ + config)) {
      std::filesystem::copy_file(entry.path(),
                                 copy_ + config + "/" + entry.path().filename().string());
    }
    MountVolume('Q', copy_, u"\\Device\\HarddiskVolume42");
  }

  std::string copy_;
};

TEST_F(RegistryNativeTest, OpensKernelNamesAndReportsThem) {
  RegCloseKey(Create(u"SOFTWARE\\Vendor\\App"));
  HKEY key = nullptr;
  ASSERT_EQ(Open(nullptr, u"\\Registry\\Machine\\software\\VENDOR\\App", &key), STATUS_SUCCESS);
  EXPECT_EQ(Name(key), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor\\App");
  RegCloseKey(key);
  EXPECT_EQ(Open(nullptr, u"\\Registry\\Machine\\SOFTWARE\\Nope", &key),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Open(nullptr, u"\\Registry\\Machine\\Nope\\App", &key), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(Open(nullptr, u"\\Device\\Machine", &key), STATUS_OBJECT_PATH_NOT_FOUND);

  // The top key lists MACHINE and USER.
  HKEY top = nullptr;
  ASSERT_EQ(Open(nullptr, u"\\Registry", &top), STATUS_SUCCESS);
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKeyW(top, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            0u);
  EXPECT_EQ(count, 2u);
  char16_t name[16];
  DWORD length = 16;
  ASSERT_EQ(RegEnumKeyExW(top, 1, name, &length, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(WString(name, length), u"USER");
  ASSERT_EQ(Open(top, u"Machine\\SOFTWARE", &key), STATUS_SUCCESS);
  EXPECT_EQ(Name(key), u"\\REGISTRY\\MACHINE\\SOFTWARE");
  RegCloseKey(key);
  RegCloseKey(top);

  // The name's size comes first; a short buffer gets the part that fits.
  HKEY app = Create(u"SOFTWARE\\Vendor\\App");
  uint32_t needed = 0;
  EXPECT_EQ(NtQueryKey(app, KeyNameInformation, nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 4 + 2 * std::char_traits<char16_t>::length(
                                u"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor\\App"));
  char part[10];
  EXPECT_EQ(NtQueryKey(app, KeyNameInformation, part, sizeof(part), &needed),
            STATUS_BUFFER_OVERFLOW);
  RegCloseKey(app);
}

TEST_F(RegistryNativeTest, DeletesKeysAndSetsWriteTimes) {
  HKEY parent = Create(u"SOFTWARE\\Vendor");
  HKEY child = Create(u"SOFTWARE\\Vendor\\Child");
  EXPECT_EQ(NtDeleteKey(parent), STATUS_CANNOT_DELETE);  // it has a subkey
  const uint64_t stamp = 0x01D0000000000000;
  EXPECT_EQ(NtSetInformationKey(parent, KeyWriteTimeInformation, &stamp, 8), STATUS_SUCCESS);
  EXPECT_EQ(NtSetInformationKey(parent, KeyWriteTimeInformation, &stamp, 4),
            STATUS_INFO_LENGTH_MISMATCH);
  uint64_t time = 0;
  RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, &time);
  EXPECT_EQ(time, stamp);
  EXPECT_EQ(NtDeleteKey(child), STATUS_SUCCESS);
  DWORD subkeys = 9;
  RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, &time);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_NE(time, stamp);  // the deletion moved the parent's time
  RegCloseKey(child);
  HKEY reader = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor", 0, KEY_READ, &reader), 0u);
  EXPECT_EQ(NtDeleteKey(reader), STATUS_ACCESS_DENIED);
  RegCloseKey(reader);
  RegCloseKey(parent);
}

TEST_F(RegistryNativeTest, KeepsKeySecurityPartByPart) {
  HKEY key = Create(u"SOFTWARE\\Vendor");
  DWORD size = 0;
  // The SACL needs ACCESS_SYSTEM_SECURITY, which KEY_ALL_ACCESS lacks.
  EXPECT_EQ(RegGetKeySecurity(key, BACKUP_SECURITY_INFORMATION, nullptr, &size),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegGetKeySecurity(key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              &size),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GT(size, 20u);  // the default descriptor
  SecurityModel model;
  model.owner = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  model.group = model.owner;
  model.dacl.present = true;
  model.dacl.aces.push_back({0, 0, 0x20019, model.owner});
  std::vector<BYTE> bytes = ModelToSelfRelative(model);
  ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, bytes.data()), 0u);
  std::vector<BYTE> read(512);
  size = static_cast<DWORD>(read.size());
  ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, read.data(), &size), 0u);
  SecurityModel back;
  ASSERT_TRUE(ModelFromDescriptor(read.data(), &back));
  EXPECT_EQ(back.dacl, model.dacl);
  EXPECT_TRUE(back.owner.empty());  // only the part asked for
  // The owner stayed the default one: only the DACL was set.
  size = static_cast<DWORD>(read.size());
  ASSERT_EQ(RegGetKeySecurity(key, OWNER_SECURITY_INFORMATION, read.data(), &size), 0u);
  ASSERT_TRUE(ModelFromDescriptor(read.data(), &back));
  EXPECT_NE(back.owner, model.owner);
  RegCloseKey(key);
}

TEST_F(RegistryNativeTest, MountsAHiveCopyReadOnlyUnderUsers) {
  HKEY app = Create(u"SOFTWARE\\Vendor\\App");
  ASSERT_EQ(RegSetValueExW(app, u"v", 0, REG_SZ, u"old", 8), 0u);
  CopyRegistry();
  ASSERT_EQ(RegSetValueExW(app, u"v", 0, REG_SZ, u"new", 8), 0u);
  const char16_t* file = u"\\Device\\HarddiskVolume42\\Windows\\System32\\config\\SOFTWARE";
  EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, u"Copy", file), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegLoadKeyW(HKEY_USERS, u"Copy",
                        u"\\Device\\HarddiskVolume42\\Windows\\System32\\config\\NOTAHIVE"),
            ERROR_BADDB);
  ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Copy", file), 0u);
  EXPECT_EQ(RegLoadKeyW(HKEY_USERS, u"copy", file), ERROR_ALREADY_EXISTS);

  // HKEY_USERS lists the mount; below it are the copy's keys and values.
  bool listed = false;
  char16_t name[64];
  for (DWORD i = 0;; ++i) {
    DWORD length = 64;
    if (RegEnumKeyExW(HKEY_USERS, i, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
    listed = listed || WString(name, length) == u"Copy";
  }
  EXPECT_TRUE(listed);
  HKEY copy = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Copy\\Vendor\\App", 0, KEY_ALL_ACCESS, &copy), 0u);
  char16_t text[8] = {};
  DWORD size = sizeof(text);
  ASSERT_EQ(RegQueryValueExW(copy, u"v", nullptr, nullptr, text, &size), 0u);
  EXPECT_EQ(WString(text), u"old");
  EXPECT_EQ(Name(copy), u"\\REGISTRY\\USER\\Copy\\Vendor\\App");
  // The copy is read only; the live key is untouched.
  EXPECT_EQ(RegSetValueExW(copy, u"v", 0, REG_SZ, u"bad", 8), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyExW(copy, u"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_ACCESS_DENIED);
  size = sizeof(text);
  ASSERT_EQ(RegQueryValueExW(app, u"v", nullptr, nullptr, text, &size), 0u);
  EXPECT_EQ(WString(text), u"new");
  HKEY live = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Copy", 0, KEY_READ, &live), 2u);

  ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Copy"), 0u);
  EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Copy"), ERROR_INVALID_PARAMETER);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"Copy", 0, KEY_READ, &gone), 2u);
  // A handle opened below the mount keeps working.
  size = sizeof(text);
  EXPECT_EQ(RegQueryValueExW(copy, u"v", nullptr, nullptr, text, &size), 0u);
  RegCloseKey(copy);
  RegCloseKey(app);
}

TEST_F(RegistryNativeTest, PublishesTheHiveList) {
  HKEY list = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\hivelist", 0,
                          KEY_READ, &list),
            0u);
  char16_t file[260] = {};
  DWORD size = sizeof(file);
  ASSERT_EQ(RegQueryValueExW(list, u"\\REGISTRY\\MACHINE\\SOFTWARE", nullptr, nullptr, file, &size),
            0u);
  EXPECT_EQ(WString(file), u"\\Device\\HarddiskVolume3\\Windows\\System32\\config\\SOFTWARE");
  RegCloseKey(list);
}

TEST(WaitForMultipleObjectsTest, TakesTheFirstSignalledEvent) {
  HANDLE a = CreateEventW(nullptr, false, false, nullptr);
  HANDLE b = CreateEventW(nullptr, true, false, nullptr);
  const HANDLE both[2] = {a, b};
  SetEvent(b);
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, INFINITE), WAIT_OBJECT_0 + 1);
  SetEvent(a);
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);  // taken: auto-reset
  ResetEvent(b);
  std::thread setter([a] { SetEvent(a); });
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, INFINITE), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(WaitForMultipleObjects(2, both, true, INFINITE), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(a);
  CloseHandle(b);
}

// A timed wait counts on the installed clock: it ends at its deadline and
// not a tick before, and an event set before then ends it with its index.
TEST(WaitForMultipleObjectsTest, TimedWaitFollowsTheInstalledClock) {
  HANDLE a = CreateEventW(nullptr, false, false, nullptr);
  HANDLE b = CreateEventW(nullptr, false, false, nullptr);
  const HANDLE both[2] = {a, b};
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, 0), WAIT_TIMEOUT) << "0 looks once";
  SetEvent(b);
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, 0), WAIT_OBJECT_0 + 1);

  ScopedManualClock clock;
  struct Case {
    const char* name;
    HANDLE set_at_the_end;  // null: the time runs out
    DWORD expected;
  };
  const Case cases[] = {
      {"time runs out", nullptr, WAIT_TIMEOUT},
      {"second event set", b, WAIT_OBJECT_0 + 1},
      {"first event set", a, WAIT_OBJECT_0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t deadline = clock->TickCount64() + 30000;
    std::atomic<DWORD> result{WAIT_FAILED};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      result = WaitForMultipleObjects(2, both, false, 30000);
      done = true;
    });
    ASSERT_TRUE(tktest::WaitForClockWaiter(deadline));
    clock->Advance(29999);
    EXPECT_FALSE(done.load()) << "one tick short of the deadline";
    if (c.set_at_the_end != nullptr) {
      SetEvent(c.set_at_the_end);
    } else {
      clock->Advance(1);
    }
    waiter.join();
    EXPECT_EQ(result.load(), c.expected);
  }
  CloseHandle(a);
  CloseHandle(b);
}

}  // namespace
}  // namespace winemu
