// The cheap tests of whether a file is a PE image (extension, buffer,
// file), the creation of a PeInfoWin32 for a path, and the text of a
// signing time.
#include <cstring>
#include <ctime>

#include "core/logging/logging.h"
#include "fileinfo/pe/image_view.h"
#include "fileinfo/pe/pe_info.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"

namespace {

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
  return PlatformFile::Open(file, false, path, FileAccessKind::Read, false,
                            PlatformFile::DefaultShareMode, false);
}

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
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return false;
  }
  if (size < 328) {
    TK_TRACE_CLEANUP(kStatusInvalidFile);
    return false;
  }
  if (data[0] != 'M' || data[1] != 'Z') return false;
  const PeImage::View view{data, size};
  const int32_t lfanew = static_cast<int32_t>(view.U32(60));
  if (lfanew < 0 || !view.Fits(static_cast<uint64_t>(lfanew), PeImage::kNtHeaders64)) {
    TK_TRACE_CLEANUP(kStatusInvalidValue);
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
  Vantrell::File file;
  TK_RETURN_IF_ERROR(OpenForRead(file, path));
  uint8_t head[64];
  if (file.Read(head, sizeof head, true) != static_cast<int64_t>(sizeof head)) {
    return TK_FAIL(kStatusIOError);
  }
  if (head[0] == 'X' && head[1] == '5') {
    flag = true;
    return kStatusSuccess;
  }
  if (head[0] == 'M' && head[1] == 'Z') {
    int32_t lfanew;
    std::memcpy(&lfanew, head + 60, 4);
    int64_t position = 0;
    if (file.Seek(lfanew, 0, &position) != kStatusSuccess) return TK_FAIL(kStatusIOError);
    uint8_t headers[PeImage::kNtHeaders64];
    if (file.Read(headers, sizeof headers, true) != static_cast<int64_t>(sizeof headers)) {
      return TK_FAIL(kStatusIOError);
    }
    if (std::memcmp(headers, "PE\0\0", 4) == 0) {
      flag = true;
      return kStatusSuccess;
    }
  }
  return TK_FAIL(kStatusInvalidFile);
}

namespace PlatformFileType {

NimboStatus GetFileType(const WString& path, uint32_t& type, bool useExtension) {
  if (path.empty()) return TK_FAIL(kStatusInvalidParameter);
  if (useExtension && PeInfo::HasPeExtension(path)) {
    type = PeFileTypePe;
    return kStatusSuccess;
  }
  Vantrell::File file;
  TK_RETURN_IF_ERROR(OpenForRead(file, path));
  std::vector<uint8_t> block(4096);
  const int64_t got = file.Read(block.data(), block.size(), false);
  if (got <= 0) return TK_FAIL(kStatusInvalidFile);
  type =
      PeInfo::IsPeImage(block.data(), static_cast<uint64_t>(got)) ? PeFileTypePe : PeFileTypeOther;
  return kStatusSuccess;
}

}  // namespace PlatformFileType

namespace FileInfo {

std::shared_ptr<PeInfo> CreatePeInfo(const WString& path) {
  if (path.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return nullptr;
  }
  uint32_t type = PeFileTypeOther;
  const NimboStatus status = PlatformFileType::GetFileType(path, type, true);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return nullptr;
  }
  if (type != PeFileTypePe) {
    TK_TRACE_CLEANUP(kStatusInvalidFile);
    return nullptr;
  }
  auto info = std::make_shared<PeInfoWin32>();
  info->SetPath(path);
  return info;
}

}  // namespace FileInfo

NimboStatus FormatSigningTime(const uint64_t* fileTime, SignatureEntry& entry) {
  // 100-ns units since 1601 to seconds since 1970, then local time; a time
  // that cannot be converted leaves every number 0.
  std::tm local{};
  if (fileTime != nullptr) {
    constexpr uint64_t kEpochDifference = 11644473600ull;
    const uint64_t seconds = *fileTime / 10000000ull;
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
