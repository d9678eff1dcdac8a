#include "winemu/system/info/system_info.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "winemu/registry/registry.h"

namespace winemu {
namespace {

class SystemInfoTest : public tktest::SandboxFixture {
 protected:
  void SetBuild(const char16_t* build) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                            0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    const WString data = WString(build) + u'\0';
    ASSERT_EQ(RegSetValueExW(key, u"CurrentBuildNumber", 0, REG_SZ, data.data(),
                             static_cast<DWORD>(data.size() * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

TEST_F(SystemInfoTest, VersionChecksCompareAsWindowsDoes) {
  OSVERSIONINFOEXA short_record;
  short_record.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExA(&short_record));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  auto at_least = [](DWORD major, DWORD minor, DWORD build) {
    OSVERSIONINFOEXA want;
    want.dwOSVersionInfoSize = sizeof(want);
    want.dwMajorVersion = major;
    want.dwMinorVersion = minor;
    want.dwBuildNumber = build;
    uint64_t mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_BUILDNUMBER, VER_GREATER_EQUAL);
    return VerifyVersionInfoA(&want, VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER, mask);
  };
  const struct {
    DWORD major, minor, build;
    bool want;
  } cases[] = {
      {10, 0, 22000, true},  {10, 0, 26100, true},
      {10, 0, 26101, false}, {6, 3, 30000, false},  // the build is compared on its own
      {6, 3, 9600, true},                           // 10.0 is above 6.3 whatever the minor
      {11, 0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(at_least(c.major, c.minor, c.build), c.want)
        << c.major << "." << c.minor << "." << c.build;
  }
  EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
  SetBuild(u"19045");
  EXPECT_FALSE(at_least(10, 0, 22000)) << "the version follows the registry";

  OSVERSIONINFOEXA workstation;
  workstation.dwOSVersionInfoSize = sizeof(workstation);
  workstation.wProductType = VER_NT_WORKSTATION;
  EXPECT_TRUE(VerifyVersionInfoA(&workstation, VER_PRODUCT_TYPE,
                                 VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL)));
  EXPECT_FALSE(VerifyVersionInfoA(&workstation, VER_PRODUCT_TYPE, 0)) << "no condition given";
}

TEST(VirtualQueryTest, DescribesMappingsAndTheSharedPage) {
  MEMORY_BASIC_INFORMATION info;
  const void* page = reinterpret_cast<const void*>(kSharedUserDataAddress);
  ASSERT_EQ(VirtualQuery(page, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.BaseAddress, page);
  EXPECT_EQ(info.AllocationBase, page);
  EXPECT_EQ(info.State, MEM_COMMIT);
  EXPECT_EQ(info.Type, MEM_PRIVATE);
  EXPECT_EQ(info.Protect, PAGE_READONLY);
  uint32_t build = 0;
  NTSTATUS exception = 0;
  ASSERT_TRUE(ReadMemoryGuarded(
      reinterpret_cast<const void*>(kSharedUserDataAddress + kSharedUserDataNtBuildNumberOffset),
      &build, sizeof(build), &exception));
  EXPECT_GT(build, 0u);

  void* mapped = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  ASSERT_EQ(VirtualQuery(static_cast<char*>(mapped) + 4100, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.BaseAddress, static_cast<char*>(mapped) + 4096);
  EXPECT_EQ(info.State, MEM_COMMIT);
  EXPECT_EQ(info.Protect, PAGE_READWRITE);
  EXPECT_EQ(info.Type, MEM_PRIVATE);
  munmap(mapped, 8192);
  // Free memory: the first page, which the kernel gives no mapping (a range
  // just unmapped may be mapped again at once by the allocator of the very
  // calls that look at it).
  const void* first_page = reinterpret_cast<const void*>(0x100);
  ASSERT_EQ(VirtualQuery(first_page, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.BaseAddress, nullptr);
  EXPECT_EQ(info.State, MEM_FREE);
  EXPECT_EQ(info.Protect, PAGE_NOACCESS);
  char byte = 0;
  EXPECT_FALSE(ReadMemoryGuarded(first_page, &byte, 1, &exception))
      << "unmapped memory does not fault";
  EXPECT_EQ(exception, STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(VirtualQuery(page, &info, 40), 0u);
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
}

TEST(SystemInfoCallsTest, Arm64MachineWithTheHostsProcessors) {
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_ARM64);
  EXPECT_GE(info.dwNumberOfProcessors, 1u);
  EXPECT_EQ(info.dwPageSize, 4096u);
  MEMORYSTATUSEX wrong;
  wrong.dwLength = 32;
  EXPECT_FALSE(GlobalMemoryStatusEx(&wrong));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace winemu
