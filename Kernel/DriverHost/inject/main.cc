// tarnvik-inject-process: raises one process creation, image load or driver
// load on a running driver host's injection socket, for a look at what the
// agent makes of an image this host cannot run (a PE image in the sandbox,
// say):
//   tarnvik-inject-process SOCKET PID PARENT NT-IMAGE-PATH [COMMAND-LINE]
//   tarnvik-inject-process SOCKET load PID NT-IMAGE-PATH
//   tarnvik-inject-process SOCKET driver-load WRITER-PID NT-DRIVER-PATH
// A load is the image opened for execution by PID; a driver load is the
// driver file created by WRITER-PID (a process the host knows, such as one
// raised by the first form) and then opened for execution by the system.
// Prints the host's answer (allowed or refused) and exits 0 when it was
// allowed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Kernel/DriverHost/files/file_road.h"
#include "Kernel/DriverHost/frame_socket.h"
#include "Kernel/DriverHost/injection/injection_frames.h"
#include "Kernel/WinDriver/wire/frames.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"

namespace {

constexpr uint64_t kSystemProcessId = 4;

// Sends the operations in order; the first one's status in `status`.
bool RunOperations(driverhost::FrameSocket& socket,
                   const std::vector<driverhost::FileOperationRequest>& operations,
                   int32_t* status) {
  for (size_t i = 0; i < operations.size(); ++i) {
    int32_t answer = 0;
    if (!driverhost::CallInjection(socket, wire::kInjectFileOperation,
                                   driverhost::EncodeFileOperation(operations[i]), &answer)) {
      return false;
    }
    if (i == 0) *status = answer;
  }
  return true;
}

int Load(driverhost::FrameSocket& socket, bool driver, uint64_t pid, const std::string& path) {
  const std::u16string nt_path = winemu::Utf8ToUtf16(path);
  // Handle ids of this run alone: other injectors may hold handles too.
  const uint32_t handle = static_cast<uint32_t>(getpid()) << 2;
  int32_t status = 0;
  if (driver) {
    if (!RunOperations(socket, driverhost::FileCreationOperations(pid, nt_path, handle), &status)) {
      std::fprintf(stderr, "no answer from the host\n");
      return 1;
    }
    if (status != 0) {
      std::fprintf(stderr, "status %d: the writer's create failed\n", status);
      return 1;
    }
  }
  const uint64_t loader = driver ? kSystemProcessId : pid;
  if (!RunOperations(socket, driverhost::ImageLoadOperations(loader, nt_path, handle + 1),
                     &status)) {
    std::fprintf(stderr, "no answer from the host\n");
    return 1;
  }
  std::printf("status %d: load %s\n", status, status == 0 ? "allowed" : "refused");
  return status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool load = argc == 5 && std::strcmp(argv[2], "load") == 0;
  const bool driver_load = argc == 5 && std::strcmp(argv[2], "driver-load") == 0;
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s SOCKET PID PARENT NT-IMAGE-PATH [COMMAND-LINE]\n"
                 "       %s SOCKET load PID NT-IMAGE-PATH\n"
                 "       %s SOCKET driver-load WRITER-PID NT-DRIVER-PATH\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  const int fd = driverhost::ConnectSeqPacket(argv[1]);
  if (fd < 0) {
    std::fprintf(stderr, "cannot connect to %s\n", argv[1]);
    return 1;
  }
  driverhost::FrameSocket socket(fd);
  if (load || driver_load) {
    return Load(socket, driver_load, std::strtoull(argv[3], nullptr, 10), argv[4]);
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
