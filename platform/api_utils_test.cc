#include "platform/api_utils.h"

#include <gtest/gtest.h>

#include "platform/ip_cidr.h"
#include "winemu/processes/modules/module_loading.h"
#include "winemu/processes/processes.h"

namespace {

TEST(ProcAddressCacheTest, NamesAreCaseSensitiveEntriesAndFreedOnce) {
  winemu::HMODULE kernel32 = winemu::GetModuleHandleW(u"kernel32.dll");
  const uint32_t before = winemu::ModuleLoadCount(kernel32);
  {
    auto cache = std::make_shared<WinApi::ProcAddressCache>();
    void* address = nullptr;
    EXPECT_EQ(WinApi::GetProcAddressCached(cache, "kernel32.dll", "NoSuchExport", &address),
              kStatusInvalidOrUnloadableFunction);
    EXPECT_EQ(WinApi::GetProcAddressCached(cache, "Kernel32.dll", "NoSuchExport", &address),
              kStatusInvalidOrUnloadableFunction);
    EXPECT_EQ(cache->modules.size(), 2u);
    EXPECT_EQ(winemu::ModuleLoadCount(kernel32), before + 2);
    EXPECT_EQ(WinApi::GetProcAddressCached(cache, "Missing.dll", "X", &address),
              kStatusInvalidOrUnloadableModule);
    EXPECT_EQ(cache->modules.size(), 2u);
    EXPECT_EQ(WinApi::GetProcAddressCached(cache, "", "X", &address), kStatusInvalidParameter);
    EXPECT_EQ(
        WinApi::GetProcAddressCached(cache, "ntdll.dll", "RtlAddProcessTrustLabelAce", &address),
        kStatusSuccess);
    EXPECT_NE(address, nullptr);
  }
  EXPECT_EQ(winemu::ModuleLoadCount(kernel32), before);
}

TEST(ProcessStartKeyTest, OwnProcessAndCreationTime) {
  winemu::HANDLE self = winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false,
                                            winemu::GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  uint64_t key = 0;
  ASSERT_EQ(WinApi::QueryProcessStartKey(self, 0, &key), kStatusSuccess);
  EXPECT_NE(key, 0u);
  uint64_t again = 0;
  EXPECT_EQ(WinApi::QueryProcessStartKey(self, 0, &again), kStatusSuccess);
  EXPECT_EQ(again, key);
  EXPECT_EQ(WinApi::QueryProcessStartKey(self, 12345, &again), kStatusRequestedProcessWasNotFound);
  WString image;
  EXPECT_EQ(WinApi::GetProcessImagePathFromTelemetry(self, image, key), kStatusSuccess);
  EXPECT_FALSE(image.empty());
  EXPECT_EQ(WinApi::GetProcessImagePathFromTelemetry(self, image, key + 1), kStatusNotFound);
  EXPECT_EQ(WinApi::QueryProcessStartKey(nullptr, 0, &again), kStatusInvalidParameter);
  winemu::CloseHandle(self);
  EXPECT_EQ(WinApi::GetBootId(), WinApi::GetBootId());
}

TEST(IpCidrTest, Table) {
  const struct {
    const char* text;
    NimboStatus status;
    uint32_t address;
    uint32_t mask;
  } kCases[] = {
      {"10.0.0.1", kStatusSuccess, 0x0A000001, 0xFFFFFFFF},
      {"10.0.0.0/8", kStatusSuccess, 0x0A000000, 0xFF000000},
      {"192.168.1.0/24", kStatusSuccess, 0xC0A80100, 0xFFFFFF00},
      {"10.1.2.3/32", kStatusSuccess, 0x0A010203, 0xFFFFFFFF},
      {"10.0.0.0/0", kStatusAttemptedToConvertAnInvalidIPv4String, 0, 0},
      {"10.0.0.0/33", kStatusAttemptedToConvertAnInvalidIPv4String, 0, 0},
      {"10.0.0.0/008", kStatusAttemptedToConvertAnInvalidIPv4String, 0, 0},
      {"1.2.3/8", kStatusAttemptedToConvertAnInvalidIPv4String, 0, 0},
      {"10.0.0.0/8/8", kStatusAttemptedToConvertAnInvalidIPv4String, 0, 0},
      {"300.1.1.1/8", kStatusConvertingStringToIPv4AddressFailed, 0, 0},
      {"10.00.0.1", kStatusConvertingStringToIPv4AddressFailed, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    uint32_t address = 0, mask = 0;
    EXPECT_EQ(Ip::ParseIpv4Cidr(c.text, &address, &mask), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(address, c.address);
      EXPECT_EQ(mask, c.mask);
    }
  }
  uint32_t address = 0;
  EXPECT_EQ(Ip::ParseIpv4Cidr("10.0.0.1", &address, nullptr), kStatusInvalidParameter);
}

TEST(PrivateIPv4, OnlyTheThreePrivateRangesOfAStrictAddress) {
  const struct {
    const char* text;
    bool expected;
  } rows[] = {{"10.0.0.1", true},        {"172.31.255.255", true}, {"172.32.0.0", false},
              {"172.15.255.255", false}, {"192.168.1.1", true},    {"192.169.0.1", false},
              {"11.0.0.1", false},       {"::1", false},           {"", false},
              {"10.0.0", false},         {"10.0.0.1:80", false},   {"10.0.0.0/8", false}};
  for (const auto& row : rows) {
    EXPECT_EQ(Ip::IsPrivateIPv4(row.text), row.expected) << row.text;
  }
}

}  // namespace
