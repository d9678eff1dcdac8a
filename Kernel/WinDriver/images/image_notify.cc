/*
 * Turns an image mapping into at most one message for the connected client. OnImageNotify filters
 * the load, collects its facts in an ImageReport and hands that to QueueImageLoad or, for a
 * recently written driver, to SendImageVariant, which waits for the reply. Two pieces of state are
 * shared: the live flag, which gates the callback and additions to the known-image list, and the
 * list itself, kept under its own push lock. AddKnownImage is refused until StartImageNotification
 * has run, and StopImageNotification lowers the flag before it empties the list.
 */
#include "Kernel/WinDriver/images/image_notify.h"

#include <atomic>
#include <cstring>

#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_strings.h"
#include "Kernel/KernelEmu/kernel_sync.h"
#include "Kernel/KernelEmu/kernel_threads.h"
#include "Kernel/WinDriver/driver_globals.h"
#include "Kernel/WinDriver/port/message_bodies.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/process/user_context.h"

namespace windriver {

using namespace kernelemu;

namespace {

constexpr NTSTATUS STATUS_KNOWN_IMAGES_FULL = static_cast<NTSTATUS>(0xC0E70026);

struct KnownImage {
  uint64_t last_write_time;
  uint16_t byte_length;
  char16_t* name;  // pool copy, tag "SNSR"
};

struct KnownImageList {
  PushLock lock;
  std::vector<KnownImage> entries;  // guarded by lock
};
KnownImageList g_known;
std::atomic<bool> g_image_notify_live{false};

bool CallStackWanted() {
  SharedPushLockGuard guard(g_settings.settings_lock);
  return (g_settings.CallStackConfig[wire::kCallStackFlagsWord] & wire::kStackInImageBodies) != 0;
}

// The time and length tests come first and keep the memcmp inside the stored copy, which has no
// terminator. The comparison is byte for byte, so a path that differs only in letter case is not
// known.
bool IsKnown(uint64_t last_write_time, std::u16string_view name) {
  const size_t bytes = name.size() * 2;
  SharedPushLockGuard guard(g_known.lock);
  for (const KnownImage& entry : g_known.entries) {
    if (entry.last_write_time == last_write_time && entry.byte_length == bytes &&
        std::memcmp(entry.name, name.data(), bytes) == 0) {
      return true;
    }
  }
  return false;
}

// The caller holds g_known.lock exclusive. The entries own their names through raw pointers, so
// the blocks are freed before clear() forgets them.
void FreeEntriesLocked() {
  for (KnownImage& entry : g_known.entries) ExFreePoolWithTag(entry.name, kDriverTag);
  g_known.entries.clear();
}

// Bit 12: an image other than the main one, of doubtful signature, in a
// protected-light process of signer 3 to 7.
bool DoubtfulInProtectedProcess(uint64_t process_id, const ImageInfo& info) {
  // A missing query routine or a process that cannot be looked up counts as not doubtful: the load
  // goes on, just without the mark.
  if (!HasRoutine(kZwQueryInformationProcess)) return false;
  ProcessObject process;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(process_id, &process))) return false;
  if (info.image_base == PsGetProcessSectionBaseAddress(process_id)) return false;
  const uint8_t protection = process->protection;
  // The low three bits are the type, the high four the signer: 0x31 gives type 1 and signer 3 and
  // goes on, while 0x11 gives signer 1 and 0x32 gives type 2, and both stop here.
  const uint32_t type = protection & 0x7;
  const uint32_t signer = protection >> 4;
  if (type != 1 || signer < 3 || signer > 7) return false;
  // Bits 16-18 hold the signature type and bits 12-15 the level: 0x18000 gives type 1 and level 8,
  // which is not doubtful, while 0x16000 gives level 6, which is.
  const uint32_t signature_type = (info.properties >> 16) & 0x7;
  const uint32_t signature_level = (info.properties >> 12) & 0xF;
  return signature_type == 0 || signature_level < 7;
}

}  // namespace

NTSTATUS QueueImageLoad(const ImageReport& r) {
  if (g_settings.AsyncImageLoadEvents == 0) return STATUS_SUCCESS;
  auto* body = reinterpret_cast<wire::ImageLoadBody*>(AllocateBody());
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(body, 0, sizeof *body);
  body->head.type = wire::ASYNC_IMAGE_LOAD;
  body->head.time_stamp = KeQuerySystemTimePrecise();
  body->process_id = static_cast<uint32_t>(r.process_id);
  CopyLongText(r.file_name, body->image_path, wire::kPathFieldChars, &body->image_path_truncated,
               &body->image_path_full_length, &body->image_path_key);
  body->session_id = r.session_id;
  body->kernel_image = r.kernel_image ? 1 : 0;
  body->file_object_flags = r.file_object_flags;
  if (r.network_open_present) {
    body->file_creation_time = r.network_open.creation_time;
    body->file_last_write_time = r.network_open.last_write_time;
    body->file_end_of_file = r.network_open.end_of_file;
  }
  if (r.file_identity_present) body->file_identity = r.file_identity;
  if (CallStackWanted()) (void)CaptureCallStack(&body->call_stack);  // none when it fails
  // An accepted body belongs to the queue, so it is freed here only on failure. Success means
  // queued, not delivered.
  const NTSTATUS status = QueueAsyncMessage(body);
  if (!NT_SUCCESS(status)) FreeBody(body);
  return status;
}

NTSTATUS SendImageVariant(const ImageReport& r, uint32_t subkind, wire::VerdictReply* reply,
                          uint32_t* reply_length) {
  const std::atomic<uint32_t>& setting = subkind == kImageSubkindImage
                                             ? g_settings.SyncImageLoadEvents
                                             : g_settings.SyncDriverLoadEvents;
  // The setting is tested before the client and the pointers, so a switched-off kind answers
  // STATUS_SERVER_DISABLED even when no client is connected.
  if (setting == 0) return STATUS_SERVER_DISABLED;
  if (!ClientConnected()) return STATUS_PORT_NOT_SET;
  if (reply == nullptr || reply_length == nullptr) return STATUS_INVALID_PARAMETER;
  wire::ProcessBody* body = AllocateBody();
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  body->head.type = wire::SYNC_PROCESS;
  body->head.time_stamp = KeQuerySystemTimePrecise();
  body->process_id = static_cast<uint32_t>(r.process_id);
  body->creating_thread_id = static_cast<uint32_t>(r.thread_id);
  body->session_id = r.session_id;
  body->image_variant = 1;
  // Repeats the message's own time stamp; it is not the time the process was created.
  body->create_time = body->head.time_stamp;
  if (r.network_open_present) {
    body->image_file_creation_time = r.network_open.creation_time;
    body->image_last_write_time = r.network_open.last_write_time;
    body->image_end_of_file = r.network_open.end_of_file;
  }
  body->image_file_object_flags = r.file_object_flags;
  if (r.file_identity_present) body->file_identity = r.file_identity;
  CopyLongText(r.file_name, body->image_path, wire::kPathFieldChars, &body->image_path_truncated,
               &body->image_path_full_length, &body->image_path_key);
  if (CallStackWanted()) (void)CaptureCallStack(&body->call_stack);
  body->image_subkind = subkind;
  const NTSTATUS status = SendSyncMessage(body, reply, reply_length);
  FreeBody(body);
  return status;
}

void OnImageNotify(const char16_t* full_name, uint64_t process_id, const ImageInfo* info) {
  // 1-2
  if (full_name == nullptr || full_name[0] == 0 || info == nullptr) return;
  const uint64_t agent = g_port.agent_process_id.load();
  // Agent 0 means none is set. Without that test a kernel image, which arrives with process id 0,
  // would match and be dropped.
  if (agent != 0 && process_id == agent) return;
  if (g_settings.AsyncImageLoadEvents == 0 || !g_image_notify_live) return;
  if ((info->properties & kImagePropertyExtendedInfo) == 0) return;
  if (!info->file_object_present || info->file_device_name.empty()) return;
  const bool kernel = process_id == 0;
  const uint64_t pid = kernel ? 4 : process_id;
  if (g_process_table.TestFlags(pid, kProcessNoImageReports) != 0) return;
  // 3-4
  ImageReport report;
  report.process_id = pid;
  report.kernel_image = kernel;
  report.file_object_flags = info->file_object_flags;
  // full_name serves only for the empty test and this last component; the reported path is built
  // from the file object below. The system library takes this branch in any letter case and so
  // never gets the doubtful mark.
  if (EqualCaseInsensitive(LastComponent(full_name), u"ntdll.dll")) {
    if (IsSyscallResolutionWorker()) return;  // the driver's own mapping
  } else if (DoubtfulInProtectedProcess(pid, *info)) {
    report.file_object_flags |= kImageDoubtfulInProtected;
  }
  // 5: the normalized name of the file object
  if (info->file_name.empty()) return;
  report.file_name = info->file_device_name + info->file_name;
  // 6
  bool synchronous = false;
  if (HasRoutine(kFsRtlQueryInformationFile) && info->network_open_present) {
    report.network_open_present = true;
    report.network_open = info->network_open;
    // Only process images are compared with the known list, and only while their file is
    // unchanged. The doubtful mark set above is part of kImageChangedMask, so a marked image is
    // reported even when listed.
    const uint64_t written = info->network_open.last_write_time;
    if (kernel) {
      const uint64_t now = KeQuerySystemTimePrecise();
      // The first comparison keeps the unsigned difference from wrapping for a file dated in the
      // future. A file written five minutes ago gives 3000000000 units, within the window of
      // 36000000000, and is sent synchronously.
      synchronous = g_settings.SyncDriverLoadEvents != 0 && now >= written &&
                    now - written <= kRecentDriverWindow;
    } else if ((report.file_object_flags & kImageChangedMask) == 0 && written != 0 &&
               IsKnown(written, report.file_name)) {
      return;
    }
  }
  // 7-8
  if (g_settings.ImageAndProcessFileTimestamps != 0 && info->file_identity_present) {
    report.file_identity_present = true;
    std::memcpy(&report.file_identity, info->file_identity, sizeof report.file_identity);
  }
  ProcessTable::Snapshot entry;
  if (g_process_table.Lookup(pid, &entry)) report.session_id = entry.session_id;
  // 9: the driver does not act on the reply
  if (synchronous) {
    report.thread_id = PsGetCurrentThreadId();
    wire::VerdictReply reply{};
    uint32_t reply_length = sizeof reply;
    (void)SendImageVariant(report, kImageSubkindDriver, &reply, &reply_length);
  } else {
    (void)QueueImageLoad(report);  // a lost report never holds the load
  }
}

bool ImageLoadsReported() { return g_image_notify_live && g_settings.AsyncImageLoadEvents != 0; }

void StartImageNotification() {
  {
    ExclusivePushLockGuard guard(g_known.lock);
    FreeEntriesLocked();
  }
  g_image_notify_live = true;
}

void StopImageNotification() {
  // Lowered first, so that callbacks and additions starting from here on turn back before the list
  // is emptied.
  g_image_notify_live = false;
  ClearKnownImages();
}

NTSTATUS AddKnownImage(uint64_t last_write_time, std::u16string_view name) {
  if (!g_image_notify_live) return STATUS_NOT_READY_YET;
  const size_t bytes = name.size() * 2;
  // byte_length has 16 bits, so the longest name is 32767 characters, or 65534 bytes. A zero time
  // is refused, and the callback never looks one up.
  if (bytes == 0 || bytes > 0xFFFF || last_write_time == 0) return STATUS_INVALID_PARAMETER;
  ExclusivePushLockGuard guard(g_known.lock);
  // Counted under the exclusive lock, so two callers cannot both take the last place. Duplicates
  // are not looked for and use up places too.
  if (g_known.entries.size() >= kMaxKnownImages) return STATUS_KNOWN_IMAGES_FULL;
  auto* copy = static_cast<char16_t*>(ExAllocatePoolZero(bytes, kDriverTag));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, name.data(), bytes);
  g_known.entries.push_back({last_write_time, static_cast<uint16_t>(bytes), copy});
  return STATUS_SUCCESS;
}

void ClearKnownImages() {
  ExclusivePushLockGuard guard(g_known.lock);
  FreeEntriesLocked();
}

// Copies the entries out under the shared lock, so the result stays valid after the list is
// cleared.
std::vector<std::pair<uint64_t, std::u16string>> KnownImages() {
  std::vector<std::pair<uint64_t, std::u16string>> out;
  SharedPushLockGuard guard(g_known.lock);
  for (const KnownImage& entry : g_known.entries) {
    out.emplace_back(entry.last_write_time, std::u16string(entry.name, entry.byte_length / 2));
  }
  return out;
}

}  // namespace windriver
