/*
 * Keeps load counts for modules that GetModuleHandleW can find; nothing is mapped or unmapped
 * here. Loading registers the layer's own procedures once, looks the module up and raises its
 * count, and freeing lowers the count again. The counts are shared by all threads under one lock.
 */
#include "winemu/processes/modules/module_loading.h"

#include <map>
#include <mutex>

#include "winemu/base/api_faults.h"
#include "winemu/base/wstring.h"
#include "winemu/ipc/filter_port.h"
#include "winemu/processes/crashes/minidump.h"
#include "winemu/processes/debug/dbghelp.h"
#include "winemu/processes/process_control.h"
#include "winemu/security/security.h"
#include "winemu/system/services/early_launch.h"

namespace winemu {
namespace {

struct LoadCounts {
  std::mutex lock;
  std::map<HMODULE, uint32_t> counts;
};

// Allocated once and never destroyed, so modules can still be freed or counted while static
// objects are torn down at exit.
LoadCounts& Counts() {
  static LoadCounts* counts = new LoadCounts;
  return *counts;
}

// Runs its body once per process, however many threads load modules at the same time; the others
// wait until registration is complete.
void RegisterLayerProcedures() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterProcAddress(u"ntdll.dll", "RtlAddProcessTrustLabelAce",
                        reinterpret_cast<void*>(&RtlAddProcessTrustLabelAce));
    // The typed pointer pins the signature before the cast to void* discards it, so a changed
    // declaration fails to compile here.
    bool (*is_process_critical)(HANDLE, bool*) = &IsProcessCritical;
    RegisterProcAddress(u"kernel32.dll", "IsProcessCritical",
                        reinterpret_cast<void*>(is_process_critical));
    bool (*install_elam)(HANDLE) = &InstallELAMCertificateInfo;
    RegisterProcAddress(u"kernel32.dll", "InstallELAMCertificateInfo",
                        reinterpret_cast<void*>(install_elam));
    RegisterProcAddress(u"dbghelp.dll", "MiniDumpWriteDump",
                        reinterpret_cast<void*>(&MiniDumpWriteDump));
    RegisterProcAddress(u"dbghelp.dll", "SymSetOptions", reinterpret_cast<void*>(&SymSetOptions));
    RegisterProcAddress(u"dbghelp.dll", "SymInitialize", reinterpret_cast<void*>(&SymInitialize));
    RegisterProcAddress(u"dbghelp.dll", "SymCleanup", reinterpret_cast<void*>(&SymCleanup));
    RegisterProcAddress(u"dbghelp.dll", "SymFromAddrW", reinterpret_cast<void*>(&SymFromAddrW));
    RegisterProcAddress(u"dbghelp.dll", "StackWalk64", reinterpret_cast<void*>(&StackWalk64));
    RegisterFilterLibraryProcedures();
  });
}

}  // namespace

HMODULE LoadLibraryA(const char* file_name) {
  if (file_name == nullptr || file_name[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Comes before the fault check and the lookup, so the procedures are registered even when this
  // load fails.
  RegisterLayerProcedures();
  int64_t fault = 0;
  // The fault's subject is the name exactly as the caller wrote it.
  if (TakeApiFault("LoadLibrary", file_name, &fault)) {
    SetLastError(static_cast<DWORD>(fault));
    return nullptr;
  }
  const WString name = Utf8ToUtf16(file_name);
  HMODULE module = GetModuleHandleW(name.c_str());
  if (module == nullptr) return nullptr;  // ERROR_MOD_NOT_FOUND set
  LoadCounts& c = Counts();
  std::lock_guard<std::mutex> guard(c.lock);
  // A module not seen before starts from 0, so its first load makes the count 1.
  ++c.counts[module];
  return module;
}

HMODULE LoadLibraryW(const char16_t* file_name) {
  if (file_name == nullptr || file_name[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Goes through the narrow call so that registration, faults and counting happen in one place.
  return LoadLibraryA(Utf16ToUtf8(WStringView(file_name)).c_str());
}

bool FreeLibrary(HMODULE module) {
  LoadCounts& c = Counts();
  std::lock_guard<std::mutex> guard(c.lock);
  auto it = c.counts.find(module);
  // An entry stays in the map at 0 after its last free. Testing for 0 keeps the unsigned count
  // from wrapping: after two loads, the third free fails with ERROR_INVALID_HANDLE.
  if (it == c.counts.end() || it->second == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  --it->second;
  return true;
}

uint32_t ModuleLoadCount(HMODULE module) {
  LoadCounts& c = Counts();
  std::lock_guard<std::mutex> guard(c.lock);
  // Uses find rather than operator[], so asking about an unknown module adds no entry.
  auto it = c.counts.find(module);
  return it == c.counts.end() ? 0 : it->second;
}

}  // namespace winemu
