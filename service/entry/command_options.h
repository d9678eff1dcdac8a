// Options: the parsed command line of tarnvik-endpoint. The process entry
// creates one CommandOptions record with the defaults below, hands it with
// the whole argument vector to ParseCommandLine, and acts on `command` only
// when the parse returned 0. This header also holds the command ids and the
// command table (the command words in the order they are tried, each with
// the option set that reads the words after it).
//
// The parser prints its messages on standard error and the usage text on
// standard output, each followed by a flush; it never ends the process.
// Thread-safety: the parser keeps no state; it runs once, on the main thread,
// before anything else reads the record.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/status.h"
#include "document/utf/unicode.h"
#include "winemu/base/wstring.h"

namespace Options {

// Command ids. 5 to 8 are forms of "uninstall" and "install" that their
// option sets select; 12 belongs to no command word.
enum CommandId : int32_t {
  kCommandNone = 0,
  kCommandVersion = 1,
  kCommandInstall = 2,
  kCommandUninstall = 3,
  kCommandRun = 4,
  kCommandUninstallRollback = 5,  // deprecated: carried out as 7
  kCommandUninstallCleanup = 6,   // deprecated: does nothing
  kCommandUninstallKeepState = 7,
  kCommandUpgrade = 8,
  kCommandVerify = 9,
  kCommandMemoryDump = 10,
  kCommandStop = 11,
  kCommandUnassigned = 12,
  kCommandTestOutput = 13,
  kCommandDiagnostics = 14,
  kCommandSendMetadata = 15,
  kCommandTop = 16,
  kCommandHelp = 17,
  kCommandInspect = 18,
  kCommandStatus = 19,
  kCommandActions = 20,
  kCommandPopup = 21,
  kCommandMemoryDumpWorker = 22,
  kCommandUnprotect = 23,
  kCommandKernelDump = 24,
};

// Output format of the status and actions commands.
enum OutputMode : int32_t {
  kOutputModeHuman = 0,  // "human", the default
  kOutputModeFull = 1,   // "full"
  kOutputModeJson = 2,   // "json"
};

// Default of dumpTimeoutMs and its bounds in seconds.
inline constexpr uint64_t kDefaultDumpTimeoutMs = 60000;
inline constexpr uint64_t kMinDumpTimeoutSeconds = 60;
inline constexpr uint64_t kMaxDumpTimeoutSeconds = 1800;

// The parsed command line. Fields keep their defaults until an option
// writes them; after a failed parse the record may be partly filled and
// must not be acted on.
struct CommandOptions {
  int32_t command = kCommandNone;  // a CommandId
  WString resourcesPath;           // install: the resources zip (--resources)
  WString logDestination;          // --log / -l: console log destination
  WString initialConfigPath;       // install: initial configuration YAML (--initial-config)
  std::string logLevel = "debug";  // --log-level: console log level name
  bool compressDump = false;       // memorydump/kerneldump: --compress
  bool protectedInstall = true;    // install/upgrade: false with --unprotected
  uint64_t dumpTimeoutMs = kDefaultDumpTimeoutMs;  // memorydump/kerneldump: --timeout
  // The tamper-protection token: the prepared comma-separated candidates and
  // the text exactly as typed. Secrets: never print, log or pass them on a
  // child's command line.
  std::string uninstallToken;
  std::string uninstallTokenRaw;
  bool topNormalized = false;                    // top: --normalized
  bool topRawHeaders = false;                    // top: --raw-headers
  bool topRaw = false;                           // top: --raw
  uint64_t topLimit = 0;                         // top: --limit, 0 for no limit
  uint64_t topIntervalSeconds = 5;               // top: --interval, 1 to 60
  OutputMode outputMode = kOutputModeHuman;      // status/actions: --output
  bool cpuProfile = false;                       // diagnostics: --cpu-profile / -p
  std::string cancelActionId;                    // actions: cancel <id>
  std::string qaParameters;                      // JSON object of the words after "qa"
  std::array<StringLib::Unicode, 3> popupTexts;  // popup: the three values
  uint32_t workerThreadId = 0;                   // memorydumpworker: --threadid
  uint64_t workerExceptionPointers = 0;          // memorydumpworker: --pointers
  int32_t workerPointersGiven = 0;               // 1 once --pointers was read
  // help: the command whose usage was asked for with --help, -h or /?
  // after its word (as the table spells it); empty for the whole usage.
  std::u16string helpCommand;
};

// An option set: reads the words after the command word (count words from
// `words`; `words` may be null only with a count of 0 or less, which some
// sets refuse with kStatusInvalidParameter) into the record. 0, or the status of the first
// failing word after its message was printed.
using OptionSetParser = NimboStatus (*)(int count, const char16_t* const* words,
                                        CommandOptions& options);

// One row of the command table.
struct CommandTableEntry {
  const char16_t* word;   // compared without regard to letter case
  int32_t id;             // set before the option set runs ("test" and "send": 0)
  OptionSetParser parse;  // the option set of the command
};

// The command words in the order the parser tries them. The help words are
// not in the table: they take no option set.
std::span<const CommandTableEntry> CommandTable();

// Parses the whole argument vector (element 0 the program path, element 1
// the command word) into options. kStatusInvalidParameter without a vector; kStatusInvalidInput
// with a message for every command-line error; other statuses of an option set
// (kStatusUnknownExceptionOccurred for an unconvertible memorydumpworker number) passed on
// unchanged.
[[nodiscard]] NimboStatus ParseCommandLine(int argc, const char16_t* const* argv,
                                           CommandOptions& options);

// Writes the usage text to standard output. With a command word of the
// usage (`command`, as the table spells it), the text holds that command's
// block only, between the same head and tail; any other word gives the
// whole text. The tail lists the exit codes.
void PrintUsage(std::u16string_view command = {});

}  // namespace Options
