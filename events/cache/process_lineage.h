// Process lineage and trust marking (unit Events_Internal): the ancestry of
// a new process built from its parent, the descendant-filter matches a
// process event makes itself and inherits from its parent, and the trust
// mark of a process record kept in step with the ETW filter of trusted
// processes.
//
// Callers: the process event builders of the kernel-message thread and the
// process source (FillAncestryFromParent), the events queue thread
// (InheritDescendantMatches for process events, SetProcessTrusted after its
// trust check). The ancestry length is the published "events" setting
// (default 5), handed in by the caller.
// Thread-safety: each field write takes the target record's lock for that
// write only; the cache lookups take the cache's lock inside.
#pragma once

#include <cstdint>

#include "document/values/quorvel_map.h"
#include "events/cache/process_cache.h"

class Event;
class ProcessEvent;

namespace Events::Internal {

// The default number of ancestors an event carries.
inline constexpr uint32_t kDefaultAncestryLength = 5;

// Sets the child's ProcessAncestry to the parent's UniquePid followed by at
// most ancestry_length - 1 entries of the parent's own ancestry. Nothing
// when the parent has no UniquePid; traced kStatusUnexpectedFailure for a null record.
void FillAncestryFromParent(Event* child, const Event* parent, uint32_t ancestry_length);

// For a creation (opcode 1) or an already-running process (3): the sorted
// union of the parent's direct and inherited matches becomes the event's
// (and its cached process's) DescendentOfInherited, and the names of the
// cache's descendant filters that `document` matches its
// DescendentOfDirectMatches. The cached process is written only when it is
// the event's own process, never another process under a reused pid.
// Whether InheritDescendantMatches would match the event's document: a
// creation or already-running process while the cache stores a filter.
bool DescendantMatchesReadDocument(const Events::Cache::ProcessCache& cache, const Event& event);
void InheritDescendantMatches(Events::Cache::ProcessCache& cache, ProcessEvent& event,
                              const Quorvel::QuorvelMap& document);

// Sets Trusted (trusted) or removes it (not trusted), and unless
// `keep_etw_filter` tells the cache's ETW mirror of trusted pids.
void SetProcessTrusted(Events::Cache::ProcessCache& cache, ProcessEvent& record, bool trusted,
                       bool keep_etw_filter);

}  // namespace Events::Internal
