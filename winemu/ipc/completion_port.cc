#include "winemu/ipc/completion_port.h"

#include "winemu/base/clock.h"

namespace winemu {
namespace {

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

}  // namespace

void CompletionPortObject::Post(const CompletionPacket& packet) {
  std::lock_guard guard(lock_);
  if (closed_) return;
  packets_.push_back(packet);
  cv_.notify_one();
}

bool CompletionPortObject::Take(DWORD timeout_ms, CompletionPacket* packet, DWORD* error) {
  std::unique_lock guard(lock_);
  WaitForMs(cv_, guard, timeout_ms, [&] { return closed_ || !packets_.empty(); });
  if (closed_) {
    *error = ERROR_ABANDONED_WAIT_0;
    return false;
  }
  if (packets_.empty()) {
    *error = WAIT_TIMEOUT;
    return false;
  }
  *packet = packets_.front();
  packets_.pop_front();
  return true;
}

size_t CompletionPortObject::QueuedForTesting() {
  std::lock_guard guard(lock_);
  return packets_.size();
}

void CompletionPortObject::OnHandleClosed() {
  std::lock_guard guard(lock_);
  closed_ = true;
  packets_.clear();
  cv_.notify_all();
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
