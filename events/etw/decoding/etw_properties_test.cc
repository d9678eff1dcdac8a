// Decoding of event properties by their schema information (one table of
// layouts and what they decode to), the look-up by name with its index
// hint, the message-text expansion and the two small text functions.
#include "events/etw/decoding/etw_properties.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "winemu/etw/providers.h"

namespace {

using ETW::EtwPropertyValue;
using winemu::EtwPayload;
using winemu::EtwSchemaProperty;

// Checks the property decoder and its helpers against events built in memory. The decoding test
// takes rows from Cases, registers each row's schema under this provider, points a record at the
// row's bytes and passes both through TDH into DecodeEtwProperties, comparing status, names and
// typed values. The other two tests need no TDH: they use the small hand-made list from SampleList
// for lookups, message expansion and conversions.
constexpr winemu::GUID kDecoderProvider = {
    0xDEC0DE00, 0x0001, 0x0002, {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}};

// Builds a plain schema property. With PropertyParamLength, `length` carries the index of the
// property holding the length and not a size, so the 0 in the "Len" and "Name" case points at
// "Len".
EtwSchemaProperty P(const char16_t* name, uint16_t in_type, uint16_t length = 0, uint32_t flags = 0,
                    uint16_t count = 1) {
  EtwSchemaProperty p;
  p.name = name;
  p.inType = in_type;
  p.length = length;
  p.flags = flags;
  p.count = count;
  return p;
}

// Builds an array of structs. `count` here is the index of the property that holds the number of
// elements, and `first` is the index of the first member in the same property list.
EtwSchemaProperty Struct(const char16_t* name, uint16_t count_index, uint16_t first,
                         uint16_t members) {
  EtwSchemaProperty p;
  p.name = name;
  p.flags = winemu::PropertyStruct | winemu::PropertyParamCount;
  p.count = count_index;
  p.structStart = first;
  p.structMembers = members;
  return p;
}

struct Expected {
  std::u16string name;
  EtwPropertyValue value;
};

// One row of the decoding table. `decoded` is compared on failure too, so a failing row lists the
// properties that were decoded before the one that failed.
struct DecodeCase {
  const char* what;
  std::vector<EtwSchemaProperty> properties;
  uint32_t topLevel;
  std::string data;
  uint16_t headerFlags;
  NimboStatus status;
  std::vector<Expected> decoded;
};

// Takes int so that byte values above 127 can be written without a narrowing error in the braces.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

const std::string kGuidBytes = Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});

// The rows with arrays of structs give topLevel 2 so that the members at indexes 2 and 3 are not
// decoded as properties of their own. The other rows give 0, which here makes all of their
// properties top-level, as their expected lists show.
std::vector<DecodeCase> Cases() {
  using namespace winemu;
  // Some numbers behind the rows. The SID has 2 sub-authorities, 32 and 0x220 = 544, in 16 bytes.
  // The count 0xFFFFFFFF is cut to the 8 bytes left, and the walk stops after two 4-byte pairs.
  // The 32-bit pointer relies on TDH reporting length 4, since the decoder does not read the
  // header flag. The integer of length 3 passes the check against its 4 bytes and is refused only
  // by its type; the counted string claims 40 + 2 bytes of the 6 present.
  return {
      {"a UTF-16 string of declared length 0 without a NUL takes every byte",
       {P(u"Text", TDH_INTYPE_UNICODESTRING)},
       0,
       EtwPayload().Wide(u"0123456789", false).data(),
       0,
       kStatusSuccess,
       {{u"Text", WString(u"0123456789")}}},
      {"terminated strings and integers in order",
       {P(u"W", TDH_INTYPE_UNICODESTRING), P(u"A", TDH_INTYPE_ANSISTRING),
        P(u"B", TDH_INTYPE_UINT8, 1), P(u"S", TDH_INTYPE_UINT16, 2), P(u"I", TDH_INTYPE_UINT32, 4),
        P(u"L", TDH_INTYPE_UINT64, 8), P(u"Bool", TDH_INTYPE_BOOLEAN, 4)},
       0,
       EtwPayload()
           .Wide(u"wide")
           .Ansi("narrow")
           .U8(7)
           .U16(513)
           .U32(70000)
           .U64(1ull << 40)
           .U32(1)
           .data(),
       0,
       kStatusSuccess,
       {{u"W", WString(u"wide")},
        {u"A", std::string("narrow")},
        {u"B", uint8_t{7}},
        {u"S", uint16_t{513}},
        {u"I", uint32_t{70000}},
        {u"L", uint64_t{1} << 40},
        {u"Bool", uint32_t{1}}}},
      {"a 32-bit writer's pointer is 4 bytes, zero-extended",
       {P(u"Ptr", TDH_INTYPE_POINTER, 8), P(u"After", TDH_INTYPE_UINT32, 4)},
       0,
       EtwPayload().U32(0xFFFFFFF0u).U32(9).data(),
       EVENT_HEADER_FLAG_32_BIT_HEADER,
       kStatusSuccess,
       {{u"Ptr", uint64_t{0xFFFFFFF0u}}, {u"After", uint32_t{9}}}},
      {"a length from an earlier property",
       {P(u"Len", TDH_INTYPE_UINT16, 2), P(u"Name", TDH_INTYPE_ANSISTRING, 0, PropertyParamLength)},
       0,
       EtwPayload().U16(3).Ansi("abcdef", false).data(),
       0,
       kStatusSuccess,
       {{u"Len", uint16_t{3}}, {u"Name", std::string("abc")}}},
      {"binary of a fixed length, GUID, SID and counted string",
       {P(u"Blob", TDH_INTYPE_BINARY, 3, PropertyParamFixedLength), P(u"Id", TDH_INTYPE_GUID, 16),
        P(u"Sid", TDH_INTYPE_SID), P(u"Counted", TDH_INTYPE_COUNTEDSTRING)},
       0,
       EtwPayload()
           .Raw("xyz", 3)
           .Raw(kGuidBytes.data(), 16)
           .Raw(Bytes({1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}).data(), 16)
           .U16(6)
           .Wide(u"abc", false)
           .data(),
       0,
       kStatusSuccess,
       {{u"Blob", std::string("xyz")},
        {u"Id", kGuidBytes},
        {u"Sid", std::string("S-1-5-32-544")},
        {u"Counted", WString(u"abc")}}},
      {"an array of structs is rendered as text",
       {P(u"Count", TDH_INTYPE_UINT32, 4), Struct(u"Pairs", 0, 2, 2), P(u"A", TDH_INTYPE_UINT16, 2),
        P(u"B", TDH_INTYPE_UINT16, 2)},
       2,
       EtwPayload().U32(2).U16(1).U16(2).U16(3).U16(4).data(),
       0,
       kStatusSuccess,
       {{u"Count", uint32_t{2}}, {u"Pairs", WString(u"[ 1, 2 ], [ 3, 4 ]")}}},
      {"a struct count beyond the bytes left stops at the bytes",
       {P(u"Count", TDH_INTYPE_UINT32, 4), Struct(u"Pairs", 0, 2, 2), P(u"A", TDH_INTYPE_UINT16, 2),
        P(u"B", TDH_INTYPE_UINT16, 2)},
       2,
       EtwPayload().U32(0xFFFFFFFFu).U16(1).U16(2).U16(3).U16(4).data(),
       0,
       kStatusSuccess,
       {{u"Count", uint32_t{0xFFFFFFFFu}}, {u"Pairs", WString(u"[ 1, 2 ], [ 3, 4 ]")}}},
      {"a single struct is not handled",
       {P(u"A", TDH_INTYPE_UINT32, 4), P(u"S", TDH_INTYPE_UINT32, 4, PropertyStruct)},
       0,
       EtwPayload().U32(1).U32(2).data(),
       0,
       kStatusUnexpectedFailure,
       {{u"A", uint32_t{1}}}},
      {"fewer bytes than a plain property declares",
       {P(u"L", TDH_INTYPE_UINT64, 8)},
       0,
       EtwPayload().U32(1).data(),
       0,
       kStatusUnexpectedFailure,
       {}},
      {"an integer of a length it cannot have",
       {P(u"I", TDH_INTYPE_UINT32, 3)},
       0,
       EtwPayload().U32(1).data(),
       0,
       kStatusUnexpectedFailure,
       {}},
      {"a length property that is not earlier",
       {P(u"Name", TDH_INTYPE_ANSISTRING, 0, PropertyParamLength)},
       0,
       EtwPayload().Ansi("abc").data(),
       0,
       kStatusUnexpectedFailure,
       {}},
      {"an in-type the decoder does not know",
       {P(u"X", 22, 4)},
       0,
       EtwPayload().U32(1).data(),
       0,
       kStatusUnexpectedFailure,
       {}},
      {"a counted string longer than the bytes",
       {P(u"C", TDH_INTYPE_COUNTEDSTRING)},
       0,
       EtwPayload().U16(40).Wide(u"ab", false).data(),
       0,
       kStatusUnexpectedFailure,
       {}},
      {"no user data",
       {P(u"I", TDH_INTYPE_UINT32, 4)},
       0,
       "",
       0,
       kStatusAnInvalidOrCorruptedEventWasFound,
       {}},
  };
}

TEST(EtwDecoding, EachLayoutDecodesToItsValuesOrItsFailure) {
  // Each row gets a new event id, so its schema is registered apart from those of earlier rows
  // under the same provider.
  uint16_t id = 100;
  for (const DecodeCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    winemu::EtwEventSchema schema;
    schema.id = ++id;
    schema.properties = c.properties;
    schema.topLevelCount = c.topLevel;
    winemu::EtwRegisterSchema(kDecoderProvider, u"Decoder-Test", schema);
    winemu::EVENT_RECORD record{};
    record.EventHeader.ProviderId = kDecoderProvider;
    record.EventHeader.EventDescriptor.Id = id;
    record.EventHeader.Flags = c.headerFlags;
    // An empty row becomes a null pointer with length 0, the form that DecodeEtwProperties answers
    // with the corrupted-event status. The record only borrows the bytes, so the row must outlive
    // the decoding.
    record.UserData = c.data.empty() ? nullptr : const_cast<char*>(c.data.data());
    record.UserDataLength = static_cast<uint16_t>(c.data.size());
    // The buffer is read as a TRACE_EVENT_INFO, so it needs that type's alignment. It must also
    // stay alive through the comparisons, because the decoded names are views into it.
    alignas(8) uint8_t buffer[3000];
    auto* info = reinterpret_cast<winemu::TRACE_EVENT_INFO*>(buffer);
    uint32_t size = sizeof buffer;
    // A failed call would leave no usable schema to decode, so the test stops here instead of
    // going on.
    ASSERT_EQ(winemu::TdhGetEventInformation(&record, 0, nullptr, info, &size), 0u);
    ETW::EtwPropertyList list;
    EXPECT_EQ(ETW::DecodeEtwProperties(&record, info, list), c.status);
    // Must stop the test on a mismatch: the loop below uses the same index for both lists.
    ASSERT_EQ(list.size(), c.decoded.size());
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].name, c.decoded[i].name) << i;
      // Variants are equal only when the alternative matches as well, so a uint32_t 7 would not
      // pass for an expected uint8_t 7.
      EXPECT_EQ(list[i].value, c.decoded[i].value) << i;
    }
  }
}

// The names are views of string literals, so unlike decoded names they stay valid after the
// function returns. The list has one integer, one wide and one narrow value, the kinds the lookups
// and conversions treat differently.
ETW::EtwPropertyList SampleList() {
  ETW::EtwPropertyList list;
  list.push_back({u"ProcessId", uint32_t{42}});
  list.push_back({u"Image", WString(u"C:\\a.exe")});
  list.push_back({u"Tag", std::string("t\xc3\xa9")});
  return list;
}

TEST(EtwPropertyLookup, AWrongHintIsLoggedAndStillFindsAStringIsTakenOnce) {
  tktest::LogCapture log(kLogDebug);
  ETW::EtwPropertyList list = SampleList();
  EXPECT_EQ(ETW::GetEtwProperty<uint32_t>(list, u"ProcessId", 0), 42u);
  EXPECT_EQ(log.Count(kLogDebug, "bad hint"), 0u);
  // Index 2 exists but holds "Tag", so the lookup logs the hint and finds the property by
  // searching from the start.
  EXPECT_EQ(ETW::GetEtwProperty<uint32_t>(list, u"ProcessId", 2), 42u);
  EXPECT_EQ(log.Count(kLogDebug, "bad hint 2 for ProcessId"), 1u);
  EXPECT_EQ(ETW::GetEtwProperty<WString>(list, u"Image", 1), u"C:\\a.exe");
  // The element is still found by name and type after the move, so the second lookup returns an
  // empty string and does not throw.
  EXPECT_EQ(ETW::GetEtwProperty<WString>(list, u"Image", 1), u"") << "moved out the first time";
  EXPECT_THROW(ETW::GetEtwProperty<uint32_t>(list, u"Missing", 0), ETW::EtwPropertyLookupError);
  // The value is a uint32_t, and a lookup never widens it: asking for 64 bits raises the same
  // error as a missing name.
  EXPECT_THROW(ETW::GetEtwProperty<uint64_t>(list, u"ProcessId", 0), ETW::EtwPropertyLookupError);
  EXPECT_THROW(ETW::GetEtwProperty<uint32_t>(list, u"Process", 0), ETW::EtwPropertyLookupError)
      << "names compare whole";
}

TEST(EtwPropertyText, MessagesExpandTheirCodesAndNumbersConvert) {
  const ETW::EtwPropertyList list = SampleList();
  WString out = u"unchanged";
  // Covers all three conversions: the integer in decimal, the wide string copied and the narrow
  // one read as UTF-8, where C3 A9 becomes U+00E9. The final "%10" is "%1" and a literal "0",
  // hence "420".
  ASSERT_EQ(ETW::FormatEtwMessage(out, u"pid %1 ran %2 (%3) %10", list), kStatusSuccess);
  EXPECT_EQ(out, u"pid 42 ran C:\\a.exe (t\u00e9) 420");
  out = u"unchanged";
  // Each of these fails for its own reason: a number above the three elements, a "%" at the end, a
  // "%" before a letter, and an empty list. The check after them shows that none touched `out`.
  EXPECT_EQ(ETW::FormatEtwMessage(out, u"%4", list), kStatusUnexpectedFailure);
  EXPECT_EQ(ETW::FormatEtwMessage(out, u"100%", list), kStatusUnexpectedFailure);
  EXPECT_EQ(ETW::FormatEtwMessage(out, u"%x", list), kStatusUnexpectedFailure);
  EXPECT_EQ(ETW::FormatEtwMessage(out, u"plain", {}), kStatusUnexpectedFailure);
  EXPECT_EQ(out, u"unchanged");

  EXPECT_EQ(ETW::EtwPropertyValueToUInt16(EtwPropertyValue(uint32_t{70000})), 70000 & 0xFFFF);
  EXPECT_EQ(ETW::EtwPropertyValueToUInt16(EtwPropertyValue(uint8_t{7})), 7);
  // A string gives 0 even when its text is a number; nothing is parsed.
  EXPECT_EQ(ETW::EtwPropertyValueToUInt16(EtwPropertyValue(std::string("9"))), 0);
  EtwPropertyValue text = WString(u"abc");
  ETW::ClearEtwPropertyValue(text);
  EXPECT_EQ(std::get<WString>(text), u"");

  // The zero row comes first and must be passed over for non-zero flags, yet be the only name for
  // flags 0.
  const ETW::EtwFlagName table[7] = {{0, "NONE"}, {0x10, "A"},  {0x20, "B"}, {0x40, "C"},
                                     {0x80, "D"}, {0x100, "E"}, {0x200, "F"}};
  std::string joined;
  ETW::JoinFlagNames(joined, 0x30, table);
  EXPECT_EQ(joined, "A|B");
  // Starts from text that is already there, to show that the function appends and puts a "|"
  // before its first name.
  joined = "X";
  ETW::JoinFlagNames(joined, 0x30, table);
  EXPECT_EQ(joined, "X|A|B");
  joined.clear();
  // 0x1010 meets only the row 0x10; the bit 0x1000 has no row and comes out in hex.
  ETW::JoinFlagNames(joined, 0x1010, table);
  EXPECT_EQ(joined, "A|0x1000");
  joined.clear();
  ETW::JoinFlagNames(joined, 0, table);
  EXPECT_EQ(joined, "NONE");
  // The count 7 is the length of "\Device" without its NUL. The second text has only 4 characters,
  // so it is refused by its size.
  EXPECT_TRUE(ETW::StartsWithWide(u"\\Device\\X", u"\\Device", 7));
  EXPECT_FALSE(ETW::StartsWithWide(u"\\Dev", u"\\Device", 7));
}

}  // namespace
