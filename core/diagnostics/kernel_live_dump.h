// System::KernelLiveDump: writes a live kernel memory dump to a file through
// the system debug-control service, for the memory-dump response action and
// the command line. With a time-out, a watchdog thread cancels a dump that
// takes longer; a dump that fails or is cancelled leaves no file behind.
// Thread-safety: may be called from any thread; it blocks its caller until
// the dump is written or cancelled, and the watchdog is the only thread it
// starts.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace System {

// No time-out for KernelLiveDump.
inline constexpr uint32_t kLiveDumpNoTimeout = 0xFFFFFFFF;

// 0; kStatusFailedToCreateAnEvent when an event or the watchdog cannot be created;
// kStatusErrorCreatingFile when the file cannot be created; kStatusCanceled when the watchdog
// cancelled the dump; kStatusExternalFailure when the dump failed otherwise.
NimboStatus KernelLiveDump(const WString& path, bool compress_memory_pages,
                           bool include_user_space_memory_pages, uint32_t timeout_ms);

}  // namespace System
