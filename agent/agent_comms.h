// AgentComms: the link to the local management agent (the "agentComms"
// feature). Its connection manager ("grpcConnectionManagerThread") asks the
// agent's bootstrap pipe for the connection information, opens a mutually
// authenticated gRPC channel to the address it was given, runs the
// check-in stream ("checkinAPIThread") and the actions stream
// ("actionsAPIThread") on it, watches the channel and starts over when it
// is lost. This header holds the process-wide state the streams and other
// features share: the stopping and connected flags, the agent's process
// id, the verification key, the stream registry, the callbacks of features
// that want the agent's process id, the last connection information and
// the policy builder's cache.
//
// Callers: the service core (plugin start and stop, the connection
// thread), the stream threads of this folder, features that register for
// the agent's process id, the local status commands.
//
// Thread-safety: flags and settings are atomics; the stream registry is
// under a critical section, the callback registry, the connection record
// and the verification key each under their own SRW lock, and copies are
// taken under the shared hold. Every sleep of the link is a wait on the
// link wait object, which Stop wakes.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/proto/tarnvik-agent-client.grpc.pb.h"
#include "agent/proto/tarnvik-agent-client.pb.h"
#include "core/mutex.h"
#include "core/status.h"
#include "core/thread.h"
#include "core/thread_annotations.h"
#include "policy/policy_config.h"

namespace AgentComms {

// Stream kinds of the registry.
inline constexpr int kActionsStreamKind = 0;
inline constexpr int kCheckinStreamKind = 1;

// The agent's Windows service.
inline constexpr char kAgentServiceName[] = "Tarnvik Agent";

// The base of the objects that hold one stream call. Stop may run on any
// thread: it marks the object closed, wakes the stream's own waiters and
// cancels the call, so that a blocked read or write fails at once.
class StreamContext {
 public:
  StreamContext() = default;
  virtual ~StreamContext();
  StreamContext(const StreamContext&) = delete;
  StreamContext& operator=(const StreamContext&) = delete;

  virtual void Stop();

  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  grpc::ClientContext& client_context() { return context_; }
  // The wait the stream's own workers sleep on; Stop requests its stop.
  Mutex::WakeableWait& wait() { return wait_; }

 private:
  std::atomic<bool> closed_{false};
  grpc::ClientContext context_;
  Mutex::WakeableWait wait_;
};

// What the connection manager hands both stream threads of one connection.
struct WorkerContext {
  std::atomic<bool> connectionClosed{false};
  proto::TarnvikAgent::Stub* stub = nullptr;
};

// The policy builder's cache (the last INPUT and OUTPUT units that came with
// a configuration, and the features), kept for the life of the process.
// Used only under the check-in stream's processing lock, except the atomic
// rebuild flag.
struct PolicyBuilderState {
  proto::UnitExpected cachedInput;
  proto::UnitExpected cachedOutput;
  uint64_t featuresIdx = 0;
  bool fqdnEnabled = false;
  std::atomic<bool> rebuildRequested{false};
};

// The last connection information and the policy builder's cache.
class ConnectionState {
 public:
  // A copy of the last connection information's token.
  std::string GetToken();
  // Replaces the connection information (clear, then merge).
  void SetInfo(const proto::StartUpInfo& info);
  proto::StartUpInfo GetInfo();

  PolicyBuilderState builder;

 private:
  Mutex::SrwLock lock_;
  proto::StartUpInfo info_ TK_GUARDED_BY(lock_);
};

using PluginCallback = std::function<void(int32_t agent_pid)>;

// ---- The feature ------------------------------------------------------------

const char* PluginName();  // "agentComms"
// Registers the "agentComms" section callback and rearms the connection
// thread. 0, or the registration's status (-7 unknown section, -21 already
// registered).
[[nodiscard]] NimboStatus Start();
// Sends the final check-in, stops every stream, wakes every wait of the link
// and joins the connection thread; its status (0 when it was not running).
NimboStatus Stop();
// The plugin record's stop.
void PluginStop();
// Starts "grpcConnectionManagerThread" unless it runs already.
[[nodiscard]] NimboStatus StartConnectionThread();
// The thread routine of the connection manager.
NimboStatus ConnectionManagerMain();
// The "agentComms" section callback: stores the orphaned-endpoint settings
// (nothing without settings); always 0.
NimboStatus ConfigureCallback(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                              PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);

// ---- Registries -------------------------------------------------------------

void RegisterPluginCallback(const std::string& name, PluginCallback callback);
void UnregisterPlugin(const std::string& name);
// Publishes the agent process id and calls every registered callback with
// it (in name order, under the registry's shared lock).
void NotifyAgentProcessId();
// Registers a stream of a kind, stopping and replacing one registered
// before; while the link is stopping the new stream is stopped instead.
void RegisterStream(int kind, std::shared_ptr<StreamContext> stream);
// Stops and removes the stream of a kind, when it is `stream` (or any, when
// `stream` is null).
void UnregisterStream(int kind, const StreamContext* stream);
// The registered stream of a kind, or null.
std::shared_ptr<StreamContext> FindStream(int kind);

ConnectionState& GetConnectionState();

// ---- Flags and shared values ------------------------------------------------

bool IsStopping();
bool IsConnected();
void SetConnected(bool connected);
int32_t GetAgentProcessId();
void SetAgentProcessId(int32_t pid);
bool ValidatePipeServer();
// Tests only: whether the bootstrap pipe's server must be privileged.
void SetValidatePipeServerForTesting(bool validate);
bool AttemptToStartAgent();
uint32_t FailureCountThreshold();
uint32_t FailureCountAfterAgentStartThreshold();
void SetOrphanSettings(bool attempt_to_start_agent, uint32_t failure_count_threshold,
                       uint32_t failure_count_after_agent_start_threshold);
bool MigrationInProgress();
void SetMigrationInProgress(bool in_progress);

// The verification key that checks policies and actions (DER
// SubjectPublicKeyInfo); the policy manager's key store.
std::vector<uint8_t> GetVerificationKey();
void SetVerificationKey(std::vector<uint8_t> key);

// Held by the sealing actions and by the policy intake.
Mutex::CriticalSectionLock& ActionSealLock();
// Every sleep of the link and its stream threads.
Mutex::WakeableWait& LinkWait();

// Back to the state of a new process: no agent, empty caches, no
// migration. REQUIRES: the link is stopped. Tests only.
void ResetForTesting();

// Mutual TLS credentials from the PEM texts; null when any is empty.
std::shared_ptr<grpc::ChannelCredentials> CreateChannelCredentials(const std::string& ca_cert,
                                                                   const std::string& client_key,
                                                                   const std::string& client_cert);

// The orphaned-endpoint remediation: the services that carry it out are
// installed by their features; until then each call answers -4 and does
// nothing.
using ReportOrphanedHook = NimboStatus (*)();
using DisableIsolationHook = void (*)();
using StartAgentServiceHook = NimboStatus (*)();
void SetOrphanHooks(ReportOrphanedHook report, DisableIsolationHook disable,
                    StartAgentServiceHook start);
// 0 when the agent service was started, -35 already running, -7 absent,
// -4 when no service control is installed.
NimboStatus StartAgentService();
// The orphaned notice to the management server: its status, -4 when no
// sender is installed.
NimboStatus ReportOrphaned();
// Lifts host isolation once per orphaning; nothing when not installed.
void DisableIsolationWhenOrphaned();

}  // namespace AgentComms
