#include "agent/internal/connection_info.h"

#include <string>

#include "agent/agent_comms.h"
#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "platform/process/process_control.h"
#include "winemu/base/clock.h"
#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/ipc/named_pipe.h"

namespace AgentConnectionInfo {
namespace {

constexpr int kOpenAttempts = 5;
constexpr uint32_t kOpenRetryMs = 1000;
constexpr uint32_t kReadWaitMs = 1000;

bool StopRequested() { return GlobalStop.IsStopRequested(); }

// Opens the pipe, trying five times a second apart; INVALID_HANDLE_VALUE
// when it stays closed or a stop was requested.
winemu::HANDLE OpenPipe() {
  for (int attempt = 1;; ++attempt) {
    winemu::HANDLE pipe = winemu::OpenNamedPipeClient(kBootstrapPipeName);
    if (pipe != winemu::INVALID_HANDLE_VALUE) return pipe;
    TK_LOG(kLogInfo, "Failed to connect bootstrap pipe %u", winemu::GetLastError());
    if (attempt == kOpenAttempts) return winemu::INVALID_HANDLE_VALUE;
    if (GlobalStop.WaitMilliseconds(kOpenRetryMs) == Mutex::kWaitStopRequested && StopRequested()) {
      TK_LOG(kLogInfo, "Aborting due to shutdown");
      return winemu::INVALID_HANDLE_VALUE;
    }
  }
}

bool QuietPipeError(winemu::DWORD error) {
  return error == winemu::ERROR_PIPE_NOT_CONNECTED || error == winemu::ERROR_BROKEN_PIPE;
}

NimboStatus FetchOpen(winemu::HANDLE pipe, proto::StartUpInfo& out) {
  if (AgentComms::ValidatePipeServer()) {
    winemu::DWORD server_pid = 0;
    if (!winemu::GetNamedPipeServerProcessId(pipe, &server_pid)) {
      TK_LOG(kLogInfo, "GetNamedPipeServerProcessId for bootstrap pipe failed: %u",
             winemu::GetLastError());
      return TK_FAIL(kStatusNotConnected);
    }
    if (!IsRootOrAdmin(server_pid)) {
      TK_LOG(kLogError, "Agent process is not root/admin or validation failed, disconnecting");
      return TK_FAIL(kStatusAgentIsNotRunningAsRoot);
    }
    AgentComms::SetAgentProcessId(static_cast<int32_t>(server_pid));
    TK_LOG(kLogInfo, "Validated agent (%d) is root/admin", static_cast<int>(server_pid));
  }

  std::string buffer(kMaxMessageBytes, '\0');
  size_t total = 0;
  while (total < kMaxMessageBytes && !StopRequested()) {
    winemu::DWORD transferred = 0;
    winemu::PipeWait wait;
    wait.timeout_ms = kReadWaitMs;
    const bool read =
        winemu::ReadPipe(pipe, buffer.data() + total,
                         static_cast<winemu::DWORD>(kMaxMessageBytes - total), &transferred, wait);
    const winemu::DWORD error = read ? winemu::ERROR_SUCCESS : winemu::GetLastError();
    // A message larger than the room left fills it; the rest is not read.
    if (!read && error != winemu::ERROR_MORE_DATA) {
      if (!QuietPipeError(error)) {
        TK_LOG(kLogDebug, "GetOverlappedResultEx from bootstrap pipe failed: %u", error);
      }
      break;
    }
    if (transferred == 0) break;
    total += transferred;
  }
  if (total == 0 || !out.ParseFromArray(buffer.data(), static_cast<int>(total))) {
    return TK_FAIL(kStatusInvalidFormat);
  }
  return kStatusSuccess;
}

}  // namespace

bool IsRootOrAdmin(uint32_t pid) { return PlatformProcesses::IsPrivilegedProcess(pid); }

NimboStatus Fetch(proto::StartUpInfo& out) {
  if (StopRequested()) {
    TK_LOG(kLogInfo, "Aborting due to shutdown");
    TK_LOG(kLogWarning, "Failed to establish stage 1 connection to agent");
    return TK_FAIL(kStatusNotConnected);
  }
  winemu::HANDLE pipe = OpenPipe();
  if (pipe == winemu::INVALID_HANDLE_VALUE) {
    TK_LOG(kLogWarning, "Failed to establish stage 1 connection to agent");
    return TK_FAIL(kStatusNotConnected);
  }
  const NimboStatus status = FetchOpen(pipe, out);
  (void)winemu::CloseHandle(pipe);
  if (status != kStatusSuccess) {
    TK_LOG(kLogWarning, "Failed to establish stage 1 connection to agent");
    return TK_FAIL(status);
  }
  return kStatusSuccess;
}

}  // namespace AgentConnectionInfo
