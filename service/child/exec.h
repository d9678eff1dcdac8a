// The child-process launcher: starts children suspended and without a
// window, optionally protected, in a job object, with their standard
// streams on anonymous pipes, and watches them.
//
// Three layers:
// - Exec::ChildProcess with Exec::StartProcess, Exec::Resume and
//   Exec::Terminate: one child, no thread of its own;
// - Exec::MonitoredProcess: a child plus "MonitoredProcessThread", which
//   resumes it, drains its pipes every 50 ms into two collectors (50 MiB
//   each) and ends it after the time-out;
// - Exec::Run: one call that runs a monitored child to completion.
// Handle inheritance is never used: the pipe ends reach the child through
// its process parameters or, when the child is protected and this process
// is not, through the standard-handle handover (service/child/handle_handover.h).
//
// Thread-safety: an Exec::ChildProcess belongs to one thread, except inside
// a monitored process, where the monitor thread resumes, reads and may end
// the child while the owner reads only the thread state, the exit code and
// the collectors (under the monitored process's lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "platform/files/file.h"
#include "platform/security/service_protection.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/processes/launch/process_launch.h"

namespace ResponseActions {
// Set by the response-action framework while it shuts down; Exec::Run gives
// up its wait when it sees it.
std::atomic<bool>& ShutdownFlag();
}  // namespace ResponseActions

namespace Exec {

enum ProtectionKind : uint32_t {
  kProtectionNone = 0,
  kProtectionSameAsCaller = 1,
  kProtectionAntimalwareLight = 2,
};

struct LaunchOptions {
  uint32_t kind = kProtectionNone;
  // Handover only: standard input is not handed over and both standard-input
  // pipe ends are closed.
  bool noStdin = false;
};
static_assert(sizeof(LaunchOptions) == 8);

struct StdHandleRequest;

class ChildProcess {
 public:
  // Creates the three pipes; a failed pipe leaves both of its ends invalid.
  ChildProcess();
  // Releases every handle; does not end the child.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  WString path;
  WString commandLine;
  winemu::PROCESS_INFORMATION processInformation{};
  winemu::HANDLE job = nullptr;
  winemu::HANDLE childStdoutWrite = nullptr;
  winemu::HANDLE stdoutRead = nullptr;
  winemu::HANDLE childStderrWrite = nullptr;
  winemu::HANDLE stderrRead = nullptr;
  winemu::HANDLE stdinWrite = nullptr;
  winemu::HANDLE childStdinRead = nullptr;
  bool started = false;
  bool redirect = false;
  bool inJob = false;
  winemu::HANDLE handoverSection = nullptr;
  winemu::HANDLE handoverMutex = nullptr;
  StdHandleRequest* handoverView = nullptr;
  // The handover record's acknowledgement event (its value in the record
  // is the one the child duplicates).
  winemu::HANDLE handoverEvent = nullptr;
};

// Closes a valid handle and resets the field to null.
void CloseHandleField(winemu::HANDLE& handle);

[[nodiscard]] NimboStatus StartProcess(ChildProcess& child, const WString& path,
                                       const WString& arguments, bool redirect, bool show_window,
                                       bool start_suspended, winemu::HANDLE user_token,
                                       const void* environment, const WString& working_directory,
                                       LaunchOptions options);
// `handover_error` is written only when a handover record exists.
[[nodiscard]] NimboStatus Resume(ChildProcess& child, uint32_t* handover_error = nullptr);
[[nodiscard]] NimboStatus Terminate(ChildProcess& child, uint32_t exit_code);
// Whether this process runs protected (the answer of the platform layer).
bool IsThisProcessProtected();

inline constexpr uint64_t kOutputLimit = 52428800;  // 50 MiB

// The output of one stream, kept in memory or, after WriteTo, in a file as
// it arrives (so that a full collector holds no 50 MiB of memory). Either
// way it keeps the first `limit` bytes, or with keep_last the last `limit`
// bytes, overwriting the oldest ones in a ring that the end puts back in
// order.
struct OutputCollector {
  explicit OutputCollector(uint64_t limit_bytes = kOutputLimit) : limit(limit_bytes) {}
  uint64_t limit;
  bool keepLast = false;
  // Reserved to `limit` at the first byte; only what arrived is resident.
  std::string data;
  bool full = false;
  uint64_t ringIndex = 0;
  // File mode (a path is set): the file until FinishFile, the bytes it
  // holds so far (at most `limit`), and whether a write failed.
  std::unique_ptr<Vantrell::File> file;
  WString filePath;
  uint64_t stored = 0;
  bool fileFailed = false;

  // Empties the collector (the file of WriteTo stays chosen, emptied).
  void Clear(bool keep_last_mode);
  // From now on the bytes go to a new file at `path` (whatever was there is
  // replaced). The file's status when it cannot be made.
  NimboStatus WriteTo(const WString& path);
  // File mode: puts a wrapped ring back in its order of arrival and closes
  // the file. kStatusIOError when a write failed; 0 without a file.
  NimboStatus FinishFile();
  void Add(const uint8_t* bytes, size_t count);
  // Drains what the stream holds now (0 standard output, 1 standard error);
  // never blocks, always succeeds (failures are traced).
  NimboStatus ReadFrom(ChildProcess& child, int stream);
  // The bytes in their order of arrival (empty in file mode).
  std::string Text() const;
  // The same bytes, moved out without a copy; the collector is empty after.
  std::string TakeText();
};

class MonitoredProcess : public std::enable_shared_from_this<MonitoredProcess> {
 public:
  static std::shared_ptr<MonitoredProcess> Create();
  ~MonitoredProcess() = default;
  MonitoredProcess(const MonitoredProcess&) = delete;
  MonitoredProcess& operator=(const MonitoredProcess&) = delete;

  [[nodiscard]] NimboStatus Launch(const WString& path, const WString& arguments,
                                   const WString& working_directory, int64_t timeout_seconds,
                                   bool redirect, bool show_window, bool keep_last,
                                   LaunchOptions options);
  void StartMonitor(bool keep_last);
  std::string GetStdout();
  std::string GetStderr();
  [[nodiscard]] NimboStatus GetExitCode(uint32_t* exit_code);
  // Ends a child that still runs and joins the monitor.
  NimboStatus Close();

  int64_t timeoutSeconds = 0;
  ChildProcess child;
  Thread monitorThread{"MonitoredProcessThread", kThreadPriorityNormal};
  Mutex::CriticalSectionLock lock;
  OutputCollector stdoutCollector;
  OutputCollector stderrCollector;
  std::atomic<bool> killed{false};

 private:
  MonitoredProcess() = default;
  static uint32_t ThreadMain(void* context);
  NimboStatus Monitor();
};

// True while the monitor thread is in state running (read under the
// thread's own lock).
bool IsMonitorRunning(MonitoredProcess& process);

struct RunRequest {
  WString path;
  WString arguments;
  WString workingDirectory;
  int64_t timeoutSeconds = 0;
  bool showWindow = false;
  bool keepLast = false;
  bool redirect = true;
  LaunchOptions options;
  // Both set: the streams are written to these files as they arrive (the
  // result's texts stay empty).
  WString stdoutPath;
  WString stderrPath;
};

struct RunResult {
  std::string stdoutText;
  std::string stderrText;
  bool stdoutTruncated = false;
  bool stderrTruncated = false;
  // The streams are in the request's files, not in the texts.
  bool streamsInFiles = false;
  uint32_t exitCode = 0;
  bool killed = false;
};

[[nodiscard]] NimboStatus Run(const RunRequest& request, RunResult& result,
                              const std::atomic<bool>* cancel);

}  // namespace Exec
