/*
 * Lists Linux directories in the shape of the Windows calls, along two paths that share name
 * filtering, ordering and attribute lookup. FindFirstFileW resolves the directory part of a
 * pattern and sorts the matches into a FindObject, from which FindNextFileW copies entries out by
 * index. QueryDirectoryByHandle reads the directory that an open FileObject holds, keeps the
 * sorted listing in that object and packs as many records as fit into the caller's buffer on each
 * call. Both work from a snapshot, so a name created later shows only in a new search or after a
 * restart class.
 */
#include "winemu/files/paths/find_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "winemu/files/internal/file_object.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

using namespace file_internal;

// The state behind one search handle. FindFirstFileW fills `entries` before the handle exists;
// afterwards only `next` moves, under `lock`, and it equals entries.size() once the search is used
// up.
class FindObject : public HandleObject {
 public:
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
  std::mutex lock;
};

// Folds a to z only and returns any other code unit as it is, for matching and sort keys alike.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Windows wildcard matching: '*' any run, '?' one character.
bool Matches(WStringView pattern, WStringView name) {
  if (pattern == u"*" || pattern == u"*.*") return true;
  // On a mismatch the last '*' takes one more character and matching resumes behind it. With
  // "*.pdf" and "a.pdf.pdf" the first ".pdf" uses up the pattern at n = 5 with name left over, so
  // `mark` advances until it reaches 5, where the second ".pdf" fits to the end.
  size_t p = 0, n = 0, star = WStringView::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || Upper(pattern[p]) == Upper(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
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
  // The name is used up here, so whatever is left of the pattern would need another character:
  // "ab?" does not match "ab", while "ab*" does.
  return p == pattern.size();
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

WIN32_FIND_DATAW EntryOf(const std::string& path, const WString& name, const struct stat& st) {
  WIN32_FIND_DATAW d;
  const bool link = S_ISLNK(st.st_mode);
  DWORD tag = 0;
  d.dwFileAttributes = AttributesOf(path, st, link, &tag);
  d.dwReserved0 = tag;
  // struct stat has no creation time, so the modification time is reported for both.
  d.ftCreationTime = FILETIME::From(FileTimeOf(st.st_mtim));
  d.ftLastAccessTime = FILETIME::From(FileTimeOf(st.st_atim));
  d.ftLastWriteTime = FILETIME::From(FileTimeOf(st.st_mtim));
  // Only regular files report a size. It is split into two halves: 5 GiB (0x140000000) gives high
  // 1 and low 0x40000000.
  const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d.nFileSizeLow = static_cast<DWORD>(size);
  // Leaves room for the terminator: at most 259 code units are copied, and a longer name is cut.
  const size_t length = std::min<size_t>(name.size(), MAX_PATH - 1);
  std::copy(name.begin(), name.begin() + static_cast<ptrdiff_t>(length), d.cFileName);
  d.cFileName[length] = u'\0';
  return d;
}

// Compares the strings exactly, so the caller must pass the path without a trailing '/' that the
// volume's own root does not have.
bool IsVolumeRoot(const std::string& linux_dir) {
  for (const Volume& v : ListVolumes()) {
    if (v.linux_root == linux_dir) return true;
  }
  return false;
}

// Names that differ only in case get equal keys, and std::sort does not promise an order between
// those.
WString SortKey(const char16_t* name) {
  WString key(name);
  for (auto& c : key) c = Upper(c);
  return key;
}

// The Linux path of what an open description names now.
std::string CurrentLinuxPath(const FileObject& f) {
  char target[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(f.fd);
  // readlink writes no terminator, so the string is built from the returned length. If the link
  // cannot be read, the path stored in the object is used.
  const ssize_t n = readlink(self.c_str(), target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : f.linux_path;
}

}  // namespace

namespace file_internal {

// One name of a directory read through its handle.
struct DirectoryRecord {
  WString name;
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  int64_t creation = 0;
  int64_t access = 0;
  int64_t write = 0;
  int64_t change = 0;
  int64_t end_of_file = 0;
  int64_t allocation = 0;
  uint64_t inode = 0;
};

// The snapshot kept in FileObject::listing. `next` is the first record not yet handed out, so
// successive calls on the same object continue where the last one stopped.
struct DirectoryListing {
  std::vector<DirectoryRecord> records;
  size_t next = 0;
};

namespace {

DirectoryRecord RecordOf(const std::string& path, const WString& name, const struct stat& st) {
  DirectoryRecord r;
  r.name = name;
  r.attributes = AttributesOf(path, st, S_ISLNK(st.st_mode), &r.reparse_tag);
  r.creation = FileTimeOf(st.st_mtim);
  r.access = FileTimeOf(st.st_atim);
  r.write = FileTimeOf(st.st_mtim);
  r.change = FileTimeOf(st.st_ctim);
  r.end_of_file = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
  // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks are
  // 4096 bytes.
  r.allocation = static_cast<int64_t>(st.st_blocks) * 512;
  r.inode = static_cast<uint64_t>(st.st_ino);
  return r;
}

// Reads the names of the directory the description has open (not of its
// path, which may name another directory by now); false with errno set.
bool ReadListing(const FileObject& f, DirectoryListing* out) {
  // Opening "." relative to the handle gives a separate read position, so each listing starts at
  // the first name and leaves the position of f.fd alone.
  const int fd = openat(f.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    // close may overwrite errno, which the caller turns into the Windows error. Once fdopendir
    // succeeds the stream owns fd, and closedir closes it.
    const int err = errno;
    close(fd);
    errno = err;
    return false;
  }
  const std::string dir = CurrentLinuxPath(f);
  // Keeps children of "/" from becoming "//name".
  const std::string prefix = dir == "/" ? "" : dir;
  const bool root = IsVolumeRoot(dir);
  std::vector<DirectoryRecord> dots, named;
  int err = 0;
  for (;;) {
    errno = 0;  // readdir tells its end from a failure only by errno
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string n = e->d_name;
    if (IsStreamDirName(n)) continue;
    const bool dot = n == "." || n == "..";
    if (dot && root) continue;
    struct stat st;
    if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // removed meanwhile
    // The stat above goes through fd; this path is only for AttributesOf, which takes a path. The
    // two dots map to the directory itself and its parent.
    const std::string full = dot ? (n == "." ? dir : ParentOf(dir)) : prefix + "/" + n;
    (dot ? dots : named).push_back(RecordOf(full, Utf8ToUtf16(n), st));
  }
  closedir(d);
  if (err != 0) {
    errno = err;
    return false;
  }
  // By length, "." (1) comes before ".." (2), whatever order readdir gave.
  std::sort(dots.begin(), dots.end(), [](const DirectoryRecord& a, const DirectoryRecord& b) {
    return a.name.size() < b.name.size();
  });
  std::sort(named.begin(), named.end(), [](const DirectoryRecord& a, const DirectoryRecord& b) {
    return SortKey(a.name.c_str()) < SortKey(b.name.c_str());
  });
  out->records = std::move(dots);
  out->records.insert(out->records.end(), std::make_move_iterator(named.begin()),
                      std::make_move_iterator(named.end()));
  out->next = 0;
  return true;
}

// The fields both directory records share.
template <typename Record>
Record CommonFields(const DirectoryRecord& r, size_t name_bytes) {
  Record rec;
  rec.CreationTime = r.creation;
  rec.LastAccessTime = r.access;
  rec.LastWriteTime = r.write;
  rec.ChangeTime = r.change;
  rec.EndOfFile = r.end_of_file;
  rec.AllocationSize = r.allocation;
  rec.FileAttributes = r.attributes;
  rec.FileNameLength = static_cast<DWORD>(name_bytes);
  return rec;
}

// Writes one record of the class at `at`; its size (name included), or 0
// when it does not fit in `room` bytes.
size_t WriteRecord(const DirectoryRecord& r, bool extended, uint8_t* at, size_t room) {
  // The header is copied only up to FileName and the name follows directly, without a terminator;
  // the reader depends on FileNameLength, which is in bytes. "beta.txt" takes 16 bytes after the
  // fixed part.
  const size_t fixed = extended ? offsetof(FILE_ID_EXTD_DIR_INFO, FileName)
                                : offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
  const size_t name_bytes = r.name.size() * sizeof(char16_t);
  const size_t size = fixed + name_bytes;
  if (size > room) return 0;
  if (extended) {
    auto rec = CommonFields<FILE_ID_EXTD_DIR_INFO>(r, name_bytes);
    rec.ReparsePointTag = r.reparse_tag;
    // The inode fills the first eight bytes of the identifier; the others keep the value the
    // record was created with.
    std::memcpy(rec.FileId.Identifier, &r.inode, sizeof(r.inode));
    std::memcpy(at, &rec, fixed);
  } else {
    auto rec = CommonFields<FILE_ID_BOTH_DIR_INFO>(r, name_bytes);
    rec.EaSize = r.reparse_tag;  // the older record's place for the tag
    rec.FileId = static_cast<int64_t>(r.inode);
    std::memcpy(at, &rec, fixed);
  }
  std::memcpy(at + fixed, r.name.data(), name_bytes);
  return size;
}

}  // namespace

bool QueryDirectoryByHandle(FileObject& f, FILE_INFO_BY_HANDLE_CLASS info_class, void* info,
                            DWORD info_size) {
  const bool extended =
      info_class == FileIdExtdDirectoryInfo || info_class == FileIdExtdDirectoryRestartInfo;
  const bool restart =
      info_class == FileIdExtdDirectoryRestartInfo || info_class == FileIdBothDirectoryRestartInfo;
  const size_t fixed = extended ? offsetof(FILE_ID_EXTD_DIR_INFO, FileName)
                                : offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
  // The checks run in this order, so a short buffer is reported before a wrong kind of handle, and
  // that before a missing access right.
  if (info_size < fixed) return Fail(ERROR_BAD_LENGTH);
  if (!f.directory || f.reparse_point) return Fail(ERROR_INVALID_PARAMETER);
  if ((f.access & FILE_LIST_DIRECTORY) == 0) return Fail(ERROR_ACCESS_DENIED);
  // The listing and its cursor belong to the open object, so callers sharing it must take turns.
  std::lock_guard<std::mutex> hold(f.mutex);
  if (restart || !f.listing) {
    auto listing = std::make_shared<DirectoryListing>();
    // The new listing replaces the old one only after it was read completely; a failed restart
    // leaves the earlier listing and its position in place.
    if (!ReadListing(f, listing.get())) return FailErrno(errno);
    f.listing = std::move(listing);
  }
  DirectoryListing& listing = *f.listing;
  if (listing.next >= listing.records.size()) return Fail(ERROR_NO_MORE_FILES);
  auto* out = static_cast<uint8_t*>(info);
  size_t used = 0;
  size_t last = 0;
  bool any = false;
  while (listing.next < listing.records.size()) {
    // Each record starts at a multiple of 8: after 105 used bytes the next one starts at 112.
    const size_t start = (used + 7) & ~static_cast<size_t>(7);
    if (start >= info_size) break;
    const size_t size =
        WriteRecord(listing.records[listing.next], extended, out + start, info_size - start);
    // The cursor has not moved, so the record that did not fit is the first one of the next call.
    if (size == 0) break;
    if (any) {
      const DWORD offset = static_cast<DWORD>(start - last);
      // Links the previous record to this one through its leading NextEntryOffset field. This
      // waits until the new record is written, so the last record in the buffer never points at
      // one that did not fit.
      std::memcpy(out + last, &offset, sizeof(offset));
    }
    any = true;
    last = start;
    used = start + size;
    ++listing.next;
  }
  // Records were left when the loop began, so an empty result means the first did not fit. A call
  // with a larger buffer can still fetch it.
  if (!any) return Fail(ERROR_MORE_DATA);
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace file_internal

HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data) {
  if (pattern == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const WStringView text(pattern);
  // Splits after the last separator: "C:\d\*.txt" gives cut = 5, the directory "C:\d\" and the
  // last component "*.txt".
  size_t cut = text.size();
  while (cut > 0 && !IsSeparator(text[cut - 1])) --cut;
  const WStringView last = text.substr(cut);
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
  const std::string prefix = linux_dir == "/" ? "" : linux_dir;
  while (struct dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (IsStreamDirName(n)) continue;
    const bool dot = n == "." || n == "..";
    if (dot && root) continue;
    const WString wide = Utf8ToUtf16(n);
    // Matching comes before lstat, so names outside the pattern cost no system call. The dots must
    // match the pattern too.
    if (!Matches(last, wide)) continue;
    const std::string full = dot ? (n == "." ? linux_dir : ParentOf(linux_dir)) : prefix + "/" + n;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;  // removed meanwhile
    (dot ? find->entries : named).push_back(EntryOf(full, wide, st));
  }
  closedir(d);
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
  // Entry 0 has just been given to the caller, so FindNextFileW starts with the second.
  find->next = 1;
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::move(find));
}

bool FindNextFileW(HANDLE handle, WIN32_FIND_DATAW* data) {
  auto find = ReferenceHandle<FindObject>(handle);
  if (!find) return Fail(ERROR_INVALID_HANDLE);
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> hold(find->lock);
  if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *data = find->entries[find->next++];
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool FindClose(HANDLE handle) {
  // Checks the kind of handle first, so a handle to something other than a search is refused and
  // stays open.
  if (!ReferenceHandle<FindObject>(handle)) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(handle);
}

}  // namespace winemu
