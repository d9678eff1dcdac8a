#include "Kernel/DriverHost/files/file_road.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Kernel/DriverHost/feeds/proc_reader.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"

namespace driverhost {

using namespace kernelemu;

namespace {

// Opens the live feed keeps for writers that never close (bounded).
constexpr size_t kMaxLiveOpens = 4096;
constexpr size_t kMaxCachedDirectories = 1024;
// Reads of 16 KiB (some 150 events each) one wake makes at most. The feed
// shares its thread with the process, exec and network feeds: a wake of a
// writer's flood that read hundreds of them held a new process's exec
// notice half a second behind it (and every event of that process with
// it). A few reads take some milliseconds; a wake that leaves events
// queued is followed by the next at once, after the other feeds' turns.
constexpr int kMaxReadsPerWake = 8;

NTSTATUS Raise(FileObject* file, uint32_t major, const wire::InjectFileOperation& op,
               std::u16string_view target) {
  CallbackData data;
  data.major = major;
  data.requestor_process_id = op.process_id;
  data.requestor_thread_id = op.thread_id;
  data.kernel_mode = (op.flags & wire::kFileOpKernelMode) != 0;
  data.directory = (op.flags & wire::kFileOpDirectory) != 0;
  data.file_object = file;
  data.create.desired_access = op.desired_access;
  data.create.share_access = op.share_access;
  data.create.options = (op.create_options & 0xFFFFFF) | (op.create_disposition << 24);
  data.create.file_attributes = op.file_attributes;
  data.write.length = op.write_length;
  data.set_information.information_class = op.information_class;
  data.set_information.target_name = target;
  data.set_information.delete_file = (op.flags & wire::kFileOpDeleteFile) != 0;
  data.pipe.type = op.pipe_type;
  data.pipe.read_mode = op.read_mode;
  if (major == IRP_MJ_CLEANUP && (op.flags & wire::kFileOpDeletePending)) {
    file->delete_pending = true;
  }
  ScopedCallerProcess caller(op.process_id);
  return RaiseOperation(data, op.fs_status, op.fs_information);
}

std::u16string Utf16(const std::string& text) {
  std::u16string out;
  (void)winemu::Utf8ToUtf16(text, winemu::UtfMode::kWtf8, &out);
  return out;
}

// The stream of a live file: its file handle while it exists (the inode
// with its generation, so that a file made later on the inode number of a
// deleted one is a new stream, not the cached stream of the deleted file,
// whose extension class and state it would take), its inode where the file
// system gives no handles, else its path.
std::u16string StreamKey(const std::string& path) {
  struct {
    file_handle head;
    unsigned char bytes[MAX_HANDLE_SZ];
  } handle{};
  handle.head.handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(AT_FDCWD, path.c_str(), &handle.head, &mount_id, AT_SYMLINK_FOLLOW) ==
      0) {
    std::string key =
        "fh:" + std::to_string(mount_id) + ":" + std::to_string(handle.head.handle_type) + ":";
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < handle.head.handle_bytes; ++i) {
      key += kHex[handle.head.f_handle[i] >> 4];
      key += kHex[handle.head.f_handle[i] & 15];
    }
    return Utf16(key);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return Utf16("ino:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  }
  return Utf16(path);
}

wire::InjectFileOperation LiveOp(uint64_t pid) {
  wire::InjectFileOperation op{};
  op.process_id = pid;
  op.thread_id = pid;
  op.share_access = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  op.create_disposition = FILE_OPEN;
  op.fs_information = FILE_OPENED;
  return op;
}

}  // namespace

bool DecodeFileOperation(const uint8_t* data, size_t size, FileOperationRequest* out,
                         std::string* error) {
  if (size < sizeof(wire::InjectFileOperation)) {
    *error = "file operation: shorter than its record";
    return false;
  }
  std::memcpy(&out->op, data, sizeof out->op);
  const wire::InjectFileOperation& op = out->op;
  if (op.operation < wire::kFileOpCreate || op.operation > wire::kFileOpClose) {
    *error = "file operation: unknown operation";
    return false;
  }
  if (op.name_chars > wire::kInjectMaxNameChars || op.target_chars > wire::kInjectMaxNameChars) {
    *error = "file operation: a name longer than a path can be";
    return false;
  }
  const size_t texts = (size_t{op.name_chars} + op.target_chars) * 2;
  if (size - sizeof op != texts) {
    *error = "file operation: the texts do not fill the rest of the frame";
    return false;
  }
  const uint8_t* p = data + sizeof op;
  out->name.resize(op.name_chars);
  if (op.name_chars != 0) std::memcpy(out->name.data(), p, size_t{op.name_chars} * 2);
  p += size_t{op.name_chars} * 2;
  out->target.resize(op.target_chars);
  if (op.target_chars != 0) std::memcpy(out->target.data(), p, size_t{op.target_chars} * 2);
  return true;
}

std::vector<uint8_t> EncodeFileOperation(const FileOperationRequest& request) {
  wire::InjectFileOperation op = request.op;
  op.name_chars = static_cast<uint32_t>(request.name.size());
  op.target_chars = static_cast<uint32_t>(request.target.size());
  std::vector<uint8_t> out(sizeof op + (request.name.size() + request.target.size()) * 2);
  std::memcpy(out.data(), &op, sizeof op);
  uint8_t* p = out.data() + sizeof op;
  if (!request.name.empty()) std::memcpy(p, request.name.data(), request.name.size() * 2);
  p += request.name.size() * 2;
  if (!request.target.empty()) std::memcpy(p, request.target.data(), request.target.size() * 2);
  return out;
}

namespace {

constexpr uint32_t kSynchronize = 0x00100000;  // the access right SYNCHRONIZE

FileOperationRequest OnHandle(uint32_t operation, uint64_t process_id, uint32_t handle_id) {
  FileOperationRequest request;
  request.op.operation = operation;
  request.op.handle_id = handle_id;
  request.op.process_id = process_id;
  request.op.thread_id = process_id;
  return request;
}

}  // namespace

std::vector<FileOperationRequest> ImageLoadOperations(uint64_t process_id,
                                                      const std::u16string& nt_path,
                                                      uint32_t handle_id) {
  FileOperationRequest open = OnHandle(wire::kFileOpCreate, process_id, handle_id);
  open.op.desired_access = FILE_EXECUTE | kSynchronize;
  open.op.share_access = FILE_SHARE_READ | FILE_SHARE_DELETE;
  open.op.create_disposition = FILE_OPEN;
  open.op.fs_information = FILE_OPENED;
  open.name = nt_path;
  return {open, OnHandle(wire::kFileOpClose, process_id, handle_id)};
}

std::vector<FileOperationRequest> FileCreationOperations(uint64_t process_id,
                                                         const std::u16string& nt_path,
                                                         uint32_t handle_id) {
  FileOperationRequest create = OnHandle(wire::kFileOpCreate, process_id, handle_id);
  create.op.desired_access = FILE_WRITE_DATA | FILE_READ_DATA;
  create.op.share_access = FILE_SHARE_READ;
  create.op.create_disposition = FILE_CREATE;
  create.op.fs_information = FILE_CREATED;
  create.name = nt_path;
  return {create, OnHandle(wire::kFileOpCleanup, process_id, handle_id),
          OnHandle(wire::kFileOpClose, process_id, handle_id)};
}

void FileRoad::AttachHostVolumes() {
  for (const winemu::Volume& volume : winemu::ListVolumes()) {
    VolumeFacts facts;
    facts.device_name = volume.device_name;
    facts.dos_name = std::u16string{static_cast<char16_t>(volume.letter), u':'};
    facts.linux_root = volume.linux_root.empty() ? "/" : volume.linux_root;
    facts.boot_partition = volume.letter == 'C';
    (void)AttachVolume(facts);  // an attached volume stays as it is
  }
  // The pipe and mailslot file systems, which have no disk.
  for (const char16_t* device : {u"\\Device\\NamedPipe", u"\\Device\\Mailslot"}) {
    VolumeFacts facts;
    facts.device_name = device;
    facts.has_disk_device = false;
    (void)AttachVolume(facts);
  }
}

NTSTATUS FileRoad::Inject(const FileOperationRequest& request) {
  const wire::InjectFileOperation& op = request.op;
  std::shared_ptr<FileObject> file;
  {
    std::lock_guard guard(lock_);
    if (op.operation == wire::kFileOpCreate) {
      if (handles_.count(op.handle_id) != 0) return STATUS_INVALID_PARAMETER;
      if (handles_.size() >= wire::kInjectMaxFileHandles) return STATUS_INSUFFICIENT_RESOURCES;
      file = MakeFileObject(request.name);
      if (file == nullptr) return STATUS_OBJECT_PATH_NOT_FOUND;
      handles_[op.handle_id] = file;
    } else {
      auto it = handles_.find(op.handle_id);
      if (it == handles_.end()) return STATUS_INVALID_PARAMETER;
      file = it->second;
      if (op.operation == wire::kFileOpClose) handles_.erase(it);
    }
  }
  // The file object lives while an operation on it runs; one closed
  // meanwhile has left its volume, and the filter sees nothing of it.
  switch (op.operation) {
    case wire::kFileOpCreate: {
      const uint32_t major = (op.flags & wire::kFileOpNamedPipe)  ? IRP_MJ_CREATE_NAMED_PIPE
                             : (op.flags & wire::kFileOpMailslot) ? IRP_MJ_CREATE_MAILSLOT
                                                                  : IRP_MJ_CREATE;
      return Raise(file.get(), major, op, {});
    }
    case wire::kFileOpWrite:
      return Raise(file.get(), IRP_MJ_WRITE, op, {});
    case wire::kFileOpSetInformation:
      return Raise(file.get(), IRP_MJ_SET_INFORMATION, op, request.target);
    case wire::kFileOpCleanup:
      return Raise(file.get(), IRP_MJ_CLEANUP, op, {});
    default:
      CloseFileObject(file.get());
      return STATUS_SUCCESS;
  }
}

bool FileRoad::Start(const std::vector<std::string>& directories,
                     const std::vector<std::string>& mounts, std::string* error, int batch_ms) {
  // Not blocking: each wake reads until the queue is empty.
  fanotify_fd_ = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                               O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fanotify_fd_ < 0) {
    *error = std::string("fanotify_init with file ids: ") + std::strerror(errno);
    return false;
  }
  constexpr uint64_t kMask = FAN_CREATE | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_DELETE | FAN_RENAME;
  auto mark = [&](const std::string& path, unsigned int flags, uint64_t mask) {
    if (fanotify_mark(fanotify_fd_, FAN_MARK_ADD | flags, mask, AT_FDCWD, path.c_str()) != 0) {
      *error = "fanotify_mark " + path + ": " + std::strerror(errno) +
               (errno == EXDEV || errno == EOPNOTSUPP || errno == ENODEV
                    ? " (the file system gives no file ids)"
                    : "");
      return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) mount_fds_.push_back(fd);
    return true;
  };
  for (const std::string& directory : directories) {
    if (!mark(directory, 0, kMask | FAN_EVENT_ON_CHILD)) {
      Stop();
      return false;
    }
  }
  for (const std::string& mount : mounts) {
    if (!mark(mount, FAN_MARK_FILESYSTEM, kMask)) {
      Stop();
      return false;
    }
  }
  FeedReader::Loop loop;
  loop.name = "FileFeed";
  loop.sources = [this] { return std::vector<pollfd>{{fanotify_fd_, POLLIN, 0}}; };
  loop.handle = [this](const pollfd* sources) { return ReadEvents(sources[0]); };
  loop.coalesce = [this, batch_ms] { return more_queued_ ? 0 : batch_ms; };
  loop.share = true;  // notices of what was done: nothing waits for their reader
  if (!reader_.Start(std::move(loop), error)) {
    Stop();
    return false;
  }
  return true;
}

void FileRoad::Stop() {
  reader_.Stop();
  for (auto& [key, open] : live_) CloseOpen(open);
  live_.clear();
  directories_.clear();
  for (int fd : mount_fds_) ::close(fd);
  mount_fds_.clear();
  if (fanotify_fd_ >= 0) ::close(fanotify_fd_);
  fanotify_fd_ = -1;
  std::map<uint32_t, std::shared_ptr<FileObject>> handles;
  {
    std::lock_guard guard(lock_);
    handles.swap(handles_);
  }
  for (auto& [id, file] : handles) CloseFileObject(file.get());
}

bool FileRoad::ReadEvents(const pollfd& source) {
  more_queued_ = false;
  if ((source.revents & POLLIN) == 0) return true;
  ++wakeups_;
  alignas(fanotify_event_metadata) char buffer[16384];
  // Events with name records end on 4-byte bounds, so the next one's
  // metadata may sit off its own alignment: each event is copied to an
  // aligned place before it is read.
  alignas(fanotify_event_metadata) char event[sizeof buffer];
  // Everything queued since the last wake, a bounded number of reads at a
  // time (a writer faster than this reader leaves the rest readable, and
  // the next wake goes on with it). The operations of one wake are notices
  // of what was done before it: the driver's callbacks ask for a writer's
  // facts several times per operation, and one read of them serves the wake.
  ScopedProcessLookups lookups;
  for (int reads = 0; reads < kMaxReadsPerWake; ++reads) {
    const ssize_t n = read(fanotify_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 && errno == EAGAIN;
    size_t offset = 0;
    while (offset + sizeof(fanotify_event_metadata) <= static_cast<size_t>(n)) {
      fanotify_event_metadata head;
      std::memcpy(&head, buffer + offset, sizeof head);
      if (head.event_len < sizeof head || offset + head.event_len > static_cast<size_t>(n)) break;
      std::memcpy(event, buffer + offset, head.event_len);
      if (head.vers == FANOTIFY_METADATA_VERSION) HandleEvent(event);
      offset += head.event_len;
    }
  }
  more_queued_ = true;  // the bound ended the reads: the rest waits for no interval
  return true;
}

std::string FileRoad::DirectoryOf(const void* handle_bytes) {
  const auto* handle = static_cast<const file_handle*>(handle_bytes);
  const std::string key(static_cast<const char*>(handle_bytes),
                        sizeof(file_handle) + handle->handle_bytes);
  if (auto it = directories_.find(key); it != directories_.end()) {
    // The name is the folder's as long as the folder itself (not a link
    // put in its place) is still found there.
    struct stat at {};
    if (::lstat(it->second.path.c_str(), &at) == 0 && S_ISDIR(at.st_mode) &&
        at.st_dev == it->second.device && at.st_ino == it->second.inode) {
      return it->second.path;
    }
    directories_.erase(it);
  }
  CachedDirectory found;
  for (int mount_fd : mount_fds_) {
    const int fd =
        open_by_handle_at(mount_fd, const_cast<file_handle*>(handle), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0) {
      found.path = DescriptorPath(fd);
      found.device = opened.st_dev;
      found.inode = opened.st_ino;
    }
    ::close(fd);
    break;
  }
  if (found.path.empty()) return found.path;
  if (directories_.size() >= kMaxCachedDirectories) directories_.clear();
  return directories_.emplace(key, std::move(found)).first->second.path;
}

void FileRoad::HandleEvent(const void* raw) {
  const auto* event = static_cast<const fanotify_event_metadata*>(raw);
  const uint64_t pid = static_cast<uint64_t>(event->pid);
  if (static_cast<pid_t>(event->pid) == getpid()) return;
  std::string path, from, to;
  const uint8_t* info = reinterpret_cast<const uint8_t*>(event) + event->metadata_len;
  const uint8_t* end = reinterpret_cast<const uint8_t*>(event) + event->event_len;
  while (info + sizeof(fanotify_event_info_header) <= end) {
    const auto* header = reinterpret_cast<const fanotify_event_info_header*>(info);
    if (header->len < sizeof *header || info + header->len > end) break;
    const uint8_t type = header->info_type;
    if (type == FAN_EVENT_INFO_TYPE_DFID_NAME || type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
        type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
      const auto* fid = reinterpret_cast<const fanotify_event_info_fid*>(info);
      const auto* handle = reinterpret_cast<const file_handle*>(fid->handle);
      const char* name = reinterpret_cast<const char*>(handle->f_handle + handle->handle_bytes);
      const std::string directory = DirectoryOf(handle);
      if (!directory.empty()) {
        const std::string full = directory + "/" + name;
        if (type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) {
          from = full;
        } else if (type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
          to = full;
        } else {
          path = full;
        }
      }
    }
    info += header->len;
  }
  const uint64_t mask = event->mask;
  if (mask & FAN_ONDIR) return;
  if ((mask & FAN_RENAME) && !from.empty() && !to.empty()) {
    LiveRename(pid, from, to);
    ++live_events_;
  }
  if (path.empty()) return;
  // Events of one process on one name that wait in the queue together are
  // merged into one (their masks joined), so a create and a delete of the
  // same name come without their order: a name that exists now was
  // deleted first and made again (else made and deleted).
  const bool made_again =
      (mask & FAN_DELETE) != 0 && (mask & FAN_CREATE) != 0 && ::access(path.c_str(), F_OK) == 0;
  if (made_again) LiveDelete(pid, path);
  if (mask & FAN_CREATE) LiveCreate(pid, path, true);
  if (mask & FAN_MODIFY) LiveWrite(pid, path);
  if (mask & FAN_CLOSE_WRITE) LiveClose(pid, path);
  if ((mask & FAN_DELETE) && !made_again) LiveDelete(pid, path);
  ++live_events_;
}

void FileRoad::NoteTruncation(uint32_t pid, int32_t directory_fd, const std::string& path) {
  if (path.empty()) return;
  // A relative name from where the process stood: its own links say.
  std::string named = path;
  if (path[0] != '/') {
    const std::string base =
        directory_fd == AT_FDCWD ? "/cwd/" : "/fd/" + std::to_string(directory_fd) + "/";
    named = "/proc/" + std::to_string(pid) + base + path;
  }
  struct stat st {};
  // A name that names no regular file now (the open failed) replaced no
  // content.
  if (::stat(named.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::lock_guard guard(truncations_lock_);
  if (truncations_.size() >= kMaxTruncations) truncations_.pop_front();
  truncations_.push_back({pid, st.st_dev, st.st_ino});
}

bool FileRoad::TakeTruncation(uint64_t pid, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Every note of the file goes: truncations whose changes this feed read
  // as one (merged in its queue) are one open here.
  std::lock_guard guard(truncations_lock_);
  return std::erase_if(truncations_, [&](const Truncation& noted) {
           return noted.pid == pid && noted.device == st.st_dev && noted.inode == st.st_ino;
         }) != 0;
}

void FileRoad::LiveCreate(uint64_t pid, const std::string& path, bool created) {
  auto key = std::make_pair(pid, path);
  if (live_.count(key) != 0) return;
  // An open that truncated the file was seen by the eBPF feed before the
  // change reached this feed: what that feed holds is handed on first.
  if (truncation_drain_) truncation_drain_();
  // A file the open made had no content to replace.
  const bool overwritten = TakeTruncation(pid, path) && !created;
  if (live_.size() >= kMaxLiveOpens) {
    CloseOpen(live_.begin()->second);
    live_.erase(live_.begin());
  }
  const std::u16string nt = NtPathOfLinuxPath(path);
  std::unique_ptr<FileObject> file = MakeFileObject(nt, StreamKey(path));
  if (file == nullptr) return;
  wire::InjectFileOperation op = LiveOp(pid);
  op.desired_access = FILE_WRITE_DATA | FILE_READ_DATA;
  if (created) {
    op.create_disposition = FILE_CREATE;
    op.fs_information = FILE_CREATED;
  } else if (overwritten) {
    op.create_disposition = FILE_OVERWRITE_IF;
    op.fs_information = FILE_OVERWRITTEN;
  }
  (void)Raise(file.get(), IRP_MJ_CREATE, op, {});
  live_[key] = LiveOpen{std::move(file), pid};
}

void FileRoad::LiveWrite(uint64_t pid, const std::string& path) {
  LiveCreate(pid, path, false);
  auto it = live_.find({pid, path});
  if (it == live_.end()) return;
  wire::InjectFileOperation op = LiveOp(pid);
  op.write_length = 1;
  op.fs_information = 1;
  (void)Raise(it->second.file.get(), IRP_MJ_WRITE, op, {});
}

void FileRoad::LiveClose(uint64_t pid, const std::string& path) {
  auto it = live_.find({pid, path});
  if (it == live_.end()) {
    // Closed by another process than the one that wrote (an inherited
    // descriptor): the last open of the file ends.
    for (auto other = live_.begin(); other != live_.end(); ++other) {
      if (other->first.second == path) it = other;
    }
    if (it == live_.end()) return;
  }
  CloseOpen(it->second);
  live_.erase(it);
}

void FileRoad::CloseOpen(LiveOpen& open) {
  if (open.file == nullptr) return;
  wire::InjectFileOperation op = LiveOp(open.process_id);
  (void)Raise(open.file.get(), IRP_MJ_CLEANUP, op, {});
  CloseFileObject(open.file.get());
  open.file.reset();
}

void FileRoad::LiveDelete(uint64_t pid, const std::string& path) {
  for (auto it = live_.begin(); it != live_.end();) {
    if (it->first.second == path) {
      CloseOpen(it->second);
      it = live_.erase(it);
    } else {
      ++it;
    }
  }
  std::unique_ptr<FileObject> file = MakeFileObject(NtPathOfLinuxPath(path), StreamKey(path));
  if (file == nullptr) return;
  wire::InjectFileOperation op = LiveOp(pid);
  op.desired_access = DELETE;
  op.create_options = FILE_DELETE_ON_CLOSE;
  (void)Raise(file.get(), IRP_MJ_CREATE, op, {});
  op.flags = wire::kFileOpDeletePending;
  (void)Raise(file.get(), IRP_MJ_CLEANUP, op, {});
  CloseFileObject(file.get());
}

void FileRoad::LiveRename(uint64_t pid, const std::string& from, const std::string& to) {
  // The file is already at its new place: its stream is the new name's.
  std::unique_ptr<FileObject> file = MakeFileObject(NtPathOfLinuxPath(from), StreamKey(to));
  if (file == nullptr) return;
  wire::InjectFileOperation op = LiveOp(pid);
  op.desired_access = DELETE;
  (void)Raise(file.get(), IRP_MJ_CREATE, op, {});
  op.information_class = FileRenameInformation;
  (void)Raise(file.get(), IRP_MJ_SET_INFORMATION, op, NtPathOfLinuxPath(to));
  (void)Raise(file.get(), IRP_MJ_CLEANUP, op, {});
  CloseFileObject(file.get());
}

}  // namespace driverhost
