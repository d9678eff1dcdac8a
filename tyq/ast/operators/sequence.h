// Sequence queries: Sequence, an ordered list of SequenceTerms (each an
// event filter with its join keys, alias and position; a term repeated
// with runs stands in the list once per repetition), an optional until
// term and an optional maximum span (TimeSpan). Resolution lets each term
// see the aliases of the terms before it, resolves the join keys with
// aliases blocked and combines the keys of one position into the
// sequence's join types; compilation builds the Sequencer with one stage
// per term. Built by the parse-tree visitor; resolved and compiled on the
// rule-loading thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tyq/ast/query.h"
#include "tyq/vm/sequencer.h"

namespace TyqLib::Ast {

enum TimeUnit : int32_t {
  Milliseconds = 0,
  Seconds = 1,
  Hours = 2,
  Minutes = 3,
  Days = 4,
};

class TimeSpan : public Node {
 public:
  TimeSpan(const Location& location, TimeUnit unit, uint64_t value)
      : Node(location), unit(unit), value(value) {}
  std::vector<Node*> GetChildren() override { return {}; }
  // The span in 100-ns units; 0 for a unit outside the table. kStatusTYQCompilationFailed when it
  // does not fit in 64 bits.
  [[nodiscard]] NimboStatus ToHundredNanoseconds(uint64_t& out) const;

  TimeUnit unit;
  uint64_t value;
};

class SequenceTerm : public Node {
 public:
  SequenceTerm(const Location& location, std::shared_ptr<EventFilter> filter,
               std::vector<ExprPtr> keys, uint64_t position)
      : Node(location), filter(std::move(filter)), keys(std::move(keys)), position(position) {}

  // The filter, then the keys.
  std::vector<Node*> GetChildren() override;
  // The filter sees the aliases of `scope`; the keys see none and must be
  // non-null primitives.
  [[nodiscard]] NimboStatus Resolve(const Types::TypeSchema& scope);
  // Makes the alias (if any) visible to later terms.
  void RegisterAlias(Types::TypeSchema& scope) const;
  [[nodiscard]] NimboStatus GetKeyTypes(std::vector<Types::TypeInfo>& out) const;
  [[nodiscard]] NimboStatus Compile(Mem::MemoryTracker* tracker,
                                    const std::vector<Types::TypeInfo>& join_types,
                                    VM::SequenceStage& stage);

  std::shared_ptr<EventFilter> filter;
  std::vector<ExprPtr> keys;
  std::string alias;
  uint64_t position = 0;
};

class Sequence : public Query {
 public:
  Sequence(const Location& location, std::shared_ptr<TimeSpan> maxspan,
           std::shared_ptr<SequenceTerm> until, std::vector<std::shared_ptr<SequenceTerm>> terms)
      : Query(location),
        maxspan(std::move(maxspan)),
        until(std::move(until)),
        terms(std::move(terms)) {}

  // The terms, then the until term.
  std::vector<Node*> GetChildren() override;
  [[nodiscard]] NimboStatus Resolve(const Types::TypeSchema& schema) override;
  [[nodiscard]] NimboStatus Compile(Mem::MemoryTracker* tracker,
                                    std::shared_ptr<CompiledQuery>& out) override;

  std::shared_ptr<TimeSpan> maxspan;
  std::shared_ptr<SequenceTerm> until;
  std::vector<std::shared_ptr<SequenceTerm>> terms;
  // The combined key type of each join-key position, set by Resolve.
  std::vector<Types::TypeInfo> joinTypes;
};

}  // namespace TyqLib::Ast
