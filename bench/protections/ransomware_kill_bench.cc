// Ransomware prevention's live figures, as root, over the driver host's live
// file feed in this process (directory marks on the rig's own sandbox only)
// and the real kill: 20 runs of a writer that overwrites 60 existing ".docx"
// files with random bytes and renames each to ".locked", one every 50 ms,
// timed from its first write until it has died, with the files it changed
// before the kill; then 20 runs of a writer of the planted canary (a small
// shell process; the dump the canary calls for is taken before the kill),
// timed the same way. Prints p50, p99 and max. Then full-speed encryptors
// with the host's live processes (RansomwareFullSpeedBench below).
//   taskset -c 1 build/bench/ransomware_kill_bench
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "Kernel/WinDriver/port/port.h"
#include "bench/exec_bench_util.h"
#include "driverlink/completion_port.h"
#include "events/sources/process/process_event_source.h"
#include "protections/ransomware/prevent_live_test_util.h"

namespace {

constexpr int kRuns = 20;
constexpr int kFiles = 60;

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(q * (values.size() - 1) + 0.5))];
}

void Print(const char* what, const std::vector<double>& ms) {
  std::printf("%s over %zu live runs: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", what, ms.size(),
              Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0));
}

class RansomwareKillBench : public tktest::RansomwarePreventLiveRig {
 protected:
  // Forks a writer that waits for a byte on a pipe, then runs `body`; the
  // time from the byte until the writer has died, in ms (-1 when it lived).
  template <typename Body>
  double TimeUntilKilled(const char16_t* image, Body body) {
    int go[2];
    if (pipe(go) != 0) return -1;
    const pid_t writer = fork();
    if (writer == 0) {
      close(go[1]);
      char byte = 0;
      if (read(go[0], &byte, 1) != 1) _exit(3);
      body();
      _exit(0);
    }
    close(go[0]);
    Enter(writer, image);
    const auto start = std::chrono::steady_clock::now();
    if (write(go[1], "g", 1) != 1) return -1;
    close(go[1]);
    const int status = WaitForEnd(writer);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return -1;
    return std::chrono::duration<double, std::milli>(end - start).count();
  }
};

TEST_F(RansomwareKillBench, EncryptingWriterAndCanaryWriter) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root";
  StartPrevention(true);
  std::vector<double> encrypt_ms;
  std::vector<int> changed;
  for (int run = 0; run < kRuns; ++run) {
    const std::string prefix = watched_ + "/run" + std::to_string(run) + "-doc";
    for (int i = 0; i < kFiles; ++i) {
      WriteLinuxFile("watched/run" + std::to_string(run) + "-doc" + std::to_string(i) + ".docx",
                     "original document " + std::to_string(i));
    }
    const double ms = TimeUntilKilled(u"C:\\Tools\\encryptor.exe", [&] {
      std::mt19937 random(static_cast<unsigned>(run));
      char data[4096];
      const timespec pace{0, 50 * 1000 * 1000};
      for (int i = 0; i < kFiles; ++i) {
        for (char& c : data) c = static_cast<char>(random());
        const std::string path = prefix + std::to_string(i) + ".docx";
        const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0 || write(fd, data, sizeof data) != static_cast<ssize_t>(sizeof data)) _exit(2);
        close(fd);
        (void)rename(path.c_str(), (path + ".locked").c_str());
        nanosleep(&pace, nullptr);
      }
    });
    ASSERT_GE(ms, 0) << "run " << run << ": the writer was not killed";
    encrypt_ms.push_back(ms);
    int count = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "watched/run" + std::to_string(run) + "-doc" + std::to_string(i);
      if (std::filesystem::exists(root_ + "/" + name + ".docx.locked") ||
          ReadLinuxFile(name + ".docx") != "original document " + std::to_string(i)) {
        ++count;
      }
    }
    changed.push_back(count);
  }
  std::vector<double> canary_ms;
  const std::string canary = canary_dir_ + "/quarterly-report.docx";
  for (int run = 0; run < kRuns; ++run) {
    // A small program of its own (a shell that writes the canary and stays),
    // not a copy of this benchmark's address space: the dump is of it.
    const double ms = TimeUntilKilled(u"C:\\Tools\\canary-writer.exe", [&] {
      execl("/bin/sh", "sh", "-c", "printf gone > \"$0\"; exec sleep 600", canary.c_str(),
            static_cast<char*>(nullptr));
      _exit(4);
    });
    ASSERT_GE(ms, 0) << "canary run " << run << ": the writer was not killed";
    canary_ms.push_back(ms);
  }
  StopProtection();
  Print("first encrypting write to the writer's death", encrypt_ms);
  std::printf(
      "  files changed before the kill: max %d, p50 %d\n",
      *std::max_element(changed.begin(), changed.end()),
      static_cast<int>(Percentile(std::vector<double>(changed.begin(), changed.end()), 0.5)));
  Print("canary write to the writer's death (dump included)", canary_ms);
}

}  // namespace

namespace {

// The rig with the host's live processes: the writers' processes are those
// their real execs reported, as the service sees them.
class RansomwareFullSpeedBench : public tktest::RansomwarePreventLiveRig {
 protected:
  bool LiveProcesses() const override { return true; }
  // Whether an alert sent after the first `sent` names a writer whose
  // stamp file is among `stamps`.
  bool AlertedFor(const std::vector<std::string>& stamps, size_t sent) {
    const auto alerts = actionHost_->Sent();
    for (const std::string& stamp : stamps) {
      double at = 0;
      int64_t pid = 0;
      if (!(std::ifstream(stamp) >> at >> pid)) continue;
      for (size_t i = sent; i < alerts.size(); ++i) {
        int64_t alerted = 0;
        if (alerts[i]->GetS64ByPath("process.pid", alerted) == kStatusSuccess && alerted == pid) {
          return true;
        }
      }
    }
    return false;
  }
};

// Overwrites the documents of argv[1] whose names start with argv[2] in
// place with random bytes of their size (open with O_TRUNC, write, close), at
// full speed; the monotonic time just before its first write and its pid go
// to argv[3].
constexpr char kTruncatingWriter[] = R"py(
import os, sys, time
folder, tag, stamp = sys.argv[1], sys.argv[2], sys.argv[3]
names = sorted(n for n in os.listdir(folder) if n.startswith(tag))
first = True
for name in names:
    fd = os.open(os.path.join(folder, name), os.O_WRONLY | os.O_TRUNC)
    if first:
        with open(stamp, "w") as out:
            out.write("%r %d" % (time.clock_gettime(time.CLOCK_MONOTONIC), os.getpid()))
        first = False
    os.write(fd, os.urandom(4096))
    os.close(fd)
)py";

// Full-speed encryptors of 30 documents, started on each road (directly,
// through env, through setpriv; one process, or two of 15 documents each),
// on this host as it is and with it made busy (three processes spinning and
// a program churning files beside the documents): the time from the first
// encrypting write until every writer has died (or ran to its end), the
// documents they changed first, and where the road's messages were dropped
// meanwhile. 10 runs a road.
//   build/bench/ransomware_kill_bench --gtest_filter='*FullSpeed*'
TEST_F(RansomwareFullSpeedBench, FullSpeedTruncatingWriters) {
  if (geteuid() != 0) GTEST_SKIP() << "the live feeds need root";
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3 here";
  ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
  ASSERT_EQ(chmod(watched_.c_str(), 01777), 0);
  const std::string stage = root_ + "/stage";
  std::filesystem::create_directories(stage);
  ASSERT_EQ(chmod(stage.c_str(), 01777), 0);
  StartPrevention(false);
  constexpr int kDocuments = 30;
  constexpr int kRoadRuns = 10;
  const auto monotonic_ms = [] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  };
  const auto name_of = [&](const std::string& tag, int i) {
    return tag + (i < kDocuments / 2 ? "a" : "b") + std::to_string(100 + i) + ".docx";
  };
  int run = 0;
  for (const bool busy : {false, true}) {
    std::vector<pid_t> load;
    if (busy) {
      for (int i = 0; i < 3; ++i) {
        const pid_t spinner = fork();
        if (spinner == 0) {
          for (;;) {
          }
        }
        load.push_back(spinner);
      }
      // A program started by a shell, as a host's busy jobs are (and the
      // writers): its process is known to the service as theirs would be.
      // A process this benchmark forks itself never became known to the
      // rig's process cache, so every event of it waited among the delayed
      // events, a load no host puts on the agent. The shell and the
      // churner are a process group of their own, ended together.
      const pid_t churner = fork();
      if (churner == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", "/usr/bin/python3 -c \"$0\" \"$1\" & wait",
              tkbench::kFileChurner, watched_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      setpgid(churner, churner);
      load.push_back(-churner);
    }
    for (const tktest::ExecRoad& road : roads_) {
      for (const int processes : {1, 2}) {
        std::vector<double> ms;
        std::vector<double> verdict_ms;
        std::vector<double> changed;
        int lived = 0;
        int killed = 0;
        // Where the road's messages were dropped while it ran: at the
        // driver's port (its 4096 pending), the link's queue, the
        // kernel-message queue and the events queue.
        const uint64_t port_before = windriver::g_port.dropped.load();
        const uint64_t link_before = CompletionPort::DroppedFull();
        const uint64_t kernel_before = Events::Sources::ProcessRuntime().kernel.dropped.load();
        const uint64_t events_before = state_.droppedEvents.load();
        for (int r = 0; r < kRoadRuns; ++r, ++run) {
          const std::string tag = "r" + std::to_string(run) + "-";
          for (int i = 0; i < kDocuments; ++i) {
            const std::string path = watched_ + "/" + name_of(tag, i);
            std::ofstream(path) << "original document " << i;
            chmod(path.c_str(), 0666);
          }
          std::vector<std::string> stamps;
          std::string command = "exec 2>/dev/null;";
          for (int p = 0; p < processes; ++p) {
            // Two writers take half of the documents each.
            const std::string subset = processes == 1 ? tag : tag + (p == 0 ? "a" : "b");
            stamps.push_back(stage + "/" + tag + std::to_string(p) + ".stamp");
            std::string words;
            for (const std::string& word : road.through) words += "'" + word + "' ";
            command += " " + words + "/usr/bin/python3 -c '" + std::string(kTruncatingWriter) +
                       "' '" + watched_ + "' '" + subset + "' '" + stamps.back() + "' &";
          }
          command += " wait";
          const size_t sent = actionHost_->Sent().size();
          const pid_t shell = fork();
          if (shell == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
          }
          // The writers' end, and the verdict: the first alert sent for them
          // (it may come after they ended).
          int status = -1;
          double ended = 0;
          double alerted = 0;
          for (const double start = monotonic_ms(); monotonic_ms() - start < 30000;) {
            if (ended == 0 && waitpid(shell, &status, WNOHANG) == shell) ended = monotonic_ms();
            if (alerted == 0 && AlertedFor(stamps, sent)) alerted = monotonic_ms();
            if (ended != 0 && (alerted != 0 || monotonic_ms() - ended > 3000)) break;
            clock_->Advance(1);
            const timespec pause{0, 1000 * 1000};
            nanosleep(&pause, nullptr);
          }
          ASSERT_NE(ended, 0) << "the writers did not end";
          ASSERT_TRUE(WIFEXITED(status)) << status;
          if (WEXITSTATUS(status) == 128 + SIGKILL) ++killed;
          double first = 0;
          for (const std::string& stamp : stamps) {
            double at = 0;
            std::ifstream(stamp) >> at;  // then its pid
            if (at > 0 && (first == 0 || at * 1000.0 < first)) first = at * 1000.0;
          }
          int count = 0;
          for (int i = 0; i < kDocuments; ++i) {
            std::ifstream in(watched_ + "/" + name_of(tag, i));
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            if (text != "original document " + std::to_string(i)) ++count;
          }
          if (count == kDocuments) ++lived;
          if (first > 0) ms.push_back(ended - first);
          if (first > 0 && alerted != 0) verdict_ms.push_back(alerted - first);
          changed.push_back(count);
        }
        const std::string what = std::string(busy ? "busy host, " : "idle host, ") + road.name +
                                 ", " + std::to_string(processes) + " process(es)";
        Print((what + ": first write to the verdict").c_str(), verdict_ms);
        Print((what + ": first write to the writers' end").c_str(), ms);
        std::printf(
            "  documents changed of %d: p50 %.0f, max %.0f; all changed in %d of %d runs, "
            "ended by the kill in %d\n",
            kDocuments, Percentile(changed, 0.5), Percentile(changed, 1.0), lived, kRoadRuns,
            killed);
        std::printf(
            "  messages dropped meanwhile: driver's port %llu, link's queue %llu, kernel-message "
            "queue %llu, events queue %llu\n",
            static_cast<unsigned long long>(windriver::g_port.dropped.load() - port_before),
            static_cast<unsigned long long>(CompletionPort::DroppedFull() - link_before),
            static_cast<unsigned long long>(
                Events::Sources::ProcessRuntime().kernel.dropped.load() - kernel_before),
            static_cast<unsigned long long>(state_.droppedEvents.load() - events_before));
      }
    }
    for (const pid_t pid : load) {
      kill(pid, SIGKILL);  // a negative one: the process group
      waitpid(pid < 0 ? -pid : pid, nullptr, 0);
    }
  }
  StopProtection();
}

}  // namespace
