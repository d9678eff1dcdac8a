// The scan of running processes' executables ("FSProcessScan") and the
// termination of the processes that run a convicted image. An executable
// is known by its file identity (volume serial number and file index of
// the file the process runs), not by its path: the scan submits each
// distinct executable once, newest occupant first, 100 ms apart in
// background processing mode, and falls back to another occupant when the
// first has exited or runs another file by now. Termination ends every
// process whose image has the convicted identity and whose start time is
// known, after checking that the pid still names that process; it never
// ends this program, pid 1, the driver host or a process the platform
// calls critical.
//
// Callers: the feature's cron job (StartScanIfRequested, every second
// wake-up), the decision of a conviction (TerminateProcessesRunningImage).
// Thread-safety: any thread; the scan thread's state is under its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/status.h"
#include "platform/files/file.h"
#include "winemu/base/wstring.h"

namespace FileScore {
struct State;
}

namespace ProcessScan {

struct ImageOccupant {
  uint64_t pid = 0;
  uint64_t startTime = 0;  // FILETIME
};

struct RunningImage {
  WString imagePath;
  uint64_t pid = 0;
  uint64_t volumeSerial = 0;
  uint64_t fileIndex = 0;
  uint64_t startTime = 0;
  std::vector<ImageOccupant> occupants;
};

// The cron job; `context` is the FileScore::State.
void StartScanIfRequested(void* context);
// Asks for another scan when scanning is enabled.
void RequestRetry();
// Joins a finished or running scan thread (the feature's stop).
void JoinScanThread();
// The scan thread's body.
uint32_t ScanThread(void* context);

// The distinct executables of the running processes, newest occupant
// first.
NimboStatus GatherRunningImages(std::vector<RunningImage>& out);
// Finds an occupant that still runs the image (updating pid and start
// time); kStatusThereWasANameMismatch when every occupant runs another file by now,
// kStatusNotFound when every occupant has exited. With `file`, the image
// the occupant runs is left open there for reading.
NimboStatus OpenEnumeratedImage(RunningImage& image, Vantrell::File* file = nullptr);
// The identity of the file process `pid` runs; with `file`, that file is
// left open there for reading (the same file even when its path now names
// another).
NimboStatus OpenProcessImage(uint64_t pid, uint64_t& volume_serial, uint64_t& file_index,
                             Vantrell::File* file = nullptr);

// 0 with every occupant ended (or none found), kStatusInvalidParameter for a zero
// identity, kStatusProcessStillActiveAfterTermination when one outlived its termination, or the
// last failure.
NimboStatus TerminateProcessesRunningImage(const WString& path, uint64_t volume_serial,
                                           uint64_t file_index);
// How many protected processes the terminations left alone. Seam only tests
// read: nothing of the agent reports it.
uint64_t ProtectedSkips();

// Whether a process may never be ended by a conviction.
bool IsProtectedProcess(uint64_t pid);

// What ends one process (pid, start time in seconds since 1970, exit code,
// image); PlatformProcesses::TerminateProcessByPid unless a test installs
// another (null restores it).
using Terminator = std::function<NimboStatus(uint32_t pid, uint64_t seconds, uint32_t exit_code,
                                             const WString& image)>;
void SetTerminatorForTesting(Terminator terminator);

}  // namespace ProcessScan
