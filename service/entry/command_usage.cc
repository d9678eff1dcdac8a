// The usage text of tarnvik-endpoint. It lists the commands and options an
// operator uses; the commands the service starts copies of itself with and
// the deprecated forms are accepted by the parser but not shown.
#include "core/environment.h"
#include "service/entry/command_line.h"

namespace Options {

namespace {

constexpr char kProgramName[] = "tarnvik-endpoint.exe";
constexpr char kMakerAddress[] = "https://www.tarnvik.com";

using internal::PrintOut;

void Row(const char* option, const char* text) { PrintOut("        %-20s %s\n", option, text); }

void Abbreviation(const char* name, const char* text) {
  PrintOut("            %-10s %s\n", name, text);
}

}  // namespace

void PrintUsage() {
  PrintOut("Tarnvik Vodazere %s\n", Environment::GetVersion());
  PrintOut("%s\n", kMakerAddress);
  PrintOut("\n");
  PrintOut("Usage: %s command [sub-command] [common options]\n", kProgramName);
  PrintOut("\n");
  PrintOut("commands:\n");

  PrintOut("    version\n");
  PrintOut("        description: print version details\n");
  PrintOut("\n");

  PrintOut("    install\n");
  Row("--resources", "install resources zip");
  Row("--upgrade", "upgrade existing installation");
  PrintOut("        description: install Tarnvik Vodazere\n");
  PrintOut("\n");

  PrintOut("    uninstall\n");
  Row("--uninstall-token", "tamper protection token");
  PrintOut("        description: uninstall Tarnvik Vodazere\n");
  PrintOut("\n");

  PrintOut("    run\n");
  PrintOut("        description: run %s as foreground process\n", kProgramName);
  PrintOut("                     if no other instance is already running\n");
  PrintOut("\n");

  PrintOut("    memorydump\n");
  Row("--compress", "compress saved memory dump");
  Row("--timeout", "default 60 seconds");
  PrintOut("        description: collect Vodazere's service memory dump\n");
  PrintOut("\n");

  PrintOut("    kerneldump\n");
  Row("--compress", "compress saved memory dump");
  Row("--timeout", "default 60 seconds");
  PrintOut("        description: collect live kernel memory dump\n");
  PrintOut("\n");

  PrintOut("    send\n");
  Row("metadata", "send off-schedule metrics");
  PrintOut("        description: send requested document to the stack\n");
  PrintOut("\n");

  PrintOut("    inspect\n");
  PrintOut("        description: inspect endpoint configuration\n");
  PrintOut("\n");

  PrintOut("    status\n");
  Row("--output", "output format");
  Row("", "[human, full, json]");
  PrintOut("        description: endpoint status\n");
  PrintOut("\n");

  PrintOut("    test\n");
  Row("output", "test if Vodazere can connect to remote resources");
  PrintOut("        description: perform requested test\n");
  PrintOut("\n");

  PrintOut("    diagnostics\n");
  PrintOut("        description: collect diagnostics\n");
  Row("-p, --cpu-profile", "wait to collect a CPU profile");
  PrintOut("\n");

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
  PrintOut("\n");

  PrintOut("    actions\n");
  Row("cancel", "cancel action");
  Row("", "[action id]");
  Row("--output", "output format");
  Row("", "[human, full, json]");
  PrintOut("        description: list or cancel response actions\n");
  PrintOut("\n");

  PrintOut("\n");
  PrintOut("common options:\n");
  PrintOut("    %-20s %s\n", "--log", "enable log output");
  PrintOut("    %-20s %s\n", "", "[stdout,stderr,debugview,file]");
  PrintOut("    %-20s %s\n", "--log-level", "logging level");
  PrintOut("    %-20s %s\n", "", "[error,info,debug]");
  PrintOut("\n");
  PrintOut("\n");
  PrintOut("examples:\n");
  PrintOut("    %s top --limit 6\n", kProgramName);
  PrintOut("    %s diagnostics --log stdout\n", kProgramName);
}

}  // namespace Options
