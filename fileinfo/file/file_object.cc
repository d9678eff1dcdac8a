/*
 * Gathers facts about a file in stages, so that work already done for the same last-write time is
 * not repeated. GetInformation runs Load and then copies the requested facts out under the shared
 * lock. In disk mode Load first checks the time on disk, which may reset the object, and passes
 * the missing kinds to ComputeMissing. In buffer mode it works from the caller's bytes first,
 * leaves the rest to a temporary copy of the object, and merges that copy if the disk file still
 * has the buffer's time. LoadPeFacts serves both modes and hands back bytes it read, so they can
 * be hashed too.
 */
#include "fileinfo/file/file_object.h"

#include <filesystem>
#include <string>
#include <utility>

#include "core/logging/logging.h"
#include "fileinfo/signature/file_signature.h"
#include "platform/files/file.h"
#include "platform/files/file_system.h"
#include "platform/hashing/hash.h"
#include "winemu/files/volumes/volumes.h"

namespace {

constexpr uint32_t kDirectoryAttribute = 0x10;
// This is 1,073,741,824 bytes, the limit handed to ReadWholeFile. It lies below the int32_t
// maximum of 2,147,483,647, which matters because the buffer size is later cast to int32_t for
// hashing.
constexpr uint64_t kWholeFileLimit = uint64_t{1} << 30;

const FileInfoKinds kDigestKinds = FileInfoKinds::Md5 | FileInfoKinds::Sha1 | FileInfoKinds::Sha256;
// These kinds come from parsing a PE image. LoadPeFacts returns at once when none of them is
// needed, and a file that is no image can supply none of them.
const FileInfoKinds kPeKinds = FileInfoKinds::ImpHash | FileInfoKinds::PeInfo |
                               FileInfoKinds::VersionInfo | FileInfoKinds::DotNet;

// Clears the bits of `removed` in `kinds`: 0b0111 without 0b0010 gives 0b0101. Bits set in
// `removed` alone have no effect, so a caller may pass everything that is available.
FileInfoKinds Without(FileInfoKinds kinds, FileInfoKinds removed) {
  return FileInfoKinds::FromValue(kinds.Value() & ~removed.Value());
}
bool Any(FileInfoKinds kinds, FileInfoKinds of) { return !(kinds & of).Empty(); }

// The file-system status of the path (links followed): false when it does
// not exist or cannot be queried.
bool PathExists(const WString& path) {
  std::string linux_path;
  if (!winemu::DosPathToLinux(path, &linux_path)) return false;
  std::error_code ec;
  // The error_code overload reports failure through `ec` instead of throwing. An access error
  // therefore ends as false here, just like a missing file.
  const auto status = std::filesystem::status(linux_path, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace

FileInformation& FileInformation::operator=(FileInformation&& other) noexcept {
  // Without this test a self-move would go on to clear the object's own path and optionals.
  if (this == &other) return *this;
  path = std::move(other.path);
  other.path.clear();
  size = other.size;
  lastWriteTime = other.lastWriteTime;
  lastAccessTime = other.lastAccessTime;
  creationTime = other.creationTime;
  attributes = other.attributes;
  hashes = std::move(other.hashes);
  // Moving from an optional leaves it engaged with a moved-from value. The explicit reset is
  // needed because has_value() is what AvailableKindsLocked takes as proof that a fact is known.
  other.hashes.reset();
  peInfo = std::move(other.peInfo);
  isDotNet = other.isDotNet;
  dotNetKnown = other.dotNetKnown;
  sectionHashes = std::move(other.sectionHashes);
  other.sectionHashes.reset();
  streamHashes = std::move(other.streamHashes);
  other.streamHashes.reset();
  importHash = std::move(other.importHash);
  other.importHash.reset();
  versionInfo = std::move(other.versionInfo);
  other.versionInfo.reset();
  signature = std::move(other.signature);
  other.signature.reset();
  return *this;
}

namespace FileObjects {

// Writes to `out` after the query has succeeded, so a failure leaves the caller's record as it
// was. Digests, PE facts and signature in `out` are not touched in either case.
NimboStatus ReadAttributes(const WString& path, FileInformation& out) {
  FileSystem::FileAttributes attrs;
  const NimboStatus status = FileSystem::GetFileAttributes(path, attrs, true);
  if (status != kStatusSuccess) return status;
  out.path = std::move(attrs.path);
  out.size = attrs.size;
  out.lastWriteTime = attrs.lastWriteTime;
  out.lastAccessTime = attrs.lastAccessTime;
  out.creationTime = attrs.creationTime;
  out.attributes = attrs.attributes;
  return kStatusSuccess;
}

// Compares everything after the first character, so any drive letter matches. The tail has 40
// characters once the terminator is subtracted, hence a path must be exactly 41 long. Only A to Z
// are folded to lower case, which suffices because the tail is plain ASCII.
bool IsChangeJournalLog(const WString& path) {
  static constexpr char16_t kTail[] = u":\\system volume information\\tracking.log";
  constexpr size_t kTailLength = sizeof(kTail) / sizeof(kTail[0]) - 1;
  if (path.size() != kTailLength + 1) return false;
  for (size_t i = 0; i < kTailLength; ++i) {
    char16_t c = path[i + 1];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kTail[i]) return false;
  }
  return true;
}

}  // namespace FileObjects

FileObject::FileObject(const WString& path) : filePath(path) {
  // Set before the read, because ReadAttributes leaves the record alone on failure and the path
  // must be present even then. On success it is replaced by the path the file system reported.
  info.path = path;
  // A path that cannot be read keeps attributes 0; the loader retries.
  (void)FileObjects::ReadAttributes(filePath, info);
}

// Copies under the source's shared lock, so the facts and the PE verdict belong together. The PE
// object itself is shared through its pointer, not duplicated.
FileObject::FileObject(CopyTag, FileObject& source) : filePath(source.filePath) {
  Mutex::SrwSharedGuard guard(source.lock);
  info = source.info;
  peCheckResult = source.peCheckResult;
  peCheckDone = source.peCheckDone;
}

// Only the last-write time decides. If it is equal, the fresh record is dropped, so a changed
// access time or attribute alone does not reach `info`. `changed` is written on success only.
NimboStatus FileObject::Refresh(const WString& path, bool* changed) {
  if (path.empty()) return TK_FAIL(kStatusInvalidParameter);
  FileInformation fresh;
  const NimboStatus status = FileObjects::ReadAttributes(path, fresh);
  if (status != kStatusSuccess) return TK_FAIL(status);
  bool differs;
  {
    Mutex::SrwSharedGuard guard(lock);
    differs = !SameFileTime(info.lastWriteTime, fresh.lastWriteTime);
  }
  // The shared guard has ended by now because Reset takes the same lock exclusively, and holding
  // both in one thread would deadlock.
  if (differs) Reset(fresh);
  if (changed != nullptr) *changed = differs;
  return kStatusSuccess;
}

// This query has a side effect: on a changed time Refresh has already dropped the computed facts
// when false is returned. Callers must read the available kinds afterwards, not before.
bool FileObject::IsUnchanged() {
  bool changed = false;
  const NimboStatus status = Refresh(filePath, &changed);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return false;
  }
  return !changed;
}

void FileObject::Reset(const FileInformation& fresh) {
  FileInformation replacement = fresh;
  Mutex::SrwExclusiveGuard guard(lock);
  // Buffer mode passes a record that holds nothing but a time, so the path has to be carried over.
  // Its attributes of 0 then mark the size and the other times as still to be read.
  replacement.path = info.path;
  info = std::move(replacement);
  // The PE verdict belongs to the old bytes; keeping it could reject a file that has since become
  // an image.
  peCheckDone = false;
  peCheckResult = 0;
}

bool FileObject::HasLastWriteTime(const winemu::FILETIME* time) {
  // Null means that the caller knows no time, which counts as a mismatch and sends Load to the
  // disk.
  if (time == nullptr) return false;
  Mutex::SrwSharedGuard guard(lock);
  return SameFileTime(info.lastWriteTime, *time);
}

// The caller must hold `lock`, shared or exclusive. Presence alone is not enough for some kinds: a
// digest needs a non-empty text and a signature must be verified, so an unverified record is kept
// but still counts as missing. For .NET the test is `dotNetKnown`, so a native image counts as
// answered.
FileInfoKinds FileObject::AvailableKindsLocked() const {
  FileInfoKinds kinds;
  if (info.hashes) {
    kinds.md5 = !info.hashes->md5.empty();
    kinds.sha1 = !info.hashes->sha1.empty();
    kinds.sha256 = !info.hashes->sha256.empty();
  }
  kinds.impHash = info.importHash.has_value();
  kinds.signature = info.signature.has_value() && info.signature->isVerified;
  kinds.peInfo = info.peInfo != nullptr;
  kinds.versionInfo = info.versionInfo.has_value();
  kinds.dotNet = info.dotNetKnown;
  return kinds;
}

FileInfoKinds FileObject::AvailableKinds() {
  Mutex::SrwSharedGuard guard(lock);
  return AvailableKindsLocked();
}

bool FileObject::IsKnownNotImage() {
  Mutex::SrwSharedGuard guard(lock);
  // Both fields are needed, since a result of 0 is also the initial value before any check has
  // run.
  return peCheckDone && peCheckResult == 0;
}

bool FileObject::AttributesKnown() {
  Mutex::SrwSharedGuard guard(lock);
  return info.attributes != 0;
}

NimboStatus FileObject::SetHashes(const FileHashes& digests) {
  if (digests.IsEmpty()) return TK_FAIL(kStatusInvalidInput);
  Mutex::SrwExclusiveGuard guard(lock);
  // All three texts are replaced, including by empty ones. Passing just a SHA-256 to an object
  // that knew an MD5 leaves the MD5 empty and so no longer available. StoreHashes is the variant
  // that keeps the others.
  if (info.hashes) {
    info.hashes->md5 = digests.md5;
    info.hashes->sha1 = digests.sha1;
    info.hashes->sha256 = digests.sha256;
  } else {
    info.hashes = digests;
  }
  return kStatusSuccess;
}

// Load runs before the lock is taken, and the result is built in a local copy so that `out`
// changes in one step at the end. Success does not promise that every requested kind is present: a
// directory yields none, and a signature that could not be verified is not reported as an error.
// Callers should test the optionals and pointers they use.
NimboStatus FileObject::GetInformation(FileInfoKinds kinds, FileInformation& out, bool best_effort,
                                       const winemu::FILETIME* expected_write_time,
                                       std::shared_ptr<Buffer> contents,
                                       const winemu::FILETIME* contents_write_time) {
  const NimboStatus loaded =
      Load(kinds, expected_write_time, std::move(contents), contents_write_time);
  if (loaded != kStatusSuccess && !best_effort) return TK_FAIL(loaded);
  FileInformation copy;
  Mutex::SrwSharedGuard guard(lock);
  copy.path = info.path;
  copy.size = info.size;
  copy.lastWriteTime = info.lastWriteTime;
  copy.lastAccessTime = info.lastAccessTime;
  copy.creationTime = info.creationTime;
  copy.attributes = info.attributes;
  if (Any(kinds, kDigestKinds) && info.hashes) {
    // The record exists as soon as any digest was asked for and some digest record is known, so a
    // single text in it may still be empty.
    copy.hashes.emplace();
    if (kinds.md5) copy.hashes->md5 = info.hashes->md5;
    if (kinds.sha1) copy.hashes->sha1 = info.hashes->sha1;
    if (kinds.sha256) copy.hashes->sha256 = info.hashes->sha256;
  }
  if (kinds.impHash && info.importHash) copy.importHash = info.importHash;
  // The caller gets a PE object of its own; the stored one is shared with other threads that read
  // it outside the lock.
  if (kinds.peInfo && info.peInfo) copy.peInfo = std::make_shared<PeInfoWin32>(*info.peInfo);
  if (kinds.dotNet) {
    copy.isDotNet = info.isDotNet;
    copy.dotNetKnown = info.dotNetKnown;
    if (info.sectionHashes) copy.sectionHashes = info.sectionHashes;
    if (info.streamHashes) copy.streamHashes = info.streamHashes;
  }
  if (kinds.versionInfo && info.versionInfo) copy.versionInfo = info.versionInfo;
  if (kinds.signature && info.signature) copy.signature = info.signature;
  out = std::move(copy);
  return kStatusSuccess;
}

NimboStatus FileObject::GetHashes(FileHashes& out) {
  // Only SHA-256 is requested. The MD5 and SHA-1 texts are whatever earlier loads left behind and
  // may be empty.
  const NimboStatus loaded = Load(FileInfoKinds::Sha256, nullptr, nullptr, nullptr);
  if (loaded != kStatusSuccess) return TK_FAIL(loaded);
  Mutex::SrwSharedGuard guard(lock);
  if (!info.hashes) return TK_FAIL(kStatusNotFound);
  out.md5 = info.hashes->md5;
  out.sha1 = info.hashes->sha1;
  out.sha256 = info.hashes->sha256;
  return kStatusSuccess;
}

NimboStatus FileObject::Load(FileInfoKinds kinds, const winemu::FILETIME* expected_write_time,
                             std::shared_ptr<Buffer> contents,
                             const winemu::FILETIME* contents_write_time) {
  if (FileObjects::IsChangeJournalLog(filePath)) return TK_FAIL(kStatusInvalidFile);
  // Bytes and their time must come together: without the time it would be unknown which version of
  // the file the facts describe.
  if ((contents != nullptr) != (contents_write_time != nullptr)) {
    return TK_FAIL(kStatusInvalidParameter);
  }

  if (contents == nullptr) {
    // Disk mode.
    if (HasLastWriteTime(expected_write_time)) {
      Mutex::SrwSharedGuard guard(lock);
      if (AvailableKindsLocked().Has(kinds) || (info.attributes & kDirectoryAttribute) != 0) {
        return kStatusSuccess;
      }
    }
    if (!PathExists(filePath)) return TK_FAIL(kStatusFailedToResolveFilePath);
    FileInfoKinds available;
    // If the file changed or could not be read, `available` stays empty and all requested kinds
    // are computed again. Asking AvailableKinds before this call could report facts that the reset
    // has just dropped.
    if (IsUnchanged()) {
      available = AvailableKinds();
      if (available.Has(kinds)) return kStatusSuccess;
    }
    {
      // Tested after IsUnchanged, so the attributes are those of the current version when a reset
      // took place.
      Mutex::SrwSharedGuard guard(lock);
      if ((info.attributes & kDirectoryAttribute) != 0) return kStatusSuccess;
    }
    const NimboStatus status = ComputeMissing(available, Without(kinds, available));
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    return status;
  }

  // Buffer mode.
  const winemu::FILETIME buffer_time = *contents_write_time;
  // The buffer defines the version from here on. Facts of another time are dropped, and the
  // attributes become 0 until the disk is seen to hold the same version.
  if (!HasLastWriteTime(contents_write_time)) {
    FileInformation fresh;
    fresh.lastWriteTime = buffer_time;
    Reset(fresh);
  }
  FileInfoKinds available = AvailableKinds();
  FileInfoKinds needed = Without(kinds, available);
  // Even with all kinds known, pending attributes keep the load going, down to the step that reads
  // them from disk.
  if (needed.Empty() && AttributesKnown()) return kStatusSuccess;

  NimboStatus digest_status = kStatusSuccess;
  if (Any(needed, kDigestKinds)) {
    winemu::FILETIME time;
    {
      Mutex::SrwSharedGuard guard(lock);
      time = info.lastWriteTime;
    }
    FileHashes digests;
    digest_status = Hash::HashBufferWithEaCache(filePath, &time, contents->Data(),
                                                static_cast<int32_t>(contents->Size()), &digests,
                                                needed.md5, needed.sha1, needed.sha256, false);
    if (digest_status == kStatusSuccess) {
      StoreHashes(needed, std::move(digests));
      needed = Without(needed, kDigestKinds);
    }
  }
  const NimboStatus pe_status = LoadPeFacts(needed, available, contents);
  if (pe_status == kStatusSuccess) needed = Without(needed, kPeKinds);
  // A digest failure does not stop the PE work, so as much as possible is stored. When both fail,
  // the digest status is the one returned.
  const NimboStatus result = digest_status != kStatusSuccess ? digest_status : pe_status;

  NimboStatus late = kStatusSuccess;
  bool changed = false;
  // Asks the object again instead of trusting `needed`, so it covers kinds that failed above as
  // well as the signature, which the buffer steps do not handle.
  available = AvailableKinds();
  needed = Without(kinds, available);
  if (!needed.Empty()) {
    // The disk may hold another version than the buffer, so its results go into a separate object
    // first. The time is read after the computation: a check made before it would miss a write
    // that happened meanwhile. On a mismatch the temporary's results are discarded.
    FileObject temporary(CopyTag{}, *this);
    const NimboStatus computed = temporary.ComputeMissing(available, needed);
    FileInformation fresh;
    if (FileObjects::ReadAttributes(filePath, fresh) == kStatusSuccess &&
        SameFileTime(fresh.lastWriteTime, buffer_time)) {
      // Merged even when `computed` is a failure, so the kinds that did succeed are kept while the
      // status is still returned.
      MergeComputed(needed, temporary, fresh);
      late = computed;
    } else {
      late = kStatusTimestampMismatch;
      changed = true;
    }
  }
  if (!changed && !AttributesKnown()) {
    FileInformation fresh;
    if (FileObjects::ReadAttributes(filePath, fresh) == kStatusSuccess &&
        SameFileTime(fresh.lastWriteTime, buffer_time)) {
      Mutex::SrwExclusiveGuard guard(lock);
      // Tested again under the exclusive lock, because another thread may have filled the
      // attributes or reset the object to a different time since the check above.
      if (info.attributes == 0 && SameFileTime(info.lastWriteTime, fresh.lastWriteTime)) {
        info.attributes = fresh.attributes;
        info.size = fresh.size;
        info.lastWriteTime = fresh.lastWriteTime;
        info.lastAccessTime = fresh.lastAccessTime;
        info.creationTime = fresh.creationTime;
      }
    }
  }
  // The signature could not be tied to the buffer's version, so the record just gets a failure
  // text. It stays unverified, which means a later load will try again.
  if (changed && needed.signature) {
    Mutex::SrwExclusiveGuard guard(lock);
    if (!info.signature) info.signature.emplace(filePath);
    if (!info.signature->isVerified) {
      info.signature->statusText = SignatureInfo::FailureStatusText(kStatusFailedToResolveFilePath);
    }
  }
  if (result != kStatusSuccess) return TK_FAIL(result);
  if (late != kStatusSuccess) return TK_FAIL(late);
  return kStatusSuccess;
}

// The PE step comes first because it may read the whole file into `contents`, and the digests can
// then be taken from the same bytes. A signature failure is not returned; only digest and PE
// statuses are, the digest one first.
NimboStatus FileObject::ComputeMissing(FileInfoKinds available, FileInfoKinds needed) {
  std::shared_ptr<Buffer> contents;
  const NimboStatus pe_status = LoadPeFacts(needed, available, contents);
  NimboStatus digest_status = kStatusSuccess;
  bool digests_stored = false;
  if (contents != nullptr && Any(needed, kDigestKinds)) {
    winemu::FILETIME time;
    {
      Mutex::SrwSharedGuard guard(lock);
      // Copied to a local because hashing runs without the lock, and another thread may reset
      // `info` during it.
      time = info.lastWriteTime;
    }
    FileHashes digests;
    digest_status = Hash::HashBufferWithEaCache(filePath, &time, contents->Data(),
                                                static_cast<int32_t>(contents->Size()), &digests,
                                                needed.md5, needed.sha1, needed.sha256, true);
    if (digest_status == kStatusSuccess) {
      StoreHashes(needed, std::move(digests));
      digests_stored = true;
    }
  }
  if (needed.signature) {
    bool done = false;
    {
      Mutex::SrwExclusiveGuard guard(lock);
      if (info.signature && info.signature->isVerified) {
        done = true;
      } else if (info.peInfo && info.peInfo->Signature.isVerified) {
        info.signature = info.peInfo->Signature;
        done = true;
      }
    }
    if (!done) {
      SignatureInfo record(filePath);
      if (Authenticode::EnsureEmbeddedSignatureVerified(record) == kStatusSuccess) {
        Mutex::SrwExclusiveGuard guard(lock);
        info.signature = std::move(record);
      }
    }
  }
  // Reached with digests open when no PE kind was asked for, when the file was turned down before
  // being read, or when hashing the buffer failed. In the last case this result replaces the
  // earlier status.
  if (Any(needed, kDigestKinds) && !digests_stored) {
    FileHashes digests;
    digest_status =
        Hash::HashFileWithEaCache(filePath, digests, needed.md5, needed.sha1, needed.sha256);
    if (digest_status == kStatusSuccess) StoreHashes(needed, std::move(digests));
  }
  if (digest_status != kStatusSuccess) return TK_FAIL(digest_status);
  if (pe_status != kStatusSuccess) TK_TRACE_CLEANUP(pe_status);
  return pe_status;
}

// Works from cheap to costly: a quick test, the remembered verdict, then the full parse.
// `contents` is both input and output: null on entry means disk mode, and the bytes stay in it
// even if a later check fails, so the caller can still hash them.
NimboStatus FileObject::LoadPeFacts(FileInfoKinds needed, FileInfoKinds available,
                                    std::shared_ptr<Buffer>& contents) {
  if (!Any(needed, kPeKinds)) return kStatusSuccess;
  if (contents == nullptr) {
    bool is_pe = false;
    const NimboStatus quick = PeInfo::IsPeFile(filePath, is_pe);
    if (quick != kStatusSuccess) TK_TRACE_CLEANUP(quick);
    if (!is_pe) {
      // Kept for this version of the file (a new one is looked at again),
      // so that the image facts of every later process of the program are
      // not asked of the disk and the cache again.
      // (kStatusInvalidFile: the bytes were read and are no PE file.)
      if (quick == kStatusSuccess || quick == kStatusInvalidFile) {
        Mutex::SrwExclusiveGuard guard(lock);
        peCheckResult = 0;
        peCheckDone = true;
      }
      return TK_FAIL(kStatusInvalidFile);
    }
  }

  bool is_image = false;
  bool known = false;
  // With a buffer, IsUnchanged must not run: it would compare against the disk and could reset the
  // object to the disk's version. Without one, it drops a verdict that belongs to older bytes.
  if (contents != nullptr || IsUnchanged()) {
    Mutex::SrwSharedGuard guard(lock);
    if (peCheckDone) {
      is_image = peCheckResult == 1;
      known = true;
    }
  }
  if (!known) {
    bool remember = true;
    if (contents != nullptr) {
      is_image = PeInfo::IsPeImage(contents->Data(), contents->Size());
    } else {
      uint32_t type = PeFileTypeOther;
      // A failed type query is treated as no image for this call but is not remembered, so the
      // next load asks again.
      remember = PlatformFileType::GetFileType(filePath, type, true) == kStatusSuccess;
      is_image = remember && type == PeFileTypePe;
    }
    if (remember) {
      Mutex::SrwExclusiveGuard guard(lock);
      peCheckResult = is_image ? 1 : 0;
      peCheckDone = true;
    }
  }
  if (!is_image) return TK_FAIL(kStatusInvalidFile);

  const bool wants_object = needed.peInfo || needed.dotNet;
  // Selects how much to parse. A request for the import hash alone gives 1, version strings alone
  // 2, both together 3, and a PE object or .NET facts 7. If the PE object is already available and
  // only the import hash is needed, the level stays 0 and the hash is taken from that object
  // further down.
  uint32_t level = wants_object ? 7 : 0;
  if (needed.impHash && !available.peInfo) level = wants_object ? 7 : 1;
  if (needed.versionInfo && !available.peInfo) level |= 2;

  bool import_hash_done = false;
  if (level != 0) {
    auto pe = std::make_shared<PeInfoWin32>();
    pe->SetPath(filePath);
    if (contents == nullptr) {
      auto bytes = std::make_shared<Buffer>();
      const NimboStatus read =
          Vantrell::File::ReadWholeFile(filePath, *bytes, false, kWholeFileLimit);
      if (read != kStatusSuccess) return TK_FAIL(read);
      contents = std::move(bytes);
      if (contents->Empty()) return TK_FAIL(kStatusInvalidFile);
    }
    // The extension only chose the cheap test above: whatever it said, bytes
    // that are not a PE image never become an (empty) PE object.
    if (!PeInfo::IsPeImage(contents->Data(), contents->Size())) {
      Mutex::SrwExclusiveGuard guard(lock);
      peCheckResult = 0;
      peCheckDone = true;
      return TK_FAIL(kStatusInvalidFile);
    }
    // The analysis keeps whatever it could read; its status is not the load's.
    (void)pe->ParseBuffer(contents->Data(), contents->Size(), level, false);
    // Refuses an image whose sections reach past its bytes, for example 4096 bytes with a last
    // section ending at 6144. This comes before anything from the parse is stored.
    if (contents->Size() < pe->LastSectionEnd) return TK_FAIL(kStatusInvalidFile);
    std::string import_hash;
    NimboStatus import_status = kStatusSuccess;
    if (needed.impHash)
      import_status = PeInfoWin32::ComputeImportHash(pe->ImportHashEntries, import_hash);
    Mutex::SrwExclusiveGuard guard(lock);
    peCheckResult = 1;
    peCheckDone = true;
    // A parse for the PE object also yields the .NET facts and version strings, so they are stored
    // together under one lock and describe the same bytes.
    if (wants_object) {
      info.peInfo = pe;
      info.isDotNet = pe->IsDotNet;
      info.dotNetKnown = true;
      if (pe->IsDotNet) {
        info.sectionHashes = pe->SectionHashes;
        info.streamHashes = pe->StreamHashes;
      }
      info.versionInfo = pe->VersionInfo;
    } else if (needed.versionInfo) {
      info.versionInfo = pe->VersionInfo;
    }
    if (needed.impHash) {
      // The object and version strings stored above stay valid when the import hash fails; just
      // the hash remains missing.
      if (import_status != kStatusSuccess) return TK_FAIL(import_status);
      info.importHash = std::move(import_hash);
      import_hash_done = true;
    }
  }
  if (needed.impHash && !import_hash_done) {
    std::shared_ptr<PeInfoWin32> pe;
    {
      Mutex::SrwSharedGuard guard(lock);
      // Holding its own reference keeps the PE object alive during the computation, even if
      // another thread resets `info` once the lock is released.
      pe = info.peInfo;
    }
    if (pe != nullptr) {
      std::string import_hash;
      TK_RETURN_IF_ERROR(PeInfoWin32::ComputeImportHash(pe->ImportHashEntries, import_hash));
      Mutex::SrwExclusiveGuard guard(lock);
      info.importHash = std::move(import_hash);
    }
  }
  return kStatusSuccess;
}

// Writes the requested digests only, so that the empty texts of those not computed do not erase
// ones already known.
void FileObject::StoreHashes(FileInfoKinds needed, FileHashes&& digests) {
  Mutex::SrwExclusiveGuard guard(lock);
  if (!info.hashes) info.hashes.emplace();
  if (needed.md5) info.hashes->md5 = std::move(digests.md5);
  if (needed.sha1) info.hashes->sha1 = std::move(digests.sha1);
  if (needed.sha256) info.hashes->sha256 = std::move(digests.sha256);
}

void FileObject::MergeComputed(FileInfoKinds needed, FileObject& computed,
                               const FileInformation& fresh) {
  FileInformation theirs;
  {
    // The other object's facts are copied out and its lock released before this object's lock is
    // taken, so the two are not held together.
    Mutex::SrwSharedGuard guard(computed.lock);
    theirs = computed.info;
  }
  Mutex::SrwExclusiveGuard guard(lock);
  if (info.attributes == 0 && SameFileTime(info.lastWriteTime, fresh.lastWriteTime)) {
    info.size = fresh.size;
    info.attributes = fresh.attributes;
    info.lastWriteTime = fresh.lastWriteTime;
    info.lastAccessTime = fresh.lastAccessTime;
    info.creationTime = fresh.creationTime;
  }
  if (theirs.hashes) {
    // Starts from the digests already known and overlays non-empty new ones. `theirs` began as a
    // copy of this object, so the `needed` tests keep its older values from replacing facts stored
    // here since.
    FileHashes merged = info.hashes ? *info.hashes : FileHashes{};
    if (needed.md5 && !theirs.hashes->md5.empty()) merged.md5 = theirs.hashes->md5;
    if (needed.sha1 && !theirs.hashes->sha1.empty()) merged.sha1 = theirs.hashes->sha1;
    if (needed.sha256 && !theirs.hashes->sha256.empty()) merged.sha256 = theirs.hashes->sha256;
    info.hashes = std::move(merged);
  }
  if ((needed.peInfo || needed.dotNet) && theirs.peInfo) {
    info.peInfo = theirs.peInfo;
    info.isDotNet = theirs.isDotNet;
    info.dotNetKnown = theirs.dotNetKnown;
    info.sectionHashes = theirs.sectionHashes;
    info.streamHashes = theirs.streamHashes;
  }
  if ((needed.peInfo || needed.versionInfo) && theirs.versionInfo) {
    info.versionInfo = theirs.versionInfo;
  }
  if (needed.impHash && theirs.importHash) info.importHash = theirs.importHash;
  if (needed.signature && theirs.signature) info.signature = theirs.signature;
}
