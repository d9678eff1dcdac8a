// The host's own frames: the heads of the frames on the driver host's port
// and control-device sockets, which carry the driver's layouts of wire.h
// as their payloads, and the frames of its injection socket, which raise
// the driver's callbacks with the facts a client gives. The Windows
// layer's filter library names only this header; the host and its test
// clients name it beside wire.h. All fields are little-endian fixed-width
// integers in packed structs. Plain data, no state: usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kernel/WinDriver/wire/bytes.h"

namespace wire {

#pragma pack(push, 1)

// ---- Host socket frames -----------------------------------------------------

// Every frame on the port socket starts with this head; the payload follows.
enum PortFrameKind : uint32_t {
  kPortConnect = 1,        // client -> host: PortConnectContext (any length)
  kPortConnectResult = 2,  // host -> client: status
  kPortMessage = 3,        // host -> client: KernelMessageHeader + body
  kPortReply = 4,          // client -> host: reply bytes for message_id
  kPortCommand = 5,        // client -> host: command buffer
  kPortCommandResult = 6,  // host -> client: status + the rewritten buffer
};
struct PortFrameHeader {
  uint32_t kind;
  int32_t status;
  uint64_t id;  // message id (messages, replies) or the client's command id
};
static_assert(sizeof(PortFrameHeader) == 16);

// Every frame on the control-device socket.
enum DeviceFrameKind : uint32_t {
  kDeviceCreate = 1,
  kDeviceClose = 2,
  kDeviceIoctl = 3,
  kDeviceResult = 4,  // host -> client: status, information, output bytes
};
struct DeviceFrameHeader {
  uint32_t kind;
  uint32_t code;         // IOCTL code; status in a result (as u32)
  uint32_t output_size;  // requested output size; information in a result
  uint32_t reserved;
};
static_assert(sizeof(DeviceFrameHeader) == 16);

// Every frame on the injection socket: a request raises one driver
// callback with the facts the payload gives; the host answers each with a
// kInjectResult frame of the same id (status, and the payload the request
// kind names). Texts are UTF-16 without terminator, their lengths in code
// units; every count is checked against the bytes received.
enum InjectFrameKind : uint32_t {
  kInjectProcessCreate = 1,  // InjectProcessCreate [+ texts] [+ InjectUserContext]
  kInjectProcessExit = 2,    // InjectProcessExit
  kInjectHandleOpen = 3,     // InjectHandleOpen [+ InjectUserContext]; result: u32 granted
  kInjectNetworkLayer = 4,   // InjectNetworkLayer + data bytes; result: u32 action
  // InjectRegistryOperation + key + value name + data [+ InjectUserContext]
  kInjectRegistryOperation = 0x20,
  // Threads, images and what the dumps read and write.
  kInjectThreadCreate = 0x40,    // InjectThreadCreate [+ InjectUserContext]
  kInjectImageLoad = 0x41,       // InjectImageLoad + texts [+ InjectUserContext]
  kInjectPhysicalMemory = 0x42,  // InjectPhysicalMemory + path + ranges + pages
  kInjectOpenHandle = 0x43,      // InjectOpenHandle + path; result: u64 handle
  kInjectSignalHandle = 0x44,    // InjectHandleRef: sets the event
  kInjectCloseHandle = 0x45,     // InjectHandleRef
  kInjectVolumeAttach = 0x21,    // InjectVolume + texts; result: the attach status
  kInjectVolumeDetach = 0x22,    // InjectVolume + the device name
  kInjectRawVolumeWrite = 0x23,  // InjectRawVolumeWrite + device name + data
  kInjectResult = 0x100,
};
struct InjectFrameHeader {
  uint32_t kind;
  int32_t status;  // in a result: the creation status, or the request's error
  uint64_t id;
};
static_assert(sizeof(InjectFrameHeader) == 16);

// One memory region of the thread's process; its mapped file name, its
// modified page addresses (u64 each) and its bytes follow, in that order.
struct InjectRegion {
  uint64_t base;
  uint64_t size;
  uint64_t allocation_base;
  uint32_t protection;
  uint32_t type;   // 0x1000000 image, 0x40000 mapped, 0x20000 private
  uint32_t state;  // 0x1000 committed
  uint32_t mapped_file_chars;
  uint32_t modified_page_count;
  uint32_t byte_count;
};
static_assert(sizeof(InjectRegion) == 48);

// The user-mode side of the thread the callback runs in; frame_count u64
// return addresses follow, then region_count regions.
struct InjectUserContext {
  uint8_t system_thread;
  uint8_t attached;
  uint8_t in_syscall;
  uint8_t impersonating;
  uint32_t impersonation_level;
  uint64_t impersonation_unique_low;
  uint64_t impersonation_unique_high;
  uint32_t syscall_instruction;
  uint32_t frame_count;  // at most 64
  uint64_t x[8];
  uint64_t stack[4];
  uint32_t region_count;  // at most 256
  uint32_t pad;
};
static_assert(sizeof(InjectUserContext) == 136);
static_assert(offsetof(InjectUserContext, x) == 32);
static_assert(offsetof(InjectUserContext, region_count) == 128);
inline constexpr uint32_t kInjectMaxFrames = 64;
inline constexpr uint32_t kInjectMaxRegions = 256;

// A process creation: the new process's facts, the notice's facts, then
// the image path, the command line, the file object's device name and its
// file name, then the creating thread's context when context_bytes is not
// 0 (it runs as the creating process).
struct InjectProcessCreate {
  uint64_t process_id;
  uint64_t parent_process_id;
  uint64_t creating_process_id;
  uint64_t creating_thread_id;
  uint64_t create_time;
  uint64_t authentication_id;
  uint32_t session_id;
  uint32_t integrity_level;
  uint32_t token_elevated;
  uint32_t elevation_type;
  uint8_t protection;
  uint8_t has_unique_id;
  uint8_t file_object_present;
  uint8_t file_identity_present;
  uint32_t file_object_flags;
  uint64_t unique_id_low;
  uint64_t unique_id_high;
  uint64_t start_key;
  uint64_t peb_address;
  uint64_t process_parameters;
  uint64_t file_creation_time;
  uint8_t file_identity[32];
  uint32_t image_path_chars;
  uint32_t command_line_chars;
  uint32_t context_bytes;
  uint16_t image_machine;        // 0x14c x86, 0xaa64 Arm64
  uint16_t dll_characteristics;  // of the image header
  uint32_t execute_options;
  uint8_t execute_options_known;
  uint8_t pad173[3];
  uint32_t file_device_chars;  // the file object's device name, after the command line
  uint32_t file_name_chars;    // the file object's name, after the device name
};
static_assert(sizeof(InjectProcessCreate) == 184);
static_assert(offsetof(InjectProcessCreate, image_machine) == 164);
static_assert(offsetof(InjectProcessCreate, file_device_chars) == 176);
static_assert(offsetof(InjectProcessCreate, protection) == 64);
static_assert(offsetof(InjectProcessCreate, unique_id_low) == 72);
static_assert(offsetof(InjectProcessCreate, file_identity) == 120);
static_assert(offsetof(InjectProcessCreate, image_path_chars) == 152);

struct InjectProcessExit {
  uint64_t process_id;
  int32_t exit_status;
  uint32_t pad;
};
static_assert(sizeof(InjectProcessExit) == 16);

// A handle open or duplication by the requesting process; the requesting
// thread's context follows when context_bytes is not 0.
struct InjectHandleOpen {
  uint32_t object_type;  // 1 process, 2 thread
  uint32_t operation;    // 1 create, 2 duplicate
  uint64_t requester_process_id;
  uint64_t target_process_id;  // the process, or the thread's process
  uint64_t target_thread_id;
  uint32_t desired_access;
  uint8_t kernel_handle;
  uint8_t pad[3];
  uint32_t context_bytes;
  uint32_t pad2;
};
static_assert(sizeof(InjectHandleOpen) == 48);
static_assert(offsetof(InjectHandleOpen, desired_access) == 32);

// One classify at a filter layer of the host: the incoming values, the
// metadata and the layer's data that follows (a packet at the IP packet
// layers, a frame at the Ethernet layers, stream bytes at the stream
// layers, none at the flow and authorization layers).
inline constexpr uint32_t kInjectMaxLayerData = 65536;
struct InjectNetworkLayer {
  uint32_t layer;      // the layer's number on the host (0 flow established v4 .. 11)
  uint32_t direction;  // 0 outbound, 1 inbound
  uint8_t ip_protocol;
  uint8_t has_process_id;
  uint8_t contiguous;  // the data is one contiguous buffer
  uint8_t pad11;
  uint32_t condition_flags;
  uint8_t local_address[16];  // IPv4: the host-order value in the first 4 bytes
  uint8_t remote_address[16];
  uint16_t local_port;  // host order
  uint16_t remote_port;
  uint16_t ether_type;
  uint16_t pad46;
  uint64_t process_id;
  uint32_t ip_header_size;         // 0: not given
  uint32_t transport_header_size;  // 0: not given
  uint32_t stream_flags;           // 1 receive, 4 send
  uint32_t data_bytes;             // at most kInjectMaxLayerData
};
static_assert(sizeof(InjectNetworkLayer) == 80);
static_assert(offsetof(InjectNetworkLayer, local_address) == 16);
static_assert(offsetof(InjectNetworkLayer, process_id) == 56);
static_assert(offsetof(InjectNetworkLayer, data_bytes) == 76);
// A registry operation's post notification (class 16 value set, 23 value
// query, 44 key save) by a process: the key's kernel name, the value name
// and the data follow, then the thread's context when context_bytes is
// not 0 (none: a user-mode thread).
struct InjectRegistryOperation {
  uint32_t notify_class;
  int32_t status;  // the operation's status
  uint64_t process_id;
  uint32_t value_type;
  uint32_t key_chars;    // at most kInjectMaxNameChars
  uint32_t value_chars;  // at most kInjectMaxNameChars
  uint32_t data_bytes;   // at most kInjectMaxRegistryData
  uint8_t has_value_name;
  uint8_t pad[3];
  uint32_t context_bytes;
};
static_assert(sizeof(InjectRegistryOperation) == 40);
static_assert(offsetof(InjectRegistryOperation, key_chars) == 20);
static_assert(offsetof(InjectRegistryOperation, context_bytes) == 36);
inline constexpr uint32_t kInjectMaxRegistryData = 1 << 20;

// A volume the system attaches (or detaches: only its device name): the
// device name, the DOS name (UTF-16) and the vendor, product and serial
// strings of its storage descriptor (bytes) follow.
struct InjectVolume {
  uint32_t device_chars;  // at most kInjectMaxVolumeChars
  uint32_t dos_chars;     // at most kInjectMaxVolumeChars
  uint32_t vendor_bytes;  // each at most kInjectMaxDescriptorBytes
  uint32_t product_bytes;
  uint32_t serial_bytes;
  uint32_t bus_type;         // 4 IEEE 1394, 7 USB, 15 file-backed virtual
  uint32_t filesystem_type;  // 1 RAW, 2 NTFS, 13 MUP
  uint32_t device_type;
  uint8_t has_disk_device;
  uint8_t snapshot;
  uint8_t writable;
  uint8_t descriptor_available;
  uint32_t pad;
};
static_assert(sizeof(InjectVolume) == 40);
static_assert(offsetof(InjectVolume, bus_type) == 20);
static_assert(offsetof(InjectVolume, has_disk_device) == 32);
inline constexpr uint32_t kInjectMaxVolumeChars = 260;
inline constexpr uint32_t kInjectMaxDescriptorBytes = 1024;

// A write through a volume open (no file name) of the volume named by the
// device name that follows; the data follows the name.
struct InjectRawVolumeWrite {
  uint64_t process_id;
  uint64_t thread_id;
  int64_t byte_offset;    // negative: end of file or current position
  uint32_t device_chars;  // at most kInjectMaxVolumeChars
  uint32_t data_bytes;    // at most kInjectMaxRawWrite
  uint8_t unmappable;     // the data cannot be mapped
  uint8_t pad[7];
};
static_assert(sizeof(InjectRawVolumeWrite) == 40);
static_assert(offsetof(InjectRawVolumeWrite, device_chars) == 24);
inline constexpr uint32_t kInjectMaxRawWrite = 1 << 20;
// A file operation on an injected handle (frame kind kInjectFileOperation):
// a create makes the handle named by `handle_id` (the file's NT path
// follows the record, then the rename target for a set-information), the
// other operations act on it, a close ends it. The file system's result
// is given as `fs_status` and `fs_information`.
inline constexpr uint32_t kInjectFileOperation = 0x30;
enum InjectFileOp : uint32_t {
  kFileOpCreate = 1,
  kFileOpWrite = 2,
  kFileOpSetInformation = 3,
  kFileOpCleanup = 4,
  kFileOpClose = 5,
};
// Flags of an injected file operation.
inline constexpr uint32_t kFileOpKernelMode = 0x1;
inline constexpr uint32_t kFileOpDirectory = 0x2;
inline constexpr uint32_t kFileOpDeleteFile = 0x4;  // disposition: delete
inline constexpr uint32_t kFileOpDeletePending = 0x8;
inline constexpr uint32_t kFileOpNamedPipe = 0x10;  // a create of a named pipe
inline constexpr uint32_t kFileOpMailslot = 0x20;   // a create of a mailslot
struct InjectFileOperation {
  uint32_t operation;  // InjectFileOp
  uint32_t handle_id;
  uint64_t process_id;
  uint64_t thread_id;
  uint32_t desired_access;
  uint32_t share_access;
  uint32_t create_options;  // low 24 bits
  uint32_t create_disposition;
  uint32_t file_attributes;
  uint32_t information_class;
  uint32_t flags;
  int32_t fs_status;
  uint64_t fs_information;
  uint32_t write_length;
  uint32_t name_chars;    // the NT path (creates)
  uint32_t target_chars;  // the rename target (set-information)
  uint32_t pipe_type;     // named-pipe creates
  uint32_t read_mode;     // named-pipe creates
  uint32_t reserved;
};
static_assert(sizeof(InjectFileOperation) == 88);
static_assert(offsetof(InjectFileOperation, fs_status) == 52);
static_assert(offsetof(InjectFileOperation, name_chars) == 68);
inline constexpr uint32_t kInjectMaxFileHandles = 4096;
inline constexpr uint32_t kInjectMaxNameChars = 32767;
// A thread created by the creating process in the thread's process; the
// creating thread's context follows when context_bytes is not 0, and its
// regions are the memory of the thread's process.
struct InjectThreadCreate {
  uint64_t thread_id;
  uint64_t process_id;
  uint64_t creating_process_id;
  uint64_t creating_thread_id;
  uint64_t start_address;
  uint32_t context_bytes;
  uint32_t pad;
};
static_assert(sizeof(InjectThreadCreate) == 48);
static_assert(offsetof(InjectThreadCreate, start_address) == 32);

// An image mapped into a process (0: the kernel) by the calling thread;
// the full image name, the file object's device name and its file name
// follow, then the mapping thread's context when context_bytes is not 0.
struct InjectImageLoad {
  uint64_t process_id;
  uint64_t image_base;
  uint64_t image_size;
  uint32_t properties;  // bit 10 extended information, 12..15 level, 16..18 type
  uint32_t file_object_flags;
  uint8_t file_object_present;
  uint8_t network_open_present;
  uint8_t file_identity_present;
  uint8_t pad35;
  uint32_t full_name_chars;
  uint32_t file_device_chars;
  uint32_t file_name_chars;
  uint64_t creation_time;
  uint64_t last_access_time;
  uint64_t last_write_time;
  uint64_t change_time;
  uint64_t allocation_size;
  uint64_t end_of_file;
  uint32_t attributes;
  uint32_t context_bytes;
  uint8_t file_identity[32];
};
static_assert(sizeof(InjectImageLoad) == 136);
static_assert(offsetof(InjectImageLoad, full_name_chars) == 36);
static_assert(offsetof(InjectImageLoad, creation_time) == 48);
static_assert(offsetof(InjectImageLoad, attributes) == 96);
static_assert(offsetof(InjectImageLoad, file_identity) == 104);

// The machine's physical memory: a UTF-8 path of the backing file (byte A
// of the file is physical address A), range_count ranges (u64 base, u64
// size) and unreadable_count page addresses (u64).
struct InjectPhysicalMemory {
  uint32_t path_bytes;
  uint32_t range_count;       // at most 256
  uint32_t unreadable_count;  // at most 4096
  uint32_t pad;
};
static_assert(sizeof(InjectPhysicalMemory) == 16);
inline constexpr uint32_t kInjectMaxRanges = 256;
inline constexpr uint32_t kInjectMaxUnreadablePages = 4096;

// A handle in the table of a process: a file (the UTF-8 path follows;
// opened for writing, created when missing) or an event.
enum InjectObjectKind : uint32_t { kInjectFileObject = 1, kInjectEventObject = 2 };
struct InjectOpenHandle {
  uint64_t process_id;
  uint32_t object_kind;
  uint32_t access;
  uint32_t sector_size;  // files: the disk's sector size, 0 unknown
  uint32_t path_bytes;
};
static_assert(sizeof(InjectOpenHandle) == 24);

struct InjectHandleRef {
  uint64_t process_id;
  uint64_t handle;
};
static_assert(sizeof(InjectHandleRef) == 16);

#pragma pack(pop)

}  // namespace wire
