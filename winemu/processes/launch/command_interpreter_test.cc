// The interpreter stand-in: which command lines it takes and the text it
// hands to the shell.
#include "winemu/processes/launch/command_interpreter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace {

// Covers both letter cases of the switch, extra blanks before the text, inner quotes that must
// survive, and lines refused for another switch, a missing blank or no switch.
TEST(CommandInterpreterTest, TakesTheTextAfterTheSwitchWithTheOuterQuoteRule) {
  struct Case {
    const char16_t* line;
    bool taken;
    const char* text;
  };
  const Case cases[] = {
      {u"\"C:\\Windows\\System32\\cmd.exe\" /c echo hi", true, "echo hi"},
      {u"C:\\Windows\\System32\\cmd.exe /C   echo \"a b\"", true, "echo \"a b\""},
      {u"cmd.exe /c \"echo \"a\" b\"", true, "echo \"a\" b"},
      {u"cmd.exe /c \"unterminated", true, "unterminated"},
      {u"cmd.exe /c ", true, ""},
      {u"cmd.exe /k echo", false, ""},
      {u"cmd.exe /cecho", false, ""},
      {u"cmd.exe", false, ""},
  };
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(winemu::InterpreterCommandText(c.line, &text), c.taken);
    // The text is compared for accepted lines alone, as a refused line promises nothing about it.
    if (c.taken) {
      EXPECT_EQ(text, c.text);
    }
  }
}

// The first half matches an upper-case image name under a directory; the second gives a longer
// file name the same command line and expects program and argv untouched.
TEST(CommandInterpreterTest, OnlyTheInterpreterImageRunsThroughTheShell) {
  std::string program = "/sandbox/Windows/System32/CMD.EXE";
  std::vector<std::string> argv = {"x"};
  ASSERT_TRUE(winemu::ApplyInterpreterStandIn(u"cmd.exe /c exit 3", &program, &argv));
  EXPECT_EQ(program, "/bin/sh");
  EXPECT_EQ(argv, (std::vector<std::string>{"/bin/sh", "-c", "exit 3"}));

  program = "/usr/bin/cmd.exe.real";
  argv = {"x"};
  EXPECT_FALSE(winemu::ApplyInterpreterStandIn(u"cmd.exe /c exit 3", &program, &argv));
  EXPECT_EQ(program, "/usr/bin/cmd.exe.real");
  EXPECT_EQ(argv, std::vector<std::string>{"x"});
}

// A script of the working directory runs as the interpreter runs a batch
// file there; anything else stays a command for the shell.
TEST(CommandInterpreterTest, AScriptOfTheWorkingDirectoryRunsAsAScript) {
  // A writable array, because mkdtemp replaces the X characters in place with the name it made.
  char pattern[] = "/tmp/tk-interpreter-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string directory = pattern;
  std::filesystem::create_directories(directory + "/sub");
  std::ofstream(directory + "/job.bat") << "echo hi";
  std::ofstream(directory + "/sub/run.sh") << "echo hi";
  struct Case {
    const char16_t* line;
    const char* text;
  };
  // In the first line the outer-quote rule leaves `"job.bat" a b`, whose quoted word is then found
  // on disk. The unchanged texts each miss one condition: no such file, a ".." step, a directory
  // instead of a regular file, and a first word that names no file.
  const Case cases[] = {
      {u"cmd.exe /c \"\"job.bat\" a b\"", "/bin/sh \"./job.bat\" a b"},
      {u"cmd.exe /c job.bat a", "/bin/sh ./job.bat a"},
      {u"cmd.exe /c \"\"sub\\run.sh\"\"", "/bin/sh \"./sub/run.sh\""},
      {u"cmd.exe /c \"\"missing.bat\" a\"", "\"missing.bat\" a"},
      {u"cmd.exe /c \"\"../job.bat\"\"", "\"../job.bat\""},
      {u"cmd.exe /c sub", "sub"},
      {u"cmd.exe /c echo job.bat", "echo job.bat"},
  };
  for (const Case& c : cases) {
    // Set anew for each case, since a successful call turns it into "/bin/sh", which would not be
    // recognized as the interpreter next time.
    std::string program = "/x/cmd.exe";
    std::vector<std::string> argv;
    ASSERT_TRUE(winemu::ApplyInterpreterStandIn(c.line, &program, &argv, directory));
    // An assertion that stops the test, because the next line indexes the third word.
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[2], c.text);
  }
  std::filesystem::remove_all(directory);
}

}  // namespace
