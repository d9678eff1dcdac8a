// The driver's communication port: the reporting settings the service
// hands over at connection and changes by command, the single connected
// client, the message-body pool, and the asynchronous and synchronous send
// routines every reporting callback uses.
// Thread-safe: settings are single atomic words (the network pair under its
// push lock); counters are atomic; sends run on the delayed work queue and
// unload waits for them through the send rundown.
#pragma once

#include <atomic>
#include <cstdint>

#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_sync.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using kernelemu::NTSTATUS;

inline constexpr uint32_t kMessageTag = kernelemu::PoolTag("QZD7");
inline constexpr uint32_t kMaxPendingAsync = 4096;
inline constexpr uint64_t kSendTimeout100ns = 100000000;  // 10 s

struct PortSettings {
  std::atomic<uint32_t> ProcessEvents{0};
  std::atomic<uint32_t> SyncImageLoadEvents{0};
  std::atomic<uint32_t> FileEventsMode{0};
  std::atomic<uint32_t> FileAccessEvents{0};
  std::atomic<uint32_t> RegistryEvents{0};
  std::atomic<uint32_t> RegistryAccessEvents{0};
  std::atomic<uint32_t> VolumeDeviceEvents{0};
  std::atomic<uint32_t> ProcessHandleEvents{0};
  std::atomic<uint32_t> Unused36{0};
  std::atomic<uint32_t> NetworkEvents{0};
  std::atomic<uint32_t> IsolationEnabled{0};
  std::atomic<uint32_t> FileOpenEvents{0};
  std::atomic<uint32_t> FileSizeLimit{wire::kMaxFileSizeLimit};
  std::atomic<uint32_t> MbrChangeEvents{0};
  std::atomic<uint32_t> NetworkOptions{0};
  std::atomic<uint32_t> DeviceControlMode{0};
  // Changed only by commands.
  std::atomic<uint32_t> PipeEvents{0};
  std::atomic<uint32_t> AsyncImageLoadEvents{0};
  std::atomic<uint32_t> SyncDriverLoadEvents{0};
  std::atomic<uint32_t> ThreadEventsMode{0};
  std::atomic<uint32_t> NtCreateThreadExTracking{0};
  std::atomic<uint32_t> ImageAndProcessFileTimestamps{0};
  std::atomic<uint32_t> ProcessCreationFlagLogging{0};
  std::atomic<uint64_t> AccessEventDedupeTtl{0};
  std::atomic<uint64_t> WriteSuppressionEpoch{0};  // survives reconnection
  std::atomic<uint32_t> HardeningFlags{0};
  std::atomic<uint32_t> ProcessEtwLoggingFlags{0};
  std::atomic<uint64_t> CallStackCaptureDelay{0};
  uint32_t CallStackConfig[4] = {};  // under the settings lock
  kernelemu::PushLock settings_lock;
  kernelemu::PushLock network_lock;
  kernelemu::PushLock epoch_lock;
};

struct PortState {
  kernelemu::ServerPort* server_port = nullptr;
  std::atomic<kernelemu::ClientPort*> client{nullptr};
  std::atomic<uint64_t> agent_process_id{0};
  std::atomic<bool> stop_sending{false};
  std::atomic<uint32_t> pending{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> last_drop_time{0};
  kernelemu::RundownProtection send_rundown;
  bool created = false;
};

extern PortSettings g_settings;
extern PortState g_port;

// Creates "\NetTx64Port" on the filter; resets the settings.
NTSTATUS CreateMessagePort(kernelemu::Filter* filter);
// Closes the server port (when open) and waits for the sends in flight.
void ReleasePortState();

NTSTATUS OnPortConnect(kernelemu::ClientPort* client, const void* context, uint32_t size);
void OnPortDisconnect(kernelemu::ClientPort* client);
NTSTATUS OnPortMessage(void* input, uint32_t input_length, void* output, uint32_t output_length,
                       uint32_t* returned_length);

// A zeroed body from the message pool, or null when the pool is exhausted.
wire::ProcessBody* AllocateBody();
void FreeBody(void* body);
// On success the body belongs to the send path; on failure to the caller.
NTSTATUS QueueAsyncMessage(void* body);
// Sends and waits at most 10 s; the caller keeps the body.
NTSTATUS SendSyncMessage(void* body, void* reply, uint32_t* reply_length);

struct PortStatistics {
  uint64_t last_drop_time;
  uint64_t dropped;
  uint32_t pending;
};
PortStatistics GetPortStatistics();
// Counts `count` reports lost before any callback of the driver saw them
// (a live feed of the host that overflowed) with the discarded messages,
// at the present time.
void CountLostReports(uint64_t count);

// Resets every setting that closing the control device resets.
void ResetSettingsOnDeviceClose();
// True when a client is connected.
inline bool ClientConnected() { return g_port.client.load() != nullptr; }

}  // namespace windriver
