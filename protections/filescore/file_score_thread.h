// "FileScoreThread": takes the queued files in batches of up to 12 (waiting
// for the first without a time limit, so an idle queue costs no wake-up; 100
// ms apart, also within the 90 s after a resume that hold the
// running-process scan back), drops
// trusted and excepted ones (an excepted file is remembered as clean),
// makes sure each can be opened and read, and hands it to ClassifyAndAct
// in background processing mode. A file that cannot be opened is tried
// again in up to 5 later passes; one whose read meets a sharing violation
// until it was loaded 5 times.
//
// Callers: the feature's start (one thread). Thread-safety: the thread
// alone runs the body; the queue and the state have their own locks.
#pragma once

#include <cstdint>
#include <memory>

#include "core/status.h"

namespace FileScore {

struct State;

// The thread's body; 0 at stop, kStatusInvalidOrUnpermittedStateEncountered when the stop came
// while a batch was in hand.
uint32_t RunEventsThread(void* state);

// The calling thread's background processing mode (lowest CPU weight,
// idle I/O) until the last owner lets go; empty when it could not be
// entered.
std::shared_ptr<void> EnterBackgroundMode();

}  // namespace FileScore
