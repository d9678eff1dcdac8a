/*
 * Checks the embedded signature code against real signed files and against hand-made header pages.
 * The first group runs the verification over fixtures with known outcomes, then looks closer at
 * certificate details, nested signatures, chain fetching, time stamps and agreement with an
 * independent verifier. The chain tests depend on shared state, the failure cache and the
 * signature host, so the order of their steps matters. The second group writes small files and
 * asks only whether a signature can be ruled out from the first bytes.
 */
#include "fileinfo/signature/embedded_signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fileinfo/signature/signature_caches.h"
#include "fileinfo/signature/signature_host.h"
#include "fileinfo/signature/signed_fixtures_test_util.h"
#include "fileinfo/signature/signer_details.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/security/cert_stores.h"
#include "winemu/trust/wintrust.h"

namespace Authenticode {
namespace {

using winemu::TRUST_E_NOSIGNATURE;

using codesig_test::PemToDer;
using codesig_test::Sha256Hex;
using codesig_test::SignedFixtures;
using EmbeddedSignatureTest = codesig_test::CodeSignatureTest;

// One fixture and what its verification must yield; `signer` is compared with the first entry
// only.
struct Row {
  const char* file;
  uint32_t firstStatus;
  const char16_t* statusName;  // of every entry; null: no entries
  size_t entries;
  const char* signer;
};

// missing_intermediate.dll expects 0 because its issuer can be fetched and the index is then
// verified again, while orphan.dll stays at CERT_E_CHAINING because its issuer cannot be found.
// nested.dll is the one row with two entries, the primary signature and one nested in it.
const Row kRows[] = {
    {"unsigned.dll", TRUST_E_NOSIGNATURE, nullptr, 0, ""},
    {"trusted.dll", 0, u"trusted", 1, "Tarnvik Test Publisher"},
    {"expired.dll", winemu::CERT_E_EXPIRED, u"errorExpired", 1, "Tarnvik Expired Publisher"},
    {"future.dll", winemu::CERT_E_EXPIRED, u"errorExpired", 1, "Tarnvik Future Publisher"},
    {"untrusted_root.dll", winemu::CERT_E_UNTRUSTEDROOT, u"errorUntrustedRoot", 1,
     "Rogue Publisher"},
    {"missing_intermediate.dll", 0, u"trusted", 1, "Tarnvik Fetch Publisher"},
    {"orphan.dll", winemu::CERT_E_CHAINING, u"errorChaining", 1, "Tarnvik Orphan Publisher"},
    {"nested.dll", 0, u"trusted", 2, "Tarnvik Test Publisher"},
    {"tampered.dll", winemu::TRUST_E_BAD_DIGEST, u"errorBadDigest", 1, "Tarnvik Test Publisher"},
    {"distrusted.dll", winemu::TRUST_E_EXPLICIT_DISTRUST, u"errorExplicitDistrust", 1,
     "Tarnvik Distrusted Publisher"},
    {"wrong_usage.dll", winemu::CERT_E_WRONG_USAGE, u"errorWrongUsage", 1, "Tarnvik Server Only"},
    {"timestamped.dll", 0, u"trusted", 1, "Tarnvik Test Publisher"},
};

TEST_F(EmbeddedSignatureTest, EveryFixtureGetsItsStatusFlagsAndEntries) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.file);
    // A value no row expects, so a first status that was never written fails the comparison.
    uint32_t first = 0x12345678;
    std::vector<SignatureEntry> entries;
    ASSERT_EQ(VerifyEmbeddedSignatures(Path(row.file), first, entries), kStatusSuccess);
    EXPECT_EQ(first, row.firstStatus);
    ASSERT_EQ(entries.size(), row.entries);
    for (const SignatureEntry& entry : entries) {
      // statusName is null only in the row with no entries, where this loop does not run, so no
      // string is built from null.
      EXPECT_EQ(entry.statusName, WString(row.statusName));
      EXPECT_TRUE(entry.hasSigner);
    }
    if (!entries.empty()) {
      EXPECT_EQ(winemu::Utf16ToUtf8(entries[0].signer.subjectName), row.signer);
      // A SHA-256 thumbprint in hex: 32 bytes, two digits each.
      EXPECT_EQ(entries[0].signer.thumbprint.size(), 64u);
      // Without a counter-signature: no time and an empty counter-signer.
      const bool stamped = std::string(row.file) == "timestamped.dll";
      EXPECT_EQ(entries[0].signingTime.empty(), !stamped);
      EXPECT_EQ(entries[0].counterSigner == CertificateSummary(), !stamped);
    }
  }
}

TEST_F(EmbeddedSignatureTest, TrustedSignerCarriesItsCertificateAndPublisherFacts) {
  // Starts at a non-zero value, so that a 0 can only come from the verification.
  uint32_t first = 1;
  std::vector<SignatureEntry> entries;
  ASSERT_EQ(VerifyEmbeddedSignatures(Path("trusted.dll"), first, entries), kStatusSuccess);
  ASSERT_EQ(entries.size(), 1u);
  const SignatureEntry& entry = entries[0];
  EXPECT_EQ(entry.statusCode, 0u);
  EXPECT_EQ(entry.signer.subjectName, u"Tarnvik Test Publisher");
  EXPECT_EQ(entry.signer.issuerName, u"Tarnvik Test Code CA");
  // Serial numbers are text, two lower-case hex digits and a space for each byte, including a
  // space after the last one. The chain failure cache uses this text in its key.
  EXPECT_EQ(entry.signer.serialNumber, "0a 02 01 ");
  // The thumbprint covers the DER bytes of the certificate, so the PEM fixture is decoded before
  // it is hashed.
  EXPECT_EQ(entry.signer.thumbprint, Sha256Hex(PemToDer(SignedFixtures::Get().File("leaf.pem"))));
  EXPECT_TRUE(entry.signer.timeText.empty());
  EXPECT_EQ(entry.programName, u"Tarnvik Tool");
  EXPECT_EQ(entry.moreInfoLink, u"https://tarnvik.example/info");
  EXPECT_TRUE(entry.publisherLink.empty());
}

TEST_F(EmbeddedSignatureTest, NestedSignaturesComeInIndexOrder) {
  // 99 and 1 are wrong on purpose, to show that both outputs are written.
  uint32_t count = 99;
  uint32_t status = 1;
  SignatureEntry nested;
  ASSERT_EQ(VerifyEmbeddedSignatureAt(Path("nested.dll"), 1, count, status, nested),
            kStatusSuccess);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(nested.programName, u"Nested");
  SignatureEntry none;
  // Index 2 is one past the last signature of this file. The call itself succeeds, and the missing
  // signature shows in the status and in an entry left at its defaults.
  ASSERT_EQ(VerifyEmbeddedSignatureAt(Path("nested.dll"), 2, count, status, none), kStatusSuccess);
  EXPECT_EQ(status, TRUST_E_NOSIGNATURE);
  EXPECT_EQ(none, SignatureEntry());
}

// Follows the refresh through success, remembered failure and recovery. The steps build on each
// other: the orphan must fail before its issuer is supplied, or there would be no failure to
// remember.
TEST_F(EmbeddedSignatureTest, ChainRefreshFetchesTheMissingIssuerOnce) {
  const std::string ca_store =
      winemu::SystemStoreDirectory(winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA");
  uint32_t first = 1;
  std::vector<SignatureEntry> entries;
  ASSERT_EQ(VerifyEmbeddedSignatures(Path("missing_intermediate.dll"), first, entries),
            kStatusSuccess);
  // The first pass ends in CERT_E_CHAINING, the refresh fetches the issuer, and the second pass
  // gives 0. A caller sees only the last result.
  EXPECT_EQ(first, 0u);
  EXPECT_TRUE(std::filesystem::exists(ca_store)) << "the fetched issuer is kept";

  // The orphan's issuer is nowhere: the failure is remembered, and a later
  // verification does not build again even once the issuer could be had.
  entries.clear();
  ASSERT_EQ(VerifyEmbeddedSignatures(Path("orphan.dll"), first, entries), kStatusSuccess);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(first, winemu::CERT_E_CHAINING);
  // The key is rebuilt from the entry's own signer, the same serial number and issuer name that
  // the refresh callback uses.
  EXPECT_TRUE(ChainFetchFailures().Contains(
      ChainKey{entries[0].signer.serialNumber, entries[0].signer.issuerName}));
  // From here on the issuer can be had, so the next CERT_E_CHAINING can only come from the
  // remembered failure.
  std::filesystem::copy_file(SignedFixtures::Get().File("inter2.pem"), issuers_ + "/inter2.pem");
  entries.clear();
  ASSERT_EQ(VerifyEmbeddedSignatures(Path("orphan.dll"), first, entries), kStatusSuccess);
  EXPECT_EQ(first, winemu::CERT_E_CHAINING);

  // With the failure forgotten, the same file is tried again and its chain completes.
  ChainFetchFailures().Clear();
  entries.clear();
  ASSERT_EQ(VerifyEmbeddedSignatures(Path("orphan.dll"), first, entries), kStatusSuccess);
  EXPECT_EQ(first, 0u);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].statusName, u"trusted");
}

// A host whose utilisation limits keep chain building off the network.
class NetworkAvoidingHost final : public SignatureHost {
 public:
  bool AvoidChainNetworkLookups() override { return true; }
};

// The same fixture that ends trusted when fetching is allowed must stay at CERT_E_CHAINING here.
// The host has to be in place before the verification, because the refresh asks it at that moment.
TEST_F(EmbeddedSignatureTest, TheNetworkSwitchKeepsTheChainIncomplete) {
  (void)UseSignatureHost(std::make_shared<NetworkAvoidingHost>());
  uint32_t first = 1;
  std::vector<SignatureEntry> entries;
  ASSERT_EQ(VerifyEmbeddedSignatures(Path("missing_intermediate.dll"), first, entries),
            kStatusSuccess);
  EXPECT_EQ(first, winemu::CERT_E_CHAINING);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].statusName, u"errorChaining");
  // The store directory would exist if an issuer had been fetched and kept.
  EXPECT_FALSE(std::filesystem::exists(
      winemu::SystemStoreDirectory(winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA")));
  // The refresh returns before it reaches the cache, so a chain that was not tried is not recorded
  // as failed and can still be fetched once the host allows it.
  EXPECT_EQ(ChainFetchFailures().size(), 0u);
}

TEST_F(EmbeddedSignatureTest, ATimeStampNamesTheCounterSignerAndTheTimeOfValidity) {
  uint32_t first = 1;
  std::vector<SignatureEntry> entries;
  ASSERT_EQ(VerifyEmbeddedSignatures(Path("timestamped.dll"), first, entries), kStatusSuccess);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(first, 0u);
  const SignatureEntry& entry = entries[0];
  EXPECT_EQ(entry.counterSigner.subjectName, u"Tarnvik Test Time Stamps");
  EXPECT_EQ(entry.counterSigner.issuerName, u"Tarnvik Test Root");
  EXPECT_EQ(entry.counterSigner.serialNumber, "40 01 ");
  // The text has a fixed layout of 16 characters, NN/NN/NNNN NN:NN, which puts the slashes at 2
  // and 5 and the colon at 13. Only the shape is checked, as the time depends on when the fixture
  // was signed.
  ASSERT_EQ(entry.signingTime.size(), 16u);
  EXPECT_EQ(entry.signingTime[2], '/');
  EXPECT_EQ(entry.signingTime[5], '/');
  EXPECT_EQ(entry.signingTime[13], ':');
  EXPECT_EQ(entry.counterSigner.timeText, entry.signingTime);
  EXPECT_TRUE(entry.signer.timeText.empty());

  // Twenty years on the signer's certificate has expired; the time stamp
  // keeps the signature trusted, the signature without one is not.
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  winemu::ScopedManualClock clock;
  // System time counts 100-nanosecond units, 10000000 to the second. The ull on the first factor
  // makes the whole product 64-bit; 20 * 365 * 86400 is already 630720000 seconds before the last
  // factor.
  clock->SetSystemTime(now + 20ull * 365 * 86400 * 10000000ull);
  entries.clear();
  ASSERT_EQ(VerifyEmbeddedSignatures(Path("timestamped.dll"), first, entries), kStatusSuccess);
  EXPECT_EQ(first, 0u);
  entries.clear();
  ASSERT_EQ(VerifyEmbeddedSignatures(Path("trusted.dll"), first, entries), kStatusSuccess);
  EXPECT_EQ(first, winemu::CERT_E_EXPIRED);
}

// Compares only trusted against not trusted, since the exit code of the other tool carries no
// finer verdict that could be matched with a status.
TEST_F(EmbeddedSignatureTest, OutcomesAgreeWithOsslsigncode) {
  const SignedFixtures& fixtures = SignedFixtures::Get();
  // The rows the other verifier can judge alone: it knows neither the
  // distrusted store nor the issuer directory.
  for (const char* file :
       {"unsigned.dll", "trusted.dll", "expired.dll", "future.dll", "untrusted_root.dll",
        "nested.dll", "tampered.dll", "wrong_usage.dll", "timestamped.dll"}) {
    SCOPED_TRACE(file);
    const std::string command = "osslsigncode verify -CAfile '" + fixtures.File("root.pem") +
                                "' -in '" + fixtures.File(file) + "' >/dev/null 2>&1";
    // Zero means verified. If the tool is not installed the shell returns non-zero, so the trusted
    // rows fail and the test does not pass unnoticed.
    const bool theirs = std::system(command.c_str()) == 0;
    uint32_t first = 1;
    std::vector<SignatureEntry> entries;
    ASSERT_EQ(VerifyEmbeddedSignatures(Path(file), first, entries), kStatusSuccess);
    EXPECT_EQ(first == 0, theirs);
  }
}

// The open failure of the first index must come through unchanged. The second half passes a list
// that already holds one entry, which is refused before the file is opened.
TEST_F(EmbeddedSignatureTest, AMissingFileFailsWithItsOpenStatus) {
  uint32_t first = 1;
  std::vector<SignatureEntry> entries;
  EXPECT_EQ(VerifyEmbeddedSignatures(Path("absent.dll"), first, entries), kStatusNotFound);
  std::vector<SignatureEntry> busy(1);
  EXPECT_EQ(VerifyEmbeddedSignatures(Path("trusted.dll"), first, busy), kStatusInvalidParameter);
}

// Builds header pages with chosen fields, so that each branch of MayHaveEmbeddedSignature can be
// reached without a real image.
class SecurityDirectoryTest : public tktest::SandboxFixture {
 protected:
  // A header page: "MZ", NT headers at `nt` with `machine` and a security
  // directory entry at the layout's offsets.
  WString Write(const std::string& name, size_t size, uint32_t nt, uint16_t machine,
                uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes(size, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // Writes little-endian and drops a value that would run past the end, so a short file or a
    // late `nt` can be asked for without overrunning the buffer.
    auto put32 = [&bytes](size_t at, uint32_t v) {
      if (at + 4 > bytes.size()) return;
      for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(60, nt);
    if (nt + 6 <= bytes.size()) {
      bytes[nt + 4] = static_cast<uint8_t>(machine);
      bytes[nt + 5] = static_cast<uint8_t>(machine >> 8);
    }
    // The offsets mirror those in MayHaveEmbeddedSignature: with nt at 128 the address lies at 280
    // for machine 0x014C and at 296 for the others.
    const size_t entry = machine == 0x014C ? 152 : 168;
    put32(nt + entry, address);
    put32(nt + entry + 4, length);
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(root_ + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return winemu::DrivePathOfLinuxPath(root_ + "/" + name);
  }
};

TEST_F(SecurityDirectoryTest, OnlyAnEmptySecurityDirectoryRulesASignatureOut) {
  // An address with a length of 0 still counts as empty; both fields have to be non-zero.
  EXPECT_FALSE(MayHaveEmbeddedSignature(Write("a.dll", 8192, 128, 0xAA64, 0x4000, 0)));
  EXPECT_FALSE(MayHaveEmbeddedSignature(Write("b.dll", 8192, 128, 0x8664, 0, 0)));
  EXPECT_TRUE(MayHaveEmbeddedSignature(Write("c.dll", 8192, 128, 0x8664, 0x4000, 0x200)));
  EXPECT_FALSE(MayHaveEmbeddedSignature(Write("d.dll", 8192, 128, 0x014C, 0, 0)));
  EXPECT_TRUE(MayHaveEmbeddedSignature(Write("e.dll", 8192, 128, 0x014C, 0x4000, 0x100)));
  // Fewer than 4096 bytes, or NT headers too late for the 64-bit layout.
  EXPECT_TRUE(MayHaveEmbeddedSignature(Write("f.dll", 4000, 128, 0xAA64, 0, 0)));
  // 3840 + 248 is 4088 and passes the first bound, but 3840 + 264 is 4104 and fails the 64-bit
  // one.
  EXPECT_TRUE(MayHaveEmbeddedSignature(Write("g.dll", 8192, 3840, 0x8664, 0, 0)));
  // A machine value the reader has no layout for is a doubt, so the answer is true although the
  // directory is empty.
  EXPECT_TRUE(MayHaveEmbeddedSignature(Write("h.dll", 8192, 128, 0x01C4, 0, 0)));
  EXPECT_TRUE(MayHaveEmbeddedSignature(Write("i.dll", 8192, 0, 0x8664, 0, 0)));
  EXPECT_TRUE(MayHaveEmbeddedSignature(winemu::DrivePathOfLinuxPath(root_ + "/absent.dll")));
}

TEST_F(SecurityDirectoryTest, FilesThatAreNoImageAreRuledOutFromTheirFirstBytes) {
  // Longer than the header page on purpose, so that the first bytes decide and not a short read.
  std::string elf(64 * 1024, '\0');
  elf.replace(0, 4,
              "\x7f"
              "ELF");
  // "one" and "empty" hold fewer than the two bytes that the MZ test needs, which rules them out
  // as well.
  const std::pair<const char*, std::string> cases[] = {
      {"program", elf},
      {"script", "#!/bin/sh\nexit 0\n"},
      {"one", "M"},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    std::ofstream(root_ + "/" + name, std::ios::binary).write(bytes.data(), bytes.size());
    const WString path = winemu::DrivePathOfLinuxPath(root_ + "/" + name);
    EXPECT_FALSE(MayHaveEmbeddedSignature(path));
    // The provider finds no signature in such a file either.
    uint32_t status = 0;
    std::vector<SignatureEntry> signatures;
    // Ruling a file out is only right if the full verification would find nothing, so that is run
    // here too.
    ASSERT_EQ(VerifyEmbeddedSignatures(path, status, signatures), kStatusSuccess);
    EXPECT_EQ(status, static_cast<uint32_t>(TRUST_E_NOSIGNATURE));
    EXPECT_TRUE(signatures.empty());
  }
}

}  // namespace
}  // namespace Authenticode
