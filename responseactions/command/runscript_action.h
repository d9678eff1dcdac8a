// The "runscript" response action: a script the management server holds
// (or a zip archive with one, named by "path_to_executable") is downloaded
// in 4 MiB chunks, checked against its SHA-256 and placed in the action's
// own working directory "runscript_<id>" below the response-actions
// directory; it runs under the system interpreter (a ".ps1" script under
// PowerShell, which this host lacks: it ends as a processing failure), with
// "scriptInput" after the script as written; the output tails and exit code
// go into the response and the whole output as an archive to the server.
// A transaction stored during or after its run is never run again at the
// next start: its archive is uploaded, or it is answered as interrupted.
//
// Callers: the action intake (the "runscript" row, InstallRunscriptAction
// at the feature's start), the work group's threads.
// Thread-safety: a record follows ResponseActions::Transaction; ProcessFile
// and RunScript run on its one job thread, the upload on the upload thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "responseactions/fileapi/chunked_download.h"
#include "responseactions/transaction.h"
#include "winemu/base/wstring.h"

namespace ResponseActions::Runscript {

inline const std::string kCommandName = "runscript";
inline constexpr char16_t kPowerShellPath[] =
    u"%SYSTEMROOT%\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

struct Request {
  WString fileName;
  std::string fileSha256;
  std::string fileId;
  uint64_t fileSize = 0;
  WString pathToExecutable;
  std::string scriptInput;
  uint64_t timeout = 0;
};

// kStatusExternalFailure (logged) for another command, no "parameters", a
// mandatory parameter missing, of the wrong kind, or a "file_size" of 0.
// "timeout" defaults to `default_timeout`.
NimboStatus ParseRequest(const Quorvel::QuorvelMap& action, const std::string& command_name,
                         uint64_t default_timeout, Request& out);

// A relative path of plain steps ("sub\x.ps1", "sub/x.ps1"): no drive,
// root, server, "." or ".." step.
bool IsPlainRelativePath(const WString& path);

// The interpreter and its arguments for a script path (relative to the
// working directory) and its input.
struct CommandLine {
  WString program;  // unexpanded
  WString arguments;
  std::string shell;
};
CommandLine BuildCommandLine(const WString& script_path, const std::string& script_input);

// The "PowerShellVersion" of the registry, empty when unknown.
std::string GetPowerShellVersion();

class Transaction : public ResponseActions::Transaction {
 public:
  explicit Transaction(WString transaction_directory);

  const std::string& Command() const override { return kCommandName; }
  uint32_t CurrentVersion() const override { return 1; }
  NimboStatus WriteKindKeys(Quorvel::QuorvelMap& document) const override;
  NimboStatus ReadKindKeys(const Quorvel::QuorvelMap& document) override;
  // 1, 2, 4, 6 "queued"; 3 "downloading data"; 5 "processing"; 7 "uploading data".
  std::string StateName(int32_t state_number) const override;
  std::string ResultCode(NimboStatus status) const override;
  void AddResultFields(NimboStatus status, Quorvel::QuorvelMap& content) const override;

  // The working directory "runscript_<id>" of the response-actions directory.
  WString ExecuteDirectory() const;
  // Download, check and placement (state 4 saved on success).
  NimboStatus ProcessFile();
  // The run and its archive (state 6 saved on success); any failure but a
  // time-out, a cancel or the stop is kStatusProcessingFailed.
  NimboStatus RunScript();
  // The archive's upload (state 7).
  NimboStatus ProcessUploadData();
  // The transaction directory and then the working directory.
  NimboStatus RemoveData() override;

  std::shared_ptr<std::atomic<bool>> interruptFlag;
  Request request;
  std::string receivedAt;
  WString targetPath;
  WString scriptPath;
  bool downloadDone = false;
  ChunkTable chunks;
  std::string shell;
  std::string shellVersion;
  int32_t exitCode = 0;
  WString cwd;
  std::string stdoutText;
  std::string stderrText;
  bool stdoutTruncated = false;
  bool stderrTruncated = false;
  uint32_t stdoutSize = 0;
  uint32_t stderrSize = 0;
  bool stdoutWrapped = false;
  bool stderrWrapped = false;
  uint64_t zipSize = 0;
  std::string zipTimestamp;
  std::string outputFileId;
  uint32_t uploadExpiredCount = 0;
};

void InstallRunscriptAction();

}  // namespace ResponseActions::Runscript
