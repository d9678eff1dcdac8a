/*
 * Checks how NameRegion names addresses with and without a recorded region, and how
 * ExtractSymbolName splits a symbol text. The region tests share the process-wide memory map and
 * export symbol cache, which the fixture empties around each test. The image test copies a built
 * PE file to a temporary directory, registers it as a module and compares the names with the
 * export offsets that a separate symbolicator reads from the same bytes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "eventlib/process_event.h"
#include "events/api/api_event_builder.h"
#include "events/etw/etw_context.h"
#include "events/process_view/module_exports.h"
#include "events/process_view/process_address_map.h"
#include "fileinfo/pe/pe_symbolicator.h"
#include "testing/pe_fixture.h"

namespace {

namespace fs = std::filesystem;

// May be empty or name a missing file when no fixtures were built; the image test then skips
// itself.
const fs::path kFixture = tktest::PeFixture("fixture_x64.dll");

constexpr uint64_t kKey = 0x5151;
constexpr uint64_t kPeb = 0x7FF6A000ull;

// Gives a Unix path the drive form that a region's Path carries: "/tmp/a.dll" becomes
// "Z:\tmp\a.dll".
WString DrivePath(const fs::path& path) {
  WString out = u"Z:";
  for (char c : path.string()) out.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return out;
}

std::string Narrow(const WString& text) { return {text.begin(), text.end()}; }

// A zero argument leaves the field absent instead of storing 0, so the Has... checks of the code
// under test are exercised as well.
std::shared_ptr<ProcessEvent> Process(uint64_t peb, uint64_t hint) {
  auto process = std::make_shared<ProcessEvent>(true);
  if (peb != 0) process->SetPebBaseAddress(peb);
  if (hint != 0) process->SetProcessStartupInfoLocationHint(hint);
  return process;
}

class RegionNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cached system information is filled before any lookup, and a failure stops the test
    // here.
    ASSERT_EQ(ETW::FillCachedSystemInfo(), kStatusSuccess);
    MemoryMap::Reset();
    EventsUtils::ClearExportSymbolCacheForTesting();
  }
  void TearDown() override {
    MemoryMap::Reset();
    // Symbols of the copied module must not outlive the file, which is deleted next.
    EventsUtils::ClearExportSymbolCacheForTesting();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Name(uint64_t address, const std::shared_ptr<ProcessEvent>& process,
                   bool exact = false) {
    // The starting text shows that a name was really written, and the address comparison shows
    // that the returned reference is the caller's own string.
    WString name = u"kept";
    const WString& returned = ApiEventBuilder::NameRegion(name, kKey, address, process, exact);
    EXPECT_EQ(&returned, &name);
    return Narrow(name);
  }
  fs::path dir_;
};

TEST_F(RegionNamesTest, AddressesNoRegionRecordsAreNamedByTheirPlaceInTheProcess) {
  const auto with_peb = Process(kPeb, 0);
  struct Case {
    uint64_t address;
    std::shared_ptr<ProcessEvent> process;
    const char* name;
  };
  // The rows sit on both sides of each boundary: the PEB ends after 2048 bytes, the 32-bit PEB
  // covers 4096 to 6143, and the hint's span is 0x3000000 bytes for the low hint 0x20000 but
  // 0x1000000 for 0x180000000.
  const Case cases[] = {
      {0, with_peb, "NULL"},
      {0, nullptr, "NULL"},
      {0x1000, with_peb, "NULL_PAGE"},
      {0xFFFF, with_peb, "NULL_PAGE"},
      {0x1000, nullptr, "Data"},
      {kPeb, with_peb, "PEB"},
      {kPeb + 2047, with_peb, "PEB"},
      {kPeb + 2048, with_peb, "Data"},
      {kPeb + 4096, with_peb, "PEB32"},
      {kPeb + 4100, with_peb, "PEB32"},
      {kPeb + 6143, with_peb, "PEB32"},
      {kPeb + 6144, with_peb, "Data"},
      {kPeb - 1, with_peb, "Data"},
      {0x20000, Process(0, 0x20000), "ProcessStartupInfo"},
      {0x20000 + 0x2FFFFFF, Process(0, 0x20000), "ProcessStartupInfo"},
      {0x20000 + 0x3000000, Process(0, 0x20000), "Data"},
      {0x180000000ull + 0xFFFFFF, Process(0, 0x180000000ull), "ProcessStartupInfo"},
      {0x180000000ull + 0x1000000, Process(0, 0x180000000ull), "Data"},
      {0x17FFFFFFFull, Process(0, 0x180000000ull), "Data"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Name(c.address, c.process), c.name) << std::hex << c.address;
  }
}

TEST_F(RegionNamesTest, ImageAddressesReadAsModuleAndExportOtherMemoryAsUnbacked) {
  if (kFixture.empty() || !fs::exists(kFixture)) GTEST_SKIP() << "no PE fixtures were built";
  // The process id and the test name keep runs that happen at the same time out of each other's
  // directory.
  dir_ =
      fs::temp_directory_path() / ("region-names-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "System32");
  fs::copy_file(kFixture, dir_ / "System32" / "fixture.dll");
  std::ifstream in(kFixture, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
  PeSymbolicator reference;
  ASSERT_EQ(reference.Load(bytes.data(), bytes.size()), kStatusSuccess);
  // Zero stands for "not found"; the assertion after the loop stops the test if the fixture has no
  // export of that name.
  uint32_t alpha = 0;
  for (const auto& symbol : reference.Symbols) {
    if (symbol.name == "Alpha") alpha = symbol.rva;
  }
  ASSERT_NE(alpha, 0u);

  constexpr uint64_t kImage = 0x10000000;
  auto module = std::make_shared<MemoryRegion>();
  module->Base = kImage;
  // Must exceed the offset of Alpha plus 0x10, or the addresses below would fall outside the
  // recorded module.
  module->Size = 0x100000;
  module->IsImage = true;
  module->Name = u"fixture.dll";
  module->Path = DrivePath(dir_ / "System32" / "fixture.dll");
  ASSERT_EQ(MemoryMap::AddRegion(kKey, module), kStatusSuccess);
  auto unbacked = std::make_shared<MemoryRegion>();
  unbacked->Base = 0x20000000;
  unbacked->Size = 0x1000;
  unbacked->Protection = "RWX";
  unbacked->Name = u"Unbacked";
  ASSERT_EQ(MemoryMap::AddRegion(kKey, unbacked), kStatusSuccess);

  const auto process = Process(kPeb, 0);
  EXPECT_EQ(Name(kImage + alpha, process), "fixture.dll!Alpha");
  EXPECT_EQ(Name(kImage + alpha, process, true), "fixture.dll!Alpha");
  EXPECT_EQ(Name(kImage + alpha + 0x10, process), "fixture.dll!Alpha+0x10");
  // With exact symbols requested, 0x10 bytes past the export is no longer named by it, and the
  // module name stands alone.
  EXPECT_EQ(Name(kImage + alpha + 0x10, process, true), "fixture.dll");
  EXPECT_EQ(Name(0x20000010, process), "Unbacked");
  // A recorded region is named without the process event, so a null one changes nothing.
  EXPECT_EQ(Name(0x20000010, nullptr), "Unbacked");
}

TEST(ExtractSymbolNameTest, TakesTheTextBetweenTheModuleAndTheOffset) {
  struct Case {
    const char16_t* text;
    NimboStatus status;
    const char16_t* name;
  };
  // The failing rows expect "kept", which shows that the output is untouched on failure. With two
  // "+" signs the first one ends the name.
  const Case cases[] = {
      {u"kernel32.dll!ReadProcessMemory+0x10", kStatusSuccess, u"ReadProcessMemory"},
      {u"C:\\x\\a.dll!F+0x1", kStatusSuccess, u"F"},
      {u"a.dll!F+0x1+0x2", kStatusSuccess, u"F"},
      {u"ntdll.dll!NtReadVirtualMemory", kStatusNotSupported, u"kept"},
      {u"ntdll.dll!+0x10", kStatusDataSizeIsIncorrect, u"kept"},
      {u"a+0x10!F", kStatusDataSizeIsIncorrect, u"kept"},
      {u"ntdll.dll+0x10", kStatusInvalidFormat, u"kept"},
      {u"", kStatusInvalidFormat, u"kept"},
  };
  for (const Case& c : cases) {
    WString name = u"kept";
    EXPECT_EQ(ApiEventBuilder::ExtractSymbolName(c.text, name), c.status) << Narrow(c.text);
    EXPECT_EQ(name, WString(c.name)) << Narrow(c.text);
  }
}

}  // namespace
