// The trampoline follower: a new thread of a native 64-bit Arm process may
// start on a short stub that only builds an address in a register and jumps
// there. The follower reads 32 bytes at the start, emulates the
// register-building instructions such stubs use (nop, movz, movk, movn, add
// and sub immediate, adrp, adr, orr as a move) over the thread's emulation
// context, and follows b, br and ret up to three hops. The address it ends on
// becomes the PendingThread's final address; an end in committed executable
// memory that is no image is accepted even past the hop limit.
//
// Callers: the thread alert document, for "image_hooked" and "image_gadget"
// starts.
// Thread-safety: works only on the PendingThread handed in.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "protections/memory/thread_monitor/shellcode_normalizer.h"
#include "protections/memory/thread_monitor/thread_monitor_records.h"

namespace ThreadMonitor {

inline constexpr uint8_t kTrampolineDepth = 3;
inline constexpr size_t kTrampolineReadSize = 32;

// 0, or: kStatusNotSupported for a WoW64 or emulated x64 (or other) process,
// kStatusExternalFailure when the machine cannot be asked,
// kStatusInvalidParameter when a hop cannot be read,
// kStatusExceededTheRecursionLimit past three hops outside executable
// private memory. finalAddress holds the last address read.
[[nodiscard]] NimboStatus FollowTrampoline(uint64_t start_address, PendingThread& thread);
[[nodiscard]] NimboStatus ReadAndFollow(ShellcodeAssemblyNormalizer::DecodeContext& context,
                                        uint64_t address, uint8_t depth, PendingThread& thread);
[[nodiscard]] NimboStatus EmulateArm64Branch(ShellcodeAssemblyNormalizer::DecodeContext& context,
                                             uint64_t address, uint8_t depth, const uint8_t* bytes,
                                             size_t length, PendingThread& thread);
// The general register number of a decoder register id (0-30), or -1.
int RegisterNumber(uint8_t register_id);

}  // namespace ThreadMonitor
