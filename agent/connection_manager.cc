// The connection manager of the agent link ("grpcConnectionManagerThread"):
// connection information from the bootstrap pipe, the mutually
// authenticated channel, the two stream threads, the watch of the channel
// and the orphaned-endpoint remediation when the agent stays away.
#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "agent/agent_comms.h"
#include "agent/internal/actions_stream.h"
#include "agent/internal/checkin_stream.h"
#include "agent/internal/connection_info.h"
#include "agent/internal/grpc_engine.h"
#include "agent/internal/link_state.h"
#include "core/logging/logging.h"
#include "winemu/base/clock.h"
#include "winemu/processes/launch/process_exit.h"

namespace AgentComms {
namespace {

constexpr uint32_t kInfoRetryMs = 5000;
constexpr uint32_t kNoAddressRetryMs = 1000;
constexpr uint64_t kReadyDeadlineSeconds = 60;
constexpr int kReadyPollMs = 500;
constexpr uint32_t kWatchMs = 1000;
constexpr char kTracerName[] = "subchannel";

const char* StateText(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

// The gRPC library's own log, forwarded to the diagnostic log while the
// channel keeps failing.
std::atomic<bool> g_sink_registered{false};

std::once_flag g_sink_installed;

// Installed once and kept: while the sink is not registered the library's
// messages go to the standard error stream, as they would without it.
void ForwardGrpcLog(gpr_log_func_args* args) {
  std::string message = args->message != nullptr ? args->message : "";
  while (!message.empty() && message.back() == '\n') message.pop_back();
  const char* file = args->file != nullptr ? args->file : "";
  if (g_sink_registered.load()) {
    TK_LOG(kLogInfo, "GRPC %s:%d: %s", file, static_cast<int>(args->line), message.c_str());
  } else {
    std::fprintf(stderr, "GRPC %s:%d: %s\n", file, static_cast<int>(args->line), message.c_str());
  }
}

void RegisterGrpcLogSink() {
  if (g_sink_registered.exchange(true)) return;
  std::call_once(g_sink_installed, [] { gpr_set_log_function(&ForwardGrpcLog); });
  (void)grpc_tracer_set_enabled(kTracerName, 1);
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
}

void UnregisterGrpcLogSink() {
  if (!g_sink_registered.exchange(false)) return;
  (void)grpc_tracer_set_enabled(kTracerName, 0);
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
}

uint32_t CheckinRoutine(void* context) {
  return static_cast<uint32_t>(CheckinThreadMain(static_cast<WorkerContext*>(context)));
}
uint32_t ActionsRoutine(void* context) {
  return static_cast<uint32_t>(ActionsThreadMain(static_cast<WorkerContext*>(context)));
}

void JoinIfStarted(Thread& thread, const char* line) {
  const ThreadState state = thread.GetState();
  if (state != ThreadState::kRunning && state != ThreadState::kFinished) return;
  (void)thread.Join();
  TK_LOG(kLogDebug, "%s", line);
}

// Per outage: the remediation after a failed connection-information request.
struct Outage {
  size_t failures = 0;
  bool orphanReported = false;
  bool startAttempted = false;
};

void OnInfoFailure(Outage& outage) {
  const size_t noted = outage.failures++;
  if (noted < FailureCountThreshold() || outage.orphanReported) return;
  if (!outage.startAttempted && AttemptToStartAgent()) {
    const NimboStatus started = StartAgentService();
    if (started == kStatusSuccess) {
      TK_LOG(kLogInfo, "Agent service is running, waiting for connection");
      const size_t tolerated = FailureCountAfterAgentStartThreshold();
      outage.failures = outage.failures > tolerated ? outage.failures - tolerated : 0;
      outage.startAttempted = true;
      return;
    }
    if (started == kStatusAlreadyRunning) {
      TK_LOG(kLogDebug, "Agent service is already running.");
    } else if (started == kStatusNotFound) {
      TK_LOG(kLogError, "Agent service not found.");
    } else {
      TK_LOG(kLogError, "Agent start attempt failed, error %s", NimboStatusToString(started));
    }
  }
  TK_LOG(kLogWarning, "Connection to Agent failed %zd times. Reporting orphaned status to Maristo.",
         outage.failures);
  outage.orphanReported = ReportOrphaned() == kStatusSuccess;
  DisableIsolationWhenOrphaned();
}

}  // namespace

std::shared_ptr<grpc::ChannelCredentials> CreateChannelCredentials(const std::string& ca_cert,
                                                                   const std::string& client_key,
                                                                   const std::string& client_cert) {
  if (ca_cert.empty() || client_key.empty() || client_cert.empty()) return nullptr;
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ca_cert;
  tls.pem_private_key = client_key;
  tls.pem_cert_chain = client_cert;
  return grpc::SslCredentials(tls);
}

namespace {

NimboStatus RunConnectionManager() {
  Outage outage;
  size_t channel_failures = 0;
  for (;;) {
    if (IsStopping()) return kStatusSuccess;
    Thread checkin_thread("checkinAPIThread", kThreadPriorityNormal);
    Thread actions_thread("actionsAPIThread", kThreadPriorityNormal);
    grpc::ChannelArguments arguments;

    proto::StartUpInfo info;
    const NimboStatus fetched = AgentConnectionInfo::Fetch(info);
    if (fetched != kStatusSuccess) {
      TK_LOG(kLogError, "Unable to retrieve connection info from Agent(%s)",
             NimboStatusToString(fetched));
      (void)LinkWait().WaitMilliseconds(kInfoRetryMs);
      if (IsStopping()) return kStatusSuccess;
      OnInfoFailure(outage);
      continue;
    }
    outage = Outage();
    if (channel_failures > 2 && !g_sink_registered.load()) {
      TK_LOG(kLogInfo,
             "Connection to Agent failed %zd times consecutively. Exposing GRPC log until "
             "connection becomes successful.",
             channel_failures);
      RegisterGrpcLogSink();
    }
    TK_LOG(kLogDebug, "Connection Info:");
    TK_LOG(kLogDebug, "    Addr: %s", info.addr().c_str());
    TK_LOG(kLogDebug, "    ServerName: %s", info.server_name().c_str());
    if (info.addr().empty()) {
      TK_LOG(kLogError, "Agent did not specify a connection address.  Retrying.");
      (void)LinkWait().WaitMilliseconds(kNoAddressRetryMs);
      continue;
    }
    if (!info.server_name().empty()) arguments.SetSslTargetNameOverride(info.server_name());
    arguments.SetInt("grpc.enable_http_proxy", 0);

    std::shared_ptr<grpc::ChannelCredentials> credentials =
        CreateChannelCredentials(info.ca_cert(), info.peer_key(), info.peer_cert());
    if (credentials == nullptr) return TK_FAIL(kStatusCommandIsInvalid);
    std::shared_ptr<grpc::Channel> channel =
        grpc::CreateCustomChannel(info.addr(), credentials, arguments);
    if (channel == nullptr) return TK_FAIL(kStatusExternalFailure);
    std::unique_ptr<proto::TarnvikAgent::Stub> stub = proto::TarnvikAgent::NewStub(channel);
    if (stub == nullptr) return TK_FAIL(kStatusExternalFailure);

    TK_LOG(kLogInfo, "Connecting to Agent.");
    grpc_connectivity_state state = channel->GetState(true);
    winemu::TickDeadline deadline(kReadyDeadlineSeconds * 1000);
    TK_LOG(kLogInfo, "Establishing agent GRPC connection");
    while (state != GRPC_CHANNEL_READY) {
      if (deadline.Passed()) {
        TK_LOG(kLogError, "Agent GRPC connection failed to establish within deadline(%llus)",
               static_cast<unsigned long long>(kReadyDeadlineSeconds));
        break;
      }
      if (IsStopping()) return kStatusSuccess;
      TK_LOG(kLogInfo, "Waiting for agent GRPC connection to be READY, current state: %s",
             StateText(state));
      (void)channel->WaitForStateChange(
          state, std::chrono::system_clock::now() + std::chrono::milliseconds(kReadyPollMs));
      state = channel->GetState(true);
    }
    state = channel->GetState(true);
    if (state != GRPC_CHANNEL_READY) {
      ++channel_failures;
      continue;
    }
    if (info.has_agent_info()) {
      TK_LOG(kLogInfo, "Agent GRPC connection established. %s%s%s",
             info.agent_info().version().c_str(), info.agent_info().snapshot() ? " SNAPSHOT" : "",
             info.agent_info().unprivileged() ? " unprivileged" : "");
    } else {
      TK_LOG(kLogInfo, "Agent GRPC connection established.");
    }
    UnregisterGrpcLogSink();
    NotifyAgentProcessId();
    SetConnected(true);
    GetConnectionState().SetInfo(info);

    WorkerContext worker;
    worker.stub = stub.get();
    if (checkin_thread.Start(&CheckinRoutine, &worker) != kStatusSuccess) {
      TK_LOG(kLogError, "Unable to start Checkin API thread.");
      TK_LOG(kLogError, "Abort");
      winemu::ExitProcess(3);
    }
    if (actions_thread.Start(&ActionsRoutine, &worker) != kStatusSuccess) {
      TK_LOG(kLogError, "Unable to start Action API thread.");
      TK_LOG(kLogError, "Abort");
      winemu::ExitProcess(3);
    }
    for (;;) {
      if (IsStopping()) {
        TK_LOG(kLogDebug, "Shutdown triggered.");
        break;
      }
      if (worker.connectionClosed.load(std::memory_order_acquire)) {
        TK_LOG(kLogInfo, "Agent GRPC Connection closed.");
        break;
      }
      (void)LinkWait().WaitMilliseconds(kWatchMs);
      if (channel->GetState(true) != GRPC_CHANNEL_READY) break;
    }
    channel_failures = 0;
    SetConnected(false);
    SetAgentProcessId(-1);
    NotifyAgentProcessId();
    worker.connectionClosed.store(true, std::memory_order_release);
    // The streams are stopped so that their blocked reads end now.
    UnregisterStream(kCheckinStreamKind, nullptr);
    UnregisterStream(kActionsStreamKind, nullptr);
    TK_LOG(kLogDebug, "Connection context done.");
    JoinIfStarted(checkin_thread, "CheckIn thread worker finished.");
    JoinIfStarted(actions_thread, "Actions thread worker finished.");
    if (IsStopping()) return kStatusSuccess;
  }
}

}  // namespace

NimboStatus ConnectionManagerMain() {
  // Before the first channel: the library's timers and closures run on the
  // link's small engine instead of a thread per processor.
  InstallGrpcEngine();
  const NimboStatus status = RunConnectionManager();
  // A manager that ends leaves the library's log as it found it.
  UnregisterGrpcLogSink();
  return status;
}

}  // namespace AgentComms
