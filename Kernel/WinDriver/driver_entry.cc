#include "Kernel/WinDriver/driver_entry.h"

#include <cstring>

#include "Kernel/WinDriver/driver_globals.h"
#include "Kernel/WinDriver/dumps/memory_dump.h"
#include "Kernel/WinDriver/files/minifilter.h"
#include "Kernel/WinDriver/images/image_notify.h"
#include "Kernel/WinDriver/images/thread_notify.h"
#include "Kernel/WinDriver/network/network_state.h"
#include "Kernel/WinDriver/port/control_device.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/long_path_cache.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/process/user_context.h"
#include "Kernel/WinDriver/protection/handle_protection.h"
#include "Kernel/WinDriver/protection/protection_guards.h"
#include "Kernel/WinDriver/registry/registry_callback.h"
#include "Kernel/WinDriver/registry/registry_settings.h"

namespace windriver {

using namespace kernelemu;

DriverGlobals g_driver;

const char* const kOptionalRoutineNames[kOptionalRoutineCount] = {"ZwQueryInformationProcess",
                                                                  "ZwSetInformationProcess",
                                                                  "ZwQuerySystemInformation",
                                                                  "RtlWalkFrameChain",
                                                                  "RtlImageNtHeaderEx",
                                                                  "FsRtlSetKernelEaFile",
                                                                  "FsRtlQueryKernelEaFile",
                                                                  "FsRtlQueryInformationFile",
                                                                  "PsGetContextThread",
                                                                  "SeGetCachedSigningLevel",
                                                                  "PsSetLoadImageNotifyRoutineEx",
                                                                  "MmCopyMemory",
                                                                  "ZwSystemDebugControl"};

std::atomic<uint64_t> g_last_power_transition_ms{0};

namespace {

FacilityFlags g_flags;
bool g_enumerate_running = true;
Filter* g_filter = nullptr;
CallbackObject* g_power_object = nullptr;
void* g_power_registration = nullptr;
uint64_t g_registry_cookie = 0;

constexpr char16_t kAltitudes[3][10] = {u"260350.5", u"260350.6", u"260350.7"};

// The thread and image-load notifications the entry registers.
constexpr ThreadNotifyRoutine ThreadNotify = OnThreadNotify;
constexpr ImageNotifyRoutine ImageNotify = OnImageNotify;

void PowerStateCallback(void*, uintptr_t argument1, uintptr_t) {
  if (argument1 == 3) g_last_power_transition_ms = KeTickCountMs();
}

void ResetGlobals() {
  ResetSyscallSlots();
  ResetProtectionGuards();
  ResetControlFlowGuardFacts();
  g_driver.driver_object = nullptr;
  g_driver.control_device = nullptr;
  g_driver.registry_path = nullptr;
  std::memset(g_driver.symbolic_link_name, 0, sizeof g_driver.symbolic_link_name);
  std::memset(g_driver.device_name, 0, sizeof g_driver.device_name);
  g_driver.symbolic_link_created = false;
  g_driver.authenticated_client_process_id = 0;
  std::memset(g_driver.optional_routines, 0, sizeof g_driver.optional_routines);
  g_driver.thread_notify_registered = false;
  g_driver.driver_started = false;
  g_flags = FacilityFlags{};
}

void CopyName(char16_t (&to)[255], const char16_t* from) {
  size_t i = 0;
  for (; from[i] != 0 && i < 254; ++i) to[i] = from[i];
  to[i] = 0;
}

NTSTATUS CopyRegistryPath(std::u16string_view path) {
  const size_t bytes = path.size() * 2;
  if (bytes > 0xFFFF) return STATUS_INVALID_PARAMETER;
  auto* block = static_cast<uint8_t*>(ExAllocatePoolZero(bytes + 16, kDriverTag));
  if (block == nullptr) return STATUS_NO_MEMORY;
  auto* header = reinterpret_cast<CountedString*>(block);
  header->maximum_length = static_cast<uint16_t>(bytes);
  header->buffer = reinterpret_cast<char16_t*>(block + 16);
  std::memcpy(header->buffer, path.data(), bytes);
  header->length = static_cast<uint16_t>(bytes);
  g_driver.registry_path = header;
  return STATUS_SUCCESS;
}

void FreeRegistryPath() {
  if (g_driver.registry_path != nullptr) {
    ExFreePoolWithTag(g_driver.registry_path, kDriverTag);
    g_driver.registry_path = nullptr;
  }
}

void UnregisterRegistryCallback() {
  if (g_flags.registry_callback) {
    if (NT_SUCCESS(CmUnRegisterCallback(g_registry_cookie))) g_flags.registry_callback = false;
  }
}

void ReleasePowerCallback() {
  if (g_power_registration != nullptr) {
    ExUnregisterCallback(g_power_registration);
    g_power_registration = nullptr;
  }
  if (g_power_object != nullptr) {
    ObDereferenceCallback(g_power_object);
    g_power_object = nullptr;
  }
  g_flags.power_callback = false;
}

void StopProcessTracking() {
  if (g_flags.object_callback_mutex) {
    UnregisterHandleCallbacks(g_flags.trace_mode_read);
    g_flags.object_callback_mutex = false;
  }
  if (g_flags.process_tracking) {
    g_flags.process_tracking = false;
    g_process_table.Teardown();
  }
}

// Undoes the steps that succeeded, after a mandatory step failed.
NTSTATUS Unwind(NTSTATUS status, bool network_up) {
  if (g_driver.thread_notify_registered) {
    (void)PsRemoveCreateThreadNotifyRoutine(ThreadNotify);  // ours; cannot fail
    g_driver.thread_notify_registered = false;
  }
  StopProcessTracking();
  if (network_up) TeardownNetwork();
  DeleteControlDevice();
  g_long_paths.Release();
  ReleasePowerCallback();
  FreeRegistryPath();
  return status;
}

// Steps 14 and 15 share their failure path.
NTSTATUS FailFiltering(NTSTATUS status) {
  g_port.agent_process_id = 0;
  ReleasePortState();
  FltUnregisterFilter(g_filter);
  g_filter = nullptr;
  g_flags.filter_registered = false;
  UnregisterRegistryCallback();
  return Unwind(status, true);
}

void RegisterRegistryCallback() {
  uint32_t major = 0, minor = 0;
  CmGetCallbackVersion(&major, &minor);
  if (major != 1 || minor != 1) {
    g_flags.registry_callback_status = STATUS_UNSUCCESSFUL;
    return;
  }
  InitializeRegistryCallbacks(&g_registry_cookie);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (const char16_t* altitude : kAltitudes) {
    status = CmRegisterCallbackEx(RegistryCallback, altitude, g_driver.driver_object,
                                  &g_registry_cookie);
    if (status != STATUS_FLT_INSTANCE_ALTITUDE_COLLISION) break;
  }
  g_flags.registry_callback_status = status;
  g_flags.registry_callback = NT_SUCCESS(status);
}

}  // namespace

const FacilityFlags& Facilities() { return g_flags; }
void SetEnumerateRunningProcesses(bool enumerate) { g_enumerate_running = enumerate; }

std::u16string_view RegistryPath() {
  const CountedString* path = g_driver.registry_path;
  if (path == nullptr) return {};
  return {path->buffer, static_cast<size_t>(path->length / 2)};
}

NTSTATUS DriverEntry(DriverObject* driver, std::u16string_view registry_path) {
  // 1-2
  ResetGlobals();
  if (driver == nullptr || registry_path.size() * 2 < 2) return STATUS_INVALID_PARAMETER;
  CopyName(g_driver.symbolic_link_name, kSymbolicLinkName);
  CopyName(g_driver.device_name, kDeviceName);
  for (int i = 0; i < kOptionalRoutineCount; ++i) {
    g_driver.optional_routines[i] = MmGetSystemRoutineAddress(kOptionalRoutineNames[i]);
  }
  // 3
  g_driver.driver_object = driver;
  if (NTSTATUS status = CopyRegistryPath(registry_path); !NT_SUCCESS(status)) return status;
  // 4
  driver->unload = DriverUnload;
  driver->major_function[IRP_MJ_CREATE] = DispatchCreate;
  driver->major_function[IRP_MJ_CLOSE] = DispatchClose;
  driver->major_function[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  // 5
  if (NTSTATUS status = CreateControlDevice(driver); !NT_SUCCESS(status)) {
    return Unwind(status, false);
  }
  // 6: never fatal
  if (NT_SUCCESS(ExOpenCallback(u"\\Callback\\PowerState", &g_power_object))) {
    g_power_registration = ExRegisterCallback(g_power_object, PowerStateCallback, nullptr);
    g_flags.power_callback = g_power_registration != nullptr;
  }
  // 7
  g_long_paths.Initialize();
  // 8-9
  if (NTSTATUS status = InitializeNetworkState(); !NT_SUCCESS(status)) {
    ReleaseNetworkState();
    return Unwind(status, false);
  }
  if (NTSTATUS status = RegisterCallouts(); !NT_SUCCESS(status)) {
    ReleaseNetworkState();
    return Unwind(status, false);
  }
  // 10
  if (NTSTATUS status = g_process_table.Initialize(g_enumerate_running); !NT_SUCCESS(status)) {
    return Unwind(status, true);
  }
  g_flags.process_tracking = true;
  InitializeHandleCallbacks();
  g_flags.object_callback_mutex = true;
  ReadTraceMode();
  g_flags.trace_mode_read = true;
  g_driver.thread_notify_registered = NT_SUCCESS(PsSetCreateThreadNotifyRoutine(ThreadNotify));
  // 11: never fatal
  RegisterRegistryCallback();
  // 12
  if (NTSTATUS status = FltRegisterFilter(driver, &g_filter, MinifilterRegistration());
      !NT_SUCCESS(status)) {
    g_filter = nullptr;
    UnregisterRegistryCallback();
    return Unwind(status, true);
  }
  g_flags.filter_registered = true;
  // 13: its result does not stop the start
  (void)CreateMessagePort(g_filter);
  // 14
  if (NTSTATUS status = FltStartFiltering(g_filter); !NT_SUCCESS(status)) {
    return FailFiltering(status);
  }
  // 15
  const NTSTATUS image_status = HasRoutine(kPsSetLoadImageNotifyRoutineEx)
                                    ? PsSetLoadImageNotifyRoutineEx(ImageNotify, 1)
                                    : PsSetLoadImageNotifyRoutine(ImageNotify);
  if (!NT_SUCCESS(image_status)) {
    g_flags.unloading = true;
    return FailFiltering(image_status);
  }
  // 16
  g_flags.image_notify = true;
  g_flags.image_cache_ready = true;
  StartImageNotification();
  g_driver.driver_started = true;
  return g_flags.registry_callback ? g_flags.registry_callback_status : STATUS_SUCCESS;
}

NTSTATUS FilterUnload(uint32_t flags) {
  // 1
  if (!(flags & FLTFL_FILTER_UNLOAD_MANDATORY) && ClientConnected()) {
    return STATUS_FLT_DO_NOT_DETACH;
  }
  // 2-3: the callbacks pass everything through from here on; the port
  // release waits for the sends and frees the pattern lists.
  if (g_flags.filter_registered && !g_flags.unloading) {
    g_flags.unloading = true;
    g_port.agent_process_id = 0;
    ReleasePortState();
    FltUnregisterFilter(g_filter);
    g_filter = nullptr;
    g_flags.filter_registered = false;
  }
  return STATUS_SUCCESS;
}

void DriverUnload(DriverObject*) {
  // 1
  g_driver.driver_started = false;
  // 2
  if (g_flags.filter_registered && !g_flags.unloading) {
    g_flags.unloading = true;
    g_port.agent_process_id = 0;
    ReleasePortState();
    FltUnregisterFilter(g_filter);
    g_filter = nullptr;
    g_flags.filter_registered = false;
  }
  // The dumps in progress see the driver unloading and end.
  WaitForDumps();
  // 3
  if (g_driver.thread_notify_registered) {
    (void)PsRemoveCreateThreadNotifyRoutine(ThreadNotify);  // ours; cannot fail
    g_driver.thread_notify_registered = false;
  }
  // 4
  if (g_flags.object_callback_mutex) {
    UnregisterHandleCallbacks(g_flags.trace_mode_read);
    g_flags.object_callback_mutex = false;
  }
  // 5
  if (g_flags.image_notify) {
    (void)PsRemoveLoadImageNotifyRoutine(ImageNotify);  // ours; cannot fail
    g_flags.image_notify = false;
  }
  if (g_flags.image_cache_ready) StopImageNotification();
  g_flags.image_cache_ready = false;
  // 6
  UnregisterRegistryCallback();
  // 7
  if (g_flags.process_tracking) {
    g_flags.process_tracking = false;
    g_process_table.Teardown();
  }
  TeardownNetwork();
  // 8-11
  DeleteControlDevice();
  if (g_long_paths.ready()) g_long_paths.Release();
  ReleasePowerCallback();
  FreeRegistryPath();
}

}  // namespace windriver
