#include "rules/common_schema/orx_utilities.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "document/text/text_conversion.h"
#include "platform/api_utils.h"
#include "policy/apply/apply_test_util.h"
#include "policy/settings/process_identity.h"
#include "rules/common_schema/internal/entity_id.h"

namespace {

constexpr uint64_t kEpoch = 116444736000000000ULL;

timespec At(int64_t seconds, long nanoseconds) {
  timespec time{};
  time.tv_sec = static_cast<time_t>(seconds);
  time.tv_nsec = nanoseconds;
  return time;
}

TEST(FormatTimestampTest, LimitsOfTheFormatter) {
  struct Case {
    int64_t seconds;
    long nanoseconds;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00.000Z"},
      {0, 999999999, "1970-01-01T00:00:00.999Z"},
      {1700000000, 5000000, "2023-11-14T22:13:20.005Z"},
      {1700000000, 999999999, "2023-11-14T22:13:20.999Z"},  // cut, not rounded
      {951782400, 0, "2000-02-29T00:00:00.000Z"},
      {32535215999, 999999999, "3000-12-31T23:59:59.999Z"},  // the last formattable second
      {32535216000, 0, ""},                                  // 3001-01-01: refused
      {-1, 999999999, ""},                                   // before 1970: refused
      {-86400, 0, ""},
      {0, -1, ""},          // nanoseconds out of range
      {0, 1000000000, ""},  // would print a four-digit fraction
      {INT64_MAX / 2, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(OrxUtilities::FormatTimestamp(At(c.seconds, c.nanoseconds)), c.text);
  }
}

TEST(FormatTimestampTest, FileTimesBeforeTheEpoch) {
  EXPECT_EQ(OrxUtilities::FormatFileTime(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(OrxUtilities::FormatFileTime(kEpoch - 1), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(OrxUtilities::FormatFileTimeValue(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(OrxUtilities::FormatFileTimeValue(kEpoch - 1), "");
  EXPECT_EQ(OrxUtilities::FormatFileTimeValue(1), "");
  EXPECT_EQ(OrxUtilities::FormatFileTimeValue(kEpoch + 17000000001234567ULL),
            "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(OrxUtilities::FormatFileTime(UINT64_MAX), "");
}

class ParseTimestampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz == nullptr ? "" : tz;
    had_ = tz != nullptr;
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(ParseTimestampTest, LimitsOfTheParser) {
  constexpr int64_t k20240102 = 1704164645;  // 2024-01-02T03:04:05Z
  struct Case {
    const char* text;
    NimboStatus status;
    int64_t seconds;
    long nanoseconds;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05.5Z", kStatusSuccess, k20240102, 500000000},
      {"2024-01-02T03:04:05.1234567891Z", kStatusSuccess, k20240102, 123456789},
      {"2024-01-02T03:04:05.Z", kStatusSuccess, k20240102, 0},
      {"2024-01-02T03:04:05.000Z", kStatusSuccess, k20240102, 0},
      {"1970-01-01T00:00:00.000Z", kStatusSuccess, 0, 0},
      {"3000-12-31T23:59:59.999Z", kStatusSuccess, 32535215999, 999000000},
      {"3001-01-01T00:00:00.000Z", kStatusSuccess, -1, 0},  // beyond the conversion
      {"1969-12-31T23:59:59.000Z", kStatusSuccess, -1, 0},
      {"2024-01-02T03:04:05Z", kStatusNotFound, 0, 0},
      {"2024-01-02T03:04:05.1a3Z", kStatusInvalidInput, k20240102, 0},
      {"2024-01-02 03:04:05.5Z", kStatusNotImplemented, 0, 0},
      {"garbage.5Z", kStatusNotImplemented, 0, 0},
      {"", kStatusInvalidParameter, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    timespec out = At(0, 0);
    EXPECT_EQ(OrxUtilities::ParseTimestampPrecise(c.text, out), c.status);
    EXPECT_EQ(static_cast<int64_t>(out.tv_sec), c.seconds);
    EXPECT_EQ(out.tv_nsec, c.nanoseconds);
    int64_t seconds = 0;
    const NimboStatus whole = OrxUtilities::ParseTimestamp(c.text, seconds);
    if (c.status == kStatusInvalidInput) {
      EXPECT_EQ(whole, kStatusSuccess) << "the fraction is not read";
    } else {
      EXPECT_EQ(whole, c.status);
    }
  }
}

TEST_F(ParseTimestampTest, WithoutTheZoneTheTextIsLocalTime) {
  setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  tzset();
  timespec out{};
  ASSERT_EQ(OrxUtilities::ParseTimestampPrecise("2024-01-02T03:04:05.25", out), kStatusSuccess);
  EXPECT_EQ(static_cast<int64_t>(out.tv_sec), 1704164645 - 7200);
  EXPECT_EQ(out.tv_nsec, 250000000);
}

TEST_F(ParseTimestampTest, FileTimeAndRoundTrip) {
  uint64_t file_time = 7;
  ASSERT_EQ(OrxUtilities::ParseTimestampToFileTime("1970-01-01T00:00:00.000Z", file_time),
            kStatusSuccess);
  EXPECT_EQ(file_time, kEpoch);
  file_time = 7;
  EXPECT_EQ(OrxUtilities::ParseTimestampToFileTime("1970-01-01T00:00:00Z", file_time),
            kStatusNotFound);
  EXPECT_EQ(file_time, 7u) << "not written on failure";
  const uint64_t sample = kEpoch + 17000000001234567ULL;
  ASSERT_EQ(OrxUtilities::ParseTimestampToFileTime(OrxUtilities::FormatFileTime(sample), file_time),
            kStatusSuccess);
  EXPECT_EQ(file_time, sample - 4567) << "milliseconds survive the round trip";
}

class EntityIdTest : public ::testing::Test {
 protected:
  void TearDown() override { ProcessIdentity::SetAgentId(""); }
};

TEST_F(EntityIdTest, ShapeAndDependenceOnTheAgentId) {
  ProcessIdentity::SetAgentId("agent-a");
  std::string with_key;
  std::string without_key;
  ASSERT_EQ(OrxUtilities::MakeEntityId(4242, 0x1122334455667788ULL, 0, with_key), kStatusSuccess);
  ASSERT_EQ(OrxUtilities::MakeEntityId(4242, 0, kEpoch + 1, without_key), kStatusSuccess);
  EXPECT_EQ(with_key.size(), 22u);
  EXPECT_EQ(without_key.size(), 23u);
  EXPECT_EQ(without_key[0], '!');
  for (const char c : with_key) {
    EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << with_key;
  }
  std::string again;
  ASSERT_EQ(OrxUtilities::MakeEntityId(4242, 0x1122334455667788ULL, 0, again), kStatusSuccess);
  EXPECT_EQ(again, with_key);
  ProcessIdentity::SetAgentId("agent-b");
  ASSERT_EQ(OrxUtilities::MakeEntityId(4242, 0x1122334455667788ULL, 0, again), kStatusSuccess);
  EXPECT_NE(again, with_key);
}

// The id is fixed by its inputs: the digest of the agent id and the
// little-endian numbers, as any SHA-256 gives it.
TEST_F(EntityIdTest, DigestOfKnownInputs) {
  ProcessIdentity::SetAgentId("a");
  auto expected = [](const std::vector<uint8_t>& bytes, const char* prefix) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    std::string text;
    EXPECT_EQ(StringLib::Base64Encode(digest, 16, text), kStatusSuccess);
    return prefix + text.substr(0, 22);
  };
  std::string id;
  ASSERT_EQ(OrxUtilities::MakeEntityId(0x0102, 0x0A0B0C0D, 0, id), kStatusSuccess);
  EXPECT_EQ(id, expected({'a', 2, 1, 0, 0, 0, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0, 0}, ""));
  ASSERT_EQ(OrxUtilities::MakeEntityId(0x0102, 0, 0x33, id), kStatusSuccess);
  const uint32_t boot = WinApi::GetBootId();
  EXPECT_EQ(id, expected({'a',
                          2,
                          1,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          static_cast<uint8_t>(boot),
                          static_cast<uint8_t>(boot >> 8),
                          static_cast<uint8_t>(boot >> 16),
                          static_cast<uint8_t>(boot >> 24),
                          0x33,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0},
                         "!"));
}

// Ids already stored and sent stay what they were: known inputs give these
// ids byte for byte (inputs that fill one digest block, run over into a
// second, or fill one exactly).
TEST_F(EntityIdTest, KnownInputsGiveKnownIds) {
  const std::string uuid = "3f2a9c1e-7b4d-4e8a-9f10-2c5d6e7f8a9b";
  const struct {
    std::string agent;
    uint64_t first;
    uint64_t second;
    uint32_t boot;
    uint64_t third;
    const char* id;
  } kRows[] = {
      {"", 1, 0x1122334455667788ULL, 0, 0, "aHPtNqFu9kIBk9xVPu0ykw"},
      {uuid, 4242, 0x1122334455667788ULL, 0, 0, "woTV9BHO/umkZDSilhpGXg"},
      {uuid, 4242, 0, 0x89abcdef, 133497000000000000ULL, "!Fp97ufnrmgb2NWaEqJlD7w"},
      {std::string(100, 'x'), UINT64_MAX, UINT64_MAX, 0, 0, "a+MMcSxaY6Yf5IBtxpdPlw"},
      {"agent-a", 7, 0, 0, 0, "!0uVHL76LorOlb+HCpGH32g"},
      {std::string(44, 'y'), 0x0102, 0, 0x01020304, 0x33, "!yLn0DAqukGNePGXZAr1FSA"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.id);
    unsigned char digest[PlatformHash::kMaxDigestLength];
    ASSERT_EQ(OrxUtilities::internal::HashEntityIdInputs(HashKind::Sha256, row.agent, row.first,
                                                         row.second, row.boot, row.third, digest),
              kStatusSuccess);
    std::string id = "an older id in the way";
    ASSERT_EQ(OrxUtilities::internal::EncodeEntityId(digest, 32, row.second != 0, id),
              kStatusSuccess);
    EXPECT_EQ(id, row.id);
    if (row.second != 0) {  // no boot id in it: the whole call gives the same
      ProcessIdentity::SetAgentId(row.agent);
      ASSERT_EQ(OrxUtilities::MakeEntityId(row.first, row.second, row.third, id), kStatusSuccess);
      EXPECT_EQ(id, row.id);
    }
  }
}

// A failing step fails the call: never an empty or "!"-only id.
TEST_F(EntityIdTest, FailedStepsGiveNoId) {
  unsigned char digest[PlatformHash::kMaxDigestLength];
  EXPECT_NE(OrxUtilities::internal::HashEntityIdInputs(static_cast<HashKind>(99), "agent", 1, 0, 7,
                                                       9, digest),
            kStatusSuccess);
  EXPECT_NE(OrxUtilities::internal::HashEntityIdInputs(static_cast<HashKind>(0), "agent", 1, 0, 7,
                                                       9, digest),
            kStatusSuccess);
  std::string id = "untouched";
  const unsigned char short_digest[10] = {};
  EXPECT_EQ(OrxUtilities::internal::EncodeEntityId(short_digest, sizeof(short_digest), false, id),
            kStatusUnexpectedFailure);
  EXPECT_EQ(id, "untouched");
  EXPECT_EQ(OrxUtilities::internal::EncodeEntityId(nullptr, 32, true, id),
            kStatusUnexpectedFailure);
  EXPECT_EQ(id, "untouched");
}

// ---- Signed documents --------------------------------------------------------

std::vector<uint8_t> PemOf(const std::vector<uint8_t>& der) {
  std::string body;
  EXPECT_EQ(StringLib::Base64Encode(der.data(), der.size(), body), kStatusSuccess);
  // As the policy delivers it: the line breaks of the body are lost.
  const std::string pem = "-----BEGIN PUBLIC KEY-----\n" + body + "\n-----END PUBLIC KEY-----\n";
  return std::vector<uint8_t>(pem.begin(), pem.end());
}

class SignedDocumentTest : public ::testing::Test {
 protected:
  Quorvel::QuorvelMap Signed(const std::string& data, const std::string& signature) {
    Quorvel::QuorvelMap document;
    Quorvel::QuorvelMap section;
    EXPECT_EQ(section.SetString("data", tktest::Signer::Base64(data.data(), data.size())),
              kStatusSuccess);
    if (!signature.empty()) {
      EXPECT_EQ(section.SetString("signature", signature), kStatusSuccess);
    }
    EXPECT_EQ(document.SetMap("signed", section), kStatusSuccess);
    return document;
  }
  tktest::Signer signer_;
  tktest::Signer other_;
};

TEST_F(SignedDocumentTest, VerifiedDocumentIsHandedOut) {
  const std::string data = R"({"action":"isolate","id":7})";
  const Quorvel::QuorvelMap document = Signed(data, signer_.Sign(data));
  Quorvel::QuorvelMap out;
  ASSERT_EQ(OrxUtilities::VerifySignedDocument(PemOf(signer_.PublicKeyDer()), document, out, false),
            kStatusSuccess);
  std::string action;
  ASSERT_EQ(out.GetString("action", action), kStatusSuccess);
  EXPECT_EQ(action, "isolate");
}

// Unverified content is never handed out: every failure leaves `out` empty,
// also one that was full before.
TEST_F(SignedDocumentTest, FailuresLeaveTheDocumentEmpty) {
  // The decoders' own statuses are theirs to choose.
  constexpr NimboStatus kAnyFailure = static_cast<NimboStatus>(1);
  const std::string data = R"({"action":"isolate"})";
  const std::string good = signer_.Sign(data);
  Quorvel::QuorvelMap not_a_map;
  ASSERT_EQ(not_a_map.SetString("signed", "text"), kStatusSuccess);
  Quorvel::QuorvelMap bad_json = Signed("{not json", good);
  struct Case {
    const char* name;
    const Quorvel::QuorvelMap* document;
    std::vector<uint8_t> key;
    NimboStatus status;
  };
  const Quorvel::QuorvelMap wrong_signer = Signed(data, other_.Sign(data));
  const Quorvel::QuorvelMap tampered = Signed(R"({"action":"release"})", good);
  const Quorvel::QuorvelMap no_signature = Signed(data, "");
  const Quorvel::QuorvelMap bad_base64 = Signed(data, "%%%%");
  const Quorvel::QuorvelMap absent;
  const Quorvel::QuorvelMap fine = Signed(data, good);
  const std::vector<uint8_t> key = PemOf(signer_.PublicKeyDer());
  const std::vector<uint8_t> garbage_key = {'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y'};
  const Case cases[] = {
      {"wrong signer", &wrong_signer, key, kStatusSignatureCouldNotBeVerified},
      {"tampered data", &tampered, key, kStatusSignatureCouldNotBeVerified},
      {"empty key", &fine, {}, kStatusProvidedPublicKeyWasInvalid},
      {"unreadable key", &fine, garbage_key, kStatusProvidedPublicKeyWasInvalid},
      {"no signature", &no_signature, key, kStatusNotFound},
      {"signature not base64", &bad_base64, key, kAnyFailure},
      {"no signed section", &absent, key, kStatusInvalidInput},
      {"signed not a map", &not_a_map, key, kStatusInvalidType},
      {"data not json", &bad_json, key, kAnyFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quorvel::QuorvelMap out;
    ASSERT_EQ(out.SetString("left", "over"), kStatusSuccess);
    const NimboStatus status = OrxUtilities::VerifySignedDocument(c.key, *c.document, out, false);
    EXPECT_NE(status, kStatusSuccess);
    if (c.status != kAnyFailure) {
      EXPECT_EQ(status, c.status);
    }
    EXPECT_TRUE(out.IsEmpty());
  }
}

TEST_F(SignedDocumentTest, SkippedVerificationStillNeedsTheSignatureText) {
  const std::string data = R"({"agent":{"id":"x"}})";
  Quorvel::QuorvelMap out;
  EXPECT_EQ(OrxUtilities::VerifySignedDocument({}, Signed(data, "not-even-base64!"), out, true),
            kStatusSuccess);
  EXPECT_FALSE(out.IsEmpty());
  EXPECT_EQ(OrxUtilities::VerifySignedDocument({}, Signed(data, ""), out, true), kStatusNotFound);
  EXPECT_TRUE(out.IsEmpty());
}

TEST(ArchitectureTest, SixtyFourBitBuildIsArm64) {
  EXPECT_STREQ(Host::GetArchitecture(), "arm64");
  EXPECT_EQ(Host::GetArchitecture(), Host::GetArchitecture()) << "one text for the process";
}

}  // namespace
