// The driver host's CPU per short-lived process: the real host program
// (tarnvik-endpoint-driver) runs with its live feeds as the service starts
// it, watching a temporary directory that holds a copy of /bin/true, with
// no client connected; N processes of that copy run one after another
// (fork, execve, exit, reap) and the host's CPU (user + system, from /proc)
// is divided by N. The machine's other processes reach the host's process
// feed too, so the figure per fork of the whole machine is printed beside
// it, and the host's idle CPU over a quiet second.
// As root:
//   build/bench/driver_host_bench [N=2000] [--no-network-events] ...
// (arguments after N go to the host as they are; TK_DRIVER_HOST=PATH runs
// another build's host program instead).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/exec_bench_util.h"

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::printf("driver_host_bench: skipped, the exec feed needs root\n");
    return 0;
  }
  int count = 2000;
  std::vector<std::string> extra;
  for (int i = 1; i < argc; ++i) {
    if (i == 1 && std::atoi(argv[i]) > 0) {
      count = std::atoi(argv[i]);
    } else if (std::string(argv[i]).rfind("--benchmark", 0) != 0) {
      extra.push_back(argv[i]);
    }
  }
  tkbench::TempDir root("tk-driver-host-bench");
  const std::string watch = root.path() + "/watch";
  const std::string run = root.path() + "/run";
  std::filesystem::create_directories(watch);
  std::filesystem::create_directories(run);
  const std::string program = watch + "/short-lived";
  if (!tkbench::CopyProgram("/bin/true", program)) {
    std::fprintf(stderr, "cannot copy /bin/true\n");
    return 1;
  }
  const char* other_host = std::getenv("TK_DRIVER_HOST");  // another build's host to compare
  std::vector<std::string> args = {other_host != nullptr ? other_host : TK_DRIVER_HOST_PATH,
                                   "--run-dir", run, "--exec-watch", watch};
  args.insert(args.end(), extra.begin(), extra.end());
  tkbench::ChildProgram host;
  if (!host.Start(args, {"TARNVIK_SANDBOX_ROOT=" + root.path()}) || !host.WaitForLine("ready ")) {
    std::fprintf(stderr, "the driver host did not start\n");
    return 1;
  }
  for (int i = 0; i < 50; ++i) (void)tkbench::TimedExec(program);  // warm-up
  tkbench::WaitUntilIdle(host.pid());

  // The host's own background over a second with no exec of ours.
  const uint64_t idle_ns = tkbench::ThreadsRuntimeNs(host.pid());
  const uint64_t idle_forks = tkbench::MachineForks();
  usleep(1000000);
  const double idle_us = static_cast<double>(tkbench::ThreadsRuntimeNs(host.pid()) - idle_ns) / 1e3;
  const uint64_t idle_other_forks = tkbench::MachineForks() - idle_forks;

  const double cpu_before = tkbench::ProcessCpuSeconds(host.pid());
  driverhost::ProcStat stat_before;
  (void)driverhost::ReadProcStat(host.pid(), &stat_before);
  const uint64_t ns_before = tkbench::ThreadsRuntimeNs(host.pid());
  const uint64_t forks_before = tkbench::MachineForks();
  const uint64_t start = tkbench::MonotonicNs();
  int failed = 0;
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const uint64_t ns = tkbench::TimedExec(program);
    failed += ns == 0 ? 1 : 0;
    latencies.push_back(static_cast<double>(ns) / 1e3);
  }
  const double wall_s = static_cast<double>(tkbench::MonotonicNs() - start) / 1e9;
  tkbench::WaitUntilIdle(host.pid());
  const double cpu_s = tkbench::ProcessCpuSeconds(host.pid()) - cpu_before;
  driverhost::ProcStat stat_after;
  (void)driverhost::ReadProcStat(host.pid(), &stat_after);
  const double tick_us = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  const double user_us =
      static_cast<double>(stat_after.utime_ticks - stat_before.utime_ticks) * tick_us;
  const double system_us =
      static_cast<double>(stat_after.stime_ticks - stat_before.stime_ticks) * tick_us;
  const double runtime_us =
      static_cast<double>(tkbench::ThreadsRuntimeNs(host.pid()) - ns_before) / 1e3;
  const uint64_t forks = tkbench::MachineForks() - forks_before;
  host.Stop();

  std::printf("driver host, %d short-lived processes in %.2f s (%d failed)\n", count, wall_s,
              failed);
  std::printf("  exec latency from the parent: median %.1f us, p99 %.1f us\n",
              tkbench::Percentile(latencies, 0.5), tkbench::Percentile(latencies, 0.99));
  std::printf("  host CPU (stat utime+stime): %.0f us in all, %.1f us per process\n", cpu_s * 1e6,
              cpu_s * 1e6 / count);
  std::printf("  of which user %.1f us, system %.1f us per process\n", user_us / count,
              system_us / count);
  std::printf("  host thread run time (schedstat): %.0f us in all, %.1f us per process\n",
              runtime_us, runtime_us / count);
  std::printf("  machine forks meanwhile: %llu (%.1f us of host run time per fork)\n",
              static_cast<unsigned long long>(forks), runtime_us / static_cast<double>(forks));
  std::printf("  host idle: %.0f us of run time in 1 s (%llu other forks meanwhile)\n", idle_us,
              static_cast<unsigned long long>(idle_other_forks));
  // The background (volume rescans and the like) over the run's wall time
  // is not work of the processes.
  const double net_us = runtime_us - idle_us * wall_s;
  std::printf("  host run time per process less the idle background: %.1f us\n", net_us / count);
  return failed == 0 ? 0 : 1;
}
