/*
 * Models Windows access tokens on top of Linux credentials. A uid and its groups are turned into a
 * process identity, from which BuildToken makes a TokenState; each handle wraps a shared state
 * with an access mask and type of its own, so a privilege changed through one handle shows through
 * the others on that state. The process token is cached and built again after a fork or an
 * identity change, while impersonation gives a thread a private copy filed under its thread id.
 * The globals and each state have separate locks, which are taken one after the other and not
 * nested.
 */
#include "winemu/security/tokens.h"

#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "winemu/base/api_faults.h"
#include "winemu/processes/internal/process_objects.h"
#include "winemu/security/accounts.h"
#include "winemu/security/process_identity.h"
#include "winemu/security/process_trust.h"
#include "winemu/security/security.h"

namespace winemu {
namespace {

struct PrivilegeName {
  const char16_t* name;
  DWORD luid;
};

// The system's privilege identifiers.
constexpr PrivilegeName kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2},
    {u"SeAssignPrimaryTokenPrivilege", 3},
    {u"SeLockMemoryPrivilege", 4},
    {u"SeIncreaseQuotaPrivilege", 5},
    {u"SeMachineAccountPrivilege", 6},
    {u"SeTcbPrivilege", 7},
    {u"SeSecurityPrivilege", 8},
    {u"SeTakeOwnershipPrivilege", 9},
    {u"SeLoadDriverPrivilege", 10},
    {u"SeSystemProfilePrivilege", 11},
    {u"SeSystemtimePrivilege", 12},
    {u"SeProfileSingleProcessPrivilege", 13},
    {u"SeIncreaseBasePriorityPrivilege", 14},
    {u"SeCreatePagefilePrivilege", 15},
    {u"SeCreatePermanentPrivilege", 16},
    {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},
    {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},
    {u"SeAuditPrivilege", 21},
    {u"SeSystemEnvironmentPrivilege", 22},
    {u"SeChangeNotifyPrivilege", 23},
    {u"SeRemoteShutdownPrivilege", 24},
    {u"SeUndockPrivilege", 25},
    {u"SeSyncAgentPrivilege", 26},
    {u"SeEnableDelegationPrivilege", 27},
    {u"SeManageVolumePrivilege", 28},
    {u"SeImpersonatePrivilege", 29},
    {u"SeCreateGlobalPrivilege", 30},
    {u"SeTrustedCredManAccessPrivilege", 31},
    {u"SeRelabelPrivilege", 32},
    {u"SeIncreaseWorkingSetPrivilege", 33},
    {u"SeTimeZonePrivilege", 34},
    {u"SeCreateSymbolicLinkPrivilege", 35},
    {u"SeDelegateSessionUserImpersonatePrivilege", 36},
};

// What an elevated administrator holds, and which of those start enabled.
constexpr DWORD kAdministratorPrivileges[] = {5,  8,  9,  10, 11, 12, 13, 14, 15, 17, 18, 19,
                                              20, 22, 23, 24, 25, 28, 29, 30, 33, 34, 35, 36};
constexpr DWORD kStandardUserPrivileges[] = {19, 23, 25, 33, 34};
// BuildToken applies this to whichever list it picks. An administrator holds all three and starts
// with them enabled; a standard user holds only 23 of them.
constexpr DWORD kEnabledByDefault[] = {23, 29, 30};

// The privilege names are plain ASCII, so folding A to Z is enough and the result does not depend
// on the locale.
char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c + 32 : c; }

bool EqualsNoCase(WStringView a, WStringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// The result points into the static table, so the caller frees nothing; null means the name is
// unknown.
const PrivilegeName* FindPrivilege(WStringView name) {
  for (const PrivilegeName& privilege : kPrivileges) {
    if (EqualsNoCase(name, privilege.name)) return &privilege;
  }
  return nullptr;
}

const PrivilegeName* FindPrivilege(DWORD luid) {
  for (const PrivilegeName& privilege : kPrivileges) {
    if (privilege.luid == luid) return &privilege;
  }
  return nullptr;
}

struct Attribute {
  WString name;
  std::vector<uint64_t> values;
};

// A SID in its binary form with its SE_GROUP flags. DeliverSidRecords takes this type for the user
// and the integrity label too, not just for groups.
struct Group {
  std::vector<uint8_t> sid;
  DWORD attributes;
};

// The identity and privileges one token carries.
struct TokenState {
  // Needed above all for privileges, which AdjustTokenPrivileges changes in place. The other
  // fields are set while the token is built and stay the same once it has been handed out.
  std::mutex lock;
  std::vector<uint8_t> user;
  std::vector<Group> groups;
  // A luid missing here is not held and cannot be enabled; one with attributes 0 is held but
  // switched off. The map's order makes TokenPrivileges list them by rising luid.
  std::map<DWORD, DWORD> privileges;  // held privileges: luid -> attributes
  bool administrator = false;
  DWORD integrity = SECURITY_MANDATORY_MEDIUM_RID;
  DWORD session = 0;
  uint32_t uid = 0;
  // The Linux groups behind the token: the primary group first, then the
  // supplementary ones.
  std::vector<uint32_t> gids;
  uint16_t attributes_version = TOKEN_SECURITY_ATTRIBUTES_INFORMATION_VERSION_V1;
  std::vector<Attribute> attributes;
  // The trust level SID of the process's protection; empty: none.
  std::vector<uint8_t> trustLevel;

  // The mutex cannot be copied, so the fields are assigned one by one. A field added to TokenState
  // has to be added here as well, or impersonation tokens would carry its default value.
  std::unique_ptr<TokenState> Copy() {
    std::lock_guard<std::mutex> hold(lock);
    auto copy = std::make_unique<TokenState>();
    copy->user = user;
    copy->groups = groups;
    copy->privileges = privileges;
    copy->administrator = administrator;
    copy->integrity = integrity;
    copy->session = session;
    copy->uid = uid;
    copy->gids = gids;
    copy->attributes_version = attributes_version;
    copy->attributes = attributes;
    copy->trustLevel = trustLevel;
    return copy;
  }
};

// One handle's view of a token. Objects may share a state and still differ in access and type, and
// KernelObject returns the state, so handles on the same token report the same underlying object.
class TokenObject : public HandleObject {
 public:
  TokenObject(std::shared_ptr<TokenState> state, ACCESS_MASK access, DWORD type)
      : state_(std::move(state)), access_(access), type_(type) {}
  const std::shared_ptr<TokenState>& state() const { return state_; }
  std::shared_ptr<void> KernelObject() override { return state_; }
  ACCESS_MASK access() const { return access_; }
  DWORD type() const { return type_; }

 private:
  const std::shared_ptr<TokenState> state_;
  const ACCESS_MASK access_;
  const DWORD type_;
};

struct TokenGlobals {
  // Guards all the fields below. The cached process token is valid only for the pid and the
  // identity generation stored beside it.
  std::mutex lock;
  std::optional<TokenAttributesOverride> attributes_override;
  std::shared_ptr<TokenState> process_token;
  pid_t process_token_pid = 0;
  uint64_t process_token_identity = 0;  // ProcessIdentityGeneration it was built at
  std::unordered_map<DWORD, std::shared_ptr<TokenState>> impersonation;  // by thread id
};

// Never freed, because the cleanup at a thread's end may still lock it while the process is
// shutting down.
TokenGlobals& Globals() {
  static TokenGlobals* globals = new TokenGlobals;
  return *globals;
}

// The effective uid (the second value of the status Uid line) and the
// effective and supplementary gids (the second value of the Gid line, the
// Groups line) of a process.
bool LinuxCredentials(DWORD pid, uint32_t* uid, std::vector<uint32_t>* gids) {
  // Uid and groups are parsed from one read of the status text, so they do not come from two
  // separate reads with a change in between.
  std::string status;
  if (!internal::ReadProcFile(pid, "status", &status)) return false;
  // The numbers of a line after `key`, in order.
  auto numbers = [&](const char* key) {
    std::vector<uint32_t> values;
    // The keys start with a newline, so they match only at the beginning of a line and not inside
    // another field.
    const size_t at = status.find(key);
    if (at == std::string::npos) return values;
    const char* cursor = status.c_str() + at + std::strlen(key);
    for (;;) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(cursor, &end, 10);
      if (end == cursor || *cursor == '\n') break;
      values.push_back(static_cast<uint32_t>(value));
      cursor = end;
      while (*cursor == ' ' || *cursor == '\t') ++cursor;
      // strtoul skips newlines as white space and would go on into the next line, so the blanks
      // after a number are stepped over and the line's end is tested here. "Groups: 4 24 27 "
      // gives 4, 24 and 27 despite the trailing space.
      if (*cursor == '\n' || *cursor == '\0') break;
    }
    return values;
  };
  const std::vector<uint32_t> uids = numbers("\nUid:");
  const std::vector<uint32_t> gid_line = numbers("\nGid:");
  // Both lines list the real, effective, saved and filesystem ids in that order, so index 1 is the
  // effective one: "1000 0 0 0" gives uid 0. A missing Groups line is accepted and adds no groups.
  if (uids.size() < 2 || gid_line.size() < 2) return false;
  *uid = uids[1];
  *gids = {gid_line[1]};
  for (uint32_t gid : numbers("\nGroups:")) gids->push_back(gid);
  return true;
}

std::vector<uint8_t> IntegritySid(DWORD rid) {
  return MakeSid(SECURITY_MANDATORY_LABEL_AUTHORITY, {rid});
}

// The credentials a pidfd's process has, as the pidfd's information query
// (Linux 6.13 and later) gives them, in its first layout.
struct PidfdInfo {
  uint64_t mask;
  uint64_t cgroupid;
  uint32_t pid;
  uint32_t tgid;
  uint32_t ppid;
  uint32_t ruid;
  uint32_t rgid;
  uint32_t euid;
  uint32_t egid;
  uint32_t suid;
  uint32_t sgid;
  uint32_t fsuid;
  uint32_t fsgid;
  uint32_t spare0[1];
};
// The request number below encodes the size of the structure, so a change of size would make it a
// different request. Two 8-byte and twelve 4-byte fields make 16 + 48 = 64 bytes.
static_assert(sizeof(PidfdInfo) == 64);
constexpr uint64_t kPidfdInfoCredentials = 1u << 1;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

// The effective uid of a process: through its pidfd where the kernel
// answers the query (no status text is made for it), else from its status.
bool EffectiveUid(const internal::ProcessObject& process, uint32_t* uid) {
  if (process.pidfd() >= 0) {
    PidfdInfo info{};
    info.mask = kPidfdInfoCredentials;
    // mask goes in as the request and comes back telling which fields were filled in, so the bit
    // is tested again before euid is used. A kernel without this query fails the ioctl, and the
    // status text is read instead.
    if (::ioctl(process.pidfd(), kPidfdGetInfo, &info) == 0 &&
        (info.mask & kPidfdInfoCredentials) != 0) {
      *uid = info.euid;
      return true;
    }
  }
  // Needed only because LinuxCredentials fills in both; the groups are discarded.
  std::vector<uint32_t> gids;
  return LinuxCredentials(process.pid(), uid, &gids);
}

// The logon of a token's user and the session of a process's token.
LUID LogonIdOfUid(uint32_t uid) { return {uid == 0 ? 0x3E7u : 0x10000u + uid, 0}; }
// Only a default: CreateLinuxUserToken replaces it with the session its caller names.
DWORD SessionOfUid(uint32_t uid) { return uid == 0 ? 0 : 1; }
DWORD IntegrityOf(bool administrator) {
  return administrator ? SECURITY_MANDATORY_SYSTEM_RID : SECURITY_MANDATORY_MEDIUM_RID;
}
DWORD ElevationTypeOf(bool administrator) {
  return administrator ? TokenElevationTypeFull : TokenElevationTypeDefault;
}

// Builds the token of a process; `start_ticks` is its start when the
// caller knows it (0: read here).
std::shared_ptr<TokenState> BuildToken(DWORD pid, uint32_t uid, const ProcessIdentity& identity,
                                       const std::optional<TokenAttributesOverride>& attributes,
                                       uint64_t start_ticks = 0) {
  auto state = std::make_shared<TokenState>();
  const bool administrator = identity.IsAdministrator();
  state->user = identity.user;
  state->administrator = administrator;
  state->integrity = IntegrityOf(administrator);
  state->session = SessionOfUid(uid);
  state->uid = uid;
  state->trustLevel = TrustSidForProtection(identity.protection);
  const DWORD enabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
  for (const std::vector<BYTE>& group : identity.groups) {
    // The groups are enabled from the start and mandatory, and the Administrators group is marked
    // as a possible owner of objects as well.
    state->groups.push_back(
        {group, group == AdministratorsSid() ? enabled | SE_GROUP_OWNER : enabled});
  }
  // The integrity label is also an entry of the group list, so TokenGroups returns it last and
  // GroupCount includes it.
  state->groups.push_back(
      {IntegritySid(state->integrity), SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED});
  auto add_privileges = [&](const DWORD* list, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      // Held privileges outside kEnabledByDefault are stored with 0 and stay off until
      // AdjustTokenPrivileges enables them. For an administrator, 20 starts at 0 and 23 starts
      // with both enabled flags.
      const bool on = std::find(std::begin(kEnabledByDefault), std::end(kEnabledByDefault),
                                list[i]) != std::end(kEnabledByDefault);
      state->privileges[list[i]] = on ? SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT : 0;
    }
  };
  if (administrator) {
    add_privileges(kAdministratorPrivileges, std::size(kAdministratorPrivileges));
  } else {
    add_privileges(kStandardUserPrivileges, std::size(kStandardUserPrivileges));
  }
  uint64_t start = start_ticks;
  // If the process's stat cannot be read, the start stays 0 and the attribute below is still made
  // from it.
  if (start == 0) {
    internal::ProcStat stat;
    start = internal::ReadProcStat(pid, 0, &stat) ? stat.start_time_ticks : 0;
  }
  if (!attributes || !attributes->omit_proc_unique) {
    // A pid can be used again after its process ends; the start time beside it tells the two
    // processes apart.
    state->attributes.push_back(
        {u"TSA://ProcUnique", {ProcUniqueLowOf(start), ProcUniqueHighOf(pid)}});
  }
  if (attributes) {
    state->attributes_version = attributes->version;
    for (const auto& [name, values] : attributes->extra)
      state->attributes.push_back({name, values});
  }
  return state;
}

std::shared_ptr<TokenState> ProcessToken() {
  TokenGlobals& globals = Globals();
  std::lock_guard<std::mutex> hold(globals.lock);
  // A forked child starts with a token of its own, and so does a process
  // whose identity was replaced.
  const uint64_t generation = ProcessIdentityGeneration();
  // A rebuild puts a new state in the cache and does not alter the old one, so handles opened
  // earlier keep the token they were opened on, with its adjusted privileges.
  if (!globals.process_token || globals.process_token_pid != ::getpid() ||
      globals.process_token_identity != generation) {
    globals.process_token = BuildToken(GetCurrentProcessId(), static_cast<uint32_t>(::geteuid()),
                                       CurrentProcessIdentity(), globals.attributes_override);
    globals.process_token->gids = {static_cast<uint32_t>(::getegid())};
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
      std::vector<gid_t> groups(static_cast<size_t>(count));
      // The first call, with size 0, only returned the number of groups. If this one fails, got is
      // -1, the loop does not run and the token has just its primary group.
      const int got = ::getgroups(count, groups.data());
      for (int i = 0; i < got; ++i) {
        // The list may or may not contain the effective gid, which is already first in gids.
        if (groups[i] != ::getegid()) globals.process_token->gids.push_back(groups[i]);
      }
    }
    globals.process_token_pid = ::getpid();
    // This is the number read before the build. If the identity is replaced while the token is
    // being built, the next call sees a mismatch and builds it again.
    globals.process_token_identity = generation;
  }
  return globals.process_token;
}

// Ends a thread's impersonation when the thread ends, so that a later
// thread with the same id does not inherit it.
struct ImpersonationCleanup {
  DWORD tid = 0;
  ~ImpersonationCleanup() {
    // Zero means the thread never impersonated. ImpersonateCopy stores the id here, and that use
    // also makes this thread's instance exist, so that its destructor runs when the thread ends.
    if (tid == 0) return;
    TokenGlobals& globals = Globals();
    std::lock_guard<std::mutex> hold(globals.lock);
    globals.impersonation.erase(tid);
  }
};
thread_local ImpersonationCleanup t_cleanup;

ACCESS_MASK MapTokenAccess(ACCESS_MASK access) {
  // No request is refused here: the handle records the rights asked for, and ResolveToken compares
  // them with what a later call needs.
  if (access & (MAXIMUM_ALLOWED | GENERIC_ALL)) return TOKEN_ALL_ACCESS;
  // Keeps the standard and token-specific rights and drops the generic bits, which the lines below
  // turn into concrete ones. GENERIC_READ alone becomes READ_CONTROL | TOKEN_QUERY.
  ACCESS_MASK mapped = access & 0x00FFFFFF;
  if (access & GENERIC_READ) mapped |= READ_CONTROL | TOKEN_QUERY;
  if (access & GENERIC_WRITE) mapped |= TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_GROUPS;
  if (access & GENERIC_EXECUTE) mapped |= TOKEN_IMPERSONATE;
  return mapped;
}

std::shared_ptr<TokenObject> ResolveToken(HANDLE handle, ACCESS_MASK needed) {
  auto token = ReferenceHandle<TokenObject>(handle);
  if (!token) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // All the needed rights have to be present, not just one of them. The object is returned as a
  // shared pointer, so it stays alive during the call even if another thread closes the handle.
  if ((token->access() & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return token;
}

// Writes `bytes` into the output buffer when it fits.
bool Deliver(const std::vector<uint8_t>& bytes, void* info, DWORD length, DWORD* return_length) {
  // The size is reported before the buffer is checked, so a caller can pass null to learn it and
  // then call again with enough room.
  if (return_length != nullptr) *return_length = static_cast<DWORD>(bytes.size());
  if (info == nullptr || length < bytes.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(info, bytes.data(), bytes.size());
  return true;
}

// Records whose pointers point into the caller's buffer are built at their
// final place: the layout is computed first, then the pointers are made from
// the buffer's address.
bool DeliverSidRecords(const std::vector<Group>& sids, bool counted, void* info, DWORD length,
                       DWORD* return_length) {
  // In the counted form a 4-byte count is followed by 4 bytes of padding, so that the records,
  // which contain a pointer, start at offset 8. A single record, as for TokenUser, starts at 0.
  const size_t header = counted ? 8 : 0;
  size_t size = header + sids.size() * sizeof(SID_AND_ATTRIBUTES);
  std::vector<size_t> offsets;
  for (const Group& group : sids) {
    offsets.push_back(size);
    // Sizes are rounded up to a multiple of 4. In a counted list with 16-byte records and SIDs of
    // 12 and 16 bytes, the records are at 8 and 24, the SIDs at 40 and 52, and the total is 68.
    size += (group.sid.size() + 3) & ~size_t{3};
  }
  if (return_length != nullptr) *return_length = static_cast<DWORD>(size);
  if (info == nullptr || length < size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  auto* base = static_cast<uint8_t*>(info);
  // Clears the padding between the parts, which nothing below writes.
  std::memset(base, 0, size);
  if (counted) {
    const DWORD count = static_cast<DWORD>(sids.size());
    std::memcpy(base, &count, sizeof(count));
  }
  for (size_t i = 0; i < sids.size(); ++i) {
    std::memcpy(base + offsets[i], sids[i].sid.data(), sids[i].sid.size());
    // The record is built in a local and copied in, so the caller's buffer needs no particular
    // alignment.
    SID_AND_ATTRIBUTES record{base + offsets[i], sids[i].attributes};
    std::memcpy(base + header + i * sizeof(record), &record, sizeof(record));
  }
  return true;
}

// Lays out one block: the header, the fixed-size records, all the names, then all the values. The
// first pass only computes offsets and the second writes, so a buffer that is too small is left
// untouched. The caller holds the state's lock, which keeps both passes on the same data.
bool DeliverSecurityAttributes(const TokenState& state, void* info, DWORD length,
                               DWORD* return_length) {
  const size_t count = state.attributes.size();
  size_t size =
      sizeof(TOKEN_SECURITY_ATTRIBUTES_INFORMATION) + count * sizeof(TOKEN_SECURITY_ATTRIBUTE_V1);
  std::vector<size_t> name_offsets;
  std::vector<size_t> value_offsets;
  for (const Attribute& attribute : state.attributes) {
    name_offsets.push_back(size);
    size += (attribute.name.size() + 1) * 2;
  }
  // Names may end at any even offset, while the values are 8 bytes wide, so they begin at the next
  // multiple of 8 from the start of the block: 90 becomes 96.
  size = (size + 7) & ~size_t{7};
  for (const Attribute& attribute : state.attributes) {
    value_offsets.push_back(size);
    size += attribute.values.size() * sizeof(uint64_t);
  }
  if (return_length != nullptr) *return_length = static_cast<DWORD>(size);
  if (info == nullptr || length < size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  auto* base = static_cast<uint8_t*>(info);
  std::memset(base, 0, size);
  TOKEN_SECURITY_ATTRIBUTES_INFORMATION header{};
  header.Version = state.attributes_version;
  header.AttributeCount = static_cast<uint32_t>(count);
  // Without attributes there is no record to point at, so the pointer is null.
  header.Attributes = count == 0 ? nullptr
                                 : reinterpret_cast<TOKEN_SECURITY_ATTRIBUTE_V1*>(
                                       base + sizeof(TOKEN_SECURITY_ATTRIBUTES_INFORMATION));
  std::memcpy(base, &header, sizeof(header));
  for (size_t i = 0; i < count; ++i) {
    const Attribute& attribute = state.attributes[i];
    std::memcpy(base + name_offsets[i], attribute.name.c_str(), (attribute.name.size() + 1) * 2);
    // data() of an empty vector may be null, and memcpy does not allow a null pointer even for
    // zero bytes.
    if (!attribute.values.empty()) {
      std::memcpy(base + value_offsets[i], attribute.values.data(),
                  attribute.values.size() * sizeof(uint64_t));
    }
    TOKEN_SECURITY_ATTRIBUTE_V1 record{};
    record.Name.Length = static_cast<uint16_t>(attribute.name.size() * 2);
    record.Name.MaximumLength = static_cast<uint16_t>(attribute.name.size() * 2 + 2);
    record.Name.Buffer = reinterpret_cast<char16_t*>(base + name_offsets[i]);
    record.ValueType = TOKEN_SECURITY_ATTRIBUTE_TYPE_UINT64;
    record.ValueCount = static_cast<uint32_t>(attribute.values.size());
    record.Values = base + value_offsets[i];
    std::memcpy(base + sizeof(TOKEN_SECURITY_ATTRIBUTES_INFORMATION) + i * sizeof(record), &record,
                sizeof(record));
  }
  return true;
}

// The process whose token a call reads, through a handle with a right to
// query it; null with the error set where the handle gives none, or where
// the call has nowhere to put its answer (`answer_wanted` false).
std::shared_ptr<internal::ProcessObject> TokenProcess(HANDLE process, bool answer_wanted) {
  DWORD error = 0;
  auto object = internal::ResolveProcess(
      process, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, &error);
  if (!object) {
    SetLastError(error);
    return nullptr;
  }
  // Tested after the handle, so a call with both a bad handle and a null output reports the
  // handle's error.
  if (!answer_wanted) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return object;
}

}  // namespace

bool OpenProcessToken(HANDLE process, ACCESS_MASK access, HANDLE* token) {
  const auto object = TokenProcess(process, token != nullptr);
  if (!object) return false;
  std::shared_ptr<TokenState> state;
  // Handles to the current process share the cached state, so a privilege adjusted through one is
  // seen by later opens. For another process each call builds a fresh state, and adjustments stay
  // within that one.
  if (object->IsCurrent()) {
    state = ProcessToken();
  } else {
    uint32_t uid = 0;
    std::vector<uint32_t> gids;
    // IsAlive comes first because a pid can be reused after its process ends, and the status would
    // then describe a different one.
    if (!object->IsAlive() || !LinuxCredentials(object->pid(), &uid, &gids)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    TokenGlobals& globals = Globals();
    std::optional<TokenAttributesOverride> attributes;
    {
      // The override is copied and the lock released before BuildToken runs, so other threads do
      // not wait while the token is built.
      std::lock_guard<std::mutex> hold(globals.lock);
      attributes = globals.attributes_override;
    }
    // A known start time spares BuildToken from reading the process's stat.
    state = BuildToken(object->pid(), uid, IdentityOfLinuxCredentials(uid, gids), attributes,
                       object->start_time());
    state->gids = gids;
  }
  *token = InsertHandle(std::make_shared<TokenObject>(state, MapTokenAccess(access), TokenPrimary));
  return true;
}

// Gives the values a token for these credentials would report without building one. It uses the
// same helpers as BuildToken, so the two agree.
LinuxTokenFacts TokenFactsOfLinuxCredentials(uint32_t uid, const std::vector<uint32_t>& gids) {
  const bool administrator = IdentityOfLinuxCredentials(uid, gids).IsAdministrator();
  LinuxTokenFacts facts;
  facts.integrity_level = IntegrityOf(administrator);
  facts.elevated = administrator ? 1 : 0;
  facts.elevation_type = ElevationTypeOf(administrator);
  facts.session_id = SessionOfUid(uid);
  // Tokens with the same uid share a logon id: uid 1000 gives 0x10000 + 1000 = 66536, while uid 0
  // gives 0x3E7.
  facts.logon_id = LogonIdOfUid(uid);
  return facts;
}

bool ReadLinuxCredentials(DWORD pid, uint32_t* uid, std::vector<uint32_t>* gids) {
  return LinuxCredentials(pid, uid, gids);
}

bool GetProcessTokenLogon(HANDLE process, LUID* logon_id, DWORD* session) {
  const auto object = TokenProcess(process, logon_id != nullptr && session != nullptr);
  if (!object) return false;
  if (object->IsCurrent()) {
    // uid and session are read without the state's lock, because nothing changes them once the
    // token is built.
    const std::shared_ptr<TokenState> state = ProcessToken();
    *logon_id = LogonIdOfUid(state->uid);
    *session = state->session;
    return true;
  }
  uint32_t uid = 0;
  // The logon and the session both follow from the uid, so no groups are looked up and no identity
  // is built for another process.
  if (!object->IsAlive() || !EffectiveUid(*object, &uid)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  *logon_id = LogonIdOfUid(uid);
  *session = SessionOfUid(uid);
  return true;
}

bool CreateLinuxUserToken(uint32_t uid, const std::vector<uint32_t>& gids, DWORD session,
                          HANDLE* token) {
  // The first gid stands for the primary group, so an empty list cannot describe a user.
  if (token == nullptr || gids.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::optional<TokenAttributesOverride> attributes;
  {
    TokenGlobals& globals = Globals();
    std::lock_guard<std::mutex> hold(globals.lock);
    attributes = globals.attributes_override;
  }
  // The logon's token belongs to no process yet: its unique-process
  // attribute names this one, which holds it.
  auto state =
      BuildToken(GetCurrentProcessId(), uid, IdentityOfLinuxCredentials(uid, gids), attributes);
  state->gids = gids;
  // Replaces the session that BuildToken derived from the uid. The state is not yet shared here,
  // so no lock is needed.
  state->session = session;
  *token = InsertHandle(std::make_shared<TokenObject>(state, TOKEN_ALL_ACCESS, TokenPrimary));
  return true;
}

// Asks for no access right on the handle, unlike GetTokenInformation, which needs TOKEN_QUERY. It
// works for primary and impersonation tokens alike.
bool GetTokenLinuxCredentials(HANDLE token, uint32_t* uid, std::vector<uint32_t>* gids) {
  auto object = ReferenceHandle<TokenObject>(token);
  if (!object || uid == nullptr || gids == nullptr) {
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return false;
  }
  TokenState& state = *object->state();
  std::lock_guard<std::mutex> hold(state.lock);
  *uid = state.uid;
  *gids = state.gids;
  return true;
}

bool OpenThreadToken(HANDLE thread, ACCESS_MASK access, bool /*open_as_self*/, HANDLE* token) {
  DWORD error = 0;
  auto object = internal::ResolveThread(
      thread, 0, THREAD_QUERY_INFORMATION | THREAD_QUERY_LIMITED_INFORMATION, &error);
  if (!object) {
    SetLastError(error);
    return false;
  }
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::shared_ptr<TokenState> state;
  {
    TokenGlobals& globals = Globals();
    std::lock_guard<std::mutex> hold(globals.lock);
    auto it = globals.impersonation.find(object->tid());
    // The handle shares the thread's impersonation state. Adjusting privileges through it changes
    // what the thread impersonates, and the state outlives RevertToSelf while the handle is open.
    if (it != globals.impersonation.end()) state = it->second;
  }
  // A thread that is not impersonating has no token of its own. Windows programs commonly take
  // this error as the cue to open the process token instead.
  if (!state) {
    SetLastError(ERROR_NO_TOKEN);
    return false;
  }
  *token = InsertHandle(
      std::make_shared<TokenObject>(state, MapTokenAccess(access), TokenImpersonation));
  return true;
}

bool LookupPrivilegeValueW(const char16_t* system_name, const char16_t* name, LUID* luid) {
  // Null and an empty name both mean the local system; no other system can be asked.
  if (system_name != nullptr && system_name[0] != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  if (name == nullptr || luid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const PrivilegeName* privilege = FindPrivilege(WStringView(name));
  if (privilege == nullptr) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return false;
  }
  luid->LowPart = privilege->luid;
  luid->HighPart = 0;
  return true;
}

bool LookupPrivilegeNameW(const char16_t* system_name, const LUID* luid, char16_t* name,
                          DWORD* chars) {
  if (system_name != nullptr && system_name[0] != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  if (luid == nullptr || chars == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The table's luids fit in the low part, so a nonzero high part cannot match a privilege.
  const PrivilegeName* privilege = luid->HighPart == 0 ? FindPrivilege(luid->LowPart) : nullptr;
  if (privilege == nullptr) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return false;
  }
  const WStringView text(privilege->name);
  // On input *chars is the buffer's capacity, terminator included; on success it becomes the
  // length without it. "SeTcbPrivilege" has 14 characters, so a capacity of 14 is too small and 15
  // is enough.
  if (name == nullptr || *chars <= text.size()) {
    *chars = static_cast<DWORD>(text.size());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(name, text.data(), text.size() * 2);
  name[text.size()] = 0;
  *chars = static_cast<DWORD>(text.size());
  return true;
}

bool AdjustTokenPrivileges(HANDLE token, bool disable_all, const TOKEN_PRIVILEGES* new_state,
                           DWORD buffer_length, TOKEN_PRIVILEGES* previous, DWORD* return_length) {
  auto object = ResolveToken(token, TOKEN_ADJUST_PRIVILEGES);
  if (!object) return false;
  if (!disable_all && new_state == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  TokenState& state = *object->state();
  std::lock_guard<std::mutex> hold(state.lock);
  // The entries that would change, and the previous state of each.
  std::vector<LUID_AND_ATTRIBUTES> changes;
  // Works in two passes: the changes and the old attributes are collected first and applied only
  // after the previous state has been delivered. A buffer that is too small therefore fails the
  // call with the token unchanged.
  std::vector<LUID_AND_ATTRIBUTES> before;
  bool all_assigned = true;
  if (disable_all) {
    for (const auto& [luid, attributes] : state.privileges) {
      // Privileges that are already off are left out, so the previous state lists just those that
      // this call switches off.
      if (attributes & SE_PRIVILEGE_ENABLED) {
        changes.push_back({{luid, 0}, 0});
        before.push_back({{luid, 0}, attributes});
      }
    }
  } else {
    for (DWORD i = 0; i < new_state->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& entry = new_state->Privileges[i];
      auto held = entry.Luid.HighPart == 0 ? state.privileges.find(entry.Luid.LowPart)
                                           : state.privileges.end();
      // A privilege the token does not hold is skipped and the others still take effect. The call
      // succeeds, and the last error tells the caller that something was left out.
      if (held == state.privileges.end()) {
        all_assigned = false;
        continue;
      }
      changes.push_back(entry);
      before.push_back({entry.Luid, held->second});
    }
  }
  if (previous != nullptr) {
    // The size covers at least one entry, as the structure is declared with one. With 12-byte
    // entries, zero or one change needs 4 + 12 = 16 bytes and three need 4 + 36 = 40.
    const DWORD needed = static_cast<DWORD>(sizeof(DWORD) + std::max<size_t>(before.size(), 1) *
                                                                sizeof(LUID_AND_ATTRIBUTES));
    if (return_length != nullptr) *return_length = needed;
    if (buffer_length < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
    previous->PrivilegeCount = static_cast<DWORD>(before.size());
    for (size_t i = 0; i < before.size(); ++i) previous->Privileges[i] = before[i];
  }
  for (const LUID_AND_ATTRIBUTES& change : changes) {
    auto held = state.privileges.find(change.Luid.LowPart);
    // Removal cannot be undone on this token: a later request for the same luid finds nothing held
    // and counts as not assigned.
    if (change.Attributes & SE_PRIVILEGE_REMOVED) {
      state.privileges.erase(held);
    } else if (change.Attributes & SE_PRIVILEGE_ENABLED) {
      // Only the enabled bit changes here and below, so the enabled-by-default flag still shows
      // how the privilege started.
      held->second |= SE_PRIVILEGE_ENABLED;
    } else {
      held->second &= ~SE_PRIVILEGE_ENABLED;
    }
  }
  // The last error is set on success too, and the return value is true in both cases. A caller has
  // to look at the error to learn whether every entry was assigned.
  SetLastError(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return true;
}

bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, void* info, DWORD length,
                         DWORD* return_length) {
  int64_t fault = 0;
  // Lets a configured fault replace the answer, keyed by the decimal number of the class.
  // AnyApiFaults is asked first, so the key string is not built when no faults are set.
  if (AnyApiFaults() && TakeApiFault("GetTokenInformation",
                                     std::to_string(static_cast<uint32_t>(info_class)), &fault)) {
    SetLastError(static_cast<DWORD>(fault));
    return false;
  }
  auto object = ResolveToken(token, TOKEN_QUERY);
  if (!object) return false;
  TokenState& state = *object->state();
  // Held until the answer is written, so the count, size and contents of a list belong to the same
  // moment.
  std::lock_guard<std::mutex> hold(state.lock);
  auto dword = [&](DWORD value) {
    std::vector<uint8_t> bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return Deliver(bytes, info, length, return_length);
  };
  switch (info_class) {
    case TokenUser:
      // The user is passed as a list of one without a count, which gives a single record followed
      // by its SID.
      return DeliverSidRecords({{state.user, 0}}, false, info, length, return_length);
    case TokenGroups:
      return DeliverSidRecords(state.groups, true, info, length, return_length);
    case TokenIntegrityLevel:
      return DeliverSidRecords(
          {{IntegritySid(state.integrity), SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED}}, false,
          info, length, return_length);
    case TokenPrivileges: {
      // Room for one entry is kept even when no privilege is held; the count is then 0 and the
      // entry stays zero.
      std::vector<uint8_t> bytes(sizeof(DWORD) + std::max<size_t>(state.privileges.size(), 1) *
                                                     sizeof(LUID_AND_ATTRIBUTES),
                                 0);
      const DWORD count = static_cast<DWORD>(state.privileges.size());
      std::memcpy(bytes.data(), &count, sizeof(count));
      size_t at = sizeof(DWORD);
      for (const auto& [luid, attributes] : state.privileges) {
        LUID_AND_ATTRIBUTES entry{{luid, 0}, attributes};
        std::memcpy(bytes.data() + at, &entry, sizeof(entry));
        at += sizeof(entry);
      }
      return Deliver(bytes, info, length, return_length);
    }
    case TokenType:
      return dword(object->type());
    case TokenStatistics: {
      TOKEN_STATISTICS statistics{};
      // The address of the state serves as the token's id. Handles that share a state report the
      // same id, and an impersonation copy reports another while both exist.
      const auto id = reinterpret_cast<uintptr_t>(&state);
      statistics.TokenId = {static_cast<DWORD>(id), static_cast<int32_t>(id >> 32)};
      statistics.AuthenticationId = LogonIdOfUid(state.uid);
      statistics.ExpirationTime = INT64_MAX;
      statistics.TokenType = object->type();
      statistics.ImpersonationLevel = object->type() == TokenImpersonation ? 2 : 0;
      statistics.DynamicCharged = 4096;
      statistics.DynamicAvailable = 4096;
      statistics.GroupCount = static_cast<DWORD>(state.groups.size());
      statistics.PrivilegeCount = static_cast<DWORD>(state.privileges.size());
      statistics.ModifiedId = statistics.TokenId;
      std::vector<uint8_t> bytes(sizeof(statistics));
      std::memcpy(bytes.data(), &statistics, sizeof(statistics));
      return Deliver(bytes, info, length, return_length);
    }
    case TokenSessionId:
      return dword(state.session);
    case TokenElevationType:
      return dword(ElevationTypeOf(state.administrator));
    case TokenElevation:
      return dword(state.administrator ? 1 : 0);
    case TokenSecurityAttributes:
      return DeliverSecurityAttributes(state, info, length, return_length);
    case TokenProcessTrustLevel: {
      // The SID follows the record in the caller's buffer. Without a trust level the size is that
      // of the record alone, and the call succeeds with a null pointer in it.
      const size_t size = sizeof(TOKEN_PROCESS_TRUST_LEVEL) + state.trustLevel.size();
      if (return_length != nullptr) *return_length = static_cast<DWORD>(size);
      if (info == nullptr || length < size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
      }
      auto* base = static_cast<uint8_t*>(info);
      TOKEN_PROCESS_TRUST_LEVEL record{nullptr};
      if (!state.trustLevel.empty()) {
        std::memcpy(base + sizeof(record), state.trustLevel.data(), state.trustLevel.size());
        record.TrustLevelSid = base + sizeof(record);
      }
      std::memcpy(base, &record, sizeof(record));
      return true;
    }
  }
  // Reached for classes the switch does not handle; *return_length is left as it was.
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

namespace {

// The calling thread impersonates `copy` until it reverts.
bool ImpersonateCopy(std::shared_ptr<TokenState> copy) {
  const DWORD tid = GetCurrentThreadId();
  // Registers the cleanup before the entry exists. RevertToSelf leaves this id set, which is
  // harmless: the erase at the thread's end then finds nothing.
  t_cleanup.tid = tid;
  TokenGlobals& globals = Globals();
  std::lock_guard<std::mutex> hold(globals.lock);
  // A second impersonation replaces the first instead of stacking on it, so one RevertToSelf ends
  // both.
  globals.impersonation[tid] = std::move(copy);
  return true;
}

}  // namespace

bool ImpersonateLoggedOnUser(HANDLE token) {
  auto object = ResolveToken(token, TOKEN_QUERY);
  if (!object) return false;
  // Besides TOKEN_QUERY, either of these two rights is enough.
  if ((object->access() & (TOKEN_DUPLICATE | TOKEN_IMPERSONATE)) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // The thread gets a copy, so later privilege changes through the handle do not reach it. Copy
  // has released the state's lock by the time ImpersonateCopy takes the globals' lock.
  return ImpersonateCopy(object->state()->Copy());
}

bool ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level) {
  if (level > SecurityDelegation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // With a copy of the process token, the thread can enable a privilege for itself without
  // changing it for the whole process.
  return ImpersonateCopy(ProcessToken()->Copy());
}

bool RevertToSelf() {
  TokenGlobals& globals = Globals();
  std::lock_guard<std::mutex> hold(globals.lock);
  // Erasing a missing entry does nothing, so a thread that is not impersonating may call this too.
  globals.impersonation.erase(GetCurrentThreadId());
  return true;
}

void ResetProcessTokenForTesting() {
  TokenGlobals& globals = Globals();
  std::lock_guard<std::mutex> hold(globals.lock);
  // The next ProcessToken call builds a new state; handles already open keep the old one.
  globals.process_token.reset();
}

void SetTokenAttributesForTesting(std::optional<TokenAttributesOverride> attributes) {
  TokenGlobals& globals = Globals();
  std::lock_guard<std::mutex> hold(globals.lock);
  globals.attributes_override = std::move(attributes);
  // The cached token was built with the previous attributes, so it is dropped and the next use
  // picks up the new ones.
  globals.process_token.reset();
}

}  // namespace winemu
