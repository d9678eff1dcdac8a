// Named pipes over AF_UNIX SOCK_SEQPACKET sockets (see the header).
#include "winemu/ipc/named_pipe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "winemu/base/clock.h"
#include "winemu/base/event.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/system/info/internal/host_facts.h"

namespace winemu {
namespace {

constexpr char16_t kLocalPrefix[] = u"\\\\.\\pipe\\";
constexpr size_t kLocalPrefixLength = 9;
constexpr int kListenBacklog = 64;
constexpr DWORD kDefaultCallTimeoutMs = 50;
constexpr uint32_t kConnectRetryMs = 10;
constexpr uint32_t kFlushPollMs = 5;
// A manual clock moves only when a test says so: waits then re-check the
// clock this often.
constexpr int kManualClockPollMs = 2;
constexpr char kLockSuffix[] = ".lock";
constexpr char kBindPrefix[] = ".b";
constexpr int kLockAttempts = 8;

std::atomic<uint32_t> g_socket_mode{0600};
std::atomic<uint32_t> g_bind_counter{0};

std::string PipesDirectory() { return SandboxRoot() + "/pipes"; }

// The part after "\\.\pipe\", ASCII-lower-cased; false when the name is not
// a local pipe name or holds a character a file name cannot.
bool LocalPipeFileName(const char16_t* name, std::string* file_name, bool* remote) {
  *remote = false;
  if (name == nullptr) return false;
  const std::u16string_view text(name);
  if (text.size() <= kLocalPrefixLength || text.substr(0, kLocalPrefixLength) != kLocalPrefix) {
    // "\\server\pipe\x" names a pipe on another machine.
    if (text.size() > 2 && text[0] == u'\\' && text[1] == u'\\' &&
        text.find(u"\\pipe\\") != std::u16string_view::npos) {
      *remote = true;
    }
    return false;
  }
  std::string out;
  for (char16_t c : text.substr(kLocalPrefixLength)) {
    if (c < 0x20 || c >= 0x7F || c == u'/' || c == u'\\') return false;
    out.push_back(static_cast<char>(c >= u'A' && c <= u'Z' ? c + 0x20 : c));
  }
  if (out == "." || out == ".." || out.size() > 200) return false;
  *file_name = out;
  return true;
}

// A socket address for `file_name` in `directory`: the plain path when it
// fits, else a path through /proc/self/fd/<dir_fd> (dir_fd opened here,
// closed by the caller when not -1).
bool MakeAddress(const std::string& directory, const std::string& file_name, sockaddr_un* address,
                 int* dir_fd) {
  *dir_fd = -1;
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::string path = directory + "/" + file_name;
  if (path.size() >= sizeof(address->sun_path)) {
    *dir_fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*dir_fd < 0) return false;
    path = "/proc/self/fd/" + std::to_string(*dir_fd) + "/" + file_name;
    if (path.size() >= sizeof(address->sun_path)) return false;
  }
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// The wait of one pipe call (PipeWait): a deadline on the installed clock
// (TickDeadline) and the cancel event, polled together with the socket.
class CallWait {
 public:
  explicit CallWait(const PipeWait& wait) {
    if (wait.timeout_ms != INFINITE) deadline_.emplace(wait.timeout_ms);
    if (wait.cancel_event == nullptr) return;
    cancel_ = ReferenceEvent(wait.cancel_event);
    if (cancel_ == nullptr) {
      error_ = ERROR_INVALID_HANDLE;
      return;
    }
    cancel_fd_ = cancel_->WakeDescriptor();
    if (cancel_fd_ < 0) error_ = GetLastError();
  }

  // ERROR_SUCCESS while the call may go on, else the error that ends it.
  DWORD Check() const {
    if (error_ != ERROR_SUCCESS) return error_;
    if (cancel_ != nullptr && cancel_->IsSignalled()) return ERROR_OPERATION_ABORTED;
    if (deadline_.has_value() && deadline_->Passed()) return ERROR_TIMEOUT;
    return ERROR_SUCCESS;
  }

  // Waits for `events` on `fd` (-1: for nothing but the end of the wait),
  // at most `slice_ms` (-1: no more than the wait allows). ERROR_SUCCESS
  // when `fd` is ready or the slice passed (the caller looks again), else
  // the error that ends the call.
  DWORD Wait(int fd, short events, int slice_ms = -1) const {
    const DWORD checked = Check();
    if (checked != ERROR_SUCCESS) return checked;
    int timeout = slice_ms;
    if (deadline_.has_value()) {
      const uint64_t left = deadline_->Remaining();
      if (left == 0) return ERROR_TIMEOUT;
      const int capped = left > INT_MAX ? INT_MAX : static_cast<int>(left);
      if (timeout < 0 || capped < timeout) timeout = capped;
    }
    if (GetClock().IsManual() && (timeout < 0 || timeout > kManualClockPollMs)) {
      timeout = kManualClockPollMs;
    }
    pollfd ready[2] = {{fd, events, 0}, {cancel_fd_, POLLIN, 0}};
    const int count = ::poll(ready, 2, timeout);
    if (count < 0 && errno != EINTR) return Win32ErrorFromErrno(errno);
    return Check();
  }

 private:
  // Read (and moved onto a newly installed clock) by the const checks.
  mutable std::optional<TickDeadline> deadline_;
  std::shared_ptr<EventObject> cancel_;
  int cancel_fd_ = -1;
  DWORD error_ = ERROR_SUCCESS;
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the lock of a name: opens (creating) `lock_path` and locks it,
// without waiting. A lock counts only while its file still stands at the
// path, since the one who removes a stale lock file does so holding its
// lock: whoever got the lock of a file that was removed tries again. The
// locked descriptor, or -1 with the last error (ERROR_ACCESS_DENIED: a live
// process holds the name).
int LockNameFile(const std::string& lock_path) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      SetLastErrorFromErrno(errno);
      return -1;
    }
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    const int lock_errno = errno;
    struct stat opened {};
    struct stat current {};
    const bool standing = ::fstat(fd, &opened) == 0 && ::lstat(lock_path.c_str(), &current) == 0 &&
                          SameFile(opened, current);
    if (locked && standing) return fd;
    ::close(fd);
    if (!locked && lock_errno != EWOULDBLOCK) {
      SetLastErrorFromErrno(lock_errno);
      return -1;
    }
    if (!locked && standing) {
      SetLastError(ERROR_ACCESS_DENIED);  // another process serves this name
      return -1;
    }
    // The file was removed under us by a sweep: the name is free again.
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return -1;
}

// Removes the socket of a name (only the one of `socket_inode`, when not 0)
// and its lock file; REQUIRES that the caller holds the lock (`lock_fd`),
// and removes the lock file only while it is the one locked.
void RemoveNameFiles(const std::string& socket_path, int lock_fd, ino_t socket_inode) {
  struct stat status {};
  if (::lstat(socket_path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
      (socket_inode == 0 || status.st_ino == socket_inode)) {
    ::unlink(socket_path.c_str());
  }
  const std::string lock_path = socket_path + kLockSuffix;
  struct stat locked {};
  if (::fstat(lock_fd, &locked) == 0 && ::lstat(lock_path.c_str(), &status) == 0 &&
      SameFile(locked, status)) {
    ::unlink(lock_path.c_str());
  }
}

// The pid of a bind socket ".b<pid>-<n>", or 0 for another name.
pid_t BindSocketOwner(const std::string& name) {
  if (name.compare(0, sizeof(kBindPrefix) - 1, kBindPrefix) != 0) return 0;
  const size_t dash = name.find('-', sizeof(kBindPrefix) - 1);
  if (dash == std::string::npos || dash == sizeof(kBindPrefix) - 1) return 0;
  pid_t pid = 0;
  for (size_t i = sizeof(kBindPrefix) - 1; i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9' || pid > 100000000) return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

// Removes what killed processes left in the pipes directory: the socket
// and lock file of every name whose lock can be taken, and the bind
// sockets of processes that are gone. Names that a live process holds
// (this one included) stay.
void SweepStaleNames(const std::string& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  std::set<std::string> names;
  const size_t suffix = sizeof(kLockSuffix) - 1;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (const pid_t owner = BindSocketOwner(name); owner > 0) {
      if (::kill(owner, 0) != 0 && errno == ESRCH) ::unlink((directory + "/" + name).c_str());
      continue;
    }
    if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kLockSuffix) == 0) {
      names.insert(name.substr(0, name.size() - suffix));
      continue;
    }
    struct stat status {};
    if (::lstat((directory + "/" + name).c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
      names.insert(name);
    }
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    const int lock_fd = LockNameFile(directory + "/" + name + kLockSuffix);
    if (lock_fd < 0) continue;  // held by a live process
    RemoveNameFiles(directory + "/" + name, lock_fd, 0);
    ::close(lock_fd);
  }
}

bool PeerAllowed(int fd, uid_t own_uid, uid_t* peer_uid) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  if (peer_uid != nullptr) *peer_uid = credentials.uid;
  return credentials.uid == 0 || credentials.uid == own_uid;
}

// The listening socket of one name, shared by the process's instances.
struct Listener {
  std::string file_name;
  std::string socket_path;
  int fd = -1;
  int lock_fd = -1;
  uid_t owner_uid = 0;
  std::mutex mutex;
  DWORD instances = 0;  // guarded by mutex
  DWORD max_instances = PIPE_UNLIMITED_INSTANCES;

  ino_t socket_inode = 0;

  ~Listener() {
    // Only our own socket goes (a socket of another inode is not ours), and
    // the lock file while we still hold its lock.
    if (lock_fd >= 0) {
      RemoveNameFiles(socket_path, lock_fd, socket_inode);
      ::close(lock_fd);
    }
    if (fd >= 0) ::close(fd);
  }
};

std::mutex g_listeners_mutex;
std::map<std::string, std::weak_ptr<Listener>>& Listeners() {
  static auto* listeners = new std::map<std::string, std::weak_ptr<Listener>>();
  return *listeners;
}

// Binds a new listener for `file_name`; null with the last error set.
std::shared_ptr<Listener> BindListener(const std::string& file_name) {
  const std::string directory = PipesDirectory();
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  auto listener = std::make_shared<Listener>();
  listener->file_name = file_name;
  listener->socket_path = directory + "/" + file_name;
  listener->owner_uid = ::geteuid();
  SweepStaleNames(directory);
  listener->lock_fd = LockNameFile(listener->socket_path + kLockSuffix);
  if (listener->lock_fd < 0) return nullptr;
  // A socket left by a process that died.
  ::unlink(listener->socket_path.c_str());

  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  // Bound under a short private name, given its mode, then moved into
  // place, so no client ever sees the socket with the wrong mode.
  const std::string temporary =
      kBindPrefix + std::to_string(::getpid()) + "-" + std::to_string(g_bind_counter.fetch_add(1));
  sockaddr_un address{};
  int dir_fd = -1;
  bool bound = MakeAddress(directory, temporary, &address, &dir_fd);
  int saved_errno = ENAMETOOLONG;
  if (bound) {
    ::unlink((directory + "/" + temporary).c_str());
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    saved_errno = errno;
  }
  if (dir_fd >= 0) ::close(dir_fd);
  const std::string temporary_path = directory + "/" + temporary;
  if (bound && (::chmod(temporary_path.c_str(), g_socket_mode.load()) != 0 ||
                ::rename(temporary_path.c_str(), listener->socket_path.c_str()) != 0)) {
    saved_errno = errno;
    ::unlink(temporary_path.c_str());
    bound = false;
  }
  if (!bound || ::listen(fd, kListenBacklog) != 0) {
    if (bound) saved_errno = errno;
    ::close(fd);
    if (bound) ::unlink(listener->socket_path.c_str());
    SetLastErrorFromErrno(saved_errno);
    return nullptr;
  }
  struct stat status {};
  if (::lstat(listener->socket_path.c_str(), &status) == 0) listener->socket_inode = status.st_ino;
  listener->fd = fd;
  return listener;
}

// Takes the next trusted client from the listener. With `wait`, blocks
// until one arrives or `cancel_fd` becomes readable. The connected socket,
// -1 when none is waiting (or on cancel: *cancelled set), -2 with errno on
// a listener failure. Untrusted clients are dropped on the way.
int AcceptTrusted(Listener& listener, int cancel_fd, bool wait, bool* cancelled) {
  *cancelled = false;
  for (;;) {
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (PeerAllowed(fd, listener.owner_uid, nullptr)) return fd;
      ::close(fd);  // refused by the access rule: the client sees a closed pipe
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -2;
    if (!wait) return -1;
    pollfd ready[2] = {{listener.fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    const int count = ::poll(ready, cancel_fd >= 0 ? 2 : 1, -1);
    if (count < 0 && errno != EINTR) return -2;
    if (cancel_fd >= 0 && (ready[1].revents & POLLIN) != 0) {
      *cancelled = true;
      return -1;
    }
  }
}

// The message being read on one connected socket: a read takes the rest
// of the current message, or as much as fits (ERROR_MORE_DATA, the rest
// stays for the next read). The caller serialises reads.
class MessageReader {
 public:
  bool Read(int fd, void* buffer, DWORD length, DWORD* bytes_read, const PipeWait& wait) {
    if (bytes_read != nullptr) *bytes_read = 0;
    if (!has_message_) {
      const CallWait waiting(wait);
      ssize_t size;
      for (;;) {
        size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size >= 0 || errno == EINTR) {
          if (size >= 0) break;
          continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        const DWORD waited = waiting.Wait(fd, POLLIN);
        if (waited != ERROR_SUCCESS) {
          SetLastError(waited);
          return false;
        }
      }
      if (size <= 0) {
        SetLastError(size == 0 || errno == ECONNRESET ? ERROR_BROKEN_PIPE
                                                      : Win32ErrorFromErrno(errno));
        return false;
      }
      message_.resize(static_cast<size_t>(size));
      const ssize_t got = ::recv(fd, message_.data(), message_.size(), MSG_DONTWAIT);
      if (got != size) {
        SetLastError(got == 0 ? ERROR_BROKEN_PIPE : Win32ErrorFromErrno(errno));
        return false;
      }
      has_message_ = true;
      offset_ = 0;
    }
    const size_t remaining = message_.size() - offset_;
    const size_t take = remaining < length ? remaining : length;
    if (take > 0) std::memcpy(buffer, message_.data() + offset_, take);
    offset_ += take;
    if (bytes_read != nullptr) *bytes_read = static_cast<DWORD>(take);
    if (offset_ < message_.size()) {
      SetLastError(ERROR_MORE_DATA);
      return false;
    }
    Clear();
    return true;
  }

  void Clear() {
    has_message_ = false;
    message_.clear();
    offset_ = 0;
  }

 private:
  std::string message_;
  size_t offset_ = 0;
  bool has_message_ = false;
};

class PipeInstance : public HandleObject {
 public:
  explicit PipeInstance(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}
  ~PipeInstance() override {
    Shutdown();
    std::lock_guard<std::mutex> hold(listener_->mutex);
    --listener_->instances;
  }

  void OnHandleClosed() override { Shutdown(); }

  bool Connect(OVERLAPPED* overlapped) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (fd_ >= 0) {
      SetLastError(ERROR_PIPE_CONNECTED);
      return false;
    }
    if (connecting_) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    if (watcher_.joinable()) watcher_.join();  // an earlier connect that ended
    bool cancelled = false;
    if (overlapped == nullptr) {
      connecting_ = true;
      if (!EnsureCancelFd()) return false;
      const int cancel_fd = cancel_fd_;
      hold.unlock();
      const int fd = AcceptTrusted(*listener_, cancel_fd, true, &cancelled);
      const int saved_errno = errno;
      hold.lock();
      connecting_ = false;
      if (fd < 0) {
        SetLastError(fd == -2 ? Win32ErrorFromErrno(saved_errno) : ERROR_NO_DATA);
        return false;
      }
      fd_ = fd;
      return true;
    }
    const int ready = AcceptTrusted(*listener_, -1, false, &cancelled);
    if (ready >= 0) {
      fd_ = ready;
      SetLastError(ERROR_PIPE_CONNECTED);
      return false;
    }
    if (ready == -2) {
      SetLastError(ERROR_NO_DATA);
      return false;
    }
    std::shared_ptr<EventObject> event = ReferenceEvent(overlapped->hEvent);
    if (event == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    if (!EnsureCancelFd()) return false;
    connecting_ = true;
    watcher_ = std::thread([this, event] {
      bool was_cancelled = false;
      const int fd = AcceptTrusted(*listener_, cancel_fd_, true, &was_cancelled);
      {
        std::lock_guard<std::mutex> guard(mutex_);
        connecting_ = false;
        if (fd >= 0) fd_ = fd;
      }
      if (fd >= 0) event->Set();
    });
    SetLastError(ERROR_IO_PENDING);
    return false;
  }

  bool Read(void* buffer, DWORD length, DWORD* bytes_read, const PipeWait& wait) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (bytes_read != nullptr) *bytes_read = 0;
    if (fd_ < 0) {
      SetLastError(ERROR_PIPE_LISTENING);
      return false;
    }
    return reader_.Read(fd_, buffer, length, bytes_read, wait);
  }

  bool Write(const void* buffer, DWORD length, DWORD* written, const PipeWait& wait) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (written != nullptr) *written = 0;
    if (fd_ < 0) {
      SetLastError(ERROR_PIPE_LISTENING);
      return false;
    }
    const CallWait waiting(wait);
    ssize_t sent;
    for (;;) {
      sent = ::send(fd_, buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      const DWORD waited = waiting.Wait(fd_, POLLOUT);
      if (waited != ERROR_SUCCESS) {
        SetLastError(waited);
        return false;
      }
    }
    if (sent < 0) {
      SetLastError(errno == EPIPE || errno == ECONNRESET ? ERROR_NO_DATA
                                                         : Win32ErrorFromErrno(errno));
      return false;
    }
    if (written != nullptr) *written = static_cast<DWORD>(sent);
    return true;
  }

  bool Flush(const PipeWait& wait) {
    int fd;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      fd = fd_;
    }
    if (fd < 0) {
      SetLastError(ERROR_PIPE_LISTENING);
      return false;
    }
    // The queue counts what the client has not read yet; it empties when
    // the client reads or closes its end.
    const CallWait waiting(wait);
    for (;;) {
      int queued = 0;
      if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) return true;
      pollfd hangup{fd, POLLRDHUP, 0};
      if (::poll(&hangup, 1, 0) > 0 && (hangup.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        return true;
      }
      const DWORD waited = waiting.Wait(fd, POLLRDHUP, static_cast<int>(kFlushPollMs));
      if (waited != ERROR_SUCCESS) {
        SetLastError(waited);
        return false;
      }
    }
  }

  void Disconnect() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    reader_.Clear();
  }

 private:
  // REQUIRES: mutex_.
  bool EnsureCancelFd() {
    if (cancel_fd_ >= 0) return true;
    cancel_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (cancel_fd_ < 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    return true;
  }

  void Shutdown() {
    std::thread watcher;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (cancel_fd_ >= 0) {
        const uint64_t one = 1;
        (void)!::write(cancel_fd_, &one, sizeof(one));
      }
      watcher = std::move(watcher_);
    }
    if (watcher.joinable()) watcher.join();
    std::lock_guard<std::mutex> hold(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (cancel_fd_ >= 0) ::close(cancel_fd_);
    cancel_fd_ = -1;
  }

  const std::shared_ptr<Listener> listener_;
  std::mutex mutex_;
  int fd_ = -1;         // the connected client, guarded by mutex_
  int cancel_fd_ = -1;  // ends a pending connect
  bool connecting_ = false;
  std::thread watcher_;   // the pending overlapped connect
  MessageReader reader_;  // guarded by mutex_
};

std::shared_ptr<PipeInstance> Instance(HANDLE pipe) {
  std::shared_ptr<PipeInstance> instance = ReferenceHandle<PipeInstance>(pipe);
  if (instance == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return instance;
}

// The client end of a pipe opened for reading (and writing): the connected
// socket and the message being read.
class PipeClient : public HandleObject {
 public:
  explicit PipeClient(int fd) : fd_(fd) {}
  ~PipeClient() override { ::close(fd_); }

  bool Read(void* buffer, DWORD length, DWORD* bytes_read, const PipeWait& wait) {
    std::lock_guard<std::mutex> hold(mutex_);
    return reader_.Read(fd_, buffer, length, bytes_read, wait);
  }

  bool ServerProcessId(DWORD* pid) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    *pid = static_cast<DWORD>(credentials.pid);
    return true;
  }

 private:
  const int fd_;
  std::mutex mutex_;
  MessageReader reader_;  // guarded by mutex_
};

}  // namespace

HANDLE OpenNamedPipeClient(const char16_t* name) {
  std::string file_name;
  bool remote = false;
  if (!LocalPipeFileName(name, &file_name, &remote)) {
    SetLastError(remote ? ERROR_BAD_NETPATH : ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  sockaddr_un address{};
  int dir_fd = -1;
  if (!MakeAddress(PipesDirectory(), file_name, &address, &dir_fd)) {
    if (dir_fd >= 0) ::close(dir_fd);
    ::close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  const int saved_errno = errno;
  if (dir_fd >= 0) ::close(dir_fd);
  if (result != 0) {
    ::close(fd);
    if (saved_errno == ENOENT || saved_errno == ECONNREFUSED || saved_errno == ENOTDIR) {
      SetLastError(ERROR_FILE_NOT_FOUND);
    } else if (saved_errno == EAGAIN) {
      SetLastError(ERROR_PIPE_BUSY);
    } else if (saved_errno == EACCES || saved_errno == EPERM) {
      SetLastError(ERROR_ACCESS_DENIED);
    } else {
      SetLastErrorFromErrno(saved_errno);
    }
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::make_shared<PipeClient>(fd));
}

bool GetNamedPipeServerProcessId(HANDLE pipe, DWORD* server_process_id) {
  std::shared_ptr<PipeClient> client = ReferenceHandle<PipeClient>(pipe);
  if (client == nullptr || server_process_id == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return client->ServerProcessId(server_process_id);
}

namespace {}  // namespace

bool PipeNameToSocketPath(const char16_t* name, std::string* path) {
  std::string file_name;
  bool remote = false;
  if (!LocalPipeFileName(name, &file_name, &remote)) return false;
  *path = PipesDirectory() + "/" + file_name;
  return true;
}

void SetPipeSocketModeForTesting(uint32_t mode) { g_socket_mode.store(mode); }

HANDLE CreateNamedPipeW(const char16_t* name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD /*out_buffer_size*/, DWORD /*in_buffer_size*/,
                        DWORD /*default_timeout_ms*/, const void* /*security_attributes*/) {
  std::string file_name;
  bool remote = false;
  if (!LocalPipeFileName(name, &file_name, &remote)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  if ((pipe_mode & PIPE_TYPE_MESSAGE) == 0 || (open_mode & PIPE_ACCESS_DUPLEX) == 0 ||
      max_instances == 0 || max_instances > PIPE_UNLIMITED_INSTANCES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const bool first = (open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0;
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard<std::mutex> hold(g_listeners_mutex);
    const std::string key = SandboxRoot() + "/" + file_name;
    auto found = Listeners().find(key);
    if (found != Listeners().end()) listener = found->second.lock();
    if (listener != nullptr) {
      if (first) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
    } else {
      listener = BindListener(file_name);
      if (listener == nullptr) return INVALID_HANDLE_VALUE;
      listener->max_instances = max_instances;
      Listeners()[key] = listener;
    }
  }
  {
    std::lock_guard<std::mutex> hold(listener->mutex);
    if (listener->max_instances != PIPE_UNLIMITED_INSTANCES &&
        listener->instances >= listener->max_instances) {
      SetLastError(ERROR_PIPE_BUSY);
      return INVALID_HANDLE_VALUE;
    }
    ++listener->instances;
  }
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::make_shared<PipeInstance>(std::move(listener)));
}

bool ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped) {
  std::shared_ptr<PipeInstance> instance = Instance(pipe);
  return instance != nullptr && instance->Connect(overlapped);
}

bool ReadPipe(HANDLE pipe, void* buffer, DWORD bytes_to_read, DWORD* bytes_read,
              const PipeWait& wait) {
  if (bytes_read != nullptr) *bytes_read = 0;
  if (std::shared_ptr<PipeClient> client = ReferenceHandle<PipeClient>(pipe)) {
    return client->Read(buffer, bytes_to_read, bytes_read, wait);
  }
  std::shared_ptr<PipeInstance> instance = Instance(pipe);
  return instance != nullptr && instance->Read(buffer, bytes_to_read, bytes_read, wait);
}

bool WritePipe(HANDLE pipe, const void* buffer, DWORD bytes_to_write, DWORD* bytes_written,
               const PipeWait& wait) {
  std::shared_ptr<PipeInstance> instance = Instance(pipe);
  if (bytes_written != nullptr) *bytes_written = 0;
  return instance != nullptr && instance->Write(buffer, bytes_to_write, bytes_written, wait);
}

bool FlushPipe(HANDLE pipe, const PipeWait& wait) {
  std::shared_ptr<PipeInstance> instance = Instance(pipe);
  return instance != nullptr && instance->Flush(wait);
}

bool DisconnectNamedPipe(HANDLE pipe) {
  std::shared_ptr<PipeInstance> instance = Instance(pipe);
  if (instance == nullptr) return false;
  instance->Disconnect();
  return true;
}

namespace {

// The client's transaction of CallNamedPipeW and CallNamedPipeWithin: the
// connect waits up to `connect_timeout_ms` (NMPWAIT_WAIT_FOREVER: no limit)
// and no longer than `wait`, which bounds all of it.
bool Transact(const char16_t* name, const void* input, DWORD input_size, void* output,
              DWORD output_size, DWORD* bytes_read, DWORD connect_timeout_ms,
              const PipeWait& wait) {
  if (bytes_read != nullptr) *bytes_read = 0;
  std::string file_name;
  bool remote = false;
  if (!LocalPipeFileName(name, &file_name, &remote)) {
    SetLastError(remote ? ERROR_BAD_NETPATH : ERROR_INVALID_NAME);
    return false;
  }
  const std::string directory = PipesDirectory();
  const uint64_t start = GetTickCount64();
  const CallWait waiting(wait);
  DWORD checked = waiting.Check();
  if (checked != ERROR_SUCCESS) {
    SetLastError(checked);
    return false;
  }

  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // Connect, waiting for room in the server's queue of clients.
  for (;;) {
    sockaddr_un address{};
    int dir_fd = -1;
    if (!MakeAddress(directory, file_name, &address, &dir_fd)) {
      if (dir_fd >= 0) ::close(dir_fd);
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const int saved_errno = errno;
    if (dir_fd >= 0) ::close(dir_fd);
    if (result == 0) break;
    if (saved_errno == EINTR) continue;
    if (saved_errno == ENOENT || saved_errno == ECONNREFUSED || saved_errno == ENOTDIR) {
      SetLastError(ERROR_FILE_NOT_FOUND);  // no server (or one that died)
      return false;
    }
    if (saved_errno == EACCES || saved_errno == EPERM) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    if (saved_errno != EAGAIN) {
      SetLastErrorFromErrno(saved_errno);
      return false;
    }
    if (connect_timeout_ms != NMPWAIT_WAIT_FOREVER &&
        GetTickCount64() - start >= connect_timeout_ms) {
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
    if (wait.timeout_ms == INFINITE && wait.cancel_event == nullptr) {
      Sleep(kConnectRetryMs);
    } else if ((checked = waiting.Wait(-1, 0, static_cast<int>(kConnectRetryMs))) !=
               ERROR_SUCCESS) {
      SetLastError(checked);
      return false;
    }
  }
  if (!PeerAllowed(fd, ::geteuid(), nullptr)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  ssize_t sent;
  for (;;) {
    sent = ::send(fd, input, input_size, MSG_NOSIGNAL);
    if (sent >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (errno == EINTR) continue;
    if ((checked = waiting.Wait(fd, POLLOUT)) != ERROR_SUCCESS) {
      SetLastError(checked);
      return false;
    }
  }
  if (sent != static_cast<ssize_t>(input_size)) {
    SetLastError(sent < 0 && errno != EPIPE ? Win32ErrorFromErrno(errno) : ERROR_BROKEN_PIPE);
    return false;
  }
  ssize_t size;
  for (;;) {
    size = ::recv(fd, output, output_size, MSG_TRUNC);
    if (size >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (errno == EINTR) continue;
    if ((checked = waiting.Wait(fd, POLLIN)) != ERROR_SUCCESS) {
      SetLastError(checked);
      return false;
    }
  }
  if (size <= 0) {
    SetLastError(size == 0 || errno == ECONNRESET ? ERROR_BROKEN_PIPE : Win32ErrorFromErrno(errno));
    return false;
  }
  if (static_cast<size_t>(size) > output_size) {
    if (bytes_read != nullptr) *bytes_read = output_size;
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  if (bytes_read != nullptr) *bytes_read = static_cast<DWORD>(size);
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace

bool CallNamedPipeW(const char16_t* name, const void* input, DWORD input_size, void* output,
                    DWORD output_size, DWORD* bytes_read, DWORD timeout_ms) {
  return Transact(name, input, input_size, output, output_size, bytes_read,
                  timeout_ms == 0 ? kDefaultCallTimeoutMs : timeout_ms, PipeWait());
}

bool CallNamedPipeWithin(const char16_t* name, const void* input, DWORD input_size, void* output,
                         DWORD output_size, DWORD* bytes_read, const PipeWait& wait) {
  return Transact(name, input, input_size, output, output_size, bytes_read, NMPWAIT_WAIT_FOREVER,
                  wait);
}

int32_t UuidCreate(UUID* uuid) {
  uint8_t bytes[16];
  if (uuid == nullptr || !internal::RandomBytes16(bytes)) return RPC_S_UUID_NO_ADDRESS;
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  uuid->Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                (uint32_t{bytes[2]} << 8) | bytes[3];
  uuid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  uuid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(uuid->Data4, bytes + 8, 8);
  return RPC_S_OK;
}

int32_t UuidToStringA(const UUID* uuid, std::string* text) {
  if (uuid == nullptr || text == nullptr) return RPC_S_UUID_NO_ADDRESS;
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                uuid->Data1, uuid->Data2, uuid->Data3, uuid->Data4[0], uuid->Data4[1],
                uuid->Data4[2], uuid->Data4[3], uuid->Data4[4], uuid->Data4[5], uuid->Data4[6],
                uuid->Data4[7]);
  *text = buffer;
  return RPC_S_OK;
}

}  // namespace winemu
