// Running the command of one execute transaction: the system interpreter
// with "/c " and the command text as given, in the response-actions
// directory, with the transaction's time-out; then its output written,
// packed with the "upload.info" text into "upload.zip" and the results
// saved (state 4). The child-process launcher lives in the service, above
// this library, so the service installs its ChildLauncher here
// (SetChildLauncher).
//
// Callers: the execute work group's job threads (RunCommand); the service
// at start (SetChildLauncher); tests.
// Thread-safety: RunCommand works on its own transaction and directory;
// the launcher is set before the feature's threads start and handed out
// shared under a lock, so a run under way keeps the launcher it took.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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
  // Both set: the launcher may write the streams to these files as they
  // arrive instead of handing back their texts (see streamsWritten).
  WString stdoutPath;
  WString stderrPath;
};
// What it left: its two captured streams (the last 50 MiB of each), whether
// each overflowed, its exit code and whether the time-out ended it. With
// streamsWritten the streams are in the run's files and the texts empty.
struct ChildOutcome {
  std::string stdoutText;
  std::string stderrText;
  bool streamsWritten = false;
  bool stdoutOverflow = false;
  bool stderrOverflow = false;
  uint32_t exitCode = 0;
  bool timedOut = false;
};
// The child-process launcher, implemented once by the service. It may be
// called from several job threads at once.
class ChildLauncher {
 public:
  virtual ~ChildLauncher() = default;
  // Runs `run` to its end: kStatusInvalidParameter for a time-out of 0,
  // kStatusCanceled once `interrupt` is set, kStatusShuttingDown when the
  // response actions stop (the child ended in both), or the start failure.
  virtual NimboStatus Run(const ChildRun& run, ChildOutcome& outcome,
                          const std::atomic<bool>* interrupt) = 0;
};
// Installs the launcher (null removes it); returns the previous one.
std::shared_ptr<ChildLauncher> SetChildLauncher(std::shared_ptr<ChildLauncher> launcher);
// The launcher installed now (null before the service installs one).
std::shared_ptr<ChildLauncher> CurrentChildLauncher();

// One interpreter run whose output goes into "upload.zip" of a transaction
// directory: the child runs to its end, its two streams are written to
// "stdout" and "stderr" there, their response tails kept, the description
// text added as "upload.info", and the three packed with the archive
// password; the stream files and the description go whatever the outcome.
struct OutputRun {
  // In.
  ChildRun child;
  WString directory;  // the transaction directory
  const std::atomic<bool>* interrupt = nullptr;
  std::atomic<bool>* cancel = nullptr;
  // The "upload.info" text, asked once the child has ended.
  std::function<std::string(const OutputRun& run)> describe;
  // Out.
  uint32_t exitCode = 0;
  std::string stdoutTail;
  std::string stderrTail;
  bool stdoutTruncated = false;  // the tail is shorter than the stream
  bool stderrTruncated = false;
  bool stdoutWrapped = false;  // the launcher dropped the oldest output
  bool stderrWrapped = false;
  uint32_t stdoutSize = 0;
  uint32_t stderrSize = 0;
  uint32_t zipSize = 0;
  std::string zipTimestamp;
};
// kStatusObjectIsNotInitialized no runner; kStatusProcessingTimedOut the
// time-out ended the child; kStatusCanceled the interrupt or the cancel
// seen by the archive step; kStatusShuttingDown the stop; the launcher's,
// file's or archive's status otherwise.
NimboStatus RunToArchive(OutputRun& run);

// Uploads a transaction's "upload.zip" with its two stream members through
// the file API (one stream). `expired_count` is kept current and `saved`
// runs when it changes; `file_id` receives the server's id on success.
struct OutputUpload {
  std::string command;
  std::string actionId;
  std::string startedAt;   // the action's age counts from it
  std::string receivedAt;  // the archive's creation time
  WString directory;
  CancelFlag cancel;
  uint64_t stdoutSize = 0;
  uint64_t stderrSize = 0;
  bool stdoutWrapped = false;
  bool stderrWrapped = false;
  uint64_t zipSize = 0;
};
NimboStatus UploadOutput(const OutputUpload& upload, uint32_t& expired_count,
                         const std::function<void()>& saved, std::string& file_id);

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
