// Stands in for GetProcessInformation with ProcessMachineTypeInfo: the
// machine a process's code is built for, from the ELF header of its
// executable (/proc/<pid>/exe): ARM64 for aarch64, AMD64 for x86-64 (an
// emulated x64 program on the ARM64 host), I386 and ARMNT for the 32-bit
// forms (which run under WOW64, see IsWow64Process2 in winemu/processes/processes.h).
// A test override of SetProcessMachineForTesting is answered as well.
// Thread-safety: no shared state; any thread may call.
#pragma once

#include <cstdint>
#include <optional>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"

namespace winemu {

// Machine values of IsWow64Process2.
inline constexpr uint16_t IMAGE_FILE_MACHINE_UNKNOWN = 0;
inline constexpr uint16_t IMAGE_FILE_MACHINE_I386 = 0x014C;
inline constexpr uint16_t IMAGE_FILE_MACHINE_ARMNT = 0x01C4;
inline constexpr uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr uint16_t IMAGE_FILE_MACHINE_ARM64 = 0xAA64;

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

// The WOW64 machine a test gives a process (IMAGE_FILE_MACHINE_I386 makes
// it an x86 program under WOW64; another value an emulated program of that
// machine); nullopt removes the override.
void SetProcessMachineForTesting(DWORD pid, std::optional<uint16_t> machine);

namespace internal {

// The machine a process runs under WOW64: the test override, else I386 or
// ARMNT for a 32-bit x86 or Arm executable; IMAGE_FILE_MACHINE_UNKNOWN for a
// native process or one whose executable cannot be read. For the layer's
// own calls.
uint16_t Wow64Machine(DWORD pid);

}  // namespace internal

}  // namespace winemu
