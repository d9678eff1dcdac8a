#include "events/introspection/module_exports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "events/sources/call_stack_fields.h"
#include "fileinfo/pe/pe_symbolicator.h"
#include "winemu/base/clock.h"

namespace {

namespace fs = std::filesystem;

#ifdef TK_PE_FIXTURE_DIR
const fs::path kFixture = fs::path(TK_PE_FIXTURE_DIR) / "fixture_x64.dll";
#else
const fs::path kFixture;
#endif

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

WString DrivePath(const fs::path& path) {
  WString out = u"Z:";
  for (char c : path.string()) out.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return out;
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

}  // namespace
