// The "get-file" transaction record: what the request asked (one path, or
// up to 100 paths and patterns), the archive made for it, the response
// contents of a multi-path acquisition, and the state document in its two
// forms (version 1 for one file, version 3 for the multi-path road with the
// path list and the start counters that bound acquisition attempts across
// restarts).
//
// Callers: the get-file acquisition (multi_file.h) and its tests.
// Thread-safety: as ResponseActions::Transaction: the state file under
// stateLock, the cancel flag atomic and shared by copies; the other members
// belong to the thread that works the transaction.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "platform/paths/enumerate.h"
#include "responseactions/fileapi/chunked_upload.h"
#include "responseactions/fileapi/result_archive.h"
#include "responseactions/transaction.h"
#include "winemu/base/wstring.h"

namespace ResponseActions::GetFile {

inline const std::string kCommandName = "get-file";
// The failure message of a file whose data is only with a cloud sync
// provider.
inline constexpr char kCloudOnlyMessage[] =
    "The file is only in the cloud (a cloud sync provider), and get-file does not download it. "
    "Download the file on the host, then run the action again";
inline constexpr size_t kMaxPaths = 100;
inline constexpr size_t kMaxPathBytes = 4096;
// The response contents of a transaction whose "output.json" is lost.
inline constexpr char kLostContents[] = R"({"contents":[],"contents_truncated":true})";

// The paths of a request and whether it named a list ("paths").
struct MultiPathRequest {
  std::vector<std::string> paths;
  bool hasPaths = false;
};

// An observer of one acquisition, for tests (the action passes none). It is
// called on the thread that acquires.
class AcquisitionObserver {
 public:
  virtual ~AcquisitionObserver() = default;
  // Before an entry that is to be read is opened.
  virtual void BeforeOpen(const std::string& /*path*/) {}
  // After each chunk of an entry was read (before it is hashed).
  virtual void AfterChunk(const std::string& /*path*/, uint64_t /*bytes_so_far*/) {}
};

class Transaction : public ResponseActions::Transaction {
 public:
  explicit Transaction(WString transaction_directory);

  const std::string& Command() const override { return kCommandName; }
  uint32_t CurrentVersion() const override { return IsMultiPath() ? 3 : 1; }
  bool AcceptsVersion(uint64_t version) const override { return version == 1 || version == 3; }
  NimboStatus WriteKindKeys(Quorvel::QuorvelMap& document) const override;
  NimboStatus ReadKindKeys(const Quorvel::QuorvelMap& document) override;
  // 1, 2, 4 "queued"; 3 "processing"; 5 "uploading data"; 6 "finalizing".
  std::string StateName(int32_t state_number) const override;
  std::string ResultCode(NimboStatus status) const override;
  // The generic failure text; for a cloud-only file, what to do instead.
  std::string FailureMessage(NimboStatus status) const override;
  void AddResultFields(NimboStatus status, Quorvel::QuorvelMap& content) const override;

  bool IsMultiPath() const { return multiRequest != nullptr; }
  // "[get-file][<action id>]".
  const std::string& LogPrefix() const;

  // Sets up a multi-path transaction (state 2) and saves it.
  // kStatusInvalidParameter for an empty id, no request or paths, a request
  // naming no list with an empty single path, or an empty start time.
  NimboStatus InitMultiFile(const std::string& action_id, const WString& single_path,
                            std::shared_ptr<MultiPathRequest> request,
                            const std::string& started_at, const std::string& comment_text,
                            const std::string& received_at, bool force_snapshots);

  // Records the archive (state 4) and saves. kStatusInvalidParameter for a
  // size of 0 or a single-file record without a path.
  NimboStatus SetArchive(uint64_t zip_size, const std::string& zip_timestamp,
                         const std::string& zip_sha256);

  // The multi-path road: counts the start, walks, stores. See multi_file.cc.
  // `observer` may be null.
  NimboStatus AcquireWithAttempts(AcquisitionObserver* observer = nullptr);
  NimboStatus AcquireMultiFile(AcquisitionObserver* observer);
  NimboStatus StoreMultiFile(AcquisitionObserver* observer, const FileEnum::Result& walk,
                             const FileEnum::Limits& limits, const timespec& walk_start);
  // "get-file --path "..." ... [--force] --comment "..."".
  std::string MultiPathCommandLine() const;
  NimboStatus BuildManifestHeader(const FileEnum::Result& walk, const FileEnum::Limits& limits,
                                  Quorvel::QuorvelMap& document) const;

  WString path;
  std::shared_ptr<MultiPathRequest> multiRequest;
  bool force = false;
  UploadFileProperties properties;
  uint64_t zipSize = 0;
  std::string zipTimestamp;
  std::string zipSha256;
  std::shared_ptr<std::string> responseContents;
  std::string receivedAt;
  uint32_t prepareStarts = 0;
  uint32_t prepareCleanStops = 0;
  UploadState upload;

 private:
  NimboStatus WriteMultiFileState(Quorvel::QuorvelMap& document) const;
  NimboStatus ReadMultiFileState(const Quorvel::QuorvelMap& document);
  NimboStatus ReadSingleFileState(const Quorvel::QuorvelMap& document);
  // The QA open delay of one entry, polling the cancel and stop checks.
  NimboStatus QaOpenDelay(const std::string& entry_path) const;
  mutable std::string logPrefix_;
};

// Deletes "upload.zip", "upload.zip.rewrite", "manifest.json.part",
// "output.json" and "output.json.1" from a transaction directory.
void RemoveUploadArtefacts(const WString& directory);

}  // namespace ResponseActions::GetFile
