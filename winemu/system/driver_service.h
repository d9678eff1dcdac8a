// Stands in for the service control manager's side of a kernel driver's
// service: the driver "loads" when its service starts, which here means the
// driver host program runs as a child of the service
// (`<program> --run-dir <dir> [arguments...]`, with the sandbox root handed
// down), and the driver's port and control device appear under the run
// directory, which becomes the kernel object directory
// (winemu/ipc/filter_port.h). The service's record (program, run directory,
// arguments) is what an install would write; tests and the service's start
// set it with SetDriverServiceImage. StartDriverServiceAndWait starts the
// child unless it runs, and waits until it reports itself ready (its
// "ready" line) or the time passes; a child that ended is reaped first, so
// the next start runs a fresh one. StopDriverService ends it (SIGTERM, the
// host unloads the driver) and waits for it.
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
// The child's process id, 0 when none runs.
int DriverServiceProcessId(const std::u16string& service_name);

inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;

}  // namespace winemu
