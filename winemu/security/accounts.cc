#include "winemu/security/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "winemu/security/process_identity.h"
#include "winemu/security/tokens.h"
#include "winemu/system/info/computer_name.h"

namespace winemu {
namespace {

std::atomic<uint64_t> g_lookup_calls{0};

struct WellKnown {
  const char* sid;
  const char16_t* name;
  const char16_t* domain;
  SID_NAME_USE use;
};

constexpr WellKnown kWellKnown[] = {
    {"S-1-0-0", u"NULL SID", u"", SidTypeWellKnownGroup},
    {"S-1-1-0", u"Everyone", u"", SidTypeWellKnownGroup},
    {"S-1-2-0", u"LOCAL", u"", SidTypeWellKnownGroup},
    {"S-1-3-0", u"CREATOR OWNER", u"", SidTypeWellKnownGroup},
    {"S-1-3-1", u"CREATOR GROUP", u"", SidTypeWellKnownGroup},
    {"S-1-5-11", u"Authenticated Users", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-18", u"SYSTEM", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-19", u"LOCAL SERVICE", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-20", u"NETWORK SERVICE", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-32-544", u"Administrators", u"BUILTIN", SidTypeAlias},
    {"S-1-5-32-545", u"Users", u"BUILTIN", SidTypeAlias},
    {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", u"TrustedInstaller",
     u"NT SERVICE", SidTypeWellKnownGroup},
    {"S-1-16-4096", u"Low Mandatory Level", u"Mandatory Label", SidTypeLabel},
    {"S-1-16-8192", u"Medium Mandatory Level", u"Mandatory Label", SidTypeLabel},
    {"S-1-16-12288", u"High Mandatory Level", u"Mandatory Label", SidTypeLabel},
    {"S-1-16-16384", u"System Mandatory Level", u"Mandatory Label", SidTypeLabel},
};

constexpr char16_t kUnixGroupDomain[] = u"Unix Group";

constexpr DWORD kUnixGroupAuthority = 22;
constexpr DWORD kUnixGroupRid = 2;

// The domain of local accounts: the NetBIOS computer name.
WString GetComputerName() {
  char16_t name[64] = {};
  DWORD size = 64;
  if (GetComputerNameExW(ComputerNameNetBIOS, name, &size) && size > 0) return WString(name, size);
  return u"TARNVIK-HOST";
}

const SID* AsSid(const void* sid) { return static_cast<const SID*>(sid); }

uint64_t AuthorityOf(const SID* s) {
  uint64_t v = 0;
  for (uint8_t b : s->IdentifierAuthority.Value) v = (v << 8) | b;
  return v;
}

DWORD SubAt(const SID* s, size_t i) {
  DWORD v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(s) + 8 + 4 * i, 4);
  return v;
}

std::vector<DWORD> SubsOf(const SID* s) {
  std::vector<DWORD> subs;
  for (size_t i = 0; i < s->SubAuthorityCount; ++i) subs.push_back(SubAt(s, i));
  return subs;
}

char16_t FoldCase(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool EqualsNoCase(WStringView a, WStringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

std::optional<std::string> UserName(uint32_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(pw.pw_name);
}

std::optional<std::string> GroupName(uint32_t gid) {
  struct group gr;
  struct group* found = nullptr;
  std::vector<char> buffer(65536);
  if (getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(gr.gr_name);
}

std::optional<uint32_t> UidOfName(const std::string& name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return pw.pw_uid;
}

std::optional<uint32_t> GidOfName(const std::string& name) {
  struct group gr;
  struct group* found = nullptr;
  std::vector<char> buffer(65536);
  if (getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return gr.gr_gid;
}

struct Account {
  WString name;
  WString domain;
  SID_NAME_USE use;
};

// The name of a SID, or nothing when it has none.
std::optional<Account> NameOfSid(const void* sid) {
  std::string text;
  if (!ConvertSidToStringSidA(sid, &text)) return std::nullopt;
  for (const WellKnown& w : kWellKnown) {
    if (text == w.sid) return Account{w.name, w.domain, w.use};
  }
  const SID* s = AsSid(sid);
  const std::vector<DWORD> subs = SubsOf(s);
  const uint64_t authority = AuthorityOf(s);
  const std::vector<uint8_t> bytes(static_cast<const uint8_t*>(sid),
                                   static_cast<const uint8_t*>(sid) + GetLengthSid(sid));
  uint32_t uid = 0;
  if (subs.size() == 5 && LinuxUidForSid(bytes, &uid) && uid != 0) {
    if (auto name = UserName(uid))
      return Account{Utf8ToUtf16(*name), GetComputerName(), SidTypeUser};
    return std::nullopt;
  }
  if (authority == kUnixGroupAuthority && subs.size() == 2 && subs[0] == kUnixGroupRid) {
    if (auto name = GroupName(subs[1])) {
      return Account{Utf8ToUtf16(*name), kUnixGroupDomain, SidTypeGroup};
    }
  }
  return std::nullopt;
}

// Fills a caller's buffer of `chars` characters (terminator included).
bool Fits(const char16_t* buffer, const DWORD* chars, size_t length) {
  return buffer != nullptr && chars != nullptr && *chars > length;
}

void CopyOut(char16_t* buffer, DWORD* chars, const WString& text) {
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = u'\0';
  *chars = static_cast<DWORD>(text.size());
}

bool IsLocalSystem(const char16_t* system_name) {
  return system_name == nullptr || system_name[0] == u'\0';
}

std::vector<uint8_t> SidOfText(const char* text) {
  std::vector<uint8_t> sid;
  SidFromString(text, &sid);
  return sid;
}

}  // namespace

bool ConvertSidToStringSidA(const void* sid, std::string* text) {
  if (!IsValidSid(sid) || text == nullptr) {
    SetLastError(ERROR_INVALID_SID);
    return false;
  }
  const SID* s = AsSid(sid);
  const uint64_t authority = AuthorityOf(s);
  char part[32];
  std::string out = "S-1-";
  if (authority >= (uint64_t{1} << 32)) {
    std::snprintf(part, sizeof(part), "0x%012llX", static_cast<unsigned long long>(authority));
  } else {
    std::snprintf(part, sizeof(part), "%llu", static_cast<unsigned long long>(authority));
  }
  out += part;
  for (size_t i = 0; i < s->SubAuthorityCount; ++i) {
    std::snprintf(part, sizeof(part), "-%u", static_cast<unsigned>(SubAt(s, i)));
    out += part;
  }
  *text = out;
  return true;
}

bool ConvertSidToStringSidW(const void* sid, WString* text) {
  std::string narrow;
  if (text == nullptr || !ConvertSidToStringSidA(sid, &narrow)) {
    SetLastError(ERROR_INVALID_SID);
    return false;
  }
  *text = Utf8ToUtf16(narrow);
  return true;
}

bool LookupAccountSidW(const char16_t* system_name, const void* sid, char16_t* name,
                       DWORD* name_chars, char16_t* domain, DWORD* domain_chars,
                       SID_NAME_USE* use) {
  g_lookup_calls.fetch_add(1, std::memory_order_relaxed);
  if (!IsLocalSystem(system_name) || name_chars == nullptr || domain_chars == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return false;
  }
  const std::optional<Account> account = NameOfSid(sid);
  if (!account) {
    SetLastError(ERROR_NONE_MAPPED);
    return false;
  }
  if (!Fits(name, name_chars, account->name.size()) ||
      !Fits(domain, domain_chars, account->domain.size())) {
    *name_chars = static_cast<DWORD>(account->name.size() + 1);
    *domain_chars = static_cast<DWORD>(account->domain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  CopyOut(name, name_chars, account->name);
  CopyOut(domain, domain_chars, account->domain);
  if (use) *use = account->use;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool LookupAccountNameW(const char16_t* system_name, const char16_t* account_name, void* sid,
                        DWORD* sid_size, char16_t* domain, DWORD* domain_chars, SID_NAME_USE* use) {
  g_lookup_calls.fetch_add(1, std::memory_order_relaxed);
  if (!IsLocalSystem(system_name) || account_name == nullptr || sid_size == nullptr ||
      domain_chars == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const WStringView full(account_name);
  const size_t slash = full.find(u'\\');
  const bool has_domain = slash != WStringView::npos;
  const WStringView want_domain = has_domain ? full.substr(0, slash) : WStringView();
  const WStringView want_name = has_domain ? full.substr(slash + 1) : full;
  if (want_name.empty()) {
    SetLastError(ERROR_NONE_MAPPED);
    return false;
  }
  std::vector<uint8_t> found;
  for (const WellKnown& w : kWellKnown) {
    if (EqualsNoCase(want_name, w.name) && (!has_domain || EqualsNoCase(want_domain, w.domain))) {
      found = SidOfText(w.sid);
      break;
    }
  }
  const std::string narrow_name = Utf16ToUtf8(want_name);
  // Windows account names are case-insensitive; Linux ones are mostly
  // lower case.
  std::string lower_name = narrow_name;
  for (auto& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (found.empty() &&
      (!has_domain || EqualsNoCase(want_domain, GetComputerName()) || want_domain == u".")) {
    auto uid = UidOfName(narrow_name);
    if (!uid) uid = UidOfName(lower_name);
    if (uid) found = SidForUserUid(*uid);
  }
  if (found.empty() && (!has_domain || EqualsNoCase(want_domain, kUnixGroupDomain))) {
    auto gid = GidOfName(narrow_name);
    if (!gid) gid = GidOfName(lower_name);
    if (gid) found = SidForGid(*gid);
  }
  std::optional<Account> account;
  if (!found.empty()) account = NameOfSid(found.data());
  if (!account) {
    SetLastError(ERROR_NONE_MAPPED);
    return false;
  }
  if (sid == nullptr || *sid_size < found.size() ||
      !Fits(domain, domain_chars, account->domain.size())) {
    *sid_size = static_cast<DWORD>(found.size());
    *domain_chars = static_cast<DWORD>(account->domain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(sid, found.data(), found.size());
  *sid_size = static_cast<DWORD>(found.size());
  CopyOut(domain, domain_chars, account->domain);
  if (use) *use = account->use;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool CheckTokenMembership(HANDLE token, const void* sid, int* is_member) {
  if (token != nullptr) {
    SetLastError(ERROR_NO_TOKEN);
    return false;
  }
  if (is_member == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return false;
  }
  const ProcessIdentity identity = CurrentProcessIdentity();
  *is_member = EqualSid(identity.user.data(), sid) ? 1 : 0;
  for (const auto& group : identity.groups) {
    if (EqualSid(group.data(), sid)) *is_member = 1;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

std::vector<uint8_t> SidForUserUid(uint32_t uid) {
  if (uid == 0) return LocalSystemSid();
  return SidForLinuxUid(uid);
}

std::vector<uint8_t> SidForGid(uint32_t gid) {
  if (gid == 0) return AdministratorsSid();
  return MakeSid(SID_IDENTIFIER_AUTHORITY{{0, 0, 0, 0, 0, kUnixGroupAuthority}},
                 {kUnixGroupRid, gid});
}

WString MachineDomainSid() {
  std::vector<uint8_t> user = SidForLinuxUid(1);
  user[1] = 4;  // the domain: the account SID without its relative id
  user.resize(8 + 4 * 4);
  WString text;
  ConvertSidToStringSidW(user.data(), &text);
  return text;
}

WString ComputerName() { return GetComputerName(); }

uint64_t AccountLookupCallCount() { return g_lookup_calls.load(std::memory_order_relaxed); }

}  // namespace winemu
