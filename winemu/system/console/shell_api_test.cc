// ShellExecuteW's open with the host's PATH reduced to a directory of the
// test: what starts, with which arguments, and the failures told apart.
#include "winemu/system/console/shell_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/program_stub.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/event.h"
#include "winemu/base/handles.h"
#include "winemu/processes/launch/process_launch.h"

namespace winemu {
namespace {

class ShellExecuteTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    path_.emplace(root_ + "/bin");
  }
  void TearDown() override {
    path_.reset();
    SandboxFixture::TearDown();
  }
  void Program(const std::string& relative) {
    tktest::WriteArgumentRecorder(root_ + "/" + relative);
  }
  std::vector<std::string> ArgumentsOf(const std::string& relative) {
    return tktest::RecordedArguments(root_ + "/" + relative);
  }

  std::optional<tktest::ScopedPath> path_;
};

TEST_F(ShellExecuteTest, AProgramGetsItsParametersSplitAsWindowsSplitsThem) {
  Program("tool");
  ASSERT_GT(
      ShellExecuteW(nullptr, u"open", u"C:\\tool", u"-a \"two words\" x\\\"y", nullptr, SW_HIDE),
      32);
  EXPECT_EQ(ArgumentsOf("tool"), (std::vector<std::string>{"-a", "two words", "x\"y"}));
  // A bare name is looked for on PATH only.
  Program("bin/finder");
  ASSERT_GT(ShellExecuteW(nullptr, nullptr, u"finder", nullptr, nullptr, SW_HIDE), 32);
  EXPECT_EQ(ArgumentsOf("bin/finder"), std::vector<std::string>{});
}

// With the process kept, the caller learns how the opener ended: a document
// opener that fails hands its exit code back.
TEST_F(ShellExecuteTest, TheKeptProcessTellsHowTheOpenerEnded) {
  std::ofstream(root_ + "/page.html") << "<html></html>";
  {
    std::ofstream script(root_ + "/bin/xdg-open");
    script << "#!/bin/sh\n[ \"$1\" = \"" << root_ << "/page.html\" ] || exit 9\nexit 4\n";
  }
  std::filesystem::permissions(root_ + "/bin/xdg-open", std::filesystem::perms::owner_all);
  SHELLEXECUTEINFOW info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = u"open";
  info.lpFile = u"C:\\page.html";
  ASSERT_TRUE(ShellExecuteExW(&info));
  EXPECT_GT(info.hInstApp, 32);
  ASSERT_NE(info.hProcess, nullptr);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 4u);
  CloseHandle(info.hProcess);
  // A failure hands no process back.
  info = SHELLEXECUTEINFOW();
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = u"C:\\missing.html";
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(info.hInstApp, SE_ERR_FNF);
  EXPECT_EQ(info.hProcess, nullptr);
}

TEST_F(ShellExecuteTest, FailuresAreToldApart) {
  std::ofstream(root_ + "/page.html") << "<html></html>";
  Program("bin/tool");
  const struct {
    const char* name;
    const char16_t* verb;
    const char16_t* file;
    intptr_t result;
    DWORD error;
  } cases[] = {
      {"another verb", u"print", u"C:\\page.html", SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION},
      {"no such document", u"open", u"C:\\missing.html", SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
      {"no such program on PATH", u"open", u"absent.exe", SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
      {"no opener for a document", u"open", u"C:\\page.html", SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(ShellExecuteW(nullptr, c.verb, c.file, nullptr, nullptr, SW_HIDE), c.result);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace
}  // namespace winemu
