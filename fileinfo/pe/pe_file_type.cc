// The cheap tests of whether a file is a PE image (extension, buffer,
// file), the creation of a PeInfoWin32 for a path, and the text of a
// signing time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "fileinfo/pe/image_view.h"
#include "fileinfo/pe/pe_info.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "winemu/files/access_time.h"
#include "winemu/files/volumes/volumes.h"

namespace {

// The source units of the PE tests, the file type and the PE object maker.
constexpr char kPeInfoUnit[] = "PeInfo.cpp";
constexpr char kFileTypeUnit[] = "PlatformFileType.cpp";
constexpr char kFileInfoUnit[] = "FileInfo.cpp";

const std::vector<WString>& PeExtensions() {
  static const std::vector<WString> extensions = {u".exe", u".dll", u".ocx", u".drv",
                                                  u".scr", u".mui", u".com", u".sys"};
  return extensions;
}

// The extension of the last path component as a Windows path defines it:
// from the last dot on; none for a name without a dot, "." and "..".
WString Extension(const WString& path) {
  const size_t slash = path.find_last_of(u"\\/");
  const WString name = slash == WString::npos ? path : path.substr(slash + 1);
  if (name == u"." || name == u"..") return WString();
  const size_t dot = name.rfind(u'.');
  if (dot == WString::npos || dot == 0) return WString();
  return name.substr(dot);
}

char16_t LowerUnit(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  return c;
}

NimboStatus OpenForRead(Vantrell::File& file, const WString& path) {
  return PlatformFile::OpenForScan(file, path, false);
}

// The first bytes of a file, for a type test only. A path of a volume that
// is a host directory is read through a plain read-only descriptor: the
// test reads a few bytes and keeps nothing, so it needs neither the
// opportunistic lock nor the share check of an open for scoring (and so
// never meets a sharing violation). Other paths (network, raw volumes) go
// through the platform's open, as do named streams. A link as the last component is refused as
// the platform's open refuses a reparse point.
class HeadReader {
 public:
  HeadReader() = default;
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;
  ~HeadReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  NimboStatus Open(const WString& path) {
    // A named stream ("name:stream", a second colon) is the platform's to
    // find.
    const size_t drive = path.find(u':');
    std::string linux_path;
    if ((drive != WString::npos && path.find(u':', drive + 1) != WString::npos) ||
        !winemu::DosPathToLinux(path, &linux_path)) {
      return OpenForRead(file_, path);
    }
    // The test's read leaves the file's access time (access_time.h).
    fd_ = winemu::OpenKeepingAccessTime(linux_path.c_str(),
                                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) {
      switch (errno) {
        case ENOENT:
        case ENOTDIR:
          return TK_UNIT_FAIL(kPeInfoUnit, kStatusNotFound);
        case EACCES:
        case EPERM:
          return TK_UNIT_FAIL(kPeInfoUnit, kStatusDenied);
        case ELOOP:
          return TK_UNIT_FAIL(kPeInfoUnit, kStatusInvalidFile);
        default:
          return TK_UNIT_FAIL(kPeInfoUnit, kStatusExternalFailure);
      }
    }
    struct stat facts {};
    if (::fstat(fd_, &facts) != 0) return TK_UNIT_FAIL(kPeInfoUnit, kStatusInvalidFile);
    if (S_ISDIR(facts.st_mode)) return TK_UNIT_FAIL(kPeInfoUnit, kStatusInvalidType);
    // Only a regular file has bytes to test (a fifo or device never blocks
    // the caller).
    if (!S_ISREG(facts.st_mode)) return TK_UNIT_FAIL(kPeInfoUnit, kStatusInvalidFile);
    return kStatusSuccess;
  }

  // Exactly `length` bytes at `offset`.
  bool ReadAt(uint64_t offset, uint8_t* out, size_t length) {
    if (fd_ < 0) {
      int64_t position = 0;
      if (file_.Seek(static_cast<int64_t>(offset), 0, &position) != kStatusSuccess) return false;
      return file_.Read(out, length, true) == static_cast<int64_t>(length);
    }
    size_t done = 0;
    while (done < length) {
      const ssize_t got =
          ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

 private:
  int fd_ = -1;
  Vantrell::File file_;
};

}  // namespace

bool PeInfo::HasPeExtension(const WString& path) {
  WString extension = Extension(path);
  if (extension.empty()) return false;
  for (char16_t& c : extension) c = LowerUnit(c);
  for (const WString& known : PeExtensions()) {
    if (extension == known) return true;
  }
  return false;
}

bool PeInfo::IsPeImage(const uint8_t* data, uint64_t size, bool* flag) {
  if (flag != nullptr) *flag = false;
  if (data == nullptr || size == 0) {
    TK_UNIT_TRACE_CLEANUP(kPeInfoUnit, kStatusInvalidParameter);
    return false;
  }
  if (size < 328) {
    TK_UNIT_TRACE_CLEANUP(kPeInfoUnit, kStatusInvalidFile);
    return false;
  }
  if (data[0] != 'M' || data[1] != 'Z') return false;
  const PeImage::View view{data, size};
  const int32_t lfanew = static_cast<int32_t>(view.U32(60));
  if (lfanew < 0 || !view.Fits(static_cast<uint64_t>(lfanew), PeImage::kNtHeaders64)) {
    TK_UNIT_TRACE_CLEANUP(kPeInfoUnit, kStatusInvalidValue);
    return false;
  }
  return std::memcmp(data + lfanew, "PE\0\0", 4) == 0;
}

NimboStatus PeInfo::IsPeFile(const WString& path, bool& flag) {
  flag = false;
  if (HasPeExtension(path)) {
    flag = true;
    return kStatusSuccess;
  }
  uint8_t head[64];
  uint8_t headers[4];
  HeadReader reader;
  TK_UNIT_RETURN_IF_ERROR(kPeInfoUnit, reader.Open(path));
  if (!reader.ReadAt(0, head, sizeof head)) return TK_UNIT_FAIL(kPeInfoUnit, kStatusIOError);
  if (head[0] == 'X' && head[1] == '5') {
    flag = true;
    return kStatusSuccess;
  }
  if (head[0] == 'M' && head[1] == 'Z') {
    int32_t lfanew;
    std::memcpy(&lfanew, head + 60, 4);
    if (lfanew < 0) return TK_UNIT_FAIL(kPeInfoUnit, kStatusIOError);
    // The whole NT headers must be there, as a read of them would need.
    uint8_t last = 0;
    if (!reader.ReadAt(static_cast<uint64_t>(lfanew) + PeImage::kNtHeaders64 - 1, &last, 1) ||
        !reader.ReadAt(static_cast<uint64_t>(lfanew), headers, sizeof headers)) {
      return TK_UNIT_FAIL(kPeInfoUnit, kStatusIOError);
    }
    if (std::memcmp(headers, "PE\0\0", 4) == 0) {
      flag = true;
      return kStatusSuccess;
    }
  }
  return TK_UNIT_FAIL(kPeInfoUnit, kStatusInvalidFile);
}

namespace PlatformFileType {

NimboStatus GetFileType(const WString& path, uint32_t& type, bool use_extension) {
  if (path.empty()) return TK_UNIT_FAIL(kFileTypeUnit, kStatusInvalidParameter);
  if (use_extension && PeInfo::HasPeExtension(path)) {
    type = PeFileTypePe;
    return kStatusSuccess;
  }
  Vantrell::File file;
  TK_UNIT_RETURN_IF_ERROR(kFileTypeUnit, OpenForRead(file, path));
  std::vector<uint8_t> block(4096);
  const int64_t got = file.Read(block.data(), block.size(), false);
  if (got <= 0) return TK_UNIT_FAIL(kFileTypeUnit, kStatusInvalidFile);
  type =
      PeInfo::IsPeImage(block.data(), static_cast<uint64_t>(got)) ? PeFileTypePe : PeFileTypeOther;
  return kStatusSuccess;
}

}  // namespace PlatformFileType

namespace FileInfo {

std::shared_ptr<PeInfo> CreatePeInfo(const WString& path) {
  if (path.empty()) {
    TK_UNIT_TRACE_CLEANUP(kFileInfoUnit, kStatusInvalidParameter);
    return nullptr;
  }
  uint32_t type = PeFileTypeOther;
  const NimboStatus status = PlatformFileType::GetFileType(path, type, true);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kFileInfoUnit, status);
    return nullptr;
  }
  if (type != PeFileTypePe) {
    TK_UNIT_TRACE_CLEANUP(kFileInfoUnit, kStatusInvalidFile);
    return nullptr;
  }
  auto info = std::make_shared<PeInfoWin32>();
  info->SetPath(path);
  return info;
}

}  // namespace FileInfo

NimboStatus FormatSigningTime(const uint64_t* file_time, SignatureEntry& entry) {
  // 100-ns units since 1601 to seconds since 1970, then local time; a time
  // that cannot be converted leaves every number 0.
  std::tm local{};
  if (file_time != nullptr) {
    constexpr uint64_t kEpochDifference = 11644473600ull;
    const uint64_t seconds = *file_time / 10000000ull;
    if (seconds >= kEpochDifference) {
      const std::time_t t = static_cast<std::time_t>(seconds - kEpochDifference);
      if (localtime_r(&t, &local) == nullptr) local = std::tm{};
    }
  }
  entry.signingTime.clear();
  entry.counterSigner.timeText.clear();
  const bool converted = local.tm_mday != 0;
  char text[64];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d", converted ? local.tm_mon + 1 : 0,
                local.tm_mday, converted ? local.tm_year + 1900 : 0, local.tm_hour, local.tm_min);
  entry.signingTime = text;
  entry.counterSigner.timeText = text;
  return kStatusSuccess;
}
