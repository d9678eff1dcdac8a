// Tier-1: the process lookups of the kernel layer. A scope of memoised
// lookups reads a live process once per pid on its thread, also when the
// pid names no process, and only while it lives; injected processes are
// never memoised. Facts a caller read itself and hands to the scope answer
// its lookups without a read, and only inside it.
#include "Kernel/KernelEmu/kernel_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace kernelemu;

// No process can have this id (above the largest pid_max).
constexpr uint64_t kNoSuchPid = 0x7FFFFFF0;

class ProcessLookupsTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearInjectedProcesses(); }
  void TearDown() override { ClearInjectedProcesses(); }
  static uint64_t Own() { return static_cast<uint64_t>(getpid()); }
};

TEST_F(ProcessLookupsTest, AScopeReadsEachLiveProcessOnceFoundOrNot) {
  struct Case {
    const char* name;
    bool scoped;
    uint64_t reads;  // for three lookups of each of the two pids
  } cases[] = {{"without a scope", false, 6}, {"within a scope", true, 2}};
  for (const Case& c : cases) {
    const uint64_t before = LiveProcessReads();
    {
      std::optional<ScopedProcessLookups> scope;
      if (c.scoped) scope.emplace();
      for (int i = 0; i < 3; ++i) {
        ProcessObject own;
        ASSERT_EQ(PsLookupProcessByProcessId(Own(), &own), STATUS_SUCCESS) << c.name;
        EXPECT_EQ(own->process_id, Own()) << c.name;
        EXPECT_FALSE(own->image_path.empty()) << c.name;
        ProcessObject none;
        EXPECT_EQ(PsLookupProcessByProcessId(kNoSuchPid, &none), STATUS_INVALID_PARAMETER)
            << c.name;
      }
    }
    EXPECT_EQ(LiveProcessReads() - before, c.reads) << c.name;
  }
}

TEST_F(ProcessLookupsTest, TheOutermostScopeHoldsTheMemoAndItsEndForgetsIt) {
  ProcessObject object;
  {
    ScopedProcessLookups outer;
    ASSERT_EQ(PsLookupProcessByProcessId(Own(), &object), STATUS_SUCCESS);
    const uint64_t read = LiveProcessReads();
    { ScopedProcessLookups inner; }
    ASSERT_EQ(PsLookupProcessByProcessId(Own(), &object), STATUS_SUCCESS);
    EXPECT_EQ(LiveProcessReads(), read) << "the inner scope's end kept the outer memo";
  }
  const uint64_t after = LiveProcessReads();
  ASSERT_EQ(PsLookupProcessByProcessId(Own(), &object), STATUS_SUCCESS);
  EXPECT_EQ(LiveProcessReads(), after + 1) << "a lookup after the scope reads again";
}

TEST_F(ProcessLookupsTest, AnotherThreadAndInjectedProcessesAreNotMemoised) {
  ScopedProcessLookups scope;
  ProcessObject object;
  ASSERT_EQ(PsLookupProcessByProcessId(Own(), &object), STATUS_SUCCESS);
  const uint64_t read = LiveProcessReads();
  std::thread other([] {
    ProcessObject theirs;
    EXPECT_EQ(PsLookupProcessByProcessId(Own(), &theirs), STATUS_SUCCESS);
  });
  other.join();
  EXPECT_EQ(LiveProcessReads(), read + 1) << "the other thread has no scope";

  // An injected process's facts change between two lookups of one scope.
  ProcessFacts facts;
  facts.process_id = kNoSuchPid;
  facts.image_path = u"\\Device\\HarddiskVolume1\\first.exe";
  InjectProcess(facts);
  ASSERT_EQ(PsLookupProcessByProcessId(kNoSuchPid, &object), STATUS_SUCCESS);
  EXPECT_EQ(object->image_path, facts.image_path);
  facts.image_path = u"\\Device\\HarddiskVolume1\\second.exe";
  InjectProcess(facts);
  ASSERT_EQ(PsLookupProcessByProcessId(kNoSuchPid, &object), STATUS_SUCCESS);
  EXPECT_EQ(object->image_path, facts.image_path);
  RemoveInjectedProcess(kNoSuchPid);
  EXPECT_EQ(PsLookupProcessByProcessId(kNoSuchPid, &object), STATUS_INVALID_PARAMETER);
}

// An injected process's exit is marked where it lies: its other facts
// stay; a pid never injected is left as it was (no entry made).
TEST_F(ProcessLookupsTest, AnInjectedProcessEndsWithItsFactsKept) {
  EXPECT_FALSE(MarkInjectedProcessExited(kNoSuchPid, 1234, 9));
  ProcessObject object;
  EXPECT_EQ(PsLookupProcessByProcessId(kNoSuchPid, &object), STATUS_INVALID_PARAMETER);
  ProcessFacts facts;
  facts.process_id = kNoSuchPid;
  facts.parent_process_id = 77;
  facts.create_time = 5555;
  facts.image_path = u"\\Device\\HarddiskVolume1\\ending.exe";
  facts.linux_uid = 1000;
  InjectProcess(facts);
  ASSERT_EQ(PsLookupProcessByProcessId(kNoSuchPid, &object), STATUS_SUCCESS);
  const ProcessObject before = object;  // a looked-up object keeps what it had
  EXPECT_TRUE(MarkInjectedProcessExited(kNoSuchPid, 1234, 9));
  ASSERT_EQ(PsLookupProcessByProcessId(kNoSuchPid, &object), STATUS_SUCCESS);
  EXPECT_EQ(object->exit_time, 1234u);
  EXPECT_EQ(object->exit_status, 9);
  EXPECT_EQ(object->process_id, kNoSuchPid);
  EXPECT_EQ(object->parent_process_id, 77u);
  EXPECT_EQ(object->create_time, 5555u);
  EXPECT_EQ(object->image_path, facts.image_path);
  EXPECT_EQ(object->linux_uid, 1000);
  EXPECT_EQ(before->exit_time, 0u);
  RemoveInjectedProcess(kNoSuchPid);
  EXPECT_FALSE(MarkInjectedProcessExited(kNoSuchPid, 1234, 9));
}

// A process entered after another was removed (whose entry the next one
// may take) has its own facts only, entered by hand or as a fork's copy
// of its parent; the removed one is gone.
TEST_F(ProcessLookupsTest, AProcessEnteredAfterARemovedOneHasOnlyItsOwnFacts) {
  ProcessFacts ended;
  ended.process_id = kNoSuchPid;
  ended.parent_process_id = 1;
  ended.create_time = 900;
  ended.image_path = u"\\Device\\HarddiskVolume1\\a\\rather\\long\\path\\of\\the\\first.exe";
  ended.exit_time = 950;
  ended.linux_uid = 1000;
  ended.peb_address = 0x7000;
  for (const bool fork : {false, true}) {
    SCOPED_TRACE(fork ? "a fork's copy" : "entered by hand");
    InjectProcess(ended);
    RemoveInjectedProcess(kNoSuchPid);
    ProcessFacts parent;
    parent.process_id = kNoSuchPid - 1;
    parent.create_time = 1000;
    parent.image_path = u"\\Device\\HarddiskVolume1\\p.exe";
    InjectProcess(parent);
    const uint64_t next = kNoSuchPid - 2;
    if (fork) {
      ASSERT_EQ(EnterForkOfEnteredParent(next, parent.process_id, 1100, 0, 5), ForkEntry::kEntered);
    } else {
      ProcessFacts own;
      own.process_id = next;
      own.create_time = 1100;
      InjectProcess(own);
    }
    ProcessObject object;
    EXPECT_EQ(PsLookupProcessByProcessId(kNoSuchPid, &object), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(PsLookupProcessByProcessId(next, &object), STATUS_SUCCESS);
    EXPECT_EQ(object->process_id, next);
    EXPECT_EQ(object->create_time, 1100u);
    EXPECT_EQ(object->exit_time, 0u);
    EXPECT_EQ(object->image_path, fork ? parent.image_path : std::u16string());
    EXPECT_EQ(object->linux_uid, fork ? 5 : -1);
    EXPECT_EQ(object->parent_process_id, fork ? parent.process_id : 0u);
    ClearInjectedProcesses();
  }
}

TEST_F(ProcessLookupsTest, FactsHandedToAScopeAnswerItsLookupsWithoutARead) {
  auto known = std::make_shared<ProcessFacts>();
  known->process_id = kNoSuchPid;  // no live process: a read would find none
  known->image_path = u"\\Device\\HarddiskVolume1\\known.exe";
  MemoiseLiveProcess(known);  // outside a scope: kept nowhere
  ProcessObject object;
  EXPECT_EQ(PsLookupProcessByProcessId(kNoSuchPid, &object), STATUS_INVALID_PARAMETER);
  {
    ScopedProcessLookups scope;
    MemoiseLiveProcess(known);
    const uint64_t before = LiveProcessReads();
    ASSERT_EQ(PsLookupProcessByProcessId(kNoSuchPid, &object), STATUS_SUCCESS);
    EXPECT_EQ(object->image_path, known->image_path);
    EXPECT_EQ(LiveProcessReads(), before) << "the handed facts answered without a read";
    // An injected process of the pid is looked up as always.
    ProcessFacts injected;
    injected.process_id = kNoSuchPid;
    injected.image_path = u"\\Device\\HarddiskVolume1\\injected.exe";
    InjectProcess(injected);
    ASSERT_EQ(PsLookupProcessByProcessId(kNoSuchPid, &object), STATUS_SUCCESS);
    EXPECT_EQ(object->image_path, injected.image_path);
    RemoveInjectedProcess(kNoSuchPid);
  }
  const uint64_t after = LiveProcessReads();
  EXPECT_EQ(PsLookupProcessByProcessId(kNoSuchPid, &object), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LiveProcessReads(), after + 1) << "gone with the scope";
}

}  // namespace
