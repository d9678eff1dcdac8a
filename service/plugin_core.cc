// The plugin loader: start first, enter into the map only on success.
#include "core/logging/logging.h"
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

NimboStatus AbsentFeature(std::shared_ptr<const PolicyConfig::ConfigSection>,
                          PolicyConfig::ArtifactMap&, Quorvel::QuorvelMap&) {
  return kStatusSuccess;
}

}  // namespace

size_t RegisterAbsentFeatureCallbacks(PolicyConfig& config) {
  size_t given = 0;
  for (const std::string& name : PolicyConfig::SeedingOrder()) {
    PolicyConfig::ConfigCallback callback = nullptr;
    if (config.GetConfigCallback(name, callback) != kStatusSuccess || callback != nullptr) continue;
    TK_LOG(kLogInfo, "The %s feature is not part of this program; its configuration is skipped",
           name.c_str());
    if (config.RegisterConfigCallback(name, &AbsentFeature) == kStatusSuccess) ++given;
  }
  return given;
}

}  // namespace EndpointCore
