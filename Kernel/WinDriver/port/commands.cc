#include "Kernel/WinDriver/port/commands.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Kernel/KernelEmu/kernel_dumps.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/WinDriver/driver_globals.h"
#include "Kernel/WinDriver/dumps/memory_dump.h"
#include "Kernel/WinDriver/files/file_cache.h"
#include "Kernel/WinDriver/files/minifilter.h"
#include "Kernel/WinDriver/images/image_notify.h"
#include "Kernel/WinDriver/network/isolation.h"
#include "Kernel/WinDriver/network/network_process_table.h"
#include "Kernel/WinDriver/network/network_state.h"
#include "Kernel/WinDriver/network/tcp_table.h"
#include "Kernel/WinDriver/port/name_patterns.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/long_path_cache.h"
#include "Kernel/WinDriver/process/process_notify.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/process/user_context.h"
#include "Kernel/WinDriver/protection/device_control.h"
#include "Kernel/WinDriver/protection/hardening.h"
#include "Kernel/WinDriver/registry/registry_settings.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using namespace kernelemu;

namespace {

std::mutex g_command_lock;  // guards g_state (the lists and the locked file)
CommandState g_state;

constexpr uint32_t kVolumeListTag = PoolTag("QZE7");

// A received command: the payload lies at +12 and `length` is what its
// header declares; `room` is what the received buffer holds from +12.
struct Command {
  uint32_t code;
  uint8_t* payload;
  uint32_t length;
  uint32_t room;

  // The payload as the layout T, null when the declared length is short.
  template <typename T>
  T* As() const {
    return wire::BodyAs<T>(payload, length);
  }
  // The integer at the front of a payload whose length was checked.
  template <typename T>
  T Value() const {
    return wire::Load<T>(payload);
  }
};

// Replaces the installed file-name or registry-path list; a malformed
// chain leaves the old one, a payload shorter than one record clears it.
NTSTATUS PatternListCommand(const Command& c, uint32_t kind) {
  if (c.length < wire::kMinPatternRecordBytes) {
    InstallPatternList(kind, nullptr);
    return STATUS_SUCCESS;
  }
  PatternList* list = nullptr;
  if (NTSTATUS status = BuildPatternList(c.payload, c.length, kind, &list); !NT_SUCCESS(status)) {
    return status;
  }
  InstallPatternList(kind, list);
  return STATUS_SUCCESS;
}

// The service's trust in a process replaces its trust flags, in the
// process table and in the network process table, for the process behind
// the handle (never a later one on its pid). A handle that names no
// process the driver can reach changes nothing.
NTSTATUS ProcessTrust(const Command& c) {
  const auto* payload =
      c.length == sizeof(wire::ProcessTrustPayload) ? c.As<wire::ProcessTrustPayload>() : nullptr;
  if (payload == nullptr) return STATUS_INVALID_PARAMETER;
  ProcessObject process;
  if (!NT_SUCCESS(ObReferenceProcessByHandle(payload->process_handle,
                                             PROCESS_QUERY_LIMITED_INFORMATION, AccessMode::kUser,
                                             &process))) {
    return STATUS_SUCCESS;
  }
  const uint32_t flags = ProcessFlagsOfTrust(payload->flags);
  (void)g_process_table.UpdateFlagsChecked(process->process_id, process->create_time,
                                           kProcessTrustMask, flags);  // absent: nothing to do
  if (process->process_id <= 0xFFFFFFFFull) {
    (void)g_network_processes.SetExcluded(static_cast<uint32_t>(process->process_id),
                                          process->create_time,
                                          (flags & kProcessNoNetworkReports) != 0);
  }
  return STATUS_SUCCESS;
}

// Mutes the registry value-set reports of the process behind the handle;
// nothing unmutes them.
NTSTATUS MuteRegistryEvents(const Command& c) {
  const auto* payload = c.length == sizeof(wire::MuteRegistryEventsPayload)
                            ? c.As<wire::MuteRegistryEventsPayload>()
                            : nullptr;
  if (payload == nullptr) return STATUS_INVALID_PARAMETER;
  if ((payload->flags & wire::kMuteRegistryEventsOn) != 0) {
    // A process that cannot be reached or is not in the table is not muted.
    (void)g_process_table.UpdateFlagsByHandle(payload->process_handle, 0, kProcessRegistrySetMuted);
  }
  return STATUS_SUCCESS;
}

NTSTATUS NameByHash(const Command& c) {
  if (c.length < wire::kNameByHashPayloadSize) return STATUS_INVALID_PARAMETER;
  auto* answer = c.As<wire::NameByHashAnswer>();
  const std::span<uint8_t> name = wire::TailOf<wire::NameByHashAnswer>(c.payload, c.length);
  uint16_t length = 0;
  uint16_t use_count = 0;
  const NTSTATUS status = g_long_paths.Lookup(
      answer->key, name.data(), static_cast<uint32_t>(name.size()), &length, &use_count);
  if (!NT_SUCCESS(status)) return status;
  answer->flags = wire::kNameByHashFound;
  answer->byte_length = length;
  return STATUS_SUCCESS;
}

NTSTATUS VolumeList(const Command& c) {
  if (c.length != wire::kVolumeListPayloadSize) return STATUS_INVALID_PARAMETER;
  auto* head = c.As<wire::VolumeListHead>();
  const uint32_t capacity = head->count;
  if (capacity < wire::kVolumeListMinRecords || capacity > wire::kVolumeListMaxRecords) {
    return STATUS_INVALID_PARAMETER;
  }
  // The answer's records follow the count inside the caller's buffer: the
  // buffer must hold all of them.
  const std::span<uint8_t> room = wire::TailOf<wire::VolumeListHead>(c.payload, c.room);
  if (static_cast<uint64_t>(capacity) * sizeof(wire::VolumeRecord) > room.size()) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  auto* records = static_cast<wire::VolumeRecord*>(
      ExAllocatePoolZero(capacity * sizeof(wire::VolumeRecord), kVolumeListTag));
  if (records == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  uint32_t count = 0;
  ForEachVolume([&](VolumeInstanceContext* v) {
    if (!v->device_information_present) return true;
    if (count < capacity) {
      wire::VolumeRecord& r = records[count];
      auto copy = [](char16_t(&to)[260], std::u16string_view from) {
        const size_t n = std::min<size_t>(from.size(), 259);
        std::memcpy(to, from.data(), n * 2);
      };
      copy(r.dos_name, DosName(v));
      copy(r.real_device_name, RealDeviceName(v));
      copy(r.vendor_id, v->vendor_id);
      copy(r.product_id, v->product_id);
      copy(r.serial_number, v->serial_number);
      r.storage_bus_type = v->storage_bus_type;
      r.file_system_type = v->filesystem_type;
      r.device_information_present = 1;
      r.volume_device_type = v->volume_device_type;
      r.volume_writable = v->writable;
      r.external_bus = v->external_bus;
    }
    ++count;
    return true;
  });
  NTSTATUS status = STATUS_SUCCESS;
  if (count == 0) {
    status = STATUS_INVALID_DEVICE_STATE;
  } else {
    head->count = count;
    if (count > capacity) {
      status = STATUS_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(room.data(), records, count * sizeof(wire::VolumeRecord));
    }
  }
  ExFreePoolWithTag(records, kVolumeListTag);
  return status;
}

NTSTATUS ClosedConnections(const Command& c) {
  if (c.length != wire::kClosedConnectionsPayloadSize) return STATUS_INVALID_PARAMETER;
  if (g_settings.NetworkEvents == 0 && g_settings.IsolationEnabled == 0) return STATUS_SUCCESS;
  const uint32_t count = c.As<wire::ClosedConnectionsHead>()->count;
  if (count < 1 || count > wire::kMaxTcpQueryRecords) return STATUS_INVALID_PARAMETER;
  // The records run on past the declared length, inside the received room.
  const std::span<const wire::TcpConnectionRecord> received =
      wire::RecordsAt<wire::TcpConnectionRecord>(
          wire::TailOf<wire::ClosedConnectionsHead>(c.payload, c.room), count);
  if (received.empty()) return STATUS_INVALID_PARAMETER;
  auto* records = static_cast<wire::TcpConnectionRecord*>(
      ExAllocatePoolZero(count * sizeof(wire::TcpConnectionRecord), kQueryTag));
  if (records == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(records, received.data(), received.size_bytes());
  for (uint32_t i = 0; i < count; ++i) g_tcp_table.RemoveAndReportByRecord(records[i]);
  ExFreePoolWithTag(records, kQueryTag);
  return STATUS_SUCCESS;
}

NTSTATUS KnownImage(const Command& c) {
  const auto* request = c.As<wire::KnownImageCommand>();
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  if (!g_driver.driver_started) return STATUS_NOT_READY_YET;
  if (request->flags & wire::kKnownImageClear) {
    ClearKnownImages();
    return STATUS_SUCCESS;
  }
  const uint64_t time = request->last_write_time;
  const uint16_t name_length = request->name_bytes;
  if (name_length == 0 || time == 0) return STATUS_INVALID_PARAMETER;
  const std::span<const uint8_t> text = wire::TailOf<wire::KnownImageCommand>(c.payload, c.length);
  if (text.size() < name_length) return STATUS_INVALID_PARAMETER;
  std::u16string name(name_length / 2, u'\0');
  std::memcpy(name.data(), text.data(), name.size() * 2);
  return AddKnownImage(time, name);
}

// The dump commands: cookie, file handle, cancel event handle, and for a
// live dump its options; the caller checked the payload's length.
DumpRequest ReadDumpRequest(const Command& c, bool live) {
  DumpRequest request;
  if (!live) {
    const auto* raw = c.As<wire::RawMemoryDumpRequest>();
    request.cookie = raw->cookie;
    request.file_handle = raw->file_handle;
    request.cancel_event_handle = raw->cancel_event_handle;
    return request;
  }
  const auto* dump = c.As<wire::KernelLiveDumpRequest>();
  request.cookie = dump->cookie;
  request.file_handle = dump->file_handle;
  request.cancel_event_handle = dump->cancel_event_handle;
  request.compress_pages = dump->compress_pages != 0;
  request.include_user_pages = dump->include_user_pages != 0;
  request.fall_back = dump->fall_back != 0;
  request.previous_attempt = static_cast<NTSTATUS>(dump->previous_attempt);
  request.wait_ms = dump->wait_ms;
  return request;
}

NTSTATUS Switch(std::atomic<uint32_t>& setting, uint32_t value, const Command& c) {
  if (c.length != 0) return STATUS_INVALID_PARAMETER;
  setting = value;
  return STATUS_SUCCESS;
}

NTSTATUS NetworkOptionBit(uint32_t bit, bool on, const Command& c) {
  if (c.length != 0) return STATUS_INVALID_PARAMETER;
  if (!on) {
    g_settings.NetworkOptions &= ~bit;
    return STATUS_SUCCESS;
  }
  if (g_settings.NetworkEvents != 0) {
    g_settings.NetworkOptions |= bit;
    return STATUS_SUCCESS;
  }
  g_settings.NetworkOptions &= ~bit;
  return STATUS_SERVER_DISABLED;
}

NTSTATUS NetworkSwitch(bool events_on, const Command& c) {
  if (c.length != 0) return STATUS_INVALID_PARAMETER;
  ExclusivePushLockGuard guard(g_settings.network_lock);
  const NTSTATUS status = ApplyNetworkSettings(events_on, g_settings.IsolationEnabled != 0);
  if (!NT_SUCCESS(status)) return events_on ? status : STATUS_SUCCESS;
  g_settings.NetworkEvents = events_on ? 1 : 0;
  if (events_on) {
    g_settings.NetworkOptions |= 1u;
  } else {
    g_settings.NetworkOptions = 0;
  }
  return STATUS_SUCCESS;
}

NTSTATUS IsolationSwitch(bool on, const Command& c) {
  if (c.length != 0) return STATUS_INVALID_PARAMETER;
  ExclusivePushLockGuard guard(g_settings.network_lock);
  const NTSTATUS status = ApplyNetworkSettings(g_settings.NetworkEvents != 0, on);
  if (NT_SUCCESS(status)) g_settings.IsolationEnabled = on ? 1 : 0;
  return status;
}

NTSTATUS Dispatch(const Command& c) {
  PortSettings& s = g_settings;
  switch (c.code) {
    case 0x01:
      return Switch(s.ProcessEvents, 1, c);
    case 0x02:
      return Switch(s.ProcessEvents, 0, c);
    case 0x03:
      return Switch(s.FileEventsMode, 2, c);
    case 0x04:
      return Switch(s.FileEventsMode, 1, c);
    case 0x05:
      return Switch(s.FileEventsMode, 0, c);
    case 0x06:
      return Switch(s.FileAccessEvents, 1, c);
    case 0x07:
      return Switch(s.FileAccessEvents, 0, c);
    case 0x08:
      return Switch(s.PipeEvents, 1, c);
    case 0x09:
      return Switch(s.PipeEvents, 0, c);
    case 0x0a:
      return Switch(s.RegistryEvents, 1, c);
    case 0x0b:
      return Switch(s.RegistryEvents, 0, c);
    case 0x0c:
      return Switch(s.RegistryAccessEvents, 1, c);
    case 0x0d:
      return Switch(s.RegistryAccessEvents, 0, c);
    case 0x0e:
      return Switch(s.VolumeDeviceEvents, 1, c);
    case 0x0f:
      return Switch(s.VolumeDeviceEvents, 0, c);
    case 0x10:
      return Switch(s.ProcessHandleEvents, 1, c);
    case 0x11:
      return Switch(s.ProcessHandleEvents, 0, c);
    case 0x12:
      return Switch(s.SyncImageLoadEvents, 1, c);
    case 0x13:
      return Switch(s.SyncImageLoadEvents, 0, c);
    case 0x14: {
      if (c.length != 0) return STATUS_INVALID_PARAMETER;
      ExclusivePushLockGuard guard(s.epoch_lock);
      s.WriteSuppressionEpoch = KeTickCountMs();
      return STATUS_SUCCESS;
    }
    case 0x15: {
      if (c.length != 4 || c.room < 8) return STATUS_INVALID_PARAMETER;
      const uint32_t value = c.Value<uint32_t>();
      if (value < 1 || value > wire::kMaxFileSizeLimit) return STATUS_INVALID_PARAMETER;
      s.FileSizeLimit = value;
      return STATUS_SUCCESS;
    }
    case 0x16:
      return Switch(s.ThreadEventsMode, 2, c);
    case 0x17:
      return Switch(s.ThreadEventsMode, 1, c);
    case 0x18: {
      const NTSTATUS status = Switch(s.ThreadEventsMode, 0, c);
      if (NT_SUCCESS(status)) s.NtCreateThreadExTracking = 0;
      return status;
    }
    case 0x19:
      return Switch(s.AsyncImageLoadEvents, 1, c);
    case 0x1a:
      return Switch(s.AsyncImageLoadEvents, 0, c);
    case 0x1c:
      return NetworkSwitch(true, c);
    case 0x1d:
      return NetworkSwitch(false, c);
    case 0x1e:
      return IsolationSwitch(true, c);
    case 0x1f:
      return IsolationSwitch(false, c);
    case 0x20: {
      if (c.length != 4 || c.room < 8) return STATUS_INVALID_PARAMETER;
      wire::Store<uint32_t>(c.payload, s.IsolationEnabled);
      return STATUS_SUCCESS;
    }
    case 0x21:
      return Switch(s.FileOpenEvents, 1, c);
    case 0x22:
      return Switch(s.FileOpenEvents, 0, c);
    case 0x23:
      if (c.length != 0) return STATUS_INVALID_PARAMETER;
      return BeginAllowList();
    case 0x24:
      if (c.length != 0) return STATUS_INVALID_PARAMETER;
      return CommitAllowList();
    case 0x25:
      return AddAllowEntry(c.length >= sizeof(wire::IsolationAllowEntry) ? c.payload : nullptr,
                           c.length);
    case 0x26:
      return Switch(s.MbrChangeEvents, 1, c);
    case 0x27:
      return Switch(s.MbrChangeEvents, 0, c);
    case 0x28:
      return ProcessTrust(c);
    case 0x40:
      return MuteRegistryEvents(c);
    case 0x29:
      return PatternListCommand(c, kFileNamePatterns);
    case 0x2a:
      return PatternListCommand(c, kRegistryPathPatterns);
    case 0x2b:
      if (c.length != 8) return STATUS_INVALID_PARAMETER;
      s.AccessEventDedupeTtl = c.Value<uint64_t>();
      return STATUS_SUCCESS;
    case 0x2e: {
      const NTSTATUS status = Switch(s.NtCreateThreadExTracking, 1, c);
      if (NT_SUCCESS(status)) (void)ResolveSyscallNumber("NtCreateThreadEx", kThreadCreationSlot);
      return status;
    }
    case 0x2f:
      return Switch(s.NtCreateThreadExTracking, 0, c);
    case 0x30:
      if (c.length < wire::kFileCacheRequestMin) return STATUS_INVALID_PARAMETER;
      return SetFileCacheAttribute(c.payload, c.length);
    case 0x31:
      if (c.length < wire::kFileCacheRequestMax) return STATUS_INVALID_PARAMETER;
      return QueryFileCacheAttribute(c.payload, c.length);
    case 0x32:
      return VolumeList(c);
    case 0x33:
      return Switch(s.ImageAndProcessFileTimestamps, 1, c);
    case 0x34:
      return Switch(s.ImageAndProcessFileTimestamps, 0, c);
    case 0x35: {
      if (c.length != 24) return STATUS_INVALID_PARAMETER;
      std::lock_guard guard(g_command_lock);
      if (g_state.reparse_locked) return STATUS_ALREADY_SET;
      std::memcpy(g_state.reparse_identity, c.payload, 24);
      g_state.reparse_locked = true;
      return STATUS_SUCCESS;
    }
    case 0x36: {
      if (c.length != 0) return STATUS_INVALID_PARAMETER;
      std::lock_guard guard(g_command_lock);
      g_state.reparse_locked = false;
      std::memset(g_state.reparse_identity, 0, 24);
      return STATUS_SUCCESS;
    }
    case 0x37:
      return NameByHash(c);
    case 0x38: {
      const auto* config = c.As<wire::CallStackConfigCommand>();
      if (config == nullptr) return STATUS_INVALID_PARAMETER;
      ExclusivePushLockGuard guard(s.settings_lock);
      std::memcpy(s.CallStackConfig, config->words, sizeof config->words);
      return STATUS_SUCCESS;
    }
    case 0x39:
      if (c.length < 8) return STATUS_INVALID_PARAMETER;
      s.CallStackCaptureDelay = c.Value<uint64_t>();
      return STATUS_SUCCESS;
    case 0x3a:
      if (c.length != 8) return STATUS_INVALID_PARAMETER;
      return STATUS_UNSUCCESSFUL;  // event handles of the service are not shared
    case 0x3b:
      if (c.length != 0) return STATUS_INVALID_PARAMETER;
      return STATUS_SUCCESS;
    case 0x3c: {
      if (c.length < 4) return STATUS_INVALID_PARAMETER;
      uint32_t flags = c.Value<uint32_t>();
      (void)ApplyRegistryFeatureMask(&flags);  // no mask value: nothing to clear
      if (RtlGetBuildNumber() < 26100) flags &= ~0x40u;
      s.HardeningFlags = flags;
      return STATUS_SUCCESS;
    }
    case 0x3d:
      return NetworkOptionBit(0x8, true, c);
    case 0x3e:
      return NetworkOptionBit(0x8, false, c);
    case 0x3f:
      return KnownImage(c);
    case 0x41:
      return NetworkOptionBit(0x2, true, c);
    case 0x42:
      return NetworkOptionBit(0x2, false, c);
    case 0x43:
      return NetworkOptionBit(0x4, true, c);
    case 0x44:
      return NetworkOptionBit(0x4, false, c);
    case 0x45:
    case 0x46:
      if (c.length != 0) return STATUS_INVALID_PARAMETER;
      return LoopbackSwitch(c.code == 0x45);
    case 0x47:
      if (c.length < 4) return STATUS_INVALID_PARAMETER;
      {
        const uint32_t flags = c.Value<uint32_t>();
        const uint32_t before = s.ProcessEtwLoggingFlags.exchange(flags);
        if ((flags & ~before) != 0) (void)HardenAllProcesses(flags);  // best effort per process
        return STATUS_SUCCESS;
      }
    case 0x48:
      return Switch(s.SyncDriverLoadEvents, 1, c);
    case 0x49:
      return Switch(s.SyncDriverLoadEvents, 0, c);
    case 0x4a:
      if (c.length < 1) return STATUS_INVALID_PARAMETER;
      s.ProcessCreationFlagLogging = c.payload[0];
      if (c.payload[0] != 0)
        (void)ResolveSyscallNumber("NtCreateUserProcess", kProcessCreationSlot);
      return STATUS_SUCCESS;
    case 0x4b:
      return ClosedConnections(c);
    case 0x4c:
      return Switch(s.DeviceControlMode, 1, c);
    case 0x4d:
      if (c.length != 0) return STATUS_INVALID_PARAMETER;
      ResetDeviceVerdicts();
      s.DeviceControlMode = 0;
      return STATUS_SUCCESS;
    case 0x4e:
      if (c.length != 0) return STATUS_INVALID_PARAMETER;
      ResetDeviceVerdicts();
      return STATUS_SUCCESS;
    case 0x4f:
      if (c.length != 0) return STATUS_INVALID_PARAMETER;
      g_port.stop_sending = true;
      return STATUS_SUCCESS;
    case 0x52:
      if (c.length != sizeof(wire::RawMemoryDumpRequest) ||
          c.room != sizeof(wire::RawMemoryDumpRequest) + 4) {
        return STATUS_INVALID_PARAMETER;
      }
      return BeginRawMemoryDump(ReadDumpRequest(c, false));
    case 0x53:
      if (c.length != sizeof(wire::KernelLiveDumpRequest) ||
          c.room != sizeof(wire::KernelLiveDumpRequest) + 4) {
        return STATUS_INVALID_PARAMETER;
      }
      return BeginKernelLiveDump(ReadDumpRequest(c, true));
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

}  // namespace

NTSTATUS HandleCommand(uint8_t* input, uint32_t input_length) {
  if (input == nullptr || input_length < wire::kMinCommandSize) return STATUS_INVALID_PARAMETER;
  if (!g_driver.driver_started) return STATUS_DRIVER_INTERNAL_ERROR;
  const wire::KernelCommandHeader header =
      *wire::BodyAs<wire::KernelCommandHeader>(input, input_length);
  const uint32_t code = header.code;
  if (code < 0x01 || code > 0x53 || code == 0x1b || code == 0x2c || code == 0x2d || code == 0x50 ||
      code == 0x51) {
    return STATUS_NOT_SUPPORTED;
  }
  // Every command's declared payload must lie inside what was received.
  const std::span<uint8_t> room = wire::TailOf<wire::KernelCommandHeader>(input, input_length);
  if (header.payload_length > room.size()) return STATUS_INVALID_PARAMETER;
  const Command command{code, room.data(), header.payload_length,
                        static_cast<uint32_t>(room.size())};
  const NTSTATUS status = Dispatch(command);
  return status == STATUS_PENDING ? STATUS_INTERNAL_ERROR : status;
}

NTSTATUS OnPortMessage(void* input, uint32_t input_length, void*, uint32_t,
                       uint32_t* returned_length) {
  if (returned_length != nullptr) *returned_length = 0;
  return HandleCommand(static_cast<uint8_t*>(input), input_length);
}

// A seam only tests drive: the driver's handlers read the state in place.
CommandState CommandStateSnapshot() {
  CommandState state;
  {
    std::lock_guard guard(g_command_lock);
    state = g_state;
  }
  state.file_patterns = ActivePatternCount(kFileNamePatterns);
  state.registry_patterns = ActivePatternCount(kRegistryPathPatterns);
  state.known_images = KnownImages();
  return state;
}

bool ReparseLockSet() {
  std::lock_guard guard(g_command_lock);
  return g_state.reparse_locked;
}

bool IsReparseLockedFile(const uint8_t identity[24]) {
  std::lock_guard guard(g_command_lock);
  return g_state.reparse_locked && std::memcmp(g_state.reparse_identity, identity, 24) == 0;
}

// A seam only tests and the benchmark drive: a clean driver state between cases.
void ResetCommandState() {
  {
    std::lock_guard guard(g_command_lock);
    g_state = CommandState{};
  }
  ReleasePatternSlots();
  ClearKnownImages();
}

}  // namespace windriver
