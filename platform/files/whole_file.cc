// The operations of Vantrell::File on whole files named by path.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "document/utf/unicode.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "winemu/files/file_api.h"
#include "winemu/files/file_mapping.h"
#include "winemu/files/paths/wide_filesystem.h"

namespace Vantrell {
namespace {

// The largest file MapReadOnly accepts, 1 GiB. A file of exactly this size passes and one byte
// more is too big.
constexpr uint64_t kMapLimit = 1073741824;
// How many names CreateTempFile tries. Any failed create uses one up, not just a name that is
// taken.
constexpr int kTempAttempts = 1000;
constexpr char kTempMarker[] = "XXXXXX";
// Has to stay in lower case and start at the colon, because IsTrackingLog lowers the letters of
// the path and skips its first character.
constexpr char16_t kTrackingLogTail[] = u":\\system volume information\\tracking.log";
// Links followed at most by MapReadOnly (a loop of links ends there).
constexpr int kMaxLinkHops = 64;

// Traces the system error and returns the status, so that a caller can do both in one return
// statement.
NimboStatus SystemFailure(NimboStatus status, uint32_t code) {
  TK_TRACE_SYSTEM_ERROR(status, code);
  return status;
}

// Matches the tail after exactly one leading character, whatever that is, so every drive letter is
// covered. Only A to Z are lowered, by adding 32 (S, 83, becomes s, 115), which keeps the result
// independent of the locale.
bool IsTrackingLog(const WString& path) {
  const WStringView tail(kTrackingLogTail);
  if (path.size() < tail.size() + 1) return false;
  // The length must be that of the tail plus one, which also keeps path[i + 1] in the loop inside
  // the path.
  if (path.size() - 1 != tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    char16_t c = path[i + 1];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != tail[i]) return false;
  }
  return true;
}

bool Exists(const WString& path) { return winemu::wide_fs::Exists(path); }

}  // namespace

// The limit is on the bytes of the file; the optional zero byte comes on top. The local File
// closes its handle on every way out.
NimboStatus File::ReadWholeFile(const WString& path, Buffer& out, bool append_zero_byte,
                                uint64_t limit) {
  File file;
  // Whole files are read of others' files too (scanned files, samples): the
  // read leaves their owners free to write.
  TK_RETURN_IF_ERROR(PlatformFile::OpenForScan(file, path, true));
  TK_RETURN_IF_ERROR(PlatformFile::ReadAll(file, out, append_zero_byte, limit));
  return kStatusSuccess;
}

NimboStatus File::WriteWholeFile(const WString& path, const Buffer& data) {
  return WriteWholeFile(path, data.Data(), data.Size());
}

NimboStatus File::WriteWholeFile(const WString& path, const void* data, size_t size) {
  if (Exists(path)) return TK_FAIL(kStatusAlreadyExists);
  // The create is exclusive: a file or link that appears after the check
  // above is refused (-21), never opened and written.
  File file;
  NimboStatus status =
      PlatformFile::CreateNew(file, path, FileAccessKind::Write, PlatformFile::DefaultShareMode);
  if (status != kStatusSuccess) return TK_FAIL(status);
  // The file exists by now, and that is all an empty write needs. data may be null in this case,
  // as it never reaches Write.
  if (size == 0) return kStatusSuccess;
  // Write gives -1 on failure and otherwise a count, so this one comparison catches both an error
  // and a short write.
  if (file.Write(data, size) != static_cast<int64_t>(size)) return TK_FAIL(kStatusIOError);
  return kStatusSuccess;
}

// On entry *view must be null. It and *size are set only on success, and the caller then ends the
// view with UnmapViewOfFile; no handle is left for it to close.
NimboStatus File::MapReadOnly(const WString& path, const void** view, uint64_t* size) {
  // Every failing return goes through here, which gives each failed call one debug line with the
  // path.
  auto failed = [&path](NimboStatus status) {
    TK_LOG(kLogDebug, "Failed to map %ws", path.c_str());
    return TK_FAIL(status);
  };
  // A view already in *view is refused because overwriting the pointer would lose the only means
  // of unmapping it.
  if (path.empty() || view == nullptr || *view != nullptr || size == nullptr) {
    return failed(kStatusInvalidParameter);
  }
  if (IsTrackingLog(path)) return failed(kStatusInvalidFile);
  if (!Exists(path)) return failed(kStatusInvalidFile);

  // The links are walked here only to learn what stands at their end; the open further down uses
  // the path as it was given.
  WString resolved = path;
  winemu::wide_fs::PathStatus status;
  winemu::DWORD error = 0;
  // Each turn looks at the name itself without following it. With link2 -> link -> data, hops 0
  // and 1 each read a link, and the third look finds a file that is no link and leaves the loop.
  for (int hop = 0;; ++hop) {
    if (!winemu::wide_fs::GetStatus(resolved, false, &status, &error)) {
      return failed(kStatusExternalFailure);
    }
    if (status.type != winemu::wide_fs::FileType::kSymlink) break;
    WString target;
    // Hops 0 to 63 may each read a link, so a 65th link in a row, or a loop, ends with
    // kStatusInvalidType.
    if (hop >= kMaxLinkHops || !winemu::wide_fs::ReadSymlink(resolved, &target, &error)) {
      return failed(kStatusInvalidType);
    }
    resolved = target;
  }
  // This look does follow links. Directories and devices stop here, before anything is opened.
  if (!winemu::wide_fs::GetStatus(resolved, true, &status, &error) ||
      status.type != winemu::wide_fs::FileType::kRegular) {
    return failed(kStatusInvalidType);
  }
  if (status.size > kMapLimit) return failed(kStatusTooBig);
  // An empty file cannot be mapped, so it gets a status of its own here instead of a system error
  // from the mapping call.
  if (status.size == 0) return failed(kStatusInvalidParameter);

  winemu::HANDLE h = winemu::CreateFileW(
      path.c_str(), winemu::GENERIC_READ, winemu::FILE_SHARE_READ | winemu::FILE_SHARE_DELETE,
      nullptr, winemu::OPEN_EXISTING, winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == winemu::INVALID_HANDLE_VALUE) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return failed(kStatusExternalFailure);
  }
  // The size that is mapped is the one of the open file: a file that
  // changed since the check above is measured again, so the caller is never
  // told of more bytes than the view holds.
  int64_t open_size = 0;
  if (!winemu::GetFileSizeEx(h, &open_size)) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    winemu::CloseHandle(h);
    return failed(kStatusExternalFailure);
  }
  const uint64_t mapped = static_cast<uint64_t>(open_size);
  if (mapped == 0 || mapped > kMapLimit) {
    winemu::CloseHandle(h);
    return failed(mapped == 0 ? kStatusInvalidParameter : kStatusTooBig);
  }
  // The size goes in as two 32-bit halves. Within the 1 GiB limit the upper one is 0: 7 bytes are
  // passed as 0 and 7.
  winemu::HANDLE mapping = winemu::CreateFileMappingW(h, nullptr, winemu::PAGE_READONLY,
                                                      static_cast<winemu::DWORD>(mapped >> 32),
                                                      static_cast<winemu::DWORD>(mapped), nullptr);
  if (mapping == nullptr) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    winemu::CloseHandle(h);
    return failed(kStatusExternalFailure);
  }
  const void* mapped_view =
      winemu::MapViewOfFile(mapping, winemu::FILE_MAP_READ, 0, 0, static_cast<size_t>(mapped));
  // Taken before the two closes, which could replace the last error.
  const uint32_t code = winemu::GetLastError();
  // The view keeps the mapping alive by itself, so both handles can go now, whether or not the
  // view was made.
  winemu::CloseHandle(mapping);
  winemu::CloseHandle(h);
  if (mapped_view == nullptr) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, code);
    return failed(kStatusExternalFailure);
  }
  *view = mapped_view;
  *size = mapped;
  return kStatusSuccess;
}

// To be asked after the bytes of the view have been read. The error arises from the reading, so a
// good answer given earlier says nothing about later reads.
NimboStatus File::MappedViewStatus(const void* view) {
  if (!winemu::ViewHadInPageError(view)) return kStatusSuccess;
  // The code is given outright, since there is no failed call here whose last error could be asked
  // for.
  return SystemFailure(kStatusIOError, winemu::ERROR_SWAPERROR);
}

NimboStatus File::DeleteFile(const WString& path) {
  if (path.empty()) return TK_FAIL(kStatusInvalidParameter);
  if (!Exists(path)) return TK_FAIL(kStatusNotFound);
  TK_LOG(kLogDebug, "Removing [%S]", path.c_str());
  // The first try leaves the attributes alone; they are touched only when it fails.
  if (winemu::DeleteFileW(path.c_str())) return kStatusSuccess;
  const winemu::DWORD attributes = winemu::GetFileAttributesW(path.c_str());
  // The failure value has all bits set, so using it as attributes would put nonsense on the file.
  // The second try is made either way.
  const bool have_attributes = attributes != winemu::INVALID_FILE_ATTRIBUTES;
  if (have_attributes) {
    (void)winemu::SetFileAttributesW(path.c_str(), attributes & ~winemu::FILE_ATTRIBUTE_READONLY);
  }
  if (winemu::DeleteFileW(path.c_str())) return kStatusSuccess;
  // Reports the second try, and does so before the attributes are put back, because that call
  // could change the last error.
  TK_TRACE_SYSTEM_ERROR(kStatusIOError, winemu::GetLastError());
  if (have_attributes && !winemu::SetFileAttributesW(path.c_str(), attributes)) {
    TK_LOG(kLogInfo, "Attempted deletion failed, failed to reset file attributes for %ls",
           path.c_str());
  }
  return kStatusIOError;
}

// The system call takes a flag that means fail if the target exists, hence the negated overwrite.
NimboStatus File::CopyFile(const WString& from, const WString& to, bool overwrite) {
  if (from.empty() || to.empty()) return TK_FAIL(kStatusInvalidParameter);
  if (winemu::CopyFileW(from.c_str(), to.c_str(), !overwrite)) return kStatusSuccess;
  const uint32_t code = winemu::GetLastError();
  if (!overwrite && code == winemu::ERROR_FILE_EXISTS) return TK_FAIL(kStatusAlreadyExists);
  return SystemFailure(kStatusFailedToCopyAFile, code);
}

// Copying is always allowed in addition to the caller's flags, so a file can also be moved to
// another volume.
NimboStatus File::MoveFile(const WString& from, const WString& to, uint8_t move_flags) {
  TK_LOG(kLogDebug, "Renaming %ws => %ws", from.c_str(), to.c_str());
  if (from.empty() || to.empty()) return TK_FAIL(kStatusInvalidParameter);
  bool same = false;
  winemu::DWORD error = 0;
  // Two names of one file count as moved already. If the comparison itself fails, for instance
  // because a name does not exist, the move is tried and reports its own error.
  if (winemu::wide_fs::Equivalent(from, to, &same, &error) && same) return kStatusSuccess;
  if (winemu::MoveFileExW(from.c_str(), to.c_str(), move_flags | winemu::MOVEFILE_COPY_ALLOWED)) {
    return kStatusSuccess;
  }
  const uint32_t code = winemu::GetLastError();
  if (code == winemu::ERROR_ALREADY_EXISTS) return TK_FAIL(kStatusAlreadyExists);
  return SystemFailure(kStatusFailureRenamingFile, code);
}

NimboStatus File::CreateDirectory(const WString& path, const void* security_attributes) {
  if (path.empty()) return TK_FAIL(kStatusInvalidParameter);
  if (winemu::CreateDirectoryW(path.c_str(), security_attributes)) return kStatusSuccess;
  return SystemFailure(kStatusExternalFailure, winemu::GetLastError());
}

// Puts random digits over the first XXXXXX and creates that file, so dump-XXXXXX.zip may become
// dump-048213.zip. On success name_template holds the chosen name and the caller owns the handle;
// on failure it is unchanged. The buffer must end in a zero byte, as it is read as a C string.
winemu::HANDLE File::CreateTempFile(Buffer& name_template) {
  const std::string text(name_template.Text());
  const size_t marker = text.find(kTempMarker);
  if (marker == std::string::npos) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return winemu::INVALID_HANDLE_VALUE;
  }
  uint32_t last_error = winemu::ERROR_SUCCESS;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    // Each try works on a copy, so the marker survives a failed one.
    Buffer candidate(name_template);
    auto* bytes = candidate.Data();
    for (size_t i = 0; i < 6; ++i) {
      bytes[marker + i] = static_cast<uint8_t>('0' + std::rand() % 10);
    }
    const StringLib::Unicode name = StringLib::Unicode::ConstructFromString(candidate.Text());
    const char16_t* wide = name.GetWide();
    if (wide == nullptr) {
      last_error = winemu::ERROR_NO_UNICODE_TRANSLATION;
      continue;
    }
    TK_LOG(kLogDebug, "Trying filename [%S]", wide);
    // CREATE_NEW makes checking and taking the name one step: a name already in use fails, and the
    // next turn draws another.
    winemu::HANDLE h =
        winemu::CreateFileW(wide, winemu::GENERIC_WRITE, winemu::FILE_SHARE_READ, nullptr,
                            winemu::CREATE_NEW, winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == winemu::INVALID_HANDLE_VALUE) {
      last_error = winemu::GetLastError();
      continue;
    }
    name_template = candidate;
    TK_LOG(kLogInfo, "Created temp file [%s]", name_template.Text());
    return h;
  }
  // Only the error of the last try is traced.
  TK_TRACE_SYSTEM_ERROR(kStatusIOError, last_error);
  return winemu::INVALID_HANDLE_VALUE;
}

}  // namespace Vantrell
