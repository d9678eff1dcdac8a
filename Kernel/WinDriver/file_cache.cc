#include "Kernel/WinDriver/file_cache.h"

#include <cstring>
#include <string>
#include <vector>

#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/WinDriver/driver_globals.h"

namespace windriver {

using namespace kernelemu;

namespace {

constexpr uint32_t kQueryBufferBytes = 65579;

// Request offset, value offset and size of sections 1-5 (flags 0x2-0x20).
struct Section {
  uint32_t request_offset;
  uint32_t value_offset;
  uint32_t size;
};
constexpr Section kSections[5] = {
    {16, 8, 16}, {32, 24, 20}, {52, 44, 32}, {84, 76, 20}, {104, 96, 32}};
constexpr uint32_t kRequestCount = 136;
constexpr uint32_t kValueCount = 128;

uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t U16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

NTSTATUS CheckRequest(const uint8_t* payload, uint32_t length) {
  if (length < kFileCacheRequestHeader + 4) return STATUS_BUFFER_TOO_SMALL;
  const uint32_t flags = U32(payload + 12);
  const uint16_t count = U16(payload + kRequestCount);
  if (U32(payload + 8) != kFileCacheVersion || count > kFileCacheMaxEntries ||
      (count != 0 && !(flags & 0x40))) {
    return STATUS_INVALID_PARAMETER;
  }
  if (length < count * kFileCacheEntryBytes + 144) return STATUS_BUFFER_TOO_SMALL;
  if (length > kFileCacheRequestMax) return STATUS_BUFFER_OVERFLOW;
  return STATUS_SUCCESS;
}

bool CallerIsTrustedWriter() {
  uint8_t protection = 0;
  return NT_SUCCESS(PsQueryProtection(PsGetCurrentProcessId(), &protection)) &&
         protection == kProtectedLightAntimalware;
}

// The file of the request's handle and its current value (an empty one,
// version 3 without sections, when none is stored or the stored one does
// not fit the caller).
struct Target {
  std::string path;
  bool trusted = false;
  std::vector<uint8_t> value;
};

NTSTATUS ReadCurrent(const uint8_t* payload, Target* target) {
  if (!HasRoutine(kFsRtlSetKernelEaFile) || !HasRoutine(kFsRtlQueryKernelEaFile) ||
      !HasRoutine(kZwQueryInformationProcess)) {
    return STATUS_PROCEDURE_NOT_FOUND;
  }
  uint64_t handle = 0;
  std::memcpy(&handle, payload, 8);
  if (NTSTATUS status = ObReferenceFileByHandle(PsGetCurrentProcessId(), handle, &target->path);
      !NT_SUCCESS(status)) {
    return status;
  }
  if (!IoIsFileOnBootPartition(target->path)) return STATUS_NOT_SUPPORTED;
  target->trusted = CallerIsTrustedWriter();
  void* buffer = ExAllocatePoolZero(kQueryBufferBytes, kDriverTag);
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::vector<uint8_t> stored;
  const NTSTATUS status = FsRtlQueryKernelEaFile(target->path, kFileCacheAttribute, &stored);
  ExFreePoolWithTag(buffer, kDriverTag);
  target->value.assign(kFileCacheValueHeader, 0);
  const bool accepted = NT_SUCCESS(status) && stored.size() >= kFileCacheValueHeader &&
                        stored.size() <= kQueryBufferBytes &&
                        U32(stored.data()) == kFileCacheVersion &&
                        U16(stored.data() + kValueCount) <= kFileCacheMaxEntries &&
                        ((U32(stored.data() + 4) & kFileCacheTrustedBit) != 0) == target->trusted;
  if (accepted) {
    const size_t whole =
        kFileCacheValueHeader + size_t{U16(stored.data() + kValueCount)} * kFileCacheEntryBytes;
    stored.resize(std::max(whole, size_t{kFileCacheValueHeader}), 0);
    target->value = std::move(stored);
  } else {
    const uint32_t version = kFileCacheVersion;
    std::memcpy(target->value.data(), &version, 4);
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS SetFileCacheAttribute(const uint8_t* payload, uint32_t length) {
  if (NTSTATUS status = CheckRequest(payload, length); !NT_SUCCESS(status)) return status;
  Target target;
  if (NTSTATUS status = ReadCurrent(payload, &target); !NT_SUCCESS(status)) return status;
  const uint32_t requested = U32(payload + 12);
  if ((requested & kFileCacheSectionBits) == 0) return STATUS_SUCCESS;
  uint32_t valid = U32(target.value.data() + 4);
  for (int i = 0; i < 5; ++i) {
    const uint32_t bit = 0x2u << i;
    if (!(requested & bit) || (valid & bit)) continue;
    std::memcpy(target.value.data() + kSections[i].value_offset,
                payload + kSections[i].request_offset, kSections[i].size);
    valid |= bit;
  }
  if ((requested & 0x40) && !(valid & 0x40)) {
    const uint16_t count = U16(payload + kRequestCount);
    target.value.resize(kFileCacheValueHeader + size_t{count} * kFileCacheEntryBytes, 0);
    std::memcpy(target.value.data() + kValueCount, &count, 2);
    std::memcpy(target.value.data() + kFileCacheValueHeader, payload + kFileCacheRequestHeader,
                size_t{count} * kFileCacheEntryBytes);
    valid |= 0x40;
  }
  if (requested & kFileCacheTrustedBit) {
    if (!target.trusted) return STATUS_ACCESS_DENIED;
    valid |= kFileCacheTrustedBit;
  }
  std::memcpy(target.value.data() + 4, &valid, 4);
  const uint16_t count = U16(target.value.data() + kValueCount);
  const uint32_t value_length = count * kFileCacheEntryBytes + kFileCacheValueHeader;
  return FsRtlSetKernelEaFile(target.path, kFileCacheAttribute, target.value.data(), value_length);
}

NTSTATUS QueryFileCacheAttribute(uint8_t* payload, uint32_t length) {
  if (NTSTATUS status = CheckRequest(payload, length); !NT_SUCCESS(status)) return status;
  Target target;
  if (NTSTATUS status = ReadCurrent(payload, &target); !NT_SUCCESS(status)) return status;
  if ((U32(target.value.data() + 4) & kFileCacheSectionBits) == 0) return STATUS_NOT_FOUND;
  if (target.value.size() > length - 8) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(payload + 8, target.value.data(), target.value.size());
  return STATUS_SUCCESS;
}

}  // namespace windriver
