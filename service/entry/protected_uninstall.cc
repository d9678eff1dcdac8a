#include "service/entry/protected_uninstall.h"

#include <mutex>
#include <string>

#include "core/logging/logging.h"
#include "install/services/service_settings.h"
#include "platform/security/service_manager.h"
#include "service/service_comms.h"
#include "service/service_comms_lib.h"
#include "winemu/base/clock.h"
#include "winemu/security/security_services.h"
#include "winemu/system/services/service_manager.h"

namespace Util {
namespace {

constexpr uint32_t kRunningWaitMs = 20000;
constexpr uint32_t kStatePollMs = 50;
constexpr uint32_t kCommandTimeoutMs = 10000;
constexpr uint32_t kResendPauseMs = 500;
constexpr int kSends = 41;

std::mutex g_pipe_name_file_lock;
WString g_pipe_name_file_path;

// Waits on the installed clock until the agent service runs.
NimboStatus WaitUntilRunning() {
  const uint64_t deadline = winemu::GetTickCount64() + kRunningWaitMs;
  for (;;) {
    winemu::SERVICE_STATUS_PROCESS status{};
    if (Service::QueryStatusByName(StringLib::Unicode(kEndpointServiceName), status) !=
        kStatusSuccess) {
      return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
    }
    if (status.dwCurrentState == winemu::SERVICE_RUNNING) return kStatusSuccess;
    if (status.dwCurrentState != winemu::SERVICE_START_PENDING) {
      return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
    }
    if (winemu::GetTickCount64() >= deadline) return TK_FAIL(kStatusTimeoutOccurred);
    winemu::Sleep(kStatePollMs);
  }
}

}  // namespace

void SetPipeNameFilePath(const WString& path) {
  const std::lock_guard<std::mutex> hold(g_pipe_name_file_lock);
  g_pipe_name_file_path = path;
}

WString PipeNameFilePath() {
  const std::lock_guard<std::mutex> hold(g_pipe_name_file_lock);
  return g_pipe_name_file_path;
}

NimboStatus PrepareProtectedServiceForUninstall() {
  winemu::SC_HANDLE service = nullptr;
  uint32_t protection = 0;
  TK_RETURN_IF_ERROR(GetEndpointServiceProtection(
      winemu::SERVICE_START | winemu::SERVICE_QUERY_STATUS | winemu::SERVICE_QUERY_CONFIG, service,
      protection));
  const auto finish = [service](NimboStatus status) {
    (void)winemu::CloseServiceHandle(service);
    return status;
  };
  if (protection == 0) return finish(kStatusSuccess);
  const WString pipe_name_file = PipeNameFilePath();
  if (pipe_name_file.empty()) return finish(TK_FAIL(kStatusInvalidParameter));
  const char16_t* arguments[] = {u"restarted"};
  if (winemu::StartServiceW(service, 1, arguments)) {
    TK_LOG(kLogInfo, "Starting stopped Vodazere to allow service command");
    const NimboStatus running = WaitUntilRunning();
    if (running != kStatusSuccess) return finish(running);
  } else if (winemu::GetLastError() != winemu::ERROR_SERVICE_ALREADY_RUNNING) {
    TK_TRACE_SYSTEM_ERROR(kStatusStartFailed, winemu::GetLastError());
    return finish(kStatusStartFailed);
  }
  TK_LOG(kLogInfo, "Sending service command to facilitate uninstall");
  NimboStatus sent = kStatusNotFound;
  NimboStatus command = kStatusSuccess;
  for (int send = 0; send < kSends; ++send) {
    if (send != 0) winemu::Sleep(kResendPauseMs);
    std::string reply;
    sent = ServiceCommsLib::SendCommand(pipe_name_file, kCommandTimeoutMs,
                                        ServiceComms::kCommandUninstall, std::string(), command,
                                        reply);
    if (sent != kStatusNotFound) break;
  }
  if (sent == kStatusSuccess && (command == kStatusSuccess || command == kStatusNotRunningAsPPL)) {
    TK_LOG(kLogInfo, "Service command to facilitate uninstall succeeded");
    return finish(kStatusSuccess);
  }
  TK_LOG(kLogError,
         "Failure sending DisablePPL message to allow our service to stop. Send status: %s. "
         "Command Status: %s",
         NimboStatusToString(sent), NimboStatusToString(command));
  return finish(TK_FAIL(sent != kStatusSuccess ? sent : command));
}

}  // namespace Util
