// Stands in for SetThreadPriority's background processing mode of the
// calling thread (THREAD_MODE_BACKGROUND_BEGIN and _END): the Linux thread
// takes the lowest scheduling weight (nice 19) and the idle I/O class, and
// gets its earlier nice value and I/O priority back at the end. Other priorities are not emulated.
//
// Thread-safety: acts on the calling thread only; the value to restore is
// kept per thread.
#pragma once

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"

namespace winemu {

inline constexpr int THREAD_MODE_BACKGROUND_BEGIN = 0x00010000;
inline constexpr int THREAD_MODE_BACKGROUND_END = 0x00020000;

// True on success. ERROR_INVALID_PARAMETER for a handle other than the
// calling thread's pseudo-handle or another priority; ERROR_THREAD_MODE_
// ALREADY_BACKGROUND (402) for a second begin, ERROR_THREAD_MODE_NOT_
// BACKGROUND (403) for an end without a begin; ERROR_ACCESS_DENIED when the
// system refuses the change (raising the weight again needs CAP_SYS_NICE
// or a permissive RLIMIT_NICE; the thread then stays in background mode).
bool SetThreadPriority(HANDLE thread, int priority);

}  // namespace winemu
