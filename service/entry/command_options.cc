// The command table: the command words in the order the parser tries them,
// each with the id it sets and its option set.
#include "service/entry/command_options.h"

#include "service/entry/command_line.h"

namespace Options {

namespace {

constexpr CommandTableEntry kCommandTable[] = {
    {u"version", kCommandVersion, &ParseVersionOptions},
    {u"install", kCommandInstall, &ParseInstallOptions},
    {u"uninstall", kCommandUninstall, &ParseUninstallOptions},
    {u"run", kCommandRun, &ParseRunOptions},
    {u"verify", kCommandVerify, &ParseVerifyOptions},
    {u"popup", kCommandPopup, &ParsePopupArguments},
    {u"memorydumpworker", kCommandMemoryDumpWorker, &ParseMemoryDumpWorkerOptions},
    {u"unprotect", kCommandUnprotect, &ParseUnprotectOptions},
    {u"top", kCommandTop, &ParseTopOptions},
    {u"memorydump", kCommandMemoryDump, &ParseMemoryDumpOptions},
    {u"kerneldump", kCommandKernelDump, &ParseMemoryDumpOptions},
    {u"stop", kCommandStop, &ParseStopOptions},
    // The sub-option word decides the id of these two.
    {u"test", kCommandNone, &ParseTestCommand},
    {u"diagnostics", kCommandDiagnostics, &ParseDiagnosticsOptions},
    {u"send", kCommandNone, &ParseSendCommand},
    {u"inspect", kCommandInspect, &ParseInspectOptions},
    {u"status", kCommandStatus, &ParseStatusOptions},
    {u"actions", kCommandActions, &ParseActionsOptions},
};

}  // namespace

std::span<const CommandTableEntry> CommandTable() { return kCommandTable; }

}  // namespace Options
