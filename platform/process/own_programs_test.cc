#include "platform/process/own_programs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process/process_test_util.h"
#include "testing/sandbox_fixture.h"

namespace {

class OwnProgramsTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    OwnPrograms::ResetForTesting();
  }
  void TearDown() override {
    OwnPrograms::ResetForTesting();
    tktest::SandboxFixture::TearDown();
  }
};

// The driver host's injection tools are the agent's own where they lie
// beside the host it runs (here a child's program stands for the host);
// the same names anywhere else, or other programs beside it, are not.
TEST_F(OwnProgramsTest, TheDriverHostsInjectionToolsBesideItAreTheAgentsOwn) {
  tktest::SleepingChild host;
  ASSERT_TRUE(OwnPrograms::AddDriverHost(host.pid()));
  const WString image = tktest::SleepImagePath();
  const WString folder = image.substr(0, image.find_last_of(u'\\') + 1);
  struct Case {
    WString path;
    bool own;
  };
  const std::vector<Case> cases = {
      {image, true},
      {folder + u"tarnvik-inject-thread", true},
      {folder + u"TARNVIK-INJECT-PROCESS", true},
      {folder + u"tarnvik-inject-mbr-write", true},
      {folder + u"tarnvik-reg", false},
      {folder + u"tarnvik-inject-thread-copy", false},
      {u"Z:\\tmp\\elsewhere\\tarnvik-inject-thread", false},
      {u"C:" + folder.substr(2) + u"tarnvik-inject-thread", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    EXPECT_EQ(OwnPrograms::Contains(c.path), c.own);
  }
}

}  // namespace
