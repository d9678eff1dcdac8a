// Tests of the value kinds: the getters' conversion tables, String slices and
// base64, Clone and Clear, DataSize and the Vector members.
#include "document/values/quorvel_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/logging/log_capture_test_util.h"
#include "document/utf/unicode.h"
#include "document/values/quorvel_map.h"

namespace Quorvel {
namespace {

// Checks the document value kinds through their common interface: what each getter converts or
// refuses, who owns a string's text, and what Clone, Clear and DataSize do. The getter tests are
// tables of value, status and result, walked by index so that a failing row is named in the trace.
// Outputs mostly start from a marker, because a refusal has to leave the caller's variable as it
// was. The later tests follow shared storage through reference counts and through writes made
// before and after a copy, so the order of their steps matters.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kS64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kS64Min = std::numeric_limits<int64_t>::min();
constexpr NimboStatus kOk = kStatusSuccess;
constexpr NimboStatus kType = kStatusInvalidType;

QuorvelValue Text(std::string text) { return MakeString(std::move(text), true); }

TEST(QuorvelValueLayout, ValuesStaySmall) {
  // The exact sizes depend on the pointer width and the standard library's string and shared
  // pointer layouts, so a new toolchain can change them as well as a new field.
  EXPECT_EQ(sizeof(QuorvelString), 48u);
  EXPECT_EQ(sizeof(QuorvelU64), 24u);
  EXPECT_LE(sizeof(QuorvelBool), 16u);
  EXPECT_EQ(sizeof(QuorvelMap), 32u);
  EXPECT_EQ(sizeof(QuorvelMap::Entry), 48u);
}

TEST(QuorvelValueKinds, TagsAndIsNull) {
  const struct {
    QuorvelValue value;
    ValueType type;
  } cases[] = {
      {MakeNull(), ValueType::Null},      {MakeBool(true), ValueType::Bool},
      {MakeU64(1), ValueType::U64},       {MakeS64(-1), ValueType::S64},
      {MakeDouble(1), ValueType::Double}, {Text("x"), ValueType::String},
      {MakeVector(), ValueType::Vector},  {MakeMap(QuorvelMap()), ValueType::Map},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value->TypeTag());
    EXPECT_EQ(c.value->Type(), c.type);
    // IsNull answers with a status, not a bool: success for the null kind and the invalid-type
    // status for the others.
    EXPECT_EQ(c.value->IsNull(), c.type == ValueType::Null ? kOk : kType);
  }
}

// ---- Getter conversion tables -------------------------------------------

struct U64Case {
  QuorvelValue value;
  NimboStatus status;
  // Read only in rows whose status is kOk; refused rows carry a 0 that is not compared.
  uint64_t expected;
};

// Doubles must be whole and in range, so 3.5 is refused, while text is read as far as it is a
// number, so "1.5" gives 1. A text prefix picks the base: "0x1F" is 1 * 16 + 15 = 31 and "010" is
// octal 8. A minus sign in text wraps, so "-1" gives the largest value, though the signed value -1
// is refused. ".0" is accepted as a whole number and ".5" is not.
TEST(QuorvelValueGetters, GetU64Table) {
  const U64Case cases[] = {
      {MakeU64(kU64Max), kOk, kU64Max},
      {MakeS64(5), kOk, 5},
      {MakeS64(-1), kType, 0},
      {MakeDouble(3.0), kOk, 3},
      {MakeDouble(3.5), kType, 0},
      {MakeDouble(-0.0), kOk, 0},
      {MakeDouble(-1.0), kType, 0},
      {MakeDouble(kNaN), kType, 0},
      {MakeDouble(18446744073709551616.0), kOk, kU64Max},  // 2^64 saturates
      {MakeDouble(1e20), kType, 0},
      {MakeDouble(std::numeric_limits<double>::infinity()), kType, 0},
      {Text("0x1F"), kOk, 31},
      {Text("010"), kOk, 8},
      {Text("12abc"), kOk, 12},
      {Text("1.5"), kOk, 1},
      {Text("-1"), kOk, kU64Max},
      {Text("  +7"), kOk, 7},
      {Text(".0"), kOk, 0},
      {Text(".5"), kType, 0},
      {Text("18446744073709551616"), kOk, kU64Max},
      {Text("18446744073709551617"), kOk, kU64Max},  // the nearest double is 2^64
      {Text("36893488147419103232"), kType, 0},      // 2^65
      {Text(""), kType, 0},
      {Text("abc"), kType, 0},
      {MakeBool(true), kType, 0},
      {MakeNull(), kType, 0},
      {MakeVector(), kType, 0},
      {MakeMap(QuorvelMap()), kType, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // 4242 is no row's expected result, so a refusal that stored something, even 0, would show.
    uint64_t out = 4242;
    EXPECT_EQ(cases[i].value->GetU64(out), cases[i].status);
    EXPECT_EQ(out, cases[i].status == kOk ? cases[i].expected : 4242u);
  }
}

// 2^63 is one more than the largest signed value, yet both the double and the text saturate to
// that maximum. The unsigned integer maximum is refused instead of clamped. -2^63 fits exactly and
// needs no saturation.
TEST(QuorvelValueGetters, GetS64Table) {
  const struct {
    QuorvelValue value;
    NimboStatus status;
    int64_t expected;
  } cases[] = {
      {MakeU64(kU64Max), kType, 0},
      {MakeU64(static_cast<uint64_t>(kS64Max)), kOk, kS64Max},
      {MakeS64(kS64Min), kOk, kS64Min},
      {MakeDouble(-3.0), kOk, -3},
      {MakeDouble(9223372036854775808.0), kOk, kS64Max},  // 2^63 saturates
      {MakeDouble(-9223372036854775808.0), kOk, kS64Min},
      {MakeDouble(0.5), kType, 0},
      {MakeDouble(kNaN), kType, 0},
      {Text("-0x10"), kOk, -16},
      {Text("-9223372036854775808"), kOk, kS64Min},
      {Text("9223372036854775808"), kOk, kS64Max},  // fallback: 2^63 saturated
      {Text("-5.0"), kOk, -5},
      {Text("-"), kType, 0},
      {MakeBool(false), kType, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    int64_t out = 4242;
    EXPECT_EQ(cases[i].value->GetS64(out), cases[i].status);
    EXPECT_EQ(out, cases[i].status == kOk ? cases[i].expected : 4242);
  }
}

// The largest unsigned value has 64 significant bits and a double holds 53, so it rounds up to
// 2^64. Text in exponent form is refused here, although "-0.25" is read. Boolean text must be
// exactly "true" or "false", and the number 1 does not count as true.
TEST(QuorvelValueGetters, GetDoubleAndBoolTables) {
  const struct {
    QuorvelValue value;
    NimboStatus status;
    double expected;
  } doubles[] = {
      {MakeU64(kU64Max), kOk, 18446744073709551616.0},
      {MakeS64(-1), kOk, -1.0},
      {MakeDouble(2.5), kOk, 2.5},
      {Text("-0.25"), kOk, -0.25},
      {Text("1e5"), kType, 0},
      {Text(""), kType, 0},
      {MakeBool(true), kType, 0},
  };
  for (size_t i = 0; i < std::size(doubles); ++i) {
    SCOPED_TRACE(i);
    double out = 42;
    EXPECT_EQ(doubles[i].value->GetDouble(out), doubles[i].status);
    // Exact comparison works because the expected values, such as 2.5, -0.25 and 2^64, are all
    // exact in binary.
    EXPECT_EQ(out, doubles[i].status == kOk ? doubles[i].expected : 42);
  }
  const struct {
    QuorvelValue value;
    NimboStatus status;
    bool expected;
  } bools[] = {
      {MakeBool(true), kOk, true},  {Text("true"), kOk, true}, {Text("false"), kOk, false},
      {Text("True"), kType, false}, {Text("1"), kType, false}, {MakeU64(1), kType, false},
  };
  for (size_t i = 0; i < std::size(bools); ++i) {
    SCOPED_TRACE(i);
    // Starting from true makes the "false" row prove that the getter stored its result. A bool has
    // no spare marker value, so refused rows check only the status.
    bool out = true;
    EXPECT_EQ(bools[i].value->GetBool(out), bools[i].status);
    if (bools[i].status == kOk) {
      EXPECT_EQ(out, bools[i].expected);
    }
  }
}

TEST(QuorvelValueGetters, GetStringTableAndNoTraceForKindsWithoutText) {
  const struct {
    QuorvelValue value;
    NimboStatus status;
    const char* expected;
  } cases[] = {
      {MakeBool(true), kOk, "true"},
      {MakeBool(false), kOk, "false"},
      {MakeU64(kU64Max), kOk, "18446744073709551615"},
      {MakeS64(kS64Min), kOk, "-9223372036854775808"},
      {MakeDouble(1.5), kOk, "1.500000"},
      {Text("x\0y"), kOk, "x"},
      {MakeNull(), kType, nullptr},
      {MakeVector(), kType, nullptr},
      {MakeMap(QuorvelMap()), kType, nullptr},
  };
  // Created after the table, so the count covers the getter calls and not the building of the
  // values.
  tktest::LogCapture log;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::string out = "before";
    EXPECT_EQ(cases[i].value->GetString(out), cases[i].status);
    // A null expected text marks a refused row, where the earlier content must survive.
    EXPECT_EQ(out, cases[i].expected != nullptr ? cases[i].expected : "before");
  }
  EXPECT_EQ(log.Count(kLogTrace, "Cleanup status"), 0u);
}

// ---- String: slices, base64, clone and clear ----------------------------

TEST(QuorvelString, SliceIsReadInPlaceUntilReadAsString) {
  auto owner = std::make_shared<std::string>("shared input text");
  // Offset 7 skips "shared ", so the five bytes are "input".
  StringSlice slice(owner, owner->data() + 7, 5);
  QuorvelValue value;
  QuorvelString::FromSlice(value, std::move(slice), false);
  // Reading the slice after the move is deliberate: FromSlice must take both the pointer and the
  // owner out of it.
  EXPECT_EQ(slice.data, nullptr);
  EXPECT_EQ(slice.owner, nullptr);
  auto& text = static_cast<QuorvelString&>(*value);
  EXPECT_TRUE(text.HoldsSlice());
  // One reference is this test's and one is the value's; a third would mean that the slice had
  // kept its share.
  EXPECT_EQ(owner.use_count(), 2);
  EXPECT_EQ(text.DataSize(), 5u);
  std::string json;
  ASSERT_EQ(text.SerializeJson(json), kOk);
  EXPECT_EQ(json, "\"input\"");
  // Serialising must not turn the slice into owned text, so the shared input is still referenced
  // here.
  EXPECT_TRUE(text.HoldsSlice());

  // Cloning makes the source own its text too.
  QuorvelValue copy;
  ASSERT_EQ(text.Clone(copy), kOk);
  EXPECT_FALSE(text.HoldsSlice());
  EXPECT_FALSE(static_cast<QuorvelString&>(*copy).HoldsSlice());
  // Back to 1 because neither the source nor the copy refers to the input any longer.
  EXPECT_EQ(owner.use_count(), 1);
  std::string out;
  ASSERT_EQ(copy->GetString(out), kOk);
  EXPECT_EQ(out, "input");
  // The false given to FromSlice has to survive both the change to owned text and the clone.
  EXPECT_FALSE(static_cast<QuorvelString&>(*copy).needsEscape);
}

TEST(QuorvelString, GettersReleaseTheSlice) {
  auto owner = std::make_shared<std::string>("42");
  QuorvelValue value;
  QuorvelString::FromSlice(value, StringSlice(owner, owner->data(), 2), false);
  uint64_t number = 0;
  // Even a numeric getter makes the value own its text, so a read through this interface changes
  // the object and drops the count from 2 to 1.
  ASSERT_EQ(value->GetU64(number), kOk);
  EXPECT_EQ(number, 42u);
  EXPECT_EQ(owner.use_count(), 1);
}

TEST(QuorvelString, MovedTextLeavesCallerEmptyAndClearResets) {
  // A hundred characters exceed the in-object buffer of common std::string implementations, so the
  // move hands over a heap block.
  std::string text(100, 'a');
  QuorvelString value(std::move(text), false);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(value.DataSize(), 100u);
  EXPECT_EQ(value.Clear(), kOk);
  EXPECT_EQ(value.View(), "");
  // The value was built with false, so Clear has to set the flag back to true as well as empty the
  // text.
  EXPECT_TRUE(value.needsEscape);
}

TEST(QuorvelString, Base64RoundTripAndRefusals) {
  QuorvelValue value;
  QuorvelString::FromBinary(value, Buffer(std::string_view("abc")));
  // Three bytes fill exactly four base64 characters, so no padding appears.
  EXPECT_EQ(static_cast<QuorvelString&>(*value).View(), "YWJj");
  Buffer bytes;
  ASSERT_EQ(value->GetBinary(bytes), kOk);
  EXPECT_EQ(bytes.View(), "abc");

  // In order: a length that is not a multiple of four, padding in the second place, a character
  // after padding within a group, padding that opens a group with more text behind it, and a
  // character outside the alphabet.
  const char* refused[] = {"YWJ", "Y=Jj", "YW=j", "YWJj=AAA", "YW!j"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    Buffer out(std::string_view("keep"));
    EXPECT_EQ(Text(text)->GetBinary(out), kType);
    EXPECT_EQ(out.View(), "keep");
  }
  Buffer empty_out(std::string_view("x"));
  // Empty text is valid base64 for no bytes, so it succeeds and replaces the old content, unlike
  // the refusals above.
  ASSERT_EQ(Text("")->GetBinary(empty_out), kOk);
  EXPECT_TRUE(empty_out.Empty());
  EXPECT_EQ(MakeU64(1)->GetBinary(empty_out), kType);
}

TEST(QuorvelString, FromBinaryOfEmptyAndStoragelessBuffers) {
  tktest::LogCapture log;
  QuorvelValue value;
  QuorvelString::FromBinary(value, Buffer());
  EXPECT_EQ(static_cast<QuorvelString&>(*value).View(), "");
  EXPECT_EQ(log.Count(kLogError, "Failed to convert data to base64"), 0u);
  Buffer released;
  // A released buffer has no storage, which FromBinary treats as a failed conversion, while a
  // default buffer is simply empty. Both yield empty text, so only the error count tells them
  // apart.
  released.Release();
  QuorvelString::FromBinary(value, released);
  EXPECT_EQ(static_cast<QuorvelString&>(*value).View(), "");
  EXPECT_EQ(log.Count(kLogError, "Failed to convert data to base64"), 1u);
}

// ---- Clone, Clear, DataSize over kinds ------------------------------------

TEST(QuorvelValueClone, ScalarsCopyAndClearResets) {
  QuorvelValue values[] = {MakeNull(),  MakeBool(true),  MakeU64(7),
                           MakeS64(-7), MakeDouble(2.5), Text("t")};
  for (QuorvelValue& value : values) {
    SCOPED_TRACE(value->TypeTag());
    QuorvelValue copy;
    ASSERT_EQ(value->Clone(copy), kOk);
    ASSERT_NE(copy, nullptr);
    // The clone must be a separate object, or clearing the source below would clear it too.
    EXPECT_NE(copy.get(), value.get());
    EXPECT_EQ(copy->Type(), value->Type());
    EXPECT_EQ(copy->Compare(*value), 0);
    // Clearing comes after the comparison, since a cleared 7 becomes 0 and would no longer equal
    // its copy.
    EXPECT_EQ(value->Clear(), kOk);
  }
  // Starts at 1 so that the 0 read back must come from the getter.
  uint64_t u = 1;
  ASSERT_EQ(values[2]->GetU64(u), kOk);
  EXPECT_EQ(u, 0u);
  bool b = true;
  ASSERT_EQ(values[1]->GetBool(b), kOk);
  EXPECT_FALSE(b);
}

TEST(QuorvelValueDataSize, SizesPerKind) {
  auto vector = std::make_shared<QuorvelVector>();
  vector->Append(MakeU64(1));
  vector->Append(Text("abc"));
  vector->Append(MakeBool(false));
  QuorvelMap map;
  (void)map.SetValue("list", vector);
  (void)map.SetNull("n");
  EXPECT_EQ(MakeNull()->DataSize(), 1u);
  EXPECT_EQ(MakeDouble(1)->DataSize(), 8u);
  // The elements alone count: 8 for the integer, 3 for "abc" and 1 for the bool.
  EXPECT_EQ(vector->DataSize(), 12u);
  // Keys count by their length: "list" is 4 and its vector 12, then "n" is 1 and its null 1, 18 in
  // all.
  EXPECT_EQ(map.DataSize(), 4u + 12u + 1u + 1u);
}

// ---- Vector members -----------------------------------------------------

TEST(QuorvelVectorMembers, IndexAccessAndDeepClone) {
  QuorvelVector vector;
  (void)vector.AppendStringMoved(std::string("a"), false);
  QuorvelMap inner;
  (void)inner.SetU64("x", 1);
  ASSERT_EQ(vector.AppendMap(inner), kOk);
  // AppendMap takes the contents over, leaving the caller an empty map that can be filled again.
  EXPECT_TRUE(inner.IsEmpty());
  (void)inner.SetU64("y", 2);  // independent of the appended map now

  QuorvelAbstract* element = nullptr;
  // With two elements, index 2 is the first one out of range.
  EXPECT_EQ(vector.GetAt(2, element), kStatusOutOfRange);
  ASSERT_EQ(vector.GetAt(0, element), kOk);
  EXPECT_EQ(element->Type(), ValueType::String);
  std::string text;
  EXPECT_EQ(vector.GetStringAt(5, text), kStatusOutOfRange);
  EXPECT_EQ(vector.GetStringAt(1, text), kType);

  QuorvelMap shared;
  EXPECT_EQ(vector.GetMapAt(0, shared), kType);
  EXPECT_EQ(vector.GetMapAt(9, shared), kStatusOutOfRange);
  // GetMapAt gives a handle on the stored map and not a copy, so writes through it change the
  // vector.
  ASSERT_EQ(vector.GetMapAt(1, shared), kOk);
  EXPECT_FALSE(shared.HasKey("y"));
  (void)shared.SetU64("z", 3);  // lands in the vector's map

  QuorvelValue copy;
  ASSERT_EQ(vector.Clone(copy), kOk);
  (void)shared.SetU64("w", 4);
  QuorvelMap copied;
  ASSERT_EQ(static_cast<QuorvelVector&>(*copy).GetMapAt(1, copied), kOk);
  // "z" was written before the clone and "w" after it, so finding only "z" shows that nested maps
  // are copied and not shared.
  EXPECT_TRUE(copied.HasKey("z"));
  EXPECT_FALSE(copied.HasKey("w"));

  std::vector<std::string> texts{"before"};
  EXPECT_EQ(vector.GetStrings(texts), kType);
  // GetStrings adds to the caller's list, and the text gathered before the map element caused the
  // refusal stays there.
  EXPECT_EQ(texts, (std::vector<std::string>{"before", "a"}));
  EXPECT_EQ(vector.Clear(), kOk);
  EXPECT_EQ(vector.Size(), 0u);
}

TEST(QuorvelVectorMembers, AppendUnicodeIsLenientAndStopsAtNul) {
  QuorvelVector vector;
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  ASSERT_EQ(vector.AppendUnicode(StringLib::Unicode(WStringView(lone)), true), kOk);
  // The explicit length 5 carries the zero byte and "cd" into the buffer; without it the view
  // would end after "ab".
  Buffer with_nul(std::string_view("ab\0cd", 5));
  ASSERT_EQ(vector.AppendUnicode(StringLib::Unicode(with_nul, 1), false), kOk);
  std::string text;
  ASSERT_EQ(vector.GetStringAt(0, text), kOk);
  // The unpaired surrogate becomes U+FFFD, three bytes in UTF-8. The literal is split because "b"
  // is a hex digit and would otherwise be read as part of the last escape.
  EXPECT_EQ(text,
            "a\xEF\xBF\xBD"
            "b");
  ASSERT_EQ(vector.GetStringAt(1, text), kOk);
  EXPECT_EQ(text, "ab");
}

}  // namespace
}  // namespace Quorvel
