/*
 * Checks filter lists from their JSON text to the match result. Small builders put together a list
 * of one filter, and a table-driven helper loads each list and matches it against one sample
 * process event. Later tests cover what a holder keeps across loads, copies and clears, hit counts
 * under several threads, and salted hashes, whose digests are computed at run time.
 */
#include "tyq/filters/filter_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "document/text/text_conversion.h"
#include "platform/hashing/platform_hash.h"
#include "tyq/vm/machine.h"

namespace FilterLib {
namespace {

// A parse error is reported with the text but does not stop the test, which goes on with the map
// as it is.
Quorvel::QuorvelMap Json(const std::string& text) {
  Quorvel::QuorvelMap map;
  EXPECT_EQ(map.FromJson(text, 0), kStatusSuccess) << text;
  return map;
}

// A list of one filter holding the given entries (JSON texts).
std::string ListOf(const std::string& entries) {
  return R"({"entries":[{"type":"simple","id":"f","entries":[)" + entries + "]}]}";
}

// `value` is put in as raw JSON, so a string must bring its own quotes and an array can be passed
// as it stands. The other arguments are quoted here.
std::string Entry(const std::string& type, const std::string& field, const std::string& value,
                  const std::string& op = "included") {
  return R"({"type":")" + type + R"(","field":")" + field + R"(","operator":")" + op +
         R"(","value":)" + value + "}";
}

std::string Base64(const std::string& bytes) {
  std::string out;
  EXPECT_EQ(StringLib::Base64Encode(bytes.data(), bytes.size(), out), kStatusSuccess);
  return out;
}

// Takes two digits at a time, so "4f" becomes the single byte 0x4f; an odd last digit is ignored.
std::string HexToBytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// SHA-256 of salt + text as the machine computes it, so the fixtures need
// no digests written out by hand.
std::string Sha256Hex(const std::string& salt, const std::string& text, bool caseless);

// A document of one event.
constexpr const char* kProcess = R"({
  "process": {"name": "Tool.exe", "pid": 42, "entity_id": "e1",
              "executable": "C:\\Windows\\System32\\tool.exe",
              "args": ["/a", "/B"], "args_count": 2, "count_text": "9",
              "parent": {"name": "explorer.exe"},
              "modules": [{"name": "a.dll", "signed": true}, {"name": "b.dll", "signed": false}],
              "empty": []},
  "host": {"name": "HOST-1"},
  "user": {"name": "alice", "aliases": ["bob", "Alice"]}
})";

struct MatchCase {
  const char* what;
  std::string list;
  bool matched;
};

// Each case gets a fresh list, so no state carries over. A failed ASSERT leaves this helper and
// skips the remaining cases, and the trace names the case at fault.
void ExpectMatches(const std::vector<MatchCase>& cases, const char* document = kProcess) {
  const Quorvel::QuorvelMap event = Json(document);
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    FilterList list;
    ASSERT_EQ(list.Load(Json(c.list), "Test List"), kStatusSuccess) << c.list;
    // A filter that does not compile is dropped while the load still succeeds. Without this check,
    // a case that expects no match could pass for that reason.
    ASSERT_EQ(list.compiled()->FilterCount(), 1u) << c.list;
    EXPECT_EQ(list.Match(event), c.matched) << c.list;
  }
}

TEST(FilterListTest, ExactEntries) {
  // A list field is tested element by element, so an excluded entry needs just one element that
  // differs: /a is enough when only /B is listed. An absent field has no element, and so matches
  // neither included nor excluded. The host.name case expects `exact` to find HOST-1 from host-1,
  // that is, without regard to case.
  ExpectMatches({
      {"cased", ListOf(Entry("exact", "process.name", R"("Tool.exe")")), true},
      {"cased differs", ListOf(Entry("exact_cased", "process.name", R"("tool.exe")")), false},
      {"caseless", ListOf(Entry("exact_caseless", "process.name", R"("TOOL.EXE")")), true},
      {"any of a list", ListOf(Entry("exact_any", "process.name", R"(["x","Tool.exe","y"])")),
       true},
      {"a number as text", ListOf(Entry("exact", "process.pid", "42")), true},
      {"an element of a list", ListOf(Entry("exact", "process.args", R"("/B")")), true},
      {"excluded: one element differs",
       ListOf(Entry("exact", "process.args", R"("/B")", "excluded")), true},
      {"excluded: every element listed",
       ListOf(Entry("exact", "process.args", R"(["/a","/B"])", "excluded")), false},
      {"absent field, included", ListOf(Entry("exact", "process.nope", R"("x")")), false},
      {"absent field, excluded", ListOf(Entry("exact", "process.nope", R"("x")", "excluded")),
       false},
      {"host.name is caseless at the top", ListOf(Entry("exact", "host.name", R"("host-1")")),
       true},
      {"doubled dots add no component", ListOf(Entry("exact", "process..name.", R"("Tool.exe")")),
       true},
  });
}

TEST(FilterListTest, PatternEntries) {
  // Where a pid entry stands beside the pattern, it holds for this event, so the result rests on
  // the pattern. The regex `ool` fails because the match must begin at the first character. In the
  // whole-text case the path pattern holds through its star, while `Tool` does not cover Tool.exe.
  ExpectMatches({
      {"regex cased",
       ListOf(Entry("regex_cased", "process.name", R"("T.*\\.exe")") + "," +
              Entry("exact", "process.pid", "42")),
       true},
      {"regex anchored at the start",
       ListOf(Entry("regex_cased", "process.name", R"("ool")") + "," +
              Entry("exact", "process.pid", "42")),
       false},
      {"regex caseless",
       ListOf(Entry("regex_caseless", "process.name", R"("tool\\.EXE")") + "," +
              Entry("exact", "process.pid", "42")),
       true},
      {"wildcard cased",
       ListOf(Entry("wildcard_cased", "process.executable", R"("C:\\Windows\\*\\tool.exe")")),
       true},
      {"wildcard needs the whole text",
       ListOf(Entry("wildcard_cased", "process.executable", R"("C:\\Windows\\*")") + "," +
              Entry("wildcard_cased", "process.name", R"("Tool")")),
       false},
      {"wildcard question mark", ListOf(Entry("wildcard_cased", "process.name", R"("To?l.exe")")),
       true},
      {"wildcard caseless", ListOf(Entry("wildcard_caseless", "process.name", R"("*.EXE")")), true},
      {"wildcard without wildcards is exact",
       ListOf(Entry("wildcard_caseless", "process.name", R"(["tool.exe"])")), true},
      {"host.name wildcard is caseless",
       ListOf(Entry("wildcard_cased", "host.name", R"("host-*")")), true},
  });
}

TEST(FilterListTest, NumberAndInequalityEntries) {
  // The event's pid is 42, so 41, 42 and 43 test both sides of each bound. The text "9" against
  // "10" shows that the comparison is by number: compared as texts, "9" would come after "10". A
  // name that is no number simply does not match.
  ExpectMatches({
      {"lt", ListOf(Entry("lt", "process.pid", R"("43")")), true},
      {"lt equal", ListOf(Entry("lt", "process.pid", R"("42")")), false},
      {"le", ListOf(Entry("le", "process.pid", R"("42")")), true},
      {"gt", ListOf(Entry("gt", "process.pid", R"("41")")), true},
      {"ge", ListOf(Entry("ge", "process.pid", R"("43")")), false},
      {"a text read as a number", ListOf(Entry("lt", "process.count_text", R"("10")")), true},
      {"a text that is no number", ListOf(Entry("lt", "process.name", R"("10")")), false},
      {"ne", ListOf(Entry("ne", "process.name", R"("other.exe")")), true},
      {"ne equal", ListOf(Entry("ne", "process.name", R"("Tool.exe")")), false},
  });
}

TEST(FilterListTest, ExistenceNestedAndReferenceEntries) {
  const std::string exists = R"({"type":"exists","field":"process.parent.name"})";
  // An empty list counts as not existing. In the nested cases a.dll is signed and b.dll is not, so
  // b.dll together with signed true is met only by two different elements and must fail. The
  // reference cases compare alice with bob and Alice, which agree only when case is ignored.
  ExpectMatches({
      {"exists", ListOf(exists), true},
      {"exists absent", ListOf(R"({"type":"exists","field":"process.nope"})"), false},
      {"exists on an empty list", ListOf(R"({"type":"exists","field":"process.empty"})"), false},
      {"does not exist absent", ListOf(R"({"type":"does_not_exist","field":"process.nope"})"),
       true},
      {"does not exist on an empty list",
       ListOf(R"({"type":"does_not_exist","field":"process.empty"})"), true},
      {"does not exist present",
       ListOf(R"({"type":"does_not_exist","field":"process.name","operator":"x","value":1})"),
       false},
      {"nested: one element satisfies both",
       ListOf(R"({"type":"nested","field":"process.modules","entries":[)"
              R"({"type":"exact","field":"name","value":"a.dll"},)"
              R"({"type":"exact","field":"signed","value":"true"}]})"),
       true},
      {"nested: two elements each satisfy one",
       ListOf(R"({"type":"nested","field":"process.modules","entries":[)"
              R"({"type":"exact","field":"name","value":"b.dll"},)"
              R"({"type":"exact","field":"signed","value":"true"}]})"),
       false},
      {"ref exact", ListOf(Entry("ref_exact", "user.name", R"("process.nope")") + "," + exists),
       false},
      {"ref exact caseless against a list",
       ListOf(Entry("ref_exact_caseless", "user.name", R"("user.aliases")")), true},
      {"ref exact cased against a list",
       ListOf(Entry("ref_exact_cased", "user.name", R"("user.aliases")")), false},
  });
}

TEST(FilterListTest, HashEntries) {
  const std::string salt = "0123456789abcde";  // 15 bytes, extended with one zero
  // The digest has to cover the salt at its full 16 bytes, with the zero byte included.
  std::string padded = salt;
  padded.push_back('\0');
  // Each entry lists two values: 13 bytes that cannot be a SHA-256 digest, which has 32, and then
  // the real one. The cases that match therefore also show that the first value does not spoil the
  // second.
  const auto hash_entry = [&](const char* type, const std::string& digest_of, int start,
                              unsigned length) {
    const std::string digest = HexToBytes(Sha256Hex(padded, digest_of, false));
    return std::string(R"({"type":")") + type +
           R"(","field":"process.name","operator":"included","salt":")" + Base64(salt) +
           R"(","start":)" + std::to_string(start) + R"(,"length":)" + std::to_string(length) +
           R"(,"value":[")" + Base64("not a digest!") + R"(",")" + Base64(digest) + R"("]})";
  };
  // The digest is made from the piece that the cut should give. In Tool.exe, start 2 and length 3
  // give `ol.`, and start -3 with length 3 gives `exe`. The last case asks for an end at 12 in a
  // text of eight bytes, and the digest of an empty text must not match it. The caseless case
  // hashes the lower-case name although the event holds Tool.exe.
  ExpectMatches({
      {"whole text", ListOf(hash_entry("hash_cased", "Tool.exe", 0, 0)), true},
      {"other text", ListOf(hash_entry("hash_cased", "tool.exe", 0, 0)), false},
      {"caseless digest of the lower-case text",
       ListOf(hash_entry("hash_caseless", "tool.exe", 0, 0)), true},
      {"the last three bytes", ListOf(hash_entry("hash_cased", "exe", -3, 3)), true},
      {"bytes 2 to 4", ListOf(hash_entry("hash_cased", "ol.", 2, 3)), true},
      {"a cut beyond the text", ListOf(hash_entry("hash_cased", "", 7, 5)), false},
  });
}

// Three filters, of which the first two match kProcess by its name and by pid 42. The third asks
// for pid 1, so it must be missing from all hit counts.
constexpr const char* kTwoFilters =
    R"({"entries":[{"type":"simple","id":"by name","entries":[{"type":"exact",)"
    R"("field":"process.name","operator":"included","value":"Tool.exe"}]},)"
    R"({"type":"simple","id":"by pid","entries":[{"type":"exact","field":"process.pid",)"
    R"("operator":"included","value":"42"}]},)"
    R"({"type":"simple","id":"never","entries":[{"type":"exact","field":"process.pid",)"
    R"("operator":"included","value":"1"}]}]})";

TEST(FilterListTest, LoadsReplacesAndEmpties) {
  // Created before the first call, so that the check for no lines also covers matching on a list
  // that was not loaded yet.
  tktest::LogCapture log(kLogTrace);
  const Quorvel::QuorvelMap event = Json(kProcess);
  FilterList list;
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_FALSE(list.Match(event));
  EXPECT_EQ(log.lines().size(), 0u);

  // A document without entries is an error, unlike one whose filters are all skipped. It is logged
  // with both counts still at 0.
  EXPECT_EQ(list.Load(Json("{}"), "User Trust List"), kStatusNotFound);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(log.Count(kLogError, "Malformed filter list - failed to get filter entry count"), 1u);
  EXPECT_EQ(log.Count(kLogError, "Failed to compile filter list to tyq [-7::Not found]"), 1u);
  EXPECT_EQ(
      log.Count(kLogError, "Failure Not found loading 0 of 0 filter entries for: User Trust List"),
      1u);

  // The filter of an unknown type is counted but not loaded. The load succeeds, so the list is not
  // empty and yet matches nothing.
  ASSERT_EQ(list.Load(Json(R"({"entries":[{"type":"other"}]})"), "User Trust List"),
            kStatusSuccess);
  EXPECT_FALSE(list.IsEmpty());
  EXPECT_FALSE(list.Match(event));
  EXPECT_EQ(log.Count(kLogInfo, "Successfully loaded 0 of 1 filter entries for: User Trust List"),
            1u);

  ASSERT_EQ(list.Load(Json(kTwoFilters), "User Trust List"), kStatusSuccess);
  EXPECT_TRUE(list.Match(event));
  // This load fails after a good one, and the filters that matched just before must be gone.
  EXPECT_EQ(list.Load(Json(R"({"entries":7})"), "User Trust List"), kStatusInvalidType);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_FALSE(list.Match(event));
}

TEST(FilterListTest, CopiesShareTheCompiledListAndItsHitCounts) {
  const Quorvel::QuorvelMap event = Json(kProcess);
  FilterList list;
  ASSERT_EQ(list.Load(Json(kTwoFilters), "Global Exceptionlist"), kStatusSuccess);
  Quorvel::QuorvelMap counts;
  // Before the first match there is nothing to report, and the document must stay untouched.
  EXPECT_EQ(list.AppendHitCounts(counts), kStatusNotFound);
  EXPECT_TRUE(counts.IsEmpty());

  // One match goes through each holder, and both count in the same compiled list, which gives the
  // 2 per filter expected at the end. Clearing `list` in between drops only its own reference, so
  // the copy still matches.
  FilterList copy = list;
  EXPECT_TRUE(list.Match(event));
  list.Clear();
  EXPECT_FALSE(list.Match(event));
  EXPECT_TRUE(copy.Match(event));
  EXPECT_EQ(list.AppendHitCounts(counts), kStatusInvalidState);
  ASSERT_EQ(copy.AppendHitCounts(counts), kStatusSuccess);
  EXPECT_EQ(counts.ToJsonString(),
            R"({"entries":[{"count":2,"id":"by name"},{"count":2,"id":"by pid"}]})");
}

// Four threads with 500 rounds each give 2000 matches, and each of them raises both matching
// filters by one. A lost update would show as a smaller number.
TEST(FilterListTest, ConcurrentMatchesCountEveryHit) {
  FilterList list;
  ASSERT_EQ(list.Load(Json(kTwoFilters), "Global Event Filter"), kStatusSuccess);
  const Quorvel::QuorvelMap event = Json(kProcess);
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::atomic<int> matched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (list.Match(event)) matched.fetch_add(1);
      }
    });
  }
  // Joining comes before the counters are read: they use relaxed order, and the join makes all the
  // threads' additions visible here.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(matched.load(), kThreads * kRounds);
  std::vector<FilterLibCompat::HitCount> hits;
  ASSERT_EQ(FilterLibCompat::CollectHitCounts(list.compiled()->engine(), hits), kStatusSuccess);
  // Must hold before the indexing below; the filter without a hit is not listed.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].count, static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_EQ(hits[1].count, static_cast<uint64_t>(kThreads * kRounds));
}

TEST(FilterListTest, TheOwnersSaltMaskAppliesToHashedEntries) {
  RawQuery::SaltMask mask;
  // Each position gets a different byte, 0x5a, 0x5b, 0x58 and so on, so a mask applied out of
  // order would give another digest.
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<uint8_t>(0x5a ^ i);
  const std::string salt = "salt";
  std::string masked(16, '\0');
  for (size_t i = 0; i < 16; ++i) {
    // The salt is extended with zeros to 16 bytes and then masked. The first byte is 0x73 ^ 0x5a =
    // 0x29, and from the fifth byte on the result is the mask itself.
    masked[i] = static_cast<char>((i < salt.size() ? salt[i] : 0) ^ mask[i]);
  }
  const std::string digest = HexToBytes(Sha256Hex(masked, "Tool.exe", false));
  const std::string json =
      ListOf(R"({"type":"hash_cased","field":"process.name","operator":"included","salt":")" +
             Base64(salt) + R"(","value":")" + Base64(digest) + R"("})");
  const Quorvel::QuorvelMap event = Json(kProcess);
  FilterList list;
  ASSERT_EQ(list.Load(Json(json), "Malware Model Blocklist"), kStatusSuccess);
  // Under the default mask the same document loads but does not match, which shows that a wrong
  // mask goes unreported.
  EXPECT_FALSE(list.Match(event));
  // The mask acts on later loads and leaves the compiled list as it is, so the document has to be
  // loaded again.
  list.SetHashSaltMask(mask);
  ASSERT_EQ(list.Load(Json(json), "Malware Model Blocklist"), kStatusSuccess);
  EXPECT_TRUE(list.Match(event));
}

std::string Sha256Hex(const std::string& salt, const std::string& text, bool caseless) {
  // The salt goes in front of the text. The text is hashed as given, so a caller that wants a
  // caseless digest passes it in lower case.
  std::string input = salt + text;
  (void)caseless;
  auto context = PlatformHash::Create(HashKind::Sha256);
  std::string hex;
  EXPECT_TRUE(context &&
              PlatformHash::Update(*context, input.data(), static_cast<uint32_t>(input.size())) ==
                  kStatusSuccess);
  EXPECT_EQ(PlatformHash::FinishAsHex(*context, hex), kStatusSuccess);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace
}  // namespace FilterLib
