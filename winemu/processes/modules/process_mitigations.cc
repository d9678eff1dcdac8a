// Mitigation policies, DLL search control and memory trims as emulation
// state (see the header for what Linux does and does not back).
#include "winemu/processes/modules/process_mitigations.h"

#include <malloc.h>
#include <sys/mman.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "winemu/base/api_faults.h"
#include "winemu/processes/internal/process_objects.h"
#include "winemu/processes/modules/module_loading.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

struct MitigationState {
  std::mutex lock;
  std::map<uint32_t, uint64_t> policies;  // the DEP record packed into 64 bits
  // The policies of other processes, as tests set them.
  std::map<DWORD, std::map<uint32_t, uint64_t>> other_processes;
  DllSearchState search;
  std::optional<std::vector<std::string>> delay_loaded;
};

MitigationState& State() {
  static auto* state = new MitigationState();
  return *state;
}

bool IsKnownPolicy(uint32_t policy) {
  switch (policy) {
    case ProcessDEPPolicy:
    case ProcessASLRPolicy:
    case ProcessDynamicCodePolicy:
    case ProcessStrictHandleCheckPolicy:
    case ProcessSystemCallDisablePolicy:
    case ProcessExtensionPointDisablePolicy:
    case ProcessControlFlowGuardPolicy:
    case ProcessSignaturePolicy:
    case ProcessFontDisablePolicy:
    case ProcessImageLoadPolicy:
    case ProcessUserShadowStackPolicy:
    case ProcessRedirectionTrustPolicy:
      return true;
    default:
      return false;
  }
}

size_t PolicySize(uint32_t policy) { return policy == ProcessDEPPolicy ? 8 : 4; }

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

}  // namespace

bool SetProcessMitigationPolicy(PROCESS_MITIGATION_POLICY policy, const void* buffer,
                                size_t length) {
  int64_t fault = 0;
  if (TakeApiFault("SetProcessMitigationPolicy", std::to_string(static_cast<uint32_t>(policy)),
                   &fault)) {
    return Fail(static_cast<DWORD>(fault));
  }
  if (!IsKnownPolicy(policy) || buffer == nullptr || length != PolicySize(policy)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  uint64_t value = 0;
  if (policy == ProcessDEPPolicy) {
    PROCESS_MITIGATION_DEP_POLICY dep;
    std::memcpy(&dep, buffer, sizeof(dep));
    value = dep.Flags | (static_cast<uint64_t>(dep.Permanent != 0) << 32);
  } else {
    DWORD flags = 0;
    std::memcpy(&flags, buffer, sizeof(flags));
    value = flags;
  }
  MitigationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.policies.find(policy);
  const uint64_t previous = it == state.policies.end() ? 0 : it->second;
  const bool permanent_dep = policy == ProcessDEPPolicy && (previous >> 32) != 0;
  if ((permanent_dep && value != previous) || (previous & ~value) != 0) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  state.policies[policy] = value;
  return true;
}

bool GetProcessMitigationPolicy(HANDLE process, PROCESS_MITIGATION_POLICY policy, void* buffer,
                                size_t length) {
  DWORD pid = GetCurrentProcessId();
  if (process != GetCurrentProcess()) {
    DWORD error = 0;
    auto object = internal::ResolveProcess(process, PROCESS_QUERY_INFORMATION, 0, &error);
    if (!object) return Fail(error);
    pid = object->pid();
  }
  if (!IsKnownPolicy(policy) || buffer == nullptr || length != PolicySize(policy)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  MitigationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  const std::map<uint32_t, uint64_t>* policies = &state.policies;
  static const std::map<uint32_t, uint64_t> kNone;
  if (pid != GetCurrentProcessId()) {
    auto other = state.other_processes.find(pid);
    policies = other == state.other_processes.end() ? &kNone : &other->second;
  }
  auto it = policies->find(policy);
  const uint64_t value = it == policies->end() ? 0 : it->second;
  if (policy == ProcessDEPPolicy) {
    PROCESS_MITIGATION_DEP_POLICY dep{};
    dep.Flags = static_cast<DWORD>(value);
    dep.Permanent = static_cast<uint8_t>(value >> 32);
    std::memcpy(buffer, &dep, sizeof(dep));
  } else {
    const DWORD flags = static_cast<DWORD>(value);
    std::memcpy(buffer, &flags, sizeof(flags));
  }
  return true;
}

bool SetDllDirectoryW(const char16_t* path) {
  MitigationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (path == nullptr) {
    state.search.dllDirectory.reset();
  } else {
    state.search.dllDirectory = WString(path);
  }
  return true;
}

bool SetDefaultDllDirectories(DWORD flags) {
  constexpr DWORD kSearchBits = LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                                LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  if (flags == 0 || (flags & ~kSearchBits) != 0) return Fail(ERROR_INVALID_PARAMETER);
  MitigationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.search.defaultDirectories = flags;
  return true;
}

HMODULE LoadLibraryExW(const char16_t* path, HANDLE file, DWORD /*flags*/) {
  if (path == nullptr || file != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  WStringView text(path);
  const size_t slash = text.find_last_of(u"\\/");
  const WStringView name = slash == WStringView::npos ? text : text.substr(slash + 1);
  return LoadLibraryA(Utf16ToUtf8(name).c_str());
}

DllSearchState GetDllSearchState() {
  MitigationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.search;
}

bool GetDelayLoadedDllNames(HMODULE module, std::vector<std::string>* names) {
  if ((module != nullptr && module != GetModuleHandleW(nullptr)) || names == nullptr) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  MitigationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  names->clear();
  if (state.delay_loaded) *names = *state.delay_loaded;
  return true;
}

HRESULT ResolveDelayLoadedImports(const char* dll_name) {
  if (dll_name == nullptr) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  return LoadLibraryA(dll_name) != nullptr ? S_OK : HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
}

namespace {

// Makes the thread arenas the heap allows now, each with its first heap
// writable up to kThreadArenaWritable bytes: the library reserves a thread
// arena's heap up front but makes it writable only as far as the
// allocations reach, a mprotect call for every page or two it grows by
// (the top pad steps only the main arena). One thread per arena takes
// that much in blocks below the mapping threshold (so from its arena) and,
// once every thread holds its blocks (so each made an arena of its own),
// gives them back; the arena's top then goes back to the system as any
// freed top does (its pages were never touched), but the heap stays
// writable that far, and the threads that take these arenas later grow
// into it without a call. A sanitizer's allocator has no such arenas.
void PrepareThreadArenas() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  constexpr int kThreads = kProcessHeapArenas - 1;
  constexpr size_t kBlock = size_t{1} << 20;
  std::mutex lock;
  std::condition_variable all_hold;
  int holding = 0;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      std::vector<void*> blocks;
      blocks.reserve(kThreadArenaWritable / kBlock);
      for (size_t taken = 0; taken + kBlock <= kThreadArenaWritable; taken += kBlock) {
        void* block = std::malloc(kBlock);
        if (block == nullptr) break;
        blocks.push_back(block);
      }
      {
        std::unique_lock<std::mutex> hold(lock);
        ++holding;
        all_hold.notify_all();
        all_hold.wait(hold, [&] { return holding == kThreads; });
      }
      for (void* block : blocks) std::free(block);
    });
  }
  for (std::thread& thread : threads) thread.join();
#endif
}

}  // namespace

void InitializeProcessHeap() {
  constexpr int kMiB = 1024 * 1024;
  (void)mallopt(M_TRIM_THRESHOLD, 4 * kMiB);
  (void)mallopt(M_TOP_PAD, 4 * kMiB);
  (void)mallopt(M_MMAP_THRESHOLD, 4 * kMiB);
  (void)mallopt(M_ARENA_MAX, kProcessHeapArenas);
  PrepareThreadArenas();
}

bool HeapSummary(HANDLE heap, DWORD flags, HEAP_SUMMARY* summary) {
  if (heap != nullptr || flags != 0 || summary == nullptr || summary->cb != sizeof(HEAP_SUMMARY)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const struct mallinfo2 info = mallinfo2();
  summary->cbAllocated = info.uordblks + info.hblkhd;
  summary->cbCommitted = info.arena + info.hblkhd;
  summary->cbReserved = summary->cbCommitted;
  summary->cbMaxReserve = 0;
  return true;
}

bool HeapSetInformation(HANDLE heap, uint32_t information_class, const void* information,
                        size_t length) {
  if (heap != nullptr || information_class != HeapOptimizeResources || information == nullptr ||
      length != sizeof(HEAP_OPTIMIZE_RESOURCES_INFORMATION)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  HEAP_OPTIMIZE_RESOURCES_INFORMATION record;
  std::memcpy(&record, information, sizeof(record));
  if (record.Version != 1) return Fail(ERROR_INVALID_PARAMETER);
  (void)malloc_trim(0);
  return true;
}

namespace {

// One mapping of /proc/self/smaps as the trim needs it.
struct ResidentMapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  bool trimmable = false;  // file-backed and not writable
  uint64_t resident_kb = 0;
  uint64_t anonymous_kb = 0;
};

// Drops from the process's page tables the resident pages of its
// file-backed mappings that hold nothing but the file's own bytes: not
// writable, no page of their own (a page written once, as a relocated
// read-only one, is anonymous and keeps the mapping whole). The pages stay
// in the page cache, and a touch maps one again without reading the disk.
void DropFileBackedPages() {
  std::vector<ResidentMapping> mappings;
  if (FILE* smaps = std::fopen("/proc/self/smaps", "re")) {
    char line[4096];
    while (std::fgets(line, sizeof(line), smaps) != nullptr) {
      unsigned long long start = 0;
      unsigned long long end = 0;
      char perms[8] = {};
      unsigned long long offset = 0;
      char device[32] = {};
      unsigned long long inode = 0;
      int path_at = 0;
      if (std::sscanf(line, "%llx-%llx %7s %llx %31s %llu %n", &start, &end, perms, &offset, device,
                      &inode, &path_at) >= 6) {
        ResidentMapping mapping;
        mapping.start = static_cast<uintptr_t>(start);
        mapping.end = static_cast<uintptr_t>(end);
        mapping.trimmable =
            inode != 0 && line[path_at] == '/' && std::strchr(perms, 'w') == nullptr;
        mappings.push_back(mapping);
        continue;
      }
      if (mappings.empty()) continue;
      unsigned long long kb = 0;
      if (std::sscanf(line, "Rss: %llu kB", &kb) == 1) mappings.back().resident_kb = kb;
      if (std::sscanf(line, "Anonymous: %llu kB", &kb) == 1) mappings.back().anonymous_kb = kb;
    }
    std::fclose(smaps);
  }
  for (const ResidentMapping& mapping : mappings) {
    if (!mapping.trimmable || mapping.resident_kb == 0 || mapping.anonymous_kb != 0) continue;
    (void)madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start,
                  MADV_DONTNEED);
  }
}

}  // namespace

bool SetProcessWorkingSetSize(HANDLE process, size_t minimum, size_t maximum) {
  if (process != GetCurrentProcess()) return Fail(ERROR_INVALID_HANDLE);
  // Both limits at the largest value: as many pages out as the system can.
  if (minimum == static_cast<size_t>(-1) && maximum == static_cast<size_t>(-1)) {
    DropFileBackedPages();
  }
  return true;
}

bool EmptyWorkingSet(HANDLE process) {
  if (process != GetCurrentProcess()) return Fail(ERROR_INVALID_HANDLE);
  DropFileBackedPages();
  return true;
}

void SetDelayLoadedDllsForTesting(std::optional<std::vector<std::string>> names) {
  MitigationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.delay_loaded = std::move(names);
}

void ResetProcessMitigationsForTesting() {
  MitigationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.policies.clear();
  state.other_processes.clear();
  state.search = DllSearchState{};
}

void SetProcessMitigationPolicyForTesting(DWORD pid, PROCESS_MITIGATION_POLICY policy,
                                          DWORD flags) {
  MitigationState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.other_processes[pid][policy] = flags;
}

}  // namespace winemu
