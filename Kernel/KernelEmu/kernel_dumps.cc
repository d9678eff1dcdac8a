#include "Kernel/KernelEmu/kernel_dumps.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <variant>

#include "Kernel/KernelEmu/kernel_services.h"

namespace kernelemu {
namespace {

constexpr uint64_t kPage = 4096;

struct PhysicalMemory {
  std::mutex lock;
  std::string backing_path;
  int fd = -1;
  std::vector<PhysicalRange> ranges;
  std::vector<uint64_t> unreadable;
  std::function<void(uint64_t)> hook;
};
PhysicalMemory& Physical() {
  static PhysicalMemory* memory = new PhysicalMemory;
  return *memory;
}

using Object = std::variant<std::shared_ptr<FileObject>, std::shared_ptr<EventObject>>;
struct Handle {
  Object object;
  uint32_t access;
};
struct HandleTables {
  std::mutex lock;
  uint64_t next = 4;
  std::map<uint64_t, std::map<uint64_t, Handle>> tables;  // process id -> handle -> entry
  std::map<FileObject*, int> file_handles;                // open handles per file object
};
HandleTables& Tables() {
  static HandleTables* tables = new HandleTables;
  return *tables;
}

uint64_t AddHandleLocked(HandleTables& t, uint64_t process_id, Object object, uint32_t access) {
  const uint64_t handle = t.next;
  t.next += 4;
  if (auto* file = std::get_if<std::shared_ptr<FileObject>>(&object)) {
    ++t.file_handles[file->get()];
  }
  t.tables[process_id][handle] = {std::move(object), access};
  return handle;
}

NTSTATUS CloseLocked(HandleTables& t, uint64_t process_id, uint64_t handle) {
  auto table = t.tables.find(process_id);
  if (table == t.tables.end()) return STATUS_INVALID_HANDLE;
  auto it = table->second.find(handle);
  if (it == table->second.end()) return STATUS_INVALID_HANDLE;
  if (auto* file = std::get_if<std::shared_ptr<FileObject>>(&it->second.object)) {
    if (--t.file_handles[file->get()] == 0) {
      t.file_handles.erase(file->get());
      (*file)->closed = true;
    }
  }
  table->second.erase(it);
  return STATUS_SUCCESS;
}

// A copy of the descriptor `handle` of the process `process_id` (the
// handles a user process's command carries are its descriptors), or -1.
int CopyCallerDescriptor(uint64_t process_id, uint64_t handle) {
  if (process_id == 0 || handle > 0x7FFFFFFF) return -1;
  const long pidfd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0);
  if (pidfd < 0) return -1;
  const long fd = ::syscall(SYS_pidfd_getfd, static_cast<int>(pidfd), static_cast<int>(handle), 0);
  ::close(static_cast<int>(pidfd));
  return static_cast<int>(fd);
}

// The target of a descriptor of this process ("" when it has none).
std::string LinkOfDescriptor(int fd) {
  char link[64];
  char target[64] = {};
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The pid a pidfd of this process names: -1 once its process has gone, 0
// when it is not seen from here (or cannot be read).
long PidOfPidfd(int fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  FILE* info = std::fopen(path, "re");
  if (info == nullptr) return 0;
  long pid = 0;
  char line[128];
  while (std::fgets(line, sizeof line, info) != nullptr) {
    if (std::sscanf(line, "Pid: %ld", &pid) == 1) break;
  }
  std::fclose(info);
  return pid;
}

// The caller's open file, for writing: a regular file opened for writing.
NTSTATUS FromCallerDescriptor(uint64_t process_id, uint64_t handle, uint32_t /*access*/,
                              std::shared_ptr<FileObject>* out) {
  const int fd = CopyCallerDescriptor(process_id, handle);
  if (fd < 0) return STATUS_INVALID_HANDLE;
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0) {
    ::close(fd);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  if ((flags & O_ACCMODE) == O_RDONLY) {
    ::close(fd);
    return STATUS_ACCESS_DENIED;
  }
  auto file = std::make_shared<FileObject>();
  file->fd = fd;
  *out = std::move(file);
  return STATUS_SUCCESS;
}

// The caller's event: its descriptor polls readable while it is signalled.
NTSTATUS FromCallerDescriptor(uint64_t process_id, uint64_t handle, uint32_t /*access*/,
                              std::shared_ptr<EventObject>* out) {
  const int fd = CopyCallerDescriptor(process_id, handle);
  if (fd < 0) return STATUS_INVALID_HANDLE;
  if (LinkOfDescriptor(fd) != "anon_inode:[eventfd]") {
    ::close(fd);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  auto event = std::make_shared<EventObject>();
  event->linked_fd = fd;
  *out = std::move(event);
  return STATUS_SUCCESS;
}

// The caller's process: its descriptor is a pidfd.
NTSTATUS ProcessOfCallerDescriptor(uint64_t process_id, uint64_t handle, ProcessObject* out) {
  const int fd = CopyCallerDescriptor(process_id, handle);
  if (fd < 0) return STATUS_INVALID_HANDLE;
  NTSTATUS status = STATUS_OBJECT_TYPE_MISMATCH;
  if (LinkOfDescriptor(fd) == "anon_inode:[pidfd]") {
    const long pid = PidOfPidfd(fd);
    status = STATUS_PROCESS_IS_TERMINATING;
    ProcessObject process;
    if (pid > 0) status = PsLookupProcessByProcessId(static_cast<uint64_t>(pid), &process);
    // Facts read after the process ended may be those of a later process
    // on its pid: they count only while it still runs there.
    if (NT_SUCCESS(status) && PidOfPidfd(fd) != pid) status = STATUS_PROCESS_IS_TERMINATING;
    if (NT_SUCCESS(status)) *out = std::move(process);
  }
  ::close(fd);
  return status;
}

template <typename T>
NTSTATUS Reference(uint64_t handle, uint32_t access, AccessMode mode, std::shared_ptr<T>* out) {
  HandleTables& t = Tables();
  const uint64_t owner = mode == AccessMode::kKernel ? 0 : PsGetCurrentProcessId();
  std::unique_lock guard(t.lock);
  auto table = t.tables.find(owner);
  if (table == t.tables.end()) {
    guard.unlock();
    // A process the kernel made no handles for names its own descriptors,
    // referenced for as long as the caller holds the object.
    if (mode == AccessMode::kUser) return FromCallerDescriptor(owner, handle, access, out);
    return STATUS_INVALID_HANDLE;
  }
  auto it = table->second.find(handle);
  if (it == table->second.end()) return STATUS_INVALID_HANDLE;
  auto* object = std::get_if<std::shared_ptr<T>>(&it->second.object);
  if (object == nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
  if ((it->second.access & access) != access) return STATUS_ACCESS_DENIED;
  *out = *object;
  return STATUS_SUCCESS;
}

struct WriteFaults {
  std::mutex lock;
  std::map<uint64_t, NTSTATUS> at;
};
WriteFaults& Faults() {
  static WriteFaults* faults = new WriteFaults;
  return *faults;
}

struct LiveDumps {
  std::mutex lock;
  bool user_pages_supported = true;
  std::vector<uint32_t> calls;
};
LiveDumps& Live() {
  static LiveDumps* live = new LiveDumps;
  return *live;
}

}  // namespace

FileObject::~FileObject() {
  if (fd >= 0) close(fd);
}

EventObject::~EventObject() {
  if (linked_fd >= 0) close(linked_fd);
}

bool EventIsSet(EventObject& event) {
  if (event.linked_fd >= 0) {
    pollfd ready{event.linked_fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) event.event.Set();
  }
  return event.event.Wait(0);
}

bool SetPhysicalMemory(std::string backing_path, std::vector<PhysicalRange> ranges,
                       std::vector<uint64_t> unreadable_pages) {
  PhysicalMemory& m = Physical();
  std::lock_guard guard(m.lock);
  if (m.fd >= 0) close(m.fd);
  m.fd = open(backing_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m.fd < 0) {
    m.backing_path.clear();
    m.ranges.clear();
    m.unreadable.clear();
    return false;
  }
  m.backing_path = std::move(backing_path);
  m.ranges = std::move(ranges);
  m.unreadable = std::move(unreadable_pages);
  return true;
}

void ClearPhysicalMemory() {
  PhysicalMemory& m = Physical();
  std::lock_guard guard(m.lock);
  if (m.fd >= 0) close(m.fd);
  m.fd = -1;
  m.backing_path.clear();
  m.ranges.clear();
  m.unreadable.clear();
  m.hook = nullptr;
}

void SetPhysicalCopyHook(std::function<void(uint64_t)> hook) {
  PhysicalMemory& m = Physical();
  std::lock_guard guard(m.lock);
  m.hook = std::move(hook);
}

std::vector<PhysicalRange> MmGetPhysicalMemoryRanges() {
  PhysicalMemory& m = Physical();
  std::lock_guard guard(m.lock);
  return m.ranges;
}

NTSTATUS MmCopyMemory(void* target, uint64_t physical_address, size_t length, size_t* copied) {
  PhysicalMemory& m = Physical();
  std::function<void(uint64_t)> hook;
  {
    std::lock_guard guard(m.lock);
    hook = m.hook;
  }
  if (hook) hook(physical_address);  // outside the lock: it may change the memory
  std::lock_guard guard(m.lock);
  *copied = 0;
  // The copy ends at the first unreadable page or the end of its range.
  uint64_t end = physical_address + length;
  bool in_range = false;
  for (const PhysicalRange& r : m.ranges) {
    if (physical_address >= r.base && physical_address - r.base < r.size) {
      end = std::min(end, r.base + r.size);
      in_range = true;
    }
  }
  if (!in_range || m.fd < 0) return STATUS_PHYSICAL_COPY_FAILED;
  for (uint64_t page : m.unreadable) {
    if (page + kPage > physical_address && page < end) end = std::max(page, physical_address);
  }
  auto* out = static_cast<uint8_t*>(target);
  uint64_t at = physical_address;
  while (at < end) {
    const ssize_t n = pread(m.fd, out + (at - physical_address), end - at, static_cast<off_t>(at));
    if (n <= 0) break;
    at += static_cast<uint64_t>(n);
  }
  *copied = at - physical_address;
  return *copied == length ? STATUS_SUCCESS : STATUS_PHYSICAL_COPY_FAILED;
}

uint64_t OpenFileHandle(uint64_t process_id, const std::string& linux_path, uint32_t access,
                        uint32_t sector_size) {
  const int fd = open(linux_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  auto file = std::make_shared<FileObject>();
  file->fd = fd;
  file->sector_size = sector_size;
  HandleTables& t = Tables();
  std::lock_guard guard(t.lock);
  return AddHandleLocked(t, process_id, std::move(file), access);
}

uint64_t CreateEventHandle(uint64_t process_id, uint32_t access) {
  HandleTables& t = Tables();
  std::lock_guard guard(t.lock);
  return AddHandleLocked(t, process_id, std::make_shared<EventObject>(), access);
}

NTSTATUS SetEventByHandle(uint64_t process_id, uint64_t handle) {
  std::shared_ptr<EventObject> event;
  {
    HandleTables& t = Tables();
    std::lock_guard guard(t.lock);
    auto table = t.tables.find(process_id);
    if (table == t.tables.end()) return STATUS_INVALID_HANDLE;
    auto it = table->second.find(handle);
    if (it == table->second.end()) return STATUS_INVALID_HANDLE;
    auto* object = std::get_if<std::shared_ptr<EventObject>>(&it->second.object);
    if (object == nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
    event = *object;
  }
  event->event.Set();
  return STATUS_SUCCESS;
}

NTSTATUS CloseHandleOf(uint64_t process_id, uint64_t handle) {
  HandleTables& t = Tables();
  std::lock_guard guard(t.lock);
  return CloseLocked(t, process_id, handle);
}

NTSTATUS ObReferenceFileByHandle(uint64_t handle, uint32_t access, AccessMode mode,
                                 std::shared_ptr<FileObject>* file) {
  return Reference(handle, access, mode, file);
}

NTSTATUS ObReferenceEventByHandle(uint64_t handle, uint32_t access, AccessMode mode,
                                  std::shared_ptr<EventObject>* event) {
  return Reference(handle, access, mode, event);
}

NTSTATUS ObReferenceProcessByHandle(uint64_t handle, uint32_t /*access*/, AccessMode mode,
                                    ProcessObject* process) {
  if (mode == AccessMode::kKernel) return STATUS_INVALID_HANDLE;
  return ProcessOfCallerDescriptor(PsGetCurrentProcessId(), handle, process);
}

NTSTATUS ObOpenFileByPointer(const std::shared_ptr<FileObject>& file, uint32_t access,
                             uint64_t* handle) {
  if (!file) return STATUS_INVALID_PARAMETER;
  HandleTables& t = Tables();
  std::lock_guard guard(t.lock);
  *handle = AddHandleLocked(t, 0, file, access);
  return STATUS_SUCCESS;
}

NTSTATUS ZwCreateEvent(uint64_t* handle, std::shared_ptr<EventObject>* event) {
  auto object = std::make_shared<EventObject>();
  HandleTables& t = Tables();
  std::lock_guard guard(t.lock);
  *handle = AddHandleLocked(t, 0, object, SYNCHRONIZE | EVENT_MODIFY_STATE);
  if (event != nullptr) *event = std::move(object);
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(uint64_t handle) {
  HandleTables& t = Tables();
  std::lock_guard guard(t.lock);
  return CloseLocked(t, 0, handle);
}

size_t OpenHandleCount(uint64_t process_id) {
  HandleTables& t = Tables();
  std::lock_guard guard(t.lock);
  auto table = t.tables.find(process_id);
  return table == t.tables.end() ? 0 : table->second.size();
}

void ResetHandles() {
  HandleTables& t = Tables();
  std::lock_guard guard(t.lock);
  t.tables.clear();
  t.file_handles.clear();
}

uint32_t FltGetDiskSectorSize(const FileObject& file) { return file.sector_size; }

NTSTATUS FltWriteFile(FileObject& file, uint64_t offset, const void* data, uint32_t length,
                      bool non_cached, uint32_t* written) {
  *written = 0;
  if (non_cached &&
      (file.sector_size == 0 || offset % file.sector_size != 0 || length % file.sector_size != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (file.closed) return STATUS_FILE_CLOSED;
  NTSTATUS fault = STATUS_SUCCESS;
  {
    WriteFaults& f = Faults();
    std::lock_guard guard(f.lock);
    auto it = f.at.find(offset);
    if (it != f.at.end()) {
      fault = it->second;
      f.at.erase(it);
    }
  }
  if (fault != STATUS_SUCCESS && fault != STATUS_PARTIAL_COPY) return fault;
  const uint32_t wanted = fault == STATUS_PARTIAL_COPY ? length / 2 : length;
  std::lock_guard guard(file.lock);
  uint32_t done = 0;
  while (done < wanted) {
    const ssize_t n = pwrite(file.fd, static_cast<const uint8_t*>(data) + done, wanted - done,
                             static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  file.writes.push_back({offset, done, non_cached});
  *written = done;
  return done == wanted ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void InjectWriteFault(uint64_t offset, NTSTATUS status) {
  WriteFaults& f = Faults();
  std::lock_guard guard(f.lock);
  f.at[offset] = status;
}

void ClearWriteFaults() {
  WriteFaults& f = Faults();
  std::lock_guard guard(f.lock);
  f.at.clear();
}

NTSTATUS ZwSystemDebugControlLiveDump(const LiveDumpControl& control) {
  {
    LiveDumps& l = Live();
    std::lock_guard guard(l.lock);
    l.calls.push_back(control.flags);
    if ((control.flags & kLiveDumpIncludeUserPages) != 0 && !l.user_pages_supported) {
      return STATUS_NOT_SUPPORTED;
    }
  }
  if (control.version != 1) return STATUS_INVALID_PARAMETER;
  std::shared_ptr<FileObject> file;
  if (NTSTATUS s =
          ObReferenceFileByHandle(control.file_handle, FILE_WRITE_DATA, AccessMode::kKernel, &file);
      !NT_SUCCESS(s)) {
    return s;
  }
  std::shared_ptr<EventObject> cancel;
  if (control.cancel_handle != 0) {
    if (NTSTATUS s = ObReferenceEventByHandle(control.cancel_handle, SYNCHRONIZE,
                                              AccessMode::kKernel, &cancel);
        !NT_SUCCESS(s)) {
      return s;
    }
  }
  // The dump: every readable page of physical memory, one after another.
  std::vector<uint8_t> page(kPage);
  uint64_t out = 0;
  for (const PhysicalRange& range : MmGetPhysicalMemoryRanges()) {
    for (uint64_t at = range.base; at < range.base + range.size; at += kPage) {
      if (cancel && cancel->event.Wait(0)) return STATUS_CANCELLED;
      size_t copied = 0;
      (void)MmCopyMemory(page.data(), at, std::min<uint64_t>(kPage, range.base + range.size - at),
                         &copied);
      if (copied == 0) continue;  // a page the dump leaves out
      uint32_t written = 0;
      if (NTSTATUS s =
              FltWriteFile(*file, out, page.data(), static_cast<uint32_t>(copied), false, &written);
          !NT_SUCCESS(s)) {
        return s;
      }
      out += written;
    }
  }
  return STATUS_SUCCESS;
}

void SetLiveDumpUserPagesSupported(bool supported) {
  LiveDumps& l = Live();
  std::lock_guard guard(l.lock);
  l.user_pages_supported = supported;
}

std::vector<uint32_t> LiveDumpCalls() {
  LiveDumps& l = Live();
  std::lock_guard guard(l.lock);
  return l.calls;
}

void ResetLiveDumps() {
  LiveDumps& l = Live();
  std::lock_guard guard(l.lock);
  l.user_pages_supported = true;
  l.calls.clear();
}

}  // namespace kernelemu
