#include "Kernel/WinDriver/files/file_tracking.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>

#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_strings.h"
#include "Kernel/WinDriver/driver_entry.h"
#include "Kernel/WinDriver/driver_globals.h"
#include "Kernel/WinDriver/files/file_messages.h"
#include "Kernel/WinDriver/port/name_patterns.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/process/user_context.h"
#include "Kernel/WinDriver/protection/device_control.h"

namespace windriver {

using namespace kernelemu;

namespace {

std::atomic<uint64_t> g_live_handles{0};
std::atomic<uint64_t> g_live_streams{0};
std::atomic<uint64_t> g_prefetcher_opens{0};
std::atomic<uint64_t> g_signed_skips{0};
std::atomic<uint64_t> g_rejected_low_integrity{0};
std::atomic<uint64_t> g_rejected_protected{0};

constexpr uint64_t kSystemProcessId = 4;
constexpr uint32_t kReparseTagGiveUp = 54;
constexpr uint32_t kVerdictRefuse = 2;
constexpr uint32_t kVerdictAllowAndKeep = 3;

constexpr std::array<std::u16string_view, 8> kExecutables = {u"EXE", u"DLL", u"OCX", u"DRV",
                                                             u"SCR", u"MUI", u"COM", u"SYS"};
constexpr std::array<std::u16string_view, 13> kDocuments = {
    u"PDF", u"PPT",  u"PPTX", u"RTF", u"TXT", u"PNG", u"JPG",
    u"GIF", u"HTML", u"HTM",  u"CSS", u"JS",  u"XML"};
constexpr std::array<std::u16string_view, 40> kActiveContent = {
    u"OCX",  u"DRV",  u"SCR",  u"MUI",  u"DLL", u"EXE",   u"COM",  u"SYS",  u"DOC", u"DOCX",
    u"DOCM", u"DOT",  u"DOTM", u"DOTX", u"MHT", u"MHTML", u"WIZ",  u"XLAM", u"XLT", u"XLTM",
    u"XLS",  u"XLSB", u"XLSM", u"XLSX", u"XML", u"PPT",   u"PPTM", u"PPTX", u"POT", u"POTM",
    u"POTX", u"PPS",  u"PPSM", u"PPSX", u"PDF", u"JS",    u"BAT",  u"PY",   u"PS1", u"JAR"};

template <size_t N>
bool InList(const std::array<std::u16string_view, N>& list, std::u16string_view extension) {
  for (std::u16string_view entry : list) {
    if (EqualCaseInsensitive(entry, extension)) return true;
  }
  return false;
}

uint32_t Disposition(const CreateParameters& create) { return create.options >> 24; }

// Whether the requestor may be asked about an execute open: the System
// process, or a process of at least medium integrity that is not protected
// beyond the anti-malware signer.
bool LoadCheckRequestor(uint64_t process_id) {
  if (process_id == kSystemProcessId) return true;
  ProcessObject process;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(process_id, &process))) return true;
  if (process->integrity_level < 0x2000) {
    ++g_rejected_low_integrity;
    return false;
  }
  const uint8_t type = process->protection & 0x7;
  const uint8_t signer = process->protection >> 4;
  if (type == 2 || (type == 1 && (signer == 2 || signer >= 4))) {
    ++g_rejected_protected;
    return false;
  }
  return true;
}

void FreeCreateContext(CreateCheckContext* context) {
  if (context == nullptr) return;
  FltReleaseFileNameInformation(context->name);
  ExFreePoolWithTag(context, kCreateContextTag);
}

FileReport ReportFromOpen(const CallbackData* data, const CreateCheckContext* context,
                          const VolumeInstanceContext* volume) {
  FileReport report;
  report.process_id = data->requestor_process_id;
  report.thread_id = static_cast<uint32_t>(data->requestor_thread_id);
  report.desired_access = data->create.desired_access;
  report.share_access = data->create.share_access;
  report.create_options = data->create.options & 0xFFFFFF;
  report.create_disposition = Disposition(data->create);
  report.file_attributes = data->create.file_attributes;
  report.name = context->name->name;
  report.volume = volume;
  report.user_sid = context->user_sid;
  report.token_id = context->token_id;
  report.call_stack = &context->call_stack;
  return report;
}

// Asks the service about an open for execution, unless the file's cached
// signing level vouches for it or the stream was allowed since the last
// epoch; a refusal cancels the open while it has no handle yet.
void CheckExecuteOpen(CallbackData* data, const RelatedObjects* objects,
                      const CreateCheckContext* context, const VolumeInstanceContext* volume) {
  const uint64_t pid = data->requestor_process_id;
  if (HasRoutine(kSeGetCachedSigningLevel) && pid != kSystemProcessId) {
    uint32_t flags = 0;
    uint8_t level = 0;
    if (NT_SUCCESS(SeGetCachedSigningLevel(data->file_object, &flags, &level)) && (flags & 0x2) &&
        (level == 8 || level == 12 || level == 14)) {
      ++g_signed_skips;
      return;
    }
  }
  void* found = nullptr;
  FileStreamContext* stream = nullptr;
  if (NT_SUCCESS(FltGetStreamContext(objects->instance, data->file_object, &found))) {
    stream = static_cast<FileStreamContext*>(found);
  }
  uint64_t epoch = 0;
  {
    SharedPushLockGuard guard(g_settings.epoch_lock);
    epoch = g_settings.WriteSuppressionEpoch;
  }
  uint64_t stamp = 0;
  ExecuteOpenRequest request;
  if (stream != nullptr) {
    std::lock_guard guard(stream->lock);
    stamp = stream->verdict_stamp;
    request.creator_process_id = stream->creator_process_id;
    request.creator_create_time = stream->creator_create_time;
  }
  if (stamp >= epoch) {
    if (stream != nullptr) FltReleaseContext(stream);
    return;
  }
  request.process_id = pid;
  request.thread_id = data->requestor_thread_id;
  ProcessTable::Snapshot requestor{};
  if (g_process_table.Lookup(pid, &requestor)) request.session_id = requestor.session_id;
  request.name = context->name->name;
  request.volume = volume;
  request.call_stack = &context->call_stack;
  // A driver file names the process that wrote it while that process lives.
  uint64_t alive_since = 0;
  if (request.creator_process_id != 0 && EqualCaseInsensitive(context->name->extension, u"SYS") &&
      NT_SUCCESS(g_process_table.GetCreateTime(request.creator_process_id, &alive_since)) &&
      alive_since == request.creator_create_time) {
    request.creator_known = true;
    (void)GetProcessTokenUniqueId(request.creator_process_id, &request.creator_token_id);
    ProcessTable::Snapshot creator{};
    if (g_process_table.Lookup(request.creator_process_id, &creator)) {
      request.session_id = creator.session_id;
    }
  }
  wire::VerdictReply reply{};
  if (SendExecuteOpenRequest(request, &reply) == STATUS_SUCCESS) {
    if (reply.verdict == kVerdictRefuse) {
      if (!data->file_object->handle_created) {
        FltCancelFileOpen(objects->instance, data->file_object);
        data->status = STATUS_VIRUS_INFECTED;
        data->information = 0;
      }
    } else if (stream != nullptr && (reply.verdict == kVerdictAllowAndKeep || reply.verdict == 0)) {
      std::lock_guard guard(stream->lock);
      stream->verdict_stamp = reply.verdict == kVerdictAllowAndKeep ? KeTickCountMs() : 0;
    }
  }
  if (stream != nullptr) FltReleaseContext(stream);
}

}  // namespace

uint32_t ExtensionClasses(std::u16string_view extension) {
  uint32_t classes = kClassAny;
  if (extension.empty()) return classes;
  if (InList(kExecutables, extension)) classes |= kClassExecutable;
  if (InList(kDocuments, extension)) classes |= kClassDocument;
  if (InList(kActiveContent, extension)) classes |= kClassActiveContent;
  return classes;
}

FileHandleContext* NewHandleContext() {
  void* allocated = nullptr;
  if (!NT_SUCCESS(FltAllocateContext(nullptr, ContextType::kStreamHandle, sizeof(FileHandleContext),
                                     &allocated))) {
    return nullptr;
  }
  auto* handle = static_cast<FileHandleContext*>(allocated);
  ++g_live_handles;
  handle->lock = new (std::nothrow) PushLock;
  if (handle->lock == nullptr) {
    FltReleaseContext(handle);
    return nullptr;
  }
  return handle;
}

FileStreamContext* NewStreamContext() {
  void* allocated = nullptr;
  if (!NT_SUCCESS(FltAllocateContext(nullptr, ContextType::kStream, sizeof(FileStreamContext),
                                     &allocated))) {
    return nullptr;
  }
  ++g_live_streams;
  return new (allocated) FileStreamContext{};
}

void HandleContextCleanup(void* context, ContextType) {
  auto* handle = static_cast<FileHandleContext*>(context);
  FltReleaseFileNameInformation(handle->name);
  handle->name = nullptr;
  delete handle->lock;
  handle->lock = nullptr;
  --g_live_handles;
}

void StreamContextCleanup(void*, ContextType) { --g_live_streams; }

// Seams only tests drive: they check every context was released.
uint64_t LiveHandleContexts() { return g_live_handles; }
uint64_t LiveStreamContexts() { return g_live_streams; }

NTSTATUS IsExecutableContent(Instance* instance, std::u16string_view name, bool reparse_point,
                             uint64_t* size, bool* executable) {
  *size = 0;
  *executable = false;
  constexpr std::u16string_view kMup = u"\\Device\\Mup";
  if (name.size() >= kMup.size() && EqualCaseInsensitive(name.substr(0, kMup.size()), kMup)) {
    return STATUS_NOT_SUPPORTED;
  }
  bool open_reparse = false;
  if (reparse_point) {
    LowerFile* probe = nullptr;
    if (NTSTATUS status = FltCreateFileBelow(instance, name, true, &probe); !NT_SUCCESS(status)) {
      return status;
    }
    uint32_t tag = 0;
    const NTSTATUS status = FltQueryReparseTag(probe, &tag);
    FltClose(probe);
    if (!NT_SUCCESS(status)) return status;
    if (tag == kReparseTagGiveUp) return STATUS_NOT_SUPPORTED;
    open_reparse = tag != 0;
  }
  LowerFile* file = nullptr;
  if (NTSTATUS status = FltCreateFileBelow(instance, name, open_reparse, &file);
      !NT_SUCCESS(status)) {
    return status;
  }
  NTSTATUS status = FltSetTimesUnchanged(file);
  uint64_t end = 0;
  if (NT_SUCCESS(status)) status = FltQueryEndOfFile(file, &end);
  if (NT_SUCCESS(status)) {
    *size = end;
    if (end > 1 && end <= g_settings.FileSizeLimit) {
      char head[2] = {};
      uint32_t read = 0;
      status = FltReadFile(file, 0, head, 2, &read);
      if (NT_SUCCESS(status) && read == 2) {
        *executable = (head[0] == 'M' && head[1] == 'Z') || (head[0] == 'X' && head[1] == '5');
      }
    }
  }
  FltClose(file);
  return status;
}

void MarkStreamModified(FileStreamContext* stream, uint64_t process_id, bool force) {
  if (stream == nullptr || process_id == 0) return;
  uint64_t record = 0;
  (void)g_process_table.GetCreateTime(process_id, &record);
  std::lock_guard guard(stream->lock);
  const bool changed = stream->last_writer != process_id || stream->last_writer_record != record;
  stream->last_writer = process_id;
  stream->last_writer_record = record;
  stream->verdict_stamp = 0;
  if (changed || force) stream->state = kStreamModified;
}

bool FileReportsMuted(uint64_t process_id) {
  if (process_id != 0 && process_id == g_port.agent_process_id.load()) return true;
  return g_process_table.TestFlags(process_id, kProcessNoFileReports) != 0;
}

bool FileFacilitiesOn() {
  const PortSettings& s = g_settings;
  return s.FileEventsMode != 0 || s.SyncImageLoadEvents != 0 || s.FileAccessEvents != 0 ||
         s.PipeEvents != 0 || s.DeviceControlMode != 0 || s.FileOpenEvents == 1;
}

bool DriverUnloading() { return Facilities().unloading; }

// A seam only tests drive: they see which branch an execute open took.
FileOpenCounters ReadFileOpenCounters() {
  FileOpenCounters counters;
  counters.prefetcher_opens = g_prefetcher_opens.load();
  counters.signed_skips = g_signed_skips.load();
  counters.rejected_low_integrity = g_rejected_low_integrity.load();
  counters.rejected_protected = g_rejected_protected.load();
  return counters;
}

PreopStatus CreatePreOperation(CallbackData* data, const RelatedObjects* objects,
                               void** completion_context) {
  *completion_context = nullptr;
  // 1
  if (!FileFacilitiesOn()) return FLT_PREOP_SUCCESS_NO_CALLBACK;
  // 2
  const CreateParameters& create = data->create;
  const uint64_t pid = data->requestor_process_id;
  if (create.paging_file || create.volume_open || (create.options & FILE_DIRECTORY_FILE) ||
      (create.options & FILE_OPEN_BY_FILE_ID) || DriverUnloading() ||
      pid == g_port.agent_process_id.load()) {
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  VolumeInstanceContext* volume = GetVolumeContext(objects->instance);
  if (volume == nullptr) return FLT_PREOP_SUCCESS_NO_CALLBACK;
  struct VolumeRelease {
    VolumeInstanceContext* v;
    ~VolumeRelease() { FltReleaseContext(v); }
  } volume_release{volume};
  if (volume->no_device_information || FileReportsMuted(pid)) {
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  // 3-6
  const uint32_t access = create.desired_access;
  const bool candidate = g_settings.SyncImageLoadEvents != 0 && (access & FILE_EXECUTE) &&
                         !(access & (FILE_WRITE_DATA | FILE_READ_EA)) && LoadCheckRequestor(pid);
  const bool watched = g_settings.FileAccessEvents != 0 && !candidate &&
                       Disposition(create) == FILE_OPEN &&
                       (access & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL));
  const bool device_check = volume->external_bus && g_settings.DeviceControlMode != 0;
  const bool write_intent = (access & kWriteIntent) != 0;
  if (!candidate && !write_intent && !watched && !device_check) {
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  if (create.prefetcher_ecp && data->kernel_mode) {
    ++g_prefetcher_opens;
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  // 7
  FileNameInformation* name = nullptr;
  const uint32_t name_flags =
      FLT_FILE_NAME_OPENED | (data->case_sensitive ? FLT_FILE_NAME_QUERY_FILESYSTEM_ONLY : 0);
  if (!NT_SUCCESS(FltGetFileNameInformation(data, name_flags, &name))) {
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  if (!NT_SUCCESS(FltParseFileNameInformation(name))) {
    FltReleaseFileNameInformation(name);
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  // 8
  auto* context = static_cast<CreateCheckContext*>(
      ExAllocatePoolZero(sizeof(CreateCheckContext), kCreateContextTag));
  if (context == nullptr) {
    FltReleaseFileNameInformation(name);
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  context->name = name;
  context->load_check_candidate = candidate;
  context->write_intent = write_intent;
  context->watched_read_open = watched;
  (void)GetProcessTokenUniqueId(pid, &context->token_id);
  uint32_t sid_length = 0;
  (void)SeQueryProcessUserSid(pid, context->user_sid, sizeof context->user_sid, &sid_length);
  if (create.options & (FILE_COMPLETE_IF_OPLOCKED | FILE_OPEN_REQUIRING_OPLOCK)) {
    context->report_flags |= kReportOplock;
  }
  // 9
  context->exclusive_open = (create.share_access & FILE_SHARE_READ) == 0;
  if (context->exclusive_open) {
    context->extension_class = ExtensionClasses(name->extension);
    if (!(create.options & (FILE_COMPLETE_IF_OPLOCKED | FILE_OPEN_REQUIRING_OPLOCK)) &&
        !(context->extension_class & kClassExecutable)) {
      uint64_t size = 0;
      bool executable = false;
      if (!NT_SUCCESS(IsExecutableContent(objects->instance, name->name,
                                          (create.options & FILE_OPEN_REPARSE_POINT) != 0, &size,
                                          &executable))) {
        context->report_flags |= kReportCheckFailed;
      } else if (executable) {
        context->extension_class |= kClassExecutable | kClassActiveContent;
      }
    }
    // 10
    if ((create.options & FILE_DELETE_ON_CLOSE) && Disposition(create) == FILE_OPEN) {
      FileReport report = ReportFromOpen(data, context, volume);
      report.kind = wire::kFileDeleted;
      report.extension_class = context->extension_class;
      report.flags = context->report_flags;
      bool sent = false;
      if (g_settings.FileEventsMode == 2) {
        (void)QueueFileReport(report, &sent);
      } else {
        wire::FileVerdictReply reply{};
        uint32_t reply_length = sizeof reply;
        (void)SendFileRequest(report, &reply, &reply_length, &sent);
        if (sent && volume->external_bus) StoreDeviceVerdict(volume, reply);
      }
      if (sent) context->reported_at_open = 1;
    }
  }
  // 11
  if (device_check && RefuseDeviceOpen(data, volume, name->name, candidate)) {
    FreeCreateContext(context);
    return FLT_PREOP_COMPLETE;
  }
  // 12
  *completion_context = context;
  return FLT_PREOP_SUCCESS_WITH_CALLBACK;
}

PostopStatus CreatePostOperation(CallbackData* data, const RelatedObjects* objects,
                                 void* completion_context, uint32_t) {
  auto* context = static_cast<CreateCheckContext*>(completion_context);
  if (context == nullptr) return FLT_POSTOP_FINISHED_PROCESSING;
  struct ContextRelease {
    CreateCheckContext* c;
    ~ContextRelease() { FreeCreateContext(c); }
  } context_release{context};
  VolumeInstanceContext* volume = GetVolumeContext(objects->instance);
  if (volume == nullptr) return FLT_POSTOP_FINISHED_PROCESSING;
  struct VolumeRelease {
    VolumeInstanceContext* v;
    ~VolumeRelease() { FltReleaseContext(v); }
  } volume_release{volume};
  const CreateParameters& create = data->create;
  const uint32_t disposition = Disposition(create);
  const uint64_t result = data->information;
  const uint64_t pid = data->requestor_process_id;
  // 1
  const bool created =
      disposition == FILE_CREATE ||
      ((disposition == FILE_OPEN_IF || disposition == FILE_OVERWRITE_IF) && result == FILE_CREATED);
  const bool overwritten = (disposition == FILE_OPEN_IF || disposition == FILE_OVERWRITE ||
                            disposition == FILE_OVERWRITE_IF) &&
                           (result == FILE_OVERWRITTEN || result == FILE_SUPERSEDED);
  // 2
  if (context->watched_read_open && !created && !overwritten &&
      (!data->kernel_mode || create.forced_access_check) && !IsMupVolume(volume)) {
    uint64_t a = 0, b = 0;
    if (MatchActivePatterns(kFileNamePatterns, context->name->name, pid,
                            static_cast<uint32_t>(data->status), &a, &b)) {
      FileReport report = ReportFromOpen(data, context, volume);
      report.kind = wire::kFileWatchedOpen;
      report.extension_class = kClassWatchedOpen;
      report.create_result = static_cast<uint32_t>(data->status);
      report.pattern[0] = a;
      report.pattern[1] = b;
      (void)QueueFileReport(report);
    }
    if (!context->load_check_candidate && !context->write_intent) {
      return FLT_POSTOP_FINISHED_PROCESSING;
    }
  }
  // 3
  if ((data->status != STATUS_SUCCESS && data->status != STATUS_OPLOCK_BREAK_IN_PROGRESS) ||
      data->directory || data->file_object == nullptr) {
    return FLT_POSTOP_FINISHED_PROCESSING;
  }
  if (data->status == STATUS_OPLOCK_BREAK_IN_PROGRESS) context->report_flags |= kReportOplock;
  if (context->write_intent && !data->kernel_mode) {
    bool capture = false;
    {
      SharedPushLockGuard guard(g_settings.settings_lock);
      capture =
          (g_settings.CallStackConfig[wire::kCallStackFlagsWord] & wire::kStackInFileBodies) != 0;
    }
    if (capture) (void)CaptureCallStack(&context->call_stack);
  }
  // 4
  FileHandleContext* handle = NewHandleContext();
  if (handle == nullptr) return FLT_POSTOP_FINISHED_PROCESSING;
  handle->name = context->name;
  FltReferenceFileNameInformation(context->name);
  handle->opener_process_id = pid;
  handle->opener_thread_id = data->requestor_thread_id;
  handle->desired_access = create.desired_access;
  handle->share_access = create.share_access;
  handle->create_options = create.options & 0xFFFFFF;
  handle->create_disposition = disposition;
  handle->file_attributes = create.file_attributes;
  handle->create_result = static_cast<uint32_t>(result);
  handle->report_flags = context->report_flags;
  std::memcpy(handle->user_sid, context->user_sid, sizeof handle->user_sid);
  handle->token_id = context->token_id;
  handle->call_stack = context->call_stack;
  uint32_t flags = 0;
  if (create.options & FILE_DELETE_ON_CLOSE) flags |= kHandleDeleteOnClose;
  if (created) flags |= kHandleCreated;
  if (context->exclusive_open) flags |= kHandleExclusive;
  if (overwritten) flags |= kHandleOverwritten;
  if (context->report_flags & kReportOplock) flags |= kHandleOplock;
  if (context->report_flags & kReportCheckFailed) flags |= kHandleCheckFailed;
  if (context->reported_at_open) flags |= kHandleDeletionReported;
  handle->flags = flags;
  if (!NT_SUCCESS(
          FltSetStreamHandleContext(objects->instance, data->file_object, handle, nullptr))) {
    FltReleaseContext(handle);
    return FLT_POSTOP_FINISHED_PROCESSING;
  }
  const bool events_on = g_settings.FileEventsMode != 0;
  // 5
  void* existing = nullptr;
  if (NT_SUCCESS(FltGetStreamContext(objects->instance, data->file_object, &existing))) {
    auto* stream = static_cast<FileStreamContext*>(existing);
    if (events_on) {
      if (context->reported_at_open) stream->state = kStreamReported;
      if (created || overwritten) {
        stream->stream_flags |= kStreamTracked | (created ? kStreamCreated : kStreamOverwritten);
        handle->flags |= kHandleCheckDue;
        std::lock_guard guard(stream->lock);
        stream->verdict_stamp = 0;
      }
    }
    FltReleaseContext(stream);
  } else {
    // 6
    bool make = false;
    bool checked = false;
    uint64_t size = 0;
    uint32_t classes = 0;
    if (context->exclusive_open) {
      make = true;
      classes = context->extension_class;
    } else if (created || overwritten || context->report_flags != 0) {
      make = true;
      classes = ExtensionClasses(context->name->extension);
    } else {
      classes = ExtensionClasses(context->name->extension);
      make = classes != kClassAny;
      if (!(classes & kClassExecutable)) {
        bool executable = false;
        checked = true;
        if (!NT_SUCCESS(IsExecutableContent(objects->instance, context->name->name,
                                            (create.options & FILE_OPEN_REPARSE_POINT) != 0, &size,
                                            &executable))) {
          handle->flags |= kHandleCheckFailed;
        }
        if (executable) {
          classes |= kClassExecutable | kClassActiveContent;
          make = true;
        }
        if (size < 2) make = true;
      }
    }
    FileStreamContext* stream = make ? NewStreamContext() : nullptr;
    if (stream != nullptr) {
      if (events_on) {
        stream->extension_class = classes;
        stream->stream_flags = kStreamTracked | (created ? kStreamCreated : 0) |
                               (overwritten ? kStreamOverwritten : 0);
        if (result == FILE_CREATED) {
          stream->creator_process_id = pid;
          (void)g_process_table.GetCreateTime(pid, &stream->creator_create_time);
        }
        if (context->reported_at_open) stream->state = kStreamReported;
        const bool due_after_open =
            !(classes & kClassExecutable) && (created || overwritten || context->report_flags);
        if (!context->exclusive_open && (due_after_open || (checked && size < 2))) {
          handle->flags |= kHandleCheckDue;
        }
      }
      void* other = nullptr;
      (void)FltSetStreamContext(objects->instance, data->file_object, stream, &other);
      if (other != nullptr) FltReleaseContext(other);
      FltReleaseContext(stream);
    }
  }
  FltReleaseContext(handle);
  // 7
  if (g_settings.SyncImageLoadEvents != 0 && context->load_check_candidate) {
    CheckExecuteOpen(data, objects, context, volume);
  }
  return FLT_POSTOP_FINISHED_PROCESSING;
}

// ---- Pipes and mailslots ----------------------------------------------------------

namespace {

struct PipeCreateContext {
  uint64_t process_id;
  uint64_t thread_id;
  uint64_t parent_process_id;
  FileNameInformation* name;  // named pipes: taken before the create
  uint32_t session_id;
  uint32_t desired_access;
  uint32_t share_access;
  uint32_t unused;
};
static_assert(sizeof(PipeCreateContext) == 48);

}  // namespace

PreopStatus PipeCreatePreOperation(CallbackData* data, const RelatedObjects*,
                                   void** completion_context) {
  *completion_context = nullptr;
  const uint64_t pid = data->requestor_process_id;
  if (g_settings.PipeEvents == 0 || DriverUnloading() || pid == g_port.agent_process_id.load()) {
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  FileNameInformation* name = nullptr;
  if (data->major == IRP_MJ_CREATE_NAMED_PIPE &&
      !NT_SUCCESS(FltGetFileNameInformation(data, FLT_FILE_NAME_OPENED, &name))) {
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  auto* context = static_cast<PipeCreateContext*>(
      ExAllocatePoolZero(sizeof(PipeCreateContext), kPipeContextTag));
  if (context == nullptr) {
    FltReleaseFileNameInformation(name);
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  context->process_id = pid;
  context->thread_id = data->requestor_thread_id;
  ProcessTable::Snapshot snapshot{};
  if (g_process_table.Lookup(pid, &snapshot)) {
    context->session_id = snapshot.session_id;
    context->parent_process_id = snapshot.parent_process_id;
  }
  context->desired_access = data->create.desired_access;
  context->share_access = data->create.share_access;
  context->name = name;
  *completion_context = context;
  return FLT_PREOP_SUCCESS_WITH_CALLBACK;
}

PostopStatus PipeCreatePostOperation(CallbackData* data, const RelatedObjects*,
                                     void* completion_context, uint32_t) {
  auto* context = static_cast<PipeCreateContext*>(completion_context);
  const bool pipe = data->major == IRP_MJ_CREATE_NAMED_PIPE;
  if (!pipe) (void)FltGetFileNameInformation(data, FLT_FILE_NAME_OPENED, &context->name);
  if (context->name != nullptr && ClientConnected()) {
    if (auto* body = reinterpret_cast<wire::PipeBody*>(AllocateBody())) {
      std::memset(body, 0, sizeof *body);
      body->head.type = wire::ASYNC_PIPE;
      body->head.time_stamp = KeQuerySystemTimePrecise();
      body->process_id = static_cast<uint32_t>(context->process_id);
      body->parent_process_id = static_cast<uint32_t>(context->parent_process_id);
      body->thread_id = static_cast<uint32_t>(context->thread_id);
      body->session_id = context->session_id;
      body->kind = pipe ? 1 : 2;
      body->desired_access = context->desired_access;
      body->share_access = context->share_access;
      body->create_status = data->status;
      body->operation = 1;
      if (pipe) {
        body->pipe_type = data->pipe.type;
        body->remote_clients = (data->pipe.type & 0x2) ? 0 : 1;
        body->read_mode = data->pipe.read_mode;
      }
      const std::u16string& name = context->name->name;
      const size_t n = std::min<size_t>(name.size(), wire::kPathFieldChars - 1);
      std::memcpy(body->name, name.data(), n * 2);
      if (!NT_SUCCESS(QueueAsyncMessage(body))) FreeBody(body);
    }
  }
  FltReleaseFileNameInformation(context->name);
  ExFreePoolWithTag(context, kPipeContextTag);
  return FLT_POSTOP_FINISHED_PROCESSING;
}

}  // namespace windriver
