// The replay of the on-disk document log into the in-memory queue
// ("DocumentLoggingConsumerThread") and the watch over the log directory's
// size (the shared timer's task "DocumentLoggingLimit").
//
// The replay resumes after the last delivered identifier that the bulk
// consumer stored; when that identifier is not in the log (or unreadable)
// the whole log is replayed. It walks the log towards the newest logged
// document (at start, the newest stored one, so that what an earlier run
// left undelivered goes out at once) and on to the end of the log, pausing
// while the in-memory queue is three quarters full, and
// never drops a record: a refused push ends the walk and a later walk reads
// the record again. The documents the intake handed to the log lately are
// sent from memory (CommsContext::recent) rather than read back, each once
// the log can read it (so that a delivered identifier is always found in
// the log after a restart) and only while each follows the one replayed
// before it; the log is walked for anything else. Walks pass over the stores that hold nothing
// after the resume point, and the replay thread's walks wait at the threshold for room rather than
// end (see ReplayState::pauseInWalk).
//
// The limit check re-applies the stored policy whenever the directory
// crosses its size limit, so that the "comms" configuration sets the
// storage-full state and reports it.
//
// Thread-safety: each routine runs on its own thread; the walk runs without
// any lock of the output state (the log serialises itself).
#pragma once

#include <cstdint>
#include <string>

#include "comms/comms_context.h"

namespace Comms {

// The replay's position and progress.
struct ReplayState {
  std::string resumeId;  // records up to this identifier are skipped
  std::string targetId;  // the newest logged document, the goal of a pass
  bool targetReached = false;
  uint64_t queued = 0;     // documents pushed by this thread
  uint64_t threshold = 0;  // three quarters of the queue's capacity
  uint64_t searched = 0;   // records visited by the current walk
  uint64_t queuedThisWalk = 0;
  // The replay thread's walks: at the threshold the walk waits (at most one
  // whole pause of the queue-full wait) for the bulk consumer to take a
  // batch and goes on from where it is, instead of ending and reading the
  // log again from its start; a queue still full after the wait ends it.
  bool pauseInWalk = false;
  // The current walk ended before the end of the log (full queue, stop).
  bool walkEnded = false;
  CommsContext* context = nullptr;
};

// The start of the replay: finds the resume point and the threshold.
void BeginReplay(CommsContext& context, ReplayState& state);

// The documents the log holds that the output has not taken: those after
// the last delivered identifier (all of them when it is not in the log),
// which the next start's replay sends. 0 with `count` set; the log's walk
// failure otherwise. Walks the whole log (for the status command and the
// end of a run, not a hot path); any thread, beside the replay.
NimboStatus CountUndelivered(CommsContext& context, uint64_t& count);
// One walk over the whole log; returns the documents it queued.
uint64_t ReplayWalk(CommsContext& context, ReplayState& state);
// Works towards `state.targetId` (walks until it is reached, a walk queues
// nothing, or the stop); pauses while the queue is at the threshold.
void ReplayTowardsTarget(CommsContext& context, ReplayState& state);

uint32_t ReplayMain(void* context);
// The limit check: a task of the shared timer once a minute, brought
// forward by WakeLimitCheck (the health listener). Start gives the timer's
// failure; Stop removes the task, waiting for a check in progress.
NimboStatus StartLimitCheck(CommsContext& context);
void WakeLimitCheck(CommsContext& context);
void StopLimitCheck(CommsContext& context);

// One look at the directory size by the limit check: re-applies the
// policy when the over/not-over state differs from storageFull. True when
// it asked for a re-application.
bool CheckStorageLimit(CommsContext& context);
// The same for the pipeline's health (comms/output_health.h): re-applies
// the policy when the pipeline turned DEGRADED or healthy since `degraded`,
// which it updates. True when it asked for a re-application.
bool CheckHealth(CommsContext& context, bool& degraded);

}  // namespace Comms
