// FileCache: the process-wide handle of the file-information database
// "cache.db" and the row operations the cache-backed file objects use. One
// shared/exclusive lock and a closed flag keep every reader and writer off a
// database that is being opened or closed; a row is handed out only while
// the file still has the size and last-write time it was saved for.
// Opened and closed by the file cache feature's start and stop; used by
// FileObjectCache and the malware-scoring feature.
// Thread-safety: any thread. Reads and the flush run side by side under the
// shared hold, saves, opening and closing under the exclusive one.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "fileinfo/file/file_facts_rows.h"
#include "fileinfo/file/yara_results.h"
#include "foundation/storage/simple_sql.h"
#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"

namespace FileCache {

// Opens the database of the configuration (Database::Open: the key is
// required, "cache.db" is encrypted with it) and clears the closed flag. The
// open's status on failure, the feature staying closed.
NimboStatus OpenDatabase(const SimpleSqlConfig& config);
// Sets the closed flag and closes the database; harmless when closed.
void CloseDatabase();
// Whether the database is open (the closed flag is clear).
bool IsOpen();
// Checkpoints the write-ahead log (truncating it when it completes).
void FlushWriteAheadLog();

// The facts row of the path when it is fresh: for `contents_write_time` (the
// caller holds the contents of that version) its text must match; otherwise
// the file on disk must still have the row's time and size.
// kStatusInvalidFile for an empty path, kStatusShuttingDown while closed,
// kStatusNotFound without a fresh row. `out` is untouched on failure.
NimboStatus GetFileFacts(const WString& path, const winemu::FILETIME* contents_write_time,
                         FileFactsRow& out);
NimboStatus SaveFileFacts(const FileFactsRow& row);

// The scoring verdicts of the path's row when the file on disk still has the
// row's time and size; statuses as GetFileFacts.
NimboStatus GetFileVerdict(const WString& path, FileVerdictRow& out);
NimboStatus SaveFileVerdict(const FileVerdictRow& row);

// The feature vector row of the path, when the file still has the row's
// last-write time text; statuses as GetFileFacts.
NimboStatus GetFeatures(const WString& path, FeatureRow& out);
NimboStatus SaveFeatures(const FeatureRow& row);

// The YARA result cache the scanning wrapper reads (yara_results.h): the matches stored
// for a content hash and rule set (kStatusInvalidParameter for an empty text,
// kStatusInvalidValue when none are stored), and the store.
NimboStatus GetYaraResults(const std::string& hash, const std::string& identifier,
                           const std::string& version, YaraMatches& out);
NimboStatus SaveYaraResults(const std::string& hash, const std::string& identifier,
                            const std::string& version, const YaraMatches& matches);

// The text that identifies a file version in MODIFIED_TS: the UTC
// last-write time to the 100 ns ("2024-03-05 14:07:09.1234567Z") and, when
// the size is known, "/" and the size. Two writes within one second are two
// versions, and so is a rewrite that kept the time but changed the size.
NimboStatus VersionText(const winemu::FILETIME& last_write_time, const uint64_t* size,
                        std::string& out);
// True when the file at `path` no longer has the version `modified_ts` names
// (missing, unreadable, rewritten).
bool IsStale(const WString& path, const std::string& modified_ts);

}  // namespace FileCache
