// The call stack the driver captured for an event's thread (RawCallstack,
// a wire::CallStackRecord) turned into the event's call-stack fields.
// Callers: the file, registry and image-load enrichments on
// "EventsQueueThread".
// Thread-safety: each field goes through the record's own lock.
#pragma once

#include "core/status.h"
#include "eventlib/event.h"

namespace EventsUtils {

// The name a frame outside any mapped file gets in its ModulePath and in the
// summary; frames in a mapped file whose path is not known here are
// "Unknown" in the summary.
inline constexpr char16_t kUnbackedModule[] = u"Unbacked";
inline constexpr char16_t kUnknownModule[] = u"Unknown";

// Sets CallStack (one frame per captured return address: its instruction
// pointer, and "Unbacked" as module path for private memory),
// CallStackSummary (the frames' modules joined by "|", runs of one module
// folded) and CallStackContainsUnbacked. A record with no frame sets
// nothing. -7 without RawCallstack; -8 for a raw stack of the wrong size or
// frame count, which sets nothing.
[[nodiscard]] NimboStatus EnrichCallStack(Event& event);

}  // namespace EventsUtils
