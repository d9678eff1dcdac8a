#include "events/arm64/stealth_call_stack.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/values/quorvel_map.h"
#include "events/introspection/module_exports.h"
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
  static Mutex::SemaphoreLock* lock = new Mutex::SemaphoreLock();
  return *lock;
}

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

WString LowerAscii(WString text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return text;
}

WString FileNameOf(const WString& path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == WString::npos ? path : path.substr(slash + 1);
}

CommittedRegion CopyOf(const std::shared_ptr<const CommittedRegion>& region) {
  return region ? *region : CommittedRegion{};
}

// A live thread's suspension, released on every path out of the walk.
class WalkSuspension {
 public:
  ~WalkSuspension() {
    Resume();
    if (thread_ != nullptr) (void)winemu::CloseHandle(thread_);
  }
  void Resume() {
    if (suspended_) (void)winemu::ResumeThread(thread_);
    suspended_ = false;
  }
  winemu::HANDLE thread_ = nullptr;
  bool suspended_ = false;
};

bool ReadThroughRoutine(winemu::HANDLE process, ReadMemoryRoutine readMemory, uint64_t address,
                        void* buffer, uint32_t size) {
  uint32_t got = 0;
  if (readMemory != nullptr) return readMemory(process, address, buffer, size, &got) && got == size;
  size_t count = 0;
  return winemu::ReadProcessMemory(process, address, buffer, size, &count) && count == size;
}

bool LiveRead(winemu::HANDLE process, uint64_t address, void* buffer, uint32_t size,
              uint32_t* bytesRead) {
  size_t count = 0;
  const bool ok = winemu::ReadProcessMemory(process, address, buffer, size, &count);
  if (bytesRead != nullptr) *bytesRead = static_cast<uint32_t>(count);
  return ok;
}

// The module path and symbol of an image frame, or "Unbacked".
NimboStatus NameFrame(winemu::HANDLE process, StackFrame& entry) {
  if (entry.region.type != kRegionImage) {
    entry.modulePath = u"Unbacked";
    return kStatusSuccess;
  }
  WString mapped;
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

void UseExportSymbols() {
  winemu::SetSymbolSource(
      [](winemu::HANDLE process, uint64_t address, WString* name, uint64_t* displacement) {
        winemu::MEMORY_BASIC_INFORMATION info;
        if (winemu::VirtualQueryEx(process, address, &info, sizeof(info)) == 0 ||
            info.Type != kRegionImage) {
          return false;
        }
        const uint64_t offset = address - reinterpret_cast<uintptr_t>(info.AllocationBase);
        WString path;
        if (offset > UINT32_MAX ||
            PlatformProcesses::GetMappedFileName(process, address, path) != kStatusSuccess) {
          return false;
        }
        EventsUtils::ExportSymbol symbol;
        if (EventsUtils::LookupExportSymbol(path, static_cast<uint32_t>(offset), symbol) !=
            kStatusSuccess) {
          return false;
        }
        *name = winemu::Utf8ToUtf16(symbol.name);
        *displacement = offset - symbol.offset;
        return true;
      });
}

NimboStatus AddX86ReturnFrame(winemu::HANDLE process, uint64_t slotAddress,
                              std::vector<StackFrame>& frames, ReadMemoryRoutine readMemory) {
  if (process == nullptr || slotAddress == 0) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  uint32_t value = 0;
  if (!ReadThroughRoutine(process, readMemory, slotAddress, &value, sizeof(value))) {
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  winemu::MEMORY_BASIC_INFORMATION info;
  if (winemu::VirtualQueryEx(process, value, &info, sizeof(info)) == 0 ||
      info.State != kRegionCommitted || !IsExecutableProtection(info.Protect)) {
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  StackFrame entry;
  entry.address = value;
  entry.region = RegionOf(info);
  TK_RETURN_IF_ERROR(NameFrame(process, entry));
  frames.push_back(std::move(entry));
  return kStatusSuccess;
}

NimboStatus ReadCallsiteBytes(winemu::HANDLE process, uint64_t address, std::string& bytes) {
  if (bytes.size() < 16) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  winemu::MEMORY_BASIC_INFORMATION info;
  if (winemu::VirtualQueryEx(process, address, &info, sizeof(info)) == 0) {
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  const uint64_t base = reinterpret_cast<uintptr_t>(info.BaseAddress);
  const uint64_t lead = std::min<uint64_t>(address - base, 12);
  size_t got = 0;
  if (!winemu::ReadProcessMemory(process, address - lead, &bytes[12 - lead], lead + 4, &got)) {
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  if (lead < 12) {
    winemu::MEMORY_BASIC_INFORMATION before;
    if (base == 0 || winemu::VirtualQueryEx(process, base - 1, &before, sizeof(before)) == 0) {
      return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
    }
    if (before.State == kRegionCommitted &&
        !winemu::ReadProcessMemory(process, address - 12, &bytes[0], 12 - lead, &got)) {
      return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
    }
  }
  return kStatusSuccess;
}

NimboStatus FixUpWow64SyscallStub(winemu::HANDLE process, bool isX86, uint16_t machine,
                                  uint64_t stackPointer, std::vector<StackFrame>& frames,
                                  uint32_t frameIndex, ReadMemoryRoutine readMemory) {
  if (frames.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  if (machine != 0x14C || !isX86) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  if (frames.size() != 1 || frameIndex != 0) return kStatusSuccess;
  std::string bytes(16, '\0');
  TK_RETURN_IF_ERROR(ReadCallsiteBytes(process, frames[0].address, bytes));
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  auto isRet = [](uint8_t value) { return value == 0xC2 || value == 0xC3; };
  static const uint8_t kCallFs[] = {0x64, 0xFF, 0x15, 0xC0, 0x00, 0x00, 0x00};
  uint64_t slot = 0;
  if (b[0] == 0xB8 && b[5] == 0xBA && b[10] == 0xFF && b[11] == 0xD2 && isRet(b[12])) {
    slot = stackPointer;
  } else if (std::memcmp(b + 5, kCallFs, 7) == 0 && isRet(b[12])) {
    slot = stackPointer;
  } else if (std::memcmp(b + 5, kCallFs, 7) == 0 && b[12] == 0x83 && b[13] == 0xC4 &&
             b[14] == 0x04 && isRet(b[15])) {
    slot = stackPointer + 4;
  }
  if (slot == 0) return kStatusSuccess;
  return AddX86ReturnFrame(process, slot, frames, readMemory);
}

NimboStatus SymbolizeKernelAddress(const WString& moduleName, uint64_t address, WString& text) {
  Mutex::LockGuard hold(DbghelpLock());
  SymFromAddrWFn* fromAddress = nullptr;
  TK_RETURN_IF_ERROR(Resolve("SymFromAddrW", fromAddress));
  if (address < 0x7FF800000000ull) return kStatusNotFound;
  const winemu::HANDLE self = winemu::GetCurrentProcess();
  TK_RETURN_IF_ERROR(InitializeSymbols(self));
  alignas(8) uint8_t buffer[4096] = {};
  auto* symbol = reinterpret_cast<winemu::SYMBOL_INFOW*>(buffer);
  symbol->SizeOfStruct = 88;
  symbol->MaxNameLen = 2000;
  uint64_t displacement = 0;
  NimboStatus status = kStatusNotFound;
  if (fromAddress(self, address, &displacement, symbol)) {
    const WString name(symbol->Name, symbol->NameLen);
    text = moduleName + u"!" + name;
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

NimboStatus InitializeSymbols(winemu::HANDLE process) {
  SymSetOptionsFn* setOptions = nullptr;
  SymInitializeFn* initialize = nullptr;
  SymCleanupFn* cleanup = nullptr;
  NimboStatus status = Resolve("SymSetOptions", setOptions);
  if (status == kStatusSuccess) status = Resolve("SymInitialize", initialize);
  const NimboStatus cleanupStatus = Resolve("SymCleanup", cleanup);
  if (status == kStatusSuccess) status = cleanupStatus;
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    if (cleanup != nullptr) (void)cleanup(process);
    return status;
  }
  if (setOptions(kSymbolOptions) != kSymbolOptions || !initialize(process, "", true)) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    (void)cleanup(process);
    return kStatusExternalFailure;
  }
  return kStatusSuccess;
}

NimboStatus CleanupSymbols(winemu::HANDLE process) {
  SymCleanupFn* cleanup = nullptr;
  TK_RETURN_IF_ERROR(Resolve("SymCleanup", cleanup));
  (void)cleanup(process);
  return kStatusSuccess;
}

NimboStatus SymbolizeFrame(winemu::HANDLE process, StackFrame& frame) {
  SymFromAddrWFn* fromAddress = nullptr;
  TK_RETURN_IF_ERROR(Resolve("SymFromAddrW", fromAddress));
  alignas(8) uint8_t buffer[4096] = {};
  auto* symbol = reinterpret_cast<winemu::SYMBOL_INFOW*>(buffer);
  symbol->SizeOfStruct = 88;
  symbol->MaxNameLen = 2000;
  uint64_t displacement = 0;
  frame.symbol.clear();
  frame.displacement = 0;
  if (fromAddress(process, frame.address, &displacement, symbol)) {
    frame.symbol.assign(symbol->Name, symbol->NameLen);
    frame.displacement = displacement;
  }
  return kStatusSuccess;
}

NimboStatus WalkThreadStack(winemu::HANDLE process, const CommittedRegionList& regions,
                            uint32_t threadId, bool isX86, bool isArm64,
                            std::vector<StackFrame>& frames, ReadMemoryRoutine readMemory,
                            const std::shared_ptr<CachedThreadStack>& snapshot) {
  if (!isX86 && !isArm64) {
    TK_TRACE_CLEANUP(kStatusNotSupported);
    return kStatusNotSupported;
  }
  if (threadId == winemu::GetCurrentThreadId()) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  winemu::SYSTEM_INFO info;
  winemu::GetSystemInfo(&info);
  StackWalk64Fn* stackWalk = nullptr;
  TK_RETURN_IF_ERROR(Resolve("StackWalk64", stackWalk));
  const winemu::DWORD machine = isX86 ? 0x14C : 0xAA64;
  ReadMemoryRoutine read = readMemory != nullptr ? readMemory : &LiveRead;

  winemu::ARM64_NT_CONTEXT context;
  winemu::WOW64_CONTEXT x86Context;
  ThreadStackBounds bounds;
  WalkSuspension live;
  if (snapshot && !isX86) {
    context = snapshot->context();
    context.Pc = ToUserAddress(context.Pc);
    bounds = snapshot->bounds();
  } else {
    live.thread_ = winemu::OpenThread(0x4A, false, threadId);
    if (live.thread_ == nullptr) {
      TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
      return kStatusExternalFailure;
    }
    const bool suspended = isX86 ? winemu::Wow64SuspendThread(live.thread_) != 0xFFFFFFFF
                                 : winemu::SuspendThread(live.thread_) != 0xFFFFFFFF;
    if (!suspended) {
      TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
      return kStatusExternalFailure;
    }
    live.suspended_ = true;
    uint64_t cycles = 0;
    if (!winemu::QueryThreadCycleTime(live.thread_, &cycles) || cycles == 0) {
      TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
      return kStatusExternalFailure;
    }
    if (isX86) {
      x86Context.ContextFlags = winemu::WOW64_CONTEXT_ALL;
      if (!winemu::Wow64GetThreadContext(live.thread_, &x86Context)) {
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
  if (isX86) {
    frame.AddrPC.Offset = x86Context.Eip;
    frame.AddrStack.Offset = x86Context.Esp;
    frame.AddrFrame.Offset = x86Context.Ebp;
  } else {
    frame.AddrPC.Offset = ToUserAddress(context.Pc);
    frame.AddrStack.Offset = context.Sp;
    frame.AddrFrame.Offset = context.Fp;
  }
  frame.AddrPC.Mode = frame.AddrStack.Mode = frame.AddrFrame.Mode = winemu::AddrModeFlat;
  void* walkContext = isX86 ? static_cast<void*>(&x86Context) : static_cast<void*>(&context);
  winemu::STACKFRAME64 lastImageFrame = frame;
  NimboStatus status = kStatusSuccess;
  const size_t before = frames.size();

  for (size_t i = 0; i < kMaxFrames; ++i) {
    if (!stackWalk(machine, process, live.thread_, &frame, walkContext, read, nullptr, nullptr,
                   nullptr)) {
      if (isX86) break;
      TK_LOG(kLogDebug, "%d bad walk PC:%llx SP:%llx", static_cast<int>(i),
             static_cast<unsigned long long>(frame.AddrPC.Offset),
             static_cast<unsigned long long>(frame.AddrStack.Offset));
      // The context still holds the frame the walker could not step from.
      if (UnwindArm64Frame(process, &info, &bounds, regions, read, &context, &frame) !=
          kStatusSuccess) {
        break;
      }
    }
    if (!isX86) {
      frame.AddrPC.Offset = ToUserAddress(frame.AddrPC.Offset);
      context.Pc = ToUserAddress(context.Pc);
    }
    if (frame.AddrPC.Offset == 0) break;
    std::shared_ptr<const CommittedRegion> region;
    if (!isX86 && (FindRegion(frame.AddrPC.Offset, regions, region) != kStatusSuccess ||
                   !IsExecutableProtection(region->protect))) {
      TK_LOG(kLogDebug, "%d invalid return PC:%llx SP:%llx", static_cast<int>(i),
             static_cast<unsigned long long>(frame.AddrPC.Offset),
             static_cast<unsigned long long>(frame.AddrStack.Offset));
      frame = lastImageFrame;
      context.Pc = ToUserAddress(frame.AddrPC.Offset);
      context.Sp = frame.AddrStack.Offset;
      if (UnwindArm64Frame(process, &info, &bounds, regions, read, &context, &frame) !=
              kStatusSuccess ||
          context.Pc == 0) {
        break;
      }
      frame.AddrPC.Offset = context.Pc;
    }
    region.reset();
    if (FindRegion(frame.AddrPC.Offset, regions, region) != kStatusSuccess) break;
    if (region->state != kRegionCommitted || !IsExecutableProtection(region->protect)) break;
    StackFrame entry;
    entry.address = frame.AddrPC.Offset;
    entry.region = CopyOf(region);
    const bool unbacked = region->type != kRegionImage;
    if (unbacked) entry.modulePath = u"Unbacked";
    frames.push_back(std::move(entry));
    if (unbacked) break;
    lastImageFrame = frame;
    if (isX86) {
      status =
          FixUpWow64SyscallStub(process, isX86, static_cast<uint16_t>(machine),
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

NimboStatus CaptureCallStack(uint32_t processId, uint32_t threadId, Quorvel::QuorvelMap& target,
                             std::shared_ptr<CachedThreadStack> snapshot) {
  winemu::HANDLE process = snapshot ? snapshot->process() : nullptr;
  winemu::HANDLE opened = nullptr;
  if (process == nullptr) {
    opened = winemu::OpenProcess(0x410, false, processId);
    if (opened == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    process = opened;
  }
  struct CloseOnExit {
    winemu::HANDLE handle;
    ~CloseOnExit() {
      if (handle != nullptr) (void)winemu::CloseHandle(handle);
    }
  } closer{opened};

  uint16_t wow64Machine = 0;
  uint16_t native = 0;
  if (!winemu::IsWow64Process2(process, &wow64Machine, &native)) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return kStatusExternalFailure;
  }
  bool isX86 = false;
  bool isArm64 = false;
  if (wow64Machine == winemu::IMAGE_FILE_MACHINE_I386) {
    isX86 = true;
  } else if (wow64Machine != 0) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::ERROR_NOT_SUPPORTED);
    return kStatusExternalFailure;
  } else {
    winemu::PROCESS_MACHINE_INFORMATION machine;
    if (!winemu::GetProcessInformation(process, winemu::ProcessMachineTypeInfo, &machine,
                                       sizeof(machine))) {
      TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
      return kStatusExternalFailure;
    }
    if (machine.ProcessMachine == winemu::IMAGE_FILE_MACHINE_ARM64) {
      isArm64 = true;
    } else if (machine.ProcessMachine != winemu::IMAGE_FILE_MACHINE_AMD64) {
      return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
    }
  }
  CommittedRegionList regions;
  TK_RETURN_IF_ERROR(StealthDetection::BuildCommittedRegionList(process, regions));

  std::vector<StackFrame> frames;
  NimboStatus status = kStatusSuccess;
  {
    Mutex::LockGuard hold(DbghelpLock());
    if (threadId == winemu::GetCurrentThreadId()) {
      return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
    }
    TK_RETURN_IF_ERROR(InitializeSymbols(process));
    status = WalkThreadStack(process, regions, threadId, isX86, isArm64, frames,
                             snapshot ? &CachedThreadStack::ReadMemory : nullptr, snapshot);
    if (status != kStatusSuccess) TK_TRACE_SET(status);
    (void)CleanupSymbols(process);
  }
  if (status != kStatusSuccess) return status;
  return WriteCallStackDocument(target, frames);
}

NimboStatus WriteCallStackDocument(Quorvel::QuorvelMap& target,
                                   const std::vector<StackFrame>& frames) {
  WString finalName;
  WString finalPath;
  bool haveFinal = false;
  for (const StackFrame& frame : frames) {
    Quorvel::QuorvelMap entry;
    const std::string path = winemu::Utf16ToUtf8(frame.modulePath);
    char number[40];
    std::string symbolInfo = path + "!";
    if (!frame.symbol.empty()) {
      std::snprintf(number, sizeof(number), "+0x%" PRIx64, frame.displacement);
      symbolInfo += winemu::Utf16ToUtf8(frame.symbol) + number;
    } else {
      std::snprintf(number, sizeof(number), "0x%" PRIX64, frame.address);
      symbolInfo += number;
    }
    (void)entry.SetString("symbol_info", symbolInfo);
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
    if (!haveFinal && IsUserModule(frame.modulePath)) {
      haveFinal = true;
      finalName = name;
      finalPath = frame.modulePath;
    }
  }
  if (!haveFinal) return kStatusSuccess;
  Quorvel::QuorvelMap summary;
  const bool exe =
      finalName.size() >= 4 && finalName.compare(finalName.size() - 4, 4, u".exe") == 0;
  if (finalName != u"Unbacked" && !exe) {
    (void)summary.SetString("path", winemu::Utf16ToUtf8(finalPath));
    std::shared_ptr<FileObject> file;
    if (FileObjectInMemoryCache::GetFileObject(finalPath, file, 0) == kStatusSuccess && file) {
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
  (void)summary.SetString("name", winemu::Utf16ToUtf8(finalName));
  (void)target.SetMap("call_stack_final_user_module", summary);
  return kStatusSuccess;
}

}  // namespace StealthCallStack
