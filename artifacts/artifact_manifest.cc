#include "artifacts/artifact_manifest.h"

#include "artifacts/signature.h"
#include "artifacts/validation.h"
#include "core/logging/logging.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "platform/install_layout.h"
#include "winemu/base/utf_codec.h"

namespace Artifacts {
namespace {

constexpr int kAttempts = 5;
constexpr uint8_t kMoveReplaceExisting = 1;

NimboStatus ReadManifestFile(const WString& directory, std::u16string_view name, Buffer& out) {
  const NimboStatus status =
      Vantrell::File::ReadWholeFile(JoinPath(directory, name), out, false, kManifestFileLimit);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

// A text file of the manifest directory when it exists; `out` untouched
// otherwise.
NimboStatus ReadOptionalText(const WString& directory, std::u16string_view name, std::string& out) {
  const WString path = JoinPath(directory, name);
  if (!PathExists(path)) return kStatusSuccess;
  Buffer bytes;
  TK_RETURN_IF_ERROR(ReadManifestFile(directory, name, bytes));
  out = SanitizeText(std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Size()));
  return kStatusSuccess;
}

std::string Narrow(const WString& text) { return winemu::Utf16ToUtf8(text); }

}  // namespace

bool DefaultRetryWait() { return GlobalStop.WaitMilliseconds(1000) != Mutex::kWaitStopRequested; }

ArtifactManifest::ArtifactManifest(ArtifactKind kind, std::string manifest_type, ArtifactHost* host)
    : manifest_type_(std::move(manifest_type)), kind_(kind), host_(host) {
  WString root;
  std::u16string_view install;
  std::u16string_view backup;
  std::u16string_view temp;
  if (kind == kArtifactGlobal && manifest_type_ == "stable") {
    root = InstallLib::GetStateArtifactsDirectory();
    install = u"global-artifacts";
    backup = u"backup-global-artifacts";
    temp = u"tmp-global-artifacts";
  } else if (kind == kArtifactGlobal) {
    root = InstallLib::GetCacheArtifactsDirectory();
    install = u"staged-global-artifacts";
    backup = u"backup-staged-global-artifacts";
    temp = u"tmp-staged-global-artifacts";
  } else if (kind == kArtifactUser) {
    root = InstallLib::GetCacheArtifactsDirectory();
    install = u"user-artifacts";
    backup = u"backup-user-artifacts";
    temp = u"tmp-user-artifacts";
  } else {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return;
  }
  if (root.empty()) {
    TK_TRACE_CLEANUP(kStatusIOError);
    install_directory_ = WString(install);
    backup_directory_ = WString(backup);
    temp_directory_ = WString(temp);
    return;
  }
  install_directory_ = JoinPath(root, install);
  backup_directory_ = JoinPath(root, backup);
  temp_directory_ = JoinPath(root, temp);
}

ArtifactManifest::~ArtifactManifest() {
  if (temp_directory_.empty() || !PathExists(temp_directory_)) return;
  (void)Retry([this] { return PlatformFile::RemovePath(temp_directory_); });
}

NimboStatus ArtifactManifest::Retry(const std::function<NimboStatus()>& step) {
  NimboStatus status = kStatusSuccess;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    status = step();
    if (status == kStatusSuccess) return status;
    if (attempt == kAttempts) break;
    if (!(host_ != nullptr ? host_->WaitBeforeRetry() : DefaultRetryWait())) break;
  }
  return status;
}

NimboStatus ArtifactManifest::ParseDocument(const Buffer& bytes) {
  Quorvel::QuorvelMap document;
  TK_RETURN_IF_ERROR(document.FromJsonBuffer(bytes, 0));
  TK_RETURN_IF_ERROR(document.GetString("manifest_version", manifest_version_));
  TK_RETURN_IF_ERROR(document.GetString("schema_version", schema_version_));
  document_ = std::move(document);
  return kStatusSuccess;
}

NimboStatus ArtifactManifest::ProcessFromDisk(const std::string& public_key, bool quiet) {
  const WString dir = GetInstallDirectory();
  const std::string type = GetManifestType();
  if (quiet) {
    TK_LOG(kLogDebug, "Attempting to process artifacts from disk, manifest type: %s", type.c_str());
  } else {
    TK_LOG(kLogInfo, "Attempting to process artifacts from disk, manifest type: %s", type.c_str());
  }
  Buffer manifest;
  TK_RETURN_IF_ERROR(ReadManifestFile(dir, kManifestFile, manifest));
  std::string etag;
  std::string snapshot;
  std::string age;
  std::string verifying_key = GetVerifyingKey();
  if (kind_ == kArtifactGlobal) {
    Buffer signature;
    TK_RETURN_IF_ERROR(ReadManifestFile(dir, kSignatureFile, signature));
    TK_RETURN_IF_ERROR(ReadOptionalText(dir, kEtagFile, etag));
    TK_RETURN_IF_ERROR(ReadOptionalText(dir, kSnapshotFile, snapshot));
    if (snapshot.empty()) snapshot = kDefaultSnapshot;
    TK_RETURN_IF_ERROR(ReadOptionalText(dir, kAgeFile, age));
    if (snapshot != "latest") age = snapshot;
    const NimboStatus verified =
        VerifyManifestSignature(manifest, signature, public_key, verifying_key);
    if (verified != kStatusSuccess) {
      TK_LOG(kLogError, "Manifest signature verification failed");
      return verified;
    }
  }
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
  TK_RETURN_IF_ERROR(ParseDocument(manifest));
  current_directory_ = dir;
  verifying_key_ = verifying_key;
  if (kind_ == kArtifactGlobal) {
    etag_ = etag;
    snapshot_ = snapshot;
    age_ = age;
  }
  return kStatusSuccess;
}

NimboStatus ArtifactManifest::ProcessDownloaded(const Buffer& manifest, const Buffer& signature,
                                                const std::string& etag,
                                                const std::string& public_key,
                                                const std::string& snapshot) {
  TK_LOG(kLogInfo, "Attempting to process downloaded artifacts manifest");
  if (manifest.Size() == 0 || signature.Size() == 0 || snapshot.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  const WString temp = GetTempDirectory();
  if (PathExists(temp)) TK_RETURN_IF_ERROR(PlatformFile::RemovePath(temp));
  TK_LOG(kLogInfo, "Creating %s", Narrow(temp).c_str());
  if (temp.empty()) return kStatusInvalidParameter;
  if (Vantrell::File::CreateDirectory(temp, nullptr) != kStatusSuccess) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
    std::string verifying_key = verifying_key_;
    const NimboStatus verified =
        VerifyManifestSignature(manifest, signature, public_key, verifying_key);
    if (verified != kStatusSuccess) {
      TK_LOG(kLogError, "Manifest signature verification failed");
      return verified;
    }
    verifying_key_ = verifying_key;
    TK_RETURN_IF_ERROR(Vantrell::File::WriteWholeFile(JoinPath(temp, kManifestFile), manifest));
    TK_RETURN_IF_ERROR(Vantrell::File::WriteWholeFile(JoinPath(temp, kSignatureFile), signature));
    TK_RETURN_IF_ERROR(
        Vantrell::File::WriteWholeFile(JoinPath(temp, kEtagFile), etag.data(), etag.size()));
    TK_RETURN_IF_ERROR(Vantrell::File::WriteWholeFile(JoinPath(temp, kSnapshotFile),
                                                      snapshot.data(), snapshot.size()));
    TK_RETURN_IF_ERROR(ParseDocument(manifest));
    current_directory_ = temp;
    etag_ = etag;
    snapshot_ = snapshot;
    age_ = SaveUpdateAge(temp, snapshot);
  }
  TK_LOG(kLogDebug, "Manifest version %s, schema version %s", GetManifestVersion().c_str(),
         GetSchemaVersion().c_str());
  return ProcessArtifacts();
}

NimboStatus ArtifactManifest::ProcessUnsigned(const Buffer& manifest) {
  const WString temp = GetTempDirectory();
  if (manifest.Size() == 0) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  if (PathExists(temp) &&
      Retry([&temp] { return PlatformFile::RemovePath(temp); }) != kStatusSuccess) {
    TK_LOG(kLogInfo, "Failed to remove existing temp directory %s", Narrow(temp).c_str());
    return kStatusIOError;
  }
  {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
    current_directory_ = temp;
    TK_LOG(kLogInfo, "Creating %s", Narrow(temp).c_str());
    if (temp.empty()) return kStatusInvalidParameter;
    if (Vantrell::File::CreateDirectory(temp, nullptr) != kStatusSuccess) {
      TK_TRACE_CLEANUP(kStatusExternalFailure);
      return kStatusExternalFailure;
    }
    TK_RETURN_IF_ERROR(Vantrell::File::WriteWholeFile(JoinPath(temp, kManifestFile), manifest));
    TK_RETURN_IF_ERROR(ParseDocument(manifest));
  }
  return ProcessArtifacts();
}

NimboStatus ArtifactManifest::ProcessArtifacts() {
  const WString dir = GetCurrentDirectory();
  NimboStatus status = kStatusSuccess;
  if (!IsDirectory(dir)) {
    TK_TRACE_CLEANUP(kStatusNotFound);
    return kStatusNotFound;
  }
  Quorvel::QuorvelMap artifacts;
  {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
    status = document_.GetMap("artifacts", artifacts);
  }
  if (status == kStatusSuccess) {
    std::vector<std::string> identifiers;
    GetArtifactIdentifiers(identifiers, kind_);
    for (const std::string& identifier : identifiers) {
      Quorvel::QuorvelMap ignored;
      std::string text;
      const bool listed = artifacts.GetMap(identifier, ignored) == kStatusSuccess ||
                          artifacts.GetString(identifier, text) != kStatusNotFound;
      const bool required = IsArtifactRequired(identifier);
      if (!listed) {
        if (required) {
          TK_LOG(kLogInfo, "Required identifier %s not found", identifier.c_str());
          status = kStatusNotFound;
          break;
        }
        continue;
      }
      std::shared_ptr<const ArtifactManifestEntry> entry =
          ParseManifestEntry(identifier, artifacts);
      if (!entry) {
        status = kStatusNotFound;
        break;
      }
      TK_LOG(kLogInfo, "Attempting to process artifact from manifest:");
      LogManifestEntry(*entry);
      auto artifact = std::make_shared<Artifact>();
      const NimboStatus initialized = artifact->Initialize(dir, entry, host_);
      if (initialized != kStatusSuccess) {
        if (required) {
          TK_LOG(kLogError, "All artifacts are being rejected because %s is invalid",
                 identifier.c_str());
          status = initialized;
          break;
        }
        TK_LOG(kLogInfo, "Optional artifact %s is not available, ignoring it", identifier.c_str());
        continue;
      }
      Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
      artifacts_[identifier] = std::move(artifact);
    }
  }
  if (status == kStatusSuccess) {
    std::map<std::string, std::shared_ptr<Artifact>> loaded;
    {
      Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
      loaded = artifacts_;
    }
    ArtifactContents contents;
    for (const auto& [identifier, artifact] : loaded) {
      status = artifact->ReadDecoded(contents[identifier]);
      if (status != kStatusSuccess) break;
    }
    if (status == kStatusSuccess) status = ValidateArtifacts(contents, kind_);
  }
  const std::string version = GetManifestVersion();
  const std::string type = GetManifestType();
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to process artifact manifest version: %s, type %s", version.c_str(),
           type.c_str());
    return status;
  }
  TK_LOG(kLogInfo, "Artifact manifest version: %s, type: %s, successfully processed",
         version.c_str(), type.c_str());
  return kStatusSuccess;
}

bool ArtifactManifest::CanProvide(const std::string& identifier) {
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
  if (artifacts_.count(identifier) != 0) return true;
  if (IsArtifactRequired(identifier)) {
    TK_TRACE_CLEANUP(kStatusNotFound);
    return false;
  }
  return true;
}

NimboStatus ArtifactManifest::GetArtifact(const std::string& identifier,
                                          std::shared_ptr<Artifact>& out) {
  {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
    const auto found = artifacts_.find(identifier);
    if (found != artifacts_.end()) {
      out = found->second;
      return kStatusSuccess;
    }
  }
  if (IsArtifactRequired(identifier)) return kStatusNotFound;
  return CreateMemoryArtifact(identifier, out);
}

NimboStatus ArtifactManifest::GetArtifactForEntry(
    const std::shared_ptr<const ArtifactManifestEntry>& entry, std::shared_ptr<Artifact>& out) {
  if (!entry) return kStatusInvalidParameter;
  {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
    const auto found = artifacts_.find(entry->identifier);
    if (found != artifacts_.end()) {
      const std::shared_ptr<const ArtifactManifestEntry> own = found->second->GetEntry();
      if (!own) return kStatusInvalidOrUnpermittedStateEncountered;
      if (!(*own == *entry)) return kStatusNotFound;
      out = found->second;
      return kStatusSuccess;
    }
  }
  if (IsArtifactRequired(entry->identifier)) return kStatusNotFound;
  return CreateMemoryArtifact(entry->identifier, out);
}

bool ArtifactManifest::IsValid() {
  if (kind_ == kArtifactGlobal) {
    ArtifactManifest disk(kind_, GetManifestType());
    const NimboStatus loaded = disk.ProcessFromDisk(GetVerifyingKey(), true);
    // The temporary directory is shared with manifests of the same type.
    disk.temp_directory_.clear();
    if (loaded != kStatusSuccess) {
      TK_TRACE_CLEANUP(kStatusObjectIsNotInitialized);
      return false;
    }
    const std::string version = GetManifestVersion();
    if (disk.GetManifestVersion() != version) {
      TK_LOG(kLogInfo, "Manifest on disk do not match loaded, version (%s != %s) ", version.c_str(),
             disk.GetManifestVersion().c_str());
      return false;
    }
    const std::string schema = GetSchemaVersion();
    if (disk.GetSchemaVersion() != schema) {
      TK_LOG(kLogInfo, "Manifest on disk do not match loaded, schema version (%s != %s) ",
             schema.c_str(), disk.GetSchemaVersion().c_str());
      return false;
    }
  }
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
  for (const auto& [identifier, artifact] : artifacts_) {
    if (!artifact->initialized() || artifact->ValidateFile() != kStatusSuccess) {
      TK_LOG(kLogError, "Artifact failed validation: %s", identifier.c_str());
      return false;
    }
  }
  return true;
}

NimboStatus ArtifactManifest::MoveTo(const WString& destination) {
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
  if (SamePath(current_directory_, destination)) return kStatusSuccess;
  if (PathExists(destination) &&
      Retry([&destination] { return PlatformFile::RemovePath(destination); }) != kStatusSuccess) {
    TK_LOG(kLogInfo, "Failed to remove existing destination directory: %s",
           Narrow(destination).c_str());
  }
  const WString current = current_directory_;
  if (Retry([&] { return Vantrell::File::MoveFile(current, destination, kMoveReplaceExisting); }) !=
      kStatusSuccess) {
    TK_LOG(kLogInfo, "Failed to move artifact files from %s to %s", Narrow(current).c_str(),
           Narrow(destination).c_str());
    return kStatusFailedToCopyAFile;
  }
  current_directory_ = destination;
  for (auto& [identifier, artifact] : artifacts_) artifact->SetDirectory(destination);
  return kStatusSuccess;
}

NimboStatus ArtifactManifest::DeleteDirectory() {
  const NimboStatus status =
      Retry([this] { return PlatformFile::RemovePath(GetCurrentDirectory()); });
  if (status != kStatusSuccess) {
    TK_LOG(kLogInfo, "Failed to delete artifact directory: %s",
           Narrow(GetCurrentDirectory()).c_str());
  }
  return status;
}

#define TK_MANIFEST_GETTER(Type, Name, field)                  \
  Type ArtifactManifest::Name() {                              \
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared); \
    return field;                                              \
  }
TK_MANIFEST_GETTER(WString, GetCurrentDirectory, current_directory_)
TK_MANIFEST_GETTER(WString, GetInstallDirectory, install_directory_)
TK_MANIFEST_GETTER(WString, GetBackupDirectory, backup_directory_)
TK_MANIFEST_GETTER(WString, GetTempDirectory, temp_directory_)
TK_MANIFEST_GETTER(std::string, GetSnapshot, snapshot_)
TK_MANIFEST_GETTER(std::string, GetEtag, etag_)
TK_MANIFEST_GETTER(std::string, GetAge, age_)
TK_MANIFEST_GETTER(std::string, GetManifestType, manifest_type_)
TK_MANIFEST_GETTER(std::string, GetManifestVersion, manifest_version_)
TK_MANIFEST_GETTER(std::string, GetSchemaVersion, schema_version_)
TK_MANIFEST_GETTER(std::string, GetVerifyingKey, verifying_key_)
#undef TK_MANIFEST_GETTER

void ArtifactManifest::SetEtag(const std::string& etag) {
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
  etag_ = etag;
}

}  // namespace Artifacts
