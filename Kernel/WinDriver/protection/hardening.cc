/*
 * Chooses logging bits and an image-load policy per process and merges them into what the process
 * already has. HardenProcess weighs the build, the process-table flags and the process object,
 * then uses the logging class or, when that fails, the older read/write switch. HardenAllProcesses
 * calls it for the running processes without an image name, so names come from the process
 * objects. HardenProtectedChild stands apart and works from the two protection bytes and the
 * global hardening flags.
 */
#include "Kernel/WinDriver/protection/hardening.h"

#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_strings.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/process_table.h"

namespace windriver {

using namespace kernelemu;

NTSTATUS HardenProcess(uint64_t process_id, uint32_t flags, std::u16string_view image_name,
                       const uint32_t* entry_flags) {
  const uint32_t build = RtlGetBuildNumber();
  if (build < 16299) return STATUS_NOT_SUPPORTED;
  if (process_id == 0) return STATUS_INVALID_PARAMETER;
  const uint32_t table_flags = entry_flags != nullptr
                                   ? *entry_flags
                                   : g_process_table.TestFlags(process_id, kProcessTrustMask);
  // All bits of the mask must be set for the process to be left alone; a partial match is still
  // hardened.
  if ((table_flags & kProcessTrustMask) == kProcessTrustMask) return STATUS_SUCCESS;
  ProcessObject process;
  const bool known = NT_SUCCESS(PsLookupProcessByProcessId(process_id, &process));
  bool lsass = false;
  if (flags & 0x1) {
    std::u16string_view name = image_name;
    if (name.empty() && known) name = process->image_path;
    if (name.size() > 130) name = name.substr(0, 130);
    lsass = EqualCaseInsensitive(LastComponent(name), u"lsass.exe");
  }
  bool eligible = true;
  if (build >= 22000) {
    // Unknown integrity counts as below medium.
    const bool below_medium = !known || process->integrity_level < 0x2000;
    // Eligibility gates bit 0x10 alone. A process that cannot be looked up counts as below medium
    // and so does not get that bit.
    eligible = !(known && process->protection == kProtectedLightAntimalware) && !below_medium;
  }
  if (build < 17763) return STATUS_SUCCESS;
  uint32_t bits = 0;
  NTSTATUS status = ZwQueryProcessLogging(process_id, &bits);
  if (NT_SUCCESS(status)) {
    // The request is ORed into the bits just read, so nothing already set is lost. Requested bit 0
    // is not copied: it arrives only through `lsass`. With flags 0x7f on build 26100, an eligible
    // ordinary process gains 0xE + 0x10 + 0x20 + 0x40 = 0x7e.
    bits |= (lsass ? 0x1 : 0) | (flags & 0xE);
    if (build >= 22000) bits |= (eligible ? (flags & 0x10) : 0) | (flags & 0x20);
    if (build >= 26100) bits |= flags & 0x40;
    status = ZwSetProcessLogging(process_id, bits);
    // A failed set, like a failed query, goes on to the older switch.
    if (NT_SUCCESS(status)) return status;
  }
  // Without the logging class the older read/write switch still logs
  // memory reads of lsass and memory writes.
  uint8_t switches = 0;
  status = ZwQueryProcessReadWriteLogging(process_id, &switches);
  if (!NT_SUCCESS(status)) return status;
  switches |= (lsass ? 0x1 : 0) | ((flags & 0x2) != 0 ? 0x2 : 0);
  return ZwSetProcessReadWriteLogging(process_id, switches);
}

NTSTATUS HardenAllProcesses(uint32_t flags) {
  if (RtlGetBuildNumber() < 16299 || flags == 0) return STATUS_SUCCESS;
  for (uint64_t pid : RunningProcessIds()) {
    (void)HardenProcess(pid, flags, {});  // a process that cannot be hardened is skipped
  }
  return STATUS_SUCCESS;
}

NTSTATUS HardenProtectedChild(uint8_t protection, uint8_t creator_protection, uint64_t process_id) {
  const uint32_t hardening = g_settings.HardeningFlags;
  if ((hardening & 1) == 0 || (protection & 0x7) != 1 || RtlGetBuildNumber() < 10240) {
    return STATUS_SUCCESS;
  }
  const uint8_t creator_type = creator_protection & 0x7;
  const uint8_t creator_signer = creator_protection >> 4;
  // The low three bits are the type and the high four the signer: 0x61 is type 1, signer 6, and
  // 0x12 is type 2, signer 1. Children of either creator are left alone.
  if (creator_type == 2 || (creator_type == 1 && creator_signer == 6)) return STATUS_SUCCESS;
  const uint8_t signer = protection >> 4;
  const bool qualifies = signer == 2 || signer == 4 || signer == 5 || signer == 6 ||
                         (signer == 3 && (hardening & 2) != 0);
  if (!qualifies) return STATUS_SUCCESS;
  if (process_id == 0) return STATUS_INVALID_PARAMETER;
  // The OR keeps policy bits the process already has.
  return ZwSetImageLoadPolicy(process_id, ImageLoadPolicyOf(process_id) | 1u);
}

}  // namespace windriver
