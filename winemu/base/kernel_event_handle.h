// How a driver command names an event of this process: the kernel reaches
// an event of the service by its wake descriptor (winemu/base/event.h),
// which polls readable while the event is signalled, as it reaches an open
// file by its descriptor (KernelFileHandle of winemu/files/file_api.h).
// Thread-safe.
#pragma once

#include <cstdint>

#include "winemu/base/handles.h"

namespace winemu {

// The event's wake descriptor; 0 when `event` is no event or no descriptor
// can be made.
uint64_t KernelEventHandle(HANDLE event);

}  // namespace winemu
