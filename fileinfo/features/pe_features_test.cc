// The PE feature block region by region on objects set up by hand, the
// entry points and the model feature vector, and golden vectors: for four
// fixture files (ARM64 DLL, x64 DLL, a .NET program, a DLL with overlay
// and resources) the whole vector is checked in under testdata/ and every
// float must match bit for bit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "fileinfo/features/pe_feature_block.h"
#include "fileinfo/pe/pe_info.h"
#include "winemu/files/volumes/volumes.h"

namespace {

using namespace PeFeatureLayout;

// The block starts as all zeros, so a float that FillFeatureBlock leaves alone reads 0 and the
// tests can compare whole regions.
std::vector<float> Block(PeInfoWin32& info) {
  std::vector<float> block(kBlockFloats, 0.0f);
  info.FillFeatureBlock(block.data());
  return block;
}

// The buckets a list of texts adds to, computed with the pinned hash.
std::vector<float> Hashed(size_t buckets, const std::vector<std::string>& texts) {
  std::vector<float> region(buckets, 0.0f);
  // A text listed twice adds twice, which the Imports test relies on for its repeated createfilew.
  for (const std::string& t : texts) FeatureHash::Add(region.data(), buckets, t);
  return region;
}

// The caller keeps at + count within the block; nothing here checks it.
std::vector<float> Slice(const std::vector<float>& block, size_t at, size_t count) {
  return std::vector<float>(block.begin() + at, block.begin() + at + count);
}

TEST(FeatureHashTest, PinnedValues) {
  EXPECT_EQ(FeatureHash::Fnv1a32("abc"), 440920331u);
  EXPECT_EQ(FeatureHash::Fnv1a32(""), 2166136261u);
  EXPECT_EQ(FeatureHash::Fnv1a32(".text"), 2292723394u);
  EXPECT_EQ(FeatureHash::Fnv1a32("kernel32.dll!createfilew"), 4291537897u);
  EXPECT_EQ(FeatureHash::Sign("abc"), 1.0f);     // "sign_abc" hashes odd
  EXPECT_EQ(FeatureHash::Sign(".text"), -1.0f);  // "sign_.text" hashes even
  EXPECT_EQ(FeatureHash::Fnv1a32(std::string_view()), 0u);
  EXPECT_EQ(FeatureHash::Sign(std::string_view()), -1.0f);
  // The index is also a float position: the Imports test finds the function counts of three of
  // these libraries at region[2], region[127] and region[230]. A name outside the table, such as
  // one without its ".dll", gives -1.
  EXPECT_EQ(KnownImportLibraryIndex("advapi32.dll"), 2);
  EXPECT_EQ(KnownImportLibraryIndex("kernel32.dll"), 127);
  EXPECT_EQ(KnownImportLibraryIndex("user32.dll"), 230);
  EXPECT_EQ(KnownImportLibraryIndex("xmllite.dll"), 255);
  EXPECT_EQ(KnownImportLibraryIndex("kernel32"), -1);
  EXPECT_EQ(KnownSectionNames[25], std::string());
}

// VirtualSize is raw + 16 so that the size difference in each record is 16, even with no raw data.
// PointerToRawData is va / 2, so a file offset mistaken for a virtual address shows up as a wrong
// result.
PeSection Section(const std::string& name, uint64_t va, uint64_t raw, uint32_t flags = 0) {
  PeSection s;
  s.Name = name;
  s.VirtualAddress = va;
  s.VirtualSize = raw + 16;
  s.SizeOfRawData = raw;
  s.PointerToRawData = va / 2;
  s.Entropy = 1.5f;
  s.Characteristics = flags;
  return s;
}

TEST(PeFeatureBlockTest, Sections) {
  PeInfoWin32 info;
  info.Sections = {Section(".text", 0x1000, 0x200), Section(".text", 0x2000, 0x100),
                   Section("UPX0", 0x3000, 0, 0xE0000000u),
                   Section("UPX1", 0x4000, 0x80, 0x08000000u), Section("", 0x5000, 0)};
  for (int i = 0; i < 12; ++i)
    info.Sections.push_back(Section("x" + std::to_string(i), 0x10000 + i * 0x1000, 0x10));
  // 0x2000 + 0x100 = 0x2100, one past the last raw byte, must still count as inside the section.
  info.EntryPointRva = 0x2100;  // the end of the second section's raw data, inclusive
  const std::vector<float> block = Block(info);
  // Floats 10 to 14 describe the section of the entry point. The leading 2 is its position in the
  // section table counted from 1, so that 0 can mean no section.
  EXPECT_EQ(Slice(block, 10, 5), (std::vector<float>{2, 0x110, 0x100, 16, 1.5f}));
  // Known names have fixed records of five floats from 15 on, at 15 + 5 * name index. The first
  // .text takes the record at index 0; the second may not overwrite it and goes to the other
  // records instead.
  EXPECT_EQ(Slice(block, 15, 5), (std::vector<float>{1, 0x210, 0x200, 16, 1.5f}));
  EXPECT_EQ(Slice(block, 15 + 5 * 14, 5), (std::vector<float>{3, 16, 0, 16, 1.5f}));  // UPX0
  EXPECT_EQ(Slice(block, 15 + 5 * 25, 5), (std::vector<float>{5, 16, 0, 16, 1.5f}));  // ""
  // Other records: the second .text, then x0 .. x8; x9, x10, x11 only
  // reach the name buckets.
  EXPECT_EQ(Slice(block, 205, 5), (std::vector<float>{2, 0x110, 0x100, 16, 1.5f}));
  // There is room for ten other records, floats 205 to 254. The second .text takes the first and
  // x0 to x8 the remaining nine; x8 is section 5 + 9 = 14.
  EXPECT_EQ(block[205 + 5 * 9], 14.0f);  // x8 at table position 14
  std::vector<std::string> others = {".text"};
  for (int i = 0; i < 12; ++i) others.push_back("x" + std::to_string(i));
  EXPECT_EQ(Slice(block, 255, 32), Hashed(32, others));
  // The table set up above has 5 + 12 = 17 sections; two of them have no raw data, and one of
  // those also has no name.
  EXPECT_EQ(Slice(block, 287, 5), (std::vector<float>{17, 2, 1, 1, 1}));
  // Nothing in the test sets this flag; it has to be true by the time the block has been filled.
  EXPECT_TRUE(info.IsUpxPacked);

  // With an entry point but no sections, the entry point record must stay zero.
  PeInfoWin32 none;
  none.EntryPointRva = 5;
  const std::vector<float> empty = Block(none);
  EXPECT_EQ(Slice(empty, 10, 5), std::vector<float>(5, 0.0f));
  EXPECT_EQ(none.AddSectionFeatures(nullptr), kStatusInvalidParameter);
}

TEST(PeFeatureBlockTest, Imports) {
  PeInfoWin32 info;
  // The spellings differ in case on purpose: known libraries are matched and hashed in lower case,
  // while "Kernel32", which has no extension, is unknown and keeps its case in both hash regions.
  info.Imports["ADVAPI32.dll"] = {"RegOpenKeyExW", "RegCloseKey", "RegQueryValueExW"};
  info.Imports["user32.dll"] = {"MessageBoxW"};
  info.Imports["KERNEL32.DLL"] = {"CreateFileW", "CreateFileW"};
  info.Imports["Kernel32"] = {"CreateFileW"};
  const std::vector<float> block = Block(info);
  const float* region = block.data() + kImports;
  EXPECT_EQ(region[2], 3.0f);
  // CreateFileW is listed twice and counts twice here, as it does in the hashed region below.
  EXPECT_EQ(region[127], 2.0f);
  EXPECT_EQ(region[230], 1.0f);
  EXPECT_EQ(Slice(block, kImports + 256, 32), Hashed(32, {"Kernel32"}));
  EXPECT_EQ(Slice(block, kImports + 288, 1024),
            Hashed(1024, {"advapi32.dll!regopenkeyexw", "advapi32.dll!regclosekey",
                          "advapi32.dll!regqueryvalueexw", "kernel32.dll!createfilew",
                          "kernel32.dll!createfilew", "user32.dll!messageboxw"}));
  EXPECT_EQ(Slice(block, kImports + 1312, 128), Hashed(128, {"Kernel32!CreateFileW"}));
  // The totals are sums of the known and unknown parts: 4 = 3 + 1 libraries and 6 = 5 + 1
  // functions. Unlike region[127], these take the repeated CreateFileW once, so the known
  // functions are 3 + 1 + 1 = 5.
  EXPECT_EQ(Slice(block, kImports + 1440, 6), (std::vector<float>{4, 6, 3, 5, 1, 1}));
  // ADVAPI32: 6 of 6 letters upper, x3; KERNEL32: 6 of 6, x2; user32: 0
  // of 4, x1: U = 30, L = 34.
  const double c = 30.0 / 34.0;
  // This is the two-way entropy of the upper-case share c, about 0.523 here. The unknown
  // "Kernel32" is not part of the sums. The comparison is exact, so the order of the operations
  // and the final cast to float matter.
  EXPECT_EQ(region[1446], static_cast<float>(-c * std::log2(c) - (1 - c) * std::log2(1 - c)));
  EXPECT_EQ(region[1447], 0.0f);

  PeInfoWin32 example;  // U = 18, L = 22
  example.Imports["ADVAPI32.dll"] = {"A", "B", "C"};
  example.Imports["user32.dll"] = {"D"};
  EXPECT_NEAR(Block(example)[kImports + 1446], 0.684, 0.0005);
  // With no upper-case letter c is 0, and 0 * log2(0) would be NaN; the result must be a plain 0.
  PeInfoWin32 lower;
  lower.Imports["user32.dll"] = {"D"};
  EXPECT_EQ(Block(lower)[kImports + 1446], 0.0f);
}

TEST(PeFeatureBlockTest, VersionExportsResourcesRichDebug) {
  PeInfoWin32 info;
  // Both numbers are hashed as two bytes, low byte first: 0x409 becomes 09 04, and 1200, which is
  // 0x4B0, becomes B0 04.
  info.VersionInfo = {{0x409, 1200, u"CompanyName", u"Tarnvik"}};
  info.Exports = {{"Start", 0}, {"Stop", 0}};
  // The tree is built from the leaf upwards: type 16, then name 1, then the data node whose Id is
  // the language. The expected texts have 16 as 0x10 and 900 as 0x384; the middle level adds none.
  // The named entry leaves its Id at the default and shows up as type_0x0, without its name.
  auto data = std::make_shared<PeResourceNode>();
  data->Kind = PeResourceData;
  data->Id = 0x409;
  data->DataSize = 900;
  data->Entropy = 3.25f;
  auto name = std::make_shared<PeResourceNode>();
  name->Kind = PeResourceDirectory;
  name->Id = 1;
  name->Children = {data};
  auto type = std::make_shared<PeResourceNode>();
  type->Kind = PeResourceDirectory;
  type->Id = 16;
  type->Children = {name};
  auto named = std::make_shared<PeResourceNode>();
  named->HasName = true;
  named->Name = u"PNG";
  info.Resources = {type, named};
  info.RichEntries[0] = 65537;
  info.RichEntries[1] = 65538;
  info.RichEntryCount = 2;
  info.DebugEntries = {{7, "c:\\work/x.pdb"}};
  info.Size = 5000;
  info.HasOverlay = true;
  info.OverlaySize = 1000;
  info.OverlayTextClass = 2;
  info.OverlayEntropy = 4.5f;
  info.EntryPointHistogram[0x90] = 64;
  info.PatternFeatures[3] = 11.0f;
  info.KeywordFeatures[29] = 12.0f;
  const std::vector<float> block = Block(info);
  EXPECT_EQ(Slice(block, kVersionStrings, 256),
            Hashed(256, {std::string("\x09\x04", 2), std::string("\xB0\x04", 2), "CompanyName",
                         "Tarnvik"}));
  EXPECT_EQ(Slice(block, kExports, 256), Hashed(256, {"Start", "Stop"}));
  EXPECT_EQ(Slice(block, kResources, 256),
            Hashed(256, {"type_0x10", "lang_0x409", "size_0x384", "entropy_3.250000", "type_0x0"}));
  // 65537 lands at position 1 with +1 and 65538 at position 2 with -1, so the position is what is
  // left after taking off 65536.
  EXPECT_EQ(block[kRichWords + 1], 1.0f);
  EXPECT_EQ(block[kRichWords + 2], -1.0f);
  // The first float is the entry's number, the second counts separators of both kinds, and the
  // last is the path length, 13. The third is 3 here but 0 for the path below, which has an
  // upper-case drive letter and only backslashes.
  EXPECT_EQ(Slice(block, kDebugPath, 4), (std::vector<float>{7, 2, 3, 13}));
  // The last float is the overlay's share of the file: 1000 / 5000 = 0.2.
  EXPECT_EQ(Slice(block, kFileAndOverlay, 6), (std::vector<float>{5000, 1, 2, 1000, 4.5f, 0.2f}));
  EXPECT_EQ(block[kEntryPointHistogram + 0x90], 64.0f);
  EXPECT_EQ(block[kPatterns + 3], 11.0f);
  EXPECT_EQ(block[kKeywords + 29], 12.0f);
  // Keyword slot 29 is the last float of the block, so a region that grows or moves is noticed
  // here.
  EXPECT_EQ(block[kBlockFloats - 1], 12.0f);

  PeInfoWin32 upper;
  upper.DebugEntries = {{1, "C:\\work\\x.pdb"}};
  EXPECT_EQ(Slice(Block(upper), kDebugPath, 4), (std::vector<float>{1, 2, 0, 13}));
  // The two calls refuse a null output with different status codes.
  EXPECT_EQ(upper.GetDebugPathFeatures(nullptr), kStatusInvalidInput);
  EXPECT_EQ(upper.AddResourceFeatures(nullptr, nullptr, 0), kStatusInvalidParameter);
}

// ---- Entry points and the vector ---------------------------------------

std::string ModelText() {
  // A few patterns that occur in the fixtures, the rest synthetic.
  const std::vector<std::string> real = {"This program", "KERNEL32",        ".rdata",
                                         "mscorlib",     "VS_VERSION_INFO", "RSDS"};
  std::string text;
  // The text needs exactly 256 lines, or ConfigureStringHunter refuses it. The line number becomes
  // the pattern id, so the order of the real patterns fixes their slots: "This program" is 0 and
  // "mscorlib" is 3, as tested further down.
  for (int i = 0; i < 256; ++i) {
    const std::string p =
        i < static_cast<int>(real.size()) ? real[i] : "golden-" + std::to_string(1000 + i);
    std::string line;
    EXPECT_EQ(StringLib::Base64Encode(p.data(), p.size(), line), kStatusSuccess);
    text += line + "\n";
  }
  return text;
}

// The hunter is shared by the whole process, so each test installs its own and clears it
// afterwards; otherwise it would stay in force for later tests.
class PeFeatureVectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PeInfoWin32::ConfigureStringHunter(ModelText()), kStatusSuccess);
  }
  void TearDown() override { PeInfoWin32::ClearStringHunterForTesting(); }

  static std::string Fixture(const std::string& name) {
    return std::string(TK_SOURCE_ROOT) + "/fileinfo/features/testdata/" + name;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Owns the buffer an entry point hands out and returns it through Memory::Free. Keep one owner per
// buffer: a copy would free it twice.
struct Vector {
  float* data = nullptr;
  size_t count = 0;
  ~Vector() {
    if (data != nullptr) Memory::Free(data);
  }
};

TEST_F(PeFeatureVectorTest, EntryPointFailures) {
  PeInfoWin32 info;
  const uint8_t three[] = {'M', 'Z', 0};
  EXPECT_EQ(info.ParseBuffer(three, 3, 7, false), kStatusInvalidFile);
  // The flags are stored even though the parse failed.
  EXPECT_EQ(info.Flags, 7u);
  const uint8_t four[] = {'M', 'Z', 0, 0};
  EXPECT_EQ(info.ParseBuffer(four, 4, 1, false), kStatusInvalidState);  // no NT headers
  EXPECT_EQ(info.ParseBuffer(nullptr, 10, 1, false), kStatusInvalidParameter);
  const uint8_t zm[] = {'Z', 'M', 0, 0};
  EXPECT_EQ(info.ParseBuffer(zm, 4, 1, false), kStatusInvalidFile);
  EXPECT_EQ(info.ParseFile(), kStatusInvalidParameter);

  const std::string bytes = Read(Fixture("fixture_x64.dll"));
  Vector v;
  PeInfoWin32 no_path;
  EXPECT_EQ(no_path.ComputeFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                    &v.data, &v.count),
            kStatusUnexpectedFailure);
  EXPECT_EQ(v.data, nullptr);
  EXPECT_EQ(no_path.FeaturesFromBuffer(nullptr, &v.data, &v.count), kStatusUnexpectedFailure);

  // The last section's raw data cut short by the end of the file.
  PeInfoWin32 cut;
  cut.SetPath(winemu::DrivePathOfLinuxPath(Fixture("fixture_x64.dll")));
  // Only the size passed in is one byte short; the path still names the complete file.
  EXPECT_EQ(cut.ComputeFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() - 1,
                                &v.data, &v.count),
            kStatusInvalidFile);
  EXPECT_EQ(v.data, nullptr);

  // Without a hunter no vector can be made.
  PeInfoWin32::ClearStringHunterForTesting();
  PeInfoWin32 no_hunter;
  EXPECT_EQ(no_hunter.FeaturesFromFile(winemu::DrivePathOfLinuxPath(Fixture("fixture_x64.dll")),
                                       &v.data, &v.count),
            kStatusInvalidState);
  EXPECT_EQ(v.data, nullptr);
}

TEST_F(PeFeatureVectorTest, FileOverTheReadLimit) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("pe_features_" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/big.exe";
  {
    // The inner scope closes the stream, so the two bytes are on disk before the file is resized.
    std::ofstream out(path, std::ios::binary);
    out << "MZ";
  }
  // One byte over 1 GiB: 1073741825 bytes.
  std::filesystem::resize_file(path, (uint64_t{1} << 30) + 1);  // sparse
  PeInfoWin32 info;
  Vector v;
  EXPECT_EQ(info.FeaturesFromFile(winemu::DrivePathOfLinuxPath(path), &v.data, &v.count),
            kStatusTooBig);
  info.SetPath(winemu::DrivePathOfLinuxPath(path));
  EXPECT_EQ(info.ParseFile(), kStatusTooBig);
  std::filesystem::remove_all(dir);
}

// The vector of a fixture file, through the file entry point.
std::vector<float> VectorOf(const std::string& path, PeInfoWin32& info) {
  Vector v;
  EXPECT_EQ(info.FeaturesFromFile(winemu::DrivePathOfLinuxPath(path), &v.data, &v.count),
            kStatusSuccess)
      << path;
  // The failure is already recorded; callers stop at their own size check when they get the empty
  // vector.
  if (v.data == nullptr) return {};
  EXPECT_EQ(v.count, kVectorFloats);
  return std::vector<float>(v.data, v.data + v.count);
}

TEST_F(PeFeatureVectorTest, GoldenVectors) {
  // The variable only has to exist; its value is not read. In this mode the files are rewritten
  // and nothing is compared with them.
  const bool write = std::getenv("TK_WRITE_FEATURE_VECTORS") != nullptr;
  for (const char* name :
       {"fixture_arm64.dll", "fixture_x64.dll", "dotnet_program.exe", "patched_overlay.dll"}) {
    SCOPED_TRACE(name);
    PeInfoWin32 info;
    const std::vector<float> got = VectorOf(Fixture(name), info);
    ASSERT_EQ(got.size(), kVectorFloats);
    const std::string expected_path = Fixture(std::string(name) + ".vector");
    if (write) {
      std::ofstream out(expected_path);
      char line[64];
      for (float f : got) {
        // Nine significant digits are enough for strtof to get back exactly the same float.
        std::snprintf(line, sizeof(line), "%.9g\n", static_cast<double>(f));
        out << line;
      }
      continue;
    }
    std::ifstream in(expected_path);
    ASSERT_TRUE(in.good()) << expected_path;
    std::vector<float> expected;
    for (std::string line; std::getline(in, line);)
      expected.push_back(std::strtof(line.c_str(), nullptr));
    ASSERT_EQ(expected.size(), kVectorFloats);
    int differences = 0;
    for (size_t i = 0; i < kVectorFloats; ++i) {
      // Bits are compared, not values: 0.0 and -0.0 are equal to == but count as a difference
      // here.
      if (std::memcmp(&got[i], &expected[i], sizeof(float)) == 0) continue;
      if (++differences > 20) break;
      // Floats in front of the block belong to the histogram and are reported with block position
      // -1.
      ADD_FAILURE() << name << ": float " << i << " (" << RegionName(i) << ", block position "
                    << (i >= kHistogramFloats ? static_cast<long>(i - kHistogramFloats) : -1L)
                    << ") is " << got[i] << ", expected " << expected[i];
    }
  }
}

TEST_F(PeFeatureVectorTest, WhatTheGoldenFilesHold) {
  // The facts the golden vectors rest on, checked on their own.
  PeInfoWin32 net;
  const std::vector<float> dotnet = VectorOf(Fixture("dotnet_program.exe"), net);
  ASSERT_EQ(dotnet.size(), kVectorFloats);
  EXPECT_TRUE(net.IsDotNet);
  EXPECT_EQ(net.DotNet.ModuleName, "dotnet_program.exe");
  EXPECT_EQ(dotnet[kHistogramFloats + kDotNet + 46], 1.0f);  // metadata 1.1
  EXPECT_EQ(dotnet[kHistogramFloats + kDotNet + 49],
            static_cast<float>(net.DotNet.Streams[0].Size));
  // A pattern's float is its offset plus 1, so 0 means not found and anything above 0 means found.
  EXPECT_GT(dotnet[kHistogramFloats + kPatterns + 3], 0.0f);  // mscorlib
  EXPECT_GT(dotnet[kHistogramFloats + kKeywords + 2], 0.0f);  // bitcoin, UTF-16 in #US
  EXPECT_GT(dotnet[kHistogramFloats + kKeywords + 9], 0.0f);  // .onion

  PeInfoWin32 overlay;
  const std::string bytes = Read(Fixture("patched_overlay.dll"));
  const std::vector<float> v = VectorOf(Fixture("patched_overlay.dll"), overlay);
  ASSERT_EQ(v.size(), kVectorFloats);
  EXPECT_TRUE(overlay.HasOverlay);
  EXPECT_FALSE(overlay.Resources.empty());
  EXPECT_EQ(v[kHistogramFloats + kFileAndOverlay], static_cast<float>(bytes.size()));
  EXPECT_EQ(v[kHistogramFloats + kFileAndOverlay + 1], 1.0f);
  float zeros = 0;
  for (char c : bytes) zeros += c == 0 ? 1.0f : 0.0f;
  // The first float of the vector is the plain count of zero bytes in the file, not a share.
  EXPECT_EQ(v[0], zeros);

  PeInfoWin32 arm;
  const std::vector<float> a = VectorOf(Fixture("fixture_arm64.dll"), arm);
  ASSERT_EQ(a.size(), kVectorFloats);
  EXPECT_EQ(a[kHistogramFloats + 8], static_cast<float>(0xAA64));
  // The text begins at offset 78, and 78 + 1 = 79.
  EXPECT_EQ(a[kHistogramFloats + kPatterns + 0], 79.0f);  // "This program" of the DOS stub
}

}  // namespace
