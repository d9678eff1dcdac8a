// The small path, filter and text routines of file rollback: the part of a
// path after its drive, the path filter the restore asks about every file
// (always with volume-relative paths, "\Users\x.txt"), the exclusion entries
// of that filter and the directory exclusions the configuration adds (the
// agent's install and quarantine directories, made volume-relative so that
// they match what the filter is shown), the escaping of a path into a
// regular expression, the names of file attributes in a report, and two
// string routines. Failures are logged under the unit "RollbackUtils".
// Thread-safety: stateless; the filter lists are read only.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "tyq/filters/filter_list.h"
#include "winemu/base/wstring.h"
#include "winemu/wmi/com.h"

namespace RollbackUtils {

// The braced text form of a GUID ("{01234567-89AB-CDEF-0123-456789ABCDEF}").
WString GuidToString(const winemu::GUID& guid);

// The part of `path` after its first ':'; empty when there is none.
WString GetPartialPath(WStringView path);

// The device targets of the drive letter in `path` (the letter before its
// first ':', so a "\\?\C:\..." path too), in the order the system gives
// them; empty when the path has no drive or the names cannot be read (the
// failure is logged).
std::vector<WString> QueryDosDeviceNames(WStringView path);

// True when `path` (volume-relative) may be reverted: not matched by a
// non-empty block list and, when the allow list has entries, matched by it.
bool IsPathAllowed(WStringView path, const FilterLib::FilterList& block_list,
                   const FilterLib::FilterList& allow_list);

// Appends to "entries" of `filter_document` (created when absent) a "simple"
// filter matching "file.path" against `regex` without regard to case.
[[nodiscard]] NimboStatus AddPathExclusion(Quorvel::QuorvelMap& filter_document, WStringView regex);

// Excludes the tree of `directory` ("C:\ProgramData\...\", with or without
// "\\?\"): its drive part dropped, escaped, as "^" + text + ".*$".
// kStatusInvalidParameter for a directory without a drive.
[[nodiscard]] NimboStatus AddDirectoryExclusion(Quorvel::QuorvelMap& filter_document,
                                                WStringView directory);

// `text` with a backslash before each of "/\.^$|[]()!?*+-".
WString EscapeRegex(WStringView text);

// Appends to "attributes" of `document` the names of the attribute bits of
// `attributes`, in a fixed order; bits without a name as one "0x..." text;
// -1 as "invalid"; nothing for 0.
void AppendFileAttributes(int32_t attributes, Quorvel::QuorvelMap& document);

// The pieces of `text` from `start` on, cut at every `separator` (a whole
// string, not empty), empty pieces included. REQUIRES: start <= size.
std::vector<WString> SplitString(WStringView text, size_t start, WStringView separator);

// An upper-case copy of the same length (the global locale's mapping).
WString ToUpper(WStringView text);

}  // namespace RollbackUtils
