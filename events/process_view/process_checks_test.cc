#include "events/process_view/process_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "testing/ntfs_image.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/process_control.h"

namespace {

std::array<uint8_t, 16> FileId(uint64_t record, uint16_t sequence) {
  std::array<uint8_t, 16> id{};
  const uint64_t reference = (static_cast<uint64_t>(sequence) << 48) | record;
  std::memcpy(id.data(), &reference, 8);
  return id;
}

// A volume M: whose raw device is an NTFS image holding two files.
class MftTimesTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    files_ = root_ + "/volume";
    std::filesystem::create_directories(files_);
    const std::string made = image_.Make(root_ + "/ntfs.img", 8 << 20);
    if (!made.empty()) GTEST_SKIP() << made;
    for (const char* name : {"a.exe", "b.exe"}) {
      std::ofstream(files_ + "/" + name) << name;
      ASSERT_EQ(image_.Copy(files_ + "/" + name, std::string("/") + name), "");
    }
    ASSERT_EQ(image_.Lookup("/a.exe", &recordA_, &sequenceA_), "");
    ASSERT_EQ(image_.Lookup("/b.exe", &recordB_, &sequenceB_), "");
    winemu::MountVolume('M', files_, u"\\Device\\HarddiskVolume41");
    ASSERT_TRUE(winemu::SetVolumeRawImage('M', image_.path()));
    EventsUtils::ClearMftMemoForTesting();
  }
  void TearDown() override {
    EventsUtils::ClearMftMemoForTesting();
    winemu::MountVolume('M', "", u"");
    SandboxFixture::TearDown();
  }
  NimboStatus Times(uint64_t record, uint16_t sequence, FileNameTimes& out) {
    return EventsUtils::GetMftFileNameTimes(u"M:\\", FileId(record, sequence), 0, record, out);
  }

  std::string files_;
  tktest::NtfsImage image_;
  uint64_t recordA_ = 0, recordB_ = 0;
  uint16_t sequenceA_ = 0, sequenceB_ = 0;
};

TEST_F(MftTimesTest, AnAnswerIsReusedForTheSameFileForFiveSeconds) {
  winemu::ScopedManualClock clock;
  FileNameTimes first;
  ASSERT_EQ(Times(recordA_, sequenceA_, first), kStatusSuccess);
  EXPECT_NE(first.creationTime, 0u);

  // Without the raw device the volume cannot be read: only the memo answers.
  ASSERT_TRUE(winemu::SetVolumeRawImage('M', root_ + "/gone.img"));
  FileNameTimes again;
  ASSERT_EQ(Times(recordA_, sequenceA_, again), kStatusSuccess);
  EXPECT_EQ(again, first);
  FileNameTimes other;
  EXPECT_NE(Times(recordB_, sequenceB_, other), kStatusSuccess) << "another file reads the volume";
  clock->Advance(5000);
  EXPECT_NE(Times(recordA_, sequenceA_, again), kStatusSuccess) << "after 5 s the volume is read";

  // A lookup of another file replaces the volume's entry.
  ASSERT_TRUE(winemu::SetVolumeRawImage('M', image_.path()));
  ASSERT_EQ(Times(recordA_, sequenceA_, first), kStatusSuccess);
  ASSERT_EQ(Times(recordB_, sequenceB_, other), kStatusSuccess);
  ASSERT_TRUE(winemu::SetVolumeRawImage('M', root_ + "/gone.img"));
  EXPECT_NE(Times(recordA_, sequenceA_, again), kStatusSuccess);
  EXPECT_EQ(Times(recordB_, sequenceB_, again), kStatusSuccess);
}

// The name-change time of a file is the change time of its $FILE_NAME
// attribute, read from its volume's table by the file's reference; a path
// without a drive or a zero reference is refused before any read.
TEST_F(MftTimesTest, TheNameChangeTimeIsTheFileNamesChangeTime) {
  // The name of a.exe as NTFS writes it (in the root, Win32 namespace), with
  // four different times: only the change time may come back.
  constexpr uint64_t kChanged = 133'444'555'666'777'000ull;
  const std::u16string name = u"a.exe";
  std::string value(66 + name.size() * 2, '\0');
  const auto put = [&value](size_t at, uint64_t number) { std::memcpy(&value[at], &number, 8); };
  put(0, 5 | (5ull << 48));  // the root directory
  put(8, kChanged - 30);     // creation
  put(16, kChanged - 20);    // modification
  put(24, kChanged);         // change of the record
  put(32, kChanged - 10);    // access
  value[64] = static_cast<char>(name.size());
  value[65] = 1;
  std::memcpy(&value[66], name.data(), name.size() * 2);
  const std::string source = root_ + "/file_name.bin";
  std::ofstream(source, std::ios::binary | std::ios::trunc) << value;
  ASSERT_EQ(image_.Copy(source, "/a.exe", 0x30), "");

  const uint64_t reference = (static_cast<uint64_t>(sequenceA_) << 48) | recordA_;
  uint64_t changed = 0;
  ASSERT_EQ(EventsUtils::GetNameChangeTime(u"M:\\a.exe", FileId(recordA_, sequenceA_), 0, reference,
                                           changed),
            kStatusSuccess);
  EXPECT_EQ(changed, kChanged);
  EXPECT_EQ(
      EventsUtils::GetNameChangeTime(u"a.exe", FileId(recordA_, sequenceA_), 0, reference, changed),
      kStatusInvalidParameter);
  EXPECT_EQ(
      EventsUtils::GetNameChangeTime(u"M:\\a.exe", FileId(recordA_, sequenceA_), 0, 0, changed),
      kStatusInvalidParameter);
  // Another file's record does not answer for this one.
  EXPECT_NE(
      EventsUtils::GetNameChangeTime(u"M:\\a.exe", FileId(recordA_, sequenceA_), 0,
                                     (static_cast<uint64_t>(sequenceB_) << 48) | recordB_, changed),
      kStatusSuccess);
}

TEST(ProcessChecksTest, OnlyALightAntimalwareProtectionPasses) {
  struct Case {
    uint8_t protection;
    bool passes;
  };
  const Case cases[] = {{0x31, true}, {0x41, true}, {0x32, false}, {0x21, false}, {0x00, false}};
  for (const Case& c : cases) {
    winemu::SetProcessProtectionForTesting(static_cast<winemu::DWORD>(::getpid()), c.protection);
    EXPECT_EQ(EventsUtils::IsRunningAsAntimalwarePpl(), c.passes) << int{c.protection};
  }
  // A system that does not know the class counts as unprotected.
  winemu::SetProcessProtectionForTesting(static_cast<winemu::DWORD>(::getpid()), 0x31);
  winemu::SetProcessProtectionClassMissingForTesting(true);
  EXPECT_FALSE(EventsUtils::IsRunningAsAntimalwarePpl());
  winemu::SetProcessProtectionClassMissingForTesting(false);
  winemu::ResetProcessControlForTesting();
}

}  // namespace
