/*
 * Seals blocks with the data-protection calls of CryptoLib and opens them again, varying the
 * scope, the entropy, the bytes and the inner form. Inputs borrow the storage of local strings,
 * while results are heap blocks that the tests must free. A failed call is expected to leave its
 * output block untouched, and several tests rely on this to reuse one block for a number of calls.
 * The compressed form is examined by opening it with plain DpapiUnprotect, and malformed ones are
 * built by sealing hand-made bytes with DpapiProtect.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "foundation/crypto/crypto_lib.h"
#include "testing/sandbox_fixture.h"

namespace {

using ByteBlock = CryptoLib::ByteBlock;

// Owns a block the service handed out.
struct OwnedBlock {
  ByteBlock block;
  // Results are malloc blocks, so they go back through free, which ignores the null pointer left
  // by a failed call. Copying an OwnedBlock would free the same block twice.
  ~OwnedBlock() { std::free(block.data); }
  // The length is passed explicitly because sealed bytes and the all-zero data contain zero bytes.
  std::string Text() const {
    return std::string(reinterpret_cast<const char*>(block.data), block.length);
  }
};

// The block points into the string, which must outlive it and not be resized. An empty string
// still gives a non-null pointer, so it passes the argument checks as data of length 0.
ByteBlock BlockOf(std::string& text) {
  ByteBlock block;
  block.data = reinterpret_cast<uint8_t*>(text.data());
  block.length = text.size();
  return block;
}

class CryptoLibDpapiTest : public tktest::SandboxFixture {
 protected:
  CryptoLib* crypto_ = CryptoLib::GetInstance();
};

TEST_F(CryptoLibDpapiTest, ProtectRoundTripsInBothScopesBoundToTheEntropy) {
  std::string secret = "metadata of a quarantined file";
  std::string entropy = "entropy";
  std::string other_entropy = "entropx";
  ByteBlock in = BlockOf(secret);
  ByteBlock with = BlockOf(entropy);
  ByteBlock other = BlockOf(other_entropy);
  for (bool machine : {false, true}) {
    SCOPED_TRACE(machine);
    OwnedBlock sealed;
    // Only sealing names a scope; DpapiUnprotect has no such argument, so the same call must open
    // both kinds.
    ASSERT_EQ(crypto_->DpapiProtect(&in, &with, &sealed.block, machine), kStatusSuccess);
    EXPECT_EQ(sealed.Text().find(secret), std::string::npos);
    OwnedBlock opened;
    ASSERT_EQ(crypto_->DpapiUnprotect(&sealed.block, &with, &opened.block), kStatusSuccess);
    EXPECT_EQ(opened.Text(), secret);

    // One block serves both refusals: wrong entropy and missing entropy. Nothing is stored on
    // failure, so nothing leaks between them.
    OwnedBlock refused;
    EXPECT_EQ(crypto_->DpapiUnprotect(&sealed.block, &other, &refused.block),
              kStatusDecryptionFailed);
    EXPECT_EQ(crypto_->DpapiUnprotect(&sealed.block, nullptr, &refused.block),
              kStatusDecryptionFailed);
    EXPECT_EQ(refused.block.data, nullptr);
  }
  // No entropy, and an entropy block of length 0, are the same thing.
  OwnedBlock sealed;
  ASSERT_EQ(crypto_->DpapiProtect(&in, nullptr, &sealed.block, false), kStatusSuccess);
  // A length of 0 makes DpapiUnprotect pass no entropy at all, so this opens a blob sealed with
  // nullptr.
  ByteBlock empty_entropy;
  OwnedBlock opened;
  ASSERT_EQ(crypto_->DpapiUnprotect(&sealed.block, &empty_entropy, &opened.block), kStatusSuccess);
  EXPECT_EQ(opened.Text(), secret);
}

TEST_F(CryptoLibDpapiTest, TamperedBlobsAreRefused) {
  std::string secret = "abcdefgh";
  ByteBlock in = BlockOf(secret);
  OwnedBlock sealed;
  ASSERT_EQ(crypto_->DpapiProtect(&in, nullptr, &sealed.block, true), kStatusSuccess);
  // One bit is flipped in a fresh copy for each position, so every byte of the blob, not just the
  // encrypted data, has to be covered by the integrity check.
  for (uint64_t i = 0; i < sealed.block.length; ++i) {
    SCOPED_TRACE(i);
    std::string changed = sealed.Text();
    changed[i] = static_cast<char>(changed[i] ^ 0x20);
    ByteBlock changed_block = BlockOf(changed);
    OwnedBlock out;
    EXPECT_EQ(crypto_->DpapiUnprotect(&changed_block, nullptr, &out.block),
              kStatusDecryptionFailed);
  }
  std::string truncated = sealed.Text().substr(0, sealed.block.length - 1);
  ByteBlock truncated_block = BlockOf(truncated);
  OwnedBlock out;
  EXPECT_EQ(crypto_->DpapiUnprotect(&truncated_block, nullptr, &out.block),
            kStatusDecryptionFailed);
}

TEST_F(CryptoLibDpapiTest, ArgumentChecks) {
  std::string text = "x";
  ByteBlock in = BlockOf(text);
  ByteBlock null_data;
  // A length without data is invalid both as input and as entropy. For entropy the nonzero length
  // matters, since a null pointer with length 0 counts as none.
  null_data.length = 3;
  ByteBlock out;
  tktest::LogCapture capture;
  EXPECT_EQ(crypto_->DpapiProtect(nullptr, nullptr, &out, false), kStatusInvalidParameter);
  EXPECT_EQ(crypto_->DpapiProtect(&null_data, nullptr, &out, false), kStatusInvalidParameter);
  EXPECT_EQ(crypto_->DpapiProtect(&in, nullptr, nullptr, false), kStatusInvalidParameter);
  EXPECT_EQ(crypto_->DpapiProtect(&in, &null_data, &out, false), kStatusInvalidParameter);
  EXPECT_EQ(crypto_->DpapiUnprotect(nullptr, nullptr, &out), kStatusInvalidParameter);
  EXPECT_EQ(crypto_->DpapiUnprotect(&in, nullptr, nullptr), kStatusInvalidParameter);
  // These arguments are valid, but a single byte is no protected blob, so the refusal comes from
  // the system call and has a different status.
  EXPECT_EQ(crypto_->DpapiUnprotect(&in, nullptr, &out), kStatusDecryptionFailed);
  EXPECT_EQ(crypto_->DpapiCompressAndProtect(&in, nullptr, nullptr, false),
            kStatusInvalidParameter);
  ByteBlock empty;
  // The pointer is valid here, so it is the zero length that is refused. DpapiProtect itself
  // accepts empty data.
  empty.data = in.data;
  EXPECT_EQ(crypto_->DpapiCompressAndProtect(&empty, nullptr, &out, false),
            kStatusInvalidParameter);
  EXPECT_EQ(crypto_->DpapiUnprotectAndDecompress(&in, nullptr, nullptr, 0),
            kStatusInvalidParameter);
  EXPECT_EQ(out.data, nullptr);
  // One trace for each of the ten refusals above; a refusal added to this test raises the count.
  // DpapiUnprotectAndDecompress rejects the null output before it calls DpapiUnprotect, so no
  // failure is reported at two levels.
  EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status"), 10u);
}

// A failed protect records the system error and traces it with -187.
TEST_F(CryptoLibDpapiTest, ProtectFailureTracesTheSystemError) {
  std::string secret = "s";
  ByteBlock in = BlockOf(secret);
  OwnedBlock first;
  // Sealing in machine scope first ensures that the key file exists for chmod, and shows that the
  // scope worked before the mode changed.
  ASSERT_EQ(crypto_->DpapiProtect(&in, nullptr, &first.block, true), kStatusSuccess);
  // A machine key that others can read is never used.
  ASSERT_EQ(::chmod((root_ + "/ProgramData/TarnvikKovagard/dpapi/machine.key").c_str(), 0644), 0);
  tktest::LogCapture capture;
  OwnedBlock out;
  EXPECT_EQ(crypto_->DpapiProtect(&in, nullptr, &out.block, true), kStatusFailedToEncrypt);
  EXPECT_EQ(out.block.data, nullptr);
  // Counted before the next call, which also ends in DpapiProtect and would trace the system error
  // a second time.
  EXPECT_EQ(capture.Count(kLogTrace, "because of system status (5/"), 1u);
  EXPECT_EQ(crypto_->DpapiCompressAndProtect(&in, nullptr, &out.block, true),
            kStatusFailedToEncrypt);
  // User scope has its own key and still works.
  EXPECT_EQ(crypto_->DpapiProtect(&in, nullptr, &out.block, false), kStatusSuccess);
}

// The protected form: u32 LE length || payload, the payload compressed only
// when that makes it shorter.
TEST_F(CryptoLibDpapiTest, CompressAndProtectChoosesThePayloadByLength) {
  std::string zeros(1000, '\0');
  // The header and checksum of a zlib stream take six bytes, so ten random bytes do not get
  // shorter and are stored raw.
  std::string random_bytes(10, '\0');
  ASSERT_EQ(crypto_->RandomBytes(reinterpret_cast<uint8_t*>(random_bytes.data()), 10),
            kStatusSuccess);
  struct Case {
    std::string* data;
    bool compressed;
  } cases[] = {{&zeros, true}, {&random_bytes, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data->size());
    ByteBlock in = BlockOf(*c.data);
    OwnedBlock sealed;
    ASSERT_EQ(crypto_->DpapiCompressAndProtect(&in, nullptr, &sealed.block, false), kStatusSuccess);
    OwnedBlock inner;
    // Opening without decompression exposes the length prefix and the payload as they were stored.
    ASSERT_EQ(crypto_->DpapiUnprotect(&sealed.block, nullptr, &inner.block), kStatusSuccess);
    std::string form = inner.Text();
    ASSERT_GE(form.size(), 4u);
    // Each char goes through uint8_t first, because a signed one would extend its sign: 1000 is
    // stored as E8 03 00 00, and E8 would turn negative. The top byte is widened to uint32_t so
    // that the shift by 24 cannot reach the sign bit of an int.
    const uint32_t length = static_cast<uint8_t>(form[0]) | static_cast<uint8_t>(form[1]) << 8 |
                            static_cast<uint8_t>(form[2]) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(form[3])) << 24;
    EXPECT_EQ(length, c.data->size());
    if (c.compressed) {
      EXPECT_LT(form.size() - 4, c.data->size());
      EXPECT_EQ(static_cast<uint8_t>(form[4]), 0x78) << "a zlib stream";
    } else {
      // The form is 14 bytes, 4 of prefix and 10 of payload. The payload length equals the stored
      // length, which tells the reader to copy it.
      EXPECT_EQ(form.substr(4), *c.data);
    }
    OwnedBlock restored;
    // A maximum of 0 means no limit.
    ASSERT_EQ(crypto_->DpapiUnprotectAndDecompress(&sealed.block, nullptr, &restored.block, 0),
              kStatusSuccess);
    EXPECT_EQ(restored.Text(), *c.data);
  }

  ByteBlock in = BlockOf(zeros);
  OwnedBlock sealed;
  ASSERT_EQ(crypto_->DpapiCompressAndProtect(&in, nullptr, &sealed.block, true), kStatusSuccess);
  OwnedBlock out;
  // The limit is compared with the length in the prefix, before any decompression: 1000 > 999 is
  // refused, while a limit of exactly 1000 is accepted below.
  EXPECT_EQ(crypto_->DpapiUnprotectAndDecompress(&sealed.block, nullptr, &out.block, 999),
            kStatusTooBig);
  EXPECT_EQ(out.block.data, nullptr);
  ASSERT_EQ(crypto_->DpapiUnprotectAndDecompress(&sealed.block, nullptr, &out.block, 1000),
            kStatusSuccess);
  EXPECT_EQ(out.Text(), zeros);
}

// Blocks protected by other writers: a plaintext shorter than the length
// prefix, a length above 1 GiB, an empty or corrupt payload.
TEST_F(CryptoLibDpapiTest, UnprotectAndDecompressRefusesMalformedForms) {
  // Builds the prefix byte by byte, low byte first, whatever the machine's byte order: le32(5) is
  // 05 00 00 00.
  auto le32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  // Each row ends in a different branch. The empty payload needs a nonzero prefix: with le32(0)
  // both lengths would be 0 and the form would be a valid empty result. In the last row, 8 payload
  // bytes against a stated 50 send the data to the decompressor.
  struct Case {
    const char* what;
    std::string form;
    NimboStatus status;
    const char* logged;
  } cases[] = {
      {"no bytes", "", kStatusUnexpectedFailure, nullptr},
      {"shorter than the prefix", "ab", kStatusInvalidInput, nullptr},
      {"empty payload", le32(5), kStatusInvalidParameter, nullptr},
      {"above 1 GiB", le32(0x40000001u) + "xyz", kStatusOutOfMemory, "Refusing to decompress"},
      {"corrupt stream", le32(50) + "not zlib", kStatusFailureDecompressingPayload,
       "Decompression failed with status"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteBlock form = BlockOf(c.form);
    OwnedBlock sealed;
    // The malformed bytes are properly sealed, so unprotecting succeeds and the refusal must come
    // from reading the form.
    ASSERT_EQ(crypto_->DpapiProtect(&form, nullptr, &sealed.block, false), kStatusSuccess);
    tktest::LogCapture capture;
    OwnedBlock out;
    EXPECT_EQ(crypto_->DpapiUnprotectAndDecompress(&sealed.block, nullptr, &out.block, 0),
              c.status);
    EXPECT_EQ(out.block.data, nullptr);
    if (c.logged != nullptr) {
      // The sum accepts the message at either level but requires it exactly once.
      EXPECT_EQ(capture.Count(kLogError, c.logged) + capture.Count(kLogInfo, c.logged), 1u);
    }
  }
}

}  // namespace
