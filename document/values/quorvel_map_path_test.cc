// Tests of the dotted key paths: the walk through maps and list elements,
// the index syntax of get and set paths, the statuses of every refusal and
// the trace lines the walk writes (only its own refusals and a failed last
// step).
#include <gtest/gtest.h>

#include <string>

#include "core/logging/log_capture_test_util.h"
#include "document/utf/unicode.h"
#include "document/values/quorvel_map.h"

namespace Quorvel {
namespace {

// Drives the path getters, the path setters and RemoveByPath, and judges them by status, by the
// value read back and by the document's JSON text. The fixture tests share one nested document
// that SetUp builds anew for each test, so a test may change it freely. The QuorvelMapPathSet
// tests start from an empty map and check after the calls what the walk created or left alone.
// Several documents hold near-equal keys with different values, so a lookup that takes the wrong
// route returns the wrong text instead of passing by luck.
constexpr NimboStatus kOk = kStatusSuccess;

// {"inputs":[{"policy":{"windows":{"malware":{"mode":"prevent"}}},"n":7},
//            {"name":"second"}],
//  "a":{"b":"ab","text":"t","list":[{"x":"x0"}],"":{"b":"empty-key b"},
//       "strings":["s0","s1"],"nums":[1,4294967296]},
//  "a.b":"literal",
//  "big":4294967296, "max32":4294967295, "word":"hello",
//  "a[]":{"x":"plain key with brackets"}, "a[":"open bracket"}
class QuorvelMapPathTest : public ::testing::Test {
 protected:
  // Builds the document from the inside out: a map gets its content before it goes into its
  // parent. The statuses are dropped here, so a failed step shows up only in the tests that read
  // the value.
  void SetUp() override {
    QuorvelMap malware;
    (void)malware.SetString("mode", "prevent");
    QuorvelMap windows;
    (void)windows.SetMap("malware", malware);
    QuorvelMap policy;
    (void)policy.SetMap("windows", windows);
    QuorvelMap first;
    (void)first.SetMap("policy", policy);
    (void)first.SetU64("n", 7);
    QuorvelMap second;
    (void)second.SetString("name", "second");
    (void)doc_.AppendMap("inputs", first);
    (void)doc_.AppendMap("inputs", second);

    // The name b can be reached by three routes with three values: a.b gives "ab", the literal
    // top-level key "a.b" gives "literal", and a..b gives "empty-key b".
    QuorvelMap a;
    (void)a.SetString("b", "ab");
    (void)a.SetString("text", "t");
    // The list holds a single element, so a.list[0] is its last valid index and a.list[1] is just
    // past the end.
    QuorvelMap element;
    (void)element.SetString("x", "x0");
    (void)a.AppendMap("list", element);
    // An empty step between two dots is a real key: a..b splits into "a", "" and "b", and needs
    // this map to succeed.
    QuorvelMap empty_key;
    (void)empty_key.SetString("b", "empty-key b");
    (void)a.SetMap("", empty_key);
    (void)a.AppendString("strings", "s0");
    (void)a.AppendString("strings", "s1");
    (void)a.AppendU64("nums", 1);
    (void)a.AppendU64("nums", 4294967296ull);
    (void)doc_.SetMap("a", a);

    (void)doc_.SetString("a.b", "literal");
    (void)doc_.SetU64("big", 4294967296ull);
    (void)doc_.SetU64("max32", 4294967295ull);
    (void)doc_.SetString("word", "hello");
    // Keys whose names contain brackets, placed beside the map a. They let the table show that a
    // getter treats "a[]" and "a[" as plain names, not as index syntax.
    QuorvelMap brackets;
    (void)brackets.SetString("x", "plain key with brackets");
    (void)doc_.SetMap("a[]", brackets);
    (void)doc_.SetString("a[", "open bracket");
  }

  QuorvelMap doc_;
};

// Each row is one read. A null value marks a refusal, for which the output string must keep its
// earlier text.
TEST_F(QuorvelMapPathTest, GetStringTable) {
  struct Case {
    const char* path;
    NimboStatus status;
    const char* value;
  };
  // The refusals follow the first step that fails: an absent key is NotFound even with more steps
  // after it, a present value of the wrong kind is InvalidType, and an index past the end is
  // OutOfRange. 4294967295 is still accepted as an index and is merely out of range; 4294967296
  // overflows. "a." finds a and is refused for its empty last step, while "." reports the empty
  // key that is absent at the top.
  const Case cases[] = {
      {"inputs[0].policy.windows.malware.mode", kOk, "prevent"},
      {"inputs[1].name", kOk, "second"},
      {"inputs[0].n", kOk, "7"},  // the getter renders the number
      {"a.b", kOk, "ab"},
      {"a.b.c", kStatusInvalidType, nullptr},  // a.b holds text
      {"word", kOk, "hello"},
      {"a..b", kOk, "empty-key b"},  // the empty key of the map a
      {"a[].x", kOk, "plain key with brackets"},
      {"a[", kOk, "open bracket"},
      {"a.strings[1]", kOk, "s1"},
      {"a.list[0].x", kOk, "x0"},
      // Missing and wrong kinds.
      {"missing", kStatusNotFound, nullptr},
      {"missing.b", kStatusNotFound, nullptr},
      {"a.missing", kStatusNotFound, nullptr},
      {"a.missing.deeper", kStatusNotFound, nullptr},
      {"word.x", kStatusInvalidType, nullptr},
      {"a.text.x", kStatusInvalidType, nullptr},
      {"a.strings[0].x", kStatusInvalidType, nullptr},  // element is no map
      {"a[0].x", kStatusInvalidType, nullptr},          // a is a map, not a list
      {"missing[0].x", kStatusNotFound, nullptr},
      {"a.list", kStatusInvalidType, nullptr},  // a list has no text
      // Indexes out of range.
      {"a.list[1].x", kStatusOutOfRange, nullptr},
      {"a.strings[2]", kStatusOutOfRange, nullptr},
      {"a.list[4294967295].x", kStatusOutOfRange, nullptr},
      // Malformed paths and indexes.
      {"a.", kStatusInvalidParameter, nullptr},
      {"inputs[0].", kStatusInvalidParameter, nullptr},
      {"[0].x", kStatusInvalidParameter, nullptr},
      {"a[0]y.x", kStatusInvalidParameter, nullptr},
      {"a.list[0][0]", kStatusInvalidParameter, nullptr},
      {"a.list[01].x", kStatusInvalidInput, nullptr},
      {"a.list[-1].x", kStatusInvalidInput, nullptr},
      {"a.list[+1].x", kStatusInvalidInput, nullptr},
      {"a.list[ 1].x", kStatusInvalidInput, nullptr},
      {"a.list[x].x", kStatusInvalidInput, nullptr},
      {"a.list[4294967296].x", kStatusOverflowDetected, nullptr},
      {"a[99999999999999999999]", kStatusOverflowDetected, nullptr},
      {"a[-1]", kStatusInvalidInput, nullptr},
      {"", kStatusNotFound, nullptr},  // the empty key is absent at the top
      {".", kStatusNotFound, nullptr},
  };
  for (const Case& c : cases) {
    // The rows share the same expectation lines, so the path in the trace tells which row failed.
    SCOPED_TRACE(c.path);
    // Set again for every row, so text from an earlier success cannot hide a refusal that writes
    // to the output.
    std::string out = "untouched";
    EXPECT_EQ(doc_.GetStringByPath(c.path, out), c.status);
    EXPECT_EQ(out, c.value != nullptr ? c.value : "untouched");
  }
  // The plain getter does not interpret the dot.
  std::string literal;
  // The same characters name another entry here: GetString looks up the whole key "a.b", where the
  // path getter above returned "ab".
  ASSERT_EQ(doc_.GetString("a.b", literal), kOk);
  EXPECT_EQ(literal, "literal");
}

// The path getters apply the same width checks as the plain ones. 4294967296 is one more than a
// uint32_t holds, so it is refused as 32 bits and read as 64; 4294967295 just fits.
TEST_F(QuorvelMapPathTest, TypedGettersConvertAsTheirMembers) {
  // Starts at a value that is not the stored one, so the check after the refusal proves that the
  // output was not written.
  uint32_t u32 = 1;
  EXPECT_EQ(doc_.GetU32ByPath("big", u32), kStatusInvalidType);
  EXPECT_EQ(u32, 1u);
  ASSERT_EQ(doc_.GetU32ByPath("max32", u32), kOk);
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_EQ(doc_.GetU32ByPath("a.nums[1]", u32), kStatusInvalidType);
  // The variable still holds 4294967295 from the earlier read, so the 1 expected next must come
  // from this call.
  ASSERT_EQ(doc_.GetU32ByPath("a.nums[0]", u32), kOk);
  EXPECT_EQ(u32, 1u);
  uint64_t u64 = 0;
  ASSERT_EQ(doc_.GetU64ByPath("a.nums[1]", u64), kOk);
  EXPECT_EQ(u64, 4294967296ull);
  ASSERT_EQ(doc_.GetU64ByPath("inputs[0].n", u64), kOk);
  EXPECT_EQ(u64, 7u);
  uint16_t u16 = 0;
  // The stored 4294967295 passes 65535, the largest uint16_t.
  EXPECT_EQ(doc_.GetU16ByPath("max32", u16), kStatusInvalidType);
  uint8_t u8 = 0;
  ASSERT_EQ(doc_.GetU8ByPath("inputs[0].n", u8), kOk);
  EXPECT_EQ(u8, 7u);
  int16_t s16 = 0;
  // The element was appended as unsigned. Reading it signed works because 1 fits both forms.
  ASSERT_EQ(doc_.GetS16ByPath("a.nums[0]", s16), kOk);
  EXPECT_EQ(s16, 1);
  int64_t s64 = 0;
  ASSERT_EQ(doc_.GetS64ByPath("big", s64), kOk);
  EXPECT_EQ(s64, 4294967296ll);
  double d = 0;
  // An integer is converted when a double is asked for.
  ASSERT_EQ(doc_.GetDoubleByPath("a.nums[0]", d), kOk);
  EXPECT_EQ(d, 1.0);
  bool flag = true;
  // The text "hello" is not taken as a Bool.
  EXPECT_EQ(doc_.GetBoolByPath("word", flag), kStatusInvalidType);
  WString wide;
  ASSERT_EQ(doc_.GetWideStringByPath("a.strings[0]", wide), kOk);
  EXPECT_EQ(wide, u"s0");
  ASSERT_EQ(doc_.GetWideStringByPath("inputs[1].name", wide), kOk);
  EXPECT_EQ(wide, u"second");
  StringLib::Unicode unicode;
  // The text getters follow both forms of path, a key inside a list element and an element that is
  // itself text.
  ASSERT_EQ(doc_.GetUnicodeByPath("a.list[0].x", unicode), kOk);
  EXPECT_STREQ(unicode.GetUtf8(), "x0");
  ASSERT_EQ(doc_.GetUnicodeByPath("a.strings[1]", unicode), kOk);
  EXPECT_STREQ(unicode.GetUtf8(), "s1");
}

// The map handed out is a second handle on the body inside the document. A write through it shows
// in later path reads without being set back, which also means that a caller who wants a private
// copy must make one.
TEST_F(QuorvelMapPathTest, GetMapByPathSharesTheDocumentsBody) {
  QuorvelMap malware;
  ASSERT_EQ(doc_.GetMapByPath("inputs[0].policy.windows.malware", malware), kOk);
  ASSERT_EQ(malware.SetString("added", "through the shared map"), kOk);
  std::string out;
  ASSERT_EQ(doc_.GetStringByPath("inputs[0].policy.windows.malware.added", out), kOk);
  EXPECT_EQ(out, "through the shared map");

  // The same holds for a map that is an element of a list.
  QuorvelMap element;
  ASSERT_EQ(doc_.GetMapByPath("a.list[0]", element), kOk);
  (void)element.SetBool("seen", true);
  bool seen = false;
  ASSERT_EQ(doc_.GetBoolByPath("a.list[0].seen", seen), kOk);
  EXPECT_TRUE(seen);

  // Carries a key of its own, so that a refused call which replaced or cleared the output map
  // would be noticed.
  QuorvelMap untouched;
  (void)untouched.SetU64("keep", 1);
  EXPECT_EQ(doc_.GetMapByPath("word", untouched), kStatusInvalidType);
  EXPECT_EQ(doc_.GetMapByPath("nothing", untouched), kStatusNotFound);
  EXPECT_EQ(doc_.GetMapByPath("a.strings[0]", untouched), kStatusInvalidType);
  // Checked after three refusals: a value of another kind, an absent key and a list element that
  // is text.
  EXPECT_TRUE(untouched.HasKey("keep"));
}

// The create flag governs the maps on the way, not the last key.
TEST(QuorvelMapPathSet, CreateFlagMakesTheMapsOnTheWay) {
  QuorvelMap doc;
  EXPECT_EQ(doc.SetStringByPath("a.b.c", false, "v"), kStatusNotFound);
  // With the flag off the walk stops at the missing "a" and leaves nothing behind.
  EXPECT_TRUE(doc.IsEmpty());
  ASSERT_EQ(doc.SetStringByPath("a.b.c", true, "v"), kOk);
  EXPECT_EQ(doc.ToJsonString(), "{\"a\":{\"b\":{\"c\":\"v\"}}}");
  // Existing maps are used, not replaced.
  ASSERT_EQ(doc.SetU64ByPath("a.b.n", true, 5), kOk);
  // The flag is false and "flag" is new, yet the call succeeds: a already exists, and the last key
  // is made in either case.
  ASSERT_EQ(doc.SetBoolByPath("a.flag", false, true), kOk);
  EXPECT_EQ(doc.ToJsonString(), "{\"a\":{\"b\":{\"c\":\"v\",\"n\":5},\"flag\":true}}");
  // Another kind on the way is refused, created or not.
  EXPECT_EQ(doc.SetStringByPath("a.b.c.d", true, "x"), kStatusInvalidType);
  // The step c holds the text "v", which cannot be walked through. The create flag does not allow
  // the walk to replace it with a map.
  EXPECT_EQ(doc.SetStringByPath("a.b.c.d", false, "x"), kStatusInvalidType);
}

// In a set path, "[]" on the way appends a new map to the list and goes on inside it, and "[-1]"
// names the last element. Neither form has this meaning in a get path.
TEST(QuorvelMapPathSet, AppendFormAndIndexes) {
  QuorvelMap doc;
  // Without the create flag the append form is refused on the way, and the list l is not created
  // either.
  EXPECT_EQ(doc.SetStringByPath("l[].x", false, "no"), kStatusInvalidParameter);
  EXPECT_FALSE(doc.HasKey("l"));
  ASSERT_EQ(doc.SetStringByPath("l[].x", true, "first"), kOk);
  // Goes into a new element; the x of the first element is not overwritten.
  ASSERT_EQ(doc.SetStringByPath("l[].x", true, "second"), kOk);
  EXPECT_EQ(doc.ToJsonString(), "{\"l\":[{\"x\":\"first\"},{\"x\":\"second\"}]}");

  // With two elements, l[-1] and l[1] are the same map, so y and z end up side by side in the
  // second one.
  ASSERT_EQ(doc.SetStringByPath("l[-1].y", false, "last"), kOk);
  ASSERT_EQ(doc.SetStringByPath("l[0].y", false, "zero"), kOk);
  ASSERT_EQ(doc.SetStringByPath("l[1].z", false, "one"), kOk);
  EXPECT_EQ(doc.ToJsonString(),
            "{\"l\":[{\"x\":\"first\",\"y\":\"zero\"},{\"x\":\"second\",\"y\":\"last\","
            "\"z\":\"one\"}]}");

  struct Case {
    const char* path;
    NimboStatus status;
  };
  // The list has two elements here. Of the negative indexes only -1 is accepted: -2 is out of
  // range although the list is long enough to count back that far. Indexes in set paths are read
  // as signed 32-bit numbers, so 2147483648 and -2147483649 are the first to overflow on either
  // side, whereas a get path still reads 4294967295. The rows on m show that an index never
  // creates a missing list.
  const Case refusals[] = {
      {"l[2].x", kStatusOutOfRange},
      {"l[-2].x", kStatusOutOfRange},
      {"l[2]", kStatusInvalidParameter},  // an element is never a last step
      {"l[0]", kStatusInvalidParameter},
      {"l[-1]", kStatusInvalidParameter},
      {"l[01].x", kStatusInvalidInput},
      {"l[x].x", kStatusInvalidInput},
      {"l[-0x1].x", kStatusInvalidInput},
      {"l[2147483648].x", kStatusOverflowDetected},
      {"l[-2147483649].x", kStatusOverflowDetected},
      {"l[99999999999999999999].x", kStatusOverflowDetected},
      {"[].x", kStatusInvalidParameter},
      {"l[]y.x", kStatusInvalidParameter},
      {"l[0].", kStatusInvalidParameter},
      {"m[-1].x", kStatusNotFound},
      {"m[0].x", kStatusNotFound},
  };
  // Taken before the rows run. Each row fails before a map has been created, so the text must be
  // the same afterwards.
  const std::string before = doc.ToJsonString();
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.path);
    // The create flag is on, so no refusal here can be blamed on a missing permission to create.
    EXPECT_EQ(doc.SetStringByPath(c.path, true, "v"), c.status);
  }
  EXPECT_EQ(doc.ToJsonString(), before);

  // The append form as last step appends the value itself.
  ASSERT_EQ(doc.SetStringByPath("texts[]", false, "t1"), kOk);
  // The key nums does not exist yet. The first append makes the list and the next one extends it,
  // both with the flag off, giving [3,0.5].
  ASSERT_EQ(doc.SetU64ByPath("l[0].nums[]", false, 3), kOk);
  ASSERT_EQ(doc.SetDoubleByPath("l[0].nums[]", false, 0.5), kOk);
  std::string text;
  ASSERT_EQ(doc.GetStringByPath("texts[0]", text), kOk);
  EXPECT_EQ(text, "t1");
  double d = 0;
  ASSERT_EQ(doc.GetDoubleByPath("l[0].nums[1]", d), kOk);
  // 0.5 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(d, 0.5);
  // Appending to a key that holds another kind fails in the appender.
  EXPECT_EQ(doc.SetStringByPath("texts[0][]", true, "x"), kStatusInvalidParameter);
  // The key y of the first element holds the text "zero", which is not turned into a list.
  EXPECT_EQ(doc.SetStringByPath("l[0].y[]", true, "x"), kStatusInvalidType);
}

// "[-1]" on an empty list has no element to name and gets a status of its own, unlike l[2] on a
// list that is too short, which is OutOfRange.
TEST(QuorvelMapPathSet, LastElementOfAnEmptyListIsAnUnexpectedFailure) {
  QuorvelMap doc;
  ASSERT_EQ(doc.EnsureVector("l"), kOk);
  EXPECT_EQ(doc.SetStringByPath("l[-1].x", true, "v"), kStatusUnexpectedFailure);
  (void)doc.SetString("s", "text");
  // The kind of the value counts before the index: text under the key gives InvalidType for either
  // index.
  EXPECT_EQ(doc.SetStringByPath("s[-1].x", true, "v"), kStatusInvalidType);
  EXPECT_EQ(doc.SetStringByPath("s[0].x", true, "v"), kStatusInvalidType);
}

// A failing set walk does not undo its work. A caller that needs all or nothing must work on a
// copy.
TEST(QuorvelMapPathSet, MapsCreatedBeforeAFailureStay) {
  QuorvelMap doc;
  // The walk creates x and then finds no list y to index, so x stays as an empty map.
  EXPECT_EQ(doc.SetStringByPath("x.y[0].z", true, "v"), kStatusNotFound);
  EXPECT_EQ(doc.ToJsonString(), "{\"x\":{}}");
  EXPECT_EQ(doc.SetStringByPath("p.l[].q[]", true, "v"), kOk);
  // This call appends a second element to l and creates the map q in it before the empty last step
  // is refused. That is the {"q":{}} in the text below.
  EXPECT_EQ(doc.SetStringByPath("p.l[].q.", true, "v"), kStatusInvalidParameter);
  EXPECT_EQ(doc.ToJsonString(), "{\"p\":{\"l\":[{\"q\":[\"v\"]},{\"q\":{}}]},\"x\":{}}");
}

// A set walk creates every map it walks through; it stops at the nesting
// the writers accept instead of building a chain as deep as the path.
TEST(QuorvelMapPathSet, CreatingWalkStopsAtTheNestingLimit) {
  std::string path;
  // Adds one step less than the limit, since the top-level map counts too: 127 steps and the top
  // map make 128.
  for (uint32_t i = 1; i < kMaxNestingDepth; ++i) path += "m.";
  QuorvelMap doc;
  ASSERT_EQ(doc.SetU64ByPath(path + "leaf", true, 1), kOk);  // 128 maps deep
  std::string json;
  // The deepest document that a set walk can build here must still be accepted by the writer.
  ASSERT_EQ(doc.SerializeJson(json), kOk);
  QuorvelMap deeper;
  // One more step asks for a map beyond the limit.
  EXPECT_EQ(deeper.SetU64ByPath(path + "m.leaf", true, 1), kStatusNestingTooDeep);
  // Each dot stands for another empty key, so without the limit this short call would build a
  // chain of about 100000 maps.
  std::string dots(100000, '.');
  EXPECT_EQ(deeper.SetU64ByPath(dots, true, 1), kStatusNestingTooDeep);
}

// Plain last keys lead to the setters and "[]" last keys to the appenders; both forms are used
// here, starting from an empty document.
TEST(QuorvelMapPathSet, EveryKindReachesItsSetter) {
  QuorvelMap doc;
  ASSERT_EQ(doc.SetWideStringByPath("k.wide", true, u"w\u00e9"), kOk);
  ASSERT_EQ(doc.SetUnicodeByPath("k.uni", true, StringLib::Unicode(std::string_view("u"))), kOk);
  ASSERT_EQ(doc.SetS64ByPath("k.s", true, -5), kOk);
  ASSERT_EQ(doc.SetU8ByPath("k.u8", true, 200), kOk);
  ASSERT_EQ(doc.SetDoubleByPath("k.d", true, 2.0), kOk);
  ASSERT_EQ(doc.SetBoolByPath("k.b[]", true, false), kOk);
  ASSERT_EQ(doc.SetWideStringByPath("k.w[]", true, u"x"), kOk);
  ASSERT_EQ(doc.SetUnicodeByPath("k.v[]", true, StringLib::Unicode(WStringView(u"y"))), kOk);
  ASSERT_EQ(doc.SetS64ByPath("k.n[]", true, -1), kOk);
  // Appends an unsigned number to the list that the signed call just made; a list may mix kinds.
  ASSERT_EQ(doc.SetU8ByPath("k.n[]", true, 1), kOk);
  // The keys come out in byte order, so "u8" stands before "uni". The double keeps its fraction as
  // 2.0, and the accented letter is written as two UTF-8 bytes, not as an escape.
  EXPECT_EQ(doc.ToJsonString(),
            "{\"k\":{\"b\":[false],\"d\":2.0,\"n\":[-1,1],\"s\":-5,\"u8\":200,\"uni\":\"u\","
            "\"v\":[\"y\"],\"w\":[\"x\"],\"wide\":\"w\xc3\xa9\"}}");
}

TEST_F(QuorvelMapPathTest, RemoveByPath) {
  ASSERT_EQ(doc_.RemoveByPath("a.b"), kOk);
  EXPECT_TRUE(doc_.HasKey("a.b"));  // the literal top-level key stays
  std::string out;
  // The path does not fall back to the literal key "a.b", which is still there.
  EXPECT_EQ(doc_.GetStringByPath("a.b", out), kStatusNotFound);
  EXPECT_EQ(doc_.RemoveByPath("a.b"), kStatusNotFound);
  EXPECT_EQ(doc_.RemoveByPath("a.missing"), kStatusNotFound);
  // An element cannot be removed by its index. The index text is still checked first, so "01"
  // below is reported as malformed input.
  EXPECT_EQ(doc_.RemoveByPath("a.list[0]"), kStatusNotSupported);
  EXPECT_EQ(doc_.RemoveByPath("a.list[01]"), kStatusInvalidInput);
  EXPECT_EQ(doc_.RemoveByPath("word.x"), kStatusInvalidType);
  // Only the last key goes. The malware map stays in place, now empty, and so do the maps above
  // it.
  ASSERT_EQ(doc_.RemoveByPath("inputs[0].policy.windows.malware.mode"), kOk);
  QuorvelMap malware;
  ASSERT_EQ(doc_.GetMapByPath("inputs[0].policy.windows.malware", malware), kOk);
  EXPECT_TRUE(malware.IsEmpty());
  // An index is fine as a step on the way, as the thing removed is a key of the element.
  ASSERT_EQ(doc_.RemoveByPath("a.list[0].x"), kOk);
  ASSERT_EQ(doc_.RemoveByPath("word"), kOk);
  EXPECT_FALSE(doc_.HasKey("word"));
}

TEST_F(QuorvelMapPathTest, TracesOnlyRefusalsAndFailedLastSteps) {
  // Must exist before the calls under test, as the counts are taken from it.
  tktest::LogCapture capture;
  std::string out;
  // Counts anew at each call, over the lines caught since the capture was made or last cleared.
  const auto walk_lines = [&capture] { return capture.Count(kLogTrace, "Map:"); };
  // A failed intermediate lookup: no line from the walk.
  EXPECT_EQ(doc_.GetStringByPath("missing.b", out), kStatusNotFound);
  EXPECT_EQ(doc_.GetStringByPath("word.b", out), kStatusInvalidType);
  EXPECT_EQ(walk_lines(), 0u);
  // A failed last step: one line.
  EXPECT_EQ(doc_.GetStringByPath("a.missing", out), kStatusNotFound);
  // The count before this step was 0, so the single line belongs to the failed last step.
  EXPECT_EQ(walk_lines(), 1u);
  capture.Clear();
  // The walk's own refusal: one line (the index reader adds its own, unit
  // String).
  EXPECT_EQ(doc_.GetStringByPath("a.", out), kStatusInvalidParameter);
  EXPECT_EQ(walk_lines(), 1u);
  capture.Clear();
  EXPECT_EQ(doc_.GetStringByPath("a.list[01].x", out), kStatusInvalidInput);
  EXPECT_EQ(walk_lines(), 1u);
  // Only a lower bound, because the index reader's lines are not the walk's. The walk's own count
  // above is exact.
  EXPECT_GE(capture.Count(kLogTrace, "String:"), 1u);
}

}  // namespace
}  // namespace Quorvel
