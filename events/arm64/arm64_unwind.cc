#include "events/arm64/arm64_unwind.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/logging/logging.h"
#include "events/arm64/arm64_instruction.h"
#include "platform/process/process_image_paths.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/processes.h"

namespace StealthCallStack {
namespace {

bool Read(winemu::HANDLE process, ReadMemoryRoutine read_memory, uint64_t address, void* buffer,
          uint32_t size, uint32_t* got) {
  *got = 0;
  if (read_memory != nullptr) return read_memory(process, address, buffer, size, got);
  size_t count = 0;
  const bool ok = winemu::ReadProcessMemory(process, address, buffer, size, &count);
  *got = static_cast<uint32_t>(count);
  return ok;
}

WString LowerAscii(WString text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return text;
}

// The lower-case path of ntdll.dll in the system directory.
const WString& NtdllPath() {
  static const WString* path = [] {
    WString directory = winemu::ExpandEnvironmentStringsW(u"%SystemRoot%\\System32");
    if (directory.empty() || directory.back() != u'\\') directory.push_back(u'\\');
    return new WString(LowerAscii(directory + u"ntdll.dll"));
  }();
  return *path;
}

// One page-aligned stretch of code, cut at the end of its region.
struct CodeWindow {
  uint64_t base = 0;
  uint32_t size = 0;
  uint8_t bytes[kCodeWindowSize];
  bool Holds(uint64_t address) const { return address >= base && address - base + 4 <= size; }
};

NimboStatus ReadWindow(winemu::HANDLE process, ReadMemoryRoutine read_memory,
                       const CommittedRegion& region, uint64_t address, CodeWindow& window) {
  window.base = address & ~uint64_t{0xFFF};
  if (window.base == 0) return kStatusInvalidParameter;
  const uint64_t region_end = region.baseAddress + region.regionSize;
  if (region_end <= window.base) return kStatusInvalidValue;
  window.size =
      static_cast<uint32_t>(std::min<uint64_t>(region_end - window.base, kCodeWindowSize));
  uint32_t got = 0;
  if (!Read(process, read_memory, window.base, window.bytes, window.size, &got) ||
      got != window.size) {
    return kStatusExternalFailure;
  }
  return kStatusSuccess;
}

bool IsFramePair(const Arm64Instruction& ins) {
  return ins.operandCount == 3 && ins.operands[0].type == Arm64OperandType::Register &&
         ins.operands[1].type == Arm64OperandType::Register &&
         IsArm64FramePointer(ins.operands[0].reg) && IsArm64LinkRegister(ins.operands[1].reg) &&
         ins.operands[2].type == Arm64OperandType::Memory &&
         IsArm64StackPointer(ins.operands[2].base);
}

bool IsStackAdjust(const Arm64Instruction& ins, uint16_t mnemonic) {
  return ins.mnemonic == mnemonic && ins.operandCount == 3 &&
         ins.operands[0].type == Arm64OperandType::Register &&
         ins.operands[1].type == Arm64OperandType::Register &&
         IsArm64StackPointer(ins.operands[0].reg) && IsArm64StackPointer(ins.operands[1].reg) &&
         ins.operands[2].type == Arm64OperandType::Immediate;
}

NimboStatus NotFound(winemu::STACKFRAME64* stack_frame) {
  stack_frame->AddrPC.Offset = 0;
  TK_TRACE_CLEANUP(kStatusNotFound);
  return kStatusNotFound;
}

}  // namespace

NimboStatus IsValidReturnAddress(winemu::HANDLE process, const winemu::SYSTEM_INFO* system_info,
                                 const ThreadStackBounds* stack_bounds,
                                 const CommittedRegionList& regions, ReadMemoryRoutine read_memory,
                                 uint64_t stack_pointer, uint64_t candidate, uint64_t pc) {
  if (process == nullptr || system_info == nullptr || stack_bounds == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  candidate = ToUserAddress(candidate);
  pc = ToUserAddress(pc);
  if (stack_pointer % 16 != 0 || stack_pointer < stack_bounds->stackLimit ||
      stack_pointer > stack_bounds->stackBase) {
    return kStatusInvalidParameter;
  }
  if (candidate == 0) {
    // The end of a thread's stack: the outermost frame returns to 0 from
    // the thread start in ntdll.
    WString mapped;
    if (PlatformProcesses::GetMappedFileName(process, pc, mapped) == kStatusSuccess &&
        LowerAscii(mapped) == NtdllPath()) {
      return kStatusSuccess;
    }
  }
  const uint64_t lowest = reinterpret_cast<uintptr_t>(system_info->lpMinimumApplicationAddress);
  const uint64_t highest = reinterpret_cast<uintptr_t>(system_info->lpMaximumApplicationAddress);
  if (candidate < lowest || candidate >= highest) return kStatusNotFound;
  std::shared_ptr<const CommittedRegion> region;
  if (FindRegion(candidate, regions, region) != kStatusSuccess ||
      region->state != kRegionCommitted || !IsExecutableProtection(region->protect)) {
    return kStatusNotFound;
  }
  if (candidate < 4 || candidate % 4 != 0) return kStatusNotFound;
  if (candidate == 4) return kStatusInvalidParameter;
  winemu::MEMORY_BASIC_INFORMATION info;
  if (winemu::VirtualQueryEx(process, candidate - 4, &info, sizeof(info)) == 0) {
    return kStatusExternalFailure;
  }
  if (info.State != kRegionCommitted || !IsExecutableProtection(info.Protect) ||
      (info.Protect & kProtectGuard) != 0) {
    return kStatusNotFound;
  }
  uint8_t bytes[4];
  uint32_t got = 0;
  if (!Read(process, read_memory, candidate - 4, bytes, 4, &got)) return kStatusExternalFailure;
  if (got < 4) return kStatusNotFound;
  const uint32_t w = uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
                     (uint32_t{bytes[3]} << 24);
  const bool call = (w & 0xFC000000u) == 0x94000000u || (w & 0xFFFFFC1Fu) == 0xD63F0000u ||
                    (w & 0xFFE0001Fu) == 0xD4000001u;
  return call ? kStatusSuccess : kStatusNotFound;
}

NimboStatus FindArm64Prolog(winemu::HANDLE process, uint64_t pc, uint64_t low_limit,
                            ReadMemoryRoutine read_memory, uint64_t& frame_size,
                            uint64_t& prolog_address, uint64_t* lr_offset) {
  if (process == nullptr || low_limit >= pc) return kStatusInvalidParameter;
  const uint64_t size = std::min<uint64_t>(pc - low_limit, kCodeWindowSize);
  const uint64_t start = pc - size;
  if (start == 0) return kStatusInvalidParameter;
  uint8_t window[kCodeWindowSize];
  uint32_t got = 0;
  if (!Read(process, read_memory, start, window, static_cast<uint32_t>(size), &got) ||
      got != size) {
    return kStatusExternalFailure;
  }
  Arm64Instruction ins;
  Arm64Instruction other;
  for (uint64_t i = 4; i <= size; i += 4) {
    if (!Arm64Decode(window + (size - i), 4, ins)) continue;
    if (ins.mnemonic == kArm64Stp && IsFramePair(ins) &&
        ins.operands[2].mode == Arm64IndexMode::PreIndex && ins.operands[2].disp < 0) {
      uint64_t frame = static_cast<uint64_t>(-ins.operands[2].disp);
      if (i + 4 <= size && Arm64Decode(window + (size - i - 4), 4, other) &&
          other.mnemonic == kArm64SubImm && other.operandCount >= 2 &&
          IsArm64StackPointer(other.operands[0].reg) &&
          IsArm64StackPointer(other.operands[1].reg)) {
        i += 4;
        frame += static_cast<uint64_t>(other.operands[2].imm);
      }
      frame_size = frame;
      prolog_address = pc - i;
      if (lr_offset != nullptr) *lr_offset = 0;
      TK_LOG(kLogDebug, "[ARM64 prolog] STP x29,x30,[sp,#-%lld]! at %p",
             static_cast<long long>(frame_size), reinterpret_cast<void*>(prolog_address));
      return kStatusSuccess;
    }
    if (IsStackAdjust(ins, kArm64SubImm) && i >= 8 &&
        Arm64Decode(window + (size - i + 4), 4, other) && other.mnemonic == kArm64Stp &&
        IsFramePair(other) && other.operands[2].mode == Arm64IndexMode::Offset) {
      frame_size = static_cast<uint64_t>(ins.operands[2].imm);
      prolog_address = pc - i;
      if (lr_offset != nullptr) *lr_offset = static_cast<uint64_t>(other.operands[2].disp);
      TK_LOG(kLogDebug, "[ARM64 prolog] SUB sp,sp,#%lld + STP [sp,#%lld] at %p",
             static_cast<long long>(frame_size), static_cast<long long>(other.operands[2].disp),
             reinterpret_cast<void*>(prolog_address));
      return kStatusSuccess;
    }
  }
  TK_LOG(kLogTrace, "[ARM64 prolog] SEARCH_PAGES exceeded");
  return kStatusNotFound;
}

NimboStatus UnwindArm64Frame(winemu::HANDLE process, const winemu::SYSTEM_INFO* system_info,
                             const ThreadStackBounds* stack_bounds,
                             const CommittedRegionList& regions, ReadMemoryRoutine read_memory,
                             winemu::ARM64_NT_CONTEXT* context, winemu::STACKFRAME64* stack_frame) {
  if (process == nullptr || system_info == nullptr || stack_bounds == nullptr ||
      context == nullptr || stack_frame == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  context->Pc = ToUserAddress(context->Pc);
  stack_frame->AddrPC.Offset = ToUserAddress(stack_frame->AddrPC.Offset);
  const uint64_t pc = context->Pc;
  const uint64_t sp = context->Sp;
  const uint64_t stack_base = stack_bounds->stackBase;
  const uint64_t stack_limit = stack_bounds->stackLimit;
  std::shared_ptr<const CommittedRegion> region;
  if (sp < stack_limit || sp >= stack_base || FindRegion(pc, regions, region) != kStatusSuccess) {
    TK_TRACE_CLEANUP(kStatusInvalidValue);
    return kStatusInvalidValue;
  }

  std::vector<std::unique_ptr<CodeWindow>> windows;
  windows.reserve(8);
  windows.push_back(std::make_unique<CodeWindow>());
  NimboStatus status = ReadWindow(process, read_memory, *region, pc, *windows.back());
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  CodeWindow* current = windows.back().get();
  uint64_t offset = pc - current->base;
  uint64_t scan_address = pc;
  uint64_t low_limit = region->baseAddress;

  uint64_t sp_adjust = 0;
  bool pair_found = false;
  int64_t post_disp = 0;
  int64_t pair_offset = 0;
  uint64_t sp_adjust_at_pair = 0;
  std::vector<uint64_t> followed;
  bool at_ret = false;
  uint64_t ret_address = 0;
  Arm64Instruction ret;
  Arm64Instruction ins;

  while (offset + 4 <= current->size) {
    const uint64_t address = current->base + offset;
    if (!Arm64Decode(current->bytes + offset, 4, ins)) {
      offset += 4;
      continue;
    }
    if (IsStackAdjust(ins, kArm64AddImm)) {
      sp_adjust += static_cast<uint64_t>(ins.operands[2].imm);
    } else if (ins.mnemonic == kArm64Ldp && IsFramePair(ins) &&
               ins.operands[2].mode == Arm64IndexMode::PostIndex) {
      pair_found = true;
      post_disp = ins.operands[2].disp;
      pair_offset = 0;
      sp_adjust_at_pair = sp_adjust;
    } else if (ins.mnemonic == kArm64Ldp && IsFramePair(ins) &&
               ins.operands[2].mode == Arm64IndexMode::Offset) {
      pair_found = true;
      post_disp = 0;
      pair_offset = ins.operands[2].disp;
      sp_adjust_at_pair = sp_adjust;
    } else if (ins.mnemonic == kArm64B) {
      const uint64_t target = address + static_cast<uint64_t>(ins.operands[0].imm);
      if (std::find(followed.begin(), followed.end(), target) != followed.end()) break;  // a loop
      followed.push_back(target);
      if (current->Holds(target)) {
        offset = target - current->base;
        continue;
      }
      CodeWindow* known = nullptr;
      for (auto& window : windows) {
        if (window->Holds(target)) known = window.get();
      }
      if (known == nullptr) {
        if (windows.size() >= kMaxCodeWindows) {
          TK_LOG(kLogTrace, "[ARM64 epilog] MAX_JUMP_FOLLOWS exceeded");
          return kStatusNotSupported;
        }
        std::shared_ptr<const CommittedRegion> target_region;
        if (FindRegion(target, regions, target_region) != kStatusSuccess) {
          TK_TRACE_CLEANUP(kStatusInvalidValue);
          return kStatusInvalidValue;
        }
        windows.push_back(std::make_unique<CodeWindow>());
        status = ReadWindow(process, read_memory, *target_region, target, *windows.back());
        if (status != kStatusSuccess) {
          TK_TRACE_CLEANUP(status);
          return status;
        }
        known = windows.back().get();
        low_limit = target_region->baseAddress;
      } else {
        std::shared_ptr<const CommittedRegion> target_region;
        if (FindRegion(target, regions, target_region) == kStatusSuccess) {
          low_limit = target_region->baseAddress;
        }
      }
      current = known;
      offset = target - current->base;
      scan_address = target;
      continue;
    } else if (ins.isConditional != 0) {
      // Stepped over, never followed.
    } else if (ins.mnemonic == kArm64Stp && ins.operandCount >= 2 &&
               IsArm64FramePointer(ins.operands[0].reg) &&
               IsArm64LinkRegister(ins.operands[1].reg)) {
      break;  // the prolog of the next function
    } else if (ins.mnemonic == kArm64Ret) {
      at_ret = true;
      ret_address = address;
      ret = ins;
      break;
    }
    offset += 4;
  }

  uint64_t new_sp = 0;
  uint64_t value = 0;
  bool found = false;
  if (at_ret && pair_found) {
    new_sp = sp + sp_adjust + static_cast<uint64_t>(post_disp);
    const uint64_t slot = sp + sp_adjust_at_pair + static_cast<uint64_t>(pair_offset) + 8;
    if (new_sp % 16 != 0 || new_sp < stack_limit || new_sp > stack_base)
      return NotFound(stack_frame);
    if (slot < stack_limit || slot >= stack_base || slot + 8 > stack_base)
      return NotFound(stack_frame);
    if (slot == 0) return kStatusInvalidParameter;
    uint64_t saved = 0;
    uint32_t got = 0;
    if (!Read(process, read_memory, slot, &saved, 8, &got) || got != 8) {
      TK_TRACE_CLEANUP(kStatusExternalFailure);
      stack_frame->AddrPC.Offset = 0;
      return kStatusExternalFailure;
    }
    value = ToUserAddress(saved);
    if (IsValidReturnAddress(process, system_info, stack_bounds, regions, read_memory, new_sp,
                             value, pc) != kStatusSuccess) {
      return NotFound(stack_frame);
    }
    found = true;
  }
  if (!found && at_ret && !pair_found && ret_address == pc) {
    uint64_t target = context->Lr;
    if (ret.operandCount >= 1 && ret.operands[0].type == Arm64OperandType::Register) {
      const unsigned reg = static_cast<unsigned>(ret.operands[0].reg);
      const unsigned n = reg >= 64 ? reg - 64 : reg;
      if (n <= 28) {
        target = context->X[n];
      } else if (n == 29) {
        target = context->Fp;
      } else if (reg == static_cast<unsigned>(Arm64Register::Sp) ||
                 reg == static_cast<unsigned>(Arm64Register::Wsp)) {
        target = context->Sp;
      }
    }
    value = ToUserAddress(target);
    if (IsValidReturnAddress(process, system_info, stack_bounds, regions, read_memory, sp, value,
                             pc) == kStatusSuccess) {
      new_sp = sp;
      found = true;
    }
  }
  if (!found) {
    // The stack search from the prolog's frame size (32 bytes without one).
    uint64_t frame_size = 32;
    uint64_t lr_offset = 0;
    uint64_t prolog_address = 0;
    // The backward search stays inside the region of its start, so it never
    // reads across a region's end.
    std::shared_ptr<const CommittedRegion> scan_region;
    if (FindRegion(scan_address, regions, scan_region) == kStatusSuccess) {
      low_limit = scan_region->baseAddress;
    }
    if (FindArm64Prolog(process, scan_address, low_limit, read_memory, frame_size, prolog_address,
                        &lr_offset) != kStatusSuccess) {
      frame_size = 32;
      lr_offset = 0;
    }
    for (new_sp = (sp + frame_size + 15) & ~uint64_t{15}; new_sp < stack_base; new_sp += 16) {
      const uint64_t slot = new_sp - frame_size + lr_offset + 8;
      if (new_sp % 16 != 0 || new_sp < stack_limit || slot < stack_limit || slot >= stack_base ||
          slot + 8 > stack_base) {
        continue;
      }
      uint64_t saved = 0;
      uint32_t got = 0;
      if (!Read(process, read_memory, slot, &saved, 8, &got) || got != 8) continue;
      value = ToUserAddress(saved);
      if (IsValidReturnAddress(process, system_info, stack_bounds, regions, read_memory, new_sp,
                               value, pc) == kStatusSuccess) {
        found = true;
        break;
      }
    }
  }
  if (!found) return NotFound(stack_frame);
  context->Sp = new_sp;
  context->Pc = ToUserAddress(value);
  stack_frame->AddrStack.Offset = new_sp;
  stack_frame->AddrPC.Offset = context->Pc;
  TK_LOG(kLogDebug, "[ARM64 Frame found] Sp=%p Pc=%p", reinterpret_cast<void*>(new_sp),
         reinterpret_cast<void*>(context->Pc));
  return kStatusSuccess;
}

}  // namespace StealthCallStack
