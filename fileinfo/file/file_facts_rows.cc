// FileCache::Database::GetFileFacts and SaveFileFacts: the facts group of a
// FILE row, and the trim that keeps a full FILE table writable.
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/values/quorvel_map.h"
#include "fileinfo/file/file_info_database.h"
#include "winemu/base/utf_codec.h"

namespace FileCache {
namespace {

constexpr char kValues[] = "values";

constexpr char kSelectFacts[] =
    "SELECT PATH, MODIFIED_TS, MD5_HASH, SHA1_HASH, SHA2_HASH, IMP_HASH, ORIG_FILE_NAME, "
    "PEVERINFO_JS, IS_DOTNET, SECTION_HASHES, DOTNET_STREAM_HASHES, EMBEDDED_SIGNATURE, "
    "CATALOG_SIGNATURE, SHA1_AUTHENTIHASH, SHA2_AUTHENTIHASH, CATALOG_FILE_PATH, "
    "CATALOG_MODIFIED_TS, SIGNATURES_JS FROM FILE WHERE PATH = ?";

constexpr char kUpdateFacts[] =
    "UPDATE FILE SET MD5_HASH = %Q, SHA1_HASH = %Q, SHA2_HASH = %Q, IMP_HASH = %Q, "
    "ORIG_FILE_NAME = %Q, PEVERINFO_JS = %Q, IS_DOTNET = %u, SECTION_HASHES = %Q, "
    "DOTNET_STREAM_HASHES = %Q, EMBEDDED_SIGNATURE = %u, CATALOG_SIGNATURE = %u, "
    "SHA1_AUTHENTIHASH = %Q, SHA2_AUTHENTIHASH = %Q, CATALOG_FILE_PATH = %Q, "
    "CATALOG_MODIFIED_TS = %Q, SIGNATURES_JS = %Q, FILESCORE_TS = datetime('now') WHERE PATH = %Q";

NimboStatus VersionJson(const std::vector<CachedVersionEntry>& entries, std::string& out) {
  Quorvel::QuorvelMap doc;
  for (const CachedVersionEntry& e : entries) {
    Quorvel::QuorvelMap entry;
    TK_RETURN_IF_ERROR(entry.SetS64("language", e.language));
    TK_RETURN_IF_ERROR(entry.SetS64("code_page", e.codePage));
    TK_RETURN_IF_ERROR(entry.SetStringFromWide("key", e.key));
    TK_RETURN_IF_ERROR(entry.SetStringFromWide("value", e.value));
    TK_RETURN_IF_ERROR(doc.AppendMap(kValues, entry));
  }
  return doc.ToJson(out);
}

NimboStatus SignaturesJson(const std::vector<CachedSignature>& entries, std::string& out) {
  Quorvel::QuorvelMap doc;
  for (const CachedSignature& e : entries) {
    Quorvel::QuorvelMap entry;
    TK_RETURN_IF_ERROR(entry.SetS64("id", e.id));
    TK_RETURN_IF_ERROR(entry.SetU64("status", e.status));
    TK_RETURN_IF_ERROR(entry.SetStringFromWide("subject_name", e.subjectName));
    TK_RETURN_IF_ERROR(entry.SetString("thumbprint_sha256", e.thumbprintSha256));
    TK_RETURN_IF_ERROR(doc.AppendMap(kValues, entry));
  }
  return doc.ToJson(out);
}

NimboStatus HashesJson(const std::vector<NamedHashes>& entries, std::string& out) {
  Quorvel::QuorvelMap doc;
  for (const NamedHashes& e : entries) {
    Quorvel::QuorvelMap entry;
    TK_RETURN_IF_ERROR(entry.SetString("name", e.name));
    TK_RETURN_IF_ERROR(entry.SetString("md5", e.hashes.md5));
    TK_RETURN_IF_ERROR(entry.SetString("sha256", e.hashes.sha256));
    TK_RETURN_IF_ERROR(doc.AppendMap(kValues, entry));
  }
  return doc.ToJson(out);
}

// Calls `take` for each entry map of the "values" array of the JSON text.
// An absent array is no entries; a text that is not a JSON object fails.
template <typename Take>
NimboStatus ForEachEntry(const std::string& text, Take take) {
  Quorvel::QuorvelMap doc;
  TK_RETURN_IF_ERROR(doc.FromJson(text, 1));
  for (uint64_t i = 0;; ++i) {
    Quorvel::QuorvelMap entry;
    const NimboStatus status = doc.GetMapAt(kValues, i, entry);
    if (status == kStatusNotFound || status == kStatusOutOfRange) return kStatusSuccess;
    if (status != kStatusSuccess) return TK_FAIL(status);
    TK_RETURN_IF_ERROR(take(entry));
  }
}

NimboStatus ReadHashes(const std::string& text, std::vector<NamedHashes>& out) {
  return ForEachEntry(text, [&out](const Quorvel::QuorvelMap& entry) {
    NamedHashes h;
    TK_RETURN_IF_ERROR(entry.GetString("name", h.name));
    TK_RETURN_IF_ERROR(entry.GetString("md5", h.hashes.md5));
    TK_RETURN_IF_ERROR(entry.GetString("sha256", h.hashes.sha256));
    out.push_back(std::move(h));
    return kStatusSuccess;
  });
}

NimboStatus Text(const SqlRow& row, size_t column, std::string& out) {
  return row[column]->GetString(&out);
}

}  // namespace

NimboStatus Database::ParseFactsRow(const SqlRow& row, FileFactsRow& out) {
  std::string path;
  std::string original_name;
  std::string version_js;
  std::string section_js;
  std::string stream_js;
  std::string catalog_path;
  std::string signatures_js;
  uint32_t is_dot_net = 0;
  TK_RETURN_IF_ERROR(Text(row, 0, path));
  TK_RETURN_IF_ERROR(Text(row, 1, out.modifiedTs));
  TK_RETURN_IF_ERROR(Text(row, 2, out.hashes.md5));
  TK_RETURN_IF_ERROR(Text(row, 3, out.hashes.sha1));
  TK_RETURN_IF_ERROR(Text(row, 4, out.hashes.sha256));
  TK_RETURN_IF_ERROR(Text(row, 5, out.pe.importHash));
  TK_RETURN_IF_ERROR(Text(row, 6, original_name));
  TK_RETURN_IF_ERROR(Text(row, 7, version_js));
  TK_RETURN_IF_ERROR(row[8]->GetU32(&is_dot_net));
  if (is_dot_net == 1) {
    TK_RETURN_IF_ERROR(Text(row, 9, section_js));
    TK_RETURN_IF_ERROR(Text(row, 10, stream_js));
    out.pe.isDotNet = true;
  } else if (is_dot_net == 2) {
    out.pe.isDotNet = false;
  }
  TK_RETURN_IF_ERROR(row[11]->GetBool(&out.signing.hasEmbeddedSignature));
  TK_RETURN_IF_ERROR(row[12]->GetBool(&out.signing.hasCatalogSignature));
  TK_RETURN_IF_ERROR(Text(row, 13, out.signing.sha1Authentihash));
  TK_RETURN_IF_ERROR(Text(row, 14, out.signing.sha256Authentihash));
  TK_RETURN_IF_ERROR(Text(row, 15, catalog_path));
  TK_RETURN_IF_ERROR(Text(row, 16, out.signing.catalogModifiedTs));
  TK_RETURN_IF_ERROR(Text(row, 17, signatures_js));
  out.path = winemu::Utf8ToUtf16(path);
  out.pe.originalFileName = winemu::Utf8ToUtf16(original_name);
  out.signing.catalogFilePath = winemu::Utf8ToUtf16(catalog_path);

  TK_RETURN_IF_ERROR(ForEachEntry(version_js, [&out](const Quorvel::QuorvelMap& entry) {
    CachedVersionEntry e;
    TK_RETURN_IF_ERROR(entry.GetS32("language", e.language));
    TK_RETURN_IF_ERROR(entry.GetS32("code_page", e.codePage));
    TK_RETURN_IF_ERROR(entry.GetWideString("key", e.key));
    TK_RETURN_IF_ERROR(entry.GetWideString("value", e.value));
    out.pe.versionInfo.push_back(std::move(e));
    return kStatusSuccess;
  }));
  TK_RETURN_IF_ERROR(ForEachEntry(signatures_js, [&out](const Quorvel::QuorvelMap& entry) {
    CachedSignature e;
    TK_RETURN_IF_ERROR(entry.GetS32("id", e.id));
    TK_RETURN_IF_ERROR(entry.GetU32("status", e.status));
    TK_RETURN_IF_ERROR(entry.GetWideString("subject_name", e.subjectName));
    TK_RETURN_IF_ERROR(entry.GetString("thumbprint_sha256", e.thumbprintSha256));
    out.signing.signatures.push_back(std::move(e));
    return kStatusSuccess;
  }));
  if (is_dot_net == 1) {
    TK_RETURN_IF_ERROR(ReadHashes(section_js, out.pe.sectionHashes));
    TK_RETURN_IF_ERROR(ReadHashes(stream_js, out.pe.streamHashes));
  }
  return kStatusSuccess;
}

NimboStatus Database::GetFileFacts(const WString& path, FileFactsRow& out) {
  std::string key;
  TK_RETURN_IF_ERROR(RowKey(path, key));
  const std::vector<SqlColumnType> types = {
      SqlColumnType::Text,    SqlColumnType::Text, SqlColumnType::Text, SqlColumnType::Text,
      SqlColumnType::Text,    SqlColumnType::Text, SqlColumnType::Text, SqlColumnType::Text,
      SqlColumnType::Integer, SqlColumnType::Text, SqlColumnType::Text, SqlColumnType::Integer,
      SqlColumnType::Integer, SqlColumnType::Text, SqlColumnType::Text, SqlColumnType::Text,
      SqlColumnType::Text,    SqlColumnType::Text};
  std::vector<SqlRow> rows;
  // Looked up for every image of every process: kept prepared.
  const NimboStatus queried = sql_.QueryKept(kSelectFacts, types, {key}, &rows);
  if (queried != kStatusSuccess) {
    TK_TRACE_SET(queried);
    return TK_FAIL(queried);
  }
  if (rows.size() != 1 || rows[0].size() != types.size()) return TK_FAIL(kStatusNotFound);
  FileFactsRow row;
  TK_RETURN_IF_ERROR(ParseFactsRow(rows[0], row));
  out = std::move(row);
  return kStatusSuccess;
}

NimboStatus Database::MakeRoomLocked(const std::string& key) {
  if (rowCount < maxRows) return kStatusSuccess;
  // A path that has its row already needs no room.
  std::vector<SqlRow> rows;
  TK_RETURN_IF_ERROR(sql_.QueryFormat({SqlColumnType::Integer}, &rows,
                                      "SELECT COUNT(*) FROM FILE WHERE PATH = %Q", key.c_str()));
  uint64_t present = 0;
  if (rows.size() == 1 && rows[0].size() == 1 && rows[0][0]->GetU64(&present) == kStatusSuccess &&
      present > 0) {
    return kStatusSuccess;
  }
  // A full table drops its least recently updated rows (a tenth of the limit,
  // so that the next saves do not each pay for a trim) instead of refusing
  // every save from now on.
  const uint64_t drop = rowCount - maxRows + 1 + maxRows / 10;
  TK_RETURN_IF_ERROR(sql_.ExecuteFormat(
      "DELETE FROM FILE WHERE rowid IN (SELECT rowid FROM FILE ORDER BY FILESCORE_TS ASC, rowid "
      "ASC LIMIT %llu);",
      static_cast<unsigned long long>(drop)));
  if (!LoadRowCount()) rowCount = 0;
  if (rowCount >= maxRows) return TK_FAIL(kStatusTooBig);
  return kStatusSuccess;
}

NimboStatus Database::SaveFileFacts(const FileFactsRow& row) {
  std::string key;
  TK_RETURN_IF_ERROR(RowKey(row.path, key));
  Mutex::LockGuard hold(sql_.lock());
  TK_RETURN_IF_ERROR(MakeRoomLocked(key));
  std::string version_js;
  std::string signatures_js;
  std::string section_js;
  std::string stream_js;
  TK_RETURN_IF_ERROR(VersionJson(row.pe.versionInfo, version_js));
  TK_RETURN_IF_ERROR(SignaturesJson(row.signing.signatures, signatures_js));
  const std::string catalog_path = winemu::Utf16ToUtf8(row.signing.catalogFilePath);
  const std::string original_name = winemu::Utf16ToUtf8(row.pe.originalFileName);
  const unsigned is_dot_net = !row.pe.isDotNet.has_value() ? 0u : (*row.pe.isDotNet ? 1u : 2u);
  if (is_dot_net == 1) {
    TK_RETURN_IF_ERROR(HashesJson(row.pe.sectionHashes, section_js));
    TK_RETURN_IF_ERROR(HashesJson(row.pe.streamHashes, stream_js));
  }
  TK_RETURN_IF_ERROR(UpsertFileRow(key, row.modifiedTs));
  return sql_.ExecuteFormat(
      kUpdateFacts, row.hashes.md5.c_str(), row.hashes.sha1.c_str(), row.hashes.sha256.c_str(),
      row.pe.importHash.c_str(), original_name.c_str(), version_js.c_str(), is_dot_net,
      section_js.c_str(), stream_js.c_str(), row.signing.hasEmbeddedSignature ? 1u : 0u,
      row.signing.hasCatalogSignature ? 1u : 0u, row.signing.sha1Authentihash.c_str(),
      row.signing.sha256Authentihash.c_str(), catalog_path.c_str(),
      row.signing.catalogModifiedTs.c_str(), signatures_js.c_str(), key.c_str());
}

}  // namespace FileCache
