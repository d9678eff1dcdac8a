// CompressLib::ZipWriter: an archive built entry by entry, with failed
// entries removed by a raw rewrite when it is closed.
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <new>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "foundation/compression/compress_lib.h"
#include "foundation/internal/zip_entry.h"
#include "foundation/internal/zip_io.h"
#include "platform/files/file.h"
#include "winemu/files/file_api.h"

namespace CompressLib {

ZipWriter::~ZipWriter() {
  if (handle_ != nullptr) {
    bool closed_ok = false;
    CloseArchive(closed_ok);
  }
}

void ZipWriter::CloseArchive(bool& closed_ok) {
  closed_ok = zipClose(static_cast<zipFile>(handle_), nullptr) == ZIP_OK;
  handle_ = nullptr;
}

NimboStatus ZipWriter::Open(const WString& archive_path) {
  if (handle_ != nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  try {
    std::string utf8;
    TK_RETURN_IF_ERROR(StringLib::WideToUtf8(archive_path, utf8));
    archive_path_ = archive_path;
    // An empty password cannot encrypt anything: entries are stored in the
    // clear then.
    std::string password = DefaultArchivePassword();
    if (password.empty()) {
      password_.reset();
    } else {
      password_ = std::move(password);
    }
    entries_.clear();
    failed_ = false;
    failed_entry_count_ = 0;
    level_ = 6;
    method_ = 8;
    (void)internal::CreateParentDirectories(archive_path_);
    zlib_filefunc64_def hooks;
    internal::FillFileHooks(hooks);
    handle_ = zipOpen2_64(archive_path_.c_str(), APPEND_STATUS_CREATE, nullptr, &hooks);
    if (handle_ == nullptr) return TK_FAIL(kStatusFailureCompressingPayload);
  } catch (const std::bad_alloc&) {
    TK_LOG(kLogTrace, "Return status (%s)", NimboStatusToString(kStatusOutOfMemory));
    return kStatusOutOfMemory;
  }
  return kStatusSuccess;
}

NimboStatus ZipWriter::AddEntry(const std::filesystem::path& entry_name, Vantrell::File* file,
                                uint32_t attributes, uint64_t byte_count,
                                const CrcSource& crc_source, const ContentWriter& writer) {
  if (handle_ == nullptr || failed_) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  const std::u8string name8 = entry_name.u8string();
  std::string name(name8.begin(), name8.end());
  std::replace(name.begin(), name.end(), '\\', '/');
  if (!IsSafeEntryName(name)) return TK_FAIL(kStatusInvalidParameter);
  entries_.push_back(ZipEntryRecord{name, false});

  internal::EntryDescription description;
  if (file == nullptr || internal::DescribeOpenFile(*file, description) != kStatusSuccess) {
    internal::DescribeMemoryBlock(description);
  }
  description.name = name;
  description.attributes = attributes;
  description.size = byte_count;

  const char* password = password_ ? password_->c_str() : nullptr;
  uint32_t crc = 0;
  NimboStatus content = kStatusSuccess;
  if (password != nullptr && crc_source) content = crc_source(crc);

  internal::EntryWriter entry;
  if (entry.Open(static_cast<zipFile>(handle_), description, method_, level_, password, crc) !=
      kStatusSuccess) {
    failed_ = true;
    return TK_FAIL(kStatusFailureCompressingPayload);
  }
  bool short_write = false;
  if (content == kStatusSuccess) {
    content = writer(entry, short_write);
    if (content == kStatusSuccess && password != nullptr && entry.Crc() != crc) {
      // The content changed between the two reads; the header's check byte
      // would make readers reject the password.
      content = kStatusFailureCompressingPayload;
    }
  }
  const NimboStatus closed = entry.Close();
  if (short_write || closed != kStatusSuccess) {
    if (!short_write && content != kStatusSuccess) {
      TK_LOG(kLogWarning, "Entry failed with status [%d] before the archive failed",
             static_cast<int>(content));
    }
    failed_ = true;
    return TK_FAIL(kStatusFailureCompressingPayload);
  }
  if (content != kStatusSuccess) {
    entries_.back().failed = true;
    ++failed_entry_count_;
    return TK_FAIL(content);
  }
  return kStatusSuccess;
}

NimboStatus ZipWriter::AddFile(Vantrell::File& file, const std::filesystem::path& /*source*/,
                               const std::filesystem::path& entry_name, std::atomic<bool>* cancel,
                               const ChunkObserver& observer, size_t byte_limit,
                               size_t* bytes_added) {
  if (handle_ == nullptr || failed_) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  uint64_t size = 0;
  TK_RETURN_IF_ERROR(file.GetSize(size));
  const uint64_t count = std::min<uint64_t>(byte_limit, size);
  internal::EntryDescription description;
  TK_RETURN_IF_ERROR(internal::DescribeOpenFile(file, description));
  if (bytes_added != nullptr) *bytes_added = static_cast<size_t>(count);
  internal::FileEntrySource source(file, count, cancel, true);
  const CrcSource crc_source = [&](uint32_t& crc) { return source.Crc(crc); };
  const ContentWriter writer = [&](internal::EntryWriter& entry, bool& short_write) {
    return source.Copy(&observer, entry, short_write);
  };
  return AddEntry(entry_name, &file, description.attributes, count, crc_source, writer);
}

NimboStatus ZipWriter::AddBuffer(const void* data, size_t length,
                                 const std::filesystem::path& entry_name) {
  if (data == nullptr && length != 0) return TK_FAIL(kStatusInvalidParameter);
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const CrcSource crc_source = [&](uint32_t& crc) {
    uLong value = crc32(0, nullptr, 0);
    for (size_t done = 0; done < length;) {
      const size_t take = std::min(length - done, internal::kChunkSize);
      value = crc32(value, bytes + done, static_cast<uInt>(take));
      done += take;
    }
    crc = static_cast<uint32_t>(value);
    return kStatusSuccess;
  };
  const ContentWriter writer = [&](internal::EntryWriter& entry, bool& short_write) {
    for (size_t done = 0; done < length;) {
      const size_t take = std::min(length - done, internal::kChunkSize);
      if (!entry.Write(bytes + done, take)) {
        short_write = true;
        return kStatusFailureCompressingPayload;
      }
      done += take;
    }
    return kStatusSuccess;
  };
  return AddEntry(entry_name, nullptr, winemu::FILE_ATTRIBUTE_ARCHIVE, length, crc_source, writer);
}

NimboStatus ZipWriter::Close(const ContinueCheck& check) {
  if (handle_ == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  bool closed_ok = false;
  CloseArchive(closed_ok);
  if (failed_ || !closed_ok) return TK_FAIL(kStatusFailureCompressingPayload);
  if (failed_entry_count_ == 0) return kStatusSuccess;
  TK_RETURN_IF_ERROR(Rewrite(check));
  return kStatusSuccess;
}

NimboStatus ZipWriter::Rewrite(const ContinueCheck& check) {
  const WString temporary = archive_path_ + u".rewrite";
  std::string utf8;
  NimboStatus status = StringLib::WideToUtf8(temporary, utf8);
  if (status != kStatusSuccess) return status;

  zlib_filefunc64_def hooks;
  internal::FillFileHooks(hooks);
  unzFile reader = unzOpen2_64(archive_path_.c_str(), &hooks);
  if (reader == nullptr) return kStatusFailureCompressingPayload;
  zipFile writer = zipOpen2_64(temporary.c_str(), APPEND_STATUS_CREATE, nullptr, &hooks);
  if (writer == nullptr) {
    unzClose(reader);
    return kStatusFailureCompressingPayload;
  }

  int rc = unzGoToFirstFile(reader);
  for (const ZipEntryRecord& record : entries_) {
    if (rc != UNZ_OK) {
      status = kStatusFailureCompressingPayload;
      break;
    }
    unz_file_info64 info{};
    std::string name(65536, '\0');
    if (unzGetCurrentFileInfo64(reader, &info, name.data(), static_cast<uLong>(name.size()),
                                nullptr, 0, nullptr, 0) != UNZ_OK) {
      status = kStatusFailureCompressingPayload;
      break;
    }
    name.resize(std::min<size_t>(info.size_filename, name.size()));
    if (name != record.name) {
      status = kStatusFailureCompressingPayload;
      break;
    }
    if (!record.failed) {
      if (check) {
        status = check();
        if (status != kStatusSuccess) break;
      }
      if (!internal::CopyEntryRaw(reader, writer)) {
        status = kStatusFailureCompressingPayload;
        break;
      }
    }
    rc = unzGoToNextFile(reader);
  }
  if (status == kStatusSuccess && rc != UNZ_END_OF_LIST_OF_FILE) {
    status = kStatusFailureCompressingPayload;
  }
  if (zipClose(writer, nullptr) != ZIP_OK && status == kStatusSuccess) {
    status = kStatusFailureCompressingPayload;
  }
  unzClose(reader);

  if (status == kStatusSuccess &&
      !winemu::MoveFileExW(temporary.c_str(), archive_path_.c_str(),
                           winemu::MOVEFILE_REPLACE_EXISTING | winemu::MOVEFILE_COPY_ALLOWED)) {
    status = kStatusIOError;
  }
  if (status != kStatusSuccess) (void)winemu::DeleteFileW(temporary.c_str());
  return status;
}

}  // namespace CompressLib
