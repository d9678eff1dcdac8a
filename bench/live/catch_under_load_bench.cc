// Whether the protections still catch under load, as root: the set `make
// run` starts (the local management agent and the agent in a fresh
// sandbox, every protection in prevention as the run sets it), a churn
// beside it of R processes a second (default 240: a copy of /bin/true in
// /usr/bin, which the exec watch holds, started and reaped one after
// another at that pace) and a program churning 64 log files of /tmp at
// full speed (each created or emptied and written, every second one
// deleted, as ransomware_kill_bench's busy host does), for W seconds
// (default 120) before the first stimulus and on until the last is done.
// Then, one after the other, each with 60 s to be caught:
//  - a memory probe: the memory scan child (started by a shell, as a
//    host's programs are) holding the standard anti-malware test string in
//    a read-write-execute allocation: its process's scan 5 s after its
//    start finds the set's memory rule (the alert that names the rule);
//  - a ransomware writer: a program overwriting 30 documents of /tmp in
//    place with random bytes at full speed;
//  - a behaviour-rule stimulus: a copy of /bin/true run from /tmp with an
//    argument of its own (the set's rule on a program started from /tmp);
//  - a test-string PE: a PE image carrying the standard anti-malware test
//    string written to /tmp (the set's file signature).
// Each is timed from its stimulus (the allocation, the writer's start, the
// exec, the file's close) to the first alert in the file output that names
// it; "missed" when none came. Then the agent's status: its queues' depths
// and what each dropped or refused meanwhile.
//   taskset -c 0-3 build/bench/catch_under_load_bench [R=240] [W=120]
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/agent_set_util.h"
#include "bench/exec_bench_util.h"
#include "protections/memory/testdata/memory_scan_child_client.h"

namespace {

using tkbench::BuildPath;
using tkbench::MonotonicNs;

// The standard anti-malware test string, each byte XORed with 0x5a: this
// program's own file must not hold it, or the set it runs would convict the
// program itself (its file signature matches the string anywhere).
constexpr unsigned char kMaskedTestString[] = {
    0x02, 0x6f, 0x15, 0x7b, 0x0a, 0x7f, 0x1a, 0x1b, 0x0a, 0x01, 0x6e, 0x06, 0x0a, 0x00,
    0x02, 0x6f, 0x6e, 0x72, 0x0a, 0x04, 0x73, 0x6d, 0x19, 0x19, 0x73, 0x6d, 0x27, 0x7e,
    0x1f, 0x13, 0x19, 0x1b, 0x08, 0x77, 0x09, 0x0e, 0x1b, 0x14, 0x1e, 0x1b, 0x08, 0x1e,
    0x77, 0x1b, 0x14, 0x0e, 0x13, 0x0c, 0x13, 0x08, 0x0f, 0x09, 0x77, 0x0e, 0x1f, 0x09,
    0x0e, 0x77, 0x1c, 0x13, 0x16, 0x1f, 0x7b, 0x7e, 0x12, 0x71, 0x12, 0x70};

std::string TestString() {
  std::string text;
  for (unsigned char c : kMaskedTestString) text.push_back(static_cast<char>(c ^ 0x5a));
  return text;
}

// Wipes a text that held the string (this program's memory is scanned too).
void Scrub(std::string& text) { std::fill(text.begin(), text.end(), '\0'); }

constexpr uint64_t kCatchWindowNs = 60000000000ull;

// Starts argv[2] processes a second of argv[1], reaping each, until killed.
constexpr char kExecChurner[] = R"py(
import os, sys, time
program, rate = sys.argv[1], float(sys.argv[2])
step = 1.0 / rate
due = time.monotonic()
while True:
    pid = os.posix_spawn(program, [program], {})
    os.waitpid(pid, 0)
    due += step
    pause = due - time.monotonic()
    if pause > 0:
        time.sleep(pause)
    elif pause < -1.0:
        due = time.monotonic()
)py";

// Overwrites the documents of argv[1] in place with random bytes.
constexpr char kWriter[] = R"py(
import os, sys
folder = sys.argv[1]
for name in sorted(os.listdir(folder)):
    fd = os.open(os.path.join(folder, name), os.O_WRONLY | os.O_TRUNC)
    os.write(fd, os.urandom(4096))
    os.close(fd)
)py";

// A python program of its own process group, ended with it.
pid_t StartPython(const char* script, const std::vector<std::string>& args) {
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with this program, however it ends
    std::vector<std::string> words = {"/bin/sh", "-c", "exec /usr/bin/python3 -c \"$0\" \"$@\"",
                                      script};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (child > 0) setpgid(child, child);
  return child;
}

void EndGroup(pid_t group) {
  if (group <= 0) return;
  kill(-group, SIGKILL);
  waitpid(group, nullptr, 0);
}

// The ms until the output shows an alert line holding `text` (-1: none in
// the window).
double UntilAlert(tkbench::OutputFollower& output, const std::string& text, uint64_t start) {
  while (MonotonicNs() - start < kCatchWindowNs) {
    if (output.Saw("\"kind\":\"alert\"", text)) {
      return static_cast<double>(MonotonicNs() - start) / 1e6;
    }
    usleep(1000);
  }
  return -1;
}

void Report(const char* what, double ms) {
  if (ms < 0) {
    std::printf("  %-22s missed (no alert within 60 s)\n", what);
  } else {
    std::printf("  %-22s caught, %.0f ms from the stimulus to its alert\n", what, ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is made
  if (geteuid() != 0) {
    std::printf("catch_under_load_bench: skipped, the agent's driver host needs root\n");
    return 0;
  }
  double rate = 240;
  int warm_seconds = 120;
  int numbers = 0;
  for (int i = 1; i < argc; ++i) {
    const double value = std::atof(argv[i]);
    if (value <= 0) continue;
    if (numbers++ == 0) {
      rate = value;
    } else {
      warm_seconds = static_cast<int>(value);
    }
  }
  const std::string tag = std::to_string(getpid());
  const std::string churn_program = "/usr/bin/tk-catch-churn-" + tag;
  const std::string rule_program = "/tmp/tk-catch-rule-" + tag;
  tkbench::TempDir work("tk-catch-load");
  if (work.path().empty() || !tkbench::CopyProgram("/bin/true", churn_program) ||
      !tkbench::CopyProgram("/bin/true", rule_program)) {
    std::fprintf(stderr, "cannot place the programs\n");
    return 1;
  }
  const std::string churn_dir = work.path() + "/churn";
  const std::string docs_dir = work.path() + "/docs";
  std::filesystem::create_directories(churn_dir);
  std::filesystem::create_directories(docs_dir);
  int result = 0;
  {
    tkbench::AgentSet set;
    if (!set.Start()) {
      std::fprintf(stderr, "cannot start the agent set\n");
      result = 1;
    } else if (!set.WaitUntilReporting(churn_program, churn_program.substr(9))) {
      std::fprintf(stderr, "the agent never reported the program (see %s/agent.log)\n",
                   set.sandbox().c_str());
      result = 1;
    }
    tkbench::OutputFollower output(set.OutputFile());
    const pid_t execs =
        result == 0 ? StartPython(kExecChurner, {churn_program, std::to_string(rate)}) : -1;
    const pid_t files = result == 0 ? StartPython(tkbench::kFileChurner, {churn_dir}) : -1;
    if (result == 0) {
      std::printf(
          "churn: %.0f processes a second and a file churner, %d s before the first "
          "stimulus\n",
          rate, warm_seconds);
      const uint64_t warm_until =
          MonotonicNs() + static_cast<uint64_t>(warm_seconds) * 1000000000ull;
      while (MonotonicNs() < warm_until) usleep(100000);
      output.SkipToEnd();
      // The stimuli run in a process of their own: a protection that ends
      // a stimulus's parent (a behaviour rule on the children of one
      // parent, say) ends that process, not this one, which still stops
      // the churn and the set.
      const pid_t runner = fork();
      if (runner == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);

        // The memory probe.
        {
          tktest::MemoryScanChild child(BuildPath("protections/memory/memory_scan_child"),
                                        tktest::ChildStart{true, {}});
          const uint64_t start = MonotonicNs();
          std::string probe = TestString();
          const bool held = child.ok() && child.Command("rwx 65536 " + tktest::ToHex(probe)) != 0;
          Scrub(probe);
          // The set's memory rule names its match.
          Report("memory probe", held ? UntilAlert(output, "Local_Test_Memory", start) : -1);
        }
        // The ransomware writer.
        for (int i = 0; i < 30; ++i) {
          std::ofstream(docs_dir + "/report-" + std::to_string(100 + i) + ".docx")
              << "original document " << i;
        }
        {
          const uint64_t start = MonotonicNs();
          const pid_t writer = StartPython(kWriter, {docs_dir});
          const double ms = UntilAlert(output, "\"pid\":" + std::to_string(writer) + ",", start);
          EndGroup(writer);
          Report("ransomware writer", ms);
        }
        // The behaviour-rule stimulus.
        {
          const std::string marker = "tk-catch-rule-run-" + tag;
          const uint64_t start = MonotonicNs();
          const pid_t child = fork();
          if (child == 0) {
            execl(rule_program.c_str(), rule_program.c_str(), marker.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
          }
          waitpid(child, nullptr, 0);
          Report("behaviour rule", UntilAlert(output, marker, start));
        }
        // The test-string PE.
        {
          std::ifstream in(
              std::string(TK_SOURCE_ROOT) + "/fileinfo/features/testdata/fixture_x64.dll",
              std::ios::binary);
          const std::string image((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
          const std::string name = "tk-catch-pe-" + tag + ".exe";
          const std::string path = work.path() + "/" + name;
          std::string marked = TestString();
          std::string bytes = image + marked;
          Scrub(marked);
          const uint64_t start = MonotonicNs();
          const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
          const bool written =
              fd >= 0 && !image.empty() &&
              write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
          if (fd >= 0) close(fd);
          Scrub(bytes);
          Report("test-string PE", written ? UntilAlert(output, name, start) : -1);
        }
        _exit(0);
      }
      int ran = 0;
      if (runner > 0) waitpid(runner, &ran, 0);
      if (runner < 0 || !WIFEXITED(ran)) {
        std::printf("  (the stimuli's process was ended before it finished: signal %d)\n",
                    WIFSIGNALED(ran) ? WTERMSIG(ran) : 0);
      }
    }
    EndGroup(execs);
    EndGroup(files);
    if (result == 0) {
      // The agent's own account of the load: its queues and what each
      // dropped or refused.
      const std::string command = "TARNVIK_SANDBOX_ROOT=" + set.sandbox() + " " +
                                  BuildPath("service/tarnvik-endpoint") + " status 2>/dev/null";
      std::printf("the agent's status after the load:\n");
      std::fflush(stdout);
      if (std::system(command.c_str()) != 0) std::printf("  (no status)\n");
    }
    set.Stop();
  }
  unlink(churn_program.c_str());
  unlink(rule_program.c_str());
  return result;
}
