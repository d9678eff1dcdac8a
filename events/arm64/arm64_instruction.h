// The instruction decoder of 64-bit Arm (A64) code read from other
// processes: it recognises the words the agent reasons about (branches and
// calls, the frame setup and teardown of prologs and epilogs, system calls,
// moves and address computations) and reports every other word as not
// recognised. The call-stack unwinder scans prologs and epilogs with it, the
// API-event builders test the word in front of a return address, and the
// formatter (arm64_format.h) prints what it decoded.
//
// Thread-safety: Arm64Decode is pure (it reads only its arguments, writes
// only its output and allocates nothing), so any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>

// A general register: 0-30 x0-x30, 32 sp, 33 xzr, 64-94 w0-w30, 96 wsp,
// 97 wzr, 255 none.
enum class Arm64Register : uint8_t {
  X0 = 0,
  X29 = 29,
  X30 = 30,
  Sp = 32,
  Xzr = 33,
  W0 = 64,
  W29 = 93,
  W30 = 94,
  Wsp = 96,
  Wzr = 97,
  None = 255,
};

enum class Arm64OperandType : uint8_t { None = 0, Register = 1, Immediate = 2, Memory = 3 };

enum class Arm64IndexMode : uint8_t { Offset = 0, PreIndex = 1, PostIndex = 2 };

// The architectural condition code 0-15; 14 (always) for every instruction
// without a condition.
using Arm64Condition = uint8_t;
inline constexpr Arm64Condition kArm64ConditionAlways = 14;

enum Arm64Mnemonic : uint16_t {
  kArm64Invalid = 0,
  kArm64B = 1,
  kArm64Bl = 2,
  kArm64Br = 3,
  kArm64Blr = 4,
  kArm64Ret = 5,
  kArm64BCond = 6,
  kArm64Cbz = 7,
  kArm64Cbnz = 8,
  kArm64Tbz = 9,
  kArm64Tbnz = 10,
  kArm64Svc = 11,
  kArm64Nop = 12,
  kArm64Movz = 13,
  kArm64Movk = 14,
  kArm64Movn = 15,
  kArm64AddImm = 16,
  kArm64SubImm = 17,
  kArm64Adrp = 18,
  kArm64Adr = 19,
  kArm64AddReg = 20,
  kArm64SubReg = 21,
  kArm64OrrReg = 22,
  kArm64OrnReg = 23,
  kArm64Stp = 24,
  kArm64Ldp = 25,
  kArm64StrImm = 26,
  kArm64LdrImm = 27,
  kArm64Stur = 28,
  kArm64Ldur = 29,
  kArm64StrPre = 30,
  kArm64LdrPre = 31,
  kArm64StrPost = 32,
  kArm64LdrPost = 33,
  kArm64MnemonicCount = 34,
};

struct Arm64Operand {
  Arm64OperandType type = Arm64OperandType::None;
  Arm64Register reg = Arm64Register::None;   // of a Register operand
  int64_t imm = 0;                           // of an Immediate operand
  uint8_t immSigned = 0;                     // a signed quantity (branch displacements, ADR/ADRP)
  uint8_t immPcRelative = 0;                 // a displacement from the instruction's own address
  Arm64Register base = Arm64Register::None;  // of a Memory operand
  int64_t disp = 0;                          // of a Memory operand, in bytes
  Arm64IndexMode mode = Arm64IndexMode::Offset;
};

struct Arm64Instruction {
  uint16_t mnemonic = kArm64Invalid;
  uint32_t raw = 0;
  uint8_t operandCount = 0;
  Arm64Operand operands[4];
  uint8_t is64 = 1;
  Arm64Condition condition = kArm64ConditionAlways;
  uint8_t isBranch = 0;       // every control transfer
  uint8_t isConditional = 0;  // B.cond, CBZ, CBNZ, TBZ, TBNZ
};

// Decodes the little-endian word at `code`. `out` is first reset to the
// empty record; null code or a length below 4 gives false with raw 0.
// Otherwise raw holds the word and the result says whether it was
// recognised (false leaves the empty record with raw set). Never reads past
// the first four bytes.
bool Arm64Decode(const void* code, size_t length, Arm64Instruction& out);

// Register helpers for the scanners: whether `reg` is x29/w29, x30/w30 or
// sp/wsp.
inline bool IsArm64FramePointer(Arm64Register reg) {
  return reg == Arm64Register::X29 || reg == Arm64Register::W29;
}
inline bool IsArm64LinkRegister(Arm64Register reg) {
  return reg == Arm64Register::X30 || reg == Arm64Register::W30;
}
inline bool IsArm64StackPointer(Arm64Register reg) {
  return reg == Arm64Register::Sp || reg == Arm64Register::Wsp;
}
