/*
 * Works out the types of unary minus and the binary arithmetic nodes and turns them into typed
 * machine instructions. A binary node's ComputeType settles one type for the result,
 * GetOperandType reports that same type for the operands, and GetOpcode uses it to pick one of the
 * three codes the subclass fills in. Negate does without that table and appends its own
 * instruction.
 */
#include "tyq/ast/operators/arithmetic.h"

#include "core/logging/unit_trace.h"

namespace TyqLib::Ast {
namespace {

constexpr const char* kUnit = "Ast_Arithmetic";

}  // namespace

NimboStatus Negate::ComputeType(Types::TypeInfo& type) {
  Types::TypeInfo operand_type;
  TK_UNIT_RETURN_IF_ERROR(kUnit, operand->ExpectNumber(operand_type));
  // An unsigned operand becomes signed too, so the negation of unsigned 5 is typed signed.
  type = Types::TypeInfo(operand_type.IsPrimitive(Types::Double) ? Types::Double
                                                                 : Types::SignedInteger);
  return kStatusSuccess;
}

NimboStatus Negate::Compile(VM::Program& program, uint64_t& emitted, bool) {
  Types::TypeInfo own;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetType(own));
  if (!own.IsNumber() && !own.IsNull()) {
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  const bool is_double = own.IsPrimitive(Types::Double);
  const Types::TypeInfo target(is_double ? Types::Double : Types::SignedInteger);
  TK_UNIT_RETURN_IF_ERROR(kUnit, operand->CompileAs(program, target, emitted, false));
  program.Append(is_double ? VM::NegateDouble : VM::NegateSigned, 0);
  // Counts the one instruction appended here. An enclosing ArraySearch stores such counts as its
  // body length, so they must match the appended code.
  ++emitted;
  return kStatusSuccess;
}

NimboStatus ArithmeticBinaryFunction::ComputeType(Types::TypeInfo& type) {
  Types::TypeInfo a;
  Types::TypeInfo b;
  TK_UNIT_RETURN_IF_ERROR(kUnit, left->ExpectNumber(a));
  TK_UNIT_RETURN_IF_ERROR(kUnit, right->ExpectNumber(b));
  Types::PrimitiveType result = Types::UnsignedInteger;
  if (a.IsPrimitive(Types::Double) || b.IsPrimitive(Types::Double)) {
    result = Types::Double;
  } else if (a.IsPrimitive(Types::SignedInteger) || b.IsPrimitive(Types::SignedInteger)) {
    result = Types::SignedInteger;
  }
  // Applies to Subtract, where unsigned 3 - 5 is computed as signed and gives -2.
  if (result == Types::UnsignedInteger && NeverUnsigned()) result = Types::SignedInteger;
  type = Types::TypeInfo(result);
  return kStatusSuccess;
}

NimboStatus ArithmeticBinaryFunction::GetOperandType(Types::PrimitiveType& type) {
  Types::TypeInfo own;
  if (GetType(own) != kStatusSuccess || !own.IsPrimitive()) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  type = own.primitive;
  return kStatusSuccess;
}

NimboStatus ArithmeticBinaryFunction::GetOpcode(Types::PrimitiveType operand_type,
                                                uint8_t& opcode) {
  int codes[3];
  Codes(codes);
  // Stays -1 for a type outside the three and for a -1 table entry. The check has to come before
  // the cast, which would turn -1 into opcode 255.
  int code = -1;
  if (operand_type == Types::Double) code = codes[0];
  if (operand_type == Types::SignedInteger) code = codes[1];
  if (operand_type == Types::UnsignedInteger) code = codes[2];
  if (code < 0) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  opcode = static_cast<uint8_t>(code);
  return kStatusSuccess;
}

void Add::Codes(int (&codes)[3]) const {
  codes[0] = VM::AddDouble, codes[1] = VM::AddSigned, codes[2] = VM::AddUnsigned;
}
void Subtract::Codes(int (&codes)[3]) const {
  // ComputeType does not yield unsigned here, because NeverUnsigned is true.
  codes[0] = VM::SubtractDouble, codes[1] = VM::SubtractSigned, codes[2] = -1;
}
void Multiply::Codes(int (&codes)[3]) const {
  codes[0] = VM::MultiplyDouble, codes[1] = VM::MultiplySigned, codes[2] = VM::MultiplyUnsigned;
}
void Divide::Codes(int (&codes)[3]) const {
  codes[0] = VM::DivideDouble, codes[1] = VM::DivideSigned, codes[2] = VM::DivideUnsigned;
}
void Modulo::Codes(int (&codes)[3]) const {
  codes[0] = VM::ModuloDouble, codes[1] = VM::ModuloSigned, codes[2] = VM::ModuloUnsigned;
}

}  // namespace TyqLib::Ast
