// The service-hosting calls over the emulated service control manager.
#include "winemu/system/service_control.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"

namespace winemu {
namespace {

// One control request waiting for the dispatcher thread.
struct ControlRequest {
  DWORD control;
  DWORD event_type;
  void* event_data;
  DWORD result = 0;
  bool done = false;
};

// One lock guards all of these fields, and one condition variable signals every change to them: a
// queued request, a finished request, a status report and the service main's return. Waiters of
// different kinds share it, so each notify is notify_all and each wait tests its own predicate.
struct ManagerState {
  std::mutex lock;
  std::condition_variable_any changed;
  std::optional<ServiceLaunch> launch;

  // The running dispatcher and its service.
  bool dispatcher_running = false;
  bool main_returned = false;
  std::thread::id dispatcher_thread;
  WString service_name;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  void* handler_context = nullptr;
  SERVICE_STATUS_HANDLE handle = 0;
  // Counts up and is not reset between dispatcher runs, so a handle kept from an earlier run does
  // not match a later one.
  SERVICE_STATUS_HANDLE next_handle = 0x5C000001;
  DWORD accepted = 0;
  // Points at requests on the stacks of blocked senders. The queue owns nothing, and an entry
  // stays valid only until its done flag is set and the lock released.
  std::deque<ControlRequest*> queue;

  // The latest status per service name, kept after the dispatcher ends; reports holds each
  // accepted status in order, across services.
  std::map<WString, SERVICE_STATUS> records;
  std::vector<SERVICE_STATUS> reports;
};

// Allocated once and never freed, so threads still running at process exit do not find a destroyed
// mutex.
ManagerState& State() {
  static ManagerState* state = new ManagerState();
  return *state;
}

// The accepted-control bit a control needs; 0 for controls every service
// receives (interrogate, device events and the like).
DWORD AcceptBitFor(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN:
      return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PRESHUTDOWN:
      return SERVICE_ACCEPT_PRESHUTDOWN;
    default:
      return 0;
  }
}

}  // namespace

// Blocks the calling thread for the service's whole life: the service main runs on a second thread
// while this one delivers controls. Only the first table entry is used, and its name is not read,
// since the name comes from the launch record.
bool StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  ManagerState& state = State();
  std::vector<WString> arguments;
  LPSERVICE_MAIN_FUNCTIONW service_main = nullptr;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.dispatcher_running) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return false;
    }
    if (!state.launch) {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return false;
    }
    if (table == nullptr || table[0].lpServiceProc == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    service_main = table[0].lpServiceProc;
    state.dispatcher_running = true;
    state.main_returned = false;
    state.dispatcher_thread = std::this_thread::get_id();
    state.service_name = state.launch->name;
    // Until the new service reports a status, controls that need an accept bit are refused.
    state.accepted = 0;
    arguments.push_back(state.launch->name);
    for (const WString& argument : state.launch->arguments) arguments.push_back(argument);
  }

  // The lambda owns its copy of the arguments and is mutable because argv needs writable strings.
  // With a name and two arguments, the count passed is 3 and argv has 4 entries, the last null.
  std::thread main_thread([&state, service_main, arguments]() mutable {
    std::vector<char16_t*> argv;
    for (WString& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    service_main(static_cast<DWORD>(arguments.size()), argv.data());
    std::lock_guard<std::mutex> hold(state.lock);
    state.main_returned = true;
    state.changed.notify_all();
  });

  // The dispatcher thread: deliver control requests until the service main
  // has returned.
  std::unique_lock<std::mutex> hold(state.lock);
  for (;;) {
    state.changed.wait(hold, [&] { return !state.queue.empty() || state.main_returned; });
    // The queue is tested before main_returned is acted on, so requests queued before the service
    // main returned still reach the handler.
    if (!state.queue.empty()) {
      ControlRequest* request = state.queue.front();
      state.queue.pop_front();
      LPHANDLER_FUNCTION_EX handler = state.handler;
      void* context = state.handler_context;
      // The handler runs without the lock because it may call SetServiceStatus, which takes the
      // same non-recursive mutex.
      hold.unlock();
      const DWORD result = handler != nullptr ? handler(request->control, request->event_type,
                                                        request->event_data, context)
                                              : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      hold.lock();
      request->result = result;
      request->done = true;
      state.changed.notify_all();
      continue;
    }
    break;
  }
  hold.unlock();
  main_thread.join();
  hold.lock();
  for (ControlRequest* request : state.queue) {
    request->result = ERROR_SERVICE_NOT_ACTIVE;
    request->done = true;
  }
  state.queue.clear();
  state.dispatcher_running = false;
  state.handler = nullptr;
  state.handler_context = nullptr;
  // A zero handle makes later SetServiceStatus calls fail until a handler is registered again.
  state.handle = 0;
  state.changed.notify_all();
  return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const char16_t* /*service_name*/,
                                                    LPHANDLER_FUNCTION_EX handler, void* context) {
  int64_t fault = 0;
  // An injected fault becomes the last error, and the current registration stays as it was.
  if (TakeApiFault("RegisterServiceCtrlHandlerEx", {}, &fault)) {
    SetLastError(static_cast<DWORD>(fault));
    return 0;
  }
  ManagerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (!state.dispatcher_running) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return 0;
  }
  if (handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  state.handler = handler;
  state.handler_context = context;
  state.handle = state.next_handle++;
  return state.handle;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  ManagerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  // Zero is tested separately because state.handle is itself 0 while no handler is registered.
  if (handle == 0 || handle != state.handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Valid states run from SERVICE_STOPPED (1) to SERVICE_PAUSED (7); a rejected status changes
  // nothing.
  if (status == nullptr || status->dwCurrentState < 1 || status->dwCurrentState > 7) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  state.records[state.service_name] = *status;
  state.reports.push_back(*status);
  state.accepted = status->dwControlsAccepted;
  state.changed.notify_all();
  return true;
}

// An empty launch makes the next dispatcher call fail with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT. A running dispatcher is unaffected, having copied the
// name and arguments.
void SetServiceLaunch(std::optional<ServiceLaunch> launch) {
  ManagerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.launch = std::move(launch);
}

// Queues the control and blocks, with no time limit, until the dispatcher thread has run the
// handler, then returns the handler's result.
DWORD SendServiceControl(DWORD control, DWORD event_type, void* event_data) {
  ManagerState& state = State();
  std::unique_lock<std::mutex> hold(state.lock);
  if (!state.dispatcher_running || state.main_returned) return ERROR_SERVICE_NOT_ACTIVE;
  // A handler that asks for a control of its own would wait for itself.
  if (std::this_thread::get_id() == state.dispatcher_thread)
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (state.handler == nullptr) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  const DWORD needed = AcceptBitFor(control);
  // If only SERVICE_ACCEPT_SHUTDOWN was reported, a stop is refused here, while interrogate needs
  // no bit and passes.
  if (needed != 0 && (state.accepted & needed) == 0) return ERROR_INVALID_SERVICE_CONTROL;
  // Lives on this stack frame, so the function must not return before done is set.
  ControlRequest request{control, event_type, event_data};
  state.queue.push_back(&request);
  state.changed.notify_all();
  state.changed.wait(hold, [&] { return request.done; });
  return request.result;
}

bool QueryServiceStatusRecord(std::u16string_view service_name, SERVICE_STATUS* status) {
  ManagerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.records.find(WString(service_name));
  if (it == state.records.end()) return false;
  // A null status turns the call into a plain check that a record exists.
  if (status != nullptr) *status = it->second;
  return true;
}

std::vector<SERVICE_STATUS> ServiceStatusReports() {
  ManagerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.reports;
}

bool WaitForServiceStatusReport(DWORD wanted, uint32_t timeout_ms) {
  ManagerState& state = State();
  std::unique_lock<std::mutex> hold(state.lock);
  return WaitForMs(state.changed, hold, timeout_ms, [&] {
    // Searches the whole history, not just the latest status: after reports 2 and then 4, a wait
    // for 2 is satisfied at once.
    for (const SERVICE_STATUS& report : state.reports) {
      if (report.dwCurrentState == wanted) return true;
    }
    return false;
  });
}

// Clears the launch, records and reports only; a running dispatcher keeps its handler, handle and
// queue.
void ResetServiceControl() {
  ManagerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.launch.reset();
  state.records.clear();
  state.reports.clear();
}

}  // namespace winemu
