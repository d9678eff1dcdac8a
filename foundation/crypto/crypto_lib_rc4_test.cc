#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "foundation/crypto/crypto_lib.h"
#include "foundation/crypto/crypto_settings.h"
#include "foundation/internal/crypto_lib_impl.h"
#include "foundation/internal/test_support.h"

namespace {

using tktest::FromHex;

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

struct Vector {
  std::vector<uint8_t> key;
  std::vector<uint8_t> plain;
  std::vector<uint8_t> cipher;
};

// The classic published vectors, and the first 16 keystream bytes of the
// 40-bit key of RFC 6229 (encrypting zeros gives the keystream).
std::vector<Vector> PublishedVectors() {
  return {
      {Bytes("Key"), Bytes("Plaintext"), FromHex("bbf316e8d940af0ad3")},
      {Bytes("Wiki"), Bytes("pedia"), FromHex("1021bf0420")},
      {Bytes("Secret"), Bytes("Attack at dawn"), FromHex("45a01f645fc35b383552544b9bf5")},
      {FromHex("0102030405"), std::vector<uint8_t>(16, 0),
       FromHex("b2396305f03dc027ccc3524a0a1118a8")},
  };
}

TEST(CryptoLibRc4Test, PublishedVectorsThroughTheServiceAndTheWrittenOutCipher) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  for (const Vector& v : PublishedVectors()) {
    SCOPED_TRACE(std::string(v.key.begin(), v.key.end()));
    std::vector<uint8_t> out(v.plain.size());
    ASSERT_EQ(
        crypto->Rc4Transform(v.key.data(), v.key.size(), v.plain.data(), out.data(), out.size()),
        kStatusSuccess);
    EXPECT_EQ(out, v.cipher);
    // The library path itself, when this machine has the legacy provider.
    std::vector<uint8_t> library(v.plain.size());
    foundation_internal::Rc4Result result = foundation_internal::Rc4ApplyOpenSsl(
        v.key.data(), v.key.size(), v.plain.data(), library.data(), library.size());
    EXPECT_NE(result, foundation_internal::Rc4Result::kFailed);
    if (result == foundation_internal::Rc4Result::kDone) {
      EXPECT_EQ(library, v.cipher);
    }
    std::vector<uint8_t> fallback(v.plain.size());
    foundation_internal::Rc4Apply(v.key.data(), v.key.size(), v.plain.data(), fallback.data(),
                                  fallback.size());
    EXPECT_EQ(fallback, v.cipher);
    // Decryption is the same operation, here in place.
    std::vector<uint8_t> back = out;
    ASSERT_EQ(
        crypto->Rc4Transform(v.key.data(), v.key.size(), back.data(), back.data(), back.size()),
        kStatusSuccess);
    EXPECT_EQ(back, v.plain);
  }
}

// The longest key (256 bytes) gives the same keystream through the library
// and through the written-out cipher.
TEST(CryptoLibRc4Test, LongestKeyAgreesWithTheWrittenOutCipher) {
  std::vector<uint8_t> key(256);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(255 - i * 3);
  std::vector<uint8_t> zeros(5000, 0);
  std::vector<uint8_t> library(zeros.size());
  std::vector<uint8_t> written_out(zeros.size());
  ASSERT_EQ(CryptoLib::GetInstance()->Rc4Transform(key.data(), key.size(), zeros.data(),
                                                   library.data(), library.size()),
            kStatusSuccess);
  foundation_internal::Rc4Apply(key.data(), key.size(), zeros.data(), written_out.data(),
                                written_out.size());
  EXPECT_EQ(library, written_out);
  EXPECT_NE(library, zeros);
}

TEST(CryptoLibRc4Test, ArgumentChecks) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  std::vector<uint8_t> key(257, 7);
  uint8_t in[4] = {1, 2, 3, 4};
  uint8_t out[4] = {};
  struct Case {
    const uint8_t* key;
    size_t key_length;
    const uint8_t* in;
    uint8_t* out;
    NimboStatus status;
  } cases[] = {
      {nullptr, 4, in, out, kStatusInvalidParameter},
      {key.data(), 0, in, out, kStatusInvalidParameter},
      {key.data(), 257, in, out, kStatusInvalidParameter},
      {key.data(), 4, nullptr, out, kStatusInvalidParameter},
      {key.data(), 4, in, nullptr, kStatusInvalidParameter},
      {key.data(), 256, in, out, kStatusSuccess},
      {key.data(), 1, in, out, kStatusSuccess},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    EXPECT_EQ(crypto->Rc4Transform(c.key, c.key_length, c.in, c.out, sizeof(in)), c.status);
    tktest::LogCapture capture;
    EXPECT_EQ(crypto->Rc4TransformLogged(c.key, c.key_length, c.in, c.out, sizeof(in)), c.status);
    EXPECT_EQ(capture.Count(kLogError, "RC4"), c.status == kStatusSuccess ? 0u : 1u);
  }
}

// The artifact form uses the configured artifact key, the built-in one by
// default.
TEST(CryptoLibRc4Test, ArtifactDecryptionUsesTheArtifactKeySetting) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  const std::vector<uint8_t> plain = Bytes("artifact payload");
  auto expected_with = [&](const CryptoSettings::ArtifactKey& key) {
    std::vector<uint8_t> out(plain.size());
    EXPECT_EQ(crypto->Rc4Transform(key.data(), key.size(), plain.data(), out.data(), out.size()),
              kStatusSuccess);
    return out;
  };
  std::vector<uint8_t> out(plain.size());
  ASSERT_EQ(CryptoLib::DecryptArtifactRc4(plain.data(), out.data(), out.size()), kStatusSuccess);
  EXPECT_EQ(out, expected_with(CryptoSettings::DefaultArtifactKey()));

  CryptoSettings::ArtifactKey other{};
  for (size_t i = 0; i < other.size(); ++i) other[i] = static_cast<uint8_t>(i);
  CryptoSettings::SetArtifactKey(other);
  ASSERT_EQ(CryptoLib::DecryptArtifactRc4(plain.data(), out.data(), out.size()), kStatusSuccess);
  CryptoSettings::ResetCryptoSettings();
  EXPECT_EQ(out, expected_with(other));
  EXPECT_EQ(CryptoLib::DecryptArtifactRc4(nullptr, out.data(), out.size()),
            kStatusInvalidParameter);
}

}  // namespace
