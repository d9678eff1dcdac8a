// Following the handles that may change a file: the extension classes, the
// content check, the stream and stream-handle contexts, and the open path
// (create pre- and post-operation) with the watched-open reports. What
// happens after the open (writes, renames, close-time reports) is in
// file_changes.h.
// Thread-safe: a stream context is shared by every handle of its stream
// (state and flags atomic, writer and verdict stamp under its spin lock);
// a handle context belongs to one handle (its own push lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/KernelEmu/kernel_sync.h"
#include "Kernel/WinDriver/files/minifilter.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using kernelemu::NTSTATUS;

inline constexpr uint32_t kCreateContextTag = kernelemu::PoolTag("QZD9");

// Extension classes.
inline constexpr uint32_t kClassAny = 0x1;
inline constexpr uint32_t kClassExecutable = 0x2;
inline constexpr uint32_t kClassDocument = 0x4;
inline constexpr uint32_t kClassActiveContent = 0x8;
inline constexpr uint32_t kClassWatchedOpen = 16;
// The classes of a file's extension (without the dot; case-insensitive).
uint32_t ExtensionClasses(std::u16string_view extension);

// Report flags.
inline constexpr uint8_t kReportOplock = 0x20;
inline constexpr uint8_t kReportCheckFailed = 0x40;

// Handle flags.
inline constexpr uint32_t kHandleDeleteOnClose = 1u << 0;
inline constexpr uint32_t kHandleCreated = 1u << 1;
inline constexpr uint32_t kHandleExclusive = 1u << 2;
inline constexpr uint32_t kHandleCheckDue = 1u << 3;
inline constexpr uint32_t kHandleOverwritten = 1u << 4;
inline constexpr uint32_t kHandleOplock = 1u << 5;
inline constexpr uint32_t kHandleCheckFailed = 1u << 6;
// The deletion of this delete-on-close handle reached the service at open.
inline constexpr uint32_t kHandleDeletionReported = 1u << 7;

// Handle states.
inline constexpr uint32_t kHandleOpen = 0;
inline constexpr uint32_t kHandleReported = 2;
inline constexpr uint32_t kHandleRenamed = 3;

// Stream states and flags.
inline constexpr uint32_t kStreamClean = 0;
inline constexpr uint32_t kStreamModified = 1;
inline constexpr uint32_t kStreamReported = 2;
inline constexpr uint32_t kStreamCreated = 1u << 0;
inline constexpr uint32_t kStreamOverwritten = 1u << 1;
inline constexpr uint32_t kStreamTracked = 1u << 2;

inline constexpr uint32_t kWriteIntent = 0x10006;  // FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE

// A spin lock small enough for the stream context.
class StreamSpinLock {
 public:
  void lock() {
    while (flag_.exchange(true, std::memory_order_acquire)) {
    }
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

struct FileStreamContext {
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> stream_flags;
  std::atomic<uint32_t> extension_class;
  StreamSpinLock lock;
  // Under `lock`:
  uint64_t verdict_stamp;
  uint64_t last_writer;
  uint64_t last_writer_record;  // the writer's table entry (its creation time); 0 none
  uint64_t creator_process_id;
  uint64_t creator_create_time;
};
static_assert(sizeof(FileStreamContext) <= 64);

struct FileHandleContext {
  kernelemu::FileNameInformation* name;
  uint64_t opener_process_id;
  uint64_t opener_thread_id;
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> flags;
  uint32_t desired_access;
  uint32_t share_access;
  uint32_t create_options;  // low 24 bits
  uint32_t create_disposition;
  uint32_t file_attributes;
  uint32_t create_result;
  uint8_t report_flags;
  kernelemu::PushLock* lock;  // made at allocation, deleted by the cleanup
  uint8_t user_sid[wire::kSidFieldBytes];
  wire::TokenUniqueId token_id;
  wire::CallStackRecord call_stack;
};

// What the create pre-operation hands to its post-operation.
struct CreateCheckContext {
  kernelemu::FileNameInformation* name;
  uint32_t extension_class;
  uint8_t load_check_candidate;
  uint8_t exclusive_open;
  uint8_t reported_at_open;
  uint8_t write_intent;
  uint8_t watched_read_open;
  uint8_t report_flags;
  uint8_t user_sid[wire::kSidFieldBytes];
  wire::TokenUniqueId token_id;
  wire::CallStackRecord call_stack;
};

// New zeroed contexts (counted live until their cleanup); null when the
// pool is exhausted. A new handle context has its push lock.
FileHandleContext* NewHandleContext();
FileStreamContext* NewStreamContext();
void HandleContextCleanup(void* context, kernelemu::ContextType type);
void StreamContextCleanup(void* context, kernelemu::ContextType type);
// Live context counts.
uint64_t LiveHandleContexts();
uint64_t LiveStreamContexts();

// The content check: opens the file below the filter and reads its first
// two bytes when its size is above 1 and not above `FileSizeLimit`.
// `*size` gets the end of file (0 when not learnt), `*executable` whether
// the bytes are "MZ" or "X5". STATUS_NOT_SUPPORTED for network names.
NTSTATUS IsExecutableContent(kernelemu::Instance* instance, std::u16string_view name,
                             bool reparse_point, uint64_t* size, bool* executable);

// Marks the stream modified by `process_id` (0 marks nothing): stores the
// writer and clears the verdict stamp; the state becomes modified when the
// writer changed, or always with `force`.
void MarkStreamModified(FileStreamContext* stream, uint64_t process_id, bool force);

// Whether the driver leaves the process's file activity alone (the agent,
// or a process with the no-file-reports flag).
bool FileReportsMuted(uint64_t process_id);
// Whether any file facility is on (the create path's first test).
bool FileFacilitiesOn();
bool DriverUnloading();

// What the create path counted since start.
struct FileOpenCounters {
  uint64_t prefetcher_opens = 0;        // passed through, not examined
  uint64_t signed_skips = 0;            // execute opens vouched for by the signing level
  uint64_t rejected_low_integrity = 0;  // execute opens of a requestor below medium
  uint64_t rejected_protected = 0;      // execute opens of a protected requestor
};
FileOpenCounters ReadFileOpenCounters();

kernelemu::PreopStatus CreatePreOperation(kernelemu::CallbackData* data,
                                          const kernelemu::RelatedObjects* objects,
                                          void** completion_context);
kernelemu::PostopStatus CreatePostOperation(kernelemu::CallbackData* data,
                                            const kernelemu::RelatedObjects* objects,
                                            void* completion_context, uint32_t flags);

// Named-pipe and mailslot creates: reported (ASYNC_PIPE) with their
// status, succeeded or not, while `PipeEvents` is on.
inline constexpr uint32_t kPipeContextTag = kernelemu::PoolTag("QZDA");
kernelemu::PreopStatus PipeCreatePreOperation(kernelemu::CallbackData* data,
                                              const kernelemu::RelatedObjects* objects,
                                              void** completion_context);
kernelemu::PostopStatus PipeCreatePostOperation(kernelemu::CallbackData* data,
                                                const kernelemu::RelatedObjects* objects,
                                                void* completion_context, uint32_t flags);

}  // namespace windriver
