// Module paths in one comparable form. Paths reach the memory map as device
// paths (\Device\HarddiskVolume3\...), native paths (\SystemRoot\...),
// drive-letter paths and paths without their drive (\Windows\System32\...);
// NormalizeModulePath brings each to a lower-case drive-letter path, and
// GetWindowsDirectory gives the Windows directory in that form, so that the
// map can tell system modules by a plain prefix comparison.
//
// Callers: the memory map and its fillers (events/process_view/), on the
// ETW consumer threads and the start-up thread. Thread-safety: any thread;
// the Windows directory is computed once under a one-time initialisation.
#pragma once

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace EventsUtils {

// The Windows directory, lower case with a trailing backslash
// ("c:\windows\"), computed on the first call and kept for the process.
const WString& GetWindowsDirectory();

// Rewrites `path` in place: a path starting with a backslash is converted
// to its drive-letter form (the volume device cache, when one exists at the
// time of the call, else the native-path converter; a failed conversion
// leaves it as it was), then lower-cased, and a drive-less path under
// \windows\ or \program files gets the Windows directory's drive.
void NormalizeModulePath(WString& path);

namespace Internal {
// The stored form of the Windows directory from the converter's answer for
// "\SystemRoot\": lower case, a trailing backslash, and "c:\windows\" for a
// failed conversion or a text without a drive colon.
WString WindowsDirectoryFromConversion(NimboStatus status, const WString& converted);
}  // namespace Internal

}  // namespace EventsUtils
