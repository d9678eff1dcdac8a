// The thread monitor: Normalize of 16 instructions (x64 through Zydis,
// Arm64 through our decoder, both normalising); the flush of 1,000 queued
// thread alerts (byte fields compressed, the send a no-op); and a new thread
// held from the pre-callback to its release with the inline memory scan off:
// an emulated Arm64 thread of a live child starting in private executable
// memory, its whole shellcode alert built, checked and queued, measured as
// the time the thread stayed suspended (the counters "p50_us" and "p99_us").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "protections/memory/memory_host_test_util.h"
#include "protections/memory/thread_monitor/creator_stack.h"
#include "protections/memory/thread_monitor/shellcode_normalizer.h"
#include "protections/memory/thread_monitor/thread_alert.h"
#include "protections/memory/thread_monitor/thread_alert_queue.h"
#include "protections/memory/thread_monitor/thread_monitor.h"
#include "rules/alerts/builder/alert_builder_test_util.h"
#include "winemu/base/clock.h"
#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/emulated_threads.h"
#include "winemu/processes/process_control.h"

namespace {

using ShellcodeAssemblyNormalizer::Normalize;

// 16 x64 instructions of a typical loader stub.
const std::vector<uint8_t>& X64Code() {
  static const std::vector<uint8_t> code = {
      0x48, 0x83, 0xEC, 0x28,                                      // sub rsp, 0x28
      0x48, 0x8B, 0x05, 0x10, 0x20, 0x00, 0x00,                    // mov rax, [rip+0x2010]
      0x48, 0x89, 0xC1,                                            // mov rcx, rax
      0x48, 0xBA, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // mov rdx, imm64
      0x41, 0xB8, 0x00, 0x30, 0x00, 0x00,                          // mov r8d, 0x3000
      0x41, 0xB9, 0x40, 0x00, 0x00, 0x00,                          // mov r9d, 0x40
      0xFF, 0x15, 0x00, 0x10, 0x00, 0x00,                          // call [rip+0x1000]
      0x48, 0x85, 0xC0,                                            // test rax, rax
      0x74, 0x08,                                                  // je +8
      0x48, 0x8B, 0x4C, 0x24, 0x30,                                // mov rcx, [rsp+0x30]
      0x48, 0x31, 0xD2,                                            // xor rdx, rdx
      0x4C, 0x8D, 0x05, 0x00, 0x01, 0x00, 0x00,                    // lea r8, [rip+0x100]
      0xFF, 0xD0,                                                  // call rax
      0x48, 0x83, 0xC4, 0x28,                                      // add rsp, 0x28
      0x5D,                                                        // pop rbp
      0xC3,                                                        // ret
  };
  return code;
}

const std::vector<uint8_t>& Arm64Code() {
  static const std::vector<uint8_t> code = [] {
    const uint32_t words[16] = {0xA9BF7BFD, 0x910003FD, 0xD2824690, 0xF2AACF10,
                                0x911003E0, 0xF9440041, 0xAA0103E2, 0x94000010,
                                0xB4000080, 0xD1000400, 0x90000011, 0x91010231,
                                0xF9000220, 0xA8C17BFD, 0xD61F0200, 0xD65F03C0};
    std::vector<uint8_t> bytes(sizeof(words));
    std::memcpy(bytes.data(), words, sizeof(words));
    return bytes;
  }();
  return code;
}

void NormalizeX64(benchmark::State& state) {
  size_t count = 0;
  for (auto _ : state) {
    std::vector<std::string> texts;
    (void)Normalize(X64Code().data(), X64Code().size(),
                    ShellcodeAssemblyNormalizer::kArchitectureX64,
                    ShellcodeAssemblyNormalizer::kNormalize, texts);
    count = texts.size();
    benchmark::DoNotOptimize(texts);
  }
  state.counters["instructions"] = static_cast<double>(count);
}
BENCHMARK(NormalizeX64);

void NormalizeArm64(benchmark::State& state) {
  size_t count = 0;
  for (auto _ : state) {
    std::vector<std::string> texts;
    (void)Normalize(Arm64Code().data(), Arm64Code().size(),
                    ShellcodeAssemblyNormalizer::kArchitectureArm64,
                    ShellcodeAssemblyNormalizer::kNormalize, texts);
    count = texts.size();
    benchmark::DoNotOptimize(texts);
  }
  state.counters["instructions"] = static_cast<double>(count);
}
BENCHMARK(NormalizeArm64);

std::shared_ptr<Quorvel::QuorvelMap> QueuedAlert(uint32_t pid, int key, size_t region_bytes) {
  auto alert = std::make_shared<Quorvel::QuorvelMap>();
  (void)alert->SetU64ByPath("process.pid", true, pid);
  (void)alert->SetStringByPath("process.start", true, "2026-01-01T00:00:00.000Z");
  (void)alert->SetStringByPath("Target.process.thread.Ext.start_address_bytes_disasm_hash", true,
                               std::to_string(pid) + "-" + std::to_string(key));
  (void)alert->SetStringByPath("Memory_protection.feature", true, "shellcode_thread");
  Quorvel::QuorvelMap region;
  (void)alert->SetStringByPath("Target.process.Ext.memory_region.region_state", true, "COMMIT");
  (void)alert->GetMapByPath("Target.process.Ext.memory_region", region);
  std::vector<uint8_t> bytes(region_bytes, static_cast<uint8_t>(key));
  (void)region.SetBinary("bytes", bytes.data(), bytes.size());
  Quorvel::QuorvelMap ext;
  (void)alert->GetMapByPath("Target.process.thread.Ext", ext);
  std::vector<uint8_t> parameter(512, 0x41);
  (void)ext.SetBinary("parameter_bytes", parameter.data(), parameter.size());
  return alert;
}

void FlushThousand(benchmark::State& state) {
  winemu::ScopedManualClock clock;
  // The output takes the alerts over: they are freed outside the timing,
  // as the output frees them on its own threads.
  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> sent;
  sent.reserve(1000);
  struct Keeping : MemoryProtection::StandaloneHost {
    explicit Keeping(std::vector<std::shared_ptr<Quorvel::QuorvelMap>>& into) : sent(into) {}
    void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) override {
      sent.push_back(alert);
    }
    void RollbackForAlert(const std::shared_ptr<Quorvel::QuorvelMap>&, bool) override {}
    std::vector<std::shared_ptr<Quorvel::QuorvelMap>>& sent;
  };
  tktest::MemoryHostScope host(std::make_shared<Keeping>(sent));
  uint32_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ThreadAlertQueue::Clear();
    ++round;
    for (int i = 0; i < 1000; ++i) {
      (void)ThreadAlertQueue::Enqueue(
          QueuedAlert(100000 * round + i / 2, i % 2, static_cast<size_t>(state.range(0))), false);
    }
    clock->Advance(ThreadAlertQueue::kHoldMs);
    sent.clear();
    state.ResumeTiming();
    ThreadAlertQueue::Flush();
  }
  state.counters["sent"] = static_cast<double>(sent.size());
  ThreadAlertQueue::Clear();
}
// The argument: the bytes of each alert's region (512 more of its parameter).
BENCHMARK(FlushThousand)->Arg(0)->Arg(4096)->Unit(benchmark::kMillisecond);

// Where the bytes are compressed: the queueing of the same 1,000 alerts,
// each the first of its key.
void EnqueueThousand(benchmark::State& state) {
  winemu::ScopedManualClock clock;
  uint32_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ThreadAlertQueue::Clear();
    ++round;
    std::vector<std::shared_ptr<Quorvel::QuorvelMap>> alerts;
    alerts.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
      alerts.push_back(
          QueuedAlert(100000 * round + i / 2, i % 2, static_cast<size_t>(state.range(0))));
    }
    state.ResumeTiming();
    for (auto& alert : alerts) (void)ThreadAlertQueue::Enqueue(std::move(alert), false);
  }
  state.counters["queued"] = static_cast<double>(ThreadAlertQueue::GetCounters().queued);
  ThreadAlertQueue::Clear();
}
BENCHMARK(EnqueueThousand)->Arg(0)->Arg(4096)->Unit(benchmark::kMillisecond);

// What the creator's frames add to a hold on this host: a live child's
// first thread (a shell waiting in read(2)) suspended, its stack read and
// scanned, resumed (root only).
void CreatorFrames(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("holding another process's thread needs root");
    return;
  }
  tktest::ChildProcess child({"bench-creator"}, "/");
  const uint32_t pid = static_cast<uint32_t>(child.pid());
  size_t frames = 0;
  for (auto _ : state) {
    frames = ThreadMonitorCreatorStack::CaptureCreatorFrames(pid, pid).size();
  }
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(CreatorFrames)->Unit(benchmark::kMicrosecond);

// The alert-document fixture of the tests, driven by hand.
class Documents : public tktest::AlertDocumentTest {
 public:
  void TestBody() override {}
  void Up() { SetUp(); }
  void Down() { TearDown(); }
  using AlertDocumentTest::AddRecord;
  using AlertDocumentTest::host_;
};

constexpr uint64_t kCode = 0x30000000;

void HeldThread(benchmark::State& state) {
  tktest::ChildProcess creator_child({"bench-creator"}, "/");
  tktest::ChildProcess target_child({"bench-target"}, "/");
  Documents documents;
  documents.Up();
  const uint32_t creator = static_cast<uint32_t>(creator_child.pid());
  const uint32_t target = static_cast<uint32_t>(target_child.pid());
  for (uint32_t pid : {creator, target}) {
    std::error_code error;
    const std::string name =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error)
            .filename()
            .string();
    tktest::RecordFacts facts;
    facts.pid = pid;
    facts.ppid = pid == target ? creator : 1;
    facts.creationTime = tktest::FileTimeAt(tktest::kClockStartSeconds - 60);
    facts.name = std::u16string(name.begin(), name.end());
    facts.path = u"C:\\Tools\\" + facts.name;
    facts.commandLine = facts.path;
    facts.sha256 = std::string(64, 'a');
    documents.AddRecord(facts);
    documents.host_->AddImage(facts.path, tktest::SignedImage(std::string(64, 'a'), u"T", u"T"));
    winemu::EmulatedRegion code;
    code.base = kCode;
    code.bytes.assign(0x1000, 0);
    std::memcpy(code.bytes.data(), Arm64Code().data(), Arm64Code().size());
    code.protect = 0x40;
    winemu::AddEmulatedRegionForTesting(pid, code);
    winemu::RecordThreadStartAddress(pid, kCode);
  }
  GetThreadMonitorStartFacts().rtlUserThreadStart.store(0x7FFB5A05C1A0ull);
  // Memory protection's host: alerts go nowhere, no rollback, no inline
  // scan, nothing suppressed, a captured creator stack.
  struct Quiet : MemoryProtection::StandaloneHost {
    void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>&) override {}
    void RollbackForAlert(const std::shared_ptr<Quorvel::QuorvelMap>&, bool) override {}
    NimboStatus NotifyUser(const MemoryProtection::MemoryPopup&) override { return kStatusSuccess; }
    bool Suppressed(const Quorvel::QuorvelMap&) override { return false; }
    std::shared_ptr<const void> CreatorStack(uint32_t, uint32_t) override {
      return std::make_shared<const tktest::Frames>(tktest::Frames{"kernelbase.dll"});
    }
    bool InlineScanAvailable() override { return false; }
  };
  tktest::MemoryHostScope host(std::make_shared<Quiet>());
  {
    ThreadMonitorState& monitor = GetThreadMonitorState();
    Mutex::SrwExclusiveGuard guard(monitor.lock);
    monitor.snapshot.shellcode = true;
  }
  std::vector<double> held_us;
  uint64_t alerts = ThreadMonitorAlert::GetCounters().productionAlerts;
  for (auto _ : state) {
    state.PauseTiming();
    winemu::EmulatedThread thread;
    thread.pid = target;
    thread.context.Pc = kCode;
    const uint32_t tid = winemu::AddEmulatedThreadForTesting(thread);
    ThreadNotification body;
    body.targetTid = tid;
    body.targetPid = target;
    body.targetParentPid = creator;
    body.creatorPid = creator;
    body.creatorTid = creator;
    body.kind = kStartShellcodeThread;
    body.startAddress = kCode;
    body.phase = kPhaseEvaluate;
    ThreadMessage message;
    message.body = &body;
    ThreadAlertQueue::Clear();
    state.ResumeTiming();
    std::unique_ptr<PendingThread> held;
    (void)ThreadMonitor::OnThreadNotification(GetThreadMonitorState(), &message, &held);
    (void)ThreadMonitor::OnThreadNotificationDone(GetThreadMonitorState(), &message,
                                                  std::move(held));
    state.PauseTiming();
    held_us.push_back(
        static_cast<double>(winemu::EmulatedThreadCountsForTesting(tid).lastSuspendedNanoseconds) /
        1000.0);
    winemu::RemoveEmulatedThreadForTesting(tid);
    state.ResumeTiming();
  }
  alerts = ThreadMonitorAlert::GetCounters().productionAlerts - alerts;
  std::sort(held_us.begin(), held_us.end());
  if (!held_us.empty()) {
    state.counters["p50_us"] = held_us[held_us.size() / 2];
    state.counters["p99_us"] = held_us[std::min(held_us.size() - 1, held_us.size() * 99 / 100)];
  }
  state.counters["alerts"] = static_cast<double>(alerts);
  ThreadAlertQueue::Clear();
  winemu::ClearEmulatedProcessForTesting(creator);
  winemu::ClearEmulatedProcessForTesting(target);
  documents.Down();
}
BENCHMARK(HeldThread)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
