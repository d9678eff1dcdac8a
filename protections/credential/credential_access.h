// CredentialAccess: the credential-access monitor of credential
// protection. While monitoring is on, the driver reports the process and
// thread handles that processes open on other processes (message
// 0x80000006); the monitor records those that ask for a monitored right in
// 5-second windows (credential_windows.h) and, after each window, reports a
// source's access to a protected process (the verified credential store,
// lsa_process.h) only when, with the same rights, the source opened no other
// process in that window and not two or more in the window before or after.
// Each reported access becomes a `CredentialAccessEvent` for its one
// consumer, the credential-access event source.
//
// Two named threads do the work: "CredentialAccessClassifierThread" closes
// the windows and decides; "CredentialAccessEventDispatcherThread" builds the
// events and calls the consumer. Start tells the driver the protected list
// (its credential targets), switches its handle reporting on, registers the
// consumer and starts both threads (new thread objects each time, so a
// Start after a Stop works); Stop undoes all of it. Enable and Shutdown are
// the plugin's start and stop: while shut down, messages are refused.
// RegisterMessages subscribes the handler to the driver link;
// InstallReportingService registers Start and Stop as the owner of the
// credential-access source's kind in the events layer's source table.
//
// Thread-safety: every call from any thread. Lock order: the start/stop
// lock, then the access lock and the classifier lock, taken together by
// Stop and Shutdown; the message handler holds the access lock shared and
// records in the windows, which lock only the source's shard; the
// classifier thread takes the classifier lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "driverlink/translation/handle_requests.h"
#include "eventlib/credential_access_event.h"
#include "events/plugin/source_owner.h"
#include "protections/credential/credential_windows.h"
#include "winemu/base/wstring.h"

namespace CredentialAccess {

using EventSink = Events::Sources::EventCallback;

// The window interval: 5 seconds of the installed clock.
inline constexpr uint32_t kIntervalMs = 5000;
// The hand-over queue between the classifier and the dispatcher.
inline constexpr size_t kQueueCapacity = 2048;

// The protected process ids (the verified credential store's process, or
// none), set once at start-up by the discovery (lsa_process.h) and read by
// the monitor; tests set their own.
void SetProtectedPids(std::vector<uint32_t> pids);
std::vector<uint32_t> ProtectedPids();

// Subscribes the message handler to 0x80000006 (once); 0 or the driver
// link's refusal. The withdrawal returns once no call of the handler runs.
[[nodiscard]] NimboStatus RegisterMessages();
void UnregisterMessages();
// Registers Start/Stop as the owner of the credential-access source (and,
// with `installed` false, withdraws them).
void InstallReportingService(bool installed = true);

// Switches monitoring on: kStatusInvalidParameter without a sink; 0 at once when a sink is
// installed; otherwise tells the driver the protected list (kStatusInvalidParameter for an empty
// list) and switches its handle reporting on, empties the hand-over queue, installs `sink` and
// starts both threads. A failing step undoes the others and its status is returned.
[[nodiscard]] NimboStatus Start(EventSink sink);
// Switches monitoring off: 0 when no sink is installed; kStatusInvalidOrUnloadableFunction when
// `sink` is not the installed one; otherwise tells the driver (a refusal is returned and the
// monitor keeps running), stops and joins both threads, clears the windows and removes the sink.
[[nodiscard]] NimboStatus Stop(EventSink sink);
// Whether a sink is installed.
bool IsStarted();
// The plugin's start: the hand-over queue and the classifier's wait reset,
// the stopped flag cleared.
void Enable();
// The plugin's stop: the stopped flag set, the classifier told to stop, the
// hand-over queue stopped and emptied. The sink, the driver's reporting and
// the threads are left to Stop; the threads end at their next check.
void Shutdown();

// The handler of the driver's handle-access reports (0x80000006).
void OnHandleMessage(const Kernel::HandleRequest& message);
// Filters and records one report: 0 (also for a report without a monitored right, which is not
// recorded); kStatusShuttingDown while shut down; kStatusObjectIsNotInitialized while monitoring
// is off; kStatusInvalidParameter for a handle type other than 0 and 1;
// kStatusQueueIsFullEventWasDropped when the windows' limits refuse it (counted in
// RequestsRefused).
[[nodiscard]] NimboStatus HandleMessage(const Kernel::HandleRequest& message);
// The request of a handle-access report, false for one of a handle type
// other than 0 and 1, or without a monitored right.
bool ReadRequest(const Kernel::HandleRequest& message, CredentialAccessRequest& out);

// The record of one request (always succeeds).
std::shared_ptr<CredentialAccessEvent> BuildEvent(const CredentialAccessRequest& request);
// The names of the requested rights; bits no name covers are appended as
// one lower-case hexadecimal text. An unknown handle type gives no names.
std::vector<std::string> DecodeDesiredAccess(const CredentialAccessRequest& request);
// The drive-letter form of a device path, or the path as given.
WString ToDosPath(const WString& device_path);

// Counts of the life of the program: requests recorded in a window,
// requests the windows' limits refused, classifier passes (counted once the
// pass's wait deadline is taken, so a test that sees the count may move the
// clock past it), requests handed to the dispatcher, events dispatched.
// All but RequestsRefused are seams only tests and benchmarks read.
uint64_t RequestsRecorded();
uint64_t RequestsRefused();
uint64_t ClassifierPasses();
uint64_t RequestsHandedOver();
uint64_t EventsDispatched();

}  // namespace CredentialAccess
