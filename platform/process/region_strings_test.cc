// The printable strings of memory regions: which runs count as strings (the
// scanner over bytes, from a table of cases), and the regions that are read
// (committed ones of at most 32 MiB, of this very process through a process
// handle, so the bytes come through the same reads as another process's).
#include "platform/process/region_strings.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "document/values/quorvel_map.h"
#include "winemu/processes/processes.h"

namespace {

using PlatformProcesses::ExtractRegionStrings;
using PlatformProcesses::KnownRegionBytes;
using PlatformProcesses::RegionStringCollector;

std::vector<std::string> StringsOf(const Quorvel::QuorvelMap& map) {
  std::vector<std::string> out;
  (void)map.GetStringList("strings", out);  // absent: empty
  return out;
}

std::string Wide(const std::string& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(RegionStringCollector, WhatCountsAsAString) {
  using namespace std::string_literals;
  const std::string run512(512, 'x');
  const std::string run513(513, 'y');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> strings;
  };
  const std::vector<Case> cases = {
      {"nothing printable", "\x01\x02\xff\x7f\x80"s, {}},
      {"four characters are too few", "\x01"s + "abcd" + "\x01", {}},
      {"five are enough", "\x01"s + "abcde" + "\x01", {"abcde"}},
      {"a tab is printable, DEL and newline are not",
       "a\tbcd\x7f" + "efgh\nijklm"s,
       {"a\tbcd", "ijklm"}},
      {"at the very start and the very end", "first\xff" + "last!"s, {"first", "last!"}},
      {"512 characters are kept", "\x02"s + run512 + "\x02", {run512}},
      {"513 are not, however long the run is", "\x02"s + run513 + "\x02" + "after", {"after"}},
      {"UTF-16LE is listed as its one-byte text",
       "\xff"s + Wide("wide one") + "\xff",
       {"wide one"}},
      {"four UTF-16 characters are too few", Wide("four") + "\xff", {}},
      {"513 UTF-16 characters are not kept", Wide(run513) + "\xff" + Wide("short"), {"short"}},
      {"a short run before a UTF-16 string", "ab"s + Wide("cdefg"), {"cdefg"}},
      {"a C string ends at its zero", "hello\0world\0"s, {"hello", "world"}},
      {"repeats are listed once, in either form",
       "again\x01" + Wide("again") + "\x01" + "other\x01" + "again"s,
       {"again", "other"}},
      {"order is the order in memory", "zzzzz\x01yyyyy\x01xxxxx"s, {"zzzzz", "yyyyy", "xxxxx"}},
      {"quotes and backslashes are text", "say \"hi\" \\ there"s, {"say \"hi\" \\ there"}},
      {"zero words between strings",
       "alpha"s + std::string(37, '\0') + "omega",
       {"alpha", "omega"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quorvel::QuorvelMap map;
    RegionStringCollector collector(map, "strings");
    ASSERT_EQ(collector.Scan(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
              kStatusSuccess);
    EXPECT_EQ(StringsOf(map), c.strings);
    uint64_t bytes = 0;
    for (const std::string& s : c.strings) bytes += s.size();
    EXPECT_EQ(collector.AppendedBytes(), bytes);
    EXPECT_EQ(collector.AppendedCount(), c.strings.size());
    // A scan that finds nothing leaves no empty list behind.
    EXPECT_EQ(map.HasKey("strings"), !c.strings.empty());
  }
}

TEST(RegionStringCollector, RepeatsAcrossScansAreListedOnceAndTheJsonIsEscaped) {
  Quorvel::QuorvelMap map;
  ASSERT_EQ(map.AppendString("strings", "earlier entry"), kStatusSuccess);
  RegionStringCollector collector(map, "strings");
  std::string first = "tab\there\x01quote\"d";
  std::vector<uint8_t> second(first.begin(), first.end());
  ASSERT_EQ(collector.Scan(reinterpret_cast<const uint8_t*>(first.data()), first.size()),
            kStatusSuccess);
  // The first scan's bytes are gone before the second scan.
  first.assign(first.size(), '\0');
  second.push_back(1);
  for (char c : std::string("fresh")) second.push_back(static_cast<uint8_t>(c));
  ASSERT_EQ(collector.Scan(second.data(), second.size()), kStatusSuccess);
  EXPECT_EQ(StringsOf(map),
            (std::vector<std::string>{"earlier entry", "tab\there", "quote\"d", "fresh"}));
  EXPECT_EQ(collector.AppendedBytes(), 8u + 7u + 5u);
  EXPECT_EQ(map.ToJsonString(),
            "{\"strings\":[\"earlier entry\",\"tab\\there\",\"quote\\\"d\",\"fresh\"]}");
}

TEST(RegionStringCollector, AKeyHoldingAnotherKindRefusesTheFirstString) {
  Quorvel::QuorvelMap map;
  ASSERT_EQ(map.SetString("strings", "not a list"), kStatusSuccess);
  RegionStringCollector collector(map, "strings");
  const std::string none = "\x01\x02";
  EXPECT_EQ(collector.Scan(reinterpret_cast<const uint8_t*>(none.data()), none.size()),
            kStatusSuccess);
  const std::string some = "words here";
  EXPECT_EQ(collector.Scan(reinterpret_cast<const uint8_t*>(some.data()), some.size()),
            kStatusInvalidType);
  EXPECT_EQ(collector.AppendedBytes(), 0u);
  std::string text;
  ASSERT_EQ(map.GetString("strings", text), kStatusSuccess);
  EXPECT_EQ(text, "not a list");
}

// An anonymous mapping of its own (guard pages around it keep the kernel
// from merging it with a neighbour), filled with a byte that is no text.
class Mapping {
 public:
  explicit Mapping(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* all = ::mmap(nullptr, size + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (all == MAP_FAILED) return;
    all_ = static_cast<uint8_t*>(all);
    base_ = all_ + page;
    page_ = page;
    if (::mprotect(base_, size, PROT_READ | PROT_WRITE) != 0) return;
    std::memset(base_, 0x90, size);
  }
  ~Mapping() {
    if (all_ != nullptr) ::munmap(all_, size_ + 2 * page_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  uint8_t* data() const { return base_; }
  uint64_t address() const { return reinterpret_cast<uintptr_t>(base_); }
  void Put(size_t offset, const std::string& text) {
    std::memcpy(base_ + offset, text.data(), text.size());
  }
  bool Protect(int protection) { return ::mprotect(base_, size_, protection) == 0; }

 private:
  uint8_t* all_ = nullptr;
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  size_t page_ = 4096;
};

class ExtractRegionStringsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_ = winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ,
                                   false, winemu::GetCurrentProcessId());
    ASSERT_NE(process_, nullptr);
  }
  void TearDown() override {
    if (process_ != nullptr) winemu::CloseHandle(process_);
  }
  winemu::HANDLE process_ = nullptr;
};

TEST_F(ExtractRegionStringsTest, ReadsTheRegionsInListOrderAndListsEachStringOnce) {
  Mapping first(3 * 4096);
  Mapping second(2 * 4096);
  first.Put(100, "first region text");
  first.Put(2 * 4096 + 7, "shared between both");  // in the third page
  second.Put(10, "second region text");
  second.Put(4096 + 3, "shared between both");
  Quorvel::QuorvelMap map;
  uint64_t total = 99;
  ASSERT_EQ(ExtractRegionStrings(process_, {second.address(), first.address()}, map, total),
            kStatusSuccess);
  EXPECT_EQ(StringsOf(map), (std::vector<std::string>{"second region text", "shared between both",
                                                      "first region text"}));
  EXPECT_EQ(total, 18u + 19u + 17u);
}

TEST_F(ExtractRegionStringsTest, OnlyCommittedRegionsOfAtMost32MiBAreRead) {
  const size_t limit = PlatformProcesses::kStringRegionLimit;
  Mapping reserved(4096);
  Mapping exactly(limit);
  Mapping larger(limit + 4096);
  // The text is written before access is taken away.
  reserved.Put(0, "in reserved memory");
  ASSERT_TRUE(reserved.Protect(PROT_NONE));
  exactly.Put(limit - 20, "at the 32 MiB end");
  larger.Put(0, "in a larger region");
  Quorvel::QuorvelMap map;
  uint64_t total = 0;
  ASSERT_EQ(ExtractRegionStrings(
                process_, {reserved.address(), exactly.address(), larger.address()}, map, total),
            kStatusSuccess);
  EXPECT_EQ(StringsOf(map), std::vector<std::string>{"at the 32 MiB end"});
  EXPECT_EQ(total, 17u);
}

TEST_F(ExtractRegionStringsTest, ARegionThatCannotBeQueriedIsSkipped) {
  Mapping region(4096);
  region.Put(0, "still listed");
  Quorvel::QuorvelMap map;
  uint64_t total = 0;
  // Past every mapping of the process: the query fails.
  ASSERT_EQ(ExtractRegionStrings(process_, {0xFFFFFFFFFFFF0000ull, region.address()}, map, total),
            kStatusSuccess);
  EXPECT_EQ(StringsOf(map), std::vector<std::string>{"still listed"});
}

TEST_F(ExtractRegionStringsTest, BytesTheCallerHoldsAreScannedInsteadOfARead) {
  Mapping region(2 * 4096);
  region.Put(0, "the memory says this");
  std::vector<uint8_t> held(2 * 4096, 0x90);
  const std::string known = "the caller says this";
  std::memcpy(held.data() + 50, known.data(), known.size());
  Quorvel::QuorvelMap map;
  uint64_t total = 0;
  KnownRegionBytes bytes{region.address(), held.data(), held.size()};
  ASSERT_EQ(ExtractRegionStrings(process_, {region.address()}, map, total, &bytes), kStatusSuccess);
  EXPECT_EQ(StringsOf(map), std::vector<std::string>{known});

  // Bytes that start before the region and cover it are used from the
  // region's offset in them.
  std::vector<uint8_t> wider(4 * 4096, 0x90);
  const std::string inner = "the wider bytes say this";
  std::memcpy(wider.data() + 4096 + 60, inner.data(), inner.size());
  Quorvel::QuorvelMap covered;
  KnownRegionBytes around{region.address() - 4096, wider.data(), wider.size()};
  ASSERT_EQ(ExtractRegionStrings(process_, {region.address()}, covered, total, &around),
            kStatusSuccess);
  EXPECT_EQ(StringsOf(covered), std::vector<std::string>{inner});

  // Bytes that do not cover the whole region are not used.
  Quorvel::QuorvelMap other;
  KnownRegionBytes shorter{region.address(), held.data(), 4096};
  ASSERT_EQ(ExtractRegionStrings(process_, {region.address()}, other, total, &shorter),
            kStatusSuccess);
  EXPECT_EQ(StringsOf(other), std::vector<std::string>{"the memory says this"});
}

TEST_F(ExtractRegionStringsTest, RefusalsAndAListThatCannotBeAppendedTo) {
  Mapping region(4096);
  region.Put(0, "some text");
  Quorvel::QuorvelMap map;
  uint64_t total = 7;
  EXPECT_EQ(ExtractRegionStrings(nullptr, {region.address()}, map, total), kStatusInvalidParameter);
  EXPECT_EQ(ExtractRegionStrings(winemu::INVALID_HANDLE_VALUE, {region.address()}, map, total),
            kStatusInvalidParameter);
  EXPECT_EQ(total, 0u);
  EXPECT_TRUE(map.IsEmpty());

  Quorvel::QuorvelMap inner;
  ASSERT_EQ(map.SetMap("strings", inner), kStatusSuccess);
  EXPECT_EQ(ExtractRegionStrings(process_, {region.address()}, map, total), kStatusInvalidType);
  EXPECT_EQ(total, 0u);

  // An empty list of regions appends nothing and creates no list.
  Quorvel::QuorvelMap empty;
  ASSERT_EQ(ExtractRegionStrings(process_, {}, empty, total), kStatusSuccess);
  EXPECT_TRUE(empty.IsEmpty());
}

}  // namespace
