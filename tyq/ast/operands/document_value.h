// Reads of document values, as the filter lists test events in their
// document form (a map of keys whose values may be maps or vectors):
// QuorvelAttrWalk steps from a document to the value under one key and
// tests a condition on that value, or on each element when it is a vector;
// QuorvelToString and QuorvelToUint turn the value a walk visits into a
// string or an unsigned integer for ordinary comparisons. The filter-list
// compiler builds them, never the parser; each walk keeps its value on the
// machine's variable stack, read through anonymous variables. Single-
// threaded like every node.
#pragma once

#include <string>
#include <vector>

#include "tyq/ast/functions/function.h"

namespace TyqLib::Ast {

class QuorvelAttrWalk : public Expression {
 public:
  // An empty `document` walks the run's event document.
  QuorvelAttrWalk(std::string name, ExprPtr document, ExprPtr body)
      : Expression(EmptyLocation()),
        name(std::move(name)),
        document(std::move(document)),
        body(std::move(body)) {}

  // Equal names, the same document object and equal bodies.
  bool Equals(const Node& other) const override;
  // The body alone: the document is compiled but never visited.
  std::vector<ExprPtr*> GetOperands() override { return {&body}; }
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;

  std::string name;
  ExprPtr document;
  ExprPtr body;
};

class QuorvelToString : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
};

class QuorvelToUint : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
};

}  // namespace TyqLib::Ast
