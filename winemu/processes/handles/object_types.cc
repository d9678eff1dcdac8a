#include "winemu/processes/handles/object_types.h"

#include <cstring>
#include <iterator>
#include <string>
#include <typeinfo>

#include "winemu/processes/internal/process_objects.h"
#include "winemu/processes/processes.h"

namespace winemu {

using internal::DescriptorObject;
using internal::ProcessObject;
using internal::ThreadObject;

namespace {

constexpr const char16_t* kTypeNames[] = {
    u"Directory", u"SymbolicLink", u"Token",     u"Job",     u"Process",       u"Thread",
    u"Event",     u"Mutant",       u"Semaphore", u"Timer",   u"IoCompletion",  u"Section",
    u"Key",       u"ALPC Port",    u"File",      u"Desktop", u"WindowStation", u"Unknown",
};
constexpr uint8_t kFirstTypeIndex = 2;

// The type of a descriptor from its /proc link; null when it does not exist.
const char16_t* DescriptorType(DWORD pid, int fd);

}  // namespace

const char16_t* ObjectTypeNameByIndex(uint8_t type_index) {
  const size_t slot = static_cast<size_t>(type_index) - kFirstTypeIndex;
  if (type_index < kFirstTypeIndex || slot >= std::size(kTypeNames)) return u"Unknown";
  return kTypeNames[slot];
}

uint8_t ObjectTypeIndexByName(WStringView type_name) {
  for (size_t i = 0; i < std::size(kTypeNames); ++i) {
    if (type_name == kTypeNames[i]) return static_cast<uint8_t>(i + kFirstTypeIndex);
  }
  return ObjectTypeIndexByName(u"Unknown");
}

const char16_t* HandleObjectTypeName(const HandleObject& object) {
  if (dynamic_cast<const ProcessObject*>(&object) != nullptr) return u"Process";
  if (dynamic_cast<const ThreadObject*>(&object) != nullptr) return u"Thread";
  if (auto* descriptor = dynamic_cast<const DescriptorObject*>(&object)) {
    const char16_t* type = DescriptorType(GetCurrentProcessId(), descriptor->fd());
    return type != nullptr ? type : u"File";
  }
  // The other facilities' classes are told apart by their names.
  const std::string class_name = typeid(object).name();
  struct Rule {
    const char* fragment;
    const char16_t* type;
  };
  static constexpr Rule kRules[] = {
      {"Token", u"Token"},         {"Key", u"Key"},         {"Registry", u"Key"},
      {"Event", u"Event"},         {"Mutant", u"Mutant"},   {"Mutex", u"Mutant"},
      {"Semaphore", u"Semaphore"}, {"Section", u"Section"}, {"Mapping", u"Section"},
      {"Timer", u"Timer"},         {"Job", u"Job"},         {"Completion", u"IoCompletion"},
      {"Port", u"ALPC Port"},      {"File", u"File"},
  };
  for (const Rule& rule : kRules) {
    if (class_name.find(rule.fragment) != std::string::npos) return rule.type;
  }
  return u"File";
}

bool DescriptorTypeName(DWORD pid, int fd, WString* type_name) {
  const char16_t* type = DescriptorType(pid, fd);
  if (type == nullptr) return false;
  *type_name = type;
  return true;
}

namespace {

const char16_t* DescriptorType(DWORD pid, int fd) {
  std::string target;
  if (!internal::ReadProcLink(pid, "fd/" + std::to_string(fd), &target)) return nullptr;
  const char16_t* type = u"File";
  if (target.rfind("anon_inode:", 0) == 0) {
    if (target.find("eventfd") != std::string::npos ||
        target.find("signalfd") != std::string::npos) {
      type = u"Event";
    } else if (target.find("pidfd") != std::string::npos) {
      type = u"Process";
    } else if (target.find("timerfd") != std::string::npos) {
      type = u"Timer";
    } else if (target.find("eventpoll") != std::string::npos) {
      type = u"IoCompletion";
    }
  } else if (target.rfind("/memfd:", 0) == 0) {
    type = u"Section";
  }
  return type;
}

}  // namespace

NTSTATUS NtQueryObject(HANDLE handle, OBJECT_INFORMATION_CLASS info_class, void* info, DWORD length,
                       DWORD* return_length) {
  WString type_name;
  ACCESS_MASK granted = 0;
  const uint64_t value = reinterpret_cast<uintptr_t>(handle);
  if (handle == GetCurrentProcess()) {
    type_name = u"Process";
    granted = PROCESS_ALL_ACCESS;
  } else if (handle == GetCurrentThread()) {
    type_name = u"Thread";
    granted = THREAD_ALL_ACCESS;
  } else if (const int fd = DescriptorFromHandleValue(value); fd >= 0) {
    if (!DescriptorTypeName(GetCurrentProcessId(), fd, &type_name)) return STATUS_INVALID_HANDLE;
    granted = internal::DescriptorAccess(GetCurrentProcessId(), fd);
  } else {
    auto object = ReferenceHandleObject(handle);
    if (!object) return STATUS_INVALID_HANDLE;
    type_name = HandleObjectTypeName(*object);
    if (auto process = std::dynamic_pointer_cast<ProcessObject>(object)) {
      granted = process->access();
    } else if (auto thread = std::dynamic_pointer_cast<ThreadObject>(object)) {
      granted = thread->access();
    } else if (auto descriptor = std::dynamic_pointer_cast<DescriptorObject>(object)) {
      granted = descriptor->access();
    }
  }
  switch (info_class) {
    case ObjectBasicInformation: {
      if (return_length != nullptr) *return_length = sizeof(OBJECT_BASIC_INFORMATION);
      if (info == nullptr || length < sizeof(OBJECT_BASIC_INFORMATION)) {
        return STATUS_INFO_LENGTH_MISMATCH;
      }
      OBJECT_BASIC_INFORMATION basic{};
      basic.GrantedAccess = granted;
      basic.HandleCount = 1;
      basic.PointerCount = 1;
      std::memcpy(info, &basic, sizeof(basic));
      return STATUS_SUCCESS;
    }
    case ObjectTypeInformation: {
      const DWORD needed =
          static_cast<DWORD>(sizeof(OBJECT_TYPE_INFORMATION) + (type_name.size() + 1) * 2);
      if (return_length != nullptr) *return_length = needed;
      if (info == nullptr || length < needed) return STATUS_INFO_LENGTH_MISMATCH;
      auto* record = static_cast<OBJECT_TYPE_INFORMATION*>(info);
      std::memset(record, 0, sizeof(*record));
      auto* text = reinterpret_cast<char16_t*>(static_cast<uint8_t*>(info) + sizeof(*record));
      std::memcpy(text, type_name.c_str(), (type_name.size() + 1) * 2);
      record->TypeName.Length = static_cast<uint16_t>(type_name.size() * 2);
      record->TypeName.MaximumLength = static_cast<uint16_t>(type_name.size() * 2 + 2);
      record->TypeName.Buffer = text;
      record->TotalNumberOfObjects = 1;
      record->TotalNumberOfHandles = 1;
      record->ValidAccessMask = 0x001FFFFF;
      record->TypeIndex = ObjectTypeIndexByName(type_name);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_INFO_CLASS;
}

}  // namespace winemu
