#include "service/console_run.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_comms.h"
#include "comms/comms_context.h"
#include "comms/document_log/document_log.h"
#include "comms/document_log/document_log_replay.h"
#include "comms/intake/output_facts.h"
#include "comms/output_health.h"
#include "core/logging/logging.h"
#include "policy/apply/policy_apply.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/policy_config.h"
#include "winemu/files/volumes/volumes.h"

namespace ConsoleRun {
namespace {

constexpr char kHowToStop[] = "stop it with Ctrl+C or `tarnvik-endpoint stop`";
// The longest part of an action's message the ready line shows.
constexpr size_t kMessageLimit = 240;

// The last state logged (empty until the ready line) and where the
// documents went then: at the end the output is released before the stop
// line is written.
std::mutex g_lock;
std::string g_logged_state;
std::string g_output;
// Set from Begin to End.
std::atomic<bool> g_running{false};

}  // namespace

void OnStateReport(const std::string& state, const std::string& reason) {
  if (!g_running.load()) return;
  // Before a policy is applied the link reports its start; the run is not
  // ready yet.
  if (AppliedPolicyInfo::Get().policyId.empty()) return;
  if (state != "HEALTHY" && state != "DEGRADED") return;
  // The output pipeline knows before the link does that it cannot write
  // (the link reports it with the next policy application): a report
  // other than the policy's says the pipeline's own reason.
  const std::vector<std::string> pipeline = Comms::DegradedReasons();
  const bool policy = state == "DEGRADED" && reason == "Policy Application Status";
  const std::string shown = pipeline.empty() || policy ? state : std::string("DEGRADED");
  const std::string why = policy               ? DegradedActions(reason)
                          : !pipeline.empty()  ? pipeline.front()
                          : state == "HEALTHY" ? std::string()
                                               : reason;
  const std::string key = shown + "\n" + why;
  std::string line;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (key == g_logged_state) return;
    g_output = Comms::DescribeOutput(Comms::Context());
    line = g_logged_state.empty() ? ReadyLine(shown, why, g_output) : StateChangeLine(shown, why);
    g_logged_state = key;
  }
  TK_LOG(kLogNotice, "%s", line.c_str());
}

namespace {

std::string LinuxPath(const WString& path) {
  std::string linux_path;
  return winemu::DosPathToLinux(path, &linux_path) ? linux_path : winemu::Utf16ToUtf8(path);
}

}  // namespace

std::string ReadyLine(const std::string& state, const std::string& why, const std::string& output) {
  std::string line = "Tarnvik Vodazere is ready: " + state;
  if (!why.empty()) line += " (" + why + ")";
  return line + "; documents go to " + output + "; " + kHowToStop;
}

std::string StateChangeLine(const std::string& state, const std::string& why) {
  std::string line = "Tarnvik Vodazere is now " + state;
  if (!why.empty()) line += " (" + why + ")";
  return line;
}

std::string StopLine(const std::string& acknowledged, uint64_t undelivered,
                     const std::string& log_directory, const std::string& dropped) {
  std::string line = "Tarnvik Vodazere stopped: " + acknowledged + "; ";
  if (undelivered == kUnknown) {
    line += "any not yet acknowledged stay";
  } else {
    line += std::to_string(undelivered) + (undelivered == 1 ? " stays" : " stay");
  }
  return line + " in the document log (" + log_directory + ") for the next start; " + dropped;
}

std::string DegradedActions(const std::string& fallback) {
  Quorvel::QuorvelMap document;
  PolicyConfig::GetInstance().apply().GetLastPolicyDocument(document);
  Quorvel::QuorvelMap applied;
  uint64_t count = 0;
  std::string names;
  if (document.GetMapByPath("Vodazere.policy.applied", applied) == kStatusSuccess &&
      applied.GetVectorSize("actions", count) == kStatusSuccess) {
    for (uint64_t i = 0; i < count; ++i) {
      Quorvel::QuorvelMap action;
      if (applied.GetMapAt("actions", i, action) != kStatusSuccess) continue;
      std::string name, status, message;
      (void)action.GetString("name", name);
      (void)action.GetString("status", status);
      (void)action.GetString("message", message);
      if (status == "success" || status == "unsupported") continue;
      if (message.size() > kMessageLimit) message = message.substr(0, kMessageLimit) + "...";
      names += (names.empty() ? "" : "; ") + name + " " + status + ": " + message;
    }
  }
  return names.empty() ? fallback : names;
}

void Begin() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_logged_state.clear();
    g_output.clear();
  }
  g_running.store(true);
}

void End() {
  g_running.store(false);
  Comms::CommsContext& context = Comms::Context();
  std::string output;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    output = g_output;
  }
  if (output.empty()) output = Comms::DescribeOutput(context);
  // The run has stopped the document log: its stop counted what it kept.
  uint64_t undelivered = 0;
  if (!DocumentLogging::UndeliveredAtLastStop(undelivered) &&
      Comms::CountUndelivered(context, undelivered) != kStatusSuccess) {
    undelivered = kUnknown;
  }
  TK_LOG(
      kLogNotice, "%s",
      StopLine(Comms::DescribeAcknowledged(Comms::AcknowledgedBy(context), output), undelivered,
               LinuxPath(DocumentLogging::GetDocumentsDirectory()), Comms::DescribeDropped(context))
          .c_str());
}

}  // namespace ConsoleRun
