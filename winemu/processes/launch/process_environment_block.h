// Stands in for the process environment block and its process parameters.
// Linux has none; the layer builds one: every process is given the same
// synthetic address ranges holding a 64-bit environment block (the address
// NtQueryInformationProcess reports), its process parameters in the
// system's own layout and the texts they point to, generated afresh from
// /proc/<pid> at every read (cmdline as a Windows command line, cwd as a
// drive path ending in a backslash, exe, environ; the desktop is empty, as
// Linux has no window stations). A process that is an x86
// program under WOW64 (a 32-bit x86 ELF image, or a test override) also
// gets the 32-bit environment block and parameters. Bytes that
// WriteProcessMemory stores into these ranges are kept per process and laid
// over every later read, so a written standard handle reads back.
// ReadProcessMemory and WriteProcessMemory (winemu/processes/processes.h)
// come here for these ranges, and VirtualQueryEx
// (winemu/processes/memory/process_memory.h) describes each of their pages as
// committed read-only private memory.
//
// Thread-safety: every call may be made from any thread; the hook is meant
// for set-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace winemu {

// Addresses of the synthetic ranges (native and WOW64 views).
inline constexpr uint64_t kPeb64Address = 0x000000F000001000ull;
inline constexpr uint64_t kParameters64Address = 0x000000F000010000ull;
inline constexpr uint64_t kCommandLine64Address = 0x000000F000100000ull;
inline constexpr uint64_t kCurrentDirectory64Address = 0x000000F000200000ull;
inline constexpr uint64_t kImagePath64Address = 0x000000F000300000ull;
inline constexpr uint64_t kDesktopInfo64Address = 0x000000F000080000ull;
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
  WString desktop_info;        // "WinSta0\Default"; empty on Linux
  uint64_t std_handles[3] = {0, 0, 0};
  // Added to the command line's byte length as the parameters record it
  // (a test makes it odd with -1).
  int command_line_length_adjust = 0;
  uint64_t parameters64_address = kParameters64Address;
  uint64_t command_line64_address = kCommandLine64Address;
  uint64_t current_directory64_address = kCurrentDirectory64Address;
  uint64_t desktop_info64_address = kDesktopInfo64Address;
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

// The current directory that the process parameters of `process` hold (a
// drive path ending in a backslash; empty when the directory cannot be
// read), as reading the parameters and then their directory text with
// ReadProcessMemory gives it, hook and written bytes included, but without
// laying out the rest of the block: for a caller that wants this one text
// of many processes. The handle needs PROCESS_VM_READ. False with
// ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED for the handle, and with
// ERROR_PARTIAL_COPY when the process has ended (the text read was then of
// no running process).
bool QueryProcessCurrentDirectory(HANDLE process, WString* directory);

// The same text for the process `pid` named by its pid alone, for a caller
// that knows the pid names the process it means while it asks: a process
// held in its exec (which can neither end nor give its pid away until it
// is let go). The exec keeps the directory, so what the text says then is
// what the new image's parameters start with. No handle is opened and
// nothing of the process but its directory is read (its executable is
// still the image the exec replaces). False with ERROR_INVALID_PARAMETER
// when no process holds the pid, and with ERROR_NOT_SUPPORTED where the
// text may lie elsewhere than the system's directory says (a test hook is
// installed, or the process has emulated memory): then only a read through
// a handle gives it.
bool QueryHeldProcessCurrentDirectory(DWORD pid, WString* directory);

}  // namespace winemu
