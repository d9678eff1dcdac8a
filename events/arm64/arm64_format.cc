// The A64 text printer; see arm64_format.h.
#include "events/arm64/arm64_format.h"

#include "core/logging/logging.h"

namespace Arm64Format {
namespace {

constexpr const char* kUnit = "Arm64Format";

#define ARM64_FORMAT_LOG(fmt, ...)                                                       \
  do {                                                                                   \
    if (::Logging::IsLevelEnabled(kLogDebug)) {                                          \
      ::Logging::LogMessage(kLogDebug, kUnit, __LINE__, "%s:%u " fmt, kUnit,             \
                            static_cast<unsigned>(__LINE__) __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                    \
  } while (0)

struct MnemonicText {
  uint16_t value;
  const char* text;
};
constexpr MnemonicText kMnemonics[] = {
    {0, "???"},   {1, "b"},     {2, "bl"},   {3, "br"},    {4, "blr"},   {5, "ret"},  {6, "b"},
    {7, "cbz"},   {8, "cbnz"},  {9, "tbz"},  {10, "tbnz"}, {11, "svc"},  {12, "nop"}, {13, "movz"},
    {14, "movk"}, {15, "movn"}, {16, "add"}, {17, "sub"},  {18, "adrp"}, {19, "adr"}, {20, "add"},
    {21, "sub"},  {22, "orr"},  {23, "orn"}, {24, "stp"},  {25, "ldp"},  {26, "str"}, {27, "ldr"},
    {28, "stur"}, {29, "ldur"}, {30, "str"}, {31, "ldr"},  {32, "str"},  {33, "ldr"},
};
static_assert(sizeof(kMnemonics) / sizeof(kMnemonics[0]) == kArm64MnemonicCount);

struct CodeText {
  uint8_t value;
  const char* text;
};
constexpr CodeText kConditions[] = {
    {0, "eq"}, {1, "ne"}, {2, "cs"},  {3, "cc"},  {4, "mi"},  {5, "pl"},  {6, "vs"},  {7, "vc"},
    {8, "hi"}, {9, "ls"}, {10, "ge"}, {11, "lt"}, {12, "gt"}, {13, "le"}, {14, "al"}, {15, "nv"},
};
constexpr CodeText kRegisters[] = {
    {0, "x0"},   {1, "x1"},   {2, "x2"},   {3, "x3"},   {4, "x4"},   {5, "x5"},   {6, "x6"},
    {7, "x7"},   {8, "x8"},   {9, "x9"},   {10, "x10"}, {11, "x11"}, {12, "x12"}, {13, "x13"},
    {14, "x14"}, {15, "x15"}, {16, "x16"}, {17, "x17"}, {18, "x18"}, {19, "x19"}, {20, "x20"},
    {21, "x21"}, {22, "x22"}, {23, "x23"}, {24, "x24"}, {25, "x25"}, {26, "x26"}, {27, "x27"},
    {28, "x28"}, {29, "x29"}, {30, "x30"}, {32, "sp"},  {33, "xzr"}, {64, "w0"},  {65, "w1"},
    {66, "w2"},  {67, "w3"},  {68, "w4"},  {69, "w5"},  {70, "w6"},  {71, "w7"},  {72, "w8"},
    {73, "w9"},  {74, "w10"}, {75, "w11"}, {76, "w12"}, {77, "w13"}, {78, "w14"}, {79, "w15"},
    {80, "w16"}, {81, "w17"}, {82, "w18"}, {83, "w19"}, {84, "w20"}, {85, "w21"}, {86, "w22"},
    {87, "w23"}, {88, "w24"}, {89, "w25"}, {90, "w26"}, {91, "w27"}, {92, "w28"}, {93, "w29"},
    {94, "w30"}, {96, "wsp"}, {97, "wzr"},
};
static_assert(sizeof(kRegisters) / sizeof(kRegisters[0]) == 66);

template <typename Entry, size_t N>
const char* Lookup(const Entry (&table)[N], unsigned value) {
  for (const Entry& entry : table) {
    if (entry.value == value) return entry.text;
  }
  return nullptr;
}

// The register table indexed by value (built from it at compile time), so
// the hot path of every operand is one load; 0 marks a value with no entry.
struct RegisterIndex {
  uint8_t slot[256] = {};  // 1 + position in kRegisters
  uint8_t length[sizeof(kRegisters) / sizeof(kRegisters[0])] = {};
  constexpr RegisterIndex() {
    for (size_t i = 0; i < sizeof(kRegisters) / sizeof(kRegisters[0]); ++i) {
      slot[kRegisters[i].value] = static_cast<uint8_t>(i + 1);
      size_t n = 0;
      while (kRegisters[i].text[n] != 0) ++n;
      length[i] = static_cast<uint8_t>(n);
    }
  }
};
constexpr RegisterIndex kRegisterIndex;

NimboStatus NotFound(const char* kind, unsigned value) {
  ARM64_FORMAT_LOG("Unknown ARM64 %s value (%u)", kind, value);
  return kStatusNotFound;
}

// Appends the lower-case hexadecimal digits of value, without leading zeros.
NimboStatus AppendHex(std::string& text, uint64_t value) {
  char scratch[32];
  size_t at = sizeof(scratch);
  do {
    if (at == 0) return kStatusOverflowDetected;
    scratch[--at] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  text.append(scratch + at, sizeof(scratch) - at);
  return kStatusSuccess;
}

bool IsZeroRegister(Arm64Register reg) {
  return reg == Arm64Register::Xzr || reg == Arm64Register::Wzr;
}

}  // namespace

NimboStatus FormatRegister(std::string& text, Arm64Register reg) {
  const unsigned slot = kRegisterIndex.slot[static_cast<uint8_t>(reg)];
  if (slot == 0) return NotFound("register", static_cast<unsigned>(reg));
  text.append(kRegisters[slot - 1].text, kRegisterIndex.length[slot - 1]);
  return kStatusSuccess;
}

NimboStatus FormatImmediate(std::string& text, int64_t value, bool is_signed) {
  if (is_signed && value < 0) {
    text.append("-#0x");
    return AppendHex(text, uint64_t{0} - static_cast<uint64_t>(value));
  }
  text.append("#0x");
  return AppendHex(text, static_cast<uint64_t>(value));
}

NimboStatus FormatMemoryOperand(std::string& text, const Arm64Operand& op) {
  text.push_back('[');
  NimboStatus status = FormatRegister(text, op.base);
  if (status != kStatusSuccess) return status;
  switch (op.mode) {
    case Arm64IndexMode::Offset:
    case Arm64IndexMode::PreIndex:
      if (op.disp != 0) {
        text.append(", ");
        status = FormatImmediate(text, op.disp, true);
        if (status != kStatusSuccess) return status;
      }
      text.append(op.mode == Arm64IndexMode::Offset ? "]" : "]!");
      return kStatusSuccess;
    case Arm64IndexMode::PostIndex:
      text.append("], ");
      return FormatImmediate(text, op.disp, true);
  }
  ARM64_FORMAT_LOG("Unsupported ARM64 memory index mode (%u)", static_cast<unsigned>(op.mode));
  return kStatusInvalidOrUnpermittedStateEncountered;
}

NimboStatus FormatInstruction(const Arm64Instruction& ins, uint64_t address, std::string& text) {
  text.clear();
  text.reserve(128);
  if (ins.mnemonic == kArm64Invalid) {
    ARM64_FORMAT_LOG("Refusing to format unknown ARM64 instruction (raw=0x%08x)", ins.raw);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  if ((ins.mnemonic == kArm64OrrReg || ins.mnemonic == kArm64OrnReg) && ins.operandCount == 3 &&
      ins.operands[0].type == Arm64OperandType::Register &&
      ins.operands[1].type == Arm64OperandType::Register &&
      ins.operands[2].type == Arm64OperandType::Register && IsZeroRegister(ins.operands[1].reg) &&
      ((ins.raw >> 22) & 0x3) == 0 && ((ins.raw >> 10) & 0x3F) == 0) {
    text.append(ins.mnemonic == kArm64OrrReg ? "mov " : "mvn ");
    NimboStatus status = FormatRegister(text, ins.operands[0].reg);
    if (status != kStatusSuccess) return status;
    text.append(", ");
    return FormatRegister(text, ins.operands[2].reg);
  }
  const char* name = Lookup(kMnemonics, ins.mnemonic);
  if (name == nullptr) return NotFound("mnemonic", ins.mnemonic);
  text.append(name);
  if (ins.mnemonic == kArm64BCond) {
    const char* condition = Lookup(kConditions, ins.condition);
    if (condition == nullptr) return NotFound("condition", ins.condition);
    text.push_back('.');
    text.append(condition);
  }
  if (ins.operandCount == 0) return kStatusSuccess;
  if (ins.operandCount > 4) {
    ARM64_FORMAT_LOG("ARM64 instruction has too many operands (%u)",
                     static_cast<unsigned>(ins.operandCount));
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  text.push_back(' ');
  for (unsigned i = 0; i < ins.operandCount; ++i) {
    if (i != 0) text.append(", ");
    const Arm64Operand& op = ins.operands[i];
    NimboStatus status = kStatusSuccess;
    switch (op.type) {
      case Arm64OperandType::Register:
        status = FormatRegister(text, op.reg);
        break;
      case Arm64OperandType::Immediate:
        if (op.immPcRelative != 0) {
          const uint64_t base = ins.mnemonic == kArm64Adrp ? (address & ~uint64_t{0xFFF}) : address;
          text.append("#0x");
          status = AppendHex(text, base + static_cast<uint64_t>(op.imm));
        } else {
          status = FormatImmediate(text, op.imm, op.immSigned != 0);
        }
        break;
      case Arm64OperandType::Memory:
        status = FormatMemoryOperand(text, op);
        break;
      default:
        ARM64_FORMAT_LOG("Unsupported ARM64 operand type (%u) at index %u",
                         static_cast<unsigned>(op.type), i);
        return kStatusInvalidOrUnpermittedStateEncountered;
    }
    if (status != kStatusSuccess) return status;
  }
  return kStatusSuccess;
}

}  // namespace Arm64Format
