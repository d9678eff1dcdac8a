// tarnvik-endpoint-driver: loads the driver into this process, serves its
// port and control device under the run directory, and unloads it on
// SIGTERM (or SIGINT when it runs on its own), or when the service that
// started it is gone.
//   tarnvik-endpoint-driver --run-dir DIR [--service-pid PID] [--exec-watch DIR]...
//   [--no-process-events] [--no-enumerate] [--no-injection] [--file-watch DIR]...
//   [--file-watch-mount PATH]... [--no-file-events] [--no-registry-events]
//   [--no-volume-events] [--no-network-events] [--isolation-queue N]
//   [--network-namespace FILE] [--isolation-namespace FILE] [--no-bpf]
// --network-namespace runs every network feed in that namespace (a test's);
// --isolation-namespace decides host isolation alone there, while the
// host's own network and processes stay watched as without it.
// As root the host's own eBPF programs watch every exec, fork, exit and TCP
// connection of the machine (--no-bpf: the process connector, the exec
// watch and conntrack instead), and the memory reads, writes and ptrace
// attaches that reach the driver's credential targets; where they cannot
// load, the host says so once and runs on those.
// With --service-pid the host is the service's child: it ends when that
// process ends (noticed through a pidfd of it, which, unlike a parent-death
// signal, does not fire when only the thread that started the host ends),
// and does not start at all when its parent is no longer that process.
// A host left running would keep its exec watch, and every exec on the
// machine would wait for a verdict nobody asks for.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Kernel/DriverHost/driver_host.h"
#include "winemu/processes/modules/process_mitigations.h"
#include "winemu/processes/processes.h"

int main(int argc, char** argv) {
  // Threads share the service's few heap arenas (the library's own limit
  // is eight per processor); the free tops are handed back as the library
  // does by default.
  (void)mallopt(M_ARENA_MAX, winemu::kProcessHeapArenas);
  driverhost::HostOptions options;
  // The main thread takes the connections (AcceptUntil below).
  options.accept_thread = false;
  bool process_events = true;
  bool volume_events = true;
  bool file_events = true;
  bool network_events = true;
  bool bpf_events = true;
  long service_pid = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--run-dir") == 0 && i + 1 < argc) {
      options.run_directory = argv[++i];
    } else if (std::strcmp(argv[i], "--service-pid") == 0 && i + 1 < argc) {
      service_pid = std::strtol(argv[++i], nullptr, 10);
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
    } else if (std::strcmp(argv[i], "--isolation-namespace") == 0 && i + 1 < argc) {
      options.isolation_namespace = argv[++i];
    } else if (std::strcmp(argv[i], "--no-bpf") == 0) {
      bpf_events = false;
    } else if (std::strcmp(argv[i], "--no-live-stacks") == 0) {
      options.live_call_stacks = false;
    } else {
      std::fprintf(
          stderr,
          "usage: %s --run-dir DIR [--service-pid PID] [--exec-watch DIR]... [--no-process-events] "
          "[--no-enumerate] "
          "[--no-injection] [--file-watch DIR]... [--file-watch-mount PATH]... [--no-file-events] "
          "[--no-registry-events] [--no-volume-events] [--no-network-events] [--isolation-queue N] "
          "[--network-namespace FILE] [--isolation-namespace FILE] [--no-bpf] [--no-live-stacks]\n",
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
  // A test's namespace keeps the connection feed it has always had there.
  options.live_bpf_events = bpf_events && geteuid() == 0 && options.network_namespace.empty();
  // Reads and writes of other processes' memory, and ptrace attaches, as
  // handle opens (the driver's credential targets).
  options.live_handle_opens = bpf_events && geteuid() == 0;
  // Image loads: each executable file mapped into a process, from the
  // same programs.
  options.live_image_loads = bpf_events && geteuid() == 0;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  if (service_pid > 0) {
    // The service's child stops when the service stops it or ends: a
    // terminal's Ctrl+C, which reaches the whole process group, must not
    // take the driver away while the service is still stopping.
    signal(SIGINT, SIG_IGN);
  } else {
    sigaddset(&signals, SIGINT);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::fprintf(stderr, "tarnvik-endpoint-driver: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  // The service's pidfd is taken before its parenthood is checked: once
  // the parent is that process, the pidfd names it and no later process
  // that reuses its id.
  int service_fd = -1;
  if (service_pid > 0) {
    service_fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(service_pid), 0));
    if (service_fd < 0 || getppid() != static_cast<pid_t>(service_pid)) {
      std::fprintf(stderr, "tarnvik-endpoint-driver: the service (pid %ld) is gone\n", service_pid);
      return 1;
    }
  }

  driverhost::DriverHost host;
  std::string error;
  const kernelemu::NTSTATUS status = host.Start(options, &error);
  if (!kernelemu::NT_SUCCESS(status)) {
    std::fprintf(stderr, "tarnvik-endpoint-driver: the driver did not start (0x%08X) %s\n",
                 static_cast<unsigned>(status), error.c_str());
    return 1;
  }
  if (!host.live_feed_note().empty()) {
    std::fprintf(stderr, "tarnvik-endpoint-driver: %s\n", host.live_feed_note().c_str());
  }
  std::printf("ready %s\n", host.PortSocketPath().c_str());
  std::fflush(stdout);
  // What only the start ran (the driver's entry, the walk of the running
  // processes, the eBPF object loads) leaves the resident set; the pages
  // the host runs on come back at their next touch.
  (void)winemu::EmptyWorkingSet(winemu::GetCurrentProcess());
  // Accepts the service's connections until a stop signal or the
  // service's end: this thread waits for those anyway.
  pollfd waits[2] = {{signal_fd, POLLIN, 0}, {service_fd, POLLIN, 0}};
  for (;;) {
    const int ready = host.AcceptUntil(waits, service_fd >= 0 ? 2 : 1);
    if (ready < 0) break;
    if ((waits[0].revents & POLLIN) != 0) break;
    if (service_fd >= 0 && waits[1].revents != 0) {
      std::fprintf(stderr, "tarnvik-endpoint-driver: the service (pid %ld) ended; stopping\n",
                   service_pid);
      break;
    }
  }
  host.Stop();
  // Live events lost to a full queue are said at the end.
  const unsigned long long exec_lost = host.exec_feed().overflows();
  const unsigned long long process_lost = host.proc_feed().overflows();
  const unsigned long long bpf_lost = host.bpf_feed().lost() + host.bpf_feed().refused();
  const unsigned long long file_lost = host.file_road().overflows();
  if (exec_lost != 0 || process_lost != 0 || bpf_lost != 0 || file_lost != 0) {
    std::fprintf(stderr,
                 "tarnvik-endpoint-driver: the exec queue overflowed %llu times, the process "
                 "connector's %llu times, the file feed's %llu times; %llu eBPF records were "
                 "lost\n",
                 exec_lost, process_lost, file_lost, bpf_lost);
  }
  const unsigned long long undecided = host.exec_feed().undecided();
  if (undecided != 0) {
    std::fprintf(stderr,
                 "tarnvik-endpoint-driver: %llu execs ran undecided (no verdict within %llu ms)\n",
                 undecided, static_cast<unsigned long long>(driverhost::ExecFeed::kVerdictBoundMs));
  }
  return 0;
}
