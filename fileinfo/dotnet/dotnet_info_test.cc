// The .NET metadata reader and its feature block: small images built byte
// by byte for the layouts a compiler does not write, and real assemblies
// compiled here with Debian's mono C# compiler, checked against what
// monodis and pedump report about them.
#include "fileinfo/dotnet/dotnet_info.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A PE32+ file with one section (RVA 0x2000 at file offset 0x200): the
// CLI header at its start, the metadata root at RVA 0x2100 and the
// streams after the stream headers.
struct NetImage {
  // Gives the name without its terminator and the bytes as they are to be stored. Build adds the
  // zero padding of the name and works out the offset and size, so a test can replace the bytes of
  // one stream without correcting any other field.
  struct Stream {
    std::string name;
    std::string bytes;
  };
  uint16_t machine = 0x8664;
  uint32_t corFlags = 0;
  std::string strongName;  // placed at RVA 0x2048 when corFlags has 8
  // The length field of the metadata root gets the size of this whole string, zeros included. A
  // multiple of 4 keeps the stream headers behind it aligned, as 10 characters plus 2 zeros do
  // here.
  std::string versionField = std::string("v4.0.30319\0\0", 12);
  std::vector<Stream> streams;  // in header order

  // Writes value in little-endian order and grows the buffer when the field reaches past its end.
  // Passing b.size() as the position therefore appends, which is how Build lays out everything of
  // variable length. Bytes above width are dropped without a check.
  static void Put(std::vector<uint8_t>& b, size_t at, uint64_t value, int width) {
    if (b.size() < at + width) b.resize(at + width);
    for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }

  std::vector<uint8_t> Build() const {
    // The fixed part ends at 0x300, where the metadata root begins. Fields that are not written
    // below stay zero, among them the metadata size at 0x20C.
    std::vector<uint8_t> b(0x300, 0);
    b[0] = 'M';
    b[1] = 'Z';
    // Places the PE signature at 0x40. The 20-byte file header follows at 0x44 and the optional
    // header at 0x58; its size of 240 puts the section table at 0x58 + 240 = 0x148.
    Put(b, 60, 0x40, 4);
    std::memcpy(&b[0x40], "PE\0\0", 4);
    Put(b, 0x44, machine, 2);
    Put(b, 0x46, 1, 2);
    Put(b, 0x54, 240, 2);
    Put(b, 0x58, 0x20B, 2);
    // The CLR directory of PE32+ and its PE32 place.
    Put(b, 0x40 + 248, 0x2000, 4);
    // The CLR entry is data directory 14. It starts 112 + 14 * 8 = 224 bytes into a PE32+ optional
    // header and 96 + 14 * 8 = 208 bytes into a PE32 one, hence 248 and 232 after the signature.
    // Filling both lets a test change the machine alone.
    Put(b, 0x40 + 252, 72, 4);
    Put(b, 0x40 + 232, 0x2000, 4);
    Put(b, 0x40 + 236, 72, 4);
    const size_t section = 0x148;
    std::memcpy(&b[section], ".text\0\0\0", 8);
    // Maps RVA 0x2000 to file offset 0x200, so an RVA in this image is its file offset plus
    // 0x1E00. The two section sizes can only be written at the end, once the length of the file is
    // known.
    Put(b, section + 12, 0x2000, 4);
    Put(b, section + 20, 0x200, 4);
    // The CLI header.
    Put(b, 0x200, 72, 4);
    Put(b, 0x204, 2, 2);
    Put(b, 0x206, 5, 2);
    // RVA 0x2100 is file offset 0x300 through the section above, so this value and the root
    // constant below must change together.
    Put(b, 0x208, 0x2100, 4);
    Put(b, 0x210, corFlags, 4);
    // This RVA stands only while corFlags lacks 8. With the bit set, the block near the end
    // overwrites it with the real position of the signature, which depends on how long the streams
    // are.
    Put(b, 0x220, 0x2048, 4);
    Put(b, 0x224, strongName.size(), 4);
    // The strong-name blob lies in the file after the metadata.
    // The metadata root.
    const size_t root = 0x300;
    Put(b, root, 0x424A5342, 4);
    Put(b, root + 4, 1, 2);
    Put(b, root + 6, 1, 2);
    Put(b, root + 12, versionField.size(), 4);
    // The resize makes room for the version text before the copy. It also sets the end of the
    // buffer, from which the flags, the stream count and the stream headers are appended.
    b.resize(root + 16 + versionField.size());
    std::memcpy(&b[root + 16], versionField.data(), versionField.size());
    Put(b, b.size(), 0, 2);
    Put(b, b.size(), streams.size(), 2);
    // A stream header comes before all stream bodies, so its offset is not known when it is
    // written. The position of each offset field is kept here and the zero placeholder is replaced
    // in the second loop.
    std::vector<size_t> offset_fields;
    for (const Stream& s : streams) {
      offset_fields.push_back(b.size());
      Put(b, b.size(), 0, 4);
      Put(b, b.size(), s.bytes.size(), 4);
      // Rounds the name and at least one zero byte up to a multiple of 4: "#~" takes 4 bytes,
      // "#Blob" 8 and "#Strings" 12, since its 8 characters leave no room for the terminator in 8.
      const size_t padded = (s.name.size() + 1 + 3) & ~size_t{3};
      const size_t at = b.size();
      b.resize(at + padded, 0);
      std::memcpy(&b[at], s.name.data(), s.name.size());
    }
    for (size_t i = 0; i < streams.size(); ++i) {
      // Aligns each body to 4 bytes. The root at 0x300 is itself a multiple of 4, so the offset
      // stored relative to it is aligned as well.
      b.resize((b.size() + 3) & ~size_t{3}, 0);
      Put(b, offset_fields[i], b.size() - root, 4);
      b.insert(b.end(), streams[i].bytes.begin(), streams[i].bytes.end());
    }
    b.resize((b.size() + 3) & ~size_t{3}, 0);
    if (corFlags & 8) {
      // The signature blob at the next 0x100 boundary, RVA to match.
      const size_t at = (b.size() + 0xFF) & ~size_t{0xFF};
      b.resize(at, 0);
      b.insert(b.end(), strongName.begin(), strongName.end());
      // Turns the file offset back into an RVA. A blob at file offset 0x500, for example, gets
      // 0x2000 + 0x500 - 0x200 = 0x2300.
      Put(b, 0x220, 0x2000 + at - 0x200, 4);
    }
    // The 64 trailing bytes belong to the section, because both sizes are taken after this line.
    // NamesWithoutTerminatorAreRefusedQuickly relies on exactly this number when it overwrites
    // them.
    b.resize(b.size() + 64, 0);
    Put(b, section + 8, b.size() - 0x200, 4);
    Put(b, section + 16, b.size() - 0x200, 4);
    return b;
  }
};

// The bytes of a tables stream: header, counts for the given Valid bits,
// then the rows.
std::string TablesStream(const std::vector<std::pair<int, uint32_t>>& counts,
                         const std::string& rows, uint8_t heap_sizes = 0) {
  // The fixed header has 24 bytes: the major version at 4, the heap width bits at 6, the Valid
  // mask at 8 and the sorted mask at 16, which stays zero.
  std::vector<uint8_t> b(24, 0);
  b[4] = 2;
  b[6] = heap_sizes;
  uint64_t valid = 0;
  for (const auto& [bit, rowsOf] : counts) valid |= uint64_t{1} << bit;
  NetImage::Put(b, 8, valid, 8);
  // The row counts must follow in ascending bit order whatever order the caller lists them in, and
  // the map provides that. The rows themselves are appended as given, so the caller has to keep
  // them in table order. Nothing checks that they match the counts, which lets a test declare rows
  // it does not supply.
  std::map<int, uint32_t> ordered(counts.begin(), counts.end());
  for (const auto& [bit, rowsOf] : ordered) NetImage::Put(b, b.size(), rowsOf, 4);
  std::string out(b.begin(), b.end());
  return out + rows;
}

// The braces select the constructor from a list of characters, so the result has two bytes even
// when one or both are zero.
std::string U16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string U32(uint32_t v) { return U16(v & 0xFFFF) + U16(v >> 16); }

// #Strings: 0 "", 1 "mod.dll", 9 "Object", 16 "System", 23 "Name",
// 28 "Program", 36 "Demo.App", 45 "lib".
const std::string kStrings("\0mod.dll\0Object\0System\0Name\0Program\0Demo.App\0lib\0", 49);

// A whole assembly: Module, two TypeRefs, one TypeDef and the Assembly row
// with a public key whose blob starts with key_byte.
NetImage Assembly(uint8_t key_byte = 0x80, uint32_t assembly_flags = 1) {
  // Ten bytes with 2-byte heap indexes: generation, name index 1 for "mod.dll", then three GUID
  // indexes.
  const std::string module = U16(0) + U16(1) + U16(1) + U16(0) + U16(0);
  // Each row is scope, name, namespace. The first yields "System::Object"; the second has
  // namespace index 0, the empty string, and so covers a type without a namespace.
  const std::string type_refs = U16(6) + U16(9) + U16(16) + U16(6) + U16(23) + U16(0);
  // Flags take 4 bytes and five 2-byte fields follow, 14 bytes in all. The base type 5 is a coded
  // index: the low two bits, 1, select TypeRef and the rest, 1, is the row, so it refers to
  // System::Object.
  const std::string type_def = U32(0x100001) + U16(28) + U16(36) + U16(5) + U16(1) + U16(1);
  const std::string assembly =
      U32(0x8004) + std::string(8, '\0') + U32(assembly_flags) + U16(1) + U16(45) + U16(0);
  NetImage image;
  const std::string tables =
      TablesStream({{0, 1}, {1, 2}, {2, 1}, {32, 1}}, module + type_refs + type_def + assembly);
  // A blob heap starts with an empty entry. With this zero byte in front, the public key index 1
  // in the Assembly row lands on key_byte.
  std::string blob(1, '\0');
  blob += static_cast<char>(key_byte);
  blob += std::string(160, 'k');
  image.streams = {{"#~", tables},
                   {"#Strings", kStrings},
                   {"#US", std::string(8, '\0')},
                   {"#GUID", std::string(16, 'g')},
                   {"#Blob", blob}};
  return image;
}

TEST(DotNetInfoTest, ReadsTheMetadataOfAnAssembly) {
  NetImage net = Assembly();
  // Bit 8 marks the image as strong-name signed. It makes Build append the signature and is the
  // value expected in f[43].
  net.corFlags = 0x9;
  net.strongName = std::string(128, 's');
  const std::vector<uint8_t> image = net.Build();
  DotNetInfo info;
  ASSERT_EQ(info.Parse(image.data(), image.size()), kStatusSuccess);
  EXPECT_EQ(info.VersionString, "v4.0.30319");
  EXPECT_EQ(info.MetadataMajorVersion, 1u);
  EXPECT_EQ(info.CorHeader.MajorRuntimeVersion, 2);
  EXPECT_EQ(info.CorHeader.MinorRuntimeVersion, 5);
  EXPECT_EQ(info.ModuleName, "mod.dll");
  EXPECT_EQ(info.TypeRefNames, (std::vector<std::string>{"System::Object", "::Name"}));
  EXPECT_EQ(info.TypeDefNames, (std::vector<std::string>{"Demo.App::Program"}));
  EXPECT_TRUE(info.HasPublicKey);
  // This is the stored byte 0x80 itself, not a length decoded from the blob: the length encoded
  // there would also take in the byte after it.
  EXPECT_EQ(info.PublicKeyLengthByte, 128u);
  EXPECT_EQ(info.StrongNameSignatureBytes.View(), std::string(128, 's'));
  ASSERT_EQ(info.Streams.size(), 5u);
  EXPECT_EQ(info.Streams[1].NameText(), "#Strings");
  EXPECT_EQ(info.Tables.size(), 4u);

  DotNetFeatures f;
  // Fills the array with a value that none of the expectations below uses, so an element that
  // GetFeatures leaves unwritten fails its check instead of passing as a zero.
  f.fill(-1.0f);
  ASSERT_EQ(info.GetFeatures(&f), kStatusSuccess);
  EXPECT_EQ(f[0], 10.0f);  // Module: 2 + S + 3G
  EXPECT_EQ(f[1], 0.0f);   // no Property
  EXPECT_EQ(f[2], 12.0f);  // two TypeRef rows of 6
  EXPECT_EQ(f[3], 14.0f);
  EXPECT_EQ(f[26], 22.0f);
  EXPECT_EQ(f[36], 32.0f);  // 36 positions, 4 present, Property counted twice
  EXPECT_EQ(f[37], 72.0f);
  EXPECT_EQ(f[38], 2.0f);
  EXPECT_EQ(f[39], 5.0f);
  EXPECT_EQ(f[40], 1.0f);
  EXPECT_EQ(f[43], 8.0f);  // the masked bit itself
  EXPECT_EQ(f[44], 128.0f);
  EXPECT_EQ(f[45], 128.0f);
  EXPECT_EQ(f[46], 1.0f);
  EXPECT_EQ(f[48], 0.0f);  // v4.0.30319: the second part is 0
  // The stream has 98 bytes: the 24-byte header, four counts of 4 bytes, and rows of 10 + 12 + 14
  // + 22 bytes.
  EXPECT_EQ(f[49], static_cast<float>(net.streams[0].bytes.size()));
  EXPECT_EQ(f[50], 49.0f);
  EXPECT_EQ(f[51], 162.0f);
  EXPECT_EQ(f[52], 8.0f);

  FileHashes hashes;
  ASSERT_EQ(info.HashStream(image.data(), image.size(), "#US", hashes), kStatusSuccess);
  EXPECT_EQ(hashes.md5, "7dea362b3fac8e00956a4952a3d4f474");  // eight zero bytes
  EXPECT_TRUE(hashes.sha1.empty());
  // A stream is found only by its exact name: the lower-case spelling and a mere prefix of "#US"
  // must both miss.
  EXPECT_EQ(info.HashStream(image.data(), image.size(), "#us", hashes), kStatusNotFound);
  EXPECT_EQ(info.HashStream(image.data(), image.size(), "#U", hashes), kStatusNotFound);
}

TEST(DotNetInfoTest, PublicKeyChecks) {
  const std::vector<uint8_t> rejected = Assembly(0x40).Build();
  DotNetInfo info;
  EXPECT_EQ(info.Parse(rejected.data(), rejected.size()), kStatusInvalidFile);
  EXPECT_FALSE(info.HasPublicKey);
  EXPECT_EQ(info.PublicKeyLengthByte, 0u);
  EXPECT_EQ(info.ModuleName, "mod.dll");  // facts read before the failure stay

  // The same key byte as above, but with the public key bit of the assembly flags clear. The parse
  // succeeds, so the byte decides the result only when the flag announces a key.
  const std::vector<uint8_t> unflagged = Assembly(0x40, 0).Build();
  DotNetInfo plain;
  EXPECT_EQ(plain.Parse(unflagged.data(), unflagged.size()), kStatusSuccess);
  EXPECT_FALSE(plain.HasPublicKey);
}

TEST(DotNetInfoTest, ParseFailures) {
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    NimboStatus status;
  };
  const std::vector<uint8_t> good = Assembly().Build();
  // Returns a changed copy, so the cases do not affect each other. The copy writes in place and
  // does not grow the image; the patch has to fit inside it.
  auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> b = good;
    std::memcpy(&b[at], bytes.data(), bytes.size());
    return b;
  };
  NetImage arm = Assembly();
  arm.machine = 0x1C4;
  NetImage x86 = Assembly();
  x86.machine = 0x14C;
  // The section table begins at 0x148 and holds one 40-byte header, so it ends at 0x170. The image
  // stops right there and the CLI header at 0x200 is cut off.
  std::vector<uint8_t> cut_at_sections(good.begin(), good.begin() + 0x170);
  NetImage long_name = Assembly();
  // DotNetStream::Name has 64 characters including the terminating zero. A name of 63 is therefore
  // the longest that fits, and the two images test both sides of that limit.
  long_name.streams.push_back({std::string(64, 'n'), "x"});
  NetImage name63 = Assembly();
  name63.streams.push_back({std::string(63, 'n'), "x"});
  // The 63-byte image lacks the last byte of the field at offset 60. The patch at 0x40 + 252
  // clears the directory size and the one at 0x40 + 248 sets RVA 0x9000, beyond the only section.
  // The bytes 0, 0, 0, 0x80 at 60 read as 0x80000000, which is negative as a signed number.
  const std::vector<Case> cases = {
      {"63 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 63), kStatusInvalidValue},
      {"no MZ", patched(0, {'Z', 'M'}), kStatusInvalidFile},
      {"ARM Thumb-2", arm.Build(), kStatusInvalidFile},
      {"PE32 directory place", x86.Build(), kStatusSuccess},
      {"section table ends at the end", cut_at_sections, kStatusInvalidValue},
      {"no CLR directory", patched(0x40 + 252, {0, 0, 0, 0}), kStatusInvalidFile},
      {"CLR RVA outside every section", patched(0x40 + 248, {0, 0x90, 0, 0}), kStatusNotFound},
      {"no sections", patched(0x46, {0, 0}), kStatusInvalidFile},
      {"negative e_lfanew", patched(60, {0, 0, 0, 0x80}), kStatusInvalidValue},
      {"stream name of 64 characters", long_name.Build(), kStatusInvalidFile},
      {"stream name of 63 characters", name63.Build(), kStatusSuccess},
  };
  for (const Case& c : cases) {
    // A new object for each case, because Parse appends to its vectors and does not clear them.
    DotNetInfo info;
    EXPECT_EQ(info.Parse(c.image.data(), c.image.size()), c.status) << c.name;
  }
  DotNetInfo info;
  EXPECT_EQ(info.Parse(nullptr, 10), kStatusInvalidParameter);
  EXPECT_EQ(info.Parse(good.data(), 0), kStatusInvalidParameter);
}

TEST(DotNetInfoTest, StrongNameSignatureLimit) {
  // 4096 bytes is the largest signature that is stored. One byte more does not fail the parse; it
  // leaves the field as it was, which the three bytes of "old" make visible.
  for (const size_t length : {size_t{4096}, size_t{4097}}) {
    NetImage net = Assembly();
    net.corFlags = 8;
    net.strongName = std::string(length, 'q');
    const std::vector<uint8_t> image = net.Build();
    DotNetInfo info;
    info.StrongNameSignatureBytes.Assign("old", 3);
    ASSERT_EQ(info.Parse(image.data(), image.size()), kStatusSuccess) << length;
    EXPECT_EQ(info.StrongNameSignatureBytes.Size(), length == 4096 ? 4096u : 3u);
  }
}

TEST(DotNetInfoTest, VersionTextAndRuntimeMinor) {
  struct Case {
    std::string field;
    std::string version;
    float minor;
  };
  // The expected number is the part after the first dot, up to the next dot or the end: "v1.12.7"
  // gives 12, and text without a dot gives 0. "v4.05" gives 0 rather than 5, a result the model
  // input depends on. The explicit lengths keep the zero bytes in the strings.
  const std::vector<Case> cases = {
      {std::string("v4.0.30319\0\0", 12), "v4.0.30319", 0.0f},
      {std::string("v2.5\0\0\0\0", 8), "v2.5", 5.0f},
      {std::string("v4.05\0\0\0", 8), "v4.05", 0.0f},
      {std::string("v4\0\0", 4), "v4", 0.0f},
      {std::string("v1.12.7\0", 8), "v1.12.7", 12.0f},
      {std::string("\0\0\0\0", 4), "", 0.0f},
  };
  for (const Case& c : cases) {
    NetImage net = Assembly();
    net.versionField = c.field;
    const std::vector<uint8_t> image = net.Build();
    DotNetInfo info;
    ASSERT_EQ(info.Parse(image.data(), image.size()), kStatusSuccess) << c.version;
    EXPECT_EQ(info.VersionString, c.version);
    DotNetFeatures f;
    ASSERT_EQ(info.GetFeatures(&f), kStatusSuccess);
    EXPECT_EQ(f[48], c.minor) << c.version;
  }
}

TEST(DotNetInfoTest, TablesAndIndexWidths) {
  // Valid bit 3 (FieldPtr) is read past and not recorded; the Module row
  // after it is still found.
  NetImage net = Assembly();
  // Seven FieldPtr rows are counted but no bytes are supplied for them. The Module table comes
  // first, so finding its row does not involve the width of the unrecorded table.
  net.streams[0].bytes = TablesStream({{0, 1}, {3, 7}}, U16(0) + U16(1) + U16(0) + U16(0) + U16(0));
  std::vector<uint8_t> image = net.Build();
  DotNetInfo skipped;
  ASSERT_EQ(skipped.Parse(image.data(), image.size()), kStatusSuccess);
  ASSERT_EQ(skipped.Tables.size(), 1u);
  EXPECT_EQ(skipped.ModuleName, "mod.dll");

  std::string name;
  EXPECT_EQ(DotNetInfo::TableNameFromBit(uint64_t{1} << 3, name), kStatusNotSupported);
  // The argument is a mask, not a table number: 3 has bits 0 and 1 set and so names no single
  // table.
  EXPECT_EQ(DotNetInfo::TableNameFromBit(3, name), kStatusNotSupported);
  EXPECT_EQ(DotNetInfo::TableNameFromBit(uint64_t{1} << 43, name), kStatusSuccess);
  EXPECT_EQ(name, "MethodSpec");

  // A HasCustomAttribute index spends 5 of its bits on the table tag, which leaves 11 for the row
  // in a 2-byte index. 2047 is the last row count that fits; 2048 needs 4 bytes.
  for (const uint32_t methods : {2047u, 2048u}) {
    // No row bytes are given. The parse still succeeds because none of the tables whose rows are
    // read, Module, TypeRef, TypeDef and Assembly, is present.
    net.streams[0].bytes = TablesStream({{6, methods}, {12, 1}}, "");
    image = net.Build();
    DotNetInfo info;
    ASSERT_EQ(info.Parse(image.data(), image.size()), kStatusSuccess);
    EXPECT_EQ(info.HasCustomAttributeSize, methods == 2048 ? 4u : 2u);
    // Kept for parity with the model's training features: a CustomAttribute
    // row counts two HasCustomAttribute widths, 10 bytes here where the
    // published layout (Parent, Type, Value) has 8.
    uint64_t row_size = 0;
    ASSERT_EQ(info.GetRowSize("CustomAttribute", row_size), kStatusSuccess);
    EXPECT_EQ(row_size, methods == 2048 ? 10u : 6u);
    EXPECT_EQ(info.GetRowSize("Module", row_size), kStatusNotFound);
    EXPECT_EQ(info.GetRowSize(nullptr, row_size), kStatusInvalidParameter);
    EXPECT_TRUE(info.IsTableLargerThan("Method", 2046));
    // The comparison is strict, so a threshold equal to the row count gives false. An absent
    // table, as Field below, also gives false, even for threshold 0.
    EXPECT_FALSE(info.IsTableLargerThan("Method", methods));
    EXPECT_FALSE(info.IsTableLargerThan("Field", 0));
  }

  // Heap widths from HeapSizes: a Module row of 2 + 4 + 3 * 4 bytes.
  net.streams[0].bytes = TablesStream({{0, 1}}, U16(0) + U32(1) + std::string(12, '\0'), 7);
  image = net.Build();
  DotNetInfo wide;
  ASSERT_EQ(wide.Parse(image.data(), image.size()), kStatusSuccess);
  EXPECT_EQ(wide.Tables[0].RowSize, 18u);
  EXPECT_EQ(wide.ModuleName, "mod.dll");

  // A table with no rows before the wanted one stops the walk.
  net.streams[0].bytes = TablesStream({{4, 0}, {32, 1}}, std::string(22, '\0'));
  image = net.Build();
  DotNetInfo empty;
  EXPECT_EQ(empty.Parse(image.data(), image.size()), kStatusInvalidState);
}

TEST(DotNetInfoTest, FeaturesOfUnparsedAndDuplicateStreams) {
  DotNetInfo fresh;
  DotNetFeatures f;
  f.fill(7.0f);
  EXPECT_EQ(fresh.GetFeatures(&f), kStatusInvalidState);
  // A refused call must leave the array as the caller filled it.
  EXPECT_EQ(f[0], 7.0f);
  EXPECT_EQ(fresh.GetFeatures(nullptr), kStatusInvalidParameter);

  NetImage net = Assembly();
  net.streams.push_back({"#Blob", std::string(5, 'b')});
  const std::vector<uint8_t> image = net.Build();
  DotNetInfo info;
  ASSERT_EQ(info.Parse(image.data(), image.size()), kStatusSuccess);
  ASSERT_EQ(info.GetFeatures(&f), kStatusSuccess);
  // With two streams of the same name the size input comes from the last one, 5 bytes here and not
  // 162, whereas the key lookup and HashStream use the first.
  EXPECT_EQ(f[51], 5.0f);
  EXPECT_TRUE(info.HasPublicKey);  // the key is read from the first #Blob
}

// ---- Real assemblies from the mono C# compiler -------------------------

bool HaveTool(const char* name) {
  // Looks in two fixed directories, while RunTool starts programs through PATH. A tool installed
  // elsewhere counts as missing and the suite is skipped.
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs argv with stdout into out_path; the exit status.
int RunTool(const std::vector<std::string>& argv, const std::string& out_path) {
  const pid_t pid = fork();
  if (pid == 0) {
    // From here to execvp the code runs in the child. Reopening the streams there leaves the
    // output of the test program alone, and "w" empties out_path, so each run replaces the output
    // of the one before.
    FILE* out = freopen(out_path.c_str(), "w", stdout);
    if (out == nullptr || freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
    // The pointers refer to the strings in argv, which stay alive until execvp replaces the
    // process. The list must end with a null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and buffered output inherited
    // from the parent, which a normal exit would run and print a second time.
    _exit(127);
  }
  int status = 0;
  // The check for a failed fork must come first, since waitpid with -1 would wait for any child. A
  // child ended by a signal also gives -1, so callers need only compare with 0.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string, not an error. Binary mode matters because
// the assemblies are read with this function too.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compiles the sample assemblies once for the whole suite and shares them through static members.
// A missing tool or failed build is recorded in missing_, and SetUp then skips each test instead
// of failing it.
class MonoAssemblies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveTool("mcs") || !HaveTool("monodis") || !HaveTool("pedump") || !HaveTool("sn")) {
      missing_ = "mono-mcs, mono-devel (sn) and mono-utils (monodis, pedump)";
      return;
    }
    dir_ =
        (std::filesystem::temp_directory_path() / ("dotnet_fixtures_" + std::to_string(getpid())))
            .string();
    // The process id in the path keeps test runs at the same time out of each other's files. dir_
    // stays empty when a tool is missing, and TearDownTestSuite then has nothing to remove.
    std::filesystem::create_directories(dir_);
    const std::string program =
        "using System;\nnamespace Demo.App {\n"
        "  public class Program { public static int Main(string[] a) {\n"
        "    Console.WriteLine(\"hello\"); return a.Length; } }\n"
        "  interface IShape { double Area(); }\n"
        "  class Square : IShape { public double Side; public double Area() { return Side * Side; "
        "} }\n"
        "}\n";
    // The temporary stream is destroyed at the end of the statement, which closes the file, so the
    // source is complete on disk before the compiler starts.
    std::ofstream(dir_ + "/program.cs") << program;
    std::ofstream(dir_ + "/library.cs")
        << "namespace Lib { public class Util { public const int K = 3;\n"
           "  public static string Name(int i) { return \"n\" + i; }\n"
           "  public event System.EventHandler Changed; public int P { get; set; } } }\n";
    // 8 classes of 256 methods (2048 Method rows) and 256 classes of 256
    // fields (65536 Field rows): both reach the 4-byte index widths.
    std::string methods = "namespace Many {\n", fields = "namespace Wide {\n";
    for (int c = 0; c < 8; ++c) {
      methods += "public class M" + std::to_string(c) + " {";
      for (int m = 0; m < 256; ++m) methods += " public void m" + std::to_string(m) + "() {}";
      methods += " }\n";
    }
    for (int c = 0; c < 256; ++c) {
      fields += "public class F" + std::to_string(c) + " {";
      for (int f = 0; f < 256; ++f) fields += " public int f" + std::to_string(f) + ";";
      fields += " }\n";
    }
    std::ofstream(dir_ + "/methods.cs") << methods + "}\n";
    std::ofstream(dir_ + "/fields.cs") << fields + "}\n";
    const std::string log = dir_ + "/build.log";
    // The key file has to exist before strong.dll is built with it. Each later step runs only if
    // all before it succeeded, so one failure ends the chain.
    bool ok = RunTool({"sn", "-q", "-k", dir_ + "/key.snk"}, log) == 0;
    ok = ok && RunTool({"mcs", "-out:" + dir_ + "/program.exe", dir_ + "/program.cs"}, log) == 0;
    ok = ok &&
         RunTool({"mcs", "-target:library", "-out:" + dir_ + "/library.dll", dir_ + "/library.cs"},
                 log) == 0;
    ok = ok && RunTool({"mcs", "-target:library", "-keyfile:" + dir_ + "/key.snk",
                        "-out:" + dir_ + "/strong.dll", dir_ + "/library.cs"},
                       log) == 0;
    ok = ok &&
         RunTool({"mcs", "-target:library", "-out:" + dir_ + "/methods.dll", dir_ + "/methods.cs"},
                 log) == 0;
    ok = ok &&
         RunTool({"mcs", "-target:library", "-out:" + dir_ + "/fields.dll", dir_ + "/fields.cs"},
                 log) == 0;
    if (!ok) missing_ = "a working mono C# compiler (see " + log + ")";
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << "needs " << missing_;
  }

  static std::string Tool(const std::vector<std::string>& argv) {
    const std::string out = dir_ + "/tool.out";
    // A failing tool is reported but does not stop the test; the output is returned anyway. argv
    // needs at least two entries because the message prints argv[1].
    EXPECT_EQ(RunTool(argv, out), 0) << argv[0] << " " << argv[1];
    return ReadFile(out);
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
  }
  // "Namespace::Name" in monodis's spelling "Namespace.Name".
  static std::string Dotted(const std::string& text) {
    const size_t sep = text.find("::");
    // The readers write the separator even for an empty namespace, while monodis prints only the
    // name: "::Name" becomes "Name" and "Demo.App::Program" becomes "Demo.App.Program".
    if (sep == 0) return text.substr(2);
    return text.substr(0, sep) + "." + text.substr(sep + 2);
  }

  static std::string dir_;
  static std::string missing_;
};
std::string MonoAssemblies::dir_;
std::string MonoAssemblies::missing_;

TEST_F(MonoAssemblies, AgreeWithMonodisAndPedump) {
  // Tables whose row rule departs from the published layout; pedump sizes
  // rows by the published layout.
  const std::vector<std::string> departing = {
      "InterfaceImpl", "MemberRef",    "CustomAttribute",
      "ClassLayout",   "EventMap",     "PropertyMap",
      "MethodImpl",    "ImplMap",      "AssemblyRefProcessor",
      "AssemblyRefOS", "ExportedType", "ManifestResource",
      "NestedClass",   "GenericParam"};
  for (const char* file :
       {"program.exe", "library.dll", "strong.dll", "methods.dll", "fields.dll"}) {
    SCOPED_TRACE(file);
    const std::string path = dir_ + "/" + file;
    const std::string bytes = ReadFile(path);
    const auto* image = reinterpret_cast<const uint8_t*>(bytes.data());
    DotNetInfo info;
    ASSERT_EQ(info.Parse(image, bytes.size()), kStatusSuccess);

    const std::string pedump = Tool({"pedump", path});
    EXPECT_NE(pedump.find("Version string: " + info.VersionString + "\n"), std::string::npos);
    EXPECT_NE(pedump.find("Version: " + std::to_string(info.MetadataMajorVersion) + "." +
                          std::to_string(info.MetadataMinorVersion) + "\n"),
              std::string::npos);
    size_t tables_seen = 0;
    for (const std::string& line : Lines(pedump)) {
      char table[64];
      unsigned long long rows = 0, row_size = 0;
      // Three converted fields identify a table line; all other pedump output is passed over. The
      // width 63 leaves room for the terminator in table[64].
      if (std::sscanf(line.c_str(), "Table %63[A-Za-z]: %llu records (%llu bytes", table, &rows,
                      &row_size) != 3) {
        continue;
      }
      ++tables_seen;
      // pedump's spelling of one table name.
      if (std::strcmp(table, "StandaloneSig") == 0) std::strcpy(table, "StandAloneSig");
      DotNetTable ours;
      ASSERT_EQ(info.FindTable(table, ours), kStatusSuccess) << table;
      EXPECT_EQ(ours.Rows, rows) << table;
      // Row counts are compared for every table, row sizes only for those outside the departing
      // list.
      if (std::find(departing.begin(), departing.end(), table) == departing.end()) {
        EXPECT_EQ(ours.RowSize, row_size) << table;
      }
    }
    // Catches a table that only one side reports. It also fails if no pedump line matched the
    // pattern, where the loop alone would have passed without comparing anything.
    EXPECT_EQ(tables_seen, info.Tables.size());

    // Module, type and type reference names as monodis prints them.
    const std::vector<std::string> module = Lines(Tool({"monodis", "--module", path}));
    ASSERT_GE(module.size(), 2u);
    // rfind with position 0 tests for a prefix. The space after the name stops a module name that
    // is only the beginning of the printed one from matching.
    EXPECT_EQ(module[1].rfind("1: " + info.ModuleName + " ", 0), 0u) << module[1];
    std::vector<std::string> type_defs;
    for (const std::string& line : Lines(Tool({"monodis", "--typedef", path}))) {
      const size_t colon = line.find(": ");
      if (colon == std::string::npos || line.find("Table") != std::string::npos) continue;
      // Cuts out the text between the row number and " (flist"; the 2 skips the colon and the
      // space.
      type_defs.push_back(line.substr(colon + 2, line.find(" (flist") - colon - 2));
    }
    ASSERT_EQ(type_defs.size(), info.TypeDefNames.size());
    // Row 0 is the <Module> pseudo type that holds global members. It is included in the count
    // above but not in the comparison of names.
    for (size_t i = 1; i < type_defs.size(); ++i) {
      EXPECT_EQ(type_defs[i], Dotted(info.TypeDefNames[i]));
    }
    std::vector<std::string> type_refs;
    for (const std::string& line : Lines(Tool({"monodis", "--typeref", path}))) {
      const size_t close = line.find(']');
      if (line.find(": [") == std::string::npos || close == std::string::npos) continue;
      type_refs.push_back(line.substr(close + 1));
    }
    ASSERT_EQ(type_refs.size(), info.TypeRefNames.size());
    for (size_t i = 0; i < type_refs.size(); ++i)
      EXPECT_EQ(type_refs[i], Dotted(info.TypeRefNames[i]));

    const std::string assembly = Tool({"monodis", "--assembly", path});
    // Only strong.dll is compiled with a key file, so it alone must show a public key, the signed
    // flag and a signature.
    const bool strong = std::string(file) == "strong.dll";
    EXPECT_EQ(assembly.find("Zero sized public key") == std::string::npos, strong);
    EXPECT_EQ(info.HasPublicKey, strong);
    DotNetFeatures f;
    ASSERT_EQ(info.GetFeatures(&f), kStatusSuccess);
    EXPECT_EQ(f[43], strong ? 8.0f : 0.0f);
    EXPECT_EQ(f[45], strong ? 128.0f : 0.0f);
    EXPECT_EQ(f[44], strong ? 128.0f : 0.0f);
    EXPECT_EQ(f[48], 0.0f);  // v4.0.30319
  }
}

TEST_F(MonoAssemblies, FourByteIndexWidths) {
  const std::string methods = ReadFile(dir_ + "/methods.dll");
  DotNetInfo m;
  ASSERT_EQ(m.Parse(reinterpret_cast<const uint8_t*>(methods.data()), methods.size()),
            kStatusSuccess);
  // More than 2048 Method rows widen HasCustomAttribute, but a plain Method index has all 16 bits
  // for the row and stays at 2 bytes below 65536 rows.
  EXPECT_EQ(m.HasCustomAttributeSize, 4u);
  EXPECT_EQ(m.MethodIndexSize, 2u);
  const std::string fields = ReadFile(dir_ + "/fields.dll");
  DotNetInfo f;
  ASSERT_EQ(f.Parse(reinterpret_cast<const uint8_t*>(fields.data()), fields.size()),
            kStatusSuccess);
  // 65536 Field rows no longer fit a plain 2-byte index. HasConstant and HasFieldMarshal give up 2
  // and 1 bits to the tag, so they widen earlier, at 16384 and 32768 rows.
  EXPECT_EQ(f.FieldIndexSize, 4u);
  EXPECT_EQ(f.HasConstantSize, 4u);
  EXPECT_EQ(f.HasFieldMarshalSize, 4u);
  // The 256 classes and the <Module> row.
  EXPECT_EQ(f.TypeDefNames.size(), 257u);
  EXPECT_EQ(f.TypeDefNames.back(), "Wide::F255");
}

}  // namespace

namespace {

// Many TypeRef rows whose names point into one long run without a zero
// byte up to the end of the image: every name is refused (no terminating
// zero inside the image), and the run is scanned once, not once per row.
TEST(DotNetInfoTest, NamesWithoutTerminatorAreRefusedQuickly) {
  const uint32_t rows = 16000;  // below the 4-byte ResolutionScope width
  std::string type_refs;
  for (uint32_t i = 0; i < rows; ++i) {
    // Row 0 keeps the terminated "mod.dll" as a control. The others start at 49 or later, behind
    // the last zero of kStrings. As 7 and 60000 share no factor, all these offsets differ, so
    // remembering one start alone would not avoid repeated scans. The largest possible, 60048,
    // still fits 16 bits.
    const uint16_t name = i == 0 ? 1 : static_cast<uint16_t>(49 + (i * 7) % 60000);
    type_refs += U16(0) + U16(name) + U16(49);
  }
  NetImage net = Assembly();
  net.streams[0].bytes = TablesStream({{1, rows}}, type_refs);
  // #Strings last and a multiple of 4 long, so that the 64 bytes the
  // builder appends follow it directly; they are made non-zero below.
  std::swap(net.streams[1], net.streams[4]);
  // 49 + 60003 = 60052 is divisible by 4, so Build inserts no zero padding that would end the run.
  net.streams[4].bytes += std::string(60003, 'z');
  std::vector<uint8_t> image = net.Build();
  std::fill(image.end() - 64, image.end(), 'z');
  DotNetInfo info;
  ASSERT_EQ(info.Parse(image.data(), image.size()), kStatusSuccess);
  // A refused name does not fail the parse or drop its row: it becomes an empty string, and with
  // the namespace at 49 refused too, the entry is just "::".
  ASSERT_EQ(info.TypeRefNames.size(), rows);
  // A terminated name is still read; every name in the run is refused.
  EXPECT_TRUE(info.TypeRefNames[0] == "::mod.dll");
  size_t refused = 0;
  for (const std::string& name : info.TypeRefNames) refused += name == "::" ? 1 : 0;
  EXPECT_EQ(refused, rows - 1);
}

}  // namespace
