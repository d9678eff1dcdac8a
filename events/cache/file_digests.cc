#include "events/cache/file_digests.h"

#include "core/logging/unit_trace.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "platform/hashing/file_hashes.h"
#include "winemu/base/clock.h"

namespace Events {
namespace {

constexpr char kUnit[] = "EnrichmentCommon";
constexpr uint32_t kShareAll = 7;  // read, write and delete

}  // namespace

NimboStatus FileDigestCache::Sha256(const WString& path, std::string& out) {
  // The version is asked of a plain open that stays open while the file is
  // hashed, so that a change meanwhile is seen before anything is kept.
  Vantrell::File plain;
  Hash::FileIdentity before;
  const bool identified = PlatformFile::Open(plain, false, path, FileAccessKind::ReadNoOplock,
                                             false, kShareAll, false) == kStatusSuccess &&
                          Hash::ReadFileIdentity(plain.handle, &before);
  const FileKey key{before.volumeSerial, before.fileIndex};
  if (identified) {
    Version known;
    if (versions_.Get(key, known) == kStatusSuccess && known.identity == before) {
      out = known.sha256;
      return kStatusSuccess;
    }
  }
  ++hashed_;
  FileHashes hashes;
  const NimboStatus status = Hash::HashFileWithEaCache(path, hashes, false, false, true);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  Hash::FileIdentity after;
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  if (identified && !hashes.sha256.empty() && before.lastWriteTime + kSettled <= now &&
      Hash::ReadFileIdentity(plain.handle, &after) && after == before) {
    (void)versions_.Put(key, Version{before, hashes.sha256});  // a failure empties the cache
  }
  out = std::move(hashes.sha256);
  return kStatusSuccess;
}

}  // namespace Events
