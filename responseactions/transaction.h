// Transactions: a response action that outlives the call that received it
// is a record in its kind's work group with a directory of its own under
// the action-state tree, named after the action id. The record's state file
// "state.json" lets a transaction that was pending when the service stopped
// be found again at the next start and carried on or answered as
// interrupted. A transaction ends with exactly one action response, after
// which its directory goes.
//
// This file holds what every kind shares: the record of the management
// server connection a transaction acts with (TransactionContext,
// TransactionCommon), the state-file convention of every transaction record
// (Transaction: save, load, finish, remove), the check of long-running
// steps, the resume walk of a kind's state directory, the action id check
// that keeps an id a plain file name, and the single-list work group that
// the scan and memory-dump kinds use (SingleListKind).
//
// Callers: the action kinds and their worker threads.
// Thread-safety: a record is not locked as a whole: its state file is read
// and written under its stateLock, the cancel flag is atomic (canceledId is
// written before it is set), the state number is atomic (the kind's worker
// moves it on while a listing reads it under the feature's lock), and the
// other members belong to the thread that owns the transaction. SingleListKind's list is under its
// work group's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "document/values/quorvel_map.h"
#include "foundation/http/tls_config.h"
#include "responseactions/feature_state.h"
#include "winemu/base/wstring.h"

namespace ResponseActions {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What the management server file API needs to act for one action.
class TransactionContext {
 public:
  explicit TransactionContext(std::string command_name) : command(std::move(command_name)) {}
  virtual ~TransactionContext() = default;
  TransactionContext(const TransactionContext&) = default;
  TransactionContext& operator=(const TransactionContext&) = default;

  std::string command;
  std::string actionId;
  int64_t startTime = 0;  // seconds since 1970, the action's creation
  std::string userName;
  std::string password;
  std::string accessApiKey;
  TlsConfig tls;
  std::vector<std::string> baseUrls;
};

// The context with the transaction's cancel flag (shared by copies) and
// the texts and path of the current transfer.
class TransactionCommon : public TransactionContext {
 public:
  TransactionCommon(std::string command_name, CancelFlag cancel)
      : TransactionContext(std::move(command_name)), cancelFlag(std::move(cancel)) {}
  ~TransactionCommon() override = default;
  TransactionCommon(const TransactionCommon&) = default;
  TransactionCommon& operator=(const TransactionCommon&) = default;

  CancelFlag cancelFlag;
  std::string firstTransferText;
  WString transferPath;
  std::string secondTransferText;
};

// The state-file names of a transaction directory.
inline constexpr char16_t kStateFileName[] = u"state.json";
inline constexpr char16_t kStagingFileName[] = u"state.json.1";
// The size limit of a state file.
inline constexpr uint64_t kStateFileLimit = 1073741824;
// The longest action id that names a directory.
inline constexpr size_t kMaxActionIdLength = 128;

// True when `action_id` can name a transaction directory as it is: not
// empty, at most kMaxActionIdLength bytes, valid UTF-8, no path separator,
// ":", "..", NUL or other control character, no trailing "." or blank, and
// not a reserved device name. Any other id is refused before anything is
// written.
bool IsPlainActionId(const std::string& action_id);

// Removes a directory with everything in it (one that is gone counts as
// removed): 0, or kStatusFailureInAnExternalSoftwareComponent (logged) when
// it stays.
NimboStatus RemoveDirectoryTree(const WString& path);

// The state directory of one action kind and the directory of one action
// in it.
WString KindStateDirectory(const std::string& command);
WString TransactionDirectory(const std::string& command, const std::string& action_id);

// The start time text of a transaction ("2026-01-01T00:00:00.000Z"), empty
// when the time cannot be written; and the whole seconds back (0 when the
// text does not parse).
std::string StartTimeText(int64_t seconds);
int64_t StartTimeSeconds(const std::string& text);

// A kind's table of its states' display names, indexed by the state
// number (row 0 unused): "queued", "processing", "uploading data", ...
using StateNames = std::span<const char* const>;
// The display name of a state number by the kind's table; empty outside it.
std::string StateNameOf(StateNames names, int32_t state_number);
// The tables two kinds each share: a kind that processes on the host and
// finalizes (scan, memory dump), and one that processes, waits again and
// uploads what it made before it finalizes (execute, get-file).
inline constexpr const char* kProcessStates[] = {"", "queued", "queued", "processing",
                                                 "finalizing"};
inline constexpr const char* kProcessUploadStates[] = {
    "", "queued", "queued", "processing", "queued", "uploading data", "finalizing"};

// One row of a kind's result codes: a final status and the reason its code
// names ("success_done", "error_canceled", ...).
struct ResultReason {
  NimboStatus status;
  const char* reason;
};
// The rows the file-request kinds (runscript, upload, get-file) share.
inline constexpr ResultReason kFileRequestReasons[] = {
    {kStatusSuccess, "success_done"},
    {kStatusInvalidInput, "error_invalid-input"},
    {kStatusNotFound, "error_not-found"},
    {kStatusTooBig, "error_too-big"},
    {kStatusNotPermitted, "error_not-permitted"},
    {kStatusTimeoutOccurred, "error_queue-timeout"},
};
// How the generic-error line names the action: "[kind][id]", or as two of
// the kinds word it, "[kind] id <id>".
enum class GenericLine { kBracketedId, kWordedId };
// The result code "ra_<command>_<reason>" of a final status by the kind's
// table; a status outside it reads "error_failure" and is logged at info
// level as a generic error. Every status is then logged at info level as
// "Response action [<command>][<id>] finished with status: <status>".
std::string ResultCodeOf(std::span<const ResultReason> reasons, const std::string& command,
                         const std::string& action_id, NimboStatus status,
                         GenericLine line = GenericLine::kBracketedId);
// The same by the shared rows and then the kind's own.
std::string ResultCodeOf(std::span<const ResultReason> shared, std::span<const ResultReason> own,
                         const std::string& command, const std::string& action_id,
                         NimboStatus status, GenericLine line = GenericLine::kBracketedId);

// The common part of every transaction record, with the state-file
// convention. A kind derives its record from it and names its command,
// version, keys, state names and result codes.
class Transaction {
 public:
  explicit Transaction(WString transaction_directory);
  virtual ~Transaction() = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // ---- What the kind says about itself ----------------------------------
  virtual const std::string& Command() const = 0;
  virtual uint32_t CurrentVersion() const = 0;
  virtual bool AcceptsVersion(uint64_t version) const { return version == CurrentVersion(); }
  // The kind's own keys into the state document, and back from it.
  virtual NimboStatus WriteKindKeys(Quorvel::QuorvelMap& /*document*/) const {
    return kStatusSuccess;
  }
  virtual NimboStatus ReadKindKeys(const Quorvel::QuorvelMap& /*document*/) {
    return kStatusSuccess;
  }
  // The display name of a state number (empty outside the kind's range).
  virtual std::string StateName(int32_t state_number) const = 0;
  // The result code of a final status: by default "ra_<command>_success_done"
  // for 0, "_error_canceled" for kStatusCanceled, "_error_processing-
  // interrupted" for kStatusProcessingWasInterrupted, "_error_invalid-input"
  // for kStatusInvalidInput and "_error_failure" otherwise.
  virtual std::string ResultCode(NimboStatus status) const;
  // The message of a failure response: by default "Action failed. Check
  // Vodazere logs for details".
  virtual std::string FailureMessage(NimboStatus status) const;
  // The kind's result fields beside "code" (nothing by default).
  virtual void AddResultFields(NimboStatus /*status*/, Quorvel::QuorvelMap& /*content*/) const {}

  // ---- The state file ------------------------------------------------------
  // Writes "state.json" through its staging copy: the text goes into
  // "state.json.1", is flushed, and the copy is renamed over "state.json".
  // kStatusObjectIsNotInitialized without a stateLock; kStatusIOError when a
  // step fails (the staging copy is removed again, "state.json" is as it was);
  // a setter's status.
  NimboStatus SaveState();
  // Fills the record from "state.json". The reader's or parser's status;
  // kStatusNotFound no "version", kStatusInvalidType a number wider than 32
  // bits, kStatusInvalidInput a version the kind refuses,
  // kStatusFailureInAnExternalSoftwareComponent state 1 or an empty required
  // text, kStatusAlreadyReported a transaction that was already answered.
  NimboStatus LoadState();
  // Answers the transaction (unless `no_response`) and removes its
  // directory. When the directory cannot be removed the transaction is
  // marked answered on disk, so that no later start answers it again. The
  // removal's status.
  NimboStatus Finish(NimboStatus status, bool no_response);
  // Removes the transaction directory with everything in it (a directory
  // that is gone counts as removed); kStatusFailureInAnExternalSoftwareComponent when it stays.
  // A kind with data outside its directory removes that too.
  virtual NimboStatus RemoveData();

  // ---- Cancel bookkeeping ---------------------------------------------------
  bool IsCanceled() const { return cancelFlag && cancelFlag->load(); }
  // Records who asked and then sets the flag; false when it was set already.
  // Then tells the kind (OnCanceled), which may stop work under way.
  bool MarkCanceled(const std::string& canceled_by);
  virtual void OnCanceled() {}
  // The display name of the current state ("canceling" once canceled).
  std::string DisplayState() const;
  ActionSummary Summary() const;
  // The management server context of this transaction (command, id, start).
  TransactionCommon MakeCommon() const;

  std::atomic<int32_t> state{1};
  std::shared_ptr<Mutex::CriticalSectionLock> stateLock;
  CancelFlag cancelFlag;
  std::string canceledId;
  std::string actionId;
  std::string startedAt;
  std::string comment;
  const WString directory;

 private:
  NimboStatus WriteStateDocument(const Quorvel::QuorvelMap& document);
  bool MarkAnswered();
};

using TransactionPtr = std::shared_ptr<Transaction>;

// kStatusCanceled once the transaction is canceled, else kStatusShuttingDown
// while the feature stops (or the service-wide stop was asked when
// `count_service_stop`), else 0.
NimboStatus CheckInterruption(const Transaction& transaction, bool count_service_stop = false);

// How one kind resumes its state directory: the kind's work group says
// what a stored transaction becomes.
class ResumeRules {
 public:
  virtual ~ResumeRules() = default;
  // A new record (state 1) for a transaction directory.
  virtual TransactionPtr MakeRecord(const WString& directory) const = 0;
  // True: carry the loaded transaction on; false: answer it as interrupted.
  virtual bool CarriesOn(const Transaction& loaded) const = 0;
  // Order the resumed list by start time (oldest first, stable).
  virtual bool SortsByStartTime() const { return false; }
};
// Walks the state directory of the kind `command` once: unreadable
// transactions are removed without a response, the others are answered as
// interrupted or appended to `resumed` by the kind's rules; a directory
// whose name `is_held` answers true for belongs to a transaction accepted
// already and is left alone. REQUIRES: the kind's lock.
// kStatusFailureInAnExternalSoftwareComponent when the directory cannot be
// made, else 0.
NimboStatus ResumeTransactions(const std::string& command, const ResumeRules& rules,
                               std::list<TransactionPtr>& resumed,
                               const std::function<bool(const std::string&)>& is_held = {});

// The work group of a kind with one list whose first entry is the one being
// worked on (scan, memory-dump), run by one process thread. The kind derives
// from it and says how its transactions resume and are worked.
class SingleListKind : public KindOps, public ResumeRules {
 public:
  SingleListKind(Kind slot, std::string command);

  // The start operation: accepts a record that the kind built from an
  // action (state 1, actionId, comment and startedAt set): the id is
  // checked, the directory made, state 2 saved and the record appended.
  // A directory that is there already (a transaction of the id pending, or
  // one left by an earlier run) refuses the action with
  // kStatusExternalFailure. Any refusal is answered here with the kind's
  // result code.
  void Accept(const TransactionPtr& transaction);

  const std::string& Command() const override { return command_; }
  void RunThread(ThreadRole role) override;
  NimboStatus List(std::vector<ActionSummary>& out) override;
  NimboStatus Cancel(const std::string& action_id, bool force,
                     const std::string& canceled_by) override;
  bool HasWork() const override { return !list_.empty(); }  // REQUIRES: the kind's lock

  // The number of transactions held (under the kind's lock).
  size_t Size();

 protected:
  // Works the transaction at the head of the list to its end, without the
  // kind's lock; kStatusShuttingDown leaves it for the next start.
  virtual NimboStatus Process(Transaction& transaction) = 0;
  // The kind's maxPending setting.
  virtual uint32_t MaxPending() const = 0;
  // The kind's own refusal of an action the list has room for (0 admits
  // it); checked before the transaction directory is made.
  virtual NimboStatus AdmitWithRoom() const { return kStatusSuccess; }
  // The verb of the kind's line for a transaction directory it cannot
  // make ("Cannot <verb> '<kind>' transaction <id> directory <error>").
  virtual const char* DirectoryVerb() const { return "make"; }

 private:
  // Answers a refused action without a transaction directory.
  void Refuse(const Transaction& transaction, NimboStatus status);

  const Kind slot_;
  const std::string command_;
  std::list<TransactionPtr> list_;  // under the kind's lock
};

// Answers an action the way a transaction's Finish does, for a record that
// never got a directory (a refusal at start).
void SendTransactionResponse(const Transaction& transaction, NimboStatus status);

namespace GetFile {
// True for the names Windows reserves for devices ("con", "nul.txt",
// "COM1 "...), compared before the first "." without trailing blanks.
bool IsReservedDeviceName(const std::string& name);
// Splits a Windows path into its directory, file name and extension.
void SplitPath(const std::string& path, std::string& directory, std::string& file_name,
               std::string& extension);
// The transaction directory's "output.json".
WString OutputDocumentPath(const WString& directory);
}  // namespace GetFile

namespace Execute {
// The transaction directory's "upload.zip".
WString UploadArchivePath(const WString& directory);
}  // namespace Execute

}  // namespace ResponseActions
