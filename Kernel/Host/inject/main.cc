// tarnvik-inject-process: raises one process creation on a running driver
// host's injection socket, for a look at what the agent makes of an image
// this host cannot run (a PE image in the sandbox, say):
//   tarnvik-inject-process SOCKET PID PARENT NT-IMAGE-PATH [COMMAND-LINE]
// Prints the host's answer (the creation allowed or refused) and exits 0
// when the creation was allowed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Kernel/Host/frame_socket.h"
#include "Kernel/Host/injection/injection_frames.h"
#include "Kernel/WinDriver/wire/frames.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s SOCKET PID PARENT NT-IMAGE-PATH [COMMAND-LINE]\n", argv[0]);
    return 2;
  }
  kernelemu::ProcessFacts facts;
  facts.process_id = std::strtoull(argv[2], nullptr, 10);
  facts.parent_process_id = std::strtoull(argv[3], nullptr, 10);
  facts.create_time = winemu::GetClock().SystemTimeAsFileTime();
  facts.image_path = winemu::Utf8ToUtf16(argv[4]);
  kernelemu::CreateNotice notice;
  notice.parent_process_id = facts.parent_process_id;
  notice.image_file_name = facts.image_path;
  notice.command_line = winemu::Utf8ToUtf16(argc > 5 ? argv[5] : argv[4]);

  const int fd = driverhost::ConnectSeqPacket(argv[1]);
  if (fd < 0) {
    std::fprintf(stderr, "cannot connect to %s\n", argv[1]);
    return 1;
  }
  driverhost::FrameSocket socket(fd);
  int32_t status = 0;
  if (!driverhost::CallInjection(socket, wire::kInjectProcessCreate,
                                 driverhost::EncodeProcessCreate(facts, notice, nullptr),
                                 &status)) {
    std::fprintf(stderr, "no answer from the host\n");
    return 1;
  }
  std::printf("status %d: creation %s\n", status, status == 0 ? "allowed" : "refused");
  return status == 0 ? 0 : 1;
}
