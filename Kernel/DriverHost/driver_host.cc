#include "Kernel/DriverHost/driver_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <tuple>
#include <vector>

#include "Kernel/DriverHost/feeds/image_loads.h"
#include "Kernel/DriverHost/feeds/live_stack.h"
#include "Kernel/DriverHost/feeds/proc_reader.h"
#include "Kernel/DriverHost/injection/injection_frames.h"
#include "Kernel/KernelEmu/kernel_dumps.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_sync.h"
#include "Kernel/WinDriver/driver_entry.h"
#include "Kernel/WinDriver/driver_globals.h"
#include "Kernel/WinDriver/images/image_notify.h"
#include "Kernel/WinDriver/port/control_device.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/process_notify.h"
#include "Kernel/WinDriver/wire/frames.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "winemu/base/clock.h"
#include "winemu/processes/launch/command_line.h"
#include "winemu/processes/live_process_query.h"

namespace driverhost {

using namespace kernelemu;

namespace {

// CLOCK_MONOTONIC now, in nanoseconds (the eBPF records' clock).
uint64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The system time (100 ns since 1601) of a CLOCK_MONOTONIC instant of the
// kernel's: now, less the time since that instant.
uint64_t SystemTimeOfMonotonic(uint64_t monotonic_ns) {
  const uint64_t now_ns = MonotonicNs();
  const uint64_t since = now_ns > monotonic_ns ? (now_ns - monotonic_ns) / 100 : 0;
  const uint64_t system = KeQuerySystemTimePrecise();
  return system > since ? system - since : system;
}

}  // namespace

// One connected port client: the sink of the driver's messages and the
// waits of its synchronous sends, matched to replies by message id.
class DriverHost::PortClient : public ClientSink {
 public:
  explicit PortClient(int fd) : socket_(fd), process_id_(PeerProcessId(fd)) {}

  FrameSocket& socket() { return socket_; }
  uint64_t process_id() const { return process_id_; }
  ClientPort* port = nullptr;

  // Writes the frame of message `id` at `frame` (its header, room for a
  // reply of `reply_size` bytes, then the message's `length` bytes) and
  // gives the packet head it goes under.
  static wire::PortFrameHeader WriteFrame(uint8_t* frame, uint64_t id, uint32_t reply_size,
                                          const void* message, uint32_t length) {
    const wire::KernelMessageHeader header{reply_size, 0, id};
    std::memcpy(frame, &header, sizeof header);
    std::memcpy(frame + sizeof header, message, length);
    return {wire::kPortMessage, 0, id};
  }

  NTSTATUS Send(const void* message, uint32_t length, void* reply, uint32_t* reply_length,
                uint64_t timeout_100ns) override {
    std::vector<uint8_t> frame(sizeof(wire::KernelMessageHeader) + length);
    uint64_t id;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard guard(lock_);
      if (closed_) return STATUS_PORT_DISCONNECTED;
      id = next_id_++;
      if (reply != nullptr) {
        waiter = std::make_shared<Waiter>();
        waiter->completion = ScopedReplyCompletion::Current();
        waiter->capacity = *reply_length;
        waiters_[id] = waiter;
      }
    }
    const wire::PortFrameHeader head =
        WriteFrame(frame.data(), id, reply != nullptr ? *reply_length : 0, message, length);
    if (!socket_.Send(&head, sizeof head, frame.data(), frame.size())) {
      std::lock_guard guard(lock_);
      waiters_.erase(id);
      return STATUS_PORT_DISCONNECTED;
    }
    if (reply == nullptr) return STATUS_SUCCESS;
    // The wait is on this send's own condition: the reader wakes this
    // thread alone for its reply, not every thread waiting on the port.
    std::unique_lock guard(lock_);
    const uint64_t timeout_ms = timeout_100ns / 10000;
    const bool answered = winemu::WaitForMs(waiter->cv, guard, timeout_ms, [&] {
      return (closed_ && !waiter->completing) || waiter->done;
    });
    // A reply being completed on the reader is waited for however long
    // the wait was: the completion works on what the caller holds.
    waiter->cv.wait(guard, [&] { return !waiter->completing; });
    waiters_.erase(id);
    if (!waiter->done) return answered ? STATUS_PORT_DISCONNECTED : STATUS_TIMEOUT;
    if (waiter->status != STATUS_SUCCESS) return waiter->status;
    const uint32_t n =
        std::min<uint32_t>(*reply_length, static_cast<uint32_t>(waiter->bytes.size()));
    std::memcpy(reply, waiter->bytes.data(), n);
    *reply_length = n;
    return STATUS_SUCCESS;
  }

  // The messages of a batch go in as few system calls as the socket takes
  // them, each its own packet with its own id, as Send frames it.
  NTSTATUS SendBatch(const void* const* messages, uint32_t count, uint32_t length,
                     uint64_t) override {
    if (count == 0) return STATUS_SUCCESS;
    uint64_t first_id;
    {
      std::lock_guard guard(lock_);
      if (closed_) return STATUS_PORT_DISCONNECTED;
      first_id = next_id_;
      next_id_ += count;
    }
    const size_t frame_size = sizeof(wire::KernelMessageHeader) + length;
    std::vector<uint8_t> frames(frame_size * count);
    std::vector<wire::PortFrameHeader> heads(count);
    std::vector<FrameSocket::Packet> packets(count);
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* frame = frames.data() + frame_size * i;
      heads[i] = WriteFrame(frame, first_id + i, 0, messages[i], length);
      packets[i] = {&heads[i], sizeof heads[i], frame, frame_size};
    }
    return socket_.SendPackets(packets.data(), count) ? STATUS_SUCCESS : STATUS_PORT_DISCONNECTED;
  }

  // A reply from the client; one for an unknown or ended wait is dropped.
  // A send with a completion (ScopedReplyCompletion) has it run here, on
  // the reader, before the sender wakes. The waiter is woken after the
  // lock is let go, so that it does not wake only to wait for the lock the
  // reader still holds.
  void OnReply(uint64_t id, int32_t status, const uint8_t* bytes, size_t size) {
    std::shared_ptr<Waiter> waiter;
    ScopedReplyCompletion* completion = nullptr;
    {
      std::lock_guard guard(lock_);
      auto it = waiters_.find(id);
      if (it == waiters_.end() || it->second->done || it->second->completing) return;
      waiter = it->second;
      waiter->status = status;
      waiter->bytes.assign(bytes, bytes + size);
      completion = waiter->completion;
      if (completion != nullptr) {
        waiter->completing = true;
      } else {
        waiter->done = true;
      }
    }
    if (completion != nullptr) {
      // The sender waits while this runs: what the completion uses is still there.
      completion->Run(status, bytes,
                      static_cast<uint32_t>(std::min<size_t>(size, waiter->capacity)));
      std::lock_guard guard(lock_);
      waiter->completing = false;
      waiter->done = true;
    }
    waiter->cv.notify_one();
  }

  void Close() {
    std::vector<std::shared_ptr<Waiter>> waiting;
    {
      std::lock_guard guard(lock_);
      closed_ = true;
      for (const auto& [id, waiter] : waiters_) waiting.push_back(waiter);
    }
    for (const auto& waiter : waiting) waiter->cv.notify_one();
  }

 private:
  // One send waiting for its reply, with the condition it alone waits on.
  struct Waiter {
    bool done = false;
    bool completing = false;                      // its completion runs on the reader
    ScopedReplyCompletion* completion = nullptr;  // the sender's, or null
    uint32_t capacity = 0;                        // of the sender's reply buffer
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<uint8_t> bytes;
    std::condition_variable_any cv;
  };
  FrameSocket socket_;
  const uint64_t process_id_;
  std::mutex lock_;
  std::map<uint64_t, std::shared_ptr<Waiter>> waiters_;
  uint64_t next_id_ = 1;
  bool closed_ = false;
};

DriverHost::DriverHost() = default;
DriverHost::~DriverHost() { Stop(); }

std::string DriverHost::PortSocketPath() const {
  return options_.run_directory + "/" + kPortSocketName;
}
std::string DriverHost::DeviceSocketPath() const {
  return options_.run_directory + "/" + kDeviceSocketName;
}
std::string DriverHost::InjectionSocketPath() const {
  return options_.run_directory + "/" + kInjectionSocketName;
}

NTSTATUS DriverHost::Start(const HostOptions& options, std::string* error) {
  options_ = options;
  live_feed_note_.clear();
  stopping_ = false;
  driver_ = DriverObject{};
  windriver::SetEnumerateRunningProcesses(options.enumerate_running_processes);
  const NTSTATUS status = windriver::DriverEntry(&driver_, options_.service_key);
  if (!NT_SUCCESS(status)) return status;
  loaded_ = true;
  {
    std::lock_guard guard(losses_lock_);
    losses_at_start_ = 0;
    losses_at_start_ = FeedLosses();
    losses_reported_ = 0;
  }
  port_listener_ = ListenSeqPacket(PortSocketPath());
  device_listener_ = ListenSeqPacket(DeviceSocketPath());
  if (options_.injection_socket) injection_listener_ = ListenSeqPacket(InjectionSocketPath());
  if (port_listener_ < 0 || device_listener_ < 0 ||
      (options_.injection_socket && injection_listener_ < 0)) {
    if (error != nullptr) *error = std::string("cannot bind the sockets: ") + strerror(errno);
    Stop();
    return STATUS_UNSUCCESSFUL;
  }
  if (options_.live_bpf_events &&
      (options_.live_process_events || options_.live_network_events || options_.live_file_events)) {
    // The host's own eBPF programs: every exec of the machine, forks and
    // exits, connections with their owners, and the opens that truncate a
    // file (the file feed's overwrites). Where they cannot load the feeds
    // below serve as before, and the host says so once.
    if (options_.live_process_events || options_.live_network_events) NoteRunningImages();
    if (options_.bpf_ring_bytes != 0) bpf_feed_.SetRingBytesForTesting(options_.bpf_ring_bytes);
    std::string reason = bpf_refusal_for_testing_;
    if (bpf_records_for_testing_ && reason.empty()) {
      bpf_feed_.StartForTesting(&bpf_records_);
    } else if (!reason.empty() ||
               !bpf_feed_.Start(&bpf_records_, options_.live_network_events, &reason,
                                !options_.exec_watch_directories.empty(), options_.live_file_events,
                                options_.live_image_loads && options_.live_process_events)) {
      live_feed_note_ = "the eBPF feeds did not load (" + reason +
                        "): process starts come from the exec watch only, forks and exits from "
                        "the process connector, connections from conntrack";
    } else if (options_.live_network_events && !bpf_feed_.accepts_watched()) {
      live_feed_note_ =
          "the eBPF feeds run without the accept tracepoints (no trace file system): "
          "accepted connections are not reported";
    } else if (options_.live_image_loads && options_.live_process_events &&
               !bpf_feed_.images_watched()) {
      live_feed_note_ =
          "the eBPF feeds run without the mmap tracepoint (no trace file system): image loads "
          "are an exec's image and loader only";
    }
  } else if (options_.live_process_events) {
    NoteRunningImages();
  }
  if (options_.live_handle_opens) {
    // Memory reads and writes of other processes, and ptrace attaches, as
    // handle opens; a host without them runs on injection for those.
    std::string reason;
    if (!handle_feed_.Start([this](const LiveHandleOpen& open) { (void)RaiseLiveHandleOpen(open); },
                            &reason)) {
      if (!live_feed_note_.empty()) live_feed_note_ += "; ";
      live_feed_note_ += "the handle-open feed did not load (" + reason +
                         "): memory reads of other processes are not reported";
    }
  }
  if (!options_.exec_watch_directories.empty()) {
    std::string reason;
    // A held exec's facts come from the eBPF feed's record of its call
    // where it keeps one: one look-up instead of the process's /proc files.
    ExecFeed::CallSource calls;
    if (bpf_feed_.watches_exec_calls()) {
      calls = [this](uint32_t pid, LiveExecCall* call) {
        return bpf_feed_.ReadExecCall(pid, call);
      };
    }
    exec_feed_.SetCallSource(std::move(calls));
    ExecFeed::StackSource stacks;
    if (bpf_feed_.watches_exec_calls()) {
      stacks = [this](LiveExecCall* call) { return bpf_feed_.ReadExecStack(call); };
    }
    exec_feed_.SetStackSource(std::move(stacks));
    const bool started =
        exec_feed_.Start(options_.exec_watch_directories, &exec_decisions_, &reason);
    if (!started) {
      if (error != nullptr) *error = reason;
      Stop();
      return STATUS_UNSUCCESSFUL;
    }
  }
  FileRoad::AttachHostVolumes();
  if (options_.live_file_events &&
      (!options_.file_watch_directories.empty() || !options_.file_watch_mounts.empty())) {
    std::string reason;
    // An open that truncated a file (the eBPF feed's, where it runs) is
    // raised as an overwrite: the feed hands on what it saw before the
    // file feed raises an open.
    file_road_.SetTruncationDrain(bpf_feed_.watches_truncations()
                                      ? std::function<void()>([this] { bpf_feed_.DrainNow(); })
                                      : std::function<void()>());
    if (!file_road_.Start(options_.file_watch_directories, options_.file_watch_mounts, &reason)) {
      if (error != nullptr) *error = reason;
      Stop();
      return STATUS_UNSUCCESSFUL;
    }
  }
  if (options_.live_process_events && !bpf_feed_.running()) {
    std::string reason;
    const bool started =
        proc_feed_.Start([this](uint64_t pid, uint64_t tid) { EnterLiveFork(pid, nullptr, tid); },
                         [this](uint64_t pid, int32_t code, uint64_t time_ns, uint64_t tid) {
                           RaiseLiveExit(pid, code, time_ns, tid);
                         },
                         &reason);
    if (!started) {
      if (error != nullptr) *error = reason;
      Stop();
      return STATUS_UNSUCCESSFUL;
    }
  }
  if (options_.live_volumes) {
    std::string reason;
    if (!volume_feed_.Start(options_.volume_rescan_ms, true, &reason,
                            options_.loop_image_directories)) {
      if (error != nullptr) *error = reason;
      Stop();
      return STATUS_UNSUCCESSFUL;
    }
  }
  if (options_.live_registry_events) {
    std::string reason;
    if (!registry_feed_.Start(&reason)) {
      if (error != nullptr) *error = reason;
      Stop();
      return STATUS_UNSUCCESSFUL;
    }
  }
  if (NTSTATUS feeds = StartNetworkFeeds(error); !NT_SUCCESS(feeds)) {
    Stop();
    return feeds;
  }
  for (int listener : {port_listener_, device_listener_, injection_listener_}) {
    if (listener >= 0) (void)fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
  }
  // The acceptor keeps a thread of its own (or the caller's), off the
  // shared feed loop: a feed's handler there may be held (a drain inside a
  // callback), and the service's connections must still be taken meanwhile.
  if (options_.accept_thread) acceptor_ = std::thread([this] { AcceptConnections(); });
  return status;
}

void DriverHost::Stop() {
  stopping_ = true;
  handle_feed_.Stop();
  bpf_feed_.Stop();
  exec_feed_.Stop();
  proc_feed_.Stop();
  registry_feed_.Stop();
  volume_feed_.Stop();
  file_road_.Stop();
  network_feed_.Stop();
  isolation_queue_.Stop();
  for (int* listener : {&port_listener_, &device_listener_, &injection_listener_}) {
    if (*listener >= 0) shutdown(*listener, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Reader> readers;
  {
    std::lock_guard guard(clients_lock_);
    for (auto& client : port_clients_) {
      client->Close();
      client->socket().Shutdown();
    }
    for (int fd : device_fds_) shutdown(fd, SHUT_RDWR);
    readers.swap(readers_);
    readers_wake_.notify_all();
  }
  for (Reader& reader : readers) reader.thread.join();
  {
    std::lock_guard guard(clients_lock_);
    port_clients_.clear();
    device_fds_.clear();
  }
  for (int* listener : {&port_listener_, &device_listener_, &injection_listener_}) {
    if (*listener >= 0) close(*listener);
    *listener = -1;
  }
  if (!options_.run_directory.empty()) {
    unlink(PortSocketPath().c_str());
    unlink(DeviceSocketPath().c_str());
    if (options_.injection_socket) unlink(InjectionSocketPath().c_str());
  }
  if (loaded_) {
    driver_.unload(&driver_);
    loaded_ = false;
  }
}

namespace {

// The system name of a socket's readers. A device connection keeps a
// reader of its own rather than being a source of the process's descriptor
// reader: a feed on that reader may wait for the service's answer (an exec
// the eBPF drain raises waits for its verdict, up to the port's 10 s), and
// the service may make a device request (process flags) before it answers,
// which would then wait for that time-out.
const char* ReaderName(int kind) {
  return kind == 0 ? "PortReader" : kind == 1 ? "DeviceReader" : "InjectReader";
}

}  // namespace

void DriverHost::AcceptConnections() {
  kernelemu::NameThisThread("SocketAccept");
  (void)AcceptLoop(nullptr, 0);
}

int DriverHost::AcceptUntil(pollfd* waits, size_t count) { return AcceptLoop(waits, count); }

int DriverHost::AcceptLoop(pollfd* waits, size_t count) {
  struct Listening {
    int fd;
    SocketKind kind;
    bool own_user_only;
  };
  std::vector<Listening> listening;
  // Injected facts drive the driver's verdicts and protection: only the
  // host's own user may give them.
  for (const auto& [fd, kind, own] : {std::tuple{port_listener_, kPortSocket, false},
                                      std::tuple{device_listener_, kDeviceSocket, false},
                                      std::tuple{injection_listener_, kInjectionSocket, true}}) {
    if (fd >= 0) listening.push_back({fd, kind, own});
  }
  std::vector<pollfd> fds;
  while (!listening.empty() && !stopping_) {
    // The listeners first, then the caller's waits.
    fds.clear();
    for (const Listening& l : listening) fds.push_back({l.fd, POLLIN, 0});
    for (size_t w = 0; w < count; ++w) fds.push_back({waits[w].fd, waits[w].events, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    const size_t listeners = listening.size();
    for (size_t w = 0; w < count; ++w) waits[w].revents = fds[listeners + w].revents;
    for (size_t i = 0, at = 0; i < listeners; ++i) {
      bool ended = false;
      if (fds[i].revents != 0) {
        switch (AcceptReady(listening[at].fd, listening[at].kind, listening[at].own_user_only)) {
          case Accepted::kStopping:
            return -1;
          case Accepted::kListenerEnded:
            ended = true;
            break;
          case Accepted::kDrained:
            // A listener that was shut down polls as hung up and accepts
            // nothing any more.
            ended = (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
            break;
        }
      }
      if (ended) {
        listening.erase(listening.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        ++at;
      }
    }
    for (size_t w = 0; w < count; ++w) {
      if (waits[w].revents != 0) return static_cast<int>(w);
    }
  }
  return -1;
}

DriverHost::Accepted DriverHost::AcceptReady(int listener, SocketKind kind, bool own_user_only) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Accepted::kDrained;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for now: the waiting client stays
        // queued, and accepting goes on once some are free again. The
        // pause only paces the retries.
        if (stopping_) return Accepted::kStopping;
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        return Accepted::kDrained;
      }
      return Accepted::kListenerEnded;  // shut down
    }
    uint32_t uid = 0;
    if (own_user_only && (!PeerUserId(fd, &uid) || uid != geteuid())) {
      close(fd);
      continue;
    }
    std::lock_guard guard(clients_lock_);
    if (stopping_) {
      close(fd);
      return Accepted::kStopping;
    }
    const auto serving = std::count_if(readers_.begin(), readers_.end(), [kind](const Reader& r) {
      return r.kind == kind && r.fd >= 0;
    });
    if (serving >= kMaxConnectionsPerSocket) {
      close(fd);  // the client reads the end of its connection
      continue;
    }
    // A reader of the socket that waits takes the connection; only when
    // none waits is one started.
    const auto idle = std::find_if(readers_.begin(), readers_.end(),
                                   [kind](const Reader& r) { return r.kind == kind && r.fd < 0; });
    if (idle != readers_.end()) {
      idle->fd = fd;
      readers_wake_.notify_all();
      continue;
    }
    auto reader = readers_.insert(readers_.end(), Reader{{}, kind, fd});
    // The reader takes clients_lock_ before it looks at its entry, so it
    // finds its thread in place.
    Reader* const entry = &*reader;
    try {
      reader->thread = std::thread([this, entry] { RunReader(entry); });
    } catch (const std::system_error&) {
      // No thread for now: the client reads the end of its connection.
      readers_.erase(reader);
      close(fd);
    }
  }
}

void DriverHost::RunReader(Reader* reader) {
  std::unique_lock lock(clients_lock_);
  kernelemu::NameThisThread(ReaderName(reader->kind));
  for (;;) {
    readers_wake_.wait(lock, [&] { return reader->fd >= 0 || stopping_; });
    if (reader->fd < 0) return;  // Stop: no connection is handed on any more
    const int fd = reader->fd;
    const SocketKind kind = reader->kind;
    lock.unlock();
    Serve(kind, fd);
    lock.lock();
    reader->fd = -1;
  }
}

// A seam only tests and the fuzzer drive: they wait until a connection is let go.
size_t DriverHost::ConnectionsInService() {
  std::lock_guard guard(clients_lock_);
  return static_cast<size_t>(
      std::count_if(readers_.begin(), readers_.end(), [](const Reader& r) { return r.fd >= 0; }));
}

void DriverHost::Serve(SocketKind kind, int fd) {
  // A connection is entered where Stop shuts connections down, or, once
  // Stop has begun, not served at all.
  if (kind == kPortSocket) {
    auto client = std::make_shared<PortClient>(fd);
    {
      std::lock_guard guard(clients_lock_);
      if (stopping_) return;  // the client's socket closes here
      port_clients_.push_back(client);
    }
    ServePort(client);
    // The driver let go of the client (PortDisconnect waits for its
    // senders): its socket closes with the last reference, here.
    std::lock_guard guard(clients_lock_);
    std::erase(port_clients_, client);
    return;
  }
  {
    std::lock_guard guard(clients_lock_);
    if (stopping_) {
      close(fd);
      return;
    }
    device_fds_.push_back(fd);
  }
  if (kind == kDeviceSocket) {
    ServeDevice(fd);
  } else {
    ServeInjection(fd);
  }
}

void DriverHost::ServePort(std::shared_ptr<PortClient> client) {
  std::vector<uint8_t> packet;
  wire::PortFrameHeader head{};
  if (!client->socket().Receive(&packet) || packet.size() < sizeof head) return;
  std::memcpy(&head, packet.data(), sizeof head);
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  if (head.kind == wire::kPortConnect) {
    status = PortConnect(windriver::kPortName, client->process_id(), client.get(),
                         packet.data() + sizeof head,
                         static_cast<uint32_t>(packet.size() - sizeof head), &client->port);
  }
  const wire::PortFrameHeader answer{wire::kPortConnectResult, status, head.id};
  (void)client->socket().Send(&answer, sizeof answer, nullptr, 0);  // a gone peer reads nothing
  if (!NT_SUCCESS(status)) {
    client->Close();
    return;
  }
  while (client->socket().Receive(&packet)) {
    if (packet.size() < sizeof head) break;
    std::memcpy(&head, packet.data(), sizeof head);
    uint8_t* payload = packet.data() + sizeof head;
    const size_t size = packet.size() - sizeof head;
    if (head.kind == wire::kPortReply) {
      client->OnReply(head.id, head.status, payload, size);
    } else if (head.kind == wire::kPortCommand) {
      NTSTATUS result;
      {
        ScopedCallerProcess caller(client->process_id());
        result = PortMessage(windriver::kPortName, payload, static_cast<uint32_t>(size));
      }
      // The eBPF programs write image records only while the driver reports
      // image loads (a command switches them).
      if (options_.live_image_loads) bpf_feed_.WriteImageRecords(windriver::ImageLoadsReported());
      const wire::PortFrameHeader done{wire::kPortCommandResult, result, head.id};
      if (!client->socket().Send(&done, sizeof done, payload, size)) break;
    } else {
      break;  // a frame the port does not know ends the connection
    }
  }
  client->Close();
  PortDisconnect(windriver::kPortName, client->port);
  if (options_.live_image_loads) bpf_feed_.WriteImageRecords(windriver::ImageLoadsReported());
}

NTSTATUS DriverHost::CheckDeviceRequest(uint32_t code, uint32_t output_size) {
  // The output size comes from the client: bounded before a buffer of
  // that size is made. Before the handshake only its own two requests are
  // served (the driver refuses every other one), with its buffer's size.
  if (windriver::AuthenticatedProcessId() == 0) {
    if (code != wire::IOCTL_TALLMARSH_AUTHENTICATE_START &&
        code != wire::IOCTL_TALLMARSH_AUTHENTICATE_COMPLETE) {
      return STATUS_ACCESS_DENIED;
    }
    return output_size <= sizeof(wire::AuthBuffer) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  }
  return output_size <= kMaxDeviceOutputSize ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

uint64_t DriverHost::FeedLosses() const {
  const uint64_t total = bpf_feed_.lost() + bpf_feed_.refused() + exec_feed_.overflows() +
                         proc_feed_.overflows() + file_road_.overflows();
  return total - std::min(total, losses_at_start_);
}

void DriverHost::ReportFeedLosses() {
  std::lock_guard guard(losses_lock_);
  const uint64_t total = FeedLosses();
  if (total <= losses_reported_) return;
  windriver::CountLostReports(total - losses_reported_);
  losses_reported_ = total;
}

void DriverHost::ServeDevice(int fd) {
  FrameSocket socket(fd);
  const uint64_t pid = PeerProcessId(fd);
  ScopedCallerProcess caller(pid);
  bool open = false;
  std::vector<uint8_t> packet;
  while (socket.Receive(&packet)) {
    wire::DeviceFrameHeader head{};
    if (packet.size() < sizeof head) break;
    std::memcpy(&head, packet.data(), sizeof head);
    const uint32_t input_length = static_cast<uint32_t>(packet.size() - sizeof head);
    Irp irp;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> buffer;
    if (head.kind == wire::kDeviceCreate) {
      irp.major = IRP_MJ_CREATE;
      status = open
                   ? STATUS_INVALID_PARAMETER
                   : driver_.major_function[IRP_MJ_CREATE](windriver::g_driver.control_device, irp);
      open = open || NT_SUCCESS(status);
    } else if (head.kind == wire::kDeviceClose && open) {
      irp.major = IRP_MJ_CLOSE;
      status = driver_.major_function[IRP_MJ_CLOSE](windriver::g_driver.control_device, irp);
      open = false;
    } else if (head.kind == wire::kDeviceIoctl && open) {
      // Refused before any buffer is made for it, or run by the driver.
      status = CheckDeviceRequest(head.code, head.output_size);
      if (head.code == wire::IOCTL_TALLMARSH_SEND_STATISTICS) ReportFeedLosses();
      if (status == STATUS_SUCCESS) {
        buffer.assign(std::max<size_t>(input_length, head.output_size), 0);
        // A request with neither input nor output has no buffer at all.
        if (input_length > 0) {
          std::memcpy(buffer.data(), packet.data() + sizeof head, input_length);
        }
        irp.major = IRP_MJ_DEVICE_CONTROL;
        irp.ioctl_code = head.code;
        irp.buffer = buffer.data();
        irp.input_length = input_length;
        irp.output_length = head.output_size;
        status =
            driver_.major_function[IRP_MJ_DEVICE_CONTROL](windriver::g_driver.control_device, irp);
        if (NT_SUCCESS(status) && head.code == wire::IOCTL_TALLMARSH_PROCESS_FLAGS) {
          NoteCredentialTargets(packet.data() + sizeof head, input_length);
        }
      }
    }
    const uint32_t information =
        NT_SUCCESS(status)
            ? static_cast<uint32_t>(std::min<uint64_t>(irp.information, head.output_size))
            : 0;
    const wire::DeviceFrameHeader answer{wire::kDeviceResult, static_cast<uint32_t>(status),
                                         information, 0};
    if (!socket.Send(&answer, sizeof answer, buffer.data(), information)) break;
  }
  if (open) {
    Irp irp;
    irp.major = IRP_MJ_CLOSE;
    driver_.major_function[IRP_MJ_CLOSE](windriver::g_driver.control_device, irp);
  }
  std::lock_guard guard(clients_lock_);
  std::erase(device_fds_, fd);
}

NTSTATUS DriverHost::InjectProcessCreate(const ProcessFacts& facts, CreateNotice notice,
                                         std::shared_ptr<const UserThreadContext> context) {
  return RaiseProcessCreate(facts, std::move(notice), std::move(context), nullptr);
}

NTSTATUS DriverHost::RaiseProcessCreate(const ProcessFacts& facts, CreateNotice notice,
                                        std::shared_ptr<const UserThreadContext> context,
                                        ProcessObject creator_facts) {
  InjectProcess(facts);
  ProcessNotifyRoutine routine = CurrentProcessNotifyRoutine();
  if (routine == nullptr) return STATUS_SUCCESS;
  {
    // The callback runs on the creating thread.
    const uint64_t creator =
        notice.creating_process_id != 0 ? notice.creating_process_id : PsGetCurrentProcessId();
    // The callback's lookups of the creator (its stack's capture looks up
    // the process it runs in) take the facts the host knows of it.
    std::optional<ScopedProcessLookups> lookups;
    if (creator_facts != nullptr && creator_facts->process_id == creator) {
      lookups.emplace();
      MemoiseLiveProcess(std::move(creator_facts));
    }
    ScopedCallerProcess caller(creator);
    if (context) SetProcessMemory(creator, context);  // what attaching to it shows
    ScopedUserContext user(std::move(context));
    routine(facts.process_id, &notice);
  }
  if (!NT_SUCCESS(notice.creation_status)) RemoveInjectedProcess(facts.process_id);
  return notice.creation_status;
}

void DriverHost::EnterLiveFork(uint64_t pid, const LiveFork* fork, uint64_t forking_tid) {
  NoteForker(pid, fork != nullptr ? fork->parent_tid : forking_tid);
  if (fork != nullptr && fork->start_boottime_ns != 0) {
    // The child's facts as its /proc files would give them (those of its
    // process object), from its parent's and its record's.
    const uint64_t ticks = ClockTicksOfBootNs(fork->start_boottime_ns);
    const uint64_t started = winemu::CreateTimeOfStartTicks(ticks);
    // A child whose user the record does not give is read from its /proc
    // files.
    if (started != 0 &&
        EnterForkOfEnteredParent(pid, fork->parent_pid, started, ticks, fork->uid) ==
            ForkEntry::kParentNotEntered &&
        fork->uid >= 0) {
      EnterForkOfLiveParent(*fork, started);
    }
  }
  // The exec feed may have entered the process already (its exec's event
  // can come first): its entry stays.
  windriver::ProcessEntry* entry = windriver::ReadRunningProcess(pid);
  if (entry == nullptr) return;
  if (fork_hook_for_testing_) fork_hook_for_testing_(pid, true);
  {
    // An exec that began while the fork's facts were read has the process:
    // the fork's entry, the old image's, would take the exec's place.
    std::lock_guard guard(live_lock_);
    (void)windriver::EnterRunningProcess(entry, images_.count(pid) == 0);
  }
  if (fork_hook_for_testing_) fork_hook_for_testing_(pid, false);
}

void DriverHost::NoteForker(uint64_t pid, uint64_t forking_tid) {
  if (forking_tid == 0) return;
  // The thread that forked creates the process its child's exec makes.
  std::lock_guard guard(live_lock_);
  if (forkers_.size() >= kMaxImages) forkers_.clear();  // exits that never came
  forkers_[pid] = forking_tid;
}

void DriverHost::EnterForkOfLiveParent(const LiveFork& fork, uint64_t started) {
  const uint64_t parent_started =
      fork.parent_start_boottime_ns != 0
          ? winemu::CreateTimeOfStartTicks(ClockTicksOfBootNs(fork.parent_start_boottime_ns))
          : 0;
  const ProcessObject parent =
      LiveParentFacts(fork.parent_pid, started, parent_started, /*read=*/true);
  if (parent != nullptr) {
    (void)EnterForkOfParent(fork.child_pid, *parent, started,
                            ClockTicksOfBootNs(fork.start_boottime_ns), fork.uid);
  }
}

ProcessObject DriverHost::LiveParentFacts(uint64_t pid, uint64_t started, uint64_t parent_started,
                                          bool read_unknown) {
  // A parent created after its child, or at another time than the record
  // gives, is another process of the pid (the child's parent ended
  // unseen): the child is read itself.
  const auto fits = [&](const ProcessObject& parent) {
    return parent != nullptr && parent->create_time != 0 && parent->create_time <= started &&
           (parent_started == 0 || parent->create_time == parent_started);
  };
  uint64_t read = 0;
  {
    std::lock_guard guard(live_lock_);
    auto it = live_parents_.find(pid);
    if (it != live_parents_.end() && it->second.facts != nullptr &&
        (parent_started == 0 || it->second.facts->create_time == parent_started)) {
      return fits(it->second.facts) ? it->second.facts : nullptr;
    }
    if (!read_unknown) return nullptr;
    if (it == live_parents_.end() && live_parents_.size() >= kMaxLiveParents) {
      live_parents_.clear();  // ends never seen
    }
    read = ++live_parent_reads_;
    live_parents_[pid] = {nullptr, read};
  }
  ProcessObject parent;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(pid, &parent))) parent = nullptr;
  if (live_parent_hook_for_testing_) live_parent_hook_for_testing_(pid);
  {
    // An exec or end of the process since the read began dropped its entry
    // (and a later read took it over): this read is not kept.
    std::lock_guard guard(live_lock_);
    auto it = live_parents_.find(pid);
    if (it != live_parents_.end() && it->second.read == read) {
      if (parent != nullptr) {
        it->second.facts = parent;
      } else {
        live_parents_.erase(it);
      }
    }
  }
  return fits(parent) ? parent : nullptr;
}

void DriverHost::ForgetLiveParent(uint64_t pid) {
  std::lock_guard guard(live_lock_);
  live_parents_.erase(pid);
}

void DriverHost::NoteRunningImages() {
  std::lock_guard guard(live_lock_);
  for (uint64_t pid : RunningProcessIds()) {
    ProcStat stat;
    if (pid != 0 && ReadProcStat(static_cast<int>(pid), &stat)) images_[pid] = stat.start_ticks;
  }
}

NTSTATUS DriverHost::RaiseLiveExec(ProcessFacts facts, CreateNotice notice, const ExecImage& image,
                                   uint64_t exec_time,
                                   std::shared_ptr<const UserThreadContext> context) {
  const uint64_t pid = facts.process_id;
  ForgetLiveParent(pid);
  bool replaces_image = false;
  bool had_image = false;
  uint64_t previous = 0;
  uint64_t forking_tid = 0;
  {
    std::lock_guard guard(live_lock_);
    auto forker = forkers_.find(pid);
    if (forker != forkers_.end()) forking_tid = forker->second;
    auto it = images_.find(pid);
    had_image = it != images_.end();
    if (had_image) previous = it->second;
    replaces_image = had_image && image.task_start_ticks != 0 && previous == image.task_start_ticks;
    if (!had_image && images_.size() >= kMaxImages) images_.clear();  // exits that never came
    images_[pid] = image.task_start_ticks;
    // A fork's copy of its parent was never reported: its entry gives way
    // without an end.
    if (!replaces_image) windriver::ForgetUnreportedImage(pid);
  }
  ProcessObject creator;
  if (replaces_image) {
    // An exec without a fork: the image that ran ends here and is the new
    // one's parent; the new one is created at the exec, by the thread that
    // made the call.
    InjectProcessExit(pid, 0, exec_time, image.exec_thread != 0 ? image.exec_thread : pid);
    facts.parent_process_id = pid;
    facts.create_time = exec_time;
    // The task's start key and token id are its first image's: the new
    // image has none of its own (one key names one process).
    facts.start_key = 0;
    facts.has_unique_id = false;
    facts.unique_id_low = facts.unique_id_high = 0;
    notice.creating_thread_id = image.exec_thread != 0 ? image.exec_thread : pid;
  } else {
    // The parent's thread that forked the task creates it.
    notice.creating_thread_id = forking_tid;
    facts.parent_process_id = image.parent_pid;
    const uint64_t started =
        image.task_start_ticks != 0 ? winemu::CreateTimeOfStartTicks(image.task_start_ticks) : 0;
    facts.create_time = started != 0 ? started : exec_time;
    // The parent creates it: its facts as its forks' children took them
    // (none read here, for a callback that may not look it up).
    if (started != 0 && facts.parent_process_id != 0) {
      creator = LiveParentFacts(facts.parent_process_id, started, 0, /*read=*/false);
    }
  }
  windriver::ForgetNetworkImage(pid);
  notice.parent_process_id = facts.parent_process_id;
  notice.creating_process_id = facts.parent_process_id;
  const NTSTATUS status =
      RaiseProcessCreate(facts, std::move(notice), std::move(context), std::move(creator));
  if (!NT_SUCCESS(status)) {
    // A refused exec leaves the process as it was.
    std::lock_guard guard(live_lock_);
    if (had_image) {
      images_[pid] = previous;
    } else {
      images_.erase(pid);
    }
  }
  return status;
}

bool DriverHost::SameExec(const SeenExec& seen, uint64_t inode, bool same_device,
                          const std::u16string& image_path) {
  return (seen.inode == inode && same_device) || seen.image_path == image_path;
}

bool DriverHost::ExecDecisions::ReadsContext() const { return host_.options_.live_call_stacks; }

std::shared_ptr<const UserThreadContext> DriverHost::ExecDecisions::ReadContext(
    int pid, uint64_t stack_pointer, uint64_t program_counter,
    const std::vector<uint8_t>& stack_top, uint64_t stack_end, const EntryMappings& mappings) {
  // The exec's thread waits in the call while this runs: its stack is the
  // creating side's (a fork's copy of its parent until the exec is done),
  // as it was when it entered the call.
  return LiveUserContextOfHeldStack(pid, stack_pointer, program_counter, stack_top, stack_end,
                                    mappings);
}

NTSTATUS DriverHost::ExecDecisions::Decide(const ProcessFacts& facts, CreateNotice notice,
                                           const ExecImage& image, HeldContext& context) {
  return host_.DecideLiveExec(facts, std::move(notice), image, MonotonicNs(), &context);
}

NTSTATUS DriverHost::DecideLiveExec(const ProcessFacts& facts, CreateNotice notice,
                                    const ExecImage& image, uint64_t decided_ns,
                                    HeldContext* held_context) {
  const uint64_t pid = facts.process_id;
  const bool joined = bpf_feed_.running();
  // What the eBPF feed saw before this exec of its lineage is raised
  // first: the process's earlier execs (an exec without a fork names the
  // image before it as its parent), the exit of the pid's previous
  // process, its parent's execs. The exec itself is not among them: it
  // waits here (and its fork's copy, which it replaces, is left out). The
  // other processes' records wait for the feed's next drain: each of their
  // creations waits for the service's verdict, which this exec would wait
  // behind.
  if (joined) {
    bpf_feed_.DrainNow(static_cast<uint32_t>(pid), static_cast<uint32_t>(facts.parent_process_id));
  }
  {
    std::lock_guard guard(live_lock_);
    if (joins_.size() >= kMaxImages) joins_.clear();  // exits that never came
    ExecJoin& join = joins_[pid];
    // The exec of a script opens its interpreter on its way (and a program
    // its loader): where the exec watch decided the file the call names,
    // within this call, this open is of the same exec.
    if (image.named_inode != 0 &&
        (image.named_inode != image.inode || image.named_device != image.device) &&
        !join.decided.empty() && join.decided.back().inode == image.named_inode &&
        join.decided.back().device == image.named_device) {
      return STATUS_SUCCESS;
    }
    if (joined) {
      // The feed's record came first: the exec ran on before this decision
      // (its verdict answered elsewhere) and is raised already.
      const bool raised =
          join.has_raised && join.raised.time_ns > decided_ns &&
          SameExec(join.raised, image.inode,
                   SameDevice(static_cast<uint32_t>(join.raised.device), image.device),
                   facts.image_path);
      join.has_raised = false;  // no later decision can be of an earlier exec
      if (raised) return STATUS_SUCCESS;
    } else if (!join.decided.empty()) {
      join.decided.clear();  // no record comes to take them: only the last counts
    }
    join.decided.push_back({image.inode, image.device, decided_ns, facts.image_path});
  }
  ProcessFacts known = facts;
  BuildLiveProcessFacts(pid, image.task_start_ticks, known.linux_uid, &known);
  std::shared_ptr<const UserThreadContext> context;
  if (held_context != nullptr) {
    context = held_context->Take();
    // The driver lets the exec go as soon as it has its verdict (on the
    // port's reader, as the reply arrives): what follows here waits for
    // nothing the process does.
    notice.allowed_early = [held_context] { held_context->AllowNow(); };
  }
  const NTSTATUS status = RaiseLiveExec(std::move(known), std::move(notice), image,
                                        KeQuerySystemTimePrecise(), std::move(context));
  if (!NT_SUCCESS(status)) {
    // A refused exec fails: no record of it comes.
    std::lock_guard guard(live_lock_);
    auto it = joins_.find(pid);
    if (it != joins_.end()) {
      std::erase_if(it->second.decided,
                    [&](const SeenExec& seen) { return seen.time_ns == decided_ns; });
    }
  }
  return status;
}

void DriverHost::BpfRecords::OnExec(const LiveExec& exec) {
  if (host_.options_.live_process_events) host_.OnBpfExec(exec);
}

void DriverHost::BpfRecords::OnFork(const LiveFork& fork) {
  if (host_.options_.live_process_events) host_.EnterLiveFork(fork.child_pid, &fork);
}

void DriverHost::BpfRecords::OnForkBeforeExec(const LiveFork& fork) {
  if (host_.options_.live_process_events) host_.NoteForker(fork.child_pid, fork.parent_tid);
}

void DriverHost::BpfRecords::OnExit(const LiveExit& exit) {
  if (host_.options_.live_process_events) {
    host_.RaiseLiveExit(exit.pid, exit.exit_code, exit.time_ns, exit.tid);
  }
}

void DriverHost::BpfRecords::OnFlow(const FlowEnd& flow) {
  if (host_.options_.live_network_events) host_.RaiseFlowEstablished(flow);
}

void DriverHost::BpfRecords::OnTruncate(const LiveTruncate& truncate) {
  if (host_.options_.live_file_events) {
    host_.file_road_.NoteTruncation(truncate.pid, truncate.directory_fd, truncate.path);
  }
}

void DriverHost::BpfRecords::OnImage(const LiveImage& image) {
  if (host_.options_.live_image_loads) host_.RaiseLiveImageLoad(image);
}

void DriverHost::RaiseLiveImageLoad(const LiveImage& image) {
  // Nothing is read for a load the driver would not report.
  if (Registrations().image_notify == nullptr || !windriver::ImageLoadsReported()) return;
  LiveImageLoad load;
  if (LiveImageLoadOf(image, &load)) InjectImageLoad(image.pid, load.full_name, load.info);
}

void DriverHost::BpfRecords::OnLost() {
  {
    // An exec or end among the lost records would leave a parent's facts
    // stale.
    std::lock_guard guard(host_.live_lock_);
    host_.live_parents_.clear();
  }
  host_.ReportFeedLosses();
}

void DriverHost::OnBpfExec(const LiveExec& exec) {
  // The exec watch's raise of this exec may have come before a fork of
  // the old image's other thread read it again.
  ForgetLiveParent(exec.pid);
  ProcessFacts facts;
  facts.process_id = exec.pid;
  {
    // The common case first: the exec watch's oldest decision of the
    // process is of this exec's file. Its path is resolved through the
    // file system only where that does not settle it, outside the lock.
    std::lock_guard guard(live_lock_);
    auto it = joins_.find(exec.pid);
    if (it != joins_.end() && !it->second.decided.empty()) {
      std::vector<SeenExec>& decided = it->second.decided;
      if (decided[0].time_ns < exec.time_ns && decided[0].inode == exec.inode &&
          SameDevice(exec.device, decided[0].device)) {
        decided.erase(decided.begin());
        return;  // the exec watch raised it while the exec waited
      }
    }
  }
  facts.image_path = NtPathOfLinuxPath(LiveImagePath(exec));
  {
    std::lock_guard guard(live_lock_);
    auto it = joins_.find(exec.pid);
    if (it != joins_.end()) {
      // The decision of this exec is the oldest one before the exec ended
      // with its file; the ones before it were of execs that failed after
      // their verdict (no record came of them), as are those before the
      // exec's end of another file.
      std::vector<SeenExec>& decided = it->second.decided;
      size_t stale = 0;
      bool claimed = false;
      for (; stale < decided.size() && decided[stale].time_ns < exec.time_ns; ++stale) {
        if (SameExec(decided[stale], exec.inode, SameDevice(exec.device, decided[stale].device),
                     facts.image_path)) {
          claimed = true;
          ++stale;
          break;
        }
      }
      decided.erase(decided.begin(), decided.begin() + static_cast<std::ptrdiff_t>(stale));
      if (claimed) return;  // the exec watch raised it while the exec waited
    }
    // The exec watch may yet decide this exec, should it have run on
    // before its decision.
    if (!options_.exec_watch_directories.empty() || bpf_records_for_testing_) {
      if (it == joins_.end()) {
        if (joins_.size() >= kMaxImages) joins_.clear();  // exits that never came
        it = joins_.emplace(exec.pid, ExecJoin{}).first;
      }
      it->second.raised = {exec.inode, exec.device, exec.time_ns, facts.image_path};
      it->second.has_raised = true;
    }
  }
  CreateNotice notice;
  notice.image_file_name = facts.image_path;
  notice.command_line = winemu::BuildCommandLineAsRun(exec.arguments);
  ExecImage image;
  image.task_start_ticks = ClockTicksOfBootNs(exec.start_boottime_ns);
  image.parent_pid = exec.parent_pid;
  image.inode = exec.inode;
  // The exec has run: its facts are read of the process as it is now, and
  // its image's of the file it maps (a memory file or an unlinked one as
  // well), where that is still the exec's.
  BuildLiveProcessFacts(exec.pid, image.task_start_ticks, exec.uid, &facts);
  const std::string exe = "/proc/" + std::to_string(exec.pid) + "/exe";
  CreateNotice mapped = notice;
  ExecImage file = image;
  if (ReadImageFileFacts(AT_FDCWD, exe.c_str(), 0, &mapped, &file) && file.inode == exec.inode &&
      SameDevice(exec.device, file.device)) {
    notice = std::move(mapped);
    image = file;
  }
  (void)RaiseLiveExec(std::move(facts), std::move(notice), image,
                      SystemTimeOfMonotonic(exec.time_ns));
}

void DriverHost::RaiseLiveExit(uint64_t pid, int32_t exit_code, uint64_t time_ns, uint64_t tid) {
  {
    std::lock_guard guard(live_lock_);
    images_.erase(pid);
    joins_.erase(pid);
    live_parents_.erase(pid);
    forkers_.erase(pid);
  }
  InjectProcessExit(pid, exit_code, time_ns != 0 ? SystemTimeOfMonotonic(time_ns) : 0, tid);
}

void DriverHost::InjectProcessExit(uint64_t process_id, int32_t exit_status, uint64_t exit_time,
                                   uint64_t thread_id) {
  if (exit_time == 0) exit_time = KeQuerySystemTimePrecise();
  // A process the host entered (the common case: at its fork or exec) ends
  // where it lies; another is entered from what a look-up finds of it.
  if (!MarkInjectedProcessExited(process_id, exit_time, exit_status)) {
    ProcessFacts facts;
    ProcessObject known;
    if (NT_SUCCESS(PsLookupProcessByProcessId(process_id, &known))) facts = *known;
    facts.process_id = process_id;
    facts.exit_time = exit_time;
    facts.exit_status = exit_status;
    InjectProcess(facts);
  }
  ProcessNotifyRoutine routine = CurrentProcessNotifyRoutine();
  if (routine != nullptr) {
    // The callback runs on the exiting thread where it is known.
    std::optional<ScopedCallerThread> exiting;
    if (thread_id != 0) exiting.emplace(thread_id);
    routine(process_id, nullptr);
  }
  RemoveInjectedProcess(process_id);
  // The memory a callback showed of it (as a creator, a thread's or an
  // image's process) is not kept past its end: a number used again by a
  // later process starts with none, and a busy host keeps no map per
  // process it ever saw.
  ForgetProcessMemory(process_id);
}

}  // namespace driverhost

namespace driverhost {

void DriverHost::NoteCredentialTargets(const uint8_t* input, uint32_t length) {
  // The driver took the request, so its layout was checked.
  wire::ProcessFlagsRequest request{};
  if (length < sizeof request) return;
  std::memcpy(&request, input, sizeof request);
  if (request.command != wire::kProcessFlagsCredentialTarget &&
      request.command != wire::kProcessFlagsClearCredentialTarget) {
    return;
  }
  std::vector<uint32_t> pids(std::min<size_t>(request.count, (length - sizeof request) / 4));
  if (!pids.empty()) std::memcpy(pids.data(), input + sizeof request, pids.size() * 4);
  // The request comes from the authenticated agent, whose own opens the
  // driver does not judge.
  handle_feed_.SetAgentPid(static_cast<uint32_t>(windriver::AuthenticatedProcessId()));
  handle_feed_.SetTargets(pids, request.command == wire::kProcessFlagsCredentialTarget);
}

uint32_t DriverHost::RaiseLiveHandleOpen(const LiveHandleOpen& open) {
  // What the eBPF feed saw before (the source's exec) goes first, so the
  // driver knows the source's image.
  if (bpf_feed_.running()) bpf_feed_.DrainNow();
  HandleOperation operation;
  operation.object_type = ObjectType::kProcess;
  operation.operation = OB_OPERATION_HANDLE_CREATE;
  operation.target_process_id = open.target_pid;
  operation.original_desired_access = DesiredAccessOf(open.way);
  operation.desired_access = operation.original_desired_access;
  std::shared_ptr<const UserThreadContext> context;
  if (options_.live_call_stacks && !open.stack.empty()) {
    context = LiveUserContextOfStack(static_cast<int>(open.pid), open.stack_pointer,
                                     open.program_counter, open.stack);
  }
  ScopedCallerThread caller_thread(open.tid);
  return InjectHandleOpen(operation, open.pid, std::move(context));
}

uint32_t DriverHost::InjectHandleOpen(const HandleOperation& operation,
                                      uint64_t requester_process_id,
                                      std::shared_ptr<const UserThreadContext> context) {
  ScopedCallerProcess caller(requester_process_id);
  if (context) SetProcessMemory(requester_process_id, context);
  ScopedUserContext user(std::move(context));
  return RaiseHandleOperation(operation);
}

NTSTATUS DriverHost::InjectFileOperation(const FileOperationRequest& request) {
  return file_road_.Inject(request);
}

void DriverHost::InjectThreadCreate(const ThreadFacts& thread, uint64_t creating_process_id,
                                    uint64_t creating_thread_id,
                                    std::shared_ptr<const UserThreadContext> context) {
  InjectThread(thread);
  ThreadNotifyRoutine routine = Registrations().thread_notify;
  if (routine == nullptr) return;
  ScopedCallerProcess caller(creating_process_id);
  ScopedCallerThread caller_thread(creating_thread_id);
  if (!context) {
    // A thread of a live process reported by hand: the callback runs on a
    // user thread of the creator, and the driver looks at the process's
    // memory as it is.
    auto live = std::make_shared<UserThreadContext>();
    live->regions = LiveMemoryRegions(static_cast<int>(thread.process_id));
    if (!live->regions.empty()) context = std::move(live);
  }
  if (context) SetProcessMemory(thread.process_id, context);
  ScopedUserContext user(std::move(context));
  routine(thread.process_id, thread.thread_id, true);
}

void DriverHost::InjectImageLoad(uint64_t process_id, const std::u16string& full_name,
                                 const ImageInfo& info,
                                 std::shared_ptr<const UserThreadContext> context) {
  ImageNotifyRoutine routine = Registrations().image_notify;
  if (routine == nullptr) return;
  const uint64_t mapper = process_id == 0 ? 4 : process_id;
  ScopedCallerProcess caller(mapper);
  if (context) SetProcessMemory(mapper, context);
  ScopedUserContext user(std::move(context));
  routine(full_name.c_str(), process_id, &info);
}

NTSTATUS DriverHost::InjectVolumeAttach(const VolumeFacts& volume) { return AttachVolume(volume); }

NTSTATUS DriverHost::InjectVolumeDetach(const std::u16string& device_name) {
  return DetachVolume(device_name) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS DriverHost::InjectRawVolumeWrite(const RawVolumeWriteRequest& request) {
  CallbackData data;
  data.major = IRP_MJ_WRITE;
  data.requestor_process_id = request.process_id;
  data.requestor_thread_id = request.thread_id;
  data.instance = FindInstanceForPath(request.device_name + u"\\");
  if (data.instance == nullptr) return STATUS_OBJECT_PATH_NOT_FOUND;
  data.write.offset = static_cast<uint64_t>(request.byte_offset);
  data.write.length = static_cast<uint32_t>(request.data.size());
  data.write.data = request.unmappable ? nullptr : request.data.data();
  return RaiseOperation(data, STATUS_SUCCESS, request.data.size());
}

NTSTATUS DriverHost::InjectRegistryOperation(const RegistryOperation& operation,
                                             std::shared_ptr<const UserThreadContext> context) {
  return RaiseRegistryOperation(operation, std::move(context));
}

void DriverHost::ServeInjection(int fd) {
  FrameSocket socket(fd);
  std::vector<uint8_t> packet;
  while (socket.Receive(&packet)) {
    wire::InjectFrameHeader head{};
    if (packet.size() < sizeof head) break;
    std::memcpy(&head, packet.data(), sizeof head);
    const uint8_t* payload = packet.data() + sizeof head;
    const size_t size = packet.size() - sizeof head;
    std::string error;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> answer;
    if (head.kind == wire::kInjectProcessCreate) {
      ProcessCreateRequest request;
      if (DecodeProcessCreate(payload, size, &request, &error)) {
        status = InjectProcessCreate(request.facts, std::move(request.notice),
                                     std::move(request.context));
      }
    } else if (head.kind == wire::kInjectProcessExit) {
      ProcessExitRequest request;
      if (DecodeProcessExit(payload, size, &request, &error)) {
        InjectProcessExit(request.process_id, request.exit_status);
        status = STATUS_SUCCESS;
      }
    } else if (head.kind == wire::kInjectHandleOpen) {
      HandleOpenRequest request;
      if (DecodeHandleOpen(payload, size, &request, &error)) {
        const uint32_t granted = InjectHandleOpen(request.operation, request.requester_process_id,
                                                  std::move(request.context));
        answer.resize(4);
        std::memcpy(answer.data(), &granted, 4);
        status = STATUS_SUCCESS;
      }
    } else if (head.kind == wire::kInjectNetworkLayer) {
      NetworkLayerRequest request;
      if (DecodeNetworkLayer(payload, size, &request, &error)) {
        const uint32_t action = InjectNetworkLayer(request.values, request.metadata, request.data,
                                                   request.stream_flags, request.contiguous);
        answer.resize(4);
        std::memcpy(answer.data(), &action, 4);
        status = STATUS_SUCCESS;
      }
    } else if (head.kind == wire::kInjectRegistryOperation) {
      RegistryOperationRequest request;
      if (DecodeRegistryOperation(payload, size, &request, &error)) {
        status = InjectRegistryOperation(request.operation, std::move(request.context));
      }
    } else if (head.kind == wire::kInjectVolumeAttach || head.kind == wire::kInjectVolumeDetach) {
      VolumeFacts volume;
      if (DecodeVolume(payload, size, &volume, &error)) {
        status = head.kind == wire::kInjectVolumeAttach ? InjectVolumeAttach(volume)
                                                        : InjectVolumeDetach(volume.device_name);
      }
    } else if (head.kind == wire::kInjectRawVolumeWrite) {
      RawVolumeWriteRequest request;
      if (DecodeRawVolumeWrite(payload, size, &request, &error)) {
        status = InjectRawVolumeWrite(request);
      }
    } else if (head.kind == wire::kInjectFileOperation) {
      FileOperationRequest request;
      if (DecodeFileOperation(payload, size, &request, &error)) {
        status = InjectFileOperation(request);
      }
    } else if (head.kind == wire::kInjectThreadCreate) {
      ThreadCreateRequest request;
      if (DecodeThreadCreate(payload, size, &request, &error)) {
        InjectThreadCreate(request.thread, request.creating_process_id, request.creating_thread_id,
                           std::move(request.context));
        status = STATUS_SUCCESS;
      }
    } else if (head.kind == wire::kInjectImageLoad) {
      ImageLoadRequest request;
      if (DecodeImageLoad(payload, size, &request, &error)) {
        InjectImageLoad(request.process_id, request.full_name, request.info,
                        std::move(request.context));
        status = STATUS_SUCCESS;
      }
    } else if (head.kind == wire::kInjectPhysicalMemory) {
      PhysicalMemoryRequest request;
      if (DecodePhysicalMemory(payload, size, &request, &error)) {
        status = SetPhysicalMemory(std::move(request.backing_path), std::move(request.ranges),
                                   std::move(request.unreadable_pages))
                     ? STATUS_SUCCESS
                     : STATUS_OBJECT_NAME_NOT_FOUND;
      }
    } else if (head.kind == wire::kInjectOpenHandle) {
      OpenHandleRequest request;
      if (DecodeOpenHandle(payload, size, &request, &error)) {
        const uint64_t handle = request.object_kind == wire::kInjectFileObject
                                    ? OpenFileHandle(request.process_id, request.path,
                                                     request.access, request.sector_size)
                                    : CreateEventHandle(request.process_id, request.access);
        status = handle != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
        answer.resize(8);
        std::memcpy(answer.data(), &handle, 8);
      }
    } else if (head.kind == wire::kInjectSignalHandle || head.kind == wire::kInjectCloseHandle) {
      HandleRefRequest request;
      if (DecodeHandleRef(payload, size, &request, &error)) {
        status = head.kind == wire::kInjectSignalHandle
                     ? SetEventByHandle(request.process_id, request.handle)
                     : CloseHandleOf(request.process_id, request.handle);
      }
    } else {
      status = STATUS_NOT_SUPPORTED;
    }
    // A refused request is answered with its status and its reason text.
    if (!error.empty()) answer.assign(error.begin(), error.end());
    const wire::InjectFrameHeader result{wire::kInjectResult, status, head.id};
    if (!socket.Send(&result, sizeof result, answer.data(), answer.size())) break;
  }
  std::lock_guard guard(clients_lock_);
  std::erase(device_fds_, fd);
}

}  // namespace driverhost
