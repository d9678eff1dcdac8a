// One line of assembly text for a decoded A64 instruction. The text is the
// input of the shellcode normalisation of memory protection, which hashes
// it, so every character (the "#0x" immediates, "-#0x" for negative signed
// ones, the mov/mvn aliases) is fixed and must not change.
//
// Failures are logged at debug level under the unit "Arm64Format" and leave
// the text written so far in place for the caller to discard.
// Thread-safety: constant tables only; any thread may call.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "events/arm64/arm64_instruction.h"

namespace Arm64Format {

// Empties `text` and writes the instruction; `address` is where the
// instruction stands (used for PC-relative operands only).
// kStatusInvalidOrUnpermittedStateEncountered for an unrecognised word, more than four
// operands, or an operand of no known type; kStatusNotFound for a value no table
// knows.
[[nodiscard]] NimboStatus FormatInstruction(const Arm64Instruction& ins, uint64_t address,
                                            std::string& text);
// Appends the register's text; kStatusNotFound for a value that names none.
[[nodiscard]] NimboStatus FormatRegister(std::string& text, Arm64Register reg);
// Appends "#0x<hex>", or "-#0x<magnitude>" for a negative signed value.
[[nodiscard]] NimboStatus FormatImmediate(std::string& text, int64_t value, bool is_signed);
// Appends "[base]", "[base, #d]", "[base, #d]!" or "[base], #d".
[[nodiscard]] NimboStatus FormatMemoryOperand(std::string& text, const Arm64Operand& op);

}  // namespace Arm64Format
