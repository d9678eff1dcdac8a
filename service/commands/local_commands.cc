// The registration of the local commands' handlers.
#include "service/commands/local_commands.h"

#include <cstring>

#include "core/environment.h"
#include "core/logging/logging.h"
#include "service/crash/memory_dump.h"
#include "service/service_comms.h"

namespace LocalCommands {
namespace {

// Connects command ids to their handler functions and supplies the build's commit id. Registration
// walks two tables of id and handler pairs in order, and the table a pair stands in decides
// whether its failure stops everything or is only logged. The commit lookup is independent of this
// and works from the build banner.
struct Registration {
  int id;
  ServiceComms::Handler handler;
};

}  // namespace

NimboStatus RegisterLocalCommandHandlers() {
  const Registration critical[] = {
      {ServiceComms::kCommandUninstall, &ServiceFunctions::HandleUninstall},
      {ServiceComms::kCommandStop, &ServiceComms::HandleStop},
      {ServiceComms::kCommandMemoryDump, &MemoryDump::HandleMemoryDump},
      {ServiceComms::kCommandSendMetadata, &ServiceComms::HandleSendMetadata},
      {ServiceComms::kCommandHealthCheck, &ServiceComms::HandleHealthCheck},
  };
  const Registration further[] = {
      {ServiceComms::kCommandDiagnostics, &ServiceComms::HandleDiagnostics},
      {ServiceComms::kCommandStatus, &ServiceComms::HandleStatus},
      {ServiceComms::kCommandWriteMetrics, &ServiceComms::HandleWriteMetrics},
      {ServiceComms::kCommandTestOutput, &ServiceComms::HandleTestOutput},
      {ServiceComms::kCommandActions, &ServiceComms::HandleActions},
  };
  // Returns at the first failure: handlers registered before it stay registered, and the further
  // table is not tried.
  for (const Registration& entry : critical) {
    if (ServiceComms::RegisterHandler(entry.id, entry.handler) != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to register critical ServiceComms handler: %u",
             static_cast<unsigned>(entry.id));
      TK_TRACE_CLEANUP(kStatusServiceCommsCallbackRegistrationFailed);
      return kStatusServiceCommsCallbackRegistrationFailed;
    }
  }
  // The result is a success even when entries of this table fail; the log is their only trace.
  for (const Registration& entry : further) {
    if (ServiceComms::RegisterHandler(entry.id, entry.handler) != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to register ServiceComms handler: %u",
             static_cast<unsigned>(entry.id));
    }
  }
  return kStatusSuccess;
}

// The text is computed on the first call, which the language makes thread-safe, and the pointer
// stays valid until the process exits.
const char* BuildCommit() {
  // The build banner ends with "commit: <40 hexadecimal digits>".
  static const std::string commit = [] {
    const std::string banner = Environment::BuildBanner();
    const size_t at = banner.rfind("commit: ");
    // Skips the 8 characters of "commit: " and takes up to 40 more. A missing marker or a shorter
    // rest gives 40 zeros, so the length always holds; the characters themselves are not checked.
    std::string text = at == std::string::npos ? std::string() : banner.substr(at + 8, 40);
    if (text.size() != 40) text.assign(40, '0');
    return text;
  }();
  return commit.c_str();
}

}  // namespace LocalCommands
