// The access-path records and the file-cache records: the bytes of a chain
// (device form, upper case, offsets, keys over the whole UTF-16 text, so two
// patterns that share only their first half get keys of their own), the
// empty list that clears the driver's list, and the driver host accepting a
// chain; the file-cache command's size and refusals and the read of an
// answer that carries only some members.
#include "driverlink/access_paths.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <fstream>

#include "Kernel/WinDriver/commands.h"
#include "driverlink/driver_link_test_util.h"
#include "platform/volume/volume_device_info_cache.h"

namespace {

uint32_t U32(const std::string& bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// The first 16 bytes of the SHA-256 of the UTF-16 text.
std::string KeyOf(const std::u16string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size() * 2, digest);
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

class AccessPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto volumes = std::make_shared<VolumeDeviceInfoCache>();
    ASSERT_EQ(volumes->AddOrUpdateVolume(u"\\Device\\HarddiskVolume3", u"C:", u"", u"", u"", u"", 0,
                                         0, false, false, false, 0, u"", u"", u""),
              kStatusSuccess);
    VolumeDeviceInfoCache::SetInstance(volumes);
  }
  void TearDown() override { VolumeDeviceInfoCache::SetInstance(nullptr); }
};

TEST_F(AccessPathsTest, AChainHoldsDeviceFormUpperCaseNamesWithKeysOverTheWholeText) {
  std::string chain;
  ASSERT_EQ(KernelComms::BuildAccessPathRecords(
                {"C:\\Docs\\*.txt", "HKEY_LOCAL_MACHINE\\SOFTWARE\\X"}, chain),
            kStatusSuccess);
  const std::u16string first = u"\\DEVICE\\HARDDISKVOLUME3\\DOCS\\*.TXT";
  const std::u16string second = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\X";
  ASSERT_EQ(first.size(), 34u);
  ASSERT_EQ(chain.size(), 92u + second.size() * 2 + 24);
  EXPECT_EQ(U32(chain, 0), 92u);
  EXPECT_EQ(chain.substr(4, 16), KeyOf(u"\\Device\\HarddiskVolume3\\Docs\\*.txt"));
  EXPECT_EQ(chain[20], 68);
  EXPECT_EQ(std::memcmp(chain.data() + 22, first.data(), 68), 0);
  EXPECT_EQ(chain.substr(90, 2), std::string(2, '\0'));
  EXPECT_EQ(U32(chain, 92), 0u);
  EXPECT_EQ(chain.substr(96, 16), KeyOf(second));
  EXPECT_EQ(std::memcmp(chain.data() + 92 + 22, second.data(), second.size() * 2), 0);
}

TEST_F(AccessPathsTest, PatternsThatShareTheirFirstHalfGetKeysOfTheirOwn) {
  // Two texts of the same length, equal in their first half: a key over
  // only that half would be the same for both.
  struct Case {
    const char* a;
    const char* b;
  };
  const Case cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\AAAA", "HKEY_LOCAL_MACHINE\\SOFTWARE\\BBBB"},
      {"C:\\Users\\one\\secret.kdbx", "C:\\Users\\one\\wallet.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    std::string first, second;
    ASSERT_EQ(KernelComms::BuildAccessPathRecords({c.a}, first), kStatusSuccess);
    ASSERT_EQ(KernelComms::BuildAccessPathRecords({c.b}, second), kStatusSuccess);
    EXPECT_NE(first.substr(4, 16), second.substr(4, 16));
  }
  // The same path always gives the same key; case changes the key (the
  // driver compares the key of the text as written).
  std::string once, again, upper;
  ASSERT_EQ(KernelComms::BuildAccessPathRecords({"HKEY_USERS\\x"}, once), kStatusSuccess);
  ASSERT_EQ(KernelComms::BuildAccessPathRecords({"HKEY_USERS\\x"}, again), kStatusSuccess);
  ASSERT_EQ(KernelComms::BuildAccessPathRecords({"HKEY_USERS\\X"}, upper), kStatusSuccess);
  EXPECT_EQ(once, again);
  EXPECT_NE(once.substr(4, 16), upper.substr(4, 16));
  // Same upper-cased name.
  EXPECT_EQ(once.substr(20), upper.substr(20));
}

TEST_F(AccessPathsTest, BadInputIsRefusedBeforeAnythingIsSent) {
  std::string chain = "left";
  EXPECT_EQ(KernelComms::BuildAccessPathRecords({}, chain), kStatusSuccess);
  EXPECT_TRUE(chain.empty());
  EXPECT_EQ(KernelComms::BuildAccessPathRecords({std::string(32768, 'a')}, chain),
            kStatusUnexpectedFailure);
  // Text that is not UTF-8 fails the whole chain.
  chain = "left";
  EXPECT_NE(KernelComms::BuildAccessPathRecords({"ok", std::string("\xff\xfe", 2)}, chain),
            kStatusSuccess);
  EXPECT_TRUE(chain.empty());
  EXPECT_EQ(KernelComms::SendAccessPaths(0x28, {"C:\\x"}), kStatusInvalidParameter);
}

class AccessPathsDriverTest : public tktest::DriverLinkFixture {
 protected:
  void SetUp() override {
    DriverLinkFixture::SetUp();
    (void)Configure(Connected(false));
  }
};

TEST_F(AccessPathsDriverTest, TheDriverTakesTheChainAndAnEmptyListClearsIt) {
  ASSERT_EQ(KernelComms::SendAccessPaths(KernelComms::SetFileAccessPaths,
                                         {"C:\\Docs\\*.txt", "C:\\Keys\\**"}),
            kStatusSuccess);
  ASSERT_EQ(KernelComms::SendAccessPaths(KernelComms::SetRegistryAccessPaths,
                                         {"HKEY_LOCAL_MACHINE\\SOFTWARE\\X"}),
            kStatusSuccess);
  windriver::CommandState state = windriver::CommandStateSnapshot();
  EXPECT_EQ(state.file_patterns, 2u);
  EXPECT_EQ(state.registry_patterns, 1u);
  ASSERT_EQ(KernelComms::SendAccessPaths(KernelComms::SetFileAccessPaths, {}), kStatusSuccess);
  state = windriver::CommandStateSnapshot();
  EXPECT_EQ(state.file_patterns, 0u);
  EXPECT_EQ(state.registry_patterns, 1u);
}

TEST_F(AccessPathsDriverTest, TheKernelConfigurationSendsThePolicysLists) {
  PolicyKernel::KernelSettings settings = Connected(false);
  settings.fileAccess = true;
  settings.fileAccessPaths = {"C:\\Keys\\*.pem", "C:\\Wallets\\*", "C:\\Mail\\*.pst"};
  settings.registryAccess = true;
  settings.registryAccessPaths = {"HKEY_LOCAL_MACHINE\\SAM\\*"};
  settings.accessEventDedupeTimeMs = 3600000;
  (void)Configure(settings);
  windriver::CommandState state = windriver::CommandStateSnapshot();
  EXPECT_EQ(state.file_patterns, 3u);
  EXPECT_EQ(state.registry_patterns, 1u);
  // Lists that became empty clear the driver's.
  settings.fileAccessPaths.clear();
  (void)Configure(settings);
  EXPECT_EQ(windriver::CommandStateSnapshot().file_patterns, 0u);
}

// The file cache's own reads and writes through the hooks, the port and
// the driver's attribute on a real file of the sandbox.
TEST_F(AccessPathsDriverTest, TheFileCacheKeepsItsRecordThroughTheDriver) {
  KernelComms::InstallFileCacheHooks();
  std::ofstream(root_ + "/cached-tool.exe", std::ios::binary) << "MZ contents";
  FileCacheEa::Entry written;
  written.data.sha256 = FileCacheEa::Bytes(32, 0x5a);
  written.data.md5 = FileCacheEa::Bytes(16, 0x11);
  FileCacheEa::SignerRecord signer;
  signer.name = u"Example Signing Ltd";
  signer.thumbprint = FileCacheEa::Bytes(32, 0x33);
  signer.status = 0x800B0109;
  written.data.signers = std::vector<FileCacheEa::SignerRecord>{signer};
  ASSERT_EQ(FileCacheEa::WriteForPath(written, u"C:\\cached-tool.exe", 1), kStatusSuccess);

  FileCacheEa::Entry read;
  ASSERT_EQ(FileCacheEa::ReadForPath(read, u"C:\\cached-tool.exe", false), kStatusSuccess);
  EXPECT_TRUE(FileCacheEa::Equal(read.data, written.data));
  EXPECT_FALSE(read.data.sha1);

  // A file without a record: not found, the entry unchanged.
  std::ofstream(root_ + "/plain.txt") << "text";
  FileCacheEa::Entry none;
  EXPECT_EQ(FileCacheEa::ReadForPath(none, u"C:\\plain.txt", false), kStatusNotFound);
  EXPECT_FALSE(none.data.sha256);
  FileCacheEa::SetStorageFunctions(nullptr, nullptr);
}

FileCacheEa::EntryData RecordWithSigners(size_t count, size_t name_chars = 8) {
  FileCacheEa::EntryData record;
  record.sha256 = FileCacheEa::Bytes(32, 0x5a);
  std::vector<FileCacheEa::SignerRecord> signers(count);
  for (size_t i = 0; i < count; ++i) {
    signers[i].name = WString(name_chars, u'S');
    signers[i].thumbprint = FileCacheEa::Bytes(32, static_cast<uint8_t>(i));
    signers[i].status = static_cast<uint32_t>(i);
  }
  record.signers = std::move(signers);
  return record;
}

TEST(FileCacheRecords, TheWriteCommandHoldsEverySignerAndRefusesWhatCannotBeStored) {
  struct Case {
    const char* name;
    FileCacheEa::EntryData record;
    NimboStatus status;
    size_t bytes;
  };
  FileCacheEa::EntryData short_digest;
  short_digest.md5 = FileCacheEa::Bytes(15, 1);
  const Case cases[] = {
      {"no signers", FileCacheEa::EntryData{}, kStatusSuccess, 160},
      {"32 signers", RecordWithSigners(32), kStatusSuccess, 160 + 9344},
      {"33 signers", RecordWithSigners(33), kStatusInvalidParameter, 0},
      {"a name of 128 characters", RecordWithSigners(1, 128), kStatusSuccess, 160 + 292},
      {"a name of 129 characters", RecordWithSigners(1, 129), kStatusInvalidParameter, 0},
      {"a digest of the wrong length", short_digest, kStatusInvalidParameter, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> command;
    EXPECT_EQ(KernelComms::BuildFileCacheWrite(0x1234, c.record, false, command), c.status);
    EXPECT_EQ(command.size(), c.bytes);
    if (c.status != kStatusSuccess) continue;
    uint32_t head[3];
    std::memcpy(head, command.data(), sizeof head);
    EXPECT_EQ(head[0], 1u);
    EXPECT_EQ(head[1], 0x30u);
    EXPECT_EQ(head[2], c.bytes - 16);
  }
  // The 32-signer command: flags, count and the last signer's fields.
  std::vector<uint8_t> command;
  ASSERT_EQ(KernelComms::BuildFileCacheWrite(0x1234, RecordWithSigners(32), true, command),
            kStatusSuccess);
  const uint8_t* payload = command.data() + 12;
  uint64_t handle;
  std::memcpy(&handle, payload, 8);
  EXPECT_EQ(handle, 0x1234u);
  uint32_t version, flags;
  std::memcpy(&version, payload + 8, 4);
  std::memcpy(&flags, payload + 12, 4);
  EXPECT_EQ(version, 3u);
  EXPECT_EQ(flags, 0x8u | 0x40u | 0x1u);
  EXPECT_EQ(payload[52], 0x5a);
  uint16_t count;
  std::memcpy(&count, payload + 136, 2);
  EXPECT_EQ(count, 32);
  const uint8_t* last = payload + 140 + 31 * 292;
  uint32_t status;
  std::memcpy(&status, last, 4);
  EXPECT_EQ(status, 31u);
  EXPECT_EQ(last[4], 'S');
  EXPECT_EQ(last[260], 31);
}

TEST(FileCacheRecords, AReadFillsOnlyTheMembersTheDriverMarked) {
  std::vector<uint8_t> answer(KernelComms::kFileCacheReadBytes, 0);
  uint8_t* payload = answer.data() + 12;
  const uint32_t flags = 0x8;
  std::memcpy(payload + 12, &flags, 4);
  std::memset(payload + 52, 0x77, 32);
  std::memset(payload + 16, 0x11, 16);  // an md5 the flags do not mark
  FileCacheEa::EntryData record;
  record.sha1 = FileCacheEa::Bytes(20, 0x22);
  ASSERT_EQ(KernelComms::ParseFileCacheRead(answer, record), kStatusSuccess);
  ASSERT_TRUE(record.sha256);
  EXPECT_EQ(*record.sha256, FileCacheEa::Bytes(32, 0x77));
  EXPECT_FALSE(record.md5);
  ASSERT_TRUE(record.sha1);
  EXPECT_EQ(*record.sha1, FileCacheEa::Bytes(20, 0x22));
  EXPECT_FALSE(record.signers);

  // Signers: the name is cut at its first zero; an empty list is a list.
  const uint32_t with_signers = 0x40;
  std::memcpy(payload + 12, &with_signers, 4);
  const uint16_t count = 1;
  std::memcpy(payload + 136, &count, 2);
  const std::u16string name = u"Vendor Ltd";
  std::memcpy(payload + 144, name.data(), name.size() * 2);
  std::memset(payload + 140 + 260, 0x99, 32);
  FileCacheEa::EntryData signed_record;
  ASSERT_EQ(KernelComms::ParseFileCacheRead(answer, signed_record), kStatusSuccess);
  ASSERT_TRUE(signed_record.signers);
  ASSERT_EQ(signed_record.signers->size(), 1u);
  EXPECT_EQ((*signed_record.signers)[0].name, u"Vendor Ltd");
  EXPECT_EQ(*(*signed_record.signers)[0].thumbprint, FileCacheEa::Bytes(32, 0x99));

  // An answer of the wrong size changes nothing.
  answer.resize(100);
  FileCacheEa::EntryData unchanged;
  EXPECT_EQ(KernelComms::ParseFileCacheRead(answer, unchanged), kStatusInvalidParameter);
  EXPECT_FALSE(unchanged.sha256);
}

}  // namespace
