/*
 * Reads artifact files that are already installed, checks them against a manifest, and serves
 * their bytes from memory through a manager that has no download path. A global manifest is
 * accepted on its signature and then on each file's digest, while a user manifest arrives as text
 * from the caller and is checked by digests alone. Both loaders work on local data without any
 * lock and fill the contents only at the end, so the manager can swap in a full set under its lock
 * and keep the previous one on failure. The free functions at the end reach the manager through a
 * weak process-wide slot, so some owner must hold it, and register it, before ReadGlobalArtifact
 * can succeed.
 */
#include "policy/interfaces/artifacts.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/text/text_conversion.h"
#include "document/values/quorvel_map.h"
#include "foundation/crypto/public_key.h"
#include "foundation/unique_id.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "platform/hashing/hash.h"
#include "platform/hashing/platform_hash.h"
#include "platform/install_layout.h"
#include "winemu/base/utf_codec.h"

namespace Artifacts {
namespace {

// The sum of the Windows share bits 1, 2 and 4. With all of them granted, an open read handle here
// does not stop another process from replacing or deleting the file.
constexpr uint32_t kShareAll = 7;  // read, write and delete
// 64 MiB, that is 67,108,864 bytes, handed to ReadAll as its limit. Sizes up to this fit the
// int32_t length that the loaders cast to for HashBuffer, so raising it past 2,147,483,647 would
// break those casts.
constexpr uint64_t kLargestInstalledFile = 64ull << 20;

NimboStatus ReadInstalledFile(const WString& path, Buffer& out) {
  Vantrell::File file;
  TK_RETURN_IF_ERROR(
      PlatformFile::Open(file, false, path, FileAccessKind::Read, false, kShareAll, false));
  return PlatformFile::ReadAll(file, out, false, kLargestInstalledFile);
}

// The DER bytes of a "PUBLIC KEY" PEM block.
NimboStatus PemToDer(const std::string& pem, std::vector<uint8_t>& der) {
  // Text before the BEGIN marker and after the END marker is ignored. The first occurrence of each
  // counts, and an END that comes before BEGIN is refused, since the loop below would otherwise
  // have no body to read.
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  const size_t begin = pem.find(kBegin);
  const size_t end = pem.find(kEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin) {
    return kStatusProvidedPublicKeyWasInvalid;
  }
  std::string body;
  for (size_t i = begin + kBegin.size(); i < end; ++i) {
    // Line breaks and spaces are dropped because PEM wraps its base64 over several lines. Other
    // characters, a tab for instance, are kept and left to the decoder to judge.
    if (pem[i] != '\n' && pem[i] != '\r' && pem[i] != ' ') body.push_back(pem[i]);
  }
  if (StringLib::Base64Decode(body.data(), body.size(), der) != kStatusSuccess || der.empty()) {
    return kStatusProvidedPublicKeyWasInvalid;
  }
  return kStatusSuccess;
}

// Hexadecimal digests compared without regard to case.
bool EqualHex(const std::string& a, const std::string& b) {
  // Two empty texts do not count as equal, so an empty digest in a manifest can never match.
  // Otherwise "AB12" equals "ab12", while "ab1" and "ab12" differ by length.
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char above 0x7F may give.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// An identifier names a file of the manifest's own directory only.
bool PlainName(const std::string& identifier) {
  // The loaders join the identifier straight to a directory path, so it must not be able to leave
  // that directory. "..\x" and "a/b" fail on their separators and "c:x" on the colon, while "a..b"
  // passes as an ordinary name.
  return !identifier.empty() && identifier != "." && identifier != ".." &&
         identifier.find_first_of("/\\:") == std::string::npos;
}

// The manager of a process without an artifact download service: it keeps
// what needs no network, so every download fails unless nothing needs to be
// fetched; the only artifacts it owns are those of a global manifest
// installed on disk whose signature checks with the policy's global public
// key, and the installed user artifacts of the last user manifest that
// listed only such.
class OfflineManager final : public Manager {
 public:
  NimboStatus Start() override { return kStatusSuccess; }
  void Stop() override {}

  // Nothing can be fetched; a manifest whose every artifact is already
  // installed, with the listed digests, needs no download and is taken
  // from the install directory.
  NimboStatus DownloadUserArtifacts(const ManifestConfig&, const Buffer& manifest_text,
                                    Quorvel::QuorvelMap&) override {
    std::string version;
    ArtifactContents contents;
    // Reading and hashing run before the lock is taken, so callers of the getters are not held up
    // by file access. Whatever the loader's status was, the caller sees kStatusDownloadFailed, and
    // the set from an earlier success stays in place.
    const NimboStatus loaded =
        LoadInstalledUserArtifacts(InstalledUserDirectory(), manifest_text, version, contents);
    if (loaded != kStatusSuccess) {
      TK_TRACE_CLEANUP(kStatusDownloadFailed);
      return kStatusDownloadFailed;
    }
    // Version, contents and flag change under one exclusive lock, so GetArtifacts cannot pair the
    // version of one manifest with the contents of another.
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
    user_version_ = std::move(version);
    user_contents_ = std::move(contents);
    user_installed_ = true;
    return kStatusSuccess;
  }
  NimboStatus DownloadGlobalManifest(std::string&, std::string&, std::string&) override {
    TK_TRACE_CLEANUP(kStatusDownloadFailed);
    return kStatusDownloadFailed;
  }
  NimboStatus ProcessGlobalManifest(const std::string&, const std::string&, const std::string&,
                                    const std::string&, const std::string&, bool) override {
    // Without a verifier nothing can be installed.
    TK_TRACE_CLEANUP(kStatusNotImplemented);
    return kStatusNotImplemented;
  }
  NimboStatus GetCurrentManifest(uint32_t kind, std::shared_ptr<const Manifest>& out) override {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
    // Only a global manifest is ever handed out as an object. For the user kind the answer is
    // kStatusNotFound even when user artifacts are installed; those are reached through
    // GetArtifacts.
    if (kind != kManifestGlobal || !installed_) return kStatusNotFound;
    // The caller shares ownership, and a later load replaces the pointer instead of editing the
    // object, so a manifest obtained here stays unchanged and valid after the lock is released.
    out = installed_;
    return kStatusSuccess;
  }
  // Loads into locals first and publishes the three parts together under the exclusive lock. A
  // failed reload returns the loader's own status and leaves the manifest loaded before it in
  // service.
  NimboStatus LoadGlobalManifestFromDisk(const std::string& public_key) override {
    auto manifest = std::make_shared<Manifest>();
    ArtifactContents contents;
    std::string version;
    const NimboStatus loaded = LoadInstalledGlobalManifest(InstalledGlobalDirectory(), public_key,
                                                           *manifest, version, contents);
    if (loaded != kStatusSuccess) {
      TK_TRACE_CLEANUP(loaded);
      return loaded;
    }
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
    installed_ = std::move(manifest);
    installed_version_ = std::move(version);
    installed_contents_ = std::move(contents);
    return kStatusSuccess;
  }
  std::string GetManifestType() override {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
    return manifest_type_;
  }
  void RevertToStable(const std::string&) override {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
    manifest_type_ = "stable";
  }
  void SetCurrentManifestEtag(const std::string&) override {
    // There is no current manifest to carry it.
  }
  void SetUserAgent(const std::string& user_agent) override {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
    user_agent_ = user_agent;
  }
  std::string GetUserAgent() override {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
    return user_agent_;
  }
  void WakeDownloadThread() override { wake_requested_.store(true); }
  NimboStatus GetArtifacts(uint32_t kind, std::string& version, ArtifactContents& out,
                           std::string& manifest_type) override {
    // Unknown kinds are refused before the lock, so the code below can treat everything that is
    // not kManifestUser as global.
    if (kind != kManifestGlobal && kind != kManifestUser) {
      TK_TRACE_CLEANUP(kStatusInvalidParameter);
      return kStatusInvalidParameter;
    }
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
    if (kind == kManifestUser) {
      if (!user_installed_) return kStatusNotFound;
      version = user_version_;
      out = user_contents_;
      manifest_type = "user";
      return kStatusSuccess;
    }
    if (!installed_) return kStatusNotFound;
    version = installed_version_;
    out = installed_contents_;
    // This is the type stored in the installed manifest, not manifest_type_, which GetManifestType
    // reports and RevertToStable sets. The dereference relies on the null check of installed_
    // above.
    manifest_type = installed_->manifestType;
    return kStatusSuccess;
  }
  NimboStatus ReadGlobalArtifact(const std::string& identifier, Buffer& out) override {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
    // No check of installed_ is needed: the map is empty until a load succeeds, so the lookup then
    // ends in kStatusNotFound. User artifacts are not searched.
    const auto found = installed_contents_.find(identifier);
    if (found == installed_contents_.end()) return kStatusNotFound;
    out = found->second;
    return kStatusSuccess;
  }

 private:
  // Guards the members below except wake_requested_, which is atomic and is set without it.
  // Getters take it shared, setters exclusive.
  Mutex::SrwLock lock_;
  std::string manifest_type_ = "stable";
  std::string user_agent_;
  std::atomic<bool> wake_requested_{false};
  // Null until a global manifest has loaded. The version and contents that follow belong to this
  // manifest and must be replaced together with it.
  std::shared_ptr<const Manifest> installed_;
  std::string installed_version_;
  ArtifactContents installed_contents_;
  // The user artifacts of the last manifest that was wholly installed.
  bool user_installed_ = false;
  std::string user_version_;
  ArtifactContents user_contents_;
};

// A function-local static is built on first use, in a thread-safe way, so the slot and its mutex
// work even when called during another file's static initialisation.
std::mutex& ProcessManagerMutex() {
  static std::mutex mutex;
  return mutex;
}

// Access it only with ProcessManagerMutex held. Being weak, it does not prolong the manager's
// life, and lock() yields null once the last owner has gone.
std::weak_ptr<Manager>& ProcessManagerSlot() {
  static std::weak_ptr<Manager> slot;
  return slot;
}

}  // namespace

// The closing backslash matters, because the loader appends file names to this text without adding
// a separator.
WString InstalledGlobalDirectory() { return InstallLib::StateArtifactsDirectory + u"global\\"; }

// The checks run in a fixed order: key, signature over the manifest, then the digest of each file.
// The signature covers only the manifest's bytes, and the files are tied to it through the sha256
// values listed inside.
NimboStatus LoadInstalledGlobalManifest(const WString& directory, const std::string& public_key,
                                        Manifest& manifest, std::string& version,
                                        ArtifactContents& contents) {
  if (public_key.empty()) return kStatusProvidedPublicKeyWasInvalid;
  std::vector<uint8_t> key;
  TK_RETURN_IF_ERROR(PemToDer(public_key, key));
  Buffer body;
  Buffer signature_text;
  TK_RETURN_IF_ERROR(ReadInstalledFile(directory + kInstalledManifestName, body));
  TK_RETURN_IF_ERROR(ReadInstalledFile(directory + kInstalledSignatureName, signature_text));
  // Trailing line ends are trimmed before decoding, so a signature file saved with a final newline
  // reads the same as one without.
  std::string text(signature_text.Text(), signature_text.Size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::vector<uint8_t> signature;
  if (StringLib::Base64Decode(text.data(), text.size(), signature) != kStatusSuccess) {
    return kStatusSignatureCouldNotBeVerified;
  }
  // The signature is checked over the bytes exactly as read from disk, before any parsing.
  // Reformatting the JSON, even by one space, therefore invalidates it.
  const std::vector<uint8_t> signed_bytes(body.Data(), body.Data() + body.Size());
  TK_RETURN_IF_ERROR(PublicKey::VerifySignatureDer(key, signed_bytes, signature));

  Quorvel::QuorvelMap parsed;
  if (parsed.FromJsonBuffer(body, 0) != kStatusSuccess) return kStatusInvalidConfiguration;
  Quorvel::QuorvelMap artifacts;
  if (parsed.GetMap("artifacts", artifacts) != kStatusSuccess || artifacts.IsEmpty()) {
    return kStatusInvalidConfiguration;
  }
  // Files gather in a local map, so a failure on the third artifact, say, leaves the caller's
  // contents untouched by the first two.
  ArtifactContents read;
  for (const Quorvel::QuorvelMap::Entry& entry : artifacts.Entries()) {
    Quorvel::QuorvelMap facts;
    std::string digest;
    // The name test comes first, so an identifier has passed it before it becomes part of a path
    // below.
    if (!PlainName(entry.key) || artifacts.GetMap(entry.key, facts) != kStatusSuccess ||
        facts.GetString("sha256", digest) != kStatusSuccess) {
      return kStatusInvalidConfiguration;
    }
    Buffer data;
    TK_RETURN_IF_ERROR(ReadInstalledFile(directory + winemu::Utf8ToUtf16(entry.key), data));
    FileHashes hashes;
    TK_RETURN_IF_ERROR(Hash::HashBuffer(data.Data(), static_cast<int32_t>(data.Size()), &hashes,
                                        false, false, true));
    // An exact comparison, unlike the one for user artifacts: the manifest must write its digests
    // in the same letter case as the computed hash.
    if (hashes.sha256 != digest) return kStatusSignatureCouldNotBeVerified;
    read[entry.key] = std::move(data);
  }
  // Neither the snapshot nor the version is required, so their read statuses are dropped. They are
  // read after the last check that can fail.
  std::string snapshot;
  (void)parsed.GetString("snapshot", snapshot);
  (void)parsed.GetString("manifest_version", version);
  manifest.kind = kManifestGlobal;
  manifest.snapshot = snapshot;
  manifest.manifestType = "stable";
  contents = std::move(read);
  return kStatusSuccess;
}

WString InstalledUserDirectory() {
  return InstallLib::CacheArtifactsDirectory + u"user-artifacts\\";
}

// Shares its shape with the global loader but has no signature step, and a manifest that lists no
// artifacts gives kStatusNotFound here instead of kStatusInvalidConfiguration.
NimboStatus LoadInstalledUserArtifacts(const WString& directory, const Buffer& manifest_text,
                                       std::string& version, ArtifactContents& contents) {
  Quorvel::QuorvelMap parsed;
  if (manifest_text.Size() == 0 || parsed.FromJsonBuffer(manifest_text, 0) != kStatusSuccess) {
    return kStatusInvalidConfiguration;
  }
  Quorvel::QuorvelMap artifacts;
  if (parsed.GetMap("artifacts", artifacts) != kStatusSuccess || artifacts.IsEmpty()) {
    return kStatusNotFound;
  }
  ArtifactContents read;
  for (const Quorvel::QuorvelMap::Entry& entry : artifacts.Entries()) {
    Quorvel::QuorvelMap facts;
    std::string encoded_digest;
    std::string decoded_digest;
    std::string compression;
    std::string encryption;
    if (!PlainName(entry.key) || artifacts.GetMap(entry.key, facts) != kStatusSuccess ||
        facts.GetString("encoded_sha256", encoded_digest) != kStatusSuccess ||
        facts.GetString("decoded_sha256", decoded_digest) != kStatusSuccess ||
        facts.GetString("compression_algorithm", compression) != kStatusSuccess ||
        facts.GetString("encryption_algorithm", encryption) != kStatusSuccess) {
      return kStatusInvalidConfiguration;
    }
    // Only a stored file that is its own decoded content can be used
    // without the download service's decoders.
    if (compression != "none" || encryption != "none") return kStatusNotSupported;
    Buffer data;
    TK_RETURN_IF_ERROR(ReadInstalledFile(directory + winemu::Utf8ToUtf16(entry.key), data));
    FileHashes hashes;
    TK_RETURN_IF_ERROR(Hash::HashBuffer(data.Data(), static_cast<int32_t>(data.Size()), &hashes,
                                        false, false, true));
    // With neither compression nor encryption the stored bytes are the decoded bytes, so one hash
    // must equal both digests. An entry whose two digests differ from each other can therefore
    // never load.
    if (!EqualHex(hashes.sha256, encoded_digest) || !EqualHex(hashes.sha256, decoded_digest)) {
      return kStatusSignatureCouldNotBeVerified;
    }
    read[entry.key] = std::move(data);
  }
  (void)parsed.GetString("manifest_version", version);
  contents = std::move(read);
  return kStatusSuccess;
}

// The list is built once and returned by reference, so callers may keep the reference. Its order
// has no effect on ComputeFullArtifactHash, which follows the order of the contents map.
const std::vector<std::string>& MalwareArtifactIdentifiers() {
  static const std::vector<std::string> kList = {
      "endpointpe-v4-model",           "endpointpe-v4-exceptionlist",
      "endpointpe-v4-blocklist",       "production-malware-signature-v1-windows",
      "global-exceptionlist-windows",  "global-trustlist-windows-v1",
      "global-configuration-v1",       "endpoint-exceptionlist-windows-v1",
      "endpoint-trustlist-windows-v1", "endpoint-blocklist-windows-v1",
  };
  return kList;
}

// Replaces the first four entries of the production list with diagnostic ones and adds
// diagnostic-configuration-v1; the remaining six are shared, so a change to one of those alters
// the hash of both selections.
const std::vector<std::string>& DiagnosticMalwareArtifactIdentifiers() {
  static const std::vector<std::string> kList = {
      "diagnostic-endpointpe-v4-model",
      "diagnostic-endpointpe-v4-exceptionlist",
      "diagnostic-endpointpe-v4-blocklist",
      "diagnostic-malware-signature-v1-windows",
      "global-exceptionlist-windows",
      "global-trustlist-windows-v1",
      "global-configuration-v1",
      "diagnostic-configuration-v1",
      "endpoint-exceptionlist-windows-v1",
      "endpoint-trustlist-windows-v1",
      "endpoint-blocklist-windows-v1",
  };
  return kList;
}

const std::vector<std::string>& DeviceControlArtifactIdentifiers() {
  static const std::vector<std::string> kList = {"endpoint-trusteddevicelist-windows-v1"};
  return kList;
}

// Feeds the selected bytes to one running hash: contents {"b": "2", "a": "1"} hash as "12",
// whatever the insertion order. Identifiers themselves are not hashed, and a selected one that is
// missing from contents adds nothing.
std::string ComputeFullArtifactHash(const ArtifactContents& contents,
                                    const std::vector<std::string>* selection) {
  std::string result;
  std::shared_ptr<HashContext> ctx = PlatformHash::Create(HashKind::Sha256);
  bool ok = ctx != nullptr;
  if (ok) {
    // The map is ordered by identifier already.
    for (const auto& [identifier, bytes] : contents) {
      // A null selection takes every artifact, while an empty vector matches none and gives the
      // SHA-256 of zero bytes.
      if (selection != nullptr &&
          std::find(selection->begin(), selection->end(), identifier) == selection->end()) {
        continue;
      }
      // An empty artifact is skipped, so it gives the same result as one that is absent.
      if (bytes.Size() == 0) continue;
      if (PlatformHash::Update(*ctx, bytes.Data(), static_cast<uint32_t>(bytes.Size())) !=
          kStatusSuccess) {
        TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
        ok = false;
        break;
      }
    }
  }
  if (ok && PlatformHash::FinishAsHex(*ctx, result) != kStatusSuccess) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    ok = false;
  }
  // Every failure ends here: no context, a failed update or a failed finish. The random text
  // replaces whatever result held, so callers comparing hashes see a change and not a false match.
  if (!ok) {
    TK_LOG(kLogDebug, "Using random artifacts hash");
    result = UniqueId::Generate();
  }
  TK_LOG(kLogDebug, "Computed full artifact hash %s", result.c_str());
  return result;
}

std::string GetSnapshot(const std::shared_ptr<const Manifest>& manifest) {
  return manifest ? manifest->snapshot : std::string();
}

// Creating a manager does not register it. The caller must keep the returned pointer and pass it
// to SetProcessManager.
std::shared_ptr<Manager> CreateManager() { return std::make_shared<OfflineManager>(); }

void SetProcessManager(const std::shared_ptr<Manager>& manager) {
  std::lock_guard<std::mutex> guard(ProcessManagerMutex());
  ProcessManagerSlot() = manager;
}

std::shared_ptr<Manager> GetProcessManager() {
  std::lock_guard<std::mutex> guard(ProcessManagerMutex());
  return ProcessManagerSlot().lock();
}

NimboStatus ReadGlobalArtifact(const std::string& identifier, Buffer& out) {
  // The strong pointer keeps the manager alive for the whole call, even if its owner releases it
  // meanwhile. The slot's mutex is already free by then, so a slow read does not block
  // SetProcessManager.
  std::shared_ptr<Manager> manager = GetProcessManager();
  if (!manager) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  return manager->ReadGlobalArtifact(identifier, out);
}

}  // namespace Artifacts
