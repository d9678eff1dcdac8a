#include "Kernel/WinDriver/port/port.h"

#include <cstring>
#include <deque>
#include <mutex>

#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/WinDriver/driver_globals.h"
#include "Kernel/WinDriver/network/network_state.h"
#include "Kernel/WinDriver/port/control_device.h"
#include "Kernel/WinDriver/port/name_patterns.h"
#include "Kernel/WinDriver/process/user_context.h"

namespace windriver {

using namespace kernelemu;

PortSettings g_settings;
PortState g_port;

namespace {

void ResetConnectionSettings() {
  PortSettings& s = g_settings;
  for (auto* word : {&s.ProcessEvents,
                     &s.SyncImageLoadEvents,
                     &s.FileEventsMode,
                     &s.FileAccessEvents,
                     &s.RegistryEvents,
                     &s.RegistryAccessEvents,
                     &s.VolumeDeviceEvents,
                     &s.ProcessHandleEvents,
                     &s.Unused36,
                     &s.FileOpenEvents,
                     &s.MbrChangeEvents,
                     &s.NetworkOptions,
                     &s.DeviceControlMode,
                     &s.PipeEvents,
                     &s.AsyncImageLoadEvents,
                     &s.SyncDriverLoadEvents,
                     &s.ThreadEventsMode,
                     &s.NtCreateThreadExTracking,
                     &s.ImageAndProcessFileTimestamps,
                     &s.ProcessCreationFlagLogging,
                     &s.HardeningFlags,
                     &s.ProcessEtwLoggingFlags}) {
    word->store(0);
  }
  s.CallStackCaptureDelay = 0;
  {
    ExclusivePushLockGuard guard(s.settings_lock);
    std::memset(s.CallStackConfig, 0, sizeof s.CallStackConfig);
  }
  s.FileSizeLimit = wire::kMaxFileSizeLimit;
  g_port.stop_sending = false;
}

uint32_t ClampFileSizeLimit(uint32_t value) {
  return (value == 0 || value > wire::kMaxFileSizeLimit) ? wire::kMaxFileSizeLimit : value;
}

}  // namespace

NTSTATUS CreateMessagePort(Filter* filter) {
  g_port.send_rundown.Reinitialize();
  g_port.stop_sending = false;
  g_port.pending = 0;
  g_port.dropped = 0;
  g_port.last_drop_time = 0;
  ResetConnectionSettings();
  g_settings.NetworkEvents = 0;
  g_settings.IsolationEnabled = 0;
  g_settings.WriteSuppressionEpoch = 0;
  g_settings.AccessEventDedupeTtl = 0;
  ReleasePatternSlots();
  const NTSTATUS status = FltCreateCommunicationPort(
      filter, &g_port.server_port, kPortName, OnPortConnect, OnPortDisconnect, OnPortMessage, 1);
  if (!NT_SUCCESS(status)) {
    g_port.server_port = nullptr;
    return status;
  }
  g_port.created = true;
  return STATUS_SUCCESS;
}

void ReleasePortState() {
  g_port.agent_process_id = 0;
  if (g_port.server_port != nullptr) {
    FltCloseCommunicationPort(g_port.server_port);
    g_port.server_port = nullptr;
  }
  g_port.stop_sending = true;
  g_port.send_rundown.WaitForRelease();
  ReleasePatternSlots();
  g_port.created = false;
}

NTSTATUS OnPortConnect(ClientPort* client, const void* context, uint32_t size) {
  const uint64_t caller = client->process_id;
  if (caller == 0 || caller != g_driver.authenticated_client_process_id.load()) {
    return STATUS_ACCESS_DENIED;
  }
  uint8_t protection = 0;
  const bool protected_caller = NT_SUCCESS(PsQueryProtection(caller, &protection)) &&
                                protection == kProtectedLightAntimalware;
  if (!protected_caller && LaunchProtectionRequired()) return STATUS_ACCESS_DENIED;
  if (context == nullptr || size < sizeof(wire::PortConnectContext)) {
    return STATUS_INVALID_PARAMETER_3;
  }
  wire::PortConnectContext c;
  std::memcpy(&c, context, sizeof c);
  PortSettings& s = g_settings;
  s.ProcessEvents = c.ProcessEvents;
  s.SyncImageLoadEvents = c.SyncImageLoadEvents;
  s.FileEventsMode = c.FileEventsMode;
  s.FileAccessEvents = c.FileAccessEvents;
  s.RegistryEvents = c.RegistryEvents;
  s.RegistryAccessEvents = c.RegistryAccessEvents;
  s.VolumeDeviceEvents = c.VolumeDeviceEvents;
  s.ProcessHandleEvents = c.ProcessHandleEvents;
  s.Unused36 = c.unused36;
  s.FileOpenEvents = c.FileOpenEvents;
  s.MbrChangeEvents = c.MbrChangeEvents;
  s.NetworkOptions = c.NetworkOptions;
  s.DeviceControlMode = c.DeviceControlMode;
  s.ThreadEventsMode = 0;
  s.NtCreateThreadExTracking = 0;
  s.ImageAndProcessFileTimestamps = 0;
  s.ProcessCreationFlagLogging = 0;
  {
    ExclusivePushLockGuard guard(s.network_lock);
    s.NetworkEvents = c.NetworkEvents;
    s.IsolationEnabled = c.IsolationEnabled;
    const NTSTATUS status = ApplyNetworkSettings(c.NetworkEvents != 0, c.IsolationEnabled != 0);
    if (!NT_SUCCESS(status)) {
      s.NetworkEvents = 0;
      s.IsolationEnabled = 0;
      return status;
    }
  }
  if (c.NetworkEvents != 0) s.NetworkOptions |= 1u;
  s.FileSizeLimit = ClampFileSizeLimit(c.FileSizeLimit);
  g_port.stop_sending = false;
  g_port.agent_process_id = caller;
  g_port.client = client;
  return STATUS_SUCCESS;
}

void OnPortDisconnect(ClientPort* client) {
  kernelemu::ClientPort* expected = client;
  g_port.client.compare_exchange_strong(expected, nullptr);
  g_port.agent_process_id = 0;
  ResetConnectionSettings();
  {
    ExclusivePushLockGuard guard(g_settings.network_lock);
    g_settings.NetworkEvents = 0;
    g_settings.IsolationEnabled = 0;
    (void)ApplyNetworkSettings(false, false);  // switching off cannot be refused
  }
  // Last: once the client port is closed the next client may connect, and
  // the settings it sends must not be reset by this one's end.
  FltCloseClientPort(client);
}

wire::ProcessBody* AllocateBody() {
  return static_cast<wire::ProcessBody*>(ExAllocatePoolZero(wire::kBodySize, kMessageTag));
}

void FreeBody(void* body) { ExFreePoolWithTag(body, kMessageTag); }

namespace {

// The async bodies waiting for the port, in the order queued, and whether
// a drain of them is queued or running. One drain at a time sends them, so
// they leave in the order queued; what is ready when it looks goes in one
// batch (at most kAsyncBatch), what comes meanwhile in the next.
struct AsyncOutbox {
  std::mutex lock;
  std::deque<void*> bodies;
  bool draining = false;
};
AsyncOutbox& Outbox() {
  static AsyncOutbox* outbox = new AsyncOutbox;
  return *outbox;
}
constexpr size_t kAsyncBatch = 64;

void DrainAsyncMessages() {
  AsyncOutbox& outbox = Outbox();
  void* batch[kAsyncBatch];
  for (;;) {
    size_t n = 0;
    {
      std::lock_guard guard(outbox.lock);
      while (n < kAsyncBatch && !outbox.bodies.empty()) {
        batch[n++] = outbox.bodies.front();
        outbox.bodies.pop_front();
      }
      if (n == 0) {
        outbox.draining = false;
        return;
      }
    }
    if (!g_port.stop_sending && g_port.send_rundown.Acquire()) {
      for (size_t i = 0; i < n; ++i) (void)ResolveStackPaths(batch[i]);  // unresolved keys stay 0
      (void)FltSendMessages(g_port.client.load(), batch, static_cast<uint32_t>(n), wire::kBodySize,
                            kSendTimeout100ns);  // an undelivered report is dropped
      g_port.send_rundown.Release();
    }
    for (size_t i = 0; i < n; ++i) FreeBody(batch[i]);
    g_port.pending.fetch_sub(static_cast<uint32_t>(n));
  }
}

}  // namespace

NTSTATUS QueueAsyncMessage(void* body) {
  if (body == nullptr) return STATUS_INVALID_PARAMETER;
  if (g_port.stop_sending) return STATUS_SHUTDOWN_IN_PROGRESS;
  if (g_port.pending.fetch_add(1) + 1 > kMaxPendingAsync) {
    g_port.last_drop_time = KeQuerySystemTimePrecise();
    g_port.dropped.fetch_add(1);
    g_port.pending.fetch_sub(1);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  AsyncOutbox& outbox = Outbox();
  {
    std::lock_guard guard(outbox.lock);
    outbox.bodies.push_back(body);
    if (outbox.draining) return STATUS_SUCCESS;  // the running drain takes it
    outbox.draining = true;
  }
  if (ExQueueDelayedWorkItem(DrainAsyncMessages)) return STATUS_SUCCESS;
  // The queue refused the drain: this body goes back to the caller, any
  // queued beside it since is dropped as undelivered.
  std::deque<void*> left;
  {
    std::lock_guard guard(outbox.lock);
    left.swap(outbox.bodies);
    outbox.draining = false;
  }
  for (void* other : left) {
    if (other != body) FreeBody(other);
  }
  g_port.pending.fetch_sub(static_cast<uint32_t>(left.size()));
  if (left.size() > 1) CountLostReports(left.size() - 1);
  return STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS SendSyncMessage(void* body, void* reply, uint32_t* reply_length) {
  if (body == nullptr || reply_length == nullptr) return STATUS_INVALID_PARAMETER;
  if (g_port.stop_sending) return STATUS_SERVER_DISABLED;
  if (!g_port.send_rundown.Acquire()) return STATUS_SERVER_DISABLED;
  (void)ResolveStackPaths(body);  // unresolved keys stay 0
  const NTSTATUS status = FltSendMessage(g_port.client.load(), body, wire::kBodySize, reply,
                                         reply_length, kSendTimeout100ns);
  g_port.send_rundown.Release();
  return status;
}

PortStatistics GetPortStatistics() {
  return {g_port.last_drop_time.load(), g_port.dropped.load(), g_port.pending.load()};
}

void CountLostReports(uint64_t count) {
  if (count == 0) return;
  g_port.last_drop_time = KeQuerySystemTimePrecise();
  g_port.dropped.fetch_add(count);
}

void ResetSettingsOnDeviceClose() {
  PortSettings& s = g_settings;
  for (auto* word :
       {&s.ProcessEvents, &s.SyncImageLoadEvents, &s.FileEventsMode, &s.FileAccessEvents,
        &s.RegistryEvents, &s.RegistryAccessEvents, &s.VolumeDeviceEvents, &s.ProcessHandleEvents,
        &s.AsyncImageLoadEvents, &s.ThreadEventsMode, &s.NtCreateThreadExTracking,
        &s.NetworkOptions, &s.FileOpenEvents, &s.ImageAndProcessFileTimestamps,
        &s.ProcessCreationFlagLogging, &s.DeviceControlMode}) {
    word->store(0);
  }
  ExclusivePushLockGuard guard(s.network_lock);
  s.NetworkEvents = 0;
  s.IsolationEnabled = 0;
  (void)ApplyNetworkSettings(false, false);  // switching off cannot be refused
}

}  // namespace windriver
