// The single-instance check of the service run: before the run touches
// anything (the driver, the audit policy and its state file, the document
// log, the command channel), it takes an exclusive lock on "endpoint.lock"
// in the state directory and writes its pid to "endpoint.pid" beside it. A
// second run finds the lock held, reads the first one's pid and stops at
// once, saying so. The lock is the byte-range lock of Mutex::FileLock, so a
// run that dies leaves nothing held: the next one takes the lock and
// writes its own pid over the old one.
//
// Callers: the entry's run command (service/entry/entry.cc), on the main
// thread, for the whole run.
// Thread-safety: an InstanceClaim is confined to the thread that made it.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "platform/files/file_lock.h"

namespace SingleInstance {

inline constexpr char16_t kLockFileName[] = u"endpoint.lock";
inline constexpr char16_t kPidFileName[] = u"endpoint.pid";

class InstanceClaim {
 public:
  InstanceClaim() = default;
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;

  // Takes the claim. 0: this process is the only run, its pid is in the
  // pid file. kStatusAlreadyRunning: another run holds it; `running_pid` is
  // its pid (0 when the pid file cannot be read). Another status when the
  // lock file cannot be made (the state directory cannot be written): the
  // run has no claim then, and may go on.
  [[nodiscard]] NimboStatus Take(uint32_t& running_pid);
  bool held() const { return lock_ != nullptr && lock_->IsLocked(); }

 private:
  Mutex::FileLock::Ptr lock_;
};

}  // namespace SingleInstance
