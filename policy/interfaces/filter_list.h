// The filter lists of the agent as the policy manager holds them: a
// FilterList owns the compiled form of one list document (an exception,
// trust or event filter list), and the query engine compiles and matches it.
// The compiler is reached through RawQuery::CompileFilterList, which runs the
// compiler that the query engine installs with RawQuery::SetFilterListCompiler.
//
// While no compiler is installed a document with filter entries cannot be
// compiled: the load fails with kStatusNotImplemented (-22) and the list stays
// empty, so nothing matches. A document without entries loads as an empty
// list (there is nothing to compile).
//
// Thread-safety: a FilterList has no lock; its owner serialises loads and
// clears against questions (the list holders of policy/policy_lists.h take a
// reader/writer lock). A CompiledExceptionList must answer Match and
// GetEntryCounts from several threads at once. The compiler hook is set
// during start-up (or by a test) before any load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "document/quorvel_map.h"

namespace FilterLib {

// One compiled list document: its entries in list order, each with an
// identifier and a match count.
class CompiledExceptionList {
 public:
  virtual ~CompiledExceptionList() = default;
  // True when the document matches any entry (the entry's count goes up).
  virtual bool Match(const Quorvel::QuorvelMap& document) const = 0;
  // Appends {"id": identifier, "count": U64} per entry, in list order, to the
  // "entries" array of out. -4 when the counts cannot be read, -7 when the
  // list has no entries (out untouched then).
  virtual NimboStatus GetEntryCounts(Quorvel::QuorvelMap& out) const = 0;
};

class FilterList {
 public:
  // Releases the compiled list.
  void Clear();
  // Clears the list, then compiles the "entries" of document. On failure the
  // list stays empty and the compile status is returned. Logs the outcome
  // with the list's name.
  NimboStatus Load(const Quorvel::QuorvelMap& document, const std::string& name);
  // True when the document matches an entry; false for an empty list.
  bool Match(const Quorvel::QuorvelMap& document) const;
  // True when a compiled list is present.
  bool HasEntries() const { return compiled_ != nullptr; }
  const std::shared_ptr<const CompiledExceptionList>& compiled() const { return compiled_; }

 private:
  std::shared_ptr<const CompiledExceptionList> compiled_;
};

}  // namespace FilterLib

namespace RawQuery {

// The query engine's compiler: compiles the "entries" of document into out
// and reports the number of entries seen and compiled. On failure out is left
// unset.
using FilterListCompiler = NimboStatus (*)(
    const Quorvel::QuorvelMap& document,
    std::shared_ptr<const FilterLib::CompiledExceptionList>& out, size_t& total, size_t& loaded);

// Installs the compiler (null removes it) and returns the one it replaced.
FilterListCompiler SetFilterListCompiler(FilterListCompiler compiler);

// Compiles a list document with the installed compiler. A document whose
// "entries" is present but not an array is malformed (-3). A document without
// entries gives 0 with out unset. With entries and no compiler: -22. A
// failure logs "Failed to compile TYQ exception list with [%d::%s]".
NimboStatus CompileFilterList(const Quorvel::QuorvelMap& document,
                              std::shared_ptr<const FilterLib::CompiledExceptionList>& out,
                              size_t& total, size_t& loaded);

}  // namespace RawQuery
