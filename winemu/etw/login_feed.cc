/*
 * Turns records appended to the Linux login files into Windows security events. UpdateLoginFeed
 * makes one LoginFileFollower per file; a change in the file's directory wakes it, ReadNew hands
 * each whole new record to Decode, and the result goes to Offer, which asks the audit policy
 * before emitting. The schemas are registered before a follower starts, and the payload Decode
 * builds must match them field for field. Each follower has its own decoder, so logons remembered
 * by line are not shared. The Feed lock guards creating and dropping followers, not the decoding.
 */
#include "winemu/etw/login_feed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "winemu/base/clock.h"
#include "winemu/etw/audit_policy.h"
#include "winemu/etw/providers.h"
#include "winemu/etw/tdh.h"
#include "winemu/security/security.h"

namespace winemu {
namespace {

constexpr GUID kLogonSubcategory = {
    0x0CCE9215, 0x69AE, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};
constexpr GUID kLogoffSubcategory = {
    0x0CCE9216, 0x69AE, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};
constexpr uint8_t kSystemSid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
constexpr char16_t kProviderName[] = u"Microsoft-Windows-Security-Auditing";

// A length of 0 is left for strings and SIDs, whose size depends on the value; fixed-size types
// pass their byte count.
EtwSchemaProperty Prop(const char16_t* name, uint16_t in_type, uint16_t length = 0) {
  EtwSchemaProperty p;
  p.name = name;
  p.inType = in_type;
  p.length = length;
  return p;
}

EtwSchemaProperty Text(const char16_t* name) { return Prop(name, TDH_INTYPE_UNICODESTRING); }

// The order of properties here is the order in which Decode appends values. The payload carries no
// names, so a property added, moved or resized on one side only shifts everything read after it.
void RegisterSchemas() {
  // Shared head of the logon and failed-logon layouts; the logoff layout has no subject and starts
  // at the target.
  const std::vector<EtwSchemaProperty> subject = {
      Prop(u"SubjectUserSid", TDH_INTYPE_SID), Text(u"SubjectUserName"), Text(u"SubjectDomainName"),
      Prop(u"SubjectLogonId", TDH_INTYPE_HEXINT64, 8)};
  EtwEventSchema logon;
  logon.id = kLogonEvent;
  // Must equal the descriptor version Decode sets for this event; the other two keep version 0
  // there.
  logon.version = 2;
  logon.message = u"An account was successfully logged on.";
  logon.properties = subject;
  for (const EtwSchemaProperty& p : {Prop(u"TargetUserSid", TDH_INTYPE_SID),
                                     Text(u"TargetUserName"),
                                     Text(u"TargetDomainName"),
                                     Prop(u"TargetLogonId", TDH_INTYPE_HEXINT64, 8),
                                     Prop(u"LogonType", TDH_INTYPE_UINT32, 4),
                                     Text(u"LogonProcessName"),
                                     Text(u"AuthenticationPackageName"),
                                     Text(u"WorkstationName"),
                                     Prop(u"LogonGuid", TDH_INTYPE_GUID, 16),
                                     Text(u"TransmittedServices"),
                                     Text(u"LmPackageName"),
                                     Prop(u"KeyLength", TDH_INTYPE_UINT32, 4),
                                     Prop(u"ProcessId", TDH_INTYPE_HEXINT64, 8),
                                     Text(u"ProcessName"),
                                     Text(u"IpAddress"),
                                     Text(u"IpPort"),
                                     Text(u"ImpersonationLevel"),
                                     Text(u"RestrictedAdminMode"),
                                     Text(u"TargetOutboundUserName"),
                                     Text(u"TargetOutboundDomainName"),
                                     Text(u"VirtualAccount"),
                                     Prop(u"TargetLinkedLogonId", TDH_INTYPE_HEXINT64, 8),
                                     Text(u"ElevatedToken")}) {
    logon.properties.push_back(p);
  }
  EtwRegisterSchema(kSecurityAuditingProvider, kProviderName, logon);

  EtwEventSchema failed;
  failed.id = kFailedLogonEvent;
  failed.message = u"An account failed to log on.";
  failed.properties = subject;
  for (const EtwSchemaProperty& p :
       {Prop(u"TargetUserSid", TDH_INTYPE_SID), Text(u"TargetUserName"), Text(u"TargetDomainName"),
        Prop(u"Status", TDH_INTYPE_HEXINT32, 4), Text(u"FailureReason"),
        Prop(u"SubStatus", TDH_INTYPE_HEXINT32, 4), Prop(u"LogonType", TDH_INTYPE_UINT32, 4),
        Text(u"LogonProcessName"), Text(u"AuthenticationPackageName"), Text(u"WorkstationName"),
        Text(u"TransmittedServices"), Text(u"LmPackageName"),
        Prop(u"KeyLength", TDH_INTYPE_UINT32, 4), Prop(u"ProcessId", TDH_INTYPE_HEXINT64, 8),
        Text(u"ProcessName"), Text(u"IpAddress"), Text(u"IpPort")}) {
    failed.properties.push_back(p);
  }
  EtwRegisterSchema(kSecurityAuditingProvider, kProviderName, failed);

  EtwEventSchema logoff;
  logoff.id = kLogoffEvent;
  logoff.message = u"An account was logged off.";
  logoff.properties = {Prop(u"TargetUserSid", TDH_INTYPE_SID), Text(u"TargetUserName"),
                       Text(u"TargetDomainName"), Prop(u"TargetLogonId", TDH_INTYPE_HEXINT64, 8),
                       Prop(u"LogonType", TDH_INTYPE_UINT32, 4)};
  EtwRegisterSchema(kSecurityAuditingProvider, kProviderName, logoff);
}

// Login record fields are fixed arrays that need not end in a NUL when full, so the length is
// bounded by the array size.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// Upper-cases ASCII letters only, so "web-01" becomes "WEB-01". The last byte of the zeroed buffer
// is held back from gethostname, which keeps a truncated name terminated.
std::u16string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return u"localhost";
  std::u16string wide = Utf8ToUtf16(name);
  for (char16_t& c : wide) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  return wide;
}

bool LocalLine(const std::string& line, const std::string& host) {
  if (host.empty() || host[0] == ':') return true;
  return line.rfind("tty", 0) == 0 || line == "console";
}

// The remote address of a record: its address field when set, else the host
// text when it reads as an address, else "-".
std::u16string Address(const utmpx& entry, const std::string& host) {
  // INET6_ADDRSTRLEN also fits the longest IPv4 text, so one buffer serves both families.
  char text[INET6_ADDRSTRLEN] = {};
  const int32_t* words = entry.ut_addr_v6;
  // An IPv4 address occupies the first word alone, already in network byte order, as inet_ntop
  // expects.
  if (words[1] == 0 && words[2] == 0 && words[3] == 0 && words[0] != 0) {
    if (inet_ntop(AF_INET, &words[0], text, sizeof text)) return Utf8ToUtf16(text);
  } else if (words[0] != 0 || words[1] != 0 || words[2] != 0 || words[3] != 0) {
    if (inet_ntop(AF_INET6, words, text, sizeof text)) return Utf8ToUtf16(text);
  }
  uint8_t bytes[16];
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
      inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
    return Utf8ToUtf16(host);
  }
  return u"-";
}

}  // namespace

void EnsureLoginEventSchemas() {
  static std::once_flag once;
  std::call_once(once, RegisterSchemas);
}

// Picks the event id, resolves the account, then builds the payload in schema order. *out is
// written only on success. Logons and logoffs are paired through lines_: a USER_PROCESS on "pts/0"
// for one user is remembered, and the next DEAD_PROCESS on "pts/0" becomes that user's logoff.
bool LoginRecordDecoder::Decode(LoginRecords source, const utmpx& entry, EtwEmitRecord* out) {
  const std::string line = Field(entry.ut_line, sizeof entry.ut_line);
  std::string user = Field(entry.ut_user, sizeof entry.ut_user);
  std::string host = Field(entry.ut_host, sizeof entry.ut_host);
  uint16_t id = 0;
  if (source == LoginRecords::kBtmp) {
    if (user.empty()) return false;
    id = kFailedLogonEvent;
  } else if (entry.ut_type == USER_PROCESS) {
    if (user.empty()) return false;
    // A second logon on the same line replaces the first, so a later logoff names the latest user.
    lines_[line] = Logon{user, host};
    id = kLogonEvent;
  } else if (entry.ut_type == DEAD_PROCESS) {
    auto known = lines_.find(line);
    // A session opened before the follower started is not in the map, so its end yields no event.
    if (known == lines_.end()) return false;
    // User and host come from the remembered logon, not from the closing record, so the logoff
    // gets the same logon type as its logon. Both are copied before erase invalidates the
    // iterator.
    user = known->second.user;
    host = known->second.host;
    lines_.erase(known);
    id = kLogoffEvent;
  } else {
    return false;
  }
  // The two followers decode on threads of their own: the reentrant
  // look-up, as getpwnam shares one result between threads.
  passwd entry_storage{};
  passwd* account = nullptr;
  std::vector<char> text(16384);
  // A missing user is reported as a return of 0 with a null account, and an error as a nonzero
  // return; both end up as a null account.
  if (getpwnam_r(user.c_str(), &entry_storage, text.data(), text.size(), &account) != 0) {
    account = nullptr;
  }
  // A failed logon names whatever was typed; the others name an account.
  if (account == nullptr && id != kFailedLogonEvent) return false;
  const uint32_t uid = account ? account->pw_uid : 0;
  const std::vector<BYTE> sid =
      account ? SidForLinuxUid(uid) : std::vector<BYTE>{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Derived from the uid alone, so logon and logoff of one user match without stored state: uid
  // 1000 (0x3E8) gives 0x103E8. All sessions of a user share the id.
  const uint64_t logon_id = 0x10000u + uid;
  const uint32_t logon_type = LocalLine(line, host) ? 2 : 10;
  const std::u16string computer = HostName();
  const std::u16string name = Utf8ToUtf16(user);
  EtwPayload payload;
  if (id == kLogoffEvent) {
    // Follows the five logoff properties exactly: SID, name, domain, logon id, type.
    payload.Raw(sid.data(), sid.size()).Wide(name).Wide(computer).U64(logon_id).U32(logon_type);
  } else {
    // The four subject values, then the target's SID, name and domain, which both logon layouts
    // have in common. The layouts part after this.
    payload.Raw(kSystemSid, sizeof kSystemSid)
        .Wide(computer + u"$")
        .Wide(u"WORKGROUP")
        .U64(0x3E7)
        .Raw(sid.data(), sid.size())
        .Wide(name)
        .Wide(computer);
    const std::u16string address = Address(entry, host);
    if (id == kLogonEvent) {
      const GUID zero{};
      // From TargetLogonId to ElevatedToken. The "%%" values are numbers into the table of
      // msobjs_messages.cc: 1833 reads "Impersonation", 1842 "Yes" and 1843 "No", so only uid 0 is
      // shown as elevated.
      payload.U64(logon_id)
          .U32(logon_type)
          .Wide(u"Advapi  ")
          .Wide(u"Negotiate")
          .Wide(computer)
          .Guid(zero)
          .Wide(u"-")
          .Wide(u"-")
          .U32(0)
          .U64(static_cast<uint32_t>(entry.ut_pid))
          .Wide(u"-")
          .Wide(address)
          .Wide(u"0")
          .Wide(u"%%1833")
          .Wide(u"-")
          .Wide(u"-")
          .Wide(u"-")
          .Wide(u"%%1843")
          .U64(0)
          .Wide(uid == 0 ? u"%%1842" : u"%%1843");
    } else {
      // From Status to IpPort. There is no target logon id or GUID here, and "%%2313" reads
      // "Unknown user name or bad password."
      payload.U32(0xC000006D)
          .Wide(u"%%2313")
          .U32(0xC000006A)
          .U32(logon_type)
          .Wide(u"Advapi  ")
          .Wide(u"Negotiate")
          .Wide(computer)
          .Wide(u"-")
          .Wide(u"-")
          .U32(0)
          .U64(static_cast<uint32_t>(entry.ut_pid))
          .Wide(u"-")
          .Wide(address)
          .Wide(u"0");
    }
  }
  *out = EtwEmitRecord{};
  out->descriptor.Id = id;
  out->descriptor.Version = id == kLogonEvent ? 2 : 0;
  out->processId = static_cast<uint32_t>(entry.ut_pid);
  // Counts 100-nanosecond ticks: a second is 10,000,000 and a microsecond 10, so 1 s and 500,000
  // us add 15,000,000 to the epoch offset. The casts widen before multiplying to keep the product
  // in 64 bits.
  out->timeStamp = static_cast<int64_t>(kFileTimeUnixEpoch) +
                   static_cast<int64_t>(entry.ut_tv.tv_sec) * 10000000 +
                   static_cast<int64_t>(entry.ut_tv.tv_usec) * 10;
  out->userData = payload.data();
  return true;
}

// Successful and failed logons share one subcategory and differ in the flag: true asks about
// success, false about failure. An id outside the three is not audited.
bool LoginEventAudited(uint16_t id) {
  switch (id) {
    case kLogonEvent:
      return AuditSubcategoryAudits(kLogonSubcategory, true);
    case kFailedLogonEvent:
      return AuditSubcategoryAudits(kLogonSubcategory, false);
    case kLogoffEvent:
      return AuditSubcategoryAudits(kLogoffSubcategory, true);
    default:
      return false;
  }
}

LoginFileFollower::LoginFileFollower(std::string path, LoginRecords source, Sink sink)
    : path_(std::move(path)), source_(source), sink_(std::move(sink)) {}

// The reader's callback captures this, so it has to be removed before the members go away.
LoginFileFollower::~LoginFileFollower() { Stop(); }

bool LoginFileFollower::Start() {
  // Non-blocking, because OnNotified reads until nothing is left and would otherwise hang the
  // reader thread.
  const int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (notify < 0) return false;
  // The directory is watched, not the file: the file may not exist yet, and
  // log rotation replaces it.
  const size_t slash = path_.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash);
  if (inotify_add_watch(notify, dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) <
      0) {
    close(notify);
    return false;
  }
  struct stat st {};
  offset_ = stat(path_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // Rounds down to a whole record, so a record half written at this moment is read in full later.
  // With 384-byte records, a size of 1000 starts at 768.
  offset_ -= offset_ % sizeof(utmpx);
  // Woken by the file's directory, never on a timer.
  if (!FdReader::Process().Add(
          "LoginFollower", notify, EPOLLIN, -1,
          [this, notify](uint32_t) {
            // Uses the captured descriptor, as the callback may run before notify_fd_ is set
            // below.
            OnNotified(notify);
            return -1;
          },
          &source_id_)) {
    close(notify);
    return false;
  }
  notify_fd_ = notify;
  return true;
}

// Does nothing when not started or already stopped. The source is removed before the close, so no
// callback reads a closed or reused descriptor.
void LoginFileFollower::Stop() {
  if (notify_fd_ < 0) return;
  FdReader::Process().Remove(source_id_);  // waits for a read in progress
  close(notify_fd_);
  notify_fd_ = -1;
}

// Opens by path each time, so a file that rotation put in place is picked up. A missing file
// leaves the offset as it was.
void LoginFileFollower::ReadNew() {
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < offset_) offset_ = 0;
  utmpx entry;
  // A short read means the end or an incomplete record; the offset stays put and the next wake
  // tries again.
  while (pread(fd, &entry, sizeof entry, static_cast<off_t>(offset_)) ==
         static_cast<ssize_t>(sizeof entry)) {
    // Advances even when the record makes no event, or the loop would read it for ever.
    offset_ += sizeof entry;
    EtwEmitRecord record;
    if (decoder_.Decode(source_, entry, &record)) sink_(record);
  }
  close(fd);
}

// Event contents are ignored: any change in the directory leads to a read, which finds nothing if
// another file changed. Draining comes first, so an append during ReadNew raises a fresh event
// instead of being swallowed.
void LoginFileFollower::OnNotified(int notify) {
  char events[4096];
  while (read(notify, events, sizeof events) > 0) {
  }
  ReadNew();
}

namespace {

struct Feed {
  std::mutex lock;
  std::unique_ptr<LoginFileFollower> wtmp;
  std::unique_ptr<LoginFileFollower> btmp;
};

// Never freed, so no destructor pulls the followers away while the process exits.
Feed& TheFeed() {
  static Feed* feed = new Feed();
  return *feed;
}

// A variable set to an empty string counts as unset and gives the fallback.
std::string Setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// Runs inside a follower's read and must not take the Feed lock: UpdateLoginFeed holds it while a
// reset waits for that read. The policy is asked per event, so a change applies to the next
// record.
void Offer(const EtwEmitRecord& record) {
  if (LoginEventAudited(record.descriptor.Id)) (void)EtwEmit(kSecurityAuditingProvider, record);
}

}  // namespace

// Compares the setting exactly; an unset variable or another value leaves the feed allowed for
// root.
bool LoginFeedAllowed() {
  if (geteuid() != 0) return false;
  const char* setting = std::getenv("TARNVIK_LIVE_LOGINS");
  if (setting == nullptr) return true;
  const std::string value(setting);
  return value != "0" && value != "off" && value != "false";
}

bool LoginFeedRunning() {
  Feed& feed = TheFeed();
  std::lock_guard<std::mutex> hold(feed.lock);
  return feed.wtmp != nullptr;
}

void UpdateLoginFeed(bool provider_enabled) {
  Feed& feed = TheFeed();
  std::lock_guard<std::mutex> hold(feed.lock);
  const bool wanted = provider_enabled && LoginFeedAllowed();
  if (!wanted) {
    feed.wtmp.reset();
    feed.btmp.reset();
    return;
  }
  // Already running: keeping the followers preserves their offsets and remembered logons.
  if (feed.wtmp != nullptr) return;
  EnsureLoginEventSchemas();
  feed.wtmp = std::make_unique<LoginFileFollower>(Setting("TARNVIK_LIVE_WTMP", "/var/log/wtmp"),
                                                  LoginRecords::kWtmp, Offer);
  feed.btmp = std::make_unique<LoginFileFollower>(Setting("TARNVIK_LIVE_BTMP", "/var/log/btmp"),
                                                  LoginRecords::kBtmp, Offer);
  // Each file stands alone: if one cannot be followed, its follower is dropped and the other goes
  // on.
  if (!feed.wtmp->Start()) feed.wtmp.reset();
  if (!feed.btmp->Start()) feed.btmp.reset();
}

}  // namespace winemu
