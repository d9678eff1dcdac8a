// The live sensor end to end, as root: the set `make run` starts (the local
// management agent and the agent, in a fresh sandbox) against a burst of
// real execs and a run of real TCP connections, each compared with what the
// kernel says (the pids fork gave, the ports the sockets got).
//  - A burst of N execs (default 2,000) of a copy of /bin/true placed in a
//    directory no exec watch names, one after another, each with an
//    argument of its own: the burst's rate without the agent and with it,
//    and how many starts and ends reached the file output with the right
//    pid, parent and command line.
//  - M connections (default 1,000) on 127.0.0.1, each held 1 ms, from this
//    program to a child that accepts them: how many were reported with the
//    connecting and with the accepting process.
//  - The CPU the agent (service and driver host together) spent on the
//    burst, per 1,000 process events (a start and an end per exec), and of
//    it the service's descriptor reader ("WinemuReader"), which runs the
//    Kernel-Process trace source while the provider is enabled (with
//    TARNVIK_PROCESS_PROTECTION=31 in the environment, as `make run` sets
//    it) beside its other, light sources.
//  - Exec chains: K execs (default 2,000) of programs of a directory the
//    exec watch names (/usr/bin), one after another, a third of them
//    without a fork (`env true MARKER`): how many starts reached the output
//    once each with the right parent (the forking program, or the env image
//    true replaced in its process), how many more than once.
//  - Fresh parents: P runs (default 500) of a shell copy of no watched
//    directory that starts /usr/bin/true at once: how many of true's starts
//    name the shell in full (pid, name, entity id).
// Prints the figures, then the agent's status (queues and per source
// counts). Pin it, e.g. `taskset -c 0-11`, as the agent is pinned. With
// TK_BENCH_BURST_FLAG=<file> the file is written (the service's pid) as the
// burst begins, for a profiler of the burst alone.
// As root, from a build tree with the programs built:
//   build/bench/live_sensor_bench [N=2000] [M=1000] [K=2000] [P=500]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/agent_set_util.h"
#include "bench/exec_bench_util.h"
#include "bench/live_bench_util.h"
#include "winemu/processes/proc_stat.h"

namespace {

using tkbench::BuildPath;

// One output document flattened: dotted paths ("process.parent.pid",
// "process.args.1") to their scalar texts (strings unescaped for the
// escapes the output writes: \" \\ \/ \n \t \uXXXX below 0x80).
class FlatJson {
 public:
  explicit FlatJson(const std::string& text) : text_(text) {
    SkipBlank();
    ok_ = Value("");
  }
  bool ok() const { return ok_; }
  std::string Get(const std::string& path) const {
    auto it = values_.find(path);
    return it == values_.end() ? std::string() : it->second;
  }
  bool Has(const std::string& path) const { return values_.count(path) != 0; }
  // The array at `path` (its elements' texts).
  std::vector<std::string> Array(const std::string& path) const {
    std::vector<std::string> out;
    for (size_t i = 0; Has(path + "." + std::to_string(i)); ++i) {
      out.push_back(Get(path + "." + std::to_string(i)));
    }
    return out;
  }

 private:
  void SkipBlank() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr) ++at_;
  }
  bool String(std::string* out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c == '\\' && at_ < text_.size()) {
        c = text_[at_++];
        if (c == 'n') c = '\n';
        if (c == 't') c = '\t';
        if (c == 'u' && at_ + 4 <= text_.size()) {
          c = static_cast<char>(std::strtol(text_.substr(at_, 4).c_str(), nullptr, 16));
          at_ += 4;
        }
      }
      out->push_back(c);
    }
    ++at_;
    return true;
  }
  bool Value(const std::string& path) {
    SkipBlank();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{' || c == '[') {
      ++at_;
      const char close = c == '{' ? '}' : ']';
      for (size_t index = 0;; ++index) {
        SkipBlank();
        if (at_ < text_.size() && text_[at_] == close) {
          ++at_;
          return true;
        }
        std::string key = std::to_string(index);
        if (c == '{') {
          key.clear();
          if (!String(&key)) return false;
          SkipBlank();
          if (at_ >= text_.size() || text_[at_] != ':') return false;
          ++at_;
        }
        if (!Value(path.empty() ? key : path + "." + key)) return false;
        SkipBlank();
        if (at_ < text_.size() && text_[at_] == ',') ++at_;
      }
    }
    std::string scalar;
    if (c == '"') {
      if (!String(&scalar)) return false;
    } else {
      while (at_ < text_.size() && std::strchr(",}] \t\r\n", text_[at_]) == nullptr) {
        scalar.push_back(text_[at_++]);
      }
    }
    values_[path] = scalar;
    return true;
  }

  const std::string& text_;
  size_t at_ = 0;
  bool ok_ = false;
  std::map<std::string, std::string> values_;
};

// Reads the lines a growing file gains.
class Follower {
 public:
  explicit Follower(std::string path) : path_(std::move(path)) {}
  // The whole lines added since the last call.
  std::vector<std::string> NewLines() {
    std::vector<std::string> lines;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return lines;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    for (size_t end; (end = chunk.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(chunk.substr(start, end - start));
    }
    offset_ += start;
    return lines;
  }

 private:
  std::string path_;
  size_t offset_ = 0;
};

bool Contains(const std::vector<std::string>& list, const std::string& text) {
  for (const std::string& item : list) {
    if (item == text) return true;
  }
  return false;
}

// Runs `program marker` and reaps it; gives its pid (0 when it failed).
pid_t RunProbe(const std::string& program, const std::string& marker) {
  const pid_t child = fork();
  if (child < 0) return 0;
  if (child == 0) {
    execl(program.c_str(), program.c_str(), marker.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return 0;
  }
  return child;
}

// The burst: `count` probes one after another; gives execs per second,
// and in `*cpu_us` the CPU the burst itself spent per exec (this program
// and its children, in microseconds), which the machine's other load does
// not change as it changes the wall time.
double Burst(const std::string& program, const std::string& prefix, int count,
             std::vector<pid_t>* pids, double* cpu_us = nullptr) {
  const double cpu_start = tkbench::CpuSeconds(RUSAGE_SELF) + tkbench::CpuSeconds(RUSAGE_CHILDREN);
  const uint64_t start = tkbench::MonotonicNs();
  for (int i = 0; i < count; ++i) {
    const pid_t pid = RunProbe(program, prefix + std::to_string(i));
    if (pids != nullptr) pids->push_back(pid);
  }
  const double elapsed = static_cast<double>(tkbench::MonotonicNs() - start) / 1e9;
  if (cpu_us != nullptr) {
    *cpu_us =
        (tkbench::CpuSeconds(RUSAGE_SELF) + tkbench::CpuSeconds(RUSAGE_CHILDREN) - cpu_start) *
        1e6 / count;
  }
  return count / elapsed;
}

// The exec chains: `count` execs of watched programs one after another,
// a third of them without a fork: runs of `/usr/bin/env /usr/bin/true
// MARKER` (env forked, then true exec'd in env's process) between runs of
// `/usr/bin/true MARKER` (forked). Gives the runs' pids by marker; each run
// is reaped before the next.
struct ChainRun {
  std::string marker;
  bool chained = false;
  pid_t pid = 0;
};
std::vector<ChainRun> ChainBurst(const std::string& prefix, int count) {
  std::vector<ChainRun> runs;
  for (int execs = 0, i = 0; execs < count; ++i) {
    ChainRun run;
    run.marker = prefix + std::to_string(i);
    run.chained = i % 2 == 0 && execs + 2 <= count;
    const pid_t child = fork();
    if (child < 0) break;
    if (child == 0) {
      if (run.chained) {
        execl("/usr/bin/env", "/usr/bin/env", "/usr/bin/true", run.marker.c_str(),
              static_cast<char*>(nullptr));
      } else {
        execl("/usr/bin/true", "/usr/bin/true", run.marker.c_str(), static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      run.pid = child;
    }
    execs += run.chained ? 2 : 1;
    runs.push_back(run);
  }
  return runs;
}

// How the output reported the chains: each exec's start once, with its
// parent (the forking program, or for true after env the env image of the
// same process) named by pid, name and entity id; `*twice` the execs whose
// start came more than once.
int ChainsReportedOnce(Follower* output, const std::vector<ChainRun>& runs, int* twice,
                       int* wrong_parent) {
  std::map<std::string, size_t> index;
  int expected = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    index[runs[i].marker] = i;
    expected += runs[i].chained ? 2 : 1;
  }
  // Per run: the starts of env and of true, and whether each named its
  // parent right.
  std::vector<int> env_starts(runs.size(), 0), true_starts(runs.size(), 0);
  std::vector<char> env_right(runs.size(), 0), true_right(runs.size(), 0);
  const std::string self = std::to_string(getpid());
  auto seen = [&] {
    int once = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      once += true_starts[i] == 1 && true_right[i];
      if (runs[i].chained) once += env_starts[i] == 1 && env_right[i];
    }
    return once;
  };
  const uint64_t give_up = tkbench::MonotonicNs() + 60000000000ull;
  uint64_t quiet_until = 0;
  while (tkbench::MonotonicNs() < give_up) {
    bool any = false;
    for (const std::string& line : output->NewLines()) {
      if (line.find("endpoint.events.process") == std::string::npos) continue;
      FlatJson doc(line);
      if (!doc.ok() || !Contains(doc.Array("event.action"), "start")) continue;
      const std::vector<std::string> args = doc.Array("process.args");
      if (args.empty()) continue;
      auto it = index.find(args.back());
      if (it == index.end()) continue;
      any = true;
      const size_t i = it->second;
      const std::string pid = std::to_string(runs[i].pid);
      if (doc.Get("process.pid") != pid) continue;
      // The parent named in full: its pid, and its name and entity id from
      // the agent's memory of it.
      const std::string parent =
          doc.Get("process.parent.entity_id").empty() || doc.Get("process.parent.name").empty()
              ? std::string()
              : doc.Get("process.parent.pid");
      if (args[0] == "/usr/bin/env") {
        ++env_starts[i];
        env_right[i] = parent == self;
      } else if (args[0] == "/usr/bin/true") {
        ++true_starts[i];
        true_right[i] = runs[i].chained ? parent == pid && doc.Get("process.parent.name") == "env"
                                        : parent == self;
      }
    }
    // Done once every exec was seen and a second passed with nothing new
    // (a start raised twice comes within a drain of the first).
    if (any) quiet_until = tkbench::MonotonicNs() + 1000000000ull;
    if (seen() == expected && tkbench::MonotonicNs() > quiet_until) break;
    usleep(20000);
  }
  *twice = 0;
  *wrong_parent = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    *twice += (true_starts[i] > 1) + (env_starts[i] > 1);
    *wrong_parent += (true_starts[i] >= 1 && !true_right[i]) +
                     (runs[i].chained && env_starts[i] >= 1 && !env_right[i]);
  }
  return seen();
}

// Fresh parents: `count` runs of `SHELL -c '/usr/bin/true MARKER; :'`, the
// shell a copy in a directory no exec watch names (only the eBPF feed sees
// its exec) and true forked from it at once (the exec watch holds it, and
// the shell's exec may still wait in the eBPF feed). Counts the starts of
// true that name the shell in full (pid, name and entity id), and those that
// name only its pid.
void FreshParents(Follower* output, const std::string& shell, const std::string& prefix,
                  int count) {
  std::map<std::string, pid_t> shells;
  for (int i = 0; i < count; ++i) {
    const std::string marker = prefix + std::to_string(i);
    const std::string command = "/usr/bin/true " + marker + "; :";
    const pid_t child = fork();
    if (child < 0) break;
    if (child == 0) {
      execl(shell.c_str(), shell.c_str(), "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      shells[marker] = child;
    }
  }
  std::map<std::string, int> named;  // 1: in full, 0: by its pid alone, -1: another parent
  const uint64_t give_up = tkbench::MonotonicNs() + 60000000000ull;
  while (named.size() < shells.size() && tkbench::MonotonicNs() < give_up) {
    for (const std::string& line : output->NewLines()) {
      if (line.find("endpoint.events.process") == std::string::npos) continue;
      FlatJson doc(line);
      if (!doc.ok() || !Contains(doc.Array("event.action"), "start")) continue;
      const std::vector<std::string> args = doc.Array("process.args");
      if (args.size() != 2 || args[0] != "/usr/bin/true") continue;
      auto it = shells.find(args[1]);
      if (it == shells.end() || named.count(args[1]) != 0) continue;
      const bool pid = doc.Get("process.parent.pid") == std::to_string(it->second);
      named[args[1]] =
          !pid ? -1
          : doc.Get("process.parent.name").empty() || doc.Get("process.parent.entity_id").empty()
              ? 0
              : 1;
    }
    usleep(20000);
  }
  int full = 0, bare = 0, other = 0;
  for (const auto& [marker, how] : named) {
    full += how == 1;
    bare += how == 0;
    other += how == -1;
  }
  std::printf("fresh parents: %zu shells of no watched directory starting /usr/bin/true at once:\n",
              shells.size());
  std::printf(
      "  true's start names the shell in full %d (%.1f %%), by its pid alone %d, another parent "
      "%d, not reported %zu\n",
      full, 100.0 * full / std::max<size_t>(shells.size(), 1), bare, other,
      shells.size() - named.size());
  std::fflush(stdout);
}

// The process events the agent has taken in (its status command's
// "process: in N"); -1 when the status cannot be read.
long long ProcessEventsIn(const std::string& sandbox) {
  const std::string command = "TARNVIK_SANDBOX_ROOT=" + sandbox + " " +
                              BuildPath("service/tarnvik-endpoint") + " status 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  long long in = -1;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const char* at = std::strstr(line, "- process: in ");
    if (at != nullptr) in = std::atoll(at + std::strlen("- process: in "));
  }
  pclose(pipe);
  return in;
}

// The CPU seconds the live threads of `pid` named `name` have spent;
// negative when it has none.
double NamedThreadsCpu(pid_t pid, const std::string& name) {
  double ticks = -1;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream stat_file(task.path() / "stat");
    std::string stat_line;
    winemu::ProcStat stat;
    if (!std::getline(stat_file, stat_line) || !winemu::ParseProcStat(stat_line, &stat)) continue;
    ticks = std::max(ticks, 0.0) + static_cast<double>(stat.utime_ticks + stat.stime_ticks);
  }
  return ticks < 0 ? -1 : ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double AgentCpu(pid_t service, pid_t host) {
  return tkbench::ProcessCpuSeconds(service) + (host > 0 ? tkbench::ProcessCpuSeconds(host) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--accept") == 0) {
    // The accepting end: takes the connections on the listener it was given.
    const int listener = std::atoi(argv[2]);
    for (int i = 0, count = std::atoi(argv[3]); i < count; ++i) {
      const int taken = accept(listener, nullptr, nullptr);
      if (taken >= 0) close(taken);
    }
    return 0;
  }
  const int execs = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int chains = argc > 3 ? std::atoi(argv[3]) : 2000;
  const int fresh = argc > 4 ? std::atoi(argv[4]) : 500;
  if (geteuid() != 0) {
    std::fprintf(stderr, "live_sensor_bench needs root (the agent's driver host does)\n");
    return 1;
  }
  // Outside every directory an exec watch names: only the live feeds of
  // the whole machine see these execs.
  tkbench::RemoveStaleCopies("/var/tmp", "tk-live-sensor-");
  const std::string probes = "/var/tmp/tk-live-sensor-" + std::to_string(getpid());
  std::filesystem::create_directories(probes);
  const std::string program = probes + "/probe";
  if (!tkbench::CopyProgram("/bin/true", program)) {
    std::fprintf(stderr, "cannot place the probe in %s\n", probes.c_str());
    return 1;
  }
  const std::string run = std::to_string(getpid());
  // The burst's own rate, the agent not running (the better of two).
  double without = 0;
  double without_cpu = 1e9;
  for (int round = 0; round < 2; ++round) {
    double cpu = 0;
    without = std::max(without, Burst(program, "tk-live-quiet-" + run + "-", execs, nullptr, &cpu));
    without_cpu = std::min(without_cpu, cpu);
  }

  tkbench::TempDir sandbox("tk-live-sensor-sandbox");
  const std::vector<std::string> env = {"TARNVIK_SANDBOX_ROOT=" + sandbox.path()};
  tkbench::ChildProgram peer;
  tkbench::ChildProgram agent;
  if (!peer.Start({BuildPath("testing/tarnvik-agent-peer")}, env, sandbox.path() + "/peer.log") ||
      !agent.Start({BuildPath("service/tarnvik-endpoint"), "run"}, env,
                   sandbox.path() + "/agent.log")) {
    std::fprintf(stderr, "cannot start the agent set\n");
    std::filesystem::remove_all(probes);
    return 1;
  }
  Follower output(sandbox.path() + "/Program Files/Tarnvik/Vodazere/state/local-output.ndjson");
  // Until the agent reports the probe at all (its policy applied, the
  // driver host watching).
  bool ready = false;
  const uint64_t ready_by = tkbench::MonotonicNs() + 180000000000ull;
  while (!ready && tkbench::MonotonicNs() < ready_by) {
    (void)RunProbe(program, "tk-live-warm-up-" + run);
    for (int i = 0; i < 100 && !ready; ++i) {
      for (const std::string& line : output.NewLines()) {
        ready = ready || line.find("tk-live-warm-up-" + run) != std::string::npos;
      }
      usleep(10000);
    }
  }
  const pid_t service = agent.pid();
  const pid_t host = tkbench::FindHost(service);
  int result = 0;
  if (!ready) {
    std::fprintf(stderr, "the agent never reported the probe (see %s/agent.log)\n",
                 sandbox.path().c_str());
    result = 1;
  }
  if (ready) {
    tkbench::WaitUntilIdle(service);
    const long long events_before = ProcessEventsIn(sandbox.path());
    const double cpu_before = AgentCpu(service, host);
    const double host_before = host > 0 ? tkbench::ProcessCpuSeconds(host) : 0;
    const double feed_before = NamedThreadsCpu(service, "WinemuReader");
    std::vector<pid_t> pids;
    const std::string prefix = "tk-live-burst-" + run + "-";
    // For a profiler started on the agent for the burst alone: the file
    // named by TK_BENCH_BURST_FLAG appears as the burst begins.
    if (const char* flag = std::getenv("TK_BENCH_BURST_FLAG"); flag != nullptr && *flag != 0) {
      std::ofstream(flag) << service << "\n";
    }
    double with_cpu = 0;
    const double with = Burst(program, prefix, execs, &pids, &with_cpu);
    // What the output says of each exec of the burst, by its marker.
    std::map<std::string, int> index;
    for (int i = 0; i < execs; ++i) index[prefix + std::to_string(i)] = i;
    std::vector<char> started(execs, 0), ended(execs, 0), wrong(execs, 0);
    int seen = 0;
    const uint64_t give_up = tkbench::MonotonicNs() + 60000000000ull;
    const std::string parent = std::to_string(getpid());
    while (seen < 2 * execs && tkbench::MonotonicNs() < give_up) {
      for (const std::string& line : output.NewLines()) {
        if (line.find(prefix) == std::string::npos) continue;
        FlatJson doc(line);
        if (!doc.ok() || doc.Get("event.dataset") != "endpoint.events.process") continue;
        const std::vector<std::string> args = doc.Array("process.args");
        if (args.size() != 2 || args[0] != program) continue;
        auto it = index.find(args[1]);
        if (it == index.end()) continue;
        const int i = it->second;
        const bool right = doc.Get("process.pid") == std::to_string(pids[i]) &&
                           doc.Get("process.parent.pid") == parent &&
                           doc.Get("process.command_line") == program + " " + args[1];
        if (!right) wrong[i] = 1;
        const std::vector<std::string> actions = doc.Array("event.action");
        if (right && Contains(actions, "start") && !started[i]) started[i] = 1, ++seen;
        if (right && Contains(actions, "end") && !ended[i]) ended[i] = 1, ++seen;
      }
      usleep(20000);
    }
    tkbench::WaitUntilIdle(service);
    if (host > 0) tkbench::WaitUntilIdle(host);
    const double cpu = AgentCpu(service, host) - cpu_before;
    const double host_cpu = host > 0 ? tkbench::ProcessCpuSeconds(host) - host_before : 0;
    const double feed_after = NamedThreadsCpu(service, "WinemuReader");
    // The machine is shared: the agent handled every process of it
    // meanwhile, not only the burst's.
    const long long events = ProcessEventsIn(sandbox.path()) - events_before;
    int starts = 0, ends = 0, wrongs = 0;
    for (int i = 0; i < execs; ++i) {
      starts += started[i];
      ends += ended[i];
      wrongs += wrong[i];
    }
    std::printf("burst of %d execs from %s:\n", execs, probes.c_str());
    std::printf("  rate without the agent %.0f/s, with it %.0f/s (%.2f of without)\n", without,
                with, with / without);
    std::printf(
        "  the burst's own CPU per exec without the agent %.0f us, with it %.0f us "
        "(rate from CPU: %.2f of without)\n",
        without_cpu, with_cpu, without_cpu / with_cpu);
    std::printf("  starts reported right %d (%.1f %%), ends %d (%.1f %%), documents wrong %d\n",
                starts, 100.0 * starts / execs, ends, 100.0 * ends / execs, wrongs);
    std::printf(
        "  agent CPU (service %d + host %d) %.2f s for %lld process events taken in "
        "(the burst's %d): %.3f s per 1,000\n",
        service, host, cpu, events, 2 * execs,
        cpu / (static_cast<double>(std::max(events, 1LL)) / 1000.0));
    std::printf("  of it the driver host %.2f s (%.3f s per 1,000)\n", host_cpu,
                host_cpu / (static_cast<double>(std::max(events, 1LL)) / 1000.0));
    if (feed_before >= 0 && feed_after >= 0) {
      // The Kernel-Process trace provider's source (its provider is enabled
      // on a protected service, TARNVIK_PROCESS_PROTECTION=31 as `make run`).
      const double feed = feed_after - feed_before;
      std::printf(
          "  of it the service's \"WinemuReader\" (the process feed) %.2f s (%.3f s per 1,000)\n",
          feed, feed / (static_cast<double>(std::max(events, 1LL)) / 1000.0));
    } else {
      std::printf("  the service's \"WinemuReader\" does not run\n");
    }
    std::fflush(stdout);

    // Exec chains of watched programs: both live feeds see each exec.
    if (chains > 0) {
      tkbench::WaitUntilIdle(service);
      const std::vector<ChainRun> runs = ChainBurst("tk-live-chain-" + run + "-", chains);
      int execs = 0, without_fork = 0;
      for (const ChainRun& r : runs) {
        execs += r.chained ? 2 : 1;
        without_fork += r.chained ? 1 : 0;
      }
      int twice = 0, wrong_parent = 0;
      const int once = ChainsReportedOnce(&output, runs, &twice, &wrong_parent);
      std::printf("exec chains: %d execs of /usr/bin/env and /usr/bin/true, %d without fork:\n",
                  execs, without_fork);
      std::printf(
          "  reported once each with the right parent %d (%.1f %%), reported more than once %d, "
          "with a wrong parent %d\n",
          once, 100.0 * once / std::max(execs, 1), twice, wrong_parent);
      std::fflush(stdout);
    }
    if (fresh > 0) {
      const std::string shell = probes + "/sh";
      if (tkbench::CopyProgram("/bin/sh", shell)) {
        tkbench::WaitUntilIdle(service);
        FreshParents(&output, shell, "tk-live-fresh-" + run + "-", fresh);
      }
    }

    // Connections: a second process (this program run again, so that the
    // agent saw it start) accepts, this program connects. Each connection
    // goes to an address of its own in 127.0.0.0/8, as the agent reports
    // repeated connections of one process to one destination once.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);  // handed to the acceptor
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    const int one = 1;
    (void)setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::fprintf(stderr, "cannot listen on the loopback addresses\n");
      result = 1;
    } else {
      char self_path[4096];
      const ssize_t self_length = readlink("/proc/self/exe", self_path, sizeof self_path - 1);
      self_path[self_length > 0 ? self_length : 0] = 0;
      const pid_t acceptor = fork();
      if (acceptor == 0) {
        const std::string fd = std::to_string(listener);
        const std::string count = std::to_string(connections);
        execl(self_path, self_path, "--accept", fd.c_str(), count.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
      }
      close(listener);
      // The acceptor's start reaches the agent before its first accept.
      const std::string server = std::to_string(acceptor);
      const uint64_t known_by = tkbench::MonotonicNs() + 10000000000ull;
      for (bool known = false; !known && tkbench::MonotonicNs() < known_by;) {
        for (const std::string& line : output.NewLines()) {
          known = known || (line.find("\"--accept\"") != std::string::npos &&
                            line.find("\"pid\":" + server) != std::string::npos);
        }
        if (!known) usleep(10000);
      }
      const std::string server_port = std::to_string(ntohs(address.sin_port));
      std::set<std::string> ports;
      for (int i = 0; i < connections; ++i) {
        sockaddr_in to = address;
        to.sin_addr.s_addr = htonl((127u << 24) | ((1u + i / 250) << 8) | (1u + i % 250));
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          sockaddr_in local{};
          socklen_t size = sizeof local;
          getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
          // A source port serves connections to different addresses: a
          // connection is named by both.
          char ip[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, &to.sin_addr, ip, sizeof ip);
          ports.insert(std::string(ip) + ":" + std::to_string(ntohs(local.sin_port)));
          usleep(1000);
        }
        close(fd);
      }
      waitpid(acceptor, nullptr, 0);
      std::set<std::string> out_seen, in_seen;
      const std::string self = std::to_string(getpid());
      const uint64_t flows_by = tkbench::MonotonicNs() + 60000000000ull;
      while ((out_seen.size() < ports.size() || in_seen.size() < ports.size()) &&
             tkbench::MonotonicNs() < flows_by) {
        for (const std::string& line : output.NewLines()) {
          if (line.find("endpoint.events.network") == std::string::npos ||
              line.find(server_port) == std::string::npos) {
            continue;
          }
          FlatJson doc(line);
          if (!doc.ok()) continue;
          const std::string pid = doc.Get("process.pid");
          // Either end names the server's port as the destination and the
          // client's as the source.
          const std::string connection = doc.Get("destination.ip") + ":" + doc.Get("source.port");
          if (doc.Get("destination.port") != server_port || ports.count(connection) == 0) continue;
          if (pid == self) out_seen.insert(connection);
          if (pid == server) in_seen.insert(connection);
        }
        usleep(20000);
      }
      // A few that were not reported with the connecting process, with
      // every document that names their port, to say where they went.
      std::vector<std::string> missing;
      for (const std::string& connection : ports) {
        if (out_seen.count(connection) == 0 && missing.size() < 3) {
          missing.push_back(connection.substr(connection.rfind(':') + 1));
        }
      }
      if (!missing.empty()) {
        std::ifstream all(sandbox.path() +
                          "/Program Files/Tarnvik/Vodazere/state/local-output.ndjson");
        for (std::string line; std::getline(all, line);) {
          for (const std::string& port : missing) {
            if (line.find("\"port\":" + port + ",") != std::string::npos ||
                line.find("\"port\":" + port + "}") != std::string::npos) {
              std::printf("  (port %s) %s\n", port.c_str(), line.substr(0, 900).c_str());
            }
          }
        }
      }
      std::printf("%zu connections of 1 ms on 127.0.0.0/8:\n", ports.size());
      std::printf(
          "  reported with the connecting process %zu (%.1f %%), with the accepting "
          "process %zu (%.1f %%)\n",
          out_seen.size(), 100.0 * out_seen.size() / std::max<size_t>(1, ports.size()),
          in_seen.size(), 100.0 * in_seen.size() / std::max<size_t>(1, ports.size()));
    }
    std::fflush(stdout);
    const std::string status = "TARNVIK_SANDBOX_ROOT=" + sandbox.path() + " " +
                               BuildPath("service/tarnvik-endpoint") + " status";
    if (std::system(status.c_str()) != 0) std::fprintf(stderr, "the status command failed\n");
  }
  agent.Stop();
  peer.Stop();
  // The machine is shared: the rate without the agent once more, after it.
  double after_cpu = 0;
  const double after =
      Burst(program, "tk-live-quiet-after-" + run + "-", execs, nullptr, &after_cpu);
  std::printf(
      "burst without the agent, after it: %.0f/s, %.0f us CPU per exec (before: %.0f/s, "
      "%.0f us)\n",
      after, after_cpu, without, without_cpu);
  std::filesystem::remove_all(probes);
  return result;
}
