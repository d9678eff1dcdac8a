// The set `make run` starts (the local management agent and the agent, in
// a fresh sandbox) for the benchmarks that run it whole
// (exec_latency_bench, host_cost_bench): started and stopped, its file
// output counted, its status read, its driver host found.
// Confined to the calling thread.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Kernel/DriverHost/feeds/proc_reader.h"
#include "bench/exec_bench_util.h"

namespace tkbench {

// The driver host `service` started: its child running the host program
// (0 when there is none).
inline pid_t FindHost(pid_t service) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    driverhost::ProcStat stat;
    if (!driverhost::ReadProcStat(pid, &stat) || stat.parent_pid != static_cast<uint64_t>(service))
      continue;
    char target[4096];
    const std::string link = "/proc/" + name + "/exe";
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).find("tarnvik-endpoint-driver") !=
                     std::string::npos) {
      return pid;
    }
  }
  return 0;
}

// Ends any driver host still running from the sandbox (the agent stops
// its own; one left behind would go on holding execs in /usr/bin).
inline void EndHostsOf(const std::string& sandbox) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    for (const std::string& arg : driverhost::ReadProcCommandLine(pid)) {
      if (arg.rfind(sandbox, 0) == 0) {
        kill(pid, SIGKILL);
        break;
      }
    }
  }
}

// Reads the lines a growing file (the set's file output) gains.
class OutputFollower {
 public:
  explicit OutputFollower(std::string path) : path_(std::move(path)) {}
  // True when a line added since the last call holds `text` (and `also`,
  // when given, on the same line).
  bool Saw(const std::string& text, const std::string& also = std::string()) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return false;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = chunk.rfind('\n');
    if (end == std::string::npos) return false;
    offset_ += end + 1;
    const std::string lines = chunk.substr(0, end + 1);
    for (size_t at = 0; at < lines.size();) {
      const size_t next = lines.find('\n', at);
      const std::string_view line(lines.data() + at, next - at);
      if (line.find(text) != std::string_view::npos &&
          (also.empty() || line.find(also) != std::string_view::npos)) {
        return true;
      }
      at = next + 1;
    }
    return false;
  }
  void SkipToEnd() {
    struct stat facts {};
    if (stat(path_.c_str(), &facts) == 0) offset_ = static_cast<size_t>(facts.st_size);
  }

 private:
  std::string path_;
  size_t offset_ = 0;
};

// The set `make run` starts, in a fresh sandbox.
class AgentSet {
 public:
  AgentSet() : sandbox_("tk-exec-bench-sandbox") {}
  ~AgentSet() { Stop(); }
  // `environment`: entries the agent gets beside its sandbox root.
  bool Start(const std::vector<std::string>& environment = {}) {
    const std::vector<std::string> env = {"TARNVIK_SANDBOX_ROOT=" + sandbox_.path()};
    std::vector<std::string> agent_env = env;
    agent_env.insert(agent_env.end(), environment.begin(), environment.end());
    return peer_.Start({BuildPath("testing/tarnvik-agent-peer")}, env,
                       sandbox_.path() + "/peer.log") &&
           // Its notices only: the log at stop splits the creations' waits.
           agent_.Start({BuildPath("service/tarnvik-endpoint"), "run", "--log", "stderr",
                         "--log-level", "notice"},
                        agent_env, sandbox_.path() + "/agent.log");
  }
  void Stop() {
    if (std::getenv("TK_BENCH_KEEP_OUTPUT") != nullptr) {
      std::error_code ec;
      std::filesystem::copy_file(OutputFile(), std::getenv("TK_BENCH_KEEP_OUTPUT"),
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
    agent_.Stop();
    peer_.Stop();
    if (!sandbox_.path().empty()) EndHostsOf(sandbox_.path());
  }
  // The host's report of live events lost to full queues (said in the
  // agent's log when the host stops), empty when there is none.
  std::string LossReport() const { return LogLine("queue overflowed"); }
  // The service's split of the held creations' waits (said in its log
  // when its driver link stops), empty when there is none.
  std::string SpanReport() const { return LogLine("process creation replies:"); }
  // The first line of the agent's log that holds `text`, from it on.
  std::string LogLine(const std::string& text) const {
    std::ifstream log(sandbox_.path() + "/agent.log");
    std::string line;
    while (std::getline(log, line)) {
      const size_t at = line.find(text);
      if (at != std::string::npos) return line.substr(at);
    }
    return {};
  }
  std::string OutputFile() const {
    return sandbox_.path() + "/Program Files/Tarnvik/Vodazere/state/local-output.ndjson";
  }
  // The starts and ends of processes whose executable names `program`
  // in the file output so far.
  // `*borrowed`: how many of the program's documents carry the command
  // line of the program that started it instead of the exec's own;
  // `*directed`: how many of its starts carry a working directory.
  void Count(const std::string& program, uint64_t* starts, uint64_t* ends,
             uint64_t* processes = nullptr, uint64_t* borrowed = nullptr,
             uint64_t* directed = nullptr) const {
    *starts = *ends = 0;
    uint64_t with_directory = 0;
    std::ifstream output(OutputFile());
    std::string line;
    const std::string executable = "\",\"executable\":\"Z:\\\\usr\\\\bin\\\\" + program + "\"";
    // The live feeds report the argument vector as the exec ran it: its
    // own is the program's Linux path alone.
    const std::string own_arguments = "\"args\":[\"/usr/bin/" + program + "\"]";
    std::set<std::string> entities;
    uint64_t others = 0;
    while (std::getline(output, line)) {
      const size_t at = line.find(executable);
      if (at == std::string::npos) continue;
      const size_t action = line.find("\"event\":{\"action\":[");
      if (action == std::string::npos) continue;
      const size_t end = line.find(']', action);
      const std::string actions = line.substr(action, end - action);
      if (actions.find("\"start\"") != std::string::npos) {
        ++*starts;
        if (line.find("\"working_directory\":\"") != std::string::npos) ++with_directory;
      }
      if (actions.find("\"end\"") != std::string::npos) ++*ends;
      // The process's entity id comes just before its executable.
      const size_t entity = line.rfind("\"entity_id\":\"", at);
      if (entity != std::string::npos) entities.insert(line.substr(entity, at - entity));
      // The process's own arguments come before its executable (its
      // parent's after it); a document that carries none borrows none.
      const size_t arguments = line.rfind("\"args\":[", at);
      if (arguments != std::string::npos &&
          line.compare(arguments, own_arguments.size(), own_arguments) != 0) {
        ++others;
      }
    }
    if (processes != nullptr) *processes = entities.size();
    if (borrowed != nullptr) *borrowed = others;
    if (directed != nullptr) *directed = with_directory;
  }
  // Runs the program until the output shows its start (180 s at most);
  // `*runs` gives how many times it ran.
  bool WaitUntilReporting(const std::string& program, const std::string& name,
                          uint64_t* runs = nullptr) {
    const uint64_t deadline = MonotonicNs() + 180000000000ull;
    while (MonotonicNs() < deadline) {
      (void)TimedExec(program);
      if (runs != nullptr) ++*runs;
      uint64_t starts = 0, ends = 0;
      Count(name, &starts, &ends);
      if (starts > 0) return true;
      usleep(200000);  // paces the attempts only
    }
    return false;
  }

  const std::string& sandbox() const { return sandbox_.path(); }
  pid_t service() const { return agent_.pid(); }
  // The driver host the service started (0 while there is none).
  pid_t Host() const { return FindHost(agent_.pid()); }
  // The events of `source` ("process", "file", ...) the agent has taken
  // in (its status command's "- SOURCE: in N"); -1 when the status cannot
  // be read.
  long long EventsIn(const std::string& source) const {
    const std::string command = "TARNVIK_SANDBOX_ROOT=" + sandbox_.path() + " " +
                                BuildPath("service/tarnvik-endpoint") + " status 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    long long in = -1;
    const std::string key = "- " + source + ": in ";
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      const char* at = std::strstr(line, key.c_str());
      if (at != nullptr) in = std::atoll(at + key.size());
    }
    pclose(pipe);
    return in;
  }

 private:
  TempDir sandbox_;
  ChildProgram peer_;
  ChildProgram agent_;
};

}  // namespace tkbench
