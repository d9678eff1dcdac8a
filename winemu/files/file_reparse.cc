// Reparse data: FSCTL_GET_REPARSE_POINT over Linux symbolic links and mount
// roots, and the reparse points tests build (SetTestReparseData).
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "winemu/files/file_api.h"
#include "winemu/files/internal/file_object.h"
#include "winemu/files/volumes/volume_info.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

using namespace file_internal;

constexpr DWORD kHeaderSize = sizeof(REPARSE_DATA_HEADER);

void AppendBytes(std::vector<uint8_t>& data, const void* bytes, size_t size) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  data.insert(data.end(), p, p + size);
}

// The names part of a symbolic link (with its flags word) or mount point:
// the substitute name, then the print name, each followed by a terminator
// that the lengths leave out.
std::vector<uint8_t> NamesData(const WString& substitute, const WString& print, bool with_flags,
                               DWORD flags) {
  REPARSE_NAMES names;
  names.SubstituteNameOffset = 0;
  names.SubstituteNameLength = static_cast<uint16_t>(substitute.size() * sizeof(char16_t));
  names.PrintNameOffset = static_cast<uint16_t>((substitute.size() + 1) * sizeof(char16_t));
  names.PrintNameLength = static_cast<uint16_t>(print.size() * sizeof(char16_t));
  std::vector<uint8_t> data;
  AppendBytes(data, &names, sizeof(names));
  if (with_flags) AppendBytes(data, &flags, sizeof(flags));
  const char16_t terminator = 0;
  AppendBytes(data, substitute.data(), substitute.size() * sizeof(char16_t));
  AppendBytes(data, &terminator, sizeof(terminator));
  AppendBytes(data, print.data(), print.size() * sizeof(char16_t));
  AppendBytes(data, &terminator, sizeof(terminator));
  return data;
}

bool SymbolicLinkData(const FileObject& f, std::vector<uint8_t>* data) {
  char target[4096];
  const ssize_t n = readlinkat(f.fd, "", target, sizeof(target));
  if (n < 0) return FailErrno(errno);
  if (static_cast<size_t>(n) >= sizeof(target)) return Fail(ERROR_INVALID_REPARSE_DATA);
  const std::string linux_target(target, static_cast<size_t>(n));
  WString dos;
  if (!linux_target.empty() && linux_target[0] == '/' && LinuxPathToDos(linux_target, &dos)) {
    *data = NamesData(u"\\??\\" + dos, dos, true, 0);
    return true;
  }
  WString relative = Wtf8ToUtf16(linux_target);
  std::replace(relative.begin(), relative.end(), u'/', u'\\');
  *data = NamesData(relative, relative, true, SYMLINK_FLAG_RELATIVE);
  return true;
}

// A Linux mount below a volume's root is a volume mount point: the volume
// is named by a GUID path made from its device number.
std::vector<uint8_t> MountPointData(const struct stat& st) {
  const WString device = u"\\Device\\LinuxMount" + Utf8ToUtf16(std::to_string(st.st_dev));
  std::string guid_path = VolumeGuidPath(device);  // "\\?\Volume{...}\"
  if (guid_path.compare(0, 4, "\\\\?\\") == 0) guid_path.replace(0, 4, "\\??\\");
  return NamesData(Utf8ToUtf16(guid_path), u"", false, 0);
}

bool StoredData(const FileObject& f, std::vector<uint8_t>* data) {
  std::vector<uint8_t> bytes(MAXIMUM_REPARSE_DATA_BUFFER_SIZE - kHeaderSize);
  ssize_t n = fgetxattr(f.fd, kReparseDataXattr, bytes.data(), bytes.size());
  if (n < 0 && errno == EBADF) {
    // A description opened without read access (O_PATH) carries no xattrs.
    n = lgetxattr(f.linux_path.c_str(), kReparseDataXattr, bytes.data(), bytes.size());
  }
  if (n < 0) {
    if (errno != ENODATA && errno != ENOTSUP) return FailErrno(errno);
    n = 0;
  }
  bytes.resize(static_cast<size_t>(n));
  *data = std::move(bytes);
  return true;
}

}  // namespace

namespace file_internal {

bool GetReparsePoint(const FileObject& f, void* out_buffer, DWORD out_size, DWORD* bytes_returned) {
  DWORD tag = 0;
  std::vector<uint8_t> data;
  if (f.reparse_point) {
    tag = IO_REPARSE_TAG_SYMLINK;
    if (!SymbolicLinkData(f, &data)) return false;
  } else {
    struct stat st;
    if (fstat(f.fd, &st) != 0) return FailErrno(errno);
    AttributesOfHandle(f, st, &tag);
    if (tag == 0) return Fail(ERROR_NOT_A_REPARSE_POINT);
    EmulatedAttributes emulated = ReadEmulatedAttributesOf(f.fd);
    if (!emulated.present && errno == EBADF) emulated = ReadEmulatedAttributes(f.linux_path);
    if (tag == IO_REPARSE_TAG_MOUNT_POINT && emulated.reparse_tag == 0) {
      data = MountPointData(st);
    } else if (!StoredData(f, &data)) {
      return false;
    }
  }
  if (out_buffer == nullptr || out_size < kHeaderSize) return Fail(ERROR_INSUFFICIENT_BUFFER);
  REPARSE_DATA_HEADER header;
  header.ReparseTag = tag;
  header.ReparseDataLength = static_cast<uint16_t>(data.size());
  auto* out = static_cast<uint8_t*>(out_buffer);
  std::memcpy(out, &header, kHeaderSize);
  const size_t room = out_size - kHeaderSize;
  std::memcpy(out + kHeaderSize, data.data(), std::min(room, data.size()));
  if (room < data.size()) {
    if (bytes_returned) *bytes_returned = out_size;
    return Fail(ERROR_MORE_DATA);
  }
  if (bytes_returned) *bytes_returned = static_cast<DWORD>(kHeaderSize + data.size());
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace file_internal

bool SetTestReparseData(const char16_t* path, DWORD tag, const void* data, DWORD size) {
  if (path == nullptr || tag == 0 || (data == nullptr && size != 0) ||
      size > MAXIMUM_REPARSE_DATA_BUFFER_SIZE - kHeaderSize) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  LinuxName name;
  const NTSTATUS resolved = ResolveName(WStringView(path), &name);
  if (!NT_SUCCESS(resolved)) return Fail(ERROR_PATH_NOT_FOUND);
  EmulatedAttributes a = ReadEmulatedAttributes(name.path);
  if (!a.present) {
    struct stat st;
    if (lstat(name.path.c_str(), &st) != 0) return FailErrno(errno);
    a.present = true;
    a.bits = S_ISREG(st.st_mode) ? FILE_ATTRIBUTE_ARCHIVE : 0;
  }
  a.reparse_tag = tag;
  if (lsetxattr(name.path.c_str(), kReparseDataXattr, size == 0 ? "" : data, size, 0) != 0) {
    return FailErrno(errno);
  }
  if (!WriteEmulatedAttributes(name.path, a)) return FailErrno(errno);
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace winemu
