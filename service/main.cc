// Entry of tarnvik-endpoint in its console form: "version" prints the
// version, "run" starts the core runtime (diagnostic log on standard error,
// the cron thread) and waits on the global stop object until Ctrl+C or
// SIGTERM asks it to stop. The full command table and the service host
// replace this entry as the service program grows.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "core/cron.h"
#include "core/environment.h"
#include "core/logging.h"
#include "core/mutex.h"

namespace {

constexpr uint32_t kStopWaitMilliseconds = 60000;

// Blocks SIGINT and SIGTERM in every thread and turns them into a stop
// request from one thread that waits for them, so that no lock is taken in
// a signal handler.
void StartStopSignalThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) == 0) {
      TK_LOG(kLogInfo, "Stop requested by signal %d", signal_number);
      GlobalStop.RequestStop();
    }
  }).detach();
}

int RunConsole() {
  for (unsigned level = kLogEmergency; level <= kLogInfo; ++level) {
    Logging::AddSink(level, Logging::StderrSink);
  }
  StartStopSignalThread();
  TK_LOG(kLogInfo, "Tarnvik Kovagard %s starting (%s)", Environment::GetVersion(),
         Environment::GetVersionDescription());

  NimboStatus status = Cron::Initialize();
  if (status == kStatusSuccess) status = Cron::GetInstance()->Start();
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to start the cron thread: %s", NimboStatusToString(status));
    Logging::RemoveAllSinks();
    return -status;
  }
  TK_LOG(kLogInfo, "Running; press Ctrl+C to stop");
  while (!GlobalStop.StopConfirmed(GlobalStop.WaitMilliseconds(kStopWaitMilliseconds))) {
  }
  TK_LOG(kLogInfo, "Stopping");
  Cron::GetInstance()->Stop();
  Cron::Teardown();
  TK_LOG(kLogInfo, "Stopped");
  Logging::RemoveAllSinks();
  return 0;
}

void PrintUsage() {
  std::printf("Usage: tarnvik-endpoint <command>\n\n"
              "  version   print the version\n"
              "  run       run the agent in the console until Ctrl+C\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("%s\n", Environment::GetVersion());
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "run") == 0) return RunConsole();
  PrintUsage();
  return argc >= 2 ? 1 : 0;
}
