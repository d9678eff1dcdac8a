// The host facts every outgoing document carries in its "host" group: the
// host name and fully qualified name, the joined domain, the MAC and IP
// lists of the network adapters and the operating-system texts. The
// refreshes read them from the system, keep the last values in one
// process-wide cache, publish the cache to the document skeletons
// (Agent::SetHostFacts) and tell the caller whether anything changed. The
// metadata feature refreshes once at its start and the metadata pass at
// every pass; the events queue uses the private-address test.
//
// What the facts are on this platform: the names come from the computer
// name calls (uname and the resolver), the adapters from the interface
// list, the OS name and version from the host's os-release file (its NAME
// as the product, its VERSION as the display version) beside the version
// numbers of the Windows layer, and the kernel text from uname's release;
// the platform stays "windows", as the documents' schema expects.
//
// Thread-safety: the cache has one lock; a refresh compares and stores
// under it, so two refreshes never interleave a fact. Refreshes run on one
// thread at a time in practice (start, then the pass on the shared timer).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "platform/system/system_facts.h"
#include "rules/common_schema/agent_state.h"

// One network adapter as the enumeration gives it.
struct NetworkInterface {
  std::string friendlyName;
  bool hasMac = false;
  std::array<uint8_t, 6> mac{};
  std::vector<std::array<uint8_t, 4>> ipv4;  // network order
  std::vector<std::array<uint8_t, 16>> ipv6;
};

namespace PlatformInterfaces {

// Appends the adapters, in the system's order, to `out`. kStatusInvalidParameter
// for null; kStatusExternalFailure when the adapter list cannot be read (logged);
// kStatusOutOfMemory when its buffer cannot be had. An adapter without a friendly name
// is skipped with a warning.
NimboStatus GetInterfaces(std::vector<NetworkInterface>* out);

}  // namespace PlatformInterfaces

namespace SystemInfo {

// The OS name ("Unknown Windows Product" when the product is empty), the
// version ("display (numbers)", else "service pack (numbers)", else the
// numbers) and the kernel text (the version). Logs the details block at
// most once an hour of the tick clock.
void DescribeOs(const OsVersionInfo& info, std::string& name, std::string& version,
                std::string& kernel);

}  // namespace SystemInfo

namespace MetadataThread {

// Each true when a cached fact it owns changed; see the header paragraph.
bool RefreshHostName();
bool RefreshInterfaces();
bool RefreshOperatingSystem();
bool RefreshDomain();
// All four, always, in the order host name, interfaces, OS, domain; the OR
// of their answers.
bool RefreshHostFacts();

// A copy of the cache (empty before the first refresh).
Agent::HostFacts CachedHostFacts();
// Test seam: the cache empty again and the hourly OS log clock reset.
void TEST_ResetHostFacts();

}  // namespace MetadataThread
