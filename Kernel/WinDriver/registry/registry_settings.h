// The two driver settings read from the registry: the trace mode of the
// handle-access protection ("ProcessHardeningTraceMode") and the feature
// mask ("Flags") that keeps hardening bits off whatever the service asks.
// Thread-safe: the trace mode is an atomic word.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "Kernel/KernelEmu/kernel_status.h"

namespace windriver {

using kernelemu::NTSTATUS;

inline constexpr char16_t kTraceModeKey[] = u"\\Registry\\Machine\\Software\\Tarnvik";
inline constexpr char16_t kFeatureMaskKey[] =
    u"\\Registry\\Machine\\Software\\Tarnvik\\Vodazere\\Driver";

extern std::atomic<uint32_t> g_trace_mode;

// Reads the trace mode (0 on any failure).
void ReadTraceMode();
// Clears in `*flags` each of bits 0..6 that "Flags" has; leaves it and
// returns the read status when the value cannot be read.
NTSTATUS ApplyRegistryFeatureMask(uint32_t* flags);
// One value of exactly that type and size; STATUS_REGISTRY_IO_FAILED for
// another type or size.
NTSTATUS ReadRegistryValue(std::u16string_view key, std::u16string_view name, uint32_t type,
                           void* buffer, uint32_t size);

}  // namespace windriver
