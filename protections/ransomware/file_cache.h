// The file cache of ransomware protection: paths with the tick they were
// noted at, oldest first, and its cleanup, the loop of
// "RansomwareFileCacheCleanupThread", which drops entries older than
// 200 ms every 300 ms while the protection runs. No part of the agent
// notes a path in it yet, so the cleanup walks an empty list.
// Thread-safety: the list has its own lock; the loop may run beside any
// other thread of the protection.
#pragma once

#include <cstdint>

namespace ProcessFunctions {

// Until both modes are "off": purge, then wait 300 ms (woken by the task's
// stop). Returns 0.
uint32_t FileCacheCleanupLoop(void* context);

}  // namespace ProcessFunctions
