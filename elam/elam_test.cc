// The early-launch driver: its load and unload over the framework shim, and
// the driver file the build wrote, read back by the tree's PE reader and by
// the resource look-up: its certificate information (20 entries, 2940 bytes)
// and its version resource.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "elam/certificate_info.h"
#include "elam/elam_driver.h"
#include "elam/elam_image.h"
#include "fileinfo/pe/pe_info.h"
#include "winemu/base/debug_output.h"
#include "winemu/base/utf_codec.h"

namespace elam {
namespace {

std::vector<uint8_t> BuiltImage() {
  std::ifstream in(TK_ELAM_IMAGE, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(ElamDriverTest, LoadsAsANonPnpFrameworkDriverAndUnloads) {
  elamfw::ResetFramework();
  winemu::StartDebugOutputCapture();
  kernelemu::DriverObject driver;
  EXPECT_EQ(DriverEntry(&driver, u"\\Registry\\Machine\\System\\Services\\TarnvikELAMDriver"), 0);
  const elamfw::FrameworkDriverRecord created = elamfw::CreatedFrameworkDriver();
  ASSERT_TRUE(created.created);
  EXPECT_EQ(created.driverObject, &driver);
  EXPECT_EQ(created.config.EvtDriverUnload, &ElamDriverUnload);
  EXPECT_EQ(created.config.EvtDriverDeviceAdd, nullptr);
  EXPECT_EQ(created.config.DriverInitFlags, elamfw::WdfDriverInitNonPnpDriver);
  EXPECT_EQ(created.config.DriverPoolTag, 0u);
  EXPECT_TRUE(created.attributesGiven);
  EXPECT_EQ(created.attributes.EvtCleanupCallback, nullptr);
  EXPECT_EQ(created.attributes.ParentObject, nullptr);
  EXPECT_FALSE(created.handleRequested);
  ASSERT_TRUE(elamfw::UnloadFrameworkDriver());
  const std::vector<std::string> output = winemu::TakeDebugOutput();
  winemu::StopDebugOutputCapture();
  EXPECT_EQ(output, (std::vector<std::string>{"System Initializing.\n", "System Shutdown.\n"}));

  // The framework's refusal is the entry's status.
  elamfw::FailNextWdfDriverCreate(static_cast<kernelemu::NTSTATUS>(0xC0000001));
  EXPECT_EQ(DriverEntry(&driver, u"x"), static_cast<kernelemu::NTSTATUS>(0xC0000001));
  EXPECT_FALSE(elamfw::CreatedFrameworkDriver().created);
}

TEST(ElamCertificateInfoTest, TheBuiltDriverCarriesTwentyEntriesParsedBack) {
  const std::vector<uint8_t> image = BuiltImage();
  ASSERT_FALSE(image.empty()) << TK_ELAM_IMAGE;
  size_t offset = 0, length = 0;
  ASSERT_TRUE(FindImageResource(image.data(), image.size(), {kCertificateInfoType, 0},
                                {kCertificateInfoName, 0}, kCertificateInfoLanguage, &offset,
                                &length));
  EXPECT_EQ(length, 2940u);
  std::vector<ElamCertificateEntry> entries;
  ASSERT_TRUE(DecodeCertificateInfo(image.data() + offset, length, &entries));
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries, TestSignerCertificateEntries());
  // The table of algorithms and letter cases.
  const std::u16string expected_case = u"UUUUUUUULULUUUUUUULL";
  for (size_t index = 0; index < entries.size(); ++index) {
    SCOPED_TRACE(index + 1);
    const std::u16string& hex = entries[index].hashHex;
    const bool lower = hex.find_first_of(u"abcdef") != std::u16string::npos;
    const bool upper = hex.find_first_of(u"ABCDEF") != std::u16string::npos;
    EXPECT_EQ(expected_case[index] == u'L' ? lower && !upper : upper && !lower, true) << index;
    const uint16_t algorithm = index == 5 || index == 6 || index == 19 ? CALG_SHA_384
                               : index == 15 || index == 16            ? CALG_SHA1
                                                                       : CALG_SHA_256;
    EXPECT_EQ(entries[index].algorithm, algorithm);
    EXPECT_EQ(entries[index].keyUsages.empty(), index != 6);
  }
  EXPECT_EQ(entries[6].keyUsages.rfind(u"1.3.6.1.4.1.311.97.1.0;1.3.6.1.4.1.311.97.", 0), 0u);
  // A wrong language or type is not found.
  EXPECT_FALSE(FindImageResource(image.data(), image.size(), {kCertificateInfoType, 0},
                                 {kCertificateInfoName, 0}, 1031, &offset, &length));
  EXPECT_FALSE(FindImageResource(image.data(), image.size(), {u"OTHER", 0},
                                 {kCertificateInfoName, 0}, 0, &offset, &length));
}

TEST(ElamCertificateInfoTest, CutOrPaddedInformationIsRefused) {
  const std::vector<uint8_t> good = EncodeCertificateInfo(TestSignerCertificateEntries());
  ASSERT_EQ(good.size(), 2940u);
  std::vector<ElamCertificateEntry> entries;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> padded = good;
  padded.push_back(0);
  std::vector<uint8_t> bad_algorithm = good;
  bad_algorithm[2 + 130] = 0x01;  // the first entry's ALG_ID
  for (const Case& row :
       {Case{"cut", std::vector<uint8_t>(good.begin(), good.end() - 1)}, Case{"padded", padded},
        Case{"algorithm", bad_algorithm}, Case{"count only", {20, 0}}}) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(DecodeCertificateInfo(row.bytes.data(), row.bytes.size(), &entries));
  }
}

TEST(ElamImageTest, ThePeReaderSeesTheResourcesAndTheVersion) {
  const std::vector<uint8_t> image = BuiltImage();
  PeInfoWin32 info;
  ASSERT_EQ(info.Analyze(image.data(), image.size(), false), kStatusSuccess);
  EXPECT_EQ(info.Machine, 0xAA64u);
  EXPECT_EQ(info.Subsystem, 1u);
  bool certificate = false, version = false;
  for (const auto& type : info.Resources) {
    if (type->HasName && type->Name == kCertificateInfoType) certificate = true;
    if (!type->HasName && type->Id == kRtVersion) version = true;
  }
  EXPECT_TRUE(certificate);
  EXPECT_TRUE(version);
  std::vector<PeVersionEntry> entries;
  ASSERT_EQ(PeInfoWin32::ReadVersionInfo(
                u"Z:" +
                    [] {
                      std::u16string path = winemu::Utf8ToUtf16(TK_ELAM_IMAGE);
                      for (char16_t& c : path) {
                        if (c == u'/') c = u'\\';
                      }
                      return path;
                    }(),
                &entries),
            kStatusSuccess);
  std::map<std::u16string, std::u16string> values;
  for (const PeVersionEntry& entry : entries) {
    EXPECT_EQ(entry.Language, 0x0409);
    EXPECT_EQ(entry.CodePage, 0x04B0);
    values[entry.Key] = entry.Value;
  }
  EXPECT_EQ(values[u"ProductName"], u"Tarnvik Kovagard");
  EXPECT_EQ(values[u"FileDescription"], u"Tarnvik Kovagard Early Launch AntiMalware Driver");
  // The original file name, key and value as the resource holds them.
  size_t offset = 0, length = 0;
  ASSERT_TRUE(FindImageResource(image.data(), image.size(), {u"", kRtVersion}, {u"", 1}, 0x0409,
                                &offset, &length));
  std::u16string text;
  for (size_t at = offset; at + 1 < offset + length; at += 2) {
    text.push_back(static_cast<char16_t>(image[at] | (image[at + 1] << 8)));
  }
  EXPECT_NE(text.find(std::u16string(u"OriginalFileName\0", 17) + u"TarnvikElam.sys"),
            std::u16string::npos);
}

}  // namespace
}  // namespace elam
