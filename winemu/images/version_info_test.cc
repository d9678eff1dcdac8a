#include "winemu/images/version_info.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testing/forked_child.h"
#include "testing/sandbox_fixture.h"
#include "winemu/images/nt_headers.h"

namespace {

// A VS_VERSIONINFO-style block: nodes of {length, value length, type, key,
// padding, value, padding, children}.
struct Block {
  std::vector<uint8_t> bytes;

  void Align() {
    while (bytes.size() % 4) bytes.push_back(0);
  }
  void U16(uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  void Wide(const std::u16string& text) {
    for (char16_t c : text) U16(c);
    U16(0);
  }
  // Starts a node; returns its offset for Close.
  size_t Open(const std::u16string& key, uint16_t value_length, uint16_t type) {
    Align();
    const size_t at = bytes.size();
    U16(0);
    U16(value_length);
    U16(type);
    Wide(key);
    Align();
    return at;
  }
  void Close(size_t at) {
    const uint16_t length = static_cast<uint16_t>(bytes.size() - at);
    std::memcpy(&bytes[at], &length, 2);
  }
};

std::vector<uint8_t> SampleBlock() {
  Block b;
  const size_t root = b.Open(u"VS_VERSION_INFO", 4, 0);
  b.bytes.insert(b.bytes.end(), {0xBD, 0x04, 0xEF, 0xFE});
  const size_t strings = b.Open(u"StringFileInfo", 0, 1);
  const size_t table = b.Open(u"040904b0", 0, 1);
  const size_t company = b.Open(u"CompanyName", 7, 1);
  b.Wide(u"Tarnvi");  // 6 characters and the zero: 7
  b.Close(company);
  const size_t empty = b.Open(u"Comments", 0, 1);
  b.Close(empty);
  b.Close(table);
  b.Close(strings);
  const size_t var = b.Open(u"VarFileInfo", 0, 1);
  const size_t translation = b.Open(u"Translation", 4, 0);
  b.bytes.insert(b.bytes.end(), {0x09, 0x04, 0xB0, 0x04});
  b.Close(translation);
  b.Close(var);
  b.Close(root);
  return b.bytes;
}

TEST(VerQueryValue, FindsValuesByPathWithoutCase) {
  const std::vector<uint8_t> block = SampleBlock();
  void* value = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(winemu::VerQueryValueW(block.data(), u"\\", &value, &length));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(static_cast<uint8_t*>(value)[3], 0xFE);
  ASSERT_TRUE(winemu::VerQueryValueW(block.data(), u"\\VARFILEINFO\\translation", &value, &length));
  EXPECT_EQ(length, 4u);
  ASSERT_TRUE(winemu::VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\CompanyName",
                                     &value, &length));
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(std::memcmp(value, u"Tarnvi", 14), 0);
  ASSERT_TRUE(winemu::VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\Comments", &value,
                                     &length));
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(winemu::VerQueryValueW(block.data(), u"\\StringFileInfo\\041d04b0\\CompanyName",
                                      &value, &length));
  EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_FALSE(winemu::VerQueryValueW(nullptr, u"\\", &value, &length));
}

TEST(VerQueryValue, ANodeLongerThanItsParentIsNotFollowed) {
  std::vector<uint8_t> block = SampleBlock();
  // The StringFileInfo node claims to run past the root's end.
  const size_t strings = 40 + 4;  // root header (6 + 32 key bytes, aligned) and its value
  const uint16_t huge = 0xFFF0;
  std::memcpy(&block[strings], &huge, 2);
  void* value = nullptr;
  uint32_t length = 0;
  EXPECT_FALSE(winemu::VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\CompanyName",
                                      &value, &length));
}

TEST(ImageHeaders, LocatesTheNtHeadersInsideTheBuffer) {
  std::vector<uint8_t> image(256, 0);
  image[0] = 'M';
  image[1] = 'Z';
  image[60] = 0x80;
  EXPECT_EQ(winemu::RtlImageNtHeader(image.data(), image.size()), image.data() + 0x80);
  EXPECT_EQ(winemu::RtlImageNtHeader(image.data(), 0x83), nullptr);  // no room for the signature
  image[63] = 0x80;                                                  // negative e_lfanew
  EXPECT_EQ(winemu::RtlImageNtHeader(image.data(), image.size()), nullptr);
  image[63] = 0;
  image[0] = 'Z';
  EXPECT_EQ(winemu::RtlImageNtHeader(image.data(), image.size()), nullptr);
  EXPECT_EQ(winemu::RtlImageNtHeader(nullptr, 100), nullptr);
  uint64_t offset = 0;
  uint32_t length = 0;
  image[0] = 'M';
  EXPECT_FALSE(winemu::FindFirstResource(image.data(), image.size(), 16, &offset, &length));
}

// A 64-bit PE file whose one section, at the third page, holds a
// resource directory with one RT_VERSION entry: `block`.
std::vector<uint8_t> ImageWithVersion(const std::vector<uint8_t>& block, size_t page) {
  std::vector<uint8_t> image(3 * page, 0);
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&image[at], &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&image[at], &v, 4); };
  image[0] = 'M';
  image[1] = 'Z';
  const size_t nt = 0x40;
  put32(60, nt);
  std::memcpy(&image[nt], "PE\0\0", 4);
  put16(nt + 6, 1);     // one section
  put16(nt + 20, 240);  // the optional header's size
  put16(nt + 24, 0x20B);
  const uint32_t va = 0x10000;
  put32(nt + 24 + 112 + 16, va);  // the resource directory
  put32(nt + 24 + 112 + 20, static_cast<uint32_t>(page));
  const size_t section = nt + 24 + 240;
  put32(section + 8, static_cast<uint32_t>(page));
  put32(section + 12, va);
  put32(section + 16, static_cast<uint32_t>(page));
  put32(section + 20, static_cast<uint32_t>(2 * page));
  const size_t base = 2 * page;
  // Type 16, name 1, language 0x409, each a directory of one ID entry.
  const uint32_t entries[][2] = {{16, 0x80000018u}, {1, 0x80000030u}, {0x409, 0x48}};
  for (int level = 0; level < 3; ++level) {
    const size_t dir = base + 0x18 * level;
    put16(dir + 14, 1);
    put32(dir + 16, entries[level][0]);
    put32(dir + 20, entries[level][1]);
  }
  put32(base + 0x48, va + 0x60);
  put32(base + 0x4C, static_cast<uint32_t>(block.size()));
  std::memcpy(&image[base + 0x60], block.data(), block.size());
  return image;
}

class VersionInfoFileTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    winemu::SetVersionInfoMappedHookForTesting(nullptr);
    tktest::SandboxFixture::TearDown();
  }
  const size_t page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
};

TEST_F(VersionInfoFileTest, AnImageCutShortWhileMappedFailsWithAnInPageError) {
  const std::vector<uint8_t> block = SampleBlock();
  const std::vector<uint8_t> image = ImageWithVersion(block, page_);
  const std::string path = root_ + "/app.exe";
  auto write_image = [&] {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
  };
  write_image();
  // Whole, the image gives its block.
  ASSERT_EQ(winemu::GetFileVersionInfoSizeExW(0, u"C:\\app.exe", nullptr), block.size());
  std::vector<uint8_t> copy(block.size());
  ASSERT_TRUE(winemu::GetFileVersionInfoExW(0, u"C:\\app.exe", 0,
                                            static_cast<winemu::DWORD>(copy.size()), copy.data()));
  EXPECT_EQ(copy, block);
  // Another process cuts the file once it is mapped: to nothing (the
  // headers are gone) and to its first page (the resources are gone).
  for (const off_t cut_to : {off_t{0}, static_cast<off_t>(page_)}) {
    SCOPED_TRACE(cut_to);
    write_image();
    winemu::SetVersionInfoMappedHookForTesting([&] {
      auto child =
          tktest::ForkedChild::Fork([&] { _exit(truncate(path.c_str(), cut_to) == 0 ? 0 : 1); });
      const auto status = child.WaitForExit();
      ASSERT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    });
    EXPECT_EQ(winemu::GetFileVersionInfoSizeExW(0, u"C:\\app.exe", nullptr), 0u);
    EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_SWAPERROR);
    write_image();
    EXPECT_FALSE(winemu::GetFileVersionInfoExW(
        0, u"C:\\app.exe", 0, static_cast<winemu::DWORD>(copy.size()), copy.data()));
    EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_SWAPERROR);
    winemu::SetVersionInfoMappedHookForTesting(nullptr);
  }
  // Cut short before it is mapped, the image is simply not one with
  // version information any more.
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(page_)), 0);
  EXPECT_EQ(winemu::GetFileVersionInfoSizeExW(0, u"C:\\app.exe", nullptr), 0u);
  EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_RESOURCE_TYPE_NOT_FOUND);
}

}  // namespace
