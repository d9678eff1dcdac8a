#include "winemu/files/extended_attributes/extended_attributes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "winemu/files/extended_attributes/file_cache_ea_value.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"

namespace {

namespace V = FileCacheEaValue;
using namespace winemu;

constexpr uint8_t kProtected = 0x31;  // anti-malware signer, protected light
constexpr uint8_t kUnprotected = 0;

std::vector<uint8_t> Entry(std::string_view name, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> entry(sizeof(V::FullEaHeader) + name.size() + 1 + value.size());
  const V::FullEaHeader header{0, 0, static_cast<uint8_t>(name.size()),
                               static_cast<uint16_t>(value.size())};
  std::memcpy(entry.data(), &header, sizeof(header));
  std::memcpy(entry.data() + sizeof(header), name.data(), name.size());
  if (!value.empty()) {
    std::memcpy(entry.data() + sizeof(header) + name.size() + 1, value.data(), value.size());
  }
  return entry;
}

// A file-cache value with the given flag bits, members filled with `fill`.
std::vector<uint8_t> Value(uint32_t flags, uint8_t fill, uint16_t signers = 0) {
  std::vector<uint8_t> value(V::ValueLength(signers), 0);
  V::Header h{};
  h.version = V::kVersion;
  h.flags = flags;
  std::memset(h.md5, fill, sizeof(h.md5));
  std::memset(h.sha1, fill, sizeof(h.sha1));
  std::memset(h.sha256, fill, sizeof(h.sha256));
  std::memset(h.catalogSha1, fill, sizeof(h.catalogSha1));
  std::memset(h.catalogSha256, fill, sizeof(h.catalogSha256));
  h.signerCount = signers;
  std::memcpy(value.data(), &h, sizeof(h));
  for (uint16_t i = 0; i < signers; ++i) {
    V::SignerRecord r{};
    r.status = i;
    r.name[0] = u'A' + i;
    std::memset(r.thumbprint, fill, sizeof(r.thumbprint));
    std::memcpy(value.data() + V::ValueLength(i), &r, sizeof(r));
  }
  return value;
}

std::vector<uint8_t> Resized(std::vector<uint8_t> value, size_t length) {
  value.resize(length);
  return value;
}

V::Header HeaderOf(const std::vector<uint8_t>& value) {
  V::Header h;
  std::memcpy(&h, value.data(), sizeof(h));
  return h;
}

class ExtendedAttributesTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    WriteLinuxFile("f", "contents");
    file_ = Open(u"C:\\f");
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    CloseHandle(file_);
    SandboxFixture::TearDown();
  }
  static HANDLE Open(const char16_t* path) {
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  // The value of a kernel attribute; empty when absent.
  std::vector<uint8_t> Query(HANDLE file, std::string_view name) {
    std::vector<uint8_t> buffer(kKernelEaQueryBufferBytes);
    DWORD returned = 0;
    EXPECT_EQ(FsRtlQueryKernelEaFile(file, name, buffer.data(), buffer.size(), &returned),
              STATUS_SUCCESS);
    V::FullEaHeader h;
    std::memcpy(&h, buffer.data(), sizeof(h));
    EXPECT_EQ(h.eaNameLength, name.size());
    EXPECT_EQ(returned, sizeof(h) + name.size() + 1 + h.eaValueLength);
    const uint8_t* value = buffer.data() + sizeof(h) + name.size() + 1;
    return std::vector<uint8_t>(value, value + h.eaValueLength);
  }
  NTSTATUS Set(HANDLE file, std::string_view name, const std::vector<uint8_t>& value) {
    const auto entry = Entry(name, value);
    return FsRtlSetKernelEaFile(file, entry.data(), entry.size());
  }
  NTSTATUS DriverRead(HANDLE file, uint8_t protection, std::vector<uint8_t>* value) {
    value->assign(V::kMaxValueLength, 0);
    DWORD returned = 0;
    const NTSTATUS status =
        FileCacheEaDriverRead(file, protection, value->data(), value->size(), &returned);
    value->resize(NT_SUCCESS(status) ? returned : 0);
    return status;
  }
  NTSTATUS DriverWrite(HANDLE file, uint8_t protection, const std::vector<uint8_t>& value) {
    return FileCacheEaDriverWrite(file, protection, value.data(), value.size());
  }
  void Overwrite(HANDLE file, const char* bytes) {
    ASSERT_TRUE(SetFilePointerEx(file, 0, nullptr, FILE_BEGIN));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, bytes, std::strlen(bytes), &written, nullptr));
  }

  HANDLE file_ = INVALID_HANDLE_VALUE;
};

TEST_F(ExtendedAttributesTest, KernelAttributesRoundTrip) {
  EXPECT_TRUE(Query(file_, "$KERNEL.TEST").empty());
  ASSERT_EQ(Set(file_, "$KERNEL.TEST", {1, 2, 3}), STATUS_SUCCESS);
  EXPECT_EQ(Query(file_, "$KERNEL.TEST"), (std::vector<uint8_t>{1, 2, 3}));
  // Names are case-insensitive.
  EXPECT_EQ(Query(file_, "$kernel.test"), (std::vector<uint8_t>{1, 2, 3}));
  // Another handle on the same file sees it.
  const HANDLE other = Open(u"C:\\f");
  EXPECT_EQ(Query(other, "$KERNEL.TEST"), (std::vector<uint8_t>{1, 2, 3}));
  CloseHandle(other);
  // A value of length 0 deletes it.
  ASSERT_EQ(Set(file_, "$KERNEL.TEST", {}), STATUS_SUCCESS);
  EXPECT_TRUE(Query(file_, "$KERNEL.TEST").empty());
  ASSERT_EQ(Set(file_, "$KERNEL.TEST", {}), STATUS_SUCCESS);  // deleting nothing is fine
}

TEST_F(ExtendedAttributesTest, KeptInTheTrustedNamespaceWhenPrivileged) {
  ASSERT_EQ(Set(file_, "$KERNEL.TEST", {7}), STATUS_SUCCESS);
  const std::string path = root_ + "/f";
  const std::string ns = KernelEaNamespace();
  EXPECT_GT(getxattr(path.c_str(), (ns + ".tarnvik.kea.$KERNEL.TEST").c_str(), nullptr, 0), 0);
  if (ns == "trusted") {
    // Nothing in the namespace that every writer of the file could forge.
    EXPECT_LT(getxattr(path.c_str(), "user.tarnvik.kea.$KERNEL.TEST", nullptr, 0), 0);
  }
}

TEST_F(ExtendedAttributesTest, MalformedBuffersAreRefused) {
  std::vector<uint8_t> good = Entry("$KERNEL.A", {1});
  std::vector<uint8_t> no_terminator = good;
  no_terminator[sizeof(V::FullEaHeader) + 9] = 'X';
  std::vector<uint8_t> empty_name = Entry("", {1});
  std::vector<uint8_t> next_inside = good;
  next_inside[0] = 4;  // the next entry would start inside this one
  const struct {
    const char* what;
    std::vector<uint8_t> buffer;
    DWORD length;
  } cases[] = {
      {"short", good, 7},
      {"cut value", good, static_cast<DWORD>(good.size() - 1)},
      {"unterminated name", no_terminator, static_cast<DWORD>(no_terminator.size())},
      {"empty name", empty_name, static_cast<DWORD>(empty_name.size())},
      {"overlapping next entry", next_inside, static_cast<DWORD>(next_inside.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FsRtlSetKernelEaFile(file_, c.buffer.data(), c.length), STATUS_INVALID_PARAMETER);
  }
  EXPECT_TRUE(Query(file_, "$KERNEL.A").empty());
  EXPECT_EQ(FsRtlSetKernelEaFile(reinterpret_cast<HANDLE>(0x7777770), good.data(), good.size()),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(Set(file_, "$KERNEL.BIG", std::vector<uint8_t>(64473, 1)), STATUS_INVALID_PARAMETER);
}

TEST_F(ExtendedAttributesTest, PackedValuesComeBackExactly) {
  // Zero runs of every length around the packing thresholds, and literal
  // stretches longer than one token.
  std::vector<uint8_t> value;
  for (size_t run : {0, 1, 2, 3, 4, 129, 130, 131, 260, 7}) {
    value.insert(value.end(), run, 0);
    value.push_back(static_cast<uint8_t>(run + 1));
  }
  for (int i = 0; i < 300; ++i) value.push_back(static_cast<uint8_t>(i * 37 + 1));
  value.insert(value.end(), 5, 0);  // trailing zeros
  ASSERT_EQ(Set(file_, "$KERNEL.PACKED", value), STATUS_SUCCESS);
  EXPECT_EQ(Query(file_, "$KERNEL.PACKED"), value);
}

TEST_F(ExtendedAttributesTest, FileSystemBoundsTheStore) {
  // Incompressible bytes beyond what ext4 keeps for one file: either the
  // file system holds them or the set says so; nothing in between.
  std::vector<uint8_t> value(6000);
  uint32_t x = 12345;
  for (auto& b : value) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>((x >> 16) | 1);
  }
  const NTSTATUS status = Set(file_, "$KERNEL.LARGE", value);
  if (status == STATUS_SUCCESS) {
    EXPECT_EQ(Query(file_, "$KERNEL.LARGE"), value);
  } else {
    EXPECT_EQ(status, static_cast<NTSTATUS>(0xC0000050));  // STATUS_EA_TOO_LARGE
    EXPECT_TRUE(Query(file_, "$KERNEL.LARGE").empty());
  }
}

TEST_F(ExtendedAttributesTest, ChainedEntriesAreAllSet) {
  std::vector<uint8_t> first = Entry("$KERNEL.A", {1});
  const std::vector<uint8_t> second = Entry("$KERNEL.B", {2, 2});
  const uint32_t next = static_cast<uint32_t>((first.size() + 3) & ~size_t{3});
  std::memcpy(first.data(), &next, sizeof(next));
  first.resize(next);
  first.insert(first.end(), second.begin(), second.end());
  ASSERT_EQ(FsRtlSetKernelEaFile(file_, first.data(), first.size()), STATUS_SUCCESS);
  EXPECT_EQ(Query(file_, "$KERNEL.A"), (std::vector<uint8_t>{1}));
  EXPECT_EQ(Query(file_, "$KERNEL.B"), (std::vector<uint8_t>{2, 2}));
}

TEST_F(ExtendedAttributesTest, QueryReportsTheLengthItNeeds) {
  ASSERT_EQ(Set(file_, "$KERNEL.TEST", std::vector<uint8_t>(100, 5)), STATUS_SUCCESS);
  std::vector<uint8_t> small(20);
  DWORD returned = 0;
  EXPECT_EQ(FsRtlQueryKernelEaFile(file_, "$KERNEL.TEST", small.data(), small.size(), &returned),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(returned, 8u + 12 + 1 + 100);
  EXPECT_EQ(FsRtlQueryKernelEaFile(file_, "", small.data(), small.size(), &returned),
            STATUS_INVALID_PARAMETER);
}

TEST_F(ExtendedAttributesTest, PurgeAttributesGoWithTheContents) {
  // Each way of changing the contents removes a purge attribute; a kernel
  // attribute of another kind stays. The changes come right after the set:
  // the same-size rewrite must be seen although the clock has hardly moved.
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"same-size rewrite", [this] { Overwrite(file_, "CONTENTS"); }},
      {"append",
       [this] {
         ASSERT_TRUE(SetFilePointerEx(file_, 0, nullptr, FILE_END));
         DWORD written = 0;
         ASSERT_TRUE(WriteFile(file_, "+", 1, &written, nullptr));
       }},
      {"truncate", [this] { ASSERT_EQ(truncate((root_ + "/f").c_str(), 3), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteLinuxFile("f", "contents");
    ASSERT_EQ(Set(file_, "$KERNEL.PURGE.TEST", {9}), STATUS_SUCCESS);
    ASSERT_EQ(Set(file_, "$KERNEL.KEEP", {8}), STATUS_SUCCESS);
    EXPECT_EQ(Query(file_, "$KERNEL.PURGE.TEST"), (std::vector<uint8_t>{9}));
    c.change();
    EXPECT_TRUE(Query(file_, "$KERNEL.PURGE.TEST").empty());
    EXPECT_EQ(Query(file_, "$KERNEL.KEEP"), (std::vector<uint8_t>{8}));
  }
}

TEST_F(ExtendedAttributesTest, PurgeAttributeSurvivesReadsAndAttributeChanges) {
  ASSERT_EQ(Set(file_, "$KERNEL.PURGE.TEST", {9}), STATUS_SUCCESS);
  char buffer[16];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(file_, buffer, sizeof(buffer), &got, nullptr));
  ASSERT_EQ(chmod((root_ + "/f").c_str(), 0640), 0);
  EXPECT_EQ(Query(file_, "$KERNEL.PURGE.TEST"), (std::vector<uint8_t>{9}));
}

TEST_F(ExtendedAttributesTest, ReplacedFileHasNoAttribute) {
  ASSERT_EQ(Set(file_, "$KERNEL.PURGE.TEST", {9}), STATUS_SUCCESS);
  // A copy that takes the extended attributes along is another file.
  const std::string from = root_ + "/f", to = root_ + "/g";
  WriteLinuxFile("g", "contents");
  std::vector<char> raw(256);
  const std::string name = std::string(KernelEaNamespace()) + ".tarnvik.kea.$KERNEL.PURGE.TEST";
  const ssize_t n = getxattr(from.c_str(), name.c_str(), raw.data(), raw.size());
  ASSERT_GT(n, 0);
  ASSERT_EQ(setxattr(to.c_str(), name.c_str(), raw.data(), n, 0), 0);
  const HANDLE copy = Open(u"C:\\g");
  EXPECT_TRUE(Query(copy, "$KERNEL.PURGE.TEST").empty());
  CloseHandle(copy);
}

TEST_F(ExtendedAttributesTest, DriverChecksTheRequest) {
  std::vector<uint8_t> bad_version = Value(V::kHasMd5, 1);
  bad_version[0] = 2;
  std::vector<uint8_t> too_many = Value(V::kHasSigners, 1);
  too_many[128] = 33;
  const struct {
    const char* what;
    std::vector<uint8_t> value;
    size_t length;
    NTSTATUS status;
  } cases[] = {
      {"short", Value(V::kHasMd5, 1), 131, STATUS_BUFFER_TOO_SMALL},
      {"version", bad_version, 132, STATUS_INVALID_PARAMETER},
      {"33 signers", too_many, 132, STATUS_INVALID_PARAMETER},
      {"signers without bit 6", Value(V::kHasMd5, 1, 1), V::ValueLength(1),
       STATUS_INVALID_PARAMETER},
      {"signers cut", Value(V::kHasSigners, 1, 2), V::ValueLength(2) - 1, STATUS_BUFFER_TOO_SMALL},
      {"too long", Resized(Value(V::kHasMd5, 1), V::kMaxValueLength + 9), V::kMaxValueLength + 9,
       STATUS_BUFFER_OVERFLOW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FileCacheEaDriverWrite(file_, kUnprotected, c.value.data(), c.length), c.status);
  }
  std::vector<uint8_t> value;
  EXPECT_EQ(DriverRead(file_, kUnprotected, &value), STATUS_NOT_FOUND);
  // A request without members changes nothing.
  EXPECT_EQ(DriverWrite(file_, kUnprotected, Value(0, 1)), STATUS_SUCCESS);
  EXPECT_EQ(DriverRead(file_, kUnprotected, &value), STATUS_NOT_FOUND);
}

TEST_F(ExtendedAttributesTest, DriverMergesMissingMembersOnly) {
  ASSERT_EQ(DriverWrite(file_, kUnprotected, Value(V::kHasMd5, 0x11)), STATUS_SUCCESS);
  std::vector<uint8_t> value;
  ASSERT_EQ(DriverRead(file_, kUnprotected, &value), STATUS_SUCCESS);
  ASSERT_EQ(value.size(), 132u);
  EXPECT_EQ(HeaderOf(value).flags, V::kHasMd5);
  EXPECT_EQ(HeaderOf(value).md5[0], 0x11);
  EXPECT_EQ(HeaderOf(value).sha256[0], 0);  // members without their bit are zero

  // A second md5 does not replace the first; the sha256 is added.
  ASSERT_EQ(DriverWrite(file_, kUnprotected, Value(V::kHasMd5 | V::kHasSha256, 0x22)),
            STATUS_SUCCESS);
  ASSERT_EQ(DriverRead(file_, kUnprotected, &value), STATUS_SUCCESS);
  EXPECT_EQ(HeaderOf(value).flags, V::kHasMd5 | V::kHasSha256);
  EXPECT_EQ(HeaderOf(value).md5[0], 0x11);
  EXPECT_EQ(HeaderOf(value).sha256[31], 0x22);

  // Signers are taken once, whole.
  ASSERT_EQ(DriverWrite(file_, kUnprotected, Value(V::kHasSigners, 0x33, 32)), STATUS_SUCCESS);
  ASSERT_EQ(DriverWrite(file_, kUnprotected, Value(V::kHasSigners, 0x44, 1)), STATUS_SUCCESS);
  ASSERT_EQ(DriverRead(file_, kUnprotected, &value), STATUS_SUCCESS);
  ASSERT_EQ(value.size(), V::ValueLength(32));
  EXPECT_EQ(HeaderOf(value).signerCount, 32);
  V::SignerRecord last;
  std::memcpy(&last, value.data() + V::ValueLength(31), sizeof(last));
  EXPECT_EQ(last.status, 31u);
  EXPECT_EQ(last.thumbprint[0], 0x33);
}

TEST_F(ExtendedAttributesTest, ProtectedMarkSeparatesWriters) {
  // An unprotected requester may not ask for the mark.
  EXPECT_EQ(DriverWrite(file_, kUnprotected, Value(V::kProtectedWriter | V::kHasMd5, 1)),
            STATUS_ACCESS_DENIED);
  std::vector<uint8_t> value;
  EXPECT_EQ(DriverRead(file_, kUnprotected, &value), STATUS_NOT_FOUND);

  // A protected writer's entry is invisible to an unprotected reader ...
  ASSERT_EQ(DriverWrite(file_, kProtected, Value(V::kProtectedWriter | V::kHasMd5, 1)),
            STATUS_SUCCESS);
  EXPECT_EQ(DriverRead(file_, kUnprotected, &value), STATUS_NOT_FOUND);
  ASSERT_EQ(DriverRead(file_, kProtected, &value), STATUS_SUCCESS);
  EXPECT_EQ(HeaderOf(value).flags, V::kProtectedWriter | V::kHasMd5);
  // ... and an unprotected writer starts afresh instead of merging into it.
  ASSERT_EQ(DriverWrite(file_, kUnprotected, Value(V::kHasSha1, 2)), STATUS_SUCCESS);
  ASSERT_EQ(DriverRead(file_, kUnprotected, &value), STATUS_SUCCESS);
  EXPECT_EQ(HeaderOf(value).flags, V::kHasSha1);
  EXPECT_EQ(DriverRead(file_, kProtected, &value), STATUS_NOT_FOUND);
  // Other protection levels are not the anti-malware one.
  EXPECT_FALSE(IsAntimalwareProtectedLight(0x32));
  EXPECT_FALSE(IsAntimalwareProtectedLight(0x41));
  EXPECT_TRUE(IsAntimalwareProtectedLight(kProtected));
}

TEST_F(ExtendedAttributesTest, DriverTreatsBrokenValuesAsEmpty) {
  const std::string name = V::kName;
  std::vector<uint8_t> wrong_version = Value(V::kHasMd5, 1);
  wrong_version[0] = 4;
  const std::vector<uint8_t> missing_signers =
      Resized(Value(V::kHasSigners, 1, 2), V::ValueLength(1));
  std::vector<uint8_t> too_many = Value(V::kHasMd5, 1);
  too_many[128] = 40;
  const struct {
    const char* what;
    std::vector<uint8_t> stored;
  } cases[] = {
      // An entry of 132 bytes in all whose value is only 92 bytes long.
      {"short value", Resized(Value(V::kHasMd5, 1), 92)},
      {"version", wrong_version},
      {"signers past the end", missing_signers},
      {"signer count", too_many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Set(file_, name, c.stored), STATUS_SUCCESS);
    std::vector<uint8_t> value;
    EXPECT_EQ(DriverRead(file_, kUnprotected, &value), STATUS_NOT_FOUND);
    // A write replaces the broken value with a sound one.
    ASSERT_EQ(DriverWrite(file_, kUnprotected, Value(V::kHasSha256, 3)), STATUS_SUCCESS);
    ASSERT_EQ(DriverRead(file_, kUnprotected, &value), STATUS_SUCCESS);
    EXPECT_EQ(HeaderOf(value).flags, V::kHasSha256);
    EXPECT_EQ(value.size(), 132u);
  }
}

TEST_F(ExtendedAttributesTest, DriverServesTheSystemVolumeOnly) {
  const std::string other = root_ + "/other-volume";
  std::filesystem::create_directory(other);
  MountVolume('D', other, u"\\Device\\HarddiskVolume9");
  std::ofstream(other + "/f") << "x";
  const HANDLE off = Open(u"D:\\f");
  ASSERT_NE(off, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> value;
  EXPECT_EQ(DriverWrite(off, kUnprotected, Value(V::kHasMd5, 1)), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(DriverRead(off, kUnprotected, &value), STATUS_NOT_SUPPORTED);
  CloseHandle(off);
  MountVolume('D', "", u"");
}

TEST_F(ExtendedAttributesTest, DriverReplyNeedsRoomForTheLargestValue) {
  ASSERT_EQ(DriverWrite(file_, kUnprotected, Value(V::kHasMd5, 1)), STATUS_SUCCESS);
  std::vector<uint8_t> reply(V::kMaxValueLength - 1);
  DWORD returned = 0;
  EXPECT_EQ(FileCacheEaDriverRead(file_, kUnprotected, reply.data(), reply.size(), &returned),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(FileCacheEaDriverRead(file_, kUnprotected, nullptr, 0, &returned),
            STATUS_INVALID_PARAMETER);
}

}  // namespace
