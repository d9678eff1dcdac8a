// Stands in for the native registry calls of ntdll and the hive and key
// security calls of advapi32 that backup and restore tools use: NtOpenKeyEx
// (kernel-form names such as "\Registry\Machine\SOFTWARE", opened relative
// to a root key or from the top), NtQueryKey (the key's kernel name and its
// link and volatile flags), NtDeleteKey, NtSetInformationKey (the last-write
// time), RegGetKeySecurity / RegSetKeySecurity, and RegLoadKeyW /
// RegUnLoadKeyW, which mount a hive file under HKEY_USERS.
//
// Emulation, over the store of winemu/registry/registry.h:
// - "\Registry" is the top key; its subkeys are "MACHINE"
//   (HKEY_LOCAL_MACHINE) and "USER" (HKEY_USERS). Names compare without
//   regard to case. A key handle of these calls is a handle of registry.h
//   (every Reg* call takes it) and the other way round.
// - A key's security descriptor is stored with the key in the database (the
//   one RegCreateKeyExW's security attributes give, else a default one that
//   grants SYSTEM and Administrators full control and Users reading).
// - Link keys (REG_OPTION_CREATE_LINK) keep their link flag; opening a link
//   always opens the link key itself, as with OBJ_OPENLINK: links are not
//   followed by this layer.
// - A hive file is a registry database file: "<dir>\config\SOFTWARE" names
//   the subtree HKEY_LOCAL_MACHINE\SOFTWARE of "<dir>\config\registry.db"
//   (likewise SYSTEM, SAM, SECURITY, HARDWARE, and DEFAULT for
//   HKEY_USERS\.DEFAULT). RegLoadKeyW opens that database read only (it is a
//   snapshot's frozen copy, "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN\...")
//   and shows its subtree under HKEY_USERS\<name>: keys below the mount are
//   read from the copy, writes to them give ERROR_ACCESS_DENIED, and a load
//   never writes the live store. Mounts belong to the process that loaded
//   them; HKEY_USERS enumerates them among its subkeys. Handles opened
//   below a mount keep working after the unload.
// - The hive list "HKLM\SYSTEM\CurrentControlSet\Control\hivelist" is
//   published by the store: each loaded hive's kernel name with its file on
//   the system volume's device.
//
// Faults (winemu/base/api_faults.h): "RegLoadKey" and "RegUnLoadKey", with
// the mount name as the subject; "NtOpenKeyEx" (the code is the NTSTATUS
// returned; live keys only), "NtDeleteKey" and "NtSetInformationKey" with
// the key's path below its root (upper case).
// Thread-safety: every call may be made from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "winemu/processes/handles/object_types.h"
#include "winemu/registry/registry.h"
#include "winemu/security/security.h"

namespace winemu {

struct OBJECT_ATTRIBUTES {
  uint32_t Length = sizeof(OBJECT_ATTRIBUTES);
  HANDLE RootDirectory = nullptr;
  const UNICODE_STRING* ObjectName = nullptr;
  uint32_t Attributes = 0;
  void* SecurityDescriptor = nullptr;
  void* SecurityQualityOfService = nullptr;
};
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);

inline constexpr uint32_t OBJ_OPENLINK = 0x100;

// Fills a counted string over a terminated text (not copied).
void RtlInitUnicodeString(UNICODE_STRING* target, const char16_t* source);

// Rights of keys beyond registry.h's.
inline constexpr ACCESS_MASK KEY_DELETE_RIGHT = 0x00010000;  // DELETE
inline constexpr ACCESS_MASK KEY_READ_CONTROL = 0x00020000;  // READ_CONTROL
inline constexpr ACCESS_MASK KEY_WRITE_DAC = 0x00040000;     // WRITE_DAC
inline constexpr ACCESS_MASK KEY_WRITE_OWNER = 0x00080000;   // WRITE_OWNER
inline constexpr ACCESS_MASK KEY_ACCESS_SYSTEM_SECURITY = 0x01000000;

// The security parts a backup reads and writes: owner, group, DACL, SACL.
inline constexpr SECURITY_INFORMATION BACKUP_SECURITY_INFORMATION = 0x00010000;

inline constexpr DWORD ERROR_BADDB = 1009;
inline constexpr NTSTATUS STATUS_KEY_DELETED = static_cast<NTSTATUS>(0xC000017C);

// Opens the key that attributes->ObjectName names: an absolute
// "\Registry\..." name without a root, else a name relative to
// attributes->RootDirectory (an open key or a predefined one). The name may
// hold several components. open_options may carry REG_OPTION_BACKUP_RESTORE
// (the emulation's denied keys of SetRegistryKeyAccessDenied do not apply
// then). STATUS_OBJECT_NAME_NOT_FOUND when the last component is missing,
// STATUS_OBJECT_PATH_NOT_FOUND when an earlier one is or an absolute name
// lies outside "\Registry", STATUS_INVALID_HANDLE for a bad root,
// STATUS_ACCESS_DENIED for a denied key.
NTSTATUS NtOpenKeyEx(HANDLE* key, ACCESS_MASK desired, const OBJECT_ATTRIBUTES* attributes,
                     uint32_t open_options);

enum KEY_INFORMATION_CLASS : uint32_t {
  KeyNameInformation = 3,   // KEY_NAME_INFORMATION
  KeyFlagsInformation = 5,  // KEY_FLAGS_INFORMATION
};
// KEY_NAME_INFORMATION: a 32-bit byte length, then the UTF-16 kernel name
// ("\REGISTRY\MACHINE\SOFTWARE\Vendor"), not terminated.
struct KEY_FLAGS_INFORMATION {
  uint32_t Wow64Flags;
  uint32_t KeyFlags;  // REG_FLAG_VOLATILE, REG_FLAG_LINK
  uint32_t ControlFlags;
};
static_assert(sizeof(KEY_FLAGS_INFORMATION) == 12);
inline constexpr uint32_t REG_FLAG_VOLATILE = 0x1;
inline constexpr uint32_t REG_FLAG_LINK = 0x2;

// Writes the record of `information_class` into buffer; *result_length gets
// the size needed. A buffer too small for the record: STATUS_BUFFER_TOO_SMALL
// (for the name, a buffer that holds the length but not the whole name:
// STATUS_BUFFER_OVERFLOW with the part that fits). STATUS_KEY_DELETED for a
// deleted key, STATUS_INVALID_INFO_CLASS for another class.
NTSTATUS NtQueryKey(HANDLE key, KEY_INFORMATION_CLASS information_class, void* buffer,
                    uint32_t length, uint32_t* result_length);

// Deletes the key of the handle, which needs DELETE access and must have no
// subkeys (STATUS_CANNOT_DELETE); its parent's last-write time moves to now.
NTSTATUS NtDeleteKey(HANDLE key);

enum KEY_SET_INFORMATION_CLASS : uint32_t {
  KeyWriteTimeInformation = 0,  // an 8-byte FILETIME
};
// Sets the key's last-write time; needs KEY_SET_VALUE.
// STATUS_INFO_LENGTH_MISMATCH for a length other than 8.
NTSTATUS NtSetInformationKey(HANDLE key, KEY_SET_INFORMATION_CLASS information_class,
                             const void* information, uint32_t length);

// The parts of the key's descriptor that `information` names, as a
// self-relative descriptor; BACKUP_SECURITY_INFORMATION names all four.
// Needs READ_CONTROL, and ACCESS_SYSTEM_SECURITY for the SACL. A buffer
// smaller than the descriptor: ERROR_INSUFFICIENT_BUFFER with the size.
LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                          PSECURITY_DESCRIPTOR descriptor, DWORD* size);
// Replaces the parts of the key's descriptor that `information` names with
// those of `descriptor` (absolute or self-relative). Needs WRITE_OWNER for
// owner and group, WRITE_DAC for the DACL, ACCESS_SYSTEM_SECURITY for the
// SACL (BACKUP_SECURITY_INFORMATION: all of them).
// ERROR_INVALID_SECURITY_DESCR for a malformed descriptor.
LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                          PSECURITY_DESCRIPTOR descriptor);

namespace internal {
class RegistryStore;
}

// While it lives, the registry reads of this process share one read of the
// database (a walk over thousands of keys then pays the locks of the
// shared database once, not at every key). The reads see the registry as it
// was at the first of them, with this process's own writes; a write or a
// notification check by any thread ends the shared read, and the next read
// begins another. Batches nest. Use it around walks that should not last
// long. Confined to one thread.
class RegistryReadBatch {
 public:
  RegistryReadBatch();
  ~RegistryReadBatch();
  RegistryReadBatch(const RegistryReadBatch&) = delete;
  RegistryReadBatch& operator=(const RegistryReadBatch&) = delete;

 private:
  std::shared_ptr<internal::RegistryStore> store_;
};

// Mounts the hive file `file` under key\sub_key; key must be HKEY_USERS
// (ERROR_INVALID_PARAMETER otherwise), sub_key one new component
// (ERROR_ALREADY_EXISTS when HKEY_USERS has a key or mount of that name).
// ERROR_FILE_NOT_FOUND for a file on no volume or with no database beside
// it, ERROR_BADDB for a file that is not a hive.
LSTATUS RegLoadKeyW(HKEY key, const char16_t* sub_key, const char16_t* file);
// Removes the mount; ERROR_INVALID_PARAMETER when key\sub_key is not one.
LSTATUS RegUnLoadKeyW(HKEY key, const char16_t* sub_key);

}  // namespace winemu
