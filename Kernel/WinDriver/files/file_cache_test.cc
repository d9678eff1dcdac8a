// Tier-1: the file-cache attribute through port commands 0x30 and 0x31
// on real files of the sandbox (the boot partition) and of another
// directory, with real descriptors as the caller's handles.
#include "Kernel/WinDriver/files/file_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/port/commands.h"
#include "winemu/processes/process_control.h"

namespace {

using namespace kernelemu;
using namespace windriver;
using tktest::CommandBuffer;
using tktest::DriverFixture;

// Talks to the started driver only through its port commands, with fd_ as the caller's handle. Set
// and Query wrap the two commands, and Request builds the bytes that both of them send.
class FileCacheTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    WriteLinuxFile("cached.exe", "MZ original");
    // Read-only access is enough: the tests below store the attribute through this descriptor.
    fd_ = ::open((root_ + "/cached.exe").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // The protection level belongs to the test process, which outlives a single test, so one that
    // failed while trusted would otherwise leave it set for the next.
    SetTrusted(false);
    if (fd_ >= 0) ::close(fd_);
    DriverFixture::TearDown();
  }
  static void SetTrusted(bool trusted) {
    winemu::SetProcessProtectionForTesting(static_cast<winemu::DWORD>(PsGetCurrentProcessId()),
                                           trusted ? kProtectedLightAntimalware : 0);
  }

  // A request naming `sections` (bit 0 trusted) filled with `fill`.
  static std::vector<uint8_t> Request(int fd, uint32_t sections, uint8_t fill, uint16_t count = 0,
                                      size_t size = 0) {
    // Without a size the buffer fits its entries exactly: count 2 gives kFileCacheRequestMin plus
    // two FileCacheSigner. An explicit size lets a test send a request too short or too long for
    // its count.
    std::vector<uint8_t> r(
        size != 0 ? size : wire::kFileCacheRequestMin + count * sizeof(wire::FileCacheSigner), 0);
    auto* request = wire::BodyAs<wire::FileCacheRequest>(r.data(), r.size());
    request->file_handle = static_cast<uint64_t>(fd);
    wire::FileCacheValue& v = request->value;
    v.version = wire::kFileCacheVersion;
    v.flags = sections;
    std::memset(v.md5, fill, sizeof v.md5);
    std::memset(v.sha1, fill, sizeof v.sha1);
    std::memset(v.sha256, fill, sizeof v.sha256);
    std::memset(v.catalog_sha1, fill, sizeof v.catalog_sha1);
    std::memset(v.catalog_sha256, fill, sizeof v.catalog_sha256);
    v.signer_count = count;
    const std::span<uint8_t> signers = wire::TailOf<wire::FileCacheRequest>(r.data(), r.size());
    // Signer bytes get fill + 1, so they differ from the hashes. The minimum keeps the write
    // inside the buffer when entries are cut short: count 3 with room for two fills two.
    std::memset(signers.data(), fill + 1,
                std::min<size_t>(count * sizeof(wire::FileCacheSigner), signers.size()));
    return r;
  }
  NTSTATUS Set(const std::vector<uint8_t>& request) {
    auto buffer = CommandBuffer(0x30, request);
    return Command(buffer);
  }
  // Runs the query; on success `value` holds the stored value's bytes.
  NTSTATUS Query(int fd, wire::FileCacheValue* value) {
    // The value comes back in the request's own buffer, so the query is sent at full length to
    // leave room for any stored signers.
    auto buffer = CommandBuffer(0x31, Request(fd, 0, 0, 0, wire::kFileCacheRequestMax));
    const NTSTATUS status = Command(buffer);
    // On failure *value keeps its old content, so callers have to look at the status first.
    if (NT_SUCCESS(status))
      *value = wire::BodyAs<wire::FileCacheRequest>(tktest::CommandPayload(buffer))->value;
    return status;
  }

  int fd_ = -1;
};

TEST_F(FileCacheTest, SectionsAreAddedOnceAndReadBack) {
  wire::FileCacheValue value{};
  EXPECT_EQ(Query(fd_, &value), STATUS_NOT_FOUND) << "nothing stored yet";
  ASSERT_EQ(Set(Request(fd_, 0x4, 0xAA)), STATUS_SUCCESS);
  // Names section 0x4 again with other bytes, and section 0x2 for the first time; only the latter
  // may be taken over.
  ASSERT_EQ(Set(Request(fd_, 0x4 | 0x2, 0xBB)), STATUS_SUCCESS);
  ASSERT_EQ(Query(fd_, &value), STATUS_SUCCESS);
  // 0x4 from the first request and 0x2 from the second: 0x4 | 0x2 = 0x6.
  EXPECT_EQ(value.flags, 0x6u);
  EXPECT_EQ(value.sha1[0], 0xAA) << "section 2 keeps its first data";
  EXPECT_EQ(value.md5[0], 0xBB) << "section 1 was added by the second request";
  EXPECT_EQ(Set(Request(fd_, 0, 0xCC)), STATUS_SUCCESS) << "naming no section does nothing";
}

TEST_F(FileCacheTest, ChangingTheFilePurgesTheAttribute) {
  // Flag 0x40 has to be named when a request carries signer entries, here two of them.
  ASSERT_EQ(Set(Request(fd_, 0x40, 0x11, 2)), STATUS_SUCCESS);
  wire::FileCacheValue value{};
  ASSERT_EQ(Query(fd_, &value), STATUS_SUCCESS);
  WriteLinuxFile("cached.exe", "MZ changed, and longer");
  // A purged value gives the same status as a file that never had one.
  EXPECT_EQ(Query(fd_, &value), STATUS_NOT_FOUND);
}

TEST_F(FileCacheTest, TrustedAndUntrustedValuesAreApart) {
  // Bit 0x1 claims a trusted value, which an unprotected process may not write.
  EXPECT_EQ(Set(Request(fd_, 0x1 | 0x2, 0x22)), STATUS_ACCESS_DENIED) << "not a trusted writer";
  SetTrusted(true);
  ASSERT_EQ(Set(Request(fd_, 0x1 | 0x2, 0x22)), STATUS_SUCCESS);
  wire::FileCacheValue value{};
  ASSERT_EQ(Query(fd_, &value), STATUS_SUCCESS);
  EXPECT_EQ(value.flags & 0x1, 0x1u);
  SetTrusted(false);
  // The value is still stored; the status is the one for no value at all, so an unprotected caller
  // cannot tell the two apart.
  EXPECT_EQ(Query(fd_, &value), STATUS_NOT_FOUND) << "a trusted value is hidden from others";
}

TEST_F(FileCacheTest, RequestsAreChecked) {
  // Placed beside root_, hence outside the directory that plays the boot partition. The process id
  // in the name keeps parallel runs apart.
  const std::string other = (std::filesystem::path(root_).parent_path() /
                             ("tk-cache-other-" + std::to_string(::getpid())))
                                .string();
  { std::ofstream(other) << "data"; }
  const int other_fd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other_fd, 0);
  auto wrong_version = Request(fd_, 0x2, 1);
  wire::BodyAs<wire::FileCacheRequest>(wrong_version.data(), wrong_version.size())->value.version =
      2;
  // Each case breaks one rule, so the status shows which check answered. Three entries with room
  // for two, for example, must give STATUS_BUFFER_TOO_SMALL.
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    NTSTATUS expected;
  } cases[] = {
      {"count 33", Request(fd_, 0x40, 1, 33), STATUS_INVALID_PARAMETER},
      {"entries without their flag", Request(fd_, 0x2, 1, 1), STATUS_INVALID_PARAMETER},
      {"version 2", wrong_version, STATUS_INVALID_PARAMETER},
      {"entries cut short",
       Request(fd_, 0x40, 1, 3, wire::kFileCacheRequestMin + 2 * sizeof(wire::FileCacheSigner)),
       STATUS_BUFFER_TOO_SMALL},
      {"longer than a request can be", Request(fd_, 0x2, 1, 0, wire::kFileCacheRequestMax + 1),
       STATUS_BUFFER_OVERFLOW},
      {"not the boot partition", Request(other_fd, 0x2, 1), STATUS_NOT_SUPPORTED},
      {"not a handle", Request(987654, 0x2, 1), STATUS_INVALID_HANDLE},
  };
  for (const Case& c : cases) EXPECT_EQ(Set(c.request), c.expected) << c.name;
  // The driver is stopped and started again so that it comes up without the routine; a request
  // that is otherwise valid must then fail with its own status.
  SetRoutineMissing("FsRtlQueryKernelEaFile", true);
  Stop();
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_EQ(Set(Request(fd_, 0x2, 1)), STATUS_PROCEDURE_NOT_FOUND);
  ::close(other_fd);
  std::filesystem::remove(other);
}

}  // namespace
