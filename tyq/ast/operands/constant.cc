/*
 * Turns literal nodes into push instructions and gives other nodes typed reads of their values at
 * compile time. Numbers travel as raw 64-bit patterns through the program's number pool and texts
 * through its string pool, while null and booleans need no pool and so cannot fail to compile. The
 * base getters refuse, and a literal class overrides just those whose kind it can supply.
 */
#include "tyq/ast/operands/constant.h"

#include <cstdio>
#include <cstring>

#include "core/logging/unit_trace.h"
#include "tyq/ast/pretty_printer.h"

namespace TyqLib::Ast {
namespace {

constexpr const char* kUnit = "Ast_Constant";

// Pools the bits before appending, so a full pool leaves no instruction and no raised count
// behind. The opcode carries the number's type, since the pooled pattern has none.
NimboStatus PushNumber(VM::Program& program, uint64_t bits, uint8_t opcode, uint64_t& emitted) {
  uint16_t index = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, program.AddNumber(bits, index));
  program.Append(opcode, index);
  ++emitted;
  return kStatusSuccess;
}

// Copies the representation instead of converting the value: an int64_t of -1 becomes 64 one bits.
// The assertion rejects types that are not eight bytes wide.
template <typename T>
uint64_t Bits(T value) {
  uint64_t bits = 0;
  static_assert(sizeof(T) == sizeof(bits));
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

}  // namespace

NimboStatus BaseConstant::GetString(std::string&) const {
  return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
}
NimboStatus BaseConstant::GetDouble(double&) const {
  return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
}
NimboStatus BaseConstant::GetSignedInteger(int64_t&) const {
  return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
}
NimboStatus BaseConstant::GetUnsignedInteger(uint64_t&) const {
  return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
}
NimboStatus BaseConstant::GetBoolean(bool&) const {
  return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
}

template <typename T, int K>
void Constant<T, K>::Print(PrettyPrinter& printer) {
  printer.PrintChildren(GetName(),
                        std::vector<std::pair<std::string, std::string>>{{"value", ValueText()}});
}

// Print is defined in this source file, not in the header, so each pair a literal class derives
// from must be instantiated here or linking fails.
template class Constant<bool, 0>;
template class Constant<double, 1>;
template class Constant<int64_t, 3>;
template class Constant<uint64_t, 4>;
template class Constant<std::string, 5>;

NimboStatus Null::Compile(VM::Program& program, uint64_t& emitted, bool) {
  program.Append(VM::PushNull, 0);
  ++emitted;
  return kStatusSuccess;
}

NimboStatus Null::ComputeType(Types::TypeInfo& type) {
  type = Types::TypeInfo(Types::Null);
  return kStatusSuccess;
}

NimboStatus Boolean::Compile(VM::Program& program, uint64_t& emitted, bool) {
  program.Append(VM::PushBool, value ? 1 : 0);
  ++emitted;
  return kStatusSuccess;
}
NimboStatus Boolean::GetBoolean(bool& out) const {
  out = value;
  return kStatusSuccess;
}

NimboStatus Double::Compile(VM::Program& program, uint64_t& emitted, bool) {
  return PushNumber(program, Bits(value), VM::PushDouble, emitted);
}
NimboStatus Double::GetDouble(double& out) const {
  out = value;
  return kStatusSuccess;
}
std::string Double::ValueText() const {
  // The first call only measures, and its result excludes the terminator. The second therefore
  // passes size + 1 and writes its terminator over the string's own. -0.25 gives "-0.250000", nine
  // characters.
  const int n = std::snprintf(nullptr, 0, "%f", value);
  std::string text(static_cast<size_t>(n), '\0');
  std::snprintf(text.data(), text.size() + 1, "%f", value);
  return text;
}

NimboStatus SignedInteger::Compile(VM::Program& program, uint64_t& emitted, bool) {
  return PushNumber(program, Bits(value), VM::PushSigned, emitted);
}
NimboStatus SignedInteger::GetSignedInteger(int64_t& out) const {
  out = value;
  return kStatusSuccess;
}
NimboStatus SignedInteger::GetDouble(double& out) const {
  out = static_cast<double>(value);
  return kStatusSuccess;
}

NimboStatus UnsignedInteger::Compile(VM::Program& program, uint64_t& emitted, bool) {
  return PushNumber(program, value, VM::PushUnsigned, emitted);
}
NimboStatus UnsignedInteger::GetUnsignedInteger(uint64_t& out) const {
  out = value;
  return kStatusSuccess;
}
NimboStatus UnsignedInteger::GetSignedInteger(int64_t& out) const {
  // Values above INT64_MAX come out negative: 2^64 - 1 reads as -1.
  out = static_cast<int64_t>(value);
  return kStatusSuccess;
}
NimboStatus UnsignedInteger::GetDouble(double& out) const {
  out = static_cast<double>(value);
  return kStatusSuccess;
}

NimboStatus String::Compile(VM::Program& program, uint64_t& emitted, bool) {
  uint16_t index = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, InternString(program, value, index));
  program.Append(VM::PushString, index);
  ++emitted;
  return kStatusSuccess;
}
NimboStatus String::GetString(std::string& out) const {
  out = value;
  return kStatusSuccess;
}
std::string String::ValueText() const {
  std::string text = "\"\"\"";
  // The unsigned loop variable keeps bytes from 0x80 up out of the printable range, so a two-byte
  // UTF-8 character prints as two dots.
  for (unsigned char c : value) text += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
  text += "\"\"\"";
  return text;
}

NimboStatus InternString(VM::Program& program, const std::string& text, uint16_t& index) {
  return program.InternString(text.data(), text.size(), index);
}

}  // namespace TyqLib::Ast
