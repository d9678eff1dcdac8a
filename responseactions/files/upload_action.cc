// The upload record, its request, the placement of the file and the work
// group with its row in the intake.
#include "responseactions/files/upload_action.h"

#include <memory>
#include <utility>

#include "agent/action_handlers.h"
#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "document/values/quorvel_value.h"
#include "platform/files/platform_dir.h"
#include "platform/hashing/hash.h"
#include "platform/install_layout.h"
#include "responseactions/action_kind.h"
#include "responseactions/job_kind.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volume_info.h"

namespace ResponseActions::PutFile {
namespace {

constexpr uint64_t kMaxU32 = 4294967295ull;

bool IsKind(const Quorvel::QuorvelMap& map, const char* key, Quorvel::ValueType type) {
  int32_t kind = 0;
  return map.HasKey(key, &kind) && kind == static_cast<int32_t>(type);
}

NimboStatus Missing(const char* key, const std::string& command) {
  TK_LOG(kLogError, "Mandatory parameter [%s] for command [%s] not found", key, command.c_str());
  return kStatusExternalFailure;
}

std::string Utf8(const WString& text) {
  std::string out;
  (void)StringLib::WideToUtf8(text, out);
  return out;
}

int64_t FreeBytes(const WString& directory) {
  uint64_t free_bytes = 0;
  if (directory.empty() ||
      !winemu::GetDiskFreeSpaceExA(Utf8(directory).c_str(), nullptr, nullptr, &free_bytes)) {
    return -1;
  }
  return static_cast<int64_t>(free_bytes);
}

TransactionPtr NewRecord(const WString& directory) {
  return std::make_shared<Transaction>(directory);
}

}  // namespace

NimboStatus ParseRequest(const Quorvel::QuorvelMap& action, const std::string& command_name,
                         Request& out) {
  Quorvel::QuorvelMap parameters;
  const NimboStatus read = ReadActionParameters(action, command_name, kCommandName, parameters);
  if (read != kStatusSuccess) return read;
  if (IsKind(parameters, "overwrite", Quorvel::ValueType::Bool)) {
    (void)parameters.GetBool("overwrite", out.overwrite);
  }
  if (!IsKind(parameters, "file_sha256", Quorvel::ValueType::String) ||
      parameters.GetString("file_sha256", out.fileSha256) != kStatusSuccess) {
    return Missing("file_sha256", command_name);
  }
  uint64_t size = 0;
  if (!(IsKind(parameters, "file_size", Quorvel::ValueType::U64) ||
        IsKind(parameters, "file_size", Quorvel::ValueType::S64)) ||
      parameters.GetU64("file_size", size) != kStatusSuccess || size > kMaxU32) {
    return Missing("file_size", command_name);
  }
  out.fileSize = static_cast<uint32_t>(size);
  std::string name;
  if (!IsKind(parameters, "file_name", Quorvel::ValueType::String) ||
      parameters.GetString("file_name", name) != kStatusSuccess ||
      StringLib::Utf8ToWide(name, out.fileName) != kStatusSuccess) {
    return Missing("file_name", command_name);
  }
  if (!IsKind(parameters, "file_id", Quorvel::ValueType::String) ||
      parameters.GetString("file_id", out.fileId) != kStatusSuccess) {
    return Missing("file_id", command_name);
  }
  return kStatusSuccess;
}

bool IsBareFileName(const WString& name) {
  if (name.empty()) return false;
  for (const char16_t c : name) {
    if (c == u'\\' || c == u'/' || c == u':' || c == 0) return false;
  }
  return true;
}

Transaction::Transaction(WString transaction_directory)
    : ResponseActions::Transaction(std::move(transaction_directory)) {}

NimboStatus Transaction::WriteKindKeys(Quorvel::QuorvelMap& document) const {
  if (receivedAt.empty()) return TK_FAIL(kStatusExternalFailure);
  TK_RETURN_IF_ERROR(document.SetStringFromWide("path", request.fileName));
  TK_RETURN_IF_ERROR(document.SetString("file_sha256", request.fileSha256));
  TK_RETURN_IF_ERROR(document.SetString("file_id", request.fileId));
  TK_RETURN_IF_ERROR(document.SetU64("file_size", request.fileSize));
  TK_RETURN_IF_ERROR(document.SetBool("overwrite", request.overwrite));
  TK_RETURN_IF_ERROR(document.SetString("received_at", receivedAt));
  TK_RETURN_IF_ERROR(document.SetStringFromWide("target_path", targetPath));
  TK_RETURN_IF_ERROR(document.SetBool("download_done", downloadDone));
  return chunks.Write(document);
}

NimboStatus Transaction::ReadKindKeys(const Quorvel::QuorvelMap& document) {
  TK_RETURN_IF_ERROR(document.GetWideString("path", request.fileName));
  TK_RETURN_IF_ERROR(document.GetString("file_sha256", request.fileSha256));
  TK_RETURN_IF_ERROR(document.GetString("file_id", request.fileId));
  uint64_t size = 0;
  TK_RETURN_IF_ERROR(document.GetU64("file_size", size));
  if (size > kMaxU32) return TK_FAIL(kStatusInvalidType);
  request.fileSize = static_cast<uint32_t>(size);
  TK_RETURN_IF_ERROR(document.GetBool("overwrite", request.overwrite));
  TK_RETURN_IF_ERROR(document.GetString("received_at", receivedAt));
  if (request.fileName.empty() || request.fileSha256.empty() || request.fileId.empty() ||
      receivedAt.empty()) {
    return TK_FAIL(kStatusExternalFailure);
  }
  if (state == 2) return kStatusSuccess;
  TK_RETURN_IF_ERROR(document.GetWideString("target_path", targetPath));
  if (targetPath.empty()) return TK_FAIL(kStatusExternalFailure);
  TK_RETURN_IF_ERROR(document.GetBool("download_done", downloadDone));
  chunks.Read(document);
  return kStatusSuccess;
}

std::string Transaction::StateName(int32_t state_number) const {
  static constexpr const char* kNames[] = {"", "queued", "queued", "downloading data",
                                           "finalizing"};
  return ResponseActions::StateNameOf(kNames, state_number);
}

std::string Transaction::ResultCode(NimboStatus status) const {
  static constexpr ResponseActions::ResultReason kReasons[] = {
      {kStatusAlreadyExists, "error_already-exists"},
      {kStatusUnreachable, "error_upload-api-unreachable"},
      {kStatusCanceled, "error_canceled"},
      {kStatusDownloadFailed, "error_download-failed"},
      {kStatusNotEnoughDiskSpace, "error_not-enough-free-space"},
  };
  return ResponseActions::ResultCodeOf(ResponseActions::kFileRequestReasons, kReasons, "upload",
                                       actionId, status);
}

void Transaction::AddResultFields(NimboStatus /*status*/, Quorvel::QuorvelMap& content) const {
  (void)content.SetStringFromWide("path", targetPath);
  (void)content.SetS64("disk_free_space", FreeBytes(InstallLib::GetResponseActionsDirectory(true)));
}

NimboStatus Transaction::ProcessFile() {
  auto run = [&]() -> NimboStatus {
    const WString target_directory = InstallLib::GetResponseActionsDirectory(true);
    if (target_directory.empty() || !IsBareFileName(request.fileName)) {
      return TK_FAIL(kStatusProcessingFailed);
    }
    targetPath = PlatformDir::JoinPath(target_directory, request.fileName);
    state = 3;
    const winemu::DWORD attributes = winemu::GetFileAttributesW(targetPath.c_str());
    if (attributes != winemu::INVALID_FILE_ATTRIBUTES) {
      FileHashes existing;
      if ((attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) != 0 ||
          Hash::HashFileWithEaCache(targetPath, existing, false, false, true) != kStatusSuccess) {
        return TK_FAIL(kStatusProcessingFailed);
      }
      // A hexadecimal digest names the same bytes in either case.
      if (SameDigest(existing.sha256, request.fileSha256)) return kStatusSuccess;
      if (!request.overwrite) return TK_FAIL(kStatusAlreadyExists);
    }
    if (request.fileSize != 0 && IsDiskSpaceLow(request.fileSize)) {
      return TK_FAIL(kStatusNotEnoughDiskSpace);
    }
    const Settings settings = CopySettings();
    DownloadJob job;
    job.command = kCommandName;
    job.actionId = actionId;
    job.fileId = request.fileId;
    job.fileSize = request.fileSize;
    job.fileSha256 = request.fileSha256;
    job.fileName = request.fileName;
    job.receivedAt = receivedAt;
    job.directory = directory;
    job.cancelFlag = cancelFlag;
    job.streams = settings.uploadDownloadStreams == 0 ? 1 : settings.uploadDownloadStreams;
    job.wholeFile = settings.uploadNoHttpRanges;
    job.workerName = "putfileChunkDownload";
    job.table = &chunks;
    job.save = [this] { return SaveState(); };
    TK_RETURN_IF_ERROR(DownloadFileToTemp(job));
    const WString temp = DownloadTempPath(directory);
    if (!winemu::CopyFileW(temp.c_str(), targetPath.c_str(), !request.overwrite)) {
      return TK_FAIL(kStatusProcessingFailed);
    }
    return kStatusSuccess;
  };
  const NimboStatus status = run();
  if (status != kStatusSuccess && status != kStatusShuttingDown) {
    TK_LOG(kLogInfo, "[upload][%s] Processing file [%ws] failed: %s", actionId.c_str(),
           request.fileName.c_str(), NimboStatusToString(status));
  }
  return status;
}

namespace {

// The upload kind: every readable transaction goes on where its chunk table
// stands, and a placed file ends the transaction (there is nothing to send).
class UploadKind final : public JobKind {
 public:
  using Request = PutFile::Request;

  UploadKind()
      : JobKind(Names{kCommandName, Kind::kUpload, "putfileTransactionJob", "put-file", false}) {}

  static NimboStatus ParseAction(const ActionRequest& request, Request& parsed) {
    return ParseRequest(request.document, request.command, parsed);
  }
  // The request, checked, becomes a transaction of the kind.
  void StartTransaction(const ActionRequest& action, const Request& request) {
    auto transaction =
        std::make_shared<Transaction>(TransactionDirectory(kCommandName, action.actionId));
    transaction->actionId = action.actionId;
    transaction->comment = action.comment;
    transaction->request = request;
    transaction->startedAt = StartTimeText(action.receivedAt);
    transaction->receivedAt = StartTimeText(NowSeconds());
    Accept(transaction, [&](size_t pending, size_t running, size_t) -> NimboStatus {
      if (action.command != kCommandName) return kStatusInvalidInput;
      if (!IsBareFileName(request.fileName)) {
        std::string name;
        (void)StringLib::WideToUtf8(request.fileName, name);
        TK_LOG(kLogError, "Invalid parameter [%s] for command [%s], value: [%s]", "file_name",
               kCommandName.c_str(), name.c_str());
        return kStatusInvalidInput;
      }
      if (IsDiskSpaceLow(request.fileSize)) return kStatusNotEnoughDiskSpace;
      if (pending + running >= CopySettings().maxPendingUpload) {
        return kStatusQueueIsFullEventWasDropped;
      }
      if (request.fileSha256.empty() || request.fileId.empty()) return kStatusInvalidParameter;
      return kStatusSuccess;
    });
  }

 protected:
  TransactionPtr MakeRecord(const WString& directory) const override {
    return NewRecord(directory);
  }
  Route RouteOf(const ResponseActions::Transaction& /*loaded*/) const override {
    return Route::kPending;
  }
  NimboStatus RunJob(ResponseActions::Transaction& transaction) override {
    return static_cast<Transaction&>(transaction).ProcessFile();
  }
  uint32_t JobLimit() const override {
    const uint32_t limit = CopySettings().uploadParallelDownloads;
    return limit == 0 ? 1u : limit;
  }
};

}  // namespace

void InstallUploadAction() {
  InstallActionKind(Kind::kUpload, kCommandName, std::make_shared<UploadKind>());
}

}  // namespace ResponseActions::PutFile
