#include "platform/volume/ntfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/logging/log_capture_test_util.h"
#include "testing/ntfs_image.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/volumes/volumes.h"

namespace {

constexpr char kDrive = 'N';
constexpr uint64_t kRootRecord = 5;
constexpr uint64_t kExtendRecord = 11;

void Put64(std::string& bytes, size_t at, uint64_t v) { std::memcpy(bytes.data() + at, &v, 8); }

// A $FILE_NAME value: parent 5, the four times creation, write, MFT change,
// access from `base` + 1 .. + 4, the name in `space`.
std::string FileNameValue(uint64_t base, uint8_t space, const std::u16string& name) {
  std::string v(66 + name.size() * 2, '\0');
  Put64(v, 0, 5 | (5ull << 48));
  for (int i = 0; i < 4; ++i) Put64(v, 8 + 8 * i, base + 1 + i);
  v[64] = static_cast<char>(name.size());
  v[65] = static_cast<char>(space);
  std::memcpy(v.data() + 66, name.data(), name.size() * 2);
  return v;
}

// What the reader gives for FileNameValue(base, ...).
FileNameTimes TimesOf(uint64_t base) { return {base + 1, base + 4, base + 3, base + 2, 0}; }

// A $STANDARD_INFORMATION value in the 72-byte layout with `usn`.
std::string StandardInformationValue(uint64_t usn) {
  std::string v(72, '\0');
  Put64(v, 64, usn);
  return v;
}

std::array<uint8_t, 16> FileId(uint64_t record, uint16_t sequence) {
  std::array<uint8_t, 16> id{};
  const uint64_t reference = (static_cast<uint64_t>(sequence) << 48) | record;
  std::memcpy(id.data(), &reference, 8);
  return id;
}

// A volume N: whose files are a directory of the sandbox and whose raw
// device is a fresh NTFS image beside it, filled with the same names.
class NtfsTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    files_ = root_ + "/volume";
    std::filesystem::create_directories(files_);
    ASSERT_EQ(image_.Make(root_ + "/ntfs.img", 8 << 20), "");
    winemu::MountVolume(kDrive, files_, u"\\Device\\HarddiskVolume40");
    ASSERT_TRUE(winemu::SetVolumeRawImage(kDrive, image_.path()));
  }
  void TearDown() override {
    winemu::MountVolume(kDrive, "", u"");
    SandboxFixture::TearDown();
  }

  // A file of the volume, in the image and on Linux.
  void AddFile(const std::string& name, uint64_t* record, uint16_t* sequence) {
    const std::string linux_path = files_ + "/" + name;
    std::ofstream(linux_path) << "contents of " << name;
    ASSERT_EQ(image_.Copy(linux_path, "/" + name), "");
    ASSERT_EQ(image_.Lookup("/" + name, record, sequence), "");
  }
  // Writes `value` into an attribute of a file of the image.
  void WriteAttribute(const std::string& name, uint32_t type, const std::string& value,
                      const std::string& attribute_name = "") {
    const std::string source = root_ + "/attribute.bin";
    std::ofstream(source, std::ios::binary | std::ios::trunc) << value;
    ASSERT_EQ(image_.Copy(source, "/" + name, type, attribute_name), "");
  }
  NimboStatus Read(const std::string& name, uint64_t record, uint16_t sequence, uint64_t usn,
                   FileNameTimes& times) {
    const WString path = u"N:\\" + winemu::Utf8ToUtf16(name);
    return Ntfs::ReadFileNameTimes(path, FileId(record, sequence), usn, record, times);
  }

  std::string files_;
  tktest::NtfsImage image_;
};

TEST_F(NtfsTest, TheNameOfTheRightNamespaceGivesTheTimes) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint8_t, uint64_t>> names;  // namespace, times base; the first unnamed
    NimboStatus status;
    uint64_t base;  // of the expected times
  } cases[] = {
      {"POSIX only", {{0, 1000}}, kStatusSuccess, 1000},
      {"Win32 and DOS pair", {{2, 2000}, {1, 3000}}, kStatusSuccess, 3000},
      {"Win32 before POSIX", {{0, 4000}, {1, 5000}}, kStatusSuccess, 5000},
      {"Win32AndDOS before POSIX", {{0, 6000}, {3, 7000}}, kStatusSuccess, 7000},
      {"DOS only", {{2, 8000}}, kStatusNotFound, 0},
      {"unknown namespace only", {{9, 9000}}, kStatusNotFound, 0},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "file" + std::to_string(index++) + ".txt";
    uint64_t record = 0;
    uint16_t sequence = 0;
    AddFile(name, &record, &sequence);
    // The tools rewrite the one $FILE_NAME; a second name starts as a
    // named stream holding the value, whose type is then made $FILE_NAME.
    for (size_t i = 0; i < c.names.size(); ++i) {
      const std::string value = FileNameValue(c.names[i].second, c.names[i].first, u"NAME.TXT");
      if (i == 0) {
        WriteAttribute(name, 0x30, value);
        continue;
      }
      const std::string stream = "n" + std::to_string(i);
      WriteAttribute(name, 0x80, value, stream);
      uint32_t offset = 0;
      ASSERT_EQ(image_.FindAttribute(record, 0x80, stream, &offset), "");
      const uint32_t file_name = 0x30;
      ASSERT_EQ(image_.PatchRecord(record, offset, &file_name, 4), "");
    }
    FileNameTimes times;
    EXPECT_EQ(Read(name, record, sequence, 0, times), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(times, TimesOf(c.base));
    }
  }
}

TEST_F(NtfsTest, AFileAsTheToolsMadeItReadsItsPosixName) {
  uint64_t record = 0;
  uint16_t sequence = 0;
  AddFile("plain.txt", &record, &sequence);
  tktest::LogCapture log;
  FileNameTimes times;
  ASSERT_EQ(Read("plain.txt", record, sequence, 0, times), kStatusSuccess);
  EXPECT_NE(times.creationTime, 0u);
  EXPECT_EQ(times.reserved, 0u);
  EXPECT_EQ(log.Count(kLogTrace, "MftAnalyzer: POSIX filename: plain.txt"), 1u);
}

TEST_F(NtfsTest, DirectoriesReadTheirWin32AndDosName) {
  // The root directory (the older 48-byte $STANDARD_INFORMATION: USN 0)
  // and $Extend (the 72-byte one) as mkntfs made them.
  for (const uint64_t record : {kRootRecord, kExtendRecord}) {
    SCOPED_TRACE(record);
    uint16_t sequence = 0;
    uint32_t first = 0;
    ASSERT_EQ(image_.LookupRecord(record, &sequence, &first), "");
    tktest::LogCapture log;
    FileNameTimes times;
    ASSERT_EQ(Ntfs::ReadFileNameTimes(u"N:\\", FileId(record, sequence), 0, record, times),
              kStatusSuccess);
    EXPECT_NE(times.mftChangeTime, 0u);
    EXPECT_EQ(log.Count(kLogTrace, "MftAnalyzer: Win32AndDOS filename: "), 1u);
  }
}

TEST_F(NtfsTest, AFileChangedSinceItsUsnFailsTheWholeAnalysis) {
  uint64_t record = 0;
  uint16_t sequence = 0;
  AddFile("journalled.txt", &record, &sequence);
  // ntfs-3g keeps no journal: it writes the 72-byte layout, but with USN 0;
  // the USN is then put in by hand.
  WriteAttribute("journalled.txt", 0x10, StandardInformationValue(0));
  uint32_t at = 0;
  ASSERT_EQ(image_.FindAttribute(record, 0x10, "", &at), "");
  const uint64_t usn = 0x12345;
  ASSERT_EQ(image_.PatchRecord(record, at + 24 + 64, &usn, 8), "");
  WriteAttribute("journalled.txt", 0x30, FileNameValue(100, 1, u"journalled.txt"));
  FileNameTimes times;
  ASSERT_EQ(Read("journalled.txt", record, sequence, 0x12345, times), kStatusSuccess);
  EXPECT_EQ(times, TimesOf(100));

  tktest::LogCapture log;
  FileNameTimes untouched{};
  EXPECT_EQ(Read("journalled.txt", record, sequence, 0x12344, untouched),
            kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(untouched, FileNameTimes{});
  EXPECT_EQ(
      log.Count(kLogDebug, "MftAnalyzer MFT validation errors occurred while parsing.  Aborting."),
      1u);
}

TEST_F(NtfsTest, DeletedAndReusedRecordsGiveNoTimes) {
  uint64_t kept = 0, deleted = 0;
  uint16_t kept_sequence = 0, deleted_sequence = 0;
  AddFile("kept.txt", &kept, &kept_sequence);
  AddFile("deleted.txt", &deleted, &deleted_sequence);
  ASSERT_GT(deleted, kept);
  FileNameTimes times;
  // A record number no file ever had: the system answers with a lower one.
  EXPECT_EQ(Read("kept.txt", deleted + 5, 1, 0, times), kStatusNotFound);
  // The record's file was deleted and the record reused: a new sequence.
  EXPECT_EQ(Read("kept.txt", kept, static_cast<uint16_t>(kept_sequence + 1), 0, times),
            kStatusInvalidValue);
  // Deleted as NTFS deletes: the in-use flag cleared, the sequence number
  // moved on.
  const uint16_t flags = 0;
  const uint16_t next = static_cast<uint16_t>(deleted_sequence + 1);
  ASSERT_EQ(image_.PatchRecord(deleted, 22, &flags, 2), "");
  ASSERT_EQ(image_.PatchRecord(deleted, 16, &next, 2), "");
  std::string dump;
  ASSERT_EQ(image_.DumpRecord(deleted, &dump), "");
  ASSERT_EQ(dump.find("IN_USE"), std::string::npos) << dump;
  EXPECT_EQ(Read("deleted.txt", deleted, deleted_sequence, 0, times), kStatusNotFound);
  EXPECT_EQ(Read("kept.txt", kept, kept_sequence, 0, times), kStatusSuccess);
}

const std::u16string kLongName(120, u'B');

// A file whose record overflowed: ntfs-3g moved attributes (its $FILE_NAME
// among them) into an extension record and listed them in a non-resident
// $ATTRIBUTE_LIST.
class NtfsAttributeListTest : public NtfsTest {
 protected:
  void SetUp() override {
    NtfsTest::SetUp();
    AddFile("big.txt", &record_, &sequence_);
    const std::string stream(60, 'x');
    for (int i = 0; i < 14; ++i) WriteAttribute("big.txt", 0x80, stream, "s" + std::to_string(i));
    WriteAttribute("big.txt", 0x30, FileNameValue(500, 1, kLongName));
    std::string dump;
    ASSERT_EQ(image_.DumpRecord(record_, &dump), "");
    ASSERT_NE(dump.find("$ATTRIBUTE_LIST"), std::string::npos) << dump;
    extension_ = record_ + 1;
    ASSERT_NE(dump.find("$FILE_NAME (0x30) from mft record " + std::to_string(extension_)),
              std::string::npos)
        << dump;
  }

  // ntfs-3g always makes the list non-resident, which the reader skips (its
  // value is not in the record). Windows keeps a list of this size resident:
  // this base record is that, built by hand from the on-disk layout, over the
  // one ntfs-3g wrote. The extension record stays as ntfs-3g made it. The
  // list names the extension record three times.
  void WriteResidentListBase(uint64_t usn) {
    std::string r(1024, '\0');
    auto put16 = [&r](size_t at, uint16_t v) { std::memcpy(r.data() + at, &v, 2); };
    auto put32 = [&r](size_t at, uint32_t v) { std::memcpy(r.data() + at, &v, 4); };
    std::memcpy(r.data(), "FILE", 4);
    put16(4, 48);  // update sequence array
    put16(6, 3);
    put16(16, sequence_);
    put16(18, 1);   // links
    put16(20, 56);  // first attribute
    put16(22, 1);   // in use
    put32(28, 1024);
    put32(44, static_cast<uint32_t>(record_));
    // $STANDARD_INFORMATION, 72-byte value.
    size_t at = 56;
    put32(at, 0x10);
    put32(at + 4, 24 + 72);
    put32(at + 16, 72);
    put16(at + 20, 24);
    Put64(r, at + 24 + 64, usn);
    at += 96;
    // $ATTRIBUTE_LIST, resident: entries of 32 bytes.
    const std::pair<uint32_t, uint64_t> entries[] = {
        {0x10, record_}, {0x30, extension_}, {0x80, extension_}, {0x80, extension_}};
    put32(at, 0x20);
    put32(at + 4, static_cast<uint32_t>(24 + 32 * std::size(entries)));
    put32(at + 16, static_cast<uint32_t>(32 * std::size(entries)));
    put16(at + 20, 24);
    size_t entry = at + 24;
    for (const auto& [type, number] : entries) {
      put32(entry, type);
      put16(entry + 4, 32);
      r[entry + 7] = 26;  // name offset
      Put64(r, entry + 16,
            (static_cast<uint64_t>(number == record_ ? sequence_ : 1) << 48) | number);
      entry += 32;
    }
    at = entry;
    put32(at, 0xFFFFFFFF);
    put32(24, static_cast<uint32_t>(at + 8));  // bytes in use
    ASSERT_EQ(image_.WriteRecord(record_, r), "");
  }

  uint64_t record_ = 0;
  uint16_t sequence_ = 0;
  uint64_t extension_ = 0;
};

TEST_F(NtfsAttributeListTest, ANonResidentListIsSkipped) {
  FileNameTimes times;
  EXPECT_EQ(Read("big.txt", record_, sequence_, 0, times), kStatusNotFound);
}

TEST_F(NtfsAttributeListTest, TheNameInTheExtensionRecordIsFoundOnce) {
  WriteResidentListBase(0x99);
  tktest::LogCapture log;
  FileNameTimes times;
  ASSERT_EQ(Read("big.txt", record_, sequence_, 0x99, times), kStatusSuccess);
  EXPECT_EQ(times, TimesOf(500));
  EXPECT_EQ(log.Count(kLogTrace, "MftAnalyzer: Win32 filename: " + winemu::Utf16ToUtf8(kLongName)),
            1u);
  // The USN of the base record still counts.
  EXPECT_EQ(Read("big.txt", record_, sequence_, 0x98, times),
            kStatusInvalidOrUnpermittedStateEncountered);
}

TEST_F(NtfsAttributeListTest, AnExtensionRecordThatIsNotTheFilesFails) {
  struct Case {
    const char* what;
    uint32_t offset;
    uint64_t value;
    uint32_t width;
  } cases[] = {
      {"of another base", 32, 7, 8},
      {"not in use", 22, 0, 2},
  };
  WriteResidentListBase(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t base = static_cast<uint64_t>(sequence_) << 48 | record_;
    const uint16_t in_use = 1;
    ASSERT_EQ(image_.PatchRecord(extension_, c.offset, &c.value, c.width), "");
    tktest::LogCapture log;
    FileNameTimes times;
    EXPECT_EQ(Read("big.txt", record_, sequence_, 0, times),
              kStatusInvalidOrUnpermittedStateEncountered);
    EXPECT_EQ(log.Count(kLogDebug, "validation errors occurred"), 1u);
    ASSERT_EQ(image_.PatchRecord(extension_, 32, &base, 8), "");
    ASSERT_EQ(image_.PatchRecord(extension_, 22, &in_use, 2), "");
    ASSERT_EQ(Read("big.txt", record_, sequence_, 0, times), kStatusSuccess);
  }
}

TEST_F(NtfsTest, ADamagedRecordIsRefusedWithoutReadingPastIt) {
  struct Case {
    const char* what;
    uint32_t offset;  // from the first attribute ($STANDARD_INFORMATION)
    uint32_t value;
    uint32_t width;
  } cases[] = {
      {"attribute length 0", 4, 0, 4},
      {"attribute length past the record", 4, 0xFFF0, 4},
      {"value length past the attribute", 16, 0x1000, 4},
      {"value offset past the attribute", 20, 0x400, 2},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "damaged" + std::to_string(index++) + ".txt";
    uint64_t record = 0;
    uint16_t sequence = 0;
    uint32_t first = 0;
    AddFile(name, &record, &sequence);
    ASSERT_EQ(image_.LookupRecord(record, &sequence, &first), "");
    ASSERT_EQ(image_.PatchRecord(record, first + c.offset, &c.value, c.width), "");
    FileNameTimes times;
    EXPECT_EQ(Read(name, record, sequence, 0, times), kStatusInvalidOrUnpermittedStateEncountered);
  }
  // A $FILE_NAME whose name runs past its value.
  uint64_t record = 0;
  uint16_t sequence = 0;
  AddFile("longname.txt", &record, &sequence);
  std::string value = FileNameValue(1, 1, u"L.TXT");
  value[64] = static_cast<char>(200);
  WriteAttribute("longname.txt", 0x30, value);
  FileNameTimes times;
  EXPECT_EQ(Read("longname.txt", record, sequence, 0, times),
            kStatusInvalidOrUnpermittedStateEncountered);
}

TEST_F(NtfsTest, OpenFailuresAndOtherFileSystems) {
  FileNameTimes times;
  // The open's own status comes back unchanged.
  EXPECT_EQ(Read("missing.txt", 64, 1, 0, times), kStatusNotFound);
  // C: has no NTFS structures to read: the controls fail, and say the volume is not NTFS.
  WriteLinuxFile("plain.txt", "x");
  tktest::LogCapture log;
  EXPECT_EQ(Ntfs::ReadFileNameTimes(u"C:\\plain.txt", FileId(64, 1), 0, 64, times),
            kStatusNotSupported);
  EXPECT_GE(log.Count(kLogTrace, "Cleanup status (An ioctl() call failed)"), 1u);
}

}  // namespace
