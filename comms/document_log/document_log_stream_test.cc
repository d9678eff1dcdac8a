#include "comms/document_log/document_log_stream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

DocumentLogKey TestKey() {
  DocumentLogKey key;
  std::memcpy(key.key, "0123456789abcdef0123456789abcdef", 32);
  std::memcpy(key.iv, "fedcba9876543210", 16);
  return key;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

std::vector<uint8_t> Content(const CursorBuffer& b) {
  return std::vector<uint8_t>(b.Data(), b.Data() + b.Size());
}

// The library's own PKCS#7 encryption, as the reference for the hand-made
// padding.
std::vector<uint8_t> ReferenceEncrypt(const std::vector<uint8_t>& plain) {
  const DocumentLogKey key = TestKey();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(plain.size() + 32);
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.key, key.iv);
  EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

std::vector<uint8_t> Encrypt(const std::vector<std::vector<uint8_t>>& pieces) {
  CipherStream cipher;
  CursorBuffer out;
  EXPECT_EQ(cipher.InitEncrypt(TestKey()), kStatusSuccess);
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;  // an update needs data
    EXPECT_EQ(cipher.EncryptUpdate(piece.data(), piece.size(), out), kStatusSuccess);
  }
  EXPECT_EQ(cipher.EncryptFinish(out), kStatusSuccess);
  EXPECT_FALSE(cipher.IsSetUp()) << "finish frees the context";
  return Content(out);
}

TEST(CipherStreamTest, PaddingMatchesTheLibraryForEveryLength) {
  const struct {
    size_t plain;
    size_t cipher;
  } cases[] = {{0, 16}, {15, 16}, {16, 32}, {17, 32}, {48, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const std::vector<uint8_t> plain = Bytes(c.plain);
    const std::vector<uint8_t> ours = Encrypt({plain});
    EXPECT_EQ(ours.size(), c.cipher);
    EXPECT_EQ(ours, ReferenceEncrypt(plain));
  }
}

TEST(CipherStreamTest, PiecesGiveTheSameStreamAsOneCall) {
  const std::vector<uint8_t> all = Bytes(48);
  const std::vector<uint8_t> a(all.begin(), all.begin() + 1);
  const std::vector<uint8_t> b(all.begin() + 1, all.begin() + 8);
  const std::vector<uint8_t> c(all.begin() + 8, all.end());
  EXPECT_EQ(Encrypt({a, b, c}), Encrypt({all}));
}

TEST(CipherStreamTest, DecryptionReturnsWhatWasEncryptedInAnyPieces) {
  for (size_t length : {0u, 1u, 15u, 16u, 17u, 100u, 4096u}) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> plain = Bytes(length, 3);
    const std::vector<uint8_t> stream = Encrypt({plain});
    CipherStream cipher;
    CursorBuffer out;
    ASSERT_EQ(cipher.InitDecrypt(TestKey()), kStatusSuccess);
    // Odd piece sizes cross block boundaries in every way.
    for (size_t at = 0; at < stream.size(); at += 5) {
      const size_t n = std::min<size_t>(5, stream.size() - at);
      ASSERT_EQ(cipher.DecryptUpdate(stream.data() + at, n, out), kStatusSuccess);
    }
    ASSERT_EQ(cipher.DecryptFinish(out), kStatusSuccess);
    EXPECT_EQ(Content(out), plain);
  }
}

// A stream cut at a block boundary has no padding: a last block whose last
// byte cannot be a pad length is dropped without an error.
TEST(CipherStreamTest, UnpaddedLastBlockIsDroppedWithoutError) {
  std::vector<uint8_t> plain = Bytes(32);
  plain[31] = 0x40;
  CipherStream enc;
  CursorBuffer stream;
  ASSERT_EQ(enc.InitEncrypt(TestKey()), kStatusSuccess);
  ASSERT_EQ(enc.EncryptUpdate(plain.data(), plain.size(), stream), kStatusSuccess);
  ASSERT_EQ(stream.Size(), 32u);

  CipherStream dec;
  CursorBuffer out;
  ASSERT_EQ(dec.InitDecrypt(TestKey()), kStatusSuccess);
  ASSERT_EQ(dec.DecryptUpdate(stream.Data(), stream.Size(), out), kStatusSuccess);
  EXPECT_EQ(dec.DecryptFinish(out), kStatusSuccess);
  EXPECT_EQ(Content(out), std::vector<uint8_t>(plain.begin(), plain.begin() + 16));
}

TEST(CipherStreamTest, FinishWithoutAWholeHeldBlockIsAnInvalidFile) {
  for (size_t length : {0u, 20u}) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> data = Bytes(length);
    CipherStream dec;
    CursorBuffer out;
    ASSERT_EQ(dec.InitDecrypt(TestKey()), kStatusSuccess);
    if (length != 0) {
      ASSERT_EQ(dec.DecryptUpdate(data.data(), data.size(), out), kStatusSuccess);
    }
    EXPECT_EQ(dec.DecryptFinish(out), kStatusInvalidFile);
    EXPECT_FALSE(dec.IsSetUp());
  }
}

TEST(CipherStreamTest, RefusesZeroKeyMaterialAndUnsetStreams) {
  DocumentLogKey zero_iv = TestKey();
  std::memset(zero_iv.iv, 0, sizeof(zero_iv.iv));
  DocumentLogKey zero_key = TestKey();
  std::memset(zero_key.key, 0, sizeof(zero_key.key));
  CipherStream cipher;
  EXPECT_EQ(cipher.InitEncrypt(zero_iv), kStatusUnexpectedFailure);
  EXPECT_EQ(cipher.InitEncrypt(zero_key), kStatusUnexpectedFailure);
  EXPECT_FALSE(cipher.IsSetUp());
  CursorBuffer out;
  const uint8_t byte = 1;
  EXPECT_EQ(cipher.EncryptUpdate(&byte, 1, out), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(cipher.DecryptFinish(out), kStatusInvalidOrUnpermittedStateEncountered);
}

// The copy continues the stream on its own: finishing it leaves the live
// stream to go on as if nothing happened.
TEST(CipherStreamTest, DuplicateLeavesTheLiveStreamUntouched) {
  const std::vector<uint8_t> first = Bytes(21);
  const std::vector<uint8_t> second = Bytes(30, 9);
  CipherStream live;
  CursorBuffer out;
  ASSERT_EQ(live.InitEncrypt(TestKey()), kStatusSuccess);
  ASSERT_EQ(live.EncryptUpdate(first.data(), first.size(), out), kStatusSuccess);
  std::unique_ptr<CipherStream> copy = live.Duplicate();
  ASSERT_NE(copy, nullptr);
  CursorBuffer copy_out;
  ASSERT_EQ(copy->EncryptFinish(copy_out), kStatusSuccess);
  ASSERT_EQ(live.EncryptUpdate(second.data(), second.size(), out), kStatusSuccess);
  ASSERT_EQ(live.EncryptFinish(out), kStatusSuccess);

  std::vector<uint8_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(Content(out), ReferenceEncrypt(both));
  // The copy held the same 5 bytes: its padded block is the last block of
  // the first piece encrypted alone.
  const std::vector<uint8_t> alone = ReferenceEncrypt(first);
  EXPECT_EQ(Content(copy_out), std::vector<uint8_t>(alone.begin() + 16, alone.end()));
}

TEST(CursorBufferTest, ReserveStopsAtTheLimitAndAdvanceAtTheEnd) {
  CursorBuffer buffer;
  EXPECT_EQ(buffer.Reserve(kCursorBufferLimit), kStatusSuccess);
  EXPECT_EQ(buffer.Advance(10), kStatusSuccess);
  EXPECT_EQ(buffer.Reserve(kCursorBufferLimit - 10), kStatusSuccess);
  EXPECT_EQ(buffer.Reserve(kCursorBufferLimit - 9), kStatusTooBig);
  EXPECT_EQ(buffer.Advance(kCursorBufferLimit - 9), kStatusOutOfRange);
  EXPECT_EQ(buffer.Size(), 10u) << "a refused advance leaves the cursor";
  EXPECT_EQ(buffer.Reserve(SIZE_MAX), kStatusInvalidOrUnpermittedStateEncountered);
}

TEST(Lz4FrameWriterTest, InputBeyondTheBufferLimitIsRefused) {
  Lz4FrameWriter writer;
  ASSERT_EQ(writer.Init(), kStatusSuccess);
  EXPECT_EQ(writer.Init(), kStatusInvalidOrUnpermittedStateEncountered);
  CursorBuffer out;
  const uint8_t byte = 0;
  EXPECT_EQ(writer.Compress(nullptr, 1, out), kStatusInvalidParameter);
  ASSERT_EQ(writer.Compress(&byte, 1, out), kStatusSuccess);
  EXPECT_GT(out.Size(), 0u) << "the frame header";
  // Only the bound is checked here; no such input is ever built.
  const size_t too_big = kCursorBufferLimit;
  ASSERT_GT(writer.CompressBound(too_big) + out.Size(), kCursorBufferLimit);
  std::vector<uint8_t> big(too_big);
  EXPECT_EQ(writer.Compress(big.data(), big.size(), out), kStatusTooBig);
  EXPECT_EQ(writer.Flush(out, true), kStatusSuccess);
  EXPECT_FALSE(writer.HasFrameBegun());
  EXPECT_EQ(writer.Compress(&byte, 1, out), kStatusInvalidOrUnpermittedStateEncountered)
      << "an ended writer holds no preferences";
}

}  // namespace
