// The logon-session lookup and its cache over the emulated Local Security
// Authority, and the name tables of logon types, user flags and service
// types.
#include "events/sources/process/logon_sessions.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "winemu/base/clock.h"
#include "winemu/security/logon_sessions.h"

namespace {

using EventsUtils::LogonSessionCache;
using EventsUtils::LogonSessionInfo;
using EventsUtils::LookupLogonSession;

// Each case installs its own session list in the emulated authority and looks ids up through a
// cache it builds locally, so the hit and miss counts start at zero and belong to that case alone.
// The list itself is shared beyond the fixture, hence the reset at teardown.
class LogonSessionLookupTest : public ::testing::Test {
 protected:
  // Passing nullopt drops the test's list altogether. An empty vector means something else: an
  // authority that knows no session, which some cases install on purpose.
  void TearDown() override { winemu::SetLogonSessionsForTesting(std::nullopt); }

  // The logon time is derived from the id, so an answer can be matched to its session: id 1 gives
  // 1001, id 129 gives 1129.
  static winemu::EmulatedLogonSession Session(uint64_t id) {
    winemu::EmulatedLogonSession session;
    session.logon_id = id;
    session.package = u"Negotiate";
    session.logon_type = 2;
    session.logon_time = 1000 + static_cast<int64_t>(id);
    return session;
  }
};

TEST(LogonTypeToString, NamesTheFourteenTypesAndCallsTheRestUnknown) {
  // The rows probe the edges: 1 is a gap between two named values, 13 is named while 14 right
  // after it is not, and -1 checks a negative input.
  const std::pair<int, const char*> cases[] = {
      {0, "UndefinedLogonType"}, {1, "Unknown"},       {2, "Interactive"}, {5, "Service"},
      {10, "RemoteInteractive"}, {13, "CachedUnlock"}, {14, "Unknown"},    {-1, "Unknown"},
  };
  for (const auto& [type, name] : cases) {
    EXPECT_EQ(EventsUtils::LogonTypeToString(type), name) << type;
  }
}

TEST(UserFlagsToStrings, ListsKnownBitsInAscendingOrder) {
  // A bit without a name, such as 0x10, is dropped silently instead of giving a placeholder. The
  // last row is written with its highest bit first to show that the output order follows the bit
  // value.
  const std::pair<uint32_t, std::vector<std::string>> cases[] = {
      {0x0, {}},
      {0x10, {}},
      {0x8001, {"LOGON_GUEST", "LOGON_WINLOGON"}},
      {0x80000 | 0x20 | 0x10, {"LOGON_EXTRA_SIDS", "LOGON_MANAGED_SERVICE"}},
  };
  for (const auto& [flags, names] : cases) {
    EXPECT_EQ(EventsUtils::UserFlagsToStrings(flags), names) << std::hex << flags;
  }
  // With all 32 bits set the result has one string per named flag, so this count has to change
  // along with the name table.
  EXPECT_EQ(EventsUtils::UserFlagsToStrings(0xFFFFFFFF).size(), 19u);
}

TEST(ServiceTypeToString, MatchesWholeValuesOnly) {
  // 0x30 is 0x10 | 0x20 and still unknown although 0x10 alone has a name: the value is not split
  // into bits. 0x110 likewise has a single name of its own.
  const std::pair<uint32_t, const char*> cases[] = {
      {0x1, "Kernel Driver"},
      {0x10, "Win32 Own Process"},
      {0x110, "Interactive Own Process"},
      {0x120, "Interactive Share Process"},
      {0x30, "Unknown"},
      {0x0, "Unknown"},
  };
  for (const auto& [type, name] : cases) {
    EXPECT_EQ(EventsUtils::ServiceTypeToString(type), name) << std::hex << type;
  }
}

TEST(LsaStringToWide, TakesHalfTheByteLength) {
  char16_t text[] = u"Kerberos";
  // 16 bytes are 8 UTF-16 units, the whole word. The 18 beside it does not lengthen the result.
  EXPECT_EQ(EventsUtils::LsaStringToWide({16, 18, 0, text}), u"Kerberos");
  // An odd byte length rounds down: 7 / 2 gives 3 units.
  EXPECT_EQ(EventsUtils::LsaStringToWide({7, 18, 0, text}), u"Ker");
  // A zero length with a null buffer gives an empty string.
  EXPECT_EQ(EventsUtils::LsaStringToWide({0, 0, 0, nullptr}), u"");
}

TEST_F(LogonSessionLookupTest, BuildsTheFactsAndLeavesOutWhatTheAuthorityDoesNotTell) {
  winemu::EmulatedLogonSession full = Session(0x20001);
  full.password_last_set = 77;
  full.user_flags = 0x8001;
  // Only the id is set here, so the second lookup shows what becomes of fields left at their
  // defaults.
  winemu::EmulatedLogonSession bare;
  bare.logon_id = 0x20002;
  winemu::SetLogonSessionsForTesting(std::vector{full, bare});
  LogonSessionCache cache(EventsUtils::kLogonSessionCacheCapacity);

  LogonSessionInfo info;
  ASSERT_EQ(LookupLogonSession(cache, 0x20001, info), kStatusSuccess);
  EXPECT_EQ(info.logonType, "Interactive");
  EXPECT_EQ(info.authenticationPackage, u"Negotiate");
  EXPECT_EQ(info.logonTime, 1000 + 0x20001);
  EXPECT_EQ(info.passwordLastSet, 77);
  EXPECT_EQ(info.userFlags, (std::vector<std::string>{"LOGON_GUEST", "LOGON_WINLOGON"}));

  LogonSessionInfo empty;
  ASSERT_EQ(LookupLogonSession(cache, 0x20002, empty), kStatusSuccess);
  EXPECT_FALSE(empty.logonType);
  EXPECT_FALSE(empty.authenticationPackage);
  EXPECT_FALSE(empty.logonTime);
  EXPECT_FALSE(empty.passwordLastSet);
  // Unlike the other facts, the flags are present but empty when no bit is set. The assertion also
  // guards the dereference on the next line.
  ASSERT_TRUE(empty.userFlags);
  EXPECT_TRUE(empty.userFlags->empty());
}

TEST_F(LogonSessionLookupTest, AFailedQueryIsNotCachedAndTheNextLookupAsksAgain) {
  winemu::SetLogonSessionsForTesting(std::vector<winemu::EmulatedLogonSession>{});
  LogonSessionCache cache(EventsUtils::kLogonSessionCacheCapacity);
  LogonSessionInfo info;
  EXPECT_EQ(LookupLogonSession(cache, 0x30000, info), kStatusFailureInAnExternalSoftwareComponent);
  // Had the failure left an entry, the lookup after the session appears could repeat it.
  EXPECT_EQ(cache.size(), 0u);
  winemu::SetLogonSessionsForTesting(std::vector{Session(0x30000)});
  ASSERT_EQ(LookupLogonSession(cache, 0x30000, info), kStatusSuccess);
  EXPECT_EQ(info.logonType, "Interactive");
  // Both lookups count as misses: the one that failed and the one that filled the entry.
  EXPECT_EQ(cache.misses(), 2);
}

TEST_F(LogonSessionLookupTest, The129thSessionPushesOutTheLeastRecentlyUsed) {
  std::vector<winemu::EmulatedLogonSession> sessions;
  for (uint64_t id = 1; id <= 129; ++id) sessions.push_back(Session(id));
  winemu::SetLogonSessionsForTesting(sessions);
  LogonSessionCache cache(EventsUtils::kLogonSessionCacheCapacity);
  LogonSessionInfo info;
  // Filling in ascending order makes session 1 the oldest entry, so without the extra lookup that
  // follows it would be the one evicted.
  for (uint64_t id = 1; id <= 128; ++id) ASSERT_EQ(LookupLogonSession(cache, id, info), 0);
  // Session 1 becomes the most recent; session 2 is now the least recent.
  ASSERT_EQ(LookupLogonSession(cache, 1, info), kStatusSuccess);
  ASSERT_EQ(LookupLogonSession(cache, 129, info), kStatusSuccess);
  EXPECT_EQ(cache.size(), 128u);
  // The one hit is the repeated lookup of session 1; the misses are the 128 fills plus session
  // 129.
  EXPECT_EQ(cache.hits(), 1);
  EXPECT_EQ(cache.misses(), 129);

  // With the authority empty, only cached sessions are still found.
  winemu::SetLogonSessionsForTesting(std::vector<winemu::EmulatedLogonSession>{});
  EXPECT_EQ(LookupLogonSession(cache, 1, info), kStatusSuccess);
  EXPECT_EQ(info.logonTime, 1001);
  EXPECT_EQ(LookupLogonSession(cache, 129, info), kStatusSuccess);
  // Session 3 was next in line after 2, so finding it shows that only one entry was pushed out.
  EXPECT_EQ(LookupLogonSession(cache, 3, info), kStatusSuccess);
  EXPECT_EQ(LookupLogonSession(cache, 2, info), kStatusFailureInAnExternalSoftwareComponent);
}

TEST(LogonSessionCache, IsOneProcessWideInstanceOf128Entries) {
  // Comparing addresses proves that both calls return the same object, not equal copies.
  EXPECT_EQ(&EventsUtils::GetLogonSessionCache(), &EventsUtils::GetLogonSessionCache());
  EXPECT_EQ(EventsUtils::GetLogonSessionCache().capacity(), 128u);
}

// The users of logon ids: a test's own account table and version behind
// the cache, and the manual clock for the entries' lifetime.
class LogonUserCacheTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kUserLogon = 0x10000 + 1000;

  // Both callbacks capture the fixture, so a cache made here must not outlive it. Changes to the
  // accounts or the version are seen by caches that already exist.
  EventsUtils::LogonUserCache MakeCache() {
    return EventsUtils::LogonUserCache(
        [this](uint64_t logon_id, EventsUtils::LogonUser& out) {
          // Counted before the search, so failed resolutions are included.
          ++resolved_;
          const auto found = accounts_.find(logon_id);
          if (found == accounts_.end()) return false;
          out.sid = "S-1-5-21-" + std::to_string(logon_id);
          out.name = found->second;
          out.domain = u"HOST";
          return true;
        },
        [this] { return version_; });
  }

  // Folds a null user and a user without a name into one text, so a failed expectation prints a
  // name instead of dereferencing null.
  static WString NameOf(EventsUtils::LogonUserCache& cache, uint64_t logon_id) {
    const auto user = cache.Lookup(logon_id);
    return user && user->name ? *user->name : WString(u"(none)");
  }

  winemu::ScopedManualClock clock_;
  std::map<uint64_t, WString> accounts_;
  uint64_t version_ = 7;
  int resolved_ = 0;
};

// Between two creations of a session its account is renamed (or the
// session ends and its id comes back for another account): the second
// creation names the account as it is now whenever the account files
// changed, a lifetime passed or the files were still changing; the
// system's logon never changes.
TEST_F(LogonUserCacheTest, ASessionsUserIsReadAgainOnceItMayHaveChanged) {
  struct Case {
    const char* what;
    uint64_t logon_id;
    std::function<void()> between;
    bool reads_again;
  };
  // The two lifetime rows pin the boundary: an entry aged exactly kLifetimeMs is read again, one a
  // millisecond younger is kept.
  const Case cases[] = {
      {"nothing changed", kUserLogon, [] {}, false},
      {"the account files changed", kUserLogon, [this] { ++version_; }, true},
      {"the lifetime passed", kUserLogon,
       [this] { clock_->Advance(EventsUtils::LogonUserCache::kLifetimeMs); }, true},
      {"almost the lifetime passed", kUserLogon,
       [this] { clock_->Advance(EventsUtils::LogonUserCache::kLifetimeMs - 1); }, false},
      {"the files are still changing", kUserLogon, [this] { version_ = 0; }, true},
      {"the system's logon, files changed", winemu::kSystemLogonId, [this] { ++version_; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    accounts_ = {{c.logon_id, u"alice"}};
    // Earlier rows leave the version at 8 or 0, so it is reset. The clock is not, which is
    // harmless because each row starts with a new, empty cache.
    version_ = 7;
    resolved_ = 0;
    EventsUtils::LogonUserCache cache = MakeCache();
    EXPECT_EQ(NameOf(cache, c.logon_id), u"alice");
    // The rename happens in every row, so a kept answer still says alice and a fresh one says
    // carol.
    accounts_[c.logon_id] = u"carol";
    c.between();
    EXPECT_EQ(NameOf(cache, c.logon_id), c.reads_again ? u"carol" : u"alice");
    EXPECT_EQ(resolved_, c.reads_again ? 2 : 1);
  }
}

// Every process of a session shares one look-up; another session's id is
// its own, and an id that named no user is asked again (a failure is not
// kept).
TEST_F(LogonUserCacheTest, OneLookupPerSessionAndNoneKeptForAnUnknownId) {
  accounts_ = {{kUserLogon, u"alice"}, {kUserLogon + 1, u"bob"}};
  EventsUtils::LogonUserCache cache = MakeCache();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(NameOf(cache, kUserLogon), u"alice");
    EXPECT_EQ(NameOf(cache, kUserLogon + 1), u"bob");
  }
  // Ten interleaved lookups cost two resolutions, one per id.
  EXPECT_EQ(resolved_, 2);

  EXPECT_EQ(cache.Lookup(kUserLogon + 2), nullptr);
  // Neither the version nor the clock moves here, so dave can be found only if the failure before
  // was not kept.
  accounts_[kUserLogon + 2] = u"dave";
  EXPECT_EQ(NameOf(cache, kUserLogon + 2), u"dave");
}

}  // namespace
