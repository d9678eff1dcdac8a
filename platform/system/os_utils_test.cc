#include "platform/system/os_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "platform/system/platform_network.h"
#include "winemu/base/api_faults.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/modules/modules.h"
#include "winemu/processes/processes.h"
#include "winemu/security/tokens.h"
#include "winemu/system/info/computer_name.h"

namespace {

// Whether the process token has a privilege enabled now.
bool PrivilegeEnabled(const char16_t* name) {
  winemu::HANDLE token = nullptr;
  EXPECT_TRUE(winemu::OpenProcessToken(winemu::GetCurrentProcess(), winemu::TOKEN_QUERY, &token));
  winemu::LUID luid{};
  EXPECT_TRUE(winemu::LookupPrivilegeValueW(nullptr, name, &luid));
  winemu::DWORD size = 0;
  winemu::GetTokenInformation(token, winemu::TokenPrivileges, nullptr, 0, &size);
  std::vector<uint8_t> buffer(size);
  EXPECT_TRUE(
      winemu::GetTokenInformation(token, winemu::TokenPrivileges, buffer.data(), size, &size));
  winemu::CloseHandle(token);
  const auto* privileges = reinterpret_cast<const winemu::TOKEN_PRIVILEGES*>(buffer.data());
  for (winemu::DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    if (privileges->Privileges[i].Luid.LowPart == luid.LowPart) {
      return (privileges->Privileges[i].Attributes & winemu::SE_PRIVILEGE_ENABLED) != 0;
    }
  }
  return false;
}

class PrivilegeTest : public ::testing::Test {
 protected:
  void SetUp() override { OsUtils::TEST_ResetPrivilegeFlags(); }
  void TearDown() override {
    winemu::SetProcessAdministratorForTesting(std::nullopt);
    OsUtils::TEST_ResetPrivilegeFlags();
  }
};

TEST_F(PrivilegeTest, EnablingFollowsWhatTheTokenHolds) {
  struct Case {
    bool administrator;
    const char16_t* privilege;
    NimboStatus expected;
  };
  const Case cases[] = {
      {true, u"SeDebugPrivilege", kStatusSuccess},
      {true, u"SeBackupPrivilege", kStatusSuccess},
      {true, u"setakeownershipprivilege", kStatusSuccess},  // names ignore case
      {false, u"SeDebugPrivilege", kStatusNotPermitted},
      {false, u"SeSecurityPrivilege", kStatusNotPermitted},
      {false, u"SeChangeNotifyPrivilege", kStatusSuccess},  // every user holds it
      {true, u"SeNoSuchPrivilege", kStatusFailureInAnExternalSoftwareComponent},
      {false, u"", kStatusFailureInAnExternalSoftwareComponent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.privilege) + (c.administrator ? " admin" : " user"));
    winemu::SetProcessAdministratorForTesting(c.administrator);
    EXPECT_EQ(OsUtils::EnablePrivilege(c.privilege), c.expected);
    if (c.expected == kStatusSuccess) {
      EXPECT_TRUE(PrivilegeEnabled(c.privilege));
    }
  }
}

TEST_F(PrivilegeTest, NotHeldRecordsTheSystemErrorAndTraces) {
  winemu::SetProcessAdministratorForTesting(false);
  tktest::LogCapture capture;
  EXPECT_EQ(OsUtils::EnablePrivilege(u"SeDebugPrivilege"), kStatusNotPermitted);
  EXPECT_EQ(Logging::GetThreadSystemStatus(), winemu::ERROR_NOT_ALL_ASSIGNED);
  EXPECT_EQ(capture.Count(kLogTrace,
                          "Function returned error status (Not permitted) because of "
                          "system status (1300/"),
            1u);
}

TEST_F(PrivilegeTest, WrapperRemembersOnlySuccess) {
  winemu::SetProcessAdministratorForTesting(false);
  EXPECT_EQ(OsUtils::EnableDebugPrivilege(), kStatusNotPermitted);
  // The failure left the flag clear, so the next call tries again and now
  // succeeds for an administrator.
  winemu::SetProcessAdministratorForTesting(true);
  EXPECT_EQ(OsUtils::EnableDebugPrivilege(), kStatusSuccess);
  EXPECT_TRUE(PrivilegeEnabled(u"SeDebugPrivilege"));
  // Once set, the flag answers without asking the token.
  winemu::SetProcessAdministratorForTesting(false);
  EXPECT_EQ(OsUtils::EnableDebugPrivilege(), kStatusSuccess);
  EXPECT_EQ(OsUtils::EnableSecurityPrivilege(), kStatusNotPermitted);
}

TEST_F(PrivilegeTest, EveryWrapperEnablesItsPrivilege) {
  winemu::SetProcessAdministratorForTesting(true);
  struct Wrapper {
    NimboStatus (*enable)();
    const char16_t* privilege;
  };
  const Wrapper wrappers[] = {
      {&OsUtils::EnableDebugPrivilege, u"SeDebugPrivilege"},
      {&OsUtils::EnableSecurityPrivilege, u"SeSecurityPrivilege"},
      {&OsUtils::EnableManageVolumePrivilege, u"SeManageVolumePrivilege"},
      {&OsUtils::EnableBackupPrivilege, u"SeBackupPrivilege"},
      {&OsUtils::EnableRestorePrivilege, u"SeRestorePrivilege"},
      {&OsUtils::EnableTakeOwnershipPrivilege, u"SeTakeOwnershipPrivilege"},
  };
  for (const Wrapper& w : wrappers) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(w.privilege));
    EXPECT_FALSE(PrivilegeEnabled(w.privilege));
    EXPECT_EQ(w.enable(), kStatusSuccess);
    EXPECT_TRUE(PrivilegeEnabled(w.privilege));
  }
}

struct AccessCase {
  uint32_t mask;
  bool short_names;
  std::vector<std::string> names;
  uint32_t unnamed;
};

TEST(AccessNamesTest, ProcessMasks) {
  const AccessCase cases[] = {
      {0x1410, false, {"PROCESS_VM_READ", "PROCESS_QUERY_INFORMATION"}, 0},
      {0x1000, false, {"PROCESS_QUERY_LIMITED_INFORMATION"}, 0},
      {0x001F0FFF, false, {"PROCESS_ALL_ACCESS"}, 0},
      {0x001FFFFF, false, {"PROCESS_ALL_ACCESS"}, 0},
      {0x02000000, false, {"PROCESS_ALL_ACCESS"}, 0},
      {0x001F0FFF, true, {"ALL_ACCESS"}, 0},
      {0x0001FFFF, false, {"SPECIFIC_RIGHTS_ALL"}, 0},
      {0x00100001, false, {"PROCESS_TERMINATE"}, 0x00100000},
      {0x00100000, false, {"SYNCHRONIZE"}, 0},
      {0, false, {"NONE"}, 0},
      {0x01010000, false, {"ACCESS_SYSTEM_SECURITY"}, 0x00010000},
      {0x0438, true, {"VM_OPERATION", "VM_READ", "VM_WRITE", "QUERY_INFORMATION"}, 0},
      // Generic bits beside specific ones are left for the caller.
      {0x80000002, false, {"PROCESS_CREATE_THREAD"}, 0x80000000},
      {0x4000, false, {}, 0x4000},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(OsUtils::ToHexString(c.mask));
    uint32_t unnamed = 0xDEADBEEF;
    EXPECT_EQ(OsUtils::ProcessAccessToNames(c.mask, unnamed, c.short_names), c.names);
    EXPECT_EQ(unnamed, c.unnamed);
  }
}

TEST(AccessNamesTest, ThreadMasks) {
  const AccessCase cases[] = {
      {0x0840, false, {"THREAD_QUERY_INFORMATION"}, 0},
      {0x0800, false, {"THREAD_QUERY_LIMITED_INFORMATION"}, 0},
      {0x001F03FF, false, {"THREAD_ALL_ACCESS"}, 0},
      {0x001F03FF, true, {"ALL_ACCESS"}, 0},
      {0x1003, false, {"THREAD_TERMINATE", "THREAD_SUSPEND_RESUME", "THREAD_RESUME"}, 0},
      {0x00120018, true, {"GET_CONTEXT", "SET_CONTEXT"}, 0x00120000},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(OsUtils::ToHexString(c.mask));
    uint32_t unnamed = 0xDEADBEEF;
    EXPECT_EQ(OsUtils::ThreadAccessToNames(c.mask, unnamed, c.short_names), c.names);
    EXPECT_EQ(unnamed, c.unnamed);
  }
}

TEST(AccessNamesTest, StandardMasks) {
  const AccessCase cases[] = {
      {0, false, {"NONE"}, 0},
      {0x011F0000, false, {"ACCESS_SYSTEM_SECURITY"}, 0x001F0000},
      {0x001F0000, false, {"STANDARD_RIGHTS_ALL"}, 0},
      {0x801F0000, false, {"STANDARD_RIGHTS_ALL"}, 0x80000000},
      {0x000F0000, false, {"STANDARD_RIGHTS_REQUIRED"}, 0},
      {0x00120000, false, {"READ_CONTROL", "SYNCHRONIZE"}, 0},
      {0xF2000000,
       false,
       {"MAXIMUM_ALLOWED", "GENERIC_READ", "GENERIC_WRITE", "GENERIC_EXECUTE", "GENERIC_ALL"},
       0},
      {0x04010000, false, {"DELETE"}, 0x04000000},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(OsUtils::ToHexString(c.mask));
    uint32_t unnamed = 0xDEADBEEF;
    EXPECT_EQ(OsUtils::StandardAccessToNames(c.mask, unnamed), c.names);
    EXPECT_EQ(unnamed, c.unnamed);
  }
}

TEST(OsUtilsTest, HexText) {
  EXPECT_EQ(OsUtils::ToHexString(0), "0");
  EXPECT_EQ(OsUtils::ToHexString(255), "ff");
  EXPECT_EQ(OsUtils::ToHexString(0x10), "10");
  EXPECT_EQ(OsUtils::ToHexString(0xDEADBEEF), "deadbeef");
  EXPECT_EQ(OsUtils::ToHexString(UINT64_MAX), "ffffffffffffffff");
}

TEST(OsUtilsTest, NtStatusNames) {
  struct Case {
    uint32_t status;
    const char* text;
  };
  const Case cases[] = {
      // Title line and text joined by one blank; the final point and line
      // break are gone.
      {0xC0000022,
       "{Access Denied} A process has requested access to an object, but has not been granted "
       "those access rights"},
      {0xC0000008, "An invalid HANDLE was specified"},
      {0x80000005, "{Buffer Overflow} The data was too large to fit into the specified buffer"},
      {0xC0000005,
       "The instruction at 0x%08lx referenced memory at 0x%08lx. The memory could not be %s"},
      {0xC0DEC0DE, "???"},
      {0x12345678, "???"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(OsUtils::ToHexString(c.status));
    EXPECT_EQ(OsUtils::NtStatusToString(static_cast<int32_t>(c.status)), c.text);
  }
}

TEST(OsUtilsTest, SplitCommandLineAsTheSystemDoes) {
  struct Case {
    const char16_t* line;
    std::vector<WString> args;
  };
  const Case cases[] = {
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"prog  \t a\t\tb  ", {u"prog", u"a", u"b"}},
      {u"\"C:\\Program Files\\x.exe\" -v", {u"C:\\Program Files\\x.exe", u"-v"}},
      // The program name knows no escapes.
      {u"C:\\dir\\x.exe \"a b\" c", {u"C:\\dir\\x.exe", u"a b", u"c"}},
      {u"p \"a\\\"b\"", {u"p", u"a\"b"}},      // \" is a literal quote
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},  // 2n backslashes + quote: n, quote opens
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},    // 2n+1: n and a literal quote
      {u"p a\\\\b", {u"p", u"a\\\\b"}},        // no quote after: as written
      {u"p C:\\dir\\", {u"p", u"C:\\dir\\"}},
      {u"p \"C:\\dir\\\\\"", {u"p", u"C:\\dir\\"}},
      {u"p \"\"", {u"p", u""}},                    // an empty argument
      {u"p \"a\"\"b\" c", {u"p", u"a\"b", u"c"}},  // "" inside quotes: a quote
      {u"p a\"b c\"d", {u"p", u"ab cd"}},
      {u" p a", {u"", u"p", u"a"}},  // a leading blank: empty program
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.line));
    std::vector<WString> out = {u"old"};
    ASSERT_EQ(OsUtils::SplitCommandLine(c.line, out), kStatusSuccess);
    EXPECT_EQ(out, c.args);
  }
}

TEST(OsUtilsTest, EmptyCommandLineGivesTheProgramPath) {
  std::vector<WString> out;
  ASSERT_EQ(OsUtils::SplitCommandLine(u"", out), kStatusSuccess);
  ASSERT_EQ(out.size(), 1u);
  char16_t path[4096];
  const winemu::DWORD length = winemu::GetModuleFileNameW(nullptr, path, 4096);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(out[0], WString(path, length));
}

TEST(OsUtilsTest, CommandLinesOfLinuxArgumentsRoundTrip) {
  const std::vector<std::vector<std::string>> cases = {
      {"/usr/bin/prog", "plain", "with space", "quote\"inside", "trailing\\", "back\\\\\"slash",
       ""},
      {"/opt/my app/run", "a\tb", "\\\\server\\share\\"},
  };
  for (const auto& argv : cases) {
    const WString line = winemu::BuildWindowsCommandLine(argv);
    SCOPED_TRACE(winemu::Utf16ToUtf8(line));
    std::vector<WString> out;
    ASSERT_EQ(OsUtils::SplitCommandLine(line, out), kStatusSuccess);
    ASSERT_EQ(out.size(), argv.size());
    WString program;
    ASSERT_TRUE(winemu::LinuxPathToDos(argv[0], &program));
    EXPECT_EQ(out[0], program);
    for (size_t i = 1; i < argv.size(); ++i) EXPECT_EQ(winemu::Utf16ToUtf8(out[i]), argv[i]);
  }
}

TEST(PlatformNetworkTest, ComputerNamesInEachForm) {
  winemu::SetComputerNamesForTesting(winemu::ComputerNames{"build-07", "corp.example.com"});
  struct Case {
    winemu::COMPUTER_NAME_FORMAT format;
    const char* name;
  };
  const Case cases[] = {
      {winemu::ComputerNamePhysicalDnsHostname, "build-07"},
      {winemu::ComputerNamePhysicalDnsFullyQualified, "build-07.corp.example.com"},
      {winemu::ComputerNameDnsDomain, "corp.example.com"},
      {winemu::ComputerNameNetBIOS, "BUILD-07"},
  };
  for (const Case& c : cases) {
    std::string name = "old";
    EXPECT_EQ(PlatformNetwork::GetComputerName(c.format, name), kStatusSuccess);
    EXPECT_EQ(name, c.name);
  }
  // Without a domain the fully qualified name is the host alone.
  winemu::SetComputerNamesForTesting(winemu::ComputerNames{"solo", ""});
  std::string name;
  EXPECT_EQ(PlatformNetwork::GetComputerName(winemu::ComputerNamePhysicalDnsFullyQualified, name),
            kStatusSuccess);
  EXPECT_EQ(name, "solo");
  winemu::SetComputerNamesForTesting(std::nullopt);
}

TEST(PlatformNetworkTest, SystemFailureRecordsTheError) {
  winemu::ScopedApiFault fault("GetComputerNameEx", "", winemu::ERROR_NOT_ENOUGH_MEMORY);
  std::string name = "kept";
  EXPECT_EQ(PlatformNetwork::GetComputerName(winemu::ComputerNamePhysicalDnsHostname, name),
            kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(name, "kept");
  EXPECT_EQ(Logging::GetThreadSystemStatus(), winemu::ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
