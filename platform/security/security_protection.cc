#include "platform/security/security_protection.h"

#include <atomic>

#include "core/logging/logging.h"
#include "platform/api_utils.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/trusted_system_file.h"
#include "winemu/files/file_api.h"
#include "winemu/security/security_registry.h"
#include "winemu/security/security_services.h"
#include "winemu/security/security_store.h"

namespace PlatformFile {
namespace {

using winemu::ACL;
using winemu::DWORD;

constexpr DWORD kTrustLabelInfo = winemu::PROCESS_TRUST_LABEL_SECURITY_INFORMATION;
constexpr DWORD kLabelAndDacl = kTrustLabelInfo | winemu::DACL_SECURITY_INFORMATION;
constexpr DWORD kErrorServiceNotFound = 1243;

using AddTrustLabelAceFn = winemu::NTSTATUS (*)(ACL*, DWORD, DWORD, winemu::PSID, DWORD,
                                                winemu::ACCESS_MASK);
std::atomic<AddTrustLabelAceFn> g_add_trust_label_ace{nullptr};

struct LocalBlock {
  void* block = nullptr;
  ~LocalBlock() { winemu::LocalFree(block); }
};

struct MemoryBlock {
  void* block = nullptr;
  ~MemoryBlock() {
    if (block) Memory::Free(block);
  }
};

bool ValidHandle(winemu::HANDLE h) { return winemu::IsValidHandleValue(h); }

// The trust SID S-1-19-512-1536 (LocalAlloc'ed; FreeSid it).
NimboStatus BuildTrustSid(winemu::PSID* sid) {
  if (!winemu::AllocateAndInitializeSid(&winemu::SECURITY_PROCESS_TRUST_AUTHORITY, 2,
                                        winemu::SECURITY_PROCESS_PROTECTION_TYPE_LITE_RID,
                                        winemu::SECURITY_PROCESS_PROTECTION_LEVEL_ANTIMALWARE_RID,
                                        0, 0, 0, 0, 0, 0, sid)) {
    TK_LOG(kLogError, "AllocateAndInitializeSid() failed: %d",
           static_cast<int>(winemu::GetLastError()));
    return kStatusExternalFailure;
  }
  return kStatusSuccess;
}

// Reads a part of a service's descriptor into a buffer of the core
// allocator; the ACL of the part in *acl (may be null).
NimboStatus QueryServicePart(winemu::HANDLE handle, DWORD information, MemoryBlock* buffer,
                             ACL** acl) {
  DWORD needed = 0;
  if (winemu::QueryServiceObjectSecurity(handle, information, nullptr, 0, &needed)) {
    TK_LOG(kLogError,
           "Unexpectedly succeeded a call to QueryServiceObjectSecurity() with no buffer");
    return kStatusExternalFailure;
  }
  const DWORD error = winemu::GetLastError();
  if (error == winemu::ERROR_INVALID_PARAMETER) return kStatusNotFound;
  if (error != winemu::ERROR_INSUFFICIENT_BUFFER) {
    TK_LOG(kLogError, "QueryServiceObjectSecurity failed: %d", static_cast<int>(error));
    return kStatusExternalFailure;
  }
  buffer->block = Memory::Allocate(needed);
  if (buffer->block == nullptr) return kStatusOutOfMemory;
  if (!winemu::QueryServiceObjectSecurity(handle, information, buffer->block, needed, &needed)) {
    return kStatusExternalFailure;
  }
  winemu::BOOL present = 0, defaulted = 0;
  const bool ok = information == winemu::DACL_SECURITY_INFORMATION
                      ? winemu::GetSecurityDescriptorDacl(buffer->block, &present, acl, &defaulted)
                      : winemu::GetSecurityDescriptorSacl(buffer->block, &present, acl, &defaulted);
  return ok ? kStatusSuccess : kStatusExternalFailure;
}

// Reads the DACL (or the trust-label part) of any object type.
NimboStatus ReadPart(winemu::HANDLE handle, winemu::SE_OBJECT_TYPE type, DWORD information,
                     LocalBlock* local, MemoryBlock* memory, ACL** acl) {
  NimboStatus status;
  if (type == winemu::SE_SERVICE) {
    status = QueryServicePart(handle, information, memory, acl);
  } else if (type >= winemu::SE_FILE_OBJECT && type <= winemu::SE_REGISTRY_WOW64_64KEY) {
    ACL* dacl = nullptr;
    ACL* sacl = nullptr;
    const DWORD rc = winemu::GetSecurityInfo(handle, type, information, nullptr, nullptr, &dacl,
                                             &sacl, &local->block);
    if (rc != winemu::ERROR_SUCCESS) {
      TK_LOG(kLogError, "GetSecurityInfo failed: %d", static_cast<int>(rc));
      status = kStatusExternalFailure;
    } else {
      *acl = information == winemu::DACL_SECURITY_INFORMATION ? dacl : sacl;
      status = kStatusSuccess;
    }
  } else {
    status = kStatusInvalidParameter;
  }
  if (status != kStatusSuccess && information == winemu::DACL_SECURITY_INFORMATION) {
    TK_LOG(kLogError, "GetSecurityInfoByTypeHelper() for DACL_SECURITY_INFORMATION failed: %s",
           NimboStatusToString(status));
  }
  return status;
}

NimboStatus ResolveAddTrustLabelAce(AddTrustLabelAceFn* fn) {
  AddTrustLabelAceFn known = g_add_trust_label_ace.load();
  if (known == nullptr) {
    void* address = nullptr;
    const NimboStatus status = WinApi::GetProcAddressCached(
        WinApi::ProcAddressCache::Instance(), "ntdll.dll", "RtlAddProcessTrustLabelAce", &address);
    if (status != kStatusSuccess) return status;
    known = reinterpret_cast<AddTrustLabelAceFn>(address);
    g_add_trust_label_ace.store(known);
  }
  *fn = known;
  return kStatusSuccess;
}

NimboStatus WriteSecurity(winemu::HANDLE handle, winemu::SE_OBJECT_TYPE type, DWORD information,
                          const ACL* dacl, const ACL* sacl) {
  if (type == winemu::SE_SERVICE) {
    winemu::SECURITY_DESCRIPTOR descriptor;
    if (!winemu::InitializeSecurityDescriptor(&descriptor, winemu::SECURITY_DESCRIPTOR_REVISION)) {
      return kStatusExternalFailure;
    }
    if ((information & winemu::DACL_SECURITY_INFORMATION) &&
        !winemu::SetSecurityDescriptorDacl(&descriptor, 1, const_cast<ACL*>(dacl), 0)) {
      return kStatusExternalFailure;
    }
    // A service never receives the label, only the marker.
    if (!winemu::SetServiceObjectSecurity(handle, information & ~kTrustLabelInfo, &descriptor)) {
      return kStatusExternalFailure;
    }
    return kStatusSuccess;
  }
  const DWORD rc = winemu::SetSecurityInfo(
      handle, type, information, nullptr, nullptr,
      (information & winemu::DACL_SECURITY_INFORMATION) ? dacl : nullptr, sacl);
  if (rc == winemu::ERROR_FILE_NOT_FOUND || rc == winemu::ERROR_PATH_NOT_FOUND ||
      rc == kErrorServiceNotFound) {
    return kStatusNotFound;
  }
  if (rc != winemu::ERROR_SUCCESS) {
    TK_LOG(kLogError, "SetSecurityInfo() failed: %d", static_cast<int>(rc));
    return kStatusExternalFailure;
  }
  return kStatusSuccess;
}

// An object opened by name, closed the way it was opened.
struct NamedObject {
  winemu::HANDLE handle = nullptr;
  bool service = false;
  ~NamedObject() {
    if (!winemu::IsValidHandleValue(handle)) return;
    if (service) {
      winemu::CloseServiceHandle(handle);
    } else {
      winemu::CloseHandle(handle);
    }
  }
};

NimboStatus OpenByName(const char16_t* name, winemu::SE_OBJECT_TYPE type,
                       winemu::ACCESS_MASK rights, NamedObject* object) {
  if (name == nullptr || type < winemu::SE_FILE_OBJECT || type > winemu::SE_REGISTRY_WOW64_64KEY) {
    return kStatusInvalidParameter;
  }
  if (type == winemu::SE_FILE_OBJECT) {
    object->handle = winemu::CreateFileW(
        name, rights,
        winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE | winemu::FILE_SHARE_DELETE, nullptr,
        winemu::OPEN_EXISTING,
        winemu::FILE_FLAG_BACKUP_SEMANTICS | winemu::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (object->handle == winemu::INVALID_HANDLE_VALUE) {
      const DWORD error = winemu::GetLastError();
      if (error == winemu::ERROR_FILE_NOT_FOUND || error == winemu::ERROR_PATH_NOT_FOUND ||
          error == winemu::ERROR_NOT_FOUND) {
        return kStatusNotFound;
      }
      if (error == winemu::ERROR_ACCESS_DENIED) return kStatusDenied;
      TK_LOG(kLogError, "Failed opening %S with: %lu", name, static_cast<unsigned long>(error));
      return kStatusInvalidHandle;
    }
    return kStatusSuccess;
  }
  if (type == winemu::SE_SERVICE) {
    winemu::SC_HANDLE manager =
        winemu::OpenSCManagerW(nullptr, nullptr, winemu::SC_MANAGER_CONNECT);
    if (manager == nullptr) return kStatusFailedToOpenSCManager;
    object->handle = winemu::OpenServiceW(manager, name, rights);
    const DWORD error = winemu::GetLastError();
    winemu::CloseServiceHandle(manager);
    object->service = true;
    if (object->handle == nullptr) {
      if (error == winemu::ERROR_ACCESS_DENIED) return kStatusDenied;
      if (error == winemu::ERROR_SERVICE_DOES_NOT_EXIST) return kStatusNotFound;
      return kStatusInvalidHandle;
    }
    return kStatusSuccess;
  }
  if (type == winemu::SE_REGISTRY_KEY) {
    const winemu::NTSTATUS status =
        winemu::NtOpenKey(&object->handle, rights, name, winemu::OBJ_CASE_INSENSITIVE);
    if (!winemu::NT_SUCCESS(status)) {
      object->handle = nullptr;
      const DWORD code = winemu::Win32ErrorFromNtStatus(status);
      if (code == winemu::ERROR_FILE_NOT_FOUND || code == winemu::ERROR_PATH_NOT_FOUND ||
          code == winemu::ERROR_NOT_FOUND) {
        return kStatusNotFound;
      }
      if (code == winemu::ERROR_ACCESS_DENIED) return kStatusDenied;
      TK_LOG(kLogError, "NtOpenKey() failed with: %lu", static_cast<unsigned long>(code));
      return kStatusInvalidHandle;
    }
    return kStatusSuccess;
  }
  return kStatusNotImplemented;
}

}  // namespace

NimboStatus SetProtection(winemu::HANDLE handle, winemu::SE_OBJECT_TYPE object_type,
                          uint32_t access_mask, bool protect, bool inherit_only,
                          winemu::PSID marker_sid, const char16_t* sid_prefix,
                          const char16_t* expected_path) {
  if (!ValidHandle(handle)) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  DWORD information = kTrustLabelInfo;
  const uint8_t flags = inherit_only ? kTrustLabelInheritOnlyFlags : kTrustLabelAceFlags;
  LocalBlock dacl_local;
  MemoryBlock dacl_memory;
  ACL* dacl = nullptr;
  bool found = false;
  uint32_t index = 0;
  if (marker_sid != nullptr) {
    const NimboStatus status = ReadPart(handle, object_type, winemu::DACL_SECURITY_INFORMATION,
                                        &dacl_local, &dacl_memory, &dacl);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
    found = dacl != nullptr &&
            FindAce(dacl, marker_sid, winemu::ACCESS_ALLOWED_ACE_TYPE, &index, nullptr);
  }

  if (!protect) {
    const ACL* new_dacl = nullptr;
    if (marker_sid != nullptr && found) {
      if (winemu::DeleteAce(dacl, index)) {
        new_dacl = dacl;
        information = kLabelAndDacl;
      } else {
        TK_LOG(kLogWarning, "Unable to delete SID marker ACE: %d",
               static_cast<int>(winemu::GetLastError()));
      }
    } else if (marker_sid != nullptr) {
      const bool allowed = object_type == winemu::SE_FILE_OBJECT && sid_prefix != nullptr &&
                           expected_path != nullptr &&
                           !HasAllowAceWithSidPrefix(handle, sid_prefix) &&
                           IsTrustedSystemFile(handle, expected_path);
      if (!allowed) {
        TK_TRACE_CLEANUP(kStatusMarkerSIDNotFound);
        return kStatusMarkerSIDNotFound;
      }
      TK_LOG(kLogDebug, "Allowing unprotect of file without marker SID");
    }
    // Writing the trust-label part without a SACL removes the label.
    const NimboStatus status = WriteSecurity(handle, object_type, information, new_dacl, nullptr);
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    return status;
  }

  AddTrustLabelAceFn add_trust_label_ace = nullptr;
  NimboStatus status = ResolveAddTrustLabelAce(&add_trust_label_ace);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  winemu::PSID trust_sid = nullptr;
  status = BuildTrustSid(&trust_sid);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  LocalBlock trust_sid_block{trust_sid};
  constexpr DWORD kSaclSize = 4096;
  MemoryBlock sacl{Memory::Allocate(kSaclSize)};
  if (sacl.block == nullptr) {
    TK_TRACE_CLEANUP(kStatusOutOfMemory);
    return kStatusOutOfMemory;
  }
  auto* sacl_acl = static_cast<ACL*>(sacl.block);
  if (!winemu::InitializeAcl(sacl_acl, kSaclSize, winemu::ACL_REVISION)) {
    TK_LOG(kLogError, "InitializeAcl() for SACL failed: %d",
           static_cast<int>(winemu::GetLastError()));
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  const winemu::NTSTATUS added =
      add_trust_label_ace(sacl_acl, winemu::ACL_REVISION, flags, trust_sid,
                          winemu::SYSTEM_PROCESS_TRUST_LABEL_ACE_TYPE, access_mask);
  const DWORD added_code = winemu::Win32ErrorFromNtStatus(added);
  if (added_code != 0) {
    TK_LOG(kLogError, "AddProcessTrustLabelAce() failed: %d", static_cast<int>(added_code));
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  if (marker_sid == nullptr) {
    status = WriteSecurity(handle, object_type, information, nullptr, sacl_acl);
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    return status;
  }
  uint32_t existing = 0;
  if (!found && GetTrustLabelMask(handle, object_type, &existing) != kStatusNotFound) {
    TK_TRACE_CLEANUP(kStatusUnmarkedProcessTrustLabelExists);
    return kStatusUnmarkedProcessTrustLabelExists;
  }
  winemu::EXPLICIT_ACCESS_W entry;
  entry.grfAccessPermissions = access_mask;
  entry.grfAccessMode = winemu::GRANT_ACCESS;
  entry.grfInheritance = flags;
  entry.Trustee.TrusteeForm = winemu::TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = winemu::TRUSTEE_IS_WELL_KNOWN_GROUP;
  entry.Trustee.ptstrName = marker_sid;
  ACL* merged = nullptr;
  const DWORD rc = winemu::SetEntriesInAclW(1, &entry, dacl, &merged);
  if (rc != winemu::ERROR_SUCCESS) {
    TK_LOG(kLogError, "SetEntriesInAcl() failed: %d", static_cast<int>(rc));
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  LocalBlock merged_block{merged};
  status = WriteSecurity(handle, object_type, kLabelAndDacl, merged, sacl_acl);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus GetTrustLabelMask(winemu::HANDLE handle, winemu::SE_OBJECT_TYPE object_type,
                              uint32_t* mask) {
  if (!ValidHandle(handle) || mask == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  LocalBlock local;
  MemoryBlock memory;
  ACL* sacl = nullptr;
  NimboStatus status = ReadPart(handle, object_type, kTrustLabelInfo, &local, &memory, &sacl);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  if (sacl == nullptr) return kStatusNotFound;
  winemu::PSID trust_sid = nullptr;
  status = BuildTrustSid(&trust_sid);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  LocalBlock trust_sid_block{trust_sid};
  if (!FindAce(sacl, trust_sid, winemu::SYSTEM_PROCESS_TRUST_LABEL_ACE_TYPE, nullptr, mask)) {
    return kStatusNotFound;
  }
  return kStatusSuccess;
}

NimboStatus SetProtectionByName(const char16_t* name, winemu::SE_OBJECT_TYPE object_type,
                                uint32_t access_mask, bool protect, bool inherit_only,
                                winemu::PSID marker_sid, const char16_t* sid_prefix,
                                const char16_t* expected_path) {
  winemu::ACCESS_MASK rights =
      winemu::READ_CONTROL | winemu::WRITE_DAC | winemu::ACCESS_SYSTEM_SECURITY;
  if (object_type == winemu::SE_FILE_OBJECT) rights |= winemu::FILE_READ_ATTRIBUTES;
  NamedObject object;
  NimboStatus status = OpenByName(name, object_type, rights, &object);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  status = SetProtection(object.handle, object_type, access_mask, protect, inherit_only, marker_sid,
                         sid_prefix, expected_path);
  if (status != kStatusSuccess) TK_TRACE_SET(status);
  return status;
}

NimboStatus GetTrustLabelMaskByName(const char16_t* name, winemu::SE_OBJECT_TYPE object_type,
                                    uint32_t* mask) {
  NamedObject object;
  NimboStatus status = OpenByName(name, object_type, winemu::READ_CONTROL, &object);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  status = GetTrustLabelMask(object.handle, object_type, mask);
  if (status != kStatusSuccess) TK_TRACE_SET(status);
  return status;
}

}  // namespace PlatformFile
