#include "winemu/system/info/job_limits.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "winemu/processes/processes.h"

namespace winemu {
namespace {

constexpr uint64_t kCpuPeriodMicroseconds = 100000;

struct JobLimits {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION extended{};
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION cpu{};
};

struct State {
  std::mutex lock;
  std::map<HANDLE, JobLimits> jobs;
  HANDLE self_job = nullptr;
  size_t minimum_working_set = 0;
  size_t maximum_working_set = 0;
  std::optional<std::string> test_cgroup;
  std::optional<DWORD> test_processors;
};

State& GetState() {
  static State* const state = new State();
  return *state;
}

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

bool ReadText(const std::string& path, std::string& text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return true;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  if (!out) return false;
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The cgroup directory of the service's own, or empty when it has none: a
// v2 (or v1 "cpu" controller) cgroup whose process list names only this
// process and whose control files can be written.
std::string OwnCgroupDirectory(const std::optional<std::string>& test_cgroup) {
  if (test_cgroup.has_value()) return *test_cgroup;
  std::string text;
  if (!ReadText("/proc/self/cgroup", text)) return std::string();
  std::istringstream lines(text);
  std::string line;
  std::string directory;
  while (std::getline(lines, line)) {
    // "hierarchy-id:controllers:path"
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty() && line.compare(0, first, "0") == 0) {
      directory = "/sys/fs/cgroup" + path;
      break;
    }
    if (controllers.find("cpu") != std::string::npos) {
      directory = "/sys/fs/cgroup/cpu,cpuacct" + path;
      if (!Exists(directory)) directory = "/sys/fs/cgroup/cpu" + path;
    }
  }
  if (directory.empty()) return std::string();
  std::string procs;
  if (!ReadText(directory + "/cgroup.procs", procs)) return std::string();
  std::istringstream pids(procs);
  std::string pid;
  const std::string own = std::to_string(getpid());
  bool found = false;
  while (pids >> pid) {
    if (pid != own) return std::string();
    found = true;
  }
  return found ? directory : std::string();
}

DWORD ProcessorCount(State& state) {
  if (state.test_processors.has_value()) return *state.test_processors;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<DWORD>(online) : 0;
}

// Carries a CPU rate out in the cgroup; a rate of 0 (control off) lifts it.
void ApplyCpuRate(const std::string& directory, DWORD rate, DWORD processors) {
  if (directory.empty()) return;
  const bool capped = rate != 0 && rate < 10000;
  const uint64_t quota = capped ? (static_cast<uint64_t>(rate) * kCpuPeriodMicroseconds *
                                   (processors == 0 ? 1 : processors)) /
                                      10000
                                : 0;
  if (Exists(directory + "/cpu.max")) {
    const std::string text =
        capped ? std::to_string(quota) + " " + std::to_string(kCpuPeriodMicroseconds)
               : "max " + std::to_string(kCpuPeriodMicroseconds);
    (void)WriteText(directory + "/cpu.max", text + "\n");
  } else if (Exists(directory + "/cpu.cfs_quota_us")) {
    std::string period_text;
    uint64_t period = kCpuPeriodMicroseconds;
    if (ReadText(directory + "/cpu.cfs_period_us", period_text)) {
      period = std::strtoull(period_text.c_str(), nullptr, 10);
      if (period == 0) period = kCpuPeriodMicroseconds;
    }
    const uint64_t scaled = quota * period / kCpuPeriodMicroseconds;
    (void)WriteText(directory + "/cpu.cfs_quota_us",
                    (capped ? std::to_string(scaled) : std::string("-1")) + "\n");
  }
}

}  // namespace

bool SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS info_class, const void* info,
                             DWORD length) {
  if (job == nullptr || !IsValidHandleValue(job)) return Fail(ERROR_INVALID_HANDLE);
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  State& state = GetState();
  if (info_class == JobObjectExtendedLimitInformation) {
    if (length != sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) return Fail(ERROR_BAD_LENGTH);
    std::lock_guard<std::mutex> hold(state.lock);
    std::memcpy(&state.jobs[job].extended, info, sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION));
    return true;
  }
  if (info_class != JobObjectCpuRateControlInformation) return Fail(ERROR_INVALID_PARAMETER);
  if (length != sizeof(JOBOBJECT_CPU_RATE_CONTROL_INFORMATION)) return Fail(ERROR_BAD_LENGTH);
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION cpu{};
  std::memcpy(&cpu, info, sizeof(cpu));
  const DWORD known = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
  if ((cpu.ControlFlags & ~known) != 0) return Fail(ERROR_INVALID_PARAMETER);
  const bool enabled = (cpu.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) != 0;
  if (enabled && (cpu.CpuRate == 0 || cpu.CpuRate > 10000)) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> hold(state.lock);
  state.jobs[job].cpu = cpu;
  if (job == state.self_job) {
    ApplyCpuRate(OwnCgroupDirectory(state.test_cgroup), enabled ? cpu.CpuRate : 0,
                 ProcessorCount(state));
  }
  return true;
}

bool AssignSelfToJobObject(HANDLE job) {
  if (job == nullptr || !IsValidHandleValue(job)) return Fail(ERROR_INVALID_HANDLE);
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.self_job != nullptr && state.self_job != job) return Fail(ERROR_ACCESS_DENIED);
  state.self_job = job;
  return true;
}

HANDLE GetSelfJobObject() {
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.self_job;
}

bool QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS info_class, void* info, DWORD length,
                               DWORD* returned) {
  if (job == nullptr || !IsValidHandleValue(job)) return Fail(ERROR_INVALID_HANDLE);
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  const JobLimits limits = state.jobs.count(job) != 0 ? state.jobs[job] : JobLimits{};
  if (info_class == JobObjectExtendedLimitInformation) {
    if (length != sizeof(limits.extended)) return Fail(ERROR_BAD_LENGTH);
    std::memcpy(info, &limits.extended, sizeof(limits.extended));
  } else if (info_class == JobObjectCpuRateControlInformation) {
    if (length != sizeof(limits.cpu)) return Fail(ERROR_BAD_LENGTH);
    std::memcpy(info, &limits.cpu, sizeof(limits.cpu));
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (returned != nullptr) *returned = length;
  return true;
}

bool SetProcessWorkingSetSizeEx(HANDLE process, size_t minimum, size_t maximum, DWORD /*flags*/) {
  if (process != GetCurrentProcess()) return Fail(ERROR_INVALID_HANDLE);
  if (minimum > maximum) return Fail(ERROR_INVALID_PARAMETER);
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  state.minimum_working_set = minimum;
  state.maximum_working_set = maximum;
  const std::string directory = OwnCgroupDirectory(state.test_cgroup);
  if (!directory.empty() && Exists(directory + "/memory.high")) {
    (void)WriteText(directory + "/memory.high", std::to_string(maximum) + "\n");
  }
  return true;
}

void GetRecordedWorkingSetSize(size_t& minimum, size_t& maximum) {
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  minimum = state.minimum_working_set;
  maximum = state.maximum_working_set;
}

DWORD GetActiveProcessorCount(uint16_t group) {
  if (group != 0 && group != ALL_PROCESSOR_GROUPS) return 0;
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  return ProcessorCount(state);
}

void SetLimitCgroupForTesting(std::optional<std::string> directory) {
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  state.test_cgroup = std::move(directory);
}

void SetActiveProcessorCountForTesting(std::optional<DWORD> count) {
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  state.test_processors = count;
}

void ResetJobLimitsForTesting() {
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.lock);
  state.jobs.clear();
  state.self_job = nullptr;
  state.minimum_working_set = 0;
  state.maximum_working_set = 0;
}

}  // namespace winemu
