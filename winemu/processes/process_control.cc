#include "winemu/processes/process_control.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "winemu/base/api_faults.h"
#include "winemu/processes/emulated_threads.h"
#include "winemu/processes/internal/proc_files.h"
#include "winemu/processes/internal/process_objects.h"
#include "winemu/processes/processes.h"

namespace winemu {

namespace {

struct ControlState {
  std::mutex lock;
  std::set<DWORD> critical_processes;
  std::set<DWORD> critical_threads;
  std::map<DWORD, uint64_t> start_addresses;
  std::deque<DWORD> start_order;  // the order threads were recorded in, for the bound
  std::map<DWORD, uint8_t> protections;
  bool protection_class_missing = false;
};

ControlState& State() {
  static auto* state = new ControlState;
  return *state;
}

std::shared_ptr<internal::ProcessObject> Queryable(HANDLE process, DWORD* error) {
  return internal::ResolveProcess(
      process, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, error);
}

NTSTATUS SignalProcess(HANDLE process, int signal) {
  DWORD error = 0;
  auto object = internal::ResolveProcess(process, PROCESS_SUSPEND_RESUME, 0, &error);
  if (!object) return error == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_INVALID_HANDLE;
  if (object->IsCurrent()) return STATUS_ACCESS_DENIED;  // would stop the caller itself
  if (!object->IsAlive()) return STATUS_PROCESS_IS_TERMINATING;
  // The pidfd names exactly the process the handle was opened for, so a
  // reused pid is never signalled.
  if (::syscall(SYS_pidfd_send_signal, object->pidfd(), signal, nullptr, 0) != 0) {
    return errno == ESRCH ? STATUS_PROCESS_IS_TERMINATING : STATUS_ACCESS_DENIED;
  }
  return STATUS_SUCCESS;
}

}  // namespace

bool GetProcessTimes(HANDLE process, uint64_t* creation, uint64_t* exit, uint64_t* kernel,
                     uint64_t* user) {
  DWORD error = 0;
  auto object = Queryable(process, &error);
  if (!object) {
    SetLastError(error);
    return false;
  }
  // The start is the one the open read, of the process the handle names
  // for as long as it is alive: only the running times need the stat line
  // read again.
  if (kernel == nullptr && user == nullptr && object->start_time() != 0 && !object->IsCurrent()) {
    if (!object->IsAlive()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    if (creation != nullptr) *creation = internal::CreateTimeFromStartTicks(object->start_time());
    if (exit != nullptr) *exit = 0;
    return true;
  }
  internal::ProcStat stat;
  if (!object->IsAlive() || !internal::ReadProcStat(object->pid(), 0, &stat)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const long hz = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  const uint64_t per_tick = 10000000ull / static_cast<uint64_t>(hz);
  if (creation != nullptr) *creation = internal::CreateTimeFromStartTicks(stat.start_time_ticks);
  if (exit != nullptr) *exit = 0;
  if (kernel != nullptr) *kernel = stat.stime_ticks * per_tick;
  if (user != nullptr) *user = stat.utime_ticks * per_tick;
  return true;
}

bool GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel,
                     FILETIME* user) {
  uint64_t c = 0, e = 0, k = 0, u = 0;
  if (!GetProcessTimes(process, &c, &e, &k, &u)) return false;
  if (creation != nullptr) *creation = FILETIME::From(static_cast<int64_t>(c));
  if (exit != nullptr) *exit = FILETIME::From(static_cast<int64_t>(e));
  if (kernel != nullptr) *kernel = FILETIME::From(static_cast<int64_t>(k));
  if (user != nullptr) *user = FILETIME::From(static_cast<int64_t>(u));
  return true;
}

NTSTATUS NtSuspendProcess(HANDLE process) { return SignalProcess(process, SIGSTOP); }

NTSTATUS NtResumeProcess(HANDLE process) { return SignalProcess(process, SIGCONT); }

bool IsProcessCritical(HANDLE process, bool* critical) {
  DWORD error = 0;
  auto object = Queryable(process, &error);
  if (!object) {
    SetLastError(error);
    return false;
  }
  if (critical == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  ControlState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  *critical = state.critical_processes.count(object->pid()) != 0;
  return true;
}

NTSTATUS NtQueryProcessBreakOnTermination(HANDLE process, void* info, DWORD length) {
  bool critical = false;
  if (!IsProcessCritical(process, &critical)) {
    return GetLastError() == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_INVALID_HANDLE;
  }
  if (info == nullptr || length != sizeof(uint32_t)) return STATUS_INFO_LENGTH_MISMATCH;
  const uint32_t value = critical ? 1 : 0;
  std::memcpy(info, &value, sizeof(value));
  return STATUS_SUCCESS;
}

// Class 0 of an emulated thread (winemu/processes/emulated_threads.h); a
// Linux thread has no environment block to report.
static NTSTATUS QueryEmulatedThreadBasics(const internal::ThreadObject& thread, void* info,
                                          DWORD length, DWORD* return_length) {
  if (AnyApiFaults()) {
    int64_t code = 0;
    if (TakeApiFault("NtQueryInformationThread", std::to_string(thread.tid()), &code)) {
      return static_cast<NTSTATUS>(code);
    }
  }
  DWORD pid = 0;
  uint64_t teb = 0;
  if (!internal::EmulatedThreadBasics(thread.tid(), &pid, &teb)) return STATUS_INVALID_INFO_CLASS;
  if (return_length != nullptr) *return_length = sizeof(THREAD_BASIC_INFORMATION);
  if (info == nullptr || length != sizeof(THREAD_BASIC_INFORMATION)) {
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  THREAD_BASIC_INFORMATION basics;
  basics.TebBaseAddress = teb;
  basics.UniqueProcess = pid;
  basics.UniqueThread = thread.tid();
  basics.AffinityMask = 1;
  std::memcpy(info, &basics, sizeof(basics));
  return STATUS_SUCCESS;
}

namespace {

// A process's first thread starts at its program's entry point (the
// auxiliary vector's AT_ENTRY); Linux tells no start of its other threads.
bool MainThreadStart(DWORD pid, uint64_t* start) {
  std::string auxv;
  if (internal::ReadProcFileOf(pid, "auxv", &auxv) != internal::ProcRead::kRead) return false;
  constexpr uint64_t kAtEntry = 9;
  for (size_t at = 0; at + 16 <= auxv.size(); at += 16) {
    uint64_t type = 0;
    uint64_t value = 0;
    std::memcpy(&type, auxv.data() + at, 8);
    std::memcpy(&value, auxv.data() + at + 8, 8);
    if (type == 0) break;
    if (type == kAtEntry && value != 0) {
      *start = value;
      return true;
    }
  }
  return false;
}

}  // namespace

NTSTATUS NtQueryInformationThread(HANDLE thread, uint32_t info_class, void* info, DWORD length,
                                  DWORD* return_length) {
  DWORD error = 0;
  auto object = internal::ResolveThread(
      thread, 0, THREAD_QUERY_INFORMATION | THREAD_QUERY_LIMITED_INFORMATION, &error);
  if (!object) return error == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_INVALID_HANDLE;
  if (info_class == ThreadBasicInformation)
    return QueryEmulatedThreadBasics(*object, info, length, return_length);
  ControlState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (info_class == ThreadBreakOnTermination) {
    if (return_length != nullptr) *return_length = sizeof(uint32_t);
    if (info == nullptr || length != sizeof(uint32_t)) return STATUS_INFO_LENGTH_MISMATCH;
    const uint32_t value = state.critical_threads.count(object->tid()) != 0 ? 1 : 0;
    std::memcpy(info, &value, sizeof(value));
    return STATUS_SUCCESS;
  }
  if (info_class == ThreadQuerySetWin32StartAddress) {
    auto it = state.start_addresses.find(object->tid());
    uint64_t start = 0;
    if (it != state.start_addresses.end()) {
      start = it->second;
    } else if (object->tid() != object->pid() || !MainThreadStart(object->pid(), &start)) {
      return STATUS_INVALID_INFO_CLASS;
    }
    if (return_length != nullptr) *return_length = sizeof(uint64_t);
    if (info == nullptr || length != sizeof(uint64_t)) return STATUS_INFO_LENGTH_MISMATCH;
    std::memcpy(info, &start, sizeof(uint64_t));
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_INFO_CLASS;
}

void SetProcessCriticalForTesting(DWORD pid, bool critical) {
  ControlState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (critical) {
    state.critical_processes.insert(pid);
  } else {
    state.critical_processes.erase(pid);
  }
}

void SetThreadCriticalForTesting(DWORD tid, bool critical) {
  ControlState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (critical) {
    state.critical_threads.insert(tid);
  } else {
    state.critical_threads.erase(tid);
  }
}

void RecordThreadStartAddress(DWORD tid, uint64_t address) {
  ControlState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.start_addresses.insert_or_assign(tid, address).second) {
    state.start_order.push_back(tid);
    while (state.start_order.size() > kRecordedThreadStarts) {
      state.start_addresses.erase(state.start_order.front());
      state.start_order.pop_front();
    }
  }
}

void SetProcessProtectionForTesting(DWORD pid, uint8_t protection) {
  ControlState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.protections[pid] = protection;
}

bool TestProcessProtection(DWORD pid, uint8_t* protection) {
  ControlState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.protections.find(pid);
  if (it == state.protections.end()) return false;
  *protection = it->second;
  return true;
}

void SetProcessProtectionClassMissingForTesting(bool missing) {
  ControlState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.protection_class_missing = missing;
}

bool ProcessProtectionClassMissing() {
  ControlState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.protection_class_missing;
}

void ResetProcessControlForTesting() {
  ControlState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.critical_processes.clear();
  state.critical_threads.clear();
  state.start_addresses.clear();
  state.start_order.clear();
  state.protections.clear();
  state.protection_class_missing = false;
}

}  // namespace winemu
