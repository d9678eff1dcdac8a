// The plugin table. Rows are in the fixed load order; the comments name
// the features whose rows join the table when they are built.
#include "service/plugin_table.h"

#include "agent/agent_comms.h"
#include "comms/comms_plugin.h"
#include "comms/document_log/document_log.h"
#include "driverlink/kernel_feature.h"
#include "events/plugin/events_plugin.h"
#include "policy/policy_config.h"
#include "policy/sections/operation/qa_section.h"
#include "rules/alerts/alerts_feature.h"
#include "rules/engine/feature/rules_engine_feature.h"
#include "service/logging/logging_feature.h"
#include "service/service_comms.h"

namespace EndpointCore {
namespace {

// The diagnostics feature has nothing to start or stop in the service: its
// bundle is built on request by the command-line client.
const char* EndpointDiagnosticsName() { return "endpointDiagnostics"; }
NimboStatus EndpointDiagnosticsStart() { return kStatusSuccess; }
void EndpointDiagnosticsStop() {}

}  // namespace

const std::vector<Plugin>& CorePlugins() {
  static const std::vector<Plugin> table = {
      {&Logging::PluginName, &Logging::Start, &Logging::Stop, nullptr},                 // 1
      {&DocumentLogging::PluginName, &DocumentLogging::Load, &DocumentLogging::Unload,  // 2
       nullptr},
      {&Comms::PluginName, &Comms::Load, &Comms::Unload, nullptr},    // 3
      {&Policy::PluginName, &Policy::Start, &Policy::Stop, nullptr},  // 4
      // 5 "metadata"
      {&QA::Name, &QA::Start, &QA::Stop, nullptr},                                     // 6
      {&RulesEngine::PluginName, &RulesEngine::PluginStart, &RulesEngine::PluginStop,  // 7
       nullptr},
      {&Events::PluginName, &Events::Start, &Events::Stop, nullptr},  // 8
      {&Alerts::PluginName, &Alerts::Start, &Alerts::Stop, nullptr},  // 9
      // 10 "endUserNotification",
      // 11 "fileScore", 12 "fileCache", 13 "memoryProtection" (pre-shutdown),
      // 14 "hostIsolation"
      {&EndpointDiagnosticsName, &EndpointDiagnosticsStart, &EndpointDiagnosticsStop,
       nullptr},                                                                           // 15
      {&Highreed::PluginName, &Highreed::Start, &Highreed::Stop, &Highreed::PreShutdown},  // 16
      // 17 "rollback" (pre-shutdown),
      // 18 "osintegration", 19 "credentialProtection", 20 "firewallAntiTamper",
      // 21 "ransomware" (pre-shutdown), 22 "deviceControl",
      // 23 "utilizationLimits", 24 "cloudServices", 25 "impactMonitor"
  };
  return table;
}

const std::vector<Plugin>& LatePlugins() {
  static const std::vector<Plugin> table = {
      // 26 "responseActions"
      {&ServiceComms::PluginName, &ServiceComms::PluginStart, &ServiceComms::PluginStop,
       nullptr},                                                                        // 27
      {&AgentComms::PluginName, &AgentComms::Start, &AgentComms::PluginStop, nullptr},  // 28
  };
  return table;
}

}  // namespace EndpointCore
