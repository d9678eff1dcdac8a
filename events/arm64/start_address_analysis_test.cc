// Start-address checks: runtime trampolines in an emulated process, and the
// header facts, start bytes and relocation mask of image files written to a
// per-test directory.
#include "events/arm64/start_address_analysis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "events/arm64/arm64_test_util.h"
#include "winemu/files/volumes/volumes.h"

namespace {

// Copies the bytes of value into the image in host byte order; memcpy allows offsets not aligned
// for T. The caller must keep at + sizeof(T) within the string, since nothing here checks or grows
// it.
template <typename T>
void Put(std::string& image, size_t at, T value) {
  std::memcpy(&image[at], &value, sizeof(T));
}

// One row of the section table that Image writes. The tests pick rva and file offset apart, so a
// mix-up of the two shows in the bytes read.
struct SectionSpec {
  // At most 8 characters: Image copies it without a terminator into the 8-byte name field, and a
  // longer name would run into the sizes behind it.
  const char* name;
  uint32_t va;
  uint32_t rawSize;
  uint32_t rawPointer;
  uint32_t characteristics;
};

// A 64-bit Arm image: headers at 0x80, the sections given, entry `entry`,
// relocation directory (rva, size), subsystem.
std::string Image(const std::vector<SectionSpec>& sections, uint32_t entry, uint32_t reloc_rva,
                  uint32_t reloc_size, uint16_t subsystem = 2) {
  // Zero fill gives every header field not set below the value 0. The fixed 0x1000 bytes hold the
  // headers and all section data the tests use, up to 0x620.
  std::string image(0x1000, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  Put<uint32_t>(image, 60, 0x80);
  std::memcpy(&image[0x80], "PE\0\0", 4);
  Put<uint16_t>(image, 0x84, 0xAA64);
  Put<uint16_t>(image, 0x86, static_cast<uint16_t>(sections.size()));
  Put<uint16_t>(image, 0x94, 240);  // optional header size
  const size_t opt = 0x98;
  Put<uint16_t>(image, opt, 0x20B);
  Put<uint32_t>(image, opt + 16, entry);
  Put<uint16_t>(image, opt + 68, subsystem);
  // The data directories of a 64-bit optional header start at offset 112 with 8 bytes each, and
  // base relocations have index 5, so the rva lands at opt + 152 and the size at opt + 156.
  Put<uint32_t>(image, opt + 112 + 8 * 5, reloc_rva);
  Put<uint32_t>(image, opt + 112 + 8 * 5 + 4, reloc_size);
  size_t at = opt + 240;
  for (const SectionSpec& s : sections) {
    std::memcpy(&image[at], s.name, std::strlen(s.name));
    // The virtual size is set equal to the raw size, so a section has no zero-filled tail in
    // memory beyond its file data.
    Put<uint32_t>(image, at + 8, s.rawSize);
    Put<uint32_t>(image, at + 12, s.va);
    Put<uint32_t>(image, at + 16, s.rawSize);
    Put<uint32_t>(image, at + 20, s.rawPointer);
    Put<uint32_t>(image, at + 36, s.characteristics);
    at += 40;
  }
  // Each byte in this range holds the low byte of its own file offset, so a read that starts one
  // byte off gives different start bytes.
  for (size_t i = 0x400; i < 0x500; ++i) image[i] = static_cast<char>(i & 0xFF);
  return image;
}

// Gives each test an empty directory and removes it afterwards; Write is the way to put files
// there, as TearDown deletes just the files it recorded.
class StartAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running in parallel apart. mkdir fails on an existing
    // directory, so leftovers stop the test at once.
    dir_ = "/tmp/tk-start-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }
  void TearDown() override {
    // The files go first because rmdir removes only an empty directory.
    for (const std::string& file : files_) ::unlink(file.c_str());
    ::rmdir(dir_.c_str());
  }
  // Stores the bytes and returns the DOS form of the path, which is what ReadFromFile is given.
  // Names must differ within a test, or the later file replaces the earlier one.
  WString Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    files_.push_back(path);
    WString dos;
    EXPECT_TRUE(winemu::LinuxPathToDos(path, &dos));
    return dos;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

constexpr uint32_t kCode = 0x60000020;  // code, execute, read

TEST_F(StartAddress, StartBytesAndARelocationReachingIntoTheSpareBytes) {
  std::string image =
      Image({{".text", 0x1000, 0x40, 0x400, kCode}, {".reloc", 0x2000, 0x20, 0x600, 0x42000040}},
            0x1010, 0x2000, 12);
  // One block without a terminating block: page 0x1000, a DIR64 at 0x102C
  // (4 bytes before the end of the 32 start bytes) and a padding entry.
  Put<uint32_t>(image, 0x600, 0x1000);
  Put<uint32_t>(image, 0x604, 12);
  // A relocation entry keeps its type in the top 4 bits and the offset within the page in the low
  // 12, so type 10 at 0x02C patches the 8 bytes from rva 0x102C.
  Put<uint16_t>(image, 0x608, static_cast<uint16_t>((10 << 12) | 0x02C));
  Put<uint16_t>(image, 0x60A, 0);
  PeHeaderFacts facts;
  ASSERT_EQ(StealthPEInfo::ReadFromFile(facts, Write("a.dll", image), 0), kStatusSuccess);
  EXPECT_EQ(facts.parsed, 1);
  EXPECT_EQ(facts.is64, 1);
  EXPECT_EQ(facts.machine, 0xAA64);
  // The third argument of ReadFromFile was 0, so the start is the entry point from the header.
  EXPECT_EQ(facts.startRva, 0x1010u);
  EXPECT_EQ(facts.codeSectionRva, 0x1000u);
  ASSERT_EQ(facts.startBytes.size(), 32u);
  // Rva 0x1010 lies 0x10 into .text, whose data begins at file offset 0x400, hence 0x410.
  EXPECT_EQ(facts.startBytes, image.substr(0x410, 32));
  ASSERT_EQ(facts.startMask.size(), 40u);
  // The mask covers the 32 start bytes plus 8 spare ones. 0x102C - 0x1010 = 28, so the relocation
  // marks 28 to 35 and runs 4 bytes past the start bytes without being cut off.
  EXPECT_EQ(facts.startMask, std::string(28, '\0') + std::string(8, '*') + std::string(4, '\0'));
  EXPECT_EQ(facts.suspicious, 0);

  int differences = -1;
  std::string memory = facts.startBytes;
  EXPECT_FALSE(StealthPEInfo::CompareMasked(
      reinterpret_cast<const uint8_t*>(facts.startBytes.data()),
      reinterpret_cast<const uint8_t*>(memory.data()), facts.startMask.data(), 32, differences));
  memory[30] ^= 1;  // a relocated byte
  EXPECT_FALSE(StealthPEInfo::CompareMasked(
      reinterpret_cast<const uint8_t*>(facts.startBytes.data()),
      reinterpret_cast<const uint8_t*>(memory.data()), facts.startMask.data(), 32, differences));
  memory[2] ^= 1;  // a patched byte
  EXPECT_TRUE(StealthPEInfo::CompareMasked(
      reinterpret_cast<const uint8_t*>(facts.startBytes.data()),
      reinterpret_cast<const uint8_t*>(memory.data()), facts.startMask.data(), 32, differences));
  // Byte 30 still differs but lies under the mask, so only byte 2 is counted.
  EXPECT_EQ(differences, 1);
  // Null buffers compare as equal, and the count left from the call before is reset to 0.
  EXPECT_FALSE(StealthPEInfo::CompareMasked(nullptr, nullptr, nullptr, 4, differences));
  EXPECT_EQ(differences, 0);
}

TEST_F(StartAddress, AStartInASectionTailGetsTheBytesThatRemain) {
  const std::string image = Image({{".text", 0x1000, 0x28, 0x400, kCode}}, 0x1000, 0, 0);
  PeHeaderFacts facts;
  ASSERT_EQ(StealthPEInfo::ReadFromFile(facts, Write("b.dll", image), 0x1014), kStatusSuccess);
  // An explicit start overrides the entry point. The section is 0x28 bytes long and the start is
  // 0x14 into it, which leaves 20 bytes, and the mask again has 8 more.
  EXPECT_EQ(facts.startBytes.size(), 20u);
  EXPECT_EQ(facts.startMask.size(), 28u);
  EXPECT_EQ(facts.startBytes, image.substr(0x414, 20));
  PeHeaderFacts outside;
  // A start outside every section is not an error: the header facts are still read and the start
  // bytes stay empty.
  EXPECT_EQ(StealthPEInfo::ReadFromFile(outside, Write("c.dll", image), 0x5000), kStatusSuccess);
  EXPECT_TRUE(outside.startBytes.empty());
}

TEST_F(StartAddress, WritableEntrySectionsAreSuspiciousExceptDriverInitCode) {
  const uint32_t writable = kCode | 0x80000000;
  PeHeaderFacts facts;
  ASSERT_EQ(StealthPEInfo::ReadFromFile(
                facts,
                Write("d.dll", Image({{".text", 0x1000, 0x40, 0x400, writable}}, 0x1000, 0, 0)), 0),
            kStatusSuccess);
  EXPECT_EQ(facts.suspicious, 1);
  PeHeaderFacts driver;
  // The section is writable here too; its INIT name, the extra discardable flag and subsystem 1
  // (native) are what differ from the case above.
  ASSERT_EQ(StealthPEInfo::ReadFromFile(
                driver,
                Write("e.sys", Image({{"INIT", 0x1000, 0x40, 0x400, writable | 0x2000000}}, 0x1000,
                                     0, 0, 1)),
                0),
            kStatusSuccess);
  EXPECT_EQ(driver.suspicious, 0);
  PeHeaderFacts unnamed;
  // This section is not writable, so the empty name alone makes it suspicious.
  ASSERT_EQ(
      StealthPEInfo::ReadFromFile(
          unnamed, Write("f.dll", Image({{"", 0x1000, 0x40, 0x400, kCode}}, 0x1000, 0, 0)), 0),
      kStatusSuccess);
  EXPECT_EQ(unnamed.suspicious, 1);
}

TEST_F(StartAddress, HeadersThatDoNotParse) {
  PeHeaderFacts facts;
  // A DOS header takes 64 bytes. Input of 63 is rejected as a bad parameter, while the longer but
  // malformed images below give an invalid value.
  EXPECT_EQ(StealthPEInfo::ParseHeaders(facts, std::string(63, 'M')), kStatusInvalidParameter);
  std::string image = Image({{".text", 0x1000, 0x40, 0x400, kCode}}, 0x1000, 0, 0);
  std::string bad = image;
  bad[0] = 'X';
  EXPECT_EQ(StealthPEInfo::ParseHeaders(facts, bad), kStatusInvalidValue);
  bad = image;
  Put<uint16_t>(bad, 0x84, 0x1234);  // an unknown machine
  EXPECT_EQ(StealthPEInfo::ParseHeaders(facts, bad), kStatusInvalidValue);
  bad = image;
  // 200 headers of 40 bytes need 8000 bytes, more than the whole 0x1000-byte image.
  Put<uint16_t>(bad, 0x86, 200);  // more section headers than the head holds
  EXPECT_EQ(StealthPEInfo::ParseHeaders(facts, bad), kStatusInvalidValue);
  // The optional header starts at 0x98 and is 240 bytes long, so a cut at 0x100 falls inside it.
  EXPECT_EQ(StealthPEInfo::ParseHeaders(facts, image.substr(0, 0x100)), kStatusInvalidValue);
  std::string mask(10, '\0');
  const uint8_t block[8] = {};
  EXPECT_EQ(StealthPEInfo::MaskRelocations(facts, nullptr, 8, 0, 2, mask), kStatusInvalidParameter);
  // The mask must be 8 longer than the number of start bytes: 10 entries fit a count of 2 but not
  // a count of 4.
  EXPECT_EQ(StealthPEInfo::MaskRelocations(facts, block, 8, 0, 4, mask), kStatusInvalidValue);
  EXPECT_EQ(StealthPEInfo::MaskRelocations(facts, block, 8, 0, 2, mask), kStatusSuccess);
}

TEST(RuntimeThunk, TrampolinesOfRuntimesAndForeignFunctionLibraries) {
  tktest::Arm64TestProcess target;
  ASSERT_NE(target.process(), nullptr);
  // Adds memory to the emulated process. With a path the region becomes an image mapping under its
  // device name; without one it keeps the default type and has no file name.
  auto region = [&](uint64_t base, std::vector<uint8_t> bytes, const char16_t* path) {
    winemu::EmulatedRegion r;
    r.base = base;
    r.bytes = std::move(bytes);
    r.protect = 0x20;
    if (path != nullptr) {
      r.type = winemu::MEM_IMAGE;
      winemu::DosPathToDevicePath(path, &r.mappedName);
    }
    winemu::AddEmulatedRegionForTesting(target.pid(), r);
  };
  // Builds mov r11d, imm32 at 0, mov rax, imm64 at 6, mov r10, imm64 at 16 and jmp r10 at 26. The
  // operands not set here keep the 0x90 filler.
  std::vector<uint8_t> ffi(32, 0x90);
  const uint8_t head[] = {0x41, 0xBB, 0, 0, 0, 0, 0x48, 0xB8};
  std::memcpy(ffi.data(), head, sizeof(head));
  ffi[16] = 0x49;
  ffi[17] = 0xBA;
  ffi[26] = 0x41;
  ffi[27] = 0xFF;
  ffi[28] = 0xE2;
  region(0x18000000, ffi, nullptr);
  // mov eax, imm; jmp rel32 near the top of 4 GiB, into ffi_c.so past the
  // wrap.
  std::vector<uint8_t> jump(32, 0x90);
  jump[0] = 0xB8;
  jump[5] = 0xE9;
  // The jump is relative to its end at 0xFFFF000A. Adding 0x20000 gives 0x10001000A, which cut to
  // 32 bits is 0x1000A, inside the image region at 0x10000.
  const int32_t displacement = 0x20000;
  std::memcpy(&jump[6], &displacement, 4);
  region(0xFFFF0000, jump, nullptr);
  region(0x10000, std::vector<uint8_t>(64, 0), u"C:\\Python\\DLLs\\ffi_c.so");
  region(0x19000000, std::vector<uint8_t>(32, 0x90), nullptr);
  bool thunk = false;
  ASSERT_EQ(StealthDetection::IsRuntimeThunk(target.process(), 0x18000000, thunk), kStatusSuccess);
  EXPECT_TRUE(thunk);
  ASSERT_EQ(StealthDetection::IsRuntimeThunk(target.process(), 0xFFFF0000, thunk), kStatusSuccess);
  EXPECT_TRUE(thunk);
  ASSERT_EQ(StealthDetection::IsRuntimeThunk(target.process(), 0x19000000, thunk), kStatusSuccess);
  // thunk was still true from the previous call, so this also shows that a plain region writes
  // false instead of leaving the value alone.
  EXPECT_FALSE(thunk);
  // No region covers this address, so unreadable code is reported as a failure and not as "no
  // thunk".
  EXPECT_EQ(StealthDetection::IsRuntimeThunk(target.process(), 0x1A000000, thunk),
            kStatusExternalFailure);
}

}  // namespace
