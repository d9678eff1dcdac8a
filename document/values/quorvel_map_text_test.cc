// Tests of the map's text members: cleaning of text that is not UTF-8, raw
// companions of single values and of list elements, the removal of a stale
// companion when clean text is stored, wide and Unicode text, slices, bytes.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/logging/log_capture_test_util.h"
#include "document/utf/unicode.h"
#include "document/values/quorvel_map.h"

namespace Quorvel {
namespace {

constexpr NimboStatus kOk = kStatusSuccess;
constexpr NimboStatus kType = kStatusInvalidType;
constexpr NimboStatus kAbsent = kStatusNotFound;

bool NeedsEscape(const QuorvelMap& map, std::string_view key) {
  QuorvelAbstract* value = nullptr;
  EXPECT_EQ(map.GetValuePtr(key, value), kOk);
  return value != nullptr && static_cast<QuorvelString*>(value)->needsEscape;
}

std::string RawUtf8(const QuorvelMap& map, std::string_view key) {
  StringLib::Unicode raw;
  if (map.GetRawValue(key, raw) != kOk) return "<none>";
  EXPECT_EQ(raw.Encoding(), 1);
  size_t length = 0;
  const char* text = raw.GetUtf8(0, &length);
  return std::string(text, length);
}

TEST(QuorvelMapText, CleanTextIsStoredAsIsWithItsEscapeMark) {
  const struct {
    std::string text;
    bool needs_escape;
  } cases[] = {
      {"", false},
      {"plain ascii text longer than eight", false},
      {"quote \" inside", true},
      {"back\\slash", true},
      {std::string("nul\0inside", 10), true},
      {"tab\tand more words", true},
      {"caf\xC3\xA9 and \xF0\x9F\x98\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    QuorvelMap map;
    ASSERT_EQ(map.SetString("k", c.text), kOk);
    std::string out;
    ASSERT_EQ(map.GetString("k", out), kOk);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(NeedsEscape(map, "k"), c.needs_escape);
    EXPECT_FALSE(map.HasKey("k_raw_value"));
  }
}

TEST(QuorvelMapText, InvalidUtf8IsCleanedAndKeptInACompanion) {
  tktest::LogCapture log(kLogInfo);
  QuorvelMap map;
  ASSERT_EQ(map.SetString("name", std::string("a\xFF", 2)), kOk);
  std::string out;
  ASSERT_EQ(map.GetString("name", out), kOk);
  EXPECT_EQ(out, "a\\xff");
  EXPECT_TRUE(NeedsEscape(map, "name"));
  QuorvelMap companion;
  ASSERT_EQ(map.GetMap("name_raw_value", companion), kOk);
  EXPECT_EQ(companion.ToJsonString(), "{\"encoding\":\"UTF8\",\"value\":\"Yf8=\"}");
  EXPECT_EQ(RawUtf8(map, "name"), std::string("a\xFF", 2));
  EXPECT_EQ(log.Count(kLogInfo, "Setting escaped or santitized unicode string to key: name"), 1u);

  // A truncated sequence and a stray continuation byte.
  ASSERT_EQ(map.SetString("t", std::string("x\xE2\x82", 3)), kOk);
  ASSERT_EQ(map.GetString("t", out), kOk);
  EXPECT_EQ(out, "x\\xe2\\x82");

  // Overlong forms, encoded surrogates and values above U+10FFFF are not
  // well-formed UTF-8 either: they are cleaned and kept in the companion.
  for (const std::string& bad :
       {std::string("\xC0\xAF"), std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80")}) {
    ASSERT_EQ(map.SetString("bad", bad), kOk);
    ASSERT_TRUE(map.HasKey("bad_raw_value"));
    EXPECT_EQ(RawUtf8(map, "bad"), bad);
  }
}

TEST(QuorvelMapText, CleanTextRemovesAnEarlierCompanion) {
  QuorvelMap map;
  ASSERT_EQ(map.SetString("k", "\xFF"), kOk);
  ASSERT_TRUE(map.HasKey("k_raw_value"));
  ASSERT_EQ(map.SetString("k", "clean"), kOk);
  EXPECT_FALSE(map.HasKey("k_raw_value"));
  StringLib::Unicode raw;
  EXPECT_EQ(map.GetRawValue("k", raw), kAbsent);

  // Every clean-text setter does it, and only for its own key.
  ASSERT_EQ(map.SetString("other", "\xFE"), kOk);
  const std::function<NimboStatus(QuorvelMap&)> writers[] = {
      [](QuorvelMap& m) { return m.SetStringMoved("k", std::string("moved")); },
      [](QuorvelMap& m) { return m.SetStringSlice("k", StringSlice(nullptr, "slice", 5)); },
      [](QuorvelMap& m) { return m.SetWideString("k", u"wide"); },
      [](QuorvelMap& m) { return m.SetStringFromWide("k", u"from wide"); },
      [](QuorvelMap& m) { return m.SetUnicode("k", StringLib::Unicode("unicode")); },
  };
  for (size_t i = 0; i < std::size(writers); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(map.SetString("k", "\xFF"), kOk);
    ASSERT_TRUE(map.HasKey("k_raw_value"));
    ASSERT_EQ(writers[i](map), kOk);
    EXPECT_FALSE(map.HasKey("k_raw_value"));
    EXPECT_TRUE(map.HasKey("other_raw_value"));
  }
  // A second dirty write replaces text and companion.
  ASSERT_EQ(map.SetString("k", std::string("a\xFF", 2)), kOk);
  ASSERT_EQ(map.SetString("k", std::string("b\xFE", 2)), kOk);
  EXPECT_EQ(RawUtf8(map, "k"), std::string("b\xFE", 2));
}

TEST(QuorvelMapText, SetStringMovedAndSliceOwnership) {
  QuorvelMap map;
  std::string clean(40, 'c');
  const char* buffer = clean.data();
  ASSERT_EQ(map.SetStringMoved("k", std::move(clean)), kOk);
  EXPECT_TRUE(clean.empty());
  QuorvelAbstract* value = nullptr;
  ASSERT_EQ(map.GetValuePtr("k", value), kOk);
  EXPECT_EQ(static_cast<QuorvelString*>(value)->View().data(), buffer);  // moved, not copied

  std::string dirty("\xFF");
  ASSERT_EQ(map.SetStringMoved("d", std::move(dirty)), kOk);
  EXPECT_TRUE(dirty.empty());

  auto owner = std::make_shared<std::string>("zero copy");
  StringSlice slice(owner, owner->data(), owner->size());
  ASSERT_EQ(map.SetStringSlice("s", std::move(slice)), kOk);
  ASSERT_EQ(map.GetValuePtr("s", value), kOk);
  EXPECT_TRUE(static_cast<QuorvelString*>(value)->HoldsSlice());
  EXPECT_EQ(owner.use_count(), 2);

  auto dirty_owner = std::make_shared<std::string>("bad \xFF");
  StringSlice dirty_slice(dirty_owner, dirty_owner->data(), dirty_owner->size());
  ASSERT_EQ(map.SetStringSlice("ds", std::move(dirty_slice)), kOk);
  EXPECT_EQ(dirty_slice.data, nullptr);
  EXPECT_EQ(dirty_owner.use_count(), 1);
  std::string out;
  ASSERT_EQ(map.GetString("ds", out), kOk);
  EXPECT_EQ(out, "bad \\xff");

  EXPECT_EQ(map.SetStringSlice("none", StringSlice()), kStatusInvalidParameter);
  EXPECT_FALSE(map.HasKey("none"));
}

TEST(QuorvelMapText, GettersRenderNumbersAndRefuseContainers) {
  QuorvelMap map;
  (void)map.SetU64("u", 42);
  (void)map.SetDouble("d", 1.5);
  (void)map.SetBool("b", true);
  QuorvelMap inner;
  (void)map.SetMap("m", inner);
  const struct {
    const char* key;
    NimboStatus status;
    const char* text;
  } cases[] = {{"u", kOk, "42"},
               {"d", kOk, "1.500000"},
               {"b", kOk, "true"},
               {"m", kType, "kept"},
               {"x", kAbsent, "kept"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string out = "kept";
    EXPECT_EQ(map.GetString(c.key, out), c.status);
    EXPECT_EQ(out, c.text);
    WString wide = u"kept";
    EXPECT_EQ(map.GetWStringInto(c.key, wide), c.status);
    if (c.status != kOk) {
      EXPECT_EQ(wide, u"kept");
    }
  }
}

TEST(QuorvelMapText, WideTextWithALoneSurrogateKeepsItsUnits) {
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  QuorvelMap map;
  ASSERT_EQ(map.SetWideString("w", WStringView(lone)), kOk);
  std::string out;
  ASSERT_EQ(map.GetString("w", out), kOk);
  EXPECT_EQ(out,
            "a\xEF\xBF\xBD"
            "b");
  StringLib::Unicode raw;
  ASSERT_EQ(map.GetRawValue("w", raw), kOk);
  EXPECT_EQ(raw.Encoding(), 2);
  EXPECT_EQ(WString(raw.GetWide(::Unicode::kConvertLenient)).size(), 3u);
  Buffer units;
  ASSERT_EQ(raw.GetRawBytes(units), kOk);
  EXPECT_EQ(units.View(), std::string_view("a\0\0\xD8"
                                           "b\0",
                                           6));

  // SetStringFromWide used to store an empty text and report success.
  ASSERT_EQ(map.SetStringFromWide("f", WStringView(lone)), kOk);
  ASSERT_EQ(map.GetString("f", out), kOk);
  EXPECT_EQ(out,
            "a\xEF\xBF\xBD"
            "b");
  QuorvelMap companion;
  ASSERT_EQ(map.GetMap("f_raw_value", companion), kOk);
  std::string name;
  ASSERT_EQ(companion.GetString("encoding", name), kOk);
  EXPECT_EQ(name, "UTF16LE");

  // Valid wide text round-trips; text up to the first NUL only.
  ASSERT_EQ(map.SetWideString("v", WStringView(u"h\u00e9llo\0tail", 10)), kOk);
  WString wide;
  ASSERT_EQ(map.GetWideString("v", wide), kOk);
  EXPECT_EQ(wide, u"h\u00e9llo");
  ASSERT_EQ(map.SetStringFromWide("nul", WStringView(u"ab\0c", 4)), kOk);
  ASSERT_EQ(map.GetString("nul", out), kOk);
  EXPECT_EQ(out, std::string("ab\0c", 4));
  ASSERT_EQ(map.GetWideString("nul", wide), kOk);
  EXPECT_EQ(wide, u"ab");
}

TEST(QuorvelMapText, UnicodeOfEveryTag) {
  QuorvelMap map;
  ASSERT_EQ(map.SetUnicode("empty", StringLib::Unicode()), kOk);
  std::string out = "x";
  ASSERT_EQ(map.GetString("empty", out), kOk);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(map.HasKey("empty_raw_value"));

  // UTF-32BE holding 'A' and a value above U+10FFFF.
  const uint8_t be[] = {0, 0, 0, 'A', 0x00, 0x11, 0x00, 0x00};
  Buffer bytes;
  bytes.Assign(be, sizeof(be));
  ASSERT_EQ(map.SetUnicode("be", StringLib::Unicode(bytes, 5)), kOk);
  ASSERT_EQ(map.GetString("be", out), kOk);
  EXPECT_EQ(out, "A\xEF\xBF\xBD");
  StringLib::Unicode raw;
  ASSERT_EQ(map.GetRawValue("be", raw), kOk);
  EXPECT_EQ(raw.Encoding(), 5);

  EXPECT_EQ(map.SetUnicode("bad", StringLib::Unicode(bytes, 9)), kStatusUnexpectedFailure);
  EXPECT_FALSE(map.HasKey("bad"));

  StringLib::Unicode read;
  ASSERT_EQ(map.GetUnicode("be", read), kOk);
  EXPECT_EQ(read.Encoding(), 1);
  EXPECT_EQ(map.GetUnicode("absent", read), kAbsent);
}

TEST(QuorvelMapText, DecodeRawValueRefusals) {
  const struct {
    const char* json_like;
    std::function<void(QuorvelMap&)> fill;
    NimboStatus status;
  } cases[] = {
      {"no encoding", [](QuorvelMap& c) { (void)c.SetString("value", "YQ=="); },
       kStatusInvalidValue},
      {"lower case",
       [](QuorvelMap& c) {
         (void)c.SetString("encoding", "utf8");
         (void)c.SetString("value", "YQ==");
       },
       kType},
      {"no value", [](QuorvelMap& c) { (void)c.SetString("encoding", "UTF8"); },
       kStatusInvalidValue},
      {"bad base64",
       [](QuorvelMap& c) {
         (void)c.SetString("encoding", "UTF8");
         (void)c.SetString("value", "YQ=");
       },
       kStatusInvalidValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_like);
    QuorvelMap companion;
    c.fill(companion);
    StringLib::Unicode out("kept");
    EXPECT_EQ(QuorvelMap::DecodeRawValue(companion, out), c.status);
    EXPECT_STREQ(out.GetUtf8(), "kept");
  }
  QuorvelMap map;
  (void)map.SetString("k", "clean");
  (void)map.SetString("k_raw_value", "not a map");
  StringLib::Unicode out;
  EXPECT_EQ(map.GetRawValue("k", out), kAbsent);
}

TEST(QuorvelMapText, BinaryRoundTrip) {
  QuorvelMap map;
  const uint8_t bytes[] = {0, 1, 0xFF, 'a'};
  ASSERT_EQ(map.SetBinary("b", bytes, sizeof(bytes)), kOk);
  std::string out;
  ASSERT_EQ(map.GetBinary("b", out), kOk);
  EXPECT_EQ(out, std::string("\0\1\xFF"
                             "a",
                             4));
  (void)map.SetString("t", "not base64!");
  out = "kept";
  EXPECT_EQ(map.GetBinary("t", out), kType);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(map.GetBinary("absent", out), kAbsent);
  ASSERT_EQ(map.SetBinary("empty", nullptr, 0), kOk);
  ASSERT_EQ(map.GetBinary("empty", out), kOk);
  EXPECT_EQ(out, "");
}

// ---- Lists of text --------------------------------------------------------

TEST(QuorvelMapTextLists, CleanedElementsGetIndexedCompanions) {
  QuorvelMap map;
  ASSERT_EQ(map.AppendString("l", "a"), kOk);
  ASSERT_EQ(map.AppendStringMoved("l", std::string("b")), kOk);
  ASSERT_EQ(map.AppendString("l", "\xFF"), kOk);
  const char16_t lone[] = {0xDC00, 0};
  ASSERT_EQ(map.AppendWideString("l", WStringView(lone)), kOk);
  EXPECT_EQ(map.ToJsonString(),
            "{\"l\":[\"a\",\"b\",\"\\\\xff\",\"\xEF\xBF\xBD\"],"
            "\"l_raw_value\":[{\"encoding\":\"UTF8\",\"raw_value_for_index\":2,\"value\":\"/w==\"},"
            "{\"encoding\":\"UTF16LE\",\"raw_value_for_index\":3,\"value\":\"ANw=\"}]}");

  std::vector<std::string> texts{"x", "y"};
  ASSERT_EQ(map.GetStringList("l", texts), kOk);
  EXPECT_EQ(texts, (std::vector<std::string>{"x", "y", "a", "b", "\\xff", "\xEF\xBF\xBD"}));

  // Replacing the list empties the companion list too.
  ASSERT_EQ(map.SetStringList("l", {"one"}), kOk);
  EXPECT_EQ(map.ToJsonString(), "{\"l\":[\"one\"],\"l_raw_value\":[]}");
  ASSERT_EQ(map.SetWideStringList("l", {u"w1", u"w2"}), kOk);
  EXPECT_EQ(map.ToJsonString(), "{\"l\":[\"w1\",\"w2\"],\"l_raw_value\":[]}");
}

TEST(QuorvelMapTextLists, RefusalsAndReads) {
  QuorvelMap map;
  (void)map.SetU64("n", 1);
  EXPECT_EQ(map.AppendString("n", "a"), kType);
  uint64_t number = 0;
  ASSERT_EQ(map.GetU64("n", number), kOk);

  ASSERT_EQ(map.SetStringList("absent", {}), kOk);
  EXPECT_FALSE(map.HasKey("absent"));

  (void)map.SetString("c_raw_value", "text");
  EXPECT_EQ(map.AppendRawValue("c", std::string("x"), Buffer(std::string_view("x")), "UTF8"),
            kType);
  uint64_t size = 9;
  ASSERT_EQ(map.GetVectorSize("c", size), kOk);  // the created list stays, empty
  EXPECT_EQ(size, 0u);

  (void)map.AppendString("s", "a");
  (void)map.AppendString("s", "b");
  (void)map.AppendString("s", "a");
  std::set<std::string> set;
  ASSERT_EQ(map.GetStringSet("s", set), kOk);
  EXPECT_EQ(set, (std::set<std::string>{"a", "b"}));
  std::string text;
  EXPECT_EQ(map.GetStringAt("s", 3, text), kStatusOutOfRange);
  ASSERT_EQ(map.GetStringAt("s", 1, text), kOk);
  EXPECT_EQ(text, "b");
  WString wide;
  ASSERT_EQ(map.GetWideStringAt("s", 2, wide), kOk);
  EXPECT_EQ(wide, u"a");
  StringLib::Unicode unicode;
  ASSERT_EQ(map.GetUnicodeAt("s", 0, unicode), kOk);
  EXPECT_STREQ(unicode.GetUtf8(), "a");

  QuorvelMap inner;
  (void)map.AppendMap("mixed", inner);
  std::vector<std::string> none;
  (void)map.AppendString("mixed2", "first");
  (void)map.AppendMap("mixed2", inner);
  EXPECT_EQ(map.GetStringList("mixed2", none), kType);
  EXPECT_EQ(none, std::vector<std::string>{"first"});
  EXPECT_EQ(map.GetStringList("n", none), kType);
  EXPECT_EQ(map.GetStringList("absent", none), kAbsent);

  Buffer bytes(std::string_view("\x01\x02"));
  ASSERT_EQ(map.AppendBinary("bin", bytes), kOk);
  Buffer back;
  ASSERT_EQ(map.GetBinaryAt("bin", 0, back), kOk);
  EXPECT_EQ(back.View(), "\x01\x02");
  EXPECT_EQ(map.GetBinaryAt("bin", 1, back), kStatusOutOfRange);
}

TEST(QuorvelMapTextLists, UnicodeAppendStopsAtNul) {
  QuorvelMap map;
  Buffer with_nul(std::string_view("ab\0cd", 5));
  ASSERT_EQ(map.AppendUnicode("l", StringLib::Unicode(with_nul, 1)), kOk);
  std::string text;
  ASSERT_EQ(map.GetStringAt("l", 0, text), kOk);
  EXPECT_EQ(text, "ab");
}

}  // namespace
}  // namespace Quorvel
