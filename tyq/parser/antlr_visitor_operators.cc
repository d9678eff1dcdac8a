// The operators and function calls of the parse-tree walk.
#include <typeinfo>

#include "core/logging/unit_trace.h"
#include "tyq/ast/functions/pattern_functions.h"
#include "tyq/ast/functions/unresolved_function.h"
#include "tyq/ast/operands/constant.h"
#include "tyq/ast/operators/arithmetic.h"
#include "tyq/ast/operators/boolean.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/ast/operators/null_tests.h"
#include "tyq/parser/antlr_visitor.h"

namespace TyqLib::Parser {
namespace {

// Turns operator, set, string-pattern, parenthesis and function-call contexts of the parse tree
// into syntax-tree nodes. A visitor computes the location, has VisitExpression or VisitAll walk
// the children, then picks the node class from the token that is present. Except for parentheses,
// which pass out straight to the inner walk, out is assigned only once the children have
// succeeded. A context that lacks a required part fails with kStatusUnexpectedFailure and records
// no message here, while an unrecognised operator records one through SetError before it fails.
constexpr const char* kUnit = "AntlrVisitor";

// The literal null written without parentheses.
bool IsBareNull(const Ast::ExprPtr& node) {
  // An empty pointer counts as not null-literal, and the test has to come before the dereference
  // below.
  if (node == nullptr) return false;
  const auto& expression = *node;
  // typeid compares the exact dynamic type, so a node of any other class, ParenthesizedNull
  // included, does not match. That is what keeps "1 == (null)" an ordinary Equal.
  return typeid(expression) == typeid(Ast::Null);
}

}  // namespace

// Inlined so that each binary operator costs one frame of the walk.
[[gnu::always_inline]] inline NimboStatus AntlrVisitor::VisitOperands(
    antlr4::ParserRuleContext* context, antlr4::ParserRuleContext* left_context,
    antlr4::ParserRuleContext* right_context, Ast::Location& location, Ast::ExprPtr& left,
    Ast::ExprPtr& right) {
  // The order is fixed: location, then left, then right. The first failure returns, so when both
  // operands are bad the left one is reported.
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  TK_UNIT_RETURN_IF_ERROR(kUnit, VisitExpression(left_context, left));
  TK_UNIT_RETURN_IF_ERROR(kUnit, VisitExpression(right_context, right));
  return kStatusSuccess;
}

NimboStatus AntlrVisitor::VisitLogicalNot(TyqParser::LogicalNotContext* context,
                                          Ast::ExprPtr& out) {
  if (context == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Ast::ExprPtr operand;
  // VisitExpression reports a null context as kStatusUnexpectedFailure, so a missing operand needs
  // no check of its own.
  TK_UNIT_RETURN_IF_ERROR(kUnit, VisitExpression(context->booleanExpression(), operand));
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  out = std::make_shared<Ast::Not>(location, std::move(operand));
  return kStatusSuccess;
}

// Handles both "and" and "or". A chain nests to the left: "true and false or true" becomes
// Or(And(true, false), true).
NimboStatus AntlrVisitor::VisitLogicalBinary(TyqParser::LogicalBinaryContext* context,
                                             Ast::ExprPtr& out) {
  if (context == nullptr || context->op == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  Ast::Location location;
  Ast::ExprPtr left;
  Ast::ExprPtr right;
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, VisitOperands(context, context->left, context->right, location, left, right));
  // There is no error branch: whatever is not AND becomes Or, so a further logical operator in the
  // grammar would need its own case here.
  if (context->AND() != nullptr) {
    out = std::make_shared<Ast::And>(location, std::move(left), std::move(right));
  } else {
    out = std::make_shared<Ast::Or>(location, std::move(left), std::move(right));
  }
  return kStatusSuccess;
}

// Equality against a bare null becomes a null test on the other side; other comparisons become the
// node named by their token.
NimboStatus AntlrVisitor::VisitComparison(TyqParser::ComparisonContext* context,
                                          Ast::ExprPtr& out) {
  if (context == nullptr || context->op == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  Ast::Location location;
  Ast::ExprPtr left;
  Ast::ExprPtr right;
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, VisitOperands(context, context->left, context->right, location, left, right));
  TyqParser::ComparisonOperatorContext* op = context->op;
  const bool equal = op->EQ() != nullptr;
  // Only == and != are rewritten, so "1 < null" stays LessThan(1, Null). This has to run before
  // the plain Equal and NotEqual cases, which would otherwise take the null as an operand.
  if ((equal || op->NEQ() != nullptr) && (IsBareNull(left) || IsBareNull(right))) {
    // The side that is not the bare null is kept, so "null == 1" and "1 == null" both test 1. With
    // "null == null" the left matches first and the right null becomes the tested operand.
    Ast::ExprPtr tested = IsBareNull(left) ? std::move(right) : std::move(left);
    if (equal) {
      out = std::make_shared<Ast::IsNullTest>(location, std::move(tested));
    } else {
      out = std::make_shared<Ast::IsNotNullTest>(location, std::move(tested));
    }
    return kStatusSuccess;
  }
  // The operands are still intact here, because the branch that moves one of them returns.
  if (equal) {
    out = std::make_shared<Ast::Equal>(location, std::move(left), std::move(right));
  } else if (op->NEQ() != nullptr) {
    out = std::make_shared<Ast::NotEqual>(location, std::move(left), std::move(right));
  } else if (op->LT() != nullptr) {
    out = std::make_shared<Ast::LessThan>(location, std::move(left), std::move(right));
  } else if (op->LTE() != nullptr) {
    out = std::make_shared<Ast::LessThanOrEqual>(location, std::move(left), std::move(right));
  } else if (op->GT() != nullptr) {
    out = std::make_shared<Ast::GreaterThan>(location, std::move(left), std::move(right));
  } else if (op->GTE() != nullptr) {
    out = std::make_shared<Ast::GreaterThanOrEqual>(location, std::move(left), std::move(right));
  } else {
    // The message is recorded before returning, as callers pass on the status alone.
    SetError(location, "Unknown comparison operation");
    return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
  }
  return kStatusSuccess;
}

// Signs are operators, not part of the literal: "-5" is Negate(UnsignedInteger(5)) and "--5" is
// two nested Negate nodes.
NimboStatus AntlrVisitor::VisitArithmeticUnary(TyqParser::ArithmeticUnaryContext* context,
                                               Ast::ExprPtr& out) {
  if (context == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  Ast::ExprPtr operand;
  TK_UNIT_RETURN_IF_ERROR(kUnit, VisitExpression(context->operatorExpression(), operand));
  if (context->MINUS() != nullptr) {
    out = std::make_shared<Ast::Negate>(location, std::move(operand));
  } else {
    // "+x" is "0 + x", so it checks and converts its operand as a sum does.
    auto zero = std::make_shared<Ast::UnsignedInteger>(location, 0);
    out = std::make_shared<Ast::Add>(location, std::move(zero), std::move(operand));
  }
  return kStatusSuccess;
}

// A chain nests in its left operand: "1 - 2 - 3" becomes Subtract(Subtract(1, 2), 3). Longer
// chains therefore make deeper walks, one level for each operator.
NimboStatus AntlrVisitor::VisitArithmeticBinary(TyqParser::ArithmeticBinaryContext* context,
                                                Ast::ExprPtr& out) {
  if (context == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Ast::Location location;
  Ast::ExprPtr left;
  Ast::ExprPtr right;
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, VisitOperands(context, context->left, context->right, location, left, right));
  if (context->PLUS() != nullptr) {
    out = std::make_shared<Ast::Add>(location, std::move(left), std::move(right));
  } else if (context->MINUS() != nullptr) {
    out = std::make_shared<Ast::Subtract>(location, std::move(left), std::move(right));
  } else if (context->ASTERISK() != nullptr) {
    out = std::make_shared<Ast::Multiply>(location, std::move(left), std::move(right));
  } else if (context->SLASH() != nullptr) {
    out = std::make_shared<Ast::Divide>(location, std::move(left), std::move(right));
  } else if (context->PERCENT() != nullptr) {
    out = std::make_shared<Ast::Modulo>(location, std::move(left), std::move(right));
  } else {
    SetError(location, "Unknown binary arithmetic operation");
    return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
  }
  return kStatusSuccess;
}

// Builds one InSet from the tested value and the listed items, and expresses "not in" by wrapping
// it instead of by a separate class.
NimboStatus AntlrVisitor::VisitInSet(TyqParser::InSetContext* context, Ast::ExprPtr& out) {
  if (context == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  Ast::ExprPtr value;
  TK_UNIT_RETURN_IF_ERROR(kUnit, VisitExpression(context->primaryExpression(), value));
  std::vector<Ast::ExprPtr> items;
  TK_UNIT_RETURN_IF_ERROR(kUnit, VisitAll(context->expression(), items));
  // IN_I is the "in~" token; without it the comparison is case-sensitive.
  const bool case_sensitive = context->IN_I() == nullptr;
  auto set =
      std::make_shared<Ast::InSet>(location, std::move(value), std::move(items), case_sensitive);
  // Both nodes carry the location of the whole "not in" expression. "1 not in (1, 2)" becomes
  // Not(InSet(1, 1, 2)), where the first 1 is the value.
  if (context->NOT() != nullptr) {
    out = std::make_shared<Ast::Not>(location, std::move(set));
  } else {
    out = std::move(set);
  }
  return kStatusSuccess;
}

NimboStatus AntlrVisitor::VisitStringPredicate(TyqParser::StringPredicateContext* context,
                                               Ast::ExprPtr& out) {
  if (context == nullptr || context->op == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  Ast::ExprPtr value;
  TK_UNIT_RETURN_IF_ERROR(kUnit, VisitExpression(context->primaryExpression(), value));
  TyqParser::StringPredicateOperatorContext* op = context->op;
  // The ":" operator sets neither token, so it is case-insensitive just like "like~".
  const bool case_sensitive = op->LIKE() != nullptr || op->REGEX() != nullptr;
  const bool regex = op->REGEX() != nullptr || op->REGEX_I() != nullptr;
  // The patterns stay nodes: the pattern tests check they are string
  // constants and translate them.
  std::vector<Ast::ExprPtr> patterns;
  TK_UNIT_RETURN_IF_ERROR(kUnit, VisitAll(context->constant(), patterns));
  // Anything that is not a regex operator becomes Like, which is how "x" : "a*" ends up as the
  // same node as "x" like~ "a*".
  if (regex) {
    out = std::make_shared<Ast::LuceneRegexMatch>(location, std::move(value), std::move(patterns),
                                                  case_sensitive);
  } else {
    out = std::make_shared<Ast::Like>(location, std::move(value), std::move(patterns),
                                      case_sensitive);
  }
  return kStatusSuccess;
}

// Parentheses leave no node behind: "((1))" yields the inner UnsignedInteger with its own
// location. They still cost a level of the walk's depth bound.
NimboStatus AntlrVisitor::VisitParenthesizedExpression(
    TyqParser::ParenthesizedExpressionContext* context, Ast::ExprPtr& out) {
  if (context == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  TK_UNIT_RETURN_IF_ERROR(kUnit, VisitExpression(context->expression(), out));
  // "(null)" is told apart from a bare null: it is not rewritten into a null
  // test by a comparison.
  if (dynamic_cast<Ast::Null*>(out.get()) != nullptr) {
    // The new node takes the location of the parenthesised context, so it covers the brackets as
    // well as the word.
    out = std::make_shared<Ast::ParenthesizedNull>(location);
  }
  return kStatusSuccess;
}

// Builds a placeholder holding the name and arguments; no lookup or argument count check happens
// here, so "length()" with no arguments is accepted.
NimboStatus AntlrVisitor::VisitFunctionExpression(TyqParser::FunctionExpressionContext* context,
                                                  Ast::ExprPtr& out) {
  if (context == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Ast::Location location;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetLocation(context, location));
  if (context->name == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  // The name as written, a trailing "~" included: the registry lowers it.
  const std::string name = context->name->getText();
  std::vector<Ast::ExprPtr> arguments;
  // Arguments are walked in source order and the first failure ends the call: f("\q", "\z")
  // reports \q.
  TK_UNIT_RETURN_IF_ERROR(kUnit, VisitAll(context->expression(), arguments));
  out = std::make_shared<Ast::UnresolvedFunction>(location, name, std::move(arguments));
  return kStatusSuccess;
}

}  // namespace TyqLib::Parser
