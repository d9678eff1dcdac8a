#include "elam/framework_shim.h"

#include <mutex>

namespace elamfw {
namespace {

constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);

struct Framework {
  std::mutex lock;
  FrameworkDriverRecord record;
  bool failNext = false;
  NTSTATUS failure = 0;
  int handleTag = 0;  // the driver handle points here
};

Framework& State() {
  static auto* state = new Framework();
  return *state;
}

}  // namespace

void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG* config, PFN_WDF_DRIVER_DEVICE_ADD device_add) {
  *config = WDF_DRIVER_CONFIG{};
  config->Size = sizeof(WDF_DRIVER_CONFIG);
  config->EvtDriverDeviceAdd = device_add;
}

void WDF_OBJECT_ATTRIBUTES_INIT(WDF_OBJECT_ATTRIBUTES* attributes) {
  *attributes = WDF_OBJECT_ATTRIBUTES{};
  attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
  attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
  attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

NTSTATUS WdfDriverCreate(kernelemu::DriverObject* driver, std::u16string_view registry_path,
                         const WDF_OBJECT_ATTRIBUTES* attributes, const WDF_DRIVER_CONFIG* config,
                         WDFDRIVER* driver_handle) {
  Framework& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.failNext) {
    state.failNext = false;
    return state.failure;
  }
  if (driver == nullptr || config == nullptr || config->Size != sizeof(WDF_DRIVER_CONFIG) ||
      (attributes != nullptr && attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES))) {
    return kStatusInvalidParameter;
  }
  if (state.record.created && state.record.driverObject == driver) {
    return kStatusObjectNameCollision;
  }
  state.record = FrameworkDriverRecord{};
  state.record.created = true;
  state.record.driverObject = driver;
  state.record.registryPath = std::u16string(registry_path);
  state.record.config = *config;
  state.record.attributesGiven = attributes != nullptr;
  if (attributes != nullptr) state.record.attributes = *attributes;
  state.record.handleRequested = driver_handle != nullptr;
  if (driver_handle != nullptr) *driver_handle = reinterpret_cast<WDFDRIVER>(&state.handleTag);
  return 0;
}

FrameworkDriverRecord CreatedFrameworkDriver() {
  Framework& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.record;
}

void FailNextWdfDriverCreate(NTSTATUS status) {
  Framework& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.failNext = true;
  state.failure = status;
}

bool UnloadFrameworkDriver() {
  Framework& state = State();
  PFN_WDF_DRIVER_UNLOAD unload = nullptr;
  WDFDRIVER handle = nullptr;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.record.created) return false;
    unload = state.record.config.EvtDriverUnload;
    handle = reinterpret_cast<WDFDRIVER>(&state.handleTag);
    state.record = FrameworkDriverRecord{};
  }
  if (unload != nullptr) unload(handle);
  return true;
}

void ResetFramework() {
  Framework& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.record = FrameworkDriverRecord{};
  state.failNext = false;
}

}  // namespace elamfw
