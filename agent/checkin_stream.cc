/*
 * Keeps a two-way check-in stream open to the agent, applies the signed policies that arrive on it
 * and reports this process's state back. CheckinThreadMain creates one AgentContext per
 * connection, starts a report thread for it and then reads until stopping or closure, after which
 * it tears the stream down and reconnects. A received message is cached, built into a policy
 * document, verified, stored in the vault and applied from there. Both threads can process
 * expected units and write reports, so processing_lock_, expected_lock_ and write_lock_ guard the
 * processing, the cached message and the writes.
 */
#include "agent/internal/checkin_stream.h"

#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "agent/agent_link_host.h"
#include "agent/internal/policy_builder.h"
#include "agent/signed_document.h"
#include "comms/intake/checkin_errors.h"
#include "core/environment.h"
#include "core/logging/logging.h"
#include "foundation/storage/vault_config.h"
#include "policy/apply/stored_policy.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/policy_config.h"
#include "rules/common_schema/agent_state.h"
#include "winemu/base/clock.h"
#include "winemu/processes/launch/process_exit.h"
#include "winemu/processes/processes.h"

namespace {

// Pause before the next connection attempt, both when a stream could not be created and when one
// has ended.
constexpr uint32_t kRetryMs = 1000;
constexpr uint32_t kReadFailurePauseMs = 50;
// Upper bound on how long SendFinal waits for the read side to close: 2000 ms in steps of 5 ms
// gives at most about 400 polls.
constexpr uint32_t kFinalReportWaitMs = 2000;
constexpr uint32_t kFinalReportPollMs = 5;

// The text is cut at 1023 characters if the names and versions are longer; snprintf always
// terminates it.
std::string AppliedPolicyText(const AppliedPolicySnapshot& applied) {
  char text[1024];
  std::snprintf(text, sizeof(text),
                "Applied policy '%s' (Kovagard policy rev. %s. Agent policy rev. %s.)",
                applied.policyName.c_str(), applied.policyVersion.c_str(),
                applied.configurationVersion.c_str());
  return text;
}

uint32_t ReportRoutine(void* context) {
  return static_cast<uint32_t>(
      AgentComms::StateReportThreadMain(static_cast<AgentContext*>(context)));
}

}  // namespace

AgentContext::AgentContext(std::string token) : token_(std::move(token)) {}

AgentContext::~AgentContext() = default;

// The number is used directly as an index, so 3 gives "DEGRADED", while 7 or -1 gives an empty
// string. SendObserved casts the same numbers to proto::State, so the order here must stay in step
// with that enum.
std::string AgentContext::StateName(int32_t state) {
  static const char* const kNames[] = {"STARTING", "CONFIGURING", "HEALTHY", "DEGRADED",
                                       "FAILED",   "STOPPING",    "STOPPED"};
  return state >= 0 && state <= 6 ? kNames[state] : "";
}

std::string AgentContext::BuildHash() {
  // The banner ends in "commit: <40 hexadecimal digits>".
  const std::string banner = Environment::BuildBanner();
  // The last "commit: " is taken, so an earlier occurrence in the banner does no harm; 8 is the
  // length of that marker. A missing marker or fewer than 40 characters after it yields 40 zeros,
  // which keeps the field's length fixed.
  const size_t at = banner.rfind("commit: ");
  std::string hash = at == std::string::npos ? std::string() : banner.substr(at + 8, 40);
  if (hash.size() != 40) hash.assign(40, '0');
  return hash;
}

// stream_ is assigned only once the call has produced a stream, so a failed attempt leaves the
// member untouched and the caller can retry with a fresh context.
NimboStatus AgentContext::CreateReaderWriter(AgentComms::WorkerContext* worker) {
  if (worker == nullptr || worker->stub == nullptr) {
    TK_LOG(kLogInfo, "Failed to create reader/writer for CheckinV2Api");
    return TK_FAIL(kStatusInvalidParameter);
  }
  std::unique_ptr<Stream> stream = worker->stub->CheckinV2(&client_context());
  if (stream == nullptr) {
    TK_LOG(kLogInfo, "Failed to create reader/writer for CheckinV2Api");
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  stream_ = std::move(stream);
  TK_LOG(kLogInfo, "Successfully created reader/writer for CheckinV2Api");
  return kStatusSuccess;
}

// Blocks in Read until a message arrives or the stream ends. processing_lock_ is taken only after
// that, so the report thread can still run ReprocessExpected while this thread waits for the
// agent.
NimboStatus AgentContext::ReadExpected() {
  if (token_.empty()) return TK_FAIL(kStatusObjectIsNotInitialized);
  if (AgentComms::IsStopping()) return TK_FAIL(kStatusCanceled);
  TK_LOG(kLogTrace, "Waiting for CheckinExpected message via CheckinV2 api");
  proto::CheckinExpected expected;
  if (stream_ == nullptr || !stream_->Read(&expected)) {
    // SendFinal polls this flag to learn that the agent has ended the call. The short pause
    // further down keeps the caller's loop from spinning when Read fails again and again on a dead
    // stream.
    read_closed_.store(true);
    TK_LOG(kLogDebug, "Agent state stream is closed. Stopping state reading.");
    (void)wait().WaitMilliseconds(kReadFailurePauseMs);
    return TK_FAIL(kStatusContextIsClosed);
  }
  Mutex::LockGuard hold(processing_lock_);
  return ProcessExpected(expected);
}

// Runs the last received message through processing again; with nothing received yet there is
// nothing to do and that counts as success.
NimboStatus AgentContext::ReprocessExpected() {
  Mutex::LockGuard hold(processing_lock_);
  proto::CheckinExpected copy;
  {
    // The shared lock covers the copy only. ProcessExpected takes expected_lock_ exclusively, so
    // still holding it there would deadlock this thread.
    Mutex::SrwSharedGuard guard(expected_lock_);
    copy.CopyFrom(cached_expected_);
  }
  if (copy.units_size() == 0) return kStatusSuccess;
  TK_LOG(kLogInfo, "Reprocessing expected configuration after upgrade seal timeout");
  return ProcessExpected(copy);
}

NimboStatus AgentContext::ReportState(const std::string& message) {
  if (token_.empty()) return TK_FAIL(kStatusObjectIsNotInitialized);
  if (AgentComms::IsStopping()) return TK_FAIL(kStatusCanceled);
  const int32_t state = PolicyConfig::GetInstance().apply_state();
  // Accepts 0 to 5, STARTING to STOPPING. State 6, STOPPED, is passed in by SendFinal, which calls
  // SendObserved directly and so also bypasses the IsStopping check above.
  if (state < 0 || state > 5) {
    TK_LOG(kLogDebug, "Unable to report invalid state.");
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  return SendObserved(state, state, message);
}

// Builds one report covering each cached unit and writes it. It works on a copy of the cached
// message, so expected_lock_ is not held during logging, the host callback or the network write.
NimboStatus AgentContext::SendObserved(int32_t unit_state, int32_t policy_state,
                                       const std::string& message) {
  if (token_.empty()) return TK_FAIL(kStatusObjectIsNotInitialized);
  proto::CheckinExpected copy;
  {
    Mutex::SrwSharedGuard guard(expected_lock_);
    copy.CopyFrom(cached_expected_);
  }
  const NimboStatus error = GetCheckinError();
  const char* reason = NimboStatusToString(error);
  std::string why;
  // A pending check-in error outranks the policy state: with a healthy policy and one error in the
  // list, the report says DEGRADED and carries that error's code and text in the payload.
  if (error != kStatusSuccess) {
    unit_state = kStateDegraded;
    policy_state = kStateDegraded;
    why = reason;
    TK_LOG(kLogInfo, "Vodazere is setting status to %s, reason: %s", StateName(unit_state).c_str(),
           reason);
  } else if (policy_state != kStateHealthy) {
    why = "Policy Application Status";
    TK_LOG(kLogInfo, "Vodazere is setting status to %s, reason: Policy Application Status",
           StateName(unit_state).c_str());
  }
  if (unit_state != kStateStopped) {
    if (const std::shared_ptr<AgentComms::LinkHost> host = AgentComms::GetLinkHost()) {
      host->OnStateReport(StateName(unit_state), why);
    }
  }
  char payload_text[512];
  std::snprintf(payload_text, sizeof(payload_text),
                "{\"error\": { \"code\": %d, \"message\": \"%s\" } }", static_cast<int>(error),
                reason);
  google::protobuf::Struct payload;
  // Status texts hold no quotes or backslashes, so the text always parses.
  (void)google::protobuf::util::JsonStringToMessage(payload_text, &payload);

  proto::CheckinObserved observed;
  observed.set_token(token_);
  proto::CheckinObservedVersionInfo* version = observed.mutable_version_info();
  version->set_name("Vodazere");
  version->set_build_hash(BuildHash());
  observed.set_pid(static_cast<uint64_t>(winemu::GetCurrentProcessId()));
  TK_LOG(kLogDebug, "== Sending CheckinObserved to agent ==");
  TK_LOG(kLogDebug, "  name:    Vodazere");
  TK_LOG(kLogDebug, "  pid:    %llu", static_cast<unsigned long long>(observed.pid()));
  TK_LOG(kLogDebug, "  version: %s", Environment::GetVersion());
  TK_LOG(kLogDebug, "  payload:");
  TK_LOG(kLogDebug, "    error_code:   %d", static_cast<int>(error));
  TK_LOG(kLogDebug, "    error_string: %s", reason);
  TK_LOG(kLogDebug, "  units:");
  for (const proto::UnitExpected& expected : copy.units()) {
    proto::UnitObserved* unit = observed.add_units();
    if (unit == nullptr) return TK_FAIL(kStatusOutOfMemory);
    unit->set_id(expected.id());
    unit->set_type(expected.type());
    // The index is echoed from the expected unit, as features_idx is further down, so the report
    // refers to the configuration it answers.
    unit->set_config_state_idx(expected.config_state_idx());
    // A unit the agent wants stopped is reported as STOPPED whatever the overall state is. With
    // unit_state 2, such a unit gets STOPPED and the others get HEALTHY.
    unit->set_state(expected.state() == proto::STOPPED ? proto::STOPPED
                                                       : static_cast<proto::State>(unit_state));
    unit->set_message(message);
    unit->mutable_payload()->CopyFrom(payload);
    TK_LOG(kLogDebug, "    %s:", expected.type() == proto::INPUT ? "INPUT" : "OUTPUT");
    TK_LOG(kLogDebug, "      id:    %s", unit->id().c_str());
    TK_LOG(kLogDebug, "      state: %s", StateName(unit->state()).c_str());
    TK_LOG(kLogDebug, "      message: %s", message.c_str());
  }
  observed.set_features_idx(copy.features_idx());
  // gRPC permits one writer at a time alongside a reader, and both the read thread and the report
  // thread end up here. The lock also keeps Finish from resetting stream_ during a write.
  Mutex::LockGuard hold(write_lock_);
  if (stream_ == nullptr || !stream_->Write(observed)) return TK_FAIL(kStatusFailedToWrite);
  return kStatusSuccess;
}

// Sends the last report and half-closes the stream, so nothing can be written after it. The result
// is that of the report itself; running out of waiting time does not change it.
NimboStatus AgentContext::SendFinal() {
  const NimboStatus status = SendObserved(kStateStopped, kStateStopped, "Vodazere is stopped");
  {
    // Held for the half-close only, so that the wait below does not block Finish or another
    // writer.
    Mutex::LockGuard hold(write_lock_);
    if (stream_ == nullptr || !stream_->WritesDone()) return status;
  }
  // The agent ends the call once it has read everything; until the read
  // side has seen that end, the final report may still be in flight, and
  // stopping the call now would drop it.
  for (uint32_t waited = 0; waited < kFinalReportWaitMs && !read_closed_.load();
       waited += kFinalReportPollMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kFinalReportPollMs));
  }
  return status;
}

void AgentContext::Finish() {
  Mutex::LockGuard hold(write_lock_);
  if (stream_ == nullptr) return;
  // Cancelling first lets the Finish call below return promptly instead of waiting for the agent
  // to end the stream. Since stream_ is reset afterwards, a second call does nothing.
  client_context().TryCancel();
  (void)stream_->Finish();
  stream_.reset();
}

// Both callers hold processing_lock_, so two messages are never built or applied at once. A
// message without units is rejected before it can replace the cached one.
NimboStatus AgentContext::ProcessExpected(const proto::CheckinExpected& expected) {
  if (token_.empty()) return TK_FAIL(kStatusObjectIsNotInitialized);
  if (AgentComms::IsStopping()) return TK_FAIL(kStatusCanceled);
  if (expected.units_size() == 0) return TK_FAIL(kStatusInvalidConfiguration);
  {
    Mutex::SrwExclusiveGuard guard(expected_lock_);
    // The cache is replaced before the build, so later reports list the new units even if
    // building, verifying or applying them fails.
    cached_expected_.Clear();
    cached_expected_.MergeFrom(expected);
  }
  bool shutdown = false;
  uint64_t index = 0;
  bool changed = false;
  bool apply_needed = false;
  Quorvel::QuorvelMap document;
  TK_RETURN_IF_ERROR(AgentV2PolicyBuilder::Build(AgentComms::GetConnectionState().builder, expected,
                                                 document, shutdown, index, changed, apply_needed));
  if (shutdown) {
    if (!AgentComms::IsStopping()) {
      // Must be set before the report, because ReportState reads the state to send from
      // PolicyConfig. The process keeps running after a shutdown request, and the request counts
      // as handled even if the report could not be written.
      PolicyConfig::GetInstance().set_apply_state(PolicyConfig::kApplyShutdown);
      if (ReportState("Received shutdown") == kStatusFailedToWrite) {
        TK_LOG(kLogWarning, "Agent state stream is closed. Unable to report shutdown.");
      }
      TK_LOG(kLogInfo,
             "Received a shutdown request from Agent. Ignoring until uninstall is requested");
    }
    return kStatusSuccess;
  }
  if (!changed) {
    TK_LOG(kLogDebug, "Configuration has not changed, not reporting out of cycle state to agent");
    return kStatusSuccess;
  }
  // A change that needs no apply skips verification and storage but is still reported. A failed
  // verification or save returns here, so no applied-policy report is sent for it; the periodic
  // reports go on.
  if (apply_needed) TK_RETURN_IF_ERROR(VerifyAndApply(document, index));

  const AppliedPolicySnapshot applied = AppliedPolicyInfo::Get();
  if (ReportState(AppliedPolicyText(applied)) == kStatusFailedToWrite) {
    TK_LOG(kLogWarning, "Agent state stream is closed. Unable to report applied policy %s.",
           applied.policyId.c_str());
    return TK_FAIL(kStatusFailedToWrite);
  }
  return kStatusSuccess;
}

NimboStatus AgentContext::VerifyAndApply(Quorvel::QuorvelMap& document,
                                         uint64_t agent_config_index) {
  // Stays held through verification, storage, key replacement and apply, so code taking the same
  // lock cannot see the new policy paired with the old key.
  Mutex::LockGuard seal(AgentComms::ActionSealLock());
  std::vector<uint8_t> key;
  std::vector<std::string> hashes;
  bool tamper = false;
  const NimboStatus verified = AgentV2PolicyBuilder::VerifyPolicy(document, key, hashes, tamper);
  // On failure nothing has been changed yet: the vault, the verification key and the tamper
  // protection setting stay as they were.
  if (verified != kStatusSuccess) {
    TK_LOG(kLogError, "Not applying config from agent because signature verification failed: %s",
           NimboStatusToString(verified));
    return TK_FAIL(verified);
  }
  // Needs both the flag and at least one hash: a policy that asks for tamper protection but brings
  // no hashes leaves it inactive.
  Agent::SetTamperProtectionActive(tamper && !hashes.empty());
  // Parked here until ApplyPolicy knows the outcome of the vault write, and moved from there into
  // the link's verification key.
  pending_key_ = std::move(key);
  return ApplyPolicy(document, agent_config_index);
}

NimboStatus AgentContext::ApplyPolicy(Quorvel::QuorvelMap& document, uint64_t agent_config_index) {
  if (token_.empty()) return TK_FAIL(kStatusObjectIsNotInitialized);
  if (AgentComms::IsStopping()) return TK_FAIL(kStatusCanceled);
  // The policy is stored with its signature, so that the policy manager
  // verifies what it applies from the vault, now and at every start.
  std::string text;
  NimboStatus status = document.ToJson(text);
  // If serialising fails, the write is skipped and the error falls through to the general failure
  // branch below, where the old verification key is kept.
  if (status == kStatusSuccess) {
    std::string timestamp;
    status = VaultConfig::WriteConfig(text.data(), text.size(), timestamp, false, false);
  }
  // A read-only vault is not treated as an error. The message stays in cached_expected_, and the
  // report thread processes it again once TakeRestoredFlag returns true.
  if (status == kStatusReadOnly) {
    TK_LOG(kLogInfo, "Ignoring received policy change until the upgrade or unenroll is complete.");
    (void)AgentComms::LinkWait().WaitMilliseconds(kReadFailurePauseMs);
    AgentComms::SetVerificationKey(std::move(pending_key_));
    return kStatusSuccess;
  }
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Did not apply new policy from Agent because it could not be saved to disk");
    return TK_FAIL(status);
  }
  TK_LOG(kLogInfo, "Wrote config file received from agent");
  // The stored policy is now signed by its own key, so that key is the one
  // the policy manager verifies it with, and every later policy and action
  // must be signed by.
  AgentComms::SetVerificationKey(std::move(pending_key_));
  const uint64_t sequence = agent_config_index;
  // A failed apply is logged but not returned, since the policy is already stored. ProcessExpected
  // therefore goes on to report, and the agent learns the outcome from the apply state.
  if (PolicyConfig::GetInstance().stored().ApplyPolicyFromVault(&sequence) != kStatusSuccess) {
    // Applied with warnings, the policy is in force: its response names them.
    if (AppliedPolicyInfo::OnlyWarned()) {
      TK_LOG(kLogInfo, "Applied new policy from Agent with warnings.");
    } else {
      TK_LOG(kLogError, "Failed to apply new policy from Agent.");
    }
  }
  return kStatusSuccess;
}

// ---- The check-in error list ----------------------------------------------------

NimboStatus AgentContext::AddCheckinError(const NimboStatus& code) {
  // A code already in the list is not added twice; the caller gets kStatusAlreadyExists. The list
  // lives outside AgentContext, so its entries survive a reconnect.
  if (!Comms::CheckInErrors::AddIfAbsent(code, NimboStatusToString(code))) {
    TK_LOG(kLogDebug, "Agent checkin error already set: %d %s", static_cast<int>(code),
           NimboStatusToString(code));
    return TK_FAIL(kStatusAlreadyExists);
  }
  return kStatusSuccess;
}

NimboStatus AgentContext::RemoveCheckinError(const NimboStatus& code) {
  if (!Comms::CheckInErrors::Remove(code)) return TK_FAIL(kStatusNotFound);
  return kStatusSuccess;
}

void AgentContext::ClearCheckinErrors() { Comms::CheckInErrors::ClearAll(); }

// Gives the first entry only, so with several errors pending a report names one. SendObserved
// takes kStatusSuccess to mean that there is none.
NimboStatus AgentContext::GetCheckinError() {
  return static_cast<NimboStatus>(Comms::CheckInErrors::First());
}

// ---- The threads ----------------------------------------------------------------

namespace AgentComms {

// Reports once per kReportPeriodMs, starting right away. Only a failed write ends the loop early;
// other report errors, such as an invalid state, are retried in the next period.
NimboStatus StateReportThreadMain(AgentContext* context) {
  if (context == nullptr) return TK_FAIL(kStatusInvalidParameter);
  while (!IsStopping() && !context->IsClosed()) {
    bool reprocess = false;
    if (VaultConfig::TakeRestoredFlag()) reprocess = true;
    if (reprocess) {
      // Set before reprocessing because ReprocessExpected hands this same builder to Build; set
      // afterwards, it could only affect a later build.
      GetConnectionState().builder.rebuildRequested.store(true);
      const NimboStatus status = context->ReprocessExpected();
      if (status != kStatusSuccess) {
        TK_LOG(kLogWarning, "Unable to reprocess expected config after upgrade timeout: %s",
               NimboStatusToString(status));
      }
    }
    const AppliedPolicySnapshot applied = AppliedPolicyInfo::Get();
    const std::string message =
        applied.policyId.empty() ? std::string() : AppliedPolicyText(applied);
    TK_LOG(kLogDebug, "Reporting current state via CheckinV2 api");
    if (context->ReportState(message) == kStatusFailedToWrite) {
      TK_LOG(kLogDebug, "Agent state stream is closed. Stopping state reporting.");
      break;
    }
    (void)context->wait().WaitMilliseconds(AgentContext::kReportPeriodMs);
  }
  context->Stop();
  return kStatusSuccess;
}

NimboStatus CheckinThreadMain(WorkerContext* worker) {
  if (worker == nullptr || worker->stub == nullptr) return TK_FAIL(kStatusInvalidParameter);
  for (;;) {
    if (IsStopping() || worker->connectionClosed.load(std::memory_order_acquire)) {
      return kStatusSuccess;
    }
    Thread report_thread("stateReportThread", kThreadPriorityNormal);
    // A new context is made on each turn, so the token is read afresh and no closed stream or flag
    // carries over from the previous connection.
    auto context = std::make_shared<AgentContext>(GetConnectionState().GetToken());
    TK_LOG(kLogDebug, "Invoking Checkin API.");
    if (context->CreateReaderWriter(worker) != kStatusSuccess) {
      (void)LinkWait().WaitMilliseconds(kRetryMs);
      continue;
    }
    // The thread receives a bare pointer, which stays valid because it is joined below before this
    // turn's shared_ptr goes away.
    if (report_thread.Start(&ReportRoutine, context.get()) != kStatusSuccess) {
      TK_LOG(kLogError, "Unable to start state report worker.");
      TK_LOG(kLogError, "Abort");
      winemu::ExitProcess(3);
    }
    RegisterStream(kCheckinStreamKind, context);
    // Results of ReadExpected are ignored on purpose of the loop's conditions: one rejected
    // configuration does not drop the connection, and the next call simply reads the next message.
    while (!IsStopping() && !worker->connectionClosed.load(std::memory_order_acquire) &&
           !context->IsClosed()) {
      (void)context->ReadExpected();
    }
    const ThreadState state = report_thread.GetState();
    // Joins only a thread that has really run. This comes before Finish, so the report thread no
    // longer uses the stream when it is cancelled and reset.
    if (state == ThreadState::kRunning || state == ThreadState::kFinished) {
      (void)report_thread.Join();
      TK_LOG(kLogDebug, "State report worker finished.");
    }
    UnregisterStream(kCheckinStreamKind, context.get());
    // Runs on the thread that also does the reading, after the read loop has ended, so stream_ is
    // not reset underneath a blocked Read of that loop.
    context->Finish();
    (void)LinkWait().WaitMilliseconds(kRetryMs);
    if (!IsStopping() && !worker->connectionClosed.load(std::memory_order_acquire)) {
      TK_LOG(kLogInfo, "Attempting to reestablish Agent check-in stream.");
    }
  }
}

}  // namespace AgentComms
