// InstallLib::InstallHost: what the installer asks of the program it runs
// in and does not own: a helper program run to its end (the upgrade's
// uninstall of the installed version, the version query of verify), and
// the preparation of a launch-protected agent service for its removal (the
// running agent drops its protection). The command line installs its host
// once (service/entry/install_commands.h); a test installs its own double
// for its scope. With no host installed, no helper can start
// (kStatusNotImplemented) and no preparation is made.
// Callers: the install, upgrade, verify and uninstall commands and the
// service removal. Thread-safety: Host() and UseHost() may be called from
// any thread; a call already running keeps the host it took. An
// implementation is called on the command's one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace InstallLib {

// One run of a helper program: what it printed and how it ended.
struct HelperRun {
  bool started = false;
  bool timedOut = false;  // ended by its time limit
  bool exitCodeKnown = false;
  uint32_t exitCode = 0;
  std::string stdoutText;
  std::string stderrText;
};

class InstallHost {
 public:
  virtual ~InstallHost() = default;

  // Runs `program` with `arguments` to its end or its time limit (seconds on
  // the installed clock), its output captured in `run`. A status other than
  // 0 when the program could not be run at all; `run.started` tells whether
  // it started.
  [[nodiscard]] virtual NimboStatus LaunchHelper(const WString& program, const WString& arguments,
                                                 int64_t timeout_seconds, HelperRun& run) = 0;
  // Prepares the installed, launch-protected agent service for its removal
  // (asked only where protected processes are supported and the service
  // exists). A status other than 0 is logged; the removal goes on.
  [[nodiscard]] virtual NimboStatus PrepareProtectedServiceForUninstall() = 0;
};

// The host in use: the one installed last, or the empty host (no helper,
// no preparation) until one is installed. Never null.
std::shared_ptr<InstallHost> Host();
// Replaces the host in use (null: the empty host); returns the previous
// one, so a test can put it back.
std::shared_ptr<InstallHost> UseHost(std::shared_ptr<InstallHost> host);

}  // namespace InstallLib
