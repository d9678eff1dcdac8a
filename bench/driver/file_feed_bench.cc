// What the live file feed's reader costs a host whose other jobs write
// all the time: the feed on the whole file system that holds /tmp (as the
// `make run` set watches it), rounds of S seconds (default 5) with its
// reads batched as the host runs them (one wake per 20 ms at most) and,
// by turns, with a wake for every event as before, three rounds each.
// Prints, per second, the reader's wakes that found events, its
// voluntary context switches (every sleep of the thread), the events it
// raised, and its CPU, medians of the rounds. Nothing of this program
// writes to the file system meanwhile: the events are the host's own.
// As root:
//   taskset -c 2,3 build/bench/file_feed_bench [S=5]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/DriverHost/files/file_road.h"

namespace {

// The tid of this process's thread named `name`, or 0.
int ThreadNamed(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  int found = 0;
  while (dirent* entry = readdir(tasks)) {
    const int tid = std::atoi(entry->d_name);
    if (tid <= 0) continue;
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) found = tid;
  }
  closedir(tasks);
  return found;
}

struct ThreadCounts {
  double switches = 0;  // voluntary context switches
  double cpu_ms = 0;
};

ThreadCounts CountsOf(int tid) {
  ThreadCounts counts;
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      counts.switches = std::strtod(line.c_str() + 24, nullptr);
    }
  }
  std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double runtime_ns = 0;
  schedstat >> runtime_ns;
  counts.cpu_ms = runtime_ns / 1e6;
  return counts;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::printf("file_feed_bench: skipped, the live file feed needs root (fanotify)\n");
    return 0;
  }
  const int seconds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 5;
  constexpr int kRounds = 3;
  struct Row {
    const char* name;
    int batch_ms;
    std::vector<double> wakes, switches, events, cpu_ms;
  } rows[2] = {{"batched (20 ms)", driverhost::FileRoad::kFileBatchMs, {}, {}, {}, {}},
               {"a wake per event", 0, {}, {}, {}, {}}};
  for (int round = 0; round < 2 * kRounds; ++round) {
    Row& row = rows[round % 2];
    driverhost::FileRoad files;
    std::string error;
    if (!files.Start({}, {"/tmp"}, &error, row.batch_ms)) {
      std::fprintf(stderr, "the file feed did not start: %s\n", error.c_str());
      return 1;
    }
    // The feed is read on the shared feed loop, on the process's descriptor
    // reader, alone in this program.
    int tid = 0;
    for (int i = 0; i < 1000 && tid == 0; ++i) {
      tid = ThreadNamed("WinemuReader");
      if (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (tid == 0) {
      std::fprintf(stderr, "no WinemuReader thread\n");
      return 1;
    }
    const ThreadCounts before = CountsOf(tid);
    const uint64_t wakes = files.Wakeups(), events = files.LiveEvents();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the measured span
    const ThreadCounts after = CountsOf(tid);
    row.wakes.push_back(static_cast<double>(files.Wakeups() - wakes) / seconds);
    row.events.push_back(static_cast<double>(files.LiveEvents() - events) / seconds);
    row.switches.push_back((after.switches - before.switches) / seconds);
    row.cpu_ms.push_back((after.cpu_ms - before.cpu_ms) / seconds);
    files.Stop();
  }
  std::printf("live file feed on the file system of /tmp, %d rounds of %d s each, per second:\n",
              kRounds, seconds);
  for (const Row& row : rows) {
    std::printf(
        "  %-17s wakes with events %7.0f  context switches %7.0f  events %7.0f  CPU %6.1f ms\n",
        row.name, Median(row.wakes), Median(row.switches), Median(row.events), Median(row.cpu_ms));
  }
  return 0;
}
