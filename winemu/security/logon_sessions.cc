#include "winemu/security/logon_sessions.h"

#include <pwd.h>
#include <shadow.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/processes/internal/proc_files.h"
#include "winemu/security/accounts.h"
#include "winemu/security/login_records.h"

namespace winemu {
namespace {

constexpr char16_t kPackage[] = u"Negotiate";

struct LogonTable {
  std::mutex lock;
  bool overridden = false;
  std::vector<EmulatedLogonSession> sessions;
};

LogonTable& Table() {
  static LogonTable* table = new LogonTable;
  return *table;
}

std::optional<uint32_t> UidOf(const std::string& name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return pw.pw_uid;
}

// The last password change of a user from the shadow file (readable by
// the administrator only), as a file time; 0 when not known.
int64_t PasswordLastSet(const std::string& name) {
  struct spwd entry;
  struct spwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (getspnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->sp_lstchg <= 0) {
    return 0;
  }
  return static_cast<int64_t>(kFileTimeUnixEpoch) +
         static_cast<int64_t>(found->sp_lstchg) * 86400 * 10000000;
}

std::vector<EmulatedLogonSession> HostSessions() {
  std::vector<EmulatedLogonSession> sessions;
  sessions.push_back({kSystemLogonId, u"SYSTEM", u"NT AUTHORITY", kPackage, kLogonTypeService, 0,
                      static_cast<int64_t>(internal::CreateTimeFromStartTicks(0)), 0, 0});
  // The earliest entry of each user.
  std::map<uint32_t, EmulatedLogonSession> users;
  for (const LoginRecord& record : *UserLoginRecords()) {
    const std::optional<uint32_t> uid = UidOf(record.user);
    if (!uid) continue;
    const bool remote = !record.AtLocalTerminal() && !record.host.empty() && record.host[0] != ':';
    const int64_t login = static_cast<int64_t>(kFileTimeUnixEpoch) +
                          record.login_seconds * 10000000 + record.login_microseconds * 10;
    auto known = users.find(*uid);
    if (known != users.end() && known->second.logon_time <= login) continue;
    EmulatedLogonSession session;
    session.logon_id = 0x10000u + *uid;
    session.user = Utf8ToUtf16(record.user);
    session.domain = ComputerName();
    session.package = kPackage;
    session.logon_type = remote ? kLogonTypeRemoteInteractive : kLogonTypeInteractive;
    session.session = *uid == 0 ? 0 : 1;
    session.logon_time = login;
    users[*uid] = std::move(session);
  }
  for (auto& [uid, session] : users) {
    (void)uid;
    session.password_last_set = PasswordLastSet(Utf16ToUtf8(session.user));
    sessions.push_back(std::move(session));
  }
  return sessions;
}

std::optional<EmulatedLogonSession> Find(uint64_t logon_id) {
  LogonTable& table = Table();
  std::vector<EmulatedLogonSession> sessions;
  {
    std::lock_guard<std::mutex> hold(table.lock);
    if (table.overridden) {
      for (const EmulatedLogonSession& session : table.sessions) {
        if (session.logon_id == logon_id) return session;
      }
      return std::nullopt;
    }
  }
  // The host's sessions are read outside the lock: the login records and
  // the account database have locks of their own.
  for (EmulatedLogonSession& session : HostSessions()) {
    if (session.logon_id == logon_id) return std::move(session);
  }
  return std::nullopt;
}

}  // namespace

NTSTATUS LsaGetLogonSessionData(const LUID* logon_id, SECURITY_LOGON_SESSION_DATA** data) {
  if (logon_id == nullptr || data == nullptr) return STATUS_INVALID_PARAMETER;
  *data = nullptr;
  const uint64_t id =
      (static_cast<uint64_t>(static_cast<uint32_t>(logon_id->HighPart)) << 32) | logon_id->LowPart;
  const std::optional<EmulatedLogonSession> session = Find(id);
  if (!session) return STATUS_NO_SUCH_LOGON_SESSION;
  // The record, then the three texts with their terminators.
  const WString* texts[] = {&session->user, &session->domain, &session->package};
  size_t size = sizeof(SECURITY_LOGON_SESSION_DATA);
  for (const WString* text : texts) size += (text->size() + 1) * sizeof(char16_t);
  auto* block = static_cast<uint8_t*>(std::calloc(1, size));
  if (block == nullptr) return STATUS_NO_MEMORY;
  auto* record = reinterpret_cast<SECURITY_LOGON_SESSION_DATA*>(block);
  record->Size = sizeof(SECURITY_LOGON_SESSION_DATA);
  record->LogonId = *logon_id;
  record->LogonType = session->logon_type;
  record->Session = session->session;
  record->LogonTime = session->logon_time;
  record->PasswordLastSet = session->password_last_set;
  record->UserFlags = session->user_flags;
  UNICODE_STRING* fields[] = {&record->UserName, &record->LogonDomain,
                              &record->AuthenticationPackage};
  size_t at = sizeof(SECURITY_LOGON_SESSION_DATA);
  for (size_t i = 0; i < 3; ++i) {
    const WString& text = *texts[i];
    auto* characters = reinterpret_cast<char16_t*>(block + at);
    if (!text.empty()) std::memcpy(characters, text.data(), text.size() * sizeof(char16_t));
    fields[i]->Length = static_cast<uint16_t>(std::min<size_t>(text.size() * 2, 0xFFFC));
    fields[i]->MaximumLength = static_cast<uint16_t>(fields[i]->Length + 2);
    fields[i]->Buffer = characters;
    at += (text.size() + 1) * sizeof(char16_t);
  }
  *data = record;
  return STATUS_SUCCESS;
}

NTSTATUS LsaFreeReturnBuffer(void* buffer) {
  std::free(buffer);
  return STATUS_SUCCESS;
}

void SetLogonSessionsForTesting(std::optional<std::vector<EmulatedLogonSession>> sessions) {
  LogonTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  table.overridden = sessions.has_value();
  table.sessions = sessions ? std::move(*sessions) : std::vector<EmulatedLogonSession>{};
}

}  // namespace winemu
