/*
 * Answers the terminal-services session calls from a snapshot of session records, built from the
 * host's login records or replaced whole by a test table. The query calls take a snapshot first
 * and search or copy it after the lock is released, so a later rebuild cannot change what they are
 * reading. Their results are single malloc blocks that the caller gives back to the free functions
 * here. A session's user name leads through the passwd and group databases to a token, and a
 * token's uid leads back to passwd when an environment block is made.
 */
#include "winemu/security/sessions.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/internal/proc_files.h"
#include "winemu/processes/processes.h"
#include "winemu/security/accounts.h"
#include "winemu/security/login_records.h"
#include "winemu/security/tokens.h"

namespace winemu {
namespace {

// The lock guards all the fields. While overridden is set, callers see sessions and console;
// otherwise those two are ignored and the cached host table in built is used.
struct SessionTable {
  std::mutex lock;
  bool overridden = false;
  std::vector<TerminalSession> sessions;
  DWORD console = 1;
  // The host's sessions as last built, and what they were built from;
  // handed out shared, never changed once built.
  std::shared_ptr<const std::vector<LoginRecord>> built_from;
  WString built_computer;
  std::shared_ptr<const std::vector<TerminalSession>> built;
};

// Allocated once and never deleted, so a thread still running at process exit can use the lock and
// the table after static destructors have run.
SessionTable& Table() {
  static SessionTable* table = new SessionTable;
  return *table;
}

// A user of the passwd database: uid, primary group, login name, home.
struct LinuxUser {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string name;
  std::string home;
};

// Looks a user up by name (`name` set) or by uid; false when the system
// does not know the user.
bool LookUpUser(const std::string* name, uint32_t uid, LinuxUser* user) {
  passwd entry{};
  passwd* found = nullptr;
  // The lookup stores the strings that entry points to in this buffer, so they are copied into
  // user before it goes out of scope.
  std::vector<char> buffer(16384);
  const int failed = name != nullptr
                         ? getpwnam_r(name->c_str(), &entry, buffer.data(), buffer.size(), &found)
                         : getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  // An unknown user is not an error to these calls: they return 0 and leave found null, so both
  // values have to be tested.
  if (failed != 0 || found == nullptr) return false;
  user->uid = entry.pw_uid;
  user->gid = entry.pw_gid;
  user->name = entry.pw_name;
  user->home = entry.pw_dir != nullptr ? entry.pw_dir : "";
  return true;
}

// The user's primary group first, then every group the group database
// lists the user in.
std::vector<uint32_t> GroupsOf(const LinuxUser& user) {
  std::vector<uint32_t> gids{user.gid};
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the array is too small the call returns -1 and stores the needed number in count: for a
  // user in 70 groups the first call fails with room for 64, the array grows to 70 and the second
  // call fills it. If that fails too, only the primary group is returned.
  if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) count = 0;
  }
  for (int i = 0; i < count; ++i) {
    // The list also contains the group passed to the call, which already stands first in gids.
    if (groups[static_cast<size_t>(i)] != user.gid) gids.push_back(groups[static_cast<size_t>(i)]);
  }
  return gids;
}

std::vector<TerminalSession> HostSessions(const std::vector<LoginRecord>& records,
                                          const WString& computer) {
  std::vector<TerminalSession> sessions;
  sessions.push_back({0, u"Services", u"", u"", WTSDisconnected});
  TerminalSession console{1, u"Console", u"", u"", WTSConnected};
  // The first record at a local terminal claims the console. Later local logons get no session,
  // because the second loop skips them as well.
  for (const LoginRecord& record : records) {
    if (!record.AtLocalTerminal()) continue;
    console.user = Utf8ToUtf16(record.user);
    console.domain = computer;
    console.state = WTSActive;
    break;
  }
  sessions.push_back(console);
  // Remote logons: one session each, with the address the records keep
  // (IPv4 in the first word, the rest zero).
  DWORD next = 2;
  for (const LoginRecord& record : records) {
    if (record.AtLocalTerminal()) continue;
    const uint32_t* address = record.address;
    const bool has_address =
        address[0] != 0 || address[1] != 0 || address[2] != 0 || address[3] != 0;
    // A host that begins with ':' names a display, not another machine. Skipped records use up no
    // id, so the numbering has no gaps: id 2 is RDP-Tcp#0 and id 3 is RDP-Tcp#1.
    if (record.host.empty() || record.host[0] == ':' || !has_address) continue;
    TerminalSession remote{next, u"RDP-Tcp#" + Utf8ToUtf16(std::to_string(next - 2)),
                           Utf8ToUtf16(record.user), computer, WTSActive};
    // An address with only its first word set is taken as IPv4. Its bytes are copied as they lie
    // in memory, with no swap, to positions 2 to 5, while an IPv6 address starts at position 0.
    const bool v4 = address[1] == 0 && address[2] == 0 && address[3] == 0;
    if (v4) {
      remote.client_family = kWtsFamilyInet;
      std::memcpy(remote.client_address + 2, &address[0], 4);
    } else {
      remote.client_family = kWtsFamilyInet6;
      std::memcpy(remote.client_address, address, 16);
    }
    sessions.push_back(remote);
    ++next;
  }
  return sessions;
}

// A snapshot of the table (shared, not copied: the host's sessions are
// asked for at every process creation) and the console id.
std::pair<std::shared_ptr<const std::vector<TerminalSession>>, DWORD> Snapshot() {
  SessionTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  // A test table is copied for each snapshot, because a later replacement overwrites
  // table.sessions while a caller may still be reading.
  if (table.overridden) {
    return {std::make_shared<const std::vector<TerminalSession>>(table.sessions), table.console};
  }
  // Built again only when the login records or the computer name changed.
  std::shared_ptr<const std::vector<LoginRecord>> records = UserLoginRecords();
  WString computer = ComputerName();
  // The records are compared by pointer, not by content. built_from keeps the old list alive, so a
  // new list cannot appear at the same address and be mistaken for it.
  if (table.built == nullptr || records != table.built_from || computer != table.built_computer) {
    // A new vector replaces the old one, which stays alive for as long as an earlier snapshot
    // refers to it.
    table.built =
        std::make_shared<const std::vector<TerminalSession>>(HostSessions(*records, computer));
    table.built_from = std::move(records);
    table.built_computer = std::move(computer);
  }
  return {table.built, 1};
}

}  // namespace

// The console id counts only if the table has a session with that id. A test can name an absent
// one, which gives kNoConsoleSession.
DWORD WTSGetActiveConsoleSessionId() {
  auto [sessions, console] = Snapshot();
  for (const TerminalSession& session : *sessions) {
    if (session.id == console) return console;
  }
  return kNoConsoleSession;
}

bool WTSQuerySessionInformationW(HANDLE server, DWORD session, WTS_INFO_CLASS info_class,
                                 char16_t** buffer, DWORD* bytes) {
  if (server != WTS_CURRENT_SERVER_HANDLE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (buffer == nullptr || bytes == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The caller's session is worked out before the snapshot below. ProcessIdToSessionId takes the
  // table's lock itself, so it must not be called with that lock held; on failure it has already
  // set the error.
  if (session == WTS_CURRENT_SESSION && !ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    return false;
  }
  auto [sessions, console] = Snapshot();
  (void)console;
  const TerminalSession* found = nullptr;
  for (const TerminalSession& entry : *sessions) {
    if (entry.id == session) found = &entry;
  }
  if (found == nullptr) {
    SetLastError(ERROR_CTX_WINSTATION_NOT_FOUND);
    return false;
  }
  if (info_class == WTSClientAddress) {
    auto* address = static_cast<WTS_CLIENT_ADDRESS*>(std::calloc(1, sizeof(WTS_CLIENT_ADDRESS)));
    if (address == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    address->AddressFamily = found->client_family;
    std::memcpy(address->Address, found->client_address, sizeof(address->Address));
    *buffer = reinterpret_cast<char16_t*>(address);
    *bytes = sizeof(WTS_CLIENT_ADDRESS);
    return true;
  }
  WString text;
  DWORD number = 0;
  bool is_number = false;
  switch (info_class) {
    // These classes leave text empty, so the caller gets a block with just the terminator and a
    // size of 2 bytes.
    case WTSInitialProgram:
    case WTSApplicationName:
    case WTSWorkingDirectory:
    case WTSOEMId:
      break;
    case WTSSessionId:
      number = found->id;
      is_number = true;
      break;
    case WTSUserName:
      text = found->user;
      break;
    case WTSWinStationName:
      text = found->station;
      break;
    case WTSDomainName:
      text = found->domain;
      break;
    case WTSConnectState:
      number = found->state;
      is_number = true;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
  }
  // "Console" has 7 characters, so it takes (7 + 1) * 2 = 16 bytes; a number takes 4.
  const size_t size = is_number ? sizeof(DWORD) : (text.size() + 1) * sizeof(char16_t);
  void* block = std::malloc(size);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  if (is_number) {
    std::memcpy(block, &number, sizeof(number));
  } else {
    std::memcpy(block, text.c_str(), size);
  }
  *buffer = static_cast<char16_t*>(block);
  *bytes = static_cast<DWORD>(size);
  return true;
}

void WTSFreeMemory(void* memory) { std::free(memory); }

bool WTSEnumerateSessionsW(HANDLE server, DWORD /*reserved*/, DWORD version,
                           WTS_SESSION_INFOW** sessions, DWORD* count) {
  if (server != WTS_CURRENT_SERVER_HANDLE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (version != 1 || sessions == nullptr || count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  auto [shared, console] = Snapshot();
  (void)console;
  const std::vector<TerminalSession>& table = *shared;
  // The entries come first and the names they point to follow in the same block, so one free
  // releases both. With 24-byte entries on a 64-bit build, "Services" and "Console" need 2 * 24 +
  // 18 + 16 = 82 bytes.
  size_t size = table.size() * sizeof(WTS_SESSION_INFOW);
  for (const TerminalSession& session : table) size += (session.station.size() + 1) * 2;
  // malloc(0) may return null, which would be taken for lack of memory when a test table is empty.
  auto* block = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  auto* entries = reinterpret_cast<WTS_SESSION_INFOW*>(block);
  auto* text = reinterpret_cast<char16_t*>(block + table.size() * sizeof(WTS_SESSION_INFOW));
  for (size_t i = 0; i < table.size(); ++i) {
    entries[i].SessionId = table[i].id;
    entries[i].State = table[i].state;
    entries[i].pWinStationName = text;
    std::memcpy(text, table[i].station.c_str(), (table[i].station.size() + 1) * 2);
    text += table[i].station.size() + 1;
  }
  *sessions = entries;
  *count = static_cast<DWORD>(table.size());
  return true;
}

bool WTSQueryUserToken(DWORD session, HANDLE* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  auto [table, console] = Snapshot();
  (void)console;
  for (const TerminalSession& entry : *table) {
    if (entry.id != session) continue;
    if (entry.user.empty()) {
      SetLastError(ERROR_NO_TOKEN);
      return false;
    }
    LinuxUser user;
    const std::string name = Utf16ToUtf8(entry.user);
    if (!LookUpUser(&name, 0, &user)) {
      SetLastError(ERROR_NO_SUCH_USER);
      return false;
    }
    // GroupsOf puts the primary group first, and the token keeps that order. Passing the session
    // gives the token this id instead of the 0 or 1 derived from the uid.
    return CreateLinuxUserToken(user.uid, GroupsOf(user), session, token);
  }
  SetLastError(ERROR_CTX_WINSTATION_NOT_FOUND);
  return false;
}

bool CreateEnvironmentBlock(void** environment, HANDLE token, bool inherit) {
  if (environment == nullptr || !IsValidHandleValue(token)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  uint32_t uid = 0;
  std::vector<uint32_t> gids;
  if (!GetTokenLinuxCredentials(token, &uid, &gids)) return false;
  std::u16string block;
  auto add = [&block](const std::string& pair) {
    block += Utf8ToUtf16(pair);
    block.push_back(u'\0');
  };
  // The token's user: its home and names.
  LinuxUser user;
  if (LookUpUser(nullptr, uid, &user)) {
    add("HOME=" + user.home);
    add("USER=" + user.name);
    add("LOGNAME=" + user.name);
  }
  // The child is on this machine: it sees the same drive C: as this layer
  // now does (the variable of the process may name another root).
  const std::string root = SandboxRoot();
  if (!root.empty()) {
    const std::string pair = "TARNVIK_SANDBOX_ROOT=" + root;
    block += Utf8ToUtf16(pair);
    block.push_back(u'\0');
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string pair(*entry);
    // The root was added above from SandboxRoot; copying this entry too could put the name in the
    // block twice with different values.
    if (pair.rfind("TARNVIK_SANDBOX_ROOT=", 0) == 0) continue;
    const bool keep = inherit || pair.rfind("TARNVIK_", 0) == 0 || pair.rfind("PATH=", 0) == 0 ||
                      pair.rfind("LANG=", 0) == 0 || pair.rfind("LC_", 0) == 0;
    // These names are dropped once passwd has supplied them. For a uid unknown to passwd,
    // user.name is empty and the values of this process pass through if inherit is set.
    const bool names_user = pair.rfind("HOME=", 0) == 0 || pair.rfind("USER=", 0) == 0 ||
                            pair.rfind("LOGNAME=", 0) == 0;
    if (!keep || (names_user && !user.name.empty())) continue;
    block += Utf8ToUtf16(pair);
    block.push_back(u'\0');
  }
  // Each pair has its own terminator, so one more makes the empty string that ends the block: A=1
  // and B=2 take 4 + 4 + 1 = 9 characters.
  block.push_back(u'\0');
  auto* copy = static_cast<char16_t*>(std::malloc(block.size() * 2));
  if (copy == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  std::memcpy(copy, block.data(), block.size() * 2);
  *environment = copy;
  return true;
}

bool DestroyEnvironmentBlock(void* environment) {
  std::free(environment);
  return true;
}

bool ProcessIdToSessionId(DWORD pid, DWORD* session) {
  if (session == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  uint64_t uid = 0;
  // Reading the status doubles as the check that the process exists.
  if (!internal::ReadProcStatusNumber(pid, "Uid", &uid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (uid == 0) {
    *session = 0;
    return true;
  }
  const DWORD console = WTSGetActiveConsoleSessionId();
  *session = console == kNoConsoleSession ? 1 : console;
  return true;
}

// The cached host table is left alone, so nullopt brings it back without a rebuild if the records
// and the computer name are unchanged.
void SetTerminalSessionsForTesting(std::optional<std::vector<TerminalSession>> sessions,
                                   DWORD console_session) {
  SessionTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  table.overridden = sessions.has_value();
  table.sessions = sessions ? std::move(*sessions) : std::vector<TerminalSession>{};
  table.console = console_session;
}

}  // namespace winemu
