// Running copies of this program as children: the "memorydumpworker" that
// writes a dump of this process, the protected "unprotect" child that
// removes the protection of the agent's service and resources, and the
// "version" child that proves an installed executable can start as an
// anti-malware protected process light. The uninstall token the unprotect
// child needs goes to it on its standard input, never on its command line
// (the child reads it with ReadHandedOverToken). Each child runs through the launcher
// (service/child/exec.h) under a time-out; its standard error (and, when asked, its standard
// output) is copied into this process's log and its exit code becomes a status. Also the check a
// child copy makes of its parent: it must run the same executable. Thread-safety: the calls run on
// the calling thread; the launcher's monitor thread is the only other one, and they wait for it by
// polling.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "service/child/exec.h"
#include "winemu/base/wstring.h"

namespace RelaunchHelpers {

inline constexpr uint32_t kLogStdout = 0x1;

// Runs `path` with `arguments` until it ends or `timeout_seconds` pass.
// `stdin_text`, when given, is written to the child's standard input (the
// road for secrets, which never go on a command line).
[[nodiscard]] NimboStatus RunChild(const WString& path, const WString& arguments,
                                   int64_t timeout_seconds, Exec::LaunchOptions options,
                                   const std::string& child_name, uint32_t flags,
                                   uint32_t* process_id, uint32_t* exit_code,
                                   const std::string* stdin_text = nullptr);

// Logs every non-empty line of a child's stream as
// "Child(<name>, <pid>, <stream>): <line>" at `level`.
void LogChildOutput(const std::string& text, const std::string& child_name, uint32_t process_id,
                    const char* stream_name, unsigned level);

// The faulting thread's exception information handed to the worker.
struct WorkerExceptionInfo {
  uint32_t threadId = 0;
  uint64_t exceptionPointers = 0;  // address in this process
  bool clientPointers = false;
};

// The worker's command line after the executable path.
std::string MemoryDumpWorkerArguments(const WorkerExceptionInfo* info);
// The name of the most verbose log level enabled here ("debug" for none).
std::string MostVerboseEnabledLevel();

[[nodiscard]] NimboStatus RunMemoryDumpWorker(uint64_t timeout_ms, const WorkerExceptionInfo* info);
[[nodiscard]] NimboStatus VerifyStartableAsPpl(const WString& installed_path);
// 0 when the parent runs the same executable (its id then in *parent_id), kStatusInvalidValue
// when it runs another, kStatusFailureInAnExternalSoftwareComponent when it cannot be read.
[[nodiscard]] NimboStatus GetSameImageParentPid(uint32_t* parent_id);

// The installation steps the unprotect work takes. The program's steps
// (InstallationSteps) are the installer's own calls; a test passes its own.
// May be called from any thread.
class UnprotectSteps {
 public:
  virtual ~UnprotectSteps() = default;
  // Writes the early-launch driver file to a temporary file opened
  // delete-on-close (closing `file` deletes it).
  [[nodiscard]] virtual NimboStatus DropTemporaryElamFile(winemu::HANDLE& file) = 0;
  [[nodiscard]] virtual NimboStatus InstallElamCertificate(winemu::HANDLE file) = 0;
  [[nodiscard]] virtual NimboStatus CheckServiceTrustAce() = 0;
  // Unprotects the agent's resources, without the service check.
  [[nodiscard]] virtual NimboStatus UnprotectResources() = 0;
};
// The program's steps. Lives as long as the process.
UnprotectSteps& InstallationSteps();

// Parent side: registers the early-launch certificate, then runs the
// protected "unprotect" child with the typed token (else the prepared token
// list) on its standard input.
[[nodiscard]] NimboStatus RunUnprotectChild(const std::string& prepared_tokens,
                                            const std::string& typed_token,
                                            const std::string& log_level,
                                            UnprotectSteps& steps = InstallationSteps());
// Child side: the unprotect work, only for a parent that runs the same
// executable.
[[nodiscard]] NimboStatus UnprotectFromChild(UnprotectSteps& steps = InstallationSteps());
// Child side: the token a parent handed over on standard input (read to its
// end; a trailing line feed dropped), empty when none.
std::string ReadHandedOverToken();

// The drive path of a process's executable (the calling one for 0).
[[nodiscard]] NimboStatus GetProcessImagePath(uint32_t process_id, WString& path);

}  // namespace RelaunchHelpers
