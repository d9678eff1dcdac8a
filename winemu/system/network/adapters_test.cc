// The adapter list and the OS description of the layer.
#include "winemu/system/network/adapters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "winemu/processes/launch/job_objects.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/job_limits.h"
#include "winemu/system/info/os_release.h"

namespace winemu {
namespace {

// Makes the usual two calls: a null buffer to learn the size, then the real read. If the first
// call ends in anything but ERROR_BUFFER_OVERFLOW, `result` holds that code and the buffer is
// empty. Returning the local vector keeps its heap block, so the record pointers inside stay
// valid; a copy of the vector would still point into the old block.
std::vector<uint8_t> ReadAdapters(DWORD& result) {
  DWORD size = 0;
  result = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
  if (result != ERROR_BUFFER_OVERFLOW) return {};
  std::vector<uint8_t> buffer(size);
  result = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  return buffer;
}

// INET6_ADDRSTRLEN is the longer of the two text limits, so one array serves both families.
std::string AddressText(const SOCKET_ADDRESS& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.lpSockaddr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(address.lpSockaddr)->sin_addr, text,
              sizeof(text));
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(address.lpSockaddr)->sin6_addr, text,
              sizeof(text));
  }
  return text;
}

TEST(Adapters, HostListHasTheLoopbackAddress) {
  // The test list is global to the process, so one left by another test has to be cleared before
  // the host is read.
  SetAdaptersForTesting(std::nullopt);
  DWORD result = 0;
  std::vector<uint8_t> buffer = ReadAdapters(result);
  ASSERT_EQ(result, 0u);
  bool loopback = false;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    // Host adapters take the interface name as friendly name, so null would mean that the test
    // list was still in use.
    ASSERT_NE(adapter->FriendlyName, nullptr);
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      if (AddressText(unicast->Address) == "127.0.0.1") loopback = true;
    }
  }
  EXPECT_TRUE(loopback);
}

TEST(Adapters, ShortBufferAsksForTheSizeAndTheListKeepsOrder) {
  // The three adapters cover different shapes: a 6-byte address with IPv4 and IPv6, no friendly
  // name and no physical address, and a full 8-byte address without unicast addresses.
  SetAdaptersForTesting(std::vector<TestAdapter>{
      {"eth0", u"eth0", {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}, {"10.1.2.3", "fe80::1"}},
      {"nameless", u"", {}, {"192.168.0.1"}},
      {"wlan0", u"wlan0", {1, 2, 3, 4, 5, 6, 7, 8}, {}}});
  // 16 bytes cannot hold even one record, so the call must leave the buffer alone and raise `size`
  // to what is needed.
  DWORD size = 16;
  std::vector<uint8_t> small(16);
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr,
                                 reinterpret_cast<IP_ADAPTER_ADDRESSES*>(small.data()), &size),
            ERROR_BUFFER_OVERFLOW);
  EXPECT_GT(size, 16u);
  DWORD result = 0;
  std::vector<uint8_t> buffer = ReadAdapters(result);
  ASSERT_EQ(result, 0u);
  auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  EXPECT_EQ(std::u16string(first->FriendlyName), u"eth0");
  EXPECT_EQ(first->PhysicalAddressLength, 6u);
  EXPECT_EQ(first->PhysicalAddress[5], 0x02);
  ASSERT_NE(first->FirstUnicastAddress, nullptr);
  EXPECT_EQ(AddressText(first->FirstUnicastAddress->Address), "10.1.2.3");
  ASSERT_NE(first->FirstUnicastAddress->Next, nullptr);
  EXPECT_EQ(AddressText(first->FirstUnicastAddress->Next->Address), "fe80::1");
  ASSERT_NE(first->Next, nullptr);
  // An empty friendly name comes back as null, not as an empty string.
  EXPECT_EQ(first->Next->FriendlyName, nullptr);
  ASSERT_NE(first->Next->Next, nullptr);
  EXPECT_EQ(first->Next->Next->PhysicalAddressLength, 8u);
  EXPECT_EQ(first->Next->Next->Next, nullptr);
  // An empty list is different from nullopt: it reports a machine without adapters.
  SetAdaptersForTesting(std::vector<TestAdapter>{});
  size = 0;
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size), ERROR_NO_DATA);
  // The family is checked before the adapters are read, so this gives the parameter error although
  // the list is still empty.
  EXPECT_EQ(GetAdaptersAddresses(12345, 0, nullptr, nullptr, &size), ERROR_INVALID_PARAMETER);
  SetAdaptersForTesting(std::nullopt);
}

// Covers double and single quotes, a comment line and a line without an equals sign, none of which
// may disturb the values around them.
TEST(OsRelease, ParsesQuotedValuesAndIgnoresComments) {
  HostOsRelease release;
  ParseOsRelease(
      "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME='Debian GNU/Linux'\n"
      "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\nBROKEN\n",
      release);
  EXPECT_EQ(release.name, "Debian GNU/Linux");
  EXPECT_EQ(release.version, "12 (bookworm)");
  EXPECT_EQ(release.versionId, "12");
  EXPECT_EQ(release.prettyName, "Debian GNU/Linux 12 (bookworm)");
}

TEST(OsRelease, HostHasAKernelRelease) {
  // Drops any replacement set earlier, so that the kernel release comes from the host.
  SetHostOsReleaseForTesting(std::nullopt);
  HostOsRelease release;
  (void)GetHostOsRelease(release);
  EXPECT_FALSE(release.kernelRelease.empty());
}

}  // namespace
}  // namespace winemu
