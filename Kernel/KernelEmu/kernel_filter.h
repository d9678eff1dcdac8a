// The filter manager as a minifilter sees it: the registration with its
// context types and per-operation callbacks, volume instances (set up and
// torn down through the filter's callbacks), instance, stream and
// stream-handle contexts with reference counts, file name information,
// the callback data of one operation, and the few file-system calls a
// filter makes below itself (open, size, read, time stamps).
// The host and the tests play the I/O manager: they attach volumes, make
// file objects and raise operations (`RaiseOperation`) with the facts of
// what happened; the file system's result is given in the callback data.
// Thread-safe: the volume and stream tables are guarded by one lock;
// callbacks are called without it; contexts are reference counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_status.h"

namespace kernelemu {

using winemu::STATUS_END_OF_FILE;
using winemu::STATUS_FLT_DO_NOT_ATTACH;
using winemu::STATUS_INVALID_HANDLE;
inline constexpr NTSTATUS STATUS_FLT_CONTEXT_ALREADY_DEFINED = static_cast<NTSTATUS>(0xC01C0002);
inline constexpr NTSTATUS STATUS_OPLOCK_BREAK_IN_PROGRESS = 0x00000108;
inline constexpr NTSTATUS STATUS_NO_EAS_ON_FILE = static_cast<NTSTATUS>(0xC0000052);

inline constexpr uint32_t IRP_MJ_CREATE_NAMED_PIPE = 0x01;
inline constexpr uint32_t IRP_MJ_WRITE = 0x04;
inline constexpr uint32_t IRP_MJ_SET_INFORMATION = 0x06;
inline constexpr uint32_t IRP_MJ_FILE_SYSTEM_CONTROL = 0x0d;
inline constexpr uint32_t IRP_MJ_CLEANUP = 0x12;
inline constexpr uint32_t IRP_MJ_CREATE_MAILSLOT = 0x13;
inline constexpr uint32_t IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION = 0xFFFFFFFF;
inline constexpr uint32_t IRP_MJ_QUERY_OPEN = 0xFFFFFFF3;
inline constexpr uint32_t IRP_MJ_OPERATION_END = 0x80;

// Access, share, options, dispositions and completion information.
inline constexpr uint32_t FILE_READ_DATA = 0x1;
inline constexpr uint32_t FILE_WRITE_DATA = 0x2;
inline constexpr uint32_t FILE_APPEND_DATA = 0x4;
inline constexpr uint32_t FILE_READ_EA = 0x8;
inline constexpr uint32_t FILE_EXECUTE = 0x20;
inline constexpr uint32_t DELETE = 0x10000;
inline constexpr uint32_t GENERIC_ALL = 0x10000000;
inline constexpr uint32_t GENERIC_READ = 0x80000000;
inline constexpr uint32_t FILE_SHARE_READ = 0x1;
inline constexpr uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr uint32_t FILE_SHARE_DELETE = 0x4;
inline constexpr uint32_t FILE_DIRECTORY_FILE = 0x1;
inline constexpr uint32_t FILE_COMPLETE_IF_OPLOCKED = 0x100;
inline constexpr uint32_t FILE_DELETE_ON_CLOSE = 0x1000;
inline constexpr uint32_t FILE_OPEN_BY_FILE_ID = 0x2000;
inline constexpr uint32_t FILE_OPEN_REPARSE_POINT = 0x200000;
inline constexpr uint32_t FILE_OPEN_REQUIRING_OPLOCK = 0x10000;
inline constexpr uint32_t FILE_SUPERSEDE = 0;
inline constexpr uint32_t FILE_OPEN = 1;
inline constexpr uint32_t FILE_CREATE = 2;
inline constexpr uint32_t FILE_OPEN_IF = 3;
inline constexpr uint32_t FILE_OVERWRITE = 4;
inline constexpr uint32_t FILE_OVERWRITE_IF = 5;
inline constexpr uint32_t FILE_SUPERSEDED = 0;
inline constexpr uint32_t FILE_OPENED = 1;
inline constexpr uint32_t FILE_CREATED = 2;
inline constexpr uint32_t FILE_OVERWRITTEN = 3;

// Information classes the filter follows.
inline constexpr uint32_t FileBasicInformation = 4;
inline constexpr uint32_t FileRenameInformation = 10;
inline constexpr uint32_t FileDispositionInformation = 13;
inline constexpr uint32_t FileAllocationInformation = 19;
inline constexpr uint32_t FileEndOfFileInformation = 20;
inline constexpr uint32_t FileValidDataLengthInformation = 39;
inline constexpr uint32_t FileDispositionInformationEx = 64;
inline constexpr uint32_t FileRenameInformationEx = 65;

// File-system controls the filter follows.
inline constexpr uint32_t FSCTL_REQUEST_OPLOCK_LEVEL_1 = 0x00090000;
inline constexpr uint32_t FSCTL_REQUEST_OPLOCK_LEVEL_2 = 0x00090004;
inline constexpr uint32_t FSCTL_REQUEST_BATCH_OPLOCK = 0x00090008;
inline constexpr uint32_t FSCTL_REQUEST_FILTER_OPLOCK = 0x0009005C;
inline constexpr uint32_t FSCTL_REQUEST_OPLOCK = 0x00090240;
inline constexpr uint32_t FSCTL_OFFLOAD_WRITE = 0x00098268;

// File-system types.
inline constexpr uint32_t FLT_FSTYPE_UNKNOWN = 0;
inline constexpr uint32_t FLT_FSTYPE_RAW = 1;
inline constexpr uint32_t FLT_FSTYPE_NTFS = 2;
inline constexpr uint32_t FLT_FSTYPE_FAT = 3;
inline constexpr uint32_t FLT_FSTYPE_CDFS = 4;
inline constexpr uint32_t FLT_FSTYPE_UDF = 5;
inline constexpr uint32_t FLT_FSTYPE_LANMAN = 6;
inline constexpr uint32_t FLT_FSTYPE_NFS = 9;
inline constexpr uint32_t FLT_FSTYPE_MUP = 13;
inline constexpr uint32_t FLT_FSTYPE_EXFAT = 22;
inline constexpr uint32_t FILE_DEVICE_DISK_FILE_SYSTEM = 0x8;
inline constexpr uint32_t FILE_DEVICE_NETWORK_FILE_SYSTEM = 0x14;

// Storage bus types.
inline constexpr uint32_t BusType1394 = 4;
inline constexpr uint32_t BusTypeUsb = 7;
inline constexpr uint32_t BusTypeSata = 11;
inline constexpr uint32_t BusTypeFileBackedVirtual = 15;

struct Instance;
struct FileObject;
struct CallbackData;

// ---- Registration -----------------------------------------------------------

enum class ContextType : uint32_t { kInstance = 1, kStream = 2, kStreamHandle = 3 };
using ContextCleanup = void (*)(void* context, ContextType type);
struct ContextRegistration {
  ContextType type;
  size_t size;
  uint32_t tag;
  ContextCleanup cleanup;
};

enum PreopStatus : uint32_t {
  FLT_PREOP_SUCCESS_WITH_CALLBACK = 0,
  FLT_PREOP_SUCCESS_NO_CALLBACK = 1,
  FLT_PREOP_COMPLETE = 4,
  FLT_PREOP_SYNCHRONIZE = 6,
};
enum PostopStatus : uint32_t { FLT_POSTOP_FINISHED_PROCESSING = 0 };

struct RelatedObjects {
  Instance* instance;
  FileObject* file_object;
};
using PreOperation = PreopStatus (*)(CallbackData* data, const RelatedObjects* objects,
                                     void** completion_context);
using PostOperation = PostopStatus (*)(CallbackData* data, const RelatedObjects* objects,
                                       void* completion_context, uint32_t flags);
struct OperationCallbacks {
  uint32_t major;
  uint32_t flags;
  PreOperation pre;
  PostOperation post;
};

inline constexpr uint32_t FLTFL_FILTER_UNLOAD_MANDATORY = 0x1;
using FilterUnloadCallback = NTSTATUS (*)(uint32_t flags);
using InstanceSetupCallback = NTSTATUS (*)(const RelatedObjects* objects, uint32_t flags,
                                           uint32_t volume_device_type, uint32_t filesystem_type);
using InstanceTeardownCallback = void (*)(const RelatedObjects* objects, uint32_t reason);

inline constexpr uint16_t FLT_REGISTRATION_VERSION_0203 = 0x0203;
inline constexpr uint32_t FLTFL_REGISTRATION_SUPPORT_NPFS_MSFS = 0x2;
struct FilterRegistration {
  uint16_t version;
  uint32_t flags;
  const ContextRegistration* contexts;   // ends with a zero size
  const OperationCallbacks* operations;  // ends with IRP_MJ_OPERATION_END
  FilterUnloadCallback unload;
  InstanceSetupCallback instance_setup;
  InstanceTeardownCallback teardown_start;
  InstanceTeardownCallback teardown_complete;
};

// ---- Volumes and instances --------------------------------------------------

// What the system knows of one volume.
struct VolumeFacts {
  std::u16string device_name;  // \Device\HarddiskVolume3 (the real device name)
  std::u16string volume_name;  // the name FltGetVolumeName gives (the device name when empty)
  std::u16string dos_name;     // C:; empty: the DOS name cannot be queried
  std::string linux_root;      // where the volume's files are (empty: none)
  uint32_t device_type = FILE_DEVICE_DISK_FILE_SYSTEM;
  uint32_t filesystem_type = FLT_FSTYPE_NTFS;
  bool has_disk_device = true;
  bool snapshot = false;
  bool snapshot_query_fails = false;
  bool descriptor_available = true;
  uint32_t bus_type = BusTypeSata;
  std::string vendor_id, product_id, serial_number;  // as the descriptor holds them
  bool writable = true;
  bool writable_query_fails = false;
  bool boot_partition = false;  // the system's boot partition
};

// Attaches the started filter to a volume through its instance setup:
// STATUS_SUCCESS when an instance was made, the setup's status (for
// example STATUS_FLT_DO_NOT_ATTACH) otherwise, STATUS_INVALID_DEVICE_STATE
// without a started filter or for a volume already attached.
NTSTATUS AttachVolume(const VolumeFacts& volume);
// Tears down the instance of the volume (teardown start, complete, then the
// instance context is released); false when it has none.
bool DetachVolume(std::u16string_view device_name);
// The instance of the volume that holds `nt_path` (longest device-name
// prefix), or null.
Instance* FindInstanceForPath(std::u16string_view nt_path);
std::vector<std::u16string> AttachedVolumes();
// The Linux path of an NT path on an attached volume with a Linux root;
// empty when there is none.
std::string LinuxPathOfNtPath(std::u16string_view nt_path);
// Asks the filter to unload (its unload callback); STATUS_SUCCESS when it
// has none.
NTSTATUS RequestFilterUnload(uint32_t flags);

// The registration as recorded by FltRegisterFilter (null when none).
const FilterRegistration* CurrentFilterRegistration();

// Called by the registration calls of kernel_objects.
void FilterRegistered(Filter* filter, const FilterRegistration* registration);
void FilterStarted(Filter* filter);
void FilterUnregistered(Filter* filter);

// ---- Filter manager calls of the driver -------------------------------------

// The facts of the instance's volume (valid while the instance lives).
const VolumeFacts& InstanceVolume(const Instance* instance);
NTSTATUS FltGetVolumeName(const Instance* instance, std::u16string* name);
// The DOS name of the volume's disk device.
NTSTATUS IoVolumeDeviceToDosName(const Instance* instance, std::u16string* dos_name);
NTSTATUS FltIsVolumeSnapshot(const Instance* instance, bool* snapshot);
NTSTATUS FltIsVolumeWritable(const Instance* instance, bool* writable);
bool FltHasDiskDevice(const Instance* instance);
// The storage device descriptor: version, size, device type, removable,
// command queueing (bytes 8-11), vendor / product / revision / serial
// offsets (u32 at 12, 16, 20, 24), bus type (u32 at 28), raw properties
// length (u32 at 32), strings after. `*returned` bytes were written.
NTSTATUS QueryStorageDeviceDescriptor(const Instance* instance, uint8_t* buffer, uint32_t size,
                                      uint32_t* returned);

NTSTATUS FltAllocateContext(Filter* filter, ContextType type, size_t size, void** context);
void FltReferenceContext(void* context);
void FltReleaseContext(void* context);
// Set keeping an existing context: STATUS_FLT_CONTEXT_ALREADY_DEFINED and
// the existing one (referenced) in `*old` when there is one.
NTSTATUS FltSetInstanceContext(Instance* instance, void* context, void** old);
NTSTATUS FltGetInstanceContext(Instance* instance, void** context);
NTSTATUS FltSetStreamContext(Instance* instance, FileObject* file, void* context, void** old);
NTSTATUS FltGetStreamContext(Instance* instance, FileObject* file, void** context);
NTSTATUS FltSetStreamHandleContext(Instance* instance, FileObject* file, void* context, void** old);
// Replaces the handle's context (the old one is released).
NTSTATUS FltReplaceStreamHandleContext(Instance* instance, FileObject* file, void* context);
NTSTATUS FltGetStreamHandleContext(Instance* instance, FileObject* file, void** context);
// Live contexts of each type (tests).
size_t LiveContexts(ContextType type);

// File name information: shared, reference counted.
struct FileNameInformation {
  std::atomic<int> references{1};
  std::u16string name;    // \Device\HarddiskVolume3\dir\a.txt
  std::u16string volume;  // \Device\HarddiskVolume3
  std::u16string final_component;
  std::u16string extension;  // without the dot
  std::u16string parent_dir;
};
inline constexpr uint32_t FLT_FILE_NAME_NORMALIZED = 0x1;
inline constexpr uint32_t FLT_FILE_NAME_OPENED = 0x2;
inline constexpr uint32_t FLT_FILE_NAME_QUERY_FILESYSTEM_ONLY = 0x200;
NTSTATUS FltGetFileNameInformation(CallbackData* data, uint32_t flags, FileNameInformation** info);
// The rename target of a set-information operation.
NTSTATUS FltGetDestinationFileNameInformation(CallbackData* data, FileNameInformation** info);
// The tunnelled name the file system gave the renamed file, when it did.
NTSTATUS FltGetTunneledName(CallbackData* data, FileNameInformation* info,
                            FileNameInformation** tunneled);
NTSTATUS FltParseFileNameInformation(FileNameInformation* info);
void FltReferenceFileNameInformation(FileNameInformation* info);
void FltReleaseFileNameInformation(FileNameInformation* info);
// A name information made from an NT path (parsed).
FileNameInformation* NewFileNameInformation(std::u16string_view nt_path);

// Files opened below the filter (the content check).
struct LowerFile;
NTSTATUS FltCreateFileBelow(Instance* instance, std::u16string_view nt_path, bool reparse_point,
                            LowerFile** file);
// The file a live feed holds open for its permission event: while the
// scope lives on the thread, a file opened below the filter at the same
// Linux path is a copy of the held descriptor rather than an open of its
// own, which would wait on every permission group that marks the mount
// (another host's as well, whose worker may be waiting on this one).
class HeldOpenScope {
 public:
  HeldOpenScope(std::string linux_path, int fd);
  ~HeldOpenScope();
  HeldOpenScope(const HeldOpenScope&) = delete;
  HeldOpenScope& operator=(const HeldOpenScope&) = delete;
  // The held descriptor for the path on this thread; -1 for none.
  static int Find(const std::string& linux_path);

 private:
  std::string path_;
  int fd_;
  const HeldOpenScope* previous_;
};
NTSTATUS FltQueryEndOfFile(LowerFile* file, uint64_t* size);
NTSTATUS FltReadFile(LowerFile* file, uint64_t offset, void* buffer, uint32_t length,
                     uint32_t* read);
// Sets all four time stamps to -1 (the filter's access changes none).
NTSTATUS FltSetTimesUnchanged(LowerFile* file);
// The reparse tag of the file (0 for none).
NTSTATUS FltQueryReparseTag(LowerFile* file, uint32_t* tag);
void FltClose(LowerFile* file);
// Lower opens made so far (tests).
uint64_t LowerOpenCount();

// ---- One operation ------------------------------------------------------------

// A file object: one open of one stream. Made by the host or a test with
// MakeFileObject; closed (handle context released) with CloseFileObject.
// A stream stays cached with its context after its last close, until the
// file is deleted, the cache is full or the volume goes away.
struct FileObject {
  Instance* instance = nullptr;
  std::u16string name;  // NT path it was opened by (follows renames)
  std::u16string stream_key;
  bool delete_pending = false;
  bool delete_on_close = false;    // opened so
  bool handle_created = false;     // the create came back up with a handle
  bool cancelled = false;          // FltCancelFileOpen
  void* handle_context = nullptr;  // the filter manager's

  // A file opened by handle for writing (the dump targets): writes go to a
  // Linux file; `sector_size` is the sector size of the disk it lies on
  // (0: unknown).
  int fd = -1;
  uint32_t sector_size = 0;
  std::atomic<bool> closed{false};  // every handle closed (cleanup ran)
  struct Write {
    uint64_t offset;
    uint32_t length;
    bool non_cached;
  };
  std::mutex lock;
  std::vector<Write> writes;  // guarded by lock
  ~FileObject();
};
// A file object on the instance holding `nt_path`; `stream_key` names the
// stream (file identity); empty uses the path. Null when no instance
// holds the path.
std::unique_ptr<FileObject> MakeFileObject(std::u16string_view nt_path,
                                           std::u16string_view stream_key = {});
void CloseFileObject(FileObject* file);
void FltCancelFileOpen(Instance* instance, FileObject* file);

struct CreateParameters {
  uint32_t desired_access = 0;
  uint32_t share_access = 0;
  uint32_t options = 0;  // low 24 bits: options; high 8: disposition
  uint32_t file_attributes = 0;
  bool paging_file = false;
  bool volume_open = false;
  bool prefetcher_ecp = false;  // the prefetcher's extra create parameter
  bool forced_access_check = false;
};
struct WriteParameters {
  uint64_t offset = 0;
  uint32_t length = 0;
  const uint8_t* data = nullptr;  // the bytes written; null: they cannot be mapped
  bool paging_io = false;
  bool non_cached = false;
  bool synchronous_paging = false;
};
struct SetInformationParameters {
  uint32_t information_class = 0;
  std::u16string target_name;    // renames: the destination NT path
  std::u16string tunneled_name;  // renames: the name the file system kept, if any
  bool delete_file = false;      // disposition
};
struct FileSystemControlParameters {
  uint32_t control_code = 0;
};
struct PipeParameters {
  uint32_t type = 0;  // named pipes: bit 1 set refuses remote clients
  uint32_t read_mode = 0;
};
// Section synchronization (IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION).
inline constexpr uint32_t SyncTypeCreateSection = 1;
inline constexpr uint32_t SEC_IMAGE = 0x1000000;
inline constexpr uint32_t PAGE_READONLY = 0x02;
struct SectionSyncParameters {
  uint32_t sync_type = SyncTypeCreateSection;
  uint32_t page_protection = 0;
  uint32_t allocation_attributes = 0;
  bool forced_access_check = false;
};
// An extra create parameter of the open, as the filter finds it.
struct ExtraCreateParameter {
  std::vector<uint8_t> data;
  bool acknowledged = false;
};
// The fast query-without-open path (IRP_MJ_QUERY_OPEN).
inline constexpr uint32_t FileStatBasicInformation = 77;
struct QueryOpenParameters {
  uint32_t information_class = 0;
  // The kernel-mode parameter {41778682-63FC-4956-86C5-2A4B79D251AF}, or none.
  ExtraCreateParameter* stat_parameter = nullptr;
};

// The callback data of one operation. `status` and `information` hold the
// file system's result: set by the raiser before the post-operations run,
// or by a pre-operation that completes the operation.
struct CallbackData {
  uint32_t major = 0;
  uint64_t requestor_process_id = 0;
  uint64_t requestor_thread_id = 0;
  bool kernel_mode = false;
  bool directory = false;
  bool case_sensitive = false;
  bool post_cleanup = false;  // cleanup after the file system's own
  FileObject* file_object = nullptr;
  Instance* instance = nullptr;
  CreateParameters create;
  WriteParameters write;
  SetInformationParameters set_information;
  FileSystemControlParameters fsctl;
  PipeParameters pipe;
  SectionSyncParameters section;
  QueryOpenParameters query_open;
  NTSTATUS status = STATUS_SUCCESS;
  uint64_t information = 0;
};

// The I/O manager's side: the pre-operations of the filter for the
// operation's major code, then (unless one completed it) the file
// system's result `fs_status`/`fs_information`, then the post-operations
// of those that asked. Gives the final status (data.status).
NTSTATUS RaiseOperation(CallbackData& data, NTSTATUS fs_status, uint64_t fs_information);
// The requestor's process id of an operation.
inline uint64_t FltGetRequestorProcessId(const CallbackData* data) {
  return data->requestor_process_id;
}

// The cached signing level of a file (by its NT path): STATUS_NOT_FOUND
// when none is cached. A control of the emulated kernel that tests drive
// (Linux caches no signing levels, so the host sets none).
NTSTATUS SeGetCachedSigningLevel(const FileObject* file, uint32_t* flags, uint8_t* level);
void SetCachedSigningLevel(std::u16string_view nt_path, uint32_t flags, uint8_t level);
void ClearCachedSigningLevels();

// ---- Files named by a caller's handle --------------------------------------------

// The file a handle of `process_id` names: its Linux path, for a regular
// file. STATUS_INVALID_HANDLE when the handle names none. The default
// reads the process's descriptor table, which the host keeps; a control
// that tests drive to stand in for it.
using FileHandleResolver = NTSTATUS (*)(uint64_t process_id, uint64_t handle,
                                        std::string* linux_path);
void SetFileHandleResolver(FileHandleResolver resolver);  // null: the default
NTSTATUS ObReferenceFileByHandle(uint64_t process_id, uint64_t handle, std::string* linux_path);
// Whether the file lies on the system's boot partition (the C: volume).
bool IoIsFileOnBootPartition(const std::string& linux_path);

// ---- Kernel extended attributes -------------------------------------------------

// The purge attributes of files, kept by the file system with the file's
// data identity: a change of the data drops them. `file` names a stream by
// its Linux path.
NTSTATUS FsRtlSetKernelEaFile(const std::string& linux_path, std::string_view name,
                              const void* value, uint32_t length);
// STATUS_NO_EAS_ON_FILE (0xC0000052) when there is none (or it was purged).
NTSTATUS FsRtlQueryKernelEaFile(const std::string& linux_path, std::string_view name,
                                std::vector<uint8_t>* value);

}  // namespace kernelemu
