#include "artifacts/artifact_manager.h"

#include "core/logging/logging.h"
#include "foundation/compression/compress_lib.h"
#include "foundation/http/http_client.h"
#include "foundation/http/http_client_factory.h"
#include "foundation/http/message_helpers.h"
#include "platform/files/platform_file.h"
#include "policy/apply/policy_response.h"
#include "policy/apply/stored_policy.h"
#include "policy/policy_config.h"
#include "policy/sections/operation/qa_section.h"
#include "rules/common_schema/agent_state.h"
#include "winemu/base/utf_codec.h"

namespace Artifacts {
namespace {

constexpr uint64_t kConnectionGlobal = 3;
constexpr uint64_t kConnectionUser = 4;
constexpr uint64_t kTimeoutSeconds = 300;
constexpr uint32_t k429Retries = 4;

Buffer BufferOf(const std::string& text) {
  Buffer buffer;
  buffer.Assign(text.data(), text.size());
  return buffer;
}

std::string StringOf(const Buffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

// Exactly one entry of the name in the archive.
NimboStatus ExtractOne(const std::string& archive, const WString& name, Buffer& out) {
  std::vector<std::shared_ptr<Buffer>> entries;
  const NimboStatus status =
      CompressLib::ExtractEntriesFromBuffer(archive.data(), archive.size(), name, entries);
  if (status != kStatusSuccess || entries.size() != 1 || !entries[0]) {
    TK_TRACE_CLEANUP(kStatusNotFound);
    return kStatusNotFound;
  }
  out = std::move(*entries[0]);
  return kStatusSuccess;
}

// What outgoing documents say of the installed global manifest's update age
// (the date its snapshot was taken or last found current). An age that is
// no date (a "latest" manifest without "manifest.age") leaves the recorded
// age as it was. Its snapshot and type texts are those of the applied
// policy, which the policy apply publishes after every installation.
void RecordGlobalManifest(ArtifactManifest& manifest) {
  const std::string age = manifest.GetAge();
  if (!age.empty()) (void)Cache::SetArtifactsSnapshot(age);
}

}  // namespace

ArtifactManager::ArtifactManager(PolicyHost& host) : host_(host) {}

ArtifactManager::~ArtifactManager() = default;

std::shared_ptr<ArtifactManifest> ArtifactManager::NewManifest(ArtifactKind kind,
                                                               const std::string& type) {
  return std::make_shared<ArtifactManifest>(kind, type, this);
}

UserArtifactBackoff ArtifactManager::LoadBackoff() { return host_.LoadBackoff(); }

void ArtifactManager::StoreBackoff(const UserArtifactBackoff& backoff) {
  host_.StoreBackoff(backoff);
}

bool ArtifactManager::WaitBeforeRetry() { return host_.WaitBeforeRetry(); }

// ---- Installation and look-ups ------------------------------------------------

NimboStatus ArtifactManager::GetManifest(std::shared_ptr<ArtifactManifest>& out, uint32_t kind) {
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
  const auto found = manifests_.find(kind);
  if (found == manifests_.end()) return kStatusNotFound;
  out = found->second;
  return kStatusSuccess;
}

NimboStatus ArtifactManager::InstallManifest(std::shared_ptr<ArtifactManifest> manifest) {
  if (!manifest) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  std::shared_ptr<ArtifactManifest> old;
  (void)GetManifest(old, manifest->kind());
  const bool same = old && old->GetManifestType() == manifest->GetManifestType();
  bool backed_up = false;
  if (same) {
    if (old->IsValid()) {
      TK_LOG(kLogInfo, "Backing up current artifacts to %s",
             winemu::Utf16ToUtf8(old->GetBackupDirectory()).c_str());
      const NimboStatus moved = old->MoveTo(old->GetBackupDirectory());
      if (moved != kStatusSuccess) {
        TK_LOG(kLogError, "Failed to backup current artifacts");
        return moved;
      }
      backed_up = true;
    } else {
      (void)old->DeleteDirectory();
    }
  }
  TK_LOG(kLogInfo, "Attempting to install new artifacts to %s",
         winemu::Utf16ToUtf8(manifest->GetInstallDirectory()).c_str());
  const NimboStatus installed = manifest->MoveTo(manifest->GetInstallDirectory());
  if (installed != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to install new artifacts");
    (void)manifest->DeleteDirectory();
    if (old) {
      if (old->MoveTo(old->GetInstallDirectory()) != kStatusSuccess) {
        TK_LOG(kLogError, "Failed to restore old artifacts");
        return kStatusFailedToInstallEndpointArtifacts;
      }
      TK_LOG(kLogInfo, "Successfully restored old artifacts");
    }
    // The new manifest is not installed: its callers must not treat it as
    // such (nor re-apply the policy for it), even though the old one is back.
    return installed;
  }
  TK_LOG(kLogInfo, "New artifacts installed successfully at %s",
         winemu::Utf16ToUtf8(manifest->GetInstallDirectory()).c_str());
  if (backed_up) {
    (void)old->DeleteDirectory();
  } else if (old && old->GetManifestType() != "stable" && manifest->GetManifestType() == "stable") {
    (void)old->DeleteDirectory();
  }
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
  manifests_[manifest->kind()] = std::move(manifest);
  return kStatusSuccess;
}

NimboStatus ArtifactManager::LoadDefaultArtifacts(const std::string& public_key) {
  std::shared_ptr<ArtifactManifest> manifest = NewManifest(kArtifactGlobal, "stable");
  std::string message = "Failed to initialize default artifacts";
  bool ok = false;
  {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
    last_process_succeeded_ = false;
  }
  NimboStatus status = manifest->ProcessFromDisk(public_key, false);
  if (status == kStatusSuccess) status = manifest->ProcessArtifacts();
  if (status != kStatusSuccess) {
    message = "Failed to initialize already installed artifacts";
  } else {
    RecordGlobalManifest(*manifest);
    status = InstallManifest(manifest);
    if (status != kStatusSuccess) {
      message = "Failed to move artifacts to permanent location";
    } else {
      message = "Successfully initialized default artifacts";
      ok = true;
    }
  }
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
  last_process_succeeded_ = ok;
  last_process_message_ = message;
  last_processed_version_ = ok ? manifest->GetManifestVersion() : std::string();
  return status;
}

bool ArtifactManager::RevertToStableManifest(const std::string& public_key) {
  {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
    manifest_type_ = "stable";
  }
  std::shared_ptr<ArtifactManifest> global;
  if (GetManifest(global, kArtifactGlobal) != kStatusSuccess) return false;
  if (!global) {
    TK_TRACE_CLEANUP(kStatusObjectIsNotInitialized);
    return false;
  }
  if (global->GetManifestType() == "stable") return false;
  (void)global->DeleteDirectory();
  (void)LoadDefaultArtifacts(public_key);
  TK_LOG(kLogDebug, "Staged artifacts rollout, reverted to stable artifacts");
  return true;
}

NimboStatus ArtifactManager::SetStagedRolloutAllowed(bool allowed, const std::string& public_key) {
  {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
    staged_rollout_allowed_ = allowed;
  }
  if (allowed) return kStatusSuccess;
  return static_cast<NimboStatus>(RevertToStableManifest(public_key) ? 1 : 0);
}

NimboStatus ArtifactManager::SetGlobalEtag(const std::string& etag) {
  std::shared_ptr<ArtifactManifest> global;
  TK_RETURN_IF_ERROR(GetManifest(global, kArtifactGlobal));
  if (!global) return kStatusUnexpectedFailure;
  global->SetEtag(etag);
  return kStatusSuccess;
}

NimboStatus ArtifactManager::GetArtifact(const std::string& identifier,
                                         std::shared_ptr<Artifact>& out) {
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
  if (manifests_.empty()) return kStatusNotFound;
  for (const auto& [kind, manifest] : manifests_) {
    if (manifest && manifest->CanProvide(identifier)) return manifest->GetArtifact(identifier, out);
  }
  return kStatusNotFound;
}

NimboStatus ArtifactManager::GetArtifactForEntry(
    const std::shared_ptr<const ArtifactManifestEntry>& entry, std::shared_ptr<Artifact>& out) {
  if (!entry) return kStatusInvalidParameter;
  const ArtifactKind kind = KindOfArtifact(entry->identifier);
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
  const auto found = manifests_.find(kind);
  if (found == manifests_.end() || !found->second) return kStatusNotFound;
  return found->second->GetArtifactForEntry(entry, out);
}

void ArtifactManager::GetGlobalArtifactsStatus(GlobalArtifactsStatus& out,
                                               const std::string& expected_snapshot) {
  out = GlobalArtifactsStatus{};
  std::shared_ptr<ArtifactManifest> global;
  if (GetManifest(global, kArtifactGlobal) != kStatusSuccess || !global) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return;
  }
  out.valid = global->IsValid();
  out.snapshot = global->GetSnapshot();
  out.manifestVersion = global->GetManifestVersion();
  out.manifestType = global->GetManifestType();
  if (out.valid && expected_snapshot != "latest" && expected_snapshot != out.snapshot) {
    TK_LOG(kLogInfo, "Global Artifacts do not match expected snapshot (%s != %s) ",
           out.snapshot.c_str(), expected_snapshot.c_str());
    out.valid = false;
  }
}

bool ArtifactManager::last_process_succeeded() {
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
  return last_process_succeeded_;
}

std::string ArtifactManager::last_process_message() {
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
  return last_process_message_;
}

// ---- Network operations ---------------------------------------------------------

NimboStatus ArtifactManager::ManifestTarget(const ManifestConfig& config,
                                            std::vector<std::string>& hosts, std::string& path) {
  std::vector<std::string> candidates;
  {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
    if (manifest_type_ == "stable") {
      candidates = config.baseUrls;
      path = config.relativeUrl;
    } else {
      candidates = {cloud_base_url_};
      path = cloud_manifest_path_;
    }
  }
  if (candidates.empty() || candidates[0].empty() || path.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidUrl);
    return kStatusInvalidUrl;
  }
  // A candidate manifest comes from the host the cloud named for it, the one
  // its entity-tag check asked, never from the configured artifact servers.
  hosts = std::move(candidates);
  return kStatusSuccess;
}

std::shared_ptr<HttpClient::Client> ArtifactManager::GlobalClient(
    const ManifestConfig& config, const std::vector<std::string>& hosts) {
  std::shared_ptr<HttpClient::Client> client = HttpClient_Factory::CreateClient();
  if (!client) return client;
  (void)client->Configure(hosts, config.tls, HttpClient::Credentials{"", "", config.apiKey},
                          kConnectionGlobal, host_.ExtraHeaders(), GetUserAgent(), kTimeoutSeconds);
  return client;
}

EtagCheckResult ArtifactManager::CheckManifestEtag() {
  EtagCheckResult result;
  const ManifestConfig config = host_.GlobalConfig();
  // Without an installed manifest of the current type the current tag is
  // empty. No stand-in manifest is made for the comparison: its clean-up
  // would remove the temporary directory of a take-in running meanwhile on
  // another thread.
  std::string current;
  std::string snapshot;
  std::shared_ptr<ArtifactManifest> installed;
  if (GetManifest(installed, kArtifactGlobal) == kStatusSuccess && installed) {
    if (installed->GetManifestType() == GetManifestType()) current = installed->GetEtag();
    snapshot = installed->GetSnapshot();
  }
  std::vector<std::string> hosts;
  std::string path;
  NimboStatus status = ManifestTarget(config, hosts, path);
  HttpClient::RawResponse raw;
  std::string etag;
  if (status == kStatusSuccess) {
    std::shared_ptr<HttpClient::Client> client = GlobalClient(config, hosts);
    status = client ? kStatusSuccess : kStatusAnExpectedGoodPointerWasInvalid;
    if (status == kStatusSuccess) {
      HttpClient::Request request =
          client->NewRequestWithDescription("Checking if new artifacts manifest is available", 1);
      request.options.maxResponseBytes = kManifestResponseLimit;
      status = request.Perform(HttpMethod::Head, {path, "", "", ""}, raw);
      if (status == kStatusTooBig) {
        TK_LOG(kLogError, "Artifact manifest lookup returned too much data");
      }
    }
    if (status == kStatusSuccess) {
      raw.body = SanitizeText(raw.body);
      if (raw.status < 200 || raw.status > 299) {
        TK_LOG(kLogError, "Failure HTTP code: %ld", static_cast<long>(raw.status));
        if (!raw.headerText.empty() || !raw.body.empty()) {
          TK_LOG(kLogError, "Message: [%s] %s", raw.headerText.c_str(), raw.body.c_str());
        }
        status = kStatusHTTPNon200CodeReceived;
      }
    }
    if (status == kStatusSuccess) status = ParseEtag(raw.headerText, etag);
  }
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to check for global artifacts manifest: %s",
           NimboStatusToString(status));
    return result;
  }
  TK_LOG(kLogDebug, "Successfully retrieved global manifest etag:");
  TK_LOG(kLogDebug, "  current global manifest etag: %s, snapshot %s", current.c_str(),
         snapshot.c_str());
  TK_LOG(kLogDebug, "  new global manifest etag:     %s, snapshot %s", etag.c_str(),
         config.manifestVersion.c_str());
  result.etagRetrieved = true;
  result.newManifestAvailable = etag != current;
  if (result.newManifestAvailable) {
    TK_LOG(kLogInfo, "Current artifact etag [%s] does not match new etag [%s]", current.c_str(),
           etag.c_str());
    TK_LOG(kLogDebug, "HTTP response: [%s] %s", raw.headerText.c_str(), raw.body.c_str());
  }
  return result;
}

NimboStatus ArtifactManager::DownloadManifest(Buffer& manifest, Buffer& signature,
                                              std::string& etag) {
  const ManifestConfig config = host_.GlobalConfig();
  std::vector<std::string> hosts;
  std::string path;
  TK_RETURN_IF_ERROR(ManifestTarget(config, hosts, path));
  std::shared_ptr<HttpClient::Client> client = GlobalClient(config, hosts);
  if (!client) return kStatusAnExpectedGoodPointerWasInvalid;
  HttpClient::Request request =
      client->NewRequestWithDescription("Downloading artifacts manifest", 1);
  request.options.maxResponseBytes = kManifestResponseLimit;
  HttpClient::RawResponse raw;
  const NimboStatus sent = request.Perform(HttpMethod::Get, {path, "", "", ""}, raw);
  if (sent != kStatusSuccess) {
    if (sent == kStatusTooBig) TK_LOG(kLogError, "Artifact manifest lookup returned too much data");
    TK_TRACE_CLEANUP(sent);
    return sent;
  }
  if (raw.status < 200 || raw.status > 299) {
    TK_LOG(kLogError, "Failure HTTP code: %ld", static_cast<long>(raw.status));
    if (!raw.body.empty()) TK_LOG(kLogError, "Message: %s", SanitizeText(raw.body).c_str());
    return kStatusHTTPNon200CodeReceived;
  }
  if (raw.body.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  std::string tag;
  TK_RETURN_IF_ERROR(ParseEtag(raw.headerText, tag));
  Buffer text;
  Buffer sig;
  TK_RETURN_IF_ERROR(ExtractOne(raw.body, kManifestFile, text));
  TK_RETURN_IF_ERROR(ExtractOne(raw.body, kSignatureFile, sig));
  manifest = std::move(text);
  signature = std::move(sig);
  etag = std::move(tag);
  return kStatusSuccess;
}

NimboStatus ArtifactManager::DownloadArtifact(const std::string& relative_url,
                                              const std::string& identifier, uint64_t, Buffer& out,
                                              bool& try_next_host, bool& client_error) {
  try_next_host = false;
  client_error = false;
  const ArtifactKind kind = KindOfArtifact(identifier);
  NimboStatus status = kStatusSuccess;
  ManifestConfig config;
  if (kind == kArtifactGlobal) {
    config = host_.GlobalConfig();
  } else if (kind == kArtifactUser) {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
    config = user_config_;
  } else {
    TK_TRACE_CLEANUP(kStatusNotFound);
    status = kStatusUnexpectedFailure;
  }
  if (status == kStatusSuccess && (relative_url.empty() || config.baseUrls.empty())) {
    status = kStatusInvalidUrl;
  }
  if (status == kStatusSuccess && config.baseUrlIndex >= config.baseUrls.size()) {
    status = kStatusInvalidOrUnpermittedStateEncountered;
  }
  bool sent = false;
  if (status == kStatusSuccess) {
    std::map<std::string, std::string> headers = host_.ExtraHeaders();
    std::string user_agent;
    if (kind == kArtifactUser) {
      headers["Tarnvik-Api-Version"] = "2023-06-01";
    } else {
      user_agent = GetUserAgent();
    }
    std::shared_ptr<HttpClient::Client> client = HttpClient_Factory::CreateClient();
    if (!client) {
      status = kStatusAnExpectedGoodPointerWasInvalid;
    } else {
      (void)client->Configure({config.baseUrls[config.baseUrlIndex]}, config.tls,
                              HttpClient::Credentials{"", "", config.apiKey},
                              kind == kArtifactUser ? kConnectionUser : kConnectionGlobal, headers,
                              user_agent, kTimeoutSeconds);
      HttpClient::Request request =
          client->NewRequestWithDescription("Downloading artifact " + identifier, 2);
      request.options.maxResponseBytes = host_.MaxDownloadSize();
      if (std::shared_ptr<Mutex::WakeableWait> wait = host_.ApplicationWait()) {
        wait->Reset();
        request.options.waitObject = std::move(wait);
        request.options.max429Retries = k429Retries;
        // No base of our own: the transport waits 3 s first, then 1.2 times the
        // last wait.
        request.options.first429WaitSeconds = 0;
      }
      HttpClient::RawResponse raw;
      sent = true;
      status = request.Perform(HttpMethod::Get, {relative_url, "", "", ""}, raw);
      if (status == kStatusTooBig) {
        TK_LOG(kLogError, "%s artifact lookup returned too much data",
               kind == kArtifactUser ? "User" : "Global");
      }
      if (raw.status >= 400 && raw.status <= 499) client_error = true;
      if (status != kStatusSuccess) {
        if (status != kStatusCertificateVerificationFailed && raw.transportCode != 0) {
          status = kStatusCURLError;
        }
      } else if (raw.status < 200 || raw.status > 299) {
        TK_LOG(kLogError, "%s", MessageHelpers::HttpStatusText(raw.status).c_str());
        if (!raw.body.empty()) TK_LOG(kLogError, "Message: %s", SanitizeText(raw.body).c_str());
        status = kStatusHTTPNon200CodeReceived;
      } else if (raw.body.empty()) {
        status = kStatusDownloadFailed;
      } else {
        out = BufferOf(raw.body);
      }
    }
  }
  if (sent && status != kStatusSuccess && kind == kArtifactUser) {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
    const size_t count = user_config_.baseUrls.size();
    user_config_.baseUrlIndex = count == 0 ? 0 : (user_config_.baseUrlIndex + 1) % count;
    try_next_host = user_config_.baseUrlIndex != 0;
  }
  if (status != kStatusSuccess) {
    if (IsArtifactRequired(identifier)) {
      TK_LOG(kLogError, "Failed to download artifact %s - %s", identifier.c_str(),
             NimboStatusToString(status));
    } else {
      TK_LOG(kLogDebug, "Failed to download optional artifact %s - %s", identifier.c_str(),
             NimboStatusToString(status));
    }
  }
  return status;
}

NimboStatus ArtifactManager::ProcessDownloadedManifest(const Buffer& manifest,
                                                       const Buffer& signature,
                                                       const std::string& etag,
                                                       const std::string& public_key,
                                                       const std::string& snapshot, uint32_t kind) {
  std::shared_ptr<ArtifactManifest> record =
      NewManifest(static_cast<ArtifactKind>(kind), GetManifestType());
  std::string message = "Artifacts processed successfully";
  NimboStatus status = record->ProcessDownloaded(manifest, signature, etag, public_key, snapshot);
  if (status != kStatusSuccess) {
    message = "Failed to initialize downloaded manifest";
  } else {
    status = InstallManifest(record);
    if (status != kStatusSuccess) message = "Failed to process manifest";
  }
  if (status == kStatusSuccess && kind == kArtifactGlobal) RecordGlobalManifest(*record);
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
  last_process_succeeded_ = status == kStatusSuccess;
  last_process_message_ = message;
  last_processed_version_ = record->GetManifestVersion();
  TK_LOG(kLogDebug, "%s", message.c_str());
  return status;
}

NimboStatus ArtifactManager::ApplyUserArtifacts(const ManifestConfig& config,
                                                const Buffer& manifest_text,
                                                Quorvel::QuorvelMap& response) {
  {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
    user_config_ = config;
  }
  std::shared_ptr<ArtifactManifest> record = NewManifest(kArtifactUser, "user");
  if (manifest_text.Size() == 0) {
    Response::SetActionResult(response, Response::kDownloadUserArtifacts,
                              "No user artifacts are required", Response::kActionSuccess);
    const WString installed = record->GetInstallDirectory();
    if (PathExists(installed)) {
      if (PlatformFile::RemovePath(installed) == kStatusSuccess) {
        TK_LOG(kLogInfo, "Successfully deleted existing user artifacts directory");
      } else {
        Response::SetActionResult(response, Response::kDownloadUserArtifacts,
                                  "Failed to delete existing user artifacts directory",
                                  Response::kActionWarning);
      }
    }
    return kStatusSuccess;
  }
  NimboStatus status = record->ProcessUnsigned(manifest_text);
  if (status == kStatusSuccess) status = InstallManifest(record);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus ArtifactManager::TestArtifactServer(const Quorvel::QuorvelMap& policy,
                                                const ManifestConfig& config, int& http_status,
                                                int& transport_code, bool& failed,
                                                std::string& headers, std::string& body,
                                                uint32_t kind, std::string& transport_error) {
  std::shared_ptr<HttpClient::Client> client = HttpClient_Factory::CreateClient();
  if (!client) return kStatusAnExpectedGoodPointerWasInvalid;
  std::map<std::string, std::string> extra = host_.ExtraHeaders();
  if (config.baseUrls.empty()) return kStatusInvalidUrl;
  if (config.baseUrlIndex >= config.baseUrls.size()) {
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  const std::string host = config.baseUrls[config.baseUrlIndex];
  std::string path;
  std::string user_agent;
  uint64_t connection = kConnectionGlobal;
  if (kind == kArtifactGlobal) {
    path = config.relativeUrl;
    user_agent = GetUserAgent();
  } else if (kind == kArtifactUser) {
    extra["Tarnvik-Api-Version"] = "2023-06-01";
    connection = kConnectionUser;
    Quorvel::QuorvelMap listed;
    if (policy.GetMapByPath("inputs[0].artifact_manifest.artifacts", listed) != kStatusSuccess) {
      return kStatusInvalidConfiguration;
    }
    std::vector<std::string> identifiers;
    GetArtifactIdentifiers(identifiers, kArtifactUser);
    for (const std::string& identifier : identifiers) {
      Quorvel::QuorvelMap entry;
      std::string url;
      if (listed.GetMap(identifier, entry) == kStatusSuccess &&
          entry.GetString("relative_url", url) == kStatusSuccess) {
        path = url;
        break;
      }
    }
  } else {
    return kStatusInvalidInput;
  }
  (void)client->Configure({host}, config.tls, HttpClient::Credentials{"", "", config.apiKey},
                          connection, extra, user_agent, kTimeoutSeconds);
  HttpClient::Request request = client->NewRequest(kManifestResponseLimit);
  HttpClient::RawResponse raw;
  const NimboStatus status = request.Perform(HttpMethod::Get, {path, "", "", ""}, raw);
  if (status == kStatusTooBig) {
    TK_LOG(kLogError, "Artifact manifest lookup returned too much data");
  }
  transport_code = raw.transportCode;
  transport_error = raw.errorText;
  if (status != kStatusSuccess) {
    failed = true;
    return status;
  }
  http_status = raw.status;
  if (raw.status < 200 || raw.status > 299) {
    failed = true;
    if (!raw.body.empty()) body = SanitizeText(raw.body);
    return kStatusHTTPNon200CodeReceived;
  }
  headers = raw.headerText;
  return kStatusSuccess;
}

// ---- Manager (the policy manager's hook) ---------------------------------------

NimboStatus ArtifactManager::DownloadUserArtifacts(const ManifestConfig& config,
                                                   const Buffer& manifest_text,
                                                   Quorvel::QuorvelMap& response) {
  return ApplyUserArtifacts(config, manifest_text, response);
}

NimboStatus ArtifactManager::DownloadGlobalManifest(std::string& body, std::string& signature,
                                                    std::string& etag) {
  Buffer manifest;
  Buffer sig;
  std::string tag;
  TK_RETURN_IF_ERROR(DownloadManifest(manifest, sig, tag));
  body = StringOf(manifest);
  signature = StringOf(sig);
  etag = std::move(tag);
  return kStatusSuccess;
}

NimboStatus ArtifactManager::ProcessGlobalManifest(const std::string& body,
                                                   const std::string& signature,
                                                   const std::string& etag,
                                                   const std::string& public_key,
                                                   const std::string& snapshot, bool) {
  return ProcessDownloadedManifest(BufferOf(body), BufferOf(signature), etag, public_key, snapshot,
                                   kArtifactGlobal);
}

NimboStatus ArtifactManager::GetCurrentManifest(uint32_t kind,
                                                std::shared_ptr<const Manifest>& out) {
  std::shared_ptr<ArtifactManifest> manifest;
  TK_RETURN_IF_ERROR(GetManifest(manifest, kind));
  if (!manifest) return kStatusNotFound;
  auto summary = std::make_shared<Manifest>();
  summary->kind = kind;
  summary->snapshot = manifest->GetSnapshot();
  summary->manifestType = manifest->GetManifestType();
  summary->etag = manifest->GetEtag();
  out = std::move(summary);
  return kStatusSuccess;
}

NimboStatus ArtifactManager::LoadGlobalManifestFromDisk(const std::string& public_key) {
  return LoadDefaultArtifacts(public_key);
}

std::string ArtifactManager::GetManifestType() {
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
  return manifest_type_;
}

void ArtifactManager::RevertToStable(const std::string& public_key) {
  (void)RevertToStableManifest(public_key);
}

void ArtifactManager::SetCurrentManifestEtag(const std::string& etag) { (void)SetGlobalEtag(etag); }

void ArtifactManager::SetUserAgent(const std::string& user_agent) {
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
  user_agent_ = user_agent;
}

std::string ArtifactManager::GetUserAgent() {
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
  return user_agent_;
}

void ArtifactManager::WakeDownloadThread() {
  wake_requested_.store(true);  // a worker downloading now runs another cycle after it
  const SharedTimer::TaskId task = monitor_task_.load();
  if (task != 0) SharedTimer::Process().RunSoon(task);
}

NimboStatus ArtifactManager::GetArtifacts(uint32_t kind, std::string& version,
                                          ArtifactContents& out, std::string& manifest_type) {
  if (kind != kArtifactGlobal && kind != kArtifactUser) return kStatusInvalidParameter;
  std::shared_ptr<ArtifactManifest> manifest;
  TK_RETURN_IF_ERROR(GetManifest(manifest, kind));
  if (!manifest) return kStatusNotFound;
  version = manifest->GetManifestVersion();
  manifest_type = manifest->GetManifestType();
  std::vector<std::string> identifiers;
  GetArtifactIdentifiers(identifiers, static_cast<ArtifactKind>(kind));
  ArtifactContents contents;
  NimboStatus result = kStatusSuccess;
  for (const std::string& identifier : identifiers) {
    Buffer bytes;
    std::shared_ptr<Artifact> artifact;
    NimboStatus status = manifest->GetArtifact(identifier, artifact);
    if (status == kStatusSuccess) status = artifact->ReadDecoded(bytes);
    if (status == kStatusSuccess) {
      TK_LOG(kLogDebug, "Artifact %s is available", identifier.c_str());
      contents[identifier] = std::move(bytes);
    } else {
      TK_LOG(kLogDebug, "Artifact %s is unavailable", identifier.c_str());
      result = status;
    }
  }
  out = std::move(contents);
  return result;
}

NimboStatus ArtifactManager::ReadGlobalArtifact(const std::string& identifier, Buffer& out) {
  std::shared_ptr<Artifact> artifact;
  TK_RETURN_IF_ERROR(GetArtifact(identifier, artifact));
  return artifact->ReadDecoded(out);
}

void InstallArtifactManager() {
  auto manager = std::make_shared<ArtifactManager>(SystemPolicyHost());
  PolicyConfig::GetInstance().SetArtifactsManager(manager);
  SetProcessManager(manager);
}

}  // namespace Artifacts
