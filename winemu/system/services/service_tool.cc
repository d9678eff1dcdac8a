// tarnvik-sc: a service started and hosted until a signal asks it to stop.
#include "winemu/system/services/service_tool.h"

#include <signal.h>
#include <time.h>

#include <string>
#include <vector>

#include "winemu/base/utf_codec.h"
#include "winemu/security/security_services.h"
#include "winemu/system/services/service_manager.h"

namespace winemu {
namespace {

// The size that comes back in needed is dropped: the buffer holds exactly one record, so false
// together with GetLastError tells a caller what it needs.
bool Status(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<uint8_t*>(status),
                              sizeof *status, &needed);
}

// Reads the last error while printing, so call it before anything else can replace that error. The
// fixed 1 is the exit status of a failed service call.
int Fail(std::ostream& err, const char* what) {
  err << "error " << GetLastError() << ": " << what << "\n";
  return 1;
}

}  // namespace

int ServiceToolMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  if (argc < 3 || std::string(argv[1]) != "start") {
    err << "usage: tarnvik-sc start NAME [ARGUMENT...]\n";
    return 2;
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  // A blocked signal stays pending until sigtimedwait collects it in the loop below; unblocked,
  // its default action would end the process before the service got its stop control. Threads
  // created later inherit this mask.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  const WString name = Utf8ToUtf16(argv[2]);
  std::vector<WString> arguments;
  for (int index = 3; index < argc; ++index) arguments.push_back(Utf8ToUtf16(argv[index]));
  std::vector<const char16_t*> pointers;
  // A second pass, once arguments has stopped growing: a push_back that reallocates moves the
  // strings and would invalidate pointers taken earlier.
  for (const WString& argument : arguments) pointers.push_back(argument.c_str());

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return Fail(err, "OpenSCManagerW");
  SC_HANDLE service =
      OpenServiceW(manager, name.c_str(), SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    // Fail runs before the manager is closed, so that it prints the error OpenServiceW left.
    const int code = Fail(err, "OpenServiceW");
    (void)CloseServiceHandle(manager);
    return code;
  }
  int code = 0;
  if (!StartServiceW(service, static_cast<DWORD>(pointers.size()), pointers.data())) {
    code = Fail(err, "StartServiceW");
  } else {
    bool announced = false;
    bool stop_sent = false;
    for (;;) {
      SERVICE_STATUS_PROCESS status{};
      if (!Status(service, &status)) {
        code = Fail(err, "QueryServiceStatusEx");
        break;
      }
      // Tested ahead of the running state: a service that starts and stops between two polls gives
      // a "stopped" line with no "running" line before it.
      if (status.dwCurrentState == SERVICE_STOPPED) {
        if (status.dwWin32ExitCode != 0) code = 1;
        out << "stopped " << status.dwWin32ExitCode << "\n" << std::flush;
        break;
      }
      if (status.dwCurrentState == SERVICE_RUNNING && !announced) {
        announced = true;
        out << "running " << status.dwProcessId << "\n" << std::flush;
      }
      const timespec every{0, 100 * 1000 * 1000};
      // Both the 100 ms pause between polls and the wait for a signal. A timeout returns -1 and
      // the loop polls again; once the stop control went out, later signals are taken and ignored.
      if (sigtimedwait(&stops, nullptr, &every) > 0 && !stop_sent) {
        SERVICE_STATUS stopped{};
        // ERROR_SERVICE_NOT_ACTIVE is no failure here: the loop goes on and the next query reads
        // the service's state.
        if (ControlService(service, SERVICE_CONTROL_STOP, &stopped)) {
          stop_sent = true;
        } else if (GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
          code = Fail(err, "ControlService");
          break;
        }
      }
    }
  }
  (void)CloseServiceHandle(service);
  (void)CloseServiceHandle(manager);
  return code;
}

}  // namespace winemu
