// ServiceComms: the command server of the local command channel, the
// "serviceComms" plugin. It owns the pipe server (service_comms_lib.h),
// runs the accept loop on "serviceCommsThread", keeps the registry from
// command id to handler and hands every accepted client to its own
// "ServiceCommsDispatchInstance" thread, which reads the request (a client
// that stays silent is dropped after the connection wait limit, and holds
// up no other), runs the handler and answers. Features register handlers by id
// before the plugin starts (the core run through RegisterLocalCommandHandlers
// of local_commands.h, the OS-integration feature id 2); the server never
// interprets a body. Ids without a handler are answered with kStatusNotFound.
//
// Thread-safety: the registry is guarded by a reader/writer lock, held
// shared while a handler runs, so registration and the final clearing wait
// for running handlers. Start and stop come from the plugin loader's
// thread. The dispatch-thread list belongs to the server thread.
#pragma once

#include <functional>
#include <string>

#include "core/status.h"

namespace ServiceComms {

// Command ids of the channel; 5 and 6 are never registered.
enum CommandId : int {
  kCommandUninstall = 1,
  kCommandAntivirusRegistration = 2,
  kCommandMemoryDump = 3,
  kCommandStop = 4,
  kCommandDiagnostics = 7,
  kCommandSendMetadata = 8,
  kCommandWriteMetrics = 9,
  kCommandTestOutput = 10,
  kCommandStatus = 11,
  kCommandHealthCheck = 12,
  kCommandActions = 13,
};

// A handler: the request body in, the reply body out (empty on entry); its
// status travels in the reply header.
using Handler = std::function<NimboStatus(const std::string& request, std::string& reply)>;

// 0, or kStatusAlreadyExists when the id already has a handler (the first one stays);
// kStatusInvalidParameter for an empty handler.
NimboStatus RegisterHandler(int command_id, Handler handler);
// 0, or kStatusNotFound when the id has no handler.
NimboStatus UnregisterHandler(int command_id);

// The plugin: "serviceComms". Start publishes a new pipe name and starts
// the server thread (the status of StartServer when the pipe cannot be
// made). Stop ends the waits for silent clients at once, waits for every
// running handler to answer, releases the pipe and empties the registry; the
// plugin can be started again.
const char* PluginName();
NimboStatus PluginStart();
void PluginStop();

// Thread body of "serviceCommsThread".
uint32_t ServerThreadMain(void* context);

}  // namespace ServiceComms
