#include "Kernel/KernelEmu/kernel_threads.h"

#include <fstream>
#include <map>
#include <mutex>

#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_strings.h"
#include "winemu/files/volumes/volumes.h"

namespace kernelemu {
namespace {

struct ThreadWorld {
  std::mutex lock;
  std::map<uint64_t, ThreadFacts> threads;
  std::map<std::u16string, uint64_t, std::less<>> known_dlls;  // upper-cased names
};
ThreadWorld& World() {
  static ThreadWorld* world = new ThreadWorld;
  return *world;
}

std::u16string Upper(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = RtlUpcaseUnicodeChar(c);
  return out;
}

constexpr uint64_t kMaxDataView = 256ull << 20;

}  // namespace

void InjectThread(const ThreadFacts& facts) {
  ThreadWorld& w = World();
  std::lock_guard guard(w.lock);
  w.threads[facts.thread_id] = facts;
}

void RemoveInjectedThread(uint64_t thread_id) {
  ThreadWorld& w = World();
  std::lock_guard guard(w.lock);
  w.threads.erase(thread_id);
}

void ClearInjectedThreads() {
  ThreadWorld& w = World();
  std::lock_guard guard(w.lock);
  w.threads.clear();
}

NTSTATUS ZwQueryThreadStartAddress(uint64_t thread_id, uint64_t* start_address) {
  ThreadWorld& w = World();
  std::lock_guard guard(w.lock);
  auto it = w.threads.find(thread_id);
  if (it == w.threads.end()) return STATUS_INVALID_PARAMETER;
  *start_address = it->second.start_address;
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryControlFlowGuardPolicy(uint64_t process_id, uint32_t* flags) {
  ProcessObject process;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(process_id, &process))) {
    return STATUS_INVALID_PARAMETER;
  }
  *flags = process->control_flow_guard ? 1 : 0;
  return STATUS_SUCCESS;
}

bool PsGetProcessWow64Process(uint64_t process_id) {
  ProcessObject process;
  return NT_SUCCESS(PsLookupProcessByProcessId(process_id, &process)) && process->wow64;
}

uint64_t PsGetProcessSectionBaseAddress(uint64_t process_id) {
  ProcessObject process;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(process_id, &process))) return 0;
  return process->image_base;
}

uint16_t ProcessImageCharacteristics(uint64_t process_id) {
  ProcessObject process;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(process_id, &process))) return 0;
  return process->image_characteristics;
}

NTSTATUS ZwQueryKnownDllTransferAddress(std::u16string_view section_name, uint64_t* address) {
  ThreadWorld& w = World();
  std::lock_guard guard(w.lock);
  auto it = w.known_dlls.find(Upper(section_name));
  if (it == w.known_dlls.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  *address = it->second;
  return STATUS_SUCCESS;
}

void SetKnownDllTransferAddress(std::u16string_view section_name, uint64_t address) {
  ThreadWorld& w = World();
  std::lock_guard guard(w.lock);
  w.known_dlls[Upper(section_name)] = address;
}

void ClearKnownDlls() {
  ThreadWorld& w = World();
  std::lock_guard guard(w.lock);
  w.known_dlls.clear();
}

NTSTATUS MapFileAsData(std::u16string_view nt_path,
                       std::shared_ptr<const std::vector<uint8_t>>* view) {
  std::string linux_path;
  if (!winemu::DosPathToLinux(nt_path, &linux_path)) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::ifstream file(linux_path, std::ios::binary | std::ios::ate);
  if (!file) return STATUS_OBJECT_NAME_NOT_FOUND;
  const std::streamoff size = file.tellg();
  if (size < 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (static_cast<uint64_t>(size) > kMaxDataView) return STATUS_SECTION_TOO_BIG;
  auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(size));
  file.seekg(0);
  if (size > 0 && !file.read(reinterpret_cast<char*>(bytes->data()), size)) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  *view = std::move(bytes);
  return STATUS_SUCCESS;
}

}  // namespace kernelemu
