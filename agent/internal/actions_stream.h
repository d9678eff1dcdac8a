// The actions stream of the agent link and the intake of response actions.
// "actionsAPIThread" holds the "/proto.TarnvikAgent/Actions" call open:
// it announces every new call with an "init" response, answers the agent's
// diagnostics requests itself and hands every other request to the intake,
// which proves the action was signed with the verification key and is
// addressed to this endpoint, hands it to its handler by command name and
// acknowledges it exactly once ({"ack": true}, or the error form with the
// reason). The outcome of an action is reported later by its handler in an
// action response document, not here.
//
// Handlers register themselves by command (RegisterActionHandler, in
// agent/action_handlers.h) when their feature is built; a command without a
// handler is answered as an unexpected action.
//
// Callers: the connection manager (thread routine) and the tests of this
// folder.
// Thread-safety: requests are handled one at a time on "actionsAPIThread";
// the handler table has its own SRW lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/action_handlers.h"
#include "agent/internal/link_state.h"
#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace AgentComms {

class ActionsStream final : public StreamContext {
 public:
  using Stream = grpc::ClientReaderWriter<proto::ActionResponse, proto::ActionRequest>;
  ~ActionsStream() override;
  std::unique_ptr<Stream> stream;
};

// The routine of "actionsAPIThread": kStatusInvalidParameter without a context or stub, else 0.
NimboStatus ActionsThreadMain(WorkerContext* worker);

// Writes one ActionResponse; a failure is logged ("Failed to write
// ActionResponse.") and not returned.
void WriteActionResponse(const std::string& token, const std::string& id, const std::string& result,
                         int status, ActionsStream* stream);
// {"ack": true, "error": "<text as a JSON string>"}
std::string MakeErrorAck(const std::string& error);
// The success body, {"ack": true}.
inline constexpr char kSuccessAck[] = "{\"ack\": true}";

void HandleDiagnosticsAction(const std::string& token, const std::string& request_id,
                             ActionsStream* stream, bool include_cpu);
// Verifies, hands on and acknowledges one CUSTOM request.
void DispatchAction(const std::string& token, const proto::ActionRequest& request,
                    ActionsStream* stream);
// The proof of one action: its signature, its addressee and the signed
// values that replace disagreeing plaintext ones.
[[nodiscard]] NimboStatus VerifyAction(const std::string& params, Quorvel::QuorvelMap& document,
                                       std::string& action_id, std::string& command,
                                       std::string& comment, bool& signature_failed);

// Tests only: how many one-second waits the agent id read may take (30).
void SetAgentIdAttemptsForTesting(uint32_t attempts);

}  // namespace AgentComms
