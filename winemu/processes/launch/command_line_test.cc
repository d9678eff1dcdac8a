#include "winemu/processes/launch/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "winemu/base/event.h"
#include "winemu/base/wstring.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/security/security.h"
#include "winemu/system/console/shell_api.h"

namespace winemu {
namespace {

std::string Show(const std::vector<WString>& arguments) {
  std::string text;
  for (const WString& argument : arguments) text += "[" + Utf16ToUtf8(argument) + "]";
  return text;
}

// What CommandLineToArgvW gives for a line.
std::vector<WString> ShellSplit(const WString& line) {
  int count = 0;
  char16_t** arguments = CommandLineToArgvW(line.c_str(), &count);
  EXPECT_NE(arguments, nullptr);
  std::vector<WString> out;
  for (int i = 0; i < count; ++i) out.emplace_back(arguments[i]);
  LocalFree(arguments);
  return out;
}

// Argument lists that must come back unchanged through a built line, and
// the line each gives.
TEST(CommandLineTest, TrickyArgumentListsRoundTrip) {
  struct Case {
    std::vector<WString> arguments;
    WString line;
  };
  const Case cases[] = {
      {{u"prog"}, u"prog"},
      {{u"C:\\Program Files\\app.exe", u"a"}, u"\"C:\\Program Files\\app.exe\" a"},
      {{u"", u"x"}, u"\"\" x"},                          // empty program name
      {{u"p", u""}, u"p \"\""},                          // empty argument
      {{u"p", u"", u"", u"z"}, u"p \"\" \"\" z"},        // several empty ones
      {{u"p", u"a b", u"c\td"}, u"p \"a b\" \"c\td\""},  // blanks
      {{u"p", u"line\nbreak", u"v\vtab"}, u"p \"line\nbreak\" \"v\vtab\""},
      {{u"p", u"say \"hi\""}, u"p \"say \\\"hi\\\"\""},  // embedded quotes
      {{u"p", u"\""}, u"p \"\\\"\""},                    // a lone quote
      {{u"p", u"a\\\"b"}, u"p \"a\\\\\\\"b\""},          // backslash before a quote
      {{u"p", u"a\\\\\"b"}, u"p \"a\\\\\\\\\\\"b\""},    // two of them
      {{u"p", u"dir\\"}, u"p dir\\"},                    // trailing backslash, unquoted
      {{u"p", u"my dir\\"}, u"p \"my dir\\\\\""},        // doubled before the closing quote
      {{u"p", u"x\\\\y"}, u"p x\\\\y"},                  // inner backslashes stay single
      {{u"p", u"\\\\server\\share\\"}, u"p \\\\server\\share\\"},
      {{u"p", u"\\\\server\\sh are\\\\"}, u"p \"\\\\server\\sh are\\\\\\\\\""},
      {{u"p", u"\u00e9t\u00e9 \u2603"}, u"p \"\u00e9t\u00e9 \u2603\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.arguments));
    const WString line = BuildCommandLine(c.arguments);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(SplitCommandLine(line), c.arguments);
    // The shell's splitting is the same one.
    EXPECT_EQ(ShellSplit(line), c.arguments);
  }
}

// Lines the builder never writes, split as the system splits them.
TEST(CommandLineTest, SplitsLinesAsTheSystemDoes) {
  struct Case {
    WString line;
    std::vector<WString> arguments;
  };
  const Case cases[] = {
      {u"", {u""}},
      {u" a", {u"", u"a"}},                           // a leading blank: empty program
      {u"\"C:\\a b\"x y", {u"C:\\a b", u"x", u"y"}},  // the program ends at its quote
      {u"C:\\a\"b c\"d", {u"C:\\a\"b", u"cd"}},       // no quoting inside a bare program
      {u"\"C:\\dir\\\" x", {u"C:\\dir\\", u"x"}},     // no escapes in the program
      {u"p a\"b c\"d", {u"p", u"ab cd"}},             // quoted parts inside an argument
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},             // two quotes in a quoted part
      {u"p \"unterminated x", {u"p", u"unterminated x"}},
      {u"p \\\\\\\\\"x\"", {u"p", u"\\\\x"}},  // 4 backslashes, quote: 2 and a quote part
      {u"p \\\\\\x", {u"p", u"\\\\\\x"}},      // backslashes before a letter stay
      {u"p\t a \t b  ", {u"p", u"a", u"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.line));
    EXPECT_EQ(SplitCommandLine(c.line), c.arguments) << Show(SplitCommandLine(c.line));
    if (!c.line.empty()) {
      EXPECT_EQ(ShellSplit(c.line), c.arguments);
    }
  }
}

TEST(CommandLineTest, ArgumentsAreQuotedAlwaysOrWhenNeeded) {
  struct Case {
    WString argument;
    WString when_needed;
    WString always;
  };
  const Case cases[] = {
      {u"", u"\"\"", u"\"\""},
      {u"plain", u"plain", u"\"plain\""},
      {u"a b", u"\"a b\"", u"\"a b\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\"", u"\"a\\\\\\\"b\""},
      {u"dir\\", u"dir\\", u"\"dir\\\\\""},
      {u"x\\\\y", u"x\\\\y", u"\"x\\\\y\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.argument));
    EXPECT_EQ(QuoteCommandLineArgument(c.argument), c.when_needed);
    EXPECT_EQ(QuoteCommandLineArgument(c.argument, ArgumentQuoting::kAlways), c.always);
    EXPECT_EQ(SplitCommandLineArguments(c.always), std::vector<WString>{c.argument});
  }
}

TEST(CommandLineTest, LinuxArgumentVectorsTakeDrivePaths) {
  const WString line = BuildWindowsCommandLine({"/bin/sh", "-c", "echo \"a b\"", ""});
  EXPECT_EQ(line, u"Z:\\bin\\sh -c \"echo \\\"a b\\\"\" \"\"");
  EXPECT_EQ(SplitCommandLine(line),
            (std::vector<WString>{u"Z:\\bin\\sh", u"-c", u"echo \"a b\"", u""}));
}

// A live process's line is its argument vector as run: the program keeps the
// name it was run by (no drive path), and every argument splits back.
TEST(CommandLineTest, ArgumentVectorsAsRunKeepTheProgramName) {
  const std::vector<std::string> argv = {"/usr/bin/env", "-i", "a b", "", "q\"uote"};
  const WString line = BuildCommandLineAsRun(argv);
  EXPECT_EQ(line.substr(0, 13), u"/usr/bin/env ");
  EXPECT_EQ(SplitCommandLine(line),
            (std::vector<WString>{u"/usr/bin/env", u"-i", u"a b", u"", u"q\"uote"}));
  EXPECT_EQ(BuildCommandLineAsRun({"./my tool"}), u"\"./my tool\"");
  EXPECT_EQ(BuildCommandLineAsRun({}), u"");
}

// The launcher takes its program from the line as CommandLineToArgvW does:
// a quoted program name ends at its closing quote, even with no blank after
// it, and what follows is the next argument.
TEST(CommandLineTest, TheLauncherReadsTheProgramAsTheShellSplits) {
  WString line = u"\"Z:\\bin\\sh\"-c \"exit 7\"";
  ASSERT_EQ(ShellSplit(line), (std::vector<WString>{u"Z:\\bin\\sh", u"-c", u"exit 7"}));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, false, 0, nullptr, nullptr,
                             &startup, &child))
      << GetLastError();
  ASSERT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(child.hProcess, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
}

}  // namespace
}  // namespace winemu
