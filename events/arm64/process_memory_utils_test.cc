// Committed regions, user addresses, module classes and memory strings of
// an emulated 64-bit Arm process laid over a live child.
#include "events/arm64/process_memory_utils.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "document/values/quorvel_map.h"
#include "events/arm64/arm64_test_util.h"

namespace {

using tktest::Arm64TestProcess;

std::shared_ptr<const CommittedRegion> Region(uint64_t base, uint64_t size) {
  auto region = std::make_shared<CommittedRegion>();
  region->baseAddress = base;
  region->regionSize = size;
  region->state = kRegionCommitted;
  return region;
}

TEST(ProcessMemoryUtils, CommittedRegionsOfAProcessInAddressOrder) {
  Arm64TestProcess target;
  ASSERT_NE(target.process(), nullptr);
  target.AddCode(0x10000000, {tktest::kRet}, 2);
  CommittedRegionList regions;
  ASSERT_EQ(StealthDetection::BuildCommittedRegionList(target.process(), regions), kStatusSuccess);
  ASSERT_FALSE(regions.empty());
  for (size_t i = 0; i < regions.size(); ++i) {
    EXPECT_EQ(regions[i]->state, kRegionCommitted);
    if (i > 0) {
      EXPECT_GE(regions[i]->baseAddress, regions[i - 1]->baseAddress + regions[i - 1]->regionSize);
    }
  }
  std::shared_ptr<const CommittedRegion> found;
  ASSERT_EQ(StealthCallStack::FindRegion(0x10001FFF, regions, found), kStatusSuccess);
  EXPECT_EQ(found->baseAddress, 0x10000000u);
  EXPECT_EQ(found->regionSize, 0x2000u);
  EXPECT_EQ(found->protect, 0x20u);
  ASSERT_EQ(StealthCallStack::FindRegion(Arm64TestProcess::kStackLimit + 8, regions, found),
            kStatusSuccess);
  EXPECT_EQ(found->baseAddress, Arm64TestProcess::kStackLimit);
  // A handle without query rights cannot be walked.
  winemu::HANDLE read_only = winemu::OpenProcess(0x10, false, target.pid());
  ASSERT_NE(read_only, nullptr);
  CommittedRegionList none;
  EXPECT_EQ(StealthDetection::BuildCommittedRegionList(read_only, none), kStatusExternalFailure);
  EXPECT_TRUE(none.empty());
  (void)winemu::CloseHandle(read_only);
}

TEST(ProcessMemoryUtils, FindRegionBounds) {
  const CommittedRegionList regions = {Region(0x1000, 0x1000), Region(0x4000, 0x2000)};
  std::shared_ptr<const CommittedRegion> found;
  EXPECT_EQ(StealthCallStack::FindRegion(0xFFF, regions, found), kStatusNotFound);
  EXPECT_FALSE(found);
  EXPECT_EQ(StealthCallStack::FindRegion(0x2000, regions, found), kStatusNotFound);  // the end
  EXPECT_EQ(StealthCallStack::FindRegion(0x1FFF, regions, found), kStatusSuccess);
  EXPECT_EQ(found->baseAddress, 0x1000u);
  EXPECT_EQ(StealthCallStack::FindRegion(0x3000, regions, found), kStatusNotFound);  // a gap
  EXPECT_EQ(found->baseAddress, 0x1000u);                                            // unchanged
  EXPECT_EQ(StealthCallStack::FindRegion(0x5FFF, regions, found), kStatusSuccess);
  EXPECT_EQ(found->baseAddress, 0x4000u);
  EXPECT_EQ(StealthCallStack::FindRegion(0x6000, regions, found), kStatusNotFound);
  EXPECT_EQ(StealthCallStack::FindRegion(0x10, {}, found), kStatusNotFound);
}

TEST(ProcessMemoryUtils, UserAddressMaskAndProtectionText) {
  EXPECT_EQ(StealthCallStack::UserAddressMaskFor(0x7FFFFFFEFFFF), 0x7FFFFFFFFFFFu);
  EXPECT_EQ(StealthCallStack::UserAddressMaskFor(0x1000), 0x1FFFu);
  const uint64_t address = 0x12345678;
  EXPECT_EQ(StealthCallStack::ToUserAddress(address | 0xFF80000000000000ull), address);
  std::string text = "old";
  StealthCallStack::ProtectionToString(0x104, text);
  EXPECT_EQ(text, "RW-");
  StealthCallStack::ProtectionToString(0, text);
  EXPECT_EQ(text, "   ");
  StealthCallStack::ProtectionToString(0x60, text);
  EXPECT_EQ(text, "R-X");
}

TEST(ProcessMemoryUtils, ModuleClasses) {
  struct Case {
    const char16_t* path;
    bool user;
  };
  const Case cases[] = {
      {u"C:\\Windows\\System32\\NTDLL.DLL", false},
      {u"c:\\windows\\system32\\kernelbase.dll", false},
      {u"c:\\windows\\system32\\ucrtbase.dll", false},
      {u"c:\\program files\\vendor\\tmmon64.dll", false},
      {u"Unbacked", false},
      {u"c:\\program files\\app\\app.exe", true},
      {u"c:\\x\\unbacked", true},
      {u"unbacked", true},
      {u"c:\\windows\\system32\\ntdll.dll.bak", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StealthCallStack::IsUserModule(c.path), c.user) << winemu::Utf16ToUtf8(c.path);
  }
  EXPECT_TRUE(StealthCallStack::WideEndsWith(u"c:\\a\\clr.dll", u"\\clr.dll"));
  EXPECT_FALSE(StealthCallStack::WideEndsWith(u"c:\\a\\CLR.dll", u"\\clr.dll"));
  EXPECT_FALSE(StealthCallStack::WideEndsWith(u"x", u"xx"));
  EXPECT_FALSE(StealthCallStack::WideEndsWith(u"x", u""));
  EXPECT_FALSE(StealthCallStack::WideEndsWith(u"x", nullptr));
}

TEST(ProcessMemoryUtils, MemoryStringsOncePerCallAndNeverPastTheRegion) {
  Arm64TestProcess target;
  ASSERT_NE(target.process(), nullptr);
  const std::string text = "a string in memory";
  const std::string huge(513, 'x');
  std::vector<uint8_t> first(4096, 0);
  std::copy(text.begin(), text.end(), first.begin() + 16);
  std::copy(huge.begin(), huge.end(), first.begin() + 64);
  // A UTF-16 text near the end of the page: the read from the address stops
  // at the region's end.
  const std::u16string wide = u"wide text here";
  std::memcpy(first.data() + 4096 - 2 * wide.size() - 4, wide.data(), 2 * wide.size());
  winemu::EmulatedRegion one;
  one.base = 0x15000000;
  one.bytes = first;
  winemu::AddEmulatedRegionForTesting(target.pid(), one);
  winemu::EmulatedRegion two = one;
  two.base = 0x15100000;
  winemu::AddEmulatedRegionForTesting(target.pid(), two);
  Quorvel::QuorvelMap document;
  uint64_t total = 0;
  StealthCallStack::CollectMemoryStrings(target.process(), {0x15000008, 0x15100000, 0x16000000},
                                         document, &total);
  std::set<std::string> strings;
  uint64_t count = 0;
  ASSERT_EQ(document.GetVectorSize("strings", count), kStatusSuccess);
  std::string joined;
  ASSERT_EQ(document.ToJson(joined), kStatusSuccess);
  EXPECT_EQ(count, 2u) << joined;
  EXPECT_NE(joined.find("\"a string in memory\""), std::string::npos) << joined;
  EXPECT_NE(joined.find("\"wide text here\""), std::string::npos) << joined;
  EXPECT_EQ(joined.find("xxxxxxxx"), std::string::npos);
  EXPECT_EQ(total, text.size() + 14);
}

}  // namespace
