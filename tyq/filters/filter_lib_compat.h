// The compiler of filter lists: turns the filters that RawQuery read
// (tyq/filters/raw_query.h) into syntax trees of the query language, one
// program of the expression machine per filter, kept in a
// CompiledExceptionList. A list matches a document when at least one of its
// filters does, and a filter when all its entries hold; each filter counts
// how often it matched. IsDescendentOf is the tree node that asks the
// process cache whether the event's process descends from a process that an
// ancestor-matcher list described.
// Thread-safety: compilation works on local records. One compiled list may
// be matched by several threads at once: programs are read only and the hit
// counters are atomic (statistics only, relaxed order).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "tyq/ast/functions/function.h"
#include "tyq/filters/raw_query.h"
#include "tyq/mem/memory_tracker.h"
#include "tyq/vm/program.h"

namespace FilterLibCompat {

struct CompiledFilterProgram {
  CompiledFilterProgram(TyqLib::VM::Program program, std::string name)
      : program(std::move(program)), name(std::move(name)) {}
  TyqLib::VM::Program program;
  std::string name;
  mutable std::atomic<uint64_t> hits{0};
};

// Owns the programs of one list and the tracker their memory is charged to
// (the tracker outlives the programs).
struct ExceptionListEngine {
  std::unique_ptr<TyqLib::Mem::MemoryTracker> tracker =
      std::make_unique<TyqLib::Mem::MemoryTracker>();
  std::vector<std::unique_ptr<CompiledFilterProgram>> filters;
};

struct HitCount {
  std::string name;
  uint64_t count = 0;
};

}  // namespace FilterLibCompat

namespace TyqLib::FilterLibCompat {

class CompiledExceptionList {
 public:
  explicit CompiledExceptionList(::FilterLibCompat::ExceptionListEngine engine)
      : engine_(std::move(engine)) {}

  // Evaluates every filter against the document and counts each that
  // matched; `matched` is whether any did. An evaluation failure is
  // returned at once with `matched` unwritten.
  [[nodiscard]] NimboStatus Match(const Quorvel::QuorvelMap& document, bool& matched) const;

  const ::FilterLibCompat::ExceptionListEngine& engine() const { return engine_; }
  size_t FilterCount() const { return engine_.filters.size(); }

 private:
  ::FilterLibCompat::ExceptionListEngine engine_;
};

// A call of the process cache's descendant test for the event's process
// (instruction ProcessDescendantOf): true or false when the process is
// cached, absent otherwise. The arguments are string constants naming
// ancestor matchers.
class IsDescendentOf : public Ast::Function {
 public:
  explicit IsDescendentOf(std::vector<Ast::ExprPtr> arguments)
      : Function(Ast::EmptyLocation()), arguments(std::move(arguments)) {}
  std::vector<Ast::ExprPtr*> GetOperands() override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;

  std::vector<Ast::ExprPtr> arguments;
};

}  // namespace TyqLib::FilterLibCompat

namespace FilterLibCompat {

// Compiles every filter into `out` (released first). A filter that cannot
// be compiled is logged and left out, `dropped` (when given) counts it and
// `first_failure` (when given) takes the status of the first one; the others
// stay in the list. Fails only when the list itself cannot be made.
[[nodiscard]] NimboStatus CompileExceptionList(
    std::vector<RawQuery::Filter>& filters,
    std::shared_ptr<TyqLib::FilterLibCompat::CompiledExceptionList>& out, size_t* dropped = nullptr,
    NimboStatus* first_failure = nullptr);

// The condition tree of one filter's entries at walk depth `depth` (no
// tree for no entries).
[[nodiscard]] NimboStatus CompileEntries(const std::vector<RawQuery::FilterEntry>& entries,
                                         uint16_t depth, TyqLib::Ast::ExprPtr& out);
[[nodiscard]] NimboStatus CompileEntry(const RawQuery::FilterEntry& entry, uint16_t depth,
                                       TyqLib::Ast::ExprPtr& out);

// The components of a dotted path; empty components are dropped.
std::vector<std::string> SplitFieldPath(const std::string& path);

// Joins trees as a balanced tree of `combine`: with an odd count the first
// tree passes to the next round unchanged, then each pair is combined.
TyqLib::Ast::ExprPtr CombinePairwise(std::vector<TyqLib::Ast::ExprPtr> trees,
                                     TyqLib::Ast::ExprPtr (*combine)(TyqLib::Ast::ExprPtr,
                                                                     TyqLib::Ast::ExprPtr));

// {name, hits} of every filter that matched at least once, in list order;
// kStatusNotFound when none has.
[[nodiscard]] NimboStatus CollectHitCounts(const ExceptionListEngine& engine,
                                           std::vector<HitCount>& out);
// Appends {"id": name, "count": hits} under "entries" of `document` for
// every filter that matched; kStatusInvalidState without a list, kStatusNotFound when no filter
// matched (the document is left unchanged).
[[nodiscard]] NimboStatus AppendHitCounts(
    const TyqLib::FilterLibCompat::CompiledExceptionList* list, Quorvel::QuorvelMap& document);

}  // namespace FilterLibCompat
