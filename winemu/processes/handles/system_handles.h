// Stands in for NtQuerySystemInformation: the process list
// (SystemProcessInformation, 5, in winemu/processes/process_snapshot.h) and the
// system handle table: the
// classes SystemHandleInformation (16, the legacy 24-byte entries whose
// process id and handle value are cut to 16 bits) and
// SystemExtendedHandleInformation (64, 40-byte entries with full-width
// process ids and handle values). The table lists, for every process whose
// /proc/<pid>/fd this process may read, each Linux descriptor as the
// descriptor handle 0x10000000 + 4 * fd (winemu/processes/processes.h) with its object
// type and granted access from the descriptor's open mode, and the handles
// DuplicateHandle put into other processes. Handles of the Windows-layer
// table that hold no descriptor of their own (tokens, threads) are not
// listed; files, sockets, events and process handles (pidfds) are, through
// their descriptors. Object addresses are
// made up (stable for one object during a query). Linux pids go far beyond
// 16 bits, so the legacy class loses information and callers should use the
// extended one.
// Thread-safety: any thread may query at any time; each query reads /proc
// afresh.
#pragma once

#include <cstdint>

#include "winemu/base/errors.h"

namespace winemu {

enum SYSTEM_INFORMATION_CLASS : uint32_t {
  SystemProcessInformation = 5,  // winemu/processes/process_snapshot.h
  SystemHandleInformation = 16,
  SystemExtendedHandleInformation = 64,
};

// Handle attributes.
inline constexpr uint32_t OBJ_INHERIT = 0x2;

// One legacy entry (24 bytes).
struct SYSTEM_HANDLE_TABLE_ENTRY_INFO {
  uint16_t UniqueProcessId;
  uint16_t CreatorBackTraceIndex;
  uint8_t ObjectTypeIndex;
  uint8_t HandleAttributes;
  uint16_t HandleValue;
  uint64_t Object;
  uint32_t GrantedAccess;
  uint32_t Padding;
};
static_assert(sizeof(SYSTEM_HANDLE_TABLE_ENTRY_INFO) == 24);

// The legacy buffer: a count, then the entries from offset 8.
struct SYSTEM_HANDLE_INFORMATION {
  uint32_t NumberOfHandles;
  uint32_t Padding;
  SYSTEM_HANDLE_TABLE_ENTRY_INFO Handles[1];
};
static_assert(sizeof(SYSTEM_HANDLE_INFORMATION) == 32);

// One extended entry (40 bytes).
struct SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX {
  uint64_t Object;
  uint64_t UniqueProcessId;
  uint64_t HandleValue;
  uint32_t GrantedAccess;
  uint16_t CreatorBackTraceIndex;
  uint16_t ObjectTypeIndex;
  uint32_t HandleAttributes;
  uint32_t Reserved;
};
static_assert(sizeof(SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX) == 40);

// The extended buffer: the count and a reserved word, then the entries.
struct SYSTEM_HANDLE_INFORMATION_EX {
  uint64_t NumberOfHandles;
  uint64_t Reserved;
  SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX Handles[1];
};
static_assert(sizeof(SYSTEM_HANDLE_INFORMATION_EX) == 56);

// Fills the buffer with the whole table. STATUS_INFO_LENGTH_MISMATCH when it
// does not fit (the size needed at the time of the call in *return_length;
// the table may grow before the next call); STATUS_INVALID_INFO_CLASS for
// another class; STATUS_ACCESS_VIOLATION for a null buffer of non-zero size.
NTSTATUS NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS info_class, void* info, DWORD length,
                                  DWORD* return_length);

}  // namespace winemu
