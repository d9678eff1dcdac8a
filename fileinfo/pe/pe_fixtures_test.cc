// The PE reader against real DLLs of two toolchains and byte patches of
// them (built by fileinfo/testdata/make_fixtures.py), with the facts an
// independent reader found in each file as the expectation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "fileinfo/pe/pe_info.h"
#include "fileinfo/pe/pe_symbolicator.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/images/version_info.h"

namespace {

// The directory comes from the build as a macro. Each fixture, its expectation file and the
// generator's own lists are found below it.
const std::string kDir = TK_PE_FIXTURE_DIR;

// A file that cannot be opened gives an empty string and no error. The skip checks rely on this:
// they treat an absent file and an empty one alike.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A missing fixture likewise gives an empty vector, so tests that read fixed offsets from the
// result must have passed REQUIRE_FIXTURES first.
std::vector<uint8_t> ReadBytes(const std::string& name) {
  const std::string text = ReadText(kDir + "/" + name);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The fixtures and the architecture each must report; skips the test when
// the generator could not build them.
std::vector<std::pair<std::string, uint32_t>> Fixtures() {
  // Stays empty when the list is absent. Reading stops at the first entry that is not a name
  // followed by a number, so an incomplete last line is dropped.
  std::vector<std::pair<std::string, uint32_t>> out;
  std::istringstream listing(ReadText(kDir + "/fixtures.txt"));
  std::string name;
  uint32_t arch = 0;
  while (listing >> name >> arch) out.emplace_back(name, arch);
  return out;
}

// This is a macro and not a function because GTEST_SKIP returns from the function that contains
// it; inside a helper it would leave only the helper and the test would go on. The text of the
// MISSING file becomes the reason shown, and an empty fixture list skips as well, since loops over
// it would otherwise pass without testing anything.
#define REQUIRE_FIXTURES()                                                             \
  do {                                                                                 \
    const std::string missing = ReadText(kDir + "/MISSING");                           \
    if (!missing.empty()) GTEST_SKIP() << "PE fixtures not built: " << missing;        \
    if (Fixtures().empty()) GTEST_SKIP() << "PE fixtures not built (no fixtures.txt)"; \
  } while (0)

// The reader's path functions take Windows drive paths, while ReadBytes opens the Linux path. Both
// lead to the same file, which lets a test analyse the bytes and the path together.
WString DrivePath(const std::string& name) {
  return winemu::DrivePathOfLinuxPath(kDir + "/" + name);
}

// Splits the expectation file into rows of tab-separated fields, so "resource", "16/1/1033" and
// "700" on one line become a row of three. The first field is the kind of fact and the caller
// reads it unchecked, so these files must not hold blank lines. An absent file gives no rows.
std::vector<std::vector<std::string>> Expected(const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(ReadText(kDir + "/" + name + ".expected"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream parts(line);
    while (std::getline(parts, field, '\t')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

// The "N:" prefix keeps a resource named "16" apart from one whose number is 16.
std::string ResourceComponent(const PeResourceNode& node) {
  if (node.HasName) return "N:" + winemu::Utf16ToUtf8(node.Name);
  return std::to_string(node.Id);
}

// Walks the tree depth first and flattens it to lines of path, tab and size, such as "16/1/1033",
// tab, "700", the form the expectation files use. Directories show up only as parts of a path. A
// multiset lets the comparison ignore order while still noticing a duplicate that is lost or
// added.
void CollectResources(const std::vector<std::shared_ptr<PeResourceNode>>& nodes,
                      const std::string& path, std::multiset<std::string>& out) {
  for (const auto& node : nodes) {
    const std::string here =
        path.empty() ? ResourceComponent(*node) : path + "/" + ResourceComponent(*node);
    if (node->Kind == PeResourceData) out.insert(here + "\t" + std::to_string(node->DataSize));
    CollectResources(node->Children, here, out);
  }
}

// Loads a fixture, analyses it with the given flags and checks the status on the way. The buffer
// is local and gone on return, so the tests may look only at what the object has stored; a test
// that needs the bytes again asks for a copy through bytes_out. EXPECT is used because the ASSERT
// macros cannot return from a function with a result.
std::shared_ptr<PeInfoWin32> Analyzed(const std::string& name, uint32_t flags,
                                      std::vector<uint8_t>* bytes_out = nullptr) {
  auto info = std::make_shared<PeInfoWin32>();
  info->SetPath(DrivePath(name));
  info->Flags = flags;
  const std::vector<uint8_t> bytes = ReadBytes(name);
  const NimboStatus status = info->Analyze(bytes.data(), bytes.size(), false);
  // Without a string hunter the full analysis ends with the scan's status.
  EXPECT_EQ(status, flags == kPeParseAllFlags ? kStatusInvalidState : kStatusSuccess) << name;
  if (bytes_out != nullptr) *bytes_out = bytes;
  return info;
}

// Runs through the expectation rows of each fixture: single values are compared at once, while
// lists are gathered and compared whole after the loop. Gathering is what reveals an item that
// only one side has.
TEST(PeFixtures, EveryFactAgreesWithTheIndependentReader) {
  REQUIRE_FIXTURES();
  // The expectation files need a Python module that may be missing even where the DLLs were built.
  // One empty file is taken as the sign of that, and the test is skipped instead of comparing
  // against nothing.
  if (ReadText(kDir + "/fixture_x64.dll.expected").empty()) {
    GTEST_SKIP() << "python3-pefile is not installed for /usr/bin/python3";
  }
  for (const auto& [name, arch] : Fixtures()) {
    SCOPED_TRACE(name);
    const auto info = Analyzed(name, kPeParseAllFlags);
    EXPECT_EQ(info->Architecture, arch);
    // Declared inside the loop so that each fixture starts with empty lists and nothing carries
    // over from the one before.
    std::vector<PeSection> sections;
    std::map<std::string, std::vector<std::string>> imports;
    std::multiset<std::string> exports, resources, expected_exports, expected_resources;
    std::vector<std::string> rich, debug;
    std::vector<PeVersionEntry> versions;
    for (const auto& row : Expected(name)) {
      const std::string& kind = row[0];
      if (kind == "machine") {
        // The machine field is written in hexadecimal without a prefix, hence base 16: "8664" is
        // read as 34404. The other numbers in these files are decimal.
        EXPECT_EQ(info->Machine, std::stoul(row[1], nullptr, 16));
      }
      if (kind == "dll") {
        EXPECT_EQ(info->IsDll, row[1] == "1");
      }
      if (kind == "timestamp") {
        EXPECT_EQ(info->TimeDateStamp, std::stoul(row[1]));
      }
      if (kind == "entry") {
        EXPECT_EQ(info->EntryPointRva, std::stoul(row[1]));
      }
      if (kind == "image_size") {
        EXPECT_EQ(info->SizeOfImage, std::stoul(row[1]));
      }
      if (kind == "subsystem") {
        EXPECT_EQ(info->Subsystem, std::stoul(row[1]));
      }
      if (kind == "linker") {
        EXPECT_EQ(info->MajorLinkerVersion, std::stoul(row[1]));
        EXPECT_EQ(info->MinorLinkerVersion, std::stoul(row[2]));
      }
      if (kind == "os") {
        EXPECT_EQ(info->MajorOperatingSystemVersion, std::stoul(row[1]));
        EXPECT_EQ(info->MinorOperatingSystemVersion, std::stoul(row[2]));
      }
      if (kind == "section") {
        PeSection s;
        s.Name = row[1];
        s.VirtualAddress = std::stoull(row[2]);
        s.VirtualSize = std::stoull(row[3]);
        s.PointerToRawData = std::stoull(row[4]);
        s.SizeOfRawData = std::stoull(row[5]);
        s.Characteristics = static_cast<uint32_t>(std::stoul(row[6]));
        s.Entropy = std::stof(row[7]);
        sections.push_back(s);
      }
      // Names are appended in file order under their library, so the later map comparison checks
      // the order within each library but not the order of the libraries.
      if (kind == "import") imports[row[1]].push_back(row[2]);
      if (kind == "export") expected_exports.insert(row[1]);
      if (kind == "resource") expected_resources.insert(row[1] + "\t" + row[2]);
      if (kind == "rich") rich.push_back(row[1]);
      if (kind == "version") {
        versions.push_back({static_cast<uint16_t>(std::stoul(row[1])),
                            static_cast<uint16_t>(std::stoul(row[2])), winemu::Utf8ToUtf16(row[3]),
                            winemu::Utf8ToUtf16(row[4])});
      }
      if (kind == "debug") debug.push_back(row[1] + "\t" + row[2]);
      if (kind == "imphash") {
        std::string hash;
        // Recomputes the hash from the entries the analysis collected, so this one check covers
        // both their spelling and order and the hashing itself.
        ASSERT_EQ(PeInfoWin32::ComputeImportHash(info->ImportHashEntries, hash), kStatusSuccess);
        EXPECT_EQ(hash, row[1]);
      }
    }
    // This has to stop the test on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(info->Sections.size(), sections.size());
    for (size_t i = 0; i < sections.size(); ++i) {
      // Works on a copy so that the entropy can be compared with a tolerance and then overwritten
      // with the expected value. After that the equality operator can check the whole section
      // without failing on a rounding difference.
      PeSection mine = info->Sections[i];
      EXPECT_NEAR(mine.Entropy, sections[i].Entropy, 1e-4) << mine.Name;
      mine.Entropy = sections[i].Entropy;
      EXPECT_EQ(mine, sections[i]);
    }
    EXPECT_EQ(info->Imports, imports);
    for (const PeExport& e : info->Exports) exports.insert(e.Name);
    EXPECT_EQ(exports, expected_exports);
    CollectResources(info->Resources, "", resources);
    EXPECT_EQ(resources, expected_resources);
    std::vector<std::string> mine_rich;
    // RichEntryCount sets the limit because it tells how many of the stored values belong to this
    // image.
    for (uint32_t i = 0; i < info->RichEntryCount; ++i) {
      mine_rich.push_back(std::to_string(info->RichEntries[i]));
    }
    EXPECT_EQ(mine_rich, rich);
    // The oracle lists the strings of each translation in the order the
    // file holds them; ours come in key-table order: compare as sets.
    auto key_of = [](const PeVersionEntry& e) {
      return std::to_string(e.Language) + "/" + std::to_string(e.CodePage) + "/" +
             winemu::Utf16ToUtf8(e.Key) + "=" + winemu::Utf16ToUtf8(e.Value);
    };
    std::multiset<std::string> mine_versions, expected_versions;
    for (const auto& e : info->VersionInfo) mine_versions.insert(key_of(e));
    for (const auto& e : versions) expected_versions.insert(key_of(e));
    EXPECT_EQ(mine_versions, expected_versions);
    std::vector<std::string> mine_debug;
    for (const auto& e : info->DebugEntries) {
      // An NB10 path is stored lower-cased.
      mine_debug.push_back(std::to_string(e.Age) + "\t" + e.PdbPath);
    }
    if (name == "patched_nb10.dll") {
      for (std::string& d : debug) {
        // The expected side is lowered to match. The row also holds the age, but digits are
        // unaffected. The cast to unsigned char is needed because tolower is undefined for
        // negative values, which a plain char above 127 may have.
        for (char& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    EXPECT_EQ(mine_debug, debug);
    // Goes with the status Analyzed expects for these flags: without a string hunter the full
    // analysis does not count as completed. The lighter analysis in the overlay test does set this
    // flag.
    EXPECT_TRUE(info->Parsed == false);
  }
}

TEST(PeFixtures, VersionStringsComeByTranslationThenKeyOrder) {
  REQUIRE_FIXTURES();
  // Starts with an entry that no file contains, which shows that a successful read replaces the
  // list instead of adding to it.
  std::vector<PeVersionEntry> entries = {{1, 2, u"stale", u"kept?"}};
  ASSERT_EQ(PeInfoWin32::ReadVersionInfo(DrivePath("fixture_x64.dll"), &entries), kStatusSuccess);
  // All of 0x409 comes before 0x41D, and within a translation the order is that of the reader's
  // key table. The vectors are compared directly, so this test covers the order that the fixture
  // comparison ignores.
  const std::vector<PeVersionEntry> expected = {
      {0x409, 1200, u"CompanyName", u"Tarnvik Fixtures"},
      {0x409, 1200, u"FileDescription", u"Fixture library"},
      {0x409, 1200, u"FileVersion", u"1.2.3.4"},
      {0x409, 1200, u"OriginalFilename", u"fixture.dll"},
      {0x41D, 1200, u"CompanyName", u"Tarnvik Provdata"},
      {0x41D, 1200, u"ProductName", u"Provbibliotek"},
  };
  EXPECT_EQ(entries, expected);
  // A file without version information leaves the list as it was.
  ASSERT_EQ(PeInfoWin32::ReadVersionInfo(DrivePath("mingw_x64.dll"), &entries), kStatusSuccess);
  EXPECT_EQ(entries, expected);
  // Cleared first so that the code checked below must come from this call and cannot be left over
  // from an earlier one.
  winemu::SetLastError(0);
  EXPECT_EQ(winemu::GetFileVersionInfoSizeExW(0, DrivePath("mingw_x64.dll").c_str(), nullptr), 0u);
  EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_RESOURCE_TYPE_NOT_FOUND);
  // A missing file fails with the open's status.
  EXPECT_EQ(PeInfoWin32::ReadVersionInfo(DrivePath("no-such.dll"), &entries), kStatusNotFound);
  // The fixed part and a case-insensitive path.
  const WString path = DrivePath("fixture_x64.dll");
  // The usual two steps: ask for the size, then fill a block of that size. The queries return
  // pointers into the block, so it must outlive each use of value.
  const winemu::DWORD size = winemu::GetFileVersionInfoSizeExW(0, path.c_str(), nullptr);
  std::vector<uint8_t> block(size);
  ASSERT_TRUE(winemu::GetFileVersionInfoExW(0, path.c_str(), 0, size, block.data()));
  void* value = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(winemu::VerQueryValueW(block.data(), u"\\", &value, &length));
  // The 52 bytes are thirteen 32-bit words, which is the size of the array the value is copied
  // into; the assertion must hold before that copy.
  ASSERT_EQ(length, 52u);
  uint32_t fixed[13];
  std::memcpy(fixed, value, sizeof fixed);
  EXPECT_EQ(fixed[0], 0xFEEF04BDu);
  EXPECT_EQ(fixed[2], 0x00010002u);  // FILEVERSION 1,2
  EXPECT_EQ(fixed[3], 0x00030004u);  // 3,4
  // The path is in lower case except for its hexadecimal digits, while the resource spells its
  // keys "StringFileInfo" and "CompanyName". Finding the value shows that case is ignored at each
  // level.
  ASSERT_TRUE(winemu::VerQueryValueW(block.data(), u"\\stringfileinfo\\040904B0\\companyname",
                                     &value, &length));
  EXPECT_FALSE(winemu::VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\Nothing", &value,
                                      &length));
  // A block cut short keeps every query inside it.
  std::vector<uint8_t> short_block(64);
  // A buffer smaller than the resource still counts as a success and receives only the first 64
  // bytes. The query after it must then report that nothing was found, as the string lies beyond
  // them.
  ASSERT_TRUE(winemu::GetFileVersionInfoExW(0, path.c_str(), 0, 64, short_block.data()));
  EXPECT_FALSE(winemu::VerQueryValueW(short_block.data(),
                                      u"\\StringFileInfo\\040904b0\\CompanyName", &value, &length));
}

TEST(PeFixtures, OverlayCertificateAndHeaderOnlyFlags) {
  REQUIRE_FIXTURES();
  std::vector<uint8_t> bytes;
  const auto info = Analyzed("patched_overlay.dll", kPeParseAllFlags, &bytes);
  // The certificate table ends at the end of the file, so it is overlay
  // too, beginning right after the last section.
  ASSERT_TRUE(info->HasOverlay);
  // The overlay is what remains after the last section. With sections ending at 4096 in a file of
  // 5000 bytes it would be 904 bytes.
  EXPECT_EQ(info->OverlaySize, bytes.size() - info->LastSectionEnd);
  EXPECT_EQ(info->OverlayTextClass, 2);
  EXPECT_GT(info->OverlayEntropy, 3.0f);
  // The same image without the patch serves as the counterpart, showing that the overlay fields
  // stay at their defaults when nothing follows the sections.
  const auto plain = Analyzed("fixture_x64.dll", kPeParseAllFlags);
  EXPECT_FALSE(plain->HasOverlay);
  EXPECT_EQ(plain->OverlayTextClass, 0);
  // Flags 3: headers, sections, imports and version strings only.
  const auto light = Analyzed("patched_overlay.dll", ParseImports | ParseVersionInfo);
  EXPECT_TRUE(light->Parsed);
  EXPECT_FALSE(light->Imports.empty());
  EXPECT_FALSE(light->VersionInfo.empty());
  // These lists belong to flags that were not given. Their being empty shows that the light
  // analysis skips that work and does not merely hide its results.
  EXPECT_TRUE(light->Exports.empty() && light->Resources.empty() && light->DataDirectories.empty());
  EXPECT_FALSE(light->HasOverlay);
  // An exact comparison with zero is right here, because the value is never computed and keeps its
  // initial state.
  for (const PeSection& s : light->Sections) EXPECT_EQ(s.Entropy, 0.0f);
}

TEST(PeFixtures, CopiesAreDeepAndASecondAnalysisReadsRichAfresh) {
  REQUIRE_FIXTURES();
  std::vector<uint8_t> bytes;
  auto info = Analyzed("patched_rich.dll", kPeParseAllFlags, &bytes);
  // Six values are three pairs. The assertion also makes sure that index 1 below holds a decoded
  // value.
  ASSERT_EQ(info->RichEntryCount, 6u);
  // Analysing the same object again replaces the Rich entries.
  EXPECT_EQ(info->Analyze(bytes.data(), bytes.size(), false), kStatusInvalidState);
  // If the count were not reset at the start of the parse, the second run would add its values
  // behind the first and this would be 12.
  EXPECT_EQ(info->RichEntryCount, 6u);
  EXPECT_EQ(info->RichEntries[1], 3u);
  PeInfoWin32 copy(*info);
  ASSERT_FALSE(copy.Resources.empty());
  // The resource nodes are held by shared pointers, so a memberwise copy would share the tree.
  // Different addresses show that the nodes were cloned, and the edits that follow confirm it by
  // leaving the original unchanged.
  EXPECT_NE(copy.Resources[0].get(), info->Resources[0].get());
  copy.Resources[0]->Children.clear();
  copy.Resources[0]->Id = 999;
  EXPECT_NE(info->Resources[0]->Id, 999u);
  EXPECT_FALSE(info->Resources[0]->Children.empty());
  // Assignment is separate code from the copy constructor, so it gets its own check, including
  // plain members such as the imports and the signature path.
  PeInfoWin32 assigned;
  assigned = *info;
  EXPECT_NE(assigned.Resources[0].get(), info->Resources[0].get());
  EXPECT_EQ(assigned.Imports, info->Imports);
  EXPECT_EQ(assigned.Signature.path, DrivePath("patched_rich.dll"));
}

TEST(PeFixtures, SymbolicatorNamesTheNearestExport) {
  REQUIRE_FIXTURES();
  for (const char* name : {"fixture_x64.dll", "fixture_arm64.dll", "fixture_x86.dll",
                           "mingw_x64.dll", "mingw_x86.dll"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = ReadBytes(name);
    auto symbolicator = std::make_shared<PeSymbolicator>();
    ASSERT_EQ(symbolicator->Load(bytes.data(), bytes.size()), kStatusSuccess);
    // The directory flags are enough to get the exports, and with them the analysis ends in
    // success. Its export names then serve as the expectation for the symbolicator, which parses
    // the same bytes on its own.
    const auto info = Analyzed(name, kPeParseDirectoryFlags);
    // Every named export is there (the unnamed ordinal one is not).
    std::multiset<std::string> names, expected;
    for (const auto& s : symbolicator->Symbols) names.insert(s.name);
    for (const auto& e : info->Exports) expected.insert(e.Name);
    EXPECT_EQ(names, expected);
    ASSERT_FALSE(symbolicator->Symbols.empty());
    // A search for the nearest symbol at or below an address depends on this order. Equal
    // addresses are allowed, as two exports may name the same code.
    EXPECT_TRUE(std::is_sorted(symbolicator->Symbols.begin(), symbolicator->Symbols.end(),
                               [](const auto& a, const auto& b) { return a.rva < b.rva; }));
    for (const auto& s : symbolicator->Symbols) {
      PeSymbolicator::ExportSymbol found;
      // Asks one byte past each symbol, an address that is usually inside the function. The result
      // may be another symbol, if one starts at that very byte or shares the address, so the check
      // is only that it does not lie beyond the address asked for.
      ASSERT_EQ(symbolicator->Lookup(s.rva + 1, found), kStatusSuccess);
      EXPECT_LE(found.rva, s.rva + 1);
    }
    PeSymbolicator::ExportSymbol out;
    // The image size is the first address outside the image, so it must find nothing even though a
    // symbol lies below it.
    EXPECT_EQ(symbolicator->Lookup(symbolicator->ImageSize, out), kStatusNotFound);
    // Subtracting one from an address of zero would wrap round to the largest value, so the check
    // below the first symbol is made only when there is room for it.
    if (symbolicator->Symbols.front().rva > 0) {
      EXPECT_EQ(symbolicator->Lookup(symbolicator->Symbols.front().rva - 1, out), kStatusNotFound);
    }
  }
}

class PeFileTypeTest : public tktest::SandboxFixture {};

TEST_F(PeFileTypeTest, ExtensionAndContentTests) {
  REQUIRE_FIXTURES();
  const std::vector<uint8_t> dll = ReadBytes("fixture_x64.dll");
  WriteLinuxFile("image.bin", std::string(dll.begin(), dll.end()));
  // The standard anti-malware test file, put together here so that this
  // program does not hold it in one piece (a scan of running processes'
  // images would end the program).
  WriteLinuxFile("eicar.txt", std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-") +
                                  "ANTIVIRUS-TEST-FILE!$H+H*");
  // Too short for the header read, which gives an I/O error and not the invalid-file status that
  // the 100 bytes of the next file get.
  WriteLinuxFile("short.bin", std::string(50, 'M'));
  WriteLinuxFile("text.bin", std::string(100, 'a'));
  // Plain text under a library's extension. It counts as a PE file by its name alone, and the call
  // near the end of this test shows the answer when the extension is not considered.
  WriteLinuxFile("readme.dll", "just text");
  const struct {
    const char16_t* path;
    NimboStatus is_pe_status;
    bool is_pe;
    uint32_t type;
    bool created;
  } cases[] = {
      {u"C:\\image.bin", kStatusSuccess, true, PeFileTypePe, true},
      {u"C:\\eicar.txt", kStatusSuccess, true, PeFileTypeOther, false},
      {u"C:\\short.bin", kStatusIOError, false, PeFileTypeOther, false},
      {u"C:\\text.bin", kStatusInvalidFile, false, PeFileTypeOther, false},
      {u"C:\\readme.dll", kStatusSuccess, true, PeFileTypePe, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.path));
    // Starts as the opposite of the expected answer, so a call that never writes its result fails
    // the check. The 99 given to type below does the same job.
    bool flag = !c.is_pe;
    EXPECT_EQ(PeInfo::IsPeFile(c.path, flag), c.is_pe_status);
    EXPECT_EQ(flag, c.is_pe);
    uint32_t type = 99;
    // The type query succeeds for files that are not PE images too and reports them as the other
    // type. It may also disagree with IsPeFile, as the row for the text file eicar.txt shows.
    ASSERT_EQ(PlatformFileType::GetFileType(c.path, type, true), kStatusSuccess);
    EXPECT_EQ(type, c.type);
    const std::shared_ptr<PeInfo> created = FileInfo::CreatePeInfo(c.path);
    EXPECT_EQ(created != nullptr, c.created);
    if (created) {
      EXPECT_EQ(created->Path, c.path);
    }
  }
  // The type test reads a file another open holds without sharing, and
  // says what is missing, a link or a directory.
  winemu::HANDLE held = OpenWhileHeldElsewhere([] {
    // The share mode of 0 asks for exclusive use, so an ordinary second open would be refused
    // while this handle lives. It has to stay open until the type test has run.
    return winemu::CreateFileW(u"C:\\image.bin", winemu::GENERIC_READ, 0, nullptr,
                               winemu::OPEN_EXISTING, 0, nullptr);
  });
  ASSERT_TRUE(winemu::IsValidHandleValue(held));
  bool held_pe = false;
  EXPECT_EQ(PeInfo::IsPeFile(u"C:\\image.bin", held_pe), kStatusSuccess);
  EXPECT_TRUE(held_pe);
  (void)winemu::CloseHandle(held);
  ASSERT_EQ(symlink((root_ + "/image.bin").c_str(), (root_ + "/link.bin").c_str()), 0);
  ASSERT_EQ(mkdir((root_ + "/folder.bin").c_str(), 0755), 0);
  const struct {
    const char16_t* path;
    NimboStatus status;
  } refused[] = {
      {u"C:\\missing.bin", kStatusNotFound},
      {u"C:\\nowhere\\missing.bin", kStatusNotFound},
      {u"C:\\link.bin", kStatusInvalidFile},
      {u"C:\\folder.bin", kStatusInvalidType},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.path));
    // Starts as true because a refusal must also clear the answer; a caller that ignores the
    // status must not be left with a yes.
    bool flag = true;
    EXPECT_EQ(PeInfo::IsPeFile(c.path, flag), c.status);
    EXPECT_FALSE(flag);
  }
  uint32_t type = 0;
  // The last argument is false here and true in the calls above. With it false the content
  // decides, and "just text" is no PE image.
  EXPECT_EQ(PlatformFileType::GetFileType(u"C:\\readme.dll", type, false), kStatusSuccess);
  EXPECT_EQ(type, PeFileTypeOther);
  // Each refusal is traced under the unit of the test that made it.
  tktest::LogCapture log;
  EXPECT_EQ(PlatformFileType::GetFileType(u"", type, true), kStatusInvalidParameter);
  EXPECT_EQ(FileInfo::CreatePeInfo(u""), nullptr);
  bool flag = true;
  // An earlier capture would have counted the refusals above as well. The log is captured only
  // from just before these three calls, so each unit is expected to appear exactly once.
  EXPECT_EQ(PeInfo::IsPeFile(u"C:\\text.bin", flag), kStatusInvalidFile);
  EXPECT_EQ(log.Count(kLogTrace, "PlatformFileType.cpp:"), 1u);
  EXPECT_EQ(log.Count(kLogTrace, "FileInfo.cpp:"), 1u);
  EXPECT_EQ(log.Count(kLogTrace, "PeInfo.cpp:"), 1u);
}

// Hostile versions of a real image: every prefix of the file and a set of
// header patches give a clear status and never read outside the buffer
// (the sanitizer build checks the latter).
TEST(PeFixtures, HostileImagesGiveClearStatuses) {
  REQUIRE_FIXTURES();
  // Every prefix: a 32-bit image too needs 264 bytes of NT headers.
  for (const char* name : {"fixture_x64.dll", "fixture_x86.dll"}) {
    const std::vector<uint8_t> whole = ReadBytes(name);
    uint32_t at = 0;
    // Offset 60 of the DOS header holds the position of the NT headers. It is read from the whole
    // file, because the expected status of each prefix depends on whether the cut falls before or
    // after that position.
    std::memcpy(&at, whole.data() + 60, 4);
    // Steps of 7 keep the run short and, being odd, make the cuts alternate between odd and even
    // (1, 8, 15). The last argument of Analyze is taken from that, so both of its values are tried
    // along the file.
    for (size_t cut = 1; cut < whole.size(); cut += 7) {
      // Each prefix gets a vector of its own size instead of a shorter length over the whole file.
      // A read past the cut then leaves the allocation, where the sanitizer can see it.
      std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
      PeInfoWin32 info;
      info.Flags = kPeParseAllFlags;
      const NimboStatus status = info.Analyze(prefix.data(), prefix.size(), cut % 2 == 0);
      // Below 64 bytes the DOS header is incomplete, and below at + 4 the signature is. From there
      // up to at + 264 the NT headers are cut, which gives a different status. Longer prefixes may
      // end in several ways, so no status is fixed for them.
      if (cut < 64 || cut < at + 4) {
        EXPECT_EQ(status, kStatusInvalidState) << name << " " << cut;
      } else if (cut < at + 264) {
        EXPECT_EQ(status, kStatusInvalidValue) << name << " " << cut;
      }
      PeSymbolicator symbolicator;
      (void)symbolicator.Load(prefix.data(), prefix.size());
    }
  }
  const std::vector<uint8_t> good = ReadBytes("fixture_x64.dll");
  uint32_t lfanew = 0;
  std::memcpy(&lfanew, good.data() + 60, 4);
  // Returns a fresh copy of the good image with some bytes overwritten, so the cases do not affect
  // each other. The range is not checked, so offset plus length must stay within the fixture.
  const auto patched = [&](uint64_t offset, std::vector<uint8_t> value) {
    std::vector<uint8_t> bytes = good;
    std::memcpy(bytes.data() + offset, value.data(), value.size());
    return bytes;
  };
  // Offsets count from the NT headers: after the 4-byte signature comes the machine at 4 and the
  // section count at 6, and in this 64-bit image the directories begin at 136, sixteen of 8 bytes
  // each, which makes 128. Several rows expect success: damage that leaves the headers readable
  // costs the affected parts and not the whole analysis.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    NimboStatus status;
  } cases[] = {
      {"no MZ", patched(0, {'Z', 'M'}), kStatusInvalidState},
      {"negative e_lfanew", patched(60, {0, 0, 0, 0x80}), kStatusInvalidState},
      {"bad signature", patched(lfanew, {'P', 'X'}), kStatusInvalidFile},
      {"no sections", patched(lfanew + 6, {0, 0}), kStatusInvalidFile},
      {"sections past the end", patched(lfanew + 6, {0xFF, 0xFF}), kStatusSuccess},
      {"Thumb machine", patched(lfanew + 4, {0xC4, 0x01}), kStatusSuccess},
      {"directories far outside", patched(lfanew + 136, std::vector<uint8_t>(128, 0xFF)),
       kStatusSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeInfoWin32 info;
    // The full set of flags is avoided because without a string hunter it ends in an invalid
    // state, which would hide the status each case is about.
    info.Flags = kPeParseDirectoryFlags | ParseVersionInfo;
    EXPECT_EQ(info.Analyze(c.bytes.data(), c.bytes.size(), false), c.status);
    // An unsupported machine is reported but not analysed further: the raw value is kept, the
    // architecture stays 0 and no sections are read, although the status is success. Callers
    // therefore have to look at Parsed as well.
    if (std::string(c.what) == "Thumb machine") {
      EXPECT_EQ(info.Architecture, 0u);
      EXPECT_EQ(info.Machine, 0x1C4u);
      EXPECT_TRUE(info.Sections.empty());
      EXPECT_FALSE(info.Parsed);
    }
  }
}

}  // namespace
