// Ransomware prevention's live figures, as root, over the driver host's live
// file feed in this process (directory marks on the rig's own sandbox only)
// and the real kill: 20 runs of a writer that overwrites 60 existing ".docx"
// files with random bytes and renames each to ".locked", one every 50 ms,
// timed from its first write until it has died, with the files it changed
// before the kill; then 20 runs of a writer of the planted canary (a small
// shell process; the dump the canary calls for is taken before the kill),
// timed the same way. Prints p50, p99 and max.
//   taskset -c 1 build/bench/ransomware_kill_bench
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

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
