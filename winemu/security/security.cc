#include "winemu/security/security.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "winemu/base/hex_digit.h"

namespace winemu {
namespace {

// LocalAlloc blocks carry their size in front, so LocalFree can check them.
constexpr uint64_t kLocalMagic = 0x4c4f43414c4d454dull;  // "LOCALMEM"
struct LocalHeader {
  uint64_t magic;
  uint64_t size;
};

DWORD ReadDword(const BYTE* p) {
  DWORD v;
  std::memcpy(&v, p, 4);
  return v;
}
void WriteDword(BYTE* p, DWORD v) { std::memcpy(p, &v, 4); }
WORD ReadWord(const BYTE* p) {
  WORD v;
  std::memcpy(&v, p, 2);
  return v;
}
void WriteWord(BYTE* p, WORD v) { std::memcpy(p, &v, 2); }

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

// Length of a SID inside `limit` bytes, 0 when malformed.
size_t SidLengthWithin(const BYTE* p, size_t limit) {
  if (limit < 8 || p[0] != SID_REVISION || p[1] > SID_MAX_SUB_AUTHORITIES) return 0;
  const size_t length = 8 + 4u * p[1];
  return length <= limit ? length : 0;
}

bool IsAbsolute(const void* descriptor) {
  WORD control = ReadWord(static_cast<const BYTE*>(descriptor) + 2);
  return (control & SE_SELF_RELATIVE) == 0;
}

// Walks the ACEs of a binary ACL; false when they overrun the ACL.
bool AceOffsets(const ACL* acl, std::vector<size_t>* offsets, size_t* used) {
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  const size_t size = acl->AclSize;
  if (size < sizeof(ACL)) return false;
  size_t offset = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (offset + sizeof(ACE_HEADER) > size) return false;
    const WORD ace_size = ReadWord(base + offset + 2);
    if (ace_size < sizeof(ACE_HEADER) || offset + ace_size > size) return false;
    if (offsets) offsets->push_back(offset);
    offset += ace_size;
  }
  if (used) *used = offset;
  return true;
}

bool AddAce(ACL* acl, DWORD revision, BYTE type, DWORD flags, ACCESS_MASK mask, const void* sid) {
  if (acl == nullptr || !IsValidAcl(acl) || !IsValidSid(sid) || (flags & ~0xDFu) != 0 ||
      revision < ACL_REVISION || revision > ACL_REVISION_DS) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  size_t used = 0;
  if (!AceOffsets(acl, nullptr, &used)) return Fail(ERROR_INVALID_ACL);
  const DWORD sid_length = GetLengthSid(sid);
  const size_t ace_size = 8 + sid_length;
  if (used + ace_size > acl->AclSize) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  BYTE* p = reinterpret_cast<BYTE*>(acl) + used;
  p[0] = type;
  p[1] = static_cast<BYTE>(flags);
  WriteWord(p + 2, static_cast<WORD>(ace_size));
  WriteDword(p + 4, mask);
  std::memcpy(p + 8, sid, sid_length);
  acl->AceCount++;
  if (revision > acl->AclRevision) acl->AclRevision = static_cast<BYTE>(revision);
  return true;
}

std::vector<BYTE> SidBytes(const void* sid) {
  const BYTE* p = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(p, p + GetLengthSid(sid));
}

void AppendAcl(std::vector<BYTE>& out, const SecurityAcl& acl) {
  size_t start = out.size();
  out.resize(start + sizeof(ACL));
  for (const auto& ace : acl.aces) {
    size_t at = out.size();
    out.resize(at + 8 + ace.sid.size());
    out[at] = ace.type;
    out[at + 1] = ace.flags;
    WriteWord(&out[at + 2], static_cast<WORD>(8 + ace.sid.size()));
    WriteDword(&out[at + 4], ace.mask);
    std::memcpy(&out[at + 8], ace.sid.data(), ace.sid.size());
  }
  // Pad to a multiple of 4, as the system keeps ACL sizes.
  while ((out.size() - start) % 4) out.push_back(0);
  out[start] = ACL_REVISION;
  out[start + 1] = 0;
  WriteWord(&out[start + 2], static_cast<WORD>(out.size() - start));
  WriteWord(&out[start + 4], static_cast<WORD>(acl.aces.size()));
  WriteWord(&out[start + 6], 0);
}

char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? c - 32 : c; }

bool NameEquals(WStringView a, WStringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

constexpr DWORD kMachineDomain[3] = {3623811015u, 3361044348u, 30300820u};
constexpr DWORD kFirstUserRid = 1000;

}  // namespace

// ---- Allocator ------------------------------------------------------------

HLOCAL LocalAlloc(DWORD flags, size_t bytes) {
  if (bytes > (size_t{1} << 40)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* header = static_cast<LocalHeader*>(std::malloc(sizeof(LocalHeader) + (bytes ? bytes : 1)));
  if (header == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  header->magic = kLocalMagic;
  header->size = bytes;
  void* block = header + 1;
  if (flags & LMEM_ZEROINIT) std::memset(block, 0, bytes);
  return block;
}

HLOCAL LocalFree(HLOCAL block) {
  if (block == nullptr) return nullptr;
  auto* header = static_cast<LocalHeader*>(block) - 1;
  if (header->magic != kLocalMagic) {
    SetLastError(ERROR_INVALID_HANDLE);
    return block;
  }
  header->magic = 0;
  std::free(header);
  return nullptr;
}

// ---- SIDs -------------------------------------------------------------------

bool AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID* sid) {
  if (authority == nullptr || sid == nullptr || count > 8) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  auto* p = static_cast<BYTE*>(LocalAlloc(LPTR, 8 + 4u * count));
  if (p == nullptr) return false;
  p[0] = SID_REVISION;
  p[1] = count;
  std::memcpy(p + 2, authority->Value, 6);
  for (BYTE i = 0; i < count; ++i) WriteDword(p + 8 + 4 * i, subs[i]);
  *sid = p;
  return true;
}

void* FreeSid(PSID sid) {
  LocalFree(sid);
  return nullptr;
}

bool CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID /*domain*/, PSID sid, DWORD* size) {
  if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<BYTE> bytes;
  switch (type) {
    case WinNullSid:
      bytes = MakeSid(SECURITY_NULL_SID_AUTHORITY, {0});
      break;
    case WinWorldSid:
      bytes = EveryoneSid();
      break;
    case WinCreatorOwnerSid:
      bytes = CreatorOwnerSid();
      break;
    case WinCreatorGroupSid:
      bytes = CreatorGroupSid();
      break;
    case WinNetworkSid:
      bytes = MakeSid(SECURITY_NT_AUTHORITY, {2});
      break;
    case WinInteractiveSid:
      bytes = MakeSid(SECURITY_NT_AUTHORITY, {4});
      break;
    case WinServiceSid:
      bytes = MakeSid(SECURITY_NT_AUTHORITY, {6});
      break;
    case WinAnonymousSid:
      bytes = MakeSid(SECURITY_NT_AUTHORITY, {7});
      break;
    case WinAuthenticatedUserSid:
      bytes = AuthenticatedUsersSid();
      break;
    case WinLocalSystemSid:
      bytes = LocalSystemSid();
      break;
    case WinLocalServiceSid:
      bytes = MakeSid(SECURITY_NT_AUTHORITY, {19});
      break;
    case WinNetworkServiceSid:
      bytes = MakeSid(SECURITY_NT_AUTHORITY, {20});
      break;
    case WinBuiltinDomainSid:
      bytes = MakeSid(SECURITY_NT_AUTHORITY, {32});
      break;
    case WinBuiltinAdministratorsSid:
      bytes = AdministratorsSid();
      break;
    case WinBuiltinUsersSid:
      bytes = UsersSid();
      break;
    case WinBuiltinGuestsSid:
      bytes = MakeSid(SECURITY_NT_AUTHORITY, {32, 546});
      break;
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  if (sid == nullptr || *size < bytes.size()) {
    *size = static_cast<DWORD>(bytes.size());
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(sid, bytes.data(), bytes.size());
  *size = static_cast<DWORD>(bytes.size());
  return true;
}

bool IsValidSid(const void* sid) {
  if (sid == nullptr) return false;
  const BYTE* p = static_cast<const BYTE*>(sid);
  return p[0] == SID_REVISION && p[1] <= SID_MAX_SUB_AUTHORITIES;
}

DWORD GetLengthSid(const void* sid) {
  if (!IsValidSid(sid)) return 0;
  return 8 + 4u * static_cast<const BYTE*>(sid)[1];
}

bool EqualSid(const void* a, const void* b) {
  if (!IsValidSid(a) || !IsValidSid(b)) {
    SetLastError(ERROR_INVALID_SID);
    return false;
  }
  const DWORD length = GetLengthSid(a);
  SetLastError(ERROR_SUCCESS);
  return length == GetLengthSid(b) && std::memcmp(a, b, length) == 0;
}

bool CopySid(DWORD size, PSID destination, const void* source) {
  if (!IsValidSid(source) || destination == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD length = GetLengthSid(source);
  if (size < length) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memmove(destination, source, length);
  return true;
}

// ---- ACLs -------------------------------------------------------------------

bool InitializeAcl(ACL* acl, DWORD length, DWORD revision) {
  if (acl == nullptr || length < sizeof(ACL) || length > 0xFFFF || revision < ACL_REVISION ||
      revision > ACL_REVISION_DS) {
    return Fail(length > 0xFFFF
                    ? ERROR_INVALID_PARAMETER
                    : (length < sizeof(ACL) ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER));
  }
  acl->AclRevision = static_cast<BYTE>(revision);
  acl->Sbz1 = 0;
  acl->AclSize = static_cast<WORD>(length & ~3u);
  acl->AceCount = 0;
  acl->Sbz2 = 0;
  return true;
}

bool IsValidAcl(const ACL* acl) {
  if (acl == nullptr || acl->AclRevision < ACL_REVISION || acl->AclRevision > ACL_REVISION_DS) {
    return false;
  }
  return AceOffsets(acl, nullptr, nullptr);
}

bool GetAclInformation(const ACL* acl, void* info, DWORD length, ACL_INFORMATION_CLASS info_class) {
  if (acl == nullptr || info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  size_t used = 0;
  if (!AceOffsets(acl, nullptr, &used)) return Fail(ERROR_INVALID_ACL);
  if (info_class == AclSizeInformation) {
    if (length < sizeof(ACL_SIZE_INFORMATION)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    auto* out = static_cast<ACL_SIZE_INFORMATION*>(info);
    out->AceCount = acl->AceCount;
    out->AclBytesInUse = static_cast<DWORD>(used);
    out->AclBytesFree = static_cast<DWORD>(acl->AclSize - used);
    return true;
  }
  if (info_class == AclRevisionInformation) {
    if (length < sizeof(DWORD)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    *static_cast<DWORD*>(info) = acl->AclRevision;
    return true;
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

bool GetAce(const ACL* acl, DWORD index, void** ace) {
  if (acl == nullptr || ace == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<size_t> offsets;
  if (!AceOffsets(acl, &offsets, nullptr)) return Fail(ERROR_INVALID_ACL);
  if (index >= offsets.size()) return Fail(ERROR_INVALID_PARAMETER);
  *ace = const_cast<BYTE*>(reinterpret_cast<const BYTE*>(acl)) + offsets[index];
  return true;
}

bool DeleteAce(ACL* acl, DWORD index) {
  if (acl == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<size_t> offsets;
  size_t used = 0;
  if (!AceOffsets(acl, &offsets, &used)) return Fail(ERROR_INVALID_ACL);
  if (index >= offsets.size()) return Fail(ERROR_INVALID_PARAMETER);
  BYTE* base = reinterpret_cast<BYTE*>(acl);
  const size_t at = offsets[index];
  const size_t size = ReadWord(base + at + 2);
  std::memmove(base + at, base + at + size, used - at - size);
  std::memset(base + used - size, 0, size);
  acl->AceCount--;
  return true;
}

bool AddAccessAllowedAceEx(ACL* acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
  return AddAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}

bool AddAccessDeniedAceEx(ACL* acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
  return AddAce(acl, revision, ACCESS_DENIED_ACE_TYPE, flags, mask, sid);
}

NTSTATUS RtlAddProcessTrustLabelAce(ACL* acl, DWORD revision, DWORD flags, PSID sid, DWORD type,
                                    ACCESS_MASK mask) {
  if (type != SYSTEM_PROCESS_TRUST_LABEL_ACE_TYPE || !IsValidSid(sid)) {
    return STATUS_INVALID_PARAMETER;
  }
  const BYTE* p = static_cast<const BYTE*>(sid);
  const SID_IDENTIFIER_AUTHORITY& trust = SECURITY_PROCESS_TRUST_AUTHORITY;
  if (p[1] != 2 || std::memcmp(p + 2, trust.Value, 6) != 0) return STATUS_INVALID_PARAMETER;
  const DWORD saved = GetLastError();
  bool ok = AddAce(acl, revision, SYSTEM_PROCESS_TRUST_LABEL_ACE_TYPE, flags, mask, sid);
  const DWORD code = GetLastError();
  SetLastError(saved);
  if (ok) return STATUS_SUCCESS;
  return code == ERROR_ALLOTTED_SPACE_EXCEEDED ? STATUS_ALLOTTED_SPACE_EXCEEDED
                                               : STATUS_INVALID_PARAMETER;
}

// ---- Security descriptors -----------------------------------------------------

bool InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  *sd = SECURITY_DESCRIPTOR{};
  sd->Revision = SECURITY_DESCRIPTOR_REVISION;
  return true;
}

bool IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
  SecurityModel model;
  return ModelFromDescriptor(descriptor, &model);
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor) {
  SecurityModel model;
  if (!ModelFromDescriptor(descriptor, &model)) return 0;
  if (!IsAbsolute(descriptor)) return static_cast<DWORD>(ModelToSelfRelative(model).size());
  // An absolute descriptor counts its parts as the system does.
  return static_cast<DWORD>(ModelToSelfRelative(model).size() -
                            sizeof(SECURITY_DESCRIPTOR_RELATIVE) + sizeof(SECURITY_DESCRIPTOR));
}

bool GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                  SECURITY_DESCRIPTOR_CONTROL* control, DWORD* revision) {
  if (descriptor == nullptr || control == nullptr || revision == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const BYTE* p = static_cast<const BYTE*>(descriptor);
  *revision = p[0];
  *control = ReadWord(p + 2);
  return true;
}

namespace {

// The part pointers of a descriptor of either form; null for an absent part.
struct Parts {
  WORD control = 0;
  const BYTE* owner = nullptr;
  const BYTE* group = nullptr;
  const ACL* sacl = nullptr;
  const ACL* dacl = nullptr;
};

bool GetParts(const void* descriptor, Parts* parts) {
  if (descriptor == nullptr) return false;
  const BYTE* p = static_cast<const BYTE*>(descriptor);
  if (p[0] != SECURITY_DESCRIPTOR_REVISION) return false;
  parts->control = ReadWord(p + 2);
  if (IsAbsolute(descriptor)) {
    const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
    parts->owner = static_cast<const BYTE*>(sd->Owner);
    parts->group = static_cast<const BYTE*>(sd->Group);
    parts->sacl = sd->Sacl;
    parts->dacl = sd->Dacl;
    return true;
  }
  const auto* rel = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(descriptor);
  parts->owner = rel->Owner ? p + rel->Owner : nullptr;
  parts->group = rel->Group ? p + rel->Group : nullptr;
  parts->sacl = rel->Sacl ? reinterpret_cast<const ACL*>(p + rel->Sacl) : nullptr;
  parts->dacl = rel->Dacl ? reinterpret_cast<const ACL*>(p + rel->Dacl) : nullptr;
  return true;
}

}  // namespace

bool GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, ACL** dacl,
                               BOOL* defaulted) {
  Parts parts;
  if (present == nullptr || dacl == nullptr || defaulted == nullptr ||
      !GetParts(descriptor, &parts)) {
    return Fail(ERROR_INVALID_SECURITY_DESCR);
  }
  *present = (parts.control & SE_DACL_PRESENT) != 0;
  *dacl = *present ? const_cast<ACL*>(parts.dacl) : nullptr;
  *defaulted = (parts.control & SE_DACL_DEFAULTED) != 0;
  return true;
}

bool GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, ACL** sacl,
                               BOOL* defaulted) {
  Parts parts;
  if (present == nullptr || sacl == nullptr || defaulted == nullptr ||
      !GetParts(descriptor, &parts)) {
    return Fail(ERROR_INVALID_SECURITY_DESCR);
  }
  *present = (parts.control & SE_SACL_PRESENT) != 0;
  *sacl = *present ? const_cast<ACL*>(parts.sacl) : nullptr;
  *defaulted = (parts.control & SE_SACL_DEFAULTED) != 0;
  return true;
}

bool GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, BOOL* defaulted) {
  Parts parts;
  if (owner == nullptr || defaulted == nullptr || !GetParts(descriptor, &parts)) {
    return Fail(ERROR_INVALID_SECURITY_DESCR);
  }
  *owner = const_cast<BYTE*>(parts.owner);
  *defaulted = (parts.control & SE_OWNER_DEFAULTED) != 0;
  return true;
}

bool GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID* group, BOOL* defaulted) {
  Parts parts;
  if (group == nullptr || defaulted == nullptr || !GetParts(descriptor, &parts)) {
    return Fail(ERROR_INVALID_SECURITY_DESCR);
  }
  *group = const_cast<BYTE*>(parts.group);
  *defaulted = (parts.control & SE_GROUP_DEFAULTED) != 0;
  return true;
}

bool SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, ACL* dacl,
                               BOOL defaulted) {
  if (descriptor == nullptr || !IsAbsolute(descriptor)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (present) sd->Control |= SE_DACL_PRESENT;
  if (present && defaulted) sd->Control |= SE_DACL_DEFAULTED;
  sd->Dacl = present ? dacl : nullptr;
  return true;
}

bool SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, ACL* sacl,
                               BOOL defaulted) {
  if (descriptor == nullptr || !IsAbsolute(descriptor)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  sd->Control &= static_cast<WORD>(~(SE_SACL_PRESENT | SE_SACL_DEFAULTED));
  if (present) sd->Control |= SE_SACL_PRESENT;
  if (present && defaulted) sd->Control |= SE_SACL_DEFAULTED;
  sd->Sacl = present ? sacl : nullptr;
  return true;
}

bool SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted) {
  if (descriptor == nullptr || !IsAbsolute(descriptor)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  sd->Owner = owner;
  sd->Control &= static_cast<WORD>(~SE_OWNER_DEFAULTED);
  if (defaulted) sd->Control |= SE_OWNER_DEFAULTED;
  return true;
}

// ---- SetEntriesInAclW ---------------------------------------------------------

DWORD SetEntriesInAclW(DWORD count, const EXPLICIT_ACCESS_W* entries, const ACL* old_acl,
                       ACL** new_acl) {
  if (new_acl == nullptr || (count > 0 && entries == nullptr)) return ERROR_INVALID_PARAMETER;
  SecurityAcl old_model;
  if (old_acl != nullptr && !AclToModel(old_acl, &old_model)) return ERROR_INVALID_ACL;
  std::vector<SecurityAce> denies, allows, inherited;
  for (const auto& ace : old_model.aces) {
    if (ace.flags & INHERITED_ACE) {
      inherited.push_back(ace);
    } else if (ace.type == ACCESS_DENIED_ACE_TYPE) {
      denies.push_back(ace);
    } else {
      allows.push_back(ace);
    }
  }
  for (DWORD i = 0; i < count; ++i) {
    const EXPLICIT_ACCESS_W& e = entries[i];
    std::vector<BYTE> sid;
    if (e.Trustee.TrusteeForm == TRUSTEE_IS_SID) {
      if (!IsValidSid(e.Trustee.ptstrName)) return ERROR_INVALID_SID;
      sid = SidBytes(e.Trustee.ptstrName);
    } else if (e.Trustee.TrusteeForm == TRUSTEE_IS_NAME) {
      if (e.Trustee.ptstrName == nullptr) return ERROR_INVALID_PARAMETER;
      if (!SidFromAccountName(static_cast<const char16_t*>(e.Trustee.ptstrName), &sid)) {
        return ERROR_NONE_MAPPED;
      }
    } else {
      return ERROR_INVALID_PARAMETER;
    }
    const BYTE flags = static_cast<BYTE>(e.grfInheritance & VALID_INHERIT_FLAGS & ~INHERITED_ACE);
    auto drop_trustee = [&](std::vector<SecurityAce>& list) {
      std::erase_if(list, [&](const SecurityAce& a) { return a.sid == sid; });
    };
    switch (e.grfAccessMode) {
      case NOT_USED_ACCESS:
        break;
      case GRANT_ACCESS: {
        for (auto& d : denies) {
          if (d.sid == sid) d.mask &= ~e.grfAccessPermissions;
        }
        std::erase_if(denies, [](const SecurityAce& a) { return a.mask == 0; });
        bool merged = false;
        for (auto& a : allows) {
          if (a.sid == sid && a.flags == flags && a.type == ACCESS_ALLOWED_ACE_TYPE) {
            a.mask |= e.grfAccessPermissions;
            merged = true;
            break;
          }
        }
        if (!merged)
          allows.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
        break;
      }
      case SET_ACCESS:
        drop_trustee(denies);
        drop_trustee(allows);
        allows.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
        break;
      case DENY_ACCESS:
        denies.push_back({ACCESS_DENIED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
        break;
      case REVOKE_ACCESS:
        drop_trustee(denies);
        drop_trustee(allows);
        break;
      default:
        return ERROR_INVALID_PARAMETER;
    }
  }
  SecurityAcl result;
  result.present = true;
  for (auto* list : {&denies, &allows, &inherited}) {
    result.aces.insert(result.aces.end(), list->begin(), list->end());
  }
  ACL* out = AclModelToLocal(result);
  if (out == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  *new_acl = out;
  return ERROR_SUCCESS;
}

// ---- The C++ form -------------------------------------------------------------

bool AclToModel(const ACL* acl, SecurityAcl* model) {
  *model = SecurityAcl{};
  model->present = true;
  if (acl == nullptr) {
    model->null_acl = true;
    return true;
  }
  std::vector<size_t> offsets;
  if (acl->AclRevision < ACL_REVISION || acl->AclRevision > ACL_REVISION_DS ||
      !AceOffsets(acl, &offsets, nullptr)) {
    return false;
  }
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  for (size_t offset : offsets) {
    const BYTE* p = base + offset;
    const WORD size = ReadWord(p + 2);
    if (size < 8) return false;
    SecurityAce ace;
    ace.type = p[0];
    ace.flags = p[1];
    ace.mask = ReadDword(p + 4);
    const size_t sid_length = SidLengthWithin(p + 8, size - 8);
    if (sid_length == 0) return false;
    ace.sid.assign(p + 8, p + 8 + sid_length);
    model->aces.push_back(std::move(ace));
  }
  return true;
}

bool ModelFromDescriptor(const void* descriptor, SecurityModel* model) {
  Parts parts;
  if (!GetParts(descriptor, &parts)) return false;
  SecurityModel out;
  out.control = parts.control & static_cast<WORD>(~SE_SELF_RELATIVE);
  if (parts.owner) {
    if (!IsValidSid(parts.owner)) return false;
    out.owner = SidBytes(parts.owner);
  }
  if (parts.group) {
    if (!IsValidSid(parts.group)) return false;
    out.group = SidBytes(parts.group);
  }
  if (parts.control & SE_DACL_PRESENT) {
    if (!AclToModel(parts.dacl, &out.dacl)) return false;
  }
  if (parts.control & SE_SACL_PRESENT) {
    if (!AclToModel(parts.sacl, &out.sacl)) return false;
  }
  *model = std::move(out);
  return true;
}

std::vector<BYTE> ModelToSelfRelative(const SecurityModel& model) {
  std::vector<BYTE> out(sizeof(SECURITY_DESCRIPTOR_RELATIVE), 0);
  WORD control = model.control & static_cast<WORD>(~(SE_DACL_PRESENT | SE_SACL_PRESENT));
  control |= SE_SELF_RELATIVE;
  DWORD owner = 0, group = 0, sacl = 0, dacl = 0;
  if (model.sacl.present) {
    control |= SE_SACL_PRESENT;
    if (!model.sacl.null_acl) {
      sacl = static_cast<DWORD>(out.size());
      AppendAcl(out, model.sacl);
    }
  }
  if (model.dacl.present) {
    control |= SE_DACL_PRESENT;
    if (!model.dacl.null_acl) {
      dacl = static_cast<DWORD>(out.size());
      AppendAcl(out, model.dacl);
    }
  }
  if (!model.owner.empty()) {
    owner = static_cast<DWORD>(out.size());
    out.insert(out.end(), model.owner.begin(), model.owner.end());
  }
  if (!model.group.empty()) {
    group = static_cast<DWORD>(out.size());
    out.insert(out.end(), model.group.begin(), model.group.end());
  }
  out[0] = SECURITY_DESCRIPTOR_REVISION;
  WriteWord(&out[2], control);
  WriteDword(&out[4], owner);
  WriteDword(&out[8], group);
  WriteDword(&out[12], sacl);
  WriteDword(&out[16], dacl);
  return out;
}

PSECURITY_DESCRIPTOR ModelToLocalDescriptor(const SecurityModel& model, DWORD* size) {
  std::vector<BYTE> bytes = ModelToSelfRelative(model);
  void* block = LocalAlloc(LMEM_FIXED, bytes.size());
  if (block == nullptr) return nullptr;
  std::memcpy(block, bytes.data(), bytes.size());
  if (size) *size = static_cast<DWORD>(bytes.size());
  return block;
}

ACL* AclModelToLocal(const SecurityAcl& acl) {
  std::vector<BYTE> bytes;
  AppendAcl(bytes, acl);
  void* block = LocalAlloc(LMEM_FIXED, bytes.size());
  if (block == nullptr) return nullptr;
  std::memcpy(block, bytes.data(), bytes.size());
  return static_cast<ACL*>(block);
}

std::string SidToString(const void* sid) {
  if (!IsValidSid(sid)) return {};
  const BYTE* p = static_cast<const BYTE*>(sid);
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | p[2 + i];
  std::string out = "S-1-";
  if (authority >= (uint64_t{1} << 32)) {
    char hex[20];
    std::snprintf(hex, sizeof(hex), "0x%012llX", static_cast<unsigned long long>(authority));
    out += hex;
  } else {
    out += std::to_string(authority);
  }
  for (BYTE i = 0; i < p[1]; ++i) out += "-" + std::to_string(ReadDword(p + 8 + 4 * i));
  return out;
}

bool SidFromString(std::string_view text, std::vector<BYTE>* sid) {
  if (text.size() < 5 || (text[0] != 'S' && text[0] != 's') || text.substr(1, 3) != "-1-") {
    return false;
  }
  std::vector<uint64_t> numbers;
  size_t i = 4;
  while (true) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    uint64_t value = 0;
    bool hex = false;
    if (numbers.empty() && text.size() > i + 1 && text[i] == '0' &&
        (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      hex = true;
      i += 2;
    }
    size_t digits = 0;
    while (i < text.size() && text[i] != '-') {
      const char c = text[i];
      const int d = hex ? HexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (d < 0) return false;
      value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
      if (value > (numbers.empty() ? 0xFFFFFFFFFFFFull : 0xFFFFFFFFull)) return false;
      ++i;
      ++digits;
    }
    if (digits == 0) return false;
    numbers.push_back(value);
    if (i == text.size()) break;
    ++i;  // the '-'
  }
  if (numbers.size() - 1 > SID_MAX_SUB_AUTHORITIES) return false;
  std::vector<BYTE> out(8 + 4 * (numbers.size() - 1));
  out[0] = SID_REVISION;
  out[1] = static_cast<BYTE>(numbers.size() - 1);
  for (int b = 0; b < 6; ++b) out[2 + b] = static_cast<BYTE>(numbers[0] >> (8 * (5 - b)));
  for (size_t n = 1; n < numbers.size(); ++n) {
    WriteDword(&out[8 + 4 * (n - 1)], static_cast<DWORD>(numbers[n]));
  }
  *sid = std::move(out);
  return true;
}

std::vector<BYTE> MakeSid(const SID_IDENTIFIER_AUTHORITY& authority,
                          std::initializer_list<DWORD> sub_authorities) {
  std::vector<BYTE> out(8 + 4 * sub_authorities.size());
  out[0] = SID_REVISION;
  out[1] = static_cast<BYTE>(sub_authorities.size());
  std::memcpy(&out[2], authority.Value, 6);
  size_t i = 0;
  for (DWORD s : sub_authorities) WriteDword(&out[8 + 4 * i++], s);
  return out;
}

bool SidFromAccountName(WStringView name, std::vector<BYTE>* sid) {
  struct Entry {
    const char16_t* name;
    const std::vector<BYTE>& (*sid)();
  };
  static const Entry kNames[] = {
      {u"SYSTEM", LocalSystemSid},
      {u"NT AUTHORITY\\SYSTEM", LocalSystemSid},
      {u"LocalSystem", LocalSystemSid},
      {u"Administrators", AdministratorsSid},
      {u"BUILTIN\\Administrators", AdministratorsSid},
      {u"Everyone", EveryoneSid},
      {u"Authenticated Users", AuthenticatedUsersSid},
      {u"NT AUTHORITY\\Authenticated Users", AuthenticatedUsersSid},
      {u"Users", UsersSid},
      {u"BUILTIN\\Users", UsersSid},
      {u"CREATOR OWNER", CreatorOwnerSid},
      {u"CREATOR GROUP", CreatorGroupSid},
      {u"TrustedInstaller", TrustedInstallerSid},
      {u"NT SERVICE\\TrustedInstaller", TrustedInstallerSid},
  };
  for (const auto& entry : kNames) {
    if (NameEquals(name, entry.name)) {
      *sid = entry.sid();
      return true;
    }
  }
  return false;
}

const std::vector<BYTE>& LocalSystemSid() {
  static const std::vector<BYTE> sid = MakeSid(SECURITY_NT_AUTHORITY, {18});
  return sid;
}
const std::vector<BYTE>& AdministratorsSid() {
  static const std::vector<BYTE> sid = MakeSid(SECURITY_NT_AUTHORITY, {32, 544});
  return sid;
}
const std::vector<BYTE>& EveryoneSid() {
  static const std::vector<BYTE> sid = MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0});
  return sid;
}
const std::vector<BYTE>& AuthenticatedUsersSid() {
  static const std::vector<BYTE> sid = MakeSid(SECURITY_NT_AUTHORITY, {11});
  return sid;
}
const std::vector<BYTE>& UsersSid() {
  static const std::vector<BYTE> sid = MakeSid(SECURITY_NT_AUTHORITY, {32, 545});
  return sid;
}
const std::vector<BYTE>& CreatorOwnerSid() {
  static const std::vector<BYTE> sid = MakeSid(SECURITY_CREATOR_SID_AUTHORITY, {0});
  return sid;
}
const std::vector<BYTE>& CreatorGroupSid() {
  static const std::vector<BYTE> sid = MakeSid(SECURITY_CREATOR_SID_AUTHORITY, {1});
  return sid;
}
const std::vector<BYTE>& TrustedInstallerSid() {
  static const std::vector<BYTE> sid = MakeSid(
      SECURITY_NT_AUTHORITY, {80, 956008885, 3418522649u, 1831038044, 1853292631, 2271478464u});
  return sid;
}

std::vector<BYTE> SidForLinuxUid(uint32_t uid) {
  if (uid == 0) return AdministratorsSid();
  return MakeSid(SECURITY_NT_AUTHORITY, {21, kMachineDomain[0], kMachineDomain[1],
                                         kMachineDomain[2], kFirstUserRid + uid});
}

bool LinuxUidForSid(const std::vector<BYTE>& sid, uint32_t* uid) {
  if (sid == LocalSystemSid() || sid == AdministratorsSid()) {
    *uid = 0;
    return true;
  }
  if (sid.size() == 8 + 4 * 5 && sid[1] == 5) {
    std::vector<BYTE> prefix = MakeSid(
        SECURITY_NT_AUTHORITY, {21, kMachineDomain[0], kMachineDomain[1], kMachineDomain[2], 0});
    if (std::memcmp(sid.data(), prefix.data(), 8 + 16) == 0) {
      DWORD rid = ReadDword(&sid[8 + 16]);
      if (rid >= kFirstUserRid) {
        *uid = rid - kFirstUserRid;
        return true;
      }
    }
  }
  return false;
}

}  // namespace winemu
