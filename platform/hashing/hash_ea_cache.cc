// The hashing operations that go through the file's extended-attribute
// cache (see hash.h and file_cache_ea.h).
#include "core/logging/logging.h"
#include "platform/files/platform_file.h"
#include "platform/hashing/file_cache_ea.h"
#include "platform/hashing/hash.h"

namespace Hash {
namespace {

constexpr uint32_t kShareAll = 7;  // read, write and delete

// Which digests a call still has to find. TakeCachedDigests clears the flag of each digest it
// serves from the cache, so afterwards the flags name just those left to compute, and Any() tells
// whether hashing is needed at all.
struct Requests {
  bool md5, sha1, sha256;
  bool Any() const { return md5 || sha1 || sha256; }
};

// Stores in the entry each digest computed here (asked for, absent from the
// entry, non-empty in `out`); true when at least one was stored.
bool StoreComputed(FileCacheEa::Entry& entry, const FileHashes& out, const Requests& computed) {
  // The rows hold references, so a digest set through row.member lands in the entry itself.
  const struct {
    bool wanted;
    const std::string& hex;
    std::optional<FileCacheEa::Bytes>& member;
  } rows[] = {
      {computed.md5, out.md5, entry.data.md5},
      {computed.sha1, out.sha1, entry.data.sha1},
      {computed.sha256, out.sha256, entry.data.sha256},
  };
  bool stored = false;
  for (const auto& row : rows) {
    // A digest the entry already holds is never replaced. If nothing is stored the result is
    // false, and the callers then skip the write.
    if (!row.wanted || row.member.has_value() || row.hex.empty()) continue;
    if (FileCacheEa::SetDigestFromHex(row.hex, row.member) == kStatusSuccess) stored = true;
  }
  return stored;
}

// The last-write time of an open file; false when it cannot be read.
bool LastWriteTime(winemu::HANDLE file, uint64_t* time) {
  winemu::FILE_BASIC_INFO basic;
  if (!winemu::GetFileInformationByHandleEx(file, winemu::FileBasicInfo, &basic, sizeof(basic))) {
    TK_TRACE_SYSTEM_ERROR(kStatusInvalidFile, winemu::GetLastError());
    return false;
  }
  *time = static_cast<uint64_t>(basic.LastWriteTime);
  return true;
}

// True when the open file still has the identity `expected`.
bool StillIs(winemu::HANDLE file, const FileIdentity& expected) {
  FileIdentity now;
  // The handle is tested first because a cache read that could not open the path leaves none in
  // the entry; that then counts as changed. The defaulted == compares all four fields, so a
  // difference in one is enough.
  return winemu::IsValidHandleValue(file) && ReadFileIdentity(file, &now) && now == expected;
}

}  // namespace

bool ReadFileIdentity(winemu::HANDLE file, FileIdentity* identity) {
  winemu::BY_HANDLE_FILE_INFORMATION info;
  if (identity == nullptr || !winemu::GetFileInformationByHandle(file, &info)) {
    TK_TRACE_SYSTEM_ERROR(kStatusInvalidFile, winemu::GetLastError());
    return false;
  }
  // The halves are widened before the shift, since shifting a 32-bit value by 32 is undefined. A
  // high part of 1 and a low part of 5 give 4294967301.
  identity->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  identity->lastWriteTime = info.ftLastWriteTime.Value();
  identity->volumeSerial = info.dwVolumeSerialNumber;
  identity->fileIndex = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

NimboStatus HashFileWithEaCache(const WString& path, FileHashes& out, bool md5, bool sha1,
                                bool sha256) {
  if (path.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  Requests wanted{md5, sha1, sha256};
  FileCacheEa::Entry entry;
  if (FileCacheEa::ReadForPath(entry, path, true) == kStatusSuccess) {
    FileCacheEa::TakeCachedDigests(entry, out, wanted.md5, wanted.sha1, wanted.sha256);
    // Returning here matters: HashOpenFile refuses a call that asks for no digest.
    if (!wanted.Any()) return kStatusSuccess;
  }
  Vantrell::File file;
  NimboStatus status =
      PlatformFile::Open(file, false, path, FileAccessKind::Read, false, kShareAll, true);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  // Only what the cache lacked is asked for, so members already filled from it stay. With MD5
  // cached and MD5 and SHA-256 wanted, the flags are now false, false, true.
  status = HashOpenFile(file, out, wanted.md5, wanted.sha1, wanted.sha256);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  if (StoreComputed(entry, out, wanted)) {
    // A failure to cache leaves the digests good.
    (void)FileCacheEa::Write(entry, nullptr, 0);
  }
  return kStatusSuccess;
}

NimboStatus HashBufferSha256WithEaCache(const WString& path, const FileIdentity& read_from,
                                        const void* data, int32_t length, FileHashes* out) {
  // Checked ahead of the cache, so null data is refused even when a stored digest could answer.
  if (data == nullptr || out == nullptr || length < 0) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  FileCacheEa::Entry entry;
  // The status is kept, not returned: a file without a stored entry still has to be hashed, and
  // its open handle serves the identity checks and the later write.
  const NimboStatus read = FileCacheEa::ReadForPath(entry, path, true);
  // The cache describes the file as it is now; it describes the buffer only
  // while the file is still what it was when the buffer was read.
  const bool unchanged = StillIs(entry.file.handle, read_from);
  if (unchanged && read == kStatusSuccess && entry.data.sha256) {
    bool wanted = true, unused_md5 = false, unused_sha1 = false;
    // A separate record takes the cached digest, so *out changes only once it is known to be
    // served.
    FileHashes cached;
    FileCacheEa::TakeCachedDigests(entry, cached, unused_md5, unused_sha1, wanted);
    if (!wanted) {
      out->sha256 = std::move(cached.sha256);
      return kStatusSuccess;
    }
  }
  const NimboStatus status = HashBuffer(data, length, out, false, false, true);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  // Both checks are needed: the first ties the buffer to the file before hashing, the second
  // catches a change made meanwhile. StoreComputed comes last so the entry is altered only when
  // both hold.
  if (unchanged && StillIs(entry.file.handle, read_from) &&
      StoreComputed(entry, *out, Requests{false, false, true})) {
    (void)FileCacheEa::Write(entry, nullptr, 0);
  }
  return kStatusSuccess;
}

NimboStatus HashBufferWithEaCache(const WString& path, const winemu::FILETIME* last_write,
                                  const void* data, int32_t length, FileHashes* out, bool md5,
                                  bool sha1, bool sha256, bool update) {
  if (out == nullptr) {
    TK_LOG(kLogTrace, "Return status (%s)", NimboStatusToString(kStatusInvalidParameter));
    return kStatusInvalidParameter;
  }
  Requests wanted{md5, sha1, sha256};
  Vantrell::File file;
  FileCacheEa::Entry entry;
  bool usable = false;
  NimboStatus status =
      PlatformFile::Open(file, false, path, FileAccessKind::Read, false, kShareAll, false);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
  } else {
    uint64_t now_time = 0;
    // The null test comes first because the comparison dereferences last_write. It also covers the
    // later comparison, which runs only when usable is true.
    usable = last_write != nullptr && LastWriteTime(file.handle, &now_time) &&
             now_time == last_write->Value();
    if (usable && FileCacheEa::Read(entry, file.handle) == kStatusSuccess) {
      FileCacheEa::TakeCachedDigests(entry, *out, wanted.md5, wanted.sha1, wanted.sha256);
      if (!wanted.Any()) return kStatusSuccess;
    }
  }
  status = HashBuffer(data, length, out, wanted.md5, wanted.sha1, wanted.sha256);
  if (status != kStatusSuccess) {
    TK_LOG(kLogTrace, "Return status (%s)", NimboStatusToString(status));
    return status;
  }
  if (update && usable) {
    uint64_t after = 0;
    if (LastWriteTime(file.handle, &after) && after == last_write->Value() &&
        StoreComputed(entry, *out, wanted)) {
      (void)FileCacheEa::Write(entry, file.handle, 0);
    }
  }
  return kStatusSuccess;
}

}  // namespace Hash
