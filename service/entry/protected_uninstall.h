// Util: the preparation of a launch-protected agent service for its
// uninstall, run by the uninstall in the command-line process (through the
// program's installer host, install_commands.h): a stopped protected service is
// started (argument "restarted") and waited for, then it gets the local
// uninstall command (1), whose handler in the agent drops its launch
// protection and the labels of its resources.
// Callers: the uninstall's service removal, on its one thread.
#pragma once

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace Util {

// The path of the local command channel's pipe-name file, which the process
// entry stores once (ServiceCommsLib::GetPipeNameFilePath) before anything
// reads it; the local commands of the uninstall go through it. Empty until
// then.
void SetPipeNameFilePath(const WString& path);
WString PipeNameFilePath();

// 0 when the service is not launch-protected (nothing is done) or when the
// command's status is 0 or kStatusNotRunningAsPPL; the protection query's
// status; kStatusStartFailed when the start fails, kStatusTimeoutOccurred
// when it does not run within 20 s, kStatusFailureInAnExternalSoftwareComponent
// for another end state; kStatusInvalidParameter when no pipe-name file path
// was stored; otherwise the send's status, else the command's.
[[nodiscard]] NimboStatus PrepareProtectedServiceForUninstall();

}  // namespace Util
