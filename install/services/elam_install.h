// Util: the early-launch driver's part of an install: its certificate
// information installed for the current boot (InstallELAMCertificateInfo,
// resolved in kernel32.dll at run time), the installed driver file copied to
// the platform's early-launch backup directory ("BackupPath" of
// "SYSTEM\CurrentControlSet\Control\EarlyLaunch"), the boot-start service
// "TarnvikELAMDriver" of the "Early-Launch" group; the repair of both driver
// files from the image this program embeds (RCDATA 102) after a start
// failed with an invalid image hash (577); and the certificate information
// of the embedded image, through a temporary file that disappears with its
// handle.
// Callers: the service registration (InstallServices), the
// verify command, the protected relaunch. One thread at a time.
#pragma once

#include "core/status.h"
#include "document/buffer.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace Util {

inline constexpr char16_t kElamFileName[] = u"TarnvikElam.sys";
inline constexpr uint16_t kElamResourceId = 102;

// 0, or the look-up's status (-25, -26), or -5 when the call fails.
[[nodiscard]] NimboStatus InstallElamCertificateFromFile(winemu::HANDLE file);
// BackupPath + "\TarnvikElam.sys"; the directory is made (one level) when
// missing. `path` is written only on success.
[[nodiscard]] NimboStatus GetElamBackupFilePath(WString& path);
// The embedded image in a new temporary file ("Ela<hex>.TMP" in the
// temporary directory), open for reading, deleted when the handle closes.
[[nodiscard]] NimboStatus DropElamResourceToTempFile(winemu::HANDLE& file);
// The embedded image's certificate information for the current boot.
[[nodiscard]] NimboStatus InstallEmbeddedElamCertificate();
// target + ".tmp" written with the contents, then moved over the target.
[[nodiscard]] NimboStatus ReplaceFileViaTemporary(const WString& target, const Buffer& contents);
// Both driver files rewritten from the embedded image (a failure is logged
// and the repair goes on), then the embedded certificate information; its
// status is the repair's.
[[nodiscard]] NimboStatus RepairElamFiles();
// The install's early-launch step (InstallServices, where protected
// processes are supported):
// certificate information, backup copy, the service and its description;
// `created` is true once the service exists. The backup copy is tried
// again, every kElamCopyRetryMs for up to kElamCopyAttempts tries, while
// another program holds the backup (a scanner reading what the last install
// wrote holds it for a moment).
inline constexpr uint32_t kElamCopyRetryMs = 100;
inline constexpr int kElamCopyAttempts = 100;
[[nodiscard]] NimboStatus InstallElamDriverService(bool& created);

}  // namespace Util
