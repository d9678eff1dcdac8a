// The few calls of the kernel-mode driver framework the early-launch driver
// makes, over the kernel layer: the driver configuration and object
// attributes with their initialisers, and WdfDriverCreate, which binds the
// framework driver object to the driver object. The framework's own side is
// emulation state: the last created driver's configuration and attributes
// (for tests), a scripted failure of the next creation, and the driver
// unload the framework performs, which calls the configured unload callback.
// Thread-safety: one lock guards the state; callbacks run outside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Kernel/KernelEmu/kernel_objects.h"

namespace elamfw {

using kernelemu::NTSTATUS;

struct WdfDriver;
using WDFDRIVER = WdfDriver*;
using WDFOBJECT = void*;
using PFN_WDF_DRIVER_DEVICE_ADD = NTSTATUS (*)(WDFDRIVER driver, void* device_init);
using PFN_WDF_DRIVER_UNLOAD = void (*)(WDFDRIVER driver);
using PFN_WDF_OBJECT_CONTEXT_CLEANUP = void (*)(WDFOBJECT object);
using PFN_WDF_OBJECT_CONTEXT_DESTROY = void (*)(WDFOBJECT object);

inline constexpr uint32_t WdfDriverInitNonPnpDriver = 0x00000001;
inline constexpr uint32_t WdfExecutionLevelInheritFromParent = 1;
inline constexpr uint32_t WdfSynchronizationScopeInheritFromParent = 1;

struct WDF_DRIVER_CONFIG {
  uint32_t Size = 0;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd = nullptr;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload = nullptr;
  uint32_t DriverInitFlags = 0;
  uint32_t DriverPoolTag = 0;
};

struct WDF_OBJECT_ATTRIBUTES {
  uint32_t Size = 0;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback = nullptr;
  PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback = nullptr;
  uint32_t ExecutionLevel = 0;
  uint32_t SynchronizationScope = 0;
  WDFOBJECT ParentObject = nullptr;
  size_t ContextSizeOverride = 0;
  const void* ContextTypeInfo = nullptr;
};

// The framework's defaults.
void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG* config, PFN_WDF_DRIVER_DEVICE_ADD device_add);
void WDF_OBJECT_ATTRIBUTES_INIT(WDF_OBJECT_ATTRIBUTES* attributes);

// STATUS_INVALID_PARAMETER for a null driver object or configuration or a
// configuration of the wrong size; STATUS_OBJECT_NAME_COLLISION (0xC0000035)
// when the driver object has a framework driver already; the scripted code.
NTSTATUS WdfDriverCreate(kernelemu::DriverObject* driver, std::u16string_view registry_path,
                         const WDF_OBJECT_ATTRIBUTES* attributes, const WDF_DRIVER_CONFIG* config,
                         WDFDRIVER* driver_handle);

// ---- The framework's side (emulation state) --------------------------------
// Seams only tests drive: in the agent the framework's side is never asked.

struct FrameworkDriverRecord {
  bool created = false;
  kernelemu::DriverObject* driverObject = nullptr;
  std::u16string registryPath;
  WDF_DRIVER_CONFIG config;
  WDF_OBJECT_ATTRIBUTES attributes;
  bool attributesGiven = false;
  bool handleRequested = false;
};
FrameworkDriverRecord CreatedFrameworkDriver();
// The next WdfDriverCreate fails with `status`.
void FailNextWdfDriverCreate(NTSTATUS status);
// The framework unloads the driver: its unload callback runs (when it has
// one) and the record is cleared. false when no driver was created.
bool UnloadFrameworkDriver();
void ResetFramework();

}  // namespace elamfw
