// Live, as root: the kernel feature starts the real driver host program
// (which watches a directory for executions), the process event source is
// configured as the events configuration does it, and a real program
// started from that directory becomes a process document in the file
// output, with its executable, its parent and its identity.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/time/cron.h"
#include "driverlink/driver_state.h"
#include "driverlink/kernel_feature.h"
#include "driverlink/translation/process_events.h"
#include "eventlib/categoriser/event_updater.h"
#include "events/queue/process_image_facts.h"
#include "events/queue/queue_test_util.h"
#include "events/queue/queue_thread.h"
#include "events/sources/process/process_event_source.h"
#include "events/state/events_hooks_test_util.h"
#include "platform/hashing/hash.h"
#include "policy/apply/policy_response.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/ipc/filter_port.h"
#include "winemu/system/services/driver_service.h"

extern char** environ;

namespace {

using Events::Sources::ProcessEventSource;

class ProcessEventSourceLiveTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    if (geteuid() != 0) {
      GTEST_SKIP() << "the driver host's execution feed needs root (fanotify permission events)";
    }
    live_ = true;
    ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
    ASSERT_EQ(Cron::GetInstance()->Start(), kStatusSuccess);
    watch_ = root_ + "/exec-watch";
    std::filesystem::create_directories(watch_);
    std::filesystem::create_directories(root_ + "/run");
    std::filesystem::copy_file("/bin/true", watch_ + "/live-source-tool");
    winemu::SetDriverServiceImage(
        Highreed::kDriverServiceName,
        {TK_DRIVER_HOST_PATH, root_ + "/run", {"--exec-watch", watch_, "--no-enumerate"}});
    output_ = std::make_unique<tktest::FileOutput>();
    ASSERT_EQ(output_->status(), kStatusSuccess);
    state_.output = &output_->context();
    state_.sourcesRunning.store(1);
    state_.settings.effectiveSourceWord.store(Events::kEventBitProcess);
    state_.upper = Events::CpuLimitedLayer();
    // The queue runs the process source's own enrichment, and the images'
    // digests are read as the program reads them.
    enrich_.Install(state_, [this](const std::shared_ptr<Event>& event) {
      if (event->EventType != ProcessEvent::kEventType) return kStatusSuccess;
      // A test that holds the tool's creations back has each one enriched
      // only once its shell (and so the tool) has ended.
      const auto& process = static_cast<const ProcessEvent&>(*event);
      if (hold_until_ended_.load() && process.HasOpcode() && process.GetOpcode() == 1 &&
          process.HasProcessPath() &&
          process.GetProcessPath().find(u"live-source-tool") != WString::npos) {
        (void)tktest::WaitFor([this] { return runs_ended_.load(); });
      }
      Events::Cache::ProcessCachePtr entry;
      return ProcessEventSource::EnrichEvent(state_, cache_.cache(), event, entry);
    });
    state_.imageFacts = EventsCache::FileImageFacts();
    state_.settings.hashSha256.store(true);
    cache_.Install(state_);
  }
  void TearDown() override {
    if (live_) {
      (void)ProcessEventSource(state_, cache_.cache()).Stop();
      (void)QueueThread::Stop(state_);
      Highreed::Stop();
      output_.reset();
      Cron::Teardown();
      winemu::SetKernelObjectDirectory("");
    }
    SandboxFixture::TearDown();
  }

  // Runs the program from a shell (events of the service's own children
  // are ignored, so the shell is the parent), in `directory` when one is
  // given.
  static int Run(const std::string& path, const std::string& argument, pid_t& child,
                 const std::string& directory = "") {
    const std::string script = (directory.empty() ? "" : "cd '" + directory + "' && ") + "'" +
                               path + "' " + argument + "; exit $?";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>(script.c_str()), nullptr};
    if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The first output line holding `text` (empty after 60 s without one).
  std::string WaitForDocument(const std::string& text) {
    std::string found;
    (void)tktest::WaitFor(
        [&] {
          for (const std::string& line : output_->Lines()) {
            if (line.find(text) != std::string::npos) {
              found = line;
              return true;
            }
          }
          return false;
        },
        {std::chrono::seconds(60), std::chrono::milliseconds(10)});
    return found;
  }

  // The output lines holding both texts, once there are `count` of them
  // (fewer after 60 s).
  std::vector<std::string> WaitForDocuments(const std::string& text, const std::string& also,
                                            size_t count) {
    std::vector<std::string> found;
    (void)tktest::WaitFor(
        [&] {
          found.clear();
          for (const std::string& line : output_->Lines()) {
            if (line.find(text) != std::string::npos && line.find(also) != std::string::npos) {
              found.push_back(line);
            }
          }
          return found.size() >= count;
        },
        {std::chrono::seconds(60), std::chrono::milliseconds(10)});
    return found;
  }

  // Connects the driver and starts the queue, as the events feature does;
  // skips the test where the driver host cannot start (no fanotify
  // permission events).
  void ConnectAndStartQueue() {
    PolicyKernel::KernelSettings settings;
    settings.connect = true;
    settings.process = true;
    Quorvel::QuorvelMap response;
    ASSERT_EQ(Highreed::ConfigureKernel(&settings, response), kStatusSuccess);
    if (Response::GetActionStatus(response, Response::kConnectKernel) != "success") {
      GTEST_SKIP() << "the driver host did not start here (no fanotify permission events?)";
    }
    ASSERT_EQ(QueueThread::Start(state_), kStatusSuccess);
  }

  // ConnectAndStartQueue, then the process source.
  void StartProcessSource() {
    ConnectAndStartQueue();
    if (HasFatalFailure() || IsSkipped()) return;
    Events::SourceSettings sources;
    sources.requestedWord = Events::SourceMask(Events::kSourceProcess);
    Events::SourceStateReport report;
    report.effectiveWord = sources.requestedWord;
    ASSERT_EQ(ProcessEventSource(state_, cache_.cache()).Configure(sources, report),
              kStatusSuccess);
  }

  bool live_ = false;
  std::atomic<bool> hold_until_ended_{false};
  std::atomic<bool> runs_ended_{true};
  std::string watch_;
  Events::EventsPluginState state_;
  tktest::EnrichmentFunction enrich_;
  tktest::StandInProcessCache cache_;
  std::unique_ptr<tktest::FileOutput> output_;
};

TEST_F(ProcessEventSourceLiveTest, ARealProcessBecomesAProcessDocument) {
  ASSERT_NO_FATAL_FAILURE(StartProcessSource());
  if (IsSkipped()) return;

  pid_t shell = 0;
  ASSERT_EQ(Run(watch_ + "/live-source-tool", "--live-mark 'two words'", shell), 0);
  const std::string document =
      WaitForDocument(R"("executable":"C:\\exec-watch\\live-source-tool")");
  ASSERT_FALSE(document.empty()) << "no process document for the started program";
  EXPECT_NE(document.find(R"("action":["start"])"), std::string::npos) << document;
  // The shell that started it is its parent.
  EXPECT_NE(document.find(R"("parent":{)"), std::string::npos) << document;
  EXPECT_NE(document.find("\"pid\":" + std::to_string(shell) + "}"), std::string::npos) << document;
  // The cache knows the process under the identity the document carries.
  EXPECT_NE(document.find(R"("entity_id":")"), std::string::npos) << document;
  // The exec's own arguments, the user of its token and its image's digest.
  EXPECT_NE(document.find(R"(--live-mark \"two words\")"), std::string::npos) << document;
  EXPECT_NE(document.find(R"("user":{)"), std::string::npos) << document;
  EXPECT_NE(document.find(R"("id":"S-1-5-)"), std::string::npos) << document;
  FileHashes digest;
  ASSERT_EQ(Hash::HashBuffer("", 0, &digest, false, false, true), kStatusSuccess);
  std::ifstream image(watch_ + "/live-source-tool", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(image)), {});
  ASSERT_EQ(Hash::HashBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), &digest, false,
                             false, true),
            kStatusSuccess);
  EXPECT_NE(document.find("\"sha256\":\"" + digest.sha256 + "\""), std::string::npos) << document;
}

// A program that ends at once still has the directory it ran in in its
// start's document: read while its exec waited for its answer, not from the
// process once its document is built (by then it has gone). Held back until
// it has ended, each start is enriched too late for any read of the
// process; a burst of short runs has each of them end about when its
// document is built.
TEST_F(ProcessEventSourceLiveTest, AProgramThatHasEndedKeepsItsWorkingDirectory) {
  ASSERT_NO_FATAL_FAILURE(StartProcessSource());
  if (IsSkipped()) return;

  const struct {
    const char* what;
    const char* directory;  // below the sandbox's root, C:
    const char* expected;   // as the document writes it
    bool hold_until_ended;
    int runs;
  } cases[] = {
      {"ended before its document is built", "ended here", R"(C:\\ended here\\)", true, 5},
      {"a burst of short runs", "burst", R"(C:\\burst\\)", false, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string directory = root_ + "/" + c.directory;
    std::filesystem::create_directories(directory);
    hold_until_ended_.store(c.hold_until_ended);
    const std::string mark = std::string("cwd-") + c.directory[0] + "-";
    for (int run = 0; run < c.runs; ++run) {
      runs_ended_.store(!c.hold_until_ended);
      pid_t shell = 0;
      ASSERT_EQ(Run(watch_ + "/live-source-tool", "'" + mark + std::to_string(run) + "-end'", shell,
                    directory),
                0);
      runs_ended_.store(true);
    }
    // One start document per run, each with its directory.
    const std::vector<std::string> starts =
        WaitForDocuments(mark, R"("action":["start"])", static_cast<size_t>(c.runs));
    const int started = static_cast<int>(starts.size());
    const std::string expected = std::string(R"("working_directory":")") + c.expected + "\"";
    int carrying = 0;
    std::string without;  // the first document without it
    for (const std::string& line : starts) {
      if (line.find(expected) != std::string::npos) {
        ++carrying;
      } else if (without.empty()) {
        without = line;
      }
    }
    EXPECT_EQ(started, c.runs);
    EXPECT_EQ(carrying, started) << "the first without it: " << without;
  }
  hold_until_ended_.store(false);
}

// A process that ran before the source started is reported as running,
// with its command line and user.
TEST_F(ProcessEventSourceLiveTest, AProcessRunningBeforeTheStartIsReported) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndStartQueue());
  if (IsSkipped()) return;
  // Only the oldest process with an image and a command line is delivered;
  // the machine's others are not this test's business.
  size_t reported = 0;
  uint32_t chosen = 0;
  Events::Sources::ProcessRuntime().reportRunningOverride =
      [&](std::vector<std::shared_ptr<ProcessEvent>>& out) {
        std::vector<std::shared_ptr<ProcessEvent>> all;
        const NimboStatus built = Kernel::BuildRunningProcessEvents(all);
        reported = all.size();
        for (std::shared_ptr<ProcessEvent>& event : all) {
          if (!event->HasProcessPath() || !event->HasCommandLine()) continue;
          chosen = event->GetPid();
          out.push_back(std::move(event));
          break;
        }
        return built;
      };
  Events::SourceSettings sources;
  sources.requestedWord = Events::SourceMask(Events::kSourceProcess);
  Events::SourceStateReport report;
  report.effectiveWord = sources.requestedWord;
  const NimboStatus configured =
      ProcessEventSource(state_, cache_.cache()).Configure(sources, report);
  Events::Sources::ProcessRuntime().reportRunningOverride = nullptr;
  ASSERT_EQ(configured, kStatusSuccess);
  EXPECT_GT(reported, 1u);
  ASSERT_NE(chosen, 0u);
  const std::string document = WaitForDocument(R"("already_running")");
  ASSERT_FALSE(document.empty()) << "no document for the running process " << chosen;
  const std::string pid = "\"pid\":" + std::to_string(chosen);
  EXPECT_TRUE(document.find(pid + ",") != std::string::npos ||
              document.find(pid + "}") != std::string::npos)
      << document;
  EXPECT_NE(document.find(R"("command_line":")"), std::string::npos) << document;
  EXPECT_NE(document.find(R"("user":{)"), std::string::npos) << document;
}

// A process of which no creation came is told from the host's list while it
// runs: its image, parent and start, as an "already running" event; once it
// has ended, nothing.
TEST(RunningProcessEvent, ALiveProcessIsToldFromTheHostAndAnEndedOneIsNot) {
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  std::shared_ptr<ProcessEvent> event;
  // The child's image is sleep once its exec has run.
  ASSERT_TRUE(tktest::WaitFor([&] {
    event.reset();
    return Kernel::BuildRunningProcessEvent(static_cast<uint32_t>(child), event) ==
               kStatusSuccess &&
           event != nullptr && event->HasProcessPath() &&
           event->GetProcessPath().find(u"sleep") != WString::npos;
  }));
  EXPECT_EQ(event->GetPid(), static_cast<uint32_t>(child));
  EXPECT_EQ(event->GetPpid(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(event->GetOpcode(), 3);
  EXPECT_TRUE(event->HasCreationTime());
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  std::shared_ptr<ProcessEvent> ended;
  EXPECT_NE(Kernel::BuildRunningProcessEvent(static_cast<uint32_t>(child), ended), kStatusSuccess);
  std::shared_ptr<ProcessEvent> own;
  EXPECT_EQ(Kernel::BuildRunningProcessEvent(static_cast<uint32_t>(getpid()), own),
            kStatusInvalidParameter);
}

}  // namespace
