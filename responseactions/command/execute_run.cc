// The execute job: the interpreter run, the output files and the archive.
#include "responseactions/command/execute_run.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "core/sync/installed.h"
#include "core/time/platform_time.h"
#include "core/time/time_lib.h"
#include "document/buffer.h"
#include "document/text/text_conversion.h"
#include "platform/files/file.h"
#include "platform/files/platform_dir.h"
#include "platform/files/platform_file.h"
#include "platform/generic_utils.h"
#include "platform/install_layout.h"
#include "responseactions/fileapi/chunked_upload.h"
#include "responseactions/fileapi/file_api.h"
#include "responseactions/fileapi/result_archive.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"

namespace ResponseActions::Execute {
namespace {

Mutex::Installed<ChildLauncher>& Launcher() {
  static auto* const installed = new Mutex::Installed<ChildLauncher>();
  return *installed;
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

// Written straight from the capture: a 50 MiB stream is not copied again.
NimboStatus WriteText(const WString& path, const std::string& text) {
  return Vantrell::File::WriteWholeFile(path, text.data(), text.size());
}

// The end of a stream file that ResponseTail needs: one byte more than the
// tail, so that it still sees whether the stream was longer.
NimboStatus ReadEnd(const WString& path, uint32_t size, std::string& text) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size, kResponseTailBytes + 1));
  text.assign(want, '\0');
  if (want == 0) return kStatusSuccess;
  Vantrell::File file;
  TK_RETURN_IF_ERROR(
      file.Open(path, FileAccessKind::Read, false, PlatformFile::DefaultShareMode, false));
  TK_RETURN_IF_ERROR(file.Seek(static_cast<int64_t>(size - want), 0, nullptr));
  if (file.Read(text.data(), want, true) != static_cast<int64_t>(want)) {
    return TK_FAIL(kStatusIOError);
  }
  return kStatusSuccess;
}

void RemoveQuietly(const WString& path) {
  if (!path.empty()) (void)winemu::DeleteFileW(path.c_str());
}

}  // namespace

std::shared_ptr<ChildLauncher> SetChildLauncher(std::shared_ptr<ChildLauncher> launcher) {
  return Launcher().Use(std::move(launcher));
}

std::shared_ptr<ChildLauncher> CurrentChildLauncher() { return Launcher().Get(); }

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

NimboStatus RunToArchive(OutputRun& run) {
  const WString stdout_path = InDirectory(run.directory, u"stdout");
  const WString stderr_path = InDirectory(run.directory, u"stderr");
  WString info_path;
  bool info_written = false;
  auto work = [&]() -> NimboStatus {
    const std::shared_ptr<ChildLauncher> launcher = CurrentChildLauncher();
    if (!launcher) return TK_FAIL(kStatusObjectIsNotInitialized);
    ChildOutcome outcome;
    // The launcher writes the streams straight into their files where it
    // can: two full streams are then never held in memory.
    ChildRun child = run.child;
    child.stdoutPath = stdout_path;
    child.stderrPath = stderr_path;
    TK_RETURN_IF_ERROR(launcher->Run(child, outcome, run.interrupt));
    if (outcome.timedOut) return TK_FAIL(kStatusProcessingTimedOut);
    run.stdoutWrapped = outcome.stdoutOverflow;
    run.stderrWrapped = outcome.stderrOverflow;
    run.exitCode = outcome.exitCode;
    if (!outcome.streamsWritten) {
      TK_RETURN_IF_ERROR(WriteText(stdout_path, outcome.stdoutText));
      TK_RETURN_IF_ERROR(WriteText(stderr_path, outcome.stderrText));
    }
    if (FileSize32(stdout_path, run.stdoutSize) != kStatusSuccess ||
        FileSize32(stderr_path, run.stderrSize) != kStatusSuccess) {
      return TK_FAIL(kStatusExternalFailure);
    }
    if (outcome.streamsWritten) {
      TK_RETURN_IF_ERROR(ReadEnd(stdout_path, run.stdoutSize, outcome.stdoutText));
      TK_RETURN_IF_ERROR(ReadEnd(stderr_path, run.stderrSize, outcome.stderrText));
    }
    run.stdoutTail = ResponseTail(outcome.stdoutText, run.stdoutTruncated);
    run.stderrTail = ResponseTail(outcome.stderrText, run.stderrTruncated);
    outcome = ChildOutcome();  // the captures are on disk now

    TK_RETURN_IF_ERROR(GenericUtils::MakeUniqueTempName(info_path, ""));
    TK_RETURN_IF_ERROR(WriteText(info_path, run.describe ? run.describe(run) : std::string()));
    info_written = true;

    const WString archive = UploadArchivePath(run.directory);
    RemoveQuietly(archive);
    TK_RETURN_IF_ERROR(ZipFiles(archive, {stdout_path, stderr_path, info_path},
                                {u"stdout", u"stderr", u"upload.info"}, run.cancel, false));
    if (run.cancel != nullptr && run.cancel->load()) return TK_FAIL(kStatusCanceled);
    if (FileSize32(archive, run.zipSize) != kStatusSuccess) {
      return TK_FAIL(kStatusExternalFailure);
    }
    winemu::WIN32_FILE_ATTRIBUTE_DATA archive_data{};
    if (!FileAttributes(archive, archive_data)) return TK_FAIL(kStatusIOError);
    FileTimeRecord written{archive_data.ftLastWriteTime.dwLowDateTime,
                           archive_data.ftLastWriteTime.dwHighDateTime};
    return TimeLib::FileTimeToDateText(&written, &run.zipTimestamp);
  };
  const NimboStatus status = work();
  RemoveQuietly(stdout_path);
  RemoveQuietly(stderr_path);
  if (info_written) RemoveQuietly(info_path);
  return status;
}

NimboStatus UploadOutput(const OutputUpload& upload, uint32_t& expired_count,
                         const std::function<void()>& saved, std::string& file_id) {
  auto api = std::make_shared<MaristoFileApi>(upload.command, upload.cancel);
  api->transaction.actionId = upload.actionId;
  api->transaction.startTime = StartTimeSeconds(upload.startedAt);
  ChunkedUpload chunked(upload.command, upload.actionId, api, upload.cancel);
  UploadDescription description;
  description.actionId = upload.actionId;
  description.createdAt = StartTimeSeconds(upload.receivedAt);
  if (description.createdAt == 0) return TK_FAIL(kStatusInvalidInput);
  description.path = UploadArchivePath(upload.directory);
  TK_RETURN_IF_ERROR(ZipChunks::ModifiedText(description.path, description.modifiedText));
  description.size = upload.zipSize;
  for (int stream = 0; stream < 2; ++stream) {
    UploadProvider provider;
    TK_RETURN_IF_ERROR(
        UploadProvider::SetNamedContent(provider, stream == 0 ? "stdout" : "stderr",
                                        stream == 0 ? upload.stdoutSize : upload.stderrSize,
                                        stream == 0 ? upload.stdoutWrapped : upload.stderrWrapped));
    description.contents.push_back(std::move(provider));
  }
  UploadState state;
  state.upload_expired_count = expired_count;
  const NimboStatus status = chunked.Upload(
      description, 1,
      [&] {
        if (state.upload_expired_count == expired_count) return;
        expired_count = state.upload_expired_count;
        if (saved) saved();
      },
      state);
  if (status != kStatusSuccess) {
    if (status != kStatusShuttingDown) {
      TK_LOG(kLogInfo, "[%s][%s], upload zip failed: [%s]", upload.command.c_str(),
             upload.actionId.c_str(), NimboStatusToString(status));
    }
    return status;
  }
  file_id = state.upload_id;
  return kStatusSuccess;
}

NimboStatus RunCommand(Transaction& transaction) {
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

    OutputRun output;
    output.child.path = interpreter;
    output.child.arguments = arguments;
    output.child.workingDirectory = transaction.cwd;
    // Above the largest signed value the launcher refuses it, as it does 0.
    output.child.timeoutSeconds = transaction.timeout > static_cast<uint64_t>(INT64_MAX)
                                      ? 0
                                      : static_cast<int64_t>(transaction.timeout);
    output.directory = transaction.directory;
    output.interrupt = transaction.interruptFlag.get();
    output.cancel = transaction.cancelFlag.get();
    output.describe = [&](const OutputRun&) { return UploadInfoText(transaction); };
    TK_RETURN_IF_ERROR(RunToArchive(output));
    transaction.shellCode = static_cast<int32_t>(output.exitCode);
    transaction.zipStdoutTruncated = output.stdoutWrapped;
    transaction.zipStderrTruncated = output.stderrWrapped;
    transaction.zipStdoutSize = output.stdoutSize;
    transaction.zipStderrSize = output.stderrSize;
    transaction.stdoutText = std::move(output.stdoutTail);
    transaction.stderrText = std::move(output.stderrTail);
    transaction.stdoutTruncated = output.stdoutTruncated;
    transaction.stderrTruncated = output.stderrTruncated;
    transaction.zipSize = output.zipSize;
    transaction.zipTimestamp = std::move(output.zipTimestamp);
    return SetProcessed(transaction);
  };

  const NimboStatus status = run();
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
