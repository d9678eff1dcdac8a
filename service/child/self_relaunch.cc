// Running copies of this program as children.
#include "service/child/self_relaunch.h"

#include <cinttypes>
#include <cstdio>

#include "core/logging/logging.h"
#include "install/installer/resource_protection.h"
#include "install/services/elam_install.h"
#include "winemu/base/clock.h"
#include "winemu/base/event.h"
#include "winemu/files/file_api.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/processes.h"

namespace RelaunchHelpers {
namespace {

constexpr uint32_t kStatusDllInitFailed = 0xC0000142;
constexpr int64_t kVersionTimeoutSeconds = 5;
constexpr int64_t kUnprotectTimeoutSeconds = 10;
constexpr uint32_t kPollMs = 50;
constexpr const char* kDesktopHeapHelp =
    "https://support.tarnvik.example/kovagard/windows-upgrade-troubleshooting";

}  // namespace

NimboStatus GetProcessImagePath(uint32_t process_id, WString& path) {
  winemu::ScopedHandle opened(
      process_id == 0
          ? nullptr
          : winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, process_id));
  if (process_id != 0 && !opened) return kStatusFailureInAnExternalSoftwareComponent;
  const winemu::HANDLE process = process_id == 0 ? winemu::GetCurrentProcess() : opened.get();
  std::vector<char16_t> buffer(4096);
  winemu::DWORD size = static_cast<winemu::DWORD>(buffer.size());
  if (!winemu::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  path.assign(buffer.data(), size);
  return kStatusSuccess;
}

void LogChildOutput(const std::string& text, const std::string& child_name, uint32_t process_id,
                    const char* stream_name, unsigned level) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    if (!piece.empty()) {
      TK_LOG(level, "Child(%s, %d, %s): %s", child_name.c_str(), static_cast<int>(process_id),
             stream_name, piece.c_str());
    }
    start = end + 1;
  }
}

NimboStatus RunChild(const WString& path, const WString& arguments, int64_t timeout_seconds,
                     Exec::LaunchOptions options, const std::string& child_name, uint32_t flags,
                     uint32_t* process_id, uint32_t* exit_code, const std::string* stdin_text) {
  std::shared_ptr<Exec::MonitoredProcess> process = Exec::MonitoredProcess::Create();
  NimboStatus status =
      process->Launch(path, arguments, u"", timeout_seconds, true, false, false, options);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to launch %s child process '%S': %08x", child_name.c_str(),
           path.c_str(), static_cast<uint32_t>(status));
    (void)process->Close();
    return status;
  }
  const uint32_t pid = process->child.processInformation.dwProcessId;
  if (process_id != nullptr) *process_id = pid;
  if (stdin_text != nullptr) {
    // Written whole and then closed, so the child reads to the end.
    winemu::DWORD written = 0;
    if (winemu::IsValidHandleValue(process->child.stdinWrite) &&
        !winemu::WriteFile(process->child.stdinWrite, stdin_text->data(),
                           static_cast<winemu::DWORD>(stdin_text->size()), &written, nullptr)) {
      TK_LOG(kLogWarning, "Could not hand %s child process its input: %u", child_name.c_str(),
             winemu::GetLastError());
    }
    Exec::CloseHandleField(process->child.stdinWrite);
  }
  while (Exec::IsMonitorRunning(*process)) winemu::Sleep(kPollMs);

  if (winemu::WaitForSingleObject(process->child.processInformation.hProcess, 0) ==
      winemu::WAIT_TIMEOUT) {
    // The monitor did not end it (or never ran).
    const NimboStatus ended = Exec::Terminate(process->child, 0);
    if (ended != kStatusSuccess) {
      TK_LOG(kLogTrace, "Failed to end %s child process: %s", child_name.c_str(),
             NimboStatusToString(ended));
    } else {
      process->killed.store(true);
    }
  }
  uint32_t code = 0xFFFFFFFF;
  if (process->GetExitCode(&code) != kStatusSuccess) code = 0xFFFFFFFF;
  if (exit_code != nullptr) *exit_code = code;
  if ((flags & kLogStdout) != 0) {
    LogChildOutput(process->GetStdout(), child_name, pid, "stdout", kLogInfo);
  }
  LogChildOutput(process->GetStderr(), child_name, pid, "stderr", kLogWarning);
  status = kStatusSuccess;
  if (process->killed.load()) {
    TK_LOG(kLogError, "%s child process (pid %d) timed out", child_name.c_str(),
           static_cast<int>(pid));
    status = kStatusTimeoutOccurred;
  }
  (void)process->Close();
  return status;
}

std::string MostVerboseEnabledLevel() {
  for (int level = kLogTrace; level >= static_cast<int>(kLogEmergency); --level) {
    if (Logging::IsLevelEnabled(static_cast<unsigned>(level))) {
      return Logging::LevelName(static_cast<unsigned>(level));
    }
  }
  return "debug";
}

std::string MemoryDumpWorkerArguments(const WorkerExceptionInfo* info) {
  std::string arguments = "memorydumpworker";
  if (info != nullptr) {
    char text[64];
    std::snprintf(text, sizeof(text), " --threadid %x --pointers %" PRIx64, info->threadId,
                  info->exceptionPointers);
    arguments += text;
  }
  return arguments + " --log stdout --log-level " + MostVerboseEnabledLevel();
}

NimboStatus RunMemoryDumpWorker(uint64_t timeout_ms, const WorkerExceptionInfo* info) {
  const WString arguments = winemu::Utf8ToUtf16(MemoryDumpWorkerArguments(info));
  WString path;
  NimboStatus status = GetProcessImagePath(0, path);
  if (status != kStatusSuccess) return status;
  uint32_t pid = 0;
  uint32_t code = 0;
  status =
      RunChild(path, arguments, static_cast<int64_t>(timeout_ms / 1000),
               {Exec::kProtectionSameAsCaller, true}, "memorydumpworker", kLogStdout, &pid, &code);
  if (status != kStatusSuccess) return status;
  if (code == kStatusDllInitFailed) {
    TK_LOG(kLogError,
           "Memory dump worker process (pid %d) returned error code %08x. This can occur when a "
           "third-party background service (often running as SYSTEM) leaks GUI resources, "
           "exhausting the Windows desktop heap. Search for KB947246 for more information. The "
           "remediations listed here may help: %s",
           static_cast<int>(pid), code, kDesktopHeapHelp);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  if (code != 0) {
    TK_LOG(kLogError, "Memory dump worker process (pid %d) returned error code %08x",
           static_cast<int>(pid), code);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  return kStatusSuccess;
}

NimboStatus VerifyStartableAsPpl(const WString& installed_path) {
  uint32_t pid = 0;
  uint32_t code = 0;
  const NimboStatus status =
      RunChild(installed_path, u"version", kVersionTimeoutSeconds,
               {Exec::kProtectionAntimalwareLight, true}, "version", 0, &pid, &code);
  if (status != kStatusSuccess) return status;
  if (code != 0) {
    TK_LOG(kLogError, "Version child process as PPL (pid %d) failed with error code %08x",
           static_cast<int>(pid), code);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  TK_LOG(kLogInfo, "Verified startable as PPL: %S", installed_path.c_str());
  return kStatusSuccess;
}

namespace {

class Installation final : public UnprotectSteps {
 public:
  NimboStatus DropTemporaryElamFile(winemu::HANDLE& file) override {
    return Util::DropElamResourceToTempFile(file);
  }
  NimboStatus InstallElamCertificate(winemu::HANDLE file) override {
    return Util::InstallElamCertificateFromFile(file);
  }
  NimboStatus CheckServiceTrustAce() override { return Util::CheckServiceMarkerAce(); }
  NimboStatus UnprotectResources() override { return Util::UnprotectForUninstall(false); }
};

}  // namespace

UnprotectSteps& InstallationSteps() {
  static Installation steps;
  return steps;
}

NimboStatus RunUnprotectChild(const std::string& prepared_tokens, const std::string& typed_token,
                              const std::string& log_level, UnprotectSteps& steps) {
  winemu::HANDLE elam_file = nullptr;
  NimboStatus status = steps.DropTemporaryElamFile(elam_file);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to drop temporary ELAM file with: %s", NimboStatusToString(status));
  } else {
    status = steps.InstallElamCertificate(elam_file);
    if (status != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to install ELAM certificate from temporary file: %s",
             NimboStatusToString(status));
    }
  }
  Exec::CloseHandleField(elam_file);  // deletes the file
  if (status != kStatusSuccess) return status;

  const std::string token = !typed_token.empty() ? typed_token : prepared_tokens;
  const WString arguments = winemu::Utf8ToUtf16("unprotect --log stdout --log-level " + log_level);
  WString path;
  status = GetProcessImagePath(0, path);
  if (status != kStatusSuccess) return status;
  uint32_t pid = 0;
  uint32_t code = 0;
  status = RunChild(path, arguments, kUnprotectTimeoutSeconds,
                    {Exec::kProtectionAntimalwareLight, false}, "unprotect", kLogStdout, &pid,
                    &code, &token);  // an empty token still closes the child's input
  if (status != kStatusSuccess) return status;
  if (code != 0) {
    TK_LOG(kLogError, "Unprotect child process (pid %d) failed with error code %08x",
           static_cast<int>(pid), code);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  TK_LOG(kLogInfo, "Unprotect succeeded.");
  return kStatusSuccess;
}

NimboStatus UnprotectFromChild(UnprotectSteps& steps) {
  NimboStatus status = GetSameImageParentPid(nullptr);
  if (status != kStatusSuccess) return status;
  if (!Service::IsPplSupported()) return kStatusSuccess;
  status = steps.CheckServiceTrustAce();
  if (status != kStatusSuccess && status != kStatusNotFound) return status;
  status = steps.UnprotectResources();
  if (status == kStatusNotFound) {
    TK_LOG(kLogDebug,
           "At least one or more expected resources was not found during attempt to disable PPL "
           "and unprotect resources.");
    status = kStatusSuccess;
  } else if (status == kStatusProcessDoesNotHaveATrustLevelSid) {
    TK_LOG(kLogDebug,
           "Process has no ProcessTrustLevelSid, no attempt was made to unprotect non-service "
           "resources.");
    status = kStatusSuccess;
  }
  TK_LOG(kLogInfo, "Attempt to disable PPL and unprotect resources: %s",
         NimboStatusToString(status));
  return status;
}

std::string ReadHandedOverToken() {
  const winemu::HANDLE input = winemu::GetStdHandle(winemu::STD_INPUT_HANDLE);
  if (!winemu::IsValidHandleValue(input) || winemu::GetFileType(input) != winemu::FILE_TYPE_PIPE) {
    return "";  // nothing handed over (a console or no standard input)
  }
  std::string token;
  char buffer[256];
  winemu::DWORD got = 0;
  while (token.size() <= 65536 && winemu::ReadFile(input, buffer, sizeof(buffer), &got, nullptr) &&
         got > 0) {
    token.append(buffer, got);
  }
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

NimboStatus GetSameImageParentPid(uint32_t* parent_id) {
  winemu::PROCESS_BASIC_INFORMATION basic{};
  if (winemu::NtQueryInformationProcess(winemu::GetCurrentProcess(),
                                        winemu::ProcessBasicInformation, &basic, sizeof(basic),
                                        nullptr) != winemu::STATUS_SUCCESS) {
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  const uint32_t parent = static_cast<uint32_t>(basic.InheritedFromUniqueProcessId);
  winemu::ScopedHandle opened(
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, parent));
  if (!opened) {
    TK_LOG(kLogError, "Failed to open parent process %u: %u", parent, winemu::GetLastError());
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  WString parent_path;
  WString own_path;
  NimboStatus status = GetProcessImagePath(parent, parent_path);
  if (status != kStatusSuccess) return status;
  status = GetProcessImagePath(0, own_path);
  if (status != kStatusSuccess) return status;
  if (parent_path != own_path) return kStatusInvalidValue;
  if (parent_id != nullptr) *parent_id = parent;
  return kStatusSuccess;
}

}  // namespace RelaunchHelpers
