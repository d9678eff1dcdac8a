#include "driverlink/kernel_feature.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging/logging.h"
#include "driverlink/access_paths.h"
#include "driverlink/completion_port.h"
#include "driverlink/dev_drive_guard.h"
#include "driverlink/device_control.h"
#include "driverlink/driver_state.h"
#include "driverlink/kernel_commands.h"
#include "driverlink/process_trust.h"
#include "driverlink/sync_reply.h"
#include "platform/process/own_programs.h"
#include "platform/system/system_facts.h"
#include "policy/apply/policy_response.h"
#include "policy/interfaces/service_protection.h"
#include "policy/lists/policy_lists.h"
#include "policy/policy_config.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/ipc/filter_port.h"
#include "winemu/processes/live_process_query.h"
#include "winemu/processes/processes.h"
#include "winemu/system/services/driver_service.h"
#include "winemu/system/services/service_manager.h"

namespace Highreed {

HighreedState& State() {
  static auto* state = new HighreedState;
  return *state;
}

std::string DriverStateText() {
  const HighreedState& state = State();
  switch (state.health.load()) {
    case DriverHealth::kConnected: {
      const uint32_t restarts = state.restarts.load();
      if (restarts == 0) return "connected";
      std::string text =
          "connected, restarted " + std::to_string(restarts) + (restarts == 1 ? " time" : " times");
      const uint64_t unseen = state.unseenCreations.load();
      if (unseen > 0) {
        text += "; up to " + std::to_string(unseen) +
                " process creations of the host unseen while it restarted";
      }
      return text;
    }
    case DriverHealth::kRestarting:
      return "lost, restarting (attempt " + std::to_string(state.restartAttempt.load()) + ")";
    case DriverHealth::kLost:
      return "lost";
    case DriverHealth::kNotConnected:
      break;
  }
  return "not connected";
}

namespace {

using KernelComms::ReportingClass;
using Response::Action;

constexpr uint32_t kDriverStartTimeoutMs = 30000;
// The waits between two failed restarts of a driver that went away: the
// first restart is at once, then after 1 s, 2 s, 4 s, ... at most 60 s.
constexpr uint64_t kFirstRestartBackoffMs = 1000;
constexpr uint64_t kMaxRestartBackoffMs = 60000;

// The settings the driver was last configured with (guarded by the
// device lock): a restarted driver gets every one of them again.
std::optional<PolicyKernel::KernelSettings>& LastSettings() {
  static auto* settings = new std::optional<PolicyKernel::KernelSettings>;
  return *settings;
}

// The watch: armed while connected, it has a thread only while a loss of
// the connected port is handled: the port's loss handler starts it, and it
// brings the driver back and ends (see WatchDriver).
struct DriverWatch {
  std::mutex lock;
  std::condition_variable_any wake;
  std::thread thread;    // guarded by lock; may have ended (running false)
  bool armed = false;    // guarded by lock: from StartDriverWatch to StopDriverWatch
  bool running = false;  // guarded by lock: `thread` handles a loss
  bool stop = false;     // guarded by lock
  // The connected host is one this service started, as the arming saw it
  // while the host ran (guarded by lock): the service manager forgets a dead
  // host once it has reaped it, which may come before the watch looks.
  bool hostOurs = false;
};
DriverWatch& Watch() {
  static auto* watch = new DriverWatch;
  return *watch;
}

// The program's hooks (SetServiceHooks), read under the device lock.
ServiceHooks& Hooks() {
  static auto* hooks = new ServiceHooks;
  return *hooks;
}

// The maintenance of the driver image copies; its status (0 without one).
NimboStatus MaintainTempDriverFiles() {
  NimboStatus (*maintain)() = nullptr;
  {
    std::lock_guard guard(State().deviceLock);
    maintain = Hooks().maintainTempDriverFiles;
  }
  if (maintain == nullptr) return kStatusSuccess;
  const NimboStatus status = maintain();
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

void Report(Quorvel::QuorvelMap& response, Action action, const std::string& message,
            NimboStatus status) {
  Response::SetActionResultFromStatus(response, action, message, status);
}

// The row's steps in order; the first failure ends the row.
template <typename... Steps>
NimboStatus RunSteps(Steps... steps) {
  NimboStatus status = kStatusSuccess;
  ((status == kStatusSuccess ? (void)(status = steps()) : (void)0), ...);
  return status;
}

struct Row {
  Action action;
  const char* onSuccess;
  const char* onFailure;
  const char* offSuccess;
  const char* offFailure;
};

void ReportRow(Quorvel::QuorvelMap& response, const Row& row, bool on, NimboStatus status) {
  const char* message = on ? (status == kStatusSuccess ? row.onSuccess : row.onFailure)
                           : (status == kStatusSuccess ? row.offSuccess : row.offFailure);
  Report(response, row.action, message, status);
}

NimboStatus FileTimestamps(bool on) {
  return on ? KernelComms::EnableFileTimestamps() : KernelComms::DisableFileTimestamps();
}

NimboStatus Send(uint32_t code) { return KernelComms::SendCommand(code); }

NimboStatus SendU64(uint32_t code, uint64_t value) {
  return KernelComms::SendCommandWithPayload(code, &value, sizeof value,
                                             wire::kMinCommandSize + sizeof value);
}

NimboStatus SendU32(uint32_t code, uint32_t value) {
  return KernelComms::SendCommandWithPayload(code, &value, sizeof value,
                                             wire::kMinCommandSize + sizeof value);
}

constexpr char kFileWatchMountArgument[] = "--file-watch-mount";

// The file watch of the last configuration (see CurrentFileWatch).
struct FileWatchRecord {
  std::mutex lock;
  FileWatch watch;  // guarded by lock
  // The file systems a host did not start with (guarded by the device
  // lock): the same set is not tried again until the policy changes it.
  std::vector<std::string> refused;
};
FileWatchRecord& FileWatchOf() {
  static auto* record = new FileWatchRecord;
  return *record;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// A local run may name a network namespace it made (TARNVIK_ISOLATION_NETNS,
// a file under /run/netns/): the host then decides host isolation on NFQUEUE
// queue 0 there. The namespace this process runs in is never taken, so an
// isolation can never filter the machine's own network.
void AddIsolationNamespace(winemu::DriverServiceImage& image) {
  const char* named = std::getenv("TARNVIK_ISOLATION_NETNS");
  if (named == nullptr || *named == '\0') return;
  const std::string path(named);
  struct stat target {
  }, own{};
  if (path.rfind("/run/netns/", 0) != 0 || path.find("..") != std::string::npos ||
      stat(path.c_str(), &target) != 0 || stat("/proc/self/ns/net", &own) != 0 ||
      (target.st_dev == own.st_dev && target.st_ino == own.st_ino)) {
    TK_LOG(kLogWarning, "Ignoring the isolation namespace %s", path.c_str());
    return;
  }
  image.arguments.insert(image.arguments.end(),
                         {"--isolation-queue", "0", "--isolation-namespace", path});
}

// The run directory this process made for its driver host; removed when
// the feature stops the host.
std::string& MadeRunDirectory() {
  static auto* path = new std::string;
  return *path;
}

// The driver's program and run directory, made once per process. The
// program is the image of the driver's service when an install registered
// one this host runs (the installed driver file is the host program);
// otherwise the host program beside this program (or in the build tree's
// Kernel/DriverHost), as a run from the build has it.
void EnsureDriverServiceImage() {
  winemu::DriverServiceImage image;
  if (winemu::GetDriverServiceImage(kDriverServiceName, &image)) {
    // A stop of the feature removed the directory: it is made again.
    if (mkdir(image.runDirectory.c_str(), 0700) == 0) MadeRunDirectory() = image.runDirectory;
    return;
  }
  const std::vector<std::string> registered = winemu::RunnableServiceImage(kDriverServiceName);
  if (!registered.empty()) {
    image.program = registered.front();
  } else {
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string directory = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    directory = directory.substr(0, directory.find_last_of('/'));
    image.program = directory + "/tarnvik-endpoint-driver";
    if (access(image.program.c_str(), X_OK) != 0) {
      image.program = directory + "/../Kernel/DriverHost/tarnvik-endpoint-driver";
    }
  }
  TK_LOG(kLogInfo, "The driver host is %s", image.program.c_str());
  const std::string root = winemu::SandboxRoot();
  image.runDirectory =
      (root.empty() ? std::string("/tmp") : root) + "/driver-" + std::to_string(getpid());
  if (mkdir(image.runDirectory.c_str(), 0700) == 0) MadeRunDirectory() = image.runDirectory;
  // The host's programs, and the directories where dropped programs run
  // from: their execs become process creations (the exec waits for the
  // verdict, at most the driver's time-out).
  for (const char* directory : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/tmp", "/dev/shm"}) {
    struct stat facts {};
    if (stat(directory, &facts) == 0 && S_ISDIR(facts.st_mode)) {
      image.arguments.insert(image.arguments.end(), {"--exec-watch", directory});
    }
  }
  AddIsolationNamespace(image);
  winemu::SetDriverServiceImage(kDriverServiceName, image);
}

std::string RefusedReason(const std::vector<std::string>& file_systems) {
  return "the driver host did not start with the file systems of " + Joined(file_systems) +
         " watched";
}

// Gives the host's image the file systems to watch (its file-watch
// arguments are the policy's alone: earlier ones are replaced); true when
// they changed.
bool SetImageFileSystems(const std::vector<std::string>& file_systems) {
  winemu::DriverServiceImage image;
  if (!winemu::GetDriverServiceImage(kDriverServiceName, &image)) {
    // Without a watch the record is made only when the host must start.
    if (file_systems.empty()) return false;
    EnsureDriverServiceImage();
    if (!winemu::GetDriverServiceImage(kDriverServiceName, &image)) return false;
  }
  std::vector<std::string> kept;
  std::vector<std::string> before;
  for (size_t i = 0; i < image.arguments.size(); ++i) {
    if (image.arguments[i] == kFileWatchMountArgument && i + 1 < image.arguments.size()) {
      before.push_back(image.arguments[++i]);
    } else {
      kept.push_back(image.arguments[i]);
    }
  }
  if (before == file_systems) return false;
  for (const std::string& path : file_systems) {
    kept.insert(kept.end(), {kFileWatchMountArgument, path});
  }
  image.arguments = std::move(kept);
  winemu::SetDriverServiceImage(kDriverServiceName, image);
  return true;
}

// The watch the settings ask for: the policy's places while file writes
// are reported, none otherwise.
FileWatch WantedFileWatch(const PolicyKernel::KernelSettings& k) {
  if (!k.fileWrite) {
    FileWatch none;
    none.reason = "file write events are off";
    return none;
  }
  FileWatch watch = PlanFileWatch(k.fileWatchPaths);
  // The host runs as this service's user; only root may watch a file
  // system (fanotify), so as another user it watches nothing.
  if (!watch.fileSystems.empty() && geteuid() != 0) {
    watch.fileSystems.clear();
    watch.reason = "the driver host does not run as root";
  }
  return watch;
}

// Held for a whole configuration (never by the port's threads, so a
// disconnect may wait for them while holding it).
std::mutex& ConfigureLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

void Disconnect(HighreedState& state, std::unique_lock<std::recursive_mutex>& lock) {
  lock.unlock();
  TK_LOG(kLogInfo, "Disconnecting from minifilter");
  CompletionPort::Shutdown(/*keep_sync_handlers=*/true);
  lock.lock();
  TK_LOG(kLogInfo, "Disconnecting from kernel");
  DeviceControl::CloseDevice();
  state.connected = false;
}

// `without_watch`, when given, is asked once after a failed start of the
// driver's service: true when it took something from the host's image that
// may have kept it from starting (the start is then tried again).
void Connect(HighreedState& state, Quorvel::QuorvelMap& response,
             const std::function<bool()>& without_watch = nullptr) {
  if (state.connected.load()) {
    Report(response, Response::kConnectKernel, "Successfully connected to kernel", kStatusSuccess);
    return;
  }
  TK_LOG(kLogInfo, "Connecting to kernel");
  NimboStatus open = DeviceControl::OpenDevice();
  if (open != kStatusSuccess) {
    const uint32_t open_error = winemu::GetLastError();
    EnsureDriverServiceImage();
    winemu::DWORD started =
        winemu::StartDriverServiceAndWait(kDriverServiceName, kDriverStartTimeoutMs);
    if (started != winemu::ERROR_SUCCESS && without_watch && without_watch()) {
      started = winemu::StartDriverServiceAndWait(kDriverServiceName, kDriverStartTimeoutMs);
    }
    const NimboStatus start = started == winemu::ERROR_SUCCESS
                                  ? kStatusSuccess
                                  : kStatusFailureInAnExternalSoftwareComponent;
    if (start == kStatusSuccess) {
      // The driver host (with its injection tools) is one of the agent's
      // own programs.
      const int host = winemu::DriverServiceProcessId(kDriverServiceName);
      if (host > 0) (void)OwnPrograms::AddDriverHost(static_cast<uint32_t>(host));
      open = DeviceControl::OpenDevice();
    }
    if (open != kStatusSuccess) {
      char text[512];
      std::snprintf(text, sizeof text,
                    "Failed to open kernel device with status %s (GLE %u). StartService returned "
                    "status %s (GLE %u).",
                    NimboStatusToString(open), open_error, NimboStatusToString(start),
                    static_cast<unsigned>(started));
      Report(response, Response::kConnectKernel, text, open);
      return;
    }
  }
  if (!state.authenticated.load()) {
    state.authenticated = DriverAuthentication::Authenticate(state.device);
    if (!state.authenticated.load()) {
      Report(response, Response::kConnectKernel, "Kernel authentication failed",
             kStatusFailedToAuthenticateWithDriver);
      return;
    }
  }
  TK_LOG(kLogInfo, "Connecting to minifilter");
  const NimboStatus port = CompletionPort::Initialize();
  Report(response, Response::kConnectKernel,
         port == kStatusSuccess ? "Successfully connected to kernel minifilter component"
                                : "Failed to connect to kernel minifilter component",
         port);
  // Only an established port counts as connected: a failure is retried by
  // the next configuration, from a fresh device handle.
  if (port == kStatusSuccess) {
    state.connected = true;
  } else {
    DeviceControl::CloseDevice();
  }
  (void)MaintainTempDriverFiles();
}

void ConfigureClasses(const PolicyKernel::KernelSettings& k, Quorvel::QuorvelMap& response) {
  using namespace KernelComms;
  // 1. Process events.
  {
    const Row row{Response::kDetectProcessEvents, "Successfully started process event reporting",
                  "Failed to start process event reporting",
                  "Successfully stopped process event reporting",
                  "Failed to stop process event reporting"};
    NimboStatus status;
    if (k.process) {
      TK_LOG(kLogInfo, "Starting process event reporting");
      status = RunSteps([&] { return FileTimestamps(k.imageAndProcessFileTimestamps); },
                        [&] { return StartProcessReporting(); });
    } else {
      TK_LOG(kLogInfo, "Stopping process event reporting");
      status = SwitchOff(ReportingClass::kProcess, StopProcessEvents);
    }
    ReportRow(response, row, k.process, status);
  }
  // 2-6, 8, 17: the switched classes.
  struct Switched {
    bool on;
    ReportingClass kind;
    uint32_t onCode;
    uint32_t offCode;
    bool timestamps;
    const char* logOn;
    const char* logOff;
    Row row;
  };
  const Switched switched[] = {
      {k.syncImageLoad,
       ReportingClass::kSyncImageLoad,
       StartSyncImageLoadEvents,
       StopSyncImageLoadEvents,
       false,
       "Starting sync image load event reporting",
       "Stopping sync image load event reporting",
       {Response::kDetectSyncImageLoadEvents,
        "Successfully started sync image load event reporting",
        "Failed to start sync image load event reporting",
        "Successfully stopped sync image load event reporting",
        "Failed to stop sync image load event reporting"}},
      {k.syncDriverLoads,
       ReportingClass::kSyncDriverLoad,
       StartSyncDriverLoadEvents,
       StopSyncDriverLoadEvents,
       false,
       "Starting sync driver load event reporting",
       "Stopping sync driver load event reporting",
       {Response::kDetectSyncDriverLoadEvents,
        "Successfully started sync driver load event reporting",
        "Failed to start sync driver load event reporting",
        "Successfully stopped sync driver load event reporting",
        "Failed to stop sync driver load event reporting"}},
      {k.asyncImageLoad,
       ReportingClass::kAsyncImageLoad,
       StartAsyncImageLoadEvents,
       StopAsyncImageLoadEvents,
       true,
       "Starting async image load event reporting",
       "Stopping async image load event reporting",
       {Response::kDetectAsyncImageLoadEvents,
        "Successfully started async image load event reporting",
        "Failed to start async image load event reporting",
        "Successfully stopped async image load event reporting",
        "Failed to stop async image load event reporting"}},
      {k.fileWrite,
       ReportingClass::kFileWrite,
       k.fileWriteSynchronous ? StartFileWriteEventsSync : StartFileWriteEvents,
       StopFileWriteEvents,
       false,
       "Starting file write reporting",
       "Stopping file write reporting",
       {Response::kDetectFileWriteEvents, "Successfully started file write event reporting",
        "Failed to start file write event reporting",
        "Successfully stopped file write event reporting",
        "Failed to stop file write event reporting"}},
      {k.fileOpen,
       ReportingClass::kFileOpen,
       StartFileOpenEvents,
       StopFileOpenEvents,
       false,
       "Starting file open reporting",
       "Stopping file open reporting",
       {Response::kDetectFileOpenEvents, "Successfully started file open event reporting",
        "Failed to start file open event reporting",
        "Successfully stopped file open event reporting",
        "Failed to stop file open event reporting"}},
  };
  for (const Switched& s : switched) {
    TK_LOG(kLogInfo, "%s", s.on ? s.logOn : s.logOff);
    NimboStatus status;
    if (s.on) {
      status = RunSteps(
          [&] {
            return s.timestamps ? FileTimestamps(k.imageAndProcessFileTimestamps) : kStatusSuccess;
          },
          [&] { return SwitchOn(s.kind, s.onCode); });
    } else {
      status = SwitchOff(s.kind, s.offCode);
    }
    ReportRow(response, s.row, s.on, status);
  }
  // 7. Network.
  {
    const Row row{Response::kDetectNetworkEvents, "Successfully started network event reporting",
                  "Failed to start network event reporting",
                  "Successfully stopped network event reporting",
                  "Failed to stop network event reporting"};
    NimboStatus status;
    if (k.network) {
      TK_LOG(kLogInfo, "Starting network reporting");
      status = StartNetworkReporting();
      if (status == kStatusSuccess) (void)SetNetworkSubEvents(5, k.networkLoopback);
    } else {
      TK_LOG(kLogInfo, "Stopping network reporting");
      status = StopNetworkReporting();
    }
    ReportRow(response, row, k.network, status);
  }
  // 8. Registry.
  {
    const Row row{Response::kDetectRegistryEvents, "Successfully started registry event reporting",
                  "Failed to start registry event reporting",
                  "Successfully stopped registry event reporting",
                  "Failed to stop registry event reporting"};
    TK_LOG(kLogInfo, "%s",
           k.registry ? "Starting registry reporting" : "Stopping registry reporting");
    const NimboStatus status = k.registry
                                   ? SwitchOn(ReportingClass::kRegistry, StartRegistryEvents)
                                   : SwitchOff(ReportingClass::kRegistry, StopRegistryEvents);
    ReportRow(response, row, k.registry, status);
  }
  // 9. Thread events.
  {
    const NimboStatus status =
        k.shellcode ? RunSteps(
                          [&] {
                            return Send(k.shellcodePrevention ? StartThreadEventsPrevent
                                                              : StartThreadEventsDetect);
                          },
                          [&] {
                            return Send(k.trampoline ? EnableNtCreateThreadExTracking
                                                     : DisableNtCreateThreadExTracking);
                          })
                    : Send(StopThreadEvents);
    Report(response, Response::kDetectThreadEvents,
           status == kStatusSuccess ? "Successfully configured thread events"
                                    : "Failed to configure thread events",
           status);
  }
  // 10, 11. Access events: the switch, the path list, the dedupe time.
  {
    const NimboStatus status = RunSteps(
        [&] { return Send(k.fileAccess ? EnableFileAccessEvents : DisableFileAccessEvents); },
        [&] { return SendAccessPaths(SetFileAccessPaths, k.fileAccessPaths); },
        [&] { return SendU64(SetAccessEventDedupeTtl, k.accessEventDedupeTimeMs); });
    Report(response, Response::kDetectFileAccessEvents,
           status != kStatusSuccess ? "Failed to configure file access event reporting"
           : k.fileAccess           ? "Successfully enabled file access event reporting"
                                    : "Successfully disabled file access event reporting",
           status);
  }
  {
    const NimboStatus status = RunSteps(
        [&] {
          return Send(k.registryAccess ? EnableRegistryAccessEvents : DisableRegistryAccessEvents);
        },
        [&] { return SendAccessPaths(SetRegistryAccessPaths, k.registryAccessPaths); },
        [&] { return SendU64(SetAccessEventDedupeTtl, k.accessEventDedupeTimeMs); });
    Report(response, Response::kDetectRegistryAccessEvents,
           status != kStatusSuccess ? "Failed to configure registry access event reporting"
           : k.registryAccess       ? "Successfully enabled registry access event reporting"
                                    : "Successfully disabled registry access event reporting",
           status);
  }
  // 12. Process handles.
  {
    const Row row{Response::kDetectProcessHandleEvents,
                  "Successfully started process handle event reporting",
                  "Failed to start process handle event reporting",
                  "Successfully stopped process handle event reporting",
                  "Failed to stop process handle event reporting"};
    TK_LOG(kLogInfo, "%s",
           k.processHandle ? "Starting process handle reporting"
                           : "Stopping process handle reporting");
    const NimboStatus status =
        k.processHandle ? StartProcessHandleReporting() : StopProcessHandleReporting();
    ReportRow(response, row, k.processHandle, status);
  }
  // 13. Dev drives.
  {
    const Row row{
        Response::kConfigureDevDrivesHardening, "Successfully started dev drives hardening",
        "Failed to start dev drives hardening", "Successfully stopped dev drives hardening",
        "Failed to stop dev drives hardening"};
    TK_LOG(kLogInfo, "%s",
           k.hardenDevDrives ? "Starting dev drives hardening" : "Stopping dev drives hardening");
    const NimboStatus status =
        k.hardenDevDrives ? HardenDevDrives::Start() : HardenDevDrives::Stop();
    ReportRow(response, row, k.hardenDevDrives, status);
  }
  // 14. Call stacks.
  {
    wire::CallStackConfigCommand payload{};
    payload.words[wire::kCallStackModifiedThresholdWord] = k.callStackMinExecPrivateBytes;
    payload.words[wire::kCallStackCodeThresholdWord] =
        k.callStackMinCallsiteCaptureExecPrivateBytes;
    payload.words[wire::kCallStackBudgetWord] = k.callStackTimeoutMicroseconds;
    const struct {
      bool on;
      uint32_t bit;
    } options[] = {{k.callStacksProcess, wire::kStackInProcessBodies},
                   {k.callStacksImageLoad, wire::kStackInImageBodies},
                   {k.callStacksFile, wire::kStackInFileBodies},
                   {k.callStacksRegistry, wire::kStackInRegistryBodies},
                   {k.checkDebugRegisters, wire::kProbeDebugContext},
                   {k.callStacksUseHardware, wire::kProbeControlContext},
                   {k.excludeHotpatchExtensionPages, wire::kStackExcludeHotpatchPages},
                   {k.captureModulePathsAsync, wire::kResolvePathsAtSend}};
    for (const auto& option : options) {
      payload.words[wire::kCallStackFlagsWord] |= option.on ? option.bit : 0u;
    }
    const NimboStatus status = KernelComms::SendCommandWithPayload(
        ConfigureCallStacks, &payload, sizeof payload, wire::kMinCommandSize + sizeof payload);
    Report(response, Response::kConfigureCallstacks,
           status == kStatusSuccess ? "Successfully configured callstacks"
                                    : "Failed to configure callstacks",
           status);
  }
  // 15. Process ETW logging (Windows builds 16299 and later).
  {
    OsVersionInfo version;
    NimboStatus status;
    if (RegistryLib::GetOsInformation(version) == kStatusSuccess && version.buildNumber < 16299) {
      status = kStatusNotSupported;
    } else if (!CompletionPort::PortUp()) {
      status = kStatusRequiredDriverIsNotLoaded;
    } else {
      status = SendU32(ConfigureProcessEtwLogging, k.threatIntelligenceKeywordMask);
    }
    TK_LOG(kLogDebug, "ConfigureProcessEtwLogging(0x%x)=%s", k.threatIntelligenceKeywordMask,
           NimboStatusToString(status));
    Report(response, Response::kConfigureProcessEtwLogging,
           status == kStatusSuccess ? "Successfully configured process ETW logging"
                                    : "Failed to configure process ETW logging",
           status);
  }
  // 16. Process creation flag logging.
  {
    const uint8_t flag = k.processCreationFlags ? 1 : 0;
    const NimboStatus status =
        CompletionPort::PortUp()
            ? KernelComms::SendCommandWithPayload(SetProcessCreationFlagLogging, &flag, sizeof flag,
                                                  wire::kMinCommandSize + sizeof flag)
            : kStatusRequiredDriverIsNotLoaded;
    Report(response, Response::kConfigureProcessCreationFlagLogging,
           status == kStatusSuccess ? "Successfully configured process creation flag logging"
                                    : "Failed to configure process creation flag logging",
           status);
  }
  // 17. Diagnostic pipe events.
  {
    const Row row{Response::kConfigureDiagnosticPipeEvents,
                  "Successfully started diagnostic pipe event reporting",
                  "Failed to start diagnostic pipe event reporting",
                  "Successfully stopped diagnostic pipe event reporting",
                  "Failed to stop diagnostic pipe event reporting"};
    TK_LOG(kLogInfo, "%s",
           k.pipeCreation ? "Starting diagnostic pipe event reporting"
                          : "Stopping diagnostic pipe events reporting");
    const NimboStatus status = k.pipeCreation ? SwitchOn(ReportingClass::kPipe, StartPipeEvents)
                                              : SwitchOff(ReportingClass::kPipe, StopPipeEvents);
    ReportRow(response, row, k.pipeCreation, status);
  }
  // 18. Hardening flags.
  {
    const bool bits[7] = {k.hardenProtectedProcessImages,
                          k.hardenProtectedProcessImages && k.hardenAntimalwareImages,
                          k.featureA,
                          k.featureB,
                          k.featureC,
                          k.featureD,
                          k.featureE};
    uint32_t flags = 0;
    for (int i = 0; i < 7; ++i) flags |= bits[i] ? 1u << i : 0u;
    const NimboStatus status = SendU32(SetHardeningFlags, flags);
    if (status != kStatusSuccess) TK_TRACE_SET(status);
  }
}

// What one restart came to.
enum class Restart { kConnected, kFailed, kNotWanted };

// Applies the last settings again: a fresh device handle (the driver's
// service started again when its device is missing), the handshake, the
// port and every reporting switch.
Restart RestartDriver() {
  PolicyKernel::KernelSettings settings;
  {
    std::lock_guard guard(State().deviceLock);
    if (!LastSettings() || !LastSettings()->connect) return Restart::kNotWanted;
    settings = *LastSettings();
  }
  Quorvel::QuorvelMap response;  // nobody asked: the policy's own answer stands
  (void)ConfigureKernel(&settings, response);
  return State().connected.load() && !CompletionPort::PortLost() ? Restart::kConnected
                                                                 : Restart::kFailed;
}

// The watch's thread. A driver that goes away (its host killed or crashed)
// fails the port's outstanding reads at once, and the loss handler starts
// this thread: the loss is logged, and the driver is restarted and
// configured again, at once and then with a growing back-off on the system
// clock while it fails, until it is back or the feature stops; then the
// thread ends, unless the port was lost again meanwhile.
void WatchDriver() {
  HighreedState& state = State();
  DriverWatch& watch = Watch();
  state.watchThreadId = static_cast<uint32_t>(gettid());
  const auto stopping = [&watch] {
    std::lock_guard guard(watch.lock);
    return watch.stop;
  };
  bool ours = false;
  for (;;) {
    {
      // The lost mark stays set after a disconnect by the policy until the
      // next connection: only a connected port's loss counts. Tested under
      // the watch's lock, which the loss handler takes: a loss marked after
      // the test starts a thread of its own.
      std::lock_guard guard(watch.lock);
      if (watch.stop || !(state.connected.load() && CompletionPort::PortLost())) {
        watch.running = false;
        return;
      }
      ours = watch.hostOurs;
    }
    // A host this process did not start (run by hand or by a test) is not
    // started in its place: the next configuration connects again.
    if (!ours && !winemu::DriverServiceStarted(kDriverServiceName)) {
      TK_LOG(kLogError,
             "Lost the connection to the driver (a host this service did not start); the next "
             "configuration connects again");
      state.health = DriverHealth::kLost;
      while (state.connected.load() && CompletionPort::PortLost()) {
        if (stopping()) break;
        std::unique_lock guard(watch.lock);
        watch.wake.wait_for(guard, std::chrono::milliseconds(100), [&] { return watch.stop; });
      }
      continue;
    }
    // What the host created from here until a new driver reads its feeds
    // is never seen: counted, so that the loss is not silent.
    const uint64_t creations_at_loss = winemu::HostProcessCreations();
    TK_LOG(kLogError, "Lost the connection to the driver; restarting it");
    state.health = DriverHealth::kRestarting;
    // The host that dropped the port may not have ended yet (a killed
    // process closes its sockets before its parent can reap it): a start
    // would take it for a running driver, whose device is gone. It is
    // ended, so that the restart runs a fresh host.
    (void)winemu::EndDriverService(kDriverServiceName);
    uint64_t backoff = kFirstRestartBackoffMs;
    for (uint32_t attempt = 1;; ++attempt) {
      if (stopping()) break;
      state.restartAttempt = attempt;
      const Restart restart = RestartDriver();
      if (restart == Restart::kConnected) {
        const uint64_t creations_back = winemu::HostProcessCreations();
        const uint64_t unseen = creations_at_loss != 0 && creations_back > creations_at_loss
                                    ? creations_back - creations_at_loss
                                    : 0;
        state.unseenCreations += unseen;
        ++state.restarts;
        state.health = DriverHealth::kConnected;
        TK_LOG(kLogWarning,
               "The driver is back (attempt %u); every reporting switch was sent again; up to "
               "%llu process creations of the host went unseen while it restarted",
               attempt, static_cast<unsigned long long>(unseen));
        break;
      }
      if (restart == Restart::kNotWanted) {
        state.health = DriverHealth::kNotConnected;
        break;
      }
      TK_LOG(kLogWarning, "Restarting the driver failed (attempt %u); next attempt in %llu ms",
             attempt, static_cast<unsigned long long>(backoff));
      std::unique_lock guard(watch.lock);
      if (winemu::WaitForMs(watch.wake, guard, backoff, [&] { return watch.stop; })) break;
      backoff = std::min(backoff * 2, kMaxRestartBackoffMs);
    }
    state.restartAttempt = 0;
  }
}

// Starts the watch's thread for a loss of the connected port, unless one
// runs (it looks at the loss again before it ends) or the watch is not
// armed. Never blocks: it runs on the port's reader. REQUIRES: watch.lock.
void LaunchWatchLocked(DriverWatch& watch) {
  if (!watch.armed || watch.stop || watch.running) return;
  if (!(State().connected.load() && CompletionPort::PortLost())) return;
  // A thread that ended after its last loss only returns from here on.
  if (watch.thread.joinable()) watch.thread.detach();
  try {
    watch.thread = std::thread([] {
      pthread_setname_np(pthread_self(), "DriverWatch");
      WatchDriver();
    });
    watch.running = true;
  } catch (const std::system_error&) {
    // The next configuration connects again.
    TK_LOG(kLogError,
           "Lost the connection to the driver; no thread could be started to restart it");
    State().health = DriverHealth::kLost;
  }
}

// The port's loss handler, on the reader that saw the loss: it takes only
// the watch's lock (the restart it starts waits for the readers to end).
void OnPortLost() {
  DriverWatch& watch = Watch();
  std::lock_guard guard(watch.lock);
  LaunchWatchLocked(watch);
}

}  // namespace

void StartDriverWatch() {
  DriverWatch& watch = Watch();
  const bool ours = winemu::DriverServiceStarted(kDriverServiceName);
  std::thread ended;
  {
    std::lock_guard guard(watch.lock);
    if (State().stopping.load()) return;
    if (!watch.running) ended.swap(watch.thread);
    watch.stop = false;
    watch.armed = true;
    watch.hostOurs = ours;
    CompletionPort::SetLossHandler(&OnPortLost);
    // A loss marked before the arming is handled now.
    LaunchWatchLocked(watch);
  }
  if (ended.joinable()) ended.join();
}

void StopDriverWatch() {
  DriverWatch& watch = Watch();
  std::thread thread;
  {
    std::lock_guard guard(watch.lock);
    watch.stop = true;
    watch.armed = false;
    thread.swap(watch.thread);
  }
  watch.wake.notify_all();
  // The watch may be inside a restart, which takes the device lock: the
  // caller does not hold it.
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  if (thread.joinable()) thread.detach();
  State().watchThreadId = 0;
}

const char* PluginName() { return "kernel"; }

FileWatch PlanFileWatch(const std::vector<std::string>& places) {
  FileWatch watch;
  std::vector<dev_t> devices;
  std::vector<std::string> missing;
  for (const std::string& item : places) {
    const std::string place = Trimmed(item);
    if (place.empty()) continue;
    std::string directory = place;
    if (place[0] != '/' && !winemu::DosPathToLinux(winemu::Utf8ToUtf16(place), &directory)) {
      missing.push_back(place);
      continue;
    }
    struct stat facts {};
    if (stat(directory.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) {
      missing.push_back(place);
      continue;
    }
    if (std::find(watch.places.begin(), watch.places.end(), directory) != watch.places.end()) {
      continue;
    }
    watch.places.push_back(directory);
    if (std::find(devices.begin(), devices.end(), facts.st_dev) == devices.end()) {
      devices.push_back(facts.st_dev);
      watch.fileSystems.push_back(directory);
    }
  }
  if (watch.fileSystems.empty()) {
    watch.reason = missing.empty() ? "the policy names no place to watch"
                                   : "no place of the policy exists (" + Joined(missing) + ")";
  }
  return watch;
}

FileWatch CurrentFileWatch() {
  std::lock_guard guard(FileWatchOf().lock);
  return FileWatchOf().watch;
}

NimboStatus ConfigureKernel(const PolicyKernel::KernelSettings* settings,
                            Quorvel::QuorvelMap& response) {
  if (settings == nullptr) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    Report(response, Response::kConfigureKernel, "Failed to configure kernel",
           kStatusUnexpectedFailure);
    return kStatusSuccess;
  }
  const PolicyKernel::KernelSettings& k = *settings;
  TK_LOG(kLogInfo, "Configuring Kernel");
  HighreedState& state = State();
  // One configuration at a time, from the policy or from the watch's
  // restart: a disconnect lets go of the device lock while the port's
  // threads end, and a second configuration in that gap would connect
  // afresh only to have the first one close the new device under it.
  std::lock_guard configuring(ConfigureLock());
  std::unique_lock lock(state.deviceLock);
  state.hardeningDisabled = !k.harden;
  TK_LOG(kLogInfo, "Process hardening %s", k.harden ? "enabled" : "disabled");
  // A port the driver dropped ends the old connection first.
  if (state.connected.load() && CompletionPort::PortLost()) Disconnect(state, lock);
  LastSettings() = k;
  if (k.connect) {
    FileWatch watch = WantedFileWatch(k);
    std::vector<std::string>& refused = FileWatchOf().refused;
    if (!watch.fileSystems.empty() && watch.fileSystems == refused) {
      watch.reason = RefusedReason(watch.fileSystems);
      watch.fileSystems.clear();
    }
    // The host takes its watch when it starts: a host of this service that
    // runs with another one is started again.
    if (SetImageFileSystems(watch.fileSystems) && state.connected.load() &&
        winemu::DriverServiceStarted(kDriverServiceName)) {
      TK_LOG(kLogInfo, "The watched file systems changed to (%s); restarting the driver",
             Joined(watch.fileSystems).c_str());
      Disconnect(state, lock);
      (void)winemu::StopDriverService(kDriverServiceName);
    }
    // A host that cannot watch one of the file systems (one without file
    // ids, say) does not start at all: the driver then runs without the
    // watch rather than not at all.
    bool watch_dropped = false;
    Connect(state, response, [&] {
      if (watch.fileSystems.empty()) return false;
      TK_LOG(kLogWarning,
             "The driver did not start with the file systems of %s watched; starting it without "
             "them",
             Joined(watch.fileSystems).c_str());
      watch_dropped = SetImageFileSystems({});
      return watch_dropped;
    });
    if (watch_dropped && state.connected.load()) {
      refused = watch.fileSystems;
      watch.reason = RefusedReason(watch.fileSystems);
      watch.fileSystems.clear();
    } else if (watch_dropped) {
      // Not the watch's fault: the next start tries with it again.
      (void)SetImageFileSystems(watch.fileSystems);
    } else if (state.connected.load() && !watch.fileSystems.empty()) {
      refused.clear();
    }
    if (state.connected.load()) {
      state.health = DriverHealth::kConnected;
      StartDriverWatch();
    }
    watch.managed = state.connected.load() && winemu::DriverServiceStarted(kDriverServiceName);
    if (watch.managed) {
      TK_LOG(kLogInfo, "Live file events: %s",
             watch.fileSystems.empty()
                 ? ("none (" + watch.reason + ")").c_str()
                 : ("the file systems of " + Joined(watch.fileSystems)).c_str());
    }
    std::lock_guard guard(FileWatchOf().lock);
    FileWatchOf().watch = std::move(watch);
  } else if (state.connected.load()) {
    Disconnect(state, lock);
    {
      std::lock_guard guard(FileWatchOf().lock);
      FileWatchOf().watch = FileWatch{};
    }
    state.health = DriverHealth::kNotConnected;
    Report(response, Response::kConnectKernel,
           "Successfully disconnected from kernel minifilter component", kStatusSuccess);
  } else {
    state.health = DriverHealth::kNotConnected;
    Report(response, Response::kConnectKernel, "Successfully disconnected from kernel",
           kStatusSuccess);
  }
  NimboStatus status =
      SendU64(KernelComms::SetCallStackCaptureDelay, k.stackCaptureLimit ? 90000 : 0);
  if (status != kStatusSuccess) TK_TRACE_SET(status);
  // A process-flags request that changes nothing, one process id long.
  uint8_t flags_request[sizeof(wire::ProcessFlagsRequest) + sizeof(uint32_t)] = {};
  wire::Store(flags_request, wire::ProcessFlagsRequest{wire::kProcessFlagsNoop5, 0, 0});
  status = DeviceControl::SendIoctl(wire::IOCTL_TALLMARSH_PROCESS_FLAGS, flags_request,
                                    sizeof flags_request, nullptr, 0);
  if (status != kStatusSuccess) TK_TRACE_SET(status);
  if (state.authenticated.load() && state.agentProtectionEnabled && state.agentPid != 0xFFFFFFFF) {
    status = KernelComms::ProtectAgentProcess(state.agentPid, kPublisherNames[0]);
    TK_LOG(kLogInfo, "Agent process [%lu] protection result: %s",
           static_cast<unsigned long>(state.agentPid), NimboStatusToString(status));
  }
  ConfigureClasses(k, response);
  Report(response, Response::kConfigureKernel, "Successfully configured kernel", kStatusSuccess);
  return kStatusSuccess;
}

NimboStatus ConfigureKernelSection(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                                   PolicyConfig::ArtifactMap& /*artifacts*/,
                                   Quorvel::QuorvelMap& response) {
  const auto* kernel = dynamic_cast<const PolicyConfig::KernelSection*>(settings.get());
  return ConfigureKernel(kernel, response);
}

void OnAgentProcessChange(uint32_t pid) {
  if (pid == 0xFFFFFFFF) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return;
  }
  HighreedState& state = State();
  std::lock_guard guard(state.deviceLock);
  if (!state.agentProtectionEnabled) return;
  const uint32_t previous = state.agentPid;
  state.agentPid = pid;
  TK_LOG(kLogInfo, "Agent process notification for protection: %lu",
         static_cast<unsigned long>(pid));
  if (!state.authenticated.load()) return;
  if (previous != 0xFFFFFFFF) (void)KernelComms::SetProcessProtected(previous, false);
  const NimboStatus status = KernelComms::ProtectAgentProcess(pid, kPublisherNames[0]);
  TK_LOG(kLogInfo, "Agent process [%lu] protection result: %s", static_cast<unsigned long>(pid),
         NimboStatusToString(status));
  if (status != kStatusSuccess) TK_TRACE_SET(status);
}

NimboStatus RefreshProcessTrust() {
  HighreedState& state = State();
  std::lock_guard guard(state.deviceLock);
  if (!state.authenticated.load()) return kStatusSuccess;
  const NimboStatus status = KernelComms::SendProcessTrustForAllProcesses();
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus Start() {
  HighreedState& state = State();
  // The service's own trusted signers, read before the lock is taken (the
  // file facts may take a while): a build without the maker's signature
  // has none (its signature could not be verified).
  std::vector<std::u16string> own_signers;
  const NimboStatus signers =
      KernelComms::CollectTrustedSigners(winemu::GetCurrentProcessId(), nullptr, own_signers);
  if (signers != kStatusSuccess) {
    own_signers.clear();
    TK_TRACE_CLEANUP(signers);
  }
  {
    std::lock_guard guard(state.deviceLock);
    state.stopping = false;
    state.devicePath = u"\\\\.\\" + std::u16string(kDeviceName);
    state.deviceNtName = u"\\Device\\NetBT_Tcpip_" + std::u16string(kDeviceName);
    state.deviceLinkName = u"\\DosDevices\\Global\\" + std::u16string(kDeviceName);
    state.trustedPublishers = {kPublisherNames[0], kPublisherNames[1]};
    state.ownSigners = std::move(own_signers);
    // The agent's process is protected while the service runs as a
    // launch-protected anti-malware service (another protection state is
    // logged by the check and leaves it unprotected).
    bool launch_protected = false;
    state.agentProtectionEnabled =
        Util::IsServiceAntimalwareProtected(launch_protected) == kStatusSuccess && launch_protected;
  }
  KernelComms::SetProcessTrustFunction(&KernelComms::ComputeCreationTrust);
  // The file cache keeps its records through the driver from now on.
  KernelComms::InstallFileCacheHooks();
  NimboStatus status =
      PolicyConfig::GetInstance().RegisterConfigCallback(PluginName(), &ConfigureKernelSection);
  if (status == kStatusSuccess) {
    TK_LOG(kLogInfo, "Registered configuration callback for %s", PluginName());
  } else {
    TK_LOG(kLogError, "Failed to register configuration callback for %s: %d", PluginName(),
           static_cast<int>(status));
    Stop();
    return status;
  }
  // The trust registration outlives a stop, so a later start in the same
  // process finds its own registration in place.
  static std::atomic<bool> trust_registered{false};
  if (!trust_registered.load()) {
    status = Trust::RegisterTrustCallback(PluginName(), [](int) { return RefreshProcessTrust(); });
    if (status != kStatusSuccess) {
      Stop();
      return TK_FAIL(status);
    }
    trust_registered = true;
  }
  void (*register_agent)(const char*, void (*)(uint32_t)) = nullptr;
  {
    std::lock_guard guard(state.deviceLock);
    register_agent = Hooks().registerAgentCallback;
  }
  if (register_agent != nullptr) register_agent(PluginName(), &OnAgentProcessChange);
  return kStatusSuccess;
}

void SetServiceHooks(const ServiceHooks& hooks) {
  std::lock_guard guard(State().deviceLock);
  Hooks() = hooks;
}

void Stop() {
  HighreedState& state = State();
  state.stopping = true;  // no watch starts from here on
  StopDriverWatch();
  (void)HardenDevDrives::Stop();
  // A configuration running now ends before the port goes.
  std::lock_guard configuring(ConfigureLock());
  TK_LOG(kLogInfo, "Disconnecting from minifilter");
  CompletionPort::Shutdown();
  TK_LOG(kLogInfo, "Disconnecting from driver");
  {
    std::lock_guard guard(state.deviceLock);
    DeviceControl::CloseDevice();
    state.connected = false;
    state.health = DriverHealth::kNotConnected;
    LastSettings().reset();
    FileWatchOf().refused.clear();
  }
  {
    std::lock_guard guard(FileWatchOf().lock);
    FileWatchOf().watch = FileWatch{};
  }
  state.restarts = 0;
  state.unseenCreations = 0;
  TK_LOG(kLogInfo, "Unregistering for Agent Process Change Notification");
  void (*unregister_agent)(const char*) = nullptr;
  {
    std::lock_guard guard(state.deviceLock);
    unregister_agent = Hooks().unregisterAgentCallback;
  }
  if (unregister_agent != nullptr) unregister_agent(PluginName());
  (void)winemu::StopDriverService(kDriverServiceName);
  // The stopped host's sockets go with the directory this process made
  // for them (an installed agent's lies on the system drive).
  if (!MadeRunDirectory().empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(MadeRunDirectory(), ignored);
    MadeRunDirectory().clear();
  }
  (void)MaintainTempDriverFiles();
}

void PreShutdown() { KernelComms::PrepareShutdown(); }

}  // namespace Highreed
