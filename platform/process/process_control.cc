/*
 * Suspends, resumes and terminates processes by pid or handle, and answers the queries those acts
 * rest on. A call by pid first proves that the pid runs, then opens a second handle with the
 * rights for the work and compares the start time on that handle, so the check and the act meet
 * the same process. Termination by pid passes its handle to the checked form, which puts its
 * refusals before the kill and then waits for the end. Two process-wide atomics are the state kept
 * here: the agent's pid, and the IsProcessCritical pointer once it is resolved.
 */
#include "platform/process/process_control.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/logging/logging.h"
#include "platform/api_utils.h"
#include "platform/process/process_image_paths.h"
#include "platform/process/process_info.h"
#include "winemu/base/event.h"
#include "winemu/processes/launch/process_exit.h"
#include "winemu/processes/modules/module_loading.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/process_snapshot.h"
#include "winemu/processes/processes.h"
#include "winemu/security/tokens.h"

namespace AgentComms {
std::atomic<int32_t>& ConnectedAgentPid() {
  static std::atomic<int32_t> pid{-1};
  return pid;
}
}  // namespace AgentComms

namespace PlatformProcesses {

namespace {

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
constexpr winemu::DWORD kTerminateWaitMs = 5000;
constexpr std::chrono::milliseconds kExecSettle{1000};
constexpr winemu::ACCESS_MASK kTerminateAccess =
    winemu::SYNCHRONIZE | winemu::PROCESS_QUERY_LIMITED_INFORMATION | winemu::PROCESS_VM_READ |
    winemu::PROCESS_TERMINATE;
// 0x100000 + 0x1000 + 0x10 + 0x1: a change to the rights, or to the layer's values for them, stops
// the build here.
static_assert(kTerminateAccess == 0x101011);

using IsProcessCriticalFunction = bool (*)(winemu::HANDLE, bool*);
// Null until the first query resolves the export. Two threads may both find it null and look it
// up; they store the same address, so no lock is needed.
std::atomic<IsProcessCriticalFunction> g_is_process_critical{nullptr};

// A handle closed when it goes out of scope.
class ScopedHandle {
 public:
  explicit ScopedHandle(winemu::HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (handle_ != nullptr && handle_ != winemu::INVALID_HANDLE_VALUE) winemu::CloseHandle(handle_);
  }
  // A copy would close the handle twice, and by then its value may belong to another object.
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  winemu::HANDLE get() const { return handle_; }

 private:
  winemu::HANDLE handle_;
};

// The pid still names a running process.
NimboStatus CheckPid(uint32_t pid) {
  winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  if (process == nullptr) return TK_FAIL(kStatusRequestedProcessWasNotFound);
  // An id of 0 means it could not be read, and the successful open then counts as proof. Another
  // id is a miss: Windows ignores the low two bits of a pid, so asking for 1002 can open process
  // 1000.
  const winemu::DWORD actual = winemu::GetProcessId(process);
  winemu::CloseHandle(process);
  if (actual != 0 && actual != pid) return TK_FAIL(kStatusRequestedProcessWasNotFound);
  return kStatusSuccess;
}

// Suspend and resume share their checks: the pid runs a process, and it is
// the process that started at `seconds`.
NimboStatus SuspendOrResume(uint32_t pid, uint64_t seconds, bool suspend) {
  TK_RETURN_IF_ERROR(CheckPid(pid));
  if (suspend) {
    TK_LOG(kLogInfo, "Suspending pid %d", static_cast<int>(pid));
  } else {
    TK_LOG(kLogInfo, "Resuming pid %d", static_cast<int>(pid));
  }
  // CheckPid has closed its own handle, so the pid may have changed hands since. The start time is
  // therefore compared on the very handle that is acted on; with `seconds` 0, whatever process now
  // has the pid is taken.
  ScopedHandle process(winemu::OpenProcess(
      winemu::PROCESS_QUERY_LIMITED_INFORMATION | winemu::PROCESS_SUSPEND_RESUME, false, pid));
  if (process.get() == nullptr) return TK_FAIL(kStatusExternalFailure);
  TK_RETURN_IF_ERROR(CheckProcessStartTime(process.get(), seconds));
  const winemu::NTSTATUS status =
      suspend ? winemu::NtSuspendProcess(process.get()) : winemu::NtResumeProcess(process.get());
  if (status != winemu::STATUS_SUCCESS) return TK_FAIL(kStatusExternalFailure);
  return kStatusSuccess;
}

bool IsInvalid(winemu::HANDLE handle) {
  return handle == nullptr || handle == winemu::INVALID_HANDLE_VALUE;
}

WString FileNameOf(const WString& path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == WString::npos ? path : path.substr(slash + 1);
}

bool IsImage(const WString& path, const WString& wanted) {
  return !path.empty() && (wanted == path || wanted == FileNameOf(path));
}

// A process whose creation was seen at its exec may be asked about before
// the exec has loaded the new image (the verdict is given while the exec
// waits): it still shows its former image then. True when it is in the
// exec of `wanted`, or shows `wanted` once its exec is done; a thread on a
// processor, which may be inside its exec, is looked at again for at most
// kExecSettle.
bool BecomesImage(winemu::HANDLE process, const WString& wanted) {
  // The kernel's time, not the installed clock: this waits on the kernel.
  const auto deadline = std::chrono::steady_clock::now() + kExecSettle;
  for (;;) {
    WString image;
    const NimboStatus state = GetProcessExecImagePath(process, image);
    // A path read from the exec settles the question either way, since that image is about to
    // replace the one shown.
    if (state == kStatusSuccess && !image.empty()) return IsImage(image, wanted);
    // Its exec may have ended since the first look.
    WString path;
    if (GetProcessImagePath(process, path) == kStatusSuccess && IsImage(path, wanted)) return true;
    // kStatusNotFound means no exec is under way, so the image just looked at was final. Other
    // states, and a success with an empty path, leave the question open and are tried again after
    // 1 ms until the deadline.
    if (state == kStatusNotFound || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

NimboStatus CheckProcessStartTime(winemu::HANDLE process, uint64_t seconds) {
  // Returns before the handle is touched, so even a null handle passes when no check is asked for.
  if (seconds == 0) return kStatusSuccess;
  uint64_t creation = 0, exit_time = 0, kernel = 0, user = 0;
  if (!winemu::GetProcessTimes(process, &creation, &exit_time, &kernel, &user)) {
    return TK_FAIL(kStatusExternalFailure);
  }
  // A time of 0 would wrap the unsigned subtraction below to a huge number of seconds.
  if (creation == 0) return TK_FAIL(kStatusExternalFailure);
  // 100 ns ticks to whole seconds with the fraction cut: 116444736015000000 is 15000000 ticks, 1.5
  // s, after 1970 and gives 1. Callers must cut the fraction too, not round it.
  const uint64_t actual = (creation - kUnixEpochAsFileTime) / 10000000ull;
  if (actual == seconds) return kStatusSuccess;
  TK_LOG(kLogWarning, "Process start timestamp mismatch occurred: actual=%llu <> supplied=%llu",
         static_cast<unsigned long long>(actual), static_cast<unsigned long long>(seconds));
  return TK_FAIL(kStatusTimestampMismatch);
}

NimboStatus SuspendProcess(uint32_t pid, uint64_t seconds) {
  TK_RETURN_IF_ERROR(SuspendOrResume(pid, seconds, true));
  return kStatusSuccess;
}

NimboStatus ResumeProcess(uint32_t pid, uint64_t seconds) {
  TK_RETURN_IF_ERROR(SuspendOrResume(pid, seconds, false));
  return kStatusSuccess;
}

NimboStatus TerminateProcessByPid(uint32_t pid, uint64_t seconds, uint32_t exit_code,
                                  const StringLib::Unicode& expected) {
  TK_RETURN_IF_ERROR(CheckPid(pid));
  ScopedHandle process(winemu::OpenProcess(kTerminateAccess, false, pid));
  if (process.get() == nullptr) {
    TK_LOG(kLogError, "Failed to open handle to process with pid %d, gle: %d",
           static_cast<int>(pid), static_cast<int>(winemu::GetLastError()));
    return TK_FAIL(kStatusExternalFailure);
  }
  const NimboStatus status =
      TerminateProcessChecked(process.get(), seconds, exit_code, expected, nullptr, nullptr);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    return TK_FAIL(status);
  }
  return kStatusSuccess;
}

// The refusals come before the kill, so a refusal leaves the process running. Their order also
// decides which status wins: a critical process with a wrong start time is answered with
// kStatusCannotTerminateProcess, not kStatusTimestampMismatch.
NimboStatus TerminateProcessChecked(winemu::HANDLE process, uint64_t seconds, uint32_t exit_code,
                                    const StringLib::Unicode& expected,
                                    ProcessPredicate process_predicate,
                                    ThreadPredicate thread_predicate) {
  if (!process_predicate) process_predicate = IsProcessCriticalByHandle;
  // The pid comes from the handle, so the comparisons hold for the process that would really be
  // ended. On Windows the current process's pseudo handle equals INVALID_HANDLE_VALUE; with the
  // validity check first, it would be called a bad parameter instead of being refused as this
  // program.
  const winemu::DWORD pid = winemu::GetProcessId(process);
  if (pid == winemu::GetCurrentProcessId()) return TK_FAIL(kStatusCannotTerminateProcess);
  const int32_t agent = AgentComms::ConnectedAgentPid().load();
  if (agent != -1 && static_cast<winemu::DWORD>(agent) == pid) {
    return TK_FAIL(kStatusCannotTerminateProcess);
  }
  if (IsInvalid(process)) return TK_FAIL(kStatusInvalidParameter);
  bool critical = false;
  TK_RETURN_IF_ERROR(process_predicate(process, critical));
  if (critical) return TK_FAIL(kStatusCannotTerminateProcess);
  bool hit = false;
  TK_RETURN_IF_ERROR(CheckProcessThreads(pid, hit, thread_predicate));
  if (hit) return TK_FAIL(kStatusCannotTerminateProcess);
  TK_RETURN_IF_ERROR(CheckProcessStartTime(process, seconds));
  if (!expected.IsEmpty()) {
    WString path;
    TK_RETURN_IF_ERROR(GetProcessImagePath(process, path));
    const WString wanted = expected.GetWide();
    // The cheap comparisons go first: full path, then file name. BecomesImage comes last because
    // it may poll for up to a second. An image path that reads as empty can match nothing and is
    // answered as a bad parameter, not as a name mismatch.
    if (wanted != path) {
      if (path.empty()) return TK_FAIL(kStatusInvalidParameter);
      if (wanted != FileNameOf(path) && !BecomesImage(process, wanted)) {
        return TK_FAIL(kStatusThereWasANameMismatch);
      }
    }
  }
  // Access denied is what Windows answers for a process that is already ending, so it is not yet a
  // failure: the wait below tells whether the process goes away. Other errors are final.
  if (winemu::TerminateProcess(process, exit_code) ||
      winemu::GetLastError() == winemu::ERROR_ACCESS_DENIED) {
    // A successful TerminateProcess only starts the end, and the handle is signalled once the
    // process is gone. 5000 ms without that is reported as still active, a wait that fails
    // outright as an invalid state.
    const winemu::DWORD wait = winemu::WaitForSingleObject(process, kTerminateWaitMs);
    if (wait == winemu::WAIT_OBJECT_0) return kStatusSuccess;
    if (wait == winemu::WAIT_TIMEOUT) {
      TK_TRACE_SYSTEM_ERROR(kStatusProcessStillActiveAfterTermination, winemu::GetLastError());
      return TK_FAIL(kStatusProcessStillActiveAfterTermination);
    }
    TK_TRACE_SYSTEM_ERROR(kStatusInvalidState, winemu::GetLastError());
    return TK_FAIL(kStatusInvalidState);
  }
  TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
  return TK_FAIL(kStatusExternalFailure);
}

// `hit` is not cleared here, so callers pass it in as false. An empty thread list gives success
// without a hit.
NimboStatus CheckProcessThreads(uint32_t pid, bool& hit, ThreadPredicate predicate) {
  if (!predicate) predicate = IsThreadCriticalById;
  std::vector<ProcessThreadEntry> threads;
  std::vector<winemu::DWORD> tids;
  if (winemu::ListProcessThreadIds(pid, &tids)) {
    // The process's own threads, without a snapshot of every thread of
    // the host.
    for (winemu::DWORD tid : tids) threads.push_back(ProcessThreadEntry{pid, tid, 0, 0});
  } else {
    // Fallback when the direct listing fails: a thread map built from a snapshot. AttachThreadInfo
    // is asked only if the map has no entry for the pid, and its failure is the one error this
    // function returns.
    std::unordered_map<uint32_t, std::vector<ProcessThreadEntry>> map;
    BuildThreadMapFromToolhelp(map);
    auto it = map.find(pid);
    if (it != map.end()) {
      threads = it->second;
    } else {
      ProcessInfo info;
      info.pid = pid;
      TK_RETURN_IF_ERROR(AttachThreadInfo(info, &map));
      threads = std::move(info.threads);
    }
  }
  for (const ProcessThreadEntry& thread : threads) {
    // Fresh for each thread: if the predicate fails without writing, for instance because the
    // thread ended after the listing, that thread counts as no hit. A failing process predicate,
    // by contrast, stops the termination.
    bool flag = false;
    (void)predicate(thread.threadId, flag);  // only the flag counts
    if (flag) {
      hit = true;
      break;
    }
  }
  return kStatusSuccess;
}

NimboStatus IsThreadCritical(winemu::HANDLE thread, bool& critical) {
  uint32_t value = 0;
  if (winemu::NtQueryInformationThread(thread, winemu::ThreadBreakOnTermination, &value,
                                       sizeof(value), nullptr) != winemu::STATUS_SUCCESS) {
    return TK_FAIL(kStatusExternalFailure);
  }
  critical = value == 1;
  return kStatusSuccess;
}

NimboStatus IsThreadCriticalById(uint32_t thread_id, bool& hit) {
  ScopedHandle thread(winemu::OpenThread(winemu::THREAD_QUERY_INFORMATION, false, thread_id));
  if (thread.get() == nullptr) return TK_FAIL(kStatusExternalFailure);
  TK_RETURN_IF_ERROR(IsThreadCritical(thread.get(), hit));
  return kStatusSuccess;
}

NimboStatus IsProcessCritical(winemu::HANDLE process, bool& critical) {
  if (IsInvalid(process)) return TK_FAIL(kStatusInvalidParameter);
  // Every host the layer plays is Windows 10 or later, so the Kernel32 export
  // is there.
  IsProcessCriticalFunction function = g_is_process_critical.load();
  if (function == nullptr) {
    void* address = nullptr;
    TK_RETURN_IF_ERROR(WinApi::GetProcAddressCached(WinApi::ProcAddressCache::Instance(),
                                                    "Kernel32.dll", "IsProcessCritical", &address));
    function = reinterpret_cast<IsProcessCriticalFunction>(address);
    g_is_process_critical.store(function);
  }
  bool flag = false;
  if (!function(process, &flag)) return TK_FAIL(kStatusExternalFailure);
  critical = flag;
  return kStatusSuccess;
}

NimboStatus IsProcessCriticalByHandle(winemu::HANDLE process, bool& critical) {
  TK_RETURN_IF_ERROR(IsProcessCritical(process, critical));
  return kStatusSuccess;
}

NimboStatus IsProcessCriticalByPid(uint32_t pid, bool& critical) {
  ScopedHandle process(winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid));
  if (process.get() == nullptr) return TK_FAIL(kStatusExternalFailure);
  TK_RETURN_IF_ERROR(IsProcessCritical(process.get(), critical));
  return kStatusSuccess;
}

NimboStatus GetParentProcessId(uint32_t& pid, uint32_t& parent) {
  ScopedHandle process(winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid));
  if (process.get() == nullptr) return TK_FAIL(kStatusExternalFailure);
  winemu::PROCESS_BASIC_INFORMATION basic{};
  if (winemu::NtQueryInformationProcess(process.get(), winemu::ProcessBasicInformation, &basic,
                                        sizeof(basic), nullptr) != winemu::STATUS_SUCCESS) {
    return TK_FAIL(kStatusExternalFailure);
  }
  parent = static_cast<uint32_t>(basic.InheritedFromUniqueProcessId);
  return kStatusSuccess;
}

NimboStatus ReadProtectionLevel(winemu::HANDLE process, ProtectionLevel& level) {
  // Cleared before the query, so a failure and an unknown class both leave the level at none.
  level = {};
  uint8_t value = 0;
  const winemu::NTSTATUS status = winemu::NtQueryInformationProcess(
      process, winemu::ProcessProtectionInformation, &value, sizeof(value), nullptr);
  if (status == winemu::STATUS_INVALID_INFO_CLASS) return kStatusSuccess;
  if (!winemu::NT_SUCCESS(status)) return TK_FAIL(kStatusExternalFailure);
  // 0x31 is 0011 0001: the low three bits give type 1, the high four signer 3. Bit 0x08 falls out
  // of both, so 0x39 decodes the same.
  level.type = value & 0x7;
  level.signer = value >> 4;
  return kStatusSuccess;
}

// `protection` is input as well as output: when the class is unknown, the caller's value is masked
// and not replaced, so 0x39 becomes 0x08. It must be initialised before the call, and a failure
// leaves it as it was.
NimboStatus GetProcessProtection(winemu::HANDLE process, uint32_t& protection) {
  uint32_t value = 0;
  const winemu::NTSTATUS status = winemu::NtQueryInformationProcess(
      process, winemu::ProcessProtectionInformation, &value, sizeof(value), nullptr);
  if (status == winemu::STATUS_INVALID_INFO_CLASS) {
    protection &= 0x08;  // no type, no signer: only the audit bit stays
    return kStatusSuccess;
  }
  if (status != winemu::STATUS_SUCCESS) return TK_FAIL(kStatusExternalFailure);
  protection = value;
  return kStatusSuccess;
}

NimboStatus GetProcessProtectionByPid(uint32_t pid, uint32_t& protection) {
  ScopedHandle process(winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid));
  if (process.get() == nullptr) return TK_FAIL(kStatusExternalFailure);
  if (GetProcessProtection(process.get(), protection) != kStatusSuccess) {
    return TK_FAIL(kStatusExternalFailure);
  }
  return kStatusSuccess;
}

NimboStatus GetThreadStartAddress(uint32_t thread_id, uint64_t& address) {
  ScopedHandle thread(winemu::OpenThread(winemu::THREAD_QUERY_INFORMATION, false, thread_id));
  if (thread.get() == nullptr) return TK_FAIL(kStatusExternalFailure);
  const winemu::NTSTATUS status = winemu::NtQueryInformationThread(
      thread.get(), winemu::ThreadQuerySetWin32StartAddress, &address, sizeof(address), nullptr);
  if (status != winemu::STATUS_SUCCESS) {
    TK_LOG(kLogError, "NtQueryInformationThread returned: 0x%x", static_cast<unsigned>(status));
    return TK_FAIL(kStatusExternalFailure);
  }
  return kStatusSuccess;
}

// Answers false when a step on the way fails, so false may also mean that the process could not be
// examined.
bool IsPrivilegedProcess(uint32_t pid) {
  ProcessInfo info;
  info.pid = pid;
  if (GetProcessInfo(info, ProcessInfoPart::User, nullptr) != kStatusSuccess) return false;
  if (info.user.sid == "S-1-5-18") return true;
  ScopedHandle process(winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid));
  if (process.get() == nullptr) return false;
  winemu::LUID debug{};
  if (!winemu::LookupPrivilegeValueW(nullptr, u"SeDebugPrivilege", &debug)) return false;
  winemu::HANDLE token_handle = nullptr;
  if (!winemu::OpenProcessToken(process.get(), winemu::TOKEN_QUERY, &token_handle)) return false;
  ScopedHandle token(token_handle);
  winemu::DWORD needed = 0;
  // Sizing call: with no buffer it must fail with ERROR_INSUFFICIENT_BUFFER and fill in the bytes
  // needed. A success, another error or a size of 0 gives nothing to allocate for.
  if (winemu::GetTokenInformation(token.get(), winemu::TokenPrivileges, nullptr, 0, &needed) ||
      winemu::GetLastError() != winemu::ERROR_INSUFFICIENT_BUFFER || needed == 0) {
    return false;
  }
  std::vector<uint8_t> buffer(needed);
  if (!winemu::GetTokenInformation(token.get(), winemu::TokenPrivileges, buffer.data(), needed,
                                   &needed)) {
    return false;
  }
  const auto* privileges = reinterpret_cast<const winemu::TOKEN_PRIVILEGES*>(buffer.data());
  for (winemu::DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    const winemu::LUID& luid = privileges->Privileges[i].Luid;
    // The attributes are not looked at: a holder can enable a disabled privilege itself, so
    // holding it is enough.
    if (luid.LowPart == debug.LowPart && luid.HighPart == debug.HighPart) return true;
  }
  return false;
}

}  // namespace PlatformProcesses
