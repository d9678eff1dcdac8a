// TarnvikElam, the early-launch driver: it loads and unloads and does
// nothing else (no boot-driver callback, no device, no state). What it is for
// is its signer-certificate resource (certificate_info.h), which lets the
// agent service run as a protected process.
// Callers: the framework (the driver's load and unload).
#pragma once

#include <string_view>

#include "Kernel/KernelEmu/kernel_objects.h"
#include "elam/framework_shim.h"

namespace elam {

// Prints "System Initializing.\n" and creates the framework driver (non-PnP,
// the unload callback below, the default attributes, no handle kept);
// returns WdfDriverCreate's status.
kernelemu::NTSTATUS DriverEntry(kernelemu::DriverObject* driver, std::u16string_view registry_path);
// Prints "System Shutdown.\n".
void ElamDriverUnload(elamfw::WDFDRIVER driver);

}  // namespace elam
