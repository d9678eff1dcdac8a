/*
 * Builds the adapter list in two passes: adapters are first gathered into plain vectors, then
 * copied as linked records into the caller's single buffer. GetAdaptersAddresses takes a snapshot
 * of the test list under its lock and reads from that if one is set, otherwise from the host's
 * interfaces. RequiredSize and LayOut walk the gathered data in the same way, so the size asked
 * for is the size written. A caller normally calls twice, first to learn the size and then to fill
 * the buffer, and the list is read afresh both times.
 */
#include "winemu/system/network/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace winemu {
namespace {

// One adapter before it is laid out in the caller's buffer.
struct Adapter {
  std::string name;
  std::u16string friendlyName;
  // False makes LayOut publish a null FriendlyName, although it still reserves and writes the
  // empty string.
  bool hasFriendlyName = true;
  // At most 8 bytes: both readers cut it to that, and LayOut copies it whole into the fixed
  // PhysicalAddress array.
  std::vector<uint8_t> mac;
  DWORD index = 0;
  std::vector<sockaddr_storage> addresses;
};

std::mutex g_test_lock;
std::optional<std::vector<TestAdapter>> g_test_adapters;

std::u16string Widen(const std::string& text) {
  // Interface names are ASCII on Linux.
  return std::u16string(text.begin(), text.end());
}

// getifaddrs repeats an interface name for its different addresses, so entries are merged by name
// and keep first-seen order. The returned pointer is valid until the next call, because a later
// emplace_back may move the elements.
Adapter* FindOrAdd(std::vector<Adapter>& adapters, const char* name) {
  for (Adapter& adapter : adapters) {
    if (adapter.name == name) return &adapter;
  }
  Adapter& added = adapters.emplace_back();
  added.name = name;
  added.friendlyName = Widen(added.name);
  added.index = if_nametoindex(name);
  return &added;
}

bool FamilyWanted(uint32_t family, int address_family) {
  return family == AF_UNSPEC || static_cast<int>(family) == address_family;
}

DWORD ReadHostAdapters(uint32_t family, std::vector<Adapter>& adapters) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return SetLastErrorFromErrno(errno);
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    // The adapter is added before the address checks, so an interface without an address, or with
    // none of the wanted family, is still listed.
    Adapter* adapter = FindOrAdd(adapters, entry->ifa_name);
    if (entry->ifa_addr == nullptr) continue;
    const int address_family = entry->ifa_addr->sa_family;
    if (address_family == AF_PACKET) {
      // A loopback interface has no physical address on Windows.
      if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      // sll_halen can exceed the room for an address, so a 20-byte hardware address keeps its
      // first 8 bytes.
      const size_t length = std::min<size_t>(link->sll_halen, kMaxAdapterAddressLength);
      adapter->mac.assign(link->sll_addr, link->sll_addr + length);
    } else if ((address_family == AF_INET || address_family == AF_INET6) &&
               FamilyWanted(family, address_family)) {
      sockaddr_storage storage{};
      std::memcpy(&storage, entry->ifa_addr,
                  address_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      adapter->addresses.push_back(storage);
    }
  }
  freeifaddrs(list);
  return 0;
}

void ReadTestAdapters(uint32_t family, const std::vector<TestAdapter>& tests,
                      std::vector<Adapter>& adapters) {
  // Test adapters are numbered 1, 2, 3 in list order, where host adapters carry the kernel's
  // interface index.
  DWORD index = 1;
  for (const TestAdapter& test : tests) {
    Adapter& adapter = adapters.emplace_back();
    adapter.name = test.name;
    adapter.friendlyName = test.friendlyName;
    adapter.hasFriendlyName = !test.friendlyName.empty();
    adapter.mac.assign(test.mac.begin(), test.mac.begin() + std::min<size_t>(test.mac.size(), 8));
    adapter.index = index++;
    for (const std::string& text : test.addresses) {
      sockaddr_storage storage{};
      // Both views share one zeroed storage; the family is set once a parse succeeds. A text that
      // is neither IPv4 nor IPv6 is skipped.
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        if (FamilyWanted(family, AF_INET)) adapter.addresses.push_back(storage);
      } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        if (FamilyWanted(family, AF_INET6)) adapter.addresses.push_back(storage);
      }
    }
  }
}

// Rounds up to a multiple of 8, so that a record following a string starts aligned: 5 gives 8, 8
// stays 8, 10 gives 16.
size_t Align(size_t size) { return (size + 7) & ~size_t{7}; }

size_t AddressLength(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Must count exactly the pieces LayOut takes, with the same rounding, or LayOut would write past
// the size reported. The name "eth0" adds 8 bytes (5 rounded up) and its UTF-16 friendly name 16
// (10 rounded up).
size_t RequiredSize(const std::vector<Adapter>& adapters) {
  size_t size = 0;
  for (const Adapter& adapter : adapters) {
    size += Align(sizeof(IP_ADAPTER_ADDRESSES));
    size += Align(adapter.name.size() + 1);
    size += Align((adapter.friendlyName.size() + 1) * sizeof(char16_t));
    for (const sockaddr_storage& address : adapter.addresses) {
      size += Align(sizeof(IP_ADAPTER_UNICAST_ADDRESS)) + Align(AddressLength(address));
    }
  }
  return size;
}

// Lays the adapters out in `buffer` (of at least RequiredSize bytes).
void LayOut(const std::vector<Adapter>& adapters, uint8_t* buffer) {
  uint8_t* cursor = buffer;
  // Hands out the next piece of the buffer without a bounds check; GetAdaptersAddresses has
  // compared the whole size beforehand.
  const auto take = [&cursor](size_t bytes) {
    uint8_t* at = cursor;
    cursor += Align(bytes);
    return at;
  };
  IP_ADAPTER_ADDRESSES* previous = nullptr;
  for (const Adapter& adapter : adapters) {
    // Placement new runs the member defaults over whatever the caller's memory held, which is what
    // ends the lists with a null Next. The links are absolute pointers into this buffer, so its
    // bytes cannot be copied elsewhere and used there.
    auto* record = new (take(sizeof(IP_ADAPTER_ADDRESSES))) IP_ADAPTER_ADDRESSES();
    if (previous != nullptr) previous->Next = record;
    previous = record;
    record->IfIndex = adapter.index;
    char* name = reinterpret_cast<char*>(take(adapter.name.size() + 1));
    std::memcpy(name, adapter.name.c_str(), adapter.name.size() + 1);
    record->AdapterName = name;
    auto* friendly =
        reinterpret_cast<char16_t*>(take((adapter.friendlyName.size() + 1) * sizeof(char16_t)));
    std::memcpy(friendly, adapter.friendlyName.c_str(),
                (adapter.friendlyName.size() + 1) * sizeof(char16_t));
    record->FriendlyName = adapter.hasFriendlyName ? friendly : nullptr;
    // The loopback adapter has no physical address.
    if (!adapter.mac.empty()) {
      std::memcpy(record->PhysicalAddress, adapter.mac.data(), adapter.mac.size());
    }
    record->PhysicalAddressLength = static_cast<DWORD>(adapter.mac.size());
    IP_ADAPTER_UNICAST_ADDRESS* last = nullptr;
    for (const sockaddr_storage& address : adapter.addresses) {
      auto* unicast = new (take(sizeof(IP_ADAPTER_UNICAST_ADDRESS))) IP_ADAPTER_UNICAST_ADDRESS();
      const size_t length = AddressLength(address);
      auto* copy = reinterpret_cast<sockaddr*>(take(length));
      std::memcpy(copy, &address, length);
      unicast->Address.lpSockaddr = copy;
      unicast->Address.iSockaddrLength = static_cast<int32_t>(length);
      if (last == nullptr) {
        record->FirstUnicastAddress = unicast;
      } else {
        last->Next = unicast;
      }
      last = unicast;
    }
  }
}

}  // namespace

DWORD GetAdaptersAddresses(uint32_t family, DWORD /*flags*/, void* /*reserved*/,
                           IP_ADAPTER_ADDRESSES* addresses, DWORD* size) {
  if (size == nullptr || (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<Adapter> adapters;
  std::optional<std::vector<TestAdapter>> tests;
  {
    // The list is copied so that the lock is not held while adapters are read and laid out.
    std::lock_guard<std::mutex> hold(g_test_lock);
    tests = g_test_adapters;
  }
  // A list that is set but empty still replaces the host's and leads to ERROR_NO_DATA; nullopt
  // alone selects the host.
  if (tests.has_value()) {
    ReadTestAdapters(family, *tests, adapters);
  } else {
    const DWORD read = ReadHostAdapters(family, adapters);
    if (read != 0) return read;
  }
  if (adapters.empty()) {
    SetLastError(ERROR_NO_DATA);
    return ERROR_NO_DATA;
  }
  const size_t needed = RequiredSize(adapters);
  // *size is written on this path alone; after success it keeps the caller's value.
  if (addresses == nullptr || *size < needed) {
    *size = static_cast<DWORD>(needed);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return ERROR_BUFFER_OVERFLOW;
  }
  LayOut(adapters, reinterpret_cast<uint8_t*>(addresses));
  return 0;
}

void SetAdaptersForTesting(std::optional<std::vector<TestAdapter>> adapters) {
  std::lock_guard<std::mutex> hold(g_test_lock);
  g_test_adapters = std::move(adapters);
}

}  // namespace winemu
