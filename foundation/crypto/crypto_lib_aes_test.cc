/*
 * Exercises the AES calls of CryptoLib: CBC with a 256-bit key, on buffers and through files, and
 * GCM. Each mode is pinned to a published vector first, so a round trip cannot pass merely because
 * both directions share a mistake. The CBC tests share one key and IV, whose lengths the calls
 * cannot see because they take bare pointers. The refusal tests then check the status for bad
 * arguments, lengths, padding or tags, and the CBC table also checks that the caller's output
 * survives. The file tests use the buffer form as their reference, so they depend on it being
 * right.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "foundation/crypto/crypto_lib.h"
#include "foundation/internal/test_support.h"
#include "platform/files/file.h"
#include "testing/sandbox_fixture.h"

namespace {

using tktest::FromHex;

// An empty vector may give a null data pointer, so the zero-length cases rely on Assign taking
// null with a size of 0.
Buffer BufferOf(const std::vector<uint8_t>& bytes) {
  Buffer b;
  b.Assign(bytes.data(), bytes.size());
  return b;
}

std::vector<uint8_t> BytesOf(const Buffer& b) {
  return std::vector<uint8_t>(b.Data(), b.Data() + b.Size());
}

// SP 800-38A F.2.5 (CBC-AES256).
const std::vector<uint8_t> kCbcKey =
    FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
// Sixteen bytes, one AES block. No length goes with the pointer, so a shorter array here would be
// read past its end.
const std::vector<uint8_t> kCbcIv = FromHex("000102030405060708090a0b0c0d0e0f");
// Four whole blocks, 64 bytes, so the published ciphertext carries no padding.
const std::vector<uint8_t> kCbcPlain = FromHex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const std::vector<uint8_t> kCbcCipher = FromHex(
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");

TEST(CryptoLibAesTest, CbcMatchesPublishedVectorAndAddsAWholePaddingBlock) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  Buffer out;
  ASSERT_EQ(crypto->AesCbcEncrypt(kCbcKey.data(), kCbcIv.data(), BufferOf(kCbcPlain), out),
            kStatusSuccess);
  // The input already fills its blocks, yet one more is added: (64 / 16 + 1) * 16 = 80. Without it
  // the decrypting side could not tell padding from data.
  ASSERT_EQ(out.Size(), 80u);
  // Only the first 64 bytes have a published value; the fifth block is padding and is checked by
  // the decryption below.
  EXPECT_EQ(std::vector<uint8_t>(out.Data(), out.Data() + 64), kCbcCipher);
  Buffer plain;
  ASSERT_EQ(crypto->AesCbcDecrypt(kCbcKey.data(), kCbcIv.data(), out, plain), kStatusSuccess);
  EXPECT_EQ(BytesOf(plain), kCbcPlain);
}

TEST(CryptoLibAesTest, CbcRoundTripsEveryPaddingLength) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  // The lengths sit on and beside block boundaries, and 0 shows that empty input still produces
  // one block of padding.
  for (size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7);
    Buffer cipher;
    ASSERT_EQ(crypto->AesCbcEncrypt(kCbcKey.data(), kCbcIv.data(), BufferOf(data), cipher),
              kStatusSuccess);
    // For example, 15 bytes give 16, 16 give 32, 17 give 32 and 100 give 112.
    EXPECT_EQ(cipher.Size(), (length / 16 + 1) * 16);
    // The old content must be replaced, not appended to; at length 0 the result must come out
    // empty.
    Buffer plain("stale");
    ASSERT_EQ(crypto->AesCbcDecrypt(kCbcKey.data(), kCbcIv.data(), cipher, plain), kStatusSuccess);
    EXPECT_EQ(BytesOf(plain), data);
  }
}

// Decrypts the raw block `last` (made with the library padding off) to see
// how a bad final byte is treated: the plaintext block is encrypted with a
// chosen final byte through a 32-byte message whose own padding is dropped.
Buffer CipherWithFinalPlainByte(uint8_t final_byte) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  std::vector<uint8_t> block(16, 0x41);
  block[15] = final_byte;
  Buffer cipher;
  // EXPECT is used because a fatal ASSERT returns without a value, which a function returning
  // Buffer cannot do.
  EXPECT_EQ(crypto->AesCbcEncrypt(kCbcKey.data(), kCbcIv.data(), BufferOf(block), cipher),
            kStatusSuccess);
  // The first block's ciphertext is the encryption of exactly `block`.
  Buffer first;
  // Sixteen bytes in give 32 out. Keeping the first half makes `block` the last block of the
  // message, so a decryption with the same IV reads `final_byte` as the padding count.
  first.Assign(cipher.Data(), 16);
  return first;
}

TEST(CryptoLibAesTest, CbcDecryptRefusals) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  // The rows follow the order of the checks: bad arguments, then lengths that are not a multiple
  // of 16, then final bytes that are not consistent padding. A valid count lies between 1 and 16,
  // so 0 and 17 are the nearest values outside it.
  struct Case {
    const char* what;
    Buffer in;
    bool null_key;
    NimboStatus status;
  } cases[] = {
      {"null key", Buffer(std::string(16, 'x')), true, kStatusInvalidParameter},
      {"empty", Buffer(), false, kStatusInvalidParameter},
      {"15 bytes", Buffer(std::string(15, 'x')), false, kStatusInvalidInput},
      {"33 bytes", Buffer(std::string(33, 'x')), false, kStatusInvalidInput},
      {"last byte 0", CipherWithFinalPlainByte(0), false, kStatusDecryptionFailed},
      {"last byte 17", CipherWithFinalPlainByte(17), false, kStatusDecryptionFailed},
      // 2 says two bytes of 2, but the byte before is 0x41.
      {"inconsistent padding", CipherWithFinalPlainByte(2), false, kStatusDecryptionFailed},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    tktest::LogCapture capture;
    // A refused decryption must leave the output as it was, so it starts with content that can be
    // recognised afterwards.
    Buffer out("keep");
    EXPECT_EQ(
        crypto->AesCbcDecrypt(c.null_key ? nullptr : kCbcKey.data(), kCbcIv.data(), c.in, out),
        c.status);
    EXPECT_EQ(out.View(), "keep");
    // The capture is made anew for each row, so a trace from one row cannot satisfy the check of
    // another.
    EXPECT_GE(capture.Count(kLogTrace, "Cleanup status"), 1u);
  }
  // A single padding byte of 1 is good padding.
  Buffer out;
  EXPECT_EQ(crypto->AesCbcDecrypt(kCbcKey.data(), kCbcIv.data(), CipherWithFinalPlainByte(1), out),
            kStatusSuccess);
  // One byte is stripped from the 16, leaving the fifteen 0x41 bytes that the helper filled in.
  EXPECT_EQ(out.View(), std::string(15, 'A'));
  EXPECT_EQ(crypto->AesCbcEncrypt(kCbcKey.data(), nullptr, Buffer("x"), out),
            kStatusInvalidParameter);
}

class CryptoLibAesFileTest : public tktest::SandboxFixture {};

// The file is written a piece at a time: every size around the piece and
// block boundaries gives the bytes of the in-memory encryption.
TEST_F(CryptoLibAesFileTest, CbcToFileMatchesTheInMemoryCiphertextAtEverySize) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  constexpr size_t kPiece = size_t{1} << 20;
  // One byte under a piece needs a single padding byte, so the output is exactly 1 MiB; a full
  // piece gains a whole block; 17 bytes more leave a block and a byte for the second piece.
  for (size_t size :
       {size_t{0}, size_t{15}, size_t{16}, kPiece - 1, kPiece, kPiece + 17, 2 * kPiece}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> plain(size);
    // The pattern repeats every 256 bytes, so both pieces of the 2 MiB case hold the same
    // plaintext. Chaining makes their ciphertext differ, so starting again from the IV at the
    // piece boundary would show up as a mismatch.
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
    Buffer expected;
    ASSERT_EQ(crypto->AesCbcEncrypt(kCbcKey.data(), kCbcIv.data(), BufferOf(plain), expected),
              kStatusSuccess);
    // The size is part of the name because an existing target is refused.
    const std::string name = "piece-" + std::to_string(size) + ".enc";
    ASSERT_EQ(
        crypto->AesCbcEncryptToFile(kCbcKey.data(), kCbcIv.data(),
                                    u"C:\\" + WString(name.begin(), name.end()), BufferOf(plain)),
        kStatusSuccess);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(ReadLinuxFile(name) == std::string(expected.Text(), expected.Size()));
  }
}

TEST_F(CryptoLibAesFileTest, CbcThroughFiles) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  const WString path = u"C:\\sample.enc";
  ASSERT_EQ(crypto->AesCbcEncryptToFile(kCbcKey.data(), kCbcIv.data(), path, BufferOf(kCbcPlain)),
            kStatusSuccess);
  std::string on_disk = ReadLinuxFile("sample.enc");
  // The file is the ciphertext alone, 64 bytes plus a padding block. The IV is not stored, so a
  // reader has to supply the same one.
  ASSERT_EQ(on_disk.size(), 80u);
  EXPECT_EQ(std::vector<uint8_t>(on_disk.begin(), on_disk.begin() + 64), kCbcCipher);
  Buffer plain;
  ASSERT_EQ(crypto->AesCbcDecryptFile(kCbcKey.data(), kCbcIv.data(), path, plain), kStatusSuccess);
  EXPECT_EQ(BytesOf(plain), kCbcPlain);

  // An existing target is refused and left as it was.
  EXPECT_EQ(crypto->AesCbcEncryptToFile(kCbcKey.data(), kCbcIv.data(), path, Buffer("other")),
            kStatusAlreadyExists);
  EXPECT_EQ(ReadLinuxFile("sample.enc"), on_disk);
  // A failed encryption creates no file.
  EXPECT_EQ(crypto->AesCbcEncryptToFile(nullptr, kCbcIv.data(), u"C:\\none.enc", Buffer("x")),
            kStatusInvalidParameter);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/none.enc"));
  EXPECT_EQ(crypto->AesCbcDecryptFile(kCbcKey.data(), kCbcIv.data(), u"C:\\missing.enc", plain),
            kStatusNotFound);
  // A file that is not whole blocks fails as the buffer form does.
  WriteLinuxFile("short.enc", std::string(15, 'z'));
  EXPECT_EQ(crypto->AesCbcDecryptFile(kCbcKey.data(), kCbcIv.data(), u"C:\\short.enc", plain),
            kStatusInvalidInput);
}

const std::vector<uint8_t> kGcmKey(32, 0x5a);

TEST(CryptoLibAesTest, GcmLayoutAndFreshNonces) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  const uint8_t plain[5] = {'h', 'e', 'l', 'l', 'o'};
  Buffer a;
  Buffer b;
  ASSERT_EQ(crypto->AesGcmEncrypt(kGcmKey.data(), plain, 5, a), kStatusSuccess);
  ASSERT_EQ(crypto->AesGcmEncrypt(kGcmKey.data(), plain, 5, b), kStatusSuccess);
  // 12 bytes of nonce, 5 of ciphertext and 16 of tag; GCM needs no padding.
  ASSERT_EQ(a.Size(), 33u);
  ASSERT_EQ(b.Size(), 33u);
  // The leading 12 bytes are the nonce. Repeating one under the same key breaks GCM, so equal
  // inputs must still get different nonces.
  EXPECT_NE(std::vector<uint8_t>(a.Data(), a.Data() + 12),
            std::vector<uint8_t>(b.Data(), b.Data() + 12));
  Buffer out;
  ASSERT_EQ(crypto->AesGcmDecrypt(kGcmKey.data(), a.Data(), a.Size(), out), kStatusSuccess);
  EXPECT_EQ(out.View(), "hello");
}

// GCM test case 14 (AES-256, zero key and nonce, one zero block) in the
// service's layout: nonce || ciphertext || tag.
TEST(CryptoLibAesTest, GcmDecryptsPublishedVector) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  std::vector<uint8_t> key(32, 0);
  // AesGcmEncrypt takes no nonce argument, so a fixed vector can only be checked by decrypting.
  // The input is 12 + 16 + 16 = 44 bytes.
  std::vector<uint8_t> input(12, 0);
  for (uint8_t byte : FromHex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")) {
    input.push_back(byte);
  }
  Buffer out;
  ASSERT_EQ(crypto->AesGcmDecrypt(key.data(), input.data(), input.size(), out), kStatusSuccess);
  EXPECT_EQ(BytesOf(out), std::vector<uint8_t>(16, 0));
}

TEST(CryptoLibAesTest, GcmRejectsEveryChangedByteAndShortInput) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  const uint8_t plain[5] = {1, 2, 3, 4, 5};
  Buffer sealed;
  ASSERT_EQ(crypto->AesGcmEncrypt(kGcmKey.data(), plain, 5, sealed), kStatusSuccess);
  std::vector<uint8_t> bytes = BytesOf(sealed);
  // The 33 positions cover the nonce (0 to 11), the ciphertext (12 to 16) and the tag (17 to 32);
  // a change in any of them must fail authentication.
  for (size_t i = 0; i < bytes.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> changed = bytes;
    changed[i] ^= 0x01;
    Buffer out;
    EXPECT_EQ(crypto->AesGcmDecrypt(kGcmKey.data(), changed.data(), changed.size(), out),
              kStatusDecryptionFailed);
  }
  std::vector<uint8_t> other_key(32, 0x5b);
  Buffer out;
  EXPECT_EQ(crypto->AesGcmDecrypt(other_key.data(), bytes.data(), bytes.size(), out),
            kStatusDecryptionFailed);
  // 28 bytes is a nonce and a tag with no ciphertext between them, and it fails as a decryption; a
  // length of 0 is an argument error instead.
  EXPECT_EQ(crypto->AesGcmDecrypt(kGcmKey.data(), bytes.data(), 28, out), kStatusDecryptionFailed);
  EXPECT_EQ(crypto->AesGcmDecrypt(kGcmKey.data(), bytes.data(), 0, out), kStatusInvalidParameter);
  EXPECT_EQ(crypto->AesGcmEncrypt(kGcmKey.data(), plain, 0, out), kStatusInvalidParameter);
  // Lengths are refused before anything is read.
  EXPECT_EQ(crypto->AesGcmEncrypt(kGcmKey.data(), plain, 0xFFFFFFEFull, out),
            kStatusOverflowDetected);
  // `plain` has five bytes, so touching the claimed length would run off the array. 0xFFFFFFEF is
  // 2^32 - 17, and adding the 28 bytes of nonce and tag would pass 32 bits.
  EXPECT_EQ(crypto->AesGcmDecrypt(kGcmKey.data(), plain, 0xFFFFFFEFull, out),
            kStatusOverflowDetected);
}

// The data may live in the output buffer itself.
TEST(CryptoLibAesTest, GcmInputMayBeTheOutputBuffer) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  Buffer buffer(std::string(1000, 'q'));
  // The input pointer lies inside the buffer that receives the result, so the source must not be
  // released or overwritten before it has been read.
  ASSERT_EQ(crypto->AesGcmEncrypt(kGcmKey.data(), buffer.Data(), buffer.Size(), buffer),
            kStatusSuccess);
  // 1000 bytes of data plus 12 of nonce and 16 of tag.
  ASSERT_EQ(buffer.Size(), 1028u);
  ASSERT_EQ(crypto->AesGcmDecrypt(kGcmKey.data(), buffer.Data(), buffer.Size(), buffer),
            kStatusSuccess);
  EXPECT_EQ(buffer.View(), std::string(1000, 'q'));
}

}  // namespace
