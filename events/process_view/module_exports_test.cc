#include "events/process_view/module_exports.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "events/sources/call_stack_fields.h"
#include "fileinfo/pe/pe_symbolicator.h"
#include "testing/forked_child.h"
#include "testing/pe_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_mapping.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFixture = tktest::PeFixture("fixture_x64.dll");

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

WString DrivePath(const fs::path& path) {
  WString out = u"Z:";
  for (char c : path.string()) out.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return out;
}

uint32_t U32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// The image with `gap` zero bytes before the raw data of the section that
// holds its export table (and of every section after it): the table lies
// `gap` bytes further into the file, its offsets in the image unchanged.
std::vector<uint8_t> WithGapBeforeExports(std::vector<uint8_t> image, uint32_t gap) {
  const uint32_t pe = U32(image, 0x3c);
  const uint16_t sections = static_cast<uint16_t>(image[pe + 6] | image[pe + 7] << 8);
  const uint16_t optional = static_cast<uint16_t>(image[pe + 20] | image[pe + 21] << 8);
  const size_t table = pe + 24 + optional;
  const uint32_t exports = U32(image, pe + 24 + 112);
  uint32_t split = 0;
  for (size_t i = 0; i < sections; ++i) {
    const size_t at = table + 40 * i;
    const uint32_t start = U32(image, at + 12);
    if (exports >= start && exports < start + U32(image, at + 8)) split = U32(image, at + 20);
  }
  EXPECT_NE(split, 0u);
  for (size_t i = 0; i < sections; ++i) {
    const size_t at = table + 40 * i + 20;
    const uint32_t raw = U32(image, at);
    if (raw >= split) {
      const uint32_t moved = raw + gap;
      std::memcpy(image.data() + at, &moved, 4);
    }
  }
  image.insert(image.begin() + split, gap, 0);
  return image;
}

class ExportSymbolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kFixture.empty() || !fs::exists(kFixture)) GTEST_SKIP() << "no PE fixtures were built";
    dir_ = fs::temp_directory_path() /
           ("mm-exports-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    EventsUtils::ClearExportSymbolCacheForTesting();
    // The export offsets as the parser reads them from the file itself.
    const std::vector<uint8_t> bytes = ReadBytes(kFixture);
    ASSERT_EQ(reference_.Load(bytes.data(), bytes.size()), kStatusSuccess);
  }
  void TearDown() override {
    winemu::SetReadOnlyMapHookForTesting(nullptr);
    EventsUtils::ClearExportSymbolCacheForTesting();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  uint32_t OffsetOf(const std::string& name) const {
    for (const auto& symbol : reference_.Symbols) {
      if (symbol.name == name) return symbol.rva;
    }
    ADD_FAILURE() << name;
    return 0;
  }

  fs::path dir_;
  PeSymbolicator reference_;
};

TEST_F(ExportSymbolsTest, FramesReadAsModuleExportAndDistance) {
  fs::copy_file(kFixture, dir_ / "ntdll.dll");
  fs::copy_file(kFixture, dir_ / "other.dll");
  const WString ntdll = DrivePath(dir_ / "ntdll.dll");
  const WString other = DrivePath(dir_ / "other.dll");
  const uint32_t zw = OffsetOf("ZwQueryFixture");
  const uint32_t alpha = OffsetOf("Alpha");
  struct Case {
    WString path;
    uint32_t offset;
    bool resolve;
    bool required;
    NimboStatus status;
    WString text;
  };
  const Case cases[] = {
      {ntdll, zw + 0x10, true, false, kStatusSuccess, ntdll + u"!NtQueryFixture+0x10"},
      {ntdll, zw, true, false, kStatusSuccess, ntdll + u"!NtQueryFixture"},
      {other, zw, true, false, kStatusSuccess, other + u"!ZwQueryFixture"},
      {other, alpha, true, true, kStatusSuccess, other + u"!Alpha"},
      {other, alpha + 1, true, true, kStatusNotFound, u"kept"},
      {other, 0x1a2b, false, false, kStatusWarningNotFound, other + u"+0x1a2b"},
      {other, 0x7FFFFFFF, true, false, kStatusWarningNotFound, other + u"+0x7fffffff"},
      {DrivePath(dir_ / "missing.dll"), 0x10, true, false, kStatusWarningNotFound,
       DrivePath(dir_ / "missing.dll") + u"+0x10"},
  };
  for (const Case& c : cases) {
    WString text = u"kept";
    EXPECT_EQ(EventsUtils::SymbolizeAddress(c.path, c.offset, c.resolve, text, c.required),
              c.status)
        << std::hex << c.offset;
    EXPECT_EQ(text, c.text) << std::hex << c.offset;
  }
}

TEST_F(ExportSymbolsTest, ParsedTablesAreKeptAMinuteAndFailuresHalfASecond) {
  winemu::ScopedManualClock clock;
  const fs::path file = dir_ / "module.dll";
  const WString path = DrivePath(file);
  const uint32_t alpha = OffsetOf("Alpha");
  EventsUtils::ExportSymbol symbol;

  // A missing module is not looked for again for 500 ms.
  EXPECT_EQ(EventsUtils::LookupExportSymbol(path, alpha, symbol), kStatusExternalFailure);
  fs::copy_file(kFixture, file);
  EXPECT_EQ(EventsUtils::LookupExportSymbol(path, alpha, symbol), kStatusExternalFailure);
  clock->Advance(501);
  ASSERT_EQ(EventsUtils::LookupExportSymbol(path, alpha, symbol), kStatusSuccess);
  EXPECT_EQ(symbol.name, "Alpha");
  EXPECT_EQ(symbol.offset, alpha);

  // The file is replaced by one that is no image: the parsed table answers
  // for a minute, then the new write time has the file read again.
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(4096, 'x'); }
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
  clock->Advance(59000);
  EXPECT_EQ(EventsUtils::LookupExportSymbol(path, alpha, symbol), kStatusSuccess);
  clock->Advance(1001);
  EXPECT_NE(EventsUtils::LookupExportSymbol(path, alpha, symbol), kStatusSuccess);

  // An unchanged file keeps its table past the minute.
  const fs::path stable = dir_ / "stable.dll";
  fs::copy_file(kFixture, stable);
  ASSERT_EQ(EventsUtils::LookupExportSymbol(DrivePath(stable), alpha, symbol), kStatusSuccess);
  clock->Advance(120000);
  EXPECT_EQ(EventsUtils::LookupExportSymbol(DrivePath(stable), alpha, symbol), kStatusSuccess);

  // An empty file is refused.
  const fs::path empty = dir_ / "empty.dll";
  std::ofstream(empty).close();
  EXPECT_EQ(EventsUtils::LookupExportSymbol(DrivePath(empty), 0, symbol),
            kStatusDataSizeIsIncorrect);
  EXPECT_EQ(EventsUtils::LookupExportSymbol(u"", 0, symbol), kStatusNotFound);
}

// Another process cuts the module file while it is mapped for its table:
// before the mapping is made (after the file was measured) or while the
// view is read. The lookup fails and keeps no table read from the cut file;
// the file whole again is read as it is.
TEST_F(ExportSymbolsTest, AModuleCutWhileItIsMappedGivesNoTable) {
  winemu::ScopedManualClock clock;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // The export table two pages into the file, past a cut to the first page.
  const std::vector<uint8_t> image =
      WithGapBeforeExports(ReadBytes(kFixture), static_cast<uint32_t>(2 * page));
  ASSERT_GT(image.size(), 2 * page);
  const fs::path file = dir_ / "module.dll";
  const WString path = DrivePath(file);
  const uint32_t alpha = OffsetOf("Alpha");
  auto write_image = [&] {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
  };
  EventsUtils::ExportSymbol symbol;
  write_image();
  ASSERT_EQ(EventsUtils::LookupExportSymbol(path, alpha, symbol), kStatusSuccess);
  EXPECT_EQ(symbol.name, "Alpha");

  struct Case {
    winemu::ReadOnlyMapStep step;
    off_t cut_to;
    NimboStatus status;
  };
  const Case cases[] = {
      // Shorter than measured: no mapping of the old size is made.
      {winemu::ReadOnlyMapStep::kMappingAsked, static_cast<off_t>(page), kStatusExternalFailure},
      {winemu::ReadOnlyMapStep::kMappingAsked, 0, kStatusExternalFailure},
      // Cut under the view: the pages read past the new end are not the file's.
      {winemu::ReadOnlyMapStep::kViewMapped, static_cast<off_t>(page), kStatusIOError},
      {winemu::ReadOnlyMapStep::kViewMapped, static_cast<off_t>(2 * page + 1), kStatusIOError},
      {winemu::ReadOnlyMapStep::kViewMapped, 0, kStatusIOError},
  };
  const std::string linux_path = file.string();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.step) << " " << c.cut_to);
    EventsUtils::ClearExportSymbolCacheForTesting();
    write_image();
    bool cut = false;
    winemu::SetReadOnlyMapHookForTesting([&](winemu::ReadOnlyMapStep step) {
      if (step != c.step || cut) return;
      cut = true;
      auto child = tktest::ForkedChild::Fork(
          [&] { _exit(truncate(linux_path.c_str(), c.cut_to) == 0 ? 0 : 1); });
      const auto exited = child.WaitForExit();
      ASSERT_TRUE(exited.has_value() && WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0);
    });
    symbol = {};
    EXPECT_EQ(EventsUtils::LookupExportSymbol(path, alpha, symbol), c.status);
    winemu::SetReadOnlyMapHookForTesting(nullptr);
    EXPECT_TRUE(cut);
    EXPECT_TRUE(symbol.name.empty());
    // Whole again (and written later), the file gives its table once the
    // failure is forgotten.
    write_image();
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
    clock->Advance(501);
    ASSERT_EQ(EventsUtils::LookupExportSymbol(path, alpha, symbol), kStatusSuccess);
    EXPECT_EQ(symbol.name, "Alpha");
  }
}

}  // namespace
