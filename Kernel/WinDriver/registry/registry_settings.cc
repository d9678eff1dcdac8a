#include "Kernel/WinDriver/registry/registry_settings.h"

#include "Kernel/KernelEmu/kernel_registry.h"

namespace windriver {

std::atomic<uint32_t> g_trace_mode{0};

NTSTATUS ReadRegistryValue(std::u16string_view key, std::u16string_view name, uint32_t type,
                           void* buffer, uint32_t size) {
  return kernelemu::ZwReadRegistryValue(key, name, type, buffer, size);
}

void ReadTraceMode() {
  uint32_t value = 0;
  if (!kernelemu::NT_SUCCESS(ReadRegistryValue(kTraceModeKey, u"ProcessHardeningTraceMode",
                                               kernelemu::REG_DWORD, &value, 4))) {
    value = 0;
  }
  g_trace_mode = value;
}

NTSTATUS ApplyRegistryFeatureMask(uint32_t* flags) {
  uint32_t mask = 0;
  const NTSTATUS status =
      ReadRegistryValue(kFeatureMaskKey, u"Flags", kernelemu::REG_DWORD, &mask, 4);
  if (!kernelemu::NT_SUCCESS(status)) return status;
  *flags &= ~(mask & 0x7f);
  return kernelemu::STATUS_SUCCESS;
}

}  // namespace windriver
