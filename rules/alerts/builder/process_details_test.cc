// Tests of the process details of alerts: FindProcessObject against real
// child processes and a private process cache, the wait for a record on a
// clock whose sleeps end at once, the missing-process cache, and the
// process maps AddProcessFields writes.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/sync/mutex.h"
#include "core/time/platform_time.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_type.h"
#include "platform/process/process_info.h"
#include "platform/process/process_test_util.h"
#include "rules/alerts/alerts_test_util.h"
#include "rules/alerts/builder/alert_builder.h"
#include "rules/alerts/builder/alert_process_info.h"
#include "rules/alerts/feature/alerts_settings.h"
#include "rules/common_schema/orx_utilities.h"
#include "winemu/base/clock.h"

namespace {

using AlertDetails::FindProcessObject;
using Events::Cache::ProcessCache;
using Events::Cache::ProcessCachePtr;
using Events::Cache::ProcessCacheType;

constexpr uint32_t kNoWait = 11;
constexpr uint32_t kWait = 15;

uint32_t ThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// A manual clock on which a sleep of the reading thread ends at once: when
// a thread that waits on the clock reads it, the clock jumps to the end of
// that wait. Sleeps are counted, and a hook may run at each (on the
// sleeping thread, which holds no lock of the code under test then).
class SleepAdvancingClock : public winemu::ManualClock {
 public:
  uint64_t TickCount64() const override {
    const_cast<SleepAdvancingClock*>(this)->EndOwnWait();
    return ManualClock::TickCount64();
  }
  uint64_t sleeps() const { return sleeps_; }
  uint64_t sleptMs() const { return slept_ms_; }
  // Runs `hook` with the number of the sleep (from 1) as each one ends.
  void OnSleep(std::function<void(uint64_t)> hook) { hook_ = std::move(hook); }

 private:
  void EndOwnWait() {
    const uint32_t self = ThreadId();
    for (const Waiter& waiter : WaitersForTesting()) {
      if (waiter.thread_id != self || waiter.deadline_ms == UINT64_MAX) continue;
      const uint64_t now = ManualClock::TickCount64();
      if (waiter.deadline_ms <= now) return;
      Advance(waiter.deadline_ms - now);
      ++sleeps_;
      slept_ms_ += waiter.deadline_ms - now;
      if (hook_) hook_(sleeps_);
      return;
    }
  }

  uint64_t sleeps_ = 0;
  uint64_t slept_ms_ = 0;
  std::function<void(uint64_t)> hook_;
};

// Installs a clock for the life of the holder.
struct ClockInstall {
  explicit ClockInstall(winemu::Clock* clock) { winemu::SetClock(clock); }
  ~ClockInstall() { winemu::SetClock(nullptr); }
};

// A FILETIME of a time since 1970.
uint64_t FileTimeOf(int64_t seconds, int64_t nanoseconds = 0) {
  return winemu::kFileTimeUnixEpoch + static_cast<uint64_t>(seconds) * 10000000ULL +
         static_cast<uint64_t>(nanoseconds) / 100;
}

// Pids that name no process: far beyond the kernel's pid range.
uint32_t NoProcess(uint32_t n) { return 0x7F000000u + n; }

// The start time of 2021-03-04T05:06:07.5Z that the records carry.
constexpr int64_t kRecordStartSeconds = 1614834367;
constexpr int64_t kRecordStartNanos = 500000000;

// Every group a record can supply, with texts no live process has.
void AddEveryGroup(ProcessCacheType& record) {
  record.SetPpid(4321);
  record.SetCreationTime(FileTimeOf(kRecordStartSeconds, kRecordStartNanos));
  record.SetProcessPath(u"C:\\Records\\record.exe");
  record.SetProcessName(u"record.exe");
  record.SetCommandLine(u"record.exe --from \"the record\"");
  record.SetUserName(u"recorduser");
  record.SetUserDomain(u"RECORDDOMAIN");
  record.SetUserSid("S-1-5-21-1-2-3-1001");
  record.SetProcessIntegrityLevel("high");
  record.SetElevationType("full");
  record.SetProcessIsElevated(true);
  record.SetProcessProtection("PsProtectedSignerAntimalware-Light");
}

class ProcessDetailsTest : public ::testing::Test {
 protected:
  ProcessDetailsTest()
      : install_(&clock_), host_(std::make_shared<tktest::TestAlertHost>(&cache_)), scope_(host_) {}

  void SetUp() override {
    saved_settings_ = Alerts::Settings().Get();
    AlertDetails::MissingProcessCache().Clear();
  }
  void TearDown() override {
    Alerts::Settings().Publish(saved_settings_);
    AlertDetails::MissingProcessCache().Clear();
  }

  void PublishHashOptions(bool md5, bool sha1) {
    Alerts::PublishedSettings settings = Alerts::Settings().Get();
    settings.hashMd5 = md5;
    settings.hashSha1 = sha1;
    Alerts::Settings().Publish(settings);
  }

  // A record of `pid` with only its identity.
  ProcessCachePtr NewRecord(uint32_t pid) {
    auto record = ProcessCacheType::Create();
    record->SetPid(pid);
    record->SetUniquePid("details-" + std::to_string(::getpid()) + "-" + std::to_string(pid) + "-" +
                         std::to_string(++records_made_));
    return record;
  }
  ProcessCachePtr Cached(ProcessCachePtr record) {
    EXPECT_EQ(cache_.AddProcess(record->GetPid(), record), kStatusSuccess);
    return record;
  }
  // Some other process in the cache, so that the cache is not empty.
  void CacheSomeOtherProcess() { (void)Cached(NewRecord(NoProcess(999))); }

  // The tick until which `pid` counts as missing; 0 when it is not there.
  uint64_t MissingUntil(uint64_t pid) {
    uint64_t until = 0;
    return AlertDetails::MissingProcessCache().Get(pid, until) == kStatusSuccess ? until : 0;
  }

  // The live facts of a pid, read directly.
  static ProcessInfo Live(uint32_t pid, uint32_t parts) {
    ProcessInfo info;
    info.pid = pid;
    EXPECT_EQ(PlatformProcesses::GetProcessInfo(info, parts, {}), kStatusSuccess);
    return info;
  }

  SleepAdvancingClock clock_;
  ClockInstall install_;
  ProcessCache cache_;
  std::shared_ptr<tktest::TestAlertHost> host_;
  int records_made_ = 0;
  Alerts::PublishedSettings saved_settings_;
  tktest::AlertHostScope scope_;
};

// ---- FindProcessObject: where the facts come from ---------------------------

TEST_F(ProcessDetailsTest, ARecordWithEveryGroupSuppliesTheFactsOverTheLiveOnes) {
  tktest::SleepingChild child;
  ProcessCachePtr record = Cached(NewRecord(child.pid()));
  AddEveryGroup(*record);

  AlertProcessInfo info;
  ASSERT_EQ(FindProcessObject(child.pid(), info, kNoWait), kStatusSuccess);
  EXPECT_EQ(clock_.sleeps(), 0u);
  ASSERT_TRUE(info.processObject.Has());
  EXPECT_EQ(info.processObject.Get(), record);
  EXPECT_EQ(info.lookupFlags.Get(), kNoWait);
  EXPECT_EQ(info.pid.Get(), child.pid());
  EXPECT_EQ(info.ppid.Get(), 4321u);
  EXPECT_EQ(info.executable.Get(), u"C:\\Records\\record.exe");
  EXPECT_EQ(info.name.Get(), u"record.exe");
  EXPECT_EQ(info.commandLine.Get(), u"record.exe --from \"the record\"");
  // The record has no arguments of its own: its command line is split.
  EXPECT_EQ(info.args.Get(), (std::vector<WString>{u"record.exe", u"--from", u"the record"}));
  EXPECT_EQ(info.userName.Get(), u"recorduser");
  EXPECT_EQ(info.userDomain.Get(), u"RECORDDOMAIN");
  EXPECT_EQ(info.userSid.Get(), "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(info.integrityLevel.Get(), "high");
  EXPECT_EQ(info.elevationType.Get(), "full");
  EXPECT_TRUE(info.elevated.Get());
  EXPECT_EQ(info.protection.Get(), "PsProtectedSignerAntimalware-Light");
  ASSERT_TRUE(info.startTime.Has());
  EXPECT_EQ(info.startTime.Get().tv_sec, kRecordStartSeconds);
  EXPECT_EQ(info.startTime.Get().tv_nsec, kRecordStartNanos);
  EXPECT_TRUE(info.architecture.Has());
  EXPECT_FALSE(info.pgid.Has());
  // No file facts were asked for the record's path.
  ASSERT_EQ(host_->ImageRequests().size(), 1u);
  EXPECT_EQ(host_->ImageRequests()[0].first, u"C:\\Records\\record.exe");
  EXPECT_FALSE(info.fileInfo.Has());
  EXPECT_EQ(MissingUntil(child.pid()), 0u);
}

TEST_F(ProcessDetailsTest, ARecordWithEveryGroupNeedsNoLiveProcess) {
  // The process has ended: every fact still comes from its record.
  tktest::SleepingChild child;
  child.Kill();
  ProcessCachePtr record = Cached(NewRecord(child.pid()));
  AddEveryGroup(*record);
  AlertProcessInfo info;
  ASSERT_EQ(FindProcessObject(child.pid(), info, kWait), kStatusSuccess);
  EXPECT_EQ(clock_.sleeps(), 0u);
  EXPECT_EQ(info.ppid.Get(), 4321u);
  EXPECT_EQ(info.executable.Get(), u"C:\\Records\\record.exe");
  EXPECT_EQ(info.userName.Get(), u"recorduser");
  EXPECT_EQ(info.protection.Get(), "PsProtectedSignerAntimalware-Light");
  EXPECT_EQ(info.args.Get().size(), 3u);
}

TEST_F(ProcessDetailsTest, WithoutARecordTheLiveProcessSuppliesTheFacts) {
  CacheSomeOtherProcess();
  tktest::SleepingChild child;
  const ProcessInfo live = Live(child.pid(), ProcessInfoPart::Ids | ProcessInfoPart::User);

  AlertProcessInfo info;
  ASSERT_EQ(FindProcessObject(child.pid(), info, kNoWait), kStatusSuccess);
  // Flags 11 do not wait, and a pid not waited for is not missing.
  EXPECT_EQ(clock_.sleeps(), 0u);
  EXPECT_EQ(MissingUntil(child.pid()), 0u);
  EXPECT_FALSE(info.processObject.Has());

  EXPECT_EQ(info.executable.Get(), tktest::SleepImagePath());
  EXPECT_EQ(info.name.Get(), u"sleep");
  EXPECT_EQ(info.commandLine.Get(), u"sleep 3600");
  EXPECT_EQ(info.args.Get(), (std::vector<WString>{u"sleep", u"3600"}));
  EXPECT_EQ(info.ppid.Get(), static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(info.startTime.Has());
  EXPECT_EQ(info.startTime.Get().tv_sec,
            static_cast<time_t>((live.creationTime - winemu::kFileTimeUnixEpoch) / 10000000ULL));
  EXPECT_FALSE(info.userName.Get().empty());
  EXPECT_EQ(info.userName.Get(), live.user.account);
  EXPECT_EQ(info.userSid.Get(), live.user.sid);
  EXPECT_TRUE(info.integrityLevel.Has());
  EXPECT_TRUE(info.elevated.Has());
  EXPECT_TRUE(info.protection.Has());
  EXPECT_TRUE(info.architecture.Has());
  // The executable's file facts are asked for its live path.
  ASSERT_EQ(host_->ImageRequests().size(), 1u);
  EXPECT_EQ(host_->ImageRequests()[0].first, tktest::SleepImagePath());
}

TEST_F(ProcessDetailsTest, ARecordGroupThatIsIncompleteComesFromTheLiveProcess) {
  tktest::SleepingChild child;
  const ProcessInfo live = Live(child.pid(), ProcessInfoPart::Ids);
  timespec live_start{};
  ASSERT_EQ(PlatformTime::FileTimeValueToTimespec(&live.creationTime, &live_start), kStatusSuccess);

  // The parent pid without the creation time: the live process supplies
  // both, then the record's parent pid replaces the live one and the live
  // creation time stays.
  {
    ProcessCachePtr record = Cached(NewRecord(child.pid()));
    record->SetPpid(4321);
    AlertProcessInfo info;
    ASSERT_EQ(FindProcessObject(child.pid(), info, kNoWait), kStatusSuccess);
    EXPECT_EQ(info.ppid.Get(), 4321u);
    ASSERT_TRUE(info.startTime.Has());
    EXPECT_EQ(info.startTime.Get().tv_sec, live_start.tv_sec);
    EXPECT_EQ(info.startTime.Get().tv_nsec, live_start.tv_nsec);
    // The names group is missing too: the live names and command line.
    EXPECT_EQ(info.executable.Get(), tktest::SleepImagePath());
    EXPECT_EQ(info.commandLine.Get(), u"sleep 3600");
    ASSERT_EQ(cache_.RetireProcess(child.pid()), kStatusSuccess);
  }
  // The creation time without the parent pid: the record's time wins, the
  // live parent pid stays.
  {
    tktest::SleepingChild other;
    ProcessCachePtr record = Cached(NewRecord(other.pid()));
    record->SetCreationTime(FileTimeOf(kRecordStartSeconds));
    record->SetProcessPath(u"C:\\Records\\half.exe");  // no name: the names are live
    AlertProcessInfo info;
    ASSERT_EQ(FindProcessObject(other.pid(), info, kNoWait), kStatusSuccess);
    EXPECT_EQ(info.ppid.Get(), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(info.startTime.Get().tv_sec, kRecordStartSeconds);
    EXPECT_EQ(info.name.Get(), u"sleep");
    EXPECT_EQ(info.executable.Get(), u"C:\\Records\\half.exe");  // copied from the record last
  }
}

TEST_F(ProcessDetailsTest, AnEndedProcessLeavesTheGroupsItCannotSupplyAbsent) {
  tktest::SleepingChild child;
  child.Kill();  // ended, not reaped: the pid stays its own
  // A record with ids and names but no user, token or protection facts.
  ProcessCachePtr record = Cached(NewRecord(child.pid()));
  record->SetPpid(77);
  record->SetCreationTime(FileTimeOf(kRecordStartSeconds));
  record->SetProcessPath(u"C:\\Records\\gone.exe");
  record->SetProcessName(u"gone.exe");
  record->SetCommandLine(u"gone.exe");
  AlertProcessInfo info;
  ASSERT_EQ(FindProcessObject(child.pid(), info, kNoWait), kStatusSuccess);
  EXPECT_EQ(info.executable.Get(), u"C:\\Records\\gone.exe");
  EXPECT_EQ(info.ppid.Get(), 77u);
  // No empty stand-ins for the facts of an ended process.
  EXPECT_FALSE(info.userName.Has());
  EXPECT_FALSE(info.userSid.Has());
  EXPECT_FALSE(info.integrityLevel.Has());
  EXPECT_FALSE(info.protection.Has());
  EXPECT_FALSE(info.architecture.Has());
  EXPECT_FALSE(info.args.Has());

  // Without a record nothing but the pid and flags.
  tktest::SleepingChild other;
  other.Kill();
  AlertProcessInfo bare;
  ASSERT_EQ(FindProcessObject(other.pid(), bare, kNoWait), kStatusSuccess);
  EXPECT_TRUE(bare.pid.Has());
  EXPECT_FALSE(bare.executable.Has());
  EXPECT_FALSE(bare.ppid.Has());
  EXPECT_FALSE(bare.userName.Has());
  EXPECT_FALSE(bare.protection.Has());
}

TEST_F(ProcessDetailsTest, APidBeyondThirtyTwoBitsNamesNoProcess) {
  tktest::SleepingChild child;
  ProcessCachePtr record = Cached(NewRecord(child.pid()));
  AddEveryGroup(*record);
  const uint64_t wide = (uint64_t{1} << 32) | child.pid();
  for (const uint32_t flags : {kNoWait, kWait}) {
    AlertProcessInfo info;
    ASSERT_EQ(FindProcessObject(wide, info, flags), kStatusSuccess);
    EXPECT_EQ(info.pid.Get(), wide);
    // Neither the record nor the live facts of the pid's low 32 bits.
    EXPECT_FALSE(info.processObject.Has());
    EXPECT_FALSE(info.executable.Has());
    EXPECT_FALSE(info.ppid.Has());
    EXPECT_FALSE(info.userName.Has());
    EXPECT_FALSE(info.architecture.Has());
  }
  // It can never enter the cache: no wait, and it is not missing.
  EXPECT_EQ(clock_.sleeps(), 0u);
  EXPECT_EQ(MissingUntil(wide), 0u);
}

TEST_F(ProcessDetailsTest, TheFlagsChooseTheSteps) {
  tktest::SleepingChild child;
  ProcessCachePtr record = Cached(NewRecord(child.pid()));
  record->SetProcessPath(u"C:\\Records\\only-path.exe");
  host_->Image(u"C:\\Records\\only-path.exe").versionInfoPresent = true;
  struct Case {
    uint32_t flags;
    bool record;
    bool live;
    bool file;
  };
  const Case cases[] = {
      {0, false, false, false},  // nothing but the pid
      {1, true, false, false},   // the record alone
      {3, true, true, false},    // the record completed from the live process
      {2, false, false, false},  // live facts need the cache bit too
      {9, true, false, false},   // file facts need bits 1 and 2
      {11, true, true, true},
  };
  for (const Case& c : cases) {
    host_->ClearImageRequests();
    AlertProcessInfo info;
    ASSERT_EQ(FindProcessObject(child.pid(), info, c.flags), kStatusSuccess);
    EXPECT_EQ(info.lookupFlags.Get(), c.flags);
    EXPECT_EQ(info.processObject.Has(), c.record) << c.flags;
    EXPECT_EQ(info.executable.Has(), c.record) << c.flags;
    EXPECT_EQ(info.commandLine.Has(), c.live) << c.flags;
    EXPECT_EQ(info.userName.Has(), c.live) << c.flags;
    EXPECT_EQ(info.fileInfo.Has(), c.file) << c.flags;
    EXPECT_EQ(host_->ImageRequests().size(), c.file ? 1u : 0u) << c.flags;
  }
}

// ---- FindProcessObject: the wait for a record -------------------------------

TEST_F(ProcessDetailsTest, APidNeverCachedIsWaitedForThenMissingForTenSeconds) {
  CacheSomeOtherProcess();
  const uint32_t pid = NoProcess(1);
  const uint64_t start = winemu::GetTickCount64();

  AlertProcessInfo info;
  ASSERT_EQ(FindProcessObject(pid, info, kWait), kStatusSuccess);
  // 200 attempts, 199 sleeps of 15 ms between them.
  EXPECT_EQ(clock_.sleeps(), 199u);
  EXPECT_EQ(clock_.sleptMs(), 199u * 15u);
  EXPECT_EQ(winemu::GetTickCount64() - start, 199u * 15u);
  EXPECT_FALSE(info.processObject.Has());
  const uint64_t until = MissingUntil(pid);
  EXPECT_EQ(until, start + 199u * 15u + 10000u);

  // Within the ten seconds a lookup returns after its first attempt.
  clock_.Advance(until - winemu::GetTickCount64() - 1);
  AlertProcessInfo again;
  ASSERT_EQ(FindProcessObject(pid, again, kWait), kStatusSuccess);
  EXPECT_EQ(clock_.sleeps(), 199u);
  EXPECT_EQ(MissingUntil(pid), until) << "a short-cut lookup does not refresh the entry";

  // Once they have passed the wait is paid again, and the entry refreshed.
  clock_.Advance(1);
  AlertProcessInfo later;
  ASSERT_EQ(FindProcessObject(pid, later, kWait), kStatusSuccess);
  EXPECT_EQ(clock_.sleeps(), 2u * 199u);
  EXPECT_EQ(MissingUntil(pid), winemu::GetTickCount64() + 10000u);
}

TEST_F(ProcessDetailsTest, AnEmptyCacheIsNotWaitedOn) {
  ASSERT_EQ(cache_.GetProcessCount(), 0u);
  tktest::SleepingChild child;
  for (const uint32_t pid : {NoProcess(2), child.pid()}) {
    AlertProcessInfo info;
    ASSERT_EQ(FindProcessObject(pid, info, kWait), kStatusSuccess);
    EXPECT_EQ(MissingUntil(pid), 0u);
  }
  EXPECT_EQ(clock_.sleeps(), 0u);

  // A retired entry counts as an entry.
  tktest::SleepingChild retired;
  (void)Cached(NewRecord(retired.pid()));
  ASSERT_EQ(cache_.RetireProcess(retired.pid()), kStatusSuccess);
  EXPECT_EQ(cache_.GetProcessCount(), 1u);
  AlertProcessInfo info;
  ASSERT_EQ(FindProcessObject(NoProcess(3), info, kWait), kStatusSuccess);
  EXPECT_EQ(clock_.sleeps(), 199u);
}

TEST_F(ProcessDetailsTest, ARecordThatEntersDuringTheWaitIsFoundAtTheNextAttempt) {
  CacheSomeOtherProcess();
  tktest::SleepingChild child;
  ProcessCachePtr record = NewRecord(child.pid());
  AddEveryGroup(*record);
  clock_.OnSleep([&](uint64_t sleep) {
    if (sleep == 5) {
      EXPECT_EQ(cache_.AddProcess(child.pid(), record), kStatusSuccess);
    }
  });

  AlertProcessInfo info;
  ASSERT_EQ(FindProcessObject(child.pid(), info, kWait), kStatusSuccess);
  clock_.OnSleep(nullptr);
  EXPECT_EQ(clock_.sleeps(), 5u);
  ASSERT_TRUE(info.processObject.Has());
  EXPECT_EQ(info.processObject.Get(), record);
  // The record's facts replace the live ones.
  EXPECT_EQ(info.executable.Get(), u"C:\\Records\\record.exe");
  EXPECT_EQ(info.name.Get(), u"record.exe");
  EXPECT_EQ(info.ppid.Get(), 4321u);
  EXPECT_EQ(info.userName.Get(), u"recorduser");
  EXPECT_EQ(info.startTime.Get().tv_sec, kRecordStartSeconds);
  EXPECT_EQ(MissingUntil(child.pid()), 0u);
}

TEST_F(ProcessDetailsTest, ARecordAlreadyInTheInfoEndsTheWait) {
  CacheSomeOtherProcess();
  ProcessCachePtr record = NewRecord(NoProcess(4));  // not in the cache
  AddEveryGroup(*record);
  AlertProcessInfo info;
  info.processObject.Set(record);
  ASSERT_EQ(FindProcessObject(NoProcess(4), info, kWait), kStatusSuccess);
  EXPECT_EQ(clock_.sleeps(), 0u);
  EXPECT_EQ(info.executable.Get(), u"C:\\Records\\record.exe");
  EXPECT_EQ(MissingUntil(NoProcess(4)), 0u);
}

// The stop of the service is final for the process, so it is asked for in
// a child process of the test.
using ProcessDetailsDeathTest = ProcessDetailsTest;

TEST_F(ProcessDetailsDeathTest, AStoppingServiceDoesNotSleepButMarksThePidMissing) {
  CacheSomeOtherProcess();
  EXPECT_EXIT(
      {
        GlobalStop.RequestStop();
        AlertProcessInfo info;
        (void)FindProcessObject(NoProcess(5), info, kWait);
        const bool slept = clock_.sleeps() != 0;
        const bool missing = MissingUntil(NoProcess(5)) == winemu::GetTickCount64() + 10000u;
        std::_Exit(slept ? 1 : missing ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessDetailsTest, TheMissingProcessCacheForgetsTheLeastRecentlyUsedPid) {
  ASSERT_EQ(AlertDetails::kMissingProcessCapacity, 64u);
  CacheSomeOtherProcess();
  auto look_up = [](uint32_t pid) {
    AlertProcessInfo info;
    EXPECT_EQ(FindProcessObject(pid, info, kWait), kStatusSuccess);
  };
  // 64 pids whose waits ran out just now, the first the least recent.
  // (Filled directly: 64 real waits would let the first ones expire.)
  const uint64_t until = winemu::GetTickCount64() + AlertDetails::kMissingForMs;
  for (uint32_t n = 0; n < 64; ++n) {
    ASSERT_EQ(AlertDetails::MissingProcessCache().Put(NoProcess(100 + n), until), kStatusSuccess);
  }
  // A lookup of the first consults the cache: no wait, and it becomes the
  // most recently used, so the 65th pid pushes out the second.
  look_up(NoProcess(100));
  EXPECT_EQ(clock_.sleeps(), 0u);
  look_up(NoProcess(200));
  EXPECT_EQ(clock_.sleeps(), 199u);
  EXPECT_EQ(AlertDetails::MissingProcessCache().size(), 64u);
  EXPECT_EQ(MissingUntil(NoProcess(101)), 0u);
  EXPECT_EQ(MissingUntil(NoProcess(100)), until);
  EXPECT_EQ(MissingUntil(NoProcess(102)), until);
  EXPECT_EQ(MissingUntil(NoProcess(200)), winemu::GetTickCount64() + 10000u);
  // The pushed-out pid is waited for again in full.
  look_up(NoProcess(101));
  EXPECT_EQ(clock_.sleeps(), 2u * 199u);
}

// ---- FindProcessObject: digests and file facts -------------------------------

TEST_F(ProcessDetailsTest, TheDigestsFollowTheHashSettings) {
  tktest::SleepingChild child;
  ProcessCachePtr record = Cached(NewRecord(child.pid()));
  AddEveryGroup(*record);
  record->SetMd5("record-md5");
  record->SetSha256("record-sha256");  // no SHA-1 in the record
  Events::ImageInformation& file = host_->Image(u"C:\\Records\\record.exe");
  file.hashesPresent = true;
  file.md5 = "file-md5";
  file.sha1 = "file-sha1";
  file.sha256 = "file-sha256";

  struct Case {
    bool md5;
    bool sha1;
    FileHashes expected;
    uint32_t kinds;
  };
  const uint32_t base = Events::kImageSha256 | Events::kImageSignature | Events::kImageVersionInfo;
  const Case cases[] = {
      {false, false, {"", "", "record-sha256"}, base},
      {true, false, {"record-md5", "", "record-sha256"}, base | Events::kImageMd5},
      {false, true, {"", "file-sha1", "record-sha256"}, base | Events::kImageSha1},
      {true,
       true,
       {"record-md5", "file-sha1", "record-sha256"},
       base | Events::kImageMd5 | Events::kImageSha1},
  };
  for (const Case& c : cases) {
    PublishHashOptions(c.md5, c.sha1);
    host_->ClearImageRequests();
    AlertProcessInfo info;
    ASSERT_EQ(FindProcessObject(child.pid(), info, kNoWait), kStatusSuccess);
    ASSERT_TRUE(info.hashes.Has());
    EXPECT_EQ(info.hashes.Get().md5, c.expected.md5) << c.md5 << c.sha1;
    EXPECT_EQ(info.hashes.Get().sha1, c.expected.sha1) << c.md5 << c.sha1;
    EXPECT_EQ(info.hashes.Get().sha256, c.expected.sha256) << c.md5 << c.sha1;
    ASSERT_EQ(host_->ImageRequests().size(), 1u);
    EXPECT_EQ(host_->ImageRequests()[0].second, c.kinds);
    EXPECT_TRUE(info.fileInfo.Has());
  }

  // A file that cannot be read leaves the record's digests alone.
  host_->ClearImages();
  PublishHashOptions(true, true);
  AlertProcessInfo info;
  ASSERT_EQ(FindProcessObject(child.pid(), info, kNoWait), kStatusSuccess);
  EXPECT_FALSE(info.fileInfo.Has());
  EXPECT_EQ(info.hashes.Get().md5, "record-md5");
  EXPECT_EQ(info.hashes.Get().sha1, "");
}

// ---- AddProcessFields ---------------------------------------------------------

// An info with every member but the record and the file facts.
AlertProcessInfo FullInfo() {
  AlertProcessInfo info;
  info.lookupFlags.Set(kNoWait);
  info.pid.Set(1234);
  info.ppid.Set(1000);
  info.pgid.Set(1200);
  info.executable.Set(u"C:\\Tools\\t\u00e4st.exe");
  info.name.Set(u"t\u00e4st.exe");
  info.commandLine.Set(u"t\u00e4st.exe -a b");
  info.args.Set({u"t\u00e4st.exe", u"-a", u"b"});
  info.hashes.Set(FileHashes{"m", "s1", "s256"});
  info.userName.Set(u"alice");
  info.userDomain.Set(u"CORP");
  info.startTime.Set(timespec{1767225600 - 90, 0});  // 90 s before the manual clock's start
  info.elevated.Set(false);
  info.elevationType.Set("limited");
  info.integrityLevel.Set("medium");
  info.protection.Set("None");
  info.userSid.Set("S-1-5-21-9");
  info.architecture.Set(3);
  return info;
}

// The keys of a map, sorted (a map keeps its keys in its own order).
std::vector<std::string> KeysOf(const Quorvel::QuorvelMap& map) {
  std::vector<std::string> keys;
  EXPECT_EQ(map.GetKeys(keys), kStatusSuccess);
  std::sort(keys.begin(), keys.end());
  return keys;
}
std::vector<std::string> Sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST_F(ProcessDetailsTest, AMainProcessMapGetsEveryField) {
  Quorvel::QuorvelMap map;
  ASSERT_EQ(AlertDetails::AddProcessFields(map, FullInfo(), 0), kStatusSuccess);
  EXPECT_EQ(KeysOf(map), Sorted({"executable", "name", "pid", "hash", "pgid", "command_line",
                                 "args", "args_count", "start", "uptime", "parent", "Ext", "pe"}));
  WString text;
  EXPECT_EQ(map.GetWideString("executable", text), kStatusSuccess);
  EXPECT_EQ(text, u"C:\\Tools\\t\u00e4st.exe");
  std::string utf8;
  EXPECT_EQ(map.GetString("name", utf8), kStatusSuccess);
  EXPECT_EQ(utf8, "t\xc3\xa4st.exe");
  uint64_t number = 0;
  EXPECT_EQ(map.GetU64("pid", number), kStatusSuccess);
  EXPECT_EQ(number, 1234u);
  EXPECT_EQ(map.GetU64("pgid", number), kStatusSuccess);
  EXPECT_EQ(number, 1200u);
  EXPECT_EQ(map.GetU64("args_count", number), kStatusSuccess);
  EXPECT_EQ(number, 3u);
  std::vector<std::string> args;
  EXPECT_EQ(map.GetStringList("args", args), kStatusSuccess);
  EXPECT_EQ(args, (std::vector<std::string>{"t\xc3\xa4st.exe", "-a", "b"}));
  EXPECT_EQ(map.GetString("start", utf8), kStatusSuccess);
  EXPECT_EQ(utf8, OrxUtilities::FormatTimestamp(timespec{1767225600 - 90, 0}));
  int64_t uptime = 0;
  EXPECT_EQ(map.GetS64("uptime", uptime), kStatusSuccess);
  EXPECT_EQ(uptime, 90);
  EXPECT_EQ(map.GetU64ByPath("parent.pid", number), kStatusSuccess);
  EXPECT_EQ(number, 1000u);
  EXPECT_FALSE(map.HasKey("ppid"));

  Quorvel::QuorvelMap ext;
  ASSERT_EQ(map.GetMap("Ext", ext), kStatusSuccess);
  EXPECT_EQ(KeysOf(ext), Sorted({"user", "architecture", "protection", "token"}));
  EXPECT_EQ(ext.GetString("architecture", utf8), kStatusSuccess);
  EXPECT_EQ(utf8, "arm64");
  Quorvel::QuorvelMap token;
  ASSERT_EQ(ext.GetMap("token", token), kStatusSuccess);
  EXPECT_EQ(KeysOf(token), Sorted({"domain", "user", "integrity_level_name", "sid",
                                   "elevation_type", "elevation"}));
  bool elevation = true;
  EXPECT_EQ(token.GetBool("elevation", elevation), kStatusSuccess);
  EXPECT_FALSE(elevation);
  EXPECT_EQ(token.GetString("sid", utf8), kStatusSuccess);
  EXPECT_EQ(utf8, "S-1-5-21-9");

  // Without file facts "pe" is there, empty.
  Quorvel::QuorvelMap pe;
  ASSERT_EQ(map.GetMap("pe", pe), kStatusSuccess);
  EXPECT_TRUE(pe.IsEmpty());
}

TEST_F(ProcessDetailsTest, AParentMapGetsThePpidButNoParentTokenServicesOrVersion) {
  host_->SetServiceProcess(true);
  host_->SetServices(1234, {u"Svc"});
  AlertProcessInfo info = FullInfo();
  info.fileInfo.Set(Events::ImageInformation{});
  Quorvel::QuorvelMap map;
  ASSERT_EQ(AlertDetails::AddProcessFields(map, info, 0xFFFFFFFF), kStatusSuccess);
  EXPECT_EQ(KeysOf(map),
            Sorted({"executable", "name", "pid", "hash", "pgid", "command_line", "args",
                    "args_count", "start", "uptime", "ppid", "Ext", "code_signature"}));
  uint64_t ppid = 0;
  EXPECT_EQ(map.GetU64("ppid", ppid), kStatusSuccess);
  EXPECT_EQ(ppid, 1000u);
  Quorvel::QuorvelMap ext;
  ASSERT_EQ(map.GetMap("Ext", ext), kStatusSuccess);
  EXPECT_EQ(KeysOf(ext), Sorted({"user", "code_signature", "architecture", "protection"}));
  EXPECT_EQ(host_->ServiceListCalls(), 0);
  EXPECT_TRUE(host_->ServiceChecks().empty());
}

TEST_F(ProcessDetailsTest, ExistingArgsAreLeftAsTheyAre) {
  Quorvel::QuorvelMap map;
  ASSERT_EQ(map.SetStringList("args", {"kept"}), kStatusSuccess);
  ASSERT_EQ(AlertDetails::AddProcessFields(map, FullInfo(), 0), kStatusSuccess);
  std::vector<std::string> args;
  EXPECT_EQ(map.GetStringList("args", args), kStatusSuccess);
  EXPECT_EQ(args, std::vector<std::string>{"kept"});
  EXPECT_FALSE(map.HasKey("args_count"));

  // No start time: neither "start" nor "uptime"; empty args: a count of 0.
  AlertProcessInfo info;
  info.args.Set({});
  Quorvel::QuorvelMap bare;
  ASSERT_EQ(AlertDetails::AddProcessFields(bare, info, 0), kStatusSuccess);
  uint64_t count = 99;
  EXPECT_EQ(bare.GetU64("args_count", count), kStatusSuccess);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(bare.HasKey("start"));
  EXPECT_FALSE(bare.HasKey("uptime"));
  EXPECT_EQ(KeysOf(bare), Sorted({"args", "args_count", "parent", "Ext", "pe"}));
}

TEST_F(ProcessDetailsTest, AnExtThatIsNoMapStopsTheWriter) {
  Quorvel::QuorvelMap map;
  ASSERT_EQ(map.SetString("Ext", "not a map"), kStatusSuccess);
  EXPECT_NE(AlertDetails::AddProcessFields(map, FullInfo(), 0), kStatusSuccess);
  EXPECT_TRUE(map.HasKey("parent"));
  EXPECT_FALSE(map.HasKey("pe"));
}

TEST_F(ProcessDetailsTest, TheArchitectureNames) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "unknown"}, {1, "x86"}, {2, "x86_64"}, {3, "arm64"}, {4, "unknown"}, {0xFFFF, "unknown"}};
  for (const auto& [value, name] : cases) {
    AlertProcessInfo info;
    info.architecture.Set(value);
    Quorvel::QuorvelMap map;
    ASSERT_EQ(AlertDetails::AddProcessFields(map, info, 1), kStatusSuccess);
    std::string text;
    EXPECT_EQ(map.GetStringByPath("Ext.architecture", text), kStatusSuccess);
    EXPECT_EQ(text, name) << value;
  }
}

TEST_F(ProcessDetailsTest, TheVersionEntriesFillPeByExactName) {
  AlertProcessInfo info;
  Events::ImageInformation facts;
  facts.versionInfoPresent = true;
  facts.versionInfo = {{u"CompanyName", u"Acme \u00c5B"},
                       {u"companyname", u"wrong case"},
                       {u"FileVersion", u"1.2.3"},
                       {u"FileVersion", u"second"},
                       {u"OriginalFilenameX", u"longer name"},
                       {u"FileDescription", u""}};
  info.fileInfo.Set(facts);
  Quorvel::QuorvelMap map;
  ASSERT_EQ(AlertDetails::AddProcessFields(map, info, 0), kStatusSuccess);
  Quorvel::QuorvelMap pe;
  ASSERT_EQ(map.GetMap("pe", pe), kStatusSuccess);
  EXPECT_EQ(KeysOf(pe), Sorted({"company", "description", "file_version"}));
  WString text;
  EXPECT_EQ(pe.GetWideString("company", text), kStatusSuccess);
  EXPECT_EQ(text, u"Acme \u00c5B");
  EXPECT_EQ(pe.GetWideString("file_version", text), kStatusSuccess);
  EXPECT_EQ(text, u"1.2.3");
  EXPECT_FALSE(pe.HasKey("product"));

  Quorvel::QuorvelMap other;
  EXPECT_EQ(AlertDetails::SetVersionField(other, u"ProductName", "product", facts.versionInfo),
            kStatusNotFound);
  EXPECT_TRUE(other.IsEmpty());

  // The code signature of the file facts goes under "Ext", its first entry
  // also at the process map's top.
  Quorvel::QuorvelMap ext;
  ASSERT_EQ(map.GetMap("Ext", ext), kStatusSuccess);
  Quorvel::QuorvelMap first;
  ASSERT_EQ(ext.GetMapAt("code_signature", 0, first), kStatusSuccess);
  Quorvel::QuorvelMap top;
  ASSERT_EQ(map.GetMap("code_signature", top), kStatusSuccess);
  EXPECT_EQ(top.Compare(first), 0);
}

TEST_F(ProcessDetailsTest, TheHashMapFollowsTheSettings) {
  const struct {
    bool md5;
    bool sha1;
    std::vector<std::string> keys;
  } cases[] = {{false, false, {"sha256"}},
               {true, false, {"md5", "sha256"}},
               {false, true, {"sha1", "sha256"}},
               {true, true, {"md5", "sha1", "sha256"}}};
  for (const auto& c : cases) {
    PublishHashOptions(c.md5, c.sha1);
    AlertProcessInfo info;
    info.hashes.Set(FileHashes{"m", "s1", "s256"});
    Quorvel::QuorvelMap map;
    ASSERT_EQ(AlertDetails::AddProcessFields(map, info, 0), kStatusSuccess);
    Quorvel::QuorvelMap hash;
    ASSERT_EQ(map.GetMap("hash", hash), kStatusSuccess);
    std::vector<std::string> keys = KeysOf(hash);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.keys) << c.md5 << c.sha1;
  }
}

// ---- AddProcessFields: services ------------------------------------------------

TEST_F(ProcessDetailsTest, ServicesComeFromTheRecordElseFromTheManagerAndAreKept) {
  host_->SetServiceProcess(true);
  host_->SetServices(1234, {u"Alpha", u"Beta"});
  auto services_of = [](const Quorvel::QuorvelMap& map) {
    std::vector<std::string> names;
    (void)map.GetStringList("services", names);
    return names;
  };

  // A record without services: the manager's list is written and kept in
  // the record; a second alert takes it from there.
  ProcessCachePtr record = NewRecord(1234);
  AlertProcessInfo info = FullInfo();
  info.processObject.Set(record);
  for (int alert = 0; alert < 2; ++alert) {
    Quorvel::QuorvelMap map;
    ASSERT_EQ(AlertDetails::AddProcessFields(map, info, 0), kStatusSuccess);
    Quorvel::QuorvelMap ext;
    ASSERT_EQ(map.GetMap("Ext", ext), kStatusSuccess);
    EXPECT_EQ(services_of(ext), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(KeysOf(ext), Sorted({"user", "architecture", "protection", "token", "services"}));
  }
  EXPECT_EQ(host_->ServiceListCalls(), 1);
  ASSERT_TRUE(record->HasServices());
  EXPECT_EQ(record->GetServices(), (std::vector<WString>{u"Alpha", u"Beta"}));
  ASSERT_FALSE(host_->ServiceChecks().empty());
  EXPECT_EQ(host_->ServiceChecks()[0], (std::pair<uint32_t, uint32_t>{1234, 1000}));

  // A record that holds names: they are used, the manager is not asked.
  ProcessCachePtr named = NewRecord(1234);
  named->SetServices({u"FromRecord"});
  info.processObject.Set(named);
  Quorvel::QuorvelMap map;
  ASSERT_EQ(AlertDetails::AddProcessFields(map, info, 0), kStatusSuccess);
  Quorvel::QuorvelMap ext;
  ASSERT_EQ(map.GetMap("Ext", ext), kStatusSuccess);
  EXPECT_EQ(services_of(ext), std::vector<std::string>{"FromRecord"});
  EXPECT_EQ(host_->ServiceListCalls(), 1);
}

TEST_F(ProcessDetailsTest, TheRecordIsLookedUpInTheCacheAndKeepsAnEmptyList) {
  host_->SetServiceProcess(true);
  tktest::SleepingChild child;
  ProcessCachePtr record = Cached(NewRecord(child.pid()));
  AlertProcessInfo info;
  info.pid.Set(child.pid());
  info.lookupFlags.Set(kNoWait);  // no ppid: the check is given 0

  // The manager fails: nothing is written, the empty list is kept.
  host_->FailServiceList(true);
  Quorvel::QuorvelMap map;
  ASSERT_EQ(AlertDetails::AddProcessFields(map, info, 0), kStatusSuccess);
  Quorvel::QuorvelMap ext;
  ASSERT_EQ(map.GetMap("Ext", ext), kStatusSuccess);
  EXPECT_FALSE(ext.HasKey("services"));
  ASSERT_TRUE(record->HasServices());
  EXPECT_TRUE(record->GetServices().empty());
  ASSERT_EQ(host_->ServiceChecks().size(), 1u);
  EXPECT_EQ(host_->ServiceChecks()[0], (std::pair<uint32_t, uint32_t>{child.pid(), 0}));

  // Later alerts take the empty list from the record.
  host_->FailServiceList(false);
  host_->SetServices(child.pid(), {u"Late"});
  Quorvel::QuorvelMap again;
  ASSERT_EQ(AlertDetails::AddProcessFields(again, info, 0), kStatusSuccess);
  EXPECT_EQ(host_->ServiceListCalls(), 1);
  ASSERT_EQ(again.GetMap("Ext", ext), kStatusSuccess);
  EXPECT_FALSE(ext.HasKey("services"));
}

TEST_F(ProcessDetailsTest, ServicesOnlyForAServiceProcessLookedUpThroughTheCache) {
  host_->SetServices(1234, {u"Alpha"});
  struct Case {
    bool is_service;
    bool has_pid;
    uint32_t flags;
    bool asked;  // whether the manager is asked
  };
  const Case cases[] = {
      {false, true, kNoWait, false}, {true, false, kNoWait, false}, {true, true, 1, false},
      {true, true, 2, false},        {true, true, 3, true},         {true, true, kWait, true},
  };
  for (const Case& c : cases) {
    host_->SetServiceProcess(c.is_service);
    host_->ResetServiceListCalls();
    AlertProcessInfo info;
    if (c.has_pid) info.pid.Set(1234);
    info.lookupFlags.Set(c.flags);
    Quorvel::QuorvelMap map;
    ASSERT_EQ(AlertDetails::AddProcessFields(map, info, 0), kStatusSuccess);
    Quorvel::QuorvelMap ext;
    ASSERT_EQ(map.GetMap("Ext", ext), kStatusSuccess);
    EXPECT_EQ(ext.HasKey("services"), c.asked) << c.is_service << c.has_pid << c.flags;
    EXPECT_EQ(host_->ServiceListCalls(), c.asked ? 1 : 0) << c.is_service << c.has_pid << c.flags;
  }
}

// ---- The two together, on a real process ------------------------------------

TEST_F(ProcessDetailsTest, TheLiveFactsOfAChildMakeItsProcessMap) {
  CacheSomeOtherProcess();
  tktest::SleepingChild child;
  Events::ImageInformation& file = host_->Image(tktest::SleepImagePath());
  file.hashesPresent = true;
  file.sha256 = "ab12";
  file.versionInfoPresent = true;
  file.versionInfo = {{u"CompanyName", u"GNU"}};

  AlertProcessInfo info;
  ASSERT_EQ(FindProcessObject(child.pid(), info, kNoWait), kStatusSuccess);
  Quorvel::QuorvelMap map;
  ASSERT_EQ(AlertDetails::AddProcessFields(map, info, 0), kStatusSuccess);
  std::string text;
  EXPECT_EQ(map.GetString("name", text), kStatusSuccess);
  EXPECT_EQ(text, "sleep");
  EXPECT_EQ(map.GetString("command_line", text), kStatusSuccess);
  EXPECT_EQ(text, "sleep 3600");
  EXPECT_EQ(map.GetStringByPath("hash.sha256", text), kStatusSuccess);
  EXPECT_EQ(text, "ab12");
  EXPECT_EQ(map.GetStringByPath("pe.company", text), kStatusSuccess);
  EXPECT_EQ(text, "GNU");
  uint64_t parent = 0;
  EXPECT_EQ(map.GetU64ByPath("parent.pid", parent), kStatusSuccess);
  EXPECT_EQ(parent, static_cast<uint64_t>(::getpid()));
  EXPECT_TRUE(map.HasKey("start"));
  EXPECT_EQ(map.GetStringByPath("Ext.token.sid", text), kStatusSuccess);
  EXPECT_FALSE(text.empty());
}

// A process's parent is never waited for: a parent the cache lacks once the
// process's record is in hand (a shell's fork that ran no program) never
// comes. The builders' parent lookups (the alert builder's, which the
// behaviour, memory and process-template alerts take, and malware's and
// ransomware's through the same call) pay no wait, where the process itself
// still would.
TEST_F(ProcessDetailsTest, NoParentLookupWaitsForAParentTheCacheLacks) {
  const uint32_t parent = NoProcess(70);  // a fork that ran no program: never cached
  ProcessCachePtr child = NewRecord(NoProcess(71));
  AddEveryGroup(*child);
  child->SetPpid(parent);
  (void)Cached(child);

  Quorvel::QuorvelMap map;
  AlertProcessInfo info;
  AlertBuilder::AddProcessWithParent(map, info, NoProcess(71), false, kWait);
  EXPECT_EQ(clock_.sleeps(), 0u) << "the builder waited for the parent's record";
  uint64_t written = 0;
  EXPECT_EQ(map.GetU64ByPath("parent.pid", written), kStatusSuccess);
  EXPECT_EQ(written, parent);
  std::string name;
  EXPECT_EQ(map.GetString("name", name), kStatusSuccess);
  EXPECT_EQ(name, "record.exe");

  AlertProcessInfo parent_info;
  ASSERT_EQ(AlertDetails::FindParentProcessObject(parent, parent_info, kWait), kStatusSuccess);
  EXPECT_EQ(clock_.sleeps(), 0u);
  EXPECT_FALSE(parent_info.processObject.Has());
  EXPECT_EQ(MissingUntil(parent), 0u) << "a lookup without a wait marks nothing missing";

  // The same pid looked up as a process is waited for.
  AlertProcessInfo as_process;
  ASSERT_EQ(FindProcessObject(parent, as_process, kWait), kStatusSuccess);
  EXPECT_EQ(clock_.sleeps(), 199u);
}

}  // namespace
