// The latency a real exec gains from what watches it, timed from the parent
// (fork, execve, exit, reap) of a copy of /bin/true placed in /usr/bin under
// a name of this run (removed at the end), each exec paired with one of a
// copy in a directory nothing watches (the baseline under the same load),
// in one run: nothing watching, a minimal fanotify responder of this
// program's own (executable-open permission events on /usr/bin answered
// FAN_ALLOW at once), the driver host alone (as the service starts it:
// /usr/bin, /usr/sbin and /usr/local/bin watched, no client), and the set
// `make run` starts (the local management agent and the agent in a fresh
// sandbox, process protection on as the run sets it; measured once the
// agent's file output shows the program's process). Prints the median and
// p99 of each beside its baseline's, what watching adds, and the ratio of
// the set's to the responder's.
// With --burst, runs the set alone, starts N processes of the program at
// once, reaps them, and counts the starts and ends of the program in the
// agent's file output, the documents whose arguments are not the exec's
// own and the starts that carry their working directory (the run's
// own, which a program that ended at once keeps as well); it fails unless
// every start and end is there, none borrows and every start has its
// directory.
// With --malware, runs the driver host and the agent's driver link in this
// program, the host holding the execs of a private directory only (no
// other process on the machine waits), and times execs of a copy of
// /bin/true there, each paired with one of an unwatched copy, with
// malware protection's creation verdict off and on: the hold the verdict
// adds to a program that is no PE image. The execs are run by a launcher
// process (the driver link answers the service's own children itself);
// this program's CPU per watched exec is printed beside.
// With --host-cpu, runs the driver host alone holding the execs of a
// private directory, with its live creation stacks on and off by turns,
// three rounds each, and in each round a burst of N execs (default 2,000)
// of a copy of /bin/true there, one after another: the host's CPU (user
// and system time of /proc/<pid>/stat, read once the host has gone idle
// after the burst) per process, medians of the rounds.
// As root:
//   build/bench/exec_latency_bench [N=400]
//   taskset -c 2,3 build/bench/exec_latency_bench --host-cpu [N=2000]
//   build/bench/exec_latency_bench --burst [N=2000]
//   taskset -c 2,3 build/bench/exec_latency_bench --malware [N=400]
// (TK_DRIVER_HOST=PATH runs another build's host program for the host row;
// TK_BENCH_KEEP_OUTPUT=FILE keeps a copy of the agent's file output.)
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/feeds/stop_event.h"
#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/WinDriver/port/commands.h"
#include "bench/agent_set_util.h"
#include "bench/exec_bench_util.h"
#include "core/time/cron.h"
#include "document/text/text_conversion.h"
#include "driverlink/kernel_feature.h"
#include "driverlink/sync_reply.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/detection/kernel_settings.h"
#include "policy/sections/protection/file_score_settings.h"
#include "protections/filescore/file_score.h"
#include "protections/filescore/kernel_handlers.h"
#include "protections/filescore/model/model_builder.h"
#include "protections/filescore/process_verdict.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/ipc/filter_port.h"

namespace {

constexpr char kWatched[] = "/usr/bin";

using tkbench::BuildPath;

// A copy of /bin/true in /usr/bin, removed with this object.
class WatchedProgram {
 public:
  explicit WatchedProgram(const std::string& name) : path_(std::string(kWatched) + "/" + name) {
    ok_ = tkbench::CopyProgram("/bin/true", path_);
  }
  ~WatchedProgram() { unlink(path_.c_str()); }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// A minimal permission responder: every executable open in /usr/bin is
// allowed at once, on a thread of its own.
class Responder {
 public:
  bool Start(std::string* error) {
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fd_ < 0 || fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD,
                                 AT_FDCWD, kWatched) != 0) {
      *error = std::string("fanotify: ") + std::strerror(errno);
      return false;
    }
    if (!stop_.Open(error)) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    stop_.Signal();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  ~Responder() { Stop(); }

 private:
  void Run() {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      while (FAN_EVENT_OK(event, n)) {
        if (event->fd >= 0) {
          const fanotify_response allow{event->fd, FAN_ALLOW};
          (void)!write(fd_, &allow, sizeof allow);
          close(event->fd);
        }
        event = FAN_EVENT_NEXT(event, n);
      }
    }
  }

  int fd_ = -1;
  driverhost::StopEvent stop_;
  std::thread thread_;
};

// `count` execs of the watched program, each paired with one of the same
// program's copy in a directory nothing watches, run just before it: the
// pair sees the same load, so the difference is what watching adds.
struct Samples {
  std::vector<double> watched;
  std::vector<double> unwatched;
};
Samples Sample(const std::string& watched, const std::string& unwatched, int count, int* failed) {
  Samples out;
  for (int i = 0; i < count; ++i) {
    const uint64_t base = tkbench::TimedExec(unwatched);
    const uint64_t ns = tkbench::TimedExec(watched);
    if (ns == 0 || base == 0) {
      ++*failed;
      continue;
    }
    out.unwatched.push_back(static_cast<double>(base) / 1e3);
    out.watched.push_back(static_cast<double>(ns) / 1e3);
  }
  return out;
}

struct Row {
  const char* name;
  Samples samples;
};

int Latency(int count) {
  tkbench::RemoveStaleCopies(kWatched, "tk-exec-bench-");
  const std::string name = "tk-exec-bench-" + std::to_string(getpid());
  WatchedProgram program(name);
  tkbench::TempDir quiet("tk-exec-bench-unwatched");
  const std::string unwatched = quiet.path() + "/" + name;
  if (!program.ok() || !tkbench::CopyProgram("/bin/true", unwatched)) {
    std::fprintf(stderr, "cannot place the program in %s\n", kWatched);
    return 1;
  }
  int failed = 0;
  for (int i = 0; i < 20; ++i) (void)tkbench::TimedExec(program.path());  // warm-up
  std::vector<Row> rows;
  std::string set_spans;
  rows.push_back({"nothing watching", Sample(program.path(), unwatched, count, &failed)});
  {
    Responder responder;
    std::string error;
    if (!responder.Start(&error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    rows.push_back({"fanotify responder", Sample(program.path(), unwatched, count, &failed)});
  }
  {
    tkbench::TempDir run("tk-exec-bench-host");
    tkbench::ChildProgram host;
    const char* other_host = std::getenv("TK_DRIVER_HOST");  // another build's host to compare
    if (!host.Start({other_host != nullptr ? other_host : TK_DRIVER_HOST_PATH, "--run-dir",
                     run.path(), "--exec-watch", "/usr/bin", "--exec-watch", "/usr/sbin",
                     "--exec-watch", "/usr/local/bin"},
                    {"TARNVIK_SANDBOX_ROOT=" + run.path()}) ||
        !host.WaitForLine("ready ")) {
      std::fprintf(stderr, "the driver host did not start\n");
      return 1;
    }
    for (int i = 0; i < 20; ++i) (void)tkbench::TimedExec(program.path());
    rows.push_back({"driver host alone", Sample(program.path(), unwatched, count, &failed)});
  }
  {
    tkbench::AgentSet set;
    // Process protection on, as `make run` sets it.
    if (!set.Start({"TARNVIK_PROCESS_PROTECTION=31"}) ||
        !set.WaitUntilReporting(program.path(), name)) {
      std::fprintf(stderr, "the agent did not report the program's process\n");
      return 1;
    }
    for (int i = 0; i < 20; ++i) (void)tkbench::TimedExec(program.path());
    rows.push_back({"make run's set", Sample(program.path(), unwatched, count, &failed)});
    set.Stop();
    set_spans = set.SpanReport();
  }

  std::printf(
      "exec of %s (each paired with an unwatched copy's), %d per row (%d failed), "
      "microseconds\n",
      program.path().c_str(), count, failed);
  double added50[4] = {}, added99[4] = {};
  for (size_t i = 0; i < rows.size(); ++i) {
    const Samples& s = rows[i].samples;
    const double p50 = tkbench::Percentile(s.watched, 0.5);
    const double p99 = tkbench::Percentile(s.watched, 0.99);
    const double base50 = tkbench::Percentile(s.unwatched, 0.5);
    const double base99 = tkbench::Percentile(s.unwatched, 0.99);
    added50[i] = p50 - base50;
    added99[i] = p99 - base99;
    std::printf(
        "  %-19s median %7.1f p99 %8.1f (unwatched %7.1f, %8.1f)  added: median %7.1f "
        "p99 %8.1f\n",
        rows[i].name, p50, p99, base50, base99, added50[i], added99[i]);
  }
  std::printf("  set / responder added: median %.2fx  p99 %.2fx\n", added50[3] / added50[1],
              added99[3] / added99[1]);
  std::printf("  split of the set's added median: host alone %.1f, the rest %.1f\n", added50[2],
              added50[3] - added50[2]);
  std::printf("  the set's service, every creation it answered: %s\n",
              set_spans.empty() ? "no figures in its log" : set_spans.c_str());
  return failed == 0 ? 0 : 1;
}

// The driver host's CPU per short-lived process, with its live stacks on
// and off. The host holds the execs of a private directory only, so that
// the other jobs of the machine put no exec of theirs on it (their
// processes still reach its process and eBPF feeds: the machine's forks
// during each burst are printed beside).
int HostCpu(int count) {
  tkbench::TempDir watched("tk-exec-cpu-watched");
  const std::string program = watched.path() + "/tk-true";
  if (!tkbench::CopyProgram("/bin/true", program)) {
    std::fprintf(stderr, "cannot place the program\n");
    return 1;
  }
  constexpr int kRounds = 3;
  std::vector<double> per_process_us[2];  // [0]: stacks on, [1]: off
  double wall_us[2] = {};
  uint64_t forks[2] = {};
  int failed = 0;
  for (int round = 0; round < 2 * kRounds; ++round) {
    const int off = round % 2;
    tkbench::TempDir run("tk-exec-bench-cpu");
    tkbench::ChildProgram host;
    const char* other_host = std::getenv("TK_DRIVER_HOST");
    std::vector<std::string> args = {other_host != nullptr ? other_host : TK_DRIVER_HOST_PATH,
                                     "--run-dir", run.path(), "--exec-watch", watched.path()};
    if (off) args.push_back("--no-live-stacks");
    if (!host.Start(args, {"TARNVIK_SANDBOX_ROOT=" + run.path()}) || !host.WaitForLine("ready ")) {
      std::fprintf(stderr, "the driver host did not start\n");
      return 1;
    }
    for (int i = 0; i < 50; ++i) (void)tkbench::TimedExec(program);
    tkbench::WaitUntilIdle(host.pid());
    const double before = tkbench::ProcessCpuSeconds(host.pid());
    const uint64_t forks_before = tkbench::MachineForks();
    const uint64_t start = tkbench::MonotonicNs();
    for (int i = 0; i < count; ++i) {
      if (tkbench::TimedExec(program) == 0) ++failed;
    }
    wall_us[off] += static_cast<double>(tkbench::MonotonicNs() - start) / 1e3 / count;
    forks[off] += tkbench::MachineForks() - forks_before;
    tkbench::WaitUntilIdle(host.pid());
    const double after = tkbench::ProcessCpuSeconds(host.pid());
    per_process_us[off].push_back((after - before) * 1e6 / count);
  }
  std::printf("driver host CPU per process, bursts of %d execs of %s (%d failed), %d rounds\n",
              count, program.c_str(), failed, kRounds);
  const char* names[2] = {"live stacks on", "live stacks off"};
  for (int off = 0; off < 2; ++off) {
    std::string rounds;
    for (double us : per_process_us[off]) rounds += " " + std::to_string(static_cast<int>(us));
    std::printf(
        "  %-16s median %6.1f us (rounds:%s; an exec took %.0f us; the machine forked %.1f "
        "processes per exec of the burst)\n",
        names[off], tkbench::Percentile(per_process_us[off], 0.5), rounds.c_str(),
        wall_us[off] / kRounds, static_cast<double>(forks[off]) / (kRounds * count));
  }
  return failed == 0 ? 0 : 1;
}

int Burst(int count) {
  // One program shows that the agent reports, another runs the burst, so
  // that nothing of the readiness runs is counted.
  const std::string ready_name = "tk-exec-ready-" + std::to_string(getpid());
  const std::string name = "tk-exec-burst-" + std::to_string(getpid());
  WatchedProgram ready(ready_name);
  WatchedProgram program(name);
  tkbench::AgentSet set;
  if (!ready.ok() || !program.ok() || !set.Start() ||
      !set.WaitUntilReporting(ready.path(), ready_name)) {
    std::fprintf(stderr, "the agent did not report the program's process\n");
    return 1;
  }
  char* const argv[] = {const_cast<char*>(program.path().c_str()), nullptr};
  std::vector<pid_t> children;
  children.reserve(static_cast<size_t>(count));
  const uint64_t start = tkbench::MonotonicNs();
  for (int i = 0; i < count; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      execve(argv[0], argv, environ);
      _exit(127);
    }
    if (child > 0) children.push_back(child);
  }
  int failed = count - static_cast<int>(children.size());
  for (pid_t child : children) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  const double burst_s = static_cast<double>(tkbench::MonotonicNs() - start) / 1e9;
  // Waits until every start and end is in the output, or 60 s pass with
  // no new one.
  uint64_t starts = 0, ends = 0, processes = 0, borrowed = 0, directed = 0, last = 0;
  uint64_t changed = tkbench::MonotonicNs();
  for (;;) {
    set.Count(name, &starts, &ends, &processes, &borrowed, &directed);
    if (starts >= static_cast<uint64_t>(count) && ends >= static_cast<uint64_t>(count)) break;
    if (starts + ends != last) {
      last = starts + ends;
      changed = tkbench::MonotonicNs();
    }
    if (tkbench::MonotonicNs() - changed > 60000000000ull) break;
    usleep(500000);  // paces the reads of the output only
  }
  const double reported_s = static_cast<double>(tkbench::MonotonicNs() - start) / 1e9;
  set.Stop();
  const std::string lost = set.LossReport();
  std::printf("burst of %d execs of %s in %.2f s (%d failed)\n", count, program.path().c_str(),
              burst_s, failed);
  std::printf("  reported within %.1f s: %llu starts, %llu ends, %llu processes\n", reported_s,
              static_cast<unsigned long long>(starts), static_cast<unsigned long long>(ends),
              static_cast<unsigned long long>(processes));
  std::printf("  documents with the starter's arguments instead of the exec's: %llu\n",
              static_cast<unsigned long long>(borrowed));
  std::printf("  starts that carry their working directory: %llu\n",
              static_cast<unsigned long long>(directed));
  std::printf("  host losses: %s\n", lost.empty() ? "none reported" : lost.c_str());
  return starts == static_cast<uint64_t>(count) && ends == static_cast<uint64_t>(count) &&
                 borrowed == 0 && directed == starts
             ? 0
             : 1;
}

// A process forked before any thread starts that runs one timed exec of
// the path it is sent and answers the nanoseconds (0: failed).
class Launcher {
 public:
  bool Start() {
    int to[2];
    int from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      close(to[1]);
      close(from[0]);
      char path[4096];
      for (;;) {
        uint32_t length = 0;
        if (read(to[0], &length, sizeof length) != sizeof length || length >= sizeof path) _exit(0);
        if (read(to[0], path, length) != static_cast<ssize_t>(length)) _exit(0);
        path[length] = 0;
        const uint64_t ns = tkbench::TimedExec(path);
        if (write(from[1], &ns, sizeof ns) != sizeof ns) _exit(0);
      }
    }
    close(to[0]);
    close(from[1]);
    to_ = to[1];
    from_ = from[0];
    return true;
  }
  uint64_t Exec(const std::string& path) {
    const uint32_t length = static_cast<uint32_t>(path.size());
    uint64_t ns = 0;
    if (write(to_, &length, sizeof length) != sizeof length ||
        write(to_, path.data(), length) != static_cast<ssize_t>(length) ||
        read(from_, &ns, sizeof ns) != sizeof ns) {
      return 0;
    }
    return ns;
  }
  ~Launcher() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

std::string Base64(const std::string& bytes) {
  std::string out;
  (void)StringLib::Base64Encode(bytes.data(), bytes.size(), out);
  return out;
}

// Malware protection configured for prevention with a model and one
// signature rule.
bool ConfigureMalware() {
  std::string ngram;
  for (int i = 0; i < 256; ++i) ngram += (i ? "\n" : "") + Base64("pattern-" + std::to_string(i));
  const std::string model = Classifier::ModelBuilder::OneLeaf(Classifier::LeafSumFor(0.1f));
  PolicyConfig::ArtifactMap artifacts;
  artifacts[FileScore::kProductionModelArtifact] = Buffer(
      R"({"identifier":"bench","version":"1","model_data":")" + Base64(model) +
      R"(","ngram_model":{"model_data":")" + Base64(ngram) + R"("},"thresholds":{"normal":0.5}})");
  for (const char* name :
       {FileScore::kProductionExceptionListArtifact, FileScore::kProductionBlocklistArtifact,
        FileScore::kGlobalExceptionListArtifact, FileScore::kGlobalTrustListArtifact,
        FileScore::kUserExceptionListArtifact, FileScore::kUserTrustListArtifact,
        FileScore::kUserBlocklistArtifact}) {
    artifacts[name] = Buffer(std::string(R"({"entries":[]})"));
  }
  Quorvel::QuorvelMap signatures;
  (void)signatures.SetString("version", "1");
  Quorvel::QuorvelMap rule;
  (void)rule.SetStringList("scan_context", {"file"});
  (void)rule.SetStringList("arch_context", {"x86_64", "ARM64"});
  (void)rule.SetString("yara_rule_data",
                       R"(rule Bench_Marker { strings: $m = "bench-marker" condition: $m })");
  (void)signatures.AppendMap("yara_rules", rule);
  artifacts[FileScore::kProductionSignatureArtifact] = Buffer(signatures.ToJsonString());
  auto section = std::make_shared<PolicyConfig::FileScoreSection>();
  section->production.detection = true;
  section->production.prevention = true;
  section->scanRunningProcesses = false;
  Quorvel::QuorvelMap response;
  return FileScore::OnConfigure(section, artifacts, response) == kStatusSuccess;
}

int Malware(int count) {
  Launcher launcher;
  if (!launcher.Start()) {
    std::fprintf(stderr, "cannot start the launcher\n");
    return 1;
  }
  tkbench::TempDir sandbox("tk-exec-bench-malware");
  tkbench::TempDir watched("tk-exec-bench-watched");
  tkbench::TempDir quiet("tk-exec-bench-unwatched");
  const std::string program = watched.path() + "/tk-true";
  const std::string unwatched = quiet.path() + "/tk-true";
  if (!tkbench::CopyProgram("/bin/true", program) ||
      !tkbench::CopyProgram("/bin/true", unwatched)) {
    std::fprintf(stderr, "cannot place the program\n");
    return 1;
  }
  winemu::SetSandboxRoot(sandbox.path());
  if (Cron::Initialize() != kStatusSuccess || Cron::GetInstance()->Start() != kStatusSuccess) {
    std::fprintf(stderr, "no cron\n");
    return 1;
  }
  kernelemu::ResetKernelState();
  kernelemu::ClearInjectedProcesses();
  windriver::ResetCommandState();
  driverhost::HostOptions options;
  options.run_directory = sandbox.path();
  options.enumerate_running_processes = false;
  options.exec_watch_directories = {watched.path()};
  driverhost::DriverHost host;
  std::string error;
  if (host.Start(options, &error) != kernelemu::STATUS_SUCCESS) {
    std::fprintf(stderr, "the driver host did not start: %s\n", error.c_str());
    return 1;
  }
  winemu::SetKernelObjectDirectory(sandbox.path());
  PolicyKernel::KernelSettings kernel;
  kernel.connect = true;
  kernel.process = true;
  Quorvel::QuorvelMap response;
  if (Highreed::ConfigureKernel(&kernel, response) != kStatusSuccess ||
      FileScore::Start() != kStatusSuccess || !ConfigureMalware()) {
    std::fprintf(stderr, "the driver link or malware protection did not start\n");
    return 1;
  }
  // Blocks of 20 pairs, protection off and on by turns, so that both rows
  // see the same load.
  int failed = 0;
  Row rows[2] = {{"protection off", {}}, {"protection on", {}}};
  uint64_t asked[2] = {};
  std::vector<KernelComms::ProcessReplySpan> spans[2];
  for (int i = 0; i < 20; ++i) (void)launcher.Exec(program);
  // The CPU this program spends (the host, the driver link and the
  // service's side of the verdict) per watched exec, in each row: the
  // launcher runs the execs in a process of its own.
  double cpu_us[2] = {};
  const auto cpu_now = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
  };
  for (int block = 0; block < 2 * ((count + 19) / 20); ++block) {
    const int on = block % 2;
    {
      // As a configuration switches them, so that the feature's cron job
      // leaves them as they are.
      FileScore::State& scoring = FileScore::GetState();
      Mutex::SrwExclusiveGuard hold(scoring.modelLock);
      scoring.callbacksOn = on != 0;
    }
    if (on) {
      (void)FileScore::EnableKernelHandlers();
    } else {
      (void)FileScore::DisableKernelHandlers();
    }
    const uint64_t before = FileScore::VerdictRequests();
    (void)KernelComms::TakeProcessReplySpans();
    const double cpu_before = cpu_now();
    for (int i = 0; i < 20; ++i) {
      const uint64_t base = launcher.Exec(unwatched);
      const uint64_t ns = launcher.Exec(program);
      if (ns == 0 || base == 0) {
        ++failed;
        continue;
      }
      rows[on].samples.unwatched.push_back(static_cast<double>(base) / 1e3);
      rows[on].samples.watched.push_back(static_cast<double>(ns) / 1e3);
    }
    cpu_us[on] += cpu_now() - cpu_before;
    asked[on] += FileScore::VerdictRequests() - before;
    for (const KernelComms::ProcessReplySpan& span : KernelComms::TakeProcessReplySpans()) {
      spans[on].push_back(span);
    }
  }
  FileScore::Stop();
  Highreed::Stop();
  host.Stop();
  Cron::Teardown();
  winemu::SetKernelObjectDirectory("");

  std::printf(
      "exec of a copy of /bin/true in a private watched directory (each paired with an "
      "unwatched copy's), %d per row (%d failed), microseconds\n",
      count, failed);
  // What watching adds to each exec over its unwatched pair.
  double p50s[2] = {}, p99s[2] = {};
  for (size_t i = 0; i < 2; ++i) {
    const Samples& s = rows[i].samples;
    std::vector<double> added;
    for (size_t j = 0; j < s.watched.size(); ++j) added.push_back(s.watched[j] - s.unwatched[j]);
    p50s[i] = tkbench::Percentile(added, 0.5);
    p99s[i] = tkbench::Percentile(added, 0.99);
    std::printf(
        "  %-15s median %7.1f p99 %8.1f (unwatched %7.1f, %8.1f)  added over the pair: median "
        "%7.1f p99 %8.1f\n",
        rows[i].name, tkbench::Percentile(s.watched, 0.5), tkbench::Percentile(s.watched, 0.99),
        tkbench::Percentile(s.unwatched, 0.5), tkbench::Percentile(s.unwatched, 0.99), p50s[i],
        p99s[i]);
  }
  std::printf("  the verdict adds: median %.1f p99 %.1f (verdicts asked: off %llu, on %llu)\n",
              p50s[1] - p50s[0], p99s[1] - p99s[0], static_cast<unsigned long long>(asked[0]),
              static_cast<unsigned long long>(asked[1]));
  for (size_t i = 0; i < 2; ++i) {
    std::printf("  %-15s the service's side: %s\n", rows[i].name,
                KernelComms::DescribeProcessReplySpans(spans[i]).c_str());
  }
  std::printf("  this program's CPU per watched exec: off %.1f, on %.1f\n",
              cpu_us[0] / std::max<size_t>(rows[0].samples.watched.size(), 1),
              cpu_us[1] / std::max<size_t>(rows[1].samples.watched.size(), 1));
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::printf("exec_latency_bench: skipped, fanotify permission events need root\n");
    return 0;
  }
  bool burst = false;
  bool malware = false;
  bool host_cpu = false;
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--malware") == 0) {
      malware = true;
    } else if (std::strcmp(argv[i], "--host-cpu") == 0) {
      host_cpu = true;
    } else if (std::strcmp(argv[i], "--burst") == 0) {
      burst = true;
    } else if (std::atoi(argv[i]) > 0) {
      count = std::atoi(argv[i]);
    }
  }
  if (malware) return Malware(count > 0 ? count : 400);
  if (burst) return Burst(count > 0 ? count : 2000);
  if (host_cpu) return HostCpu(count > 0 ? count : 2000);
  return Latency(count > 0 ? count : 400);
}
