// Stands in for GetAdaptersAddresses: the network adapters of the machine
// with their physical (MAC) addresses and unicast IPv4 and IPv6 addresses,
// read from the Linux interface list (getifaddrs): an AF_PACKET entry gives
// an interface's hardware address (none for a loopback interface, as on
// Windows), AF_INET and AF_INET6 entries its addresses. Adapters come in the order the interface
// list first names them; the friendly name is the interface name. Host metadata enumerates the
// adapters through it. Tests replace the adapter list.
//
// The result is one caller-supplied buffer holding a linked list of
// IP_ADAPTER_ADDRESSES records, as on Windows; only the members the agent
// reads are kept.
// Thread-safety: any thread may call; the test setting is for set-up.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "winemu/base/errors.h"

namespace winemu {

inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
inline constexpr uint32_t kMaxAdapterAddressLength = 8;

struct SOCKET_ADDRESS {
  sockaddr* lpSockaddr = nullptr;
  int32_t iSockaddrLength = 0;
};

struct IP_ADAPTER_UNICAST_ADDRESS {
  IP_ADAPTER_UNICAST_ADDRESS* Next = nullptr;
  SOCKET_ADDRESS Address;
};

struct IP_ADAPTER_ADDRESSES {
  IP_ADAPTER_ADDRESSES* Next = nullptr;
  DWORD IfIndex = 0;
  const char* AdapterName = nullptr;  // the interface name
  IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress = nullptr;
  const char16_t* FriendlyName = nullptr;  // null-terminated; null when the adapter has none
  uint8_t PhysicalAddress[kMaxAdapterAddressLength] = {};
  DWORD PhysicalAddressLength = 0;
};

// As GetAdaptersAddresses: `family` AF_UNSPEC, AF_INET or AF_INET6 selects
// the addresses listed; `flags` is accepted and ignored. A null or short
// buffer gives ERROR_BUFFER_OVERFLOW with the size needed in *size; success
// gives ERROR_SUCCESS (0) with the list at the start of the buffer;
// ERROR_NO_DATA when there is no adapter; ERROR_INVALID_PARAMETER for
// another family or a null size. A failing interface read gives the
// translated errno.
DWORD GetAdaptersAddresses(uint32_t family, DWORD flags, void* reserved,
                           IP_ADAPTER_ADDRESSES* addresses, DWORD* size);

// One adapter as a test describes it: addresses are texts ("10.0.0.5",
// "fe80::1"); an empty friendly name gives an adapter without one.
struct TestAdapter {
  std::string name;
  std::u16string friendlyName;
  std::vector<uint8_t> mac;  // any length up to 8; empty: none
  std::vector<std::string> addresses;
};
// Replaces the adapters the call reports (nullopt: the host's again).
void SetAdaptersForTesting(std::optional<std::vector<TestAdapter>> adapters);

}  // namespace winemu
