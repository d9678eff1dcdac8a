// Threads and images as the kernel knows them: the facts of a thread (its
// process and Win32 start address) that the host or a test injects, the
// process mitigation and image facts the thread checks read (Control Flow
// Guard, 32-bit emulation, the main image), the known-DLL sections of the
// system library, and read-only data views of PE files named by their NT
// path (mapped from the volume the path lies on).
// Thread-safe: the injected sets are guarded by one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Kernel/KernelEmu/kernel_status.h"

namespace kernelemu {

struct ThreadFacts {
  uint64_t thread_id = 0;
  uint64_t process_id = 0;
  uint64_t start_address = 0;  // the Win32 start address; 0 when unknown
};
// A new thread's facts; the thread-creation callback reads them.
void InjectThread(const ThreadFacts& facts);
void RemoveInjectedThread(uint64_t thread_id);
void ClearInjectedThreads();
// The Win32 start address of a thread (information class 9):
// STATUS_INVALID_PARAMETER for an unknown thread.
NTSTATUS ZwQueryThreadStartAddress(uint64_t thread_id, uint64_t* start_address);

// The process's mitigation policy 7 (Control Flow Guard): bit 0 is its
// enable bit. STATUS_INVALID_PARAMETER for an unknown process.
NTSTATUS ZwQueryControlFlowGuardPolicy(uint64_t process_id, uint32_t* flags);
// True for a 32-bit process on the emulation layer.
bool PsGetProcessWow64Process(uint64_t process_id);
// The base address of the process's main image (0 when unknown).
uint64_t PsGetProcessSectionBaseAddress(uint64_t process_id);
// The file characteristics of the process's main image header.
uint16_t ProcessImageCharacteristics(uint64_t process_id);

// The image information of a known-DLL section ("\KnownDlls\ntdll.dll",
// "\KnownDlls32\ntdll.dll"): its transfer address, which for the system
// library is its load address. STATUS_OBJECT_NAME_NOT_FOUND when the
// section is not known.
NTSTATUS ZwQueryKnownDllTransferAddress(std::u16string_view section_name, uint64_t* address);
// A control that tests drive; the host keeps the system library's own.
void SetKnownDllTransferAddress(std::u16string_view section_name, uint64_t address);
void ClearKnownDlls();

// A read-only data view of a whole file named by its NT path
// ("\Device\HarddiskVolumeN\..." or a drive path): the bytes as mapping a
// read-only section of it would show them. STATUS_OBJECT_NAME_NOT_FOUND
// for a path on no volume or a missing file; STATUS_SECTION_TOO_BIG for a
// file above 256 MiB.
NTSTATUS MapFileAsData(std::u16string_view nt_path,
                       std::shared_ptr<const std::vector<uint8_t>>* view);

}  // namespace kernelemu
