// The roots of parsed rules: Query (an event filter or a sequence), with
// the two calls the rule environment makes on it, Resolve against the typed
// event schema and Compile into the CompiledQuery it keeps; and
// EventFilter, an event type ("any" for all) and a condition, which is also
// the filter of every sequence term and of every ancestry check. Built by
// the parse-tree visitor; resolved and compiled on the rule-loading thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tyq/ast/node.h"
#include "tyq/mem/memory_tracker.h"
#include "tyq/vm/compiled_filter.h"

namespace TyqLib::Ast {

class Query : public Node {
 public:
  using Node::Node;
  [[nodiscard]] virtual NimboStatus Resolve(const Types::TypeSchema& schema) = 0;
  // Sets `out` only on success.
  [[nodiscard]] virtual NimboStatus Compile(Mem::MemoryTracker* tracker,
                                            std::shared_ptr<CompiledQuery>& out) = 0;
};

class EventFilter : public Query {
 public:
  EventFilter(const Location& location, std::string event_type, ExprPtr condition)
      : Query(location), eventType(std::move(event_type)), condition(std::move(condition)) {}

  std::vector<Node*> GetChildren() override { return {condition.get()}; }
  // Binds the event type, resolves the condition, lifts its array reads and
  // checks it is boolean (or null).
  [[nodiscard]] NimboStatus Resolve(const Types::TypeSchema& schema) override;
  [[nodiscard]] NimboStatus Compile(Mem::MemoryTracker* tracker,
                                    std::shared_ptr<CompiledQuery>& out) override;

  // The context the condition resolves in: the event type's document (the
  // merged one for "any") and no variables.
  void MakeResolveContext(const Types::TypeSchema& schema, ResolveContext& out) const;
  // Compiles the resolved condition into `out`'s program and sets its mask.
  [[nodiscard]] NimboStatus CompileFilter(Mem::MemoryTracker* tracker, VM::CompiledFilter& out);

  std::string eventType;
  ExprPtr condition;
  // Set by Resolve; all bits for "any".
  uint64_t eventMask = 0;
};

}  // namespace TyqLib::Ast
