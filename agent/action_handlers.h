// The response actions as their handlers see the agent link: what a
// feature registers for a command (a handler: parse, then start), what it
// receives (the verified action), the cancel walk's check and the
// diagnostics collector. The actions stream ("actionsAPIThread") proves each
// action was signed with the verification key and is addressed to this
// endpoint, then hands it to the handler of its command; a command without
// a handler is answered as an unexpected action. The outcome of an action is
// reported later by its handler in an action response document. Names no
// type of gRPC or of the agent protocol.
//
// Callers: the features that carry out response actions, the cancel check
// and the diagnostics collector, when their feature is built.
// Thread-safety: handlers are called one request at a time on
// "actionsAPIThread"; the handler table has its own SRW lock, the cancel
// check and the collector their own mutexes, so registration may happen on
// any thread.
#pragma once

#include <cstdint>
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

// What a feature registers for a command, implemented by each kind: parse
// the action into the handler's own parameters (held by the returned
// object), then start it with them. The intake owns the parameters until
// Start returns. Called on "actionsAPIThread" without any lock of the intake.
class ActionHandler {
 public:
  virtual ~ActionHandler() = default;
  // True: logged as saved (queued); false: processed.
  virtual bool Queues() const = 0;
  // The parse's status; the parameters are kept only on success.
  virtual NimboStatus Parse(const ActionRequest& request, std::shared_ptr<void>& parameters) = 0;
  // Starts the action the parse accepted, with what it filled.
  virtual void Start(const ActionRequest& request, std::shared_ptr<void> parameters) = 0;
};

// The handler of a kind whose parameters are one record of type P:
// ParseInto fills a fresh record from the action (its status is the
// parse's; the record is kept only on success), StartWith gets the record
// the parse filled.
template <typename P>
class TypedActionHandler : public ActionHandler {
 public:
  NimboStatus Parse(const ActionRequest& request, std::shared_ptr<void>& parameters) final {
    auto parsed = std::make_shared<P>();
    const NimboStatus status = ParseInto(request, *parsed);
    if (status == kStatusSuccess) parameters = std::move(parsed);
    return status;
  }
  void Start(const ActionRequest& request, std::shared_ptr<void> parameters) final {
    if (const auto* parsed = static_cast<const P*>(parameters.get())) StartWith(request, *parsed);
  }

 protected:
  virtual NimboStatus ParseInto(const ActionRequest& request, P& parsed) = 0;
  virtual void StartWith(const ActionRequest& request, const P& parsed) = 0;
};

}  // namespace ResponseActions

namespace AgentComms {

// Registers (replaces) the command's handler; a null handler leaves the
// command without one.
void RegisterActionHandler(const std::string& command,
                           std::shared_ptr<ResponseActions::ActionHandler> handler);
void UnregisterActionHandler(const std::string& command);
// Runs the registered handler of the action's command: its parse, and after
// a successful parse its start. kStatusNotSupported when no handler is
// registered; else the parse's status. `queues` tells the handler's kind.
NimboStatus StartRegisteredAction(const ResponseActions::ActionRequest& action, bool& queues);

// The cancel walk's question and answer, implemented once by the response
// actions' cancel: whether a cancel named the action lately, and the
// response of one that was. Called on "actionsAPIThread" without any lock of
// the intake.
class CancelCheck {
 public:
  virtual ~CancelCheck() = default;
  virtual bool IsCanceled(const std::string& command, const std::string& action_id) = 0;
  virtual void RespondCanceled(const ResponseActions::ActionRequest& request) = 0;
};
// Installs (or, with null, removes) the check; returns the previous one.
// Not installed: never canceled.
std::shared_ptr<CancelCheck> SetCancelCheck(std::shared_ptr<CancelCheck> check);

// One diagnostic file for the agent.
struct DiagnosticFile {
  std::string name;
  std::string description;
  std::string contentType;
  std::string content;
};
// What answers the agent's diagnostics request, implemented once by the
// program. Called on "actionsAPIThread" without any lock of the link.
class DiagnosticsCollector {
 public:
  virtual ~DiagnosticsCollector() = default;
  // Fills `files` with one bundle (the CPU profile too when asked).
  virtual NimboStatus Collect(std::vector<DiagnosticFile>& files, bool include_cpu) = 0;
};
// Installs (or, with null, removes) the collector; returns the previous
// one. Not installed: nothing is collected.
std::shared_ptr<DiagnosticsCollector> SetDiagnosticsCollector(
    std::shared_ptr<DiagnosticsCollector> collector);

}  // namespace AgentComms
