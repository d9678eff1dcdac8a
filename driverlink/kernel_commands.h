// The service's commands to the driver over the communication port: the
// command codes, the one send routine SendKernelCommandEx with its status
// mapping, the per-class reporting switches that remember what the driver
// has been told, the path completion of names the driver shortened, and the
// kernel feature's pre-shutdown. A command blocks until the driver's handler
// ran; results come back in the caller's own buffer. Commands are never
// retried.
//
// The switch words are cleared whenever the port connects, because the
// driver starts every connection with all reporting off: after a reconnect
// each class that the policy keeps on sends its on-command again.
// Thread-safety: every call from any thread; the switch words change by
// compare-and-exchange only, so two concurrent starts send one command.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "winemu/base/handles.h"

namespace KernelComms {

enum KernelCommandCode : uint32_t {
  StartProcessEvents = 0x01,
  StopProcessEvents = 0x02,
  StartFileWriteEvents = 0x03,
  StartFileWriteEventsSync = 0x04,
  StopFileWriteEvents = 0x05,
  EnableFileAccessEvents = 0x06,
  DisableFileAccessEvents = 0x07,
  StartPipeEvents = 0x08,
  StopPipeEvents = 0x09,
  StartRegistryEvents = 0x0a,
  StopRegistryEvents = 0x0b,
  EnableRegistryAccessEvents = 0x0c,
  DisableRegistryAccessEvents = 0x0d,
  StartVolumeDeviceEvents = 0x0e,
  StartProcessHandleEvents = 0x10,
  StopProcessHandleEvents = 0x11,
  StartSyncImageLoadEvents = 0x12,
  StopSyncImageLoadEvents = 0x13,
  StartThreadEventsPrevent = 0x16,
  StartThreadEventsDetect = 0x17,
  StopThreadEvents = 0x18,
  StartAsyncImageLoadEvents = 0x19,
  StopAsyncImageLoadEvents = 0x1a,
  StartNetworkEvents = 0x1c,
  StopNetworkEvents = 0x1d,
  StartFileOpenEvents = 0x21,
  StopFileOpenEvents = 0x22,
  SetProcessTrust = 0x28,
  SetAccessEventDedupeTtl = 0x2b,
  EnableNtCreateThreadExTracking = 0x2e,
  DisableNtCreateThreadExTracking = 0x2f,
  GetVolumeList = 0x32,
  EnableImageAndProcessFileTimestamps = 0x33,
  DisableImageAndProcessFileTimestamps = 0x34,
  GetNameByHash = 0x37,
  UpdateImageLoadSuppression = 0x3f,
  ConfigureCallStacks = 0x38,
  SetCallStackCaptureDelay = 0x39,
  SetHardeningFlags = 0x3c,
  StartHttpEvents = 0x3d,
  StopHttpEvents = 0x3e,
  MuteProcessRegistryEvents = 0x40,
  StartUdpEvents = 0x41,
  StopUdpEvents = 0x42,
  StartIcmpEvents = 0x43,
  StopIcmpEvents = 0x44,
  StartLoopbackEvents = 0x45,
  StopLoopbackEvents = 0x46,
  ConfigureProcessEtwLogging = 0x47,
  StartSyncDriverLoadEvents = 0x48,
  StopSyncDriverLoadEvents = 0x49,
  SetProcessCreationFlagLogging = 0x4a,
  ReportClosedConnections = 0x4b,
  StartDeviceControl = 0x4c,
  StopDeviceControl = 0x4d,
  ResetDeviceVerdicts = 0x4e,
  NotifyServiceShutdown = 0x4f,
};

// The reporting classes whose on/off state is remembered.
enum class ReportingClass : uint32_t {
  kFileWrite,
  kFileOpen,
  kRegistry,
  kSyncImageLoad,
  kAsyncImageLoad,
  kSyncDriverLoad,
  kNetwork,
  kHttp,
  kUdp,
  kIcmp,
  kLoopback,
  kProcess,
  kProcessHandle,
  kFileTimestamps,
  kPipe,
  kCount,
};

// kStatusInvalidInput for a null buffer or fewer than 16 bytes,
// kStatusInvalidOrUnpermittedStateEncountered when the filter library is not loaded; a failing
// HRESULT maps by its Win32 code: 5 kStatusDenied, 6 kStatusInvalidHandle, 50 kStatusNotSupported,
// 122 kStatusAProvidedBufferIsTooSmall, 170 kStatusQueueIsFullEventWasDropped, 1168
// kStatusNotFound, 1450 kStatusOutOfMemory, any other kStatusSendFailure.
[[nodiscard]] NimboStatus SendKernelCommandEx(void* buffer, uint32_t length);
// The 16-byte command of a code without payload.
[[nodiscard]] NimboStatus SendCommand(uint32_t code);
// A command with a payload: header {1, code, payload_length}, the payload,
// zero padding up to `sent` bytes (at least 16).
[[nodiscard]] NimboStatus SendCommandWithPayload(uint32_t code, const void* payload,
                                                 uint32_t payload_length, uint32_t sent);

// Turns a class on or off with its command, only when its word changes:
// kStatusRequiredDriverIsNotLoaded while the port is not up. A failed on-command leaves the word
// set (the network sub-events set it back).
[[nodiscard]] NimboStatus SwitchOn(ReportingClass kind, uint32_t code);
[[nodiscard]] NimboStatus SwitchOff(ReportingClass kind, uint32_t code);
bool SwitchState(ReportingClass kind);
// Clears every word (at each connection).
void ClearSwitches();

[[nodiscard]] NimboStatus StartNetworkReporting();
// Also resets the http, udp, icmp and loopback words, also when not up.
[[nodiscard]] NimboStatus StopNetworkReporting();
// kind 1 icmp, 2 udp, 4 http, 5 loopback; kStatusInvalidOrUnpermittedStateEncountered to turn one
// on while network reporting is off; kStatusUnexpectedFailure for another kind.
[[nodiscard]] NimboStatus SetNetworkSubEvents(uint32_t kind, bool on);
[[nodiscard]] NimboStatus StartProcessReporting();
[[nodiscard]] NimboStatus StartProcessHandleReporting();
[[nodiscard]] NimboStatus StopProcessHandleReporting();
// Command 0x40: the driver stops reporting the registry writes of the
// process `process` (a handle the service holds; nothing unmutes it). 0, or
// the send's failure.
[[nodiscard]] NimboStatus MuteProcessRegistryWrites(winemu::HANDLE process);
[[nodiscard]] NimboStatus EnableFileTimestamps();
[[nodiscard]] NimboStatus DisableFileTimestamps();

// Command 0x3f: enters (path, last-write time) into the driver's image-load
// suppression cache, or with `clear` empties the cache (no path, time 0).
// kStatusInvalidParameter for a path of 65536 bytes or more (nothing sent), kStatusOutOfMemory when
// the buffer cannot be had, or the send's failure.
[[nodiscard]] NimboStatus SetImageLoadSuppression(const std::u16string& path,
                                                  uint64_t last_write_time, bool clear);

// The full text of a name the driver may have shortened: 0 with `out` the
// whole text; kStatusNotFound for a shortened text without a key, kStatusInvalidValue when the
// driver's name does not continue the shortened one (out keeps the shortened text).
[[nodiscard]] NimboStatus CompletePath(const char16_t* text, bool truncated,
                                       uint32_t full_byte_length, uint64_t hash,
                                       std::u16string& out);
// Asks the driver by key (a cache of 4096 names in front).
[[nodiscard]] NimboStatus FetchNameByHash(uint64_t hash, std::u16string& name);

// The path, in device form (\Device\HarddiskVolumeN\...), of the image
// that holds `address` in the process `pid`, read from that process's own
// memory map: the driver's 0x37 answers names by key, not by address, and a
// library of one process need not sit at the same address in another. The
// process's start stamp `create_time` (the driver's) is part of the key of
// the 4096-path cache in front, so a pid used again never meets the paths
// of the process that had it before. kStatusNotFound for address or pid 0,
// a process that has ended, or an address no image holds; kStatusDenied
// when the process may not be read; kStatusInvalidValue for a path that
// does not fit the 65536-byte answer; kStatusOutOfMemory when the answer's
// buffer cannot be had.
[[nodiscard]] NimboStatus GetImagePathForAddress(uint32_t pid, uint64_t create_time,
                                                 uint64_t address, std::u16string& path);
// Look-ups of process memory maps made so far (for tests of the cache).
uint64_t ImagePathQueriesMade();

// The images at addresses of one process, read from its memory map as
// GetImagePathForAddress reads them (no cache), the process opened at the
// first question and kept for the next: for a caller with many addresses
// of one process. Confined to one thread.
class ProcessImagePaths {
 public:
  // A region of the process's memory: [start, end), from its allocation's
  // start where it has one; end 0 when the process or its map could not
  // be read.
  struct Region {
    uint64_t start = 0;
    uint64_t end = 0;
  };

  explicit ProcessImagePaths(uint32_t pid) : pid_(pid) {}
  ~ProcessImagePaths();
  ProcessImagePaths(const ProcessImagePaths&) = delete;
  ProcessImagePaths& operator=(const ProcessImagePaths&) = delete;

  // The device-form path of the image holding `address`, with the statuses
  // of GetImagePathForAddress; `region`, when given, the region holding it.
  [[nodiscard]] NimboStatus PathAt(uint64_t address, std::u16string& path,
                                   Region* region = nullptr);

 private:
  const uint32_t pid_;
  winemu::HANDLE process_ = nullptr;
  bool opened_ = false;
  NimboStatus open_status_ = kStatusSuccess;
  std::unique_ptr<char16_t[]> text_;
};

// The kernel feature's pre-shutdown: tells the driver, then sets the
// synchronous manager stopping and drops its queued requests.
void PrepareShutdown();

}  // namespace KernelComms
