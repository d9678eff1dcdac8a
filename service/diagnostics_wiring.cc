// The diagnostics bundle's host and outputs in the service (see the header).
#include "service/diagnostics_wiring.h"

#include <memory>
#include <utility>
#include <vector>

#include "agent/action_handlers.h"
#include "install/diagnostics/diagnostics_bundle.h"
#include "install/diagnostics/diagnostics_outputs.h"
#include "service/child/exec.h"
#include "service/commands/local_commands.h"
#include "service/commands/top_command.h"
#include "service/logging/logging_feature.h"

namespace EndpointCore {
namespace {

// The bundle's "top.json": the `top` command's figures of each interval
// after the first, one report per interval.
class ServiceTopStatistics : public EndpointDiagnostics::TopStatistics {
 public:
  NimboStatus AddSample(Buffer& metrics_file, bool fold) override {
    Top::UsageSample sample;
    TK_RETURN_IF_ERROR(Top::TakeSample(state_, metrics_file, sample));
    if (!fold) return kStatusSuccess;
    return Top::AppendReportDocument(options_, document_, sample);
  }
  NimboStatus ToJson(std::string& out) override { return document_.ToJson(out); }

 private:
  Top::DisplayOptions options_{false, false, false, EndpointDiagnostics::kTopIntervalMs / 1000};
  Top::SamplerState state_;
  Quorvel::QuorvelMap document_;
};

// The service's side of the bundle: its log directory, its local metrics
// request, its `top` fold and its child launcher for the recorder.
class ServiceBundleHost final : public EndpointDiagnostics::BundleHost {
 public:
  WString LogDirectory() override { return Logging::GetLogDirectory(); }
  NimboStatus RequestMetricsDocument() override {
    return EndpointDiagnostics::RequestMetricsDocument();
  }
  std::unique_ptr<EndpointDiagnostics::TopStatistics> NewTopStatistics() override {
    return std::make_unique<ServiceTopStatistics>();
  }
  NimboStatus RunRecorder(const WString& program, const WString& arguments, uint32_t limit_seconds,
                          EndpointDiagnostics::RecorderResult& result) override {
    Exec::RunRequest request;
    request.path = program;
    request.arguments = arguments;
    request.timeoutSeconds = limit_seconds;
    request.redirect = true;
    Exec::RunResult run;
    TK_RETURN_IF_ERROR(Exec::Run(request, run, nullptr));
    result.exitCode = run.exitCode;
    result.stdoutText = std::move(run.stdoutText);
    result.stderrText = std::move(run.stderrText);
    return kStatusSuccess;
  }
};

// The agent's diagnostics request answered with the bundle's units.
class BundleCollector final : public AgentComms::DiagnosticsCollector {
 public:
  NimboStatus Collect(std::vector<AgentComms::DiagnosticFile>& files, bool include_cpu) override {
    EndpointDiagnostics::UnitResultSink sink;
    std::vector<EndpointDiagnostics::DiagnosticUnit> units;
    TK_RETURN_IF_ERROR(
        sink.CollectUnits(units, include_cpu ? EndpointDiagnostics::kFlagCpuTrace : 0));
    files.clear();
    files.reserve(units.size());
    for (EndpointDiagnostics::DiagnosticUnit& unit : units) {
      files.push_back({std::move(unit.name), std::move(unit.description),
                       std::move(unit.contentType), std::move(unit.content)});
    }
    return kStatusSuccess;
  }
};

}  // namespace

void InstallDiagnostics() {
  (void)EndpointDiagnostics::UseHost(std::make_shared<ServiceBundleHost>());

  LocalCommands::SetFeatureRunning(LocalCommands::Feature::kDiagnostics, true);
  (void)AgentComms::SetDiagnosticsCollector(std::make_shared<BundleCollector>());
}

void RemoveDiagnostics() {
  (void)AgentComms::SetDiagnosticsCollector(nullptr);
  LocalCommands::SetFeatureRunning(LocalCommands::Feature::kDiagnostics, false);
  (void)EndpointDiagnostics::UseHost(nullptr);
}

}  // namespace EndpointCore
