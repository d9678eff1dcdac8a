// Reading archives: CompressLib::ExtractArchive (everything below a
// directory) and CompressLib::ExtractEntriesFromFile/Buffer (the entries of
// one file name into memory).
#include <minizip/unzip.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/text/text_conversion.h"
#include "document/utf/unicode.h"
#include "foundation/compression/compress_lib.h"
#include "foundation/internal/zip_entry.h"
#include "foundation/internal/zip_io.h"
#include "winemu/base/handles.h"
#include "winemu/files/file_api.h"

namespace CompressLib {
namespace {

// Room for any entry name: its length is a 16-bit field.
constexpr size_t kNameRoom = 65536;

// The current entry's information and its name as stored (UTF-8), from one
// walk of the library over the entry's header (each walk reads the header
// a byte at a time and steps through the whole extra field, up to 64 KiB of
// it): the name is read into `room` (kNameRoom bytes, reused for every
// entry of the archive) in the same walk that reads the sizes.
bool CurrentEntry(unzFile reader, std::vector<char>& room, unz_file_info64& info,
                  std::string& name) {
  room.resize(kNameRoom);
  if (unzGetCurrentFileInfo64(reader, &info, room.data(), static_cast<uLong>(room.size()), nullptr,
                              0, nullptr, 0) != UNZ_OK ||
      info.size_filename >= room.size()) {
    return false;
  }
  name.assign(room.data(), info.size_filename);
  return true;
}

// Characters that cannot appear in a Windows file name component; ':'
// would name an alternate data stream.
bool IsValidComponent(const WString& component) {
  for (char16_t c : component) {
    if (c < 0x20 || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' ||
        c == u'|') {
      return false;
    }
  }
  return true;
}

// The entry's path below the destination: components split at '/' and '\',
// "." and empty ones dropped, ".." removing the previous one but never
// climbing above the destination. False for a name that cannot be a path.
bool ResolveEntryPath(const WString& name, std::vector<WString>& components) {
  components.clear();
  WString current;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != u'/' && name[i] != u'\\') {
      current.push_back(name[i]);
      continue;
    }
    if (current.empty() || current == u".") {
      // Nothing to add.
    } else if (current == u"..") {
      if (!components.empty()) components.pop_back();
    } else {
      if (!IsValidComponent(current)) return false;
      components.push_back(current);
    }
    current.clear();
  }
  return true;
}

WString JoinUnder(const WString& destination, const std::vector<WString>& components) {
  WString path = destination;
  while (!path.empty() && (path.back() == u'\\' || path.back() == u'/')) path.pop_back();
  for (const WString& component : components) {
    path.push_back(u'\\');
    path += component;
  }
  return path;
}

// Writes the current (open) entry's bytes into a new file at `path`.
bool SaveEntryToFile(unzFile reader, const WString& path) {
  winemu::HANDLE handle = winemu::CreateFileW(
      path.c_str(), winemu::GENERIC_WRITE, 0, nullptr, winemu::CREATE_ALWAYS,
      winemu::FILE_ATTRIBUTE_NORMAL | winemu::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (!winemu::IsValidHandleValue(handle)) return false;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[internal::kChunkSize]);
  bool ok = buffer != nullptr;
  while (ok) {
    const int got =
        unzReadCurrentFile(reader, buffer.get(), static_cast<unsigned>(internal::kChunkSize));
    if (got < 0) ok = false;
    if (got <= 0) break;
    winemu::DWORD written = 0;
    if (!winemu::WriteFile(handle, buffer.get(), static_cast<winemu::DWORD>(got), &written,
                           nullptr) ||
        written != static_cast<winemu::DWORD>(got)) {
      ok = false;
    }
  }
  if (!winemu::CloseHandle(handle)) ok = false;
  return ok;
}

NimboStatus ExtractCurrentEntry(unzFile reader, const WString& destination,
                                std::vector<char>& names) {
  unz_file_info64 info{};
  std::string name8;
  if (!CurrentEntry(reader, names, info, name8)) return kStatusFailureDecompressingPayload;
  // Without a password an encrypted entry cannot be read.
  if ((info.flag & internal::kFlagEncrypted) != 0) return kStatusFailureDecompressingPayload;
  WString name;
  if (StringLib::Utf8ToWide(name8, name) != kStatusSuccess) {
    return kStatusFailureDecompressingPayload;
  }
  std::vector<WString> components;
  if (!ResolveEntryPath(name, components)) return kStatusFailureDecompressingPayload;
  const bool is_directory = !name.empty() && (name.back() == u'/' || name.back() == u'\\');
  const WString path = JoinUnder(destination, components);
  if (is_directory || components.empty()) {
    // A directory entry, or a name that resolves to the destination itself.
    return internal::CreateDirectories(path) == kStatusSuccess ? kStatusSuccess
                                                               : kStatusFailureDecompressingPayload;
  }
  if (internal::CreateParentDirectories(path) != kStatusSuccess) {
    return kStatusFailureDecompressingPayload;
  }
  if (unzOpenCurrentFile(reader) != UNZ_OK) return kStatusFailureDecompressingPayload;
  bool ok = SaveEntryToFile(reader, path);
  // Closing checks the CRC of everything read.
  if (unzCloseCurrentFile(reader) != UNZ_OK) ok = false;
  if (!ok) {
    (void)winemu::DeleteFileW(path.c_str());
    return kStatusFailureDecompressingPayload;
  }
  return kStatusSuccess;
}

// The file-name component of an entry name: after the last '/' or '\'.
std::string FileNameComponent(const std::string& name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// The first storage of an entry read into memory; it doubles as the entry's
// bytes come, never past the declared size.
constexpr uint64_t kFirstEntryStorage = 65536;

// Reads the current entry, whose declared size is `size`, into a new buffer.
// The storage grows with the bytes the entry gives instead of being made
// whole (and zeroed) for the declared size first: a damaged archive may
// declare up to kMaxEntryReadSize for an entry of a few bytes.
NimboStatus ReadCurrentEntry(unzFile reader, uint64_t size, std::shared_ptr<Buffer>& out) {
  auto buffer = std::make_shared<Buffer>();
  if (unzOpenCurrentFile(reader) != UNZ_OK) return kStatusFailureDecompressingPayload;
  uint64_t done = 0;
  bool ok = true;
  bool out_of_memory = false;
  while (done < size) {
    if (done == buffer->Capacity()) {
      const uint64_t grown = std::min<uint64_t>(size, std::max(kFirstEntryStorage, done * 2));
      buffer->Reserve(static_cast<size_t>(grown));
      if (buffer->Capacity() < grown) {
        out_of_memory = true;
        break;
      }
    }
    const uint64_t want =
        std::min<uint64_t>({size - done, buffer->Capacity() - done, internal::kChunkSize});
    buffer->Resize(static_cast<size_t>(done + want));
    const int got = unzReadCurrentFile(reader, buffer->Data() + done, static_cast<unsigned>(want));
    if (got <= 0) {
      ok = false;
      break;
    }
    done += static_cast<uint64_t>(got);
    buffer->Resize(static_cast<size_t>(done));
  }
  if (ok && !out_of_memory) {
    // Anything beyond the declared size means the entry lies about its size.
    uint8_t extra = 0;
    if (unzReadCurrentFile(reader, &extra, 1) != 0) ok = false;
  }
  if (unzCloseCurrentFile(reader) != UNZ_OK) ok = false;
  if (out_of_memory) return kStatusOutOfMemory;
  if (!ok || done != size) return kStatusFailureDecompressingPayload;
  out = std::move(buffer);
  return kStatusSuccess;
}

NimboStatus ExtractEntriesByName(unzFile reader, const WString& name,
                                 std::vector<std::shared_ptr<Buffer>>& out) {
  if (reader == nullptr) return kStatusInvalidParameter;
  try {
    std::string wanted;
    if (StringLib::WideToUtf8(name, wanted) != kStatusSuccess) return kStatusInvalidFile;
    const StringLib::Unicode wanted_text = StringLib::Unicode::ConstructFromString(wanted);
    (void)unzCloseCurrentFile(reader);
    int rc = unzGoToFirstFile(reader);
    if (rc != UNZ_OK) return kStatusInvalidFile;
    std::vector<std::shared_ptr<Buffer>> found;
    std::vector<char> names;
    for (; rc == UNZ_OK; rc = unzGoToNextFile(reader)) {
      unz_file_info64 info{};
      std::string entry_name;
      if (!CurrentEntry(reader, names, info, entry_name)) {
        return kStatusFailureDecompressingPayload;
      }
      const StringLib::Unicode component =
          StringLib::Unicode::ConstructFromString(FileNameComponent(entry_name));
      if (component.Compare(wanted_text, StringLib::Unicode::kCompareCaseInsensitive) != 0) {
        continue;
      }
      if (info.uncompressed_size > kMaxEntryReadSize || info.uncompressed_size > 0x7FFFFFFF) {
        continue;
      }
      if ((info.flag & internal::kFlagEncrypted) != 0) return kStatusFailureDecompressingPayload;
      std::shared_ptr<Buffer> buffer;
      const NimboStatus status = ReadCurrentEntry(reader, info.uncompressed_size, buffer);
      if (status != kStatusSuccess) return status;
      found.push_back(std::move(buffer));
    }
    if (rc != UNZ_END_OF_LIST_OF_FILE) return kStatusFailureDecompressingPayload;
    if (found.empty()) return kStatusInvalidFile;
    out = std::move(found);
    return kStatusSuccess;
  } catch (const std::bad_alloc&) {
    return kStatusOutOfMemory;
  } catch (...) {
    return kStatusUnknownExceptionOccurred;
  }
}

// Runs the name walk over an open reader and closes it.
NimboStatus WalkAndClose(unzFile reader, const WString& name,
                         std::vector<std::shared_ptr<Buffer>>& out) {
  NimboStatus status = ExtractEntriesByName(reader, name, out);
  if (unzClose(reader) != UNZ_OK && status == kStatusSuccess) {
    status = kStatusFailureDecompressingPayload;
  }
  if (status != kStatusSuccess) return TK_FAIL(status);
  return kStatusSuccess;
}

}  // namespace

NimboStatus ExtractArchive(const WString& archive_path, const WString& destination_directory) {
  std::string utf8;
  NimboStatus status = StringLib::WideToUtf8(archive_path, utf8);
  if (status == kStatusSuccess) status = StringLib::WideToUtf8(destination_directory, utf8);
  if (status != kStatusSuccess) return TK_FAIL(status);
  zlib_filefunc64_def hooks;
  internal::FillFileHooks(hooks);
  unzFile reader = unzOpen2_64(archive_path.c_str(), &hooks);
  if (reader == nullptr) return TK_FAIL(kStatusInvalidFile);
  if (internal::CreateDirectories(destination_directory) != kStatusSuccess) {
    status = kStatusFailureDecompressingPayload;
  }
  int rc = status == kStatusSuccess ? unzGoToFirstFile(reader) : UNZ_OK;
  std::vector<char> names;
  try {
    for (; status == kStatusSuccess && rc == UNZ_OK; rc = unzGoToNextFile(reader)) {
      status = ExtractCurrentEntry(reader, destination_directory, names);
    }
  } catch (const std::bad_alloc&) {
    status = kStatusOutOfMemory;
  }
  // An archive without entries has nothing to extract.
  if (status == kStatusSuccess && rc != UNZ_END_OF_LIST_OF_FILE) {
    status = kStatusFailureDecompressingPayload;
  }
  if (unzClose(reader) != UNZ_OK && status == kStatusSuccess) {
    status = kStatusFailureDecompressingPayload;
  }
  if (status != kStatusSuccess) return TK_FAIL(status);
  return kStatusSuccess;
}

NimboStatus ExtractEntriesFromFile(const WString& archive_path, const WString& name,
                                   std::vector<std::shared_ptr<Buffer>>& out) {
  std::string utf8;
  TK_RETURN_IF_ERROR(StringLib::WideToUtf8(archive_path, utf8));
  zlib_filefunc64_def hooks;
  internal::FillFileHooks(hooks);
  unzFile reader = unzOpen2_64(archive_path.c_str(), &hooks);
  if (reader == nullptr) return TK_FAIL(kStatusInvalidFile);
  return WalkAndClose(reader, name, out);
}

NimboStatus ExtractEntriesFromBuffer(const void* data, size_t length, const WString& name,
                                     std::vector<std::shared_ptr<Buffer>>& out) {
  if (data == nullptr || length == 0) return TK_FAIL(kStatusInvalidParameter);
  internal::MemorySource source{static_cast<const uint8_t*>(data), length};
  zlib_filefunc64_def hooks;
  internal::FillMemoryHooks(hooks);
  unzFile reader = unzOpen2_64(&source, &hooks);
  if (reader == nullptr) return TK_FAIL(kStatusFailureDecompressingPayload);
  return WalkAndClose(reader, name, out);
}

}  // namespace CompressLib
