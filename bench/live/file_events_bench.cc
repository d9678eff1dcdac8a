// File events from real writes: a child process creates and writes files in
// a directory on tmpfs that the driver host watches through fanotify; the
// driver reports each change over the real port sockets, the service side
// copies it (with its content sample), the kernel-message thread builds the
// `FileEvent` and hands it to the events queue's intake, where it is
// counted. Reports events per second and the CPU time of the whole process
// (host, driver link and builders) per 1,000 events. Needs root; skips
// otherwise.
//
// The flood: one child creates `files` files (not measured), then another
// appends to each of them (a modification report per file), with the
// translation's per-process set of modified paths refilled at its limit
// (1000) or one set without a limit; reports for the second child the
// documents that reach the intake per file, the modification reports
// dropped as repeats, the sets refilled, and the CPU time per
// 1,000 documents and per 1,000 files modified; the third argument adds
// the SHA-256 step of the enrichment at the intake (1: hashed on every
// event; these files were written just now, so the per-version digests
// would hash each of them too).
//   taskset -c 2,3 build/bench/file_events_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "bench/live_bench_util.h"
#include "core/time/cron.h"
#include "driverlink/completion_port.h"
#include "driverlink/kernel_feature.h"
#include "driverlink/sync_message_manager.h"
#include "driverlink/translation/events_intake.h"
#include "driverlink/translation/file_events.h"
#include "driverlink/translation/kernel_messages.h"
#include "eventlib/file_event.h"
#include "events/cache/file_digests.h"
#include "platform/hashing/hash.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/ipc/filter_port.h"

namespace {

std::atomic<uint64_t> g_events{0};
std::atomic<uint64_t> g_creations{0};
std::atomic<uint64_t> g_modifications{0};
// The flood's hashing step at the intake: 0 none, 1 every event's file hashed
// again, 2 through the per-version digests of the native enrichment.
std::atomic<int> g_hashing{0};
std::atomic<uint64_t> g_hash_failures{0};
Events::FileDigestCache& Digests() {
  static Events::FileDigestCache* const digests = new Events::FileDigestCache(4096);
  return *digests;
}

// The SHA-256 step of a file event's enrichment, as `g_hashing` says.
void HashEventFile(const Event& event) {
  const int mode = g_hashing.load();
  if (mode == 0 || event.EventType != FileEvent::kEventType) return;
  const auto& file = static_cast<const FileEvent&>(event);
  if (!file.HasFilePath()) return;
  NimboStatus status;
  if (mode == 1) {
    FileHashes hashes;
    status = Hash::HashFileWithEaCache(file.GetFilePath(), hashes, false, false, true);
  } else {
    std::string sha256;
    status = Digests().Sha256(file.GetFilePath(), sha256);
  }
  if (status != kStatusSuccess) ++g_hash_failures;
}

// The intake of the rig: it counts what the translation hands it and runs
// the flood's hashing step on each file event.
class CountingIntake final : public Kernel::EventsIntake {
 public:
  CountingIntake() { Kernel::SetEventsIntake(this); }
  ~CountingIntake() override { Kernel::SetEventsIntake(nullptr); }
  CountingIntake(const CountingIntake&) = delete;
  CountingIntake& operator=(const CountingIntake&) = delete;

  void Enqueue(std::shared_ptr<Event> event) override { Count(*event); }
  void EnqueueEntered(std::shared_ptr<Event> event) override { Count(*event); }
  NimboStatus CacheNewProcess(const std::shared_ptr<ProcessEvent>&) override {
    return kStatusNotSupported;
  }
  void AddImageFileFacts(ProcessEvent&, const WString&, uint32_t) override {}

 private:
  static void Count(const Event& event) {
    ++g_events;
    if (event.HasOpcode() && event.GetOpcode() == 0) ++g_creations;
    HashEventFile(event);
    if (event.HasOpcode() && event.GetOpcode() == 1) ++g_modifications;
  }
};

// The host with its live file feed on a tmpfs directory, the kernel
// feature connected with file reporting on, and the file road of the
// driver link into a counting intake.
class Rig {
 public:
  Rig() {
    char root[] = "/tmp/tk-file-events-bench-XXXXXX";
    root_ = mkdtemp(root);
    char watched[] = "/dev/shm/tk-file-events-bench-XXXXXX";
    if (mkdtemp(watched) == nullptr) return;
    watched_ = watched;
    winemu::SetSandboxRoot(root_);
    (void)Cron::Initialize();
    (void)Cron::GetInstance()->Start();
    kernelemu::SetLiveProcessesVisible(false);
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    options.live_file_events = true;
    options.file_watch_directories = {watched_};
    if (host_.Start(options) != 0) return;
    winemu::SetKernelObjectDirectory(root_);
    PolicyKernel::KernelSettings settings;
    settings.connect = true;
    settings.fileWrite = true;
    Quorvel::QuorvelMap response;
    (void)Highreed::ConfigureKernel(&settings, response);
    if (!CompletionPort::Connected()) return;
    Kernel::SetBuilder(Kernel::kEntryFile, &Kernel::FileEntryBuilder);
    Kernel::StartKernelMessageThread(&kernel_);
    ok_ = Kernel::RegisterFileMessages(&kernel_) == kStatusSuccess;
  }
  ~Rig() {
    Kernel::UnregisterFileMessages(&kernel_);
    Kernel::StopKernelMessageThread(&kernel_);
    Highreed::Stop();
    host_.Stop();
    Cron::Teardown();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    if (!watched_.empty()) std::filesystem::remove_all(watched_, ec);
  }
  bool ok() const { return ok_; }
  const std::string& watched() const { return watched_; }
  Kernel::KernelMessageContext& kernel() { return kernel_; }

 private:
  std::string root_;
  std::string watched_;
  driverhost::DriverHost host_;
  Kernel::KernelMessageContext kernel_;
  CountingIntake intake_;
  bool ok_ = false;
};

// A child process creates and writes `count` files named after `batch`;
// with `append`, it opens each of them again and appends to it instead
// (the files are documents, whose modifications the driver reports).
bool WriteFiles(const std::string& directory, int batch, int count, bool append = false) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    char path[512];
    for (int i = 0; i < count; ++i) {
      snprintf(path, sizeof path, "%s/b%d-f%d.txt", directory.c_str(), batch, i);
      const int fd =
          append ? open(path, O_WRONLY | O_APPEND) : open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0 || write(fd, "sixteen bytes..\n", 16) != 16) _exit(1);
      close(fd);
    }
    _exit(0);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits until `done` holds (60 s at most); false when it never did.
bool Await(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return done();
}

void BM_LiveFileEvents(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root for the fanotify feed");
    return;
  }
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("no live file feed here");
    return;
  }
  const int files = static_cast<int>(state.range(0));
  int batch = 0;
  uint64_t events = 0;
  double cpu = 0;
  for (auto _ : state) {
    const uint64_t events_before = g_events.load();
    const uint64_t wanted = g_creations.load() + static_cast<uint64_t>(files);
    const double cpu_before = tkbench::CpuSeconds();
    if (!WriteFiles(rig.watched(), batch++, files)) {
      state.SkipWithError("the writer failed");
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_creations.load() < wanted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (g_creations.load() < wanted) {
      state.SkipWithError("not every creation arrived");
      return;
    }
    cpu += tkbench::CpuSeconds() - cpu_before;
    events += g_events.load() - events_before;
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_1000_events"] =
      events == 0 ? 0 : cpu * 1e3 * 1000.0 / static_cast<double>(events);
}
BENCHMARK(BM_LiveFileEvents)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LiveFileFlood(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root for the fanotify feed");
    return;
  }
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("no live file feed here");
    return;
  }
  const int files = static_cast<int>(state.range(0));
  const bool limited = state.range(1) != 0;
  const int hashing = static_cast<int>(state.range(2));
  const uint64_t failures_before = g_hash_failures.load();
  Kernel::ModifiedPathSet& paths = rig.kernel().modifiedPaths;
  paths.SetLimit(limited ? Kernel::ModifiedPathSet::kLimit : SIZE_MAX);
  int batch = 0;
  uint64_t documents = 0;
  uint64_t written = 0;
  double cpu = 0;
  for (auto _ : state) {
    // The files exist first: a write that follows its creation at once
    // reaches the feed as part of the creation.
    state.PauseTiming();
    g_hashing.store(0);
    const uint64_t creations = g_creations.load() + static_cast<uint64_t>(files);
    const bool created = WriteFiles(rig.watched(), batch, files) &&
                         Await([&] { return g_creations.load() >= creations; });
    g_hashing.store(hashing);
    state.ResumeTiming();
    if (!created) {
      state.SkipWithError("not every creation arrived");
      return;
    }
    // Every modification report arrives, is a repeat, or is dropped at a full queue.
    const auto settled = [&] {
      return g_modifications.load() + paths.Repeats() + rig.kernel().dropped.load();
    };
    const uint64_t wanted = settled() + static_cast<uint64_t>(files);
    const uint64_t events_before = g_events.load();
    const double cpu_before = tkbench::CpuSeconds();
    if (!WriteFiles(rig.watched(), batch++, files, true)) {
      state.SkipWithError("the writer failed");
      return;
    }
    if (!Await([&] { return settled() >= wanted; })) {
      state.SkipWithError("not every modification report arrived");
      return;
    }
    cpu += tkbench::CpuSeconds() - cpu_before;
    documents += g_events.load() - events_before;
    written += static_cast<uint64_t>(files);
  }
  state.counters["documents_per_file"] =
      written == 0 ? 0 : static_cast<double>(documents) / static_cast<double>(written);
  state.counters["repeats"] = static_cast<double>(paths.Repeats());
  state.counters["refills"] = static_cast<double>(paths.Refills());
  state.counters["queue_full_drops"] = static_cast<double>(rig.kernel().dropped.load());
  state.counters["hash_failures"] = static_cast<double>(g_hash_failures.load() - failures_before);
  g_hashing.store(0);
  state.counters["cpu_ms_per_1000_documents"] =
      documents == 0 ? 0 : cpu * 1e3 * 1000.0 / static_cast<double>(documents);
  state.counters["cpu_ms_per_1000_files"] =
      written == 0 ? 0 : cpu * 1e3 * 1000.0 / static_cast<double>(written);
}
// Each iteration is a new writer process with its own set.
BENCHMARK(BM_LiveFileFlood)
    ->Args({4000, 0, 0})
    ->Args({4000, 1, 0})
    ->Args({4000, 0, 1})
    ->Args({4000, 1, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
