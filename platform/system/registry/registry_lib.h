// RegistryLib: reading and writing single registry values of the local
// machine (operating-system facts, hardware descriptions, domain
// membership, the machine GUID, installer and filter-manager values).
// Every operation addresses HKEY_LOCAL_MACHINE in the 64-bit view, opens a
// fresh handle and closes it before returning, and maps each failure to a
// NimboStatus; the multi-string helpers translate between the registry's
// multi-string format and lists of StringLib::Unicode strings. Walking key
// trees and deleting them is RegistryApi's (platform/system/registry/registry_api.h).
// Out-parameters are written only on success (BuildMultiString also gives
// back the needed size on kStatusAProvidedBufferIsTooSmall). Failures write the "Cleanup status"
// trace and, where noted, record the registry call's error for the thread
// (Logging::SetThreadSystemStatus) so the caller's "Function returned error
// status" line can show it.
// Thread-safety: no shared state; every operation may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"
#include "winemu/registry/registry.h"

namespace StringLib {
class Unicode;
}

namespace RegistryLib {

// Owns one open key handle and closes it when it goes out of scope.
class ScopedKey {
 public:
  ScopedKey() = default;
  explicit ScopedKey(winemu::HKEY key) : key_(key) {}
  ~ScopedKey() { Reset(); }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;

  winemu::HKEY get() const { return key_; }
  bool IsValid() const { return winemu::IsValidHandleValue(key_); }
  // Closes the key held (if any) and takes `key`.
  void Reset(winemu::HKEY key = nullptr);

 private:
  winemu::HKEY key_ = nullptr;
};

// Opens HKEY_LOCAL_MACHINE itself with all access in the 64-bit view into
// *key (the caller closes it). kStatusFailedToOpenRegistryKey when it cannot be opened.
NimboStatus OpenKey(winemu::HKEY* key);

// The byte size of a value's data (any type), through the narrow call.
// kStatusFailedToOpenRegistryKey root not opened; kStatusInvalidFile the key path does not exist
// (code 3); kStatusFailedToGetRegistryValueSize any other failure, a missing value included
// (recorded).
NimboStatus GetValueSize(const char* sub_key, const char* value_name, uint32_t* size);
// Reads a value's data (any type) into buffer; *size is the buffer's size in
// and the data's size out. kStatusFailedToOpenRegistryKey; kStatusInvalidFile (code 3);
// kStatusFailedToGetRegistryValue any other failure (recorded), a buffer too small for the data
// included.
NimboStatus GetValue(const char* sub_key, const char* value_name, void* buffer, uint32_t* size);
// A value as narrow text: the size query, a zeroed buffer of size + 1
// bytes, the read, and the text up to the first NUL. kStatusInvalidParameter for a null value
// name; the statuses of GetValueSize and GetValue.
NimboStatus GetStringValue(const char* sub_key, const char* value_name, std::string& out);
// The same through the wide calls, with a buffer of size + 1 UTF-16 units.
// The size query gives kStatusInvalidFile for code 3 and kStatusFailedToGetRegistryValueSize
// otherwise (not recorded); the read gives kStatusInvalidFile for codes 2 and 3 and
// kStatusFailedToGetRegistryValue otherwise (recorded).
NimboStatus GetWideStringValue(const char16_t* sub_key, const char16_t* value_name, WString& out);
// A 4-byte value of any type. kStatusFailedToOpenRegistryKey; kStatusInvalidFile for codes 2 and 3;
// kStatusFailedToGetRegistryValue otherwise (recorded).
NimboStatus GetDwordValue(const char16_t* sub_key, const char16_t* value_name, uint32_t& out);

// The strings of a multi-string buffer of byte_length bytes, in buffer
// order; empty entries are dropped and a missing final terminator is
// tolerated. kStatusInvalidParameter for null data, a length below 2 or a non-empty out list.
NimboStatus ParseMultiString(std::vector<std::shared_ptr<StringLib::Unicode>>& out,
                             const char16_t* data, uint32_t byte_length);
// Packs the list (each element UTF-16, else kStatusInvalidType) into the multi-string
// format. The needed size is the sum of 2 x length + 2 over the elements
// plus 2; a smaller *size (or no buffer) gives kStatusAProvidedBufferIsTooSmall with the needed
// size in *size. Otherwise the buffer is zeroed and filled; *size is left as given.
NimboStatus BuildMultiString(const std::vector<std::shared_ptr<StringLib::Unicode>>& list,
                             uint8_t* buffer, uint32_t& size);

// Creates or opens sub_key below `parent` (HKEY_LOCAL_MACHINE or an open
// key), non-volatile, all access, 64-bit view; `out` takes the handle and
// *disposition tells REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
// kStatusInvalidParameter for an invalid parent; kStatusFailedToOpenOrCreateRegistryKey when the
// key cannot be created (recorded).
NimboStatus CreateKey(winemu::HKEY parent, const char16_t* sub_key, ScopedKey& out,
                      uint32_t& disposition);
// Writes one value of the given type. kStatusInvalidParameter for an invalid key, or data and
// size that do not agree (data with size 0, or size without data; no data
// and size 0 writes an empty value); kStatusFailedToSetRegistryValue when the write fails
// (recorded).
NimboStatus SetValue(winemu::HKEY key, const char16_t* value_name, uint32_t type, const void* data,
                     uint32_t size);

}  // namespace RegistryLib
