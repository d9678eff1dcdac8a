// What the driver's memory dumps stand on: the machine's physical memory
// (ranges backed by a file a test or the host names, with pages that cannot
// be copied), file and event objects referenced by handle from a process's
// handle table or by kernel handles (and process objects by a caller's
// handle, as the process commands need), writes to a file object through its
// filter instance (non-cached only at sector-aligned offsets and lengths),
// and the system debug control service that writes a live kernel dump.
// Thread-safe: every state is guarded by its own lock; a file object's
// writes are serialised by it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_status.h"
#include "Kernel/KernelEmu/kernel_sync.h"

namespace kernelemu {

// ---- Physical memory -------------------------------------------------------

struct PhysicalRange {
  uint64_t base = 0;
  uint64_t size = 0;
};
// The machine's physical memory: `ranges` of the file `backing_path`, whose
// byte at offset A is the byte at physical address A; the pages listed in
// `unreadable_pages` cannot be copied. False (and no memory) when the file
// cannot be opened.
bool SetPhysicalMemory(std::string backing_path, std::vector<PhysicalRange> ranges,
                       std::vector<uint64_t> unreadable_pages = {});
void ClearPhysicalMemory();
// Called before every copy with its physical address: a control that
// tests drive to act at a point of a dump.
void SetPhysicalCopyHook(std::function<void(uint64_t address)> hook);

std::vector<PhysicalRange> MmGetPhysicalMemoryRanges();
// Copies up to `length` physical bytes; `*copied` gets how many were
// copied before the first page that cannot be, or the end of memory.
// STATUS_SUCCESS only when all were.
NTSTATUS MmCopyMemory(void* target, uint64_t physical_address, size_t length, size_t* copied);

// ---- Objects and handles -------------------------------------------------------

inline constexpr uint32_t EVENT_MODIFY_STATE = 0x0002;
inline constexpr uint32_t SYNCHRONIZE = 0x00100000;
enum class AccessMode { kKernel, kUser };

// Files opened by handle for writing are the filter layer's FileObject
// (kernel_filter.h) with a Linux file behind them.
struct EventObject {
  EventObject() = default;
  ~EventObject();
  EventObject(const EventObject&) = delete;
  EventObject& operator=(const EventObject&) = delete;
  KernelEvent event;
  // An event of a user process named by its descriptor, which polls
  // readable while that event is signalled (owned; -1 none).
  int linked_fd = -1;
};
// True when the event is set; a linked descriptor that reads signalled sets
// it first.
bool EventIsSet(EventObject& event);

// A handle in the table of `process_id` (0: kernel handles) to a file
// opened for writing, or 0 when it cannot be opened.
uint64_t OpenFileHandle(uint64_t process_id, const std::string& linux_path, uint32_t access,
                        uint32_t sector_size);
uint64_t CreateEventHandle(uint64_t process_id, uint32_t access);
// Sets the event behind a handle of the process.
NTSTATUS SetEventByHandle(uint64_t process_id, uint64_t handle);
// Closes a handle; closing the last handle of a file object runs its
// cleanup (later writes fail with STATUS_FILE_CLOSED).
NTSTATUS CloseHandleOf(uint64_t process_id, uint64_t handle);
// The object behind a handle of the calling process (user mode) or of the
// kernel: STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH or
// STATUS_ACCESS_DENIED. A calling process that has no handles in the
// tables above names its own descriptors (copied with pidfd_getfd): a
// regular file opened for writing, or an eventfd that is readable while its
// event is signalled.
NTSTATUS ObReferenceFileByHandle(uint64_t handle, uint32_t access, AccessMode mode,
                                 std::shared_ptr<FileObject>* file);
NTSTATUS ObReferenceEventByHandle(uint64_t handle, uint32_t access, AccessMode mode,
                                  std::shared_ptr<EventObject>* event);
inline constexpr uint32_t PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
// The process behind a user caller's process handle: its descriptor of a
// pidfd (copied with pidfd_getfd), whose process is the one the pid in its
// descriptor information names while it runs. The facts are those a lookup
// of that pid gives (so the creation time is the one the driver's process
// table keeps), read while the process still held the pid. The kernel keeps
// no process handles: STATUS_INVALID_HANDLE for a kernel handle or a
// descriptor the caller does not have, STATUS_OBJECT_TYPE_MISMATCH for one
// that is no pidfd, STATUS_PROCESS_IS_TERMINATING once the process has gone
// (a pid of -1 or 0 there), or the lookup's failure. Every pidfd grants
// limited query access, the most a process command asks for.
NTSTATUS ObReferenceProcessByHandle(uint64_t handle, uint32_t access, AccessMode mode,
                                    ProcessObject* process);
// Kernel handles to objects.
NTSTATUS ObOpenFileByPointer(const std::shared_ptr<FileObject>& file, uint32_t access,
                             uint64_t* handle);
NTSTATUS ZwCreateEvent(uint64_t* handle, std::shared_ptr<EventObject>* event);
NTSTATUS ZwClose(uint64_t handle);
// Handles open in the table of a process (0: the kernel's).
size_t OpenHandleCount(uint64_t process_id);
void ResetHandles();

// ---- Writes through the filter instance ---------------------------------------

// The sector size of the disk the file lies on (0 when unknown).
uint32_t FltGetDiskSectorSize(const FileObject& file);
// Writes at `offset`; a non-cached write needs a sector-aligned offset and
// length (else STATUS_INVALID_PARAMETER). `*written` gets the bytes written.
NTSTATUS FltWriteFile(FileObject& file, uint64_t offset, const void* data, uint32_t length,
                      bool non_cached, uint32_t* written);
// Makes the write that starts at `offset` of any file fail with `status`,
// or write only half its bytes when `status` is STATUS_PARTIAL_COPY.
void InjectWriteFault(uint64_t offset, NTSTATUS status);
void ClearWriteFaults();

// ---- Live kernel dumps ---------------------------------------------------------

inline constexpr uint32_t kLiveDumpCompressPages = 0x1;
inline constexpr uint32_t kLiveDumpIncludeUserPages = 0x2;
struct LiveDumpControl {
  uint32_t version = 1;
  uint64_t file_handle = 0;    // kernel handle, write access
  uint64_t cancel_handle = 0;  // kernel handle of an event; 0 none
  uint32_t flags = 0;
};
// The system debug control service's live kernel dump: writes the physical
// memory to the file page by page, ending with STATUS_CANCELLED when the
// cancel event is set; STATUS_NOT_SUPPORTED for user-space pages on a
// system that cannot add them.
NTSTATUS ZwSystemDebugControlLiveDump(const LiveDumpControl& control);
// A control that tests drive (supported unless a test says not).
void SetLiveDumpUserPagesSupported(bool supported);
// The flags of every live dump call, in order (tests).
std::vector<uint32_t> LiveDumpCalls();
void ResetLiveDumps();

}  // namespace kernelemu
