// ShellExecuteW's open with the host's PATH reduced to a directory of the
// test: what starts, with which arguments, and the failures told apart.
#include "winemu/system/console/shell_api.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/program_stub.h"
#include "testing/sandbox_fixture.h"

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
