#include "driverlink/held_requests.h"

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "core/logging/logging.h"

namespace KernelComms {
namespace {

// The kernel's attribute block of sched_setattr (its first version).
struct SchedulingAttributes {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;  // the fair scheduler's slice for a normal thread, ns
  uint64_t deadline;
  uint64_t period;
};
static_assert(sizeof(SchedulingAttributes) == 48);
constexpr uint64_t kResetOnFork = 0x01;

}  // namespace

bool TakeHeldRequestSlice() {
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0) return false;
  SchedulingAttributes attributes;
  std::memset(&attributes, 0, sizeof attributes);
  attributes.size = sizeof attributes;
  attributes.policy = SCHED_OTHER;
  // A thread this one starts runs as an ordinary one again.
  attributes.flags = kResetOnFork;
  attributes.nice = nice;
  attributes.runtime = kHeldRequestSliceNs;
  if (syscall(SYS_sched_setattr, tid, &attributes, 0u) != 0) {
    TK_LOG(kLogDebug, "The short slice was refused (errno %d).", errno);
    return false;
  }
  return true;
}

// A seam only tests drive: they check the slice a held request's thread was given.
uint64_t ThreadSliceNs(pid_t tid) {
  SchedulingAttributes attributes;
  std::memset(&attributes, 0, sizeof attributes);
  if (syscall(SYS_sched_getattr, tid, &attributes, static_cast<unsigned>(sizeof attributes), 0u) !=
      0) {
    return 0;
  }
  return attributes.runtime;
}

}  // namespace KernelComms
