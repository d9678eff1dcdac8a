// Process image paths: the executable path of a process and the file mapped
// at an address of a process, both in drive-letter form, and the conversion
// of native paths (\Device\HarddiskVolume3\..., \SystemRoot\...) into that
// form. When the process-wide VolumeDeviceInfoCache exists it converts;
// otherwise NativePathToDosPath asks the object manager letter by letter
// (once per volume table, as each thread keeps the answers).
// A native path that cannot be converted is handed back as it is (status
// 0), so callers always get some path; only a failure to read the name is
// reported. Called by the process readers, process control, the module
// lister and the features that name processes in events.
//
// Thread-safety: no shared state (each thread keeps its own drive devices);
// any thread may call.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace PlatformProcesses {

// A device path (\Device\HarddiskVolume3\...) in its drive form, the
// conversion every image path here takes: through the volume cache when it
// exists, else the object manager; a path that does not convert stays as
// it is.
void ConvertDevicePathInPlace(WString& path);
// The executable path of a process (a handle with at least limited query
// rights). kStatusInvalidParameter for a null handle; kStatusExternalFailure when the path cannot
// be read or needs more than 32768 characters.
[[nodiscard]] NimboStatus GetProcessImagePath(winemu::HANDLE process, WString& out);
// The image a process is about to run while a thread of it waits in a
// Linux exec call, which replaces the image in place: until the call has
// loaded the new image, GetProcessImagePath still gives the former one.
// kStatusSuccess with the exec's path in GetProcessImagePath's form (empty
// when the call's path cannot be read); kStatusResponseOrResultIsPending
// when a thread is on a processor now, so whether it is in an exec cannot
// be told yet; kStatusNotFound when no thread waits in an exec.
[[nodiscard]] NimboStatus GetProcessExecImagePath(winemu::HANDLE process, WString& out);
// The same by pid (opened with limited query rights; kStatusExternalFailure when it cannot be).
[[nodiscard]] NimboStatus GetProcessImagePathByPid(uint32_t pid, WString& out);
// The file mapped at `address` of the process: kStatusTheRequestedOperationWasMadeInThe when the
// system reports ERROR_TRANSACTION_NOT_ACTIVE, kStatusExternalFailure for any other failure.
[[nodiscard]] NimboStatus GetMappedFileName(winemu::HANDLE process, uint64_t address, WString& out);
// "\SystemRoot\x" (any case) -> %SYSTEMROOT%\x expanded; "\Device\..." ->
// the drive whose device is a whole-component prefix of the path. kStatusInvalidParameter for
// another form (out untouched), kStatusNotFound when no drive matches. The path is
// consumed: it is empty on return. Each thread keeps the drives' devices until the volume table
// changes (winemu::VolumeTableGeneration); while an API fault is armed it asks for every lookup.
[[nodiscard]] NimboStatus NativePathToDosPath(WString path, WString& out);

}  // namespace PlatformProcesses
