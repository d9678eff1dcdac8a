// OwnPrograms: the agent's own programs. The service's own executable (and
// so the command-line tool, the same program), the driver host it starts
// with the tools beside it that raise the driver's callbacks by hand, and
// the local management agent: a process that runs one of them is the agent
// itself. Each is known by its full path, so a copy elsewhere is not. The
// events feature treats the events of such a process as trusted (sent as
// events, never handed to the behaviour rules or the protections), so that
// the agent never alerts on itself, wherever it is installed or built (a
// tree under /tmp included).
//
// Callers: the core run adds the service's own executable at its start and
// the management agent when the agent link learns its pid, the kernel
// feature adds the driver host (and its tools) once it runs, the events
// queue asks. Thread-safety: every call takes
// the registry's lock; any thread.
#pragma once

#include <cstdint>

#include "winemu/base/wstring.h"

namespace OwnPrograms {

// Adds the program of the image at `image_path` (a drive path, or a device
// path that converts to one); an empty path is ignored.
void Add(const WString& image_path);
// Adds the program that process `pid` runs; false when its image cannot be
// read.
bool AddProcess(uint32_t pid);
// Adds the driver host that process `pid` runs and, in its folder, the
// programs that raise its callbacks on its injection socket by hand (what
// Linux reports to no one: thread start addresses, creations of images it
// cannot run, raw disk writes): they stand in for the driver's own
// callbacks. False when the host's image cannot be read.
bool AddDriverHost(uint32_t pid);
// Adds this process's own executable; false when it cannot be read.
bool AddSelf();
// True when `image_path` (drive or device form) is a program added; paths
// compare without case, as Windows compares them.
bool Contains(const WString& image_path);
// Forgets the programs added.
void ResetForTesting();

}  // namespace OwnPrograms
