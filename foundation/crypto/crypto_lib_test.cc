#include "foundation/crypto/crypto_lib.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "foundation/crypto/crypto_settings.h"
#include "platform/files/file.h"

namespace {

TEST(CryptoLibTest, OneInstanceForAllThreads) {
  std::vector<std::thread> threads;
  std::vector<CryptoLib*> seen(8, nullptr);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = CryptoLib::GetInstance(); });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (CryptoLib* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(&CryptoLib::Instance(), &CryptoLib::Instance());
  EXPECT_TRUE(CryptoLib::GetInstance()->IsAvailable());
}

TEST(CryptoLibTest, RandomBytesArgumentChecks) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  uint8_t buf[16] = {};
  struct Case {
    uint8_t* out;
    size_t length;
    NimboStatus status;
  } cases[] = {
      {nullptr, 8, kStatusInvalidParameter},        {buf, 0xFFFFFFFFull, kStatusTooBig},
      {buf, size_t{1} << 40, kStatusTooBig},        {buf, size_t{1} << 31, kStatusExternalFailure},
      {buf, 0xFFFFFFFEull, kStatusExternalFailure}, {buf, 0, kStatusSuccess},
      {buf, sizeof(buf), kStatusSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    tktest::LogCapture capture;
    EXPECT_EQ(crypto->RandomBytes(c.out, c.length), c.status);
    EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status"), c.status == kStatusSuccess ? 0u : 1u);
  }
}

TEST(CryptoLibTest, RandomBytesAreFreshEachTime) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  std::set<std::array<uint8_t, 16>> seen;
  for (int i = 0; i < 64; ++i) {
    std::array<uint8_t, 16> bytes{};
    ASSERT_EQ(crypto->RandomBytes(bytes.data(), bytes.size()), kStatusSuccess);
    seen.insert(bytes);
  }
  EXPECT_EQ(seen.size(), 64u);
  // Every byte position takes many values: the buffer is really written.
  std::array<uint8_t, 4096> big{};
  ASSERT_EQ(crypto->RandomBytes(big.data(), big.size()), kStatusSuccess);
  std::set<uint8_t> values(big.begin(), big.end());
  EXPECT_GT(values.size(), 200u);
}

// Sized forms refuse zero lengths and fill exactly what was asked.
TEST(CryptoLibTest, RandomBytesIntoContainers) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  std::vector<uint8_t> vec = {1, 2, 3};
  EXPECT_EQ(crypto->RandomBytesToVector(0, vec), kStatusInvalidParameter);
  EXPECT_EQ(vec.size(), 3u);
  EXPECT_EQ(crypto->RandomBytesToVector(size_t{1} << 31, vec), kStatusExternalFailure);
  EXPECT_EQ(crypto->RandomBytesToVector(0xFFFFFFFFull, vec), kStatusTooBig);
  EXPECT_EQ(vec.size(), 3u) << "a refused length must not be allocated";
  ASSERT_EQ(crypto->RandomBytesToVector(100, vec), kStatusSuccess);
  EXPECT_EQ(vec.size(), 100u);

  Buffer buffer("abc");
  EXPECT_EQ(crypto->RandomBytesToBuffer(0, buffer), kStatusInvalidParameter);
  EXPECT_EQ(buffer.View(), "abc");
  EXPECT_EQ(crypto->RandomBytesToBuffer(0x80000000u, buffer), kStatusExternalFailure);
  ASSERT_EQ(crypto->RandomBytesToBuffer(64, buffer), kStatusSuccess);
  EXPECT_EQ(buffer.Size(), 64u);

  Buffer key("old");
  Buffer iv;
  ASSERT_EQ(crypto->GenerateAesKeyAndIv(key, iv), kStatusSuccess);
  EXPECT_EQ(key.Size(), 32u);
  EXPECT_EQ(iv.Size(), 16u);
  Buffer key2;
  Buffer iv2;
  ASSERT_EQ(crypto->GenerateAesKeyAndIv(key2, iv2), kStatusSuccess);
  EXPECT_NE(key.View(), key2.View());
  EXPECT_NE(iv.View(), iv2.View());
}

TEST(CryptoLibTest, ErrorTextDrainsTheThreadQueueOldestFirst) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  ERR_clear_error();
  EXPECT_EQ(crypto->GetErrorText(), "");
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);
  EXPECT_EQ(crypto->GetErrorText(), "bad decrypt. unsupported cipher");
  EXPECT_EQ(crypto->GetErrorText(), "") << "the errors are taken off the queue";
  // Another thread's errors are not reported here.
  std::thread([] { ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT); }).join();
  EXPECT_EQ(CryptoLib::LastErrorText(), "");
}

TEST(CryptoLibTest, Pbkdf2KnownAnswersAndArgumentChecks) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  // RFC 6070: "password"/"salt", 1 and 2 iterations, SHA-1, 20 bytes.
  const uint8_t salt[] = {'s', 'a', 'l', 't'};
  struct Known {
    HashKind hash;
    size_t iterations;
    std::vector<uint8_t> expected;
  } known[] = {
      {HashKind::Sha1, 1, {0x0c, 0x60, 0xc8, 0x0f, 0x96, 0x1f, 0x0e, 0x71, 0xf3, 0xa9,
                           0xb5, 0x24, 0xaf, 0x60, 0x12, 0x06, 0x2f, 0xe0, 0x37, 0xa6}},
      {HashKind::Sha1, 2, {0xea, 0x6c, 0x01, 0x4d, 0xc7, 0x2d, 0x6f, 0x8c, 0xcd, 0x1e,
                           0xd9, 0x2a, 0xce, 0x1d, 0x41, 0xf0, 0xd8, 0xde, 0x89, 0x57}},
      // SHA-256, 1 iteration, 32 bytes.
      {HashKind::Sha256, 1, {0x12, 0x0f, 0xb6, 0xcf, 0xfc, 0xf8, 0xb3, 0x2c, 0x43, 0xe7, 0x22,
                             0x52, 0x56, 0xc4, 0xf8, 0x37, 0xa8, 0x65, 0x48, 0xc9, 0x2c, 0xcc,
                             0x35, 0x48, 0x08, 0x05, 0x98, 0x7c, 0xb7, 0x0b, 0xe1, 0x7b}},
  };
  for (const Known& k : known) {
    SCOPED_TRACE(static_cast<int>(k.hash));
    std::vector<uint8_t> out(k.expected.size());
    ASSERT_EQ(crypto->Pbkdf2("password", 8, salt, 4, k.hash, k.iterations, out.data(),
                             static_cast<int>(out.size())),
              kStatusSuccess);
    EXPECT_EQ(out, k.expected);
  }

  uint8_t out[32];
  struct Case {
    const char* password;
    size_t password_length;
    const uint8_t* salt;
    int salt_length;
    uint32_t hash;
    size_t iterations;
    uint8_t* out;
    int out_length;
    NimboStatus status;
    bool logs_unknown_hash;
  } cases[] = {
      {nullptr, 8, salt, 4, 3, 1, out, 32, kStatusInvalidParameter, false},
      {"password", 8, nullptr, 4, 3, 1, out, 32, kStatusInvalidParameter, false},
      {"password", 8, salt, 4, 3, 1, nullptr, 32, kStatusInvalidParameter, false},
      {"password", 0, salt, 4, 3, 1, out, 32, kStatusInvalidParameter, false},
      {"password", 8, salt, 4, 5, 1, out, 32, kStatusInvalidParameter, true},
      {"password", 8, salt, 4, 0, 1, out, 32, kStatusInvalidParameter, true},
      // Values that do not fit the library's int arguments are refused.
      {"password", 8, salt, 4, 3, size_t{1} << 32, out, 32, kStatusInvalidParameter, false},
      {"password", 8, salt, -1, 3, 1, out, 32, kStatusInvalidParameter, false},
      {"password", 8, salt, 4, 3, 1, out, 0, kStatusInvalidParameter, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    tktest::LogCapture capture;
    EXPECT_EQ(crypto->Pbkdf2(c.password, c.password_length, c.salt, c.salt_length,
                             static_cast<HashKind>(c.hash), c.iterations, c.out, c.out_length),
              c.status);
    EXPECT_EQ(capture.Count(kLogError, "Unknown Hash Algorithm"), c.logs_unknown_hash ? 1u : 0u);
    EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status"), 1u);
  }
}

// With the instance pointer cleared, the static functions answer -165 and
// touch nothing.
TEST(CryptoLibTest, StaticFunctionsWithoutAnInstance) {
  CryptoLib* saved = CryptoLib::Instance();
  CryptoLib::Instance() = nullptr;
  uint8_t in[4] = {1, 2, 3, 4};
  uint8_t out[4] = {};
  NimboStatus rc4 = CryptoLib::DecryptArtifactRc4(in, out, sizeof(in));
  Vantrell::File none;
  NimboStatus scramble = CryptoLib::ScrambleFileForQuarantine(none, nullptr, u"C:\\nothing");
  NimboStatus verify = CryptoLib::VerifySignaturePem("pem", Buffer("d"), Buffer("s"));
  std::string text = CryptoLib::LastErrorText();
  CryptoLib::Instance() = saved;
  EXPECT_EQ(rc4, kStatusAnExpectedGoodPointerWasInvalid);
  EXPECT_EQ(scramble, kStatusAnExpectedGoodPointerWasInvalid);
  EXPECT_EQ(verify, kStatusAnExpectedGoodPointerWasInvalid);
  EXPECT_EQ(text, "Error: Invalid pointer");
  EXPECT_EQ(out[0], 0);
}

TEST(CryptoSettingsTest, ScrambleKeyLimitsAndReset) {
  EXPECT_EQ(CryptoSettings::GetQuarantineScrambleKey().size(), 7u);
  EXPECT_EQ(CryptoSettings::SetQuarantineScrambleKey(""), kStatusInvalidParameter);
  EXPECT_EQ(CryptoSettings::SetQuarantineScrambleKey(std::string(1025, 'k')),
            kStatusInvalidParameter);
  EXPECT_EQ(CryptoSettings::GetQuarantineScrambleKey(),
            CryptoSettings::kDefaultQuarantineScrambleKey);
  ASSERT_EQ(CryptoSettings::SetQuarantineScrambleKey(std::string(1024, 'k')), kStatusSuccess);
  CryptoSettings::ArtifactKey key{};
  key[0] = 9;
  CryptoSettings::SetArtifactKey(key);
  EXPECT_EQ(CryptoSettings::GetArtifactKey(), key);
  CryptoSettings::ResetCryptoSettings();
  EXPECT_EQ(CryptoSettings::GetQuarantineScrambleKey(),
            CryptoSettings::kDefaultQuarantineScrambleKey);
  EXPECT_EQ(CryptoSettings::GetArtifactKey(), CryptoSettings::DefaultArtifactKey());
}

}  // namespace
