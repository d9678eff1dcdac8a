#include "platform/hashing/file_cache_ea.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/logging/log_capture_test_util.h"
#include "platform/hashing/file_cache_ea_test_util.h"
#include "platform/security/signature_info.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/security/process_trust.h"

namespace {

using FileCacheEa::Bytes;
using FileCacheEa::Entry;
using FileCacheEa::EntryData;
using FileCacheEa::SignerRecord;

Bytes Filled(size_t length, uint8_t byte) { return Bytes(length, byte); }

// The thumbprint length is a parameter so that malformed signers can be built, such as one with 31
// bytes.
SignerRecord Signer(WString name, uint32_t status = 0, size_t thumbprint = 32) {
  return SignerRecord{std::move(name), Filled(thumbprint, 0x5A), status};
}

// Each digest has its own fill byte, 1 to 5, so a value stored in the wrong field shows up. The
// two signers differ in name and status, which makes their order visible too.
EntryData AllMembers() {
  EntryData d;
  d.md5 = Filled(16, 1);
  d.sha1 = Filled(20, 2);
  d.sha256 = Filled(32, 3);
  d.catalogSha1 = Filled(20, 4);
  d.catalogSha256 = Filled(32, 5);
  d.signers = std::vector<SignerRecord>{Signer(u"Foo Inc"), Signer(u"Bar Inc", 0x800B0109)};
  return d;
}

class FileCacheEaTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    WriteLinuxFile("f.exe", "program bytes");
  }
  static constexpr const char16_t* kPath = u"C:\\f.exe";

  // Uses a new entry each time. Its snapshot is empty, so data with at least one member always get
  // past the unchanged check, even when the same data were written before.
  NimboStatus WriteData(const EntryData& data, uint32_t flags = 0) {
    Entry e;
    e.data = data;
    return FileCacheEa::WriteForPath(e, kPath, flags);
  }
  // Assigns `data` even when the read fails. The entry is new and a failed read adds nothing to
  // it, so members from an earlier call are then cleared.
  NimboStatus ReadData(EntryData& data) {
    Entry e;
    const NimboStatus status = FileCacheEa::ReadForPath(e, kPath, false);
    data = e.data;
    return status;
  }
};

TEST_F(FileCacheEaTest, WithoutStorageFunctionsEveryCallFails) {
  FileCacheEa::SetStorageFunctions(nullptr, nullptr);
  // Without this directory SelfTest would stop at creating its file and return
  // kStatusErrorCreatingFile, never reaching the missing storage functions.
  std::filesystem::create_directories(root_ + "/Windows/Temp");
  Entry e;
  EXPECT_EQ(FileCacheEa::ReadForPath(e, kPath, true), kStatusInvalidOrUnloadableFunction);
  EXPECT_EQ(e.path, kPath);
  // The open comes before the read, so the handle and the path are kept although the read failed.
  // The Write below uses this handle, so its status comes from the missing function and not from a
  // missing handle.
  EXPECT_TRUE(e.file.IsOpen());
  // Makes the entry differ from its snapshot; otherwise Write would return success without looking
  // for a write function.
  e.data.md5 = Filled(16, 1);
  EXPECT_EQ(FileCacheEa::Write(e, nullptr, 0), kStatusInvalidOrUnloadableFunction);
  EXPECT_FALSE(FileCacheEa::Equal(e.data, e.snapshot));  // a later write tries again
  EXPECT_EQ(FileCacheEa::SelfTest(), kStatusInvalidOrUnloadableFunction);
}

TEST_F(FileCacheEaTest, RoundTripOfEveryMember) {
  tktest::ScopedLocalStorage storage;
  ASSERT_EQ(WriteData(AllMembers()), kStatusSuccess);
  Entry e;
  ASSERT_EQ(FileCacheEa::ReadForPath(e, kPath, true), kStatusSuccess);
  EXPECT_TRUE(FileCacheEa::Equal(e.data, AllMembers()));
  EXPECT_TRUE(FileCacheEa::Equal(e.snapshot, AllMembers()));
  EXPECT_EQ(e.path, kPath);
  EXPECT_TRUE(e.file.IsOpen());
  // Reading again with keep_open replaces the kept handle (the fixture
  // finds no handle left open at the end).
  ASSERT_EQ(FileCacheEa::ReadForPath(e, kPath, true), kStatusSuccess);
  EXPECT_TRUE(e.file.IsOpen());
}

TEST_F(FileCacheEaTest, UnchangedEntryIsNotWritten) {
  tktest::ScopedLocalStorage storage;
  ASSERT_EQ(WriteData(AllMembers()), kStatusSuccess);
  // Relies on the count starting at zero with the new storage.
  EXPECT_EQ(tktest::local_cache_writes.load(), 1);
  Entry e;
  ASSERT_EQ(FileCacheEa::ReadForPath(e, kPath, true), kStatusSuccess);
  ASSERT_EQ(FileCacheEa::Write(e, nullptr, 0), kStatusSuccess);
  EXPECT_EQ(tktest::local_cache_writes.load(), 1);
  // An empty new entry equals its empty snapshot: nothing to write either.
  Entry fresh;
  // Succeeds although there is neither a handle argument nor an open file in the entry: the
  // comparison with the snapshot comes before the handle check.
  EXPECT_EQ(FileCacheEa::Write(fresh, nullptr, 0), kStatusSuccess);
  EXPECT_EQ(tktest::local_cache_writes.load(), 1);
  // A changed member is written once.
  e.data.md5 = Filled(16, 9);
  ASSERT_EQ(FileCacheEa::Write(e, nullptr, 0), kStatusSuccess);
  // The first write brought the snapshot up to date, so this one is skipped and the count goes
  // from 1 to 2, not to 3.
  ASSERT_EQ(FileCacheEa::Write(e, nullptr, 0), kStatusSuccess);
  EXPECT_EQ(tktest::local_cache_writes.load(), 2);
}

TEST_F(FileCacheEaTest, WritesMergeAndNeverReplace) {
  tktest::ScopedLocalStorage storage;
  EntryData md5;
  md5.md5 = Filled(16, 1);
  ASSERT_EQ(WriteData(md5), kStatusSuccess);
  EntryData sha256;
  sha256.sha256 = Filled(32, 2);
  ASSERT_EQ(WriteData(sha256), kStatusSuccess);
  // Offers a different digest for contents that have not changed. The write succeeds, but the
  // stored member wins: the read below gives the bytes of 1, not of 7.
  EntryData other_md5;
  other_md5.md5 = Filled(16, 7);
  ASSERT_EQ(WriteData(other_md5), kStatusSuccess);
  EntryData read;
  ASSERT_EQ(ReadData(read), kStatusSuccess);
  EXPECT_EQ(read.md5, Filled(16, 1));
  EXPECT_EQ(read.sha256, Filled(32, 2));
  EXPECT_FALSE(read.sha1 || read.catalogSha1 || read.catalogSha256 || read.signers);
}

TEST_F(FileCacheEaTest, ChangedContentsDropTheEntry) {
  tktest::ScopedLocalStorage storage;
  ASSERT_EQ(WriteData(AllMembers()), kStatusSuccess);
  WriteLinuxFile("f.exe", "program BYTES");  // same size, new contents
  EntryData read;
  EXPECT_EQ(ReadData(read), kStatusNotFound);
  EXPECT_FALSE(read.md5.has_value());
}

TEST_F(FileCacheEaTest, ProtectedAndUnprotectedWritersDoNotTrustEachOther) {
  tktest::ScopedLocalStorage storage;
  EntryData read;
  {
    winemu::ScopedProcessIdentity as(winemu::ProtectedServiceIdentity());
    ASSERT_TRUE(FileCacheEa::IsProcessProtected());
    ASSERT_EQ(WriteData(AllMembers()), kStatusSuccess);
    ASSERT_EQ(ReadData(read), kStatusSuccess);
  }
  ASSERT_FALSE(FileCacheEa::IsProcessProtected());
  // The contents are unchanged and the attribute was readable a moment ago; only the identity of
  // the reader differs.
  EXPECT_EQ(ReadData(read), kStatusNotFound);
  EntryData md5;
  md5.md5 = Filled(16, 1);
  // This unmarked write must not carry the marked entry's members along under the mark: the
  // protected reader below finds nothing at all.
  ASSERT_EQ(WriteData(md5), kStatusSuccess);
  {
    winemu::ScopedProcessIdentity as(winemu::ProtectedServiceIdentity());
    EXPECT_EQ(ReadData(read), kStatusNotFound);
    // Written by the protected service without its mark (flags bit 0).
    ASSERT_EQ(WriteData(md5, 1), kStatusSuccess);
    // The writer's identity is not enough; without the mark, the protected service does not accept
    // even its own entry.
    EXPECT_EQ(ReadData(read), kStatusNotFound);
  }
}

TEST_F(FileCacheEaTest, WriteFunctionRefusesMalformedMembers) {
  tktest::ScopedLocalStorage storage;
  // Both limits are inclusive: a name of 128 units and a list of 32 signers must be stored and
  // read back whole.
  EntryData max_name;
  max_name.signers = std::vector<SignerRecord>{Signer(WString(128, u'N'))};
  EntryData max_signers;
  max_signers.signers = std::vector<SignerRecord>(32, Signer(u"S"));
  // Grows by one character per round, "xx" and then "xxx", so that each rewrite really changes the
  // file. Since writes keep stored members, the signers of the first round would otherwise still
  // be there in the second.
  std::string contents = "x";
  for (const EntryData* good : {&max_name, &max_signers}) {
    ASSERT_EQ(WriteData(*good), kStatusSuccess);
    EntryData read;
    ASSERT_EQ(ReadData(read), kStatusSuccess);
    EXPECT_EQ(read.signers, good->signers);
    contents += "x";
    WriteLinuxFile("f.exe", contents);  // new contents: the next write starts afresh
  }

  // Each bad entry is just past one limit (129 units, 33 signers, 31 thumbprint bytes, 15 and 33
  // digest bytes) or lacks the thumbprint, so that nothing else can cause the refusal.
  EntryData long_name;
  long_name.signers = std::vector<SignerRecord>{Signer(WString(129, u'N'))};
  EntryData too_many;
  too_many.signers = std::vector<SignerRecord>(33, Signer(u"S"));
  EntryData no_thumbprint;
  no_thumbprint.signers = std::vector<SignerRecord>{SignerRecord{u"S", std::nullopt, 0}};
  EntryData short_thumbprint;
  short_thumbprint.signers = std::vector<SignerRecord>{Signer(u"S", 0, 31)};
  EntryData short_md5;
  short_md5.md5 = Filled(15, 1);
  EntryData long_sha256;
  long_sha256.sha256 = Filled(33, 1);
  for (const EntryData* bad :
       {&long_name, &too_many, &no_thumbprint, &short_thumbprint, &short_md5, &long_sha256}) {
    EXPECT_EQ(WriteData(*bad), kStatusInvalidParameter);
  }
}

TEST_F(FileCacheEaTest, WriteNeedsAUsableHandle) {
  tktest::ScopedLocalStorage storage;
  Entry e;
  e.data.md5 = Filled(16, 1);
  // The entry never opened a file, so neither handle is usable. The count of 0 below shows that
  // the refusal comes before any storage call.
  EXPECT_EQ(FileCacheEa::Write(e, nullptr, 0), kStatusInvalidParameter);
  EXPECT_EQ(FileCacheEa::Write(e, winemu::INVALID_HANDLE_VALUE, 0), kStatusInvalidParameter);
  EXPECT_EQ(tktest::local_cache_writes.load(), 0);
  // An open failure of the path forms is passed on.
  EXPECT_EQ(FileCacheEa::WriteForPath(e, u"C:\\missing", 0), kStatusNotFound);
  // Here kStatusNotFound comes from the failed open, not from an absent attribute.
  EXPECT_EQ(FileCacheEa::ReadForPath(e, u"C:\\missing", true), kStatusNotFound);
}

TEST_F(FileCacheEaTest, FilesOffTheSystemVolumeAreNotSupported) {
  tktest::ScopedLocalStorage storage;
  const std::string other = root_ + "/d-drive";
  std::filesystem::create_directory(other);
  std::ofstream(other + "/f") << "x";
  winemu::MountVolume('D', other, u"\\Device\\HarddiskVolume9");
  Entry e;
  // An empty entry would equal its snapshot, and the write would succeed without reaching the
  // volume check.
  e.data.md5 = Filled(16, 1);
  EXPECT_EQ(FileCacheEa::WriteForPath(e, u"D:\\f", 0), kStatusNotSupported);
  EXPECT_EQ(FileCacheEa::ReadForPath(e, u"D:\\f", false), kStatusNotSupported);
  winemu::MountVolume('D', "", u"");
}

TEST(FileCacheEaEqual, ComparesPresenceBytesAndSignerOrder) {
  const EntryData all = AllMembers();
  EntryData swapped = all;
  // Same records, other order; the swap is visible only because the two signers differ.
  std::swap((*swapped.signers)[0], (*swapped.signers)[1]);
  EntryData no_signers = all;
  no_signers.signers.reset();
  EntryData empty_signers = all;
  empty_signers.signers->clear();
  EntryData other_byte = all;
  (*other_byte.sha1)[19] ^= 1;
  // A digest that is present with no bytes, compared below with one that is absent.
  EntryData absent_vs_empty;
  absent_vs_empty.md5 = Bytes();
  EntryData other_status = all;
  (*other_status.signers)[1].status = 0;
  EntryData no_thumbprint = all;
  (*no_thumbprint.signers)[0].thumbprint.reset();

  EXPECT_TRUE(FileCacheEa::Equal(all, AllMembers()));
  EXPECT_TRUE(FileCacheEa::Equal(EntryData(), EntryData()));
  for (const EntryData* d :
       {&swapped, &no_signers, &empty_signers, &other_byte, &other_status, &no_thumbprint}) {
    // Compared in both directions, so that a check which looks only at the members present in its
    // first argument would be caught.
    EXPECT_FALSE(FileCacheEa::Equal(all, *d));
    EXPECT_FALSE(FileCacheEa::Equal(*d, all));
  }
  EXPECT_FALSE(FileCacheEa::Equal(absent_vs_empty, EntryData()));
  EXPECT_FALSE(FileCacheEa::Equal(no_signers, empty_signers));
}

TEST(FileCacheEaDigests, SetDigestFromHex) {
  std::optional<Bytes> member;
  // Mixed case on purpose: "7A" and "a0" must both decode.
  ASSERT_EQ(FileCacheEa::SetDigestFromHex("00ff7Aa0", member), kStatusSuccess);
  EXPECT_EQ(member, (Bytes{0x00, 0xFF, 0x7A, 0xA0}));
  // An odd length, a pair with no hex digit, and a pair whose second character alone is wrong. The
  // member must keep the bytes of the successful call above.
  for (const char* bad : {"abc", "zz", "0g"}) {
    EXPECT_EQ(FileCacheEa::SetDigestFromHex(bad, member), kStatusUnexpectedFailure) << bad;
    EXPECT_EQ(member, (Bytes{0x00, 0xFF, 0x7A, 0xA0}));
  }
}

TEST(FileCacheEaDigests, TakeCachedDigestsServesWhatIsHeld) {
  Entry e;
  // Two bytes suffice: the digests are rendered as they are, without a check of their length.
  e.data.md5 = Bytes{0xd4, 0x1d};
  e.data.sha256 = Bytes{0xe3, 0xb0};
  FileHashes out{"keep", "keep", "keep"};
  // Covers three cases: md5 is held and wanted, sha1 is wanted but not held, sha256 is held but
  // not wanted.
  bool md5 = true, sha1 = true, sha256 = false;
  FileCacheEa::TakeCachedDigests(e, out, md5, sha1, sha256);
  EXPECT_FALSE(md5);
  EXPECT_TRUE(sha1);  // not held: still to compute
  EXPECT_FALSE(sha256);
  EXPECT_EQ(out.md5, "d41d");
  EXPECT_EQ(out.sha1, "keep");
  EXPECT_EQ(out.sha256, "keep");  // held but not asked for
}

TEST(FileCacheEaDigests, RequireValue) {
  tktest::LogCapture log;
  std::optional<Bytes> absent;
  EXPECT_EQ(FileCacheEa::RequireValue(absent), nullptr);
  EXPECT_EQ(log.Count(kLogTrace, "Cleanup status (Unexpected failure)"), 1u);
  const std::optional<Bytes> present = Bytes{1};
  ASSERT_NE(FileCacheEa::RequireValue(present), nullptr);
  EXPECT_EQ(*FileCacheEa::RequireValue(present), Bytes{1});
}

// Pins the byte offsets of the stored form. A round trip alone would not notice a field that moved
// in the encoder and the decoder alike.
TEST(FileCacheEaCodec, ValueLayout) {
  EntryData d = AllMembers();
  (*d.signers)[0].name = WString(128, u'x');  // fills the field: no terminator
  Bytes value;
  ASSERT_EQ(FileCacheEa::EncodeValue(d, 1, value), kStatusSuccess);
  ASSERT_EQ(value.size(), 132u + 2 * 292);
  EXPECT_EQ(value[0], 3);                 // version
  EXPECT_EQ(value[4], 0x7F);              // protected mark and all six members
  EXPECT_EQ(value[8], 1);                 // md5
  EXPECT_EQ(value[24], 2);                // sha1
  EXPECT_EQ(value[44], 3);                // sha256
  EXPECT_EQ(value[76], 4);                // catalogSha1
  EXPECT_EQ(value[96], 5);                // catalogSha256
  EXPECT_EQ(value[128], 2);               // signer count
  // The second record starts at 132 + 292 = 424 with its status, low byte first, so the high byte
  // is at 427.
  EXPECT_EQ(value[132 + 292 + 3], 0x80);  // second status, high byte of 0x800B0109
  EXPECT_EQ(value[132 + 292 + 4], 'B');   // "Bar Inc"
  // The thumbprint follows 4 bytes of status and 256 bytes of name (128 units of 2 bytes).
  EXPECT_EQ(value[132 + 292 + 260], 0x5A);

  EntryData back;
  ASSERT_EQ(FileCacheEa::DecodeValue(value.data(), value.size(), back), kStatusSuccess);
  EXPECT_TRUE(FileCacheEa::Equal(back, d));

  EntryData none;
  ASSERT_EQ(FileCacheEa::EncodeValue(none, 0, value), kStatusSuccess);
  EXPECT_EQ(value.size(), 132u);
  // The value is complete but has no member bit, which is reported differently from a malformed
  // one. One byte less than the fixed part, as in the next call, already fails the length check.
  EXPECT_EQ(FileCacheEa::DecodeValue(value.data(), value.size(), back), kStatusNotFound);
  EXPECT_EQ(FileCacheEa::DecodeValue(value.data(), 131, back), kStatusInvalidParameter);
}

class FileCacheEaSelfTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    std::filesystem::create_directories(root_ + "/Windows/Temp");
  }
  bool TestFileExists() {
    return std::filesystem::exists(root_ + "/Windows/Temp/EndpointEaSelfTest.txt");
  }
};

TEST_F(FileCacheEaSelfTest, PassesUnprotectedAndProtected) {
  tktest::ScopedLocalStorage storage;
  EXPECT_EQ(FileCacheEa::SelfTest(), kStatusSuccess);
  EXPECT_FALSE(TestFileExists());
  // Stays in force to the end of the test, so the second run also takes the step with the unmarked
  // entry.
  winemu::ScopedProcessIdentity as(winemu::ProtectedServiceIdentity());
  EXPECT_EQ(FileCacheEa::SelfTest(), kStatusSuccess);
  EXPECT_FALSE(TestFileExists());
}

TEST_F(FileCacheEaSelfTest, DriverNotConnected) {
  FileCacheEa::SetStorageFunctions(nullptr, nullptr);
  // The file is created before the first storage call fails, so its absence afterwards shows that
  // SelfTest cleans up after a failure too.
  EXPECT_EQ(FileCacheEa::SelfTest(), kStatusInvalidOrUnloadableFunction);
  EXPECT_FALSE(TestFileExists());
}

TEST_F(FileCacheEaSelfTest, StorageThatIgnoresChangesFails) {
  // Storage functions that remember the last value whatever the file does:
  // the invalidation step must catch them.
  static EntryData remembered;
  // Static because the lambdas become plain function pointers and cannot capture a local; reset
  // because a static keeps its value if the test runs again in this process.
  remembered = EntryData();
  FileCacheEa::SetStorageFunctions(
      [](winemu::HANDLE, Entry& e) -> NimboStatus {
        // The first write and read-back pass, since the data come back equal. After the change of
        // contents this still returns success, which ends the self-test with
        // kStatusUnexpectedFailure.
        if (!remembered.md5 && !remembered.signers) return kStatusNotFound;
        e.data = remembered;
        return kStatusSuccess;
      },
      [](winemu::HANDLE, const Entry& e, uint32_t) -> NimboStatus {
        // Replaces instead of merging, which does not matter: the self-test fails before its
        // merging phase.
        remembered = e.data;
        return kStatusSuccess;
      });
  EXPECT_EQ(FileCacheEa::SelfTest(), kStatusUnexpectedFailure);
  EXPECT_FALSE(TestFileExists());
  FileCacheEa::SetStorageFunctions(nullptr, nullptr);
}

TEST_F(FileCacheEaSelfTest, MissingTempDirectory) {
  tktest::ScopedLocalStorage storage;
  std::filesystem::remove_all(root_ + "/Windows");
  EXPECT_EQ(FileCacheEa::CreateSelfTestFile(), kStatusErrorCreatingFile);
  // The deletion at the end finds no file either, yet the status of the failed creation is what
  // comes back.
  EXPECT_EQ(FileCacheEa::SelfTest(), kStatusErrorCreatingFile);
}

// A value as the codec of this release writes it (version 3: md5, the
// SHA-256 catalog hash and one signer), spelled out byte by byte. The
// attribute outlives releases, so this stays readable, and its signer
// status still names the same trust result in the signature records.
TEST(FileCacheEaValue, AStoredValueStaysReadable) {
  // The fixed part and one signer: 132 + 292 = 424 bytes. Bytes not set below stay zero, as in the
  // encoder's output, which the final comparison needs.
  Bytes stored(424, 0);
  const auto put = [&stored](size_t at, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), stored.begin() + static_cast<std::ptrdiff_t>(at));
  };
  put(0, {3, 0, 0, 0});     // version
  // 0x02 for md5, 0x20 for the catalog SHA-256 and 0x40 for the signers; bit 0, the
  // protected-writer mark, is clear.
  put(4, {0x62, 0, 0, 0});  // flags: md5, catalog SHA-256, signers
  for (size_t i = 0; i < 16; ++i) stored[8 + i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t i = 0; i < 32; ++i) stored[96 + i] = static_cast<uint8_t>(i);
  put(128, {1, 0});                    // one signer
  put(132, {0x09, 0x01, 0x0B, 0x80});  // CERT_E_UNTRUSTEDROOT
  const std::u16string name = u"Vendor Ltd";
  // Two bytes per unit, low byte first. The characters are all ASCII, so the high bytes can stay
  // zero. The name field starts at 136, after the status, and ends at 392, where the thumbprint
  // begins.
  for (size_t i = 0; i < name.size(); ++i) stored[136 + 2 * i] = static_cast<uint8_t>(name[i]);
  for (size_t i = 0; i < 32; ++i) stored[392 + i] = 0xAB;

  EntryData read;
  ASSERT_EQ(FileCacheEa::DecodeValue(stored.data(), stored.size(), read), kStatusSuccess);
  ASSERT_TRUE(read.md5 && read.catalogSha256 && read.signers);
  EXPECT_FALSE(read.sha1 || read.sha256 || read.catalogSha1);
  EXPECT_EQ((*read.md5)[15], 0xAF);
  EXPECT_EQ((*read.catalogSha256)[31], 31);
  ASSERT_EQ(read.signers->size(), 1u);
  const SignerRecord& signer = (*read.signers)[0];
  EXPECT_EQ(signer.name, name);
  EXPECT_EQ(*signer.thumbprint, Filled(32, 0xAB));
  SignatureEntry entry;
  Authenticode::SetStatus(entry, signer.status);
  EXPECT_EQ(entry.statusName, u"errorUntrustedRoot");
  // And today's codec writes the same bytes.
  Bytes written;
  // Extra flags 0, because the stored value has no mark; any other flag bit would make the bytes
  // differ.
  ASSERT_EQ(FileCacheEa::EncodeValue(read, 0, written), kStatusSuccess);
  EXPECT_EQ(written, stored);
}

}  // namespace
