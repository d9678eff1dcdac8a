// The CPU trace of a bundle (see the header).
#include "install/diagnostics/cpu_trace.h"

#include <string>
#include <utility>

#include "core/logging/logging.h"
#include "foundation/compression/compress_lib.h"
#include "platform/files/file.h"
#include "platform/generic_utils.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/file_api.h"
#include "winemu/files/file_mapping.h"

namespace EndpointDiagnostics {
namespace {

constexpr char kErrorDescription[] = "Tarnvik Kovagard log file";

// The last recorder run of a start or a stop, for the error entry.
struct LastRun {
  WString arguments;  // empty when no command ran
  bool exitedNonZero = false;
  RecorderResult result;
};

// One recorder command: 0 when it ran and exited with code 0; the launch's
// status; kStatusExternalFailure for a non-zero exit code (kept in `last`).
NimboStatus RunRecorder(BundleHost& host, const WString& arguments, uint32_t limit_seconds,
                        LastRun& last) {
  last = LastRun();
  last.arguments = arguments;
  const NimboStatus ran = host.RunRecorder(kRecorderPath, arguments, limit_seconds, last.result);
  if (ran != kStatusSuccess) return ran;
  if (last.result.exitCode != 0) {
    last.exitedNonZero = true;
    return kStatusExternalFailure;
  }
  return kStatusSuccess;
}

void AddErrorEntry(DiagnosticsSink& sink, const char* first_line, NimboStatus status,
                   const LastRun& last) {
  std::string text = first_line;
  text += NimboStatusToString(status);
  text += "\ncommand: ";
  text += winemu::Utf16ToUtf8(kRecorderPath);
  text += " ";
  text += winemu::Utf16ToUtf8(last.arguments);
  text += "\n";
  if (last.exitedNonZero) {
    text += "exit code: " + std::to_string(last.result.exitCode) + ".\n";
    text += "stdout: " + last.result.stdoutText + "\n";
    text += "stderr: " + last.result.stderrText + "\n";
  }
  const NimboStatus added = sink.AddText(std::move(text), u"CPU_Trace_Error.txt",
                                         ContentType::TextPlain, kErrorDescription);
  if (added != kStatusSuccess) TK_TRACE_CLEANUP(added);
}

bool Exists(const WString& path) {
  return winemu::GetFileAttributesW(path.c_str()) != winemu::INVALID_FILE_ATTRIBUTES;
}

}  // namespace

NimboStatus StartCpuTrace(DiagnosticsSink& sink, BundleHost& host) {
  TK_LOG(kLogInfo, "Attempting to collect CPU profile for diagnostics package");
  LastRun last;
  NimboStatus status = RunRecorder(host, u"-cancel", kRecorderStartLimitSeconds, last);
  if (status != kStatusSuccess && !last.exitedNonZero) {
    // The recorder could not be launched at all: no form is tried.
    TK_TRACE_CLEANUP(status);
    last.arguments.clear();
  } else {
    status = RunRecorder(host, u"-start CPU.Verbose", kRecorderStartLimitSeconds, last);
    if (status != kStatusSuccess) {
      status = RunRecorder(host, u"-start CPU.Verbose -filemode", kRecorderStartLimitSeconds, last);
    }
    if (status == kStatusSuccess) return kStatusSuccess;
  }
  AddErrorEntry(sink, "WPR start command failed with status: ", status, last);
  return status;
}

void StopCpuTrace(DiagnosticsSink& sink, BundleHost& host) {
  TK_LOG(kLogInfo, "Attempting to finish CPU profile for diagnostics package");
  LastRun last;
  WString trace;
  NimboStatus status = kStatusSuccess;
  // The recorder writes the trace into the temporary directory, which a
  // fresh system may not have made yet.
  WString temp;
  if (GenericUtils::GetTempDirectory(temp) == kStatusSuccess &&
      winemu::GetFileAttributesW(temp.c_str()) == winemu::INVALID_FILE_ATTRIBUTES) {
    (void)winemu::CreateDirectoryW(temp.c_str(), nullptr);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    status = GenericUtils::MakeUniqueTempName(trace, "TarnvikKovagardCpuTrace_");
    if (status != kStatusSuccess) break;
    trace += u".etl";
    if (!Exists(trace) && !Exists(trace + u".zip")) break;
    status = kStatusAlreadyExists;
  }
  const WString zip = trace + u".zip";
  const void* view = nullptr;
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
  } else {
    const WString quoted = u"\"" + trace + u"\"";
    status =
        RunRecorder(host, u"-stop " + quoted + u" -skipPdbGen", kRecorderStopLimitSeconds, last);
    if (status != kStatusSuccess) {
      status = RunRecorder(host, u"-stop " + quoted, kRecorderStopLimitSeconds, last);
    }
    if (status == kStatusSuccess) {
      const size_t slash = trace.find_last_of(u"\\/");
      const WString entry = slash == WString::npos ? trace : trace.substr(slash + 1);
      status = CompressLib::ZipFile(nullptr, trace, zip, entry, 6, false, nullptr, nullptr, false,
                                    nullptr);
      uint64_t size = 0;
      if (status == kStatusSuccess) status = Vantrell::File::MapReadOnly(zip, &view, &size);
      if (status == kStatusSuccess) {
        // The bytes are checked once read, before they are added: a zip
        // another program cut under the view reads as zeros there.
        std::string bytes(static_cast<const char*>(view), static_cast<size_t>(size));
        status = Vantrell::File::MappedViewStatus(view);
        if (status == kStatusSuccess) {
          status = sink.AddText(std::move(bytes), u"CPU_Trace.etl.zip", ContentType::ApplicationZip,
                                "CPU Trace");
        }
      }
      if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    }
  }
  if (view != nullptr) (void)winemu::UnmapViewOfFile(view);
  if (!trace.empty()) {
    (void)winemu::DeleteFileW(trace.c_str());
    (void)winemu::DeleteFileW(zip.c_str());
  }
  if (status != kStatusSuccess) {
    AddErrorEntry(sink, "WPR stop command failed with status: ", status, last);
  }
}

}  // namespace EndpointDiagnostics
