// CredentialAccess: the credential-access monitor of credential
// protection. The driver reports the process and thread handles that
// processes open on other processes (message 0x80000006); the monitor
// keeps those that ask for the monitored rights of a process the driver
// marks as a credential target, and turns each into a
// `CredentialAccessEvent` for its one consumer, the credential-access
// event source.
//
// Two named threads do the work: "CredentialAccessClassifierThread" takes
// the requests the message handler queued and decides which to report;
// "CredentialAccessEventDispatcherThread" builds the events and calls the
// consumer. StartReporting switches the driver's reporting on, registers
// the consumer and starts both threads; StopReporting undoes all of it.
// RegisterMessages (the feature's start) subscribes the handler to the
// driver link; InstallReportingService registers StartReporting and
// StopReporting as the owner of the credential-access source's kind in the
// events layer's source table, through which that source reaches them.
//
// Thread-safety: the access lock serialises Start/StopReporting and guards
// the consumer; the message handler runs on the driver link's asynchronous
// consumers and only queues; the queues are internally locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "driverlink/translation/handle_requests.h"
#include "eventlib/credential_access_event.h"
#include "events/plugin/source_owner.h"
#include "winemu/base/wstring.h"

namespace CredentialAccess {

// The rights watched per handle type: thread handles THREAD_SET_CONTEXT
// (0x10), process handles PROCESS_VM_OPERATION, PROCESS_VM_READ and
// PROCESS_VM_WRITE (0x38).
inline constexpr uint32_t kMonitoredThreadRights = 0x10;
inline constexpr uint32_t kMonitoredProcessRights = 0x38;

// One handle a process asked for, as the driver reported it.
struct CredentialAccessRequest {
  uint64_t time = 0;
  uint32_t desiredAccess = 0;
  uint32_t sourcePid = 0;
  uint32_t sourceTid = 0;
  uint32_t targetPid = 0;
  WString sourceImage;      // device form
  WString targetImage;      // device form
  uint32_t handleType = 0;  // 0 thread, 1 process
  struct Frame {
    WString modulePath;  // device form, or "Unbacked"
    uint64_t address = 0;
  };
  std::vector<Frame> frames;
};

// Subscribes the message handler to 0x80000006 (once); 0 or the driver
// link's refusal.
[[nodiscard]] NimboStatus RegisterMessages();
void UnregisterMessages();
// Registers StartReporting/StopReporting as the owner of the
// credential-access source (and, with `installed` false, withdraws them).
void InstallReportingService(bool installed = true);

// kStatusInvalidParameter without a consumer; 0 at once when a consumer is registered;
// otherwise switches the driver's handle-access reporting on, registers
// `consumer` (the credential-access source's callback), empties the queues
// and starts both threads. A failing step undoes the others and its status
// is returned.
[[nodiscard]] NimboStatus StartReporting(Events::Sources::EventCallback consumer);
// 0 when no consumer is registered; kStatusInvalidOrUnloadableFunction when `callback` is not the
// one registered; otherwise switches reporting off (a failure of the command is returned and
// everything keeps running), stops and joins both threads, drops the queued work and forgets the
// consumer.
[[nodiscard]] NimboStatus StopReporting(Events::Sources::EventCallback callback);
bool HasConsumer();

// The handler of the driver's handle-access reports (0x80000006).
void OnHandleMessage(const Kernel::HandleRequest& message);
// The request of a handle-access report, false for one of a handle type
// other than 0 and 1, or without a monitored right on a credential target.
bool ReadRequest(const Kernel::HandleRequest& message, CredentialAccessRequest& out);

// The record of one request (always succeeds).
std::shared_ptr<CredentialAccessEvent> BuildEvent(const CredentialAccessRequest& request);
// The names of the requested rights; bits no name covers are appended as
// one lower-case hexadecimal text. An unknown handle type gives no names.
std::vector<std::string> DecodeDesiredAccess(const CredentialAccessRequest& request);
// The drive-letter form of a device path, or the path as given.
WString ToDosPath(const WString& device_path);

// Counts for tests: requests queued by the handler, events dispatched.
uint64_t RequestsQueued();
uint64_t EventsDispatched();

}  // namespace CredentialAccess
