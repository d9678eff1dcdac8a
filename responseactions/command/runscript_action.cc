// The runscript record, its request, the placement, the run, the upload and
// the work group with its row in the intake.
#include "responseactions/command/runscript_action.h"

#include <memory>
#include <utility>
#include <vector>

#include "agent/action_handlers.h"
#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "document/values/quorvel_value.h"
#include "foundation/compression/compress_lib.h"
#include "platform/files/file.h"
#include "platform/files/platform_dir.h"
#include "platform/files/platform_file.h"
#include "platform/install_layout.h"
#include "responseactions/action_kind.h"
#include "responseactions/command/execute_action.h"
#include "responseactions/command/execute_run.h"
#include "responseactions/files/upload_action.h"
#include "responseactions/job_kind.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/registry/registry.h"

namespace ResponseActions::Runscript {
namespace {

constexpr uint64_t kMaxU32 = 4294967295ull;

bool IsKind(const Quorvel::QuorvelMap& map, const char* key, Quorvel::ValueType type) {
  int32_t kind = 0;
  return map.HasKey(key, &kind) && kind == static_cast<int32_t>(type);
}

bool IsNumber(const Quorvel::QuorvelMap& map, const char* key) {
  return IsKind(map, key, Quorvel::ValueType::U64) || IsKind(map, key, Quorvel::ValueType::S64);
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

// The working directory's name: "runscript_" and the action id.
std::string WorkingDirectoryName(const std::string& action_id) { return "runscript_" + action_id; }

bool IsZipArchive(const WString& path) {
  Vantrell::File file;
  if (file.Open(path, FileAccessKind::Read, false, PlatformFile::DefaultShareMode, false) !=
      kStatusSuccess) {
    return false;
  }
  char magic[4] = {};
  if (file.Read(magic, sizeof(magic), true) != static_cast<int64_t>(sizeof(magic))) return false;
  return magic[0] == 'P' && magic[1] == 'K' &&
         ((magic[2] == 3 && magic[3] == 4) || (magic[2] == 5 && magic[3] == 6));
}

bool IsRegularFile(const WString& path) {
  const winemu::DWORD attributes = winemu::GetFileAttributesW(path.c_str());
  return attributes != winemu::INVALID_FILE_ATTRIBUTES &&
         (attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

TransactionPtr NewRecord(const WString& directory) {
  return std::make_shared<Transaction>(directory);
}

// Where a stored transaction goes: one stored during or after its run
// (4: placed and about to run or running; 6 and 7: its archive made) is
// never run again.
JobKind::Route RouteOfStored(const ResponseActions::Transaction& loaded) {
  switch (loaded.state) {
    case 2:
    case 3:
      return JobKind::Route::kPending;
    case 6:
    case 7:
      return JobKind::Route::kUpload;
    default:
      return JobKind::Route::kInterrupted;
  }
}

}  // namespace

NimboStatus ParseRequest(const Quorvel::QuorvelMap& action, const std::string& command_name,
                         uint64_t default_timeout, Request& out) {
  Quorvel::QuorvelMap parameters;
  const NimboStatus read = ReadActionParameters(action, command_name, kCommandName, parameters);
  if (read != kStatusSuccess) return read;
  if (!IsKind(parameters, "file_sha256", Quorvel::ValueType::String) ||
      parameters.GetString("file_sha256", out.fileSha256) != kStatusSuccess) {
    return Missing("file_sha256", command_name);
  }
  if (!IsNumber(parameters, "file_size") ||
      parameters.GetU64("file_size", out.fileSize) != kStatusSuccess) {
    return Missing("file_size", command_name);
  }
  if (out.fileSize == 0) {
    TK_LOG(kLogError, "Mandatory Parameter [%s] for command [%s] must be non-zero", "file_size",
           command_name.c_str());
    return kStatusExternalFailure;
  }
  std::string text;
  if (!IsKind(parameters, "file_name", Quorvel::ValueType::String) ||
      parameters.GetString("file_name", text) != kStatusSuccess ||
      StringLib::Utf8ToWide(text, out.fileName) != kStatusSuccess) {
    return Missing("file_name", command_name);
  }
  if (!IsKind(parameters, "file_id", Quorvel::ValueType::String) ||
      parameters.GetString("file_id", out.fileId) != kStatusSuccess) {
    return Missing("file_id", command_name);
  }
  if (IsKind(parameters, "path_to_executable", Quorvel::ValueType::String) &&
      parameters.GetString("path_to_executable", text) == kStatusSuccess) {
    (void)StringLib::Utf8ToWide(text, out.pathToExecutable);
  }
  if (IsKind(parameters, "scriptInput", Quorvel::ValueType::String)) {
    (void)parameters.GetString("scriptInput", out.scriptInput);
  }
  out.timeout = default_timeout;
  uint64_t timeout = 0;
  if (IsNumber(parameters, "timeout") && parameters.GetU64("timeout", timeout) == kStatusSuccess) {
    out.timeout = timeout;
  }
  return kStatusSuccess;
}

bool IsPlainRelativePath(const WString& path) {
  if (path.empty()) return false;
  size_t at = 0;
  while (at <= path.size()) {
    size_t next = path.find_first_of(u"\\/", at);
    if (next == WString::npos) next = path.size();
    const WString step = path.substr(at, next - at);
    if (step.empty() || step == u"." || step == u".." || step.find(u':') != WString::npos ||
        step.find(u'\0') != WString::npos) {
      return false;
    }
    at = next + 1;
  }
  return true;
}

CommandLine BuildCommandLine(const WString& script_path, const std::string& script_input) {
  WString input;
  (void)StringLib::Utf8ToWide(script_input, input);
  const size_t slash = script_path.find_last_of(u"\\/");
  const WString name = slash == WString::npos ? script_path : script_path.substr(slash + 1);
  const size_t dot = name.rfind(u'.');
  WString extension = dot == WString::npos || dot == 0 ? WString() : name.substr(dot);
  for (char16_t& c : extension) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  CommandLine line;
  if (extension == u".ps1") {
    line.program = kPowerShellPath;
    line.shell = "powershell.exe";
    line.arguments =
        u"-NonInteractive -NoProfile -ExecutionPolicy Bypass -File \"" + script_path + u"\"";
    if (!input.empty()) line.arguments += u" " + input;
  } else {
    line.program = Execute::kInterpreterPath;
    line.shell = "cmd.exe";
    line.arguments = u"/c \"\"" + script_path + u"\"";
    if (!input.empty()) line.arguments += u" " + input;
    line.arguments += u"\"";
  }
  return line;
}

std::string GetPowerShellVersion() {
  winemu::HKEY key = nullptr;
  if (winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE,
                            u"SOFTWARE\\Microsoft\\PowerShell\\3\\PowerShellEngine", 0,
                            winemu::KEY_READ, &key) != winemu::ERROR_SUCCESS) {
    return "";
  }
  std::string version;
  winemu::DWORD type = 0;
  winemu::DWORD size = 0;
  if (winemu::RegQueryValueExW(key, u"PowerShellVersion", nullptr, &type, nullptr, &size) ==
          winemu::ERROR_SUCCESS &&
      type == winemu::REG_SZ && size != 0) {
    std::vector<char16_t> buffer(size / 2 + 1, 0);
    if (winemu::RegQueryValueExW(key, u"PowerShellVersion", nullptr, &type,
                                 reinterpret_cast<uint8_t*>(buffer.data()),
                                 &size) == winemu::ERROR_SUCCESS) {
      WString text(buffer.data(), size / 2);
      if (!text.empty() && text.back() == u'\0') text.pop_back();
      (void)StringLib::WideToUtf8(text, version);
    }
  }
  winemu::RegCloseKey(key);
  return version;
}

Transaction::Transaction(WString transaction_directory)
    : ResponseActions::Transaction(std::move(transaction_directory)),
      interruptFlag(std::make_shared<std::atomic<bool>>(false)) {}

WString Transaction::ExecuteDirectory() const {
  WString name;
  (void)StringLib::Utf8ToWide(WorkingDirectoryName(actionId), name);
  return PlatformDir::JoinPath(InstallLib::GetResponseActionsDirectory(true), name);
}

NimboStatus Transaction::WriteKindKeys(Quorvel::QuorvelMap& document) const {
  if (receivedAt.empty()) return TK_FAIL(kStatusExternalFailure);
  TK_RETURN_IF_ERROR(document.SetString("file_id", request.fileId));
  TK_RETURN_IF_ERROR(document.SetStringFromWide("path", request.fileName));
  TK_RETURN_IF_ERROR(document.SetString("file_sha256", request.fileSha256));
  TK_RETURN_IF_ERROR(document.SetU64("file_size", request.fileSize));
  TK_RETURN_IF_ERROR(document.SetString("scriptInput", request.scriptInput));
  TK_RETURN_IF_ERROR(document.SetStringFromWide("path_to_executable", request.pathToExecutable));
  TK_RETURN_IF_ERROR(document.SetU64("timeout", request.timeout));
  TK_RETURN_IF_ERROR(document.SetString("received_at", receivedAt));
  TK_RETURN_IF_ERROR(document.SetStringFromWide("target_path", targetPath));
  TK_RETURN_IF_ERROR(document.SetStringFromWide("script_path", scriptPath));
  TK_RETURN_IF_ERROR(document.SetBool("download_done", downloadDone));
  TK_RETURN_IF_ERROR(chunks.Write(document));
  TK_RETURN_IF_ERROR(document.SetU64("zip_size", zipSize));
  TK_RETURN_IF_ERROR(document.SetString("shell", shell));
  TK_RETURN_IF_ERROR(document.SetString("shell_version", shellVersion));
  TK_RETURN_IF_ERROR(document.SetStringFromWide("cwd", cwd));
  // What the response carries after a restart, so that it is the run's.
  TK_RETURN_IF_ERROR(document.SetS32("shell_code", exitCode));
  TK_RETURN_IF_ERROR(document.SetString("stdout", stdoutText));
  TK_RETURN_IF_ERROR(document.SetBool("stdout_truncated", stdoutTruncated));
  TK_RETURN_IF_ERROR(document.SetString("stderr", stderrText));
  TK_RETURN_IF_ERROR(document.SetBool("stderr_truncated", stderrTruncated));
  TK_RETURN_IF_ERROR(document.SetU32("stdout_size", stdoutSize));
  TK_RETURN_IF_ERROR(document.SetU32("stderr_size", stderrSize));
  TK_RETURN_IF_ERROR(document.SetBool("stdout_wrapped", stdoutWrapped));
  TK_RETURN_IF_ERROR(document.SetBool("stderr_wrapped", stderrWrapped));
  TK_RETURN_IF_ERROR(document.SetString("zip_timestamp", zipTimestamp));
  return document.SetString("output_file_id", outputFileId);
}

NimboStatus Transaction::ReadKindKeys(const Quorvel::QuorvelMap& document) {
  TK_RETURN_IF_ERROR(document.GetString("file_id", request.fileId));
  TK_RETURN_IF_ERROR(document.GetWideString("path", request.fileName));
  TK_RETURN_IF_ERROR(document.GetString("file_sha256", request.fileSha256));
  TK_RETURN_IF_ERROR(document.GetU64("file_size", request.fileSize));
  TK_RETURN_IF_ERROR(document.GetString("scriptInput", request.scriptInput));
  TK_RETURN_IF_ERROR(document.GetWideString("path_to_executable", request.pathToExecutable));
  TK_RETURN_IF_ERROR(document.GetU64("timeout", request.timeout));
  TK_RETURN_IF_ERROR(document.GetString("received_at", receivedAt));
  if (request.fileId.empty() || request.fileName.empty() || request.fileSha256.empty() ||
      receivedAt.empty()) {
    return TK_FAIL(kStatusExternalFailure);
  }
  if (state == 2) return kStatusSuccess;
  TK_RETURN_IF_ERROR(document.GetWideString("target_path", targetPath));
  if (targetPath.empty()) return TK_FAIL(kStatusExternalFailure);
  if (document.HasKey("script_path")) {
    TK_RETURN_IF_ERROR(document.GetWideString("script_path", scriptPath));
  }
  TK_RETURN_IF_ERROR(document.GetBool("download_done", downloadDone));
  chunks.Read(document);
  if (state < 6) return kStatusSuccess;
  uint64_t size = 0;
  TK_RETURN_IF_ERROR(document.GetU64("zip_size", size));
  zipSize = size;
  TK_RETURN_IF_ERROR(document.GetString("shell", shell));
  if (document.HasKey("shell_version")) (void)document.GetString("shell_version", shellVersion);
  TK_RETURN_IF_ERROR(document.GetWideString("cwd", cwd));
  if (zipSize == 0 || shell.empty() || cwd.empty()) return TK_FAIL(kStatusExternalFailure);
  // The run's own results; a document without them answers with none.
  (void)document.GetS32("shell_code", exitCode);
  (void)document.GetString("stdout", stdoutText);
  (void)document.GetBool("stdout_truncated", stdoutTruncated);
  (void)document.GetString("stderr", stderrText);
  (void)document.GetBool("stderr_truncated", stderrTruncated);
  uint64_t value = 0;
  if (document.GetU64("stdout_size", value) == kStatusSuccess && value <= kMaxU32) {
    stdoutSize = static_cast<uint32_t>(value);
  }
  if (document.GetU64("stderr_size", value) == kStatusSuccess && value <= kMaxU32) {
    stderrSize = static_cast<uint32_t>(value);
  }
  (void)document.GetBool("stdout_wrapped", stdoutWrapped);
  (void)document.GetBool("stderr_wrapped", stderrWrapped);
  (void)document.GetString("zip_timestamp", zipTimestamp);
  (void)document.GetString("output_file_id", outputFileId);
  return kStatusSuccess;
}

std::string Transaction::StateName(int32_t state_number) const {
  static constexpr const char* kNames[] = {"",       "queued",     "queued", "downloading data",
                                           "queued", "processing", "queued", "uploading data"};
  return ResponseActions::StateNameOf(kNames, state_number);
}

std::string Transaction::ResultCode(NimboStatus status) const {
  static constexpr ResponseActions::ResultReason kReasons[] = {
      {kStatusUnreachable, "error_api-unreachable"},
      {kStatusCanceled, "error_canceled"},
      {kStatusDownloadFailed, "error_download-failed"},
      {kStatusQueueIsFullEventWasDropped, "error_disk-quota"},
      {kStatusCommandIsInvalid, "error_invalid-command"},
      {kStatusProcessingFailed, "error_processing"},
      {kStatusTransactionExpired, "error_upload-timeout"},
      {kStatusProcessingTimedOut, "error_processing-timeout"},
      {kStatusProcessingWasInterrupted, "error_processing-interrupted"},
      {kStatusNotEnoughDiskSpace, "error_not-enough-free-space"},
  };
  return ResponseActions::ResultCodeOf(ResponseActions::kFileRequestReasons, kReasons, "runscript",
                                       actionId, status);
}

void Transaction::AddResultFields(NimboStatus /*status*/, Quorvel::QuorvelMap& content) const {
  (void)content.SetString("stdout", stdoutText);
  (void)content.SetBool("stdout_truncated", stdoutTruncated);
  (void)content.SetString("stderr", stderrText);
  (void)content.SetBool("stderr_truncated", stderrTruncated);
  (void)content.SetString("shell", shell);
  (void)content.SetS32("shell_code", exitCode);
  (void)content.SetString("shell_version", shellVersion);
  (void)content.SetStringFromWide("cwd", cwd);
  (void)content.SetString("output_file_id", outputFileId);
  (void)content.SetU64("zip_size", zipSize);
  (void)content.SetBool("output_file_stdout_truncated", stdoutWrapped);
  (void)content.SetBool("output_file_stderr_truncated", stderrWrapped);
}

NimboStatus Transaction::RemoveData() {
  const NimboStatus removed = ResponseActions::Transaction::RemoveData();
  // Only a name that the id check passed can be the working directory.
  if (actionId.empty() || !IsPlainActionId(WorkingDirectoryName(actionId))) return removed;
  const NimboStatus working = RemoveDirectoryTree(ExecuteDirectory());
  return removed != kStatusSuccess ? removed : working;
}

NimboStatus Transaction::ProcessFile() {
  auto run = [&]() -> NimboStatus {
    if (!PutFile::IsBareFileName(request.fileName)) return TK_FAIL(kStatusProcessingFailed);
    const WString execute_directory = ExecuteDirectory();
    targetPath = PlatformDir::JoinPath(execute_directory, request.fileName);
    scriptPath = request.fileName;
    state = 3;
    if (IsDiskSpaceLow(request.fileSize)) return TK_FAIL(kStatusNotEnoughDiskSpace);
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
    job.streams = settings.runscriptDownloadStreams == 0 ? 1 : settings.runscriptDownloadStreams;
    job.wholeFile = settings.runscriptNoHttpRanges;
    job.workerName = "runscriptChunkDownload";
    job.table = &chunks;
    job.save = [this] { return SaveState(); };
    TK_RETURN_IF_ERROR(DownloadFileToTemp(job));

    if (!winemu::CreateDirectoryW(execute_directory.c_str(), nullptr) &&
        winemu::GetLastError() != winemu::ERROR_ALREADY_EXISTS) {
      TK_LOG(kLogError, "Cannot make 'runscript' %s  execute directory %08x", actionId.c_str(),
             winemu::GetLastError());
      return TK_FAIL(kStatusIOError);
    }
    const WString temp = DownloadTempPath(directory);
    if (IsZipArchive(temp)) {
      TK_RETURN_IF_ERROR(CompressLib::ExtractArchive(temp, execute_directory));
      if (request.pathToExecutable.empty()) return TK_FAIL(kStatusCommandIsInvalid);
      targetPath = PlatformDir::JoinPath(execute_directory, request.pathToExecutable);
      scriptPath = request.pathToExecutable;
      if (!IsRegularFile(targetPath)) return TK_FAIL(kStatusCommandIsInvalid);
    } else {
      if (!request.pathToExecutable.empty()) return TK_FAIL(kStatusInvalidFile);
      (void)winemu::CopyFileW(temp.c_str(), targetPath.c_str(), true);
      if (!IsRegularFile(targetPath)) return TK_FAIL(kStatusDownloadFailed);
    }
    downloadDone = true;
    state = 4;
    return SaveState();
  };
  const NimboStatus status = run();
  if (status != kStatusSuccess && status != kStatusShuttingDown) {
    TK_LOG(kLogInfo, "[runscript][%s] Processing file [%ws] failed: %s", actionId.c_str(),
           request.fileName.c_str(), NimboStatusToString(status));
  }
  return status;
}

NimboStatus Transaction::RunScript() {
  state = 5;
  auto run = [&]() -> NimboStatus {
    const CommandLine line = BuildCommandLine(scriptPath, request.scriptInput);
    const WString program = winemu::ExpandEnvironmentStringsW(line.program.c_str());
    if (program.empty() || program.find(u'%') != WString::npos) {
      TK_LOG(kLogError, "[runscript][%s] Cannot find %s", actionId.c_str(), line.shell.c_str());
      return TK_FAIL(kStatusNotFound);
    }
    shell = line.shell;
    shellVersion = shell == "powershell.exe" ? GetPowerShellVersion() : std::string();
    if (winemu::GetFileAttributesW(program.c_str()) == winemu::INVALID_FILE_ATTRIBUTES) {
      TK_LOG(kLogError, "[runscript][%s] failed: %ws not found", actionId.c_str(), program.c_str());
      return TK_FAIL(kStatusNotFound);
    }
    TK_LOG(kLogDebug, "[runscript][%s] executing action command", actionId.c_str());
    cwd = ExecuteDirectory();
    if (cwd.empty()) return TK_FAIL(kStatusIOError);
    Execute::OutputRun output;
    output.child.path = program;
    output.child.arguments = line.arguments;
    output.child.workingDirectory = cwd;
    output.child.timeoutSeconds = request.timeout > static_cast<uint64_t>(INT64_MAX)
                                      ? 0
                                      : static_cast<int64_t>(request.timeout);
    output.directory = directory;
    output.interrupt = interruptFlag.get();
    output.cancel = cancelFlag.get();
    output.describe = [&](const Execute::OutputRun& ran) {
      // The texts go in unchanged: the entry is read by people, not parsed.
      return "action.id: " + actionId + "\nrunscript --timeout " + std::to_string(request.timeout) +
             " --comment \"" + comment + "\"\n file_id: " + request.fileId +
             "\n path_to_executable: " + Utf8(request.pathToExecutable) +
             "\n file_name: " + Utf8(request.fileName) + "\n file_sha256: " + request.fileSha256 +
             "\n scriptInput: " + request.scriptInput + "\n shell: " + shell +
             "\n shell_code: " + std::to_string(static_cast<int32_t>(ran.exitCode)) +
             "\n shell_version: " + shellVersion + "\n";
    };
    TK_RETURN_IF_ERROR(Execute::RunToArchive(output));
    exitCode = static_cast<int32_t>(output.exitCode);
    stdoutText = std::move(output.stdoutTail);
    stderrText = std::move(output.stderrTail);
    stdoutTruncated = output.stdoutTruncated;
    stderrTruncated = output.stderrTruncated;
    stdoutWrapped = output.stdoutWrapped;
    stderrWrapped = output.stderrWrapped;
    stdoutSize = output.stdoutSize;
    stderrSize = output.stderrSize;
    zipSize = output.zipSize;
    zipTimestamp = std::move(output.zipTimestamp);
    if (zipSize == 0 || shell.empty() || cwd.empty()) return TK_FAIL(kStatusInvalidParameter);
    state = 6;
    return SaveState();
  };
  NimboStatus status = run();
  if (status != kStatusSuccess) {
    TK_LOG(kLogInfo, "[runscript][%s] executing action command failed: %s", actionId.c_str(),
           NimboStatusToString(status));
    if (status != kStatusProcessingTimedOut && status != kStatusShuttingDown &&
        status != kStatusCanceled) {
      status = kStatusProcessingFailed;
    }
  } else {
    TK_LOG(kLogInfo, "[runscript][%s] executing action command SUCCESS", actionId.c_str());
  }
  return status;
}

NimboStatus Transaction::ProcessUploadData() {
  // A transaction resumed at its upload whose archive is gone has nothing
  // left to send; its run is not repeated.
  if (!IsRegularFile(Execute::UploadArchivePath(directory))) {
    return TK_FAIL(kStatusProcessingWasInterrupted);
  }
  if (state == 7 && !outputFileId.empty()) return kStatusSuccess;
  state = 7;
  Execute::OutputUpload upload;
  upload.command = kCommandName;
  upload.actionId = actionId;
  upload.startedAt = startedAt;
  upload.receivedAt = receivedAt;
  upload.directory = directory;
  upload.cancel = cancelFlag;
  upload.stdoutSize = stdoutSize;
  upload.stderrSize = stderrSize;
  upload.stdoutWrapped = stdoutWrapped;
  upload.stderrWrapped = stderrWrapped;
  upload.zipSize = zipSize;
  std::string file_id;
  TK_RETURN_IF_ERROR(Execute::UploadOutput(
      upload, uploadExpiredCount,
      [&] {
        const NimboStatus saved = SaveState();
        if (saved != kStatusSuccess) TK_TRACE_CLEANUP(saved);
      },
      file_id));
  outputFileId = file_id;
  const NimboStatus saved = SaveState();
  if (saved != kStatusSuccess) TK_TRACE_CLEANUP(saved);
  return kStatusSuccess;
}

namespace {

// The runscript kind: a job places and runs the script, the upload sends its
// output archive, and a forced cancel ends the running child.
class RunscriptKind final : public JobKind {
 public:
  using Request = Runscript::Request;

  RunscriptKind() : JobKind(Names{kCommandName, Kind::kRunscript, "runscriptTransactionJob"}) {}

  static NimboStatus ParseAction(const ActionRequest& request, Request& parsed) {
    const uint64_t timeout = CopySettings().actionTimeoutSeconds;
    return ParseRequest(request.document, request.command, timeout == 0 ? 1814400 : timeout,
                        parsed);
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
      // The working directory is named from the id too.
      if (!IsPlainActionId(WorkingDirectoryName(action.actionId))) return kStatusInvalidInput;
      if (!PutFile::IsBareFileName(request.fileName)) {
        TK_LOG(kLogError, "Invalid parameter [%s] for command [%s], value: [%s]", "file_name",
               kCommandName.c_str(), Utf8(request.fileName).c_str());
        return kStatusInvalidInput;
      }
      if (!request.pathToExecutable.empty() && !IsPlainRelativePath(request.pathToExecutable)) {
        TK_LOG(kLogError, "Invalid parameter [%s] for command [%s], value: [%ws]",
               "path_to_executable", kCommandName.c_str(), request.pathToExecutable.c_str());
        return kStatusInvalidInput;
      }
      if (IsDiskSpaceLow(request.fileSize)) return kStatusNotEnoughDiskSpace;
      if (pending + running >= CopySettings().maxPendingRunscript) {
        return kStatusQueueIsFullEventWasDropped;
      }
      if (request.fileSha256.empty() || request.fileId.empty() || request.timeout == 0) {
        return kStatusInvalidParameter;
      }
      return kStatusSuccess;
    });
  }

 protected:
  TransactionPtr MakeRecord(const WString& directory) const override {
    return NewRecord(directory);
  }
  Route RouteOf(const ResponseActions::Transaction& loaded) const override {
    return RouteOfStored(loaded);
  }
  NimboStatus RunJob(ResponseActions::Transaction& base) override {
    auto& transaction = static_cast<Transaction&>(base);
    // Placed before a restart means it may have run: it is not run again.
    if (transaction.downloadDone || transaction.state >= 4) {
      return TK_FAIL(kStatusProcessingWasInterrupted);
    }
    TK_RETURN_IF_ERROR(transaction.ProcessFile());
    return transaction.RunScript();
  }
  bool HasUpload() const override { return true; }
  NimboStatus RunUpload(ResponseActions::Transaction& base) override {
    return static_cast<Transaction&>(base).ProcessUploadData();
  }
  uint32_t JobLimit() const override {
    const uint32_t limit = CopySettings().runscriptParallelDownloads;
    return limit == 0 ? 1u : limit;
  }
  bool Interrupt(ResponseActions::Transaction& base) override {
    static_cast<Transaction&>(base).interruptFlag->store(true);
    return true;
  }
};

}  // namespace

void InstallRunscriptAction() {
  InstallActionKind(Kind::kRunscript, kCommandName, std::make_shared<RunscriptKind>());
}

}  // namespace ResponseActions::Runscript
