// Tier-2: the road of a process creation from the driver host over the real
// sockets through the synchronous manager, the "events" handler and a
// decision handler to the driver's verdict, and on to the `ProcessEvent`
// the kernel-message thread hands to the events intake after the creation
// was entered into the process cache; and the trace sessions' Kernel-Process
// provider, which follows this road while it is registered.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Kernel/WinDriver/process/process_notify.h"
#include "driverlink/driver_link_test_util.h"
#include "driverlink/translation/events_intake_test_util.h"
#include "driverlink/translation/kernel_messages.h"
#include "driverlink/translation/process_events.h"
#include "testing/wait_for.h"
#include "winemu/etw/etw.h"
#include "winemu/etw/kernel_process_feed.h"
#include "winemu/etw/kernel_process_provider.h"

extern char** environ;

namespace {

using kernelemu::STATUS_SUCCESS;
using kernelemu::STATUS_VIRUS_INFECTED;

class ProcessRoadTest : public tktest::DriverLinkFixture {
 protected:
  void TearDown() override {
    decider_.Open();
    if (registered_) Kernel::UnregisterProcessMessages(&events_);
    Kernel::StopKernelMessageThread(&events_);
    DriverLinkFixture::TearDown();
  }

  // The events feature's process messages and a decision handler, as the
  // features register them.
  void RegisterHandlers() {
    intake_.AnswerCacheWith(kStatusSuccess);
    Kernel::StartKernelMessageThread(&events_);
    ASSERT_EQ(Kernel::RegisterProcessMessages(&events_), kStatusSuccess);
    registered_ = true;
    RegisterCreationDecider(&decider_, &decider_id_);
  }

  std::shared_ptr<ProcessEvent> WaitForProcessEvent(uint32_t pid) {
    std::shared_ptr<ProcessEvent> found;
    (void)intake_.WaitFor([&](const std::vector<tktest::RecordingIntake::Delivery>& delivered) {
      for (const auto& delivery : delivered) {
        auto process = std::dynamic_pointer_cast<ProcessEvent>(delivery.event);
        if (process && process->GetPid() == pid) found = process;
      }
      return found != nullptr;
    });
    return found;
  }

  Kernel::KernelMessageContext events_;
  tktest::RecordingIntake intake_;
  bool registered_ = false;
  tktest::CreationDecider decider_;
  KernelComms::HandlerId decider_id_{};
};

TEST_F(ProcessRoadTest, ProcessCreationsAreDecidedByThePreCallbacks) {
  (void)Configure(Connected());
  RegisterHandlers();
  struct Case {
    const char16_t* image;
    kernelemu::NTSTATUS expected;
  } cases[] = {{u"tool.exe", STATUS_SUCCESS}, {u"blocked-tool.exe", STATUS_VIRUS_INFECTED}};
  uint32_t pid = 1000;
  for (const Case& c : cases) {
    EXPECT_EQ(CreateAsync(pid, c.image).get(), c.expected) << std::string(c.image, c.image + 3);
    pid += 4;
  }
  // The allowed creation became a ProcessEvent: the record built for the
  // verdict, entered into the cache first and handed on by the
  // kernel-message thread.
  auto event = WaitForProcessEvent(1000);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->GetOpcode(), 1);
  EXPECT_EQ(event->GetProcessName(), u"tool.exe");
  EXPECT_EQ(event->GetCommandLine(), u"tool.exe -x");
  EXPECT_EQ(event->GetPpid(), 4u);
  const std::vector<std::shared_ptr<ProcessEvent>> cached = intake_.Cached();
  ASSERT_FALSE(cached.empty());
  EXPECT_EQ(cached.front()->GetPid(), 1000u);
}

// A real-time trace session with the Kernel-Process provider enabled, as
// the events feature's session enables it; it keeps each record's id,
// start key and leading payload fields.
class KernelProcessSession {
 public:
  struct Seen {
    uint16_t id = 0;
    uint64_t startKey = 0;
    uint32_t pid = 0;        // the payload's ProcessID
    uint64_t sequence = 0;   // a start's ProcessSequenceNumber
    uint64_t times[2] = {};  // a start's CreateTime; a stop's CreateTime and ExitTime
    uint32_t parent = 0;     // a start's ParentProcessID
    uint32_t exitCode = 0;   // a stop's
  };

  KernelProcessSession() {
    const std::string text = "tk-road-kproc-" + std::to_string(getpid());
    name_.assign(text.begin(), text.end());
    props_.header.Wnode.BufferSize = sizeof props_;
    props_.header.LogFileMode = winemu::EVENT_TRACE_REAL_TIME_MODE;
    props_.header.LoggerNameOffset = sizeof(winemu::EVENT_TRACE_PROPERTIES);
    winemu::TRACEHANDLE session = 0;
    EXPECT_EQ(winemu::StartTraceW(&session, name_.c_str(), &props_.header), 0u);
    winemu::EVENT_TRACE_LOGFILEW log{};
    log.LoggerName = name_.data();
    log.ProcessTraceMode =
        winemu::PROCESS_TRACE_MODE_EVENT_RECORD | winemu::PROCESS_TRACE_MODE_REAL_TIME;
    log.EventRecordCallback = &KernelProcessSession::Record;
    log.Context = this;
    consumer_ = winemu::OpenTraceW(&log);
    EXPECT_NE(consumer_, winemu::INVALID_PROCESSTRACE_HANDLE);
    reader_ = std::thread([this] { (void)winemu::ProcessTrace(&consumer_, 1, nullptr, nullptr); });
    EXPECT_EQ(winemu::EnableTraceEx(&winemu::kKernelProcessProvider, nullptr, session, 1, 4, 0x50,
                                    0, winemu::EVENT_ENABLE_PROPERTY_PROCESS_START_KEY, nullptr),
              0u);
  }
  ~KernelProcessSession() {
    (void)winemu::ControlTraceW(0, name_.c_str(), &props_.header, winemu::EVENT_TRACE_CONTROL_STOP);
    if (reader_.joinable()) reader_.join();
    (void)winemu::CloseTrace(consumer_);
  }

  bool WaitFor(uint16_t id, uint32_t pid, Seen* out) {
    std::unique_lock guard(lock_);
    return cv_.wait_for(guard, std::chrono::seconds(30), [&] {
      for (const Seen& seen : seen_) {
        if (seen.id == id && seen.pid == pid) {
          *out = seen;
          return true;
        }
      }
      return false;
    });
  }

 private:
  template <typename T>
  static T At(const winemu::EVENT_RECORD* record, size_t offset) {
    T value{};
    if (offset + sizeof value <= record->UserDataLength) {
      std::memcpy(&value, static_cast<const char*>(record->UserData) + offset, sizeof value);
    }
    return value;
  }
  static void Record(winemu::EVENT_RECORD* record) {
    auto* self = static_cast<KernelProcessSession*>(record->UserContext);
    Seen seen;
    seen.id = record->EventHeader.EventDescriptor.Id;
    for (uint16_t i = 0; i < record->ExtendedDataCount; ++i) {
      const auto& item = record->ExtendedData[i];
      if (item.ExtType == winemu::EVENT_HEADER_EXT_TYPE_PROCESS_START_KEY) {
        std::memcpy(&seen.startKey, reinterpret_cast<const void*>(item.DataPtr), 8);
      }
    }
    seen.pid = At<uint32_t>(record, 0);
    if (seen.id == 1) {
      seen.sequence = At<uint64_t>(record, 4);
      seen.times[0] = At<uint64_t>(record, 12);
      seen.parent = At<uint32_t>(record, 20);
    } else if (seen.id == 2) {
      seen.times[0] = At<uint64_t>(record, 4);
      seen.times[1] = At<uint64_t>(record, 12);
      seen.exitCode = At<uint32_t>(record, 20);
    }
    std::lock_guard guard(self->lock_);
    self->seen_.push_back(seen);
    self->cv_.notify_all();
  }

  std::u16string name_;
  struct {
    winemu::EVENT_TRACE_PROPERTIES header{};
    char16_t name[48] = {};
  } props_;
  winemu::TRACEHANDLE consumer_ = winemu::INVALID_PROCESSTRACE_HANDLE;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// The provider's starts and stops are the driver's creations and exits,
// with the driver's key, times, parent and exit code, while the road is
// registered; before and after it the provider has its own source.
TEST_F(ProcessRoadTest, TheKernelProcessProviderFollowsTheDriversCreationsAndExits) {
  winemu::EtwResetForTesting();
  EXPECT_FALSE(winemu::KernelProcessNoticesOn());
  (void)Configure(Connected());
  RegisterHandlers();
  EXPECT_TRUE(winemu::KernelProcessNoticesOn());
  {
    KernelProcessSession session;
    EXPECT_TRUE(winemu::KernelProcessFeedRunning()) << "runs on the road, root or not";
    constexpr uint64_t kPid = 2000;
    constexpr uint64_t kKey = 0x0123000000000777ull;
    kernelemu::ProcessFacts facts;
    facts.process_id = kPid;
    facts.start_key = kKey;
    facts.create_time = winemu::GetSystemTimeAsFileTime();
    facts.image_path = u"\\Device\\HarddiskVolume3\\road-tool.exe";
    kernelemu::CreateNotice notice;
    notice.parent_process_id = 4;
    notice.image_file_name = facts.image_path;
    notice.command_line = u"road-tool.exe";
    ASSERT_EQ(host_.InjectProcessCreate(facts, notice), STATUS_SUCCESS);
    KernelProcessSession::Seen start;
    ASSERT_TRUE(session.WaitFor(1, kPid, &start));
    EXPECT_EQ(start.startKey, kKey);
    EXPECT_EQ(start.sequence, kKey);
    EXPECT_EQ(start.times[0], facts.create_time);
    EXPECT_EQ(start.parent, 4u);

    host_.InjectProcessExit(kPid, 7);
    KernelProcessSession::Seen stop;
    ASSERT_TRUE(session.WaitFor(2, kPid, &stop));
    EXPECT_EQ(stop.startKey, kKey);
    EXPECT_EQ(stop.times[0], facts.create_time);
    EXPECT_NE(stop.times[1], 0u);
    EXPECT_EQ(stop.exitCode, 7u);

    // A process older than the road: its stop has the key the process
    // cache holds for it (an exit's body has none).
    constexpr uint64_t kOldPid = 3000;
    constexpr uint64_t kOldKey = 0x0123000000000555ull;
    kernelemu::ProcessFacts old;
    old.process_id = kOldPid;
    old.create_time = facts.create_time - 10000000;
    old.image_path = u"\\Device\\HarddiskVolume3\\old-tool.exe";
    intake_.AnswerStartKey(kOldPid, old.create_time, kOldKey);
    kernelemu::InjectProcess(old);
    ASSERT_TRUE(windriver::EnterRunningProcess(windriver::ReadRunningProcess(kOldPid)));
    host_.InjectProcessExit(kOldPid, 1);
    ASSERT_TRUE(session.WaitFor(2, kOldPid, &stop));
    EXPECT_EQ(stop.startKey, kOldKey);
    EXPECT_EQ(stop.times[0], old.create_time);
    EXPECT_EQ(stop.exitCode, 1u);
  }
  Kernel::UnregisterProcessMessages(&events_);
  registered_ = false;
  EXPECT_FALSE(winemu::KernelProcessNoticesOn());
  winemu::EtwResetForTesting();
}

// Live, as root: a real process started after the agent, from a directory
// the host's exec watch holds (the process connector gives its fork and
// exit), becomes a creation with the facts of one found running (its token's
// integrity, elevation and unique id, its start key, its image file's
// birth, its environment block), and its start and end reach the
// Kernel-Process provider.
class LiveProcessRoadTest : public ProcessRoadTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the live feeds need root";
    ProcessRoadTest::SetUp();
  }
  driverhost::HostOptions HostOptionsForTest() override {
    tools_ = root_ + "/road-tools";
    std::filesystem::create_directories(tools_);
    std::filesystem::copy_file("/bin/sh", tools_ + "/sh");
    driverhost::HostOptions options;
    options.enumerate_running_processes = false;
    options.live_process_events = true;
    options.live_bpf_events = false;
    options.exec_watch_directories = {tools_};
    return options;
  }
  std::string tools_;
};

TEST_F(LiveProcessRoadTest, AProcessStartedAfterTheAgentHasTheFactsOfOneFoundRunning) {
  kernelemu::SetLiveProcessesVisible(true);
  winemu::EtwResetForTesting();
  PolicyKernel::KernelSettings settings = Connected();
  settings.imageAndProcessFileTimestamps = true;
  (void)Configure(settings);
  RegisterHandlers();
  KernelProcessSession session;
  // The watched shell waits for a line; a shell of the test's starts it
  // (the link answers the service's own children itself).
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const std::string inner = "'" + tools_ + "/sh' -c 'read x; exit 3'; exit $?";
  pid_t outer = 0;
  {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, gate[0], 0);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>(inner.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&outer, "/bin/sh", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  close(gate[0]);
  // However the test ends, the shells end with it.
  struct Release {
    int fd;
    pid_t child;
    ~Release() {
      if (fd >= 0) close(fd);
      int status = 0;
      if (child > 0) (void)waitpid(child, &status, 0);
    }
  } release{gate[1], outer};
  std::shared_ptr<ProcessEvent> created;
  ASSERT_TRUE(intake_.WaitFor([&](const std::vector<tktest::RecordingIntake::Delivery>& all) {
    for (const auto& delivery : all) {
      auto process = std::dynamic_pointer_cast<ProcessEvent>(delivery.event);
      if (process && process->GetOpcode() == 1 && process->HasPpid() &&
          process->GetPpid() == static_cast<uint32_t>(outer)) {
        created = process;
      }
    }
    return created != nullptr;
  }));
  const uint32_t pid = created->GetPid();
  // Read as a process found running once its exec is done.
  std::shared_ptr<ProcessEvent> running;
  ASSERT_TRUE(tktest::WaitFor([&] {
    return Kernel::BuildRunningProcessEvent(pid, running) != kStatusResponseOrResultIsPending;
  }));
  ASSERT_NE(running, nullptr);

  EXPECT_EQ(created->GetProcessIntegrityLevel(), "system");
  EXPECT_EQ(created->GetProcessIntegrityLevel(), running->GetProcessIntegrityLevel());
  EXPECT_TRUE(created->GetProcessIsElevated());
  EXPECT_EQ(created->GetProcessIsElevated(), running->GetProcessIsElevated());
  EXPECT_EQ(created->GetElevationType(), running->GetElevationType());
  ASSERT_TRUE(created->HasTokenProcUniqueLow() && running->HasTokenProcUniqueLow());
  EXPECT_EQ(created->GetTokenProcUniqueLow(), running->GetTokenProcUniqueLow());
  EXPECT_EQ(created->GetTokenProcUniqueHigh(), running->GetTokenProcUniqueHigh());
  EXPECT_EQ(created->GetTokenProcUniqueHigh(), static_cast<int64_t>(pid));
  ASSERT_TRUE(created->HasProcessStartKey());
  EXPECT_EQ(created->GetProcessStartKey(), running->GetProcessStartKey());
  EXPECT_EQ(created->GetPebBaseAddress(), running->GetPebBaseAddress());
  EXPECT_EQ(created->GetProcessStartupInfoLocationHint(),
            running->GetProcessStartupInfoLocationHint());
  EXPECT_NE(created->GetProcessStartupInfoLocationHint(), 0u);
  EXPECT_EQ(created->HasRelativeFileCreationTime(), running->HasRelativeFileCreationTime());
  EXPECT_FALSE(created->HasDefenseEvasions());

  // Its start and, once it ends, its stop reach the provider with its key.
  KernelProcessSession::Seen start;
  ASSERT_TRUE(session.WaitFor(1, pid, &start));
  EXPECT_EQ(start.startKey, static_cast<uint64_t>(created->GetProcessStartKey()));
  ASSERT_EQ(write(gate[1], "\n", 1), 1);
  close(std::exchange(release.fd, -1));
  int status = 0;
  ASSERT_EQ(waitpid(std::exchange(release.child, 0), &status, 0), outer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  KernelProcessSession::Seen stop;
  ASSERT_TRUE(session.WaitFor(2, pid, &stop));
  EXPECT_EQ(stop.startKey, start.startKey);
  EXPECT_EQ(stop.exitCode, 3u);
  Kernel::UnregisterProcessMessages(&events_);
  registered_ = false;
  winemu::EtwResetForTesting();
}

// What a pre-callback leaves for after the answer runs once the driver has
// its verdict (work run while the exec is held would wait here for an
// answer that cannot come), and the record the "events" handler placed in
// the queue quietly still reaches the intake: its thread is woken after
// the answer.
struct AfterAnswerProbe {
  std::mutex lock;
  std::condition_variable cv;
  bool answered = false;
  bool ran = false;
  bool sawAnswer = false;

  static NimboStatus Pre(void* context, KernelComms::SyncMessageArgs* args, void** /*out*/) {
    auto* self = static_cast<AfterAnswerProbe*>(context);
    args->verdict = 1;
    if (args->afterAnswer == nullptr) return kStatusSuccess;
    args->afterAnswer->push_back([self] {
      std::unique_lock guard(self->lock);
      self->sawAnswer =
          self->cv.wait_for(guard, std::chrono::seconds(30), [self] { return self->answered; });
      self->ran = true;
      self->cv.notify_all();
    });
    return kStatusSuccess;
  }
};

TEST_F(ProcessRoadTest, WorkForAfterTheAnswerRunsOnceTheExecIsAnswered) {
  (void)Configure(Connected());
  RegisterHandlers();
  AfterAnswerProbe probe;
  KernelComms::SyncHandlerDescription description;
  description.type = wire::SYNC_PROCESS;
  description.context = &probe;
  description.preCallback = &AfterAnswerProbe::Pre;
  description.enabled = true;
  description.quick = true;
  description.name = "probe";
  KernelComms::HandlerId probe_id{};
  ASSERT_EQ(KernelComms::SyncKernelMessageManager::RegisterHandler(wire::SYNC_PROCESS, &description,
                                                                   &probe_id),
            kStatusSuccess);
  EXPECT_EQ(CreateAsync(2000, u"tool.exe").get(), STATUS_SUCCESS);
  {
    std::unique_lock guard(probe.lock);
    probe.answered = true;
    probe.cv.notify_all();
    ASSERT_TRUE(probe.cv.wait_for(guard, std::chrono::seconds(30), [&] { return probe.ran; }));
  }
  EXPECT_TRUE(probe.sawAnswer);
  auto event = WaitForProcessEvent(2000);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->GetProcessName(), u"tool.exe");
  EXPECT_EQ(KernelComms::SyncKernelMessageManager::UnregisterHandler(wire::SYNC_PROCESS, probe_id),
            kStatusSuccess);
}

}  // namespace
