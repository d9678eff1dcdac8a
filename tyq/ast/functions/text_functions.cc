/*
 * Types and compiles the functions that search, cut, join, convert, parse and hash text.
 * ComputeType checks the operands and fixes the result type; Compile then emits the operands in a
 * fixed order, followed by the instruction that consumes them. Optional operands left out of the
 * query are replaced by a constant at compile time, so that an instruction finds the same number
 * of values on the stack whichever form was written. ParseNumber also carries a choice from typing
 * over to compilation.
 */
#include "tyq/ast/functions/text_functions.h"

#include "core/logging/unit_trace.h"
#include "tyq/ast/functions/string_functions.h"
#include "tyq/ast/operands/constant.h"

namespace TyqLib::Ast {
namespace {

// The same unit name as in string_functions.cc, so status traces from both files appear under one
// name.
constexpr const char* kUnit = "Ast_StringFunctions";

const Types::TypeInfo& StringType() {
  static const Types::TypeInfo type(Types::String);
  return type;
}

// Keeps the slots that hold an expression, in the order given, and skips the optional ones left
// empty, so callers need no null check. The results point at the node's own members: writing
// through one replaces that operand, and none may outlive the node.
std::vector<ExprPtr*> Present(std::initializer_list<ExprPtr*> slots) {
  std::vector<ExprPtr*> out;
  for (ExprPtr* slot : slots) {
    if (*slot) out.push_back(slot);
  }
  return out;
}

// Wraps the operand in a new node that shares it; the operand itself is not changed, so the same
// tree can be compiled again.
ExprPtr Folded(const ExprPtr& operand, bool ascii_only) {
  return std::make_shared<CaseFold>(operand->location, operand, ascii_only);
}

}  // namespace

std::vector<ExprPtr*> IndexOf::GetOperands() { return Present({&source, &substring, &start}); }

NimboStatus IndexOf::ComputeType(Types::TypeInfo& type) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, source->ExpectType(StringType(), true));
  TK_UNIT_RETURN_IF_ERROR(kUnit, substring->ExpectType(StringType(), true));
  if (start) {
    TK_UNIT_RETURN_IF_ERROR(kUnit,
                            start->ExpectType(Types::TypeInfo(Types::UnsignedInteger), true));
  }
  type = Types::TypeInfo(Types::UnsignedInteger);
  return kStatusSuccess;
}

NimboStatus IndexOf::Compile(VM::Program& program, uint64_t& emitted, bool) {
  // Without a start the search begins at 0, pushed as a constant so that three values are always
  // on the stack.
  const ExprPtr from = start ? start : std::make_shared<UnsignedInteger>(location, 0);
  // Only the substring is folded here. The source is pushed as it stands, and the case-insensitive
  // form is told apart by its own instruction, so the two choices on caseSensitive must stay
  // together.
  const ExprPtr needle = caseSensitive ? substring : Folded(substring, false);
  TK_UNIT_RETURN_IF_ERROR(kUnit, source->Compile(program, emitted, false));
  TK_UNIT_RETURN_IF_ERROR(kUnit, needle->Compile(program, emitted, false));
  TK_UNIT_RETURN_IF_ERROR(kUnit, from->Compile(program, emitted, false));
  program.Append(caseSensitive ? VM::IndexOf : VM::IndexOfFolded, 0);
  ++emitted;
  return kStatusSuccess;
}

std::vector<ExprPtr*> Substring::GetOperands() { return Present({&source, &start, &end}); }

NimboStatus Substring::ComputeType(Types::TypeInfo& type) {
  const Types::TypeInfo signed_type(Types::SignedInteger);
  TK_UNIT_RETURN_IF_ERROR(kUnit, source->ExpectType(StringType(), true));
  // Start and end may be of any type that promotes to a signed integer; Compile then converts them
  // with CompileAs to this same type, so the two methods must agree on it.
  TK_UNIT_RETURN_IF_ERROR(kUnit, start->ExpectPromotableTo(signed_type));
  if (end) TK_UNIT_RETURN_IF_ERROR(kUnit, end->ExpectPromotableTo(signed_type));
  type = StringType();
  return kStatusSuccess;
}

NimboStatus Substring::Compile(VM::Program& program, uint64_t& emitted, bool) {
  const Types::TypeInfo signed_type(Types::SignedInteger);
  // A missing end is passed as null, which keeps it distinct from every number a query could give,
  // 0 included.
  const ExprPtr to = end ? end : std::make_shared<Null>(location);
  TK_UNIT_RETURN_IF_ERROR(kUnit, source->Compile(program, emitted, false));
  TK_UNIT_RETURN_IF_ERROR(kUnit, start->CompileAs(program, signed_type, emitted, false));
  TK_UNIT_RETURN_IF_ERROR(kUnit, to->CompileAs(program, signed_type, emitted, false));
  program.Append(VM::Substring, 0);
  ++emitted;
  return kStatusSuccess;
}

std::vector<ExprPtr*> Between::GetOperands() { return Present({&source, &left, &right, &greedy}); }

NimboStatus Between::ComputeType(Types::TypeInfo& type) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, source->ExpectType(StringType(), true));
  TK_UNIT_RETURN_IF_ERROR(kUnit, left->ExpectType(StringType(), true));
  TK_UNIT_RETURN_IF_ERROR(kUnit, right->ExpectType(StringType(), true));
  if (greedy) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, greedy->ExpectType(Types::TypeInfo(Types::Boolean), true));
  }
  type = StringType();
  return kStatusSuccess;
}

NimboStatus Between::Compile(VM::Program& program, uint64_t& emitted, bool) {
  // The flag defaults to false and is pushed last, after source, left and right.
  const ExprPtr flag = greedy ? greedy : std::make_shared<Boolean>(location, false);
  // All three texts are folded or none is, so the delimiters are compared with a source in the
  // same form.
  const ExprPtr operands[3] = {caseSensitive ? source : Folded(source, false),
                               caseSensitive ? left : Folded(left, false),
                               caseSensitive ? right : Folded(right, false)};
  for (const auto& operand : operands) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, operand->Compile(program, emitted, false));
  }
  TK_UNIT_RETURN_IF_ERROR(kUnit, flag->Compile(program, emitted, false));
  program.Append(VM::Between, 0);
  ++emitted;
  return kStatusSuccess;
}

NimboStatus Concat::ComputeType(Types::TypeInfo& type) {
  for (auto& operand : operands) TK_UNIT_RETURN_IF_ERROR(kUnit, operand->ExpectAnyPrimitive());
  type = StringType();
  return kStatusSuccess;
}

NimboStatus Concat::Compile(VM::Program& program, uint64_t& emitted, bool) {
  // The operand count travels in the 16-bit instruction operand, so 65535 is the largest that
  // fits; one more would be cut to 0 by the cast below.
  if (operands.size() > 0xFFFF) return TK_UNIT_FAIL(kUnit, kStatusTYQCompilationFailed);
  // Operands are compiled from last to first, which leaves the first on top of the stack. For a,
  // b, c the program pushes c, b, a and then runs Concat with 3.
  for (auto it = operands.rbegin(); it != operands.rend(); ++it) {
    // Each operand is turned into text before the next is pushed, since the conversion instruction
    // works on the value just produced. The temporary node needs no typing of its own: its Compile
    // asks the operand for its type.
    ToString text((*it)->location, *it);
    TK_UNIT_RETURN_IF_ERROR(kUnit, text.Compile(program, emitted, false));
  }
  program.Append(VM::Concat, static_cast<uint16_t>(operands.size()));
  ++emitted;
  return kStatusSuccess;
}

NimboStatus ToString::ComputeType(Types::TypeInfo& type) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, operand->ExpectAnyPrimitive());
  type = StringType();
  return kStatusSuccess;
}

NimboStatus ToString::Compile(VM::Program& program, uint64_t& emitted, bool) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, operand->Compile(program, emitted, false));
  Types::TypeInfo operand_type;
  TK_UNIT_RETURN_IF_ERROR(kUnit, operand->GetType(operand_type));
  // The switch below reads the primitive member, which tells the conversion only for a primitive
  // type.
  if (!operand_type.IsPrimitive()) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  uint8_t code;
  switch (operand_type.primitive) {
    case Types::Boolean:
      code = VM::BoolToString;
      break;
    case Types::Double:
      code = VM::DoubleToString;
      break;
    case Types::SignedInteger:
      code = VM::SignedToString;
      break;
    case Types::UnsignedInteger:
      code = VM::UnsignedToString;
      break;
    // A string is already text and a null has none to produce, so the operand's own code is enough
    // and nothing is appended or counted.
    case Types::String:
    case Types::Null:
      return kStatusSuccess;
    default:
      return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  program.Append(code, 0);
  ++emitted;
  return kStatusSuccess;
}

std::vector<ExprPtr*> ParseNumber::GetOperands() { return Present({&text, &base}); }

// Besides the type, this sets parseCode, which Compile appends unchecked. Typing therefore has to
// run before compilation.
NimboStatus ParseNumber::ComputeType(Types::TypeInfo& type) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, text->ExpectType(StringType(), true));
  // No base means decimal, with the same instruction and result type as an explicit base of 10.
  if (!base) {
    parseCode = VM::ParseDecimal;
    type = Types::TypeInfo(Types::Double);
    return kStatusSuccess;
  }
  TK_UNIT_RETURN_IF_ERROR(kUnit, base->ExpectType(Types::TypeInfo(Types::UnsignedInteger), false));
  // The base has to be a literal, because it decides both the result type and the instruction
  // before the program runs. A computed base is refused even if it would yield 10 or 16.
  auto* literal = dynamic_cast<UnsignedInteger*>(base.get());
  if (literal == nullptr) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  uint64_t radix = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, literal->GetUnsignedInteger(radix));
  if (radix == 10) {
    parseCode = VM::ParseDecimal;
    type = Types::TypeInfo(Types::Double);
  } else if (radix == 16) {
    // Base 16 yields an unsigned integer, whereas base 10 yields a double, so the literal changes
    // the type seen by the enclosing expression.
    parseCode = VM::ParseHex;
    type = Types::TypeInfo(Types::UnsignedInteger);
  } else {
    LogError(kUnit, "Expected base 10 or 16, not " + std::to_string(radix));
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  return kStatusSuccess;
}

NimboStatus ParseNumber::Compile(VM::Program& program, uint64_t& emitted, bool) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, text->Compile(program, emitted, false));
  // Only the text is pushed; the base is already expressed by the choice of instruction.
  program.Append(parseCode, 0);
  ++emitted;
  return kStatusSuccess;
}

std::vector<ExprPtr*> Hash::GetOperands() { return Present({&value, &prefix}); }

NimboStatus Hash::ComputeType(Types::TypeInfo& type) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, value->ExpectType(StringType(), true));
  if (prefix) TK_UNIT_RETURN_IF_ERROR(kUnit, prefix->ExpectType(StringType(), true));
  type = StringType();
  return kStatusSuccess;
}

NimboStatus Hash::Compile(VM::Program& program, uint64_t& emitted, bool) {
  // The case-insensitive form folds ASCII letters only, unlike the searches above, and leaves the
  // prefix as written. Changing the kind of folding would change the hash of values with non-ASCII
  // letters.
  const ExprPtr input = caseSensitive ? value : Folded(value, true);
  // A missing prefix is pushed as null, so the instruction finds two values in both forms.
  const ExprPtr leading = prefix ? prefix : std::make_shared<Null>(location);
  TK_UNIT_RETURN_IF_ERROR(kUnit, input->Compile(program, emitted, false));
  TK_UNIT_RETURN_IF_ERROR(kUnit, leading->Compile(program, emitted, false));
  program.Append(VM::Hash, 0);
  ++emitted;
  return kStatusSuccess;
}

}  // namespace TyqLib::Ast
