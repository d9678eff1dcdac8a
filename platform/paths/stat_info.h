// FileEnum::StatInfo: the stat-like record of one file that the glob
// enumeration gives every entry and the get-file action writes into its
// manifest: type, link count, the four times as Unix timespecs and the
// Windows attributes. Made from an open file's information by
// EntryOpener::ToStatInfo (platform/paths/handle_info.h). A plain value.
#pragma once

#include <time.h>

#include <cstdint>

namespace FileEnum {

inline constexpr uint32_t kStatModeDirectory = 0x4000;
inline constexpr uint32_t kStatModeFile = 0x8000;

struct StatInfo {
  bool valid = false;  // the record is filled
  // kStatModeDirectory for a directory, kStatModeFile for anything else.
  uint32_t mode = 0;
  uint32_t reserved1 = 0;  // always zero
  uint32_t reserved2 = 0;  // always zero
  // Hard links; 0 for entries that come from a directory listing.
  uint64_t linkCount = 0;
  struct timespec modifyTime = {};  // last write
  struct timespec changeTime = {};
  struct timespec accessTime = {};
  struct timespec creationTime = {};
  uint32_t attributes = 0;  // FILE_ATTRIBUTE_* bits
};

}  // namespace FileEnum
