// The working directory of a process event, read from real child processes
// in directories of a sandbox, against what the process's parameters say
// (the emulated parameter block the platform reader goes through).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/sources/process/session_details.h"
#include "platform/system/os_utils.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/launch/process_environment_block.h"
#include "winemu/processes/process_machine.h"
#include "winemu/processes/processes.h"

namespace {

namespace fs = std::filesystem;

class WorkingDirectoryTest : public tktest::SandboxFixture {
 protected:
  // A child waiting in C:\<directory>.
  std::unique_ptr<tktest::ChildProcess> StartChild(const std::string& directory) {
    fs::create_directories(root_ + "/" + directory);
    return std::make_unique<tktest::ChildProcess>(std::vector<std::string>{"/bin/sh"},
                                                  root_ + "/" + directory);
  }
};

TEST_F(WorkingDirectoryTest, TheDirectoryIsTheOneTheParametersHold) {
  const struct {
    const char* what;
    std::string directory;
    const char16_t* expected;  // null: too long, nothing read
  } cases[] = {
      {"a plain directory", "work", u"C:\\work\\"},
      {"spaces and depth", "a b/c d", u"C:\\a b\\c d\\"},
      {"the volume's root", "", u"C:\\"},
      {"130 characters, 260 bytes", std::string(126, 'x'), nullptr},
      {"132 characters", std::string(128, 'y'), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto child = StartChild(c.directory);
    WString parameters;
    const NimboStatus expected_status =
        OsUtils::GetProcessCurrentDirectory(child->pid(), parameters);
    WString directory;
    winemu::ScopedHandle opened;
    EXPECT_EQ(EventsUtils::ReadWorkingDirectory(child->pid(), directory, opened), expected_status);
    EXPECT_TRUE(opened) << "the handle is left for the caller";
    if (expected_status == kStatusSuccess) {
      EXPECT_EQ(directory, parameters);
    }
    if (c.expected != nullptr) {
      EXPECT_EQ(directory, c.expected);
    }
    // A held exec's read by pid gives the text the parameters give.
    WString held = u"kept";
    EXPECT_EQ(EventsUtils::ReadHeldWorkingDirectory(child->pid(), held), expected_status);
    EXPECT_EQ(held, expected_status == kStatusSuccess ? directory : WString(u"kept"));
  }
  // The two long cases: the limit lies between them.
  auto fits = StartChild(std::string(126, 'x'));
  auto too_long = StartChild(std::string(128, 'y'));
  WString out;
  winemu::ScopedHandle first, second;
  EXPECT_EQ(EventsUtils::ReadWorkingDirectory(fits->pid(), out, first), kStatusSuccess);
  EXPECT_EQ(out.size(), 130u);
  EXPECT_EQ(EventsUtils::ReadWorkingDirectory(too_long->pid(), out, second), kStatusTooBig);
}

TEST_F(WorkingDirectoryTest, ProcessesWithoutReadableParametersGiveNone) {
  auto child = StartChild("machines");
  const uint32_t pid = child->pid();
  const struct {
    const char* what;
    uint16_t machine;
    NimboStatus status;
  } cases[] = {
      {"an x86 program", winemu::IMAGE_FILE_MACHINE_I386, kStatusSuccess},
      {"a 32-bit ARM program", winemu::IMAGE_FILE_MACHINE_ARMNT,
       kStatusFailureInAnExternalSoftwareComponent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    winemu::SetProcessMachineForTesting(pid, c.machine);
    WString parameters = u"kept", directory = u"kept";
    winemu::ScopedHandle opened;
    EXPECT_EQ(OsUtils::GetProcessCurrentDirectory(pid, parameters), c.status);
    EXPECT_EQ(EventsUtils::ReadWorkingDirectory(pid, directory, opened), c.status);
    EXPECT_EQ(directory, parameters);
  }
  winemu::SetProcessMachineForTesting(pid, std::nullopt);

  winemu::SetProtectedProcessForTesting(pid, true);
  WString out = u"kept";
  winemu::ScopedHandle refused;
  EXPECT_EQ(EventsUtils::ReadWorkingDirectory(pid, out, refused),
            kStatusFailureInAnExternalSoftwareComponent);
  winemu::SetProtectedProcessForTesting(pid, false);

  // A test hook may move the text: only a read through a handle gives it.
  winemu::SetProcessImageHookForTesting([](uint64_t, uint64_t, winemu::ProcessImageFacts& facts) {
    facts.current_directory = u"C:\\moved\\";
  });
  EXPECT_EQ(EventsUtils::ReadHeldWorkingDirectory(pid, out), kStatusNotSupported);
  winemu::SetProcessImageHookForTesting(nullptr);

  child->Stop();  // ended and reaped: nothing to open
  winemu::ScopedHandle gone;
  EXPECT_EQ(EventsUtils::ReadWorkingDirectory(pid, out, gone), kStatusRequestedProcessWasNotFound)
      << "a process that has gone is told from one that refuses";
  EXPECT_EQ(EventsUtils::ReadHeldWorkingDirectory(pid, out), kStatusRequestedProcessWasNotFound);
  EXPECT_EQ(out, u"kept");
  EXPECT_FALSE(gone);
}

}  // namespace
