// The protection-artifacts service as the policy manager reaches it: the
// settings record of one artifact manifest (ManifestConfig), the back-off of
// user-artifact downloads, a loaded manifest, and the artifacts manager that
// the policy manager creates and owns (Manager). The policy parse fills the
// two manifest records, the apply asks the manager to download, verify and
// install artifacts and to hand out their decoded contents, and the policy
// manager gives it the user agent of its HTTP requests.
//
// The download service itself lives elsewhere. Until it is installed the
// process uses the built-in manager of CreateManager(): it keeps the state
// that needs no network (user agent, manifest type, etag, wake flag, the last
// check time) and answers every download with kStatusDownloadFailed, but for
// a user manifest whose every artifact is installed already with the listed
// digests (LoadInstalledUserArtifacts), which needs none. Its only artifacts
// are those of a signed global manifest installed on disk
// (LoadInstalledGlobalManifest) and those user artifacts; every other
// question about installed artifacts answers kStatusNotFound. It never
// reports an artifact it does not have.
//
// Thread-safety: ManifestConfig and UserArtifactBackoff are plain records
// owned by their holder (the parsed policy state, under its lock; the back-off
// under the policy manager's critical-section lock). Every Manager operation
// may be called from any thread; implementations guard their own state.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/buffer.h"
#include "document/values/quorvel_map.h"
#include "foundation/http/tls_config.h"
#include "winemu/base/wstring.h"

namespace Artifacts {

// The two manifest kinds.
enum ManifestKind : uint32_t {
  kManifestGlobal = 1,  // the maker's artifact server
  kManifestUser = 2,    // the management server
};

// The settings of one artifact manifest, rebuilt at every policy parse.
struct ManifestConfig {
  explicit ManifestConfig(uint32_t manifest_kind = kManifestGlobal) : kind(manifest_kind) {}

  // 1 global, 2 user; fixed at construction.
  uint32_t kind;
  // TLS settings of the downloads; the defaults verify chain and host name.
  TlsConfig tls;
  // PEM text of the manifest-signing public key override; empty: built-in.
  std::string publicKey;
  // Base URLs tried in order, without trailing "/".
  std::vector<std::string> baseUrls;
  // The index into baseUrls in use.
  uint64_t baseUrlIndex = 0;
  // The management server's access API key (user manifest only). A
  // credential: never logged.
  std::string apiKey;
  // The manifest's path below the base URL (global manifest only).
  std::string relativeUrl;
  // Seconds between manifest checks.
  uint32_t checkInterval = 3600;
  // The base URL came from the policy's override.
  bool baseUrlOverridden = false;
  // Something differs from the built-in defaults.
  bool nonDefault = false;
  // "latest", or the name of a pinned snapshot.
  std::string manifestVersion = "latest";
  std::string channel = "default";
};

// The user-artifact download back-off: failures after HTTP answers 400 to
// 499 and the deadline (the tick count, milliseconds since the system
// started, so that a change of the clock neither lengthens nor ends it)
// until which no download is tried. Both 0: no back-off.
struct UserArtifactBackoff {
  uint32_t failureCount = 0;
  uint64_t retryDeadline = 0;
};

// A loaded manifest.
struct Manifest {
  uint32_t kind = kManifestGlobal;
  // The snapshot date the manifest describes ("2024-05-01" and the like).
  std::string snapshot;
  // The manifest type it was downloaded as ("stable", "staged", ...).
  std::string manifestType = "stable";
  // The etag of its download; empty forces a full download next time.
  std::string etag;
};

// The snapshot text of a manifest (empty for none).
std::string GetSnapshot(const std::shared_ptr<const Manifest>& manifest);

// The decoded contents of installed artifacts, by identifier.
using ArtifactContents = std::map<std::string, Buffer>;

// The artifacts whose contents tell a feature whether what it built from
// them is still current: malware protection's production and diagnostic
// models (their own artifacts and the global and user lists they load) and
// device control's user allowlist.
const std::vector<std::string>& MalwareArtifactIdentifiers();
const std::vector<std::string>& DiagnosticMalwareArtifactIdentifiers();
const std::vector<std::string>& DeviceControlArtifactIdentifiers();

// SHA-256 (lower-case hex) of the selected contents in identifier order,
// without separators; every artifact without a selection, none with an
// empty one. A hash that cannot be computed gives a fresh random
// identifier, so it never equals a value a caller kept.
std::string ComputeFullArtifactHash(const ArtifactContents& contents,
                                    const std::vector<std::string>* selection);

// The artifacts manager.
class Manager {
 public:
  virtual ~Manager() = default;

  // Starts and stops the manifest monitor (a check on the shared timer and
  // its download worker). Stop is idempotent.
  virtual NimboStatus Start() = 0;
  virtual void Stop() = 0;
  // Removes the staged-artifacts directory of the store (the "policy"
  // plugin's stop, after Stop): a candidate under test at a clean stop is
  // no interrupted test at the next start. A manager without staged
  // artifacts has nothing to remove.
  virtual void RemoveStagedArtifacts() {}

  // Downloads and installs the user artifacts that the manifest text lists,
  // from the servers of config. Failures include kStatusCURLError,
  // kStatusCertificateVerificationFailed, kStatusDownloadFailed
  // and kStatusHTTPNon200CodeReceived. A manager may answer the
  // download_user_artifacts action in `response` (the policy response of
  // the application in progress) itself, as for a manifest that lists
  // nothing; the caller then leaves that answer as it is.
  virtual NimboStatus DownloadUserArtifacts(const ManifestConfig& config,
                                            const Buffer& manifest_text,
                                            Quorvel::QuorvelMap& response) = 0;
  // Downloads the global manifest; the three outputs are set on success.
  virtual NimboStatus DownloadGlobalManifest(std::string& body, std::string& signature,
                                             std::string& etag) = 0;
  // Verifies the manifest with the public key and installs its artifacts.
  virtual NimboStatus ProcessGlobalManifest(const std::string& body, const std::string& signature,
                                            const std::string& etag, const std::string& public_key,
                                            const std::string& snapshot, bool install) = 0;
  // The current manifest of a kind; kStatusNotFound when none is loaded (out
  // untouched).
  virtual NimboStatus GetCurrentManifest(uint32_t kind, std::shared_ptr<const Manifest>& out) = 0;
  virtual NimboStatus LoadGlobalManifestFromDisk(const std::string& public_key) = 0;
  // The current manifest type text ("stable" until changed).
  virtual std::string GetManifestType() = 0;
  // Manifest type := "stable"; a current global manifest of another type is
  // reverted and reloaded from disk.
  virtual void RevertToStable(const std::string& public_key) = 0;
  // Stores the etag on the current global manifest (when there is one).
  virtual void SetCurrentManifestEtag(const std::string& etag) = 0;
  // The user agent of the manager's HTTP requests; stored under its lock.
  virtual void SetUserAgent(const std::string& user_agent) = 0;
  virtual std::string GetUserAgent() = 0;
  // Sets the monitor's wake flag and brings its check forward.
  virtual void WakeDownloadThread() = 0;
  // The decoded contents of every installed artifact of a kind, with the
  // manifest version and type. 0, or kStatusNotFound when none of that kind
  // is installed (outputs untouched); kStatusInvalidParameter for another
  // kind.
  virtual NimboStatus GetArtifacts(uint32_t kind, std::string& version, ArtifactContents& out,
                                   std::string& manifest_type) = 0;
  // The decoded bytes of one installed global artifact.
  virtual NimboStatus ReadGlobalArtifact(const std::string& identifier, Buffer& out) = 0;

  // The time of the last manifest check, nanoseconds since 1970.
  std::atomic<uint64_t> lastManifestCheckTime{0};
};

// The built-in manager used while no artifact download service is
// installed (see the file comment).
std::shared_ptr<Manager> CreateManager();

// A global manifest installed on disk (an installer's baseline): in one
// directory the manifest "manifest.json" ({"manifest_version", "snapshot",
// "artifacts": {identifier: {"sha256": lower-case hex}}}), its signature
// "manifest.json.sig" (base64 of a SHA-256 signature over the manifest's
// bytes, checked with the global public key of the policy, a "PUBLIC KEY"
// PEM block) and one file per artifact named by its identifier. The built-in
// manager's LoadGlobalManifestFromDisk loads it from InstalledGlobalDirectory().
inline constexpr char16_t kInstalledManifestName[] = u"manifest.json";
inline constexpr char16_t kInstalledSignatureName[] = u"manifest.json.sig";
WString InstalledGlobalDirectory();
// 0 with the manifest, its version and the artifacts' contents; kStatusProvidedPublicKeyWasInvalid
// without a usable key; kStatusSignatureCouldNotBeVerified when the signature or an artifact's
// digest does not check; kStatusInvalidConfiguration for a manifest without artifacts, an entry
// without its digest or an identifier that is not a plain file name; the read failures. Nothing is
// returned unless everything checks.
[[nodiscard]] NimboStatus LoadInstalledGlobalManifest(const WString& directory,
                                                      const std::string& public_key,
                                                      Manifest& manifest, std::string& version,
                                                      ArtifactContents& contents);

// User artifacts already installed, as an earlier download from the
// management server leaves them: one file per artifact, named by its
// identifier, in InstalledUserDirectory() ("user-artifacts" of the cache's
// artifacts directory). The built-in manager's DownloadUserArtifacts takes
// them when the policy's user manifest lists only such artifacts.
WString InstalledUserDirectory();
// 0 with the manifest version and the contents of every artifact the
// manifest text ({"manifest_version", "artifacts": {identifier:
// {"encoded_sha256", "decoded_sha256", "compression_algorithm",
// "encryption_algorithm", ...}}}) lists, each file's SHA-256 equal to both
// digests; kStatusInvalidConfiguration for a text that does not parse or an
// entry that lacks a member or names no plain file; kStatusNotFound for a
// manifest without artifacts; kStatusNotSupported for a compressed or
// encrypted artifact; kStatusSignatureCouldNotBeVerified for a digest that
// does not match; the read failure of a missing file. Nothing is returned
// unless every listed artifact checks.
[[nodiscard]] NimboStatus LoadInstalledUserArtifacts(const WString& directory,
                                                     const Buffer& manifest_text,
                                                     std::string& version,
                                                     ArtifactContents& contents);

// The process's manager, registered by the policy manager that owns it (a
// weak reference: the owner decides its lifetime). Null clears it.
void SetProcessManager(const std::shared_ptr<Manager>& manager);
std::shared_ptr<Manager> GetProcessManager();

// The decoded bytes of one installed global artifact of the process's
// manager; kStatusInvalidOrUnpermittedStateEncountered when there is no
// manager, else the manager's status.
NimboStatus ReadGlobalArtifact(const std::string& identifier, Buffer& out);

}  // namespace Artifacts
