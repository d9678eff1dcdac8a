// The QA commands carried by the status command while QA mode is active:
// "policy_response" (wait for a policy to be received and applied) and
// "wake_mm" (bring the policy reload check forward).
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/logging/logging.h"
#include "core/time/time_lib.h"
#include "foundation/storage/vault_config.h"
#include "policy/apply/policy_apply.h"
#include "policy/apply/stored_policy.h"
#include "policy/policy_config.h"
#include "service/commands/local_commands.h"
#include "service/endpoint_core.h"
#include "winemu/base/clock.h"

namespace ServiceComms {
namespace {

// Answers JSON commands that arrive as the text of a status request: HandleQaCommand parses the
// text, picks a handler by "cmd" and fills the caller's reply map. The policy wait polls in
// stages, for the agent link, for a stored configuration newer than "since" and for a policy
// response newer still, all under one time limit. Waits sleep on the endpoint's stop object, so
// they block the calling thread but notice a shutdown between steps. A bad request or a run-out
// time limit is told in the reply while the returned status stays success.
constexpr uint32_t kQaStepMs = 500;
// How long "wake_mm" gives the reload check to take up its wake.
constexpr uint32_t kWakeGraceMs = 200;

using TimePoint = std::pair<int64_t, int64_t>;  // seconds, nanoseconds since 1970

// "YYYY-MM-DDThh:mm:ss.f...[Z]" (a fraction after a point is required); the
// epoch when the text is missing or not of that form.
TimePoint ParseFractionalTimestamp(const std::string& text) {
  // %n stores the number of characters read and does not add to the return value, so 6 means that
  // all six numbers were found. "2024-01-02T03:04:05.25Z" gives consumed 19, the index of the
  // point.
  int year, month, day, hour, minute, second, consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &consumed) != 6 ||
      static_cast<size_t>(consumed) >= text.size() || text[consumed] != '.') {
    return {0, 0};
  }
  size_t at = static_cast<size_t>(consumed) + 1;
  int64_t nanoseconds = 0;
  int digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (digits < 9) nanoseconds = nanoseconds * 10 + (text[at] - '0');
    ++digits;
    ++at;
  }
  if (digits == 0) return {0, 0};
  // Scales a short fraction to nanoseconds: "25" took two digits, so seven more factors of ten
  // make it 250000000. Digits past the ninth were skipped above and change nothing.
  for (int d = digits; d < 9; ++d) nanoseconds *= 10;
  if (at < text.size() && text[at] == 'Z') ++at;
  // Text left over, such as an offset "+02:00", makes the whole stamp invalid; only UTC is
  // accepted, which is how timegm reads the fields.
  if (at != text.size()) return {0, 0};
  tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return {static_cast<int64_t>(timegm(&parts)), nanoseconds};
}

uint64_t NowSeconds() {
  // File times count 100 ns ticks, so 10000000 of them make one second; the fraction is dropped.
  return (winemu::GetSystemTimeAsFileTime() - winemu::kFileTimeUnixEpoch) / 10000000;
}

std::string Text(const Quorvel::QuorvelMap& map, const char* key) {
  std::string value;
  (void)map.GetString(key, value);
  return value;
}

// One 500 ms sleep on the stop object; true when a stop was requested.
bool StepOrStop() {
  Mutex::WakeableWait& stop = EndpointCore::StopObject();
  // Checked before the sleep so that a stop already requested costs no step, and again after it
  // because the stop may have come meanwhile.
  if (stop.IsStopRequested()) return true;
  (void)stop.WaitMilliseconds(kQaStepMs);
  return stop.IsStopRequested();
}

struct StoredConfig {
  NimboStatus status = kStatusNotFound;
  Quorvel::QuorvelMap document;
  std::string timestampText;
  TimePoint time{0, 0};
};

void ReadStoredConfig(StoredConfig& out) {
  // The caller reuses one StoredConfig for repeated reads; starting from an empty map keeps keys
  // of an earlier read out of this one.
  out.document = Quorvel::QuorvelMap();
  out.status = VaultConfig::LoadEndpointConfig(out.document, out.timestampText);
  out.time =
      out.status == kStatusSuccess ? ParseFractionalTimestamp(out.timestampText) : TimePoint{0, 0};
}

}  // namespace

// The "qa_response" flag is set before anything can fail, because ShowStatus uses it to print the
// reply as raw JSON instead of reading status facts from it.
NimboStatus HandleQaCommand(std::string request, Quorvel::QuorvelMap& reply) {
  TK_LOG(kLogInfo, "QA: %s", request.c_str());
  (void)reply.SetBool("qa_response", true);
  Quorvel::QuorvelMap command;
  if (command.FromJson(request, 1) != kStatusSuccess) {
    (void)reply.SetString("error", "Failed to parse input data");
    return kStatusSuccess;
  }
  const std::string cmd = Text(command, "cmd");
  if (cmd == "policy_response") {
    const NimboStatus status = QaWaitForPolicyResponse(command, reply);
    if (status == kStatusShuttingDown) (void)reply.SetString("error", "shutting down");
    return status;
  }
  if (cmd == "wake_mm") {
    // The reload check gets a moment to take up the wake; the reply says
    // when it last ran, which is this wake's turn once it took it.
    StoredPolicy& stored = PolicyConfig::GetInstance().stored();
    stored.WakeReloadThread();
    Mutex::WakeableWait& stop = EndpointCore::StopObject();
    if (!stop.IsStopRequested()) (void)stop.WaitMilliseconds(kWakeGraceMs);
    (void)reply.SetString("last_wake", TimeLib::FileTimeValueToIsoText(stored.LastReloadWake()));
    return kStatusSuccess;
  }
  (void)reply.SetString("error", "Unknown cmd: " + cmd);
  return kStatusSuccess;
}

// "cmd_action_timeout" is set to true early and cleared only at the very end, so each earlier
// return after that reports an unfinished action. A missing "since" counts as the epoch.
NimboStatus QaWaitForPolicyResponse(const Quorvel::QuorvelMap& request,
                                    Quorvel::QuorvelMap& reply) {
  const std::string since_text = Text(request, "since");
  const TimePoint since = ParseFractionalTimestamp(since_text);
  std::string timeout_text = Text(request, "timeout");
  if (timeout_text.empty()) timeout_text = "0";
  // Text that is not a number gives 0, and a limit of 0 or less is timed out from the start. Each
  // stage still looks once before it gives up.
  const int64_t timeout = std::strtoll(timeout_text.c_str(), nullptr, 10);
  const bool wait_for_agent = Text(request, "wait_for_agent") == "true";
  const bool wait_for_policy = Text(request, "wait_for_policy") == "true";
  const bool debug = Text(request, "debug") == "true";
  const std::string magic = Text(request, "magic");
  const uint64_t start = NowSeconds();
  auto timed_out = [&] {
    // Whole seconds with a strict comparison: with a timeout of 10 and a start at 100, second 110
    // is still in time and 111 is not. Testing for 0 or less first keeps a negative value from
    // becoming a huge unsigned one.
    return timeout <= 0 || NowSeconds() - start > static_cast<uint64_t>(timeout);
  };
  // Holding the shared pointer keeps this object alive through a wait of many steps.
  const std::shared_ptr<LocalCommands::Features> features = LocalCommands::CurrentFeatures();
  auto connected = [&] { return features->AgentConnected(); };

  NimboStatus status = kStatusSuccess;
  auto finish = [&](NimboStatus result) {
    TK_LOG(kLogInfo, "QA: %s : timeout %d, status: %s", magic.c_str(), timed_out() ? 1 : 0,
           NimboStatusToString(result));
    if (result == kStatusShuttingDown) TK_TRACE_CLEANUP(result);
    return result;
  };

  (void)reply.SetBool("cmd_action_timeout", true);
  bool agent = connected();
  while (wait_for_agent && !agent && !timed_out()) {
    if (StepOrStop()) return finish(kStatusShuttingDown);
    agent = connected();
  }
  (void)reply.SetBool("agent_connected", agent);
  if (wait_for_agent && !agent && timed_out()) {
    (void)reply.SetString("error", "agent not connected");
    return finish(status);
  }
  if (uint32_t pid = 0; features->AgentPid(pid)) (void)reply.SetU64("agent_pid", pid);

  StoredConfig config;
  if (wait_for_policy) {
    for (;;) {
      ReadStoredConfig(config);
      if (config.status == kStatusSuccess && config.time > since) break;
      // Tested after the read, so a newer configuration is accepted even when the time is already
      // up.
      if (timed_out()) {
        (void)reply.SetBool("policy_received", false);
        if (config.status != kStatusSuccess) {
          (void)reply.SetString("error", std::string("Failed to read config from vault: ") +
                                             NimboStatusToString(config.status));
        }
        return finish(status);
      }
      if (StepOrStop()) return finish(kStatusShuttingDown);
    }
  }

  Quorvel::QuorvelMap response;
  double duration_ms = 0;
  uint64_t reload_count = 0;
  TimePoint reference = since;
  bool matched = false;
  std::string response_stamp;
  for (;;) {
    // With "wait_for_policy" the configuration accepted above stays fixed, as the response is
    // matched against its revisions. Otherwise it is read anew each turn.
    if (!wait_for_policy) ReadStoredConfig(config);
    response = Quorvel::QuorvelMap();
    PolicyConfig::GetInstance().apply().GetLastPolicyDocumentInfo(response, duration_ms,
                                                                  reload_count);
    response_stamp = Text(response, "@timestamp");
    const TimePoint response_time = ParseFractionalTimestamp(response_stamp);
    // Taken once per turn so that the tests below agree; the last turn still judges the response
    // it has just fetched.
    const bool expired = timed_out();
    if (config.status != kStatusSuccess && !expired) {
      if (StepOrStop()) return finish(kStatusShuttingDown);
      continue;
    }
    // A response must be later than both times. With since 12:00:00 and a configuration of
    // 12:00:05, one stamped 12:00:03 is too old; with a configuration of 11:59:00, the same
    // response counts as a reapply.
    reference = config.status == kStatusSuccess && config.time > since ? config.time : since;
    if (debug) {
      TK_LOG(kLogDebug, "Policy response: %s, config: %s, since: %s, timeout: %s",
             response_stamp.c_str(), config.timestampText.c_str(), since_text.c_str(),
             expired ? "true" : "false");
    }
    if (response_time > reference || expired) {
      if (!wait_for_policy) {
        // Also reached on expiry with an old response; the time comparison after the loop then
        // turns it into an error.
        matched = true;
        break;
      }
      std::string revision, input_revision, applied_version, endpoint_version;
      (void)config.document.GetString("revision", revision);
      (void)config.document.GetStringByPath("inputs[0].revision", input_revision);
      (void)response.GetStringByPath("Vodazere.policy.applied.version", applied_version);
      (void)response.GetStringByPath("Vodazere.policy.applied.endpoint_policy_version",
                                     endpoint_version);
      if (revision == applied_version && input_revision == endpoint_version) {
        matched = true;
        break;
      }
      // A newer response for another revision is not the end: the loop goes on until the matching
      // one comes or the time is up.
      if (expired) break;
    }
    if (StepOrStop()) return finish(kStatusShuttingDown);
  }

  // Reached only without "wait_for_policy", when the time ran out before the vault could be read.
  if (config.status != kStatusSuccess) {
    (void)reply.SetBool("policy_received", false);
    (void)reply.SetString("error", std::string("Failed to read config from vault: ") +
                                       NimboStatusToString(config.status));
    return finish(status);
  }
  const bool received = config.time > since;
  (void)reply.SetBool("policy_received", received);
  // The document is moved into the reply here, so the code below uses only the configuration's
  // time.
  if (!config.document.IsEmpty()) {
    (void)config.document.SetString("@timestamp", config.timestampText);
    (void)reply.SetMapMoved("policy", std::move(config.document));
  }
  const TimePoint response_time = ParseFractionalTimestamp(response_stamp);
  if (response_stamp.empty() || !(response_time > reference) || !matched) {
    std::string error;
    if (!matched) {
      error =
          "endpoint did not emit a policy response matching applied config revision before "
          "timeout";
    } else if (!received) {
      error = "endpoint did not receive a new policy nor reapply current policy before timeout";
    } else {
      const uint64_t now = NowSeconds();
      // Counts from the configuration's own stamp: stored at second 1000 and now 1042 gives 42. A
      // stamp ahead of the clock gives 0 instead of wrapping round.
      const uint64_t from = static_cast<uint64_t>(config.time.first);
      char text[128];
      std::snprintf(text, sizeof(text),
                    "endpoint spent %llu seconds applying policy before timeout",
                    static_cast<unsigned long long>(now > from ? now - from : 0));
      error = text;
    }
    (void)reply.SetString("error", error);
    return finish(status);
  }
  (void)reply.SetU64("policy_application_duration_ms", static_cast<uint64_t>(duration_ms));
  (void)reply.SetMapMoved("policy_response", std::move(response));
  (void)reply.SetU64("policy_reload_count", reload_count);
  (void)reply.SetBool("cmd_action_timeout", false);
  return finish(status);
}

}  // namespace ServiceComms
