#include "winemu/images/version_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

}  // namespace
