/*
 * Holds at most one compiled list and hands each question to it. Load empties the holder first and
 * stores a new list only on success, so after a failed load the old filters are no longer in
 * force.
 */
#include "tyq/filters/filter_list.h"

#include "core/logging/unit_trace.h"

namespace FilterLib {
namespace {

constexpr const char* kUnit = "FilterLib";

}  // namespace

NimboStatus FilterList::Load(const Quorvel::QuorvelMap& document, const std::string& name) {
  Clear();
  // Zeroed because the failure message prints both, even when compilation stops before counting.
  size_t total = 0;
  size_t loaded = 0;
  std::shared_ptr<TyqLib::FilterLibCompat::CompiledExceptionList> compiled;
  const NimboStatus status =
      RawQuery::CompileFilterList(document, compiled, &total, &loaded, options_);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogError, "Failed to compile filter list to tyq [%d::%s]",
                static_cast<int>(status), NimboStatusToString(status));
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    TK_UNIT_LOG(kUnit, kLogError, "Failure %s loading %zu of %zu filter entries for: %s",
                NimboStatusToString(status), loaded, total, name.c_str());
    return status;
  }
  compiled_ = std::move(compiled);
  TK_UNIT_LOG(kUnit, kLogInfo, "Successfully loaded %zu of %zu filter entries for: %s", loaded,
              total, name.c_str());
  return kStatusSuccess;
}

bool FilterList::Match(const Quorvel::QuorvelMap& document) const {
  if (compiled_ == nullptr) return false;
  bool matched = false;
  const NimboStatus status = compiled_->Match(document, matched);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    // A failed evaluation reads as no match, so the caller cannot tell the two apart from the
    // result.
    return false;
  }
  return matched;
}

NimboStatus FilterList::AppendHitCounts(Quorvel::QuorvelMap& document) const {
  return FilterLibCompat::AppendHitCounts(compiled_.get(), document);
}

}  // namespace FilterLib
