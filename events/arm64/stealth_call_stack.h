// The call stack of one thread of another process, as frames with module,
// memory region and symbol, written into an alert or event document. Native
// 64-bit Arm threads are walked with the system stack walker, falling back
// to the code-scanning unwinder (arm64_unwind.h) wherever the walker fails
// or returns into memory that is not executable; the walk stops at the
// first frame in unbacked memory. A snapshot (cached_thread_stack.h) is
// walked instead of the live thread when the caller has one.
//
// Every use of the symbol handler (initialise, walk, look up, clean up)
// holds the process-wide Dbghelp lock, a one-count semaphore, because the
// handler is single-threaded. A live thread stays suspended for the walk
// and is resumed on every path; a snapshot is never suspended.
//
// Callers: the alert builders of thread and shellcode monitoring.
// Thread-safety: any thread may capture; captures are serialised by the
// Dbghelp lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "events/arm64/arm64_unwind.h"
#include "events/arm64/cached_thread_stack.h"
#include "events/arm64/process_memory_utils.h"
#include "winemu/base/wstring.h"

namespace Quorvel {
class QuorvelMap;
}  // namespace Quorvel

// One captured frame.
struct StackFrame {
  // The lower-case drive path of the image at the address, "Unbacked" for
  // executable memory no image backs, "Unknown" when an image's name could
  // not be read.
  WString modulePath;
  uint64_t address = 0;
  CommittedRegion region;
  WString symbol;  // empty when the symbol handler knows none
  uint64_t displacement = 0;
};

namespace StealthCallStack {

inline constexpr size_t kMaxFrames = 75;

// Walks the thread and, on success, writes "call_stack" and
// "call_stack_final_user_module" into target. snapshot may be empty.
// kStatusInvalidInput when the process cannot be opened;
// kStatusExternalFailure for a process of no supported machine, a failed
// machine query or region walk; kStatusInvalidParameter for the calling
// thread; the walk's status otherwise.
[[nodiscard]] NimboStatus CaptureCallStack(uint32_t process_id, uint32_t thread_id,
                                           Quorvel::QuorvelMap& target,
                                           std::shared_ptr<CachedThreadStack> snapshot);

// The walk itself (under the Dbghelp lock, with the symbol handler
// initialised for process). kStatusNotSupported unless is_x86 or is_arm64.
[[nodiscard]] NimboStatus WalkThreadStack(winemu::HANDLE process,
                                          const CommittedRegionList& regions, uint32_t thread_id,
                                          bool is_x86, bool is_arm64,
                                          std::vector<StackFrame>& frames,
                                          ReadMemoryRoutine read_memory,
                                          const std::shared_ptr<CachedThreadStack>& snapshot);

// Writes the frames into target: "call_stack" (one map per frame) and the
// innermost user module under "call_stack_final_user_module". Always 0.
NimboStatus WriteCallStackDocument(Quorvel::QuorvelMap& target,
                                   const std::vector<StackFrame>& frames);

// Symbol handler set-up and clean-up for a process (resolution failures are
// returned; a failed set-up cleans up and gives kStatusExternalFailure).
[[nodiscard]] NimboStatus InitializeSymbols(winemu::HANDLE process);
[[nodiscard]] NimboStatus CleanupSymbols(winemu::HANDLE process);
// Fills the frame's symbol and displacement (left empty when the handler
// knows none); fails only when SymFromAddrW cannot be resolved.
[[nodiscard]] NimboStatus SymbolizeFrame(winemu::HANDLE process, StackFrame& frame);

// The text "module!symbol+0xN" ("module!symbol" at displacement 0) of an
// address at or above 0x7FF800000000, resolved in the agent's own process;
// kStatusNotFound below it or when no symbol is known.
[[nodiscard]] NimboStatus SymbolizeKernelAddress(const WString& module_name, uint64_t address,
                                                 WString& text);
// The same text of any address, resolved in the agent's own process (where
// the shared system modules are mapped as in every other); `text` is left
// as it was and kStatusNotFound comes when no symbol covers the address.
[[nodiscard]] NimboStatus SymbolizeAddress(const WString& module_name, uint64_t address,
                                           WString& text);

// Makes the symbol handler name addresses by the exports of the image
// files mapped at them (the export tables of events/process_view).
void UseExportSymbols();

// The x86 repairs of a WOW64 thread stopped in a system-call stub, whose
// only frame is the stub: its caller is read from the 32-bit stack.
// AddX86ReturnFrame appends the frame of the 32-bit return address at
// slot_address (kStatusExternalFailure when it cannot be read or does not
// lie in committed executable memory). ReadCallsiteBytes fills bytes[0..16)
// with the 12 bytes before address and the 4 at it (the bytes before a
// region start come from the region before it when that one is
// committed). FixUpWow64SyscallStub adds the caller of the one frame after
// "call edx; ret" and "call dword ptr fs:[0xC0]; ret" (with an "add esp, 4"
// before the ret, from the slot above).
[[nodiscard]] NimboStatus AddX86ReturnFrame(winemu::HANDLE process, uint64_t slot_address,
                                            std::vector<StackFrame>& frames,
                                            ReadMemoryRoutine read_memory);
[[nodiscard]] NimboStatus ReadCallsiteBytes(winemu::HANDLE process, uint64_t address,
                                            std::string& bytes);
[[nodiscard]] NimboStatus FixUpWow64SyscallStub(winemu::HANDLE process, bool is_x86,
                                                uint16_t machine, uint64_t stack_pointer,
                                                std::vector<StackFrame>& frames,
                                                uint32_t frame_index,
                                                ReadMemoryRoutine read_memory);

}  // namespace StealthCallStack
