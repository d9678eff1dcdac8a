// Fuzz target of the driver host's port and control-device frames, as a
// local client sends them: the host is started once (no live feeds), and
// every input is one client session on fresh connections. The first byte
// says how the session begins: bit 0 opens the control device and shakes
// hands as the service does (so that the controls past the handshake are
// served), bit 1 then connects the port with the connection context that
// follows (84 bytes) as the service does. The rest is frames, each a
// channel byte (even: the control device, odd: the port), a 16-bit length
// and the frame's bytes, head included; what a frame's head says decides
// the answer to wait for: a device frame is always answered until the
// device closes, a port command or connect is answered, a reply is not,
// and anything else ends the port's connection. As the service does, the
// client reads both connections while it waits and answers the driver's
// messages that wait for a reply. The host must answer in time,
// never answer a frame it closed on, and end both connections when the
// client closes them, so that the next session finds it serving (on the
// readers that served the last one).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/frame_socket.h"
#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/WinDriver/wire/frames.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "fuzz/fuzz_support.h"
#include "winemu/ipc/seqpacket_client.h"

namespace {

using tkfuzz::Check;

// How long the host may take for an answer before it counts as stuck.
constexpr int kAnswerMs = 30000;

driverhost::DriverHost& Host() {
  static driverhost::DriverHost* const host = [] {
    const std::string root = tkfuzz::ScratchSandbox();
    // The crypto library's exit handler is registered at its first use:
    // before the host's, so that the host stops (and its threads let go of
    // the library's per-thread state) first.
    uint8_t warm[8];
    Check(kernelemu::KernelRandomBytes(warm, sizeof warm));
    kernelemu::ResetKernelState();
    kernelemu::ClearInjectedProcesses();
    kernelemu::SetLiveProcessesVisible(false);
    auto* made = new driverhost::DriverHost();
    driverhost::HostOptions options;
    options.run_directory = tkfuzz::ScratchDirectory() + "/run";
    std::filesystem::create_directories(options.run_directory);
    options.enumerate_running_processes = false;
    options.live_registry_events = false;
    options.injection_socket = false;
    std::string error;
    Check(made->Start(options, &error) == 0);
    // The driver is unloaded before the program's own state goes.
    std::atexit([] { Host().Stop(); });
    return made;
  }();
  return *host;
}

// One connection of the session. Both connections are read on the
// session's thread, as the service reads the host's sockets: whenever the
// session waits for something (an answer, a close, room to send), it reads
// what either connection brings, keeps the answers in order per connection
// and answers a message of the driver's at once as the service would (an
// all-zero reply, "allow", to each that wants one), so that nothing the
// host sends waits on the session. No thread of its own: a session costs
// the host's two readers and nothing more.
class Connection {
 public:
  Connection(const std::string& path, Connection* other)
      : fd_(driverhost::ConnectSeqPacket(path)), other_(other) {
    Check(fd_ >= 0);
    if (other_ != nullptr) other_->other_ = this;
  }
  ~Connection() {
    // The client goes: the host must let go of the connection too.
    ::shutdown(fd_, SHUT_WR);
    Pump([&] { return closed_; });
    ::close(fd_);
    if (other_ != nullptr) other_->other_ = nullptr;
  }
  bool open() const { return !closed_ && !send_failed_; }
  void Send(const std::vector<uint8_t>& frame) {
    if (!open()) return;
    for (;;) {
      const ssize_t sent = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent == static_cast<ssize_t>(frame.size())) return;
      if (sent < 0 && (errno == EINTR || errno == EAGAIN)) {
        // A full queue: the host may be waiting for a reply of ours first.
        Pump([] { return true; }, true);
        continue;
      }
      send_failed_ = true;
      return;
    }
  }
  // The next answer, which must be of `kind`; false when the host closed.
  bool Await(uint32_t kind, std::vector<uint8_t>* frame) {
    Pump([&] { return !answers_.empty() || closed_; });
    if (answers_.empty()) return false;
    *frame = std::move(answers_.front());
    answers_.pop_front();
    uint32_t got = 0;
    std::memcpy(&got, frame->data(), 4);
    Check(got == kind);
    return true;
  }
  // The host ends the connection without another answer.
  void AwaitClose() {
    Pump([&] { return closed_; });
    Check(answers_.empty());
  }

 private:
  // Reads both connections until `done` holds (with `once`, one wait for
  // either to bring something or this one to take more); a host that keeps
  // the session waiting longer than kAnswerMs is stuck.
  template <typename Done>
  void Pump(Done done, bool once = false) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
    while (once || !done()) {
      pollfd ready[2];
      Connection* owners[2];
      nfds_t count = 0;
      for (Connection* c : {this, other_}) {
        if (c == nullptr || c->closed_) continue;
        ready[count] = {c->fd_, POLLIN, 0};
        if (once && c == this) ready[count].events |= POLLOUT;
        owners[count++] = c;
      }
      if (count == 0) return;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      Check(left.count() > 0);
      const int polled = ::poll(ready, count, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;  // the fuzzer's timer
      Check(polled > 0);
      for (nfds_t i = 0; i < count; ++i) {
        if ((ready[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) owners[i]->ReadOne();
      }
      if (once) return;
    }
  }
  void ReadOne() {
    // Each packet in a buffer of its own size.
    std::vector<uint8_t> packet;
    if (!winemu::ReceivePacket(fd_, &packet)) {
      closed_ = true;
      return;
    }
    Check(packet.size() >= 16);
    uint32_t kind = 0;
    std::memcpy(&kind, packet.data(), 4);
    if (kind == wire::kPortMessage) {
      Reply(packet);
      return;
    }
    answers_.push_back(std::move(packet));
  }
  // The service's answer to a message that waits for one.
  void Reply(const std::vector<uint8_t>& packet) {
    wire::PortFrameHeader head;
    std::memcpy(&head, packet.data(), sizeof head);
    wire::KernelMessageHeader message{};
    if (packet.size() >= sizeof head + sizeof message) {
      std::memcpy(&message, packet.data() + sizeof head, sizeof message);
    }
    if (message.reply_length == 0) return;
    std::vector<uint8_t> reply(sizeof head + std::min<uint32_t>(message.reply_length, 1 << 16));
    const wire::PortFrameHeader answer{wire::kPortReply, 0, head.id};
    std::memcpy(reply.data(), &answer, sizeof answer);
    while (::send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }

  const int fd_;
  Connection* other_;
  std::deque<std::vector<uint8_t>> answers_;
  bool closed_ = false;
  bool send_failed_ = false;
};

std::vector<uint8_t> DeviceFrame(uint32_t kind, uint32_t code, uint32_t output, const void* input,
                                 size_t size) {
  std::vector<uint8_t> frame(sizeof(wire::DeviceFrameHeader) + size);
  const wire::DeviceFrameHeader head{kind, code, output, 0};
  std::memcpy(frame.data(), &head, sizeof head);
  if (size > 0) std::memcpy(frame.data() + sizeof head, input, size);
  return frame;
}

void Proof(uint32_t direction, const uint8_t* client, const uint8_t* driver, uint8_t out[32]) {
  const uint8_t counter[4] = {static_cast<uint8_t>(direction), 0, 0, 0};
  const void* parts[] = {counter, client, driver, wire::kDefaultHandshakeConstant};
  const size_t lengths[] = {4, 32, 32, 32};
  Check(kernelemu::Sha256(parts, lengths, 4, out));
  for (int i = 0; i < 32; ++i) out[i] ^= wire::kDefaultHandshakeMask[i];
}

// Opens the device and shakes hands as the service does.
void Handshake(Connection& device) {
  std::vector<uint8_t> answer;
  device.Send(DeviceFrame(wire::kDeviceCreate, 0, 0, nullptr, 0));
  Check(device.Await(wire::kDeviceResult, &answer));
  wire::AuthBuffer start{};
  Check(kernelemu::KernelRandomBytes(start.nonce, sizeof start.nonce));
  device.Send(DeviceFrame(wire::kDeviceIoctl, wire::IOCTL_TALLMARSH_AUTHENTICATE_START,
                          sizeof start, &start, sizeof start));
  Check(device.Await(wire::kDeviceResult, &answer));
  Check(answer.size() == sizeof(wire::DeviceFrameHeader) + sizeof(wire::AuthBuffer));
  wire::AuthBuffer server;
  std::memcpy(&server, answer.data() + sizeof(wire::DeviceFrameHeader), sizeof server);
  uint8_t expected[32];
  Proof(1, start.nonce, server.nonce, expected);
  Check(std::memcmp(expected, server.proof, 32) == 0);
  wire::AuthBuffer complete{};
  Proof(0, start.nonce, server.nonce, complete.proof);
  device.Send(DeviceFrame(wire::kDeviceIoctl, wire::IOCTL_TALLMARSH_AUTHENTICATE_COMPLETE, 0,
                          &complete, sizeof complete));
  Check(device.Await(wire::kDeviceResult, &answer));
  wire::DeviceFrameHeader head;
  std::memcpy(&head, answer.data(), sizeof head);
  Check(head.code == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  driverhost::DriverHost& host = Host();
  tkfuzz::Input input(data, size);
  const uint8_t start = input.Byte();
  auto device = std::make_unique<Connection>(host.DeviceSocketPath(), nullptr);
  auto port = std::make_unique<Connection>(host.PortSocketPath(), device.get());
  bool port_connected = false;
  std::vector<uint8_t> answer;
  if ((start & 1) != 0) {
    Handshake(*device);
    if ((start & 2) != 0) {
      const std::string context = input.Bytes(sizeof(wire::PortConnectContext));
      std::vector<uint8_t> frame(sizeof(wire::PortFrameHeader) + context.size());
      const wire::PortFrameHeader head{wire::kPortConnect, 0, 1};
      std::memcpy(frame.data(), &head, sizeof head);
      std::memcpy(frame.data() + sizeof head, context.data(), context.size());
      port->Send(frame);
      Check(port->Await(wire::kPortConnectResult, &answer));
      wire::PortFrameHeader result;
      std::memcpy(&result, answer.data(), sizeof result);
      port_connected = result.status == 0;
      if (!port_connected) port->AwaitClose();
    }
  }
  while (input.left() > 0) {
    const uint8_t channel = input.Byte();
    const std::string bytes = input.Bytes(input.U16());
    const std::vector<uint8_t> frame(bytes.begin(), bytes.end());
    uint32_t kind = 0;
    if (frame.size() >= 4) std::memcpy(&kind, frame.data(), 4);
    const bool whole_head = frame.size() >= 16;
    if ((channel & 1) == 0) {
      if (!device->open()) continue;
      device->Send(frame);
      if (whole_head) {
        Check(device->Await(wire::kDeviceResult, &answer));
      } else {
        device->AwaitClose();
      }
      continue;
    }
    if (!port->open()) continue;
    port->Send(frame);
    if (!port_connected) {
      // The first frame is the connect, whatever it says.
      if (!whole_head) {
        port->AwaitClose();
        continue;
      }
      Check(port->Await(wire::kPortConnectResult, &answer));
      wire::PortFrameHeader result;
      std::memcpy(&result, answer.data(), sizeof result);
      port_connected = result.status == 0 && kind == wire::kPortConnect;
      if (result.status != 0) port->AwaitClose();
      continue;
    }
    if (whole_head && kind == wire::kPortCommand) {
      Check(port->Await(wire::kPortCommandResult, &answer));
    } else if (!whole_head || kind != wire::kPortReply) {
      port->AwaitClose();
    }
  }
  port.reset();
  device.reset();
  // The host's readers have let go of both connections (and freed what
  // they held for them, within this input) before the next session; they
  // wait for the next session's connections.
  tkfuzz::AwaitUntil([&] { return host.ConnectionsInService() == 0; });
  return 0;
}
