// The intake of response actions: verification, the seal actions, the
// handler table and the acknowledgement of every request.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <map>
#include <utility>

#include "agent/action_handlers.h"
#include "agent/internal/actions_stream.h"
#include "agent/signed_document.h"
#include "core/logging/logging.h"
#include "core/sync/installed.h"
#include "foundation/storage/vault_config.h"
#include "policy/apply/signed_policy.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/settings/process_identity.h"
#include "winemu/base/clock.h"

namespace AgentComms {
namespace {

constexpr char kDefaultError[] = "Failed to save action; check Vodazere logs for details";
constexpr char kSignatureError[] =
    "Failed to validate action signature; check Vodazere logs for details";
constexpr uint32_t kAgentIdWaitMs = 1000;

std::atomic<uint32_t> g_agent_id_attempts{30};

Mutex::SrwLock& HandlerLock() {
  static auto* lock = new Mutex::SrwLock();
  return *lock;
}
std::map<std::string, std::shared_ptr<ResponseActions::ActionHandler>>& Handlers() {
  static auto* handlers =
      new std::map<std::string, std::shared_ptr<ResponseActions::ActionHandler>>();
  return *handlers;
}

Mutex::Installed<CancelCheck>& InstalledCancelCheck() {
  static auto* const installed = new Mutex::Installed<CancelCheck>();
  return *installed;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool IsSealCommand(const std::string& command) {
  return command == "unenroll" || command == "upgrade" || command == "migrate";
}

// Seals the stored configuration for an unenrolment, upgrade or migration.
// 0 on success (also for an unenroll or upgrade already sealed).
NimboStatus SealFor(const std::string& command, std::string& error) {
  Mutex::LockGuard hold(ActionSealLock());
  const char* state = nullptr;
  bool restore = true;
  const char* failure_log = nullptr;
  if (command == "unenroll") {
    state = "{\"state\":\"unenrolled\"}";
    restore = false;
    failure_log = "Unable to invalidate config for unenroll";
    error = "Unenroll action failed. Vodazere remains protected.";
  } else if (command == "upgrade") {
    state = "{\"state\":\"upgrading\"}";
    failure_log = "Unable to invalidate config for upgrade";
    error = "Upgrade action failed. Vodazere remains protected.";
  } else {
    SetMigrationInProgress(true);
    state = "{\"state\":\"cluster migration in progress\"}";
    failure_log = "Unable to invalidate config for migration";
    error = "Migrate action failed. Vodazere configuration retains current verification key";
  }
  const std::string text = state;
  const NimboStatus status = VaultConfig::SealConfig(text.data(), text.size(), restore);
  if (status == kStatusReadOnly) {
    std::string stored;
    (void)VaultConfig::ReadConfig(stored);
    TK_LOG(kLogWarning, "Received %s action but config is already sealed: %s", command.c_str(),
           stored.c_str());
    return command == "migrate" ? TK_FAIL(status) : kStatusSuccess;
  }
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "%s", failure_log);
    return TK_FAIL(status);
  }
  return kStatusSuccess;
}

}  // namespace

void RegisterActionHandler(const std::string& command,
                           std::shared_ptr<ResponseActions::ActionHandler> handler) {
  Mutex::SrwExclusiveGuard hold(HandlerLock());
  if (handler == nullptr) {
    Handlers().erase(command);
  } else {
    Handlers()[command] = std::move(handler);
  }
}

NimboStatus StartRegisteredAction(const ResponseActions::ActionRequest& action, bool& queues) {
  std::shared_ptr<ResponseActions::ActionHandler> handler;
  {
    Mutex::SrwSharedGuard hold(HandlerLock());
    auto entry = Handlers().find(action.command);
    if (entry != Handlers().end()) handler = entry->second;
  }
  if (handler == nullptr) return kStatusNotSupported;
  std::shared_ptr<void> parameters;
  const NimboStatus status = handler->Parse(action, parameters);
  if (status == kStatusSuccess) handler->Start(action, std::move(parameters));
  queues = handler->Queues();
  return status;
}

void UnregisterActionHandler(const std::string& command) {
  Mutex::SrwExclusiveGuard hold(HandlerLock());
  Handlers().erase(command);
}

std::shared_ptr<CancelCheck> SetCancelCheck(std::shared_ptr<CancelCheck> check) {
  return InstalledCancelCheck().Use(std::move(check));
}

void SetAgentIdAttemptsForTesting(uint32_t attempts) { g_agent_id_attempts.store(attempts); }

NimboStatus VerifyAction(const std::string& params, Quorvel::QuorvelMap& document,
                         std::string& action_id, std::string& command, std::string& comment,
                         bool& signature_failed) {
  Quorvel::QuorvelMap action;
  TK_RETURN_IF_ERROR(action.FromJson(params, 0));
  (void)action.GetString("id", action_id);
  (void)action.GetStringByPath("data.command", command);
  (void)action.GetStringByPath("data.comment", comment);
  if (!action.HasKey("signed")) {
    TK_LOG(kLogDebug, "Rejecting unsigned action");
    return TK_FAIL(kStatusTheObjectIsNotSigned);
  }
  const std::vector<uint8_t> key = GetVerificationKey();
  if (key.empty()) {
    TK_LOG(kLogDebug, "Missing verification key to validate action signature");
    return TK_FAIL(kStatusProvidedPublicKeyWasInvalid);
  }
  Quorvel::QuorvelMap signed_data;
  const NimboStatus verified = SignedPolicy::VerifySignedSection(key, action, signed_data, false);
  if (verified != kStatusSuccess) {
    signature_failed = true;
    TK_LOG(kLogInfo, "Response action signature verification failed");
    return TK_FAIL(verified);
  }
  uint64_t count = 0;
  TK_RETURN_IF_ERROR(signed_data.GetVectorSize("agents", count));

  // The id is read again after each wait; a known id needs no wait.
  std::string agent_id = ProcessIdentity::GetAgentId();
  const uint32_t attempts = g_agent_id_attempts.load();
  for (uint32_t attempt = 0; attempt < attempts && agent_id.empty() && !IsStopping(); ++attempt) {
    (void)LinkWait().WaitMilliseconds(kAgentIdWaitMs);
    agent_id = ProcessIdentity::GetAgentId();
  }
  if (agent_id.empty()) {
    TK_LOG(kLogError, "Agent ID unknown");
    return TK_FAIL(kStatusRequestedFeatureIsNotConfigured);
  }
  bool addressed = false;
  for (uint64_t i = 0; i < count && !addressed; ++i) {
    std::string agent;
    TK_RETURN_IF_ERROR(signed_data.GetStringAt("agents", i, agent));
    addressed = agent == agent_id;
  }
  if (!addressed) {
    TK_LOG(kLogDebug, "Ignoring action");
    return TK_FAIL(kStatusTheMessageIsIgnored);
  }

  std::string type;
  if (signed_data.GetString("type", type) != kStatusSuccess) {
    TK_LOG(kLogDebug, "Action type not found");
  }
  type = Lower(type);
  if (IsSealCommand(type)) {
    command = type;
    (void)document.Clear();
    return kStatusSuccess;
  }
  int32_t kind = 0;
  if (!signed_data.HasKey("data", &kind)) return TK_FAIL(kStatusNotFound);
  Quorvel::QuorvelMap data;
  if (signed_data.GetMap("data", data) != kStatusSuccess) return TK_FAIL(kStatusInvalidType);
  std::string signed_command;
  TK_RETURN_IF_ERROR(data.GetString("command", signed_command));
  if (signed_command != command) {
    TK_LOG(kLogError, "Plaintext command '%s' does not match verified command '%s'",
           command.c_str(), signed_command.c_str());
    command = signed_command;
  }
  std::string signed_comment;
  (void)data.GetString("comment", signed_comment);
  if (signed_comment != comment) {
    TK_LOG(kLogError, "Plaintext comment '%s' does not match verified comment '%s'",
           comment.c_str(), signed_comment.c_str());
    comment = signed_comment;
  }
  std::string signed_id;
  const NimboStatus id_status = signed_data.GetString("action_id", signed_id);
  if (signed_id != action_id) {
    TK_LOG(kLogError, "Plaintext actionId '%s' does not match verified actionId '%s'",
           action_id.c_str(), signed_id.c_str());
    action_id = signed_id;
  }
  TK_RETURN_IF_ERROR(document.Merge(data));
  if (id_status != kStatusSuccess) return TK_FAIL(id_status);
  return kStatusSuccess;
}

void DispatchAction(const std::string& token, const proto::ActionRequest& request,
                    ActionsStream* stream) {
  ResponseActions::ActionRequest action;
  // The installed clock: a transaction's time-out is measured from this.
  action.receivedAt = static_cast<int64_t>(
      (winemu::GetSystemTimeAsFileTime() - winemu::kFileTimeUnixEpoch) / 10000000ull);
  std::string error = kDefaultError;
  bool signature_failed = false;
  NimboStatus status = VerifyAction(request.params(), action.document, action.actionId,
                                    action.command, action.comment, signature_failed);
  TK_LOG(kLogInfo, "Received action [%s][%s]", action.command.c_str(), action.actionId.c_str());

  bool canceled = false;
  bool queues = false;
  if (status != kStatusSuccess && action.command == "metadata") {
    // Asking for host metadata is harmless; it is carried out, and still
    // acknowledged as the failure it was.
    Metadata::SendOffSchedule(false);
  } else if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Rejecting action [%s][%s] because of data failure: %s",
           action.command.c_str(), action.actionId.c_str(), NimboStatusToString(status));
    if (signature_failed) error = kSignatureError;
  } else {
    const std::shared_ptr<CancelCheck> cancel_check = InstalledCancelCheck().Get();
    if (cancel_check != nullptr && cancel_check->IsCanceled(action.command, action.actionId)) {
      cancel_check->RespondCanceled(action);
      canceled = true;
    } else if (IsSealCommand(action.command)) {
      status = SealFor(action.command, error);
    } else if (action.command == "metadata") {
      Metadata::SendOffSchedule(false);
    } else {
      status = StartRegisteredAction(action, queues);
      if (status == kStatusNotSupported) {
        error = "Received unexpected or malformed action: " + action.command;
        TK_LOG(kLogError, "Received unexpected or malformed action [%s], ignoring it",
               action.command.c_str());
        TK_TRACE_CLEANUP(status);
      }
    }
  }

  if (status == kStatusSuccess) {
    if (canceled) {
      TK_LOG(kLogInfo, "Action [%s][%s] has already been cancelled", action.command.c_str(),
             action.actionId.c_str());
    } else if (queues) {
      TK_LOG(kLogInfo, "Successfully saved action request [%s][%s]", action.command.c_str(),
             action.actionId.c_str());
    } else {
      TK_LOG(kLogInfo, "Successfully processed action request [%s][%s]", action.command.c_str(),
             action.actionId.c_str());
    }
    WriteActionResponse(token, request.id(), kSuccessAck, proto::ActionResponse::SUCCESS, stream);
    return;
  }
  TK_LOG(kLogError, "Failed to handle action [%s][%s], status: %s", action.command.c_str(),
         action.actionId.c_str(), NimboStatusToString(status));
  WriteActionResponse(token, request.id(), MakeErrorAck(error), proto::ActionResponse::FAILED,
                      stream);
}

}  // namespace AgentComms
