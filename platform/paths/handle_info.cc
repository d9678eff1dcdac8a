#include "platform/paths/handle_info.h"

#include <cstring>
#include <vector>

#include "platform/paths/path_text.h"
#include "winemu/base/message_table.h"
#include "winemu/files/file_api.h"
#include "winemu/security/accounts.h"
#include "winemu/security/security.h"
#include "winemu/security/security_store.h"

namespace EntryOpener {
namespace {

using winemu::DWORD;
using winemu::HANDLE;

// 100-ns units from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochInFileTime = 116444736000000000LL;
constexpr int64_t kFileTimeUnitsPerSecond = 10000000;

constexpr DWORD kCloudAttributes = winemu::FILE_ATTRIBUTE_OFFLINE |
                                   winemu::FILE_ATTRIBUTE_RECALL_ON_OPEN |
                                   winemu::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;

// The access and flags of the attribute-only opens below.
constexpr DWORD kProbeAccess = winemu::SYNCHRONIZE | winemu::FILE_READ_ATTRIBUTES;
constexpr DWORD kShareAll =
    winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE | winemu::FILE_SHARE_DELETE;
constexpr DWORD kProbeFlags = winemu::FILE_FLAG_BACKUP_SEMANTICS | winemu::FILE_FLAG_OPEN_NO_RECALL;

constexpr DWORD kFinalPathChars = 1024;
constexpr DWORD kNameBufferBytes = 2048;
constexpr DWORD kNameBufferMaxBytes = 131072;
// Offsets in a reparse record: the names after the 8-byte header, the path
// buffer of a mount point after them, a symbolic link's after its flags.
constexpr size_t kNamesOffset = 8;
constexpr size_t kMountPointBufferOffset = 16;
constexpr size_t kSymlinkBufferOffset = 20;
constexpr DWORD kMinimumReparseBytes = 16;

struct timespec ToTimespec(int64_t file_time) {
  struct timespec ts = {};
  if (file_time == 0) return ts;
  const int64_t since_epoch = file_time - kUnixEpochInFileTime;
  int64_t seconds = since_epoch / kFileTimeUnitsPerSecond;
  int64_t remainder = since_epoch % kFileTimeUnitsPerSecond;
  if (remainder < 0) {  // towards minus infinity
    remainder += kFileTimeUnitsPerSecond;
    --seconds;
  }
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(remainder * 100);
  return ts;
}

// One name of a reparse record's path buffer; empty when its length is 0
// or odd or it reaches past the bytes returned.
WString ReparseName(const std::vector<uint8_t>& data, DWORD returned, size_t buffer_offset,
                    uint16_t offset, uint16_t length) {
  if (length == 0 || length % 2 != 0) return WString();
  const size_t start = buffer_offset + offset;
  if (start + length > returned) return WString();
  WString name(length / 2, u'\0');
  std::memcpy(name.data(), data.data() + start, length);
  return name;
}

}  // namespace

uint32_t GetBasicAndStandardInfo(HANDLE handle, HandleInfo& info) {
  winemu::FILE_BASIC_INFO basic;
  if (!winemu::GetFileInformationByHandleEx(handle, winemu::FileBasicInfo, &basic, sizeof(basic))) {
    return winemu::GetLastError();
  }
  winemu::FILE_STANDARD_INFO standard;
  if (!winemu::GetFileInformationByHandleEx(handle, winemu::FileStandardInfo, &standard,
                                            sizeof(standard))) {
    return winemu::GetLastError();
  }
  HandleInfo result;
  result.attributes = basic.FileAttributes;
  if (basic.FileAttributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT) {
    winemu::FILE_ATTRIBUTE_TAG_INFO tag;
    if (!winemu::GetFileInformationByHandleEx(handle, winemu::FileAttributeTagInfo, &tag,
                                              sizeof(tag))) {
      return winemu::GetLastError();
    }
    result.reparseTag = tag.ReparseTag;
  }
  result.size = static_cast<uint64_t>(standard.EndOfFile);
  result.linkCount = standard.NumberOfLinks;
  result.creationTime = basic.CreationTime;
  result.lastAccessTime = basic.LastAccessTime;
  result.lastWriteTime = basic.LastWriteTime;
  result.changeTime = basic.ChangeTime;
  winemu::FILE_ID_INFO id;
  winemu::BY_HANDLE_FILE_INFORMATION by_handle;
  if (winemu::GetFileInformationByHandleEx(handle, winemu::FileIdInfo, &id, sizeof(id))) {
    result.hasIds = true;
    result.volumeSerial = id.VolumeSerialNumber;
    std::memcpy(&result.fileId, id.FileId.Identifier, sizeof(result.fileId));
  } else if (winemu::GetFileInformationByHandle(handle, &by_handle)) {
    result.hasIds = true;
    result.volumeSerial = by_handle.dwVolumeSerialNumber;
    result.fileId =
        (static_cast<uint64_t>(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
  }
  info = result;
  return winemu::ERROR_SUCCESS;
}

FileEnum::StatInfo ToStatInfo(const HandleInfo& info) {
  FileEnum::StatInfo stat;
  stat.valid = true;
  stat.mode = (info.attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) ? FileEnum::kStatModeDirectory
                                                                   : FileEnum::kStatModeFile;
  stat.linkCount = info.linkCount;
  stat.modifyTime = ToTimespec(info.lastWriteTime);
  stat.changeTime = ToTimespec(info.changeTime);
  stat.accessTime = ToTimespec(info.lastAccessTime);
  stat.creationTime = ToTimespec(info.creationTime);
  stat.attributes = info.attributes;
  return stat;
}

std::string GetFinalPath(HANDLE handle) {
  std::vector<char16_t> buffer(kFinalPathChars);
  DWORD length = 0;
  bool done = false;
  for (int call = 0; call < 2 && !done; ++call) {
    length = winemu::GetFinalPathNameByHandleW(handle, buffer.data(),
                                               static_cast<DWORD>(buffer.size()), 0);
    if (length == 0) return std::string();
    if (length < buffer.size()) {
      done = true;
    } else {
      buffer.assign(static_cast<size_t>(length) + 1, u'\0');
    }
  }
  if (!done) return std::string();
  const WStringView path(buffer.data(), length);
  if (path.size() <= 6 || path.substr(0, 4) != u"\\\\?\\" || path[5] != u':' || path[6] != u'\\') {
    return std::string();
  }
  return Utf16ToUtf8(path.data() + 4, path.size() - 4);
}

uint32_t ReadLinkTarget(const WString& long_path, std::string& target) {
  winemu::ScopedHandle link(winemu::CreateFileW(
      long_path.c_str(), kProbeAccess, kShareAll, nullptr, winemu::OPEN_EXISTING,
      kProbeFlags | winemu::FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!link) return winemu::GetLastError();
  std::vector<uint8_t> data(winemu::MAXIMUM_REPARSE_DATA_BUFFER_SIZE, 0);
  DWORD returned = 0;
  if (!winemu::DeviceIoControl(link.get(), winemu::FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                               static_cast<DWORD>(data.size()), &returned, nullptr)) {
    return winemu::GetLastError();
  }
  if (returned < kMinimumReparseBytes) return winemu::ERROR_INVALID_REPARSE_DATA;
  DWORD tag = 0;
  std::memcpy(&tag, data.data(), sizeof(tag));
  size_t buffer_offset = 0;
  if (tag == winemu::IO_REPARSE_TAG_MOUNT_POINT) {
    buffer_offset = kMountPointBufferOffset;
  } else if (tag == winemu::IO_REPARSE_TAG_SYMLINK) {
    buffer_offset = kSymlinkBufferOffset;
  } else {
    return winemu::ERROR_NOT_A_REPARSE_POINT;
  }
  winemu::REPARSE_NAMES names;
  std::memcpy(&names, data.data() + kNamesOffset, sizeof(names));
  WString name =
      ReparseName(data, returned, buffer_offset, names.PrintNameOffset, names.PrintNameLength);
  if (name.empty()) {
    name = ReparseName(data, returned, buffer_offset, names.SubstituteNameOffset,
                       names.SubstituteNameLength);
    if (name.compare(0, 4, u"\\??\\") == 0) name.erase(0, 4);
  }
  if (name.empty()) return winemu::ERROR_INVALID_REPARSE_DATA;
  target = Utf16ToUtf8(name.data(), name.size());
  return winemu::ERROR_SUCCESS;
}

uint32_t GetNameFromHandle(HANDLE handle, WString& name) {
  constexpr size_t kNameOffset = offsetof(winemu::FILE_NAME_INFO, FileName);
  for (DWORD size = kNameBufferBytes; size <= kNameBufferMaxBytes; size *= 2) {
    std::vector<uint8_t> buffer(size, 0);
    if (!winemu::GetFileInformationByHandleEx(handle, winemu::FileNameInfo, buffer.data(), size)) {
      const DWORD error = winemu::GetLastError();
      if (error == winemu::ERROR_MORE_DATA || error == winemu::ERROR_INSUFFICIENT_BUFFER) continue;
      return error;
    }
    DWORD name_bytes = 0;
    std::memcpy(&name_bytes, buffer.data(), sizeof(name_bytes));
    // A length beyond what the buffer holds is never read past the buffer.
    if (name_bytes > size - kNameOffset) continue;
    WString full(name_bytes / 2, u'\0');
    std::memcpy(full.data(), buffer.data() + kNameOffset, full.size() * sizeof(char16_t));
    const size_t slash = full.rfind(u'\\');
    name = slash == WString::npos ? full : full.substr(slash + 1);
    return winemu::ERROR_SUCCESS;
  }
  return winemu::ERROR_INSUFFICIENT_BUFFER;
}

NimboStatus IsCloudPlaceholder(const WString& path, bool& cloud_only) {
  cloud_only = false;
  WString long_path;
  if (!ToLongPath(Utf16ToUtf8(path.data(), path.size()), long_path)) return kStatusInvalidFile;
  winemu::ScopedHandle file(winemu::CreateFileW(long_path.c_str(), kProbeAccess, kShareAll, nullptr,
                                                winemu::OPEN_EXISTING, kProbeFlags, nullptr));
  if (!file) return kStatusInvalidFile;
  HandleInfo info;
  if (GetBasicAndStandardInfo(file.get(), info) != winemu::ERROR_SUCCESS) {
    return kStatusInvalidFile;
  }
  cloud_only = HasCloudAttributes(info.attributes);
  return kStatusSuccess;
}

NimboStatus GetOwnerSid(HANDLE handle, std::string& sid) {
  sid.clear();
  if (!winemu::IsValidHandleValue(handle)) return kStatusInvalidFile;
  winemu::PSID owner = nullptr;
  winemu::PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (winemu::GetSecurityInfo(handle, winemu::SE_FILE_OBJECT, winemu::OWNER_SECURITY_INFORMATION,
                              &owner, nullptr, nullptr, nullptr,
                              &descriptor) != winemu::ERROR_SUCCESS) {
    return kStatusInvalidFile;
  }
  WString text;
  const bool converted = owner != nullptr && winemu::ConvertSidToStringSidW(owner, &text);
  (void)winemu::LocalFree(descriptor);  // the owner points into it
  if (!converted) return kStatusInvalidFile;
  sid = Utf16ToUtf8(text.data(), text.size());
  return kStatusSuccess;
}

std::string GetWin32ErrorText(uint32_t code) {
  constexpr DWORD kFlags =
      winemu::FORMAT_MESSAGE_FROM_SYSTEM | winemu::FORMAT_MESSAGE_IGNORE_INSERTS;
  constexpr DWORD kEnglishUnitedStates = 1033;
  char16_t buffer[512] = {};
  DWORD length =
      winemu::FormatMessageW(kFlags, nullptr, code, kEnglishUnitedStates, buffer, 512, nullptr);
  if (length == 0) length = winemu::FormatMessageW(kFlags, nullptr, code, 0, buffer, 512, nullptr);
  while (length > 0 && (buffer[length - 1] == u'\r' || buffer[length - 1] == u'\n' ||
                        buffer[length - 1] == u' ' || buffer[length - 1] == u'.')) {
    --length;
  }
  if (length > 0) return Utf16ToUtf8(buffer, length);
  return "error " + std::to_string(code);
}

bool IsNotFoundError(uint32_t code) {
  switch (code) {
    case winemu::ERROR_FILE_NOT_FOUND:
    case winemu::ERROR_PATH_NOT_FOUND:
    case winemu::ERROR_INVALID_DRIVE:
    case winemu::ERROR_BAD_NETPATH:
    case winemu::ERROR_BAD_NET_NAME:
    case winemu::ERROR_INVALID_NAME:
    case winemu::ERROR_BAD_PATHNAME:
    case winemu::ERROR_DIRECTORY:
      return true;
    default:
      return false;
  }
}

bool HasCloudAttributes(uint32_t attributes) { return (attributes & kCloudAttributes) != 0; }

bool IsCloudReparseTag(uint32_t tag) { return (tag & ~0xF000u) == winemu::IO_REPARSE_TAG_CLOUD; }

bool IsDataReparseTag(uint32_t tag) {
  return tag == winemu::IO_REPARSE_TAG_DEDUP || tag == winemu::IO_REPARSE_TAG_WOF ||
         IsCloudReparseTag(tag);
}

}  // namespace EntryOpener
