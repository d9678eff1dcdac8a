#include "service/child/execute_child.h"

#include <utility>

#include "service/child/exec.h"

namespace Exec {

NimboStatus RunExecuteChild(const ResponseActions::Execute::ChildRun& run,
                            ResponseActions::Execute::ChildOutcome& outcome,
                            const std::atomic<bool>* interrupt) {
  RunRequest request;
  request.path = run.path;
  request.arguments = run.arguments;
  request.workingDirectory = run.workingDirectory;
  request.timeoutSeconds = run.timeoutSeconds;
  request.keepLast = true;
  request.stdoutPath = run.stdoutPath;
  request.stderrPath = run.stderrPath;
  RunResult result;
  const NimboStatus status = Run(request, result, interrupt);
  outcome.stdoutText = std::move(result.stdoutText);
  outcome.stderrText = std::move(result.stderrText);
  outcome.streamsWritten = result.streamsInFiles;
  outcome.stdoutOverflow = result.stdoutTruncated;
  outcome.stderrOverflow = result.stderrTruncated;
  outcome.exitCode = result.exitCode;
  outcome.timedOut = result.killed;
  return status;
}

}  // namespace Exec
