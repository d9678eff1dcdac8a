// Stands in for the object types of the object manager: NtQueryObject
// (basic and type information) and the type names and indexes the layer
// reports for its handles and for the Linux descriptors of a process.
//
// Thread-safety: no shared state; any thread may call.
#pragma once

#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"

namespace winemu {

// NtQueryObject classes and records.
enum OBJECT_INFORMATION_CLASS : uint32_t {
  ObjectBasicInformation = 0,
  ObjectTypeInformation = 2,
};

// A counted UTF-16 text as the native calls return it; lengths in bytes.
struct UNICODE_STRING {
  uint16_t Length;
  uint16_t MaximumLength;
  uint32_t Padding;
  char16_t* Buffer;
};
static_assert(sizeof(UNICODE_STRING) == 16);

struct OBJECT_BASIC_INFORMATION {
  uint32_t Attributes;
  ACCESS_MASK GrantedAccess;
  uint32_t HandleCount;
  uint32_t PointerCount;
  uint32_t Reserved[10];
};
static_assert(sizeof(OBJECT_BASIC_INFORMATION) == 56);

// The type record; the name's characters follow the record in the same
// buffer, terminated.
struct OBJECT_TYPE_INFORMATION {
  UNICODE_STRING TypeName;
  uint32_t TotalNumberOfObjects;
  uint32_t TotalNumberOfHandles;
  uint32_t TotalPagedPoolUsage;
  uint32_t TotalNonPagedPoolUsage;
  uint32_t TotalNamePoolUsage;
  uint32_t TotalHandleTableUsage;
  uint32_t HighWaterNumberOfObjects;
  uint32_t HighWaterNumberOfHandles;
  uint32_t HighWaterPagedPoolUsage;
  uint32_t HighWaterNonPagedPoolUsage;
  uint32_t HighWaterNamePoolUsage;
  uint32_t HighWaterHandleTableUsage;
  uint32_t InvalidAttributes;
  uint32_t GenericMapping[4];
  ACCESS_MASK ValidAccessMask;
  uint8_t SecurityRequired;
  uint8_t MaintainHandleCount;
  uint8_t TypeIndex;
  uint8_t ReservedByte;
  uint32_t PoolType;
  uint32_t DefaultPagedPoolCharge;
  uint32_t DefaultNonPagedPoolCharge;
};
static_assert(sizeof(OBJECT_TYPE_INFORMATION) == 104);

// Type information of a handle of the calling process (also the
// pseudo-handles and descriptor handles); STATUS_INFO_LENGTH_MISMATCH with
// the needed size in *return_length when the buffer is short,
// STATUS_INVALID_HANDLE for an unknown handle.
NTSTATUS NtQueryObject(HANDLE handle, OBJECT_INFORMATION_CLASS info_class, void* info, DWORD length,
                       DWORD* return_length);

// The object type names the layer reports, in the order of their type
// indexes (index i + 2, as the system counts its types from 2).
// "File" for files, directories, pipes, sockets and devices; "Process",
// "Thread", "Token", "Event", "Key", "Section", "Mutant", "Semaphore",
// "Timer", "Job", "IoCompletion", "Directory", "SymbolicLink", "ALPC Port",
// "Desktop", "WindowStation", "Unknown".
const char16_t* ObjectTypeNameByIndex(uint8_t type_index);
uint8_t ObjectTypeIndexByName(WStringView type_name);
// The type of an object of the handle table (by its class); "File" for a
// class the layer does not know.
const char16_t* HandleObjectTypeName(const HandleObject& object);
// The type of a Linux descriptor of a process, from its /proc link:
// regular files, directories, devices, pipes, sockets, inotify and fanotify
// are "File", eventfd and signalfd "Event", pidfd "Process", timerfd
// "Timer", epoll "IoCompletion", memfd "Section"; false when the
// descriptor does not exist.
bool DescriptorTypeName(DWORD pid, int fd, WString* type_name);

}  // namespace winemu
