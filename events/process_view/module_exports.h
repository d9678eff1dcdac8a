// Export symbols of module files: LookupExportSymbol names the export of a
// module at or below an offset of its image, from the module file's export
// table, which is parsed once and kept in a process-wide cache (1024
// modules). A parsed table is used without looking at the file for 60 s,
// then again as long as the file's last-write time is unchanged; a module
// that cannot be read is retried after 500 ms. Symbol texts of call-stack
// frames and memory regions are built from it (EventsUtils::SymbolizeAddress).
//
// Callers: SymbolizeAddress on the event sources', ETW consumer and
// API-event threads. Thread-safety: any thread; the cache has its own lock,
// held only to read and store entries, so two threads may parse one module
// at once (the later entry stays); parsed tables are read-only.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace EventsUtils {

struct ExportSymbol {
  std::string name;
  uint32_t offset = 0;  // the export's offset in the image
};

// kStatusNotFound for an empty path or no export at or below the offset
// (or an offset beyond the image); kStatusExternalFailure when the file
// cannot be read or mapped; kStatusIOError when another program cut the
// file while its table was read; kStatusDataSizeIsIncorrect for an empty
// file; the parser's failure for a file that is no PE image.
[[nodiscard]] NimboStatus LookupExportSymbol(const WString& path, uint32_t offset,
                                             ExportSymbol& out);

// The same, and the tick (winemu::GetTickCount64) until which the cache
// gives this answer again without looking at the file: the entry's
// lifetime; 0 when no entry holds it (the next call looks again),
// UINT64_MAX for an empty path.
[[nodiscard]] NimboStatus LookupExportSymbol(const WString& path, uint32_t offset,
                                             ExportSymbol& out, uint64_t& held_until);

// The file's size and last-write time (FILETIME). kStatusExternalFailure
// when the file's attributes cannot be read.
[[nodiscard]] NimboStatus QueryFileSizeAndWriteTime(const WString& path, uint64_t& size,
                                                    uint64_t& write_time);

// Forgets every cached table (tests).
void ClearExportSymbolCacheForTesting();

}  // namespace EventsUtils
