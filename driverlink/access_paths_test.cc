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
#include <span>

#include "Kernel/WinDriver/port/commands.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "driverlink/driver_link_test_util.h"
#include "platform/volume/volume_device_info_cache.h"

namespace {

const uint8_t* BytesOf(const std::string& chain) {
  return reinterpret_cast<const uint8_t*>(chain.data());
}

// The head of the chain's record at `at`, and the bytes after it.
wire::PatternRecord RecordAt(const std::string& chain, size_t at) {
  return wire::Load<wire::PatternRecord>(BytesOf(chain) + at);
}
std::span<const uint8_t> PatternAt(const std::string& chain, size_t at) {
  return wire::TailOf<wire::PatternRecord>(BytesOf(chain) + at, chain.size() - at);
}
// The record's 16-byte key, as the two words the driver reports back.
std::string Key(const wire::PatternRecord& record) {
  const uint64_t words[2] = {record.value_a, record.value_b};
  return std::string(reinterpret_cast<const char*>(words), sizeof words);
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
  const wire::PatternRecord head = RecordAt(chain, 0);
  EXPECT_EQ(head.next, 92u);
  EXPECT_EQ(Key(head), KeyOf(u"\\Device\\HarddiskVolume3\\Docs\\*.txt"));
  EXPECT_EQ(head.pattern_bytes, 68);
  const std::span<const uint8_t> pattern = PatternAt(chain, 0);
  EXPECT_EQ(std::memcmp(pattern.data(), first.data(), 68), 0);
  EXPECT_EQ(pattern[68], 0);
  EXPECT_EQ(pattern[69], 0);
  const wire::PatternRecord next = RecordAt(chain, head.next);
  EXPECT_EQ(next.next, 0u);
  EXPECT_EQ(Key(next), KeyOf(second));
  EXPECT_EQ(std::memcmp(PatternAt(chain, head.next).data(), second.data(), second.size() * 2), 0);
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
    const auto head = wire::Load<wire::KernelCommandHeader>(command.data());
    EXPECT_EQ(head.header_word, 1u);
    EXPECT_EQ(head.code, 0x30u);
    EXPECT_EQ(head.payload_length, c.bytes - 16);
  }
  // The 32-signer command: flags, count and the last signer's fields.
  std::vector<uint8_t> command;
  ASSERT_EQ(KernelComms::BuildFileCacheWrite(0x1234, RecordWithSigners(32), true, command),
            kStatusSuccess);
  const std::span<const uint8_t> payload =
      wire::TailOf<wire::KernelCommandHeader>(command.data(), command.size());
  const auto* request = wire::BodyAs<wire::FileCacheRequest>(payload);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(uint64_t{request->file_handle}, 0x1234u);  // a packed field: compared by value
  const wire::FileCacheValue& value = request->value;
  EXPECT_EQ(value.version, 3u);
  EXPECT_EQ(value.flags, 0x8u | 0x40u | 0x1u);
  EXPECT_EQ(value.sha256[0], 0x5a);
  EXPECT_EQ(value.signer_count, 32);
  const std::span<const wire::FileCacheSigner> signers =
      wire::RecordsAt<wire::FileCacheSigner>(wire::TailOf<wire::FileCacheRequest>(payload), 32);
  ASSERT_EQ(signers.size(), 32u);
  const wire::FileCacheSigner& last = signers.back();
  EXPECT_EQ(last.status, 31u);
  EXPECT_EQ(last.name[0], u'S');
  EXPECT_EQ(last.thumbprint[0], 31);
}

TEST(FileCacheRecords, AReadFillsOnlyTheMembersTheDriverMarked) {
  std::vector<uint8_t> answer(KernelComms::kFileCacheReadBytes, 0);
  const std::span<uint8_t> payload =
      wire::TailOf<wire::KernelCommandHeader>(answer.data(), answer.size());
  auto* request = wire::BodyAs<wire::FileCacheRequest>(payload);
  ASSERT_NE(request, nullptr);
  wire::FileCacheValue* stored = &request->value;
  stored->flags = 0x8;
  std::memset(stored->sha256, 0x77, sizeof stored->sha256);
  std::memset(stored->md5, 0x11, sizeof stored->md5);  // an md5 the flags do not mark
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
  stored->flags = 0x40;
  stored->signer_count = 1;
  auto* signer = wire::BodyAs<wire::FileCacheSigner>(
      wire::TailOf<wire::FileCacheRequest>(payload.data(), payload.size()));
  ASSERT_NE(signer, nullptr);
  const std::u16string name = u"Vendor Ltd";
  std::copy(name.begin(), name.end(), signer->name);
  std::memset(signer->thumbprint, 0x99, sizeof signer->thumbprint);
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
