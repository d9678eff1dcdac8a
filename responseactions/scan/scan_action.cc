// The "scan" action: its transaction record, the start checks, the walk.
#include "responseactions/scan/scan_action.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "agent/action_handlers.h"
#include "core/logging/logging.h"
#include "core/sync/installed.h"
#include "responseactions/action_response.h"
#include "responseactions/feature_state.h"
#include "responseactions/transaction.h"
#include "winemu/files/volumes/volumes.h"

namespace ResponseActions::Scan {
namespace {

const std::string kCommand = "scan";
constexpr char kFailedMessage[] = "Action failed. Check Vodazere logs for details";

// Allocated once and never deleted, so the holder stays usable for a worker thread or a late
// SetClassifier call while static objects are being destroyed at exit.
Mutex::Installed<Classifier>& InstalledClassifier() {
  static auto* const installed = new Mutex::Installed<Classifier>();
  return *installed;
}
std::shared_ptr<Classifier> CopyClassifier() { return InstalledClassifier().Get(); }

// The state number runs 2, 3, 4: SingleListKind::Accept sets 2 and saves it, Walk sets 3 on entry
// and 4 when it is done. Neither 3 nor 4 is written to disk, so the state file says 2 however far
// the walk got, and CarriesOn relies on that.
class ScanTransaction : public Transaction {
 public:
  using Transaction::Transaction;
  const std::string& Command() const override { return kCommand; }
  uint32_t CurrentVersion() const override { return 1; }
  NimboStatus WriteKindKeys(Quorvel::QuorvelMap& document) const override {
    return document.SetStringFromWide("path", path);
  }
  // Runs inside LoadState. An empty path is refused like a missing one, and the member is set only
  // after both checks. A failure here makes ResumeTransactions delete the directory without a
  // response.
  NimboStatus ReadKindKeys(const Quorvel::QuorvelMap& document) override {
    WString read;
    if (document.GetWideString("path", read) != kStatusSuccess || read.empty()) {
      return kStatusFailureInAnExternalSoftwareComponent;
    }
    path = std::move(read);
    return kStatusSuccess;
  }
  std::string StateName(int32_t number) const override {
    return ResponseActions::StateNameOf(ResponseActions::kProcessStates, number);
  }
  // Replaces the base class's short switch, so that a transaction's response and a refusal sent by
  // RespondFailure take their codes from the same table.
  std::string ResultCode(NimboStatus status) const override {
    return Scan::ResultCode(status, actionId);
  }

  WString path;
};

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool LinuxPathOf(const WString& path, std::string& out) {
  return winemu::DosPathToLinux(path, &out);
}

// The path exists, links followed (a dangling link does not).
bool PathExists(const WString& path) {
  std::string linux_path;
  if (!LinuxPathOf(path, linux_path)) return false;
  // Any stat failure counts as missing, not just an absent file, and HandleAction then answers
  // "not found".
  struct stat info {};
  return ::stat(linux_path.c_str(), &info) == 0;
}

void Classify(const std::shared_ptr<Classifier>& classifier, const WString& path) {
  if (classifier) classifier->ScanFileOnDemand(path);
}

// Walks the transaction's path. 0 when the walk was carried out,
// kStatusCanceled, kStatusShuttingDown, kStatusNotPermitted when the
// directory cannot be opened.
NimboStatus Walk(ScanTransaction& transaction) {
  transaction.state = 3;
  // Taken once for the whole walk: the shared pointer keeps this classifier alive, and every file
  // goes to the same one even if SetClassifier swaps it meanwhile.
  const std::shared_ptr<Classifier> classifier = CopyClassifier();
  std::string root;
  std::error_code error;
  const bool mapped = LinuxPathOf(transaction.path, root);
  // A path that is not a directory, or has no Linux counterpart, is handed over once exactly as it
  // was requested. is_directory follows links, so a requested path that is itself a link to a
  // directory is walked; links are skipped only below the root.
  if (!mapped || !std::filesystem::is_directory(root, error)) {
    Classify(classifier, transaction.path);
    transaction.state = 4;
    return kStatusSuccess;
  }
  // Default options: a link to a directory is not descended into.
  std::filesystem::recursive_directory_iterator walk(root, error);
  // ProcessTransaction turns this status into kStatusProcessingFailed, so a root directory that
  // cannot be opened is answered "ra_scan_error_processing".
  if (error) return TK_FAIL(kStatusNotPermitted);
  for (; walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
    // Both checks run once per entry, so a cancel or a stop takes effect between files and never
    // inside a classification. Cancel is tested first because a canceled scan is answered now,
    // while a stopped one waits for the next start.
    if (transaction.IsCanceled()) return TK_FAIL(kStatusCanceled);
    if (IsStopping()) return kStatusShuttingDown;
    if (error) {
      // The step that produced this entry failed: skip it.
      error.clear();
      continue;
    }
    const std::filesystem::directory_entry& entry = *walk;
    std::error_code entry_error;
    // The entry's own type has to be looked at before status(), which follows links: a link to a
    // regular file would otherwise pass the regular-file test below and be classified under the
    // link's name.
    const std::filesystem::file_status own = entry.symlink_status(entry_error);
    if (entry_error || std::filesystem::is_symlink(own)) continue;
    const std::filesystem::file_status followed = entry.status(entry_error);
    if (entry_error || !std::filesystem::is_regular_file(followed)) continue;
    WString dos;
    // A file whose path has no Windows form is passed over and the walk goes on.
    if (winemu::LinuxPathToDos(entry.path().string(), &dos)) Classify(classifier, dos);
  }
  transaction.state = 4;
  return kStatusSuccess;
}

NimboStatus ProcessTransaction(Transaction& base) {
  auto& transaction = static_cast<ScanTransaction&>(base);
  if (transaction.state == 4) return kStatusSuccess;
  const NimboStatus status = Walk(transaction);
  // These three go back unchanged because RunThread acts on them: shutting down leaves the
  // transaction for the next start, canceled is answered even during a stop. Anything else becomes
  // the general processing failure, with its cause kept in the log line below.
  if (status == kStatusSuccess || status == kStatusCanceled || status == kStatusShuttingDown) {
    return status;
  }
  TK_LOG(kLogDebug, "Handle Response Action ID [%s]: command [%s], failed [%s] at stage %d",
         transaction.actionId.c_str(), kCommand.c_str(), NimboStatusToString(status),
         transaction.state.load());
  return kStatusProcessingFailed;
}

// Empty before Install and after Uninstall; HandleAction answers an unexpected failure in that
// case.
std::shared_ptr<SingleListKind>& KindHolder() {
  static std::shared_ptr<SingleListKind> kind;
  return kind;
}

// For refusals made before a transaction exists: nothing is on disk or in the list yet, so the
// response is sent directly and there is nothing to clean up.
void RespondFailure(const std::string& comment, const std::string& action_id, int64_t received_at,
                    NimboStatus status) {
  Quorvel::QuorvelMap content;
  (void)content.SetString("code", ResultCode(status, action_id));
  ResponseActionsCommon::SendActionResponse(kCommand, comment, action_id, received_at, content,
                                            kFailedMessage);
}

}  // namespace

std::shared_ptr<Classifier> SetClassifier(std::shared_ptr<Classifier> classifier) {
  return InstalledClassifier().Use(std::move(classifier));
}

bool IsAbsolutePath(const WString& path) {
  const auto is_letter = [](char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
  };
  // A drive letter decides the matter here. "C:\x" passes, while "C:" and "C:name" are relative to
  // the drive's current directory and fail.
  if (path.size() >= 2 && is_letter(path[0]) && path[1] == u':') {
    return path.size() >= 3 && IsSeparator(path[2]);
  }
  if (path.size() >= 4 && IsSeparator(path[3]) &&
      ((IsSeparator(path[0]) && IsSeparator(path[1]) && (path[2] == u'?' || path[2] == u'.')) ||
       (IsSeparator(path[0]) && path[1] == u'?' && path[2] == u'?'))) {
    return true;
  }
  // A root name: two separators and a server name.
  return path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2]);
}

NimboStatus ParseAction(const Quorvel::QuorvelMap& document, const std::string& command,
                        WString& path) {
  if (command != kCommand) return TK_FAIL(kStatusInvalidInput);
  Quorvel::QuorvelMap parameters;
  if (document.GetMap("parameters", parameters) != kStatusSuccess) {
    TK_LOG(kLogError, "Parameters are required for command [%s], ignoring it", command.c_str());
    return TK_FAIL(kStatusExternalFailure);
  }
  if (parameters.GetWideString("path", path) != kStatusSuccess) {
    TK_LOG(kLogError, "Mandatory parameter [%s] for command [%s] not found", "path",
           command.c_str());
    return TK_FAIL(kStatusExternalFailure);
  }
  return kStatusSuccess;
}

// A status without a row here, such as the kStatusExternalFailure of a directory that could not be
// created, comes out as "ra_scan_error_failure".
std::string ResultCode(NimboStatus status, const std::string& action_id) {
  static constexpr ResponseActions::ResultReason kReasons[] = {
      {kStatusSuccess, "success_done"},
      {kStatusProcessingWasInterrupted, "error_processing-interrupted"},
      {kStatusProcessingFailed, "error_processing"},
      {kStatusFeatureIsDisabled, "error_disabled"},
      {kStatusQueueIsFullEventWasDropped, "error_queue-quota"},
      {kStatusCanceled, "error_canceled"},
      {kStatusNotFound, "error_not-found"},
      {kStatusInvalidInput, "error_invalid-input"},
  };
  return ResponseActions::ResultCodeOf(kReasons, "scan", action_id, status,
                                       ResponseActions::GenericLine::kWordedId);
}

void HandleAction(const std::string& command, const std::string& comment,
                  const std::string& action_id, const int64_t& received_at, const WString& path) {
  if (command != kCommand)
    return RespondFailure(comment, action_id, received_at, kStatusUnexpectedFailure);
  if (!IsAbsolutePath(path))
    return RespondFailure(comment, action_id, received_at, kStatusInvalidInput);
  if (!PathExists(path)) return RespondFailure(comment, action_id, received_at, kStatusNotFound);
  // Holding a copy keeps the kind alive to the end of this call even if Uninstall clears the
  // holder meanwhile.
  const std::shared_ptr<SingleListKind> kind = KindHolder();
  if (!kind) return RespondFailure(comment, action_id, received_at, kStatusUnexpectedFailure);
  // The work group checks the id (it names the directory), the room in the
  // list, malware protection's detection and the directory, and answers its
  // own refusals.
  auto record = std::make_shared<ScanTransaction>(TransactionDirectory(kCommand, action_id));
  // All fields have to be set before Accept, which checks the id and the start time and then
  // writes the record to disk.
  record->actionId = action_id;
  record->comment = comment;
  record->startedAt = StartTimeText(received_at);
  record->path = path;
  kind->Accept(record);
}

namespace {

// The scan kind's list, resumed oldest first.
class ScanKind final : public SingleListKind {
 public:
  ScanKind() : SingleListKind(Kind::kScan, kCommand) {}

  TransactionPtr MakeRecord(const WString& directory) const override {
    return std::make_shared<ScanTransaction>(directory);
  }
  // Only the accepted state is ever stored: a scan found at a start was cut
  // short and is answered as interrupted.
  bool CarriesOn(const Transaction& loaded) const override { return loaded.state != 2; }
  bool SortsByStartTime() const override { return true; }

 protected:
  NimboStatus Process(Transaction& transaction) override { return ProcessTransaction(transaction); }
  // Read at every Accept, so a new limit applies from the next request on; scans already in the
  // list stay there.
  uint32_t MaxPending() const override { return CopySettings().maxPendingScan; }
  const char* DirectoryVerb() const override { return "create"; }
  // Only a malware protection that detects executables can scan.
  NimboStatus AdmitWithRoom() const override {
    // Accept asks this only after the room check, so a full list answers the queue quota even
    // while detection is off.
    const std::shared_ptr<Classifier> classifier = CopyClassifier();
    if (!classifier || !classifier->ExecutableDetectionEnabled()) return kStatusFeatureIsDisabled;
    return kStatusSuccess;
  }
};

// The handler of "scan": the path is checked and queued.
class ScanHandler final : public TypedActionHandler<WString> {
 public:
  bool Queues() const override { return true; }

 protected:
  NimboStatus ParseInto(const ActionRequest& request, WString& path) override {
    TK_RETURN_IF_ERROR(ParseAction(request.document, request.command, path));
    return kStatusSuccess;
  }
  void StartWith(const ActionRequest& request, const WString& path) override {
    HandleAction(request.command, request.comment, request.actionId, request.receivedAt, path);
  }
};

}  // namespace

void Install() {
  auto kind = std::make_shared<ScanKind>();
  // The kind is in place before the handler is registered, so a request that arrives at once finds
  // it. Uninstall goes the other way and cuts off requests first.
  KindHolder() = kind;
  InstallKind(Kind::kScan, kind);

  AgentComms::RegisterActionHandler(kCommand, std::make_shared<ScanHandler>());
}

void Uninstall() {
  AgentComms::UnregisterActionHandler(kCommand);
  InstallKind(Kind::kScan, nullptr);
  KindHolder().reset();
}

}  // namespace ResponseActions::Scan
