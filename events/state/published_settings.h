// The process-wide settings that the events configuration publishes and the
// queue entry, the queue thread, the enrichment, the sources and the ETW
// handlers read: the source and emit words with their bits, the option
// switches of the "events" section and the API tunables. Every value holds
// its initial setting until the first configuration of "events"; a stop of
// the plugin does not restore them.
//
// Thread-safety: every member is one atomic machine word or byte. The
// configuration writes them without a lock (or under the events state lock
// where the configuration says so) and every reader loads them on its own,
// relaxed ordering being enough, so a reader may see a configuration half
// applied for the length of one configuration callback.
#pragma once

#include <atomic>
#include <cstdint>

namespace Events {

// One bit per kind of event, shared by the effective source word and the
// emit word. An API event carries its own bit (ApiEvent::EventFlag).
inline constexpr uint64_t kEventBitDns = 0x1;
inline constexpr uint64_t kEventBitFile = 0x2;
inline constexpr uint64_t kEventBitNetwork = 0x4;
inline constexpr uint64_t kEventBitProcess = 0x8;
inline constexpr uint64_t kEventBitRegistry = 0x10;
inline constexpr uint64_t kEventBitSecurity = 0x40;
inline constexpr uint64_t kEventBitImageLoad = 0x100;
inline constexpr uint64_t kEventBitVolumeDevice = 0x1000;
inline constexpr uint64_t kEventBitCredentialAccess = 0x2000;
inline constexpr uint64_t kEventBitType17 = 0x4000;
inline constexpr uint64_t kEventBitPipe = 0x200000000ull;
// Both words before the first configuration.
inline constexpr uint64_t kInitialSourceWord = 0x115F;

struct PublishedSettings {
  std::atomic<uint64_t> effectiveSourceWord{kInitialSourceWord};
  std::atomic<uint64_t> emitWord{kInitialSourceWord};

  std::atomic<bool> trustedAncestors{true};
  std::atomic<bool> networkEventsExcludeLocal{false};
  std::atomic<bool> deduplicateNetworkEvents{false};
  // 0 switches the byte exception of the connection de-duplication off.
  std::atomic<int64_t> deduplicateBelowBytes{0};
  std::atomic<bool> ancestryInAllEvents{false};
  std::atomic<bool> captureCommandLine{false};
  std::atomic<bool> fileHashing{false};
  std::atomic<uint64_t> fileHashMaxSizeMb{0};
  std::atomic<bool> hashMd5{false};
  std::atomic<bool> hashSha1{false};
  std::atomic<bool> hashSha256{false};
  // The two document flags of every conversion the queue thread asks for.
  std::atomic<bool> emitDiagnosticFields{false};
  std::atomic<bool> emitCallStacksInEvents{false};
  std::atomic<bool> logUserTrustedApiEvents{false};
  std::atomic<uint32_t> processAncestryLength{5};
  std::atomic<bool> aggregateProcess{false};
  std::atomic<bool> aggregateNetwork{false};

  // API-event tunables (read by the API-event builder and the ETW handlers).
  std::atomic<uint8_t> getAsyncKeyStateCountThreshold{10};
  std::atomic<uint16_t> maxGetAsyncKeyStateIntervalMs{3000};
  std::atomic<bool> apiVerbose{false};
  std::atomic<bool> etwCallStacks{false};
  std::atomic<bool> etwCallSiteBytes{false};
  std::atomic<bool> lbrCapture{false};
  std::atomic<bool> lbrOnServers{false};
  std::atomic<bool> processDesktopName{false};
  std::atomic<uint64_t> disabledThreatIntelligenceKeywords{0};
  // The Kernel-Audit-API-Calls ids left out of its filter: 0x10
  // SetThreadContext (4), 0x20 OpenProcess (5), 0x40 OpenThread (6).
  std::atomic<uint32_t> kernelApiExclusionMask{0};
  // The Win32k ids left out of its filter: bit 0 RegisterRawInputDevices
  // (1001), bit 1 SetWindowsHookEx (1002), bit 2 GetAsyncKeyState (1003).
  std::atomic<uint32_t> keyboardExclusionMask{0};
  std::atomic<bool> threadPoolWorkDisabled{false};
  std::atomic<bool> threadPoolCallbackDisabled{false};
  std::atomic<bool> auditPolicyAutoEnable{false};
  std::atomic<uint64_t> securityEventSelection{0};
};

}  // namespace Events
