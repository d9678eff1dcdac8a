/*
 * Takes the cache through adding, finding, retiring and evicting processes, and checks the
 * handles, callbacks and watchers tied to those steps. An entry starts in a bounded live map,
 * moves to a bounded retired map when it ends or is evicted, and can be found there with
 * kIncludeRetired until its retention on the manual clock is over. A tree keyed by unique pid
 * links parents and children for the watchers. Handle tests run real child processes and count
 * each open at the process table, while the locking tests stop an open or a callback halfway and
 * use the cache from another thread meanwhile. Waits that a deadlock could block are mostly
 * bounded, so that it shows as a failure.
 */
#include "events/cache/process_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "eventlib/event_documents_test_util.h"
#include "events/cache/process_cache_test_util.h"
#include "events/cache/process_table_test_util.h"
#include "tyq/event/data_element.h"
#include "winemu/base/clock.h"
#include "winemu/processes/process_telemetry.h"
#include "winemu/processes/processes.h"

namespace {

using Events::Cache::kIncludeRetired;
using Events::Cache::ProcessCache;
using Events::Cache::ProcessCachePtr;
using tktest::EntryFacts;
using tktest::MakeEntry;
using tktest::SpawnedSleeper;

// A generous bound for work that must finish: only a deadlock reaches it.
constexpr auto kHangLimit = std::chrono::seconds(120);

// The start key of a live process as the system gives it to any caller (0
// where the process cannot be opened or asked).
uint64_t StartKeyOf(uint32_t pid) {
  winemu::ScopedHandle plain(
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid));
  // Zero also stands for "no start key" in an entry, so callers must assert a nonzero result
  // before they build one from it.
  if (!plain) return 0;
  winemu::ProcessStartKeyInformation info{};
  if (!winemu::NT_SUCCESS(winemu::QueryProcessStartKeyInformation(plain.get(), &info))) return 0;
  return info.ProcessStartKey;
}

class ProcessCacheTest : public ::testing::Test {
 protected:
  // Eight entries is the bound that the eviction test fills and overruns.
  ProcessCacheTest() : cache_(table_, 8) {}

  // Every open the cache asked the system for.
  size_t OpenCount() { return table_.OpenCount(); }

  winemu::ScopedManualClock clock_;
  // Opens go to the system, so real children yield real handles. The table must be declared before
  // the cache that is constructed from it.
  tktest::TestProcessTable table_{tktest::TestProcessTable::Opens::kSystem};
  ProcessCache cache_;
};

// Covers the refusals of an add: no entry, an entry without a unique pid, and a process that is
// already live under the pid.
TEST_F(ProcessCacheTest, AddProcessRefusesBadEntriesAndDuplicates) {
  EXPECT_EQ(cache_.AddProcess(1, nullptr), kStatusInvalidParameter);
  EXPECT_EQ(cache_.AddProcess(1, MakeEntry({1, ""})), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(cache_.LiveCount(), 0u);

  ASSERT_EQ(cache_.AddProcess(5, MakeEntry({5, "u5", "", 55})), kStatusSuccess);
  // Equal start keys of 55 make this the same process, so the add is refused and the first unique
  // pid stays in force.
  EXPECT_EQ(cache_.AddProcess(5, MakeEntry({5, "u5-again", "", 55})), kStatusAlreadyExists);
  ProcessCachePtr out;
  ASSERT_EQ(cache_.GetProcess(5, out), kStatusSuccess);
  EXPECT_EQ(out->GetUniquePid(), "u5");
  EXPECT_EQ(cache_.GetProcess(6, out), kStatusRequestedProcessWasNotFound);

  // The very same entry again, even one that nothing identifies, is a
  // duplicate, not a new process under a reused pid.
  auto bare = MakeEntry({7, "u7"});
  ASSERT_EQ(cache_.AddProcess(7, bare), kStatusSuccess);
  // Two separate entries with neither a start key nor a creation time count as different
  // processes, so the add must recognise the same object before it compares identities. Otherwise
  // the entry would be retired in favour of itself.
  EXPECT_EQ(cache_.AddProcess(7, bare), kStatusAlreadyExists);
  EXPECT_FALSE(bare->HasIsRetired());
}

// The add opens the process before it takes the cache's lock: a lookup
// from another thread finishes while the open is under way.
TEST(ProcessCacheOpens, ALookupDoesNotWaitForTheOpenOfAProcessBeingAdded) {
  tktest::TestProcessTable table(tktest::TestProcessTable::Opens::kSystem);
  ProcessCache cache(table, 8);
  // Cached before the hold is set up, so the lookup below has an entry to find that needs no open.
  ASSERT_EQ(cache.AddProcess(5, MakeEntry({5, "u5", "", 55})), kStatusSuccess);
  table.HoldOpenOf(42);
  std::future<NimboStatus> add = std::async(std::launch::async, [&cache] {
    return cache.AddProcess(42, MakeEntry({42, "u42", "", 420}));
  });
  // Only once the open is known to be held does the lookup start; without this wait it might run
  // before the add and prove nothing.
  ASSERT_TRUE(table.WaitForHeldOpen());
  std::future<NimboStatus> lookup = std::async(std::launch::async, [&cache] {
    ProcessCachePtr out;
    return cache.GetProcess(5, out);
  });
  // The outcome is stored and judged only after the release. A future from std::async waits for
  // its task when destroyed, so leaving the test here with the open still held would hang it. The
  // get() is reached only when the result is ready.
  const bool looked_up =
      lookup.wait_for(kHangLimit) == std::future_status::ready && lookup.get() == kStatusSuccess;
  table.ReleaseOpen();
  EXPECT_EQ(add.get(), kStatusSuccess);
  EXPECT_TRUE(looked_up);
}

// An entry entered again while it is live (a creation entered before its
// verdict, then once more when its event is enriched) asks the system for
// nothing: a process that could not be opened the first time (one that
// ended at once) costs no second pair of opens.
TEST(ProcessCacheOpens, ALiveEntryAddedAgainIsNotOpenedAgain) {
  tktest::TestProcessTable table;  // every open fails
  ProcessCache cache(table, 8);
  // The start key is 0 and the creation time 420, so the entry can be identified although no open
  // succeeds.
  auto entry = MakeEntry({42, "u42", "", 0, 420});
  ASSERT_EQ(cache.AddProcess(42, entry), kStatusSuccess);
  EXPECT_EQ(table.OpenCount(), 2u) << "both handles' rights, then the query rights alone";
  EXPECT_EQ(cache.AddProcess(42, entry), kStatusAlreadyExists);
  EXPECT_EQ(table.OpenCount(), 2u);
  // Retired, the same entry entered again is opened again.
  ASSERT_EQ(cache.RetireProcess(42), kStatusSuccess);
  // A retired entry is no duplicate: the same object goes back into the live map, and the two
  // failing opens are made again, 2 + 2 = 4.
  ASSERT_EQ(cache.AddProcess(42, entry), kStatusSuccess);
  EXPECT_EQ(table.OpenCount(), 4u);
  ProcessCachePtr out;
  ASSERT_EQ(cache.GetProcess(42, out), kStatusSuccess);
  EXPECT_EQ(out, entry);
}

// An add under a pid that another process still holds means that the old one's end was never
// reported. The old entry is retired and the miss is logged, but termination callbacks are not
// run.
TEST_F(ProcessCacheTest, AnotherProcessUnderALivePidRetiresTheOldOneWithoutCallbacks) {
  struct Case {
    const char* name;
    EntryFacts old_facts;
    EntryFacts new_facts;
  };
  // The first pair has equal times and still differs, because the start keys 1 and 2 decide. The
  // last pair has nothing to compare, and the new entry is then taken for a new process.
  const Case cases[] = {
      {"start keys differ", {9, "old", "", 1, 100}, {9, "new", "", 2, 100}},
      {"no start keys, creation times differ", {9, "old", "", 0, 100}, {9, "new", "", 0, 200}},
      {"nothing identifies either", {9, "old"}, {9, "new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A cache of its own for each case keeps the retired count at one and stops the pid 9 of an
    // earlier case from interfering.
    ProcessCache cache(8);
    std::atomic<int> terminations{0};
    ASSERT_EQ(cache.RegisterTerminationCallback(
                  "count", [&](const ProcessCachePtr&, void*) { terminations.fetch_add(1); }),
              kStatusSuccess);
    tktest::LogCapture capture(kLogDebug);
    auto old_entry = MakeEntry(c.old_facts);
    // The path appears in the expected message, after the pid.
    old_entry->SetProcessPath(u"C:\\old.exe");
    ASSERT_EQ(cache.AddProcess(9, old_entry), kStatusSuccess);
    ASSERT_EQ(cache.AddProcess(9, MakeEntry(c.new_facts)), kStatusSuccess);
    EXPECT_EQ(capture.Count(kLogDebug, "Missed a termination event for [9::C:\\old.exe]"), 1u);
    EXPECT_EQ(terminations.load(), 0);
    ProcessCachePtr live;
    ASSERT_EQ(cache.GetProcess(9, live), kStatusSuccess);
    EXPECT_EQ(live->GetUniquePid(), "new");
    EXPECT_EQ(cache.RetiredCount(), 1u);
    EXPECT_TRUE(old_entry->GetIsRetired());
  }
}

TEST_F(ProcessCacheTest, ARetiredProcessIsFoundForItsRetentionOnly) {
  std::vector<std::string> terminated;
  ASSERT_EQ(cache_.RegisterTerminationCallback("names",
                                               [&](const ProcessCachePtr& entry, void* data) {
                                                 EXPECT_EQ(data, nullptr);
                                                 terminated.push_back(entry->GetUniquePid());
                                               }),
            kStatusSuccess);
  // A name can be registered once. The refused second callback must not displace the first, which
  // is the one that records "u4" below.
  EXPECT_EQ(cache_.RegisterTerminationCallback("names", [](const ProcessCachePtr&, void*) {}),
            kStatusAlreadyExists);
  EXPECT_EQ(cache_.RegisterTerminationCallback("empty", nullptr), kStatusInvalidParameter);

  ASSERT_EQ(cache_.AddProcess(4, MakeEntry({4, "u4"})), kStatusSuccess);
  // A pid that is not live cannot be retired, and no callback runs for it, as the list of names
  // below shows.
  EXPECT_EQ(cache_.RetireProcess(5), kStatusRequestedProcessWasNotFound);
  ASSERT_EQ(cache_.RetireProcess(4), kStatusSuccess);
  EXPECT_EQ(terminated, (std::vector<std::string>{"u4"}));

  ProcessCachePtr out;
  EXPECT_EQ(cache_.GetProcess(4, out), kStatusRequestedProcessWasNotFound);
  ASSERT_EQ(cache_.GetProcess(4, out, kIncludeRetired), kStatusSuccess);
  EXPECT_TRUE(out->GetIsRetired());
  // The expiry is exact to the millisecond: one before the full retention the entry is found, and
  // at the full retention it is not.
  clock_->Advance(ProcessCache::kRetiredRetentionSeconds * 1000 - 1);
  EXPECT_EQ(cache_.GetProcess(4, out, kIncludeRetired), kStatusSuccess);
  clock_->Advance(1);
  // Cleared so that the check after the lookup shows that a failed call hands out no entry.
  out.reset();
  EXPECT_EQ(cache_.GetProcess(4, out, kIncludeRetired), kStatusRequestedProcessWasNotFound);
  EXPECT_FALSE(out);
  EXPECT_EQ(cache_.RetiredCount(), 1u);  // stays until the sweep

  cache_.UnregisterTerminationCallback("names");
  ASSERT_EQ(cache_.AddProcess(6, MakeEntry({6, "u6"})), kStatusSuccess);
  ASSERT_EQ(cache_.RetireProcess(6), kStatusSuccess);
  // Still only "u4": the retirement of pid 6 came after the callback had been removed.
  EXPECT_EQ(terminated.size(), 1u);
}

// Both maps drop their least recently used entry when full. What the live map drops goes to the
// retired map, and what that one drops leaves the cache along with its tree node.
TEST_F(ProcessCacheTest, AFullLiveMapEvictsTheLeastRecentIntoTheRetiredMap) {
  for (uint32_t pid = 1; pid <= 8; ++pid) {
    ASSERT_EQ(cache_.AddProcess(pid, MakeEntry({pid, "u" + std::to_string(pid)})), kStatusSuccess);
  }
  ProcessCachePtr out;
  // A lookup counts as a use and moves pid 1 to the front. Without it the add of pid 9 would evict
  // pid 1 instead of pid 2.
  ASSERT_EQ(cache_.GetProcess(1, out), kStatusSuccess);  // pid 2 is now the least recent
  ASSERT_EQ(cache_.AddProcess(9, MakeEntry({9, "u9"})), kStatusSuccess);
  EXPECT_EQ(cache_.LiveCount(), 8u);
  EXPECT_EQ(cache_.GetProcess(2, out), kStatusRequestedProcessWasNotFound);
  ASSERT_EQ(cache_.GetProcess(2, out, kIncludeRetired), kStatusSuccess);
  EXPECT_TRUE(out->GetIsRetired());

  // A full retired map drops its least recent entry and that tree node.
  for (uint32_t pid = 10; pid < 20; ++pid) {
    ASSERT_EQ(cache_.AddProcess(pid, MakeEntry({pid, "u" + std::to_string(pid)})), kStatusSuccess);
  }
  // Ten more adds evict ten live entries, which with pid 2 makes eleven retired; three over the
  // bound of eight are dropped. The tree keeps a node for each of the 8 live and 8 retired
  // entries, 16 in all.
  EXPECT_EQ(cache_.RetiredCount(), 8u);
  EXPECT_EQ(cache_.TreeIndexSize(), 16u);
}

// An entry has a query handle and a separate enrichment handle that can also read memory.
// GetProcessHandle lends the latter when its rights cover the request and opens a new handle
// otherwise.
TEST_F(ProcessCacheTest, HandlesAreRealAndLentOnlyWithinTheirRights) {
  SpawnedSleeper child;
  ASSERT_TRUE(child.started());
  const uint32_t pid = child.pid();
  auto entry = MakeEntry({pid, "child"});
  ASSERT_EQ(cache_.AddProcess(pid, entry), kStatusSuccess);
  EXPECT_EQ(OpenCount(), 1u) << "one opening gives both handles";
  EXPECT_TRUE(winemu::IsValidHandleValue(entry->ProcessHandle.load()));
  ASSERT_TRUE(entry->EnrichmentHandle);
  EXPECT_NE(entry->EnrichmentHandle->handle(), entry->ProcessHandle.load());
  EXPECT_EQ(winemu::GetProcessId(entry->EnrichmentHandle->handle()), pid);

  {
    // Reading memory is within the enrichment handle's rights, so the handle is lent; owned is
    // false because the caller must not close it.
    auto lent = cache_.GetProcessHandle(entry, pid, winemu::PROCESS_VM_READ);
    EXPECT_FALSE(lent.owned);
    EXPECT_EQ(lent.handle, entry->EnrichmentHandle->handle());
  }
  const size_t opens = OpenCount();
  {
    // The right to terminate is not among the cached handle's rights, so the cache opens another
    // handle, which belongs to the result and costs exactly one open.
    auto own = cache_.GetProcessHandle(entry, pid, winemu::PROCESS_TERMINATE);
    EXPECT_TRUE(own.owned);
    EXPECT_TRUE(winemu::IsValidHandleValue(own.handle));
    EXPECT_NE(own.handle, entry->EnrichmentHandle->handle());
    EXPECT_EQ(winemu::GetProcessId(own.handle), pid);
  }
  EXPECT_EQ(OpenCount(), opens + 1);

  // Retirement drops the enrichment handle; a lent reference keeps it open.
  auto lent = cache_.GetProcessHandle(entry, pid, winemu::PROCESS_QUERY_LIMITED_INFORMATION);
  ASSERT_EQ(cache_.RetireProcess(pid), kStatusSuccess);
  // The entry lets go of the handle at retirement, yet the lent value still resolves to the child,
  // because the loan shares ownership. A caller in the middle of a read does not lose its handle.
  EXPECT_FALSE(entry->EnrichmentHandle);
  EXPECT_EQ(winemu::GetProcessId(lent.handle), pid);
}

// The handles an entry gets are of the process its start key names: a key
// of a later start under the pid (the entry's process has gone and the pid
// is another's) gives none, though the entry is cached all the same.
TEST_F(ProcessCacheTest, AnEntryGetsHandlesOnlyOfTheProcessItsStartKeyNames) {
  SpawnedSleeper child;
  ASSERT_TRUE(child.started());
  const uint32_t pid = child.pid();
  const uint64_t key = StartKeyOf(pid);
  // A key of 0 would make the entry one that names no particular start, and both cases would lose
  // their meaning.
  ASSERT_NE(key, 0u);
  struct Case {
    const char* name;
    uint64_t start_key;
    bool handles;
  };
  const Case cases[] = {
      {"its own key", key, true},
      {"the key of a later start under its pid", key + (uint64_t{1} << 22), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tktest::LogCapture capture(kLogDebug);
    // Each round needs a unique pid of its own, because the retired entry of the round before is
    // still in the cache.
    auto entry =
        MakeEntry({pid, "keyed-" + std::to_string(++n), "", static_cast<int64_t>(c.start_key)});
    ASSERT_EQ(cache_.AddProcess(pid, entry), kStatusSuccess);
    ProcessCachePtr found;
    ASSERT_EQ(cache_.GetProcess(pid, found), kStatusSuccess);
    // The entry is cached whether or not it could be opened; the handles are extras that a user of
    // the entry has to check for.
    EXPECT_EQ(found, entry);
    if (c.handles) {
      EXPECT_EQ(winemu::GetProcessId(entry->ProcessHandle.load()), pid);
      ASSERT_TRUE(entry->EnrichmentHandle);
      EXPECT_EQ(winemu::GetProcessId(entry->EnrichmentHandle->handle()), pid);
    } else {
      EXPECT_FALSE(winemu::IsValidHandleValue(entry->ProcessHandle.load()));
      EXPECT_FALSE(entry->EnrichmentHandle);
      EXPECT_EQ(capture.Count(kLogDebug, "Failed to open handle to process [" +
                                             std::to_string(pid) + "]; adding to cache anyway"),
                1u);
    }
    // Frees the pid for the next case, which would otherwise replace a live entry instead of
    // entering a new one.
    ASSERT_EQ(cache_.RetireProcess(pid), kStatusSuccess);
  }
}

// An entry cached unopened has no handles until OpenHandles, which opens
// the process its start key names while the entry is the pid's live one:
// an entry retired or replaced first, a key of a later start under the
// pid, or a process that has ended, gets none.
TEST_F(ProcessCacheTest, AnUnopenedEntryIsOpenedLaterOnlyWhileItIsThePidsLiveProcess) {
  SpawnedSleeper child;
  ASSERT_TRUE(child.started());
  const uint32_t pid = child.pid();
  const uint64_t key = StartKeyOf(pid);
  ASSERT_NE(key, 0u);
  const uint64_t later_key = key + (uint64_t{1} << 22);
  // What happens to the entry between its add and the later open.
  enum class Before { kNothing, kRetired, kReplaced };
  struct Case {
    const char* name;
    uint64_t start_key;
    Before before;
    bool opened;
  };
  const Case cases[] = {
      {"live, its own key", key, Before::kNothing, true},
      {"live, the key of a later start under its pid", later_key, Before::kNothing, false},
      {"retired before the open", key, Before::kRetired, false},
      {"replaced by another process under its pid", key, Before::kReplaced, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry =
        MakeEntry({pid, "unopened-" + std::to_string(++n), "", static_cast<int64_t>(c.start_key)});
    // The table counts over the whole test, so each case measures from its own starting point.
    const size_t opens = OpenCount();
    ASSERT_EQ(cache_.AddProcessUnopened(pid, entry), kStatusSuccess);
    EXPECT_EQ(OpenCount(), opens) << "nothing is opened with the entry";
    EXPECT_FALSE(winemu::IsValidHandleValue(entry->ProcessHandle.load()));
    EXPECT_FALSE(entry->EnrichmentHandle);
    ProcessCachePtr replacement;
    if (c.before == Before::kRetired) {
      ASSERT_EQ(cache_.RetireProcess(pid), kStatusSuccess);
    }
    if (c.before == Before::kReplaced) {
      // The other start key makes this a different process, so adding it retires the first entry
      // and takes over the pid's live place.
      replacement =
          MakeEntry({pid, "replacement-" + std::to_string(n), "", static_cast<int64_t>(later_key)});
      ASSERT_EQ(cache_.AddProcessUnopened(pid, replacement), kStatusSuccess);
    }
    // False covers several causes alike: the entry is no longer live under the pid, another entry
    // is, or the running process is not the one its key names.
    EXPECT_EQ(cache_.OpenHandles(pid, entry), c.opened);
    if (c.opened) {
      EXPECT_EQ(OpenCount(), opens + 1) << "one opening gives both handles";
      EXPECT_EQ(winemu::GetProcessId(entry->ProcessHandle.load()), pid);
      ASSERT_TRUE(entry->EnrichmentHandle);
      EXPECT_EQ(winemu::GetProcessId(entry->EnrichmentHandle->handle()), pid);
      // Asking again is harmless: the answer is true because the handles are there, and the count
      // shows that nothing was opened.
      EXPECT_TRUE(cache_.OpenHandles(pid, entry));
      EXPECT_EQ(OpenCount(), opens + 1) << "an opened entry is not opened again";
    } else {
      EXPECT_FALSE(winemu::IsValidHandleValue(entry->ProcessHandle.load()));
      EXPECT_FALSE(entry->EnrichmentHandle);
    }
    // In the retired case the pid has no live entry left, and a second retirement would fail the
    // ASSERT. In the replaced case this retires the replacement.
    if (c.before != Before::kRetired) {
      ASSERT_EQ(cache_.RetireProcess(pid), kStatusSuccess);
    }
  }
}

// A retirement that comes while the process is being opened wins: the
// retired entry keeps no handle, and the ones opened for it are closed.
TEST_F(ProcessCacheTest, AnEntryRetiredWhileItsProcessIsOpenedKeepsNoHandle) {
  SpawnedSleeper child;
  ASSERT_TRUE(child.started());
  const uint32_t pid = child.pid();
  auto entry = MakeEntry({pid, "opened-while-retired"});
  ASSERT_EQ(cache_.AddProcessUnopened(pid, entry), kStatusSuccess);
  // The table stops the open of this pid until ReleaseOpen, which lets the retirement fall in the
  // middle of OpenHandles.
  table_.HoldOpenOf(pid);
  auto opening = std::async(std::launch::async, [&] { return cache_.OpenHandles(pid, entry); });
  ASSERT_TRUE(table_.WaitForHeldOpen());
  // This call can finish only if OpenHandles does not hold the cache's lock during the open. It
  // also settles the outcome, since the entry has to be checked again once the open returns.
  ASSERT_EQ(cache_.RetireProcess(pid), kStatusSuccess);
  table_.ReleaseOpen();
  ASSERT_EQ(opening.wait_for(kHangLimit), std::future_status::ready);
  // The open itself succeeded, but the entry was retired by then, so the call reports that it
  // attached nothing.
  EXPECT_FALSE(opening.get());
  EXPECT_FALSE(winemu::IsValidHandleValue(entry->ProcessHandle.load()));
  EXPECT_FALSE(entry->EnrichmentHandle);
}

// A process whose memory is not ours to read keeps the query handle alone.
TEST_F(ProcessCacheTest, AProtectedProcessGetsTheQueryHandleOnly) {
  SpawnedSleeper child;
  ASSERT_TRUE(child.started());
  const uint32_t pid = child.pid();
  // Set just around the add, which makes its opens here, and taken back straight after, so that
  // the mark does not outlast the case.
  winemu::SetProtectedProcessForTesting(pid, true);
  auto entry = MakeEntry({pid, "protected"});
  ASSERT_EQ(cache_.AddProcess(pid, entry), kStatusSuccess);
  winemu::SetProtectedProcessForTesting(pid, false);
  EXPECT_EQ(winemu::GetProcessId(entry->ProcessHandle.load()), pid);
  // Without the enrichment handle nothing can be lent for reading memory, but the process can
  // still be queried.
  EXPECT_FALSE(entry->EnrichmentHandle);
  ASSERT_EQ(cache_.RetireProcess(pid), kStatusSuccess);
}

// What an entry's process costs the system to open: one opening for both
// handles; a second, for the query handle alone, only where the memory
// rights were refused; and none more for a process that has ended, reaped
// or not (its end is read once).
TEST(ProcessCacheOpens, AnEndedProcessIsAskedForOnceAndARefusedOneTwice) {
  // An ended process has two states because an unreaped zombie still holds its pid, while a reaped
  // one has given it up.
  enum class State { kLive, kProtected, kEndedUnreaped, kEndedReaped };
  // The last three fields are the expected number of opens and whether the query and the
  // enrichment handle are there afterwards.
  struct Case {
    const char* name;
    State state;
    size_t opens;
    bool query;
    bool enrichment;
  };
  const Case cases[] = {
      {"live", State::kLive, 1, true, true},
      {"live, its memory not ours to read", State::kProtected, 2, true, false},
      {"ended, not reaped yet", State::kEndedUnreaped, 1, false, false},
      {"ended and reaped", State::kEndedReaped, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tktest::TestProcessTable table(tktest::TestProcessTable::Opens::kSystem);
    ProcessCache cache(table, 8);
    // The arguments are writable arrays because posix_spawn takes pointers to non-const char.
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "1000";
    char* argv[] = {sleep_path, seconds, nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
    const auto pid = static_cast<uint32_t>(child);
    // The entry names this very start: a later process under the pid is
    // not it.
    const uint64_t key = StartKeyOf(pid);
    // The key has to be read while the child still runs, since StartKeyOf gives 0 for a process it
    // cannot open.
    ASSERT_NE(key, 0u);
    bool reaped = false;
    if (c.state == State::kEndedUnreaped || c.state == State::kEndedReaped) {
      ASSERT_EQ(kill(child, SIGKILL), 0);
      siginfo_t ended{};
      // Waits for the end and leaves the child a zombie.
      ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
      if (c.state == State::kEndedReaped) {
        // From here on the pid may be given to another process. The start key in the entry keeps
        // such a process from being opened in the child's place.
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
        reaped = true;
      }
    }
    if (c.state == State::kProtected) winemu::SetProtectedProcessForTesting(pid, true);
    auto entry = MakeEntry({pid, "opens", "", static_cast<int64_t>(key)});
    ASSERT_EQ(cache.AddProcess(pid, entry), kStatusSuccess);
    if (c.state == State::kProtected) winemu::SetProtectedProcessForTesting(pid, false);
    // The second open is tried only after a refusal of the memory rights. For an ended process it
    // could not succeed, so one attempt has to be enough.
    EXPECT_EQ(table.OpenCount(), c.opens);
    EXPECT_EQ(winemu::IsValidHandleValue(entry->ProcessHandle.load()), c.query);
    EXPECT_EQ(static_cast<bool>(entry->EnrichmentHandle), c.enrichment);
    (void)cache.RetireProcess(pid);
    // A reaped child must not be signalled again, because its pid may already belong to someone
    // else. The others are ended and reaped here.
    if (!reaped) {
      (void)kill(child, SIGKILL);
      (void)waitpid(child, nullptr, 0);
    }
  }
}

TEST_F(ProcessCacheTest, PidZeroAndEndedProcessesAreCachedWithoutHandles) {
  tktest::LogCapture capture(kLogDebug);
  ASSERT_EQ(cache_.AddProcess(0, MakeEntry({0, "idle"})), kStatusSuccess);
  // Pid 0 is cached without asking the system at all, so no failed open is counted either.
  EXPECT_EQ(OpenCount(), 0u);

  uint32_t ended_pid = 0;
  {
    // The child ends with this scope, and only its number is kept, so the add below meets a pid
    // whose process is gone.
    SpawnedSleeper child;
    ASSERT_TRUE(child.started());
    ended_pid = child.pid();
  }
  auto entry = MakeEntry({ended_pid, "ended"});
  ASSERT_EQ(cache_.AddProcess(ended_pid, entry), kStatusSuccess);
  EXPECT_FALSE(winemu::IsValidHandleValue(entry->ProcessHandle.load()));
  EXPECT_FALSE(entry->EnrichmentHandle);
  EXPECT_EQ(capture.Count(kLogDebug, "Failed to open handle to process [" +
                                         std::to_string(ended_pid) + "]; adding to cache anyway"),
            1u);
}

// The finders search by something other than the pid and, unlike GetProcess, also return retired
// entries whose retention has passed.
TEST_F(ProcessCacheTest, FindersSearchLiveBeforeRetiredAndRefuseAnEmptyTokenKey) {
  auto retired = MakeEntry({3, "r", "", 77});
  retired->SetTokenProcUniqueLow(5);
  retired->SetTokenProcUniqueHigh(6);
  ASSERT_EQ(cache_.AddProcess(3, retired), kStatusSuccess);
  ASSERT_EQ(cache_.RetireProcess(3), kStatusSuccess);
  clock_->Advance(3600 * 1000);  // expired retired entries still match
  // Shares the start key 77 with the expired entry, so the search order shows: the live one must
  // win.
  auto live = MakeEntry({4, "l", "", 77});
  ASSERT_EQ(cache_.AddProcess(4, live), kStatusSuccess);

  ProcessCachePtr out;
  ASSERT_EQ(cache_.FindByProcessStartKey(77, out), kStatusSuccess);
  EXPECT_EQ(out, live);
  EXPECT_EQ(cache_.FindByProcessStartKey(78, out), kStatusRequestedProcessWasNotFound);
  // Only the retired entry has this pair, so the search has to go on past the live map. Both
  // halves must match; 5 and 7 find nothing.
  ASSERT_EQ(cache_.FindByTokenProcUnique(5, 6, out), kStatusSuccess);
  EXPECT_EQ(out, retired);
  EXPECT_EQ(cache_.FindByTokenProcUnique(5, 7, out), kStatusRequestedProcessWasNotFound);
  // Entries that were never given a token key hold no usable one, so a search for an all-zero pair
  // is turned away with a status of its own instead of matching one of them.
  EXPECT_EQ(cache_.FindByTokenProcUnique(0, 0, out), kStatusNotFound);

  std::vector<ProcessCachePtr> all;
  ASSERT_EQ(cache_.GetAllProcesses(all, true), kStatusSuccess);
  // The listing puts live entries before retired ones, and it too includes the expired one.
  EXPECT_EQ(all, (std::vector<ProcessCachePtr>{live, retired}));

  uint64_t pid = 0;
  ASSERT_EQ(cache_.GetPidByUniquePid("l", pid), kStatusSuccess);
  EXPECT_EQ(pid, 4u);
  std::string unique;
  // Pid 3 has no live entry, so the answer comes from the expired retired one.
  ASSERT_EQ(cache_.GetUniquePidByPid(3, unique), kStatusSuccess);
  EXPECT_EQ(unique, "r");
}

TEST_F(ProcessCacheTest, AProcessIsOnlyEverTheSameByItsStartKeyOrCreationTime) {
  struct Case {
    const char* name;
    EntryFacts a;
    EntryFacts b;
    bool same;
  };
  // Start keys decide when both sides have one: equal keys outweigh the times 100 and 200, and
  // different keys outweigh equal times. If one key is missing, the creation times are compared. A
  // bare pid is no proof, because pids are reused.
  const Case cases[] = {
      {"equal start keys", {1, "a", "", 10, 100}, {1, "b", "", 10, 200}, true},
      {"start keys differ, times equal", {1, "a", "", 10, 100}, {1, "b", "", 11, 100}, false},
      {"one start key, equal times", {1, "a", "", 10, 100}, {1, "b", "", 0, 100}, true},
      {"pids differ", {1, "a", "", 10}, {2, "b", "", 10}, false},
      {"nothing but the pid", {1, "a"}, {1, "b"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProcessCache::IsSameProcess(*MakeEntry(c.a), *MakeEntry(c.b)), c.same);
  }

  // A reused pid: the cache holds another process under it.
  ASSERT_EQ(cache_.AddProcess(1, MakeEntry({1, "first", "", 10, 100})), kStatusSuccess);
  ProcessCachePtr out;
  EXPECT_EQ(cache_.GetProcessByIdentity(1, 10, 0, out), kStatusSuccess);
  // The key 11 contradicts the cached 10, and the matching time of 100 is not consulted after
  // that.
  EXPECT_EQ(cache_.GetProcessByIdentity(1, 11, 100, out), kStatusNotFound);
  EXPECT_EQ(cache_.GetProcessByIdentity(1, 0, 100, out), kStatusSuccess);
  // With neither a key nor a time the question cannot be answered, so the cached entry is not
  // handed out on its pid alone.
  EXPECT_EQ(cache_.GetProcessByIdentity(1, 0, 0, out), kStatusNotFound);
  // A pid without an entry gives a different status from a pid whose entry is another process.
  EXPECT_EQ(cache_.GetProcessByIdentity(2, 10, 0, out), kStatusRequestedProcessWasNotFound);
  // An entry that has no parent pid set has no live parent; the answer is false, not an error.
  EXPECT_TRUE(cache_.IsParentLive(*MakeEntry({2, "x"})) == false);
  auto child = MakeEntry({2, "x"});
  child->SetPpid(1);
  EXPECT_TRUE(cache_.IsParentLive(*child));
}

TEST_F(ProcessCacheTest, AnEndedImageIsFoundByItsIdentityWhileALaterImageOfItsPidRuns) {
  // An exec without a fork: the old image ends, the new one takes its pid.
  ASSERT_EQ(cache_.AddProcess(7, MakeEntry({7, "old", "", 10, 100})), kStatusSuccess);
  ASSERT_EQ(cache_.RetireProcess(7), kStatusSuccess);
  // The pid now has two entries, "new" live and "old" retired, and only the identity in the query
  // tells them apart.
  ASSERT_EQ(cache_.AddProcess(7, MakeEntry({7, "new", "", 11, 200})), kStatusSuccess);
  struct Case {
    const char* name;
    uint64_t start_key;
    uint64_t creation_time;
    uint32_t flags;
    NimboStatus status;
    const char* unique_pid;
  };
  // With kIncludeRetired the search goes on to the retired entry when the live one does not match;
  // the flags of 0 stop it at the live map. The third case finds the ended image by its creation
  // time of 100 alone.
  const Case cases[] = {
      {"the running image by key", 11, 0, kIncludeRetired, kStatusSuccess, "new"},
      {"the ended image by key", 10, 0, kIncludeRetired, kStatusSuccess, "old"},
      {"the ended image by time", 0, 100, kIncludeRetired, kStatusSuccess, "old"},
      {"the ended image, live only", 10, 0, 0, kStatusNotFound, ""},
      {"neither image", 12, 300, kIncludeRetired, kStatusNotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessCachePtr out;
    EXPECT_EQ(cache_.GetProcessByIdentity(7, c.start_key, c.creation_time, out, c.flags), c.status);
    if (c.status == kStatusSuccess) {
      ASSERT_TRUE(out);
      EXPECT_EQ(out->GetUniquePid(), c.unique_pid);
    }
  }
  // Once its time has passed the ended image names nothing any more.
  clock_->Advance(ProcessCache::kRetiredRetentionSeconds * 1000);
  ProcessCachePtr out;
  // The live "new" still holds pid 7, so the status says that the identity did not match. Once
  // that entry has been retired and has expired as well, the status below says that there is no
  // such process.
  EXPECT_EQ(cache_.GetProcessByIdentity(7, 10, 0, out), kStatusNotFound);
  ASSERT_EQ(cache_.RetireProcess(7), kStatusSuccess);
  clock_->Advance(ProcessCache::kRetiredRetentionSeconds * 1000);
  EXPECT_EQ(cache_.GetProcessByIdentity(7, 11, 0, out), kStatusRequestedProcessWasNotFound);
}

// A new watch first reports the root and everything below it from the tree, then each descendant
// as it is added. Kid2 is retired and expired beforehand to show what is reported for a node
// without a usable entry.
TEST_F(ProcessCacheTest, WatchDescendantsReportsTheSubtreeThenNewProcesses) {
  ASSERT_EQ(cache_.AddProcess(1, MakeEntry({1, "root"})), kStatusSuccess);
  ASSERT_EQ(cache_.AddProcess(2, MakeEntry({2, "kid1", "root"})), kStatusSuccess);
  ASSERT_EQ(cache_.AddProcess(3, MakeEntry({3, "kid2", "root"})), kStatusSuccess);
  ASSERT_EQ(cache_.AddProcess(4, MakeEntry({4, "grandkid", "kid1"})), kStatusSuccess);
  ASSERT_EQ(cache_.AddProcess(5, MakeEntry({5, "stranger"})), kStatusSuccess);
  ASSERT_EQ(cache_.RetireProcess(3), kStatusSuccess);
  clock_->Advance(ProcessCache::kRetiredRetentionSeconds * 1000);

  std::vector<std::tuple<std::string, bool, bool>> seen;  // unique pid, has process, existing
  int data = 0;
  // The process may be null while the unique pid is still given, so a watcher must check the
  // pointer before it uses it.
  const auto watcher = [&](const ProcessCachePtr& process, const std::string& unique, void* d,
                           bool existing) {
    EXPECT_EQ(d, &data);
    seen.emplace_back(unique, process != nullptr, existing);
  };
  // Three refusals, each with a status of its own: an unknown root, no callback and no data
  // pointer. The list staying empty shows that none of them reported the existing subtree.
  EXPECT_EQ(cache_.WatchDescendants("nobody", "w", watcher, &data), kStatusNotFound);
  EXPECT_EQ(cache_.WatchDescendants("root", "w", nullptr, &data), kStatusUnexpectedFailure);
  EXPECT_EQ(cache_.WatchDescendants("root", "w", watcher, nullptr), kStatusInvalidParameter);
  ASSERT_EQ(cache_.AddProcess(6, MakeEntry({6, "unwatched"})), kStatusSuccess);
  EXPECT_TRUE(seen.empty());

  ASSERT_EQ(cache_.WatchDescendants("root", "KillProcessTree_root", watcher, &data),
            kStatusSuccess);
  // Depth first, the most recently pushed child first; the expired retired
  // child is reported without its process.
  using Seen = std::tuple<std::string, bool, bool>;
  // The walk keeps a stack: root pushes kid1 and then kid2, so kid2 is taken first, then kid1 and
  // its grandkid. The stranger is not below the root and does not appear.
  EXPECT_EQ(seen, (std::vector<Seen>{Seen{"root", true, true}, Seen{"kid2", false, true},
                                     Seen{"kid1", true, true}, Seen{"grandkid", true, true}}));
  seen.clear();
  ASSERT_EQ(cache_.AddProcess(7, MakeEntry({7, "late", "kid1"})), kStatusSuccess);
  // The last flag is false because the process arrived after the watch began. It hangs below kid1,
  // so a watch covers deeper levels as well as direct children.
  EXPECT_EQ(seen, (std::vector<Seen>{Seen{"late", true, false}}));

  // A trusted descendant is not reported; after the unwatch nothing is.
  auto trusted = MakeEntry({8, "trusted", "kid1"});
  // The mark has to be set before the add, because that is when watchers are told about a new
  // process.
  trusted->DescendantTrusted.store(true);
  ASSERT_EQ(cache_.AddProcess(8, trusted), kStatusSuccess);
  cache_.UnwatchDescendants("KillProcessTree_root");
  ASSERT_EQ(cache_.AddProcess(9, MakeEntry({9, "after"})), kStatusSuccess);
  // The one report is "late"; neither the trusted child nor the process added after the unwatch
  // was passed on.
  EXPECT_EQ(seen.size(), 1u);
}

// Every callback calls back into the cache (lookups, listings, its own
// removal). Each step runs on a worker and must finish; without the rule
// that callbacks run once the cache lock is released, the first callback
// would wait forever for the lock its caller holds.
TEST_F(ProcessCacheTest, CallbacksMayCallIntoTheCacheWithoutDeadlock) {
  // The counters are atomic because the steps run on worker threads.
  std::atomic<int> termination_calls{0};
  std::atomic<int> watcher_calls{0};
  ASSERT_EQ(cache_.RegisterTerminationCallback(
                "ImpactMonitorCallback",
                [&](const ProcessCachePtr& entry, void*) {
                  ProcessCachePtr found;
                  // The entry has already moved to the retired map when the callback runs, so
                  // finding it by pid takes kIncludeRetired.
                  EXPECT_EQ(cache_.GetProcess(entry->GetPid(), found, kIncludeRetired),
                            kStatusSuccess);
                  std::vector<ProcessCachePtr> all;
                  (void)cache_.GetAllProcesses(all, true);
                  termination_calls.fetch_add(1);
                  // A callback may remove itself. An unregistration waits for calls in progress,
                  // but must not wait for the one it was made from.
                  cache_.UnregisterTerminationCallback("ImpactMonitorCallback");
                }),
            kStatusSuccess);
  ASSERT_EQ(cache_.AddProcess(1, MakeEntry({1, "root"})), kStatusSuccess);
  int data = 0;

  // Runs a step on its own thread and tells whether it finished within the limit. The promise is
  // shared and the step copied, because a worker left behind by a deadlock outlives this call.
  const auto run = [](std::function<void()> step) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread worker([done, step] {
      step();
      done->set_value();
    });
    const bool ended = finished.wait_for(kHangLimit) == std::future_status::ready;
    if (ended) {
      worker.join();
    } else {
      worker.detach();  // deadlocked: report it rather than hang the run
    }
    return ended;
  };

  ASSERT_TRUE(run([&] {
    EXPECT_EQ(cache_.WatchDescendants(
                  "root", "KillProcessTree_root",
                  [&](const ProcessCachePtr& process, const std::string&, void*, bool existing) {
                    ProcessCachePtr found;
                    // An existing descendant may be reported without its process, hence the check
                    // before the pid is read.
                    if (process) (void)cache_.GetProcess(process->GetPid(), found);
                    watcher_calls.fetch_add(1);
                    // Removes the watch at the first process that arrives later. The root is
                    // reported as existing and so leaves the watch in place.
                    if (!existing) cache_.UnwatchDescendants("KillProcessTree_root");
                  },
                  &data),
              kStatusSuccess);
  }));
  ASSERT_TRUE(run([&] { EXPECT_EQ(cache_.AddProcess(2, MakeEntry({2, "kid", "root"})), 0); }));
  ASSERT_TRUE(run([&] { EXPECT_EQ(cache_.AddProcess(3, MakeEntry({3, "kid2", "root"})), 0); }));
  ASSERT_TRUE(run([&] { EXPECT_EQ(cache_.RetireProcess(2), kStatusSuccess); }));
  ASSERT_TRUE(run([&] { EXPECT_EQ(cache_.RetireProcess(3), kStatusSuccess); }));
  EXPECT_EQ(watcher_calls.load(), 2);      // the root, then "kid"; gone before "kid2"
  EXPECT_EQ(termination_calls.load(), 1);  // removed itself in its first call
}

// Registers the same name again from inside the first report. The inner watch takes the place of
// the outer one and walks the subtree itself, all within the outer call.
TEST_F(ProcessCacheTest, AWatcherMayReplaceItselfFromItsOwnCall) {
  ASSERT_EQ(cache_.AddProcess(1, MakeEntry({1, "root"})), kStatusSuccess);
  int data = 0;
  std::atomic<int> second_calls{0};
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread worker([&, done] {
    EXPECT_EQ(cache_.WatchDescendants(
                  "root", "w",
                  [&](const ProcessCachePtr&, const std::string&, void*, bool) {
                    EXPECT_EQ(cache_.WatchDescendants(
                                  "root", "w",
                                  [&](const ProcessCachePtr&, const std::string&, void*, bool) {
                                    second_calls.fetch_add(1);
                                  },
                                  &data),
                              kStatusSuccess);
                  },
                  &data),
              kStatusSuccess);
    done->set_value();
  });
  const bool ended = finished.wait_for(kHangLimit) == std::future_status::ready;
  // A std::thread that is neither joined nor detached ends the program when destroyed, so a stuck
  // worker is let go and the ASSERT reports the hang.
  ended ? worker.join() : worker.detach();
  ASSERT_TRUE(ended);
  // The root is the only process, so the second watcher's walk makes exactly one call.
  EXPECT_EQ(second_calls.load(), 1);
}

// An unregistration waits for a call in progress on another thread, so the
// registrant may free what its callback uses once it returns.
TEST_F(ProcessCacheTest, UnregisteringWaitsForACallInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> call_done{false};
  ASSERT_EQ(cache_.RegisterTerminationCallback("slow",
                                               [&](const ProcessCachePtr&, void*) {
                                                 // A promise can be fulfilled once, which is enough
                                                 // because a single process is retired while this
                                                 // callback is registered.
                                                 entered.set_value();
                                                 released.wait();
                                                 call_done.store(true);
                                               }),
            kStatusSuccess);
  ASSERT_EQ(cache_.AddProcess(1, MakeEntry({1, "one"})), kStatusSuccess);
  std::thread retiring([&] { EXPECT_EQ(cache_.RetireProcess(1), kStatusSuccess); });
  // Makes sure that the callback is running, and held, before the lookup and the unregistration
  // begin.
  ASSERT_EQ(entered.get_future().wait_for(kHangLimit), std::future_status::ready);
  // The cache lock is free while the callback runs.
  ProcessCachePtr out;
  EXPECT_EQ(cache_.GetProcess(1, out, kIncludeRetired), kStatusSuccess);
  std::atomic<bool> unregistered{false};
  std::thread unregistering([&] {
    cache_.UnregisterTerminationCallback("slow");
    unregistered.store(true);
    // Checked right after the unregistration returns: if it came back while the callback was still
    // held, call_done would be false here.
    EXPECT_TRUE(call_done.load());
  });
  // It does not matter whether the other thread has reached the unregistration yet. If it has, it
  // must wait; if not, the callback may be over before it asks, and the check holds either way.
  release.set_value();
  unregistering.join();
  retiring.join();
  EXPECT_TRUE(unregistered.load());
}

// Four threads add 1600 processes to a cache with room for 64, so evictions and retirements keep
// crossing. No exact counts are expected, only the relations that must hold in any interleaving.
TEST(ProcessCacheConcurrency, AddsLookupsAndRetirementsFromManyThreadsStayConsistent) {
  ProcessCache cache(64);
  std::atomic<int> terminations{0};
  ASSERT_EQ(cache.RegisterTerminationCallback(
                "count", [&](const ProcessCachePtr&, void*) { terminations.fetch_add(1); }),
            kStatusSuccess);
  constexpr uint32_t kPerThread = 400;
  std::vector<std::thread> threads;
  std::atomic<int> retired{0};
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kPerThread; ++i) {
        // Gives each thread a range of its own: thread 1 uses 100400 to 100799. No pid is added
        // twice, so each add has to succeed.
        const uint32_t pid = 100000 + t * kPerThread + i;
        auto entry = MakeEntry({pid, "u" + std::to_string(pid), "", int64_t(pid)});
        ASSERT_EQ(cache.AddProcess(pid, entry), kStatusSuccess);
        ProcessCachePtr out;
        // Another thread's add may evict the entry before the lookup or between it and the
        // retirement. Both results are therefore tested, and only a retirement that succeeded is
        // counted.
        if (cache.GetProcess(pid, out) == kStatusSuccess && (i % 2) == 0 &&
            cache.RetireProcess(pid) == kStatusSuccess) {
          retired.fetch_add(1);
        }
        (void)cache.CountEvent(entry->GetUniquePid(), 2);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Evictions move entries to the retired map too, but run no termination callbacks. Otherwise the
  // left side would be the larger one.
  EXPECT_EQ(terminations.load(), retired.load());
  EXPECT_LE(cache.LiveCount(), 64u);
  EXPECT_LE(cache.RetiredCount(), 64u);
  // At most one node for each entry in the two maps, 64 + 64 = 128, so eviction from the retired
  // map has to drop its node under load as well.
  EXPECT_LE(cache.TreeIndexSize(), 128u);
}

}  // namespace

namespace {

// A cached process converts to its rule document exactly as the process
// record it extends.
TEST(ProcessCacheEntryRuleDocument, IsTheDocumentOfTheSameProcessRecord) {
  unsigned index = 0;
  ASSERT_NE(tktest::FindWalkClass("ProcessEvent", &index), nullptr);
  const std::shared_ptr<Events::Cache::ProcessCacheType> entry =
      Events::Cache::ProcessCacheType::Create();
  ProcessEvent record(true);
  // The entry and the plain record get the same samples through the same class index, so a
  // difference between the documents can come only from the conversion.
  tktest::SetEverySample(*entry, index, true);
  tktest::SetEverySample(record, index, true);
  std::shared_ptr<TyqLib::RuleEvent> from_entry, from_record;
  ASSERT_EQ(entry->ToRuleDocument(from_entry), kStatusSuccess);
  ASSERT_EQ(record.ToRuleDocument(from_record), kStatusSuccess);
  Quorvel::QuorvelMap a, b;
  ASSERT_EQ(from_entry->root.ObjectToQuorvel(a, true), kStatusSuccess);
  ASSERT_EQ(from_record->root.ObjectToQuorvel(b, true), kStatusSuccess);
  EXPECT_EQ(a.ToJsonString(), b.ToJsonString());
  // Two documents that were both nearly empty would also be equal; the length shows that the
  // samples did reach them.
  EXPECT_GT(a.ToJsonString().size(), 1000u);
  // These fields stand beside the document's root and are not part of the JSON compared above, so
  // they are checked one by one.
  EXPECT_EQ(from_entry->timestamp, from_record->timestamp);
  EXPECT_EQ(from_entry->typeBit, from_record->typeBit);
  EXPECT_EQ(from_entry->pid, from_record->pid);
  EXPECT_EQ(from_entry->ppid, from_record->ppid);
  EXPECT_EQ(from_entry->processKind, from_record->processKind);
}

}  // namespace
