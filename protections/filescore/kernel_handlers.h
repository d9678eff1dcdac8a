// File scoring on the driver's road: the handlers "fileScore" of the
// synchronous process message (0x90000002, the verdict of
// process_verdict.h) and local file change (0x90000001), and the callback
// of the asynchronous file message (0x80000001). A write drops the file's
// cached score; a new or changed executable (or a deleted, renamed or
// overwritten PE file) becomes a record on the events queue, unless
// "malware.on_write_scan" is off or the write-suppression rule skips it.
// The last skipped write of a file is delivered again 5 to 7 s after its
// last write (FlushSuppressedWrites, a cron job of period 1).
//
// Callers: the feature's start and configuration (register, enable,
// disable), the driver link's threads (the callbacks), the cron pass (on the shared timer thread).
// Thread-safety: any thread; the callbacks share the write-suppression
// cache, the score cache and the queue, each under its own lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "driverlink/sync_message_manager.h"
#include "driverlink/translation/scan_requests.h"
#include "winemu/base/wstring.h"

namespace FileScore {

struct State;

// Registers the two synchronous handlers, disabled, where not registered
// yet. 0, also without the manager (it may come up later: the handlers are
// then registered when they are enabled); the status of the first
// registration the manager refused.
NimboStatus RegisterKernelHandlers();
// Replaces the asynchronous registration and enables both handlers (after
// registering them where needed). kStatusNotFound when a handler could not be
// registered, kStatusInvalidOrUnpermittedStateEncountered without the manager.
NimboStatus EnableKernelHandlers();
// Removes the asynchronous registration and disables both handlers.
NimboStatus DisableKernelHandlers();
// While detection is on, enables the handlers again where the driver
// link's manager lacks them (it came up after the configuration, or a
// reconnect made a new one); the feature's cron job calls it. 0, or the
// status of the enabling.
NimboStatus EnsureKernelHandlers();
// Whether the asynchronous file callback is registered. Seam only tests and
// benchmarks read.
bool FileCallbackRegistered();

// The port's callback of the asynchronous file message (`context` is the
// State): the body read into its report and handed to OnFileChange.
void OnFileEventMessage(const uint8_t* body, uint64_t context);
// An asynchronous file change (the driver's, or a held write replayed).
void OnFileChange(const Kernel::FileChangeReport& change, State* state);
// True when the write's rescan is skipped (records the write).
bool IsFileEventSkipped(const Kernel::FileChangeReport& change, State* state);
// The synchronous local file change: the record is built before the reply
// and queued after it.
NimboStatus OnFileChangeMessage(void* context, KernelComms::SyncMessageArgs* args, void** out);
void OnFileChangeProcessed(void* context, KernelComms::SyncMessageArgs* args, void* prepared);

// Delivers the last skipped write of every file whose writes stopped 5 s
// before `now`, and forgets those files. 0.
NimboStatus FlushSuppressedWrites(State& state, uint64_t now);

// The path of a driver message in drive-letter form (unchanged when it
// names no known device).
WString DosPathOf(const WString& native);

}  // namespace FileScore
