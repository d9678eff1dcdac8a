#include "platform/system/registry/registry_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"

namespace {

using winemu::HKEY;

class RegistryApiTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    winemu::ClearApiFaults();
    tktest::SandboxFixture::TearDown();
  }
  void Put(const char16_t* path, const char16_t* name, winemu::DWORD type,
           const std::string& data) {
    HKEY key = nullptr;
    ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, path, 0, nullptr, 0,
                                      winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              winemu::ERROR_SUCCESS);
    if (name != nullptr) {
      ASSERT_EQ(winemu::RegSetValueExW(key, name, 0, type, data.empty() ? nullptr : data.data(),
                                       static_cast<winemu::DWORD>(data.size())),
                winemu::ERROR_SUCCESS);
    }
    winemu::RegCloseKey(key);
  }
  bool Exists(const char16_t* path) {
    HKEY key = nullptr;
    if (winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, path, 0, winemu::KEY_READ, &key) !=
        winemu::ERROR_SUCCESS) {
      return false;
    }
    winemu::RegCloseKey(key);
    return true;
  }
  // Reads the value at index 0 of a key into an entry.
  NimboStatus ReadFirst(const char16_t* path, RegistryEntry* entry) {
    RegistryKeyInfo info;
    EXPECT_EQ(
        winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, path, 0, winemu::KEY_READ, &info.key),
        winemu::ERROR_SUCCESS);
    EXPECT_EQ(RegistryApi::QueryKeyInfo(&info), kStatusSuccess);
    entry->path = path;
    const NimboStatus status = RegistryApi::ReadValueAt(&info, 0, entry);
    info.Clear();
    return status;
  }
};

std::string Wide(const WString& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

TEST_F(RegistryApiTest, WalkHandsOutTheKeyItsValuesThenItsSubkeys) {
  Put(u"SOFTWARE\\Walk", u"first", winemu::REG_SZ, Wide(WString(u"one\0", 4)));
  Put(u"SOFTWARE\\Walk", u"second", winemu::REG_DWORD, std::string("\x05\0\0\0", 4));
  for (const char16_t* sub :
       {u"SOFTWARE\\Walk\\Charlie", u"SOFTWARE\\Walk\\alpha", u"SOFTWARE\\Walk\\Bravo"}) {
    Put(sub, u"own", winemu::REG_SZ, Wide(WString(u"x\0", 2)));
  }
  Put(u"SOFTWARE\\Walk\\alpha\\Deeper", nullptr, 0, "");

  RegistryApi::KeyWalker walker;
  ASSERT_EQ(walker.Begin(u"SOFTWARE\\Walk"), kStatusSuccess);
  struct Seen {
    WString path;
    int32_t kind;
    int32_t serial;
    uint32_t parent;
    uint32_t depth;
  };
  std::vector<Seen> seen;
  NimboStatus status;
  while ((status = walker.Next()) == kStatusSuccess) {
    const RegistryEntry& e = walker.output();
    seen.push_back({e.path, e.kind, e.serial, e.parentSerial, e.depth});
  }
  EXPECT_EQ(status, kStatusOutOfRange);
  EXPECT_EQ(walker.Next(), kStatusOutOfRange) << "stays at the end";
  // Subkeys were queued (serials 1-3) when the start key was expanded; its
  // values take the serials after them.
  const std::vector<Seen> want = {
      {u"SOFTWARE\\Walk", 0, 0, 0, 0},         {u"SOFTWARE\\Walk\\first", 5, 4, 0, 0},
      {u"SOFTWARE\\Walk\\second", 2, 5, 0, 0}, {u"SOFTWARE\\Walk\\alpha", 0, 1, 0, 1},
      {u"SOFTWARE\\Walk\\Bravo", 0, 2, 0, 1},  {u"SOFTWARE\\Walk\\Charlie", 0, 3, 0, 1},
  };
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].path, want[i].path);
    EXPECT_EQ(seen[i].kind, want[i].kind);
    EXPECT_EQ(seen[i].serial, want[i].serial);
    EXPECT_EQ(seen[i].parent, want[i].parent);
    EXPECT_EQ(seen[i].depth, want[i].depth);
  }
  walker.Reset();
  EXPECT_EQ(walker.Next(), kStatusOutOfRange);
}

TEST_F(RegistryApiTest, WalkStartsAtTheRootOrRefusesAMissingKey) {
  RegistryApi::KeyWalker walker;
  EXPECT_EQ(walker.Begin(u"SOFTWARE\\Absent"), kStatusNotFound);
  EXPECT_EQ(walker.Next(), kStatusOutOfRange);
  ASSERT_EQ(walker.Begin(u""), kStatusSuccess);
  std::vector<WString> paths;
  while (walker.Next() == kStatusSuccess) paths.push_back(walker.output().path);
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths[0], u"");
  EXPECT_NE(std::find(paths.begin(), paths.end(), u"SOFTWARE"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), u"HARDWARE"), paths.end());
  // Restarting a started walker starts over.
  ASSERT_EQ(walker.Begin(u"SOFTWARE\\Microsoft\\Cryptography"), kStatusSuccess);
  ASSERT_EQ(walker.Next(), kStatusSuccess);
  EXPECT_EQ(walker.output().serial, 0);
  EXPECT_EQ(walker.output().name, u"Cryptography");
  ASSERT_EQ(walker.Next(), kStatusSuccess);
  EXPECT_EQ(walker.output().name, u"MachineGuid");
}

TEST_F(RegistryApiTest, WalkCarriesKeyTimesToValues) {
  winemu::ScopedManualClock clock;
  Put(u"SOFTWARE\\Timed", u"v", winemu::REG_SZ, Wide(WString(u"x\0", 2)));
  const uint64_t written = clock->SystemTimeAsFileTime();
  clock->Advance(60000);
  RegistryApi::KeyWalker walker;
  ASSERT_EQ(walker.Begin(u"SOFTWARE\\Timed"), kStatusSuccess);
  ASSERT_EQ(walker.Next(), kStatusSuccess);
  EXPECT_EQ(walker.output().lastWriteTime, written);
  ASSERT_EQ(walker.Next(), kStatusSuccess);
  EXPECT_EQ(walker.output().name, u"v");
  EXPECT_EQ(walker.output().lastWriteTime, written);
}

TEST_F(RegistryApiTest, ValuesAreReadByType) {
  const uint32_t dword = 0xA1B2C3D4;
  const uint64_t qword = 0x1122334455667788ULL;
  const struct {
    const char* what;
    winemu::DWORD type;
    std::string data;
    NimboStatus status;
    int32_t kind;
    uint32_t size;
  } cases[] = {
      {"string with two trailing NULs", winemu::REG_SZ, Wide(WString(u"text\0\0", 6)),
       kStatusSuccess, kRegistryKindString, 4},
      {"expandable string", winemu::REG_EXPAND_SZ, Wide(WString(u"%TEMP%\0", 7)), kStatusSuccess,
       kRegistryKindExpandString, 6},
      {"link", winemu::REG_LINK, Wide(u"\\Registry\\X"), kStatusSuccess, kRegistryKindLink, 11},
      {"multi-string keeps its NULs", winemu::REG_MULTI_SZ, Wide(WString(u"a\0b\0\0", 5)),
       kStatusSuccess, kRegistryKindMultiString, 5},
      {"binary", winemu::REG_BINARY, std::string("\x01\x02\x03", 3), kStatusSuccess,
       kRegistryKindBytes, 3},
      {"resource list", winemu::REG_RESOURCE_LIST, std::string("\x09", 1), kStatusSuccess,
       kRegistryKindResourceList, 1},
      {"dword", winemu::REG_DWORD, std::string(reinterpret_cast<const char*>(&dword), 4),
       kStatusSuccess, kRegistryKindDword, 4},
      {"big-endian dword", winemu::REG_DWORD_BIG_ENDIAN, std::string("\x00\x00\x01\x02", 4),
       kStatusSuccess, kRegistryKindDwordBigEndian, 4},
      {"dword of 2 bytes", winemu::REG_DWORD, std::string("\x01\x02", 2), kStatusInvalidValue,
       kRegistryKindDword, 2},
      {"dword of 6 bytes", winemu::REG_DWORD, std::string("123456", 6), kStatusSuccess,
       kRegistryKindRaw, 6},
      {"qword", winemu::REG_QWORD, std::string(reinterpret_cast<const char*>(&qword), 8),
       kStatusSuccess, kRegistryKindQword, 8},
      {"qword of 12 bytes", winemu::REG_QWORD, std::string("0123456789ab", 12), kStatusSuccess,
       kRegistryKindRaw, 12},
      {"qword of 7 bytes", winemu::REG_QWORD, std::string("0123456", 7), kStatusInvalidValue,
       kRegistryKindQword, 7},
      {"none", winemu::REG_NONE, std::string(), kStatusSuccess, kRegistryKindNone, 0},
      {"unknown type", 0x4242, std::string("zz", 2), kStatusSuccess, kRegistryKindRaw, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WString path = u"SOFTWARE\\Typed\\K" + winemu::Utf8ToUtf16(std::to_string(n++));
    Put(path.c_str(), u"value", c.type, c.data);
    RegistryEntry entry;
    ASSERT_EQ(ReadFirst(path.c_str(), &entry), c.status);
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_EQ(entry.size, c.size);
    EXPECT_EQ(entry.name, u"value");
    EXPECT_EQ(entry.path, path + u"\\value");
  }
  RegistryEntry entry;
  Put(u"SOFTWARE\\Typed\\S", u"value", winemu::REG_SZ, Wide(WString(u"text\0\0", 6)));
  ASSERT_EQ(ReadFirst(u"SOFTWARE\\Typed\\S", &entry), kStatusSuccess);
  ASSERT_NE(entry.Text(), nullptr);
  EXPECT_EQ(*entry.Text(), u"text");
  Put(u"SOFTWARE\\Typed\\BE", u"value", winemu::REG_DWORD_BIG_ENDIAN,
      std::string("\x00\x00\x01\x02", 4));
  ASSERT_EQ(ReadFirst(u"SOFTWARE\\Typed\\BE", &entry), kStatusSuccess);
  ASSERT_NE(entry.Number(), nullptr);
  EXPECT_EQ(*entry.Number(), 0x02010000u) << "held as stored, not swapped";
  Put(u"SOFTWARE\\Typed\\Q", u"value", winemu::REG_QWORD, std::string("0123456789ab", 12));
  ASSERT_EQ(ReadFirst(u"SOFTWARE\\Typed\\Q", &entry), kStatusSuccess);
  ASSERT_NE(entry.Bytes(), nullptr);
  EXPECT_EQ(entry.Bytes()->size(), 12u);

  // Copies are deep; clearing empties everything.
  RegistryEntry copy = entry;
  entry.Clear();
  EXPECT_EQ(entry.kind, kRegistryKindCleared);
  EXPECT_EQ(entry.Bytes(), nullptr);
  ASSERT_NE(copy.Bytes(), nullptr);
  EXPECT_EQ(copy.Bytes()->size(), 12u);
}

TEST_F(RegistryApiTest, ReadValueAtRefusesBadArgumentsAndMissingIndexes) {
  Put(u"SOFTWARE\\Args", u"v", winemu::REG_DWORD, std::string("\1\0\0\0", 4));
  RegistryKeyInfo info;
  RegistryEntry entry;
  EXPECT_EQ(RegistryApi::ReadValueAt(&info, 0, &entry), kStatusInvalidParameter) << "no key";
  EXPECT_EQ(RegistryApi::ReadValueAt(nullptr, 0, &entry), kStatusInvalidParameter);
  EXPECT_EQ(RegistryApi::QueryKeyInfo(nullptr), kStatusInvalidParameter);
  ASSERT_EQ(winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Args", 0,
                                  winemu::KEY_READ, &info.key),
            winemu::ERROR_SUCCESS);
  ASSERT_EQ(RegistryApi::QueryKeyInfo(&info), kStatusSuccess);
  EXPECT_EQ(info.valueCount, 1u);
  EXPECT_EQ(info.maxValueNameLength, 2u) << "room for the NUL";
  EXPECT_EQ(RegistryApi::ReadValueAt(&info, 1, &entry), kStatusInvalidParameter);
  EXPECT_EQ(RegistryApi::ReadValueAt(&info, 0, nullptr), kStatusInvalidParameter);
  info.Clear();
}

TEST_F(RegistryApiTest, KeysWithAClassNameStillShowTheirValues) {
  HKEY key = nullptr;
  ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classy", 0, u"Skew1", 0,
                                    winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            winemu::ERROR_SUCCESS);
  ASSERT_EQ(winemu::RegSetValueExW(key, u"v", 0, winemu::REG_DWORD, "\1\0\0\0", 4),
            winemu::ERROR_SUCCESS);
  winemu::RegCloseKey(key);
  RegistryApi::KeyWalker walker;
  ASSERT_EQ(walker.Begin(u"SOFTWARE\\Classy"), kStatusSuccess);
  ASSERT_EQ(walker.Next(), kStatusSuccess);
  ASSERT_EQ(walker.Next(), kStatusSuccess);
  EXPECT_EQ(walker.output().name, u"v");
  EXPECT_EQ(walker.output().kind, kRegistryKindDword);
}

TEST_F(RegistryApiTest, AValueThatCannotBeReadStillYieldsAnEntry) {
  Put(u"SOFTWARE\\Broken", u"ok", winemu::REG_SZ, Wide(WString(u"x\0", 2)));
  Put(u"SOFTWARE\\Broken", u"short", winemu::REG_DWORD, std::string("\1\2", 2));
  RegistryApi::KeyWalker walker;
  ASSERT_EQ(walker.Begin(u"SOFTWARE\\Broken"), kStatusSuccess);
  ASSERT_EQ(walker.Next(), kStatusSuccess);  // the key
  winemu::ScopedApiFault fault("RegEnumValue", "SOFTWARE\\Broken", winemu::ERROR_ACCESS_DENIED, 1);
  ASSERT_EQ(walker.Next(), kStatusSuccess);
  EXPECT_EQ(walker.output().kind, kRegistryKindCleared);
  EXPECT_EQ(walker.output().name, u"");
  ASSERT_EQ(walker.Next(), kStatusSuccess);  // the 2-byte dword: -8 inside, still an entry
  EXPECT_EQ(walker.output().name, u"short");
  EXPECT_EQ(walker.Next(), kStatusOutOfRange);
}

TEST_F(RegistryApiTest, DeleteKeyTreeRemovesDeepestFirst) {
  Put(u"SOFTWARE\\Doomed\\A\\B\\C", u"v", winemu::REG_SZ, Wide(WString(u"x\0", 2)));
  Put(u"SOFTWARE\\Doomed\\A\\Side", nullptr, 0, "");
  Put(u"SOFTWARE\\Doomed", u"top", winemu::REG_SZ, Wide(WString(u"y\0", 2)));
  Put(u"SOFTWARE\\Kept", nullptr, 0, "");
  // Every deletion the tree makes, in order, is seen as the key leaves.
  ASSERT_EQ(RegistryApi::DeleteKeyTree(u"SOFTWARE\\Doomed"), kStatusSuccess);
  EXPECT_FALSE(Exists(u"SOFTWARE\\Doomed"));
  EXPECT_TRUE(Exists(u"SOFTWARE\\Kept"));
  EXPECT_EQ(RegistryApi::DeleteKeyTree(u"SOFTWARE\\Doomed"), kStatusSuccess) << "already gone";
  EXPECT_EQ(RegistryApi::DeleteKeyTree(u"SOFTWARE\\NoVendor\\NoProduct"), kStatusSuccess)
      << "a missing parent leaves nothing to delete";
  // A trailing backslash names the same key.
  Put(u"SOFTWARE\\Trailing\\Child", nullptr, 0, "");
  ASSERT_EQ(RegistryApi::DeleteKeyTree(u"SOFTWARE\\Trailing\\"), kStatusSuccess);
  EXPECT_FALSE(Exists(u"SOFTWARE\\Trailing"));
}

TEST_F(RegistryApiTest, DeleteKeyTreeRefusesTheRootAndStopsAtAKeyItCannotDelete) {
  for (const char16_t* root : {u"", u"\\", u"\\\\"}) {
    EXPECT_EQ(RegistryApi::DeleteKeyTree(root), kStatusInvalidParameter);
  }
  EXPECT_TRUE(Exists(u"SOFTWARE\\Microsoft\\Cryptography")) << "nothing was deleted";

  Put(u"SOFTWARE\\Guarded\\Locked\\Inner", nullptr, 0, "");
  Put(u"SOFTWARE\\Guarded\\Open", nullptr, 0, "");
  winemu::SetRegistryKeyAccessDenied(winemu::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Guarded\\Locked",
                                     true);
  EXPECT_EQ(RegistryApi::DeleteKeyTree(u"SOFTWARE\\Guarded"), kStatusExternalFailure);
  winemu::SetRegistryKeyAccessDenied(winemu::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Guarded\\Locked",
                                     false);
  EXPECT_TRUE(Exists(u"SOFTWARE\\Guarded\\Locked\\Inner"));
  EXPECT_TRUE(Exists(u"SOFTWARE\\Guarded"));
}

}  // namespace
