// The effective process of an event: the cached process whose token ids the
// event carries gives its pid, path, name and unique pid, each only where it
// has them; without both token ids, or without a matching process (live or
// retired), nothing is set.
#include "events/cache/cached_process_update.h"

#include <gtest/gtest.h>

#include "eventlib/file_event.h"
#include "eventlib/process_event.h"
#include "events/queue/queue_test_util.h"
#include "events/sources/enrichment_test_util.h"

namespace {

class EffectiveProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Events::CachedProcess owner = cache_.Add(4400, u"C:\\Apps\\service.exe", 10);
    owner->SetProcessName(u"service.exe");
    tktest::GiveToken(*owner, 0x1234, 7);
    // No path or name: those stay unset on the event.
    Events::CachedProcess bare = Events::Cache::ProcessCacheType::Create();
    bare->SetPid(4500);
    bare->SetUniquePid("u-4500");
    tktest::GiveToken(*bare, 0x9999, 0);
    ASSERT_EQ(cache_.cache().AddProcess(4500, bare), kStatusSuccess);
    // Gone, but still asked about by late events.
    Events::CachedProcess retired = cache_.Add(4600, u"C:\\Apps\\ended.exe", 10);
    tktest::GiveToken(*retired, 0x5555, 1);
    ASSERT_EQ(cache_.cache().RetireProcess(4600), kStatusSuccess);
  }
  tktest::StandInProcessCache cache_;
};

TEST_F(EffectiveProcessTest, TheTokensProcessFillsTheEffectiveFieldsItHas) {
  struct Case {
    const char* name;
    bool low;
    bool high;
    int64_t lowValue;
    int64_t highValue;
    NimboStatus status;
    uint32_t pid;  // 0: no EffectiveProcess field set
    const char16_t* path;
    const char16_t* name_;
    const char* unique;
  };
  const Case cases[] = {
      {"found", true, true, 0x1234, 7, kStatusSuccess, 4400, u"C:\\Apps\\service.exe",
       u"service.exe", "test-4400-10"},
      {"found without path or name", true, true, 0x9999, 0, kStatusSuccess, 4500, nullptr, nullptr,
       "u-4500"},
      {"retired process", true, true, 0x5555, 1, kStatusSuccess, 4600, u"C:\\Apps\\ended.exe",
       nullptr, "test-4600-10"},
      {"high half differs", true, true, 0x1234, 8, kStatusNotFound, 0, nullptr, nullptr, nullptr},
      {"all-zero token", true, true, 0, 0, kStatusNotFound, 0, nullptr, nullptr, nullptr},
      {"no low half", false, true, 0x1234, 7, kStatusRequestedInformationIsNotAvailableInThe, 0,
       nullptr, nullptr, nullptr},
      {"no high half", true, false, 0x1234, 7, kStatusRequestedInformationIsNotAvailableInThe, 0,
       nullptr, nullptr, nullptr},
      {"no token", false, false, 0, 0, kStatusRequestedInformationIsNotAvailableInThe, 0, nullptr,
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileEvent event;
    event.SetPid(4700);
    if (c.low) event.SetTokenProcUniqueLow(c.lowValue);
    if (c.high) event.SetTokenProcUniqueHigh(c.highValue);
    EXPECT_EQ(EventsUtils::FillEffectiveProcess(cache_.cache(), event), c.status);
    EXPECT_EQ(event.HasEffectiveProcessPid(), c.pid != 0);
    if (c.pid != 0) {
      EXPECT_EQ(event.GetEffectiveProcessPid(), c.pid);
    }
    EXPECT_EQ(event.HasEffectiveProcessProcessPath(), c.path != nullptr);
    if (c.path != nullptr) {
      EXPECT_EQ(event.GetEffectiveProcessProcessPath(), c.path);
    }
    EXPECT_EQ(event.HasEffectiveProcessProcessName(), c.name_ != nullptr);
    if (c.name_ != nullptr) {
      EXPECT_EQ(event.GetEffectiveProcessProcessName(), c.name_);
    }
    EXPECT_EQ(event.HasEffectiveProcessUniquePid(), c.unique != nullptr);
    if (c.unique != nullptr) {
      EXPECT_EQ(event.GetEffectiveProcessUniquePid(), c.unique);
    }
  }
}

// A parent is taken only when both starts are known and the parent's is not
// later: a record of unknown start may be a later process under the pid.
TEST(ParentProcessTest, AParentIsTakenOnlyWhenBothStartsAreKnownAndInOrder) {
  struct Case {
    const char* name;
    uint64_t parent_created;   // 0: none
    uint64_t child_created;    // 0: none
    int32_t child_opcode;      // -1: none
    uint64_t child_timestamp;  // 0: none
    NimboStatus expected;
  } cases[] = {
      {"both created, parent first", 100, 200, -1, 0, kStatusSuccess},
      {"same tick", 200, 200, -1, 0, kStatusSuccess},
      {"parent later", 300, 200, -1, 0, kStatusInvalidInput},
      {"parent start unknown", 0, 200, -1, 0, kStatusInvalidInput},
      {"child start unknown", 100, 0, -1, 0, kStatusInvalidInput},
      {"child creation event time", 100, 0, 1, 150, kStatusSuccess},
      {"child already-running event time", 100, 0, 3, 150, kStatusSuccess},
      {"child termination event time", 100, 0, 2, 150, kStatusInvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tktest::StandInProcessCache cache;
    Events::CachedProcess parent = Events::Cache::ProcessCacheType::Create();
    parent->SetPid(10);
    parent->SetUniquePid("u-10");
    if (c.parent_created != 0) parent->SetCreationTime(c.parent_created);
    ASSERT_EQ(cache.cache().AddProcess(10, parent), kStatusSuccess);
    ProcessEvent child(true);
    child.SetPid(11);
    child.SetPpid(10);
    if (c.child_created != 0) child.SetCreationTime(c.child_created);
    if (c.child_opcode >= 0) child.SetOpcode(c.child_opcode);
    if (c.child_timestamp != 0) child.SetTimestamp(c.child_timestamp);
    Events::Cache::ProcessCachePtr found;
    EXPECT_EQ(EventsUtils::GetParentProcess(cache.cache(), child, found), c.expected);
    EXPECT_EQ(found != nullptr, c.expected == kStatusSuccess);
  }
  // No parent named: not found; a parent the cache does not hold: the
  // cache's answer.
  tktest::StandInProcessCache cache;
  ProcessEvent orphan(true);
  orphan.SetPid(12);
  orphan.SetCreationTime(200);
  Events::Cache::ProcessCachePtr found;
  EXPECT_EQ(EventsUtils::GetParentProcess(cache.cache(), orphan, found), kStatusNotFound);
  orphan.SetPpid(13);
  EXPECT_EQ(EventsUtils::GetParentProcess(cache.cache(), orphan, found),
            kStatusRequestedProcessWasNotFound);
  EXPECT_EQ(found, nullptr);
}

// The process that really created a new one, when the driver names another
// as its parent, gives the event its unique pid; a true parent equal to the
// parent, or one not cached, gives none.
TEST(ParentProcessTest, TheTrueParentsUniquePidIsSetOnlyForAnotherCachedCreator) {
  struct Case {
    const char* name;
    uint32_t true_ppid;
    bool expected;
  } cases[] = {
      {"another cached creator", 20, true},
      {"the parent itself", 10, false},
      {"a creator not cached", 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tktest::StandInProcessCache cache;
    (void)cache.Add(10, u"C:\\Apps\\parent.exe", 100);
    Events::CachedProcess creator = cache.Add(20, u"C:\\Apps\\broker.exe", 100);
    ProcessEvent child(true);
    child.SetPid(11);
    child.SetPpid(10);
    child.SetTruePpid(c.true_ppid);
    child.SetCreationTime(200);
    Events::Cache::ProcessCachePtr entry;
    ASSERT_EQ(EventsUtils::UpdateCachedProcess(cache.cache(), child, entry), kStatusSuccess);
    ASSERT_EQ(child.HasUniqueTruePpid(), c.expected);
    if (c.expected) EXPECT_EQ(child.GetUniqueTruePpid(), creator->GetUniquePid());
  }
}

// The effective parent, found by its token ids, is taken on the same terms
// as the parent: never one that started after the child.
TEST(ParentProcessTest, TheEffectiveParentIsTakenOnlyWhenItStartedFirst) {
  struct Case {
    const char* name;
    uint64_t broker_created;
    bool with_ids;
    int64_t low;
    NimboStatus expected;
  } cases[] = {
      {"started first", 100, true, 0x4321, kStatusSuccess},
      {"started after the child", 300, true, 0x4321, kStatusInvalidInput},
      {"no ids", 100, false, 0x4321, kStatusRequestedInformationIsNotAvailableInThe},
      {"ids of no cached process", 100, true, 0x9999, kStatusNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tktest::StandInProcessCache cache;
    Events::CachedProcess broker = cache.Add(20, u"C:\\Apps\\broker.exe", c.broker_created);
    tktest::GiveToken(*broker, 0x4321, 3);
    ProcessEvent child(true);
    child.SetPid(11);
    child.SetCreationTime(200);
    if (c.with_ids) {
      child.SetEffectiveParentProcUniqueLow(c.low);
      child.SetEffectiveParentProcUniqueHigh(3);
    }
    Events::Cache::ProcessCachePtr found;
    const NimboStatus status = EventsUtils::GetEffectiveParentProcess(cache.cache(), child, found);
    if (c.expected == kStatusNotFound) {
      EXPECT_NE(status, kStatusSuccess);
    } else {
      EXPECT_EQ(status, c.expected);
    }
    EXPECT_EQ(found == broker, c.expected == kStatusSuccess);
  }
}

}  // namespace
