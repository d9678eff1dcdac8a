// Files by id, their names, streams and backup form.
#include "winemu/files/file_by_id.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "winemu/base/utf_codec.h"
#include "winemu/files/access_time.h"
#include "winemu/files/file_set_information.h"
#include "winemu/files/internal/file_object.h"
#include "winemu/files/volumes/volume_snapshots.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/security/security_store.h"

namespace winemu {
namespace {

using file_internal::Fail;
using file_internal::FileObject;
using file_internal::FileOf;

// The explicit length keeps zero bytes inside the id, so the key is always 16 bytes and equals the
// raw ids that IndexOf cuts from the index file.
std::string IdKey(const uint8_t id[16]) {
  return std::string(reinterpret_cast<const char*>(id), 16);
}

// Asks the kernel for the name the open object has now, so a rename since the open is followed.
// Empty when the link can't be read. For an unlinked object the text carries a suffix, so callers
// test the result with Deleted before they use it as a name.
std::string CurrentPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  std::string out(4096, '\0');
  const ssize_t n = readlink(link, out.data(), out.size());
  if (n <= 0) return std::string();
  // readlink writes no terminating zero; its return value is the only length.
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Deleted(const std::string& path) {
  constexpr std::string_view kDeleted = " (deleted)";
  return path.size() >= kDeleted.size() &&
         path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
}

// A plain prefix is not enough, the match must end at a path component: root "/a/b" holds "/a/b"
// and "/a/b/c" but not "/a/bc".
bool Under(const std::string& path, const std::string& root) {
  // "/" already ends in the separator, so the boundary test below would look one character too far
  // and refuse "/x".
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

// The root of the side a Linux path lies on: a snapshot's copy, or the
// directory of the volume that holds it (the longest root).
struct Side {
  std::string root;
  bool snapshot = false;
  WString device;  // the snapshot's device object
  // Set for a live volume only; it stays 0 for a snapshot, whose names start with `device`
  // instead.
  char letter = 0;
};

// Fills `side` and returns true when the path belongs to a listed snapshot or volume. The snapshot
// store is tested first and never falls through to the volumes, so a path in the store without a
// record is on no side at all.
bool SideOf(const std::string& path, Side* side) {
  if (IsInShadowCopy(path)) {
    for (const ShadowCopyRecord& r : ListShadowCopies()) {
      if (Under(path, r.linux_dir)) {
        side->root = r.linux_dir;
        side->snapshot = true;
        side->device = r.device_object;
        return true;
      }
    }
    return false;
  }
  const Volume* best = nullptr;
  // `best` points into this vector, so the list has to stay alive until the root and letter are
  // copied out.
  const std::vector<Volume> volumes = ListVolumes();
  for (const Volume& v : volumes) {
    // With the roots "/" and "/mnt/d", the path "/mnt/d/x" lies under both; the longer root wins,
    // so a volume mounted inside another gets its own files.
    if (Under(path, v.linux_root) && (!best || v.linux_root.size() > best->linux_root.size())) {
      best = &v;
    }
  }
  if (!best) return false;
  side->root = best->linux_root;
  side->letter = best->letter;
  return true;
}

// "dir/.tarnvik-streams/name:stream" as "dir/name:stream".
std::string StreamFoldedPath(const std::string& path) {
  const std::string marker = std::string("/") + file_internal::kStreamDirName + "/";
  const size_t at = path.rfind(marker);
  if (at == std::string::npos) return path;
  return path.substr(0, at) + "/" + path.substr(at + marker.size());
}

// Needs a path for which Under(path, side.root) holds, as the root is cut off by length alone.
// With root "/mnt/d", "/mnt/d/a/b" becomes "\a\b" and the root itself "\". For root "/" nothing is
// cut, because its slash is the leading separator.
WString RelativeOf(const Side& side, const std::string& path) {
  std::string rest = side.root == "/" ? path : path.substr(side.root.size());
  if (rest.empty()) rest = "/";
  std::replace(rest.begin(), rest.end(), '/', '\\');
  return Utf8ToUtf16(rest);
}

// Builds the name OpenFileById passes to CreateFileW: "D:\a\b" on a live volume, the device path
// followed by "\a\b" in a snapshot.
WString WindowsNameOf(const Side& side, const std::string& path) {
  if (side.snapshot) return side.device + RelativeOf(side, path);
  WString out;
  out.push_back(static_cast<char16_t>(side.letter));
  out.push_back(u':');
  return out + RelativeOf(side, path);
}

// ---- The index of a snapshot ------------------------------------------------

struct SnapshotIndex {
  // Modification time of the ids file in nanoseconds; IndexOf compares it to tell whether a cached
  // index is still current.
  int64_t mtime = 0;
  // A file with several hard links has one id and several paths here. An empty path stands for the
  // root of the copy.
  std::unordered_map<std::string, std::vector<std::string>> paths;  // id -> relative paths
  // The way back from an open handle: GetFileNamesByHandle has only the device and inode of the
  // copy and needs the id to look up `paths`.
  std::map<std::pair<dev_t, ino_t>, std::string> idOfCopy;          // copy object -> id
};

// Loads `root`.ids, a run of records made of a 16-byte id, a 4-byte path length and the path, and
// caches the result per root. Returns null when there is no such file. The shared pointer keeps an
// index usable for its caller even after a newer one replaces it in the cache.
std::shared_ptr<const SnapshotIndex> IndexOf(const std::string& root) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<const SnapshotIndex>> cache;
  struct stat st {};
  if (stat((root + ".ids").c_str(), &st) != 0) return nullptr;
  const int64_t mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  std::lock_guard<std::mutex> hold(lock);
  auto it = cache.find(root);
  if (it != cache.end() && it->second->mtime == mtime) return it->second;
  std::ifstream in(root + ".ids", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto index = std::make_shared<SnapshotIndex>();
  index->mtime = mtime;
  // A record with a 5-byte path takes 16 + 4 + 5 = 25 bytes, so the next starts 25 further on.
  // Fewer than 20 bytes left can't hold another record.
  for (size_t at = 0; at + 20 <= bytes.size();) {
    const std::string id = bytes.substr(at, 16);
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 16, 4);
    // A record whose path would run past the end of the file stops the parse; the records before
    // it are kept.
    if (at + 20 + size > bytes.size()) break;
    const std::string relative = bytes.substr(at + 20, size);
    at += 20 + size;
    index->paths[id].push_back(relative);
    struct stat copy {};
    const std::string full = relative.empty() ? root : root + "/" + relative;
    // lstat, so that a symbolic link is entered as itself and not as its target. A path that can't
    // be examined stays in `paths` but gets no way back.
    if (lstat(full.c_str(), &copy) == 0) index->idOfCopy[{copy.st_dev, copy.st_ino}] = id;
  }
  cache[root] = index;
  return index;
}

std::string FullPath(const std::string& root, const std::string& relative) {
  return relative.empty() ? root : root + "/" + relative;
}

// ---- Names of live files with several links -----------------------------------

// Per volume root: the names of every file with more than one link, found
// once by a walk of the tree.
const std::map<std::string, std::set<std::string>>& LinkScan(const std::string& root) {
  static std::mutex lock;
  static std::map<std::string, std::map<std::string, std::set<std::string>>> scans;
  // Held for the whole walk, so a second caller waits for the finished result instead of seeing a
  // half-filled entry or walking the tree again.
  std::lock_guard<std::mutex> hold(lock);
  auto it = scans.find(root);
  if (it != scans.end()) return it->second;
  std::map<std::string, std::set<std::string>>& out = scans[root];
  // A list of pending directories in place of recursion, so a deep tree does not use up the call
  // stack.
  std::vector<std::string> todo{root};
  while (!todo.empty()) {
    const std::string dir = todo.back();
    todo.pop_back();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    while (struct dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // Alternate streams are stored as ordinary files in this directory; their paths are not
      // names of a file.
      if (name == "." || name == ".." || name == file_internal::kStreamDirName) continue;
      const std::string full = dir + "/" + name;
      if (dir == root && name == "System Volume Information") continue;
      struct stat st {};
      // lstat does not follow symbolic links, so the walk can't be led into a loop or out of the
      // tree by one.
      if (lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        todo.push_back(full);
      } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        uint8_t id[16];
        // Keyed by the journal id, the same key GetFileNamesByHandle derives from its open
        // descriptor.
        if (ChangeJournalFileIdAt(AT_FDCWD, full.c_str(), 0, id)) out[IdKey(id)].insert(full);
      }
    }
    closedir(d);
  }
  return out;
}

// The names the running journal of `letter` recorded for `id`: the parent
// and name of its create, link and rename records.
std::vector<std::string> JournalNames(char letter, int mount_fd, const uint8_t id[16]) {
  // The result may hold outdated names, such as the old name of a file renamed later, and
  // duplicates. The caller has to check each one against the file. Without a journal to query it
  // is empty.
  std::vector<std::string> out;
  USN_JOURNAL_DATA_V1 data;
  DWORD got = 0;
  if (!ChangeJournalControl(letter, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, sizeof(data),
                            &got)) {
    return out;
  }
  READ_USN_JOURNAL_DATA_V1 request;
  // Starts at the oldest record the journal still holds and reads forward from there.
  request.StartUsn = data.FirstUsn;
  request.ReasonMask =
      USN_REASON_FILE_CREATE | USN_REASON_HARD_LINK_CHANGE | USN_REASON_RENAME_NEW_NAME;
  request.UsnJournalID = data.UsnJournalID;
  // Version 3 records carry 128-bit ids, which the comparison with the 16 bytes of `id` depends
  // on.
  request.MinMajorVersion = 3;
  request.MaxMajorVersion = 3;
  std::vector<uint8_t> buffer(1 << 16);
  std::set<std::string> parents;
  for (int reads = 0; reads < 100000; ++reads) {
    if (!ChangeJournalControl(letter, FSCTL_READ_USN_JOURNAL, &request, sizeof(request),
                              buffer.data(), static_cast<DWORD>(buffer.size()), &got) ||
        got < 8) {
      break;
    }
    USN next = 0;
    // The output starts with the 8-byte position to continue from; the records follow it, hence
    // the start at 8 below.
    std::memcpy(&next, buffer.data(), 8);
    for (size_t at = 8; at + offsetof(USN_RECORD_V3, FileName) <= got;) {
      USN_RECORD_V3 record;
      // Only the fixed part is copied, into a properly aligned local; the name has a variable
      // length and is taken from the buffer separately.
      std::memcpy(&record, buffer.data() + at, offsetof(USN_RECORD_V3, FileName));
      // A length of 0 would keep `at` in place forever, and one beyond `got` would read past the
      // returned data.
      if (record.RecordLength == 0 || at + record.RecordLength > got) break;
      if (std::memcmp(record.FileReferenceNumber, id, 16) == 0 &&
          record.FileNameOffset + record.FileNameLength <= record.RecordLength) {
        std::u16string name(record.FileNameLength / 2, u'\0');
        std::memcpy(name.data(), buffer.data() + at + record.FileNameOffset, record.FileNameLength);
        // The record names the parent by id, not by path. Opening it gives the directory's present
        // path, so the name still comes out right when a directory above was renamed after the
        // record was written.
        const int parent = OpenByChangeJournalFileId(mount_fd, record.ParentFileReferenceNumber,
                                                     O_PATH | O_CLOEXEC);
        if (parent >= 0) {
          const std::string dir = CurrentPath(parent);
          close(parent);
          if (!dir.empty() && !Deleted(dir)) out.push_back(dir + "/" + Utf16ToUtf8(name));
        }
      }
      at += record.RecordLength;
    }
    // No progress means the end of the journal was reached; without this test the same position
    // would be read again until the count runs out.
    if (next <= request.StartUsn) break;
    request.StartUsn = next;
  }
  return out;
}

// ---- Backup contexts --------------------------------------------------------------

struct Frame {
  std::vector<uint8_t> header;
  int fd = -1;  // the payload's file, owned unless it is the handle's
  bool owned = false;
  // Payload held in memory, used when `fd` is negative.
  std::string inline_payload;
  // Payload size as written in the header. It is fixed when the context is built, and BackupRead
  // delivers exactly this many bytes or fails.
  uint64_t size = 0;
};

// The state of one backup between calls of BackupRead, kept behind the caller's `*context`.
// `frame` and `offset` are the position; `offset` starts at 0 again with each frame.
struct ReadContext {
  std::vector<Frame> frames;
  size_t frame = 0;
  uint64_t offset = 0;  // within header + payload of the frame
  // The data frame borrows the handle's descriptor and must leave it open. Frame has no destructor
  // of its own, so frames can be moved within the vector without closing anything.
  ~ReadContext() {
    for (Frame& f : frames) {
      if (f.owned && f.fd >= 0) close(f.fd);
    }
  }
};

// Layout: stream id at 0, attributes at 4, size at 8, name size in bytes at 16, name from 20 on.
// The name ":a:$DATA" has 8 units or 16 bytes, which makes a header of 36 bytes.
std::vector<uint8_t> FrameHeader(DWORD stream_id, uint64_t size, const std::u16string& name) {
  std::vector<uint8_t> out(kBackupFrameHeaderBytes + name.size() * 2);
  const DWORD attributes = 0;
  const DWORD name_bytes = static_cast<DWORD>(name.size() * 2);
  std::memcpy(out.data(), &stream_id, 4);
  std::memcpy(out.data() + 4, &attributes, 4);
  std::memcpy(out.data() + 8, &size, 8);
  std::memcpy(out.data() + 16, &name_bytes, 4);
  if (!name.empty()) std::memcpy(out.data() + 20, name.data(), name_bytes);
  return out;
}

// "/proc/self/fd/N": the object of a descriptor by name, which calls that
// need a path take also for a descriptor opened for its path only.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string StoredDescriptor(int fd) {
  // 65536 bytes is the Linux limit for the value of an extended attribute, so the value fits in
  // one call.
  std::string value(65536, '\0');
  const ssize_t n =
      getxattr(FdPath(fd).c_str(), kSecurityAttributeName, value.data(), value.size());
  if (n <= 0) return std::string();
  value.resize(static_cast<size_t>(n));
  return value;
}

// Lays out the whole backup before the first byte is delivered: data, streams, then security.
// Headers and sizes are settled here, while file payloads are read later by BackupRead through the
// descriptors kept open in the frames.
bool BuildReadContext(const FileObject& f, bool process_security, ReadContext* context) {
  struct stat st {};
  if (fstat(f.fd, &st) != 0) return file_internal::FailErrno(errno);
  const std::string path = CurrentPath(f.fd);
  if (S_ISREG(st.st_mode)) {
    Frame data;
    data.size = static_cast<uint64_t>(st.st_size);
    data.header = FrameHeader(BACKUP_DATA, data.size, u"");
    data.fd = f.fd;
    context->frames.push_back(std::move(data));
  }
  // Streams are found through the file's name, so an object that no longer has one gets no stream
  // frames.
  if (!path.empty() && !Deleted(path)) {
    std::vector<std::string> streams = file_internal::StreamsOf(path);
    // Sorting gives the frames a fixed order that does not depend on how the directory is listed.
    std::sort(streams.begin(), streams.end());
    const size_t prefix = file_internal::StreamPrefixOf(path).size();
    for (const std::string& s : streams) {
      const int fd = OpenKeepingAccessTime(s.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat ss {};
      if (fd < 0) continue;
      if (fstat(fd, &ss) != 0) {
        close(fd);
        continue;
      }
      Frame stream;
      stream.fd = fd;
      stream.owned = true;
      stream.size = static_cast<uint64_t>(ss.st_size);
      stream.header = FrameHeader(BACKUP_ALTERNATE_DATA, stream.size,
                                  u":" + Utf8ToUtf16(s.substr(prefix)) + u":$DATA");
      context->frames.push_back(std::move(stream));
    }
  }
  if (process_security) {
    Frame security;
    security.inline_payload = StoredDescriptor(f.fd);
    security.size = security.inline_payload.size();
    security.header = FrameHeader(BACKUP_SECURITY_DATA, security.size, u"");
    context->frames.push_back(std::move(security));
  }
  return true;
}

struct WriteContext {
  std::vector<uint8_t> header;  // the header being gathered
  bool in_payload = false;
  DWORD stream_id = 0;
  uint64_t remaining = 0;
  uint64_t written = 0;
  int fd = -1;  // a stream's file, owned
  // Gathered over as many calls as it takes, because the attribute can only be set as a whole in
  // EndFrame.
  std::string security;
  ~WriteContext() {
    if (fd >= 0) close(fd);
  }
};

// Completes the frame whose payload has arrived: closes a stream's file, stores a gathered
// descriptor, then resets the state so that the next bytes are taken as a header.
bool EndFrame(const FileObject& f, bool process_security, WriteContext* w) {
  if (w->fd >= 0) {
    close(w->fd);
    w->fd = -1;
  }
  if (w->stream_id == BACKUP_SECURITY_DATA && process_security) {
    const int done = w->security.empty() ? removexattr(FdPath(f.fd).c_str(), kSecurityAttributeName)
                                         : setxattr(FdPath(f.fd).c_str(), kSecurityAttributeName,
                                                    w->security.data(), w->security.size(), 0);
    // Removing an attribute that isn't there gives ENODATA; the wanted state is already reached,
    // so that is no failure.
    if (done != 0 && !(w->security.empty() && errno == ENODATA)) {
      return file_internal::FailErrno(errno);
    }
  }
  w->in_payload = false;
  w->header.clear();
  w->security.clear();
  return true;
}

// Runs once per frame, when the header with its name is complete, and prepares the target. Ids
// other than data and alternate data need no preparation here; BackupWrite gathers or skips their
// payload.
bool BeginFrame(const FileObject& f, WriteContext* w) {
  uint64_t size = 0;
  DWORD name_bytes = 0;
  std::memcpy(&w->stream_id, w->header.data(), 4);
  std::memcpy(&size, w->header.data() + 8, 8);
  std::memcpy(&name_bytes, w->header.data() + 16, 4);
  w->remaining = size;
  w->written = 0;
  w->in_payload = true;
  if (w->stream_id == BACKUP_DATA) {
    // Emptied first, so that old contents longer than the new ones leave no tail behind.
    if (ftruncate(f.fd, 0) != 0) return file_internal::FailErrno(errno);
  } else if (w->stream_id == BACKUP_ALTERNATE_DATA) {
    std::u16string name(name_bytes / 2, u'\0');
    std::memcpy(name.data(), w->header.data() + kBackupFrameHeaderBytes, name_bytes);
    // ":name:$DATA" -> "name"
    if (!name.empty() && name[0] == u':') name.erase(0, 1);
    // For ":a:$DATA" the leading colon is gone by now, leaving "a:$DATA"; cutting at the next
    // colon leaves "a".
    const size_t colon = name.find(u':');
    if (colon != std::u16string::npos) name.resize(colon);
    const std::string utf8 = Utf16ToUtf8(name);
    // The name becomes the last part of a path, and a slash in it would lead to another directory.
    if (utf8.empty() || utf8.find('/') != std::string::npos) return Fail(ERROR_INVALID_DATA);
    const std::string main = CurrentPath(f.fd);
    if (main.empty() || Deleted(main)) return Fail(ERROR_FILE_NOT_FOUND);
    // The result is not needed: the directory often exists already, and if it is missing the open
    // below fails and reports it.
    mkdir(file_internal::StreamDirOf(main).c_str(), 0777);
    // An existing stream is emptied and reused, and O_NOFOLLOW refuses a symbolic link in its
    // place.
    w->fd = open((file_internal::StreamPrefixOf(main) + utf8).c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (w->fd < 0) return file_internal::FailErrno(errno);
  }
  return true;
}

}  // namespace

// Turns the id into a path on the side of `volume_hint`, opens that path by its Windows name
// through CreateFileW, then checks that the handle leads to the very object the id meant.
HANDLE OpenFileById(HANDLE volume_hint, const FILE_ID_DESCRIPTOR* id, DWORD desired_access,
                    DWORD share_mode, const void* security_attributes, DWORD flags) {
  const auto hint = FileOf(volume_hint);
  if (!hint) return INVALID_HANDLE_VALUE;
  if (id == nullptr || id->dwSize != sizeof(FILE_ID_DESCRIPTOR) ||
      (id->Type != FileIdType && id->Type != ExtendedFileIdType)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  uint8_t key[16] = {};
  // A 64-bit id fills the first 8 bytes and the rest stay 0, so it finds the object whose 128-bit
  // id has zeros there.
  std::memcpy(key, id->FileId, id->Type == FileIdType ? 8 : 16);
  Side side;
  const std::string hint_path = CurrentPath(hint->fd);
  if (!SideOf(hint_path, &side)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string path;
  struct stat expected {};
  if (side.snapshot) {
    const auto index = IndexOf(side.root);
    auto it = index ? index->paths.find(IdKey(key)) : decltype(index->paths.end()){};
    if (!index || it == index->paths.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    // Every path listed under the id names the same file, so the first will do.
    path = FullPath(side.root, it->second.front());
    if (lstat(path.c_str(), &expected) != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
  } else {
    // O_PATH is enough to learn the name and inode; the access the caller asked for is left to
    // CreateFileW.
    const int fd = OpenByChangeJournalFileId(hint->fd, key, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    path = CurrentPath(fd);
    // Device and inode are noted before the descriptor is closed, for the comparison after the
    // open by name.
    const bool stat_ok = fstat(fd, &expected) == 0;
    close(fd);
    // Only an object that still has a name on this volume, outside the
    // snapshot store, is this volume's.
    if (!stat_ok || path.empty() || Deleted(path) || !Under(path, side.root) ||
        IsInShadowCopy(path)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
  }
  const WString name = WindowsNameOf(side, path);
  HANDLE out = CreateFileW(name.c_str(), desired_access, share_mode, security_attributes,
                           OPEN_EXISTING, flags, nullptr);
  if (out == INVALID_HANDLE_VALUE) return out;
  // The name may have been given to another object meanwhile.
  const auto opened = FileOf(out);
  struct stat now {};
  if (!opened || fstat(opened->fd, &now) != 0 || now.st_dev != expected.st_dev ||
      now.st_ino != expected.st_ino) {
    CloseHandle(out);
    // Set after CloseHandle, so that closing can't replace the error the caller is to see.
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return out;
}

bool GetVolumeRelativePathByHandle(HANDLE file, WString* path) {
  const auto f = FileOf(file);
  if (!f) return false;
  const std::string current = CurrentPath(f->fd);
  Side side;
  if (current.empty() || Deleted(current) || !SideOf(current, &side)) {
    return Fail(ERROR_PATH_NOT_FOUND);
  }
  *path = RelativeOf(side, StreamFoldedPath(current));
  return true;
}

// Gathers candidate names from the index, or from the scan and the journal, adds the current path,
// and keeps those that lead to the open object now.
bool GetFileNamesByHandle(HANDLE file, std::vector<WString>* names) {
  const auto f = FileOf(file);
  if (!f) return false;
  names->clear();
  struct stat st {};
  if (fstat(f->fd, &st) != 0) return file_internal::FailErrno(errno);
  const std::string current = CurrentPath(f->fd);
  Side side;
  if (current.empty() || Deleted(current) || !SideOf(current, &side)) {
    return Fail(ERROR_PATH_NOT_FOUND);
  }
  std::set<std::string> found;
  if (side.snapshot) {
    const auto index = IndexOf(side.root);
    auto id =
        index ? index->idOfCopy.find({st.st_dev, st.st_ino}) : decltype(index->idOfCopy.end()){};
    if (index && id != index->idOfCopy.end()) {
      // at() finds its entry, because IndexOf adds an id to `paths` before it enters it in
      // `idOfCopy`.
      for (const std::string& r : index->paths.at(id->second)) found.insert(FullPath(side.root, r));
    }
  } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    uint8_t key[16];
    if (ChangeJournalFileIdAt(f->fd, "", AT_EMPTY_PATH, key)) {
      const auto& scan = LinkScan(side.root);
      auto it = scan.find(IdKey(key));
      if (it != scan.end()) found.insert(it->second.begin(), it->second.end());
      // Opening an object by file handle needs a descriptor on the same file system; the volume's
      // root serves for the parent lookups in JournalNames.
      const int mount = open(side.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (mount >= 0) {
        for (std::string& n : JournalNames(side.letter, mount, key)) found.insert(std::move(n));
        close(mount);
      }
    }
  }
  found.insert(current);
  // A set of the converted names gives the sorted order and drops duplicates.
  std::set<WString> out;
  for (const std::string& candidate : found) {
    struct stat now {};
    // The scan and the journal can both be out of date. A name that is gone, or that now belongs
    // to another file, fails the comparison of device and inode and is dropped.
    if (!Under(candidate, side.root) || lstat(candidate.c_str(), &now) != 0 ||
        now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      continue;
    }
    out.insert(RelativeOf(side, candidate));
  }
  names->assign(out.begin(), out.end());
  return true;
}

bool GetFileStreamNamesByHandle(HANDLE file, std::vector<WString>* names) {
  const auto f = FileOf(file);
  if (!f) return false;
  names->clear();
  struct stat st {};
  if (fstat(f->fd, &st) != 0) return file_internal::FailErrno(errno);
  const std::string current = CurrentPath(f->fd);
  if (S_ISREG(st.st_mode)) names->push_back(u"::$DATA");
  if (!current.empty() && !Deleted(current)) {
    std::vector<std::string> streams = file_internal::StreamsOf(current);
    std::sort(streams.begin(), streams.end());
    const size_t prefix = file_internal::StreamPrefixOf(current).size();
    for (const std::string& s : streams) {
      names->push_back(u":" + Utf8ToUtf16(s.substr(prefix)) + u":$DATA");
    }
  }
  // A regular file has at least its data entry, so this is reached for other objects, such as a
  // directory, without streams.
  if (names->empty()) return Fail(ERROR_HANDLE_EOF);
  return true;
}

bool CreateHardLinkByHandle(HANDLE file, WStringView new_path) {
  const auto f = FileOf(file);
  if (!f) return false;
  file_internal::LinuxName target;
  const NTSTATUS resolved = file_internal::ResolveName(new_path, &target);
  if (resolved != STATUS_SUCCESS || target.is_stream) return Fail(ERROR_INVALID_NAME);
  if (IsInShadowCopy(target.path)) return Fail(ERROR_WRITE_PROTECT);
  // The source is a link in /proc, and AT_SYMLINK_FOLLOW makes linkat go through it to the open
  // object instead of linking the /proc entry itself. linkat never replaces an existing target but
  // fails with EEXIST.
  if (linkat(AT_FDCWD, FdPath(f->fd).c_str(), AT_FDCWD, target.path.c_str(), AT_SYMLINK_FOLLOW) !=
      0) {
    return errno == EEXIST ? Fail(ERROR_ALREADY_EXISTS) : file_internal::FailErrno(errno);
  }
  return true;
}

bool GetFileJournalIdByHandle(HANDLE file, uint8_t id[16]) {
  const auto f = FileOf(file);
  if (!f) return false;
  if (!ChangeJournalFileIdAt(f->fd, "", AT_EMPTY_PATH, id)) return file_internal::FailErrno(errno);
  return true;
}

// Continues from the position in the context and fills the buffer across frame borders. A 5-byte
// file without streams or security makes 25 bytes; with a 16-byte buffer the calls return 16, then
// 9 (4 of header, 5 of data), then 0.
bool BackupRead(HANDLE file, uint8_t* buffer, DWORD bytes_to_read, DWORD* bytes_read, bool abort,
                bool process_security, void** context) {
  if (context == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Tested before the handle, so a context can be freed even when the file is already closed. A
  // null context is fine here.
  if (abort) {
    delete static_cast<ReadContext*>(*context);
    *context = nullptr;
    return true;
  }
  const auto f = FileOf(file);
  if (!f) return false;
  if (!f->readable && !f->directory) return Fail(ERROR_ACCESS_DENIED);
  auto* c = static_cast<ReadContext*>(*context);
  if (c == nullptr) {
    // Held by a unique_ptr until it is complete; if building fails, the descriptors opened so far
    // are closed and `*context` stays null.
    auto fresh = std::make_unique<ReadContext>();
    if (!BuildReadContext(*f, process_security, fresh.get())) return false;
    c = fresh.release();
    *context = c;
  }
  DWORD done = 0;
  while (done < bytes_to_read && c->frame < c->frames.size()) {
    Frame& frame = c->frames[c->frame];
    const uint64_t header = frame.header.size();
    if (c->offset < header) {
      const size_t n = std::min<uint64_t>(header - c->offset, bytes_to_read - done);
      std::memcpy(buffer + done, frame.header.data() + c->offset, n);
      done += static_cast<DWORD>(n);
      c->offset += n;
      continue;
    }
    const uint64_t at = c->offset - header;
    // Also passes over a frame without payload, such as that of an empty file.
    if (at >= frame.size) {
      ++c->frame;
      c->offset = 0;
      continue;
    }
    const size_t want = std::min<uint64_t>(frame.size - at, bytes_to_read - done);
    if (frame.fd < 0) {
      std::memcpy(buffer + done, frame.inline_payload.data() + at, want);
      done += static_cast<DWORD>(want);
      c->offset += want;
      continue;
    }
    // Reads at an explicit offset, so the position of the caller's handle is neither used nor
    // moved.
    const ssize_t n = pread(frame.fd, buffer + done, want, static_cast<off_t>(at));
    if (n < 0) return file_internal::FailErrno(errno);
    // The header with the full size has already been handed out, so a shorter payload would make
    // the reader take the next header for data; the call fails instead.
    if (n == 0) {  // the file shrank since its size was read: its frame ends short
      return Fail(ERROR_READ_FAULT);
    }
    done += static_cast<DWORD>(n);
    c->offset += static_cast<uint64_t>(n);
  }
  *bytes_read = done;
  return true;
}

// Takes the stream in pieces of any size: a header, name or payload may be split between calls,
// and the context remembers how far it got.
bool BackupWrite(HANDLE file, const uint8_t* buffer, DWORD bytes_to_write, DWORD* bytes_written,
                 bool abort, bool process_security, void** context) {
  if (context == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (abort) {
    delete static_cast<WriteContext*>(*context);
    *context = nullptr;
    return true;
  }
  const auto f = FileOf(file);
  if (!f) return false;
  if (!f->writable && !f->directory) return Fail(ERROR_ACCESS_DENIED);
  auto* w = static_cast<WriteContext*>(*context);
  if (w == nullptr) {
    w = new WriteContext;
    *context = w;
  }
  DWORD done = 0;
  while (done < bytes_to_write) {
    if (!w->in_payload) {
      // The header is gathered in two steps. The first 20 bytes tell the length of the name, which
      // then raises the need: for ":a:$DATA" from 20 to 36.
      size_t need = kBackupFrameHeaderBytes;
      if (w->header.size() >= kBackupFrameHeaderBytes) {
        DWORD name_bytes = 0;
        std::memcpy(&name_bytes, w->header.data() + 16, 4);
        // The length comes from the input; the limit keeps it from making the header grow without
        // bound.
        if (name_bytes > 65536) return Fail(ERROR_INVALID_DATA);
        need += name_bytes;
      }
      if (w->header.size() < need) {
        const size_t n = std::min<size_t>(need - w->header.size(), bytes_to_write - done);
        w->header.insert(w->header.end(), buffer + done, buffer + done + n);
        done += static_cast<DWORD>(n);
        continue;
      }
      if (!BeginFrame(*f, w)) return false;
    }
    if (w->remaining == 0) {
      if (!EndFrame(*f, process_security, w)) return false;
      continue;
    }
    const size_t n = std::min<uint64_t>(w->remaining, bytes_to_write - done);
    if (w->stream_id == BACKUP_DATA || w->stream_id == BACKUP_ALTERNATE_DATA) {
      const int fd = w->stream_id == BACKUP_DATA ? f->fd : w->fd;
      // Writes at the frame's own offset, leaving the handle's position alone. A short write
      // advances the counters by what was written and the loop brings the rest.
      const ssize_t put = pwrite(fd, buffer + done, n, static_cast<off_t>(w->written));
      if (put < 0) return file_internal::FailErrno(errno);
      w->written += static_cast<uint64_t>(put);
      w->remaining -= static_cast<uint64_t>(put);
      done += static_cast<DWORD>(put);
    } else {
      // The payload of an unknown stream id is counted off but dropped, which keeps the following
      // frames aligned.
      if (w->stream_id == BACKUP_SECURITY_DATA) {
        w->security.append(reinterpret_cast<const char*>(buffer + done), n);
      }
      w->remaining -= n;
      done += static_cast<DWORD>(n);
    }
  }
  // A payload that ends exactly with the buffer is completed now, because the next call may be the
  // one that aborts and would throw a gathered descriptor away.
  if (w->in_payload && w->remaining == 0 && !EndFrame(*f, process_security, w)) return false;
  *bytes_written = done;
  return true;
}

bool SetFileBasicInfoByHandle(HANDLE file, const FILE_BASIC_INFO& info) {
  const auto f = FileOf(file);
  if (!f) return false;
  if ((f->access & FILE_WRITE_ATTRIBUTES) == 0) return Fail(ERROR_ACCESS_DENIED);
  // Attribute bits are written before the times, so the explicit times set below are the last
  // word.
  if (info.FileAttributes != 0 &&
      !SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof(info))) {
    return false;
  }
  // The distance between the Windows epoch of 1601 and the Unix epoch of 1970, in units of 100 ns.
  constexpr int64_t kEpochDelta = 116444736000000000LL;
  auto spec = [&](int64_t value) {
    struct timespec ts {};
    if (value == 0) {
      // UTIME_OMIT makes utimensat leave this one time unchanged while it sets the other.
      ts.tv_nsec = UTIME_OMIT;
      return ts;
    }
    const int64_t since = value - kEpochDelta;
    ts.tv_sec = since / 10000000;
    ts.tv_nsec = (since % 10000000) * 100;
    // Division rounds toward zero, so times before 1970 need a borrow: half a second before gives
    // 0 s and -500000000 ns, which becomes -1 s and 500000000 ns as timespec requires.
    if (ts.tv_nsec < 0) {
      ts.tv_nsec += 1000000000;
      --ts.tv_sec;
    }
    return ts;
  };
  const struct timespec times[2] = {spec(info.LastAccessTime), spec(info.LastWriteTime)};
  // Goes through the /proc link, which is followed as no flag forbids it, so this works for a
  // descriptor opened for its path only, where futimens would fail.
  if (utimensat(AT_FDCWD, FdPath(f->fd).c_str(), times, 0) != 0) {
    return file_internal::FailErrno(errno);
  }
  return true;
}

}  // namespace winemu
