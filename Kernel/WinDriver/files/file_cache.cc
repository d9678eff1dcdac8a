#include "Kernel/WinDriver/files/file_cache.h"

#include <cstring>
#include <string>
#include <vector>

#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/WinDriver/driver_globals.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using namespace kernelemu;

namespace {

constexpr uint32_t kQueryBufferBytes = 65579;
constexpr size_t kSignerBytes = sizeof(wire::FileCacheSigner);
constexpr size_t kValueBytes = sizeof(wire::FileCacheValue);

NTSTATUS CheckRequest(const uint8_t* payload, uint32_t length) {
  if (length < wire::kFileCacheRequestMin) return STATUS_BUFFER_TOO_SMALL;
  const wire::FileCacheValue& asked = wire::BodyAs<wire::FileCacheRequest>(payload, length)->value;
  const uint16_t count = asked.signer_count;
  if (asked.version != wire::kFileCacheVersion || count > wire::kFileCacheMaxSigners ||
      (count != 0 && !(asked.flags & wire::kFileCacheSigners))) {
    return STATUS_INVALID_PARAMETER;
  }
  if (length < count * kSignerBytes + wire::kFileCacheRequestMin) return STATUS_BUFFER_TOO_SMALL;
  if (length > wire::kFileCacheRequestMax) return STATUS_BUFFER_OVERFLOW;
  return STATUS_SUCCESS;
}

bool CallerIsTrustedWriter() {
  uint8_t protection = 0;
  return NT_SUCCESS(PsQueryProtection(PsGetCurrentProcessId(), &protection)) &&
         protection == kProtectedLightAntimalware;
}

// The file of the request's handle and its current value (an empty one,
// version 3 without members, when none is stored or the stored one does
// not fit the caller).
struct Target {
  std::string path;
  bool trusted = false;
  std::vector<uint8_t> value;

  wire::FileCacheValue* Value() {
    return wire::BodyAs<wire::FileCacheValue>(value.data(), value.size());
  }
};

NTSTATUS ReadCurrent(const wire::FileCacheRequest& request, Target* target) {
  if (!HasRoutine(kFsRtlSetKernelEaFile) || !HasRoutine(kFsRtlQueryKernelEaFile) ||
      !HasRoutine(kZwQueryInformationProcess)) {
    return STATUS_PROCEDURE_NOT_FOUND;
  }
  if (NTSTATUS status =
          ObReferenceFileByHandle(PsGetCurrentProcessId(), request.file_handle, &target->path);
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
  target->value.assign(kValueBytes, 0);
  const auto* found = wire::BodyAs<wire::FileCacheValue>(stored.data(), stored.size());
  const bool accepted = NT_SUCCESS(status) && found != nullptr &&
                        stored.size() <= kQueryBufferBytes &&
                        found->version == wire::kFileCacheVersion &&
                        found->signer_count <= wire::kFileCacheMaxSigners &&
                        ((found->flags & wire::kFileCacheProtectedWriter) != 0) == target->trusted;
  if (accepted) {
    const size_t whole = kValueBytes + size_t{found->signer_count} * kSignerBytes;
    stored.resize(whole, 0);
    target->value = std::move(stored);
  } else {
    target->Value()->version = wire::kFileCacheVersion;
  }
  return STATUS_SUCCESS;
}

// Copies a member the request carries and the stored value lacks.
template <size_t N>
void TakeMember(uint32_t bit, uint32_t requested, const uint8_t (&from)[N], uint8_t (&to)[N],
                uint32_t* valid) {
  if (!(requested & bit) || (*valid & bit)) return;
  std::memcpy(to, from, N);
  *valid |= bit;
}

}  // namespace

NTSTATUS SetFileCacheAttribute(const uint8_t* payload, uint32_t length) {
  if (NTSTATUS status = CheckRequest(payload, length); !NT_SUCCESS(status)) return status;
  const auto* request = wire::BodyAs<wire::FileCacheRequest>(payload, length);
  Target target;
  if (NTSTATUS status = ReadCurrent(*request, &target); !NT_SUCCESS(status)) return status;
  const wire::FileCacheValue& asked = request->value;
  const uint32_t requested = asked.flags;
  if ((requested & wire::kFileCacheMembers) == 0) return STATUS_SUCCESS;
  wire::FileCacheValue* value = target.Value();
  uint32_t valid = value->flags;
  TakeMember(wire::kFileCacheMd5, requested, asked.md5, value->md5, &valid);
  TakeMember(wire::kFileCacheSha1, requested, asked.sha1, value->sha1, &valid);
  TakeMember(wire::kFileCacheSha256, requested, asked.sha256, value->sha256, &valid);
  TakeMember(wire::kFileCacheCatalogSha1, requested, asked.catalog_sha1, value->catalog_sha1,
             &valid);
  TakeMember(wire::kFileCacheCatalogSha256, requested, asked.catalog_sha256, value->catalog_sha256,
             &valid);
  if ((requested & wire::kFileCacheSigners) && !(valid & wire::kFileCacheSigners)) {
    const uint16_t count = asked.signer_count;
    target.value.resize(kValueBytes + size_t{count} * kSignerBytes, 0);
    target.Value()->signer_count = count;
    const std::span<uint8_t> signers =
        wire::TailOf<wire::FileCacheValue>(target.value.data(), target.value.size());
    std::memcpy(signers.data(), wire::TailOf<wire::FileCacheRequest>(payload, length).data(),
                signers.size());
    valid |= wire::kFileCacheSigners;
  }
  if (requested & wire::kFileCacheProtectedWriter) {
    if (!target.trusted) return STATUS_ACCESS_DENIED;
    valid |= wire::kFileCacheProtectedWriter;
  }
  value = target.Value();
  value->flags = valid;
  const uint32_t value_length =
      static_cast<uint32_t>(value->signer_count * kSignerBytes + kValueBytes);
  return FsRtlSetKernelEaFile(target.path, kFileCacheAttribute, target.value.data(), value_length);
}

NTSTATUS QueryFileCacheAttribute(uint8_t* payload, uint32_t length) {
  if (NTSTATUS status = CheckRequest(payload, length); !NT_SUCCESS(status)) return status;
  auto* request = wire::BodyAs<wire::FileCacheRequest>(payload, length);
  Target target;
  if (NTSTATUS status = ReadCurrent(*request, &target); !NT_SUCCESS(status)) return status;
  if ((target.Value()->flags & wire::kFileCacheMembers) == 0) return STATUS_NOT_FOUND;
  // The stored value goes over the request's, after the handle.
  if (target.value.size() > length - offsetof(wire::FileCacheRequest, value)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  std::memcpy(&request->value, target.value.data(), target.value.size());
  return STATUS_SUCCESS;
}

}  // namespace windriver
