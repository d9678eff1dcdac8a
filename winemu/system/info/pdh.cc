#include "winemu/system/info/pdh.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/processes/internal/proc_files.h"

namespace winemu {
namespace {

enum class CounterKind {
  kProcessorTime,
  kUserTime,
  kPrivilegedTime,
  kWorkingSet,
  kWorkingSetPrivate,
  kWorkingSetPeak,
  kPrivateBytes,
  kVirtualBytes,
  kVirtualBytesPeak,
  kPoolPagedBytes,
  kPoolNonPagedBytes,
  kHandleCount,
  kIdProcess,
  kIoReadBytesPerSec,
  kIoWriteBytesPerSec,
  kIoDataBytesPerSec,
  kIoReadOperationsPerSec,
  kIoWriteOperationsPerSec,
};

struct CounterName {
  const char16_t* name;
  CounterKind kind;
};

constexpr CounterName kCounterNames[] = {
    {u"% Processor Time", CounterKind::kProcessorTime},
    {u"% User Time", CounterKind::kUserTime},
    {u"% Privileged Time", CounterKind::kPrivilegedTime},
    {u"Working Set", CounterKind::kWorkingSet},
    {u"Working Set - Private", CounterKind::kWorkingSetPrivate},
    {u"Working Set Peak", CounterKind::kWorkingSetPeak},
    {u"Private Bytes", CounterKind::kPrivateBytes},
    {u"Virtual Bytes", CounterKind::kVirtualBytes},
    {u"Virtual Bytes Peak", CounterKind::kVirtualBytesPeak},
    {u"Pool Paged Bytes", CounterKind::kPoolPagedBytes},
    {u"Pool Nonpaged Bytes", CounterKind::kPoolNonPagedBytes},
    {u"Handle Count", CounterKind::kHandleCount},
    {u"ID Process", CounterKind::kIdProcess},
    {u"IO Read Bytes/sec", CounterKind::kIoReadBytesPerSec},
    {u"IO Write Bytes/sec", CounterKind::kIoWriteBytesPerSec},
    {u"IO Data Bytes/sec", CounterKind::kIoDataBytesPerSec},
    {u"IO Read Operations/sec", CounterKind::kIoReadOperationsPerSec},
    {u"IO Write Operations/sec", CounterKind::kIoWriteOperationsPerSec},
};

bool IsRate(CounterKind kind) {
  switch (kind) {
    case CounterKind::kProcessorTime:
    case CounterKind::kUserTime:
    case CounterKind::kPrivilegedTime:
    case CounterKind::kIoReadBytesPerSec:
    case CounterKind::kIoWriteBytesPerSec:
    case CounterKind::kIoDataBytesPerSec:
    case CounterKind::kIoReadOperationsPerSec:
    case CounterKind::kIoWriteOperationsPerSec:
      return true;
    default:
      return false;
  }
}

bool IsPercentage(CounterKind kind) {
  return kind == CounterKind::kProcessorTime || kind == CounterKind::kUserTime ||
         kind == CounterKind::kPrivilegedTime;
}

// The counter's raw value in a sample: cumulative for rate counters.
uint64_t RawValue(CounterKind kind, DWORD pid, const ProcessCounterSample& s) {
  switch (kind) {
    case CounterKind::kProcessorTime:
      return s.user_time + s.kernel_time;
    case CounterKind::kUserTime:
      return s.user_time;
    case CounterKind::kPrivilegedTime:
      return s.kernel_time;
    case CounterKind::kWorkingSet:
      return s.working_set;
    case CounterKind::kWorkingSetPrivate:
      return s.working_set_private;
    case CounterKind::kWorkingSetPeak:
      return s.working_set_peak;
    case CounterKind::kPrivateBytes:
      return s.private_bytes;
    case CounterKind::kVirtualBytes:
      return s.virtual_bytes;
    case CounterKind::kVirtualBytesPeak:
      return s.virtual_bytes_peak;
    case CounterKind::kPoolPagedBytes:
      return s.pool_paged_bytes;
    case CounterKind::kPoolNonPagedBytes:
      return s.pool_nonpaged_bytes;
    case CounterKind::kHandleCount:
      return s.handle_count;
    case CounterKind::kIdProcess:
      return pid;
    case CounterKind::kIoReadBytesPerSec:
      return s.io_read_bytes;
    case CounterKind::kIoWriteBytesPerSec:
      return s.io_write_bytes;
    case CounterKind::kIoDataBytesPerSec:
      return s.io_read_bytes + s.io_write_bytes;
    case CounterKind::kIoReadOperationsPerSec:
      return s.io_read_operations;
    case CounterKind::kIoWriteOperationsPerSec:
      return s.io_write_operations;
  }
  return 0;
}

std::mutex g_source_lock;
ProcessCounterSource g_source;

bool Sample(DWORD pid, ProcessCounterSample* sample) {
  ProcessCounterSource source;
  {
    std::lock_guard<std::mutex> hold(g_source_lock);
    source = g_source;
  }
  return source ? source(pid, sample) : ReadProcessCounterSample(pid, sample);
}

// The instance name of a process's image: the executable's file name
// without ".exe" (a replaced or deleted file keeps its name), else the
// command name; false when the process is gone.
bool ImageBaseName(DWORD pid, WString* name) {
  std::string base;
  std::string exe;
  if (internal::ReadProcLink(pid, "exe", &exe)) {
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() &&
        exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
      exe.resize(exe.size() - deleted.size());
    }
    base = exe.substr(exe.rfind('/') + 1);
  } else {
    internal::ProcStat stat;
    if (!internal::ReadProcStat(pid, 0, &stat)) return false;
    base = stat.comm;
  }
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".exe") == 0)
    base.resize(base.size() - 4);
  *name = Utf8ToUtf16(base);
  return true;
}

// Every process with its instance name, in pid order.
std::vector<std::pair<DWORD, WString>> ListInstances() {
  std::vector<DWORD> pids;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<DWORD>(pid));
    }
    ::closedir(proc);
  }
  // Instances that share an image name are told apart by "#1", "#2"... in
  // pid order, but the calling process always keeps the plain name: its own
  // counters must not move to another instance name when a process with
  // the same name and a lower pid starts or ends.
  std::sort(pids.begin(), pids.end());
  const DWORD self = static_cast<DWORD>(::getpid());
  auto self_it = std::find(pids.begin(), pids.end(), self);
  if (self_it != pids.end()) std::rotate(pids.begin(), self_it, self_it + 1);
  std::map<WString, int> seen;
  std::vector<std::pair<DWORD, WString>> instances;
  for (DWORD pid : pids) {
    WString name;
    if (!ImageBaseName(pid, &name)) continue;
    const int index = seen[name]++;
    if (index > 0) name += u"#" + Utf8ToUtf16(std::to_string(index));
    instances.emplace_back(pid, std::move(name));
  }
  return instances;
}

struct InstanceValue {
  WString name;
  DWORD pid = 0;
  uint64_t raw = 0;
};

struct Counter {
  CounterKind kind;
  WString instance;  // "*" for every process
  uintptr_t user_data = 0;
  bool collected = false;
  // The last two collections of a single-instance counter.
  bool found = false;
  int samples = 0;
  uint64_t raw = 0;
  uint64_t previous_raw = 0;
  int64_t time = 0;
  int64_t previous_time = 0;
  DWORD pid = 0;
  uint64_t file_time = 0;
  // The last collection of a wildcard counter.
  std::vector<InstanceValue> values;
};

class QueryObject : public HandleObject {
 public:
  std::mutex lock;
  std::vector<std::unique_ptr<Counter>> counters;
};

struct CounterRegistry {
  std::mutex lock;
  std::map<Counter*, std::weak_ptr<QueryObject>> live;
};

CounterRegistry& Registry() {
  static CounterRegistry* registry = new CounterRegistry;
  return *registry;
}

std::shared_ptr<QueryObject> QueryOf(PDH_HCOUNTER handle, Counter** counter) {
  CounterRegistry& registry = Registry();
  std::lock_guard<std::mutex> hold(registry.lock);
  auto it = registry.live.find(static_cast<Counter*>(handle));
  if (it == registry.live.end()) return nullptr;
  *counter = it->first;
  return it->second.lock();
}

bool EqualsNoCase(WStringView a, WStringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// "\Process(inst)\Counter" or "\\machine\Process(inst)\Counter".
PDH_STATUS ParsePath(WStringView path, CounterKind* kind, WString* instance) {
  if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
    const size_t next = path.find(u'\\', 2);
    if (next == WStringView::npos) return PDH_CSTATUS_BAD_COUNTERNAME;
    path.remove_prefix(next);
  }
  if (path.empty() || path[0] != u'\\') return PDH_CSTATUS_BAD_COUNTERNAME;
  path.remove_prefix(1);
  const size_t open = path.find(u'(');
  const size_t close = path.rfind(u')');
  if (open == WStringView::npos || close == WStringView::npos || close < open ||
      close + 1 >= path.size() || path[close + 1] != u'\\') {
    return PDH_CSTATUS_BAD_COUNTERNAME;
  }
  if (!EqualsNoCase(path.substr(0, open), u"Process")) return PDH_CSTATUS_NO_OBJECT;
  const WStringView counter = path.substr(close + 2);
  for (const CounterName& name : kCounterNames) {
    if (EqualsNoCase(counter, name.name)) {
      *kind = name.kind;
      *instance = WString(path.substr(open + 1, close - open - 1));
      return instance->empty() ? PDH_CSTATUS_BAD_COUNTERNAME : ERROR_SUCCESS;
    }
  }
  return PDH_CSTATUS_NO_COUNTER;
}

bool ReadKilobytes(const std::string& status, const char* field, uint64_t* bytes) {
  const std::string key = std::string("\n") + field + ":";
  const size_t at = status.find(key);
  if (at == std::string::npos) return false;
  *bytes = std::strtoull(status.c_str() + at + key.size(), nullptr, 10) * 1024;
  return true;
}

uint64_t IoField(const std::string& io, const char* field) {
  const std::string key = std::string(field) + ":";
  size_t at = io.rfind("\n" + key);
  at = at == std::string::npos ? (io.compare(0, key.size(), key) == 0 ? 0 : std::string::npos)
                               : at + 1;
  if (at == std::string::npos) return 0;
  return std::strtoull(io.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

bool ReadProcessCounterSample(DWORD pid, ProcessCounterSample* sample) {
  internal::ProcStat stat;
  std::string status;
  if (!internal::ReadProcStat(pid, 0, &stat) || !internal::ReadProcFile(pid, "status", &status)) {
    return false;
  }
  ProcessCounterSample s;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const uint64_t per_tick = ticks > 0 ? 10000000ull / static_cast<uint64_t>(ticks) : 100000ull;
  s.user_time = stat.utime_ticks * per_tick;
  s.kernel_time = stat.stime_ticks * per_tick;
  status.insert(0, "\n");
  ReadKilobytes(status, "VmRSS", &s.working_set);
  ReadKilobytes(status, "RssAnon", &s.working_set_private);
  ReadKilobytes(status, "VmHWM", &s.working_set_peak);
  uint64_t data = 0, stack = 0;
  ReadKilobytes(status, "VmData", &data);
  ReadKilobytes(status, "VmStk", &stack);
  s.private_bytes = data + stack;
  ReadKilobytes(status, "VmSize", &s.virtual_bytes);
  ReadKilobytes(status, "VmPeak", &s.virtual_bytes_peak);
  ReadKilobytes(status, "VmPTE", &s.pool_nonpaged_bytes);
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    uint64_t count = 0;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    // The descriptor that lists the directory of our own process is not one
    // of its handles.
    s.handle_count = (pid == static_cast<DWORD>(::getpid()) && count > 0) ? count - 1 : count;
  }
  std::string io;
  if (internal::ReadProcFile(pid, "io", &io)) {
    s.io_read_bytes = IoField(io, "rchar");
    s.io_write_bytes = IoField(io, "wchar");
    s.io_read_operations = IoField(io, "syscr");
    s.io_write_operations = IoField(io, "syscw");
  }
  *sample = s;
  return true;
}

void SetProcessCounterSourceForTesting(ProcessCounterSource source) {
  std::lock_guard<std::mutex> hold(g_source_lock);
  g_source = std::move(source);
}

WString ProcessInstanceName(DWORD pid) {
  for (auto& [instance_pid, name] : ListInstances()) {
    if (instance_pid == pid) return name;
  }
  return WString();
}

PDH_STATUS PdhOpenQueryW(const char16_t* data_source, uintptr_t /*user_data*/, PDH_HQUERY* query) {
  if (query == nullptr) return PDH_INVALID_ARGUMENT;
  if (data_source != nullptr && data_source[0] != 0) return PDH_INVALID_ARGUMENT;
  int64_t fault = 0;
  if (AnyApiFaults() && TakeApiFault("PdhOpenQuery", "", &fault)) {
    return static_cast<PDH_STATUS>(fault);
  }
  *query = InsertHandle(std::make_shared<QueryObject>());
  return ERROR_SUCCESS;
}

PDH_STATUS PdhAddCounterW(PDH_HQUERY query, const char16_t* path, uintptr_t user_data,
                          PDH_HCOUNTER* counter) {
  auto object = ReferenceHandle<QueryObject>(query);
  if (!object) return PDH_INVALID_HANDLE;
  if (path == nullptr || counter == nullptr) return PDH_INVALID_ARGUMENT;
  CounterKind kind;
  WString instance;
  const PDH_STATUS parsed = ParsePath(path, &kind, &instance);
  if (parsed != ERROR_SUCCESS) return parsed;
  int64_t fault = 0;
  if (AnyApiFaults()) {
    const std::string text = Utf16ToUtf8(path);
    const std::string counter_name = text.substr(text.rfind('\\') + 1);
    if (TakeApiFault("PdhAddCounter", counter_name, &fault)) return static_cast<PDH_STATUS>(fault);
  }
  auto created = std::make_unique<Counter>();
  created->kind = kind;
  created->instance = std::move(instance);
  created->user_data = user_data;
  Counter* raw = created.get();
  {
    std::lock_guard<std::mutex> hold(object->lock);
    object->counters.push_back(std::move(created));
  }
  {
    CounterRegistry& registry = Registry();
    std::lock_guard<std::mutex> hold(registry.lock);
    registry.live[raw] = object;
  }
  *counter = raw;
  return ERROR_SUCCESS;
}

PDH_STATUS PdhAddEnglishCounterW(PDH_HQUERY query, const char16_t* path, uintptr_t user_data,
                                 PDH_HCOUNTER* counter) {
  return PdhAddCounterW(query, path, user_data, counter);
}

PDH_STATUS PdhRemoveCounter(PDH_HCOUNTER handle) {
  Counter* counter = nullptr;
  auto query = QueryOf(handle, &counter);
  if (!query) return PDH_INVALID_HANDLE;
  {
    CounterRegistry& registry = Registry();
    std::lock_guard<std::mutex> hold(registry.lock);
    registry.live.erase(counter);
  }
  std::lock_guard<std::mutex> hold(query->lock);
  auto& counters = query->counters;
  counters.erase(
      std::remove_if(counters.begin(), counters.end(),
                     [&](const std::unique_ptr<Counter>& c) { return c.get() == counter; }),
      counters.end());
  return ERROR_SUCCESS;
}

PDH_STATUS PdhCollectQueryData(PDH_HQUERY query) {
  auto object = ReferenceHandle<QueryObject>(query);
  if (!object) return PDH_INVALID_HANDLE;
  int64_t fault = 0;
  if (AnyApiFaults() && TakeApiFault("PdhCollectQueryData", "", &fault)) {
    return static_cast<PDH_STATUS>(fault);
  }
  std::lock_guard<std::mutex> hold(object->lock);
  if (object->counters.empty()) return PDH_NO_DATA;
  const int64_t now = QueryPerformanceCounter();
  const uint64_t file_time = GetSystemTimeAsFileTime();
  // A query of the calling process's own counters (the agent's sampler,
  // every 5 seconds) needs no walk over every process: the calling process
  // keeps its plain name and wins over any other process of that name.
  std::vector<std::pair<DWORD, WString>> instances;
  WString self_name;
  const DWORD self_pid = static_cast<DWORD>(::getpid());
  bool only_self = ImageBaseName(self_pid, &self_name);
  for (const auto& counter : object->counters) {
    if (!only_self) break;
    only_self = counter->instance != u"*" && EqualsNoCase(counter->instance, self_name);
  }
  if (only_self) {
    instances.emplace_back(self_pid, self_name);
  } else {
    instances = ListInstances();
  }
  std::map<DWORD, std::optional<ProcessCounterSample>> samples;
  auto sample_of = [&](DWORD pid) -> const ProcessCounterSample* {
    auto it = samples.find(pid);
    if (it == samples.end()) {
      ProcessCounterSample s;
      it = samples.emplace(pid, Sample(pid, &s) ? std::optional(s) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
  };
  for (auto& counter : object->counters) {
    counter->collected = true;
    counter->file_time = file_time;
    if (counter->instance == u"*") {
      counter->values.clear();
      for (const auto& [pid, name] : instances) {
        const ProcessCounterSample* s = sample_of(pid);
        if (s == nullptr) continue;
        counter->values.push_back({name, pid, RawValue(counter->kind, pid, *s)});
      }
      continue;
    }
    // Several processes can share an image name; the calling process is
    // the one a query of its own name means, so it wins over the others.
    DWORD pid = 0;
    const DWORD self = static_cast<DWORD>(getpid());
    for (const auto& [instance_pid, name] : instances) {
      if (EqualsNoCase(name, counter->instance)) {
        if (pid == 0 || instance_pid == self) pid = instance_pid;
        if (instance_pid == self) break;
      }
    }
    const ProcessCounterSample* s = pid == 0 ? nullptr : sample_of(pid);
    if (s == nullptr) {
      counter->found = false;
      counter->samples = 0;
      continue;
    }
    // A new process behind the instance name starts the rate over.
    if (counter->found && counter->pid != pid) counter->samples = 0;
    counter->found = true;
    counter->pid = pid;
    counter->previous_raw = counter->raw;
    counter->previous_time = counter->time;
    counter->raw = RawValue(counter->kind, pid, *s);
    counter->time = now;
    counter->samples = std::min(counter->samples + 1, 2);
  }
  return ERROR_SUCCESS;
}

PDH_STATUS PdhGetFormattedCounterValue(PDH_HCOUNTER handle, DWORD format, DWORD* type,
                                       PDH_FMT_COUNTERVALUE* value) {
  Counter* counter = nullptr;
  auto query = QueryOf(handle, &counter);
  if (!query) return PDH_INVALID_HANDLE;
  if (value == nullptr) return PDH_INVALID_ARGUMENT;
  const DWORD kind_of_format = format & (PDH_FMT_LONG | PDH_FMT_DOUBLE | PDH_FMT_LARGE);
  if (kind_of_format != PDH_FMT_LONG && kind_of_format != PDH_FMT_DOUBLE &&
      kind_of_format != PDH_FMT_LARGE) {
    return PDH_INVALID_ARGUMENT;
  }
  std::lock_guard<std::mutex> hold(query->lock);
  std::memset(value, 0, sizeof(*value));
  if (type != nullptr) *type = IsRate(counter->kind) ? 0x20410500 : 0x00010100;
  if (counter->instance == u"*") {
    value->CStatus = PDH_CSTATUS_INVALID_DATA;
    return PDH_INVALID_DATA;
  }
  if (!counter->collected || !counter->found) {
    value->CStatus = counter->collected ? PDH_CSTATUS_NO_INSTANCE : PDH_CSTATUS_INVALID_DATA;
    return PDH_INVALID_DATA;
  }
  double result = 0;
  if (IsRate(counter->kind)) {
    const int64_t elapsed = counter->time - counter->previous_time;
    if (counter->samples < 2 || elapsed <= 0 || counter->raw < counter->previous_raw) {
      value->CStatus = PDH_CSTATUS_INVALID_DATA;
      return PDH_INVALID_DATA;
    }
    const double seconds =
        static_cast<double>(elapsed) / static_cast<double>(QueryPerformanceFrequency());
    const double delta = static_cast<double>(counter->raw - counter->previous_raw);
    if (IsPercentage(counter->kind)) {
      // CPU time is in 100-ns units: the share of one processor, in percent.
      result = delta / (seconds * 1.0e7) * 100.0;
      if ((format & PDH_FMT_NOCAP100) == 0) result = std::min(result, 100.0);
    } else {
      result = delta / seconds;
    }
  } else {
    result = static_cast<double>(counter->raw);
  }
  value->CStatus = PDH_CSTATUS_VALID_DATA;
  if (kind_of_format == PDH_FMT_DOUBLE) {
    value->doubleValue = result;
  } else if (kind_of_format == PDH_FMT_LARGE) {
    value->largeValue = result >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(std::llround(result));
  } else {
    value->longValue =
        result >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(std::lround(result));
  }
  return ERROR_SUCCESS;
}

PDH_STATUS PdhGetRawCounterArrayW(PDH_HCOUNTER handle, DWORD* buffer_size, DWORD* item_count,
                                  PDH_RAW_COUNTER_ITEM_W* items) {
  Counter* counter = nullptr;
  auto query = QueryOf(handle, &counter);
  if (!query) return PDH_INVALID_HANDLE;
  if (buffer_size == nullptr || item_count == nullptr) return PDH_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> hold(query->lock);
  if (!counter->collected) return PDH_CSTATUS_INVALID_DATA;
  std::vector<InstanceValue> values = counter->values;
  if (counter->instance != u"*") {
    if (counter->found) values.push_back({counter->instance, counter->pid, counter->raw});
  }
  size_t needed = values.size() * sizeof(PDH_RAW_COUNTER_ITEM_W);
  for (const InstanceValue& v : values) needed += (v.name.size() + 1) * sizeof(char16_t);
  if (items == nullptr || *buffer_size < needed) {
    *buffer_size = static_cast<DWORD>(needed);
    *item_count = static_cast<DWORD>(values.size());
    return PDH_MORE_DATA;
  }
  auto* names = reinterpret_cast<char16_t*>(reinterpret_cast<uint8_t*>(items) +
                                            values.size() * sizeof(PDH_RAW_COUNTER_ITEM_W));
  for (size_t i = 0; i < values.size(); ++i) {
    std::memcpy(names, values[i].name.c_str(), (values[i].name.size() + 1) * sizeof(char16_t));
    PDH_RAW_COUNTER_ITEM_W item{};
    item.szName = names;
    item.RawValue.CStatus = PDH_CSTATUS_VALID_DATA;
    item.RawValue.TimeStamp = counter->file_time;
    item.RawValue.FirstValue = static_cast<int64_t>(values[i].raw);
    item.RawValue.MultiCount = 1;
    std::memcpy(&items[i], &item, sizeof(item));
    names += values[i].name.size() + 1;
  }
  *buffer_size = static_cast<DWORD>(needed);
  *item_count = static_cast<DWORD>(values.size());
  return ERROR_SUCCESS;
}

PDH_STATUS PdhCloseQuery(PDH_HQUERY query) {
  auto object = ReferenceHandle<QueryObject>(query);
  if (!object) return PDH_INVALID_HANDLE;
  {
    CounterRegistry& registry = Registry();
    std::lock_guard<std::mutex> hold(registry.lock);
    std::lock_guard<std::mutex> hold_query(object->lock);
    for (const auto& counter : object->counters) registry.live.erase(counter.get());
  }
  CloseHandle(query);
  return ERROR_SUCCESS;
}

}  // namespace winemu
