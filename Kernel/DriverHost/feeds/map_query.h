// Questions to a live process's memory map one address at a time: the
// PROCMAP_QUERY ioctl of /proc/<pid>/maps, which gives the mapping that
// covers (or follows) an address without the kernel writing out the whole
// map as text. The system headers here may not declare it, so its ABI
// struct is declared below as the kernel's UAPI gives it; a kernel without
// the ioctl refuses it with ENOTTY (EINVAL from one that knows the number
// but not this struct), and the caller reads the text map instead.
// Needs the same right as reading the text (the map is opened once, and
// asked as often as the caller wants).
// Thread-safety: one MapQuery per thread; the device path cache is shared
// and locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace driverhost {

// The kernel's `struct procmap_query` (104 bytes).
struct ProcMapQueryArgs {
  uint64_t size;         // sizeof(ProcMapQueryArgs)
  uint64_t query_flags;  // in: kMapQuery* below
  uint64_t query_addr;   // in
  uint64_t vma_start;    // out
  uint64_t vma_end;
  uint64_t vma_flags;  // kMapQueryReadable .. kMapQueryShared
  uint64_t vma_page_size;
  uint64_t vma_offset;  // in the file
  uint64_t inode;
  uint32_t dev_major;
  uint32_t dev_minor;
  uint32_t vma_name_size;  // in: the buffer's size; out: the name's, with its NUL (0: none)
  uint32_t build_id_size;  // in/out; 0: not asked
  uint64_t vma_name_addr;  // in: the buffer
  uint64_t build_id_addr;
};
static_assert(sizeof(ProcMapQueryArgs) == 104);

// The mapping's rights (in vma_flags, and as filters in query_flags).
inline constexpr uint64_t kMapQueryReadable = 0x01;
inline constexpr uint64_t kMapQueryWritable = 0x02;
inline constexpr uint64_t kMapQueryExecutable = 0x04;
inline constexpr uint64_t kMapQueryShared = 0x08;
// The mapping that covers the address, else the first one after it.
inline constexpr uint64_t kMapQueryCoveringOrNext = 0x10;
// Only mappings of a file.
inline constexpr uint64_t kMapQueryFileBacked = 0x20;

// _IOWR('f', 17, struct procmap_query).
inline constexpr unsigned long kProcMapQueryIoctl =
    (3ul << 30) | (static_cast<unsigned long>(sizeof(ProcMapQueryArgs)) << 16) |
    (static_cast<unsigned long>('f') << 8) | 17ul;

// One mapping as the ioctl gives it.
struct MapEntry {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t flags = 0;
  uint64_t offset = 0;
  uint64_t inode = 0;
  uint64_t device = 0;  // makedev(major, minor)
  std::string path;     // the file's path (file mappings, when asked)
};

class MapQuery {
 public:
  enum class Result { kFound, kNone, kUnsupported, kFailed };
  // Opens the map of `pid`; ok() is false when it cannot be opened.
  explicit MapQuery(int pid);
  ~MapQuery();
  MapQuery(const MapQuery&) = delete;
  MapQuery& operator=(const MapQuery&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The mapping that `flags` (kMapQuery*) pick at `address`, with its
  // file's path where `with_path`. kNone: no such mapping; kUnsupported:
  // the kernel has no such query (or cannot name this file): read the
  // text instead.
  Result Find(uint64_t address, uint64_t flags, bool with_path, MapEntry* out) const;

 private:
  int fd_ = -1;
};

// The NT device path of a mapped file, made once per file and volume
// table: keyed by its device and inode, and given again only for the same
// Linux path (a file renamed or linked under another name is named anew)
// while the volume table is unchanged. Thread-safe.
std::u16string MappedFileDevicePath(uint64_t device, uint64_t inode, const std::string& path);

}  // namespace driverhost
