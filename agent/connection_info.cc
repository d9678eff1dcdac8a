#include "agent/internal/connection_info.h"

#include <string>
#include <vector>

#include "agent/agent_comms.h"
#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "winemu/base/clock.h"
#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/ipc/named_pipe.h"
#include "winemu/processes/processes.h"
#include "winemu/security/accounts.h"
#include "winemu/security/tokens.h"

namespace AgentConnectionInfo {
namespace {

constexpr int kOpenAttempts = 5;
constexpr uint32_t kOpenRetryMs = 1000;
constexpr uint32_t kReadWaitMs = 1000;
constexpr char kLocalSystemSid[] = "S-1-5-18";

bool StopRequested() { return GlobalStop.IsStopRequested(); }

// The token record of one information class, or empty.
std::vector<uint8_t> TokenRecord(winemu::HANDLE token, winemu::TOKEN_INFORMATION_CLASS kind) {
  winemu::DWORD needed = 0;
  (void)winemu::GetTokenInformation(token, kind, nullptr, 0, &needed);
  if (needed == 0) return {};
  std::vector<uint8_t> record(needed);
  if (!winemu::GetTokenInformation(token, kind, record.data(), needed, &needed)) return {};
  return record;
}

bool TokenIsPrivileged(winemu::HANDLE token) {
  const std::vector<uint8_t> user = TokenRecord(token, winemu::TokenUser);
  if (!user.empty()) {
    const auto* record = reinterpret_cast<const winemu::TOKEN_USER*>(user.data());
    std::string sid;
    if (winemu::ConvertSidToStringSidA(record->User.Sid, &sid) && sid == kLocalSystemSid) {
      return true;
    }
  }
  const std::vector<uint8_t> privileges = TokenRecord(token, winemu::TokenPrivileges);
  if (privileges.empty()) return false;
  winemu::LUID debug{};
  if (!winemu::LookupPrivilegeValueW(nullptr, u"SeDebugPrivilege", &debug)) return false;
  const auto* list = reinterpret_cast<const winemu::TOKEN_PRIVILEGES*>(privileges.data());
  for (winemu::DWORD i = 0; i < list->PrivilegeCount; ++i) {
    const winemu::LUID& luid = list->Privileges[i].Luid;
    if (luid.LowPart == debug.LowPart && luid.HighPart == debug.HighPart) return true;
  }
  return false;
}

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

bool IsRootOrAdmin(uint32_t pid) {
  winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  if (process == nullptr || process == winemu::INVALID_HANDLE_VALUE) return false;
  winemu::HANDLE token = nullptr;
  bool privileged = false;
  if (winemu::OpenProcessToken(process, winemu::TOKEN_QUERY, &token)) {
    privileged = TokenIsPrivileged(token);
    (void)winemu::CloseHandle(token);
  }
  (void)winemu::CloseHandle(process);
  return privileged;
}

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
