// The scheduling of the threads the driver waits on: a port reader decides
// a process creation while the exec is held, and a synchronous worker
// answers the requests that go to it. Such a thread sleeps until a message
// comes and then has a little work to do; what delays it is the wait for a
// processor that the service's own pipeline threads (and everything else)
// keep busy. The threads of these pools run at the highest thread priority
// (a privilege: without it they keep the default) and, once started, take
// a short time slice of their own, so that a wake-up takes a processor from
// work with a longer slice at once instead of after that work's slice (the
// fair scheduler lets a woken thread preempt only one whose slice is
// longer). A thread either starts is scheduled as any other.
//
// Callers: the routines of the port readers (completion_port.cc) and of the
// synchronous workers (sync_message_manager.cc), first thing.
// Thread-safety: each call acts on the calling thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/sync/thread.h"

namespace KernelComms {

// The priority the pools of these threads start them with.
inline constexpr uint32_t kHeldRequestPriority = kThreadPriorityHighest;
// The slice they ask for: below the default of every machine (0.75 ms with
// one processor, more with more), and long enough for a creation's
// decision, so that the thread is not sent back to wait halfway.
inline constexpr uint64_t kHeldRequestSliceNs = 500 * 1000;

// Gives the calling thread the short slice, keeping its priority; a thread
// it starts gets the default slice and priority again. False when the
// system refuses (the thread goes on as it was).
bool TakeHeldRequestSlice();

// The slice the fair scheduler gives thread `tid` of this process (ns;
// 0 when it cannot be read), for tests.
uint64_t ThreadSliceNs(pid_t tid);

}  // namespace KernelComms
