#include "policy/interfaces/filter_list.h"

#include <atomic>

#include "core/logging.h"

namespace RawQuery {
namespace {

std::atomic<FilterListCompiler> g_compiler{nullptr};

}  // namespace

FilterListCompiler SetFilterListCompiler(FilterListCompiler compiler) {
  return g_compiler.exchange(compiler);
}

NimboStatus CompileFilterList(const Quorvel::QuorvelMap& document,
                              std::shared_ptr<const FilterLib::CompiledExceptionList>& out,
                              size_t& total, size_t& loaded) {
  out.reset();
  total = 0;
  loaded = 0;
  NimboStatus status = kStatusSuccess;
  uint64_t count = 0;
  NimboStatus size_status = document.GetVectorSize("entries", count);
  if (size_status == kStatusInvalidType) {
    TK_LOG(kLogError, "Malformed filter list");
    status = kStatusInvalidInput;
  } else if (size_status == kStatusSuccess && count > 0) {
    FilterListCompiler compiler = g_compiler.load();
    if (compiler == nullptr) {
      // The query engine is not part of this process: entries cannot be
      // compiled, and an uncompiled list must not pass for a loaded one.
      total = static_cast<size_t>(count);
      status = kStatusNotImplemented;
    } else {
      status = compiler(document, out, total, loaded);
    }
  }
  if (status != kStatusSuccess) {
    out.reset();
    TK_LOG(kLogError, "Failed to compile TYQ exception list with [%d::%s]",
           static_cast<int>(status), NimboStatusToString(status));
  }
  return status;
}

}  // namespace RawQuery

namespace FilterLib {

void FilterList::Clear() { compiled_.reset(); }

NimboStatus FilterList::Load(const Quorvel::QuorvelMap& document, const std::string& name) {
  Clear();
  std::shared_ptr<const CompiledExceptionList> compiled;
  size_t total = 0;
  size_t loaded = 0;
  NimboStatus status = RawQuery::CompileFilterList(document, compiled, total, loaded);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to compile filter list to tyq [%d::%s]", static_cast<int>(status),
           NimboStatusToString(status));
    TK_LOG(kLogError, "Failure %s loading %zu of %zu filter entries for: %s",
           NimboStatusToString(status), loaded, total, name.c_str());
    return status;
  }
  compiled_ = std::move(compiled);
  TK_LOG(kLogInfo, "Successfully loaded %zu of %zu filter entries for: %s", loaded, total,
         name.c_str());
  return kStatusSuccess;
}

bool FilterList::Match(const Quorvel::QuorvelMap& document) const {
  return compiled_ != nullptr && compiled_->Match(document);
}

}  // namespace FilterLib
