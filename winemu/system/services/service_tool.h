// The service tool, tarnvik-sc: starts a service of the sandbox named by
// TARNVIK_SANDBOX_ROOT and hosts it, as the service control manager would,
// for as long as the tool runs (a service runs only as long as the process
// that started it; service_manager.h). The executable's main only calls
// ServiceToolMain.
//
//   tarnvik-sc start NAME [ARGUMENT...]
//       starts the service with the arguments, prints "running PID" once it
//       runs, then waits: SIGINT, SIGTERM or SIGHUP send it the stop control
//       and the tool ends once it stopped; a service that stops on its own
//       ends the tool too.
//
// Exit status: 0 stopped cleanly, 1 a service call failed ("error CODE" on
// the error stream) or the service stopped with an error, 2 usage error.
// Thread-safety: the tool blocks the three signals in the calling thread
// before any other thread starts; call it from main.
#pragma once

#include <ostream>

namespace winemu {

int ServiceToolMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace winemu
