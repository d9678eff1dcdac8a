// Names, alternate streams and attributes of the Windows layer's files (the
// layout is described in winemu/files/internal/file_object.h).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "winemu/base/clock.h"
#include "winemu/files/access_time.h"
#include "winemu/files/file_api.h"
#include "winemu/files/internal/file_object.h"
#include "winemu/files/volumes/volume_snapshots.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace file_internal {
namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Folds ASCII letters alone, which is enough for its one use, the "$DATA" type.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool EqualsNoCase(WStringView a, WStringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// Colons and separators are absent because SplitStream deals with them itself.
bool IsInvalidNameChar(char16_t c) {
  return c < 0x20 || c == u'*' || c == u'?' || c == u'<' || c == u'>' || c == u'|' || c == u'"';
}

// Splits "...\name:stream[:$DATA]" into the file's name and the stream
// name (empty for the file's own data). false for a malformed name.
bool SplitStream(WStringView name, WString* file, WString* stream) {
  // Works on a view without the prefix and drive, so that the "?" of "\\?\" and the colon of "C:"
  // are not judged as part of a name. In "C:\a.txt:tag:$DATA" the last component is
  // "a.txt:tag:$DATA" and the suffix after its first colon is "tag:$DATA", 9 characters; cutting
  // these and the colon from the full name leaves "C:\a.txt", with its prefix kept if it had one.
  WStringView rest = name;
  for (WStringView prefix :
       {WStringView(u"\\??\\"), WStringView(u"\\\\?\\"), WStringView(u"\\\\.\\")}) {
    if (rest.substr(0, prefix.size()) == prefix) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  if (rest.size() >= 2 && rest[1] == u':') rest.remove_prefix(2);
  size_t last = rest.size();
  while (last > 0 && !IsSeparator(rest[last - 1])) --last;
  const WStringView component = rest.substr(last);
  const size_t colon = component.find(u':');
  // Without a colon the count is npos, which takes the whole component. Directories earlier in the
  // path are not checked here.
  const WStringView base = component.substr(0, colon);
  for (char16_t c : base) {
    if (IsInvalidNameChar(c)) return false;
  }
  stream->clear();
  if (colon == WStringView::npos) {
    *file = WString(name);
    return true;
  }
  if (base.empty()) return false;  // "C:\:stream", "dir\:stream"
  const WStringView suffix = component.substr(colon + 1);
  const size_t type_colon = suffix.find(u':');
  const WStringView stream_name = suffix.substr(0, type_colon);
  // Data streams are the one type accepted, in upper or lower case.
  if (type_colon != WStringView::npos && !EqualsNoCase(suffix.substr(type_colon + 1), u"$DATA")) {
    return false;
  }
  // "name::$DATA" passes with an empty stream name and means the file's own data; a bare trailing
  // colon does not.
  if (stream_name.empty() && type_colon == WStringView::npos) return false;  // "name:"
  for (char16_t c : stream_name) {
    if (IsInvalidNameChar(c) || IsSeparator(c)) return false;
  }
  *file = WString(name.substr(0, name.size() - suffix.size() - 1));
  *stream = WString(stream_name);
  return true;
}

bool IsMountRoot(const std::string& path, int fd) {
  struct statx stx;
  // An open descriptor asks about the object itself, whatever its path names now. By path, a final
  // link is not followed.
  const int rc = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, 0, &stx)
                         : statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, 0, &stx);
  // The mask says whether the kernel reports this attribute at all; if it does not, the answer is
  // no.
  if (rc != 0 || !(stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) ||
      !(stx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    return false;
  }
  // The root of a volume is no reparse point.
  for (const Volume& v : ListVolumes()) {
    // The roots are compared by path even when a descriptor was given, so a caller must pass the
    // matching path too.
    if (v.linux_root == path) return false;
  }
  return true;
}

// Reads the stored attribute: 4 bytes of flags, then an optional 4 bytes of reparse tag, in the
// machine's byte order. A failed read arrives as -1 and, like a value under 4 bytes, yields
// attributes that are not present.
EmulatedAttributes Decode(const uint8_t* bytes, ssize_t n) {
  EmulatedAttributes a;
  if (n < 4) return a;
  a.present = true;
  std::memcpy(&a.bits, bytes, 4);
  if (n >= 8) std::memcpy(&a.reparse_tag, bytes + 4, 4);
  return a;
}

// The bits that SetFileAttributesW may change.
constexpr DWORD kSettableBits =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED;
// The bits that the structure of the Linux object decides.
constexpr DWORD kStructuralBits =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;

// Builds the Windows attributes from three sources: the kind of the Linux object, the stored flags
// and the reparse tag. Stored flags cannot change what the kind decides. A regular file of mode
// 0444 without stored flags gives archive and read-only, 0x20 + 0x01 = 0x21.
DWORD Combine(const struct stat& st, bool link_itself, bool link_to_dir,
              const EmulatedAttributes& emulated, DWORD mount_tag, DWORD* tag) {
  DWORD a = 0;
  // A link counts as a directory when its target is one, as a Windows directory link does.
  const bool is_dir = S_ISDIR(st.st_mode) || (link_itself && link_to_dir);
  if (is_dir) {
    a |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    a |= FILE_ATTRIBUTE_DEVICE;
  }
  if (emulated.present) {
    a |= emulated.bits & ~kStructuralBits;
  } else if (S_ISREG(st.st_mode)) {
    // The default for files without stored flags; directories and devices get none.
    a |= FILE_ATTRIBUTE_ARCHIVE;
  }
  // A mode without write bits makes a file read-only even if the stored flags do not. Links are
  // left out because their own mode says nothing about writing.
  if (!is_dir && !link_itself && (st.st_mode & 0222) == 0) a |= FILE_ATTRIBUTE_READONLY;
  DWORD reparse = 0;
  // The first source that applies wins: a link, then a mount point, then the stored tag. The
  // reparse flag follows from the tag, so the two cannot disagree.
  if (link_itself) {
    reparse = IO_REPARSE_TAG_SYMLINK;
  } else if (mount_tag != 0) {
    reparse = mount_tag;
  } else if (emulated.reparse_tag != 0) {
    reparse = emulated.reparse_tag;
  }
  if (reparse != 0) a |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (tag) *tag = reparse;
  // NORMAL stands for no other flag, so it is returned alone.
  return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

bool IsDirectoryPath(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a directory counts and a dangling one does not.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

NTSTATUS LinuxNameOfPath(const char16_t* path, LinuxName* name) {
  if (path == nullptr) return STATUS_INVALID_PARAMETER;
  return ResolveName(WStringView(path), name);
}

// Used for failed resolutions alone: a status other than the two named is reported as a missing
// path.
DWORD Win32OfResolve(NTSTATUS status) {
  return status == STATUS_OBJECT_NAME_INVALID ? ERROR_INVALID_NAME
         : status == STATUS_INVALID_PARAMETER ? ERROR_INVALID_PARAMETER
                                              : ERROR_PATH_NOT_FOUND;
}

struct ReadOnlyVolumes {
  std::mutex lock;
  // Upper-case drive letters that a test has marked read-only.
  std::set<char> letters;
};

ReadOnlyVolumes& GetReadOnlyVolumes() {
  static ReadOnlyVolumes* volumes = new ReadOnlyVolumes;
  return *volumes;
}

// The read-only answers of the directories of missing files (see
// IsOnReadOnlyVolume). A file or directory made beneath one later lies on
// the same file system, so an answer holds until a file system is mounted,
// unmounted or remounted, which the mount table reports through poll(): any
// such change empties the answers. Without the mount table nothing is kept.
// A forked child opens its own mount table; a process that changes its
// namespace without a fork is not followed (ours fork first).
class MissingPathAnswers {
 public:
  bool Find(const std::string& directory, bool* read_only) {
    std::lock_guard<std::mutex> hold(lock_);
    // Checked before the lookup, since this call may empty the map.
    if (!Current()) return false;
    const auto found = answers_.find(directory);
    if (found == answers_.end()) return false;
    *read_only = found->second;
    return true;
  }
  void Keep(const std::string& directory, bool read_only) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!Current()) return;
    // At 1024 entries the whole map is dropped instead of choosing one to evict; the answers are
    // simply found again.
    if (answers_.size() >= kCapacity) answers_.clear();
    answers_[directory] = read_only;
  }

 private:
  static constexpr size_t kCapacity = 1024;

  // Whether the kept answers may be used: false without the mount table;
  // a change since the last look empties them.
  bool Current() {
    // A child (which may have a namespace of its own) looks at its own
    // mount table.
    const pid_t self = getpid();
    // No process sees its own id as 0, so the first call also comes in here and opens the table.
    // After a fork the child closes its copy of the descriptor, which leaves the parent's open.
    if (self != owner_) {
      if (mounts_ >= 0) close(mounts_);
      owner_ = self;
      mounts_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
      answers_.clear();
    }
    if (mounts_ < 0) return false;
    // The zero timeout makes this a check without waiting. Linux reports a changed mount table as
    // an exceptional condition on this descriptor.
    pollfd table{mounts_, POLLPRI, 0};
    const int ready = poll(&table, 1, 0);
    // A failed poll cannot rule out a change, so the answers are dropped and not used this time.
    if (ready < 0) {
      answers_.clear();
      return false;
    }
    if (ready > 0 && (table.revents & (POLLPRI | POLLERR)) != 0) answers_.clear();
    return true;
  }

  // Guards the three members below; Current relies on its callers holding it.
  std::mutex lock_;
  int mounts_ = -1;
  pid_t owner_ = 0;
  std::unordered_map<std::string, bool> answers_;
};

MissingPathAnswers& GetMissingPathAnswers() {
  static MissingPathAnswers* answers = new MissingPathAnswers;
  return *answers;
}

}  // namespace

// Asks in order: snapshots, then volumes marked by a test, then the real file system. `marked` is
// set for the first two, so the caller can tell an emulated read-only volume from a real one. The
// last step is taken only if probe_file_system is true.
bool IsOnReadOnlyVolume(const std::string& linux_path, bool* marked, bool probe_file_system) {
  *marked = IsInShadowCopy(linux_path);
  if (*marked) return true;
  std::set<char> letters;
  {
    ReadOnlyVolumes& r = GetReadOnlyVolumes();
    // The letters are copied so that the lock is not held while the volumes are listed.
    std::lock_guard<std::mutex> hold(r.lock);
    letters = r.letters;
  }
  if (!letters.empty()) {
    const Volume* best = nullptr;
    const std::vector<Volume> volumes = ListVolumes();
    for (const Volume& v : volumes) {
      const std::string& root = v.linux_root;
      // The character after the root must be a slash or the end: "/mnt/c" holds "/mnt/c/x" but not
      // "/mnt/cd".
      const bool under =
          root == "/" || (linux_path.compare(0, root.size(), root) == 0 &&
                          (linux_path.size() == root.size() || linux_path[root.size()] == '/'));
      // Volumes may be nested, so the longest matching root decides.
      if (under && (best == nullptr || root.size() > best->linux_root.size())) best = &v;
    }
    if (best != nullptr && letters.count(best->letter) != 0) {
      *marked = true;
      return true;
    }
  }
  if (!probe_file_system) return false;
  struct statvfs vfs;
  // A path that exists is asked directly, and its answer is not kept.
  if (statvfs(linux_path.c_str(), &vfs) == 0) return (vfs.f_flag & ST_RDONLY) != 0;
  // A missing file lies on the file system of its nearest existing
  // ancestor: the answer is its directory's, kept until the mount table
  // changes.
  const std::string directory = ParentOf(linux_path);
  MissingPathAnswers& answers = GetMissingPathAnswers();
  bool read_only = false;
  if (answers.Find(directory, &read_only)) return read_only;
  // Climbs until something exists: for "/mnt/c/a/b/new.txt" with neither a nor b there, it tries
  // "/mnt/c/a/b", "/mnt/c/a" and then "/mnt/c".
  std::string probe = directory;
  bool found = false;
  while (!(found = statvfs(probe.c_str(), &vfs) == 0)) {
    // "/" and "." are their own parents, so without this test the loop would not end when statvfs
    // keeps failing.
    if (probe == "/" || probe.empty() || probe == ".") break;
    probe = ParentOf(probe);
  }
  read_only = found && (vfs.f_flag & ST_RDONLY) != 0;
  // Kept under the directory first asked for, not the ancestor that answered, so the next file
  // missing there needs no climb.
  answers.Keep(directory, read_only);
  return read_only;
}

// Turns a Windows name into the Linux path to open. For a plain file, `path` is that file and
// `main_path` is empty. For "a.txt:tag", `main_path` is a.txt and `path` is the file "a.txt:tag"
// in the stream folder beside it. The file itself need not exist.
NTSTATUS ResolveName(WStringView name, LinuxName* out) {
  if (name.empty()) return STATUS_OBJECT_NAME_INVALID;
  WString file;
  WString stream;
  if (!SplitStream(name, &file, &stream)) return STATUS_OBJECT_NAME_INVALID;
  std::string main_path;
  if (!DosPathToLinux(file, &main_path)) return STATUS_OBJECT_PATH_NOT_FOUND;
  out->is_stream = !stream.empty();
  if (out->is_stream) {
    // A stream file is named after its owner, so a path that ends in no name cannot have one.
    if (main_path == "/" || BaseNameOf(main_path).empty()) return STATUS_OBJECT_NAME_INVALID;
    out->main_path = main_path;
    out->path = StreamPrefixOf(main_path) + Utf16ToUtf8(stream);
  } else {
    out->main_path.clear();
    out->path = main_path;
  }
  return STATUS_SUCCESS;
}

// The reverse of ResolveName: a file in a stream folder is shown as if it lay beside its owner.
// Its base name already has the form "a.txt:tag", so dropping the folder from the path is enough.
bool LinuxToWindowsName(const std::string& linux_path, WString* name) {
  const std::string parent = ParentOf(linux_path);
  if (BaseNameOf(parent) == kStreamDirName) {
    return LinuxPathToDos(ParentOf(parent) + "/" + BaseNameOf(linux_path), name);
  }
  return LinuxPathToDos(linux_path, name);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".". The last
// two results are their own parents, so loops that climb must stop at them.
std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Empty for "/" and for a path with a trailing slash.
std::string BaseNameOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string StreamDirOf(const std::string& main_path) {
  const std::string parent = ParentOf(main_path);
  // The root is replaced by an empty string to avoid a double slash.
  return (parent == "/" ? std::string() : parent) + "/" + kStreamDirName;
}

std::string StreamPrefixOf(const std::string& main_path) {
  // Ends in the colon, so adding a stream name gives the full path of the stream file.
  return StreamDirOf(main_path) + "/" + BaseNameOf(main_path) + ":";
}

bool IsStreamDirName(std::string_view name) { return name == kStreamDirName; }

// Returns full paths, found by reading the shared folder and matching the prefix. With the colon
// in the prefix, "a.txt:" does not match the streams of "a.txt.bak". A missing folder simply means
// no streams.
std::vector<std::string> StreamsOf(const std::string& main_path) {
  std::vector<std::string> out;
  const std::string dir = StreamDirOf(main_path);
  const std::string prefix = BaseNameOf(main_path) + ":";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0) {
      out.push_back(dir + "/" + n);
    }
  }
  closedir(d);
  // readdir promises no order; sorting makes the result the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// The folder serves the streams of its whole directory, so rmdir is left to fail while other files
// still have some there.
void RemoveStreamsOf(const std::string& main_path) {
  for (const std::string& s : StreamsOf(main_path)) unlink(s.c_str());
  rmdir(StreamDirOf(main_path).c_str());  // only when nothing else is left
}

namespace {

// Copies what `in` holds into `out` and closes both; false with errno set.
bool CopyAndClose(int in, int out) {
  if (in < 0 || out < 0) {
    // close may change errno, so the failed open's value is put aside and restored.
    const int err = errno;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    errno = err;
    return false;
  }
  char buffer[65536];
  bool ok = true;
  while (true) {
    ssize_t n = read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // write may take less than it was given, so the rest is offered again until the block is out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  const int err = errno;
  close(in);
  // Some file systems report a failed write only at close, so this result counts as well.
  if (close(out) != 0) ok = false;
  errno = err;
  return ok;
}

}  // namespace

// The source is opened first, so a missing source creates no target. An existing target is not
// emptied unless the caller passes O_TRUNC; passing O_EXCL refuses it instead.
bool CopyLinuxFile(const std::string& from, const std::string& to, int extra_flags) {
  const int in = OpenKeepingAccessTime(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  return CopyAndClose(in,
                      RetryOpen(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0666));
}

// Like CopyLinuxFile, but the names are looked up in open directories, so renaming a parent cannot
// redirect the copy. A link as the final name is refused on both ends.
bool CopyLinuxFileAt(int from_dir, const std::string& from_name, int to_dir,
                     const std::string& to_name, int extra_flags) {
  int in = -1;
  do {
    in = openat(from_dir, from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
    // O_NOATIME is reserved for the file's owner and privileged callers; others get EPERM and read
    // without it.
    if (in < 0 && errno == EPERM) {
      in = openat(from_dir, from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
  } while (in < 0 && errno == EINTR);
  if (in < 0) return false;
  int out = -1;
  do {
    out = openat(to_dir, to_name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extra_flags,
                 0666);
  } while (out < 0 && errno == EINTR);
  return CopyAndClose(in, out);
}

namespace {

// The names of the streams of `name` in the open stream folder `streams`;
// false when the folder cannot be read.
bool StreamNamesIn(int streams, const std::string& name, std::vector<std::string>& found) {
  // closedir also closes the descriptor it was given, hence the duplicate: `streams` stays open
  // for the caller. The two share one read position, so a folder should be listed once per open.
  DIR* d = fdopendir(dup(streams));
  if (d == nullptr) return false;
  const std::string prefix = name + ":";
  while (struct dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0) found.push_back(n);
  }
  closedir(d);
  return true;
}

}  // namespace

void RemoveStreamsAt(int dir, const std::string& name) {
  const int streams = openat(dir, kStreamDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (streams < 0) return;
  // The names are gathered before the first one is removed, so the listing is not disturbed by the
  // deletions.
  std::vector<std::string> found;
  if (StreamNamesIn(streams, name, found)) {
    for (const std::string& n : found) (void)unlinkat(streams, n.c_str(), 0);
  }
  close(streams);
  (void)unlinkat(dir, kStreamDirName, AT_REMOVEDIR);  // only when nothing else is left
}

// Follows a file that is renamed from `from` to `to`. If it fails midway, the streams already
// moved stay at the target.
bool MoveStreams(const std::string& from, const std::string& to) {
  const std::vector<std::string> streams = StreamsOf(from);
  if (streams.empty()) return true;
  // An existing folder makes this fail, which is harmless; a real problem shows up at the first
  // rename.
  mkdir(StreamDirOf(to).c_str(), 0777);
  const size_t name_length = BaseNameOf(from).size();
  for (const std::string& s : streams) {
    // Keeps what follows the name and colon. Moving a.txt to b.txt, "a.txt:tag" has a name length
    // of 5, substr(6) gives "tag", and the target is "b.txt:tag".
    const std::string target = StreamPrefixOf(to) + BaseNameOf(s).substr(name_length + 1);
    if (rename(s.c_str(), target.c_str()) == 0) continue;
    // rename cannot cross file systems; there the stream is copied, and the source is deleted only
    // after the copy succeeded.
    if (errno != EXDEV || !CopyLinuxFile(s, target, O_TRUNC)) return false;
    unlink(s.c_str());
  }
  // Goes away if these were the last streams in it.
  rmdir(StreamDirOf(from).c_str());
  return true;
}

// MoveStreams between open directories, without following a link in place of the stream folder. It
// does not copy across file systems: there the rename fails and so does the call.
bool MoveStreamsAt(int from_dir, const std::string& from_name, int to_dir,
                   const std::string& to_name) {
  const int from =
      openat(from_dir, kStreamDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A directory without a stream folder has nothing to move, which is success; another error is
  // not.
  if (from < 0) return errno == ENOENT;
  std::vector<std::string> streams;
  if (!StreamNamesIn(from, from_name, streams)) {
    close(from);
    return false;
  }
  const std::string prefix = from_name + ":";
  bool ok = true;
  if (!streams.empty()) {
    (void)mkdirat(to_dir, kStreamDirName, 0777);
    // O_PATH is enough, because the folder serves only as the base for renameat.
    const int to = openat(to_dir, kStreamDirName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ok = to >= 0;
    // Stops at the first failure; the streams moved before it are not moved back.
    for (size_t i = 0; ok && i < streams.size(); ++i) {
      const std::string target = to_name + ":" + streams[i].substr(prefix.size());
      ok = renameat(from, streams[i].c_str(), to, target.c_str()) == 0;
    }
    const int err = errno;
    if (to >= 0) close(to);
    errno = err;
  }
  (void)unlinkat(from_dir, kStreamDirName, AT_REMOVEDIR);  // when it holds no more
  close(from);
  return ok;
}

// Overwrites streams of the same name at the target and leaves its other streams alone. A failure
// keeps the copies made so far.
bool CopyStreams(const std::string& from, const std::string& to) {
  const std::vector<std::string> streams = StreamsOf(from);
  if (streams.empty()) return true;
  mkdir(StreamDirOf(to).c_str(), 0777);
  const size_t name_length = BaseNameOf(from).size();
  for (const std::string& s : streams) {
    const std::string target = StreamPrefixOf(to) + BaseNameOf(s).substr(name_length + 1);
    if (!CopyLinuxFile(s, target, O_TRUNC)) return false;
  }
  return true;
}

// Tells the two Windows errors for a missing file apart: the name is missing if its parent is a
// directory, otherwise the path is. The caller has already found that the file itself is absent.
NTSTATUS MissingStatus(const std::string& path) {
  struct stat st;
  if (stat(ParentOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  return STATUS_OBJECT_PATH_NOT_FOUND;
}

// With `follow` the attributes of a link's target are read, otherwise those of the link. A read
// that fails, for want of the attribute or of the file, gives attributes that are not present.
EmulatedAttributes ReadEmulatedAttributes(const std::string& path, bool follow) {
  uint8_t bytes[8];
  const ssize_t n = follow ? getxattr(path.c_str(), kAttributesXattr, bytes, sizeof(bytes))
                           : lgetxattr(path.c_str(), kAttributesXattr, bytes, sizeof(bytes));
  return Decode(bytes, n);
}

EmulatedAttributes ReadEmulatedAttributesOf(int fd) {
  uint8_t bytes[8];
  const ssize_t n = fgetxattr(fd, kAttributesXattr, bytes, sizeof(bytes));
  return Decode(bytes, n);
}

// Writes both fields, so a caller that changes the flags must first read the stored value, or the
// reparse tag is lost. A final link is not followed.
bool WriteEmulatedAttributes(const std::string& path, const EmulatedAttributes& attributes) {
  uint8_t bytes[8];
  std::memcpy(bytes, &attributes.bits, 4);
  std::memcpy(bytes + 4, &attributes.reparse_tag, 4);
  return lsetxattr(path.c_str(), kAttributesXattr, bytes, sizeof(bytes), 0) == 0;
}

namespace {

// A path that leads to the object behind a descriptor, for calls that refuse the descriptor
// itself.
std::string MagicLinkOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

// O_PATH descriptors name a file without opening it, and Linux answers the f...xattr calls and
// fchmod on them with EBADF.
bool IsPathDescriptor(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_PATH) != 0;
}

bool WriteEmulatedAttributesOf(int fd, const EmulatedAttributes& attributes) {
  uint8_t bytes[8];
  std::memcpy(bytes, &attributes.bits, 4);
  std::memcpy(bytes + 4, &attributes.reparse_tag, 4);
  // The choice is made by the kind of descriptor. setxattr follows the /proc link, so both
  // branches write to the same object.
  if (!IsPathDescriptor(fd)) return fsetxattr(fd, kAttributesXattr, bytes, sizeof(bytes), 0) == 0;
  return setxattr(MagicLinkOf(fd).c_str(), kAttributesXattr, bytes, sizeof(bytes), 0) == 0;
}

// Reads the stored value, replaces the bits that may be set and writes it back, so the reparse tag
// and the other bits survive. SetFileAttributesW does the same by path.
bool SetAttributesOfHandle(const FileObject& f, DWORD attributes) {
  // Linux keeps no attributes on symbolic links.
  if (f.reparse_point) return Fail(ERROR_NOT_SUPPORTED);
  struct stat st;
  if (fstat(f.fd, &st) != 0) return FailErrno(errno);
  if (S_ISLNK(st.st_mode)) return Fail(ERROR_NOT_SUPPORTED);
  const bool by_link = IsPathDescriptor(f.fd);
  EmulatedAttributes a =
      by_link ? ReadEmulatedAttributes(MagicLinkOf(f.fd), true) : ReadEmulatedAttributesOf(f.fd);
  // With a stored compressed flag (0x800) and a request for hidden (0x2), the result is 0x802.
  // Bits in the request that may not be set are dropped without an error.
  const DWORD keep = a.present ? a.bits & ~kSettableBits : 0;
  a.bits = keep | (attributes & kSettableBits);
  a.present = true;
  // Read-only of a file whose mode has no write bits ends with the mode.
  if (!(attributes & FILE_ATTRIBUTE_READONLY) && !S_ISDIR(st.st_mode) && (st.st_mode & 0222) == 0) {
    // Combine reports read-only for a mode without write bits, so clearing the flag alone would
    // have no effect. Mode 0444 becomes 0644. Setting read-only leaves the mode as it is.
    const mode_t mode = (st.st_mode & 07777) | 0200;
    (void)(by_link ? chmod(MagicLinkOf(f.fd).c_str(), mode) : fchmod(f.fd, mode));
  }
  if (!WriteEmulatedAttributesOf(f.fd, a)) return FailErrno(errno);
  SetLastError(ERROR_SUCCESS);
  return true;
}

namespace {

// The attributes of an object reached by `path` that is no link opened
// itself: its emulated bits, and a mount root's tag.
DWORD AttributesOfObject(const std::string& path, const struct stat& st,
                         const EmulatedAttributes& emulated, DWORD* tag) {
  // Only directories are asked about, which spares other files the extra statx and the volume
  // list.
  const DWORD mount_tag =
      S_ISDIR(st.st_mode) && IsMountRoot(path, -1) ? IO_REPARSE_TAG_MOUNT_POINT : 0;
  return Combine(st, false, false, emulated, mount_tag, tag);
}

}  // namespace

// For a link itself no stored attributes are read; its target is looked at just to learn whether
// it is a directory. Otherwise `st` must describe the object at `path`.
DWORD AttributesOf(const std::string& path, const struct stat& st, bool link_itself, DWORD* tag) {
  if (link_itself) return Combine(st, true, IsDirectoryPath(path), EmulatedAttributes{}, 0, tag);
  return AttributesOfObject(path, st, ReadEmulatedAttributes(path), tag);
}

// For a caller that used stat: the attributes are read through a final link too, so they belong to
// the same object as `st`.
DWORD AttributesOfTarget(const std::string& path, const struct stat& st, DWORD* tag) {
  return AttributesOfObject(path, st, ReadEmulatedAttributes(path, true), tag);
}

DWORD AttributesOfHandle(const FileObject& f, const struct stat& st, DWORD* tag) {
  if (f.reparse_point) {
    return Combine(st, true, IsDirectoryPath(f.linux_path), EmulatedAttributes{}, 0, tag);
  }
  EmulatedAttributes emulated = ReadEmulatedAttributesOf(f.fd);
  // An O_PATH descriptor cannot be read this way, so the path is used in its place.
  if (!emulated.present && errno == EBADF) emulated = ReadEmulatedAttributes(f.linux_path);
  const DWORD mount_tag =
      S_ISDIR(st.st_mode) && IsMountRoot(f.linux_path, f.fd) ? IO_REPARSE_TAG_MOUNT_POINT : 0;
  return Combine(st, false, false, emulated, mount_tag, tag);
}

bool IsReadOnly(const std::string& path, const struct stat& st) {
  // On Windows the flag does not protect a directory, so it is not reported here even if it is
  // stored.
  if (S_ISDIR(st.st_mode)) return false;
  return (AttributesOf(path, st, false) & FILE_ATTRIBUTE_READONLY) != 0;
}

}  // namespace file_internal

using namespace file_internal;

void SetReadOnlyVolumeForTesting(char letter, bool read_only) {
  // Marks are kept in upper case, so "c" and "C" name the same volume. The cast matters because
  // toupper is undefined for negative values.
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  ReadOnlyVolumes& r = GetReadOnlyVolumes();
  std::lock_guard<std::mutex> hold(r.lock);
  if (read_only) {
    r.letters.insert(letter);
  } else {
    r.letters.erase(letter);
  }
}

// Shares the checks and errors of GetFileAttributesExW, so a final link is described itself, not
// its target.
DWORD GetFileAttributesW(const char16_t* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return INVALID_FILE_ATTRIBUTES;
  return data.dwFileAttributes;
}

namespace {

// The status of a path, a final link not followed unless `follow`; false
// with the errors of GetFileAttributesW.
bool StatusOfPath(const char16_t* path, LinuxName* name, struct stat* st, bool follow = false) {
  const NTSTATUS resolved = LinuxNameOfPath(path, name);
  if (!NT_SUCCESS(resolved)) return Fail(Win32OfResolve(resolved));
  if ((follow ? stat(name->path.c_str(), st) : lstat(name->path.c_str(), st)) != 0) {
    // Saved because MissingStatus calls stat, which may overwrite errno.
    const int err = errno;
    if (err == ENOENT) {
      // For a stream, the directory of its owner decides. The stream folder may not exist yet, and
      // judging by it would report a missing path for "a.txt:tag" in a directory that is there.
      const bool missing_dir =
          (name->is_stream ? MissingStatus(name->main_path) : MissingStatus(name->path)) ==
          STATUS_OBJECT_PATH_NOT_FOUND;
      return Fail(missing_dir ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    }
    return FailErrno(err);
  }
  return true;
}

}  // namespace

// Reports a link's own time and says that it is one, so a caller can avoid trusting it as the
// target's. The outputs are written only on success.
bool GetLastWriteTimeNoFollowW(const char16_t* path, FILETIME* write_time, bool* is_link) {
  if (write_time == nullptr || is_link == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  LinuxName name;
  struct stat st;
  if (!StatusOfPath(path, &name, &st)) return false;
  *is_link = S_ISLNK(st.st_mode);
  *write_time = FILETIME::From(FileTimeOf(st.st_mtim));
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool GetFileAttributesExW(const char16_t* path, GET_FILEEX_INFO_LEVELS level, void* info) {
  if (level != GetFileExInfoStandard || info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  LinuxName name;
  struct stat st;
  if (!StatusOfPath(path, &name, &st)) return false;
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  const bool link = S_ISLNK(st.st_mode);
  data->dwFileAttributes = AttributesOf(name.path, st, link);
  // struct stat has no creation time, so the last write time is given in its place.
  data->ftCreationTime = FILETIME::From(FileTimeOf(st.st_mtim));
  data->ftLastAccessTime = FILETIME::From(FileTimeOf(st.st_atim));
  data->ftLastWriteTime = FILETIME::From(FileTimeOf(st.st_mtim));
  // Directories, links and devices report size 0.
  const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  // The size is split into halves: 5 GiB is 0x140000000, so the high part is 1 and the low part
  // 0x40000000.
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  SetLastError(ERROR_SUCCESS);
  return true;
}

// Follows a final link, unlike GetFileAttributesExW, so the status, the attributes and the id are
// those of the target.
bool GetFileInformationByName(const char16_t* path, FILE_INFO_BY_NAME_CLASS info_class, void* info,
                              DWORD info_size) {
  if (path == nullptr || info == nullptr || info_class != FileStatBasicByNameInfo) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // Checked before anything is written, since the whole record is filled in.
  if (info_size < sizeof(FILE_STAT_BASIC_INFORMATION)) return Fail(ERROR_BAD_LENGTH);
  LinuxName name;
  struct stat st;
  if (!StatusOfPath(path, &name, &st, true)) return false;
  DWORD tag = 0;
  const DWORD attributes = AttributesOfTarget(name.path, st, &tag);
  auto* record = static_cast<FILE_STAT_BASIC_INFORMATION*>(info);
  *record = FILE_STAT_BASIC_INFORMATION{};
  const uint64_t inode = static_cast<uint64_t>(st.st_ino);
  const bool dir = S_ISDIR(st.st_mode);
  record->FileId = static_cast<int64_t>(inode);
  // The inode fills the first 8 of the 16 bytes; the rest stay zero from the reset above.
  std::memcpy(record->FileId128.Identifier, &inode, sizeof inode);
  record->VolumeSerialNumber = static_cast<uint64_t>(st.st_dev);
  record->CreationTime = FileTimeOf(st.st_mtim);
  record->LastAccessTime = FileTimeOf(st.st_atim);
  record->LastWriteTime = FileTimeOf(st.st_mtim);
  record->ChangeTime = FileTimeOf(st.st_ctim);
  // st_blocks counts units of 512 bytes whatever the file system's block size: a one-byte file in
  // a 4096-byte block has 8, giving 4096.
  record->AllocationSize = static_cast<int64_t>(st.st_blocks) * 512;
  record->EndOfFile = dir ? 0 : static_cast<int64_t>(st.st_size);
  record->FileAttributes = attributes;
  record->ReparseTag = tag;
  // NTFS counts a directory's one name; Linux adds "." and every "..".
  record->NumberOfLinks = dir ? 1 : static_cast<DWORD>(st.st_nlink);
  record->DeviceType = 0x07;  // FILE_DEVICE_DISK
  SetLastError(ERROR_SUCCESS);
  return true;
}

// The path form of SetAttributesOfHandle. A final link is refused instead of followed, so the
// target is not changed by accident.
bool SetFileAttributesW(const char16_t* path, DWORD attributes) {
  LinuxName name;
  const NTSTATUS resolved = LinuxNameOfPath(path, &name);
  if (!NT_SUCCESS(resolved)) return Fail(Win32OfResolve(resolved));
  struct stat st;
  if (lstat(name.path.c_str(), &st) != 0) {
    // The file is absent in this branch, so the remaining question is whether its directory is
    // too.
    return errno == ENOENT ? Fail(MissingStatus(name.path) == STATUS_OBJECT_PATH_NOT_FOUND
                                      ? ERROR_PATH_NOT_FOUND
                                      : ERROR_FILE_NOT_FOUND)
                           : FailErrno(errno);
  }
  // Linux keeps no attributes on symbolic links.
  if (S_ISLNK(st.st_mode)) return Fail(ERROR_NOT_SUPPORTED);
  EmulatedAttributes a = ReadEmulatedAttributes(name.path);
  const DWORD keep = a.present ? a.bits & ~kSettableBits : 0;
  // Bits outside the settable set keep their stored value, and the reparse tag read above is
  // written back unchanged.
  a.bits = keep | (attributes & kSettableBits);
  a.present = true;
  // Read-only of a file whose mode has no write bits ends with the mode.
  if (!(attributes & FILE_ATTRIBUTE_READONLY) && !S_ISDIR(st.st_mode) && (st.st_mode & 0222) == 0) {
    // The result is not checked: if the mode cannot be changed, the flags are still stored and the
    // file goes on reading as read-only.
    chmod(name.path.c_str(), st.st_mode | 0200);
  }
  if (!WriteEmulatedAttributes(name.path, a)) return FailErrno(errno);
  return true;
}

// Replaces the stored value outright, including bits that SetFileAttributesW refuses to touch.
// Structural bits are removed because Combine derives them; to make a file look like a reparse
// point, a test passes a tag that is not zero.
bool SetTestFileAttributes(const char16_t* path, DWORD attributes, DWORD reparse_tag) {
  LinuxName name;
  const NTSTATUS resolved = LinuxNameOfPath(path, &name);
  if (!NT_SUCCESS(resolved)) return Fail(Win32OfResolve(resolved));
  EmulatedAttributes a;
  a.present = true;
  a.bits = attributes & ~kStructuralBits;
  a.reparse_tag = reparse_tag;
  if (!WriteEmulatedAttributes(name.path, a)) return FailErrno(errno);
  return true;
}

DWORD GetLongPathNameW(const char16_t* short_path, char16_t* long_path, DWORD chars) {
  if (short_path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  LinuxName name;
  const NTSTATUS resolved = ResolveName(WStringView(short_path), &name);
  if (!NT_SUCCESS(resolved)) {
    SetLastError(Win32OfResolve(resolved));
    return 0;
  }
  struct stat st;
  // The file must exist, as for the Windows call, although its name is returned as given. lstat
  // lets a dangling link pass.
  if (lstat(name.path.c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? (MissingStatus(name.path) == STATUS_OBJECT_PATH_NOT_FOUND
                                        ? ERROR_PATH_NOT_FOUND
                                        : ERROR_FILE_NOT_FOUND)
                                 : Win32ErrorFromErrno(errno));
    return 0;
  }
  // Linux names have no short forms: the long name is the name itself.
  const WStringView text(short_path);
  // Two meanings of the result: a buffer too small yields the size needed with the terminator,
  // success the length without it. For "C:\a", 4 characters, a buffer of 4 returns 5 and is left
  // untouched, while a buffer of 5 is filled and returns 4.
  if (long_path == nullptr || chars <= text.size()) {
    return static_cast<DWORD>(text.size() + 1);
  }
  std::copy(text.begin(), text.end(), long_path);
  long_path[text.size()] = u'\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(text.size());
}

}  // namespace winemu
