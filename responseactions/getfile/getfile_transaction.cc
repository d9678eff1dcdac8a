// The get-file record: state documents, state names, result codes and the
// response fields.
#include "responseactions/getfile/getfile_transaction.h"

#include <mutex>
#include <utility>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "platform/files/file.h"
#include "winemu/files/file_api.h"

namespace ResponseActions::GetFile {
namespace {

// Keeps the get-file record: sets it up, turns it into a state document and back, and fills the
// fields of the result. Whether multiRequest is set decides the form: with it the record is
// written as version 3, without it as version 1, and reading sets or resets it to match the
// document. InitMultiFile puts the record in state 2 and SetArchive in state 4, and both save it.
// The readers use the state to decide how much a document must hold, so a record in state 2 needs
// no archive keys.
constexpr uint64_t kMaxU32 = 4294967295ull;
constexpr uint64_t kOutputLimit = 1073741824;

WString InDirectory(const WString& directory, const char16_t* name) {
  WString path = directory;
  if (!path.empty() && path.back() != u'\\') path.push_back(u'\\');
  path += name;
  return path;
}

// Reads into 64 bits first, so that an oversized number is refused rather than cut: 4294967295
// passes, while 4294967296 would turn into 0 in the cast. On failure out keeps its old value.
NimboStatus ReadU32(const Quorvel::QuorvelMap& document, const char* key, uint32_t& out) {
  uint64_t value = 0;
  TK_RETURN_IF_ERROR(document.GetU64(key, value));
  if (value > kMaxU32) return TK_FAIL(kStatusInvalidType);
  out = static_cast<uint32_t>(value);
  return kStatusSuccess;
}

}  // namespace

// The result of each deletion is dropped, so a name that is not there does not stop the rest and
// the call can be repeated.
void RemoveUploadArtefacts(const WString& directory) {
  for (const char16_t* name : {u"upload.zip", u"upload.zip.rewrite", u"manifest.json.part",
                               u"output.json", u"output.json.1"}) {
    (void)winemu::DeleteFileW(InDirectory(directory, name).c_str());
  }
}

Transaction::Transaction(WString transaction_directory)
    : ResponseActions::Transaction(std::move(transaction_directory)) {}

const std::string& Transaction::LogPrefix() const {
  // Built on the first call and then kept, so actionId must be set before the prefix is first
  // asked for.
  if (logPrefix_.empty()) logPrefix_ = "[get-file][" + actionId + "]";
  return logPrefix_;
}

NimboStatus Transaction::InitMultiFile(const std::string& action_id, const WString& single_path,
                                       std::shared_ptr<MultiPathRequest> request,
                                       const std::string& started_at,
                                       const std::string& comment_text,
                                       const std::string& received_at, bool force_snapshots) {
  // All checks come before the first assignment, so a refused call leaves the record as it was. An
  // empty comment or received_at is accepted. With a path list single_path may be empty, since the
  // list is what gets saved.
  if (action_id.empty() || !request || request->paths.empty() ||
      (!request->hasPaths && single_path.empty()) || started_at.empty()) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  actionId = action_id;
  path = single_path;
  multiRequest = std::move(request);
  startedAt = started_at;
  comment = comment_text;
  receivedAt = received_at;
  force = force_snapshots;
  state = 2;
  return SaveState();
}

NimboStatus Transaction::SetArchive(uint64_t zip_size, const std::string& zip_timestamp,
                                    const std::string& zip_sha256) {
  if (zip_size == 0) return TK_FAIL(kStatusInvalidParameter);
  // A single-file record must have its file properties filled in before this call.
  if (!IsMultiPath() && properties.path.empty()) return TK_FAIL(kStatusInvalidParameter);
  zipSize = zip_size;
  zipTimestamp = zip_timestamp;
  zipSha256 = zip_sha256;
  state = 4;
  return SaveState();
}

// The archive keys of the single-file form are written in every state, with a size of 0 until an
// archive is recorded. ReadSingleFileState does not look at them in state 2.
NimboStatus Transaction::WriteKindKeys(Quorvel::QuorvelMap& document) const {
  if (IsMultiPath()) return WriteMultiFileState(document);
  TK_RETURN_IF_ERROR(document.SetStringFromWide("path", path));
  TK_RETURN_IF_ERROR(document.SetString("received_at", receivedAt));
  TK_RETURN_IF_ERROR(document.SetBool("force", force));
  Quorvel::QuorvelMap file_properties;
  TK_RETURN_IF_ERROR(UploadFileProperties::ToDocument(properties, file_properties, true));
  TK_RETURN_IF_ERROR(document.SetMapMoved("file_properties", std::move(file_properties)));
  TK_RETURN_IF_ERROR(document.SetU64("zip_size", zipSize));
  TK_RETURN_IF_ERROR(document.SetString("zip_timestamp", zipTimestamp));
  TK_RETURN_IF_ERROR(document.SetString("zip_sha256", zipSha256));
  return UploadState::Save(upload, document);
}

NimboStatus Transaction::WriteMultiFileState(Quorvel::QuorvelMap& document) const {
  TK_RETURN_IF_ERROR(document.SetBool("force", force));
  // Writes either "paths" or "path" but not both, because ReadMultiFileState refuses a document
  // that has a path list and a "path" key.
  if (multiRequest->hasPaths) {
    TK_RETURN_IF_ERROR(document.SetStringList("paths", multiRequest->paths));
  } else {
    TK_RETURN_IF_ERROR(document.SetStringFromWide("path", path));
  }
  TK_RETURN_IF_ERROR(document.SetU64("prepare_clean_stops", prepareCleanStops));
  TK_RETURN_IF_ERROR(document.SetU64("prepare_starts", prepareStarts));
  TK_RETURN_IF_ERROR(document.SetString("received_at", receivedAt));
  TK_RETURN_IF_ERROR(document.SetString("zip_sha256", zipSha256));
  TK_RETURN_IF_ERROR(document.SetU64("zip_size", zipSize));
  TK_RETURN_IF_ERROR(document.SetString("zip_timestamp", zipTimestamp));
  return UploadState::Save(upload, document);
}

// actionId and state must be filled in before this runs: the id is checked first, and both readers
// branch on the state.
NimboStatus Transaction::ReadKindKeys(const Quorvel::QuorvelMap& document) {
  // The id names the transaction's directory: only a plain one is taken.
  if (!IsPlainActionId(actionId)) return TK_FAIL(kStatusExternalFailure);
  uint64_t version = 0;
  TK_RETURN_IF_ERROR(document.GetU64("version", version));
  return version == 3 ? ReadMultiFileState(document) : ReadSingleFileState(document);
}

NimboStatus Transaction::ReadSingleFileState(const Quorvel::QuorvelMap& document) {
  // Dropping the request makes IsMultiPath false, so the next save writes version 1 again.
  multiRequest.reset();
  std::string text;
  TK_RETURN_IF_ERROR(document.GetString("path", text));
  if (text.empty()) return TK_FAIL(kStatusExternalFailure);
  TK_RETURN_IF_ERROR(StringLib::Utf8ToWide(text, path));
  if (!document.HasKey("comment")) return TK_FAIL(kStatusNotFound);
  TK_RETURN_IF_ERROR(document.GetString("received_at", receivedAt));
  force = false;
  if (document.HasKey("force")) TK_RETURN_IF_ERROR(document.GetBool("force", force));
  // In state 2 there is no archive yet, so the file properties, the zip keys and the upload state
  // are neither required nor read.
  if (state == 2) return kStatusSuccess;
  int32_t kind = 0;
  if (!document.HasKey("file_properties", &kind) ||
      kind != static_cast<int32_t>(Quorvel::ValueType::Map)) {
    return TK_FAIL(kStatusInvalidType);
  }
  Quorvel::QuorvelMap file_properties;
  TK_RETURN_IF_ERROR(document.GetMap("file_properties", file_properties));
  TK_RETURN_IF_ERROR(UploadFileProperties::FromDocument(properties, file_properties));
  TK_RETURN_IF_ERROR(document.GetU64("zip_size", zipSize));
  if (zipSize == 0) return TK_FAIL(kStatusExternalFailure);
  TK_RETURN_IF_ERROR(document.GetString("zip_timestamp", zipTimestamp));
  if (zipTimestamp.empty()) return TK_FAIL(kStatusExternalFailure);
  if (document.HasKey("zip_sha256"))
    TK_RETURN_IF_ERROR(document.GetString("zip_sha256", zipSha256));
  // A damaged upload state does not make the record unreadable: it is reset to its defaults, and
  // the archive details read above are kept.
  if (UploadState::Load(upload, document) != kStatusSuccess) {
    TK_LOG(kLogError, "[get-file][%s] corrupted upload state detected, discarding",
           actionId.c_str());
    upload = UploadState{};
  }
  return kStatusSuccess;
}

NimboStatus Transaction::ReadMultiFileState(const Quorvel::QuorvelMap& document) {
  if (state < 0 || state > 6) return TK_FAIL(kStatusExternalFailure);
  auto request = std::make_shared<MultiPathRequest>();
  int32_t kind = 0;
  // A "paths" key of another type does not count as a list, and the document must then hold a
  // "path".
  if (document.HasKey("paths", &kind) && kind == static_cast<int32_t>(Quorvel::ValueType::Vector)) {
    if (document.HasKey("path")) return TK_FAIL(kStatusExternalFailure);
    TK_RETURN_IF_ERROR(document.GetStringList("paths", request->paths));
    if (request->paths.empty() || request->paths.size() > kMaxPaths) {
      return TK_FAIL(kStatusExternalFailure);
    }
    for (const std::string& one : request->paths) {
      if (one.empty()) return TK_FAIL(kStatusExternalFailure);
    }
    request->hasPaths = true;
    path.clear();
  } else {
    std::string text;
    TK_RETURN_IF_ERROR(document.GetString("path", text));
    if (text.empty()) return TK_FAIL(kStatusExternalFailure);
    TK_RETURN_IF_ERROR(StringLib::Utf8ToWide(text, path));
    // The single path also goes in as a list of one, so the request holds paths in both forms.
    // hasPaths stays false, so the next save writes "path" again.
    request->paths = {text};
  }
  multiRequest = std::move(request);
  if (!document.HasKey("comment")) return TK_FAIL(kStatusNotFound);
  TK_RETURN_IF_ERROR(document.GetString("received_at", receivedAt));
  force = false;
  if (document.HasKey("force")) TK_RETURN_IF_ERROR(document.GetBool("force", force));
  TK_RETURN_IF_ERROR(ReadU32(document, "prepare_starts", prepareStarts));
  TK_RETURN_IF_ERROR(ReadU32(document, "prepare_clean_stops", prepareCleanStops));
  if (state == 2) return kStatusSuccess;
  TK_RETURN_IF_ERROR(document.GetU64("zip_size", zipSize));
  // A size of 0 is accepted here, unlike in the single-file form: it means no archive was
  // recorded, as in a record saved in state 3. The response contents and the upload state are then
  // left alone.
  if (zipSize == 0) return kStatusSuccess;
  TK_RETURN_IF_ERROR(document.GetString("zip_timestamp", zipTimestamp));
  if (zipTimestamp.empty()) return TK_FAIL(kStatusExternalFailure);
  if (document.HasKey("zip_sha256"))
    TK_RETURN_IF_ERROR(document.GetString("zip_sha256", zipSha256));
  Buffer text;
  Quorvel::QuorvelMap contents;
  std::string json;
  // The text is parsed and written out again, so responseContents holds only JSON that parses. If
  // any of the three steps fails, an empty list marked as truncated takes its place and the record
  // still loads.
  if (Vantrell::File::ReadWholeFile(OutputDocumentPath(directory), text, false, kOutputLimit) ==
          kStatusSuccess &&
      contents.FromJsonBuffer(text, 0) == kStatusSuccess &&
      contents.ToJson(json) == kStatusSuccess) {
    responseContents = std::make_shared<std::string>(std::move(json));
  } else {
    TK_LOG(kLogWarning, "%s response contents are missing, reporting them as truncated",
           LogPrefix().c_str());
    responseContents = std::make_shared<std::string>(kLostContents);
  }
  if (UploadState::Load(upload, document) != kStatusSuccess) {
    TK_LOG(kLogError, "%s corrupted upload state detected, discarding", LogPrefix().c_str());
    upload = UploadState{};
  }
  return kStatusSuccess;
}

std::string Transaction::StateName(int32_t state_number) const {
  return ResponseActions::StateNameOf(ResponseActions::kProcessUploadStates, state_number);
}

std::string Transaction::ResultCode(NimboStatus status) const {
  static constexpr ResponseActions::ResultReason kReasons[] = {
      {kStatusUnreachable, "error_upload-api-unreachable"},
      {kStatusCanceled, "error_canceled"},
      {kStatusQueueIsFullEventWasDropped, "error_disk-quota"},
      {kStatusSharingViolationEncountered, "error_file-locked"},
      {kStatusFilePathPointsToDirectory, "error_is-directory"},
      {kStatusProcessingFailed, "error_processing"},
      {kStatusTransactionExpired, "error_upload-timeout"},
      {kStatusNotEnoughDiskSpace, "error_not-enough-free-space"},
      {kStatusFileDataIsOnlyInTheCloud, "error_cloud-only"},
  };
  return ResponseActions::ResultCodeOf(ResponseActions::kFileRequestReasons, kReasons, "get-file",
                                       actionId, status, ResponseActions::GenericLine::kWordedId);
}

std::string Transaction::FailureMessage(NimboStatus status) const {
  if (status == kStatusFileDataIsOnlyInTheCloud) return kCloudOnlyMessage;
  return ResponseActions::Transaction::FailureMessage(status);
}

// The status plays no part: what the record holds is added, and zip_size is written even when it
// is 0. Failures to set a field are ignored, so one lost field does not cost the others.
void Transaction::AddResultFields(NimboStatus /*status*/, Quorvel::QuorvelMap& content) const {
  (void)content.SetU64("zip_size", zipSize);
  if (!zipSha256.empty()) (void)content.SetString("zip_sha256", zipSha256);
  if (IsMultiPath()) {
    if (responseContents && !responseContents->empty()) {
      Quorvel::QuorvelMap parsed;
      if (parsed.FromJson(*responseContents, 0) == kStatusSuccess) (void)content.Merge(parsed);
    }
    // Gives a multi-path result both keys even when nothing was merged, for example when it failed
    // before there were contents. Merged values win: the true in kLostContents is not replaced by
    // this false.
    if (!content.HasKey("contents")) (void)content.EnsureVector("contents");
    if (!content.HasKey("contents_truncated")) (void)content.SetBool("contents_truncated", false);
    return;
  }
  // A single-file result lists at most one entry, and none while the properties have no path.
  if (!properties.path.empty()) {
    Quorvel::QuorvelMap entry;
    if (UploadFileProperties::ToDocument(properties, entry, false) == kStatusSuccess) {
      (void)content.AppendMap("contents", entry);
    }
  }
}

}  // namespace ResponseActions::GetFile
