#include "platform/hashing/file_cache_ea.h"

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/buffer.h"
#include "document/text/text_conversion.h"
#include "platform/files/platform_file.h"
#include "winemu/security/process_trust.h"

namespace FileCacheEa {
namespace {

// The storage functions and their lock.
struct Storage {
  Mutex::SrwLock lock;
  ReadFunction read = nullptr;
  WriteFunction write = nullptr;
};

Storage& TheStorage() {
  static Storage storage;
  return storage;
}

NimboStatus OpenForCache(Vantrell::File& file, const WString& path) {
  constexpr uint32_t kShareAll = 7;  // read, write and delete
  return PlatformFile::Open(file, false, path, FileAccessKind::Read, false, kShareAll, false);
}

bool SameSigners(const std::optional<std::vector<SignerRecord>>& a,
                 const std::optional<std::vector<SignerRecord>>& b) {
  return a == b;  // presence, length and records in order
}

}  // namespace

void SetStorageFunctions(ReadFunction read, WriteFunction write) {
  Storage& storage = TheStorage();
  Mutex::SrwExclusiveGuard hold(storage.lock);
  storage.read = read;
  storage.write = write;
}

NimboStatus Read(Entry& entry, winemu::HANDLE file) {
  Storage& storage = TheStorage();
  NimboStatus status;
  {
    Mutex::SrwLockGuard hold(storage.lock, Mutex::SrwMode::kShared);
    if (storage.read == nullptr) {
      status = kStatusInvalidOrUnloadableFunction;
    } else {
      // The read function fills a copy, so that a failed read leaves the
      // entry's data as it was.
      Entry scratch;
      scratch.data = entry.data;
      scratch.path = entry.path;
      status = storage.read(file, scratch);
      if (status == kStatusSuccess) entry.data = std::move(scratch.data);
    }
  }
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  entry.snapshot = entry.data;
  return kStatusSuccess;
}

NimboStatus ReadForPath(Entry& entry, const WString& path, bool keep_open) {
  Vantrell::File temporary;
  Vantrell::File* file = &temporary;
  if (keep_open) {
    entry.file.Close();
    file = &entry.file;
  }
  NimboStatus status = OpenForCache(*file, path);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  status = Read(entry, file->handle);
  entry.path = path;
  return status;
}

NimboStatus Write(Entry& entry, winemu::HANDLE file, uint32_t flags) {
  if (Equal(entry.data, entry.snapshot)) return kStatusSuccess;
  winemu::HANDLE handle = winemu::IsValidHandleValue(file) ? file : entry.file.handle;
  if (!winemu::IsValidHandleValue(handle)) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  Storage& storage = TheStorage();
  NimboStatus status;
  {
    Mutex::SrwLockGuard hold(storage.lock, Mutex::SrwMode::kShared);
    status = storage.write == nullptr ? kStatusInvalidOrUnloadableFunction
                                      : storage.write(handle, entry, flags);
  }
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  entry.snapshot = entry.data;
  return kStatusSuccess;
}

NimboStatus WriteForPath(Entry& entry, const WString& path, uint32_t flags) {
  Vantrell::File file;
  NimboStatus status = OpenForCache(file, path);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  status = Write(entry, file.handle, flags);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

bool Equal(const EntryData& a, const EntryData& b) {
  return a.md5 == b.md5 && a.sha1 == b.sha1 && a.sha256 == b.sha256 &&
         a.catalogSha1 == b.catalogSha1 && a.catalogSha256 == b.catalogSha256 &&
         SameSigners(a.signers, b.signers);
}

NimboStatus SetDigestFromHex(const std::string& hex, std::optional<Bytes>& member) {
  Buffer bytes;
  bytes.wipeOnFree = true;
  NimboStatus status = StringLib::HexToBytes(hex, bytes);
  // HexToBytes hands out a new buffer; keep wiping whatever it holds.
  bytes.wipeOnFree = true;
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  member = Bytes(bytes.Data(), bytes.Data() + bytes.Size());
  return kStatusSuccess;
}

void TakeCachedDigests(const Entry& entry, FileHashes& out, bool& md5, bool& sha1, bool& sha256) {
  const struct {
    bool& wanted;
    const std::optional<Bytes>& member;
    std::string& text;
  } rows[] = {
      {md5, entry.data.md5, out.md5},
      {sha1, entry.data.sha1, out.sha1},
      {sha256, entry.data.sha256, out.sha256},
  };
  for (const auto& row : rows) {
    if (!row.wanted || !row.member.has_value()) continue;
    std::string hex;
    const NimboStatus status = StringLib::BytesToHex(row.member->data(), row.member->size(), hex);
    if (status != kStatusSuccess) {
      TK_TRACE_SET(status);
      continue;
    }
    row.text = std::move(hex);
    row.wanted = false;
  }
}

bool IsProcessProtected() {
  const uint8_t protection = winemu::CurrentProcessProtection();
  return (protection & 7) == winemu::PsProtectedTypeProtectedLight &&
         (protection >> 4) == winemu::PsProtectedSignerAntimalware;
}

}  // namespace FileCacheEa
