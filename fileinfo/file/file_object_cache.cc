/*
 * Puts a stored facts row in front of the file work of FileObject. Load determines what is
 * missing, fills what it can from the row through LoadFromCache, and leaves the remainder to
 * FileObject::Load. When that brought something new, SaveToCache writes the facts back. One mutex
 * spans the whole sequence, while the inherited `lock` is taken for short accesses to `info`.
 */
#include "fileinfo/file/file_object_cache.h"

#include <utility>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "fileinfo/file/file_cache.h"
#include "platform/files/file_system.h"

namespace {

FileInfoKinds Without(FileInfoKinds kinds, FileInfoKinds removed) {
  return FileInfoKinds::FromValue(kinds.Value() & ~removed.Value());
}

}  // namespace

NimboStatus FileObjectCache::SetHashes(const FileHashes& digests) {
  const NimboStatus status = FileObject::SetHashes(digests);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    return status;
  }
  return kStatusSuccess;
}

// Frees the PE object alone. Import hash, version strings and .NET facts stay available, and
// callers of GetInformation keep their own copies; the next request for the object has to parse
// the file again.
void FileObjectCache::ForgetPeInfo() {
  Mutex::SrwExclusiveGuard guard(lock);
  info.peInfo.reset();
}

// Fills digests only where none is known, but lets a non-empty import hash or version list replace
// the present one. The PE object and .NET facts are not restored here, so requests for them still
// reach the file.
NimboStatus FileObjectCache::LoadFromCache(const winemu::FILETIME* contents_write_time) {
  FileCache::FileFactsRow row;
  TK_RETURN_IF_ERROR(FileCache::GetFileFacts(filePath, contents_write_time, row));
  Mutex::SrwExclusiveGuard guard(lock);
  if (!row.hashes.IsEmpty()) {
    if (!info.hashes) info.hashes.emplace();
    if (info.hashes->md5.empty()) info.hashes->md5 = row.hashes.md5;
    if (info.hashes->sha1.empty()) info.hashes->sha1 = row.hashes.sha1;
    if (info.hashes->sha256.empty()) info.hashes->sha256 = row.hashes.sha256;
  }
  if (!row.pe.importHash.empty()) info.importHash = row.pe.importHash;
  if (!row.pe.versionInfo.empty()) {
    std::vector<PeVersionEntry> entries;
    for (const FileCache::CachedVersionEntry& e : row.pe.versionInfo) {
      PeVersionEntry entry;
      entry.Language = static_cast<uint16_t>(e.language);
      entry.CodePage = static_cast<uint16_t>(e.codePage);
      entry.Key = e.key;
      entry.Value = e.value;
      entries.push_back(std::move(entry));
    }
    info.versionInfo = std::move(entries);
  }
  if (!info.signature || !info.signature->isVerified) {
    SignatureInfo record;
    record.path = filePath;
    const FileCache::SigningFacts& s = row.signing;
    bool verified = s.hasEmbeddedSignature || s.hasCatalogSignature;
    Buffer bytes;
    if (StringLib::HexToBytes(s.sha1Authentihash, bytes) == kStatusSuccess) {
      record.catalogHashDefault.assign(bytes.Data(), bytes.Data() + bytes.Size());
    }
    if (StringLib::HexToBytes(s.sha256Authentihash, bytes) == kStatusSuccess) {
      record.catalogHashSha256.assign(bytes.Data(), bytes.Data() + bytes.Size());
    }
    // A catalog that no longer matches its saved state withdraws the verified mark. The signature
    // then still counts as missing, and the base load checks it anew.
    if (s.hasCatalogSignature && FileCache::IsStale(s.catalogFilePath, s.catalogModifiedTs)) {
      verified = false;
    }
    if (verified) {
      record.isVerified = true;
      record.isCatalogSigned = s.hasCatalogSignature;
      record.catalogPath = s.catalogFilePath;
      record.hasEmbeddedSignature = s.hasEmbeddedSignature;
      record.statusText.clear();
      for (const FileCache::CachedSignature& cached : s.signatures) {
        SignatureEntry entry;
        entry.signer.subjectName = cached.subjectName;
        entry.hasSigner = true;
        Authenticode::SetStatus(entry, cached.status);
        entry.signer.thumbprint = cached.thumbprintSha256;
        // One entry with the trusted status is enough to mark the whole record as trusted.
        if (entry.statusName == kSignatureTrustedStatusName) record.isTrusted = true;
        record.signatures.push_back(std::move(entry));
      }
    }
    // Stored even when not verified, because the authentihashes it carries let Load see that the
    // row already had them.
    info.signature = std::move(record);
  }
  return kStatusSuccess;
}

NimboStatus FileObjectCache::SaveToCache() {
  FileCache::FileFactsRow row;
  SignatureInfo signature;
  std::vector<PeVersionEntry> versions;
  winemu::FILETIME last_write;
  uint64_t size = 0;
  bool size_known = false;
  {
    // Takes copies under the lock, so the conversions, the catalog lookup and the cache write
    // below run without it.
    Mutex::SrwSharedGuard guard(lock);
    if (info.signature) signature = *info.signature;
    if (info.importHash) row.pe.importHash = *info.importHash;
    if (info.versionInfo) versions = *info.versionInfo;
    if (info.hashes) row.hashes = *info.hashes;
    last_write = info.lastWriteTime;
    size = info.size;
    // With attributes 0 the size has not been read either, so the version text is built without a
    // size instead of with a misleading 0.
    size_known = info.attributes != 0;
  }
  row.path = filePath;
  TK_RETURN_IF_ERROR(
      FileCache::VersionText(last_write, size_known ? &size : nullptr, row.modifiedTs));
  for (const PeVersionEntry& e : versions) {
    row.pe.versionInfo.push_back({e.Language, e.CodePage, e.Key, e.Value});
    if (e.Key == u"OriginalFilename") row.pe.originalFileName = e.Value;
  }
  FileCache::SigningFacts& s = row.signing;
  // The flags are saved for trusted signatures only. An untrusted one is written with both flags
  // false and no entries, so it comes back as unverified and is examined again.
  s.hasEmbeddedSignature = signature.hasEmbeddedSignature && signature.isTrusted;
  s.hasCatalogSignature = signature.isCatalogSigned && signature.isTrusted;
  (void)StringLib::BytesToHex(signature.catalogHashDefault.data(),
                              signature.catalogHashDefault.size(), s.sha1Authentihash);
  (void)StringLib::BytesToHex(signature.catalogHashSha256.data(),
                              signature.catalogHashSha256.size(), s.sha256Authentihash);
  s.catalogFilePath = signature.catalogPath;
  // Records the catalog's own time and size, which the staleness test receives at the next read.
  // If the catalog cannot be queried, a default time without size is used.
  if (s.hasCatalogSignature) {
    FileSystem::FileAttributes catalog;
    if (FileSystem::GetFileAttributes(signature.catalogPath, catalog, true) == kStatusSuccess) {
      (void)FileCache::VersionText(catalog.lastWriteTime, &catalog.size, s.catalogModifiedTs);
    } else {
      (void)FileCache::VersionText(winemu::FILETIME{}, nullptr, s.catalogModifiedTs);
    }
  }
  if (s.hasEmbeddedSignature || s.hasCatalogSignature) {
    int32_t id = 0;
    for (const SignatureEntry& entry : signature.signatures) {
      s.signatures.push_back(
          {id++, entry.statusCode, entry.signer.subjectName, entry.signer.thumbprint});
    }
  }
  TK_RETURN_IF_ERROR(FileCache::SaveFileFacts(row));
  return kStatusSuccess;
}

NimboStatus FileObjectCache::Load(FileInfoKinds kinds, const winemu::FILETIME* expected_write_time,
                                  std::shared_ptr<Buffer> contents,
                                  const winemu::FILETIME* contents_write_time) {
  // Held to the end, so a second thread asking for the same kinds waits and then finds them in
  // memory. It is separate from `lock`, which the calls below take themselves.
  Mutex::LockGuard hold(loadMutex);
  if ((contents != nullptr) != (contents_write_time != nullptr)) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  if (FileObjects::IsChangeJournalLog(filePath)) return TK_FAIL(kStatusInvalidFile);

  if (contents != nullptr) {
    // The reset has to come before the missing kinds are worked out; otherwise facts of another
    // version could satisfy the request.
    if (!HasLastWriteTime(contents_write_time)) {
      FileInformation fresh;
      fresh.lastWriteTime = *contents_write_time;
      Reset(fresh);
    }
  } else if (!HasLastWriteTime(expected_write_time)) {
    (void)IsUnchanged();
  }
  const bool attributes_pending = contents != nullptr && !AttributesKnown();
  // Bits above the low eight are ignored: 0x104 is treated as 0x04.
  FileInfoKinds missing = Without(FileInfoKinds::FromValue(kinds.Value() & 0xff), AvailableKinds());
  if (missing.Empty() && !attributes_pending) return kStatusSuccess;
  // This version of the file is known to be no image: its image facts are
  // not looked for in the cache or on disk again.
  const FileInfoKinds image_kinds = FileInfoKinds::ImpHash | FileInfoKinds::PeInfo |
                                    FileInfoKinds::VersionInfo | FileInfoKinds::DotNet;
  // Applies only if everything missing is an image fact. A request for version strings alone ends
  // here, while one that also lacks a SHA-256 continues.
  if (contents == nullptr && !attributes_pending && !(missing & image_kinds).Empty() &&
      Without(missing, image_kinds).Empty() && IsKnownNotImage()) {
    return TK_FAIL(kStatusInvalidFile);
  }
  if (!missing.Empty()) {
    (void)LoadFromCache(contents_write_time);
    missing = Without(missing, AvailableKinds());
    if (missing.Empty() && !attributes_pending) return kStatusSuccess;
  }

  winemu::FILETIME before;
  bool had_authentihash;
  {
    Mutex::SrwSharedGuard guard(lock);
    before = info.lastWriteTime;
    had_authentihash = info.signature && !info.signature->catalogHashSha256.empty();
  }
  const NimboStatus loaded =
      FileObject::Load(kinds, expected_write_time, std::move(contents), contents_write_time);
  if (loaded != kStatusSuccess) return TK_FAIL(loaded);

  bool save;
  {
    Mutex::SrwSharedGuard guard(lock);
    const FileInfoKinds now = AvailableKindsLocked();
    // Saves when the file's version changed or a kind still missing after the cache read is now
    // present. Facts that came from the row alone cause no write.
    save = !SameFileTime(before, info.lastWriteTime) || !(missing & now).Empty();
    // An unverified signature does not count as available, yet its newly computed SHA-256
    // authentihash is worth keeping. `had_authentihash` stops the same row from being written
    // again at each later load.
    if (!save && missing.signature && !now.signature && info.signature &&
        !info.signature->isTrusted && !had_authentihash &&
        !info.signature->catalogHashSha256.empty()) {
      save = true;
    }
  }
  // Called after the shared guard has ended, because SaveToCache locks for itself. A failed save
  // does not affect the result, as the facts are already in memory.
  if (save) (void)SaveToCache();
  return kStatusSuccess;
}
