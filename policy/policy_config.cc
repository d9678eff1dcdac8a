#include "policy/policy_config.h"

#include <utility>

#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "foundation/http/proxy.h"
#include "policy/apply/policy_apply.h"
#include "policy/apply/policy_response.h"
#include "policy/apply/stored_policy.h"
#include "policy/interfaces/document_builders.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"
#include "policy/settings/artifact_manifest_settings.h"
#include "policy/settings/cloud_features.h"
#include "policy/settings/global_config.h"
#include "policy/settings/process_identity.h"

namespace {

constexpr const char* kDefaultPolicyId = "11111111-1111-1111-1111-111111111111";
constexpr const char* kDefaultAgentId = "11111111-1111-1111-1111-111111111111";
constexpr const char* kDefaultHostId = "00000000-0000-0000-0000-000000000000";
constexpr const char* kUnknownVersion = "unknown";
constexpr const char* kParsedMessage = "Successfully parsed configuration";

const char* YesNo(const std::atomic<bool>& flag) {
  return flag.load(std::memory_order_acquire) ? "yes" : "no";
}

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

// Reads one identity key: the field is emptied first, then filled from the
// policy or, when the key is absent, with its default; an absent key sets
// the parse's message and result.
void ReadIdentityKey(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                     const char* key, std::string& field, const char* fallback,
                     const char* missing_message, std::string& message, NimboStatus& result) {
  field.clear();
  if (PolicyMetadata::GetString(policy, response, key, field) != kStatusSuccess) {
    field = fallback;
    message = missing_message;
    result = kStatusInvalidConfiguration;
  }
}

// A process's first parse comes before any apply has registered the
// installed global artifacts (the apply loads them when none are): they
// are loaded here with the key this policy names, so that the parse reads
// the global configuration from them instead of missing it. Nothing is
// loaded without a key, and a key that does not verify them loads nothing.
void LoadInstalledGlobalArtifacts(Artifacts::Manager* manager, const Quorvel::QuorvelMap& policy) {
  if (manager == nullptr) return;
  std::shared_ptr<const Artifacts::Manifest> current;
  if (manager->GetCurrentManifest(Artifacts::kManifestGlobal, current) != kStatusNotFound) return;
  const std::string key = ArtifactManifestSettings::ConfiguredGlobalPublicKey(policy);
  if (!key.empty()) (void)manager->LoadGlobalManifestFromDisk(key);
}

}  // namespace

const PolicyConfig::SectionNames& PolicyConfig::SeedingOrder() {
  static const SectionNames kNames = {
      "logging",
      "qa",
      "alerts",
      "comms",
      "agentComms",
      "kernel",
      "events",
      "rollback",
      "fileCache",
      "fileScore",
      "endUserNotification",
      "utilizationLimits",
      "rulesEngine",
      "hostIsolation",
      "memoryProtection",
      "credentialProtection",
      "firewallAntiTamper",
      "deviceControl",
      "osintegration",
      "ransomware",
      "responseActions",
      "metadata",
      "cloudServices",
      "impactMonitor",
  };
  return kNames;
}

PolicyConfig& PolicyConfig::GetInstance() {
  // Built once, thread-safe; destroyed at process exit.
  static PolicyConfig instance;
  static const bool registered = [] {
    Artifacts::SetProcessManager(instance.artifacts_manager_);
    return true;
  }();
  (void)registered;
  return instance;
}

PolicyConfig::PolicyConfig()
    : state_(std::make_unique<PolicyState>()),
      section_names_(SeedingOrder()),
      artifacts_manager_(Artifacts::CreateManager()),
      interrupt_wait_(std::make_shared<Mutex::WakeableWait>()),
      apply_(std::make_unique<PolicyApply>(*this)),
      stored_(std::make_unique<StoredPolicy>(*this)) {
  for (const std::string& name : section_names_) {
    registry_.emplace(name, nullptr);
  }
}

PolicyConfig::~PolicyConfig() = default;

// ---- Section registry --------------------------------------------------------

NimboStatus PolicyConfig::RegisterConfigCallback(const std::string& section,
                                                 ConfigCallback callback) {
  NimboStatus status = kStatusSuccess;
  auto found = registry_.end();
  if (section.empty() || callback == nullptr) {
    status = kStatusInvalidParameter;
  } else if ((found = registry_.find(section)) == registry_.end()) {
    status = kStatusNotFound;
  } else if (found->second != nullptr) {
    status = kStatusAlreadyExists;
  } else {
    found->second = callback;
    TK_LOG(kLogInfo, "Registered configuration callback for %s", section.c_str());
    return kStatusSuccess;
  }
  TK_LOG(kLogError, "Failed to register configuration callback for %s: %d", section.c_str(),
         static_cast<int>(status));
  TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus PolicyConfig::KeepConfigCallback(const std::string& section, ConfigCallback callback) {
  ConfigCallback registered = nullptr;
  if (callback != nullptr && GetConfigCallback(section, registered) == kStatusSuccess &&
      registered == callback) {
    return kStatusSuccess;
  }
  return RegisterConfigCallback(section, callback);
}

NimboStatus PolicyConfig::GetConfigCallback(const std::string& section,
                                            ConfigCallback& callback) const {
  auto found = registry_.find(section);
  if (found == registry_.end()) {
    return kStatusNotFound;
  }
  callback = found->second;
  return kStatusSuccess;
}

void PolicyConfig::ClearConfigCallbacks() {
  for (auto& entry : registry_) {
    entry.second = nullptr;
  }
}

// ---- Values kept for other subsystems ----------------------------------------

void PolicyConfig::AddValidator(bool global, ValidatorEntry entry) {
  Mutex::SrwLockGuard guard(global ? global_validators_lock_ : user_validators_lock_,
                            Mutex::SrwMode::kExclusive);
  std::vector<ValidatorEntry>& validators = global ? global_validators_ : user_validators_;
  for (ValidatorEntry& present : validators) {
    const bool same = entry.each != nullptr ? present.each == entry.each
                      : entry.empty         ? present.empty
                                            : present.each == nullptr && !present.empty &&
                                          present.whole.feature == entry.whole.feature;
    if (same) {
      present = std::move(entry);
      return;
    }
  }
  validators.push_back(std::move(entry));
}

// A null validator is kept: the walks answer it with
// kStatusInvalidOrUnloadableFunction, so that a feature that registered nothing it can call
// refuses every set instead of letting it through unchecked.
void PolicyConfig::RegisterGlobalArtifactValidator(ArtifactValidator validator) {
  AddValidator(true, ValidatorEntry{validator, {}, validator == nullptr});
}

void PolicyConfig::UnregisterGlobalArtifactValidator(ArtifactValidator validator) {
  Mutex::SrwLockGuard guard(global_validators_lock_, Mutex::SrwMode::kExclusive);
  std::erase_if(global_validators_, [validator](const ValidatorEntry& entry) {
    return validator != nullptr ? entry.each == validator : entry.empty;
  });
}

void PolicyConfig::RegisterUserArtifactValidator(ArtifactValidator validator) {
  AddValidator(false, ValidatorEntry{validator, {}, validator == nullptr});
}

void PolicyConfig::RegisterGlobalArtifactValidator(ArtifactRequirements requirements) {
  if (requirements.validator == nullptr && requirements.required.empty()) return;
  AddValidator(true, ValidatorEntry{nullptr, std::move(requirements)});
}

void PolicyConfig::RegisterUserArtifactValidator(ArtifactRequirements requirements) {
  if (requirements.validator == nullptr && requirements.required.empty()) return;
  AddValidator(false, ValidatorEntry{nullptr, std::move(requirements)});
}

void PolicyConfig::UnregisterArtifactValidators(const std::string& feature) {
  const auto of_feature = [&feature](const ValidatorEntry& entry) {
    return entry.each == nullptr && !entry.empty && entry.whole.feature == feature;
  };
  {
    Mutex::SrwLockGuard guard(global_validators_lock_, Mutex::SrwMode::kExclusive);
    std::erase_if(global_validators_, of_feature);
  }
  Mutex::SrwLockGuard guard(user_validators_lock_, Mutex::SrwMode::kExclusive);
  std::erase_if(user_validators_, of_feature);
}

NimboStatus PolicyConfig::RunArtifactValidators(uint32_t kind, const std::string& identifier,
                                                const Buffer& contents) {
  if (kind != Artifacts::kManifestGlobal && kind != Artifacts::kManifestUser) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  const bool global = kind == Artifacts::kManifestGlobal;
  Mutex::SrwLock& lock = global ? global_validators_lock_ : user_validators_lock_;
  const std::vector<ValidatorEntry>& validators = global ? global_validators_ : user_validators_;
  Mutex::SrwLockGuard guard(lock, Mutex::SrwMode::kShared);
  for (const ValidatorEntry& entry : validators) {
    if (entry.empty) return TK_FAIL(kStatusInvalidOrUnloadableFunction);
    if (entry.each == nullptr) continue;
    NimboStatus status = entry.each(identifier, contents);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
  }
  return kStatusSuccess;
}

NimboStatus PolicyConfig::CheckRequiredArtifacts(const ArtifactMap& candidate,
                                                 const RequiredArtifacts& required,
                                                 std::string& reason) {
  for (const RequiredArtifact& artifact : required) {
    if (candidate.find(artifact.identifier) == candidate.end()) {
      reason = artifact.reason;
      TK_TRACE_CLEANUP(kStatusNotFound);
      return kStatusNotFound;
    }
  }
  return kStatusSuccess;
}

NimboStatus PolicyConfig::RunArtifactValidators(uint32_t kind, const ArtifactMap& candidate,
                                                std::string& reason) {
  if (kind != Artifacts::kManifestGlobal && kind != Artifacts::kManifestUser) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  const bool global = kind == Artifacts::kManifestGlobal;
  Mutex::SrwLock& lock = global ? global_validators_lock_ : user_validators_lock_;
  const std::vector<ValidatorEntry>& validators = global ? global_validators_ : user_validators_;
  Mutex::SrwLockGuard guard(lock, Mutex::SrwMode::kShared);
  for (const ValidatorEntry& entry : validators) {
    if (entry.empty) return TK_FAIL(kStatusInvalidOrUnloadableFunction);
    NimboStatus status = kStatusSuccess;
    if (entry.each != nullptr) {
      for (const auto& [identifier, contents] : candidate) {
        status = entry.each(identifier, contents);
        if (status != kStatusSuccess) {
          reason = identifier;
          break;
        }
      }
    } else {
      status = CheckRequiredArtifacts(candidate, entry.whole.required, reason);
      if (status == kStatusSuccess && entry.whole.validator != nullptr) {
        status = entry.whole.validator(candidate, reason);
        if (status != kStatusSuccess && reason.empty()) {
          reason = entry.whole.feature + " refused the artifacts";
        }
      }
    }
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
  }
  return kStatusSuccess;
}

// ---- Parse ----------------------------------------------------------------------

NimboStatus PolicyConfig::ParsePolicy(PolicyState& state, const Quorvel::QuorvelMap& policy) {
  NimboStatus result = kStatusSuccess;
  std::string message = kParsedMessage;
  Quorvel::QuorvelMap& response = state.response;
  {
    Mutex::SrwLockGuard guard(state.lock, Mutex::SrwMode::kExclusive);
    state.parsed = false;

    Quorvel::QuorvelMap working;
    NimboStatus copied = state.policy.CopyFrom(policy);
    if (copied != kStatusSuccess) {
      TK_TRACE_SET(copied);
    }
    copied = working.CopyFrom(policy);
    if (copied != kStatusSuccess) {
      TK_TRACE_SET(copied);
    }
    LoadInstalledGlobalArtifacts(artifacts_manager_.get(), working);
    (void)GlobalConfig::LoadGlobalConfiguration(working);

    // Identity: a missing key is filled with its default; the last miss
    // names the message.
    ReadIdentityKey(working, response, "inputs[0].name", state.policyName, "",
                    "No policy name found", message, result);
    ReadIdentityKey(working, response, "inputs[0].id", state.policyId, kDefaultPolicyId,
                    "No policy id found", message, result);
    ReadIdentityKey(working, response, "revision", state.configurationVersion, kUnknownVersion,
                    "No config version found", message, result);
    ReadIdentityKey(working, response, "inputs[0].revision", state.policyVersion, kUnknownVersion,
                    "No policy version found", message, result);
    std::string agent_id;
    ReadIdentityKey(working, response, "maristo.agent.id", agent_id, kDefaultAgentId,
                    "No agent id found", message, result);
    ProcessIdentity::SetAgentId(agent_id);
    std::string host_id;
    ReadIdentityKey(working, response, "maristo.host.id", host_id, kDefaultHostId,
                    "No host id found", message, result);
    ProcessIdentity::SetHostId(host_id);

    state.globalTelemetryEnabled = false;
    (void)PolicyMetadata::GetBool(working, response, "inputs[0].policy.global_telemetry_enabled",
                                  state.globalTelemetryEnabled);

    // Cloud features.
    std::string cloud_features;
    (void)PolicyMetadata::GetWindowsString(working, response, "advanced.allow_cloud_features",
                                           cloud_features);
    NimboStatus cloud_status =
        CloudFeatures::ParseAllowCloudFeatures(response, cloud_features, state.cloudFeatures);
    if (cloud_status != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to parse 'allow_cloud_features' list: [%s]",
             NimboStatusToString(cloud_status));
      Response::SetActionResult(
          response, Response::kLoadConfig,
          StringLib::FormatString("Failed to parse 'allow_cloud_features' list: [%s]",
                                  NimboStatusToString(cloud_status)),
          Response::kActionFailure);
    }
    if (cloud_status != kStatusSuccess || !cloud_features.empty()) {
      TK_LOG(kLogInfo, "Allowed cloud features: ");
      TK_LOG(kLogInfo, "    artifacts-update: %s", YesNo(state.cloudFeatures.artifactsUpdate));
      TK_LOG(kLogInfo, "    malware-lookup: %s", YesNo(state.cloudFeatures.malwareLookup));
      TK_LOG(kLogInfo, "    reputation-lookup: %s", YesNo(state.cloudFeatures.reputationLookup));
      TK_LOG(kLogInfo, "    sample-collection: %s", YesNo(state.cloudFeatures.sampleCollection));
      TK_LOG(kLogInfo, "    staged-artifacts-rollout: %s",
             YesNo(state.cloudFeatures.stagedArtifactsRollout));
    }

    bool extended_host_information = false;
    (void)PolicyMetadata::GetWindowsBool(
        working, response, "advanced.set_extended_host_information", extended_host_information);
    ProcessIdentity::SetExtendedHostInformation(extended_host_information);

    // Neither of these two reports its absence to strict mode.
    state.agentConnectionDelay = 60;
    uint32_t delay = 0;
    PolicyMetadata::KeyReads::Note(PolicyMetadata::WindowsKey("advanced.agent.connection_delay"));
    if (working.GetU32ByPath(PolicyMetadata::WindowsKey("advanced.agent.connection_delay"),
                             delay) == kStatusSuccess) {
      state.agentConnectionDelay = delay;
    }
    bool trusted_ancestors = true;
    (void)PolicyMetadata::GetWindowsBool(working, response, "advanced.trusted_ancestors",
                                         trusted_ancestors, false);
    trusted_ancestors_.store(trusted_ancestors, std::memory_order_release);

    NimboStatus manifest_status =
        downloads_.ReadManifestConfig(state.globalManifest, working, response);
    if (manifest_status != kStatusSuccess) {
      message = StringLib::FormatString("Invalid global manifest config: %s",
                                        NimboStatusToString(manifest_status));
      result = kStatusInvalidConfiguration;
    }
    manifest_status = downloads_.ReadManifestConfig(state.userManifest, working, response);
    if (manifest_status != kStatusSuccess) {
      message = StringLib::FormatString("Invalid user manifest config: %s",
                                        NimboStatusToString(manifest_status));
      result = kStatusInvalidConfiguration;
    }

    Quorvel::QuorvelMap user_manifest;
    if (PolicyMetadata::GetMap(working, response, "inputs[0].artifact_manifest", user_manifest) ==
            kStatusSuccess &&
        !user_manifest.IsEmpty()) {
      state.userArtifactManifest = Buffer(user_manifest.ToJsonString());
    }

    (void)PolicyMetadata::GetWindowsBool(
        working, response, "advanced.alerts.require_user_artifacts", state.requireUserArtifacts);
    state.defaultEventFilter = true;
    (void)PolicyMetadata::GetWindowsBool(working, response, "advanced.event_filter.default",
                                         state.defaultEventFilter);

    (void)PolicyMetadata::GetString(working, response, "inputs[0].policy.meta.license",
                                    state.license);
    (void)PolicyMetadata::GetBool(working, response, "inputs[0].policy.meta.cloud", state.cloud);
    (void)PolicyMetadata::GetString(working, response, "inputs[0].policy.meta.license_uuid",
                                    state.licenseUuid);
    (void)PolicyMetadata::GetString(working, response, "inputs[0].policy.meta.cluster_uuid",
                                    state.clusterUuid);
    (void)PolicyMetadata::GetString(working, response, "inputs[0].policy.meta.cluster_name",
                                    state.clusterName);
    bool billable = state.billable != 0;
    if (PolicyMetadata::GetBool(working, response, "inputs[0].policy.meta.billable", billable) ==
        kStatusSuccess) {
      state.billable = billable ? 1 : 0;
    }
    (void)PolicyMetadata::GetBool(working, response, "inputs[0].policy.meta.serverless",
                                  state.serverless);

    (void)CloudFeatures::ReadDocumentEnrichmentFields(working, response);

    (void)PolicyMetadata::GetWindowsBool(working, response, "advanced.diagnostic.enabled",
                                         state.diagnosticEnabled);

    TK_LOG(kLogInfo, "Read policy config:");
    TK_LOG(kLogInfo, "    Name           : %s", state.policyName.c_str());
    TK_LOG(kLogInfo, "    Policy ID      : %s", state.policyId.c_str());
    TK_LOG(kLogInfo, "    Agent ID       : %s", agent_id.c_str());
    TK_LOG(kLogInfo, "    Version        : %s", state.policyVersion.c_str());
    TK_LOG(kLogInfo, "    User Artifacts : %s", TrueFalse(!state.userArtifactManifest.Empty()));
    TK_LOG(kLogInfo, "    License        : %s", state.license.c_str());
    TK_LOG(kLogInfo, "    Cloud          : %s", TrueFalse(state.cloud));
    TK_LOG(kLogInfo, "    Serverless     : %s", TrueFalse(state.serverless));
    TK_LOG(kLogInfo, "    Proxy          :");
    if (Logging::IsLevelEnabled(kLogInfo)) {
      for (const std::string& line : Proxy::Instance().DescribeSources()) {
        TK_LOG(kLogInfo, "        %s", line.c_str());
      }
    }

    state.parsed = true;
  }
  Response::SetActionResultFromStatus(response, Response::kLoadConfig, message, result);
  return result;
}

NimboStatus PolicyConfig::ReadSections(PolicyState& state, ArtifactMap& artifacts) {
  NimboStatus result = kStatusSuccess;
  std::vector<std::string> failures;
  // The identity document shared by every reader that succeeds.
  // {policy {applied {...}}}: its readers place it under "Vodazere" in the
  // alerts they build. Built before the exclusive hold below: its artifacts
  // block reads the applied global manifest's channel from the state, under
  // the state's own lock.
  auto identity = std::make_shared<Quorvel::QuorvelMap>();
  {
    std::string id;
    std::string name;
    std::string configuration_version;
    std::string policy_version;
    {
      Mutex::SrwLockGuard guard(state.lock, Mutex::SrwMode::kShared);
      id = state.policyId;
      name = state.policyName;
      configuration_version = state.configurationVersion;
      policy_version = state.policyVersion;
    }
    const NimboStatus built =
        Orx::BuildPolicyApplied(id, name, configuration_version, policy_version, *identity);
    if (built != kStatusSuccess) TK_TRACE_SET(built);
  }
  std::shared_ptr<const Quorvel::QuorvelMap> shared_identity = identity;
  {
    Mutex::SrwLockGuard guard(state.lock, Mutex::SrwMode::kExclusive);
    Quorvel::QuorvelMap working;
    NimboStatus copied = working.CopyFrom(state.policy);
    if (copied != kStatusSuccess) {
      TK_TRACE_SET(copied);
    }
    (void)GlobalConfig::LoadGlobalConfiguration(working);
    (void)GlobalConfig::LoadDiagnosticConfiguration(state, working, state.response);
    (void)GlobalConfig::LoadActionConfiguration(working);

    for (auto name = section_names_.rbegin(); name != section_names_.rend(); ++name) {
      TK_LOG(kLogInfo, "Reading configuration for %s", name->c_str());
      auto reader = state.sections.find(*name);
      if (reader == state.sections.end() || reader->second == nullptr) {
        std::string text = StringLib::FormatString(
            "Failed to parse a portion of configuration (%s)", name->c_str());
        TK_LOG(kLogError, "%s: no callback", text.c_str());
        failures.push_back(std::move(text));
        result = kStatusInvalidConfiguration;
        continue;
      }
      NimboStatus status = reader->second->Read(working, state.response, state, artifacts);
      if (status != kStatusSuccess) {
        std::string text =
            StringLib::FormatString("Failed to parse a portion of configuration (%s): %s",
                                    name->c_str(), NimboStatusToString(status));
        TK_LOG(kLogError, "%s", text.c_str());
        failures.push_back(std::move(text));
        result = kStatusInvalidConfiguration;
        continue;
      }
      reader->second->appliedPolicy = shared_identity;
    }
  }
  std::string message;
  if (failures.empty()) {
    message = kParsedMessage;
  } else {
    for (size_t i = 0; i < failures.size(); ++i) {
      message += failures[i];
      if (i + 1 < failures.size()) {
        message += ". ";
      }
    }
  }
  Response::SetActionResultFromStatus(state.response, Response::kLoadConfig, message, result);
  return result;
}
