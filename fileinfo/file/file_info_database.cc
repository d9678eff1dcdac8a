/*
 * Opens the encrypted SQLite cache and decides what becomes of a file it cannot use: one the key
 * does not open is renamed and kept, while a damaged one or one of another schema version is
 * deleted and created anew. Open drives the order: storage, integrity check, schema, journal
 * settings, row count. UpsertFileRow creates the FILE rows and adjusts the in-memory rowCount
 * under the connection lock. RowKey folds paths so that spellings differing in ASCII case share
 * one row.
 */
#include "fileinfo/file/file_info_database.h"

#include <vector>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/text/string_lib.h"
#include "platform/files/file.h"
#include "platform/files/file_system.h"
#include "winemu/base/utf_codec.h"

namespace FileCache {
namespace {

// UpsertFileRow inserts just PATH and MODIFIED_TS, so every other column must stay nullable or
// have a default. UNIQUE on PATH is what lets its INSERT OR IGNORE skip a path already present. IF
// NOT EXISTS leaves an old table as it is, so a changed column list reaches existing files only
// through a new kSchemaVersion.
const char* const kFileStatements[] = {
    "CREATE TABLE IF NOT EXISTS FILE (PATH VARCHAR(2048) UNIQUE NOT NULL, MODIFIED_TS "
    "VARCHAR(255) NOT NULL, PRODUCTION_ARTIFACTS_HASH VARCHAR(255), PRODUCTION_RESULT_IS_VALID "
    "INTEGER, PRODUCTION_KNOWN_BENIGN INTEGER, PRODUCTION_USER_BLOCKLIST_WAS_ON INTEGER, "
    "DIAGNOSTIC_ARTIFACTS_HASH VARCHAR(255), DIAGNOSTIC_RESULT_IS_VALID INTEGER, "
    "DIAGNOSTIC_KNOWN_BENIGN INTEGER, FILESCORE_TS TIMESTAMP DEFAULT CURRENT_TIMESTAMP, MD5_HASH "
    "VARCHAR(255), SHA1_HASH VARCHAR(255), SHA2_HASH VARCHAR(255), IMP_HASH VARCHAR(255), "
    "ORIG_FILE_NAME VARCHAR(2048), PEVERINFO_JS VARCHAR(16384), IS_DOTNET INTEGER, SECTION_HASHES "
    "VARCHAR(16384), DOTNET_STREAM_HASHES VARCHAR(16384), EMBEDDED_SIGNATURE INTEGER, "
    "CATALOG_SIGNATURE INTEGER, SHA1_AUTHENTIHASH VARCHAR(255), SHA2_AUTHENTIHASH VARCHAR(255), "
    "CATALOG_FILE_PATH VARCHAR(2048), CATALOG_MODIFIED_TS VARCHAR(255), SIGNATURES_JS "
    "VARCHAR(16384) ); ",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_filepath ON FILE(PATH);",
};

// The trigger drops one row, the oldest, per insert above the limit: the 10001st row brings the
// table back to 10000.
const char* const kFeatureStatements[] = {
    "CREATE TABLE IF NOT EXISTS FEATURES (ROW_CREATED DATETIME DEFAULT CURRENT_TIMESTAMP, PATH "
    "VARCHAR(2048) UNIQUE NOT NULL, MODIFIED_TS VARCHAR(255) NOT NULL, FEATURESET_HASH "
    "VARCHAR(255) NOT NULL, FEATURE_VECTOR BLOB NOT NULL ); ",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_featurepath ON FEATURES(PATH);",
    "CREATE INDEX IF NOT EXISTS idx_featuretimestamp ON FEATURES(ROW_CREATED);",
    "CREATE TRIGGER IF NOT EXISTS trim_features_table AFTER INSERT ON FEATURES WHEN(SELECT "
    "COUNT(*) FROM FEATURES) > 10000 BEGIN DELETE FROM FEATURES WHERE PATH IN (SELECT PATH FROM "
    "FEATURES ORDER BY ROW_CREATED ASC LIMIT 1); END;",
};

// The three columns are unique together, so results of a new rule version get their own row beside
// those of the old one.
const char* const kYaraStatements[] = {
    "\n        CREATE TABLE IF NOT EXISTS YARA (\n            IDX INTEGER PRIMARY KEY ASC, \n     "
    "       ROW_CREATED DATETIME DEFAULT CURRENT_TIMESTAMP, \n            IDENTIFIER VARCHAR(64) "
    "NOT NULL, \n            VERSION VARCHAR(64) NOT NULL,\n            HASH VARCHAR(64) NOT "
    "NULL,\n            RESULT BLOB NOT NULL\n        ); \n    ",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_yara_id_hash ON YARA(IDENTIFIER, VERSION, HASH);",
    "CREATE INDEX IF NOT EXISTS idx_yara_row_created ON YARA(ROW_CREATED);",
    "\n        CREATE TRIGGER IF NOT EXISTS trim_yara_table AFTER INSERT ON YARA \n            "
    "WHEN(SELECT COUNT(*) FROM YARA) > 10000\n            BEGIN\n                DELETE FROM YARA "
    "WHERE IDX IN (SELECT IDX FROM YARA ORDER BY ROW_CREATED ASC LIMIT 1);\n            END;\n "
    "   ",
};

constexpr char kCreateVersionTable[] =
    "CREATE TABLE IF NOT EXISTS FILECACHESCHEMA (SCHEMA_VERSION INTEGER NOT NULL)";
constexpr char kSelectVersion[] = "SELECT SCHEMA_VERSION FROM FILECACHESCHEMA LIMIT 1";
constexpr char kInsertVersion[] = "INSERT INTO FILECACHESCHEMA(SCHEMA_VERSION) VALUES (%ld)";

// The single unsigned value of a one-row, one-column answer.
bool SingleValue(const std::vector<SqlRow>& rows, uint64_t& value) {
  // A table without rows ends here as false, which IsSchemaCurrent passes on as "not current".
  if (rows.size() != 1 || rows[0].size() != 1 || rows[0][0] == nullptr) return false;
  return rows[0][0]->GetU64(&value) == kStatusSuccess;
}

// Sets the database file that its key does not open aside as
// "<name>.unreadable", with its "-wal" and "-shm" companions where they
// exist. An older copy set aside is replaced: one is kept, not one a start.
NimboStatus SetAsideUnreadable(const WString& path) {
  // The suffixes are added after ".unreadable", giving "cache.db.unreadable-wal", the name under
  // which SQLite looks for the log of the kept file.
  const WString kept = path + u".unreadable";
  for (const char16_t* suffix : {u"", u"-wal", u"-shm"}) {
    FileSystem::FileAttributes attributes;
    // A missing companion is skipped, but the main file gets no such check: if it cannot be moved,
    // the call must fail, since the caller opens the same path again.
    if (*suffix != u'\0' &&
        FileSystem::GetFileAttributes(path + suffix, attributes, false) != kStatusSuccess) {
      continue;
    }
    const NimboStatus moved =
        Vantrell::File::MoveFile(path + suffix, kept + suffix, winemu::MOVEFILE_REPLACE_EXISTING);
    if (moved != kStatusSuccess) {
      TK_LOG(kLogError,
             "File information database %ws cannot be read with its key and could not be set "
             "aside as %ws",
             path.c_str(), kept.c_str());
      return TK_FAIL(moved);
    }
  }
  TK_LOG(kLogWarning,
         "File information database %ws cannot be read with its key; it is kept as %ws and the "
         "cache is rebuilt empty",
         path.c_str(), kept.c_str());
  return kStatusSuccess;
}

}  // namespace

// `key` is written only on success; an empty path leaves it as it was.
NimboStatus RowKey(const WString& path, std::string& key) {
  if (path.empty()) return TK_FAIL(kStatusInvalidFile);
  std::string text = winemu::Utf16ToUtf8(path);
  for (char& c : text) {
    // Working bytewise on UTF-8 is sound because the bytes of multi-byte characters all lie above
    // 0x7F, outside 'A' to 'Z'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  key = std::move(text);
  return kStatusSuccess;
}

NimboStatus Database::Open(const SimpleSqlConfig& config, std::shared_ptr<Database>& out) {
  // Without a key the file would be written in the clear.
  if (config.path.empty() || config.key.empty()) return TK_FAIL(kStatusInvalidInput);
  auto database = std::make_shared<Database>(config);
  // A damaged file is only a cache lost, and is rebuilt. A file the key does
  // not open may hold another key's rows, or be this key's with a torn first
  // page (the cache writes with synchronous OFF): it is set aside under a
  // name the warning gives, never deleted, and the cache starts anew.
  NimboStatus opened = database->sql_.Open();
  // With the old file moved away, the second open starts a new one. Its status replaces the first
  // and goes through the same checks below.
  if (opened == kStatusDecryptionFailed) {
    TK_RETURN_IF_ERROR(SetAsideUnreadable(config.path));
    opened = database->sql_.Open();
  }
  bool damaged = opened == kStatusSQLiteDatabaseCallReturnedSQLITENOTADBCorrupted;
  if (!damaged) {
    TK_RETURN_IF_ERROR(opened);
    // The integrity check needs an open connection, so it runs only after a successful open; any
    // failure of it counts as damage.
    damaged = database->CheckIntegrity() != kStatusSuccess;
  }
  if (damaged) {
    TK_LOG(kLogError, "File information database %ws is damaged; it is rebuilt empty",
           config.path.c_str());
    (void)database->sql_.Close();
    (void)database->sql_.DeleteFiles();
    // The results of closing and deleting are dropped because this open decides whether the
    // rebuild worked.
    TK_RETURN_IF_ERROR(database->sql_.Open());
  }
  // The schema comes before the journal settings because it may delete and reopen the file, which
  // would lose both the WAL mode stored in the file and the connection's synchronous setting.
  TK_RETURN_IF_ERROR(database->InitializeSchema());
  TK_RETURN_IF_ERROR(database->SetJournalModeWal());
  TK_RETURN_IF_ERROR(database->SetSynchronous(0));
  // A failed count does not stop the open; rowCount keeps its initial 0.
  if (!database->LoadRowCount()) {
    TK_LOG(kLogDebug, "Reading cache rows count failed, assuming 0");
  }
  out = std::move(database);
  return kStatusSuccess;
}

NimboStatus Database::Recreate() {
  TK_RETURN_IF_ERROR(sql_.Close());
  TK_RETURN_IF_ERROR(sql_.DeleteFiles());
  TK_RETURN_IF_ERROR(sql_.Open());
  return kStatusSuccess;
}

// A new file takes the same path as an outdated one: its version table has no row, so it is
// recreated once and then marked with the version.
NimboStatus Database::InitializeSchema() {
  bool fresh = false;
  const NimboStatus created = sql_.Execute(kCreateVersionTable, nullptr);
  if (created == kStatusSQLiteDatabaseCallReturnedSQLITENOTADBCorrupted ||
      (created == kStatusSuccess && !IsSchemaCurrent())) {
    TK_RETURN_IF_ERROR(Recreate());
    fresh = true;
  } else if (created != kStatusSuccess) {
    return TK_FAIL(created);
  }
  // These run at every open and change nothing where the objects already exist.
  for (const char* statement : kFileStatements)
    TK_RETURN_IF_ERROR(sql_.Execute(statement, nullptr));
  for (const char* statement : kFeatureStatements) {
    TK_RETURN_IF_ERROR(sql_.Execute(statement, nullptr));
  }
  for (const char* statement : kYaraStatements)
    TK_RETURN_IF_ERROR(sql_.Execute(statement, nullptr));
  // Recreate deleted the version table made above together with the file, so it is created again
  // before the version goes in.
  TK_RETURN_IF_ERROR(sql_.Execute(kCreateVersionTable, nullptr));
  if (fresh) {
    // The version is written last, so a build that stops halfway has no version row and is rebuilt
    // at the next open.
    TK_RETURN_IF_ERROR(sql_.ExecuteFormat(kInsertVersion, static_cast<long>(kSchemaVersion)));
  }
  return kStatusSuccess;
}

bool Database::IsSchemaCurrent() {
  std::vector<SqlRow> rows;
  if (sql_.QueryFormat({SqlColumnType::Integer}, &rows, kSelectVersion) != kStatusSuccess) {
    return false;
  }
  uint64_t version = 0;
  return SingleValue(rows, version) && version == kSchemaVersion;
}

bool Database::LoadRowCount() {
  Mutex::LockGuard hold(sql_.lock());
  std::vector<SqlRow> rows;
  if (sql_.QueryFormat({SqlColumnType::Integer}, &rows, "SELECT COUNT(*) FROM FILE") !=
      kStatusSuccess) {
    return false;
  }
  uint64_t count = 0;
  if (!SingleValue(rows, count)) return false;
  // Assigned only after the answer was read in full, so a failure keeps the previous count.
  rowCount = count;
  return true;
}

uint64_t Database::RowCount() {
  Mutex::LockGuard hold(sql_.lock());
  return rowCount;
}

// SQLite reports the latest INSERT, UPDATE or DELETE of the connection, so this must directly
// follow the statement in question, with the lock held across both.
NimboStatus Database::Changes(int32_t& count) {
  std::vector<SqlRow> rows;
  TK_RETURN_IF_ERROR(sql_.QueryFormat({SqlColumnType::Integer}, &rows, "select changes()"));
  if (rows.size() != 1 || rows[0].size() != 1 || rows[0][0] == nullptr) {
    return TK_FAIL(kStatusNotFound);
  }
  TK_RETURN_IF_ERROR(rows[0][0]->GetS32(&count));
  return kStatusSuccess;
}

NimboStatus Database::UpsertFileRow(const std::string& key, const std::string& modified_ts) {
  Mutex::LockGuard hold(sql_.lock());
  // %Q puts the text in quotes and doubles the quotes inside it, so paths and times stay data.
  TK_RETURN_IF_ERROR(sql_.ExecuteFormat("DELETE FROM FILE WHERE PATH = %Q AND MODIFIED_TS != %Q;",
                                        key.c_str(), modified_ts.c_str()));
  int32_t deleted = 0;
  TK_RETURN_IF_ERROR(Changes(deleted));
  TK_RETURN_IF_ERROR(
      sql_.ExecuteFormat("INSERT OR IGNORE INTO FILE (PATH, MODIFIED_TS) VALUES(%Q, %Q);",
                         key.c_str(), modified_ts.c_str()));
  int32_t inserted = 0;
  TK_RETURN_IF_ERROR(Changes(inserted));
  // Only a new path raises the count. New path: 0 deleted, 1 inserted, count up. Other time: 1 and
  // 1, unchanged. Same time: 0 and 0, unchanged.
  if (deleted == 0 && inserted > 0) ++rowCount;
  return kStatusSuccess;
}

}  // namespace FileCache
