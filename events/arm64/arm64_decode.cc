// A fixed chain of mask-and-compare tests over one instruction word; see
// arm64_instruction.h.
#include <cstring>

#include "events/arm64/arm64_instruction.h"

namespace {

constexpr uint8_t kXRegisters[31] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                     16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
constexpr uint8_t kWRegisters[31] = {64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79,
                                     80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94};

// Register number n (0-31) in the zero form (31 is xzr/wzr).
inline Arm64Register ZeroForm(uint32_t n, bool is64) {
  if (n < 31) return static_cast<Arm64Register>(is64 ? kXRegisters[n] : kWRegisters[n]);
  return is64 ? Arm64Register::Xzr : Arm64Register::Wzr;
}

// The stack form (31 is sp/wsp).
inline Arm64Register StackForm(uint32_t n, bool is64) {
  if (n < 31) return static_cast<Arm64Register>(is64 ? kXRegisters[n] : kWRegisters[n]);
  return is64 ? Arm64Register::Sp : Arm64Register::Wsp;
}

// Sign extension of the low `bits` bits of `value`.
inline int64_t SignExtend(uint64_t value, unsigned bits) {
  const uint64_t sign = uint64_t{1} << (bits - 1);
  value &= (sign << 1) - 1;
  return static_cast<int64_t>((value ^ sign) - sign);
}

inline void AddRegister(Arm64Instruction& out, Arm64Register reg) {
  Arm64Operand& op = out.operands[out.operandCount++];
  op.type = Arm64OperandType::Register;
  op.reg = reg;
}

inline void AddImmediate(Arm64Instruction& out, int64_t value, bool pc_relative) {
  Arm64Operand& op = out.operands[out.operandCount++];
  op.type = Arm64OperandType::Immediate;
  op.imm = value;
  op.immSigned = pc_relative ? 1 : 0;
  op.immPcRelative = pc_relative ? 1 : 0;
}

inline void AddMemory(Arm64Instruction& out, Arm64Register base, int64_t disp,
                      Arm64IndexMode mode) {
  Arm64Operand& op = out.operands[out.operandCount++];
  op.type = Arm64OperandType::Memory;
  op.base = base;
  op.disp = disp;
  op.mode = mode;
}

inline uint32_t Bits(uint32_t w, unsigned low, unsigned count) {
  return (w >> low) & ((1u << count) - 1);
}

// The empty record, copied from constant memory (a record built on the
// stack with narrow stores and copied with wide loads stalls the copy).
constexpr Arm64Instruction kEmpty{};

bool DecodeWord(uint32_t w, Arm64Instruction& out) {
  const bool sf = (w >> 31) != 0;
  const uint32_t rd = Bits(w, 0, 5);
  const uint32_t rn = Bits(w, 5, 5);
  const uint32_t rt2 = Bits(w, 10, 5);
  const uint32_t rm = Bits(w, 16, 5);

  if (w == 0xD503201Fu) {
    out.mnemonic = kArm64Nop;
    return true;
  }
  if ((w & 0xFFE0001Fu) == 0xD4000001u) {
    out.mnemonic = kArm64Svc;
    AddImmediate(out, Bits(w, 5, 16), false);
    return true;
  }
  if ((w & 0x7C000000u) == 0x14000000u) {
    out.mnemonic = sf ? kArm64Bl : kArm64B;
    AddImmediate(out, SignExtend(Bits(w, 0, 26), 26) * 4, true);
    out.isBranch = 1;
    return true;
  }
  if ((w & 0xFF000010u) == 0x54000000u) {
    out.mnemonic = kArm64BCond;
    out.condition = static_cast<Arm64Condition>(Bits(w, 0, 4));
    AddImmediate(out, SignExtend(Bits(w, 5, 19), 19) * 4, true);
    out.isBranch = 1;
    out.isConditional = 1;
    return true;
  }
  if ((w & 0x7E000000u) == 0x34000000u) {
    out.mnemonic = (w & (1u << 24)) != 0 ? kArm64Cbnz : kArm64Cbz;
    out.is64 = sf ? 1 : 0;
    AddRegister(out, ZeroForm(rd, sf));
    AddImmediate(out, SignExtend(Bits(w, 5, 19), 19) * 4, true);
    out.isBranch = 1;
    out.isConditional = 1;
    return true;
  }
  if ((w & 0x7E000000u) == 0x36000000u) {
    out.mnemonic = (w & (1u << 24)) != 0 ? kArm64Tbnz : kArm64Tbz;
    out.is64 = sf ? 1 : 0;
    AddRegister(out, ZeroForm(rd, sf));
    AddImmediate(out, (sf ? 32 : 0) + Bits(w, 19, 5), false);
    AddImmediate(out, SignExtend(Bits(w, 5, 14), 14) * 4, true);
    out.isBranch = 1;
    out.isConditional = 1;
    return true;
  }
  {
    const uint32_t plain = w & ~(0x1Fu << 5);
    uint16_t mnemonic = kArm64Invalid;
    if (plain == 0xD61F0000u) mnemonic = kArm64Br;
    if (plain == 0xD63F0000u) mnemonic = kArm64Blr;
    if (plain == 0xD65F0000u) mnemonic = kArm64Ret;
    if (mnemonic != kArm64Invalid) {
      out.mnemonic = mnemonic;
      AddRegister(out, ZeroForm(rn, true));
      out.isBranch = 1;
      return true;
    }
  }
  if ((w & 0x1F000000u) == 0x10000000u) {
    out.mnemonic = sf ? kArm64Adrp : kArm64Adr;
    AddRegister(out, ZeroForm(rd, true));
    const uint64_t value = (uint64_t{Bits(w, 5, 19)} << 2) | Bits(w, 29, 2);
    int64_t offset = SignExtend(value, 21);
    if (sf) offset *= 4096;
    AddImmediate(out, offset, true);
    return true;
  }
  if ((w & 0x1F000000u) == 0x11000000u) {
    if ((w & (1u << 29)) != 0) return false;
    out.mnemonic = (w & (1u << 30)) != 0 ? kArm64SubImm : kArm64AddImm;
    out.is64 = sf ? 1 : 0;
    AddRegister(out, StackForm(rd, sf));
    AddRegister(out, StackForm(rn, sf));
    uint64_t imm = Bits(w, 10, 12);
    if ((w & (1u << 22)) != 0) imm <<= 12;
    AddImmediate(out, static_cast<int64_t>(imm), false);
    return true;
  }
  if ((w & 0x1F800000u) == 0x12800000u) {
    const uint32_t hw = Bits(w, 21, 2);
    if (!sf && hw >= 2) return false;
    switch (Bits(w, 29, 2)) {
      case 0:
        out.mnemonic = kArm64Movn;
        break;
      case 2:
        out.mnemonic = kArm64Movz;
        break;
      case 3:
        out.mnemonic = kArm64Movk;
        break;
      default:
        return false;
    }
    out.is64 = sf ? 1 : 0;
    AddRegister(out, ZeroForm(rd, sf));
    AddImmediate(out, static_cast<int64_t>(uint64_t{Bits(w, 5, 16)} << (16 * hw)), false);
    return true;
  }
  if ((w & 0x3A000000u) == 0x28000000u && (w & (1u << 26)) == 0) {
    const uint32_t opc = Bits(w, 30, 2);
    if (opc != 0 && opc != 2) return false;
    Arm64IndexMode mode;
    switch (Bits(w, 23, 2)) {
      case 1:
        mode = Arm64IndexMode::PostIndex;
        break;
      case 2:
        mode = Arm64IndexMode::Offset;
        break;
      case 3:
        mode = Arm64IndexMode::PreIndex;
        break;
      default:
        return false;
    }
    const bool is64 = opc == 2;
    out.mnemonic = (w & (1u << 22)) != 0 ? kArm64Ldp : kArm64Stp;
    out.is64 = is64 ? 1 : 0;
    AddRegister(out, ZeroForm(rd, is64));
    AddRegister(out, ZeroForm(rt2, is64));
    AddMemory(out, StackForm(rn, true), SignExtend(Bits(w, 15, 7), 7) * (is64 ? 8 : 4), mode);
    return true;
  }
  if ((w & 0x3B000000u) == 0x39000000u) {
    const uint32_t size = Bits(w, 30, 2);
    const uint32_t opc = Bits(w, 22, 2);
    if ((w & (1u << 26)) != 0 || size < 2 || opc > 1) return false;
    const bool is64 = size == 3;
    out.mnemonic = opc == 1 ? kArm64LdrImm : kArm64StrImm;
    out.is64 = is64 ? 1 : 0;
    AddRegister(out, ZeroForm(rd, is64));
    AddMemory(out, StackForm(rn, true), static_cast<int64_t>(uint64_t{Bits(w, 10, 12)} << size),
              Arm64IndexMode::Offset);
    return true;
  }
  if ((w & 0x3B200000u) == 0x38000000u) {
    const uint32_t idx = Bits(w, 10, 2);
    if (idx != 2) {
      const uint32_t size = Bits(w, 30, 2);
      const uint32_t opc = Bits(w, 22, 2);
      if ((w & (1u << 26)) != 0 || size < 2 || opc > 1) return false;
      const bool load = opc == 1;
      Arm64IndexMode mode = Arm64IndexMode::Offset;
      if (idx == 0) {
        out.mnemonic = load ? kArm64Ldur : kArm64Stur;
      } else if (idx == 3) {
        out.mnemonic = load ? kArm64LdrPre : kArm64StrPre;
        mode = Arm64IndexMode::PreIndex;
      } else {
        out.mnemonic = load ? kArm64LdrPost : kArm64StrPost;
        mode = Arm64IndexMode::PostIndex;
      }
      const bool is64 = size == 3;
      out.is64 = is64 ? 1 : 0;
      AddRegister(out, ZeroForm(rd, is64));
      AddMemory(out, StackForm(rn, true), SignExtend(Bits(w, 12, 9), 9), mode);
      return true;
    }
  }
  if ((w & 0x1F200000u) == 0x0B000000u) {
    if ((w & (1u << 29)) != 0 || Bits(w, 22, 2) != 0 || Bits(w, 10, 6) != 0) return false;
    out.mnemonic = (w & (1u << 30)) != 0 ? kArm64SubReg : kArm64AddReg;
    out.is64 = sf ? 1 : 0;
    AddRegister(out, ZeroForm(rd, sf));
    AddRegister(out, ZeroForm(rn, sf));
    AddRegister(out, ZeroForm(rm, sf));
    return true;
  }
  if ((w & 0x1F000000u) == 0x0A000000u) {
    if (Bits(w, 29, 2) != 1 || Bits(w, 22, 2) != 0 || Bits(w, 10, 6) != 0) return false;
    out.mnemonic = (w & (1u << 21)) != 0 ? kArm64OrnReg : kArm64OrrReg;
    out.is64 = sf ? 1 : 0;
    AddRegister(out, ZeroForm(rd, sf));
    AddRegister(out, ZeroForm(rn, sf));
    AddRegister(out, ZeroForm(rm, sf));
    return true;
  }
  return false;
}

}  // namespace

bool Arm64Decode(const void* code, size_t length, Arm64Instruction& out) {
  out = kEmpty;
  if (code == nullptr || length < 4) return false;
  const auto* bytes = static_cast<const uint8_t*>(code);
  const uint32_t w = uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
                     (uint32_t{bytes[3]} << 24);
  out.raw = w;
  if (DecodeWord(w, out)) return true;
  // A rejected word keeps nothing of a partial fill but its raw value.
  out = kEmpty;
  out.raw = w;
  return false;
}
