#include "foundation/crypto_lib.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

#include "core/log_capture_test_util.h"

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
      {nullptr, 8, kStatusInvalidParameter},
      {buf, 0xFFFFFFFFull, kStatusTooBig},
      {buf, size_t{1} << 40, kStatusTooBig},
      {buf, size_t{1} << 31, kStatusExternalFailure},
      {buf, 0xFFFFFFFEull, kStatusExternalFailure},
      {buf, 0, kStatusSuccess},
      {buf, sizeof(buf), kStatusSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    tk_test::LogCapture capture;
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

}  // namespace
