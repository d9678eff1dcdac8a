/*
 * Lists a directory the way the Windows find calls do. FindFirstFileW splits the pattern at its
 * last separator, resolves the folder to a Linux directory, reads it to the end, then filters and
 * sorts the names into a FindObject behind a handle. FindNextFileW only steps through that stored
 * list, so changes on disk after the first call do not show. FindClose ends the handle.
 */
#include "winemu/files/find_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "winemu/files/internal/file_object.h"
#include "winemu/files/volumes.h"

namespace winemu {
namespace {

using namespace file_internal;

class FindObject : public HandleObject {
 public:
  std::vector<WIN32_FIND_DATAW> entries;
  // Index of the entry the next call returns; it moves under `lock`, while `entries` stays as it
  // was when the handle was made.
  size_t next = 0;
  std::mutex lock;
};

// Folds ASCII letters only; other characters compare by their exact code unit.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Windows wildcard matching: '*' any run, '?' one character.
bool Matches(WStringView pattern, WStringView name) {
  // "*.*" must be caught here, since the loop below would demand a dot and miss "readme".
  if (pattern == u"*" || pattern == u"*.*") return true;
  size_t p = 0, n = 0, star = WStringView::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || Upper(pattern[p]) == Upper(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      // The star matches nothing at first; a later mismatch comes back and gives it one more
      // character. For "*b" against "abb", the first 'b' uses up the pattern with a character
      // left, so matching restarts at the second 'b' and succeeds.
      star = p++;
      mark = n;
    } else if (star != WStringView::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

WIN32_FIND_DATAW EntryOf(const std::string& path, const WString& name, const struct stat& st) {
  WIN32_FIND_DATAW d;
  const bool link = S_ISLNK(st.st_mode);
  DWORD tag = 0;
  d.dwFileAttributes = AttributesOf(path, st, link, &tag);
  d.dwReserved0 = tag;
  // struct stat has no creation time, so the modification time is given for both.
  d.ftCreationTime = FILETIME::From(FileTimeOf(st.st_mtim));
  d.ftLastAccessTime = FILETIME::From(FileTimeOf(st.st_atim));
  d.ftLastWriteTime = FILETIME::From(FileTimeOf(st.st_mtim));
  // Anything but a regular file reports 0. A size of 0x100000002 becomes high 1, low 2.
  const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d.nFileSizeLow = static_cast<DWORD>(size);
  // Longer names are cut so that the terminator still fits.
  const size_t length = std::min<size_t>(name.size(), MAX_PATH - 1);
  std::copy(name.begin(), name.begin() + static_cast<ptrdiff_t>(length), d.cFileName);
  d.cFileName[length] = u'\0';
  return d;
}

// Compares the text exactly, so the caller strips trailing slashes first.
bool IsVolumeRoot(const std::string& linux_dir) {
  for (const Volume& v : ListVolumes()) {
    if (v.linux_root == linux_dir) return true;
  }
  return false;
}

WString SortKey(const char16_t* name) {
  WString key(name);
  for (auto& c : key) c = Upper(c);
  return key;
}

}  // namespace

HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data) {
  if (pattern == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const WStringView text(pattern);
  // For "C:\d\*" the scan stops at 5, leaving the folder "C:\d\" and the name pattern "*".
  size_t cut = text.size();
  while (cut > 0 && !IsSeparator(text[cut - 1])) --cut;
  const WStringView last = text.substr(cut);
  // A pattern that ends in a separator, or has none, names nothing to look for.
  if (last.empty() || cut == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  for (char16_t c : last) {
    if (c == u':' || c < 0x20 || c == u'<' || c == u'>' || c == u'|' || c == u'"') {
      SetLastError(ERROR_INVALID_NAME);
      return INVALID_HANDLE_VALUE;
    }
  }
  // The directory: the pattern up to its last separator ("C:\" keeps it).
  WString dir(text.substr(0, cut));
  std::string linux_dir;
  LinuxName name;
  const NTSTATUS resolved = ResolveName(dir, &name);
  if (!NT_SUCCESS(resolved) || name.is_stream) {
    SetLastError(resolved == STATUS_OBJECT_NAME_INVALID ? ERROR_INVALID_NAME
                                                        : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  linux_dir = name.path;
  while (linux_dir.size() > 1 && linux_dir.back() == '/') linux_dir.pop_back();
  DIR* d = opendir(linux_dir.c_str());
  if (d == nullptr) {
    SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_shared<FindObject>();
  std::vector<WIN32_FIND_DATAW> named;
  const bool root = IsVolumeRoot(linux_dir);
  // Keeps names under "/" from starting with two slashes.
  const std::string prefix = linux_dir == "/" ? "" : linux_dir;
  while (struct dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (IsStreamDirName(n)) continue;
    const bool dot = n == "." || n == "..";
    if (dot && root) continue;
    const WString wide = Utf8ToUtf16(n);
    if (!Matches(last, wide)) continue;
    // ".." is looked up as the parent's own path, so its attributes are those of that folder.
    const std::string full = dot ? (n == "." ? linux_dir : ParentOf(linux_dir)) : prefix + "/" + n;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;  // removed meanwhile
    (dot ? find->entries : named).push_back(EntryOf(full, wide, st));
  }
  closedir(d);
  // Only "." and ".." can be here yet, so sorting by length puts them in that order, ahead of the
  // named entries added below.
  std::sort(find->entries.begin(), find->entries.end(),
            [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
              return WStringView(a.cFileName).size() < WStringView(b.cFileName).size();
            });
  std::sort(named.begin(), named.end(), [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
    return SortKey(a.cFileName) < SortKey(b.cFileName);
  });
  find->entries.insert(find->entries.end(), named.begin(), named.end());
  if (find->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = find->entries[0];
  find->next = 1;
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::move(find));
}

bool FindNextFileW(HANDLE handle, WIN32_FIND_DATAW* data) {
  auto find = ReferenceHandle<FindObject>(handle);
  if (!find) return Fail(ERROR_INVALID_HANDLE);
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Threads sharing a handle each get a different entry.
  std::lock_guard<std::mutex> hold(find->lock);
  if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *data = find->entries[find->next++];
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool FindClose(HANDLE handle) {
  // Looking the handle up as a FindObject first keeps this call from closing another kind of
  // handle.
  if (!ReferenceHandle<FindObject>(handle)) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(handle);
}

}  // namespace winemu
