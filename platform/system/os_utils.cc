#include "platform/system/os_utils.h"

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "document/utf/unicode.h"
#include "winemu/base/message_table.h"
#include "winemu/processes/modules/modules.h"
#include "winemu/processes/processes.h"
#include "winemu/security/security.h"
#include "winemu/system/console/shell_api.h"

namespace OsUtils {
namespace {

constexpr char kUnit[] = "OsUtils";

// Set after the first successful enabling, never cleared by the service.
bool g_debug_enabled = false;
bool g_security_enabled = false;
bool g_manage_volume_enabled = false;
bool g_backup_enabled = false;
bool g_restore_enabled = false;
bool g_take_ownership_enabled = false;

NimboStatus EnableOnce(bool& flag, const char16_t* name) {
  if (flag) return kStatusSuccess;
  const NimboStatus status = EnablePrivilege(name);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    return status;
  }
  flag = true;
  return kStatusSuccess;
}

using winemu::ScopedHandle;

}  // namespace

NimboStatus EnablePrivilege(const WString& privilege_name) {
  ScopedHandle token;
  if (!winemu::OpenProcessToken(winemu::GetCurrentProcess(),
                                winemu::TOKEN_ADJUST_PRIVILEGES | winemu::TOKEN_QUERY,
                                token.out())) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::GetLastError());
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  winemu::LUID luid{};
  if (!winemu::LookupPrivilegeValueW(nullptr, privilege_name.c_str(), &luid)) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::GetLastError());
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  winemu::TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Luid = luid;
  privileges.Privileges[0].Attributes = winemu::SE_PRIVILEGE_ENABLED;
  if (!winemu::AdjustTokenPrivileges(token.get(), false, &privileges, sizeof(privileges), nullptr,
                                     nullptr)) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::GetLastError());
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  // The call succeeds also when the token does not hold the privilege; the
  // last error tells.
  const winemu::DWORD error = winemu::GetLastError();
  if (error != winemu::ERROR_SUCCESS) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusNotPermitted, error);
    return kStatusNotPermitted;
  }
  return kStatusSuccess;
}

NimboStatus EnableDebugPrivilege() { return EnableOnce(g_debug_enabled, u"SeDebugPrivilege"); }
NimboStatus EnableSecurityPrivilege() {
  return EnableOnce(g_security_enabled, u"SeSecurityPrivilege");
}
NimboStatus EnableManageVolumePrivilege() {
  return EnableOnce(g_manage_volume_enabled, u"SeManageVolumePrivilege");
}
NimboStatus EnableBackupPrivilege() { return EnableOnce(g_backup_enabled, u"SeBackupPrivilege"); }
NimboStatus EnableRestorePrivilege() {
  return EnableOnce(g_restore_enabled, u"SeRestorePrivilege");
}
NimboStatus EnableTakeOwnershipPrivilege() {
  return EnableOnce(g_take_ownership_enabled, u"SeTakeOwnershipPrivilege");
}

void TEST_ResetPrivilegeFlags() {
  g_debug_enabled = g_security_enabled = g_manage_volume_enabled = false;
  g_backup_enabled = g_restore_enabled = g_take_ownership_enabled = false;
}

std::string NtStatusToString(int32_t status) {
  std::string result = "???";
  winemu::HMODULE ntdll = winemu::GetModuleHandleW(u"ntdll.dll");
  if (ntdll == nullptr) return result;
  char16_t* message = nullptr;
  const winemu::DWORD length = winemu::FormatMessageW(
      winemu::FORMAT_MESSAGE_FROM_HMODULE | winemu::FORMAT_MESSAGE_ALLOCATE_BUFFER |
          winemu::FORMAT_MESSAGE_IGNORE_INSERTS,
      ntdll, static_cast<winemu::DWORD>(status), 0, reinterpret_cast<char16_t*>(&message), 0,
      nullptr);
  if (length == 0 || message == nullptr) {
    if (message != nullptr) winemu::LocalFree(message);
    return result;
  }
  size_t utf8_length = 0;
  StringLib::Unicode text(WStringView(message, length));
  const char* utf8 = text.GetUtf8(StringLib::Unicode::kConvertLenient, &utf8_length);
  std::string line;
  line.reserve(utf8_length);
  for (size_t i = 0; i < utf8_length; ++i) {
    const char c = utf8[i];
    if (c == '\r' || c == '\n') {
      // A line break is one blank, but never at the start or after a blank.
      if (!line.empty() && line.back() != ' ') line.push_back(' ');
      continue;
    }
    line.push_back(c);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '.')) line.pop_back();
  if (!line.empty()) result = std::move(line);
  winemu::LocalFree(message);
  return result;
}

std::string ToHexString(uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buffer[17];
  size_t at = sizeof(buffer);
  do {
    buffer[--at] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  return std::string(buffer + at, sizeof(buffer) - at);
}

NimboStatus SplitCommandLine(const WString& command_line, std::vector<WString>& out) {
  int count = 0;
  char16_t** arguments = winemu::CommandLineToArgvW(command_line.c_str(), &count);
  if (arguments == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  if (count <= 0) {
    winemu::LocalFree(arguments);
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  std::vector<WString> split;
  split.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) split.emplace_back(arguments[i]);
  out = std::move(split);
  winemu::LocalFree(arguments);
  return kStatusSuccess;
}

}  // namespace OsUtils
