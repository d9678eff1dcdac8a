// The process entry and its start-up checks.
#include "service/entry/entry.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/environment.h"
#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "host/containment/notifications/toast_notify.h"
#include "install/installer/protection_settings.h"
#include "platform/files/file.h"
#include "platform/generic_utils.h"
#include "platform/install_layout.h"
#include "platform/paths/handle_info.h"
#include "platform/paths/path_text.h"
#include "platform/system/os_utils.h"
#include "platform/system/system_facts.h"
#include "platform/version.h"
#include "policy/status/status_page.h"
#include "service/child/handle_handover.h"
#include "service/commands/local_commands.h"
#include "service/commands/test_output_command.h"
#include "service/commands/top_command.h"
#include "service/crash/abort_hook.h"
#include "service/crash/memory_dump.h"
#include "service/entry/command_options.h"
#include "service/entry/install_commands.h"
#include "service/entry/protected_uninstall.h"
#include "service/entry/single_instance.h"
#include "service/logging/logging_feature.h"
#include "service/service_comms.h"
#include "service/service_comms_lib.h"
#include "service/service_host.h"
#include "winemu/base/event.h"
#include "winemu/base/wstring.h"
#include "winemu/etw/etw_injection.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/processes.h"
#include "winemu/registry/registry.h"
#include "winemu/system/console/shell_api.h"
#include "winemu/wmi/com.h"

namespace {

constexpr uint32_t kSecurityCenterRequestTimeoutMs = 5000;
// How long "/launch" waits for the program that opens the status page to
// answer; one still running then is the browser showing the page.
constexpr uint32_t kOpenerAnswerMs = 5000;
// The version file next to the management agent's program, and the most
// of it that is read and kept.
constexpr char16_t kAgentVersionFile[] = u"package.version";
constexpr uint64_t kAgentVersionFileLimit = 256;
constexpr size_t kAgentVersionTextLimit = 128;
constexpr char kEmulationNotice[] = "This program must be run on native CPU architecture\n";
constexpr char kNotAdministrator[] = "Error: This program must be run as Administrator\n";
void PrintFlushed(FILE* stream, const char* text) {
  std::fputs(text, stream);
  std::fflush(stream);
}

// That no service runs, naming the sandbox looked in and the setting that
// names it.
void PrintNotRunning() {
  const std::string text = Entry::NotRunningMessage(winemu::SandboxRoot());
  PrintFlushed(stderr, text.c_str());
}

// Whether the sandbox holds anything of an agent: every install and every
// run keeps its registry there. A sandbox without it (or no folder at all)
// has no agent for a command to find.
bool SandboxHoldsAnAgent() {
  std::error_code ec;
  return std::filesystem::is_regular_file(winemu::RegistryDatabasePath(), ec);
}

bool HasLaunchSwitch(int argc, const char16_t* const* argv) {
  for (int index = 1; index < argc && argv != nullptr; ++index) {
    if (argv[index] != nullptr && std::u16string_view(argv[index]) == u"/launch") return true;
  }
  return false;
}

// The bits of the antivirus-registration request, one per switch.
uint32_t SwitchBit(std::u16string_view word) {
  if (word == u"/enable") return 0x1;
  if (word == u"/disable") return 0x2;
  if (word == u"/update") return 0x4;
  if (word == u"/renew") return 0x8;
  return 0;
}

// True when a word of the command line is a Security Center switch or
// "/launch", which the entry handles before it parses the command.
bool HasSwitch(int argc, const char16_t* const* argv) {
  for (int index = 1; index < argc && argv != nullptr; ++index) {
    if (argv[index] == nullptr) continue;
    const std::u16string_view word(argv[index]);
    if (word == u"/launch" || SwitchBit(word) != 0) return true;
  }
  return false;
}

// The commands that ask the running service over the local command
// channel.
bool AsksTheService(int32_t command) {
  switch (command) {
    case Options::kCommandStatus:
    case Options::kCommandStop:
    case Options::kCommandSendMetadata:
    case Options::kCommandActions:
    case Options::kCommandDiagnostics:
    case Options::kCommandTop:
    case Options::kCommandMemoryDump:
      return true;
    default:
      return false;
  }
}

// The line the log gets before a command's work; null for the commands
// that log their own (the installer's) or none.
const char* InfoLineOf(int32_t command) {
  switch (command) {
    case Options::kCommandMemoryDump:
    case Options::kCommandMemoryDumpWorker:
      return "Dumping memory";
    case Options::kCommandStop:
      return "Stopping service";
    case Options::kCommandTestOutput:
      return "Executing endpoint output test";
    case Options::kCommandDiagnostics:
      return "Creating endpoint diagnostics output";
    case Options::kCommandSendMetadata:
      return "Executing endpoint send metadata";
    case Options::kCommandTop:
      return "Executing activity monitor";
    case Options::kCommandInspect:
      return "Inspecting endpoint configuration";
    case Options::kCommandStatus:
      return "Vodazere status";
    case Options::kCommandActions:
      return "Executing actions command";
    case Options::kCommandKernelDump:
      return "Dumping kernel memory";
    default:
      return nullptr;
  }
}

// The commands that look for the agent of the sandbox (its command server,
// or its configuration): with none there they only say so.
bool LooksForTheAgent(int32_t command) {
  return AsksTheService(command) || command == Options::kCommandTestOutput ||
         command == Options::kCommandInspect;
}

NimboStatus Dispatch(const Options::CommandOptions& options) {
  if (const char* line = InfoLineOf(options.command)) TK_LOG(kLogInfo, "%s", line);
  // A command for the service says at once that none is running, instead
  // of waiting its whole time-out for one to start.
  if (AsksTheService(options.command) && !ServiceCommsLib::IsServerListening()) {
    PrintNotRunning();
    return kStatusUnreachable;
  }
  switch (options.command) {
    case Options::kCommandRun: {
      // One run at a time: a second one stops before it touches anything
      // of the first's (its driver, audit policy state, document log).
      SingleInstance::InstanceClaim instance;
      uint32_t running = 0;
      const NimboStatus claimed = instance.Take(running);
      if (claimed == kStatusAlreadyRunning) {
        const std::string pid = running != 0 ? std::to_string(running) : std::string("unknown");
        std::fprintf(stderr,
                     "Error: Tarnvik Kovagard is already running (pid %s); stop it first "
                     "(tarnvik-endpoint stop)\n",
                     pid.c_str());
        std::fflush(stderr);
        TK_LOG(kLogError, "Another run of the service is already running (pid %s)", pid.c_str());
        return kStatusAlreadyRunning;
      }
      if (claimed != kStatusSuccess) {
        TK_LOG(kLogWarning, "The single-instance check could not be made (%s)",
               NimboStatusToString(claimed));
      }
      // The providers this host has no source for take events by hand
      // while the run lasts (tarnvik-inject-api); TARNVIK_ETW_INJECTION=0
      // leaves the socket out.
      winemu::EtwInjectionListener injection;
      const char* setting = std::getenv("TARNVIK_ETW_INJECTION");
      const std::string_view value = setting != nullptr ? setting : "";
      if (value != "0" && value != "off" && !injection.Start(winemu::EtwInjectionSocketPath())) {
        TK_LOG(kLogWarning, "The ETW injection socket could not be made");
      }
      return ServiceFunctions::RunService();
    }
    case Options::kCommandUninstallCleanup:
      TK_LOG(kLogWarning, "Rollback Cleanup is deprecated, no action taken.");
      return kStatusSuccess;
    // The commands that talk to the running service over the local
    // command channel.
    case Options::kCommandStatus:
      return ServiceComms::ShowStatus(static_cast<int>(options.outputMode), options.qaParameters);
    case Options::kCommandStop:
      InstallCommands::LoadPolicyVerificationKey();
      if (!InstallLib::ValidateUninstallToken(options.uninstallToken, options.uninstallTokenRaw)) {
        return kStatusInvalidUninstallToken284;
      }
      // The service checks the token again, the typed text as the
      // uninstall resource included.
      return ServiceComms::SendStopCommand(options.uninstallToken, options.uninstallTokenRaw);
    case Options::kCommandSendMetadata:
      return ServiceComms::SendMetadataCommand();
    case Options::kCommandActions:
      return ServiceComms::RunActionsCommand(options.cancelActionId,
                                             static_cast<unsigned>(options.outputMode));
    case Options::kCommandDiagnostics:
      return ServiceComms::SendDiagnosticsCommand(options.cpuProfile ? 1 : 0);
    case Options::kCommandInspect:
      return ServiceComms::InspectConfiguration();
    case Options::kCommandTop:
      return Top::RunTopCommand(options.topLimit, options.topIntervalSeconds, options.topRaw,
                                options.topRawHeaders, options.topNormalized);
    case Options::kCommandMemoryDump:
      return MemoryDump::RequestMemoryDump(options.compressDump, options.dumpTimeoutMs,
                                           MemoryDump::kServiceDump);
    case Options::kCommandKernelDump:
      return MemoryDump::RequestMemoryDump(options.compressDump, options.dumpTimeoutMs,
                                           MemoryDump::kKernelDump);
    case Options::kCommandTestOutput:
      return TestOutput::RunCommand(options);
    case Options::kCommandMemoryDumpWorker:
      return MemoryDump::RunMemoryDumpWorkerCommand(
          options.workerThreadId, options.workerExceptionPointers, options.workerPointersGiven);
    default:
      if (InstallCommands::Handles(options.command)) return InstallCommands::Run(options);
      return kStatusNotImplemented;
  }
}

// Steps 8 to 11 of the entry: everything after a successful parse.
NimboStatus RunCommand(const Options::CommandOptions& options) {
  switch (options.command) {
    case Options::kCommandVersion:
      std::printf("%s\n", Environment::GetVersionDescription());
      std::fflush(stdout);
      if (Main::IsRunningEmulated()) PrintFlushed(stdout, kEmulationNotice);
      return kStatusSuccess;
    case Options::kCommandHelp:
      Options::PrintUsage(options.helpCommand);
      if (Main::IsRunningEmulated()) PrintFlushed(stdout, kEmulationNotice);
      return kStatusSuccess;
    case Options::kCommandPopup: {
      // Returns only when the popup is not shown.
      const NimboStatus status = ToastNotify::RunPopupCommand(options.popupTexts);
      if (status == kStatusOutOfMemory) {
        PrintFlushed(stdout, "Not displaying popup, too many active popups\n");
      } else if (status == kStatusInvalidInput) {
        PrintFlushed(stdout, "Not displaying popup, was not invoked by endpoint\n");
      }
      return status;
    }
    default:
      break;
  }

  if (!GenericUtils::IsAdministratorsMember()) {
    PrintFlushed(stderr, kNotAdministrator);
    return kStatusAdminPrivilegesRequired;
  }
  if (options.command != Options::kCommandUninstall &&
      options.command != Options::kCommandUninstallKeepState) {
    OsVersionInfo version;
    if (RegistryLib::GetOsInformation(version) == kStatusSuccess &&
        (version.majorVersion < 6 || (version.majorVersion == 6 && version.minorVersion < 2))) {
      PrintFlushed(stderr, "Error: Tarnvik Kovagard requires Windows 10 / Server 2012 or newer.\n");
      return kStatusNotSupported;
    }
  }

  if (!options.logDestination.empty()) {
    (void)Logging::ApplyCommandLineOptions(options.logDestination, options.logLevel);
  } else if (options.command == Options::kCommandRun) {
    // Until the logging feature configures its own sinks, the console run
    // logs to standard error what a person watching it needs: warnings,
    // errors and the run's own notices (its ready and stop lines); the
    // routine info lines go to the diagnostic log file once it is set.
    (void)Logging::ApplyCommandLineOptions(u"stderr", "notice");
  }
  // Failures are traced by the enable-once wrappers.
  MemoryDump::DebugPrivilegeEnabled.store(OsUtils::EnableDebugPrivilege() == kStatusSuccess);
  (void)OsUtils::EnableSecurityPrivilege();
  (void)OsUtils::EnableManageVolumePrivilege();
  (void)OsUtils::EnableBackupPrivilege();
  (void)OsUtils::EnableRestorePrivilege();

  if (Main::IsRunningEmulated()) {
    PrintFlushed(stdout, kEmulationNotice);
    return kStatusProcessIsRunningInEmulationOnNon;
  }
  const NimboStatus status = Dispatch(options);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace

namespace Entry {

NimboStatus ProcessEntry(int argc, const char16_t* const* argv) {
  // A sandbox that holds no agent has nothing for a command to find: the
  // commands that look for one say so, the usage and the version are
  // printed, and "/launch" says that the page is not there, before anything
  // below (the handle takeover, the checks, the agent's version) makes the
  // sandbox's registry and folders. A command line that does not parse says
  // why, once.
  if (!SandboxHoldsAnAgent()) {
    if (HasLaunchSwitch(argc, argv)) return Main::OpenStatusPage();
    if (!HasSwitch(argc, argv)) {
      Options::CommandOptions options;
      const NimboStatus parsed = Options::ParseCommandLine(argc, argv, options);
      if (parsed != kStatusSuccess) return parsed;
      if (LooksForTheAgent(options.command)) {
        if (!GenericUtils::IsAdministratorsMember()) {
          PrintFlushed(stderr, kNotAdministrator);
          return kStatusAdminPrivilegesRequired;
        }
        PrintNotRunning();
        return kStatusUnreachable;
      }
      if (options.command == Options::kCommandHelp || options.command == Options::kCommandVersion) {
        return RunCommand(options);
      }
    }
  }
  // With a kernel debugger attached, the runtime's abort breaks into it
  // first.
  (void)Mitigations::HookAbortIfKernelDebuggerAttached();
  // Standard handles handed down by an unprotected parent; a failed
  // takeover leaves the streams this process started with.
  (void)Exec::AcceptStdHandleRequest();
  // The local commands of this process (the Security Center request, the
  // uninstall's) go through the one pipe-name file path stored here.
  const WString pipe_name_file = ServiceCommsLib::GetPipeNameFilePath();
  if (pipe_name_file.empty()) return TK_FAIL(kStatusInvalidParameter);
  Util::SetPipeNameFilePath(pipe_name_file);
  NimboStatus status = kStatusSuccess;
  if (Main::HandleSecurityCenterSwitches(argc, argv, &status) == 1) return status;

  Options::CommandOptions options;
  status = Options::ParseCommandLine(argc, argv, options);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  // Before anything asks for the version description.
  (void)AdoptAgentBuildVersion();
  return RunCommand(options);
}

std::string NotRunningMessage(const std::string& root) {
  const bool chosen = root != winemu::kDefaultSandboxRoot;
  return "Error: Tarnvik Vodazere is not running on this host (none runs in " + root +
         (chosen ? ", the sandbox TARNVIK_SANDBOX_ROOT names"
                 : ", the default sandbox: TARNVIK_SANDBOX_ROOT names another") +
         "; start it with `tarnvik-endpoint run`)\n";
}

NimboStatus AdoptAgentBuildVersion() {
  InstallLib::InitializeInstallConfiguration();
  const WString agent = InstallLib::RootDirectory + u"Agent\\tarnvik-agent.exe";
  WString agent_long;
  if (!EntryOpener::ToLongPath(winemu::Utf16ToUtf8(agent), agent_long)) {
    return TK_FAIL(kStatusInvalidFile);
  }
  // The agent's program is a symbolic link into the folder of its current
  // package.
  {
    winemu::ScopedHandle link(winemu::CreateFileW(
        agent_long.c_str(), winemu::FILE_READ_ATTRIBUTES,
        winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE | winemu::FILE_SHARE_DELETE, nullptr,
        winemu::OPEN_EXISTING,
        winemu::FILE_FLAG_OPEN_REPARSE_POINT | winemu::FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    winemu::FILE_ATTRIBUTE_TAG_INFO tag;
    if (!link ||
        !winemu::GetFileInformationByHandleEx(link.get(), winemu::FileAttributeTagInfo, &tag,
                                              sizeof(tag)) ||
        (tag.FileAttributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
        tag.ReparseTag != winemu::IO_REPARSE_TAG_SYMLINK) {
      return TK_FAIL(kStatusInvalidFile);
    }
  }
  std::string target;
  if (EntryOpener::ReadLinkTarget(agent_long, target) != 0 || target.empty()) {
    return TK_FAIL(kStatusInvalidFile);
  }
  WString target_path = winemu::Utf8ToUtf16(target);
  // A relative link names its target from the link's own folder.
  if (target_path.size() < 3 || target_path[1] != u':') {
    target_path = InstallLib::RootDirectory + u"Agent\\" + target_path;
  }
  const winemu::DWORD attributes = winemu::GetFileAttributesW(target_path.c_str());
  if (attributes == winemu::INVALID_FILE_ATTRIBUTES ||
      (attributes & (winemu::FILE_ATTRIBUTE_DIRECTORY | winemu::FILE_ATTRIBUTE_DEVICE)) != 0) {
    return TK_FAIL(kStatusInvalidFile);
  }
  const size_t slash = target_path.rfind(u'\\');
  const WString version_file =
      (slash == WString::npos ? WString() : target_path.substr(0, slash + 1)) + kAgentVersionFile;
  Buffer bytes;
  TK_RETURN_IF_ERROR(
      Vantrell::File::ReadWholeFile(version_file, bytes, false, kAgentVersionFileLimit));
  std::string text(bytes.View());
  StringLib::Trim(text);
  if (text.size() > kAgentVersionTextLimit) return TK_FAIL(kStatusTooBig);
  // Only a build of the agent's own release carries a build suffix.
  if (text.find("+build") == std::string::npos) return kStatusSuccess;
  Version own;
  Version agent_version;
  TK_RETURN_IF_ERROR(Version::Parse(Environment::kProductVersion, own));
  TK_RETURN_IF_ERROR(Version::Parse(text, agent_version));
  if (own.major != agent_version.major || own.minor != agent_version.minor ||
      own.patch != agent_version.patch + 1) {
    return TK_FAIL(kStatusInvalidVersion);
  }
  Environment::SetVersion(text.c_str());
  return kStatusSuccess;
}

}  // namespace Entry

namespace Main {

int HandleSecurityCenterSwitches(int argc, const char16_t* const* argv, NimboStatus* status) {
  *status = kStatusSuccess;
  if (argc < 2 || argv == nullptr) return 0;
  uint32_t flags = 0;
  for (int index = 1; index < argc; ++index) {
    if (argv[index] == nullptr) continue;
    const std::u16string_view word(argv[index]);
    if (word == u"/launch") {
      *status = OpenStatusPage();
      return 1;
    }
    flags |= SwitchBit(word);
  }
  if (flags == 0) return 0;
  // The running service acts on the request and answers with its outcome.
  std::string body(4, '\0');
  for (size_t index = 0; index < 4; ++index) {
    body[index] = static_cast<char>((flags >> (8 * index)) & 0xFF);
  }
  NimboStatus reply = kStatusSuccess;
  std::string reply_body;
  // Without a running service the request fails at once, not after the
  // client's whole time-out.
  const NimboStatus transport =
      ServiceCommsLib::IsServerListening()
          ? ServiceCommsLib::SendCommand(Util::PipeNameFilePath(), kSecurityCenterRequestTimeoutMs,
                                         ServiceComms::kCommandAntivirusRegistration, body, reply,
                                         reply_body)
          : kStatusUnreachable;
  if (transport == kStatusSuccess && reply == kStatusSuccess) {
    std::printf("Antivirus registration updated successfully\n");
  } else {
    std::printf("Antivirus registration update failed\n");
    std::printf("  IPC request status: %d\n", static_cast<int>(transport));
    std::printf("  IPC reply status:   %d\n", static_cast<int>(reply));
  }
  std::fflush(stdout);
  *status = transport != kStatusSuccess ? transport : reply;
  return 1;
}

NimboStatus OpenStatusPage() {
  // The page is the agent's own file; nothing of the command line enters
  // the path or the opener's arguments.
  // Named by its path on the agent's drive and on this host; the cache
  // folder is not made for a page that is not there.
  const WString page = InstallLib::GetCacheDirectoryPath() + UX::kStatusPageFileName;
  std::string host_path;
  std::string path = winemu::Utf16ToUtf8(page);
  if (winemu::DosPathToLinux(page, &host_path)) path += " (" + host_path + ")";
  const winemu::HRESULT com = winemu::CoInitializeEx(
      nullptr, winemu::COINIT_APARTMENTTHREADED | winemu::COINIT_DISABLE_OLE1DDE);
  const WString parameters = u"--new-window --no-first-run --app=\"" + page + u"\"";
  winemu::SHELLEXECUTEINFOW browser;
  browser.fMask = winemu::SEE_MASK_NOCLOSEPROCESS;
  browser.lpFile = u"msedge.exe";
  browser.lpParameters = parameters.c_str();
  browser.nShow = winemu::SW_HIDE;
  winemu::SHELLEXECUTEINFOW opened = browser;
  if (!winemu::ShellExecuteExW(&opened)) {
    opened = winemu::SHELLEXECUTEINFOW();
    opened.fMask = winemu::SEE_MASK_NOCLOSEPROCESS;
    opened.lpVerb = u"open";
    opened.lpFile = page.c_str();
    opened.nShow = winemu::SW_HIDE;
    (void)winemu::ShellExecuteExW(&opened);
  }
  if (winemu::SUCCEEDED(com)) winemu::CoUninitialize();
  if (opened.hInstApp > 32) {
    // The opener answers whether it could show the page; a program that
    // still runs after the wait is the browser showing it.
    winemu::DWORD code = 0;
    const bool ended =
        opened.hProcess != nullptr &&
        winemu::WaitForSingleObject(opened.hProcess, kOpenerAnswerMs) == winemu::WAIT_OBJECT_0 &&
        winemu::GetExitCodeProcess(opened.hProcess, &code);
    if (opened.hProcess != nullptr) (void)winemu::CloseHandle(opened.hProcess);
    if (!ended || code == 0) return kStatusSuccess;
    std::fprintf(stderr,
                 "Error: The program that opens the status page %s could not show it (exit "
                 "code %u)\n",
                 path.c_str(), static_cast<unsigned>(code));
    std::fflush(stderr);
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  if (opened.hInstApp == winemu::SE_ERR_FNF) {
    std::fprintf(stderr,
                 "Error: The status page %s is not there yet (the agent writes it when it applies "
                 "a policy)\n",
                 path.c_str());
  } else if (opened.hInstApp == winemu::SE_ERR_NOASSOC) {
    std::fprintf(stderr,
                 "Error: No program on this host opens the status page %s (install xdg-open or a "
                 "web browser)\n",
                 path.c_str());
  } else {
    std::fprintf(stderr, "Error: The program that opens the status page %s could not start\n",
                 path.c_str());
  }
  std::fflush(stderr);
  return TK_FAIL(opened.hInstApp == winemu::SE_ERR_ACCESSDENIED ? kStatusDenied : kStatusNotFound);
}

bool IsRunningEmulated() {
  uint16_t process_machine = 0;
  uint16_t native_machine = 0;
  if (!winemu::IsWow64Process2(winemu::GetCurrentProcess(), &process_machine, &native_machine)) {
    TK_TRACE_CLEANUP(kStatusFailureInAnExternalSoftwareComponent);
    return false;
  }
  // Not under WOW64: the process runs as the native machine.
  if (process_machine == winemu::IMAGE_FILE_MACHINE_UNKNOWN) process_machine = native_machine;
  TK_LOG(kLogInfo, "Process machine 0x%X. Native machine 0x%X.", process_machine, native_machine);
  return process_machine != native_machine;
}

}  // namespace Main

namespace Logging {

NimboStatus ApplyCommandLineOptions(const WString& destination, const std::string& level) {
  if (destination.empty()) return kStatusSuccess;
  // The handler and level names of the logging feature, in any case.
  LogSink sink = nullptr;
  NimboStatus status = HandlerSink(destination, &sink);
  if (status != kStatusSuccess) {
    std::fprintf(stderr, "Error: Invalid log destination: %s\n",
                 winemu::Utf16ToUtf8(destination).c_str());
    std::fflush(stderr);
    return status;
  }
  unsigned wanted = kLogLevelCount;
  status = ParseLevel(level, &wanted);
  if (status != kStatusSuccess) {
    std::fprintf(stderr, "Error: Invalid log level:  %s\n", level.c_str());
    std::fflush(stderr);
    return status;
  }
  RemoveAllSinks();
  for (unsigned each = 0; each <= wanted; ++each) AddSink(each, sink);
  return kStatusSuccess;
}

}  // namespace Logging
