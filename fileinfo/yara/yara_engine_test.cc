/*
 * Runs the rule engine end to end: each test builds JSON signature artifacts, loads them as a rule
 * set, scans byte strings and checks the matches that come back. The fixtures create the engine
 * before each test and install hooks that send result-cache traffic to an in-memory map, whose
 * counters and gate let tests tell a stored answer from a real scan and stop a scan midway. The
 * hooks reach that map through a global pointer, so it is set before they are installed and
 * cleared after they are removed. One last test runs on a sandboxed file and covers cache keys
 * taken from the file's own hash cache.
 */
#include "fileinfo/yara/yara_engine.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "document/values/quorvel_map.h"
#include "fileinfo/file/yara_results.h"
#include "platform/hashing/file_cache_ea_test_util.h"
#include "platform/hashing/hash.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/files/file_api.h"

namespace YaraLib {
namespace {

// One signature artifact of ours holding `rules`, each selected for scan
// context "memory" (and "file") on this build's architecture.
std::string Artifact(const std::vector<std::string>& rules, const std::string& version = "7") {
  Quorvel::QuorvelMap document;
  // An empty `version` leaves the key out altogether, which is how LoadTable builds its artifact
  // without a version.
  if (!version.empty()) (void)document.SetString("version", version);
  (void)document.EnsureVector("yara_rules");
  // The contexts are written in mixed case while Load asks for "memory", so every load that
  // expects a match also depends on the context name being compared without regard to case.
  for (const auto& text : rules) {
    Quorvel::QuorvelMap rule;
    (void)rule.SetStringList("scan_context", {"MEMORY", "file"});
    (void)rule.SetStringList("arch_context", {"x86_64", "ARM64"});
    (void)rule.SetString("yara_rule_data", text);
    (void)document.AppendMap("yara_rules", rule);
  }
  return document.ToJsonString();
}

// Low is written before High, so getting High first shows a sort by severity and not source order.
// The tag lists differ on purpose too: Low names "stable" first and is expected to report "other",
// while High names it last and reports "beta", so taking the first or the last tag would fail one
// of them.
constexpr const char* kMetaRules = R"(
rule Low : stable other { meta: severity = 10 threat_name = "Low.Thing" strings: $a = "low-marker" condition: $a }
rule High : beta stable { meta: severity = 90 id = "r-1" fingerprint = "fp" threat_name = "High.Thing" strings: $h = "high-marker" condition: $h }
)";
// Quadratic in the buffer's size by construction: it cannot finish a
// 64 KiB buffer in any time-out a test uses, on any machine.
constexpr const char* kSlowRule = R"(
rule Slow { condition: for all i in (0..filesize-1) : (for all j in (0..filesize-1) : (uint8(i) != uint8(j) or true)) and false }
)";
// The two-byte pattern matches at overlapping offsets: a run of n 'A' bytes holds n - 1 matches,
// so 1,100,000 bytes give 1,099,999.
constexpr const char* kManyRule = R"(rule Many { strings: $x = { 41 41 } condition: $x })";
// console.log yields true, so the outcome rests on the first byte alone: 0x43 is 'C', and "C and
// more" matches.
constexpr const char* kConsoleRule = R"(
import "console"
rule Console { condition: console.log("line from a rule") and uint8(0) == 0x43 }
)";

// The in-memory result cache the tests install in the hook slots.
struct MemoryCache {
  // Guards `rows` and the two counters while the hooks run; the gate flags below are atomics
  // because the test thread and the scanning thread touch them without this lock.
  std::mutex lock;
  // Keyed by (hash, rule-set identifier, rule-set version), so the same bytes scanned under
  // another version of a set miss.
  std::map<std::tuple<std::string, std::string, std::string>, YaraMatches> rows;
  int lookups = 0;
  int stores = 0;
  // While true, LookupRow spins before it answers; `insideLookup` tells the test that a scan has
  // arrived there.
  std::atomic<bool> holdLookup{false};
  std::atomic<bool> insideLookup{false};
};
// The hooks are plain functions without a context argument, so they find the running test's cache
// through this pointer. It is null outside a fixture's SetUp and TearDown.
MemoryCache* cache = nullptr;

NimboStatus LookupRow(const std::string& hash, const std::string& identifier,
                      const std::string& version, YaraMatches& out) {
  // The wait comes before the mutex is taken, so a held lookup does not block other users of the
  // map. `insideLookup` is raised first, since a test waits for it before going on.
  if (cache->holdLookup) {
    cache->insideLookup = true;
    while (cache->holdLookup) std::this_thread::yield();
  }
  std::lock_guard<std::mutex> guard(cache->lock);
  // Counted before the search, so misses count as lookups too.
  ++cache->lookups;
  auto it = cache->rows.find({hash, identifier, version});
  if (it == cache->rows.end()) return kStatusNotFound;
  out = it->second;
  return kStatusSuccess;
}

// A second store under the same key replaces the row but still raises `stores`; the tests read
// that counter as the number of scans whose result was written.
NimboStatus StoreRow(const std::string& hash, const std::string& identifier,
                     const std::string& version, const YaraMatches& matches) {
  std::lock_guard<std::mutex> guard(cache->lock);
  ++cache->stores;
  cache->rows[{hash, identifier, version}] = matches;
  return kStatusSuccess;
}

class YaraEngineTest : public ::testing::Test {
 protected:
  // The pointer must be valid before the hooks go in, because they dereference it without a check.
  void SetUp() override {
    ASSERT_EQ(CreateEngine(), kStatusSuccess);
    cache = &memory_;
    SetResultCacheForTesting(&LookupRow, &StoreRow);
  }
  // Undoes SetUp with the hooks first: once they are out, no new scan can reach the pointer that
  // is then cleared.
  void TearDown() override {
    SetResultCacheForTesting(nullptr, nullptr);
    cache = nullptr;
    DestroyEngine();
  }

  // Loads (name, JSON) pairs for the "memory" context and hands back the status. The buffers live
  // only until this returns, and `error` may be null when a test does not care about the text.
  NimboStatus Load(const std::vector<std::pair<std::string, std::string>>& artifacts, RuleSetId& id,
                   std::string* error = nullptr) {
    std::vector<Buffer> buffers;
    // Each source keeps a pointer to an element of `buffers`. Without the reservation a later
    // emplace_back could move the elements and leave the earlier pointers dangling.
    buffers.reserve(artifacts.size());
    std::vector<ArtifactSource> sources;
    for (const auto& [name, json] : artifacts) {
      buffers.emplace_back(json);
      sources.push_back({&buffers.back(), name});
    }
    std::string text;
    const NimboStatus status = LoadSignatures(sources, "memory", id, text);
    if (error != nullptr) *error = text;
    return status;
  }

  // Passes an empty path and no file identity, so with the cache in use the key is the digest of
  // `bytes` itself.
  NimboStatus Scan(const std::string& bytes, const RuleSetId& id, RuleMatches& out,
                   int32_t timeout_ms = 0, bool cache_in_use = false) {
    return GetEngine()->ScanBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                   u"", id, timeout_ms, false, cache_in_use, out);
  }

  MemoryCache memory_;
};

TEST_F(YaraEngineTest, ScanTable) {
  // All four sets stay loaded together, so each case also shows that a scan uses just the set its
  // identifier names.
  RuleSetId meta, slow, many, console;
  ASSERT_EQ(Load({{"sigs", Artifact({kMetaRules})}}, meta), kStatusSuccess);
  ASSERT_EQ(Load({{"slow", Artifact({kSlowRule})}}, slow), kStatusSuccess);
  ASSERT_EQ(Load({{"many", Artifact({kManyRule})}}, many), kStatusSuccess);
  ASSERT_EQ(Load({{"console", Artifact({kConsoleRule})}}, console), kStatusSuccess);
  struct Case {
    const char* what;
    std::string bytes;
    RuleSetId id;
    int32_t timeoutMs;
    NimboStatus status;
    std::vector<std::string> rules;  // in the order returned
  };
  // The slow case compares 65,536 x 65,536 byte pairs, about 4.3 billion steps, against a
  // one-second time-out. The last case names a set that was never loaded while others are, which
  // gives kStatusNotFound; with no set loaded at all the unload test expects a different status.
  const Case cases[] = {
      {"both rules, highest severity first",
       "..low-marker..high-marker",
       meta,
       0,
       kStatusSuccess,
       {"High", "Low"}},
      {"nothing matches", "plain bytes", meta, 0, kStatusSuccess, {}},
      {"a slow rule is stopped at its time-out",
       std::string(65536, 'z'),
       slow,
       1000,
       kStatusTimeoutOccurred,
       {}},
      // Its scan takes a second or more on a loaded machine: a time-out of
      // its own, well past the default one.
      {"a string past the library's match limit",
       std::string(1100000, 'A'),
       many,
       120000,
       kStatusSuccess,
       {"Many"}},
      {"a console-module rule", "C and more", console, 0, kStatusSuccess, {"Console"}},
      {"an identifier never published", "x", RuleSetId{"nope", "nope:1"}, 0, kStatusNotFound, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuleMatches out;
    // `out` is compared after failures as well: the time-out and not-found cases list no rules, so
    // they require an empty result.
    ASSERT_EQ(Scan(c.bytes, c.id, out, c.timeoutMs), c.status);
    std::vector<std::string> names;
    for (const auto& match : out) names.push_back(match->m_ruleName);
    EXPECT_EQ(names, c.rules);
  }
}

TEST_F(YaraEngineTest, RecordsCarryMetasTagsAndOccurrences) {
  RuleSetId id;
  ASSERT_EQ(Load({{"sigs", Artifact({kMetaRules}, "12")}}, id), kStatusSuccess);
  RuleMatches out;
  // "high-marker" is 11 bytes and "low-marker" 10, so with the two spaces the second "high-marker"
  // starts at 11 + 1 + 10 + 1 = 23, the offset checked below.
  ASSERT_EQ(Scan("high-marker low-marker high-marker", id, out), kStatusSuccess);
  ASSERT_EQ(out.size(), 2u);
  // High comes first because its severity of 90 beats Low's 10.
  const RuleMatch& high = *out[0];
  EXPECT_EQ(high.m_tag, "beta");
  EXPECT_EQ(out[1]->m_tag, "other");
  EXPECT_EQ(high.m_yaraIdentifier, "sigs");
  EXPECT_EQ(high.m_yaraVersion, "12");
  EXPECT_EQ(high.m_ruleSeverity, 90u);
  EXPECT_EQ(high.m_ruleId, "r-1");
  EXPECT_EQ(high.m_ruleFingerprint, "fp");
  EXPECT_EQ(high.m_ruleThreatName, "High.Thing");
  ASSERT_EQ(high.m_matches.size(), 2u);
  EXPECT_EQ(high.m_matches[1]->m_fixedOffset, 23);
  EXPECT_EQ(high.m_matches[1]->m_matchData, "high-marker");
  EXPECT_EQ(high.m_matches[1]->m_variableName, "$h");
  EXPECT_EQ(SelectMatchesByIdentifier(out, "sigs").size(), 2u);
  EXPECT_TRUE(SelectMatchesByIdentifier(out, "other").empty());

  // Round trip through the document form: names, tags, severities, threat names and occurrences
  // must survive it.
  const RuleMatches back = RuleMatchesFromDocument(*RuleMatchesToDocument(out));
  ASSERT_EQ(back.size(), 2u);
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i]->m_ruleName, out[i]->m_ruleName);
    EXPECT_EQ(back[i]->m_tag, out[i]->m_tag);
    EXPECT_EQ(back[i]->m_ruleSeverity, out[i]->m_ruleSeverity);
    EXPECT_EQ(back[i]->m_ruleThreatName, out[i]->m_ruleThreatName);
    // Has to be an ASSERT, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(back[i]->m_matches.size(), out[i]->m_matches.size());
    for (size_t k = 0; k < back[i]->m_matches.size(); ++k) {
      // Dereferences both sides, so the occurrences are compared by content and not by pointer.
      EXPECT_EQ(*back[i]->m_matches[k], *out[i]->m_matches[k]);
    }
  }
}

TEST_F(YaraEngineTest, OccurrencesAreCappedPerString) {
  RuleSetId id;
  ASSERT_EQ(Load({{"many", Artifact({kManyRule})}}, id), kStatusSuccess);
  RuleMatches out;
  // Past the library's own match limit: the scan still succeeds (a time-out
  // of its own: it takes a second or more on a loaded machine).
  ASSERT_EQ(Scan(std::string(1100000, 'A'), id, out, 120000), kStatusSuccess);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0]->m_matches.size(), kMaxOccurrencesPerString);
  // Matches overlap and are kept in ascending order, so the one at index i starts at offset i.
  // Reading index 29 also needs the cap to be at least 30.
  EXPECT_EQ(out[0]->m_matches[29]->m_fixedOffset, 29);
}

TEST_F(YaraEngineTest, NoMatchIsCachedAndServedWithoutAScan) {
  RuleSetId id;
  ASSERT_EQ(Load({{"sigs", Artifact({kMetaRules})}}, id), kStatusSuccess);
  RuleMatches out;
  ASSERT_EQ(Scan("nothing here", id, out, 0, true), kStatusSuccess);
  EXPECT_TRUE(out.empty());
  // The first scan missed and wrote its empty list, so "no match" is kept as a result of its own.
  EXPECT_EQ(memory_.stores, 1);
  ASSERT_EQ(Scan("nothing here", id, out, 0, true), kStatusSuccess);
  EXPECT_TRUE(out.empty());
  // One miss and one hit: the second scan asks the cache again but stores nothing.
  EXPECT_EQ(memory_.lookups, 2);
  EXPECT_EQ(memory_.stores, 1) << "a stored result is served without a scan";

  // A match comes back from the cache with its metas and occurrences.
  ASSERT_EQ(Scan("x high-marker", id, out, 0, true), kStatusSuccess);
  RuleMatches cached;
  ASSERT_EQ(Scan("x high-marker", id, cached, 0, true), kStatusSuccess);
  // The total so far: one store for the bytes without a match and one for "x high-marker", whose
  // second scan was answered from the cache.
  EXPECT_EQ(memory_.stores, 2);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0]->m_ruleThreatName, "High.Thing");
  EXPECT_EQ(cached[0]->m_ruleSeverity, 90u);
  EXPECT_EQ(cached[0]->m_yaraVersion, "7");
  ASSERT_EQ(cached[0]->m_matches.size(), 1u);
  EXPECT_EQ(*cached[0]->m_matches[0], *out[0]->m_matches[0]);

  // Another version of the same set scans again.
  RuleSetId next;
  // Only the version changes, from "sigs:7" to "sigs:8". Bytes, rules and identifier stay the
  // same, so the third store can come only from the version being part of the key.
  ASSERT_EQ(Load({{"sigs", Artifact({kMetaRules}, "8")}}, next), kStatusSuccess);
  ASSERT_EQ(Scan("nothing here", next, out, 0, true), kStatusSuccess);
  EXPECT_EQ(memory_.stores, 3);
}

TEST_F(YaraEngineTest, UnloadOfTheLastSetRefusesScansUntilTheNextLoad) {
  RuleSetId id;
  ASSERT_EQ(Load({{"sigs", Artifact({kMetaRules})}}, id), kStatusSuccess);
  ASSERT_EQ(UnloadSignatures(id.identifier), kStatusSuccess);
  // The set is gone after the first unload, so a repeat reports not found, while an empty
  // identifier is rejected as bad input.
  EXPECT_EQ(UnloadSignatures(id.identifier), kStatusNotFound);
  EXPECT_EQ(UnloadSignatures(""), kStatusInvalidInput);
  RuleMatches out;
  // With no set loaded the engine refuses the scan as a state error, unlike the not-found status
  // ScanTable expects while other sets are present.
  EXPECT_EQ(Scan("high-marker", id, out), kStatusInvalidOrUnpermittedStateEncountered);
  ASSERT_EQ(Load({{"sigs", Artifact({kMetaRules})}}, id), kStatusSuccess);
  ASSERT_EQ(Scan("high-marker", id, out), kStatusSuccess);
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(YaraEngineTest, PublishWaitsForARunningScan) {
  RuleSetId id;
  ASSERT_EQ(Load({{"sigs", Artifact({kMetaRules})}}, id), kStatusSuccess);
  // The lookup hook runs inside the scan's shared hold of the rule sets.
  memory_.holdLookup = true;
  RuleMatches first;
  // The cache must be in use here, as the scan is paused in the lookup hook.
  std::thread scan([&] { EXPECT_EQ(Scan("high-marker", id, first, 0, true), kStatusSuccess); });
  // The publisher may start only once the scan is known to be inside the hook; otherwise the load
  // could finish first and the test would show nothing about waiting.
  ASSERT_TRUE(tktest::WaitFor([&] { return memory_.insideLookup.load(); }));
  std::atomic<bool> published{false};
  std::thread publish([&] {
    RuleSetId next;
    // Loads under the same name "sigs" with version 9, so it replaces the set the paused scan is
    // using.
    EXPECT_EQ(Load({{"sigs", Artifact({R"(rule Other { condition: true })"}, "9")}}, next),
              kStatusSuccess);
    published = true;
  });
  // Compilation runs outside the lock and takes a few milliseconds: the
  // publish gets well past it, and must not get past the running scan.
  EXPECT_FALSE(tktest::WaitFor([&] { return published.load(); },
                               tktest::WaitBound(std::chrono::milliseconds(300))));
  // Opens the gate: the scan finishes on the old rules, releases its hold, and the publish can
  // then complete. Both threads are joined before `first` is read.
  memory_.holdLookup = false;
  scan.join();
  publish.join();
  ASSERT_EQ(first.size(), 1u);
  // The paused scan must report the old set's rule, although a new set was already waiting to
  // replace it.
  EXPECT_EQ(first[0]->m_ruleName, "High");
  RuleMatches after;
  // The identifier is spelled out because `next` lives inside the publishing thread's lambda;
  // versions have the form name:version, here "sigs:9".
  ASSERT_EQ(Scan("high-marker", RuleSetId{"sigs", "sigs:9"}, after), kStatusSuccess);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]->m_ruleName, "Other");
}

TEST_F(YaraEngineTest, ConcurrentScansKeepTheirOwnMatches) {
  RuleSetId id;
  ASSERT_EQ(Load({{"sigs", Artifact({kMetaRules})}}, id), kStatusSuccess);
  // Each worker expects just its own rule in 300 scans, so a match list shared between two scans
  // would show up as a wrong name or count. The two inputs differ only in the marker after 4,096
  // filler bytes.
  auto worker = [&](const std::string& bytes, const std::string& rule) {
    for (int i = 0; i < 300; ++i) {
      RuleMatches out;
      ASSERT_EQ(Scan(bytes, id, out), kStatusSuccess);
      ASSERT_EQ(out.size(), 1u);
      ASSERT_EQ(out[0]->m_ruleName, rule);
    }
  };
  std::thread a(worker, std::string(4096, '.') + "low-marker", "Low");
  std::thread b(worker, std::string(4096, '.') + "high-marker", "High");
  a.join();
  b.join();
}

TEST_F(YaraEngineTest, LoadTable) {
  const std::string good = Artifact({kMetaRules});
  // This rule and the next carry no yara_rule_data. They load without error because the context or
  // the architecture excludes them before their content is needed; `no_content` below is selected
  // and therefore fails.
  const std::string other_context =
      R"({"version":"1","yara_rules":[{"scan_context":["file"],"arch_context":["arm64"]}]})";
  const std::string other_arch =
      R"({"version":"1","yara_rules":[{"scan_context":["memory"],"arch_context":["x86"]}]})";
  const std::string no_content =
      R"({"version":"1","yara_rules":[{"scan_context":["memory"],"arch_context":["aarch64"]}]})";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> artifacts;
    NimboStatus status;
    const char* error;
    RuleSetId id;
  };
  // The first case passes b before a and expects "a|b" with "a:1|b:7", so names are sorted before
  // they are joined; 7 is Artifact's default version. Failing cases expect an empty id next to
  // their error text.
  const Case cases[] = {
      {"two artifacts in either order",
       {{"b", good}, {"a", Artifact({}, "1")}},
       kStatusSuccess,
       "",
       {"a|b", "a:1|b:7"}},
      {"no yara_rules", {{"a", R"({"version":"3"})"}}, kStatusSuccess, "", {"a", "a:3"}},
      {"skipped rules need no content",
       {{"a", other_context}, {"b", other_arch}},
       kStatusSuccess,
       "",
       {"a|b", "a:1|b:1"}},
      {"not JSON", {{"a", "{"}}, kStatusInvalidInput, "Invalid malware signatures format", {}},
      {"an element that is no object",
       {{"a", R"({"version":"1","yara_rules":[3]})"}},
       kStatusInvalidInput,
       "Malware signature artifact is corrupt",
       {}},
      {"a selected rule without content",
       {{"a", no_content}},
       kStatusInvalidInput,
       "Malware signature artifact is corrupt",
       {}},
      {"no version",
       {{"a", Artifact({kMetaRules}, "")}},
       kStatusInvalidInput,
       "Failed to load malware signatures",
       {}},
      {"a repeated name",
       {{"a", good}, {"a", good}},
       kStatusInvalidInput,
       "Failed to load malware signatures",
       {}},
      {"a syntax error",
       {{"a", Artifact({"rule { condition: true }"})}},
       kStatusInvalidInput,
       "Failed to load malware signatures",
       {}},
      {"no artifacts", {}, kStatusInvalidInput, "Failed to load malware signatures", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh id for each case, so an expected empty id means the failed load left it unset and
    // not that an earlier value was overwritten.
    RuleSetId id;
    std::string error;
    EXPECT_EQ(Load(c.artifacts, id, &error), c.status);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(id, c.id);
  }
}

// Bytes the C library's allocator has handed out and not had back.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  // Adds the bytes in use inside the heap arenas to those in separately mapped blocks. Large
  // allocations usually take the second path, so leaving it out could hide the very buffers the
  // test looks for.
  return info.uordblks + info.hblkhd;
}

// A loaded set keeps its rules, not the compiler's buffers (a megabyte or
// more each, some 11 MB for these two rules), and still matches with its
// metadata, tags and a module's import after the compaction.
TEST_F(YaraEngineTest, ALoadedSetKeepsItsRulesNotTheCompilersBuffers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stands in for the library's, whose counts this reads";
#endif
  const std::string artifact = Artifact({kMetaRules, kConsoleRule});
  // A first load of the same rules makes one-time allocations happen before the baseline is read,
  // so the difference below belongs to the second set.
  RuleSetId warm;
  ASSERT_EQ(Load({{"warm", artifact}}, warm), kStatusSuccess);
  const size_t before = HeapInUse();
  RuleSetId id;
  ASSERT_EQ(Load({{"kept", artifact}}, id), kStatusSuccess);
  // Subtracting the smaller of the two readings keeps the unsigned result from wrapping: if the
  // heap shrank below `before`, the difference is 0.
  const size_t kept = HeapInUse() - std::min(HeapInUse(), before);
  EXPECT_LT(kept, size_t{1} << 20) << kept << " bytes kept by one loaded set";

  RuleMatches matches;
  // The bytes satisfy both rules: 'C' at offset 0 for Console and "high-marker" at offset 2 for
  // High.
  ASSERT_EQ(Scan("C high-marker", id, matches), kStatusSuccess);
  // Indexed by name so that the checks do not depend on where Console, which has no severity, is
  // placed.
  std::map<std::string, std::shared_ptr<RuleMatch>> by_name;
  for (const auto& match : matches) by_name[match->m_ruleName] = match;
  ASSERT_EQ(by_name.size(), 2u);
  // Checked before the lookups below, since operator[] would insert a null pointer for a missing
  // name and the next line would dereference it.
  ASSERT_EQ(by_name.count("High"), 1u);
  EXPECT_EQ(by_name["High"]->m_ruleSeverity, 90u);
  EXPECT_EQ(by_name["High"]->m_ruleThreatName, "High.Thing");
  EXPECT_EQ(by_name["High"]->m_tag, "beta");
  EXPECT_EQ(by_name["High"]->m_yaraIdentifier, "kept");
  ASSERT_EQ(by_name["High"]->m_matches.size(), 1u);
  EXPECT_EQ(by_name["High"]->m_matches[0]->m_fixedOffset, 2);
  EXPECT_EQ(by_name.count("Console"), 1u);
}

TEST_F(YaraEngineTest, AFailedLoadKeepsThePublishedSet) {
  RuleSetId id;
  ASSERT_EQ(Load({{"sigs", Artifact({kMetaRules})}}, id), kStatusSuccess);
  RuleSetId ignored;
  // The condition names an undefined identifier, so compilation fails. The artifact has the same
  // name and version as the loaded set, so a failed load that still published would be noticed by
  // the scan below.
  ASSERT_EQ(Load({{"sigs", Artifact({"rule Broken { condition: nope }"})}}, ignored),
            kStatusInvalidInput);
  RuleMatches out;
  ASSERT_EQ(Scan("high-marker", id, out), kStatusSuccess);
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(YaraEngineTest, AnIncludeIsRefusedEvenOfAFileThatCompiles) {
  // mkdtemp writes the final name into its argument, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/tk-yarainclude-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/included.yar";
  {
    // The inner scope closes the stream, which flushes the rule to disk before the load could try
    // to read it.
    std::ofstream file(path);
    // A valid rule, so the load cannot fail because of what the included file contains.
    file << "rule Included { condition: true }\n";
  }
  RuleSetId id;
  std::string error;
  EXPECT_EQ(
      Load({{"a", Artifact({"include \"" + path + "\"\nrule R { condition: true }"})}}, id, &error),
      kStatusInvalidInput);
  EXPECT_EQ(error, "Failed to load malware signatures");
  std::filesystem::remove_all(dir);
}

// Uses no fixture, so no engine is created here, and the other tests destroy theirs in TearDown.
// Both calls must return an error without one.
TEST(YaraEngineWithoutEngine, LoadAndUnloadSayTheEngineIsMissing) {
  Buffer artifact(std::string(R"({"version":"1"})"));
  RuleSetId id;
  std::string error;
  EXPECT_EQ(LoadSignatures({{&artifact, "a"}}, "memory", id, error), kStatusUnexpectedFailure);
  EXPECT_EQ(UnloadSignatures("a"), kStatusUnexpectedFailure);
}

// A buffer read from a file: with the file's path and the identity (size,
// last-write time, file id) it had when read, the result cache is keyed by the digest the file's
// hash cache holds for that version (a first scan stores it there), so a file already known is not
// hashed again. A buffer that is no such version is keyed by its own digest.
class YaraFileVersionTest : public tktest::SandboxFixture {
 protected:
  // The sandbox comes up before the engine and goes down after it.
  void SetUp() override {
    SandboxFixture::SetUp();
    ASSERT_EQ(CreateEngine(), kStatusSuccess);
    cache = &memory_;
    SetResultCacheForTesting(&LookupRow, &StoreRow);
  }
  void TearDown() override {
    SetResultCacheForTesting(nullptr, nullptr);
    cache = nullptr;
    DestroyEngine();
    SandboxFixture::TearDown();
  }
  // Reads the identity through an open handle, as a caller would when it reads the file's bytes.
  static Hash::FileIdentity IdentityOf(const WString& path) {
    winemu::HANDLE file = winemu::CreateFileW(path.c_str(), winemu::GENERIC_READ, 7, nullptr,
                                              winemu::OPEN_EXISTING, 0, nullptr);
    EXPECT_TRUE(winemu::IsValidHandleValue(file));
    Hash::FileIdentity identity;
    EXPECT_TRUE(Hash::ReadFileIdentity(file, &identity));
    (void)winemu::CloseHandle(file);
    return identity;
  }
  NimboStatus Scan(const std::string& bytes, const WString& path,
                   const Hash::FileIdentity* read_from, const RuleSetId& id, RuleMatches& out) {
    return GetEngine()->ScanBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                   path, id, 0, false, true, out, read_from);
  }

  tktest::ScopedLocalStorage storage_;
  MemoryCache memory_;
};

TEST_F(YaraFileVersionTest, AKnownFileVersionIsKeyedByItsHashCacheDigest) {
  // Built by hand because this fixture has no Load helper; `sources` points at `artifact`, which
  // must outlive the load call.
  Buffer artifact(Artifact({kMetaRules}));
  std::vector<ArtifactSource> sources{{&artifact, "sigs"}};
  std::string error;
  RuleSetId id;
  ASSERT_EQ(LoadSignatures(sources, "memory", id, error), kStatusSuccess) << error;
  const std::string contents = "x high-marker";
  WriteLinuxFile("f.bin", contents);
  const WString path = u"C:\\f.bin";
  const Hash::FileIdentity written = IdentityOf(path);
  RuleMatches first;
  // Stores the one-match result under the digest of the file's contents, which the cases below
  // then try to reach with different bytes.
  ASSERT_EQ(Scan(contents, path, &written, id, first), kStatusSuccess);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(tktest::local_cache_writes.load(), 1) << "the digest is kept for the file";

  // Other bytes under the file's version find the file's stored result; as
  // anything else they are scanned as what they are (and match nothing).
  const std::string other = "nothing to see";
  // Each variant changes one field of the identity by one, so every part of it has to count when
  // the versions are compared.
  Hash::FileIdentity later = written;
  later.lastWriteTime += 1;
  Hash::FileIdentity replaced = written;  // another file put under the name
  replaced.fileIndex += 1;
  Hash::FileIdentity grown = written;
  grown.size += 1;
  const struct {
    const char* name;
    WString path;
    const Hash::FileIdentity* time;
    size_t matches;
  } cases[] = {
      {"the file's version", path, &written, 1},
      {"another write time", path, &later, 0},
      {"another file under the name", path, &replaced, 0},
      {"another size", path, &grown, 0},
      {"no identity", path, nullptr, 0},
      {"no path", u"", &written, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuleMatches out;
    // `other` has no marker, so one match can come only from the result stored for the file, and
    // none means the key was the digest of `other` itself.
    ASSERT_EQ(Scan(other, c.path, c.time, id, out), kStatusSuccess);
    EXPECT_EQ(out.size(), c.matches);
  }
  // A digest is stored only for the version the buffer was read from.
  EXPECT_EQ(tktest::local_cache_writes.load(), 1);
}

}  // namespace
}  // namespace YaraLib
