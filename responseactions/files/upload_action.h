// The "upload" response action: a file the management server holds (its
// id, name, size and SHA-256) is downloaded in 4 MiB chunks into the
// transaction's "download.tmp", checked, and copied under its name into the
// response-actions directory. A file of that name with the expected content
// ends the action at once; other content is refused unless the request asks
// to overwrite it. The transaction keeps its chunk table, so a restart
// continues with the chunks still missing.
//
// Callers: the action intake (the "upload" row, InstallUploadAction at the
// feature's start), the work group's threads.
// Thread-safety: a record follows ResponseActions::Transaction (state file
// under stateLock, atomic cancel flag shared by copies); ProcessFile runs on
// the transaction's one job thread, its chunk workers save through the same
// lock.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "responseactions/fileapi/chunked_download.h"
#include "responseactions/transaction.h"
#include "winemu/base/wstring.h"

namespace ResponseActions::PutFile {

inline const std::string kCommandName = "upload";

// What the action's "parameters" give.
struct Request {
  WString fileName;
  std::string fileSha256;
  std::string fileId;
  uint32_t fileSize = 0;
  bool overwrite = false;
};

// Reads the request: kStatusExternalFailure for another command, no
// "parameters" object or a mandatory parameter missing or of the wrong kind
// (a "file_size" of 2^32 or more included), each logged.
NimboStatus ParseRequest(const Quorvel::QuorvelMap& action, const std::string& command_name,
                         Request& out);

// True when `name` is a file name alone: not empty, no "\" or "/", no drive.
bool IsBareFileName(const WString& name);

class Transaction : public ResponseActions::Transaction {
 public:
  explicit Transaction(WString transaction_directory);

  const std::string& Command() const override { return kCommandName; }
  uint32_t CurrentVersion() const override { return 1; }
  NimboStatus WriteKindKeys(Quorvel::QuorvelMap& document) const override;
  NimboStatus ReadKindKeys(const Quorvel::QuorvelMap& document) override;
  // 1, 2 "queued"; 3 "downloading data"; 4 "finalizing".
  std::string StateName(int32_t state_number) const override;
  std::string ResultCode(NimboStatus status) const override;
  // "path" and "disk_free_space".
  void AddResultFields(NimboStatus status, Quorvel::QuorvelMap& content) const override;

  // Places the file (state 3): 0 placed or already there with the expected
  // content; kStatusAlreadyExists other content without overwrite;
  // kStatusNotEnoughDiskSpace; kStatusProcessingFailed no response-actions
  // directory, a target that cannot be hashed or a failed copy; the
  // download's status otherwise.
  NimboStatus ProcessFile();

  Request request;
  std::string receivedAt;
  WString targetPath;
  bool downloadDone = false;
  ChunkTable chunks;
};

// Installs the work group and its row in the intake's handler table.
void InstallUploadAction();

}  // namespace ResponseActions::PutFile
