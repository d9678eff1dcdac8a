// The event source interface and the records the events configuration hands
// to the sources. Every producer of events that the events plugin switches
// on and off (the process, network, file, registry, image-load,
// credential-access, volume-device, pipe and firewall anti-tamper sources
// and the ETW controller) is an `EventSource`. The plugin keeps no source
// objects: for every configuration and for its stop it builds a fresh set
// (events/plugin/source_table.h), calls one operation on each and destroys
// them again, so a source keeps its running state in process-wide variables
// of its own unit, never in the object.
//
// The source word is a 64-bit mask with one bit per source kind (SourceBit);
// the configuration computes the requested word from the policy, the
// sources clear the bits that did not come up, and what is left is the
// effective word. `SourceSettings` is the input of one configuration and
// `SourceStateReport` its outcome, from which the plugin writes the policy
// response.
//
// Thread-safety: configuration and stop passes run under the events state
// lock, so two passes never interleave; a source's own callbacks (driver
// messages, ETW records) run on other threads and read the source's
// process-wide state without that lock.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace Events {

// The bits of the source word. Bits 5, 7, 9, 10, 14, 15, 29 and 32 are not
// used.
enum SourceBit : uint32_t {
  kSourceDns = 0,
  kSourceFile = 1,
  kSourceNetwork = 2,
  kSourceProcess = 3,
  kSourceRegistry = 4,
  kSourceSecurity = 6,
  kSourceImageLoad = 8,
  kSourceKernelApi = 11,
  kSourceVolumeDevice = 12,
  kSourceCredentialAccess = 13,
  kSourceThreatIntelligenceApi = 16,
  kSourceKeyboardApi = 17,
  kSourceHttp = 18,
  kSourceUdp = 19,
  kSourceIcmp = 20,
  kSourceAmsiApi = 21,
  kSourceTcpipApi = 22,
  kSourceWmiApi = 23,
  kSourceAttackSurfaceApi = 24,
  kSourceLdapClientApi = 25,
  kSourceWinHttpApi = 26,
  kSourceWinInetApi = 27,
  kSourceEventTracingApi = 28,
  kSourceFirewallAntiTamper = 30,
  kSourceThreadPoolApi = 31,
  kSourcePipe = 33,
};
// One report entry per bit 0 to 33.
inline constexpr uint32_t kSourceBitCount = 34;

constexpr uint64_t SourceMask(SourceBit bit) { return uint64_t{1} << bit; }

// The source kinds, in the order a configuration pass calls them (the
// source table, events/plugin/source_table.h).
enum class SourceKind : uint32_t {
  kProcess = 0,
  kEtwController,
  kNetwork,
  kFile,
  kRegistry,
  kImageLoad,
  kCredentialAccess,
  kVolumeDevice,
  kPipe,
  kFirewallAntiTamper,
};
inline constexpr size_t kSourceKindCount = 10;

// The input of one configuration of the sources; each source reads what
// concerns it.
struct SourceSettings {
  uint64_t requestedWord = 0;
  // The image-load source's library sets.
  std::set<WString> librariesAlwaysInclude;
  std::set<WString> librariesIgnoreSignedBy;
  // The registry source's path patterns.
  std::vector<WString> registryPaths;
  bool registryFiltersEnforced = false;
  bool callStacksInEvents = false;
  bool networkImagesInCallStacks = false;
  bool imageLoadSuppressionCacheDisabled = false;
  bool registryWriteSuppressionDisabled = false;
  bool processOriginInformation = false;
  bool fileOriginInformation = false;
  bool imageLoadOriginInformation = false;
  bool dllHijackDetection = false;
};

// What one source kind reported.
struct SourceStateEntry {
  // 0 when nothing was reported; kStatusNotSupported for a kind the platform cannot give.
  NimboStatus status = kStatusSuccess;
  // The bit is set in the effective word.
  bool enabled = false;
  // The source reports that its configuration changed.
  bool changed = false;
  // Additional detail for the policy response.
  std::string text;
};

// The outcome of one configuration of the sources.
struct SourceStateReport {
  // The effective word is not 0.
  bool anyEnabled = false;
  // The sources-running flag differs from its value before the pass.
  bool runningChanged = false;
  // The start-failure texts the sources appended.
  std::string message;
  uint64_t effectiveWord = 0;
  std::array<SourceStateEntry, kSourceBitCount> entries;

  // Back to the empty report.
  void Reset();
};

class EventSource {
 public:
  virtual ~EventSource() = default;

  // True while the source is not running.
  virtual bool IsStopped() = 0;
  // Makes the source run (registers its driver messages, starts its
  // sessions or threads). 0, or the failure of the step that failed.
  virtual NimboStatus Start() = 0;
  // Undoes Start and marks the source not running; a source that is not
  // running changes nothing.
  virtual NimboStatus Stop() = 0;
  // Starts, stops or leaves the source according to its bits of
  // settings.requestedWord and reports into `state`. The pass ignores the
  // result and reads the outcome from `state`.
  virtual NimboStatus Configure(const SourceSettings& settings, SourceStateReport& state) = 0;

 protected:
  EventSource() = default;

  // The configuration every source follows, for a source that owns `mask`
  // and is (or is not) `requested`:
  // - requested and running: 0;
  // - requested and stopped: Start; on failure (traced as "Set status")
  //   Stop undoes what was done, `start_failure_text` is appended to the
  //   report's message, the source's bits are cleared in the report's
  //   effective word, and kStatusFailedToCreateAnEvent "Failed to create an event" is returned;
  // - not requested and running: Stop, 0;
  // - otherwise 0.
  NimboStatus ConfigureOwnBits(uint64_t mask, bool requested, const char* start_failure_text,
                               SourceStateReport& state);
};

}  // namespace Events
