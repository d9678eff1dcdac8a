// The actions command (id 13): list the response actions the service knows,
// or cancel one by its id.
#include <cstdio>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "service/commands/local_commands.h"
#include "service/service_comms.h"
#include "service/service_comms_lib.h"

namespace ServiceComms {

// Both ends of one exchange live here. RunActionsCommand packs an action id into a JSON object and
// sends it over the command channel; HandleActions parses that object in the service and either
// cancels the action or builds a JSON document with an "actions" list. An empty id means list, any
// other id means cancel, and both sides test for this. The client then turns the command status
// and the reply into printed text. Both functions spell out the same JSON key names, so a key
// renamed in one must be renamed in the other.
NimboStatus HandleActions(const std::string& request, std::string& reply) {
  reply.clear();
  Quorvel::QuorvelMap input;
  NimboStatus status = input.FromJson(request, 1);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to parse actions command input data: %s", request.c_str());
    return status;
  }
  std::string id;
  // A listing sends this key too, with an empty value. A failure to read it ends the command
  // instead of falling through to a listing.
  status = input.GetString("action_id_to_cancel", id);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to get action_id to cancel from actions command input data: %s",
           request.c_str());
    return status;
  }
  // The shared pointer keeps this implementation alive until the handler returns, even if
  // UseFeatures installs another one meanwhile.
  const std::shared_ptr<LocalCommands::Features> features = LocalCommands::CurrentFeatures();
  if (!id.empty()) {
    TK_LOG(kLogDebug, "Handling cancel action id: %s", id.c_str());
    // The status is the whole answer to a cancel: the reply stays empty, and the client does not
    // read it in this case.
    return features->CancelAction(id);
  }
  TK_LOG(kLogDebug, "Handling list actions");
  std::vector<LocalCommands::ActionSummary> actions;
  status = features->ListActions(actions);
  if (status != kStatusSuccess) return status;
  Quorvel::QuorvelMap document;
  // Each step runs only while the status is still a success, so one failing field gives up the
  // whole listing, with the reply still empty. With no actions the loop never adds "actions",
  // which the client prints as "None".
  for (const LocalCommands::ActionSummary& action : actions) {
    Quorvel::QuorvelMap entry;
    status = entry.SetString("id", action.id);
    if (status == kStatusSuccess) status = entry.SetString("type", action.type);
    if (status == kStatusSuccess) status = entry.SetString("state", action.state);
    if (status == kStatusSuccess) status = entry.SetString("comment", action.comment);
    if (status == kStatusSuccess) status = document.AppendMap("actions", entry);
    if (status != kStatusSuccess) return status;
  }
  return document.ToJson(reply);
}

NimboStatus RunActionsCommand(const std::string& action_id_to_cancel, unsigned output_mode) {
  Quorvel::QuorvelMap request;
  std::string body;
  NimboStatus status = request.SetString("action_id_to_cancel", action_id_to_cancel);
  if (status == kStatusSuccess) status = request.ToJson(body);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to pack actions command arguments");
    return status;
  }
  // Starts as an error, so that a send that fails before any answer does not print a successful
  // command status.
  NimboStatus command_status = kStatusUndefinedError;
  std::string reply;
  status = ServiceCommsLib::SendCommand(ServiceCommsLib::GetPipeNameFilePath(),
                                        LocalCommands::kActionsTimeoutMs, kCommandActions, body,
                                        command_status, reply);
  if (status != kStatusSuccess) {
    std::printf("Failure sending Vodazere actions message. Send status: %s. Command Status: %s\n",
                NimboStatusToString(status), NimboStatusToString(command_status));
    std::fflush(stdout);
    return status;
  }
  if (!action_id_to_cancel.empty()) {
    NimboStatus result = kStatusSuccess;
    // A cancel still in progress (kStatusCanceling) is reported as done as well. An unknown id is
    // only printed and leaves the result a success; the last branch alone passes the command
    // status on.
    if (command_status == kStatusCanceled || command_status == kStatusCanceling ||
        command_status == kStatusForceCanceled || command_status == kStatusSuccess) {
      std::printf("Action id %s cancelled successfully\n", action_id_to_cancel.c_str());
    } else if (command_status == kStatusNotFound) {
      std::printf("Action id %s not found\n", action_id_to_cancel.c_str());
    } else {
      std::printf("Actions command error: %s\n", NimboStatusToString(command_status));
      result = command_status;
    }
    std::fflush(stdout);
    return result;
  }
  if (command_status != kStatusSuccess) {
    std::printf("Actions command error: %s\n", NimboStatusToString(command_status));
    std::fflush(stdout);
    return command_status;
  }
  Quorvel::QuorvelMap document;
  if (document.FromJson(reply, 1) != kStatusSuccess) {
    std::printf("Unknown error in retrieving endpoint actions.\n");
    std::fflush(stdout);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  // Comes before the count check, so JSON output of an empty list is still a JSON document and not
  // the "None" line.
  if (output_mode == 2) {
    std::printf("%s\n", document.ToJsonString().c_str());
    std::fflush(stdout);
    return kStatusSuccess;
  }
  uint64_t count = 0;
  if (document.GetVectorSize("actions", count) != kStatusSuccess || count == 0) {
    std::printf("Current actions: None\n");
    std::fflush(stdout);
    return kStatusSuccess;
  }
  std::printf("Current actions:\n");
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    (void)document.GetMapAt("actions", i, entry);
    // Fresh strings in each pass: a field that cannot be read prints as empty instead of repeating
    // the previous action's value.
    std::string id, type, state, comment;
    (void)entry.GetString("id", id);
    (void)entry.GetString("type", type);
    (void)entry.GetString("state", state);
    (void)entry.GetString("comment", comment);
    // The comment is printed in mode 1 only. The index counts from zero, so the second action
    // starts with "action 1:" here and with "1  ID:" in the short form.
    if (output_mode == 1) {
      std::printf("action %d:\n   ID: %s\n   Type: %s\n   State: %s\n   Comment: %s\n",
                  static_cast<int>(i), id.c_str(), type.c_str(), state.c_str(), comment.c_str());
    } else {
      std::printf("%d  ID: %s, Type: %s, State: %s\n", static_cast<int>(i), id.c_str(),
                  type.c_str(), state.c_str());
    }
  }
  std::fflush(stdout);
  return kStatusSuccess;
}

}  // namespace ServiceComms
