// Alerts::TrimStringList: which strings stay when an alert's list of
// strings is cut to 4 MiB of text (a table of list shapes), and the cases
// that leave the list as it was or refuse it.
#include "rules/alerts/memory/string_list_trim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document/values/quorvel_map.h"

namespace {

// n strings of the given sizes, each made of its own letter so that the
// kept ones can be told apart by their first character.
std::vector<std::string> MakeStrings(const std::vector<uint64_t>& sizes) {
  std::vector<std::string> out;
  for (size_t k = 0; k < sizes.size(); ++k) {
    out.emplace_back(sizes[k], static_cast<char>('A' + k));
  }
  return out;
}

// The letters of the kept strings, in list order.
std::string Letters(const Quorvel::QuorvelMap& map) {
  std::vector<std::string> strings;
  EXPECT_EQ(map.GetStringList("strings", strings), kStatusSuccess);
  std::string letters;
  for (const std::string& s : strings) letters.push_back(s.empty() ? '?' : s.front());
  return letters;
}

TEST(TrimStringList, StringsGoFromTheMiddleOutwards) {
  constexpr uint64_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;
    std::string kept;
  };
  const std::vector<Case> cases = {
      // 6000000 bytes: the first round takes 4 and 5 (4800000 left), the
      // second 3 and 6 (3600000 left).
      {"ten strings of 600000 bytes", std::vector<uint64_t>(10, 600000), "ABCHIJ"},
      // The round that passes below the limit still takes both sides.
      {"one round of two", {1 * kMiB, 1 * kMiB, 1 * kMiB, 2 * kMiB}, "AD"},
      {"an odd count starts before the middle one", {1 * kMiB, 2 * kMiB, 2 * kMiB, 1, 1}, "ADE"},
      {"three of 3 MiB keep only the last", {3 * kMiB, 3 * kMiB, 3 * kMiB}, "C"},
      {"one string too large on its own is kept", {5 * kMiB}, "A"},
      {"the last string is never removed", {1, 1, 1, 5 * kMiB}, "D"},
      {"small ones at both ends stay", {10, 20, 3 * kMiB, 3 * kMiB, 30, 40}, "ABEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quorvel::QuorvelMap map;
    ASSERT_EQ(map.SetString("other", "kept as it is"), kStatusSuccess);
    uint64_t total = 0;
    for (const std::string& s : MakeStrings(c.sizes)) {
      ASSERT_EQ(map.AppendString("strings", s), kStatusSuccess);
      total += s.size();
    }
    ASSERT_EQ(Alerts::TrimStringList(map, total), kStatusSuccess);
    EXPECT_EQ(Letters(map), c.kept);
    std::string other;
    ASSERT_EQ(map.GetString("other", other), kStatusSuccess);
    EXPECT_EQ(other, "kept as it is");
  }
}

TEST(TrimStringList, ATotalAtTheLimitChangesNothing) {
  Quorvel::QuorvelMap map;
  for (const std::string& s : MakeStrings({2097152, 2097152})) {
    ASSERT_EQ(map.AppendString("strings", s), kStatusSuccess);
  }
  ASSERT_EQ(Alerts::TrimStringList(map, Alerts::kStringListLimit), kStatusSuccess);
  EXPECT_EQ(Letters(map), "AB");
}

// A total larger than the strings make up (a list the caller counted
// wrongly) ends with only the last string rather than never ending.
TEST(TrimStringList, AnOverstatedTotalEndsWithTheLastString) {
  Quorvel::QuorvelMap map;
  for (const std::string& s : MakeStrings({5, 5, 5, 5, 5})) {
    ASSERT_EQ(map.AppendString("strings", s), kStatusSuccess);
  }
  ASSERT_EQ(Alerts::TrimStringList(map, 100 * Alerts::kStringListLimit), kStatusSuccess);
  EXPECT_EQ(Letters(map), "E");
}

TEST(TrimStringList, AMissingOrForeignListIsRefused) {
  Quorvel::QuorvelMap empty;
  EXPECT_NE(Alerts::TrimStringList(empty, 5 * Alerts::kStringListLimit), kStatusSuccess);
  EXPECT_TRUE(empty.IsEmpty());

  Quorvel::QuorvelMap text;
  ASSERT_EQ(text.SetString("strings", "not a list"), kStatusSuccess);
  EXPECT_NE(Alerts::TrimStringList(text, 5 * Alerts::kStringListLimit), kStatusSuccess);
  std::string value;
  ASSERT_EQ(text.GetString("strings", value), kStatusSuccess);
  EXPECT_EQ(value, "not a list");
}

}  // namespace
