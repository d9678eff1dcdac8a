// EventsCache::ReadImageFileObjectInformation: the image facts of events
// from the shared file objects.
#include <utility>

#include "core/logging/unit_trace.h"
#include "events/queue/process_image_facts.h"
#include "fileinfo/file/file_object.h"
#include "fileinfo/file/file_object_memory_cache.h"

namespace EventsCache {
namespace {

constexpr char kUnit[] = "EventsCache";
constexpr uint32_t kKnownKinds = Events::kImageMd5 | Events::kImageSha1 | Events::kImageSha256 |
                                 Events::kImageImportHash | Events::kImageSignature |
                                 Events::kImageVersionInfo;

// The event kinds are the file object's kinds bit for bit.
static_assert(Events::kImageMd5 == FileInfoKinds::Md5.Value());
static_assert(Events::kImageSha1 == FileInfoKinds::Sha1.Value());
static_assert(Events::kImageSha256 == FileInfoKinds::Sha256.Value());
static_assert(Events::kImageImportHash == FileInfoKinds::ImpHash.Value());
static_assert(Events::kImageSignature == FileInfoKinds::Signature.Value());
static_assert(Events::kImageVersionInfo == FileInfoKinds::VersionInfo.Value());

}  // namespace

NimboStatus ReadImageFileObjectInformation(const WString& path, uint32_t kinds,
                                           Events::ImageInformation& out) {
  kinds &= kKnownKinds;
  if (kinds == 0) return kStatusSuccess;
  std::shared_ptr<FileObject> object;
  const NimboStatus found = FileObjectInMemoryCache::GetFileObject(path, object, 0);
  if (found == kStatusInvalidState) return ReadImageFileInformation(path, kinds, out);
  if (found != kStatusSuccess) return found;  // a missing file is no event's fault

  // The file is looked at once for the whole read: the loads below take
  // the write time that look saw, instead of each reading the file's
  // attributes again.
  FileInformation seen;
  const winemu::FILETIME* expected = nullptr;
  if (object->GetInformation(FileInfoKinds(), seen, false) == kStatusSuccess) {
    expected = &seen.lastWriteTime;
  }

  // The digests first, on their own, so that they reach "cache.db" whatever
  // the image is. Then the test whether it is a PE image at all (by the
  // import hash, which every PE image has): an image of another format has
  // no import table, version resource or code signature to verify, and its
  // later events do not ask for them again.
  const uint32_t digest_kinds =
      kinds & (Events::kImageMd5 | Events::kImageSha1 | Events::kImageSha256);
  NimboStatus loaded = kStatusSuccess;
  if (digest_kinds != 0) {
    loaded = object->Load(FileInfoKinds::FromValue(digest_kinds), expected, nullptr, nullptr);
  }
  uint32_t pe_probe = kinds & (Events::kImageImportHash | Events::kImageVersionInfo);
  if ((kinds & Events::kImageSignature) != 0) pe_probe |= Events::kImageImportHash;
  if (pe_probe != 0 && !object->IsKnownNotImage()) {
    (void)object->Load(FileInfoKinds::FromValue(pe_probe), expected, nullptr, nullptr);
  }
  if (object->IsKnownNotImage()) kinds = digest_kinds;
  const FileInfoKinds wanted = FileInfoKinds::FromValue(kinds);
  FileInformation info;
  const NimboStatus all = object->GetInformation(wanted, info, false, expected);
  if (all != kStatusSuccess) {
    if (loaded == kStatusSuccess) loaded = all;
    (void)object->GetInformation(wanted, info, true, expected);
  }

  bool filled = false;
  if (info.hashes.has_value() &&
      (kinds & (Events::kImageMd5 | Events::kImageSha1 | Events::kImageSha256)) != 0) {
    out.hashesPresent = true;
    if ((kinds & Events::kImageMd5) != 0) out.md5 = std::move(info.hashes->md5);
    if ((kinds & Events::kImageSha1) != 0) out.sha1 = std::move(info.hashes->sha1);
    if ((kinds & Events::kImageSha256) != 0) out.sha256 = std::move(info.hashes->sha256);
    filled = true;
  }
  if (info.importHash.has_value() && (kinds & Events::kImageImportHash) != 0) {
    out.importHashPresent = true;
    out.importHash = std::move(*info.importHash);
    filled = true;
  }
  if (info.versionInfo.has_value() && (kinds & Events::kImageVersionInfo) != 0) {
    out.versionInfoPresent = true;
    out.versionInfo.clear();
    out.versionInfo.reserve(info.versionInfo->size());
    for (PeVersionEntry& entry : *info.versionInfo) {
      out.versionInfo.emplace_back(std::move(entry.Key), std::move(entry.Value));
    }
    filled = true;
  }
  if (info.signature.has_value() && (kinds & Events::kImageSignature) != 0) {
    out.signaturePresent = true;
    out.signature = std::move(*info.signature);
    filled = true;
  }
  if (!filled && loaded != kStatusSuccess) return TK_UNIT_FAIL(kUnit, loaded);
  return kStatusSuccess;
}

}  // namespace EventsCache
