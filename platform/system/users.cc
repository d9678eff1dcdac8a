#include "platform/system/users.h"

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "winemu/processes/processes.h"
#include "winemu/security/accounts.h"
#include "winemu/security/security.h"
#include "winemu/security/sessions.h"
#include "winemu/security/tokens.h"

namespace Users {
namespace {

constexpr char kUnit[] = "Users";
constexpr winemu::DWORD kReferencedDomainChars = 16;

NimboStatus FailWithSystemError(NimboStatus status) {
  TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, status, winemu::GetLastError());
  return status;
}

// A text fact of a session; false when there is none or it is empty.
bool QuerySessionText(winemu::DWORD session, winemu::WTS_INFO_CLASS info_class, WString* text) {
  char16_t* buffer = nullptr;
  winemu::DWORD bytes = 0;
  if (!winemu::WTSQuerySessionInformationW(winemu::WTS_CURRENT_SERVER_HANDLE, session, info_class,
                                           &buffer, &bytes)) {
    return false;
  }
  bool found = false;
  if (buffer != nullptr && bytes != 0 && buffer[0] != u'\0') {
    text->assign(buffer);
    found = true;
  }
  if (buffer != nullptr) winemu::WTSFreeMemory(buffer);
  return found;
}

using winemu::ScopedHandle;

}  // namespace

NimboStatus GetConsoleUser(WString& user_name, WString& domain, std::string& sid_text) {
  user_name.clear();
  domain.clear();
  sid_text.clear();
  const winemu::DWORD session = winemu::WTSGetActiveConsoleSessionId();
  if (session == winemu::kNoConsoleSession) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  if (!QuerySessionText(session, winemu::WTSUserName, &user_name)) {
    user_name.clear();
    return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  }
  if (!QuerySessionText(session, winemu::WTSDomainName, &domain)) domain.clear();
  if (!domain.empty()) {
    const WString account = domain + u"\\" + user_name;
    uint8_t sid[winemu::SECURITY_MAX_SID_SIZE] = {};
    winemu::DWORD sid_size = sizeof(sid);
    char16_t referenced_domain[kReferencedDomainChars] = {};
    winemu::DWORD domain_chars = kReferencedDomainChars;
    winemu::SID_NAME_USE use = winemu::SidTypeUnknown;
    std::string text;
    if (winemu::LookupAccountNameW(nullptr, account.c_str(), sid, &sid_size, referenced_domain,
                                   &domain_chars, &use) &&
        winemu::ConvertSidToStringSidA(sid, &text)) {
      sid_text = std::move(text);
    }
  }
  return kStatusSuccess;
}

NimboStatus ImpersonateThreadUser(uint32_t pid, uint32_t tid) {
  if (pid == 0 || tid == 0) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  ScopedHandle thread(winemu::OpenThread(winemu::THREAD_QUERY_LIMITED_INFORMATION, false, tid));
  if (!thread) return FailWithSystemError(kStatusFailureInAnExternalSoftwareComponent);
  if (winemu::GetProcessIdOfThread(thread.get()) != pid) {
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  ScopedHandle token;
  ScopedHandle process;
  if (!winemu::OpenThreadToken(thread.get(), winemu::TOKEN_QUERY | winemu::TOKEN_IMPERSONATE, false,
                               token.out())) {
    if (winemu::GetLastError() != winemu::ERROR_NO_TOKEN) {
      return FailWithSystemError(kStatusFailureInAnExternalSoftwareComponent);
    }
    // A thread without a token of its own acts with its process's token.
    *process.out() = winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
    if (!process) return FailWithSystemError(kStatusFailureInAnExternalSoftwareComponent);
    if (!winemu::OpenProcessToken(process.get(), winemu::TOKEN_QUERY | winemu::TOKEN_DUPLICATE,
                                  token.out())) {
      return FailWithSystemError(kStatusFailureInAnExternalSoftwareComponent);
    }
  }
  if (!winemu::ImpersonateLoggedOnUser(token.get())) {
    return FailWithSystemError(kStatusFailureInAnExternalSoftwareComponent);
  }
  return kStatusSuccess;
}

}  // namespace Users
