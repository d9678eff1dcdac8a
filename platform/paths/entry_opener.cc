#include "platform/paths/entry_opener.h"

#include "core/logging/unit_trace.h"
#include "platform/files/platform_file.h"
#include "platform/paths/path_text.h"
#include "winemu/files/file_api.h"

namespace EntryOpener {
namespace {

using winemu::DWORD;

constexpr char kUnit[] = "EntryOpener";

// Returns a failure of the call, traced under the unit at the caller's line.
#define ENTRY_OPENER_RETURN(status)                         \
  do {                                                      \
    const NimboStatus entry_opener_status_ = (status);      \
    TK_UNIT_LOG(kUnit, kLogTrace, "Return status (%s)",     \
                NimboStatusToString(entry_opener_status_)); \
    return entry_opener_status_;                            \
  } while (0)

constexpr DWORD kShareAll =
    winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE | winemu::FILE_SHARE_DELETE;

// The NTFS tracking log, ":\System Volume Information\tracking.log" after
// any drive letter: a reader would wait on it.
constexpr char16_t kTrackingLog[] = u":\\system volume information\\tracking.log";
constexpr size_t kTrackingLogChars = sizeof(kTrackingLog) / sizeof(char16_t) - 1;

char16_t LowerAscii(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

bool IsTrackingLog(const WString& path) {
  if (path.size() != kTrackingLogChars + 1) return false;
  for (size_t i = 0; i < kTrackingLogChars; ++i) {
    if (LowerAscii(path[i + 1]) != kTrackingLog[i]) return false;
  }
  return true;
}

bool IsDirectory(const HandleInfo& info) {
  return (info.attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) != 0;
}
bool IsOtherReparsePoint(const HandleInfo& info) {
  return (info.attributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         !IsDataReparseTag(info.reparseTag);
}
bool HasCloudAttributes(const HandleInfo& info) {
  return EntryOpener::HasCloudAttributes(info.attributes);
}

// Two paths name the same place when they agree upper-cased as UTF-16, or
// byte for byte when either is not UTF-8.
bool SamePath(const std::string& a, const std::string& b) {
  WString wide_a, wide_b;
  if (!Utf8ToUtf16(a.data(), a.size(), wide_a) || !Utf8ToUtf16(b.data(), b.size(), wide_b)) {
    return a == b;
  }
  return ToUpperInvariant(wide_a.data(), wide_a.size()) ==
         ToUpperInvariant(wide_b.data(), wide_b.size());
}

}  // namespace

OpenOutcome MapOpenError(uint32_t code) {
  switch (code) {
    case winemu::ERROR_FILE_NOT_FOUND:
    case winemu::ERROR_PATH_NOT_FOUND:
      return OpenOutcome::Removed;
    case winemu::ERROR_ACCESS_DENIED:
      return OpenOutcome::PermissionDenied;
    case winemu::ERROR_SHARING_VIOLATION:
    case winemu::ERROR_LOCK_VIOLATION:
      return OpenOutcome::Locked;
    default:
      return OpenOutcome::Error;
  }
}

bool IsStrictlyUnder(const std::string& root, const std::string& path) {
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
  size_t at = root.size();
  if (root.empty() || root.back() != '\\') {
    if (path[at] != '\\') return false;
    ++at;
  }
  // Every piece of the rest must be a name.
  for (;;) {
    const size_t cut = path.find('\\', at);
    const size_t end = cut == std::string::npos ? path.size() : cut;
    const std::string_view piece(path.data() + at, end - at);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (cut == std::string::npos) return true;
    at = cut + 1;
  }
}

std::string RebaseToResolvedRoot(const FileEnum::Request& request, const FileEnum::Entry& entry) {
  if (request.resolvedPath.empty()) return {};
  std::string rest =
      entry.path.size() > request.root.size() ? entry.path.substr(request.root.size()) : "";
  if (!rest.empty() && rest.front() == '\\') rest.erase(0, 1);
  if (request.resolvedPath.back() == '\\') return request.resolvedPath + rest;
  return request.resolvedPath + "\\" + rest;
}

void VerifyOpenedEntry(winemu::HANDLE handle, const FileEnum::Request& request,
                       const FileEnum::Entry& entry, OpenOutcome& outcome, uint32_t& error) {
  HandleInfo info;
  const uint32_t code = GetBasicAndStandardInfo(handle, info);
  if (code != 0) {
    error = code;
    outcome = code == winemu::ERROR_ACCESS_DENIED ? OpenOutcome::PermissionDenied
              : code == winemu::ERROR_SHARING_VIOLATION || code == winemu::ERROR_LOCK_VIOLATION
                  ? OpenOutcome::Locked
                  : OpenOutcome::Error;
    return;
  }
  if (IsDirectory(info) || IsOtherReparsePoint(info) || HasCloudAttributes(info)) {
    outcome = OpenOutcome::Replaced;
    return;
  }
  if (entry.volumeSerial != 0 || entry.fileId != 0) {
    if (!info.hasIds || info.volumeSerial != entry.volumeSerial || info.fileId != entry.fileId) {
      outcome = OpenOutcome::Replaced;
      return;
    }
  }
  if (request.kind == FileEnum::RequestKind::File) {
    outcome = OpenOutcome::Opened;
    return;
  }
  const std::string expected = RebaseToResolvedRoot(request, entry);
  if (expected.empty()) {
    outcome = OpenOutcome::Opened;
    return;
  }
  const std::string final_path = GetFinalPath(handle);
  if (final_path.empty()) {
    outcome = OpenOutcome::Error;
    error = 0;
    return;
  }
  outcome = SamePath(expected, final_path) ? OpenOutcome::Opened : OpenOutcome::Replaced;
}

NimboStatus OpenWithoutLock(const FileEnum::Request& request, const FileEnum::Entry& entry,
                            const WString& long_path, Vantrell::File& file, OpenOutcome& outcome,
                            uint32_t& error) {
  const bool named_file = request.kind == FileEnum::RequestKind::File;
  HandleInfo info;
  {
    // A named symbolic link is followed; a link met by a walk is not.
    const DWORD flags = winemu::FILE_FLAG_BACKUP_SEMANTICS | winemu::FILE_FLAG_OPEN_NO_RECALL |
                        (named_file ? 0 : winemu::FILE_FLAG_OPEN_REPARSE_POINT);
    winemu::ScopedHandle probe(
        winemu::CreateFileW(long_path.c_str(), winemu::SYNCHRONIZE | winemu::FILE_READ_ATTRIBUTES,
                            kShareAll, nullptr, winemu::OPEN_EXISTING, flags, nullptr));
    const uint32_t code = probe ? GetBasicAndStandardInfo(probe.get(), info)
                                : static_cast<uint32_t>(winemu::GetLastError());
    if (code != 0) {
      error = code;
      outcome = MapOpenError(code);
      file.Close();
      return kStatusSuccess;
    }
  }
  if (IsDirectory(info) || HasCloudAttributes(info) || (!named_file && IsOtherReparsePoint(info))) {
    outcome = OpenOutcome::Replaced;
    file.Close();
    return kStatusSuccess;
  }
  winemu::HANDLE h = winemu::CreateFileW(
      long_path.c_str(), winemu::GENERIC_READ, kShareAll, nullptr, winemu::OPEN_EXISTING,
      winemu::FILE_FLAG_SEQUENTIAL_SCAN | winemu::FILE_FLAG_OPEN_NO_RECALL |
          winemu::FILE_ATTRIBUTE_NORMAL,
      nullptr);
  if (!winemu::IsValidHandleValue(h)) {
    error = winemu::GetLastError();
    outcome = MapOpenError(error);
    file.Close();
    return kStatusSuccess;
  }
  VerifyOpenedEntry(h, request, entry, outcome, error);
  if (outcome != OpenOutcome::Opened) {
    winemu::CloseHandle(h);
    file.Close();
    return kStatusSuccess;
  }
  // The file object lets go of whatever it held (handle, oplock handle and
  // event) and takes the new handle, without an opportunistic lock.
  if (file.Attach(h) != kStatusSuccess) {
    winemu::CloseHandle(h);
    outcome = OpenOutcome::Error;
  }
  return kStatusSuccess;
}

NimboStatus Open(const FileEnum::Request& request, const FileEnum::Entry& entry,
                 Vantrell::File& file, OpenOutcome& outcome, uint32_t& error) {
  outcome = OpenOutcome::Error;
  error = 0;
  if (entry.status != FileEnum::EntryStatus::Readable) {
    ENTRY_OPENER_RETURN(kStatusInvalidParameter);
  }
  if (request.kind == FileEnum::RequestKind::File ? entry.path != request.root
                                                  : !IsStrictlyUnder(request.root, entry.path)) {
    ENTRY_OPENER_RETURN(kStatusInvalidParameter);
  }
  WString wide;
  if (!Utf8ToUtf16(entry.path.data(), entry.path.size(), wide)) {
    ENTRY_OPENER_RETURN(kStatusInvalidInput);
  }
  if (IsTrackingLog(wide)) {
    file.Close();
    return kStatusSuccess;
  }
  const WString long_path = u"\\\\?\\" + wide;
  const NimboStatus status = file.Open(long_path, FileAccessKind::Read, /*seek_to_end=*/false,
                                       PlatformFile::ScanShareMode, /*sequential_hint=*/true);
  switch (status) {
    case kStatusSuccess:
      VerifyOpenedEntry(file.handle, request, entry, outcome, error);
      if (outcome != OpenOutcome::Opened) file.Close();
      return kStatusSuccess;
    case kStatusInvalidFile: {
      const NimboStatus direct = OpenWithoutLock(request, entry, long_path, file, outcome, error);
      if (direct != kStatusSuccess) ENTRY_OPENER_RETURN(direct);
      return kStatusSuccess;
    }
    case kStatusSharingViolationEncountered:
      outcome = OpenOutcome::Locked;
      break;
    case kStatusDenied:
      outcome = OpenOutcome::PermissionDenied;
      error = winemu::ERROR_ACCESS_DENIED;
      break;
    case kStatusInvalidType:
      outcome = OpenOutcome::Replaced;
      break;
    case kStatusNotFound:
      outcome = OpenOutcome::Removed;
      error = winemu::ERROR_FILE_NOT_FOUND;
      break;
    default:
      outcome = OpenOutcome::Error;
      break;
  }
  file.Close();
  return kStatusSuccess;
}

}  // namespace EntryOpener
