#include "elam/elam_driver.h"

namespace elam {
namespace {
constexpr uint32_t kTraceLevel = 2;  // DPFLTR_TRACE_LEVEL
}  // namespace

kernelemu::NTSTATUS DriverEntry(kernelemu::DriverObject* driver,
                                std::u16string_view registry_path) {
  kernelemu::DbgPrintEx(kernelemu::DPFLTR_IHVDRIVER_ID, kTraceLevel, "System Initializing.\n");
  elamfw::WDF_DRIVER_CONFIG config;
  elamfw::WDF_DRIVER_CONFIG_INIT(&config, nullptr);
  config.EvtDriverUnload = &ElamDriverUnload;
  config.DriverInitFlags = elamfw::WdfDriverInitNonPnpDriver;
  elamfw::WDF_OBJECT_ATTRIBUTES attributes;
  elamfw::WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  return elamfw::WdfDriverCreate(driver, registry_path, &attributes, &config, nullptr);
}

void ElamDriverUnload(elamfw::WDFDRIVER /*driver*/) {
  kernelemu::DbgPrintEx(kernelemu::DPFLTR_IHVDRIVER_ID, kTraceLevel, "System Shutdown.\n");
}

}  // namespace elam
