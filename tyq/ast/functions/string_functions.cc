/*
 * Types and compiles case folding, string length and the two-operand string tests into stack
 * instructions. Each Compile emits its operands first and its own instruction last, and adds one
 * to the emitted count for every instruction it appends itself, so the count stays in step with
 * the program. The case-insensitive tests borrow CaseFold as a wrapper that exists only while they
 * compile.
 */
#include "tyq/ast/functions/string_functions.h"

#include "core/logging/unit_trace.h"
#include "tyq/ast/operands/constant.h"
#include "tyq/util/string_utils.h"

namespace TyqLib::Ast {
namespace {

constexpr const char* kUnit = "Ast_StringFunctions";

}  // namespace

NimboStatus CaseFold::Compile(VM::Program& program, uint64_t& emitted, bool) {
  // A constant is folded now and costs one push at run time: "ABC" becomes a push of the interned
  // "abc", with no fold instruction. Any other operand is folded when the program runs.
  if (auto* constant = dynamic_cast<String*>(operand.get())) {
    std::string text;
    TK_UNIT_RETURN_IF_ERROR(kUnit, constant->GetString(text));
    const std::string folded =
        asciiOnly ? StringUtils::AsciiLower(text) : StringUtils::FoldCase(text);
    uint16_t index = 0;
    TK_UNIT_RETURN_IF_ERROR(kUnit, InternString(program, folded, index));
    program.Append(VM::PushString, index);
    ++emitted;
    return kStatusSuccess;
  }
  TK_UNIT_RETURN_IF_ERROR(kUnit, operand->Compile(program, emitted, false));
  program.Append(asciiOnly ? VM::AsciiLower : VM::FoldCase, 0);
  ++emitted;
  return kStatusSuccess;
}

NimboStatus CaseFold::ComputeType(Types::TypeInfo& type) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, operand->ExpectType(Types::TypeInfo(Types::String), true));
  type = Types::TypeInfo(Types::String);
  return kStatusSuccess;
}

NimboStatus StringLength::Compile(VM::Program& program, uint64_t& emitted, bool) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, operand->Compile(program, emitted, false));
  program.Append(byteCount ? VM::ByteCount : VM::CharCount, 0);
  ++emitted;
  return kStatusSuccess;
}

NimboStatus StringLength::ComputeType(Types::TypeInfo& type) {
  Types::TypeInfo operand_type;
  TK_UNIT_RETURN_IF_ERROR(kUnit, operand->GetType(operand_type));
  // A null operand is accepted beside a string, and the result is typed as an unsigned integer
  // either way.
  if (!operand_type.IsNull() && !operand_type.IsPrimitive(Types::String)) {
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  type = Types::TypeInfo(Types::UnsignedInteger);
  return kStatusSuccess;
}

NimboStatus BinaryStringComparison::Compile(VM::Program& program, uint64_t& emitted, bool) {
  if (caseSensitive) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, left->Compile(program, emitted, false));
    TK_UNIT_RETURN_IF_ERROR(kUnit, right->Compile(program, emitted, false));
  } else {
    // The wrappers can live on the stack because CaseFold::Compile needs no earlier typing of the
    // wrapper and the program receives only instructions. Both sides must be folded alike, or
    // equal texts in different case would not compare equal.
    CaseFold folded_left(left->location, left, false);
    CaseFold folded_right(right->location, right, false);
    TK_UNIT_RETURN_IF_ERROR(kUnit, folded_left.Compile(program, emitted, false));
    TK_UNIT_RETURN_IF_ERROR(kUnit, folded_right.Compile(program, emitted, false));
  }
  program.Append(GetOpcode(), 0);
  ++emitted;
  return kStatusSuccess;
}

NimboStatus BinaryStringComparison::ComputeType(Types::TypeInfo& type) {
  const Types::TypeInfo string(Types::String);
  TK_UNIT_RETURN_IF_ERROR(kUnit, left->ExpectType(string, true));
  TK_UNIT_RETURN_IF_ERROR(kUnit, right->ExpectType(string, true));
  type = Types::TypeInfo(Types::Boolean);
  return kStatusSuccess;
}

}  // namespace TyqLib::Ast
