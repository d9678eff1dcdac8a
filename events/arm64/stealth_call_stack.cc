/*
 * Captures the call stack of a thread in another process and writes it, with a summary of the
 * first user module, into an event document. CaptureCallStack finds the machine type, lists the
 * memory regions, then holds the symbol handler lock while it initializes symbols, walks and
 * cleans up. The walk takes its registers from a snapshot or a suspended thread, steps with
 * StackWalk64, falls back to a separate unwinder on 64-bit Arm, and names the frames once the
 * thread runs again. Functions that look up a single address take the same lock themselves,
 * whereas the frame helpers rely on their caller for lock and initialization.
 */
#include "events/arm64/stealth_call_stack.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/values/quorvel_map.h"
#include "events/process_view/module_exports.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "platform/api_utils.h"
#include "platform/process/process_image_paths.h"
#include "rules/common_schema/event_fields.h"
#include "winemu/base/utf_codec.h"
#include "winemu/processes/debug/dbghelp.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/process_machine.h"
#include "winemu/processes/processes.h"

namespace StealthCallStack {
namespace {

constexpr const char* kUnit = "StealthCallStack";
constexpr char kDbghelp[] = "Dbghelp.dll";
constexpr uint32_t kSymbolOptions = 0x9004;

// The symbol handler is single-threaded: one semaphore for the process.
Mutex::SemaphoreLock& DbghelpLock() {
  // Allocated once and never freed, so the lock stays usable while static objects are destroyed at
  // exit.
  static Mutex::SemaphoreLock* lock = new Mutex::SemaphoreLock();
  return *lock;
}

// Finds a Dbghelp export by name. On failure out is left as it was, so a pointer that the caller
// set to null stays null; InitializeSymbols depends on this.
template <typename Function>
NimboStatus Resolve(const char* name, Function*& out) {
  void* address = nullptr;
  const NimboStatus status =
      WinApi::GetProcAddressCached(WinApi::ProcAddressCache::Instance(), kDbghelp, name, &address);
  if (status != kStatusSuccess) return status;
  out = reinterpret_cast<Function*>(address);
  return kStatusSuccess;
}

using SymSetOptionsFn = winemu::DWORD(winemu::DWORD);
using SymInitializeFn = bool(winemu::HANDLE, const char*, bool);
using SymCleanupFn = bool(winemu::HANDLE);
using SymFromAddrWFn = bool(winemu::HANDLE, uint64_t, uint64_t*, winemu::SYMBOL_INFOW*);
using StackWalk64Fn = bool(winemu::DWORD, winemu::HANDLE, winemu::HANDLE, winemu::STACKFRAME64*,
                           void*, winemu::ReadProcessMemoryRoutine64, void*, void*, void*);

// Changes only A to Z; other characters, accented letters included, stay as they are.
WString LowerAscii(WString text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return text;
}

// Accepts both kinds of slash. Text without one, such as "Unbacked", comes back whole, and a path
// that ends in a slash gives an empty name.
WString FileNameOf(const WString& path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == WString::npos ? path : path.substr(slash + 1);
}

// Frames hold their region by value, so they do not depend on the lifetime of the region list. A
// null pointer gives a default region.
CommittedRegion CopyOf(const std::shared_ptr<const CommittedRegion>& region) {
  return region ? *region : CommittedRegion{};
}

// A live thread's suspension, released on every path out of the walk.
class WalkSuspension {
 public:
  // The thread has to be resumed before the close, because ResumeThread needs the handle.
  ~WalkSuspension() {
    Resume();
    if (thread_ != nullptr) (void)winemu::CloseHandle(thread_);
  }
  // Clearing the flag makes a second call do nothing. The walk resumes early and the destructor
  // calls this again; a second ResumeThread could undo a suspension held by someone else.
  void Resume() {
    if (suspended_) (void)winemu::ResumeThread(thread_);
    suspended_ = false;
  }
  // Stays null when the walk uses a snapshot, and StackWalk64 is then given a null thread.
  winemu::HANDLE thread_ = nullptr;
  bool suspended_ = false;
};

// Reads through the given routine, or straight from the process if there is none. A partial read
// counts as failure, so callers never use a half-filled buffer.
bool ReadThroughRoutine(winemu::HANDLE process, ReadMemoryRoutine read_memory, uint64_t address,
                        void* buffer, uint32_t size) {
  uint32_t got = 0;
  if (read_memory != nullptr)
    return read_memory(process, address, buffer, size, &got) && got == size;
  size_t count = 0;
  return winemu::ReadProcessMemory(process, address, buffer, size, &count) && count == size;
}

// Adapts ReadProcessMemory to the callback form that StackWalk64 takes. The count fits 32 bits
// because the requested size does.
bool LiveRead(winemu::HANDLE process, uint64_t address, void* buffer, uint32_t size,
              uint32_t* bytes_read) {
  size_t count = 0;
  const bool ok = winemu::ReadProcessMemory(process, address, buffer, size, &count);
  if (bytes_read != nullptr) *bytes_read = static_cast<uint32_t>(count);
  return ok;
}

// The module path and symbol of an image frame, or "Unbacked".
NimboStatus NameFrame(winemu::HANDLE process, StackFrame& entry) {
  if (entry.region.type != kRegionImage) {
    entry.modulePath = u"Unbacked";
    return kStatusSuccess;
  }
  WString mapped;
  // The path is lowered so that later comparisons, such as the ".exe" test in
  // WriteCallStackDocument, can be plain. If the mapping has no readable name the frame becomes
  // "Unknown" but is still symbolized.
  entry.modulePath =
      PlatformProcesses::GetMappedFileName(process, entry.address, mapped) == kStatusSuccess
          ? LowerAscii(mapped)
          : WString(u"Unknown");
  return SymbolizeFrame(process, entry);
}

CommittedRegion RegionOf(const winemu::MEMORY_BASIC_INFORMATION& info) {
  CommittedRegion region;
  region.baseAddress = reinterpret_cast<uintptr_t>(info.BaseAddress);
  region.allocationBase = reinterpret_cast<uintptr_t>(info.AllocationBase);
  region.allocationProtect = info.AllocationProtect;
  region.regionSize = info.RegionSize;
  region.state = info.State;
  region.protect = info.Protect;
  region.type = info.Type;
  return region;
}

}  // namespace

// Installs a symbol source that answers lookups from a module's export table: the address is
// turned into an offset from the image base, and the export found for it supplies the name.
void UseExportSymbols() {
  winemu::SetSymbolSource(
      [](winemu::HANDLE process, uint64_t address, WString* name, uint64_t* displacement) {
        winemu::MEMORY_BASIC_INFORMATION info;
        if (winemu::VirtualQueryEx(process, address, &info, sizeof(info)) == 0 ||
            info.Type != kRegionImage) {
          return false;
        }
        // The allocation base of an image mapping is where the module was loaded, while
        // BaseAddress would be just the start of the current run of pages.
        const uint64_t offset = address - reinterpret_cast<uintptr_t>(info.AllocationBase);
        WString path;
        // The offset is narrowed to 32 bits for the export lookup, so a larger one is refused here
        // instead of being cut.
        if (offset > UINT32_MAX ||
            PlatformProcesses::GetMappedFileName(process, address, path) != kStatusSuccess) {
          return false;
        }
        EventsUtils::ExportSymbol symbol;
        // With an offset of 0x1234 and an export at 0x1200, the caller receives that export's name
        // and a displacement of 0x34.
        if (EventsUtils::LookupExportSymbol(path, static_cast<uint32_t>(offset), symbol) !=
            kStatusSuccess) {
          return false;
        }
        *name = winemu::Utf8ToUtf16(symbol.name);
        *displacement = offset - symbol.offset;
        return true;
      });
}

// Reads a return address from a 32-bit stack slot and appends it as a frame. The frame is added
// only after each check and the naming succeed, so a failure leaves frames unchanged.
NimboStatus AddX86ReturnFrame(winemu::HANDLE process, uint64_t slot_address,
                              std::vector<StackFrame>& frames, ReadMemoryRoutine read_memory) {
  if (process == nullptr || slot_address == 0) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  // An x86 stack slot is 4 bytes wide; reading 8 would mix in the next slot.
  uint32_t value = 0;
  if (!ReadThroughRoutine(process, read_memory, slot_address, &value, sizeof(value))) {
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  winemu::MEMORY_BASIC_INFORMATION info;
  // A value that does not point into committed, executable memory cannot be a return address and
  // must not enter the stack.
  if (winemu::VirtualQueryEx(process, value, &info, sizeof(info)) == 0 ||
      info.State != kRegionCommitted || !IsExecutableProtection(info.Protect)) {
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  StackFrame entry;
  entry.address = value;
  entry.region = RegionOf(info);
  // Naming the frame here fills modulePath, which makes the naming pass at the end of
  // WalkThreadStack skip it.
  TK_RETURN_IF_ERROR(NameFrame(process, entry));
  frames.push_back(std::move(entry));
  return kStatusSuccess;
}

// Fills bytes 0 to 11 with the code before the address and 12 to 15 with the code at it, so index
// 12 is the instruction the call returns to. The buffer must already hold at least 16 bytes.
NimboStatus ReadCallsiteBytes(winemu::HANDLE process, uint64_t address, std::string& bytes) {
  if (bytes.size() < 16) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  winemu::MEMORY_BASIC_INFORMATION info;
  if (winemu::VirtualQueryEx(process, address, &info, sizeof(info)) == 0) {
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  const uint64_t base = reinterpret_cast<uintptr_t>(info.BaseAddress);
  // The bytes before the address may lie in another region, so the first read stays within this
  // one. For an address 5 bytes past the base, lead is 5: 9 bytes go to index 7 onwards, and the 7
  // still missing are read separately below.
  const uint64_t lead = std::min<uint64_t>(address - base, 12);
  size_t got = 0;
  if (!winemu::ReadProcessMemory(process, address - lead, &bytes[12 - lead], lead + 4, &got)) {
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  if (lead < 12) {
    winemu::MEMORY_BASIC_INFORMATION before;
    // Without the test for 0, base - 1 would wrap to the top of the address space.
    if (base == 0 || winemu::VirtualQueryEx(process, base - 1, &before, sizeof(before)) == 0) {
      return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
    }
    // If the memory in front is not committed, the leading bytes keep what the caller put there,
    // and the call still succeeds.
    if (before.State == kRegionCommitted &&
        !winemu::ReadProcessMemory(process, address - 12, &bytes[0], 12 - lead, &got)) {
      return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
    }
  }
  return kStatusSuccess;
}

// Adds the caller's frame when a 32-bit thread is stopped in a system call stub. The code around
// the first frame's address shows which stub it is, and so where on the stack the return address
// lies.
NimboStatus FixUpWow64SyscallStub(winemu::HANDLE process, bool is_x86, uint16_t machine,
                                  uint64_t stack_pointer, std::vector<StackFrame>& frames,
                                  uint32_t frame_index, ReadMemoryRoutine read_memory) {
  if (frames.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  if (machine != 0x14C || !is_x86) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  // The walk calls this for each x86 image frame, but just the innermost can be in a stub; later
  // frames pass through unchanged.
  if (frames.size() != 1 || frame_index != 0) return kStatusSuccess;
  // The zero fill matters when ReadCallsiteBytes leaves the front unread: 0 matches none of the
  // opcodes that begin the patterns below.
  std::string bytes(16, '\0');
  TK_RETURN_IF_ERROR(ReadCallsiteBytes(process, frames[0].address, bytes));
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  // Both forms of the near return, with and without an operand that pops arguments.
  auto is_ret = [](uint8_t value) { return value == 0xC2 || value == 0xC3; };
  // call dword ptr fs:[0xC0], 7 bytes long, so it fills indexes 5 to 11 and ends right before the
  // return point.
  static const uint8_t kCallFs[] = {0x64, 0xFF, 0x15, 0xC0, 0x00, 0x00, 0x00};
  uint64_t slot = 0;
  // mov eax, imm32 at 0, mov edx, imm32 at 5, call edx at 10, then the return. With only the
  // return left to run, the stack pointer already points at the return address.
  if (b[0] == 0xB8 && b[5] == 0xBA && b[10] == 0xFF && b[11] == 0xD2 && is_ret(b[12])) {
    slot = stack_pointer;
  } else if (std::memcmp(b + 5, kCallFs, 7) == 0 && is_ret(b[12])) {
    slot = stack_pointer;
  } else if (std::memcmp(b + 5, kCallFs, 7) == 0 && b[12] == 0x83 && b[13] == 0xC4 &&
             b[14] == 0x04 && is_ret(b[15])) {
    // Here add esp, 4 still has to run before the return, so the address is one slot higher: with
    // a stack pointer of 0x1000 it is read from 0x1004.
    slot = stack_pointer + 4;
  }
  // Code that matches no stub is normal and leaves the stack as it is.
  if (slot == 0) return kStatusSuccess;
  return AddX86ReturnFrame(process, slot, frames, read_memory);
}

// Addresses below the bound are answered with not found and text is left alone; the others go to
// SymbolizeAddress.
NimboStatus SymbolizeKernelAddress(const WString& module_name, uint64_t address, WString& text) {
  if (address < 0x7FF800000000ull) {
    // The lookup is resolved all the same, so that a missing symbol handler
    // still says so.
    Mutex::LockGuard hold(DbghelpLock());
    SymFromAddrWFn* from_address = nullptr;
    TK_RETURN_IF_ERROR(Resolve("SymFromAddrW", from_address));
    return kStatusNotFound;
  }
  // SymbolizeAddress takes the symbol lock itself, so it is called with the lock not held.
  return SymbolizeAddress(module_name, address, text);
}

// Produces text such as "module!Name+0x1c". The module name is used as given, and text changes
// only when a symbol is found.
NimboStatus SymbolizeAddress(const WString& module_name, uint64_t address, WString& text) {
  Mutex::LockGuard hold(DbghelpLock());
  SymFromAddrWFn* from_address = nullptr;
  TK_RETURN_IF_ERROR(Resolve("SymFromAddrW", from_address));
  // The lookup runs against the symbols of the current process, not those of an observed one.
  const winemu::HANDLE self = winemu::GetCurrentProcess();
  TK_RETURN_IF_ERROR(InitializeSymbols(self));
  // The name is stored behind the fixed part of the structure. 88 bytes plus 2000 characters of 2
  // bytes make 4088, which fits; raising MaxNameLen means enlarging the buffer.
  alignas(8) uint8_t buffer[4096] = {};
  auto* symbol = reinterpret_cast<winemu::SYMBOL_INFOW*>(buffer);
  symbol->SizeOfStruct = 88;
  symbol->MaxNameLen = 2000;
  uint64_t displacement = 0;
  NimboStatus status = kStatusNotFound;
  if (from_address(self, address, &displacement, symbol)) {
    const WString name(symbol->Name, symbol->NameLen);
    text = module_name + u"!" + name;
    // An address exactly at the symbol gets no suffix here, whereas WriteCallStackDocument writes
    // "+0x0" in that case.
    if (displacement != 0) {
      char hex[24];
      std::snprintf(hex, sizeof(hex), "+0x%x", static_cast<unsigned>(displacement));
      text += winemu::Utf8ToUtf16(hex);
    }
    status = kStatusSuccess;
  }
  (void)CleanupSymbols(self);
  return status;
}

// Prepares the symbol handler for one process. Call it with the symbol lock held and pair each
// success with CleanupSymbols; after a failure it has already done what cleanup it can.
NimboStatus InitializeSymbols(winemu::HANDLE process) {
  SymSetOptionsFn* set_options = nullptr;
  SymInitializeFn* initialize = nullptr;
  SymCleanupFn* cleanup = nullptr;
  NimboStatus status = Resolve("SymSetOptions", set_options);
  if (status == kStatusSuccess) status = Resolve("SymInitialize", initialize);
  // Looked up even if an earlier export was missing, so that the error path can still call it. The
  // first error is the one returned.
  const NimboStatus cleanup_status = Resolve("SymCleanup", cleanup);
  if (status == kStatusSuccess) status = cleanup_status;
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    if (cleanup != nullptr) (void)cleanup(process);
    return status;
  }
  // SymSetOptions returns the options now in force, so any other value means they were not
  // accepted. The last argument makes SymInitialize load symbols for the modules already in the
  // process.
  if (set_options(kSymbolOptions) != kSymbolOptions || !initialize(process, "", true)) {
    // The error code is recorded before the cleanup call, which could overwrite it.
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    (void)cleanup(process);
    return kStatusExternalFailure;
  }
  return kStatusSuccess;
}

// Fails only if the export cannot be found; the result of SymCleanup itself is ignored.
NimboStatus CleanupSymbols(winemu::HANDLE process) {
  SymCleanupFn* cleanup = nullptr;
  TK_RETURN_IF_ERROR(Resolve("SymCleanup", cleanup));
  (void)cleanup(process);
  return kStatusSuccess;
}

// Needs the symbol lock held and symbols initialized for this process. An address without a symbol
// is still a success, with an empty name that makes the document show the raw address.
NimboStatus SymbolizeFrame(winemu::HANDLE process, StackFrame& frame) {
  SymFromAddrWFn* from_address = nullptr;
  TK_RETURN_IF_ERROR(Resolve("SymFromAddrW", from_address));
  alignas(8) uint8_t buffer[4096] = {};
  auto* symbol = reinterpret_cast<winemu::SYMBOL_INFOW*>(buffer);
  symbol->SizeOfStruct = 88;
  symbol->MaxNameLen = 2000;
  uint64_t displacement = 0;
  // Cleared first, so a failed lookup cannot leave an earlier name or displacement in the frame.
  frame.symbol.clear();
  frame.displacement = 0;
  if (from_address(process, frame.address, &displacement, symbol)) {
    frame.symbol.assign(symbol->Name, symbol->NameLen);
    frame.displacement = displacement;
  }
  return kStatusSuccess;
}

// Appends the frames of one thread, innermost first. The caller holds the symbol lock and has
// initialized symbols. A walk that merely runs out of usable frames succeeds with what it found,
// and on errors frames may hold a partial stack.
NimboStatus WalkThreadStack(winemu::HANDLE process, const CommittedRegionList& regions,
                            uint32_t thread_id, bool is_x86, bool is_arm64,
                            std::vector<StackFrame>& frames, ReadMemoryRoutine read_memory,
                            const std::shared_ptr<CachedThreadStack>& snapshot) {
  // A native x64 process ends here, since CaptureCallStack sets neither flag for it.
  if (!is_x86 && !is_arm64) {
    TK_TRACE_CLEANUP(kStatusNotSupported);
    return kStatusNotSupported;
  }
  // A thread that suspended itself could not go on to resume itself.
  if (thread_id == winemu::GetCurrentThreadId())
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  winemu::SYSTEM_INFO info;
  winemu::GetSystemInfo(&info);
  StackWalk64Fn* stack_walk = nullptr;
  TK_RETURN_IF_ERROR(Resolve("StackWalk64", stack_walk));
  const winemu::DWORD machine = is_x86 ? 0x14C : 0xAA64;
  ReadMemoryRoutine read = read_memory != nullptr ? read_memory : &LiveRead;

  winemu::ARM64_NT_CONTEXT context;
  winemu::WOW64_CONTEXT x86_context;
  ThreadStackBounds bounds;
  WalkSuspension live;
  // Only 64-bit Arm starts from the snapshot's registers; an x86 walk suspends the live thread
  // even when a snapshot is given.
  if (snapshot && !is_x86) {
    context = snapshot->context();
    context.Pc = ToUserAddress(context.Pc);
    bounds = snapshot->bounds();
  } else {
    // The access mask must cover every later use of the handle: suspend, resume, cycle time,
    // context and thread information.
    live.thread_ = winemu::OpenThread(0x4A, false, thread_id);
    if (live.thread_ == nullptr) {
      TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
      return kStatusExternalFailure;
    }
    // Both calls return the previous suspend count, so 0 is a success and only 0xFFFFFFFF is an
    // error.
    const bool suspended = is_x86 ? winemu::Wow64SuspendThread(live.thread_) != 0xFFFFFFFF
                                  : winemu::SuspendThread(live.thread_) != 0xFFFFFFFF;
    if (!suspended) {
      TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
      return kStatusExternalFailure;
    }
    // Set only after the suspension worked, so the destructor never resumes a thread that was not
    // stopped here.
    live.suspended_ = true;
    uint64_t cycles = 0;
    // A thread with no cycles has not run yet, so it is treated as having no stack to walk.
    if (!winemu::QueryThreadCycleTime(live.thread_, &cycles) || cycles == 0) {
      TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
      return kStatusExternalFailure;
    }
    if (is_x86) {
      // The flags select which registers are filled in and must be set before the call.
      x86_context.ContextFlags = winemu::WOW64_CONTEXT_ALL;
      if (!winemu::Wow64GetThreadContext(live.thread_, &x86_context)) {
        TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
        return kStatusExternalFailure;
      }
    } else {
      context.ContextFlags = 0x400007;
      if (!winemu::GetThreadContext(live.thread_, &context)) {
        TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
        return kStatusExternalFailure;
      }
      winemu::THREAD_BASIC_INFORMATION basics;
      winemu::DWORD returned = 0;
      ThreadInformationBlock tib;
      if (winemu::NtQueryInformationThread(live.thread_, winemu::ThreadBasicInformation, &basics,
                                           sizeof(basics), &returned) != 0 ||
          basics.TebBaseAddress == 0 ||
          !ReadThroughRoutine(process, read, basics.TebBaseAddress, &tib, sizeof(tib)) ||
          tib.self != basics.TebBaseAddress) {
        TK_TRACE_CLEANUP(kStatusExternalFailure);
        return kStatusExternalFailure;
      }
      bounds.stackBase = tib.stackBase;
      bounds.stackLimit = tib.stackLimit;
    }
  }

  winemu::STACKFRAME64 frame;
  if (is_x86) {
    frame.AddrPC.Offset = x86_context.Eip;
    frame.AddrStack.Offset = x86_context.Esp;
    frame.AddrFrame.Offset = x86_context.Ebp;
  } else {
    frame.AddrPC.Offset = ToUserAddress(context.Pc);
    frame.AddrStack.Offset = context.Sp;
    frame.AddrFrame.Offset = context.Fp;
  }
  frame.AddrPC.Mode = frame.AddrStack.Mode = frame.AddrFrame.Mode = winemu::AddrModeFlat;
  void* walk_context = is_x86 ? static_cast<void*>(&x86_context) : static_cast<void*>(&context);
  // Starts as the initial frame, so recovery has something to go back to even if the first step
  // gives a bad address.
  winemu::STACKFRAME64 last_image_frame = frame;
  NimboStatus status = kStatusSuccess;
  const size_t before = frames.size();

  // The limit ends the walk on a damaged or circular stack.
  for (size_t i = 0; i < kMaxFrames; ++i) {
    if (!stack_walk(machine, process, live.thread_, &frame, walk_context, read, nullptr, nullptr,
                    nullptr)) {
      // There is no second unwinder for x86, so a failed step is simply the end of the stack.
      if (is_x86) break;
      TK_LOG(kLogDebug, "%d bad walk PC:%llx SP:%llx", static_cast<int>(i),
             static_cast<unsigned long long>(frame.AddrPC.Offset),
             static_cast<unsigned long long>(frame.AddrStack.Offset));
      // The context still holds the frame the walker could not step from.
      if (UnwindArm64Frame(process, &info, &bounds, regions, read, &context, &frame) !=
          kStatusSuccess) {
        break;
      }
    }
    if (!is_x86) {
      frame.AddrPC.Offset = ToUserAddress(frame.AddrPC.Offset);
      context.Pc = ToUserAddress(context.Pc);
    }
    if (frame.AddrPC.Offset == 0) break;
    std::shared_ptr<const CommittedRegion> region;
    if (!is_x86 && (FindRegion(frame.AddrPC.Offset, regions, region) != kStatusSuccess ||
                    !IsExecutableProtection(region->protect))) {
      TK_LOG(kLogDebug, "%d invalid return PC:%llx SP:%llx", static_cast<int>(i),
             static_cast<unsigned long long>(frame.AddrPC.Offset),
             static_cast<unsigned long long>(frame.AddrStack.Offset));
      // The step led to an address that is not executable code. The walk returns to the last good
      // image frame and steps from there again with the Arm unwinder.
      frame = last_image_frame;
      context.Pc = ToUserAddress(frame.AddrPC.Offset);
      context.Sp = frame.AddrStack.Offset;
      if (UnwindArm64Frame(process, &info, &bounds, regions, read, &context, &frame) !=
              kStatusSuccess ||
          context.Pc == 0) {
        break;
      }
      frame.AddrPC.Offset = context.Pc;
    }
    // Recovery may have changed the address, so the region is looked up afresh. For x86 this is
    // the first check of the address.
    region.reset();
    if (FindRegion(frame.AddrPC.Offset, regions, region) != kStatusSuccess) break;
    if (region->state != kRegionCommitted || !IsExecutableProtection(region->protect)) break;
    StackFrame entry;
    entry.address = frame.AddrPC.Offset;
    entry.region = CopyOf(region);
    // Code outside an image is recorded and then ends the walk, so such a frame is the last one.
    // Its path is set now, which keeps the naming pass away from it.
    const bool unbacked = region->type != kRegionImage;
    if (unbacked) entry.modulePath = u"Unbacked";
    frames.push_back(std::move(entry));
    if (unbacked) break;
    last_image_frame = frame;
    if (is_x86) {
      // May add a second frame right after the first; a failure stops the walk and also skips the
      // naming pass, which runs only on success.
      status =
          FixUpWow64SyscallStub(process, is_x86, static_cast<uint16_t>(machine),
                                frame.AddrStack.Offset, frames, static_cast<uint32_t>(i), read);
      if (status != kStatusSuccess) {
        TK_TRACE_CLEANUP(status);
        break;
      }
    }
  }
  // The thread's part is done: it runs again while the frames are named.
  // Module names and symbols come from the images, not from the thread.
  live.Resume();
  const size_t first = before;
  for (size_t i = first; i < frames.size() && status == kStatusSuccess; ++i) {
    StackFrame& entry = frames[i];
    if (!entry.modulePath.empty()) continue;  // unbacked, or named already
    status = NameFrame(process, entry);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      frames.resize(i);  // the frames before the failure stay
      break;
    }
  }
  return status;
}

// Captures one thread's stack into target. Nothing is written unless the whole walk succeeds: a
// partial stack is dropped.
NimboStatus CaptureCallStack(uint32_t process_id, uint32_t thread_id, Quorvel::QuorvelMap& target,
                             std::shared_ptr<CachedThreadStack> snapshot) {
  winemu::HANDLE process = snapshot ? snapshot->process() : nullptr;
  // Kept apart from process so that only a handle opened here is closed; the snapshot's handle is
  // left to the snapshot.
  winemu::HANDLE opened = nullptr;
  if (process == nullptr) {
    opened = winemu::OpenProcess(0x410, false, process_id);
    if (opened == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    process = opened;
  }
  struct CloseOnExit {
    winemu::HANDLE handle;
    ~CloseOnExit() {
      if (handle != nullptr) (void)winemu::CloseHandle(handle);
    }
  } closer{opened};

  uint16_t wow64_machine = 0;
  uint16_t native = 0;
  if (!winemu::IsWow64Process2(process, &wow64_machine, &native)) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return kStatusExternalFailure;
  }
  bool is_x86 = false;
  bool is_arm64 = false;
  if (wow64_machine == winemu::IMAGE_FILE_MACHINE_I386) {
    is_x86 = true;
  } else if (wow64_machine != 0) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::ERROR_NOT_SUPPORTED);
    return kStatusExternalFailure;
  } else {
    // A machine value of 0 means only that the process is not under WOW64, which holds for native
    // Arm and for emulated x64 alike, so the process's own machine has to be asked for.
    winemu::PROCESS_MACHINE_INFORMATION machine;
    if (!winemu::GetProcessInformation(process, winemu::ProcessMachineTypeInfo, &machine,
                                       sizeof(machine))) {
      TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
      return kStatusExternalFailure;
    }
    if (machine.ProcessMachine == winemu::IMAGE_FILE_MACHINE_ARM64) {
      is_arm64 = true;
    } else if (machine.ProcessMachine != winemu::IMAGE_FILE_MACHINE_AMD64) {
      return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
    }
  }
  CommittedRegionList regions;
  // Built before the lock is taken and the thread suspended, which keeps both of those short.
  TK_RETURN_IF_ERROR(StealthDetection::BuildCommittedRegionList(process, regions));

  std::vector<StackFrame> frames;
  NimboStatus status = kStatusSuccess;
  {
    // The scope ends before the document is written, so file hashing does not hold up other users
    // of the symbol handler.
    Mutex::LockGuard hold(DbghelpLock());
    if (thread_id == winemu::GetCurrentThreadId()) {
      return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
    }
    TK_RETURN_IF_ERROR(InitializeSymbols(process));
    // With a snapshot, memory is read through its routine; null makes the walk read the live
    // process.
    status = WalkThreadStack(process, regions, thread_id, is_x86, is_arm64, frames,
                             snapshot ? &CachedThreadStack::ReadMemory : nullptr, snapshot);
    if (status != kStatusSuccess) TK_TRACE_SET(status);
    (void)CleanupSymbols(process);
  }
  if (status != kStatusSuccess) return status;
  return WriteCallStackDocument(target, frames);
}

// Appends one call_stack entry per frame, in the order given, then a summary of the first frame
// that IsUserModule accepts. Problems with single fields are traced or skipped, so the result is
// always success.
NimboStatus WriteCallStackDocument(Quorvel::QuorvelMap& target,
                                   const std::vector<StackFrame>& frames) {
  WString final_name;
  WString final_path;
  bool have_final = false;
  for (const StackFrame& frame : frames) {
    Quorvel::QuorvelMap entry;
    const std::string path = winemu::Utf16ToUtf8(frame.modulePath);
    char number[40];
    // Gives "path!name+0x1c" for a frame with a symbol and "path!0x7FF612340000" for one without.
    std::string symbol_info = path + "!";
    if (!frame.symbol.empty()) {
      std::snprintf(number, sizeof(number), "+0x%" PRIx64, frame.displacement);
      symbol_info += winemu::Utf16ToUtf8(frame.symbol) + number;
    } else {
      std::snprintf(number, sizeof(number), "0x%" PRIX64, frame.address);
      symbol_info += number;
    }
    (void)entry.SetString("symbol_info", symbol_info);
    // A base of 0 marks a frame whose region is not known, so it gets no memory_section.
    if (frame.region.baseAddress != 0) {
      Quorvel::QuorvelMap section;
      (void)section.SetU64("memory_address", frame.region.baseAddress);
      (void)section.SetU64("memory_size", frame.region.regionSize);
      std::string protection;
      ProtectionToString(frame.region.protect, protection);
      (void)section.SetString("protection", protection);
      (void)entry.SetMap("memory_section", section);
    }
    const WString name = FileNameOf(frame.modulePath);
    if (name.empty()) {
      TK_TRACE_CLEANUP(kStatusInvalidParameter);
    } else {
      (void)entry.SetString("module_name", winemu::Utf16ToUtf8(name));
    }
    (void)entry.SetString("module_path", path);
    (void)entry.SetU64("instruction_pointer", frame.address);
    (void)target.AppendMap("call_stack", entry);
    // Frames run from the innermost outwards, so the first match is the user module closest to the
    // point of capture.
    if (!have_final && IsUserModule(frame.modulePath)) {
      have_final = true;
      final_name = name;
      final_path = frame.modulePath;
    }
  }
  if (!have_final) return kStatusSuccess;
  Quorvel::QuorvelMap summary;
  const bool exe =
      final_name.size() >= 4 && final_name.compare(final_name.size() - 4, 4, u".exe") == 0;
  // Unbacked code has no file to describe, and for an executable only the name is written.
  if (final_name != u"Unbacked" && !exe) {
    (void)summary.SetString("path", winemu::Utf16ToUtf8(final_path));
    std::shared_ptr<FileObject> file;
    // If the file cannot be opened or read, the summary still carries its path and name, without
    // hash or signatures.
    if (FileObjectInMemoryCache::GetFileObject(final_path, file, 0) == kStatusSuccess && file) {
      FileInformation information;
      if (file->GetInformation(FileInfoKinds::Sha256 | FileInfoKinds::Signature, information,
                               false) == kStatusSuccess) {
        Quorvel::QuorvelMap hash;
        (void)summary.GetOrAddMap("hash", hash);
        if (information.hashes && !information.hashes->sha256.empty()) {
          (void)hash.SetString("sha256", information.hashes->sha256);
        }
        // The common schema's signer list, from the facts the file object
        // read (no signature data describes an unsigned file).
        const NimboStatus signed_status = OrxFile::AddCodeSignatures(
            summary, information.signature ? &*information.signature : nullptr);
        if (signed_status != kStatusSuccess) TK_TRACE_CLEANUP(signed_status);
      }
    }
  }
  (void)summary.SetString("name", winemu::Utf16ToUtf8(final_name));
  (void)target.SetMap("call_stack_final_user_module", summary);
  return kStatusSuccess;
}

}  // namespace StealthCallStack
