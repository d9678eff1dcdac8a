/*
 * Emulates Windows sections and views with descriptors and mmap. Creating or opening a section
 * yields a MappingObject that holds its own descriptor, a size and whether it may be written;
 * MapViewOfFile checks a request against these and maps the range. Read-only views go to the
 * guarded file views, which keep their own records, while writable ones are entered in a
 * process-wide table with their length, because munmap needs a length and UnmapViewOfFile is given
 * just an address. A test hook, also process-wide, runs at two points of a read-only map.
 */
#include "winemu/files/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "winemu/files/access_time.h"
#include "winemu/files/file_view_guard.h"
#include "winemu/files/internal/file_object.h"

namespace winemu {
namespace {

using namespace file_internal;

// Holds what a view is made from, but no views: a mmap stays valid after its descriptor is closed,
// so this object may go while views remain.
class MappingObject : public HandleObject {
 public:
  ~MappingObject() override {
    if (fd >= 0) close(fd);
    // A named section lives while its creator's handle does.
    if (!shm_name.empty()) shm_unlink(shm_name.c_str());
  }
  int fd = -1;
  std::string shm_name;  // set for the creator of a named section
  // The bound that views are checked against, fixed when the object is made; it is not updated if
  // the file changes.
  uint64_t size = 0;
  bool writable = false;
};

// The writable views: a read-only view is a guarded file view, which keeps
// its own length.
struct Views {
  std::mutex lock;
  // From a view's start address to the length that munmap must be given.
  std::map<uintptr_t, size_t> lengths;
};

struct MapHook {
  std::mutex lock;
  // Shared, so a thread that runs the hook keeps it alive while another replaces it.
  std::shared_ptr<const std::function<void(ReadOnlyMapStep)>> hook;
};

MapHook& GetMapHook() {
  // Allocated once and not destroyed, so it stays usable during process exit.
  static auto* hook = new MapHook;
  return *hook;
}

void RunMapHook(ReadOnlyMapStep step) {
  MapHook& h = GetMapHook();
  std::shared_ptr<const std::function<void(ReadOnlyMapStep)>> hook;
  {
    // Just the pointer is copied under the lock. The hook runs after it is released, so it may
    // itself replace the hook without a deadlock.
    std::lock_guard<std::mutex> hold(h.lock);
    hook = h.hook;
  }
  if (hook) (*hook)(step);
}

Views& GetViews() {
  static Views* views = new Views;
  return *views;
}

// The POSIX shared-memory name of a section name.
std::string SectionShmName(const char16_t* name) {
  // A POSIX name has one leading slash and no other, so characters outside letters, digits, "_"
  // and "-" become dots: "Local\My map" gives "/tarnvik-section-Local.My.map". Creating and
  // opening must both go through here to meet at the same name.
  std::string text = "/tarnvik-section-";
  for (const char16_t* c = name; *c != u'\0'; ++c) {
    const bool plain = (*c >= u'a' && *c <= u'z') || (*c >= u'A' && *c <= u'Z') ||
                       (*c >= u'0' && *c <= u'9') || *c == u'_' || *c == u'-';
    text.push_back(plain ? static_cast<char>(*c) : '.');
  }
  return text;
}

// A section backed by the paging file: shared memory, named or not.
HANDLE CreatePagingSection(DWORD protect, uint64_t size, const char16_t* name) {
  // With no file behind it, the section has nothing to take a size from, so zero is refused.
  if (protect != PAGE_READWRITE || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto mapping = std::make_shared<MappingObject>();
  bool existed = false;
  if (name != nullptr && name[0] != u'\0') {
    const std::string shm = SectionShmName(name);
    // O_EXCL makes one caller the creator. That object alone gets shm_name and so removes the name
    // when it is destroyed; a later caller joins the existing section.
    mapping->fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (mapping->fd >= 0) {
      mapping->shm_name = shm;
    } else if (errno == EEXIST) {
      existed = true;
      mapping->fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0);
    }
  } else {
    // An unnamed section is an anonymous memory file, which needs no removal.
    mapping->fd = memfd_create("section", MFD_CLOEXEC);
  }
  if (mapping->fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(mapping->fd, &st) != 0 ||
      (!existed && ftruncate(mapping->fd, static_cast<off_t>(size)) != 0)) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  // A section that exists keeps its own size, whatever the caller asked for.
  mapping->size = existed ? static_cast<uint64_t>(st.st_size) : size;
  mapping->writable = true;
  HANDLE handle = InsertHandle(std::move(mapping));
  // Set after the handle is made: success with ERROR_ALREADY_EXISTS is how the caller learns that
  // it joined a section.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

}  // namespace

HANDLE OpenFileMappingW(DWORD desired_access, bool /*inherit*/, const char16_t* name) {
  if (name == nullptr || name[0] == u'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const bool write = (desired_access & FILE_MAP_WRITE) != 0;
  auto mapping = std::make_shared<MappingObject>();
  // shm_name stays empty, so closing this handle does not take the name away from the creator.
  mapping->fd = shm_open(SectionShmName(name).c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
  struct stat st;
  if (mapping->fd < 0 || fstat(mapping->fd, &st) != 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return nullptr;
  }
  mapping->size = static_cast<uint64_t>(st.st_size);
  mapping->writable = write;
  return InsertHandle(std::move(mapping));
}

HANDLE CreateFileMappingW(HANDLE file, const void* /*security_attributes*/, DWORD protect,
                          DWORD maximum_size_high, DWORD maximum_size_low, const char16_t* name) {
  // An invalid handle is the Windows way to ask for a section without a file.
  if (file == INVALID_HANDLE_VALUE) {
    return CreatePagingSection(
        protect, (static_cast<uint64_t>(maximum_size_high) << 32) | maximum_size_low, name);
  }
  auto f = FileOf(file);
  if (!f) return nullptr;
  if ((protect != PAGE_READONLY && protect != PAGE_READWRITE) ||
      (name != nullptr && name[0] != u'\0')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const bool writable = protect == PAGE_READWRITE;
  // Runs before the file's size is read below, so a change the hook makes to the file is seen by
  // this call.
  if (!writable) RunMapHook(ReadOnlyMapStep::kMappingAsked);
  // Writable mappings need read access too, since their views are mapped for both.
  if (!f->readable || !(f->access & FILE_READ_DATA) ||
      (writable && (!f->writable || !(f->access & FILE_WRITE_DATA)))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  struct stat st;
  if (fstat(f->fd, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  uint64_t size = (static_cast<uint64_t>(maximum_size_high) << 32) | maximum_size_low;
  if (size == 0) size = static_cast<uint64_t>(st.st_size);
  if (size == 0) {
    SetLastError(ERROR_FILE_INVALID);
    return nullptr;
  }
  // A read-only mapping cannot grow its file. For a file of 4096 bytes and a maximum of 8192,
  // PAGE_READONLY fails here, while PAGE_READWRITE extends the file to 8192 further down.
  if (size > static_cast<uint64_t>(st.st_size) && !writable) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto mapping = std::make_shared<MappingObject>();
  // Opening through /proc reaches the same file even if it was renamed since, and the mapping then
  // does not depend on the caller's handle staying open.
  const std::string self = "/proc/self/fd/" + std::to_string(f->fd);
  // A new description of the file: the views it maps leave the access
  // time as the handle's reads do.
  mapping->fd = OpenKeepingAccessTime(self.c_str(), O_CLOEXEC | (writable ? O_RDWR : O_RDONLY));
  if (mapping->fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  if (writable && size > static_cast<uint64_t>(st.st_size) &&
      ftruncate(mapping->fd, static_cast<off_t>(size)) != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  mapping->size = size;
  mapping->writable = writable;
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::move(mapping));
}

void* MapViewOfFile(HANDLE mapping_handle, DWORD desired_access, DWORD offset_high,
                    DWORD offset_low, size_t bytes) {
  auto mapping = ReferenceHandle<MappingObject>(mapping_handle);
  if (!mapping) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const bool write = (desired_access & FILE_MAP_WRITE) != 0;
  if (write && !mapping->writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const uint64_t offset = (static_cast<uint64_t>(offset_high) << 32) | offset_low;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // The offset is compared with the size before the subtraction, which would wrap otherwise. With
  // a size of 10000 and 4096-byte pages, offset 8192 leaves 1808 bytes, so asking for 1809 fails.
  if (offset % page != 0 || offset >= mapping->size ||
      (bytes != 0 && bytes > mapping->size - offset)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t length = bytes != 0 ? bytes : static_cast<size_t>(mapping->size - offset);
  if (!write) {
    // Another program may shrink the file under a read-only view: a read
    // past its new end reads zeros and marks the view (ViewHadInPageError).
    void* view = MapGuardedFileView(mapping->fd, length, static_cast<off_t>(offset), MAP_SHARED);
    if (view == nullptr) {
      SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : Win32ErrorFromErrno(errno));
      return nullptr;
    }
    // The view exists but the caller has not seen it, so a hook can shrink the file before the
    // first read.
    RunMapHook(ReadOnlyMapStep::kViewMapped);
    SetLastError(ERROR_SUCCESS);
    return view;
  }
  void* view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, mapping->fd,
                    static_cast<off_t>(offset));
  if (view == MAP_FAILED) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  Views& v = GetViews();
  std::lock_guard<std::mutex> hold(v.lock);
  // UnmapViewOfFile recognizes a writable view by this entry alone.
  v.lengths[reinterpret_cast<uintptr_t>(view)] = length;
  SetLastError(ERROR_SUCCESS);
  return view;
}

bool UnmapViewOfFile(const void* base) {
  // The guarded views are asked first; an address they do not know may still be a writable view.
  if (UnmapGuardedFileView(base)) return true;
  Views& v = GetViews();
  size_t length;
  {
    std::lock_guard<std::mutex> hold(v.lock);
    auto it = v.lengths.find(reinterpret_cast<uintptr_t>(base));
    if (it == v.lengths.end()) return Fail(ERROR_INVALID_ADDRESS);
    length = it->second;
    // The entry goes before the memory does. Once unmapped, the address may be given to another
    // thread's new view, whose entry must not be the one erased.
    v.lengths.erase(it);
  }
  munmap(const_cast<void*>(base), length);
  return true;
}

}  // namespace winemu

namespace winemu {

bool ViewHadInPageError(const void* base) { return GuardedFileViewFaulted(base); }

void SetReadOnlyMapHookForTesting(std::function<void(ReadOnlyMapStep)> hook) {
  // An empty function is stored as null, which RunMapHook skips; calling an empty std::function
  // would throw.
  auto shared = hook ? std::make_shared<const std::function<void(ReadOnlyMapStep)>>(std::move(hook))
                     : nullptr;
  MapHook& h = GetMapHook();
  std::lock_guard<std::mutex> hold(h.lock);
  h.hook = std::move(shared);
}

}  // namespace winemu
