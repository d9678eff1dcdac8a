#include "winemu/processes/process_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "winemu/base/api_faults.h"
#include "winemu/base/wstring.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/internal/proc_files.h"
#include "winemu/processes/internal/proc_maps.h"
#include "winemu/processes/internal/process_objects.h"
#include "winemu/processes/process_telemetry.h"
#include "winemu/processes/processes.h"
#include "winemu/security/accounts.h"
#include "winemu/security/process_identity.h"
#include "winemu/security/sessions.h"

namespace winemu {

namespace {

constexpr DWORD kKernelProcessPid = 2;  // kthreadd
constexpr DWORD kInitPid = 1;

struct ThreadFact {
  DWORD tid = 0;
  uint32_t state = 0;
  uint32_t reason = 0;
  int64_t create_time = 0;
  int32_t priority = 0;
};

struct ProcessFact {
  DWORD pid = 0;
  DWORD ppid = 0;
  WString name;
  int64_t create_time = 0;
  DWORD session = 0;
  uint64_t vsize = 0;
  int32_t priority = 0;
  std::vector<ThreadFact> threads;
};

bool Faulted(const char* call, const std::string& subject) {
  int64_t code = 0;
  if (!AnyApiFaults() || !TakeApiFault(call, subject, &code)) return false;
  SetLastError(static_cast<DWORD>(code));
  return true;
}

// The numeric entries of a /proc directory, in ascending order.
std::vector<DWORD> NumericEntries(const std::string& dir) {
  std::vector<DWORD> ids;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ids;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(e->d_name, &end, 10);
    if (end != e->d_name && *end == 0) ids.push_back(static_cast<DWORD>(id));
  }
  ::closedir(d);
  std::sort(ids.begin(), ids.end());
  return ids;
}

ThreadFact ThreadOf(DWORD tid, const internal::ProcStat& stat) {
  ThreadFact t;
  t.tid = tid;
  t.create_time = static_cast<int64_t>(internal::CreateTimeFromStartTicks(stat.start_time_ticks));
  t.priority = static_cast<int32_t>(stat.priority);
  switch (stat.state) {
    case 'R':
      t.state = kThreadStateRunning;
      break;
    case 'T':
      t.state = kThreadStateWaiting;
      t.reason = kWaitReasonSuspended;
      break;
    case 'D':
      t.state = kThreadStateWaiting;
      t.reason = kWaitReasonExecutive;
      break;
    case 'Z':
    case 'X':
      t.state = kThreadStateTerminated;
      break;
    default:  // 'S', 'I', 't' (a tracer's stop) and the rest
      t.state = kThreadStateWaiting;
      t.reason = kWaitReasonUserRequest;
      break;
  }
  return t;
}

// The file name of the executable a /proc/<pid>/exe link names (`exe`,
// nullptr when the link cannot be read), else the Linux name.
WString ImageFileName(const std::string* exe, const std::string& comm) {
  if (exe != nullptr) {
    std::string target = *exe;
    static const std::string kDeleted = " (deleted)";
    if (target.size() > kDeleted.size() &&
        target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      target.resize(target.size() - kDeleted.size());
    }
    const size_t slash = target.rfind('/');
    const std::string file = slash == std::string::npos ? target : target.substr(slash + 1);
    if (!file.empty()) return Utf8ToUtf16(file);
  }
  return Utf8ToUtf16(comm);
}

// The process list as the layer shows it (see the header). Without
// `details` only the pids are filled.
std::vector<ProcessFact> CollectProcesses(bool details) {
  std::vector<ProcessFact> list;
  ProcessFact idle;
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (details) idle.threads.resize(cpus > 0 ? static_cast<size_t>(cpus) : 1);
  for (ThreadFact& t : idle.threads) t.state = kThreadStateRunning;
  list.push_back(std::move(idle));

  internal::ProcStat kernel;
  const bool have_kernel_process = internal::ReadProcStat(kKernelProcessPid, 0, &kernel) &&
                                   kernel.comm == "kthreadd" && kernel.ppid == 0;
  size_t system_index = 0;
  if (have_kernel_process) {
    ProcessFact system;
    system.pid = kKernelProcessPid;
    system.name = u"System";
    system.create_time =
        static_cast<int64_t>(internal::CreateTimeFromStartTicks(kernel.start_time_ticks));
    if (details) system.threads.push_back(ThreadOf(kKernelProcessPid, kernel));
    system_index = list.size();
    list.push_back(std::move(system));
  }

  for (DWORD pid : NumericEntries("/proc")) {
    if (pid == 0 || (have_kernel_process && pid == kKernelProcessPid)) continue;
    internal::ProcStat stat;
    // A process that has ended (a zombie waiting for its parent) is no
    // longer listed.
    if (!internal::ReadProcStat(pid, 0, &stat) || stat.state == 'Z' || stat.state == 'X') continue;
    if (have_kernel_process && stat.ppid == kKernelProcessPid) {
      // A kernel thread: one of System's threads.
      if (details) list[system_index].threads.push_back(ThreadOf(pid, stat));
      continue;
    }
    ProcessFact p;
    p.pid = pid;
    if (!details) {
      list.push_back(std::move(p));
      continue;
    }
    p.ppid = pid == kInitPid && have_kernel_process ? kKernelProcessPid : stat.ppid;
    std::string exe;
    const bool exe_read = pid != kInitPid && internal::ReadProcLink(pid, "exe", &exe);
    p.name = pid == kInitPid ? WString(u"smss.exe")
                             : ImageFileName(exe_read ? &exe : nullptr, stat.comm);
    p.create_time = static_cast<int64_t>(internal::CreateTimeFromStartTicks(stat.start_time_ticks));
    p.vsize = stat.vsize;
    p.priority = static_cast<int32_t>(stat.priority);
    if (!ProcessIdToSessionId(pid, &p.session)) p.session = 0;
    if (stat.num_threads <= 1) {
      p.threads.push_back(ThreadOf(pid, stat));
    } else {
      for (DWORD tid : NumericEntries("/proc/" + std::to_string(pid) + "/task")) {
        internal::ProcStat thread_stat;
        if (internal::ReadProcStat(pid, tid, &thread_stat)) {
          p.threads.push_back(ThreadOf(tid, thread_stat));
        }
      }
    }
    list.push_back(std::move(p));
  }
  return list;
}

size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

size_t EntrySize(const ProcessFact& p) {
  return Align8(sizeof(SYSTEM_PROCESS_INFORMATION) +
                p.threads.size() * sizeof(SYSTEM_THREAD_INFORMATION) +
                (p.name.empty() ? 0 : (p.name.size() + 1) * sizeof(char16_t)));
}

// A thread or module snapshot.
class ToolhelpObject : public HandleObject {
 public:
  std::vector<THREADENTRY32> threads;
  std::vector<MODULEENTRY32W> modules;
  size_t next_thread = 0;
  size_t next_module = 0;
};

void CopyText(const WString& text, char16_t* out, size_t capacity) {
  const size_t count = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), count * sizeof(char16_t));
  out[count] = 0;
}

bool BuildModules(DWORD pid, std::vector<MODULEENTRY32W>* modules) {
  std::vector<internal::ProcMapping> mappings;
  if (!internal::ReadProcMaps(pid, &mappings)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  std::string exe;
  (void)internal::ReadProcLink(pid, "exe", &exe);
  // Each image file: its lowest start and highest end.
  std::map<std::string, std::pair<uint64_t, uint64_t>> ranges;
  std::vector<std::string> order;
  for (const internal::ProcMapping& m : mappings) {
    if (!m.image) continue;
    auto it = ranges.find(m.path);
    if (it == ranges.end()) {
      ranges.emplace(m.path, std::make_pair(m.start, m.end));
      order.push_back(m.path);
    } else {
      it->second.first = std::min(it->second.first, m.start);
      it->second.second = std::max(it->second.second, m.end);
    }
  }
  // The executable first, the others in address order.
  std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    if ((a == exe) != (b == exe)) return a == exe;
    return ranges[a].first < ranges[b].first;
  });
  for (const std::string& path : order) {
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    entry.th32ModuleID = 1;
    entry.th32ProcessID = pid;
    entry.GlblcntUsage = 0xFFFF;
    entry.ProccntUsage = 0xFFFF;
    entry.modBaseAddr = ranges[path].first;
    entry.modBaseSize = static_cast<DWORD>(ranges[path].second - ranges[path].first);
    entry.hModule = entry.modBaseAddr;
    const size_t slash = path.rfind('/');
    CopyText(Utf8ToUtf16(path.substr(slash + 1)), entry.szModule, 256);
    WString dos;
    if (!LinuxPathToDos(path, &dos)) dos = Utf8ToUtf16(path);
    CopyText(dos, entry.szExePath, 260);
    modules->push_back(entry);
  }
  return true;
}

}  // namespace

NTSTATUS QuerySystemProcessInformation(void* info, DWORD length, DWORD* return_length) {
  if (Faulted("NtQuerySystemInformation", "5")) return static_cast<NTSTATUS>(GetLastError());
  const std::vector<ProcessFact> list = CollectProcesses(true);
  size_t needed = 0;
  for (const ProcessFact& p : list) needed += EntrySize(p);
  if (return_length != nullptr) *return_length = static_cast<DWORD>(needed);
  if (info == nullptr || length < needed) return STATUS_INFO_LENGTH_MISMATCH;
  auto* bytes = static_cast<uint8_t*>(info);
  std::memset(bytes, 0, needed);
  size_t at = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const ProcessFact& p = list[i];
    const size_t size = EntrySize(p);
    SYSTEM_PROCESS_INFORMATION entry{};
    entry.NextEntryOffset = i + 1 < list.size() ? static_cast<uint32_t>(size) : 0;
    entry.NumberOfThreads = static_cast<uint32_t>(p.threads.size());
    entry.NumberOfThreadsHighWatermark = entry.NumberOfThreads;
    entry.CreateTime = p.create_time;
    entry.BasePriority = p.priority;
    entry.UniqueProcessId = p.pid;
    entry.InheritedFromUniqueProcessId = p.ppid;
    entry.SessionId = p.session;
    entry.UniqueProcessKey = p.pid;
    entry.VirtualSize = p.vsize;
    entry.PeakVirtualSize = p.vsize;
    size_t thread_at = at + sizeof(SYSTEM_PROCESS_INFORMATION);
    for (const ThreadFact& t : p.threads) {
      SYSTEM_THREAD_INFORMATION thread{};
      thread.CreateTime = t.create_time;
      thread.UniqueProcess = p.pid;
      thread.UniqueThread = t.tid;
      thread.Priority = t.priority;
      thread.BasePriority = t.priority;
      thread.ThreadState = t.state;
      thread.WaitReason = t.reason;
      std::memcpy(bytes + thread_at, &thread, sizeof(thread));
      thread_at += sizeof(thread);
    }
    if (!p.name.empty()) {
      auto* name = reinterpret_cast<char16_t*>(bytes + thread_at);
      std::memcpy(name, p.name.data(), p.name.size() * sizeof(char16_t));
      entry.ImageName.Length = static_cast<uint16_t>(p.name.size() * sizeof(char16_t));
      entry.ImageName.MaximumLength = static_cast<uint16_t>(entry.ImageName.Length + 2);
      entry.ImageName.Buffer = name;
    }
    std::memcpy(bytes + at, &entry, sizeof(entry));
    at += size;
  }
  return STATUS_SUCCESS;
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD pid) {
  auto snapshot = std::make_shared<ToolhelpObject>();
  const bool threads = (flags & TH32CS_SNAPTHREAD) != 0;
  const bool modules = (flags & (TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32)) != 0;
  if ((!threads && !modules) ||
      (flags & ~(TH32CS_SNAPTHREAD | TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return INVALID_HANDLE_VALUE;
  }
  if (Faulted("CreateToolhelp32Snapshot", std::to_string(modules ? pid : 0))) {
    return INVALID_HANDLE_VALUE;
  }
  if (modules) {
    internal::ProcStat stat;
    if (pid == 0 || !internal::ReadProcStat(pid, 0, &stat) || stat.state == 'Z') {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    if (!BuildModules(pid, &snapshot->modules)) return INVALID_HANDLE_VALUE;
  }
  if (threads) {
    for (const ProcessFact& p : CollectProcesses(true)) {
      for (const ThreadFact& t : p.threads) {
        THREADENTRY32 entry{};
        entry.dwSize = sizeof(entry);
        entry.th32ThreadID = t.tid;
        entry.th32OwnerProcessID = p.pid;
        entry.tpBasePri = t.priority;
        snapshot->threads.push_back(entry);
      }
    }
  }
  return InsertHandle(snapshot);
}

bool ListProcessThreadIds(DWORD pid, std::vector<DWORD>* tids) {
  if (tids == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  tids->clear();
  internal::ProcStat stat;
  // The snapshot lists no zombie, and where the host's kthreadd is seen it
  // makes System of it and of every process it started.
  if (pid == 0 || !internal::ReadProcStat(pid, 0, &stat) || stat.state == 'Z' ||
      stat.state == 'X') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (pid == kKernelProcessPid || stat.ppid == kKernelProcessPid) {
    internal::ProcStat kernel;
    if (internal::ReadProcStat(kKernelProcessPid, 0, &kernel) && kernel.comm == "kthreadd" &&
        kernel.ppid == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
  }
  if (stat.num_threads <= 1) {
    tids->push_back(pid);
    return true;
  }
  for (DWORD tid : NumericEntries("/proc/" + std::to_string(pid) + "/task")) {
    internal::ProcStat thread_stat;
    if (internal::ReadProcStat(pid, tid, &thread_stat)) tids->push_back(tid);
  }
  return true;
}

namespace {

// The effective uid of a process: the second value of the Uid line of its
// status file (`name` relative to `dir`), as its token takes it. The line
// comes early: the file's first 4 KiB, one read, hold it.
bool ReadEffectiveUid(int dir, const char* name, uint32_t* uid) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  ssize_t got;
  do {
    got = ::read(fd, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* line = std::strstr(text, "\nUid:");
  if (line == nullptr) return false;
  char* end = nullptr;
  const char* cursor = line + 5;
  (void)std::strtoul(cursor, &end, 10);  // the real uid
  if (end == cursor) return false;
  cursor = end;
  const unsigned long effective = std::strtoul(cursor, &end, 10);
  if (end == cursor) return false;
  *uid = static_cast<uint32_t>(effective);
  return true;
}

// Whether every thread of the multi-threaded process `pid` is stopped.
bool AllThreadsStopped(DWORD pid) {
  bool any = false;
  for (DWORD tid : NumericEntries("/proc/" + std::to_string(pid) + "/task")) {
    internal::ProcStat thread_stat;
    if (!internal::ReadProcStat(pid, tid, &thread_stat)) continue;  // ended meanwhile
    if (thread_stat.state != 'T') return false;
    any = true;
  }
  return any;
}

// What the readers of one listing share.
struct ListingReader {
  int proc = -1;  // a descriptor of /proc
  DWORD image_flags = 0;
  DWORD self = 0;
  bool have_kernel_process = false;
  // Whether the kernel threads are read: only while System may be
  // suspended (kthreadd is stopped), since one that runs decides it.
  bool read_kernel_threads = false;
};

// The processes of one range of /proc's pids, in order.
struct ListingPart {
  std::vector<ProcessListEntry> entries;
  bool kernel_threads_stopped = true;  // every kernel thread read was stopped
  // Most processes run as one of a few users: each uid's SID is made once.
  std::map<uint32_t, std::vector<uint8_t>> sids;
};

// Reads every `stride`-th pid from `begin` on.
void ReadListingPart(const ListingReader& reader, const std::vector<DWORD>* pids, size_t begin,
                     size_t stride, ListingPart* part) {
  for (size_t at = begin; at < pids->size(); at += stride) {
    const DWORD pid = (*pids)[at];
    if (pid == 0 || (reader.have_kernel_process && pid == kKernelProcessPid)) continue;
    // Each file is opened relative to /proc: a descriptor of the process's
    // directory would cost two more calls per process.
    const std::string number = std::to_string(pid);
    char target[4096];
    const ssize_t got = ::readlinkat(reader.proc, (number + "/exe").c_str(), target, sizeof target);
    const bool exe_read = got >= 0 && static_cast<size_t>(got) < sizeof target;
    // No executable at all: a kernel thread (no memory of its own) or a
    // process that has ended. Neither is listed.
    if (got < 0 && errno == ENOENT && !reader.read_kernel_threads) continue;
    internal::ProcStat stat;
    if (!internal::ReadProcStatAt(reader.proc, (number + "/stat").c_str(), &stat) ||
        stat.state == 'Z' || stat.state == 'X') {
      continue;
    }
    if (reader.have_kernel_process && stat.ppid == kKernelProcessPid) {
      if (stat.state != 'T') part->kernel_threads_stopped = false;
      continue;
    }
    ProcessListEntry p;
    p.pid = pid;
    p.parent_pid = pid == kInitPid && reader.have_kernel_process ? kKernelProcessPid : stat.ppid;
    std::string exe = exe_read ? std::string(target, static_cast<size_t>(got)) : std::string();
    p.name = pid == kInitPid ? WString(u"smss.exe")
                             : ImageFileName(exe_read ? &exe : nullptr, stat.comm);
    p.create_time = internal::CreateTimeFromStartTicks(stat.start_time_ticks);
    p.start_key = ProcessStartKeyOf(pid, stat.start_time_ticks);
    // A thread that runs makes the process not suspended: the others are
    // read only when the first one is stopped.
    p.suspended = stat.state == 'T' && (stat.num_threads <= 1 || AllThreadsStopped(pid));
    // The image path, as the process's handle would answer it.
    int64_t code = 0;
    const bool image_fault =
        AnyApiFaults() && TakeApiFault("QueryFullProcessImageName", std::to_string(pid), &code);
    if (exe_read && !image_fault &&
        !internal::ImagePathOfExeLink(std::move(exe), reader.image_flags, &p.image_path)) {
      p.image_path.clear();
    }
    uint32_t uid = 0;
    if (pid == reader.self) {
      p.user = CurrentProcessIdentity().user;
    } else if (ReadEffectiveUid(reader.proc, (number + "/status").c_str(), &uid)) {
      auto it = part->sids.find(uid);
      if (it == part->sids.end()) it = part->sids.emplace(uid, SidForUserUid(uid)).first;
      p.user = it->second;
    }
    part->entries.push_back(std::move(p));
  }
}

// From this many pids on, a second thread reads half of them: the time
// goes to the system calls, which two processors make side by side.
constexpr size_t kSplitListingAt = 128;

}  // namespace

bool ListProcessesOnce(DWORD image_flags, std::vector<ProcessListEntry>* out) {
  if (out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  out->clear();
  if (Faulted("NtQuerySystemInformation", "5")) return false;
  ListingReader reader;
  reader.proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (reader.proc < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  reader.image_flags = image_flags;
  reader.self = GetCurrentProcessId();

  out->push_back(ProcessListEntry{});  // the idle process, always running
  internal::ProcStat kernel;
  reader.have_kernel_process = internal::ReadProcStat(kKernelProcessPid, 0, &kernel) &&
                               kernel.comm == "kthreadd" && kernel.ppid == 0;
  // System is suspended only when kthreadd and every kernel thread are
  // stopped.
  reader.read_kernel_threads = reader.have_kernel_process && kernel.state == 'T';
  if (reader.have_kernel_process) {
    ProcessListEntry system;
    system.pid = kKernelProcessPid;
    system.name = u"System";
    system.create_time = internal::CreateTimeFromStartTicks(kernel.start_time_ticks);
    system.start_key = ProcessStartKeyOf(kKernelProcessPid, kernel.start_time_ticks);
    system.user = SidForUserUid(0);
    out->push_back(std::move(system));
  }

  // The kernel threads come first and cost least: the two readers take
  // every other pid, so that each gets its share of the processes.
  const std::vector<DWORD> pids = NumericEntries("/proc");
  ListingPart even, odd;
  std::thread second;
  size_t stride = 1;
  if (pids.size() >= kSplitListingAt && std::thread::hardware_concurrency() > 1) {
    try {
      second = std::thread(ReadListingPart, std::cref(reader), &pids, size_t{1}, size_t{2}, &odd);
      stride = 2;
    } catch (const std::system_error&) {
      // No thread to be had: this one reads them all.
    }
  }
  ReadListingPart(reader, &pids, 0, stride, &even);
  if (second.joinable()) second.join();
  ::close(reader.proc);
  if (reader.have_kernel_process) {
    (*out)[1].suspended =
        reader.read_kernel_threads && even.kernel_threads_stopped && odd.kernel_threads_stopped;
  }
  // Both parts are in pid order: merged, they are in /proc's.
  out->reserve(out->size() + even.entries.size() + odd.entries.size());
  auto a = even.entries.begin(), b = odd.entries.begin();
  while (a != even.entries.end() || b != odd.entries.end()) {
    const bool take_a = b == odd.entries.end() || (a != even.entries.end() && a->pid < b->pid);
    out->push_back(std::move(take_a ? *a++ : *b++));
  }
  return true;
}

namespace {

template <typename Entry>
bool NextEntry(HANDLE handle, Entry* entry, bool first, std::vector<Entry> ToolhelpObject::*list,
               size_t ToolhelpObject::*next) {
  auto snapshot = ReferenceHandle<ToolhelpObject>(handle);
  if (!snapshot) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (entry == nullptr || entry->dwSize != sizeof(Entry)) {
    SetLastError(ERROR_BAD_LENGTH);
    return false;
  }
  if (first) (*snapshot).*next = 0;
  const std::vector<Entry>& entries = (*snapshot).*list;
  size_t& index = (*snapshot).*next;
  if (index >= entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  *entry = entries[index++];
  return true;
}

}  // namespace

bool Thread32First(HANDLE snapshot, THREADENTRY32* entry) {
  return NextEntry(snapshot, entry, true, &ToolhelpObject::threads, &ToolhelpObject::next_thread);
}
bool Thread32Next(HANDLE snapshot, THREADENTRY32* entry) {
  return NextEntry(snapshot, entry, false, &ToolhelpObject::threads, &ToolhelpObject::next_thread);
}
bool Module32FirstW(HANDLE snapshot, MODULEENTRY32W* entry) {
  return NextEntry(snapshot, entry, true, &ToolhelpObject::modules, &ToolhelpObject::next_module);
}
bool Module32NextW(HANDLE snapshot, MODULEENTRY32W* entry) {
  return NextEntry(snapshot, entry, false, &ToolhelpObject::modules, &ToolhelpObject::next_module);
}

bool K32EnumProcesses(DWORD* pids, DWORD bytes, DWORD* needed) {
  if (Faulted("K32EnumProcesses", "")) return false;
  if (needed == nullptr || (pids == nullptr && bytes != 0)) {
    SetLastError(ERROR_NOACCESS);
    return false;
  }
  const std::vector<ProcessFact> list = CollectProcesses(false);
  const size_t fit = std::min<size_t>(list.size(), bytes / sizeof(DWORD));
  for (size_t i = 0; i < fit; ++i) pids[i] = list[i].pid;
  *needed = static_cast<DWORD>(fit * sizeof(DWORD));
  return true;
}

}  // namespace winemu
