// Registry reads of the driver over the shared registry store: kernel key
// paths ("\Registry\Machine\...") opened for read, one value read as
// partial information; and what a registry callback is handed: the key
// objects with their kernel names, the information records of the
// notification classes the driver handles, and the key-object name
// routines. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Kernel/KernelEmu/kernel_status.h"

namespace kernelemu {

inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;

// Reads the value `name` of `key_path`, which must have `type` and exactly
// `size` bytes, into `buffer`. A missing key or value gives
// STATUS_OBJECT_NAME_NOT_FOUND; another type or size
// STATUS_REGISTRY_IO_FAILED; a path outside "\Registry\Machine\"
// STATUS_OBJECT_PATH_NOT_FOUND.
NTSTATUS ZwReadRegistryValue(std::u16string_view key_path, std::u16string_view name, uint32_t type,
                             void* buffer, uint32_t size);

// ---- Registry callbacks ------------------------------------------------------

// Notification classes (REG_NOTIFY_CLASS) the driver handles, and their count.
inline constexpr uint32_t RegNtPostSetValueKey = 16;
inline constexpr uint32_t RegNtPostQueryValueKey = 23;
inline constexpr uint32_t RegNtPostSaveKey = 44;
inline constexpr uint32_t MaxRegNtNotifyClass = 51;

// A key object as a callback sees it: its full kernel name
// ("\REGISTRY\MACHINE\SOFTWARE\...").
struct RegistryKeyObject {
  std::u16string name;
};

// The pre-operation records the post records point to.
struct RegSetValueKeyInformation {
  const RegistryKeyObject* object = nullptr;
  const std::u16string* value_name = nullptr;
  uint32_t title_index = 0;
  uint32_t type = 0;
  const void* data = nullptr;
  uint32_t data_size = 0;
};
struct RegQueryValueKeyInformation {
  const RegistryKeyObject* object = nullptr;
  const std::u16string* value_name = nullptr;
  uint32_t key_value_information_class = 0;
  void* key_value_information = nullptr;
  uint32_t length = 0;
  uint32_t* result_length = nullptr;
};
struct RegSaveKeyInformation {
  const RegistryKeyObject* object = nullptr;
  uint64_t file_handle = 0;
  uint32_t format = 0;
};
// What every post notification is given.
struct RegPostOperationInformation {
  const RegistryKeyObject* object = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  void* pre_information = nullptr;  // one of the records above, or none
  NTSTATUS return_status = STATUS_SUCCESS;
};

// The kernel name of a key object. The extended form gives a name the
// caller releases with CmCallbackReleaseKeyObjectIDEx.
NTSTATUS CmCallbackGetKeyObjectID(const uint64_t* cookie, const RegistryKeyObject* object,
                                  uint64_t* object_id, const std::u16string** name);
NTSTATUS CmCallbackGetKeyObjectIDEx(const uint64_t* cookie, const RegistryKeyObject* object,
                                    uint64_t* object_id, const std::u16string** name,
                                    uint32_t flags);
void CmCallbackReleaseKeyObjectIDEx(const std::u16string* name);
// Extended names given out and not yet released (tests).
size_t OutstandingKeyObjectNames();

// The kernel name of a key path of the Windows layer's registry
// ("HKEY_LOCAL_MACHINE\SOFTWARE\X" -> "\REGISTRY\MACHINE\SOFTWARE\X";
// HKEY_USERS is \REGISTRY\USER, HKEY_CLASSES_ROOT the machine's
// SOFTWARE\Classes, HKEY_CURRENT_USER the user's own key below
// \REGISTRY\USER, HKEY_CURRENT_CONFIG the current hardware profile).
std::u16string KernelKeyName(std::u16string_view path, uint32_t linux_uid);

}  // namespace kernelemu
