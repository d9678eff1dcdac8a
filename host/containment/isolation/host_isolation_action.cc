/*
 * Turns an isolate or release command into a decision on disk and then into an answer. The handler
 * passes the parameters to Receive, which writes the decision file, and goes on to Complete only
 * when that succeeded; Complete reapplies the stored policy and reads the outcome from the
 * response document. The order matters: the reapplication can only pick up a decision that is
 * already in the file. A failure at either step is answered through the same sender, a pointer
 * that Install sets and Uninstall clears.
 */
#include "host/containment/isolation/host_isolation_action.h"

#include <atomic>
#include <cstring>

#include "agent/action_handlers.h"
#include "core/logging/logging.h"
#include "platform/files/file.h"
#include "platform/install_layout.h"
#include "policy/apply/stored_policy.h"
#include "policy/policy_config.h"

namespace HostIsolationResponseAction {
namespace {

// Receive compares against its own literals, so a name added here needs a branch there too;
// without one the command is answered with the error code.
constexpr const char* kCommands[] = {"isolate", "unisolate", "release"};
// Dotted path into the document that ReapplyPolicy fills. Complete accepts only "success" there,
// so "unsupported" counts as failed just like "failure".
constexpr char kStatusPath[] =
    "Vodazere.policy.applied.response.configurations.host_isolation.status";

// Each use loads the pointer once into a local or a parameter, so a clear by Uninstall between the
// null check and the call cannot lead to a null call.
std::atomic<ResponseSender> g_sender{nullptr};

struct Parameters {
  Quorvel::QuorvelMap parameters;
};

// The zeroing has to come before Clear, after which the size no longer covers the old bytes.
void WipeAndClear(Buffer& buffer) {
  if (buffer.Size() > 0) std::memset(buffer.Data(), 0, buffer.Size());
  buffer.Clear();
}

}  // namespace

// Fills the maps from the inside out. An empty list writes no "allow_processes" key at all,
// because AppendString never runs.
NimboStatus BuildActionsDocument(Buffer& out, bool enabled,
                                 const std::vector<std::string>& allow_processes) {
  Quorvel::QuorvelMap isolation, windows, top;
  for (const std::string& name : allow_processes) {
    TK_RETURN_IF_ERROR(isolation.AppendString("allow_processes", name));
  }
  TK_RETURN_IF_ERROR(isolation.SetBool("enabled", enabled));
  TK_RETURN_IF_ERROR(windows.SetMap("host_isolation", isolation));
  TK_RETURN_IF_ERROR(top.SetMap("windows", windows));
  // An error above returns before this point and leaves the caller's buffer as it was.
  out.Clear();
  return top.ToJsonBuffer(out);
}

NimboStatus Receive(const Quorvel::QuorvelMap& parameters, const std::string& command) {
  bool enabled = false;
  if (command == "isolate") {
    enabled = true;
  } else if (command == "unisolate" || command == "release") {
    enabled = false;
  } else {
    // The comparison is case-sensitive, so "Isolate" ends here, before the file is touched, and
    // the previous decision stays in force.
    TK_LOG(kLogError, "Received unexpected command [%s], ignoring it", command.c_str());
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  std::vector<std::string> allow;
  Quorvel::QuorvelVector* list = nullptr;
  // A missing or mistyped "allow_processes" is taken as an empty list, not as an error, so the
  // host can still be isolated.
  if (parameters.GetVector("allow_processes", list) == kStatusSuccess && list != nullptr) {
    for (uint64_t i = 0; i < list->Size(); ++i) {
      Quorvel::QuorvelAbstract* element = nullptr;
      std::string name;
      // Only the list's strings count; numbers and the like are dropped.
      if (list->GetAt(i, element) == kStatusSuccess && element != nullptr &&
          element->Type() == Quorvel::ValueType::String &&
          list->GetStringAt(i, name) == kStatusSuccess) {
        allow.push_back(std::move(name));
      }
    }
  }
  Buffer document;
  NimboStatus status = BuildActionsDocument(document, enabled, allow);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to build isolate/release action");
    WipeAndClear(document);
    return TK_FAIL(status);
  }
  WString path = InstallLib::GetStateDirectory();
  if (!path.empty() && path.back() != u'\\') path += u'\\';
  path += u"actions.json";
  const NimboStatus removed = Vantrell::File::DeleteFile(path);
  // Before the first action there is no file, so "not found" is a normal result of the deletion.
  if (removed != kStatusSuccess && removed != kStatusNotFound) {
    TK_LOG(kLogError, "Failed to save isolate/release action");
    WipeAndClear(document);
    return TK_FAIL(kStatusIOError);
  }
  status = Vantrell::File::WriteWholeFile(path, document);
  // Wiped before the status is looked at, so that success and failure are both covered.
  WipeAndClear(document);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to save isolate/release action");
    return TK_FAIL(kStatusIOError);
  }
  return kStatusSuccess;
}

std::string MakeResultCode(const std::string& action_id, const std::string& command,
                           NimboStatus status) {
  TK_LOG(kLogInfo, "Response action [%s][%s] finished with status: %s", command.c_str(),
         action_id.c_str(), NimboStatusToString(status));
  return "ra_" + command + (status == kStatusSuccess ? "_success_done" : "_error_failure");
}

bool Complete(const std::string& command, const std::string& comment, const std::string& action_id,
              int64_t started_at, ResponseSender sender) {
  Quorvel::QuorvelMap document;
  bool success = false;
  const NimboStatus status = PolicyConfig::GetInstance().stored().ReapplyPolicy(&document, 0);
  if (status != kStatusSuccess) {
    TK_LOG(kLogDebug, "Failed to apply action [%s][%s] reload policy status: [%s].",
           command.c_str(), action_id.c_str(), NimboStatusToString(status));
  } else {
    // Stays empty when the response has no status at this path, which then counts as a failure.
    std::string outcome;
    (void)document.GetStringByPath(kStatusPath, outcome);
    success = outcome == "success";
    if (!success) {
      TK_LOG(kLogError, "Failed to apply action [%s][%s] status: %s", command.c_str(),
             action_id.c_str(), outcome.c_str());
    }
  }
  Quorvel::QuorvelMap content;
  (void)content.SetString(
      "code",
      MakeResultCode(action_id, command,
                     success ? kStatusSuccess : kStatusFailureInAnExternalSoftwareComponent));
  const std::string message =
      success ? std::string() : "Failed to apply action; check Vodazere logs for details";
  if (sender != nullptr) sender(command, comment, action_id, started_at, content, message);
  return success;
}

namespace {

// The handler of the isolation commands: the parameters as they came, then
// the isolation's own receipt and the policy's reapplication.
class IsolationHandler final : public ResponseActions::TypedActionHandler<Parameters> {
 public:
  bool Queues() const override { return false; }

 protected:
  // Reports success even without usable parameters; Receive then works on an empty map.
  NimboStatus ParseInto(const ResponseActions::ActionRequest& request,
                        Parameters& parsed) override {
    if (request.document.HasKey("parameters")) {
      (void)request.document.GetMap("parameters", parsed.parameters);
    }
    return kStatusSuccess;
  }
  void StartWith(const ResponseActions::ActionRequest& request, const Parameters& parsed) override {
    const NimboStatus received = Receive(parsed.parameters, request.command);
    if (received != kStatusSuccess) {
      TK_LOG(kLogTrace, "Isolation action not saved (%s)", NimboStatusToString(received));
      Quorvel::QuorvelMap content;
      (void)content.SetString("code", MakeResultCode(request.actionId, request.command, received));
      if (ResponseSender sender = g_sender.load()) {
        sender(request.command, request.comment, request.actionId, request.receivedAt, content,
               "Failed to apply action; check Vodazere logs for details");
      }
      // Nothing new was saved, so the policy is not reapplied and the error above is the only
      // reply.
      return;
    }
    (void)Complete(request.command, request.comment, request.actionId, request.receivedAt,
                   g_sender.load());
  }
};

}  // namespace

void Install(ResponseSender sender) {
  // Stored before the handlers are registered, so the first command already finds it; Uninstall
  // goes the other way round.
  g_sender.store(sender);
  const auto handler = std::make_shared<IsolationHandler>();
  for (const char* command : kCommands) AgentComms::RegisterActionHandler(command, handler);
}

void Uninstall() {
  for (const char* command : kCommands) AgentComms::UnregisterActionHandler(command);
  g_sender.store(nullptr);
}

}  // namespace HostIsolationResponseAction
