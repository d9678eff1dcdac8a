#include "driverlink/dev_drive_guard.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "core/sync/event_waiter.h"
#include "platform/system/system_facts.h"
#include "winemu/base/event.h"
#include "winemu/registry/registry.h"

namespace HardenDevDrives {
namespace {

constexpr char16_t kKeyPath[] = u"SYSTEM\\CurrentControlSet\\Control\\FilterManager";
constexpr char16_t kValueName[] = u"FltmgrDevDriveAttachPolicy";
constexpr char16_t kEntry[] = u"TarnvikEndpointDriver";

struct GuardState {
  std::mutex lock;  // the hardening lock
  winemu::HKEY key = nullptr;
  winemu::HANDLE changed = nullptr;  // auto-reset: the key changed
  // The registered wait for `changed`; 0 while off.
  EventWaiter::WaitId watch = 0;
  std::optional<Version> testVersion;
};

GuardState& State() {
  static auto* state = new GuardState;
  return *state;
}

// Reads the list; a missing or empty value is an empty list.
NimboStatus ReadList(winemu::HKEY key, bool missing_is_error, std::vector<std::u16string>& list) {
  list.clear();
  winemu::DWORD size = 0;
  winemu::LSTATUS status =
      winemu::RegGetValueW(key, nullptr, kValueName, winemu::RRF_RT_ANY, nullptr, nullptr, &size);
  if (status != winemu::ERROR_SUCCESS || size == 0) {
    if (!missing_is_error) return kStatusSuccess;
    return status == winemu::ERROR_FILE_NOT_FOUND ? TK_FAIL(kStatusInvalidFile)
                                                  : TK_FAIL(kStatusFailedToGetRegistryValue);
  }
  std::vector<char16_t> data(size / 2 + 2, u'\0');
  winemu::DWORD type = 0;
  status =
      winemu::RegGetValueW(key, nullptr, kValueName, winemu::RRF_RT_ANY, &type, data.data(), &size);
  if (status == winemu::ERROR_FILE_NOT_FOUND) return TK_FAIL(kStatusInvalidFile);
  if (status != winemu::ERROR_SUCCESS) return TK_FAIL(kStatusFailedToGetRegistryValue);
  if (type != winemu::REG_MULTI_SZ) return TK_FAIL(kStatusInvalidType);
  const size_t units = size / 2;
  size_t start = 0;
  for (size_t i = 0; i < units; ++i) {
    if (data[i] != u'\0') continue;
    if (i == start) break;  // the final empty string
    list.emplace_back(data.data() + start, i - start);
    start = i + 1;
  }
  return kStatusSuccess;
}

NimboStatus WriteList(winemu::HKEY key, const std::vector<std::u16string>& list) {
  std::u16string data;
  for (const std::u16string& entry : list) {
    data += entry;
    data.push_back(u'\0');
  }
  data.push_back(u'\0');
  const winemu::LSTATUS status = winemu::RegSetValueExW(
      key, kValueName, 0, winemu::REG_MULTI_SZ, reinterpret_cast<const uint8_t*>(data.data()),
      static_cast<winemu::DWORD>(data.size() * 2));
  return status == winemu::ERROR_SUCCESS ? kStatusSuccess
                                         : TK_FAIL(kStatusFailedToSetRegistryValue);
}

NimboStatus AddTo(winemu::HKEY key) {
  std::vector<std::u16string> list;
  TK_RETURN_IF_ERROR(ReadList(key, false, list));
  for (const std::u16string& entry : list) {
    if (entry == kEntry) return kStatusSuccess;
  }
  list.emplace_back(kEntry);
  return WriteList(key, list);
}

// Asks for the next change of the key; false when it cannot.
bool ArmNotification(GuardState& state) {
  const winemu::LSTATUS status = winemu::RegNotifyChangeKeyValue(
      state.key, false, winemu::REG_NOTIFY_CHANGE_LAST_SET, state.changed, true);
  if (status != winemu::ERROR_SUCCESS) {
    TK_LOG(kLogDebug, "RegNotifyChangeKeyValue failed: %d", static_cast<int>(status));
    return false;
  }
  return true;
}

// The key changed (on the process's event waiter): the next change is asked
// for, then the list checked, so that no change between the two is missed.
void OnKeyChanged() {
  GuardState& state = State();
  if (!ArmNotification(state)) {
    EventWaiter::Process().Unregister(state.watch);  // from the callback: only unregisters
    return;
  }
  (void)AddTo(state.key);
}

bool RunningVersion(Version* version) {
  GuardState& state = State();
  if (state.testVersion) {
    *version = *state.testVersion;
    return true;
  }
  OsVersionInfo info;
  if (RegistryLib::GetOsInformation(info) != kStatusSuccess) return false;
  version->major = info.majorVersion;
  version->build = info.buildNumber;
  if (info.hasUpdateBuildRevision) version->revision = info.updateBuildRevision;
  return true;
}

}  // namespace

bool HasDevDrives(const Version& version) {
  if (version.major < 10 || version.build < 22621) return false;
  return !(version.revision && *version.revision < 2338);
}

void SetVersionForTesting(std::optional<Version> version) {
  GuardState& state = State();
  std::lock_guard guard(state.lock);
  state.testVersion = version;
}

bool IsOn() {
  GuardState& state = State();
  std::lock_guard guard(state.lock);
  return state.key != nullptr;
}

NimboStatus AddDriverToPolicy() {
  GuardState& state = State();
  if (state.key == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  return AddTo(state.key);
}

NimboStatus RemoveDriverFromPolicy() {
  GuardState& state = State();
  if (state.key == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  std::vector<std::u16string> list;
  TK_RETURN_IF_ERROR(ReadList(state.key, true, list));
  const size_t before = list.size();
  std::erase(list, std::u16string(kEntry));
  if (list.size() == before) return kStatusSuccess;
  return WriteList(state.key, list);
}

NimboStatus Start() {
  Version version{};
  if (!RunningVersion(&version)) return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  if (!HasDevDrives(version)) return kStatusSuccess;
  GuardState& state = State();
  std::lock_guard guard(state.lock);
  if (state.key != nullptr) return kStatusSuccess;
  state.changed = winemu::CreateEventW(nullptr, false, false, nullptr);
  if (state.changed == nullptr) {
    TK_TRACE_SYSTEM_ERROR(kStatusOutOfMemory, winemu::GetLastError());
    return kStatusOutOfMemory;
  }
  NimboStatus status = kStatusSuccess;
  if (winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr,
                              winemu::REG_OPTION_NON_VOLATILE,
                              winemu::KEY_ALL_ACCESS | winemu::KEY_WOW64_64KEY, nullptr, &state.key,
                              nullptr) != winemu::ERROR_SUCCESS) {
    state.key = nullptr;
    status = TK_FAIL(kStatusFailedToOpenOrCreateRegistryKey);
  }
  if (status == kStatusSuccess) status = AddTo(state.key);
  // A change made before the notification was asked for would never be
  // signalled, so the list is checked again once it stands.
  // (When no notification can be had, the name is kept only until a change.)
  if (status == kStatusSuccess && ArmNotification(state)) {
    status = AddTo(state.key);
    if (status == kStatusSuccess) {
      status = EventWaiter::Process().Register("HardenDevDrives", state.changed, &OnKeyChanged,
                                               &state.watch);
    }
  }
  if (status != kStatusSuccess) {
    state.watch = 0;
    if (state.key != nullptr) {
      (void)RemoveDriverFromPolicy();
      (void)winemu::RegCloseKey(state.key);
    }
    state.key = nullptr;
    (void)winemu::CloseHandle(state.changed);
    state.changed = nullptr;
  }
  return status;
}

NimboStatus Stop() {
  GuardState& state = State();
  std::lock_guard guard(state.lock);
  NimboStatus status = kStatusSuccess;
  if (state.key != nullptr) {
    // Waits for a check in progress; no other starts after it.
    if (state.watch != 0) EventWaiter::Process().Unregister(state.watch);
    state.watch = 0;
    status = RemoveDriverFromPolicy();
    (void)winemu::RegCloseKey(state.key);
    state.key = nullptr;
    (void)winemu::CloseHandle(state.changed);
    state.changed = nullptr;
  }
  return status;
}

}  // namespace HardenDevDrives
