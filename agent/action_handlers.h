// The response actions as their handlers see the agent link: what a
// feature registers for a command (a parse and a start), what it receives
// (the verified action), the cancel walk's hooks and the diagnostics
// collector. The actions stream ("actionsAPIThread") proves each action was
// signed with the verification key and is addressed to this endpoint, then
// hands it to the handler of its command; a command without a handler is
// answered as an unexpected action. The outcome of an action is reported
// later by its handler in an action response document. Names no type of
// gRPC or of the agent protocol.
//
// Callers: the features that carry out response actions, the cancel check
// and the diagnostics collector, when their feature is built.
// Thread-safety: handlers are called one request at a time on
// "actionsAPIThread"; the handler table has its own SRW lock and the hooks
// their own mutexes, so registration may happen on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace ResponseActions {

// A verified response action as its handler receives it.
struct ActionRequest {
  Quorvel::QuorvelMap document;  // the signed "data" object's entries
  std::string command;
  std::string comment;
  std::string actionId;
  int64_t receivedAt = 0;  // seconds since 1970
};

// One kind's pair: parse the action into the handler's own parameters
// (held by the returned object), then start it with them. The intake owns
// the parameters until start returns.
struct ActionHandler {
  std::function<NimboStatus(const ActionRequest& request, std::shared_ptr<void>& parameters)> parse;
  std::function<void(const ActionRequest& request, std::shared_ptr<void> parameters)> start;
  // True: logged as saved (queued); false: processed.
  bool queues = false;
};

// The pair of a kind whose parameters are one record of type P: `parse`
// fills a fresh record from the action (its status is the parse's; the
// record is kept only on success), `start` gets the record the parse filled.
template <typename P>
ActionHandler TypedActionHandler(std::function<NimboStatus(const ActionRequest&, P&)> parse,
                                 std::function<void(const ActionRequest&, const P&)> start,
                                 bool queues) {
  ActionHandler handler;
  handler.queues = queues;
  handler.parse = [parse = std::move(parse)](const ActionRequest& request,
                                             std::shared_ptr<void>& parameters) {
    auto parsed = std::make_shared<P>();
    const NimboStatus status = parse(request, *parsed);
    if (status == kStatusSuccess) parameters = std::move(parsed);
    return status;
  };
  handler.start = [start = std::move(start)](const ActionRequest& request,
                                             std::shared_ptr<void> parameters) {
    if (const auto* parsed = static_cast<const P*>(parameters.get())) start(request, *parsed);
  };
  return handler;
}

}  // namespace ResponseActions

namespace AgentComms {

void RegisterActionHandler(const std::string& command, ResponseActions::ActionHandler handler);
void UnregisterActionHandler(const std::string& command);
// Runs the registered pair of the action's command: its parse, and after a
// successful parse its start. kStatusNotSupported when no whole pair is
// registered; else the parse's status. `queues` tells the handler's kind.
NimboStatus StartRegisteredAction(const ResponseActions::ActionRequest& action, bool& queues);

// The cancel walk's question and answer: whether a cancel named the action
// lately, and the response of one that was. Not installed: never canceled.
using AlreadyCanceledHook =
    std::function<bool(const std::string& command, const std::string& action_id)>;
using RespondCanceledHook = std::function<void(const ResponseActions::ActionRequest& request)>;
void SetCancelHooks(AlreadyCanceledHook is_canceled, RespondCanceledHook respond);

// One diagnostic file for the agent.
struct DiagnosticFile {
  std::string name;
  std::string description;
  std::string contentType;
  std::string content;
};
using CollectDiagnosticsHook =
    std::function<NimboStatus(std::vector<DiagnosticFile>& files, bool include_cpu)>;
// Not installed: nothing is collected.
void SetDiagnosticsCollector(CollectDiagnosticsHook collect);

}  // namespace AgentComms
