// Stands in for the Windows security-descriptor API: SIDs, access-control
// lists and security descriptors in the system's own binary layouts (a SID
// is revision, sub-authority count, 6-byte authority and 32-bit
// sub-authorities; an ACL is an 8-byte header followed by its ACEs; a
// descriptor is absolute, with pointers, or self-relative, with offsets),
// and the calls that build, read and edit them: AllocateAndInitializeSid,
// CreateWellKnownSid, EqualSid, InitializeAcl, GetAclInformation, GetAce,
// DeleteAce, AddAccessAllowedAceEx, AddAccessDeniedAceEx,
// RtlAddProcessTrustLabelAce, InitializeSecurityDescriptor, the
// Get/SetSecurityDescriptor* accessors, SetEntriesInAclW and LocalAlloc /
// LocalFree, the allocator that the security calls hand their results out
// with. Because the layouts are the real ones, code that walks an ACL, copies
// it into a larger buffer or computes its size in 16 bits behaves as on
// Windows.
//
// Beside the Windows calls, `SecurityModel` is a plain C++ form of a
// descriptor (owner, group, DACL and SACL as vectors) that the SDDL
// converter (security_sddl.h) and the descriptor store (security_store.h)
// work on, with the conversions to and from the binary forms.
//
// Thread-safety: every call works only on the memory it is given; any
// thread may call any function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"

namespace winemu {

using BYTE = uint8_t;
using WORD = uint16_t;
using BOOL = int;
using PSID = void*;
using PSECURITY_DESCRIPTOR = void*;
using SECURITY_INFORMATION = DWORD;
using SECURITY_DESCRIPTOR_CONTROL = WORD;
using HLOCAL = void*;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};

struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};

inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
inline constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
static_assert(sizeof(ACL) == 8);

inline constexpr BYTE ACL_REVISION = 2;
inline constexpr BYTE ACL_REVISION_DS = 4;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};

// The layout shared by allow, deny, audit, mandatory-label and trust-label
// ACEs: header, mask, then the SID starting at SidStart.
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;
using SYSTEM_PROCESS_TRUST_LABEL_ACE = ACCESS_ALLOWED_ACE;
static_assert(sizeof(ACCESS_ALLOWED_ACE) == 12);

// ACE types.
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0x0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 0x1;
inline constexpr BYTE SYSTEM_AUDIT_ACE_TYPE = 0x2;
inline constexpr BYTE SYSTEM_MANDATORY_LABEL_ACE_TYPE = 0x11;
inline constexpr BYTE SYSTEM_PROCESS_TRUST_LABEL_ACE_TYPE = 0x14;

// ACE flags.
inline constexpr BYTE OBJECT_INHERIT_ACE = 0x1;
inline constexpr BYTE CONTAINER_INHERIT_ACE = 0x2;
inline constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x4;
inline constexpr BYTE INHERIT_ONLY_ACE = 0x8;
inline constexpr BYTE INHERITED_ACE = 0x10;
inline constexpr BYTE VALID_INHERIT_FLAGS = 0x1F;
inline constexpr BYTE SUCCESSFUL_ACCESS_ACE_FLAG = 0x40;
inline constexpr BYTE FAILED_ACCESS_ACE_FLAG = 0x80;

// Descriptor control bits.
inline constexpr WORD SE_OWNER_DEFAULTED = 0x0001;
inline constexpr WORD SE_GROUP_DEFAULTED = 0x0002;
inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_DACL_DEFAULTED = 0x0008;
inline constexpr WORD SE_SACL_PRESENT = 0x0010;
inline constexpr WORD SE_SACL_DEFAULTED = 0x0020;
inline constexpr WORD SE_DACL_AUTO_INHERIT_REQ = 0x0100;
inline constexpr WORD SE_SACL_AUTO_INHERIT_REQ = 0x0200;
inline constexpr WORD SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr WORD SE_SACL_AUTO_INHERITED = 0x0800;
inline constexpr WORD SE_DACL_PROTECTED = 0x1000;
inline constexpr WORD SE_SACL_PROTECTED = 0x2000;
inline constexpr WORD SE_SELF_RELATIVE = 0x8000;

// SECURITY_INFORMATION bits.
inline constexpr DWORD OWNER_SECURITY_INFORMATION = 0x00000001;
inline constexpr DWORD GROUP_SECURITY_INFORMATION = 0x00000002;
inline constexpr DWORD DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr DWORD SACL_SECURITY_INFORMATION = 0x00000008;
inline constexpr DWORD LABEL_SECURITY_INFORMATION = 0x00000010;
inline constexpr DWORD PROCESS_TRUST_LABEL_SECURITY_INFORMATION = 0x00000080;
inline constexpr DWORD PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;
inline constexpr DWORD PROTECTED_SACL_SECURITY_INFORMATION = 0x40000000;
inline constexpr DWORD UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
inline constexpr DWORD UNPROTECTED_SACL_SECURITY_INFORMATION = 0x10000000;

inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD SDDL_REVISION_1 = 1;

// The absolute form (pointers) and the self-relative form (offsets from the
// start of the descriptor; 0 for an absent part).
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  ACL* Sacl;
  ACL* Dacl;
};
struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20);

struct SECURITY_ATTRIBUTES {
  DWORD nLength = sizeof(SECURITY_ATTRIBUTES);
  PSECURITY_DESCRIPTOR lpSecurityDescriptor = nullptr;
  BOOL bInheritHandle = 0;
};

// SE_OBJECT_TYPE: the kinds of object whose security the calls read and write.
enum SE_OBJECT_TYPE : uint32_t {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
  SE_SERVICE = 2,
  SE_PRINTER = 3,
  SE_REGISTRY_KEY = 4,
  SE_LMSHARE = 5,
  SE_KERNEL_OBJECT = 6,
  SE_WINDOW_OBJECT = 7,
  SE_DS_OBJECT = 8,
  SE_DS_OBJECT_ALL = 9,
  SE_PROVIDER_DEFINED_OBJECT = 10,
  SE_WMIGUID_OBJECT = 11,
  SE_REGISTRY_WOW64_32KEY = 12,
  SE_REGISTRY_WOW64_64KEY = 13,
};

// Identifier authorities and the RIDs the system uses.
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NULL_SID_AUTHORITY = {{0, 0, 0, 0, 0, 0}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_CREATOR_SID_AUTHORITY = {{0, 0, 0, 0, 0, 3}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_MANDATORY_LABEL_AUTHORITY = {
    {0, 0, 0, 0, 0, 16}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_PROCESS_TRUST_AUTHORITY = {{0, 0, 0, 0, 0, 19}};
inline constexpr DWORD SECURITY_PROCESS_PROTECTION_TYPE_NONE_RID = 0;
inline constexpr DWORD SECURITY_PROCESS_PROTECTION_TYPE_LITE_RID = 512;
inline constexpr DWORD SECURITY_PROCESS_PROTECTION_TYPE_FULL_RID = 1024;
inline constexpr DWORD SECURITY_PROCESS_PROTECTION_LEVEL_NONE_RID = 0;
inline constexpr DWORD SECURITY_PROCESS_PROTECTION_LEVEL_ANTIMALWARE_RID = 1536;
inline constexpr DWORD SECURITY_PROCESS_PROTECTION_LEVEL_APP_RID = 2048;
inline constexpr DWORD SECURITY_PROCESS_PROTECTION_LEVEL_WINDOWS_RID = 4096;
inline constexpr DWORD SECURITY_PROCESS_PROTECTION_LEVEL_WINTCB_RID = 8192;

// WELL_KNOWN_SID_TYPE values that CreateWellKnownSid accepts.
enum WELL_KNOWN_SID_TYPE : uint32_t {
  WinNullSid = 0,
  WinWorldSid = 1,
  WinCreatorOwnerSid = 3,
  WinCreatorGroupSid = 4,
  WinNetworkSid = 13,
  WinInteractiveSid = 15,
  WinServiceSid = 16,
  WinAnonymousSid = 17,
  WinAuthenticatedUserSid = 21,
  WinLocalSystemSid = 22,
  WinLocalServiceSid = 23,
  WinNetworkServiceSid = 24,
  WinBuiltinDomainSid = 25,
  WinBuiltinAdministratorsSid = 26,
  WinBuiltinUsersSid = 27,
  WinBuiltinGuestsSid = 28,
};

// ---- Allocator ------------------------------------------------------------
inline constexpr DWORD LMEM_FIXED = 0x0000;
inline constexpr DWORD LMEM_ZEROINIT = 0x0040;
inline constexpr DWORD LPTR = LMEM_FIXED | LMEM_ZEROINIT;
// The allocator that security results come from; LocalFree returns null on
// success (also for null), the block otherwise.
HLOCAL LocalAlloc(DWORD flags, size_t bytes);
HLOCAL LocalFree(HLOCAL block);

// ---- SIDs -------------------------------------------------------------------
bool AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID* sid);
// Releases a SID from AllocateAndInitializeSid; returns null.
void* FreeSid(PSID sid);
// ERROR_INSUFFICIENT_BUFFER with the needed size in *size when the buffer is
// short; ERROR_INVALID_PARAMETER for a type not in the list above.
bool CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domain, PSID sid, DWORD* size);
bool IsValidSid(const void* sid);
DWORD GetLengthSid(const void* sid);
bool EqualSid(const void* a, const void* b);
bool CopySid(DWORD size, PSID destination, const void* source);

// ---- ACLs -------------------------------------------------------------------
enum ACL_INFORMATION_CLASS : uint32_t { AclRevisionInformation = 1, AclSizeInformation = 2 };
struct ACL_SIZE_INFORMATION {
  DWORD AceCount;
  DWORD AclBytesInUse;
  DWORD AclBytesFree;
};
bool InitializeAcl(ACL* acl, DWORD length, DWORD revision);
bool IsValidAcl(const ACL* acl);
bool GetAclInformation(const ACL* acl, void* info, DWORD length, ACL_INFORMATION_CLASS info_class);
// *ace points into the ACL; ERROR_INVALID_PARAMETER for an index past the end.
bool GetAce(const ACL* acl, DWORD index, void** ace);
bool DeleteAce(ACL* acl, DWORD index);
// Append an ACE at the end; ERROR_ALLOTTED_SPACE_EXCEEDED when it does not fit.
bool AddAccessAllowedAceEx(ACL* acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid);
bool AddAccessDeniedAceEx(ACL* acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid);
// The native call that appends a process trust-label ACE (type 0x14) to a
// SACL; STATUS_INVALID_PARAMETER for another type or a SID that is not a
// trust SID, STATUS_ALLOTTED_SPACE_EXCEEDED when it does not fit. Reached
// by name through the module table ("ntdll.dll").
NTSTATUS RtlAddProcessTrustLabelAce(ACL* acl, DWORD revision, DWORD flags, PSID sid, DWORD type,
                                    ACCESS_MASK mask);
inline constexpr DWORD ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;
inline constexpr DWORD ERROR_INVALID_ACL = 1336;
inline constexpr DWORD ERROR_INVALID_SID = 1337;
inline constexpr DWORD ERROR_INVALID_OWNER = 1307;
inline constexpr DWORD ERROR_INVALID_PRIMARY_GROUP = 1308;
inline constexpr NTSTATUS STATUS_ALLOTTED_SPACE_EXCEEDED = static_cast<NTSTATUS>(0xC0000099);

// ---- Security descriptors -----------------------------------------------------
bool InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
bool IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor);
bool GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                  SECURITY_DESCRIPTOR_CONTROL* control, DWORD* revision);
bool GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, ACL** dacl,
                               BOOL* defaulted);
bool GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, ACL** sacl,
                               BOOL* defaulted);
bool GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, BOOL* defaulted);
bool GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID* group, BOOL* defaulted);
// Absolute descriptors only (ERROR_INVALID_SECURITY_DESCR for self-relative).
bool SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, ACL* dacl,
                               BOOL defaulted);
bool SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, ACL* sacl,
                               BOOL defaulted);
bool SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted);

// ---- SetEntriesInAclW ---------------------------------------------------------
enum ACCESS_MODE : uint32_t {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS = 1,
  SET_ACCESS = 2,
  DENY_ACCESS = 3,
  REVOKE_ACCESS = 4,
};
enum TRUSTEE_FORM : uint32_t { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME = 1 };
enum TRUSTEE_TYPE : uint32_t {
  TRUSTEE_IS_UNKNOWN = 0,
  TRUSTEE_IS_USER = 1,
  TRUSTEE_IS_GROUP = 2,
  TRUSTEE_IS_DOMAIN = 3,
  TRUSTEE_IS_ALIAS = 4,
  TRUSTEE_IS_WELL_KNOWN_GROUP = 5,
};
inline constexpr DWORD NO_INHERITANCE = 0;
inline constexpr DWORD SUB_OBJECTS_ONLY_INHERIT = 0x1;
inline constexpr DWORD SUB_CONTAINERS_ONLY_INHERIT = 0x2;
inline constexpr DWORD SUB_CONTAINERS_AND_OBJECTS_INHERIT = 0x3;

struct TRUSTEE_W {
  void* pMultipleTrustee = nullptr;
  uint32_t MultipleTrusteeOperation = 0;
  TRUSTEE_FORM TrusteeForm = TRUSTEE_IS_SID;
  TRUSTEE_TYPE TrusteeType = TRUSTEE_IS_UNKNOWN;
  // A PSID for TRUSTEE_IS_SID, a const char16_t* account name for
  // TRUSTEE_IS_NAME.
  const void* ptstrName = nullptr;
};
struct EXPLICIT_ACCESS_W {
  ACCESS_MASK grfAccessPermissions = 0;
  ACCESS_MODE grfAccessMode = NOT_USED_ACCESS;
  DWORD grfInheritance = 0;
  TRUSTEE_W Trustee;
};

// Merges the entries into a copy of `old_acl` (may be null) and returns the
// result, allocated with LocalAlloc, in *new_acl. The result is in canonical
// order: explicit deny entries, explicit allow entries, inherited entries.
// GRANT_ACCESS adds the rights to an explicit allow entry of the trustee with
// the same flags (or appends a new one) and takes them out of its explicit
// deny entries; SET_ACCESS replaces the trustee's explicit entries;
// DENY_ACCESS adds a deny entry; REVOKE_ACCESS removes the trustee's
// explicit entries. A name trustee must be one of the well-known accounts
// (ERROR_NONE_MAPPED otherwise). Returns a Win32 code.
DWORD SetEntriesInAclW(DWORD count, const EXPLICIT_ACCESS_W* entries, const ACL* old_acl,
                       ACL** new_acl);

// ---- The C++ form -------------------------------------------------------------

// One ACE: type, flags, mask and the SID's bytes.
struct SecurityAce {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  std::vector<BYTE> sid;
  bool operator==(const SecurityAce&) const = default;
};

struct SecurityAcl {
  bool present = false;   // absent: no ACL at all; present with no ACEs: empty ACL
  bool null_acl = false;  // present but null (grants everything)
  std::vector<SecurityAce> aces;
  bool operator==(const SecurityAcl&) const = default;
};

// A descriptor: control bits (SE_SELF_RELATIVE and the presence bits are
// derived), owner and group SIDs (empty when absent) and the two ACLs.
struct SecurityModel {
  WORD control = 0;
  std::vector<BYTE> owner;
  std::vector<BYTE> group;
  SecurityAcl dacl;
  SecurityAcl sacl;
  bool operator==(const SecurityModel&) const = default;
};

// Reads an absolute or self-relative descriptor; false for a malformed one.
bool ModelFromDescriptor(const void* descriptor, SecurityModel* model);
// Reads a binary ACL; false for a malformed one.
bool AclToModel(const ACL* acl, SecurityAcl* model);
// The self-relative bytes of a model.
std::vector<BYTE> ModelToSelfRelative(const SecurityModel& model);
// A LocalAlloc'ed self-relative descriptor; its size in *size when given.
PSECURITY_DESCRIPTOR ModelToLocalDescriptor(const SecurityModel& model, DWORD* size);
// A LocalAlloc'ed binary ACL of the model's ACEs (null for a null ACL).
ACL* AclModelToLocal(const SecurityAcl& acl);

// SID text helpers ("S-1-5-18"). SidFromString accepts only the S-1-...
// form with at most 15 sub-authorities.
std::string SidToString(const void* sid);
bool SidFromString(std::string_view text, std::vector<BYTE>* sid);
std::vector<BYTE> MakeSid(const SID_IDENTIFIER_AUTHORITY& authority,
                          std::initializer_list<DWORD> sub_authorities);
// The well-known account names the Windows layer resolves ("SYSTEM",
// "NT AUTHORITY\SYSTEM", "Administrators", "BUILTIN\Administrators",
// "Everyone", "Authenticated Users", "CREATOR OWNER", "Users", ...), case
// insensitive.
bool SidFromAccountName(WStringView name, std::vector<BYTE>* sid);

// The SIDs the layer uses everywhere.
const std::vector<BYTE>& LocalSystemSid();         // S-1-5-18
const std::vector<BYTE>& AdministratorsSid();      // S-1-5-32-544
const std::vector<BYTE>& EveryoneSid();            // S-1-1-0
const std::vector<BYTE>& AuthenticatedUsersSid();  // S-1-5-11
const std::vector<BYTE>& UsersSid();               // S-1-5-32-545
const std::vector<BYTE>& CreatorOwnerSid();        // S-1-3-0
const std::vector<BYTE>& CreatorGroupSid();        // S-1-3-1
const std::vector<BYTE>& TrustedInstallerSid();    // S-1-5-80-956008885-...
// The SID that stands for a Linux user: uid 0 is SYSTEM's administrators
// group for file owners (see security_store.h); every other uid is the
// machine account S-1-5-21-3623811015-3361044348-30300820-<1000 + uid>.
std::vector<BYTE> SidForLinuxUid(uint32_t uid);
// The reverse mapping for owners the layer can express on Linux: SYSTEM
// and Administrators give 0, a machine account its uid; false otherwise.
bool LinuxUidForSid(const std::vector<BYTE>& sid, uint32_t* uid);

}  // namespace winemu
