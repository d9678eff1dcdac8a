// The memory-region fields of alerts against a real other process: the
// memory child (testdata/memory_child.cc) holds known bytes in private
// allocations of its own and runs its own executable's code, and each test
// describes an address of it as an alert would. The bytes window is also
// checked on its computation alone, for region shapes that one Linux
// mapping cannot take.
#include "rules/alerts/memory/memory_region.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "document/values/quorvel_map.h"
#include "platform/process/region_strings.h"
#include "rules/alerts/memory/string_list_trim.h"
#include "rules/alerts/testdata/memory_child_client.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/processes.h"

namespace {

using Window = MemoryRegionInfo::BytesWindow;

// Declared as uint64_t so that products such as 12 * kMiB, and sums with remote addresses, are
// computed in 64 bits.
constexpr uint64_t kMiB = 1024 * 1024;

// Builds the bytes expected at `offset` of a child allocation filled with `seed`. The generator
// gets offset + i, not i, so a slice from the middle can be compared without building what lies
// before it: the window 8 MiB into an allocation is PatternBytes(8 * kMiB, 4 MiB, seed).
std::string PatternBytes(uint64_t offset, uint64_t length, uint32_t seed) {
  std::string out(length, '\0');
  for (uint64_t i = 0; i < length; ++i) {
    out[i] = static_cast<char>(tktest::MemoryChildPatternByte(offset + i, seed));
  }
  return out;
}

// The status is dropped because each caller compares the result with a list that is not empty, so
// a failed read still shows up as a mismatch there.
std::vector<std::string> StringsOf(const Quorvel::QuorvelMap& map) {
  std::vector<std::string> out;
  (void)map.GetStringList("strings", out);
  return out;
}

// A failed read is reported with its key but does not end the test. The start value is all ones
// rather than 0 because 0 is a legitimate expectation here, as for the allocation base of free
// memory.
uint64_t U64(const Quorvel::QuorvelMap& map, const char* key) {
  uint64_t value = ~0ull;
  EXPECT_EQ(map.GetU64(key, value), kStatusSuccess) << key;
  return value;
}

// The placeholder differs from "", which the free-memory test expects as a real value, so a
// missing key and an empty text stay distinguishable in the output.
std::string Text(const Quorvel::QuorvelMap& map, const char* key) {
  std::string value = "<absent>";
  EXPECT_EQ(map.GetString(key, value), kStatusSuccess) << key;
  return value;
}

std::string Bytes(const Quorvel::QuorvelMap& map) {
  std::string bytes;
  EXPECT_EQ(map.GetBinary("bytes", bytes), kStatusSuccess);
  return bytes;
}

// Each test gets a fresh child and a handle with just the query and read rights, so what one test
// allocates or writes in the child cannot reach another.
class MemoryRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = std::make_unique<tktest::MemoryChild>(TK_MEMORY_CHILD_PATH);
    // A fatal failure here skips the test body, but TearDown still runs; it therefore has to cope
    // with a handle that was never opened.
    ASSERT_TRUE(child_->ok());
    process_ = winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ,
                                   false, child_->pid());
    ASSERT_NE(process_, nullptr);
  }
  void TearDown() override {
    // Null when SetUp stopped early, or when a test closed the handle itself and cleared the
    // member.
    if (process_ != nullptr) winemu::CloseHandle(process_);
    child_.reset();
  }

  std::unique_ptr<tktest::MemoryChild> child_;
  winemu::HANDLE process_ = nullptr;
};

TEST_F(MemoryRegionTest, RefusedInputsLeaveEveryWriterWithoutFacts) {
  struct Case {
    const char* name;
    winemu::HANDLE process;
    uint64_t address;
  };
  // Each row spoils one input and keeps the other one good, so a refusal can only come from the
  // input named.
  const Case cases[] = {
      {"address 0", process_, 0},
      {"null handle", nullptr, child_->privateAddress()},
      {"invalid handle value", winemu::INVALID_HANDLE_VALUE, child_->privateAddress()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRegionInfo info(c.process, c.address);
    EXPECT_EQ(info.status, kStatusInvalidParameter);
    EXPECT_EQ(info.process, nullptr);
    // One map goes through all three writers, so the final emptiness check covers every one of
    // them: a refused object must not leave even a partial field behind.
    Quorvel::QuorvelMap map;
    EXPECT_EQ(info.WriteRegionFields(map, true), kStatusObjectIsNotInitialized);
    EXPECT_EQ(info.WritePeAndBytes(map, true), kStatusObjectIsNotInitialized);
    EXPECT_EQ(info.WriteStartAddressFields(map, true), kStatusObjectIsNotInitialized);
    EXPECT_TRUE(map.IsEmpty());
  }
}

TEST_F(MemoryRegionTest, APrivateAllocationCarriesItsStringsAndBytes) {
  const uint64_t base = child_->privateAddress();
  // 100 bytes into the first page, so the region base has to be rounded down to `base` for the
  // checks below to hold.
  const uint64_t address = base + 100;
  MemoryRegionInfo info(process_, address);
  // The object works on its own duplicate of the handle.
  ASSERT_TRUE(winemu::CloseHandle(process_));
  // Cleared so that TearDown does not close the same handle value a second time.
  process_ = nullptr;
  ASSERT_EQ(info.status, kStatusSuccess);
  EXPECT_EQ(info.allocationRegions, std::vector<uint64_t>{base});
  EXPECT_EQ(info.mappedPath, u"Unbacked");

  Quorvel::QuorvelMap map;
  ASSERT_EQ(info.WriteRegionFields(map, true), kStatusSuccess);
  EXPECT_EQ(U64(map, "region_base"), base);
  EXPECT_EQ(U64(map, "allocation_base"), base);
  EXPECT_EQ(Text(map, "allocation_protection"), "RW-");
  EXPECT_EQ(U64(map, "region_size"), tktest::kMemoryChildPrivateSize);
  EXPECT_EQ(Text(map, "region_state"), "COMMIT");
  EXPECT_EQ(Text(map, "region_protection"), "RW-");
  EXPECT_EQ(Text(map, "allocation_type"), "PRIVATE");
  EXPECT_EQ(U64(map, "allocation_size"), tktest::kMemoryChildPrivateSize);
  // "Unbacked" stays in the object: the region fields leave the path out for private memory, while
  // the start-address fields do write that word as the module.
  EXPECT_FALSE(map.HasKey("mapped_path"));
  // The pattern holds no printable byte: the known string is the only one.
  EXPECT_EQ(StringsOf(map), std::vector<std::string>{tktest::kMemoryChildKnownString});
  // Starts as the opposite of the expected value, so the check passes only if the read really
  // stored false.
  bool detected = true;
  ASSERT_EQ(map.GetBool("memory_pe_detected", detected), kStatusSuccess);
  EXPECT_FALSE(detected);
  EXPECT_FALSE(map.HasKey("memory_pe"));
  // The expected content is the seed 1 pattern with the known string laid over it. The length is
  // sizeof minus 1 to leave out the terminating NUL; replacing exactly as many bytes as are
  // inserted keeps the size and all later offsets unchanged.
  std::string expected = PatternBytes(0, tktest::kMemoryChildPrivateSize, 1);
  expected.replace(tktest::kMemoryChildKnownOffset, sizeof(tktest::kMemoryChildKnownString) - 1,
                   tktest::kMemoryChildKnownString);
  EXPECT_EQ(Bytes(map), expected);
  EXPECT_EQ(U64(map, "bytes_address"), base);
  EXPECT_EQ(U64(map, "bytes_allocation_offset"), 0u);
}

TEST_F(MemoryRegionTest, TheRegionStartsAtTheAddressesPageAndTheBytesAtTheAllocation) {
  const uint64_t base = child_->privateAddress();
  // 5000 rounds down to the page at 4096, and the region runs from there to the end of the
  // allocation, 4096 bytes. The bytes do not follow the region: an allocation this small is taken
  // whole, so they start at `base`, one page before the region.
  MemoryRegionInfo info(process_, base + 5000);
  ASSERT_EQ(info.status, kStatusSuccess);
  Quorvel::QuorvelMap map;
  ASSERT_EQ(info.WriteRegionFields(map, false), kStatusSuccess);
  EXPECT_EQ(U64(map, "region_base"), base + 4096);
  EXPECT_EQ(U64(map, "region_size"), 4096u);
  EXPECT_EQ(U64(map, "allocation_size"), tktest::kMemoryChildPrivateSize);
  EXPECT_EQ(U64(map, "bytes_address"), base);
  EXPECT_EQ(Bytes(map).size(), tktest::kMemoryChildPrivateSize);
}

TEST_F(MemoryRegionTest, ImageMemoryNamesItsFileAndCarriesNoStringsOrBytes) {
  MemoryRegionInfo info(process_, child_->codeAddress());
  ASSERT_EQ(info.status, kStatusSuccess);
  Quorvel::QuorvelMap map;
  // Having no bytes is a success for image memory, unlike for free memory, where the same call
  // ends in a failure status.
  ASSERT_EQ(info.WriteRegionFields(map, true), kStatusSuccess);
  EXPECT_EQ(Text(map, "allocation_type"), "IMAGE");
  EXPECT_EQ(Text(map, "region_state"), "COMMIT");
  EXPECT_EQ(Text(map, "region_protection"), "R-X");
  WString dos;
  ASSERT_TRUE(winemu::LinuxPathToDos(child_->executable(), &dos));
  std::string path;
  ASSERT_EQ(map.GetString("mapped_path", path), kStatusSuccess);
  // The comparison uses the wide form, which is what LinuxPathToDos yields; the narrow text read
  // above only labels a failure.
  WString mapped;
  ASSERT_EQ(map.GetWideString("mapped_path", mapped), kStatusSuccess);
  EXPECT_EQ(mapped, dos) << path;
  for (const char* key : {"strings", "memory_pe_detected", "memory_pe", "bytes", "bytes_address",
                          "bytes_allocation_offset"}) {
    EXPECT_FALSE(map.HasKey(key)) << key;
  }
}

TEST_F(MemoryRegionTest, FreeMemoryIsDescribedButHasNoBytes) {
  // Zero means the child found no free address to offer; without this check the constructor would
  // refuse the address and the test would fail for an unrelated reason.
  const uint64_t hole = child_->FreeAddress();
  ASSERT_NE(hole, 0u);
  MemoryRegionInfo info(process_, hole);
  ASSERT_EQ(info.status, kStatusSuccess);
  EXPECT_TRUE(info.allocationRegions.empty());
  Quorvel::QuorvelMap map;
  // The window of a free region is empty, and an empty read of it fails.
  EXPECT_EQ(info.WriteRegionFields(map, true), kStatusExternalFailure);
  // The failure comes from the bytes, the last step, so the fields written before it stay in the
  // map and are still checked here.
  EXPECT_EQ(U64(map, "region_base"), hole);
  EXPECT_EQ(U64(map, "allocation_base"), 0u);
  EXPECT_EQ(Text(map, "region_state"), "FREE");
  // Three blanks, one for each letter of a text such as "RW-": free memory has no allocation and
  // thus no protection to name.
  EXPECT_EQ(Text(map, "allocation_protection"), "   ");
  EXPECT_EQ(Text(map, "allocation_type"), "");
  EXPECT_EQ(Text(map, "mapped_path"), "");
  EXPECT_FALSE(map.HasKey("allocation_size"));
  EXPECT_FALSE(map.HasKey("strings"));
  bool detected = true;
  // The key is present with the value false, so a reader can tell "looked and found nothing" from
  // image memory, where it is absent.
  ASSERT_EQ(map.GetBool("memory_pe_detected", detected), kStatusSuccess);
  EXPECT_FALSE(detected);
  EXPECT_FALSE(map.HasKey("bytes"));
  EXPECT_FALSE(map.HasKey("bytes_address"));
}

TEST_F(MemoryRegionTest, StartAddressFieldsUnderEitherName) {
  const uint64_t base = child_->privateAddress();
  MemoryRegionInfo data(process_, base + 100);
  MemoryRegionInfo code(process_, child_->codeAddress());
  ASSERT_EQ(data.status, kStatusSuccess);
  ASSERT_EQ(code.status, kStatusSuccess);
  // The flag picks the key names: true writes "start_address" and its companions, false the same
  // facts under "original_start_address". Both go into one map to show that neither call disturbs
  // the other's keys.
  Quorvel::QuorvelMap ext;
  ASSERT_EQ(code.WriteStartAddressFields(ext, true), kStatusSuccess);
  ASSERT_EQ(data.WriteStartAddressFields(ext, false), kStatusSuccess);
  EXPECT_EQ(U64(ext, "start_address"), child_->codeAddress());
  // The test does not know where the code's allocation begins, so the expected offset is derived
  // from the base the object itself found. The private address below has a known base and is
  // checked against the plain number 100.
  EXPECT_EQ(U64(ext, "start_address_allocation_offset"),
            child_->codeAddress() - reinterpret_cast<uintptr_t>(code.basicInfo.AllocationBase));
  WString module;
  ASSERT_EQ(ext.GetWideString("start_address_module", module), kStatusSuccess);
  WString dos;
  ASSERT_TRUE(winemu::LinuxPathToDos(child_->executable(), &dos));
  EXPECT_EQ(module, dos);
  EXPECT_EQ(U64(ext, "original_start_address"), base + 100);
  EXPECT_EQ(U64(ext, "original_start_address_allocation_offset"), 100u);
  EXPECT_EQ(Text(ext, "original_start_address_module"), "Unbacked");
}

// A 12 MiB allocation: each address's region runs from its page to the
// allocation's end, so the window is found from the address or 2 MiB before
// it, and is taken from the bytes read for the allocation.
TEST_F(MemoryRegionTest, ALargeAllocationCarriesFourMiBAroundTheAddress) {
  const uint64_t size = 12 * kMiB;
  const uint64_t base = child_->Allocate(size, 7);
  ASSERT_NE(base, 0u);
  struct Case {
    uint64_t offset;  // of the address
    uint64_t window;  // offset of the window
  };
  // In the third row a window starting 2 MiB before the address would begin at 8 MiB + 123 and run
  // 123 bytes past the 12 MiB end, so it is expected at 8 MiB, the last start that leaves room for
  // 4 MiB.
  const Case cases[] = {
      {1 * kMiB, 1 * kMiB},         // 11 MiB follow: the window starts at the address
      {10 * kMiB, 8 * kMiB},        // 2 MiB follow: 2 MiB before the address
      {10 * kMiB + 123, 8 * kMiB},  // ends with the allocation
      {0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    MemoryRegionInfo info(process_, base + c.offset);
    ASSERT_EQ(info.status, kStatusSuccess);
    Quorvel::QuorvelMap map;
    // Called directly rather than through WriteRegionFields, as only the placement and content of
    // the bytes matter here.
    ASSERT_EQ(info.WritePeAndBytes(map, false), kStatusSuccess);
    EXPECT_EQ(U64(map, "bytes_allocation_offset"), c.window);
    EXPECT_EQ(U64(map, "bytes_address"), base + c.window);
    const std::string bytes = Bytes(map);
    ASSERT_EQ(bytes.size(), MemoryRegionInfo::kBytesWindowLimit);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 4 MiB strings on a mismatch.
    EXPECT_TRUE(bytes == PatternBytes(c.window, MemoryRegionInfo::kBytesWindowLimit, 7));
  }
}

// Past the 32 MiB read of the allocation: the window near the end is read
// again (its bytes are the allocation's, not zeros), and a region larger
// than 32 MiB is not scanned for strings.
TEST_F(MemoryRegionTest, BeyondTheAllocationReadTheWindowIsReadAgain) {
  // 32 MiB + 4 MiB. With a 4 MiB window at the end, the window starts exactly at 32 MiB, so not
  // one of its bytes is covered by the first read.
  const uint64_t size = MemoryRegionInfo::kAllocationReadLimit + 4 * kMiB;
  const uint64_t base = child_->Allocate(size, 3);
  ASSERT_NE(base, 0u);
  // Put 64 bytes before the end, so it lies inside the last page and inside the window, where it
  // can be found again at a known place.
  ASSERT_TRUE(child_->Put(base + size - 64, "text-in-a-region-beyond-the-scan-limit"));
  MemoryRegionInfo info(process_, base + size - 4096);
  ASSERT_EQ(info.status, kStatusSuccess);
  Quorvel::QuorvelMap map;
  ASSERT_EQ(info.WriteRegionFields(map, false), kStatusSuccess);
  EXPECT_EQ(U64(map, "allocation_size"), size);
  EXPECT_FALSE(map.HasKey("strings"));
  const uint64_t window = size - MemoryRegionInfo::kBytesWindowLimit;
  EXPECT_EQ(U64(map, "bytes_allocation_offset"), window);
  const std::string bytes = Bytes(map);
  ASSERT_EQ(bytes.size(), MemoryRegionInfo::kBytesWindowLimit);
  // Window and allocation end together, so the last 64 bytes of one are the last 64 of the other;
  // 38 is the length of the text.
  EXPECT_EQ(bytes.substr(bytes.size() - 64, 38), "text-in-a-region-beyond-the-scan-limit");
  // Just the first MiB is compared with the pattern, which stays clear of the text written over it
  // near the end.
  EXPECT_TRUE(bytes.substr(0, 1 * kMiB) == PatternBytes(window, 1 * kMiB, 3));
}

TEST_F(MemoryRegionTest, StringsLongerThan512BytesAreLeftOut) {
  const uint64_t base = child_->Allocate(3 * 4096, 5);
  ASSERT_NE(base, 0u);
  // The boundary pair: 512 letters must be kept, 513 must be dropped as a whole. If the longer one
  // were shortened instead, a run of 'l' would appear as an additional entry.
  const std::string longest(PlatformProcesses::kMaxRegionString, 'k');
  const std::string longer(PlatformProcesses::kMaxRegionString + 1, 'l');
  ASSERT_TRUE(child_->Put(base + 10, longest));
  ASSERT_TRUE(child_->Put(base + 4096 + 10, longer));
  // Lies behind the overlong string, so its presence shows that the scan goes on after leaving one
  // out.
  ASSERT_TRUE(child_->Put(base + 2 * 4096 + 10, "short-one"));
  MemoryRegionInfo info(process_, base);
  ASSERT_EQ(info.status, kStatusSuccess);
  Quorvel::QuorvelMap map;
  ASSERT_EQ(info.WriteRegionFields(map, false), kStatusSuccess);
  EXPECT_EQ(StringsOf(map), (std::vector<std::string>{longest, "short-one"}));
}

// 10000 different strings of 500 bytes (5000000 bytes) are cut from the
// middle to at most 4 MiB: 806 rounds of two strings.
TEST_F(MemoryRegionTest, TheStringListIsCutToFourMiB) {
  const uint64_t count = 10000;
  const uint64_t length = 500;
  const uint64_t base = child_->AllocateStrings(5 * kMiB, count, length);
  ASSERT_NE(base, 0u);
  MemoryRegionInfo info(process_, base);
  ASSERT_EQ(info.status, kStatusSuccess);
  Quorvel::QuorvelMap map;
  ASSERT_EQ(info.WriteRegionFields(map, false), kStatusSuccess);
  const std::vector<std::string> strings = StringsOf(map);
  ASSERT_EQ(strings.size(), count - 2 * 806);
  uint64_t total = 0;
  for (const std::string& s : strings) total += s.size();
  // The excess is 5000000 - 4194304 = 805696 bytes and a round removes 1000. After 805 rounds
  // 4195000 would remain, still too much; round 806 leaves 4194000.
  EXPECT_EQ(total, 4194000u);
  EXPECT_LE(total, Alerts::kStringListLimit);
  EXPECT_EQ(strings.front().substr(0, 3), "s0-");
  // The cut starts at position 5000 and moves 806 places each way, removing 4194 to 5805. The
  // strings on both sides of the gap therefore become neighbours at positions 4193 and 4194.
  EXPECT_EQ(strings[4193].substr(0, 6), "s4193-");
  EXPECT_EQ(strings[4194].substr(0, 6), "s5806-");
  EXPECT_EQ(strings.back().substr(0, 6), "s9999-");
}

// An image copied into private memory, as a loader of its own would leave
// it, against the facts an independent reader found in the same file.
class MemoryRegionImageTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    const std::string fixture = std::string(TK_PE_FIXTURE_DIR) + "/fixture_x64.dll";
    std::ifstream expected(fixture + ".expected");
    // A skip leaves SetUp at once, before the child exists; TearDown still runs and finds a null
    // handle and an empty pointer.
    if (!expected) GTEST_SKIP() << "PE fixtures not built";
    std::string line;
    while (std::getline(expected, line)) {
      // The prefix is 8 characters long with its tab, so substr(8) is the bare hash. Without such
      // a line the member stays empty, which the test checks first.
      if (line.rfind("imphash\t", 0) == 0) imphash_ = line.substr(8);
    }
    child_ = std::make_unique<tktest::MemoryChild>(TK_MEMORY_CHILD_PATH);
    ASSERT_TRUE(child_->ok());
    process_ = winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ,
                                   false, child_->pid());
    ASSERT_NE(process_, nullptr);
    image_ = child_->Load(fixture);
    ASSERT_NE(image_, 0u);
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: handle, child, then the sandbox.
    if (process_ != nullptr) winemu::CloseHandle(process_);
    child_.reset();
    SandboxFixture::TearDown();
  }

  // The files the writer left in the sandbox (its copies must be gone).
  size_t FilesLeft() const {
    size_t count = 0;
    std::error_code ec;
    // With the error code argument, a root that cannot be opened does not throw here.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_, ec)) {
      // rfind from position 0 can match only at the very start, which makes it a prefix test.
      if (entry.is_regular_file() && entry.path().filename().string().rfind("memory-pe-", 0) == 0) {
        ++count;
      }
    }
    return count;
  }

  std::unique_ptr<tktest::MemoryChild> child_;
  winemu::HANDLE process_ = nullptr;
  uint64_t image_ = 0;
  std::string imphash_;
};

TEST_F(MemoryRegionImageTest, AnImageIsDetectedWithItsImportHashSignatureAndVersion) {
  ASSERT_FALSE(imphash_.empty());
  // An address inside the image's first page rather than its first byte: the image must be
  // recognised from the start of the allocation, not from the address given.
  MemoryRegionInfo info(process_, image_ + 64);
  ASSERT_EQ(info.status, kStatusSuccess);

  Quorvel::QuorvelMap plain;
  ASSERT_EQ(info.WriteRegionFields(plain, false), kStatusSuccess);
  bool detected = false;
  ASSERT_EQ(plain.GetBool("memory_pe_detected", detected), kStatusSuccess);
  EXPECT_TRUE(detected);
  Quorvel::QuorvelMap pe;
  ASSERT_EQ(plain.GetMap("memory_pe", pe), kStatusSuccess);
  EXPECT_EQ(Text(pe, "imphash"), imphash_);
  // Without the signature switch: no signature and no version entries.
  EXPECT_FALSE(pe.HasKey("Ext"));
  EXPECT_FALSE(pe.HasKey("file_version"));

  Quorvel::QuorvelMap signed_part;
  // The same object writes a second time, now with the signature switch, so the first call must
  // not have used up what it had read.
  ASSERT_EQ(info.WriteRegionFields(signed_part, true), kStatusSuccess);
  ASSERT_EQ(signed_part.GetMap("memory_pe", pe), kStatusSuccess);
  EXPECT_EQ(Text(pe, "imphash"), imphash_);
  EXPECT_EQ(Text(pe, "description"), "Fixture library");
  EXPECT_EQ(Text(pe, "file_version"), "1.2.3.4");
  EXPECT_EQ(Text(pe, "original_file_name"), "fixture.dll");
  EXPECT_EQ(Text(pe, "product"), "Provbibliotek");
  Quorvel::QuorvelMap signer;
  ASSERT_EQ(pe.GetMapByPath("Ext.code_signature[0]", signer), kStatusSuccess);
  // True at first, so that the expected false has to come from the map.
  bool exists = true;
  ASSERT_EQ(signer.GetBool("exists", exists), kStatusSuccess);
  EXPECT_FALSE(exists) << "the fixture is not signed";
  EXPECT_FALSE(Text(signer, "status").empty());
  // The bytes still follow, and the copy made for the verifier is gone.
  EXPECT_EQ(U64(signed_part, "bytes_address"), image_);
  EXPECT_EQ(FilesLeft(), 0u);
}

TEST(MemoryRegionLimits, TheLimitsOfOneRegion) {
  // The numbers are written out on purpose: the other tests use the constants by name and would
  // follow a changed limit without failing.
  EXPECT_EQ(MemoryRegionInfo::kMaxAllocationRegions, 25000u);
  EXPECT_EQ(MemoryRegionInfo::kAllocationReadLimit, 33554432u);
  EXPECT_EQ(PlatformProcesses::kStringRegionLimit, 33554432u);
  EXPECT_EQ(MemoryRegionInfo::kBytesWindowLimit, 4194304u);
  EXPECT_EQ(Alerts::kStringListLimit, 4194304u);
  EXPECT_EQ(PlatformProcesses::kMaxRegionString, 512u);
}

TEST(MemoryRegionWindow, WhereTheBytesWindowLies) {
  // Just a number: the computation reads no memory, so nothing has to exist at this address.
  const uint64_t b = 0x7f0000000000;
  struct Case {
    const char* name;
    uint64_t allocationSize;
    uint64_t address;
    uint64_t regionBase;
    uint64_t regionSize;
    Window window;
  };
  // Rows worth tracing: at 15 MiB, starting 2 MiB earlier would end at 17 of 16 MiB, so the window
  // moves back to 12. The 5 MiB region covers 4 to 9 MiB and leaves 2 MiB after the address at 7,
  // so the window ends at 9 and starts at 5. In the last row the region ends at 3 MiB, which would
  // put the start 1 MiB below the base; it is raised to the base.
  const Case cases[] = {
      {"a small allocation is taken whole", 8192, b + 5000, b + 4096, 4096, {b, 8192}},
      {"4 MiB exactly is still whole", 4 * kMiB, b + 3 * kMiB, b, 4 * kMiB, {b, 4 * kMiB}},
      {"a small region 10 MiB into 16 MiB: 2 MiB before the address",
       16 * kMiB,
       b + 10 * kMiB,
       b + 10 * kMiB,
       64 * 1024,
       {b + 8 * kMiB, 4 * kMiB}},
      {"a small region 1 MiB into 16 MiB: from the base",
       16 * kMiB,
       b + 1 * kMiB,
       b + 1 * kMiB,
       64 * 1024,
       {b, 4 * kMiB}},
      {"exactly 2 MiB past the base: from the base",
       16 * kMiB,
       b + 2 * kMiB,
       b + 2 * kMiB,
       4096,
       {b, 4 * kMiB}},
      {"a small region near the end: moved back to end with the allocation",
       16 * kMiB,
       b + 15 * kMiB,
       b + 15 * kMiB,
       4096,
       {b + 12 * kMiB, 4 * kMiB}},
      {"a large region with room after the address",
       16 * kMiB,
       b + 3 * kMiB,
       b,
       16 * kMiB,
       {b + 3 * kMiB, 4 * kMiB}},
      {"a large region ending soon after the address: ends with the region",
       16 * kMiB,
       b + 7 * kMiB,
       b + 4 * kMiB,
       5 * kMiB,
       {b + 5 * kMiB, 4 * kMiB}},
      {"a window that would start below the base starts at it",
       16 * kMiB,
       b + 1 * kMiB,
       b - 1 * kMiB,
       4 * kMiB,
       {b, 4 * kMiB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Window got = MemoryRegionInfo::ComputeBytesWindow(b, c.allocationSize, c.address,
                                                            c.regionBase, c.regionSize);
    EXPECT_EQ(got.start, c.window.start);
    EXPECT_EQ(got.length, c.window.length);
  }
}

}  // namespace
