#include "foundation/storage/sql_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "document/text/string_lib.h"

namespace {

constexpr NimboStatus kOk = kStatusSuccess;

TEST(SqlResultTest, TextParsesStrictDecimals) {
  struct Case {
    const char* text;
    NimboStatus u32_status;
    uint32_t u32;
    NimboStatus s32_status;
    int32_t s32;
    NimboStatus bool_status;
    bool flag;
  };
  const Case cases[] = {
      {"0", kOk, 0, kOk, 0, kOk, false},
      {"007", kStatusInvalidInput, 0, kStatusInvalidInput, 0, kStatusInvalidInput, false},
      {"-5", kStatusInvalidInput, 0, kOk, -5, kOk, true},
      {"3000000000", kOk, 3000000000u, kStatusOverflowDetected, 0, kStatusOverflowDetected, false},
      {"", kStatusInvalidParameter, 0, kStatusInvalidParameter, 0, kStatusInvalidParameter, false},
      {"12x", kStatusInvalidInput, 0, kStatusInvalidInput, 0, kStatusInvalidInput, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SqlResultText value(c.text);
    uint32_t u32 = 77;
    int32_t s32 = 77;
    bool flag = true;
    EXPECT_EQ(value.GetU32(&u32), c.u32_status);
    EXPECT_EQ(u32, c.u32_status == kOk ? c.u32 : 77u);
    EXPECT_EQ(value.GetS32(&s32), c.s32_status);
    EXPECT_EQ(s32, c.s32_status == kOk ? c.s32 : 77);
    EXPECT_EQ(value.GetBool(&flag), c.bool_status);
    EXPECT_EQ(flag, c.bool_status == kOk ? c.flag : true);
  }
  uint64_t u64 = 0;
  EXPECT_EQ(SqlResultText("18446744073709551615").GetU64(&u64), kOk);
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(SqlResultText("18446744073709551616").GetU64(&u64), kStatusOverflowDetected);
}

TEST(SqlResultTest, TextConversions) {
  double d = 1;
  EXPECT_EQ(SqlResultText("2.75").GetDouble(&d), kOk);
  EXPECT_EQ(d, 2.75);
  EXPECT_EQ(SqlResultText("abc").GetDouble(&d), kOk);
  EXPECT_EQ(d, 0.0);
  WString wide;
  EXPECT_EQ(SqlResultText("Gr\xC3\xBC\xC3\x9F"
                          "e")
                .GetWString(&wide),
            kOk);
  EXPECT_EQ(wide, u"Gr\u00FC\u00DFe");
  wide = u"kept";
  EXPECT_NE(SqlResultText("bad \xFF").GetWString(&wide), kOk);
  EXPECT_EQ(wide, u"kept");
  StringLib::Unicode unicode;
  EXPECT_EQ(SqlResultText("t\xC3\xA9").ToUnicode(&unicode), kOk);
  EXPECT_EQ(std::string(unicode.GetUtf8()), "t\xC3\xA9");

  SqlResultText taken("move me");
  std::string out;
  EXPECT_EQ(taken.TakeString(&out), kOk);
  EXPECT_EQ(out, "move me");
  EXPECT_EQ(taken.GetString(&out), kOk);
  EXPECT_EQ(out, "");
  EXPECT_EQ(taken.GetString(nullptr), kStatusInvalidParameter);
}

TEST(SqlResultTest, NumbersConvertWithClamping) {
  struct Case {
    double value;
    uint64_t u64;
    uint32_t u32;
    int32_t s32;
    bool flag;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {2.9, 2, 2, 2, true},
      {-3.7, 0, 0, -3, true},
      {5e9, 5000000000ull, 0xFFFFFFFFu, 0x7FFFFFFF, true},
      {1e30, std::numeric_limits<uint64_t>::max(), 0xFFFFFFFFu, 0x7FFFFFFF, true},
      {-1e30, 0, 0, std::numeric_limits<int32_t>::min(), true},
      {nan, 0, 0, 0, true},
      {0.0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SqlResultDouble value(c.value);
    uint64_t u64 = 1;
    uint32_t u32 = 1;
    int32_t s32 = 1;
    bool flag = !c.flag;
    EXPECT_EQ(value.GetU64(&u64), kOk);
    EXPECT_EQ(value.GetU32(&u32), kOk);
    EXPECT_EQ(value.GetS32(&s32), kOk);
    EXPECT_EQ(value.GetBool(&flag), kOk);
    EXPECT_EQ(u64, c.u64);
    EXPECT_EQ(u32, c.u32);
    EXPECT_EQ(s32, c.s32);
    EXPECT_EQ(flag, c.flag);
  }
  std::string text;
  EXPECT_EQ(SqlResultDouble(2.5).GetString(&text), kOk);
  EXPECT_EQ(text, "2.500000");

  SqlResultInteger minus_one(-1);
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  double d = 0;
  EXPECT_EQ(minus_one.GetU64(&u64), kOk);
  EXPECT_EQ(u64, 4294967295ull);
  EXPECT_EQ(minus_one.GetU32(&u32), kOk);
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_EQ(minus_one.GetDouble(&d), kOk);
  EXPECT_EQ(d, -1.0);
  WString wide;
  EXPECT_EQ(minus_one.GetWString(&wide), kOk);
  EXPECT_EQ(wide, u"-1");
}

TEST(SqlResultTest, DatesGiveFileTimeAndDayText) {
  struct Case {
    uint32_t seconds;
    uint64_t file_time;
    const char* text;
  };
  const Case cases[] = {
      {0, 116444736000000000ull, "1970-01-01"},
      {1767225599, 116444736000000000ull + 17672255990000000ull, "2025-12-31"},
      {0xFFFFFFFFu, 116444736000000000ull + 42949672950000000ull, "2106-02-07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    SqlResultDate date(c.seconds);
    FileTimeRecord file_time{};
    EXPECT_EQ(date.GetFileTime(&file_time), kOk);
    EXPECT_EQ(FileTimeRecordValue(file_time), c.file_time);
    std::string text;
    EXPECT_EQ(date.GetString(&text), kOk);
    EXPECT_EQ(text, c.text);
    WString wide;
    EXPECT_EQ(date.GetWString(&wide), kOk);
    EXPECT_EQ(wide, StringLib::ToWide(c.text));
  }
}

TEST(SqlResultTest, ConversionsAKindDoesNotOfferFail) {
  std::unique_ptr<SqlResult> values[] = {std::make_unique<SqlResultDouble>(1.0),
                                         std::make_unique<SqlResultInteger>(1),
                                         std::make_unique<SqlResultText>("1")};
  for (const auto& value : values) {
    FileTimeRecord file_time{7, 7};
    EXPECT_EQ(value->GetFileTime(&file_time), kStatusUnexpectedFailure);
    EXPECT_EQ(file_time.low_date_time, 7u);
  }
  SqlResultDate date(5);
  uint64_t u64 = 9;
  int32_t s32 = 9;
  bool flag = true;
  double d = 9;
  EXPECT_EQ(date.GetU64(&u64), kStatusUnexpectedFailure);
  EXPECT_EQ(date.GetS32(&s32), kStatusUnexpectedFailure);
  EXPECT_EQ(date.GetBool(&flag), kStatusUnexpectedFailure);
  EXPECT_EQ(date.GetDouble(&d), kStatusUnexpectedFailure);
  EXPECT_EQ(u64, 9u);
  uint32_t u32 = 0;
  EXPECT_EQ(date.GetU32(&u32), kOk);
  EXPECT_EQ(u32, 5u);
}

// The text forms agree with GetString for every kind; only a text value
// gives its text away on TakeString, and each refuses a null out-parameter.
TEST(SqlResultTest, TextFormsOfEveryKindAgree) {
  struct Case {
    std::shared_ptr<SqlResult> value;
    const char* text;
    bool taken;
  };
  const Case cases[] = {
      {std::make_shared<SqlResultDouble>(2.5), "2.500000", false},
      {std::make_shared<SqlResultInteger>(-1), "-1", false},
      {std::make_shared<SqlResultDate>(86400u), "1970-01-02", false},
      {std::make_shared<SqlResultText>("t\xC3\xA9"), "t\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WString wide;
    EXPECT_EQ(c.value->GetWString(&wide), kOk);
    EXPECT_EQ(wide, StringLib::ToWide(c.text));
    StringLib::Unicode unicode;
    EXPECT_EQ(c.value->ToUnicode(&unicode), kOk);
    EXPECT_EQ(std::string(unicode.GetUtf8()), c.text);
    EXPECT_EQ(c.value->GetWString(nullptr), kStatusInvalidParameter);
    EXPECT_EQ(c.value->ToUnicode(nullptr), kStatusInvalidParameter);
    EXPECT_EQ(c.value->TakeString(nullptr), kStatusInvalidParameter);

    std::string out;
    EXPECT_EQ(c.value->TakeString(&out), kOk);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(c.value->GetString(&out), kOk);
    EXPECT_EQ(out, c.taken ? "" : c.text);
  }
  // A conversion a kind does not offer fails before looking at the
  // out-parameter.
  EXPECT_EQ(SqlResultDouble(1.0).GetFileTime(nullptr), kStatusUnexpectedFailure);
  EXPECT_EQ(SqlResultDate(1).GetU64(nullptr), kStatusUnexpectedFailure);
}

}  // namespace
