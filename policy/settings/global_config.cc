// GlobalConfig::LoadGlobalConfiguration, ApplyDynamicGlobalConfiguration,
// LoadDiagnosticConfiguration and LoadActionConfiguration (see
// global_config.h).
#include "policy/settings/global_config.h"

#include <atomic>

#include "core/logging/logging.h"
#include "document/buffer.h"
#include "document/text/string_lib.h"
#include "document/yaml/yaml_lib.h"
#include "platform/files/file.h"
#include "platform/install_layout.h"
#include "policy/interfaces/artifacts.h"
#include "policy/interfaces/document_builders.h"
#include "policy/internal/secret_text.h"
#include "policy/policy_config.h"
#include "policy/policy_getters.h"
#include "tyq/filters/filter_list.h"

namespace GlobalConfig {
namespace {

std::atomic<QaActivatedProbe> g_qa_probe{nullptr};

}  // namespace

QaActivatedProbe SetQaActivatedProbe(QaActivatedProbe probe) { return g_qa_probe.exchange(probe); }

bool IsQaActivated() {
  QaActivatedProbe probe = g_qa_probe.load();
  return probe != nullptr && probe();
}

WString ActionConfigurationPath() {
  WString path = InstallLib::GetStateDirectory();
  if (!path.empty() && path.back() != u'\\') path.push_back(u'\\');
  path += kActionConfigurationFile;
  return path;
}

std::string DescribeDynamicEntry(const Quorvel::QuorvelMap& entry) {
  Quorvel::QuorvelMap copy;
  if (copy.AssignRedacted(entry, &PolicySecrets::IsSecretKey, PolicySecrets::kRedacted) !=
      kStatusSuccess) {
    return {};
  }
  // The value of an entry that sets a credential sits under "value".
  std::string field;
  if (entry.GetString("field", field) == kStatusSuccess && PolicySecrets::IsSecretKey(field) &&
      copy.HasKey("value")) {
    (void)copy.SetString("value", PolicySecrets::kRedacted);
  }
  return copy.ToJsonString();
}

}  // namespace GlobalConfig

namespace {

using GlobalConfig::DescribeDynamicEntry;

void RemoveKey(Quorvel::QuorvelMap& document, std::string_view key) {
  if (document.HasKey(key)) (void)document.Remove(key);
}

// Whether the dynamic entry's filter selects this endpoint. The filter is
// copied first, so the document keeps the entry as it was written.
bool FilterMatches(const Quorvel::QuorvelMap& entry, const Quorvel::QuorvelMap& reference,
                   bool have_reference) {
  Quorvel::QuorvelMap written;
  if (entry.GetMap("filter", written) != kStatusSuccess) return false;
  Quorvel::QuorvelMap filter;
  if (filter.CopyFrom(written) != kStatusSuccess) return false;

  uint64_t count = 0;
  if (filter.GetVectorSize("entries", count) == kStatusSuccess) {
    for (uint64_t i = 0; i < count; ++i) {
      Quorvel::QuorvelMap inner;
      if (filter.GetMapAt("entries", i, inner) != kStatusSuccess) continue;
      uint64_t inner_count = 0;
      if (inner.GetVectorSize("entries", inner_count) != kStatusSuccess || inner_count != 1) {
        continue;
      }
      Quorvel::QuorvelMap condition;
      if (condition.FromJson(GlobalConfig::kEndpointCondition, 0) != kStatusSuccess ||
          inner.AppendMap("entries", condition) != kStatusSuccess) {
        TK_TRACE_SET(kStatusUnexpectedFailure);
      }
    }
  }

  FilterLib::FilterList list;
  if (list.Load(filter, GlobalConfig::kDynamicFilterName) != kStatusSuccess) return false;
  // Without the endpoint's own description nothing can be tested: no
  // filter is taken to match.
  return have_reference && list.Match(reference);
}

// True when the path asks for a new vector element ("[]"), which only text
// values may create.
bool HasAppendStep(const std::string& path) { return path.find("[]") != std::string::npos; }

void ApplySet(Quorvel::QuorvelMap& policy, const Quorvel::QuorvelMap& entry,
              const std::string& field) {
  std::string type;
  if (entry.GetString("type", type) != kStatusSuccess) {
    TK_LOG(kLogTrace, "Skipping dynamic global config entry with missing type: %s",
           DescribeDynamicEntry(entry).c_str());
    return;
  }
  int32_t kind = 0;
  const bool has_value = entry.HasKey("value", &kind);
  const auto value_type = static_cast<Quorvel::ValueType>(kind);
  NimboStatus status = kStatusInvalidType;
  if (type == "bool") {
    bool value = false;
    if (has_value && !HasAppendStep(field) && entry.GetBool("value", value) == kStatusSuccess) {
      status = policy.SetBoolByPath(field, true, value);
    }
    if (status != kStatusSuccess) {
      TK_LOG(kLogTrace, "Failed to parse or assign bool dynamic config value: %s",
             DescribeDynamicEntry(entry).c_str());
    }
  } else if (type == "str") {
    std::string value;
    if (has_value && value_type == Quorvel::ValueType::String &&
        entry.GetString("value", value) == kStatusSuccess) {
      status = policy.SetStringByPath(field, true, value);
    }
    PolicySecrets::Wipe(value);
    if (status != kStatusSuccess) {
      TK_LOG(kLogTrace, "Failed to parse or assign str dynamic config value: %s",
             DescribeDynamicEntry(entry).c_str());
    }
  } else if (type == "uint") {
    uint64_t value = 0;
    if (has_value && !HasAppendStep(field) && entry.GetU64("value", value) == kStatusSuccess) {
      status = policy.SetU64ByPath(field, true, value);
    }
    if (status != kStatusSuccess) {
      TK_LOG(kLogTrace, "Failed to parse or assign uint dynamic config value: %s",
             DescribeDynamicEntry(entry).c_str());
    }
  } else if (type == "int") {
    int64_t value = 0;
    if (has_value && !HasAppendStep(field) && entry.GetS64("value", value) == kStatusSuccess) {
      status = policy.SetS64ByPath(field, true, value);
    }
    if (status != kStatusSuccess) {
      TK_LOG(kLogTrace, "Failed to parse or assign int dynamic config value: %s",
             DescribeDynamicEntry(entry).c_str());
    }
  } else {
    TK_LOG(kLogTrace, "Received dynamic config entry with unknown type: %s",
           DescribeDynamicEntry(entry).c_str());
  }
}

}  // namespace

NimboStatus GlobalConfig::LoadGlobalConfiguration(Quorvel::QuorvelMap& policy) {
  RemoveKey(policy, GlobalConfig::kGlobalKey);

  Buffer bytes;
  NimboStatus status =
      Artifacts::ReadGlobalArtifact(GlobalConfig::kGlobalConfigurationArtifact, bytes);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Global configuration artifact is not available");
    TK_TRACE_CLEANUP(kStatusNotFound);
    return kStatusSuccess;
  }
  Quorvel::QuorvelMap global;
  if (YamlLib::ParseToMap(bytes, global) != kStatusSuccess) {
    TK_LOG(kLogError, "Unable to read global configuration.");
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusSuccess;
  }
  if (policy.SetMap(GlobalConfig::kGlobalKey, global) != kStatusSuccess) {
    TK_LOG(kLogError, "Unable to copy global configuration");
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusSuccess;
  }
  (void)ApplyDynamicGlobalConfiguration(policy);
  return kStatusSuccess;
}

NimboStatus GlobalConfig::ApplyDynamicGlobalConfiguration(Quorvel::QuorvelMap& policy) {
  Quorvel::QuorvelMap global;
  NimboStatus status = policy.GetMapByPath(PolicyMetadata::kGlobalRoot, global);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  uint64_t count = 0;
  if (global.GetVectorSize("dynamic", count) != kStatusSuccess) count = 0;

  Quorvel::QuorvelMap reference;
  bool reference_built = false;
  bool have_reference = false;
  for (uint64_t i = 0; i < count; ++i) {
    // An entry may change the document, this array included: each one is
    // looked up afresh and one that is gone (or not a map) is skipped.
    Quorvel::QuorvelMap entry;
    if (global.GetMapAt("dynamic", i, entry) != kStatusSuccess) continue;
    if (!reference_built) {
      reference_built = true;
      status = Orx::InitDocument(reference, Orx::kDocMetadata);
      have_reference = status == kStatusSuccess;
      if (!have_reference) TK_TRACE_SET(status);
    }
    if (!FilterMatches(entry, reference, have_reference)) {
      TK_LOG(kLogTrace,
             "Skipping dynamic global config entry which does not match filter: %s\n"
             "Tested against: %s",
             DescribeDynamicEntry(entry).c_str(), reference.ToJsonString().c_str());
      continue;
    }
    std::string operation;
    std::string field;
    if (entry.GetString("operation", operation) != kStatusSuccess ||
        entry.GetString("field", field) != kStatusSuccess) {
      TK_LOG(kLogTrace, "Skipping dynamic global config entry with unknown format: %s",
             DescribeDynamicEntry(entry).c_str());
      continue;
    }
    if (operation == "delete") {
      if (policy.RemoveByPath(field) != kStatusSuccess) {
        TK_LOG(kLogTrace, "Failed to delete path from dynamic global config entry: %s",
               field.c_str());
      }
    } else if (operation == "set") {
      ApplySet(policy, entry, field);
    } else {
      TK_LOG(kLogTrace, "Received dynamic config entry with unknown operation: %s",
             DescribeDynamicEntry(entry).c_str());
    }
  }
  return kStatusSuccess;
}

NimboStatus GlobalConfig::LoadDiagnosticConfiguration(PolicyState& state,
                                                      Quorvel::QuorvelMap& policy,
                                                      Quorvel::QuorvelMap& response) {
  RemoveKey(policy, GlobalConfig::kDiagnosticKey);

  // The caller holds state.lock exclusively.
  (void)PolicyMetadata::GetWindowsBool(policy, response, "advanced.diagnostic.enabled",
                                       state.diagnosticEnabled);
  if (!state.diagnosticEnabled) {
    TK_LOG(kLogInfo, "Diagnostics is disabled");
    TK_TRACE_CLEANUP(kStatusFeatureIsDisabled);
    return kStatusSuccess;
  }

  std::string version = "latest";
  (void)PolicyMetadata::GetString(policy, response, "inputs[0].policy.global_manifest_version",
                                  version);
  StringLib::ToLowerInPlace(version);
  if (version != "latest") {
    TK_LOG(kLogInfo, "Global artifacts are pinned to snapshot %s, disabling diagnostics",
           version.c_str());
    state.diagnosticEnabled = false;
    TK_TRACE_CLEANUP(kStatusFeatureIsDisabled);
    return kStatusSuccess;
  }

  if (!GlobalConfig::IsQaActivated()) {
    std::string base_url;
    (void)PolicyMetadata::GetWindowsString(policy, response, "advanced.artifacts.global.base_url",
                                           base_url);
    if (!base_url.empty()) {
      std::string public_key;
      (void)PolicyMetadata::GetWindowsString(policy, response,
                                             "advanced.artifacts.global.public_key", public_key);
      if (public_key.empty()) {
        TK_LOG(kLogInfo, "Global artifacts are being rehosted, diagonstics is disabled");
        state.diagnosticEnabled = false;
        TK_TRACE_CLEANUP(kStatusFeatureIsDisabled);
        return kStatusSuccess;
      }
    }
  }

  if (!PolicyConfig::GetInstance().global_artifacts_updated()) {
    TK_LOG(kLogInfo, "No recent check for global artifacts, disabling diagnostics");
    TK_TRACE_CLEANUP(kStatusFeatureIsDisabled);
    return kStatusSuccess;
  }

  Buffer bytes;
  if (Artifacts::ReadGlobalArtifact(GlobalConfig::kDiagnosticConfigurationArtifact, bytes) !=
      kStatusSuccess) {
    TK_LOG(kLogNotice, "Diagnostic configuration artifact is not available, it will be disabled");
    TK_TRACE_CLEANUP(kStatusNotFound);
    return kStatusSuccess;
  }
  Quorvel::QuorvelMap diagnostic;
  if (YamlLib::ParseToMap(bytes, diagnostic) != kStatusSuccess) {
    TK_LOG(kLogNotice, "Unable to read diagnostic configuration, it will be disabled");
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusSuccess;
  }
  if (policy.SetMap(GlobalConfig::kDiagnosticKey, diagnostic) != kStatusSuccess) {
    TK_LOG(kLogNotice, "Unable to copy diagnostic configuration, it will be disabled");
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
  }
  return kStatusSuccess;
}

NimboStatus GlobalConfig::LoadActionConfiguration(Quorvel::QuorvelMap& policy) {
  RemoveKey(policy, GlobalConfig::kActionsKey);

  Buffer bytes;
  NimboStatus status =
      Vantrell::File::ReadWholeFile(GlobalConfig::ActionConfigurationPath(), bytes, false,
                                    GlobalConfig::kMaxActionConfigurationBytes);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return kStatusSuccess;
  }
  Quorvel::QuorvelMap actions;
  if (actions.FromJsonBuffer(bytes, 0) != kStatusSuccess) {
    TK_LOG(kLogNotice, "Unable to read action configuration, it will be disabled");
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusSuccess;
  }
  if (policy.SetMap(GlobalConfig::kActionsKey, actions) != kStatusSuccess) {
    TK_LOG(kLogNotice, "Unable to copy action configuration, it will be disabled");
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
  }
  return kStatusSuccess;
}
