// The driver's entry and unload routines: the entry fills the globals,
// creates the control device and starts every facility in a fixed order,
// unwinding exactly what started when a mandatory step fails; unload stops
// what is running, each step guarded by the started flag of its facility.
// Both run once, on the host's main thread, before and after every callback.
#pragma once

#include <string_view>

#include "Kernel/KernelEmu/kernel_objects.h"

namespace windriver {

using kernelemu::NTSTATUS;

NTSTATUS DriverEntry(kernelemu::DriverObject* driver, std::u16string_view registry_path);
void DriverUnload(kernelemu::DriverObject* driver);

// Started flags of the facilities the entry starts (tests read them).
struct FacilityFlags {
  bool power_callback = false;
  bool process_tracking = false;
  bool object_callback_mutex = false;
  bool trace_mode_read = false;
  bool registry_callback = false;
  bool filter_registered = false;
  bool image_notify = false;
  bool image_cache_ready = false;
  bool unloading = false;
  NTSTATUS registry_callback_status = 0;
};
const FacilityFlags& Facilities();

// Whether the entry lists the processes that already run (on; tests turn it
// off for a table of injected processes only).
void SetEnumerateRunningProcesses(bool enumerate);

}  // namespace windriver
