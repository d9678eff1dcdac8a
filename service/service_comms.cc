// The command server and its handler registry (see the header).
#include "service/service_comms.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "service/service_comms_lib.h"

namespace ServiceComms {
namespace {

struct Registry {
  Mutex::SrwLock lock;
  std::map<int, Handler> handlers;
};

Registry& TheRegistry() {
  static auto* registry = new Registry();
  return *registry;
}

std::atomic<bool> g_stopping{false};

Thread& ServerThread() {
  static auto* thread = new Thread("serviceCommsThread", kThreadPriorityNormal);
  return *thread;
}

// One accepted connection on its way to a handler; owned by its dispatch
// thread.
struct Request {
  std::shared_ptr<ServiceCommsLib::PipeConnection> connection;
};

// Reads the connection's request (a silent client holds up only this
// thread, and only for the wait limit), runs its handler and answers.
uint32_t DispatchThreadMain(void* context) {
  std::unique_ptr<Request> request(static_cast<Request*>(context));
  int command_id = 0;
  std::string body;
  const NimboStatus read = ServiceCommsLib::ReadRequest(request->connection, command_id, body);
  if (read == kStatusInvalidFormat) {
    TK_LOG(kLogInfo, "Bad format for ServiceComms message");
  } else if (read == kStatusTimeoutOccurred) {
    TK_LOG(kLogInfo, "ServiceComms dropped a client that sent no request");
  }
  if (read != kStatusSuccess) return 0;  // the connection closes unanswered
  NimboStatus status = kStatusCanceled;
  std::string reply;
  if (!g_stopping.load()) {
    Registry& registry = TheRegistry();
    Mutex::SrwLockGuard hold(registry.lock, Mutex::SrwMode::kShared);
    auto found = registry.handlers.find(command_id);
    status = found == registry.handlers.end() ? kStatusNotFound : found->second(body, reply);
  }
  const NimboStatus sent = ServiceCommsLib::SendReply(request->connection, status, reply);
  if (sent != kStatusSuccess) TK_TRACE_CLEANUP(sent);
  return 0;
}

void ReapDispatchThreads(std::vector<std::shared_ptr<Thread>>& threads, bool all) {
  for (auto it = threads.begin(); it != threads.end();) {
    const ThreadState state = (*it)->GetState();
    if (state == ThreadState::kFinished || (all && state == ThreadState::kRunning)) {
      if ((*it)->Join() != kStatusSuccess) {
        TK_LOG(kLogInfo, "Failed to join a service comms dispatch thread");
      }
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
}

void Dispatch(std::vector<std::shared_ptr<Thread>>& threads,
              std::shared_ptr<ServiceCommsLib::PipeConnection> connection) {
  auto request = std::make_unique<Request>();
  request->connection = std::move(connection);
  auto thread = std::make_shared<Thread>("ServiceCommsDispatchInstance", kThreadPriorityNormal);
  if (thread->Start(&DispatchThreadMain, request.get()) == kStatusSuccess) {
    request.release();  // the thread owns it now
    threads.push_back(std::move(thread));
    return;
  }
  // No thread to read the request: the client is answered at once.
  const NimboStatus sent =
      ServiceCommsLib::SendReply(request->connection, kStatusFailedToCreateAThread, std::string());
  if (sent != kStatusSuccess) TK_TRACE_CLEANUP(sent);
}

}  // namespace

NimboStatus RegisterHandler(int command_id, Handler handler) {
  if (!handler) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  Registry& registry = TheRegistry();
  Mutex::SrwLockGuard hold(registry.lock, Mutex::SrwMode::kExclusive);
  if (!registry.handlers.emplace(command_id, std::move(handler)).second) {
    TK_TRACE_CLEANUP(kStatusAlreadyExists);
    return kStatusAlreadyExists;
  }
  return kStatusSuccess;
}

NimboStatus UnregisterHandler(int command_id) {
  Registry& registry = TheRegistry();
  Mutex::SrwLockGuard hold(registry.lock, Mutex::SrwMode::kExclusive);
  if (registry.handlers.erase(command_id) == 0) {
    TK_TRACE_CLEANUP(kStatusNotFound);
    return kStatusNotFound;
  }
  return kStatusSuccess;
}

const char* PluginName() { return "serviceComms"; }

NimboStatus PluginStart() {
  g_stopping.store(false);
  const NimboStatus status = ServiceCommsLib::StartServer(ServiceCommsLib::GetPipeNameFilePath());
  if (status != kStatusSuccess) {
    PluginStop();
    TK_TRACE_CLEANUP(status);
    return status;
  }
  TK_LOG(kLogDebug, "Starting serviceCommsThread");
  // A failed start is logged by the thread layer; the pipe stays published
  // and clients time out.
  (void)ServerThread().Start(&ServerThreadMain, nullptr);
  return kStatusSuccess;
}

void PluginStop() {
  g_stopping.store(true);
  ServiceCommsLib::SignalStop();
  Thread& thread = ServerThread();
  if (thread.IsStarted()) {
    (void)thread.Join();
    (void)thread.Rearm();
  }
  (void)ServiceCommsLib::StopServer();
  Registry& registry = TheRegistry();
  Mutex::SrwLockGuard hold(registry.lock, Mutex::SrwMode::kExclusive);
  registry.handlers.clear();
}

uint32_t ServerThreadMain(void* /*context*/) {
  TK_LOG(kLogInfo, "Receiving service comms replies");
  std::vector<std::shared_ptr<Thread>> threads;
  NimboStatus result = kStatusSuccess;
  while (!g_stopping.load()) {
    std::shared_ptr<ServiceCommsLib::PipeConnection> connection;
    const NimboStatus status = ServiceCommsLib::AcceptConnection(connection);
    if (status == kStatusSuccess) {
      // The threads of the clients served before are joined before this
      // one's starts: what they held is given back before the server takes
      // more for the next client.
      ReapDispatchThreads(threads, false);
      Dispatch(threads, std::move(connection));
    } else if (status == kStatusShuttingDown) {
      TK_LOG(kLogInfo, "ServiceComms reports shutting down");
      result = kStatusShuttingDown;
      break;
    } else if (status == kStatusNotConnected) {
      TK_LOG(kLogInfo, "ServiceComms reports transient connection.");
    } else if (!g_stopping.load()) {
      TK_LOG(kLogInfo, "Unexpected error (%s) from ServiceCommsLib, restarting server...",
             NimboStatusToString(status));
      ServiceCommsLib::SignalStop();
      (void)ServiceCommsLib::StopServer();
      if (ServiceCommsLib::StartServer(ServiceCommsLib::GetPipeNameFilePath()) != kStatusSuccess) {
        TK_LOG(kLogError, "Unable to restart ServiceComms server, aborting");
        TK_LOG(kLogError, "Abort");
        std::abort();
      }
    }
    ReapDispatchThreads(threads, false);
  }
  TK_LOG(kLogInfo, "Completing service comms replies");
  ReapDispatchThreads(threads, true);
  TK_LOG(kLogInfo, "Done handling service comms connections");
  return static_cast<uint32_t>(result);
}

}  // namespace ServiceComms
