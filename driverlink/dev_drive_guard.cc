#include "driverlink/dev_drive_guard.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "core/sync/event_waiter.h"
#include "document/utf/unicode.h"
#include "install/services/service_settings.h"
#include "platform/system/registry/registry_lib.h"
#include "platform/system/system_facts.h"
#include "winemu/base/event.h"
#include "winemu/registry/registry.h"

namespace HardenDevDrives {
namespace {

constexpr char16_t kKeyPath[] = u"SYSTEM\\CurrentControlSet\\Control\\FilterManager";
constexpr char16_t kValueName[] = u"FltmgrDevDriveAttachPolicy";
// The minifilter's entry is its service name.
constexpr const char16_t* kEntry = Util::kDriverServiceName;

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

using Entries = std::vector<std::shared_ptr<StringLib::Unicode>>;

// Reads the list; a missing or empty value is an empty list.
NimboStatus ReadList(winemu::HKEY key, bool missing_is_error, Entries& list) {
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
  const NimboStatus parsed = RegistryLib::ParseMultiString(list, data.data(), size);
  if (parsed != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to parse the %S value (%s)", kValueName, NimboStatusToString(parsed));
  }
  return parsed;
}

bool IsOurEntry(const std::shared_ptr<StringLib::Unicode>& entry) {
  return entry &&
         entry->Compare(StringLib::Unicode(kEntry), StringLib::Unicode::kCompareExact) == 0;
}

NimboStatus WriteList(winemu::HKEY key, const Entries& list) {
  uint32_t size = 0;
  NimboStatus status = RegistryLib::BuildMultiString(list, nullptr, size);
  if (status != kStatusAProvidedBufferIsTooSmall) return TK_FAIL(status);
  std::vector<uint8_t> data(size);
  TK_RETURN_IF_ERROR(RegistryLib::BuildMultiString(list, data.data(), size));
  const winemu::LSTATUS written = winemu::RegSetValueExW(
      key, kValueName, 0, winemu::REG_MULTI_SZ, data.data(), static_cast<winemu::DWORD>(size));
  return written == winemu::ERROR_SUCCESS ? kStatusSuccess
                                          : TK_FAIL(kStatusFailedToSetRegistryValue);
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
  (void)AddDriverToPolicy();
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

// A seam only tests drive: a Windows build other than the host's.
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
  Entries list;
  TK_RETURN_IF_ERROR(ReadList(state.key, false, list));
  if (std::any_of(list.begin(), list.end(), IsOurEntry)) return kStatusSuccess;
  list.push_back(std::make_shared<StringLib::Unicode>(StringLib::Unicode(kEntry)));
  return WriteList(state.key, list);
}

NimboStatus RemoveDriverFromPolicy() {
  GuardState& state = State();
  if (state.key == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  Entries list;
  TK_RETURN_IF_ERROR(ReadList(state.key, true, list));
  const size_t before = list.size();
  std::erase_if(list, IsOurEntry);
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
  if (status == kStatusSuccess) status = AddDriverToPolicy();
  // A change made before the notification was asked for would never be
  // signalled, so the list is checked again once it stands.
  // (When no notification can be had, the name is kept only until a change.)
  if (status == kStatusSuccess && ArmNotification(state)) {
    status = AddDriverToPolicy();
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
