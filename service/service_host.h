// The Windows service host of "run": connects the process to the service
// control manager as the service of its own process, reports its states
// (start pending, running, stop pending, stopped), turns stop and shutdown
// controls into the agent's stop request, hands device events to the
// volume-device event source, and runs the core run. Started from a
// console instead, the core run executes directly and Ctrl+C (or SIGTERM)
// stops it.
//
// Thread-safety: the service main runs on a thread of the dispatcher, the
// control handler on the dispatcher's own thread; both take the status lock
// (a re-entrant critical section). The device-notification lock is taken
// only after the status lock. Every report is made under the status lock,
// and once stopped is reported no later report replaces it. A stop control
// reports stop pending before it requests the stop, so the service main's
// stopped report is always the last. The console handler runs on the thread
// that delivers console control events.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "events/state/device_notification.h"
#include "winemu/system/services/service_control.h"

namespace ServiceFunctions {

struct ServiceState {
  Mutex::CriticalSectionLock statusLock;
  winemu::SERVICE_STATUS status{};
  winemu::SERVICE_STATUS_HANDLE handle = 0;
  // Grows by one with every pending report; never reset.
  uint32_t checkPoint = 1;
  // The core run's status of the last service run.
  NimboStatus runStatus = kStatusSuccess;
};
ServiceState& GetServiceState();

void ServiceMain(winemu::DWORD argc, char16_t** argv);
winemu::DWORD ServiceControlHandler(winemu::DWORD control, winemu::DWORD event_type,
                                    void* event_data, void* context);

// Command "run": the service when the process was started by the service
// control manager, else the console run. Returns the core run's status in
// both forms.
NimboStatus RunService();

// The core run that RunService calls (default RunEndpoint). For tests.
void SetCoreRunForTesting(NimboStatus (*run)());
// Called by the control handler at the start of a stop or shutdown control,
// before it reports anything (nullptr: none). For tests that make the
// service stop while such a control is under way.
void SetStopControlHookForTesting(void (*hook)());

}  // namespace ServiceFunctions

namespace Main {
// Handles only Ctrl+C: logs "Exiting due to signal" and requests a stop.
bool ConsoleCtrlHandler(winemu::DWORD control_type);
}  // namespace Main
