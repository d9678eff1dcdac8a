// The enrichment of each event kind by its source, as the native
// enrichment calls it (EnrichKind), and the steps that the volume-device
// and credential-access sources share: the trust test of the acting process
// and the copy of its user, path, identity and code-signature fields from
// its process-cache entry into the event.
// Callers: the native enrichment and the sources' EnrichEvent on
// "EventsQueueThread".
// Thread-safety: every field goes through the records' own locks, one
// field at a time.
#pragma once

#include "core/status.h"
#include "eventlib/event.h"
#include "events/cache/process_cache_type.h"

namespace Events {

struct EventsPluginState;
namespace Cache {
class ProcessCache;
}

namespace Sources {

// The enrichment of the source of a kind key (an event type, or the pipe
// key of the native enrichment) over `state` and `cache`: the process,
// file, pipe, registry, network, image-load, volume-device and
// credential-access sources' EnrichEvent, the DNS and security handlers'
// enrichment and the API-event builder (ApiEventBuilder::Build, whose
// non-zero result drops the event); 0 for any other key.
[[nodiscard]] NimboStatus EnrichKind(EventsPluginState& state, Cache::ProcessCache& cache,
                                     int32_t kind, const std::shared_ptr<Event>& event,
                                     const Cache::ProcessCachePtr& process);

// kStatusProcessIsTrusted (traced) when the cached process is trusted, with nothing copied;
// otherwise copies UserSid, UserDomain, UserName, ProcessPath, ProcessName,
// UniquePid, ProcessSignature, its signer, thumbprint, status, trusted and
// exists flags, each when the cached process has it, and returns 0. An
// empty entry copies nothing (0).
[[nodiscard]] NimboStatus CopyCachedProcessFacts(Event& event,
                                                 const Cache::ProcessCachePtr& process);

}  // namespace Sources
}  // namespace Events
