// The control device: one opener at a time, the challenge-response handshake
// that proves the opener holds the shared constant, and the two working
// controls (process flags, send statistics). Closing the handle drops the
// authentication and the reporting settings.
// The dispatch routines run on the host's device thread; the opener slot is
// atomic and the handshake state is serialised by the single opener.
#pragma once

#include <cstdint>

#include "Kernel/KernelEmu/kernel_objects.h"

namespace windriver {

using kernelemu::NTSTATUS;

// Creates the device and its link with the names of the globals record.
NTSTATUS CreateControlDevice(kernelemu::DriverObject* driver);
// Deletes the link (when created) and the device (when present).
void DeleteControlDevice();

NTSTATUS DispatchCreate(kernelemu::DeviceObject* device, kernelemu::Irp& irp);
NTSTATUS DispatchClose(kernelemu::DeviceObject* device, kernelemu::Irp& irp);
NTSTATUS DispatchDeviceControl(kernelemu::DeviceObject* device, kernelemu::Irp& irp);

// True when the agent service is registered as launch-protected
// anti-malware, so that only such a process may open the device or connect.
bool LaunchProtectionRequired();

// Loads the handshake constant and mask from the driver's key (the
// defaults of the wire header when a value is missing or malformed).
void LoadHandshakeSecret();

// The handshake's state, for tests.
uint64_t AuthenticatedProcessId();

}  // namespace windriver
