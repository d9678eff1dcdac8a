#include "events/cache/process_lineage.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/logging/unit_trace.h"
#include "eventlib/event.h"
#include "eventlib/process_event.h"
#include "events/cache/cached_process_update.h"

namespace Events::Internal {

namespace {
constexpr char kUnit[] = "Events_Internal";

// The creation and already-running process opcodes.
constexpr int32_t kOpcodeCreation = 1;
constexpr int32_t kOpcodeRunning = 3;
}  // namespace

void FillAncestryFromParent(Event* child, const Event* parent, uint32_t ancestry_length) {
  if (child == nullptr || parent == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return;
  }
  if (!parent->HasUniquePid()) return;
  std::vector<std::string> ancestry{parent->GetUniquePid()};
  if (ancestry_length >= 2 && parent->HasProcessAncestry()) {
    for (auto& entry : parent->GetProcessAncestry()) {
      if (ancestry.size() >= ancestry_length) break;
      ancestry.push_back(std::move(entry));
    }
  }
  child->SetProcessAncestryMove(std::move(ancestry));
}

void InheritDescendantMatches(Events::Cache::ProcessCache& cache, ProcessEvent& event,
                              const Quorvel::QuorvelMap& document) {
  if (!event.HasOpcode()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return;
  }
  const int32_t opcode = event.GetOpcode();
  if (opcode != kOpcodeCreation && opcode != kOpcodeRunning) return;

  Events::Cache::ProcessCachePtr parent;
  (void)EventsUtils::GetParentProcess(cache, event, parent);  // no parent: nothing inherited
  Events::Cache::ProcessCachePtr own;
  if (event.HasPid() &&
      cache.GetProcess(event.GetPid(), own, Events::Cache::kIncludeRetired) == kStatusSuccess) {
    const bool same = (own->HasUniquePid() && event.HasUniquePid())
                          ? own->GetUniquePid() == event.GetUniquePid()
                          : Events::Cache::ProcessCache::IsSameProcess(*own, event);
    if (!same) own.reset();
  }

  if (parent) {
    std::vector<std::string> inherited;
    if (parent->HasDescendentOfDirectMatches()) inherited = parent->GetDescendentOfDirectMatches();
    if (parent->HasDescendentOfInherited()) {
      const std::vector<std::string> more = parent->GetDescendentOfInherited();
      inherited.insert(inherited.end(), more.begin(), more.end());
    }
    std::sort(inherited.begin(), inherited.end());
    inherited.erase(std::unique(inherited.begin(), inherited.end()), inherited.end());
    if (!inherited.empty()) {
      event.SetDescendentOfInherited(inherited);
      if (own) own->SetDescendentOfInheritedMove(std::move(inherited));
    }
  }

  std::vector<std::string> direct;
  // An empty document is one that was not built: it matches nothing.
  if (!document.IsEmpty()) (void)cache.MatchDescendantFilters(document, direct);  // always 0
  if (!direct.empty()) {
    event.SetDescendentOfDirectMatches(direct);
    if (own) own->SetDescendentOfDirectMatchesMove(std::move(direct));
  }
}

bool DescendantMatchesReadDocument(const Events::Cache::ProcessCache& cache, const Event& event) {
  if (!event.HasOpcode()) return false;
  const int32_t opcode = event.GetOpcode();
  return (opcode == kOpcodeCreation || opcode == kOpcodeRunning) && cache.HasDescendantFilters();
}

void SetProcessTrusted(Events::Cache::ProcessCache& cache, ProcessEvent& record, bool trusted,
                       bool keep_etw_filter) {
  if (trusted) {
    record.SetTrusted(true);
  } else {
    record.ClearTrusted();
  }
  if (!keep_etw_filter && record.HasPid()) cache.MirrorTrustedPid(record.GetPid(), trusted);
}

}  // namespace Events::Internal
