// What the core runtime asks of the program it runs in and cannot know by
// itself: whether the kernel configuration's resume-grace option is on (the
// policy's "kernel" section decides it) and when the host-metrics feature
// last refreshed its system CPU information. The program implements the
// host once and installs it at its start; a test installs a small host of
// its own for its scope. Without a host the option is off and the CPU
// information counts as never updated.
// Thread-safety: the host in use is handed out shared; UseRuntimeHost
// replaces it whole (a caller already asking keeps the host it took). An
// implementation may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>

namespace Core {

class RuntimeHost {
 public:
  virtual ~RuntimeHost() = default;
  // The kernel configuration's resume-grace option (PlatformTime's window
  // after boot or a resume applies only while it is on).
  virtual bool ResumeGraceEnabled() = 0;
  // Asks the host-metrics feature to refresh its system CPU information and
  // answers the tick count (milliseconds since boot) of its last update; 0
  // while the feature does not run.
  virtual uint64_t SystemCpuLastUpdate() = 0;
};

// The host in use, or null when none is installed.
std::shared_ptr<RuntimeHost> GetRuntimeHost();
// Replaces the host in use (null: none); returns the previous one.
std::shared_ptr<RuntimeHost> UseRuntimeHost(std::shared_ptr<RuntimeHost> host);

}  // namespace Core
