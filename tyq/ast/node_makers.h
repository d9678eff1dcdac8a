// Node makers for trees built in code without source text (the filter-list
// compiler): each makes one node on the empty location.
#pragma once

#include <cstdint>
#include <string>

#include "tyq/ast/node.h"

namespace TyqLib::Ast {

// An anonymous variable typed with the primitive `kind` at once.
ExprPtr MakeVariable(uint16_t index, int32_t kind);
ExprPtr MakeString(const std::string& text);
// The document value `operand` yields, read as text or as an unsigned
// integer.
ExprPtr MakeQuorvelToString(ExprPtr operand);
ExprPtr MakeQuorvelToUint(ExprPtr operand);
ExprPtr MakeNot(ExprPtr operand);
ExprPtr MakeLessThan(ExprPtr left, ExprPtr right);
ExprPtr MakeNotEqual(ExprPtr left, ExprPtr right);
// Sign-extended and zero-extended to 64 bits.
ExprPtr MakeSignedInteger(int32_t value);
ExprPtr MakeSignedInteger(uint32_t value);
// Full Unicode folding.
ExprPtr MakeCaseFold(ExprPtr operand);
// True when the operand is present (a list: not empty).
ExprPtr MakeNullToBoolean(ExprPtr operand);
ExprPtr MakeCoalesceBool(const Location& location, ExprPtr operand, bool default_value);

}  // namespace TyqLib::Ast
