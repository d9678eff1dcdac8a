// The shared state of the agent link, its registries and the feature's
// start and stop.
#include "agent/agent_comms.h"

#include <utility>

#include "agent/agent_link_host.h"
#include "agent/internal/checkin_stream.h"
#include "agent/internal/link_state.h"
#include "core/logging/logging.h"
#include "core/sync/installed.h"
#include "foundation/storage/vault_config.h"
#include "platform/process/process_control.h"
#include "policy/apply/signed_policy.h"
#include "policy/apply/stored_policy.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/sections/config_sections.h"

namespace AgentComms {
namespace {

// Written with release and read with acquire, so a thread that sees a flag also sees what the
// writer stored before it.
std::atomic<bool> g_stopping{false};
std::atomic<bool> g_connected{false};
std::atomic<bool> g_validate_pipe_server{true};
std::atomic<bool> g_attempt_to_start_agent{false};
std::atomic<uint32_t> g_failure_count_threshold{40};
std::atomic<uint32_t> g_failure_count_after_start_threshold{20};
std::atomic<bool> g_migration_in_progress{false};

// This and the other function-local objects below are allocated once and never freed, so link
// threads still running while the process exits do not touch destroyed locks or maps.
Mutex::Installed<LinkHost>& Installed() {
  static auto* const installed = new Mutex::Installed<LinkHost>();
  return *installed;
}

Mutex::CriticalSectionLock& StreamLock() {
  static auto* lock = new Mutex::CriticalSectionLock();
  return *lock;
}
// Holds at most one stream per kind and is touched under StreamLock only.
std::map<int, std::shared_ptr<StreamContext>>& Streams() {
  static auto* streams = new std::map<int, std::shared_ptr<StreamContext>>();
  return *streams;
}

Mutex::SrwLock& CallbackLock() {
  static auto* lock = new Mutex::SrwLock();
  return *lock;
}
std::map<std::string, PluginCallback>& Callbacks() {
  static auto* callbacks = new std::map<std::string, PluginCallback>();
  return *callbacks;
}

Thread& ConnectionThread() {
  static auto* thread = new Thread("grpcConnectionManagerThread", kThreadPriorityNormal);
  return *thread;
}

// A status travels as the thread's exit code: -273 becomes 4294967023 here, and Stop narrows it to
// int32_t to get -273 back.
uint32_t ConnectionThreadRoutine(void*) { return static_cast<uint32_t>(ConnectionManagerMain()); }

}  // namespace

StreamContext::~StreamContext() = default;

// The closed flag goes first, so a thread woken by the next two calls finds the stream closed. It
// has to stand repeated calls: a stream's own thread stops it, and UnregisterStream then does so
// again.
void StreamContext::Stop() {
  closed_.store(true, std::memory_order_release);
  wait_.RequestStop();
  context_.TryCancel();
}

std::string ConnectionState::GetToken() {
  Mutex::SrwSharedGuard hold(lock_);
  return info_.token();
}

void ConnectionState::SetInfo(const proto::StartUpInfo& info) {
  Mutex::SrwExclusiveGuard hold(lock_);
  // Clearing first makes this a replacement. MergeFrom alone would keep each old field that the
  // new message leaves unset, such as an earlier token.
  info_.Clear();
  info_.MergeFrom(info);
}

ConnectionState& GetConnectionState() {
  static auto* state = new ConnectionState();
  return *state;
}

const char* PluginName() { return "agentComms"; }

NimboStatus Start() {
  const NimboStatus status =
      PolicyConfig::GetInstance().RegisterConfigCallback("agentComms", &ConfigureCallback);
  if (status != kStatusSuccess) return TK_FAIL(status);
  // Undoes an earlier Stop. Until the flag and the wait are reset, RegisterStream would stop each
  // new stream and the link's sleeps would end at once.
  g_stopping.store(false, std::memory_order_release);
  LinkWait().Reset();
  (void)ConnectionThread().Rearm();
  return kStatusSuccess;
}

NimboStatus StartConnectionThread() {
  Thread& thread = ConnectionThread();
  if (thread.IsStarted()) return kStatusSuccess;
  return thread.Start(&ConnectionThreadRoutine, nullptr);
}

// The order matters: the final report while the check-in stream is still open, then the flag, then
// the streams and the waits, and the join last, because the thread can end only once its blocking
// calls and sleeps are broken off.
NimboStatus Stop() {
  std::shared_ptr<StreamContext> checkin;
  {
    Mutex::LockGuard hold(StreamLock());
    auto found = Streams().find(kCheckinStreamKind);
    // The copied pointer keeps the stream alive while SendFinal runs without StreamLock, even if
    // its own thread unregisters it meanwhile.
    if (found != Streams().end()) checkin = found->second;
  }
  if (checkin != nullptr) {
    // The cast is unchecked, so only an AgentContext may be registered under kCheckinStreamKind.
    auto* context = static_cast<AgentContext*>(checkin.get());
    (void)context->SendFinal();
  }
  checkin.reset();

  // Set before the loop over the streams. A stream registered before that loop takes the lock is
  // stopped by it, and one that comes later sees the flag in RegisterStream, so none slips
  // through.
  g_stopping.store(true, std::memory_order_release);
  {
    Mutex::SrwExclusiveGuard hold(CallbackLock());
    Callbacks().clear();
  }
  {
    Mutex::LockGuard hold(StreamLock());
    for (auto& [kind, stream] : Streams()) stream->Stop();
  }
  LinkWait().RequestStop();
  Thread& thread = ConnectionThread();
  const ThreadState state = thread.GetState();
  // A thread that was never started has nothing to join.
  if (state != ThreadState::kRunning && state != ThreadState::kFinished) return kStatusSuccess;
  uint64_t exit_code = 0;
  (void)thread.Join(&exit_code);
  {
    // Streams the threads left behind are dropped with them.
    Mutex::LockGuard hold(StreamLock());
    Streams().clear();
  }
  return static_cast<NimboStatus>(static_cast<int32_t>(exit_code));
}

void PluginStop() { (void)Stop(); }

void ResetForTesting() {
  g_stopping.store(false, std::memory_order_release);
  LinkWait().Reset();
  SetAgentProcessId(-1);
  SetConnected(false);
  SetMigrationInProgress(false);
  PolicyBuilderState& builder = GetConnectionState().builder;
  builder.cachedInput.Clear();
  builder.cachedOutput.Clear();
  builder.featuresIdx = 0;
  builder.fqdnEnabled = false;
  builder.rebuildRequested.store(false);
  GetConnectionState().SetInfo(proto::StartUpInfo());
}

NimboStatus ConfigureCallback(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                              PolicyConfig::ArtifactMap&, Quorvel::QuorvelMap&) {
  if (settings == nullptr) return kStatusSuccess;
  const auto* section = dynamic_cast<const PolicyConfig::AgentCommsSection*>(settings.get());
  // A section of another type leaves the current settings as they are and is not an error.
  if (section == nullptr) return kStatusSuccess;
  SetOrphanSettings(section->orphanedRemediation, section->failureCountThreshold,
                    section->failureCountAfterAgentStartThreshold);
  return kStatusSuccess;
}

void RegisterPluginCallback(const std::string& name, PluginCallback callback) {
  // An empty function is turned away because calling it in NotifyAgentProcessId would throw; an
  // entry already held under the name stays.
  if (!callback) return;
  Mutex::SrwExclusiveGuard hold(CallbackLock());
  Callbacks()[name] = std::move(callback);
}

void UnregisterPlugin(const std::string& name) {
  // The exclusive hold waits for a notification in progress, so once this returns the callback is
  // no longer running on behalf of this entry.
  Mutex::SrwExclusiveGuard hold(CallbackLock());
  Callbacks().erase(name);
}

void NotifyAgentProcessId() {
  const int32_t pid = GetAgentProcessId();
  // A pid of -1 means no agent; the seal timer is armed before the callbacks hear of the loss.
  if (pid == -1) VaultConfig::ArmSealTimer();
  {
    // Callbacks run inside the shared hold, so one that registers or unregisters a callback would
    // wait for a lock its own thread holds.
    Mutex::SrwSharedGuard hold(CallbackLock());
    for (const auto& [name, callback] : Callbacks()) callback(pid);
  }
  if (pid != -1) {
    // The connection stands before the re-apply below is asked for: that
    // re-apply, and every apply after it, checks the connectivity, and one
    // that failed because the agent was not there yet is not failed again
    // for it.
    agentConnected.store(true, std::memory_order_release);
    PolicyConfig& policy = PolicyConfig::GetInstance();
    if (policy.apply_state() == PolicyConfig::kApplyFailed) policy.stored().RequestReapply();
  } else {
    agentConnected.store(false, std::memory_order_release);
  }
}

void RegisterStream(int kind, std::shared_ptr<StreamContext> stream) {
  Mutex::LockGuard hold(StreamLock());
  auto found = Streams().find(kind);
  if (found != Streams().end()) {
    // A stream still registered under the kind is stopped before it is replaced, which breaks off
    // the blocking calls of the thread that uses it.
    found->second->Stop();
    Streams().erase(found);
  }
  if (IsStopping()) {
    stream->Stop();
    return;
  }
  Streams()[kind] = std::move(stream);
}

void UnregisterStream(int kind, const StreamContext* stream) {
  // Declared before the guard so that it is destroyed after it: the registry's reference to the
  // stream is dropped without StreamLock held.
  std::shared_ptr<StreamContext> removed;
  Mutex::LockGuard hold(StreamLock());
  auto found = Streams().find(kind);
  if (found == Streams().end()) return;
  // A null stream removes whatever the kind holds. Otherwise only the caller's own entry goes, so
  // a thread that finishes late cannot remove its successor's stream.
  if (stream != nullptr && found->second.get() != stream) return;
  found->second->Stop();
  removed = std::move(found->second);
  Streams().erase(found);
}

std::shared_ptr<StreamContext> FindStream(int kind) {
  Mutex::LockGuard hold(StreamLock());
  auto found = Streams().find(kind);
  return found == Streams().end() ? nullptr : found->second;
}

bool IsStopping() { return g_stopping.load(std::memory_order_acquire); }
bool IsConnected() { return g_connected.load(std::memory_order_acquire); }
void SetConnected(bool connected) { g_connected.store(connected, std::memory_order_release); }
// Process control reads the same value: it never ends the validated agent.
int32_t GetAgentProcessId() { return ConnectedAgentPid().load(std::memory_order_acquire); }
void SetAgentProcessId(int32_t pid) { ConnectedAgentPid().store(pid, std::memory_order_release); }
std::shared_ptr<LinkHost> GetLinkHost() { return Installed().Get(); }
std::shared_ptr<LinkHost> UseLinkHost(std::shared_ptr<LinkHost> host) {
  return Installed().Use(std::move(host));
}
bool ValidatePipeServer() { return g_validate_pipe_server.load(std::memory_order_acquire); }
void SetValidatePipeServerForTesting(bool validate) {
  g_validate_pipe_server.store(validate, std::memory_order_release);
}
bool AttemptToStartAgent() { return g_attempt_to_start_agent.load(std::memory_order_acquire); }
uint32_t FailureCountThreshold() {
  return g_failure_count_threshold.load(std::memory_order_acquire);
}
uint32_t FailureCountAfterAgentStartThreshold() {
  return g_failure_count_after_start_threshold.load(std::memory_order_acquire);
}
void SetOrphanSettings(bool attempt_to_start_agent, uint32_t failure_count_threshold,
                       uint32_t failure_count_after_agent_start_threshold) {
  g_attempt_to_start_agent.store(attempt_to_start_agent, std::memory_order_release);
  g_failure_count_threshold.store(failure_count_threshold, std::memory_order_release);
  // The threshold after a start attempt is capped at the general one just passed in: 10 and 20 are
  // stored as 10 and 10, while 40 and 20 stay as given.
  if (failure_count_after_agent_start_threshold > failure_count_threshold) {
    failure_count_after_agent_start_threshold = failure_count_threshold;
  }
  g_failure_count_after_start_threshold.store(failure_count_after_agent_start_threshold,
                                              std::memory_order_release);
}
bool MigrationInProgress() { return g_migration_in_progress.load(std::memory_order_acquire); }
void SetMigrationInProgress(bool in_progress) {
  g_migration_in_progress.store(in_progress, std::memory_order_release);
}

std::vector<uint8_t> GetVerificationKey() { return SignedPolicy::GetVerificationKey(); }
void SetVerificationKey(std::vector<uint8_t> key) {
  SignedPolicy::SetVerificationKey(std::move(key));
}

Mutex::CriticalSectionLock& ActionSealLock() {
  static auto* lock = new Mutex::CriticalSectionLock();
  return *lock;
}

Mutex::WakeableWait& LinkWait() {
  static auto* wait = new Mutex::WakeableWait();
  return *wait;
}

NimboStatus StartAgentService() {
  // The local copy keeps the host alive through the call even when UseLinkHost replaces it
  // meanwhile.
  const std::shared_ptr<LinkHost> host = GetLinkHost();
  if (host == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  return host->StartAgentService();
}

NimboStatus ReportOrphaned() {
  const std::shared_ptr<LinkHost> host = GetLinkHost();
  if (host == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  return host->ReportOrphaned();
}

void DisableIsolationWhenOrphaned() {
  if (const std::shared_ptr<LinkHost> host = GetLinkHost()) host->DisableIsolation();
}

}  // namespace AgentComms
