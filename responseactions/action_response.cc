// Building, sending and holding action response documents.
#include "responseactions/action_response.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/logging/logging.h"
#include "policy/interfaces/document_builders.h"
#include "policy/interfaces/policy_outputs.h"
#include "responseactions/feature_state.h"
#include "rules/common_schema/agent_state.h"
#include "rules/common_schema/common_schema_fields.h"
#include "winemu/base/clock.h"

namespace ResponseActionsCommon {
namespace {

constexpr uint32_t kAgentIdWaitMs = 1000;
// Responses waiting for the agent id; the oldest goes when one more comes.
constexpr size_t kMaxHeldResponses = 1000;

std::atomic<uint32_t> g_agent_id_attempts{30};

struct Held {
  std::string actionId;
  Quorvel::QuorvelMap document;
};

struct HeldResponses {
  std::mutex lock;
  std::deque<std::unique_ptr<Held>> documents;  // under lock, oldest first
  std::atomic<size_t> count{0};
  uint64_t dropped = 0;  // under lock
};

HeldResponses& Holding() {
  static auto* held = new HeldResponses();
  return *held;
}

int64_t NowSeconds() {
  return static_cast<int64_t>((winemu::GetSystemTimeAsFileTime() - winemu::kFileTimeUnixEpoch) /
                              10000000ull);
}

void Hold(const std::string& action_id, Quorvel::QuorvelMap&& document) {
  HeldResponses& held = Holding();
  std::lock_guard<std::mutex> hold(held.lock);
  if (held.documents.size() >= kMaxHeldResponses) {
    TK_LOG(kLogError, "Dropping the held action response for %s: too many wait for the agent id",
           held.documents.front()->actionId.c_str());
    held.documents.pop_front();
    ++held.dropped;
  }
  auto entry = std::make_unique<Held>();
  entry->actionId = action_id;
  entry->document = std::move(document);
  held.documents.push_back(std::move(entry));
  held.count.store(held.documents.size());
  TK_LOG(kLogWarning, "Holding the action response for %s until the agent id is known",
         action_id.c_str());
}

}  // namespace

NimboStatus BuildActionResponse(Quorvel::QuorvelMap& out, Quorvel::QuorvelMap& content,
                                const std::string& action_id, int64_t started_at,
                                int64_t completed_at, std::string command, std::string comment,
                                std::string error_message) {
  Quorvel::QuorvelMap root;
  (void)Timestamp::SetTimeField(root, completed_at, 0, "@timestamp");
  Quorvel::QuorvelMap actions;
  (void)actions.SetString("action_id", action_id);
  (void)Timestamp::SetTimeField(actions, started_at, 0, "started_at");
  (void)Timestamp::SetTimeField(actions, completed_at, 0, "completed_at");
  (void)actions.SetString("input_type", "endpoint");
  Quorvel::QuorvelMap output;
  (void)output.SetString("type", "json");
  (void)output.SetMap("content", content);
  (void)content.Clear();
  Quorvel::QuorvelMap data;
  (void)data.SetMap("output", output);
  (void)data.SetString("command", command);
  (void)data.SetString("comment", comment);
  (void)actions.SetMap("data", data);
  (void)root.SetMap("EndpointActions", actions);
  if (!error_message.empty()) {
    Quorvel::QuorvelMap error;
    (void)error.SetString("message", error_message);
    (void)root.SetMap("error", error);
  }

  // The agent id comes with the first policy; a response waits for it a
  // while, and the feature's stop cuts the wait short.
  std::string agent_id = Agent::GetAgentId();
  const uint32_t attempts = g_agent_id_attempts.load();
  for (uint32_t attempt = 0; attempt < attempts && agent_id.empty(); ++attempt) {
    if (ResponseActions::IsStopping()) break;
    (void)ResponseActions::State().wake->WaitMilliseconds(kAgentIdWaitMs);
    agent_id = Agent::GetAgentId();
  }

  std::string type, dataset, name_space;
  Agent::GetDataStream(Orx::kDocActionResponse, type, dataset, name_space);
  if (type.empty() || dataset.empty() || name_space.empty()) {
    TK_LOG(kLogError, "Invalid response action data stream: %s-%s-%s", type.c_str(),
           dataset.c_str(), name_space.c_str());
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  Quorvel::QuorvelMap stream;
  (void)stream.SetString("type", type);
  (void)stream.SetString("dataset", dataset);
  (void)stream.SetString("namespace", name_space);
  (void)root.SetMap("data_stream", stream);

  NimboStatus result = kStatusSuccess;
  if (agent_id.empty()) {
    TK_LOG(kLogError, "Agent ID unknown");
    result = kStatusRequestedFeatureIsNotConfigured;
  } else {
    (void)Agent::AddAgentId(root);
  }
  (void)out.Clear();
  (void)out.Merge(root);
  return result;
}

void SendActionResponse(const std::string& command, const std::string& comment,
                        const std::string& action_id, const int64_t& started_at,
                        Quorvel::QuorvelMap& content, const std::string& error_message) {
  const int64_t completed_at = NowSeconds();
  Quorvel::QuorvelMap document;
  const NimboStatus status = BuildActionResponse(document, content, action_id, started_at,
                                                 completed_at, command, comment, error_message);
  if (status == kStatusRequestedFeatureIsNotConfigured) {
    // Sent with an empty agent id it would be lost to the management
    // server: it is sent once the id is known.
    Hold(action_id, std::move(document));
    // A worker sends it at a pass: one is started when none runs (the
    // upload kind's, whose one thread serves no other list).
    ResponseActions::WakeKind(ResponseActions::Kind::kUpload);
    return;
  }
  if (status != kStatusSuccess) {
    TK_LOG(kLogError,
           "Failed to create action response for %s, this will cause the action to remain pending",
           action_id.c_str());
    return;
  }
  (void)Comms::SendDocument(document, 0);
}

size_t SendHeldResponses() {
  HeldResponses& held = Holding();
  if (held.count.load() == 0 || Agent::GetAgentId().empty()) return 0;
  std::deque<std::unique_ptr<Held>> ready;
  {
    std::lock_guard<std::mutex> hold(held.lock);
    ready.swap(held.documents);
    held.count.store(0);
  }
  for (const auto& entry : ready) {
    (void)Agent::AddAgentId(entry->document);
    (void)Comms::SendDocument(entry->document, 0);
    TK_LOG(kLogInfo, "Sent the held action response for %s", entry->actionId.c_str());
  }
  return ready.size();
}

size_t HeldResponseCount() { return Holding().count.load(); }

void SetAgentIdAttemptsForTesting(uint32_t attempts) { g_agent_id_attempts.store(attempts); }

void ClearHeldResponsesForTesting() {
  HeldResponses& held = Holding();
  std::lock_guard<std::mutex> hold(held.lock);
  held.documents.clear();
  held.count.store(0);
  held.dropped = 0;
}

}  // namespace ResponseActionsCommon
