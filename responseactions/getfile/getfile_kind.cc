// The get-file work group: request, start, the process and upload threads,
// resume, cancel and the listing.
#include "responseactions/getfile/getfile_kind.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/text/text_conversion.h"
#include "platform/paths/path_pattern.h"
#include "responseactions/action_kind.h"
#include "responseactions/feature_state.h"
#include "responseactions/fileapi/chunked_upload.h"
#include "responseactions/fileapi/file_api.h"
#include "responseactions/fileapi/result_archive.h"
#include "responseactions/getfile/manifest.h"
#include "winemu/base/clock.h"
#include "winemu/base/errors.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"

namespace ResponseActions::GetFile {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<Transaction> NewRecord(const WString& directory) {
  return NewGuardedRecord<Transaction>(directory);
}

uint32_t MaxPending() {
  const uint32_t value = CopySettings().maxPendingGetFile;
  return value == 0 ? 10 : value;
}

uint32_t ParallelUploads() {
  const uint32_t value = CopySettings().getFileParallelUploads;
  return value == 0 ? 1 : value;
}

uint32_t UploadStreams() {
  const uint32_t value = CopySettings().getFileUploadStreams;
  return value == 0 ? 1 : value;
}

bool IsAbsolute(const std::string& path) {
  if (path.size() >= 3 &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && (path[2] == '\\' || path[2] == '/')) {
    return true;
  }
  return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
         (path[1] == '\\' || path[1] == '/');
}

// The host path of a drive path; empty when it has none.
std::string HostPath(const std::string& path) {
  WString wide;
  std::string out;
  if (StringLib::Utf8ToWide(path, wide) != kStatusSuccess) return "";
  if (!winemu::DosPathToLinux(wide, &out)) return "";
  return out;
}

bool ValidateGlobs(const std::vector<std::string>& paths) {
  for (const std::string& one : paths) {
    std::string normalized;
    FileEnum::ParsedPattern parsed;
    if (FileEnum::ParsePattern(one.data(), one.size(), normalized, parsed) != kStatusSuccess) {
      TK_LOG(kLogInfo, "get-file path is not valid: %s", one.c_str());
      return false;
    }
  }
  return true;
}

// Statuses the process thread answers as they are; the rest is -277.
NimboStatus MapPrepareResult(const Transaction& transaction, NimboStatus status) {
  switch (status) {
    case kStatusFileDataIsOnlyInTheCloud:
    case kStatusNotEnoughDiskSpace:
    case kStatusSharingViolationEncountered:
    case kStatusCanceled:
      return status;
    case kStatusTooBig:
    case kStatusNotFound:
    case kStatusInvalidInput:
      if (transaction.IsMultiPath()) return status;
      return kStatusProcessingFailed;
    default:
      return kStatusProcessingFailed;
  }
}

}  // namespace

NimboStatus ParseRequest(const Quorvel::QuorvelMap& action, const std::string& command_name,
                         Request& out) {
  out = Request{};
  Quorvel::QuorvelMap parameters;
  const NimboStatus read = ReadActionParameters(action, command_name, kCommandName, parameters);
  if (read != kStatusSuccess) return read;
  if (parameters.GetBool("force", out.force) != kStatusSuccess) out.force = false;
  int32_t kind = 0;
  if (parameters.HasKey("paths", &kind)) {
    out.hasPaths = true;
    if (parameters.HasKey("path"))
      TK_LOG(kLogDebug, "get-file has both paths and path; path is ignored");
    uint64_t count = 0;
    if (kind != static_cast<int32_t>(Quorvel::ValueType::Vector) ||
        parameters.GetVectorSize("paths", count) != kStatusSuccess) {
      out.error = "paths is not an array";
    } else if (count == 0) {
      out.error = "paths is empty";
    } else if (count > kMaxPaths) {
      out.error = "paths has more than " + std::to_string(kMaxPaths) + " entries";
    } else {
      Quorvel::QuorvelVector* elements = nullptr;
      (void)parameters.GetVector("paths", elements);
      for (uint64_t i = 0; i < count && out.error.empty(); ++i) {
        std::string text;
        const std::string label = "paths[" + std::to_string(i) + "]";
        // A number is no path, even though it reads as text.
        Quorvel::QuorvelAbstract* element = nullptr;
        const bool is_text = elements != nullptr && elements->GetAt(i, element) == kStatusSuccess &&
                             element != nullptr && element->Type() == Quorvel::ValueType::String;
        if (!is_text || parameters.GetStringAt("paths", i, text) != kStatusSuccess) {
          out.error = label + " is not a string";
        } else if (text.empty()) {
          out.error = label + " is empty";
        } else if (text.size() > kMaxPathBytes) {
          out.error = label + " is longer than " + std::to_string(kMaxPathBytes) + " bytes";
        } else if (text.find('\0') != std::string::npos) {
          out.error = label + " contains NUL";
        } else {
          out.paths.push_back(std::move(text));
        }
      }
    }
    if (!out.error.empty()) out.paths.clear();
    return kStatusSuccess;
  }
  if (!parameters.HasKey("path", &kind) ||
      kind != static_cast<int32_t>(Quorvel::ValueType::String) ||
      parameters.GetWideString("path", out.path) != kStatusSuccess) {
    TK_LOG(kLogError, "Mandatory parameter [%s] for command [%s] not found", "path",
           command_name.c_str());
    return kStatusExternalFailure;
  }
  std::string utf8;
  (void)StringLib::WideToUtf8(out.path, utf8);
  out.paths = {utf8};
  return kStatusSuccess;
}

bool IsMultiPath(const Request& request) {
  if (request.hasPaths) return true;
  if (request.paths.empty()) return false;
  std::string text = request.paths.front();
  if (!IsAbsolute(text)) return false;
  if (text.compare(0, 4, "\\\\?\\") == 0) text.erase(0, 4);
  if (text.find_first_of("*?") == std::string::npos) return false;
  const std::string host = HostPath(request.paths.front());
  std::error_code ec;
  return host.empty() || !fs::exists(host, ec);
}

bool GetFileKind::Holds(const std::string& action_id) const {
  return ListsHold(pending_, upload_, running_, action_id);
}

NimboStatus GetFileKind::ParseAction(const ActionRequest& request, Request& parsed) {
  return ParseRequest(request.document, request.command, parsed);
}

void GetFileKind::StartTransaction(const ActionRequest& action, const Request& request) {
  auto transaction = NewRecord(TransactionDirectory(kCommandName, action.actionId));
  transaction->actionId = action.actionId;
  transaction->comment = action.comment;
  transaction->startedAt = StartTimeText(action.receivedAt);
  transaction->receivedAt = StartTimeText(NowSeconds());
  const bool multi = IsMultiPath(request);
  if (multi) {
    // The failure response of a multi-path request carries its empty contents.
    transaction->multiRequest = std::make_shared<MultiPathRequest>();
    transaction->multiRequest->paths = request.paths;
    transaction->multiRequest->hasPaths = request.hasPaths;
  }
  const auto refuse = [&](NimboStatus status) { SendTransactionResponse(*transaction, status); };
  if (action.command != kCommandName) return refuse(kStatusInvalidInput);
  // An id that cannot name a directory as it is never reaches the disk.
  if (!IsPlainActionId(action.actionId)) return refuse(kStatusInvalidInput);
  Mutex::LockGuard hold(Queue(Kind::kGetFile).lock);
  if (!request.error.empty()) {
    TK_LOG(kLogInfo, "Response action [get-file][%s] invalid request: %s", action.actionId.c_str(),
           request.error.c_str());
    return refuse(kStatusInvalidInput);
  }
  if (Holds(action.actionId)) {
    TK_LOG(kLogWarning, "Action [get-file][%s] is already queued", action.actionId.c_str());
    return;
  }
  if (!multi) {
    const std::string& text = request.paths.front();
    if (!IsAbsolute(text)) return refuse(kStatusInvalidInput);
    const std::string host = HostPath(text);
    std::error_code ec;
    const fs::file_status status = host.empty() ? fs::file_status{} : fs::status(host, ec);
    if (host.empty() || ec || !fs::exists(status)) return refuse(kStatusNotFound);
    const char last = text.back();
    const bool trailing = last == '\\' || last == '/' ||
                          (text.size() >= 2 && last == '.' &&
                           (text[text.size() - 2] == '\\' || text[text.size() - 2] == '/'));
    if (fs::is_directory(status)) {
      TK_LOG(
          kLogInfo,
          "Response action [get-file][%s] path is a directory: add %c* for its files or %c** for "
          "all files below it",
          action.actionId.c_str(), '\\', '\\');
      return refuse(kStatusFilePathPointsToDirectory);
    }
    if (trailing) return refuse(kStatusNotFound);
    const uintmax_t size = fs::file_size(host, ec);
    if (ec) return refuse(kStatusExternalFailure);
    if (IsDiskSpaceLow(size)) return refuse(kStatusNotEnoughDiskSpace);
  } else {
    if (!ValidateGlobs(request.paths)) return refuse(kStatusInvalidInput);
    if (IsDiskSpaceLow(0)) return refuse(kStatusNotEnoughDiskSpace);
  }
  if (pending_.size() + upload_.size() + running_.size() >= MaxPending()) {
    return refuse(kStatusQueueIsFullEventWasDropped);
  }
  if (!winemu::CreateDirectoryW(transaction->directory.c_str(), nullptr)) {
    TK_LOG(kLogError, "Cannot make 'get-file' transaction %s directory %08x",
           action.actionId.c_str(), winemu::GetLastError());
    return refuse(kStatusExternalFailure);
  }
  NimboStatus status = kStatusSuccess;
  if (multi) {
    auto shared = transaction->multiRequest;
    transaction->multiRequest.reset();
    status =
        transaction->InitMultiFile(action.actionId, request.path, shared, transaction->startedAt,
                                   action.comment, transaction->receivedAt, request.force);
    if (status != kStatusSuccess) transaction->multiRequest = shared;
  } else if (transaction->startedAt.empty() || request.path.empty()) {
    status = TK_FAIL(kStatusInvalidParameter);
  } else {
    transaction->path = request.path;
    transaction->force = request.force;
    transaction->state = 2;
    status = transaction->SaveState();
  }
  if (status != kStatusSuccess) return refuse(status);
  pending_.push_back(std::move(transaction));
  WakeKind(Kind::kGetFile);
}

NimboStatus GetFileKind::ProcessPrepareData(Transaction& transaction) {
  if (transaction.IsMultiPath()) return transaction.AcquireWithAttempts();
  return AcquireSingleFile(transaction);
}

uint32_t GetFileKind::TransactionJob(void* context) {
  auto* entry = static_cast<Running*>(context);
  if (entry == nullptr || !entry->transaction) return 0;
  entry->result = ProcessUploadData(*entry->transaction);
  if (entry->result != kStatusSuccess) TK_TRACE_CLEANUP(entry->result);
  return 0;
}

void GetFileKind::RunThread(ThreadRole role) {
  if (role == ThreadRole::kProcess) {
    ProcessThreadMain();
  } else {
    UploadThreadMain();
  }
}

void GetFileKind::ProcessThreadMain() {
  KindQueue& queue = Queue(Kind::kGetFile);
  if (Mutex::LockGuard hold(queue.lock); TakeResume(queue)) {
    // Every readable transaction goes on.
    struct Rules final : ResumeRules {
      TransactionPtr MakeRecord(const WString& directory) const override {
        return NewRecord(directory);
      }
      bool CarriesOn(const ResponseActions::Transaction&) const override { return true; }
    } const rules;
    std::list<TransactionPtr> resumed;
    (void)ResumeTransactions(kCommandName, rules, resumed,
                             [this](const std::string& id) { return Holds(id); });
    for (const TransactionPtr& loaded : resumed) {
      auto record = std::static_pointer_cast<Transaction>(loaded);
      if (record->state == 2) {
        pending_.push_back(record);
      } else {
        upload_.push_back(record);
      }
    }
  }
  while (KeepWorking(Kind::kGetFile)) {
    std::shared_ptr<Transaction> front;
    {
      Mutex::LockGuard hold(queue.lock);
      if (!pending_.empty()) front = pending_.front();
    }
    if (front) {
      TK_LOG(kLogInfo, "Processing action %s", front->LogPrefix().c_str());
      NimboStatus result = kStatusSuccess;
      if (front->IsCanceled()) {
        result = kStatusCanceled;
      } else if (front->state != 6) {
        result = ProcessPrepareData(*front);
      }
      if (result == kStatusShuttingDown && IsStopping()) break;
      if (result != kStatusSuccess) (void)front->Finish(MapPrepareResult(*front, result), false);
      Mutex::LockGuard hold(queue.lock);
      if (result == kStatusSuccess) upload_.push_back(front);
      if (!pending_.empty() && pending_.front() == front) pending_.pop_front();
    }
    WaitPass();
  }
}

void GetFileKind::UploadThreadMain() {
  KindQueue& queue = Queue(Kind::kGetFile);
  while (KeepWorking(Kind::kGetFile)) {
    {
      Mutex::LockGuard hold(queue.lock);
      if (!upload_.empty() && running_.size() < ParallelUploads()) {
        auto entry = std::make_unique<Running>();
        entry->transaction = upload_.front();
        const NimboStatus started = entry->thread.Start(&TransactionJob, entry.get());
        if (started == kStatusSuccess) {
          upload_.pop_front();
          running_.push_back(std::move(entry));
        } else {
          TK_LOG(kLogInfo, "%s schedule new upload job failed [%s], will retry",
                 entry->transaction->LogPrefix().c_str(), NimboStatusToString(started));
        }
      }
      for (auto it = running_.begin(); it != running_.end();) {
        Running& entry = **it;
        if (entry.thread.GetState() != ThreadState::kFinished) {
          ++it;
          continue;
        }
        (void)entry.thread.Join();
        if (!IsStopping() && entry.result != kStatusShuttingDown) {
          (void)entry.transaction->Finish(entry.result, false);
        }
        it = running_.erase(it);
      }
    }
    WaitPass();
  }
  std::list<std::unique_ptr<Running>> left;
  {
    Mutex::LockGuard hold(queue.lock);
    left.swap(running_);
  }
  for (auto& entry : left) {
    if (entry->thread.IsStarted()) (void)entry->thread.Join();
  }
}

NimboStatus GetFileKind::ProcessUploadData(Transaction& transaction) {
  if (transaction.IsCanceled()) return kStatusCanceled;
  if (transaction.state == 6) return kStatusSuccess;
  auto api = std::make_shared<MaristoFileApi>(kCommandName, transaction.cancelFlag);
  api->transaction = transaction.MakeCommon();
  ChunkedUpload upload(kCommandName, transaction.actionId, api, transaction.cancelFlag);
  transaction.state = 5;

  UploadDescription description;
  description.actionId = transaction.actionId;
  description.createdAt = StartTimeSeconds(transaction.receivedAt);
  if (description.createdAt == 0) return TK_FAIL(kStatusInvalidInput);
  description.path = Execute::UploadArchivePath(transaction.directory);
  if (transaction.IsMultiPath()) {
    if (transaction.zipSha256.empty()) {
      std::string sha;
      uint64_t size = 0;
      TK_RETURN_IF_ERROR(HashFileSha256(
          description.path, [&] { return transaction.IsCanceled(); }, sha, size));
      if (size != transaction.zipSize) return TK_FAIL(kStatusExternalFailure);
      transaction.zipSha256 = sha;
      TK_RETURN_IF_ERROR(transaction.SaveState());
    }
    const std::string contents =
        transaction.responseContents ? *transaction.responseContents : std::string(kLostContents);
    TK_RETURN_IF_ERROR(
        LoadResponseContents(contents, description.contents, description.contentsTruncated));
    description.reportContents = true;
  } else {
    UploadProvider provider;
    TK_RETURN_IF_ERROR(UploadProvider::SetFile(provider, transaction.properties));
    description.contents.push_back(std::move(provider));
  }
  TK_RETURN_IF_ERROR(ZipChunks::ModifiedText(description.path, description.modifiedText));
  description.size = transaction.zipSize;
  const NimboStatus status = upload.Upload(
      description, UploadStreams(), [&] { (void)transaction.SaveState(); }, transaction.upload);
  if (status != kStatusSuccess) {
    if (status != kStatusShuttingDown) {
      if (transaction.multiRequest && transaction.multiRequest->hasPaths) {
        TK_LOG(kLogInfo, "[get-file][%s], paths [%s] and %zu more, error: [%s]",
               transaction.actionId.c_str(), transaction.multiRequest->paths.front().c_str(),
               transaction.multiRequest->paths.size() - 1, NimboStatusToString(status));
      } else {
        TK_LOG(kLogInfo, "[get-file][%s], file [%ws], error: [%s]", transaction.actionId.c_str(),
               transaction.path.c_str(), NimboStatusToString(status));
      }
    }
    return status;
  }
  transaction.state = 6;
  return transaction.SaveState();
}

NimboStatus GetFileKind::List(std::vector<ActionSummary>& out) {
  AddSummaries(pending_, upload_, running_, out);
  return kStatusSuccess;
}

NimboStatus GetFileKind::Cancel(const std::string& action_id, bool /*force*/,
                                const std::string& canceled_by) {
  if (CancelWaiting(pending_, upload_, action_id, canceled_by)) return kStatusCanceled;
  for (const auto& entry : running_) {
    Transaction& transaction = *entry->transaction;
    if (transaction.actionId != action_id) continue;
    if (!transaction.MarkCanceled(canceled_by)) TK_TRACE_CLEANUP(kStatusAlreadyReported);
    return kStatusCanceled;
  }
  return kStatusNotFound;
}

std::string FeaturesText() {
  return "zip_sha256: the response carries the archive's SHA-256, and a single file comes with a "
         "manifest.json v1, get_file_multi_path: up to 100 paths with shell-style globs (* and ? "
         "in "
         "any part of a path, ** only as the last part: a directory followed by \\* for its files, "
         "by \\** for all files below it) and a manifest.json v2, get_file_force: force reads a "
         "locked file from a VSS snapshot";
}

void InstallGetFileAction() {
  TK_LOG(kLogInfo, "Response action [get-file] features: %s", FeaturesText().c_str());
  InstallActionKind(Kind::kGetFile, kCommandName, std::make_shared<GetFileKind>());
}

}  // namespace ResponseActions::GetFile
