/*
 * Runs the signature decision end to end on signed fixture files copied to an emulated C: drive.
 * Most tests go through EnsureEmbeddedSignatureVerified by way of Verified; those that need a
 * chosen algorithm, a raw status or a supplied hash call VerifyCatalogSignature directly. What one
 * call leaves for the next lies in two places: the facts stored with the file, read back by
 * Stored, and the process-wide CatalogVerdicts cache. Order therefore matters: a catalog installed
 * after a file was looked up stays unseen until the negative verdict expires or is cleared.
 */
#include "fileinfo/signature/file_signature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fileinfo/signature/catalog_signature.h"
#include "fileinfo/signature/signature_caches.h"
#include "fileinfo/signature/signed_fixtures_test_util.h"
#include "platform/hashing/file_cache_ea.h"
#include "platform/hashing/file_cache_ea_test_util.h"
#include "winemu/base/clock.h"
#include "winemu/registry/registry.h"

namespace Authenticode {
namespace {

using codesig_test::SignedFixtures;
using winemu::TRUST_E_NOSIGNATURE;

class FileSignatureTest : public codesig_test::CodeSignatureTest {
 protected:
  // The base SetUp comes first because root_ is used below. A skip raised there returns only from
  // the base function, so IsSkipped has to be asked again here before anything is created.
  void SetUp() override {
    codesig_test::CodeSignatureTest::SetUp();
    if (IsSkipped()) return;
    ResetAppxPackageRootForTesting();
    std::filesystem::create_directories(root_ + "/files");
  }
  // The package root is reset on both sides of a test, so that a root written to the registry by
  // one test does not reach the next.
  void TearDown() override {
    ResetAppxPackageRootForTesting();
    codesig_test::CodeSignatureTest::TearDown();
  }

  // Copies a fixture onto C: (the extended-attribute cache serves the
  // system volume only) and gives its drive path.
  WString Place(const std::string& fixture, const std::string& relative) {
    // `relative` is joined to the C: root with forward slashes, and missing parent folders are
    // created: "files/trusted.dll" comes back as C:\files\trusted.dll. Overwriting is allowed, so
    // a test may place a file again over an earlier one.
    const std::string target = root_ + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::filesystem::copy_file(SignedFixtures::Get().File(fixture), target,
                               std::filesystem::copy_options::overwrite_existing);
    return winemu::DrivePathOfLinuxPath(target);
  }

  // The index is rebuilt after the copy so that lookups find the new catalog. Verdicts already
  // cached are left alone. The copy has no overwrite option, so installing the same fixture twice
  // in one test throws. The returned drive path is the form in which catalogPath reports the
  // catalog.
  WString InstallCatalog(const std::string& fixture) {
    const std::string directory = winemu::CatalogDirectory();
    std::filesystem::create_directories(directory);
    std::filesystem::copy_file(SignedFixtures::Get().File(fixture), directory + "/" + fixture);
    winemu::ReindexCatalogsForTesting();
    return winemu::DrivePathOfLinuxPath(directory + "/" + fixture);
  }

  // The read status is dropped on purpose: callers judge by which optional fields of the entry
  // hold a value.
  static FileCacheEa::EntryData Stored(const WString& path) {
    FileCacheEa::Entry entry;
    (void)FileCacheEa::ReadForPath(entry, path, false);
    return entry.data;
  }

  // Each call starts from a new record, so whatever a second call knows about the path comes from
  // the stored attribute or the verdict cache, not from the earlier record. EXPECT is used because
  // a fatal ASSERT cannot stand in a function that returns a value.
  static SignatureInfo Verified(const WString& path) {
    SignatureInfo info(path);
    EXPECT_EQ(EnsureEmbeddedSignatureVerified(info), kStatusSuccess);
    return info;
  }
};

// One expected outcome. `statusName` may be null only where `entries` is 0, since the loop turns
// it into a WString for every other row.
struct FileRow {
  const char* fixture;
  const char* place;           // under C:
  const char16_t* statusName;  // of the first entry; null: no entries
  size_t entries;
  bool trusted;
  bool catalogSigned;
  bool embedded;
};

const FileRow kFileRows[] = {
    {"app.dll", "files/unlisted.dll", nullptr, 0, false, false, false},
    {"trusted.dll", "files/trusted.dll", u"trusted", 1, true, false, true},
    {"timestamped.dll", "files/timestamped.dll", u"trusted", 1, true, false, true},
    {"expired.dll", "files/expired.dll", u"errorExpired", 1, false, false, true},
    {"untrusted_root.dll", "files/untrusted_root.dll", u"errorUntrustedRoot", 1, false, false,
     true},
    {"missing_intermediate.dll", "files/missing_intermediate.dll", u"trusted", 1, true, false,
     true},
    {"orphan.dll", "files/orphan.dll", u"errorChaining", 1, false, false, true},
    {"nested.dll", "files/nested.dll", u"trusted", 2, true, false, true},
    {"tampered.dll", "files/tampered.dll", u"errorBadDigest", 1, false, false, true},
    {"distrusted.dll", "files/distrusted.dll", u"errorExplicitDistrust", 1, false, false, true},
    {"unsigned.dll", "files/unsigned.dll", u"trusted", 1, true, true, false},
    {"notes.txt", "files/notes.txt", u"trusted", 1, true, true, false},
    {"app.dll", "Program Files/WindowsApps/Tarnvik.App_1.0/app.dll", u"trusted", 1, true, true,
     false},
};

// All catalogs and the package root are in place before the first row is verified, because a
// lookup made earlier would leave a negative verdict behind.
TEST_F(FileSignatureTest, EveryFixtureFileGetsItsFlagsAndEntries) {
  tktest::ScopedLocalStorage storage;
  InstallCatalog("system.cat");
  InstallCatalog("system_sha1.cat");
  winemu::HKEY key = nullptr;
  // KEY_WOW64_64KEY selects the 64-bit registry view, so the key lands in the same place whatever
  // the bitness of the process.
  ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE,
                                    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Appx", 0,
                                    nullptr, 0, winemu::KEY_ALL_ACCESS | winemu::KEY_WOW64_64KEY,
                                    nullptr, &key, nullptr),
            winemu::ERROR_SUCCESS);
  // This root ends in a backslash, while the packaged-application test writes it without one, so
  // both spellings are covered. The size passed on is in bytes and includes the terminator: 29
  // characters give (29 + 1) * 2 = 60.
  const std::u16string root = u"C:\\Program Files\\WindowsApps\\";
  ASSERT_EQ(winemu::RegSetValueExW(key, u"PackageRoot", 0, winemu::REG_SZ, root.c_str(),
                                   static_cast<winemu::DWORD>((root.size() + 1) * 2)),
            winemu::ERROR_SUCCESS);
  winemu::RegCloseKey(key);
  Place("package.cat", "Program Files/WindowsApps/Tarnvik.App_1.0/AppxMetadata/CodeIntegrity.cat");
  for (const FileRow& row : kFileRows) {
    // The place is traced rather than the fixture, because app.dll alone would not tell its two
    // rows apart.
    SCOPED_TRACE(row.place);
    const SignatureInfo info = Verified(Place(row.fixture, row.place));
    EXPECT_TRUE(info.isVerified);
    EXPECT_TRUE(info.statusText.empty());
    // Fatal, because signatures[0] is read next. A mismatch here ends the whole test, so the rows
    // after it are not run.
    ASSERT_EQ(info.signatures.size(), row.entries);
    if (row.entries != 0) {
      EXPECT_EQ(info.signatures[0].statusName, WString(row.statusName));
    }
    EXPECT_EQ(info.isTrusted, row.trusted);
    EXPECT_EQ(info.isCatalogSigned, row.catalogSigned);
    EXPECT_EQ(info.catalogPath.empty(), !row.catalogSigned);
    EXPECT_EQ(info.hasEmbeddedSignature, row.embedded);
  }
}

// Verifies one file three times: with the trust anchor present, with the ROOT store removed, and
// after its content has changed. Only the first pass can earn trust from the certificates; the
// second has to live on what that pass stored.
TEST_F(FileSignatureTest, ATrustedVerdictIsStoredWithTheFileUntilItsContentChanges) {
  tktest::ScopedLocalStorage storage;
  const WString path = Place("trusted.dll", "files/trusted.dll");
  const SignatureInfo first = Verified(path);
  EXPECT_TRUE(first.isVerified);
  EXPECT_TRUE(first.isTrusted);
  EXPECT_TRUE(first.hasEmbeddedSignature);
  EXPECT_FALSE(first.isCatalogSigned);
  ASSERT_EQ(first.signatures.size(), 1u);
  EXPECT_EQ(first.signatures[0].signer.issuerName, u"Tarnvik Test Code CA");
  const FileCacheEa::EntryData stored = Stored(path);
  ASSERT_TRUE(stored.signers.has_value());
  ASSERT_EQ(stored.signers->size(), 1u);
  EXPECT_EQ((*stored.signers)[0].name, u"Tarnvik Test Publisher");

  // As after a restart: a new record, and no trust anchor left. The stored
  // signer answers without the trust provider.
  std::filesystem::remove_all(
      winemu::SystemStoreDirectory(winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT"));
  const SignatureInfo second = Verified(path);
  EXPECT_TRUE(second.isTrusted);
  ASSERT_EQ(second.signatures.size(), 1u);
  EXPECT_EQ(second.signatures[0].signer.subjectName, u"Tarnvik Test Publisher");
  EXPECT_EQ(second.signatures[0].signer.thumbprint, first.signatures[0].signer.thumbprint);
  EXPECT_EQ(second.signatures[0].statusName, u"trusted");
  // The stored record keeps only name, thumbprint and status, so issuer, serial number and
  // countersigner come back empty although the first pass had an issuer name. Code that needs
  // those fields cannot count on them for a trusted file.
  EXPECT_TRUE(second.signatures[0].signer.issuerName.empty());
  EXPECT_TRUE(second.signatures[0].signer.serialNumber.empty());
  EXPECT_EQ(second.signatures[0].counterSigner, CertificateSummary());

  // New content: the stored facts go with the old content.
  {
    std::string linux;
    ASSERT_TRUE(winemu::DosPathToLinux(path, &linux));
    // The stream is a temporary and closes at the end of this statement, so the bytes are in the
    // file before Stored reads it again.
    std::ofstream(linux, std::ios::binary | std::ios::app) << "appended";
  }
  EXPECT_FALSE(Stored(path).signers.has_value());
  // With the ROOT store gone, a fresh verification cannot reach trust, so a trusted result here
  // could only come from outdated stored signers.
  const SignatureInfo third = Verified(path);
  EXPECT_FALSE(third.isTrusted);
}

// An embedded signature settles the matter even when it fails. A catalog is installed, yet the
// verdict cache stays empty, which shows that no catalog lookup left a result. The size check
// relies on that process-wide cache being empty when the test starts.
TEST_F(FileSignatureTest, AnUntrustedEmbeddedSignatureStoresNothingAndSkipsCatalogs) {
  tktest::ScopedLocalStorage storage;
  InstallCatalog("system.cat");
  const WString path = Place("expired.dll", "files/expired.dll");
  const SignatureInfo info = Verified(path);
  ASSERT_EQ(info.signatures.size(), 1u);
  EXPECT_EQ(info.signatures[0].statusName, u"errorExpired");
  EXPECT_TRUE(info.hasEmbeddedSignature);
  EXPECT_FALSE(info.isTrusted);
  EXPECT_FALSE(info.isCatalogSigned);
  EXPECT_EQ(CatalogVerdicts().size(), 0u);
  EXPECT_EQ(tktest::local_cache_writes.load(), 0);
}

// For a catalog-signed file only the hash is stored, never the signers: trust then rests on the
// catalog, which can change while the file does not.
TEST_F(FileSignatureTest, AnUnsignedFileInASystemCatalogIsCatalogSigned) {
  tktest::ScopedLocalStorage storage;
  const WString catalog = InstallCatalog("system.cat");
  const WString path = Place("unsigned.dll", "files/unsigned.dll");
  const SignatureInfo info = Verified(path);
  EXPECT_EQ(info.catalogPath, catalog);
  EXPECT_TRUE(info.isCatalogSigned);
  EXPECT_FALSE(info.hasEmbeddedSignature);
  EXPECT_TRUE(info.isTrusted);
  ASSERT_EQ(info.signatures.size(), 1u);
  EXPECT_EQ(info.signatures[0].statusName, u"trusted");
  EXPECT_EQ(info.signatures[0].signer.subjectName, u"Tarnvik Test Publisher");
  EXPECT_EQ(info.catalogHashSha256.size(), 32u);
  const FileCacheEa::EntryData stored = Stored(path);
  ASSERT_TRUE(stored.catalogSha256.has_value());
  EXPECT_EQ(*stored.catalogSha256, info.catalogHashSha256);
  EXPECT_FALSE(stored.signers.has_value());

  // Asked again: the verdict cache answers, catalog path included.
  const int64_t hits = CatalogVerdicts().hits();
  // The verdict key contains the path as given, so the same string has to be passed to get the
  // hit. Exactly one hit is added, since the SHA256 verdict already answers and the default
  // algorithm is not asked.
  const SignatureInfo again = Verified(path);
  EXPECT_EQ(again.catalogPath, catalog);
  EXPECT_EQ(CatalogVerdicts().hits(), hits + 1);
}

// The SHA-256 lookup finds nothing here and the 20-byte hash of the default algorithm then
// matches. The SHA-256 hash is stored all the same, so neither has to be computed again while the
// content stays unchanged.
TEST_F(FileSignatureTest, AFileOutsidePeFormIsFoundByTheDefaultAlgorithm) {
  tktest::ScopedLocalStorage storage;
  const WString catalog = InstallCatalog("system_sha1.cat");
  const WString path = Place("notes.txt", "files/notes.txt");
  const SignatureInfo info = Verified(path);
  EXPECT_EQ(info.catalogPath, catalog);
  EXPECT_TRUE(info.isTrusted);
  EXPECT_EQ(info.catalogHashDefault.size(), 20u);
  const FileCacheEa::EntryData stored = Stored(path);
  ASSERT_TRUE(stored.catalogSha256.has_value());
  ASSERT_TRUE(stored.catalogSha1.has_value());
  EXPECT_EQ(*stored.catalogSha1, info.catalogHashDefault);
}

// Finding no signature is a successful result, not an error: the record counts as verified, with
// no entries and no status text.
TEST_F(FileSignatureTest, AnUnsignedFileInNoCatalogKeepsBothHashes) {
  tktest::ScopedLocalStorage storage;
  const WString path = Place("unsigned.dll", "files/unsigned.dll");
  const SignatureInfo info = Verified(path);
  EXPECT_TRUE(info.isVerified);
  EXPECT_FALSE(info.isTrusted || info.isCatalogSigned || info.hasEmbeddedSignature);
  EXPECT_TRUE(info.signatures.empty());
  EXPECT_TRUE(info.statusText.empty());
  const FileCacheEa::EntryData stored = Stored(path);
  ASSERT_TRUE(stored.catalogSha256.has_value());
  ASSERT_TRUE(stored.catalogSha1.has_value());

  // A catalog listing it appears: the stored hash finds it (once the
  // negative verdict is gone).
  const WString catalog = InstallCatalog("system.cat");
  CatalogVerdicts().Clear();
  const SignatureInfo later = Verified(path);
  EXPECT_EQ(later.catalogPath, catalog);
  EXPECT_TRUE(later.isTrusted);
}

// Fixes the exact limit of a negative verdict with a manual clock. Made at tick T, it still
// answers at T + 60000 and is stale at T + 60001.
TEST_F(FileSignatureTest, ANegativeCatalogVerdictHoldsForOneMinute) {
  // Wall time stays the fixtures' (their certificates are valid now).
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  winemu::ScopedManualClock clock;
  clock->SetSystemTime(now);
  const WString path = Place("unsigned.dll", "files/unsigned.dll");
  // Every call gets an empty hash, no entries and a reset status and path, so nothing returned can
  // be left over from the call before.
  auto ask = [&path](uint32_t& status, WString& catalog_path) {
    std::vector<uint8_t> hash;
    std::vector<SignatureEntry> entries;
    status = TRUST_E_NOSIGNATURE;
    catalog_path.clear();
    return VerifyCatalogSignature(path, catalog_path, u"SHA256", status, hash, entries);
  };
  uint32_t status = 0;
  WString catalog_path;
  ASSERT_EQ(ask(status, catalog_path), kStatusSuccess);
  EXPECT_EQ(status, TRUST_E_NOSIGNATURE);
  // Installed only after the first question, so the file is listed while the cached verdict still
  // says otherwise.
  InstallCatalog("system.cat");
  clock->Advance(60000);
  ASSERT_EQ(ask(status, catalog_path), kStatusSuccess);
  EXPECT_EQ(status, TRUST_E_NOSIGNATURE) << "still within the minute";
  clock->Advance(1);
  ASSERT_EQ(ask(status, catalog_path), kStatusSuccess);
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(catalog_path.empty());
}

// A verdict holds only while both last-write time and size are unchanged. The time is put back
// here, so the four appended bytes are the only sign of the rewrite.
TEST_F(FileSignatureTest, ARewrittenFileWithItsTimePutBackIsVerifiedAgain) {
  InstallCatalog("system.cat");
  const WString path = Place("unsigned.dll", "files/unsigned.dll");
  std::string linux;
  ASSERT_TRUE(winemu::DosPathToLinux(path, &linux));
  const auto written = std::filesystem::last_write_time(linux);
  uint32_t status = TRUST_E_NOSIGNATURE;
  WString catalog_path;
  std::vector<uint8_t> hash;
  std::vector<SignatureEntry> entries;
  ASSERT_EQ(VerifyCatalogSignature(path, catalog_path, u"SHA256", status, hash, entries),
            kStatusSuccess);
  ASSERT_EQ(status, 0u);
  std::ofstream(linux, std::ios::binary | std::ios::app) << "more";
  std::filesystem::last_write_time(linux, written);
  status = TRUST_E_NOSIGNATURE;
  catalog_path.clear();
  // The old hash has to go: one of the right length would be taken as the file's own, and the
  // catalog would still list it.
  hash.clear();
  entries.clear();
  ASSERT_EQ(VerifyCatalogSignature(path, catalog_path, u"SHA256", status, hash, entries),
            kStatusSuccess);
  EXPECT_EQ(status, TRUST_E_NOSIGNATURE);
  EXPECT_TRUE(entries.empty());
}

TEST_F(FileSignatureTest, APackagedApplicationIsVerifiedAgainstItsOwnCatalog) {
  winemu::HKEY key = nullptr;
  ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE,
                                    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Appx", 0,
                                    nullptr, 0, winemu::KEY_ALL_ACCESS | winemu::KEY_WOW64_64KEY,
                                    nullptr, &key, nullptr),
            winemu::ERROR_SUCCESS);
  const std::u16string root = u"C:\\Program Files\\WindowsApps";
  ASSERT_EQ(winemu::RegSetValueExW(key, u"PackageRoot", 0, winemu::REG_SZ, root.c_str(),
                                   static_cast<winemu::DWORD>((root.size() + 1) * 2)),
            winemu::ERROR_SUCCESS);
  winemu::RegCloseKey(key);
  // The file lies one folder deeper, in bin, while the catalog is under the package folder itself.
  // The package is thus the first folder below the root, not the file's parent.
  const WString app = Place("app.dll", "Program Files/WindowsApps/Tarnvik.App_1.0/bin/app.dll");
  Place("package.cat", "Program Files/WindowsApps/Tarnvik.App_1.0/AppxMetadata/CodeIntegrity.cat");
  // Directly under the root and in no package folder, so there is no package catalog to consult.
  const WString loose = Place("app.dll", "Program Files/WindowsApps/app.dll");

  uint32_t status = TRUST_E_NOSIGNATURE;
  WString catalog_path;
  std::vector<uint8_t> hash;
  std::vector<SignatureEntry> entries;
  ASSERT_EQ(VerifyCatalogSignature(app, catalog_path, u"SHA256", status, hash, entries),
            kStatusSuccess);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(catalog_path,
            u"C:\\Program Files\\WindowsApps\\Tarnvik.App_1.0"
            u"\\AppxMetadata\\CodeIntegrity.cat");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].statusName, u"trusted");

  // Two lookups that must find nothing: the packaged file with the default algorithm, and the
  // loose file with SHA256. The first has the key "DEFAULT:<path>", so the good verdict kept under
  // "SHA256:<path>" cannot answer it. The cast gives both list elements one type, without which
  // the loop would not compile.
  for (const char16_t* algorithm : {static_cast<const char16_t*>(nullptr), u"SHA256"}) {
    const WString& path = algorithm == nullptr ? app : loose;
    status = TRUST_E_NOSIGNATURE;
    catalog_path.clear();
    hash.clear();
    entries.clear();
    ASSERT_EQ(VerifyCatalogSignature(path, catalog_path, algorithm, status, hash, entries),
              kStatusSuccess);
    EXPECT_EQ(status, TRUST_E_NOSIGNATURE);
    EXPECT_TRUE(catalog_path.empty());
  }
}

// A catalog that lists the file but has a bad signer still yields its entry and path, along with
// the signer's error instead of TRUST_E_NOSIGNATURE.
TEST_F(FileSignatureTest, AnExpiredCatalogSignerGivesItsStatusForOneMinute) {
  InstallCatalog("expired_catalog.cat");
  const WString path = Place("unsigned.dll", "files/unsigned.dll");
  uint32_t status = TRUST_E_NOSIGNATURE;
  WString catalog_path;
  std::vector<uint8_t> hash;
  std::vector<SignatureEntry> entries;
  ASSERT_EQ(VerifyCatalogSignature(path, catalog_path, u"SHA256", status, hash, entries),
            kStatusSuccess);
  EXPECT_EQ(status, winemu::CERT_E_EXPIRED);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].statusName, u"errorExpired");
  EXPECT_EQ(entries[0].signer.subjectName, u"Tarnvik Expired Publisher");
  CatalogVerdict verdict;
  ASSERT_EQ(CatalogVerdicts().Get(CatalogVerdictKey(u"SHA256", path), verdict), kStatusSuccess);
  // The subtraction is unsigned, so a verdict already past its time would wrap to a huge number
  // and fail too. Ten milliseconds after it was made, the difference is 59990.
  EXPECT_EQ(verdict.expiresAt - winemu::GetTickCount64() <= 60000, true);
  EXPECT_EQ(verdict.catalogPath, catalog_path);
}

// The same absent file gives kStatusInvalidFile from the catalog step but kStatusInvalidParameter
// from the whole decision.
TEST_F(FileSignatureTest, RefusedPathsAndRecords) {
  uint32_t status = TRUST_E_NOSIGNATURE;
  WString catalog_path;
  std::vector<uint8_t> hash;
  std::vector<SignatureEntry> entries;
  EXPECT_EQ(VerifyCatalogSignature(u"D:\\System Volume Information\\Tracking.LOG", catalog_path,
                                   u"SHA256", status, hash, entries),
            kStatusInvalidFile);
  EXPECT_EQ(VerifyCatalogSignature(u"C:\\files\\absent.dll", catalog_path, u"SHA256", status, hash,
                                   entries),
            kStatusInvalidFile);
  std::vector<uint8_t> other;
  // `entries` has to be empty here, since a non-empty list gives the same status and would hide
  // the reason.
  EXPECT_EQ(VerifyFileSignature(u"C:\\files\\absent.dll", catalog_path, entries, hash, other),
            kStatusInvalidParameter);
  // A failure still writes its status text into the record, unlike the other fields.
  SignatureInfo pathless;
  EXPECT_EQ(EnsureEmbeddedSignatureVerified(pathless), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(pathless.statusText, u"errorCode_endpoint: Invalid or unpermitted state encountered");
  // The file does not exist, so success shows that a record marked verified is not verified again;
  // only its old status text is cleared.
  SignatureInfo done(u"C:\\files\\absent.dll");
  done.isVerified = true;
  done.statusText = u"stale";
  EXPECT_EQ(EnsureEmbeddedSignatureVerified(done), kStatusSuccess);
  EXPECT_TRUE(done.statusText.empty());
}

// A hash supplied by the caller keeps the stored facts out of play in both directions, as the two
// zero counters show.
TEST_F(FileSignatureTest, ASuppliedHashLeavesTheAttributeCacheAlone) {
  tktest::ScopedLocalStorage storage;
  InstallCatalog("system.cat");
  const WString path = Place("unsigned.dll", "files/unsigned.dll");
  SignatureInfo info(path);
  info.catalogHashSha256 = std::vector<uint8_t>(32, 0x77);  // wrong: replaced by the real one
  ASSERT_EQ(EnsureEmbeddedSignatureVerified(info), kStatusSuccess);
  EXPECT_EQ(tktest::local_cache_reads.load(), 0);
  EXPECT_EQ(tktest::local_cache_writes.load(), 0);
  // The supplied hash has the right length, so it is taken as the file's:
  // no catalog lists it.
  EXPECT_FALSE(info.isCatalogSigned);
  std::vector<uint8_t> hash(5, 1);
  uint32_t status = TRUST_E_NOSIGNATURE;
  WString catalog_path;
  std::vector<SignatureEntry> entries;
  // The first half left a negative verdict under this same algorithm and path, which would
  // otherwise answer before the short hash is even looked at.
  CatalogVerdicts().Clear();
  ASSERT_EQ(VerifyCatalogSignature(path, catalog_path, u"SHA256", status, hash, entries),
            kStatusSuccess);
  EXPECT_EQ(hash.size(), 32u) << "a hash of the wrong length is replaced";
  EXPECT_EQ(status, 0u);
}

}  // namespace
}  // namespace Authenticode
