#include "platform/files/zone_identifier.h"

#include <gtest/gtest.h>

#include <string>

#include "core/logging/log_capture_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"

namespace {

class ZoneIdentifierTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    PlatformFile::GetZoneIdentifierFailureCache().Clear();
  }

  void WriteStream(const std::string& file, const std::string& text) {
    WriteLinuxFile(file, "payload");
    const WString path = u"C:\\" + winemu::Utf8ToUtf16(file) + u":Zone.Identifier";
    winemu::HANDLE h = winemu::CreateFileW(path.c_str(), winemu::GENERIC_WRITE, 0, nullptr,
                                           winemu::CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, winemu::INVALID_HANDLE_VALUE);
    winemu::DWORD n = 0;
    ASSERT_TRUE(
        winemu::WriteFile(h, text.data(), static_cast<winemu::DWORD>(text.size()), &n, nullptr));
    winemu::CloseHandle(h);
  }

  static WString StreamOf(const std::string& file) {
    return u"C:\\" + winemu::Utf8ToUtf16(file) + u":Zone.Identifier";
  }
};

TEST_F(ZoneIdentifierTest, StreamsParsedIntoTheRecord) {
  const std::string big_value(17408, 'u');
  struct Case {
    const char* name;
    std::string text;
    int32_t zone;
    const char* referrer;
    const char* host;
  } cases[] = {
      {"full",
       "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://example.org/page\r\n"
       "HostUrl=https://dl.example.org/f.exe\r\n",
       3, "https://example.org/page", "https://dl.example.org/f.exe"},
      {"no-header", "ZoneId=2\r\n", 2, "preset-r", "preset-h"},
      {"no-host", "[ZoneTransfer]\r\nZoneId=4\r\nReferrerUrl=r\r\n", 4, "r", "preset-h"},
      {"local", "[ZoneTransfer]\r\nZoneId=0\r\n", 0, "preset-r", "preset-h"},
      // The last line without CR LF is truncated: a zone there is not read,
      // an address gets the mark.
      {"last-line", "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://h", 3, "preset-r",
       "https://h[TRUNCATED]"},
      {"zone-last", "[ZoneTransfer]\r\nZoneId=3", -1, "preset-r", "preset-h"},
      // Malformed zones are unknown (-1), never zone 0.
      {"empty-zone", "[ZoneTransfer]\r\nZoneId=\r\n", -1, "preset-r", "preset-h"},
      {"text-zone", "[ZoneTransfer]\r\nZoneId=abc\r\n", -1, "preset-r", "preset-h"},
      {"tail-zone", "[ZoneTransfer]\r\nZoneId=3x\r\n", -1, "preset-r", "preset-h"},
      {"huge-zone", "[ZoneTransfer]\r\nZoneId=99999999999999999999\r\n", -1, "preset-r",
       "preset-h"},
      {"wide-zone", "[ZoneTransfer]\r\nZoneId=4294967296\r\n", -1, "preset-r", "preset-h"},
      {"blank-zone", "[ZoneTransfer]\r\nZoneId= 3 \r\n", 3, "preset-r", "preset-h"},
      // A key inside another line is not a key.
      {"inner-key", "[ZoneTransfer]\r\nXHostUrl=no\r\nZoneId=1\r\n", 1, "preset-r", "preset-h"},
      {"no-keys", "[ZoneTransfer]\r\n", -1, "preset-r", "preset-h"},
      // A value cut by the read limit.
      {"over-limit", "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=" + big_value, 3, nullptr,
       "preset-h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteStream(c.name, c.text);
    ZoneIdentifierInfo info;
    info.referrerUrl = "preset-r";
    info.hostUrl = "preset-h";
    ASSERT_EQ(PlatformFile::ReadZoneIdentifier(StreamOf(c.name), info), kStatusSuccess);
    EXPECT_EQ(info.zoneId, c.zone);
    if (c.referrer != nullptr) {
      EXPECT_EQ(info.referrerUrl, c.referrer);
    } else {
      const std::string prefix = "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=";
      EXPECT_EQ(info.referrerUrl, std::string(17408 - prefix.size(), 'u') + "[TRUNCATED]");
    }
    EXPECT_EQ(info.hostUrl, c.host);
  }
}

TEST_F(ZoneIdentifierTest, TooLargeZoneLogsTheConversionFailure) {
  WriteStream("f", "ZoneId=99999999999999999999\r\n");
  tktest::LogCapture log(kLogDebug);
  ZoneIdentifierInfo info;
  info.zoneId = 7;
  ASSERT_EQ(PlatformFile::ReadZoneIdentifier(StreamOf("f"), info), kStatusSuccess);
  EXPECT_EQ(info.zoneId, -1);
  EXPECT_EQ(log.Count(kLogDebug, "std::strtol() failed to convert the zone id str to integer"), 1u);
}

TEST_F(ZoneIdentifierTest, FailuresAreRememberedForThreeSecondsAndTheExpirySlides) {
  winemu::ScopedManualClock clock;
  PlatformFile::ZoneIdentifierFailureCache& cache = PlatformFile::GetZoneIdentifierFailureCache();
  WriteLinuxFile("plain", "no stream");
  const WString path = StreamOf("plain");
  ZoneIdentifierInfo info;
  EXPECT_EQ(PlatformFile::ReadZoneIdentifier(path, info), kStatusNotFound);  // the open
  EXPECT_EQ(cache.size(), 1u);
  // The stream appears, but the path rests in the cache: refused without
  // an open, and each refusal renews the entry.
  WriteStream("plain", "ZoneId=3\r\n");
  clock->Advance(2000);
  EXPECT_EQ(PlatformFile::ReadZoneIdentifier(path, info), kStatusNotFound);
  clock->Advance(2000);
  EXPECT_EQ(PlatformFile::ReadZoneIdentifier(path, info), kStatusNotFound);
  EXPECT_EQ(info.zoneId, -1);
  clock->Advance(3001);
  ASSERT_EQ(PlatformFile::ReadZoneIdentifier(path, info), kStatusSuccess);
  EXPECT_EQ(info.zoneId, 3);
  // A success removes the path.
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_GE(cache.hits(), 3);
}

TEST_F(ZoneIdentifierTest, PathChecksAndTheirCaching) {
  PlatformFile::ZoneIdentifierFailureCache& cache = PlatformFile::GetZoneIdentifierFailureCache();
  ZoneIdentifierInfo info;
  EXPECT_EQ(PlatformFile::ReadZoneIdentifier(u"", info), kStatusInvalidParameter);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(PlatformFile::ReadZoneIdentifier(u"C:\\f:Zone.Id", info), kStatusInvalidFile);
  EXPECT_EQ(PlatformFile::ReadZoneIdentifier(u"C:\\file.exe:zone.identifier", info),
            kStatusInvalidFile);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(PlatformFile::ReadZoneIdentifier(u"C:\\missing\\f:Zone.Identifier", info),
            kStatusNotFound);
  // Capacity 256, least recently used first out.
  for (int i = 0; i < 300; ++i) {
    (void)PlatformFile::ReadZoneIdentifier(u"C:\\n" + winemu::Utf8ToUtf16(std::to_string(i)), info);
  }
  EXPECT_EQ(cache.size(), 256u);
}

TEST(FindIniValueTest, StartEndAndTruncation) {
  bool truncated = false;
  std::string_view text = "A=1\r\nB=2\r\n";
  EXPECT_EQ(PlatformFile::FindIniValue(text, "A=", truncated), "1");
  EXPECT_EQ(PlatformFile::FindIniValue(text, "B=", truncated), "2");
  EXPECT_FALSE(truncated);
  const std::string_view absent = PlatformFile::FindIniValue(text, "C=", truncated);
  EXPECT_EQ(absent.data(), nullptr);
  EXPECT_EQ(absent.size(), 0u);
  // A key not at the start and not after CR LF is not found.
  std::string_view inner = "xA=1\r\n";
  EXPECT_EQ(PlatformFile::FindIniValue(inner, "A=", truncated).data(), nullptr);
  // Without CR LF: truncated unless the last byte is zero, which is cut.
  std::string_view open_end = "A=12";
  EXPECT_EQ(PlatformFile::FindIniValue(open_end, "A=", truncated), "12");
  EXPECT_TRUE(truncated);
  truncated = false;
  const char zero_ended[] = {'A', '=', '7', '\0'};
  std::string_view zero(zero_ended, 4);
  EXPECT_EQ(PlatformFile::FindIniValue(zero, "A=", truncated), "7");
  EXPECT_FALSE(truncated);
  EXPECT_EQ(zero.size(), 3u);
  // An empty value at the end of the text is found, not absent.
  std::string_view empty_end = "A=";
  const std::string_view value = PlatformFile::FindIniValue(empty_end, "A=", truncated);
  EXPECT_NE(value.data(), nullptr);
  EXPECT_TRUE(value.empty());
}

}  // namespace
