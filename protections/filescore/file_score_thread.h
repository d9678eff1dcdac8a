// "FileScoreThread": runs only while files wait (the first one queued
// starts it; it ends once the queue, the parked files and its retries are
// empty, or at the feature's stop). It takes the queued files in batches of
// up to 12, the first at once and then, after a full batch or with files to
// try again, 100 ms apart (also within the 90 s after a resume that hold
// the running-process scan back), drops trusted and excepted ones (an
// excepted file is remembered as clean), makes sure each can be opened and
// read, and hands it to ClassifyAndAct at the service's own priority (not
// in background processing mode: a busy host would starve the verdict). A file that cannot be
// opened is tried again in up to 5 later passes; one whose read meets a sharing violation until it
// was loaded 5 times.
//
// Callers: Enqueue (StartWorkerIfIdle). Thread-safety: one worker at a time
// runs the body; the queue and the state have their own locks, and the
// state's workerLock decides whether a worker runs.
#pragma once

#include <cstdint>
#include <memory>

#include "core/status.h"

namespace FileScore {

struct State;

// The worker's body; 0 once nothing waits or at stop,
// kStatusInvalidOrUnpermittedStateEncountered when the stop came while a batch was in hand.
uint32_t RunEventsThread(void* state);
// Starts the worker unless one runs or the feature is stopped; a worker that
// cannot start leaves the files queued for the next Enqueue's.
void StartWorkerIfIdle(State& state);

// The calling thread's background processing mode (lowest CPU weight,
// idle I/O) until the last owner lets go; empty when it could not be
// entered.
std::shared_ptr<void> EnterBackgroundMode();

}  // namespace FileScore
