#include "platform/files/file_info_kinds.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(FileInfoKinds, EachConstantHasOnlyItsOwnBit) {
  const struct {
    FileInfoKinds kind;
    uint32_t value;
  } cases[] = {
      {FileInfoKinds::Md5, 1},          {FileInfoKinds::Sha1, 2},       {FileInfoKinds::Sha256, 4},
      {FileInfoKinds::ImpHash, 8},      {FileInfoKinds::Signature, 16}, {FileInfoKinds::PeInfo, 32},
      {FileInfoKinds::VersionInfo, 64}, {FileInfoKinds::DotNet, 128},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind.Value(), c.value);
    uint32_t raw = 0;
    std::memcpy(&raw, &c.kind, sizeof(raw));
    EXPECT_EQ(raw, c.value) << "bit order in the 32-bit unit";
  }
  static_assert(FileInfoKinds::ImpHash.Value() == 8);
  EXPECT_TRUE(FileInfoKinds().Empty());
}

TEST(FileInfoKinds, CombinedRequests) {
  // The image-load source's request without and with the digest switches.
  const FileInfoKinds base =
      FileInfoKinds::ImpHash | FileInfoKinds::Signature | FileInfoKinds::VersionInfo;
  EXPECT_EQ(base.Value(), 88u);
  const FileInfoKinds all = base | FileInfoKinds::Md5 | FileInfoKinds::Sha1 | FileInfoKinds::Sha256;
  EXPECT_EQ(all.Value(), 95u);
  EXPECT_TRUE(all.Has(base));
  EXPECT_FALSE(base.Has(all));
  EXPECT_TRUE(all.Has(FileInfoKinds::Sha1));
  EXPECT_FALSE(base.Has(FileInfoKinds::PeInfo));
  EXPECT_EQ((all & FileInfoKinds::Sha256).Value(), 4u);
  EXPECT_TRUE((base & FileInfoKinds::DotNet).Empty());

  // |= adds bits and keeps the others of the left operand.
  FileInfoKinds k = FileInfoKinds::PeInfo;
  k |= FileInfoKinds::PeInfo;
  EXPECT_EQ(k.Value(), 32u);
  k |= FileInfoKinds::DotNet;
  EXPECT_EQ(k.Value(), 160u);
  EXPECT_EQ(k, FileInfoKinds::FromValue(160));
}

TEST(FileInfoKinds, HighBitsStayZero) {
  const FileInfoKinds k = FileInfoKinds::FromValue(0xFFFFFFFFu);
  EXPECT_EQ(k.Value(), 0xFFu);
  uint32_t raw = 0;
  std::memcpy(&raw, &k, sizeof(raw));
  EXPECT_EQ(raw, 0xFFu);
}

}  // namespace
