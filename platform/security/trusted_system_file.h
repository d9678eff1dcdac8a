// PlatformFile::IsTrustedSystemFile: proves that an open handle really is
// the file at an expected place on the system volume (C:), not another file
// that a drive-letter redirection or a link makes look like it, before the
// protection code removes a trust label from a file that lacks this
// system's marker. It reopens the file a second way that does not depend on
// drive letters (from the system volume's device root, one component at a
// time, never following a link) and requires both opens to give the same
// path and the same file, a plain file with exactly one link that is not
// being deleted. It refuses inside a server silo and in an app container,
// where the device view is not the host's.
//
// On Linux the system volume is the volume the layer calls C: (its device
// name, \Device\HarddiskVolumeN, from the volume table); Windows finds it
// through the image path of the session manager, smss.exe, which Linux
// does not have. Identity is the Linux device and inode
// (GetFileInformationByHandle); a symbolic link on the way fails the
// component walk, a bind mount or another volume gives another identity.
//
// Thread-safety: the device prefix is found once and kept for the life of
// the process under a process-wide lock; the other operations keep no
// state.
#pragma once

#include "core/status.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace PlatformFile {

// True only for the genuine file at `expected_path` (a path that starts
// "C:\" exactly) held by `handle`.
bool IsTrustedSystemFile(winemu::HANDLE handle, const WString& expected_path);
// "\Device\HarddiskVolumeN\" of the system volume; kStatusInvalidValue when the system
// volume's device name does not have that form (nothing is cached then).
[[nodiscard]] NimboStatus GetSystemVolumeDevicePrefix(WString& prefix);
// Opens `relative_path` below the directory `root` one component at a time
// (directories for traversal, the last component for attributes only, never
// following a link). An empty path gives 0 without opening anything. kStatusExternalFailure
// when a component cannot be opened. The caller closes *handle.
[[nodiscard]] NimboStatus OpenRelativeByComponents(winemu::HANDLE root,
                                                   const WString& relative_path,
                                                   winemu::HANDLE* handle);
// The final path of a handle without the "\\?\" prefix; kStatusInvalidFile on failure.
[[nodiscard]] NimboStatus GetFinalPathWithoutPrefix(winemu::HANDLE handle, WString& path);
// 0 when both handles hold the same plain file: same identity, one link
// each, not delete-pending, same size and kind, no reparse point; kStatusInvalidFile
// otherwise.
[[nodiscard]] NimboStatus VerifySameFile(winemu::HANDLE first, winemu::HANDLE second);

}  // namespace PlatformFile
