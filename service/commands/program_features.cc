// The program's answers to the local commands: each feature's own calls,
// while the core run has the feature started.
#include <atomic>

#include "agent/agent_comms.h"
#include "core/sync/installed.h"
#include "host/metrics/metrics_document.h"
#include "install/diagnostics/diagnostics_outputs.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/policy_config.h"
#include "responseactions/feature_state.h"
#include "service/commands/local_commands.h"

namespace LocalCommands {
namespace {

constexpr size_t kFeatureCount = 4;
std::atomic<bool> g_running[kFeatureCount];

bool Running(Feature feature) { return g_running[static_cast<size_t>(feature)].load(); }

class SystemFeatures final : public Features {
 public:
  bool AgentConnected() override {
    return Running(Feature::kAgentLink) && AgentComms::IsConnected();
  }
  bool AgentPid(uint32_t& pid) override {
    if (!Running(Feature::kAgentLink)) return false;
    pid = static_cast<uint32_t>(AgentComms::GetAgentProcessId());
    return true;
  }
  NimboStatus ListActions(std::vector<ActionSummary>& out) override {
    if (!Running(Feature::kResponseActions)) return kStatusNotImplemented;
    std::vector<ResponseActions::ActionSummary> actions;
    const NimboStatus listed = ResponseActions::ListActions(actions);
    for (ResponseActions::ActionSummary& action : actions) {
      out.push_back({std::move(action.id), std::move(action.state), std::move(action.comment),
                     std::move(action.type)});
    }
    return listed;
  }
  NimboStatus CancelAction(const std::string& id) override {
    if (!Running(Feature::kResponseActions)) return kStatusNotImplemented;
    return ResponseActions::CancelAction(id, false, std::string());
  }
  NimboStatus SendMetadataOffSchedule() override {
    if (!Running(Feature::kMetadata)) return kStatusNotImplemented;
    Metadata::SendOffSchedule(false);
    return kStatusSuccess;
  }
  NimboStatus BuildMetricsDocument(Quorvel::QuorvelMap& document) override {
    if (!Running(Feature::kMetadata)) return kStatusSuccess;
    return MetadataThread::BuildLocalMetricsDocument(document);
  }
  // The management server's back-off is the user-artifact back-off record.
  void ClearManagementBackoff() override {
    PolicyConfig::GetInstance().downloads().SetUserArtifactBackoff({});
  }
  NimboStatus WriteDiagnosticsArchive(WString& archive_path, uint8_t collection_flags) override {
    if (!Running(Feature::kDiagnostics)) return kStatusNotImplemented;
    EndpointDiagnostics::ZipArchiveSink sink;
    return sink.CollectArchive(archive_path, collection_flags);
  }
};

std::shared_ptr<Features> ProgramFeaturesShared() {
  static auto* features = new std::shared_ptr<Features>(std::make_shared<SystemFeatures>());
  return *features;
}

// The program's implementation is in use until another is installed.
Mutex::Installed<Features>& InstalledFeatures() {
  static auto* const installed = new Mutex::Installed<Features>(ProgramFeaturesShared());
  return *installed;
}

}  // namespace

void SetFeatureRunning(Feature feature, bool running) {
  g_running[static_cast<size_t>(feature)].store(running);
}

Features& ProgramFeatures() { return *ProgramFeaturesShared(); }

std::shared_ptr<Features> CurrentFeatures() { return InstalledFeatures().Get(); }

// A seam only tests need: the program answers with ProgramFeatures.
std::shared_ptr<Features> UseFeatures(std::shared_ptr<Features> features) {
  return InstalledFeatures().Use(std::move(features));
}

}  // namespace LocalCommands
