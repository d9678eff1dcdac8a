// A service program for the service manager's tests. Its first argument is
// a directory: once at its dispatcher it writes "started-<pid>" there (its
// service main's arguments, one a line), reports running, and on the stop
// control writes "stopped-<pid>", reports stopped and ends with 0. With a
// second argument "--no-dispatcher" it ends at once with 3, as a program
// that never reaches its dispatcher does. Each file is written whole
// (renamed into place).
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "winemu/base/utf_codec.h"
#include "winemu/system/services/service_control.h"

namespace {

using winemu::DWORD;

std::string g_directory;
std::mutex g_lock;
std::condition_variable g_stop;
bool g_stopping = false;
winemu::SERVICE_STATUS_HANDLE g_handle = 0;

void Report(DWORD state, DWORD accepted) {
  winemu::SERVICE_STATUS status;
  status.dwServiceType = winemu::SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  (void)winemu::SetServiceStatus(g_handle, &status);
}

void WriteWhole(const std::string& name, const std::string& text) {
  const std::string path = g_directory + "/" + name + "-" + std::to_string(getpid());
  {
    std::ofstream out(path + ".part", std::ios::binary);
    out << text;
  }
  (void)std::rename((path + ".part").c_str(), path.c_str());
}

DWORD Handler(DWORD control, DWORD /*event_type*/, void* /*event_data*/, void* /*context*/) {
  if (control == winemu::SERVICE_CONTROL_STOP) {
    Report(winemu::SERVICE_STOP_PENDING, 0);
    std::lock_guard<std::mutex> hold(g_lock);
    g_stopping = true;
    g_stop.notify_all();
  }
  return 0;
}

void ServiceMain(DWORD argc, char16_t** argv) {
  g_handle = winemu::RegisterServiceCtrlHandlerExW(u"", &Handler, nullptr);
  Report(winemu::SERVICE_START_PENDING, 0);
  std::string arguments;
  for (DWORD index = 0; index < argc; ++index) {
    arguments += winemu::Utf16ToUtf8(argv[index]) + "\n";
  }
  WriteWhole("started", arguments);
  Report(winemu::SERVICE_RUNNING, winemu::SERVICE_ACCEPT_STOP);
  std::unique_lock<std::mutex> hold(g_lock);
  g_stop.wait(hold, [] { return g_stopping; });
  hold.unlock();
  WriteWhole("stopped", "");
  Report(winemu::SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_directory = argv[1];
  if (argc > 2 && std::string(argv[2]) == "--no-dispatcher") return 3;
  static const winemu::SERVICE_TABLE_ENTRYW kTable[] = {{u"", &ServiceMain}, {nullptr, nullptr}};
  return winemu::StartServiceCtrlDispatcherW(kTable) ? 0 : 4;
}
