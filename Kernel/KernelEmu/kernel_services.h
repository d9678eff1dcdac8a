// The small kernel services the driver calls everywhere: pool allocation
// with tag accounting, the system time and tick count of the one injectable
// clock, cryptographic random bytes, SHA-256, the calling process id, and
// the table of optional kernel routines looked up by name.
// Thread-safe: every call may be made from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Kernel/KernelEmu/kernel_status.h"

namespace kernelemu {

// Four-character pool tags as written in the source ("SNSR").
constexpr uint32_t PoolTag(const char (&tag)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(tag[0])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(tag[1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(tag[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(tag[3])) << 24);
}

// Zero-filled pool block; nullptr when the pool is exhausted (or a test made
// the next allocations of that tag fail).
void* ExAllocatePoolZero(size_t size, uint32_t tag);
void ExFreePoolWithTag(void* block, uint32_t tag);
// Blocks of a tag currently allocated.
size_t PoolBlocksInUse(uint32_t tag);
// Makes the next `count` allocations of `tag` fail (tests).
void FailNextPoolAllocations(uint32_t tag, int count);

// Precise system time (100 ns since 1601) and milliseconds since boot.
uint64_t KeQuerySystemTimePrecise();
uint64_t KeTickCountMs();
int64_t KeQueryPerformanceCounter();
int64_t KeQueryPerformanceFrequency();

// Cryptographic random bytes; false when the generator failed.
bool KernelRandomBytes(void* out, size_t length);

// SHA-256 of the concatenated parts; false on a hashing failure.
bool Sha256(const void* const* parts, const size_t* lengths, size_t count, uint8_t out[32]);

// The process id of the caller: the client a host thread is serving, or
// this process when none is set.
uint64_t PsGetCurrentProcessId();
// This process's own id, kept (asked of the system again after a fork).
uint64_t OwnProcessId();
uint64_t PsGetCurrentThreadId();
class ScopedCallerProcess {
 public:
  explicit ScopedCallerProcess(uint64_t pid);
  ~ScopedCallerProcess();
  ScopedCallerProcess(const ScopedCallerProcess&) = delete;
  ScopedCallerProcess& operator=(const ScopedCallerProcess&) = delete;

 private:
  uint64_t previous_;
};
// The thread id a host thread stands for while it raises a callback for an
// injected thread (0: its own).
class ScopedCallerThread {
 public:
  explicit ScopedCallerThread(uint64_t tid);
  ~ScopedCallerThread();
  ScopedCallerThread(const ScopedCallerThread&) = delete;
  ScopedCallerThread& operator=(const ScopedCallerThread&) = delete;

 private:
  uint64_t previous_;
};

// Stops the system on an inconsistency the driver cannot survive.
[[noreturn]] void KeBugCheck(uint32_t code);

// Optional kernel routines by name: every name is present unless a test
// marked it missing (SetRoutineMissing, a control that tests drive).
bool MmGetSystemRoutineAddress(std::string_view name);
void SetRoutineMissing(std::string_view name, bool missing);
void ResetMissingRoutines();

}  // namespace kernelemu

namespace kernelemu {

// The protection byte of a process (low 3 bits type, high 4 bits signer):
// STATUS_SUCCESS with 0 for an unprotected process; STATUS_INVALID_INFO_CLASS
// when the system lacks the protection class.
NTSTATUS PsQueryProtection(uint64_t process_id, uint8_t* protection);
inline constexpr uint8_t kProtectedLightAntimalware = 0x31;  // type 1, signer 3

}  // namespace kernelemu
