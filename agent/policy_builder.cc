#include "agent/internal/policy_builder.h"

#include <google/protobuf/util/message_differencer.h>

#include <string>

#include "agent/internal/grpc_lib.h"
#include "agent/signed_document.h"
#include "core/logging/logging.h"
#include "foundation/storage/vault_config.h"
#include "policy/apply/signed_policy.h"
#include "policy/apply/stored_policy.h"
#include "policy/policy_config.h"

namespace AgentV2PolicyBuilder {
namespace {

constexpr char kSignaturePath[] = "inputs[0].signed.signature";

const char* UnitTypeText(int type) { return type == proto::INPUT ? "INPUT" : "OUTPUT"; }

const char* StateText(int state) {
  static const char* const kNames[] = {"STARTING", "CONFIGURING", "HEALTHY", "DEGRADED",
                                       "FAILED",   "STOPPING",    "STOPPED"};
  return state >= 0 && state <= 6 ? kNames[state] : "";
}

bool LogLevelName(int level, std::string& out) {
  static const char* const kNames[] = {"error", "warning", "info", "debug", "trace"};
  if (level < 0 || level > 4) return false;
  out = kNames[level];
  return true;
}

// A value read as text: texts as they are, numbers and booleans as their
// text. False when the path holds none of these.
bool ReadAsText(const Quorvel::QuorvelMap& map, std::string_view path, std::string& out) {
  if (map.GetStringByPath(path, out) == kStatusSuccess) return true;
  uint64_t unsigned_value = 0;
  if (map.GetU64ByPath(path, unsigned_value) == kStatusSuccess) {
    out = std::to_string(unsigned_value);
    return true;
  }
  int64_t signed_value = 0;
  if (map.GetS64ByPath(path, signed_value) == kStatusSuccess) {
    out = std::to_string(signed_value);
    return true;
  }
  double double_value = 0;
  if (map.GetDoubleByPath(path, double_value) == kStatusSuccess) {
    out = std::to_string(double_value);
    return true;
  }
  bool bool_value = false;
  if (map.GetBoolByPath(path, bool_value) == kStatusSuccess) {
    out = bool_value ? "true" : "false";
    return true;
  }
  return false;
}

bool SameKey(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { return a == b; }

// Takes a changed unit into the cache.
void CacheUnit(const proto::UnitExpected& unit, proto::UnitExpected& cached, bool& changed) {
  const bool input = unit.type() == proto::INPUT;
  if (unit.has_config() && unit.config().has_source()) {
    if (!google::protobuf::util::MessageDifferencer::Equals(unit.config(), cached.config())) {
      changed = true;
      cached.Clear();
      cached.MergeFrom(unit);
      TK_LOG(kLogDebug, "%s",
             input ? "Vodazere input config has changed"
                   : "Vodazere received a new output configuration");
    }
  } else {
    TK_LOG(kLogDebug, "%s",
           input ? "Vodazere input config has not changed, using the cached input"
                 : "Vodazere output config has not changed, using the cached output");
  }
}

}  // namespace

NimboStatus BuildConfig(const AgentComms::PolicyBuilderState& state,
                        Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap built;
  Quorvel::QuorvelMap input;
  TK_RETURN_IF_ERROR(GrpcLib::StructToMap(state.cachedInput.config().source(), input));

  int32_t kind = 0;
  if (input.HasKey("queue", &kind) && kind == static_cast<int32_t>(Quorvel::ValueType::Map)) {
    Quorvel::QuorvelMap queue;
    TK_RETURN_IF_ERROR(input.GetMap("queue", queue));
    TK_RETURN_IF_ERROR(built.SetMap("queue", queue));
    TK_RETURN_IF_ERROR(input.Remove("queue"));
  }
  if (input.HasKey("maristo", &kind) && kind == static_cast<int32_t>(Quorvel::ValueType::Map)) {
    std::string level;
    if (!LogLevelName(state.cachedInput.log_level(), level)) {
      return TK_FAIL(kStatusInvalidConfiguration);
    }
    Quorvel::QuorvelMap maristo;
    TK_RETURN_IF_ERROR(input.GetMap("maristo", maristo));
    TK_RETURN_IF_ERROR(maristo.SetStringByPath("agent.logging.level", true, level));
    TK_RETURN_IF_ERROR(built.SetMap("maristo", maristo));
    TK_RETURN_IF_ERROR(input.Remove("maristo"));
  }
  std::string revision;
  if (ReadAsText(input, "policy.revision", revision)) {
    TK_RETURN_IF_ERROR(built.SetString("revision", revision));
    TK_RETURN_IF_ERROR(input.RemoveByPath("policy.revision"));
  }
  TK_RETURN_IF_ERROR(built.AppendMap("inputs", input));

  Quorvel::QuorvelMap output_source;
  TK_RETURN_IF_ERROR(GrpcLib::StructToMap(state.cachedOutput.config().source(), output_source));
  Quorvel::QuorvelMap output;
  TK_RETURN_IF_ERROR(output.SetMap(state.cachedOutput.config().type(), output_source));
  TK_RETURN_IF_ERROR(built.SetMap("output", output));

  TK_RETURN_IF_ERROR(built.SetU64("features_idx", state.featuresIdx));
  TK_RETURN_IF_ERROR(built.SetBoolByPath("features.fqdn.enabled", true, state.fqdnEnabled));
  document.MoveAssign(built);
  return kStatusSuccess;
}

NimboStatus Build(AgentComms::PolicyBuilderState& state, const proto::CheckinExpected& expected,
                  Quorvel::QuorvelMap& document, bool& shutdown, uint64_t& index, bool& changed,
                  bool& apply_needed) {
  for (const proto::UnitExpected& unit : expected.units()) {
    if (unit.state() == proto::STOPPING) {
      shutdown = true;
      TK_LOG(kLogInfo, "Checkin v2 asking for shutdown, aborting policy application");
      return kStatusSuccess;
    }
  }
  shutdown = false;
  uint64_t sum = 0;
  TK_LOG(kLogDebug, "== CheckinExpected received from agent ==");
  bool have_input = false;
  bool have_output = false;
  for (const proto::UnitExpected& unit : expected.units()) {
    TK_LOG(kLogDebug, "  %s:", UnitTypeText(unit.type()));
    TK_LOG(kLogDebug, "    id:    %s", unit.id().c_str());
    TK_LOG(kLogDebug, "    state: %s", StateText(unit.state()));
    if (unit.state() == proto::STOPPED) continue;
    if (unit.type() != proto::INPUT && unit.type() != proto::OUTPUT) {
      return TK_FAIL(kStatusUnexpectedFailure);
    }
    const bool input = unit.type() == proto::INPUT;
    bool& seen = input ? have_input : have_output;
    if (seen) {
      TK_LOG(kLogError, "Unexpected %s configuration unit encountered (id: %s), skipping",
             input ? "INPUT" : "OUTPUT", unit.id().c_str());
      continue;
    }
    seen = true;
    CacheUnit(unit, input ? state.cachedInput : state.cachedOutput, changed);
    sum += unit.config_state_idx();
  }

  if (expected.features_idx() != state.featuresIdx) {
    const bool fqdn = expected.has_features() && expected.features().fqdn().enabled();
    TK_LOG(kLogDebug, "Features index has changed:");
    TK_LOG(kLogDebug, "  idx: %llu -> %llu", static_cast<unsigned long long>(state.featuresIdx),
           static_cast<unsigned long long>(expected.features_idx()));
    TK_LOG(kLogDebug, "  fqdn: %s -> %s", state.fqdnEnabled ? "enabled" : "disabled",
           fqdn ? "enabled" : "disabled");
    state.featuresIdx = expected.features_idx();
    state.fqdnEnabled = fqdn;
    changed = true;
  }

  const bool rebuild = state.rebuildRequested.exchange(false);
  if (!rebuild && !changed) {
    changed = false;
    if (VaultConfig::IsSealed()) {
      TK_LOG(kLogWarning,
             "Expected configuration matches runtime config, but config is sealed for upgrade");
    } else {
      TK_LOG(kLogDebug, "Expected configuration matches installed config, no action necessary");
    }
    return kStatusSuccess;
  }
  changed = true;
  TK_RETURN_IF_ERROR(BuildConfig(state, document));

  Quorvel::QuorvelMap candidate;
  TK_RETURN_IF_ERROR(candidate.CopyFrom(document));
  Quorvel::QuorvelMap installed;
  std::string text;
  std::string timestamp;
  if (VaultConfig::ReadConfigFromVault(text, timestamp) != kStatusSuccess ||
      installed.FromJson(text, 0) != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to load Vodazere config");
    (void)installed.Clear();
  }
  std::string installed_revision;
  std::string new_revision;
  (void)ReadAsText(installed, "revision", installed_revision);
  (void)ReadAsText(candidate, "revision", new_revision);
  // The signature itself takes no part: a policy signed anew is the same
  // policy.
  for (Quorvel::QuorvelMap* map : {&installed, &candidate}) {
    (void)map->Remove("revision");
    (void)map->Remove("features_idx");
    (void)map->SetStringByPath(kSignaturePath, false, "");
  }
  if (candidate.Compare(installed) != 0) {
    apply_needed = true;
    TK_LOG(kLogInfo, "Received new configuration from agent, building new config");
  } else if (installed_revision != new_revision) {
    TK_LOG(kLogInfo, "Received new configuration from agent, only revision changed %s -> %s",
           installed_revision.c_str(), new_revision.c_str());
    PolicyConfig::GetInstance().stored().OnAgentConfigRevision(new_revision);
  }
  index = sum;
  return kStatusSuccess;
}

NimboStatus VerifyPolicy(const Quorvel::QuorvelMap& document, std::vector<uint8_t>& signing_key,
                         std::vector<std::string>& token_hashes, bool& tamper_protection) {
  if (VaultConfig::IsSealed() && !AgentComms::MigrationInProgress()) {
    TK_LOG(kLogError, "Rejecting policy while config is sealed");
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  Quorvel::QuorvelMap input;
  TK_RETURN_IF_ERROR(document.GetMapAt("inputs", 0, input));
  const std::vector<uint8_t> stored_key = AgentComms::GetVerificationKey();

  Quorvel::QuorvelMap signed_data;
  const NimboStatus signature =
      SignedPolicy::VerifySignedSection(stored_key, input, signed_data, stored_key.empty());
  std::vector<uint8_t> key;
  std::vector<std::string> hashes;
  bool tamper = true;
  TK_RETURN_IF_ERROR(OrxUtilities::ReadPolicyProtection(signed_data, key, hashes, tamper));

  if (AgentComms::MigrationInProgress()) {
    if (signature != kStatusSuccess && signature != kStatusSignatureCouldNotBeVerified) {
      TK_LOG(kLogError,
             "Received policy with invalid signature during cluster migration, error: %s",
             NimboStatusToString(signature));
      return TK_FAIL(signature);
    }
    if (!SameKey(key, stored_key)) {
      AgentComms::SetMigrationInProgress(false);
      VaultConfig::ClearSeal();
      TK_LOG(kLogInfo, "Cluster migration finished.");
    } else if (VaultConfig::IsSealed()) {
      TK_LOG(kLogInfo, "Rejecting policy from the original cluster while config is sealed");
      return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
    } else if (signature == kStatusSignatureCouldNotBeVerified) {
      TK_LOG(kLogError,
             "Received policy with invalid signature during cluster migration, error: %s",
             NimboStatusToString(signature));
      return TK_FAIL(signature);
    } else {
      TK_LOG(kLogWarning, "Cluster migration rollback detected.");
    }
  } else if (signature != kStatusSuccess) {
    TK_LOG(kLogDebug, "Rejecting policy with invalid signature, error: %s",
           NimboStatusToString(signature));
    return TK_FAIL(signature);
  }
  signing_key = std::move(key);
  token_hashes = std::move(hashes);
  tamper_protection = tamper;
  return kStatusSuccess;
}

}  // namespace AgentV2PolicyBuilder
