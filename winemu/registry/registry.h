// Stands in for the Windows registry: key handles, typed values, key
// enumeration and information, deletion, change notification and the
// predefined root keys, as the Reg* calls of advapi32 give them.
//
// Storage: one SQLite database under the sandbox root,
// "<C:>/Windows/System32/config/registry.db" (RegistryDatabasePath), shared
// by every process of the system that runs on the same root: the service,
// the command-line client, the driver host and the tarnvik-reg tool. It runs
// in WAL mode with a busy timeout, and every change is one transaction, so
// several processes read and write it at once. The store follows the
// sandbox root: when a test installs a new root, the next call opens the
// database there (handles opened before keep working on the old one). The
// database is seeded on first use with the keys the system reads: the
// version record of a Windows 11 on Arm installation, the machine GUID
// (generated once), the computer name, the processor and firmware
// descriptions, and the few configuration keys the agent expects to exist.
//
// Semantics that callers branch on, as on Windows:
// - Key and value names compare without regard to case and keep the case
//   they were created with. Subkeys enumerate in case-insensitive name
//   order, values in the order they were first set.
// - Opening a path whose last component is missing gives
//   ERROR_FILE_NOT_FOUND, one whose intermediate component is missing
//   ERROR_PATH_NOT_FOUND; a missing value gives ERROR_FILE_NOT_FOUND.
//   A handle whose key was deleted gives ERROR_KEY_DELETED. A key opened
//   without the right access gives ERROR_ACCESS_DENIED. A buffer that is too
//   small gives ERROR_MORE_DATA with the needed size; enumeration past the
//   end gives ERROR_NO_MORE_ITEMS. Deleting a key that has subkeys, or one
//   of the hive roots directly under HKEY_LOCAL_MACHINE, gives
//   ERROR_ACCESS_DENIED.
// - Last-write times come from winemu's clock. Creating or deleting a key
//   updates its parent's time; setting or deleting a value updates its key's.
// - The process is 64-bit: the default view is the 64-bit one; the 32-bit
//   view (KEY_WOW64_32KEY) redirects HKLM\SOFTWARE to SOFTWARE\WOW6432Node.
// - Narrow (A) calls take and give UTF-8 text; string data read through
//   them is converted from the stored UTF-16.
//
// Change notification (RegNotifyChangeKeyValue) reaches other processes:
// each change appends a record (key path, kind of change) to a change log
// table of the database. A notification thread of each process waits on
// inotify for writes to the database files (and on a wake-up descriptor
// for changes made in the process itself), reads the log records newer than
// each registration, and signals the event of every registration a record
// matches (it also re-reads the log once a second, should an inotify event
// be lost). A registration fires once; closing its key handle signals it as
// well. If the log was pruned past a registration, it is signalled (a
// spurious wake-up rather than a lost one).
//
// Thread-safety: every call may be made from any thread; a key handle may be
// used by several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/security/security_registry.h"

namespace winemu {

// A key handle: a handle of the process table, or one of the predefined keys.
using HKEY = HANDLE;
using REGSAM = uint32_t;
// The registry calls return a Win32 error code.
using LSTATUS = DWORD;

// Predefined keys (sign-extended, as on 64-bit Windows). They need no
// opening and closing them does nothing.
inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<intptr_t>(INT32_MIN));
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<intptr_t>(INT32_MIN + 1));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<intptr_t>(INT32_MIN + 2));
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(static_cast<intptr_t>(INT32_MIN + 3));
inline const HKEY HKEY_CURRENT_CONFIG =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(INT32_MIN + 5));

// Access rights of keys. KEY_QUERY_VALUE, KEY_READ and KEY_ALL_ACCESS come
// from the key-security header, which declares them for NtOpenKey too.
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_EXECUTE = 0x00020019;
static_assert(KEY_QUERY_VALUE == 0x0001 && KEY_READ == 0x00020019 && KEY_ALL_ACCESS == 0x000F003F);

// RegCreateKeyEx options and dispositions.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x1;
inline constexpr DWORD REG_OPTION_CREATE_LINK = 0x2;
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x4;
inline constexpr DWORD REG_OPTION_OPEN_LINK = 0x8;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_RESOURCE_LIST = 8;
inline constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr DWORD REG_QWORD = 11;

// RegGetValue flags.
inline constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
inline constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
inline constexpr DWORD RRF_RT_DWORD = RRF_RT_REG_BINARY | RRF_RT_REG_DWORD;
inline constexpr DWORD RRF_RT_QWORD = RRF_RT_REG_BINARY | RRF_RT_REG_QWORD;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
inline constexpr DWORD RRF_SUBKEY_WOW6464KEY = 0x00010000;
inline constexpr DWORD RRF_SUBKEY_WOW6432KEY = 0x00020000;
inline constexpr DWORD RRF_NOEXPAND = 0x10000000;
inline constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

// RegNotifyChangeKeyValue filters.
inline constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
inline constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
inline constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;
inline constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

// Codes of the registry calls not in errors.h.
inline constexpr DWORD ERROR_CHILD_MUST_BE_VOLATILE = 1021;
inline constexpr DWORD ERROR_DATATYPE_MISMATCH = 1629;
inline constexpr DWORD ERROR_UNSUPPORTED_TYPE = 1630;

// Longest key-name component and value name, in UTF-16 units.
inline constexpr DWORD kMaxKeyNameLength = 255;
inline constexpr DWORD kMaxValueNameLength = 16383;

// ---- Keys --------------------------------------------------------------
// sub_key may be null or empty: the call then opens a new handle to `key`
// itself. One trailing backslash is accepted; a leading backslash or an
// empty component gives ERROR_BAD_PATHNAME, a component longer than 255
// units ERROR_INVALID_PARAMETER.

LSTATUS RegOpenKeyExW(HKEY key, const char16_t* sub_key, DWORD options, REGSAM desired,
                      HKEY* result);
LSTATUS RegOpenKeyExA(HKEY key, const char* sub_key, DWORD options, REGSAM desired, HKEY* result);
// Creates the missing components of sub_key (the class is stored on the last
// one when it is created). *disposition, when given, tells whether the key
// was created. Needs KEY_CREATE_SUB_KEY on `key` when something is created.
// A new last key is volatile with REG_OPTION_VOLATILE, a link with
// REG_OPTION_CREATE_LINK, and keeps the descriptor of security_attributes
// (a SECURITY_ATTRIBUTES, see registry_native.h; ERROR_INVALID_SECURITY_DESCR
// for a malformed one). With REG_OPTION_BACKUP_RESTORE the denied keys of
// SetRegistryKeyAccessDenied still apply.
LSTATUS RegCreateKeyExW(HKEY key, const char16_t* sub_key, DWORD reserved,
                        const char16_t* class_name, DWORD options, REGSAM desired,
                        const void* security_attributes, HKEY* result, DWORD* disposition);
// Closes a key handle; ERROR_INVALID_HANDLE for a handle that is not an open
// key. Predefined keys answer ERROR_SUCCESS.
LSTATUS RegCloseKey(HKEY key);
// Deletes one key that has no subkeys. `desired` selects the view
// (KEY_WOW64_64KEY / KEY_WOW64_32KEY). An empty sub_key gives
// ERROR_INVALID_PARAMETER.
LSTATUS RegDeleteKeyExW(HKEY key, const char16_t* sub_key, REGSAM desired, DWORD reserved);
LSTATUS RegDeleteKeyW(HKEY key, const char16_t* sub_key);
// Deletes sub_key with all its subkeys and values; a null or empty sub_key
// deletes the subkeys and values of `key` and keeps the key.
LSTATUS RegDeleteTreeW(HKEY key, const char16_t* sub_key);
LSTATUS RegFlushKey(HKEY key);

// ---- Values ------------------------------------------------------------
// A null or empty value name names the key's default value.

// Stores data as given (strings are stored with the terminator the caller
// includes). Needs KEY_SET_VALUE. Null data with a size above 0 gives
// ERROR_NOACCESS.
LSTATUS RegSetValueExW(HKEY key, const char16_t* value_name, DWORD reserved, DWORD type,
                       const void* data, DWORD size);
// Data as stored. Null data with a size pointer: the size. A smaller buffer:
// ERROR_MORE_DATA with the needed size. Needs KEY_QUERY_VALUE.
LSTATUS RegQueryValueExW(HKEY key, const char16_t* value_name, DWORD* reserved, DWORD* type,
                         void* data, DWORD* size);
LSTATUS RegQueryValueExA(HKEY key, const char* value_name, DWORD* reserved, DWORD* type, void* data,
                         DWORD* size);
// As RegQueryValueEx of sub_key (opened for reading in the view the flags
// name) with a type restriction (RRF_RT_*; a type outside it gives
// ERROR_UNSUPPORTED_TYPE). Strings come back terminated (room for the
// terminator is counted when the stored data lacks one); REG_EXPAND_SZ is
// expanded and reported as REG_SZ unless RRF_NOEXPAND is given; a
// restriction to 32-bit or 64-bit numbers gives ERROR_DATATYPE_MISMATCH
// for data of another width. RRF_ZEROONFAILURE zeroes the buffer on failure.
LSTATUS RegGetValueW(HKEY key, const char16_t* sub_key, const char16_t* value_name, DWORD flags,
                     DWORD* type, void* data, DWORD* size);
LSTATUS RegGetValueA(HKEY key, const char* sub_key, const char* value_name, DWORD flags,
                     DWORD* type, void* data, DWORD* size);
// Needs KEY_SET_VALUE; ERROR_FILE_NOT_FOUND for a missing value.
LSTATUS RegDeleteValueW(HKEY key, const char16_t* value_name);

// ---- Enumeration and information ---------------------------------------

// The index-th subkey in name order. name_length: in, the buffer's size in
// units including the terminator; out, the name's length without it.
// ERROR_MORE_DATA when the name does not fit, ERROR_NO_MORE_ITEMS past the
// end. Needs KEY_ENUMERATE_SUB_KEYS.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* name_length, DWORD* reserved,
                      char16_t* class_name, DWORD* class_length, uint64_t* last_write_time);
// The index-th value in the order the values were first set; name_length as
// above, the data as RegQueryValueExW gives it. Needs KEY_QUERY_VALUE.
LSTATUS RegEnumValueW(HKEY key, DWORD index, char16_t* name, DWORD* name_length, DWORD* reserved,
                      DWORD* type, void* data, DWORD* data_size);
// Any out pointer may be null. Lengths are in units without the terminator,
// the longest data in bytes. The descriptor size is that of the descriptor
// stored with the key (0 for a key that has the default one, see
// registry_native.h). Needs KEY_QUERY_VALUE.
LSTATUS RegQueryInfoKeyW(HKEY key, char16_t* class_name, DWORD* class_length, DWORD* reserved,
                         DWORD* subkey_count, DWORD* max_subkey_length, DWORD* max_class_length,
                         DWORD* value_count, DWORD* max_value_name_length,
                         DWORD* max_value_data_size, DWORD* security_descriptor_size,
                         uint64_t* last_write_time);

// ---- Change notification -----------------------------------------------

// Asks to be told of changes to `key` (and its subtree when watch_subtree):
// REG_NOTIFY_CHANGE_NAME (subkeys added or deleted), _LAST_SET (values set
// or deleted), _ATTRIBUTES and _SECURITY (never changed by this emulation).
// Asynchronous: the event is signalled at the first matching change made
// after this call, by this or any other process, or when the key handle is
// closed. Synchronous (asynchronous false): the call returns at that point.
// Needs KEY_NOTIFY; ERROR_INVALID_PARAMETER for an empty filter, unknown
// filter bits, or an asynchronous call without an event.
LSTATUS RegNotifyChangeKeyValue(HKEY key, bool watch_subtree, DWORD filter, HANDLE event,
                                bool asynchronous);

// ---- Value writes ------------------------------------------------------

// One value set through the store, by this or any other process of the
// same sandbox root. The store keeps the last writes in the database next
// to the change log (as many as the log), so a watcher in another process
// sees them.
struct RegistryValueWrite {
  WString key_path;    // the key's full path as created: "HKEY_LOCAL_MACHINE\SOFTWARE\..."
  WString value_name;  // empty for the default value
  DWORD type = 0;
  uint32_t data_size = 0;   // the size of the whole value
  std::string data;         // its first bytes, at most kRegistryValueWriteDataBytes
  uint32_t process_id = 0;  // the writing process (Linux pid)
};
inline constexpr uint32_t kRegistryValueWriteDataBytes = 4096;

// Calls `observer` for every value set after this call, in the order of
// the writes, on the store's notification thread (within a second, at once
// for writes of this process). The observer must not watch or unwatch.
// Gives the watch's id (0 when the store cannot be opened).
using RegistryValueWriteObserver = std::function<void(const RegistryValueWrite& write)>;
uint64_t WatchRegistryValueWrites(RegistryValueWriteObserver observer);
// Ends a watch; once it returns the observer is not running and is not
// called again.
void UnwatchRegistryValueWrites(uint64_t watch);

// ---- Value reads -------------------------------------------------------

// One value read through RegQueryValueEx or RegGetValue by another process
// of the same sandbox root (the watcher's own are not told), with the
// read's result: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_MORE_DATA (the
// caller's buffer too small), ...
struct RegistryValueRead {
  WString key_name;    // the key's kernel name: "\REGISTRY\MACHINE\SOFTWARE\..."
  WString value_name;  // empty for the default value
  DWORD status = 0;
  uint32_t process_id = 0;  // the reading process (Linux pid), as the kernel names it
};
// Calls `observer` for every value read of another process after this call,
// on the process's descriptor reader thread ("WinemuReader"), soon after
// the read. One watch per sandbox root at a time: 0 when another process
// (or this one) watches already or the channel cannot be made. A read is
// told only while a watch listens (a process that finds none asks again a
// second later), and dropped when the watcher's queue is full.
using RegistryValueReadObserver = std::function<void(const RegistryValueRead& read)>;
uint64_t WatchRegistryValueReads(RegistryValueReadObserver observer);
// Ends a watch; once it returns the observer is not called again.
void UnwatchRegistryValueReads(uint64_t watch);

// ---- Emulation state ---------------------------------------------------

// The Linux path of the database of the current sandbox root.
std::string RegistryDatabasePath();
// Makes every open or create of the key (a path below `root`, any case)
// fail with ERROR_ACCESS_DENIED in this process, or lifts that again.
void SetRegistryKeyAccessDenied(HKEY root, WStringView path, bool denied);
// Number of notification registrations of this process still pending.
size_t PendingRegistryNotificationCount();

// Faults (winemu/base/api_faults.h) the registry consults, by call name, with
// the key path below its root (upper or lower case) as the subject:
// "RegOpenKeyEx", "RegCreateKeyEx", "RegGetValue", "RegQueryValueEx",
// "RegSetValueEx", "RegDeleteKeyEx", "RegDeleteValue", "RegEnumKeyEx",
// "RegEnumValue", "RegQueryInfoKey" (the subject is the path of the key the
// handle names), "RegNotifyChangeKeyValue".

}  // namespace winemu
