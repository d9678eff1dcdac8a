// CompressLib::ZipFile: one source file written as one entry of an archive.
#include <minizip/zip.h>

#include "core/status.h"
#include "document/text/text_conversion.h"
#include "foundation/compression/compress_lib.h"
#include "foundation/internal/zip_entry.h"
#include "foundation/internal/zip_io.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"

namespace CompressLib {

// A null `file` makes the function open source_path itself; a passed one is read instead, and
// source_path is then checked and converted but not opened. A non-null password makes the source
// be read twice, once for its CRC and once for the copy. When closing fails after an earlier
// failure, the earlier status is the one returned.
NimboStatus ZipFile(Vantrell::File* file, const WString& source_path, const WString& archive_path,
                    const WString& entry_name, int16_t level, bool append, const char* password,
                    std::atomic<bool>* cancel, bool exact_size, const ChunkObserver* observer) {
  if (source_path.empty()) return TK_FAIL(kStatusInvalidParameter);
  std::string source_utf8;
  std::string archive_utf8;
  internal::EntryDescription description;
  NimboStatus status = StringLib::WideToUtf8(source_path, source_utf8);
  if (status == kStatusSuccess) status = StringLib::WideToUtf8(archive_path, archive_utf8);
  if (status == kStatusSuccess) status = StringLib::WideToUtf8(entry_name, description.name);
  if (status != kStatusSuccess) return TK_FAIL(status);
  // A name the archive cannot hold: the header stores it NUL-free with a
  // 16-bit length.
  if (level < -1 || level > 9 || description.name.find('\0') != std::string::npos ||
      description.name.size() > 65535) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  // Zip method 0 is stored and 8 is deflate, so level -1 (the library's default) deflates too.
  const int16_t method = level == 0 ? 0 : 8;

  // Declared at function level because `source` may point at it until the copy is done.
  Vantrell::File own_file;
  Vantrell::File* source = file;
  if (source == nullptr) {
    status = PlatformFile::OpenForScan(own_file, source_path, true);
    if (status != kStatusSuccess) return TK_FAIL(status);
    source = &own_file;
  }
  uint64_t size = 0;
  TK_RETURN_IF_ERROR(source->GetSize(size));
  status = internal::DescribeOpenFile(*source, description);
  if (status != kStatusSuccess) return TK_FAIL(status);
  // Set after DescribeOpenFile so that the entry and the reader below work from the same length.
  description.size = size;

  // Encrypted entries carry a check byte taken from the CRC of their data,
  // which is learnt before the entry starts.
  internal::FileEntrySource content(*source, size, cancel, exact_size);
  uint32_t expected_crc = 0;
  if (password != nullptr) {
    status = content.Crc(expected_crc);
    if (status != kStatusSuccess) return TK_FAIL(status);
  }

  zlib_filefunc64_def hooks;
  internal::FillFileHooks(hooks);
  // The library's add mode needs an existing archive, so appending to a missing one creates it.
  const int mode =
      append && internal::PathExists(archive_path) ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE;
  zipFile zip = zipOpen2_64(archive_path.c_str(), mode, nullptr, &hooks);
  if (zip == nullptr) return TK_FAIL(kStatusFailureCompressingPayload);

  {
    internal::EntryWriter entry;
    status = entry.Open(zip, description, method, level, password, expected_crc);
    if (status != kStatusSuccess) {
      status = kStatusFailureCompressingPayload;
    } else {
      bool short_write = false;
      status = content.Copy(observer, entry, short_write);
      if (status == kStatusSuccess && password != nullptr && entry.Crc() != expected_crc) {
        // The file changed between the two reads: the check byte is wrong.
        status = kStatusFailureCompressingPayload;
      }
      // Closed even after a failed copy, and before zipClose ends the archive.
      const NimboStatus closed = entry.Close();
      if (status == kStatusSuccess && closed != kStatusSuccess) status = closed;
    }
  }
  // zipClose writes the central directory, without which a reader cannot find the entries, so its
  // failure fails a call that went well until here.
  if (zipClose(zip, nullptr) != ZIP_OK && status == kStatusSuccess) {
    status = kStatusFailureCompressingPayload;
  }
  if (status != kStatusSuccess) return TK_FAIL(status);
  return kStatusSuccess;
}

}  // namespace CompressLib
