// Stands in for the service control manager's side of a kernel driver's
// service: the driver "loads" when its service starts, which here means the
// driver host program runs as a child of the service
// (`<program> --run-dir <dir> [arguments...]`, with the sandbox root handed
// down), and the driver's port and control device appear under the run
// directory, which becomes the kernel object directory
// (winemu/ipc/filter_port.h). The service's record (program, run directory,
// arguments) is this process's: tests and the service's start set it with
// SetDriverServiceImage (an installed driver's program is the file its
// registered service's image path names, service_manager.h
// RunnableServiceImage). The kernel loads a driver from its file's bytes,
// so an ELF program without execute permission gets it for its owner when
// it starts. StartDriverServiceAndWait starts the
// child unless it runs, and waits until it reports itself ready (its
// "ready" line) or the time passes; a child that ended is reaped first, so
// the next start runs a fresh one. StopDriverService ends it (SIGTERM, the
// host unloads the driver) and waits for it.
// The child is told the service's pid (`--service-pid`) and ends when this
// process ends, however it ends. A host that outlived an earlier service of
// the same sandbox (one whose run directory lies beside this one's, whose
// service is no longer its parent) still holds its watches: the start ends
// it first (EndStaleDriverHosts).
// Thread-safety: every call from any thread; one lock per process, never
// held while waiting for the child.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winemu/base/errors.h"

namespace winemu {

struct DriverServiceImage {
  std::string program;
  std::string runDirectory;
  std::vector<std::string> arguments;
};

void SetDriverServiceImage(const std::u16string& service_name, const DriverServiceImage& image);
// false when the service has no record.
bool GetDriverServiceImage(const std::u16string& service_name, DriverServiceImage* image);

// ERROR_SUCCESS when the driver runs (also when it ran already);
// ERROR_SERVICE_DOES_NOT_EXIST without a record; ERROR_FILE_NOT_FOUND when
// the program cannot start; ERROR_SERVICE_REQUEST_TIMEOUT (1053) when it
// was not ready in time (the child is ended); ERROR_GEN_FAILURE when it
// ended before it was ready.
DWORD StartDriverServiceAndWait(const std::u16string& service_name, uint32_t timeout_ms);
// Ends the driver's child and waits for it; ERROR_SERVICE_NOT_ACTIVE when
// none runs.
DWORD StopDriverService(const std::u16string& service_name);
// Ends the driver's child at once (SIGKILL) and reaps it, for a host that
// is of no more use (its port is gone); ERROR_SERVICE_NOT_ACTIVE when none
// runs. Like StopDriverService, the next start runs a fresh child.
DWORD EndDriverService(const std::u16string& service_name);
// The child's process id, 0 when none runs.
int DriverServiceProcessId(const std::u16string& service_name);
// True from a start that ran a child until StopDriverService, whether the
// child still runs or has ended since: the driver is this process's own.
bool DriverServiceStarted(const std::u16string& service_name);

// Ends every running host of `image`'s program (by file name) whose run
// directory lies in the directory of `image.runDirectory` and whose service
// is gone, but not `keep_pid`: SIGTERM, then SIGKILL after five seconds.
// Waits (in real time) for each to end.
void EndStaleDriverHosts(const DriverServiceImage& image, int keep_pid);

inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;

}  // namespace winemu
