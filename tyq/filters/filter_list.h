// A named, compiled filter list (exception, trust, event-filter, malware
// model, rollback, device-control and dynamic-configuration lists): Load
// compiles a filter-list document once, Match answers whether at least one
// of its filters matches a document. The owner decides what a match means
// and guards the list: a shared lock around Match and IsEmpty, an exclusive
// one around Load, Clear and SetHashSaltMask.
// Thread-safety: no lock of its own. Copies share the compiled list and its
// hit counters; clearing or reloading one copy leaves the others as they
// were. Several threads may Match one compiled list at once.
#pragma once

#include <memory>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "tyq/filters/filter_lib_compat.h"
#include "tyq/filters/raw_query.h"

namespace FilterLib {

class FilterList {
 public:
  // Drops the previous content, then compiles the document. Returns the
  // compiler's status; on failure the list is empty. A document whose
  // filters were all refused loads as a list that matches nothing.
  NimboStatus Load(const Quorvel::QuorvelMap& document, const std::string& name);
  // True when a filter matches; false for an empty list and when the
  // evaluation fails.
  bool Match(const Quorvel::QuorvelMap& document) const;
  void Clear() { compiled_.reset(); }
  // True while no compiled list is held.
  bool IsEmpty() const { return compiled_ == nullptr; }

  // The salt mask of the hashed entries of later loads (the default is
  // RawQuery::kDefaultSaltMask); it must equal the mask of the list's
  // producer.
  void SetHashSaltMask(const RawQuery::SaltMask& mask) { options_.saltMask = mask; }
  // Loads refuse a list with a filter that does not compile (a check of an
  // artifact before it is installed).
  void RefuseUncompilableFilters() { options_.refuseUncompilable = true; }

  // Appends {"id", "count"} per filter that has matched to "entries" of
  // `document`: kStatusInvalidState for an empty list, kStatusNotFound when no filter has matched.
  [[nodiscard]] NimboStatus AppendHitCounts(Quorvel::QuorvelMap& document) const;

  const std::shared_ptr<TyqLib::FilterLibCompat::CompiledExceptionList>& compiled() const {
    return compiled_;
  }

 private:
  std::shared_ptr<TyqLib::FilterLibCompat::CompiledExceptionList> compiled_;
  RawQuery::ReadOptions options_;
};

}  // namespace FilterLib
