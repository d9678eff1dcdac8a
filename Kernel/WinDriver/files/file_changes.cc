/*
 * Records changes to files in pre- and post-operation callbacks and turns them into reports when a
 * handle is cleaned up. A pre-operation that wants its completion hands over referenced contexts
 * through completion_context, and the post-operation releases them; other paths release what they
 * took before returning. Completed writes, size changes and offload writes mark the shared stream
 * context, while a completed rename sets the state of a fresh handle context. CleanupPreOperation
 * reads these marks and either sends the reports itself or passes name, stream, handle and volume
 * on to CleanupPostOperation.
 */
#include "Kernel/WinDriver/files/file_changes.h"

#include <cstring>
#include <mutex>
#include <new>

#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/WinDriver/files/file_messages.h"
#include "Kernel/WinDriver/files/file_tracking.h"
#include "Kernel/WinDriver/files/minifilter.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/protection/device_control.h"
#include "Kernel/WinDriver/protection/protection_guards.h"

namespace windriver {

using namespace kernelemu;

namespace {

// Process id of the Windows System process, whose synchronous paging writes WritePreOperation lets
// pass.
constexpr uint64_t kSystemProcessId = 4;

// Carries a rename from its pre-operation to its completion and owns a reference on each member
// that is not null. FreeRenameContext drops them all.
struct RenameContext {
  // The completion may swap this for the tunneled name; it must release the old one first.
  FileNameInformation* destination;
  FileStreamContext* stream;  // referenced, or null
  FileHandleContext* handle;  // referenced
  uint64_t unused;
};
// Three 8-byte pointers and one uint64_t: 4 * 8 = 32 on a 64-bit target.
static_assert(sizeof(RenameContext) == 32);

// Keeps what the pre-operation gathered alive while the file system does its own cleanup. The
// references are moved in, not taken anew, so the pre-operation may not release them once the
// context is filled.
struct CleanupContext {
  FileNameInformation* name;
  FileStreamContext* stream;      // referenced, or null
  FileHandleContext* handle;      // referenced
  VolumeInstanceContext* volume;  // referenced
  // Session of the closing process, looked up before the cleanup goes down; 0xFFFFFFFE when it is
  // unknown.
  uint32_t session_id;
  uint64_t parent_process_id;  // ~0 when none was determined
};
// Four pointers take 32 bytes, session_id 4 plus 4 of padding, the parent id 8: 32 + 8 + 8 = 48.
static_assert(sizeof(CleanupContext) == 48);

// Returns the context with a reference that the caller must drop, or null when there is none. The
// filter manager hands back a void pointer, so nothing checks that T is the right type.
template <typename T>
T* GetStream(const RelatedObjects* objects) {
  void* context = nullptr;
  if (!NT_SUCCESS(FltGetStreamContext(objects->instance, objects->file_object, &context))) {
    return nullptr;
  }
  return static_cast<T*>(context);
}

// Same contract as GetStream, but the context belongs to this one open, not to the stream that
// several opens can share.
FileHandleContext* GetHandle(const RelatedObjects* objects) {
  void* context = nullptr;
  if (!NT_SUCCESS(FltGetStreamHandleContext(objects->instance, objects->file_object, &context))) {
    return nullptr;
  }
  return static_cast<FileHandleContext*>(context);
}

// Either a content check is still due or the class already marks the file as of interest.
// RunDueCheck clears the first bit, so after it the class alone decides.
bool Followed(const FileStreamContext* stream) {
  return (stream->stream_flags & kStreamTracked) || stream->extension_class != kClassAny;
}

// The common refusals of the set-information and cleanup paths; on true
// `*volume` holds a referenced context.
bool VolumeFollowed(const CallbackData* data, const RelatedObjects* objects,
                    VolumeInstanceContext** volume) {
  *volume = nullptr;
  // No reference is held yet at this return and the next two, so there is nothing to release.
  if (g_settings.FileEventsMode == 0 || DriverUnloading()) return false;
  if (FileReportsMuted(data->requestor_process_id)) return false;
  VolumeInstanceContext* v = GetVolumeContext(objects->instance);
  if (v == nullptr) return false;
  // GetVolumeContext gave a reference, so a refusal from here on has to return it; *volume stays
  // null and the caller releases nothing.
  if (IsMupVolume(v) || v->no_device_information) {
    FltReleaseContext(v);
    return false;
  }
  *volume = v;
  return true;
}

// An unknown process gives 0xFFFFFFFE, not 0, since 0 is a real session.
uint32_t SessionOf(uint64_t process_id) {
  ProcessTable::Snapshot snapshot{};
  return g_process_table.Lookup(process_id, &snapshot) ? snapshot.session_id : 0xFFFFFFFE;
}

// Fills in what describes the open; the caller still sets the kind, the process, the class and the
// flags. call_stack points into the handle context, so the handle's reference must outlive the
// report.
FileReport ReportFromHandle(const FileHandleContext* handle, std::u16string_view name,
                            const VolumeInstanceContext* volume, uint32_t session_id) {
  FileReport report;
  // Thread of the open, not of the cleanup now running, cut to 32 bits.
  report.thread_id = static_cast<uint32_t>(handle->opener_thread_id);
  report.session_id = session_id;
  report.desired_access = handle->desired_access;
  report.share_access = handle->share_access;
  report.create_options = handle->create_options;
  report.create_disposition = handle->create_disposition;
  report.file_attributes = handle->file_attributes;
  report.create_result = handle->create_result;
  report.name = name;
  report.volume = volume;
  report.user_sid = handle->user_sid;
  report.token_id = handle->token_id;
  report.call_stack = &handle->call_stack;
  return report;
}

// Status and verdict are dropped, because a cleanup cannot be refused any more. Only `sent`
// counts: callers move a context to its reported state on the strength of it.
bool Send(const FileReport& report, bool synchronous) {
  bool sent = false;
  if (synchronous) {
    wire::FileVerdictReply reply{};
    uint32_t reply_length = sizeof reply;
    (void)SendFileRequest(report, &reply, &reply_length, &sent);
  } else {
    (void)QueueFileReport(report, &sent);
  }
  return sent;
}

// Only the stream may be null here. The block goes last, because the pointers are read from it,
// and its tag must be the one it was allocated with.
void FreeCleanupContext(CleanupContext* context) {
  FltReleaseFileNameInformation(context->name);
  if (context->stream != nullptr) FltReleaseContext(context->stream);
  FltReleaseContext(context->handle);
  FltReleaseContext(context->volume);
  ExFreePoolWithTag(context, kCleanupContextTag);
}

// Releases whichever destination the context holds at that moment, so the completion can replace
// it beforehand.
void FreeRenameContext(RenameContext* context) {
  FltReleaseFileNameInformation(context->destination);
  if (context->stream != nullptr) FltReleaseContext(context->stream);
  if (context->handle != nullptr) FltReleaseContext(context->handle);
  ExFreePoolWithTag(context, kRenameContextTag);
}

// Runs the content check still due on a tracked stream at close.
void RunDueCheck(Instance* instance, std::u16string_view name, FileStreamContext* stream,
                 FileHandleContext* handle, bool set_class) {
  // Cleared before the check runs, so that the completion does not repeat a check the
  // pre-operation has already made, even one that failed.
  stream->stream_flags &= ~kStreamTracked;
  uint64_t size = 0;
  bool executable = false;
  if (!NT_SUCCESS(IsExecutableContent(instance, name, false, &size, &executable))) {
    // A non-zero report_flags makes CleanupPreOperation hold back its own reports, except for a
    // deletion, and leave them to the completion.
    handle->report_flags |= kReportCheckFailed;
  } else if (executable) {
    // The pre-operation replaces the class, the completion adds the bit to what the extension
    // gave. A file that is not executable keeps its class either way.
    if (set_class) {
      stream->extension_class = kClassExecutable;
    } else {
      stream->extension_class |= kClassExecutable;
    }
  }
}

}  // namespace

// ---- Writes -------------------------------------------------------------------------

PreopStatus WritePreOperation(CallbackData* data, const RelatedObjects* objects,
                              void** completion_context) {
  *completion_context = nullptr;
  // 1
  if (g_settings.FileEventsMode == 0 && g_settings.SyncImageLoadEvents == 0 &&
      g_settings.MbrChangeEvents == 0) {
    // With all three settings off nothing here uses writes, so the completion is spared as well.
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  const uint64_t pid = data->requestor_process_id;
  // The agent's own writes are left out, or its work on files would be marked and reported back to
  // it.
  if (DriverUnloading() || pid == g_port.agent_process_id.load()) {
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  // All three paging conditions must hold. Such a write flushes data for the memory manager, and
  // the completion would credit it to process 4 instead of the process that changed the data.
  if (pid == kSystemProcessId && data->write.paging_io && data->write.non_cached &&
      data->write.synchronous_paging) {
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  // 2: writes to the volume itself belong to the boot-sector guard.
  if (objects->file_object == nullptr) {
    // A refused write is completed here and does not reach the file system.
    return RefuseBootSectorWrite(data, objects) ? FLT_PREOP_COMPLETE
                                                : FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  // 3
  auto* stream = GetStream<FileStreamContext>(objects);
  if (stream == nullptr) return FLT_PREOP_SUCCESS_NO_CALLBACK;
  VolumeInstanceContext* volume = GetVolumeContext(objects->instance);
  // An instance without a volume context is treated like a MUP volume. Keeping the answer in a
  // bool lets the volume reference go at once, whichever way the next test falls.
  const bool mup = volume == nullptr || IsMupVolume(volume);
  if (volume != nullptr) FltReleaseContext(volume);
  if (!Followed(stream) || mup || g_process_table.TestFlags(pid, kProcessNoFileReports)) {
    FltReleaseContext(stream);
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  *completion_context = stream;
  // The stream reference travels with the operation; WritePostOperation drops it.
  return FLT_PREOP_SUCCESS_WITH_CALLBACK;
}

PostopStatus WritePostOperation(CallbackData* data, const RelatedObjects*, void* completion_context,
                                uint32_t) {
  auto* stream = static_cast<FileStreamContext*>(completion_context);
  // For a write, information is the number of bytes written, so a successful write of 0 bytes
  // leaves no mark.
  if (NT_SUCCESS(data->status) && data->information >= 1) {
    MarkStreamModified(stream, data->requestor_process_id, false);
  }
  FltReleaseContext(stream);
  return FLT_POSTOP_FINISHED_PROCESSING;
}

// ---- Set information -------------------------------------------------------------------

// Entered in the minifilter's operation table (minifilter.cc).
PreopStatus SetInformationPreOperation(CallbackData* data, const RelatedObjects* objects,
                                       void** completion_context) {
  *completion_context = nullptr;
  const uint32_t info_class = data->set_information.information_class;
  const bool rename = info_class == FileRenameInformation || info_class == FileRenameInformationEx;
  // These three classes change a file's size or valid data without a write request, so
  // WritePreOperation would not see them.
  const bool size_change = info_class == FileAllocationInformation ||
                           info_class == FileEndOfFileInformation ||
                           info_class == FileValidDataLengthInformation;
  if ((!rename && !size_change) || data->directory) return FLT_PREOP_SUCCESS_NO_CALLBACK;
  VolumeInstanceContext* volume = nullptr;
  if (!VolumeFollowed(data, objects, &volume)) return FLT_PREOP_SUCCESS_NO_CALLBACK;
  // Only the yes or no was needed; the completion does not use the volume.
  FltReleaseContext(volume);
  auto* stream = GetStream<FileStreamContext>(objects);
  if (size_change) {
    if (stream == nullptr) return FLT_PREOP_SUCCESS_NO_CALLBACK;
    *completion_context = stream;
    // Synchronizing makes the completion run in this same thread, at APC_LEVEL or below.
    return FLT_PREOP_SYNCHRONIZE;
  }
  // Rename: the handle gets a new context naming the file as it was.
  FileHandleContext* handle = GetHandle(objects);
  // There is no record of the open to copy, so the rename goes ahead without being followed.
  if (handle == nullptr) {
    if (stream != nullptr) FltReleaseContext(stream);
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  FileHandleContext* renamed = nullptr;
  FileNameInformation* current = nullptr;
  // The name must be taken before the rename goes down, as afterwards the old one is gone: for
  // a.exe renamed to b.exe this is a.exe, later sent as second_name. The new context is created
  // only if the name was found; if that creation fails, `current` still owns the name.
  if (NT_SUCCESS(FltGetFileNameInformation(data, FLT_FILE_NAME_NORMALIZED, &current)) &&
      (renamed = NewHandleContext()) != nullptr) {
    renamed->name = current;
    // The new context owns the name now; clearing the local keeps the release below from dropping
    // it.
    current = nullptr;
    // A duplicated handle can be renamed by a process that did not open it, so the requestor is
    // recorded here, while thread and access rights stay those of the open.
    renamed->opener_process_id = data->requestor_process_id;
    renamed->opener_thread_id = handle->opener_thread_id;
    renamed->flags = handle->flags.load();
    renamed->state = handle->state.load();
    renamed->desired_access = handle->desired_access;
    renamed->share_access = handle->share_access;
    renamed->create_options = handle->create_options;
    renamed->create_disposition = handle->create_disposition;
    renamed->file_attributes = handle->file_attributes;
    renamed->create_result = handle->create_result;
    // Goes along so that a check that failed before the rename still defers the reports at
    // cleanup.
    renamed->report_flags = handle->report_flags;
    std::memcpy(renamed->user_sid, handle->user_sid, sizeof renamed->user_sid);
    renamed->token_id = handle->token_id;
    (void)FltReplaceStreamHandleContext(objects->instance, objects->file_object, renamed);
  }
  FltReleaseFileNameInformation(current);
  // Ends this function's use of the old context. The reference on the new one is still held in
  // `renamed`, for the completion.
  FltReleaseContext(handle);
  FileNameInformation* destination = nullptr;
  // Either failure lets the rename itself proceed; only its tracking ends here.
  if (renamed == nullptr || !NT_SUCCESS(FltGetDestinationFileNameInformation(data, &destination))) {
    if (renamed != nullptr) FltReleaseContext(renamed);
    if (stream != nullptr) FltReleaseContext(stream);
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  auto* context =
      static_cast<RenameContext*>(ExAllocatePoolZero(sizeof(RenameContext), kRenameContextTag));
  // The references are still held by locals and have to be dropped one by one, as there is no
  // context for FreeRenameContext to work on.
  if (context == nullptr) {
    FltReleaseFileNameInformation(destination);
    FltReleaseContext(renamed);
    if (stream != nullptr) FltReleaseContext(stream);
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  // The context owns the three references from here on. The completion takes a push lock and asks
  // for the tunneled name, neither of which is allowed at dispatch level, hence the synchronized
  // return.
  context->destination = destination;
  context->stream = stream;
  context->handle = renamed;
  *completion_context = context;
  // Size changes and renames are told apart in the completion by class.
  return FLT_PREOP_SYNCHRONIZE;
}

// Entered in the minifilter's operation table (minifilter.cc).
PostopStatus SetInformationPostOperation(CallbackData* data, const RelatedObjects* objects,
                                         void* completion_context, uint32_t) {
  // The class also decides the type behind completion_context: a FileStreamContext for size
  // changes, a RenameContext for renames. This test has to agree with the one in the
  // pre-operation, or the cast reads the wrong structure.
  const uint32_t info_class = data->set_information.information_class;
  if (info_class != FileRenameInformation && info_class != FileRenameInformationEx) {
    auto* stream = static_cast<FileStreamContext*>(completion_context);
    if (NT_SUCCESS(data->status)) MarkStreamModified(stream, data->requestor_process_id, false);
    FltReleaseContext(stream);
    return FLT_POSTOP_FINISHED_PROCESSING;
  }
  auto* context = static_cast<RenameContext*>(completion_context);
  // Frees the rename context on each return below, with whichever destination it holds by then.
  struct Release {
    RenameContext* c;
    ~Release() { FreeRenameContext(c); }
  } release{context};
  // The state is set to kHandleRenamed only further down, so a failed rename adds no report at
  // cleanup.
  if (!NT_SUCCESS(data->status)) return FLT_POSTOP_FINISHED_PROCESSING;
  FileNameInformation* tunneled = nullptr;
  // Name tunneling can give the file another name than the one worked out before the rename.
  // Success with a null result means that the earlier destination stands.
  if (!NT_SUCCESS(FltGetTunneledName(data, context->destination, &tunneled))) {
    return FLT_POSTOP_FINISHED_PROCESSING;
  }
  if (tunneled != nullptr) {
    // The extension used below is only valid after parsing. On failure the tunneled name does not
    // belong to the context yet, so it is released here.
    if (!NT_SUCCESS(FltParseFileNameInformation(tunneled))) {
      FltReleaseFileNameInformation(tunneled);
      return FLT_POSTOP_FINISHED_PROCESSING;
    }
    FltReleaseFileNameInformation(context->destination);
    context->destination = tunneled;
  }
  {
    // The pre-operation has already attached this context to the open, so others can reach it;
    // both members change under its push lock.
    ExclusivePushLockGuard guard(*context->handle->lock);
    context->handle->state = kHandleRenamed;
    context->handle->opener_process_id = data->requestor_process_id;
  }
  // Judged by the new name: renaming data.tmp to data.exe can bring a file into view that was not
  // followed before.
  const uint32_t classes = ExtensionClasses(context->destination->extension);
  if (context->stream == nullptr) {
    if (classes == kClassAny) return FLT_POSTOP_FINISHED_PROCESSING;
    FileStreamContext* stream = NewStreamContext();
    if (stream == nullptr) return FLT_POSTOP_FINISHED_PROCESSING;
    stream->extension_class = classes;
    // Leaves the content check due, because so far only the extension speaks for this file.
    stream->stream_flags = kStreamTracked;
    void* other = nullptr;
    (void)FltSetStreamContext(objects->instance, objects->file_object, stream, &other);
    // If another thread set a context first, that one stays and comes back here with a reference
    // to drop. Our own reference goes in both cases, since a context that was set is held by the
    // stream.
    if (other != nullptr) FltReleaseContext(other);
    FltReleaseContext(stream);
  } else if (!(context->stream->extension_class & kClassExecutable)) {
    // Reached only while the executable bit is not set, so renaming a file already found
    // executable to .txt does not take it out of the reports. Other streams take the new
    // extension's class, even kClassAny.
    context->stream->extension_class = classes;
  }
  return FLT_POSTOP_FINISHED_PROCESSING;
}

// ---- File-system controls -----------------------------------------------------------------

PreopStatus FileSystemControlPreOperation(CallbackData* data, const RelatedObjects* objects,
                                          void** completion_context) {
  *completion_context = nullptr;
  // Comes before the settings are looked at, so the reparse-point guard also works with file
  // events off.
  if (RefuseReparsePoint(data, objects)) return FLT_PREOP_COMPLETE;
  if (g_settings.FileEventsMode == 0 || DriverUnloading()) return FLT_PREOP_SUCCESS_NO_CALLBACK;
  const uint32_t code = data->fsctl.control_code;
  if (code == FSCTL_REQUEST_OPLOCK_LEVEL_1 || code == FSCTL_REQUEST_OPLOCK_LEVEL_2 ||
      code == FSCTL_REQUEST_BATCH_OPLOCK || code == FSCTL_REQUEST_FILTER_OPLOCK ||
      code == FSCTL_REQUEST_OPLOCK) {
    if (FileHandleContext* handle = GetHandle(objects)) {
      // Noted when the oplock is requested, whether or not it is granted. Step 4 of
      // CleanupPreOperation then sends no rename report for this handle.
      handle->flags |= kHandleOplock;
      FltReleaseContext(handle);
    }
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  // An offload write copies data by token inside the storage, with no ordinary write request, so
  // the stream has to be marked from here.
  if (code == FSCTL_OFFLOAD_WRITE) {
    auto* stream = GetStream<FileStreamContext>(objects);
    if (stream == nullptr) return FLT_PREOP_SUCCESS_NO_CALLBACK;
    *completion_context = stream;
    return FLT_PREOP_SUCCESS_WITH_CALLBACK;
  }
  return FLT_PREOP_SUCCESS_NO_CALLBACK;
}

PostopStatus FileSystemControlPostOperation(CallbackData* data, const RelatedObjects*,
                                            void* completion_context, uint32_t) {
  auto* stream = static_cast<FileStreamContext*>(completion_context);
  if (stream == nullptr) return FLT_POSTOP_FINISHED_PROCESSING;
  // Success alone marks the stream; unlike for a write, no byte count is looked at.
  if (NT_SUCCESS(data->status)) MarkStreamModified(stream, data->requestor_process_id, true);
  FltReleaseContext(stream);
  return FLT_POSTOP_FINISHED_PROCESSING;
}

// ---- Cleanup ----------------------------------------------------------------------------------

PreopStatus CleanupPreOperation(CallbackData* data, const RelatedObjects* objects,
                                void** completion_context) {
  *completion_context = nullptr;
  VolumeInstanceContext* volume = nullptr;
  // On success a volume reference is held, so each early return below gives back everything taken
  // up to that point.
  if (!VolumeFollowed(data, objects, &volume)) return FLT_PREOP_SUCCESS_NO_CALLBACK;
  FileHandleContext* handle = GetHandle(objects);
  if (handle == nullptr) {
    FltReleaseContext(volume);
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  FileNameInformation* name = nullptr;
  // Asked for while the file is still open; both halves of the cleanup report under this one name.
  if (!NT_SUCCESS(FltGetFileNameInformation(data, FLT_FILE_NAME_OPENED, &name))) {
    FltReleaseContext(handle);
    FltReleaseContext(volume);
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
  }
  // Null is allowed: such a handle can still have a rename to report in step 4.
  auto* stream = GetStream<FileStreamContext>(objects);
  const uint64_t closer = data->requestor_process_id;
  const uint32_t session = SessionOf(closer);
  const bool write_intent = (handle->desired_access & kWriteIntent) != 0;
  // Read once, so that the three bits below fit together even if another thread changes the atomic
  // flags meanwhile.
  const uint32_t hflags = handle->flags;
  const bool created = hflags & kHandleCreated;
  const bool overwritten = hflags & kHandleOverwritten;
  const bool exclusive = hflags & kHandleExclusive;
  // 1
  bool deleted = false;
  bool considered = false;
  if (write_intent && stream != nullptr) {
    if (hflags & kHandleDeletionReported) {
      // Reported when the handle was opened; once is enough.
    } else if (objects->file_object->delete_pending || (hflags & kHandleDeleteOnClose)) {
      // The deletion is credited to the closing process, and it is considered even on a stream
      // that Followed would pass over.
      MarkStreamModified(stream, closer, true);
      deleted = true;
      considered = true;
    } else {
      considered = Followed(stream);
    }
  }
  bool defer = false;
  if (considered) {
    // 2
    uint64_t reported = 0;
    {
      // Writes through other handles can change the last writer at any time, so it is read under
      // the stream's lock.
      std::lock_guard guard(stream->lock);
      reported = stream->last_writer;
    }
    // Creating or overwriting belongs to the handle's opener, not to the last writer. If process
    // 100 creates the file and process 200 writes to it through a duplicated handle, the report
    // names 100.
    if (created || overwritten) reported = handle->opener_process_id;
    // Must run before the class and report_flags are read below, since it can change both.
    if ((hflags & kHandleCheckDue) && (stream->stream_flags & kStreamTracked) &&
        handle->report_flags == 0) {
      RunDueCheck(objects->instance, name->name, stream, handle, true);
    }
    // 3
    bool modified_by_closer = false;
    {
      std::lock_guard guard(stream->lock);
      // Only the closer's own change counts, so a process that merely closes its handle does not
      // report another's writes. Once a report has moved the state to kStreamReported, a further
      // close without a new change stays silent.
      modified_by_closer = stream->last_writer == closer && stream->state == kStreamModified;
    }
    const uint32_t classes = stream->extension_class;
    const uint8_t report_flags = handle->report_flags;
    // Something must have happened, it must be reportable now, and the file must be of interest. A
    // file created through an exclusive handle passes the first test but fails the second, and is
    // deferred; a deletion passes even then, because after the cleanup the file may be gone.
    if ((modified_by_closer || created || overwritten || deleted) &&
        ((!exclusive && report_flags == 0) || deleted) &&
        (created || overwritten || deleted || classes != kClassAny)) {
      // Waiting for a reply is kept to handles that are not exclusive and have no report_flags.
      // The deletion of a file held exclusively is therefore queued.
      const bool synchronous = report_flags == 0 && g_settings.FileEventsMode != 2 && !exclusive;
      FileReport report = ReportFromHandle(handle, name->name, volume, session);
      report.process_id = reported;
      report.extension_class = classes;
      report.flags = synchronous ? 0 : ((report_flags != 0 || modified_by_closer) ? 1 : 0);
      bool attempted = false;
      bool any_sent = false;
      // One report for each event, in this order: a file created and deleted through the same
      // handle gives kFileCreated, then kFileDeleted.
      for (uint32_t kind : {wire::kFileCreated, wire::kFileOverwritten, wire::kFileDeleted}) {
        const bool due = (kind == wire::kFileCreated && created) ||
                         (kind == wire::kFileOverwritten && overwritten) ||
                         (kind == wire::kFileDeleted && deleted);
        if (!due) continue;
        attempted = true;
        report.kind = kind;
        // The |= calls Send even when an earlier report has gone out, so no event is skipped.
        any_sent |= Send(report, synchronous);
      }
      // Without an attempt, the outer condition can only have held through modified_by_closer, so
      // this is a plain modification.
      if (!attempted && classes != kClassAny) {
        report.kind = wire::kFileModified;
        any_sent |= Send(report, synchronous);
      }
      // If nothing could be sent the state stays kStreamModified, and a later close by the same
      // writer can try again.
      if (any_sent) stream->state = kStreamReported;
      if (any_sent && attempted) {
        // A creation, overwrite or deletion is not a report that the file
        // was modified: the writer is forgotten, so that the same process
        // rewriting the file in a later open marks it modified again (its
        // repeats after that stay silent, here and in the service).
        std::lock_guard guard(stream->lock);
        stream->last_writer = 0;
        stream->last_writer_record = 0;
      }
    }
    // 5 (the deferral decision; the rename report below comes first)
    defer = (report_flags != 0 || exclusive) && !deleted &&
            (modified_by_closer || created || overwritten);
  }
  // 4
  if (handle->state == kHandleRenamed && !(handle->flags & kHandleOplock)) {
    FileReport report = ReportFromHandle(handle, name->name, volume, session);
    report.kind = wire::kFileRenamed;
    report.process_id = handle->opener_process_id;
    report.second_name =
        handle->name != nullptr ? std::u16string_view(handle->name->name) : std::u16string_view();
    report.extension_class = stream != nullptr ? stream->extension_class.load() : kClassAny;
    report.flags = handle->report_flags;
    // The new state keeps step 5 and the completion from sending the rename twice. A failed send
    // leaves kHandleRenamed, which a deferred cleanup picks up again.
    if (Send(report, false)) handle->state = kHandleReported;
  }
  // 5
  if (!defer && (handle->report_flags != 0 || exclusive) && handle->state == kHandleRenamed) {
    // Covers a rename still unsent, through an oplock or a failed send, on a handle that is
    // exclusive or has report_flags set.
    defer = true;
  }
  if (defer) {
    auto* context = static_cast<CleanupContext*>(
        ExAllocatePoolZero(sizeof(CleanupContext), kCleanupContextTag));
    // On success the four references move into the context and the function returns without
    // touching them again. If the allocation fails, control falls through to step 6, which
    // releases them, and the deferred reports are not sent.
    if (context != nullptr) {
      context->name = name;
      context->stream = stream;
      context->handle = handle;
      context->volume = volume;
      context->session_id = session;
      uint64_t parent = 0;
      // Parent of the closing process, looked up now as the fallback for a reported process whose
      // own parent the completion cannot find.
      context->parent_process_id =
          NT_SUCCESS(g_process_table.GetParentProcessId(closer, &parent)) ? parent : ~0ull;
      *completion_context = context;
      return FLT_PREOP_SUCCESS_WITH_CALLBACK;
    }
  }
  // 6
  if (stream != nullptr) {
    // Nothing was deferred, so the marks of this open are used up. Clearing them keeps a later
    // close from running the content check again until something sets them anew.
    stream->stream_flags = 0;
    FltReleaseContext(stream);
  }
  handle->flags = 0;
  FltReleaseFileNameInformation(name);
  FltReleaseContext(handle);
  FltReleaseContext(volume);
  return FLT_PREOP_SUCCESS_NO_CALLBACK;
}

PostopStatus CleanupPostOperation(CallbackData*, const RelatedObjects* objects,
                                  void* completion_context, uint32_t) {
  // Not tested for null: the pre-operation asks for this callback only after it has stored a
  // filled context.
  auto* context = static_cast<CleanupContext*>(completion_context);
  FileHandleContext* handle = context->handle;
  FileStreamContext* stream = context->stream;
  const bool write_intent = (handle->desired_access & kWriteIntent) != 0;
  // A handle already reported, or one opened without write intent, has nothing left to send; its
  // context is only freed.
  if (handle->state != kHandleReported && write_intent) {
    const uint32_t hflags = handle->flags;
    const bool created = hflags & kHandleCreated;
    const bool overwritten = hflags & kHandleOverwritten;
    const bool renamed = handle->state == kHandleRenamed;
    // By now the file system has given up the handle's share access, so an exclusive open no
    // longer blocks reading the content. A check already made by the pre-operation has cleared
    // kStreamTracked and is not repeated.
    if (stream != nullptr && (stream->stream_flags & kStreamTracked) && handle->report_flags == 0 &&
        !(stream->extension_class & kClassExecutable)) {
      RunDueCheck(objects->instance, context->name->name, stream, handle, false);
    }
    const uint32_t classes = stream != nullptr ? stream->extension_class.load() : kClassAny;
    if (classes != kClassAny || created || overwritten || renamed) {
      FileReport report =
          ReportFromHandle(handle, context->name->name, context->volume, context->session_id);
      report.extension_class = classes;
      report.flags = handle->report_flags;
      // Looked up for each reported process, as the opener and the last writer can differ; the
      // closer's parent stands in when the lookup fails.
      auto parent_of = [&](uint64_t pid) {
        uint64_t parent = 0;
        return NT_SUCCESS(g_process_table.GetParentProcessId(pid, &parent))
                   ? parent
                   : context->parent_process_id;
      };
      report.process_id = handle->opener_process_id;
      report.parent_process_id = parent_of(report.process_id);
      bool any_sent = false;
      // Deletions have no branch here, because the pre-operation sends those itself, even for
      // exclusive handles.
      if (created) {
        report.kind = wire::kFileCreated;
        any_sent |= Send(report, false);
      }
      if (overwritten) {
        report.kind = wire::kFileOverwritten;
        any_sent |= Send(report, false);
      }
      if (renamed) {
        report.kind = wire::kFileRenamed;
        report.second_name = handle->name != nullptr ? std::u16string_view(handle->name->name)
                                                     : std::u16string_view();
        any_sent |= Send(report, false);
        // Cleared so that a modification report after a failed rename report does not carry the
        // old name.
        report.second_name = {};
      }
      // With no event sent, the file counts as merely modified, and the credit passes from the
      // opener to the last writer. Without a stream the opener stays.
      if (!any_sent && stream != nullptr) {
        std::lock_guard guard(stream->lock);
        report.process_id = stream->last_writer;
      }
      if (!any_sent) {
        // process_id may just have changed, so the parent is looked up again to match it.
        report.parent_process_id = parent_of(report.process_id);
        report.kind = wire::kFileModified;
        any_sent |= Send(report, false);
      }
      if (any_sent) handle->state = kHandleReported;
    }
    // 6
    if (stream != nullptr) stream->stream_flags = 0;
    // Cleared only now, since the check and the reports above read these flags.
    handle->flags = 0;
  }
  // Last use of the handle and the stream: this may drop the final reference on either.
  FreeCleanupContext(context);
  return FLT_POSTOP_FINISHED_PROCESSING;
}

}  // namespace windriver
