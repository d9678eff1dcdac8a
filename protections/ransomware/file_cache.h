// The file cache of ransomware protection: paths with the tick they were
// noted at, oldest first, and its cleanup, the loop of
// "RansomwareFileCacheCleanupThread", which drops entries older than
// 200 ms while the protection runs. The loop sleeps while the list is
// empty and wakes when a path is noted, then when its oldest entry comes of
// age: it never walks an empty list. No part of the agent notes a path in
// it yet, so in the agent the loop sleeps until the protection stops.
// Thread-safety: the list has its own lock; the loop may run beside any
// other thread of the protection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winemu/base/wstring.h"

namespace ProcessFunctions {

// Until both modes are "off": purge the entries past their 200 ms, then
// wait (the installed clock) until the oldest one left comes of age, or
// while none is left until one is noted; the task's stop wakes it. Returns 0.
uint32_t FileCacheCleanupLoop(void* context);

// Notes `path` at the installed clock's tick and wakes the loop. A seam only
// tests drive: nothing of the agent notes a path yet.
void NoteFileCacheEntry(const WString& path);
// The entries the list holds; a seam only tests read.
size_t FileCacheSize();

}  // namespace ProcessFunctions
