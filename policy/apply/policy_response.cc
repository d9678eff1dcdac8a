#include "policy/apply/policy_response.h"

#include <array>
#include <initializer_list>

#include "core/logging/logging.h"

namespace Response {
namespace {

constexpr std::array<const char*, kActionCount> kActionNames = {
    "load_config",
    "workflow",
    "download_global_artifacts",
    "download_user_artifacts",
    "agent_connectivity",
    "configure_output",
    "configure_malware",
    "configure_diagnostic_malware",
    "detect_process_events",
    "detect_network_events",
    "detect_file_write_events",
    "connect_kernel",
    "configure_kernel",
    "detect_registry_events",
    "detect_file_open_events",
    "detect_sync_image_load_events",
    "detect_async_image_load_events",
    "detect_sync_driver_load_events",
    "detect_thread_events",
    "detect_file_access_events",
    "detect_registry_access_events",
    "detect_process_handle_events",
    "configure_callstacks",
    "configure_process_etw_logging",
    "configure_process_creation_flag_logging",
    "configure_dev_drives_hardening",
    "configure_file_events",
    "configure_network_events",
    "configure_process_events",
    "configure_dns_events",
    "configure_imageload_events",
    "configure_security_events",
    "configure_registry_events",
    "configure_diagnostic_pipe_events",
    "configure_threat_intelligence_api_events",
    "configure_kernel_api_events",
    "configure_keyboard_api_events",
    "configure_tcpip_api_events",
    "configure_winhttp_api_events",
    "configure_wininet_api_events",
    "configure_wmi_api_events",
    "configure_attack_surface_api_events",
    "configure_amsi_api_events",
    "configure_ldap_client_api_events",
    "configure_diagnostic_eventtracing_api_events",
    "configure_diagnostic_threadpool_api_events",
    "configure_http_events",
    "configure_icmp_events",
    "configure_udp_events",
    "configure_volume_device_events",
    "configure_logging",
    "configure_user_notification",
    "configure_ransomware",
    "configure_diagnostic_ransomware",
    "configure_device_control",
    "configure_diagnostic_memory_threat",
    "configure_memory_threat",
    "configure_antivirus_registration",
    "configure_malicious_behavior",
    "configure_diagnostic_malicious_behavior",
    "configure_host_isolation",
    "configure_alerts",
    "configure_diagnostic_rollback",
    "configure_rollback",
    "configure_credential_hardening",
    "configure_firewall_anti_tamper",
    "configure_response_actions",
    "configure_yara_rule_loading",
};

constexpr std::array<const char*, 5> kStatusNames = {"unknown", "success", "unsupported", "warning",
                                                     "failure"};

// One protection configuration: the actions it depends on, in the order they
// are listed in "concerned_actions".
struct Configuration {
  const char* name;
  bool production;
  std::initializer_list<int> required;
  std::initializer_list<int> optional;
};

// The configurations in processing order.
const Configuration kConfigurations[] = {
    {"malware", true, {4, 0, 1, 2, 3, 6, 8, 10, 51, 12, 11, 61, 25, 14, 15, 17, 63}, {}},
    {"malware", false, {0, 1, 2, 3, 7, 8, 10, 11, 12, 14, 15, 17, 62}, {}},
    {"events",
     true,
     {4,  0,  1,  2,  3,  8,  10, 9,  26, 27, 28, 29, 12,
      11, 14, 19, 16, 13, 20, 30, 31, 32, 24, 37, 38, 39},
     {67, 42, 40, 34, 43, 23, 36, 41}},
    {"ransomware", true, {4, 0, 1, 2, 3, 8, 10, 28, 26, 52, 12, 11, 51, 63}, {}},
    {"ransomware", false, {0, 1, 2, 3, 8, 10, 28, 26, 53, 12, 11, 62}, {}},
    {"antivirus_registration", true, {4, 0, 57, 1}, {}},
    {"streaming", true, {4, 0, 5, 1}, {}},
    {"host_isolation", true, {4, 60, 0, 1, 11, 51}, {}},
    {"response_actions", true, {66}, {}},
    {"logging", true, {4, 0, 50, 1}, {}},
    {"memory_protection", false, {0, 1, 2, 3, 8, 28, 55, 67, 12, 11, 18, 62}, {}},
    {"memory_protection", true, {4, 56, 28, 2, 3, 1, 0, 8, 67, 12, 11, 18, 63}, {}},
    {"behavior_protection",
     false,
     {0,  1,  2,  3,  26, 27, 28, 29, 12, 11, 30, 31, 32, 62,
      21, 22, 46, 48, 47, 49, 24, 37, 33, 45, 38, 39, 44, 59},
     {42, 35, 40, 34, 23, 36, 43, 41}},
    {"behavior_protection",
     true,
     {4, 0, 1, 2, 3, 26, 27, 28, 29, 12, 11, 30, 31, 32, 63, 37, 38, 39, 24, 58},
     {42, 43, 40, 34, 23, 36, 41}},
    {"attack_surface_reduction", true, {0, 11, 2, 3, 64, 12, 1, 4}, {}},
    {"firewall_anti_tamper", true, {0, 1, 2, 3, 65, 4}, {}},
    {"device_control", true, {54, 0, 1, 3, 4}, {}},
};

// The "name" and "status" texts of an "actions" element; a missing or
// unreadable field reads as the empty text.
std::string TextOf(const Quorvel::QuorvelMap& element, const char* key) {
  std::string text;
  if (element.GetString(key, text) != kStatusSuccess) text.clear();
  return text;
}

// Lists the actions of one configuration into its entry and gives the entry
// its status; production configurations also raise the overall status.
void MapActionsToConfiguration(const char* name, Quorvel::QuorvelMap& entry,
                               const std::initializer_list<int>& required, ActionResultMap& results,
                               ActionStatus& overall, bool production,
                               const std::initializer_list<int>& optional) {
  ActionStatus config_status = kActionSuccess;
  const char* kind = production ? "production" : "diagnostic";
  auto map_one = [&](int value, bool is_optional) {
    const Action action = static_cast<Action>(value);
    const std::string action_name = ActionToString(action);
    ActionStatus status = kActionFailure;
    auto found = results.find(action);
    if (found == results.end()) {
      TK_LOG(kLogError, "Action %d did not record a result", value);
      TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    } else {
      status = found->second.status;
      found->second.mapped = true;
    }
    TK_LOG(kLogDebug, "MapActionsToConfiguration: %s | %s | %s | %s", kind, name,
           ActionStatusToString(status).c_str(), action_name.c_str());
    // An optional action that is not supported here does not count.
    if (!(is_optional && status == kActionUnsupported)) {
      (void)RaiseStatus(config_status, status, name, action_name.c_str());
      if (production) (void)RaiseStatus(overall, status, nullptr, nullptr);
    }
    const NimboStatus appended = entry.AppendString("concerned_actions", action_name);
    if (appended != kStatusSuccess) TK_TRACE_SET(appended);
  };
  for (int value : required) map_one(value, false);
  if (optional.size() != 0) {
    TK_LOG(kLogDebug, "Optional Actions");
    for (int value : optional) map_one(value, true);
  }
  const NimboStatus stored = entry.SetString("status", ActionStatusToString(config_status));
  if (stored != kStatusSuccess) TK_TRACE_SET(stored);
}

// Finds (or adds) response.<group>.<name> and maps the configuration into
// it. A value of the wrong kind on the way skips the configuration.
void MapConfiguration(ActionResultMap& results, const Configuration& configuration,
                      ActionStatus& overall, PolicyResponse& response) {
  Quorvel::QuorvelMap body;
  NimboStatus status = response.GetOrAddMap("response", body);
  Quorvel::QuorvelMap group;
  if (status == kStatusSuccess) {
    status = body.GetOrAddMap(configuration.production ? "configurations" : "diagnostic", group);
  }
  Quorvel::QuorvelMap entry;
  if (status == kStatusSuccess) status = group.GetOrAddMap(configuration.name, entry);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    return;
  }
  MapActionsToConfiguration(configuration.name, entry, configuration.required, results, overall,
                            configuration.production, configuration.optional);
}

}  // namespace

std::string ActionToString(Action action) {
  const int32_t value = static_cast<int32_t>(action);
  if (value >= 0 && value < kActionCount) return kActionNames[static_cast<size_t>(value)];
  TK_LOG(kLogError, "Unknown action %d", static_cast<int>(value));
  TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
  return "unknown_action";
}

std::string ActionStatusToString(ActionStatus status) {
  const int32_t value = static_cast<int32_t>(status);
  if (value >= kActionSuccess && value <= kActionFailure) {
    return kStatusNames[static_cast<size_t>(value)];
  }
  TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
  return kStatusNames[0];
}

ActionStatus ActionStatusFromString(const std::string& text) {
  for (int32_t value = kActionSuccess; value <= kActionFailure; ++value) {
    if (text == kStatusNames[static_cast<size_t>(value)]) return static_cast<ActionStatus>(value);
  }
  TK_LOG(kLogError, "Invalid action status: %s", text.c_str());
  TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
  return kActionUnknown;
}

ActionStatus ActionStatusFromNimbo(NimboStatus status) {
  if (status == kStatusSuccess) return kActionSuccess;
  if (static_cast<int32_t>(status) < -9999) return kActionWarning;
  if (status == kStatusNotSupported) return kActionUnsupported;
  return kActionFailure;
}

void SetActionResult(PolicyResponse& response, Action action, const std::string& message,
                     ActionStatus status) {
  const std::string status_text = ActionStatusToString(status);
  const std::string action_name = ActionToString(action);
  bool found = false;
  uint64_t count = 0;
  if (response.GetVectorSize("actions", count) != kStatusSuccess) count = 0;
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap element;
    if (response.GetMapAt("actions", i, element) != kStatusSuccess) continue;
    if (TextOf(element, "name") != action_name) continue;
    const ActionStatus existing = ActionStatusFromString(TextOf(element, "status"));
    found = true;
    if (existing != kActionUnknown && status < existing) {
      TK_LOG(kLogInfo, "Logging but not setting action result, already set to higher status");
      continue;
    }
    if (existing == kActionFailure && status == kActionFailure) {
      // Two failures keep both explanations: "first. second".
      std::string joined = TextOf(element, "message");
      if (!joined.empty()) {
        if (joined.back() != '.') joined += '.';
        joined += ' ';
      }
      joined += message;
      (void)element.SetStringMoved("message", std::move(joined));
    } else {
      (void)element.SetString("message", message);
    }
    (void)element.SetString("status", status_text);
  }
  if (!found) {
    Quorvel::QuorvelMap entry;
    (void)entry.SetString("message", message);
    (void)entry.SetString("status", status_text);
    (void)entry.SetString("name", action_name);
    const NimboStatus appended = response.AppendMap("actions", entry);
    if (appended != kStatusSuccess) TK_TRACE_SET(appended);
  }
  TK_LOG(kLogInfo, "Policy action %s: %s - %s", action_name.c_str(), status_text.c_str(),
         message.c_str());
}

void SetActionResultFromStatus(PolicyResponse& response, Action action, const std::string& message,
                               NimboStatus status) {
  SetActionResult(response, action, message, ActionStatusFromNimbo(status));
}

namespace {

// The first "actions" entry named `action_name`; false when there is none.
bool FindAction(const PolicyResponse& response, const std::string& action_name,
                Quorvel::QuorvelMap& element) {
  uint64_t count = 0;
  if (response.GetVectorSize("actions", count) != kStatusSuccess) return false;
  for (uint64_t i = 0; i < count; ++i) {
    if (response.GetMapAt("actions", i, element) != kStatusSuccess) continue;
    if (TextOf(element, "name") == action_name) return true;
  }
  return false;
}

}  // namespace

void AddActionWarning(PolicyResponse& response, Action action, const std::string& message) {
  std::string joined = message;
  Quorvel::QuorvelMap element;
  if (FindAction(response, ActionToString(action), element) &&
      ActionStatusFromString(TextOf(element, "status")) == kActionWarning &&
      !TextOf(element, "message").empty()) {
    joined = TextOf(element, "message") + "; " + message;
  }
  SetActionResult(response, action, joined, kActionWarning);
}

std::string GetActionStatus(const PolicyResponse& response, Action action) {
  Quorvel::QuorvelMap element;
  if (!FindAction(response, ActionToString(action), element)) return std::string();
  std::string status_text;
  const NimboStatus read = element.GetString("status", status_text);
  if (read != kStatusSuccess) {
    TK_TRACE_SET(read);
    return std::string();
  }
  return status_text;
}

bool RaiseStatus(ActionStatus& current, ActionStatus candidate, const char* configuration,
                 const char* action) {
  const bool named = configuration != nullptr && action != nullptr;
  if (candidate > current) {
    current = candidate;
    if (named) {
      TK_LOG(kLogInfo, "Setting %s to %s because of %s status", configuration,
             ActionStatusToString(candidate).c_str(), action);
    }
  }
  if (candidate != kActionUnknown) return false;
  if (current != kActionFailure) {
    current = kActionFailure;
    if (named) {
      TK_LOG(kLogError, "Setting %s to failure because of missing %s status", configuration,
             action);
    }
  }
  return true;
}

NimboStatus CollectActionStatuses(PolicyResponse& response, ActionResultMap& results) {
  NimboStatus read_failure = kStatusSuccess;
  bool missing = false;
  for (int32_t value = 0; value < kActionCount; ++value) {
    const Action action = static_cast<Action>(value);
    const std::string action_name = ActionToString(action);
    std::string status_text;
    bool found = false;
    uint64_t count = 0;
    if (response.GetVectorSize("actions", count) != kStatusSuccess) count = 0;
    for (uint64_t i = 0; i < count && !found; ++i) {
      Quorvel::QuorvelMap element;
      if (response.GetMapAt("actions", i, element) != kStatusSuccess) continue;
      if (TextOf(element, "name") != action_name) continue;
      found = true;
      const NimboStatus read = element.GetString("status", status_text);
      if (read != kStatusSuccess) {
        TK_TRACE_SET(read);
        read_failure = read;
        status_text.clear();
      }
    }
    if (!found) {
      SetActionResult(response, action, "No action taken", kActionWarning);
      status_text = kStatusNames[kActionWarning];
      missing = true;
    }
    results[action] = ActionResult{ActionStatusFromString(status_text), false};
  }
  if (missing) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  return read_failure;
}

NimboStatus MapConfigurations(PolicyResponse& response, ActionResultMap& results,
                              ActionStatus& overall) {
  for (const Configuration& configuration : kConfigurations) {
    MapConfiguration(results, configuration, overall, response);
  }
  for (const auto& [action, result] : results) {
    if (!result.mapped) {
      TK_LOG(kLogError, "Action %d was not mapped back to any configurations",
             static_cast<int>(action));
      return kStatusUnexpectedFailure;
    }
  }
  return kStatusSuccess;
}

NimboStatus FinalizePolicyResponse(PolicyResponse& response, ActionStatus& overall,
                                   const std::string& name, const std::string& id,
                                   const std::string& endpoint_policy_version,
                                   const std::string& version, const Quorvel::QuorvelMap& working) {
  NimboStatus result = kStatusSuccess;
  auto record = [&result](NimboStatus status) {
    if (status == kStatusSuccess) return;
    TK_TRACE_SET(status);
    result = status;
  };
  record(response.Merge(working));

  ActionResultMap results;
  record(CollectActionStatuses(response, results));

  overall = kActionSuccess;
  record(MapConfigurations(response, results, overall));
  if (overall == kActionUnsupported) overall = kActionSuccess;

  record(response.SetString("name", name));
  record(response.SetString("id", id));
  record(response.SetString("version", version));
  record(response.SetString("endpoint_policy_version", endpoint_policy_version));

  // The document keeps the status computed from the configurations; the
  // caller learns of any failed step through `overall` and the result.
  const NimboStatus stored = response.SetString("status", ActionStatusToString(overall));
  if (stored != kStatusSuccess) {
    overall = kActionFailure;
    return stored;
  }
  if (result != kStatusSuccess) overall = kActionFailure;
  return result;
}

}  // namespace Response
