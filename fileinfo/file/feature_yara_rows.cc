// FileCache::Database's FEATURES and YARA rows: the model's feature vector
// per path and the YARA matches per rule set and content hash, both written
// with REPLACE and trimmed to 10000 rows by their triggers.
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "core/time/time_lib.h"
#include "fileinfo/file/file_info_database.h"
#include "platform/files/file_system.h"
#include "winemu/base/utf_codec.h"

namespace FileCache {

// Returns the stored row without asking whether the file has changed since; FileCache::GetFeatures
// makes that check.
NimboStatus Database::GetFeatures(const WString& path, FeatureRow& out) {
  std::string key;
  // Saving builds its key with the same RowKey call, so both sides must keep using it or stored
  // rows would no longer be found.
  TK_RETURN_IF_ERROR(RowKey(path, key));
  std::vector<SqlRow> rows;
  const NimboStatus queried = sql_.QueryFormat(
      {SqlColumnType::Text, SqlColumnType::Text, SqlColumnType::Text, SqlColumnType::Text}, &rows,
      "SELECT PATH, MODIFIED_TS, FEATURESET_HASH, FEATURE_VECTOR FROM FEATURES WHERE PATH = %Q",
      key.c_str());
  if (queried != kStatusSuccess) {
    TK_TRACE_SET(queried);
    return TK_FAIL(queried);
  }
  if (rows.size() != 1 || rows[0].size() != 4) return TK_FAIL(kStatusNotFound);
  // Filled locally and moved out at the end, so a column that fails to convert leaves the caller's
  // row untouched.
  FeatureRow row;
  std::string stored_path;
  TK_RETURN_IF_ERROR(rows[0][0]->GetString(&stored_path));
  TK_RETURN_IF_ERROR(rows[0][1]->GetString(&row.modifiedTs));
  TK_RETURN_IF_ERROR(rows[0][2]->GetString(&row.featuresetHash));
  TK_RETURN_IF_ERROR(rows[0][3]->GetString(&row.featureVector));
  // This is the path in its stored key form, which can differ in case from the one the caller
  // passed.
  row.path = winemu::Utf8ToUtf16(stored_path);
  out = std::move(row);
  return kStatusSuccess;
}

NimboStatus Database::SaveFeatures(const FeatureRow& row) {
  // A time text given by the caller is stored as it is; the file on disk is consulted just when it
  // is empty.
  std::string modified = row.modifiedTs;
  std::string key;
  TK_RETURN_IF_ERROR(RowKey(row.path, key));
  if (modified.empty()) {
    // The caller's path names the file: the lower-cased key names it only on
    // a file system that ignores case.
    FileSystem::FileAttributes attrs;
    TK_RETURN_IF_ERROR(FileSystem::GetFileAttributes(row.path, attrs, true));
    const uint64_t value = attrs.lastWriteTime.Value();
    // The 64-bit time is split into its low and high 32 bits, in that order.
    FileTimeRecord record{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
    TK_RETURN_IF_ERROR(TimeLib::FileTimeToDateText(&record, &modified));
  }
  // The vector is bound to the statement's single ? as parameter 1, since the %Q values are
  // already part of the text by then. The binding refers to the caller's buffer, which must stay
  // valid until the call below returns.
  const std::vector<SqlBinding> bindings = {
      {1, row.vectorData, static_cast<int32_t>(row.vectorSize)}};
  // Taken after the file has been queried, so slow disk access does not hold up other users of the
  // connection.
  Mutex::LockGuard hold(sql_.lock());
  return sql_.ExecuteFormatBound(
      "REPLACE INTO FEATURES(PATH, MODIFIED_TS, FEATURESET_HASH, FEATURE_VECTOR) VALUES (%Q, %Q, "
      "%Q, ?)",
      &bindings, key.c_str(), modified.c_str(), row.featuresetHash.c_str());
}

NimboStatus Database::GetYaraResults(const std::string& hash, const std::string& identifier,
                                     const std::string& version, YaraMatches& out) {
  std::vector<SqlRow> rows;
  const NimboStatus queried = sql_.QueryFormat(
      {SqlColumnType::Text}, &rows,
      "\n    SELECT RESULT \n    FROM YARA \n    WHERE IDENTIFIER = %Q and VERSION = %Q and HASH = "
      "%Q\n",
      identifier.c_str(), version.c_str(), hash.c_str());
  if (queried != kStatusSuccess) {
    TK_TRACE_SET(queried);
    return TK_FAIL(queried);
  }
  // No stored row gives kStatusInvalidValue, which callers can tell apart from the kStatusNotFound
  // of a row with an unexpected shape.
  if (rows.size() != 1) return TK_FAIL(kStatusInvalidValue);
  if (rows[0].size() != 1) return TK_FAIL(kStatusNotFound);
  // The string serves as a byte container: the result is msgpack and may hold zero bytes.
  std::string bytes;
  TK_RETURN_IF_ERROR(rows[0][0]->GetString(&bytes));
  auto document = std::make_shared<Quorvel::QuorvelMap>();
  TK_RETURN_IF_ERROR(document->FromMsgpack(bytes));
  // Assigned only after the decoding succeeded, so a damaged row leaves the output as it was.
  out = YaraLib::MatchesFromDocument(document);
  return kStatusSuccess;
}

NimboStatus Database::SaveYaraResults(const std::string& hash, const std::string& identifier,
                                      const std::string& version, const YaraMatches& matches) {
  const std::shared_ptr<Quorvel::QuorvelMap> document = YaraLib::MatchesToDocument(matches);
  // Matches that cannot be turned into a document are refused before anything is written.
  if (document == nullptr) return TK_FAIL(kStatusInvalidInput);
  std::string bytes;
  TK_RETURN_IF_ERROR(document->ToMsgpack(bytes));
  // The binding points into bytes, which therefore has to outlive the statement and must not
  // change after this line.
  const std::vector<SqlBinding> bindings = {{1, bytes.data(), static_cast<int32_t>(bytes.size())}};
  Mutex::LockGuard hold(sql_.lock());
  return sql_.ExecuteFormatBound(
      "\n    REPLACE INTO YARA(IDENTIFIER, VERSION, HASH, RESULT) \n    VALUES (%Q, %Q, %Q, ?)\n",
      &bindings, identifier.c_str(), version.c_str(), hash.c_str());
}

}  // namespace FileCache
