// EndUserNotification: the popups shown to the users logged on to the host
// when a protection acts (a blocked file, a detected behaviour, an isolated
// or released host, a refused device).
//
// A producer fills a Notification and hands it to NotifyAllSessions (every
// active user session) or NotifySession (the session in its sessionId). The
// service cannot draw in a user's session itself: it starts a copy of the
// program ("tarnvik-endpoint popup TITLE MESSAGE IMAGE") in that session
// under the session user's token, and the popup process shows the toast
// (toast_notify.h). At most four popups are recorded at a time; a slot is
// reserved before the start and released when the start fails, so
// concurrent producers never pass the limit together. A task of the
// shared timer ("MaintainProcessMap") prunes ended popups every second;
// the plugin stop ends the ones still shown with exit code 5.
//
// The texts come from the "endUserNotification" section (OnConfiguration);
// BuildTexts fills the placeholders {filename}, {action} and {rule}
// (letter case ignored, at most ten of each), BuildCommandLine quotes the
// three texts with the Windows argument rules so that quotes and trailing
// backslashes reach the popup intact.
//
// Thread-safety: producers call from any thread; one notification lock
// guards the settings copy, the executable path and the popup map.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/utf/unicode.h"
#include "policy/policy_config.h"
#include "winemu/base/wstring.h"

namespace EndUserNotification {

enum AlertType : uint32_t {
  kRansomware = 0,
  kMalware = 2,
  kHostIsolation = 10,
  kMaliciousBehavior = 11,
  kMemoryThreat = 12,
  kDeviceControl = 13,
};

enum AlertAction : uint32_t {
  kDetected = 1,
  kPrevented = 2,
  kIsolated = 3,
  kReleased = 4,
};

// The request of one popup; owned by the producer for one send.
struct Notification {
  uint32_t type = 0xFFFFFFFF;
  uint32_t action = 0;
  uint32_t processId = 0;
  uint32_t sessionId = 0;
  WString subject;     // fills {filename} (its last path component)
  WString executable;  // empty: the running program
  StringLib::Unicode ruleName;
};

// The popup settings of the "endUserNotification" section.
struct Settings {
  WString malwareMessage;
  bool malwareEnabled = true;
  WString behaviorMessage;
  bool behaviorEnabled = true;
  WString memoryMessage;
  bool memoryEnabled = true;
  WString ransomwareMessage;
  bool ransomwareEnabled = true;
  WString imagePath;
  WString deviceControlMessage;
  bool deviceControlEnabled = true;
};

// The most popups recorded at once.
inline constexpr size_t kMaxPopups = 4;
// The exit code of a popup the service ended.
inline constexpr uint32_t kPopupKilledExitCode = 5;

const char* Name();  // "endUserNotification"
NimboStatus Start();
void Stop();

NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);

// Title and message of a notification from a settings copy; -9 for a type
// outside the table.
NimboStatus BuildTexts(const Notification& notification, const Settings& settings, WString& title,
                       WString& message);
// The popup's program and its arguments ("popup" and the three quoted
// texts). -237 when the popup of the type is off, -3 for a text holding a
// NUL character, or the failure of BuildTexts.
NimboStatus BuildCommandLine(const Notification& notification, WString& executable,
                             WString& arguments);
// One argument quoted with the Windows rules (surrounding quotes, inner
// quotes escaped, backslashes doubled before a quote).
WString QuoteArgument(const WString& text);

// Sends to every active user session (and, with the QA setting, to every
// session); always 0.
NimboStatus NotifyAllSessions(Notification& notification);
// Starts the popup in notification.sessionId: 0, -238 with four popups
// recorded, -5 without the session's token, or a build or start failure.
NimboStatus NotifySession(const Notification& notification);

// The plain entry point for other protections: the notification to every
// logged-on user.
inline NimboStatus Notify(Notification notification) { return NotifyAllSessions(notification); }

// Removes ended popups; with `kill` also ends the running ones (exit 5).
void PrunePopupProcesses(bool kill);
// The process ids of the popups recorded now (tests, the status listing).
std::vector<uint32_t> RecordedPopups();

// Tests: waits up to `ms` for a recorded popup to end and gives its exit
// code (kStatusNotFound when not recorded, kStatusTimeoutOccurred); a
// duplicate of a recorded popup's process handle (null when not recorded).
NimboStatus WaitPopupForTesting(uint32_t pid, uint32_t ms, uint32_t* exit_code);
void* DuplicatePopupHandleForTesting(uint32_t pid);
// Tests: the settings copy.
void SetSettingsForTesting(const Settings& settings);
Settings GetSettingsForTesting();

}  // namespace EndUserNotification
