// What the agent costs the host it watches, as root, in one run: the set
// `make run` starts (the local management agent and the agent in a fresh
// sandbox, process protection on as the run sets it), each figure printed
// beside its anchor.
//  - At idle (once the agent reports a program of this run and has settled):
//    resident memory, threads and CPU of the service and the driver host
//    together over 10 s, beside the goals (60 MB, 40 threads, 0.5 % of a
//    core); then per process its threads by name with their wake-ups
//    (voluntary context switches) and CPU over those 10 s, and its largest
//    anonymous mappings.
//  - A burst of N execs (default 2,000) of a copy of /bin/true in /usr/bin
//    (the exec watch holds each), one after another: its rate with the
//    agent beside its rate without (the better of two runs before the
//    agent starts), the spread of each exec's time in both (the rate
//    follows the mean), and beside them, before the agent starts, auditd's
//    ratio with an exec rule and its CPU (auditd and the kernel's audit
//    thread) per 1,000 execs, when auditd is installed (else "auditd: not
//    installed"; `scripts/setup.sh --bench` installs it).
//  - The agent's CPU (service and driver host together, then each apart:
//    the service's own beside its goal) per 1,000 process documents (the
//    burst's starts and ends the status counts; beside it the service's
//    per 1,000 of those and the image loads the execs brought, and its
//    eight busiest threads by name over the burst) and per 1,000 file
//    documents (F files, default 2,000, created and written in a directory
//    of /tmp, which lies on the root file system the mount watch covers),
//    each the CPU until the service is idle over the documents taken in
//    until then (those of the host's other jobs included); then the
//    service's split of the creations it answered (nearly all the burst's).
// With --idle only the idle figures are taken; --watch=S then prints the
// resident memory of each by kind every 15 s for S seconds more (what comes
// back between the working-set trims). --after-burst=S prints the service's
// resident memory before the burst, at its peak (VmHWM) and every 15 s for
// S seconds after the burst's documents are in (what an exec flood leaves
// held once the service is idle again).
//   taskset -c 0-3 build/bench/host_cost_bench [--idle] [--watch=S] [--after-burst=S] [N=2000]
//     [F=2000]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/agent_set_util.h"
#include "bench/exec_bench_util.h"

namespace {

constexpr double kGoalMegabytes = 60;
constexpr size_t kGoalThreads = 40;
constexpr double kGoalCorePercent = 0.5;
constexpr double kGoalProcessCpu = 0.3;  // seconds per 1,000 process documents
// The service's own share of it.
constexpr double kGoalServiceProcessCpu = 0.2;
constexpr double kGoalFileCpu = 0.2;  // seconds per 1,000 file documents

std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A field of a /proc status-like text ("VmRSS:   1234 kB" -> 1234).
uint64_t Field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + key.size() + 1, nullptr, 10);
}

// One thread's counters at one moment.
struct ThreadSample {
  std::string name;
  uint64_t runtime_ns = 0;
  uint64_t switches = 0;  // voluntary: each one a sleep and its wake-up
};

std::map<int, ThreadSample> SampleThreads(pid_t pid) {
  std::map<int, ThreadSample> out;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string dir = task.path().string();
    ThreadSample sample;
    sample.name = ReadText(dir + "/comm");
    if (!sample.name.empty() && sample.name.back() == '\n') sample.name.pop_back();
    sample.runtime_ns = std::strtoull(ReadText(dir + "/schedstat").c_str(), nullptr, 10);
    sample.switches = Field(ReadText(dir + "/status"), "voluntary_ctxt_switches");
    out[std::atoi(task.path().filename().c_str())] = sample;
  }
  return out;
}

// The CPU the threads of `after` used since `before`: a thread that ended
// meanwhile (a pool's idle worker) counts nothing, not its whole past.
uint64_t WindowRuntimeNs(const std::map<int, ThreadSample>& before,
                         const std::map<int, ThreadSample>& after) {
  uint64_t total = 0;
  for (const auto& [tid, sample] : after) {
    const auto was = before.find(tid);
    const uint64_t start = was == before.end() ? 0 : was->second.runtime_ns;
    total += sample.runtime_ns - std::min(start, sample.runtime_ns);
  }
  return total;
}

uint64_t RssKb(pid_t pid) {
  return Field(ReadText("/proc/" + std::to_string(pid) + "/status"), "VmRSS");
}

// Per thread name of one process over a window: threads, wake-ups, CPU.
struct NameRow {
  std::string name;
  int threads = 0;
  uint64_t wakeups = 0;
  uint64_t runtime_ns = 0;
};

// The threads of `after` grouped by name, with what each group did since
// `before` (a thread that started meanwhile counts from 0).
std::map<std::string, NameRow> RowsByName(const std::map<int, ThreadSample>& before,
                                          const std::map<int, ThreadSample>& after) {
  std::map<std::string, NameRow> rows;
  for (const auto& [tid, sample] : after) {
    NameRow& row = rows[sample.name];
    row.name = sample.name;
    ++row.threads;
    const auto was = before.find(tid);
    const ThreadSample start = was == before.end() ? ThreadSample{} : was->second;
    row.wakeups += sample.switches - std::min(sample.switches, start.switches);
    row.runtime_ns += sample.runtime_ns - std::min(sample.runtime_ns, start.runtime_ns);
  }
  return rows;
}

void PrintThreads(const char* who, pid_t pid, const std::map<int, ThreadSample>& before,
                  const std::map<int, ThreadSample>& after, double seconds) {
  const std::map<std::string, NameRow> rows = RowsByName(before, after);
  std::vector<NameRow> sorted;
  for (auto& [name, row] : rows) sorted.push_back(row);
  std::sort(sorted.begin(), sorted.end(), [](const NameRow& a, const NameRow& b) {
    return a.wakeups != b.wakeups ? a.wakeups > b.wakeups : a.name < b.name;
  });
  std::printf("  %s (pid %d): %zu threads, %.1f MB resident\n", who, pid, after.size(),
              static_cast<double>(RssKb(pid)) / 1024);
  std::printf("    %-16s %7s %10s %10s\n", "thread", "count", "wake-ups/s", "CPU ms");
  for (const NameRow& row : sorted) {
    std::printf("    %-16s %7d %10.1f %10.2f\n", row.name.c_str(), row.threads,
                static_cast<double>(row.wakeups) / seconds,
                static_cast<double>(row.runtime_ns) / 1e6);
  }
}

// The process's memory by kind (smaps_rollup) and its largest anonymous
// mappings (smaps).
void PrintMemory(pid_t pid) {
  const std::string rollup = ReadText("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::printf("    memory: Rss %llu kB, anonymous %llu kB, file-backed %llu kB\n",
              static_cast<unsigned long long>(Field(rollup, "Rss")),
              static_cast<unsigned long long>(Field(rollup, "Anonymous")),
              static_cast<unsigned long long>(Field(rollup, "Rss") - Field(rollup, "Anonymous")));
  struct Mapping {
    std::string header;
    uint64_t anonymous_kb = 0;
  };
  std::vector<Mapping> mappings;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    const size_t colon = line.find(':');
    const bool field = colon != std::string::npos && line.find(' ') > colon;
    if (!field) {
      mappings.push_back({line, 0});
    } else if (!mappings.empty() && line.rfind("Anonymous:", 0) == 0) {
      mappings.back().anonymous_kb = std::strtoull(line.c_str() + 10, nullptr, 10);
    }
  }
  std::sort(mappings.begin(), mappings.end(),
            [](const Mapping& a, const Mapping& b) { return a.anonymous_kb > b.anonymous_kb; });
  for (size_t i = 0; i < mappings.size() && i < 6; ++i) {
    // "start-end perms offset dev inode [path]"
    std::istringstream fields(mappings[i].header);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode;
    std::getline(fields, path);
    path.erase(0, path.find_first_not_of(' '));
    const size_t dash = range.find('-');
    const uint64_t size = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16) -
                          std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    std::printf("      anonymous %7llu kB of a %8llu kB mapping %s %s\n",
                static_cast<unsigned long long>(mappings[i].anonymous_kb),
                static_cast<unsigned long long>(size / 1024), perms.c_str(),
                path.empty() ? "(no name)" : path.c_str());
  }
}

// Waits until the service and the host used under 1 % of a core in each
// of three 1-s windows in a row (120 s at most): startup work done.
void WaitUntilSettled(pid_t service, pid_t host) {
  const uint64_t deadline = tkbench::MonotonicNs() + 120000000000ull;
  int quiet = 0;
  while (quiet < 3 && tkbench::MonotonicNs() < deadline) {
    const uint64_t before = tkbench::ThreadsRuntimeNs(service) + tkbench::ThreadsRuntimeNs(host);
    usleep(1000000);  // the window measured
    const uint64_t used = tkbench::ThreadsRuntimeNs(service) + tkbench::ThreadsRuntimeNs(host);
    quiet = used - std::min(used, before) < 10000000ull ? quiet + 1 : 0;
  }
}

// The idle figures, taken over 10 s.
void Idle(pid_t service, pid_t host) {
  constexpr double kSeconds = 10;
  const auto service_before = SampleThreads(service);
  const auto host_before = SampleThreads(host);
  const uint64_t start = tkbench::MonotonicNs();
  usleep(static_cast<useconds_t>(kSeconds * 1e6));  // the window measured
  const double seconds = static_cast<double>(tkbench::MonotonicNs() - start) / 1e9;
  const auto service_after = SampleThreads(service);
  const auto host_after = SampleThreads(host);
  const double cpu_ns = static_cast<double>(WindowRuntimeNs(service_before, service_after) +
                                            WindowRuntimeNs(host_before, host_after));
  const double megabytes = static_cast<double>(RssKb(service) + RssKb(host)) / 1024;
  const size_t threads = service_after.size() + host_after.size();
  std::printf("idle (service + driver host, %.0f s):\n", seconds);
  std::printf("  resident %.1f MB (goal %.0f MB)\n", megabytes, kGoalMegabytes);
  std::printf("  threads %zu (goal %zu)\n", threads, kGoalThreads);
  std::printf("  CPU %.2f %% of a core (goal %.1f %%)\n", cpu_ns / seconds / 1e7, kGoalCorePercent);
  PrintThreads("service", service, service_before, service_after, seconds);
  PrintMemory(service);
  PrintThreads("driver host", host, host_before, host_after, seconds);
  PrintMemory(host);
  std::fflush(stdout);
}

// The resident memory of the service and the driver host by kind every
// 15 s for `seconds`.
void Watch(pid_t service, pid_t host, int seconds) {
  const uint64_t start = tkbench::MonotonicNs();
  for (int at = 15; at <= seconds; at += 15) {
    const uint64_t due = start + static_cast<uint64_t>(at) * 1000000000ull;
    const uint64_t now = tkbench::MonotonicNs();
    if (due > now) usleep(static_cast<useconds_t>((due - now) / 1000));
    std::printf("  +%3d s:", at);
    for (const pid_t pid : {service, host}) {
      const std::string rollup = ReadText("/proc/" + std::to_string(pid) + "/smaps_rollup");
      const uint64_t rss = Field(rollup, "Rss");
      const uint64_t anonymous = Field(rollup, "Anonymous");
      std::printf(" %s %llu kB (anonymous %llu, file-backed %llu)",
                  pid == service ? "service" : "driver host", static_cast<unsigned long long>(rss),
                  static_cast<unsigned long long>(anonymous),
                  static_cast<unsigned long long>(rss - anonymous));
    }
    std::printf("\n");
    std::fflush(stdout);
  }
}

// The service's resident memory before a burst, at its peak and every 15 s
// for `seconds` after the burst (from `since`, the monotonic time its
// documents were in), in MiB.
void AfterBurst(pid_t service, uint64_t before_kb, uint64_t since, int seconds) {
  const std::string status = ReadText("/proc/" + std::to_string(service) + "/status");
  std::printf(
      "service resident around the burst: before %.1f MiB, peak %.1f MiB (VmHWM), at "
      "its end %.1f MiB\n",
      static_cast<double>(before_kb) / 1024, static_cast<double>(Field(status, "VmHWM")) / 1024,
      static_cast<double>(Field(status, "VmRSS")) / 1024);
  for (int at = 15; at <= seconds; at += 15) {
    const uint64_t due = since + static_cast<uint64_t>(at) * 1000000000ull;
    const uint64_t now = tkbench::MonotonicNs();
    if (due > now) usleep(static_cast<useconds_t>((due - now) / 1000));
    std::printf("  +%3d s after the burst: %.1f MiB\n", at,
                static_cast<double>(RssKb(service)) / 1024);
    std::fflush(stdout);
  }
}

// `count` execs of `program`, one after another; gives execs per second,
// and each exec's time in `times` when given.
double Burst(const std::string& program, int count, int* failed,
             std::vector<uint64_t>* times = nullptr) {
  const uint64_t start = tkbench::MonotonicNs();
  for (int i = 0; i < count; ++i) {
    const uint64_t took = tkbench::TimedExec(program);
    if (took == 0) ++*failed;
    if (times != nullptr && took != 0) times->push_back(took);
  }
  return count / (static_cast<double>(tkbench::MonotonicNs() - start) / 1e9);
}

// The spread of a burst's exec times (nanoseconds): where its mean, which
// the rate follows, lies against its median.
std::string SpreadText(std::vector<uint64_t> times) {
  if (times.empty()) return "no exec timed";
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (const uint64_t t : times) sum += static_cast<double>(t);
  const auto at = [&](size_t percent) {
    return static_cast<double>(times[std::min(times.size() - 1, times.size() * percent / 100)]) /
           1000;
  };
  char text[200];
  std::snprintf(text, sizeof(text), "median %.0f, p90 %.0f, p99 %.0f, max %.0f, mean %.0f us",
                at(50), at(90), at(99), static_cast<double>(times.back()) / 1000,
                sum / static_cast<double>(times.size()) / 1000);
  return text;
}

// The burst's rate without the agent (the better of two), and that run's
// exec times in `times`.
double BareRate(const std::string& program, int count, int* failed, std::vector<uint64_t>* times) {
  std::vector<uint64_t> first;
  std::vector<uint64_t> second;
  const double one = Burst(program, count, failed, &first);
  const double other = Burst(program, count, failed, &second);
  *times = std::move(one >= other ? first : second);
  return std::max(one, other);
}

std::string FindProgram(const char* name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// The text `auditctl -s` prints, empty when it cannot run.
std::string AuditStatus(const std::string& auditctl) {
  std::string text;
  FILE* out = popen((auditctl + " -s 2>/dev/null").c_str(), "r");
  if (out == nullptr) return text;
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), out) != nullptr) text += buffer;
  pclose(out);
  return text;
}

// A number of `auditctl -s`'s text ("enabled 1", "pid 123"); -1 when absent.
long AuditStatusValue(const std::string& status, const std::string& key) {
  const size_t at = status.find(key + " ");
  if (at == std::string::npos || (at > 0 && status[at - 1] != '\n')) return -1;
  return std::strtol(status.c_str() + at + key.size() + 1, nullptr, 10);
}

// The kernel's audit thread, 0 when there is none.
pid_t KernelAuditThread() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadText("/proc/" + pid + "/comm") == "kauditd\n") return std::atoi(pid.c_str());
  }
  return 0;
}

// Undoes what a killed run of this benchmark left to the kernel's audit: its
// exec rules (their key names the run's pid) and the auditd it ran on a
// folder of its own, now nobody's child. An auditd of the host's own and a
// running benchmark's rules stay.
void RemoveStaleAudit(const std::string& auditctl, const std::string& status) {
  FILE* rules = popen((auditctl + " -l 2>/dev/null").c_str(), "r");
  std::vector<std::string> stale;
  if (rules != nullptr) {
    char line[512];
    while (std::fgets(line, sizeof line, rules) != nullptr) {
      std::string rule(line);
      while (!rule.empty() && rule.back() == '\n') rule.pop_back();
      const size_t key = rule.find("key=tk-host-cost-");
      if (rule.rfind("-a ", 0) != 0 || key == std::string::npos) continue;
      if (tkbench::ProcessGone(std::atol(rule.c_str() + key + 17))) stale.push_back(rule);
    }
    pclose(rules);
  }
  for (std::string rule : stale) {
    rule.replace(0, 3, "-d ");
    (void)std::system((auditctl + " " + rule + " >/dev/null 2>&1").c_str());
  }
  const long daemon = AuditStatusValue(status, "pid");
  if (daemon <= 0) return;
  std::string command = ReadText("/proc/" + std::to_string(daemon) + "/cmdline");
  std::replace(command.begin(), command.end(), '\0', ' ');
  const std::string stat = ReadText("/proc/" + std::to_string(daemon) + "/stat");
  const size_t after_name = stat.rfind(')');
  const long parent =
      after_name == std::string::npos ? 0 : std::atol(stat.c_str() + after_name + 4);
  if (command.find(" -c /tmp/tk-host-cost-auditd-") == std::string::npos || parent != 1) return;
  kill(static_cast<pid_t>(daemon), SIGTERM);
  for (int i = 0; i < 100 && !tkbench::ProcessGone(daemon); ++i)
    usleep(50000);  // paces the look only
  const size_t folder = command.find("/tmp/tk-host-cost-auditd-");
  const std::string path = command.substr(folder, command.find(' ', folder) - folder);
  std::error_code ignored;
  if (tkbench::ProcessGone(daemon)) std::filesystem::remove_all(path, ignored);
}

// auditd's burst with an exec rule of this run's key (removed after), taken
// beside the bare burst before the agent starts: its rate against the bare
// one and the CPU of auditd and the kernel's audit thread per 1,000 execs.
// An auditd that runs already is measured as it is; otherwise one is run
// for the burst on a configuration and log of its own (a fresh folder) and
// stopped after, and the kernel's audit switch is left as it was found.
std::string AuditdLine(const std::string& program, int count, double bare) {
  const std::string auditctl = FindProgram("auditctl");
  const std::string auditd = FindProgram("auditd");
  if (auditctl.empty() || auditd.empty()) return "  auditd: not installed\n";
  RemoveStaleAudit(auditctl, AuditStatus(auditctl));
  const std::string status = AuditStatus(auditctl);
  const long was_enabled = AuditStatusValue(status, "enabled");
  pid_t daemon = static_cast<pid_t>(AuditStatusValue(status, "pid"));
  tkbench::TempDir folder("tk-host-cost-auditd");
  tkbench::ChildProgram own;
  if (daemon <= 0) {
    std::ifstream shipped("/etc/audit/auditd.conf");
    std::ofstream conf(folder.path() + "/auditd.conf");
    std::string line;
    while (std::getline(shipped, line)) {
      // Its own log; no action on the disk's space that would stop this host.
      if (line.rfind("log_file", 0) == 0) line = "log_file = " + folder.path() + "/audit.log";
      if (line.rfind("log_group", 0) == 0) line = "log_group = root";
      if (line.rfind("plugin_dir", 0) == 0) line = "plugin_dir = " + folder.path() + "/plugins";
      if (line.find("_action") != std::string::npos)
        line = line.substr(0, line.find('=')) + "= IGNORE";
      conf << line << "\n";
    }
    conf.close();
    std::filesystem::create_directory(folder.path() + "/plugins");
    chmod((folder.path() + "/auditd.conf").c_str(), 0600);
    if (!own.Start({auditd, "-n", "-c", folder.path()}, {}, folder.path() + "/auditd.out")) {
      return "  auditd: could not be started\n";
    }
    const uint64_t deadline = tkbench::MonotonicNs() + 10000000000ull;
    while (AuditStatusValue(AuditStatus(auditctl), "pid") != own.pid()) {
      if (tkbench::MonotonicNs() > deadline) return "  auditd: did not take the audit socket\n";
      usleep(50000);  // paces the status reads only
    }
    daemon = own.pid();
  }
  const std::string key = "tk-host-cost-" + std::to_string(getpid());
  const std::string rule = " -a always,exit -F arch=b64 -S execve -k " + key;
  std::string result;
  if (std::system((auditctl + rule + " >/dev/null 2>&1").c_str()) != 0) {
    result = "  auditd: the exec rule could not be added\n";
  } else {
    const pid_t kernel_thread = KernelAuditThread();
    auto cpu = [&] {
      return tkbench::ProcessCpuSeconds(daemon) +
             (kernel_thread > 0 ? tkbench::ProcessCpuSeconds(kernel_thread) : 0);
    };
    int failed = 0;
    const double cpu_before = cpu();
    const double rate = Burst(program, count, &failed);
    const double spent = cpu() - cpu_before;
    std::string removal = auditctl + rule;
    removal.replace(removal.find(" -a "), 4, " -d ");
    (void)std::system((removal + " >/dev/null 2>&1").c_str());
    char text[200];
    std::snprintf(text, sizeof(text),
                  "  auditd (exec rule): %.0f/s, %.2f of without; auditd + kauditd %.3f s CPU "
                  "per 1,000 execs%s\n",
                  rate, rate / bare, spent / (static_cast<double>(count) / 1000),
                  own.pid() > 0 ? " (run for this burst)" : "");
    result = text;
  }
  if (own.pid() > 0) {
    own.Stop();
    if (was_enabled == 0) (void)std::system((auditctl + " -e 0 >/dev/null 2>&1").c_str());
  }
  return result;
}

// The CPU seconds of the service and of the driver host so far.
struct AgentCpu {
  double service = 0;
  double host = 0;

  AgentCpu(pid_t service_pid, pid_t host_pid)
      : service(tkbench::ProcessCpuSeconds(service_pid)),
        host(tkbench::ProcessCpuSeconds(host_pid)) {}
  AgentCpu() = default;
  AgentCpu operator-(const AgentCpu& before) const {
    AgentCpu spent;
    spent.service = service - before.service;
    spent.host = host - before.host;
    return spent;
  }
  double Both() const { return service + host; }
};

// "<both> s per 1,000 <kind> documents (...; goal ...)" and the service's
// and the driver host's shares apart.
void PrintCpu(const AgentCpu& spent, long long documents, const char* kind, const char* taken,
              double goal, double service_goal) {
  const double thousands = static_cast<double>(std::max(documents, 1LL)) / 1000;
  std::printf("  %.3f s per 1,000 %s documents (%s; goal %.1f s)\n", spent.Both() / thousands, kind,
              taken, goal);
  if (service_goal > 0) {
    std::printf("    service %.3f s (goal %.1f s), driver host %.3f s\n", spent.service / thousands,
                service_goal, spent.host / thousands);
  } else {
    std::printf("    service %.3f s, driver host %.3f s\n", spent.service / thousands,
                spent.host / thousands);
  }
}

// The service's threads that spent the most CPU between the samples, by
// name: where a burst's CPU went.
void PrintBusiestThreads(const std::map<int, ThreadSample>& before,
                         const std::map<int, ThreadSample>& after, double documents) {
  uint64_t total = 0;
  std::vector<std::pair<uint64_t, std::string>> sorted;
  for (const auto& [name, row] : RowsByName(before, after)) {
    sorted.emplace_back(row.runtime_ns, name);
    total += row.runtime_ns;
  }
  std::sort(sorted.rbegin(), sorted.rend());
  std::string line;
  for (size_t i = 0; i < sorted.size() && i < 8; ++i) {
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.3f", i == 0 ? "" : ", ", sorted[i].second.c_str(),
                  static_cast<double>(sorted[i].first) / 1e9 / (documents / 1000));
    line += part;
  }
  std::printf("    the service's threads, s per 1,000 (%.3f in all): %s\n",
              static_cast<double>(total) / 1e9 / (documents / 1000), line.c_str());
}

// Waits until the source's count reaches `want` or stops moving for 20 s;
// gives the last count.
long long WaitForEvents(const tkbench::AgentSet& set, const std::string& source, long long want) {
  long long last = set.EventsIn(source);
  uint64_t moved = tkbench::MonotonicNs();
  while (last < want && tkbench::MonotonicNs() - moved < 20000000000ull) {
    usleep(250000);  // paces the status reads only
    const long long now = set.EventsIn(source);
    if (now != last) moved = tkbench::MonotonicNs();
    last = now;
  }
  return last;
}

// Creates and writes `count` files in a fresh directory of /tmp.
void WriteFiles(int count) {
  tkbench::TempDir dir("tk-host-cost-files");
  for (int i = 0; i < count; ++i) {
    const std::string path = dir.path() + "/file-" + std::to_string(i) + ".txt";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    const char text[] = "host cost benchmark\n";
    (void)!write(fd, text, sizeof text - 1);
    close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::printf("host_cost_bench: skipped, the agent's driver host needs root\n");
    return 0;
  }
  bool idle_only = false;
  int watch_seconds = 0;
  int after_burst_seconds = 0;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--idle") == 0) {
      idle_only = true;
    } else if (std::strncmp(argv[i], "--watch=", 8) == 0) {
      watch_seconds = std::atoi(argv[i] + 8);
    } else if (std::strncmp(argv[i], "--after-burst=", 14) == 0) {
      after_burst_seconds = std::atoi(argv[i] + 14);
    } else if (std::atoi(argv[i]) > 0) {
      counts.push_back(std::atoi(argv[i]));
    }
  }
  const int execs = counts.size() > 0 ? counts[0] : 2000;
  const int files = counts.size() > 1 ? counts[1] : 2000;
  tkbench::RemoveStaleCopies("/usr/bin", "tk-host-cost-");
  const std::string name = "tk-host-cost-" + std::to_string(getpid());
  const std::string program = "/usr/bin/" + name;
  if (!tkbench::CopyProgram("/bin/true", program)) {
    std::fprintf(stderr, "cannot place the program in /usr/bin\n");
    return 1;
  }
  int result = 0;
  int failed = 0;
  double bare = 0;
  std::vector<uint64_t> bare_times;
  std::string auditd_line;
  if (!idle_only) {
    bare = BareRate(program, execs, &failed, &bare_times);
    auditd_line = AuditdLine(program, execs, bare);
  }
  {
    tkbench::AgentSet set;
    if (!set.Start({"TARNVIK_PROCESS_PROTECTION=31"}) || !set.WaitUntilReporting(program, name)) {
      std::fprintf(stderr, "the agent did not report the program's process\n");
      unlink(program.c_str());
      return 1;
    }
    const pid_t service = set.service();
    const pid_t host = set.Host();
    WaitUntilSettled(service, host);
    Idle(service, host);
    if (watch_seconds > 0) Watch(service, host, watch_seconds);
    if (!idle_only) {
      const long long processes_before = set.EventsIn("process");
      const long long images_before = set.EventsIn("image_load");
      const std::map<int, ThreadSample> threads_before = SampleThreads(service);
      const AgentCpu cpu_before(service, host);
      const uint64_t resident_before = RssKb(service);
      std::vector<uint64_t> times;
      const double rate = Burst(program, execs, &failed, &times);
      // Each exec is a start and an end; the status reads add their own.
      (void)WaitForEvents(set, "process", processes_before + 2LL * execs);
      tkbench::WaitUntilIdle(service);
      if (after_burst_seconds > 0) {
        AfterBurst(service, resident_before, tkbench::MonotonicNs(), after_burst_seconds);
      }
      const AgentCpu process_cpu = AgentCpu(service, host) - cpu_before;
      const std::map<int, ThreadSample> threads_after = SampleThreads(service);
      // Counted once the service is idle: the CPU measured is that of every
      // document taken in until then, not only of those in when the wait saw
      // the count reached.
      const long long processes = set.EventsIn("process") - processes_before;
      const long long images = set.EventsIn("image_load") - images_before;

      const long long files_before = set.EventsIn("file");
      const AgentCpu file_cpu_before(service, host);
      WriteFiles(files);
      (void)WaitForEvents(set, "file", files_before + files);
      tkbench::WaitUntilIdle(service);
      const AgentCpu file_cpu = AgentCpu(service, host) - file_cpu_before;
      const long long file_events = set.EventsIn("file") - files_before;

      std::printf("burst of %d execs of %s (%d failed):\n", execs, program.c_str(), failed);
      std::printf("  with the agent %.0f/s, without %.0f/s: %.2f of without (goal 0.80)\n", rate,
                  bare, rate / bare);
      std::printf("  each exec with the agent: %s\n", SpreadText(std::move(times)).c_str());
      std::printf("  each exec without:        %s\n", SpreadText(std::move(bare_times)).c_str());
      std::fputs(auditd_line.c_str(), stdout);
      std::printf("agent CPU (service + driver host):\n");
      const std::string processes_taken = std::to_string(processes) + " taken in";
      PrintCpu(process_cpu, processes, "process", processes_taken.c_str(), kGoalProcessCpu,
               kGoalServiceProcessCpu);
      // Each exec also loads its image, the loader and the libraries: those
      // documents are built in the same CPU.
      const double both = static_cast<double>(std::max(processes + images, 1LL));
      std::printf(
          "    with the %lld image loads taken in meanwhile: service %.3f s per 1,000 of "
          "both\n",
          images, process_cpu.service / (both / 1000));
      PrintBusiestThreads(threads_before, threads_after,
                          static_cast<double>(std::max(processes, 1LL)));
      const std::string files_taken =
          std::to_string(file_events) + " taken in for " + std::to_string(files) + " files";
      PrintCpu(file_cpu, file_events, "file", files_taken.c_str(), kGoalFileCpu, 0);
      if (processes < 2LL * execs) result = 1;
    }
    set.Stop();
    // Nearly all the creations it answered are the burst's.
    if (!idle_only) std::printf("  the service's creations: %s\n", set.SpanReport().c_str());
  }
  unlink(program.c_str());
  return failed == 0 ? result : 1;
}
