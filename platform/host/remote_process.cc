// The remote process facts of OsUtils (declared in platform/host/os_utils.h): reads
// of another process's environment block and process parameters, its token
// security attributes, and the replacement of a child's standard handles.
#include <cstring>

#include "core/logging.h"
#include "platform/host/os_utils.h"
#include "core/unit_trace.h"
#include "winemu/processes/processes.h"
#include "winemu/security/tokens.h"

namespace OsUtils {
namespace {

constexpr char kUnit[] = "OsUtils";

// The parts of the system's structures that are read.
constexpr size_t kPebSize = 736;
constexpr size_t kPebParametersOffset = 0x20;
constexpr size_t kParametersSize = 240;
constexpr size_t kStdInputOffset = 0x20;
constexpr size_t kStdOutputOffset = 0x28;
constexpr size_t kStdErrorOffset = 0x30;
constexpr size_t kCurrentDirectoryLengthOffset = 0x38;
constexpr size_t kCurrentDirectoryBufferOffset = 0x40;
constexpr size_t kCommandLineLengthOffset = 0x70;
constexpr size_t kCommandLineBufferOffset = 0x78;

constexpr size_t kPeb32Size = 20;
constexpr size_t kPeb32ParametersOffset = 0x10;
constexpr size_t kParameters32Size = 72;
constexpr size_t kCurrentDirectory32LengthOffset = 0x24;
constexpr size_t kCurrentDirectory32BufferOffset = 0x28;

// The longest current directory read, in bytes.
constexpr uint16_t kMaxCurrentDirectoryBytes = 260;
constexpr int kReadAttempts = 3;

constexpr char16_t kProcUniqueName[] = u"TSA://ProcUnique";

template <typename T>
T Field(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(value));
  return value;
}

// A read of exactly `size` bytes.
bool ReadExactly(winemu::HANDLE process, uint64_t address, void* buffer, size_t size) {
  size_t read = 0;
  return winemu::ReadProcessMemory(process, address, buffer, size, &read) && read == size;
}

using winemu::ScopedHandle;

// The address of the native environment block; 0 on failure.
uint64_t PebAddress(winemu::HANDLE process) {
  winemu::PROCESS_BASIC_INFORMATION basic{};
  winemu::DWORD returned = 0;
  if (winemu::NtQueryInformationProcess(process, winemu::ProcessBasicInformation, &basic,
                                        sizeof(basic), &returned) < 0) {
    return 0;
  }
  return basic.PebBaseAddress;
}

}  // namespace

NimboStatus ReadProcessCommandLine(winemu::HANDLE process, WString& out) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const uint64_t peb_address = PebAddress(process);
    if (peb_address == 0) return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    uint8_t peb[kPebSize];
    // An environment block that cannot be read belongs to a process we may
    // not look into; the callers report that without noise.
    if (!ReadExactly(process, peb_address, peb, sizeof(peb))) return kStatusNotPermitted;
    const uint64_t parameters_address = Field<uint64_t>(peb, kPebParametersOffset);
    if (parameters_address == 0) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    uint8_t parameters[kParametersSize];
    if (!ReadExactly(process, parameters_address, parameters, sizeof(parameters))) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    uint16_t length = Field<uint16_t>(parameters, kCommandLineLengthOffset);
    if (length % 2 != 0) --length;
    const uint64_t text_address = Field<uint64_t>(parameters, kCommandLineBufferOffset);
    if (length != 0) {
      // The terminating zero is read with the text and dropped again.
      out.assign((static_cast<size_t>(length) + 2) / 2, u'\0');
      if (!ReadExactly(process, text_address, out.data(), static_cast<size_t>(length) + 2)) {
        return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
      }
      if (out.back() == u'\0') out.pop_back();
    } else {
      out.clear();
    }
    // The process may have changed its parameters while they were read.
    uint64_t parameters_again = 0;
    if (!ReadExactly(process, peb_address + kPebParametersOffset, &parameters_again,
                     sizeof(parameters_again))) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    uint64_t text_again = 0;
    if (!ReadExactly(process, parameters_address + kCommandLineBufferOffset, &text_again,
                     sizeof(text_again))) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    if (parameters_again == parameters_address && text_again == text_address) {
      return kStatusSuccess;
    }
  }
  return TK_UNIT_FAIL(kUnit, kStatusThreadingErrorEncountered);
}

NimboStatus GetProcessCommandLine(uint32_t pid, WString& out) {
  ScopedHandle process(
      winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ, false, pid));
  if (!process) {
    if (pid == 0) return kStatusRequestedInformationIsNotAvailableInThe;
    if (winemu::GetLastError() == winemu::ERROR_ACCESS_DENIED) {
      return TK_UNIT_FAIL(kUnit, kStatusNotPermitted);
    }
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  const NimboStatus status = ReadProcessCommandLine(process.get(), out);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unable to get command line for pid=%d", static_cast<int>(pid));
  }
  return status;
}

NimboStatus ReadProcessCurrentDirectory(winemu::HANDLE process, WString& out) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const uint64_t peb_address = PebAddress(process);
    if (peb_address == 0) return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    uint8_t peb[kPebSize];
    if (!ReadExactly(process, peb_address, peb, sizeof(peb))) return kStatusNotPermitted;
    const uint64_t parameters_address = Field<uint64_t>(peb, kPebParametersOffset);
    if (parameters_address == 0) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    uint8_t parameters[kParametersSize];
    if (!ReadExactly(process, parameters_address, parameters, sizeof(parameters))) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    const uint16_t length = Field<uint16_t>(parameters, kCurrentDirectoryLengthOffset);
    if (length > kMaxCurrentDirectoryBytes) return TK_UNIT_FAIL(kUnit, kStatusTooBig);
    const uint64_t text_address = Field<uint64_t>(parameters, kCurrentDirectoryBufferOffset);
    // Exactly the stored length is read; an odd length leaves the last
    // character half read rather than writing past the text.
    WString text((static_cast<size_t>(length) + 1) / 2, u'\0');
    if (length != 0 && !ReadExactly(process, text_address, text.data(), length)) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    out = std::move(text);
    uint64_t parameters_again = 0;
    if (!ReadExactly(process, peb_address + kPebParametersOffset, &parameters_again,
                     sizeof(parameters_again))) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    uint64_t text_again = 0;
    if (!ReadExactly(process, parameters_address + kCurrentDirectoryBufferOffset, &text_again,
                     sizeof(text_again))) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    if (parameters_again == parameters_address && text_again == text_address) {
      return kStatusSuccess;
    }
  }
  return TK_UNIT_FAIL(kUnit, kStatusThreadingErrorEncountered);
}

NimboStatus ReadProcessCurrentDirectoryWow64(winemu::HANDLE process, WString& out) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    uint64_t peb32_address = 0;
    winemu::DWORD returned = 0;
    if (winemu::NtQueryInformationProcess(process, winemu::ProcessWow64Information, &peb32_address,
                                          sizeof(peb32_address), &returned) < 0 ||
        peb32_address == 0) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    uint8_t peb[kPeb32Size];
    if (!ReadExactly(process, peb32_address, peb, sizeof(peb))) {
      return TK_UNIT_FAIL(kUnit, kStatusNotPermitted);
    }
    const uint32_t parameters_address = Field<uint32_t>(peb, kPeb32ParametersOffset);
    if (parameters_address == 0) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    uint8_t parameters[kParameters32Size];
    if (!ReadExactly(process, parameters_address, parameters, sizeof(parameters))) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    const uint16_t length = Field<uint16_t>(parameters, kCurrentDirectory32LengthOffset);
    if (length > kMaxCurrentDirectoryBytes) return TK_UNIT_FAIL(kUnit, kStatusTooBig);
    const uint32_t text_address = Field<uint32_t>(parameters, kCurrentDirectory32BufferOffset);
    WString text((static_cast<size_t>(length) + 1) / 2, u'\0');
    if (length != 0 && !ReadExactly(process, text_address, text.data(), length)) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    out = std::move(text);
    uint32_t parameters_again = 0;
    if (!ReadExactly(process, peb32_address + kPeb32ParametersOffset, &parameters_again,
                     sizeof(parameters_again))) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    uint32_t text_again = 0;
    if (!ReadExactly(process, uint64_t{parameters_address} + kCurrentDirectory32BufferOffset,
                     &text_again, sizeof(text_again))) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    if (parameters_again == parameters_address && text_again == text_address) {
      return kStatusSuccess;
    }
  }
  return TK_UNIT_FAIL(kUnit, kStatusThreadingErrorEncountered);
}

NimboStatus GetProcessCurrentDirectory(uint32_t pid, WString& out) {
  ScopedHandle process(
      winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ, false, pid));
  if (!process) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::GetLastError());
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  uint16_t machine = 0;
  uint16_t native = 0;
  if (!winemu::IsWow64Process2(process.get(), &machine, &native)) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::GetLastError());
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  NimboStatus status;
  if (machine == winemu::IMAGE_FILE_MACHINE_UNKNOWN) {
    status = ReadProcessCurrentDirectory(process.get(), out);
  } else if (machine == winemu::IMAGE_FILE_MACHINE_I386) {
    status = ReadProcessCurrentDirectoryWow64(process.get(), out);
  } else {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::ERROR_NOT_SUPPORTED);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

NimboStatus GetTokenSecurityAttributes(winemu::HANDLE token,
                                       winemu::TOKEN_SECURITY_ATTRIBUTES_INFORMATION*& out) {
  winemu::DWORD size = 0;
  if (!winemu::GetTokenInformation(token, winemu::TokenSecurityAttributes, nullptr, 0, &size) &&
      winemu::GetLastError() != winemu::ERROR_INSUFFICIENT_BUFFER) {
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  if (size < sizeof(winemu::TOKEN_SECURITY_ATTRIBUTES_INFORMATION))
    return TK_UNIT_FAIL(kUnit, kStatusNotSupported);
  void* block = Memory::Allocate(size);
  if (block == nullptr) return TK_UNIT_FAIL(kUnit, kStatusOutOfMemory);
  if (!winemu::GetTokenInformation(token, winemu::TokenSecurityAttributes, block, size, &size)) {
    Memory::Free(block);
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  auto* attributes = static_cast<winemu::TOKEN_SECURITY_ATTRIBUTES_INFORMATION*>(block);
  const uint64_t needed =
      uint64_t{attributes->AttributeCount} * sizeof(winemu::TOKEN_SECURITY_ATTRIBUTE_V1) +
      sizeof(winemu::TOKEN_SECURITY_ATTRIBUTES_INFORMATION);
  if (attributes->Version != winemu::TOKEN_SECURITY_ATTRIBUTES_INFORMATION_VERSION_V1 ||
      size < needed) {
    Memory::Free(block);
    return TK_UNIT_FAIL(kUnit, kStatusNotSupported);
  }
  out = attributes;
  return kStatusSuccess;
}

NimboStatus GetTokenSecurityAttributeNames(winemu::HANDLE token, std::vector<WString>& out) {
  winemu::TOKEN_SECURITY_ATTRIBUTES_INFORMATION* attributes = nullptr;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetTokenSecurityAttributes(token, attributes));
  out.reserve(out.size() + attributes->AttributeCount);
  for (uint32_t i = 0; i < attributes->AttributeCount; ++i) {
    const winemu::UNICODE_STRING& name = attributes->Attributes[i].Name;
    size_t characters = name.Length / 2;
    if (name.Length > 1 && name.Buffer[characters - 1] == u'\0') --characters;
    out.emplace_back(name.Buffer, characters);
  }
  Memory::Free(attributes);
  return kStatusSuccess;
}

NimboStatus GetProcessUniqueId(winemu::HANDLE token, uint64_t& first, uint64_t& second) {
  winemu::TOKEN_SECURITY_ATTRIBUTES_INFORMATION* attributes = nullptr;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetTokenSecurityAttributes(token, attributes));
  constexpr size_t kNameBytes = (sizeof(kProcUniqueName) / sizeof(char16_t) - 1) * 2;
  NimboStatus result = kStatusNotFound;
  for (uint32_t i = 0; i < attributes->AttributeCount; ++i) {
    const winemu::TOKEN_SECURITY_ATTRIBUTE_V1& record = attributes->Attributes[i];
    // Two values are read: a record with fewer does not qualify.
    if (record.Name.Length != kNameBytes || record.ValueCount < 2 ||
        std::memcmp(record.Name.Buffer, kProcUniqueName, kNameBytes) != 0) {
      continue;
    }
    uint64_t values[2];
    std::memcpy(values, record.Values, sizeof(values));
    first = values[0];
    second = values[1];
    result = kStatusSuccess;
    break;
  }
  Memory::Free(attributes);
  if (result != kStatusSuccess) TK_UNIT_TRACE_SET(kUnit, result);
  return result;
}

NimboStatus GetProcessUniqueIdByPid(uint32_t pid, uint64_t& first, uint64_t& second) {
  ScopedHandle process(winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid));
  if (!process) return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  ScopedHandle token;
  if (!winemu::OpenProcessToken(process.get(), winemu::TOKEN_QUERY, token.out())) {
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  const NimboStatus status = GetProcessUniqueId(token.get(), first, second);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

NimboStatus ReplaceStdHandle(winemu::HANDLE process, int which, winemu::HANDLE source) {
  size_t offset;
  switch (which) {
    case kStdInput:
      offset = kStdInputOffset;
      break;
    case kStdOutput:
      offset = kStdOutputOffset;
      break;
    case kStdError:
      offset = kStdErrorOffset;
      break;
    default:
      return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  const uint64_t peb_address = PebAddress(process);
  if (peb_address == 0) return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  uint8_t peb[kPebSize];
  if (!ReadExactly(process, peb_address, peb, sizeof(peb))) {
    return TK_UNIT_FAIL(kUnit, kStatusNotPermitted);
  }
  const uint64_t parameters_address = Field<uint64_t>(peb, kPebParametersOffset);
  if (parameters_address == 0) {
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  uint8_t parameters[kParametersSize];
  if (!ReadExactly(process, parameters_address, parameters, sizeof(parameters))) {
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  winemu::HANDLE duplicate = nullptr;
  if (!winemu::DuplicateHandle(winemu::GetCurrentProcess(), source, process, &duplicate, 0, true,
                               winemu::DUPLICATE_SAME_ACCESS)) {
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  const uint64_t old_handle = Field<uint64_t>(parameters, offset);
  const uint64_t new_handle = reinterpret_cast<uintptr_t>(duplicate);
  std::memcpy(parameters + offset, &new_handle, sizeof(new_handle));
  size_t written = 0;
  if (!winemu::WriteProcessMemory(process, parameters_address, parameters, sizeof(parameters),
                                  &written) ||
      written != sizeof(parameters)) {
    // The child never learns of the duplicate, so it must not keep it.
    (void)winemu::DuplicateHandle(process, duplicate, nullptr, nullptr, 0, false,
                                  winemu::DUPLICATE_CLOSE_SOURCE);
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  (void)winemu::DuplicateHandle(process, reinterpret_cast<winemu::HANDLE>(old_handle), nullptr,
                                nullptr, 0, false, winemu::DUPLICATE_CLOSE_SOURCE);
  return kStatusSuccess;
}

}  // namespace OsUtils
