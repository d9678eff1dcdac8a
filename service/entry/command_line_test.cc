// The command-line parser over whole argument vectors: one table of command
// lines with the status, command id, fields and console text each must
// give. The C: drive of each test holds the files the install and token
// options look at.
#include "service/entry/command_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "service/entry/command_options.h"
#include "testing/sandbox_fixture.h"

namespace {

using Options::CommandOptions;

struct Case {
  const char* name;
  std::vector<std::u16string> words;  // after the program path
  NimboStatus status;
  int32_t command;
  std::string err;  // the whole standard error text
  std::string out;  // the whole standard output text
  std::function<void(const CommandOptions&)> check = nullptr;
  std::string secret = {};  // must appear in no output and no log line
};

const std::u16string kLoneSurrogate(1, u'\xD800');

class CommandLineTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    WriteLinuxFile("res.zip", "zip");
    WriteLinuxFile("cfg.yaml", "a: 1\n");
    WriteLinuxFile("tokens.txt", "tok1\n tok2\r\n,,\t");
    WriteLinuxFile("nonascii.txt", "good bad\xC3\xA9");
    std::filesystem::create_directory(root_ + "/tokdir");
  }

  struct Result {
    NimboStatus status;
    CommandOptions options;
    std::string err;
    std::string out;
    std::vector<tktest::LogCapture::Line> log;
  };

  static Result Parse(const std::vector<std::u16string>& words) {
    std::vector<const char16_t*> argv{u"C:\\bin\\tarnvik-endpoint.exe"};
    for (const std::u16string& word : words) argv.push_back(word.c_str());
    Result result;
    tktest::LogCapture capture;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result.status =
        Options::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), result.options);
    result.err = testing::internal::GetCapturedStderr();
    result.out = testing::internal::GetCapturedStdout();
    result.log = capture.lines();
    return result;
  }
};

TEST_F(CommandLineTest, CommandLinesGiveStatusIdFieldsAndText) {
  using namespace Options;
  const std::vector<Case> cases = {
      // The command word.
      {"program path alone", {}, kStatusInvalidInput, 0, "Error: Invalid command line\n", ""},
      {"unknown command",
       {u"bogus", u"x"},
       kStatusInvalidInput,
       0,
       "Error: Unknown command: bogus\n",
       ""},
      {"Security Center word in capitals",
       {u"/Enable"},
       kStatusInvalidInput,
       0,
       "Error: Unknown command: /Enable\n",
       ""},
      {"help ignores later words",
       {u"help", u"--nonsense", u"--log"},
       kStatusSuccess,
       kCommandHelp,
       "",
       ""},
      {"/? alone", {u"/?"}, kStatusSuccess, kCommandHelp, "", ""},
      {"help words in capitals", {u"-H"}, kStatusSuccess, kCommandHelp, "", ""},
      {"-V is the version", {u"-V"}, kStatusSuccess, kCommandVersion, "", ""},
      {"-v is no command", {u"-v"}, kStatusInvalidInput, 0, "Error: Unknown command: -v\n", ""},

      // A help word where an option name would stand asks for the command's
      // usage; one read as an option's value is that value.
      {"help after an option",
       {u"status", u"-l", u"stdout", u"/?", u"--bogus"},
       kStatusSuccess,
       kCommandHelp,
       "",
       "",
       [](const CommandOptions& o) { EXPECT_EQ(o.helpCommand, u"status"); }},
      {"help in place of a sub-option word",
       {u"test", u"--help"},
       kStatusSuccess,
       kCommandHelp,
       "",
       "",
       [](const CommandOptions& o) { EXPECT_EQ(o.helpCommand, u"test"); }},
      {"help after a sub-option word",
       {u"send", u"metadata", u"-h"},
       kStatusSuccess,
       kCommandHelp,
       "",
       "",
       [](const CommandOptions& o) { EXPECT_EQ(o.helpCommand, u"send"); }},
      {"help word as an output mode",
       {u"status", u"--output", u"-h"},
       kStatusInvalidInput,
       kCommandStatus,
       "Error: Unknown output mode option for status command: -h\n",
       ""},
      {"help word as a log destination",
       {u"top", u"--log", u"--help"},
       kStatusSuccess,
       kCommandTop,
       "",
       "",
       [](const CommandOptions& o) { EXPECT_EQ(o.logDestination, u"--help"); }},
      {"help word as a resources path",
       {u"install", u"--resources", u"/?"},
       kStatusInvalidInput,
       kCommandInstall,
       "Error: Invalid install resources zip\n",
       "",
       [](const CommandOptions& o) { EXPECT_EQ(o.resourcesPath, u"/?"); }},
      {"help words as popup values",
       {u"popup", u"-h", u"/?", u"--help"},
       kStatusSuccess,
       kCommandPopup,
       "",
       "",
       [](const CommandOptions& o) {
         EXPECT_EQ(o.popupTexts[0].GetWide(), WString(u"-h"));
         EXPECT_EQ(o.popupTexts[1].GetWide(), WString(u"/?"));
         EXPECT_EQ(o.popupTexts[2].GetWide(), WString(u"--help"));
       }},
      {"command and option names in capitals",
       {u"INSTALL", u"--RESOURCES", u"C:\\res.zip"},
       kStatusSuccess,
       kCommandInstall,
       "",
       "",
       [](const CommandOptions& o) { EXPECT_EQ(o.resourcesPath, u"C:\\res.zip"); }},

      // Common options.
      {"capital -L is no log option",
       {u"status", u"-L", u"stdout"},
       kStatusInvalidInput,
       kCommandStatus,
       "Error: Unknown option for status command: -L\n",
       ""},
      {"-l sets the destination",
       {u"status", u"-l", u"stdout", u"--LOG-LEVEL", u"trace"},
       kStatusSuccess,
       kCommandStatus,
       "",
       "",
       [](const CommandOptions& o) {
         EXPECT_EQ(o.logDestination, u"stdout");
         EXPECT_EQ(o.logLevel, "trace");
       }},
      {"trailing --log",
       {u"status", u"--log"},
       kStatusInvalidInput,
       kCommandStatus,
       "Error: Missing log destination\n",
       ""},
      {"a value may look like an option",
       {u"status", u"--log", u"--log-level"},
       kStatusSuccess,
       kCommandStatus,
       "",
       "",
       [](const CommandOptions& o) {
         EXPECT_EQ(o.logDestination, u"--log-level");
         EXPECT_EQ(o.logLevel, "debug");
       }},
      {"trailing --log-level",
       {u"verify", u"--log-level"},
       kStatusInvalidInput,
       kCommandVerify,
       "Error: Missing log level\n",
       ""},
      {"log level that is no text",
       {u"run", u"--log-level", kLoneSurrogate},
       kStatusInvalidInput,
       kCommandRun,
       "Error: Invalid log level\n",
       ""},

      // The QA tail.
      {"qa tail is cut off and capped",
       {u"status", u"qa", u"timeout=100", u"mode=fast", u"dropped", u"mode=faster"},
       kStatusSuccess,
       kCommandStatus,
       "",
       "",
       [](const CommandOptions& o) {
         EXPECT_EQ(o.qaParameters, R"({"mode":"faster","timeout":"30"})");
       }},
      {"qa timeout that would wrap when scaled is still capped",
       {u"status", u"qa", u"timeout=4294968"},
       kStatusSuccess,
       kCommandStatus,
       "",
       "",
       [](const CommandOptions& o) { EXPECT_EQ(o.qaParameters, R"({"timeout":"30"})"); }},
      {"qa timeout that is no number stays; empty key kept",
       {u"status", u"qa", u"timeout=007", u"=v", u"timeout2=99"},
       kStatusSuccess,
       kCommandStatus,
       "",
       "",
       [](const CommandOptions& o) {
         EXPECT_EQ(o.qaParameters, R"({"":"v","timeout":"007","timeout2":"99"})");
       }},
      {"qa word that is no text fails the parse",
       {u"status", u"qa", u"k=" + kLoneSurrogate},
       kStatusInvalidInput,
       0,
       "Error: Invalid qa parameters\n",
       "",
       [](const CommandOptions& o) { EXPECT_TRUE(o.qaParameters.empty()); }},
      {"install sees no words after qa",
       {u"install", u"qa", u"--resources", u"C:\\res.zip"},
       kStatusInvalidInput,
       kCommandInstall,
       "Error: --resources argument is missing\n",
       "",
       [](const CommandOptions& o) {
         EXPECT_TRUE(o.resourcesPath.empty());
         EXPECT_EQ(o.qaParameters, "{}");
       }},

      // Plain commands.
      {"version with --log",
       {u"version", u"--log", u"stdout"},
       kStatusSuccess,
       kCommandVersion,
       "",
       ""},
      {"version with a stray word",
       {u"version", u"now"},
       kStatusInvalidInput,
       kCommandVersion,
       "Error: Unknown option for version command: now\n",
       ""},
      {"verify with a stray word",
       {u"verify", u"x"},
       kStatusInvalidInput,
       kCommandVerify,
       "Error: Unknown option for verify command: x\n",
       ""},
      {"run with a stray word",
       {u"run", u"x"},
       kStatusInvalidInput,
       kCommandRun,
       "Error: Unknown option for run command: x\n",
       ""},
      {"inspect with a stray word",
       {u"inspect", u"x"},
       kStatusInvalidInput,
       kCommandInspect,
       "Error: Unknown option for inspect command: x\n",
       ""},

      // Install.
      {"install without words",
       {u"install"},
       kStatusInvalidInput,
       kCommandInstall,
       "Error: --resources argument is missing\n",
       ""},
      {"upgrade without resources",
       {u"install", u"--upgrade"},
       kStatusInvalidInput,
       kCommandUpgrade,
       "Error: --resources argument is missing\n",
       ""},
      {"resources that do not exist",
       {u"install", u"--resources", u"C:\\missing.zip"},
       kStatusInvalidInput,
       kCommandInstall,
       "Error: Invalid install resources zip\n",
       ""},
      {"resources may be a directory",
       {u"install", u"--resources", u"C:\\tokdir"},
       kStatusSuccess,
       kCommandInstall,
       "",
       ""},
      {"two resources",
       {u"install", u"--resources", u"C:\\res.zip", u"--resources", u"C:\\x"},
       kStatusInvalidInput,
       kCommandInstall,
       "Error: Multiple resources provided\n",
       ""},
      {"second resources without a value",
       {u"install", u"--resources", u"C:\\res.zip", u"--resources"},
       kStatusInvalidInput,
       kCommandInstall,
       "Error: Missing install resources zip\n",
       ""},
      {"upgrade unprotected with a configuration",
       {u"install", u"--upgrade", u"--resources", u"C:\\res.zip", u"--unprotected",
        u"--initial-config", u"C:\\cfg.yaml"},
       kStatusSuccess,
       kCommandUpgrade,
       "",
       "",
       [](const CommandOptions& o) {
         EXPECT_FALSE(o.protectedInstall);
         EXPECT_EQ(o.initialConfigPath, u"C:\\cfg.yaml");
       }},
      {"initial config that does not exist",
       {u"install", u"--resources", u"C:\\res.zip", u"--initial-config", u"C:\\no.yaml"},
       kStatusInvalidInput,
       kCommandInstall,
       "Error: Invalid initial config yaml\n",
       ""},
      {"two initial configs",
       {u"install", u"--initial-config", u"C:\\cfg.yaml", u"--initial-config", u"C:\\cfg.yaml"},
       kStatusInvalidInput,
       kCommandInstall,
       "Error: Multiple initial configs provided\n",
       ""},
      {"initial config without a value",
       {u"install", u"--initial-config"},
       kStatusInvalidInput,
       kCommandInstall,
       "Error: Missing initial config yaml\n",
       ""},
      {"install with a stray word",
       {u"install", u"--resources", u"C:\\res.zip", u"--force"},
       kStatusInvalidInput,
       kCommandInstall,
       "Error: Unknown option for install command: --force\n",
       ""},

      // Uninstall, stop, unprotect and the token.
      {"uninstall", {u"uninstall"}, kStatusSuccess, kCommandUninstall, "", ""},
      {"uninstall keeping state",
       {u"uninstall", u"--keepstate"},
       kStatusSuccess,
       kCommandUninstallKeepState,
       "",
       ""},
      {"uninstall rollback",
       {u"uninstall", u"--rollback"},
       kStatusSuccess,
       kCommandUninstallRollback,
       "",
       ""},
      {"last uninstall form wins",
       {u"uninstall", u"--rollback", u"--keepstate"},
       kStatusSuccess,
       kCommandUninstallKeepState,
       "",
       ""},
      {"uninstall cleanup",
       {u"uninstall", u"--cleanup"},
       kStatusSuccess,
       kCommandUninstallCleanup,
       "",
       ""},
      {"uninstall with a stray word",
       {u"uninstall", u"now"},
       kStatusInvalidInput,
       kCommandUninstall,
       "Error: Unknown option for uninstall command: now\n",
       ""},
      {"token without a value",
       {u"uninstall", u"--uninstall-token"},
       kStatusInvalidInput,
       kCommandUninstall,
       "Error: Missing uninstall token\n",
       ""},
      {"two tokens",
       {u"uninstall", u"--uninstall-token", u"s3cr3t-A", u"--uninstall-token", u"b"},
       kStatusInvalidInput,
       kCommandUninstall,
       "Error: Multiple uninstall tokens provided\n",
       "",
       nullptr,
       "s3cr3t-A"},
      {"empty token becomes a lone comma and blocks a second",
       {u"uninstall", u"--uninstall-token", u"", u"--uninstall-token", u"x"},
       kStatusInvalidInput,
       kCommandUninstall,
       "Error: Detected that uninstall-token is base64, will try it in un-base64 form\n"
       "Error: Multiple uninstall tokens provided\n",
       "",
       [](const CommandOptions& o) { EXPECT_EQ(o.uninstallToken, ","); }},
      {"base64 token of ASCII gets its decoded form",
       {u"stop", u"--uninstall-token", u"dG9rZW4="},
       kStatusSuccess,
       kCommandStop,
       "Error: Detected that uninstall-token is base64, will try it in un-base64 form\n",
       "",
       [](const CommandOptions& o) {
         EXPECT_EQ(o.uninstallToken, "dG9rZW4=,token");
         EXPECT_EQ(o.uninstallTokenRaw, "dG9rZW4=");
       },
       "dG9rZW4="},
      {"token of a length no multiple of four stays",
       {u"stop", u"--uninstall-token", u"s3cr3tTok"},
       kStatusSuccess,
       kCommandStop,
       "",
       "",
       [](const CommandOptions& o) { EXPECT_EQ(o.uninstallToken, "s3cr3tTok"); },
       "s3cr3tTok"},
      {"base64 of a non-ASCII byte stays",
       {u"unprotect", u"--uninstall-token", u"gA=="},
       kStatusSuccess,
       kCommandUnprotect,
       "",
       "",
       [](const CommandOptions& o) { EXPECT_EQ(o.uninstallToken, "gA=="); }},
      {"token file contributes its tokens",
       {u"unprotect", u"--uninstall-token", u"C:\\tokens.txt"},
       kStatusSuccess,
       kCommandUnprotect,
       "Error: Detected that uninstall-token is a file\n"
       "Error: Detected that uninstall-token is a file, using it's contents\n",
       "",
       [](const CommandOptions& o) {
         EXPECT_EQ(o.uninstallToken, "C:\\tokens.txt,tok1,tok2");
         EXPECT_EQ(o.uninstallTokenRaw, "C:\\tokens.txt");
       },
       "tok1"},
      {"token file with non-ASCII text is ignored",
       {u"stop", u"--uninstall-token", u"C:\\nonascii.txt"},
       kStatusSuccess,
       kCommandStop,
       "Error: Detected that uninstall-token is a file\n"
       "Error: Detected non-ASCII in uninstal-token file, ignoring the file\n",
       "",
       [](const CommandOptions& o) { EXPECT_EQ(o.uninstallToken, "C:\\nonascii.txt"); }},
      {"token naming a directory stays as typed",
       {u"stop", u"--uninstall-token", u"C:\\tokdir"},
       kStatusSuccess,
       kCommandStop,
       "Error: Detected that uninstall-token is a file\n",
       "",
       [](const CommandOptions& o) { EXPECT_EQ(o.uninstallToken, "C:\\tokdir"); }},
      {"token that is no text",
       {u"stop", u"--uninstall-token", kLoneSurrogate},
       kStatusInvalidInput,
       kCommandStop,
       "Error: Invalid uninstall token\n",
       "",
       [](const CommandOptions& o) { EXPECT_TRUE(o.uninstallToken.empty()); }},
      {"stop with a stray word",
       {u"stop", u"now"},
       kStatusInvalidInput,
       kCommandStop,
       "Error: Unknown option for stop command: now\n",
       ""},
      {"unprotect with a stray word",
       {u"unprotect", u"now"},
       kStatusInvalidInput,
       kCommandUnprotect,
       "Error: Unknown option for unprotect command: now\n",
       ""},

      // Sub-option commands.
      {"test alone",
       {u"test"},
       kStatusInvalidInput,
       0,
       "Error: test command requires a suboption\n",
       ""},
      {"test OUTPUT",
       {u"test", u"OUTPUT", u"-l", u"stderr"},
       kStatusSuccess,
       kCommandTestOutput,
       "",
       ""},
      {"test with another sub-option",
       {u"test", u"input"},
       kStatusInvalidInput,
       0,
       "Error: Unknown option for test command: input\n",
       ""},
      {"send alone",
       {u"send"},
       kStatusInvalidInput,
       0,
       "Error: send command requires a suboption\n",
       ""},
      {"send metadata with a stray word",
       {u"send", u"metadata", u"now"},
       kStatusInvalidInput,
       kCommandSendMetadata,
       "Error: Unknown option for test output command: now\n",
       ""},
      {"send with another sub-option",
       {u"send", u"data"},
       kStatusInvalidInput,
       0,
       "Error: Unknown option for send command: data\n",
       ""},

      // Status and actions.
      {"status mode in capitals",
       {u"status", u"--output", u"JSON"},
       kStatusInvalidInput,
       kCommandStatus,
       "Error: Unknown output mode option for status command: JSON\n",
       ""},
      {"status json",
       {u"status", u"--OUTPUT", u"json"},
       kStatusSuccess,
       kCommandStatus,
       "",
       "",
       [](const CommandOptions& o) { EXPECT_EQ(o.outputMode, kOutputModeJson); }},
      {"status mode missing",
       {u"status", u"--output"},
       kStatusInvalidInput,
       kCommandStatus,
       "Error: Missing status output value\n",
       ""},
      {"actions cancel with full output",
       {u"actions", u"--output", u"full", u"cancel", u"a-1", u"cancel", u"a-2"},
       kStatusSuccess,
       kCommandActions,
       "",
       "",
       [](const CommandOptions& o) {
         EXPECT_EQ(o.outputMode, kOutputModeFull);
         EXPECT_EQ(o.cancelActionId, "a-2");
       }},
      {"actions mode unknown",
       {u"actions", u"--output", u"xml"},
       kStatusInvalidInput,
       kCommandActions,
       "Error: Unknown output mode option for actions command: xml\n",
       ""},
      {"actions mode missing",
       {u"actions", u"--output"},
       kStatusInvalidInput,
       kCommandActions,
       "Error: Missing actions output value\n",
       ""},
      {"actions cancel without an id",
       {u"actions", u"cancel"},
       kStatusInvalidInput,
       kCommandActions,
       "Error: Missing action id to cancel\n",
       ""},
      {"actions cancel id that is no text",
       {u"actions", u"cancel", kLoneSurrogate},
       kStatusInvalidInput,
       kCommandActions,
       "Error: Invalid action id to cancel\n",
       ""},
      {"actions with a stray word",
       {u"actions", u"list"},
       kStatusInvalidInput,
       kCommandActions,
       "Error: Unknown option for actions command: list\n",
       ""},

      // Top.
      {"top flags and bounds",
       {u"top", u"--raw-headers", u"--raw", u"--normalized", u"--limit", u"0", u"--interval",
        u"60"},
       kStatusSuccess,
       kCommandTop,
       "",
       "",
       [](const CommandOptions& o) {
         EXPECT_TRUE(o.topRawHeaders && o.topRaw && o.topNormalized);
         EXPECT_EQ(o.topLimit, 0u);
         EXPECT_EQ(o.topIntervalSeconds, 60u);
       }},
      {"top interval 0",
       {u"top", u"--interval", u"0"},
       kStatusInvalidInput,
       kCommandTop,
       "Error: Update interval value must be in range 1 - 60 seconds\n",
       ""},
      {"top interval 61",
       {u"top", u"--interval", u"61"},
       kStatusInvalidInput,
       kCommandTop,
       "Error: Update interval value must be in range 1 - 60 seconds\n",
       "",
       [](const CommandOptions& o) { EXPECT_EQ(o.topIntervalSeconds, 5u); }},
      {"top interval no number",
       {u"top", u"--interval", u"-5"},
       kStatusInvalidInput,
       kCommandTop,
       "Error: Update interval value must be integer\n",
       ""},
      {"top interval missing",
       {u"top", u"--interval"},
       kStatusInvalidInput,
       kCommandTop,
       "Error: Missing update interval value\n",
       ""},
      {"top limit with a leading zero",
       {u"top", u"--limit", u"05"},
       kStatusInvalidInput,
       kCommandTop,
       "Error: Screen refresh count limit must be integer\n",
       ""},
      {"top limit missing",
       {u"top", u"--limit"},
       kStatusInvalidInput,
       kCommandTop,
       "Error: Missing screen refresh count limit value\n",
       ""},
      {"top with a stray word",
       {u"top", u"--rawest"},
       kStatusInvalidInput,
       kCommandTop,
       "Error: Unknown option for top command: --rawest\n",
       ""},

      // Diagnostics.
      {"diagnostics -P",
       {u"diagnostics", u"-P"},
       kStatusSuccess,
       kCommandDiagnostics,
       "",
       "",
       [](const CommandOptions& o) { EXPECT_TRUE(o.cpuProfile); }},
      {"diagnostics with a stray word",
       {u"diagnostics", u"-q"},
       kStatusInvalidInput,
       kCommandDiagnostics,
       "Error: Unknown option for diagnostics command: -q\n",
       ""},

      // Dumps.
      {"memorydump 60 s",
       {u"memorydump", u"--compress", u"--timeout", u"60"},
       kStatusSuccess,
       kCommandMemoryDump,
       "",
       "",
       [](const CommandOptions& o) {
         EXPECT_TRUE(o.compressDump);
         EXPECT_EQ(o.dumpTimeoutMs, 60000u);
       }},
      {"memorydump default time-out",
       {u"memorydump"},
       kStatusSuccess,
       kCommandMemoryDump,
       "",
       "",
       [](const CommandOptions& o) { EXPECT_EQ(o.dumpTimeoutMs, kDefaultDumpTimeoutMs); }},
      {"memorydump 1800 s",
       {u"memorydump", u"--timeout", u"1800"},
       kStatusSuccess,
       kCommandMemoryDump,
       "",
       "",
       [](const CommandOptions& o) { EXPECT_EQ(o.dumpTimeoutMs, 1800000u); }},
      {"memorydump 59 s",
       {u"memorydump", u"--timeout", u"59"},
       kStatusInvalidInput,
       kCommandMemoryDump,
       "Error: Timeout cannot be less than 60 seconds\n",
       ""},
      {"memorydump 1801 s",
       {u"memorydump", u"--timeout", u"1801"},
       kStatusInvalidInput,
       kCommandMemoryDump,
       "Error: Timeout cannot be greater than 1800 seconds\n",
       ""},
      {"memorydump 19 digits fit and are too many seconds",
       {u"memorydump", u"--timeout", u"9999999999999999999"},
       kStatusInvalidInput,
       kCommandMemoryDump,
       "Error: Timeout cannot be greater than 1800 seconds\n",
       ""},
      {"memorydump 25 digits are no integer",
       {u"memorydump", u"--timeout", u"1234567890123456789012345"},
       kStatusInvalidInput,
       kCommandMemoryDump,
       "Error: Timeout must be integer in seconds\n",
       ""},
      {"memorydump time-out missing",
       {u"memorydump", u"--timeout"},
       kStatusInvalidInput,
       kCommandMemoryDump,
       "Error: Missing timeout(sec) value\n",
       ""},
      {"kerneldump shares the memorydump message",
       {u"kerneldump", u"--now"},
       kStatusInvalidInput,
       kCommandKernelDump,
       "Error: Unknown option for memorydump command: --now\n",
       ""},

      // The memory-dump worker.
      {"worker ids in hexadecimal",
       {u"memorydumpworker", u"--threadid", u"0x1A2B", u"--pointers", u" +ffff0000ffff0000",
        u"--log", u"stdout"},
       kStatusSuccess,
       kCommandMemoryDumpWorker,
       "",
       "",
       [](const CommandOptions& o) {
         EXPECT_EQ(o.workerThreadId, 6699u);
         EXPECT_EQ(o.workerExceptionPointers, 0xffff0000ffff0000u);
         EXPECT_EQ(o.workerPointersGiven, 1);
         EXPECT_EQ(o.logDestination, u"stdout");
       }},
      {"worker thread id without digits",
       {u"memorydumpworker", u"--threadid", u"zz"},
       kStatusUnknownExceptionOccurred,
       kCommandMemoryDumpWorker,
       "",
       ""},
      {"worker thread id of nine digits",
       {u"memorydumpworker", u"--threadid", u"100000000"},
       kStatusUnknownExceptionOccurred,
       kCommandMemoryDumpWorker,
       "",
       ""},
      {"worker negative pointers would wrap",
       {u"memorydumpworker", u"--pointers", u"-1"},
       kStatusUnknownExceptionOccurred,
       kCommandMemoryDumpWorker,
       "",
       "",
       [](const CommandOptions& o) { EXPECT_EQ(o.workerPointersGiven, 0); }},
      {"worker number cut off by junk",
       {u"memorydumpworker", u"--threadid", u"12zz"},
       kStatusUnknownExceptionOccurred,
       kCommandMemoryDumpWorker,
       "",
       ""},
      {"worker pointers above 64 bits",
       {u"memorydumpworker", u"--pointers", u"10000000000000000"},
       kStatusUnknownExceptionOccurred,
       kCommandMemoryDumpWorker,
       "",
       ""},
      {"worker thread id missing",
       {u"memorydumpworker", u"--threadid"},
       kStatusInvalidInput,
       kCommandMemoryDumpWorker,
       "Error: Missing thread id\n",
       ""},
      {"worker pointers missing",
       {u"memorydumpworker", u"--pointers"},
       kStatusInvalidInput,
       kCommandMemoryDumpWorker,
       "Error: Missing pointers\n",
       ""},
      {"worker with a stray word",
       {u"memorydumpworker", u"now"},
       kStatusInvalidInput,
       kCommandMemoryDumpWorker,
       "Error: Unknown option for memorydumpworker command: now\n",
       ""},

      // Popup.
      {"popup with two values",
       {u"popup", u"a", u"b"},
       kStatusInvalidParameter,
       kCommandPopup,
       "",
       ""},
      {"popup ignores a fourth value and reads no option",
       {u"popup", u"--log", u"Title \u00e9", u"body", u"extra"},
       kStatusSuccess,
       kCommandPopup,
       "",
       "",
       [](const CommandOptions& o) {
         EXPECT_EQ(WString(o.popupTexts[0].GetUtf16()), u"--log");
         EXPECT_EQ(WString(o.popupTexts[1].GetUtf16()), u"Title \u00e9");
         EXPECT_EQ(WString(o.popupTexts[2].GetUtf16()), u"body");
         EXPECT_TRUE(o.logDestination.empty());
       }},
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << c.name);
    const Result r = Parse(c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.options.command, c.command);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    if (c.check) c.check(r.options);
    if (!c.secret.empty()) {
      EXPECT_EQ(r.err.find(c.secret), std::string::npos) << "token printed";
      EXPECT_EQ(r.out.find(c.secret), std::string::npos) << "token printed";
      for (const auto& line : r.log) {
        EXPECT_EQ(line.text.find(c.secret), std::string::npos) << "token logged: " << line.text;
      }
    }
  }
}

TEST_F(CommandLineTest, NoVectorIsInvalidParameterWithoutMessage) {
  CommandOptions options;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Options::ParseCommandLine(3, nullptr, options), kStatusInvalidParameter);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(CommandLineTest, UsageListsCommandsOptionsAndExamples) {
  testing::internal::CaptureStdout();
  Options::PrintUsage();
  const std::string usage = testing::internal::GetCapturedStdout();
  EXPECT_EQ(usage.rfind("Tarnvik Vodazere ", 0), 0u);
  for (const char* fragment : {
           // This host runs the program without an ".exe".
           "\n\nUsage: tarnvik-endpoint command [sub-command] [common options]\n\ncommands:\n",
           "    stop\n        --uninstall-token    tamper protection token\n"
           "        description: stop the running Vodazere\n\n",
           "    install\n        --resources          install resources zip\n"
           "        --upgrade            upgrade existing installation\n"
           "        description: install Tarnvik Vodazere\n\n",
           "    diagnostics\n        description: collect diagnostics\n"
           "        -p, --cpu-profile    wait to collect a CPU profile\n\n",
           "            PROC INJ   Process Injection\n",
           "normalize values to 100% on multi-CPU systems\n",
           "\n\ncommon options:\n    --log                enable log output\n"
           "                         [stdout,stderr,debugview,file]\n",
       }) {
    EXPECT_NE(usage.find(fragment), std::string::npos) << fragment;
  }
  const std::string tail =
      "\n\nexamples:\n    tarnvik-endpoint top --limit 6\n"
      "    tarnvik-endpoint diagnostics --log stdout\n";
  ASSERT_GE(usage.size(), tail.size());
  EXPECT_EQ(usage.substr(usage.size() - tail.size()), tail);
  // Commands the service starts copies of itself with are not advertised.
  EXPECT_EQ(usage.find("memorydumpworker"), std::string::npos);
  EXPECT_EQ(usage.find("popup"), std::string::npos);
  // The exit codes a script branches on.
  for (const char* code : {"\nexit codes:\n    0                    success\n",
                           "    3                    the command line was not understood\n",
                           "    30                   Vodazere is not running"}) {
    EXPECT_NE(usage.find(code), std::string::npos) << code;
  }
  EXPECT_EQ(usage.find(".exe"), std::string::npos);
}

// "--help" (or -h, /?) after any command word asks for that command's
// usage, whatever follows it; a command without a block of its own gets
// the whole text. "--version" is the version command.
TEST_F(CommandLineTest, HelpAfterEveryCommandGivesItsUsage) {
  for (const Options::CommandTableEntry& entry : Options::CommandTable()) {
    for (const char16_t* help : {u"--help", u"-h", u"/?"}) {
      const std::u16string command(entry.word);
      SCOPED_TRACE(std::string(command.begin(), command.end()) + " " +
                   std::string(help, help + std::u16string_view(help).size()));
      CommandOptions options;
      std::vector<const char16_t*> argv{u"tarnvik-endpoint", entry.word, help, u"--output"};
      testing::internal::CaptureStderr();
      EXPECT_EQ(Options::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), options),
                kStatusSuccess);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(options.command, Options::kCommandHelp);
      EXPECT_EQ(options.helpCommand, command);
      testing::internal::CaptureStdout();
      Options::PrintUsage(options.helpCommand);
      const std::string usage = testing::internal::GetCapturedStdout();
      const std::string block = "\n    " + std::string(command.begin(), command.end()) + "\n";
      const bool shown = command != u"verify" && command != u"popup" &&
                         command != u"memorydumpworker" && command != u"unprotect";
      if (shown) {
        EXPECT_NE(usage.find(block), std::string::npos) << usage;
        EXPECT_NE(usage.find("Usage: tarnvik-endpoint " +
                             std::string(command.begin(), command.end()) + " [options]"),
                  std::string::npos)
            << usage;
        // That command's block only.
        EXPECT_EQ(usage.find(command == u"version" ? "\n    install\n" : "\n    version\n"),
                  std::string::npos)
            << usage;
      }
      EXPECT_NE(usage.find("\nexit codes:\n"), std::string::npos);
    }
  }
  CommandOptions options;
  std::vector<const char16_t*> argv{u"tarnvik-endpoint", u"--version"};
  EXPECT_EQ(Options::ParseCommandLine(2, argv.data(), options), kStatusSuccess);
  EXPECT_EQ(options.command, Options::kCommandVersion);
}

}  // namespace
