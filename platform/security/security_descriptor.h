// PlatformFile security-descriptor operations: the protected-directory
// descriptor built from the product's fixed SDDL text, a file's DACL read
// and restored as SDDL text (quarantine saves and restores it), the grant of
// the protected DACL plus an explicit SYSTEM entry to a path (the install
// layout and the SQLite files), an Authenticated Users entry appended to a
// file's DACL, and the inspection of DACL entries. Descriptors handed out
// come from the Windows security API's allocator and are freed with
// winemu::LocalFree.
// Thread-safety: no state besides the protected SDDL text, fixed at start;
// any thread may call.
#pragma once

#include <cstdint>
#include <set>

#include "core/status.h"
#include "platform/files/file.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/security/security.h"

namespace PlatformFile {

// "D:PAI(A;CI;FA;;;<TrustedInstaller>)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)"
const WString& ProtectedSddl();
// "(A;OICI;GR;;;WD)", appended for everyone-read.
inline constexpr char16_t kEveryoneReadSddl[] = u"(A;OICI;GR;;;WD)";
// The four SIDs of the protected text.
const std::set<WString>& ProtectedSidSet();

// The descriptor of an SDDL text into attributes->lpSecurityDescriptor
// (LocalFree it). kStatusInvalidInput for a null text, kStatusExternalFailure when the conversion
// fails.
[[nodiscard]] NimboStatus SecurityAttributesFromSddl(const char16_t* sddl,
                                                     winemu::SECURITY_ATTRIBUTES* attributes);
// The protected descriptor (with the everyone-read entry when asked) into
// attributes->lpSecurityDescriptor only. kStatusInvalidParameter when a descriptor is already
// set there (nothing converted), kStatusExternalFailure when the conversion fails.
[[nodiscard]] NimboStatus CreateProtectedSecurityDescriptor(winemu::SECURITY_ATTRIBUTES* attributes,
                                                            bool everyone_read);
// The file's DACL as SDDL text ("D:..."). kStatusInvalidParameter for a file that is not open,
// kStatusExternalFailure when the system calls fail.
[[nodiscard]] NimboStatus GetFileDaclSddl(const Vantrell::File& file, WString& sddl);
// Sets the file's DACL from the DACL part of an SDDL text, in one write.
// kStatusInvalidParameter for an empty text or a file that is not open, kStatusExternalFailure
// otherwise.
[[nodiscard]] NimboStatus SetFileDaclFromSddl(const Vantrell::File& file, const WString& sddl);
// Gives a path the protected DACL plus an explicit full-access entry for
// "System" (no inheritance), in one write. kStatusInvalidInput for an empty path, the
// status of CreateProtectedSecurityDescriptor, kStatusExternalFailure otherwise.
[[nodiscard]] NimboStatus GrantSystemFullAccess(const WString& path, bool everyone_read);
// Appends an allow entry for Authenticated Users with `access_mask` to the
// DACL of a file opened with WRITE_DAC. kStatusExternalFailure when the system calls fail,
// kStatusOverflowDetected when the new ACL size would not fit in 16 bits. A file without a DACL
// (everything allowed) gets one holding just the new entry.
[[nodiscard]] NimboStatus AddAuthenticatedUsersAce(winemu::HANDLE handle, uint32_t access_mask);

// The SID texts of a DACL's allow and deny entries (other kinds skipped).
// kStatusInvalidParameter for a null DACL, kStatusExternalFailure when the ACL cannot be read.
[[nodiscard]] NimboStatus CollectAceSids(const winemu::ACL* dacl, std::set<WString>& allow_sids,
                                         std::set<WString>& deny_sids);
// True when the allow entries name exactly the protected SID set and there
// is no deny entry. kStatusExternalFailure when the DACL cannot be read, kStatusInvalidFile for no
// DACL or a defaulted one.
[[nodiscard]] NimboStatus IsProtectedDacl(winemu::PSECURITY_DESCRIPTOR descriptor, bool& result);
// The first ACE of `ace_type` for `sid`: true with its index and mask when
// asked for.
bool FindAce(const winemu::ACL* acl, const void* sid, uint8_t ace_type, uint32_t* index,
             uint32_t* mask);
// True when the file's DACL has an allow entry whose SID text begins with
// `prefix`; false (traced kStatusMarkerSIDNotFound) otherwise.
bool HasAllowAceWithSidPrefix(winemu::HANDLE handle, const WString& prefix);

}  // namespace PlatformFile
