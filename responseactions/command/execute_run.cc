// The execute job: the interpreter run, the output files and the archive.
#include "responseactions/command/execute_run.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "core/time/platform_time.h"
#include "core/time/time_lib.h"
#include "document/buffer.h"
#include "document/text/text_conversion.h"
#include "platform/files/file.h"
#include "platform/files/platform_dir.h"
#include "platform/generic_utils.h"
#include "platform/install_layout.h"
#include "responseactions/fileapi/result_archive.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes.h"

namespace ResponseActions::Execute {
namespace {

std::mutex g_runner_lock;
ChildRunner g_runner;  // under g_runner_lock

ChildRunner CurrentRunner() {
  std::lock_guard<std::mutex> hold(g_runner_lock);
  return g_runner;
}

WString InDirectory(const WString& directory, const char16_t* name) {
  return PlatformDir::JoinPath(directory, WString(name));
}

bool FileAttributes(const WString& path, winemu::WIN32_FILE_ATTRIBUTE_DATA& data) {
  return winemu::GetFileAttributesExW(path.c_str(), winemu::GetFileExInfoStandard, &data);
}

// The size of a file that must fit the record's 32 bits.
NimboStatus FileSize32(const WString& path, uint32_t& out) {
  winemu::WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!FileAttributes(path, data) || data.nFileSizeHigh != 0)
    return TK_FAIL(kStatusExternalFailure);
  out = data.nFileSizeLow;
  return kStatusSuccess;
}

NimboStatus WriteText(const WString& path, const std::string& text) {
  Buffer buffer;
  buffer.Assign(text.data(), text.size());
  return Vantrell::File::WriteWholeFile(path, buffer);
}

void RemoveQuietly(const WString& path) {
  if (!path.empty()) (void)winemu::DeleteFileW(path.c_str());
}

}  // namespace

void SetChildRunner(ChildRunner runner) {
  std::lock_guard<std::mutex> hold(g_runner_lock);
  g_runner = std::move(runner);
}

std::string UploadInfoText(const Transaction& transaction) {
  // The texts go in unchanged: the entry is read by people, not parsed.
  return "action.id: " + transaction.actionId + "\nexecute --command \"" + transaction.command +
         "\" --timeout " + std::to_string(transaction.timeout) + " --comment \"" +
         transaction.comment + "\"";
}

NimboStatus SetProcessed(Transaction& transaction) {
  if (transaction.zipSize == 0 || transaction.shell.empty() || transaction.cwd.empty()) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  transaction.state = 4;
  return transaction.SaveState();
}

NimboStatus RunCommand(Transaction& transaction) {
  const WString stdout_path = InDirectory(transaction.directory, u"stdout");
  const WString stderr_path = InDirectory(transaction.directory, u"stderr");
  WString info_path;
  bool info_written = false;
  transaction.state = 3;

  auto run = [&]() -> NimboStatus {
    WString arguments;
    // The command text was checked at the start; a text that does not
    // convert is refused rather than run as an empty "/c ".
    if (StringLib::Utf8ToWide(transaction.command, arguments) != kStatusSuccess ||
        arguments.empty()) {
      return TK_FAIL(kStatusInvalidInput);
    }
    arguments = u"/c " + arguments;
    const WString interpreter = winemu::ExpandEnvironmentStringsW(kInterpreterPath);
    if (interpreter.empty() || interpreter.find(u'%') != WString::npos) {
      TK_LOG(kLogError, "[execute][%s]Cannot find cmd.exe", transaction.actionId.c_str());
      return TK_FAIL(kStatusNotFound);
    }
    transaction.shell = "cmd.exe";
    winemu::WIN32_FILE_ATTRIBUTE_DATA interpreter_data{};
    if (!FileAttributes(interpreter, interpreter_data)) {
      TK_LOG(kLogError, "[execute][%s] failed: %ws not found", transaction.actionId.c_str(),
             interpreter.c_str());
      return TK_FAIL(kStatusNotFound);
    }
    TK_LOG(kLogDebug, "[exeucte][%s] executing action command", transaction.actionId.c_str());
    transaction.cwd = InstallLib::GetResponseActionsDirectory(true);
    if (transaction.cwd.empty()) return TK_FAIL(kStatusIOError);

    const ChildRunner runner = CurrentRunner();
    if (!runner) return TK_FAIL(kStatusObjectIsNotInitialized);
    ChildRun child;
    child.path = interpreter;
    child.arguments = arguments;
    child.workingDirectory = transaction.cwd;
    // Above the largest signed value the launcher refuses it, as it does 0.
    child.timeoutSeconds = transaction.timeout > static_cast<uint64_t>(INT64_MAX)
                               ? 0
                               : static_cast<int64_t>(transaction.timeout);
    ChildOutcome outcome;
    TK_RETURN_IF_ERROR(runner(child, outcome, transaction.interruptFlag.get()));
    if (outcome.timedOut) return TK_FAIL(kStatusProcessingTimedOut);
    transaction.zipStdoutTruncated = outcome.stdoutOverflow;
    transaction.zipStderrTruncated = outcome.stderrOverflow;
    transaction.shellCode = static_cast<int32_t>(outcome.exitCode);

    TK_RETURN_IF_ERROR(WriteText(stdout_path, outcome.stdoutText));
    TK_RETURN_IF_ERROR(WriteText(stderr_path, outcome.stderrText));
    if (FileSize32(stdout_path, transaction.zipStdoutSize) != kStatusSuccess ||
        FileSize32(stderr_path, transaction.zipStderrSize) != kStatusSuccess) {
      return TK_FAIL(kStatusExternalFailure);
    }
    transaction.stdoutText = ResponseTail(outcome.stdoutText, transaction.stdoutTruncated);
    transaction.stderrText = ResponseTail(outcome.stderrText, transaction.stderrTruncated);
    outcome = ChildOutcome();  // the captures are on disk now

    TK_RETURN_IF_ERROR(GenericUtils::MakeUniqueTempName(info_path, ""));
    TK_RETURN_IF_ERROR(WriteText(info_path, UploadInfoText(transaction)));
    info_written = true;

    const WString archive = UploadArchivePath(transaction.directory);
    RemoveQuietly(archive);
    TK_RETURN_IF_ERROR(ZipFiles(archive, {stdout_path, stderr_path, info_path},
                                {u"stdout", u"stderr", u"upload.info"},
                                transaction.cancelFlag.get(), false));
    if (transaction.IsCanceled()) return TK_FAIL(kStatusCanceled);
    if (FileSize32(archive, transaction.zipSize) != kStatusSuccess) {
      return TK_FAIL(kStatusExternalFailure);
    }
    winemu::WIN32_FILE_ATTRIBUTE_DATA archive_data{};
    if (!FileAttributes(archive, archive_data)) return TK_FAIL(kStatusIOError);
    FileTimeRecord written{archive_data.ftLastWriteTime.dwLowDateTime,
                           archive_data.ftLastWriteTime.dwHighDateTime};
    TK_RETURN_IF_ERROR(TimeLib::FileTimeToDateText(&written, &transaction.zipTimestamp));
    return SetProcessed(transaction);
  };

  const NimboStatus status = run();
  RemoveQuietly(stdout_path);
  RemoveQuietly(stderr_path);
  if (info_written) RemoveQuietly(info_path);
  if (status != kStatusSuccess) {
    TK_LOG(kLogInfo, "[exeucte][%s] executing action command failed: %s",
           transaction.actionId.c_str(), NimboStatusToString(status));
  } else {
    TK_LOG(kLogInfo, "[exeucte][%s] executing action command SUCCESS",
           transaction.actionId.c_str());
  }
  return status;
}

}  // namespace ResponseActions::Execute
