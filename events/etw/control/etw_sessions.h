// The four trace sessions of the ETW collection and their consumer
// threads: "Tarnvik-TI" (Threat-Intelligence and Kernel-Process),
// "Tarnvik-Kernel" (the kernel-side API providers; consumed only after the
// memory map is built whenever Threat-Intelligence runs), "Tarnvik-User"
// (the user-mode providers) and the operating system's "EventLog-Security",
// which is attached to and never created, enabled or stopped. The sessions
// consumed from the start share one consumer thread ("EtwConsumer") blocked
// in one ProcessTrace over all of their traces, and the deferred one gets
// its own when it starts; each delivers every event to
// EtwEventRecordCallback.
//
// A consumer that cannot open its trace is reported at once: the thread
// that starts the consumers waits for every open to succeed or fail, so the
// failure reaches the same status report, the session's flags leave the
// enabled set and the session is stopped again; the others of its thread
// are consumed all the same.
//
// Callers: the controller (events/etw/control/etw_controller.h) on the events
// configuration thread; the Threat-Intelligence startup thread.
// Thread-safety: the table is written by the configuration thread and the
// startup thread, never for the same slot at the same time; trace handles
// are atomics because the consumer threads write them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "events/plugin/event_source.h"
#include "winemu/etw/etw.h"

namespace ETW {

inline constexpr uint32_t kSessionNormal = 0;
inline constexpr uint32_t kSessionDeferred = 1;
inline constexpr uint32_t kSessionUseExisting = 2;
inline constexpr size_t kSessionNameChars = 32;

// One consumer thread of one or more sessions and the outcome of their
// OpenTrace calls.
struct EtwConsumer {
  std::thread thread;
  std::mutex lock;
  std::condition_variable opened;
  bool tried = false;            // every open was made (under lock)
  std::vector<uint32_t> errors;  // per session, in the start's order: 0 opened
};

struct EtwSessionSlot {
  uint64_t mask = 0;
  // The thread consuming the session, shared with the other sessions it
  // consumes.
  std::shared_ptr<EtwConsumer> consumer;
  std::atomic<winemu::TRACEHANDLE> traceHandle{winemu::INVALID_PROCESSTRACE_HANDLE};
  struct Properties {
    winemu::EVENT_TRACE_PROPERTIES header;
    char16_t name[kSessionNameChars];
  } properties{};
  winemu::EVENT_TRACE_LOGFILEW logFile{};
  uint32_t startState = kSessionNormal;
  char16_t loggerName[kSessionNameChars] = {};
};
static_assert(sizeof(EtwSessionSlot::Properties) == 184);

inline constexpr size_t kSessionCount = 4;
std::array<EtwSessionSlot, kSessionCount>& SessionTable();
// Fills a slot's properties and log-file record for a logger name (cut to
// 31 characters), mask, start state and log-file mode.
void InitSessionSlot(EtwSessionSlot& slot, std::u16string_view name, uint64_t mask,
                     uint32_t start_state, uint32_t log_file_mode);

// Appends a failure: "<message>. " to the report's message and the message
// to the entry of every bit of `flags` below 34 (after ", " when the entry
// has text already).
void ReportEtwFailure(Events::SourceStateReport& report, uint64_t flags,
                      const std::string& message);

// Creates (or attaches) the sessions whose masks meet `requested` and
// enables their supported providers; the flags actually enabled. 0 stops
// everything.
uint64_t CreateEtwSessions(uint64_t requested, Events::SourceStateReport& report);
// Starts one consumer thread for the `count` slots and waits for their
// OpenTrace calls: 0 when every one opened; else kStatusFailedToCreateAThread
// with `errors[i]` the open failure of slot i (which has no consumer then;
// the others are consumed), or every one 0 when the thread could not be
// created.
NimboStatus StartEtwConsumers(EtwSessionSlot* const* slots, size_t count, uint32_t* errors);
// The same for one slot.
NimboStatus StartEtwConsumer(EtwSessionSlot& slot, uint32_t* error);
// Stops the sessions and joins the consumer threads: 0 or kStatusExternalFailure.
NimboStatus StopEtwSessions();
// Stops the agent's own sessions by name, whatever handles are held.
void StopExistingEtwSessions();
// StopEtwSessions, then closes every trace handle still open.
void CloseEtwSessions();
// Stops one slot's session (not the operating system's) and clears its
// handle.
void StopEtwSession(EtwSessionSlot& slot);

}  // namespace ETW
