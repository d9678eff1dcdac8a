#include "host/containment/notifications/end_user_notification.h"

#include <map>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "core/time/shared_timer.h"
#include "platform/generic_utils.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/operation/end_user_notification_settings.h"
#include "policy/sections/operation/qa_section.h"
#include "winemu/base/errors.h"
#include "winemu/base/event.h"
#include "winemu/base/handles.h"
#include "winemu/processes/handles/foreign_handles.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/processes.h"
#include "winemu/security/sessions.h"

namespace EndUserNotification {
namespace {

constexpr char kSection[] = "endUserNotification";
constexpr int kMaxReplacements = 10;
constexpr uint32_t kPrunePeriodMilliseconds = 1000;

// One popup process the service started.
struct PopupProcess {
  winemu::PROCESS_INFORMATION info{};
  bool started = false;
  ~PopupProcess() {
    if (winemu::IsValidHandleValue(info.hThread)) winemu::CloseHandle(info.hThread);
    if (winemu::IsValidHandleValue(info.hProcess)) winemu::CloseHandle(info.hProcess);
  }
};

struct NotificationState {
  // The notification lock: settings, executable path, popup map, reserved slots.
  Mutex::CriticalSectionLock lock;
  std::atomic<bool> stopRequested{false};
  Settings settings TK_GUARDED_BY(lock);
  WString executablePath TK_GUARDED_BY(lock);
  std::map<int32_t, std::shared_ptr<PopupProcess>> popups TK_GUARDED_BY(lock);
  // Starts that passed the limit check and have not been entered yet.
  size_t reserved TK_GUARDED_BY(lock) = 0;
  SharedTimer::TaskId maintenance = 0;  // the prune task; 0 while stopped
};

NotificationState& State() {
  static auto* state = new NotificationState();
  return *state;
}

const char16_t* ActionWord(uint32_t action) {
  switch (action) {
    case kPrevented:
      return u"prevented";
    case kIsolated:
      return u"isolated";
    case kReleased:
      return u"released";
    default:
      return u"detected";
  }
}

char16_t FoldAscii(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

// The first position of `needle` (ASCII) in `text`, letter case ignored.
size_t FindIgnoringCase(const WString& text, const WString& needle) {
  if (needle.empty() || text.size() < needle.size()) return WString::npos;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && FoldAscii(text[i + j]) == FoldAscii(needle[j])) ++j;
    if (j == needle.size()) return i;
  }
  return WString::npos;
}

void ReplacePlaceholder(WString& message, const WString& placeholder, const WString& value) {
  for (int i = 0; i < kMaxReplacements; ++i) {
    const size_t at = FindIgnoringCase(message, placeholder);
    if (at == WString::npos) return;
    message.replace(at, placeholder.size(), value);
  }
}

Settings FromSection(const PolicyConfig::EndUserNotificationSection& section) {
  Settings settings;
  auto wide = [](const StringLib::Unicode& text) {
    const char16_t* w = text.GetWide();
    return w == nullptr ? WString() : WString(w);
  };
  settings.malwareMessage = wide(section.malwarePopup.message);
  settings.malwareEnabled = section.malwarePopup.enabled;
  settings.behaviorMessage = wide(section.behaviorProtectionPopup.message);
  settings.behaviorEnabled = section.behaviorProtectionPopup.enabled;
  settings.memoryMessage = wide(section.memoryProtectionPopup.message);
  settings.memoryEnabled = section.memoryProtectionPopup.enabled;
  settings.ransomwareMessage = wide(section.ransomwarePopup.message);
  settings.ransomwareEnabled = section.ransomwarePopup.enabled;
  settings.imagePath = section.imagePath;
  settings.deviceControlMessage = wide(section.deviceControlPopup.message);
  settings.deviceControlEnabled = section.deviceControlPopup.enabled;
  return settings;
}

// Whether the popup of the type is on; logs the refusal.
bool TypeEnabled(uint32_t type, const Settings& settings) {
  switch (type) {
    case kRansomware:
      if (settings.ransomwareEnabled) return true;
      TK_LOG(kLogInfo, "Ransomware user notification disabled");
      return false;
    case kMalware:
      if (settings.malwareEnabled) return true;
      TK_LOG(kLogInfo, "Malware user notification disabled");
      return false;
    case kHostIsolation:
      return true;
    case kMaliciousBehavior:
      if (settings.behaviorEnabled) return true;
      TK_LOG(kLogInfo, "Malicious Behavior Protection user notification disabled");
      return false;
    case kMemoryThreat:
      if (settings.memoryEnabled) return true;
      TK_LOG(kLogInfo, "Memory Protection user notification disabled");
      return false;
    case kDeviceControl:
      if (settings.deviceControlEnabled) return true;
      TK_LOG(kLogInfo, "Device control user notification disabled");
      return false;
    default:
      TK_LOG(kLogInfo, "user notification disabled for type %d", static_cast<int>(type));
      return false;
  }
}

// Called with the notification lock held.
void PruneLocked(NotificationState& state, bool kill) TK_REQUIRES(state.lock) {
  for (auto it = state.popups.begin(); it != state.popups.end();) {
    PopupProcess& popup = *it->second;
    const bool running =
        popup.started && winemu::IsValidHandleValue(popup.info.hProcess) &&
        winemu::WaitForSingleObject(popup.info.hProcess, 0) == winemu::WAIT_TIMEOUT;
    if (running && !kill) {
      ++it;
      continue;
    }
    if (running) {
      (void)winemu::TerminateChildProcess(popup.info.hProcess, kPopupKilledExitCode);
      TK_LOG(kLogDebug, "killed usernotification PID %i", it->first);
    }
    it = state.popups.erase(it);
  }
}

// The shared timer's task: prunes the ended popups once a second.
void MaintainProcessMap() {
  NotificationState& state = State();
  if (state.stopRequested.load()) return;
  Mutex::LockGuard hold(state.lock);
  PruneLocked(state, false);
}

bool HasNul(const WString& text) { return text.find(u'\0') != WString::npos; }

}  // namespace

const char* Name() { return kSection; }

NimboStatus Start() {
  NotificationState& state = State();
  {
    Mutex::LockGuard hold(state.lock);
    state.stopRequested = false;
    WString path;
    NimboStatus status = GenericUtils::GetModulePath(path);
    if (status != kStatusSuccess) {
      state.lock.Unlock();
      Stop();
      state.lock.Lock();
      return TK_FAIL(status);
    }
    state.executablePath = path;
    status = SharedTimer::Process().Add("MaintainProcessMap", kPrunePeriodMilliseconds,
                                        &MaintainProcessMap, &state.maintenance);
    if (status != kStatusSuccess) {
      state.lock.Unlock();
      Stop();
      state.lock.Lock();
      return TK_FAIL(status);
    }
  }
  const NimboStatus status =
      PolicyConfig::GetInstance().KeepConfigCallback(kSection, &OnConfiguration);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to register configuration callback for %s: %d", kSection,
           static_cast<int>(status));
    Stop();
    return TK_FAIL(status);
  }
  TK_LOG(kLogInfo, "Registered configuration callback for %s", kSection);
  return kStatusSuccess;
}

void Stop() {
  NotificationState& state = State();
  SharedTimer::TaskId task = 0;
  {
    Mutex::LockGuard hold(state.lock);
    state.stopRequested = true;
    task = std::exchange(state.maintenance, 0);
  }
  // Outside the lock: a prune in progress takes it, and the remove waits
  // for that prune to end.
  if (task != 0) SharedTimer::Process().Remove(task);
  Mutex::LockGuard hold(state.lock);
  PruneLocked(state, true);
  state.popups.clear();
}

NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& /*artifacts*/,
                            Quorvel::QuorvelMap& response) {
  const auto* section =
      dynamic_cast<const PolicyConfig::EndUserNotificationSection*>(settings.get());
  if (section == nullptr) {
    Response::SetActionResult(response, Response::kConfigureUserNotification,
                              "Failed to configure user notification", Response::kActionWarning);
    return kStatusSuccess;
  }
  Settings copy = FromSection(*section);
  {
    NotificationState& state = State();
    Mutex::LockGuard hold(state.lock);
    state.settings = std::move(copy);
  }
  Response::SetActionResult(response, Response::kConfigureUserNotification,
                            "Successfully configured user notification", Response::kActionSuccess);
  return kStatusSuccess;
}

NimboStatus BuildTexts(const Notification& notification, const Settings& settings, WString& title,
                       WString& message) {
  const WString action = ActionWord(notification.action);
  switch (notification.type) {
    case kRansomware:
      title = u"Ransomware Alert";
      message = settings.ransomwareMessage;
      break;
    case kMalware:
      title = u"Malware Alert";
      message = settings.malwareMessage;
      break;
    case kHostIsolation:
      if (notification.action == kIsolated) {
        title = u"Host Isolated";
        message =
            u"Your computer has been isolated from the network due to a potential security "
            u"issue. Please contact your System Administrator.";
      } else {
        title = u"Host Released";
        message =
            u"Your computer's network access has been restored. Please contact your System "
            u"Administrator for details.";
      }
      break;
    case kMaliciousBehavior:
      title = notification.action == kPrevented ? u"Malicious Behavior Prevention Alert"
                                                : u"Malicious Behavior Detection Alert";
      message = settings.behaviorMessage;
      break;
    case kMemoryThreat:
      title = notification.action == kPrevented ? u"Memory Threat Prevention Alert"
                                                : u"Memory Threat Detection Alert";
      message = settings.memoryMessage;
      break;
    case kDeviceControl:
      title = u"Device Control Alert";
      message = settings.deviceControlMessage.empty()
                    ? WString(u"A process attempted to access a removable device and was blocked.")
                    : settings.deviceControlMessage;
      break;
    default:
      TK_LOG(kLogError, "%d is not a valid alert type", static_cast<int>(notification.type));
      return TK_FAIL(kStatusInvalidType);
  }
  const bool has_rule = !notification.ruleName.IsEmpty();
  if (message.empty()) {
    message = WString(u"Tarnvik Security {action} ") + (has_rule ? u"{rule}" : u"{filename}");
  }
  if (!notification.subject.empty()) {
    WString name;
    if (GenericUtils::GetFileName(notification.subject, name) != kStatusSuccess || name.empty()) {
      name = notification.subject;
    }
    ReplacePlaceholder(message, u"{filename}", name);
  }
  ReplacePlaceholder(message, u"{action}", action);
  if (has_rule) {
    const char16_t* rule = notification.ruleName.GetWide();
    if (rule != nullptr) {
      ReplacePlaceholder(message, u"{rule}", rule);
    } else {
      (void)TK_FAIL(kStatusUnexpectedFailure);
    }
  }
  return kStatusSuccess;
}

WString QuoteArgument(const WString& text) {
  WString out = u"\"";
  size_t backslashes = 0;
  for (const char16_t c : text) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      out.append(backslashes * 2 + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

NimboStatus BuildCommandLine(const Notification& notification, WString& executable,
                             WString& arguments) {
  Settings settings;
  WString running;
  {
    NotificationState& state = State();
    Mutex::LockGuard hold(state.lock);
    settings = state.settings;
    running = state.executablePath;
  }
  if (!TypeEnabled(notification.type, settings)) {
    return TK_FAIL(kStatusFeatureIsDisabled);
  }
  executable = notification.executable.empty() ? running : notification.executable;
  // Before the plugin start no program is known to run as the popup.
  if (executable.empty()) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  WString title, message;
  TK_RETURN_IF_ERROR(BuildTexts(notification, settings, title, message));
  if (HasNul(title) || HasNul(message) || HasNul(settings.imagePath)) {
    return TK_FAIL(kStatusInvalidInput);
  }
  arguments = u"popup " + QuoteArgument(title) + u" " + QuoteArgument(message) + u" " +
              QuoteArgument(settings.imagePath);
  return kStatusSuccess;
}

NimboStatus NotifyAllSessions(Notification& notification) {
  winemu::WTS_SESSION_INFOW* sessions = nullptr;
  winemu::DWORD count = 0;
  if (!winemu::WTSEnumerateSessionsW(winemu::WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    return kStatusSuccess;
  }
  TK_LOG(kLogDebug, "Enumerate sessions received %lu sessions.", static_cast<unsigned long>(count));
  const bool everywhere = QA::Published().displayPopupsOnServiceDesktop.load();
  for (winemu::DWORD i = 0; i < count; ++i) {
    if (!everywhere && (sessions[i].SessionId == 0 || sessions[i].State != winemu::WTSActive)) {
      continue;
    }
    notification.sessionId = sessions[i].SessionId;
    TK_LOG(kLogDebug, "Sending user notification to session %lu.",
           static_cast<unsigned long>(notification.sessionId));
    (void)NotifySession(notification);
  }
  winemu::WTSFreeMemory(sessions);
  return kStatusSuccess;
}

NimboStatus NotifySession(const Notification& notification) {
  NotificationState& state = State();
  if (!notification.subject.empty()) {
    TK_LOG(kLogDebug, "Sending user notification for %ws", notification.subject.c_str());
  }
  {
    // The slot is taken here and given back below, so that concurrent
    // producers cannot pass the limit together.
    Mutex::LockGuard hold(state.lock);
    if (state.popups.size() + state.reserved >= kMaxPopups) {
      return TK_FAIL(kStatusTooManyPopupsAreAlreadyDisplayed);
    }
    ++state.reserved;
  }
  // Gives the slot back unless the started popup took it over (in the same
  // hold of the lock, so that no producer counts it twice).
  struct SlotRelease {
    NotificationState& state;
    bool taken = false;
    ~SlotRelease() {
      if (taken) return;
      Mutex::LockGuard hold(state.lock);
      --state.reserved;
    }
  } release{state};

  WString executable, arguments;
  TK_RETURN_IF_ERROR(BuildCommandLine(notification, executable, arguments));

  winemu::HANDLE token = nullptr;
  void* environment = nullptr;
  struct Cleanup {
    winemu::HANDLE& token;
    void*& environment;
    ~Cleanup() {
      if (environment != nullptr) winemu::DestroyEnvironmentBlock(environment);
      if (winemu::IsValidHandleValue(token)) winemu::CloseHandle(token);
    }
  } cleanup{token, environment};
  winemu::DWORD own = 0;
  if (winemu::ProcessIdToSessionId(winemu::GetCurrentProcessId(), &own) &&
      own == notification.sessionId) {
    TK_LOG(kLogDebug, "EndUserNotification hTokenDuplicate set to NULL");
  } else {
    TK_LOG(kLogDebug,
           "EndUserNotification querying user token of session in which process was launched");
    if (!winemu::WTSQueryUserToken(notification.sessionId, &token)) {
      const winemu::DWORD error = winemu::GetLastError();
      // A session without a user to show it to (a host nobody is logged on
      // to) is no fault of the agent's.
      TK_LOG(kLogInfo, "No popup in session %lu: the token of its user is not available (%lu)",
             static_cast<unsigned long>(notification.sessionId), static_cast<unsigned long>(error));
      TK_TRACE_SYSTEM_ERROR(kStatusFailureInAnExternalSoftwareComponent, error);
      return kStatusFailureInAnExternalSoftwareComponent;
    }
    if (!winemu::CreateEnvironmentBlock(&environment, token, false)) {
      return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
    }
  }
  {
    Mutex::LockGuard hold(state.lock);
    PruneLocked(state, false);
  }
  auto popup = std::make_shared<PopupProcess>();
  TK_LOG(kLogDebug, "EndUserNotification starting popup with cmd: %ws %ws", executable.c_str(),
         arguments.c_str());
  WString command_line = QuoteArgument(executable) + u" " + arguments;
  winemu::STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  const winemu::DWORD flags =
      winemu::CREATE_NO_WINDOW | (environment != nullptr ? winemu::CREATE_UNICODE_ENVIRONMENT : 0);
  const bool started =
      token != nullptr
          ? winemu::CreateProcessAsUserW(token, nullptr, command_line.data(), nullptr, nullptr,
                                         false, flags, environment, nullptr, &startup, &popup->info)
          : winemu::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, false, flags,
                                   environment, nullptr, &startup, &popup->info);
  if (!started) {
    // Never in the service's stead: a popup that cannot run as the
    // session's user is not shown.
    const winemu::DWORD error = winemu::GetLastError();
    if (token != nullptr) {
      TK_LOG(kLogError, "No popup in session %lu: it cannot be started as the session's user (%lu)",
             static_cast<unsigned long>(notification.sessionId), static_cast<unsigned long>(error));
    }
    TK_TRACE_SYSTEM_ERROR(kStatusFailureInAnExternalSoftwareComponent, error);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  popup->started = true;
  Mutex::LockGuard hold(state.lock);
  state.popups.emplace(static_cast<int32_t>(popup->info.dwProcessId), popup);
  --state.reserved;
  release.taken = true;
  return kStatusSuccess;
}

// A seam only tests drive: the maintenance task and the stop prune under their own lock.
void PrunePopupProcesses(bool kill) {
  NotificationState& state = State();
  Mutex::LockGuard hold(state.lock);
  PruneLocked(state, kill);
}

// A seam only tests drive: they read which popups are recorded.
std::vector<uint32_t> RecordedPopups() {
  NotificationState& state = State();
  Mutex::LockGuard hold(state.lock);
  std::vector<uint32_t> pids;
  for (const auto& entry : state.popups) pids.push_back(static_cast<uint32_t>(entry.first));
  return pids;
}

// A seam only tests drive: they wait for a popup to end and read its exit code.
NimboStatus WaitPopupForTesting(uint32_t pid, uint32_t ms, uint32_t* exit_code) {
  NotificationState& state = State();
  std::shared_ptr<PopupProcess> popup;
  {
    Mutex::LockGuard hold(state.lock);
    const auto found = state.popups.find(static_cast<int32_t>(pid));
    if (found == state.popups.end()) return kStatusNotFound;
    popup = found->second;
  }
  if (winemu::WaitForSingleObject(popup->info.hProcess, ms) != winemu::WAIT_OBJECT_0) {
    return kStatusTimeoutOccurred;
  }
  winemu::DWORD code = 0;
  if (!winemu::GetExitCodeProcess(popup->info.hProcess, &code)) {
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  *exit_code = code;
  return kStatusSuccess;
}

// A seam only tests drive: a handle to watch a popup outside the lock.
void* DuplicatePopupHandleForTesting(uint32_t pid) {
  NotificationState& state = State();
  Mutex::LockGuard hold(state.lock);
  const auto found = state.popups.find(static_cast<int32_t>(pid));
  if (found == state.popups.end()) return nullptr;
  winemu::HANDLE copy = nullptr;
  if (!winemu::DuplicateHandle(winemu::GetCurrentProcess(), found->second->info.hProcess,
                               winemu::GetCurrentProcess(), &copy, 0, false,
                               winemu::DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// A seam only tests drive: settings without a policy section.
void SetSettingsForTesting(const Settings& settings) {
  NotificationState& state = State();
  Mutex::LockGuard hold(state.lock);
  state.settings = settings;
}

// A seam only tests drive: they keep and restore the settings around a case.
Settings GetSettingsForTesting() {
  NotificationState& state = State();
  Mutex::LockGuard hold(state.lock);
  return state.settings;
}

}  // namespace EndUserNotification
