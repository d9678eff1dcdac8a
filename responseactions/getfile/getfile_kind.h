// The "get-file" work group: the request read from the action, the
// admission at start, the pending list worked by the process thread (one
// file, or the multi-path road), the upload list worked by
// "getfileTransactionJob" threads (at most the parallel-uploads setting at
// once), resume at the next start, cancel and the listing. Every
// transaction ends with one response.
//
// Callers: the feature (InstallGetFileAction at its start, the worker
// threads through KindOps), the action intake (the "get-file" row).
// Thread-safety: the three lists are under the get-file work group's lock;
// the process thread works the pending list's front and a job thread its
// transaction without it; a cancel touches a transaction in work only
// through its flag.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "agent/action_handlers.h"
#include "core/sync/thread.h"
#include "responseactions/feature_state.h"
#include "responseactions/getfile/getfile_transaction.h"

namespace ResponseActions::GetFile {

// What the action's "parameters" give.
struct Request {
  WString path;
  std::vector<std::string> paths;
  bool hasPaths = false;
  bool force = false;
  std::string error;  // why the request is invalid, empty when it is valid
};

// Reads the request: kStatusExternalFailure (no response) for another
// command, no "parameters" object, or a single "path" that is missing or
// no text; 0 otherwise, an invalid "paths" list leaving its reason in
// `out.error`.
NimboStatus ParseRequest(const Quorvel::QuorvelMap& action, const std::string& command_name,
                         Request& out);

// Whether a request takes the multi-path road: a "paths" list, or one
// absolute path with '*' or '?' at which nothing exists.
bool IsMultiPath(const Request& request);

// The member name of a single acquired file: its own name, except that a
// name equal (case ignored, trailing dots and blanks dropped) to
// "upload.info" or "manifest.json" gets " (1)" before its extension.
std::string ArchiveEntryName(const std::string& file_name);

// The single-file acquisition of a transaction into "upload.zip" with its
// "upload.info" and version-1 "manifest.json" (state 4 on success).
NimboStatus AcquireSingleFile(Transaction& transaction);

class GetFileKind : public KindOps {
 public:
  using Request = GetFile::Request;

  GetFileKind() = default;

  // The intake's parse of an action: ParseRequest's.
  static NimboStatus ParseAction(const ActionRequest& request, Request& parsed);
  // Admits an action read by ParseRequest, or answers its refusal at once.
  void StartTransaction(const ActionRequest& action, const Request& request);

  const std::string& Command() const override { return kCommandName; }
  void RunThread(ThreadRole role) override;
  NimboStatus List(std::vector<ActionSummary>& out) override;
  NimboStatus Cancel(const std::string& action_id, bool force,
                     const std::string& canceled_by) override;
  bool HasWork() const override {  // REQUIRES: the kind's lock
    return !pending_.empty() || !running_.empty() || !upload_.empty();
  }

  // The acquisition step of one transaction.
  static NimboStatus ProcessPrepareData(Transaction& transaction);
  // Uploads the archive of an acquired transaction.
  static NimboStatus ProcessUploadData(Transaction& transaction);

 private:
  struct Running {
    std::shared_ptr<Transaction> transaction;
    Thread thread{"getfileTransactionJob"};
    NimboStatus result = kStatusSuccess;
  };
  static uint32_t TransactionJob(void* context);
  void ProcessThreadMain();
  void UploadThreadMain();
  bool Holds(const std::string& action_id) const;  // REQUIRES: the kind's lock

  // All under the get-file work group's lock.
  std::list<std::shared_ptr<Transaction>> pending_;
  std::list<std::shared_ptr<Transaction>> upload_;
  std::list<std::unique_ptr<Running>> running_;
};

// The one-line account of what this get-file can do, logged at start.
std::string FeaturesText();

// Installs the get-file work group and its row in the intake's handler
// table.
void InstallGetFileAction();

}  // namespace ResponseActions::GetFile
