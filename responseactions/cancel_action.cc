// The cancel action and the registry of actions canceled before they came.
#include "responseactions/cancel_action.h"

#include <memory>
#include <set>

#include "agent/action_handlers.h"
#include "core/logging/logging.h"
#include "responseactions/action_kind.h"
#include "responseactions/action_response.h"
#include "responseactions/feature_state.h"
#include "winemu/base/clock.h"

namespace ResponseActions::Cancel {
namespace {

constexpr char kCommand[] = "cancel";

struct Parameters {
  std::string targetId;
  bool force = false;
};

bool IsCancelable(const std::string& command) {
  static const std::set<std::string> kCancelable = {
      "isolate",         "unisolate", "release", "running-processes", "kill-process",
      "suspend-process", "get-file",  "upload",  "execute",           "scan",
      "memory-dump",     "runscript"};
  return kCancelable.count(command) != 0;
}

const char* CodeFor(NimboStatus status) {
  switch (status) {
    case kStatusCanceled:
      return "ra_cancel_success_done";
    case kStatusForceCanceled:
      return "ra_cancel_success_forced";
    case kStatusCanceling:
      return "ra_cancel_success_canceling";
    case kStatusNotFound:
      return "ra_cancel_error_not-found";
    default:
      return "ra_cancel_error_failure";
  }
}

}  // namespace

NimboStatus ParseAction(const Quorvel::QuorvelMap& document, const std::string& command,
                        std::string& target_id, bool& force) {
  if (command != kCommand) return TK_FAIL(kStatusInvalidInput);
  if (!document.HasKey("parameters")) return TK_FAIL(kStatusNotFound);
  Quorvel::QuorvelMap parameters;
  if (document.GetMap("parameters", parameters) != kStatusSuccess) {
    return TK_FAIL(kStatusInvalidType);
  }
  TK_RETURN_IF_ERROR(parameters.GetString("id", target_id));
  if (target_id.empty()) return TK_FAIL(kStatusInvalidInput);
  force = false;
  bool value = false;
  if (parameters.HasKey("force") && parameters.GetBool("force", value) == kStatusSuccess) {
    force = value;
  }
  return kStatusSuccess;
}

void HandleAction(const std::string& command, const std::string& comment,
                  const std::string& action_id, int64_t received_at, const std::string& target_id,
                  bool force) {
  const NimboStatus status = CancelAction(target_id, force, action_id);
  std::string error_message;
  if (status == kStatusNotFound) {
    if (!target_id.empty()) {
      (void)State().actionRetry.Put(target_id,
                                    CanceledAction{action_id, NowSeconds() + kRegistrySeconds});
    }
    error_message = "Action to cancel was not found";
  }
  Quorvel::QuorvelMap content;
  (void)content.SetString("code", CodeFor(status));
  ResponseActionsCommon::SendActionResponse(command, comment, action_id, received_at, content,
                                            error_message);
}

bool IsActionAlreadyCanceled(const std::string& command, const std::string& action_id) {
  CanceledActions& registry = State().actionRetry;
  for (const std::string& key : registry.ExpiredKeys(NowSeconds())) registry.Erase(key);
  if (action_id.empty() || !IsCancelable(command)) return false;
  CanceledAction entry;
  return registry.Get(action_id, entry) == kStatusSuccess;
}

void RespondAlreadyCanceled(const std::string& command, const std::string& comment,
                            const std::string& action_id, int64_t received_at) {
  CanceledActions& registry = State().actionRetry;
  CanceledAction entry;
  if (registry.Get(action_id, entry) == kStatusSuccess) registry.Erase(action_id);
  Quorvel::QuorvelMap content;
  (void)content.SetString("code", "ra_" + command + "_error_canceled");
  (void)content.SetString("canceled_id", entry.cancelId);
  (void)content.SetString("canceled_by", "action");
  ResponseActionsCommon::SendActionResponse(command, comment, action_id, received_at, content,
                                            "Action was already canceled before it could be "
                                            "processed");
}

namespace {

// The handler of "cancel": answered at once, never queued.
class CancelHandler final : public ResponseActions::TypedActionHandler<Parameters> {
 public:
  bool Queues() const override { return false; }

 protected:
  NimboStatus ParseInto(const ResponseActions::ActionRequest& request,
                        Parameters& parsed) override {
    TK_RETURN_IF_ERROR(
        ParseAction(request.document, request.command, parsed.targetId, parsed.force));
    return kStatusSuccess;
  }
  void StartWith(const ResponseActions::ActionRequest& request, const Parameters& parsed) override {
    HandleAction(request.command, request.comment, request.actionId, request.receivedAt,
                 parsed.targetId, parsed.force);
  }
};

// The agent link's cancel walk over the canceled-actions registry.
class RegistryCancelCheck final : public AgentComms::CancelCheck {
 public:
  bool IsCanceled(const std::string& command, const std::string& action_id) override {
    return IsActionAlreadyCanceled(command, action_id);
  }
  void RespondCanceled(const ResponseActions::ActionRequest& request) override {
    RespondAlreadyCanceled(request.command, request.comment, request.actionId, request.receivedAt);
  }
};

}  // namespace

void InstallCancelAction() {
  AgentComms::RegisterActionHandler(kCommand, std::make_shared<CancelHandler>());
  (void)AgentComms::SetCancelCheck(std::make_shared<RegistryCancelCheck>());
}

void UninstallCancelAction() {
  AgentComms::UnregisterActionHandler(kCommand);
  (void)AgentComms::SetCancelCheck(nullptr);
}

}  // namespace ResponseActions::Cancel
