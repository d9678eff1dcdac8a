// The Microsoft-Windows-Kernel-Process provider of the emulated event
// tracing: its GUID and the schemas of the three events the agent enables
// (process start 1, process stop 2, image load 5), registered with the Trace
// Data Helper on first use. Process start comes in two layouts: version 0
// (10 properties, no sequence number) and version 3 (15 properties with the
// process sequence number). Tests write the same layouts through
// EtwPayload.
// Thread-safe: EnsureKernelProcessSchemas registers once.
#pragma once

#include <cstdint>

#include "winemu/wmi/com.h"

namespace winemu {

inline constexpr GUID kKernelProcessProvider = {
    0x22FB2CD6, 0x0E7B, 0x422B, {0xA0, 0xC7, 0x2F, 0xAD, 0x1F, 0xD0, 0xE7, 0x16}};

inline constexpr uint16_t kKernelProcessStartEvent = 1;
inline constexpr uint16_t kKernelProcessStopEvent = 2;
inline constexpr uint16_t kKernelImageLoadEvent = 5;

void EnsureKernelProcessSchemas();

}  // namespace winemu
