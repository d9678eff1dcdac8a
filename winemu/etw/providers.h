// The providers that the emulated Event Tracing for Windows carries: their
// GUIDs and names, and the schemas of the events they write, registered
// with the Trace Data Helper (winemu/etw/tdh.h) on first use. The live DNS
// feed (winemu/etw/dns_feed.h) writes the DNS-Client events; the others
// come from tests, which write the same layouts through EtwPayload.
// Thread-safe: EnsureEmulatedProviderSchemas registers once.
#pragma once

#include "winemu/wmi/com.h"

namespace winemu {

inline constexpr GUID kDnsClientProvider = {
    0x1C95126E, 0x7EEA, 0x49A9, {0xA3, 0xFE, 0xA3, 0x78, 0xB0, 0x3D, 0xDB, 0x4D}};
inline constexpr GUID kWebIoProvider = {
    0x50B3E73C, 0x9370, 0x461D, {0xBB, 0x9F, 0x26, 0xF3, 0x2D, 0x68, 0x88, 0x7D}};
inline constexpr GUID kWinINetProvider = {
    0x43D1A55C, 0x76D6, 0x4F7E, {0x99, 0x5C, 0x64, 0xC7, 0x11, 0xE5, 0xCA, 0xFE}};
inline constexpr GUID kLdapClientProvider = {
    0x099614A5, 0x5DD7, 0x4788, {0x8B, 0xC9, 0xE2, 0x9F, 0x43, 0xDB, 0x28, 0xFC}};
inline constexpr GUID kKernelEventTracingProvider = {
    0xB675EC37, 0xBDB6, 0x4648, {0xBC, 0x92, 0xF3, 0xFD, 0xC7, 0x4D, 0x3C, 0xA2}};
inline constexpr GUID kSecurityAuditingProvider = {
    0x54849625, 0x5478, 0x4994, {0xA5, 0xBA, 0x3E, 0x3B, 0x03, 0x28, 0xC3, 0x0D}};

// The DNS-Client events the layer writes.
inline constexpr uint16_t kDnsQueryCompletedEvent = 3008;
inline constexpr uint16_t kDnsCacheLookupEvent = 1016;

// Registers the schemas of the providers above (once).
void EnsureEmulatedProviderSchemas();

}  // namespace winemu
