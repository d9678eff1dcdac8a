// Every byte layout of the driver's messages to the service: the message
// header and bodies the driver sends, the connection context, the verdict
// replies with their flag bits, the command buffers of the port and the
// control-device buffers. The host's own socket and injection frames are
// in frames.h; the bounded accessors that read these layouts out of
// received bytes are in bytes.h. Included by the driver, the host and the
// service's driver link; nothing else is shared between them. All fields
// are little-endian fixed-width integers in packed structs; every size and
// offset is pinned below. Plain data, no state: usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kernel/WinDriver/wire/bytes.h"

namespace wire {

#pragma pack(push, 1)

// ---- Message header and type ------------------------------------------

inline constexpr uint32_t kBodySize = 6072;
inline constexpr uint32_t kMessageSize = 16 + kBodySize;  // a service receive buffer

// The filter manager's header in front of every body the service reads.
struct KernelMessageHeader {
  uint32_t reply_length;
  uint32_t padding;
  uint64_t message_id;
};
static_assert(sizeof(KernelMessageHeader) == 16);

enum KernelMessageType : uint32_t {
  ASYNC_LOCAL_FILE = 0x80000001,
  ASYNC_PROCESS = 0x80000002,
  ASYNC_THREAD = 0x80000003,
  ASYNC_VOLUME_CHANGE = 0x80000005,
  ASYNC_PROCESS_HANDLE = 0x80000006,
  ASYNC_REGISTRY = 0x80000007,
  ASYNC_IMAGE_LOAD = 0x80000008,
  ASYNC_NETWORK = 0x80000009,
  ASYNC_FILE_CONTENT_READY = 0x8000000a,
  ASYNC_TCP_CONNECTIONS_QUERY_REQUEST = 0x8000000b,
  ASYNC_PIPE = 0x8000000c,
  ASYNC_DEVICE_CONTROL_BLOCKED = 0x8000000d,
  ASYNC_RAW_MEMORY_DUMP_COMPLETED = 0x8800000e,
  ASYNC_KERNEL_LIVE_DUMP_COMPLETED = 0x8800000f,
  SYNC_LOCAL_FILE = 0x90000001,
  SYNC_PROCESS = 0x90000002,  // also SYNC_IMAGE and SYNC_DRIVER (image variant)
  SYNC_THREAD = 0x90000003,
  SYNC_MBR_CHANGE = 0x900000a4,
  SYNC_REMOTE_SMB_FILE = 0x900000a5,
};
inline constexpr uint32_t kTypeAsyncBit = 0x80000000;
inline constexpr uint32_t kTypeSyncBit = 0x10000000;
inline constexpr uint32_t kTypePriorityBit = 0x08000000;

// The head every body starts with.
struct BodyHead {
  uint32_t type;
  uint32_t zero;
  uint64_t time_stamp;  // 100 ns since 1601, UTC
};
static_assert(sizeof(BodyHead) == 16);

// ---- Records embedded in bodies -----------------------------------------

struct StackFrameEntry {
  uint64_t module_key;
  uint32_t allocation_base_high;  // allocation base >> 16
  uint32_t offset;                // return address minus allocation base
  uint32_t frame_flags;           // kFrame* below
};
static_assert(sizeof(StackFrameEntry) == 20);

// The frame flags of a `StackFrameEntry`: the one definition the driver
// writes and the service reads. The low 18 bits count the modified pages
// of the frame's image allocation (pages no longer shared from the image
// file: the process's private copies), set with kFrameCountComputed and
// kept only from the modified-page threshold up; the service reports them
// as the frame's private bytes. Exactly one of image, mapped and private
// names the region's memory: an image frame is in a module whose exports
// may name its symbol, a mapped one in a mapped file, a private one in
// memory no file backs (unbacked).
inline constexpr uint32_t kFrameModifiedPagesMask = 0x3FFFF;
inline constexpr uint32_t kFrameProtectionShift = 18;  // 9 bits of the region's page protection
inline constexpr uint32_t kFrameProtectionMask = 0x1FF;
inline constexpr uint32_t kFrameImage = 1u << 27;
inline constexpr uint32_t kFrameMapped = 1u << 28;
inline constexpr uint32_t kFramePrivate = 1u << 29;
inline constexpr uint32_t kFramePageModified = 1u << 30;  // the return address's page
inline constexpr uint32_t kFrameCountComputed = 1u << 31;
static_assert((kFrameModifiedPagesMask & (kFrameProtectionMask << kFrameProtectionShift)) == 0);
static_assert(((kFrameProtectionMask << kFrameProtectionShift) & kFrameImage) == 0);

struct CodeBlock {
  uint8_t code[128];
  uint8_t frame_index;
};
static_assert(sizeof(CodeBlock) == 129);

struct CallStackRecord {
  StackFrameEntry frames[64];
  CodeBlock code_blocks[3];
  uint8_t frame_count;
  uint8_t code_blocks_used;
  uint8_t capture_flags;
  uint32_t process_id;
  uint64_t process_create_time;
};
static_assert(sizeof(CallStackRecord) == 1682);
static_assert(offsetof(CallStackRecord, code_blocks) == 1280);
static_assert(offsetof(CallStackRecord, frame_count) == 1667);
static_assert(offsetof(CallStackRecord, process_id) == 1670);
static_assert(offsetof(CallStackRecord, process_create_time) == 1674);

struct TokenUniqueId {
  uint64_t low;
  uint64_t high;
};
static_assert(sizeof(TokenUniqueId) == 16);

struct FileIdentityRecord {
  uint8_t file_id[16];
  uint64_t usn;
  uint64_t file_reference;
};
static_assert(sizeof(FileIdentityRecord) == 32);

// ---- Process bodies -------------------------------------------------------

inline constexpr uint32_t kPathFieldBytes = 2048;
inline constexpr uint32_t kPathFieldChars = kPathFieldBytes / 2;

// ASYNC_PROCESS (exit), SYNC_PROCESS (creation, image_variant 0) and the
// SYNC_IMAGE / SYNC_DRIVER variant (image_variant 1) share one layout.
struct ProcessBody {
  BodyHead head;                           // 0x00
  uint64_t process_start_key;              // 0x10
  uint32_t process_id;                     // 0x18
  uint32_t parent_process_id;              // 0x1c
  uint32_t creating_process_id;            // 0x20
  uint32_t creating_thread_id;             // 0x24
  uint32_t session_id;                     // 0x28
  uint8_t image_variant;                   // 0x2c
  uint8_t is_creation;                     // 0x2d
  uint8_t pad2e[2];                        // 0x2e
  uint64_t create_time;                    // 0x30 (image variant: build time)
  uint64_t performance_counter;            // 0x38
  uint64_t exit_time;                      // 0x40
  uint64_t image_file_creation_time;       // 0x48
  uint64_t image_last_write_time;          // 0x50 (image variant)
  uint64_t image_end_of_file;              // 0x58 (image variant)
  uint32_t image_file_object_flags;        // 0x60 (image variant)
  uint32_t pad64;                          // 0x64
  FileIdentityRecord file_identity;        // 0x68
  uint32_t exit_status;                    // 0x88
  char16_t image_path[kPathFieldChars];    // 0x8c
  uint32_t image_path_truncated;           // 0x88c
  char16_t command_line[kPathFieldChars];  // 0x890
  uint32_t command_line_truncated;         // 0x1090
  uint32_t command_line_full_length;       // 0x1094
  uint64_t authentication_id;              // 0x1098
  uint32_t zero10a0;                       // 0x10a0
  uint32_t integrity_level;                // 0x10a4
  uint32_t token_elevated;                 // 0x10a8
  uint32_t elevation_type;                 // 0x10ac
  uint32_t file_object_flags;              // 0x10b0
  uint8_t protection_type;                 // 0x10b4
  uint8_t protection_signer;               // 0x10b5
  uint8_t protection_present;              // 0x10b6
  uint8_t unbacked_caller;                 // 0x10b7
  TokenUniqueId primary_token_id;          // 0x10b8
  TokenUniqueId impersonation_token_id;    // 0x10c8
  uint64_t environment_block;              // 0x10d8
  uint64_t process_parameters;             // 0x10e0
  uint32_t syscall_flags;                  // 0x10e8
  CallStackRecord call_stack;              // 0x10ec
  uint8_t pad177e[2];                      // 0x177e
  uint32_t image_subkind;                  // 0x1780
  uint32_t creator_known;                  // 0x1784
  uint32_t creator_process_id;             // 0x1788
  uint32_t pad178c;                        // 0x178c
  uint64_t creator_create_time;            // 0x1790
  TokenUniqueId creator_token_id;          // 0x1798
  uint32_t image_path_full_length;         // 0x17a8
  uint32_t pad17ac;                        // 0x17ac
  uint64_t image_path_key;                 // 0x17b0
};
static_assert(sizeof(ProcessBody) == kBodySize);
static_assert(offsetof(ProcessBody, process_id) == 0x18);
static_assert(offsetof(ProcessBody, image_variant) == 0x2c);
static_assert(offsetof(ProcessBody, is_creation) == 0x2d);
static_assert(offsetof(ProcessBody, create_time) == 0x30);
static_assert(offsetof(ProcessBody, file_identity) == 0x68);
static_assert(offsetof(ProcessBody, exit_status) == 0x88);
static_assert(offsetof(ProcessBody, image_path) == 0x8c);
static_assert(offsetof(ProcessBody, image_path_truncated) == 0x88c);
static_assert(offsetof(ProcessBody, command_line) == 0x890);
static_assert(offsetof(ProcessBody, command_line_truncated) == 0x1090);
static_assert(offsetof(ProcessBody, authentication_id) == 0x1098);
static_assert(offsetof(ProcessBody, integrity_level) == 0x10a4);
static_assert(offsetof(ProcessBody, file_object_flags) == 0x10b0);
static_assert(offsetof(ProcessBody, primary_token_id) == 0x10b8);
static_assert(offsetof(ProcessBody, impersonation_token_id) == 0x10c8);
static_assert(offsetof(ProcessBody, environment_block) == 0x10d8);
static_assert(offsetof(ProcessBody, syscall_flags) == 0x10e8);
static_assert(offsetof(ProcessBody, call_stack) == 0x10ec);
// The frame count of the embedded stack lies at 0x176f (0x10ec + 1667).
// Readers that look for it at 0x177f read two bytes past the record.
static_assert(offsetof(ProcessBody, call_stack) + offsetof(CallStackRecord, frame_count) == 0x176f);
static_assert(offsetof(ProcessBody, image_subkind) == 0x1780);
static_assert(offsetof(ProcessBody, creator_create_time) == 0x1790);
static_assert(offsetof(ProcessBody, creator_token_id) == 0x1798);
static_assert(offsetof(ProcessBody, image_path_full_length) == 0x17a8);
static_assert(offsetof(ProcessBody, image_path_key) == 0x17b0);
// ProcessBody::image_subkind of the image variant: a driver load, or the
// load of another image (the driver's own names for them are these).
inline constexpr uint32_t kImageSubkindDriver = 1;
inline constexpr uint32_t kImageSubkindImage = 2;

// The process flags of the creating system call; kDefaultSyscallFlags
// when they were not captured. A creation is reported suspended unless
// its flags have kSyscallFlagsResumed without kSyscallFlagsSuspendedAnyway.
inline constexpr uint32_t kDefaultSyscallFlags = 0x10000000;
inline constexpr uint32_t kSyscallFlagsSuspendedAnyway = 0x2;
inline constexpr uint32_t kSyscallFlagsResumed = 0x200;

// File-object flags of an image (ProcessBody, ImageLoadBody): the access
// and sharing of its file object and what happened to the file.
inline constexpr uint32_t kFileObjectReadAccess = 0x1;
inline constexpr uint32_t kFileObjectWriteAccess = 0x2;
inline constexpr uint32_t kFileObjectDeleteAccess = 0x4;
inline constexpr uint32_t kFileObjectSharedRead = 0x8;
inline constexpr uint32_t kFileObjectSharedWrite = 0x10;
inline constexpr uint32_t kFileObjectSharedDelete = 0x20;
inline constexpr uint32_t kFileObjectDeletePending = 0x40;
inline constexpr uint32_t kFileObjectCleanupComplete = 0x80;
inline constexpr uint32_t kFileObjectSizeChanged = 0x100;
inline constexpr uint32_t kFileObjectDeleted = 0x200;
inline constexpr uint32_t kFileObjectModified = 0x400;
inline constexpr uint32_t kFileObjectOffsetAboveZero = 0x800;
// Image loads: an image a protected-light process may not trust.
inline constexpr uint32_t kFileObjectCodeIntegrity = 0x1000;
inline constexpr uint32_t kFileObjectTransacted = 0x2000;
// Process creations of 32-bit x86 images that declare NX compatibility:
// execute options that leave DEP to the process, or none at all.
inline constexpr uint32_t kFileObjectDepNotMandatory = 0x4000;
inline constexpr uint32_t kFileObjectDepNoOptions = 0x8000;

// The 12-byte verdict of a process creation or an image/driver load.
struct VerdictReply {
  uint32_t reply_flags;
  uint32_t policy_bits;
  uint32_t verdict;  // 2 blocks
};
static_assert(sizeof(VerdictReply) == 12);
inline constexpr uint32_t kVerdictBlock = 2;

// Reply flags of a verdict. Bits 3..8 mute the new process's reports (they
// give the driver's process flags 0x100..0x2000, the same bits the process
// trust command sets); bit 9 applies the policy bits to the volume the
// image lies on.
inline constexpr uint32_t kReplyNoFileReports = 0x8;
inline constexpr uint32_t kReplyNoRegistryReports = 0x10;
inline constexpr uint32_t kReplyNoNetworkReports = 0x20;
inline constexpr uint32_t kReplyNoImageReports = 0x40;
inline constexpr uint32_t kReplyNoThreadReports = 0x80;
inline constexpr uint32_t kReplyHandleExempt = 0x100;
inline constexpr uint32_t kReplyVolumePolicy = 0x200;
// Policy bits under kReplyVolumePolicy: execution from the volume is
// refused.
inline constexpr uint32_t kPolicyBlockVolumeExecution = 0x4;

// ---- Replies to synchronous requests ---------------------------------------

// The head the service's filter library puts in front of every reply; the
// host's reply frame carries only what follows it.
struct FilterReplyHeader {
  int32_t status;  // always 0
  uint32_t zero;
  uint64_t message_id;
};
static_assert(sizeof(FilterReplyHeader) == 16);

// The 20-byte reply to SYNC_LOCAL_FILE.
struct FileVerdictReply {
  uint32_t handled;
  uint32_t verdict_flags;  // access mask
  uint32_t reply_flags;    // bit 0: the verdict may be cached for the volume
  uint32_t unused12;
  uint32_t unused16;
};
static_assert(sizeof(FileVerdictReply) == 20);
static_assert(offsetof(FileVerdictReply, reply_flags) == 8);
// FileVerdictReply::reply_flags: the verdict may be kept for the volume.
inline constexpr uint32_t kFileReplyCacheForVolume = 0x1;

// The 1-byte reply to SYNC_THREAD (0 allows).
struct ThreadVerdictReply {
  uint8_t verdict;
};
static_assert(sizeof(ThreadVerdictReply) == 1);

// The 4-byte reply to SYNC_MBR_CHANGE: 1 refuses the write.
struct MbrVerdictReply {
  uint32_t refuse;
};
static_assert(sizeof(MbrVerdictReply) == 4);

// ---- Records of the other bodies --------------------------------------------

inline constexpr uint32_t kSidFieldBytes = 68;
inline constexpr uint32_t kShortPathFieldChars = 260;  // 520 bytes
inline constexpr uint32_t kShortStackFrames = 9;

struct ShortStackFrame {
  uint64_t address;
  char16_t module_path[kShortPathFieldChars];  // or "Unbacked"
  uint64_t offset;                             // address minus allocation base
};
static_assert(sizeof(ShortStackFrame) == 536);

struct ShortCallStackRecord {
  uint64_t address_sum;
  uint32_t frame_count;  // at most 9
  uint32_t unused;
  ShortStackFrame frames[kShortStackFrames];
};
static_assert(sizeof(ShortCallStackRecord) == 4840);
static_assert(offsetof(ShortCallStackRecord, frame_count) == 8);
static_assert(offsetof(ShortCallStackRecord, frames) == 16);

// One TCP connection, in the query body and in the payload of command 0x4b.
struct TcpConnectionRecord {
  uint8_t is_ipv6;
  uint8_t zero1;
  uint16_t local_port;   // host order
  uint16_t remote_port;  // host order
  uint8_t zero6[2];
  uint8_t local_address[16];  // IPv4: the host-order value in the first 4 bytes
  uint8_t remote_address[16];
};
static_assert(sizeof(TcpConnectionRecord) == 40);
static_assert(offsetof(TcpConnectionRecord, local_address) == 8);
static_assert(offsetof(TcpConnectionRecord, remote_address) == 24);

// ---- File bodies ------------------------------------------------------------

// ASYNC_LOCAL_FILE and SYNC_LOCAL_FILE.
struct FileBody {
  BodyHead head;                          // 0x00
  uint32_t process_id;                    // 0x10
  uint32_t parent_process_id;             // 0x14
  uint32_t thread_id;                     // 0x18 (-1 unknown)
  uint32_t session_id;                    // 0x1c (-2 unknown)
  uint32_t operation;                     // 0x20 FileOperationKind
  uint32_t extension_class;               // 0x24
  uint32_t flags;                         // 0x28
  uint32_t desired_access;                // 0x2c
  uint32_t share_access;                  // 0x30
  uint32_t create_options;                // 0x34 (low 24 bits)
  uint32_t create_disposition;            // 0x38
  uint32_t file_attributes;               // 0x3c
  uint32_t create_result;                 // 0x40
  uint32_t file_name_truncated;           // 0x44
  uint32_t file_name_full_length;         // 0x48
  uint32_t second_name_truncated;         // 0x4c
  uint32_t second_name_full_length;       // 0x50
  char16_t second_name[kPathFieldChars];  // 0x54
  char16_t file_name[kPathFieldChars];    // 0x854
  uint32_t zero1054;                      // 0x1054
  uint64_t sequence_number;               // 0x1058
  uint64_t file_size;                     // 0x1060 (0, left to the service)
  uint8_t user_sid[kSidFieldBytes];       // 0x1068
  uint32_t pad10ac;                       // 0x10ac
  TokenUniqueId token_id;                 // 0x10b0
  uint64_t pattern[2];                    // 0x10c0
  CallStackRecord call_stack;             // 0x10d0
  uint8_t pad1762[6];                     // 0x1762
  uint64_t second_name_key;               // 0x1768
  uint64_t file_name_key;                 // 0x1770
  uint8_t tail[kBodySize - 0x1778];       // 0x1778
};
static_assert(sizeof(FileBody) == kBodySize);
static_assert(offsetof(FileBody, process_id) == 0x10);
static_assert(offsetof(FileBody, operation) == 0x20);
static_assert(offsetof(FileBody, flags) == 0x28);
static_assert(offsetof(FileBody, create_result) == 0x40);
static_assert(offsetof(FileBody, file_name_truncated) == 0x44);
static_assert(offsetof(FileBody, second_name_full_length) == 0x50);
static_assert(offsetof(FileBody, second_name) == 0x54);
static_assert(offsetof(FileBody, file_name) == 0x854);
static_assert(offsetof(FileBody, sequence_number) == 0x1058);
static_assert(offsetof(FileBody, user_sid) == 0x1068);
static_assert(offsetof(FileBody, token_id) == 0x10b0);
static_assert(offsetof(FileBody, pattern) == 0x10c0);
static_assert(offsetof(FileBody, call_stack) == 0x10d0);
// The frame count of the embedded stack lies at 0x1753; readers that look
// for it at 0x1763 read into the long-name keys.
static_assert(offsetof(FileBody, call_stack) + offsetof(CallStackRecord, frame_count) == 0x1753);
static_assert(offsetof(FileBody, second_name_key) == 0x1768);
static_assert(offsetof(FileBody, file_name_key) == 0x1770);

// File operation kinds.
enum FileOperationKind : uint32_t {
  kFileCreated = 0,
  kFileModified = 1,
  kFileDeleted = 2,
  kFileRenamed = 3,
  kFileOverwritten = 4,
  kFileWatchedOpen = 5,
};

// ---- Thread bodies ----------------------------------------------------------

// ASYNC_THREAD and SYNC_THREAD.
struct ThreadBody {
  BodyHead head;                   // 0x00
  uint32_t thread_id;              // 0x10
  uint32_t process_id;             // 0x14
  uint32_t parent_process_id;      // 0x18
  uint32_t session_id;             // 0x1c
  uint32_t creating_thread_id;     // 0x20
  uint32_t creating_process_id;    // 0x24
  uint32_t creating_parent_id;     // 0x28
  uint32_t creating_session_id;    // 0x2c
  uint32_t synchronous;            // 0x30 (byte widened)
  uint32_t zero34;                 // 0x34
  uint64_t zero38;                 // 0x38
  uint32_t first_thread;           // 0x40 (byte widened)
  uint32_t report_kind;            // 0x44
  uint64_t start_address;          // 0x48
  uint32_t phase;                  // 0x50 (always 3)
  uint8_t hardware_breakpoint;     // 0x54 (always 0)
  uint8_t pad55[3];                // 0x55
  uint64_t tick_ms;                // 0x58
  uint8_t tail[kBodySize - 0x60];  // 0x60
};
static_assert(sizeof(ThreadBody) == kBodySize);
static_assert(offsetof(ThreadBody, creating_thread_id) == 0x20);
static_assert(offsetof(ThreadBody, synchronous) == 0x30);
static_assert(offsetof(ThreadBody, first_thread) == 0x40);
static_assert(offsetof(ThreadBody, start_address) == 0x48);
static_assert(offsetof(ThreadBody, phase) == 0x50);
static_assert(offsetof(ThreadBody, hardware_breakpoint) == 0x54);
static_assert(offsetof(ThreadBody, tick_ms) == 0x58);
inline constexpr uint32_t kThreadReportPhase = 3;

// ---- Volume body ------------------------------------------------------------

// ASYNC_VOLUME_CHANGE.
struct VolumeBody {
  BodyHead head;                                    // 0x00
  uint32_t process_id;                              // 0x10
  uint32_t detached;                                // 0x14 (0 attached)
  char16_t dos_name[kShortPathFieldChars];          // 0x18
  char16_t real_device_name[kShortPathFieldChars];  // 0x220
  char16_t vendor_id[kShortPathFieldChars];         // 0x428
  char16_t product_id[kShortPathFieldChars];        // 0x630
  char16_t serial_number[kShortPathFieldChars];     // 0x838
  uint32_t device_information_present;              // 0xa40
  uint32_t volume_writable;                         // 0xa44
  uint32_t external_bus;                            // 0xa48
  uint32_t file_system_type;                        // 0xa4c
  uint32_t storage_bus_type;                        // 0xa50
  uint32_t volume_device_type;                      // 0xa54
  uint8_t tail[kBodySize - 0xa58];                  // 0xa58
};
static_assert(sizeof(VolumeBody) == kBodySize);
static_assert(offsetof(VolumeBody, dos_name) == 0x18);
static_assert(offsetof(VolumeBody, real_device_name) == 0x220);
static_assert(offsetof(VolumeBody, vendor_id) == 0x428);
static_assert(offsetof(VolumeBody, product_id) == 0x630);
static_assert(offsetof(VolumeBody, serial_number) == 0x838);
static_assert(offsetof(VolumeBody, device_information_present) == 0xa40);
static_assert(offsetof(VolumeBody, volume_device_type) == 0xa54);

// ---- Handle-access body -----------------------------------------------------

// ASYNC_PROCESS_HANDLE.
struct HandleBody {
  BodyHead head;                                   // 0x00
  uint32_t requested_access;                       // 0x10
  uint32_t is_process;                             // 0x14 (0 for a thread)
  uint32_t requester_process_id;                   // 0x18
  uint32_t requester_thread_id;                    // 0x1c
  uint32_t requester_parent_id;                    // 0x20
  uint32_t requester_session_id;                   // 0x24
  uint32_t target_process_id;                      // 0x28
  uint32_t target_parent_id;                       // 0x2c
  uint32_t target_session_id;                      // 0x30
  char16_t requester_image[kShortPathFieldChars];  // 0x34
  char16_t target_image[kShortPathFieldChars];     // 0x23c
  uint32_t pad444;                                 // 0x444
  ShortCallStackRecord call_stack;                 // 0x448
  uint32_t reason_bits;                            // 0x1730
  uint32_t requester_image_truncated;              // 0x1734
  uint32_t requester_image_full_length;            // 0x1738
  uint32_t pad173c;                                // 0x173c
  uint64_t requester_image_key;                    // 0x1740
  uint32_t target_image_truncated;                 // 0x1748
  uint32_t target_image_full_length;               // 0x174c
  uint64_t target_image_key;                       // 0x1750
  uint8_t tail[kBodySize - 0x1758];                // 0x1758
};
static_assert(sizeof(HandleBody) == kBodySize);
static_assert(offsetof(HandleBody, target_session_id) == 0x30);
static_assert(offsetof(HandleBody, requester_image) == 0x34);
static_assert(offsetof(HandleBody, target_image) == 0x23c);
static_assert(offsetof(HandleBody, call_stack) == 0x448);
static_assert(offsetof(HandleBody, call_stack) + offsetof(ShortCallStackRecord, frame_count) ==
              0x450);
static_assert(offsetof(HandleBody, reason_bits) == 0x1730);
static_assert(offsetof(HandleBody, requester_image_truncated) == 0x1734);
static_assert(offsetof(HandleBody, requester_image_full_length) == 0x1738);
static_assert(offsetof(HandleBody, requester_image_key) == 0x1740);
static_assert(offsetof(HandleBody, target_image_truncated) == 0x1748);
static_assert(offsetof(HandleBody, target_image_full_length) == 0x174c);
static_assert(offsetof(HandleBody, target_image_key) == 0x1750);

// Reason bits of a handle-access report.
inline constexpr uint32_t kHandleReasonCredentialTarget = 0x1;
inline constexpr uint32_t kHandleReasonProtectedTarget = 0x2;
inline constexpr uint32_t kHandleReasonProcessExceeds = 0x4;
inline constexpr uint32_t kHandleReasonThreadExceeds = 0x8;

// ---- Registry body ----------------------------------------------------------

inline constexpr uint32_t kRegistryDataBytes = 2048;

// ASYNC_REGISTRY.
struct RegistryBody {
  BodyHead head;                       // 0x00
  uint32_t process_id;                 // 0x10
  uint32_t kind;                       // 0x14
  char16_t key_path[kPathFieldChars];  // 0x18
  uint32_t key_path_length_copy;       // 0x818
  uint32_t value_type;                 // 0x81c
  uint32_t data_length;                // 0x820 (bytes copied, at most 2048)
  uint8_t data[kRegistryDataBytes];    // 0x824
  uint8_t user_sid[kSidFieldBytes];    // 0x1024
  TokenUniqueId token_id;              // 0x1068
  uint64_t pattern[2];                 // 0x1078
  int32_t operation_status;            // 0x1088
  CallStackRecord call_stack;          // 0x108c
  uint8_t pad171e[2];                  // 0x171e
  uint32_t key_path_truncated;         // 0x1720
  uint32_t key_path_full_length;       // 0x1724
  uint64_t key_path_key;               // 0x1728
  uint8_t tail[kBodySize - 0x1730];    // 0x1730
};
static_assert(sizeof(RegistryBody) == kBodySize);
static_assert(offsetof(RegistryBody, key_path) == 0x18);
static_assert(offsetof(RegistryBody, key_path_length_copy) == 0x818);
static_assert(offsetof(RegistryBody, data_length) == 0x820);
static_assert(offsetof(RegistryBody, data) == 0x824);
static_assert(offsetof(RegistryBody, user_sid) == 0x1024);
static_assert(offsetof(RegistryBody, token_id) == 0x1068);
static_assert(offsetof(RegistryBody, pattern) == 0x1078);
static_assert(offsetof(RegistryBody, operation_status) == 0x1088);
static_assert(offsetof(RegistryBody, call_stack) == 0x108c);
static_assert(offsetof(RegistryBody, call_stack) + offsetof(CallStackRecord, frame_count) ==
              0x170f);
static_assert(offsetof(RegistryBody, key_path_truncated) == 0x1720);
static_assert(offsetof(RegistryBody, key_path_key) == 0x1728);

// Registry operation kinds.
enum RegistryKind : uint32_t {
  kRegistryValueSet = 1,
  kRegistryValueQuery = 3,
  kRegistryKeySave = 4,
};

// ---- Image-load body --------------------------------------------------------

// ASYNC_IMAGE_LOAD.
struct ImageLoadBody {
  BodyHead head;                         // 0x00
  uint32_t process_id;                   // 0x10 (4 for the kernel)
  char16_t image_path[kPathFieldChars];  // 0x14
  uint32_t session_id;                   // 0x814
  uint32_t kernel_image;                 // 0x818
  uint32_t file_object_flags;            // 0x81c
  uint64_t file_creation_time;           // 0x820
  uint64_t file_last_write_time;         // 0x828
  uint64_t file_end_of_file;             // 0x830
  FileIdentityRecord file_identity;      // 0x838
  CallStackRecord call_stack;            // 0x858
  uint8_t padeea[2];                     // 0xeea
  uint32_t image_path_truncated;         // 0xeec
  uint32_t image_path_full_length;       // 0xef0
  uint32_t padef4;                       // 0xef4
  uint64_t image_path_key;               // 0xef8
  uint8_t tail[kBodySize - 0xf00];       // 0xf00
};
static_assert(sizeof(ImageLoadBody) == kBodySize);
static_assert(offsetof(ImageLoadBody, image_path) == 0x14);
static_assert(offsetof(ImageLoadBody, session_id) == 0x814);
static_assert(offsetof(ImageLoadBody, kernel_image) == 0x818);
static_assert(offsetof(ImageLoadBody, file_creation_time) == 0x820);
static_assert(offsetof(ImageLoadBody, file_end_of_file) == 0x830);
static_assert(offsetof(ImageLoadBody, file_identity) == 0x838);
static_assert(offsetof(ImageLoadBody, call_stack) == 0x858);
// The frame count of the embedded stack lies at 0xedb; readers that look
// for it at 0xecb read a byte of the code blocks.
static_assert(offsetof(ImageLoadBody, call_stack) + offsetof(CallStackRecord, frame_count) ==
              0xedb);
static_assert(offsetof(ImageLoadBody, image_path_truncated) == 0xeec);
static_assert(offsetof(ImageLoadBody, image_path_full_length) == 0xef0);
static_assert(offsetof(ImageLoadBody, image_path_key) == 0xef8);

// ---- Pipe body --------------------------------------------------------------

// ASYNC_PIPE.
struct PipeBody {
  BodyHead head;                    // 0x00
  uint32_t process_id;              // 0x10
  uint32_t parent_process_id;       // 0x14
  uint32_t thread_id;               // 0x18
  uint32_t session_id;              // 0x1c
  uint32_t kind;                    // 0x20: 1 named pipe, 2 mailslot
  uint32_t desired_access;          // 0x24
  uint32_t share_access;            // 0x28
  int32_t create_status;            // 0x2c
  uint32_t operation;               // 0x30 (1 create)
  uint32_t pad34;                   // 0x34
  uint32_t pipe_type;               // 0x38 (named pipes)
  uint8_t remote_clients;           // 0x3c (named pipes)
  uint8_t pad3d[3];                 // 0x3d
  uint32_t read_mode;               // 0x40 (named pipes)
  uint32_t pad44;                   // 0x44
  char16_t name[kPathFieldChars];   // 0x48
  uint8_t tail[kBodySize - 0x848];  // 0x848
};
static_assert(sizeof(PipeBody) == kBodySize);
static_assert(offsetof(PipeBody, kind) == 0x20);
static_assert(offsetof(PipeBody, create_status) == 0x2c);
static_assert(offsetof(PipeBody, operation) == 0x30);
static_assert(offsetof(PipeBody, pipe_type) == 0x38);
static_assert(offsetof(PipeBody, remote_clients) == 0x3c);
static_assert(offsetof(PipeBody, read_mode) == 0x40);
static_assert(offsetof(PipeBody, name) == 0x48);

// ---- Device-control block notice --------------------------------------------

// ASYNC_DEVICE_CONTROL_BLOCKED.
struct DeviceControlBlockedBody {
  BodyHead head;                        // 0x00
  uint32_t code;                        // 0x10 (13)
  uint32_t subcode;                     // 0x14 (2)
  char16_t file_name[kPathFieldChars];  // 0x18
  uint8_t tail[kBodySize - 0x818];      // 0x818
};
static_assert(sizeof(DeviceControlBlockedBody) == kBodySize);
static_assert(offsetof(DeviceControlBlockedBody, file_name) == 0x18);

// ---- Boot-sector write ------------------------------------------------------

inline constexpr uint32_t kMbrSampleBytes = 512;

// SYNC_MBR_CHANGE.
struct MbrChangeBody {
  BodyHead head;                    // 0x00
  uint32_t process_id;              // 0x10
  uint32_t thread_id;               // 0x14
  uint32_t session_id;              // 0x18
  uint32_t pad1c;                   // 0x1c
  uint64_t byte_offset;             // 0x20
  uint32_t length;                  // 0x28
  uint32_t sample_size;             // 0x2c (512)
  uint8_t sample[kMbrSampleBytes];  // 0x30
  uint8_t tail[kBodySize - 0x230];  // 0x230
};
static_assert(sizeof(MbrChangeBody) == kBodySize);
static_assert(offsetof(MbrChangeBody, byte_offset) == 0x20);
static_assert(offsetof(MbrChangeBody, length) == 0x28);
static_assert(offsetof(MbrChangeBody, sample_size) == 0x2c);
static_assert(offsetof(MbrChangeBody, sample) == 0x30);

// ---- Dump completions (no time stamp) ---------------------------------------

// ASYNC_RAW_MEMORY_DUMP_COMPLETED.
struct RawMemoryDumpCompletedBody {
  BodyHead head;                   // 0x00
  uint64_t request_cookie;         // 0x10
  int32_t status;                  // 0x18
  uint32_t pad1c;                  // 0x1c
  uint64_t total_bytes;            // 0x20
  uint64_t bytes_written;          // 0x28
  uint8_t tail[kBodySize - 0x30];  // 0x30
};
static_assert(sizeof(RawMemoryDumpCompletedBody) == kBodySize);
static_assert(offsetof(RawMemoryDumpCompletedBody, status) == 0x18);
static_assert(offsetof(RawMemoryDumpCompletedBody, total_bytes) == 0x20);
static_assert(offsetof(RawMemoryDumpCompletedBody, bytes_written) == 0x28);

// ASYNC_KERNEL_LIVE_DUMP_COMPLETED.
struct KernelLiveDumpCompletedBody {
  BodyHead head;                   // 0x00
  uint64_t request_cookie;         // 0x10
  int32_t status;                  // 0x18
  uint32_t included_user_pages;    // 0x1c
  uint8_t tail[kBodySize - 0x20];  // 0x20
};
static_assert(sizeof(KernelLiveDumpCompletedBody) == kBodySize);
static_assert(offsetof(KernelLiveDumpCompletedBody, included_user_pages) == 0x1c);

// ---- Network bodies ---------------------------------------------------------

inline constexpr uint32_t kHttpHeadBytes = 2399;

// ASYNC_NETWORK.
struct NetworkBody {
  BodyHead head;                              // 0x00
  uint32_t is_ipv6;                           // 0x10
  uint32_t event_kind;                        // 0x14: 1 established, 2 ended, 4 HTTP
  uint32_t process_id;                        // 0x18
  uint32_t protocol;                          // 0x1c: 1 ICMP, 2 ICMPv6, 3 UDP, 4 TCP
  uint32_t direction;                         // 0x20: 1 inbound, 2 outbound
  uint16_t local_port;                        // 0x24 (host order)
  uint16_t remote_port;                       // 0x26
  uint8_t local_address[16];                  // 0x28
  uint8_t remote_address[16];                 // 0x38
  uint64_t bytes_sent;                        // 0x48
  uint64_t bytes_received;                    // 0x50
  uint64_t reserved;                          // 0x58
  char16_t image_path[kShortPathFieldChars];  // 0x60
  uint32_t image_path_truncated;              // 0x268
  uint32_t http_header_length;                // 0x26c
  uint32_t http_copied_length;                // 0x270
  uint8_t http_head[kHttpHeadBytes];          // 0x274
  uint8_t padbd3;                             // 0xbd3
  uint32_t image_path_truncated_copy;         // 0xbd4
  uint32_t image_path_full_length;            // 0xbd8
  uint32_t padbdc;                            // 0xbdc
  uint64_t image_path_key;                    // 0xbe0
  uint8_t tail[kBodySize - 0xbe8];            // 0xbe8
};
static_assert(sizeof(NetworkBody) == kBodySize);
static_assert(offsetof(NetworkBody, local_port) == 36);
static_assert(offsetof(NetworkBody, local_address) == 40);
static_assert(offsetof(NetworkBody, remote_address) == 56);
static_assert(offsetof(NetworkBody, bytes_sent) == 72);
static_assert(offsetof(NetworkBody, reserved) == 88);
static_assert(offsetof(NetworkBody, image_path) == 96);
static_assert(offsetof(NetworkBody, image_path_truncated) == 616);
static_assert(offsetof(NetworkBody, http_copied_length) == 624);
static_assert(offsetof(NetworkBody, http_head) == 628);
static_assert(offsetof(NetworkBody, image_path_truncated_copy) == 3028);
static_assert(offsetof(NetworkBody, image_path_full_length) == 3032);
static_assert(offsetof(NetworkBody, image_path_key) == 3040);

inline constexpr uint32_t kMaxTcpQueryRecords = 150;

// ASYNC_TCP_CONNECTIONS_QUERY_REQUEST.
struct TcpConnectionsQueryBody {
  BodyHead head;                                     // 0x00
  uint32_t count;                                    // 0x10 (1..150)
  TcpConnectionRecord records[kMaxTcpQueryRecords];  // 0x14
  uint8_t tail[kBodySize - 20 - 40 * kMaxTcpQueryRecords];
};
static_assert(sizeof(TcpConnectionsQueryBody) == kBodySize);
static_assert(offsetof(TcpConnectionsQueryBody, records) == 20);

// ---- Connection context ---------------------------------------------------

struct PortConnectContext {
  uint32_t ProcessEvents;         // 0
  uint32_t SyncImageLoadEvents;   // 4
  uint32_t unused8;               // 8
  uint32_t FileEventsMode;        // 12
  uint32_t FileAccessEvents;      // 16
  uint32_t RegistryEvents;        // 20
  uint32_t RegistryAccessEvents;  // 24
  uint32_t VolumeDeviceEvents;    // 28
  uint32_t ProcessHandleEvents;   // 32
  uint32_t unused36;              // 36
  uint8_t NetworkEvents;          // 40
  uint8_t pad41[19];              // 41..59
  uint32_t IsolationEnabled;      // 60
  uint32_t FileOpenEvents;        // 64
  uint32_t FileSizeLimit;         // 68
  uint32_t MbrChangeEvents;       // 72
  uint32_t NetworkOptions;        // 76
  uint32_t DeviceControlMode;     // 80
};
static_assert(sizeof(PortConnectContext) == 84);
static_assert(offsetof(PortConnectContext, NetworkEvents) == 40);
static_assert(offsetof(PortConnectContext, IsolationEnabled) == 60);
static_assert(offsetof(PortConnectContext, FileSizeLimit) == 68);
static_assert(offsetof(PortConnectContext, DeviceControlMode) == 80);

inline constexpr uint32_t kMaxFileSizeLimit = 157286400;

// ---- Port commands ----------------------------------------------------------

// The head of a command; the payload follows it.
struct KernelCommandHeader {
  uint32_t header_word;  // kCommandHeaderWord
  uint32_t code;         // KernelCommandCode
  uint32_t payload_length;
};
static_assert(sizeof(KernelCommandHeader) == 12);
// The header word every command starts with.
inline constexpr uint32_t kCommandHeaderWord = 1;
inline constexpr uint32_t kCommandPayloadOffset = 12;
inline constexpr uint32_t kMinCommandSize = 16;

// One record of the volume list answer (command 0x32).
struct VolumeRecord {
  char16_t dos_name[260];               // 0
  char16_t real_device_name[260];       // 520
  char16_t vendor_id[260];              // 1040
  char16_t product_id[260];             // 1560
  char16_t serial_number[260];          // 2080
  uint32_t storage_bus_type;            // 2600
  uint32_t file_system_type;            // 2604
  uint32_t device_information_present;  // 2608
  uint32_t volume_device_type;          // 2612
  uint32_t volume_writable;             // 2616
  uint32_t external_bus;                // 2620
};
static_assert(sizeof(VolumeRecord) == 2624);
static_assert(offsetof(VolumeRecord, storage_bus_type) == 2600);

// The long-name answer written over the payload of command 0x37.
struct NameByHashAnswer {
  uint64_t key;
  uint16_t flags;
  uint16_t byte_length;
  // the name follows
};
static_assert(sizeof(NameByHashAnswer) == 12);
// NameByHashAnswer::flags once the name was found.
inline constexpr uint16_t kNameByHashFound = 1;
// The payload of command 0x37: room for the answer and the longest name.
inline constexpr uint32_t kNameByHashPayloadSize = 65552;

// The head of command 0x32's payload: the number of VolumeRecords the
// caller has room for; the answer writes the number of volumes over it and
// the records after it.
struct VolumeListHead {
  uint32_t count;
};
static_assert(sizeof(VolumeListHead) == 4);
inline constexpr uint32_t kVolumeListPayloadSize = sizeof(VolumeListHead) + sizeof(VolumeRecord);
inline constexpr uint32_t kVolumeListMinRecords = 26;
inline constexpr uint32_t kVolumeListMaxRecords = 130;

// The head of command 0x4b's payload: `count` TcpConnectionRecords of
// closed connections follow.
struct ClosedConnectionsHead {
  uint32_t count;  // 1..kMaxTcpQueryRecords
};
static_assert(sizeof(ClosedConnectionsHead) == 4);
inline constexpr uint32_t kClosedConnectionsPayloadSize =
    sizeof(ClosedConnectionsHead) + sizeof(TcpConnectionRecord);

// The payload of command 0x3f: an image the driver knows, whose loads it
// stops reporting while the file keeps that last-write time (its name,
// `name_bytes` of UTF-16 without terminator, follows the record), or with
// kKnownImageClear the end of every known image.
struct KnownImageCommand {
  uint32_t flags;
  uint32_t unused4;
  uint64_t last_write_time;
  uint16_t name_bytes;
};
static_assert(sizeof(KnownImageCommand) == 18);
static_assert(offsetof(KnownImageCommand, last_write_time) == 8);
static_assert(offsetof(KnownImageCommand, name_bytes) == 16);
inline constexpr uint32_t kKnownImageClear = 0x1;

// One record of the wildcard name lists of commands 0x29 (files) and 0x2a
// (registry keys): the pattern's UTF-16 text (`pattern_bytes`) follows;
// `next` is the distance to the next record (0: the last one). value_a and
// value_b are the record's 16-byte key, reported back with every access
// that matches.
struct PatternRecord {
  uint32_t next;
  uint64_t value_a;
  uint64_t value_b;
  uint16_t pattern_bytes;
};
static_assert(sizeof(PatternRecord) == 22);
static_assert(offsetof(PatternRecord, value_b) == 12);
static_assert(offsetof(PatternRecord, pattern_bytes) == 20);
// The least a record occupies: its head and one character.
inline constexpr uint32_t kMinPatternRecordBytes = sizeof(PatternRecord) + 2;
// The service ends each pattern with this many zero bytes, inside the
// record (`next` counts them, `pattern_bytes` does not).
inline constexpr uint32_t kNamePatternTerminatorBytes = 2;

// One entry of the isolation allow list of command 0x23: an address and
// mask, or (non-zero) a process allowed everything.
struct IsolationAllowEntry {
  uint32_t address;  // host order
  uint32_t mask;
  uint64_t process_id;
};
static_assert(sizeof(IsolationAllowEntry) == 16);

// The payload of command 0x38 (at least this long), kept by the driver as
// its four words: the modified-page and code-block thresholds of a
// capture, its time budget in microseconds, and the flags (the bodies that
// carry call stacks, and how frames are probed and resolved).
struct CallStackConfigCommand {
  uint32_t words[4];
};
static_assert(sizeof(CallStackConfigCommand) == 16);
inline constexpr uint32_t kCallStackModifiedThresholdWord = 0;
inline constexpr uint32_t kCallStackCodeThresholdWord = 1;
inline constexpr uint32_t kCallStackBudgetWord = 2;
inline constexpr uint32_t kCallStackFlagsWord = 3;
// The bits of words[kCallStackFlagsWord]: the message bodies that carry a
// call-stack record, the probes of a thread's debug and control context,
// leaving out hot-patch extension pages, and resolving module paths when
// a message is sent rather than when the stack is captured.
inline constexpr uint32_t kStackInProcessBodies = 0x1;
inline constexpr uint32_t kStackInImageBodies = 0x2;
inline constexpr uint32_t kStackInFileBodies = 0x4;
inline constexpr uint32_t kStackInRegistryBodies = 0x8;
inline constexpr uint32_t kProbeDebugContext = 0x20;
inline constexpr uint32_t kProbeControlContext = 0x40;
inline constexpr uint32_t kStackExcludeHotpatchPages = 0x80;
inline constexpr uint32_t kResolvePathsAtSend = 0x100;

// The payload of command 0x28: the report switches of one process (the
// process trust bits, kReplyNoFileReports and its neighbours), named by a
// handle of it.
struct ProcessTrustPayload {
  uint64_t process_handle;  // 0
  uint32_t flags;           // 8
  uint32_t zero;            // 12
};
static_assert(sizeof(ProcessTrustPayload) == 16);
static_assert(offsetof(ProcessTrustPayload, flags) == 8);

// The payload of command 0x40, laid out as the process trust payload: the
// registry reports of the process behind the handle are muted when flags
// has kMuteRegistryEventsOn (nothing unmutes them). The service sends it in
// a buffer of kMuteRegistryEventsCommandSize bytes, zero after the payload.
using MuteRegistryEventsPayload = ProcessTrustPayload;
inline constexpr uint32_t kMuteRegistryEventsOn = 0x1;
inline constexpr uint32_t kMuteRegistryEventsCommandSize = 32;
static_assert(kMuteRegistryEventsCommandSize >=
              sizeof(KernelCommandHeader) + sizeof(MuteRegistryEventsPayload));

// The payloads of the dump commands: 0x52 (raw memory) and 0x53 (live
// kernel dump, with its options).
struct RawMemoryDumpRequest {
  uint64_t cookie;
  uint64_t file_handle;
  uint64_t cancel_event_handle;
};
static_assert(sizeof(RawMemoryDumpRequest) == 24);
struct KernelLiveDumpRequest {
  uint64_t cookie;
  uint64_t file_handle;
  uint64_t cancel_event_handle;
  uint32_t compress_pages;
  uint32_t include_user_pages;
  uint32_t fall_back;
  int32_t previous_attempt;  // the status of the last attempt
  uint32_t wait_ms;
  uint32_t unused44;
};
static_assert(sizeof(KernelLiveDumpRequest) == 48);
static_assert(offsetof(KernelLiveDumpRequest, compress_pages) == 24);
static_assert(offsetof(KernelLiveDumpRequest, wait_ms) == 40);

// ---- File-cache attribute (commands 0x30 and 0x31) --------------------------

// The value of the file-cache attribute the driver keeps on a file for the
// service; `signer_count` FileCacheSigners follow. Members whose bit is
// clear in `flags` are zero.
inline constexpr uint32_t kFileCacheVersion = 3;
inline constexpr uint32_t kFileCacheMaxSigners = 32;
inline constexpr uint32_t kFileCacheSignerNameChars = 128;
struct FileCacheSigner {
  uint32_t status;
  char16_t name[kFileCacheSignerNameChars];  // zero-padded
  uint8_t thumbprint[32];
};
static_assert(sizeof(FileCacheSigner) == 292);
static_assert(offsetof(FileCacheSigner, thumbprint) == 260);
struct FileCacheValue {
  uint32_t version;  // kFileCacheVersion
  uint32_t flags;    // kFileCache* bits
  uint8_t md5[16];
  uint8_t sha1[20];
  uint8_t sha256[32];
  uint8_t catalog_sha1[20];
  uint8_t catalog_sha256[32];
  uint16_t signer_count;  // at most kFileCacheMaxSigners
  uint16_t zero130;
};
static_assert(sizeof(FileCacheValue) == 132);
static_assert(offsetof(FileCacheValue, md5) == 8);
static_assert(offsetof(FileCacheValue, sha1) == 24);
static_assert(offsetof(FileCacheValue, sha256) == 44);
static_assert(offsetof(FileCacheValue, catalog_sha1) == 76);
static_assert(offsetof(FileCacheValue, catalog_sha256) == 96);
static_assert(offsetof(FileCacheValue, signer_count) == 128);
// FileCacheValue::flags.
inline constexpr uint32_t kFileCacheProtectedWriter = 0x1;
inline constexpr uint32_t kFileCacheMd5 = 0x2;
inline constexpr uint32_t kFileCacheSha1 = 0x4;
inline constexpr uint32_t kFileCacheSha256 = 0x8;
inline constexpr uint32_t kFileCacheCatalogSha1 = 0x10;
inline constexpr uint32_t kFileCacheCatalogSha256 = 0x20;
inline constexpr uint32_t kFileCacheSigners = 0x40;
inline constexpr uint32_t kFileCacheMembers = 0x7e;
// The payload of both commands: the file's handle, then the value (the
// members to add; in the read command only the version is read, and the
// stored value is written after the handle).
struct FileCacheRequest {
  uint64_t file_handle;
  FileCacheValue value;
};
static_assert(sizeof(FileCacheRequest) == 140);
inline constexpr uint32_t kFileCacheRequestMin = sizeof(FileCacheRequest) + 4;
// The read command's payload: room for every signer.
inline constexpr uint32_t kFileCacheRequestMax = 9488;
static_assert(kFileCacheRequestMax ==
              kFileCacheRequestMin + kFileCacheMaxSigners * sizeof(FileCacheSigner));

// ---- Control device ---------------------------------------------------------

enum DriverIoctl : uint32_t {
  IOCTL_TALLMARSH_AUTHENTICATE_START = 0xD2D28040,
  IOCTL_TALLMARSH_AUTHENTICATE_COMPLETE = 0xD2D28044,
  IOCTL_TALLMARSH_PROCESS_FLAGS = 0x222008,
  IOCTL_TALLMARSH_SEND_STATISTICS = 0x222018,
};
constexpr uint32_t CtlCode(uint32_t device, uint32_t function, uint32_t method, uint32_t access) {
  return (device << 16) | (access << 14) | (function << 2) | method;
}
static_assert(CtlCode(0xD2D2, 0x10, 0, 2) == IOCTL_TALLMARSH_AUTHENTICATE_START);
static_assert(CtlCode(0xD2D2, 0x11, 0, 2) == IOCTL_TALLMARSH_AUTHENTICATE_COMPLETE);
static_assert(CtlCode(0x22, 0x802, 0, 0) == IOCTL_TALLMARSH_PROCESS_FLAGS);
static_assert(CtlCode(0x22, 0x806, 0, 0) == IOCTL_TALLMARSH_SEND_STATISTICS);

// Start request and reply, and the complete request (65 bytes each).
struct AuthBuffer {
  uint8_t nonce[32];  // client nonce in, driver nonce out; unread in complete
  uint8_t proof[32];  // zero in, server proof out; client proof in complete
  uint8_t flag;       // not written by the driver
};
static_assert(sizeof(AuthBuffer) == 65);
static_assert(offsetof(AuthBuffer, proof) == 32);

struct ProcessFlagsRequest {
  uint32_t command;  // 2..7
  uint16_t count;
  uint16_t unused;
  // count u32 process ids follow
};
static_assert(sizeof(ProcessFlagsRequest) == 8);
// ProcessFlagsRequest::command: set or clear the protected-agent flag, or
// the credential-target flag, of the listed processes (3 with no process:
// of every process); 4 and 5 change nothing.
enum ProcessFlagsCommand : uint32_t {
  kProcessFlagsProtect = 2,
  kProcessFlagsUnprotect = 3,
  kProcessFlagsNoop4 = 4,
  kProcessFlagsNoop5 = 5,
  kProcessFlagsCredentialTarget = 6,
  kProcessFlagsClearCredentialTarget = 7,
};

struct SendStatistics {
  uint64_t last_drop_time;
  uint64_t dropped_count;
  uint32_t pending_count;
  uint32_t not_written;
};
static_assert(sizeof(SendStatistics) == 24);

// The shared handshake secret: the constant hashed into every proof and the
// mask laid over every digest. The install writes both, as REG_BINARY
// values of 32 bytes, under the driver's key for the driver and the
// service alike; these are the values used when none is written.
inline constexpr char16_t kHandshakeKeyPath[] =
    u"\\Registry\\Machine\\Software\\Tarnvik\\Vodazere\\Driver";
inline constexpr char16_t kHandshakeConstantValue[] = u"HandshakeConstant";
inline constexpr char16_t kHandshakeMaskValue[] = u"HandshakeMask";
inline constexpr uint8_t kDefaultHandshakeConstant[32] = {
    0x5e, 0x1b, 0xa7, 0x33, 0xc4, 0x90, 0x0d, 0x6f, 0x21, 0xe8, 0x7a, 0x4c, 0xb5, 0x02, 0x9e, 0x71,
    0x3d, 0xf6, 0x58, 0x8b, 0x14, 0xc9, 0x67, 0xa0, 0x2f, 0xd3, 0x46, 0x95, 0x0a, 0xbe, 0x7c, 0xe2};
inline constexpr uint8_t kDefaultHandshakeMask[32] = {
    0x93, 0x4e, 0x07, 0xd8, 0x6a, 0x25, 0xf1, 0xbc, 0x38, 0x82, 0x5d, 0x19, 0xe4, 0x70, 0xab, 0x06,
    0xcf, 0x31, 0x9a, 0x64, 0x0b, 0xd7, 0x42, 0xe9, 0x75, 0x1c, 0xb8, 0x53, 0xfe, 0x27, 0x8d, 0x60};
// Direction values hashed in front of the nonces.
inline constexpr uint32_t kClientProofDirection = 0;
inline constexpr uint32_t kServerProofDirection = 1;

#pragma pack(pop)

}  // namespace wire
