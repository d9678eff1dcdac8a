// PolicyConfig: the policy manager. It turns the policy document (the
// endpoint configuration of dotted keys that the management agent delivers
// and the vault keeps) into the settings every feature runs with.
//
// It holds the fixed list of the 24 configuration sections and the registry
// of the features' apply callbacks (RegisterConfigCallback, called by each
// plugin's start), the parsed policy (PolicyState, with one reader object per
// section), the artifact validators, and the two parse steps of every apply:
// ParsePolicy (identity and global keys) and ReadSections (every section
// reader, in the reverse of the seeding order). It owns one object of each of
// the classes that do the rest, each in its own file pair: StoredPolicy
// (apply/stored_policy.h: the entry points that take the apply lock, the
// reload check), PolicyApply (apply/policy_apply.h: the apply workflow and
// the last policy-change document) and ArtifactDownloadSettings
// (settings/artifact_manifest_settings.h: the manifest settings' reader). The
// artifact lists (lists/artifact_lists.h), the global, diagnostic and action
// configurations (settings/global_config.h) and the cloud features
// (settings/cloud_features.h) are functions of their own namespaces.
//
// Thread-safety: one instance per process (GetInstance); tests may build
// their own. Registration happens during the single-threaded plugin start and
// takes no lock. Every parse and apply runs with the apply lock held
// exclusively by its entry point, so at most one runs at a time. The parsed
// state has its own SRW lock: ParsePolicy and ReadSections hold it
// exclusively for their whole run, and feature threads read single values
// through PolicyState's shared getters. Section readers run inside that
// exclusive hold: they read the state's fields directly and never call its
// locking getters. The apply state, policy sequence, re-apply flags,
// trusted-ancestors setting and cloud permissions are atomics read without a
// lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "document/buffer.h"
#include "document/values/quorvel_map.h"
#include "policy/apply/policy_response.h"
#include "policy/interfaces/artifacts.h"
#include "policy/settings/artifact_manifest_settings.h"

class PolicyConfig;
class PolicyApply;
class StoredPolicy;

namespace Policy {
// The "policy" plugin record (defined with the stored-policy entry points).
NimboStatus Start();
void Stop();
const char* PluginName();
}  // namespace Policy

class PolicyConfig {
 public:
  class PolicyState;
  class ConfigSection;

  // The 24 section classes (config_sections.h), in seeding order.
  class LoggingSection;
  class QaSection;
  class AlertsSection;
  class CommsSection;
  class AgentCommsSection;
  class KernelSection;
  class EventsSection;
  class RollbackSection;
  class FileCacheSection;
  class FileScoreSection;
  class EndUserNotificationSection;
  class UtilizationLimitsSection;
  class RulesEngineSection;
  class HostIsolationSection;
  class MemoryProtectionSection;
  class CredentialProtectionSection;
  class FirewallAntiTamperSection;
  class DeviceControlSection;
  class OsIntegrationSection;
  class RansomwareSection;
  class ResponseActionsSection;
  class MetadataSection;
  class CloudServicesSection;
  class ImpactMonitorSection;
  // The popup record of the end-user notification section
  // (end_user_notification_settings.h).
  struct PopupSettings;
  // Records of the malware, events and alerts sections (policy/*_settings.h).
  struct MalwareSettings;
  struct EventDeduplicationRule;
  struct YaraRuleLoading;

  // Artifact identifier -> the artifact's bytes.
  using ArtifactMap = std::map<std::string, Buffer>;
  // A feature's apply callback: the immutable snapshot of its section (empty
  // when the snapshot could not be made), the merged artifacts and the
  // policy response to answer its actions in. Runs on the applying thread
  // with the apply lock held; it must not apply the policy itself.
  using ConfigCallback = NimboStatus (*)(std::shared_ptr<const ConfigSection> settings,
                                         ArtifactMap& artifacts, Quorvel::QuorvelMap& response);
  // Section names in seeding order.
  using SectionNames = std::vector<std::string>;
  static constexpr size_t kSectionCount = 24;

  // The apply state that the management-agent link reports.
  enum ApplyState : int32_t {
    kApplyNone = 0,
    kApplyApplying = 1,
    kApplyApplied = 2,
    kApplyFailed = 3,
    // Written by the management-agent link when it reports a shutdown.
    kApplyShutdown = 5,
  };

  // A validator of downloaded artifacts that looks at one artifact at a
  // time (registered by features such as memory protection, run by the
  // artifact services): 0 accepts.
  using ArtifactValidator = NimboStatus (*)(const std::string& identifier, const Buffer& contents);
  // A validator of a whole candidate set: every artifact of one kind that
  // would be taken into use, by identifier. 0 accepts; a refusal says why in
  // `reason`.
  using ArtifactSetValidator = NimboStatus (*)(const ArtifactMap& candidate, std::string& reason);
  // An artifact a feature cannot do without, and the reason a candidate set
  // that lacks it is refused with.
  struct RequiredArtifact {
    std::string identifier;
    std::string reason;
  };
  using RequiredArtifacts = std::vector<RequiredArtifact>;
  // What one feature asks of every candidate set of a kind: its required
  // artifacts, checked in order (the first one missing refuses the set with
  // kStatusNotFound and its reason), then its validator, when it has one.
  struct ArtifactRequirements {
    // Names the registration: a feature registers once per kind.
    std::string feature;
    RequiredArtifacts required;
    ArtifactSetValidator validator = nullptr;
  };

  // The five cloud-feature permissions of "advanced.allow_cloud_features".
  struct CloudFeatureFlags {
    std::atomic<bool> artifactsUpdate{false};
    std::atomic<bool> malwareLookup{false};
    std::atomic<bool> reputationLookup{false};
    std::atomic<bool> sampleCollection{false};
    std::atomic<bool> stagedArtifactsRollout{false};
  };

  // The section names in seeding order ("logging" first, "impactMonitor"
  // last). Callbacks run in this order, readers in the reverse.
  static const SectionNames& SeedingOrder();

  // The process-wide manager, created on first use (thread-safe).
  static PolicyConfig& GetInstance();

  // Seeds the registry and the section list with the 24 names (no callback
  // registered). The artifacts manager is installed with
  // SetArtifactsManager; until then there is none.
  PolicyConfig();
  ~PolicyConfig();
  PolicyConfig(const PolicyConfig&) = delete;
  PolicyConfig& operator=(const PolicyConfig&) = delete;

  // ---- Section registry (policy_config.cc) ------------------------------

  // Stores the callback of one section. 0; kStatusInvalidParameter for an empty name or a null
  // callback; kStatusNotFound for a name outside the 24; kStatusAlreadyExists when a callback is
  // already registered under the name. Failures log at error level. REQUIRES: the single-threaded
  // plugin start (no lock is taken).
  NimboStatus RegisterConfigCallback(const std::string& section, ConfigCallback callback);
  // RegisterConfigCallback, except that 0 is answered at once when `callback` is already the
  // one registered under the name: the registry outlives a feature's stop, so a feature started
  // again finds its own callback there.
  NimboStatus KeepConfigCallback(const std::string& section, ConfigCallback callback);
  // The callback registered under a name: 0 (callback may be null when none
  // is registered) or kStatusNotFound for a name outside the registry.
  NimboStatus GetConfigCallback(const std::string& section, ConfigCallback& callback) const;
  // Sets every registered callback back to null (the "policy" plugin's stop,
  // under the apply lock).
  void ClearConfigCallbacks();
  const SectionNames& section_names() const { return section_names_; }

  // ---- Parse (policy_config.cc) -----------------------------------------

  // Parses the identity and global keys of `policy` into `state`, holding
  // state.lock exclusively throughout, and answers load_config in
  // state.response. 0, or kStatusInvalidConfiguration when an identity key is missing (defaults are
  // filled) or a manifest setting is invalid. REQUIRES: the apply lock when
  // `state` is this manager's state; the caller reset `state` first.
  NimboStatus ParsePolicy(PolicyState& state, const Quorvel::QuorvelMap& policy);
  // Runs every section reader of `state` in the reverse of the seeding
  // order over a copy of the stored policy (with the global, diagnostic and
  // action configurations merged in), holding state.lock exclusively, and
  // answers load_config. 0, or kStatusInvalidConfiguration when a reader is missing or failed (the
  // walk never stops early).
  NimboStatus ReadSections(PolicyState& state, ArtifactMap& artifacts);

  // The parsed policy of this manager.
  PolicyState& state() { return *state_; }

  // ---- Values kept for other subsystems --------------------------------

  bool trusted_ancestors() const { return trusted_ancestors_.load(std::memory_order_acquire); }
  int32_t apply_state() const { return apply_state_.load(std::memory_order_acquire); }
  void set_apply_state(int32_t state) { apply_state_.store(state, std::memory_order_release); }
  uint64_t policy_sequence() const { return policy_sequence_.load(std::memory_order_acquire); }
  bool global_artifacts_updated() const {
    return global_artifacts_updated_.load(std::memory_order_acquire);
  }
  // Set after a newly downloaded global manifest was processed.
  void set_global_artifacts_updated(bool updated) {
    global_artifacts_updated_.store(updated, std::memory_order_release);
  }
  bool last_apply_failed() const { return last_apply_failed_.load(std::memory_order_acquire); }
  std::shared_ptr<Artifacts::Manager> artifacts_manager() const { return artifacts_manager_; }
  // Replaces the artifacts manager (the built-in one of
  // Artifacts::CreateManager until the download service or a test double is
  // installed). REQUIRES: no apply running.
  void SetArtifactsManager(std::shared_ptr<Artifacts::Manager> manager) {
    artifacts_manager_ = std::move(manager);
  }
  // The policy update lock: held exclusively by every parse and apply, and
  // by the artifact monitor around an installation; the staged rollout's
  // reports hold it shared.
  Mutex::SrwLock& update_lock() { return apply_lock_; }
  // The wait that a policy application wakes (an artifact download waiting
  // after HTTP 429 ends on it).
  std::shared_ptr<Mutex::WakeableWait> interrupt_wait() const { return interrupt_wait_; }
  // The manifest settings' reader and what it keeps for the artifact
  // services (the download back-off and size limit).
  ArtifactDownloadSettings& downloads() { return downloads_; }

  // Artifact validators: registered by features, run by the artifact
  // services in registration order. A validator registered again keeps its
  // place and is asked once; a null one stops every walk with
  // kStatusInvalidOrUnloadableFunction until it is unregistered.
  void RegisterGlobalArtifactValidator(ArtifactValidator validator);
  // Removes the registration of `validator` (a feature's stop).
  void UnregisterGlobalArtifactValidator(ArtifactValidator validator);
  void RegisterUserArtifactValidator(ArtifactValidator validator);
  // A feature's requirements of the global (user) sets; registering again
  // under the same feature name replaces them in place. Names without a
  // required artifact and a validator register nothing.
  void RegisterGlobalArtifactValidator(ArtifactRequirements requirements);
  void RegisterUserArtifactValidator(ArtifactRequirements requirements);
  // Removes the feature's requirements of both kinds (a feature's stop).
  void UnregisterArtifactValidators(const std::string& feature);
  // The one-artifact validators of the kind over one artifact: 0 when every
  // one accepts, else the first refusal (the set validators are not asked).
  NimboStatus RunArtifactValidators(uint32_t kind, const std::string& identifier,
                                    const Buffer& contents);
  // Every registration of the kind over a whole candidate set, in
  // registration order: 0, or the first refusal with its reason (a
  // one-artifact validator's reason is the identifier it refused).
  // kStatusInvalidParameter for a kind that is neither global nor user.
  NimboStatus RunArtifactValidators(uint32_t kind, const ArtifactMap& candidate,
                                    std::string& reason);
  // The first of `required` that `candidate` lacks: kStatusNotFound with its
  // reason; 0 when all are there.
  static NimboStatus CheckRequiredArtifacts(const ArtifactMap& candidate,
                                            const RequiredArtifacts& required, std::string& reason);

  // ---- The apply workflow and its entry points --------------------------

  // The entry points that take the apply lock and the reload check.
  StoredPolicy& stored() { return *stored_; }
  // The apply workflow and the last policy-change document.
  PolicyApply& apply() { return *apply_; }

 private:
  friend class StoredPolicy;
  friend class PolicyApply;
  friend NimboStatus Policy::Start();
  friend void Policy::Stop();

  // True while an entry point holds the apply lock; ApplyPolicy refuses to
  // run without it.
  bool apply_lock_held_ = false;
  std::atomic<int32_t> apply_state_{kApplyNone};
  std::atomic<uint64_t> policy_sequence_{0};

  std::unique_ptr<PolicyState> state_;

  // Section name -> callback (null until registered); never grows.
  std::map<std::string, ConfigCallback> registry_;
  SectionNames section_names_;

  // Serialises parse and apply.
  Mutex::SrwLock apply_lock_;

  std::shared_ptr<Artifacts::Manager> artifacts_manager_;

  // Set by the "policy" plugin's stop; an apply then refuses to configure.
  bool shutting_down_ = false;
  // The one-second steps of the agent-connectivity check.
  Mutex::WakeableWait pause_wait_;
  // The pauses between user-artifact download attempts.
  std::shared_ptr<Mutex::WakeableWait> interrupt_wait_;

  std::atomic<bool> global_artifacts_updated_{false};
  // "advanced.trusted_ancestors" of the last parse.
  std::atomic<bool> trusted_ancestors_{true};

  // One registration: a one-artifact validator, or a feature's
  // requirements of whole sets.
  struct ValidatorEntry {
    ArtifactValidator each = nullptr;
    ArtifactRequirements whole;
    // A null one-artifact validator was registered.
    bool empty = false;
  };
  void AddValidator(bool global, ValidatorEntry entry);
  std::vector<ValidatorEntry> global_validators_;
  Mutex::SrwLock global_validators_lock_;
  std::vector<ValidatorEntry> user_validators_;
  Mutex::SrwLock user_validators_lock_;

  ArtifactDownloadSettings downloads_;
  std::atomic<bool> last_apply_failed_{false};

  // Built with the manager; the reload check is stopped before it goes.
  std::unique_ptr<PolicyApply> apply_;
  std::unique_ptr<StoredPolicy> stored_;
};

// The parsed policy: the values of the policy header, the two manifest
// settings, the cloud permissions and one reader object per section. A
// record: its fields are public and guarded by `lock` (except the atomics).
// Parse and reset take the lock exclusively; the getters below take it
// shared and return copies. Section readers run inside the parse's
// exclusive hold and read the fields directly.
class PolicyConfig::PolicyState {
 public:
  // Creates the 24 section objects with their default settings.
  PolicyState();
  ~PolicyState();
  PolicyState(const PolicyState&) = delete;
  PolicyState& operator=(const PolicyState&) = delete;

  // ---- Section list (section_list.cc) -----------------------------------

  // Creates the 24 section objects in creation order and enters each under
  // its name. REQUIRES: the section map is empty and the lock is held
  // exclusively (or the state is being constructed).
  void CreateSections();
  // Back to the initial form (under the exclusive lock): readers destroyed
  // and created anew, texts emptied, manifest settings rebuilt, flags reset.
  void Reset();
  // out := a new immutable snapshot (member-wise copy) of the section; the
  // previous content of out is released. 0; kStatusInvalidParameter empty name; kStatusNotFound
  // name not in the map; kStatusUnexpectedFailure no object, name mismatch or no copy rule. out is
  // untouched on failure. Takes the lock shared.
  NimboStatus GetSectionSettings(const std::string& name,
                                 std::shared_ptr<const ConfigSection>& out);

  // Getters: each takes the lock shared and returns a copy.
  bool IsParsed();
  std::string GetPolicyId();
  std::string GetPolicyName();
  std::string GetPolicyVersion();
  std::string GetConfigurationVersion();
  bool IsCloud();
  // kind 1 copies the global, kind 2 the user settings into out; kStatusUnexpectedFailure and out
  // untouched for any other kind.
  NimboStatus GetManifestConfig(uint32_t kind, Artifacts::ManifestConfig& out);
  std::string GetGlobalManifestVersion();
  std::string GetGlobalPublicKey();
  std::string GetGlobalChannel();
  // Atomic load, no lock.
  bool IsArtifactsUpdateAllowed() const {
    return cloudFeatures.artifactsUpdate.load(std::memory_order_acquire);
  }

  // ---- Fields -------------------------------------------------------------

  // Section name -> its reader (always the 24 names).
  std::map<std::string, std::unique_ptr<ConfigSection>> sections;
  Mutex::SrwLock lock;

  std::string policyVersion;         // "inputs[0].revision"
  std::string configurationVersion;  // "revision"
  std::string policyId;              // "inputs[0].id"
  std::string policyName;            // "inputs[0].name"
  std::string license;               // "inputs[0].policy.meta.license"
  bool cloud = false;
  bool serverless = false;
  std::string licenseUuid;
  std::string clusterUuid;
  std::string clusterName;
  int32_t billable = 0;
  // Seconds; the parse makes it 60 unless the policy sets it.
  uint32_t agentConnectionDelay = 0;
  // JSON text of "inputs[0].artifact_manifest" (user artifact manifest).
  Buffer userArtifactManifest;
  Artifacts::ManifestConfig globalManifest{Artifacts::kManifestGlobal};
  Artifacts::ManifestConfig userManifest{Artifacts::kManifestUser};
  // The document of the last parse.
  Quorvel::QuorvelMap policy;
  // The policy response being built for the current apply.
  Quorvel::QuorvelMap response;
  bool parsed = false;
  bool requireUserArtifacts = true;
  bool defaultEventFilter = false;
  bool diagnosticEnabled = true;
  bool globalTelemetryEnabled = false;
  CloudFeatureFlags cloudFeatures;
};

// The section reader base: one derived class per section (config_sections.h)
// is both the reader and the settings record of its section. Snapshots are
// member-wise copies (copy constructors): values are copied, shared pointers
// shared.
class PolicyConfig::ConfigSection {
 public:
  virtual ~ConfigSection();
  // The section key, compared byte for byte wherever it is looked up.
  virtual std::string Name() const = 0;
  // Reads the section's keys into this object's settings and answers its
  // actions in `response`. Runs with state.lock held exclusively.
  virtual NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                           PolicyState& state, ArtifactMap& artifacts) = 0;

  // The applied-policy identity document of the parse whose Read succeeded
  // on this object; empty before.
  std::shared_ptr<const Quorvel::QuorvelMap> appliedPolicy;

 protected:
  ConfigSection() = default;
  ConfigSection(const ConfigSection&) = default;
  ConfigSection& operator=(const ConfigSection&) = default;
};
