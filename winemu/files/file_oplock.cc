// Opportunistic locks as Linux file leases, the other file-system controls
// of DeviceIoControl (the NTFS ones go to winemu/files/volumes/ntfs_volume.h) and
// GetOverlappedResult.
//
// A granted request holds a read lease (F_SETLEASE F_RDLCK) on the handle's
// description, with F_SETSIG set to the break signal. When another open for
// writing (or a truncation) breaks the lease, the kernel sends the signal to
// this process; its handler lets the lease go at once (so the breaking open
// is not held up) and writes the descriptor number into a pipe. When the
// break signal cannot be queued (the queue of pending real-time signals
// full), the kernel sends SIGIO instead, naming no descriptor: its handler
// lets every broken lease of ours go and has the watcher look at them all
// (SIGIO's default action would end the process). The
// process's descriptor reader (winemu/base/fd_reader.h) reads the pipe, finds the pending requests
// whose lease is gone and completes them: the caller's OVERLAPPED and output buffer are written and
// the request's event is set, all under the table's lock, so a request whose handle is being closed
// (CancelOplockRequests) is never completed into memory its owner has given up.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "winemu/base/event.h"
#include "winemu/base/fd_reader.h"
#include "winemu/files/file_api.h"
#include "winemu/files/internal/file_object.h"
#include "winemu/files/volumes/change_journal.h"
#include "winemu/files/volumes/ntfs_volume.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/ipc/device_io.h"

namespace winemu {
namespace {

using namespace file_internal;

struct PendingOplock {
  FileObject* file;
  int fd;
  bool leased;  // false: the object cannot carry a lease and never breaks
  OVERLAPPED* overlapped;
  REQUEST_OPLOCK_OUTPUT_BUFFER* output;
  std::shared_ptr<EventObject> event;
  DWORD level;
};

struct Table {
  std::mutex lock;
  std::vector<PendingOplock> pending;
  pid_t watcher_pid = 0;  // the process whose reader reads the pipe
};

Table& GetTable() {
  static Table* table = new Table;  // never destroyed: the reader uses it
  return *table;
}

// The write end of the break pipe, read by the signal handler.
std::atomic<int> g_break_pipe{-1};

// The descriptor numbers whose description this layer gave a lease, set
// once the lease is granted and cleared before the number is closed. A
// break signal names a number, and by the time it is handled that number
// may belong to another open (the leased one closed, the number used
// again): only a number still marked here is the leased description.
constexpr int kLeaseSlots = 1 << 20;
std::atomic<uint8_t> g_leased[kLeaseSlots];
// One past the highest number ever marked: how far a break that names no
// number looks.
std::atomic<int> g_leased_end{0};

// Lets the lease of a marked number go unless it is unbroken; its share
// marks go first, so the open that broke it finds none left. A number that
// holds no lease of ours keeps its marks: they are another open's.
void ReleaseIfBroken(int fd) {
  if (fd >= 0 && fd < kLeaseSlots && g_leased[fd].load(std::memory_order_acquire) != 0 &&
      fcntl(fd, F_GETLEASE) != F_RDLCK) {
    ReleaseShareMarks(fd);
    fcntl(fd, F_SETLEASE, F_UNLCK);
  }
}

void OnLeaseBreak(int /*signal*/, siginfo_t* info, void* /*context*/) {
  const int saved = errno;
  const int fd = info->si_fd;
  ReleaseIfBroken(fd);
  const int pipe_fd = g_break_pipe.load(std::memory_order_relaxed);
  if (pipe_fd >= 0) {
    const ssize_t ignored = write(pipe_fd, &fd, sizeof(fd));
    (void)ignored;
  }
  errno = saved;
}

// SIGIO: a break whose signal could not be queued. Every marked number is
// looked at; the watcher's pass completes whatever broke.
void OnUnnamedBreak(int /*signal*/, siginfo_t* /*info*/, void* /*context*/) {
  const int saved = errno;
  const int end = g_leased_end.load(std::memory_order_acquire);
  for (int fd = 0; fd < end; ++fd) ReleaseIfBroken(fd);
  const int pipe_fd = g_break_pipe.load(std::memory_order_relaxed);
  if (pipe_fd >= 0) {
    const int none = -1;
    const ssize_t ignored = write(pipe_fd, &none, sizeof(none));
    (void)ignored;
  }
  errno = saved;
}

// Takes a read lease on the object's description; the number is marked
// for the break handler once the lease is held.
bool TakeLease(FileObject& f) {
  if (fcntl(f.fd, F_SETLEASE, F_RDLCK) != 0) return false;
  if (f.fd < kLeaseSlots) {
    g_leased[f.fd].store(1, std::memory_order_release);
    int end = g_leased_end.load(std::memory_order_relaxed);
    while (end <= f.fd && !g_leased_end.compare_exchange_weak(end, f.fd + 1)) {
    }
  }
  f.leased = true;
  // A break that came before the number was marked found the handler
  // passing it by: let the lease go here, as the handler would have.
  if (fcntl(f.fd, F_GETLEASE) != F_RDLCK) {
    ReleaseShareMarks(f.fd);
    fcntl(f.fd, F_SETLEASE, F_UNLCK);
  }
  return true;
}

// Completes every leased request whose lease is gone. Caller holds t.lock.
void CompleteBrokenLocked(Table& t) {
  auto broken = [](const PendingOplock& p) {
    return p.leased && fcntl(p.fd, F_GETLEASE) != F_RDLCK;
  };
  for (PendingOplock& p : t.pending) {
    if (!broken(p)) continue;
    if (p.output != nullptr) {
      p.output->OriginalOplockLevel = p.level;
      p.output->NewOplockLevel = 0;
      p.output->Flags = 0;
    }
    p.overlapped->InternalHigh = sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER);
    p.overlapped->Internal = static_cast<uintptr_t>(STATUS_SUCCESS);
    if (p.event) p.event->Set();
  }
  t.pending.erase(std::remove_if(t.pending.begin(), t.pending.end(), broken), t.pending.end());
}

// The break pipe's reader, a source of the process's reader: takes every
// number the handler wrote and completes what broke.
int OnBreaks(int read_fd) {
  int fd;
  bool any = false;
  while (true) {
    const ssize_t n = read(read_fd, &fd, sizeof(fd));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
  }
  if (any) {
    Table& t = GetTable();
    std::lock_guard<std::mutex> hold(t.lock);
    CompleteBrokenLocked(t);
  }
  return -1;
}

// Installs the handler and starts the watcher, once per process (a forked
// child starts its own). Caller holds t.lock.
bool EnsureWatcherLocked(Table& t) {
  const pid_t self = getpid();
  if (t.watcher_pid == self) return true;
  static std::once_flag handler_once;
  std::call_once(handler_once, [] {
    // The reader's own fork handlers go first, so that its lock is taken
    // after the table's at a fork (the table's holder may add a source).
    (void)FdReader::Process();
    // A fork while the watcher holds the table's lock would leave the
    // child's copy locked for ever.
    pthread_atfork([] { GetTable().lock.lock(); }, [] { GetTable().lock.unlock(); },
                   [] { GetTable().lock.unlock(); });
    struct sigaction action = {};
    action.sa_sigaction = OnLeaseBreak;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(OplockBreakSignal(), &action, nullptr);
    action.sa_sigaction = OnUnnamedBreak;
    sigaction(SIGIO, &action, nullptr);
  });
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  FdReader::SourceId source = 0;
  const int read_fd = fds[0];
  if (!FdReader::Process().Add(
          "OplockBreaks", read_fd, EPOLLIN, -1, [read_fd](uint32_t) { return OnBreaks(read_fd); },
          &source)) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  const int old = g_break_pipe.exchange(fds[1]);
  // An inherited pipe belongs to the parent's watcher; this process only
  // drops its copy of the write end.
  if (old >= 0) close(old);
  t.watcher_pid = self;
  return true;
}

bool RequestOplock(const std::shared_ptr<FileObject>& f, void* in_buffer, DWORD in_size,
                   void* out_buffer, DWORD out_size, OVERLAPPED* overlapped) {
  if (overlapped == nullptr || in_buffer == nullptr ||
      in_size < sizeof(REQUEST_OPLOCK_INPUT_BUFFER) || out_buffer == nullptr ||
      out_size < sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const auto* input = static_cast<const REQUEST_OPLOCK_INPUT_BUFFER*>(in_buffer);
  const DWORD level = input->RequestedOplockLevel;
  const bool level_ok =
      level == OPLOCK_LEVEL_CACHE_READ ||
      level == (OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_HANDLE) ||
      level == (OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_WRITE) ||
      level == (OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_WRITE | OPLOCK_LEVEL_CACHE_HANDLE);
  if (input->StructureVersion != REQUEST_OPLOCK_CURRENT_VERSION ||
      input->StructureLength != sizeof(REQUEST_OPLOCK_INPUT_BUFFER) || !level_ok ||
      (input->Flags & REQUEST_OPLOCK_INPUT_FLAG_REQUEST) == 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // The request waits for a break; a synchronous handle cannot carry it.
  if (!f->asynchronous) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<EventObject> event;
  if (overlapped->hEvent != nullptr) {
    event = ReferenceEvent(overlapped->hEvent);
    if (!event) return Fail(ERROR_INVALID_HANDLE);
    event->Reset();
  }
  Table& t = GetTable();
  std::lock_guard<std::mutex> hold(t.lock);
  for (const PendingOplock& p : t.pending) {
    if (p.file == f.get()) return Fail(ERROR_OPLOCK_NOT_GRANTED);  // one request per handle
  }
  bool leased = false;
  if (f->regular && f->readable && !f->writable) {
    if (!EnsureWatcherLocked(t)) return Fail(ERROR_NO_SYSTEM_RESOURCES);
    fcntl(f->fd, F_SETSIG, OplockBreakSignal());
    if (TakeLease(*f)) {
      leased = true;
    } else if (errno == EAGAIN || errno == EBUSY) {
      return Fail(ERROR_OPLOCK_NOT_GRANTED);  // open for writing elsewhere
    }
    // Other refusals (no right to lease the file, a file system without
    // leases): the request is held without a lease and never breaks.
  }
  overlapped->Internal = static_cast<uintptr_t>(STATUS_PENDING);
  overlapped->InternalHigh = 0;
  t.pending.push_back({f.get(), f->fd, leased, overlapped,
                       static_cast<REQUEST_OPLOCK_OUTPUT_BUFFER*>(out_buffer), std::move(event),
                       level});
  // A break that came before the record was entered is found by the
  // watcher's next pass; make sure there is one.
  if (leased && fcntl(f->fd, F_GETLEASE) != F_RDLCK) CompleteBrokenLocked(t);
  return Fail(ERROR_IO_PENDING);
}

bool SetCompression(const std::shared_ptr<FileObject>& f, void* in_buffer, DWORD in_size) {
  if (in_buffer == nullptr || in_size < sizeof(uint16_t)) return Fail(ERROR_INVALID_PARAMETER);
  if ((f->access & (FILE_READ_DATA | FILE_WRITE_DATA)) != (FILE_READ_DATA | FILE_WRITE_DATA)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (f->reparse_point) return Fail(ERROR_INVALID_FUNCTION);
  uint16_t format;
  std::memcpy(&format, in_buffer, sizeof(format));
  if (format > COMPRESSION_FORMAT_DEFAULT && format != 2 && format != 3) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  EmulatedAttributes a = ReadEmulatedAttributesOf(f->fd);
  if (!a.present) {
    a.present = true;
    a.bits = f->regular ? FILE_ATTRIBUTE_ARCHIVE : 0;
  }
  if (format == COMPRESSION_FORMAT_NONE) {
    a.bits &= ~FILE_ATTRIBUTE_COMPRESSED;
  } else {
    a.bits |= FILE_ATTRIBUTE_COMPRESSED;
  }
  uint8_t bytes[8];
  std::memcpy(bytes, &a.bits, 4);
  std::memcpy(bytes + 4, &a.reparse_tag, 4);
  if (fsetxattr(f->fd, kAttributesXattr, bytes, sizeof(bytes), 0) != 0) return FailErrno(errno);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool SetSparse(const std::shared_ptr<FileObject>& f, const void* in_buffer, DWORD in_size) {
  if ((f->access & (FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES)) == 0) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (!f->regular) return Fail(ERROR_INVALID_FUNCTION);
  const bool sparse =
      in_buffer == nullptr || in_size == 0 || *static_cast<const uint8_t*>(in_buffer) != 0;
  EmulatedAttributes a = ReadEmulatedAttributesOf(f->fd);
  if (!a.present) {
    a.present = true;
    a.bits = FILE_ATTRIBUTE_ARCHIVE;
  }
  if (sparse) {
    a.bits |= FILE_ATTRIBUTE_SPARSE_FILE;
  } else {
    a.bits &= ~FILE_ATTRIBUTE_SPARSE_FILE;
  }
  uint8_t bytes[8];
  std::memcpy(bytes, &a.bits, 4);
  std::memcpy(bytes + 4, &a.reparse_tag, 4);
  if (fsetxattr(f->fd, kAttributesXattr, bytes, sizeof(bytes), 0) != 0) return FailErrno(errno);
  SetLastError(ERROR_SUCCESS);
  return true;
}

// The NTFS controls, answered from the raw image of the handle's volume;
// a volume without one is no NTFS volume to them. They complete at once:
// with an OVERLAPPED the block is filled and its event set, as for a
// request that completed synchronously.
bool NtfsControl(const std::shared_ptr<FileObject>& f, DWORD control_code, const void* in_buffer,
                 DWORD in_size, void* out_buffer, DWORD out_size, DWORD* bytes_returned,
                 OVERLAPPED* overlapped) {
  WString dos;
  std::optional<Volume> volume;
  if (LinuxPathToDos(f->linux_path, &dos)) volume = FindVolume(static_cast<char>(dos[0]));
  if (!volume || volume->raw_image.empty()) return Fail(ERROR_INVALID_FUNCTION);
  DWORD returned = 0;
  if (!NtfsImageControl(volume->raw_image, control_code, in_buffer, in_size, out_buffer, out_size,
                        &returned)) {
    return false;
  }
  if (bytes_returned) *bytes_returned = returned;
  if (overlapped) {
    overlapped->Internal = static_cast<uintptr_t>(STATUS_SUCCESS);
    overlapped->InternalHigh = returned;
    if (overlapped->hEvent) (void)SetEvent(overlapped->hEvent);  // a non-event stays unset
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace

namespace file_internal {

bool LeaseForOpen(FileObject& f) {
  if (!f.regular || !f.readable || f.writable) return true;
  Table& t = GetTable();
  std::lock_guard<std::mutex> hold(t.lock);
  if (!EnsureWatcherLocked(t)) return true;
  fcntl(f.fd, F_SETSIG, OplockBreakSignal());
  if (TakeLease(f)) return true;
  // Open for writing elsewhere: no lease, and the oplock request that
  // follows is refused. Other refusals: an object that cannot carry one.
  return errno != EAGAIN && errno != EBUSY;
}

void ReleaseLease(FileObject& f) {
  if (!f.leased) return;
  if (f.fd < kLeaseSlots) g_leased[f.fd].store(0, std::memory_order_release);
  fcntl(f.fd, F_SETLEASE, F_UNLCK);
  f.leased = false;
}

void CancelOplockRequests(FileObject* f) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> hold(t.lock);
  t.pending.erase(std::remove_if(t.pending.begin(), t.pending.end(),
                                 [f](const PendingOplock& p) { return p.file == f; }),
                  t.pending.end());
}

}  // namespace file_internal

int OplockBreakSignal() { return SIGRTMIN + 5; }

void DeliverOplockBreaks() {
  Table& t = GetTable();
  std::lock_guard<std::mutex> hold(t.lock);
  CompleteBrokenLocked(t);
}

bool DeviceIoControl(HANDLE device, DWORD control_code, void* in_buffer, DWORD in_size,
                     void* out_buffer, DWORD out_size, DWORD* bytes_returned,
                     OVERLAPPED* overlapped) {
  if (bytes_returned) *bytes_returned = 0;
  if (overlapped == nullptr && IsControlDeviceHandle(device)) {
    return ControlDeviceIoControl(device, control_code, in_buffer, in_size, out_buffer, out_size,
                                  bytes_returned);
  }
  auto f = FileOf(device);
  if (!f) return false;
  switch (control_code) {
    case FSCTL_REQUEST_OPLOCK:
      return RequestOplock(f, in_buffer, in_size, out_buffer, out_size, overlapped);
    case FSCTL_SET_COMPRESSION:
      return SetCompression(f, in_buffer, in_size);
    case FSCTL_SET_SPARSE:
      return SetSparse(f, in_buffer, in_size);
    case FSCTL_GET_REPARSE_POINT:
      return GetReparsePoint(*f, out_buffer, out_size, bytes_returned);
    case FSCTL_GET_COMPRESSION: {
      if (out_buffer == nullptr || out_size < sizeof(uint16_t)) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
      }
      EmulatedAttributes a = ReadEmulatedAttributesOf(f->fd);
      const uint16_t format = a.present && (a.bits & FILE_ATTRIBUTE_COMPRESSED)
                                  ? COMPRESSION_FORMAT_DEFAULT
                                  : COMPRESSION_FORMAT_NONE;
      std::memcpy(out_buffer, &format, sizeof(format));
      if (bytes_returned) *bytes_returned = sizeof(format);
      SetLastError(ERROR_SUCCESS);
      return true;
    }
    case FSCTL_QUERY_USN_JOURNAL:
    case FSCTL_READ_USN_JOURNAL: {
      WString dos;
      if (!LinuxPathToDos(f->linux_path, &dos)) return Fail(ERROR_JOURNAL_NOT_ACTIVE);
      return ChangeJournalControl(static_cast<char>(dos[0]), control_code, in_buffer, in_size,
                                  out_buffer, out_size, bytes_returned);
    }
    case FSCTL_GET_NTFS_VOLUME_DATA:
    case FSCTL_GET_NTFS_FILE_RECORD:
      return NtfsControl(f, control_code, in_buffer, in_size, out_buffer, out_size, bytes_returned,
                         overlapped);
    default:
      return Fail(ERROR_INVALID_FUNCTION);
  }
}

bool GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* bytes, bool wait) {
  if (bytes) *bytes = 0;
  if (!overlapped) return Fail(ERROR_INVALID_PARAMETER);
  if (!FileOf(file)) return false;
  if (static_cast<NTSTATUS>(overlapped->Internal) == STATUS_PENDING) {
    if (!wait) return Fail(ERROR_IO_INCOMPLETE);
    if (WaitForSingleObject(overlapped->hEvent, INFINITE) != WAIT_OBJECT_0) return false;
  }
  const auto status = static_cast<NTSTATUS>(overlapped->Internal);
  if (bytes) *bytes = static_cast<DWORD>(overlapped->InternalHigh);
  if (status != STATUS_SUCCESS) return Fail(Win32ErrorFromNtStatus(status));
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace winemu
