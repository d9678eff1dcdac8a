#include "winemu/ipc/filter_port.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Kernel/WinDriver/wire/frames.h"
#include "winemu/base/event.h"
#include "winemu/base/wstring.h"
#include "winemu/ipc/completion_port.h"
#include "winemu/ipc/seqpacket_client.h"
#include "winemu/processes/modules.h"

namespace winemu {
namespace {

std::mutex& DirectoryLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::string& Directory() {
  static std::string* directory = new std::string;
  return *directory;
}

HRESULT FromNtStatus(int32_t status) {
  if (status >= 0) return S_OK;
  return HRESULT_FROM_WIN32(Win32ErrorFromNtStatus(status));
}

struct PendingRead {
  FILTER_MESSAGE_HEADER* buffer;
  DWORD size;
  OVERLAPPED* overlapped;
};

// One connected port: the socket, its reader thread and the requests that
// wait for frames.
class FilterPortObject : public CompletionSource {
 public:
  ~FilterPortObject() override { Close(); }

  DWORD Connect(const std::string& path, const void* context, uint16_t context_size) {
    const DWORD error = socket_.Connect(path);
    if (error != ERROR_SUCCESS) return error;
    const wire::PortFrameHeader head{wire::kPortConnect, 0, 0};
    std::vector<uint8_t> packet;
    if (!socket_.Send(&head, sizeof head, context, context_size) || !socket_.Receive(&packet) ||
        packet.size() < sizeof head) {
      return ERROR_FILE_NOT_FOUND;
    }
    wire::PortFrameHeader answer;
    std::memcpy(&answer, packet.data(), sizeof answer);
    if (answer.kind != wire::kPortConnectResult) return ERROR_INVALID_DATA;
    connect_status_ = answer.status;
    if (answer.status < 0) return ERROR_SUCCESS;  // the caller reads connect_status_
    reader_ = std::thread([this] { Read(); });
    return ERROR_SUCCESS;
  }
  int32_t connect_status() const { return connect_status_; }

  bool BindCompletionPort(std::shared_ptr<CompletionPortObject> port, ULONG_PTR key) override {
    std::lock_guard guard(lock_);
    if (port_) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    port_ = std::move(port);
    key_ = key;
    return true;
  }

  bool CancelPending(OVERLAPPED* overlapped) override {
    std::vector<PendingRead> cancelled;
    {
      std::lock_guard guard(lock_);
      for (auto it = reads_.begin(); it != reads_.end();) {
        if (overlapped == nullptr || it->overlapped == overlapped) {
          cancelled.push_back(*it);
          it = reads_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const PendingRead& read : cancelled) Complete(read, 0, ERROR_OPERATION_ABORTED);
    if (cancelled.empty()) {
      SetLastError(ERROR_NOT_FOUND);
      return false;
    }
    return true;
  }

  void OnHandleClosed() override { Close(); }

  HRESULT GetMessage(FILTER_MESSAGE_HEADER* buffer, DWORD size, OVERLAPPED* overlapped) {
    std::unique_lock guard(lock_);
    if (gone_) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    if (overlapped == nullptr) {
      cv_.wait(guard, [&] { return gone_ || !backlog_.empty(); });
      if (backlog_.empty()) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
      std::vector<uint8_t> message = std::move(backlog_.front());
      backlog_.pop_front();
      if (message.size() > size) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
      std::memcpy(buffer, message.data(), message.size());
      return S_OK;
    }
    if (!port_ && overlapped->hEvent == nullptr) return E_INVALIDARG;
    const PendingRead read{buffer, size, overlapped};
    if (!backlog_.empty()) {
      std::vector<uint8_t> message = std::move(backlog_.front());
      backlog_.pop_front();
      guard.unlock();
      Deliver(read, message);
      return HRESULT_FROM_WIN32(ERROR_IO_PENDING);
    }
    overlapped->Internal = static_cast<uintptr_t>(STATUS_PENDING);
    reads_.push_back(read);
    return HRESULT_FROM_WIN32(ERROR_IO_PENDING);
  }

  HRESULT Reply(const FILTER_REPLY_HEADER* reply, DWORD size) {
    if (gone()) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    const wire::PortFrameHeader head{wire::kPortReply, reply->Status, reply->MessageId};
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(reply) + sizeof *reply;
    if (!socket_.Send(&head, sizeof head, bytes, size - sizeof *reply)) {
      return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    }
    return S_OK;
  }

  HRESULT Send(void* buffer, DWORD size) {
    uint64_t id;
    {
      std::lock_guard guard(lock_);
      if (gone_) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
      id = next_command_++;
      results_[id] = std::nullopt;
    }
    const wire::PortFrameHeader head{wire::kPortCommand, 0, id};
    if (!socket_.Send(&head, sizeof head, buffer, size)) {
      std::lock_guard guard(lock_);
      results_.erase(id);
      return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    }
    std::unique_lock guard(lock_);
    cv_.wait(guard, [&] { return gone_ || results_[id].has_value(); });
    std::optional<Result> result = std::move(results_[id]);
    results_.erase(id);
    if (!result) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    std::memcpy(buffer, result->bytes.data(), std::min<size_t>(size, result->bytes.size()));
    return FromNtStatus(result->status);
  }

 private:
  struct Result {
    int32_t status;
    std::vector<uint8_t> bytes;
  };

  bool gone() {
    std::lock_guard guard(lock_);
    return gone_;
  }

  void Close() {
    socket_.Shutdown();
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    (void)CancelPending(nullptr);
  }

  void Complete(const PendingRead& read, DWORD bytes, DWORD error) {
    std::shared_ptr<CompletionPortObject> port;
    ULONG_PTR key;
    {
      std::lock_guard guard(lock_);
      port = port_;
      key = key_;
    }
    read.overlapped->InternalHigh = bytes;
    read.overlapped->Internal = error == ERROR_SUCCESS ? 0 : error;
    if (port) {
      port->Post(CompletionPacket{bytes, key, read.overlapped, error});
    } else if (read.overlapped->hEvent != nullptr) {
      SetEvent(read.overlapped->hEvent);
    }
  }

  void Deliver(const PendingRead& read, const std::vector<uint8_t>& message) {
    if (message.size() > read.size) {
      Complete(read, 0, ERROR_INSUFFICIENT_BUFFER);
      return;
    }
    std::memcpy(read.buffer, message.data(), message.size());
    Complete(read, static_cast<DWORD>(message.size()), ERROR_SUCCESS);
  }

  void Read() {
    std::vector<uint8_t> packet;
    while (socket_.Receive(&packet)) {
      wire::PortFrameHeader head;
      if (packet.size() < sizeof head) break;
      std::memcpy(&head, packet.data(), sizeof head);
      if (head.kind == wire::kPortMessage) {
        std::vector<uint8_t> message(packet.begin() + sizeof head, packet.end());
        std::unique_lock guard(lock_);
        if (reads_.empty()) {
          backlog_.push_back(std::move(message));
          cv_.notify_all();
          continue;
        }
        const PendingRead read = reads_.front();
        reads_.pop_front();
        guard.unlock();
        Deliver(read, message);
      } else if (head.kind == wire::kPortCommandResult) {
        std::lock_guard guard(lock_);
        auto it = results_.find(head.id);
        if (it != results_.end()) {
          it->second = Result{head.status, {packet.begin() + sizeof head, packet.end()}};
        }
        cv_.notify_all();
      }
    }
    std::vector<PendingRead> ended;
    {
      std::lock_guard guard(lock_);
      gone_ = true;
      ended.assign(reads_.begin(), reads_.end());
      reads_.clear();
      cv_.notify_all();
    }
    for (const PendingRead& read : ended) Complete(read, 0, ERROR_INVALID_HANDLE);
  }

  SeqPacketClient socket_;
  std::thread reader_;
  int32_t connect_status_ = 0;
  std::mutex lock_;
  std::condition_variable cv_;
  bool gone_ = false;
  std::deque<PendingRead> reads_;
  std::deque<std::vector<uint8_t>> backlog_;
  std::map<uint64_t, std::optional<Result>> results_;
  uint64_t next_command_ = 1;
  std::shared_ptr<CompletionPortObject> port_;
  ULONG_PTR key_ = 0;
};

}  // namespace

void SetKernelObjectDirectory(const std::string& directory) {
  std::lock_guard guard(DirectoryLock());
  Directory() = directory;
}

std::string KernelObjectDirectory() {
  std::lock_guard guard(DirectoryLock());
  return Directory();
}

HRESULT FilterConnectCommunicationPort(const char16_t* port_name, DWORD /*options*/,
                                       const void* context, uint16_t context_size,
                                       const void* /*security_attributes*/, HANDLE* port) {
  if (port == nullptr || port_name == nullptr || port_name[0] != u'\\' || port_name[1] == 0 ||
      (context == nullptr && context_size != 0)) {
    return E_INVALIDARG;
  }
  *port = nullptr;
  const std::string name = Utf16ToUtf8(WStringView(port_name + 1));
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." ||
      name == "..") {
    return E_INVALIDARG;
  }
  const std::string directory = KernelObjectDirectory();
  if (directory.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  auto object = std::make_shared<FilterPortObject>();
  const DWORD error = object->Connect(directory + "/" + name, context, context_size);
  if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
  if (object->connect_status() < 0) return FromNtStatus(object->connect_status());
  *port = InsertHandle(object);
  return S_OK;
}

HRESULT FilterGetMessage(HANDLE port, FILTER_MESSAGE_HEADER* buffer, DWORD size,
                         OVERLAPPED* overlapped) {
  auto object = ReferenceHandle<FilterPortObject>(port);
  if (!object) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (buffer == nullptr || size < sizeof(FILTER_MESSAGE_HEADER)) return E_INVALIDARG;
  return object->GetMessage(buffer, size, overlapped);
}

HRESULT FilterReplyMessage(HANDLE port, FILTER_REPLY_HEADER* reply, DWORD size) {
  auto object = ReferenceHandle<FilterPortObject>(port);
  if (!object) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (reply == nullptr || size < sizeof(FILTER_REPLY_HEADER)) return E_INVALIDARG;
  return object->Reply(reply, size);
}

HRESULT FilterSendMessage(HANDLE port, void* in_buffer, DWORD in_size, void* /*out_buffer*/,
                          DWORD /*out_size*/, DWORD* bytes_returned) {
  if (bytes_returned != nullptr) *bytes_returned = 0;
  auto object = ReferenceHandle<FilterPortObject>(port);
  if (!object) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (in_buffer == nullptr || in_size == 0) return E_INVALIDARG;
  return object->Send(in_buffer, in_size);
}

void RegisterFilterLibraryProcedures() {
  FilterConnectCommunicationPortFn connect = &FilterConnectCommunicationPort;
  FilterGetMessageFn get = &FilterGetMessage;
  FilterReplyMessageFn reply = &FilterReplyMessage;
  FilterSendMessageFn send = &FilterSendMessage;
  RegisterProcAddress(u"fltlib.dll", "FilterConnectCommunicationPort",
                      reinterpret_cast<void*>(connect));
  RegisterProcAddress(u"fltlib.dll", "FilterGetMessage", reinterpret_cast<void*>(get));
  RegisterProcAddress(u"fltlib.dll", "FilterReplyMessage", reinterpret_cast<void*>(reply));
  RegisterProcAddress(u"fltlib.dll", "FilterSendMessage", reinterpret_cast<void*>(send));
}

}  // namespace winemu
