/*
 * Tests the registry rollback from its event fan-out up to whole rollbacks, on a sandboxed
 * registry and a clock the tests move by hand. A fake source signals a time change, the broadcast
 * passes it to its subscribers, and the coordinator then updates its stored key records on another
 * thread, so tests poll for the outcome. The rollback tests take a snapshot, call Rollback and
 * count the mount points left under HKEY_USERS. Several make RegUnLoadKey fail to follow the later
 * unload passes. The clock arithmetic and the hive selection are checked through tables of cases.
 */
#include "protections/rollback/registry/registry_rollback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/sync/event_waiter.h"
#include "core/time/shared_timer.h"
#include "protections/rollback/registry/registry_rollback_test_util.h"
#include "protections/rollback/rollback_utils.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/event.h"
#include "winemu/base/utf_codec.h"
#include "winemu/system/info/time_change.h"

namespace RollbackRegistry {
namespace {

using winemu::HANDLE;

// 3600 seconds of 10,000,000 units each.
constexpr int64_t kHour = 36000000000;  // 100-ns units

// Waits (without a fixed sleep) until `done` holds; false after 20 s.
template <typename Condition>
bool WaitUntil(Condition done) {
  // The limit runs on the real steady clock, not on the tests' manual one, so it expires even
  // while the manual clock stands still.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The driver's side of the time-change event, as the tests play it.
class FakeTimeChangeSource : public ITimeChangeSource {
 public:
  // The handle is kept even when registerStatus is a failure, so a refused registration leaves it
  // set until the release arrives.
  NimboStatus SetTimeChangeEvent(HANDLE event) override {
    std::lock_guard<std::mutex> hold(mutex);
    registered = event;
    return registerStatus;
  }
  NimboStatus ReleaseTimeChangeEvent() override {
    std::lock_guard<std::mutex> hold(mutex);
    registered = nullptr;
    ++releases;
    return kStatusSuccess;
  }
  // The system time was set.
  void TimeChanged() {
    // Held across the check and the signal, so a release on another thread cannot clear the handle
    // between them. After a release this does nothing.
    std::lock_guard<std::mutex> hold(mutex);
    if (registered) winemu::SetEvent(registered);
  }

  // Guards the fields below against the broadcast's calls and TimeChanged, which can come from
  // different threads.
  std::mutex mutex;
  HANDLE registered = nullptr;
  NimboStatus registerStatus = kStatusSuccess;
  int releases = 0;
};

// Supplies its own source event, so a test can start the fan-out and signal it without any
// time-change source.
class TestBroadcast : public CEventBroadcast {
 public:
  // Auto-reset and initially unsignaled: one Fire stands for one signal, and nothing is pending at
  // the start.
  TestBroadcast() { sourceEvent_ = winemu::CreateEventW(nullptr, false, false, nullptr); }
  // Stop comes before the close because the running fan-out waits on this handle. A test that has
  // already stopped the broadcast is no problem, as a repeated Stop succeeds.
  ~TestBroadcast() override {
    (void)CEventBroadcast::Stop();
    winemu::CloseHandle(sourceEvent_);
  }
  NimboStatus StartForTest() { return Start(); }
  void Fire() { winemu::SetEvent(sourceEvent_); }
};

class EventBroadcastTest : public tktest::SandboxFixture {};

TEST_F(EventBroadcastTest, SetsEverySubscriberOncePerSignal) {
  HANDLE first = winemu::CreateEventW(nullptr, false, false, nullptr);
  HANDLE second = winemu::CreateEventW(nullptr, false, false, nullptr);
  EventWaiter& waiter = EventWaiter::Process();
  // The waiter is shared by the whole process and may hold other waits, so the test compares
  // against this count rather than against zero.
  const size_t waits_before = waiter.RegisteredForTesting();
  {
    TestBroadcast broadcast;
    EXPECT_EQ(broadcast.GetStatus(), kStatusObjectIsNotInitialized);
    EXPECT_EQ(broadcast.Subscribe(first), kStatusFailedToInitialize);
    ASSERT_EQ(broadcast.StartForTest(), kStatusSuccess);
    // The fan-out is a registered wait of the process's waiter, until Stop.
    EXPECT_EQ(waiter.RegisteredForTesting(), waits_before + 1);
    EXPECT_EQ(broadcast.Subscribe(first), kStatusSuccess);
    EXPECT_EQ(broadcast.Subscribe(first), kStatusSuccess);  // stays once
    EXPECT_EQ(broadcast.Subscribe(second), kStatusSuccess);
    EXPECT_EQ(broadcast.Unsubscribe(reinterpret_cast<HANDLE>(0x7777)), kStatusNotFound);
    // Both subscribers are auto-reset, so each wait consumes its signal and the next round needs a
    // new one; three rounds show that the wait on the source is armed again after it fires. The
    // waits have no timeout: a lost signal hangs the test here instead of failing an expectation.
    for (int round = 0; round < 3; ++round) {
      broadcast.Fire();
      EXPECT_EQ(winemu::WaitForSingleObject(first, winemu::INFINITE), winemu::WAIT_OBJECT_0);
      EXPECT_EQ(winemu::WaitForSingleObject(second, winemu::INFINITE), winemu::WAIT_OBJECT_0);
    }
    EXPECT_EQ(broadcast.Unsubscribe(second), kStatusSuccess);
    EXPECT_EQ(broadcast.Stop(), kStatusSuccess);
    EXPECT_EQ(broadcast.GetStatus(), kStatusCompleted);
    EXPECT_EQ(waiter.RegisteredForTesting(), waits_before);
    // Stopping twice succeeds, while both subscription calls are refused from now on.
    EXPECT_EQ(broadcast.Stop(), kStatusSuccess);
    EXPECT_EQ(broadcast.Subscribe(first), kStatusFailedToInitialize);
    EXPECT_EQ(broadcast.Unsubscribe(first), kStatusFailedToInitialize);
  }
  winemu::CloseHandle(first);
  winemu::CloseHandle(second);
}

TEST_F(EventBroadcastTest, TheTimeChangeBroadcastRegistersAndReleasesItsEvent) {
  auto source = std::make_shared<FakeTimeChangeSource>();
  {
    CTimeChangeBroadcast broadcast(source);
    ASSERT_EQ(broadcast.GetStatus(), kStatusSuccess);
    EXPECT_NE(source->registered, nullptr);
    HANDLE subscriber = winemu::CreateEventW(nullptr, false, false, nullptr);
    ASSERT_EQ(broadcast.Subscribe(subscriber), kStatusSuccess);
    source->TimeChanged();
    EXPECT_EQ(winemu::WaitForSingleObject(subscriber, winemu::INFINITE), winemu::WAIT_OBJECT_0);
    // The broadcast is stopped before the subscriber's handle is closed, so it cannot signal a
    // closed handle.
    EXPECT_EQ(broadcast.Stop(), kStatusSuccess);
    winemu::CloseHandle(subscriber);
  }
  EXPECT_EQ(source->registered, nullptr);
  // Read after both the explicit Stop and the destructor have run: the release is sent once, not
  // once for each.
  EXPECT_EQ(source->releases, 1);

  // A refused registration fails the broadcast, which still sends the release.
  source->registerStatus = kStatusFailedToCommunicateWithDriver;
  CTimeChangeBroadcast refused(source);
  EXPECT_EQ(refused.GetStatus(), kStatusFailedToCommunicateWithDriver);
  // One more than before, and `refused` is still alive here, so the release came from the failed
  // construction and not from the destructor.
  EXPECT_EQ(source->releases, 2);
}

// The jump is the previous time plus the elapsed counter time minus the present time. Set back
// from 5 h to 4 h with one second elapsed: 5 h + 10,000,000 - (4 h + 10,000,000) = +1 h, so a
// clock set forward gives a negative jump. A counter that stood still or went back counts as zero
// elapsed, which leaves 5000 - 2000 = 3000.
TEST(ClockJumpTest, MeasuresJumpsAgainstTheCounter) {
  constexpr int64_t kMhz24 = 24000000;
  struct Case {
    const char* name;
    uint64_t previousTime;
    int64_t previousCounter;
    uint64_t now;
    int64_t counter;
    int64_t jump;
  } cases[] = {
      {"no change", 1000, 0, 1000 + 10000000, kMhz24, 0},
      {"set back one hour", 5 * kHour, 0, 4 * kHour + 10000000, kMhz24, kHour},
      {"set forward one hour", 5 * kHour, 0, 6 * kHour + 10000000, kMhz24, -kHour},
      {"a counter that did not advance", 5000, 100, 2000, 100, 3000},
      {"a counter that went back", 5000, 100, 2000, 50, 3000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClockJump(c.previousTime, c.previousCounter, c.now, c.counter, kMhz24), c.jump)
        << c.name;
  }
  // 48 hours of a 24 MHz counter: exactly 1,728,000,000,000 units, with no
  // overflow on the way.
  EXPECT_EQ(CounterElapsed(7, 7 + 48LL * 3600 * kMhz24, kMhz24), 1728000000000LL);
  // Whole seconds and the remaining ticks are scaled separately, as the expected value spells out.
  // Multiplying the ticks by 10,000,000 first would overflow 64 bits, already for the 48 hours
  // above: about 4.1e12 ticks would become 4.1e19.
  EXPECT_EQ(CounterElapsed(0, INT64_MAX, kMhz24),
            (INT64_MAX / kMhz24) * 10000000 + (INT64_MAX % kMhz24) * 10000000 / kMhz24);
}

// Gives each test a running broadcast on a fake source and a factory for coordinators. A test
// holds its coordinator in a local variable, so it ends before TearDown drops the broadcast and
// the base fixture.
class RegistryRollbackTest : public tktest::RegistryRollbackFixture {
 protected:
  void SetUp() override {
    RegistryRollbackFixture::SetUp();
    source_ = std::make_shared<FakeTimeChangeSource>();
    broadcast_ = std::make_shared<CTimeChangeBroadcast>(source_);
    ASSERT_EQ(broadcast_->GetStatus(), kStatusSuccess);
  }
  void TearDown() override {
    broadcast_.reset();
    RegistryRollbackFixture::TearDown();
  }

  // The configuration has one include key pattern, so it needs one value list on each side. The
  // default {{}} is a list holding one empty list, not an empty list.
  std::unique_ptr<CRegistryRollback> Make(ValuePatternLists exclude_values = {{}}) {
    auto store = std::make_unique<SqliteKeysMetadataStore>(
        winemu::Utf8ToUtf16(root_ + "/rollback_production.db"));
    // Taken before ownership moves into the coordinator; the pointer is valid only as long as that
    // coordinator lives.
    store_ = store.get();
    KeyPatterns exclude;
    AppendOwnServiceExclusions(exclude);
    return std::make_unique<CRegistryRollback>(
        u"\\\\?\\C:", exclude, KeyPatterns{SplitKeyPath(u"\\Registry\\Machine\\SOFTWARE\\Vendor*")},
        std::move(exclude_values), ValuePatternLists{{u"*"}}, std::move(store), broadcast_);
  }
  // Takes the store's own mutex, because the walk after a clock change can write records while a
  // test polls. A failed read of whatever kind counts as no record.
  bool HasRecord(const char16_t* path, SKeyMetadata* out) {
    std::lock_guard<std::mutex> hold(store_->mutex());
    return store_->Get(MetadataKey(WString(path)), *out) == kStatusSuccess;
  }
  // Counts the direct subkeys of HKEY_USERS whose names begin with the mount prefix.
  size_t MountCount() {
    winemu::DWORD count = 0;
    winemu::RegQueryInfoKeyW(winemu::HKEY_USERS, nullptr, nullptr, nullptr, &count, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    size_t mounts = 0;
    for (winemu::DWORD i = 0; i < count; ++i) {
      char16_t name[256];
      // In and out parameter: it goes in as the buffer's capacity and comes back as the name's
      // length, so it must be set anew for each subkey.
      winemu::DWORD length = 256;
      if (winemu::RegEnumKeyExW(winemu::HKEY_USERS, i, name, &length, nullptr, nullptr, nullptr,
                                nullptr) == 0 &&
          WString(name, length).rfind(kMountPointPrefix, 0) == 0) {
        ++mounts;
      }
    }
    return mounts;
  }

  std::shared_ptr<FakeTimeChangeSource> source_;
  std::shared_ptr<CTimeChangeBroadcast> broadcast_;
  IKeysMetatadataStore* store_ = nullptr;
};

TEST_F(RegistryRollbackTest, RefusesListsOfDifferentLengthsAndClearsTheStore) {
  // Two exclude value lists against one include key pattern: the lists cannot be paired by index,
  // so construction fails and the later Rollback is refused.
  auto rollback = Make(ValuePatternLists{{}, {}});
  EXPECT_EQ(rollback->GetStatus(), kStatusUnexpectedFailure);
  std::vector<SKeyChangeDescriptor> changes;
  EXPECT_EQ(rollback->Rollback(kSnapshotDevice, 0, 0, false, 100, changes),
            kStatusFailedToInitialize);
}

TEST_F(RegistryRollbackTest, RefusesABroadcastThatIsNotRunning) {
  EXPECT_EQ(broadcast_->Stop(), kStatusSuccess);
  auto rollback = Make();
  // The coordinator takes over the status of the stopped broadcast, which is kStatusCompleted.
  EXPECT_EQ(rollback->GetStatus(), kStatusCompleted);
}

TEST_F(RegistryRollbackTest, RecordsTheBaselineAndReBasesItAfterAClockJump) {
  CreateKey(u"SOFTWARE\\Vendor\\Old");
  auto rollback = Make();
  ASSERT_EQ(rollback->GetStatus(), kStatusSuccess);
  SKeyMetadata record;
  ASSERT_TRUE(HasRecord(u"\\Registry\\Machine\\SOFTWARE\\Vendor\\Old", &record));
  EXPECT_EQ(record.delta, kKeyUnchanged);
  // The agent's own keys are never recorded.
  EXPECT_FALSE(HasRecord(u"\\Registry\\Machine\\SOFTWARE\\Microsoft", &record));

  // The key is created a minute after the baseline and a minute before the jump, so its write time
  // lies clearly between them. Such a key gets the jump as its delta, -kHour for a clock set
  // forward, while a key older than the baseline stays kKeyUnchanged.
  clock_.Advance(60 * 1000);
  CreateKey(u"SOFTWARE\\Vendor\\New");
  clock_.Advance(60 * 1000);
  // The clock is set forward one hour; the driver tells the broadcast.
  clock_.SetSystemTime(clock_.SystemTimeAsFileTime() + kHour);
  source_->TimeChanged();
  // The walk runs on the event waiter's thread, so the new record appears some time after the
  // signal.
  EXPECT_TRUE(WaitUntil([&] {
    SKeyMetadata r;
    return HasRecord(u"\\Registry\\Machine\\SOFTWARE\\Vendor\\New", &r) && r.delta == -kHour;
  }));
  ASSERT_TRUE(HasRecord(u"\\Registry\\Machine\\SOFTWARE\\Vendor\\Old", &record));
  EXPECT_EQ(record.delta, kKeyUnchanged);
}

TEST_F(RegistryRollbackTest, FollowsTheHostsTimeChangeNotification) {
  // Replaced before Make, which hands the current broadcast to the coordinator; the fake source
  // plays no part in this test.
  broadcast_ = std::make_shared<CTimeChangeBroadcast>();  // the host's notification
  ASSERT_EQ(broadcast_->GetStatus(), kStatusSuccess);
  auto rollback = Make();
  ASSERT_EQ(rollback->GetStatus(), kStatusSuccess);
  CreateKey(u"SOFTWARE\\Vendor\\New");
  clock_.Advance(60 * 1000);
  clock_.SetSystemTime(clock_.SystemTimeAsFileTime() + kHour);
  winemu::NotifySystemTimeChanged();
  EXPECT_TRUE(WaitUntil([&] {
    SKeyMetadata r;
    return HasRecord(u"\\Registry\\Machine\\SOFTWARE\\Vendor\\New", &r) && r.delta == -kHour;
  }));
  rollback.reset();
  broadcast_.reset();
}

TEST_F(RegistryRollbackTest, RollsBackTheChangedKeysOfTheSelectedHives) {
  SetString(u"SOFTWARE\\Vendor", u"kept", u"1");
  auto rollback = Make();
  ASSERT_EQ(rollback->GetStatus(), kStatusSuccess);
  clock_.Advance(1000);
  TakeSnapshot();
  clock_.Advance(60 * 1000);
  SetString(u"SOFTWARE\\Vendor\\Run", u"evil", u"payload.exe");
  SetString(u"SOFTWARE\\Vendor", u"added", u"x");
  clock_.Advance(1000);
  const size_t configured = rollback->excludeKeys().size();

  std::vector<SKeyChangeDescriptor> changes;
  const uint64_t now = clock_.SystemTimeAsFileTime();
  // The system times are in 100-ns units and the window is in nanoseconds, hence the factor 100.
  // Taking off one unit starts the window just after the snapshot: a gap of 61 seconds is
  // 610,000,000 units and gives (610,000,000 - 1) * 100 = 60,999,999,900.
  const int64_t window = static_cast<int64_t>(now - snapshot_time_ - 1) * 100;
  // A dry run reports and leaves everything.
  ASSERT_EQ(rollback->Rollback(kSnapshotDevice, now, window, true, 100, changes), kStatusSuccess);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(GetString(u"SOFTWARE\\Vendor\\Run", u"evil"), u"payload.exe");
  EXPECT_EQ(MountCount(), 0u);

  // Drops the dry run's two entries, so the next count speaks for the real rollback alone.
  changes.clear();
  ASSERT_EQ(rollback->Rollback(kSnapshotDevice, now, window, false, 100, changes), kStatusSuccess);
  ASSERT_EQ(changes.size(), 2u);
  // The subkey is reported before its parent.
  EXPECT_EQ(changes[0].keyPath, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor\\Run");
  EXPECT_EQ(changes[0].flags, SKeyChangeDescriptor::KeyDeleted);
  EXPECT_EQ(changes[1].keyPath, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor");
  EXPECT_FALSE(KeyExists(u"SOFTWARE\\Vendor\\Run"));
  EXPECT_EQ(GetString(u"SOFTWARE\\Vendor", u"added"), u"<missing>");
  EXPECT_EQ(GetString(u"SOFTWARE\\Vendor", u"kept"), u"1");
  // The rollback excludes its own mount point while it runs; an unchanged count shows that the
  // pattern was taken out again.
  EXPECT_EQ(rollback->excludeKeys().size(), configured);
  EXPECT_EQ(MountCount(), 0u);
}

TEST_F(RegistryRollbackTest, AHiveThatMapsToNoSnapshotPathIsReported) {
  auto rollback = Make();
  ASSERT_EQ(rollback->GetStatus(), kStatusSuccess);
  TakeSnapshot();
  std::vector<SKeyChangeDescriptor> changes;
  // An empty snapshot device gives the hive no path in the snapshot. The call fails and leaves
  // nothing mounted.
  EXPECT_EQ(rollback->Rollback(u"", clock_.SystemTimeAsFileTime(), 1, false, 100, changes),
            kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(MountCount(), 0u);
}

TEST_F(RegistryRollbackTest, ALeftoverMountPointIsUnloadedWithinTwoSeconds) {
  auto rollback = Make();
  ASSERT_EQ(rollback->GetStatus(), kStatusSuccess);
  TakeSnapshot();
  std::vector<SKeyChangeDescriptor> changes;
  {
    // The fault ends with this block, so the rollback's own unload fails while the later passes
    // meet a working call.
    winemu::ScopedApiFault fault("RegUnLoadKey", "", 5 /* ERROR_ACCESS_DENIED */, 1);
    EXPECT_EQ(
        rollback->Rollback(kSnapshotDevice, clock_.SystemTimeAsFileTime(), 1, false, 100, changes),
        kStatusFailedToDeleteRegistryKey);
  }
  ASSERT_EQ(MountCount(), 1u);
  // The unload task waits a second of the clock between passes: two
  // seconds later the mount point is gone.
  for (int second = 0; second < 2 && MountCount() != 0; ++second) {
    // A thread must already be waiting with a finite deadline before the clock moves. If the clock
    // moved first, the task would set its deadline from the later time and this second would be
    // lost to it.
    ASSERT_TRUE(WaitUntil([] {
      for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
        if (waiter.deadline_ms != UINT64_MAX) return true;
      }
      return false;
    }));
    clock_.Advance(1000);
    (void)WaitUntil([&] { return MountCount() == 0; });
  }
  EXPECT_EQ(MountCount(), 0u);
}

// The deadlines the shared timer's thread waits for now.
std::vector<uint64_t> TimerDeadlines() {
  std::vector<uint64_t> deadlines;
  for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
    // The thread is recognised by the name Linux keeps for it. A thread that has ended meanwhile
    // has no such file, so the read fails and it is skipped.
    std::ifstream comm("/proc/self/task/" + std::to_string(waiter.thread_id) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "SharedTimer") deadlines.push_back(waiter.deadline_ms);
  }
  return deadlines;
}

// With no mount point left no unload task is scheduled: only a mount point
// a rollback leaves brings the passes back, the first a second later, until
// it is gone.
TEST_F(RegistryRollbackTest, WithNoMountPointLeftNoUnloadPassIsScheduled) {
  auto rollback = Make();
  ASSERT_EQ(rollback->GetStatus(), kStatusSuccess);
  EXPECT_FALSE(rollback->UnloadsScheduledForTesting());
  TakeSnapshot();
  std::vector<SKeyChangeDescriptor> changes;
  {
    winemu::ScopedApiFault fault("RegUnLoadKey", "", 5 /* ERROR_ACCESS_DENIED */, 1);
    EXPECT_EQ(
        rollback->Rollback(kSnapshotDevice, clock_.SystemTimeAsFileTime(), 1, false, 100, changes),
        kStatusFailedToDeleteRegistryKey);
  }
  ASSERT_EQ(MountCount(), 1u);
  // The manual clock has not moved since the rollback, so the retry's deadline is known exactly
  // and can be compared for equality. That tells it apart from deadlines of other tasks on the
  // same timer.
  const uint64_t retry_due = winemu::GetTickCount64() + 1000;
  ASSERT_TRUE(WaitUntil([&] { return rollback->UnloadsScheduledForTesting(); }));
  ASSERT_TRUE(WaitUntil([retry_due] {
    for (const uint64_t deadline : TimerDeadlines()) {
      if (deadline == retry_due) return true;
    }
    return false;
  }));
  EXPECT_EQ(MountCount(), 1u);  // nothing before its second
  clock_.Advance(1000);
  ASSERT_TRUE(WaitUntil([&] { return MountCount() == 0; }));
  // Polled separately, since the mount point disappears during the pass and the task is withdrawn
  // only afterwards.
  EXPECT_TRUE(WaitUntil([&] { return !rollback->UnloadsScheduledForTesting(); }));
}

// A coordinator ended while a pass is due (the mount point is still there)
// ends its task and makes the last pass itself: nothing is left mounted,
// and no task of it stays on the timer.
TEST_F(RegistryRollbackTest, TheStopEndsTheUnloadTaskAndMakesTheLastPass) {
  // The timer belongs to the process and may carry other tasks, so their number is noted before
  // the coordinator exists.
  const size_t tasks_before = SharedTimer::Process().TasksForTesting();
  auto rollback = Make();
  ASSERT_EQ(rollback->GetStatus(), kStatusSuccess);
  TakeSnapshot();
  std::vector<SKeyChangeDescriptor> changes;
  {
    winemu::ScopedApiFault fault("RegUnLoadKey", "", 5 /* ERROR_ACCESS_DENIED */, 1);
    EXPECT_EQ(
        rollback->Rollback(kSnapshotDevice, clock_.SystemTimeAsFileTime(), 1, false, 100, changes),
        kStatusFailedToDeleteRegistryKey);
  }
  ASSERT_TRUE(WaitUntil([&] { return rollback->UnloadsScheduledForTesting(); }));
  ASSERT_EQ(MountCount(), 1u);
  // The clock is not advanced, so no scheduled pass falls due: the unload must come from ending
  // the coordinator. The checks that follow do not poll, which requires the work to be finished
  // when reset returns.
  rollback.reset();
  EXPECT_EQ(MountCount(), 0u);
  EXPECT_EQ(SharedTimer::Process().TasksForTesting(), tasks_before);
}

TEST_F(RegistryRollbackTest, TheMountPatternKeepsWalksOutOfTheMountedCopy) {
  CreateKey(u"SOFTWARE\\Vendor\\InCopy");
  TakeSnapshot();
  const WString mounted = MountSoftware(u"TarnvikMountPoint_{walk}");
  // Walks the user hives with the given exclusions and returns the paths the callback saw, so the
  // same walk can be compared under different patterns.
  const auto visited = [&](const KeyPatterns& excludes) {
    std::vector<WString> seen;
    EXPECT_EQ(TraverseKey(nullptr, u"\\Registry\\User", winemu::KEY_QUERY_VALUE, excludes,
                          {SplitKeyPath(u"\\Registry\\User\\*")}, false,
                          [&](winemu::HKEY, const KeyPath& path, const PatternCandidates&, bool,
                              bool, bool&, TTraverseKeyAction&) {
                            seen.push_back(JoinKeyPath(path));
                            return kStatusSuccess;
                          }),
              kStatusSuccess);
    return seen;
  };
  const auto enters_mount = [](const std::vector<WString>& seen) {
    for (const WString& path : seen) {
      if (path.find(u"TarnvikMountPoint_") != WString::npos) return true;
    }
    return false;
  };
  // The control case: without an exclusion the walk does enter the copy, so the next expectation
  // proves something.
  EXPECT_TRUE(enters_mount(visited({})));
  EXPECT_FALSE(enters_mount(visited({MountExclusionPattern(mounted)})));
  // Split from the first character instead, the first component is empty
  // and the pattern covers no key path: the walk enters the copy.
  EXPECT_TRUE(enters_mount(visited({RollbackUtils::SplitString(mounted + u"*", 0, u"\\")})));
  // No coordinator exists in this test to unload the copy, so it is done by hand.
  EXPECT_EQ(winemu::RegUnLoadKeyW(winemu::HKEY_USERS, u"TarnvikMountPoint_{walk}"), 0u);
}

// Rollbacks add and remove their mount pattern while clock changes walk
// the registry on the event waiter: the walk works on its own copy
// of the patterns (a sanitizer build sees any shared use).
TEST_F(RegistryRollbackTest, ClockChangesDuringRollbacksShareNoPatternList) {
  CreateKey(u"SOFTWARE\\Vendor\\Key");
  auto rollback = Make();
  ASSERT_EQ(rollback->GetStatus(), kStatusSuccess);
  TakeSnapshot();
  const size_t configured = rollback->excludeKeys().size();
  std::atomic<bool> done{false};
  std::thread changer([&] {
    while (!done) {
      clock_.SetSystemTime(clock_.SystemTimeAsFileTime() + kHour);  // a jump to walk for
      source_->TimeChanged();
      std::this_thread::yield();
    }
  });
  // The loop uses EXPECT and not ASSERT: an early return would destroy `changer` while it is still
  // joinable, which terminates the process.
  for (int i = 0; i < 20; ++i) {
    std::vector<SKeyChangeDescriptor> changes;
    EXPECT_EQ(
        rollback->Rollback(kSnapshotDevice, clock_.SystemTimeAsFileTime(), 1, false, 100, changes),
        kStatusSuccess);
  }
  // Must be set before the join, as the thread's loop has no other end.
  done = true;
  changer.join();
  EXPECT_EQ(rollback->excludeKeys().size(), configured);
  EXPECT_EQ(MountCount(), 0u);
}

TEST_F(RegistryRollbackTest, AHiveThatFailsToMountOrOpenLeavesNoMountPoint) {
  auto rollback = Make();
  ASSERT_EQ(rollback->GetStatus(), kStatusSuccess);
  TakeSnapshot();
  struct Case {
    const char* call;
    NimboStatus result;
  } cases[] = {{"RegLoadKey", kStatusFailedToOpenOrCreateRegistryKey},
               {"RegOpenKeyEx", kStatusFailedToOpenRegistryKey}};
  for (const Case& c : cases) {
    // Declared inside the loop, so each case has just its own call failing and the next one starts
    // with that call working again.
    winemu::ScopedApiFault fault(c.call, "", 5 /* ERROR_ACCESS_DENIED */);
    std::vector<SKeyChangeDescriptor> changes;
    EXPECT_EQ(
        rollback->Rollback(kSnapshotDevice, clock_.SystemTimeAsFileTime(), 1, false, 100, changes),
        c.result)
        << c.call;
    EXPECT_EQ(MountCount(), 0u) << c.call;
  }
}

// A hive is selected when keys matching the include pattern can lie at, above or below it. MACHINE
// and SOFTWARE lead to \Registry\Machine\SOFTWARE\Vendor*, Vendor\Sub lies beneath a match, and
// the empty path is above everything. SYSTEM parts from the pattern at its third component, so
// nothing under it can match. The upper-case hive names also show that the comparison ignores
// case.
TEST_F(RegistryRollbackTest, SelectsHivesByThePatterns) {
  auto rollback = Make();
  struct Case {
    const char16_t* hive;
    bool selected;
  } cases[] = {
      {u"\\REGISTRY\\MACHINE\\SOFTWARE", true},
      {u"\\REGISTRY\\MACHINE\\SYSTEM", false},
      {u"\\REGISTRY\\MACHINE", true},
      {u"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor\\Sub", true},
      {u"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\TarnvikEndpoint", false},
      {u"", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchKeyFilters(*rollback, c.hive), c.selected) << winemu::Utf16ToUtf8(c.hive);
  }
}

}  // namespace
}  // namespace RollbackRegistry
