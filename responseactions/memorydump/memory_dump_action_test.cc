// The "memory-dump" action end to end: process dumps of real children, raw
// and kernel dumps through the driver host running in this process (its
// real port, the service's real handles), the user-mode fallback, cancel,
// stop, too little space and the resume of saved states.
#include "responseactions/memorydump/memory_dump_action.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/KernelEmu/kernel_dumps.h"
#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/WinDriver/port/commands.h"
#include "core/logging/log_capture_test_util.h"
#include "core/time/cron.h"
#include "driverlink/completion_port.h"
#include "driverlink/driver_state.h"
#include "driverlink/kernel_feature.h"
#include "platform/api_utils.h"
#include "platform/install_layout.h"
#include "platform/process/process_test_util.h"
#include "policy/sections/detection/kernel_settings.h"
#include "policy/sections/operation/qa_section.h"
#include "responseactions/feature_state.h"
#include "responseactions/process/process_operation.h"
#include "responseactions/response_actions_test_util.h"
#include "responseactions/transaction.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/ipc/filter_port.h"
#include "winemu/processes/crashes/minidump.h"

namespace {

namespace Memorydump = ResponseActions::Memorydump;
constexpr uint64_t kGiB = 1073741824ull;

// The free space the volume seems to have: enough, too little for any
// bytes a dump needs, or none at all (below the thresholds even for 0).
enum class Space { kEnough, kTooLittle, kNone };
std::atomic<Space> g_space{Space::kEnough};
bool LowWhenAsked(uint64_t needed) {
  const Space space = g_space.load();
  return space == Space::kNone || (space == Space::kTooLittle && needed > 0);
}
class AskedDiskSpace final : public ResponseActions::DiskSpace {
 public:
  bool IsLow(uint64_t needed_bytes) override { return LowWhenAsked(needed_bytes); }
};

// Holds every memory copy of a dump until released; tells when a dump
// reached its first copy.
struct CopyGate {
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  void Pass() {
    entered.store(true);
    (void)tktest::WaitFor([this] { return released.load(); }, std::chrono::seconds(60));
  }
  void Reset() {
    entered.store(false);
    released.store(false);
  }
};

// The state of a driver's copy hook, shared with the hook: the driver's
// copy may still be inside the hook when the test or its worker has given
// up on the dump.
struct HeldCopy {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<int> inside{0};
};

// Holds every physical copy until `copy` is released.
void HoldPhysicalCopies(const std::shared_ptr<HeldCopy>& copy) {
  kernelemu::SetPhysicalCopyHook([copy](uint64_t) {
    ++copy->inside;
    copy->entered.store(true);
    (void)tktest::WaitFor([&] { return copy->release.load(); }, std::chrono::seconds(60));
    --copy->inside;
  });
}

class MemoryDumpTest : public tkprobe::FeatureFixture {
 protected:
  void SetUp() override {
    FeatureFixture::SetUp();
    ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
    ASSERT_EQ(Cron::GetInstance()->Start(), kStatusSuccess);
    g_space.store(Space::kEnough);
    (void)ResponseActions::SetDiskSpace(std::make_shared<AskedDiskSpace>());
  }
  void TearDown() override {
    gate_.released.store(true);
    kernelemu::SetPhysicalCopyHook(nullptr);
    winemu::SetMiniDumpCopyHookForTesting(nullptr);
    StopDumpFeature();
    StopDriver();
    (void)ResponseActions::SetDiskSpace(nullptr);
    QA::Published().simulateDriverNotLoaded.store(false);
    QA::Published().liveDumpRequestCompletionDelayMs.store(0);
    QA::Published().kernelLiveDumpReturnStatus.store(0);
    kernelemu::ResetMissingRoutines();
    Cron::Teardown();
    FeatureFixture::TearDown();
  }

  // The driver host in this process, and the kernel feature connected to it.
  void StartDriver() {
    kernelemu::ResetKernelState();
    kernelemu::ClearInjectedProcesses();
    kernelemu::SetLiveProcessesVisible(false);
    kernelemu::ResetMissingRoutines();
    for (const char* routine : missing_routines_) kernelemu::SetRoutineMissing(routine, true);
    windriver::ResetCommandState();
    Highreed::State().stopping = false;
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    ASSERT_EQ(host_.Start(options), kernelemu::STATUS_SUCCESS);
    winemu::SetKernelObjectDirectory(root_);
    host_started_ = true;
    PolicyKernel::KernelSettings settings;
    settings.connect = true;
    settings.process = false;
    Quorvel::QuorvelMap response;
    ASSERT_EQ(Highreed::ConfigureKernel(&settings, response), kStatusSuccess);
    ASSERT_TRUE(tktest::WaitFor([] { return CompletionPort::Connected(); }));
  }
  void StopDriver() {
    if (!host_started_) return;
    Highreed::Stop();
    host_.Stop();
    kernelemu::ClearPhysicalMemory();
    kernelemu::ClearInjectedProcesses();
    kernelemu::SetLiveProcessesVisible(true);
    winemu::SetKernelObjectDirectory("");
    host_started_ = false;
  }
  // Physical memory of `total` bytes in one range over a sparse file, with
  // `unreadable` pages at its end.
  void SetMemory(uint64_t total, uint64_t unreadable = 0) {
    const std::string backing = root_ + "/physical.bin";
    std::filesystem::resize_file(
        (std::ofstream(backing, std::ios::binary), std::filesystem::path(backing)), total);
    std::vector<uint64_t> pages;
    for (uint64_t i = 0; i < unreadable; ++i) pages.push_back(total - (i + 1) * 4096);
    ASSERT_TRUE(kernelemu::SetPhysicalMemory(backing, {{0, total}}, pages));
  }

  void StartDumpFeature() {
    ASSERT_EQ(ResponseActions::Start(), kStatusSuccess);
    running_ = true;
    auto section = std::make_shared<PolicyConfig::ResponseActionsSection>();
    section->actionTimeoutSeconds = 1814400;
    section->memorydumpMaxPendingActions = 10;
    PolicyConfig::ArtifactMap artifacts;
    Quorvel::QuorvelMap response;
    ASSERT_EQ(ResponseActions::OnConfiguration(section, artifacts, response), kStatusSuccess);
  }
  void StopDumpFeature() {
    if (!running_) return;
    ResponseActions::Stop();
    Memorydump::Uninstall();
    running_ = false;
  }
  void RestartDumpFeature() {
    StopDumpFeature();
    ResponseActions::ResetForTesting();
    StartDumpFeature();
  }

  std::string NewId() { return "md-" + std::to_string(::getpid()) + "-" + std::to_string(++n_); }

  void Send(const std::string& id, const Memorydump::Request& request) {
    Memorydump::HandleAction("memory-dump", "c", id, NowSeconds(), request);
  }
  static Memorydump::Request Raw() { return {true, true, 0, ""}; }
  static Memorydump::Request Kernel() { return {true, false, 0, ""}; }
  static Memorydump::Request Process(uint64_t pid, std::string entity = "") {
    return {false, false, pid, std::move(entity)};
  }

  Quorvel::QuorvelMap ContentOf(const std::string& id) {
    std::vector<Quorvel::QuorvelMap> sent = sent_->For(id);
    EXPECT_EQ(sent.size(), 1u);
    Quorvel::QuorvelMap content;
    if (!sent.empty()) {
      (void)sent[0].GetMapByPath("EndpointActions.data.output.content", content);
    }
    return content;
  }
  std::string CodeOf(const std::string& id) {
    std::string code;
    (void)ContentOf(id).GetString("code", code);
    return code;
  }
  // The answer of one dump, waited for. A dump writes up to a GiB, which
  // on a busy disk beside a parallel suite takes far longer than the usual
  // bound (3 s alone, past 30 s in a loaded run).
  Quorvel::QuorvelMap Answer(const std::string& id) {
    EXPECT_TRUE(
        tktest::WaitFor([&] { return !sent_->For(id).empty(); }, std::chrono::seconds(150)));
    return ContentOf(id);
  }

  std::string DumpDirectory() {
    std::string path;
    EXPECT_TRUE(winemu::DosPathToLinux(InstallLib::GetResponseActionsDirectory(false), &path));
    return path + "/memorydump";
  }
  std::string TransactionPathOf(const std::string& id) {
    std::string path;
    EXPECT_TRUE(
        winemu::DosPathToLinux(ResponseActions::TransactionDirectory("memory-dump", id), &path));
    return path;
  }
  void WriteState(const std::string& id, const std::string& json) {
    std::filesystem::create_directories(TransactionPathOf(id));
    std::ofstream(TransactionPathOf(id) + "/state.json") << json;
  }

  // Process dumps wait at their first copy until the gate is released.
  void HoldProcessDumps() {
    gate_.Reset();
    winemu::SetMiniDumpCopyHookForTesting([this](uint64_t) { gate_.Pass(); });
  }
  bool Processing(const std::string& id) {
    std::vector<ResponseActions::ActionSummary> listed;
    (void)ResponseActions::ListActions(listed);
    for (const auto& a : listed) {
      if (a.id == id && a.state == "processing") return true;
    }
    return false;
  }
  // Stops the feature while a held dump runs, releasing the dump once the
  // stop is under way.
  void StopWhileHeld() {
    std::thread releaser([this] {
      (void)tktest::WaitFor([] { return ResponseActions::IsStopping(); });
      gate_.released.store(true);
    });
    StopDumpFeature();
    releaser.join();
  }
  std::string ProcessDumpOf(const std::string& id) {
    return DumpDirectory() + "/" + id + "_process.dmp";
  }

  // A test's manual clock, installed until the fixture goes: after
  // TearDown, so the cron pass and the feature's workers are stopped
  // before the clock they wait on is destroyed.
  std::optional<winemu::ScopedManualClock> manual_clock_;
  CopyGate gate_;
  driverhost::DriverHost host_;
  // The kernel routines the next driver start finds missing.
  std::vector<const char*> missing_routines_;
  bool host_started_ = false;
  bool running_ = false;
  int n_ = 0;
};

TEST_F(MemoryDumpTest, ParsingTakesTheThreeTypesExactly) {
  struct Case {
    const char* parameters;  // JSON, or null for none
    NimboStatus status;
    bool kernel, raw;
    uint64_t pid;
    const char* entity;
  };
  const Case cases[] = {
      {R"({"type":"raw"})", kStatusSuccess, true, true, 0, ""},
      {R"({"type":"kernel"})", kStatusSuccess, true, false, 0, ""},
      {R"({"type":"process","pid":42})", kStatusSuccess, false, false, 42, ""},
      {R"({"type":"process","entity_id":"e1"})", kStatusSuccess, false, false, 0, "e1"},
      {R"({"type":"process","pid":0,"entity_id":""})", kStatusSuccess, false, false, 0, ""},
      {R"({"type":"process"})", kStatusExternalFailure, false, false, 0, ""},
      {R"({"type":"Raw"})", kStatusExternalFailure, false, false, 0, ""},
      {R"({"type":"PROCESS","pid":1})", kStatusExternalFailure, false, false, 0, ""},
      {R"({"pid":1})", kStatusExternalFailure, false, false, 0, ""},
      {nullptr, kStatusExternalFailure, false, false, 0, ""},
  };
  for (const Case& c : cases) {
    Quorvel::QuorvelMap document;
    if (c.parameters != nullptr) {
      Quorvel::QuorvelMap parameters;
      ASSERT_EQ(parameters.FromJson(c.parameters, 0), kStatusSuccess);
      (void)document.SetMap("parameters", parameters);
    }
    Memorydump::Request got;
    got.pid = 99;
    EXPECT_EQ(Memorydump::ParseAction(document, "memory-dump", got), c.status) << c.parameters;
    EXPECT_EQ(got.kernel, c.kernel) << c.parameters;
    EXPECT_EQ(got.raw, c.raw) << c.parameters;
    EXPECT_EQ(got.pid, c.pid) << c.parameters;
    EXPECT_EQ(got.entityId, c.entity) << c.parameters;
  }
  Memorydump::Request got;
  Quorvel::QuorvelMap document;
  EXPECT_EQ(Memorydump::ParseAction(document, "memory-dumps", got), kStatusExternalFailure);
}

TEST_F(MemoryDumpTest, AProcessDumpOfARealChildIsWrittenAndTheOthersAreRefused) {
  tktest::SleepingChild child;
  StartDumpFeature();
  const std::string done = NewId(), self = NewId(), stale = NewId(), empty = NewId();
  Send(done, Process(child.pid()));
  Send(self, Process(static_cast<uint64_t>(::getpid())));
  // An entity id that names no process, with the pid of a live one: the
  // entity id decides.
  Send(stale, Process(child.pid(), "no-such-entity"));
  Send(empty, Process(0));
  const Quorvel::QuorvelMap content = Answer(done);
  std::string code, path;
  uint64_t size = 0;
  int64_t free_space = 0;
  (void)content.GetString("code", code);
  (void)content.GetString("path", path);
  (void)content.GetU64("file_size", size);
  (void)content.GetS64("disk_free_space", free_space);
  EXPECT_EQ(code, "ra_memory-dump_success_done");
  EXPECT_GT(size, 0u);
  EXPECT_GT(free_space, 0);
  EXPECT_TRUE(std::filesystem::exists(DumpDirectory() + "/" + done + "_process.dmp"));
  EXPECT_NE(path.find(done + "_process.dmp"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(DumpDirectory() + "/" + done + "_process.dmp"), size);
  // Only the owner may reach the dumps.
  const auto perms = std::filesystem::status(DumpDirectory()).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  ASSERT_TRUE(WaitForResponses(self));
  ASSERT_TRUE(WaitForResponses(stale));
  ASSERT_TRUE(WaitForResponses(empty));
  EXPECT_EQ(CodeOf(self), "ra_memory-dump_error_not-permitted");
  EXPECT_EQ(CodeOf(stale), "ra_memory-dump_error_not-found");
  EXPECT_EQ(CodeOf(empty), "ra_memory-dump_error_failure");
  EXPECT_FALSE(ContentOf(empty).HasKey("path")) << "a refusal at the start has its code alone";
  EXPECT_FALSE(std::filesystem::exists(DumpDirectory() + "/" + self + "_process.dmp"));
  EXPECT_FALSE(std::filesystem::exists(DumpDirectory() + "/" + stale + "_process.dmp"));
}

TEST_F(MemoryDumpTest, TheDriverCopiesThePhysicalMemoryIntoTheFile) {
  StartDriver();
  SetMemory(kGiB);
  StartDumpFeature();
  const std::string id = NewId();
  Send(id, Raw());
  const Quorvel::QuorvelMap content = Answer(id);
  std::string code;
  uint64_t total = 0, captured = 0;
  double ratio = 0;
  (void)content.GetString("code", code);
  (void)content.GetU64("total_memory_size", total);
  (void)content.GetU64("total_bytes_captured", captured);
  (void)content.GetDouble("success_ratio", ratio);
  EXPECT_EQ(code, "ra_memory-dump_success_done");
  EXPECT_EQ(total, kGiB);
  EXPECT_EQ(captured, kGiB);
  EXPECT_DOUBLE_EQ(ratio, 1.0);
  EXPECT_EQ(std::filesystem::file_size(DumpDirectory() + "/" + id + "_mem.raw"), kGiB);
  // Marked sparse: the gaps between the ranges take no room.
  const std::string dump = DumpDirectory() + "/" + id + "_mem.raw";
  WString dos;
  ASSERT_TRUE(winemu::LinuxPathToDos(dump, &dos));
  const winemu::DWORD attributes = winemu::GetFileAttributesW(dos.c_str());
  ASSERT_NE(attributes, winemu::INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & winemu::FILE_ATTRIBUTE_SPARSE_FILE, 0u);
}

TEST_F(MemoryDumpTest, ARawDumpTheDriverReportsFailedOrTooSmallLeavesNoFile) {
  StartDriver();
  StartDumpFeature();
  struct Case {
    uint64_t total;
    uint64_t unreadable_pages;
    const char* code;
  };
  // A failing driver status is a failure even with 95 % written; memory
  // below 1 GiB is no plausible host.
  const Case cases[] = {
      {kGiB, kGiB / 4096 / 20, "ra_memory-dump_error_processing"},
      {64ull << 20, 0, "ra_memory-dump_error_processing"},
  };
  for (const Case& c : cases) {
    SetMemory(c.total, c.unreadable_pages);
    const std::string id = NewId();
    Send(id, Raw());
    const Quorvel::QuorvelMap content = Answer(id);
    std::string code;
    uint64_t total = 0;
    (void)content.GetString("code", code);
    (void)content.GetU64("total_memory_size", total);
    EXPECT_EQ(code, c.code) << c.total;
    EXPECT_EQ(total, c.total) << "reported also for a failure";
    EXPECT_FALSE(std::filesystem::exists(DumpDirectory() + "/" + id + "_mem.raw"));
  }
}

TEST_F(MemoryDumpTest, CancelAndStopEndARawDumpUnderWay) {
  StartDriver();
  SetMemory(kGiB);
  const auto copy = std::make_shared<HeldCopy>();
  std::atomic<bool>& entered = copy->entered;
  std::atomic<bool>& release = copy->release;
  HoldPhysicalCopies(copy);
  StartDumpFeature();
  const std::string canceled = NewId();
  Send(canceled, Raw());
  ASSERT_TRUE(tktest::WaitFor([&] { return entered.load(); }));
  EXPECT_EQ(ResponseActions::CancelAction(canceled, false, "cancel-1"), kStatusCanceled);
  release.store(true);
  const Quorvel::QuorvelMap content = Answer(canceled);
  std::string code, by;
  (void)content.GetString("code", code);
  (void)content.GetString("canceled_id", by);
  EXPECT_EQ(code, "ra_memory-dump_error_canceled");
  EXPECT_EQ(by, "cancel-1");
  EXPECT_FALSE(std::filesystem::exists(DumpDirectory() + "/" + canceled + "_mem.raw"));

  // A stop of the feature during the dump: no answer now, interrupted at
  // the next start.
  entered.store(false);
  release.store(false);
  const std::string stopped = NewId();
  Send(stopped, Raw());
  ASSERT_TRUE(tktest::WaitFor([&] { return entered.load(); }));
  std::thread releaser([&] {
    (void)tktest::WaitFor([] { return ResponseActions::IsStopping(); });
    release.store(true);
  });
  StopDumpFeature();
  releaser.join();
  EXPECT_TRUE(sent_->For(stopped).empty());
  EXPECT_TRUE(std::filesystem::exists(TransactionPathOf(stopped) + "/state.json"));
  RestartDumpFeature();
  ASSERT_TRUE(WaitForResponses(stopped));
  EXPECT_EQ(CodeOf(stopped), "ra_memory-dump_error_processing-interrupted");
}

TEST_F(MemoryDumpTest, KernelDumpsGoThroughTheDriverOrFallBackToUserMode) {
  StartDriver();
  StartDumpFeature();
  const std::string driver = NewId();
  Send(driver, Kernel());
  Quorvel::QuorvelMap content = Answer(driver);
  bool from_driver = false, user_pages = false;
  std::string code;
  (void)content.GetString("code", code);
  (void)content.GetBool("dump_executed_from_driver", from_driver);
  EXPECT_EQ(code, "ra_memory-dump_success_done");
  EXPECT_TRUE(from_driver);
  EXPECT_TRUE(content.HasKey("user_space_pages_included"));
  EXPECT_TRUE(std::filesystem::exists(DumpDirectory() + "/" + driver + "_kernel.dmp"));

  QA::Published().simulateDriverNotLoaded.store(true);
  const std::string fallback = NewId();
  Send(fallback, Kernel());
  content = Answer(fallback);
  from_driver = true;
  (void)content.GetString("code", code);
  (void)content.GetBool("dump_executed_from_driver", from_driver);
  (void)content.GetBool("user_space_pages_included", user_pages);
  EXPECT_EQ(code, "ra_memory-dump_success_done");
  EXPECT_FALSE(from_driver);
  EXPECT_TRUE(user_pages);
  EXPECT_GT(std::filesystem::file_size(DumpDirectory() + "/" + fallback + "_kernel.dmp"), 0u);
}

TEST_F(MemoryDumpTest, AKernelDumpTheDriverRefusesIsFailedAndOneItCannotDoFallsBack) {
  // The QA override makes the driver answer the request with a failure of
  // its own: that is the answer, with no user-mode dump after it.
  StartDriver();
  StartDumpFeature();
  QA::Published().kernelLiveDumpReturnStatus.store(0xC0000001u);
  const std::string refused = NewId();
  Send(refused, Kernel());
  Quorvel::QuorvelMap content = Answer(refused);
  std::string code;
  bool from_driver = false;
  (void)content.GetString("code", code);
  (void)content.GetBool("dump_executed_from_driver", from_driver);
  EXPECT_EQ(code, "ra_memory-dump_error_processing");
  EXPECT_TRUE(from_driver);
  EXPECT_FALSE(content.HasKey("user_space_pages_included"));
  EXPECT_FALSE(std::filesystem::exists(DumpDirectory() + "/" + refused + "_kernel.dmp"));
  QA::Published().kernelLiveDumpReturnStatus.store(0);

  // A driver on a system without the live-dump routine answers "not
  // supported": the user-mode dump is taken instead.
  StopDumpFeature();
  StopDriver();
  missing_routines_ = {"ZwSystemDebugControl"};
  StartDriver();
  RestartDumpFeature();
  const std::string unsupported = NewId();
  Send(unsupported, Kernel());
  content = Answer(unsupported);
  from_driver = true;
  bool user_pages = false;
  (void)content.GetString("code", code);
  (void)content.GetBool("dump_executed_from_driver", from_driver);
  (void)content.GetBool("user_space_pages_included", user_pages);
  EXPECT_EQ(code, "ra_memory-dump_success_done");
  EXPECT_FALSE(from_driver);
  EXPECT_TRUE(user_pages);
  EXPECT_GT(std::filesystem::file_size(DumpDirectory() + "/" + unsupported + "_kernel.dmp"), 0u);
}

TEST_F(MemoryDumpTest, AKernelDumpNotEndedAfterThirtyMinutesTimesOut) {
  winemu::ScopedManualClock& clock = manual_clock_.emplace();
  StartDumpFeature();
  // The user-mode dump ends only when its cancel event is set.
  QA::Published().simulateDriverNotLoaded.store(true);
  QA::Published().liveDumpRequestCompletionDelayMs.store(0xFFFFFFFF);
  const std::string id = NewId();
  Send(id, Kernel());
  // The queue hands the dump to its worker on its own tick of the clock.
  const auto processing = [&] {
    std::vector<ResponseActions::ActionSummary> listed;
    (void)ResponseActions::ListActions(listed);
    for (const auto& a : listed) {
      if (a.id == id && a.state == "processing") return true;
    }
    clock->Advance(1000);
    return false;
  };
  ASSERT_TRUE(tktest::WaitFor(processing));
  // The dump's wait: the one that ends 30 minutes after it began (the
  // clock may have moved once more while the worker started).
  const uint64_t seen = winemu::GetTickCount64();
  constexpr uint64_t kThirtyMinutesMs = 30 * 60 * 1000;
  uint64_t deadline = 0;
  const auto waiting_phase = [&] {
    for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
      if (waiter.deadline_ms + 1000 >= seen + kThirtyMinutesMs &&
          waiter.deadline_ms <= seen + kThirtyMinutesMs) {
        deadline = waiter.deadline_ms;
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(tktest::WaitFor(waiting_phase));
  clock->Advance(deadline - winemu::GetTickCount64() - 1);
  EXPECT_TRUE(sent_->For(id).empty()) << "answered before the 30 minutes passed";
  clock->Advance(1);
  const Quorvel::QuorvelMap content = Answer(id);
  std::string code;
  (void)content.GetString("code", code);
  EXPECT_EQ(code, "ra_memory-dump_error_processing-timeout");
  EXPECT_FALSE(std::filesystem::exists(DumpDirectory() + "/" + id + "_kernel.dmp"));
}

// A raw dump that neither ends in 30 minutes nor within 30 seconds of its
// cancel is given up as timed out, and the log says the cancel did not help.
TEST_F(MemoryDumpTest, ARawDumpThatIgnoresItsCancelIsAbandonedAsTimedOut) {
  winemu::ScopedManualClock& clock = manual_clock_.emplace();
  StartDriver();
  SetMemory(kGiB);
  const auto copy = std::make_shared<HeldCopy>();
  std::atomic<bool>& entered = copy->entered;
  std::atomic<bool>& release = copy->release;
  HoldPhysicalCopies(copy);
  StartDumpFeature();
  tktest::LogCapture capture(kLogDebug);
  const std::string id = NewId();
  Send(id, Raw());
  // The clock moved while the copy was awaited: the worker's first wait may
  // have begun before, and its deadline lies that much nearer.
  uint64_t advanced = 0;
  const auto copying = [&] {
    if (entered.load()) return true;
    clock->Advance(1000);
    advanced += 1000;
    return false;
  };
  ASSERT_TRUE(tktest::WaitFor(copying));
  // Each phase of the wait: advanced to its deadline once the worker waits.
  const auto advance_waiter = [&](uint64_t phase_ms, uint64_t slack_ms) {
    const uint64_t seen = winemu::GetTickCount64();
    uint64_t deadline = 0;
    const auto waiting = [&] {
      for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
        if (waiter.deadline_ms + slack_ms >= seen + phase_ms &&
            waiter.deadline_ms <= seen + phase_ms) {
          deadline = waiter.deadline_ms;
          return true;
        }
      }
      return false;
    };
    if (!tktest::WaitFor(waiting)) return false;
    clock->Advance(deadline - winemu::GetTickCount64());
    return true;
  };
  ASSERT_TRUE(advance_waiter(30 * 60 * 1000, advanced + 2000));
  ASSERT_TRUE(advance_waiter(30 * 1000, 2000));
  // The worker has given up on it: the driver's copy may end now.
  ASSERT_TRUE(tktest::WaitFor([&] { return capture.Count(kLogDebug, "Cannot cancel") != 0; }));
  release.store(true);
  const Quorvel::QuorvelMap content = Answer(id);
  ASSERT_TRUE(tktest::WaitFor([&] { return copy->inside.load() == 0; }));
  std::string code;
  (void)content.GetString("code", code);
  EXPECT_EQ(code, "ra_memory-dump_error_processing-timeout");
  EXPECT_EQ(capture.Count(kLogDebug, "] Cannot cancel raw memory dump, abort."), 1u);
}

TEST_F(MemoryDumpTest, TooLittleSpaceForTheMemoryIsRefusedBeforeDumping) {
  StartDriver();
  SetMemory(kGiB);
  StartDumpFeature();
  g_space.store(Space::kTooLittle);
  const std::string raw = NewId(), kernel = NewId();
  Send(raw, Raw());
  Send(kernel, Kernel());
  ASSERT_TRUE(WaitForResponses(raw));
  ASSERT_TRUE(WaitForResponses(kernel));
  EXPECT_EQ(CodeOf(raw), "ra_memory-dump_error_not-enough-free-space");
  EXPECT_EQ(CodeOf(kernel), "ra_memory-dump_error_not-enough-free-space");
  EXPECT_FALSE(std::filesystem::exists(DumpDirectory() + "/" + raw + "_mem.raw"));
}

TEST_F(MemoryDumpTest, SavedStatesResumeByTheirStateAndBoot) {
  const uint32_t boot = WinApi::GetBootId();
  const std::string finished = NewId(), rebooted = NewId(), no_raw = NewId(),
                    inconsistent = NewId(), old_version = NewId();
  ResponseActions::ResetForTesting();
  (void)ResponseActions::KindStateDirectory("memory-dump");
  const auto state = [&](const std::string& id, int number, const std::string& extra,
                         uint64_t boot_id, int version = 2) {
    return "{\"version\":" + std::to_string(version) + ",\"state\":" + std::to_string(number) +
           ",\"action_id\":\"" + id + "\",\"kernel\":true" + extra +
           ",\"entity_id\":\"\",\"started_at\":\"2026-01-01T00:00:00.000Z\",\"comment\":\"\","
           "\"boot_id\":" +
           std::to_string(boot_id) + ",\"path\":\"C:\\\\d\\\\" + id + "\",\"file_size\":7}";
  };
  WriteState(finished, state(finished, 4, ",\"raw\":false,\"pid\":0", boot));
  WriteState(rebooted, state(rebooted, 2, ",\"raw\":true,\"pid\":0", boot + 1));
  WriteState(no_raw, state(no_raw, 2, ",\"pid\":0", boot));
  WriteState(inconsistent, state(inconsistent, 2, ",\"raw\":false,\"pid\":5", boot));
  WriteState(old_version, state(old_version, 3, ",\"pid\":0", boot, 1));
  StartDumpFeature();
  Quorvel::QuorvelMap content = Answer(finished);
  std::string code, path;
  uint64_t size = 0;
  bool from_driver = true;
  (void)content.GetString("code", code);
  (void)content.GetString("path", path);
  (void)content.GetU64("file_size", size);
  (void)content.GetBool("dump_executed_from_driver", from_driver);
  EXPECT_EQ(code, "ra_memory-dump_success_done");
  EXPECT_EQ(path, "C:\\d\\" + finished);
  EXPECT_EQ(size, 7u);
  EXPECT_FALSE(from_driver);
  ASSERT_TRUE(WaitForResponses(rebooted));
  EXPECT_EQ(CodeOf(rebooted), "ra_memory-dump_error_processing-interrupted");
  ASSERT_TRUE(WaitForResponses(old_version));
  EXPECT_EQ(CodeOf(old_version), "ra_memory-dump_error_processing-interrupted");
  // Unreadable states go without an answer.
  EXPECT_TRUE(tktest::WaitFor([&] {
    return !std::filesystem::exists(TransactionPathOf(no_raw)) &&
           !std::filesystem::exists(TransactionPathOf(inconsistent));
  }));
  EXPECT_TRUE(sent_->For(no_raw).empty());
  EXPECT_TRUE(sent_->For(inconsistent).empty());
}

TEST_F(MemoryDumpTest, CancelAndStopEndAKernelDumpOnEitherPath) {
  StartDriver();
  // The dump, through the driver or in user mode, ends only when its cancel
  // event is set.
  QA::Published().liveDumpRequestCompletionDelayMs.store(0xFFFFFFFF);
  struct Case {
    bool driver;
    bool stop;  // a stop of the feature instead of a cancel
  };
  const Case cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "driver " << c.driver << " stop " << c.stop);
    QA::Published().simulateDriverNotLoaded.store(!c.driver);
    if (!running_) StartDumpFeature();
    const std::string id = NewId();
    Send(id, Kernel());
    ASSERT_TRUE(tktest::WaitFor([&] { return Processing(id); }));
    if (c.stop) {
      StopDumpFeature();
      EXPECT_TRUE(sent_->For(id).empty()) << "answered during the stop";
      EXPECT_TRUE(std::filesystem::exists(TransactionPathOf(id) + "/state.json"));
      RestartDumpFeature();
    } else {
      EXPECT_EQ(ResponseActions::CancelAction(id, false, "cancel-k"), kStatusCanceled);
    }
    const Quorvel::QuorvelMap content = Answer(id);
    std::string code, by;
    bool from_driver = !c.driver;
    (void)content.GetString("code", code);
    (void)content.GetString("canceled_id", by);
    EXPECT_EQ(code, c.stop ? "ra_memory-dump_error_processing-interrupted"
                           : "ra_memory-dump_error_canceled");
    if (!c.stop) {
      EXPECT_EQ(by, "cancel-k");
      EXPECT_TRUE(content.GetBool("dump_executed_from_driver", from_driver) == kStatusSuccess);
      EXPECT_EQ(from_driver, c.driver);
    }
    EXPECT_FALSE(content.HasKey("user_space_pages_included"));
    EXPECT_TRUE(tktest::WaitFor(
        [&] { return !std::filesystem::exists(DumpDirectory() + "/" + id + "_kernel.dmp"); }));
  }
}

// A cancel of a process dump under way stops it at its next chunk: the
// dump is answered as canceled by the cancel's id and leaves no file (the
// cancel itself is answered as done). A stop of the feature lets it run to
// its end and answers it at the next start.
TEST_F(MemoryDumpTest, AProcessDumpUnderWayStopsAtACancelAndRunsToItsEndThroughAStop) {
  tktest::SleepingChild child;
  struct Case {
    bool stop;  // a stop of the feature instead of a cancel
  };
  const Case cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stop " << c.stop);
    HoldProcessDumps();
    if (!running_) StartDumpFeature();
    const std::string held = NewId(), queued = NewId();
    Send(held, Process(child.pid()));
    ASSERT_TRUE(tktest::WaitFor([&] { return gate_.entered.load(); }));
    // One waiting behind it is ended at once.
    Send(queued, Process(child.pid()));
    EXPECT_EQ(ResponseActions::CancelAction(queued, false, "cancel-q"), kStatusCanceled);
    ASSERT_TRUE(WaitForResponses(queued));
    std::string by;
    (void)ContentOf(queued).GetString("canceled_id", by);
    EXPECT_EQ(CodeOf(queued), "ra_memory-dump_error_canceled");
    EXPECT_EQ(by, "cancel-q");
    EXPECT_TRUE(
        tktest::WaitFor([&] { return !std::filesystem::exists(TransactionPathOf(queued)); }));

    if (c.stop) {
      // The dump is written; its answer waits for the next start.
      StopWhileHeld();
      EXPECT_TRUE(sent_->For(held).empty()) << "answered during the stop";
      EXPECT_TRUE(std::filesystem::exists(TransactionPathOf(held) + "/state.json"));
      RestartDumpFeature();
    } else {
      EXPECT_EQ(ResponseActions::CancelAction(held, false, "cancel-h"), kStatusCanceled);
      gate_.released.store(true);
    }
    const Quorvel::QuorvelMap content = Answer(held);
    std::string code, path, canceled;
    uint64_t size = 0;
    (void)content.GetString("code", code);
    (void)content.GetString("path", path);
    (void)content.GetU64("file_size", size);
    (void)content.GetString("canceled_id", canceled);
    if (c.stop) {
      EXPECT_EQ(code, "ra_memory-dump_success_done");
      EXPECT_FALSE(content.HasKey("canceled_id"));
      EXPECT_NE(path.find(held + "_process.dmp"), std::string::npos);
      ASSERT_TRUE(std::filesystem::exists(ProcessDumpOf(held)));
      EXPECT_GT(size, 0u);
      EXPECT_EQ(std::filesystem::file_size(ProcessDumpOf(held)), size);
    } else {
      EXPECT_EQ(code, "ra_memory-dump_error_canceled");
      EXPECT_EQ(canceled, "cancel-h");
      EXPECT_FALSE(std::filesystem::exists(ProcessDumpOf(held)));
    }
    EXPECT_FALSE(std::filesystem::exists(ProcessDumpOf(queued)));
  }
}

// An action whose transaction directory is there already is refused with
// the failure code alone: a second delivery of a pending dump's id (the one
// being taken and one waiting behind it) leaves the first transaction to
// go on, and a directory an earlier run left is neither taken over nor
// removed (the next start's resume removes it).
TEST_F(MemoryDumpTest, AnIdWhoseTransactionDirectoryIsThereIsRefusedAndThePendingOneGoesOn) {
  tktest::SleepingChild child;
  HoldProcessDumps();
  StartDumpFeature();
  tktest::LogCapture capture(kLogError);
  const std::string held = NewId(), queued = NewId(), left = NewId();
  Send(held, Process(child.pid()));
  ASSERT_TRUE(tktest::WaitFor([&] { return gate_.entered.load(); }));
  Send(queued, Process(child.pid()));
  std::filesystem::create_directories(TransactionPathOf(left) + "/leftover");
  for (const std::string& id : {held, queued, left}) {
    SCOPED_TRACE(id);
    Send(id, Process(child.pid()));
    ASSERT_TRUE(WaitForResponses(id));
    const std::vector<Quorvel::QuorvelMap> sent = sent_->For(id);
    ASSERT_EQ(sent.size(), 1u);
    Quorvel::QuorvelMap content;
    ASSERT_EQ(sent[0].GetMapByPath("EndpointActions.data.output.content", content), kStatusSuccess);
    std::string code;
    (void)content.GetString("code", code);
    EXPECT_EQ(code, "ra_memory-dump_error_failure");
    EXPECT_FALSE(content.HasKey("path")) << "a refusal at the start has its code alone";
    EXPECT_EQ(capture.Count(kLogError,
                            "Cannot make 'memory-dump' transaction " + id + " directory 00000000"),
              1u);
  }
  EXPECT_TRUE(std::filesystem::exists(TransactionPathOf(held) + "/state.json"));
  EXPECT_TRUE(std::filesystem::exists(TransactionPathOf(queued) + "/state.json"));
  EXPECT_TRUE(std::filesystem::exists(TransactionPathOf(left) + "/leftover"));
  EXPECT_FALSE(std::filesystem::exists(TransactionPathOf(left) + "/state.json"));
  gate_.released.store(true);
  for (const std::string& id : {held, queued}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(
        tktest::WaitFor([&] { return sent_->For(id).size() == 2; }, std::chrono::seconds(150)));
    Quorvel::QuorvelMap content;
    ASSERT_EQ(sent_->For(id)[1].GetMapByPath("EndpointActions.data.output.content", content),
              kStatusSuccess);
    std::string code;
    (void)content.GetString("code", code);
    EXPECT_EQ(code, "ra_memory-dump_success_done");
    EXPECT_TRUE(std::filesystem::exists(ProcessDumpOf(id)));
  }
  EXPECT_FALSE(std::filesystem::exists(ProcessDumpOf(left)));
}

TEST_F(MemoryDumpTest, TooLittleSpaceRefusesAProcessDumpAtItsStartOrAfterItsWait) {
  tktest::SleepingChild child;
  StartDumpFeature();
  struct Case {
    bool behind_another;  // the space runs out while it waits in the queue
  };
  const Case cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "behind another " << c.behind_another);
    g_space.store(Space::kEnough);
    const std::string first = NewId(), id = NewId();
    if (c.behind_another) {
      HoldProcessDumps();
      Send(first, Process(child.pid()));
      ASSERT_TRUE(tktest::WaitFor([&] { return gate_.entered.load(); }));
      Send(id, Process(child.pid()));
      g_space.store(Space::kNone);
      gate_.released.store(true);
      ASSERT_TRUE(WaitForResponses(first));
      EXPECT_EQ(CodeOf(first), "ra_memory-dump_success_done") << "its space was checked";
    } else {
      g_space.store(Space::kNone);
      Send(id, Process(child.pid()));
    }
    const Quorvel::QuorvelMap content = Answer(id);
    std::string code;
    (void)content.GetString("code", code);
    EXPECT_EQ(code, "ra_memory-dump_error_not-enough-free-space");
    // Refused at the start: the code alone; by the worker: its fields too.
    EXPECT_EQ(content.HasKey("path"), c.behind_another);
    EXPECT_EQ(content.HasKey("disk_free_space"), c.behind_another);
    EXPECT_FALSE(std::filesystem::exists(ProcessDumpOf(id)));
    EXPECT_TRUE(tktest::WaitFor([&] { return !std::filesystem::exists(TransactionPathOf(id)); }));
  }
}

TEST_F(MemoryDumpTest, SavedProcessDumpsResumeByTheirStateAndBoot) {
  tktest::SleepingChild child;
  const uint32_t boot = WinApi::GetBootId();
  // The child's entity id, as the listing gives it.
  std::string entity;
  {
    ResponseActions::ProcessOperation::Operations operations;
    std::vector<ResponseActions::ProcessOperation::RunningProcessEntry> entries;
    ASSERT_EQ(operations.ListProcesses(entries), kStatusSuccess);
    for (const auto& entry : entries) {
      if (entry.pid == child.pid()) entity = entry.entityId;
    }
    ASSERT_FALSE(entity.empty());
  }
  struct Case {
    int state;
    bool rebooted;   // the host restarted since the action was accepted
    bool by_entity;  // the child named by its entity id, with the service's own pid
    const char* code;
    bool dumped;  // dumped after the restart
  };
  const Case cases[] = {
      {2, false, false, "ra_memory-dump_success_done", true},
      {2, false, true, "ra_memory-dump_success_done", true},
      {2, true, false, "ra_memory-dump_error_processing-interrupted", false},
      {3, false, false, "ra_memory-dump_error_processing-interrupted", false},
      {3, true, false, "ra_memory-dump_error_processing-interrupted", false},
      {4, true, false, "ra_memory-dump_success_done", false},
  };
  ResponseActions::ResetForTesting();
  (void)ResponseActions::KindStateDirectory("memory-dump");
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    const std::string id = NewId();
    ids.push_back(id);
    const uint64_t boot_id = c.rebooted ? boot + 1ull : boot;
    const uint64_t pid = c.by_entity ? static_cast<uint64_t>(::getpid()) : child.pid();
    WriteState(id, "{\"version\":2,\"state\":" + std::to_string(c.state) + ",\"action_id\":\"" +
                       id + "\",\"kernel\":false,\"raw\":false,\"pid\":" + std::to_string(pid) +
                       ",\"entity_id\":\"" + (c.by_entity ? entity : std::string()) +
                       "\",\"started_at\":\"2026-01-01T00:00:00.000Z\","
                       "\"comment\":\"\",\"boot_id\":" +
                       std::to_string(boot_id) + ",\"path\":\"C:\\\\d\\\\" + id +
                       "\",\"file_size\":7}");
  }
  StartDumpFeature();
  for (size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "state " << c.state << " rebooted " << c.rebooted
                                    << " by entity " << c.by_entity);
    const Quorvel::QuorvelMap content = Answer(ids[i]);
    std::string code, path;
    uint64_t size = 0;
    (void)content.GetString("code", code);
    (void)content.GetString("path", path);
    (void)content.GetU64("file_size", size);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(std::filesystem::exists(ProcessDumpOf(ids[i])), c.dumped);
    if (c.dumped) {
      EXPECT_EQ(std::filesystem::file_size(ProcessDumpOf(ids[i])), size);
    } else if (c.state == 4) {
      EXPECT_EQ(path, "C:\\d\\" + ids[i]) << "the stored path";
      EXPECT_EQ(size, 7u);
    } else {
      EXPECT_EQ(path, "");
    }
    EXPECT_TRUE(
        tktest::WaitFor([&] { return !std::filesystem::exists(TransactionPathOf(ids[i])); }));
  }
}

}  // namespace
