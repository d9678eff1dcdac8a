// The driver-wide globals record that the entry routine fills and the unload
// routine empties, the optional kernel routines found at entry, and the
// pool tag of the driver's general allocations.
// Written only by the entry and unload routines, except the fields the
// control device sets (atomics); read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_services.h"

namespace windriver {

using kernelemu::NTSTATUS;

inline constexpr uint32_t kDriverTag = kernelemu::PoolTag("SNSR");

inline constexpr char16_t kDeviceName[] =
    u"\\Device\\NetBT_Tcpip_{72FA9D4C-F96A-43AA-9D0E-E393E6A2C5C3}";
inline constexpr char16_t kSymbolicLinkName[] =
    u"\\DosDevices\\Global\\{72FA9D4C-F96A-43AA-9D0E-E393E6A2C5C3}";
inline constexpr char16_t kPortName[] = u"\\NetTx64Port";

enum OptionalRoutine : int {
  kZwQueryInformationProcess,
  kZwSetInformationProcess,
  kZwQuerySystemInformation,
  kRtlWalkFrameChain,
  kRtlImageNtHeaderEx,
  kFsRtlSetKernelEaFile,
  kFsRtlQueryKernelEaFile,
  kFsRtlQueryInformationFile,
  kPsGetContextThread,
  kSeGetCachedSigningLevel,
  kPsSetLoadImageNotifyRoutineEx,
  kMmCopyMemory,
  kZwSystemDebugControl,
  kOptionalRoutineCount
};
// The kernel names of the slots, in lookup order.
extern const char* const kOptionalRoutineNames[kOptionalRoutineCount];

// The private copy of the service key path: one pool block holding a
// counted-string header followed by the characters.
struct CountedString {
  uint16_t length;
  uint16_t maximum_length;
  uint32_t pad;
  char16_t* buffer;
};
static_assert(sizeof(CountedString) == 16);

struct DriverGlobals {
  kernelemu::DriverObject* driver_object;
  kernelemu::DeviceObject* control_device;
  CountedString* registry_path;
  char16_t symbolic_link_name[255];
  char16_t device_name[255];
  std::atomic<bool> symbolic_link_created;
  std::atomic<uint64_t> authenticated_client_process_id;
  bool optional_routines[kOptionalRoutineCount];
  bool thread_notify_registered;
  std::atomic<bool> driver_started;
};

extern DriverGlobals g_driver;

inline bool HasRoutine(OptionalRoutine slot) { return g_driver.optional_routines[slot]; }
// The service key path of the loaded driver (empty before entry).
std::u16string_view RegistryPath();

}  // namespace windriver
