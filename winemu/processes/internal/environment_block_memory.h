// The synthetic environment block's side of ReadProcessMemory and
// WriteProcessMemory (winemu/processes/launch/process_environment_block.h). Only
// the process calls include this header. Thread-safety: as the block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winemu/processes/internal/process_objects.h"

namespace winemu::internal {

// Whether an address lies in the synthetic ranges (the 32-bit ones only for
// a process under WOW64).
bool InEnvironmentBlockRange(uint64_t address, bool wow64);
// A read of the ranges as the process's block says now: false with
// ERROR_PARTIAL_COPY for an address outside every part or a read past its
// end (the bytes that could be read are copied and counted).
bool ReadEnvironmentBlock(const ProcessObject& process, uint64_t address, void* buffer, size_t size,
                          size_t* bytes_read);
// A write into one part of the block; false with ERROR_NOACCESS when it
// does not lie wholly inside one. A write that changes a standard handle of
// the native process parameters places that handle as PlaceChildStdHandle
// says (false with its error, the block unchanged, when it refuses).
bool WriteEnvironmentBlock(const ProcessObject& process, uint64_t address, const void* buffer,
                           size_t size, size_t* bytes_written);

// A child this process created suspended starts with the object of a handle
// this layer put into it (DuplicateHandle) as standard input, output or
// error (slot 0, 1, 2) when that handle's value is written into the field of
// its process parameters, as a child reads its standard handles from there
// when it starts (winemu/processes/launch/process_launch.cc). Any other
// process, a child that already runs and any other value leave the child
// as it is. False with ERROR_ACCESS_DENIED for a protected child of an
// unprotected process.
bool PlaceChildStdHandle(const ProcessObject& process, int slot, uint64_t value);

}  // namespace winemu::internal
