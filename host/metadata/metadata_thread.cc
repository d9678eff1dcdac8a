/*
 * Each pass adds its wait step to a running count, refreshes the host facts and decides from the
 * count, two request bytes and the facts whether to send. A send needs an applied policy and puts
 * out the metadata document, then the metrics document, then possibly the last policy response.
 * Schedule hands Pass to the shared timer with a fixed step, and Unschedule removes it by the task
 * id kept in the feature's globals. Apart from that, a small record keeps the tick of the last
 * successful read of the CPU times, which a cron job renews when a reader has asked.
 */
#include "host/metadata/metadata_thread.h"

#include <algorithm>

#include "core/logging/logging.h"
#include "core/time/platform_time.h"
#include "core/time/shared_timer.h"
#include "host/metadata/host_facts.h"
#include "host/metadata/metadata_feature.h"
#include "host/metrics/metrics_document.h"
#include "policy/apply/policy_apply.h"
#include "policy/interfaces/document_builders.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/policy_config.h"
#include "rules/common_schema/common_schema_fields.h"
#include "rules/common_schema/event_fields.h"
#include "rules/common_schema/vodazere_fields.h"
#include "winemu/base/clock.h"
#include "winemu/system/info/system_times.h"

namespace MetadataThread {
namespace {

// The seconds counted towards the daily send; only the scheduled pass
// touches it (and Schedule before the first one).
uint32_t g_elapsed = 0;

// The daily interval of 86400 gives steps of 300 seconds; an interval of 60 gives 60, so a short
// one is not overslept.
uint32_t WaitStep() {
  return std::min(Metadata::GetGlobals().refreshIntervalSeconds.load(), kMaxWaitSeconds);
}

timespec Now() {
  timespec now{};
  const NimboStatus status = PlatformTime::GetCurrentTimespec(&now);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    now = timespec{};
  }
  return now;
}

void ResendPolicyResponse() {
  Quorvel::QuorvelMap response;
  double duration_ms = 0;
  uint64_t same_count = 0;
  PolicyConfig::GetInstance().apply().GetLastPolicyDocumentInfo(response, duration_ms, same_count);
  // Going on with an empty map would send a document holding nothing but an id and times.
  if (response.IsEmpty()) return;
  (void)OrxEvent::SetId(response);
  const timespec now = Now();
  (void)Timestamp::SetTimestampField(response, now);
  (void)OrxEvent::SetCreated(response, now);
  TK_LOG(kLogInfo, "Sending endpoint policy response, reason: system info changed");
  (void)Comms::SendDocument(response, 0);
}

}  // namespace

void BuildMetadataDocument(Quorvel::QuorvelMap& document) {
  (void)Orx::InitDocument(document, Orx::kDocMetadata);
  const timespec now = Now();
  (void)Timestamp::SetTimestampField(document, now);
  (void)OrxEvent::SetCreated(document, now);
  (void)OrxEvent::SetId(document);
  (void)Vodazere::SetPolicyApplied(document);
  (void)Orx::SetEndpointState(document);
  (void)Vodazere::SetCapabilities(document);
  Quorvel::QuorvelMap vodazere;
  if (document.GetOrAddMap("Vodazere", vodazere) == kStatusSuccess) {
    (void)vodazere.SetString("status", "enrolled");
  }
}

PassResult Pass(uint32_t wait_step, uint32_t& elapsed, std::string* reason) {
  Metadata::Globals& globals = Metadata::GetGlobals();
  elapsed += wait_step;
  const uint32_t interval = globals.refreshIntervalSeconds.load();
  TK_LOG(kLogTrace, "Metadata refresh interval %d", static_cast<int>(WaitStep()));
  // Each exchange takes and clears its byte in one step, so a request arriving later stays set for
  // the next pass.
  const bool policy_changed = globals.policyChanged.exchange(0) != 0;
  const bool requested = globals.offScheduleRequest.exchange(0) != 0;
  const bool changed = RefreshHostFacts();

  if (policy_changed) {
    elapsed = 0;
  } else if (requested || changed) {
    // An extra send leaves the daily count running unless the day is up as well: at 86100 + 300 =
    // 86400 this send stands in for the scheduled one.
    if (elapsed >= interval) elapsed = 0;
  } else if (elapsed >= interval) {
    elapsed = 0;
  } else {
    return PassResult::kIdle;
  }
  if (AppliedPolicyInfo::Get().status.empty()) return PassResult::kNoPolicy;

  Quorvel::QuorvelMap metrics;
  BuildMetricsDocument(metrics);
  Quorvel::QuorvelMap metadata;
  BuildMetadataDocument(metadata);
  const char* why = policy_changed ? "policy changed"
                    : changed      ? "system info changed"
                    : requested    ? "off-schedule send request"
                                   : "schedule";
  TK_LOG(kLogInfo, "Sending endpoint metrics and metadata, reason: %s", why);
  if (reason != nullptr) *reason = why;
  (void)Comms::SendDocument(metadata, 0);
  (void)Comms::SendDocument(metrics, 0);
  // Asks for the change itself, not the reason: a pass reported as "policy changed" repeats the
  // response too when the facts changed.
  if (changed) ResendPolicyResponse();
  return PassResult::kSent;
}

NimboStatus Schedule() {
  Metadata::Globals& globals = Metadata::GetGlobals();
  if (globals.task.load() != 0) return TK_FAIL(kStatusAlreadyRunning);
  // The task captures this step, so a later change of the refresh interval moves the due point in
  // Pass but not the timer's period.
  const uint32_t step = WaitStep();
  TK_LOG(kLogTrace, "Metadata refresh interval %d", static_cast<int>(step));
  g_elapsed = 0;
  SharedTimer::TaskId task = 0;
  // An early turn (a request) counts a whole step, as a full wait does.
  TK_RETURN_IF_ERROR(SharedTimer::Process().Add(
      "Metadata", step * 1000u, [step] { (void)Pass(step, g_elapsed); }, &task));
  globals.task.store(task);
  return kStatusSuccess;
}

void Unschedule() {
  // Swapping in 0 hands the id to one caller only; a second call finds 0 and removes nothing.
  const SharedTimer::TaskId task = Metadata::GetGlobals().task.exchange(0);
  if (task != 0) SharedTimer::Process().Remove(task);
}

uint64_t SystemCpuUpdate::RequestAndLastUpdate() {
  state_.store(kRequested);
  Mutex::SrwSharedGuard hold(lock_);
  return tick_;
}

bool SystemCpuUpdate::Update() {
  winemu::FILETIME idle;
  winemu::FILETIME kernel;
  winemu::FILETIME user;
  if (!winemu::GetSystemTimes(&idle, &kernel, &user)) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return false;
  }
  Mutex::SrwExclusiveGuard hold(lock_);
  tick_ = winemu::GetTickCount64();
  state_.store(kUpdated);
  return true;
}

void SystemCpuUpdate::Reset() {
  Mutex::SrwExclusiveGuard hold(lock_);
  tick_ = 0;
  state_.store(kNone);
}

SystemCpuUpdate& SystemCpu() {
  static SystemCpuUpdate* const record = new SystemCpuUpdate();
  return *record;
}

void ServeSystemCpuRequest(void* /*context*/) {
  SystemCpuUpdate& record = SystemCpu();
  // A failed read leaves the state at kRequested, so the next cron turn tries again.
  if (record.state() == SystemCpuUpdate::kRequested) (void)record.Update();
}

}  // namespace MetadataThread
