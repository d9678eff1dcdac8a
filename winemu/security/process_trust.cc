#include "winemu/security/process_trust.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace winemu {
namespace {

struct TrustState {
  std::mutex lock;
  DWORD silo_id = 0;
};

TrustState& State() {
  static TrustState* state = new TrustState;
  return *state;
}

std::atomic<bool> g_access_check{false};

bool IsTrustSid(const std::vector<BYTE>& sid, DWORD* type, DWORD* level) {
  if (sid.size() != 16 || sid[1] != 2 ||
      std::memcmp(&sid[2], SECURITY_PROCESS_TRUST_AUTHORITY.Value, 6) != 0) {
    return false;
  }
  std::memcpy(type, &sid[8], 4);
  std::memcpy(level, &sid[12], 4);
  return true;
}

}  // namespace

std::vector<BYTE> TrustSidForProtection(BYTE protection) {
  const BYTE type = protection & 7;
  const BYTE signer = protection >> 4;
  if (type == PsProtectedTypeNone) return {};
  const DWORD type_rid = type == PsProtectedTypeProtectedLight
                             ? SECURITY_PROCESS_PROTECTION_TYPE_LITE_RID
                             : SECURITY_PROCESS_PROTECTION_TYPE_FULL_RID;
  DWORD level_rid;
  switch (signer) {
    case PsProtectedSignerAntimalware:
      level_rid = SECURITY_PROCESS_PROTECTION_LEVEL_ANTIMALWARE_RID;
      break;
    case PsProtectedSignerLsa:
      level_rid = 4096 - 1024;
      break;  // 3072
    case PsProtectedSignerWindows:
      level_rid = SECURITY_PROCESS_PROTECTION_LEVEL_WINDOWS_RID;
      break;
    case PsProtectedSignerWinTcb:
      level_rid = SECURITY_PROCESS_PROTECTION_LEVEL_WINTCB_RID;
      break;
    case PsProtectedSignerAuthenticode:
      level_rid = 1024;
      break;
    case PsProtectedSignerCodeGen:
      level_rid = SECURITY_PROCESS_PROTECTION_LEVEL_APP_RID;
      break;
    default:
      level_rid = SECURITY_PROCESS_PROTECTION_LEVEL_NONE_RID;
      break;
  }
  return MakeSid(SECURITY_PROCESS_TRUST_AUTHORITY, {type_rid, level_rid});
}

bool TrustDominates(const std::vector<BYTE>& holder, const std::vector<BYTE>& label) {
  DWORD label_type, label_level;
  if (!IsTrustSid(label, &label_type, &label_level)) return true;  // not a trust label
  if (label_type == 0 && label_level == 0) return true;
  DWORD type, level;
  if (!IsTrustSid(holder, &type, &level)) return false;
  return type >= label_type && level >= label_level;
}

void SetAccessCheckEnabled(bool enabled) { g_access_check.store(enabled); }
bool IsAccessCheckEnabled() { return g_access_check.load(std::memory_order_relaxed); }

ScopedAccessCheck::ScopedAccessCheck(bool enabled) : previous_(g_access_check.exchange(enabled)) {}
ScopedAccessCheck::~ScopedAccessCheck() { g_access_check.store(previous_); }

GENERIC_MAPPING GenericMappingFor(SE_OBJECT_TYPE type) {
  switch (type) {
    case SE_FILE_OBJECT:
      return {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    case SE_REGISTRY_KEY:
    case SE_REGISTRY_WOW64_32KEY:
    case SE_REGISTRY_WOW64_64KEY:
      return {0x20019, 0x20006, 0x20019, 0xF003F};
    case SE_SERVICE:
      return {0x2008D, 0x20002, 0x20170, 0xF01FF};
    default:
      return {0x20008 | 0x1, 0x200E0, 0x20000, 0x1F0FFF};
  }
}

ACCESS_MASK MapGenericMask(ACCESS_MASK mask, const GENERIC_MAPPING& m) {
  ACCESS_MASK out = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (mask & GENERIC_READ) out |= m.GenericRead;
  if (mask & GENERIC_WRITE) out |= m.GenericWrite;
  if (mask & GENERIC_EXECUTE) out |= m.GenericExecute;
  if (mask & GENERIC_ALL) out |= m.GenericAll;
  return out;
}

DWORD CheckAccess(const SecurityModel& model, const ProcessIdentity& identity, ACCESS_MASK desired,
                  SE_OBJECT_TYPE type, ACCESS_MASK* granted_out) {
  const GENERIC_MAPPING mapping = GenericMappingFor(type);
  const bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
  const ACCESS_MASK wanted = MapGenericMask(desired & ~MAXIMUM_ALLOWED, mapping);
  const ACCESS_MASK everything = mapping.GenericAll | ACCESS_SYSTEM_SECURITY;

  ACCESS_MASK granted = 0;
  if (wanted & ACCESS_SYSTEM_SECURITY) {
    if (!identity.IsAdministrator()) return ERROR_ACCESS_DENIED;  // SeSecurityPrivilege
    granted |= ACCESS_SYSTEM_SECURITY;
  }
  if (!model.dacl.present || model.dacl.null_acl) {
    granted |= mapping.GenericAll;
  } else {
    ACCESS_MASK denied = 0;
    if (!model.owner.empty() && identity.Contains(model.owner)) granted |= READ_CONTROL | WRITE_DAC;
    for (const auto& ace : model.dacl.aces) {
      if (ace.flags & INHERIT_ONLY_ACE) continue;
      if (!identity.Contains(ace.sid)) continue;
      const ACCESS_MASK mask = MapGenericMask(ace.mask, mapping);
      if (ace.type == ACCESS_ALLOWED_ACE_TYPE) {
        granted |= mask & ~denied;
      } else if (ace.type == ACCESS_DENIED_ACE_TYPE) {
        denied |= mask & ~granted;
      }
    }
  }
  // Trust labels bound every holder that does not dominate them.
  if (model.sacl.present) {
    const std::vector<BYTE> trust = TrustSidForProtection(identity.protection);
    for (const auto& ace : model.sacl.aces) {
      if (ace.type != SYSTEM_PROCESS_TRUST_LABEL_ACE_TYPE || (ace.flags & INHERIT_ONLY_ACE))
        continue;
      if (!TrustDominates(trust, ace.sid)) {
        granted &= MapGenericMask(ace.mask, mapping) | ACCESS_SYSTEM_SECURITY;
      }
    }
  }
  granted &= everything;
  if ((wanted & ~granted) != 0 || (maximum && granted == 0)) return ERROR_ACCESS_DENIED;
  *granted_out = maximum ? granted : wanted;
  return ERROR_SUCCESS;
}

NTSTATUS NtQueryInformationJobObject(HANDLE job, uint32_t info_class, void* info, DWORD length,
                                     DWORD* returned) {
  if (job != nullptr) return STATUS_INVALID_HANDLE;
  if (info_class != JobObjectSiloBasicInformation) return STATUS_INVALID_INFO_CLASS;
  if (info == nullptr || length < sizeof(SILOOBJECT_BASIC_INFORMATION)) {
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  SILOOBJECT_BASIC_INFORMATION record{};
  {
    TrustState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    record.SiloId = s.silo_id;
  }
  record.IsInServerSilo = record.SiloId != 0;
  std::memcpy(info, &record, sizeof(record));
  if (returned) *returned = sizeof(record);
  return STATUS_SUCCESS;
}

void SetServerSiloId(DWORD silo_id) {
  TrustState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.silo_id = silo_id;
}

BYTE CurrentProcessProtection() { return CurrentProcessIdentity().protection; }

}  // namespace winemu
