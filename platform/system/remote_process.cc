// The remote process facts of OsUtils (declared in platform/system/os_utils.h): reads
// of another process's environment block and process parameters, its token
// security attributes, and the replacement of a child's standard handles.
#include <cstring>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "core/status.h"
#include "platform/system/os_utils.h"
#include "winemu/processes/processes.h"
#include "winemu/security/tokens.h"

namespace OsUtils {
namespace {

constexpr char kUnit[] = "OsUtils";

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

// The parts of the system's structures that are read, by pointer width: the
// native 64-bit environment block and the 32-bit one of an x86 process under
// WOW64. Each says where its block is and how wide its pointers are.
struct NativeLayout {
  using Pointer = uint64_t;
  static constexpr size_t kPebSize = 736;
  static constexpr size_t kPebParametersOffset = 0x20;
  static constexpr size_t kParametersSize = 240;
  static constexpr size_t kStdInputOffset = 0x20;
  static constexpr size_t kStdOutputOffset = 0x28;
  static constexpr size_t kStdErrorOffset = 0x30;
  static constexpr size_t kCurrentDirectoryLengthOffset = 0x38;
  static constexpr size_t kCurrentDirectoryBufferOffset = 0x40;
  static constexpr size_t kCommandLineLengthOffset = 0x70;
  static constexpr size_t kCommandLineBufferOffset = 0x78;

  // The address of the block; 0 on failure.
  static uint64_t PebAddress(winemu::HANDLE process) {
    winemu::PROCESS_BASIC_INFORMATION basic{};
    winemu::DWORD returned = 0;
    if (winemu::NtQueryInformationProcess(process, winemu::ProcessBasicInformation, &basic,
                                          sizeof(basic), &returned) < 0) {
      return 0;
    }
    return basic.PebBaseAddress;
  }
};

struct Wow64Layout {
  using Pointer = uint32_t;
  static constexpr size_t kPebSize = 20;
  static constexpr size_t kPebParametersOffset = 0x10;
  static constexpr size_t kParametersSize = 72;
  static constexpr size_t kCurrentDirectoryLengthOffset = 0x24;
  static constexpr size_t kCurrentDirectoryBufferOffset = 0x28;
  static constexpr size_t kCommandLineLengthOffset = 0x40;
  static constexpr size_t kCommandLineBufferOffset = 0x44;

  static uint64_t PebAddress(winemu::HANDLE process) {
    uint64_t address = 0;
    winemu::DWORD returned = 0;
    if (winemu::NtQueryInformationProcess(process, winemu::ProcessWow64Information, &address,
                                          sizeof(address), &returned) < 0) {
      return 0;
    }
    return address;
  }
};

// The process parameters as one read found them, with where they were.
template <typename Layout>
struct Parameters {
  uint64_t peb_address = 0;
  uint64_t address = 0;
  uint8_t bytes[Layout::kParametersSize] = {};
};

// Reads the environment block and the parameters it points to. -5 when the
// block's address or the parameters cannot be read, `null_parameters` when
// the block points to none, -15 (not traced: the callers report a process
// we may not look into without noise) when the block cannot be read.
template <typename Layout>
NimboStatus ReadParameters(winemu::HANDLE process, NimboStatus null_parameters,
                           Parameters<Layout>& out) {
  out.peb_address = Layout::PebAddress(process);
  if (out.peb_address == 0) return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  uint8_t peb[Layout::kPebSize];
  if (!ReadExactly(process, out.peb_address, peb, sizeof(peb))) return kStatusNotPermitted;
  out.address = Field<typename Layout::Pointer>(peb, Layout::kPebParametersOffset);
  if (out.address == 0) return TK_UNIT_FAIL(kUnit, null_parameters);
  if (!ReadExactly(process, out.address, out.bytes, sizeof(out.bytes))) {
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  return kStatusSuccess;
}

// The two texts of the parameters that are read, and how each is read.
enum class ParametersText { kCommandLine, kCurrentDirectory };

// Reads one text of the parameters of a process. The process may change
// its parameters while they are read: the block's pointer to them and
// their pointer to the text are read again afterwards, and the whole read
// is repeated while either moved (-43 after the last attempt). What was
// read before that check stays in out.
template <typename Layout>
NimboStatus ReadParametersText(winemu::HANDLE process, ParametersText which, WString& out) {
  const bool command_line = which == ParametersText::kCommandLine;
  const size_t length_offset =
      command_line ? Layout::kCommandLineLengthOffset : Layout::kCurrentDirectoryLengthOffset;
  const size_t buffer_offset =
      command_line ? Layout::kCommandLineBufferOffset : Layout::kCurrentDirectoryBufferOffset;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    Parameters<Layout> parameters;
    const NimboStatus read = ReadParameters<Layout>(
        process,
        command_line ? kStatusFailureInAnExternalSoftwareComponent : kStatusUnexpectedFailure,
        parameters);
    if (read != kStatusSuccess) return read;
    uint16_t length = Field<uint16_t>(parameters.bytes, length_offset);
    const uint64_t text_address = Field<typename Layout::Pointer>(parameters.bytes, buffer_offset);
    if (command_line) {
      // An odd length loses its last byte; the terminating zero is read
      // with the text and dropped again.
      if (length % 2 != 0) --length;
      if (length != 0) {
        out.assign((static_cast<size_t>(length) + 2) / 2, u'\0');
        if (!ReadExactly(process, text_address, out.data(), static_cast<size_t>(length) + 2)) {
          return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
        }
        if (out.back() == u'\0') out.pop_back();
      } else {
        out.clear();
      }
    } else {
      if (length > kMaxCurrentDirectoryBytes) return TK_UNIT_FAIL(kUnit, kStatusTooBig);
      // Exactly the stored length is read; an odd length leaves the last
      // character half read rather than writing past the text.
      WString text((static_cast<size_t>(length) + 1) / 2, u'\0');
      if (length != 0 && !ReadExactly(process, text_address, text.data(), length)) {
        return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
      }
      out = std::move(text);
    }
    typename Layout::Pointer parameters_again = 0;
    if (!ReadExactly(process, parameters.peb_address + Layout::kPebParametersOffset,
                     &parameters_again, sizeof(parameters_again))) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    typename Layout::Pointer text_again = 0;
    if (!ReadExactly(process, parameters.address + buffer_offset, &text_again,
                     sizeof(text_again))) {
      return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    if (parameters_again == parameters.address && text_again == text_address) {
      return kStatusSuccess;
    }
  }
  return TK_UNIT_FAIL(kUnit, kStatusThreadingErrorEncountered);
}

}  // namespace

NimboStatus ReadProcessCommandLine(winemu::HANDLE process, WString& out) {
  return ReadParametersText<NativeLayout>(process, ParametersText::kCommandLine, out);
}

NimboStatus GetProcessCommandLine(uint32_t pid, WString& out) {
  ScopedHandle process(
      winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ, false, pid));
  if (!process) {
    if (pid == 0) return kStatusRequestedInformationIsNotAvailableInThe;
    if (winemu::GetLastError() == winemu::ERROR_ACCESS_DENIED)
      return TK_UNIT_FAIL(kUnit, kStatusNotPermitted);
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  const NimboStatus status = ReadProcessCommandLine(process.get(), out);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unable to get command line for pid=%d", static_cast<int>(pid));
  }
  return status;
}

NimboStatus ReadProcessCurrentDirectory(winemu::HANDLE process, WString& out) {
  return ReadParametersText<NativeLayout>(process, ParametersText::kCurrentDirectory, out);
}

NimboStatus ReadProcessCurrentDirectoryWow64(winemu::HANDLE process, WString& out) {
  return ReadParametersText<Wow64Layout>(process, ParametersText::kCurrentDirectory, out);
}

NimboStatus GetProcessCurrentDirectory(winemu::HANDLE process, WString& out) {
  uint16_t machine = 0;
  uint16_t native = 0;
  if (!winemu::IsWow64Process2(process, &machine, &native)) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::GetLastError());
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  NimboStatus status;
  if (machine == winemu::IMAGE_FILE_MACHINE_UNKNOWN) {
    status = ReadProcessCurrentDirectory(process, out);
  } else if (machine == winemu::IMAGE_FILE_MACHINE_I386) {
    status = ReadProcessCurrentDirectoryWow64(process, out);
  } else {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::ERROR_NOT_SUPPORTED);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

NimboStatus GetProcessCurrentDirectory(uint32_t pid, WString& out, ScopedHandle* opened) {
  ScopedHandle own;
  ScopedHandle& process = opened != nullptr ? *opened : own;
  *process.out() =
      winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ, false, pid);
  if (!process) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::GetLastError());
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  return GetProcessCurrentDirectory(process.get(), out);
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
  const NimboStatus status = GetTokenSecurityAttributes(token, attributes);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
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
  const NimboStatus status = GetTokenSecurityAttributes(token, attributes);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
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
      offset = NativeLayout::kStdInputOffset;
      break;
    case kStdOutput:
      offset = NativeLayout::kStdOutputOffset;
      break;
    case kStdError:
      offset = NativeLayout::kStdErrorOffset;
      break;
    default:
      return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  Parameters<NativeLayout> parameters;
  const NimboStatus read = ReadParameters<NativeLayout>(
      process, kStatusFailureInAnExternalSoftwareComponent, parameters);
  if (read == kStatusNotPermitted) return TK_UNIT_FAIL(kUnit, read);
  if (read != kStatusSuccess) return read;
  winemu::HANDLE duplicate = nullptr;
  if (!winemu::DuplicateHandle(winemu::GetCurrentProcess(), source, process, &duplicate, 0, true,
                               winemu::DUPLICATE_SAME_ACCESS)) {
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  const uint64_t old_handle = Field<uint64_t>(parameters.bytes, offset);
  const uint64_t new_handle = reinterpret_cast<uintptr_t>(duplicate);
  std::memcpy(parameters.bytes + offset, &new_handle, sizeof(new_handle));
  size_t written = 0;
  if (!winemu::WriteProcessMemory(process, parameters.address, parameters.bytes,
                                  sizeof(parameters.bytes), &written) ||
      written != sizeof(parameters.bytes)) {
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
