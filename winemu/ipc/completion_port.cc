#include "winemu/ipc/completion_port.h"

#include <algorithm>

#include "winemu/base/clock.h"

namespace winemu {
namespace {

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

// The longest a reading thread waits on the source before it looks at the
// clock again, for a wait with a time limit under a manual clock (whose
// time does not pass while the thread waits); under the real clock the
// read waits for the whole time left, so an idle port wakes nobody.
constexpr DWORD kManualReadSliceMs = 50;
// A read's longest wait (the source's poll takes an int).
constexpr DWORD kLongestReadMs = 0x7FFFFFFF;

// The port whose source this thread reads now, if any.
thread_local const CompletionPortObject* t_reading_port = nullptr;

}  // namespace

void CompletionPortObject::Post(const CompletionPacket& packet) {
  std::shared_ptr<CompletionSource> reading;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    packets_.push_back(packet);
    // A reading thread takes what it completes itself.
    if (t_reading_port == this) return;
    if (waiting_ > 0) cv_.notify_one();
    // The readers may be the only takers left (the waiters may all be woken
    // already): they are woken too.
    if (readers_ > 0) reading = readable_.lock();
  }
  if (reading) reading->WakeReader();
}

void CompletionPortObject::AttachReadableSource(const std::shared_ptr<CompletionSource>& source) {
  std::lock_guard guard(lock_);
  if (readable_attached_) return;
  readable_attached_ = true;
  readable_ = source;
  cv_.notify_all();  // a waiter reads it from now on
}

bool CompletionPortObject::Take(DWORD timeout_ms, CompletionPacket* packet, DWORD* error) {
  std::unique_lock guard(lock_);
  TickDeadline deadline(timeout_ms == INFINITE ? TickDeadline::kNever : timeout_ms);
  for (;;) {
    if (closed_) {
      *error = ERROR_ABANDONED_WAIT_0;
      return false;
    }
    if (!packets_.empty()) {
      *packet = packets_.front();
      packets_.pop_front();
      return true;
    }
    const uint64_t left = deadline.Remaining();
    if (left == 0) {
      *error = WAIT_TIMEOUT;
      return false;
    }
    if (std::shared_ptr<CompletionSource> source = readable_.lock()) {
      // Every waiter reads: the source wakes one of them per frame.
      ++readers_;
      t_reading_port = this;
      guard.unlock();
      const uint64_t most = GetClock().IsManual() ? kManualReadSliceMs : kLongestReadMs;
      const DWORD slice = left == TickDeadline::kNever
                              ? INFINITE
                              : static_cast<DWORD>(std::min<uint64_t>(left, most));
      const bool read = source->ReadOnce(slice);
      source.reset();
      guard.lock();
      t_reading_port = nullptr;
      --readers_;
      if (!read) readable_.reset();  // it completes through its own thread now
      continue;
    }
    ++waiting_;
    WaitForMs(cv_, guard, left == TickDeadline::kNever ? INFINITE : left,
              [&] { return closed_ || !packets_.empty() || !readable_.expired(); });
    --waiting_;
  }
}

size_t CompletionPortObject::QueuedForTesting() {
  std::lock_guard guard(lock_);
  return packets_.size();
}

void CompletionPortObject::OnHandleClosed() {
  std::shared_ptr<CompletionSource> reading;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    packets_.clear();
    cv_.notify_all();
    if (readers_ > 0) reading = readable_.lock();
  }
  if (reading) reading->WakeReader();
}

HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing_port, ULONG_PTR key,
                              DWORD /*concurrency*/) {
  std::shared_ptr<CompletionPortObject> port;
  HANDLE port_handle = nullptr;
  if (existing_port != nullptr) {
    port = ReferenceHandle<CompletionPortObject>(existing_port);
    if (!port) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    port_handle = existing_port;
  }
  if (file == INVALID_HANDLE_VALUE) {
    if (port) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return InsertHandle(std::make_shared<CompletionPortObject>());
  }
  auto source = ReferenceHandle<CompletionSource>(file);
  if (!source) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const bool fresh = !port;
  if (fresh) port = std::make_shared<CompletionPortObject>();
  if (!source->BindCompletionPort(port, key)) return nullptr;
  port->AttachReadableSource(source);
  if (fresh) port_handle = InsertHandle(port);
  SetLastError(ERROR_SUCCESS);
  return port_handle;
}

bool GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped,
                               DWORD timeout_ms) {
  if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *overlapped = nullptr;
  auto object = ReferenceHandle<CompletionPortObject>(port);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  CompletionPacket packet;
  DWORD error = ERROR_SUCCESS;
  if (!object->Take(timeout_ms, &packet, &error)) return Fail(error);
  if (bytes != nullptr) *bytes = packet.bytes;
  if (key != nullptr) *key = packet.key;
  *overlapped = packet.overlapped;
  if (packet.overlapped != nullptr) {
    packet.overlapped->Internal = packet.error == ERROR_SUCCESS ? 0 : packet.error;
    packet.overlapped->InternalHigh = packet.bytes;
  }
  if (packet.error != ERROR_SUCCESS) return Fail(packet.error);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped) {
  auto object = ReferenceHandle<CompletionPortObject>(port);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  object->Post(CompletionPacket{bytes, key, overlapped, ERROR_SUCCESS});
  return true;
}

bool CancelIoEx(HANDLE file, OVERLAPPED* overlapped) {
  auto source = ReferenceHandle<CompletionSource>(file);
  if (!source) return Fail(ERROR_INVALID_HANDLE);
  return source->CancelPending(overlapped);
}

}  // namespace winemu
