// AntlrVisitor: the walk over the parse tree of one query text that builds
// its syntax tree. The driver (parser.h) calls VisitStatement once per text;
// every operation builds the node of its context with the context's source
// position, calls VisitExpression for each sub-expression, and returns the
// first failure unchanged without building its own node. Literals are
// converted here, so a literal that cannot be represented fails the walk
// with kStatusFailedToParseTYQSource and a message recorded in the error slot of BaseVisitor; names
// and functions are only recorded, never bound (resolution does that).
//
// Nesting is bounded: the walk refuses, with kStatusFailedToParseTYQSource and a recorded message,
// an expression nested more than the visitor's depth bound, so neither the walk nor the passes over
// the tree it builds recurse past it, whatever built the parse tree.
//
// One visitor serves one walk on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TyqParser.h"
#include "tyq/ast/node.h"
#include "tyq/ast/operators/sequence.h"
#include "tyq/ast/query.h"
#include "tyq/parser/base_visitor.h"

namespace TyqLib::Parser {

// Expressions nested inside one another (operators, their operands, calls,
// set and pattern lists, ancestry checks), counted from the condition (1).
inline constexpr uint64_t kMaxExpressionDepth = 1000;

class AntlrVisitor : public BaseVisitor {
 public:
  explicit AntlrVisitor(std::shared_ptr<const std::string> source,
                        uint64_t max_depth = kMaxExpressionDepth)
      : BaseVisitor(std::move(source)), maxDepth_(max_depth) {}

  // Any expression context: hands the context to the operation of its class,
  // passing through the grammar's single-child wrappers; kStatusUnexpectedFailure for a null
  // context or one of no expression class.
  [[nodiscard]] NimboStatus VisitExpression(antlr4::ParserRuleContext* context, Ast::ExprPtr& out);

  // Literals and names.
  [[nodiscard]] NimboStatus VisitNullLiteral(TyqParser::NullLiteralContext* context,
                                             Ast::ExprPtr& out);
  [[nodiscard]] NimboStatus VisitBooleanLiteral(TyqParser::BooleanLiteralContext* context,
                                                Ast::ExprPtr& out);
  // Unsigned 64-bit, or a double above that range.
  [[nodiscard]] NimboStatus VisitIntegerLiteral(TyqParser::IntegerLiteralContext* context,
                                                Ast::ExprPtr& out);
  // The nearest double; a value that overflows or underflows to zero fails.
  [[nodiscard]] NimboStatus VisitDecimalLiteral(TyqParser::DecimalLiteralContext* context,
                                                Ast::ExprPtr& out);
  // Double-quoted strings with their escapes, triple-quoted ones as written;
  // the other forms the lexer accepts fail.
  [[nodiscard]] NimboStatus VisitStringLiteral(TyqParser::StringLiteralContext* context,
                                               Ast::ExprPtr& out);
  [[nodiscard]] NimboStatus VisitRootAttribute(TyqParser::RootAttributeContext* context,
                                               Ast::ExprPtr& out);
  [[nodiscard]] NimboStatus VisitAttribute(TyqParser::AttributeContext* context, Ast::ExprPtr& out);
  // The index is an unsigned 32-bit number.
  [[nodiscard]] NimboStatus VisitArrayIndex(TyqParser::ArrayIndexContext* context,
                                            Ast::ExprPtr& out);
  [[nodiscard]] NimboStatus VisitVariable(TyqParser::VariableContext* context, Ast::ExprPtr& out);
  // The name an identifier spells (backticks removed); builds no node.
  [[nodiscard]] NimboStatus VisitIdentifier(TyqParser::IdentifierContext* context,
                                            std::string& out);
  // Replaces the escapes of a double-quoted string's content in place; a bad
  // escape is recorded at `location` and fails with kStatusFailedToParseTYQSource.
  [[nodiscard]] NimboStatus UnescapeString(const Ast::Location& location, std::string& text);

  // Operators and calls.
  [[nodiscard]] NimboStatus VisitLogicalNot(TyqParser::LogicalNotContext* context,
                                            Ast::ExprPtr& out);
  [[nodiscard]] NimboStatus VisitLogicalBinary(TyqParser::LogicalBinaryContext* context,
                                               Ast::ExprPtr& out);
  // "== null" and "!= null" against a bare null become null tests.
  [[nodiscard]] NimboStatus VisitComparison(TyqParser::ComparisonContext* context,
                                            Ast::ExprPtr& out);
  [[nodiscard]] NimboStatus VisitArithmeticUnary(TyqParser::ArithmeticUnaryContext* context,
                                                 Ast::ExprPtr& out);
  [[nodiscard]] NimboStatus VisitArithmeticBinary(TyqParser::ArithmeticBinaryContext* context,
                                                  Ast::ExprPtr& out);
  [[nodiscard]] NimboStatus VisitInSet(TyqParser::InSetContext* context, Ast::ExprPtr& out);
  [[nodiscard]] NimboStatus VisitStringPredicate(TyqParser::StringPredicateContext* context,
                                                 Ast::ExprPtr& out);
  // The inner node itself; a null constant becomes a ParenthesizedNull.
  [[nodiscard]] NimboStatus VisitParenthesizedExpression(
      TyqParser::ParenthesizedExpressionContext* context, Ast::ExprPtr& out);
  [[nodiscard]] NimboStatus VisitFunctionExpression(TyqParser::FunctionExpressionContext* context,
                                                    Ast::ExprPtr& out);

  // Statements, queries and ancestry checks.
  // The root: an event filter or a sequence; pipes (kStatusSemanticErrorInTYQSource) and joins
  // (kStatusFailedToParseTYQSource) parse but are refused.
  [[nodiscard]] NimboStatus VisitStatement(TyqParser::StatementContext* context,
                                           std::shared_ptr<Ast::Query>& out);
  [[nodiscard]] NimboStatus VisitEventFilter(TyqParser::EventFilterContext* context,
                                             std::shared_ptr<Ast::EventFilter>& out);
  // Terms repeated "with runs=N" (1 to 100) stand N times in the term list,
  // at most 256 entries in all; the keys must come before "with maxspan".
  [[nodiscard]] NimboStatus VisitSequence(TyqParser::SequenceContext* context,
                                          std::shared_ptr<Ast::Sequence>& out);
  // One term with the sequence's keys followed by its own; `position` is
  // the index of its first entry in the sequence's term list.
  [[nodiscard]] NimboStatus VisitSequenceTerm(TyqParser::SequenceTermContext* term,
                                              TyqParser::SequenceContext* sequence,
                                              uint64_t position,
                                              std::shared_ptr<Ast::SequenceTerm>& out);
  // A number and one of the units ms, s, m, h, d.
  [[nodiscard]] NimboStatus VisitTimeUnit(TyqParser::TimeUnitContext* context,
                                          std::shared_ptr<Ast::TimeSpan>& out);
  // "child of", "descendant of" or "event of" a subquery.
  [[nodiscard]] NimboStatus VisitProcessCheck(TyqParser::ProcessCheckContext* context,
                                              Ast::ExprPtr& out);

 private:
  // The location of `context`, then the nodes of its two operands in order.
  NimboStatus VisitOperands(antlr4::ParserRuleContext* context,
                            antlr4::ParserRuleContext* left_context,
                            antlr4::ParserRuleContext* right_context, Ast::Location& location,
                            Ast::ExprPtr& left, Ast::ExprPtr& right);
  // Visits each expression of `contexts` in order, appending its node.
  template <typename Context>
  NimboStatus VisitAll(const std::vector<Context*>& contexts, std::vector<Ast::ExprPtr>& out);

  uint64_t depth_ = 0;
  const uint64_t maxDepth_;
};

template <typename Context>
NimboStatus AntlrVisitor::VisitAll(const std::vector<Context*>& contexts,
                                   std::vector<Ast::ExprPtr>& out) {
  for (Context* context : contexts) {
    Ast::ExprPtr node;
    const NimboStatus status = VisitExpression(context, node);
    if (status != kStatusSuccess) return status;
    out.push_back(std::move(node));
  }
  return kStatusSuccess;
}

}  // namespace TyqLib::Parser
