// The services of processes, read from the service control manager.
#include "platform/process/service_processes.h"

#include <map>
#include <mutex>
#include <vector>

#include "core/logging/logging.h"
#include "platform/process/process_info.h"
#include "winemu/base/errors.h"
#include "winemu/base/string_compare.h"
#include "winemu/security/security_services.h"
#include "winemu/system/services/service_database.h"

namespace Service {
namespace {

// The first enumeration buffer; a short one is replaced by one of the size
// the manager names and the list asked for again from its start.
constexpr winemu::DWORD kFirstBufferBytes = 32 * 1024;
// Bounds the calls: a list that keeps growing under the enumeration cannot
// keep it going for ever.
constexpr int kMaxEnumerationCalls = 5;

// The services whose host is started by the manager itself at boot; its
// parent is the manager.
constexpr const char16_t* kManagerChildServices[] = {u"DcomLaunch", u"CryptSvc", u"RpcEptMapper"};

// The manager's process and the one that started it, once both are known.
struct ManagerPids {
  std::mutex lock;
  bool known = false;
  uint32_t manager = 0;
  uint32_t managerParent = 0;
};

ManagerPids& Pids() {
  static ManagerPids* const pids = new ManagerPids();
  return *pids;
}

// The parent of a running process; false when it cannot be read.
bool ParentOf(uint32_t pid, uint32_t& parent) {
  ProcessInfo info;
  info.pid = pid;
  if (PlatformProcesses::GetProcessInfo(info, ProcessInfoPart::Ids, {}) != kStatusSuccess) {
    return false;
  }
  parent = static_cast<uint32_t>(info.parentPid);
  return true;
}

// Closes the manager handle on every way out.
struct ManagerHandle {
  winemu::SC_HANDLE handle = nullptr;
  ~ManagerHandle() {
    if (handle != nullptr) (void)winemu::CloseServiceHandle(handle);
  }
};

// Finds the manager's pids; false while one of them cannot be told.
bool FindManagerPids(uint32_t& manager, uint32_t& manager_parent) {
  std::map<uint32_t, std::vector<WString>> hosts;
  if (EnumerateServicesByPid(hosts, 0) != kStatusSuccess) return false;
  uint32_t host = 0;
  for (const char16_t* wanted : kManagerChildServices) {
    for (const auto& [pid, names] : hosts) {
      for (const WString& name : names) {
        if (winemu::CompareStringOrdinal(name, wanted, true) == winemu::CSTR_EQUAL) host = pid;
      }
      if (host != 0) break;
    }
    if (host != 0) break;
  }
  if (host == 0) {
    TK_LOG(kLogDebug, "No running service tells the service manager's process");
    return false;
  }
  return ParentOf(host, manager) && ParentOf(manager, manager_parent);
}

}  // namespace

NimboStatus EnumerateServicesByPid(std::map<uint32_t, std::vector<WString>>& out, uint32_t pid) {
  out.clear();
  ManagerHandle manager;
  manager.handle = winemu::OpenSCManagerW(
      nullptr, nullptr, winemu::SC_MANAGER_CONNECT | winemu::SC_MANAGER_ENUMERATE_SERVICE);
  if (manager.handle == nullptr) {
    TK_TRACE_SYSTEM_ERROR(kStatusFailedToOpenSCManager, winemu::GetLastError());
    return kStatusFailedToOpenSCManager;
  }

  // uint64_t units keep the records aligned.
  std::vector<uint64_t> buffer(kFirstBufferBytes / sizeof(uint64_t));
  winemu::DWORD error = winemu::ERROR_SUCCESS;
  for (int call = 0; call < kMaxEnumerationCalls; ++call) {
    winemu::DWORD needed = 0;
    winemu::DWORD returned = 0;
    const auto bytes = static_cast<winemu::DWORD>(buffer.size() * sizeof(uint64_t));
    const bool done = winemu::EnumServicesStatusExW(
        manager.handle, winemu::SC_ENUM_PROCESS_INFO, winemu::SERVICE_WIN32, winemu::SERVICE_ACTIVE,
        reinterpret_cast<uint8_t*>(buffer.data()), bytes, &needed, &returned, nullptr, nullptr);
    error = done ? winemu::ERROR_SUCCESS : winemu::GetLastError();
    if (!done && error != winemu::ERROR_MORE_DATA) {
      TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, error);
      return kStatusExternalFailure;
    }
    if (!done) {
      // Asked again from the start, in a buffer of the size the whole list needs.
      if (needed > bytes) buffer.assign((needed + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
      continue;
    }
    const auto* records =
        reinterpret_cast<const winemu::ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (winemu::DWORD i = 0; i < returned; ++i) {
      const winemu::ENUM_SERVICE_STATUS_PROCESSW& record = records[i];
      const uint32_t host = record.ServiceStatusProcess.dwProcessId;
      if (host == 0 || record.lpServiceName == nullptr) continue;
      if (pid != 0 && host != pid) continue;
      out[host].emplace_back(record.lpServiceName);
    }
    return kStatusSuccess;
  }
  TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, error);
  return kStatusExternalFailure;
}

bool IsServiceProcess(uint32_t pid, uint32_t ppid) {
  uint32_t manager = 0;
  uint32_t manager_parent = 0;
  {
    ManagerPids& pids = Pids();
    std::lock_guard<std::mutex> hold(pids.lock);
    if (!pids.known) pids.known = FindManagerPids(pids.manager, pids.managerParent);
    // While the manager is not known every process may host services.
    if (!pids.known) return true;
    manager = pids.manager;
    manager_parent = pids.managerParent;
  }
  if (ppid == 0 && !ParentOf(pid, ppid)) return true;
  return ppid == manager || ppid == manager_parent;
}

void TEST_ForgetServiceManagerPids() {
  ManagerPids& pids = Pids();
  std::lock_guard<std::mutex> hold(pids.lock);
  pids.known = false;
  pids.manager = 0;
  pids.managerParent = 0;
}

}  // namespace Service
