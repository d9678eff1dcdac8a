#include "platform/process/system_handles.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"
#include "winemu/processes/processes.h"

namespace Handle {
namespace {

constexpr char kUnit[] = "Handle";
constexpr uint32_t kInitialQueryBytes = 4096;
// The buffer doubles up to here; a table that needs more is refused rather
// than letting the 32-bit size overflow.
constexpr uint32_t kMaxQueryBytes = 1u << 30;
constexpr uint32_t kTypeInformationBytes = 4096;

constexpr bool Is64BitArchitecture() { return sizeof(void*) == 8; }

}  // namespace

NimboStatus EnumerateSystemHandles(OsUtils::SystemHandleTable& table) {
  if (!Is64BitArchitecture()) return TK_UNIT_FAIL(kUnit, kStatusInvalidOperation);
  uint32_t size = kInitialQueryBytes;
  std::vector<uint8_t> buffer(size, 0);
  winemu::NTSTATUS status = winemu::NtQuerySystemInformation(
      winemu::SystemExtendedHandleInformation, buffer.data(), size, nullptr);
  while (status == winemu::STATUS_INFO_LENGTH_MISMATCH) {
    if (size > kMaxQueryBytes / 2) return TK_UNIT_FAIL(kUnit, kStatusTooBig);
    size *= 2;
    buffer.assign(size, 0);
    status = winemu::NtQuerySystemInformation(winemu::SystemExtendedHandleInformation,
                                              buffer.data(), size, nullptr);
  }
  uint64_t count = 0;
  if (winemu::NT_SUCCESS(status)) {
    std::memcpy(&count, buffer.data(), sizeof(count));
    // Never read past what the buffer holds, whatever the count says.
    const uint64_t fits = (size - offsetof(winemu::SYSTEM_HANDLE_INFORMATION_EX, Handles)) /
                          sizeof(OsUtils::SystemHandleEntry);
    if (count > fits) count = fits;
  }
  const uint8_t* entries = buffer.data() + offsetof(winemu::SYSTEM_HANDLE_INFORMATION_EX, Handles);
  for (uint64_t i = 0; i < count; ++i) {
    OsUtils::SystemHandleEntry entry;
    std::memcpy(&entry, entries + i * sizeof(entry), sizeof(entry));
    table[entry.UniqueProcessId].push_back(entry);
  }
  TK_UNIT_LOG(kUnit, kLogDebug, "Found [%d] handles", static_cast<int>(count));
  return kStatusSuccess;
}

NimboStatus PrepareHandleSection(OsUtils::TokenInformationCache& context) {
  if (context.handle_table_prepared) return kStatusSuccess;
  context.handle_table.clear();
  const NimboStatus status = EnumerateSystemHandles(context.handle_table);
  context.handle_table_prepared = true;
  return status;
}

NimboStatus AttachHandleTypes(uint32_t pid, ProcessHandleSet& handles,
                              const std::shared_ptr<OsUtils::TokenInformationCache>& context) {
  if (!Is64BitArchitecture()) return TK_UNIT_FAIL(kUnit, kStatusInvalidOperation);
  if (!context || !context->handle_table_prepared) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  winemu::HANDLE process = winemu::OpenProcess(
      winemu::PROCESS_QUERY_LIMITED_INFORMATION | winemu::PROCESS_DUP_HANDLE, false, pid);
  if (process == nullptr) return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  auto found = context->handle_table.find(pid);
  if (found == context->handle_table.end()) {
    winemu::CloseHandle(process);
    return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  }
  handles.clear();
  std::vector<uint8_t> type_buffer(kTypeInformationBytes);
  for (const OsUtils::SystemHandleEntry& entry : found->second) {
    const auto value = reinterpret_cast<winemu::HANDLE>(static_cast<uintptr_t>(entry.HandleValue));
    winemu::HANDLE duplicate = nullptr;
    bool duplicated = winemu::DuplicateHandle(process, value, winemu::GetCurrentProcess(),
                                              &duplicate, 0, false, winemu::DUPLICATE_SAME_ACCESS);
    if (!duplicated) {
      duplicated = winemu::DuplicateHandle(process, value, winemu::GetCurrentProcess(), &duplicate,
                                           winemu::MAXIMUM_ALLOWED, false, 0);
    }
    ProcessHandleRecord record;
    record.handle_value = static_cast<uint32_t>(entry.HandleValue);
    if (duplicated) {
      winemu::DWORD returned = 0;
      if (winemu::NtQueryObject(duplicate, winemu::ObjectTypeInformation, type_buffer.data(),
                                kTypeInformationBytes, &returned) >= 0) {
        const auto* type =
            reinterpret_cast<const winemu::OBJECT_TYPE_INFORMATION*>(type_buffer.data());
        if (type->TypeName.Buffer != nullptr &&
            StringLib::WideCharsToUtf8(type->TypeName.Buffer, type->TypeName.Length / 2,
                                       record.type_name) != kStatusSuccess) {
          record.type_name.clear();
        }
      }
      winemu::CloseHandle(duplicate);
    }
    handles.insert(std::move(record));
  }
  winemu::CloseHandle(process);
  return kStatusSuccess;
}

}  // namespace Handle
