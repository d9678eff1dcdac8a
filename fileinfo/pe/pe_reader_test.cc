// The readers on small images built byte by byte: the layouts no linker
// writes (resource cycles and deep chains, ARM64X relocation tables, Rich
// headers at their limits) and the pure functions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fileinfo/pe/pe_info.h"
#include "fileinfo/pe/pe_symbolicator.h"

namespace {

// A PE32+ image with one section [0x1000, 0x1000 + 0x1000) at file offset
// 0x200: the section's bytes are at Section(rva).
struct Image {
  std::vector<uint8_t> bytes;
  static constexpr uint32_t kNt = 0x40;

  explicit Image(uint16_t machine = 0xAA64, uint32_t section_size = 0x1000)
      : bytes(0x200 + section_size, 0) {
    bytes[0] = 'M';
    bytes[1] = 'Z';
    Put32(60, kNt);
    std::memcpy(&bytes[kNt], "PE\0\0", 4);
    Put16(kNt + 4, machine);
    Put16(kNt + 6, 1);
    Put16(kNt + 20, 240);
    Put16(kNt + 24, 0x20B);
    Put32(kNt + 24 + 56, 0x3000);  // SizeOfImage
    const uint32_t section = kNt + 24 + 240;
    std::memcpy(&bytes[section], ".data\0\0\0", 8);
    Put32(section + 8, section_size);
    Put32(section + 12, 0x1000);
    Put32(section + 16, section_size);
    Put32(section + 20, 0x200);
  }
  void Put16(size_t at, uint16_t v) { std::memcpy(&bytes[at], &v, 2); }
  void Put32(size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
  void Put64(size_t at, uint64_t v) { std::memcpy(&bytes[at], &v, 8); }
  static size_t At(uint32_t rva) { return 0x200 + rva - 0x1000; }
  void Directory(int index, uint32_t rva, uint32_t size) {
    Put32(kNt + 136 + 8 * index, rva);
    Put32(kNt + 136 + 8 * index + 4, size);
  }
  void Text(uint32_t rva, const std::string& text) {
    std::memcpy(&bytes[At(rva)], text.c_str(), text.size() + 1);
  }
  // An export directory at `rva` with names (at rva + 0x100...) and
  // function addresses.
  void Exports(uint32_t rva, const std::vector<std::pair<std::string, uint32_t>>& list) {
    const uint32_t n = static_cast<uint32_t>(list.size());
    Put32(At(rva) + 20, n);
    Put32(At(rva) + 24, n);
    Put32(At(rva) + 28, rva + 0x40);
    Put32(At(rva) + 32, rva + 0x80);
    Put32(At(rva) + 36, rva + 0xC0);
    uint32_t name = rva + 0x100;
    for (uint32_t i = 0; i < n; ++i) {
      Put32(At(rva + 0x40) + 4 * i, list[i].second);
      Put32(At(rva + 0x80) + 4 * i, name);
      Put16(At(rva + 0xC0) + 2 * i, static_cast<uint16_t>(i));
      Text(name, list[i].first);
      name += static_cast<uint32_t>(list[i].first.size()) + 1;
    }
  }
};

TEST(Entropy, KnownRangesAndArguments) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  double h = -1;
  ASSERT_EQ(SlidingEntropy::ComputeEntropy(all.data(), 0, 256, &h), kStatusSuccess);
  EXPECT_DOUBLE_EQ(h, 8.0);
  const std::vector<uint8_t> same(1000, 0x41);
  ASSERT_EQ(SlidingEntropy::ComputeEntropy(same.data(), 0, 1000, &h), kStatusSuccess);
  EXPECT_DOUBLE_EQ(h, 0.0);
  h = 5;
  ASSERT_EQ(SlidingEntropy::ComputeEntropy(same.data(), 7, 7, &h), kStatusSuccess);
  EXPECT_DOUBLE_EQ(h, 0.0);
  h = 5;
  EXPECT_EQ(SlidingEntropy::ComputeEntropy(same.data(), 8, 7, &h), kStatusInvalidParameter);
  EXPECT_EQ(h, 5);
  EXPECT_EQ(SlidingEntropy::ComputeEntropy(nullptr, 0, 1, &h), kStatusInvalidParameter);
  uint64_t counts[256] = {};
  ASSERT_EQ(ByteHistogram::Count(all.data(), 256, counts), kStatusSuccess);
  ASSERT_EQ(ByteHistogram::Count(same.data(), 3, counts), kStatusSuccess);
  EXPECT_EQ(counts[0x41], 4u);
  EXPECT_EQ(counts[0x42], 1u);
  EXPECT_EQ(ByteHistogram::Count(same.data(), 0, counts), kStatusInvalidParameter);
}

TEST(EntryPointHistogram, SectionBoundsAndMachines) {
  Image image(0x8664);
  PeInfoWin32 info;
  info.Flags = kPeParseDirectoryFlags;
  ASSERT_EQ(info.Analyze(image.bytes.data(), image.bytes.size(), false), kStatusSuccess);
  // The entry point at the very end of the raw data still selects the
  // section, and then the 64 bytes do not fit.
  info.EntryPointRva = 0x2000;
  EXPECT_EQ(info.ComputeEntryPointHistogram(image.bytes.data(), image.bytes.size()),
            kStatusInvalidValue);
  info.EntryPointRva = 0x2001;
  EXPECT_EQ(info.ComputeEntryPointHistogram(image.bytes.data(), image.bytes.size()),
            kStatusInvalidState);
  info.EntryPointRva = 0x1000;
  ASSERT_EQ(info.ComputeEntryPointHistogram(image.bytes.data(), image.bytes.size()),
            kStatusSuccess);
  EXPECT_EQ(info.EntryPointHistogram[0], 64u);
  info.Machine = 0x1C4;
  info.EntryPointHistogram[0] = 7;
  EXPECT_EQ(info.ComputeEntryPointHistogram(nullptr, 0), kStatusSuccess);
  EXPECT_EQ(info.EntryPointHistogram[0], 7u);
}

std::vector<uint8_t> RichBuffer(uint32_t key, const std::vector<uint32_t>& values,
                                size_t at_word = 32, bool good_end = true) {
  std::vector<uint32_t> words(128, 0);
  size_t w = at_word;
  words[w++] = 0x536E6144 ^ key;
  words[w++] = key;
  words[w++] = key;
  words[w++] = key;
  for (uint32_t v : values) words[w++] = v ^ key;
  words[w++] = 0x68636952;
  words[w++] = good_end ? key : key + 1;
  std::vector<uint8_t> out(words.size() * 4);
  std::memcpy(out.data(), words.data(), out.size());
  return out;
}

TEST(RichHeader, DecodesAndStopsWhereItMust) {
  PeInfoWin32 info;
  const std::vector<uint8_t> clear = RichBuffer(0, {0x10001, 5, 0x10002, 6});
  ASSERT_EQ(info.ParseRichHeader(clear.data(), clear.size()), kStatusSuccess);
  ASSERT_EQ(info.RichEntryCount, 4u);
  EXPECT_EQ(info.RichEntries[0], 0x10001u);
  EXPECT_EQ(info.RichEntries[3], 6u);
  const std::vector<uint8_t> keyed = RichBuffer(0xA5A5F00D, {0x00FF7809, 12});
  ASSERT_EQ(info.ParseRichHeader(keyed.data(), keyed.size()), kStatusSuccess);
  // Read afresh, not appended.
  ASSERT_EQ(info.RichEntryCount, 2u);
  EXPECT_EQ(info.RichEntries[0], 0x00FF7809u);
  EXPECT_EQ(info.ParseRichHeader(keyed.data(), 383), kStatusInvalidParameter);
  const std::vector<uint8_t> late = RichBuffer(7, {1, 2}, 62);
  EXPECT_EQ(info.ParseRichHeader(late.data(), late.size()), kStatusInvalidState);
  // A "Rich" word among the entries whose next word is not the key.
  const std::vector<uint8_t> bad_end = RichBuffer(7, {1, 2, 0x68636952 ^ 7, 5, 9, 9}, 10);
  EXPECT_EQ(info.ParseRichHeader(bad_end.data(), bad_end.size()), kStatusInvalidState);
  EXPECT_EQ(info.RichEntryCount, 2u);  // entries read before the bad end stay
  // Fourteen entries at most: a longer header is cut without error.
  std::vector<uint32_t> many(40, 3);
  const std::vector<uint8_t> longer = RichBuffer(9, many, 0);
  ASSERT_EQ(info.ParseRichHeader(longer.data(), longer.size()), kStatusSuccess);
  EXPECT_EQ(info.RichEntryCount, 28u);
}

TEST(Fingerprints, ImportHashAndOrdinalNames) {
  std::string hash;
  ASSERT_EQ(PeInfoWin32::ComputeImportHash({}, hash), kStatusSuccess);
  EXPECT_EQ(hash, "d41d8cd98f00b204e9800998ecf8427e");
  ASSERT_EQ(PeInfoWin32::ComputeImportHash({"kernel32.createfilew", "user32.messageboxa"}, hash),
            kStatusSuccess);
  std::string joined;
  ASSERT_EQ(PeInfoWin32::ComputeImportHash({"kernel32.createfilew,user32.messageboxa"}, joined),
            kStatusSuccess);
  EXPECT_EQ(hash, joined);
  const struct {
    const char* dll;
    uint16_t ordinal;
    const char* name;
  } cases[] = {
      {"WSOCK32.DLL", 3, "closesocket"},   {"ws2_32.dll", 115, "WSAStartup"},
      {"ws2_32.dll", 151, "__WSAFDIsSet"}, {"ws2_32.dll", 500, "WEP"},
      {"ws2_32.dll", 600, "ord600"},       {"ws2_32", 3, "ord3"},
      {"oleaut32.dll", 1, "ord1"},         {"oleaut32.dll", 2, "SysAllocString"},
      {"OleAut32.dll", 302, "ord302"},     {"oleaut32.dll", 443, "UnRegisterTypeLibForUser"},
      {"kernel32.dll", 23, "ord23"},
  };
  for (const auto& c : cases) {
    std::string name;
    ASSERT_EQ(PeInfoWin32::OrdinalImportName(c.dll, c.ordinal, name), kStatusSuccess);
    EXPECT_EQ(name, c.name) << c.dll << " " << c.ordinal;
  }
}

TEST(FileType, ExtensionsAndBuffers) {
  EXPECT_TRUE(PeInfo::HasPeExtension(u"C:\\setup.EXE"));
  EXPECT_TRUE(PeInfo::HasPeExtension(u"driver.sys"));
  EXPECT_FALSE(PeInfo::HasPeExtension(u"C:\\a.exe.bak"));
  EXPECT_FALSE(PeInfo::HasPeExtension(u"C:\\dir.exe\\file"));
  EXPECT_FALSE(PeInfo::HasPeExtension(u"C:\\.."));
  EXPECT_FALSE(PeInfo::HasPeExtension(u"C:\\exe"));
  std::vector<uint8_t> buffer(328, 0);
  buffer[0] = 'M';
  buffer[1] = 'Z';
  buffer[60] = 64;
  std::memcpy(&buffer[64], "PE\0\0", 4);
  bool flag = true;
  EXPECT_TRUE(PeInfo::IsPeImage(buffer.data(), buffer.size(), &flag));
  EXPECT_FALSE(flag);
  EXPECT_FALSE(PeInfo::IsPeImage(buffer.data(), 327));
  buffer[60] = 65;  // 264 bytes no longer fit
  EXPECT_FALSE(PeInfo::IsPeImage(buffer.data(), buffer.size()));
  buffer[60] = 64;
  buffer[63] = 0x80;  // negative
  EXPECT_FALSE(PeInfo::IsPeImage(buffer.data(), buffer.size()));
  EXPECT_FALSE(PeInfo::IsPeImage(nullptr, 400));
}

TEST(FileType, SigningTimeText) {
  SignatureEntry entry;
  // 2024-03-05 14:07:00 in local time.
  std::tm local{};
  local.tm_year = 124;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 14;
  local.tm_min = 7;
  local.tm_isdst = -1;
  const uint64_t file_time =
      (static_cast<uint64_t>(std::mktime(&local)) + 11644473600ull) * 10000000ull;
  ASSERT_EQ(FormatSigningTime(&file_time, entry), kStatusSuccess);
  EXPECT_EQ(entry.signingTime, "03/05/2024 14:07");
  EXPECT_EQ(entry.counterSigner.timeText, "03/05/2024 14:07");
  const uint64_t unrepresentable = 5;
  ASSERT_EQ(FormatSigningTime(&unrepresentable, entry), kStatusSuccess);
  EXPECT_EQ(entry.signingTime, "00/00/0000 00:00");
}

// A resource tree at 0x1000: a root with one ID entry whose subdirectory
// points at `child` (an offset from the root).
TEST(Resources, CyclesAndDepthAreBounded) {
  {
    Image image;
    image.Directory(2, 0x1000, 0x100);
    const size_t root = Image::At(0x1000);
    image.Put16(root + 14, 2);
    image.Put32(root + 16, 16);                        // type 16
    image.Put32(root + 20, 0x80000000u | 0x0);         // back to the root: a cycle
    image.Put32(root + 24, 0x80000000u | 0x7FFFFFF0);  // a name far outside
    image.Put32(root + 28, 0x80000000u | 0x40);
    // 0x40: an empty directory.
    PeInfoWin32 info;
    ASSERT_EQ(info.Analyze(image.bytes.data(), image.bytes.size(), false), kStatusSuccess);
    ASSERT_EQ(info.Resources.size(), 1u);
    EXPECT_EQ(info.Resources[0]->Kind, PeResourceNotWalked);
    EXPECT_EQ(info.Resources[0]->Id, 16u);
  }
  {
    // Ten nested directories, 0x20 apart: entered down to depth 8.
    Image image;
    image.Directory(2, 0x1000, 0x400);
    for (uint32_t d = 0; d < 10; ++d) {
      const size_t dir = Image::At(0x1000) + 0x20 * d;
      image.Put16(dir + 14, 1);
      image.Put32(dir + 16, d);
      image.Put32(dir + 20, 0x80000000u | (0x20 * (d + 1)));
    }
    PeInfoWin32 info;
    ASSERT_EQ(info.Analyze(image.bytes.data(), image.bytes.size(), false), kStatusSuccess);
    int depth = 0;
    const PeResourceNode* node = info.Resources.at(0).get();
    while (node->Kind == PeResourceDirectory) {
      ++depth;
      node = node->Children.at(0).get();
    }
    EXPECT_EQ(depth, 8);
    EXPECT_EQ(node->Kind, PeResourceNotWalked);
  }
  {
    // A data entry whose bytes lie in no section ends the walk with the
    // types read before it kept.
    Image image;
    image.Directory(2, 0x1000, 0x100);
    const size_t root = Image::At(0x1000);
    image.Put16(root + 14, 2);
    image.Put32(root + 16, 3);
    image.Put32(root + 20, 0x60);  // data entry
    image.Put32(root + 24, 4);
    image.Put32(root + 28, 0x70);
    image.Put32(root + 0x60, 0x1100);
    image.Put32(root + 0x64, 16);
    image.Put32(root + 0x70, 0x9000);
    image.Put32(root + 0x74, 16);
    PeInfoWin32 info;
    info.Flags = kPeParseAllFlags;
    (void)info.Analyze(image.bytes.data(), image.bytes.size(), false);
    ASSERT_EQ(info.Resources.size(), 1u);
    EXPECT_EQ(info.Resources[0]->Kind, PeResourceData);
    EXPECT_EQ(info.Resources[0]->DataSize, 16u);
  }
}

// Directories whose entries all lead to the same few bytes would let a
// small file describe millions of nodes: a tree stops growing at 65,536.
TEST(Resources, ATreeHasABoundedNumberOfNodes) {
  Image image(0x8664, 0x101000);
  image.Directory(2, 0x1000, 0x101000);
  const size_t root = Image::At(0x1000);
  image.Put16(root + 12, 0xFFFF);
  image.Put16(root + 14, 0xFFFF);
  const uint32_t data_entry = 16 + 8 * 0x1FFFE;
  for (uint32_t i = 0; i < 0x1FFFE; ++i) {
    image.Put32(root + 16 + 8 * i, i & 0xFFFF);
    image.Put32(root + 20 + 8 * i, data_entry);
  }
  image.Put32(root + data_entry, 0x1000);
  image.Put32(root + data_entry + 4, 16);
  PeInfoWin32 info;
  ASSERT_EQ(info.Analyze(image.bytes.data(), image.bytes.size(), false), kStatusSuccess);
  EXPECT_EQ(info.Resources.size(), 65536u);
}

// A .NET image: a CLR header, a metadata root with the "#~" and "#Blob"
// streams (no "#US"), each holding the three bytes abc.
Image DotNetImage() {
  Image image(0x8664);
  image.Directory(14, 0x1100, 72);
  image.Put32(Image::At(0x1100), 72);
  image.Put16(Image::At(0x1100) + 4, 2);
  image.Put16(Image::At(0x1100) + 6, 5);
  image.Put32(Image::At(0x1100) + 8, 0x1200);
  image.Put32(Image::At(0x1100) + 12, 0x100);
  const size_t root = Image::At(0x1200);
  image.Put32(root, 0x424A5342);
  image.Put32(root + 12, 12);
  std::memcpy(&image.bytes[root + 16], "v4.0.30319", 10);
  image.Put16(root + 30, 2);
  image.Put32(root + 32, 0x80);
  image.Put32(root + 36, 3);
  std::memcpy(&image.bytes[root + 40], "#~\0\0", 4);
  image.Put32(root + 44, 0x90);
  image.Put32(root + 48, 3);
  std::memcpy(&image.bytes[root + 52], "#Blob\0\0\0", 8);
  std::memcpy(&image.bytes[root + 0x80], "abc", 3);
  std::memcpy(&image.bytes[root + 0x90], "abc", 3);
  return image;
}

TEST(Fingerprints, DotNetStreamAndRelocationHashes) {
  Image image = DotNetImage();
  PeInfoWin32 info;
  ASSERT_EQ(info.Analyze(image.bytes.data(), image.bytes.size(), false), kStatusSuccess);
  EXPECT_TRUE(info.IsDotNet);
  EXPECT_EQ(info.DotNet.VersionString, "v4.0.30319");
  ASSERT_EQ(info.StreamHashes.size(), 2u);
  EXPECT_EQ(info.StreamHashes[0].name, "#~");
  EXPECT_EQ(info.StreamHashes[1].name, "#Blob");
  for (const NamedHashes& h : info.StreamHashes) {
    EXPECT_EQ(h.hashes.md5, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(h.hashes.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(h.hashes.sha1.empty());
  }
  EXPECT_TRUE(info.SectionHashes.empty());  // no ".reloc" section
  // A ".reloc" section is hashed once; one whose raw data runs past the
  // buffer gives no entry.
  Image reloc = DotNetImage();
  std::memcpy(&reloc.bytes[Image::kNt + 24 + 240], ".reloc\0\0", 8);
  PeInfoWin32 with_reloc;
  ASSERT_EQ(with_reloc.Analyze(reloc.bytes.data(), reloc.bytes.size(), false), kStatusSuccess);
  ASSERT_EQ(with_reloc.SectionHashes.size(), 1u);
  EXPECT_EQ(with_reloc.SectionHashes[0].name, ".reloc");
  EXPECT_EQ(with_reloc.SectionHashes[0].hashes.md5.size(), 32u);
  reloc.Put32(Image::kNt + 24 + 240 + 16, 0x1001);
  PeInfoWin32 past_end;
  (void)past_end.Analyze(reloc.bytes.data(), reloc.bytes.size(), false);
  EXPECT_TRUE(past_end.SectionHashes.empty());
  EXPECT_EQ(past_end.HashDotNetStreamsAndSections(reloc.bytes.data(), reloc.bytes.size()),
            kStatusInvalidValue);
}

TEST(Symbolicator, LookupsAndNames) {
  Image image(0x8664);
  image.Directory(0, 0x1800, 0x200);
  image.Exports(
      0x1800,
      {{"A", 0x1000}, {"B", 0x2000}, {std::string(70, 'L'), 0x1400}, {"bad\x80name", 0x1500}});
  image.Put32(Image::kNt + 24 + 56, 0x5000);
  PeSymbolicator s;
  ASSERT_EQ(s.Load(image.bytes.data(), image.bytes.size()), kStatusSuccess);
  ASSERT_EQ(s.Symbols.size(), 3u);
  EXPECT_EQ(s.Symbols[1].name, std::string(64, 'L'));
  PeSymbolicator::ExportSymbol out;
  const struct {
    uint32_t rva;
    NimboStatus status;
    const char* name;
  } cases[] = {{0x1800, kStatusSuccess, "LLLL"}, {0x1000, kStatusSuccess, "A"},
               {0x2000, kStatusSuccess, "B"},    {0x4FFF, kStatusSuccess, "B"},
               {0x5000, kStatusNotFound, ""},    {0x0FFF, kStatusNotFound, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(s.Lookup(c.rva, out), c.status) << std::hex << c.rva;
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(out.name.substr(0, 4), std::string(c.name).substr(0, 4));
    }
  }
  // An unknown machine loads nothing.
  Image thumb(0x1C4);
  PeSymbolicator t;
  EXPECT_EQ(t.Load(thumb.bytes.data(), thumb.bytes.size()), kStatusSuccess);
  EXPECT_EQ(t.Lookup(0, out), kStatusNotFound);
}

// An ARM64X image: the native table in the data directory and the x64 one
// named only by the DVRT fixup of the export directory's address.
Image Arm64x(uint32_t dvrt_version) {
  Image image(0xAA64);
  image.Directory(0, 0x1800, 0x200);
  image.Exports(0x1800, {{"NativeA", 0x1100}, {"NativeB", 0x1300}});
  image.Exports(0x1C00, {{"X64A", 0x1200}});
  image.Directory(10, 0x1400, 0x148);
  const size_t config = Image::At(0x1400);
  image.Put32(config, 328);
  image.Put32(config + 224, 0x600);  // DVRT at section 1 raw + 0x600
  image.Put16(config + 228, 1);
  const size_t t = 0x200 + 0x600;
  image.Put32(t, dvrt_version);
  image.Put32(t + 4, 12 + 8 + 6 + 2);
  image.Put64(t + 8, 6);
  image.Put32(t + 16, 8 + 6 + 2);
  image.Put32(t + 20, 0);   // block VirtualAddress
  image.Put32(t + 24, 16);  // SizeOfBlock
  image.Put16(t + 28, static_cast<uint16_t>((2 << 14) | (1 << 12) | (Image::kNt + 136)));
  image.Put32(t + 30, 0x1C00);
  image.Put16(t + 34, 0);
  return image;
}

TEST(Symbolicator, Arm64xReadsBothExportTables) {
  Image image = Arm64x(1);
  PeSymbolicator s;
  ASSERT_EQ(s.Load(image.bytes.data(), image.bytes.size()), kStatusSuccess);
  std::vector<std::string> names;
  for (const auto& sym : s.Symbols) names.push_back(sym.name);
  EXPECT_EQ(names, (std::vector<std::string>{"NativeA", "X64A", "NativeB"}));
  uint32_t rva = 1;
  const uint8_t* nt = image.bytes.data() + Image::kNt;
  EXPECT_EQ(
      PeSymbolicator::FindArm64xAmd64ExportRva(nt, image.bytes.data(), image.bytes.size(), rva),
      kStatusSuccess);
  EXPECT_EQ(rva, 0x1C00u);
  Image v2 = Arm64x(2);
  EXPECT_EQ(PeSymbolicator::FindArm64xAmd64ExportRva(v2.bytes.data() + Image::kNt, v2.bytes.data(),
                                                     v2.bytes.size(), rva),
            kStatusInvalidVersion);
  PeSymbolicator native_only;
  ASSERT_EQ(native_only.Load(v2.bytes.data(), v2.bytes.size()), kStatusSuccess);
  EXPECT_EQ(native_only.Symbols.size(), 2u);
  // The hybrid pointer of the load configuration makes the image ARM64X for
  // the analysis too.
  Image hybrid = Arm64x(1);
  hybrid.Put64(Image::At(0x1400) + 200, 0x1234);
  PeInfoWin32 info;
  ASSERT_EQ(info.Analyze(hybrid.bytes.data(), hybrid.bytes.size(), false), kStatusSuccess);
  EXPECT_EQ(info.Architecture, PeArchitectureArm64X);
}

TEST(Sections, TruncatedTablesAndRvaMapping) {
  Image image(0x8664);
  image.Put16(Image::kNt + 6, 3);
  std::vector<PeSection> sections;
  const uint8_t* data = image.bytes.data();
  const uint64_t table = Image::kNt + 24 + 240;
  // Only two whole headers fit in a buffer cut after them.
  EXPECT_EQ(PeInfoWin32::ParseSections(data, data + table, table + 80, 3, false, &sections),
            kStatusInvalidValue);
  EXPECT_EQ(sections.size(), 2u);
  EXPECT_EQ(PeInfoWin32::ParseSections(data, data + table, table + 39, 3, false, &sections),
            kStatusInvalidFile);
  std::memcpy(&image.bytes[table], "LONGNAME", 8);
  ASSERT_EQ(PeInfoWin32::ParseSections(data, data + table, image.bytes.size(), 1, true, &sections),
            kStatusSuccess);
  EXPECT_EQ(sections[0].Name, "LONGNAME");
  const uint8_t* nt = data + Image::kNt;
  EXPECT_EQ(PeInfoWin32::RvaToFileOffset64(data, image.bytes.size(), nt, 0x1010), 0x210u);
  // The end of the raw data is not inside; below the section it is
  // rva - BaseOfCode (0 here).
  EXPECT_EQ(PeInfoWin32::RvaToFileOffset64(data, image.bytes.size(), nt, 0x2000), 0x2000u);
  image.Put32(Image::kNt + 44, 0x1000);
  EXPECT_EQ(PeInfoWin32::RvaToFileOffset32(data, image.bytes.size(), nt, 0x10), 0xFFFFF010u);
  EXPECT_EQ(PeInfoWin32::RvaToFileOffset64(data, image.bytes.size(), nt, 0x10),
            0xFFFFFFFFFFFFF010ull);
}

}  // namespace
