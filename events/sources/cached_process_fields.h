// The steps the sources' enrichments share: the acting process's facts
// copied from its process-cache entry into an event, and the process's
// uptime at the time of the event.
// Thread-safety: each field goes through the records' own locks.
#pragma once

#include "eventlib/event.h"
#include "eventlib/process_event.h"

namespace EventsUtils {

// Copies the acting process's fields from its cache entry into an event,
// each when the process has it: the user fields (UserSid, UserDomain,
// UserName; `with_user`), ProcessPath, ProcessName and UniquePid, the six
// process-signature fields (`with_signature`). Fields the event has are kept
// unless `overwrite`.
void CopyCachedProcessFields(Event& event, const ProcessEvent& process, bool overwrite,
                             bool with_user, bool with_signature);

// All of them, replacing what the event holds.
inline void CopyCachedProcessFields(Event& event, const ProcessEvent& process) {
  CopyCachedProcessFields(event, process, true, true, true);
}

// ProcessUptime: whole seconds from the process's creation time to the
// event's time stamp (its creation time when it has none); nothing when
// either is missing or the event is older than the process.
void SetProcessUptime(Event& event, const ProcessEvent& process);

}  // namespace EventsUtils
