// The user-mode side of the thread a callback runs in: its return
// addresses, the memory regions of its process that those addresses lie
// in (with the mapped file, the pages no longer shared from the file and,
// where given, the bytes), the system call it is in with its registers,
// and its impersonation token. Linux gives none of it, so the host and the
// tests lay a context over the calling thread for the length of one
// callback (ScopedUserContext); without one the thread looks like a system
// thread with no user frames.
// Thread-safety: the context is per thread; the calls read only the
// calling thread's context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Kernel/KernelEmu/kernel_status.h"

namespace kernelemu {

inline constexpr uint32_t MEM_IMAGE = 0x1000000;
inline constexpr uint32_t MEM_MAPPED = 0x40000;
inline constexpr uint32_t MEM_PRIVATE = 0x20000;
inline constexpr uint32_t MEM_COMMIT = 0x1000;
inline constexpr uint32_t kPageSize = 4096;
inline constexpr uint64_t kHighestUserAddress = 0x00007FFFFFFEFFFFull;
// Page protections with any execute right.
inline constexpr uint32_t kExecuteProtections = 0x10 | 0x20 | 0x40 | 0x80;
// Impersonation levels.
inline constexpr uint32_t kSecurityIdentification = 1;

struct MemoryRegion {
  uint64_t base = 0;
  uint64_t size = 0;
  uint64_t allocation_base = 0;
  uint32_t protection = 0x20;  // execute-read
  uint32_t type = MEM_IMAGE;
  uint32_t state = MEM_COMMIT;
  std::u16string mapped_file;            // device path; empty for private memory
  std::vector<uint64_t> modified_pages;  // page addresses written since mapping
  std::vector<uint8_t> bytes;            // content from `base`, when given
};

struct SyscallState {
  bool in_syscall = false;
  uint32_t instruction = 0;  // the instruction before the program counter
  uint64_t x[8] = {};
  uint64_t stack[4] = {};
};

struct UserThreadContext {
  bool system_thread = false;
  bool attached = false;         // attached to another process than its own
  std::vector<uint64_t> frames;  // user return addresses, innermost first
  // Kernel return addresses of the callback's own stack (innermost first).
  std::vector<uint64_t> kernel_frames;
  std::vector<MemoryRegion> regions;
  SyscallState syscall;
  bool impersonating = false;
  uint32_t impersonation_level = 0;
  uint64_t impersonation_unique_low = 0;
  uint64_t impersonation_unique_high = 0;
  // Called at every region query (tests: time passing during a walk).
  std::function<void()> on_region_query;
};

// Lays `context` over the calling thread until destroyed.
class ScopedUserContext {
 public:
  explicit ScopedUserContext(std::shared_ptr<const UserThreadContext> context);
  ~ScopedUserContext();
  ScopedUserContext(const ScopedUserContext&) = delete;
  ScopedUserContext& operator=(const ScopedUserContext&) = delete;

 private:
  std::shared_ptr<const UserThreadContext> previous_;
};

// True when the calling thread has no user side.
bool PsIsSystemThread();
// The mode the calling thread entered the kernel from: user mode while a
// user-mode context (not a system thread's) is laid over it.
enum KProcessorMode : uint8_t { KernelMode = 0, UserMode = 1 };
KProcessorMode ExGetPreviousMode();
// True when the thread is attached to a process other than its own.
bool KeIsAttachedProcess();
// Copies up to `count` kernel return addresses of the calling thread,
// passing over the `skip` innermost; gives how many.
uint32_t RtlCaptureStackBackTrace(uint32_t skip, uint32_t count, uint64_t* frames);
// Copies up to `count` user return addresses; gives how many.
uint32_t RtlWalkFrameChain(uint64_t* frames, uint32_t count);
// The region holding `address` (STATUS_INVALID_ADDRESS when none).
NTSTATUS ZwQueryVirtualMemory(uint64_t address, MemoryRegion* region);
// The mapped file of the allocation at `allocation_base`.
NTSTATUS MmGetMappedFileName(uint64_t allocation_base, std::u16string* name);
// Whether the page of `address` was modified since it was mapped.
bool PageIsModified(uint64_t address);
// Copies user bytes; STATUS_INVALID_ADDRESS when not all are known.
NTSTATUS CopyUserMemory(uint64_t address, void* out, size_t length);
// The integer and control registers of the calling thread (previous mode
// user): STATUS_UNSUCCESSFUL for a system thread.
NTSTATUS PsGetContextThread(SyscallState* state);
// The impersonation token of the calling thread: STATUS_NO_IMPERSONATION_TOKEN
// when it impersonates nobody.
NTSTATUS PsReferenceImpersonationToken(uint32_t* level, uint64_t* unique_low,
                                       uint64_t* unique_high);

// The memory map of a process as another thread sees it after attaching
// to it (KeStackAttachProcess): the host records the regions of the
// contexts it lays over callback threads, tests set them. While attached,
// region queries, mapped file names and user reads come from that
// process's map.
void SetProcessMemory(uint64_t process_id, std::vector<MemoryRegion> regions);
// The same with the regions of `context`, shared with it (not copied):
// the map holds the context while it is the process's.
void SetProcessMemory(uint64_t process_id, std::shared_ptr<const UserThreadContext> context);
// Forgets the map of a process that has ended.
void ForgetProcessMemory(uint64_t process_id);
void ClearProcessMemory();
// STATUS_NOT_FOUND when nothing is known of the process's memory.
NTSTATUS KeStackAttachProcess(uint64_t process_id);
void KeUnstackDetachProcess();

// The first two instructions of an export of the system library
// ("\KnownDlls\ntdll.dll"), as mapping the section and walking its export
// table would give them; STATUS_NOT_FOUND for an unknown name. The host's
// library exports the system calls the driver asks about; tests replace
// entries (SetSystemLibraryExport, a control that tests drive).
NTSTATUS ReadSystemLibraryExport(std::string_view name, uint32_t code[2]);
void SetSystemLibraryExport(std::string_view name, uint32_t first, uint32_t second);
void ResetSystemLibrary();
// A supervisor call with its 16-bit immediate, and the return instruction.
constexpr uint32_t SupervisorCall(uint32_t number) { return 0xD4000001u | (number << 5); }
inline constexpr uint32_t kReturnInstruction = 0xD65F03C0u;

}  // namespace kernelemu
