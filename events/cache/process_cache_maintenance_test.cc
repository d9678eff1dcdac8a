/*
 * Drives the cache's sweep, its trust marks and its descendant matching with a manual clock and a
 * process table whose listing can be made to fail. Tests add entries by hand, change the clock,
 * the policy lists or the table, run one maintenance call and then read the entries, the counts
 * and the log. Trust is checked in two places, on the entries themselves and in the ETW filter of
 * trusted pids that the cache mirrors into. The policy lists and that filter live outside the
 * fixture, so they are cleared before and after each test. A change to the lists shows on cached
 * entries once UpdateTrustStatus has run.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "eventlib/file_event.h"
#include "events/cache/cached_process_update.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_test_util.h"
#include "events/cache/process_table_test_util.h"
#include "events/etw/decoding/etw_callback.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "winemu/base/clock.h"

namespace {

using Events::Cache::kIncludeRetired;
using Events::Cache::ProcessCache;
using Events::Cache::ProcessCachePtr;
using tktest::EntryFacts;
using tktest::MakeEntry;
using tktest::SpawnedSleeper;

// Above the largest pid Linux hands out.
constexpr uint32_t kNoSuchPid = 5000000;

// A trust entry that matches the process of one unique pid.
std::string TrustEntry(const std::string& unique_pid, bool descendants) {
  // The unique pid goes into the JSON unescaped, as id and as value, so it must hold no quote or
  // backslash. Without descendants the trust_descendants key is left out rather than written as
  // false.
  return "{\"id\":\"" + unique_pid + "\",\"field\":\"process.entity_id\",\"value\":\"" +
         unique_pid + "\"" + (descendants ? ",\"trust_descendants\":true" : "") + "}";
}

// A load replaces the user entries of the load before it; TrustFollowsTheListsAndTheSwitches
// relies on this to take an entry away. The ASSERT leaves this helper alone, so after a failed
// load the calling test is marked failed but runs on.
void LoadUserTrust(const std::vector<std::string>& entries) {
  std::string json = "{\"entries\":[";
  // The comma goes before each entry but the first: entries a and b give {"entries":[a,b]}, and an
  // empty vector gives an empty list.
  for (size_t i = 0; i < entries.size(); ++i) json += (i ? "," : "") + entries[i];
  ASSERT_EQ(Trust::LoadTrustLists(tktest::ListFromJson(json + "]}"), nullptr), kStatusSuccess);
}

class ProcessCacheMaintenanceTest : public ::testing::Test {
 protected:
  // Mirroring is switched on so that the trust the cache gives or takes also reaches the ETW
  // filter, which EtwTrusted reads back. The two resets come first because an earlier test may
  // have left lists or pids behind.
  ProcessCacheMaintenanceTest() : cache_(table_, 64) {
    PolicyLists::TEST_ResetAll();
    ForgetEtwTrust();
    cache_.SetMirrorsTrustedPids(true);
  }
  // Cleans the shared lists and the filter again, so that trust given here does not leak into
  // tests that follow in the same run.
  ~ProcessCacheMaintenanceTest() override {
    PolicyLists::TEST_ResetAll();
    ForgetEtwTrust();
  }

  // The pids of this test's processes (all below kTestPids) that the ETW
  // filter of trusted pids holds as trusted.
  static std::set<uint32_t> EtwTrusted() {
    std::set<uint32_t> trusted;
    for (uint32_t pid = 0; pid < kTestPids; ++pid) {
      bool value = false;
      // A pid counts when it is both present and stored as true, so a removed pid and one stored
      // as false look the same here.
      if (ETW::TrustedPids().Get(pid, value) == kStatusSuccess && value) trusted.insert(pid);
    }
    return trusted;
  }
  static void ForgetEtwTrust() {
    // Removes all the pids below the bound, held or not. A test that marks a pid of 64 or more as
    // trusted would leave it in the filter for later tests.
    for (uint32_t pid = 0; pid < kTestPids; ++pid) ETW::RemoveTrustedPid(pid);
  }
  // With a failing listing the sweep cannot tell which processes still run and retires none, so
  // entries under invented pids stay live. With the system's listing such entries are retired by
  // the next sweep.
  void FailListing(bool fail) {
    table_.SetListing(fail ? tktest::TestProcessTable::Listing::kFails
                           : tktest::TestProcessTable::Listing::kSystem);
  }

  // Returns the very entry that was cached, so a test can read its marks after the cache has
  // changed them. The check is an EXPECT because a gtest ASSERT cannot be used in a function that
  // returns a value.
  ProcessCachePtr Add(const EntryFacts& facts) {
    auto entry = MakeEntry(facts);
    EXPECT_EQ(cache_.AddProcess(facts.pid, entry), kStatusSuccess);
    return entry;
  }

  // An exclusive bound: pids 0 to 63 are scanned and cleaned.
  static constexpr uint32_t kTestPids = 64;

  // Members are built in this order and destroyed in reverse. The cache is constructed from the
  // table, so the table must stand before it, and the manual clock is in place before either of
  // them.
  winemu::ScopedManualClock clock_;
  tktest::TestProcessTable table_;
  ProcessCache cache_;
};

// Uses a real child process, since the sweep compares the cached pids with those the system lists.
// The callback keeps the pid and not the entry, so it does not prolong the entry's life.
TEST_F(ProcessCacheMaintenanceTest, TheSweepRetiresAnExitedProcessAndLaterDropsIt) {
  SpawnedSleeper child;
  ASSERT_TRUE(child.started());
  const uint32_t pid = child.pid();
  std::vector<uint32_t> terminated;
  ASSERT_EQ(cache_.RegisterTerminationCallback(
                "t", [&](const ProcessCachePtr& e, void*) { terminated.push_back(e->GetPid()); }),
            kStatusSuccess);
  Add({pid, "child"});
  // A sweep while the child runs must leave it alone; otherwise the retirement further down would
  // prove nothing about the exit.
  cache_.CheckMissedTerminations();
  EXPECT_EQ(cache_.LiveCount(), 1u);  // still running

  child.End();
  cache_.CheckMissedTerminations();
  // A retirement by the sweep runs the termination callbacks just as a reported end does, once for
  // the one entry.
  EXPECT_EQ(terminated, (std::vector<uint32_t>{pid}));
  ProcessCachePtr out;
  EXPECT_EQ(cache_.GetProcess(pid, out), kStatusRequestedProcessWasNotFound);
  ASSERT_EQ(cache_.GetProcess(pid, out, kIncludeRetired), kStatusSuccess);

  // The retention is in seconds and the clock counts in milliseconds, hence the factor of 1000.
  clock_->Advance(ProcessCache::kRetiredRetentionSeconds * 1000);
  // Lets go of the test's own reference before the sweep, so that nothing outside the cache keeps
  // the entry alive when its tree node is checked.
  out.reset();
  cache_.CheckMissedTerminations();
  EXPECT_EQ(cache_.RetiredCount(), 0u);
  EXPECT_EQ(cache_.TreeIndexSize(), 0u);
}

// Separates three conditions of the sweep: the listing is needed to retire live entries, expired
// entries are dropped without it, and a watcher holds that dropping back.
TEST_F(ProcessCacheMaintenanceTest, AWatcherKeepsExpiredEntriesAndAFailedListingRetiresNothing) {
  Add({1, "root"});
  ASSERT_EQ(cache_.RetireProcess(1), kStatusSuccess);
  clock_->Advance(ProcessCache::kRetiredRetentionSeconds * 1000);
  int data = 0;
  // The watch begins after the root's retention has run out and is still accepted, because the
  // root's entry and node stay until a sweep drops them.
  ASSERT_EQ(cache_.WatchDescendants(
                "root", "w", [](const ProcessCachePtr&, const std::string&, void*, bool) {}, &data),
            kStatusSuccess);
  FailListing(true);
  tktest::LogCapture capture(kLogTrace);
  Add({kNoSuchPid, "gone"});
  cache_.CheckMissedTerminations();
  EXPECT_EQ(capture.Count(kLogTrace,
                          "unable to gather active pids, cannot check for missed "
                          "termination events"),
            1u);
  EXPECT_EQ(cache_.LiveCount(), 1u);
  EXPECT_EQ(cache_.RetiredCount(), 1u);  // kept while watched
  ProcessCachePtr out;
  // Being kept for the watcher does not make the entry findable again: a lookup goes by the expiry
  // time, even while the entry is still counted as retired.
  EXPECT_EQ(cache_.GetProcess(1, out, kIncludeRetired), kStatusRequestedProcessWasNotFound);

  cache_.UnwatchDescendants("w");
  cache_.CheckMissedTerminations();
  EXPECT_EQ(cache_.RetiredCount(), 0u);  // expired entries go even without a listing
  EXPECT_EQ(cache_.LiveCount(), 1u);

  // A refresh gives retired entries a new retention.
  FailListing(false);
  cache_.CheckMissedTerminations();  // no process runs under that pid: retired
  ASSERT_EQ(cache_.RetiredCount(), 1u);
  // Stops one millisecond short of the expiry and refreshes there. The 2 ms that follow end one
  // millisecond past the first expiry, so the lookup succeeds on the new retention alone.
  clock_->Advance(ProcessCache::kRetiredRetentionSeconds * 1000 - 1);
  cache_.RefreshRetiredExpiry();
  clock_->Advance(2);
  EXPECT_EQ(cache_.GetProcess(kNoSuchPid, out, kIncludeRetired), kStatusSuccess);
}

TEST_F(ProcessCacheMaintenanceTest, PruningRemovesOrphansAndLogsOnlyWhenItRemoved) {
  FailListing(true);
  tktest::LogCapture capture(kLogInfo);
  // Nothing is in the tree yet, so the pass removes nothing and must stay silent.
  cache_.CheckMissedTerminations();
  EXPECT_EQ(capture.Count(kLogInfo, "orphaned process tree node"), 0u);

  // A process evicted from both maps while someone still held it leaves
  // its node behind once the holder lets go.
  tktest::TestProcessTable failing(tktest::TestProcessTable::Opens::kNone,
                                   tktest::TestProcessTable::Listing::kFails);
  // Room for a single entry, and a table that opens and lists nothing, so no real process affects
  // the counts.
  ProcessCache small(failing, 1);
  auto first = MakeEntry({1, "first"});
  ASSERT_EQ(small.AddProcess(1, first), kStatusSuccess);
  // Puts a node into the tree by hand with an entry that no one keeps: the temporary is gone at
  // the end of the statement, and the node is an orphan at once. The node of "first" has a living
  // entry and must survive.
  ASSERT_EQ(small.tree().Insert("orphan", MakeEntry({9, "orphan"})), kStatusSuccess);
  small.CheckMissedTerminations();
  EXPECT_EQ(small.TreeIndexSize(), 1u);
  EXPECT_EQ(capture.Count(kLogInfo,
                          "Removed [1] orphaned process tree node(s) in [0] ms ([1] "
                          "candidates); tree size now ["),
            1u);
}

// One pass handles at most kMaxOrphanCandidates nodes, and the log says when it stopped at that
// limit. The rest waits for a later pass.
TEST_F(ProcessCacheMaintenanceTest, PruningReportsACappedPass) {
  tktest::LogCapture capture(kLogInfo);
  FailListing(true);
  // The <= makes one node more than the limit: 10001 are inserted, 10000 go, and one is left. Pids
  // start at i + 1 to keep clear of pid 0.
  for (uint32_t i = 0; i <= Events::Cache::ProcessTree::kMaxOrphanCandidates; ++i) {
    ASSERT_EQ(cache_.tree().Insert("o" + std::to_string(i), MakeEntry({i + 1, "o"})),
              kStatusSuccess);
  }
  cache_.CheckMissedTerminations();
  EXPECT_EQ(capture.Count(kLogInfo,
                          "Removed [10000] orphaned process tree node(s) in [0] ms "
                          "([10000] candidates, capped)"),
            1u);
  EXPECT_EQ(cache_.TreeIndexSize(), 1u);
}

TEST_F(ProcessCacheMaintenanceTest, ATrustedAncestorsChildIsATrustedDescendant) {
  LoadUserTrust({TrustEntry("ancestor", true)});
  // The facts are pid, unique pid, the parent's unique pid, start key and creation time. The
  // ancestor's creation time of 100 lies before the child's 200 below, as a parent's must.
  auto ancestor = Add({10, "ancestor", "", 1000, 100});
  auto stranger = Add({11, "stranger", "", 1100, 100});
  cache_.UpdateTrustStatus();
  EXPECT_TRUE(ancestor->AncestorTrusted.load());
  EXPECT_TRUE(ancestor->HasTrusted());
  EXPECT_FALSE(stranger->AncestorTrusted.load());
  // Pid 11 is absent although it was cached and updated alongside: only the process the list names
  // is mirrored here.
  EXPECT_EQ(EtwTrusted(), (std::set<uint32_t>{10}));

  // A new child of the ancestor, not cached yet: trusted, cached, counted.
  auto event = std::make_shared<ProcessEvent>(true);
  event->SetPid(12);
  event->SetPpid(10);
  event->SetUniqueParentPid("ancestor");
  event->SetProcessStartKey(1200);
  event->SetCreationTime(200);
  event->SetOpcode(1);
  EXPECT_TRUE(cache_.IsTrustedDescendant(event, true));
  ProcessCachePtr child;
  ASSERT_EQ(cache_.GetProcess(12, child), kStatusSuccess);
  EXPECT_TRUE(child->DescendantTrusted.load());
  EXPECT_TRUE(child->GetTrusted());
  // The event carried no unique pid of its own, so the entry's was filled in while the child was
  // being cached.
  EXPECT_TRUE(child->HasUniquePid());
  EXPECT_TRUE(EtwTrusted().count(12));

  // The child's own later events are trusted through its own mark, also
  // after it ended, until its retired entry expires.
  auto file_event = std::make_shared<FileEvent>();
  file_event->SetPid(12);
  file_event->SetUniquePid(child->GetUniquePid());
  ASSERT_EQ(cache_.RetireProcess(12), kStatusSuccess);
  EXPECT_TRUE(cache_.IsTrustedDescendant(file_event, false));
  clock_->Advance(ProcessCache::kRetiredRetentionSeconds * 1000);
  // With the retired entry expired nothing vouches for pid 12 any more, and the same event that
  // was trusted a moment ago is refused.
  EXPECT_FALSE(cache_.IsTrustedDescendant(file_event, false));

  Quorvel::QuorvelMap stats;
  ASSERT_EQ(cache_.GetTrustedAncestorStatistics(stats), kStatusSuccess);
  uint64_t hits = 0, misses = 0;
  ASSERT_EQ(stats.GetU64("hits", hits), kStatusSuccess);
  ASSERT_EQ(stats.GetU64("misses", misses), kStatusSuccess);
  // The two hits are the creation event and the file event after the retirement; the one miss is
  // the file event after the expiry.
  EXPECT_EQ(hits, 2u);
  EXPECT_EQ(misses, 1u);
}

// A trusted descendant ends and its pid is reused by another process. The
// new process's events must not inherit the old trust, whether or not they
// carry a unique pid.
TEST_F(ProcessCacheMaintenanceTest, AReusedPidNeverInheritsTheTrustOfAnEndedProcess) {
  LoadUserTrust({TrustEntry("ancestor", true)});
  Add({10, "ancestor", "", 1000, 100});
  cache_.UpdateTrustStatus();
  auto old_child = Add({20, "old-child", "ancestor", 2000, 200});
  // The mark is set by hand, and the entry is then retired but not expired, so it is still within
  // reach of a lookup by pid 20.
  old_child->DescendantTrusted.store(true);
  ASSERT_EQ(cache_.RetireProcess(20), kStatusSuccess);

  // A zero start key or creation time means that the event does not carry the field.
  struct Case {
    const char* name;
    bool unique_pid;
    int64_t start_key;
    uint64_t creation_time;
  };
  for (const Case& c : {Case{"another unique pid", true, 0, 0},
                        Case{"no unique pid, another start key", false, 2001, 0},
                        Case{"no unique pid, another creation time", false, 0, 300},
                        Case{"no unique pid, nothing to tell", false, 0, 0}}) {
    SCOPED_TRACE(c.name);
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetPid(20);
    // No process is cached under pid 4, so trust could reach the event only through the ended
    // entry, which is what the test rules out.
    event->SetPpid(4);
    event->SetOpcode(1);
    if (c.unique_pid) event->SetUniquePid("new-process");
    if (c.start_key != 0) event->SetProcessStartKey(c.start_key);
    if (c.creation_time != 0) event->SetCreationTime(c.creation_time);
    EXPECT_FALSE(cache_.IsTrustedDescendant(event, true));
  }
  // The ended process itself, named by its start key alone, still is.
  auto late = std::make_shared<ProcessEvent>(true);
  late->SetPid(20);
  // The key 2000 equals that of the retired entry, where the case above used 2001. A match on it
  // is enough without a unique pid or a creation time.
  late->SetProcessStartKey(2000);
  EXPECT_TRUE(cache_.IsTrustedDescendant(late, false));
}

TEST_F(ProcessCacheMaintenanceTest, AParentUnderAReusedPidIsNoParent) {
  LoadUserTrust({TrustEntry("ancestor", true)});
  Add({10, "ancestor", "", 1000, 100});
  cache_.UpdateTrustStatus();
  tktest::LogCapture capture(kLogDebug);
  // The child names a parent unique pid that the tree maps to pid 10, but
  // the cache holds another process there.
  ASSERT_EQ(cache_.tree().Insert("old-parent", MakeEntry({10, "old-parent"})), kStatusSuccess);
  auto event = std::make_shared<ProcessEvent>(true);
  event->SetPid(30);
  event->SetUniqueParentPid("old-parent");
  EXPECT_FALSE(cache_.IsTrustedDescendant(event, true));
  EXPECT_EQ(capture.Count(kLogDebug, "Found parent for 30, but unique pids did not match"), 1u);

  // A parent that started after the child is no parent either.
  auto early = std::make_shared<ProcessEvent>(true);
  early->SetPid(31);
  early->SetPpid(10);
  // Created at 50, while the process under pid 10 was created at 100. The refused child is not
  // cached either.
  early->SetCreationTime(50);
  EXPECT_FALSE(cache_.IsTrustedDescendant(early, true));
  ProcessCachePtr out;
  EXPECT_EQ(cache_.GetProcess(31, out), kStatusRequestedProcessWasNotFound);
}

TEST_F(ProcessCacheMaintenanceTest, TrustFollowsTheListsAndTheSwitches) {
  // Both entries trust the process they name, but only the first passes its trust on. This is why
  // "plain" ends up trusted without being an ancestor.
  LoadUserTrust({TrustEntry("ancestor", true), TrustEntry("plain", false)});
  auto ancestor = Add({10, "ancestor", "", 1000, 100});
  auto kid = Add({11, "kid", "ancestor", 1100, 110});
  // Its parent is the kid and not the ancestor, so the trust has to travel two levels down the
  // tree.
  auto grandkid = Add({12, "grandkid", "kid", 1200, 120});
  auto plain = Add({13, "plain", "", 1300, 130});
  tktest::LogCapture capture(kLogInfo);
  cache_.UpdateTrustStatus();
  EXPECT_EQ(capture.Count(kLogInfo, "1 processes are trusted ancestors in policy update"), 1u);
  for (const auto& entry : {kid, grandkid}) {
    EXPECT_TRUE(entry->DescendantTrusted.load());
    EXPECT_TRUE(entry->GetTrusted());
  }
  EXPECT_TRUE(plain->GetTrusted());
  EXPECT_FALSE(plain->AncestorTrusted.load());
  EXPECT_EQ(EtwTrusted(), (std::set<uint32_t>{10, 11, 12, 13}));

  // The ancestor entry goes: its descendants lose the trust they inherited,
  // and the trust mark is removed rather than set to false.
  LoadUserTrust({TrustEntry("plain", false)});
  // The "unrelated" entry matches no cached process, so the lists still hold a trust_descendants
  // entry when the old ancestor loses its mark.
  LoadUserTrust({TrustEntry("plain", false), TrustEntry("unrelated", true)});
  cache_.UpdateTrustStatus();
  EXPECT_FALSE(ancestor->AncestorTrusted.load());
  EXPECT_FALSE(ancestor->HasTrusted());
  EXPECT_FALSE(kid->DescendantTrusted.load());
  EXPECT_FALSE(grandkid->HasTrusted());
  EXPECT_EQ(EtwTrusted(), (std::set<uint32_t>{13}));

  // With the switch off, the ancestor marks are left alone.
  LoadUserTrust({TrustEntry("ancestor", true)});
  cache_.SetEventsTrustedAncestors(false);
  EXPECT_FALSE(cache_.TrustedAncestorsEnabled());
  // Drops the messages of the earlier updates, so that the count of one below belongs to the next
  // update.
  capture.Clear();
  cache_.UpdateTrustStatus();
  EXPECT_EQ(capture.Count(kLogInfo, "updated process trust status, no trusted ancestors"), 1u);
  EXPECT_FALSE(ancestor->AncestorTrusted.load());
  auto event = std::make_shared<ProcessEvent>(true);
  event->SetPid(11);
  event->SetUniquePid("kid");
  EXPECT_FALSE(cache_.IsTrustedDescendant(event, true));
  // With the switch off the call still reports success but leaves the kid unmarked; the status
  // does not tell whether trust was given.
  EXPECT_EQ(cache_.SetTrustedForEvent(event, true), kStatusSuccess);
  EXPECT_FALSE(kid->HasTrusted());
  cache_.SetEventsTrustedAncestors(true);
  EXPECT_TRUE(cache_.TrustedAncestorsEnabled()) << "the policy's copy is on by default";
}

// A filter's name depends on its content, so adding the same filter twice gives one name of 64
// characters. Descendants are then matched by the names they carry, not by running the filter
// again.
TEST_F(ProcessCacheMaintenanceTest, DescendantFiltersAreNamedByContentAndMatchedByInheritance) {
  auto filter = tktest::ListFromJson(
      "{\"entries\":[{\"id\":\"f\",\"field\":\"process.entity_id\",\"value\":\"shell\"}]}");
  std::string first, second;
  ASSERT_EQ(cache_.AddDescendantFilter(*filter, first), kStatusSuccess);
  ASSERT_EQ(cache_.AddDescendantFilter(*filter, second), kStatusSuccess);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.size(), 64u);
  // The entries are a string instead of a list, so the filter is refused, and the caller's name
  // must stay as it was.
  auto bad = tktest::ListFromJson("{\"entries\":\"none\"}");
  std::string untouched = "kept";
  EXPECT_NE(cache_.AddDescendantFilter(*bad, untouched), kStatusSuccess);
  EXPECT_EQ(untouched, "kept");

  auto shell = Add({10, "shell"});
  auto other = Add({11, "other"});
  // A name that belongs to no filter added here shows that the update leaves the marks of an entry
  // without a match untouched.
  other->SetDescendentOfDirectMatches({"zzz"});
  cache_.UpdateDescendantMatches();
  EXPECT_EQ(shell->GetDescendentOfDirectMatches(), (std::vector<std::string>{first}));
  EXPECT_EQ(other->GetDescendentOfDirectMatches(), (std::vector<std::string>{"zzz"}));

  auto kid = Add({12, "kid", "shell"});
  kid->SetDescendentOfInherited({first});
  bool out = true;
  // One name in common is enough; the unknown "x" beside it does no harm.
  ASSERT_EQ(cache_.IsDescendantOf(12, "kid", {"x", first}, out), kStatusSuccess);
  EXPECT_TRUE(out);
  ASSERT_EQ(cache_.IsDescendantOf(12, "kid", {"x"}, out), kStatusSuccess);
  EXPECT_FALSE(out);
  // The two failures differ: pid 12 is cached but under another unique pid, while pid 99 is not
  // cached at all.
  EXPECT_EQ(cache_.IsDescendantOf(12, "someone-else", {first}, out), kStatusNotFound);
  EXPECT_FALSE(out);
  EXPECT_EQ(cache_.IsDescendantOf(99, "kid", {first}, out), kStatusRequestedProcessWasNotFound);
}

TEST_F(ProcessCacheMaintenanceTest, UpdateCachedProcessFillsIdentityAndMergesOnlyTheSameProcess) {
  Add({10, "parent", "", 1000, 100});
  ProcessEvent event(true);
  event.SetPid(11);
  event.SetPpid(10);
  event.SetProcessStartKey(1100);
  event.SetCreationTime(110);
  event.SetCommandLine(u"C:\\tool.exe -x \"a b\"");
  ProcessCachePtr entry;
  ASSERT_EQ(EventsUtils::UpdateCachedProcess(cache_, event, entry), kStatusSuccess);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Populated.load(), 1);
  // The command line is split at blanks outside quotes, and the quotes are dropped, so "a b" stays
  // one argument.
  EXPECT_EQ(entry->GetArgs(), (std::vector<WString>{u"C:\\tool.exe", u"-x", u"a b"}));
  EXPECT_EQ(entry->GetUniqueParentPid(), "parent");
  EXPECT_EQ(entry->GetUniquePid().size(), 22u);
  // The call before only built the entry. Adding it succeeds instead of reporting a duplicate,
  // which shows that caching is left to the caller.
  ASSERT_EQ(cache_.AddProcess(11, entry), kStatusSuccess);

  // The same process again gives the cached entry; another one under the
  // pid a fresh entry.
  ProcessEvent again(true);
  again.SetPid(11);
  again.SetProcessStartKey(1100);
  ProcessCachePtr same;
  ASSERT_EQ(EventsUtils::UpdateCachedProcess(cache_, again, same), kStatusSuccess);
  // Compares pointers: the cached object itself is handed back, not an equal copy.
  EXPECT_EQ(same, entry);
  // A process the start key tells apart is simply another one; only an
  // event that neither a start key nor a creation time can place is logged
  // as unconfirmed (and gets a fresh entry too).
  tktest::LogCapture log(kLogDebug);
  ProcessEvent reused(true);
  reused.SetPid(11);
  // One above the cached key of 1100, which is enough to make it another process, with a unique
  // pid of its own.
  reused.SetProcessStartKey(1101);
  ProcessCachePtr fresh;
  ASSERT_EQ(EventsUtils::UpdateCachedProcess(cache_, reused, fresh), kStatusSuccess);
  EXPECT_NE(fresh, entry);
  EXPECT_NE(fresh->GetUniquePid(), entry->GetUniquePid());
  constexpr char kUnconfirmed[] = "Could not confirm cached process object validity for pid:11";
  EXPECT_EQ(log.Count(kLogDebug, kUnconfirmed), 0u);
  ProcessEvent bare(true);
  bare.SetPid(11);
  ProcessCachePtr unplaced;
  ASSERT_EQ(EventsUtils::UpdateCachedProcess(cache_, bare, unplaced), kStatusSuccess);
  EXPECT_NE(unplaced, entry);
  EXPECT_EQ(log.Count(kLogDebug, kUnconfirmed), 1u);
}

}  // namespace
