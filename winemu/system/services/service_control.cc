// The service-hosting calls over the emulated service control manager.
#include "winemu/system/services/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/system/services/internal/service_channel.h"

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
  SERVICE_STATUS_HANDLE next_handle = 0x5C000001;
  DWORD accepted = 0;
  std::deque<ControlRequest*> queue;

  std::map<WString, SERVICE_STATUS> records;
  std::vector<SERVICE_STATUS> reports;

  // The channel to the manager that started this process as its child
  // (-1: none), and the thread that reads its control requests.
  int channel = -1;
  std::thread channel_reader;
};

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

// The launch a manager handed this process when it started it as a service
// (service_manager.h): read once, before main, so that no thread reads the
// environment meanwhile and no child of this program inherits it.
struct InheritedLaunch {
  std::optional<ServiceLaunch> launch;
  int channel = -1;
  InheritedLaunch() {
    const char* name = std::getenv(internal::kServiceLaunchVariable);
    const char* channel_text = std::getenv(internal::kServiceChannelVariable);
    if (name != nullptr && channel_text != nullptr) {
      char* end = nullptr;
      const long fd = std::strtol(channel_text, &end, 10);
      int type = 0;
      socklen_t size = sizeof type;
      // Only a sequenced-packet socket is the manager's channel.
      if (end != channel_text && *end == '\0' && fd > 2 &&
          getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &size) == 0 &&
          type == SOCK_SEQPACKET) {
        channel = static_cast<int>(fd);
        (void)fcntl(channel, F_SETFD, FD_CLOEXEC);
        ServiceLaunch inherited;
        inherited.name = Utf8ToUtf16(name);
        if (const char* arguments = std::getenv(internal::kServiceArgumentsVariable)) {
          inherited.arguments = internal::SplitServiceArguments(arguments);
        }
        launch = std::move(inherited);
      }
    }
    unsetenv(internal::kServiceLaunchVariable);
    unsetenv(internal::kServiceChannelVariable);
    unsetenv(internal::kServiceArgumentsVariable);
  }
};

InheritedLaunch& Inherited() {
  static InheritedLaunch* inherited = new InheritedLaunch();
  return *inherited;
}
[[maybe_unused]] const bool kInheritedAtStart = (Inherited(), true);

// Sends a message to the manager; REQUIRES state.lock.
void SendToManager(const ManagerState& state, const internal::ServiceChannelMessage& message) {
  if (state.channel < 0) return;
  (void)send(state.channel, &message, sizeof message, MSG_NOSIGNAL);
}

// Opens the service's control socket for the other processes of the
// sandbox (owner only); -1 when it cannot.
int ListenForControls(const WString& name) {
  const std::string path = internal::ServiceControlSocketPath(name);
  if (path.empty()) return -1;
  const std::string directory = path.substr(0, path.rfind('/'));
  (void)mkdir(directory.c_str(), 0700);
  (void)unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const mode_t previous = umask(0177);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  umask(previous);
  if (!bound || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request of another process on the control socket: a peer of this
// user (or root) gets the handler's answer.
void ServeControlClient(int listener) {
  const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  ucred peer{};
  socklen_t size = sizeof peer;
  const timeval wait{5, 0};
  internal::ServiceChannelMessage request{};
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
      (peer.uid == 0 || peer.uid == geteuid()) &&
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
      recv(client, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request) &&
      request.kind == internal::kChannelControl) {
    internal::ServiceChannelMessage reply{};
    reply.kind = internal::kChannelReply;
    reply.control = request.control;
    reply.result = SendServiceControl(request.control, request.eventType, nullptr);
    (void)send(client, &reply, sizeof reply, MSG_NOSIGNAL);
  }
  close(client);
}

// The manager's control requests, delivered as SendServiceControl does;
// each answer goes back. The same for requests on the control socket. Ends
// when the manager closes the channel or the dispatcher shuts its reading
// side.
void ReadManagerRequests(int channel, int listener, WString name) {
  for (;;) {
    pollfd waits[2] = {{channel, POLLIN, 0}, {listener, POLLIN, 0}};
    const int ready = poll(waits, listener >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (listener >= 0 && (waits[1].revents & POLLIN) != 0) ServeControlClient(listener);
    if (waits[0].revents == 0) continue;
    internal::ServiceChannelMessage request{};
    const ssize_t got = recv(channel, &request, sizeof request, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got != static_cast<ssize_t>(sizeof request)) break;
    if (request.kind != internal::kChannelControl) continue;
    internal::ServiceChannelMessage reply{};
    reply.kind = internal::kChannelReply;
    reply.control = request.control;
    reply.result = SendServiceControl(request.control, request.eventType, nullptr);
    ManagerState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    SendToManager(state, reply);
  }
  if (listener >= 0) {
    const std::string path = internal::ServiceControlSocketPath(name);
    (void)unlink(path.c_str());
    close(listener);
  }
}

}  // namespace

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
    InheritedLaunch& inherited = Inherited();
    if (!state.launch && inherited.launch) {
      state.launch = inherited.launch;
      state.channel = inherited.channel;
      inherited.launch.reset();
      inherited.channel = -1;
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
    state.accepted = 0;
    arguments.push_back(state.launch->name);
    for (const WString& argument : state.launch->arguments) arguments.push_back(argument);
    if (state.channel >= 0 && !state.channel_reader.joinable()) {
      // The control socket is there before the service main can report.
      const int listener = ListenForControls(state.service_name);
      state.channel_reader =
          std::thread(ReadManagerRequests, state.channel, listener, state.service_name);
    }
  }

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
    if (!state.queue.empty()) {
      ControlRequest* request = state.queue.front();
      state.queue.pop_front();
      LPHANDLER_FUNCTION_EX handler = state.handler;
      void* context = state.handler_context;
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
  state.handle = 0;
  state.changed.notify_all();
  if (state.channel_reader.joinable()) {
    // The manager learns of the end from the stopped report and the
    // process's exit; the reader stops reading now.
    (void)shutdown(state.channel, SHUT_RD);
    std::thread reader = std::move(state.channel_reader);
    hold.unlock();
    reader.join();
    hold.lock();
  }
  return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const char16_t* /*service_name*/,
                                                    LPHANDLER_FUNCTION_EX handler, void* context) {
  int64_t fault = 0;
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
  if (handle == 0 || handle != state.handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (status == nullptr || status->dwCurrentState < 1 || status->dwCurrentState > 7) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  state.records[state.service_name] = *status;
  state.reports.push_back(*status);
  state.accepted = status->dwControlsAccepted;
  state.changed.notify_all();
  internal::ServiceChannelMessage report{};
  report.kind = internal::kChannelStatus;
  report.status = *status;
  SendToManager(state, report);
  return true;
}

void SetServiceLaunch(std::optional<ServiceLaunch> launch) {
  ManagerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.launch = std::move(launch);
}

DWORD SendServiceControl(DWORD control, DWORD event_type, void* event_data) {
  ManagerState& state = State();
  std::unique_lock<std::mutex> hold(state.lock);
  if (!state.dispatcher_running || state.main_returned) return ERROR_SERVICE_NOT_ACTIVE;
  // A handler that asks for a control of its own would wait for itself.
  if (std::this_thread::get_id() == state.dispatcher_thread)
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (state.handler == nullptr) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  const DWORD needed = AcceptBitFor(control);
  if (needed != 0 && (state.accepted & needed) == 0) return ERROR_INVALID_SERVICE_CONTROL;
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
    for (const SERVICE_STATUS& report : state.reports) {
      if (report.dwCurrentState == wanted) return true;
    }
    return false;
  });
}

void ResetServiceControl() {
  ManagerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.launch.reset();
  state.records.clear();
  state.reports.clear();
}

}  // namespace winemu
