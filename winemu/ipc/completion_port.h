// Stands in for I/O completion ports: CreateIoCompletionPort (a new port, or
// a handle bound to one), GetQueuedCompletionStatus,
// PostQueuedCompletionStatus and CancelIoEx. A handle can be bound to a
// port when its object is a CompletionSource (the filter communication
// ports of winemu/ipc/filter_port.h); the object then posts one completion
// packet {bytes, key, OVERLAPPED, status} for every overlapped request it
// finishes, and CancelIoEx ends its pending requests with
// ERROR_OPERATION_ABORTED packets. Waits count time on the installed clock
// (winemu/base/clock.h). Closing a port's last handle wakes its waiters
// with ERROR_ABANDONED_WAIT_0; packets still queued are dropped.
//
// A source that can be read by the waiting thread itself (a filter port:
// its frames come from one socket) has no reader thread of its own once it
// is bound: every thread that waits on the port with nothing queued reads
// the source, which wakes one of them per frame, and a request it completes
// is taken by that same thread, so a message reaches its consumer without a
// hand-off. A packet posted from elsewhere wakes the readers.
// Thread-safety: every call from any thread; a port is guarded by one lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/files/file_api.h"

namespace winemu {

using ULONG_PTR = uintptr_t;

// One completion packet.
struct CompletionPacket {
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  DWORD error = ERROR_SUCCESS;  // the request's Win32 result
};

class CompletionSource;

class CompletionPortObject : public HandleObject {
 public:
  void Post(const CompletionPacket& packet);
  // Waits up to `timeout_ms` (INFINITE: no limit) for a packet: true with
  // the packet; false with WAIT_TIMEOUT or ERROR_ABANDONED_WAIT_0 in *error.
  // With nothing queued and a source to read, the caller reads it itself.
  bool Take(DWORD timeout_ms, CompletionPacket* packet, DWORD* error);
  size_t QueuedForTesting();
  void OnHandleClosed() override;
  // Makes `source` the one the waiting threads read (the first bound
  // source that can be read so; later ones complete through their own
  // threads).
  void AttachReadableSource(const std::shared_ptr<CompletionSource>& source);

 private:
  std::mutex lock_;
  std::condition_variable_any cv_;
  std::deque<CompletionPacket> packets_;
  bool closed_ = false;
  std::weak_ptr<CompletionSource> readable_;
  bool readable_attached_ = false;
  // Threads that read the source now; their own completions are queued
  // without waking anyone, since each takes them itself.
  int readers_ = 0;
  int waiting_ = 0;  // threads waiting for a packet (no source to read)
};

// An object whose overlapped requests complete on a bound port.
class CompletionSource : public HandleObject {
 public:
  // Binds the object to `port` with `key`; false with
  // ERROR_INVALID_PARAMETER when it is bound already.
  virtual bool BindCompletionPort(std::shared_ptr<CompletionPortObject> port, ULONG_PTR key) = 0;
  // Ends the pending request of `overlapped` (null: every pending request)
  // with ERROR_OPERATION_ABORTED; false with ERROR_NOT_FOUND when none was
  // pending.
  virtual bool CancelPending(OVERLAPPED* overlapped) = 0;
  // Reading by the waiting threads (see the file comment), any number at
  // once. ReadOnce waits up to `timeout_ms` for input or a WakeReader call
  // and completes what it read on the bound port; false when the source is
  // not read this way (or no longer can be), and the caller then waits for
  // packets.
  virtual bool ReadOnce(DWORD /*timeout_ms*/) { return false; }
  // Ends the ReadOnce waits early (a packet came from elsewhere), and the
  // next ReadOnce of each thread that was not waiting yet.
  virtual void WakeReader() {}
};

// With `file` INVALID_HANDLE_VALUE and no existing port: a new port. With a
// file of a CompletionSource and an existing port (or none, for a new one):
// the file is bound and the port's handle returned. Null with the last
// error (ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER) otherwise. The
// concurrency value is accepted and not enforced.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing_port, ULONG_PTR key, DWORD concurrency);
// Takes one packet. true for a request that succeeded; false with
// *overlapped set and the request's error as the last error for one that
// failed or was cancelled; false with *overlapped null and WAIT_TIMEOUT,
// ERROR_ABANDONED_WAIT_0 or ERROR_INVALID_HANDLE when no packet came.
bool GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped,
                               DWORD timeout_ms);
bool PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped);
// Cancels overlapped requests of a handle (see CompletionSource).
// ERROR_INVALID_HANDLE for a handle whose object takes no requests.
bool CancelIoEx(HANDLE file, OVERLAPPED* overlapped);

}  // namespace winemu
