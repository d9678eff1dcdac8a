/*
 * Reads names, adapters, OS texts and the domain from the system and keeps them in one cache. Each
 * refresh gathers its values into locals without the lock, then hands them to Store, which
 * compares and replaces one member and reports a difference. RefreshHostFacts runs the four
 * refreshes and then publishes a copy of the whole cache; a single refresh called alone changes
 * the cache but publishes nothing. When a source cannot be read, the host name, interface and
 * domain refreshes leave their old values in place.
 */
#include "host/metadata/host_facts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/addresses/address_text.h"
#include "document/text/text_conversion.h"
#include "platform/generic_utils.h"
#include "platform/system/domain_membership.h"
#include "platform/system/platform_network.h"
#include "winemu/base/clock.h"
#include "winemu/system/info/os_release.h"
#include "winemu/system/network/adapters.h"

namespace {

constexpr uint64_t kOsLogIntervalMs = 3600000;

Mutex::SrwLock g_cache_lock;
Agent::HostFacts g_cache TK_GUARDED_BY(g_cache_lock);

// A lock of its own, so the hourly log check never waits for users of the cache.
Mutex::SrwLock g_os_log_lock;
bool g_os_logged TK_GUARDED_BY(g_os_log_lock) = false;
uint64_t g_os_logged_tick TK_GUARDED_BY(g_os_log_lock) = 0;

// Copies under the shared lock and hands the copy over after releasing it, so no foreign code runs
// while the cache is locked.
void Publish() {
  Agent::HostFacts copy;
  {
    Mutex::SrwSharedGuard hold(g_cache_lock);
    copy = g_cache;
  }
  Agent::SetHostFacts(std::move(copy));
}

// Stores `value` into the cached member and answers whether it differed.
template <typename T>
bool Store(T Agent::HostFacts::*member, T value) {
  Mutex::SrwExclusiveGuard hold(g_cache_lock);
  // The comparison has to come before the move, which overwrites the old value and empties the new
  // one.
  const bool changed = !(g_cache.*member == value);
  g_cache.*member = std::move(value);
  return changed;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer: longer results are cut to 511 characters and a formatting error
// gives an empty string.
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (written < 0) return std::string();
  // vsnprintf returns the length the full text would have had, so 600 must be capped at 511 or the
  // string would read past the buffer.
  return std::string(buffer, std::min<size_t>(static_cast<size_t>(written), sizeof(buffer) - 1));
}

void LogOsDetails(const OsVersionInfo& info) {
  TK_LOG(kLogInfo, "System Information Details:");
  TK_LOG(kLogInfo, "  Major Version: %d", static_cast<int>(info.majorVersion));
  TK_LOG(kLogInfo, "  Minor Version: %d", static_cast<int>(info.minorVersion));
  TK_LOG(kLogInfo, "  Build Number: %d", static_cast<int>(info.buildNumber));
  TK_LOG(kLogInfo, "  Server Edition? %s", info.isServer ? "yes" : "no");
  TK_LOG(kLogInfo, "  Service Pack: %s", info.servicePack.c_str());
  TK_LOG(kLogInfo, "  Service Pack Major Version: %d", static_cast<int>(info.servicePackMajor));
  TK_LOG(kLogInfo, "  Service Pack Minor Version: %d", static_cast<int>(info.servicePackMinor));
  TK_LOG(kLogInfo, "  Product Type Mask: 0x%02x", static_cast<unsigned>(info.productType));
  TK_LOG(kLogInfo, "  Suite Type Mask: 0x%04x", static_cast<unsigned>(info.suiteMask));
  if (info.hasUpdateBuildRevision) {
    TK_LOG(kLogInfo, "  OS patch level: 0x%08x", info.updateBuildRevision);
  } else {
    TK_LOG(kLogInfo, "  OS patch level: unknown");
  }
  TK_LOG(kLogInfo, "  OS Name: %s", info.productName.c_str());
  TK_LOG(kLogInfo, "  OS Version: %s", info.displayVersion.c_str());
  TK_LOG(kLogInfo, "  System Bitness: %s", GenericUtils::Is64BitArchitecture() ? "64" : "32");
  TK_LOG(kLogInfo, "  Vodazere Bitness: %d", 64);
  // These are the Windows processor architecture codes.
  switch (info.processorArchitecture) {
    case 0:
      TK_LOG(kLogInfo, "  Processor architecture: x86 (32-bit)");
      break;
    case 9:
      TK_LOG(kLogInfo, "  Processor architecture: x86_64 (64-bit)");
      break;
    case 12:
      TK_LOG(kLogInfo, "  Processor architecture: ARM64 (64-bit)");
      break;
    default:
      TK_LOG(kLogInfo, "  Processor architecture: Unknown");
      break;
  }
}

}  // namespace

namespace PlatformInterfaces {

// Asks for the adapter list twice, first for its size and then for its data, and turns each entry
// into a plain record that no longer points into the buffer. Records are appended, so whatever
// `out` already held stays.
NimboStatus GetInterfaces(std::vector<NetworkInterface>* out) {
  if (out == nullptr) return TK_FAIL(kStatusInvalidParameter);
  winemu::DWORD size = 0;
  winemu::DWORD result = winemu::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
  // With no buffer given, an overflow is the expected answer and the one that fills in the size.
  // Every other result, even success, counts as a failure.
  if (result != winemu::ERROR_BUFFER_OVERFLOW) {
    TK_LOG(kLogError, "GetAdaptersAddresses failed to retrieve required size");
    return TK_FAIL(kStatusExternalFailure);
  }
  // Allocated in 8-byte units so the structures laid over it are aligned, with the size rounded
  // up: 1001 bytes become 126 units, or 1008 bytes.
  std::unique_ptr<uint64_t[]> buffer(new (std::nothrow) uint64_t[(size + 7) / 8]);
  if (buffer == nullptr) return TK_FAIL(kStatusOutOfMemory);
  auto* adapters = reinterpret_cast<winemu::IP_ADAPTER_ADDRESSES*>(buffer.get());
  result = winemu::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, adapters, &size);
  // A list that outgrew the buffer between the two calls also ends here; `out` has not been
  // touched yet.
  if (result != 0) {
    TK_LOG(kLogError, "GetAdaptersAddresses failed to retrieve adapters");
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, result);
    return kStatusExternalFailure;
  }
  for (auto* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
    if (adapter->FriendlyName == nullptr) {
      TK_LOG(kLogWarning, "A system interface does not have a name");
      continue;
    }
    NetworkInterface record;
    if (StringLib::WideToUtf8(WStringView(adapter->FriendlyName), record.friendlyName) !=
        kStatusSuccess) {
      // A name that cannot be converted does not drop the adapter; its addresses are kept under an
      // empty name.
      record.friendlyName.clear();
    }
    // Only 6-byte addresses are taken as a MAC. With any other length, including none, hasMac
    // stays false and the array stays zero.
    if (adapter->PhysicalAddressLength == 6) {
      record.hasMac = true;
      std::memcpy(record.mac.data(), adapter->PhysicalAddress, 6);
    }
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr) continue;
      if (address->sa_family == AF_INET) {
        std::array<uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        record.ipv4.push_back(bytes);
      } else if (address->sa_family == AF_INET6) {
        std::array<uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
        record.ipv6.push_back(bytes);
      } else {
        TK_LOG(kLogWarning, "Unhandled address family %d for interface %s",
               static_cast<int>(address->sa_family), record.friendlyName.c_str());
      }
    }
    out->push_back(std::move(record));
  }
  return kStatusSuccess;
}

}  // namespace PlatformInterfaces

namespace SystemInfo {

// Builds the texts purely from the record and then decides whether the details block is due. The
// three outputs are overwritten in every case.
void DescribeOs(const OsVersionInfo& info, std::string& name, std::string& version,
                std::string& kernel) {
  name = info.productName.empty() ? std::string("Unknown Windows Product") : info.productName;
  // The update revision is added as a fourth part only when the record has one: 10.0.26100.4061
  // with it, 10.0.26100 without.
  const std::string numbers =
      info.hasUpdateBuildRevision
          ? Format("%d.%d.%d.%d", static_cast<int>(info.majorVersion),
                   static_cast<int>(info.minorVersion), static_cast<int>(info.buildNumber),
                   static_cast<int>(info.updateBuildRevision))
          : Format("%d.%d.%d", static_cast<int>(info.majorVersion),
                   static_cast<int>(info.minorVersion), static_cast<int>(info.buildNumber));
  // The display version wins over the service pack when both are present, so the service pack then
  // appears only in the log.
  if (!info.displayVersion.empty()) {
    version = info.displayVersion + " (" + numbers + ")";
  } else if (!info.servicePack.empty()) {
    version = info.servicePack + " (" + numbers + ")";
  } else {
    version = numbers;
  }
  // A default only; RefreshOperatingSystem replaces it when the host gives a kernel release.
  kernel = version;

  const uint64_t now = winemu::GetTickCount64();
  bool log = false;
  {
    Mutex::SrwExclusiveGuard hold(g_os_log_lock);
    // The flag is needed beside the tick because a tick of 0 could not tell "never logged" from a
    // real time. Exactly one hour after the last log is still too early.
    if (!g_os_logged || now - g_os_logged_tick > kOsLogIntervalMs) {
      g_os_logged = true;
      g_os_logged_tick = now;
      log = true;
    }
  }
  // The slot was claimed under the lock, so of two callers at once only one logs, and the many log
  // lines are written with the lock free.
  if (log) LogOsDetails(info);
}

}  // namespace SystemInfo

namespace MetadataThread {

// Reads both names before storing either, so a failed read leaves the cached pair as it was.
bool RefreshHostName() {
  std::string host;
  if (PlatformNetwork::GetComputerName(winemu::ComputerNamePhysicalDnsHostname, host) !=
      kStatusSuccess) {
    return false;
  }
  std::string fqdn;
  if (PlatformNetwork::GetComputerName(winemu::ComputerNamePhysicalDnsFullyQualified, fqdn) !=
          kStatusSuccess ||
      fqdn.empty()) {
    // An error and an empty answer are treated alike: the plain host name then stands in for the
    // fully qualified one.
    if (PlatformNetwork::GetComputerName(winemu::ComputerNamePhysicalDnsHostname, fqdn) !=
        kStatusSuccess) {
      return false;
    }
    TK_LOG(kLogDebug, "FQDN resolution failed, returning hostname as fqdn:  %s", fqdn.c_str());
  }
  bool changed = false;
  // An empty name never overwrites a cached one.
  if (!host.empty()) {
    TK_LOG(kLogDebug, "Hostname is: %s", host.c_str());
    changed |= Store(&Agent::HostFacts::hostName, host);
  }
  if (!fqdn.empty()) {
    TK_LOG(kLogDebug, "Fqdn is: %s", fqdn.c_str());
    // The non-short-circuit OR matters here and in the other refreshes: Store must run even when
    // an earlier fact has already changed.
    changed |= Store(&Agent::HostFacts::fqdn, fqdn);
  }
  return changed;
}

// Flattens all adapters into one MAC list and one IP list, in adapter order, with the IPv4
// addresses of an adapter before its IPv6 ones. The link between an address and its adapter is
// lost.
bool RefreshInterfaces() {
  std::vector<NetworkInterface> interfaces;
  // Answers "unchanged" on failure, and the last lists stay cached.
  if (PlatformInterfaces::GetInterfaces(&interfaces) != kStatusSuccess) return false;
  std::vector<std::string> macs;
  std::vector<std::string> ips;
  for (const NetworkInterface& adapter : interfaces) {
    if (adapter.hasMac) {
      // Lower-case hex with dashes, two digits per byte: 02 42 AC 11 00 02 becomes
      // 02-42-ac-11-00-02.
      macs.push_back(Format("%02x-%02x-%02x-%02x-%02x-%02x", adapter.mac[0], adapter.mac[1],
                            adapter.mac[2], adapter.mac[3], adapter.mac[4], adapter.mac[5]));
    }
    for (const auto& v4 : adapter.ipv4) {
      uint32_t address = 0;
      // Copied byte for byte, so the integer keeps network order in memory whatever the byte order
      // of the machine.
      std::memcpy(&address, v4.data(), sizeof address);
      char text[22] = {};
      // An address that cannot be written as text is left out and the rest of the list goes on.
      if (StringLib::Ipv4ToText(address, text, sizeof text) == kStatusSuccess) {
        ips.emplace_back(text);
      }
    }
    for (const auto& v6 : adapter.ipv6) {
      char text[65] = {};
      if (StringLib::Ipv6ToText(v6.data(), text, sizeof text) == kStatusSuccess) {
        ips.emplace_back(text);
      }
    }
  }
  // The vectors compare element by element, so the same addresses in another order count as a
  // change.
  bool changed = Store(&Agent::HostFacts::macAddresses, std::move(macs));
  changed |= Store(&Agent::HostFacts::ipAddresses, std::move(ips));
  return changed;
}

bool RefreshOperatingSystem() {
  OsVersionInfo info;
  if (RegistryLib::GetOsInformation(info) != kStatusSuccess) {
    // Not a reason to stop: the texts are still built from whatever the record holds and from the
    // host's release data.
    TK_LOG(kLogError, "Failed to retrieve system information details");
  }
  // What really runs names the product and its version; the numbers stay
  // those of the Windows layer, which every version check reads.
  winemu::HostOsRelease release;
  const bool have_release = winemu::GetHostOsRelease(release);
  // Without a release name the record keeps its own product and display version, even if the
  // release has a version text.
  if (have_release && !release.name.empty()) {
    info.productName = release.name;
    info.displayVersion = !release.version.empty() ? release.version : release.versionId;
  }
  std::string name;
  std::string version;
  std::string kernel;
  SystemInfo::DescribeOs(info, name, version, kernel);
  // Taken whenever it is present, independent of the release name checked above.
  if (!release.kernelRelease.empty()) kernel = release.kernelRelease;
  // Has to be built before the name and version are moved into the cache below. A version of "12
  // (bookworm)" gives a text such as "Debian GNU/Linux 12 (bookworm) (10.0.26100)".
  std::string full = name + " " + version;
  TK_LOG(kLogInfo, "Operating System is: %s", full.c_str());
  bool changed = Store(&Agent::HostFacts::osName, std::move(name));
  changed |= Store(&Agent::HostFacts::osVersion, std::move(version));
  changed |= Store(&Agent::HostFacts::osFull, std::move(full));
  changed |= Store(&Agent::HostFacts::osKernel, std::move(kernel));
  changed |= Store(&Agent::HostFacts::osPlatform, std::string("windows"));
  return changed;
}

// Tries the classic domain join first and the cloud join's e-mail domain second. When neither
// gives a name, the cached domain is kept and the answer is false.
bool RefreshDomain() {
  std::string distinguished;
  std::string domain;
  if (SystemLib::GetJoinedDomain(distinguished, domain) != kStatusSuccess ||
      distinguished.empty() || domain.empty()) {
    // The first lookup may have filled the domain while the distinguished name was empty, and that
    // partial answer must not pass for the cloud one.
    domain.clear();
    if (SystemLib::GetCloudJoinEmailDomain(domain) != kStatusSuccess) return false;
  }
  if (domain.empty()) return false;
  // Lower case makes CORP.Example.com and corp.example.com the same fact, so a change of case
  // alone is not reported. The cast to unsigned char is required because tolower is undefined for
  // negative values other than EOF.
  for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  TK_LOG(kLogDebug, "Joined Domain is: %s", domain.c_str());
  return Store(&Agent::HostFacts::domain, std::move(domain));
}

bool RefreshHostFacts() {
  bool changed = RefreshHostName();
  changed |= RefreshInterfaces();
  changed |= RefreshOperatingSystem();
  changed |= RefreshDomain();
  // Published even when nothing changed or a refresh failed, so readers get the cache as it now
  // stands.
  Publish();
  return changed;
}

Agent::HostFacts CachedHostFacts() {
  Mutex::SrwSharedGuard hold(g_cache_lock);
  return g_cache;
}

// A seam only tests drive: an empty cache for each case.
void TEST_ResetHostFacts() {
  {
    Mutex::SrwExclusiveGuard hold(g_cache_lock);
    g_cache = Agent::HostFacts{};
  }
  // Taken only after the cache lock has been released; the two locks are never held together.
  Mutex::SrwExclusiveGuard hold(g_os_log_lock);
  g_os_logged = false;
  g_os_logged_tick = 0;
}

}  // namespace MetadataThread
