// A scripted service for the host's tier-2 tests: it opens the control
// device socket and shakes hands, connects the port socket with a
// connection context, sends commands and reads the driver's messages,
// answering them as the test says. A reader thread sorts the port's frames
// (messages, command results); the test drives the rest from its thread.
// Also the client of the injection socket (one thread).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Kernel/DriverHost/frame_socket.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/WinDriver/wire/frames.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace tktest {

class ScriptedService {
 public:
  ~ScriptedService() { Disconnect(); }

  // ---- Control device --------------------------------------------------
  bool OpenDevice(const std::string& path) {
    const int fd = driverhost::ConnectSeqPacket(path);
    if (fd < 0) return false;
    device_ = std::make_unique<driverhost::FrameSocket>(fd);
    return DeviceCall(wire::kDeviceCreate, 0, {}, 0, nullptr) == 0;
  }
  int32_t DeviceCall(uint32_t kind, uint32_t code, const std::vector<uint8_t>& input,
                     uint32_t output_size, std::vector<uint8_t>* output) {
    const wire::DeviceFrameHeader head{kind, code, output_size, 0};
    if (!device_->Send(&head, sizeof head, input.data(), input.size())) return -1;
    std::vector<uint8_t> packet;
    if (!device_->Receive(&packet) || packet.size() < sizeof head) return -1;
    wire::DeviceFrameHeader answer;
    std::memcpy(&answer, packet.data(), sizeof answer);
    if (output != nullptr) output->assign(packet.begin() + sizeof answer, packet.end());
    return static_cast<int32_t>(answer.code);
  }
  // The driver's queue statistics (0x222018), as the service reads them
  // (zero when the call fails).
  wire::SendStatistics QueueStatistics() {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(DeviceCall(wire::kDeviceIoctl, wire::IOCTL_TALLMARSH_SEND_STATISTICS, {},
                         sizeof(wire::SendStatistics), &bytes),
              0);
    wire::SendStatistics out{};
    if (bytes.size() == sizeof out) std::memcpy(&out, bytes.data(), sizeof out);
    return out;
  }
  // The whole handshake; -1 when the driver's proof is not the expected one.
  int32_t Handshake(const uint8_t* constant = wire::kDefaultHandshakeConstant,
                    const uint8_t* mask = wire::kDefaultHandshakeMask) {
    constexpr uint32_t kSize = sizeof(wire::AuthBuffer);
    wire::AuthBuffer request{};
    EXPECT_TRUE(kernelemu::KernelRandomBytes(request.nonce, sizeof request.nonce));
    std::vector<uint8_t> start(kSize);
    std::memcpy(start.data(), &request, kSize);
    std::vector<uint8_t> answer;
    int32_t status = DeviceCall(wire::kDeviceIoctl, wire::IOCTL_TALLMARSH_AUTHENTICATE_START, start,
                                kSize, &answer);
    if (status != 0) return status;
    if (answer.size() != kSize) return -1;
    const auto* server = wire::BodyAs<wire::AuthBuffer>(answer.data(), answer.size());
    uint8_t proof[sizeof server->proof];
    Proof(1, request.nonce, server->nonce, constant, mask, proof);
    if (std::memcmp(proof, server->proof, sizeof proof) != 0) return -1;
    wire::AuthBuffer complete{};
    Proof(0, request.nonce, server->nonce, constant, mask, complete.proof);
    std::vector<uint8_t> completion(kSize);
    std::memcpy(completion.data(), &complete, kSize);
    return DeviceCall(wire::kDeviceIoctl, wire::IOCTL_TALLMARSH_AUTHENTICATE_COMPLETE, completion,
                      0, nullptr);
  }

  // ---- Port -------------------------------------------------------------
  int32_t ConnectPort(const std::string& path, const wire::PortConnectContext& context,
                      size_t context_size = sizeof(wire::PortConnectContext)) {
    const int fd = driverhost::ConnectSeqPacket(path);
    if (fd < 0) return -1;
    port_ = std::make_unique<driverhost::FrameSocket>(fd);
    const wire::PortFrameHeader head{wire::kPortConnect, 0, 0};
    if (!port_->Send(&head, sizeof head, &context, context_size)) return -1;
    std::vector<uint8_t> packet;
    if (!port_->Receive(&packet) || packet.size() < sizeof head) return -1;
    wire::PortFrameHeader answer;
    std::memcpy(&answer, packet.data(), sizeof answer);
    if (answer.status == 0) reader_ = std::thread([this] { Read(); });
    return answer.status;
  }
  // Sends a command; its buffer comes back rewritten.
  int32_t Command(std::vector<uint8_t>& buffer) {
    const uint64_t id = ++next_command_;
    const wire::PortFrameHeader head{wire::kPortCommand, 0, id};
    if (!port_->Send(&head, sizeof head, buffer.data(), buffer.size())) return -1;
    std::unique_lock guard(lock_);
    if (!cv_.wait_for(guard, std::chrono::seconds(30), [&] { return results_.count(id) > 0; })) {
      return -1;
    }
    auto [status, bytes] = std::move(results_[id]);
    results_.erase(id);
    buffer = std::move(bytes);
    return status;
  }
  struct Message {
    uint64_t id;
    wire::KernelMessageHeader header;
    std::vector<uint8_t> body;
  };
  // The next message of the driver (real-time bound), or none.
  std::optional<Message> NextMessage(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    std::unique_lock guard(lock_);
    if (!cv_.wait_for(guard, wait, [&] { return !messages_.empty(); })) {
      return std::nullopt;
    }
    Message message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }
  bool Reply(uint64_t id, const void* bytes, size_t size) {
    const wire::PortFrameHeader head{wire::kPortReply, 0, id};
    return port_->Send(&head, sizeof head, bytes, size);
  }
  void Disconnect() {
    if (port_) port_->Shutdown();
    if (reader_.joinable()) reader_.join();
    port_.reset();
    device_.reset();
  }

 private:
  static void Proof(uint32_t direction, const uint8_t* client, const uint8_t* driver,
                    const uint8_t* constant, const uint8_t* mask, uint8_t out[32]) {
    const uint8_t counter[4] = {static_cast<uint8_t>(direction), 0, 0, 0};
    const void* parts[] = {counter, client, driver, constant};
    const size_t lengths[] = {4, 32, 32, 32};
    ASSERT_TRUE(kernelemu::Sha256(parts, lengths, 4, out));
    for (int i = 0; i < 32; ++i) out[i] ^= mask[i];
  }
  void Read() {
    std::vector<uint8_t> packet;
    while (port_->Receive(&packet)) {
      wire::PortFrameHeader head;
      if (packet.size() < sizeof head) break;
      std::memcpy(&head, packet.data(), sizeof head);
      std::lock_guard guard(lock_);
      if (head.kind == wire::kPortMessage && packet.size() >= sizeof head + 16) {
        Message message{head.id, {}, {}};
        std::memcpy(&message.header, packet.data() + sizeof head, 16);
        message.body.assign(packet.begin() + sizeof head + 16, packet.end());
        messages_.push_back(std::move(message));
      } else if (head.kind == wire::kPortCommandResult) {
        results_[head.id] = {head.status,
                             std::vector<uint8_t>(packet.begin() + sizeof head, packet.end())};
      }
      cv_.notify_all();
    }
  }

  std::unique_ptr<driverhost::FrameSocket> device_;
  std::unique_ptr<driverhost::FrameSocket> port_;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<Message> messages_;
  std::map<uint64_t, std::pair<int32_t, std::vector<uint8_t>>> results_;
  uint64_t next_command_ = 0;
};

// What one process message of the driver says: a creation (synchronous)
// or an exit.
struct ProcessReport {
  bool creation = false;
  uint32_t pid = 0;
  uint32_t parent = 0;
  uint64_t create_time = 0;
  int32_t exit_status = 0;
  std::u16string image;
  std::u16string command_line;
  uint64_t authentication_id = 0;  // the logon session of the process's user
  wire::ProcessBody body{};        // the whole message
};
// The report a message carries; false for a message of another kind.
inline bool ReadProcessReport(const ScriptedService::Message& message, ProcessReport* out) {
  wire::ProcessBody body;
  if (message.body.size() < sizeof body) return false;
  std::memcpy(&body, message.body.data(), sizeof body);
  if (body.head.type != wire::SYNC_PROCESS && body.head.type != wire::ASYNC_PROCESS) return false;
  *out = {body.head.type == wire::SYNC_PROCESS,
          body.process_id,
          body.parent_process_id,
          body.create_time,
          static_cast<int32_t>(body.exit_status),
          std::u16string(body.image_path),
          std::u16string(body.command_line),
          body.authentication_id,
          body};
  return true;
}
// Answers the driver's messages (every creation allowed), keeping each
// process report in `seen`, until `done` holds over them; false after
// 60 s (real time) without.
inline bool PumpProcessReports(ScriptedService& service, std::vector<ProcessReport>* seen,
                               const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    auto message = service.NextMessage();
    if (!message) return false;
    ProcessReport report;
    if (!ReadProcessReport(*message, &report)) continue;
    if (report.creation) {
      const wire::VerdictReply reply{0, 0, 0};
      service.Reply(message->id, &reply, sizeof reply);
    }
    seen->push_back(std::move(report));
  }
  return true;
}

// The client side of the injection socket.
class InjectionClient {
 public:
  bool Connect(const std::string& path) {
    const int fd = driverhost::ConnectSeqPacket(path);
    if (fd < 0) return false;
    socket_ = std::make_unique<driverhost::FrameSocket>(fd);
    return true;
  }
  struct Result {
    int32_t status = -1;
    std::vector<uint8_t> bytes;
    std::string text() const { return std::string(bytes.begin(), bytes.end()); }
  };
  Result Call(uint32_t kind, const std::vector<uint8_t>& payload) {
    const wire::InjectFrameHeader head{kind, 0, ++next_id_};
    Result result;
    if (!socket_->Send(&head, sizeof head, payload.data(), payload.size())) return result;
    std::vector<uint8_t> packet;
    wire::InjectFrameHeader answer{};
    if (!socket_->Receive(&packet) || packet.size() < sizeof answer) return result;
    std::memcpy(&answer, packet.data(), sizeof answer);
    EXPECT_EQ(answer.kind, wire::kInjectResult);
    EXPECT_EQ(answer.id, next_id_);
    result.status = answer.status;
    result.bytes.assign(packet.begin() + sizeof answer, packet.end());
    return result;
  }

 private:
  std::unique_ptr<driverhost::FrameSocket> socket_;
  uint64_t next_id_ = 0;
};

// Copies a small shared library of this host (the compression library)
// to `to`, for a test to have a program map it; false where there is none.
inline bool CopyLoadableLibrary(const std::string& to) {
  for (const char* from : {"/lib/x86_64-linux-gnu/libz.so.1", "/lib/aarch64-linux-gnu/libz.so.1"}) {
    std::error_code ec;
    if (std::filesystem::copy_file(from, to, ec)) return true;
  }
  return false;
}

}  // namespace tktest
