// Running the command of one execute transaction: the system interpreter
// with "/c " and the command text as given, in the response-actions
// directory, with the transaction's time-out; then its output written,
// packed with the "upload.info" text into "upload.zip" and the results
// saved (state 4). The child-process launcher lives in the service, above
// this library, so the service installs it here (SetChildRunner).
//
// Callers: the execute work group's job threads (RunCommand); the service
// at start (SetChildRunner); tests.
// Thread-safety: RunCommand works on its own transaction and directory;
// the runner is set before the feature's threads start and read under a
// lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/status.h"
#include "responseactions/command/execute_action.h"
#include "winemu/base/wstring.h"

namespace ResponseActions::Execute {

// One child to run to its end.
struct ChildRun {
  WString path;
  WString arguments;
  WString workingDirectory;
  int64_t timeoutSeconds = 0;
};
// What it left: its two captured streams (the last 50 MiB of each), whether
// each overflowed, its exit code and whether the time-out ended it.
struct ChildOutcome {
  std::string stdoutText;
  std::string stderrText;
  bool stdoutOverflow = false;
  bool stderrOverflow = false;
  uint32_t exitCode = 0;
  bool timedOut = false;
};
// The launcher: kStatusInvalidParameter for a time-out of 0, kStatusCanceled
// once `interrupt` is set, kStatusShuttingDown when the response actions
// stop (the child ended in both), or the start failure.
using ChildRunner = std::function<NimboStatus(const ChildRun& run, ChildOutcome& outcome,
                                              const std::atomic<bool>* interrupt)>;
void SetChildRunner(ChildRunner runner);

// The interpreter as the command runs it.
inline constexpr char16_t kInterpreterPath[] = u"%SYSTEMROOT%\\System32\\cmd.exe";

// The "upload.info" entry of the archive.
std::string UploadInfoText(const Transaction& transaction);

// Stores the results of a finished run, sets state 4 and saves.
// kStatusInvalidParameter for a zip size of 0 or an empty shell or cwd.
NimboStatus SetProcessed(Transaction& transaction);

// The job of one transaction; the working files go whatever the outcome.
// kStatusNotFound no interpreter; kStatusIOError no working directory;
// kStatusProcessingTimedOut the time-out ended the command; kStatusCanceled
// a forced cancel or the cancel seen by the archive step;
// kStatusShuttingDown the stop; the file, archive or save status otherwise.
NimboStatus RunCommand(Transaction& transaction);

}  // namespace ResponseActions::Execute
