// The steps the network and image-load enrichments share: the acting
// process's facts copied from its process-cache entry into an event, and
// the process's uptime at the time of the event.
// Thread-safety: each field goes through the records' own locks.
#pragma once

#include "eventlib/event.h"
#include "eventlib/process_event.h"

namespace EventsUtils {

// Copies, each when the process has it and replacing what the event holds:
// UserSid, UserDomain, UserName, ProcessPath, ProcessName, UniquePid and the
// six process-signature fields.
void CopyCachedProcessFields(Event& event, const ProcessEvent& process);

// ProcessUptime: whole seconds from the process's creation time to the
// event's time stamp (its creation time when it has none); nothing when
// either is missing or the event is older than the process.
void SetProcessUptime(Event& event, const ProcessEvent& process);

}  // namespace EventsUtils
