// Real compiled code of the running program for call-site tests and
// benchmarks: the return address of a direct call and of an indirect one,
// and functions whose first byte no call precedes.
#pragma once

#include <cstdint>

namespace tkcalls {

// The return address its caller's call left.
__attribute__((noinline)) inline uintptr_t ReturnAddressOfCaller() {
  return reinterpret_cast<uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0)));
}

// The return address of a direct call of ReturnAddressOfCaller.
__attribute__((noinline)) inline uintptr_t DirectCall() {
  const uintptr_t address = ReturnAddressOfCaller();
  asm volatile("" ::: "memory");
  return address;
}

// The return address of an indirect call of `target`.
__attribute__((noinline)) inline uintptr_t IndirectCallThrough(uintptr_t (*volatile target)()) {
  const uintptr_t address = target();
  asm volatile("" ::: "memory");
  return address;
}

}  // namespace tkcalls
