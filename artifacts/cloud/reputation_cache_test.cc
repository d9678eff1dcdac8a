/*
 * Checks the key builders directly and the cache through Add and Lookup. A manual clock drives
 * expiry, so a day passes at once. Where a test stores several answers that could be confused,
 * their verdicts differ, so the number returned shows which Add it came from.
 */
#include "artifacts/cloud/reputation_cache.h"

#include <gtest/gtest.h>

#include "winemu/base/clock.h"

namespace CloudServices::Reputation {
namespace {

constexpr uint32_t kRules = 0;
constexpr uint32_t kMalware = 1;

// Alert("h1") holds "h1" at file.hash.sha256 and "a.exe" at file.name. Both arguments are pasted
// into the JSON unescaped, so they must not contain quotes or backslashes.
Quorvel::QuorvelMap Alert(const std::string& hash, const std::string& name = "a.exe") {
  Quorvel::QuorvelMap alert;
  EXPECT_EQ(alert.FromJson(R"({"file": {"hash": {"sha256": ")" + hash + R"("}, "name": ")" + name +
                               R"("}, "count": 3})",
                           0),
            kStatusSuccess);
  return alert;
}

class ReputationCacheTest : public ::testing::Test {
 protected:
  winemu::ScopedManualClock clock_;
  ReputationCache cache_{1204, 1024};
};

TEST_F(ReputationCacheTest, KeysAreSortedAndJoinedByNul) {
  // The length is given because a string built from the literal alone would stop at the first NUL.
  EXPECT_EQ(FieldSetKey({"b", "a"}), std::string("a\0b", 3));
  // The literal is split after each NUL: written together, "\01" would be read as one octal
  // escape. Four characters and three NULs make 7.
  EXPECT_EQ(AnswerKey({{"b", "2"}, {"a", "1"}}), std::string("a\0"
                                                             "1\0"
                                                             "b\0"
                                                             "2",
                                                             7));
}

TEST_F(ReputationCacheTest, AnswersMatchSourceLookupKeyAndCachedFields) {
  // The first case below repeats this call's values; each of the others changes a single part of
  // them.
  cache_.Add(kRules, "rule-1", Alert("h1"), false, 1, {"file.name", "file.hash.sha256"});
  struct Case {
    const char* name;
    uint32_t source;
    std::string key;
    std::string hash;
    bool diagnostic;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"same values", kRules, "rule-1", "h1", false, 1},
      {"other value", kRules, "rule-1", "h2", false, 0},
      {"other lookup key", kRules, "rule-2", "h1", false, 0},
      {"no lookup key", kRules, "", "h1", false, 0},
      {"other source", kMalware, "rule-1", "h1", false, 0},
      {"diagnostic half", kRules, "rule-1", "h1", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache_.Lookup(c.source, c.key, Alert(c.hash), c.diagnostic), c.expected);
  }
  // Field order does not matter; an empty lookup key matches only itself.
  cache_.Add(kMalware, "", Alert("h3"), false, 2, {"file.hash.sha256", "file.name"});
  EXPECT_EQ(cache_.Lookup(kMalware, "", Alert("h3"), false), 2);
  EXPECT_EQ(cache_.Lookup(kMalware, "x", Alert("h3"), false), 0);
}

TEST_F(ReputationCacheTest, NothingIsStoredForAZeroVerdictNoFieldsOrAMissingField) {
  cache_.Add(kRules, "r", Alert("h"), false, 0, {"file.name"});
  cache_.Add(kRules, "r", Alert("h"), false, 1, {});
  // Passes the first check in Add and is refused only when the field is read from the alert.
  cache_.Add(kRules, "r", Alert("h"), false, 1, {"file.missing"});
  cache_.Add(kRules, "r", Quorvel::QuorvelMap(), false, 1, {"file.name"});
  EXPECT_EQ(cache_.Lookup(kRules, "r", Alert("h"), false), 0);
}

TEST_F(ReputationCacheTest, TheMostRecentFieldSetDecidesWhenTheAlertLacksOneOfItsFields) {
  cache_.Add(kRules, "r", Alert("h"), false, 1, {"file.name"});
  Quorvel::QuorvelMap richer = Alert("h");
  ASSERT_EQ(richer.SetString("extra", "x"), kStatusSuccess);
  cache_.Add(kRules, "r", richer, false, 2, {"extra"});
  // This alert has the fields of both sets; "extra" was added last and is tried first, so the
  // verdict is 2 and not 1.
  EXPECT_EQ(cache_.Lookup(kRules, "r", richer, false), 2);
  // The newest field set ("extra") is missing from this alert: no answer,
  // although the older set would match.
  EXPECT_EQ(cache_.Lookup(kRules, "r", Alert("h"), false), 0);
}

TEST_F(ReputationCacheTest, AnswersExpireAfterADayAndARepeatedAddRenewsThem) {
  cache_.Add(kRules, "r", Alert("h"), false, 1, {"file.name"});
  // Stops one second before the first answer expires, at 86399000 ms from the start.
  clock_->Advance(ReputationCache::kEntryLifetimeSeconds * 1000 - 1000);
  cache_.Add(kRules, "r", Alert("h"), false, 2, {"file.name"});  // replaces and renews
  clock_->Advance(2000);
  // Now at 86401000 ms: the first expiry (86400000) has passed, but the second Add moved it to
  // 172799000.
  EXPECT_EQ(cache_.Lookup(kRules, "r", Alert("h"), false), 2);
  clock_->Advance(ReputationCache::kEntryLifetimeSeconds * 1000);
  // At 172801000 ms the renewed expiry has passed too.
  EXPECT_EQ(cache_.Lookup(kRules, "r", Alert("h"), false), 0);
}

TEST_F(ReputationCacheTest, EachHalfHoldsItsCapacity) {
  // Every Add names the same field, so one field set is enough even for a capacity of 1, and only
  // the answers compete for room.
  ReputationCache small(2, 1);
  for (const char* hash : {"h1", "h2", "h3"}) {
    small.Add(kMalware, "", Alert(hash), false, 1, {"file.hash.sha256"});
    small.Add(kMalware, "", Alert(hash), true, 1, {"file.hash.sha256"});
  }
  // The third answer pushed out the oldest of the two kept in the production half.
  EXPECT_EQ(small.Lookup(kMalware, "", Alert("h1"), false), 0);
  EXPECT_EQ(small.Lookup(kMalware, "", Alert("h2"), false), 1);
  EXPECT_EQ(small.Lookup(kMalware, "", Alert("h3"), false), 1);
  // The diagnostic half has room for one answer, so only the last one, "h3", remains.
  EXPECT_EQ(small.Lookup(kMalware, "", Alert("h2"), true), 0);
  EXPECT_EQ(small.Lookup(kMalware, "", Alert("h3"), true), 1);
}

}  // namespace
}  // namespace CloudServices::Reputation
