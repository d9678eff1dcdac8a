#include "protections/memory/thread_monitor/trampoline_follower.h"

#include "core/logging/logging.h"
#include "events/arm64/arm64_instruction.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/process_machine.h"
#include "winemu/processes/processes.h"

namespace ThreadMonitor {
namespace {

constexpr uint32_t kExecuteMask = 0x10 | 0x20 | 0x40 | 0x80;

uint64_t ReadRegister(const winemu::ARM64_NT_CONTEXT& ctx, int number) {
  if (number < 29) return ctx.X[number];
  return number == 29 ? ctx.Fp : ctx.Lr;
}

void WriteRegister(winemu::ARM64_NT_CONTEXT& ctx, int number, uint64_t value) {
  if (number < 29) {
    ctx.X[number] = value;
  } else if (number == 29) {
    ctx.Fp = value;
  } else {
    ctx.Lr = value;
  }
}

bool IsSp(Arm64Register reg) { return reg == Arm64Register::Sp || reg == Arm64Register::Wsp; }

// The value of a source that may be SP; false for another non-register.
bool ReadSource(const winemu::ARM64_NT_CONTEXT& ctx, Arm64Register reg, uint64_t& out) {
  if (IsSp(reg)) {
    out = ctx.Sp;
    return true;
  }
  const int number = RegisterNumber(static_cast<uint8_t>(reg));
  if (number < 0) return false;
  out = ReadRegister(ctx, number);
  return true;
}

bool WriteDestination(winemu::ARM64_NT_CONTEXT& ctx, Arm64Register reg, uint64_t value,
                      bool allow_sp) {
  if (allow_sp && IsSp(reg)) {
    ctx.Sp = value;
    return true;
  }
  const int number = RegisterNumber(static_cast<uint8_t>(reg));
  if (number < 0) return false;
  WriteRegister(ctx, number, value);
  return true;
}

bool IsReg(const Arm64Instruction& ins, int i) {
  return ins.operands[i].type == Arm64OperandType::Register;
}
bool IsImm(const Arm64Instruction& ins, int i) {
  return ins.operands[i].type == Arm64OperandType::Immediate;
}

// Emulates one instruction; false when it is not one of the emulated forms.
bool EmulateOne(const Arm64Instruction& ins, winemu::ARM64_NT_CONTEXT& ctx) {
  const uint64_t pc = ctx.Pc;
  uint64_t result = 0;
  Arm64Register dest = Arm64Register::None;
  bool allow_sp = false;
  switch (ins.mnemonic) {
    case kArm64Nop:
      return true;
    case kArm64Movz:
    case kArm64Movk:
    case kArm64Movn: {
      if (ins.operandCount != 2 || !IsReg(ins, 0) || !IsImm(ins, 1)) return false;
      dest = ins.operands[0].reg;
      const uint64_t imm = static_cast<uint64_t>(ins.operands[1].imm);
      if (ins.mnemonic == kArm64Movz) {
        result = imm;
      } else if (ins.mnemonic == kArm64Movn) {
        result = ins.is64 ? ~imm : (~imm & 0xFFFFFFFFull);
      } else {
        uint64_t current = 0;
        const int number = RegisterNumber(static_cast<uint8_t>(dest));
        if (number < 0) return false;
        current = ReadRegister(ctx, number);
        const uint32_t hw = (ins.raw >> 21) & 0x3;
        result = (current & ~(0xFFFFull << (16 * hw))) | imm;
      }
      break;
    }
    case kArm64AddImm:
    case kArm64SubImm: {
      if (ins.operandCount != 3 || !IsReg(ins, 0) || !IsReg(ins, 1) || !IsImm(ins, 2)) return false;
      uint64_t source = 0;
      if (!ReadSource(ctx, ins.operands[1].reg, source)) return false;
      const uint64_t imm = static_cast<uint64_t>(ins.operands[2].imm);
      result = ins.mnemonic == kArm64AddImm ? source + imm : source - imm;
      dest = ins.operands[0].reg;
      allow_sp = true;
      break;
    }
    case kArm64Adrp:
    case kArm64Adr: {
      if (ins.operandCount != 2 || !IsReg(ins, 0) || !IsImm(ins, 1) ||
          ins.operands[1].immPcRelative == 0)
        return false;
      const uint64_t base = ins.mnemonic == kArm64Adrp ? (pc & ~0xFFFull) : pc;
      result = base + static_cast<uint64_t>(ins.operands[1].imm);
      dest = ins.operands[0].reg;
      break;
    }
    case kArm64OrrReg: {
      if (ins.operandCount != 3 || !IsReg(ins, 0) || !IsReg(ins, 1) || !IsReg(ins, 2)) return false;
      const Arm64Register first = ins.operands[1].reg;
      if (first != Arm64Register::Xzr && first != Arm64Register::Wzr) return false;
      if (((ins.raw >> 22) & 0x3) != 0 || ((ins.raw >> 10) & 0x3F) != 0) return false;
      const int number = RegisterNumber(static_cast<uint8_t>(ins.operands[2].reg));
      if (number < 0) return false;
      result = ReadRegister(ctx, number);
      dest = ins.operands[0].reg;
      break;
    }
    default:
      return false;
  }
  if (!ins.is64) result &= 0xFFFFFFFFull;
  return WriteDestination(ctx, dest, result, allow_sp);
}

}  // namespace

int RegisterNumber(uint8_t register_id) {
  if (register_id <= 30) return register_id;
  if (register_id >= 64 && register_id <= 94) return register_id - 64;
  return -1;
}

NimboStatus EmulateArm64Branch(ShellcodeAssemblyNormalizer::DecodeContext& context,
                               uint64_t address, uint8_t depth, const uint8_t* bytes, size_t length,
                               PendingThread& thread) {
  if (thread.isWow64 || context.x86Mode) return kStatusNotSupported;
  winemu::ARM64_NT_CONTEXT& ctx = thread.emulationContext;
  ctx.Pc = address;
  size_t offset = 0;
  Arm64Instruction ins;
  bool decoded = false;
  while (offset + 4 <= length) {
    decoded = Arm64Decode(bytes + offset, length - offset, ins);
    if (!decoded || !EmulateOne(ins, ctx)) break;
    ctx.Pc += 4;
    offset += 4;
  }
  if (!decoded || offset + 4 > length) return kStatusSuccess;
  const uint64_t here = address + offset;
  uint64_t target = 0;
  if (ins.mnemonic == kArm64B && ins.operandCount >= 1 && IsImm(ins, 0) &&
      ins.operands[0].immPcRelative != 0) {
    target = here + static_cast<uint64_t>(ins.operands[0].imm);
  } else if (ins.mnemonic == kArm64Br && ins.operandCount >= 1 && IsReg(ins, 0)) {
    const int number = RegisterNumber(static_cast<uint8_t>(ins.operands[0].reg));
    if (number < 0) return kStatusSuccess;
    target = ReadRegister(ctx, number);
  } else if (ins.mnemonic == kArm64Ret) {
    int number = -1;
    if (ins.operandCount >= 1 && IsReg(ins, 0))
      number = RegisterNumber(static_cast<uint8_t>(ins.operands[0].reg));
    target = number >= 0 ? ReadRegister(ctx, number) : ctx.Lr;
  } else {
    return kStatusSuccess;
  }
  ctx.Pc = target;
  const NimboStatus status =
      ReadAndFollow(context, target, static_cast<uint8_t>(depth - 1), thread);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus ReadAndFollow(ShellcodeAssemblyNormalizer::DecodeContext& context, uint64_t address,
                          uint8_t depth, PendingThread& thread) {
  uint8_t bytes[kTrampolineReadSize] = {};
  size_t read = 0;
  if (!winemu::ReadProcessMemory(thread.m_hProcess, address, bytes, sizeof(bytes), &read) ||
      read != sizeof(bytes))
    return kStatusInvalidParameter;
  thread.finalAddress = address;
  NimboStatus status =
      depth == 0 ? kStatusExceededTheRecursionLimit
                 : EmulateArm64Branch(context, address, depth, bytes, sizeof(bytes), thread);
  winemu::MEMORY_BASIC_INFORMATION info{};
  if (winemu::VirtualQueryEx(thread.m_hProcess, thread.finalAddress, &info, sizeof(info)) != 0 &&
      info.State == winemu::MEM_COMMIT && info.Type != winemu::MEM_IMAGE &&
      (info.Protect & kExecuteMask) != 0)
    status = kStatusSuccess;
  return status;
}

NimboStatus FollowTrampoline(uint64_t start_address, PendingThread& thread) {
  if (thread.isWow64) {
    TK_LOG(kLogDebug,
           "Skipping shellcode entrypoint analysis on ARM64 for WoW64 x86 process pid=%u start=%p",
           thread.pid, reinterpret_cast<void*>(start_address));
    TK_TRACE_CLEANUP(kStatusNotSupported);
    return kStatusNotSupported;
  }
  winemu::PROCESS_MACHINE_INFORMATION machine{};
  if (!winemu::GetProcessInformation(thread.m_hProcess, winemu::ProcessMachineTypeInfo, &machine,
                                     sizeof(machine))) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return kStatusExternalFailure;
  }
  if (machine.ProcessMachine == winemu::IMAGE_FILE_MACHINE_AMD64) {
    TK_LOG(kLogDebug,
           "Skipping shellcode entrypoint analysis on ARM64 for emulated AMD64 process pid=%u "
           "start=%p",
           thread.pid, reinterpret_cast<void*>(start_address));
    TK_TRACE_CLEANUP(kStatusNotSupported);
    return kStatusNotSupported;
  }
  if (machine.ProcessMachine != winemu::IMAGE_FILE_MACHINE_ARM64) {
    TK_LOG(kLogDebug,
           "Skipping shellcode entrypoint analysis on ARM64 for unsupported machine=0x%x pid=%u "
           "start=%p",
           machine.ProcessMachine, thread.pid, reinterpret_cast<void*>(start_address));
    TK_TRACE_CLEANUP(kStatusNotSupported);
    return kStatusNotSupported;
  }
  ShellcodeAssemblyNormalizer::DecodeContext context;
  NimboStatus status = ShellcodeAssemblyNormalizer::InitContext(
      context, ShellcodeAssemblyNormalizer::kArchitectureArm64, false);
  if (status != kStatusSuccess) return status;
  status = ReadAndFollow(context, start_address, kTrampolineDepth, thread);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace ThreadMonitor
