// The settings record of the "kernel" section: the options the driver link
// sends to the kernel driver (which kinds of kernel notifications are
// wanted, the access-event path lists, call-stack parameters, hardening
// switches and six feature switches).
//
// Most values come from the "events", "fileScore", "rulesEngine",
// "memoryProtection" and "hostIsolation" readers of the same parse; the
// policy keys of the section can switch an option off but never on.
// PolicyConfig::KernelSection::Read (kernel_section.cc) fills the record
// once per parse; the driver link receives a copy through its apply
// callback. Thread-safety: a plain record without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace PolicyKernel {

struct KernelSettings {
  bool connect = false;
  bool harden = false;
  bool process = false;
  bool fileWrite = false;
  bool fileWriteSynchronous = false;
  // The places whose file systems the driver host's live file feed watches
  // (Linux paths, or paths of the Windows drive table such as "Z:\\tmp"),
  // from the comma-separated `advanced.kernel.file_watch_paths`; read only
  // while file writes are reported. Empty: no file system is watched.
  std::vector<std::string> fileWatchPaths;
  bool network = false;
  bool fileAccess = false;
  std::vector<std::string> fileAccessPaths;
  bool networkLoopback = false;
  // No step of the read sets it.
  bool fileOpen = false;
  bool syncImageLoad = false;
  bool asyncImageLoad = false;
  bool syncDriverLoads = false;
  bool registry = false;
  bool shellcode = false;
  bool shellcodePrevention = false;
  bool trampoline = false;
  bool contextManipulation = false;
  bool registryAccess = false;
  std::vector<std::string> registryAccessPaths;
  uint64_t accessEventDedupeTimeMs = 0;
  bool processHandle = false;
  bool pipeCreation = false;
  bool imageAndProcessFileTimestamps = false;
  bool processCreationFlags = false;
  uint32_t callStackMinExecPrivateBytes = 0;
  uint32_t callStackMinCallsiteCaptureExecPrivateBytes = 0;
  uint32_t callStackTimeoutMicroseconds = 100000;
  bool callStacksProcess = false;
  bool callStacksImageLoad = false;
  bool callStacksFile = false;
  bool callStacksRegistry = false;
  bool callStacksUseHardware = false;
  bool checkDebugRegisters = false;
  bool excludeHotpatchExtensionPages = false;
  bool captureModulePathsAsync = false;
  uint32_t threatIntelligenceKeywordMask = 0;
  bool hardenProtectedProcessImages = false;
  bool hardenAntimalwareImages = false;
  // Feature switches of the driver link, set only by feature flags.
  bool featureA = false;
  bool featureB = false;
  bool featureC = false;
  bool hardenDevDrives = false;
  bool featureD = false;
  bool featureE = false;
  // The driver's call-stack capture limit (feature switch E as the read
  // left it; on unless a policy turns E off).
  bool stackCaptureLimit = true;
  // Also published to Core::startupWindowEnabled after every read.
  bool featureF = false;
};

}  // namespace PolicyKernel
