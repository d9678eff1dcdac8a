// Test helpers of the driver's tier-1 tests: a fixture that gives each test
// a fresh kernel state, its own registry, a manual clock and a started
// driver; the client side of the handshake; command buffers; and an
// in-process client sink that answers synchronous messages with a scripted
// verdict. Confined to the test's thread except the sink (locked).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_thread_context.h"
#include "Kernel/WinDriver/driver_entry.h"
#include "Kernel/WinDriver/driver_globals.h"
#include "Kernel/WinDriver/port/commands.h"
#include "Kernel/WinDriver/port/control_device.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"

namespace tktest {

inline constexpr char16_t kServiceKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TarnvikEndpointDriver";

// The proof one side computes: SHA-256(direction, client nonce, driver
// nonce, constant) XOR mask.
inline void ComputeProof(uint32_t direction, const uint8_t* client_nonce,
                         const uint8_t* driver_nonce, const uint8_t* constant, const uint8_t* mask,
                         uint8_t out[32]) {
  const uint8_t counter[4] = {static_cast<uint8_t>(direction), 0, 0, 0};
  const void* parts[] = {counter, client_nonce, driver_nonce, constant};
  const size_t lengths[] = {4, 32, 32, 32};
  ASSERT_TRUE(kernelemu::Sha256(parts, lengths, 4, out));
  for (int i = 0; i < 32; ++i) out[i] ^= mask[i];
}

// A command buffer: header, payload at +12, and `extra` zero bytes after.
inline std::vector<uint8_t> CommandBuffer(uint32_t code, const std::vector<uint8_t>& payload,
                                          uint32_t declared, size_t extra = 4) {
  std::vector<uint8_t> buffer(sizeof(wire::KernelCommandHeader) + payload.size() + extra, 0);
  *wire::BodyAs<wire::KernelCommandHeader>(buffer.data(), buffer.size()) = {1, code, declared};
  if (!payload.empty()) {
    std::memcpy(wire::TailOf<wire::KernelCommandHeader>(buffer.data(), buffer.size()).data(),
                payload.data(), payload.size());
  }
  return buffer;
}
inline std::vector<uint8_t> CommandBuffer(uint32_t code, const std::vector<uint8_t>& payload = {}) {
  return CommandBuffer(code, payload, static_cast<uint32_t>(payload.size()));
}
// One pattern of a name-list payload (commands 0x29 and 0x2a).
struct PatternSpec {
  std::u16string text;
  uint64_t a = 0;
  uint64_t b = 0;
};
// A chain of name-list records, each starting `gap` bytes after the
// previous one's pattern (so records may start at odd offsets), padded to
// the smallest record a payload holds.
inline std::vector<uint8_t> PatternChain(const std::vector<PatternSpec>& patterns, size_t gap = 0) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < patterns.size(); ++i) {
    const size_t at = out.size();
    const PatternSpec& p = patterns[i];
    const bool more = i + 1 < patterns.size();
    const size_t text_bytes = p.text.size() * 2;
    out.resize(at + sizeof(wire::PatternRecord) + text_bytes + (more ? gap : 0), 0);
    auto* record = wire::BodyAs<wire::PatternRecord>(out.data() + at, out.size() - at);
    record->next = more ? static_cast<uint32_t>(out.size() - at) : 0;
    record->value_a = p.a;
    record->value_b = p.b;
    record->pattern_bytes = static_cast<uint16_t>(text_bytes);
    if (text_bytes != 0) {
      std::memcpy(wire::TailOf<wire::PatternRecord>(out.data() + at, out.size() - at).data(),
                  p.text.data(), text_bytes);
    }
  }
  if (out.size() < wire::kMinPatternRecordBytes) out.resize(wire::kMinPatternRecordBytes, 0);
  return out;
}
// The record at `at` of a chain, for a test that spoils a field of it.
inline wire::PatternRecord* PatternAt(std::vector<uint8_t>& chain, size_t at = 0) {
  return wire::BodyAs<wire::PatternRecord>(chain.data() + at, chain.size() - at);
}

// The payload of a command buffer (as the driver rewrote it).
inline std::span<uint8_t> CommandPayload(std::vector<uint8_t>& buffer) {
  return wire::TailOf<wire::KernelCommandHeader>(buffer.data(), buffer.size());
}
// A payload of the layout T and `tail` bytes after it.
template <typename T>
std::vector<uint8_t> PayloadOf(const T& head, size_t tail = 0) {
  std::vector<uint8_t> out(sizeof(T) + tail, 0);
  *wire::BodyAs<T>(out.data(), out.size()) = head;
  return out;
}

// Answers every synchronous message with `verdict` (or with `status` when
// that is not success) and keeps a copy of every message.
class ScriptedSink : public kernelemu::ClientSink {
 public:
  kernelemu::NTSTATUS Send(const void* message, uint32_t length, void* reply,
                           uint32_t* reply_length, uint64_t) override {
    std::lock_guard guard(lock_);
    messages_.emplace_back(static_cast<const uint8_t*>(message),
                           static_cast<const uint8_t*>(message) + length);
    cv_.notify_all();
    if (reply == nullptr) return kernelemu::STATUS_SUCCESS;
    if (status_ != kernelemu::STATUS_SUCCESS) return status_;
    const uint32_t n = std::min<uint32_t>(*reply_length, sizeof verdict_);
    std::memcpy(reply, &verdict_, n);
    *reply_length = n;
    return kernelemu::STATUS_SUCCESS;
  }
  void Answer(wire::VerdictReply verdict, kernelemu::NTSTATUS status = 0) {
    std::lock_guard guard(lock_);
    verdict_ = verdict;
    status_ = status;
  }
  // Waits (real time, bounded) until `count` messages arrived.
  std::vector<std::vector<uint8_t>> WaitForMessages(size_t count) {
    std::unique_lock guard(lock_);
    cv_.wait_for(guard, std::chrono::seconds(30), [&] { return messages_.size() >= count; });
    return messages_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> messages_;
  wire::VerdictReply verdict_{};
  kernelemu::NTSTATUS status_ = kernelemu::STATUS_SUCCESS;
};

class DriverFixture : public SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    kernelemu::ResetKernelState();
    kernelemu::ResetMissingRoutines();
    kernelemu::ClearInjectedProcesses();
    kernelemu::SetLiveProcessesVisible(false);
    windriver::SetEnumerateRunningProcesses(true);
    windriver::ResetCommandState();
    kernelemu::ResetProcessSettings();
    kernelemu::ResetSystemLibrary();
    kernelemu::ClearProcessMemory();
  }
  void TearDown() override {
    Stop();
    kernelemu::ClearInjectedProcesses();
    kernelemu::SetLiveProcessesVisible(true);
    SandboxFixture::TearDown();
  }

  kernelemu::NTSTATUS Start() {
    const kernelemu::NTSTATUS status = windriver::DriverEntry(&driver_, kServiceKey);
    started_ = kernelemu::NT_SUCCESS(status);
    return status;
  }
  void Stop() {
    if (client_ != nullptr) {
      kernelemu::PortDisconnect(windriver::kPortName, client_);
      client_ = nullptr;
    }
    if (started_) {
      driver_.unload(&driver_);
      started_ = false;
    }
  }

  kernelemu::NTSTATUS Ioctl(uint32_t code, std::vector<uint8_t>& buffer, uint32_t input_length,
                            uint32_t output_length, uint64_t* information = nullptr) {
    kernelemu::Irp irp;
    irp.major = kernelemu::IRP_MJ_DEVICE_CONTROL;
    irp.ioctl_code = code;
    buffer.resize(std::max<size_t>({buffer.size(), input_length, output_length}));
    irp.buffer = buffer.data();
    irp.input_length = input_length;
    irp.output_length = output_length;
    const kernelemu::NTSTATUS status =
        driver_.major_function[kernelemu::IRP_MJ_DEVICE_CONTROL](nullptr, irp);
    if (information != nullptr) *information = irp.information;
    return status;
  }
  kernelemu::NTSTATUS Open() {
    kernelemu::Irp irp;
    return driver_.major_function[kernelemu::IRP_MJ_CREATE](nullptr, irp);
  }
  kernelemu::NTSTATUS Close() {
    kernelemu::Irp irp;
    return driver_.major_function[kernelemu::IRP_MJ_CLOSE](nullptr, irp);
  }
  // The whole handshake from the calling process with the given secret.
  kernelemu::NTSTATUS Handshake(const uint8_t* constant = wire::kDefaultHandshakeConstant,
                                const uint8_t* mask = wire::kDefaultHandshakeMask) {
    constexpr uint32_t kSize = sizeof(wire::AuthBuffer);
    wire::AuthBuffer request{};
    for (int i = 0; i < 32; ++i) request.nonce[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> start = PayloadOf(request);
    kernelemu::NTSTATUS status =
        Ioctl(wire::IOCTL_TALLMARSH_AUTHENTICATE_START, start, kSize, kSize);
    if (status != 0) return status;
    const auto* answer = wire::BodyAs<wire::AuthBuffer>(start.data(), start.size());
    uint8_t server_proof[sizeof answer->proof];
    ComputeProof(1, request.nonce, answer->nonce, constant, mask, server_proof);
    if (std::memcmp(server_proof, answer->proof, sizeof server_proof) != 0) return -1;
    wire::AuthBuffer complete{};
    ComputeProof(0, request.nonce, answer->nonce, constant, mask, complete.proof);
    std::vector<uint8_t> completion = PayloadOf(complete);
    return Ioctl(wire::IOCTL_TALLMARSH_AUTHENTICATE_COMPLETE, completion, kSize, 0);
  }
  // Opens, authenticates and connects with `context` through `sink`.
  kernelemu::NTSTATUS Connect(kernelemu::ClientSink* sink, wire::PortConnectContext context = {}) {
    if (kernelemu::NTSTATUS s = Open(); s != 0) return s;
    if (kernelemu::NTSTATUS s = Handshake(); s != 0) return s;
    return kernelemu::PortConnect(windriver::kPortName, kernelemu::PsGetCurrentProcessId(), sink,
                                  &context, sizeof context, &client_);
  }
  kernelemu::NTSTATUS Command(std::vector<uint8_t>& buffer) {
    return kernelemu::PortMessage(windriver::kPortName, buffer.data(),
                                  static_cast<uint32_t>(buffer.size()));
  }

  winemu::ScopedManualClock clock_;
  kernelemu::DriverObject driver_;
  kernelemu::ClientPort* client_ = nullptr;
  bool started_ = false;
};

}  // namespace tktest
