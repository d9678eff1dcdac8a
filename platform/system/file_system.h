// FileSystem::ListDirectoryFiles: the plain files of one directory, for the
// document log store and the quarantine list. Thread-safe: no state.
#pragma once

#include <filesystem>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace FileSystem {

// Appends to out the full drive path of every entry of `directory` (a drive
// path such as "C:\ProgramData\Tarnvik\logs", not searched recursively, in
// the order the directory lists them) that is neither a directory nor a
// symbolic link and does not carry the reparse-point attribute. A path that
// names no directory appends nothing and gives 0. A failure while reading
// the directory ends the listing with kStatusIOError "I/O error" (traced); what was
// appended before it stays in out.
NimboStatus ListDirectoryFiles(const std::filesystem::path& directory, std::vector<WString>& out);

}  // namespace FileSystem
