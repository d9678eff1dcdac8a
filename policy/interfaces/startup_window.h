// The core runtime's start-up window switch: while it is set, the core
// runtime's start-up check answers true during the first 90 seconds after
// its reference tick count. The kernel section reader stores its feature
// switch F here after every read; the value of the last read stays until
// the next one.
//
// Thread-safety: an atomic written by the policy-parsing thread and read by
// any thread without a lock (relaxed: it orders nothing else).
#pragma once

#include <atomic>

namespace Core {

extern std::atomic<bool> startupWindowEnabled;

}  // namespace Core
