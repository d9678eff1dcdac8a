// The status (id 11) and health check (id 12) commands: handlers and
// clients.
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "comms/comms_context.h"
#include "comms/intake/output_facts.h"
#include "core/environment.h"
#include "core/logging/logging.h"
#include "driverlink/driver_state.h"
#include "events/plugin/source_facts.h"
#include "events/state/events_plugin_state.h"
#include "policy/apply/policy_apply.h"
#include "policy/policy_config.h"
#include "policy/sections/operation/qa_section.h"
#include "policy/status/status_page.h"
#include "protections/filescore/file_score.h"
#include "protections/memory/memory_scan.h"
#include "rules/engine/engine/engine_thread.h"
#include "service/commands/local_commands.h"
#include "service/endpoint_core.h"
#include "service/service_comms.h"
#include "service/service_comms_lib.h"

namespace ServiceComms {
namespace {

// Holds both ends of the status and health check commands. On the service side HandleStatus
// gathers version, agent, policy and queue figures into one JSON document, or passes a non-empty
// request to the QA handler. On the client side ShowStatus sends the command, turns the reply into
// StatusFacts and prints it as short text, full text or JSON. The key names are the contract
// between the two: a key renamed in HandleStatus or in a fact writer must be renamed in ReadFacts
// and the printers too, since a missing key raises no error there.
constexpr int kQaWaitSteps = 50;
constexpr uint32_t kQaWaitStepMs = 200;
// Travels as four bytes, lowest first; SendHealthCheck spells the same number out in its body.
constexpr uint32_t kHealthCheckVersion = 1;

// The format may hold at most two %s and no other conversion, since both arguments are passed as C
// strings; ones it does not use are ignored. Lines with numbers call printf directly.
void Print(const char* format, const std::string& a = std::string(),
           const std::string& b = std::string()) {
  std::printf(format, a.c_str(), b.c_str());
  std::fflush(stdout);
}

// The duration and reload count come with the document but are of no use to the status, so they
// are dropped.
void CopyPolicyResponse(Quorvel::QuorvelMap& out) {
  double duration_ms = 0;
  uint64_t count = 0;
  PolicyConfig::GetInstance().apply().GetLastPolicyDocumentInfo(out, duration_ms, count);
}

// Waits up to 10 s for QA mode; false when it did not come (or a stop was
// requested).
bool WaitForQaMode() {
  Mutex::WakeableWait& stop = EndpointCore::StopObject();
  for (int step = 0; step < kQaWaitSteps; ++step) {
    if (QA::Published().activated.load() || stop.IsStopRequested()) break;
    (void)stop.WaitMilliseconds(kQaWaitStepMs);
  }
  // Read again after the loop, because the mode may have come on during the last sleep, which no
  // test in the loop follows.
  return QA::Published().activated.load();
}

// What the client reads of the status reply.
struct StatusFacts {
  std::string version;
  std::string commit;
  bool agentConnected = false;
  // Stands for "no pid sent"; the full text then prints it as 4294967295.
  uint32_t agentPid = 0xFFFFFFFF;
  // True only when the reply holds a non-empty applied policy. The printers leave out the policy,
  // artifacts and id lines without it.
  bool hasPolicy = false;
  std::string appliedStatus;
  std::string appliedId;
  std::string appliedVersion;
  std::string endpointPolicyVersion;
  std::string policyName;
  std::string agentId;
  bool isolation = false;
  bool tamperProtection = false;
  std::string snapshot;
  std::string channel;
  std::string manifestType;
  uint32_t updateAge = 0;
  std::string driverState;
  // By name, byte order; a repeated name keeps the later entry.
  std::map<std::string, std::pair<std::string, std::string>> actions;
  // The figures of the events feature and of the output
  // (events/plugin/source_facts.h, comms/intake/output_facts.h); empty
  // from a service that does not send them.
  Quorvel::QuorvelMap events;
  Quorvel::QuorvelMap output;
  // The rules engine's queue (WriteRulesEngineFacts); empty from a service
  // that does not send it.
  Quorvel::QuorvelMap rulesEngine;
  // The memory scan's figures (MemoryScan::WriteStatusFacts); empty from a
  // service that does not send them.
  Quorvel::QuorvelMap memoryScan;
  Quorvel::QuorvelMap malware;
};

// The rules engine's queue for the status: its depth and capacity, the
// events it refused (full or stopped, never evaluated) and those its filter
// left out (no installed rule can match them).
NimboStatus WriteRulesEngineFacts(Quorvel::QuorvelMap& out) {
  const RulesEngine::QueueFigures figures =
      RulesEngine::GetQueueFigures(RulesEngine::GetEngineState());
  // The first failure ends the writing, and HandleStatus then leaves the whole section out of the
  // reply instead of sending part of it.
  TK_RETURN_IF_ERROR(out.SetBool("running", figures.running));
  TK_RETURN_IF_ERROR(out.SetU64ByPath("queue.depth", true, figures.depth));
  TK_RETURN_IF_ERROR(out.SetU64ByPath("queue.capacity", true, figures.capacity));
  TK_RETURN_IF_ERROR(out.SetU64("refused", figures.refused));
  TK_RETURN_IF_ERROR(out.SetU64("skipped", figures.skipped));
  return kStatusSuccess;
}

// Reads whatever is there and never fails, so a reply from a service that sends fewer keys still
// gives a usable result.
StatusFacts ReadFacts(const Quorvel::QuorvelMap& reply) {
  constexpr char kApplied[] = "policy_response.Vodazere.policy.applied";
  StatusFacts facts;
  (void)reply.GetString("endpoint_version", facts.version);
  (void)reply.GetString("endpoint_commit", facts.commit);
  (void)reply.GetBool("agent_connected", facts.agentConnected);
  uint64_t pid = 0;
  // The pid travels as 64 bits and is narrowed here; without the key the "no pid" default stays.
  if (reply.GetU64("agent_pid", pid) == kStatusSuccess) facts.agentPid = static_cast<uint32_t>(pid);
  Quorvel::QuorvelMap applied;
  facts.hasPolicy = reply.GetMapByPath(kApplied, applied) == kStatusSuccess && !applied.IsEmpty();
  // Prefix for the paths below: base + "status" is
  // "policy_response.Vodazere.policy.applied.status".
  const std::string base = std::string(kApplied) + ".";
  (void)reply.GetStringByPath(base + "status", facts.appliedStatus);
  (void)reply.GetStringByPath(base + "id", facts.appliedId);
  (void)reply.GetStringByPath(base + "version", facts.appliedVersion);
  (void)reply.GetStringByPath(base + "endpoint_policy_version", facts.endpointPolicyVersion);
  (void)reply.GetStringByPath(base + "name", facts.policyName);
  (void)reply.GetStringByPath("policy_response.agent.id", facts.agentId);
  (void)reply.GetBoolByPath("policy_response.Vodazere.state.isolation", facts.isolation);
  (void)reply.GetBoolByPath("policy_response.Vodazere.state.tamper_protection",
                            facts.tamperProtection);
  (void)reply.GetStringByPath(base + "artifacts.global.snapshot", facts.snapshot);
  (void)reply.GetStringByPath(base + "artifacts.global.channel", facts.channel);
  (void)reply.GetStringByPath(base + "artifacts.global.manifest_type", facts.manifestType);
  (void)reply.GetU32ByPath(base + "artifacts.global.update_age", facts.updateAge);
  (void)reply.GetString("driver_state", facts.driverState);
  (void)reply.GetMap("events", facts.events);
  (void)reply.GetMap("output", facts.output);
  (void)reply.GetMap("rules_engine", facts.rulesEngine);
  (void)reply.GetMap("memory_scan", facts.memoryScan);
  (void)reply.GetMap("malware", facts.malware);
  uint64_t count = 0;
  if (applied.GetVectorSize("actions", count) == kStatusSuccess) {
    for (uint64_t i = 0; i < count; ++i) {
      Quorvel::QuorvelMap action;
      // An entry that cannot be read as a map is skipped, and the other actions are still listed.
      if (applied.GetMapAt("actions", i, action) != kStatusSuccess) continue;
      std::string name, status, message;
      (void)action.GetString("name", name);
      (void)action.GetString("status", status);
      (void)action.GetString("message", message);
      facts.actions[name] = {status, message};
    }
  }
  return facts;
}

// What keeps the output pipeline from writing (the document log, the
// output); empty while it writes.
std::vector<std::string> DegradedReasons(const StatusFacts& facts) {
  std::vector<std::string> reasons;
  uint64_t count = 0;
  // No "degraded" list means no reasons, so a service that does not send one is not shown as
  // degraded on this account.
  if (facts.output.GetVectorSize("degraded", count) != kStatusSuccess) return reasons;
  for (uint64_t i = 0; i < count; ++i) {
    std::string reason;
    if (facts.output.GetStringAt("degraded", i, reason) == kStatusSuccess) {
      reasons.push_back(std::move(reason));
    }
  }
  return reasons;
}

// The order decides: an output that cannot write shows as degraded even when there is no policy or
// the policy was applied well. With no such reason, a missing policy is still healthy, while an
// applied status other than "success" is degraded.
std::string EndpointStatusText(const StatusFacts& facts) {
  if (!DegradedReasons(facts).empty()) return "(DEGRADED) Running";
  if (!facts.hasPolicy) return "(HEALTHY) Running (no policy)";
  return facts.appliedStatus == "success" ? "(HEALTHY) Running" : "(DEGRADED) Running";
}

// One line per reason the pipeline cannot write, under the endpoint's
// status.
void PrintDegradedReasons(const StatusFacts& facts) {
  for (const std::string& reason : DegradedReasons(facts)) Print("    - %s\n", reason);
}

const char* YesNo(bool value) { return value ? "Yes" : "No"; }

// The failure is dropped and the value starts at 0, so the printed figures do not tell a missing
// counter from one that is really 0. Where that matters, as for "kept" below, the caller reads the
// key itself.
uint64_t U64(const Quorvel::QuorvelMap& map, const std::string& path) {
  uint64_t value = 0;
  (void)map.GetU64ByPath(path, value);
  return value;
}

// The figures of the events feature and of the output: the queues' depth,
// per source the events taken in and dropped (with the causes of any
// drop), what the driver link and the output dropped.
void PrintFigures(const StatusFacts& facts) {
  // With no section at all, even the "- queues" heading is left out.
  if (facts.events.IsEmpty() && facts.output.IsEmpty() && facts.rulesEngine.IsEmpty() &&
      facts.memoryScan.IsEmpty() && facts.malware.IsEmpty()) {
    return;
  }
  Print("- queues\n");
  if (!facts.events.IsEmpty()) {
    const Quorvel::QuorvelMap& events = facts.events;
    std::printf("  - events: depth %llu of %llu, delayed %llu, dropped %llu\n",
                static_cast<unsigned long long>(U64(events, "queue.depth")),
                static_cast<unsigned long long>(U64(events, "queue.capacity")),
                static_cast<unsigned long long>(U64(events, "queue.delayed")),
                static_cast<unsigned long long>(U64(events, "dropped")));
    uint64_t rows = 0;
    // A missing list is treated as an empty one, so the loop is skipped and the lines after it
    // still print.
    if (events.GetVectorSize("sources", rows) != kStatusSuccess) rows = 0;
    for (uint64_t i = 0; i < rows; ++i) {
      Quorvel::QuorvelMap source;
      if (events.GetMapAt("sources", i, source) != kStatusSuccess) continue;
      std::string name;
      (void)source.GetString("name", name);
      const uint64_t in = U64(source, "in");
      const uint64_t dropped = U64(source, "dropped");
      // The "other" row appears only once it has counted something; named sources are shown even
      // at zero.
      if (name == "other" && in == 0 && dropped == 0) continue;
      std::printf("    - %s: in %llu, dropped %llu", name.c_str(),
                  static_cast<unsigned long long>(in), static_cast<unsigned long long>(dropped));
      // The causes are added only when something was lost, for example "in 100, dropped 3 (queue
      // full 2, flood limit 1, unattributed 0)". The closing bracket waits until after the
      // optional window figure.
      if (dropped != 0) {
        std::printf(" (queue full %llu, flood limit %llu, unattributed %llu",
                    static_cast<unsigned long long>(U64(source, "queue_full")),
                    static_cast<unsigned long long>(U64(source, "flood_limit")),
                    static_cast<unsigned long long>(U64(source, "unattributed")));
        const uint64_t window_full = U64(source, "window_full");
        if (window_full != 0) {
          std::printf(", window full %llu", static_cast<unsigned long long>(window_full));
        }
        std::printf(")");
      }
      std::printf("\n");
    }
    std::printf(
        "  - driver link: dropped %llu (async queue full %llu, kernel-message queue full %llu, "
        "sync queues full %llu), depth: async %llu, kernel-message %llu; file modifications "
        "repeated %llu (modified-path sets refilled %llu)\n",
        static_cast<unsigned long long>(U64(events, "driver_link.dropped")),
        static_cast<unsigned long long>(U64(events, "driver_link.async_queue_full")),
        static_cast<unsigned long long>(U64(events, "driver_link.kernel_queue_full")),
        static_cast<unsigned long long>(U64(events, "driver_link.sync_queue_full")),
        static_cast<unsigned long long>(U64(events, "driver_link.async_depth")),
        static_cast<unsigned long long>(U64(events, "driver_link.kernel_queue_depth")),
        static_cast<unsigned long long>(U64(events, "driver_link.file_modifications_repeated")),
        static_cast<unsigned long long>(U64(events, "driver_link.modified_path_sets_refilled")));
    Quorvel::QuorvelMap driver;
    // The driver's own figures are a separate, optional map inside the events section; without it
    // the line is left out rather than printed with zeros.
    if (events.GetMap("driver", driver) == kStatusSuccess) {
      std::printf(
          "  - driver: dropped %llu (send queue full or live feeds overflowed), pending %llu\n",
          static_cast<unsigned long long>(U64(driver, "dropped")),
          static_cast<unsigned long long>(U64(driver, "pending")));
    }
  }
  if (!facts.rulesEngine.IsEmpty()) {
    const Quorvel::QuorvelMap& engine = facts.rulesEngine;
    std::printf(
        "  - rules engine: depth %llu of %llu, refused %llu (queue full or stopped, not "
        "evaluated), skipped %llu (no rule can match them)\n",
        static_cast<unsigned long long>(U64(engine, "queue.depth")),
        static_cast<unsigned long long>(U64(engine, "queue.capacity")),
        static_cast<unsigned long long>(U64(engine, "refused")),
        static_cast<unsigned long long>(U64(engine, "skipped")));
  }
  if (!facts.memoryScan.IsEmpty()) {
    const Quorvel::QuorvelMap& memory = facts.memoryScan;
    std::printf(
        "  - memory scan: scans %llu, alerts %llu production and %llu diagnostic, kills %llu "
        "(failed %llu), dropped %llu (queue full), refused by design %llu (one per process) and "
        "%llu (throttled), pending %llu, ready %llu\n",
        static_cast<unsigned long long>(U64(memory, "scans")),
        static_cast<unsigned long long>(U64(memory, "alerts.production")),
        static_cast<unsigned long long>(U64(memory, "alerts.diagnostic")),
        static_cast<unsigned long long>(U64(memory, "kills")),
        static_cast<unsigned long long>(U64(memory, "failed_kills")),
        static_cast<unsigned long long>(U64(memory, "dropped")),
        static_cast<unsigned long long>(U64(memory, "refused.waiting")),
        static_cast<unsigned long long>(U64(memory, "refused.throttled")),
        static_cast<unsigned long long>(U64(memory, "queues.pending")),
        static_cast<unsigned long long>(U64(memory, "queues.ready")));
  }
  // The reply carries further queue counters for this section that are not printed here; PrintJson
  // copies the section whole and so does show them.
  if (!facts.malware.IsEmpty()) {
    const Quorvel::QuorvelMap& malware = facts.malware;
    std::printf(
        "  - malware: classified %llu, alerts %llu, diagnostic alerts %llu (queued %llu, refused "
        "%llu: queue full)\n",
        static_cast<unsigned long long>(U64(malware, "classified")),
        static_cast<unsigned long long>(U64(malware, "alerts")),
        static_cast<unsigned long long>(U64(malware, "diagnostic_alerts")),
        static_cast<unsigned long long>(U64(malware, "diagnostic_queued")),
        static_cast<unsigned long long>(U64(malware, "diagnostic_refused")));
  }
  if (!facts.output.IsEmpty()) {
    const Quorvel::QuorvelMap& output = facts.output;
    uint64_t kept = 0;
    // A count that was not sent prints as "unknown", since a 0 here would claim that nothing is
    // waiting in the document log.
    const std::string kept_text = output.GetU64("kept", kept) == kStatusSuccess
                                      ? std::to_string(kept)
                                      : std::string("unknown");
    std::printf(
        "  - output: sent %llu, kept in the document log %s, dropped %llu, depth: memory %llu of "
        "%llu, direct %llu, document log %llu\n",
        static_cast<unsigned long long>(U64(output, "sent")), kept_text.c_str(),
        static_cast<unsigned long long>(U64(output, "dropped")),
        static_cast<unsigned long long>(U64(output, "queues.memory")),
        static_cast<unsigned long long>(U64(output, "queues.memory_capacity")),
        static_cast<unsigned long long>(U64(output, "queues.direct")),
        static_cast<unsigned long long>(U64(output, "queues.document_log")));
    uint64_t outputs = 0;
    if (output.GetVectorSize("sent_to", outputs) == kStatusSuccess) {
      for (uint64_t i = 0; i < outputs; ++i) {
        Quorvel::QuorvelMap by;
        if (output.GetMapAt("sent_to", i, by) != kStatusSuccess) continue;
        std::string name;
        (void)by.GetString("output", name);
        std::printf("    - sent: %llu acknowledged by %s\n",
                    static_cast<unsigned long long>(U64(by, "count")), name.c_str());
      }
    }
    // The breakdown by cause appears only when the total is not zero, so a cause counted by the
    // service but missing from its total would stay hidden.
    if (U64(output, "dropped") != 0) {
      std::printf(
          "    - dropped: direct queue full %llu, log queue full %llu, storage full %llu, "
          "too big %llu, rejected %llu, given up by the output %llu, log writer %llu, damaged "
          "in the document log %llu (in %llu stores)\n",
          static_cast<unsigned long long>(U64(output, "direct_full")),
          static_cast<unsigned long long>(U64(output, "log_full")),
          static_cast<unsigned long long>(U64(output, "storage_full")),
          static_cast<unsigned long long>(U64(output, "too_big")),
          static_cast<unsigned long long>(U64(output, "rejected")),
          static_cast<unsigned long long>(U64(output, "given_up_by_output")),
          static_cast<unsigned long long>(U64(output, "log_writer_dropped")),
          static_cast<unsigned long long>(U64(output, "log_damaged")),
          static_cast<unsigned long long>(U64(output, "log_damaged_stores")));
    }
  }
  // The lines above went through printf directly, without the flush that Print does.
  std::fflush(stdout);
}

void PrintPolicyHuman(const StatusFacts& facts);

// Kept apart from PrintPolicyHuman because that one returns early when there is no policy, and the
// figures must be printed in that case too.
void PrintHuman(const StatusFacts& facts) {
  PrintPolicyHuman(facts);
  PrintFigures(facts);
}

// The short form shows mainly what departs from the normal: a "stable" channel or manifest type,
// an update age of 0 and actions that succeeded are left out. A new line belongs before the policy
// test below if it has to appear without a policy.
void PrintPolicyHuman(const StatusFacts& facts) {
  Print("- tarnvik-agent\n");
  Print(facts.agentConnected ? "  - status: (HEALTHY) Connected\n"
                             : "  - status: (FAILED) Not connected\n");
  Print("- tarnvik-endpoint\n");
  Print("  - status: %s\n", EndpointStatusText(facts));
  PrintDegradedReasons(facts);
  if (facts.isolation) Print("  - host isolating\n");
  // Only a driver that went away, or one that came back with what went
  // unseen meanwhile.
  if (facts.driverState.rfind("lost", 0) == 0 ||
      facts.driverState.find(" unseen while it restarted") != std::string::npos) {
    Print("  - driver: %s\n", facts.driverState);
  }
  if (!facts.hasPolicy) return;
  if (facts.channel != "stable") Print("  - artifacts channel: %s\n", facts.channel);
  if (facts.manifestType != "stable")
    Print("  - artifacts manifest type: %s\n", facts.manifestType);
  if (facts.updateAge != 0) {
    Print("  - artifacts snapshot: %s\n", facts.snapshot);
    std::printf("  - artifacts update age: %u\n", facts.updateAge);
  }
  // The actions are listed only when the policy as a whole did not succeed, and then only those
  // whose own status is not "success", each with its message.
  if (facts.appliedStatus != "success") {
    Print("  - policy\n");
    Print("    - actions:\n");
    for (const auto& [name, entry] : facts.actions) {
      if (entry.first == "success") continue;
      Print("      - %s: %s\n", name, entry.first);
      Print("        - %s\n", entry.second);
    }
  }
  std::fflush(stdout);
}

// Unlike the short form, this prints normal values as well and lists all actions, the successful
// ones included. Without a policy the artifacts and policy lines are left out, as there is nothing
// to fill them with.
void PrintFull(const StatusFacts& facts) {
  Print("- tarnvik-agent\n");
  if (facts.agentConnected) {
    Print("  - status: (HEALTHY) Connected\n");
    Print("  - info\n");
    std::printf("    - PID: %u\n", facts.agentPid);
  } else {
    Print("  - status: (FAILED) Not connected\n");
  }
  Print("- tarnvik-endpoint\n");
  Print("  - status: %s\n", EndpointStatusText(facts));
  PrintDegradedReasons(facts);
  Print("  - info\n");
  Print("    - version: %s\n", facts.version);
  Print("    - commit: %s\n", facts.commit);
  // The agent id is taken from the policy response, so it is shown only along with a policy.
  if (facts.hasPolicy) Print("    - id: %s\n", facts.agentId);
  Print("  - state\n");
  Print("    - host isolating: %s\n", YesNo(facts.isolation));
  Print("    - tamper protected: %s\n", YesNo(facts.tamperProtection));
  if (!facts.driverState.empty()) Print("    - driver: %s\n", facts.driverState);
  if (facts.hasPolicy) {
    Print("    - artifacts channel: %s\n", facts.channel);
    Print("    - artifacts manifest type: %s\n", facts.manifestType);
    Print("    - artifacts snapshot: %s\n", facts.snapshot);
    std::printf("    - artifacts update age: %u\n", facts.updateAge);
    Print("  - policy\n");
    Print("    - name: %s\n", facts.policyName);
    Print("    - id: %s\n", facts.appliedId);
    Print("    - revision: %s\n", facts.endpointPolicyVersion);
    Print("    - Agent policy revision: %s\n", facts.appliedVersion);
    Print("    - actions:\n");
    for (const auto& [name, entry] : facts.actions) {
      Print("      - %s: %s\n", name, entry.first);
      Print("        - %s\n", entry.second);
    }
  }
  // PrintFigures can return before its own flush, so the text so far is pushed out first.
  std::fflush(stdout);
  PrintFigures(facts);
}

// The document is built in full before anything is printed: a failed step gives a status and no
// output, so a reader of the JSON never gets half a document.
NimboStatus PrintJson(const StatusFacts& facts) {
  Quorvel::QuorvelMap agent;
  NimboStatus status = kStatusSuccess;
  // Keeps the first failure and lets the later steps run; the status is looked at once, before
  // printing. Each new setter should go through it, or its failure is lost.
  auto check = [&status](NimboStatus result) {
    if (status == kStatusSuccess) status = result;
  };
  if (facts.agentConnected) {
    check(agent.SetString("status", "(HEALTHY) Connected"));
    Quorvel::QuorvelMap info;
    check(info.SetU32("pid", facts.agentPid));
    check(agent.SetMapMoved("info", std::move(info)));
  } else {
    check(agent.SetString("status", "(FAILED) Not connected"));
  }
  Quorvel::QuorvelMap endpoint;
  check(endpoint.SetString("status", EndpointStatusText(facts)));
  Quorvel::QuorvelMap info;
  check(info.SetString("version", facts.version));
  check(info.SetString("commit", facts.commit));
  if (facts.hasPolicy) check(info.SetString("id", facts.agentId));
  check(endpoint.SetMapMoved("info", std::move(info)));
  Quorvel::QuorvelMap state;
  check(state.SetBool("host_isolating", facts.isolation));
  check(state.SetBool("tamper_protected", facts.tamperProtection));
  if (!facts.driverState.empty()) check(state.SetString("driver", facts.driverState));
  // Stays empty without a policy but is still added below, so the "policy" key is there in both
  // cases.
  Quorvel::QuorvelMap policy;
  if (facts.hasPolicy) {
    check(state.SetString("artifacts_channel", facts.channel));
    check(state.SetString("artifacts_manifest_type", facts.manifestType));
    check(state.SetString("artifacts_snapshot", facts.snapshot));
    check(state.SetU32("artifacts_update_age", facts.updateAge));
    check(policy.SetString("agent_policy_revision", facts.appliedVersion));
    check(policy.SetString("revision", facts.endpointPolicyVersion));
    check(policy.SetString("name", facts.policyName));
    check(policy.SetString("id", facts.appliedId));
    for (const auto& [name, entry] : facts.actions) {
      Quorvel::QuorvelMap action;
      check(action.SetString("name", name));
      check(action.SetString("status", entry.first));
      check(action.SetString("message", entry.second));
      check(policy.AppendMap("actions", action));
    }
  }
  check(endpoint.SetMapMoved("state", std::move(state)));
  check(endpoint.SetMapMoved("policy", std::move(policy)));
  // Pairs each output key with its section. Empty sections are skipped, so a missing key here
  // means that the service did not send those figures.
  for (const auto& [key, figures] :
       {std::pair<const char*, const Quorvel::QuorvelMap*>{"events", &facts.events},
        {"rules_engine", &facts.rulesEngine},
        {"memory_scan", &facts.memoryScan},
        {"malware", &facts.malware},
        {"output", &facts.output}}) {
    if (figures->IsEmpty()) continue;
    Quorvel::QuorvelMap copy;
    // The facts are const and SetMapMoved takes its map by move, so a copy is handed over.
    check(copy.CopyFrom(*figures));
    check(endpoint.SetMapMoved(key, std::move(copy)));
  }
  Quorvel::QuorvelMap document;
  check(document.SetMapMoved("tarnvik-agent", std::move(agent)));
  check(document.SetMapMoved("tarnvik-endpoint", std::move(endpoint)));
  if (status != kStatusSuccess) return status;
  Print("%s\n", document.ToJsonString());
  return kStatusSuccess;
}

}  // namespace

// An empty request gets the ordinary answer at once. A non-empty one goes to the QA handler if QA
// mode is on or comes on during the wait, and otherwise ends as an ordinary answer or as a QA
// timeout. The returned status can differ from success only through the QA handler.
NimboStatus HandleStatus(const std::string& request, std::string& reply) {
  TK_LOG(kLogDebug, "Handling status command");
  Quorvel::QuorvelMap document;
  (void)document.SetString("endpoint_version", Environment::GetVersion());
  (void)document.SetString("endpoint_commit", LocalCommands::BuildCommit());
  NimboStatus status = kStatusSuccess;
  bool ordinary = request.empty();
  if (!ordinary) {
    bool active = QA::Published().activated.load();
    if (!active) {
      Quorvel::QuorvelMap response;
      CopyPolicyResponse(response);
      // With no policy response yet, QA mode may still be switched on, so it is worth waiting for.
      // Once a response exists and the mode is off, the request is answered as an ordinary one
      // without delay.
      if (response.IsEmpty()) {
        active = WaitForQaMode();
        // Only a wait that really ran out is answered as a QA timeout. If a stop cut it short, no
        // flag is set and the ordinary answer is given.
        if (!active && !EndpointCore::StopObject().IsStopRequested()) {
          (void)document.SetBool("qa_response", true);
          (void)document.SetBool("cmd_action_timeout", true);
          (void)document.SetBool("policy_received", false);
        }
      }
    }
    if (active) {
      status = HandleQaCommand(request, document);
    } else if (!document.HasKey("qa_response")) {
      ordinary = true;
    }
  }
  if (ordinary) {
    const std::shared_ptr<LocalCommands::Features> features = LocalCommands::CurrentFeatures();
    (void)document.SetBool("agent_connected", features->AgentConnected());
    // Without the agent link no pid was ever recorded; the client shows
    // its "none" value then.
    if (uint32_t pid = 0; features->AgentPid(pid)) (void)document.SetU64("agent_pid", pid);
    (void)document.SetString("driver_state", Highreed::DriverStateText());
    Quorvel::QuorvelMap response;
    // An empty response is still added; ReadFacts then finds no applied policy and reports none.
    CopyPolicyResponse(response);
    (void)document.SetMapMoved("policy_response", std::move(response));
    // The queues' depth and every drop, per source and in the output.
    Quorvel::QuorvelMap events;
    // This section and those written the same way below are optional: if one cannot be written,
    // its key is left out and the rest of the status is still sent.
    if (Events::WriteSourceFacts(Events::PluginState(), events) == kStatusSuccess) {
      (void)document.SetMapMoved("events", std::move(events));
    }
    Quorvel::QuorvelMap engine;
    if (WriteRulesEngineFacts(engine) == kStatusSuccess) {
      (void)document.SetMapMoved("rules_engine", std::move(engine));
    }
    Quorvel::QuorvelMap memory;
    if (MemoryProtection::MemoryScan::WriteStatusFacts(memory) == kStatusSuccess) {
      (void)document.SetMapMoved("memory_scan", std::move(memory));
    }
    // Malware protection's decisions, with the diagnostic alerts its full
    // queue turned away.
    const FileScore::Figures figures = FileScore::GetFigures();
    Quorvel::QuorvelMap malware;
    (void)malware.SetU64("classified", figures.classified);
    (void)malware.SetU64("alerts", figures.productionAlerts);
    (void)malware.SetU64("diagnostic_alerts", figures.diagnosticAlerts);
    (void)malware.SetU64("diagnostic_queued", figures.diagnosticQueued);
    (void)malware.SetU64("diagnostic_refused", figures.diagnosticRefused);
    (void)malware.SetU64("queue_refused_full", figures.queueRefusedFull);
    (void)malware.SetU64("queue_waiting", figures.queueParked);
    (void)malware.SetU64("queue_waiting_dropped", figures.queueParkedDropped);
    (void)document.SetMapMoved("malware", std::move(malware));
    Quorvel::QuorvelMap output;
    // The page is refreshed only when the output figures could be written. A failure of the page
    // is traced and does not change the reply or its status.
    if (Comms::WriteOutputFacts(Comms::Context(), output) == kStatusSuccess) {
      (void)document.SetMapMoved("output", std::move(output));
      // The status page shows the figures this answer gives.
      const NimboStatus page = UX::RefreshStatusPageFigures();
      if (page != kStatusSuccess) TK_TRACE_CLEANUP(page);
    }
  }
  if (document.ToJson(reply) != kStatusSuccess) {
    TK_TRACE_CLEANUP(kStatusInvalidFormat);
    // Clearing makes sure that no partly written text is sent; the status returned below is not
    // changed by this failure.
    reply.clear();
  }
  return status;
}

// The body is a four-byte version number, lowest byte first, and the answer is the status alone;
// the reply stays empty.
NimboStatus HandleHealthCheck(const std::string& request, std::string& reply) {
  reply.clear();
  std::string body = request;
  // Makes the length exactly four, so the indexes below are valid for any request. A short body is
  // filled with zeros and a longer one is cut: an empty body reads as version 0 and is refused.
  body.resize(4, '\0');
  // Each byte goes through uint8_t first, because a signed char of 0x80 would otherwise widen to
  // 0xFFFFFF80 and spoil the upper bytes. The bytes 01 00 00 00 give 1, and 00 01 00 00 give 256.
  const uint32_t version = static_cast<uint8_t>(body[0]) |
                           (static_cast<uint32_t>(static_cast<uint8_t>(body[1])) << 8) |
                           (static_cast<uint32_t>(static_cast<uint8_t>(body[2])) << 16) |
                           (static_cast<uint32_t>(static_cast<uint8_t>(body[3])) << 24);
  if (version == kHealthCheckVersion) return kStatusSuccess;
  TK_LOG(kLogError, "Unknown version of health check command: %s", request.c_str());
  return kStatusInvalidVersion;
}

// Two results are kept apart: whether the message got through, and what the handler returned. The
// reply is parsed only when both are success. A non-empty qa_text is sent as the request body,
// which is what makes HandleStatus treat it as a QA request.
NimboStatus ShowStatus(int output_mode, const std::string& qa_text) {
  // Given a value up front because the failure message below prints it even when no answer
  // arrived.
  NimboStatus command_status = kStatusUndefinedError;
  std::string reply;
  const NimboStatus sent = ServiceCommsLib::SendCommand(
      ServiceCommsLib::GetPipeNameFilePath(),
      qa_text.empty() ? LocalCommands::kStatusTimeoutMs : LocalCommands::kQaStatusTimeoutMs,
      kCommandStatus, qa_text, command_status, reply);
  if (sent != kStatusSuccess) {
    Print("Failure sending Vodazere status message. Send status: %s. Command Status: %s\n",
          NimboStatusToString(sent), NimboStatusToString(command_status));
    return sent;
  }
  if (command_status != kStatusSuccess) {
    Print("Unknown error in retrieving endpoint status.\n");
    return command_status;
  }
  Quorvel::QuorvelMap document;
  if (document.FromJson(reply, 1) != kStatusSuccess) {
    Print("Unknown error in retrieving endpoint status.\n");
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  bool qa = false;
  // A QA reply is printed as it came, whatever the output mode, because its keys are not those
  // that ReadFacts looks for.
  if (document.GetBool("qa_response", qa) == kStatusSuccess && qa) {
    Print("%s\n", document.ToJsonString());
    return kStatusSuccess;
  }
  const StatusFacts facts = ReadFacts(document);
  // Mode 2 is JSON and 1 is the full text; any other value falls through to the short text. Only
  // the JSON form can still fail at this point.
  if (output_mode == 2) return PrintJson(facts);
  if (output_mode == 1) {
    PrintFull(facts);
  } else {
    PrintHuman(facts);
  }
  return kStatusSuccess;
}

NimboStatus SendHealthCheck() {
  NimboStatus command_status = kStatusUndefinedError;
  std::string reply;
  // The explicit length is needed: built from the literal alone, the string would end at the first
  // zero byte and hold one byte instead of four.
  const std::string body("\x01\x00\x00\x00", 4);
  const NimboStatus sent = ServiceCommsLib::SendCommand(
      ServiceCommsLib::GetPipeNameFilePath(), LocalCommands::kHealthCheckTimeoutMs,
      kCommandHealthCheck, body, command_status, reply);
  if (sent != kStatusSuccess) {
    Print("Failure sending HealthCheck message. Send status: %s. \n", NimboStatusToString(sent));
    TK_LOG(kLogError, "Failure sending HealthCheck message. Send status: %s. ",
           NimboStatusToString(sent));
    // Any failure to send becomes this one status, so the caller can tell an unreachable service
    // from one that answered with an error. The exact cause is in the printed line and the log.
    return kStatusUnreachable;
  }
  return command_status;
}

}  // namespace ServiceComms
