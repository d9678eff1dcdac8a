// Artifacts::ArtifactManifest: one manifest of one kind (global or user)
// and one manifest type, with its directories and loaded artifacts.
// A global manifest of type "stable" lives in "global-artifacts" of the
// state artifacts directory (backup "backup-global-artifacts", temporary
// "tmp-global-artifacts"); a global manifest of any other type in the
// "staged-global-artifacts" set and a user manifest in the "user-artifacts"
// set, both under the cache artifacts directory. Processing loads an
// installed manifest from disk, takes in a downloaded signed one or an
// unsigned (user) one through the temporary directory, and loads every
// artifact of its kind; MoveTo and DeleteDirectory are the steps that the
// manager installs from. Destroying a manifest removes its temporary
// directory when it still exists.
// Thread-safety: fields under the manifest's lock (shared for reads); the
// lock order is manager, manifest, artifact.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "artifacts/artifact.h"
#include "artifacts/artifact_identifiers.h"
#include "document/values/quorvel_map.h"

namespace Artifacts {

// The wait between two attempts of a directory operation of a manifest
// without a host: up to 1000 ms on the process's stop object; false when a
// stop was requested, which ends the attempts.
bool DefaultRetryWait();

// The snapshot of an installed manifest that carries none.
inline constexpr char kDefaultSnapshot[] = "2026-11-25";

class ArtifactManifest {
 public:
  // `host` (may be null) initialises the artifacts and paces the retries of
  // the directory operations; it outlives the manifest.
  ArtifactManifest(ArtifactKind kind, std::string manifest_type, ArtifactHost* host = nullptr);
  ~ArtifactManifest();
  ArtifactManifest(const ArtifactManifest&) = delete;
  ArtifactManifest& operator=(const ArtifactManifest&) = delete;

  [[nodiscard]] NimboStatus ProcessFromDisk(const std::string& public_key, bool quiet);
  [[nodiscard]] NimboStatus ProcessDownloaded(const Buffer& manifest, const Buffer& signature,
                                              const std::string& etag,
                                              const std::string& public_key,
                                              const std::string& snapshot);
  [[nodiscard]] NimboStatus ProcessUnsigned(const Buffer& manifest);
  [[nodiscard]] NimboStatus ProcessArtifacts();

  [[nodiscard]] NimboStatus GetArtifactForEntry(
      const std::shared_ptr<const ArtifactManifestEntry>& entry, std::shared_ptr<Artifact>& out);
  bool CanProvide(const std::string& identifier);
  // The loaded artifact of the identifier; kStatusNotFound for a required one it lacks, a
  // memory artifact for an optional one.
  [[nodiscard]] NimboStatus GetArtifact(const std::string& identifier,
                                        std::shared_ptr<Artifact>& out);
  bool IsValid();

  [[nodiscard]] NimboStatus MoveTo(const WString& destination);
  [[nodiscard]] NimboStatus DeleteDirectory();

  WString GetCurrentDirectory();
  WString GetInstallDirectory();
  WString GetBackupDirectory();
  WString GetTempDirectory();
  std::string GetSnapshot();
  std::string GetEtag();
  void SetEtag(const std::string& etag);
  std::string GetAge();
  std::string GetManifestType();
  std::string GetManifestVersion();
  std::string GetSchemaVersion();
  std::string GetVerifyingKey();
  ArtifactKind kind() const { return kind_; }

 private:
  NimboStatus ParseDocument(const Buffer& bytes);  // REQUIRES: lock_ held exclusively
  // Up to 5 attempts of `step`, waiting between them (the host's wait).
  NimboStatus Retry(const std::function<NimboStatus()>& step);

  Quorvel::QuorvelMap document_;
  std::string verifying_key_;
  std::map<std::string, std::shared_ptr<Artifact>> artifacts_;
  WString current_directory_;
  WString install_directory_;
  WString backup_directory_;
  WString temp_directory_;
  Mutex::SrwLock lock_;
  std::string manifest_version_;
  std::string schema_version_;
  std::string etag_;
  std::string age_;
  std::string snapshot_;
  std::string manifest_type_;
  ArtifactKind kind_;
  ArtifactHost* host_;
};

}  // namespace Artifacts
