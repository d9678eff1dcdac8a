// The stop (id 4), test output (id 10, service side) and send metadata
// (id 8) commands: handlers and clients.
#include <string>
#include <vector>

#include "comms/comms_context.h"
#include "core/logging/logging.h"
#include "foundation/http/proxy.h"
#include "install/installer/protection_settings.h"
#include "policy/apply/stored_policy.h"
#include "policy/policy_config.h"
#include "service/commands/local_commands.h"
#include "service/endpoint_core.h"
#include "service/service_comms.h"
#include "service/service_comms_lib.h"

namespace ServiceComms {
namespace {

// Sends a request with an empty reply expected; logs `failure_text` with
// both statuses when either is not 0, and returns the first failure.
NimboStatus SendSimple(int command_id, uint32_t timeout_ms, const std::string& body,
                       const char* failure_text) {
  NimboStatus command_status = kStatusSuccess;
  std::string reply;
  const NimboStatus sent = ServiceCommsLib::SendCommand(
      ServiceCommsLib::GetPipeNameFilePath(), timeout_ms, command_id, body, command_status, reply);
  if (sent != kStatusSuccess || command_status != kStatusSuccess) {
    TK_LOG(kLogError, "%s. Send status: %s. Command Status: %s", failure_text,
           NimboStatusToString(sent), NimboStatusToString(command_status));
    return sent != kStatusSuccess ? sent : command_status;
  }
  return kStatusSuccess;
}

}  // namespace

NimboStatus HandleStop(const std::string& request, std::string& reply) {
  reply.clear();
  Quorvel::QuorvelMap input;
  std::string token;
  std::string resource;
  NimboStatus failure = input.FromJson(request, 1);
  if (failure != kStatusSuccess) {
    TK_TRACE_CLEANUP(failure);
  } else {
    const NimboStatus token_status = input.GetString("token", token);
    if (token_status != kStatusSuccess) TK_TRACE_CLEANUP(token_status);
    const NimboStatus resource_status = input.GetString("resource", resource);
    if (resource_status != kStatusSuccess) TK_TRACE_CLEANUP(resource_status);
    failure = resource_status != kStatusSuccess ? resource_status : token_status;
  }
  bool uninstall = false;
  const NimboStatus lookup = input.GetBool("uninstall", uninstall);
  if (lookup != kStatusSuccess || failure != kStatusSuccess) {
    TK_LOG(kLogInfo, "Invalid stop command input parameters");
    return lookup != kStatusSuccess ? lookup : failure;
  }
  if (!InstallLib::ValidateUninstallToken(token, resource)) return kStatusInvalidUninstallToken284;
  if (uninstall) CancelOutputBackoffForUninstall();
  EndpointCore::RequestStop();
  TK_LOG(kLogInfo, "Initiated Shutdown");
  return kStatusSuccess;
}

void CancelOutputBackoffForUninstall() {
  EndpointCore::UninstallInProgress.store(true, std::memory_order_seq_cst);
  TK_LOG(kLogInfo, "Canceling output backoff due to uninstall");
  Comms::ClearBackoff();
}

NimboStatus SendStopCommand(const std::string& token, const std::string& resource) {
  Quorvel::QuorvelMap request;
  NimboStatus status = request.SetString("token", token);
  if (status == kStatusSuccess) status = request.SetString("resource", resource);
  if (status == kStatusSuccess) status = request.SetBool("uninstall", false);
  std::string body;
  if (status == kStatusSuccess) status = request.ToJson(body);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to pack stop command arguments");
    return status;
  }
  return SendSimple(kCommandStop, LocalCommands::kStopTimeoutMs, body,
                    "Failure sending StopService message");
}

NimboStatus HandleTestOutput(const std::string& /*request*/, std::string& reply) {
  TK_LOG(kLogInfo, "Canceling output backoff due to 'test output' command");
  Comms::ClearBackoff();
  TK_LOG(kLogInfo, "Canceling maristo backoff due to 'test output' command");
  LocalCommands::CurrentFeatures()->ClearManagementBackoff();
  PolicyConfig::GetInstance().stored().WakeReloadThread();
  reply = Proxy::Instance().Serialize();
  return kStatusSuccess;
}

NimboStatus SendTestOutputCommand(std::string& proxy_description) {
  NimboStatus command_status = kStatusSuccess;
  std::string reply;
  const NimboStatus sent = ServiceCommsLib::SendCommand(
      ServiceCommsLib::GetPipeNameFilePath(), LocalCommands::kTestOutputTimeoutMs,
      kCommandTestOutput, std::string(), command_status, reply);
  if (sent != kStatusSuccess || command_status != kStatusSuccess) {
    TK_LOG(kLogError,
           "Failure sending Vodazere test output message. Send status: %s. Command Status: %s",
           NimboStatusToString(sent), NimboStatusToString(command_status));
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  proxy_description = std::move(reply);
  return kStatusSuccess;
}

NimboStatus HandleSendMetadata(const std::string& /*request*/, std::string& reply) {
  reply.clear();
  const NimboStatus status = LocalCommands::CurrentFeatures()->SendMetadataOffSchedule();
  if (status == kStatusNotImplemented) TK_TRACE_CLEANUP(status);  // no metadata feature running
  return status;
}

NimboStatus SendMetadataCommand() {
  const NimboStatus status =
      SendSimple(kCommandSendMetadata, LocalCommands::kSendMetadataTimeoutMs, std::string(),
                 "Failure sending Vodazere Send Metadata command");
  if (status == kStatusSuccess)
    TK_LOG(kLogInfo, "Successfully sent Send Metadata command to Vodazere.");
  return status;
}

}  // namespace ServiceComms
