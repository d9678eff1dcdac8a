// Stands in for GetComputerNameExW: the NetBIOS and DNS names of the
// machine. The DNS host name is the Linux host name (uname) up to its first
// point and the DNS domain the rest of it; for a plain name, the rest of the
// canonical name the resolver gives (getaddrinfo, looked up once per name),
// empty when that is not longer than the name; the
// NetBIOS name is the host name in capitals, cut to 15 characters; the
// fully qualified name is host.domain (the host alone without a domain).
// The physical and the cluster-virtual forms are the same here. Tests set
// the host and domain names.
// Thread-safety: any thread may call; the test setting is for set-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "winemu/base/errors.h"
#include "winemu/base/wstring.h"

namespace winemu {

enum COMPUTER_NAME_FORMAT : uint32_t {
  ComputerNameNetBIOS = 0,
  ComputerNameDnsHostname = 1,
  ComputerNameDnsDomain = 2,
  ComputerNameDnsFullyQualified = 3,
  ComputerNamePhysicalNetBIOS = 4,
  ComputerNamePhysicalDnsHostname = 5,
  ComputerNamePhysicalDnsDomain = 6,
  ComputerNamePhysicalDnsFullyQualified = 7,
};

// As GetComputerNameExW: `size` is in characters. A null or short buffer
// gives false with ERROR_MORE_DATA and the size needed with the terminator
// in *size; success copies the name with its terminator and sets *size to
// its length without it. ERROR_INVALID_PARAMETER for another format.
bool GetComputerNameExW(COMPUTER_NAME_FORMAT format, char16_t* buffer, DWORD* size);

// Replaces the host and domain names the layer reports (nullopt: the Linux
// host name again).
struct ComputerNames {
  std::string host;    // DNS host name, e.g. "build-07"
  std::string domain;  // DNS domain, e.g. "corp.example.com", may be empty
};
void SetComputerNamesForTesting(std::optional<ComputerNames> names);

}  // namespace winemu
