/*
 * Pre-operation guards that refuse or mark particular file operations. SectionSyncPreOperation
 * runs the placeholder guard, then the catalog guard, and completes the request with the first
 * refusal; RefuseReparsePoint reports its refusal to its caller, while QueryOpenPreOperation only
 * marks the request's parameter. They depend on global settings, the agent's process id or the
 * process table, and let the operation proceed when a lookup fails. The catalog guard also relies
 * on a module range remembered across calls until ResetProtectionGuards clears it.
 */
#include "Kernel/WinDriver/protection/protection_guards.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "Kernel/KernelEmu/kernel_file_facts.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_strings.h"
#include "Kernel/KernelEmu/kernel_thread_context.h"
#include "Kernel/WinDriver/files/minifilter.h"
#include "Kernel/WinDriver/port/commands.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/process_table.h"

namespace windriver {

using namespace kernelemu;

namespace {

constexpr uint64_t kSystemProcessId = 4;
// Counted in UTF-16 units: 4096 bytes hold 2048 of them.
constexpr uint32_t kInstallNameChars = 4096 / 2;
constexpr uint8_t kProtectedLight = 1;
constexpr uint8_t kSignerAntimalware = 3;
constexpr uint32_t kCloudFilesTag = 0x9000001A;
// Masking makes all variants compare equal: 0x9000301A & 0xFFFF0FFF is 0x9000001A.
constexpr uint32_t kCloudFilesTagMask = 0xFFFF0FFF;  // bits 12-15 vary
constexpr uint32_t kStackFrames = 32;
// The innermost five frames are left out of the search, so an address found only there does not
// count.
constexpr uint32_t kStackSkip = 5;
// DER of the certificate-trust-list object identifier 1.3.6.1.4.1.311.10.1.
constexpr uint8_t kCatalogMarker[] = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x04,
                                      0x01, 0x82, 0x37, 0x0A, 0x01};

// The remembered Code Integrity range: 0 not looked for, 1 found, 2 absent.
std::atomic<int> g_ci_state{0};
std::atomic<uint64_t> g_ci_base{0};
std::atomic<uint64_t> g_ci_size{0};

// Finds the module range on first use, then tests whether a captured return address lies in it.
// Threads arriving together may each search; the exchange lets just the first one record its
// outcome.
bool CodeIntegrityOnStack() {
  if (g_ci_state.load() == 0) {
    std::vector<SystemModule> modules;
    int state = 2;
    if (NT_SUCCESS(AuxKlibQueryModuleInformation(&modules))) {
      for (const SystemModule& m : modules) {
        if (EqualCaseInsensitive(m.name, kCodeIntegrityModule)) {
          // Base and size are stored before the state becomes 1, so a thread that sees 1 also sees
          // the range.
          g_ci_base = m.base;
          g_ci_size = m.size;
          state = 1;
          break;
        }
      }
    }
    // A failed query and a list without the module both record state 2, which stops further
    // searches until a reset.
    int expected = 0;
    (void)g_ci_state.compare_exchange_strong(expected, state);
  }
  if (g_ci_state.load() != 1) return false;
  uint64_t frames[kStackFrames];
  const uint32_t count = RtlCaptureStackBackTrace(kStackSkip, kStackFrames, frames);
  const uint64_t base = g_ci_base, size = g_ci_size;
  // The unsigned subtraction tests both ends at once. With base 0x1000 and size 0x100, 0x10FF
  // gives 0xFF and is inside, 0x1100 gives 0x100 and is outside, and 0x0FFF wraps to a huge value
  // and is outside.
  return std::any_of(frames, frames + count,
                     [&](uint64_t address) { return address - base < size; });
}

// A kernel-mode request with a forced access check is treated like one from user mode.
bool UserRequest(const CallbackData* data, bool forced_access_check) {
  return !data->kernel_mode || forced_access_check;
}

// The cloud-placeholder image guard: STATUS_ACCESS_DENIED for a
// protected-light process (signer 2 or more; anti-malware only with bit 3)
// mapping a cloud-files placeholder as code.
NTSTATUS PlaceholderImageGuard(const CallbackData* data, const RelatedObjects* objects,
                               uint32_t flags) {
  const SectionSyncParameters& section = data->section;
  // Either an executable page protection or SEC_IMAGE is enough, so an image section mapped
  // read-only counts as code too.
  const bool code = (section.page_protection & kExecuteProtections) != 0 ||
                    (section.allocation_attributes & SEC_IMAGE) != 0;
  const uint64_t pid = data->requestor_process_id;
  if (!code || PsIsSystemThread() || pid == kSystemProcessId ||
      !UserRequest(data, section.forced_access_check)) {
    return STATUS_SUCCESS;
  }
  ProcessObject process;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(pid, &process))) return STATUS_SUCCESS;
  const uint8_t protection = process->protection;
  const uint8_t type = protection & 0x7;
  const uint8_t signer = protection >> 4;
  // The type must be exactly 1: 0x21 (type 1, signer 2) goes on, while 0x22 (type 2) and 0x11
  // (signer 1) are let through.
  if (type != kProtectedLight || signer < 2) return STATUS_SUCCESS;
  if (signer == kSignerAntimalware && (flags & kHardenPlaceholderAntimalware) == 0) {
    return STATUS_SUCCESS;
  }
  if (g_process_table.TestFlags(pid, kProcessNoFileReports) != 0) return STATUS_SUCCESS;
  uint32_t tag = 0;
  // `file_object` is used without a null test here because SectionSyncPreOperation has already
  // turned away requests that lack one.
  if (!NT_SUCCESS(FltQueryFileReparseTag(objects->file_object, &tag))) return STATUS_SUCCESS;
  return (tag & kCloudFilesTagMask) == kCloudFilesTag ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

bool RemoteVolume(Instance* instance) {
  // The context is held only while the answer is worked out and is released before returning. A
  // volume without a context counts as local.
  VolumeInstanceContext* volume = GetVolumeContext(instance);
  if (volume == nullptr) return false;
  const bool remote =
      IsMupVolume(volume) || volume->volume_device_type == FILE_DEVICE_NETWORK_FILE_SYSTEM;
  FltReleaseContext(volume);
  return remote;
}

// The network catalog guard: Code Integrity reading a catalog file from a
// remote device is refused.
NTSTATUS NetworkCatalogGuard(const CallbackData* data, const RelatedObjects* objects) {
  const SectionSyncParameters& section = data->section;
  // The order matters: the null test protects the later use of `file_object->name`, and the stack
  // capture comes last so that it runs only for requests that match everything else.
  if (section.page_protection != PAGE_READONLY || !data->kernel_mode ||
      section.forced_access_check || data->requestor_process_id != kSystemProcessId ||
      objects->file_object == nullptr || !RemoteVolume(objects->instance) ||
      !CodeIntegrityOnStack()) {
    return STATUS_SUCCESS;
  }
  LowerFile* file = nullptr;
  if (!NT_SUCCESS(
          FltCreateFileBelow(objects->instance, objects->file_object->name, false, &file))) {
    return STATUS_SUCCESS;
  }
  uint8_t head[64] = {};
  uint32_t read = 0;
  const NTSTATUS status = FltReadFile(file, 0, head, sizeof head, &read);
  // Closed before the status is looked at, so none of the returns below leaves the file open.
  FltClose(file);
  // 0x30 opens a DER sequence, and 0x82 or 0x83 says that its length follows in two or three
  // bytes. Shorter length forms are let through.
  if (!NT_SUCCESS(status) || read < 2 || head[0] != 0x30 || (head[1] != 0x82 && head[1] != 0x83)) {
    return STATUS_SUCCESS;
  }
  // The 11-byte marker is tried at offsets 36 to 52; the last try ends at byte 63, inside the
  // 64-byte buffer. The check against `read` keeps short files from matching past their data: with
  // 50 bytes read, 39 is the last offset compared.
  for (uint32_t offset = 36; offset <= 52; ++offset) {
    if (offset + sizeof kCatalogMarker <= read &&
        std::memcmp(head + offset, kCatalogMarker, sizeof kCatalogMarker) == 0) {
      return STATUS_ACCESS_DENIED;
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace

bool RefuseReparsePoint(CallbackData* data, const RelatedObjects* objects) {
  const uint32_t code = data->fsctl.control_code;
  // The comparisons come first so that the identity query below runs only for a user-mode reparse
  // request, from a process other than the agent, while a lock is set.
  if ((code != FSCTL_SET_REPARSE_POINT && code != FSCTL_SET_REPARSE_POINT_EX) ||
      data->requestor_process_id == g_port.agent_process_id.load() || data->kernel_mode ||
      objects->file_object == nullptr || !ReparseLockSet()) {
    return false;
  }
  uint8_t identity[FileIdInformationBytes];
  if (!NT_SUCCESS(FltQueryFileIdInformation(objects->file_object, identity)) ||
      !IsReparseLockedFile(identity)) {
    return false;
  }
  // The caller must act on the true result; this function only fills in the status.
  data->status = STATUS_DIRECTORY_NOT_EMPTY;
  data->information = 0;
  return true;
}

PreopStatus SectionSyncPreOperation(CallbackData* data, const RelatedObjects* objects,
                                    void** completion_context) {
  *completion_context = nullptr;
  // Loaded once so that both guards decide on the same flags even if a command changes the setting
  // meanwhile.
  const uint32_t flags = g_settings.HardeningFlags.load();
  if ((flags & (kHardenPlaceholderImages | kHardenNetworkCatalogs)) == 0 ||
      data->section.sync_type != SyncTypeCreateSection || objects->file_object == nullptr) {
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (flags & kHardenPlaceholderImages) status = PlaceholderImageGuard(data, objects, flags);
  // The catalog guard runs only when the placeholder guard let the request through, so the first
  // refusal is not overwritten.
  if (NT_SUCCESS(status) && (flags & kHardenNetworkCatalogs)) {
    status = NetworkCatalogGuard(data, objects);
  }
  if (NT_SUCCESS(status)) return FLT_PREOP_SUCCESS_NO_CALLBACK;
  data->status = status;
  data->information = 0;
  return FLT_PREOP_COMPLETE;
}

PreopStatus QueryOpenPreOperation(CallbackData* data, const RelatedObjects*,
                                  void** completion_context) {
  *completion_context = nullptr;
  const uint64_t pid = data->requestor_process_id;
  ExtraCreateParameter* parameter = data->query_open.stat_parameter;
  // The null test on `parameter` must precede `data.empty()`, and the empty test is what makes the
  // write to `data[0]` below valid.
  if ((g_settings.HardeningFlags.load() & kHardenInstallQueryOpen) == 0 ||
      RtlGetBuildNumber() < 26100 ||
      data->query_open.information_class != FileStatBasicInformation ||
      pid == g_port.agent_process_id.load() || pid == kSystemProcessId ||
      g_process_table.TestFlags(pid, kProcessNoFileReports) != 0 || parameter == nullptr ||
      parameter->data.empty()) {
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  FileNameInformation* name = nullptr;
  if (!NT_SUCCESS(FltGetFileNameInformation(data, FLT_FILE_NAME_NORMALIZED, &name))) {
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  if (NT_SUCCESS(FltParseFileNameInformation(name))) {
    // The path without its volume, cut to the name buffer.
    std::u16string_view parent = name->parent_dir;
    if (!name->volume.empty() && parent.substr(0, name->volume.size()) == name->volume) {
      parent.remove_prefix(name->volume.size());
    }
    std::u16string path(parent);
    path.append(name->final_component);
    if (path.size() > kInstallNameChars) path.resize(kInstallNameChars);
    const std::u16string_view prefix = kInstallDirectoryPrefix;
    if (path.size() >= prefix.size() &&
        EqualCaseInsensitive(std::u16string_view(path).substr(0, prefix.size()), prefix)) {
      // The first byte and the acknowledgement together carry the mark; the operation itself still
      // proceeds.
      parameter->data[0] = 1;
      parameter->acknowledged = true;
    }
  }
  // Reached whether or not the name could be parsed, so the reference obtained above is released
  // either way.
  FltReleaseFileNameInformation(name);
  return FLT_PREOP_SUCCESS_NO_CALLBACK;
}

void ResetProtectionGuards() {
  // State 0 is what makes the next catalog check search again, including after a search that found
  // nothing.
  g_ci_state = 0;
  g_ci_base = 0;
  g_ci_size = 0;
}

}  // namespace windriver
