#include "platform/security/sid_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/registry/registry.h"
#include "winemu/security/accounts.h"
#include "winemu/security/security.h"

namespace {

std::vector<uint8_t> Sid(const char* text) {
  std::vector<uint8_t> sid;
  EXPECT_TRUE(winemu::SidFromString(text, &sid)) << text;
  return sid;
}

WinApi::SidKey KeyOf(const std::vector<uint8_t>& sid) {
  WinApi::SidKey key;
  std::copy(sid.begin(), sid.end(), key.bytes);
  key.length = static_cast<uint32_t>(sid.size());
  return key;
}

class SidCacheTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    WinApi::GetSidCache().Clear();
    WinApi::TEST_ResetSidCacheLifetime();
  }
  void TearDown() override {
    WinApi::GetSidCache().Clear();
    WinApi::TEST_ResetSidCacheLifetime();
    tktest::SandboxFixture::TearDown();
  }

  // Sets (or, with nullopt, leaves out) the two LSA values.
  void SetLsaValues(std::optional<uint32_t> max_size, std::optional<uint32_t> expire_time) {
    winemu::HKEY key = nullptr;
    ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE,
                                      u"SYSTEM\\CurrentControlSet\\Control\\Lsa", 0, nullptr, 0,
                                      winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              winemu::ERROR_SUCCESS);
    for (const auto& [name, value] : {std::pair{u"LsaLookupCacheMaxSize", max_size},
                                      std::pair{u"LsaLookupCacheExpireTime", expire_time}}) {
      if (value) {
        ASSERT_EQ(winemu::RegSetValueExW(key, name, 0, winemu::REG_DWORD, &*value, 4),
                  winemu::ERROR_SUCCESS);
      } else {
        winemu::RegDeleteValueW(key, name);
      }
    }
    winemu::RegCloseKey(key);
    WinApi::TEST_ResetSidCacheLifetime();
  }

  static NimboStatus Names(const std::vector<uint8_t>& sid, std::string* text = nullptr,
                           WString* account = nullptr, WString* domain = nullptr) {
    std::string t;
    WString a;
    WString d;
    const NimboStatus status = WinApi::GetSidAccountNames(sid.data(), t, a, d);
    if (text) *text = t;
    if (account) *account = a;
    if (domain) *domain = d;
    return status;
  }
};

TEST_F(SidCacheTest, LifetimeFromTheLsaSettings) {
  struct Case {
    std::optional<uint32_t> max_size;
    std::optional<uint32_t> expire_time;
    uint64_t lifetime;
  } cases[] = {
      {std::nullopt, std::nullopt, 604800000},
      {0, std::nullopt, 60000},
      {0, 0, 60000},  // the system's cache is off: one minute whatever the rest says
      {std::nullopt, 0, 0},
      {128, 0, 0},
      {std::nullopt, 1, 60000},
      {std::nullopt, 600, 60000},  // one minute, not the value in minutes
      {128, std::nullopt, 604800000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.max_size.value_or(999) << "/" << c.expire_time.value_or(999));
    SetLsaValues(c.max_size, c.expire_time);
    EXPECT_EQ(RegistryLib::GetLsaLookupCacheLifetime(), c.lifetime);
    EXPECT_EQ(WinApi::SidCacheLifetime(), c.lifetime);
  }
}

TEST_F(SidCacheTest, ASecondLookupWithinTheLifetimeIsAHit) {
  winemu::ScopedManualClock clock;
  const std::vector<uint8_t> system = Sid("S-1-5-18");
  const uint64_t calls = winemu::AccountLookupCallCount();
  std::string text;
  WString account;
  WString domain;
  ASSERT_EQ(Names(system, &text, &account, &domain), kStatusSuccess);
  EXPECT_EQ(text, "S-1-5-18");
  EXPECT_EQ(account, u"SYSTEM");
  EXPECT_EQ(domain, u"NT AUTHORITY");
  clock->Advance(1000);
  ASSERT_EQ(Names(system, &text, &account, &domain), kStatusSuccess);
  EXPECT_EQ(account, u"SYSTEM");
  EXPECT_EQ(winemu::AccountLookupCallCount(), calls + 1);
  EXPECT_EQ(WinApi::GetSidCache().hits(), 1);
  EXPECT_EQ(WinApi::GetSidCache().misses(), 1);
  // Seven days later (no LSA settings) the entry is stale and asked again.
  clock->Advance(604800000);
  ASSERT_EQ(Names(system), kStatusSuccess);
  EXPECT_EQ(winemu::AccountLookupCallCount(), calls + 2);
  EXPECT_EQ(WinApi::GetSidCache().size(), 1u);
}

TEST_F(SidCacheTest, ALifetimeOfZeroAsksEveryTimeButStillFills) {
  winemu::ScopedManualClock clock;
  SetLsaValues(std::nullopt, 0);
  const std::vector<uint8_t> admins = Sid("S-1-5-32-544");
  const uint64_t calls = winemu::AccountLookupCallCount();
  ASSERT_EQ(Names(admins), kStatusSuccess);
  ASSERT_EQ(Names(admins), kStatusSuccess);  // the same tick: still fresh
  clock->Advance(1);
  ASSERT_EQ(Names(admins), kStatusSuccess);
  EXPECT_EQ(winemu::AccountLookupCallCount(), calls + 2);
  ASSERT_EQ(Names(Sid("S-1-1-0")), kStatusSuccess);
  EXPECT_EQ(WinApi::GetSidCache().size(), 2u);
}

TEST_F(SidCacheTest, FailuresAreNotCached) {
  const uint64_t calls = winemu::AccountLookupCallCount();
  const std::vector<uint8_t> unknown = winemu::SidForLinuxUid(3999999);
  EXPECT_EQ(Names(unknown), kStatusNoNameMapping);
  EXPECT_EQ(Names(unknown), kStatusNoNameMapping);
  EXPECT_EQ(winemu::AccountLookupCallCount(), calls + 2);
  EXPECT_EQ(WinApi::GetSidCache().size(), 0u);
  std::string text;
  WString account;
  WString domain;
  EXPECT_EQ(WinApi::GetSidAccountNames(nullptr, text, account, domain), kStatusInvalidParameter);
  std::vector<uint8_t> bad = Sid("S-1-5-18");
  bad[0] = 9;
  EXPECT_EQ(Names(bad), kStatusInvalidInput);
  EXPECT_EQ(WinApi::GetAccountSid(text, u"", u"SYSTEM"), kStatusInvalidParameter);
  EXPECT_EQ(WinApi::GetAccountSid(text, u"NT AUTHORITY", u""), kStatusInvalidParameter);
  EXPECT_EQ(WinApi::GetAccountSid(text, u"NOWHERE", u"nobody-at-all"), kStatusNotFound);
  EXPECT_EQ(WinApi::GetSidCache().size(), 0u);
}

TEST_F(SidCacheTest, AccountSidUsesEntriesOfEitherLookup) {
  ASSERT_EQ(Names(Sid("S-1-5-18")), kStatusSuccess);
  const uint64_t calls = winemu::AccountLookupCallCount();
  std::string text;
  ASSERT_EQ(WinApi::GetAccountSid(text, u"NT AUTHORITY", u"SYSTEM"), kStatusSuccess);
  EXPECT_EQ(text, "S-1-5-18");
  EXPECT_EQ(winemu::AccountLookupCallCount(), calls);
  // Spelled otherwise, the names are asked for; the new entry keeps the
  // caller's spelling (and replaces the SID's entry).
  ASSERT_EQ(WinApi::GetAccountSid(text, u"nt authority", u"system"), kStatusSuccess);
  EXPECT_EQ(text, "S-1-5-18");
  EXPECT_EQ(winemu::AccountLookupCallCount(), calls + 1);
  ASSERT_EQ(WinApi::GetAccountSid(text, u"nt authority", u"system"), kStatusSuccess);
  EXPECT_EQ(winemu::AccountLookupCallCount(), calls + 1);
  WString account;
  WString domain;
  ASSERT_EQ(Names(Sid("S-1-5-18"), nullptr, &account, &domain), kStatusSuccess);
  EXPECT_EQ(account, u"system");
  EXPECT_EQ(domain, u"nt authority");
}

TEST_F(SidCacheTest, TwoCachedSidsUnderOneNameRefuseTheNameLookup) {
  WinApi::SidCache& cache = WinApi::GetSidCache();
  const uint64_t far = winemu::GetTickCount64() + 100000;
  ASSERT_EQ(cache.Insert(KeyOf(Sid("S-1-5-21-1-2-3-1001")),
                         {far, "S-1-5-21-1-2-3-1001", u"bob", u"HOST"}),
            kStatusSuccess);
  ASSERT_EQ(cache.Insert(KeyOf(Sid("S-1-5-21-1-2-3-1002")),
                         {far, "S-1-5-21-1-2-3-1002", u"bob", u"HOST"}),
            kStatusSuccess);
  std::string text;
  EXPECT_EQ(WinApi::GetAccountSid(text, u"HOST", u"bob"), kStatusExternalFailure);
  // One name, one SID: answered from the cache.
  ASSERT_EQ(cache.Insert(KeyOf(Sid("S-1-5-21-1-2-3-1002")),
                         {far, "S-1-5-21-1-2-3-1002", u"eve", u"HOST"}),
            kStatusSuccess);
  ASSERT_EQ(WinApi::GetAccountSid(text, u"HOST", u"bob"), kStatusSuccess);
  EXPECT_EQ(text, "S-1-5-21-1-2-3-1001");
}

TEST_F(SidCacheTest, LeastRecentlyUsedEvictionAtOneHundredTwentyNine) {
  tktest::LogCapture log(kLogDebug);
  {
    WinApi::SidCache cache;
    for (uint32_t i = 0; i < WinApi::SidCache::kCapacity; ++i) {
      const std::string text = "S-1-5-21-9-9-9-" + std::to_string(1000 + i);
      ASSERT_EQ(cache.Insert(KeyOf(Sid(text.c_str())), {1, text, u"u", u"d"}), kStatusSuccess);
    }
    // The oldest entry was used a moment ago: the second oldest goes.
    WinApi::SidCacheEntry entry;
    ASSERT_EQ(cache.Find(KeyOf(Sid("S-1-5-21-9-9-9-1000")), entry), kStatusSuccess);
    ASSERT_EQ(cache.Insert(KeyOf(Sid("S-1-5-21-9-9-9-5000")), {1, "new", u"u", u"d"}),
              kStatusSuccess);
    EXPECT_EQ(cache.size(), WinApi::SidCache::kCapacity);
    EXPECT_EQ(cache.Find(KeyOf(Sid("S-1-5-21-9-9-9-1000")), entry), kStatusSuccess);
    EXPECT_EQ(cache.Find(KeyOf(Sid("S-1-5-21-9-9-9-1001")), entry), kStatusNotFound);
    // Replacing keeps one entry per key.
    ASSERT_EQ(cache.Insert(KeyOf(Sid("S-1-5-21-9-9-9-5000")), {2, "newer", u"u", u"d"}),
              kStatusSuccess);
    EXPECT_EQ(cache.size(), WinApi::SidCache::kCapacity);
    ASSERT_EQ(cache.Find(KeyOf(Sid("S-1-5-21-9-9-9-5000")), entry), kStatusSuccess);
    EXPECT_EQ(entry.sidText, "newer");
    cache.Clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.hits(), 0);
    ASSERT_EQ(cache.Find(KeyOf(Sid("S-1-1-0")), entry), kStatusNotFound);
  }
  EXPECT_EQ(log.Count(kLogDebug, "Cache statistics: 0 Hits 1 Misses"), 1u);
}

}  // namespace
