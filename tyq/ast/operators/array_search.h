// Existential search over arrays: ArraySearch (is there an element for
// which the condition holds) and Variable, the name of the current element
// inside it. A search is written with "_arraysearch(array, $v, condition)"
// or made by the array rewrite of condition leaves, which replaces every
// array-typed member a leaf reads by an anonymous element variable
// (BindArrayVariable) and wraps the leaf in one search per array
// (WrapInArraySearch). At run time each search keeps its current element on
// the machine's variable stack, and a variable's number is its position
// there. Single-threaded like every node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tyq/ast/functions/function.h"

namespace TyqLib::Ast {

class Variable : public Expression {
 public:
  // A named variable as written ("$a" gives the name "a"); resolution gives
  // it its number and type.
  Variable(const Location& location, std::string name)
      : Expression(location), name(std::move(name)) {}
  // An anonymous variable, typed at once.
  Variable(const Location& location, uint16_t number, const Types::TypeInfo& element_type)
      : Expression(location), number(number) {
    type = element_type;
    typeResolved = true;
  }

  bool Equals(const Node& other) const override;
  void Print(PrettyPrinter& printer) override;
  std::vector<ExprPtr*> GetOperands() override { return {}; }
  NimboStatus Resolve(ResolveContext& context) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;

  uint16_t number = 0;
  std::string name;
};

class ArraySearch : public Function {
 public:
  ArraySearch(const Location& location, ExprPtr array, ExprPtr variable, ExprPtr condition)
      : Function(location),
        array(std::move(array)),
        variable(std::move(variable)),
        condition(std::move(condition)) {}

  std::vector<ExprPtr*> GetOperands() override { return {&array, &variable, &condition}; }
  NimboStatus Resolve(ResolveContext& context) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  // Arrays inside a search are never lifted out of it.
  NimboStatus CollectArrayAccess(std::vector<ArrayBinding>&, ExprPtr&) override {
    return kStatusSuccess;
  }
  NimboStatus ComputeType(Types::TypeInfo& type) override;

  ExprPtr array;
  ExprPtr variable;
  ExprPtr condition;
};

// Sets `replacement` to the element variable of `array`: the variable of an
// equal array already bound, or of a new binding appended to the list.
// kStatusSemanticErrorInTYQSource when `array` is not an array or the list is full.
[[nodiscard]] NimboStatus BindArrayVariable(std::vector<ArrayBinding>& bindings,
                                            const ExprPtr& array, ExprPtr& replacement);

// Sets `replacement` to `expression` searched over every binding (the first
// binding's search outermost) under a CoalesceBool with the default false.
// The variables of explicit searches inside `expression` are renumbered to
// sit above the lifted searches' elements. kStatusSemanticErrorInTYQSource when that renumbering
// runs past the 16-bit variable numbers.
[[nodiscard]] NimboStatus WrapInArraySearch(const std::vector<ArrayBinding>& bindings,
                                            const ExprPtr& expression, ExprPtr& replacement);

}  // namespace TyqLib::Ast
