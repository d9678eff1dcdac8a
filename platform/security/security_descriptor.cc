#include "platform/security/security_descriptor.h"

#include <cstring>

#include "core/logging/logging.h"
#include "winemu/security/accounts.h"
#include "winemu/security/security_sddl.h"
#include "winemu/security/security_store.h"

namespace PlatformFile {
namespace {

using winemu::ACL;
using winemu::DWORD;

// Frees a LocalAlloc'ed block when it goes out of scope.
struct LocalBlock {
  void* block = nullptr;
  ~LocalBlock() { winemu::LocalFree(block); }
};

bool AceAt(const ACL* acl, DWORD index, const winemu::ACCESS_ALLOWED_ACE** ace) {
  void* raw = nullptr;
  if (!winemu::GetAce(acl, index, &raw)) {
    TK_LOG(kLogError, "GetAce() failed: %d", static_cast<int>(winemu::GetLastError()));
    return false;
  }
  *ace = static_cast<const winemu::ACCESS_ALLOWED_ACE*>(raw);
  return true;
}

const void* SidOfAce(const winemu::ACCESS_ALLOWED_ACE* ace) { return &ace->SidStart; }

}  // namespace

const WString& ProtectedSddl() {
  static const WString text =
      u"D:PAI(A;CI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
      u"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)";
  return text;
}

const std::set<WString>& ProtectedSidSet() {
  static const std::set<WString> sids = {
      u"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", u"S-1-5-18",
      u"S-1-5-32-544", u"S-1-3-0"};
  return sids;
}

NimboStatus SecurityAttributesFromSddl(const char16_t* sddl,
                                       winemu::SECURITY_ATTRIBUTES* attributes) {
  if (sddl == nullptr || attributes == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }
  winemu::PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!winemu::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, winemu::SDDL_REVISION_1,
                                                                    &descriptor, nullptr)) {
    TK_LOG(kLogError, "ConvertStringSecurityDescriptorToSecurityDescriptor() failed: %d",
           static_cast<int>(winemu::GetLastError()));
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  attributes->lpSecurityDescriptor = descriptor;
  return kStatusSuccess;
}

NimboStatus CreateProtectedSecurityDescriptor(winemu::SECURITY_ATTRIBUTES* attributes,
                                              bool everyone_read) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor != nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  WString text = ProtectedSddl();
  if (everyone_read) text += kEveryoneReadSddl;
  return SecurityAttributesFromSddl(text.c_str(), attributes);
}

NimboStatus GetFileDaclSddl(const Vantrell::File& file, WString& sddl) {
  NimboStatus status = kStatusSuccess;
  LocalBlock descriptor;
  LocalBlock text;
  if (!file.IsOpen()) {
    status = kStatusInvalidParameter;
  } else {
    const DWORD rc = winemu::GetSecurityInfo(file.handle, winemu::SE_FILE_OBJECT,
                                             winemu::DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                             nullptr, nullptr, &descriptor.block);
    if (rc != winemu::ERROR_SUCCESS) {
      TK_LOG(kLogError, "GetSecurityInfo failed: %d", static_cast<int>(rc));
      status = kStatusExternalFailure;
    }
  }
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "GetSecurityInfoByTypeHelper() for DACL_SECURITY_INFORMATION failed: %s",
           NimboStatusToString(status));
    TK_TRACE_CLEANUP(status);
    return status;
  }
  char16_t* chars = nullptr;
  if (!winemu::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor.block, winemu::SDDL_REVISION_1, winemu::DACL_SECURITY_INFORMATION, &chars,
          nullptr)) {
    TK_LOG(kLogError, "ConvertSecurityDescriptorToStringSecurityDescriptorA() failed: %d",
           static_cast<int>(winemu::GetLastError()));
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  text.block = chars;
  sddl = chars;
  return kStatusSuccess;
}

// No product code calls it today: the quarantine restores a saved DACL
// with its own writer, which also keeps the DACL's protection flag.
NimboStatus SetFileDaclFromSddl(const Vantrell::File& file, const WString& sddl) {
  if (sddl.empty() || !file.IsOpen()) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  LocalBlock descriptor;
  DWORD size = 0;
  if (!winemu::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), winemu::SDDL_REVISION_1, &descriptor.block, &size)) {
    TK_LOG(kLogError, "ConvertStringSecurityDescriptorToSecurityDescriptorA() failed: %d",
           static_cast<int>(winemu::GetLastError()));
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  if (descriptor.block == nullptr || size == 0) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  winemu::BOOL present = 0, defaulted = 0;
  ACL* dacl = nullptr;
  if (!winemu::GetSecurityDescriptorDacl(descriptor.block, &present, &dacl, &defaulted)) {
    TK_LOG(kLogError, "GetSecurityDescriptorDacl() failed: %d",
           static_cast<int>(winemu::GetLastError()));
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  if (!present) {
    TK_LOG(kLogError, "DACL not present");
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  const DWORD rc =
      winemu::SetSecurityInfo(file.handle, winemu::SE_FILE_OBJECT,
                              winemu::DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
  if (rc != winemu::ERROR_SUCCESS) {
    TK_LOG(kLogError, "SetSecurityInfo() failed: %d", static_cast<int>(rc));
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  return kStatusSuccess;
}

NimboStatus GrantSystemFullAccess(const WString& path, bool everyone_read) {
  if (path.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }
  winemu::SECURITY_ATTRIBUTES attributes;
  NimboStatus status = CreateProtectedSecurityDescriptor(&attributes, everyone_read);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  LocalBlock descriptor{attributes.lpSecurityDescriptor};
  winemu::BOOL present = 0, defaulted = 0;
  ACL* dacl = nullptr;
  if (!winemu::GetSecurityDescriptorDacl(descriptor.block, &present, &dacl, &defaulted)) {
    TK_LOG(kLogError, "GetSecurityDescriptorDacl() failed: %d",
           static_cast<int>(winemu::GetLastError()));
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  if (!present || dacl == nullptr) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  winemu::EXPLICIT_ACCESS_W entry;
  entry.grfAccessPermissions = winemu::GENERIC_ALL;
  entry.grfAccessMode = winemu::GRANT_ACCESS;
  entry.grfInheritance = winemu::NO_INHERITANCE;
  entry.Trustee.TrusteeForm = winemu::TRUSTEE_IS_NAME;
  entry.Trustee.ptstrName = u"System";
  LocalBlock new_dacl;
  ACL* merged = nullptr;
  DWORD rc = winemu::SetEntriesInAclW(1, &entry, dacl, &merged);
  if (rc != winemu::ERROR_SUCCESS) {
    TK_LOG(kLogError, "SetEntriesInAcl() failed: %d", static_cast<int>(rc));
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  new_dacl.block = merged;
  rc = winemu::SetNamedSecurityInfoW(path.c_str(), winemu::SE_FILE_OBJECT,
                                     winemu::DACL_SECURITY_INFORMATION, nullptr, nullptr, merged,
                                     nullptr);
  if (rc != winemu::ERROR_SUCCESS) {
    TK_LOG(kLogError, "SetSecurityInfo() failed: %d", static_cast<int>(rc));
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  return kStatusSuccess;
}

NimboStatus AddAuthenticatedUsersAce(winemu::HANDLE handle, uint32_t access_mask) {
  LocalBlock descriptor;
  ACL* dacl = nullptr;
  DWORD rc =
      winemu::GetSecurityInfo(handle, winemu::SE_FILE_OBJECT, winemu::DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor.block);
  if (rc != winemu::ERROR_SUCCESS) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, rc);
    return kStatusExternalFailure;
  }
  uint8_t sid[winemu::SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof(sid);
  if (!winemu::CreateWellKnownSid(winemu::WinAuthenticatedUserSid, nullptr, sid, &sid_size)) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return kStatusExternalFailure;
  }
  // A file without a DACL allows everything; it is given a DACL that holds
  // just the new entry (an empty header to copy from).
  ACL empty{winemu::ACL_REVISION, 0, sizeof(ACL), 0, 0};
  const ACL* old = dacl != nullptr ? dacl : &empty;
  const uint16_t new_size = static_cast<uint16_t>(old->AclSize + winemu::GetLengthSid(sid) + 12);
  if (new_size <= old->AclSize) {
    TK_TRACE_CLEANUP(kStatusOverflowDetected);
    return kStatusOverflowDetected;
  }
  LocalBlock buffer{winemu::LocalAlloc(winemu::LPTR, new_size)};
  if (buffer.block == nullptr) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return kStatusExternalFailure;
  }
  std::memcpy(buffer.block, old, old->AclSize);
  auto* acl = static_cast<ACL*>(buffer.block);
  acl->AclSize = new_size;
  if (!winemu::AddAccessAllowedAceEx(acl, winemu::ACL_REVISION, 0, access_mask, sid)) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return kStatusExternalFailure;
  }
  rc = winemu::SetSecurityInfo(handle, winemu::SE_FILE_OBJECT, winemu::DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, acl, nullptr);
  if (rc != winemu::ERROR_SUCCESS) {
    TK_LOG(kLogError, "SetSecurityInfo failed with error %08x", static_cast<unsigned>(rc));
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  return kStatusSuccess;
}

NimboStatus CollectAceSids(const ACL* dacl, std::set<WString>& allow_sids,
                           std::set<WString>& deny_sids) {
  if (dacl == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  winemu::ACL_SIZE_INFORMATION info{};
  if (!winemu::GetAclInformation(dacl, &info, sizeof(info), winemu::AclSizeInformation)) {
    TK_LOG(kLogError, "GetAclInformation() failed: %d", static_cast<int>(winemu::GetLastError()));
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  for (DWORD i = 0; i < info.AceCount; ++i) {
    const winemu::ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!AceAt(dacl, i, &ace)) continue;
    WString text;
    if (!winemu::ConvertSidToStringSidW(SidOfAce(ace), &text)) continue;
    if (ace->Header.AceType == winemu::ACCESS_ALLOWED_ACE_TYPE) {
      allow_sids.insert(text);
    } else if (ace->Header.AceType == winemu::ACCESS_DENIED_ACE_TYPE) {
      deny_sids.insert(text);
    }
  }
  return kStatusSuccess;
}

NimboStatus IsProtectedDacl(winemu::PSECURITY_DESCRIPTOR descriptor, bool& result) {
  winemu::BOOL present = 0, defaulted = 0;
  ACL* dacl = nullptr;
  if (!winemu::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  if (!present || dacl == nullptr || defaulted) {
    TK_TRACE_CLEANUP(kStatusInvalidFile);
    return kStatusInvalidFile;
  }
  std::set<WString> allow, deny;
  const NimboStatus status = CollectAceSids(dacl, allow, deny);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  result = allow == ProtectedSidSet() && deny.empty();
  return kStatusSuccess;
}

bool FindAce(const ACL* acl, const void* sid, uint8_t ace_type, uint32_t* index, uint32_t* mask) {
  if (acl == nullptr || sid == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return false;
  }
  winemu::ACL_SIZE_INFORMATION info{};
  if (!winemu::GetAclInformation(acl, &info, sizeof(info), winemu::AclSizeInformation)) {
    TK_LOG(kLogError, "GetAclInformation() failed: %d", static_cast<int>(winemu::GetLastError()));
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return false;
  }
  for (DWORD i = 0; i < info.AceCount; ++i) {
    const winemu::ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!AceAt(acl, i, &ace)) continue;
    if (ace->Header.AceType == ace_type && winemu::EqualSid(SidOfAce(ace), sid)) {
      if (index) *index = i;
      if (mask) *mask = ace->Mask;
      return true;
    }
  }
  return false;
}

bool HasAllowAceWithSidPrefix(winemu::HANDLE handle, const WString& prefix) {
  if (!winemu::IsValidHandleValue(handle)) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return false;
  }
  LocalBlock descriptor;
  ACL* dacl = nullptr;
  const DWORD rc =
      winemu::GetSecurityInfo(handle, winemu::SE_FILE_OBJECT, winemu::DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor.block);
  if (rc != winemu::ERROR_SUCCESS) {
    TK_LOG(kLogError, "GetSecurityInfo failed: %d", static_cast<int>(rc));
    return false;
  }
  winemu::ACL_SIZE_INFORMATION info{};
  if (dacl == nullptr ||
      !winemu::GetAclInformation(dacl, &info, sizeof(info), winemu::AclSizeInformation)) {
    TK_LOG(kLogError, "GetAclInformation() failed: %d", static_cast<int>(winemu::GetLastError()));
    return false;
  }
  for (DWORD i = 0; i < info.AceCount; ++i) {
    const winemu::ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!AceAt(dacl, i, &ace)) continue;
    if (ace->Header.AceType != winemu::ACCESS_ALLOWED_ACE_TYPE) continue;
    WString text;
    if (!winemu::ConvertSidToStringSidW(SidOfAce(ace), &text)) continue;
    if (text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0) return true;
  }
  TK_TRACE_CLEANUP(kStatusMarkerSIDNotFound);
  return false;
}

}  // namespace PlatformFile
