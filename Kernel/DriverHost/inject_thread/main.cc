// tarnvik-inject-thread: raises one thread creation on a running driver
// host's injection socket. Linux tells no one where a new thread starts, so
// the driver's thread callback never sees a start address of its own; this
// reports one by hand:
//   tarnvik-inject-thread SOCKET PID TID START
// START is the thread's start address (hexadecimal with 0x, or decimal).
// The driver then judges the start as for any new thread and, when it looks
// suspicious, asks the agent. Prints the host's answer and exits 0 when the
// creation was raised.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Kernel/DriverHost/frame_socket.h"
#include "Kernel/DriverHost/injection/injection_frames.h"
#include "Kernel/WinDriver/wire/frames.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SOCKET PID TID START\n", argv[0]);
    return 2;
  }
  driverhost::ThreadCreateRequest request;
  char* end = nullptr;
  request.thread.process_id = std::strtoull(argv[2], &end, 10);
  const bool pid_ok = end != argv[2] && *end == '\0';
  request.thread.thread_id = std::strtoull(argv[3], &end, 10);
  const bool tid_ok = end != argv[3] && *end == '\0';
  request.thread.start_address = std::strtoull(argv[4], &end, 0);
  const bool start_ok = end != argv[4] && *end == '\0';
  if (!pid_ok || !tid_ok || !start_ok || request.thread.process_id == 0 ||
      request.thread.thread_id == 0 || request.thread.start_address == 0) {
    std::fprintf(stderr, "PID, TID and START must be numbers other than 0\n");
    return 2;
  }
  // The thread was made inside its own process, by its first thread.
  request.creating_process_id = request.thread.process_id;
  request.creating_thread_id = request.thread.process_id;

  const int fd = driverhost::ConnectSeqPacket(argv[1]);
  if (fd < 0) {
    std::fprintf(stderr, "cannot connect to %s\n", argv[1]);
    return 1;
  }
  driverhost::FrameSocket socket(fd);
  int32_t status = 0;
  if (!driverhost::CallInjection(socket, wire::kInjectThreadCreate,
                                 driverhost::EncodeThreadCreate(request), &status)) {
    std::fprintf(stderr, "no answer from the host\n");
    return 1;
  }
  std::printf("status %d\n", status);
  return status == 0 ? 0 : 1;
}
