/*
 * Polls once a minute on its own thread and sends a heartbeat document when the interval has run
 * out. Configure writes the settings into atomics of one shared Heartbeat and starts the thread if
 * it is not running; Run then calls CheckAndSend, which builds and sends. New settings do not wake
 * the loop, so they take effect at its next check. Stop and the loop meet in the wait object,
 * which must be reset before each new start.
 */
#include "host/metadata/heartbeat.h"

#include "core/logging/logging.h"
#include "core/time/platform_time.h"
#include "policy/interfaces/document_builders.h"
#include "policy/interfaces/policy_outputs.h"
#include "rules/common_schema/agent_state.h"
#include "rules/common_schema/common_schema_fields.h"
#include "winemu/base/clock.h"

namespace HeartbeatThread {

Heartbeat& GetInstance() {
  // Never deleted, so the pointer given to the thread stays valid even during static destruction
  // at exit.
  static Heartbeat* const heartbeat = new Heartbeat();
  return *heartbeat;
}

void BuildDocument(Quorvel::QuorvelMap& document) {
  const bool billable = AppliedPolicyInfo::Get().billable;
  timespec now{};
  const NimboStatus timed = PlatformTime::GetCurrentTimespec(&now);
  if (timed != kStatusSuccess) {
    TK_TRACE_CLEANUP(timed);
    // A failed clock read does not hold the heartbeat back; it goes out with a zero time.
    now = timespec{};
  }
  std::string type;
  std::string dataset;
  std::string name_space;
  Agent::GetDataStream(Orx::kDocHeartbeat, type, dataset, name_space);
  (void)document.SetString("message", "Vodazere heartbeat");
  Quorvel::QuorvelMap stream;
  if (document.GetOrAddMap("data_stream", stream) == kStatusSuccess) {
    (void)stream.SetString("type", type);
    (void)stream.SetString("dataset", dataset);
    (void)stream.SetString("namespace", name_space);
  }
  (void)document.SetBool("billable", billable);
  (void)Timestamp::SetTimestampField(document, now);
  (void)Agent::AddAgentId(document);
}

bool CheckAndSend(Heartbeat& heartbeat) {
  if (!heartbeat.enabled.load()) return false;
  const uint64_t now = winemu::GetTickCount64();
  // Widened before the multiplication, since 32 bits would overflow above 4294967 seconds.
  const uint64_t interval_ms = static_cast<uint64_t>(heartbeat.intervalSeconds.load()) * 1000;
  // The interval is only tested once per check, so it is in effect rounded up to whole checks:
  // with 90 seconds, the check after 60 skips and the one after about 120 sends.
  if (now - heartbeat.lastSendTick.load() < interval_ms) return false;
  Quorvel::QuorvelMap document;
  BuildDocument(document);
  (void)Comms::SendDocument(document, 0);
  // Stored whatever the send returned, so a failed heartbeat is not repeated before the next
  // interval.
  heartbeat.lastSendTick.store(winemu::GetTickCount64());
  return true;
}

uint32_t Run(void* context) {
  Heartbeat& heartbeat = *static_cast<Heartbeat*>(context);
  while (!heartbeat.wait.IsStopRequested()) {
    (void)CheckAndSend(heartbeat);
    if (heartbeat.wait.WaitMilliseconds(kCheckIntervalMs) == Mutex::kWaitStopRequested) break;
  }
  return 0;
}

NimboStatus Configure(bool serverless, uint32_t interval_seconds) {
  Heartbeat& heartbeat = GetInstance();
  // A policy that clears serverless stops the heartbeats; the thread stays
  // and sends again when a later policy sets it.
  heartbeat.enabled.store(serverless);
  if (!serverless) return kStatusSuccess;
  heartbeat.intervalSeconds.store(interval_seconds);
  const ThreadState state = heartbeat.thread.GetState();
  if (state == ThreadState::kRunning) return kStatusSuccess;
  if (state == ThreadState::kFinished) (void)heartbeat.thread.Join();
  // Without this reset a stop request left by an earlier Stop would make Run return at once.
  heartbeat.wait.Reset();
  NimboStatus status = heartbeat.thread.Rearm();
  if (status == kStatusSuccess) status = heartbeat.thread.Start(&Run, &heartbeat);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to start heartbeat thread (%s)", NimboStatusToString(status));
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  return kStatusSuccess;
}

void Stop() {
  Heartbeat& heartbeat = GetInstance();
  // The request comes before the join, because Run leaves its loop only when it sees it.
  heartbeat.wait.RequestStop();
  if (heartbeat.thread.IsStarted()) (void)heartbeat.thread.Join();
}

}  // namespace HeartbeatThread
