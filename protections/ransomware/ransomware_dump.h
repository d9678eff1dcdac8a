// RansomwareMemoryDump: the dump of a process that touched a canary, taken
// while it is suspended, before it is ended, into "RansomwareDumps" under
// the cache directory ("Ransomware-ProcessDump-<seconds>-<pid>.dmp"), and
// its zip archive (level 6) made once the alert has been handed on. Before
// each dump the directory is cut so that, with the new one, the five newest
// entries remain.
// Thread-safety: called on the script worker's thread, one dump at a time;
// the directory override is for tests and set before any dump.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace RansomwareMemoryDump {

inline constexpr size_t kKeptEntries = 5;
inline constexpr int16_t kZipLevel = 6;
inline constexpr const char16_t* kDumpDirectoryName = u"RansomwareDumps";

// The dump directory: "RansomwareDumps" under the cache directory, or the
// directory a test set (empty restores the default).
WString DumpDirectory();
void SetDumpDirectoryForTesting(const WString& directory);

// The entries to delete so that `kept` (the five newest, by the seconds in
// their names, then by name) remain once a new dump is added: the oldest.
std::vector<WString> EntriesToDelete(std::vector<WString> paths);

// Suspends the process, cuts the directory, writes the dump and resumes
// the process. 0 with the dump's path; kStatusFailureInAnExternalSoftwareComponent when the
// directory cannot be made, kStatusNotFound when it is missing, the listing's or the dump
// writer's status.
[[nodiscard]] NimboStatus DumpProcess(uint32_t pid, WString& path);
// Archives the dump at `path` beside it (same stem, ".zip"), deletes the
// dump and replaces `path` by the archive's. The archive's status on
// failure, the dump left in place.
[[nodiscard]] NimboStatus CompressDump(WString& path);

}  // namespace RansomwareMemoryDump
