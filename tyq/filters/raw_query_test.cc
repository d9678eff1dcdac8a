/*
 * Feeds JSON filter definitions through parsing, compiling and matching, and checks what survives
 * each stage. Json turns text into a map. ParseEntry and ParseFilter are then called directly
 * where the parsed fields matter, while Compile runs a whole list so that its counts and its
 * matches can be checked. The last test loads lists through FilterLib::FilterList and depends on
 * two global function pointers, which it sets before loading and puts back to null at its end.
 */
#include "tyq/filters/raw_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "document/text/text_conversion.h"
#include "tyq/filters/filter_list.h"
#include "tyq/vm/machine.h"

namespace RawQuery {
namespace {

// A parse failure is recorded with the offending text but does not stop the test, which goes on
// with whatever the map then holds.
Quorvel::QuorvelMap Json(const std::string& text) {
  Quorvel::QuorvelMap map;
  EXPECT_EQ(map.FromJson(text, 0), kStatusSuccess) << text;
  return map;
}

// Matches an event whose field a is x. It is one valid filter, not a list, so callers put it
// inside an entries array themselves.
constexpr const char* kGood =
    R"({"type":"simple","entries":[{"type":"exact","field":"a","operator":"included","value":"x"}]})";

// The result of one list compilation: total counts the filters listed, loaded those that were
// kept.
struct Loaded {
  NimboStatus status;
  size_t total = 0;
  size_t loaded = 0;
  std::shared_ptr<TyqLib::FilterLibCompat::CompiledExceptionList> list;
};

Loaded Compile(const std::string& json) {
  Loaded out;
  out.status = CompileFilterList(Json(json), out.list, &out.total, &out.loaded);
  return out;
}

// Each row holds one defect in an otherwise plausible filter, so a failure names the single rule
// that was not applied. A defect costs only the filter that has it, never the list.
TEST(RawQueryTest, MalformedFiltersAreDroppedAndCountedWhileTheOthersStay) {
  const struct {
    const char* what;
    std::string filter;
  } bad[] = {
      {"not simple", R"({"type":"complex","entries":[]})"},
      {"no type", R"({"entries":[]})"},
      {"type word with a capital", R"({"type":"simple","entries":[{"type":"Exact","field":"a",)"
                                   R"("operator":"included","value":"x"}]})"},
      {"operator with a capital", R"({"type":"simple","entries":[{"type":"exact","field":"a",)"
                                  R"("operator":"Included","value":"x"}]})"},
      {"no value", R"({"type":"simple","entries":[{"type":"exact","field":"a",)"
                   R"("operator":"included"}]})"},
      {"no field", R"({"type":"simple","entries":[{"type":"exact","operator":"included",)"
                   R"("value":"x"}]})"},
      {"regexes alone",
       R"({"type":"simple","entries":[)"
       R"({"type":"regex_caseless","field":"a","operator":"included","value":"x"},)"
       R"({"type":"regex_caseless","field":"b","operator":"included","value":"y"}]})"},
      {"regex nested", R"({"type":"simple","entries":[{"type":"nested","field":"a","entries":[)"
                       R"({"type":"regex_cased","field":"b","value":"x"}]}]})"},
      {"double nesting", R"({"type":"simple","entries":[{"type":"nested","field":"a","entries":[)"
                         R"({"type":"nested","field":"b","value":"x"}]}]})"},
      {"exists nested", R"({"type":"simple","entries":[{"type":"nested","field":"a","entries":[)"
                        R"({"type":"exists","field":"b","value":"x"}]}]})"},
      {"descendent without a converter",
       R"({"type":"simple","entries":[{"type":"descendent_of","value":{"entries":[]}}]})"},
      {"not a map", R"("text")"},
      // These parse and are refused when compiled.
      {"no entries", R"({"type":"simple"})"},
      {"empty field", R"({"type":"simple","entries":[{"type":"exact","field":"",)"
                      R"("operator":"included","value":"x"}]})"},
      {"dots only", R"({"type":"simple","entries":[{"type":"exact","field":"..",)"
                    R"("operator":"included","value":"x"}]})"},
      {"two values for lt", R"({"type":"simple","entries":[{"type":"lt","field":"a",)"
                            R"("operator":"included","value":["1","2"]}]})"},
      {"lt of no number", R"({"type":"simple","entries":[{"type":"lt","field":"a",)"
                          R"("operator":"included","value":"ten"}]})"},
      {"bad regex", R"({"type":"simple","entries":[{"type":"regex_cased","field":"a",)"
                    R"("operator":"included","value":"(x"},{"type":"exact","field":"b",)"
                    R"("operator":"included","value":"y"}]})"},
      {"empty nested list", R"({"type":"simple","entries":[{"type":"nested","field":"a",)"
                            R"("entries":[]}]})"},
      {"hash without digests", R"({"type":"simple","entries":[{"type":"hash_cased","field":"a",)"
                               R"("operator":"included","value":"%%%"}]})"},
      {"ref without a path", R"({"type":"simple","entries":[{"type":"ref_exact","field":"a",)"
                             R"("operator":"included","value":[]}]})"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    // The bad filter stands between two copies of kGood, so reading has to go on past it. Stopping
    // at the defect would give loaded 1, and keeping the bad filter would give 3.
    const Loaded out =
        Compile(std::string(R"({"entries":[)") + kGood + "," + c.filter + "," + kGood + "]}");
    ASSERT_EQ(out.status, kStatusSuccess);
    EXPECT_EQ(out.total, 3u);
    EXPECT_EQ(out.loaded, 2u);
    ASSERT_TRUE(out.list);
    EXPECT_EQ(out.list->FilterCount(), 2u);
    // Starts as false, so a true below can only have been written by Match.
    bool matched = false;
    ASSERT_EQ(out.list->Match(Json(R"({"a":"x"})"), matched), kStatusSuccess);
    EXPECT_TRUE(matched);
  }
}

// A missing entries member and one of the wrong type give different statuses. An empty array is no
// error: it yields a usable list that matches nothing.
TEST(RawQueryTest, OnlyAnUnreadableEntriesCountFailsTheList) {
  EXPECT_EQ(Compile("{}").status, kStatusNotFound);
  EXPECT_EQ(Compile(R"({"entries":"x"})").status, kStatusInvalidType);
  const Loaded empty = Compile(R"({"entries":[]})");
  EXPECT_EQ(empty.status, kStatusSuccess);
  EXPECT_EQ(empty.total, 0u);
  ASSERT_TRUE(empty.list);
  // Starts as true, the opposite of the expected answer, to prove that Match writes its output
  // even when the list has no filters.
  bool matched = true;
  ASSERT_EQ(empty.list->Match(Json(R"({"a":"x"})"), matched), kStatusSuccess);
  EXPECT_FALSE(matched);
}

TEST(RawQueryTest, ReadsNamesTypesAndValues) {
  Filter filter;
  // kGood has no id, so its name is made from the index passed in: 2 gives entry_2. The next call
  // reuses the same filter object with a numeric id, which replaces the name with its text, 5.
  ASSERT_EQ(ParseFilter(Json(kGood), 2, filter), kStatusSuccess);
  EXPECT_EQ(filter.name, "entry_2");
  ASSERT_EQ(ParseFilter(Json(R"({"type":"simple","id":5})"), 0, filter), kStatusSuccess);
  EXPECT_EQ(filter.name, "5");

  // The field can decide the case rule: exact on f is cased, but on host.name both exact and
  // wildcard_cased come out caseless. Scalars become text, so true is read as "true" and 1 as "1".
  // An exists entry carries no values, and its operator is not checked: the word nonsense still
  // gives included.
  const struct {
    const char* entry;
    ComparisonOperator type;
    std::vector<std::string> values;
    bool included;
  } cases[] = {
      {R"({"type":"exact_any","field":"f","operator":"included","value":true})",
       COMPARISON_EXACT_CASED,
       {"true"},
       true},
      {R"({"type":"exact_cased_any","field":"f","operator":"excluded","value":[1,"b"]})",
       COMPARISON_EXACT_CASED,
       {"1", "b"},
       false},
      {R"({"type":"exact","field":"host.name","operator":"included","value":"h"})",
       COMPARISON_EXACT_CASELESS,
       {"h"},
       true},
      {R"({"type":"wildcard_cased","field":"host.name","operator":"included","value":"h*"})",
       COMPARISON_WILDCARD_CASELESS,
       {"h*"},
       true},
      {R"({"type":"ref_exact_caseless_any","field":"f","operator":"included","value":"g.h"})",
       COMPARISON_REF_EXACT_CASELESS,
       {"g.h"},
       true},
      {R"({"type":"exists","field":"f","operator":"nonsense"})", COMPARISON_EXISTS, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    std::vector<FilterEntry> entries;
    ASSERT_EQ(ParseEntry(Json(c.entry), 0, entries), kStatusSuccess);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, c.type);
    EXPECT_EQ(entries[0].values, c.values);
    EXPECT_EQ(entries[0].included, c.included);
  }
  // The same exact type on host.name stays cased inside a nested entry, so the caseless treatment
  // of that field applies at the top level only. Nested members also parse without an operator.
  std::vector<FilterEntry> nested;
  ASSERT_EQ(ParseEntry(Json(R"({"type":"nested","field":"m","entries":[)"
                            R"({"type":"exact","field":"host.name","value":"H"}]})"),
                       0, nested),
            kStatusSuccess);
  ASSERT_EQ(nested[0].nested.size(), 1u);
  EXPECT_EQ(nested[0].nested[0].type, COMPARISON_EXACT_CASED);

  // ParseEntry reads the word exists as COMPARISON_EXISTS, yet this conversion does not know it,
  // so the two cannot stand in for each other.
  EXPECT_EQ(FilterLibCompat::ComparisonOperatorFromString("exists"), COMPARISON_INVALID);
  EXPECT_EQ(FilterLibCompat::ComparisonOperatorFromString(""), COMPARISON_INVALID);
  // 16 is the last value with a name here. Naming an operator 17 means changing the check after
  // this one.
  EXPECT_STREQ(FilterLibCompat::ComparisonOperatorName(16),
               "ComparisonOperator::COMPARISON_NESTED");
  EXPECT_STREQ(FilterLibCompat::ComparisonOperatorName(17), "unknown");
}

// A hash entry is flattened into a list of strings whose order matters: the raw salt, the start as
// decimal text, a third number, then the digests in hex.
TEST(RawQueryTest, HashValuesCarryTheMaskedSaltAndHexDigests) {
  // The length is given because the second byte is zero; built from the bare literal, the string
  // would end after one byte.
  std::string digest("\x01\x00\xab", 3);
  std::string digest64;
  ASSERT_EQ(StringLib::Base64Encode(digest.data(), digest.size(), digest64), kStatusSuccess);
  const std::string entry = R"({"type":"hash_cased","field":"f","operator":"included",)"
                            R"("salt":"MDEyMzQ1Njc4OWFiY2Rl","start":-4,"value":")" +
                            digest64 + R"("})";
  std::vector<FilterEntry> entries;
  ASSERT_EQ(ParseEntry(Json(entry), 0, entries), kStatusSuccess);
  ASSERT_EQ(entries[0].values.size(), 4u);
  // The salt in the entry has 15 bytes and is filled up with a zero byte to 16. The length
  // argument keeps that last zero in the expected string.
  EXPECT_EQ(entries[0].values[0], std::string("0123456789abcde\0", 16));
  EXPECT_EQ(entries[0].values[1], "-4");
  // No member of this entry sets the third value, so this is its default.
  EXPECT_EQ(entries[0].values[2], "0");
  EXPECT_EQ(entries[0].values[3], "0100ab");

  ReadOptions masked;
  // Each mask byte differs from the others, so a byte put in the wrong place would show. The entry
  // below has no salt, and the resulting salt is then the mask itself.
  for (size_t i = 0; i < kSaltSize; ++i) masked.saltMask[i] = static_cast<uint8_t>(0x80 + i);
  // Emptied so that index 0 can only hold what the next call adds.
  entries.clear();
  ASSERT_EQ(ParseEntry(Json(R"({"type":"hash_caseless","field":"f","operator":"included",)"
                            R"("value":"AQ=="})"),
                       0, entries, masked),
            kStatusSuccess);
  EXPECT_EQ(entries[0].values[0],
            std::string(reinterpret_cast<const char*>(masked.saltMask.data()), kSaltSize));

  entries.clear();
  // These 24 base64 characters carry 18 bytes, more than the 16 a salt holds. The entry is refused
  // rather than its salt being cut short.
  EXPECT_EQ(ParseEntry(Json(R"({"type":"hash_cased","field":"f","operator":"included",)"
                            R"("salt":"MDEyMzQ1Njc4OWFiY2RlZmdo","value":"AQ=="})"),
                       0, entries),
            kStatusInvalidInput);
}

// Takes the matcher's name member as the identifier. A matcher without one passes the failure of
// GetString on to the caller.
NimboStatus ConvertMatcher(const Quorvel::QuorvelMap& matcher, std::string& identifier) {
  return matcher.GetString("name", identifier);
}

// Knows a single process, pid 42 with entity e1; for others it reports not found and leaves answer
// untouched. For that process the answer is true when at least one of the names is evil.
NimboStatus AnswerDescendant(uint64_t pid, const std::string& entity_id,
                             const std::vector<std::string>& names, bool& answer) {
  if (pid != 42 || entity_id != "e1") return kStatusNotFound;
  answer = false;
  for (const auto& name : names) answer = answer || name == "evil";
  return kStatusSuccess;
}

// Both pointers are global, and the row "descendent without a converter" in the first test needs
// the converter to be null. The checks here are all EXPECT, since a failing ASSERT would return
// before the pointers are reset.
TEST(RawQueryTest, DescendentEntriesAskTheProcessCache) {
  DescendentOfConverter = &ConvertMatcher;
  TyqLib::VM::DescendantOfService = &AnswerDescendant;
  // The value is spliced in as raw JSON, so callers can pass an array of matchers or a single one.
  // The lambda returns a value, which rules out ASSERT inside it.
  const auto list = [](const char* type, const char* value) {
    FilterLib::FilterList out;
    EXPECT_EQ(out.Load(Json(std::string(R"({"entries":[{"type":"simple","entries":[{"type":")") +
                            type + R"(","value":)" + value + "}]}]}"),
                       "Test"),
              kStatusSuccess);
    return out;
  };
  const auto child = Json(R"({"process":{"pid":42,"entity_id":"e1"}})");
  const auto stranger = Json(R"({"process":{"pid":7,"entity_id":"x"}})");
  const auto none = Json(R"({"file":{}})");
  // Both names reach the service in one question. For child the answer is false after calm and
  // true after evil, so one hit among several matchers is enough.
  const FilterLib::FilterList evil = list("descendent_of", R"([{"name":"calm"},{"name":"evil"}])");
  EXPECT_TRUE(evil.Match(child));
  EXPECT_FALSE(evil.Match(stranger));
  const FilterLib::FilterList calm = list("not_descendent_of", R"({"name":"calm"})");
  // The service answers false for calm, and the negated type turns that into a match. An event
  // without process data does not match either, so missing data is not taken as proof of not being
  // a descendant.
  EXPECT_TRUE(calm.Match(child));
  EXPECT_FALSE(calm.Match(none));
  const FilterLib::FilterList not_evil = list("not_descendent_of", R"({"name":"evil"})");
  EXPECT_FALSE(not_evil.Match(child));
  DescendentOfConverter = nullptr;
  TyqLib::VM::DescendantOfService = nullptr;
}

}  // namespace
}  // namespace RawQuery
