// Questions to a live process's memory map one address at a time: the
// PROCMAP_QUERY control of /proc/<pid>/maps (Linux 6.11), which gives the
// mapping that covers (or follows) an address, picked by its rights and
// whether a file backs it, without the kernel writing out the whole map as
// text. A kernel without the control refuses it with ENOTTY (EINVAL from
// one that knows the number but not this struct): the caller reads the
// text instead. Needs the same right as reading the text; the maps file is
// opened once and asked as often as the caller wants, each answer from the
// live address space.
// Thread-safety: a descriptor may be asked from any thread; one MapQuery
// object per thread.
#pragma once

#include <cstdint>
#include <string>

namespace winemu {

// A mapping's rights (MapEntry::flags), also filters of a question: only
// mappings with all the rights asked.
inline constexpr uint64_t kMapReadable = 0x01;
inline constexpr uint64_t kMapWritable = 0x02;
inline constexpr uint64_t kMapExecutable = 0x04;
inline constexpr uint64_t kMapShared = 0x08;
// The mapping that covers the address, else the first one after it (without
// it: only the one that covers it).
inline constexpr uint64_t kMapCoveringOrNext = 0x10;
// Only mappings of a file.
inline constexpr uint64_t kMapFileBacked = 0x20;

// One mapping as the kernel gives it.
struct MapEntry {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t flags = 0;   // kMapReadable .. kMapShared
  uint64_t offset = 0;  // in the file
  uint64_t inode = 0;
  uint64_t device = 0;  // makedev(major, minor) of the file's device
  // The Linux path of a file mapping when its path was asked (empty for
  // anonymous memory and named areas such as [heap]), without the
  // " (deleted)" the kernel appends for a file removed since it was mapped.
  std::string path;
  bool deleted = false;  // the path carried that suffix
};

enum class MapAnswer {
  kFound,
  kNone,         // no such mapping
  kUnsupported,  // the kernel has no such query, or cannot name this file whole
  kFailed,       // the process has gone, or the descriptor is not a maps file
};

// The maps file of `pid` opened for MapQueryAt, or -1.
int OpenProcMaps(int pid);

// The mapping that `flags` pick at `address`, through an open maps file,
// with its file's path where `with_path` (naming the file costs the kernel
// a path walk: leave it out where only the numbers count).
MapAnswer MapQueryAt(int maps_fd, uint64_t address, uint64_t flags, bool with_path, MapEntry* out);

// The maps file of one process, kept open for many questions.
class MapQuery {
 public:
  // Opens the map of `pid`; ok() is false when it cannot be opened.
  explicit MapQuery(int pid);
  ~MapQuery();
  MapQuery(const MapQuery&) = delete;
  MapQuery& operator=(const MapQuery&) = delete;
  bool ok() const { return fd_ >= 0; }
  MapAnswer Find(uint64_t address, uint64_t flags, bool with_path, MapEntry* out) const {
    return MapQueryAt(fd_, address, flags, with_path, out);
  }

 private:
  int fd_ = -1;
};

}  // namespace winemu
