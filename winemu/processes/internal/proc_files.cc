#include "winemu/processes/internal/proc_files.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "winemu/processes/proc_stat.h"

namespace winemu::internal {

namespace {
ProcRead FailureOf(int error) {
  return error == ENOENT || error == ESRCH ? ProcRead::kGone : ProcRead::kFailed;
}
}  // namespace

ProcRead ReadProcDescriptor(int fd, std::string* contents, size_t limit) {
  std::string data;
  char buffer[4096];
  while (data.size() < limit) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) continue;
      return FailureOf(errno);
    }
    if (got == 0) break;
    data.append(buffer, std::min(static_cast<size_t>(got), limit - data.size()));
  }
  *contents = std::move(data);
  return ProcRead::kRead;
}

ProcRead ReadProcPath(const std::string& path, std::string* contents, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailureOf(errno);
  const ProcRead result = ReadProcDescriptor(fd, contents, limit);
  ::close(fd);
  return result;
}

ProcRead ReadProcFileOf(DWORD pid, const char* name, std::string* contents) {
  return ReadProcPath("/proc/" + std::to_string(pid) + "/" + name, contents);
}

bool ReadProcFile(DWORD pid, const char* name, std::string* contents) {
  return ReadProcFileOf(pid, name, contents) == ProcRead::kRead;
}

uint64_t BootTimeAsFileTime() {
  // 100-ns intervals from 1601 to 1970.
  constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
  constexpr int64_t kHeldTo = 1000000;  // ns: the boot time is held to the millisecond
  // Read once: a process's creation time is its identity with its pid, so
  // it must not move between two reads. The wall time of boot is the wall
  // clock less the time since boot (which counts through suspend, as the
  // start times of the stat lines do), read between two readings of the
  // wall clock; of a few tries, the one with the closest pair stands. Each
  // process of the system reads it alone and all of them must name a
  // process by the same time: the readings differ by well under a
  // microsecond, so the value is held to the millisecond, which every
  // process rounds to alike (start times count in clock ticks of 10 ms).
  static const uint64_t boot = [] {
    const auto ns = [](clockid_t clock, int64_t* out) {
      timespec ts{};
      if (clock_gettime(clock, &ts) != 0) return false;
      *out = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
      return true;
    };
    int64_t best_gap = -1;
    int64_t boot_ns = 0;
    for (int i = 0; i < 8; ++i) {
      int64_t before = 0;
      int64_t since_boot = 0;
      int64_t after = 0;
      if (!ns(CLOCK_REALTIME, &before) || !ns(CLOCK_BOOTTIME, &since_boot) ||
          !ns(CLOCK_REALTIME, &after) || after < before) {
        continue;
      }
      if (best_gap < 0 || after - before < best_gap) {
        best_gap = after - before;
        boot_ns = before + (after - before) / 2 - since_boot;
      }
    }
    if (best_gap < 0 || boot_ns <= 0) return uint64_t{0};
    boot_ns = (boot_ns + kHeldTo / 2) / kHeldTo * kHeldTo;
    return kUnixEpochAsFileTime + static_cast<uint64_t>(boot_ns) / 100;
  }();
  return boot;
}

uint64_t CreateTimeFromStartTicks(uint64_t start_time_ticks) {
  const uint64_t boot = BootTimeAsFileTime();
  if (boot == 0) return 0;
  static const uint64_t hz =
      sysconf(_SC_CLK_TCK) > 0 ? static_cast<uint64_t>(sysconf(_SC_CLK_TCK)) : 100;
  return boot + start_time_ticks * (10000000ull / hz);
}

bool ReadProcLink(DWORD pid, const std::string& name, std::string* target) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  char buffer[4096];
  ssize_t got = ::readlink(path.c_str(), buffer, sizeof(buffer));
  if (got < 0 || static_cast<size_t>(got) >= sizeof(buffer)) return false;
  target->assign(buffer, static_cast<size_t>(got));
  return true;
}

bool ReadProcStat(DWORD pid, DWORD tid, ProcStat* stat) {
  std::string text;
  const std::string name = tid == 0 ? "stat" : "task/" + std::to_string(tid) + "/stat";
  return ReadProcFile(pid, name.c_str(), &text) && winemu::ParseProcStat(text, stat);
}

bool ReadProcStatAt(int proc_dir, ProcStat* stat) { return ReadProcStatAt(proc_dir, "stat", stat); }

bool ReadProcStatAt(int dir, const char* name, ProcStat* stat) {
  // Linux makes the stat line whole at the first read: one read takes it.
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  ssize_t got;
  do {
    got = ::read(fd, buffer, sizeof(buffer));
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  return got > 0 && winemu::ParseProcStat(std::string_view(buffer, static_cast<size_t>(got)), stat);
}

bool ReadProcStatusNumber(DWORD pid, const char* field, uint64_t* value) {
  std::string text;
  if (!ReadProcFile(pid, "status", &text)) return false;
  const std::string key = std::string(field) + ":";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, key.size(), key) == 0) {
      const char* start = text.c_str() + at + key.size();
      while (*start == ' ' || *start == '\t') ++start;
      char* stop = nullptr;
      unsigned long long parsed = std::strtoull(start, &stop, 10);
      if (stop == start) return false;
      *value = parsed;
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace winemu::internal
