/*
 * Resolves, types and compiles searches over arrays, and builds the searches that are lifted
 * around a leaf. ArraySearch::Resolve gives the loop variable its number and element type, and a
 * Variable in the condition copies them from the context by name. For lifted arrays,
 * BindArrayVariable fills the binding list first and WrapInArraySearch then turns it into nested
 * searches. Numbers must be final before Compile, which writes them into the code.
 */
#include "tyq/ast/operators/array_search.h"

#include <unordered_set>

#include "core/logging/unit_trace.h"
#include "tyq/ast/operands/field_path.h"
#include "tyq/ast/operators/null_tests.h"
#include "tyq/ast/pretty_printer.h"

namespace TyqLib::Ast {
namespace {

constexpr const char* kUnit = "Ast_ArrayFunctions";
constexpr size_t kVariableLimit = 65535;

// Indexed by PrimitiveType; 0 for null, which narrows nothing.
constexpr uint8_t kNarrowCodes[6] = {VM::BindBool,   VM::BindDouble,   0,
                                     VM::BindSigned, VM::BindUnsigned, VM::BindString};

// Collects every variable that stands inside an explicit search below
// `node`, the bases of member and element accesses included (a loop
// variable is mostly read as `$m.name`). A node reached twice is taken once.
void CollectSearchVariables(Expression& node, bool inside_search,
                            std::unordered_set<Variable*>& out) {
  if (auto* variable = dynamic_cast<Variable*>(&node)) {
    if (inside_search) out.insert(variable);
    return;
  }
  Expression* base = nullptr;
  if (auto* field = dynamic_cast<TopLevelField*>(&node)) base = field->target.get();
  if (auto* attribute = dynamic_cast<Attribute*>(&node)) base = attribute->base.get();
  if (auto* index = dynamic_cast<Index*>(&node)) base = index->base.get();
  if (base != nullptr) return CollectSearchVariables(*base, inside_search, out);
  // Variables that stand for lifted arrays lie outside the explicit searches, so they are not
  // collected and keep their numbers.
  const bool inside = inside_search || dynamic_cast<ArraySearch*>(&node) != nullptr;
  for (ExprPtr* slot : node.GetOperands()) {
    if (*slot) CollectSearchVariables(**slot, inside, out);
  }
}

// Adds `offset` to every variable that stands inside an explicit search
// below `node`: those searches run inside the lifted ones, whose elements
// take the first `offset` positions of the variable stack.
NimboStatus OffsetSearchVariables(Expression& node, uint16_t offset) {
  std::unordered_set<Variable*> variables;
  CollectSearchVariables(node, false, variables);
  // Checks the whole set before changing a number, so a failure leaves the variables as they were.
  // With offset 1, number 65534 still fits and 65535 fails.
  for (Variable* variable : variables) {
    if (variable->number + static_cast<size_t>(offset) > kVariableLimit) {
      return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
    }
  }
  // A variable shared by two places is in the set once, so with offset 2 its number 0 becomes 2,
  // not 4.
  for (Variable* variable : variables) {
    variable->number = static_cast<uint16_t>(variable->number + offset);
  }
  return kStatusSuccess;
}

}  // namespace

bool Variable::Equals(const Node& other) const {
  // The cast is unchecked, so `other` must be a Variable. The type takes no part in the
  // comparison.
  const auto& that = static_cast<const Variable&>(other);
  return name == that.name && number == that.number;
}

void Variable::Print(PrettyPrinter& printer) {
  printer.PrintChildren(GetName(), std::vector<std::pair<std::string, std::string>>{
                                       {"index", std::to_string(number)}});
}

NimboStatus Variable::Resolve(ResolveContext& context) {
  if (name.empty()) {
    LogError(kUnit, "Can't resolve names on anonymous variable");
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  auto it = context.variables.find(name);
  if (it == context.variables.end()) {
    LogError(kUnit, "Unknown variable $" + name);
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  number = it->second.number;
  type = it->second.type;
  typeResolved = true;
  return kStatusSuccess;
}

NimboStatus Variable::Compile(VM::Program& program, uint64_t& emitted, bool) {
  // Makes room for position `number`, so number 1 needs a count of 2. A larger count is left
  // alone.
  if (program.registerCount < static_cast<uint64_t>(number) + 1) {
    program.registerCount = static_cast<uint64_t>(number) + 1;
  }
  program.Append(VM::LoadVariable, number);
  ++emitted;
  return kStatusSuccess;
}

NimboStatus Variable::ComputeType(Types::TypeInfo&) {
  return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
}

NimboStatus ArraySearch::Resolve(ResolveContext& context) {
  if (!array || !variable || !condition) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  // The array is resolved in the outer context, before the loop variable exists, so it can't refer
  // to that variable.
  TK_UNIT_RETURN_IF_ERROR(kUnit, array->Resolve(context));
  Types::TypeInfo array_type;
  if (array->GetType(array_type) != kStatusSuccess) {
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  if (array_type.kind != Types::Array) {
    array->LogError(kUnit, "Expected an array not " + array_type.ToString());
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  if (!array_type.element) return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  auto* loop = dynamic_cast<Variable*>(variable.get());
  if (loop == nullptr) {
    variable->LogError(kUnit, "Expected a loop variable");
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  // The copy limits the name to this condition, so sibling searches can reuse both name and
  // number.
  ResolveContext inner = context;
  // The count of enclosing loop variables is the next free position: 0 for an outer search, 1 for
  // one nested in it. A name already in use is refused, since overwriting its entry would hide the
  // outer variable.
  if (inner.variables.size() >= kVariableLimit || inner.variables.count(loop->name) != 0) {
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  const auto number = static_cast<uint16_t>(inner.variables.size());
  inner.variables[loop->name] = ResolveContext::VariableInfo{number, *array_type.element};
  loop->number = number;
  loop->type = *array_type.element;
  loop->typeResolved = true;
  TK_UNIT_RETURN_IF_ERROR(kUnit, condition->Resolve(inner));
  return kStatusSuccess;
}

NimboStatus ArraySearch::ComputeType(Types::TypeInfo& out) {
  Types::TypeInfo array_type;
  TK_UNIT_RETURN_IF_ERROR(kUnit, array->GetType(array_type));
  if (array_type.kind != Types::Array || !array_type.element) {
    array->LogError(kUnit, "Expected an array, not " + array_type.ToString());
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  TK_UNIT_RETURN_IF_ERROR(kUnit, condition->ExpectType(Types::TypeInfo(Types::Boolean), true));
  out = Types::TypeInfo(Types::Boolean);
  return kStatusSuccess;
}

NimboStatus ArraySearch::Compile(VM::Program& program, uint64_t& emitted, bool as_condition) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, array->Compile(program, emitted, as_condition));
  // Kept as an index, which stays valid while the code grows. The loop's operand is filled in once
  // the body length is known.
  const size_t head = program.code.size();
  program.Append(VM::ArrayLoop, 0);
  ++emitted;
  // Counts the body alone. For string elements and a condition of 3 instructions it is 1 + 3 + 1 =
  // 5, which goes into the loop's operand and is added to `emitted`.
  uint64_t count = 0;
  Types::TypeInfo element_type;
  TK_UNIT_RETURN_IF_ERROR(kUnit, variable->GetType(element_type));
  if (element_type.IsPrimitive() && !element_type.IsNull()) {
    if (element_type.primitive < Types::Boolean || element_type.primitive > Types::String) {
      return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    }
    program.Append(kNarrowCodes[element_type.primitive], 0);
    ++count;
  }
  TK_UNIT_RETURN_IF_ERROR(kUnit, condition->Compile(program, count, as_condition));
  program.Append(VM::Halt, 0);
  ++count;
  // The operand has 16 bits: a body of 65535 fits, and 65536 would be cut to 0.
  if (count > 0xFFFF) return TK_UNIT_FAIL(kUnit, kStatusTYQCompilationFailed);
  program.code[head].operand = static_cast<uint16_t>(count);
  emitted += count;
  return kStatusSuccess;
}

NimboStatus BindArrayVariable(std::vector<ArrayBinding>& bindings, const ExprPtr& array,
                              ExprPtr& replacement) {
  if (!array) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  const ArrayBinding* bound = nullptr;
  for (const ArrayBinding& binding : bindings) {
    // Equal arrays share a binding, so a leaf that reads one array twice gets one search, and both
    // reads see the same element.
    if (binding.array && NodesEqual(binding.array.get(), *array)) {
      bound = &binding;
      break;
    }
  }
  if (bound == nullptr) {
    Types::TypeInfo array_type;
    TK_UNIT_RETURN_IF_ERROR(kUnit, array->GetType(array_type));
    if (array_type.kind != Types::Array || !array_type.element) {
      return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
    }
    if (bindings.size() >= kVariableLimit) {
      return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
    }
    // The index in the list is the variable number, and also the depth of the search that
    // WrapInArraySearch builds for it.
    bindings.push_back(
        ArrayBinding{array, static_cast<uint16_t>(bindings.size()), *array_type.element});
    // Taken after the push, which may move the elements.
    bound = &bindings.back();
  }
  replacement = std::make_shared<Variable>(array->location, bound->variable, bound->elementType);
  return kStatusSuccess;
}

NimboStatus WrapInArraySearch(const std::vector<ArrayBinding>& bindings, const ExprPtr& expression,
                              ExprPtr& replacement) {
  if (!expression) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!bindings.empty()) {
    // With two bindings, an explicit loop variable 0 becomes 2, as the lifted elements hold 0 and
    // 1.
    TK_UNIT_RETURN_IF_ERROR(
        kUnit, OffsetSearchVariables(*expression, static_cast<uint16_t>(bindings.size())));
  }
  ExprPtr current = expression;
  // Starting with the last binding puts the first one outermost: args and ports become a search
  // over args (0) that holds a search over ports (1).
  for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
    auto element = std::make_shared<Variable>(expression->location, it->variable, it->elementType);
    current = std::make_shared<ArraySearch>(expression->location, it->array, element, current);
  }
  // A search over an absent array yields null, which becomes false here.
  replacement = std::make_shared<CoalesceBool>(expression->location, current, false);
  return kStatusSuccess;
}

}  // namespace TyqLib::Ast
