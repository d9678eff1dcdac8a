#include "rules/alerts/builder/populators.h"

#include <string_view>
#include <utility>

#include "core/logging/logging.h"
#include "platform/process/process_image_paths.h"
#include "rules/alerts/internal/alert_host.h"
#include "rules/common_schema/common_schema_fields.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/processes.h"

namespace Alerts::Populator {
namespace {

// Fills "process" of the document for `pid`; the filled facts stay in
// `info` for the caller.
NimboStatus AddProcess(std::shared_ptr<Quorvel::QuorvelMap>& document, uint64_t pid,
                       uint32_t lookup_flags, AlertProcessInfo& info) {
  if (!document) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  Quorvel::QuorvelMap process;
  const NimboStatus status = document->GetOrAddMap("process", process);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  AlertBuilder::AddProcessWithParent(process, info, pid, false, lookup_flags);
  return kStatusSuccess;
}

// The module names of the frames in "call_stack" of `ext`, a run of frames
// in one module named once: A, A, B, A gives "A, B, A". False when there
// is no frame.
bool SummariseCallStack(const Quorvel::QuorvelMap& ext, WString& summary) {
  uint64_t frames = 0;
  if (ext.GetVectorSize("call_stack", frames) != kStatusSuccess || frames == 0) return false;
  summary.clear();
  summary.reserve(256);
  WString last;
  for (uint64_t index = 0; index < frames; ++index) {
    WString name;
    Quorvel::QuorvelMap frame;
    if (ext.GetMapAt("call_stack", index, frame) == kStatusSuccess) {
      (void)frame.GetWideString("module_name", name);
    }
    if (index == 0) {
      summary = name;
    } else if (name != last) {
      summary.append(u", ");
      summary.append(name);
    } else {
      continue;
    }
    last = std::move(name);
  }
  return true;
}

// The thread's start address (its routine as the system records it); false
// when the thread cannot be opened or does not tell.
bool ThreadStartAddress(uint32_t tid, uint64_t& address) {
  winemu::HANDLE thread = winemu::OpenThread(winemu::THREAD_QUERY_INFORMATION, false, tid);
  if (thread == nullptr) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return false;
  }
  uint64_t start = 0;
  const winemu::NTSTATUS query = winemu::NtQueryInformationThread(
      thread, winemu::ThreadQuerySetWin32StartAddress, &start, sizeof(start), nullptr);
  (void)winemu::CloseHandle(thread);
  if (query != 0) {
    TK_LOG(kLogError, "NtQueryInformationThread returned: 0x%x", static_cast<unsigned>(query));
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return false;
  }
  address = start;
  return true;
}

// What lies at `address` in `process`: the path of the file mapped there;
// "Unbacked" for memory that is known and is no image (code that runs from
// private or mapped memory); "Unknown" when nothing can be told.
WString StartAddressModule(winemu::HANDLE process, uint64_t address) {
  WString path;
  if (PlatformProcesses::GetMappedFileName(process, address, path) == kStatusSuccess) return path;
  winemu::MEMORY_BASIC_INFORMATION region{};
  if (winemu::VirtualQueryEx(process, address, &region, sizeof(region)) != 0 &&
      region.Type != winemu::MEM_IMAGE) {
    return u"Unbacked";
  }
  return u"Unknown";
}

// Moves down one part of `path` (split at its first dot) from `map` and
// runs `inner` at the end.
NimboStatus WalkPath(Quorvel::QuorvelMap& map, std::string_view path, const AlertPopulator& inner,
                     bool production) {
  const size_t dot = path.find('.');
  const std::string_view head = dot == std::string_view::npos ? path : path.substr(0, dot);
  auto below = std::make_shared<Quorvel::QuorvelMap>();
  NimboStatus status = map.GetOrAddMap(head, *below);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  if (dot == std::string_view::npos) {
    if (!inner) {
      TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
      return kStatusUnexpectedFailure;
    }
    status = inner(below, production);
  } else {
    status = WalkPath(*below, path.substr(dot + 1), inner, production);
  }
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace

NimboStatus ProcessInfo::operator()(std::shared_ptr<Quorvel::QuorvelMap>& document,
                                    bool /*production*/) const {
  AlertProcessInfo info;
  return AddProcess(document, pid, lookupFlags, info);
}

NimboStatus ProcessAndUserInfo::operator()(std::shared_ptr<Quorvel::QuorvelMap>& document,
                                           bool /*production*/) const {
  AlertProcessInfo info;
  const NimboStatus status = AddProcess(document, pid, lookupFlags, info);
  if (status != kStatusSuccess) return status;
  if (info.userName.Has()) {
    const WString domain = info.userDomain.Has() ? info.userDomain.Get() : WString();
    (void)User::AddUserFields(*document, info.userName.Get(), domain);
  }
  return kStatusSuccess;
}

NimboStatus ThreadInfo::operator()(std::shared_ptr<Quorvel::QuorvelMap>& document,
                                   bool /*production*/) const {
  if (!document) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  Quorvel::QuorvelMap process;
  Quorvel::QuorvelMap thread;
  NimboStatus status = document->GetOrAddMap("process", process);
  if (status == kStatusSuccess) status = process.GetOrAddMap("thread", thread);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return kStatusSuccess;
  }
  (void)thread.SetU64("id", tid);
  Quorvel::QuorvelMap ext;
  status = thread.GetOrAddMap("Ext", ext);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return kStatusSuccess;
  }

  // A pid beyond 32 bits names no thread's process: neither the stack nor
  // the process can be asked about it.
  const bool pid_fits = pid <= UINT32_MAX;
  if (pid_fits) Host()->WriteThreadStack(static_cast<uint32_t>(pid), tid, ext, stack);

  WString summary;
  if (SummariseCallStack(ext, summary)) {
    status = ext.SetStringFromWide("call_stack_summary", summary);
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  }

  uint64_t address = 0;
  if (!ThreadStartAddress(tid, address)) return kStatusSuccess;
  (void)ext.SetU64("start_address", address);
  if (!pid_fits) return kStatusSuccess;
  winemu::HANDLE handle =
      winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ, false,
                          static_cast<winemu::DWORD>(pid));
  if (handle == nullptr) return kStatusSuccess;
  const WString module = StartAddressModule(handle, address);
  (void)winemu::CloseHandle(handle);
  status = ext.SetStringFromWide("start_address_module", module);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return kStatusSuccess;
}

NimboStatus RootPath::operator()(std::shared_ptr<Quorvel::QuorvelMap>& document,
                                 bool production) const {
  if (path.empty() || !document) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  (void)WalkPath(*document, path, inner, production);
  return kStatusSuccess;
}

}  // namespace Alerts::Populator
