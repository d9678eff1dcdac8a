#include "rules/common_schema/vodazere_fields.h"

#include <cstdint>
#include <map>
#include <utility>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "policy/interfaces/policy_outputs.h"
#include "rules/common_schema/agent_state.h"
#include "rules/common_schema/internal/map_path.h"
#include "winemu/base/clock.h"

using Orx::internal::WalkMaps;

namespace {

constexpr const char* kCapabilities[] = {
    "kill_process",        "suspend_process", "running_processes", "get_file",
    "get_file_multi_path", "upload_file",     "execute",           "scan",
    "runscript",           "cancel",          "memdump_process",   "memdump_kernel",
    "memdump_raw",         "get_file_force",
};

// Keeps the last failure of a write that does not stop the others.
void Note(NimboStatus& last, NimboStatus status) {
  if (status == kStatusSuccess) return;
  TK_TRACE_SET(status);
  last = status;
}

NimboStatus AddIdentifiers(Quorvel::QuorvelMap& set,
                           const std::map<std::string, std::string>& identifiers) {
  NimboStatus last = kStatusSuccess;
  // An existing key of another kind is replaced by the empty list.
  Note(last, set.EnsureVector("identifiers"));
  for (const auto& [name, sha256] : identifiers) {
    Quorvel::QuorvelMap entry;
    Note(last, entry.SetString("name", name));
    Note(last, entry.SetString("sha256", sha256));
    Note(last, set.AppendMap("identifiers", entry));
  }
  return last;
}

// The current time in seconds since 1970.
int64_t NowSeconds() {
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  constexpr uint64_t kEpochOffset = 116444736000000000ULL;
  return now < kEpochOffset ? 0 : static_cast<int64_t>((now - kEpochOffset) / 10000000ULL);
}

}  // namespace

namespace Orx {

NimboStatus SetEndpointState(Quorvel::QuorvelMap& document) {
  bool requested = false;
  bool isolated = false;
  bool allowed = false;
  Agent::GetIsolationStatus(requested, isolated, allowed);
  Quorvel::QuorvelMap vodazere;
  const NimboStatus status = document.GetOrAddMap("Vodazere", vodazere);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  Quorvel::QuorvelMap configuration;
  if (vodazere.GetOrAddMap("configuration", configuration) == kStatusSuccess) {
    (void)configuration.SetBool("isolation", requested && allowed);
  }
  Quorvel::QuorvelMap state;
  if (vodazere.GetOrAddMap("state", state) == kStatusSuccess) {
    (void)state.SetBool("isolation", isolated);
    (void)state.SetBool("tamper_protection", Agent::IsTamperProtectionActive());
    (void)state.SetBool("orphaned", Agent::IsOrphaned());
  }
  return kStatusSuccess;
}

}  // namespace Orx

namespace Vodazere {

NimboStatus SetPolicyApplied(Quorvel::QuorvelMap& document) {
  AppliedPolicySnapshot applied = AppliedPolicyInfo::Get();
  Quorvel::QuorvelMap map;
  TK_RETURN_IF_ERROR(WalkMaps(document, {"Vodazere", "policy", "applied"}, map));
  TK_RETURN_IF_ERROR(map.SetStringMoved("id", std::move(applied.policyId)));
  TK_RETURN_IF_ERROR(map.SetStringMoved("name", std::move(applied.policyName)));
  TK_RETURN_IF_ERROR(map.SetStringMoved("version", std::move(applied.configurationVersion)));
  TK_RETURN_IF_ERROR(
      map.SetStringMoved("endpoint_policy_version", std::move(applied.policyVersion)));
  TK_RETURN_IF_ERROR(map.SetStringMoved("status", std::move(applied.status)));
  return kStatusSuccess;
}

NimboStatus BuildPolicyApplied(const std::string& id, const std::string& name,
                               const std::string& version,
                               const std::string& endpoint_policy_version,
                               Quorvel::QuorvelMap& out) {
  Quorvel::QuorvelMap built;
  Quorvel::QuorvelMap applied;
  TK_RETURN_IF_ERROR(WalkMaps(built, {"Vodazere", "policy", "applied"}, applied));
  TK_RETURN_IF_ERROR(applied.SetString("id", id));
  TK_RETURN_IF_ERROR(applied.SetString("name", name));
  TK_RETURN_IF_ERROR(applied.SetString("version", version));
  TK_RETURN_IF_ERROR(applied.SetString("endpoint_policy_version", endpoint_policy_version));
  TK_RETURN_IF_ERROR(SetArtifacts(built));
  Quorvel::QuorvelMap vodazere;
  TK_RETURN_IF_ERROR(built.GetMap("Vodazere", vodazere));
  TK_RETURN_IF_ERROR(out.Merge(vodazere));
  return kStatusSuccess;
}

NimboStatus SetArtifacts(Quorvel::QuorvelMap& document) {
  std::string global_version;
  std::map<std::string, std::string> global_identifiers;
  Agent::GetGlobalArtifacts(global_version, global_identifiers);
  std::string user_version;
  std::map<std::string, std::string> user_identifiers;
  Agent::GetUserArtifacts(user_version, user_identifiers);
  const int64_t now = NowSeconds();

  int64_t snapshot_time = 0;
  const bool snapshot_known = Cache::GetArtifactsSnapshotTime(snapshot_time);
  uint64_t update_age = 0;
  if (snapshot_known) {
    update_age = snapshot_time > now ? 0 : static_cast<uint64_t>(now - snapshot_time) / 86400u;
  } else {
    TK_UNIT_TRACE_CLEANUP("Cache", kStatusObjectIsNotInitialized);
  }
  const std::string snapshot = Agent::GetArtifactsSnapshotName();
  const std::string channel = Agent::GetArtifactsChannel();
  const std::string manifest_type = Agent::GetArtifactsManifestType();

  Quorvel::QuorvelMap artifacts;
  TK_RETURN_IF_ERROR(WalkMaps(document, {"Vodazere", "policy", "applied", "artifacts"}, artifacts));

  NimboStatus last = kStatusSuccess;
  Quorvel::QuorvelMap global;
  if (!global_version.empty() || !global_identifiers.empty()) {
    Note(last, global.SetString("version", global_version));
    if (snapshot_known) Note(last, global.SetU64("update_age", update_age));
    if (!snapshot.empty()) Note(last, global.SetString("snapshot", snapshot));
    if (!channel.empty()) Note(last, global.SetString("channel", channel));
    if (!manifest_type.empty()) Note(last, global.SetString("manifest_type", manifest_type));
    Note(last, AddIdentifiers(global, global_identifiers));
  }
  TK_RETURN_IF_ERROR(artifacts.SetMapMoved("global", std::move(global)));
  Quorvel::QuorvelMap user;
  if (!user_version.empty() || !user_identifiers.empty()) {
    Note(last, user.SetString("version", user_version));
    Note(last, AddIdentifiers(user, user_identifiers));
  }
  TK_RETURN_IF_ERROR(artifacts.SetMapMoved("user", std::move(user)));
  return last;
}

NimboStatus SetCapabilities(Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap vodazere;
  NimboStatus status = document.GetOrAddMap("Vodazere", vodazere);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  (void)vodazere.EnsureVector("capabilities");
  NimboStatus last = kStatusSuccess;
  for (const char* capability : kCapabilities) {
    Note(last, vodazere.AppendString("capabilities", capability));
  }
  bool requested = false;
  bool isolated = false;
  bool allowed = false;
  Agent::GetIsolationStatus(requested, isolated, allowed);
  if (Agent::IsIsolationAvailable() && allowed) {
    Note(last, vodazere.AppendString("capabilities", "isolation"));
  }
  return last;
}

}  // namespace Vodazere
