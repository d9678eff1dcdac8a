// The port's command handler: checks the command header against the bytes
// actually received, dispatches on the code, changes settings or runs the
// operation, and writes results back over the payload inside the received
// buffer. Several commands may run at once, on the service's sending
// threads; settings are atomic words and lists have their own locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Kernel/KernelEmu/kernel_status.h"

namespace windriver {

using kernelemu::NTSTATUS;

// Commands the service sends.
enum KernelCommandCode : uint32_t {
  StartProcessEvents = 0x01,
  StopProcessEvents = 0x02,
  SetFileSizeLimit = 0x15,
  QueryHostIsolation = 0x20,
  SetFileAccessPaths = 0x29,
  SetRegistryAccessPaths = 0x2a,
  SetAccessEventDedupeTtl = 0x2b,
  ReadFileCache = 0x31,
  QueryVolumeDevices = 0x32,
  LockFileReparseData = 0x35,
  UnlockFileReparseData = 0x36,
  GetNameByHash = 0x37,
  ConfigureCallStacks = 0x38,
  SetHardeningFlags = 0x3c,
  UpdateImageLoadSuppression = 0x3f,
  ReportClosedConnections = 0x4b,
  NotifyServiceShutdown = 0x4f,
  StartRawMemoryDump = 0x52,
  StartKernelLiveDump = 0x53,
};

NTSTATUS HandleCommand(uint8_t* input, uint32_t input_length);

// The state the commands keep beyond the settings words (tests read it).
struct CommandState {
  bool reparse_locked = false;
  uint8_t reparse_identity[24] = {};
  size_t file_patterns = 0;      // entries of the installed file-name list
  size_t registry_patterns = 0;  // entries of the installed registry-path list
  std::vector<std::pair<uint64_t, std::u16string>> known_images;
};
CommandState CommandStateSnapshot();
// Whether a protected directory is set (command 0x35), and whether
// `identity` (file-id information) is it, compared while it is still set.
bool ReparseLockSet();
bool IsReparseLockedFile(const uint8_t identity[24]);
void ResetCommandState();

}  // namespace windriver
