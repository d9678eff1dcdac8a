// Read-only views of host files that another program may shrink under us.
// Windows keeps a mapped file from being cut below its section, and a page
// that cannot be read in is an in-page error the reader handles; Linux lets
// any program truncate a file we map, and a read of a view page past the
// file's new end is a SIGBUS that would end the process. A guarded view is
// a read-only mmap whose range is kept in a fixed table: the process's
// SIGBUS handler (installed with the first guarded view, chained to the
// handler before it) finds a fault inside a guarded view, maps zero pages
// from the faulting page to the view's end in place of the file's
// (MAP_FIXED, read-only) and returns, so the read goes on and reads zeros;
// the view is marked faulted, and its reader reports an error in place of
// what it read. A SIGBUS anywhere else goes to the previous handler, or
// ends the process as before. A normal read of a view costs what a read of
// any mapping costs: the guard is only consulted when a read faults.
// The unhandled-exception filter's handler (crashes/) asks the guard first
// too, so the order in which the two are installed does not matter.
// Thread-safety: every call may be made from any thread;
// RepairFileViewFault only from a signal handler (async-signal-safe).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace winemu {

// The most guarded views a process holds at once.
inline constexpr size_t kMaxGuardedFileViews = 1024;

// Maps `length` bytes of the file open as `fd` from `offset` (a multiple of
// the page size) read-only, MAP_PRIVATE or MAP_SHARED as `share` says, and
// guards the view. Null with errno set (ENOMEM when as many views as the
// table holds are guarded already).
void* MapGuardedFileView(int fd, size_t length, off_t offset, int share);

// Ends the guard of the view at `base` (as MapGuardedFileView returned it)
// and unmaps it. False (nothing done) for an address that starts no
// guarded view; `faulted`, when given, tells whether a read of the view
// met a page the file no longer held.
bool UnmapGuardedFileView(const void* base, bool* faulted = nullptr);

// True when a read of the guarded view at `base` met a page the file no
// longer held (it reads zeros from that page on); false for a view whose
// reads all met the file and for an address that starts no guarded view.
bool GuardedFileViewFaulted(const void* base);

// For a fault signal's handler: when `info` is a SIGBUS the kernel raised
// for an address inside a guarded view, maps zeros over the rest of that
// view, marks it faulted and returns true (the faulting read may go on);
// false for any other signal or address.
bool RepairFileViewFault(int signal_number, const siginfo_t* info);

}  // namespace winemu
