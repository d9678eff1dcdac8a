// ToastNotify: the popup process's side of an end-user notification. The
// service starts "tarnvik-endpoint popup TITLE MESSAGE IMAGE" in the user's
// session; RunPopupCommand refuses when four or more other popups already
// run in this session (kStatusOutOfMemory, "too many") or when the parent is
// not the service program (kStatusInvalidInput), and otherwise shows the
// toast and ends the process with the toast's outcome:
//   0 clicked, dismissed by the user or hidden by the application,
//   1 one of its actions chosen, 3 dismissed for another reason,
//   4 timed out, or 60 seconds without any of these (also after a failure).
// Thread-safety: the popup process's main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "core/status.h"
#include "document/utf/unicode.h"
#include "winemu/base/wstring.h"

namespace ToastNotify {

inline constexpr uint32_t kWaitSeconds = 60;

// Other processes of this program's image in this process's session.
NimboStatus CountSessionPopups(uint32_t& count);
NimboStatus InitializeToast();
// Never returns.
[[noreturn]] void ShowToast(const StringLib::Unicode& title, const StringLib::Unicode& message,
                            const StringLib::Unicode& image);
[[noreturn]] void ExitPopup(int code);
// Whether the process list's name of the parent names this program: the
// same file name, or, for a parent whose image this process may not read
// (the service of another user), the 15 characters the system keeps of a
// longer one.
bool NamesThisProgram(const WString& listed, const WString& own);
// The popup command; returns only when it refuses.
NimboStatus RunPopupCommand(const std::array<StringLib::Unicode, 3>& texts);

}  // namespace ToastNotify
