// The process entry of tarnvik-endpoint: the Security Center switches, the
// command-line parse, the checks each command needs (administrator rights,
// Windows 6.2 or newer, a native processor), the console log options, and
// the dispatch of the command to the code that carries it out. main.cc
// turns the argument vector into UTF-16, calls ProcessEntry and ends the
// process with the negated status as exit code.
//
// Commands whose code is not part of this build end with kStatusNotImplemented ("Not
// implemented"), never with success.
// Thread-safety: runs once, on the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "winemu/base/errors.h"
#include "winemu/base/wstring.h"

namespace Entry {
// The whole entry up to the end of the process; the command's status.
NimboStatus ProcessEntry(int argc, const char16_t* const* argv);
// Adopts the management agent's build as this process's version: the
// agent's program ("Agent\tarnvik-agent.exe" of the vendor directory) is a
// symbolic link into its package folder, whose "package.version" names the
// agent's version. A text with "+build" whose major and minor numbers are
// this build's and whose patch is one below this build's becomes the
// process's version (Environment::SetVersion); a text without "+build"
// changes nothing. kStatusInvalidFile when the program is no symbolic link
// to a regular file, kStatusTooBig for a version text of more than 128
// characters, kStatusInvalidVersion for any other agent version, and the
// statuses of the file read and the version parse. Called once after the
// command line was parsed, before anything asks for the version description.
NimboStatus AdoptAgentBuildVersion();
// The line that says no agent runs in the sandbox at `root`, naming how that
// sandbox was chosen: the default one, or the one TARNVIK_SANDBOX_ROOT names.
std::string NotRunningMessage(const std::string& root);
// The exit code of a status: negated, read as unsigned 32-bit.
inline uint32_t ExitCodeFor(NimboStatus status) {
  return static_cast<uint32_t>(-static_cast<int64_t>(status));
}
}  // namespace Entry

namespace Main {
// Scans every argument after the program path for "/enable", "/disable",
// "/update", "/renew" and "/launch" (exact case). 1 when one was given
// (the request's outcome in *status), else 0.
int HandleSecurityCenterSwitches(int argc, const char16_t* const* argv, NimboStatus* status);
// "/launch": opens the status page of the cache directory, in the browser
// "msedge.exe" as an app window, else with what opens a page on this host
// (winemu/system/console/shell_api.h), and waits up to 5 s for the opener's
// answer. 0 once the opener showed the page (it ended with 0, or still runs
// as the browser showing it); kStatusFailureInAnExternalSoftwareComponent
// (with its exit code on standard error) when it could not;
// kStatusNotFound (with a message on standard error) when the page is not
// there or nothing can open it, kStatusDenied when the opener could not
// start.
NimboStatus OpenStatusPage();
// True when the process runs under emulation of another processor.
bool IsRunningEmulated();
}  // namespace Main

namespace Logging {
// Sends the console log to one sink (destination "stdout", "stderr",
// "debugview" or "file", any case) for every level up to the named one (any
// case). An empty destination changes nothing; an unknown name prints an
// error and gives kStatusInvalidParameter.
NimboStatus ApplyCommandLineOptions(const WString& destination, const std::string& level);
}  // namespace Logging
