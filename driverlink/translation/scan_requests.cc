// The driver's file changes and process-image requests read into records.
#include "driverlink/translation/scan_requests.h"

#include <cstring>

#include "Kernel/WinDriver/wire/wire.h"
#include "driverlink/translation/entry_body.h"

namespace Kernel {

static_assert(kAsyncLocalFileMessageType == wire::ASYNC_LOCAL_FILE);
static_assert(kSyncLocalFileMessageType == wire::SYNC_LOCAL_FILE);
static_assert(kSyncProcessMessageType == wire::SYNC_PROCESS);
static_assert(kSyncMessageTypeBit == wire::kTypeSyncBit);
static_assert(FileChange::kCreated == wire::kFileCreated);
static_assert(FileChange::kModified == wire::kFileModified);
static_assert(FileChange::kDeleted == wire::kFileDeleted);
static_assert(FileChange::kRenamed == wire::kFileRenamed);
static_assert(FileChange::kOverwritten == wire::kFileOverwritten);
static_assert(FileChange::kWatchedOpen == wire::kFileWatchedOpen);
static_assert(kImageKindDriver == wire::kImageSubkindDriver);
static_assert(kImageKindImage == wire::kImageSubkindImage);

bool ReadFileChangeReport(const uint8_t* body, FileChangeReport& out) {
  if (body == nullptr) return false;
  wire::FileBody message;
  std::memcpy(&message, body, sizeof message);
  out = FileChangeReport{};
  out.type = message.head.type;
  out.time = message.head.time_stamp;
  out.processId = message.process_id;
  out.threadId = message.thread_id;
  out.sessionId = message.session_id;
  out.operation = message.operation;
  out.extensionClass = message.extension_class;
  out.reportFlags = message.flags;
  out.replayed = message.zero1054 != 0;
  out.fileName = FieldText(message.file_name);
  return true;
}

bool ReadProcessImageRequest(const uint8_t* body, ProcessImageRequest& out) {
  if (body == nullptr) return false;
  wire::ProcessBody message;
  std::memcpy(&message, body, sizeof message);
  if (message.head.type != wire::SYNC_PROCESS) return false;
  out = ProcessImageRequest{};
  out.processId = message.process_id;
  out.creatingProcessId = message.creating_process_id;
  out.creatingThreadId = message.creating_thread_id;
  out.sessionId = message.session_id;
  out.imageLoad = message.image_variant != 0;
  out.creation = message.is_creation != 0;
  out.imageKind = message.image_subkind;
  out.creatorKnown = message.creator_known != 0;
  out.creatorProcessId = message.creator_process_id;
  out.creatorCreateTime = message.creator_create_time;
  out.trustedRequester = message.zero10a0 != 0;
  out.imagePath = FieldText(message.image_path);
  out.imagePathTruncated = message.image_path_truncated != 0;
  return true;
}

}  // namespace Kernel
