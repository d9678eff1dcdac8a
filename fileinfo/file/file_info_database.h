// FileCache::Database: the SQLite file "cache.db" in which the agent keeps,
// across restarts, what is expensive to learn about files: per path the
// scoring verdicts and the file object's facts (table FILE), the model's
// feature vectors (FEATURES) and YARA results by rule set and file hash
// (YARA). This file holds the database as a whole: the schema (version 10,
// no migration: any other version or a file that fails the integrity check
// is rebuilt empty), the row key and the creation of FILE rows. The file is
// encrypted with the configured key (the storage layer's codec); a file the
// key does not open is refused and kept. Opened by the file cache feature
// at its start.
// Thread-safety: the connection's recursive lock serialises every statement;
// writers hold it around their statement sequences, and `rowCount` is only
// written under it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "fileinfo/file/file_facts_rows.h"
#include "fileinfo/file/yara_results.h"
#include "foundation/storage/sqlite_storage.h"
#include "winemu/base/wstring.h"

namespace FileCache {

inline constexpr uint32_t kSchemaVersion = 10;
inline constexpr uint64_t kMaxFileRows = 100000;

// The row key of a path: its UTF-8 form with the ASCII letters lower-cased
// (other bytes unchanged). kStatusInvalidFile for an empty path.
NimboStatus RowKey(const WString& path, std::string& key);

class Database : public SQLiteStorage {
 public:
  // Opens or creates the database of the configuration (kStatusInvalidInput
  // for an empty path or key), rebuilding it when it is not a database of
  // version 10 or is damaged (fails the integrity check; logged at level 3);
  // write-ahead log, synchronous off. kStatusDecryptionFailed, the file
  // left as it is, when the key does not open it; a plain file of an earlier
  // start is encrypted with its rows (SimpleSql::Open). `out` is set only on
  // success.
  static NimboStatus Open(const SimpleSqlConfig& config, std::shared_ptr<Database>& out);

  explicit Database(const SimpleSqlConfig& config) : SQLiteStorage(config) {}
  ~Database() override = default;

  // Makes sure FILE holds a row for `key` whose MODIFIED_TS is `modified_ts`:
  // a row of another time is dropped with every column and a bare row takes
  // its place. Callers hold the connection lock.
  NimboStatus UpsertFileRow(const std::string& key, const std::string& modified_ts);

  // The verdict group of the path's row (a row that holds only facts reads
  // as all flags false and empty hashes). kStatusInvalidFile for an empty
  // path, kStatusNotFound without a row.
  NimboStatus GetFileVerdict(const WString& path, FileVerdictRow& out);
  // Writes the verdict group of the row of row.path for row.modifiedTs (a
  // row of another time is replaced first), leaving the facts group as it
  // is. A full FILE table first drops its least recently written rows.
  NimboStatus SaveFileVerdict(const FileVerdictRow& row);

  // The facts group of the path's row. kStatusInvalidFile for an empty
  // path, kStatusNotFound without a row, kStatusInvalidInput when the row's
  // lists are not JSON (a row that holds only a verdict).
  NimboStatus GetFileFacts(const WString& path, FileFactsRow& out);
  // Writes the facts group of the row of row.path for row.modifiedTs (a row
  // of another time is replaced first). A full FILE table first drops its
  // least recently written rows.
  NimboStatus SaveFileFacts(const FileFactsRow& row);

  // The feature vector of the path. kStatusInvalidFile for an empty path,
  // kStatusNotFound without a row.
  NimboStatus GetFeatures(const WString& path, FeatureRow& out);
  // Replaces the path's FEATURES row (an empty modified_ts takes the file's
  // last-write time text; a missing file fails).
  NimboStatus SaveFeatures(const FeatureRow& row);
  // The stored matches of the key (exact texts). kStatusInvalidValue without a row.
  NimboStatus GetYaraResults(const std::string& hash, const std::string& identifier,
                             const std::string& version, YaraMatches& out);
  NimboStatus SaveYaraResults(const std::string& hash, const std::string& identifier,
                              const std::string& version, const YaraMatches& matches);

  // The FILE rows as last counted: recounted at open, raised by inserts of
  // new paths and lowered by deletes. Seam only tests read.
  uint64_t RowCount();
  // Recounts the FILE rows; false when the count cannot be read (the value
  // then stays).
  bool LoadRowCount();

  uint64_t maxRows = kMaxFileRows;

 protected:
  NimboStatus InitializeSchema();
  bool IsSchemaCurrent();
  NimboStatus Recreate();
  NimboStatus ParseFactsRow(const SqlRow& row, FileFactsRow& out);
  // With the connection lock held: room for one more FILE row when the
  // table is at `maxRows` and `key` has no row yet.
  NimboStatus MakeRoomLocked(const std::string& key);
  // Reads the single integer "select changes()" answers.
  NimboStatus Changes(int32_t& count);

  uint64_t rowCount = 0;
};

}  // namespace FileCache
