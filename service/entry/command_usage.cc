// The usage text of tarnvik-endpoint. It lists the commands and options an
// operator uses; the commands the service starts copies of itself with and
// the deprecated forms are accepted by the parser but not shown. Each
// command's block is also its own help ("tarnvik-endpoint top --help").
// The program is named as this host runs it: no ".exe" on Linux.
#include "core/environment.h"
#include "service/entry/command_line.h"

namespace Options {

namespace {

#if defined(_WIN32)
constexpr char kProgramName[] = "tarnvik-endpoint.exe";
#else
constexpr char kProgramName[] = "tarnvik-endpoint";
#endif
constexpr char kMakerAddress[] = "https://www.tarnvik.com";

using internal::PrintOut;

void Row(const char* option, const char* text) { PrintOut("        %-20s %s\n", option, text); }

// A row of the common options and of the exit codes.
void OuterRow(const char* item, const char* text) { PrintOut("    %-20s %s\n", item, text); }

void Abbreviation(const char* name, const char* text) {
  PrintOut("            %-10s %s\n", name, text);
}

// One block of the usage text: the command line, its option rows and its
// description lines, with the blank line after it.
struct UsageBlock {
  const char16_t* command;
  void (*print)();
};

void Version() {
  PrintOut("    version\n");
  PrintOut("        description: print version details\n");
}

void Install() {
  PrintOut("    install\n");
  Row("--resources", "install resources zip");
  Row("--upgrade", "upgrade existing installation");
  PrintOut("        description: install Tarnvik Vodazere\n");
}

void Uninstall() {
  PrintOut("    uninstall\n");
  Row("--uninstall-token", "tamper protection token");
  PrintOut("        description: uninstall Tarnvik Vodazere\n");
}

void Run() {
  PrintOut("    run\n");
  PrintOut("        description: run %s as foreground process\n", kProgramName);
  PrintOut("                     if no other instance is already running\n");
}

void Stop() {
  PrintOut("    stop\n");
  Row("--uninstall-token", "tamper protection token");
  PrintOut("        description: stop the running Vodazere\n");
}

void MemoryDump() {
  PrintOut("    memorydump\n");
  Row("--compress", "compress saved memory dump");
  Row("--timeout", "default 60 seconds");
  PrintOut("        description: collect Vodazere's service memory dump\n");
}

void KernelDump() {
  PrintOut("    kerneldump\n");
  Row("--compress", "compress saved memory dump");
  Row("--timeout", "default 60 seconds");
  PrintOut("        description: collect live kernel memory dump\n");
}

void Send() {
  PrintOut("    send\n");
  Row("metadata", "send off-schedule metrics");
  PrintOut("        description: send requested document to the stack\n");
}

void Inspect() {
  PrintOut("    inspect\n");
  PrintOut("        description: inspect endpoint configuration\n");
}

void Status() {
  PrintOut("    status\n");
  Row("--output", "output format");
  Row("", "[human, full, json]");
  PrintOut("        description: endpoint status\n");
}

void Test() {
  PrintOut("    test\n");
  Row("output", "test if Vodazere can connect to remote resources");
  PrintOut("        description: perform requested test\n");
}

void Diagnostics() {
  PrintOut("    diagnostics\n");
  PrintOut("        description: collect diagnostics\n");
  Row("-p, --cpu-profile", "wait to collect a CPU profile");
}

void Top() {
  PrintOut("    top\n");
  Row("--interval", "data collection interval, default 5 sec");
  Row("--limit", "collect given number of updates");
  Row("--normalized", "normalize values to 100% on multi-CPU systems");
  PrintOut("        description: top shows a breakdown of the executables that triggered\n");
  PrintOut("                     Vodazere CPU usage within the last interval, multiple\n");
  PrintOut("                     instances are grouped together\n");
  PrintOut("        column abbreviations:\n");
  Abbreviation("MLWR", "Malware Protection");
  Abbreviation("NET", "Network Events");
  Abbreviation("PROC", "Process Events");
  Abbreviation("FILE", "File Events");
  Abbreviation("REG", "Registry Events");
  Abbreviation("DNS", "DNS Events");
  Abbreviation("LIB", "Library Load Events");
  Abbreviation("AUTH", "Authentication Events");
  Abbreviation("CRED", "Credential Access Events");
  Abbreviation("RANSOM", "Ransomware Protection");
  Abbreviation("API", "ETW API Events");
  Abbreviation("PROC INJ", "Process Injection");
  Abbreviation("MEM SCAN", "Memory Scanning");
  Abbreviation("BHVR", "Malicious Behavior Protection");
  Abbreviation("DIAG BHVR", "Diagnostic Malicious Behavior Protection");
}

void Actions() {
  PrintOut("    actions\n");
  Row("cancel", "cancel action");
  Row("", "[action id]");
  Row("--output", "output format");
  Row("", "[human, full, json]");
  PrintOut("        description: list or cancel response actions\n");
}

constexpr UsageBlock kBlocks[] = {
    {u"version", &Version},
    {u"install", &Install},
    {u"uninstall", &Uninstall},
    {u"run", &Run},
    {u"stop", &Stop},
    {u"memorydump", &MemoryDump},
    {u"kerneldump", &KernelDump},
    {u"send", &Send},
    {u"inspect", &Inspect},
    {u"status", &Status},
    {u"test", &Test},
    {u"diagnostics", &Diagnostics},
    {u"top", &Top},
    {u"actions", &Actions},
};

// What the process's exit code says: the negated status of the command.
void ExitCodes() {
  PrintOut("exit codes:\n");
  OuterRow("0", "success");
  OuterRow("3", "the command line was not understood");
  OuterRow("22", "the command is not built on this host");
  OuterRow("30", "Vodazere is not running (no service answers)");
  OuterRow("108", "the command must be run as root (Administrator)");
  OuterRow("other", "the failing status, negated (its text is in the log)");
}

}  // namespace

void PrintUsage(std::u16string_view command) {
  const UsageBlock* only = nullptr;
  for (const UsageBlock& block : kBlocks) {
    if (!command.empty() && command == block.command) only = &block;
  }
  PrintOut("Tarnvik Vodazere %s\n", Environment::GetVersion());
  PrintOut("%s\n", kMakerAddress);
  PrintOut("\n");
  if (only != nullptr) {
    PrintOut("Usage: %s %S [options] [common options]\n", kProgramName, only->command);
  } else {
    PrintOut("Usage: %s command [sub-command] [common options]\n", kProgramName);
  }
  PrintOut("\n");
  PrintOut("commands:\n");
  for (const UsageBlock& block : kBlocks) {
    if (only != nullptr && only != &block) continue;
    block.print();
    PrintOut("\n");
  }

  PrintOut("\n");
  PrintOut("common options:\n");
  OuterRow("--log", "enable log output");
  OuterRow("", "[stdout,stderr,debugview,file]");
  OuterRow("--log-level", "logging level");
  OuterRow("", "[error,info,debug]");
  OuterRow("--help, -h", "this text; after a command, that command's part");
  PrintOut("\n");
  ExitCodes();
  PrintOut("\n");
  PrintOut("examples:\n");
  PrintOut("    %s top --limit 6\n", kProgramName);
  PrintOut("    %s diagnostics --log stdout\n", kProgramName);
}

}  // namespace Options
