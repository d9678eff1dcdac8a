#include "comms/transports/socks5.h"

#include <gtest/gtest.h>

#include <string>

#include "core/logging/log_capture_test_util.h"
#include "testing/clock_pump.h"
#include "testing/pipewell_peer.h"
#include "testing/proxy_peers.h"
#include "testing/socks5_script_peer.h"
#include "winemu/base/clock.h"

namespace {

using Comms::Transport::Socks5Connection;
using tktest::Socks5Script;
using tktest::Socks5ScriptPeer;

TEST(Socks5ParseTest, ProxyUrls) {
  struct Case {
    const char* url;
    NimboStatus status;
    uint8_t type;
    const char* host;
    const char* port;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"", kStatusSuccess, Socks5Connection::kProxyDirect, "", "", "", ""},
      {"socks5h://proxy.example", kStatusSuccess, Socks5Connection::kProxySocks5h, "proxy.example",
       "1080", "", ""},
      {"socks5://10.0.0.2:9050", kStatusSuccess, Socks5Connection::kProxySocks5, "10.0.0.2", "9050",
       "", ""},
      {"socks5h://alice@p:1", kStatusSuccess, Socks5Connection::kProxySocks5h, "p", "1", "alice",
       ""},
      {"socks5h://alice:pa:ss@p:1", kStatusSuccess, Socks5Connection::kProxySocks5h, "p", "1",
       "alice", "pa:ss"},
      {"http://p:3128", kStatusInvalidOrUnsupportedProxyURL, 0, "", "", "", ""},
      {"SOCKS5://p:1080", kStatusInvalidOrUnsupportedProxyURL, 0, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Socks5Connection connection;
    connection.proxyUrl = c.url;
    EXPECT_EQ(connection.ParseProxyUrl(), c.status);
    if (c.status != kStatusSuccess) continue;
    EXPECT_EQ(connection.proxyType, c.type);
    EXPECT_EQ(connection.proxyHost, c.host);
    EXPECT_EQ(connection.proxyPort, c.port);
    EXPECT_EQ(connection.username, c.user);
    EXPECT_EQ(connection.password, c.password);
  }
}

TEST(Socks5ParseTest, RefusedUrlIsLoggedWithoutCredentials) {
  tktest::LogCapture log(kLogError);
  Socks5Connection connection;
  connection.proxyUrl = "http://bob:hunter2@p:3128";
  EXPECT_EQ(connection.ParseProxyUrl(), kStatusInvalidOrUnsupportedProxyURL);
  EXPECT_EQ(log.Count(kLogError, "Provided proxy URL is not a valid SOCKS5 proxy URL"), 1u);
  EXPECT_EQ(log.Count(kLogError, "hunter2"), 0u);
}

class Socks5ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(proxy_.ok()); }

  // A context for "socks5h://[credentials@]proxy" towards host:port.
  NimboStatus Run(const std::string& host, const std::string& port,
                  const std::string& credentials = "", bool remote = true) {
    Socks5Connection connection;
    connection.proxyUrl = proxy_.Url(remote, credentials);
    EXPECT_EQ(connection.ParseProxyUrl(), kStatusSuccess);
    connection.destinationHost = host;
    connection.destinationPort = port;
    return remote ? connection.ConnectSocks5h(5) : connection.ConnectSocks5(5);
  }

  Socks5ScriptPeer proxy_;
};

TEST_F(Socks5ScriptTest, RefusalsOfTheProxy) {
  struct Case {
    const char* name;
    Socks5Script script;
    const char* credentials;
    NimboStatus status;
    const char* line;
  };
  auto with = [](auto change) {
    Socks5Script script;
    change(script);
    return script;
  };
  const Case cases[] = {
      {"method not offered",
       with([](Socks5Script& s) { s.method_reply = std::string("\x05\x02", 2); }), "",
       kStatusSOCKS5HandshakeFailed, "no acceptable auth methods (2)"},
      {"no acceptable method", with([](Socks5Script& s) { s.method_reply = "\x05\xFF"; }), "u:p",
       kStatusSOCKS5HandshakeFailed, "no acceptable auth methods (255)"},
      {"wrong version", with([](Socks5Script& s) { s.method_reply = std::string("\x04\x00", 2); }),
       "", kStatusSOCKS5HandshakeFailed, "expected version 5, received 4"},
      {"short method reply", with([](Socks5Script& s) { s.method_reply = "\x05"; }), "",
       kStatusSOCKS5HandshakeFailed, "expected 2 bytes, received 1"},
      {"authentication refused", with([](Socks5Script& s) {
         s.method_reply = std::string("\x05\x02", 2);
         s.auth_reply = std::string("\x01\x01", 2);
       }),
       "u:p", kStatusSOCKS5AuthenticationFailed, "received status 1"},
      {"connect refused", with([](Socks5Script& s) {
         s.connect_reply = std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10);
       }),
       "", kStatusSOCKS5HandshakeFailed, "expected reply 0, received 5"},
      {"bound address cut short", with([](Socks5Script& s) {
         s.connect_reply = std::string("\x05\x00\x00\x01\0\0", 6);
         s.close_after_connect = true;
       }),
       "", kStatusSOCKS5HandshakeFailed, "receive BND.ADDR:PORT error"},
      {"bound name of length 0", with([](Socks5Script& s) {
         s.connect_reply = std::string("\x05\x00\x00\x03\x00\x1F\x90", 7);
       }),
       "", kStatusSuccess, "bound address: :8080"},
      {"bound IPv6", with([](Socks5Script& s) {
         s.connect_reply = std::string("\x05\x00\x00\x04", 4) + std::string(15, '\0') + "\x01" +
                           std::string("\x13\xC4", 2);
       }),
       "", kStatusSuccess, "bound to address: ::1:5060"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_.QueueScript(c.script);
    tktest::LogCapture log(kLogDebug);
    EXPECT_EQ(Run("logs.example", "5044", c.credentials), c.status);
    EXPECT_EQ(log.Count(kLogDebug, c.line), 1u);
  }
}

TEST_F(Socks5ScriptTest, SendsNameAndCredentials) {
  ASSERT_EQ(Run(std::string(255, 'n'), "5044"), kStatusSuccess);
  Socks5Script auth;
  auth.method_reply = std::string("\x05\x02", 2);
  proxy_.QueueScript(auth);
  ASSERT_EQ(Run("logs.example", "443", "alice:pa:ss"), kStatusSuccess);
  ASSERT_TRUE(proxy_.WaitForConnects(2));
  const auto records = proxy_.Records();
  EXPECT_EQ(records[0].greeting, std::string("\x05\x01\x00", 3));
  EXPECT_EQ(records[0].address_type, 0x03);
  EXPECT_EQ(records[0].address, std::string(255, 'n'));
  EXPECT_EQ(records[0].port, 5044);
  EXPECT_EQ(records[1].greeting, std::string("\x05\x02\x00\x02", 4));
  EXPECT_EQ(records[1].username, "alice");
  EXPECT_EQ(records[1].password, "pa:ss");
  EXPECT_EQ(records[1].address, "logs.example");
}

TEST_F(Socks5ScriptTest, BadDestinationsFailBeforeTheGreeting) {
  struct Case {
    std::string host;
    const char* port;
    NimboStatus status;
  };
  const Case cases[] = {
      {std::string(256, 'n'), "5044", kStatusInvalidParameter},
      {"logs.example", "", kStatusInvalidParameter},
      {"logs.example", "08080", kStatusInvalidInput},
      {"logs.example", "50a", kStatusInvalidInput},
      {"logs.example", "70000", kStatusOverflowDetected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(Run(c.host, c.port), c.status);
  }
  for (const auto& record : proxy_.Records()) EXPECT_TRUE(record.greeting.empty());
}

TEST_F(Socks5ScriptTest, LocalResolutionTriesTheNextAddressOverANewConnection) {
  Socks5Script refuse;
  refuse.connect_reply = std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10);
  proxy_.QueueScript(refuse);
  // "localhost" resolves to ::1 and 127.0.0.1 where the host has both.
  const NimboStatus status = Run("localhost", "5044", "", false);
  const auto records = proxy_.Records();
  if (records.size() < 2) {
    EXPECT_EQ(status, kStatusSOCKS5HandshakeFailed);
    GTEST_SKIP() << "localhost resolves to one address here";
  }
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_NE(records[0].address_type, records[1].address_type);
  EXPECT_EQ(records[1].port, 5044);
}

TEST_F(Socks5ScriptTest, UnansweredGreetingTimesOutOnTheClock) {
  Socks5Script silent;
  silent.method_reply.clear();
  proxy_.QueueScript(silent);
  tktest::LogCapture log(kLogDebug);
  winemu::ScopedManualClock clock;
  tktest::ClockPump pump(clock.clock(), 100);
  EXPECT_EQ(Run("logs.example", "5044"), kStatusSOCKS5HandshakeFailed);
  EXPECT_EQ(log.Count(kLogDebug, "SOCKS5 handshake failed, receive error: Timeout occurred"), 1u);
}

TEST(Socks5DirectTest, RefusedAndUnansweredConnects) {
  tktest::DeadProxy dead;
  ASSERT_TRUE(dead.ok());
  Socks5Connection refused;
  // A refusal reported through the wait's exception set.
  EXPECT_EQ(refused.ConnectDirect("127.0.0.1", std::to_string(dead.port()), 5),
            kStatusOpenSSLLibraryCallFailed);
  EXPECT_EQ(refused.socket, -1);

  tktest::UnansweredPort unanswered;
  ASSERT_TRUE(unanswered.ok());
  winemu::ScopedManualClock clock;
  tktest::ClockPump pump(clock.clock(), 100);
  Socks5Connection pending;
  EXPECT_EQ(pending.ConnectDirect("127.0.0.1", std::to_string(unanswered.port()), 5),
            kStatusTimeoutOccurred);
  EXPECT_EQ(pending.socket, -1);
  EXPECT_EQ(pending.ConnectDirect("no-such-host.invalid", "80", 5),
            kStatusOpenSSLLibraryCallFailed);
}

TEST(Socks5MicrosocksTest, TunnelsWithUserAndPassword) {
  tktest::MicrosocksPeer socks("tk-user", "tk-pass");
  TK_START_PROXY_OR_SKIP(socks);
  tktest::PipewellPeer server;
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* credentials;
    bool remote;
    NimboStatus status;
  };
  const Case cases[] = {
      {"tk-user:tk-pass", true, kStatusSuccess},
      {"tk-user:tk-pass", false, kStatusSuccess},
      {"tk-user:wrong", true, kStatusSOCKS5AuthenticationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credentials);
    Socks5Connection connection;
    connection.proxyUrl = std::string(c.remote ? "socks5h://" : "socks5://") + c.credentials +
                          "@127.0.0.1:" + std::to_string(socks.port());
    ASSERT_EQ(connection.ParseProxyUrl(), kStatusSuccess);
    connection.destinationHost = "127.0.0.1";
    connection.destinationPort = std::to_string(server.port());
    EXPECT_EQ(c.remote ? connection.ConnectSocks5h(5) : connection.ConnectSocks5(5), c.status);
  }
  EXPECT_TRUE(server.WaitForConnections(2));
}

}  // namespace
