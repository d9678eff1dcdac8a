#include "comms/transports/transport_socket.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "comms/transports/transport_ssl_socket.h"
#include "core/logging/log_capture_test_util.h"
#include "foundation/compression/compress_lib.h"
#include "foundation/http/proxy.h"
#include "testing/clock_pump.h"
#include "testing/pipewell_peer.h"
#include "testing/proxy_peers.h"
#include "testing/socks5_script_peer.h"
#include "winemu/base/clock.h"

namespace {

using Comms::Transport::SocketSettings;
using Comms::Transport::TcpSocket;
using tktest::PipewellPeer;

const std::string kProbe("2W\0\0\0\0", 6);

NimboStatus SendText(Comms::Transport::SocketIface& socket, const std::string& text) {
  size_t sent = 0;
  return socket.Send(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &sent);
}

// Installs proxy sources for the output connection kind for one test: the
// row is [empty, output, global override], so a failed first proxy moves on
// to the second.
class OutputProxies {
 public:
  OutputProxies(const std::string& first, const std::string& second) {
    Proxy& proxy = Proxy::Instance();
    proxy.SetSource(Proxy::kSourceOutput, first, false);
    proxy.SetSource(Proxy::kSourceGlobalOverride, second, false);
    proxy.SetLookupTableOverride(kProxyKindOutput, {"-", "output", "adv_global"});
  }
  ~OutputProxies() {
    Proxy& proxy = Proxy::Instance();
    proxy.SetSource(Proxy::kSourceOutput, "", false);
    proxy.SetSource(Proxy::kSourceGlobalOverride, "", false);
    proxy.ResetLookupTable();
  }
};

TEST(TcpSocketTest, RefusesWithoutAddressOrConnection) {
  tktest::LogCapture log(kLogError);
  TcpSocket empty(SocketSettings{});
  EXPECT_EQ(empty.Validate(), kStatusInvalidConfiguration);
  EXPECT_EQ(empty.Connect(3), kStatusInvalidConfiguration);
  EXPECT_EQ(log.Count(kLogError, "Socket address is empty"), 2u);
  EXPECT_FALSE(empty.IsConnected());

  TcpSocket socket(SocketSettings{"localhost:1", {}});
  EXPECT_EQ(socket.Kind(), 1);
  uint8_t byte = 0;
  size_t count = 7;
  EXPECT_EQ(socket.Send(&byte, 0, &count), kStatusInvalidParameter);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(socket.Send(&byte, 1, &count), kStatusNotConnected);
  EXPECT_EQ(socket.Receive(&byte, 1, &count), kStatusInvalidOrUnpermittedStateEncountered);
  socket.Close();  // safe when not connected

  // The TLS socket also needs TLS enabled.
  Comms::Transport::SslSocket tls(SocketSettings{"localhost:1", {}});
  EXPECT_EQ(tls.Kind(), 2);
  EXPECT_EQ(tls.Validate(), kStatusInvalidOrUnpermittedStateEncountered);
}

TEST(TcpSocketTest, MovesBytesAndReportsAClosedPeer) {
  PipewellPeer peer;
  ASSERT_TRUE(peer.ok());
  tktest::PipewellAnswer close_after;
  close_after.close_after = true;
  peer.QueueAnswer(close_after);
  TcpSocket socket(SocketSettings{peer.Address(), {}});
  ASSERT_EQ(socket.Connect(3), kStatusSuccess);
  ASSERT_TRUE(socket.IsConnected());
  // One document window that the peer acknowledges and then closes.
  const std::string json = R"({"a":1})";
  std::string inner("2J\0\0\0\1\0\0\0\7", 10);
  inner += json;
  Buffer z;
  ASSERT_EQ(CompressLib::CompressBuffer(Buffer(inner), z, 1), kStatusSuccess);
  std::string window(
      "2W\0\0\0\1"
      "2C\0\0\0",
      11);
  window.push_back(static_cast<char>(z.Size()));
  window.append(z.View());
  ASSERT_EQ(SendText(socket, window), kStatusSuccess);

  uint8_t buffer[64];
  size_t received = 0;
  ASSERT_EQ(socket.Receive(buffer, sizeof(buffer), &received), kStatusSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), std::string("2A\0\0\0\1", 6));
  ASSERT_TRUE(peer.Windows().at(0).well_framed);

  tktest::LogCapture log(kLogError);
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), &received),
            kStatusUnableToConnectToOutputServer);
  EXPECT_EQ(log.Count(kLogError, "Attempt to read data from server at " + peer.Address() +
                                     ", connection was closed"),
            1u);
  // A failed read leaves the connection to the caller.
  EXPECT_TRUE(socket.IsConnected());
}

TEST(TcpSocketTest, ReadTimesOutOnTheClock) {
  PipewellPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetOnConnect(PipewellPeer::OnConnect::kSilent);
  TcpSocket socket(SocketSettings{peer.Address(), {}});
  ASSERT_EQ(socket.Connect(3), kStatusSuccess);
  tktest::LogCapture log(kLogError);
  winemu::ScopedManualClock clock;
  tktest::ClockPump pump(clock.clock(), 500);
  uint8_t buffer[8];
  size_t received = 0;
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), &received), kStatusTimeoutOccurred);
  EXPECT_EQ(log.Count(kLogError, "connection timed out."), 1u);
}

TEST(TcpSocketTest, ConnectRefusedReportsTheServer) {
  tktest::DeadProxy dead;
  ASSERT_TRUE(dead.ok());
  const std::string address = "127.0.0.1:" + std::to_string(dead.port());
  TcpSocket socket(SocketSettings{address, {}});
  tktest::LogCapture log(kLogError);
  EXPECT_EQ(socket.Connect(3), kStatusOpenSSLLibraryCallFailed);
  EXPECT_FALSE(socket.IsConnected());
  EXPECT_EQ(log.Count(kLogError, "Attempt to connect to server at " + address), 1u);
}

TEST(TcpSocketTest, FailedProxyMovesToTheNextAndSelectionIsReset) {
  PipewellPeer peer;
  ASSERT_TRUE(peer.ok());
  tktest::MicrosocksPeer socks("tk-user", "pass-w0rd");
  TK_START_PROXY_OR_SKIP(socks);

  struct Case {
    const char* name;
    std::string first;
  };
  tktest::Socks5ScriptPeer refusing;
  ASSERT_TRUE(refusing.ok());
  tktest::Socks5Script refuse;
  refuse.connect_reply = std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10);
  refusing.SetDefaultScript(refuse);
  const Case cases[] = {
      {"SOCKS5 proxy refuses the CONNECT", refusing.Url(true, "who:secret-one")},
      {"HTTP proxy is not usable", "http://who:secret-one@127.0.0.1:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputProxies proxies(c.first, socks.Url());
    tktest::LogCapture log(kLogTrace);
    TcpSocket socket(SocketSettings{peer.Address(), {}});
    ASSERT_EQ(socket.Connect(3), kStatusSuccess);
    EXPECT_EQ(log.Count(kLogDebug, "Failed to connect to Pipewell server at [" + peer.Address() +
                                       "] via proxy [" + Proxy::MaskCredentials(c.first) + "]"),
              1u);
    ASSERT_EQ(SendText(socket, kProbe), kStatusSuccess);
    // The next connection starts again at the head of the row.
    EXPECT_EQ(Proxy::Instance().GetCurrentProxy(kProxyKindOutput), c.first);
    // No proxy password reaches the log.
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.text.find("secret-one"), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find("pass-w0rd"), std::string::npos) << line.text;
    }
  }
  for (int i = 0; i < 1000 && peer.ProbeCount() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(peer.ProbeCount(), 2u);
}

TEST(TcpSocketTest, LastFailedProxyGivesItsStatus) {
  OutputProxies proxies("ftp://127.0.0.1:21", "HTTP://127.0.0.1:8080");
  tktest::LogCapture log(kLogError);
  TcpSocket socket(SocketSettings{"localhost:5044", {}});
  EXPECT_EQ(socket.Connect(3), kStatusInvalidOrUnsupportedProxyURL);
  EXPECT_EQ(log.Count(kLogError, "Provided proxy URL is not a valid SOCKS5 proxy URL"), 2u);
}

TEST(TcpSocketTest, MakeSocketFollowsTheTlsSwitch) {
  Comms::Transport::Vodazere endpoint{"localhost:5044", {}};
  EXPECT_EQ(Comms::Transport::MakeSocket(endpoint)->Kind(), 1);
  endpoint.tls.enabled = true;
  EXPECT_EQ(Comms::Transport::MakeSocket(endpoint)->Kind(), 2);
}

}  // namespace
