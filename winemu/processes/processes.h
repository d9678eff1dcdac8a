// Stands in for the Windows process and thread objects and the calls that
// read other processes: OpenProcess, OpenThread, GetCurrentProcess,
// GetCurrentThread, GetCurrentProcessId, GetCurrentThreadId, GetProcessId,
// GetThreadId, GetProcessIdOfThread, NtQueryInformationProcess (basic and
// WOW64 information), IsWow64Process2, ReadProcessMemory,
// WriteProcessMemory, DuplicateHandle and NtQueryObject (type and basic
// information).
//
// A process handle names one Linux process through a pidfd, pinned to the
// process's start time (/proc/<pid>/stat), so a reused pid never reaches a
// stale handle. Linux has no process environment block; the layer builds
// one: every process is given the same synthetic address ranges holding a
// 64-bit environment block (the address NtQueryInformationProcess reports),
// its process parameters in the system's own layout and the texts they
// point to, generated afresh from /proc/<pid> at every read (cmdline as a
// Windows command line, cwd as a drive path ending in a backslash, exe,
// environ). A process that is an x86 program under WOW64 (a 32-bit x86 ELF
// image, or a test override) also gets the 32-bit environment block and
// parameters. Bytes that WriteProcessMemory stores into these ranges are kept
// per process and laid over every later read, so a written standard handle
// reads back. Every other address is real memory, read and written with
// process_vm_readv/process_vm_writev.
//
// Handles inside a process: a process's Linux descriptors are its handles
// 0x10000000 + 4 * fd (the "descriptor handles"); DuplicateHandle takes one
// out of another process with pidfd_getfd. Handles that DuplicateHandle puts
// into another process are Windows-layer state (the Linux process does not
// see them) and get values from 0x20000000 up.
//
// Thread-safety: every call may be made from any thread; the test hooks are
// meant for set-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/files/file_api.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace winemu {

// Process access rights.
inline constexpr ACCESS_MASK PROCESS_TERMINATE = 0x0001;
inline constexpr ACCESS_MASK PROCESS_CREATE_THREAD = 0x0002;
inline constexpr ACCESS_MASK PROCESS_SET_SESSIONID = 0x0004;
inline constexpr ACCESS_MASK PROCESS_VM_OPERATION = 0x0008;
inline constexpr ACCESS_MASK PROCESS_VM_READ = 0x0010;
inline constexpr ACCESS_MASK PROCESS_VM_WRITE = 0x0020;
inline constexpr ACCESS_MASK PROCESS_DUP_HANDLE = 0x0040;
inline constexpr ACCESS_MASK PROCESS_CREATE_PROCESS = 0x0080;
inline constexpr ACCESS_MASK PROCESS_SET_QUOTA = 0x0100;
inline constexpr ACCESS_MASK PROCESS_SET_INFORMATION = 0x0200;
inline constexpr ACCESS_MASK PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr ACCESS_MASK PROCESS_SUSPEND_RESUME = 0x0800;
inline constexpr ACCESS_MASK PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr ACCESS_MASK PROCESS_SET_LIMITED_INFORMATION = 0x2000;
inline constexpr ACCESS_MASK PROCESS_ALL_ACCESS = 0x001FFFFF;

// Thread access rights.
inline constexpr ACCESS_MASK THREAD_TERMINATE = 0x0001;
inline constexpr ACCESS_MASK THREAD_SUSPEND_RESUME = 0x0002;
inline constexpr ACCESS_MASK THREAD_GET_CONTEXT = 0x0008;
inline constexpr ACCESS_MASK THREAD_SET_CONTEXT = 0x0010;
inline constexpr ACCESS_MASK THREAD_SET_INFORMATION = 0x0020;
inline constexpr ACCESS_MASK THREAD_QUERY_INFORMATION = 0x0040;
inline constexpr ACCESS_MASK THREAD_SET_THREAD_TOKEN = 0x0080;
inline constexpr ACCESS_MASK THREAD_IMPERSONATE = 0x0100;
inline constexpr ACCESS_MASK THREAD_DIRECT_IMPERSONATION = 0x0200;
inline constexpr ACCESS_MASK THREAD_SET_LIMITED_INFORMATION = 0x0400;
inline constexpr ACCESS_MASK THREAD_QUERY_LIMITED_INFORMATION = 0x0800;
inline constexpr ACCESS_MASK THREAD_RESUME = 0x1000;
inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;

// DuplicateHandle options.
inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

// Machine values of IsWow64Process2.
inline constexpr uint16_t IMAGE_FILE_MACHINE_UNKNOWN = 0;
inline constexpr uint16_t IMAGE_FILE_MACHINE_I386 = 0x014C;
inline constexpr uint16_t IMAGE_FILE_MACHINE_ARMNT = 0x01C4;
inline constexpr uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr uint16_t IMAGE_FILE_MACHINE_ARM64 = 0xAA64;

// The pseudo-handles of the calling process and thread. They need no
// closing (CloseHandle does not know them).
inline HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(~uintptr_t{0}); }
inline HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(~uintptr_t{1}); }
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// Opens a process. ERROR_INVALID_PARAMETER for pid 0, a pid that names no
// running process (also one that has exited, a zombie) or a thread that is
// not a process; ERROR_ACCESS_DENIED when the rights cannot be granted (a
// protected process asked for more than limited query, synchronise and
// terminate rights, or a process whose memory Linux refuses us when memory
// or information rights are asked). MAXIMUM_ALLOWED grants what can be
// granted.
HANDLE OpenProcess(ACCESS_MASK access, bool inherit, DWORD pid);
// Opens a thread of any process by its thread id; ERROR_INVALID_PARAMETER
// for an unknown id.
HANDLE OpenThread(ACCESS_MASK access, bool inherit, DWORD tid);
// 0 with ERROR_INVALID_HANDLE for a handle that names no process (thread).
DWORD GetProcessId(HANDLE process);
DWORD GetThreadId(HANDLE thread);
DWORD GetProcessIdOfThread(HANDLE thread);

// NtQueryInformationProcess classes.
enum PROCESSINFOCLASS : uint32_t {
  ProcessBasicInformation = 0,
  ProcessWow64Information = 26,
  ProcessProtectionInformation = 61,
};

// The 48-byte basic information of a process.
struct PROCESS_BASIC_INFORMATION {
  NTSTATUS ExitStatus;
  uint32_t Reserved0;
  uint64_t PebBaseAddress;
  uint64_t AffinityMask;
  int32_t BasePriority;
  uint32_t Reserved1;
  uint64_t UniqueProcessId;
  uint64_t InheritedFromUniqueProcessId;
};
static_assert(sizeof(PROCESS_BASIC_INFORMATION) == 48);

// Basic information (48 bytes exactly) or the WOW64 information (8 bytes:
// the 32-bit environment block's address, 0 for a native process). Needs
// query or limited-query rights (STATUS_ACCESS_DENIED otherwise);
// STATUS_INFO_LENGTH_MISMATCH for another size; STATUS_INVALID_INFO_CLASS
// for another class. The protection information (class 61) is the
// PS_PROTECTION byte in a buffer of 1 to 4 bytes (zero-filled). A process that has exited answers the basic information
// with ExitStatus 0 and no environment block (address 0).
NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS info_class, void* info,
                                   DWORD length, DWORD* return_length);

// The process's machine when it runs under WOW64 (else
// IMAGE_FILE_MACHINE_UNKNOWN) and the host's machine. Needs query or
// limited-query rights.
bool IsWow64Process2(HANDLE process, uint16_t* process_machine, uint16_t* native_machine);

// Reads `size` bytes at `address` of the process (PROCESS_VM_READ). A range
// that is not wholly readable gives false with ERROR_PARTIAL_COPY and the
// bytes that could be read in *bytes_read.
bool ReadProcessMemory(HANDLE process, uint64_t address, void* buffer, size_t size,
                       size_t* bytes_read);
// Writes into the process (PROCESS_VM_WRITE and PROCESS_VM_OPERATION).
bool WriteProcessMemory(HANDLE process, uint64_t address, const void* buffer, size_t size,
                        size_t* bytes_written);

// As DuplicateHandle. The source process needs PROCESS_DUP_HANDLE (the
// current process always has it). Supported: any handle of the calling
// process into it or another process; a descriptor handle of another
// process into the calling one (pidfd_getfd); a handle this layer put into
// another process, back out of it. A null target process with
// DUPLICATE_CLOSE_SOURCE only closes the source. ERROR_INVALID_HANDLE for a
// source handle the process does not have, ERROR_ACCESS_DENIED when Linux
// refuses the descriptor.
bool DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                     ACCESS_MASK access, bool inherit, DWORD options);

// NtQueryObject classes and records.
enum OBJECT_INFORMATION_CLASS : uint32_t {
  ObjectBasicInformation = 0,
  ObjectTypeInformation = 2,
};

// A counted UTF-16 text as the native calls return it; lengths in bytes.
struct UNICODE_STRING {
  uint16_t Length;
  uint16_t MaximumLength;
  uint32_t Padding;
  char16_t* Buffer;
};
static_assert(sizeof(UNICODE_STRING) == 16);

struct OBJECT_BASIC_INFORMATION {
  uint32_t Attributes;
  ACCESS_MASK GrantedAccess;
  uint32_t HandleCount;
  uint32_t PointerCount;
  uint32_t Reserved[10];
};
static_assert(sizeof(OBJECT_BASIC_INFORMATION) == 56);

// The type record; the name's characters follow the record in the same
// buffer, terminated.
struct OBJECT_TYPE_INFORMATION {
  UNICODE_STRING TypeName;
  uint32_t TotalNumberOfObjects;
  uint32_t TotalNumberOfHandles;
  uint32_t TotalPagedPoolUsage;
  uint32_t TotalNonPagedPoolUsage;
  uint32_t TotalNamePoolUsage;
  uint32_t TotalHandleTableUsage;
  uint32_t HighWaterNumberOfObjects;
  uint32_t HighWaterNumberOfHandles;
  uint32_t HighWaterPagedPoolUsage;
  uint32_t HighWaterNonPagedPoolUsage;
  uint32_t HighWaterNamePoolUsage;
  uint32_t HighWaterHandleTableUsage;
  uint32_t InvalidAttributes;
  uint32_t GenericMapping[4];
  ACCESS_MASK ValidAccessMask;
  uint8_t SecurityRequired;
  uint8_t MaintainHandleCount;
  uint8_t TypeIndex;
  uint8_t ReservedByte;
  uint32_t PoolType;
  uint32_t DefaultPagedPoolCharge;
  uint32_t DefaultNonPagedPoolCharge;
};
static_assert(sizeof(OBJECT_TYPE_INFORMATION) == 104);

// Type information of a handle of the calling process (also the
// pseudo-handles and descriptor handles); STATUS_INFO_LENGTH_MISMATCH with
// the needed size in *return_length when the buffer is short,
// STATUS_INVALID_HANDLE for an unknown handle.
NTSTATUS NtQueryObject(HANDLE handle, OBJECT_INFORMATION_CLASS info_class, void* info, DWORD length,
                       DWORD* return_length);

// ---- Object types ---------------------------------------------------------

// The object type names the layer reports, in the order of their type
// indexes (index i + 2, as the system counts its types from 2).
// "File" for files, directories, pipes, sockets and devices; "Process",
// "Thread", "Token", "Event", "Key", "Section", "Mutant", "Semaphore",
// "Timer", "Job", "IoCompletion", "Directory", "SymbolicLink", "ALPC Port",
// "Desktop", "WindowStation", "Unknown".
const char16_t* ObjectTypeNameByIndex(uint8_t type_index);
uint8_t ObjectTypeIndexByName(WStringView type_name);
// The type of an object of the handle table (by its class); "File" for a
// class the layer does not know.
const char16_t* HandleObjectTypeName(const HandleObject& object);
// The type of a Linux descriptor of a process, from its /proc link:
// regular files, directories, devices, pipes, sockets, inotify and fanotify
// are "File", eventfd and signalfd "Event", pidfd "Process", timerfd
// "Timer", epoll "IoCompletion", memfd "Section"; false when the
// descriptor does not exist.
bool DescriptorTypeName(DWORD pid, int fd, WString* type_name);

// The descriptor-handle numbering.
inline constexpr uint64_t kDescriptorHandleBase = 0x10000000;
inline constexpr uint64_t kForeignHandleBase = 0x20000000;
inline uint64_t DescriptorHandleValue(int fd) {
  return kDescriptorHandleBase + 4 * static_cast<uint64_t>(fd);
}
// The descriptor a descriptor handle stands for, or -1.
int DescriptorFromHandleValue(uint64_t value);

// The handles this layer put into process `pid` with DuplicateHandle:
// (value, object) pairs in value order. For the system handle table.
struct ForeignHandle {
  uint64_t value;
  std::shared_ptr<HandleObject> object;
  ACCESS_MASK access;
};
std::vector<ForeignHandle> ForeignHandlesOf(DWORD pid);

// ---- The synthetic process environment block --------------------------------

// Addresses of the synthetic ranges (native and WOW64 views).
inline constexpr uint64_t kPeb64Address = 0x000000F000001000ull;
inline constexpr uint64_t kParameters64Address = 0x000000F000010000ull;
inline constexpr uint64_t kCommandLine64Address = 0x000000F000100000ull;
inline constexpr uint64_t kCurrentDirectory64Address = 0x000000F000200000ull;
inline constexpr uint64_t kImagePath64Address = 0x000000F000300000ull;
inline constexpr uint64_t kEnvironment64Address = 0x000000F000400000ull;
inline constexpr uint64_t kPeb32Address = 0x7EFDE000ull;
inline constexpr uint64_t kParameters32Address = 0x7EF00000ull;
inline constexpr uint64_t kCommandLine32Address = 0x7EE00000ull;
inline constexpr uint64_t kCurrentDirectory32Address = 0x7ED00000ull;

// What the synthetic block says about a process, before it is laid out.
// Tests may change any field through the image hook; the addresses are
// where each part is laid out and what the blocks point to.
struct ProcessImageFacts {
  DWORD pid = 0;
  WString command_line;        // without terminator
  WString current_directory;   // drive path ending in a backslash
  WString image_path;          // drive path of the executable
  std::u16string environment;  // NAME=value\0 ... \0
  uint64_t std_handles[3] = {0, 0, 0};
  // Added to the command line's byte length as the parameters record it
  // (a test makes it odd with -1).
  int command_line_length_adjust = 0;
  uint64_t parameters64_address = kParameters64Address;
  uint64_t command_line64_address = kCommandLine64Address;
  uint64_t current_directory64_address = kCurrentDirectory64Address;
  uint64_t parameters32_address = kParameters32Address;
  uint64_t current_directory32_address = kCurrentDirectory32Address;
  bool wow64 = false;
};

// Called after the facts of a process are read and before they are laid out,
// at every read or write of the synthetic ranges, with the address asked
// for; `read_index` counts those accesses for the process from 0 since the
// hook was installed. Null removes it.
using ProcessImageHook =
    std::function<void(uint64_t read_index, uint64_t address, ProcessImageFacts& facts)>;
void SetProcessImageHookForTesting(ProcessImageHook hook);

// The WOW64 machine a test gives a process (IMAGE_FILE_MACHINE_I386 makes
// it an x86 program under WOW64; another value an emulated program of that
// machine); nullopt removes the override.
void SetProcessMachineForTesting(DWORD pid, std::optional<uint16_t> machine);

// Marks a process protected: opening it for more than limited query,
// synchronise and terminate rights is denied.
void SetProtectedProcessForTesting(DWORD pid, bool is_protected);

// The Windows form of a Linux argument vector: the program (an absolute
// Linux path as its drive path) quoted only when it holds a blank, every
// further argument quoted and escaped so that CommandLineToArgvW gives it
// back unchanged.
WString BuildWindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace winemu
