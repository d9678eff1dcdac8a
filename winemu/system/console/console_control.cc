// Console control events from Linux signals, delivered on a thread of their
// own.
#include "winemu/system/console/console_control.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace winemu {
namespace {

std::mutex& HandlersLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

std::vector<PHANDLER_ROUTINE>& Handlers() {
  static auto* handlers = new std::vector<PHANDLER_ROUTINE>();
  return *handlers;
}

std::once_flag g_started;

void SignalThread(sigset_t set) {
  (void)pthread_setname_np(pthread_self(), "ConsoleSignals");
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) continue;
    const DWORD event = signal_number == SIGHUP ? CTRL_CLOSE_EVENT : CTRL_C_EVENT;
    if (!DispatchConsoleCtrlEvent(event)) ::_exit(128 + signal_number);
  }
}

}  // namespace

bool SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, bool add) {
  if (handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::lock_guard<std::mutex> hold(HandlersLock());
  std::vector<PHANDLER_ROUTINE>& handlers = Handlers();
  if (add) {
    handlers.push_back(handler);
    return true;
  }
  auto it = std::find(handlers.rbegin(), handlers.rend(), handler);
  if (it == handlers.rend()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  handlers.erase(std::next(it).base());
  return true;
}

bool DispatchConsoleCtrlEvent(DWORD control_type) {
  std::vector<PHANDLER_ROUTINE> handlers;
  {
    std::lock_guard<std::mutex> hold(HandlersLock());
    handlers = Handlers();
  }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if ((*it)(control_type)) return true;
  }
  return false;
}

void StartConsoleControl() {
  std::call_once(g_started, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(SignalThread, set).detach();
  });
}

}  // namespace winemu
