// The emulated logon sessions (the system's service logon from the host,
// the table tests install, unknown ids) and the client address of terminal
// sessions.
#include "winemu/security/logon_sessions.h"

#include <gtest/gtest.h>

#include <cstring>

#include "winemu/ipc/ip_text.h"
#include "winemu/processes/internal/proc_files.h"
#include "winemu/security/sessions.h"

namespace winemu {
namespace {

WString Text(const UNICODE_STRING& text) { return WString(text.Buffer, text.Length / 2); }

class LogonSessionsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetLogonSessionsForTesting(std::nullopt);
    SetTerminalSessionsForTesting(std::nullopt);
  }
};

TEST_F(LogonSessionsTest, TheSystemLogonIsTheServiceLogonOfBootTime) {
  const LUID system{0x3E7, 0};
  SECURITY_LOGON_SESSION_DATA* data = nullptr;
  ASSERT_EQ(LsaGetLogonSessionData(&system, &data), STATUS_SUCCESS);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->LogonType, kLogonTypeService);
  EXPECT_EQ(Text(data->AuthenticationPackage), u"Negotiate");
  EXPECT_EQ(Text(data->UserName), u"SYSTEM");
  EXPECT_EQ(data->LogonId.LowPart, 0x3E7u);
  EXPECT_EQ(data->Session, 0u);
  EXPECT_EQ(static_cast<uint64_t>(data->LogonTime), internal::CreateTimeFromStartTicks(0));
  EXPECT_EQ(data->PasswordLastSet, 0);
  EXPECT_EQ(LsaFreeReturnBuffer(data), STATUS_SUCCESS);
}

TEST_F(LogonSessionsTest, UnknownIdsAndNullArgumentsFail) {
  SECURITY_LOGON_SESSION_DATA* data = nullptr;
  const LUID unknown{0x1234, 7};
  EXPECT_EQ(LsaGetLogonSessionData(&unknown, &data), STATUS_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(LsaGetLogonSessionData(nullptr, &data), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LsaGetLogonSessionData(&unknown, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(LogonSessionsTest, ATestTableReplacesTheHostsSessions) {
  EmulatedLogonSession session;
  session.logon_id = 0x500010000ull;
  session.user = u"alice";
  session.domain = u"HOST";
  session.package = u"Kerberos";
  session.logon_type = kLogonTypeRemoteInteractive;
  session.session = 3;
  session.logon_time = 123456789;
  session.password_last_set = 42;
  session.user_flags = 0x8001;
  SetLogonSessionsForTesting(std::vector{session});

  SECURITY_LOGON_SESSION_DATA* data = nullptr;
  const LUID id{0x10000, 5};
  ASSERT_EQ(LsaGetLogonSessionData(&id, &data), STATUS_SUCCESS);
  EXPECT_EQ(Text(data->UserName), u"alice");
  EXPECT_EQ(Text(data->LogonDomain), u"HOST");
  EXPECT_EQ(Text(data->AuthenticationPackage), u"Kerberos");
  EXPECT_EQ(data->AuthenticationPackage.MaximumLength, 18);
  EXPECT_EQ(data->AuthenticationPackage.Buffer[8], u'\0');
  EXPECT_EQ(data->LogonType, kLogonTypeRemoteInteractive);
  EXPECT_EQ(data->Session, 3u);
  EXPECT_EQ(data->LogonTime, 123456789);
  EXPECT_EQ(data->PasswordLastSet, 42);
  EXPECT_EQ(data->UserFlags, 0x8001u);
  (void)LsaFreeReturnBuffer(data);

  const LUID system{0x3E7, 0};
  EXPECT_EQ(LsaGetLogonSessionData(&system, &data), STATUS_NO_SUCH_LOGON_SESSION);
}

TEST_F(LogonSessionsTest, ClientAddressOfASessionComesWithItsFamily) {
  TerminalSession console{1, u"Console", u"u", u"d", WTSActive};
  TerminalSession remote{2, u"RDP-Tcp#0", u"v", u"d", WTSActive};
  remote.client_family = kWtsFamilyInet;
  const uint8_t v4[] = {192, 0, 2, 7};
  std::memcpy(remote.client_address + 2, v4, 4);
  SetTerminalSessionsForTesting(std::vector{console, remote});

  const std::pair<DWORD, DWORD> cases[] = {{1, kWtsFamilyUnspecified}, {2, kWtsFamilyInet}};
  for (const auto& [id, family] : cases) {
    char16_t* buffer = nullptr;
    DWORD bytes = 0;
    ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, id, WTSClientAddress,
                                            &buffer, &bytes));
    ASSERT_EQ(bytes, sizeof(WTS_CLIENT_ADDRESS));
    WTS_CLIENT_ADDRESS address;
    std::memcpy(&address, buffer, sizeof(address));
    EXPECT_EQ(address.AddressFamily, family);
    if (family == kWtsFamilyInet) {
      char text[kIpv4AddressTextSize];
      EXPECT_EQ(std::string(text, RtlIpv4AddressToStringA(address.Address + 2, text)), "192.0.2.7");
    }
    WTSFreeMemory(buffer);
  }
  char16_t* buffer = nullptr;
  DWORD bytes = 0;
  EXPECT_FALSE(
      WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 9, WTSClientAddress, &buffer, &bytes));
  EXPECT_EQ(GetLastError(), ERROR_CTX_WINSTATION_NOT_FOUND);
}

TEST(IpAddressText, Ipv6TextIsTheShortestForm) {
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, "::ffff:10.0.0.1"},
      {std::vector<uint8_t>(16, 0), "::"},
  };
  for (const auto& [bytes, expected] : cases) {
    char text[kIpv6AddressTextSize];
    EXPECT_EQ(std::string(text, RtlIpv6AddressToStringA(bytes.data(), text)), expected);
  }
}

}  // namespace
}  // namespace winemu
