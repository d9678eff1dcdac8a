// Stands in for the NTFS file-system controls that read the volume's own
// structures: FSCTL_GET_NTFS_VOLUME_DATA and FSCTL_GET_NTFS_FILE_RECORD,
// sent through DeviceIoControl (winemu/files/file_api.h) on a handle of any
// file or directory of the volume. A volume answers them only when the
// volume table gives it a raw image (SetVolumeRawImage in
// winemu/files/volumes/volumes.h): a Linux file holding a whole NTFS file system,
// which the controls read as the volume's raw device. The volume's files
// themselves stay the Linux files under its root; tests fill the image with
// the same names through the ntfs-3g tools. Every other volume is not NTFS
// to these controls: ERROR_INVALID_FUNCTION.
//
// The image is read afresh at every call: the boot sector, then the $MFT's
// own record (its $DATA runs locate every record, its $BITMAP tells which
// are in use). A record counts as in use when its $MFT bitmap bit is set
// and its header carries the in-use flag. Records are handed out with the
// update sequence fixups applied, as NTFS hands them out of its cache; a
// record whose fixups do not match its sectors is torn and is refused with
// ERROR_FILE_CORRUPT, as is an image whose boot sector or $MFT record
// cannot be read (every length and offset taken from the image is checked
// against the image and the record first).
// Thread-safety: every call may be made from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "winemu/base/errors.h"

namespace winemu {

inline constexpr DWORD FSCTL_GET_NTFS_VOLUME_DATA = 0x00090064;
inline constexpr DWORD FSCTL_GET_NTFS_FILE_RECORD = 0x00090068;

struct NTFS_VOLUME_DATA_BUFFER {
  int64_t VolumeSerialNumber = 0;
  int64_t NumberSectors = 0;
  int64_t TotalClusters = 0;
  int64_t FreeClusters = 0;
  int64_t TotalReserved = 0;
  DWORD BytesPerSector = 0;
  DWORD BytesPerCluster = 0;
  DWORD BytesPerFileRecordSegment = 0;
  DWORD ClustersPerFileRecordSegment = 0;
  int64_t MftValidDataLength = 0;
  int64_t MftStartLcn = 0;
  int64_t Mft2StartLcn = 0;
  int64_t MftZoneStart = 0;
  int64_t MftZoneEnd = 0;
};
static_assert(sizeof(NTFS_VOLUME_DATA_BUFFER) == 96);

struct NTFS_FILE_RECORD_INPUT_BUFFER {
  int64_t FileReferenceNumber = 0;
};
static_assert(sizeof(NTFS_FILE_RECORD_INPUT_BUFFER) == 8);

// The answer: the number of the record returned (its low 48 bits; the
// sequence number is in the record's header), the record's length and the
// record itself from FileRecordBuffer on.
struct NTFS_FILE_RECORD_OUTPUT_BUFFER {
  int64_t FileReferenceNumber = 0;
  DWORD FileRecordLength = 0;
  uint8_t FileRecordBuffer[1] = {};
};
inline constexpr DWORD kNtfsFileRecordOutputHeader = 12;

// The two controls on the raw image `image_path`, as DeviceIoControl
// answers them:
// - FSCTL_GET_NTFS_VOLUME_DATA: the 96-byte NTFS_VOLUME_DATA_BUFFER from
//   the boot sector, the $MFT and the volume bitmap ($Bitmap); the MFT zone
//   is not tracked (0 and 0). ERROR_INSUFFICIENT_BUFFER for a smaller
//   output.
// - FSCTL_GET_NTFS_FILE_RECORD: an 8-byte input whose low 48 bits name a
//   record. The answer is that record when it is in use, else the nearest
//   lower record in use (a number past the end of the $MFT is read as its
//   last record). ERROR_INVALID_PARAMETER for a short input,
//   ERROR_INSUFFICIENT_BUFFER when the output cannot hold the 12-byte
//   header and the whole record (nothing is written then).
// Either: ERROR_FILE_CORRUPT for an image that is no readable NTFS or a
// torn record, ERROR_READ_FAULT when the image cannot be read. *returned
// is the byte count written.
bool NtfsImageControl(const std::string& image_path, DWORD control_code, const void* in_buffer,
                      DWORD in_size, void* out_buffer, DWORD out_size, DWORD* returned);

}  // namespace winemu
