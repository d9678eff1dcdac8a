// Fuzz target of the MFT file-record reader: the input is a file reference's
// sequence number (16 bits) and the update sequence number the caller noted
// (64 bits), then the bytes of a file's base record and of a second record
// that its attribute list may name. Both are written into a real NTFS image
// (made once with the ntfs-3g tools, the records protected with a fresh
// update sequence as NTFS writes them), whose volume N: the reader opens
// through the file-system controls. The reader must check every offset
// and length it takes from a record, so no input makes it read outside the
// record it was handed; it gives the times of one name or a status, and the
// times it gives for the same records are the same every time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/volume/ntfs.h"
#include "testing/ntfs_image.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"

namespace {

using tkfuzz::Check;

constexpr char kDrive = 'N';
constexpr size_t kRecordSize = 1024;

struct Volume {
  tktest::NtfsImage image;
  uint64_t base = 0;        // the record of N:\base.txt
  uint64_t extension = 0;   // the record of N:\other.txt
  uint64_t mft_offset = 0;  // where the $MFT starts in the image (one run)
};

// Where the $MFT starts: its first cluster, from the boot sector.
uint64_t MftOffset(const std::string& image_path) {
  std::ifstream image(image_path, std::ios::binary);
  uint8_t boot[512];
  Check(static_cast<bool>(image.read(reinterpret_cast<char*>(boot), sizeof boot)));
  const uint32_t sector = boot[0x0B] | (boot[0x0C] << 8);
  uint64_t mft_cluster = 0;
  std::memcpy(&mft_cluster, boot + 0x30, 8);
  return mft_cluster * sector * boot[0x0D];
}

// Writes `record` as record `number`, protected as NTFS writes records: the
// update sequence number (one more than the array's first entry) goes into
// the last two bytes of each sector, whose bytes move into the array.
void WriteRecord(const Volume& volume, uint64_t number, std::string record) {
  uint16_t offset = 0, sequence = 0;
  std::memcpy(&offset, record.data() + 4, 2);
  std::memcpy(&sequence, record.data() + offset, 2);
  sequence = static_cast<uint16_t>(sequence + 1 == 0 ? 1 : sequence + 1);
  std::memcpy(record.data() + offset, &sequence, 2);
  for (size_t sector = 1; sector <= kRecordSize / 512; ++sector) {
    char* tail = record.data() + sector * 512 - 2;
    std::memcpy(record.data() + offset + 2 * sector, tail, 2);
    std::memcpy(tail, &sequence, 2);
  }
  std::fstream image(volume.image.path(), std::ios::binary | std::ios::in | std::ios::out);
  image.seekp(static_cast<std::streamoff>(volume.mft_offset + number * kRecordSize));
  image.write(record.data(), static_cast<std::streamsize>(record.size()));
  Check(image.good());
}

// A record with a valid update sequence array (offset 0x30, three entries),
// the only kind a sector-protected record can have; what the reader checks
// lies elsewhere.
std::string WithUpdateSequence(std::string record) {
  record.resize(kRecordSize, '\0');
  uint16_t offset = 0, count = 0;
  std::memcpy(&offset, record.data() + 4, 2);
  std::memcpy(&count, record.data() + 6, 2);
  if (count != 3 || offset < 0x28 || offset + 6u > 510) {
    const uint16_t fixed_offset = 0x30, fixed_count = 3;
    std::memcpy(record.data() + 4, &fixed_offset, 2);
    std::memcpy(record.data() + 6, &fixed_count, 2);
  }
  return record;
}

Volume& TheVolume() {
  static Volume* const volume = [] {
    const std::string root = tkfuzz::ScratchSandbox();
    auto* made = new Volume();
    const std::string files = root + "/volume";
    std::filesystem::create_directories(files);
    Check(made->image.Make(root + "/ntfs.img", 8 << 20).empty());
    uint16_t sequence = 0;
    for (const char* name : {"base.txt", "other.txt"}) {
      std::ofstream(files + "/" + name) << "contents of " << name;
      Check(made->image.Copy(files + "/" + name, std::string("/") + name).empty());
    }
    Check(made->image.Lookup("/base.txt", &made->base, &sequence).empty());
    Check(made->image.Lookup("/other.txt", &made->extension, &sequence).empty());
    made->mft_offset = MftOffset(made->image.path());
    winemu::MountVolume(kDrive, files, u"\\Device\\HarddiskVolume40");
    Check(winemu::SetVolumeRawImage(kDrive, made->image.path()));
    return made;
  }();
  return *volume;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Volume& volume = TheVolume();
  tkfuzz::Input input(data, size);
  const uint16_t sequence = input.U16();
  const uint64_t usn = input.U64();
  const std::string base = WithUpdateSequence(input.Bytes(kRecordSize));
  const std::string extension = WithUpdateSequence(input.Bytes(kRecordSize));
  WriteRecord(volume, volume.base, base);
  WriteRecord(volume, volume.extension, extension);

  std::array<uint8_t, 16> file_id{};
  const uint64_t reference = (static_cast<uint64_t>(sequence) << 48) | volume.base;
  std::memcpy(file_id.data(), &reference, 8);
  FileNameTimes first;
  const NimboStatus read =
      Ntfs::ReadFileNameTimes(u"N:\\base.txt", file_id, usn, volume.base, first);
  FileNameTimes second;
  Check(Ntfs::ReadFileNameTimes(u"N:\\base.txt", file_id, usn, volume.base, second) == read);
  if (read == kStatusSuccess) {
    Check(first == second);
    Check(first.reserved == 0);
  }
  return 0;
}
