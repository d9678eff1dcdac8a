#include "Kernel/KernelEmu/kernel_filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "Kernel/KernelEmu/kernel_services.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"

namespace kernelemu {

namespace {

constexpr uint32_t kContextMagic = 0x5458434b;  // "KCXT"

// Every context block starts with this header; the driver sees what follows.
struct alignas(16) ContextHeader {
  uint32_t magic;
  ContextType type;
  std::atomic<int> references;
  uint32_t tag;
  ContextCleanup cleanup;
};

struct Stream {
  void* context = nullptr;
  int opens = 0;
};

}  // namespace

struct Instance {
  VolumeFacts volume;
  void* context = nullptr;
  bool attached = true;
  std::map<std::u16string, Stream> streams;
};

struct LowerFile {
  int fd = -1;
  std::string linux_path;
};

namespace {

struct FilterState {
  std::mutex lock;
  Filter* filter = nullptr;
  const FilterRegistration* registration = nullptr;
  bool started = false;
  // Instances are never freed while the state lives, so a file object's
  // pointer stays valid after its volume went away.
  std::vector<std::unique_ptr<Instance>> instances;
  std::atomic<size_t> live[4] = {};
  std::atomic<uint64_t> lower_opens{0};
};
FilterState& State() {
  static FilterState* state = new FilterState;
  return *state;
}

ContextHeader* HeaderOf(void* context) {
  return reinterpret_cast<ContextHeader*>(static_cast<uint8_t*>(context) - sizeof(ContextHeader));
}

const ContextRegistration* FindContextRegistration(ContextType type) {
  const FilterRegistration* r = State().registration;
  if (r == nullptr || r->contexts == nullptr) return nullptr;
  for (const ContextRegistration* c = r->contexts; c->size != 0; ++c) {
    if (c->type == type) return c;
  }
  return nullptr;
}

Instance* FindInstanceLocked(FilterState& s, std::u16string_view nt_path) {
  Instance* best = nullptr;
  for (auto& instance : s.instances) {
    if (!instance->attached) continue;
    const std::u16string& device = instance->volume.device_name;
    if (nt_path.size() < device.size() || nt_path.substr(0, device.size()) != device) continue;
    if (nt_path.size() > device.size() && nt_path[device.size()] != u'\\') continue;
    if (best == nullptr || device.size() > best->volume.device_name.size()) best = instance.get();
  }
  return best;
}

// The file system keeps a closed stream (and its context) cached until
// the file is deleted or the cache is full.
constexpr size_t kMaxCachedStreams = 8192;

void ReleaseStreamLocked(Instance* instance, const FileObject* file, std::vector<void*>* freed) {
  auto it = instance->streams.find(file->stream_key);
  if (it == instance->streams.end()) return;
  if (--it->second.opens > 0) return;
  if (file->delete_pending || file->delete_on_close) {
    if (it->second.context != nullptr) freed->push_back(it->second.context);
    instance->streams.erase(it);
    return;
  }
  if (instance->streams.size() <= kMaxCachedStreams) return;
  for (auto old = instance->streams.begin(); old != instance->streams.end();) {
    if (old->second.opens == 0 && instance->streams.size() > kMaxCachedStreams / 2) {
      if (old->second.context != nullptr) freed->push_back(old->second.context);
      old = instance->streams.erase(old);
    } else {
      ++old;
    }
  }
}

// Tears the instance down through the filter's callbacks; the caller
// took it off the attached set.
void TearDown(Instance* instance, const FilterRegistration* r) {
  RelatedObjects objects{instance, nullptr};
  if (r != nullptr && r->teardown_start != nullptr) r->teardown_start(&objects, 0);
  if (r != nullptr && r->teardown_complete != nullptr) r->teardown_complete(&objects, 0);
  void* context = nullptr;
  std::vector<void*> streams;
  {
    std::lock_guard guard(State().lock);
    context = std::exchange(instance->context, nullptr);
    for (auto& [key, stream] : instance->streams) {
      if (stream.context != nullptr) streams.push_back(std::exchange(stream.context, nullptr));
    }
  }
  for (void* stream : streams) FltReleaseContext(stream);
  if (context != nullptr) FltReleaseContext(context);
}

NTSTATUS SetKeeping(void** slot, void* context, void** old) {
  if (old != nullptr) *old = nullptr;
  if (*slot != nullptr) {
    if (old != nullptr) {
      FltReferenceContext(*slot);
      *old = *slot;
    }
    return STATUS_FLT_CONTEXT_ALREADY_DEFINED;
  }
  FltReferenceContext(context);
  *slot = context;
  return STATUS_SUCCESS;
}

NTSTATUS GetReferenced(void* context, void** out) {
  *out = nullptr;
  if (context == nullptr) return STATUS_NOT_FOUND;
  FltReferenceContext(context);
  *out = context;
  return STATUS_SUCCESS;
}

Stream* StreamOfLocked(FileObject* file) {
  if (file == nullptr || file->instance == nullptr) return nullptr;
  auto it = file->instance->streams.find(file->stream_key);
  return it == file->instance->streams.end() ? nullptr : &it->second;
}

void ParseName(FileNameInformation* info) {
  const std::u16string& name = info->name;
  Instance* instance = nullptr;
  {
    FilterState& s = State();
    std::lock_guard guard(s.lock);
    instance = FindInstanceLocked(s, name);
    info->volume = instance != nullptr ? instance->volume.device_name : u"";
  }
  const size_t slash = name.rfind(u'\\');
  info->final_component = slash == std::u16string::npos ? name : name.substr(slash + 1);
  info->parent_dir = slash == std::u16string::npos ? u"" : name.substr(0, slash + 1);
  // A stream name is not part of the extension.
  std::u16string_view component = info->final_component;
  if (size_t colon = component.find(u':'); colon != std::u16string_view::npos) {
    component = component.substr(0, colon);
  }
  const size_t dot = component.rfind(u'.');
  info->extension =
      dot == std::u16string_view::npos ? u"" : std::u16string(component.substr(dot + 1));
}

}  // namespace

// ---- Registration and volumes -----------------------------------------------------

void FilterRegistered(Filter* filter, const FilterRegistration* registration) {
  FilterState& s = State();
  std::lock_guard guard(s.lock);
  s.filter = filter;
  s.registration = registration;
  s.started = false;
}

void FilterStarted(Filter* filter) {
  FilterState& s = State();
  std::lock_guard guard(s.lock);
  if (s.filter == filter) s.started = true;
}

void FilterUnregistered(Filter* filter) {
  FilterState& s = State();
  std::vector<Instance*> attached;
  const FilterRegistration* r = nullptr;
  {
    std::lock_guard guard(s.lock);
    if (s.filter != filter) return;
    r = s.registration;
    for (auto& instance : s.instances) {
      if (instance->attached) {
        instance->attached = false;
        attached.push_back(instance.get());
      }
    }
  }
  for (Instance* instance : attached) TearDown(instance, r);
  std::lock_guard guard(s.lock);
  s.filter = nullptr;
  s.registration = nullptr;
  s.started = false;
}

const FilterRegistration* CurrentFilterRegistration() {
  FilterState& s = State();
  std::lock_guard guard(s.lock);
  return s.registration;
}

NTSTATUS AttachVolume(const VolumeFacts& volume) {
  FilterState& s = State();
  const FilterRegistration* r = nullptr;
  Instance* instance = nullptr;
  {
    std::lock_guard guard(s.lock);
    if (!s.started || s.registration == nullptr) return STATUS_INVALID_DEVICE_STATE;
    for (auto& existing : s.instances) {
      if (existing->attached && existing->volume.device_name == volume.device_name) {
        return STATUS_INVALID_DEVICE_STATE;
      }
    }
    r = s.registration;
    auto made = std::make_unique<Instance>();
    made->volume = volume;
    made->attached = false;
    instance = made.get();
    s.instances.push_back(std::move(made));
  }
  RelatedObjects objects{instance, nullptr};
  NTSTATUS status = STATUS_SUCCESS;
  if (r->instance_setup != nullptr) {
    status = r->instance_setup(&objects, 0, volume.device_type, volume.filesystem_type);
  }
  if (!NT_SUCCESS(status) || status == STATUS_FLT_DO_NOT_ATTACH) {
    void* context = nullptr;
    {
      std::lock_guard guard(s.lock);
      context = std::exchange(instance->context, nullptr);
    }
    if (context != nullptr) FltReleaseContext(context);
    return status;
  }
  std::lock_guard guard(s.lock);
  instance->attached = true;
  return STATUS_SUCCESS;
}

bool DetachVolume(std::u16string_view device_name) {
  FilterState& s = State();
  Instance* instance = nullptr;
  const FilterRegistration* r = nullptr;
  {
    std::lock_guard guard(s.lock);
    for (auto& candidate : s.instances) {
      if (candidate->attached && candidate->volume.device_name == device_name) {
        instance = candidate.get();
      }
    }
    if (instance == nullptr) return false;
    instance->attached = false;
    r = s.registration;
  }
  TearDown(instance, r);
  return true;
}

Instance* FindInstanceForPath(std::u16string_view nt_path) {
  FilterState& s = State();
  std::lock_guard guard(s.lock);
  return FindInstanceLocked(s, nt_path);
}

std::vector<std::u16string> AttachedVolumes() {
  FilterState& s = State();
  std::lock_guard guard(s.lock);
  std::vector<std::u16string> out;
  for (auto& instance : s.instances) {
    if (instance->attached) out.push_back(instance->volume.device_name);
  }
  return out;
}

std::string LinuxPathOfNtPath(std::u16string_view nt_path) {
  FilterState& s = State();
  std::string root;
  size_t device_length = 0;
  {
    std::lock_guard guard(s.lock);
    Instance* instance = FindInstanceLocked(s, nt_path);
    if (instance == nullptr || instance->volume.linux_root.empty()) return {};
    root = instance->volume.linux_root;
    device_length = instance->volume.device_name.size();
  }
  std::u16string rest(nt_path.substr(device_length));
  for (char16_t& c : rest) {
    if (c == u'\\') c = u'/';
  }
  if (rest.empty()) rest = u"/";
  if (root == "/") root.clear();
  std::string utf8;
  (void)winemu::Utf16ToUtf8(rest, winemu::UtfMode::kWtf8, &utf8);
  return root + utf8;
}

NTSTATUS RequestFilterUnload(uint32_t flags) {
  const FilterRegistration* r = CurrentFilterRegistration();
  if (r == nullptr || r->unload == nullptr) return STATUS_SUCCESS;
  return r->unload(flags);
}

const VolumeFacts& InstanceVolume(const Instance* instance) { return instance->volume; }

NTSTATUS FltGetVolumeName(const Instance* instance, std::u16string* name) {
  *name = instance->volume.volume_name.empty() ? instance->volume.device_name
                                               : instance->volume.volume_name;
  return STATUS_SUCCESS;
}

NTSTATUS IoVolumeDeviceToDosName(const Instance* instance, std::u16string* dos_name) {
  if (!instance->volume.has_disk_device || instance->volume.dos_name.empty()) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  *dos_name = instance->volume.dos_name;
  return STATUS_SUCCESS;
}

NTSTATUS FltIsVolumeSnapshot(const Instance* instance, bool* snapshot) {
  if (instance->volume.snapshot_query_fails) return STATUS_NOT_SUPPORTED;
  *snapshot = instance->volume.snapshot;
  return STATUS_SUCCESS;
}

NTSTATUS FltIsVolumeWritable(const Instance* instance, bool* writable) {
  if (instance->volume.writable_query_fails) return STATUS_NOT_SUPPORTED;
  *writable = instance->volume.writable;
  return STATUS_SUCCESS;
}

bool FltHasDiskDevice(const Instance* instance) { return instance->volume.has_disk_device; }

NTSTATUS QueryStorageDeviceDescriptor(const Instance* instance, uint8_t* buffer, uint32_t size,
                                      uint32_t* returned) {
  const VolumeFacts& v = instance->volume;
  *returned = 0;
  if (!v.has_disk_device || !v.descriptor_available) return STATUS_NOT_SUPPORTED;
  std::vector<uint8_t> out(36, 0);
  auto put32 = [&](size_t at, uint32_t value) { std::memcpy(out.data() + at, &value, 4); };
  auto add = [&](const std::string& text) -> uint32_t {
    if (text.empty()) return 0;
    const uint32_t at = static_cast<uint32_t>(out.size());
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    return at;
  };
  put32(0, 1);
  put32(12, add(v.vendor_id));
  put32(16, add(v.product_id));
  put32(24, add(v.serial_number));
  put32(28, v.bus_type);
  put32(4, static_cast<uint32_t>(out.size()));
  const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(out.size()));
  std::memcpy(buffer, out.data(), n);
  *returned = n;
  return STATUS_SUCCESS;
}

// ---- Contexts ---------------------------------------------------------------------

NTSTATUS FltAllocateContext(Filter*, ContextType type, size_t size, void** context) {
  *context = nullptr;
  const ContextRegistration* r = FindContextRegistration(type);
  if (r == nullptr || size > r->size) return STATUS_INVALID_PARAMETER;
  void* block = ExAllocatePoolZero(sizeof(ContextHeader) + r->size, r->tag);
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* header = new (block) ContextHeader{kContextMagic, type, {1}, r->tag, r->cleanup};
  ++State().live[static_cast<int>(type)];
  *context = header + 1;
  return STATUS_SUCCESS;
}

void FltReferenceContext(void* context) { ++HeaderOf(context)->references; }

void FltReleaseContext(void* context) {
  if (context == nullptr) return;
  ContextHeader* header = HeaderOf(context);
  if (--header->references > 0) return;
  if (header->cleanup != nullptr) header->cleanup(context, header->type);
  --State().live[static_cast<int>(header->type)];
  const uint32_t tag = header->tag;
  header->~ContextHeader();
  ExFreePoolWithTag(header, tag);
}

size_t LiveContexts(ContextType type) { return State().live[static_cast<int>(type)]; }

NTSTATUS FltSetInstanceContext(Instance* instance, void* context, void** old) {
  std::lock_guard guard(State().lock);
  return SetKeeping(&instance->context, context, old);
}

NTSTATUS FltGetInstanceContext(Instance* instance, void** context) {
  if (instance == nullptr) return STATUS_NOT_FOUND;
  std::lock_guard guard(State().lock);
  return GetReferenced(instance->context, context);
}

NTSTATUS FltSetStreamContext(Instance*, FileObject* file, void* context, void** old) {
  std::lock_guard guard(State().lock);
  Stream* stream = StreamOfLocked(file);
  if (stream == nullptr) return STATUS_NOT_SUPPORTED;
  return SetKeeping(&stream->context, context, old);
}

NTSTATUS FltGetStreamContext(Instance*, FileObject* file, void** context) {
  std::lock_guard guard(State().lock);
  Stream* stream = StreamOfLocked(file);
  *context = nullptr;
  if (stream == nullptr) return STATUS_NOT_FOUND;
  return GetReferenced(stream->context, context);
}

NTSTATUS FltSetStreamHandleContext(Instance*, FileObject* file, void* context, void** old) {
  std::lock_guard guard(State().lock);
  return SetKeeping(&file->handle_context, context, old);
}

NTSTATUS FltReplaceStreamHandleContext(Instance*, FileObject* file, void* context) {
  void* old = nullptr;
  {
    std::lock_guard guard(State().lock);
    FltReferenceContext(context);
    old = std::exchange(file->handle_context, context);
  }
  FltReleaseContext(old);
  return STATUS_SUCCESS;
}

NTSTATUS FltGetStreamHandleContext(Instance*, FileObject* file, void** context) {
  std::lock_guard guard(State().lock);
  return GetReferenced(file->handle_context, context);
}

// ---- Names --------------------------------------------------------------------------

FileNameInformation* NewFileNameInformation(std::u16string_view nt_path) {
  auto* info = new FileNameInformation;
  info->name = nt_path;
  ParseName(info);
  return info;
}

NTSTATUS FltGetFileNameInformation(CallbackData* data, uint32_t, FileNameInformation** info) {
  *info = nullptr;
  if (data == nullptr || data->file_object == nullptr || data->file_object->name.empty()) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  *info = NewFileNameInformation(data->file_object->name);
  return STATUS_SUCCESS;
}

NTSTATUS FltGetDestinationFileNameInformation(CallbackData* data, FileNameInformation** info) {
  *info = nullptr;
  if (data->set_information.target_name.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  *info = NewFileNameInformation(data->set_information.target_name);
  return STATUS_SUCCESS;
}

NTSTATUS FltGetTunneledName(CallbackData* data, FileNameInformation*,
                            FileNameInformation** tunneled) {
  *tunneled = nullptr;
  if (!data->set_information.tunneled_name.empty()) {
    *tunneled = NewFileNameInformation(data->set_information.tunneled_name);
  }
  return STATUS_SUCCESS;
}

NTSTATUS FltParseFileNameInformation(FileNameInformation* info) {
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  ParseName(info);
  return STATUS_SUCCESS;
}

void FltReferenceFileNameInformation(FileNameInformation* info) { ++info->references; }

void FltReleaseFileNameInformation(FileNameInformation* info) {
  if (info != nullptr && --info->references == 0) delete info;
}

// ---- Files below the filter ------------------------------------------------------------

namespace {
thread_local const HeldOpenScope* held_open = nullptr;
}  // namespace

HeldOpenScope::HeldOpenScope(std::string linux_path, int fd)
    : path_(std::move(linux_path)), fd_(fd), previous_(held_open) {
  held_open = this;
}

HeldOpenScope::~HeldOpenScope() { held_open = previous_; }

int HeldOpenScope::Find(const std::string& linux_path) {
  for (const HeldOpenScope* scope = held_open; scope != nullptr; scope = scope->previous_) {
    if (scope->path_ == linux_path) return scope->fd_;
  }
  return -1;
}

NTSTATUS FltCreateFileBelow(Instance*, std::u16string_view nt_path, bool reparse_point,
                            LowerFile** file) {
  *file = nullptr;
  const std::string path = LinuxPathOfNtPath(nt_path);
  if (path.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  const int held = HeldOpenScope::Find(path);
  const int fd =
      held >= 0 ? ::fcntl(held, F_DUPFD_CLOEXEC, 0)
                : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (reparse_point ? O_NOFOLLOW : 0));
  if (fd < 0) return errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_ACCESS_DENIED;
  ++State().lower_opens;
  *file = new LowerFile{fd, path};
  return STATUS_SUCCESS;
}

NTSTATUS FltQueryEndOfFile(LowerFile* file, uint64_t* size) {
  struct stat st {};
  if (::fstat(file->fd, &st) != 0) return STATUS_UNSUCCESSFUL;
  if (S_ISDIR(st.st_mode)) return STATUS_INVALID_PARAMETER;
  *size = static_cast<uint64_t>(st.st_size);
  return STATUS_SUCCESS;
}

NTSTATUS FltReadFile(LowerFile* file, uint64_t offset, void* buffer, uint32_t length,
                     uint32_t* read) {
  const ssize_t n = ::pread(file->fd, buffer, length, static_cast<off_t>(offset));
  if (n < 0) return STATUS_UNSUCCESSFUL;
  *read = static_cast<uint32_t>(n);
  return n == 0 && length != 0 ? STATUS_END_OF_FILE : STATUS_SUCCESS;
}

// Reading through the descriptor changes no time stamp the agent reports.
NTSTATUS FltSetTimesUnchanged(LowerFile*) { return STATUS_SUCCESS; }

NTSTATUS FltQueryReparseTag(LowerFile* file, uint32_t* tag) {
  struct stat st {};
  if (::lstat(file->linux_path.c_str(), &st) != 0) return STATUS_UNSUCCESSFUL;
  *tag = S_ISLNK(st.st_mode) ? 0xA000000Cu : 0;
  return STATUS_SUCCESS;
}

void FltClose(LowerFile* file) {
  if (file == nullptr) return;
  ::close(file->fd);
  delete file;
}

uint64_t LowerOpenCount() { return State().lower_opens; }

// ---- File objects and operations ------------------------------------------------------

std::unique_ptr<FileObject> MakeFileObject(std::u16string_view nt_path,
                                           std::u16string_view stream_key) {
  FilterState& s = State();
  std::lock_guard guard(s.lock);
  Instance* instance = FindInstanceLocked(s, nt_path);
  if (instance == nullptr) return nullptr;
  auto file = std::make_unique<FileObject>();
  file->instance = instance;
  file->name = nt_path;
  file->stream_key = stream_key.empty() ? std::u16string(nt_path) : std::u16string(stream_key);
  ++instance->streams[file->stream_key].opens;
  return file;
}

void CloseFileObject(FileObject* file) {
  if (file == nullptr) return;
  void* handle = nullptr;
  std::vector<void*> freed;
  {
    std::lock_guard guard(State().lock);
    handle = std::exchange(file->handle_context, nullptr);
    if (file->instance != nullptr) ReleaseStreamLocked(file->instance, file, &freed);
    file->instance = nullptr;
  }
  FltReleaseContext(handle);
  for (void* stream : freed) FltReleaseContext(stream);
}

void FltCancelFileOpen(Instance*, FileObject* file) {
  if (file != nullptr) file->cancelled = true;
}

NTSTATUS RaiseOperation(CallbackData& data, NTSTATUS fs_status, uint64_t fs_information) {
  const FilterRegistration* r = nullptr;
  {
    FilterState& s = State();
    std::lock_guard guard(s.lock);
    if (s.started) r = s.registration;
  }
  if (data.file_object != nullptr && data.instance == nullptr) {
    data.instance = data.file_object->instance;
  }
  RelatedObjects objects{data.instance, data.file_object};
  struct Pending {
    PostOperation post;
    void* context;
  };
  std::vector<Pending> posts;
  bool completed = false;
  if (r != nullptr && r->operations != nullptr && data.instance != nullptr) {
    for (const OperationCallbacks* op = r->operations; op->major != IRP_MJ_OPERATION_END; ++op) {
      if (op->major != data.major || op->pre == nullptr) continue;
      void* context = nullptr;
      const PreopStatus status = op->pre(&data, &objects, &context);
      if (status == FLT_PREOP_COMPLETE) {
        completed = true;
        break;
      }
      if ((status == FLT_PREOP_SUCCESS_WITH_CALLBACK || status == FLT_PREOP_SYNCHRONIZE) &&
          op->post != nullptr) {
        posts.push_back({op->post, context});
      }
    }
  }
  if (!completed) {
    data.status = fs_status;
    data.information = fs_information;
    // What the file system did to the file object.
    if (data.file_object != nullptr && NT_SUCCESS(fs_status)) {
      const SetInformationParameters& set = data.set_information;
      if (data.major == IRP_MJ_CREATE) {
        data.file_object->delete_on_close = (data.create.options & FILE_DELETE_ON_CLOSE) != 0;
      }
      if (data.major == IRP_MJ_SET_INFORMATION) {
        if ((set.information_class == FileRenameInformation ||
             set.information_class == FileRenameInformationEx) &&
            !set.target_name.empty()) {
          data.file_object->name = set.target_name;
        }
        if (set.information_class == FileDispositionInformation ||
            set.information_class == FileDispositionInformationEx) {
          data.file_object->delete_pending = set.delete_file;
        }
      }
    }
    for (auto it = posts.rbegin(); it != posts.rend(); ++it) {
      it->post(&data, &objects, it->context, 0);
    }
    // The object manager makes the handle once the create came back up.
    if (data.major == IRP_MJ_CREATE && data.file_object != nullptr && NT_SUCCESS(data.status) &&
        !data.file_object->cancelled) {
      data.file_object->handle_created = true;
    }
  }
  return data.status;
}

// ---- Cached signing levels -----------------------------------------------------------------

namespace {
std::mutex g_signing_lock;
std::map<std::u16string, std::pair<uint32_t, uint8_t>> g_signing_levels;
}  // namespace

NTSTATUS SeGetCachedSigningLevel(const FileObject* file, uint32_t* flags, uint8_t* level) {
  std::lock_guard guard(g_signing_lock);
  auto it = g_signing_levels.find(file->name);
  if (it == g_signing_levels.end()) return STATUS_NOT_FOUND;
  *flags = it->second.first;
  *level = it->second.second;
  return STATUS_SUCCESS;
}

void SetCachedSigningLevel(std::u16string_view nt_path, uint32_t flags, uint8_t level) {
  std::lock_guard guard(g_signing_lock);
  g_signing_levels[std::u16string(nt_path)] = {flags, level};
}

void ClearCachedSigningLevels() {
  std::lock_guard guard(g_signing_lock);
  g_signing_levels.clear();
}

// ---- Files named by a caller's handle ------------------------------------------------------

namespace {

NTSTATUS DescriptorOfProcess(uint64_t process_id, uint64_t handle, std::string* linux_path) {
  const std::string link = "/proc/" + std::to_string(process_id) + "/fd/" + std::to_string(handle);
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return STATUS_INVALID_HANDLE;
  target[n] = 0;
  struct stat st {};
  if (target[0] != '/' || ::stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return STATUS_INVALID_HANDLE;
  }
  *linux_path = target;
  return STATUS_SUCCESS;
}

std::atomic<FileHandleResolver> g_resolver{DescriptorOfProcess};

}  // namespace

void SetFileHandleResolver(FileHandleResolver resolver) {
  g_resolver = resolver != nullptr ? resolver : DescriptorOfProcess;
}

NTSTATUS ObReferenceFileByHandle(uint64_t process_id, uint64_t handle, std::string* linux_path) {
  return g_resolver.load()(process_id, handle, linux_path);
}

bool IoIsFileOnBootPartition(const std::string& linux_path) {
  std::u16string dos;
  return winemu::LinuxPathToDos(linux_path, &dos) && dos.size() >= 2 &&
         (dos[0] == u'C' || dos[0] == u'c') && dos[1] == u':';
}

// ---- Kernel extended attributes ---------------------------------------------------------

namespace {

// The data identity the attribute was written against: a change of the
// file's data (size or modification time) purges it.
struct DataIdentity {
  uint64_t inode;
  uint64_t size;
  int64_t mtime_ns;
};

bool IdentityOf(const std::string& path, DataIdentity* out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out->inode = st.st_ino;
  out->size = static_cast<uint64_t>(st.st_size);
  out->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

std::string XattrName(std::string_view name) { return "user." + std::string(name); }

// Files whose file system keeps no user attributes hold them here.
std::mutex g_ea_lock;
std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> g_ea_fallback;

}  // namespace

NTSTATUS FsRtlSetKernelEaFile(const std::string& linux_path, std::string_view name,
                              const void* value, uint32_t length) {
  DataIdentity identity{};
  if (!IdentityOf(linux_path, &identity)) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::vector<uint8_t> stored(sizeof identity + length);
  std::memcpy(stored.data(), &identity, sizeof identity);
  if (length != 0) std::memcpy(stored.data() + sizeof identity, value, length);
  const std::string key = XattrName(name);
  if (::setxattr(linux_path.c_str(), key.c_str(), stored.data(), stored.size(), 0) == 0) {
    return STATUS_SUCCESS;
  }
  if (errno != ENOTSUP && errno != EPERM) return STATUS_UNSUCCESSFUL;
  std::lock_guard guard(g_ea_lock);
  g_ea_fallback[{linux_path, key}] = std::move(stored);
  return STATUS_SUCCESS;
}

NTSTATUS FsRtlQueryKernelEaFile(const std::string& linux_path, std::string_view name,
                                std::vector<uint8_t>* value) {
  value->clear();
  DataIdentity now{};
  if (!IdentityOf(linux_path, &now)) return STATUS_OBJECT_NAME_NOT_FOUND;
  const std::string key = XattrName(name);
  std::vector<uint8_t> stored;
  const ssize_t size = ::getxattr(linux_path.c_str(), key.c_str(), nullptr, 0);
  bool in_xattr = false;
  if (size >= 0) {
    stored.resize(static_cast<size_t>(size));
    const ssize_t n = ::getxattr(linux_path.c_str(), key.c_str(), stored.data(), stored.size());
    if (n < 0) return STATUS_NO_EAS_ON_FILE;
    stored.resize(static_cast<size_t>(n));
    in_xattr = true;
  } else {
    std::lock_guard guard(g_ea_lock);
    auto it = g_ea_fallback.find({linux_path, key});
    if (it == g_ea_fallback.end()) return STATUS_NO_EAS_ON_FILE;
    stored = it->second;
  }
  DataIdentity then{};
  if (stored.size() < sizeof then) return STATUS_NO_EAS_ON_FILE;
  std::memcpy(&then, stored.data(), sizeof then);
  if (then.inode != now.inode || then.size != now.size || then.mtime_ns != now.mtime_ns) {
    // The data changed since: the file system purges the attribute.
    if (in_xattr) {
      (void)::removexattr(linux_path.c_str(), key.c_str());
    } else {
      std::lock_guard guard(g_ea_lock);
      g_ea_fallback.erase({linux_path, key});
    }
    return STATUS_NO_EAS_ON_FILE;
  }
  value->assign(stored.begin() + sizeof then, stored.end());
  return STATUS_SUCCESS;
}

}  // namespace kernelemu
