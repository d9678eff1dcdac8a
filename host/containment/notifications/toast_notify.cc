/*
 * Runs inside the popup process: it decides whether this copy of the program may show a toast,
 * shows it, and turns the user's reaction into the process exit code. RunPopupCommand first counts
 * the session's other popups and checks that the parent is the same program, then hands the texts
 * to ShowToast. From there control never returns to the caller: a toast callback or the expired
 * wait ends the process through ExitPopup. The exit code is 0 for a click or dismissal, 1 for a
 * button, 3 for another dismissal reason and 4 for no answer.
 */
#include "host/containment/notifications/toast_notify.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/environment.h"
#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "platform/generic_utils.h"
#include "platform/process/process_control.h"
#include "platform/process/process_image_paths.h"
#include "platform/process/process_info.h"
#include "winemu/processes/launch/process_exit.h"
#include "winemu/processes/processes.h"
#include "winemu/security/sessions.h"
#include "winemu/system/console/toast.h"

namespace ToastNotify {
namespace {

// GetWide may give null, from which a WString must not be built; such a text becomes empty.
WString Wide(const StringLib::Unicode& text) {
  const char16_t* w = text.GetWide();
  return w == nullptr ? WString() : WString(w);
}

class PopupToastHandler final : public winemu::IToastHandler {
 public:
  void toastActivated() override { ExitPopup(0); }
  void toastActivated(int /*action_index*/) override { ExitPopup(1); }
  // ExitPopup ends the process, so no case runs on into the next one.
  void toastDismissed(winemu::ToastDismissalReason reason) override {
    switch (reason) {
      case winemu::ToastUserCanceled:
      case winemu::ToastApplicationHidden:
        ExitPopup(0);
      case winemu::ToastTimedOut:
        ExitPopup(4);
      default:
        ExitPopup(3);
    }
  }
  // Does not end the process: the wait in ShowToast runs out and the popup exits with 4.
  void toastFailed() override {}
};

// The kernel keeps this many characters of a program's name for a process
// whose image path another user may not read.
constexpr size_t kShortNameLength = 15;

// Compared by image name: the service and its popup are the same program.
// A popup started as the session's user may not read the image path of
// the service (another user's process); it compares the name the process
// list shows for it then, which the system cuts short.
bool StartedByTheService(uint32_t parent, const WString& own_name) {
  WString parent_image, parent_name;
  // When the path can be read it alone decides; the process list is asked only when it cannot, so
  // a readable parent of another name is refused at once.
  if (PlatformProcesses::GetProcessImagePathByPid(parent, parent_image) == kStatusSuccess) {
    return GenericUtils::GetFileName(parent_image, parent_name) == kStatusSuccess &&
           parent_name == own_name;
  }
  std::vector<ProcessInfo> all;
  if (PlatformProcesses::EnumerateProcesses(&all, ProcessInfoPart::Names, nullptr) !=
      kStatusSuccess) {
    return false;
  }
  const auto found = std::find_if(all.begin(), all.end(),
                                  [&](const ProcessInfo& info) { return info.pid == parent; });
  if (found == all.end()) return false;
  return NamesThisProgram(found->name, own_name);
}

}  // namespace

// The prefix rule needs a listed name of exactly 15 characters and a longer own name. A shorter
// listed name was not cut, so it belongs to another program.
bool NamesThisProgram(const WString& listed, const WString& own) {
  if (listed == own) return true;
  return listed.size() == kShortNameLength && own.size() > kShortNameLength &&
         own.compare(0, kShortNameLength, listed) == 0;
}

NimboStatus CountSessionPopups(uint32_t& count) {
  count = 0;
  WString path;
  TK_RETURN_IF_ERROR(GenericUtils::GetModulePath(path));
  if (path.empty()) return TK_FAIL(kStatusInvalidParameter);
  WString name;
  TK_RETURN_IF_ERROR(GenericUtils::GetFileName(path, name));
  std::vector<uint32_t> pids;
  TK_RETURN_IF_ERROR(PlatformProcesses::FindProcessIdsByName(pids, name));
  const winemu::DWORD self = winemu::GetCurrentProcessId();
  winemu::DWORD session = 0;
  if (!winemu::ProcessIdToSessionId(self, &session)) {
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  for (const uint32_t pid : pids) {
    winemu::DWORD other = 0;
    // A process that ended since the listing has no session to look up and is passed over, not
    // treated as an error.
    if (pid == self || !winemu::ProcessIdToSessionId(pid, &other) || other != session) continue;
    // Only copies of this very image count, not other programs of the name.
    WString image;
    if (PlatformProcesses::GetProcessImagePathByPid(pid, image) == kStatusSuccess &&
        image == path) {
      ++count;
    }
  }
  return kStatusSuccess;
}

NimboStatus InitializeToast() {
  const char* version = Environment::GetVersion();
  const WString wide_version(version, version + std::char_traits<char>::length(version));
  winemu::ToastKit* kit = winemu::ToastKit::instance();
  // The toast library needs the application id and name before initialize, which fails without
  // them.
  kit->setAppUserModelId(
      winemu::ToastKit::configureAUMI(u"Tarnvik", u"Tarnvik Security", u"", wide_version));
  kit->setAppName(u"Tarnvik Security");
  int error = 0;
  if (!kit->initialize(&error)) {
    TK_LOG(kLogError, "Failed to Initialize WinToast Library, wintoast error: %d", error);
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  return kStatusSuccess;
}

void ShowToast(const StringLib::Unicode& title, const StringLib::Unicode& message,
               const StringLib::Unicode& image) {
  // The toast keeps a pointer to this local handler. That holds because the function never
  // returns: the process ends while the handler still exists.
  PopupToastHandler handler;
  winemu::ToastKit* kit = winemu::ToastKit::instance();
  if (kit == nullptr) {
    (void)TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  } else if (InitializeToast() != kStatusSuccess) {
    (void)TK_FAIL(kStatusPopupWasNotDisplayed);
  } else {
    winemu::ToastTemplate toast;
    toast.image_path = Wide(image);
    toast.first_line = Wide(title);
    toast.second_line = Wide(message);
    int error = 0;
    // A negative id means the toast was not shown. The popup still waits its full time and ends
    // with 4, as if unanswered.
    if (kit->showToast(toast, &handler, &error) < 0) {
      TK_LOG(kLogError, "user notification not shown, error: %d", error);
      (void)TK_FAIL(kStatusPopupWasNotDisplayed);
    }
  }
  // Nothing wakes this wait in the popup process: it paces the 60 seconds
  // after which an unanswered toast counts as timed out.
  Mutex::WakeableWait wait;
  for (uint32_t i = 0; i < kWaitSeconds; ++i) (void)wait.WaitMilliseconds(1000);
  ExitPopup(4);
}

void ExitPopup(int code) {
  TK_LOG(kLogInfo, "Exiting popup with code: %d", code);
  // Writes out buffered output of all open streams first, so that the process end does not lose
  // it.
  std::fflush(nullptr);
  winemu::ExitProcess(static_cast<winemu::DWORD>(code));
}

// Returns only when the popup is refused or a check fails; otherwise ShowToast ends the process.
NimboStatus RunPopupCommand(const std::array<StringLib::Unicode, 3>& texts) {
  uint32_t others = 0;
  TK_RETURN_IF_ERROR(CountSessionPopups(others));
  // The count leaves out this process, so four others already fill the session and a fifth popup
  // is refused.
  if (others >= 4) return TK_FAIL(kStatusOutOfMemory);
  uint32_t self = winemu::GetCurrentProcessId(), parent = 0;
  WString own, own_name;
  if (PlatformProcesses::GetParentProcessId(self, parent) != kStatusSuccess ||
      GenericUtils::GetModulePath(own) != kStatusSuccess ||
      GenericUtils::GetFileName(own, own_name) != kStatusSuccess) {
    return TK_FAIL(kStatusInvalidInput);
  }
  if (!StartedByTheService(parent, own_name)) return TK_FAIL(kStatusInvalidInput);
  ShowToast(texts[0], texts[1], texts[2]);
}

}  // namespace ToastNotify
