#include "platform/system/registry/registry_lib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "document/utf/unicode.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"

namespace {

using StringLib::Unicode;
using UnicodeList = std::vector<std::shared_ptr<Unicode>>;

class RegistryLibTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    winemu::ClearApiFaults();
    tktest::SandboxFixture::TearDown();
  }
  // Writes a value below HKLM through the library itself.
  void Put(const char16_t* key_path, const char16_t* name, uint32_t type, const void* data,
           uint32_t size) {
    RegistryLib::ScopedKey key;
    uint32_t disposition = 0;
    ASSERT_EQ(RegistryLib::CreateKey(winemu::HKEY_LOCAL_MACHINE, key_path, key, disposition),
              kStatusSuccess);
    ASSERT_EQ(RegistryLib::SetValue(key.get(), name, type, data, size), kStatusSuccess);
  }
  void PutText(const char16_t* key_path, const char16_t* name, const WString& units) {
    Put(key_path, name, winemu::REG_SZ, units.data(), static_cast<uint32_t>(units.size() * 2));
  }
};

TEST_F(RegistryLibTest, StringReadsStopAtTheFirstNul) {
  PutText(u"SOFTWARE\\Lib", u"Embedded", WString(u"before\0after\0", 13));
  PutText(u"SOFTWARE\\Lib", u"Doubled", WString(u"text\0\0", 6));
  std::string narrow;
  ASSERT_EQ(RegistryLib::GetStringValue("SOFTWARE\\Lib", "Embedded", narrow), kStatusSuccess);
  EXPECT_EQ(narrow, "before");
  WString wide;
  ASSERT_EQ(RegistryLib::GetWideStringValue(u"SOFTWARE\\Lib", u"Embedded", wide), kStatusSuccess);
  EXPECT_EQ(wide, u"before");
  ASSERT_EQ(RegistryLib::GetWideStringValue(u"SOFTWARE\\Lib", u"Doubled", wide), kStatusSuccess);
  EXPECT_EQ(wide, u"text");
}

TEST_F(RegistryLibTest, MissingKeysAndValuesGiveTheirStatuses) {
  const uint32_t seven = 7;
  Put(u"SOFTWARE\\Lib", u"Number", winemu::REG_DWORD, &seven, 4);
  std::string narrow = "untouched";
  WString wide = u"untouched";
  uint32_t number = 99;
  struct Case {
    const char* what;
    NimboStatus got;
    NimboStatus want;
  };
  const Case cases[] = {
      {"narrow, missing key path",
       RegistryLib::GetStringValue("Software\\NoVendor\\NoProduct", "ProductName", narrow),
       kStatusInvalidFile},
      {"narrow, missing value", RegistryLib::GetStringValue("SOFTWARE\\Lib", "Absent", narrow),
       kStatusFailedToGetRegistryValueSize},
      {"narrow, null value name", RegistryLib::GetStringValue("SOFTWARE\\Lib", nullptr, narrow),
       kStatusInvalidParameter},
      {"wide, missing key path",
       RegistryLib::GetWideStringValue(u"Software\\NoVendor\\NoProduct", u"ProductName", wide),
       kStatusInvalidFile},
      {"wide, missing value", RegistryLib::GetWideStringValue(u"SOFTWARE\\Lib", u"Absent", wide),
       kStatusFailedToGetRegistryValueSize},
      {"dword, missing value", RegistryLib::GetDwordValue(u"SOFTWARE\\Lib", u"Absent", number),
       kStatusInvalidFile},
      {"dword, missing key path",
       RegistryLib::GetDwordValue(u"SOFTWARE\\NoVendor\\NoProduct", u"Number", number),
       kStatusInvalidFile},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(narrow, "untouched");
  EXPECT_EQ(wide, u"untouched");
  EXPECT_EQ(number, 99u);
  ASSERT_EQ(RegistryLib::GetDwordValue(u"SOFTWARE\\Lib", u"Number", number), kStatusSuccess);
  EXPECT_EQ(number, 7u);
}

TEST_F(RegistryLibTest, FailuresOfTheRegistryCallsAreRecorded) {
  {
    winemu::ScopedApiFault denied("RegGetValue", "SOFTWARE\\Microsoft\\Cryptography",
                                  winemu::ERROR_ACCESS_DENIED);
    std::string guid;
    EXPECT_EQ(RegistryLib::GetStringValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", guid),
              kStatusFailedToGetRegistryValueSize);
    EXPECT_EQ(Logging::GetThreadSystemStatus(), winemu::ERROR_ACCESS_DENIED);
  }
  {
    winemu::ScopedApiFault root("RegOpenKeyEx", "", winemu::ERROR_ACCESS_DENIED);
    winemu::HKEY key = nullptr;
    EXPECT_EQ(RegistryLib::OpenKey(&key), kStatusFailedToOpenRegistryKey);
    uint32_t number = 0;
    EXPECT_EQ(RegistryLib::GetDwordValue(u"SOFTWARE", u"x", number),
              kStatusFailedToOpenRegistryKey);
  }
  // A value bigger than the buffer the caller offers.
  const uint64_t wide_number = 1;
  Put(u"SOFTWARE\\Lib", u"Wide", winemu::REG_QWORD, &wide_number, 8);
  uint32_t number = 0;
  EXPECT_EQ(RegistryLib::GetDwordValue(u"SOFTWARE\\Lib", u"Wide", number),
            kStatusFailedToGetRegistryValue);
  EXPECT_EQ(Logging::GetThreadSystemStatus(), winemu::ERROR_MORE_DATA);
}

TEST_F(RegistryLibTest, CreateKeyReportsTheDispositionAndSetValueChecksItsArguments) {
  RegistryLib::ScopedKey key;
  uint32_t disposition = 0;
  ASSERT_EQ(
      RegistryLib::CreateKey(winemu::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Lib\\New", key, disposition),
      kStatusSuccess);
  EXPECT_EQ(disposition, winemu::REG_CREATED_NEW_KEY);
  RegistryLib::ScopedKey again;
  ASSERT_EQ(RegistryLib::CreateKey(key.get(), u"", again, disposition), kStatusSuccess);
  EXPECT_EQ(disposition, winemu::REG_OPENED_EXISTING_KEY);
  const uint32_t four = 4;
  EXPECT_EQ(RegistryLib::SetValue(key.get(), u"v", winemu::REG_DWORD, &four, 0),
            kStatusInvalidParameter);
  EXPECT_EQ(RegistryLib::SetValue(key.get(), u"v", winemu::REG_DWORD, nullptr, 4),
            kStatusInvalidParameter);
  EXPECT_EQ(RegistryLib::SetValue(nullptr, u"v", winemu::REG_DWORD, &four, 4),
            kStatusInvalidParameter);
  EXPECT_EQ(RegistryLib::SetValue(key.get(), u"empty", winemu::REG_NONE, nullptr, 0),
            kStatusSuccess);
  RegistryLib::ScopedKey nothing;
  EXPECT_EQ(RegistryLib::CreateKey(nullptr, u"x", nothing, disposition), kStatusInvalidParameter);
  winemu::SetRegistryKeyAccessDenied(winemu::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Lib\\Locked", true);
  EXPECT_EQ(RegistryLib::CreateKey(winemu::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Lib\\Locked", nothing,
                                   disposition),
            kStatusFailedToOpenOrCreateRegistryKey);
  winemu::SetRegistryKeyAccessDenied(winemu::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Lib\\Locked", false);
  winemu::HKEY readonly = nullptr;
  ASSERT_EQ(winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Lib", 0, winemu::KEY_READ,
                                  &readonly),
            winemu::ERROR_SUCCESS);
  EXPECT_EQ(RegistryLib::SetValue(readonly, u"v", winemu::REG_DWORD, &four, 4),
            kStatusFailedToSetRegistryValue);
  winemu::RegCloseKey(readonly);
}

std::vector<WString> Texts(const UnicodeList& list) {
  std::vector<WString> out;
  for (const auto& item : list) out.emplace_back(item->GetWide());
  return out;
}

TEST(MultiStringTest, ParseSplitsAndTolerates) {
  const struct {
    const char* what;
    WString units;
    std::vector<WString> want;
  } cases[] = {
      {"two entries", WString(u"ab\0c\0\0", 6), {u"ab", u"c"}},
      {"no final terminator", WString(u"A\0\0B", 4), {u"A", u"B"}},
      {"empty list", WString(u"\0", 1), {}},
      {"empty entries dropped", WString(u"\0\0x\0\0\0y\0", 8), {u"x", u"y"}},
      {"one unterminated entry", WString(u"solo"), {u"solo"}},
  };
  for (const auto& c : cases) {
    UnicodeList out;
    ASSERT_EQ(RegistryLib::ParseMultiString(out, c.units.data(),
                                            static_cast<uint32_t>(c.units.size() * 2)),
              kStatusSuccess)
        << c.what;
    EXPECT_EQ(Texts(out), c.want) << c.what;
    for (const auto& item : out) EXPECT_EQ(item->Encoding(), 2) << c.what;
  }
  // An odd byte length uses the whole units only: 7 bytes are 3 units.
  const WString units(u"ab\0c", 4);
  UnicodeList odd;
  ASSERT_EQ(RegistryLib::ParseMultiString(odd, units.data(), 7), kStatusSuccess);
  EXPECT_EQ(Texts(odd), (std::vector<WString>{u"ab"}));
}

TEST(MultiStringTest, ParseRefusesBadArguments) {
  const char16_t units[] = u"a";
  UnicodeList out;
  EXPECT_EQ(RegistryLib::ParseMultiString(out, units, 1), kStatusInvalidParameter);
  EXPECT_EQ(RegistryLib::ParseMultiString(out, nullptr, 4), kStatusInvalidParameter);
  UnicodeList holding{std::make_shared<Unicode>(WStringView(u"kept"))};
  EXPECT_EQ(RegistryLib::ParseMultiString(holding, units, 4), kStatusInvalidParameter);
  ASSERT_EQ(holding.size(), 1u);
  EXPECT_EQ(WString(holding[0]->GetWide()), u"kept");
}

TEST(MultiStringTest, BuildGivesTheNeededSizeAndPacks) {
  UnicodeList list{std::make_shared<Unicode>(WStringView(u"ab")),
                   std::make_shared<Unicode>(WStringView(u"c"))};
  uint32_t size = 10;
  uint8_t buffer[16];
  std::memset(buffer, 0xAA, sizeof(buffer));
  EXPECT_EQ(RegistryLib::BuildMultiString(list, buffer, size), kStatusAProvidedBufferIsTooSmall);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(buffer[0], 0xAA) << "nothing written on -117";
  uint32_t no_buffer = 0;
  EXPECT_EQ(RegistryLib::BuildMultiString(list, nullptr, no_buffer),
            kStatusAProvidedBufferIsTooSmall);
  EXPECT_EQ(no_buffer, 12u);
  size = 16;
  ASSERT_EQ(RegistryLib::BuildMultiString(list, buffer, size), kStatusSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 16),
            std::string("a\0b\0\0\0c\0\0\0\0\0\0\0\0\0", 16));

  // Round trip through the parser.
  UnicodeList parsed;
  ASSERT_EQ(RegistryLib::ParseMultiString(parsed, reinterpret_cast<const char16_t*>(buffer), 12),
            kStatusSuccess);
  EXPECT_EQ(Texts(parsed), (std::vector<WString>{u"ab", u"c"}));

  UnicodeList empty;
  uint32_t empty_size = 0;
  EXPECT_EQ(RegistryLib::BuildMultiString(empty, nullptr, empty_size),
            kStatusAProvidedBufferIsTooSmall);
  EXPECT_EQ(empty_size, 2u);

  UnicodeList narrow{std::make_shared<Unicode>(std::string_view("utf8"))};
  uint32_t narrow_size = 64;
  uint8_t big[64];
  EXPECT_EQ(RegistryLib::BuildMultiString(narrow, big, narrow_size), kStatusInvalidType);
  UnicodeList with_null{nullptr};
  EXPECT_EQ(RegistryLib::BuildMultiString(with_null, big, narrow_size), kStatusInvalidType);
}

}  // namespace
