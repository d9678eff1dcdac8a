/*
 * Answers the two NTFS controls from the bytes of a raw image. NtfsImageControl checks the control
 * code, opens an Image on the stack and hands it to VolumeData or FileRecord. Image::Open must
 * succeed first: it fills the geometry, the runs of the $MFT and its bitmap, which ReadRecord,
 * BitmapInUse and FreeClusters then work from. Image data reaches the code through Image::Read,
 * which keeps each request inside the image. Errors travel as a false result plus SetLastError,
 * and nothing read from the image outlives the call.
 */
#include "winemu/files/volumes/ntfs_volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

namespace winemu {
namespace {

constexpr uint32_t kAttributeData = 0x80;
constexpr uint32_t kAttributeBitmap = 0xB0;
constexpr uint32_t kAttributeEnd = 0xFFFFFFFF;
// Keeps the low 48 bits of a file reference: 0x0007000000000028 becomes record 0x28.
constexpr uint64_t kRecordNumberMask = 0x0000FFFFFFFFFFFFull;
constexpr uint64_t kVolumeBitmapRecord = 6;
// The stride of the update sequence: every 512 bytes of a record, whatever
// the sector size.
constexpr uint32_t kFixupStride = 512;
// Upper bound of what one call reads of a bitmap stream; far above any
// image a test makes, and it keeps a damaged size from asking for memory.
constexpr uint64_t kStreamLimit = 64ull << 20;

// Returns false so that a caller can set the error and leave in one statement.
bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Copied with memcpy because a field may sit at any alignment. The bytes are taken in host order,
// so the host must be little-endian, as the on-disk fields are.
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// One run of a stream: `length` clusters that start at cluster `vcn` of the stream and lie at
// cluster `lcn` of the volume.
struct Extent {
  uint64_t vcn = 0;
  uint64_t length = 0;  // clusters
  int64_t lcn = -1;     // -1: sparse
};

// The image and its geometry from the boot sector.
class Image {
 public:
  // Also closes the descriptor when Open fails halfway. Pass an Image by reference: a copy would
  // hold the same descriptor and close it a second time.
  ~Image() {
    if (fd_ >= 0) close(fd_);
  }

  // ERROR_SUCCESS, ERROR_READ_FAULT or ERROR_FILE_CORRUPT.
  DWORD Open(const std::string& path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return ERROR_READ_FAULT;
    struct stat st;
    if (fstat(fd_, &st) != 0) return ERROR_READ_FAULT;
    image_size_ = static_cast<uint64_t>(st.st_size);
    uint8_t boot[512];
    // A file shorter than 512 bytes ends here as corrupt, not as a read fault, since Read refuses
    // a range past the image size.
    if (!Read(0, boot, sizeof(boot))) return ERROR_FILE_CORRUPT;
    if (std::memcmp(boot + 3, "NTFS    ", 8) != 0) return ERROR_FILE_CORRUPT;
    bytes_per_sector_ = Get16(boot + 0x0B);
    const uint8_t spc = boot[0x0D];
    const uint32_t sectors_per_cluster = spc <= 0x80 ? spc : 1u << (256 - spc);
    // A zero cluster size must not get further: bytes_per_cluster_ and sectors_per_cluster are
    // divisors below and in ReadRecord.
    if (bytes_per_sector_ < 256 || bytes_per_sector_ > 4096 ||
        !std::has_single_bit(bytes_per_sector_) || sectors_per_cluster == 0 ||
        sectors_per_cluster > 4096) {
      return ERROR_FILE_CORRUPT;
    }
    // At most 4096 * 4096 = 16 MiB, so the product fits in 32 bits.
    bytes_per_cluster_ = bytes_per_sector_ * sectors_per_cluster;
    number_sectors_ = Get64(boot + 0x28);
    mft_lcn_ = Get64(boot + 0x30);
    mft_mirror_lcn_ = Get64(boot + 0x38);
    // The byte is signed and has two meanings. A negative value is a power of two: 0xF6 is -10, a
    // record of 1 << 10 = 1024 bytes. A positive value counts clusters: 1 with 4096-byte clusters
    // gives 4096 bytes.
    const int8_t per_record = static_cast<int8_t>(boot[0x40]);
    if (per_record < 0) {
      if (per_record < -20 || per_record > -9) return ERROR_FILE_CORRUPT;  // 512 B .. 1 MiB
      record_size_ = 1u << (-per_record);
    } else {
      const uint64_t size = static_cast<uint64_t>(per_record) * bytes_per_cluster_;
      if (size == 0 || size > (1u << 20)) return ERROR_FILE_CORRUPT;
      record_size_ = static_cast<uint32_t>(size);
    }
    // ApplyFixups works on whole strides, so a record must be a multiple of 512 bytes.
    if (record_size_ % kFixupStride != 0) return ERROR_FILE_CORRUPT;
    serial_ = Get64(boot + 0x48);
    // Must be set before the first DecodeRuns, which checks every run against it. Sectors that do
    // not fill a last cluster are dropped: 16383 sectors at 8 per cluster give 2047.
    total_clusters_ = number_sectors_ / sectors_per_cluster;
    if (mft_lcn_ >= total_clusters_) return ERROR_FILE_CORRUPT;

    // The $MFT's own record lies at the start of its first run.
    std::vector<uint8_t> mft_record(record_size_);
    // Read straight from its cluster, because ReadRecord needs mft_runs_, and those come out of
    // this very record.
    if (!Read(mft_lcn_ * bytes_per_cluster_, mft_record.data(), record_size_) ||
        !ApplyFixups(mft_record)) {
      return ERROR_FILE_CORRUPT;
    }
    const uint8_t* data = FindAttribute(mft_record, kAttributeData);
    // Byte 8 is the non-resident flag. A resident $DATA has no runs, and without runs no other
    // record could be located.
    if (!data || data[8] == 0 || !DecodeRuns(data, &mft_runs_)) {
      return ERROR_FILE_CORRUPT;
    }
    const uint64_t attribute_offset = static_cast<uint64_t>(data - mft_record.data());
    if (attribute_offset + 0x40 > record_size_) return ERROR_FILE_CORRUPT;
    mft_data_size_ = Get64(data + 0x30);
    mft_valid_size_ = Get64(data + 0x38);
    // A partial record at the end is not counted. Zero is refused because FileRecord computes
    // record_count_ - 1.
    record_count_ = mft_data_size_ / record_size_;
    if (record_count_ == 0) return ERROR_FILE_CORRUPT;
    if (!ReadAttributeStream(mft_record, kAttributeBitmap, &mft_bitmap_)) return ERROR_FILE_CORRUPT;
    return ERROR_SUCCESS;
  }

  // Record `number` with its fixups applied; false when it cannot be read
  // or is torn.
  bool ReadRecord(uint64_t number, std::vector<uint8_t>* record) {
    // The buffer gets its full size first, as ApplyFixups compares that size with the record's own
    // fixup count.
    record->assign(record_size_, 0);
    const uint64_t byte_offset = number * record_size_;
    // Goes cluster by cluster, since a record can span several: with 512-byte clusters a 1024-byte
    // record takes two passes. With 4096-byte clusters record 5 starts at byte 5120, which is vcn
    // 1, 1024 bytes in, and takes one pass.
    for (uint32_t done = 0; done < record_size_;) {
      const uint64_t position = byte_offset + done;
      const uint64_t vcn = position / bytes_per_cluster_;
      const uint64_t within = position % bytes_per_cluster_;
      const Extent* extent = ExtentOf(mft_runs_, vcn);
      // A hole in the $MFT holds no record, so it fails like a cluster outside the runs.
      if (!extent || extent->lcn < 0) return false;
      const uint64_t chunk = std::min<uint64_t>(record_size_ - done, bytes_per_cluster_ - within);
      // The distance into the run carries over: with a run at vcn 4 and lcn 100, vcn 6 lies at lcn
      // 102.
      const uint64_t lcn = static_cast<uint64_t>(extent->lcn) + (vcn - extent->vcn);
      if (!Read(lcn * bytes_per_cluster_ + within, record->data() + done, chunk)) return false;
      done += static_cast<uint32_t>(chunk);
    }
    return ApplyFixups(*record);
  }

  bool BitmapInUse(uint64_t number) const {
    // The lowest bit of a byte comes first: record 10 is bit 2 of byte 1. A number past the bitmap
    // counts as free.
    return number / 8 < mft_bitmap_.size() && (mft_bitmap_[number / 8] & (1u << (number % 8))) != 0;
  }

  // The highest record number the bitmap covers.
  uint64_t LastMapped() const { return mft_bitmap_.empty() ? 0 : mft_bitmap_.size() * 8 - 1; }

  // From the last bit of a byte of the bitmap: the number itself when the
  // byte has a record in use, else one past the last bit of the nearest
  // lower byte that has (or of byte 0), as the caller steps down once.
  uint64_t SkipFreeBytes(uint64_t number) const {
    uint64_t byte = number / 8;
    if (mft_bitmap_[byte] != 0) return number;
    while (byte > 0 && mft_bitmap_[byte] == 0) --byte;
    return byte * 8 + 8;
  }

  // Free clusters from the volume bitmap, or nullopt when it cannot be read.
  std::optional<uint64_t> FreeClusters() {
    std::vector<uint8_t> record;
    if (!ReadRecord(kVolumeBitmapRecord, &record)) return std::nullopt;
    std::vector<uint8_t> bitmap;
    if (!ReadAttributeStream(record, kAttributeData, &bitmap)) return std::nullopt;
    uint64_t used = 0;
    // Stops at total_clusters_, so spare bits at the end of the bitmap are not counted. Clusters
    // that a shorter bitmap does not reach count as free.
    for (uint64_t cluster = 0; cluster < total_clusters_ && cluster / 8 < bitmap.size();
         ++cluster) {
      if (bitmap[cluster / 8] & (1u << (cluster % 8))) ++used;
    }
    return total_clusters_ - std::min(used, total_clusters_);
  }

  uint32_t bytes_per_sector_ = 0;
  uint32_t bytes_per_cluster_ = 0;
  uint32_t record_size_ = 0;
  uint64_t number_sectors_ = 0;
  uint64_t total_clusters_ = 0;
  uint64_t mft_lcn_ = 0;
  uint64_t mft_mirror_lcn_ = 0;
  uint64_t serial_ = 0;
  uint64_t mft_data_size_ = 0;
  uint64_t mft_valid_size_ = 0;
  uint64_t record_count_ = 0;

 private:
  bool Read(uint64_t offset, void* out, uint64_t length) const {
    // Compares by subtraction, because offset + length could wrap around for values taken from the
    // image.
    if (offset > image_size_ || length > image_size_ - offset) return false;
    auto* p = static_cast<uint8_t*>(out);
    while (length > 0) {
      // pread may deliver less than asked, so the loop goes on from where it stopped. A result of
      // 0 means the file has become shorter since Open took its size.
      const ssize_t n = pread(fd_, p, length, static_cast<off_t>(offset));
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    return true;
  }

  // Puts back the last two bytes of every 512-byte stride from the update
  // sequence array, after checking that each stride ends with the update
  // sequence number (a torn write leaves one that does not).
  bool ApplyFixups(std::vector<uint8_t>& record) const {
    if (record.size() < 48 || std::memcmp(record.data(), "FILE", 4) != 0) return false;
    const uint16_t array_offset = Get16(record.data() + 4);
    const uint16_t count = Get16(record.data() + 6);
    // The count includes the sequence number itself: a 1024-byte record has 3 entries, the number
    // and two saved tails.
    if (count == 0 || (static_cast<uint32_t>(count) - 1) * kFixupStride != record.size()) {
      return false;
    }
    if (array_offset % 2 != 0 || array_offset + 2u * count > record.size()) return false;
    const uint16_t sequence = Get16(record.data() + array_offset);
    // For a 1024-byte record the tails are at 510 and 1022. They are replaced in place as the loop
    // goes, so after a false result the record may be half restored and must not be used.
    for (uint32_t i = 1; i < count; ++i) {
      uint8_t* tail = record.data() + i * kFixupStride - 2;
      if (Get16(tail) != sequence) return false;
      std::memcpy(tail, record.data() + array_offset + 2 * i, 2);
    }
    return true;
  }

  // The first unnamed attribute of `type` in a record whose header and
  // attribute lengths stay inside it; null when there is none.
  const uint8_t* FindAttribute(const std::vector<uint8_t>& record, uint32_t type) const {
    // Offset 20 of the header tells where the first attribute begins. The result points into
    // `record` and is valid only while that vector is left unchanged.
    uint32_t offset = Get16(record.data() + 20);
    while (offset + 8 <= record.size()) {
      const uint8_t* a = record.data() + offset;
      const uint32_t a_type = Get32(a);
      if (a_type == kAttributeEnd) return nullptr;
      const uint32_t length = Get32(a + 4);
      // 24 bytes cover the header fields that callers read before they know the attribute's form.
      // The minimum also makes sure that the loop moves forward.
      if (length < 24 || length % 8 != 0 || length > record.size() - offset) return nullptr;
      // Byte 9 is the length of the name, so a named data stream is passed over.
      if (a_type == type && a[9] == 0) return a;
      offset += length;
    }
    return nullptr;
  }

  // The runs of a non-resident attribute.
  bool DecodeRuns(const uint8_t* attribute, std::vector<Extent>* runs) const {
    const uint32_t length = Get32(attribute + 4);
    // The header of a non-resident attribute takes 0x40 bytes, up to and including the size fields
    // that Open and ReadAttributeStream read.
    if (length < 0x40) return false;
    const uint16_t runs_offset = Get16(attribute + 0x20);
    if (runs_offset < 0x40 || runs_offset >= length) return false;
    const uint8_t* p = attribute + runs_offset;
    const uint8_t* end = attribute + length;
    uint64_t vcn = Get64(attribute + 0x10);
    int64_t lcn = 0;
    runs->clear();
    while (p < end && *p != 0) {
      // The low half of the byte gives the size of the length, the high half that of the offset.
      // For 21 18 34 56 the length is 0x18 = 24 clusters and the offset 0x5634 = 22068.
      const uint32_t length_bytes = *p & 0x0F;
      const uint32_t offset_bytes = *p >> 4;
      ++p;
      if (length_bytes == 0 || length_bytes > 8 || offset_bytes > 8 ||
          static_cast<size_t>(end - p) < length_bytes + offset_bytes) {
        return false;
      }
      uint64_t run_length = 0;
      for (uint32_t i = 0; i < length_bytes; ++i)
        run_length |= static_cast<uint64_t>(p[i]) << (8 * i);
      p += length_bytes;
      // Without offset bytes the run stays sparse. The running lcn is then left alone, so the next
      // offset counts from the last run that had a place on the volume.
      Extent extent{vcn, run_length, -1};
      if (offset_bytes > 0) {
        uint64_t delta = 0;
        for (uint32_t i = 0; i < offset_bytes; ++i) delta |= static_cast<uint64_t>(p[i]) << (8 * i);
        // Offsets are signed: a single byte 0xF0 means 16 clusters below the previous run. Eight
        // bytes need no extension, and a shift by 64 would be undefined.
        if (offset_bytes < 8 && (p[offset_bytes - 1] & 0x80)) delta |= ~0ull << (8 * offset_bytes);
        p += offset_bytes;
        lcn += static_cast<int64_t>(delta);
        if (lcn < 0 || static_cast<uint64_t>(lcn) >= total_clusters_ ||
            run_length > total_clusters_ - static_cast<uint64_t>(lcn)) {
          return false;
        }
        extent.lcn = lcn;
      }
      // The second test keeps vcn from wrapping when the run is added to it.
      if (run_length == 0 || run_length > ~0ull - vcn) return false;
      runs->push_back(extent);
      vcn += run_length;
    }
    return !runs->empty();
  }

  static const Extent* ExtentOf(const std::vector<Extent>& runs, uint64_t vcn) {
    for (const auto& e : runs) {
      if (vcn >= e.vcn && vcn - e.vcn < e.length) return &e;
    }
    return nullptr;
  }

  // The value of the first unnamed attribute of `type`, resident or not.
  bool ReadAttributeStream(const std::vector<uint8_t>& record, uint32_t type,
                           std::vector<uint8_t>* out) {
    const uint8_t* a = FindAttribute(record, type);
    if (!a) return false;
    const uint32_t length = Get32(a + 4);
    if (a[8] == 0) {
      const uint32_t value_length = Get32(a + 16);
      const uint16_t value_offset = Get16(a + 20);
      // Bounded by the attribute's length, which FindAttribute has already held inside the record.
      if (value_offset > length || value_length > length - value_offset) return false;
      out->assign(a + value_offset, a + value_offset + value_length);
      return true;
    }
    std::vector<Extent> runs;
    if (!DecodeRuns(a, &runs)) return false;
    const uint64_t size = Get64(a + 0x30);
    // Checked before the allocation below. 64 MiB of bitmap still covers 2^29 clusters or records.
    if (size > kStreamLimit) return false;
    out->assign(size, 0);
    // Each pass begins on a cluster boundary: 5000 bytes in 4096-byte clusters are read as 4096
    // and then 904.
    for (uint64_t done = 0; done < size;) {
      const uint64_t vcn = done / bytes_per_cluster_;
      const Extent* extent = ExtentOf(runs, vcn);
      if (!extent) return false;
      const uint64_t chunk = std::min<uint64_t>(size - done, bytes_per_cluster_);
      // A sparse run is not read; its bytes keep the zeros from the assign above.
      if (extent->lcn >= 0) {
        const uint64_t lcn = static_cast<uint64_t>(extent->lcn) + (vcn - extent->vcn);
        if (!Read(lcn * bytes_per_cluster_, out->data() + done, chunk)) return false;
      }
      done += chunk;
    }
    return true;
  }

  int fd_ = -1;
  uint64_t image_size_ = 0;
  std::vector<Extent> mft_runs_;
  std::vector<uint8_t> mft_bitmap_;
};

bool VolumeData(Image& image, void* out_buffer, DWORD out_size, DWORD* returned) {
  if (!out_buffer || out_size < sizeof(NTFS_VOLUME_DATA_BUFFER)) {
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  const auto free_clusters = image.FreeClusters();
  if (!free_clusters) return Fail(ERROR_FILE_CORRUPT);
  // Filled locally and copied at the end, so the caller's buffer needs no alignment and stays
  // untouched on failure. Fields not set here keep their default 0.
  NTFS_VOLUME_DATA_BUFFER data;
  data.VolumeSerialNumber = static_cast<int64_t>(image.serial_);
  data.NumberSectors = static_cast<int64_t>(image.number_sectors_);
  data.TotalClusters = static_cast<int64_t>(image.total_clusters_);
  data.FreeClusters = static_cast<int64_t>(*free_clusters);
  data.BytesPerSector = image.bytes_per_sector_;
  data.BytesPerCluster = image.bytes_per_cluster_;
  data.BytesPerFileRecordSegment = image.record_size_;
  // Comes out as 0 when a record is smaller than a cluster, as with 1024 and 4096 bytes.
  data.ClustersPerFileRecordSegment = image.record_size_ / image.bytes_per_cluster_;
  data.MftValidDataLength = static_cast<int64_t>(image.mft_valid_size_);
  data.MftStartLcn = static_cast<int64_t>(image.mft_lcn_);
  data.Mft2StartLcn = static_cast<int64_t>(image.mft_mirror_lcn_);
  std::memcpy(out_buffer, &data, sizeof(data));
  *returned = sizeof(data);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool FileRecord(Image& image, const void* in_buffer, DWORD in_size, void* out_buffer,
                DWORD out_size, DWORD* returned) {
  // Checked before the output, so a request with both buffers too short reports the input.
  if (!in_buffer || in_size < sizeof(NTFS_FILE_RECORD_INPUT_BUFFER)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // The first comparison keeps the subtraction from wrapping. A 1024-byte record needs 1036 bytes
  // of output.
  if (!out_buffer || out_size < kNtfsFileRecordOutputHeader ||
      out_size - kNtfsFileRecordOutputHeader < image.record_size_) {
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  uint64_t number;
  std::memcpy(&number, in_buffer, sizeof(number));
  // Records past the end of the $MFT, or past its bitmap, are free.
  number = std::min({number & kRecordNumberMask, image.record_count_ - 1, image.LastMapped()});
  // Free records (bitmap bit clear, or a header without the in-use flag)
  // are passed over downwards; record 0, the $MFT itself, is always in use.
  std::vector<uint8_t> record;
  for (;; --number) {
    if (!image.BitmapInUse(number)) {
      if (number == 0) return Fail(ERROR_FILE_CORRUPT);
      // A whole free byte of the bitmap at once.
      if (number % 8 == 7) number = image.SkipFreeBytes(number);
      continue;
    }
    // A torn record met on the way down ends the search with an error; it is not passed over like
    // a free one.
    if (!image.ReadRecord(number, &record)) return Fail(ERROR_FILE_CORRUPT);
    if (Get16(record.data() + 22) & 1) break;
    if (number == 0) return Fail(ERROR_FILE_CORRUPT);
  }
  auto* out = static_cast<uint8_t*>(out_buffer);
  const int64_t reference = static_cast<int64_t>(number);
  // Written by offset: number at 0, length at 8, record at 12. The sizeof of the output struct
  // would not do as the header size, as it includes FileRecordBuffer and padding.
  std::memcpy(out, &reference, 8);
  std::memcpy(out + 8, &image.record_size_, 4);
  std::memcpy(out + kNtfsFileRecordOutputHeader, record.data(), record.size());
  *returned = kNtfsFileRecordOutputHeader + image.record_size_;
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace

bool NtfsImageControl(const std::string& image_path, DWORD control_code, const void* in_buffer,
                      DWORD in_size, void* out_buffer, DWORD out_size, DWORD* returned) {
  DWORD ignored = 0;
  // From here on the pointer can be written without a test, and every failure below leaves a count
  // of 0.
  if (!returned) returned = &ignored;
  *returned = 0;
  // Tested before the image is opened, so an unknown code gets this error even if the image is
  // missing.
  if (control_code != FSCTL_GET_NTFS_VOLUME_DATA && control_code != FSCTL_GET_NTFS_FILE_RECORD) {
    return Fail(ERROR_INVALID_FUNCTION);
  }
  Image image;
  const DWORD opened = image.Open(image_path);
  if (opened != ERROR_SUCCESS) return Fail(opened);
  if (control_code == FSCTL_GET_NTFS_VOLUME_DATA) {
    return VolumeData(image, out_buffer, out_size, returned);
  }
  return FileRecord(image, in_buffer, in_size, out_buffer, out_size, returned);
}

}  // namespace winemu
