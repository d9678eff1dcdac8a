#include "host/containment/security_center/os_integration.h"

#include <atomic>
#include <cstring>
#include <string>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "core/time/shared_timer.h"
#include "platform/generic_utils.h"
#include "platform/process/process_control.h"
#include "platform/security/service_manager.h"
#include "platform/security/service_protection.h"
#include "platform/system/system_facts.h"
#include "policy/apply/policy_response.h"
#include "policy/apply/stored_policy.h"
#include "policy/sections/config_sections.h"
#include "winemu/base/clock.h"
#include "winemu/processes/processes.h"
#include "winemu/registry/registry.h"
#include "winemu/security/process_trust.h"
#include "winemu/system/services/security_center.h"
#include "winemu/system/services/service_manager.h"
#include "winemu/wmi/com.h"

namespace OSIntegration {
namespace {

constexpr char kSection[] = "osintegration";
constexpr char16_t kDisplayName[] = u"Tarnvik Security";
constexpr char16_t kSecurityCenterService[] = u"wscsvc";
constexpr uint32_t kRetryMs = 5000;
// The period of a monitor that only waits to be woken.
constexpr uint32_t kUntilWokenMs = 0xFFFFFFFFu;
constexpr uint64_t kLateBootSeconds = 600;

enum StopReason : int32_t { kKeepRunning = 0, kConfigurationChange = 1, kPluginStop = 2 };

// The monitor's handle on the Security Center; one per turn of the monitor
// (and one for its end), so that no COM state stays on the shared timer's
// thread between turns.
class WscClient {
 public:
  ~WscClient() { Release(); }

  NimboStatus Initialize() {
    if (ready_) return kStatusSuccess;
    if (com_initialized_) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
    if (winemu::CoInitializeEx(nullptr, winemu::COINIT_MULTITHREADED) < 0) {
      return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
    }
    com_initialized_ = true;
    winemu::HRESULT created = winemu::S_OK;
    product_ = winemu::CreateSecurityCenterProduct(&created);
    if (created < 0) return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
    if (product_ == nullptr) return TK_FAIL(kStatusUnexpectedFailure);
    ready_ = true;
    return kStatusSuccess;
  }

  NimboStatus ReportStatus() {
    TK_RETURN_IF_ERROR(Initialize());
    const winemu::HRESULT result = product_->UpdateStatus(winemu::WSC_SECURITY_PRODUCT_STATE_ON, 1);
    if (result >= 0) {
      TK_LOG(kLogDebug, "Status updated with with WSC successfully.");
      return kStatusSuccess;
    }
    // A product that is not registered yet is what every first report and
    // every registration's own check find: not an error.
    if (result == winemu::WSC_E_PRODUCT_NOT_FOUND) {
      TK_LOG(kLogDebug, "Failed to update status with Windows Security Center result was %08X",
             static_cast<unsigned>(result));
    } else {
      TK_LOG(kLogError, "Failed to update status with Windows Security Center result was %08X",
             static_cast<unsigned>(result));
    }
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }

  NimboStatus Register() {
    TK_RETURN_IF_ERROR(Initialize());
    if (ReportStatus() == kStatusSuccess) return kStatusSuccess;  // already registered
    WString path;
    TK_RETURN_IF_ERROR(GenericUtils::GetModulePath(path));
    TK_LOG(kLogInfo, "Attempting to register as official antivirus with Windows Security Center");
    TK_LOG(kLogInfo, "    Remediation exe: \"%S\"", path.c_str());
    TK_LOG(kLogInfo, "       display name: \"%S\"", kDisplayName);
    const winemu::HRESULT result = product_->Register(path, kDisplayName, 0, 0);
    if (result < 0) {
      TK_LOG(kLogError,
             "Failed to register as official antivirus with Windows Security Center, result was "
             "%08X",
             static_cast<unsigned>(result));
      return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
    }
    TK_LOG(kLogInfo, "Successfully registered with Windows Security Center");
    return kStatusSuccess;
  }

  NimboStatus Unregister() {
    TK_RETURN_IF_ERROR(Initialize());
    const winemu::HRESULT result = product_->Unregister();
    if (result < 0) {
      TK_LOG(kLogError,
             "Failed to unregister as official antivirus with Windows Security Center, result "
             "was %08X",
             static_cast<unsigned>(result));
      return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
    }
    return kStatusSuccess;
  }

  void Release() {
    product_.reset();
    ready_ = false;
    if (com_initialized_) winemu::CoUninitialize();
    com_initialized_ = false;
  }

 private:
  std::shared_ptr<winemu::SecurityCenterProduct> product_;
  bool com_initialized_ = false;
  bool ready_ = false;
};

struct FeatureState {
  // Guards the monitor's task on the shared timer and its period.
  Mutex::SrwLock taskLock;
  SharedTimer::TaskId task TK_GUARDED_BY(taskLock) = 0;  // 0 while the monitor is off
  uint32_t periodMs TK_GUARDED_BY(taskLock) = 0;
  // What the last turn's calls showed; only the turns touch it.
  bool registered = false;
  std::atomic<int32_t> stopReason{kKeepRunning};
  std::atomic<int32_t> shutdownReason{0};

  // The request lock, and the answers to waiting requests.
  Mutex::ConditionRecord answers;
  uint32_t requestFlags TK_GUARDED_BY(answers.lock) = 0;
  uint64_t requestsMade TK_GUARDED_BY(answers.lock) = 0;
  uint64_t requestsAnswered TK_GUARDED_BY(answers.lock) = 0;
  NimboStatus lastAnswer TK_GUARDED_BY(answers.lock) = kStatusSuccess;
  NimboStatus lastRegistrationFailure TK_GUARDED_BY(answers.lock) = kStatusSuccess;
  // Set by a disable request: the monitor leaves the product unregistered.
  std::atomic<bool> heldOff{false};
};

FeatureState& State() {
  static auto* state = new FeatureState();
  return *state;
}

NimboStatus TakeLastRegistrationFailure(FeatureState& state) {
  Mutex::SrwExclusiveGuard hold(state.answers.lock);
  const NimboStatus taken = state.lastRegistrationFailure;
  state.lastRegistrationFailure = kStatusSuccess;
  return taken;
}

void RecordRegistrationFailure(FeatureState& state, NimboStatus failure) {
  Mutex::SrwExclusiveGuard hold(state.answers.lock);
  state.lastRegistrationFailure = failure;
}

bool HasPendingRequest(FeatureState& state) {
  Mutex::SrwSharedGuard hold(state.answers.lock);
  return state.requestsAnswered < state.requestsMade;
}

// Brings the monitor's next turn forward.
void Wake(FeatureState& state) {
  Mutex::SrwExclusiveGuard hold(state.taskLock);
  if (state.task != 0) SharedTimer::Process().RunSoon(state.task);
}

// The Security Center's service runs, or is started while the host is
// still booting.
NimboStatus EnsureWscServiceRunning() {
  winemu::SC_HANDLE manager = winemu::OpenSCManagerW(nullptr, nullptr, winemu::SC_MANAGER_CONNECT);
  if (manager == nullptr) return TK_FAIL(kStatusFailedToOpenSCManager);
  winemu::SC_HANDLE service =
      winemu::OpenServiceW(manager, kSecurityCenterService, winemu::SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    winemu::CloseServiceHandle(manager);
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  const auto query = [service](winemu::SERVICE_STATUS_PROCESS& status) {
    winemu::DWORD needed = 0;
    return winemu::QueryServiceStatusEx(service, winemu::SC_STATUS_PROCESS_INFO,
                                        reinterpret_cast<uint8_t*>(&status), sizeof status,
                                        &needed);
  };
  NimboStatus result = kStatusSuccess;
  winemu::SERVICE_STATUS_PROCESS status;
  if (!query(status)) {
    result = kStatusFailureInAnExternalSoftwareComponent;
  } else if (status.dwCurrentState != winemu::SERVICE_RUNNING) {
    if (winemu::GetTickCount64() / 1000 > kLateBootSeconds) {
      TK_LOG(kLogError, "WSC Service is not running and system has been up more than 10 minutes.");
      result = kStatusWindowsSecurityCenterServiceIsNotRunning;
    } else {
      (void)Service::StartServiceAndWait(StringLib::Unicode(kSecurityCenterService));
      if (!query(status)) {
        result = kStatusFailureInAnExternalSoftwareComponent;
      } else if (status.dwCurrentState != winemu::SERVICE_RUNNING) {
        TK_LOG(kLogError, "WSC Service is not running and was unable to be started.");
        result = kStatusWindowsSecurityCenterServiceIsNotRunning;
      }
    }
  }
  winemu::CloseServiceHandle(service);
  winemu::CloseServiceHandle(manager);
  if (result != kStatusSuccess) TK_TRACE_CLEANUP(result);
  return result;
}

// The policy manager applies the stored policy again, on its own thread:
// the monitor never waits for an application (which may be joining it).
void AskForReapply() { PolicyConfig::GetInstance().stored().RequestReapply(); }

// Acts on a pending request (false when there is none); the caller holds no
// lock. *registered becomes what the request's calls showed.
bool HandleRequest(FeatureState& state, WscClient& client, bool* registered) {
  uint32_t flags = 0;
  uint64_t answering = 0;
  {
    Mutex::SrwExclusiveGuard hold(state.answers.lock);
    if (state.requestsAnswered >= state.requestsMade) return false;
    flags = state.requestFlags;
    answering = state.requestsMade;
    state.requestFlags = 0;
  }
  TK_LOG(kLogInfo, "Received antivirus update request via IPC (%d)", static_cast<int>(flags));
  TK_LOG(kLogInfo, "Antivirus registration update requested, requested actions:");
  if (flags & kRequestEnable) TK_LOG(kLogInfo, "  ENABLE");
  if (flags & kRequestDisable) TK_LOG(kLogInfo, "  DISABLE");
  if (flags & kRequestUpdate) TK_LOG(kLogInfo, "  UPDATE");
  if (flags & kRequestRenew) TK_LOG(kLogInfo, "  RENEW");
  NimboStatus outcome = kStatusSuccess;
  if (flags & kRequestDisable) {
    outcome = client.Unregister();
    if (outcome == kStatusSuccess) state.heldOff = true;
  }
  if (outcome == kStatusSuccess && (flags & kRequestEnable)) {
    state.heldOff = false;
    outcome = client.Register();
  }
  if (outcome == kStatusSuccess && (flags & kRequestUpdate)) {
    outcome = client.ReportStatus();
  }
  if (flags & kRequestDisable) *registered = outcome != kStatusSuccess && *registered;
  if (flags & (kRequestEnable | kRequestUpdate)) *registered = outcome == kStatusSuccess;
  if (flags & (kRequestEnable | kRequestDisable | kRequestUpdate)) {
    if (outcome == kStatusSuccess) {
      TK_LOG(kLogInfo, "Requested antivirus registration update (ipc) was successful");
    } else {
      TK_LOG(kLogError, "Requested antivirus registration update (ipc) failed");
    }
  }
  Mutex::SrwExclusiveGuard hold(state.answers.lock);
  state.requestsAnswered = answering;
  state.lastAnswer = outcome;
  state.answers.WakeAll();
  return true;
}

// One registration attempt after a failed status report.
void RetryRegistration(FeatureState& state, WscClient& client) {
  if (EnsureWscServiceRunning() == kStatusSuccess) {
    if (client.Register() != kStatusSuccess) {
      TK_LOG(kLogInfo, "Failed to register as official antivirus");
    } else if (client.ReportStatus() == kStatusSuccess) {
      TK_LOG(kLogInfo, "Successfully registered as official antivirus");
    }
    if (client.ReportStatus() == kStatusSuccess) {
      if (TakeLastRegistrationFailure(state) != kStatusSuccess) AskForReapply();
      return;
    }
  }
  if (client.ReportStatus() == kStatusSuccess) return;
  NimboStatus failure = kStatusFailedToRegister;
  if (EnsureWscServiceRunning() != kStatusSuccess) {
    failure = kStatusWSCServiceIsNotRunning;
  } else if (client.Initialize() != kStatusSuccess) {
    failure = kStatusObjectIsNotInitialized;
  }
  RecordRegistrationFailure(state, failure);
  TK_LOG(kLogInfo, "Failed to register as official antivirus, will continue to retry");
  AskForReapply();
}

// One turn of the monitor ("WscMonitor", a task of the shared timer): a
// pending request, or else a status report with a registration attempt
// when it fails. The next turn comes 5 s later while the product is not
// registered, else only when woken.
void MonitorTurn() {
  FeatureState& state = State();
  if (state.stopReason.load() != kKeepRunning) return;
  {
    WscClient client;
    // A request's own calls stand for this turn's report.
    if (!HandleRequest(state, client, &state.registered) && !state.heldOff.load()) {
      state.registered = client.ReportStatus() == kStatusSuccess;
      if (!state.registered) {
        RetryRegistration(state, client);
        state.registered = client.ReportStatus() == kStatusSuccess;
      }
    }
  }
  const uint32_t period = state.registered || state.heldOff.load() ? kUntilWokenMs : kRetryMs;
  Mutex::SrwExclusiveGuard hold(state.taskLock);
  if (state.task == 0) return;  // stopped meanwhile
  if (period != state.periodMs) {
    SharedTimer::Process().Remove(state.task);  // from its own turn: only unschedules
    SharedTimer::TaskId task = 0;
    const NimboStatus added = SharedTimer::Process().Add("WscMonitor", period, &MonitorTurn, &task);
    if (added != kStatusSuccess) TK_TRACE_SET(added);
    state.task = task;
    state.periodMs = period;
  }
  if (HasPendingRequest(state) && state.task != 0) SharedTimer::Process().RunSoon(state.task);
}

// The monitor's end, on the stopping thread once no turn runs.
void EndMonitor(FeatureState& state, int32_t reason) {
  TK_LOG(kLogInfo, "Exiting long lived antivirus monitor");
  bool unregister = true;
  if (reason == kConfigurationChange) {
    TK_LOG(kLogInfo,
           "stopping monitor due to configuration change, unregistering as official antivirus");
  } else if (reason == kPluginStop) {
    if (state.shutdownReason.load() == 2) {
      TK_LOG(kLogInfo,
             "stopping monitor due to system reboot,lLeaving registration with WSC active");
      unregister = false;
    } else {
      TK_LOG(kLogInfo,
             "stopping monitor due to uninstallation, unregistering as official antivirus");
    }
  } else {
    TK_LOG(kLogInfo, "stopping monitor for unknown shutdown reason %d", static_cast<int>(reason));
  }
  WscClient client;
  if (unregister && client.Initialize() == kStatusSuccess &&
      client.ReportStatus() == kStatusSuccess) {
    (void)client.Unregister();
  }
  client.Release();
  // Requests still waiting get their answer: nothing was done for them.
  Mutex::SrwExclusiveGuard hold(state.answers.lock);
  if (state.requestsAnswered < state.requestsMade) {
    state.requestsAnswered = state.requestsMade;
    state.requestFlags = 0;
    state.lastAnswer = kStatusRequestedFeatureIsNotConfigured;
  }
  state.answers.WakeAll();
}

bool MonitorRuns(FeatureState& state) {
  Mutex::SrwSharedGuard hold(state.taskLock);
  return state.task != 0;
}

// Stops a running monitor for `reason`: waits for a turn in progress, then
// ends it.
void StopMonitor(FeatureState& state, int32_t reason) {
  SharedTimer::TaskId task = 0;
  {
    Mutex::SrwExclusiveGuard hold(state.taskLock);
    state.stopReason = reason;
    task = state.task;
    state.task = 0;
  }
  if (task == 0) return;
  SharedTimer::Process().Remove(task);
  EndMonitor(state, reason);
}

NimboStatus StartMonitor(FeatureState& state) {
  {
    Mutex::SrwExclusiveGuard hold(state.taskLock);
    if (state.task != 0) return TK_FAIL(kStatusAlreadyRunning);
  }
  state.heldOff = false;
  state.registered = false;
  TK_LOG(kLogInfo, "Entering long lived antivirus monitor");
  if (state.stopReason.load() == kPluginStop) {
    // After the plugin's stop a monitor only ends.
    EndMonitor(state, kPluginStop);
    return kStatusSuccess;
  }
  state.stopReason = kKeepRunning;
  Mutex::SrwExclusiveGuard hold(state.taskLock);
  if (state.task != 0) return TK_FAIL(kStatusAlreadyRunning);
  state.periodMs = kRetryMs;
  TK_RETURN_IF_ERROR(SharedTimer::Process().Add("WscMonitor", kRetryMs, &MonitorTurn, &state.task));
  SharedTimer::Process().RunSoon(state.task);  // the first turn at once
  return kStatusSuccess;
}

// DisableAvCheck present and 0: registration needs a protected process.
bool ProtectionRequired() {
  winemu::DWORD value = 1;
  winemu::DWORD size = sizeof value;
  const winemu::LSTATUS read = winemu::RegGetValueW(
      winemu::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Security Center\\Feature",
      u"DisableAvCheck", winemu::RRF_RT_ANY | winemu::RRF_SUBKEY_WOW6464KEY, nullptr, &value,
      &size);
  return read == winemu::ERROR_SUCCESS && value == 0;
}

// Whether this process may register although the check of its protection
// is on: the system's answer for this process must name the anti-malware
// signer. A system that does not know the protection class runs no
// protected process; one that cannot answer refuses too. `message` tells
// why not.
bool ProtectionRefused(std::string& message) {
  PlatformProcesses::ProtectionLevel protection;
  if (PlatformProcesses::ReadProtectionLevel(winemu::GetCurrentProcess(), protection) !=
      kStatusSuccess) {
    message = "PPL is required for antivirus registration, but unable to check PPL status";
    return true;
  }
  if (protection.signer == winemu::PsProtectedSignerAntimalware) return false;
  message = "PPL is required for antivirus registration, but Tarnvik Vodazere is not PPL";
  return true;
}

}  // namespace

const char* Name() { return "osintegration"; }

NimboStatus Start() {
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

void Stop() { StopMonitor(State(), kPluginStop); }

bool IsMonitorRunning() { return MonitorRuns(State()); }

// Tests only (see the header).
void SetShutdownReason(int32_t reason) { State().shutdownReason = reason; }

NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& /*artifacts*/,
                            Quorvel::QuorvelMap& response) {
  FeatureState& state = State();
  std::string message = "No Action Taken";
  Response::ActionStatus result = Response::kActionFailure;
  const auto* section = dynamic_cast<const PolicyConfig::OsIntegrationSection*>(settings.get());
  OsVersionInfo os;
  if (section == nullptr) {
    // result stays a failure with the message unchanged
  } else if (RegistryLib::GetOsInformation(os) == kStatusSuccess && os.isServer) {
    message = "Antivirus registration is not possible on servers";
    result = Response::kActionUnsupported;
  } else if (ProtectionRequired() && ProtectionRefused(message)) {
    TK_LOG(kLogError, "%s", message.c_str());
  } else if (section->antivirusRegistration) {
    const NimboStatus failure = TakeLastRegistrationFailure(state);
    if (failure != kStatusSuccess) {
      message = "Attempted antivirus registration but failed, will continue to retry";
      TK_LOG(kLogError, "%s", message.c_str());
      result = Response::ActionStatusFromNimbo(failure);
    } else if (MonitorRuns(state) || StartMonitor(state) == kStatusSuccess) {
      message = "Antivirus registration enabled";
      TK_LOG(kLogInfo, "%s", message.c_str());
      result = Response::kActionSuccess;
    } else {
      TK_LOG(kLogDebug, "Antivirus Registration monitor thread failed to start");
      message = "Failed to initiate antivirus registration";
    }
  } else if (MonitorRuns(state)) {
    StopMonitor(state, kConfigurationChange);
    message = "Antivirus registration removed";
    result = Response::kActionSuccess;
  } else {
    message = "Antivirus registration not requested";
    result = Response::kActionSuccess;
  }
  Response::SetActionResult(response, Response::kConfigureAntivirusRegistration, message, result);
  return kStatusSuccess;
}

NimboStatus OnAntivirusRequest(const std::string& request, std::string& /*reply*/) {
  if (request.size() < 4) return TK_FAIL(kStatusInvalidInput);
  uint32_t flags = 0;
  for (int index = 3; index >= 0; --index) {
    flags = (flags << 8) | static_cast<uint8_t>(request[static_cast<size_t>(index)]);
  }
  FeatureState& state = State();
  if (!MonitorRuns(state)) return TK_FAIL(kStatusRequestedFeatureIsNotConfigured);
  uint64_t mine = 0;
  {
    Mutex::SrwExclusiveGuard hold(state.answers.lock);
    state.requestFlags |= flags;
    mine = ++state.requestsMade;
  }
  Wake(state);
  winemu::TickDeadline deadline(kRequestAnswerLimitMs);
  Mutex::SrwExclusiveGuard hold(state.answers.lock);
  while (state.requestsAnswered < mine) {
    const uint64_t left = deadline.Remaining();
    if (left == 0) return TK_FAIL(kStatusTimeoutOccurred);
    (void)Mutex::ConditionWait(state.answers, static_cast<uint32_t>(left));
  }
  return state.lastAnswer;
}

void TEST_Reset() {
  FeatureState& state = State();
  StopMonitor(state, kPluginStop);
  state.stopReason = kKeepRunning;
  state.shutdownReason = 0;
  state.heldOff = false;
  Mutex::SrwExclusiveGuard hold(state.answers.lock);
  state.requestFlags = 0;
  state.requestsAnswered = state.requestsMade;
  state.lastRegistrationFailure = kStatusSuccess;
  state.lastAnswer = kStatusSuccess;
}

}  // namespace OSIntegration
