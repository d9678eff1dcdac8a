// Stands in for the security of files and directories and for the
// GetSecurityInfo / SetSecurityInfo / GetNamedSecurityInfoW /
// SetNamedSecurityInfoW calls over every kind of object.
//
// Where a file's descriptor lives: in the extended attribute
// "user.tarnvik.sd" of the Linux file, as the SDDL text of its stored parts
// (owner, group, explicit DACL entries with the DACL flags, SACL entries
// including process trust labels), so that it travels with the file, goes
// with every hard link and is seen by every process of ours (read it with
// `getfattr -n user.tarnvik.sd`). Objects that cannot carry user
// attributes (symbolic links, file systems without them) keep theirs in a
// process-wide table keyed by device and inode instead. Services, registry
// keys and kernel objects keep theirs in memory (security_objects.h).
//
// What a file's descriptor reads as (its effective descriptor):
// - owner and group: the stored ones, else the Linux owner (SidForLinuxUid;
//   root is Administrators) and group (root's group is SYSTEM, others Users);
// - DACL: a protected stored DACL as stored; otherwise the stored explicit
//   entries followed by the entries the parent's effective descriptor passes
//   down (OI to files, CI to directories, IO/NP honoured, CREATOR OWNER
//   replaced by the owner, each marked ID), computed when read, so children
//   follow their parent the way Windows auto-inheritance propagates; an
//   object with neither stored nor inherited entries reads as the Linux mode
//   bits say (owner bits for the owner, SYSTEM and Administrators when root
//   owns it; other bits for Everyone);
// - SACL: the same rule, so a directory's inheritable trust label covers
//   the files below it.
// Writing a DACL also sets the Linux permission bits where they can say it:
// the owner keeps rwx; group and others get what Everyone, Authenticated
// Users and Users are granted (a directory readable by them is also
// searchable); a DACL that grants only SYSTEM, Administrators,
// TrustedInstaller or the creator owner makes a root-owned 0700 object
// (owner changed to root when this process may). Writing an owner that
// maps to a Linux uid changes the Linux owner when the process may.
// Writing with neither PROTECTED_ nor UNPROTECTED_DACL_SECURITY_INFORMATION
// keeps the object's protected state; entries marked inherited are dropped
// from an unprotected DACL that is written (they are recomputed).
//
// Handles: a file handle is one of the file layer (winemu/files/file_api.h); the
// rights it was opened with are checked as Windows does: READ_CONTROL to read the
// owner, group, DACL or trust label, WRITE_DAC to write the DACL or trust
// label, WRITE_OWNER to write the owner or group, ACCESS_SYSTEM_SECURITY for
// the SACL. With the access check of process_trust.h on, writing a trust
// label also needs a trust level that dominates both the old and the new
// label. Kernel objects of other facilities (tokens, events, processes)
// that carry no descriptor of their own get one in memory on first use
// (SYSTEM and Administrators full access), kept while the object lives.
//
// Hooks for the file layer: CheckFileOpenAccess (called by NtCreateFile
// before it opens or creates) and ApplyCreationSecurity (called by
// CreateFileW / directory creation after a new object was made with
// security attributes).
//
// Thread-safety: any thread may call any function; the fallback table is
// guarded by a lock. Two writers of one file's descriptor race as they do
// on Windows (each reads, then writes).
#pragma once

#include <string>

#include "winemu/base/handles.h"
#include "winemu/security/security.h"

namespace winemu {

// The extended attribute that holds a file's stored descriptor.
inline constexpr char kSecurityAttributeName[] = "user.tarnvik.sd";

// GetSecurityInfo: the requested parts of a handle's object as one
// LocalAlloc'ed self-relative descriptor in *descriptor (required when any
// part is asked for), the part pointers pointing into it. Returns a Win32
// code: ERROR_INVALID_HANDLE for a handle that is not of `type`,
// ERROR_ACCESS_DENIED when the handle lacks the right, ERROR_INVALID_PARAMETER
// for a type this layer has no objects of.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information,
                      PSID* owner, PSID* group, ACL** dacl, ACL** sacl,
                      PSECURITY_DESCRIPTOR* descriptor);
// SetSecurityInfo: writes the named parts (a null DACL with
// DACL_SECURITY_INFORMATION writes a null DACL; a null SACL with
// PROCESS_TRUST_LABEL_SECURITY_INFORMATION removes the trust labels).
DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information,
                      PSID owner, PSID group, const ACL* dacl, const ACL* sacl);
// The same by name: a drive path for files (ERROR_FILE_NOT_FOUND /
// ERROR_PATH_NOT_FOUND when missing), a service name, a native registry
// path. With the access check on, the caller needs the rights a handle
// would need.
DWORD GetNamedSecurityInfoW(const char16_t* name, SE_OBJECT_TYPE type,
                            SECURITY_INFORMATION information, PSID* owner, PSID* group, ACL** dacl,
                            ACL** sacl, PSECURITY_DESCRIPTOR* descriptor);
DWORD SetNamedSecurityInfoW(const char16_t* name, SE_OBJECT_TYPE type,
                            SECURITY_INFORMATION information, PSID owner, PSID group,
                            const ACL* dacl, const ACL* sacl);

// The effective descriptor of a Linux path (see above); false when the path
// cannot be examined (last error set).
bool EffectiveFileSecurity(const std::string& linux_path, SecurityModel* model);
// Hook of NtCreateFile: STATUS_SUCCESS, or STATUS_ACCESS_DENIED when the
// access check is on and refuses `desired` (generic rights already mapped)
// on the existing object, or refuses adding a file (FILE_ADD_FILE) or a
// directory (FILE_ADD_SUBDIRECTORY) to the parent of an object the open is
// about to create. DELETE may also come from FILE_DELETE_CHILD on the
// parent. Does nothing while the check is off.
NTSTATUS CheckFileOpenAccess(const std::string& linux_path, ACCESS_MASK desired,
                             DWORD create_disposition, DWORD create_options);
// Hook of the creating calls, for every object they make: when the new
// object's parent passes entries of its DACL down, the object gets the Linux
// permission bits of the descriptor it inherits (an object under an
// administrators-only folder is owner-only), otherwise it keeps the bits
// it was made with. `fd` is the object's descriptor, or -1 to go by name.
void ApplyInheritedMode(const std::string& linux_path, int fd);
// Hook of the creating calls: stores the descriptor of `attributes` (may be
// null: nothing to do, the object inherits) as the new object's own, with
// the Linux permission bits it implies. Returns a Win32 code.
DWORD ApplyCreationSecurity(const std::string& linux_path, const SECURITY_ATTRIBUTES* attributes);

}  // namespace winemu
