#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "core/logging/logging.h"
#include "platform/system/os_utils.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/file_api.h"
#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/handles/system_handles.h"
#include "winemu/processes/processes.h"
#include "winemu/security/tokens.h"

namespace {

namespace fs = std::filesystem;

class RemoteProcessTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    winemu::SetProcessImageHookForTesting(nullptr);
    winemu::SetTokenAttributesForTesting(std::nullopt);
    tktest::SandboxFixture::TearDown();
  }

  // A child waiting in C:\<directory>.
  std::unique_ptr<tktest::ChildProcess> StartChild(const std::string& directory,
                                                   std::vector<std::string> argv = {"/bin/sh"}) {
    fs::create_directories(root_ + "/" + directory);
    return std::make_unique<tktest::ChildProcess>(argv, root_ + "/" + directory);
  }

  static winemu::HANDLE Open(uint32_t pid, winemu::ACCESS_MASK access) {
    return winemu::OpenProcess(access, false, pid);
  }
};

constexpr winemu::ACCESS_MASK kReadAccess =
    winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ;

TEST_F(RemoteProcessTest, CommandLineAndDirectoryOfAChild) {
  auto child = StartChild("work dir", {"/bin/sh", "first arg", "quote\"d", "tail\\"});
  WString command_line;
  ASSERT_EQ(OsUtils::GetProcessCommandLine(child->pid(), command_line), kStatusSuccess);
  EXPECT_EQ(command_line, winemu::BuildWindowsCommandLine(child->args()));
  // The line splits back into the child's own arguments.
  std::vector<WString> args;
  ASSERT_EQ(OsUtils::SplitCommandLine(command_line, args), kStatusSuccess);
  ASSERT_EQ(args.size(), child->args().size());
  EXPECT_EQ(args[0], u"Z:\\bin\\sh");
  for (size_t i = 1; i < args.size(); ++i) {
    EXPECT_EQ(winemu::Utf16ToUtf8(args[i]), child->args()[i]);
  }
  WString directory;
  ASSERT_EQ(OsUtils::GetProcessCurrentDirectory(child->pid(), directory), kStatusSuccess);
  EXPECT_EQ(directory, u"C:\\work dir\\");
}

TEST_F(RemoteProcessTest, OwnProcessIsReadToo) {
  WString command_line;
  ASSERT_EQ(OsUtils::GetProcessCommandLine(winemu::GetCurrentProcessId(), command_line),
            kStatusSuccess);
  EXPECT_FALSE(command_line.empty());
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  WString directory;
  ASSERT_EQ(OsUtils::GetProcessCurrentDirectory(winemu::GetCurrentProcessId(), directory),
            kStatusSuccess);
  EXPECT_EQ(directory, u"C:\\");
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(RemoteProcessTest, OpenFailuresAreTold) {
  WString out = u"kept";
  tktest::LogCapture capture;
  EXPECT_EQ(OsUtils::GetProcessCommandLine(0, out), kStatusRequestedInformationIsNotAvailableInThe);
  EXPECT_EQ(capture.lines().size(), 0u);  // pid 0 is no news
  // A child that has ended (and was reaped) cannot be opened.
  auto child = StartChild("gone");
  const uint32_t pid = child->pid();
  child->Stop();
  EXPECT_EQ(OsUtils::GetProcessCommandLine(pid, out), kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(OsUtils::GetProcessCurrentDirectory(pid, out),
            kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(out, u"kept");
}

TEST_F(RemoteProcessTest, ProtectedProcessIsNotPermitted) {
  auto child = StartChild("protected");
  winemu::SetProtectedProcessForTesting(child->pid(), true);
  WString out;
  EXPECT_EQ(OsUtils::GetProcessCommandLine(child->pid(), out), kStatusNotPermitted);
  EXPECT_EQ(OsUtils::GetProcessCurrentDirectory(child->pid(), out),
            kStatusFailureInAnExternalSoftwareComponent);
  // Limited queries stay allowed: the unique id still reads.
  uint64_t first = 0, second = 0;
  EXPECT_EQ(OsUtils::GetProcessUniqueIdByPid(child->pid(), first, second), kStatusSuccess);
  winemu::SetProtectedProcessForTesting(child->pid(), false);
}

TEST_F(RemoteProcessTest, StoredCommandLineLengths) {
  auto child = StartChild("lengths");
  const WString full = winemu::BuildWindowsCommandLine(child->args());
  struct Case {
    int adjust;
    bool empty_line;
    WString expected;
  };
  // An odd length is lowered to even before the read; the read takes one
  // character more (the terminator, dropped when it is zero), so no
  // character of the text is lost either way.
  const Case cases[] = {
      {0, false, full},
      {-1, false, full},
      {+1, false, full},
      {0, true, WString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adjust);
    winemu::SetProcessImageHookForTesting(
        [&](uint64_t, uint64_t, winemu::ProcessImageFacts& facts) {
          facts.command_line_length_adjust = c.adjust;
          if (c.empty_line) facts.command_line.clear();
        });
    WString out = u"old";
    winemu::HANDLE process = Open(child->pid(), kReadAccess);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(OsUtils::ReadProcessCommandLine(process, out), kStatusSuccess);
    EXPECT_EQ(out, c.expected);
    winemu::CloseHandle(process);
  }
}

TEST_F(RemoteProcessTest, ParametersThatKeepMovingFailAfterThreeAttempts) {
  auto child = StartChild("moving");
  struct Case {
    int moves;  // how many consistency re-reads see a moved block
    NimboStatus expected;
  };
  const Case cases[] = {
      {1, kStatusSuccess}, {2, kStatusSuccess}, {3, kStatusThreadingErrorEncountered}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moves);
    std::atomic<int> moved{0};
    // The process moves its parameters just while they are being read: the
    // re-read of the block's address finds another one.
    winemu::SetProcessImageHookForTesting(
        [&](uint64_t, uint64_t address, winemu::ProcessImageFacts& facts) {
          if (address == winemu::kPeb64Address + 0x20 && moved < c.moves) {
            ++moved;
            facts.parameters64_address = winemu::kParameters64Address + 0x8000;
          }
        });
    for (int reader = 0; reader < 2; ++reader) {
      moved = 0;
      WString out;
      winemu::HANDLE process = Open(child->pid(), kReadAccess);
      ASSERT_NE(process, nullptr);
      const NimboStatus status = reader == 0 ? OsUtils::ReadProcessCommandLine(process, out)
                                             : OsUtils::ReadProcessCurrentDirectory(process, out);
      EXPECT_EQ(status, c.expected);
      // What was read before the check stays in out.
      EXPECT_FALSE(out.empty());
      winemu::CloseHandle(process);
    }
  }
}

TEST_F(RemoteProcessTest, CurrentDirectoryLimitIsInBytes) {
  // "C:\" + name + "\" of exactly 130 characters is 260 bytes: read. One
  // character more is refused.
  const std::string exact(126, 'd');
  const std::string over(127, 'e');
  auto at_limit = StartChild(exact);
  auto past_limit = StartChild(over);
  WString out;
  ASSERT_EQ(OsUtils::GetProcessCurrentDirectory(at_limit->pid(), out), kStatusSuccess);
  EXPECT_EQ(out.size(), 130u);
  EXPECT_EQ(out, u"C:\\" + winemu::Utf8ToUtf16(exact) + u"\\");
  EXPECT_EQ(OsUtils::GetProcessCurrentDirectory(past_limit->pid(), out), kStatusTooBig);
}

TEST_F(RemoteProcessTest, Wow64ProcessesAreReadThroughThe32BitLayout) {
  auto child = StartChild("wow");
  std::atomic<int> peb32_reads{0};
  winemu::SetProcessImageHookForTesting(
      [&](uint64_t, uint64_t address, winemu::ProcessImageFacts&) {
        if (address == winemu::kPeb32Address) ++peb32_reads;
      });
  winemu::SetProcessMachineForTesting(child->pid(), winemu::IMAGE_FILE_MACHINE_I386);
  WString out;
  EXPECT_EQ(OsUtils::GetProcessCurrentDirectory(child->pid(), out), kStatusSuccess);
  EXPECT_EQ(out, u"C:\\wow\\");
  EXPECT_GT(peb32_reads.load(), 0);
  // Another emulated machine is not read.
  winemu::SetProcessMachineForTesting(child->pid(), winemu::IMAGE_FILE_MACHINE_ARMNT);
  EXPECT_EQ(OsUtils::GetProcessCurrentDirectory(child->pid(), out),
            kStatusFailureInAnExternalSoftwareComponent);
  winemu::SetProcessMachineForTesting(child->pid(), std::nullopt);
  // A native process has no 32-bit block for the WOW64 reader.
  winemu::HANDLE process = Open(child->pid(), kReadAccess);
  EXPECT_EQ(OsUtils::ReadProcessCurrentDirectoryWow64(process, out),
            kStatusFailureInAnExternalSoftwareComponent);
  winemu::CloseHandle(process);
}

// The native and the 32-bit environment block are read by one reader over
// the pointer width: every case gives the same answer through both.
TEST_F(RemoteProcessTest, CurrentDirectoryReadsAlikeThroughBothPointerWidths) {
  auto child = StartChild("widths");
  struct Width {
    const char* name;
    bool wow64;
    NimboStatus (*read)(winemu::HANDLE, WString&);
    uint64_t parameters_pointer;  // the block's field that points to the parameters
    uint64_t text_pointer;        // the parameters' field that points to the directory
  };
  const Width widths[] = {
      {"native", false, &OsUtils::ReadProcessCurrentDirectory, winemu::kPeb64Address + 0x20,
       winemu::kParameters64Address + 0x40},
      {"wow64", true, &OsUtils::ReadProcessCurrentDirectoryWow64, winemu::kPeb32Address + 0x10,
       winemu::kParameters32Address + 0x28},
  };
  enum class Change { kNone, kNoParameters, kLongDirectory, kParametersMove, kTextMoves };
  struct Case {
    const char* name;
    Change change;
    int moves;  // how many consistency re-reads see a moved pointer
    NimboStatus expected;
    WString directory;  // when read
  };
  const WString long_directory = u"C:\\" + WString(127, u'e') + u"\\";  // 262 bytes
  const Case cases[] = {
      {"as it is", Change::kNone, 0, kStatusSuccess, u"C:\\widths\\"},
      {"no parameters", Change::kNoParameters, 0, kStatusUnexpectedFailure, u""},
      {"over 260 bytes", Change::kLongDirectory, 0, kStatusTooBig, u""},
      {"parameters move once", Change::kParametersMove, 1, kStatusSuccess, u"C:\\widths\\"},
      {"parameters keep moving", Change::kParametersMove, 3, kStatusThreadingErrorEncountered,
       u"C:\\widths\\"},
      {"text moves twice", Change::kTextMoves, 2, kStatusSuccess, u"C:\\widths\\"},
      {"text keeps moving", Change::kTextMoves, 3, kStatusThreadingErrorEncountered,
       u"C:\\widths\\"},
  };
  for (const Width& width : widths) {
    if (width.wow64) {
      winemu::SetProcessMachineForTesting(child->pid(), winemu::IMAGE_FILE_MACHINE_I386);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(width.name) + ": " + c.name);
      std::atomic<int> moved{0};
      winemu::SetProcessImageHookForTesting(
          [&](uint64_t, uint64_t address, winemu::ProcessImageFacts& facts) {
            uint64_t& parameters =
                width.wow64 ? facts.parameters32_address : facts.parameters64_address;
            uint64_t& text =
                width.wow64 ? facts.current_directory32_address : facts.current_directory64_address;
            switch (c.change) {
              case Change::kNone:
                break;
              case Change::kNoParameters:
                parameters = 0;
                break;
              case Change::kLongDirectory:
                facts.current_directory = long_directory;
                break;
              case Change::kParametersMove:
                if (address == width.parameters_pointer && moved < c.moves) {
                  ++moved;
                  parameters += 0x8000;
                }
                break;
              case Change::kTextMoves:
                if (address == width.text_pointer && moved < c.moves) {
                  ++moved;
                  text += 0x8000;
                }
                break;
            }
          });
      winemu::HANDLE process = Open(child->pid(), kReadAccess);
      ASSERT_NE(process, nullptr);
      WString out;
      EXPECT_EQ(width.read(process, out), c.expected);
      EXPECT_EQ(out, c.directory);
      winemu::CloseHandle(process);
    }
  }
  winemu::SetProcessMachineForTesting(child->pid(), std::nullopt);
}

TEST_F(RemoteProcessTest, ProcessUniqueIdsDifferBetweenProcesses) {
  auto one = StartChild("one");
  auto two = StartChild("two");
  uint64_t one_a = 0, one_b = 0, two_a = 0, two_b = 0;
  ASSERT_EQ(OsUtils::GetProcessUniqueIdByPid(one->pid(), one_a, one_b), kStatusSuccess);
  ASSERT_EQ(OsUtils::GetProcessUniqueIdByPid(two->pid(), two_a, two_b), kStatusSuccess);
  EXPECT_EQ(one_b, one->pid());
  EXPECT_EQ(two_b, two->pid());
  EXPECT_NE(std::make_pair(one_a, one_b), std::make_pair(two_a, two_b));
  // The same process gives the same id every time.
  uint64_t again_a = 0, again_b = 0;
  ASSERT_EQ(OsUtils::GetProcessUniqueIdByPid(one->pid(), again_a, again_b), kStatusSuccess);
  EXPECT_EQ(std::make_pair(again_a, again_b), std::make_pair(one_a, one_b));
  // An ended process has none.
  const uint32_t pid = two->pid();
  two->Stop();
  EXPECT_EQ(OsUtils::GetProcessUniqueIdByPid(pid, two_a, two_b),
            kStatusFailureInAnExternalSoftwareComponent);
}

TEST_F(RemoteProcessTest, TokenAttributeBlocks) {
  winemu::HANDLE token = nullptr;
  ASSERT_TRUE(winemu::OpenProcessToken(winemu::GetCurrentProcess(), winemu::TOKEN_QUERY, &token));
  std::vector<WString> names = {u"existing"};
  EXPECT_EQ(OsUtils::GetTokenSecurityAttributeNames(token, names), kStatusSuccess);
  EXPECT_EQ(names, (std::vector<WString>{u"existing", u"TSA://ProcUnique"}));
  winemu::CloseHandle(token);

  struct Case {
    winemu::TokenAttributesOverride attributes;
    NimboStatus unique_id;
    std::vector<WString> names;
  };
  winemu::TokenAttributesOverride without;
  without.omit_proc_unique = true;
  without.extra = {{u"TSA://Other", {1, 2}}, {u"tsa://procunique", {3, 4}}};
  winemu::TokenAttributesOverride version_two;
  version_two.version = 2;
  winemu::TokenAttributesOverride short_values;
  short_values.omit_proc_unique = true;
  short_values.extra = {{u"TSA://ProcUnique", {7}}};
  const Case cases[] = {
      // The name compares case-sensitively.
      {without, kStatusNotFound, {u"TSA://Other", u"tsa://procunique"}},
      {version_two, kStatusNotSupported, {}},
      // A record with fewer than the two values read does not qualify.
      {short_values, kStatusNotFound, {u"TSA://ProcUnique"}},
  };
  for (const Case& c : cases) {
    winemu::SetTokenAttributesForTesting(c.attributes);
    ASSERT_TRUE(winemu::OpenProcessToken(winemu::GetCurrentProcess(), winemu::TOKEN_QUERY, &token));
    uint64_t first = 11, second = 22;
    EXPECT_EQ(OsUtils::GetProcessUniqueId(token, first, second), c.unique_id);
    EXPECT_EQ(first, 11u);
    std::vector<WString> read;
    EXPECT_EQ(OsUtils::GetTokenSecurityAttributeNames(token, read),
              c.unique_id == kStatusNotSupported ? kStatusNotSupported : kStatusSuccess);
    EXPECT_EQ(read, c.names);
    winemu::CloseHandle(token);
  }
}

TEST_F(RemoteProcessTest, TokenWithoutQueryRightFails) {
  winemu::HANDLE token = nullptr;
  ASSERT_TRUE(winemu::OpenProcessToken(winemu::GetCurrentProcess(), winemu::TOKEN_ADJUST_PRIVILEGES,
                                       &token));
  winemu::TOKEN_SECURITY_ATTRIBUTES_INFORMATION* block = nullptr;
  EXPECT_EQ(OsUtils::GetTokenSecurityAttributes(token, block),
            kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(block, nullptr);
  winemu::CloseHandle(token);
}

TEST_F(RemoteProcessTest, ReplaceStandardHandlesOfAChild) {
  auto child = StartChild("launch");
  winemu::HANDLE process =
      Open(child->pid(), winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ |
                             winemu::PROCESS_VM_WRITE | winemu::PROCESS_VM_OPERATION |
                             winemu::PROCESS_DUP_HANDLE);
  ASSERT_NE(process, nullptr);
  winemu::HANDLE file = winemu::CreateFileW(u"C:\\launch\\out.log", winemu::GENERIC_WRITE, 0,
                                            nullptr, winemu::CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, winemu::INVALID_HANDLE_VALUE);

  auto std_handles = [&]() {
    uint64_t values[3] = {};
    size_t read = 0;
    EXPECT_TRUE(winemu::ReadProcessMemory(process, winemu::kParameters64Address + 0x20, values,
                                          sizeof(values), &read));
    return std::vector<uint64_t>(values, values + 3);
  };
  const std::vector<uint64_t> before = std_handles();
  EXPECT_EQ(before[1], winemu::DescriptorHandleValue(1));

  // A selector that is no standard handle changes nothing.
  EXPECT_EQ(OsUtils::ReplaceStdHandle(process, -13, file), kStatusInvalidParameter);
  EXPECT_EQ(std_handles(), before);

  for (int which : {OsUtils::kStdInput, OsUtils::kStdOutput, OsUtils::kStdError}) {
    ASSERT_EQ(OsUtils::ReplaceStdHandle(process, which, file), kStatusSuccess);
  }
  const std::vector<uint64_t> after = std_handles();
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(after[i], winemu::kForeignHandleBase);
    EXPECT_NE(after[i], before[i]);
  }
  // The child now holds three handles of the file; the caller keeps its own.
  const auto foreign = winemu::ForeignHandlesOf(child->pid());
  ASSERT_EQ(foreign.size(), 3u);
  EXPECT_EQ(winemu::Utf16ToUtf8(winemu::HandleObjectTypeName(*foreign[0].object)), "File");
  winemu::DWORD written = 0;
  EXPECT_TRUE(winemu::WriteFile(file, "x", 1, &written, nullptr));
  winemu::CloseHandle(file);
  winemu::CloseHandle(process);
}

TEST_F(RemoteProcessTest, ReplaceNeedsWritableParameters) {
  auto child = StartChild("readonly");
  // Without write rights the duplicate cannot be announced to the child,
  // and it must not stay behind in the child either.
  winemu::HANDLE process =
      Open(child->pid(), winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ |
                             winemu::PROCESS_DUP_HANDLE);
  winemu::HANDLE file = winemu::CreateFileW(u"C:\\readonly\\f", winemu::GENERIC_WRITE, 0, nullptr,
                                            winemu::CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(OsUtils::ReplaceStdHandle(process, OsUtils::kStdOutput, file),
            kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_TRUE(winemu::ForeignHandlesOf(child->pid()).empty());
  winemu::CloseHandle(file);
  winemu::CloseHandle(process);
}

}  // namespace
