// The state-file convention of transactions, their resume and finish, and
// the single-list work group.
#include "responseactions/transaction.h"

#include <algorithm>
#include <utility>

#include "core/logging/logging.h"
#include "document/buffer.h"
#include "document/text/text_conversion.h"
#include "platform/files/file.h"
#include "platform/files/platform_dir.h"
#include "platform/install_layout.h"
#include "responseactions/action_response.h"
#include "rules/common_schema/orx_utilities.h"
#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/files/file_api.h"

namespace ResponseActions {
namespace {

constexpr char kFailedMessage[] = "Action failed. Check Vodazere logs for details";
constexpr uint64_t kMaxU32 = 4294967295ull;

// A number of the state file that must fit 32 bits.
NimboStatus ReadU32Key(const Quorvel::QuorvelMap& document, const char* key, uint64_t& out) {
  // A missing key is reported apart from a bad value. The value is read as 64 bits so that the
  // range test can see an overflow: 4294967295 passes, 4294967296 is kStatusInvalidType.
  if (!document.HasKey(key)) return TK_FAIL(kStatusNotFound);
  TK_RETURN_IF_ERROR(document.GetU64(key, out));
  if (out > kMaxU32) return TK_FAIL(kStatusInvalidType);
  return kStatusSuccess;
}

WString Join(const WString& directory, const char16_t* name) {
  return PlatformDir::JoinPath(directory, WString(name));
}

std::string Utf8Of(const WString& text) {
  std::string out;
  (void)StringLib::WideToUtf8(text, out);
  return out;
}

// Removes a directory and everything below it through the file functions,
// so that a file held open without delete sharing keeps it. The last
// system error on failure.
bool RemoveTree(const WString& path, winemu::DWORD& error) {
  // Tries the plain removal first, which settles an empty directory in one call. A directory that
  // is already gone counts as removed, so cleaning up twice succeeds.
  if (winemu::RemoveDirectoryW(path.c_str())) return true;
  error = winemu::GetLastError();
  if (error == winemu::ERROR_FILE_NOT_FOUND || error == winemu::ERROR_PATH_NOT_FOUND) {
    return true;
  }
  if (error != winemu::ERROR_DIR_NOT_EMPTY) return false;
  // The entries are collected and the walker closed before anything is deleted, so the listing is
  // not changed under the walk and no handle of ours keeps the directory from being removed.
  std::vector<PlatformDir::Entry> entries;
  {
    PlatformDir::Walker walker;
    if (PlatformDir::Open(walker, path) != kStatusSuccess) {
      error = winemu::GetLastError();
      return false;
    }
    PlatformDir::Entry entry;
    while (PlatformDir::Next(walker, entry) == kStatusSuccess) entries.push_back(entry);
  }
  bool removed = true;
  // One failure does not end the loop: as much as possible is deleted and the error of the last
  // failure is kept. A link is removed as a link, by DeleteFileW or, when that fails, by
  // RemoveDirectoryW, and what it points to is not entered.
  for (const PlatformDir::Entry& entry : entries) {
    if (entry.type == PlatformDir::EntryType::Directory) {
      // The recursive call stands first in the expression so that it still runs after an earlier
      // entry has failed.
      removed = RemoveTree(entry.path, error) && removed;
    } else if (!winemu::DeleteFileW(entry.path.c_str()) &&
               !(entry.type == PlatformDir::EntryType::Link &&
                 winemu::RemoveDirectoryW(entry.path.c_str()))) {
      error = winemu::GetLastError();
      removed = false;
    }
  }
  if (!removed) return false;
  if (winemu::RemoveDirectoryW(path.c_str())) return true;
  error = winemu::GetLastError();
  return false;
}

}  // namespace

// ---- Names and times ---------------------------------------------------------

namespace GetFile {

// Windows reserves these names whatever their case or extension, so only the part before the first
// dot counts, without trailing blanks: "NUL .txt" is reduced to "nul" and is reserved, while
// "console" is not.
bool IsReservedDeviceName(const std::string& name) {
  std::string part = name.substr(0, name.find('.'));
  while (!part.empty() && part.back() == ' ') part.pop_back();
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  std::string folded;
  for (const char c : part) folded.push_back(lower(c));
  if (folded == "con" || folded == "prn" || folded == "aux" || folded == "nul") return true;
  const bool port = folded.compare(0, 3, "com") == 0 || folded.compare(0, 3, "lpt") == 0;
  if (!port) return false;
  if (folded.size() == 4) return folded[3] >= '0' && folded[3] <= '9';
  // The superscript digits one, two and three also name ports on Windows. Each takes two bytes in
  // UTF-8, which makes the name five bytes long.
  if (folded.size() == 5) {
    const std::string tail = folded.substr(3);
    return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
  }
  return false;
}

void SplitPath(const std::string& path, std::string& directory, std::string& file_name,
               std::string& extension) {
  const size_t slash = path.rfind('\\');
  if (slash == std::string::npos) {
    directory.clear();
    file_name = path;
  } else {
    // The separator is dropped except behind a drive: "C:\dir\a.txt" gives "C:\dir", but
    // "C:\a.txt" has its separator at index 2 and gives "C:\", since "C:" alone would mean the
    // drive's current directory.
    directory = slash >= 3 ? path.substr(0, slash) : path.substr(0, slash + 1);
    file_name = path.substr(slash + 1);
  }
  const size_t dot = file_name.rfind('.');
  // The extension keeps its dot, and only the last one counts: "a.tar.gz" gives ".gz". A name
  // whose only dot is its first character, such as ".profile", has none.
  extension = (dot == std::string::npos || dot == 0) ? std::string() : file_name.substr(dot);
}

WString OutputDocumentPath(const WString& directory) { return Join(directory, u"output.json"); }

}  // namespace GetFile

namespace Execute {
WString UploadArchivePath(const WString& directory) { return Join(directory, u"upload.zip"); }
}  // namespace Execute

// The id becomes a directory name under the kind's state directory, so it must not be able to name
// another place or share a directory with another id. Accept applies this before it creates
// anything, and ResumeTransactions applies it again to the names it finds.
bool IsPlainActionId(const std::string& action_id) {
  if (action_id.empty() || action_id.size() > kMaxActionIdLength) return false;
  WString wide;
  // The converted text is not used; the call is here to refuse an id that has no UTF-16 form.
  if (StringLib::Utf8ToWide(action_id, wide) != kStatusSuccess) return false;
  for (const char c : action_id) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (c == '\\' || c == '/' || c == ':') return false;
    // Characters Windows refuses in file names.
    if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return false;
  }
  if (action_id.find("..") != std::string::npos) return false;
  // Windows drops trailing dots and blanks, which would make two ids one
  // directory.
  if (action_id.back() == '.' || action_id.back() == ' ') return false;
  return !GetFile::IsReservedDeviceName(action_id);
}

WString KindStateDirectory(const std::string& command) {
  return InstallLib::GetActionStateDirectory(command);
}

WString TransactionDirectory(const std::string& command, const std::string& action_id) {
  WString name;
  (void)StringLib::Utf8ToWide(action_id, name);
  return PlatformDir::JoinPath(KindStateDirectory(command), name);
}

std::string StartTimeText(int64_t seconds) {
  timespec time{};
  time.tv_sec = static_cast<time_t>(seconds);
  return OrxUtilities::FormatTimestamp(time);
}

// Text that cannot be parsed and times before 1970 both give 0, so in the resume order such a
// transaction comes before those with a later start time.
int64_t StartTimeSeconds(const std::string& text) {
  int64_t seconds = 0;
  if (OrxUtilities::ParseTimestamp(text, seconds) != kStatusSuccess || seconds < 0) return 0;
  return seconds;
}

// Number 0 has no name, although the table has a place for it. Numbers at or beyond the table's
// size give an empty name as well, so a state read from a file cannot index outside it.
std::string StateNameOf(StateNames names, int32_t state_number) {
  if (state_number < 1 || static_cast<size_t>(state_number) >= names.size()) return "";
  return names[static_cast<size_t>(state_number)];
}

std::string ResultCodeOf(std::span<const ResultReason> reasons, const std::string& command,
                         const std::string& action_id, NimboStatus status, GenericLine line) {
  return ResultCodeOf({}, reasons, command, action_id, status, line);
}

std::string ResultCodeOf(std::span<const ResultReason> shared, std::span<const ResultReason> own,
                         const std::string& command, const std::string& action_id,
                         NimboStatus status, GenericLine line) {
  const char* reason = nullptr;
  for (const std::span<const ResultReason> table : {shared, own}) {
    for (const ResultReason& row : table) {
      // The first matching row wins, and the shared table is searched before the kind's own, so an
      // own row for a status that the shared table already has is not used.
      if (row.status == status && reason == nullptr) reason = row.reason;
    }
  }
  // A status in neither table is still answered, with the general reason. The extra log line keeps
  // the real status, which the code no longer shows.
  if (reason == nullptr) {
    reason = "error_failure";
    if (line == GenericLine::kWordedId) {
      TK_LOG(kLogInfo, "Response action [%s] id %s reported generic error, status %s",
             command.c_str(), action_id.c_str(), NimboStatusToString(status));
    } else {
      TK_LOG(kLogInfo, "Response action [%s][%s] reported generic error, status %s",
             command.c_str(), action_id.c_str(), NimboStatusToString(status));
    }
  }
  TK_LOG(kLogInfo, "Response action [%s][%s] finished with status: %s", command.c_str(),
         action_id.c_str(), NimboStatusToString(status));
  return "ra_" + command + "_" + reason;
}

// ---- The record ---------------------------------------------------------------

Transaction::Transaction(WString transaction_directory)
    : stateLock(std::make_shared<Mutex::CriticalSectionLock>()),
      cancelFlag(std::make_shared<std::atomic<bool>>(false)),
      directory(std::move(transaction_directory)) {}

std::string Transaction::ResultCode(NimboStatus status) const {
  std::string reason;
  switch (status) {
    case kStatusSuccess:
      reason = "_success_done";
      break;
    case kStatusCanceled:
      reason = "_error_canceled";
      break;
    case kStatusProcessingWasInterrupted:
      reason = "_error_processing-interrupted";
      break;
    case kStatusInvalidInput:
      reason = "_error_invalid-input";
      break;
    default:
      reason = "_error_failure";
      break;
  }
  return "ra_" + Command() + reason;
}

// Returns false when the transaction is already canceled, so the id of the first canceling action
// stays in the response and OnCanceled runs for the first cancel only.
bool Transaction::MarkCanceled(const std::string& canceled_by) {
  if (!cancelFlag || cancelFlag->load()) return false;
  // The id is stored before the flag, so a worker that sees the flag set also finds the id for its
  // response.
  canceledId = canceled_by;
  cancelFlag->store(true, std::memory_order_seq_cst);
  OnCanceled();
  return true;
}

std::string Transaction::DisplayState() const {
  return IsCanceled() ? "canceling" : StateName(state);
}

ActionSummary Transaction::Summary() const {
  return ActionSummary{actionId, DisplayState(), comment, Command()};
}

TransactionCommon Transaction::MakeCommon() const {
  // Passes on the same cancel flag rather than its present value, so a later MarkCanceled is seen
  // there too.
  TransactionCommon common(Command(), cancelFlag);
  common.actionId = actionId;
  common.startTime = StartTimeSeconds(startedAt);
  return common;
}

// Writes to a staging file in the same directory, flushes it and then moves it over the state
// file. A failure at any step leaves the previous state file as it was. SaveState and MarkAnswered
// hold stateLock around this call, which keeps two writers off the one staging name.
NimboStatus Transaction::WriteStateDocument(const Quorvel::QuorvelMap& document) {
  std::string text;
  TK_RETURN_IF_ERROR(document.ToJson(text));
  const WString staging = Join(directory, kStagingFileName);
  const WString target = Join(directory, kStateFileName);
  winemu::HANDLE file =
      winemu::CreateFileW(staging.c_str(), winemu::GENERIC_WRITE, 0, nullptr, winemu::CREATE_ALWAYS,
                          winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == winemu::INVALID_HANDLE_VALUE) {
    TK_LOG(kLogError, "Transaction %ws state not saved, cannot open %ws %08x", directory.c_str(),
           staging.c_str(), winemu::GetLastError());
    return TK_FAIL(kStatusIOError);
  }
  winemu::DWORD written = 0;
  // A short write counts as a failure too; otherwise a cut-off document could replace a good one.
  const bool wrote = winemu::WriteFile(file, text.data(), static_cast<winemu::DWORD>(text.size()),
                                       &written, nullptr) &&
                     written == text.size();
  // Flushed before the move, so the state file's name is not given to content that has yet to
  // reach the disk.
  const bool flushed = wrote && winemu::FlushFileBuffers(file);
  // Read before CloseHandle, which may overwrite the thread's last error.
  const winemu::DWORD write_error = winemu::GetLastError();
  winemu::CloseHandle(file);
  // The copy replaces the old state in one step: a reader finds either the
  // old state or the new one, never none.
  const bool renamed = flushed && winemu::MoveFileExW(staging.c_str(), target.c_str(),
                                                      winemu::MOVEFILE_REPLACE_EXISTING |
                                                          winemu::MOVEFILE_WRITE_THROUGH);
  if (!renamed) {
    // Picks the error of the step that failed: that of the move when the data was flushed,
    // otherwise the one saved before the handle was closed.
    const winemu::DWORD error = flushed ? winemu::GetLastError() : write_error;
    (void)winemu::DeleteFileW(staging.c_str());
    TK_LOG(kLogError, "Transaction %ws state not saved %08x", directory.c_str(), error);
    return TK_FAIL(kStatusIOError);
  }
  return kStatusSuccess;
}

// The whole document is built in memory first, so a key that cannot be set returns before the file
// is touched and the earlier state remains.
NimboStatus Transaction::SaveState() {
  if (!stateLock) return TK_FAIL(kStatusObjectIsNotInitialized);
  Mutex::LockGuard hold(*stateLock);
  Quorvel::QuorvelMap document;
  TK_RETURN_IF_ERROR(document.SetU64("version", CurrentVersion()));
  TK_RETURN_IF_ERROR(document.SetU64("state", static_cast<uint32_t>(state)));
  TK_RETURN_IF_ERROR(document.SetString("action_id", actionId));
  TK_RETURN_IF_ERROR(WriteKindKeys(document));
  TK_RETURN_IF_ERROR(document.SetString("started_at", startedAt));
  TK_RETURN_IF_ERROR(document.SetString("comment", comment));
  return WriteStateDocument(document);
}

// Stops at the first missing or bad key, with the fields before it already filled in. A record
// that failed to load is therefore not usable, and ResumeTransactions drops it together with its
// directory.
NimboStatus Transaction::LoadState() {
  if (!stateLock) return TK_FAIL(kStatusObjectIsNotInitialized);
  Mutex::LockGuard hold(*stateLock);
  Buffer text;
  TK_RETURN_IF_ERROR(
      Vantrell::File::ReadWholeFile(Join(directory, kStateFileName), text, false, kStateFileLimit));
  Quorvel::QuorvelMap document;
  TK_RETURN_IF_ERROR(document.FromJsonBuffer(text, 0));
  bool answered = false;
  // Checked before all other keys because the file MarkAnswered writes has no kind keys. The error
  // makes ResumeTransactions delete the leftover directory without answering the action a second
  // time.
  if (document.GetBool("finished", answered) == kStatusSuccess && answered) {
    return TK_FAIL(kStatusAlreadyReported);
  }
  uint64_t version = 0;
  TK_RETURN_IF_ERROR(ReadU32Key(document, "version", version));
  if (!AcceptsVersion(version)) return TK_FAIL(kStatusInvalidInput);
  uint64_t stored_state = 0;
  TK_RETURN_IF_ERROR(ReadU32Key(document, "state", stored_state));
  // Accept sets state 2 before the first save, so 1 is not a state that an accepted transaction
  // has on disk.
  if (stored_state == 1) return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  state = static_cast<int32_t>(stored_state);
  TK_RETURN_IF_ERROR(document.GetString("action_id", actionId));
  if (actionId.empty()) return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  TK_RETURN_IF_ERROR(ReadKindKeys(document));
  TK_RETURN_IF_ERROR(document.GetString("started_at", startedAt));
  if (startedAt.empty()) return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  // The comment alone may be absent; when the key is there, it still has to be readable as text.
  if (document.HasKey("comment")) TK_RETURN_IF_ERROR(document.GetString("comment", comment));
  return kStatusSuccess;
}

// Used by Finish when the response has gone out but the directory could not be removed. Without
// the mark, the next start would load the record and answer again. True also means that the state
// file is gone, which has the same effect.
bool Transaction::MarkAnswered() {
  if (!stateLock) return false;
  Mutex::LockGuard hold(*stateLock);
  Quorvel::QuorvelMap document;
  (void)document.SetU64("version", CurrentVersion());
  (void)document.SetU64("state", static_cast<uint32_t>(state));
  (void)document.SetString("action_id", actionId);
  (void)document.SetString("started_at", startedAt);
  (void)document.SetString("comment", comment);
  (void)document.SetBool("finished", true);
  if (WriteStateDocument(document) == kStatusSuccess) return true;
  // Without a readable state file the leftover directory is removed
  // without a response at the next start.
  const WString target = Join(directory, kStateFileName);
  return winemu::DeleteFileW(target.c_str()) ||
         winemu::GetLastError() == winemu::ERROR_FILE_NOT_FOUND;
}

void SendTransactionResponse(const Transaction& transaction, NimboStatus status) {
  Quorvel::QuorvelMap content;
  (void)content.SetString("code", transaction.ResultCode(status));
  std::string error_message;
  if (status != kStatusSuccess) {
    error_message = transaction.FailureMessage(status);
    TK_LOG(kLogDebug, "Handle Response Action ID [%s]: command [%s], failed [%s] at stage %d",
           transaction.actionId.c_str(), transaction.Command().c_str(), NimboStatusToString(status),
           static_cast<int>(transaction.state));
  }
  // A cancel without an id is reported as "manual"; one with an id names the canceling action in
  // "canceled_id" and is reported as "action".
  if (status == kStatusCanceled) {
    if (!transaction.canceledId.empty()) {
      (void)content.SetString("canceled_id", transaction.canceledId);
      (void)content.SetString("canceled_by", "action");
    } else {
      (void)content.SetString("canceled_by", "manual");
    }
  }
  transaction.AddResultFields(status, content);
  const int64_t started = StartTimeSeconds(transaction.startedAt);
  ResponseActionsCommon::SendActionResponse(transaction.Command(), transaction.comment,
                                            transaction.actionId, started, content, error_message);
}

std::string Transaction::FailureMessage(NimboStatus /*status*/) const { return kFailedMessage; }

// The response is sent before the data is removed. If the process ends between the two, the state
// file is still there and the next start can answer; the other order could lose the answer
// altogether.
NimboStatus Transaction::Finish(NimboStatus status, bool no_response) {
  if (!no_response) SendTransactionResponse(*this, status);
  const NimboStatus removed = RemoveData();
  // The mark is needed only if a response was sent. With no_response a leftover directory stays
  // unmarked, and the next resume judges it by its saved state.
  if (removed != kStatusSuccess && !no_response && !MarkAnswered()) {
    TK_LOG(kLogError, "Transaction %ws could not be marked answered", directory.c_str());
  }
  return removed;
}

NimboStatus Transaction::RemoveData() {
  winemu::DWORD error = 0;
  if (RemoveTree(directory, error)) return kStatusSuccess;
  TK_LOG(kLogError, "Transaction %ws data not cleaned up %08x", directory.c_str(), error);
  return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
}

NimboStatus RemoveDirectoryTree(const WString& path) {
  winemu::DWORD error = 0;
  if (RemoveTree(path, error)) return kStatusSuccess;
  TK_LOG(kLogError, "Transaction %ws data not cleaned up %08x", path.c_str(), error);
  return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
}

// Cancel comes before the stop because RunThread answers a canceled transaction at once but leaves
// one that was shutting down for the next start.
NimboStatus CheckInterruption(const Transaction& transaction, bool count_service_stop) {
  if (transaction.IsCanceled()) return kStatusCanceled;
  if (IsStopping()) return kStatusShuttingDown;
  if (count_service_stop && GlobalStop.IsStopRequested()) return kStatusShuttingDown;
  return kStatusSuccess;
}

// ---- Resume -------------------------------------------------------------------

NimboStatus ResumeTransactions(const std::string& command, const ResumeRules& rules,
                               std::list<TransactionPtr>& resumed,
                               const std::function<bool(const std::string&)>& is_held) {
  const char* kind = command.c_str();
  const WString kind_directory = KindStateDirectory(command);
  const winemu::DWORD attributes = winemu::GetFileAttributesW(kind_directory.c_str());
  if (attributes == winemu::INVALID_FILE_ATTRIBUTES ||
      (attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) == 0) {
    TK_LOG(kLogError, "Cannot make '%s' state directory %08x", kind, winemu::GetLastError());
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  // Collected before any record is loaded, because the loop further down deletes directories in
  // the very directory being walked. Plain files found here are logged and left in place.
  std::vector<PlatformDir::Entry> candidates;
  {
    PlatformDir::Walker walker;
    if (PlatformDir::Open(walker, kind_directory) != kStatusSuccess) {
      TK_LOG(kLogError, "Cannot make '%s' state directory %08x", kind, winemu::GetLastError());
      return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
    }
    PlatformDir::Entry entry;
    while (PlatformDir::Next(walker, entry) == kStatusSuccess) {
      if (entry.type == PlatformDir::EntryType::Directory) {
        candidates.push_back(entry);
      } else {
        TK_LOG(kLogDebug, "Unexpected file in '%s' state directory: %ws", kind, entry.path.c_str());
      }
    }
  }
  std::list<TransactionPtr> found;
  for (const PlatformDir::Entry& candidate : candidates) {
    // A transaction accepted before this walk is already held.
    const std::string name = Utf8Of(candidate.name);
    if (is_held && is_held(name)) continue;
    TransactionPtr record = rules.MakeRecord(candidate.path);
    // A kind may return no record; that is treated like a load failure. The short-circuit matters
    // in the next test as well, which uses the record only after a successful load.
    NimboStatus status = record ? record->LoadState() : kStatusObjectIsNotInitialized;
    // The directory is named after the action: a record that names another
    // action, or one no plain name can hold, is not this directory's.
    if (status == kStatusSuccess && (record->actionId != name || !IsPlainActionId(name))) {
      status = kStatusInvalidInput;
    }
    if (status != kStatusSuccess) {
      TK_LOG(kLogDebug, "Unable to resume '%s' transaction %ws", kind, candidate.path.c_str());
      winemu::DWORD error = 0;
      if (!RemoveTree(candidate.path, error)) {
        TK_LOG(kLogError, "Transaction %ws data not cleaned up %08x", candidate.path.c_str(),
               error);
      }
      continue;
    }
    // The kind decides. The scan kind refuses state 2, so a scan left by the last run is finished
    // here: its interrupted response is sent and its directory removed, and it does not enter the
    // list.
    if (rules.CarriesOn(*record)) {
      found.push_back(std::move(record));
    } else {
      (void)record->Finish(kStatusProcessingWasInterrupted, false);
    }
  }
  if (rules.SortsByStartTime()) {
    std::vector<TransactionPtr> ordered(found.begin(), found.end());
    // Stable, so that transactions with equal start times, which are whole seconds once parsed,
    // keep the order in which the directory walk found them.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const TransactionPtr& a, const TransactionPtr& b) {
                       return StartTimeSeconds(a->startedAt) < StartTimeSeconds(b->startedAt);
                     });
    found.assign(ordered.begin(), ordered.end());
  }
  // Moves the records behind whatever the caller's list already holds and copies nothing.
  resumed.splice(resumed.end(), found);
  return kStatusSuccess;
}

// ---- The single-list work group -----------------------------------------------

SingleListKind::SingleListKind(Kind slot, std::string command)
    : slot_(slot), command_(std::move(command)) {}

// Only answers and logs. It does not touch the directory, because after a second delivery of an id
// the directory belongs to the first one, which is still pending.
void SingleListKind::Refuse(const Transaction& transaction, NimboStatus status) {
  TK_LOG(kLogError, "Refusing action [%s][%s]: %s", Command().c_str(), transaction.actionId.c_str(),
         NimboStatusToString(status));
  SendTransactionResponse(transaction, status);
}

// Runs from start to end under the queue lock, so counting the list, creating the directory and
// adding the entry are one step for other deliveries. The checks run from the id over the room and
// the kind's own condition to the disk, and the first that fails gives the response.
void SingleListKind::Accept(const TransactionPtr& transaction) {
  KindQueue& queue = Queue(slot_);
  Mutex::LockGuard hold(queue.lock);
  if (!IsPlainActionId(transaction->actionId) || transaction->startedAt.empty()) {
    Refuse(*transaction, kStatusInvalidInput);
    return;
  }
  const uint32_t max_pending = MaxPending();
  // The transaction being processed is still in the list and counts: with a limit of 1, a running
  // scan refuses the next one. A limit of 0 refuses everything.
  if (list_.size() >= max_pending) {
    Refuse(*transaction, kStatusQueueIsFullEventWasDropped);
    return;
  }
  const NimboStatus admitted = AdmitWithRoom();
  if (admitted != kStatusSuccess) {
    Refuse(*transaction, admitted);
    return;
  }
  // The directory must be new: one that is there belongs to a transaction
  // of this id still pending (a second delivery is refused, the first one
  // goes on) or to one an earlier run left, which the next start's resume
  // answers or removes; neither is taken over.
  if (!winemu::CreateDirectoryW(transaction->directory.c_str(), nullptr)) {
    const winemu::DWORD error = winemu::GetLastError();
    // The code is 0 when something of the name was there.
    TK_LOG(kLogError, "Cannot %s '%s' transaction %s directory %08x", DirectoryVerb(),
           Command().c_str(), transaction->actionId.c_str(),
           error == winemu::ERROR_ALREADY_EXISTS ? 0u : error);
    Refuse(*transaction, kStatusExternalFailure);
    return;
  }
  // Set before the save so that the file carries it; a resumed kind reads this number to tell
  // whether work had begun.
  transaction->state = 2;
  const NimboStatus saved = transaction->SaveState();
  if (saved != kStatusSuccess) {
    // Removed at once rather than left for the next start: a directory
    // left behind would refuse every later delivery of this id until then.
    (void)transaction->RemoveData();
    Refuse(*transaction, saved);
    return;
  }
  // Added only once the state is on disk, so a transaction the worker can take has a record to be
  // answered from after a stop. The wake comes after the append, so that a woken worker finds the
  // entry.
  list_.push_back(transaction);
  WakeKind(slot_);
}

void SingleListKind::RunThread(ThreadRole role) {
  KindQueue& queue = Queue(slot_);
  // Only the processing role touches the list; any other thread of the kind just waits until it is
  // told to end.
  if (role != ThreadRole::kProcess) {
    while (KeepWorking(slot_)) WaitPass();
    return;
  }
  // The lock is held through the whole resume, so no delivery can be accepted between the walk of
  // the directories and the merge into the list. The callback reads list_ under this same lock.
  if (Mutex::LockGuard hold(queue.lock); TakeResume(queue)) {
    std::list<TransactionPtr> resumed;
    (void)ResumeTransactions(command_, *this, resumed, [this](const std::string& id) {
      for (const TransactionPtr& held : list_) {
        if (held->actionId == id) return true;
      }
      return false;
    });
    // Resumed transactions go to the front: they were accepted by an earlier run and come before
    // anything delivered since this one started.
    list_.splice(list_.begin(), resumed);
  }
  while (KeepWorking(slot_)) {
    TransactionPtr head;
    {
      Mutex::LockGuard hold(queue.lock);
      // The head is copied but left in the list while it is processed without the lock. Accept,
      // List and Cancel can go on meanwhile, the entry still counts toward the limit, and the
      // shared pointer keeps the record alive.
      if (!list_.empty()) head = list_.front();
    }
    if (!head) {
      WaitPass();
      continue;
    }
    TK_LOG(kLogInfo, "Processing action %s",
           ("[" + command_ + "][" + head->actionId + "]").c_str());
    // A transaction canceled as head before the worker took it only has its flag set, so this test
    // ends it without starting the work.
    const NimboStatus status = head->IsCanceled() ? kStatusCanceled : Process(*head);
    // A transaction ended during a stop is answered from its saved state at
    // the next start, whatever its outcome (one that does not watch the
    // stop has saved its finished state by now); a canceled one is answered
    // now, as its saved state would have it taken again.
    if (status != kStatusCanceled && (IsStopping() || GlobalStop.IsStopRequested())) break;
    (void)head->Finish(status, false);
    // Taken again only for the removal; the response and the deletion of the directory above run
    // without the lock. Until this point the id is still in the list, so Cancel can still find it.
    Mutex::LockGuard hold(queue.lock);
    // Only this thread removes the head of the list.
    if (!list_.empty() && list_.front() == head) list_.pop_front();
  }
}

// Walks the list without taking the queue lock, as Cancel does too, so the caller has to hold it.
// Size takes the lock itself.
NimboStatus SingleListKind::List(std::vector<ActionSummary>& out) {
  for (const TransactionPtr& transaction : list_) out.push_back(transaction->Summary());
  return kStatusSuccess;
}

NimboStatus SingleListKind::Cancel(const std::string& action_id, bool /*force*/,
                                   const std::string& canceled_by) {
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    Transaction& transaction = **it;
    if (transaction.actionId != action_id) continue;
    if (!transaction.cancelFlag) {
      TK_TRACE_CLEANUP(kStatusObjectIsNotInitialized);
    } else if (transaction.IsCanceled()) {
      TK_TRACE_CLEANUP(kStatusAlreadyReported);
    } else {
      (void)transaction.MarkCanceled(canceled_by);
    }
    // The head belongs to the worker thread, which ends it as canceled.
    if (it != list_.begin()) {
      (void)transaction.Finish(kStatusCanceled, false);
      // The iterator is invalid after this, which is harmless only because the function returns
      // right away.
      list_.erase(it);
    }
    return kStatusCanceled;
  }
  return kStatusNotFound;
}

size_t SingleListKind::Size() {
  Mutex::LockGuard hold(Queue(slot_).lock);
  return list_.size();
}

}  // namespace ResponseActions
