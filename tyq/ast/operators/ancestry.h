// Ancestry checks: "child of [filter]", "descendant of [filter]" and "event
// of [filter]", boolean expressions that relate the current event's process
// to the processes whose events matched an inner event filter. The inner
// filter is resolved as a query of its own in which no sequence alias may
// be used; compilation turns the check into a stateful checker owned by the
// program (VM::ChildOf, VM::DescendantOf, VM::EventOf) and one instruction
// that asks it about the current event. Built by the parse-tree visitor;
// resolved and compiled on the rule-loading thread.
#pragma once

#include <memory>
#include <vector>

#include "tyq/ast/query.h"
#include "tyq/vm/program.h"

namespace TyqLib::Ast {

class ProcessCheck : public Expression {
 public:
  ProcessCheck(const Location& location, std::shared_ptr<EventFilter> filter)
      : Expression(location), filter(std::move(filter)) {}

  // The inner filter; the operand walkers never enter it.
  std::vector<Node*> GetChildren() override { return {filter.get()}; }
  std::vector<ExprPtr*> GetOperands() override { return {}; }
  NimboStatus Resolve(ResolveContext& context) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus CollectArrayAccess(std::vector<ArrayBinding>&, ExprPtr&) override {
    return kStatusSuccess;
  }
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  // Builds the machine's checker of this kind over the compiled filter.
  [[nodiscard]] virtual NimboStatus CreateChecker(Mem::MemoryTracker* tracker,
                                                  std::unique_ptr<VM::AncestryChecker>& out) = 0;

  std::shared_ptr<EventFilter> filter;

 protected:
  [[nodiscard]] NimboStatus CompileInner(Mem::MemoryTracker* tracker, VM::CompiledFilter& out);
};

class ChildOf : public ProcessCheck {
 public:
  using ProcessCheck::ProcessCheck;
  [[nodiscard]] NimboStatus CreateChecker(Mem::MemoryTracker* tracker,
                                          std::unique_ptr<VM::AncestryChecker>& out) override;
};

class DescendantOf : public ProcessCheck {
 public:
  using ProcessCheck::ProcessCheck;
  [[nodiscard]] NimboStatus CreateChecker(Mem::MemoryTracker* tracker,
                                          std::unique_ptr<VM::AncestryChecker>& out) override;
};

class EventOf : public ProcessCheck {
 public:
  using ProcessCheck::ProcessCheck;
  [[nodiscard]] NimboStatus CreateChecker(Mem::MemoryTracker* tracker,
                                          std::unique_ptr<VM::AncestryChecker>& out) override;
};

}  // namespace TyqLib::Ast
