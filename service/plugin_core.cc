// The plugin loader: start first, enter into the map only on success.
#include <array>
#include <iterator>
#include <string>
#include <utility>

#include "core/logging/logging.h"
#include "policy/apply/policy_response.h"
#include "service/endpoint_core.h"

namespace EndpointCore {

NimboStatus LoadPlugin(PluginMap* map, const char* (*name)(), NimboStatus (*start)(),
                       void (*stop)(), void (*pre_shutdown)()) {
  const char* plugin_name = name != nullptr ? name() : nullptr;
  const char* shown = plugin_name != nullptr ? plugin_name : "(unnamed)";
  TK_LOG(kLogInfo, "Loading plugin: %s", shown);
  NimboStatus status = kStatusSuccess;
  if (map == nullptr || plugin_name == nullptr || start == nullptr || stop == nullptr) {
    status = kStatusInvalidParameter;
  } else if (map->entries().count(plugin_name) != 0) {
    status = kStatusUnexpectedFailure;
  } else if (start() != kStatusSuccess) {
    status = kStatusUnexpectedFailure;
  } else {
    map->entries().emplace(plugin_name, Plugin{name, start, stop, pre_shutdown});
    return kStatusSuccess;
  }
  TK_LOG(kLogError, "Failed to load %s", shown);
  return status;
}

NimboStatus LoadPlugins(PluginMap& map, const std::vector<Plugin>& table) {
  for (const Plugin& plugin : table) {
    const NimboStatus status =
        LoadPlugin(&map, plugin.Name, plugin.Load, plugin.Unload, plugin.PreShutDown);
    if (status != kStatusSuccess) return status;
  }
  return kStatusSuccess;
}

namespace {

// The policy-response actions that a feature answers in its own
// configuration (not its section's reader). Without the feature nobody
// answers them, and an action without an answer fails the whole
// application; the absent feature answers them "unsupported" instead, which
// is what this program can say of them.
struct AbsentFeatureActions {
  const char* name;
  std::array<Response::Action, 2> actions;
  size_t count;
};

constexpr AbsentFeatureActions kAbsentFeatureActions[] = {
    {"ransomware", {Response::kConfigureRansomware, Response::kConfigureDiagnosticRansomware}, 2},
    {"firewallAntiTamper", {Response::kConfigureFirewallAntiTamper}, 1},
    {"responseActions", {Response::kConfigureResponseActions}, 1},
    {"memoryProtection",
     {Response::kConfigureMemoryThreat, Response::kConfigureDiagnosticMemoryThreat},
     2},
    {"deviceControl", {Response::kConfigureDeviceControl}, 1},
    {"credentialProtection", {Response::kConfigureCredentialHardening}, 1},
    {"rollback", {Response::kConfigureRollback, Response::kConfigureDiagnosticRollback}, 2},
    {"fileScore", {Response::kConfigureMalware, Response::kConfigureDiagnosticMalware}, 2},
    {"endUserNotification", {Response::kConfigureUserNotification}, 1},
    {"hostIsolation", {Response::kConfigureHostIsolation}, 1},
    {"osintegration", {Response::kConfigureAntivirusRegistration}, 1},
};
constexpr size_t kAbsentFeatureActionRows = std::size(kAbsentFeatureActions);

// The configuration of an absent feature: it configures nothing and answers
// the actions of row `Row` that nothing answered yet (an answer is never
// replaced: a section's reader may have answered already).
template <size_t Row>
NimboStatus AbsentFeatureWithActions(std::shared_ptr<const PolicyConfig::ConfigSection>,
                                     PolicyConfig::ArtifactMap&, Quorvel::QuorvelMap& response) {
  const AbsentFeatureActions& row = kAbsentFeatureActions[Row];
  for (size_t i = 0; i < row.count; ++i) {
    if (!Response::GetActionStatus(response, row.actions[i]).empty()) continue;
    Response::SetActionResult(
        response, row.actions[i],
        std::string("The ") + row.name + " feature is not part of this program",
        Response::kActionUnsupported);
  }
  return kStatusSuccess;
}

NimboStatus AbsentFeature(std::shared_ptr<const PolicyConfig::ConfigSection>,
                          PolicyConfig::ArtifactMap&, Quorvel::QuorvelMap&) {
  return kStatusSuccess;
}

template <size_t... Rows>
constexpr std::array<PolicyConfig::ConfigCallback, sizeof...(Rows)> AbsentCallbacks(
    std::index_sequence<Rows...>) {
  return {&AbsentFeatureWithActions<Rows>...};
}

PolicyConfig::ConfigCallback AbsentCallbackFor(const std::string& name) {
  static constexpr auto kCallbacks =
      AbsentCallbacks(std::make_index_sequence<kAbsentFeatureActionRows>());
  for (size_t row = 0; row < kAbsentFeatureActionRows; ++row) {
    if (name == kAbsentFeatureActions[row].name) return kCallbacks[row];
  }
  return &AbsentFeature;
}

}  // namespace

size_t RegisterAbsentFeatureCallbacks(PolicyConfig& config) {
  size_t given = 0;
  for (const std::string& name : PolicyConfig::SeedingOrder()) {
    PolicyConfig::ConfigCallback callback = nullptr;
    if (config.GetConfigCallback(name, callback) != kStatusSuccess || callback != nullptr) continue;
    TK_LOG(kLogInfo, "The %s feature is not part of this program; its configuration is skipped",
           name.c_str());
    if (config.RegisterConfigCallback(name, AbsentCallbackFor(name)) == kStatusSuccess) ++given;
  }
  return given;
}

}  // namespace EndpointCore
