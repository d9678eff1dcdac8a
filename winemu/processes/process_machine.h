// Stands in for GetProcessInformation with ProcessMachineTypeInfo: the
// machine a process's code is built for, from the ELF header of its
// executable (/proc/<pid>/exe): ARM64 for aarch64, AMD64 for x86-64 (an
// emulated x64 program on the ARM64 host), I386 and ARMNT for the 32-bit
// forms (which run under WOW64, see IsWow64Process2 in winemu/processes/processes.h).
// A test override of SetProcessMachineForTesting is answered as well.
// Thread-safety: no shared state; any thread may call.
#pragma once

#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"

namespace winemu {

enum PROCESS_INFORMATION_CLASS : uint32_t {
  ProcessMachineTypeInfo = 9,
};

struct PROCESS_MACHINE_INFORMATION {
  uint16_t ProcessMachine = 0;
  uint16_t Res0 = 0;
  DWORD MachineAttributes = 0;  // bit 0 user-mode, bit 1 kernel-mode, bit 2 WOW64 container
};

// false with ERROR_INVALID_HANDLE for a handle that names no process,
// ERROR_INVALID_PARAMETER for another class or a short buffer,
// ERROR_NOT_SUPPORTED when the executable cannot be read.
bool GetProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS info_class, void* info,
                           DWORD size);

}  // namespace winemu
