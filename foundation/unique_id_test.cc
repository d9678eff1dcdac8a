#include "foundation/unique_id.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/crypto_lib.h"
#include "foundation/internal/crypto_lib_impl.h"

namespace {

using UniqueId::internal::Encode;
using UniqueId::internal::FillRandom;
using UniqueId::internal::kAlphabet;
using UniqueId::internal::MakeProcessPart;
using UniqueId::internal::ProcessPart;
using UniqueId::internal::RandomSource;

bool AllInAlphabet(const std::string& id) {
  return id.find_first_not_of(kAlphabet) == std::string::npos;
}

TEST(UniqueIdTest, AlphabetAscendsInByteOrder) {
  ASSERT_EQ(std::strlen(kAlphabet), 64u);
  for (int i = 1; i < 64; ++i) EXPECT_LT(kAlphabet[i - 1], kAlphabet[i]);
}

TEST(UniqueIdTest, ConsecutiveIdentifiersShareThePrefixAndAscend) {
  const std::string first = UniqueId::Generate();
  const std::string second = UniqueId::Generate();
  ASSERT_EQ(first.size(), 24u);
  ASSERT_EQ(second.size(), 24u);
  EXPECT_TRUE(AllInAlphabet(first));
  EXPECT_TRUE(AllInAlphabet(second));
  EXPECT_EQ(first.substr(0, 16), second.substr(0, 16));
  EXPECT_NE(first.substr(16), second.substr(16));
  EXPECT_LT(first, second);
}

// The last eight characters read back as the 48-bit counter.
uint64_t CounterOf(const std::string& id) {
  uint64_t value = 0;
  for (size_t i = 16; i < 24; ++i) {
    value = (value << 6) | static_cast<uint64_t>(std::strchr(kAlphabet, id[i]) - kAlphabet);
  }
  return value;
}

// Identifiers made one after another on one thread carry counters one
// apart, whatever digits of the counter change (6-bit carries included).
TEST(UniqueIdTest, ConsecutiveIdentifiersCountByOne) {
  std::string previous = UniqueId::Generate();
  for (int i = 0; i < 5000; ++i) {
    const std::string next = UniqueId::Generate();
    ASSERT_EQ(CounterOf(next), CounterOf(previous) + 1) << previous << " " << next;
    ASSERT_EQ(next.substr(0, 16), previous.substr(0, 16));
    previous = next;
  }
}

TEST(UniqueIdTest, ThreadsGetDistinctIdentifiersOfOneProcess) {
  std::mutex lock;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 2000; ++i) mine.push_back(UniqueId::Generate());
      std::lock_guard<std::mutex> hold(lock);
      ids.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 16000u);
  const std::string prefix = ids.begin()->substr(0, 16);
  for (const auto& id : ids) ASSERT_EQ(id.substr(0, 16), prefix);
}

TEST(UniqueIdTest, EncodingOfKnownBytes) {
  struct Case {
    ProcessPart part;
    uint64_t counter;
    const char* expected;
  } cases[] = {
      {{{0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}}, 1, "+++++++++++++++++++++++/"},
      {{{0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}}, 64, "++++++++++++++++++++++/+"},
      // The counter part wraps after 2^48 identifiers.
      {{{0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}}, uint64_t{1} << 48, "++++++++++++++++++++++++"},
      {{{0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
       (uint64_t{1} << 48) + 1,
       "+++++++++++++++++++++++/"},
      {{{0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
       (uint64_t{1} << 48) - 1,
       "++++++++++++++++zzzzzzzz"},
      // 01 02 03 -> 6-bit values 0, 16, 8, 3.
      {{{1, 2, 3, 0xFF}, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0}}, 0, "+E61zzzz++++++++++++++++"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Encode(c.part, c.counter), c.expected);
  }
}

TEST(UniqueIdTest, ProcessPartTakesTheTimeStampAndMixesTheRandomBytes) {
  const RandomSource fixed = [](uint8_t* out, size_t length) {
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
    return true;
  };
  std::srand(7);
  const uint64_t high = static_cast<uint64_t>(std::rand());
  const uint64_t low = static_cast<uint64_t>(std::rand());
  std::srand(7);
  const ProcessPart part = MakeProcessPart(0x123456789ull, {fixed});
  const uint8_t expected_time[4] = {0x23, 0x45, 0x67, 0x89};
  EXPECT_EQ(std::memcmp(part.time_stamp, expected_time, 4), 0);
  const uint64_t mixed = 0xA7A6A5A4A3A2A1A0ull ^ ((high << 32) | low);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(part.random[i], static_cast<uint8_t>(mixed >> (8 * i))) << i;
  }
}

TEST(UniqueIdTest, AFailingSourceFallsBackToTheNext) {
  int calls_after = 0;
  const RandomSource failing = [](uint8_t* out, size_t length) {
    std::memset(out, 0x11, length / 2);  // a half-written buffer must not survive
    return false;
  };
  const RandomSource working = [&](uint8_t* out, size_t length) {
    ++calls_after;
    std::memset(out, 0xAB, length);
    return true;
  };
  uint8_t bytes[8] = {};
  EXPECT_EQ(FillRandom(bytes, sizeof(bytes), {failing, working}), 1u);
  EXPECT_EQ(calls_after, 1);
  for (uint8_t b : bytes) EXPECT_EQ(b, 0xAB);

  // Every source failing still gives bytes that differ from call to call.
  uint8_t a[8] = {}, b[8] = {};
  EXPECT_EQ(FillRandom(a, sizeof(a), {failing, failing}), 2u);
  EXPECT_EQ(FillRandom(b, sizeof(b), {}), 0u);
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
}

// The real service with a random generator that fails.
class FailingCrypto : public foundation_internal::OpenSslCryptoLib {
 public:
  NimboStatus RandomBytes(uint8_t* out, size_t length) override {
    ++calls;
    std::memset(out, 0, length);
    return kStatusExternalFailure;
  }
  int calls = 0;
};

TEST(UniqueIdTest, DefaultSourcesCheckTheCryptoServiceStatus) {
  FailingCrypto failing;
  CryptoLib* const real = CryptoLib::Instance();
  const auto sources = UniqueId::internal::DefaultRandomSources();
  uint8_t bytes[8];
  CryptoLib::Instance() = &failing;
  const size_t used_with_failure = FillRandom(bytes, sizeof(bytes), sources);
  CryptoLib::Instance() = nullptr;
  const size_t used_without_service = FillRandom(bytes, sizeof(bytes), sources);
  CryptoLib::Instance() = real;
  EXPECT_EQ(failing.calls, 1);
  EXPECT_EQ(used_with_failure, 1u);  // the kernel's generator
  EXPECT_EQ(used_without_service, 1u);
  EXPECT_EQ(FillRandom(bytes, sizeof(bytes), sources), 0u);
  // Two process parts from working sources differ in their random bytes.
  const ProcessPart p1 = MakeProcessPart(1, sources);
  const ProcessPart p2 = MakeProcessPart(1, sources);
  EXPECT_NE(std::memcmp(p1.random, p2.random, 8), 0);
}

}  // namespace
