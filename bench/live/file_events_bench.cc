// File events from real writes: a child process creates and writes files in
// a directory on tmpfs that the driver host watches through fanotify; the
// driver reports each change over the real port sockets, the service side
// copies it (with its content sample), the kernel-message thread builds the
// `FileEvent` and hands it to the events queue's intake, where it is
// counted. Reports events per second and the CPU time of the whole process
// (host, driver link and builders) per 1,000 events. Needs root; skips
// otherwise.
//   build/bench/file_events_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Kernel/Host/driver_host.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "bench/live_bench_util.h"
#include "core/time/cron.h"
#include "driverlink/completion_port.h"
#include "driverlink/kernel_feature.h"
#include "driverlink/sync_message_manager.h"
#include "driverlink/translation/events_intake_test_util.h"
#include "driverlink/translation/file_events.h"
#include "driverlink/translation/kernel_messages.h"
#include "eventlib/file_event.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/ipc/filter_port.h"

namespace {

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
  tktest::RecordingIntake& intake() { return intake_; }

 private:
  std::string root_;
  std::string watched_;
  driverhost::DriverHost host_;
  Kernel::KernelMessageContext kernel_;
  tktest::RecordingIntake intake_{tktest::RecordingIntake::Keep::kCounts};
  bool ok_ = false;
};

// A child process creates and writes `count` files named after `batch`.
bool WriteFiles(const std::string& directory, int batch, int count) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    char path[512];
    for (int i = 0; i < count; ++i) {
      snprintf(path, sizeof path, "%s/b%d-f%d.txt", directory.c_str(), batch, i);
      const int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0 || write(fd, "sixteen bytes..\n", 16) != 16) _exit(1);
      close(fd);
    }
    _exit(0);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    const uint64_t events_before = rig.intake().Delivered();
    const uint64_t wanted = rig.intake().Creations() + static_cast<uint64_t>(files);
    const double cpu_before = tkbench::CpuSeconds();
    if (!WriteFiles(rig.watched(), batch++, files)) {
      state.SkipWithError("the writer failed");
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rig.intake().Creations() < wanted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (rig.intake().Creations() < wanted) {
      state.SkipWithError("not every creation arrived");
      return;
    }
    cpu += tkbench::CpuSeconds() - cpu_before;
    events += rig.intake().Delivered() - events_before;
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_1000_events"] =
      events == 0 ? 0 : cpu * 1e3 * 1000.0 / static_cast<double>(events);
}
BENCHMARK(BM_LiveFileEvents)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
