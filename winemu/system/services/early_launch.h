// Stands in for the early-launch anti-malware support of the system:
// InstallELAMCertificateInfo, which hands the certificate information of an
// early-launch driver file to the running system for the current boot. The
// system's side is emulation state: each call reads the whole file through
// the handle (from its start) and records its bytes; a fault
// "InstallELAMCertificateInfo" (api_faults.h) makes it fail with its code.
// kernel32.dll's GetProcAddress answers it (modules.h).
// Thread-safety: one lock guards the records.
#pragma once

#include <cstdint>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"

namespace winemu {

// false with the fault's code, ERROR_INVALID_HANDLE, or the read's error.
bool InstallELAMCertificateInfo(HANDLE file);

// The files installed since the last reset, in order.
std::vector<std::vector<uint8_t>> InstalledElamCertificateFiles();
void ResetElamCertificates();

}  // namespace winemu
