// The execute response action's child run over the service's launcher:
// the action sits below the service and cannot name `Exec::Run`, so the
// service installs an ExecuteChildLauncher when the response actions start
// (tests and benchmarks install it the same way). Thread-safe as
// `Exec::Run` is: each call runs its own child.
#pragma once

#include <atomic>

#include "core/status.h"
#include "responseactions/command/execute_run.h"

namespace Exec {

// Runs `run` to its end, its time-out or `interrupt`, keeping the last
// bytes of each stream, and fills `outcome`; the launcher's status.
NimboStatus RunExecuteChild(const ResponseActions::Execute::ChildRun& run,
                            ResponseActions::Execute::ChildOutcome& outcome,
                            const std::atomic<bool>* interrupt);

// The launcher the execute action runs its children through.
class ExecuteChildLauncher final : public ResponseActions::Execute::ChildLauncher {
 public:
  NimboStatus Run(const ResponseActions::Execute::ChildRun& run,
                  ResponseActions::Execute::ChildOutcome& outcome,
                  const std::atomic<bool>* interrupt) override {
    return RunExecuteChild(run, outcome, interrupt);
  }
};

}  // namespace Exec
