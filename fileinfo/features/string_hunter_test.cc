// The string hunter as a table of (patterns, buffer) -> matches, its
// anchor choice and bucket limits, a seeded comparison with a plain
// search, and the string features of the PE analysis over model texts
// synthesised here.
#include "fileinfo/features/string_hunter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "document/text/text_conversion.h"
#include "fileinfo/pe/pe_info.h"

namespace {

using Match = StringHunter::Match;
using Pattern = StringHunter::Pattern;

// The length is passed separately so that zero bytes survive; converting the literal directly
// would stop at the first one.
std::string Bytes(const char* text, size_t length) { return std::string(text, length); }

std::vector<Match> ScanText(const std::shared_ptr<StringHunter>& hunter, const std::string& text) {
  return hunter->Scan(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The expected matches are compared as a list, so they must stand in the order in which the scan
// recognises them.
struct ScanCase {
  const char* name;
  std::vector<Pattern> patterns;
  std::string buffer;
  std::vector<Match> expected;
};

TEST(StringHunterTest, ScanTable) {
  // In the ordering row, zzq is anchored at its byte 0 and recognised at 2, while zzzzqrs is
  // anchored at its byte 3, its first window of three different bytes, and recognised at 3; so id
  // 2 comes first although id 1 starts at 0. In the row with a shared trigram, xyzabc at offset 5
  // would need 11 bytes of a 10-byte buffer, and xyz must still be found. For aaabcd the anchor
  // abc is at byte 2, so a hit at offset 0 would put the start at -2.
  const std::vector<ScanCase> cases = {
      {"one match of the first occurrence", {{7, "abc"}}, "xxabcabc", {{7, 2}}},
      {"buffer of three bytes gives nothing", {{1, "abc"}}, "abc", {}},
      {"four-byte buffer starting with the pattern", {{1, "abc"}}, "abcz", {{1, 0}}},
      // Kept for parity with the model's training features: the last
      // three-byte window of a buffer is never examined as an anchor.
      {"last three bytes are never an anchor", {{1, "abc"}}, "zzzzabc", {}},
      {"four-byte pattern ending at the end", {{1, "abcd"}}, "zzabcd", {{1, 2}}},
      {"equal bytes share one entry", {{3, "abc"}, {9, "abc"}}, "..abc..", {{3, 2}, {9, 2}}},
      {"one id, two patterns: first recognised wins",
       {{5, "qrs"}, {5, "abc"}},
       "abc..qrs..",
       {{5, 0}}},
      {"ordered by anchor position, not offset",
       {{1, "zzzzqrs"}, {2, "zzq"}},
       "zzzzqrsXX",
       {{2, 2}, {1, 0}}},
      {"pattern running past the end", {{1, "abcdef"}}, "..abcde", {}},
      {"anchor window before the pattern could start", {{1, "aaabcd"}}, "abcd....", {}},
      {"longer entry of a trigram runs past the end",
       {{1, "xyzabc"}, {2, "xyz"}},
       "yzabcxyz..",
       {{2, 5}}},
      {"byte-exact comparison", {{1, "SCHTASKS"}}, "..schtasks..", {}},
      {"zero bytes inside a pattern",
       {{4, Bytes("\0\0\0\x01\x02", 5)}},
       Bytes("ab\0\0\0\x01\x02zz", 9),
       {{4, 2}}},
  };
  for (const ScanCase& c : cases) {
    const auto hunter = StringHunter::Create(c.patterns);
    // A refused pattern list gives a null hunter, which ScanText would dereference, so the test
    // stops here.
    ASSERT_TRUE(hunter) << c.name;
    EXPECT_EQ(ScanText(hunter, c.buffer), c.expected) << c.name;
  }
}

TEST(StringHunterTest, AnchorChoice) {
  struct AnchorCase {
    const char* name;
    std::vector<std::string> earlier;  // filed before the pattern
    std::string pattern;
    // Offset inside the pattern of the trigram it is filed under.
    size_t anchor;
  };
  // A distinct window has three different bytes. In aaabcd, aaa and aab repeat a byte, so abc at 2
  // is chosen. In abcdefg, abc is taken by the earlier entry and bcd at 1 is the next distinct
  // one. In bcddz, bcd is taken, and cdd at 1 wins although it repeats a byte, because it is
  // unused. The last row's length of 7 takes in the literal's closing zero; its window 0 is all
  // zeros, so 1 is chosen. With nothing but zeros the anchor falls back to 0.
  const std::vector<AnchorCase> cases = {
      {"three bytes", {}, "aab", 0},
      {"only examined window repeats", {}, "aabc", 0},
      {"four zero bytes", {}, Bytes("\0\0\0\0", 4), 0},
      {"first distinct unused window", {}, "aaabcd", 2},
      {"skips a window another entry uses", {"abcd"}, "abcdefg", 1},
      {"repeated unused before distinct used", {"bcd!"}, "bcddz", 1},
      {"zero windows are skipped", {}, Bytes("\0\0\0aab", 7), 1},
  };
  for (const AnchorCase& c : cases) {
    std::vector<Pattern> patterns;
    // Filing order matters: a window counts as used only when a pattern before this one took it,
    // so these go in first.
    for (const std::string& e : c.earlier) patterns.push_back({0, e});
    patterns.push_back({1, c.pattern});
    const auto hunter = StringHunter::Create(patterns);
    ASSERT_TRUE(hunter) << c.name;
    // Without this flag a pattern missing from the buckets would pass, since the checks inside the
    // loop would not run.
    bool seen = false;
    for (const auto& [hash, entries] : hunter->BucketsForTesting()) {
      for (const StringHunter::Entry& entry : entries) {
        if (entry.bytes != c.pattern) continue;
        seen = true;
        EXPECT_EQ(entry.anchor, static_cast<int64_t>(c.anchor)) << c.name;
        // The bucket's key must be the hash of the three bytes at the anchor, or the entry could
        // not be reached from that trigram.
        const auto* a = reinterpret_cast<const uint8_t*>(entry.bytes.data()) + entry.anchor;
        EXPECT_EQ(hash, StringHunter::TrigramHash(a[0], a[1], a[2])) << c.name;
      }
    }
    EXPECT_TRUE(seen) << c.name;
  }
}

TEST(StringHunterTest, BucketLimitAndShortPatterns) {
  // "abc" followed by one byte: a four-byte pattern examines only its
  // first window, so every one of them is filed under the trigram abc.
  std::vector<Pattern> patterns;
  // The values 0 to 254 give 255 different patterns. The first one ends in a zero byte, which the
  // string keeps because it is appended as a char.
  for (int i = 0; i < 255; ++i) patterns.push_back({i, std::string("abc") + static_cast<char>(i)});
  const auto full = StringHunter::Create(patterns);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->BucketCountForTesting(StringHunter::TrigramHash('a', 'b', 'c')), 255);
  // The 255th entry is still found.
  EXPECT_EQ(ScanText(full, std::string("..abc") + static_cast<char>(254) + ".."),
            (std::vector<Match>{{254, 2}}));
  // This is the 256th different entry under abc, one over the limit: the whole list is refused,
  // not just the extra pattern.
  patterns.push_back({255, std::string("abc") + static_cast<char>(255)});
  EXPECT_FALSE(StringHunter::Create(patterns));
  // A 256th id of bytes already filed adds no entry.
  patterns.back().bytes = "abc";
  // The bytes now equal those of pattern 0, so id 255 joins that entry and the bucket stays at
  // 255.
  patterns.back().bytes += static_cast<char>(0);
  EXPECT_TRUE(StringHunter::Create(patterns));

  // Two bytes hold no trigram, so there is nothing to anchor on.
  EXPECT_FALSE(StringHunter::Create({{1, "ab"}}));
  // One short pattern refuses the whole list, including the valid pattern before it.
  EXPECT_FALSE(StringHunter::Create({{1, "abc"}, {2, ""}}));
  EXPECT_TRUE(StringHunter::Create({}));
}

TEST(StringHunterTest, TrigramHashAndPairValue) {
  // v = 'a' * 128 + 'b' = 12514; rotl16(v, 7) = 28928 | 24; + 'c' = 29051.
  EXPECT_EQ(StringHunter::TrigramHash('a', 'b', 'c'), 29051);
  // v = 32895 at most: rotl16 gives 0x3F80 | 64, plus 255.
  EXPECT_EQ(StringHunter::TrigramHash(0xFF, 0xFF, 0xFF), 16575);
  // The first argument is the low byte: 0x34 + 0x12 * 256 = 0x1234.
  EXPECT_EQ(StringHunter::PairValue(0x34, 0x12), 0x1234);
}

// Every entry's first occurrence whose anchor lies before the last three
// bytes, found by a plain search.
std::vector<Match> PlainSearch(const std::shared_ptr<StringHunter>& hunter,
                               const std::string& buf) {
  // Entries and anchors come from the hunter itself, so this search checks the scan and not the
  // filing, which AnchorChoice covers.
  std::vector<std::pair<int64_t, Match>> hits;  // recognised at, match
  for (const auto& [hash, entries] : hunter->BucketsForTesting()) {
    for (const StringHunter::Entry& entry : entries) {
      // The sum stays on the left because the sizes are unsigned: buf.size() minus the entry's
      // size would wrap for a buffer shorter than the entry.
      for (size_t s = 0; s + entry.bytes.size() <= buf.size(); ++s) {
        // At least one byte must follow the anchor window. For abc in zzzzabc, s = 4 gives 4 + 0 +
        // 3 = 7, which is the buffer's size, so the occurrence does not count; a larger s can only
        // be worse.
        if (s + entry.anchor + 3 >= buf.size()) break;
        if (buf.compare(s, entry.bytes.size(), entry.bytes) != 0) continue;
        // Patterns with equal bytes share one entry, so a single occurrence yields a hit for each
        // of its ids.
        for (int32_t id : entry.ids)
          hits.push_back({static_cast<int64_t>(s) + entry.anchor, {id, static_cast<int64_t>(s)}});
        // A later occurrence of the same entry is recognised later, so it could not win for these
        // ids.
        break;
      }
    }
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Match> result;
  // Indexed by id, so ids must lie in 0 to 999; the seeded test draws them below 60.
  std::vector<bool> seen(1000);
  for (const auto& [at, match] : hits) {
    // With the hits in recognition order, the first one per id is kept, even when the id has
    // several patterns.
    if (!seen[match.id]) result.push_back(match);
    seen[match.id] = true;
  }
  return result;
}

TEST(StringHunterTest, AgreesWithPlainSearchOnSeededBuffers) {
  // The fixed seed yields the same sequence on each run, so the round number in a failure message
  // is enough to reproduce it.
  std::mt19937 random(20261219);
  for (int round = 0; round < 200; ++round) {
    std::vector<Pattern> patterns;
    // At most 40 patterns can never fill a bucket of 255 entries, so Create must succeed in each
    // round.
    const int count = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      // Lengths run from 3, the shortest that Create accepts, to 8.
      std::string bytes(3 + random() % 6, '\0');
      // Four letters allow just 64 trigrams, so shared buckets, repeated bytes and real matches
      // are frequent.
      for (char& c : bytes) c = static_cast<char>('a' + random() % 4);
      patterns.push_back({static_cast<int32_t>(random() % 60), bytes});
    }
    const auto hunter = StringHunter::Create(patterns);
    ASSERT_TRUE(hunter);
    // Sizes run from 0 to 299, so empty buffers and those too short for an anchor can occur too.
    std::string buffer(random() % 300, '\0');
    for (char& c : buffer) c = static_cast<char>('a' + random() % 4);
    const std::vector<Match> got = ScanText(hunter, buffer);
    const std::vector<Match> want = PlainSearch(hunter, buffer);
    // Matches recognised at one position keep the bucket's order, which
    // the plain search does not know: compare as sets of (id, offset) and
    // the order of recognition positions.
    auto sorted = [](std::vector<Match> v) {
      std::sort(v.begin(), v.end(), [](const Match& a, const Match& b) {
        return a.id != b.id ? a.id < b.id : a.offset < b.offset;
      });
      return v;
    };
    ASSERT_EQ(sorted(got), sorted(want)) << "round " << round;
  }
}

// ---- The string features of the PE analysis ----------------------------

std::string ModelLine(int i, const char* prefix = "model-pattern-") {
  // Adding 1000 keeps the number at four digits, so no pattern is the start of another and all
  // lines have one length: 18 bytes with the default prefix, 24 characters in base64.
  std::string pattern = prefix + std::to_string(1000 + i);
  std::string line;
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns one.
  EXPECT_EQ(StringLib::Base64Encode(pattern.data(), pattern.size(), line), kStatusSuccess);
  return line;
}

std::string ModelText(int lines, const char* eol = "\n", const char* prefix = "model-pattern-") {
  std::string text;
  // The last line gets its ending as well, so the text holds as many line ends as lines when eol
  // is a single line feed.
  for (int i = 0; i < lines; ++i) text += ModelLine(i, prefix) + eol;
  return text;
}

class StringFeaturesTest : public ::testing::Test {
 protected:
  // The hunter is static state shared by the whole process; without this, one test's patterns
  // would be in force in the next.
  void TearDown() override { PeInfoWin32::ClearStringHunterForTesting(); }

  // The string features of a fresh object over text.
  static std::unique_ptr<PeInfoWin32> Scanned(const std::string& text,
                                              NimboStatus expected = kStatusSuccess) {
    auto info = std::make_unique<PeInfoWin32>();
    // A wrong status is recorded but the object is still returned, so callers can go on to check
    // its features.
    EXPECT_EQ(
        info->ComputeStringFeatures(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        expected);
    return info;
  }
};

TEST_F(StringFeaturesTest, ModelTexts) {
  struct TextCase {
    const char* name;
    std::string text;
    NimboStatus status;
  };
  std::string short_line = ModelText(256);
  short_line.replace(0, ModelLine(0).size(), "YWI=");  // "ab": under three bytes
  std::string spaces = ModelText(256);
  // Four characters keep the line's length a multiple of 4, so it is the content that is refused.
  spaces.replace(0, ModelLine(0).size(), "    ");
  std::string bad_base64 = ModelText(256);
  // The asterisk is outside the base64 alphabet, and the line keeps its length of 24.
  bad_base64[1] = '*';
  std::string unpadded = ModelText(256);
  // The first line drops to 23 characters, which is reported with a different status from a bad
  // character.
  unpadded.erase(0, 1);
  const std::vector<TextCase> cases = {
      {"256 lines", ModelText(256), kStatusSuccess},
      {"CRLF", ModelText(256, "\r\n"), kStatusSuccess},
      {"blank lines dropped", "\n\n" + ModelText(256, "\n\n"), kStatusSuccess},
      {"255 lines", ModelText(255), kStatusInvalidInput},
      {"257 lines", ModelText(257), kStatusInvalidInput},
      {"no line feed", ModelLine(0), kStatusInvalidFormat},
      {"bad base64", bad_base64, kStatusInvalidInput},
      {"length not a multiple of 4", unpadded, kStatusInvalidParameter},
      {"line under three bytes", short_line, kStatusInvalidInput},
      {"line of spaces", spaces, kStatusInvalidInput},
  };
  // A hunter in force whose patterns are found in the probe below.
  ASSERT_EQ(PeInfoWin32::ConfigureStringHunter(ModelText(256, "\n", "previous-")), kStatusSuccess);
  // Line i of the model text fills slot i with the match offset plus 1. The previous-1007 text
  // starts at 4, giving 5 in slot 7; the other starts at 4 + 13 + 4 = 21, giving 22 in slot 9.
  const std::string probe = "...." + std::string("previous-1007") + "...." + "model-pattern-1009..";
  for (const TextCase& c : cases) {
    // Configured again for each case, because an accepted text from the case before would have
    // replaced it.
    ASSERT_EQ(PeInfoWin32::ConfigureStringHunter(ModelText(256, "\n", "previous-")),
              kStatusSuccess);
    EXPECT_EQ(PeInfoWin32::ConfigureStringHunter(c.text), c.status) << c.name;
    const auto info = Scanned(probe);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(info->PatternFeatures[7], 0.0f) << c.name;
      EXPECT_EQ(info->PatternFeatures[9], 22.0f) << c.name;
    } else {
      // Refused: the previous hunter stays in force.
      EXPECT_EQ(info->PatternFeatures[7], 5.0f) << c.name;
      EXPECT_EQ(info->PatternFeatures[9], 0.0f) << c.name;
    }
  }
}

TEST_F(StringFeaturesTest, KeywordsInAsciiAndUtf16) {
  ASSERT_EQ(PeInfoWin32::ConfigureStringHunter(ModelText(256)), kStatusSuccess);
  std::string twice(600, '.');
  twice.replace(100, 7, "bitcoin");
  twice.replace(500, 7, "bitcoin");
  auto info = Scanned(twice);
  // The first occurrence counts, at offset 100, stored as 101.
  EXPECT_EQ(info->KeywordFeatures[2], 101.0f);
  EXPECT_EQ(info->KeywordFeatures[1], 0.0f);  // b, t, c do not stand together

  std::string wide(100, '.');
  const char16_t keyword[] = u"bitcoin";
  // 14 bytes are the seven UTF-16 units without the terminator. The wide form fills the same slot
  // as the ASCII one.
  std::memcpy(&wide[40], keyword, 14);
  info = Scanned(wide);
  EXPECT_EQ(info->KeywordFeatures[2], 41.0f);

  // A match at offset 0 is stored as 1, which keeps 0 free to mean not found.
  EXPECT_EQ(Scanned("btc.")->KeywordFeatures[1], 1.0f);
  // The keyword is the buffer's last three bytes, which are never examined as an anchor.
  EXPECT_EQ(Scanned("....btc")->KeywordFeatures[1], 0.0f);
  EXPECT_EQ(Scanned("..schtasks..")->KeywordFeatures[8], 0.0f);
  EXPECT_EQ(Scanned("..SCHTASKS..")->KeywordFeatures[8], 3.0f);
  // This keyword is hunted as literal text, not evaluated as an expression: a string of the kind
  // it describes leaves the slot at 0.
  const std::string coin = "[13][a-km-zA-HJ-NP-Z1-9]{25,34}";
  EXPECT_EQ(Scanned("x" + coin + "...")->KeywordFeatures[27], 2.0f);
  EXPECT_EQ(Scanned("1BoatSLRHtKNngkdXEeobR76b53LETtpyT....")->KeywordFeatures[27], 0.0f);

  // Without a model text only the built-in patterns are hunted.
  ASSERT_EQ(PeInfoWin32::ConfigureStringHunter(""), kStatusSuccess);
  EXPECT_EQ(Scanned("..ransomware..")->KeywordFeatures[18], 3.0f);
  EXPECT_EQ(Scanned("..model-pattern-1000..")->PatternFeatures[0], 0.0f);
}

TEST_F(StringFeaturesTest, WithoutHunterTheScanFails) {
  PeInfoWin32::ClearStringHunterForTesting();
  const auto info = Scanned("....bitcoin....", kStatusInvalidState);
  EXPECT_EQ(info->KeywordFeatures[2], 0.0f);
  // No hunter is in force here either, yet the status differs: the empty size is rejected before
  // the hunter is looked for.
  PeInfoWin32 empty;
  EXPECT_EQ(empty.ComputeStringFeatures(reinterpret_cast<const uint8_t*>("x"), 0),
            kStatusInvalidParameter);
}

TEST_F(StringFeaturesTest, BuiltInPatternOrder) {
  std::vector<Pattern> patterns;
  ASSERT_EQ(PeInfoWin32::AddBuiltInPatterns(patterns), kStatusSuccess);
  // The order matters beyond this test, since a pattern's anchor depends on the windows taken by
  // those filed before it.
  ASSERT_EQ(patterns.size(), 55u);
  EXPECT_EQ(patterns[0].id, 256);
  EXPECT_EQ(patterns[0].bytes, "antivirus");
  EXPECT_EQ(patterns[1].id, 256);
  // Nine letters of two bytes each; the explicit length is needed because every second byte is
  // zero. Both forms share id 256.
  EXPECT_EQ(patterns[1].bytes, std::string("a\0n\0t\0i\0v\0i\0r\0u\0s\0", 18));
  EXPECT_EQ(patterns[53].bytes, std::string("w\0i\0r\0e\0s\0h\0a\0r\0k\0", 18));
  EXPECT_EQ(patterns[54].id, 283);
}

// Scans on several threads while the patterns are replaced: every scan
// completes on one whole hunter, old or new.
TEST_F(StringFeaturesTest, ReplacementDuringScans) {
  const std::string text_a = ModelText(256, "\n", "first-");
  const std::string text_b = ModelText(256, "\n", "second-");
  ASSERT_EQ(PeInfoWin32::ConfigureStringHunter(text_a), kStatusSuccess);
  // first-1003 starts at 2 and second-1004 at 14, so slot 3 holds 3 under the first text and slot
  // 4 holds 15 under the second.
  const std::string probe = "..first-1003..second-1004..";
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> scans{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        PeInfoWin32 info;
        if (info.ComputeStringFeatures(reinterpret_cast<const uint8_t*>(probe.data()),
                                       probe.size()) != kStatusSuccess) {
          ++bad;
        }
        // Exactly one of the two slots may be set; both or neither would mean a scan saw a mix of
        // two hunters or none.
        const bool a = info.PatternFeatures[3] == 3.0f && info.PatternFeatures[4] == 0.0f;
        const bool b = info.PatternFeatures[3] == 0.0f && info.PatternFeatures[4] == 15.0f;
        if (!a && !b) ++bad;
        ++scans;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // The first text is already in force, so starting with the second makes each of the 20 rounds
    // a real change.
    ASSERT_EQ(PeInfoWin32::ConfigureStringHunter(i % 2 ? text_a : text_b), kStatusSuccess);
  }
  while (scans.load() < 30) std::this_thread::yield();
  stop = true;
  for (std::thread& t : threads) t.join();
  // Read after the joins, when no thread can still add to it.
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
