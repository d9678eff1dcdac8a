// The details of a process that the driver's message does not carry, read
// from the process itself: its Windows session, the facts of its token's
// logon session (events/sources/process/logon_sessions.h), the address of the
// session's remote client and the desktop it was started on.
// Callers: the process event source's enrichment and the driver-message
// translation of process records.
// Thread-safety: any thread may call, for different records at once; each
// field goes through the record's own lock, and the logon-session cache has
// its own.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "eventlib/process_event.h"
#include "events/state/published_settings.h"
#include "winemu/base/handles.h"

namespace EventsUtils {

// The longest desktop name read, in bytes, and the longest one accepted.
inline constexpr size_t kDesktopNameReadBytes = 2048;
inline constexpr uint32_t kDesktopNameMaxBytes = 0x8000;

// Opens the process of Pid, checks that it is the one of CreationTime, and
// sets WindowsSessionId (kept whatever fails later), then from the token's
// logon session, each when known: LogonType, AuthenticationPackage,
// RelativeLogonTime and RelativePasswordAge (seconds from the logon or the
// password change to the process's creation; negative when the process is
// older), UserFlags; and ClientAddress when the session has a remote IPv4
// or IPv6 client. kStatusInvalidOrUnpermittedStateEncountered without Pid or CreationTime;
// kStatusInvalidValue when the pid now names another process (nothing is written);
// kStatusFailureInAnExternalSoftwareComponent when the process, its times, its token or the logon
// session cannot be read. Failures are traced. `process`: an open handle of the process with query
// rights to read it through (null: opened here with limited query rights).
[[nodiscard]] NimboStatus FillProcessSessionDetails(ProcessEvent& event,
                                                    winemu::HANDLE process = nullptr);

// Sets DesktopName ("WinSta0\Winlogon": window station, backslash, desktop)
// from the process's parameters, read from the environment block at
// PebBaseAddress, when the desktop-name switch of `settings` is on and the
// desktop is not the window station's default or screen-saver desktop. At
// most 1024 characters are read. kStatusTheMessageIsIgnored when the switch is off, the name is
// empty or a default one (those two silent); kStatusInvalidOrUnpermittedStateEncountered without
// Pid, CreationTime or PebBaseAddress; kStatusDenied (silent) when the process cannot be opened;
// kStatusInvalidValue when the pid now names another process;
// kStatusFailureInAnExternalSoftwareComponent when a read of the block or the parameters fails;
// kStatusTooBig for a stored name over 0x8000 bytes; kStatusDataSizeIsIncorrect for a name read
// short; kStatusThreadingErrorEncountered when the parameters kept moving over three attempts.
// `process`: an open handle of the process with query and memory-read
// rights (null: opened here).
[[nodiscard]] NimboStatus FillDesktopName(ProcessEvent& event,
                                          const Events::PublishedSettings& settings,
                                          winemu::HANDLE process = nullptr);

// The working directory of the process of `pid` as its parameters hold it:
// the drive path, ending in a backslash (an unreadable directory reads
// empty). The directory text is asked for alone (QueryProcessCurrentDirectory)
// rather than through a read of the whole parameters, which lays out every
// other text of the process as well. kStatusRequestedProcessWasNotFound when no process holds the
// pid (then no other open of it can succeed either); kStatusFailureInAnExternalSoftwareComponent
// when the process cannot be opened otherwise, is neither a native nor an x86 program, or ended
// during the read; kStatusTooBig for a directory over 260 bytes. `opened` (empty on entry) is left
// holding the handle opened here (query information, memory read and wait rights), whatever the
// read gave, for the caller's further reads of the process.
[[nodiscard]] NimboStatus ReadWorkingDirectory(uint32_t pid, WString& out,
                                               winemu::ScopedHandle& opened);
// The same through a handle of the process the caller holds (query
// information rights): kStatusFailureInAnExternalSoftwareComponent for a
// process that is neither native nor x86 or has ended, kStatusTooBig as
// above.
[[nodiscard]] NimboStatus ReadWorkingDirectory(winemu::HANDLE process, WString& out);
// The open of the process of `pid` that ReadWorkingDirectory makes (the
// same rights, left in `opened`, empty on entry), without its read, for a
// caller that has the directory already: kStatusRequestedProcessWasNotFound
// and kStatusFailureInAnExternalSoftwareComponent as there.
[[nodiscard]] NimboStatus OpenProcessForDetails(uint32_t pid, winemu::ScopedHandle& opened);

// The working directory of the process of `pid` while its exec waits for
// the answer to its creation, as the new image's parameters will hold it
// (the exec keeps the directory): read then, a process that ends at once
// still has one, which no read after its end could give. The process is
// named by its pid alone (while its exec is held it can neither end nor
// give the pid away) and is not opened. Its executable is still the image
// the exec replaces, so the machine is not asked (ReadWorkingDirectory's
// refusal of the machines without parameters cannot be made).
// kStatusRequestedProcessWasNotFound when no process holds the pid (a
// creation that came after its process ended); kStatusNotSupported where
// only a read through a handle gives the text (see
// QueryHeldProcessCurrentDirectory); kStatusTooBig as above. Failures are
// silent: the enrichment reads the process as before.
[[nodiscard]] NimboStatus ReadHeldWorkingDirectory(uint32_t pid, WString& out);

}  // namespace EventsUtils
