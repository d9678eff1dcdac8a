#include "Kernel/WinDriver/port/control_device.h"

#include <atomic>
#include <cstring>
#include <string>

#include "Kernel/KernelEmu/kernel_registry.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_strings.h"
#include "Kernel/WinDriver/driver_globals.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/protection/handle_protection.h"
#include "Kernel/WinDriver/registry/registry_settings.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using namespace kernelemu;

namespace {

constexpr uint32_t kDeviceType = 0xD2D2;
constexpr char16_t kDeviceSddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr size_t kNameBufferBytes = 510;

struct DeviceState {
  std::atomic<uint32_t> opener_present{0};
  uint8_t client_nonce[65] = {};
  uint8_t driver_nonce[32] = {};
  uint8_t expected_proof[32] = {};
  std::atomic<uint64_t> start_process_id{0};
  uint8_t constant[32] = {};
  uint8_t mask[32] = {};
};
DeviceState g_device;

size_t Length(const char16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

bool Proof(uint32_t direction, uint8_t out[32]) {
  const uint8_t counter[4] = {static_cast<uint8_t>(direction), static_cast<uint8_t>(direction >> 8),
                              static_cast<uint8_t>(direction >> 16),
                              static_cast<uint8_t>(direction >> 24)};
  const void* parts[] = {counter, g_device.client_nonce, g_device.driver_nonce, g_device.constant};
  const size_t lengths[] = {4, 32, 32, 32};
  if (!Sha256(parts, lengths, 4, out)) return false;
  for (int j = 0; j < 32; ++j) out[j] ^= g_device.mask[j];
  return true;
}

// Compares without an early exit, so that timing tells nothing of the proof.
bool ProofsEqual(const uint8_t* a, const uint8_t* b) {
  uint8_t diff = 0;
  for (int i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

NTSTATUS AuthenticateStart(Irp& irp) {
  if (irp.buffer == nullptr || irp.input_length < sizeof(wire::AuthBuffer) ||
      irp.output_length < sizeof(wire::AuthBuffer)) {
    return STATUS_INVALID_PARAMETER;
  }
  std::memcpy(g_device.client_nonce, irp.buffer, sizeof g_device.client_nonce);
  // The driver's nonce comes from the cryptographic generator.
  if (!KernelRandomBytes(g_device.driver_nonce, sizeof g_device.driver_nonce)) {
    return STATUS_ACCESS_DENIED;
  }
  auto* answer = wire::BodyAs<wire::AuthBuffer>(irp.buffer, irp.output_length);
  uint8_t server_proof[sizeof answer->proof];
  if (!Proof(wire::kServerProofDirection, server_proof)) return STATUS_ACCESS_DENIED;
  std::memcpy(answer->nonce, g_device.driver_nonce, sizeof answer->nonce);
  std::memcpy(answer->proof, server_proof, sizeof answer->proof);
  g_device.start_process_id = PsGetCurrentProcessId();
  irp.information = sizeof(wire::AuthBuffer);
  return STATUS_SUCCESS;
}

NTSTATUS AuthenticateComplete(Irp& irp) {
  const uint64_t caller = PsGetCurrentProcessId();
  const uint64_t started = g_device.start_process_id.exchange(0);
  if (started == 0 || started != caller) return STATUS_ACCESS_DENIED;
  const auto* request = wire::BodyAs<wire::AuthBuffer>(irp.buffer, irp.input_length);
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  if (!Proof(wire::kClientProofDirection, g_device.expected_proof) ||
      !ProofsEqual(g_device.expected_proof, request->proof)) {
    return STATUS_ACCESS_DENIED;
  }
  g_driver.authenticated_client_process_id = caller;
  if (const NTSTATUS status = qzRegisterCallbacks(); !NT_SUCCESS(status)) return status;
  SetHardening(true);
  uint8_t protection = 0;
  if (NT_SUCCESS(PsQueryProtection(caller, &protection)) && (protection & 0x7) == 1 &&
      (protection >> 4) == 3) {
    (void)g_process_table.SetFlags(caller, kProcessProtected);  // absent: nothing to mark
  }
  irp.information = 0;
  return STATUS_SUCCESS;
}

NTSTATUS ProcessFlags(Irp& irp) {
  // The head and at least one process id.
  if (irp.buffer == nullptr || irp.input_length < sizeof(wire::ProcessFlagsRequest) + 4) {
    return STATUS_INVALID_PARAMETER;
  }
  const wire::ProcessFlagsRequest request =
      *wire::BodyAs<wire::ProcessFlagsRequest>(irp.buffer, irp.input_length);
  if (request.command < wire::kProcessFlagsProtect ||
      request.command > wire::kProcessFlagsClearCredentialTarget) {
    return STATUS_INVALID_PARAMETER;
  }
  if (request.command == wire::kProcessFlagsNoop4 || request.command == wire::kProcessFlagsNoop5) {
    return STATUS_SUCCESS;
  }
  if (request.command == wire::kProcessFlagsUnprotect && request.count == 0) {
    g_process_table.ClearProtectionAll();
    return STATUS_SUCCESS;
  }
  const std::span<const uint8_t> pids =
      wire::TailOf<wire::ProcessFlagsRequest>(irp.buffer, irp.input_length);
  if (pids.size() != size_t{request.count} * sizeof(uint32_t)) return STATUS_INVALID_PARAMETER;
  if (request.command == wire::kProcessFlagsProtect ||
      request.command == wire::kProcessFlagsCredentialTarget) {
    ReadTraceMode();
  }
  for (uint32_t i = 0; i < request.count; ++i) {
    uint32_t pid = 0;
    (void)wire::LoadAt(pids, i, &pid);  // the length was checked above
    NTSTATUS status = STATUS_SUCCESS;
    switch (request.command) {
      case wire::kProcessFlagsProtect:
        status = g_process_table.SetFlags(pid, kProcessProtected);
        break;
      case wire::kProcessFlagsUnprotect:
        status = g_process_table.ClearFlags(pid, kProcessProtected);
        break;
      case wire::kProcessFlagsCredentialTarget:
        status = g_process_table.SetFlags(pid, kProcessCredentialTarget);
        break;
      case wire::kProcessFlagsClearCredentialTarget:
        status = g_process_table.ClearFlags(pid, kProcessCredentialTarget);
        break;
    }
    if (!NT_SUCCESS(status)) return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS SendStatisticsIoctl(Irp& irp) {
  auto* out = wire::BodyAs<wire::SendStatistics>(irp.buffer, irp.output_length);
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  const PortStatistics stats = GetPortStatistics();
  out->last_drop_time = stats.last_drop_time;
  out->dropped_count = stats.dropped;
  out->pending_count = stats.pending;
  irp.information = sizeof(wire::SendStatistics);
  return STATUS_SUCCESS;
}

}  // namespace

void LoadHandshakeSecret() {
  std::memcpy(g_device.constant, wire::kDefaultHandshakeConstant, 32);
  std::memcpy(g_device.mask, wire::kDefaultHandshakeMask, 32);
  uint8_t value[32];
  if (NT_SUCCESS(ZwReadRegistryValue(wire::kHandshakeKeyPath, wire::kHandshakeConstantValue,
                                     kernelemu::REG_BINARY, value, 32))) {
    std::memcpy(g_device.constant, value, 32);
  }
  if (NT_SUCCESS(ZwReadRegistryValue(wire::kHandshakeKeyPath, wire::kHandshakeMaskValue,
                                     kernelemu::REG_BINARY, value, 32))) {
    std::memcpy(g_device.mask, value, 32);
  }
}

NTSTATUS CreateControlDevice(DriverObject* driver) {
  if (g_driver.control_device != nullptr) return STATUS_NOT_READY_YET;
  if (Length(g_driver.device_name) * 2 >= kNameBufferBytes ||
      Length(g_driver.symbolic_link_name) * 2 >= kNameBufferBytes) {
    return STATUS_INVALID_PARAMETER;
  }
  g_device.opener_present = 0;
  g_device.start_process_id = 0;
  LoadHandshakeSecret();
  DeviceObject* device = nullptr;
  NTSTATUS status =
      IoCreateDeviceSecure(driver, g_driver.device_name, kDeviceType, kDeviceSddl, &device);
  if (!NT_SUCCESS(status)) return status;
  status = IoCreateSymbolicLink(g_driver.symbolic_link_name, g_driver.device_name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }
  g_driver.control_device = device;
  g_driver.symbolic_link_created = true;
  return STATUS_SUCCESS;
}

void DeleteControlDevice() {
  if (g_driver.symbolic_link_created && Length(g_driver.symbolic_link_name) >= 1) {
    (void)IoDeleteSymbolicLink(g_driver.symbolic_link_name);  // gone already: nothing to do
  }
  g_driver.symbolic_link_created = false;
  if (g_driver.control_device != nullptr) {
    IoDeleteDevice(g_driver.control_device);
    g_driver.control_device = nullptr;
  }
}

bool LaunchProtectionRequired() {
  const std::u16string_view path = RegistryPath();
  if (!EqualCaseInsensitive(LastComponent(path), u"TarnvikEndpointDriver")) return false;
  constexpr size_t kSuffix = 6;  // "Driver"
  const std::u16string service_key(path.substr(0, path.size() - kSuffix));
  uint32_t value = 0;
  if (!NT_SUCCESS(
          ZwReadRegistryValue(service_key, u"LaunchProtected", kernelemu::REG_DWORD, &value, 4))) {
    return false;
  }
  return value == 3;
}

NTSTATUS DispatchCreate(DeviceObject*, Irp& irp) {
  irp.information = 0;
  uint8_t protection = 0;
  const bool protected_caller =
      NT_SUCCESS(PsQueryProtection(PsGetCurrentProcessId(), &protection)) &&
      (protection & 0x7) == 1 && (protection >> 4) == 3;
  if (!protected_caller && LaunchProtectionRequired()) return STATUS_ACCESS_DENIED;
  uint32_t expected = 0;
  if (!g_device.opener_present.compare_exchange_strong(expected, 1)) return STATUS_DEVICE_BUSY;
  return STATUS_SUCCESS;
}

NTSTATUS DispatchClose(DeviceObject*, Irp& irp) {
  irp.information = 0;
  g_device.opener_present = 0;
  g_driver.authenticated_client_process_id = 0;
  g_port.agent_process_id = 0;
  ResetSettingsOnDeviceClose();
  return STATUS_SUCCESS;
}

NTSTATUS DispatchDeviceControl(DeviceObject*, Irp& irp) {
  NTSTATUS status;
  if (!g_driver.driver_started) {
    status = STATUS_DRIVER_INTERNAL_ERROR;
  } else if (g_driver.authenticated_client_process_id != 0) {
    switch (irp.ioctl_code) {
      case wire::IOCTL_TALLMARSH_PROCESS_FLAGS:
        status = ProcessFlags(irp);
        break;
      case wire::IOCTL_TALLMARSH_SEND_STATISTICS:
        status = SendStatisticsIoctl(irp);
        break;
      default:
        status = STATUS_INVALID_PARAMETER;
    }
  } else {
    switch (irp.ioctl_code) {
      case wire::IOCTL_TALLMARSH_AUTHENTICATE_START:
        status = AuthenticateStart(irp);
        break;
      case wire::IOCTL_TALLMARSH_AUTHENTICATE_COMPLETE:
        status = AuthenticateComplete(irp);
        break;
      default:
        status = STATUS_ACCESS_DENIED;
    }
  }
  if (!NT_SUCCESS(status)) irp.information = 0;
  return status;
}

uint64_t AuthenticatedProcessId() { return g_driver.authenticated_client_process_id; }

}  // namespace windriver
