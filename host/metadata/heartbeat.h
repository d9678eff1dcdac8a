// The heartbeat of a serverless agent: while the policy's "metadata"
// section says serverless, "HeartbeatThread" sends a small document
// {message, data_stream, billable, @timestamp, agent.id} through the output
// intake at the policy's interval, so the receiving side knows the endpoint
// is alive and whether it is billable. The "metadata" section callback
// enables it, sets its interval and starts the thread; a policy that clears
// serverless disables it again (the thread keeps running and sends
// nothing), and the plugin's stop ends the thread.
//
// Thread-safety: enabled and interval are atomics written by the policy
// thread and read by the heartbeat thread; the wake object guards its
// flags; building and sending run on "HeartbeatThread" without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "document/values/quorvel_map.h"

namespace HeartbeatThread {

inline constexpr uint32_t kCheckIntervalMs = 60000;

struct Heartbeat {
  Heartbeat() : thread("HeartbeatThread", kThreadPriorityNormal) {}
  Thread thread;
  Mutex::WakeableWait wait;
  std::atomic<uint64_t> lastSendTick{0};
  std::atomic<bool> enabled{false};
  std::atomic<uint32_t> intervalSeconds{30};
};

// The process-wide heartbeat, built on first use.
Heartbeat& GetInstance();

// The thread body; `context` is the Heartbeat. 0 once stopped.
uint32_t Run(void* context);
// One check of the loop: sends when enabled and an interval has passed
// since the last send. True when a document was handed to the output.
bool CheckAndSend(Heartbeat& heartbeat);

// Fills an empty map with the heartbeat document.
void BuildDocument(Quorvel::QuorvelMap& document);

// Enables (with the interval) or disables the heartbeat and, when enabled
// and the thread is not running, re-arms and starts it. kStatusInvalidOrUnpermittedStateEncountered
// when it cannot be started (logged).
NimboStatus Configure(bool serverless, uint32_t interval_seconds);
// Sets the stop flag, wakes and joins the thread when it was started. The
// stop flag is cleared again by the next start, so a later plugin start
// can run a heartbeat again.
void Stop();

}  // namespace HeartbeatThread
