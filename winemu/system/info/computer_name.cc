#include "winemu/system/info/computer_name.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <cstring>
#include <mutex>

#include "winemu/base/api_faults.h"

namespace winemu {
namespace {

std::mutex g_lock;
std::optional<ComputerNames> g_override;
// The node name last resolved and the domain its canonical name gave.
std::string g_resolved_node;
std::string g_resolved_domain;
bool g_resolved = false;

// The DNS domain of a plain node name: the rest of the canonical name the
// resolver gives for it (getaddrinfo with AI_CANONNAME), when that begins
// with the node name and a point; empty otherwise. Resolved once per node
// name, since a lookup may wait on the network.
std::string ResolvedDomain(const std::string& node) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_resolved && g_resolved_node == node) return g_resolved_domain;
  }
  std::string domain;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  if (!node.empty() && ::getaddrinfo(node.c_str(), nullptr, &hints, &result) == 0) {
    if (result != nullptr && result->ai_canonname != nullptr) {
      const std::string canonical = result->ai_canonname;
      if (canonical.size() > node.size() + 1 && canonical.compare(0, node.size(), node) == 0 &&
          canonical[node.size()] == '.') {
        domain = canonical.substr(node.size() + 1);
      }
    }
    ::freeaddrinfo(result);
  }
  std::lock_guard<std::mutex> hold(g_lock);
  g_resolved_node = node;
  g_resolved_domain = domain;
  g_resolved = true;
  return domain;
}

ComputerNames CurrentNames() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_override) return *g_override;
  }
  ComputerNames names;
  utsname system{};
  if (::uname(&system) == 0) {
    const std::string node = system.nodename;
    const size_t point = node.find('.');
    names.host = node.substr(0, point);
    if (point != std::string::npos) {
      names.domain = node.substr(point + 1);
    } else {
      names.domain = ResolvedDomain(node);
    }
  }
  return names;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

}  // namespace

bool GetComputerNameExW(COMPUTER_NAME_FORMAT format, char16_t* buffer, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  int64_t fault = 0;
  if (AnyApiFaults() && TakeApiFault("GetComputerNameEx", "", &fault)) {
    SetLastError(static_cast<DWORD>(fault));
    return false;
  }
  const ComputerNames names = CurrentNames();
  std::string name;
  switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      name = Upper(names.host.substr(0, 15));
      break;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
      name = names.host;
      break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
      name = names.domain;
      break;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
      name = names.domain.empty() ? names.host : names.host + "." + names.domain;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
  }
  const WString wide = Utf8ToUtf16(name);
  if (buffer == nullptr || *size < wide.size() + 1) {
    *size = static_cast<DWORD>(wide.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  *size = static_cast<DWORD>(wide.size());
  return true;
}

void SetComputerNamesForTesting(std::optional<ComputerNames> names) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_override = std::move(names);
}

}  // namespace winemu
