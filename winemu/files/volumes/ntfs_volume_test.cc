/*
 * Drives the two controls through DeviceIoControl on a mounted drive, so the path from handle to
 * volume to raw image is tested along with the parsing. The fixture puts one file both in the
 * drive's folder and in the image, and remembers its record number as the reference for the record
 * tests. Expected values come from ntfsinfo, from the fixture's lookup or from bytes that a test
 * patches into the image. As the image is changed between calls on one open handle, the tests also
 * rely on each call reading it anew.
 */
#include "winemu/files/volumes/ntfs_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "testing/ntfs_image.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/event.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

// Drive N: with its files in the sandbox and an ntfs-3g image as its raw
// device; a handle of its root directory carries the controls.
class NtfsVolumeTest : public tktest::SandboxFixture {
 protected:
  // The order matters: the image is complete before it is attached, and the drive is mounted
  // before SetVolumeRawImage, which is expected to refuse a letter without a volume (see the last
  // test).
  void SetUp() override {
    SandboxFixture::SetUp();
    std::filesystem::create_directories(root_ + "/volume");
    ASSERT_EQ(image_.Make(root_ + "/ntfs.img", 8 << 20), "");
    std::ofstream(root_ + "/volume/a.txt") << "a";
    ASSERT_EQ(image_.Copy(root_ + "/volume/a.txt", "/a.txt"), "");
    uint16_t sequence = 0;
    ASSERT_EQ(image_.Lookup("/a.txt", &file_record_, &sequence), "");
    MountVolume('N', root_ + "/volume", u"\\Device\\HarddiskVolume40");
    ASSERT_TRUE(SetVolumeRawImage('N', image_.path()));
    handle_ = CreateFileW(u"N:\\a.txt", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
  }
  // The handle goes first, then the drive is unmounted with an empty root, and the base fixture is
  // torn down last.
  void TearDown() override {
    CloseHandle(handle_);
    MountVolume('N', "", u"");
    SandboxFixture::TearDown();
  }

  // FSCTL_GET_NTFS_FILE_RECORD for `number`: the record number answered.
  bool FileRecord(uint64_t number, std::vector<uint8_t>* output, uint64_t* answered) {
    // Room for exactly the 12-byte header and a 1024-byte record. The later comparison of
    // `returned` with this size therefore also checks the record size.
    output->assign(kNtfsFileRecordOutputHeader + 1024, 0);
    NTFS_FILE_RECORD_INPUT_BUFFER input;
    input.FileReferenceNumber = static_cast<int64_t>(number);
    DWORD returned = 0;
    if (!DeviceIoControl(handle_, FSCTL_GET_NTFS_FILE_RECORD, &input, sizeof(input), output->data(),
                         static_cast<DWORD>(output->size()), &returned, nullptr)) {
      return false;
    }
    EXPECT_EQ(returned, output->size());
    std::memcpy(answered, output->data(), 8);
    return true;
  }

  tktest::NtfsImage image_;
  uint64_t file_record_ = 0;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(NtfsVolumeTest, VolumeDataComesFromTheImage) {
  NTFS_VOLUME_DATA_BUFFER data;
  // Created unsignaled, so the wait below with a timeout of 0 succeeds only if the control itself
  // has set it.
  HANDLE event = CreateEventW(nullptr, false, false, nullptr);
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(handle_, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, sizeof(data),
                              &returned, &overlapped));
  EXPECT_EQ(returned, sizeof(data));
  // Completed at once: the block says so and the event is set.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  DWORD bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(handle_, &overlapped, &bytes, false));
  EXPECT_EQ(bytes, sizeof(data));
  CloseHandle(event);

  std::string info;
  // An independent reading of the same image, against which the geometry and the free cluster
  // count are compared.
  ASSERT_EQ(tktest::RunNtfsTool("ntfsinfo", {"-m", image_.path()}, &info), "");
  EXPECT_EQ(data.BytesPerSector, 512u);
  EXPECT_NE(info.find("Cluster Size: " + std::to_string(data.BytesPerCluster)), std::string::npos)
      << info;
  EXPECT_NE(info.find("MFT Record Size: " + std::to_string(data.BytesPerFileRecordSegment)),
            std::string::npos);
  EXPECT_NE(info.find("Volume Size in Clusters: " + std::to_string(data.TotalClusters)),
            std::string::npos);
  EXPECT_NE(info.find("Free Clusters: " + std::to_string(data.FreeClusters)), std::string::npos);
  EXPECT_GT(data.MftValidDataLength, 0);

  // One byte less than the 96 of the structure.
  EXPECT_FALSE(DeviceIoControl(handle_, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, 95,
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(NtfsVolumeTest, RecordsComeWithTheirFixupsAndFreeOnesGiveTheNearestLower) {
  std::vector<uint8_t> output;
  uint64_t answered = 0;
  ASSERT_TRUE(FileRecord(file_record_, &output, &answered));
  EXPECT_EQ(answered, file_record_);
  EXPECT_EQ(std::memcmp(output.data() + kNtfsFileRecordOutputHeader, "FILE", 4), 0);
  // The update sequence number no longer sits at the end of each stride.
  uint16_t usn, tail;
  const uint8_t* record = output.data() + kNtfsFileRecordOutputHeader;
  // The test takes the update sequence array to start at offset 48 and compares its first word
  // with the end of the first stride, at 510. Equal values would mean that the saved bytes were
  // not put back.
  std::memcpy(&usn, record + 48, 2);
  std::memcpy(&tail, record + 510, 2);
  EXPECT_NE(usn, tail);
  // The sequence number in the upper bits of the input is not looked at.
  ASSERT_TRUE(FileRecord(file_record_ | (7ull << 48), &output, &answered));
  EXPECT_EQ(answered, file_record_);
  // Free records, and numbers past the end of the $MFT.
  ASSERT_TRUE(FileRecord(file_record_ + 3, &output, &answered));
  EXPECT_EQ(answered, file_record_);
  ASSERT_TRUE(FileRecord(1ull << 40, &output, &answered));
  EXPECT_EQ(answered, file_record_);
  // A damaged $MFT size that claims 2^40 records: the records past its
  // bitmap are free, and the answer comes at once.
  uint32_t data_at = 0;
  ASSERT_EQ(image_.FindAttribute(0, 0x80, "", &data_at), "");
  // 2^50 bytes at 1024 per record make 2^40 records. The number asked for is then inside the
  // claimed $MFT, and only the limit from the bitmap brings it down.
  const uint64_t huge = 1ull << 50;
  ASSERT_EQ(image_.PatchRecord(0, data_at + 0x30, &huge, 8), "");
  ASSERT_TRUE(FileRecord((1ull << 40) - 1, &output, &answered));
  EXPECT_EQ(answered, file_record_);
  // A record whose header says it is free, whatever the bitmap.
  const uint16_t flags = 0;
  // Clears the flags in the header and leaves the bitmap bit set, so the header alone must cause
  // the step down. Which lower record answers is left open.
  ASSERT_EQ(image_.PatchRecord(file_record_, 22, &flags, 2), "");
  ASSERT_TRUE(FileRecord(file_record_, &output, &answered));
  EXPECT_LT(answered, file_record_);
}

TEST_F(NtfsVolumeTest, BadRequestsAndTornRecordsAreRefused) {
  // One byte short of the header and a 1024-byte record.
  std::vector<uint8_t> output(kNtfsFileRecordOutputHeader + 1023);
  int64_t input = static_cast<int64_t>(file_record_);
  // Starts as a nonzero value, so that the 0 expected below must have been written by the call.
  DWORD returned = 7;
  // Input and output are both too short here; the error for the input is the one expected.
  EXPECT_FALSE(DeviceIoControl(handle_, FSCTL_GET_NTFS_FILE_RECORD, &input, 4, output.data(),
                               static_cast<DWORD>(output.size()), &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(returned, 0u);
  EXPECT_FALSE(DeviceIoControl(handle_, FSCTL_GET_NTFS_FILE_RECORD, &input, 8, output.data(),
                               static_cast<DWORD>(output.size()), &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // A torn write: one stride does not end with the update sequence number.
  const uint16_t torn = 0xBEEF;
  uint64_t answered = 0;
  std::vector<uint8_t> good;
  // Shows that the record reads well before the damage, so the later failure can only come from
  // the two bytes written.
  ASSERT_TRUE(FileRecord(file_record_, &good, &answered));
  std::fstream image(image_.path(), std::ios::binary | std::ios::in | std::ios::out);
  NTFS_VOLUME_DATA_BUFFER data;
  ASSERT_TRUE(DeviceIoControl(handle_, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, sizeof(data),
                              &returned, nullptr));
  // The last two bytes of the record's first stride, with the $MFT taken as contiguous up to it.
  // With start cluster 4, 4096-byte clusters and record 64 of 1024 bytes this is 16384 + 65536 +
  // 510 = 82430.
  const uint64_t at = static_cast<uint64_t>(data.MftStartLcn) * data.BytesPerCluster +
                      file_record_ * data.BytesPerFileRecordSegment + 510;
  image.seekp(static_cast<std::streamoff>(at));
  image.write(reinterpret_cast<const char*>(&torn), 2);
  // Closing flushes the stream; the control reads the file through a descriptor of its own and
  // would otherwise not see the change.
  image.close();
  EXPECT_FALSE(FileRecord(file_record_, &good, &answered));
  EXPECT_EQ(GetLastError(), ERROR_FILE_CORRUPT);
}

TEST_F(NtfsVolumeTest, VolumesWithoutAnImageAreNoNtfs) {
  WriteLinuxFile("x.txt", "x");
  HANDLE other = CreateFileW(u"C:\\x.txt", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  NTFS_VOLUME_DATA_BUFFER data;
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(other, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, sizeof(data),
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(other);
  // An image that is no NTFS.
  std::ofstream(root_ + "/junk.img") << std::string(4096, 'j');
  // Attaching does not look at the content. The error shows only at the next control, on a handle
  // opened before the change.
  ASSERT_TRUE(SetVolumeRawImage('N', root_ + "/junk.img"));
  EXPECT_FALSE(DeviceIoControl(handle_, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, sizeof(data),
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_CORRUPT);
  EXPECT_FALSE(SetVolumeRawImage('Q', image_.path()));
}

}  // namespace
}  // namespace winemu
