// Console control events from Linux signals, read from a signalfd by the
// process's descriptor reader.
#include "winemu/system/console/console_control.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "winemu/base/fd_reader.h"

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

// Reads every signal that queued and hands each to the handlers in the
// order it came; one no handler took ends the process.
int OnSignalsReady(int fd) {
  for (;;) {
    signalfd_siginfo info{};
    const ssize_t got = ::read(fd, &info, sizeof info);
    if (got != static_cast<ssize_t>(sizeof info)) break;  // EAGAIN: all read
    const int signal_number = static_cast<int>(info.ssi_signo);
    if (!DispatchConsoleCtrlEvent(CTRL_C_EVENT)) ::_exit(128 + signal_number);
  }
  return -1;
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
    // The signals stay blocked in every thread, so they stay pending on
    // the process until the descriptor is read. The source lives as long
    // as the process.
    const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) return;
    FdReader::SourceId source = 0;
    if (!FdReader::Process().Add(
            "ConsoleSignals", fd, EPOLLIN, -1, [fd](uint32_t) { return OnSignalsReady(fd); },
            &source)) {
      ::close(fd);
    }
  });
}

}  // namespace winemu
