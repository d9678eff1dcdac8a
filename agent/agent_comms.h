// AgentComms: the link to the local management agent (the "agentComms"
// feature). Its connection manager ("grpcConnectionManagerThread") asks the
// agent's bootstrap pipe for the connection information, opens a mutually
// authenticated gRPC channel to the address it was given, runs the
// check-in stream ("checkinAPIThread") and the actions stream
// ("actionsAPIThread") on it, watches the channel and starts over when it
// is lost. This header is the link as the rest of the service sees it, and
// names no type of gRPC or of the agent protocol: the feature's start and
// stop, the callbacks of features that want the agent's process id, the
// stopping and connected flags, the agent's process id, the orphaned-
// endpoint settings and hooks, and the verification key. What a response
// action's handler registers and receives is in agent/action_handlers.h; the
// stream objects, the stream registry and the last connection information
// are private to the link (agent/internal/link_state.h).
//
// Callers: the service core (plugin start and stop, the connection
// thread), features that register for the agent's process id, the local
// status commands, and the units of this folder.
//
// Thread-safety: flags and settings are atomics; the callback registry and
// the verification key each under their own SRW lock, and copies are taken
// under the shared hold. Every sleep of the link is a wait on the link wait
// object, which Stop wakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "policy/policy_config.h"

namespace AgentComms {

// The agent's Windows service.
inline constexpr char kAgentServiceName[] = "Tarnvik Agent";

using PluginCallback = std::function<void(int32_t agent_pid)>;

// ---- The feature ------------------------------------------------------------

const char* PluginName();  // "agentComms"
// Registers the "agentComms" section callback and rearms the connection
// thread. 0, or the registration's status (kStatusNotFound unknown section, kStatusAlreadyExists
// already registered).
[[nodiscard]] NimboStatus Start();
// Sends the final check-in, stops every stream, wakes every wait of the link
// and joins the connection thread; its status (0 when it was not running).
NimboStatus Stop();
// The plugin record's stop.
void PluginStop();
// Starts "grpcConnectionManagerThread" unless it runs already.
[[nodiscard]] NimboStatus StartConnectionThread();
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
// migration, the link's wait without its stop. REQUIRES: the link is
// stopped. Tests only.
void ResetForTesting();

// The orphaned-endpoint remediation, carried out by the program's link host
// (agent_link_host.h).
// 0 when the agent service was started, kStatusAlreadyRunning already running, kStatusNotFound
// absent, kStatusInvalidOrUnpermittedStateEncountered when no link host is installed.
NimboStatus StartAgentService();
// The orphaned notice to the management server: its status,
// kStatusInvalidOrUnpermittedStateEncountered when no link host is installed.
NimboStatus ReportOrphaned();
// Lifts host isolation once per orphaning; nothing when not installed.
void DisableIsolationWhenOrphaned();

}  // namespace AgentComms
