// File and memory hooks of the zip library, and the shared path and time
// helpers.
#include "foundation/internal/zip_io.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/files/file_api.h"

namespace CompressLib::internal {
namespace {

using winemu::DWORD;
using winemu::HANDLE;

// ---- Windows files --------------------------------------------------------

// One open archive file; the handle is closed by the close hook. An archive
// opened for reading is read through a buffer: the library reads its
// headers a field at a time (a field of four bytes is four reads), seeks
// before nearly every read and, over a damaged archive, asks again and
// again past its end. The file is shared for reading only, so its size,
// taken at the open, stays what it is: the library's position is kept
// here, a seek only moves it (bounds checked as the file layer checks
// them), a read at or past the end is answered at once, and the file is
// read only when the bytes asked for lie outside the buffer, which then
// holds the file's bytes [start, start + held).
struct FileStream {
  HANDLE handle = winemu::INVALID_HANDLE_VALUE;
  bool failed = false;
  bool buffered = false;
  int64_t size = 0;
  int64_t position = 0;
  std::vector<uint8_t> buffer;
  int64_t start = 0;
  size_t held = 0;
};

constexpr size_t kReadBuffer = 65536;

// Reads the file's bytes from `from` into `out` (up to `want`, fewer where
// the file is shorter than it was): the bytes read, or -1.
int64_t ReadAt(FileStream& stream, int64_t from, uint8_t* out, size_t want) {
  int64_t moved = 0;
  if (!winemu::SetFilePointerEx(stream.handle, from, &moved, winemu::FILE_BEGIN)) {
    stream.failed = true;
    return -1;
  }
  size_t done = 0;
  while (done < want) {
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(want - done, 0x40000000));
    DWORD got = 0;
    if (!winemu::ReadFile(stream.handle, out + done, ask, &got, nullptr)) {
      stream.failed = true;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<int64_t>(done);
}

uLong BufferedRead(FileStream& stream, uint8_t* out, uLong size) {
  uLong done = 0;
  while (done < size && stream.position < stream.size) {
    const int64_t window_end = stream.start + static_cast<int64_t>(stream.held);
    if (stream.position < stream.start || stream.position >= window_end) {
      const size_t rest =
          static_cast<size_t>(std::min<int64_t>(size - done, stream.size - stream.position));
      if (rest >= stream.buffer.size()) {
        // A read as large as the buffer goes straight to the caller.
        const int64_t got = ReadAt(stream, stream.position, out + done, rest);
        if (got <= 0) break;
        stream.position += got;
        done += static_cast<uLong>(got);
        continue;
      }
      // The window reaches the file's end where it can: the library reads
      // an archive's end backwards, a chunk at a time.
      const int64_t window = static_cast<int64_t>(stream.buffer.size());
      const int64_t from = std::min(stream.position, std::max<int64_t>(0, stream.size - window));
      stream.held = 0;
      stream.start = from;
      const int64_t got = ReadAt(stream, from, stream.buffer.data(),
                                 static_cast<size_t>(std::min(window, stream.size - from)));
      if (got <= 0) break;
      stream.held = static_cast<size_t>(got);
      if (stream.position >= from + got) break;  // the file is shorter than it was
      continue;
    }
    const size_t at = static_cast<size_t>(stream.position - stream.start);
    const size_t take = std::min<size_t>(stream.held - at, size - done);
    std::memcpy(out + done, stream.buffer.data() + at, take);
    stream.position += static_cast<int64_t>(take);
    done += static_cast<uLong>(take);
  }
  return done;
}

voidpf ZCALLBACK FileOpen(voidpf, const void* filename, int mode) {
  const char16_t* path = static_cast<const char16_t*>(filename);
  if (path == nullptr || path[0] == u'\0') return nullptr;
  DWORD access = 0;
  DWORD share = 0;
  DWORD disposition = 0;
  if ((mode & ZLIB_FILEFUNC_MODE_CREATE) != 0) {
    access = winemu::GENERIC_READ | winemu::GENERIC_WRITE;
    share = winemu::FILE_SHARE_READ;
    disposition = winemu::CREATE_ALWAYS;
  } else if ((mode & ZLIB_FILEFUNC_MODE_WRITE) != 0) {
    access = winemu::GENERIC_READ | winemu::GENERIC_WRITE;
    share = winemu::FILE_SHARE_READ;
    disposition = winemu::OPEN_EXISTING;
  } else {
    access = winemu::GENERIC_READ;
    share = winemu::FILE_SHARE_READ | winemu::FILE_SHARE_DELETE;
    disposition = winemu::OPEN_EXISTING;
  }
  HANDLE handle = winemu::CreateFileW(path, access, share, nullptr, disposition,
                                      winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!winemu::IsValidHandleValue(handle)) return nullptr;
  FileStream* stream = new (std::nothrow) FileStream();
  if (stream != nullptr) stream->handle = handle;
  if (stream == nullptr) {
    winemu::CloseHandle(handle);
    return nullptr;
  }
  if ((mode & (ZLIB_FILEFUNC_MODE_CREATE | ZLIB_FILEFUNC_MODE_WRITE)) == 0) {
    if (!winemu::GetFileSizeEx(handle, &stream->size) || stream->size < 0) {
      winemu::CloseHandle(handle);
      delete stream;
      return nullptr;
    }
    stream->buffered = true;
    // A small archive is held whole.
    stream->buffer.resize(static_cast<size_t>(std::min<int64_t>(stream->size, kReadBuffer)));
  }
  return stream;
}

uLong ZCALLBACK FileRead(voidpf, voidpf opaque_stream, void* buf, uLong size) {
  FileStream* stream = static_cast<FileStream*>(opaque_stream);
  uint8_t* out = static_cast<uint8_t*>(buf);
  if (stream->buffered) {
    // Most reads are a header field the buffer holds.
    const int64_t at = stream->position - stream->start;
    if (at >= 0 && static_cast<uint64_t>(at) + size <= stream->held) {
      const uint8_t* from = stream->buffer.data() + at;
      if (size == 1) {
        *out = *from;
      } else {
        std::memcpy(out, from, size);
      }
      stream->position += static_cast<int64_t>(size);
      return size;
    }
    // Over a damaged archive the library asks again and again past the end.
    if (stream->position >= stream->size) return 0;
    return BufferedRead(*stream, out, size);
  }
  uLong done = 0;
  while (done < size) {
    const DWORD want = static_cast<DWORD>(std::min<uLong>(size - done, 0x40000000));
    DWORD got = 0;
    if (!winemu::ReadFile(stream->handle, out + done, want, &got, nullptr)) {
      stream->failed = true;
      break;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

uLong ZCALLBACK FileWrite(voidpf, voidpf opaque_stream, const void* buf, uLong size) {
  FileStream* stream = static_cast<FileStream*>(opaque_stream);
  const uint8_t* in = static_cast<const uint8_t*>(buf);
  uLong done = 0;
  while (done < size) {
    const DWORD want = static_cast<DWORD>(std::min<uLong>(size - done, 0x40000000));
    DWORD put = 0;
    if (!winemu::WriteFile(stream->handle, in + done, want, &put, nullptr) || put == 0) {
      stream->failed = true;
      break;
    }
    done += put;
  }
  return done;
}

ZPOS64_T ZCALLBACK FileTell(voidpf, voidpf opaque_stream) {
  FileStream* stream = static_cast<FileStream*>(opaque_stream);
  if (stream->buffered) return static_cast<ZPOS64_T>(stream->position);
  int64_t position = 0;
  if (!winemu::SetFilePointerEx(stream->handle, 0, &position, winemu::FILE_CURRENT)) {
    stream->failed = true;
    return static_cast<ZPOS64_T>(-1);
  }
  return static_cast<ZPOS64_T>(position);
}

long ZCALLBACK FileSeek(voidpf, voidpf opaque_stream, ZPOS64_T offset, int origin) {
  FileStream* stream = static_cast<FileStream*>(opaque_stream);
  DWORD method = winemu::FILE_BEGIN;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      method = winemu::FILE_BEGIN;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      method = winemu::FILE_CURRENT;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      method = winemu::FILE_END;
      break;
    default:
      return -1;
  }
  // The library passes negative relative offsets as their two's complement.
  const int64_t distance = static_cast<int64_t>(offset);
  if (stream->buffered) {
    // Only the position moves; a place before the file's start, or one no
    // position holds, is refused as the file layer refuses it.
    const int64_t base = method == winemu::FILE_BEGIN     ? 0
                         : method == winemu::FILE_CURRENT ? stream->position
                                                          : stream->size;
    int64_t target = 0;
    if (__builtin_add_overflow(base, distance, &target) || target < 0) return -1;
    stream->position = target;
    return 0;
  }
  int64_t position = 0;
  if (!winemu::SetFilePointerEx(stream->handle, distance, &position, method)) return -1;
  return 0;
}

int ZCALLBACK FileClose(voidpf, voidpf opaque_stream) {
  FileStream* stream = static_cast<FileStream*>(opaque_stream);
  const bool closed = winemu::CloseHandle(stream->handle);
  const bool failed = stream->failed;
  delete stream;
  return closed && !failed ? 0 : -1;
}

int ZCALLBACK FileError(voidpf, voidpf opaque_stream) {
  return static_cast<FileStream*>(opaque_stream)->failed ? 1 : 0;
}

// ---- Memory blocks ------------------------------------------------------------

struct MemoryStream {
  MemorySource source;
  uint64_t position = 0;
};

voidpf ZCALLBACK MemoryOpen(voidpf, const void* filename, int mode) {
  const MemorySource* source = static_cast<const MemorySource*>(filename);
  if (source == nullptr || source->data == nullptr ||
      (mode & (ZLIB_FILEFUNC_MODE_WRITE | ZLIB_FILEFUNC_MODE_CREATE)) != 0) {
    return nullptr;
  }
  return new (std::nothrow) MemoryStream{*source, 0};
}

uLong ZCALLBACK MemoryRead(voidpf, voidpf opaque_stream, void* buf, uLong size) {
  MemoryStream* stream = static_cast<MemoryStream*>(opaque_stream);
  if (stream->position >= stream->source.length) return 0;
  const uint64_t available = stream->source.length - stream->position;
  const uLong take = static_cast<uLong>(std::min<uint64_t>(available, size));
  std::memcpy(buf, stream->source.data + stream->position, take);
  stream->position += take;
  return take;
}

uLong ZCALLBACK MemoryWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK MemoryTell(voidpf, voidpf opaque_stream) {
  return static_cast<MemoryStream*>(opaque_stream)->position;
}

long ZCALLBACK MemorySeek(voidpf, voidpf opaque_stream, ZPOS64_T offset, int origin) {
  MemoryStream* stream = static_cast<MemoryStream*>(opaque_stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = stream->position;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = stream->source.length;
      break;
    default:
      return -1;
  }
  // Wrapping arithmetic: relative offsets arrive as two's complement.
  const uint64_t target = base + offset;
  if (target > stream->source.length) return -1;
  stream->position = target;
  return 0;
}

int ZCALLBACK MemoryClose(voidpf, voidpf opaque_stream) {
  delete static_cast<MemoryStream*>(opaque_stream);
  return 0;
}

int ZCALLBACK MemoryError(voidpf, voidpf) { return 0; }

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

}  // namespace

void FillFileHooks(zlib_filefunc64_def& hooks) {
  hooks.zopen64_file = &FileOpen;
  hooks.zread_file = &FileRead;
  hooks.zwrite_file = &FileWrite;
  hooks.ztell64_file = &FileTell;
  hooks.zseek64_file = &FileSeek;
  hooks.zclose_file = &FileClose;
  hooks.zerror_file = &FileError;
  hooks.opaque = nullptr;
}

void FillMemoryHooks(zlib_filefunc64_def& hooks) {
  hooks.zopen64_file = &MemoryOpen;
  hooks.zread_file = &MemoryRead;
  hooks.zwrite_file = &MemoryWrite;
  hooks.ztell64_file = &MemoryTell;
  hooks.zseek64_file = &MemorySeek;
  hooks.zclose_file = &MemoryClose;
  hooks.zerror_file = &MemoryError;
  hooks.opaque = nullptr;
}

bool PathExists(const WString& path) {
  return winemu::GetFileAttributesW(path.c_str()) != winemu::INVALID_FILE_ATTRIBUTES;
}

NimboStatus CreateDirectories(const WString& directory) {
  if (directory.empty()) return kStatusInvalidParameter;
  // Each prefix that ends before a separator names one directory on the way;
  // the drive root ("C:") and empty prefixes are skipped.
  for (size_t i = 1; i <= directory.size(); ++i) {
    if (i < directory.size() && !IsSeparator(directory[i])) continue;
    if (IsSeparator(directory[i - 1])) continue;
    const WString prefix = directory.substr(0, i);
    if (prefix.size() == 2 && prefix[1] == u':') continue;
    const DWORD attributes = winemu::GetFileAttributesW(prefix.c_str());
    if (attributes != winemu::INVALID_FILE_ATTRIBUTES) {
      if ((attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) == 0) return kStatusExternalFailure;
      continue;
    }
    if (!winemu::CreateDirectoryW(prefix.c_str(), nullptr) &&
        winemu::GetLastError() != winemu::ERROR_ALREADY_EXISTS) {
      return kStatusExternalFailure;
    }
  }
  return kStatusSuccess;
}

NimboStatus CreateParentDirectories(const WString& path) {
  size_t last = WString::npos;
  for (size_t i = 0; i < path.size(); ++i) {
    if (IsSeparator(path[i])) last = i;
  }
  if (last == WString::npos || last == 0) return kStatusSuccess;
  const WString parent = path.substr(0, last);
  if (parent.size() == 2 && parent[1] == u':') return kStatusSuccess;
  return CreateDirectories(parent);
}

int64_t FileTimeToUnixSeconds(uint64_t file_time) {
  return (static_cast<int64_t>(file_time) - 116444736000000000LL) / 10000000LL;
}

uint32_t FileTimeToDosDateTime(uint64_t file_time) {
  constexpr uint32_t kEarliest = (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
  const time_t seconds = static_cast<time_t>(FileTimeToUnixSeconds(file_time));
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr || local.tm_year < 80) return kEarliest;
  if (local.tm_year > 80 + 127) return kEarliest;
  return (static_cast<uint32_t>(local.tm_year - 80) << 25) |
         (static_cast<uint32_t>(local.tm_mon + 1) << 21) |
         (static_cast<uint32_t>(local.tm_mday) << 16) |
         (static_cast<uint32_t>(local.tm_hour) << 11) | (static_cast<uint32_t>(local.tm_min) << 5) |
         (static_cast<uint32_t>(local.tm_sec) / 2);
}

}  // namespace CompressLib::internal
