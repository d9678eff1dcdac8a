// Tier-1: the commands that name a process by the service's process handle
// (trust flags and muted registry writes), with a real child process whose
// handle the service side opens: the entry of that very process changes,
// and a handle that reaches no such process changes nothing.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/network/network_process_table.h"
#include "Kernel/WinDriver/port/commands.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/processes.h"

namespace {

using namespace kernelemu;
using tktest::CommandBuffer;
using windriver::g_network_processes;
using windriver::g_process_table;

constexpr uint64_t kCreated = 133'000'000'000'000'000ull;
constexpr uint32_t kUntouched = windriver::kProcessProtected | windriver::kProcessNoImageReports;

class ProcessCommandsTest : public tktest::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    child_.emplace(std::vector<std::string>{"/bin/sh"}, root_);
    pid_ = child_->pid();
    // The child as the host entered it: the driver finds it running at start.
    ProcessFacts facts;
    facts.process_id = pid_;
    facts.parent_process_id = ::getpid();
    facts.create_time = kCreated;
    facts.image_path = u"\\Device\\HarddiskVolume3\\bin\\sh";
    InjectProcess(facts);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(g_process_table.SetFlags(pid_, kUntouched), STATUS_SUCCESS);
    process_ = winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid_);
    ASSERT_NE(process_, nullptr);
    handle_ = winemu::KernelProcessHandle(process_);
    ASSERT_NE(handle_, 0u);
  }
  void TearDown() override {
    if (process_ != nullptr) winemu::CloseHandle(process_);
    child_.reset();
    DriverFixture::TearDown();
  }

  NTSTATUS Run(std::vector<uint8_t> buffer) { return Command(buffer); }
  NTSTATUS Send(uint32_t code, uint64_t handle, uint32_t flags) {
    auto buffer =
        CommandBuffer(code, tktest::PayloadOf(wire::ProcessTrustPayload{handle, flags, 0}));
    return Command(buffer);
  }
  uint32_t Flags() {
    windriver::ProcessTable::Snapshot entry{};
    EXPECT_TRUE(g_process_table.Lookup(pid_, &entry));
    return entry.flags;
  }
  bool NetworkExcluded() {
    bool excluded = false;
    EXPECT_TRUE(g_network_processes.Lookup(pid_, &excluded, nullptr));
    return excluded;
  }

  std::optional<tktest::ChildProcess> child_;
  winemu::HANDLE process_ = nullptr;
  uint32_t pid_ = 0;  // the child's, also once it has ended
  uint64_t handle_ = 0;
};

TEST_F(ProcessCommandsTest, TrustReplacesTheTrustFlagsOfTheProcessBehindTheHandle) {
  using namespace windriver;
  struct Case {
    uint32_t trust;
    uint32_t flags;  // the entry's afterwards
  };
  const Case cases[] = {
      {wire::kReplyNoFileReports | wire::kReplyNoNetworkReports,
       kProcessProtected | kProcessNoFileReports | kProcessNoNetworkReports},
      {wire::kReplyNoRegistryReports | wire::kReplyNoImageReports | wire::kReplyNoThreadReports |
           wire::kReplyHandleExempt,
       kProcessProtected | kProcessNoRegistryReports | kProcessNoImageReports |
           kProcessNoThreadReports | kProcessHandleExempt},
      {0x7 | 0x200, kProcessProtected},  // bits that map to no flag
      {0x1f8, kProcessProtected | kProcessTrustMask},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Send(0x28, handle_, c.trust), STATUS_SUCCESS);
    EXPECT_EQ(Flags(), c.flags) << std::hex << c.trust;
    EXPECT_EQ(NetworkExcluded(), (c.flags & kProcessNoNetworkReports) != 0) << std::hex << c.trust;
  }
  EXPECT_EQ(Run(CommandBuffer(0x28, std::vector<uint8_t>(15))), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Run(CommandBuffer(0x28, std::vector<uint8_t>(17))), STATUS_INVALID_PARAMETER);
}

TEST_F(ProcessCommandsTest, MutingAddsTheRegistryFlagAndClearsNothing) {
  using namespace windriver;
  EXPECT_EQ(Send(0x40, handle_, 0), STATUS_SUCCESS);
  EXPECT_EQ(Flags(), kUntouched) << "flags without bit 0 mute nothing";
  EXPECT_EQ(Send(0x40, handle_, wire::kMuteRegistryEventsOn), STATUS_SUCCESS);
  EXPECT_EQ(Flags(), kUntouched | kProcessRegistrySetMuted);
  // Trust replaces only its own flags: the muted writes stay muted.
  EXPECT_EQ(Send(0x28, handle_, 0), STATUS_SUCCESS);
  EXPECT_EQ(Flags(), kProcessProtected | kProcessRegistrySetMuted);
  EXPECT_EQ(Run(CommandBuffer(0x40, std::vector<uint8_t>(8))), STATUS_INVALID_PARAMETER);
}

// Each handle below reaches no running process whose entry is the child's:
// both commands succeed and leave the entry and its network entry alone.
TEST_F(ProcessCommandsTest, AHandleThatReachesNoSuchProcessChangesNothing) {
  const int event = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(event, 0);
  // Far above the lowest free number, which the driver's own descriptors take.
  const int closed = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(closed, 900);
  ::close(closed);
  struct Case {
    const char* name;
    uint64_t handle;
  };
  const Case handles[] = {
      {"closed descriptor", static_cast<uint64_t>(closed)},
      {"handle pointer value", reinterpret_cast<uint64_t>(process_)},
      {"no pidfd", static_cast<uint64_t>(event)},
  };
  const uint32_t all = 0x1f8 | wire::kMuteRegistryEventsOn;
  for (const Case& c : handles) {
    EXPECT_EQ(Send(0x28, c.handle, all), STATUS_SUCCESS) << c.name;
    EXPECT_EQ(Send(0x40, c.handle, all), STATUS_SUCCESS) << c.name;
    EXPECT_EQ(Flags(), kUntouched) << c.name;
    EXPECT_FALSE(NetworkExcluded()) << c.name;
  }
  ::close(event);

  // The pid now belongs to a later process (another creation time): the
  // entry of the earlier one is not its own.
  ProcessObject child;
  ASSERT_EQ(PsLookupProcessByProcessId(pid_, &child), STATUS_SUCCESS);
  ProcessFacts later = *child;
  later.create_time = kCreated + 10'000'000;
  InjectProcess(later);
  EXPECT_EQ(Send(0x28, handle_, all), STATUS_SUCCESS);
  EXPECT_EQ(Send(0x40, handle_, all), STATUS_SUCCESS);
  EXPECT_EQ(Flags(), kUntouched);
  EXPECT_FALSE(NetworkExcluded());
  InjectProcess(*child);

  // The process has ended (its exit not yet seen by the driver).
  child_->Stop();
  EXPECT_EQ(Send(0x28, handle_, all), STATUS_SUCCESS);
  EXPECT_EQ(Send(0x40, handle_, all), STATUS_SUCCESS);
  EXPECT_EQ(Flags(), kUntouched);
  EXPECT_FALSE(NetworkExcluded());
}

}  // namespace
