#include "Kernel/KernelEmu/kernel_thread_context.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace kernelemu {
namespace {

thread_local std::shared_ptr<const UserThreadContext> current_context;
// The memory map of the process this thread attached to, if any.
thread_local std::shared_ptr<const std::vector<MemoryRegion>> attached_memory;

struct ProcessMemory {
  std::mutex lock;
  std::map<uint64_t, std::shared_ptr<const std::vector<MemoryRegion>>> maps;
};
ProcessMemory& Memory() {
  static ProcessMemory* memory = new ProcessMemory;
  return *memory;
}

const std::vector<MemoryRegion>* VisibleRegions() {
  return attached_memory ? attached_memory.get()
                         : (current_context ? &current_context->regions : nullptr);
}

const MemoryRegion* RegionOf(uint64_t address) {
  const std::vector<MemoryRegion>* regions = VisibleRegions();
  if (regions == nullptr) return nullptr;
  for (const MemoryRegion& region : *regions) {
    if (address >= region.base && address - region.base < region.size) return &region;
  }
  return nullptr;
}

}  // namespace

ScopedUserContext::ScopedUserContext(std::shared_ptr<const UserThreadContext> context)
    : previous_(std::move(current_context)) {
  current_context = std::move(context);
}
ScopedUserContext::~ScopedUserContext() { current_context = std::move(previous_); }

bool PsIsSystemThread() { return !current_context || current_context->system_thread; }
bool KeIsAttachedProcess() { return current_context && current_context->attached; }
KProcessorMode ExGetPreviousMode() { return PsIsSystemThread() ? KernelMode : UserMode; }

uint32_t RtlCaptureStackBackTrace(uint32_t skip, uint32_t count, uint64_t* frames) {
  if (!current_context || skip >= current_context->kernel_frames.size()) return 0;
  const uint32_t n = std::min<uint32_t>(
      count, static_cast<uint32_t>(current_context->kernel_frames.size() - skip));
  std::copy_n(current_context->kernel_frames.begin() + skip, n, frames);
  return n;
}

uint32_t RtlWalkFrameChain(uint64_t* frames, uint32_t count) {
  if (PsIsSystemThread()) return 0;
  const uint32_t n =
      std::min<uint32_t>(count, static_cast<uint32_t>(current_context->frames.size()));
  std::copy_n(current_context->frames.begin(), n, frames);
  return n;
}

NTSTATUS ZwQueryVirtualMemory(uint64_t address, MemoryRegion* region) {
  if (current_context && current_context->on_region_query) current_context->on_region_query();
  const MemoryRegion* found = RegionOf(address);
  if (found == nullptr) return STATUS_INVALID_ADDRESS;
  *region = *found;
  region->bytes.clear();  // the query gives facts, not content
  return STATUS_SUCCESS;
}

NTSTATUS MmGetMappedFileName(uint64_t allocation_base, std::u16string* name) {
  const MemoryRegion* found = RegionOf(allocation_base);
  // The allocation that begins there names its file, even where its first
  // region starts above the rounded base (an image Linux mapped at a page
  // boundary) and the address itself lies in another mapping or none, or in
  // an anonymous one whose start rounds to the same base.
  const std::vector<MemoryRegion>* regions = VisibleRegions();
  const bool named_here =
      found != nullptr && found->allocation_base == allocation_base && !found->mapped_file.empty();
  if (!named_here && regions != nullptr) {
    for (const MemoryRegion& region : *regions) {
      if (region.allocation_base == allocation_base && !region.mapped_file.empty()) {
        found = &region;
        break;
      }
    }
  }
  if (found == nullptr) return STATUS_INVALID_ADDRESS;
  if (found->mapped_file.empty()) return STATUS_INVALID_ADDRESS;
  *name = found->mapped_file;
  return STATUS_SUCCESS;
}

bool PageIsModified(uint64_t address) {
  const MemoryRegion* found = RegionOf(address);
  if (found == nullptr) return false;
  const uint64_t page = address & ~uint64_t{kPageSize - 1};
  return std::find(found->modified_pages.begin(), found->modified_pages.end(), page) !=
         found->modified_pages.end();
}

NTSTATUS CopyUserMemory(uint64_t address, void* out, size_t length) {
  const MemoryRegion* found = RegionOf(address);
  if (found == nullptr) return STATUS_INVALID_ADDRESS;
  const uint64_t offset = address - found->base;
  if (offset + length > found->bytes.size()) return STATUS_INVALID_ADDRESS;
  std::memcpy(out, found->bytes.data() + offset, length);
  return STATUS_SUCCESS;
}

NTSTATUS PsGetContextThread(SyscallState* state) {
  if (PsIsSystemThread()) return STATUS_UNSUCCESSFUL;
  *state = current_context->syscall;
  return STATUS_SUCCESS;
}

NTSTATUS PsReferenceImpersonationToken(uint32_t* level, uint64_t* unique_low,
                                       uint64_t* unique_high) {
  if (!current_context || !current_context->impersonating) return STATUS_NO_IMPERSONATION_TOKEN;
  *level = current_context->impersonation_level;
  *unique_low = current_context->impersonation_unique_low;
  *unique_high = current_context->impersonation_unique_high;
  return STATUS_SUCCESS;
}

void SetProcessMemory(uint64_t process_id, std::vector<MemoryRegion> regions) {
  ProcessMemory& m = Memory();
  std::lock_guard guard(m.lock);
  m.maps[process_id] = std::make_shared<const std::vector<MemoryRegion>>(std::move(regions));
}

void SetProcessMemory(uint64_t process_id, std::shared_ptr<const UserThreadContext> context) {
  if (context == nullptr) return;
  const std::vector<MemoryRegion>* regions = &context->regions;
  std::shared_ptr<const std::vector<MemoryRegion>> shared(std::move(context), regions);
  ProcessMemory& m = Memory();
  std::lock_guard guard(m.lock);
  m.maps[process_id] = std::move(shared);
}

void ForgetProcessMemory(uint64_t process_id) {
  ProcessMemory& m = Memory();
  std::lock_guard guard(m.lock);
  m.maps.erase(process_id);
}

void ClearProcessMemory() {
  ProcessMemory& m = Memory();
  std::lock_guard guard(m.lock);
  m.maps.clear();
}

NTSTATUS KeStackAttachProcess(uint64_t process_id) {
  ProcessMemory& m = Memory();
  std::lock_guard guard(m.lock);
  auto it = m.maps.find(process_id);
  if (it == m.maps.end()) return STATUS_NOT_FOUND;
  attached_memory = it->second;
  return STATUS_SUCCESS;
}

void KeUnstackDetachProcess() { attached_memory.reset(); }

namespace {

struct SystemLibrary {
  std::mutex lock;
  std::map<std::string, std::pair<uint32_t, uint32_t>, std::less<>> exports;
};
SystemLibrary& Library() {
  static SystemLibrary* library = new SystemLibrary;
  return *library;
}
void FillDefaults(SystemLibrary& l) {
  l.exports = {{"NtCreateUserProcess", {SupervisorCall(0xC8), kReturnInstruction}},
               {"NtCreateThreadEx", {SupervisorCall(0xC1), kReturnInstruction}}};
}
std::once_flag g_library_once;

}  // namespace

NTSTATUS ReadSystemLibraryExport(std::string_view name, uint32_t code[2]) {
  SystemLibrary& l = Library();
  std::call_once(g_library_once, [&] {
    std::lock_guard guard(l.lock);
    FillDefaults(l);
  });
  std::lock_guard guard(l.lock);
  auto it = l.exports.find(name);
  if (it == l.exports.end()) return STATUS_NOT_FOUND;
  code[0] = it->second.first;
  code[1] = it->second.second;
  return STATUS_SUCCESS;
}

void SetSystemLibraryExport(std::string_view name, uint32_t first, uint32_t second) {
  uint32_t unused[2];
  (void)ReadSystemLibraryExport(name, unused);  // the defaults first
  SystemLibrary& l = Library();
  std::lock_guard guard(l.lock);
  l.exports[std::string(name)] = {first, second};
}

void ResetSystemLibrary() {
  uint32_t unused[2];
  (void)ReadSystemLibraryExport("", unused);
  SystemLibrary& l = Library();
  std::lock_guard guard(l.lock);
  FillDefaults(l);
}

}  // namespace kernelemu
