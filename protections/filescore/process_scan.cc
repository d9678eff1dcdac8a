#include "protections/filescore/process_scan.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/logging/logging.h"
#include "core/sync/thread.h"
#include "core/time/platform_time.h"
#include "platform/process/process_control.h"
#include "platform/process/process_image_paths.h"
#include "platform/process/process_info.h"
#include "protections/filescore/file_score.h"
#include "protections/filescore/file_score_thread.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/ipc/seqpacket_client.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/processes.h"

namespace ProcessScan {
namespace {

constexpr auto kBetweenImages = std::chrono::milliseconds(100);
constexpr auto kPollPause = std::chrono::milliseconds(50);
constexpr int kPollCount = 20;
constexpr uint64_t kFileTimePerSecond = 10000000;

std::atomic<uint64_t> g_protectedSkips{0};

std::mutex& ThreadLock() {
  static std::mutex lock;
  return lock;
}
Thread& ScanThreadObject() {
  static Thread* thread = new Thread("FSProcessScan", 1);
  return *thread;
}

uint64_t OwnPid() { return static_cast<uint64_t>(::getpid()); }

std::mutex& TerminatorLock() {
  static std::mutex lock;
  return lock;
}
Terminator& InstalledTerminator() {
  static Terminator terminator;
  return terminator;
}

NimboStatus Terminate(uint32_t pid, uint64_t seconds, uint32_t exit_code, const WString& image) {
  Terminator terminator;
  {
    std::lock_guard<std::mutex> hold(TerminatorLock());
    terminator = InstalledTerminator();
  }
  if (terminator) return terminator(pid, seconds, exit_code, image);
  return PlatformProcesses::TerminateProcessByPid(pid, seconds, exit_code,
                                                  StringLib::Unicode(WStringView(image)));
}

// The process still runs (it can be opened and has no exit code).
bool StillRunning(uint64_t pid) {
  winemu::HANDLE process = winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false,
                                               static_cast<winemu::DWORD>(pid));
  if (!winemu::IsValidHandleValue(process)) return false;
  winemu::DWORD code = 0;
  const bool read = winemu::GetExitCodeProcess(process, &code);
  (void)winemu::CloseHandle(process);
  return !read || code == winemu::STILL_ACTIVE;
}

}  // namespace

bool IsProtectedProcess(uint64_t pid) {
  if (pid <= 1 || pid == OwnPid()) return true;
  const int host = winemu::LastConnectedServerPid();
  if (host > 0 && pid == static_cast<uint64_t>(host)) return true;
  bool critical = false;
  if (PlatformProcesses::IsProcessCriticalByPid(static_cast<uint32_t>(pid), critical) ==
          kStatusSuccess &&
      critical) {
    return true;
  }
  return false;
}

NimboStatus OpenProcessImage(uint64_t pid, uint64_t& volume_serial, uint64_t& file_index,
                             Vantrell::File* opened) {
  // The file the process runs, through its executable link: the same file
  // even when its path was removed or replaced since.
  const WString exe = winemu::DrivePathOfLinuxPath("/proc/" + std::to_string(pid) + "/exe");
  winemu::HANDLE file = winemu::CreateFileW(
      exe.c_str(), winemu::FILE_READ_ATTRIBUTES | (opened != nullptr ? winemu::GENERIC_READ : 0),
      winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE | winemu::FILE_SHARE_DELETE, nullptr,
      winemu::OPEN_EXISTING, 0, nullptr);
  if (!winemu::IsValidHandleValue(file)) return kStatusExternalFailure;
  winemu::BY_HANDLE_FILE_INFORMATION info;
  const bool read = winemu::GetFileInformationByHandle(file, &info);
  volume_serial = info.dwVolumeSerialNumber;
  file_index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  const NimboStatus status = !read                                   ? kStatusExternalFailure
                             : volume_serial == 0 && file_index == 0 ? kStatusNotFound
                                                                     : kStatusSuccess;
  if (status == kStatusSuccess && opened != nullptr) {
    opened->Close();
    if (opened->Attach(file) == kStatusSuccess) return kStatusSuccess;
  }
  (void)winemu::CloseHandle(file);
  return status;
}

NimboStatus GatherRunningImages(std::vector<RunningImage>& out) {
  out.clear();
  std::vector<ProcessInfo> processes;
  TK_RETURN_IF_ERROR(PlatformProcesses::EnumerateProcesses(
      &processes, ProcessInfoPart::Ids | ProcessInfoPart::Names | ProcessInfoPart::NoCommandLine,
      nullptr));
  std::map<std::pair<uint64_t, uint64_t>, size_t> known;
  for (const ProcessInfo& process : processes) {
    if (process.pid == 0 || process.pid == OwnPid() || process.imagePath.empty()) continue;
    uint64_t serial = 0;
    uint64_t index = 0;
    if (OpenProcessImage(process.pid, serial, index) != kStatusSuccess) continue;
    const auto key = std::make_pair(serial, index);
    auto found = known.find(key);
    if (found != known.end()) {
      out[found->second].occupants.push_back({process.pid, process.creationTime});
      continue;
    }
    RunningImage image;
    image.imagePath = process.imagePath;
    image.pid = process.pid;
    image.startTime = process.creationTime;
    image.volumeSerial = serial;
    image.fileIndex = index;
    image.occupants.push_back({process.pid, process.creationTime});
    known.emplace(key, out.size());
    out.push_back(std::move(image));
  }
  auto newest = [](const RunningImage& image) {
    uint64_t latest = 0;
    for (const ImageOccupant& occupant : image.occupants) {
      latest = std::max(latest, occupant.startTime);
    }
    return latest;
  };
  std::stable_sort(out.begin(), out.end(), [&newest](const RunningImage& a, const RunningImage& b) {
    return newest(a) > newest(b);
  });
  return kStatusSuccess;
}

NimboStatus OpenEnumeratedImage(RunningImage& image, Vantrell::File* file) {
  if (image.occupants.empty()) image.occupants.push_back({image.pid, image.startTime});
  NimboStatus last = kStatusNotFound;
  for (size_t i = 0; i < image.occupants.size(); ++i) {
    const ImageOccupant& occupant = image.occupants[i];
    if (!StillRunning(occupant.pid)) {
      TK_LOG(kLogInfo,
             "Pid %lld enumerated for %S has exited; trying another occupant of this image",
             static_cast<long long>(occupant.pid), image.imagePath.c_str());
      last = kStatusNotFound;
      continue;
    }
    uint64_t serial = 0;
    uint64_t index = 0;
    const NimboStatus opened = OpenProcessImage(occupant.pid, serial, index, file);
    if (opened != kStatusSuccess) {
      TK_LOG(kLogInfo,
             "Could not open enumerated image for pid %lld %S (status %d); trying another occupant "
             "of this image",
             static_cast<long long>(occupant.pid), image.imagePath.c_str(),
             static_cast<int>(opened));
      last = opened;
      continue;
    }
    if (serial != image.volumeSerial || index != image.fileIndex) {
      TK_LOG(kLogInfo,
             "Pid %lld is no longer running enumerated image %S (dev=%llu ino=%llu now dev=%llu "
             "ino=%llu); trying another occupant of this image",
             static_cast<long long>(occupant.pid), image.imagePath.c_str(),
             static_cast<unsigned long long>(image.volumeSerial),
             static_cast<unsigned long long>(image.fileIndex),
             static_cast<unsigned long long>(serial), static_cast<unsigned long long>(index));
      if (file != nullptr) file->Close();
      last = kStatusThereWasANameMismatch;
      continue;
    }
    image.pid = occupant.pid;
    image.startTime = occupant.startTime;
    if (i != 0) {
      TK_LOG(kLogInfo, "Opened enumerated image %S via fallback pid %lld", image.imagePath.c_str(),
             static_cast<long long>(occupant.pid));
    }
    return kStatusSuccess;
  }
  return last;
}

NimboStatus TerminateProcessesRunningImage(const WString& path, uint64_t volume_serial,
                                           uint64_t file_index) {
  if (volume_serial == 0 || file_index == 0) return TK_FAIL(kStatusInvalidParameter);
  std::vector<ProcessInfo> processes;
  TK_RETURN_IF_ERROR(PlatformProcesses::EnumerateProcesses(
      &processes, ProcessInfoPart::Ids | ProcessInfoPart::Names | ProcessInfoPart::NoCommandLine,
      nullptr));
  NimboStatus result = kStatusSuccess;
  size_t ended = 0;
  for (const ProcessInfo& process : processes) {
    if (process.pid == 0 || process.pid == OwnPid() || process.imagePath.empty()) continue;
    uint64_t serial = 0;
    uint64_t index = 0;
    if (OpenProcessImage(process.pid, serial, index) != kStatusSuccess || serial != volume_serial ||
        index != file_index) {
      continue;
    }
    // Never this program, pid 1, the driver host or a critical process,
    // whatever image they run.
    if (IsProtectedProcess(process.pid)) {
      g_protectedSkips.fetch_add(1);
      TK_LOG(kLogWarning, "Pid %lld runs convicted image %S but is protected; it will not be ended",
             static_cast<long long>(process.pid), path.c_str());
      continue;
    }
    if (process.creationTime < PlatformTime::kFileTimeEpochOffset + kFileTimePerSecond) {
      TK_LOG(kLogWarning,
             "Could not determine start time for pid %lld running convicted image %S; it will "
             "not be terminated",
             static_cast<long long>(process.pid), path.c_str());
      continue;
    }
    const uint64_t seconds =
        (process.creationTime - PlatformTime::kFileTimeEpochOffset) / kFileTimePerSecond;
    const NimboStatus status =
        Terminate(static_cast<uint32_t>(process.pid), seconds, 1, process.imagePath);
    if (status == kStatusSuccess || status == kStatusProcessStillActiveAfterTermination) {
      bool alive = true;
      for (int poll = 0; poll < kPollCount && alive; ++poll) {
        alive = StillRunning(process.pid);
        if (alive) std::this_thread::sleep_for(kPollPause);
      }
      if (alive) {
        TK_LOG(kLogWarning,
               "Pid %lld running convicted image %S is still alive after termination "
               "was requested",
               static_cast<long long>(process.pid), path.c_str());
        result = kStatusProcessStillActiveAfterTermination;
      } else {
        ++ended;
        TK_LOG(kLogInfo, "Terminated pid %lld running convicted image %S",
               static_cast<long long>(process.pid), path.c_str());
      }
    } else if (status == kStatusRequestedProcessWasNotFound) {
      TK_LOG(kLogInfo,
             "Pid %lld running convicted image %S is already gone; it will not be "
             "terminated",
             static_cast<long long>(process.pid), path.c_str());
    } else if (status == kStatusThereWasANameMismatch || status == kStatusTimestampMismatch) {
      TK_LOG(kLogInfo,
             "Pid %lld is no longer the enumerated occupant of convicted image %S; it "
             "will not be terminated",
             static_cast<long long>(process.pid), path.c_str());
    } else {
      TK_LOG(kLogWarning, "Failed to terminate pid %lld running convicted image %S (status %d)",
             static_cast<long long>(process.pid), path.c_str(), static_cast<int>(status));
      result = status;
    }
  }
  TK_LOG(kLogInfo, "Terminated %zu process(es) running convicted image %S", ended, path.c_str());
  return result;
}

void SetTerminatorForTesting(Terminator terminator) {
  std::lock_guard<std::mutex> hold(TerminatorLock());
  InstalledTerminator() = std::move(terminator);
}

uint64_t ProtectedSkips() { return g_protectedSkips.load(); }

void RequestRetry() {
  FileScore::State& state = FileScore::GetState();
  bool enabled = false;
  {
    Mutex::LockGuard hold(state.processScanLock);
    enabled = state.scanRunningProcesses;
    if (enabled) state.processScanRequested = true;
  }
  if (enabled) {
    TK_LOG(kLogInfo, "The running-process scan will be retried");
  } else {
    TK_LOG(kLogInfo, "Not retrying the running-process scan; it is disabled by policy");
  }
}

uint32_t ScanThread(void* context) {
  FileScore::State& state = *static_cast<FileScore::State*>(context);
  const std::shared_ptr<void> background = FileScore::EnterBackgroundMode();
  TK_LOG(kLogInfo, "Starting scan of already-running process executables");
  std::vector<RunningImage> images;
  const NimboStatus gathered = GatherRunningImages(images);
  size_t attempted = 0;
  NimboStatus result = kStatusSuccess;
  if (gathered != kStatusSuccess) {
    TK_LOG(kLogWarning, "Failed to gather running process executables");
    RequestRetry();
    images.clear();
    result = gathered;
  }
  for (size_t i = 0; i < images.size(); ++i) {
    if (state.stopping.load()) {
      result = kStatusShuttingDown;
      break;
    }
    RunningImage& image = images[i];
    Vantrell::File file;
    const NimboStatus opened = OpenEnumeratedImage(image, &file);
    if (opened != kStatusSuccess) {
      TK_LOG(kLogInfo,
             "Skipping pid %lld image %S; it is no longer the enumerated executable (status %d)",
             static_cast<long long>(image.pid), image.imagePath.c_str(), static_cast<int>(opened));
      continue;
    }
    TK_LOG(kLogDebug, "Scanning running process executable: %S", image.imagePath.c_str());
    const NimboStatus scanned = FileScore::ScanRunningImage(
        image.imagePath, image.pid, image.startTime, image.volumeSerial, image.fileIndex, &file);
    if (scanned != kStatusSuccess) TK_TRACE_CLEANUP(scanned);
    ++attempted;
    if (i + 1 < images.size()) std::this_thread::sleep_for(kBetweenImages);
  }
  TK_LOG(kLogInfo,
         "Finished scan of already-running process executables: attempted %zu of %zu "
         "file(s)",
         attempted, images.size());
  return static_cast<uint32_t>(result);
}

void JoinScanThread() {
  std::lock_guard<std::mutex> hold(ThreadLock());
  Thread& thread = ScanThreadObject();
  if (thread.IsStarted()) (void)thread.Join();
}

void StartScanIfRequested(void* context) {
  FileScore::State* state = static_cast<FileScore::State*>(context);
  if (state == nullptr || state->stopping.load()) return;
  {
    Mutex::LockGuard hold(state->processScanLock);
    if (!state->processScanRequested) return;
  }
  if (PlatformTime::IsResumingFromSleep()) return;
  std::lock_guard<std::mutex> hold(ThreadLock());
  Thread& thread = ScanThreadObject();
  if (thread.GetState() == ThreadState::kRunning) return;
  {
    Mutex::LockGuard scan(state->processScanLock);
    if (!state->scanRunningProcesses) {
      state->processScanRequested = false;
      return;
    }
    if (!state->processScanRequested) return;
    state->processScanRequested = false;
  }
  if (thread.IsStarted()) (void)thread.Join();
  (void)thread.Rearm();
  if (thread.Start(&ScanThread, state) != kStatusSuccess) {
    TK_LOG(kLogWarning, "Failed to start the running-process scan thread");
    RequestRetry();
  }
}

}  // namespace ProcessScan
