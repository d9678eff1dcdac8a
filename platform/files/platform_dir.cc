/*
 * Lists a directory through the system's find functions, either entry by entry with a walker or
 * all plain files at once. Open stores the cleaned path and marks the listing as not begun; the
 * first Next starts the search, later calls continue it, and Close or the destructor ends it. The
 * walker's path, start flag and find handle together say which state it is in. The size sum takes
 * the list of plain files and measures each one by its path.
 */
#include "platform/files/platform_dir.h"

#include "core/logging/logging.h"
#include "document/text/path_join.h"
#include "winemu/files/file_api.h"
#include "winemu/files/paths/find_files.h"
#include "winemu/files/paths/wide_filesystem.h"

namespace PlatformDir {
namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsBareDrive(const WString& path) {
  return path.size() == 2 && path[1] == u':' &&
         ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
}

bool IsDotName(const char16_t* name) {
  const WStringView n(name);
  return n == u"." || n == u"..";
}

// Steps back from the end to the last separator of either kind, so "C:\dir\a.txt" gives "a.txt"; a
// path without one comes back whole.
WString FileNamePart(const WString& path) {
  size_t cut = path.size();
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  return path.substr(cut);
}

// Resetting the handle makes a second call do nothing, which lets Next, Close and the destructor
// all use it freely.
void CloseFind(Walker& walker) {
  if (winemu::IsValidHandleValue(walker.findHandle)) winemu::FindClose(walker.findHandle);
  walker.findHandle = winemu::INVALID_HANDLE_VALUE;
}

}  // namespace

WString JoinPath(const WString& first, const WString& second) {
  if (first.empty() || IsSeparator(first.back()) || IsBareDrive(first)) return first + second;
  return first + u"\\" + second;
}

Walker::~Walker() { Close(*this); }

NimboStatus Open(Walker& walker, const WString& path) {
  // Checked before the walker is closed, so a missing path leaves a listing already under way
  // untouched.
  if (!winemu::wide_fs::Exists(path)) {
    TK_TRACE_CLEANUP(kStatusNotFound);
    return kStatusNotFound;
  }
  Close(walker);
  WString folded = StringLib::NormalizePathCopy(path);
  // The separators right after a drive name are one root directory.
  if (folded.size() > 3 && folded[1] == u':' && IsSeparator(folded[2])) {
    // Index 2 keeps the one separator that stays. In "C:\\\dir" the scan stops at index 5 and two
    // characters are erased from index 3.
    size_t end = 3;
    while (end < folded.size() && IsSeparator(folded[end])) ++end;
    folded.erase(3, end - 3);
  }
  // One trailing separator goes, but not the root directory of a drive
  // ("C:\" without it would name the drive's current directory).
  if (!folded.empty() && IsSeparator(folded.back()) &&
      !IsBareDrive(folded.substr(0, folded.size() - 1))) {
    folded.pop_back();
  }
  walker.path = folded;
  walker.root = folded;
  walker.start = true;
  return kStatusSuccess;
}

NimboStatus Next(Walker& walker, Entry& entry) {
  while (!walker.path.empty()) {
    winemu::WIN32_FIND_DATAW data;
    if (walker.start) {
      // Cleared before the search starts, so when the search cannot begin, this call reports the
      // end and the next one finds no valid handle and gives kStatusUnexpectedFailure.
      walker.start = false;
      const WString pattern = JoinPath(walker.path, u"*");
      walker.findHandle = winemu::FindFirstFileW(pattern.c_str(), &data);
      if (!winemu::IsValidHandleValue(walker.findHandle)) {
        walker.findHandle = winemu::INVALID_HANDLE_VALUE;
        return kStatusCompleted;
      }
    } else {
      if (!winemu::IsValidHandleValue(walker.findHandle)) {
        TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
        return kStatusUnexpectedFailure;
      }
      if (!winemu::FindNextFileW(walker.findHandle, &data)) {
        // Read before the handle is closed, as closing may change the last error.
        const uint32_t code = winemu::GetLastError();
        CloseFind(walker);
        if (code == winemu::ERROR_NO_MORE_FILES) return kStatusCompleted;
        TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, code);
        return kStatusExternalFailure;
      }
    }
    if (IsDotName(data.cFileName)) continue;
    entry.path = JoinPath(walker.path, data.cFileName);
    entry.name = FileNamePart(entry.path);
    // The attributes are asked for again by path instead of being taken from the find data. The
    // reparse bit is tested before the directory bit because a link to a directory carries both.
    const winemu::DWORD attributes = winemu::GetFileAttributesW(entry.path.c_str());
    if (attributes == winemu::INVALID_FILE_ATTRIBUTES) {
      TK_TRACE_SYSTEM_ERROR(kStatusInvalidFile, winemu::GetLastError());
    } else if (attributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT) {
      entry.type = EntryType::Link;
    } else if (attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) {
      entry.type = EntryType::Directory;
    } else {
      entry.type = EntryType::File;
    }
    return kStatusSuccess;
  }
  // Reached only with an empty path, meaning a walker never opened or already closed.
  CloseFind(walker);
  TK_TRACE_CLEANUP(kStatusInvalidState);
  return kStatusInvalidState;
}

void Close(Walker& walker) {
  walker.path.clear();
  walker.root.clear();
  walker.start = false;
  CloseFind(walker);
}

NimboStatus ListDirectory(const WString& directory, std::vector<WString>& paths) {
  winemu::WIN32_FIND_DATAW data;
  const WString pattern = JoinPath(directory, u"*");
  winemu::HANDLE find = winemu::FindFirstFileW(pattern.c_str(), &data);
  if (!winemu::IsValidHandleValue(find)) {
    TK_TRACE_SYSTEM_ERROR(kStatusInvalidFile, winemu::GetLastError());
    return kStatusInvalidFile;
  }
  do {
    if (IsDotName(data.cFileName)) continue;
    // Here the attributes come straight from the find data, with no further query per file. One
    // mask drops both links and directories.
    if (data.dwFileAttributes &
        (winemu::FILE_ATTRIBUTE_REPARSE_POINT | winemu::FILE_ATTRIBUTE_DIRECTORY)) {
      continue;
    }
    paths.push_back(JoinPath(directory, data.cFileName));
  } while (winemu::FindNextFileW(find, &data));
  winemu::FindClose(find);
  return kStatusSuccess;
}

NimboStatus GetDirectorySize(const WString& directory, uint64_t& total) {
  // Set before anything can return, so the caller never sees an old value, even for a missing
  // directory.
  total = 0;
  if (!winemu::wide_fs::Exists(directory)) return kStatusSuccess;
  std::vector<WString> paths;
  NimboStatus status = ListDirectory(directory, paths);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  NimboStatus result = kStatusSuccess;
  for (const WString& path : paths) {
    NimboStatus failed = kStatusSuccess;
    winemu::wide_fs::PathStatus file_status;
    winemu::DWORD error = 0;
    if (path.empty()) {
      failed = kStatusInvalidParameter;
    } else if (!winemu::wide_fs::GetStatus(path, true, &file_status, &error) ||
               file_status.type == winemu::wide_fs::FileType::kNotFound) {
      failed = kStatusInvalidFile;
    } else {
      total += file_status.size;
      // A measured file skips the failure report below. Files of 1 and 2 bytes give a total of 3.
      continue;
    }
    TK_LOG(kLogDebug, "Failed to stat %ws", path.c_str());
    TK_TRACE_SET(failed);
    // A later failure replaces an earlier one, and the loop carries on so the remaining files are
    // still added.
    result = failed;
  }
  return result;
}

}  // namespace PlatformDir
