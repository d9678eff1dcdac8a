// The time from a real exec to its document in the local file output of the
// set `make run` starts (the local management agent and the agent, in a
// fresh sandbox), at idle: one exec at a time of a copy of /bin/true placed
// in /usr/bin under a name of this run (removed at the end), with an
// argument of its own, timed from just before the fork until a line of the
// file output names that argument (the file is read as it grows, every
// millisecond). A short pause follows each exec, so that each one meets an
// idle agent. Prints the median, p90, p99 and the largest time; then, with
// the agent still running, the agent's status (its queue depths and per
// source counts). With --alert the copy runs from /tmp instead, where a rule
// of the set's rules artifact raises an alert for it, and each time is taken
// to the alert naming the argument (stimulus to alert).
// As root, from a build tree with the programs built:
//   build/bench/exec_to_output_bench [N=100] [--alert]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/agent_set_util.h"
#include "bench/exec_bench_util.h"

namespace {

using tkbench::BuildPath;

// Runs `path arg` and reaps it.
bool Exec(const std::string& path, const std::string& arg) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    execl(path.c_str(), path.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 100;
  // --alert: the program runs from /tmp, which a rule of the set's rules
  // artifact names ("Program Started from a Temporary Directory"), and the
  // time is taken to its alert in the file output instead of its document.
  bool alert = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--alert") {
      alert = true;
    } else {
      count = std::atoi(argv[i]);
    }
  }
  const std::string awaited = alert ? "\"kind\":\"alert\"" : std::string();
  if (geteuid() != 0) {
    std::fprintf(stderr, "exec_to_output_bench needs root (the agent's driver host does)\n");
    return 1;
  }
  const std::string name = "tk-output-bench-" + std::to_string(getpid());
  const std::string program = (alert ? "/tmp/" : "/usr/bin/") + name;
  if (!tkbench::CopyProgram("/bin/true", program)) {
    std::fprintf(stderr, "cannot place the program in /usr/bin\n");
    return 1;
  }
  tkbench::TempDir sandbox("tk-output-bench-sandbox");
  const std::vector<std::string> env = {"TARNVIK_SANDBOX_ROOT=" + sandbox.path()};
  tkbench::ChildProgram peer;
  tkbench::ChildProgram agent;
  int result = 0;
  if (!peer.Start({BuildPath("testing/tarnvik-agent-peer")}, env, sandbox.path() + "/peer.log") ||
      !agent.Start({BuildPath("service/tarnvik-endpoint"), "run"}, env,
                   sandbox.path() + "/agent.log")) {
    std::fprintf(stderr, "cannot start the agent set\n");
    unlink(program.c_str());
    return 1;
  }
  tkbench::OutputFollower output(sandbox.path() +
                                 "/Program Files/Tarnvik/Vodazere/state/local-output.ndjson");
  // Until the agent reports the program at all (its policy applied, the
  // driver host watching), then from the end of the file.
  const uint64_t ready_by = tkbench::MonotonicNs() + 180000000000ull;
  bool ready = false;
  while (!ready && tkbench::MonotonicNs() < ready_by) {
    (void)Exec(program, "tk-warm-up");
    for (int i = 0; i < 200 && !ready; ++i) {
      ready = output.Saw("tk-warm-up", awaited);
      usleep(10000);
    }
  }
  if (!ready) {
    std::fprintf(stderr, "the agent never reported the program (see %s)\n",
                 (sandbox.path() + "/agent.log").c_str());
    result = 1;
  }
  std::vector<double> ms;
  int failed = 0;   // the exec itself failed
  int missing = 0;  // its document never came (30 s)
  for (int i = 0; ready && i < count; ++i) {
    usleep(300000);  // an idle agent for each exec
    output.SkipToEnd();
    const std::string marker = "tk-output-bench-run-" + std::to_string(i);
    const uint64_t start = tkbench::MonotonicNs();
    if (!Exec(program, marker)) {
      ++failed;
      continue;
    }
    bool seen = false;
    const uint64_t give_up = start + 30000000000ull;
    while (!seen && tkbench::MonotonicNs() < give_up) {
      seen = output.Saw("\"" + marker + "\"", awaited);
      if (!seen) usleep(1000);
    }
    if (!seen) {
      ++missing;
      continue;
    }
    ms.push_back(static_cast<double>(tkbench::MonotonicNs() - start) / 1e6);
  }
  if (!ms.empty()) {
    std::printf(
        "exec to its %s in the file output, %zu execs at idle (%d failed, %d never "
        "reported):\n",
        alert ? "alert" : "document", ms.size(), failed, missing);
    std::printf("  p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                tkbench::Percentile(ms, 0.50), tkbench::Percentile(ms, 0.90),
                tkbench::Percentile(ms, 0.99), tkbench::Percentile(ms, 1.0));
    std::fflush(stdout);
    const std::string status = "TARNVIK_SANDBOX_ROOT=" + sandbox.path() + " " +
                               BuildPath("service/tarnvik-endpoint") + " status";
    if (std::system(status.c_str()) != 0) std::fprintf(stderr, "the status command failed\n");
  }
  agent.Stop();
  peer.Stop();
  unlink(program.c_str());
  return result;
}
