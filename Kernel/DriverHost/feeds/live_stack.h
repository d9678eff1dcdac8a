// The user side of a live thread held in a system call, for the callbacks
// the host raises while the thread waits (an exec held in its permission
// event): the memory regions its return addresses lie in, from
// /proc/<pid>/maps (asked one address at a time through winemu's map
// query, memory/map_query.h), and a sample of those return addresses, read
// with process_vm_readv.
//
// Linux offers no unwind of another process's stack, and its libraries
// are mostly built without frame pointers, so the sample is a scan and
// not a walk: the program counter at the call first, then each stack word
// from the stack pointer up (at most kMaxScannedStackBytes, and never past
// the stack's own mapping) that points into executable file-backed memory
// just after a call instruction (E8 rel32, or FF /2 through a register or
// memory). A scanned word can be a return address an earlier call left on
// the stack: the frames are return addresses the stack holds, innermost
// first, not a verified chain.
//
// Linux maps images at page boundaries, and the driver's frames keep an
// allocation base's upper 48 bits with an offset from it, as Windows'
// 64 KiB allocation granularity allows. So a region's allocation base is
// given as the start of its file's first mapping (private memory: its own
// start) rounded down to 64 KiB: every frame then stands for its exact
// address, and its offset counts from that rounded base.
//
// Callers: the driver host's exec feed decision, on the reader thread that
// holds the exec, and its handle-open feed, on its drain thread. Thread-safety: no shared
// state but the device path cache and the code verdicts' cache, which are locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Kernel/DriverHost/feeds/proc_reader.h"
#include "Kernel/KernelEmu/kernel_thread_context.h"

namespace driverhost {

inline constexpr size_t kMaxScannedStackBytes = 64 * 1024;
inline constexpr size_t kMaxLiveFrames = 64;
// The wire's allocation granularity.
inline constexpr uint64_t kAllocationGranularity = 64 * 1024;

// The regions of a maps file's text, in address order (file mappings
// named by their NT device paths).
std::vector<kernelemu::MemoryRegion> ParseMemoryRegions(std::string_view maps);
// The regions of a live process; empty when its maps cannot be read.
std::vector<kernelemu::MemoryRegion> LiveMemoryRegions(int pid);

// Whether the `count` bytes that end right before a return address end
// with a call instruction.
bool EndsWithCall(const uint8_t* bytes, size_t count);

// The return addresses of a thread stopped with `stack_pointer` and
// `program_counter`, innermost first (the program counter first, when it
// lies in executable memory), at most `max_frames`.
std::vector<uint64_t> ScanReturnAddresses(const ProcMemory& memory,
                                          const std::vector<kernelemu::MemoryRegion>& regions,
                                          uint64_t stack_pointer, uint64_t program_counter,
                                          size_t max_frames = kMaxLiveFrames);

// How a live context learns the process's regions: by asking the map
// about the addresses the scan meets (the regions given are those the
// frames lie in), or from the whole map's text (all regions). Asking falls
// back to the text where the kernel has no such query.
enum class MapReading { kQueries, kText };

// The context of a thread of `pid` waiting in a system call with those
// registers: the regions of its process and the scanned frames. Null when
// the map cannot be read or the registers are unknown (0).
std::shared_ptr<kernelemu::UserThreadContext> LiveUserContext(
    int pid, uint64_t stack_pointer, uint64_t program_counter,
    MapReading reading = MapReading::kQueries);
// The context of a thread of `pid` as it entered a call it has since left:
// the registers and the stack bytes copied then (the handle-open feed's).
std::shared_ptr<kernelemu::UserThreadContext> LiveUserContextOfStack(
    int pid, uint64_t stack_pointer, uint64_t program_counter, const std::vector<uint8_t>& stack,
    MapReading reading = MapReading::kQueries);

// The context of a thread of `pid` waiting in a system call with those
// registers, whose stack's top was copied as it entered the call (`top`,
// from `stack_pointer` up; `stack_end`: the end of the stack's mapping):
// the same frames and regions as LiveUserContext, the words past the copy
// (up to the mapping's end, kMaxScannedStackBytes at most) read from the
// waiting thread. Without a copy (empty `top` or no `stack_end`) it is
// LiveUserContext.
std::shared_ptr<kernelemu::UserThreadContext> LiveUserContextOfHeldStack(
    int pid, uint64_t stack_pointer, uint64_t program_counter, const std::vector<uint8_t>& top,
    uint64_t stack_end, MapReading reading = MapReading::kQueries);

// One mapping as the exec call's entry found it (the host's eBPF program
// looks up the mappings its copied stack's words and its program counter
// point into): a mapping's range and rights (kMapReadable .. kMapShared of
// winemu's map query), and for a file's its offset, inode, device
// (makedev), where its image begins (`first`: the file's mapping of
// offset 0 at its start less its offset; 0: unknown) and a print of the
// path it was mapped by (0: none), the file's last change (its ctime in
// nanoseconds, 0: unknown) and whether the mapping holds the file's own
// bytes (`unwritten`: no page of it was copied for a write, and the file
// was open for writing nowhere). Unmapped: a page no mapping holds.
//
// The code bytes before a return address in an unwritten, read-only
// mapping of a file whose last change is known and settled are the same in
// every process that maps that file: their verdict (a call before it or
// not) is kept per device, inode, change and file offset, and read from
// the process only once.
struct EntryMapping {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t offset = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  uint64_t first = 0;
  uint64_t name_print = 0;
  uint64_t change_ns = 0;
  uint32_t rights = 0;
  bool mapped = false;
  bool file = false;
  bool unwritten = false;
};

// The table of those mappings (made: there is one). An address below
// `word_floor` or from `word_limit` up lies in no mapping; one the table
// holds is answered from it; any other is asked of the live map.
struct EntryMappings {
  bool made = false;
  uint64_t word_floor = 0;
  uint64_t word_limit = 0;
  std::vector<EntryMapping> mappings;
};

// LiveUserContextOfHeldStack with the mappings the call's entry found: the
// same frames and regions, the map asked only about what the table does
// not hold. A file mapped by a path with the same print as before is named
// as it was then, else by its link in /proc/<pid>/map_files.
std::shared_ptr<kernelemu::UserThreadContext> LiveUserContextOfHeldStack(
    int pid, uint64_t stack_pointer, uint64_t program_counter, const std::vector<uint8_t>& top,
    uint64_t stack_end, const EntryMappings& entry);

// The NT device path of a mapped file, made once per file and volume
// table: keyed by its device and inode, and given again only for the same
// Linux path (a file renamed or linked under another name is named anew)
// while the volume table is unchanged. Thread-safe.
std::u16string MappedFileDevicePath(uint64_t device, uint64_t inode, const std::string& path);

}  // namespace driverhost
