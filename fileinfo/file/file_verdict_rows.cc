// FileCache::Database::GetFileVerdict and SaveFileVerdict: the verdict
// group of a FILE row.
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "fileinfo/file/file_info_database.h"
#include "winemu/base/utf_codec.h"

namespace FileCache {
namespace {

// The column order is a contract: the type list in GetFileVerdict and the indexes in
// ParseVerdictRow follow it, so all three change together. %Q quotes and escapes the text, so a
// path with an apostrophe stays one literal.
constexpr char kSelectVerdict[] =
    "SELECT PATH, MODIFIED_TS, PRODUCTION_ARTIFACTS_HASH, PRODUCTION_RESULT_IS_VALID, "
    "PRODUCTION_KNOWN_BENIGN, PRODUCTION_USER_BLOCKLIST_WAS_ON, DIAGNOSTIC_ARTIFACTS_HASH, "
    "DIAGNOSTIC_RESULT_IS_VALID, DIAGNOSTIC_KNOWN_BENIGN FROM FILE WHERE PATH = %Q";

// The arguments in SaveFileVerdict follow this order, with the row key last. The score time comes
// from the database's clock, in UTC, not from the caller's row.
constexpr char kUpdateVerdict[] =
    "UPDATE FILE SET PRODUCTION_ARTIFACTS_HASH = %Q, PRODUCTION_RESULT_IS_VALID = %u, "
    "PRODUCTION_KNOWN_BENIGN = %u, PRODUCTION_USER_BLOCKLIST_WAS_ON = %u, "
    "DIAGNOSTIC_ARTIFACTS_HASH = %Q, DIAGNOSTIC_RESULT_IS_VALID =%u, DIAGNOSTIC_KNOWN_BENIGN = %u, "
    "FILESCORE_TS = datetime('now') WHERE PATH = %Q";

// Gives the unsigned argument that the %u placeholders expect, and stores flags as 0 or 1.
unsigned Flag(bool value) { return value ? 1u : 0u; }

// Fills `out` column by column and stops at the first failure, which can leave it half filled; the
// caller therefore passes a local row.
NimboStatus ParseVerdictRow(const SqlRow& row, FileVerdictRow& out) {
  std::string path;
  TK_RETURN_IF_ERROR(row[0]->GetString(&path));
  TK_RETURN_IF_ERROR(row[1]->GetString(&out.modifiedTs));
  TK_RETURN_IF_ERROR(row[2]->GetString(&out.productionArtifactsHash));
  TK_RETURN_IF_ERROR(row[3]->GetBool(&out.productionResultIsValid));
  TK_RETURN_IF_ERROR(row[4]->GetBool(&out.productionKnownBenign));
  TK_RETURN_IF_ERROR(row[5]->GetBool(&out.productionUserBlocklistWasOn));
  TK_RETURN_IF_ERROR(row[6]->GetString(&out.diagnosticArtifactsHash));
  TK_RETURN_IF_ERROR(row[7]->GetBool(&out.diagnosticResultIsValid));
  TK_RETURN_IF_ERROR(row[8]->GetBool(&out.diagnosticKnownBenign));
  out.path = winemu::Utf8ToUtf16(path);
  return kStatusSuccess;
}

}  // namespace

NimboStatus Database::GetFileVerdict(const WString& path, FileVerdictRow& out) {
  std::string key;
  TK_RETURN_IF_ERROR(RowKey(path, key));
  const std::vector<SqlColumnType> types = {
      SqlColumnType::Text,    SqlColumnType::Text,    SqlColumnType::Text,
      SqlColumnType::Integer, SqlColumnType::Integer, SqlColumnType::Integer,
      SqlColumnType::Text,    SqlColumnType::Integer, SqlColumnType::Integer};
  std::vector<SqlRow> rows;
  const NimboStatus queried = sql_.QueryFormat(types, &rows, kSelectVerdict, key.c_str());
  if (queried != kStatusSuccess) {
    TK_TRACE_SET(queried);
    return TK_FAIL(queried);
  }
  // A path without a row ends here as not found. The width check also protects the fixed indexes 0
  // to 8 used in parsing.
  if (rows.size() != 1 || rows[0].size() != types.size()) return TK_FAIL(kStatusNotFound);
  FileVerdictRow row;
  TK_RETURN_IF_ERROR(ParseVerdictRow(rows[0], row));
  // Assigned only after every column was read, so on failure the caller's `out` keeps its old
  // contents.
  out = std::move(row);
  return kStatusSuccess;
}

NimboStatus Database::SaveFileVerdict(const FileVerdictRow& row) {
  std::string key;
  TK_RETURN_IF_ERROR(RowKey(row.path, key));
  // The row limit is checked under the lock, as for the facts: a count read
  // outside it could let two saves past a full table.
  Mutex::LockGuard hold(sql_.lock());
  TK_RETURN_IF_ERROR(MakeRoomLocked(key));
  // The row has to exist before the verdict is written: an UPDATE that matches no row changes
  // nothing and still succeeds, so the verdict would be lost silently.
  TK_RETURN_IF_ERROR(UpsertFileRow(key, row.modifiedTs));
  return sql_.ExecuteFormat(kUpdateVerdict, row.productionArtifactsHash.c_str(),
                            Flag(row.productionResultIsValid), Flag(row.productionKnownBenign),
                            Flag(row.productionUserBlocklistWasOn),
                            row.diagnosticArtifactsHash.c_str(), Flag(row.diagnosticResultIsValid),
                            Flag(row.diagnosticKnownBenign), key.c_str());
}

}  // namespace FileCache
