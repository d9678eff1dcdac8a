// The kernel and API providers of the emulated event tracing whose events
// become API records: Microsoft-Windows-Threat-Intelligence,
// Microsoft-Windows-Kernel-Audit-API-Calls, Microsoft-Windows-TCPIP,
// AttackSurfaceMonitor, Microsoft-Antimalware-Scan-Interface,
// Microsoft-Windows-WMI-Activity, Thread Pool and Microsoft-Windows-Win32k
// (RegisterRawInputDevices 1001, SetWindowsHookEx 1002, GetAsyncKeyState
// 1003).
// Their GUIDs, the schemas of the events the agent decodes (registered with
// the Trace Data Helper on first use) and a payload writer that lays out
// the values of one schema by property name, for the live sources and for
// tests. Threat-Intelligence and Kernel-Audit-API-Calls have no live source
// on this system; TCPIP has one (winemu/etw/tcpip_feed.h).
//
// Threat-Intelligence writes every memory operation twice, for a user-mode
// caller (1-8) and a kernel-mode one (21-28), in the same layouts; the
// protection-change events (2, 7, 22, 27) come in version 0 (24
// properties) and version 1 (32 properties, with TargetAddress).
//
// Thread-safe: EnsureApiProviderSchemas registers once; the rest is pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "winemu/etw/tdh.h"

namespace winemu {

inline constexpr GUID kThreatIntelProvider = {
    0xF4E1897C, 0xBB5D, 0x5668, {0xF1, 0xD8, 0x04, 0x0F, 0x4D, 0x8D, 0xD3, 0x44}};
inline constexpr GUID kKernelAuditApiProvider = {
    0xE02A841C, 0x75A3, 0x4FA7, {0xAF, 0xC8, 0xAE, 0x09, 0xCF, 0x9B, 0x7F, 0x23}};
inline constexpr GUID kTcpIpProvider = {
    0x2F07E2EE, 0x15DB, 0x40F1, {0x90, 0xEF, 0x9D, 0x7B, 0xA2, 0x82, 0x18, 0x8A}};

inline constexpr GUID kAttackSurfaceProvider = {
    0xC4E507B1, 0x7224, 0x4737, {0xBD, 0xE0, 0xCE, 0xD9, 0x28, 0x4E, 0x70, 0x73}};

inline constexpr GUID kAmsiProvider = {
    0x2A576B87, 0x09A7, 0x520E, {0xC2, 0x1A, 0x49, 0x42, 0xF0, 0x27, 0x1D, 0x67}};
// The buffer scan of the Antimalware Scan Interface.
inline constexpr uint16_t kAmsiScanBufferEvent = 1101;

inline constexpr GUID kWmiActivityProvider = {
    0x1418EF04, 0xB0B4, 0x4623, {0xBF, 0x7E, 0xD7, 0x4A, 0xB4, 0x7B, 0xBD, 0xAA}};
// A client operation, and the event subsystem's report of a new binding.
inline constexpr uint16_t kWmiOperationEvent = 11;
inline constexpr uint16_t kWmiBindingEvent = 5861;

inline constexpr GUID kThreadPoolProvider = {
    0xC861D0E2, 0xA2C1, 0x4D36, {0x9F, 0x9C, 0x97, 0x0B, 0xAB, 0x94, 0x3A, 0x12}};
// The thread pool's work-item and callback-start events (opcodes 32, 34).
inline constexpr uint16_t kTpAllocWorkEvent = 1;
inline constexpr uint16_t kTpCallbackStartEvent = 2;

inline constexpr GUID kWin32kProvider = {
    0x8C416C79, 0xD49B, 0x4F01, {0xA4, 0x67, 0xE5, 0x6D, 0x3A, 0xA8, 0x23, 0x4C}};

// The AttackSurfaceMonitor events have no manifest ids of their own; the
// layer numbers them 1 to 3 and names them in their schema information.
inline constexpr uint16_t kAstDeviceCreatedEvent = 1;
inline constexpr uint16_t kAstDeviceSddlChangedEvent = 2;
inline constexpr uint16_t kAstIoctlCalledEvent = 3;

// The TCPIP events: connect request, connected, connect failed.
inline constexpr uint16_t kTcpConnectRequestEvent = 1003;
inline constexpr uint16_t kTcpConnectedEvent = 1033;
inline constexpr uint16_t kTcpConnectFailedEvent = 1034;

void EnsureApiProviderSchemas();

// The schema of one event of the providers above; false when the layer
// has none.
bool FindApiProviderSchema(const GUID& provider, uint16_t id, uint8_t version, EtwEventSchema* out);

// Values by property name: integers, byte strings (binary, ANSI text) and
// wide texts. A property without a value is written as zero (an empty
// text); a length property of a binary one defaults to the bytes' size.
struct EtwFieldValues {
  std::map<std::u16string, uint64_t> numbers;
  std::map<std::u16string, std::string> bytes;
  std::map<std::u16string, std::u16string> texts;
};

// The user data of `schema` with `values`, the first `count` top-level
// properties only (all of them by default).
std::string EtwSchemaPayload(const EtwEventSchema& schema, const EtwFieldValues& values,
                             size_t count = SIZE_MAX);

}  // namespace winemu
