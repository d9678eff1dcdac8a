// Tier-2, live as root: what the driver's creation and exit of a real
// process carry on the live feeds (the eBPF feeds with the exec watch, and
// the exec watch with the process connector where the test refuses the
// eBPF feeds): the token facts of its user, its token's process-unique id
// and its start key, its environment block and parameters, the thread
// that forked it, its image file's facts from the descriptor the exec
// holds, and its exit's own time and task. The same process looked up as
// one found running (not entered by the host) has the same facts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/feeds/proc_reader.h"
#include "Kernel/DriverHost/host_fixture_test_util.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "winemu/base/clock.h"
#include "winemu/processes/launch/process_environment_block.h"
#include "winemu/processes/process_telemetry.h"

extern char** environ;

namespace {

using namespace kernelemu;

// One process message of the driver, whole.
struct Report {
  bool creation = false;
  wire::ProcessBody body{};
};

class LiveProcessFactsTest : public tktest::HostFixture,
                             public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the live feeds need root";
    SetLiveProcessesVisible(true);
    tools_ = root_ + "/facts-tools-" + std::to_string(getpid());
    std::filesystem::create_directories(tools_);
    std::filesystem::copy_file("/bin/sh", tools_ + "/sh");
  }
  // The eBPF feeds with the exec watch of the tools (GetParam()), or the
  // exec watch and the process connector; false where the eBPF feeds do
  // not load here.
  bool StartHost() {
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    options.live_process_events = true;
    options.live_bpf_events = true;
    options.exec_watch_directories = {tools_};
    if (!GetParam()) host_.SetBpfRefusalForTesting("refused by the test");
    std::string error;
    const NTSTATUS started = host_.Start(options, &error);
    EXPECT_EQ(started, STATUS_SUCCESS) << error;
    if (started != STATUS_SUCCESS) return false;
    if (GetParam() && !host_.bpf_feed().running()) {
      skip_reason_ = "the eBPF feeds do not load here: " + host_.live_feed_note();
      return false;
    }
    wire::PortConnectContext context{};
    context.ProcessEvents = 1;
    ConnectService(context);
    // The image's file times and identity, as the service asks for them.
    auto timestamps = tktest::CommandBuffer(0x33);
    EXPECT_EQ(service_.Command(timestamps), 0);
    return true;
  }
  // Answers the driver's messages (every creation allowed) until `done`
  // holds over what was seen, 60 s at most.
  bool PumpUntil(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      auto message = service_.NextMessage();
      if (!message) return false;
      Report report;
      if (message->body.size() < sizeof report.body) continue;
      std::memcpy(&report.body, message->body.data(), sizeof report.body);
      if (report.body.head.type != wire::SYNC_PROCESS &&
          report.body.head.type != wire::ASYNC_PROCESS) {
        continue;
      }
      report.creation = report.body.head.type == wire::SYNC_PROCESS;
      if (report.creation) {
        const wire::VerdictReply reply{0, 0, 0};
        service_.Reply(message->id, &reply, sizeof reply);
      }
      seen_.push_back(report);
    }
    return true;
  }
  const Report* Find(uint32_t pid, bool creation) const {
    for (const Report& r : seen_) {
      if (r.body.process_id == pid && r.creation == creation) return &r;
    }
    return nullptr;
  }
  // Starts `argv` from this thread with `stdin_fd` as its input.
  static pid_t Spawn(const std::vector<std::string>& argv, int stdin_fd) {
    std::vector<char*> pointers;
    for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  static uint64_t StartTicks(pid_t pid) {
    driverhost::ProcStat stat;
    return driverhost::ReadProcStat(pid, &stat) ? stat.start_ticks : 0;
  }

  std::string tools_;
  std::string skip_reason_;
  std::vector<Report> seen_;
};

// The facts a process's user and task give, which a process found running
// and one the host entered at its exec must both carry.
void ExpectSameProcessFacts(const ProcessFacts& found, const ProcessFacts& entered) {
  EXPECT_EQ(found.integrity_level, entered.integrity_level);
  EXPECT_EQ(found.token_elevated, entered.token_elevated);
  EXPECT_EQ(found.elevation_type, entered.elevation_type);
  EXPECT_EQ(found.session_id, entered.session_id);
  EXPECT_EQ(found.authentication_id, entered.authentication_id);
  EXPECT_EQ(found.has_unique_id, entered.has_unique_id);
  EXPECT_EQ(found.unique_id_low, entered.unique_id_low);
  EXPECT_EQ(found.unique_id_high, entered.unique_id_high);
  EXPECT_EQ(found.start_key, entered.start_key);
  EXPECT_EQ(found.peb_address, entered.peb_address);
  EXPECT_EQ(found.process_parameters, entered.process_parameters);
  EXPECT_EQ(found.create_time, entered.create_time);
}

TEST_P(LiveProcessFactsTest, ACreationAndItsExitCarryTheFactsOfTheRealProcess) {
  if (!StartHost()) GTEST_SKIP() << skip_reason_;
  clock_->SetSystemTime(winemu::kFileTimeUnixEpoch + 1700000000ull * 10000000ull);
  const uint64_t clock_at_exit = clock_->SystemTimeAsFileTime();
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  // The watched shell waits for a line, so that it can be read while it
  // runs. Its exec waits for the verdict this thread gives: another thread
  // starts it.
  std::atomic<pid_t> started{0};
  std::atomic<uint32_t> spawner{0};
  auto spawn = std::async(std::launch::async, [&] {
    spawner = static_cast<uint32_t>(syscall(SYS_gettid));
    started = Spawn({tools_ + "/sh", "-c", "read x; exit 3"}, gate[0]);
  });
  // However the test ends, the shell ends with it.
  struct Release {
    int fd;
    const std::atomic<pid_t>& child;
    ~Release() {
      if (fd >= 0) close(fd);
      int status = 0;
      if (child > 0) (void)waitpid(child, &status, WNOHANG);
    }
  } release{gate[1], started};
  ASSERT_TRUE(PumpUntil([&] { return started != 0 && Find(started, true) != nullptr; }));
  spawn.get();
  close(gate[0]);
  const pid_t child = started;
  const wire::ProcessBody created = Find(child, true)->body;
  const uint64_t ticks = StartTicks(child);
  ASSERT_NE(ticks, 0u);

  // Root's token: system integrity, elevated in full, the system's session
  // and logon.
  EXPECT_EQ(created.integrity_level, 0x4000u);
  EXPECT_EQ(created.token_elevated, 1u);
  EXPECT_EQ(created.elevation_type, 2u);
  EXPECT_EQ(created.session_id, 0u);
  EXPECT_EQ(created.authentication_id, 0x3E7u);
  // The token's unique id and the start key its task's start names.
  EXPECT_EQ(created.primary_token_id.low, ticks);
  EXPECT_EQ(created.primary_token_id.high, static_cast<uint64_t>(child));
  EXPECT_EQ(created.process_start_key,
            winemu::ProcessStartKeyOf(static_cast<winemu::DWORD>(child), ticks));
  EXPECT_EQ(created.environment_block, winemu::kPeb64Address);
  EXPECT_EQ(created.process_parameters, winemu::kParameters64Address);
  // The thread that forked it (posix_spawn clones from the calling one).
  EXPECT_EQ(created.creating_thread_id, spawner.load());
  EXPECT_EQ(created.creating_process_id, static_cast<uint32_t>(getpid()));
  // The image file the exec opened: read, not deleted, its birth and id.
  struct statx file {};
  ASSERT_EQ(statx(AT_FDCWD, (tools_ + "/sh").c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &file),
            0);
  EXPECT_EQ(created.file_object_flags, wire::kFileObjectReadAccess);
  if ((file.stx_mask & STATX_BTIME) != 0) {
    EXPECT_EQ(created.image_file_creation_time,
              winemu::kFileTimeUnixEpoch + static_cast<uint64_t>(file.stx_btime.tv_sec) * 10000000 +
                  file.stx_btime.tv_nsec / 100);
  }
  uint64_t file_id = 0;
  std::memcpy(&file_id, created.file_identity.file_id, sizeof file_id);
  EXPECT_EQ(file_id, file.stx_ino);
  EXPECT_EQ(created.file_identity.file_reference, file.stx_ino);

  // A process found running, looked up as the driver does one it was not
  // told of, has the same facts as the entered one.
  ProcessObject entered;
  ASSERT_EQ(PsLookupProcessByProcessId(child, &entered), STATUS_SUCCESS);
  RemoveInjectedProcess(child);
  ProcessObject found;
  ASSERT_EQ(PsLookupProcessByProcessId(child, &found), STATUS_SUCCESS);
  ExpectSameProcessFacts(*found, *entered);
  InjectProcess(*entered);

  ASSERT_EQ(write(gate[1], "\n", 1), 1);
  close(std::exchange(release.fd, -1));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(PumpUntil([&] { return Find(child, false) != nullptr; }));
  const wire::ProcessBody ended = Find(child, false)->body;
  EXPECT_EQ(ended.exit_status, 3u);
  // The exit's own task, and its own time: before the host read it (the
  // clock stands still, so the time of the read is the clock's).
  EXPECT_EQ(ended.creating_thread_id, static_cast<uint32_t>(child));
  EXPECT_LT(ended.exit_time, clock_at_exit);
  EXPECT_GT(ended.exit_time, clock_at_exit - 60ull * 10000000);
}

// An image no name reaches any more (unlinked after it was opened, run by
// its descriptor) is deleted in its creation's file-object flags.
TEST_P(LiveProcessFactsTest, AnImageRunByTheDescriptorOfAnUnlinkedFileIsDeleted) {
  if (!StartHost()) GTEST_SKIP() << skip_reason_;
  const std::string path = tools_ + "/gone";
  std::filesystem::copy_file("/bin/true", path);
  const int image = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(image, 0);
  ASSERT_EQ(unlink(path.c_str()), 0);
  const pid_t child = fork();
  if (child == 0) {
    char* argv[] = {const_cast<char*>("gone"), nullptr};
    fexecve(image, argv, environ);
    _exit(101);
  }
  close(image);
  ASSERT_GT(child, 0);
  // The exec waits for the verdict the pump gives.
  ASSERT_TRUE(PumpUntil([&] { return Find(child, true) != nullptr; }));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(Find(child, true)->body.file_object_flags & wire::kFileObjectDeleted, 0u);
}

INSTANTIATE_TEST_SUITE_P(Feeds, LiveProcessFactsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Bpf") : std::string("Fallback");
                         });

}  // namespace
