// Stands in for the symbol handler and stack walker of Dbghelp.dll:
// SymSetOptions, SymInitialize, SymCleanup, SymFromAddrW and StackWalk64,
// also registered under "dbghelp.dll" for GetProcAddress (LoadLibraryA
// registers them).
//
// StackWalk64 walks 64-bit Arm frame records: from the frame pointer in
// AddrFrame it reads the saved frame pointer and return address (16 bytes)
// through the caller's read routine, and steps to the caller when the
// record lies above the current stack position. It fails where the system
// walker would without unwind data: a zero or misaligned frame pointer, a
// frame record that does not lie above the stack pointer, or a read that
// fails. x86 (machine 0x14C) walks 32-bit EBP chains the same way.
// SymFromAddrW answers from the symbol source a higher layer installs
// (SetSymbolSourceForTesting; none installed: ERROR_MOD_NOT_FOUND).
// SymInitialize and SymCleanup are counted per process handle; a second
// initialisation of a handle without cleanup fails, as the real handler's
// does for the same process.
//
// Faults (winemu/base/api_faults.h): "StackWalk64" (subject: the call's
// index within the walk in decimal, 0 for the call that reports the
// starting frame; the frame record counts its calls), "SymInitialize",
// "SymFromAddr".
// Thread-safety: every call may be made from any thread, though callers
// serialise the handler as on Windows; the state has one lock.
#pragma once

#include <cstdint>
#include <functional>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace winemu {

enum ADDRESS_MODE : uint32_t {
  AddrMode1616 = 0,
  AddrMode1632 = 1,
  AddrModeReal = 2,
  AddrModeFlat = 3
};

struct ADDRESS64 {
  uint64_t Offset = 0;
  uint16_t Segment = 0;
  ADDRESS_MODE Mode = AddrModeFlat;
};

struct STACKFRAME64 {
  ADDRESS64 AddrPC;
  ADDRESS64 AddrReturn;
  ADDRESS64 AddrFrame;
  ADDRESS64 AddrStack;
  ADDRESS64 AddrBStore;
  void* FuncTableEntry = nullptr;
  uint64_t Params[4] = {};
  bool Far = false;
  bool Virtual = false;
  uint64_t Reserved[3] = {};
};

// The read routine of StackWalk64 (the shape of PREAD_PROCESS_MEMORY_ROUTINE64).
using ReadProcessMemoryRoutine64 = bool (*)(HANDLE process, uint64_t address, void* buffer,
                                            uint32_t size, uint32_t* bytes_read);

inline constexpr DWORD SYMOPT_DEFERRED_LOADS = 0x4;
inline constexpr DWORD SYMOPT_IGNORE_NT_SYMPATH = 0x1000;
inline constexpr DWORD SYMOPT_NO_PUBLICS = 0x8000;

struct SYMBOL_INFOW {
  DWORD SizeOfStruct = 0;  // 88
  DWORD TypeIndex = 0;
  uint64_t Reserved[2] = {};
  DWORD Index = 0;
  DWORD Size = 0;
  uint64_t ModBase = 0;
  DWORD Flags = 0;
  uint64_t Value = 0;
  uint64_t Address = 0;
  DWORD Register = 0;
  DWORD Scope = 0;
  DWORD Tag = 0;
  DWORD NameLen = 0;
  DWORD MaxNameLen = 0;
  char16_t Name[1] = {};
};

// The options now in force (the previous ones are replaced).
DWORD SymSetOptions(DWORD options);
bool SymInitialize(HANDLE process, const char* search_path, bool invade_process);
bool SymCleanup(HANDLE process);
// Fills symbol (MaxNameLen characters at most, cut) and *displacement.
bool SymFromAddrW(HANDLE process, uint64_t address, uint64_t* displacement, SYMBOL_INFOW* symbol);
// `context` is an ARM64_NT_CONTEXT (0xAA64) or WOW64_CONTEXT (0x14C); the
// three routines after the read routine are not used and may be null.
bool StackWalk64(DWORD machine, HANDLE process, HANDLE thread, STACKFRAME64* frame, void* context,
                 ReadProcessMemoryRoutine64 read_memory, void* function_table_access,
                 void* get_module_base, void* translate_address);

// ---- Test state and the symbol source -----------------------------------

// Answers SymFromAddrW: the symbol name and displacement of an address of
// a process, or false. Installed by the layer that reads module exports.
using SymbolSource =
    std::function<bool(HANDLE process, uint64_t address, WString* name, uint64_t* displacement)>;
void SetSymbolSource(SymbolSource source);

struct SymbolHandlerCounts {
  uint32_t initializes = 0;  // successful SymInitialize calls
  uint32_t cleanups = 0;     // SymCleanup calls of an initialised handle
  uint32_t open = 0;         // handles initialised and not cleaned up
  uint32_t walks = 0;        // StackWalk64 calls
};
SymbolHandlerCounts SymbolHandlerCountsForTesting();
void ResetSymbolHandlerForTesting();

}  // namespace winemu
