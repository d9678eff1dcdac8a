// The change journal of a volume, kept from a fanotify watch.
//
// The watch sees every event of the file system, most of them of other
// directories, so its cost is kept per burst rather than per event: after
// the first event of a burst it lets the rest gather for a moment
// (kGatherMs; a sync or a stop cuts the wait) and reads them in large
// reads; an event whose directory is not the volume's is dropped on one
// lookup in a reused key; a record takes no allocation of its own (its name
// lies in one arena, the ids of known files in an open-addressing table).
#include "winemu/files/volumes/change_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

constexpr char kStreamsDir[] = ".tarnvik-streams";
constexpr char kSnapshotStore[] = "System Volume Information";
constexpr uint64_t kWatchMask = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO |
                                FAN_MODIFY | FAN_ATTRIB | FAN_CLOSE_WRITE | FAN_ONDIR;
constexpr size_t kV3Fixed = offsetof(USN_RECORD_V3, FileName);
constexpr size_t kV2Fixed = offsetof(USN_RECORD_V2, FileName);
// The watch's read buffer, and how long events gather after the first one
// of a burst before they are read (a sync does not wait for it).
constexpr size_t kReadBufferBytes = 1 << 20;
constexpr int kGatherMs = 25;
// How long a query waits for the watch to take in what is queued.
constexpr uint32_t kQuerySyncMs = 1000;

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

// One journal record as kept: the ids as the record carries them, the name
// (UTF-16) a span of the journal's name arena, so that a record costs no
// allocation of its own.
struct Record {
  USN usn = 0;
  uint8_t id[16] = {};
  uint8_t parent[16] = {};
  uint32_t reason = 0;
  uint32_t attributes = 0;
  int64_t time = 0;
  uint32_t name_at = 0;      // first char16_t in the arena
  uint32_t name_length = 0;  // in char16_t
};

size_t AlignedV3Length(size_t name_bytes) { return (kV3Fixed + name_bytes + 7) & ~size_t{7}; }
size_t AlignedV2Length(size_t name_bytes) { return (kV2Fixed + name_bytes + 7) & ~size_t{7}; }

// A kernel file handle, kept as its type and bytes.
struct HandleKey {
  std::string bytes;  // 4-byte type, then f_handle
  bool operator==(const HandleKey&) const = default;
};
struct HandleKeyHash {
  size_t operator()(const HandleKey& key) const { return std::hash<std::string>()(key.bytes); }
};

HandleKey KeyOf(const file_handle& handle) {
  HandleKey key;
  key.bytes.resize(4 + handle.handle_bytes);
  std::memcpy(key.bytes.data(), &handle.handle_type, 4);
  std::memcpy(key.bytes.data() + 4, handle.f_handle, handle.handle_bytes);
  return key;
}

// The 128-bit id of a handle: inode, then generation. The common layouts
// (32-bit inode and generation; 64-bit inode and 32-bit generation) are
// decoded; any other handle gives its first 16 bytes.
void IdOf(const file_handle& handle, uint8_t id[16]) {
  std::memset(id, 0, 16);
  const unsigned char* b = handle.f_handle;
  const int type = handle.handle_type;
  if ((type == 1 || type == 2) && handle.handle_bytes >= 8) {
    uint32_t ino = 0, gen = 0;
    std::memcpy(&ino, b, 4);
    std::memcpy(&gen, b + 4, 4);
    const uint64_t ino64 = ino, gen64 = gen;
    std::memcpy(id, &ino64, 8);
    std::memcpy(id + 8, &gen64, 8);
  } else if ((type == 0x81 || type == 0x82) && handle.handle_bytes >= 12) {
    uint64_t ino = 0;
    uint32_t gen = 0;
    std::memcpy(&ino, b, 8);
    std::memcpy(&gen, b + 8, 4);
    const uint64_t gen64 = gen;
    std::memcpy(id, &ino, 8);
    std::memcpy(id + 8, &gen64, 8);
  } else {
    std::memcpy(id, b, std::min<size_t>(16, handle.handle_bytes));
  }
}

struct HandleBuffer {
  file_handle header;
  unsigned char room[MAX_HANDLE_SZ];
};

bool HandleAt(int dir_fd, const char* name, HandleBuffer* out, int flags) {
  out->header.handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  return name_to_handle_at(dir_fd, name, &out->header, &mount_id, flags) == 0;
}

// A known directory: whether it holds streams, and (then) the directory of
// the files they belong to.
struct KnownDir {
  bool streams = false;
  HandleKey owner;
};

// The 128-bit ids of the files a volume holds or held: an open-addressing
// table of the ids themselves, so that noting a file allocates nothing but
// the table's doubling. The all-zero id is kept beside the table.
class IdSet {
 public:
  // false when the id was in the set already.
  bool Insert(const uint8_t id[16]) {
    Id key;
    std::memcpy(&key, id, 16);
    if (key.lo == 0 && key.hi == 0) {
      const bool fresh = !has_zero_;
      has_zero_ = true;
      return fresh;
    }
    if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
    if (!Place(key)) return false;
    ++count_;
    return true;
  }

 private:
  struct Id {
    uint64_t lo = 0;
    uint64_t hi = 0;
  };
  static size_t Mix(const Id& id) {
    uint64_t h = id.lo * 0x9E3779B97F4A7C15ull ^ (id.hi + 0x632BE59BD9B4E019ull);
    h ^= h >> 29;
    return static_cast<size_t>(h * 0xBF58476D1CE4E5B9ull);
  }
  // false when the id is there already.
  bool Place(const Id& id) {
    const size_t mask = slots_.size() - 1;
    for (size_t at = Mix(id) & mask;; at = (at + 1) & mask) {
      Id& slot = slots_[at];
      if (slot.lo == 0 && slot.hi == 0) {
        slot = id;
        return true;
      }
      if (slot.lo == id.lo && slot.hi == id.hi) return false;
    }
  }
  void Grow() {
    std::vector<Id> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Id{});
    for (const Id& id : old) {
      if (id.lo != 0 || id.hi != 0) (void)Place(id);
    }
  }

  std::vector<Id> slots_;
  size_t count_ = 0;
  bool has_zero_ = false;
};

class Journal {
 public:
  explicit Journal(std::string root) : root_(std::move(root)) {}
  ~Journal() { Stop(); }

  bool Start() {
    root_fd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd_ < 0) return Fail(ERROR_PATH_NOT_FOUND);
    fan_ = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET | FAN_NONBLOCK |
                             FAN_CLOEXEC | FAN_UNLIMITED_QUEUE,
                         O_RDONLY | O_CLOEXEC);
    if (fan_ < 0) {
      const int e = errno;
      Close();
      return Fail(e == EPERM ? ERROR_ACCESS_DENIED : ERROR_NOT_SUPPORTED);
    }
    if (fanotify_mark(fan_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kWatchMask, root_fd_, nullptr) !=
        0) {
      const int e = errno;
      Close();
      return Fail(e == EPERM ? ERROR_ACCESS_DENIED : ERROR_NOT_SUPPORTED);
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    NewJournalLocked();
    // The tree is scanned after the watch is in place, so a directory made
    // meanwhile is either seen by the scan or by its create event.
    ScanDirectory(root_fd_, true, true);
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    if (thread_.joinable()) {
      stop_.store(true);
      Wake();
      thread_.join();
    }
    Close();
  }

  void Restart() {
    std::lock_guard<std::mutex> hold(lock_);
    NewJournalLocked();
  }

  bool Sync(uint32_t timeout_ms) {
    std::unique_lock<std::mutex> hold(lock_);
    // Nothing queued and no pass taking events in: every event queued before
    // the call is in the journal already, so the watch thread is left
    // asleep (a periodic query of an idle volume costs it no wake-up). The
    // kernel queues an event before the call that caused it returns.
    int queued = 0;
    if (!taking_ && !stop_.load() && ioctl(fan_, FIONREAD, &queued) == 0 && queued == 0) {
      quick_syncs_.fetch_add(1);
      return true;
    }
    const uint64_t ticket = ++sync_asked_;
    Wake();
    return synced_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                            [&] { return sync_done_ >= ticket; });
  }

  bool Query(USN_JOURNAL_DATA_V1* data) {
    // The events a burst left gathering are taken in first, so that a
    // reader that queries, then reads up to the next USN, sees every change
    // made before its query (as the file system's own journal would).
    if (!stop_.load()) (void)Sync(kQuerySyncMs);
    std::lock_guard<std::mutex> hold(lock_);
    *data = USN_JOURNAL_DATA_V1{};
    data->UsnJournalID = journal_id_;
    data->FirstUsn = first_usn_;
    data->NextUsn = next_usn_;
    data->LowestValidUsn = first_usn_;
    data->MaxUsn = INT64_MAX;
    data->MaximumSize = 32ull << 20;
    data->AllocationDelta = 8ull << 20;
    data->MinSupportedMajorVersion = 2;
    data->MaxSupportedMajorVersion = 3;
    return true;
  }

  bool Read(const READ_USN_JOURNAL_DATA_V1& request, uint8_t* out, DWORD out_size,
            DWORD* returned) {
    if (request.MinMajorVersion > 3 || request.MaxMajorVersion < 2 ||
        request.MinMajorVersion > request.MaxMajorVersion) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    const bool v3 = request.MaxMajorVersion >= 3;
    std::lock_guard<std::mutex> hold(lock_);
    if (request.UsnJournalID != journal_id_) return Fail(ERROR_JOURNAL_ENTRY_DELETED);
    auto it = std::lower_bound(records_.begin(), records_.end(), request.StartUsn,
                               [](const Record& r, USN usn) { return r.usn < usn; });
    size_t at = 8;
    USN next = next_usn_;
    for (; it != records_.end(); ++it) {
      if ((it->reason & request.ReasonMask) == 0) continue;
      const size_t name_bytes = it->name_length * sizeof(char16_t);
      const char16_t* name = names_.data() + it->name_at;
      const size_t length = v3 ? AlignedV3Length(name_bytes) : AlignedV2Length(name_bytes);
      if (at + length > out_size) {
        if (at == 8) return Fail(ERROR_INSUFFICIENT_BUFFER);
        next = it->usn;
        break;
      }
      uint8_t* r = out + at;
      std::memset(r, 0, length);
      if (v3) {
        USN_RECORD_V3 h{};
        h.RecordLength = static_cast<uint32_t>(length);
        h.MajorVersion = 3;
        std::memcpy(h.FileReferenceNumber, it->id, 16);
        std::memcpy(h.ParentFileReferenceNumber, it->parent, 16);
        h.Usn = it->usn;
        h.TimeStamp = it->time;
        h.Reason = it->reason;
        h.FileAttributes = it->attributes;
        h.FileNameLength = static_cast<uint16_t>(name_bytes);
        h.FileNameOffset = static_cast<uint16_t>(kV3Fixed);
        std::memcpy(r, &h, kV3Fixed);
        std::memcpy(r + kV3Fixed, name, name_bytes);
      } else {
        USN_RECORD_V2 h{};
        h.RecordLength = static_cast<uint32_t>(length);
        h.MajorVersion = 2;
        std::memcpy(&h.FileReferenceNumber, it->id, 8);
        std::memcpy(&h.ParentFileReferenceNumber, it->parent, 8);
        h.Usn = it->usn;
        h.TimeStamp = it->time;
        h.Reason = it->reason;
        h.FileAttributes = it->attributes;
        h.FileNameLength = static_cast<uint16_t>(name_bytes);
        h.FileNameOffset = static_cast<uint16_t>(kV2Fixed);
        std::memcpy(r, &h, kV2Fixed);
        std::memcpy(r + kV2Fixed, name, name_bytes);
      }
      at += length;
    }
    if (request.StartUsn > next) next = request.StartUsn;
    std::memcpy(out, &next, 8);
    *returned = static_cast<DWORD>(at);
    SetLastError(ERROR_SUCCESS);
    return true;
  }

 private:
  void Close() {
    if (fan_ >= 0) close(fan_);
    if (wake_ >= 0) close(wake_);
    if (root_fd_ >= 0) close(root_fd_);
    fan_ = wake_ = root_fd_ = -1;
  }

  void Wake() {
    const uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof(one));
  }

  // A new identifier; the records of the old journal are gone. USNs go on
  // rising so that no stamp of the old journal names a record of the new.
  void NewJournalLocked() {
    std::random_device random;
    uint64_t id = 0;
    do {
      id = (static_cast<uint64_t>(random()) << 32) ^ random();
    } while (id == 0 || id == journal_id_);
    journal_id_ = id;
    records_.clear();
    names_.clear();
    first_usn_ = next_usn_;
  }

  void ScanDirectory(int dir_fd, bool top, bool note_files) {
    HandleBuffer handle;
    if (!HandleAt(dir_fd, "", &handle, AT_EMPTY_PATH)) return;
    const HandleKey key = KeyOf(handle.header);
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (dirs_.count(key)) return;
      dirs_[key] = KnownDir{};
    }
    const int walk = dup(dir_fd);
    if (walk < 0) return;
    DIR* dir = fdopendir(walk);
    if (dir == nullptr) {
      close(walk);
      return;
    }
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || (top && name == kSnapshotStore)) continue;
      struct stat st {};
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        if (!note_files) continue;
        HandleBuffer file;
        if (HandleAt(dirfd(dir), entry->d_name, &file, 0)) {
          std::lock_guard<std::mutex> hold(lock_);
          NoteIdLocked(file.header);
        }
        continue;
      }
      const int child = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child < 0) continue;
      if (name == kStreamsDir) {
        HandleBuffer streams;
        if (HandleAt(child, "", &streams, AT_EMPTY_PATH)) {
          std::lock_guard<std::mutex> hold(lock_);
          dirs_[KeyOf(streams.header)] = KnownDir{true, key};
        }
      } else {
        ScanDirectory(child, false, note_files);
      }
      close(child);
    }
    closedir(dir);
  }

  bool SyncAskedLocked() const { return sync_asked_ > sync_done_; }

  void Run() {
    (void)pthread_setname_np(pthread_self(), "ChangeJournal");
    // One large buffer, so that a burst is taken in few reads.
    std::vector<uint8_t> buffer(kReadBufferBytes);
    pollfd fds[2] = {{fan_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stop_.load()) {
      (void)poll(fds, 2, -1);
      bool asked = false;
      {
        std::lock_guard<std::mutex> hold(lock_);
        asked = SyncAskedLocked();
      }
      if (!asked && !stop_.load()) {
        // Events came in: let the rest of their burst gather before they
        // are read, so that a burst costs a few wake-ups and reads instead
        // of one per event. A sync or a stop ends the wait at once.
        pollfd wake = {wake_, POLLIN, 0};
        (void)poll(&wake, 1, kGatherMs);
      }
      uint64_t drained = 0;
      (void)!read(wake_, &drained, sizeof(drained));
      uint64_t ticket = 0;
      {
        std::lock_guard<std::mutex> hold(lock_);
        ticket = sync_asked_;
        taking_ = true;  // from here until the ticket is answered, a sync waits
      }
      // Every event queued before the ticket was taken is read before the
      // ticket is answered: the bytes queued now, and no more, so that the
      // events of the rest of the file system never keep it waiting.
      int pending = 0;
      if (ioctl(fan_, FIONREAD, &pending) != 0) pending = 0;
      size_t taken = 0;
      do {
        const ssize_t n = read(fan_, buffer.data(), buffer.size());
        if (n <= 0) break;
        TakeEvents(buffer.data(), static_cast<size_t>(n));
        taken += static_cast<size_t>(n);
      } while (taken < static_cast<size_t>(pending));
      std::lock_guard<std::mutex> hold(lock_);
      taking_ = false;
      if (ticket > sync_done_) {
        sync_done_ = ticket;
        synced_.notify_all();
      }
    }
  }

  void TakeEvents(const uint8_t* data, size_t size) {
    const uint8_t* p = data;
    size_t left = size;
    while (left >= sizeof(fanotify_event_metadata)) {
      fanotify_event_metadata meta;
      std::memcpy(&meta, p, sizeof(meta));
      if (meta.event_len < sizeof(meta) || meta.event_len > left) break;
      if (meta.vers != FANOTIFY_METADATA_VERSION) break;
      if (meta.mask & FAN_Q_OVERFLOW) {
        std::lock_guard<std::mutex> hold(lock_);
        NewJournalLocked();
      } else {
        TakeEvent(meta, p + meta.metadata_len, meta.event_len - meta.metadata_len);
      }
      if (meta.fd >= 0) close(meta.fd);
      p += meta.event_len;
      left -= meta.event_len;
    }
  }

  // One event: its parent directory and name, and the object's own handle.
  void TakeEvent(const fanotify_event_metadata& meta, const uint8_t* info, size_t size) {
    const file_handle* parent = nullptr;
    const char* name = nullptr;
    const file_handle* object = nullptr;
    while (size >= sizeof(fanotify_event_info_header)) {
      fanotify_event_info_header header;
      std::memcpy(&header, info, sizeof(header));
      if (header.len < sizeof(header) || header.len > size) return;
      const size_t fid_at = sizeof(fanotify_event_info_fid);
      if ((header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME ||
           header.info_type == FAN_EVENT_INFO_TYPE_FID) &&
          header.len >= fid_at + sizeof(file_handle)) {
        const auto* handle = reinterpret_cast<const file_handle*>(info + fid_at);
        const size_t handle_end = fid_at + sizeof(file_handle) + handle->handle_bytes;
        if (handle_end > header.len) return;
        if (header.info_type == FAN_EVENT_INFO_TYPE_FID) {
          object = handle;
        } else {
          parent = handle;
          name = reinterpret_cast<const char*>(info + handle_end);
          if (std::memchr(name, 0, header.len - handle_end) == nullptr) return;
        }
      }
      info += header.len;
      size -= header.len;
    }
    if (parent == nullptr || name == nullptr) return;
    // Most events are of the rest of the file system: they are dropped on
    // one lookup of their directory's handle, made in a reused key, before
    // anything is allocated or resolved. Only this thread changes the
    // directory table once the watch runs, so it reads the table unlocked.
    const HandleKey& parent_key = ScratchKeyOf(*parent);
    const auto known = dirs_.find(parent_key);
    if (known == dirs_.end()) return;  // elsewhere on the file system
    const KnownDir& dir = known->second;
    const bool is_dir = (meta.mask & FAN_ONDIR) != 0;
    uint32_t reason = 0;
    if (meta.mask & FAN_CREATE) reason |= USN_REASON_FILE_CREATE;
    if (meta.mask & FAN_DELETE) reason |= USN_REASON_FILE_DELETE;
    if (meta.mask & FAN_MOVED_FROM) reason |= USN_REASON_RENAME_OLD_NAME;
    if (meta.mask & FAN_MOVED_TO) reason |= USN_REASON_RENAME_NEW_NAME;
    if (meta.mask & FAN_MODIFY) reason |= USN_REASON_DATA_OVERWRITE;
    if (meta.mask & FAN_ATTRIB) reason |= USN_REASON_BASIC_INFO_CHANGE;
    if (meta.mask & FAN_CLOSE_WRITE) reason |= USN_REASON_CLOSE;
    if (reason == 0) return;

    Record record;
    record.time = static_cast<int64_t>(GetSystemTimeAsFileTime());
    record.attributes = is_dir ? 0x10u : 0x20u;
    if (dir.streams) {
      // "file:stream" in the streams directory: a change of the file's
      // stream, journaled for the file itself.
      const std::string_view entry = name;
      const std::string owner(entry.substr(0, entry.find(':')));
      const int owner_dir = OpenByKey(dir.owner);
      if (owner_dir < 0) return;
      HandleBuffer file;
      const bool found = HandleAt(owner_dir, owner.c_str(), &file, 0);
      close(owner_dir);
      if (!found) return;
      IdOf(file.header, record.id);
      IdOfKey(dir.owner, record.parent);
      record.reason = USN_REASON_STREAM_CHANGE |
                      ((reason & USN_REASON_DATA_OVERWRITE) ? USN_REASON_NAMED_DATA_OVERWRITE : 0) |
                      (reason & USN_REASON_CLOSE);
      std::lock_guard<std::mutex> hold(lock_);
      AppendLocked(record, owner);
      return;
    }
    if (object == nullptr) return;
    IdOf(*object, record.id);
    IdOf(*parent, record.parent);
    if (is_dir && (meta.mask & (FAN_CREATE | FAN_MOVED_TO)) &&
        std::strcmp(name, kStreamsDir) != 0) {
      AddDirectory(*object);
    } else if (is_dir && (meta.mask & FAN_CREATE)) {
      HandleKey owner = parent_key;  // copied before the table may grow
      std::lock_guard<std::mutex> hold(lock_);
      dirs_[KeyOf(*object)] = KnownDir{true, std::move(owner)};
      return;  // the streams directory itself is no file of the volume
    }
    std::lock_guard<std::mutex> hold(lock_);
    // A name made for a file the volume already held is a new link.
    if (!NoteIdLocked(record.id) && !is_dir && (meta.mask & FAN_CREATE)) {
      reason = (reason & ~USN_REASON_FILE_CREATE) | USN_REASON_HARD_LINK_CHANGE;
    }
    record.reason = reason;
    AppendLocked(record, name);
  }

  // The key of `handle` in a buffer this thread reuses: valid until the
  // next call.
  const HandleKey& ScratchKeyOf(const file_handle& handle) {
    scratch_.bytes.resize(4 + handle.handle_bytes);
    std::memcpy(scratch_.bytes.data(), &handle.handle_type, 4);
    std::memcpy(scratch_.bytes.data() + 4, handle.f_handle, handle.handle_bytes);
    return scratch_;
  }

  int OpenByKey(const HandleKey& key) {
    HandleBuffer handle;
    std::memcpy(&handle.header.handle_type, key.bytes.data(), 4);
    handle.header.handle_bytes = static_cast<unsigned>(key.bytes.size() - 4);
    std::memcpy(handle.header.f_handle, key.bytes.data() + 4, key.bytes.size() - 4);
    return open_by_handle_at(root_fd_, &handle.header, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }

  static void IdOfKey(const HandleKey& key, uint8_t id[16]) {
    HandleBuffer handle;
    std::memcpy(&handle.header.handle_type, key.bytes.data(), 4);
    handle.header.handle_bytes = static_cast<unsigned>(key.bytes.size() - 4);
    std::memcpy(handle.header.f_handle, key.bytes.data() + 4, key.bytes.size() - 4);
    IdOf(handle.header, id);
  }

  // Notes a file of the volume; false when it was known already.
  bool NoteIdLocked(const file_handle& object) {
    uint8_t id[16];
    IdOf(object, id);
    return NoteIdLocked(id);
  }
  bool NoteIdLocked(const uint8_t id[16]) { return ids_.Insert(id); }

  // A directory created or moved in: it and what it already holds are
  // watched from now on.
  void AddDirectory(const file_handle& object) {
    const int fd = open_by_handle_at(root_fd_, const_cast<file_handle*>(&object),
                                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // Its files' events are still queued behind this one: they are journaled
    // as they come, so the scan only learns the directories.
    ScanDirectory(fd, false, false);
    close(fd);
  }

  // Appends the record with its UTF-8 name, widened into the arena (a
  // plain ASCII name without a conversion of its own).
  void AppendLocked(Record& record, std::string_view name) {
    record.name_at = static_cast<uint32_t>(names_.size());
    if (std::all_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      names_.insert(names_.end(), name.begin(), name.end());
    } else {
      const std::u16string wide = Utf8ToUtf16(name);
      names_.insert(names_.end(), wide.begin(), wide.end());
    }
    record.name_length = static_cast<uint32_t>(names_.size() - record.name_at);
    record.usn = next_usn_;
    next_usn_ += static_cast<USN>(AlignedV3Length(record.name_length * sizeof(char16_t)));
    records_.push_back(record);
  }

  const std::string root_;
  int root_fd_ = -1;
  int fan_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};

 public:
  // Syncs answered without the watch thread (tests).
  std::atomic<uint64_t> quick_syncs_{0};

 private:
  std::mutex lock_;
  std::condition_variable synced_;
  uint64_t sync_asked_ = 0;
  uint64_t sync_done_ = 0;
  bool taking_ = false;  // the watch thread reads or takes in events now
  uint64_t journal_id_ = 0;
  USN first_usn_ = 0;
  USN next_usn_ = 0;
  std::vector<Record> records_;
  std::vector<char16_t> names_;  // the records' names, one after another
  // Written under the lock; the watch thread (its only writer once the
  // watch runs) also reads it without.
  std::unordered_map<HandleKey, KnownDir, HandleKeyHash> dirs_;
  IdSet ids_;          // files the volume holds or held
  HandleKey scratch_;  // the watch thread's lookup key
};

struct Journals {
  std::mutex lock;
  std::map<char, std::shared_ptr<Journal>> byLetter;
};

Journals& GetJournals() {
  static auto* journals = new Journals;
  return *journals;
}

std::shared_ptr<Journal> JournalOf(char letter) {
  Journals& all = GetJournals();
  std::lock_guard<std::mutex> hold(all.lock);
  auto it = all.byLetter.find(static_cast<char>(std::toupper(letter)));
  return it == all.byLetter.end() ? nullptr : it->second;
}

}  // namespace

bool StartChangeJournal(char letter) {
  letter = static_cast<char>(std::toupper(letter));
  Journals& all = GetJournals();
  std::lock_guard<std::mutex> hold(all.lock);
  if (all.byLetter.count(letter)) return true;
  const std::optional<Volume> volume = FindVolume(letter);
  if (!volume) return Fail(ERROR_INVALID_DRIVE);
  auto journal = std::make_shared<Journal>(volume->linux_root);
  if (!journal->Start()) return false;
  all.byLetter[letter] = std::move(journal);
  return true;
}

void StopChangeJournal(char letter) {
  std::shared_ptr<Journal> journal;
  {
    Journals& all = GetJournals();
    std::lock_guard<std::mutex> hold(all.lock);
    auto it = all.byLetter.find(static_cast<char>(std::toupper(letter)));
    if (it == all.byLetter.end()) return;
    journal = std::move(it->second);
    all.byLetter.erase(it);
  }
  journal->Stop();
}

void RestartChangeJournalForTesting(char letter) {
  if (auto journal = JournalOf(letter)) journal->Restart();
}

bool SyncChangeJournal(char letter, uint32_t timeout_ms) {
  auto journal = JournalOf(letter);
  return journal && journal->Sync(timeout_ms);
}

uint64_t ChangeJournalQuickSyncsForTesting(char letter) {
  auto journal = JournalOf(letter);
  return journal ? journal->quick_syncs_.load() : 0;
}

bool ChangeJournalControl(char letter, DWORD control_code, const void* in_buffer, DWORD in_size,
                          void* out_buffer, DWORD out_size, DWORD* bytes_returned) {
  auto journal = JournalOf(letter);
  if (!journal) return Fail(ERROR_JOURNAL_NOT_ACTIVE);
  if (control_code == FSCTL_QUERY_USN_JOURNAL) {
    if (out_buffer == nullptr || out_size < sizeof(USN_JOURNAL_DATA_V1)) {
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    USN_JOURNAL_DATA_V1 data;
    journal->Query(&data);
    std::memcpy(out_buffer, &data, sizeof(data));
    if (bytes_returned) *bytes_returned = sizeof(data);
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  if (control_code != FSCTL_READ_USN_JOURNAL) return Fail(ERROR_INVALID_FUNCTION);
  if (in_buffer == nullptr || in_size < sizeof(READ_USN_JOURNAL_DATA_V1) || out_buffer == nullptr ||
      out_size < 8) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  READ_USN_JOURNAL_DATA_V1 request;
  std::memcpy(&request, in_buffer, sizeof(request));
  DWORD returned = 0;
  if (!journal->Read(request, static_cast<uint8_t*>(out_buffer), out_size, &returned)) return false;
  if (bytes_returned) *bytes_returned = returned;
  return true;
}

bool ChangeJournalFileIdAt(int dir_fd, const char* name, int flags, uint8_t id[16]) {
  HandleBuffer handle;
  if (!HandleAt(dir_fd, name, &handle, flags)) return false;
  IdOf(handle.header, id);
  return true;
}

int OpenByChangeJournalFileId(int mount_fd, const uint8_t id[16], int flags) {
  HandleBuffer probe;
  if (!HandleAt(mount_fd, "", &probe, AT_EMPTY_PATH)) return -1;
  HandleBuffer handle;
  handle.header.handle_type = probe.header.handle_type;
  handle.header.handle_bytes = probe.header.handle_bytes;
  std::memset(handle.header.f_handle, 0, probe.header.handle_bytes);
  const int type = probe.header.handle_type;
  unsigned char* b = handle.header.f_handle;
  if ((type == 1 || type == 2) && probe.header.handle_bytes >= 8) {
    std::memcpy(b, id, 4);
    std::memcpy(b + 4, id + 8, 4);
  } else if ((type == 0x81 || type == 0x82) && probe.header.handle_bytes >= 12) {
    std::memcpy(b, id, 8);
    std::memcpy(b + 8, id + 8, 4);
  } else {
    std::memcpy(b, id, std::min<size_t>(16, probe.header.handle_bytes));
  }
  return open_by_handle_at(mount_fd, &handle.header, flags);
}

}  // namespace winemu
