// tarnvik-inject-mbr-write: raises one raw write of 512 bytes at offset 0 of
// the boot disk ("\Device\Harddisk0\DR0", attached as a RAW volume first
// when the host has none) on a running driver host's injection socket, as
// the process PID would make it: a look at the boot-sector guard.
//   tarnvik-inject-mbr-write SOCKET PID [BYTE]
// Prints the host's answer (0 written, -1073741790 refused: access denied)
// and exits 0 when the write went through, 1 when it was refused or failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Kernel/DriverHost/frame_socket.h"
#include "Kernel/DriverHost/injection/injection_frames.h"
#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/WinDriver/wire/frames.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOCKET PID [BYTE]\n", argv[0]);
    return 2;
  }
  const int fd = driverhost::ConnectSeqPacket(argv[1]);
  if (fd < 0) {
    std::fprintf(stderr, "cannot connect to %s\n", argv[1]);
    return 1;
  }
  driverhost::FrameSocket socket(fd);
  kernelemu::VolumeFacts disk;
  disk.device_name = u"\\Device\\Harddisk0\\DR0";
  disk.filesystem_type = kernelemu::FLT_FSTYPE_RAW;
  int32_t status = 0;
  // A disk attached before answers with its own status; the write decides.
  if (!driverhost::CallInjection(socket, wire::kInjectVolumeAttach, driverhost::EncodeVolume(disk),
                                 &status)) {
    std::fprintf(stderr, "no answer from the host\n");
    return 1;
  }
  driverhost::RawVolumeWriteRequest write;
  write.process_id = std::strtoull(argv[2], nullptr, 10);
  write.device_name = disk.device_name;
  write.byte_offset = 0;
  write.data.assign(512, static_cast<uint8_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 0) : 0xEB));
  if (!driverhost::CallInjection(socket, wire::kInjectRawVolumeWrite,
                                 driverhost::EncodeRawVolumeWrite(write), &status)) {
    std::fprintf(stderr, "no answer from the host\n");
    return 1;
  }
  std::printf("status %d\n", status);
  return status == 0 ? 0 : 1;
}
