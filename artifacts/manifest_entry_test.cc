#include "artifacts/manifest_entry.h"

#include <gtest/gtest.h>

#include <ctime>

#include "artifacts/artifact_identifiers.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"

namespace Artifacts {
namespace {

Quorvel::QuorvelMap ArtifactsObject(const std::string& json) {
  Quorvel::QuorvelMap map;
  EXPECT_EQ(map.FromJson(json, 0), kStatusSuccess) << json;
  return map;
}

constexpr char kGood[] =
    R"("relative_url": "/a/b", "decoded_sha256": "AB", "decoded_size": 12,
       "encoded_sha256": "cd", "encoded_size": 7)";

TEST(ManifestEntryTest, ParsesEachEntryOrRefusesIt) {
  struct Case {
    const char* name;
    std::string members;
    bool valid;
    CompressionAlgorithm compression;
    EncryptionAlgorithm encryption;
  };
  const std::string rc4 = kRc4Identifier;
  std::string upper_rc4 = rc4;
  for (char& c : upper_rc4) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"plain", std::string(kGood) + R"(, "compression_algorithm": "none",
        "encryption_algorithm": "none")",
       true, kCompressionNone, kEncryptionNone},
      {"zlib rc4",
       std::string(kGood) + R"(, "compression_algorithm": "zlib",
        "encryption_algorithm": ")" +
           rc4 + "\"",
       true, kCompressionZlib, kEncryptionRc4},
      {"unknown compression is valid", std::string(kGood) + R"(, "compression_algorithm": "gzip",
        "encryption_algorithm": "none")",
       true, kCompressionUnrecognised, kEncryptionNone},
      {"rc4 upper case",
       std::string(kGood) + R"(, "compression_algorithm": "none",
        "encryption_algorithm": ")" +
           upper_rc4 + "\"",
       true, kCompressionNone, kEncryptionUnrecognised},
      {"rc4 trailing space",
       std::string(kGood) + R"(, "compression_algorithm": "none",
        "encryption_algorithm": ")" +
           rc4 + " \"",
       true, kCompressionNone, kEncryptionUnrecognised},
      {"missing encryption", std::string(kGood) + R"(, "compression_algorithm": "none")", false,
       kCompressionUnrecognised, kEncryptionUnrecognised},
      {"missing url", R"("decoded_sha256": "AB", "decoded_size": 12, "encoded_sha256": "cd",
        "encoded_size": 7, "compression_algorithm": "none", "encryption_algorithm": "none")",
       false, kCompressionUnrecognised, kEncryptionUnrecognised},
      {"negative size", R"("relative_url": "/a", "decoded_sha256": "AB", "decoded_size": -1,
        "encoded_sha256": "cd", "encoded_size": 7, "compression_algorithm": "none",
        "encryption_algorithm": "none")",
       false, kCompressionUnrecognised, kEncryptionUnrecognised},
      {"fractional size", R"("relative_url": "/a", "decoded_sha256": "AB", "decoded_size": 1.5,
        "encoded_sha256": "cd", "encoded_size": 7, "compression_algorithm": "none",
        "encryption_algorithm": "none")",
       false, kCompressionUnrecognised, kEncryptionUnrecognised},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Quorvel::QuorvelMap artifacts =
        ArtifactsObject("{\"global-configuration-v1\": {" + c.members + "}}");
    const auto entry = ParseManifestEntry("global-configuration-v1", artifacts);
    ASSERT_EQ(entry != nullptr, c.valid);
    if (!entry) continue;
    EXPECT_EQ(entry->identifier, "global-configuration-v1");
    EXPECT_EQ(entry->relativeUrl, "/a/b");
    EXPECT_EQ(entry->decodedSha256, "AB");
    EXPECT_EQ(entry->decodedSize, 12u);
    EXPECT_EQ(entry->encodedSha256, "cd");
    EXPECT_EQ(entry->encodedSize, 7u);
    EXPECT_EQ(entry->compression, c.compression);
    EXPECT_EQ(entry->encryption, c.encryption);
  }
  // Missing identifier, and a value that is not an object.
  EXPECT_EQ(ParseManifestEntry("global-configuration-v1", ArtifactsObject("{}")), nullptr);
  EXPECT_EQ(ParseManifestEntry("global-configuration-v1",
                               ArtifactsObject(R"({"global-configuration-v1": "x"})")),
            nullptr);
}

TEST(ManifestEntryTest, EntriesDifferingOnlyInCompressionDiffer) {
  const auto a = MakeManifestEntry("x", "/u", "d", 1, "e", 2, kEncryptionNone, kCompressionNone);
  const auto b = MakeManifestEntry("x", "/u", "d", 1, "e", 2, kEncryptionNone, kCompressionZlib);
  const auto c = MakeManifestEntry("x", "/u", "d", 1, "e", 2, kEncryptionNone, kCompressionNone);
  EXPECT_FALSE(*a == *b);
  EXPECT_TRUE(*a == *c);
}

TEST(ArtifactIdentifiersTest, TableKindsAndRequiredFlags) {
  EXPECT_EQ(KnownArtifacts().size(), 25u);
  EXPECT_FALSE(IsArtifactRequired("diagnostic-configuration-v1"));
  EXPECT_TRUE(IsArtifactRequired("invalid-artifact-identifier"));
  EXPECT_FALSE(IsArtifactRequired("no-such-artifact"));
  EXPECT_TRUE(IsArtifactOptional("no-such-artifact"));
  EXPECT_FALSE(IsArtifactRequired("Global-Configuration-v1"));  // case-sensitive
  std::vector<std::string> user, global, invalid;
  GetArtifactIdentifiers(user, kArtifactUser);
  GetArtifactIdentifiers(global, kArtifactGlobal);
  GetArtifactIdentifiers(invalid, kArtifactInvalid);
  EXPECT_EQ(user.size(), 6u);
  EXPECT_EQ(global.size(), 18u);
  EXPECT_EQ(invalid, std::vector<std::string>{"invalid-artifact-identifier"});
  for (const std::string& id : user) EXPECT_EQ(id.rfind("endpoint-", 0), 0u) << id;
  for (const auto* list : {&MalwareArtifactIdentifiers(), &DiagnosticMalwareArtifactIdentifiers(),
                           &DeviceControlArtifactIdentifiers()}) {
    for (const std::string& id : *list) EXPECT_NE(KindOfArtifact(id), kArtifactInvalid) << id;
  }
}

TEST(ParseEtagTest, FindsTheQuotedValue) {
  struct Case {
    const char* name;
    std::string headers;
    NimboStatus status;
    std::string etag;
  };
  const Case cases[] = {
      {"crlf", "HTTP/1.1 200 OK\r\nETag: \"abc-123\"\r\nContent-Length: 3\r\n", kStatusSuccess,
       "abc-123"},
      {"any case, no space", "etag:\"v1\" \n", kStatusSuccess, "v1"},
      {"inner quotes", "Etag: \"a\"b\"\r\n", kStatusSuccess, "a\"b"},
      {"last line without white space", "HTTP/1.1 200 OK\r\nETag: \"abc\"", kStatusNotFound, ""},
      {"unquoted", "ETag: abc\r\n", kStatusNotFound, ""},
      {"empty value", "ETag: \"\"\r\n", kStatusNotFound, ""},
      {"empty", "", kStatusInvalidParameter, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string etag = "kept";
    EXPECT_EQ(ParseEtag(c.headers, etag), c.status);
    EXPECT_EQ(etag, c.status == kStatusSuccess ? c.etag : "kept");
  }
}

class UpdateAgeTest : public tktest::SandboxFixture {};

TEST_F(UpdateAgeTest, PinnedSnapshotIsItsOwnAgeAndLatestIsToday) {
  EXPECT_EQ(SaveUpdateAge(u"C:\\", "2025-03-04"), "2025-03-04");
  EXPECT_EQ(ReadLinuxFile("manifest.age"), "2025-03-04");
  const std::string today = SaveUpdateAge(u"C:\\", "latest");
  const time_t seconds =
      static_cast<time_t>(winemu::GetSystemTimeAsFileTime() / 10000000ull - 11644473600ull);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char expected[16];
  std::strftime(expected, sizeof(expected), "%Y-%m-%d", &utc);
  EXPECT_EQ(today, expected);
  EXPECT_EQ(ReadLinuxFile("manifest.age"), expected);
}

}  // namespace
}  // namespace Artifacts
