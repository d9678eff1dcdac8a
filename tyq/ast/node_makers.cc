#include "tyq/ast/node_makers.h"

#include "tyq/ast/functions/string_functions.h"
#include "tyq/ast/operands/constant.h"
#include "tyq/ast/operands/document_value.h"
#include "tyq/ast/operators/array_search.h"
#include "tyq/ast/operators/boolean.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/ast/operators/null_tests.h"

namespace TyqLib::Ast {

ExprPtr MakeVariable(uint16_t index, int32_t kind) {
  return std::make_shared<Variable>(EmptyLocation(), index,
                                    Types::TypeInfo(static_cast<Types::PrimitiveType>(kind)));
}
ExprPtr MakeString(const std::string& text) {
  return std::make_shared<String>(EmptyLocation(), text);
}
ExprPtr MakeQuorvelToString(ExprPtr operand) {
  return std::make_shared<QuorvelToString>(EmptyLocation(), std::move(operand));
}
ExprPtr MakeQuorvelToUint(ExprPtr operand) {
  return std::make_shared<QuorvelToUint>(EmptyLocation(), std::move(operand));
}
ExprPtr MakeNot(ExprPtr operand) { return std::make_shared<Not>(EmptyLocation(), operand); }
ExprPtr MakeLessThan(ExprPtr left, ExprPtr right) {
  return std::make_shared<LessThan>(EmptyLocation(), left, right);
}
ExprPtr MakeNotEqual(ExprPtr left, ExprPtr right) {
  return std::make_shared<NotEqual>(EmptyLocation(), left, right);
}
ExprPtr MakeSignedInteger(int32_t value) {
  return std::make_shared<SignedInteger>(EmptyLocation(), static_cast<int64_t>(value));
}
ExprPtr MakeSignedInteger(uint32_t value) {
  return std::make_shared<SignedInteger>(EmptyLocation(),
                                         static_cast<int64_t>(static_cast<uint64_t>(value)));
}
ExprPtr MakeCaseFold(ExprPtr operand) {
  return std::make_shared<CaseFold>(EmptyLocation(), operand, false);
}
ExprPtr MakeNullToBoolean(ExprPtr operand) {
  return std::make_shared<IsNotNullTest>(EmptyLocation(), operand);
}
ExprPtr MakeCoalesceBool(const Location& location, ExprPtr operand, bool default_value) {
  return std::make_shared<CoalesceBool>(location, operand, default_value);
}

}  // namespace TyqLib::Ast
