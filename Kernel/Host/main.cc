// tarnvik-endpoint-driver: loads the driver into this process, serves its
// port and control device under the run directory, and unloads it on
// SIGTERM or SIGINT.
//   tarnvik-endpoint-driver --run-dir DIR [--exec-watch DIR]... [--no-process-events]
//   [--no-enumerate] [--no-injection] [--file-watch DIR]... [--file-watch-mount PATH]...
//   [--no-file-events] [--no-registry-events] [--no-volume-events] [--no-network-events]
//   [--isolation-queue N] [--network-namespace FILE]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Kernel/Host/driver_host.h"

int main(int argc, char** argv) {
  driverhost::HostOptions options;
  bool process_events = true;
  bool volume_events = true;
  bool file_events = true;
  bool network_events = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--run-dir") == 0 && i + 1 < argc) {
      options.run_directory = argv[++i];
    } else if (std::strcmp(argv[i], "--exec-watch") == 0 && i + 1 < argc) {
      options.exec_watch_directories.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--no-process-events") == 0) {
      process_events = false;
    } else if (std::strcmp(argv[i], "--no-enumerate") == 0) {
      options.enumerate_running_processes = false;
    } else if (std::strcmp(argv[i], "--no-injection") == 0) {
      options.injection_socket = false;
    } else if (std::strcmp(argv[i], "--no-registry-events") == 0) {
      options.live_registry_events = false;
    } else if (std::strcmp(argv[i], "--no-volume-events") == 0) {
      volume_events = false;
    } else if (std::strcmp(argv[i], "--file-watch") == 0 && i + 1 < argc) {
      options.file_watch_directories.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--file-watch-mount") == 0 && i + 1 < argc) {
      options.file_watch_mounts.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--no-file-events") == 0) {
      file_events = false;
    } else if (std::strcmp(argv[i], "--no-network-events") == 0) {
      network_events = false;
    } else if (std::strcmp(argv[i], "--isolation-queue") == 0 && i + 1 < argc) {
      options.isolation_queue = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--network-namespace") == 0 && i + 1 < argc) {
      options.network_namespace = argv[++i];
    } else {
      std::fprintf(
          stderr,
          "usage: %s --run-dir DIR [--exec-watch DIR]... [--no-process-events] [--no-enumerate] "
          "[--no-injection] [--file-watch DIR]... [--file-watch-mount PATH]... [--no-file-events] "
          "[--no-registry-events] [--no-volume-events] [--no-network-events] [--isolation-queue N] "
          "[--network-namespace FILE]\n",
          argv[0]);
      return 2;
    }
  }
  if (options.run_directory.empty()) {
    std::fprintf(stderr, "tarnvik-endpoint-driver: --run-dir is required\n");
    return 2;
  }
  // The live process feed needs root; as another user only injection
  // raises the callbacks.
  options.live_process_events = process_events && geteuid() == 0;
  options.live_file_events = file_events && geteuid() == 0;
  options.live_network_events = network_events && geteuid() == 0;
  options.live_volumes = volume_events && geteuid() == 0;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  driverhost::DriverHost host;
  std::string error;
  const kernelemu::NTSTATUS status = host.Start(options, &error);
  if (!kernelemu::NT_SUCCESS(status)) {
    std::fprintf(stderr, "tarnvik-endpoint-driver: the driver did not start (0x%08X) %s\n",
                 static_cast<unsigned>(status), error.c_str());
    return 1;
  }
  std::printf("ready %s\n", host.PortSocketPath().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  host.Stop();
  // Live events lost to a full queue are said at the end.
  const unsigned long long exec_lost = host.exec_feed().overflows();
  const unsigned long long process_lost = host.proc_feed().overflows();
  if (exec_lost != 0 || process_lost != 0) {
    std::fprintf(stderr,
                 "tarnvik-endpoint-driver: the exec queue overflowed %llu times, the process "
                 "connector's %llu times\n",
                 exec_lost, process_lost);
  }
  return 0;
}
