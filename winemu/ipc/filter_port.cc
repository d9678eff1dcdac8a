#include "winemu/ipc/filter_port.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Kernel/WinDriver/wire/frames.h"
#include "winemu/base/clock.h"
#include "winemu/base/event.h"
#include "winemu/base/wstring.h"
#include "winemu/ipc/completion_port.h"
#include "winemu/ipc/seqpacket_client.h"
#include "winemu/processes/modules/modules.h"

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

// Adds one to an eventfd's count, which ends a wait on it.
void Signal(int fd) {
  const uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

// Takes an eventfd's count (0 again).
void Drain(int fd) {
  uint64_t count;
  (void)!read(fd, &count, sizeof count);
}

struct PendingRead {
  FILTER_MESSAGE_HEADER* buffer;
  DWORD size;
  OVERLAPPED* overlapped;
};

// One connected port: the socket and the requests that wait for frames.
// The socket is read by whichever threads wait for a frame: the threads in
// GetQueuedCompletionStatus on the bound port (ReadOnce), any number at
// once, each in a wait of its own that the socket wakes exclusively (one
// waiter per frame, not all), and at most one other thread at a time
// (`reading_`): a FilterSendMessage waiting for its result, a synchronous
// FilterGetMessage. A frame is taken and sorted by one thread at a time
// (`take_lock_`), so the reads get the messages in the order they were
// issued. Only a read that signals an event, with no port bound, has nobody
// waiting to read: it starts a reader thread, which from then on reads
// every frame.
class FilterPortObject : public CompletionSource {
 public:
  FilterPortObject() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FilterPortObject() override {
    Close();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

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
    return ERROR_SUCCESS;  // a refusal: the caller reads connect_status_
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

  bool ReadOnce(DWORD timeout_ms) override {
    std::unique_lock guard(lock_);
    if (thread_reads_ || gone_) return false;
    PortReader* reader = PortReaderLocked();
    if (reader == nullptr) {
      // No wait of its own could be made: the socket is read in turns.
      if (reading_) {
        const uint64_t seen = wakes_;
        ++turn_waiters_;
        WaitForMs(cv_, guard, timeout_ms, [&] { return !reading_ || gone_ || wakes_ != seen; });
        --turn_waiters_;
        return true;
      }
      ReadInTurn(guard, timeout_ms);
      return true;
    }
    if (reader->seen != wakes_) {
      // Woken since this thread last waited (it may have been on its way
      // here): the caller looks again first.
      reader->seen = wakes_;
      return true;
    }
    reader->waiting = true;
    guard.unlock();
    if (!TryTakeFrame()) {
      epoll_event events[2];
      const int ready = epoll_wait(reader->epoll, events, 2,
                                   timeout_ms == INFINITE ? -1 : static_cast<int>(timeout_ms));
      bool frame = false;
      for (int i = 0; i < ready; ++i) {
        if (events[i].data.u32 == kWakeEvent) {
          Drain(reader->wake);
        } else {
          frame = true;
        }
      }
      if (frame) (void)TryTakeFrame();
    }
    guard.lock();
    reader->waiting = false;
    reader->seen = wakes_;
    return true;
  }

  void WakeReader() override {
    std::lock_guard guard(lock_);
    WakePortReadersLocked();
    cv_.notify_all();
    // A reader in turns may be on its way into its read: that read must
    // not start a wait this wake-up can no longer end.
    if (!reading_) wake_pending_ = true;
    WakeTurnReaderLocked();
  }

  void OnHandleClosed() override { Close(); }

  HRESULT GetMessage(FILTER_MESSAGE_HEADER* buffer, DWORD size, OVERLAPPED* overlapped) {
    std::unique_lock guard(lock_);
    if (gone_) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    if (overlapped == nullptr) {
      WaitReading(guard, [&] { return gone_ || !backlog_.empty(); });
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
    if (!port_) StartReaderThreadLocked();  // nobody waits on a port to read for it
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
    WaitReading(guard, [&] { return gone_ || results_[id].has_value(); });
    std::optional<Result> result = std::move(results_[id]);
    results_.erase(id);
    if (!result) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    // A result without bytes leaves the buffer as it was.
    const size_t copied = std::min<size_t>(size, result->bytes.size());
    if (copied > 0) std::memcpy(buffer, result->bytes.data(), copied);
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

  // The driver runs its disconnect when it reads this end and only then
  // closes its own: the close waits for that (bounded, for a driver that
  // hangs), so that a port connected next, which the driver refuses while
  // this one counts, finds the driver done with this one.
  void Close() {
    {
      std::lock_guard guard(lock_);
      if (closed_) return;
      closed_ = true;
    }
    if (socket_.fd() >= 0) {
      socket_.ShutdownWrite();
      WaitForTheDriversEnd(kDriverEndWaitMs);
    }
    socket_.Shutdown();
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    (void)CancelPending(nullptr);
  }

  // The wait of one thread that reads for the bound port: its own epoll
  // set of the socket (exclusive: a frame wakes one such wait) and of its
  // own wake-up; it closes both.
  struct PortReader {
    PortReader() = default;
    PortReader(const PortReader&) = delete;
    PortReader& operator=(const PortReader&) = delete;
    ~PortReader() {
      if (epoll >= 0) close(epoll);
      if (wake >= 0) close(wake);
    }
    int epoll = -1;
    int wake = -1;
    bool waiting = false;  // in its wait now (a wake-up is written to it)
    uint64_t seen = 0;     // `wakes_` when it last waited
  };
  static constexpr DWORD kDriverEndWaitMs = 5000;
  static constexpr uint32_t kFrameEvent = 0;
  static constexpr uint32_t kWakeEvent = 1;

  // This thread's wait, made at its first read; null when it cannot be
  // made.
  PortReader* PortReaderLocked() {
    std::unique_ptr<PortReader>& slot = port_readers_[std::this_thread::get_id()];
    if (slot) return slot.get();
    auto reader = std::make_unique<PortReader>();
    reader->epoll = epoll_create1(EPOLL_CLOEXEC);
    reader->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event frame{};
    frame.events = EPOLLIN | EPOLLEXCLUSIVE;
    frame.data.u32 = kFrameEvent;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u32 = kWakeEvent;
    if (reader->epoll < 0 || reader->wake < 0 ||
        epoll_ctl(reader->epoll, EPOLL_CTL_ADD, socket_.fd(), &frame) != 0 ||
        epoll_ctl(reader->epoll, EPOLL_CTL_ADD, reader->wake, &wake) != 0) {
      port_readers_.erase(std::this_thread::get_id());
      return nullptr;
    }
    slot = std::move(reader);
    return slot.get();
  }

  // Ends every port reader's wait, and makes the next read of each one
  // that is not waiting yet return at once.
  void WakePortReadersLocked() {
    ++wakes_;
    for (auto& [thread, reader] : port_readers_) {
      (void)thread;
      if (reader->waiting) Signal(reader->wake);
    }
  }

  // A reader in turns that waits in its poll learns of a frame another
  // thread sorted for it.
  void WakeTurnReaderLocked() {
    if (reading_) Signal(wake_fd_);
  }

  // Takes and sorts one frame if one is there; false when none is (another
  // thread may have taken it).
  bool TryTakeFrame() {
    std::lock_guard take(take_lock_);
    bool commands_waiting;
    {
      std::lock_guard guard(lock_);
      commands_waiting = !results_.empty();
    }
    if (!commands_waiting) return TakeWholeFrame();
    wire::PortFrameHeader head{};
    const long size = PeekPacket(socket_.fd(), &head, sizeof head, /*wait=*/false);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    TakeFrame(head, size);
    return true;
  }

  // Waits for `done`, reading the socket itself while nobody else does.
  template <typename Done>
  void WaitReading(std::unique_lock<std::mutex>& guard, Done done) {
    while (!done()) {
      if (reading_ || thread_reads_) {
        ++turn_waiters_;
        cv_.wait(guard);
        --turn_waiters_;
        continue;
      }
      ReadInTurn(guard, INFINITE);
    }
  }

  // Until the driver's end of the socket is read (or `timeout_ms` of real
  // time pass): the frames that come before it are sorted as ever, by
  // whoever reads, this thread while nobody else does.
  void WaitForTheDriversEnd(DWORD timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock guard(lock_);
    while (!gone_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return;
      if (reading_ || thread_reads_) {
        ++turn_waiters_;
        cv_.wait_until(guard, deadline);
        --turn_waiters_;
        continue;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      ReadInTurn(guard, static_cast<DWORD>(left.count()));
    }
  }

  // Takes the turn to read (nobody reads now), reads one frame, hands the
  // turn on.
  void ReadInTurn(std::unique_lock<std::mutex>& guard, DWORD timeout_ms) {
    if (wake_pending_) {
      // Woken before the turn was taken: the caller looks again first.
      wake_pending_ = false;
      return;
    }
    reading_ = true;
    guard.unlock();
    ReadFrame(timeout_ms);
    guard.lock();
    reading_ = false;
    // Most turns end with nobody waiting for one (the port's other waiters
    // wait on the completion port): no wake-up then.
    if (turn_waiters_ > 0) cv_.notify_all();
  }

  void StartReaderThreadLocked() {
    if (thread_reads_) return;
    thread_reads_ = true;
    reader_ = std::thread([this] {
      {
        std::unique_lock guard(lock_);
        ++turn_waiters_;
        cv_.wait(guard, [&] { return !reading_; });  // a waiter may be reading still
        --turn_waiters_;
        reading_ = true;
      }
      for (;;) {
        {
          std::lock_guard guard(lock_);
          if (gone_) return;
        }
        ReadFrame(INFINITE);
      }
    });
  }

  // The port a completion goes to, and its key (taken under the lock).
  struct Target {
    std::shared_ptr<CompletionPortObject> port;
    ULONG_PTR key = 0;
  };
  Target TargetLocked() const { return Target{port_, key_}; }

  void Complete(const PendingRead& read, DWORD bytes, DWORD error) {
    Target target;
    {
      std::lock_guard guard(lock_);
      target = TargetLocked();
    }
    CompleteTo(target, read, bytes, error);
  }

  void CompleteTo(const Target& target, const PendingRead& read, DWORD bytes, DWORD error) {
    const std::shared_ptr<CompletionPortObject>& port = target.port;
    const ULONG_PTR key = target.key;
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

  // Waits up to `timeout_ms` for a frame (or a wake-up) and sorts it.
  // Called by the one thread that reads in turns now.
  void ReadFrame(DWORD timeout_ms) {
    if (TryTakeFrame()) return;
    // Nothing yet: wait for a frame or a wake-up.
    pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = poll(fds, 2, timeout_ms == INFINITE ? -1 : static_cast<int>(timeout_ms));
    if (ready <= 0) return;  // the time is up, or a signal
    if ((fds[1].revents & POLLIN) != 0) Drain(wake_fd_);
    if (fds[0].revents != 0) (void)TryTakeFrame();
  }

  // Takes the next frame whole with one receive into this thread's frame
  // buffer, then copies a message into the oldest read's buffer: a look at
  // its head and a second receive cost a system call more than the copy.
  // Taken while no command waits for its result, when every frame but the
  // end is a message; a result that comes all the same (its command was
  // sent since) is sorted as well, and one longer than the buffer fails its
  // command with STATUS_BUFFER_OVERFLOW. With `take_lock_` held.
  bool TakeWholeFrame() {
    static constexpr size_t kFrameBufferSize = 256 * 1024;  // above a socket's largest packet
    thread_local const std::unique_ptr<uint8_t[]> frame(new uint8_t[kFrameBufferSize]);
    long size;
    do {
      size = recv(socket_.fd(), frame.get(), kFrameBufferSize, MSG_DONTWAIT | MSG_TRUNC);
    } while (size < 0 && errno == EINTR);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    wire::PortFrameHeader head{};
    if (size < static_cast<long>(sizeof head)) {
      EndConnection();
      return true;
    }
    std::memcpy(&head, frame.get(), sizeof head);
    const bool cut = static_cast<size_t>(size) > kFrameBufferSize;
    const uint8_t* bytes = frame.get() + sizeof head;
    const size_t length = static_cast<size_t>(size) - sizeof head;
    if (head.kind == wire::kPortMessage) {
      std::optional<PendingRead> read;
      Target target;
      {
        std::lock_guard guard(lock_);
        if (!reads_.empty()) {
          read = reads_.front();
          reads_.pop_front();
          target = TargetLocked();
        } else if (!cut) {
          backlog_.emplace_back(bytes, bytes + length);
          if (turn_waiters_ > 0) cv_.notify_all();
          WakeTurnReaderLocked();
          return true;
        }
      }
      if (!read) return true;  // a message too long for any read is lost
      if (cut || length > read->size) {
        CompleteTo(target, *read, 0, ERROR_INSUFFICIENT_BUFFER);  // the message is lost
        return true;
      }
      std::memcpy(read->buffer, bytes, length);
      CompleteTo(target, *read, static_cast<DWORD>(length), ERROR_SUCCESS);
      return true;
    }
    if (head.kind == wire::kPortCommandResult) {
      std::lock_guard guard(lock_);
      auto it = results_.find(head.id);
      if (it != results_.end()) {
        it->second =
            cut ? Result{STATUS_BUFFER_OVERFLOW, {}} : Result{head.status, {bytes, bytes + length}};
      }
      if (turn_waiters_ > 0) cv_.notify_all();
      WakeTurnReaderLocked();
    }
    return true;
  }

  // Sorts the frame whose head was peeked (`size`: its whole length, or the
  // peek's failure), with `take_lock_` held.
  void TakeFrame(const wire::PortFrameHeader& head, long size) {
    const int fd = socket_.fd();
    if (size < static_cast<long>(sizeof head)) {
      EndConnection();
      return;
    }
    if (head.kind == wire::kPortMessage) {
      const size_t length = static_cast<size_t>(size) - sizeof head;
      std::optional<PendingRead> read;
      Target target;
      {
        std::lock_guard guard(lock_);
        if (!reads_.empty()) {
          read = reads_.front();
          reads_.pop_front();
          target = TargetLocked();
        }
      }
      if (read && length <= read->size) {
        // Straight into the reader's buffer.
        wire::PortFrameHeader taken;
        if (ReceivePacketInto(fd, &taken, sizeof taken, read->buffer, read->size) != size) {
          CompleteTo(target, *read, 0, ERROR_INVALID_HANDLE);
          EndConnection();
          return;
        }
        CompleteTo(target, *read, static_cast<DWORD>(length), ERROR_SUCCESS);
        return;
      }
      std::vector<uint8_t> packet;
      if (!ReceivePacket(fd, &packet)) {
        if (read) Complete(*read, 0, ERROR_INVALID_HANDLE);
        EndConnection();
        return;
      }
      if (read) {
        Complete(*read, 0, ERROR_INSUFFICIENT_BUFFER);  // the message is lost
        return;
      }
      std::unique_lock guard(lock_);
      if (!reads_.empty() && backlog_.empty()) {
        // A read came while the frame was taken: it is the oldest now.
        const PendingRead late = reads_.front();
        reads_.pop_front();
        guard.unlock();
        Deliver(late, {packet.begin() + sizeof head, packet.end()});
        return;
      }
      backlog_.emplace_back(packet.begin() + sizeof head, packet.end());
      if (turn_waiters_ > 0) cv_.notify_all();
      WakeTurnReaderLocked();
      return;
    }
    std::vector<uint8_t> packet;
    if (!ReceivePacket(fd, &packet)) {
      EndConnection();
      return;
    }
    if (head.kind == wire::kPortCommandResult) {
      std::lock_guard guard(lock_);
      auto it = results_.find(head.id);
      if (it != results_.end()) {
        it->second = Result{head.status, {packet.begin() + sizeof head, packet.end()}};
      }
      if (turn_waiters_ > 0) cv_.notify_all();
      WakeTurnReaderLocked();
    }
  }

  // The driver went away: every pending read ends, and so does every later
  // call.
  void EndConnection() {
    std::vector<PendingRead> ended;
    {
      std::lock_guard guard(lock_);
      gone_ = true;
      ended.assign(reads_.begin(), reads_.end());
      reads_.clear();
      cv_.notify_all();
      WakePortReadersLocked();
      WakeTurnReaderLocked();
    }
    for (const PendingRead& read : ended) Complete(read, 0, ERROR_INVALID_HANDLE);
  }

  SeqPacketClient socket_;
  const int wake_fd_;     // ends the poll of a reader in turns early
  std::mutex take_lock_;  // taken before lock_, never while it is held
  std::thread reader_;
  int32_t connect_status_ = 0;
  std::mutex lock_;
  std::condition_variable_any cv_;
  bool gone_ = false;
  bool closed_ = false;
  bool reading_ = false;       // a thread reads the socket now
  bool thread_reads_ = false;  // the reader thread reads from now on
  uint64_t wakes_ = 0;
  int turn_waiters_ = 0;       // threads waiting on cv_ for the turn to read (or its fruit)
  bool wake_pending_ = false;  // a wake-up came while nobody read in turns
  std::unordered_map<std::thread::id, std::unique_ptr<PortReader>> port_readers_;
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
