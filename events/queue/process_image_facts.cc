/*
 * Turns facts about an image file and its process into fields of an event. AddProcessImageFacts
 * adds the user first, then asks the reader in state.imageFacts for the kinds the settings call
 * for and copies over the parts that came back, ending in SetSignatureFields, which
 * SetProcessSignatureFields shares for events that already carry a process path. The plain reader,
 * ReadImageFileInformation, answers digests from a process-wide cache checked against the file's
 * identity and hashes the file on a miss. ReaderFacts wraps either reader function as the
 * ImageFacts object the state holds.
 */
#include "events/queue/process_image_facts.h"

#include <vector>

#include "core/caches/lru_cache.h"
#include "core/logging/unit_trace.h"
#include "eventlib/signature_nested.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "platform/hashing/hash.h"
#include "platform/security/signature_info.h"

namespace EventsCache {
namespace {

constexpr char kUnit[] = "EventsCache";
constexpr char16_t kTrusted[] = u"trusted";
constexpr uint32_t kShareAll = 7;  // read, write and delete

// Any other status name, an empty one included, counts as not trusted.
bool SignerTrusted(const SignatureEntry& signer) { return signer.statusName == kTrusted; }

bool MarkedSigned(const SignatureInfo& signature) {
  return signature.hasEmbeddedSignature || signature.isCatalogSigned;
}

// The digests last computed for an image path, valid while the file keeps
// the identity (size, last write, file id) it had then.
struct ImageDigests {
  Hash::FileIdentity identity;
  // The three flags say which strings in hashes were really computed; an entry answers a request
  // only if each digest asked for is flagged. An entry made for SHA-256 alone cannot answer an MD5
  // request.
  bool md5 = false;
  bool sha1 = false;
  bool sha256 = false;
  FileHashes hashes;
};
constexpr uint64_t kImageDigestCapacity = 1024;

// Allocated on first use and never deleted, so it still exists for a thread that reads an image
// while static objects are destroyed at exit.
LruCache<WString, ImageDigests>& ImageDigestCache() {
  static LruCache<WString, ImageDigests>* const cache =
      new LruCache<WString, ImageDigests>(kImageDigestCapacity);
  return *cache;
}

}  // namespace

// With no signatures the signer, trusted and thumbprint fields are not touched, and an empty
// status text leaves the status as it was. Exists and the signer list are set on both paths.
void SetSignatureFields(Event* event, const SignatureInfo& signature) {
  std::vector<SignatureNested> signers;
  if (signature.signatures.empty()) {
    event->SetProcessSignatureExists(false);
    if (!signature.statusText.empty()) event->SetProcessSignatureStatus(signature.statusText);
  } else {
    SignatureEntry primary;
    Authenticode::SelectPrimarySignature(signature, primary);
    // Exists needs a file marked signed and a primary signer that is both trusted and named. A
    // signed file whose primary status is errorUntrustedRoot thus gives exists false and trusted
    // false, while its signer name and status are still set.
    const bool exists =
        MarkedSigned(signature) && SignerTrusted(primary) && !primary.signer.subjectName.empty();
    event->SetProcessSignatureSigner(primary.signer.subjectName);
    event->SetProcessSignatureStatus(primary.statusName);
    event->SetProcessSignatureExists(exists);
    event->SetProcessSignatureTrusted(SignerTrusted(primary) && exists);
    if (!primary.signer.thumbprint.empty())
      event->SetProcessSignatureThumbprint(primary.signer.thumbprint);
    for (const SignatureEntry& signer : signature.signatures) {
      SignatureNested nested;
      // Judged for each signer by itself, so the list can hold a trusted signer next to one that
      // is not.
      const bool signer_exists =
          MarkedSigned(signature) && SignerTrusted(signer) && !signer.signer.subjectName.empty();
      nested.SetSigner(signer.signer.subjectName);
      nested.SetStatus(signer.statusName);
      nested.SetExists(signer_exists);
      nested.SetTrusted(SignerTrusted(signer) && signer_exists);
      if (!signer.signer.thumbprint.empty()) nested.SetThumbprint(signer.signer.thumbprint);
      signers.push_back(std::move(nested));
    }
  }
  // Set even when empty, which tells an event without signers from one whose signature was not
  // looked at.
  event->SetProcessSignature(signers);
}

NimboStatus ReadImageFileInformation(const WString& path, uint32_t kinds,
                                     Events::ImageInformation& out) {
  const bool md5 = (kinds & Events::kImageMd5) != 0;
  const bool sha1 = (kinds & Events::kImageSha1) != 0;
  const bool sha256 = (kinds & Events::kImageSha256) != 0;
  if (!md5 && !sha1 && !sha256) return kStatusSuccess;
  // Every process of one program has the same image: it is read once
  // while it stays the same file. Whether it is the same is asked of a
  // plain open; only a file to be read whole is opened again with the
  // read lock that tells of a writer meanwhile.
  const auto cached = [&](Vantrell::File& opened, Hash::FileIdentity* identity) {
    // Fills the caller's identity as a side effect; out is written only after all the checks have
    // passed, so a miss leaves it untouched.
    if (!Hash::ReadFileIdentity(opened.handle, identity)) return false;
    ImageDigests known;
    if (ImageDigestCache().Get(path, known) != kStatusSuccess || !(known.identity == *identity) ||
        (md5 && !known.md5) || (sha1 && !known.sha1) || (sha256 && !known.sha256)) {
      return false;
    }
    out.hashesPresent = true;
    if (md5) out.md5 = known.hashes.md5;
    if (sha1) out.sha1 = known.hashes.sha1;
    if (sha256) out.sha256 = known.hashes.sha256;
    return true;
  };
  Hash::FileIdentity identity;
  {
    // A failed open here is not reported: the read goes on to the second open, whose status is the
    // one returned.
    Vantrell::File plain;
    if (PlatformFile::Open(plain, false, path, FileAccessKind::ReadNoOplock, false, kShareAll,
                           false) == kStatusSuccess &&
        cached(plain, &identity)) {
      return kStatusSuccess;
    }
  }
  Vantrell::File file;
  NimboStatus status =
      PlatformFile::Open(file, false, path, FileAccessKind::Read, false, kShareAll, true);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  // Taken from the handle to be hashed, and before the hashing, in place of what the plain open
  // saw. If the size, write time or id changes afterwards, the stored identity no longer matches
  // and the next request hashes again. When the identity cannot be read, the digests are still
  // returned but not kept.
  const bool identified = Hash::ReadFileIdentity(file.handle, &identity);
  FileHashes hashes;
  status = Hash::HashOpenFile(file, hashes, md5, sha1, sha256);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  if (identified) {
    // Copies hashes, so it must come before the moves below empty them.
    ImageDigests computed{identity, md5, sha1, sha256, hashes};
    (void)ImageDigestCache().Put(path, computed);  // -37 empties the cache, traced
  }
  out.hashesPresent = true;
  out.md5 = std::move(hashes.md5);
  out.sha1 = std::move(hashes.sha1);
  out.sha256 = std::move(hashes.sha256);
  return kStatusSuccess;
}

// The checks on named follow the read of the process information, since only then is it known
// which process holds the pid. A start key, when present, decides alone; the creation time is
// compared only without one. A failed read or a mismatch leaves the user fields as they were.
void AddProcessUserFacts(ProcessEvent* event, uint32_t pid, PlatformProcesses::CachePtr processes,
                         const ProcessEvent* named) {
  if (event == nullptr) return;
  ProcessInfo info;
  info.pid = pid;
  uint32_t parts = ProcessInfoPart::User;
  const bool by_key = named != nullptr && named->HasProcessStartKey();
  if (named != nullptr) {
    if (!by_key && !named->HasCreationTime()) return;
    parts |= by_key ? ProcessInfoPart::Ids | ProcessInfoPart::StartKey : ProcessInfoPart::Ids;
  }
  if (PlatformProcesses::GetProcessInfo(info, parts, std::move(processes)) == kStatusSuccess) {
    if (by_key && info.startKey != static_cast<uint64_t>(named->GetProcessStartKey())) return;
    if (named != nullptr && !by_key &&
        info.creationTime != static_cast<uint64_t>(named->GetCreationTime())) {
      return;
    }
    if (!info.user.sid.empty()) event->SetUserSid(info.user.sid);
    if (!info.user.domain.empty()) event->SetUserDomain(info.user.domain);
    if (!info.user.account.empty()) event->SetUserName(info.user.account);
  }
}

void AddProcessImageFacts(Events::EventsPluginState& state, ProcessEvent* event,
                          const WString& image_path, uint32_t pid,
                          PlatformProcesses::CachePtr processes, const ProcessEvent* named) {
  if (event == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return;
  }
  // A creation decided on the verdict's road has its user already: the
  // process's token is not read twice.
  if (!event->HasUserSid()) AddProcessUserFacts(event, pid, std::move(processes), named);
  if (state.imageFacts == nullptr) return;

  const Events::PublishedSettings& settings = state.settings;
  // Each option is read once, so the kinds asked for and the fields set below agree even if a
  // setting changes during the read.
  const bool md5 = settings.hashMd5.load(std::memory_order_relaxed);
  const bool sha1 = settings.hashSha1.load(std::memory_order_relaxed);
  const bool sha256 = settings.hashSha256.load(std::memory_order_relaxed);
  uint32_t kinds = Events::kImageSignature | Events::kImageVersionInfo | Events::kImageImportHash;
  if (md5) kinds |= Events::kImageMd5;
  if (sha1) kinds |= Events::kImageSha1;
  if (sha256) kinds |= Events::kImageSha256;
  Events::ImageInformation facts;
  const NimboStatus read = state.imageFacts->Read(image_path, kinds, facts);
  if (read != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, read);
    return;
  }

  if (facts.versionInfoPresent) {
    for (const auto& [name, value] : facts.versionInfo) {
      // The first non-empty value wins; an entry with an empty value is passed over and the search
      // goes on.
      if (name == u"OriginalFilename" && !value.empty()) {
        event->SetVersionInfoOriginalFilename(value);
        break;
      }
    }
  }
  if (facts.hashesPresent) {
    if (md5 && !facts.md5.empty()) event->SetMd5(facts.md5);
    if (sha1 && !facts.sha1.empty()) event->SetSha1(facts.sha1);
    if (sha256 && !facts.sha256.empty()) event->SetSha256(facts.sha256);
  }
  if (facts.importHashPresent) event->SetImpHash(facts.importHash);

  // An absent signature part still sets fields, from a default SignatureInfo: exists becomes false
  // and the signer list empty.
  SetSignatureFields(event, facts.signaturePresent ? facts.signature : SignatureInfo());
}

void SetProcessSignatureFields(Events::EventsPluginState& state, Event* event) {
  if (event == nullptr || !event->HasProcessPath() || state.imageFacts == nullptr) return;
  Events::ImageInformation facts;
  const NimboStatus read =
      state.imageFacts->Read(event->GetProcessPath(), Events::kImageSignature, facts);
  if (read != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, read);
    return;
  }
  SetSignatureFields(event, facts.signaturePresent ? facts.signature : SignatureInfo());
}

namespace {
// The reader function is a template argument, so the object holds no data and one shared instance
// can serve all callers.
template <NimboStatus (*Reader)(const WString&, uint32_t, Events::ImageInformation&)>
class ReaderFacts final : public Events::ImageFacts {
 public:
  NimboStatus Read(const WString& path, uint32_t kinds,
                   Events::ImageInformation& out) const override {
    return Reader(path, kinds, out);
  }
};
}  // namespace

std::shared_ptr<const Events::ImageFacts> FileObjectImageFacts() {
  static const auto facts = std::make_shared<ReaderFacts<&ReadImageFileObjectInformation>>();
  return facts;
}

std::shared_ptr<const Events::ImageFacts> FileImageFacts() {
  static const auto facts = std::make_shared<ReaderFacts<&ReadImageFileInformation>>();
  return facts;
}

}  // namespace EventsCache
