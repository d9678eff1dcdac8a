// The TCP watcher against the host's real TCP tables: loopback connections
// made by the test are established, the records of the driver's query that
// no longer are (other ports, ended connections in TIME_WAIT or
// CLOSE_WAIT, the IPv6 form of an IPv4 connection) come back in one
// ReportClosedConnections command, laid out as the driver reads it. The
// last test sends the query through the driver host's real port.
#include "driverlink/tcp_watcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>

#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "driverlink/driver_link_test_util.h"
#include "driverlink/driver_state.h"
#include "testing/wait_for.h"
#include "winemu/ipc/tcp_tables.h"

namespace {

// The answers the watcher sent, captured in place of the driver command.
struct Answers {
  // Guards sent. In the driver test an answer is captured on a thread of the port while the test
  // thread waits for it, so both sides take this lock before touching the list.
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> sent;

  // Static because AnswerSender is a plain function pointer and cannot carry an object; the one
  // collector is found through Instance(). The bytes are copied, so a test can read the answer
  // after the watcher is done with its buffer, and success is returned so that the watcher sees an
  // answer that was sent.
  static NimboStatus Capture(void* buffer, uint32_t length) {
    Answers& self = Instance();
    std::lock_guard guard(self.lock);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    self.sent.emplace_back(bytes, bytes + length);
    self.cv.notify_all();
    return kStatusSuccess;
  }
  // One collector for the whole process: answers of an earlier test stay in it until a fixture's
  // SetUp clears them.
  static Answers& Instance() {
    static Answers answers;
    return answers;
  }
  size_t Count() {
    std::lock_guard guard(lock);
    return sent.size();
  }
  // True once at least count answers have arrived since the last clear, false after 30 seconds.
  // The predicate is checked before sleeping, so an answer captured before the call is not missed.
  bool WaitFor(size_t count) {
    std::unique_lock guard(lock);
    return cv.wait_for(guard, std::chrono::seconds(30), [&] { return sent.size() >= count; });
  }
};

// A connected loopback pair: the client's and the server's end, and their
// ports. IPv6 pairs use ::1.
struct LoopbackPair {
  int client = -1;
  int server = -1;
  uint16_t clientPort = 0;
  uint16_t serverPort = 0;
  // Set at the very end of the constructor. After an early return it stays false, and the
  // destructor still closes whatever was opened.
  bool ok = false;

  // Builds both ends on one thread. This works because the kernel completes the handshake for a
  // listening socket by itself, so the blocking connect returns before accept is called.
  explicit LoopbackPair(bool ipv6) {
    const int family = ipv6 ? AF_INET6 : AF_INET;
    const int listener = socket(family, SOCK_STREAM, 0);
    if (listener < 0) return;
    // Zeroed, so the port given to bind is 0 and the system picks a free one; tests running side
    // by side do not collide.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof *in6;
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
      in4->sin_family = AF_INET;
      in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *in4;
    }
    // The order matters: getsockname runs last and overwrites address with the port that bind was
    // given, and that address is what the client connects to below.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(listener);
      return;
    }
    client = socket(family, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      close(listener);
      return;
    }
    server = accept(listener, nullptr, nullptr);
    // The accepted connection lives on without its listener. Closing it here also removes the
    // listening row, which has the same local port as the server's end.
    close(listener);
    sockaddr_storage own{};
    socklen_t own_length = sizeof own;
    // The client never binds, so its port exists only after connect and has to be read back here.
    getsockname(client, reinterpret_cast<sockaddr*>(&own), &own_length);
    // Socket addresses hold ports in network order, while the query's records hold them in host
    // order.
    serverPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    clientPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&own)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&own)->sin_port);
    ok = server >= 0;
  }
  ~LoopbackPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  // Sends the client's FIN. The descriptor is set to -1 so that the destructor does not close the
  // same number again, which could by then belong to another socket.
  void CloseClient() {
    close(client);
    client = -1;
  }
  void CloseServer() {
    close(server);
    server = -1;
  }
};

// Builds a record as the driver would send it. It starts zeroed, so the 12 address bytes that IPv4
// leaves unused are 0 and whole records can be compared byte by byte.
wire::TcpConnectionRecord Record(bool ipv6, uint16_t local_port, uint16_t remote_port) {
  wire::TcpConnectionRecord record{};
  record.is_ipv6 = ipv6 ? 1 : 0;
  record.local_port = local_port;
  record.remote_port = remote_port;
  if (ipv6) {
    record.local_address[15] = 1;  // ::1
    record.remote_address[15] = 1;
  } else {
    // The value 0x7F000001 is copied as an integer, so on a little-endian machine the bytes are 01
    // 00 00 7F. The IPv6 address above is in network order instead, with its 1 in the last byte.
    const uint32_t loopback = INADDR_LOOPBACK;  // host order
    std::memcpy(record.local_address, &loopback, 4);
    std::memcpy(record.remote_address, &loopback, 4);
  }
  return record;
}

// The IPv4-mapped IPv6 form (::ffff:127.0.0.1) of a loopback record.
wire::TcpConnectionRecord Mapped(uint16_t local_port, uint16_t remote_port) {
  // Starting from an IPv6 record keeps is_ipv6 at 1; only the addresses are replaced, so the
  // result still claims to be IPv6 while naming an IPv4 address.
  wire::TcpConnectionRecord record = Record(true, local_port, remote_port);
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  std::memcpy(record.local_address, mapped, 16);
  std::memcpy(record.remote_address, mapped, 16);
  return record;
}

// The count field is passed apart from the records so that a test can send a count that disagrees
// with them, such as one record with a count of 151.
std::vector<uint8_t> Query(const std::vector<wire::TcpConnectionRecord>& records,
                           uint32_t count_field) {
  std::vector<uint8_t> body(wire::kBodySize, 0);
  auto* query = wire::BodyAs<wire::TcpConnectionsQueryBody>(body.data(), body.size());
  query->head.type = wire::ASYNC_TCP_CONNECTIONS_QUERY_REQUEST;
  query->count = count_field;
  // Records beyond the body's slots are left out, but count keeps the value it was given.
  for (size_t i = 0; i < records.size() && i < wire::kMaxTcpQueryRecords; ++i) {
    query->records[i] = records[i];
  }
  return body;
}

std::vector<uint8_t> Query(const std::vector<wire::TcpConnectionRecord>& records) {
  return Query(records, static_cast<uint32_t>(records.size()));
}

// The records of one answer, after checking its header.
std::vector<wire::TcpConnectionRecord> RecordsOf(const std::vector<uint8_t>& answer) {
  // The checks here are EXPECT because ASSERT needs a function that returns void.
  const auto header = wire::Load<wire::KernelCommandHeader>(answer.data());
  EXPECT_EQ(header.header_word, 1u);
  EXPECT_EQ(header.code, 0x4bu);
  // The length stays 44, one 40-byte record plus the 4-byte count, however many records follow.
  // The buffer's own size grows: 2 records make 40 x 2 + 20 = 100 bytes, 150 make 6020.
  EXPECT_EQ(header.payload_length, 44u);
  const std::span<const uint8_t> payload =
      wire::TailOf<wire::KernelCommandHeader>(answer.data(), answer.size());
  const uint32_t count = wire::Load<wire::ClosedConnectionsHead>(payload.data()).count;
  EXPECT_EQ(answer.size(), 40u * count + 20u);
  const std::span<const wire::TcpConnectionRecord> records =
      wire::RecordsAt<wire::TcpConnectionRecord>(wire::TailOf<wire::ClosedConnectionsHead>(payload),
                                                 count);
  EXPECT_EQ(records.size(), count);
  return std::vector<wire::TcpConnectionRecord>(records.begin(), records.end());
}

// Compares every byte, including unused address bytes, so it also shows that the watcher copied
// the record rather than rebuilding it.
bool SameRecord(const wire::TcpConnectionRecord& a, const wire::TcpConnectionRecord& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Whether the kernel lists the socket at `local_port` in `state`.
bool ListedInState(uint16_t local_port, winemu::DWORD state) {
  {
    winemu::DWORD size = 0;
    (void)winemu::GetExtendedTcpTable(nullptr, &size, false, winemu::kTcpFamilyInet,
                                      winemu::TCP_TABLE_BASIC_ALL, 0);
    // The spare 2560 bytes leave room for connections that appear between the two calls. If the
    // table has outgrown even that, the second call fails and the result is false, so a polling
    // caller simply tries again.
    std::vector<uint8_t> table(size + 40 * 64);
    size = static_cast<winemu::DWORD>(table.size());
    if (winemu::GetExtendedTcpTable(table.data(), &size, false, winemu::kTcpFamilyInet,
                                    winemu::TCP_TABLE_BASIC_ALL, 0) == winemu::ERROR_SUCCESS) {
      winemu::DWORD count = 0;
      std::memcpy(&count, table.data(), 4);
      for (winemu::DWORD i = 0; i < count; ++i) {
        winemu::MIB_TCPROW row;
        // Rows follow the 4-byte count directly. They are copied out instead of being read through
        // a cast pointer into the byte vector.
        std::memcpy(&row, table.data() + 4 + i * sizeof row, sizeof row);
        // The low 16 bits of dwLocalPort are the port in network order.
        if (ntohs(static_cast<uint16_t>(row.dwLocalPort)) == local_port && row.dwState == state) {
          return true;
        }
      }
    }
  }
  return false;
}

class TcpWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A driver-link fixture's stop leaves the kernel feature stopping.
    Highreed::State().stopping = false;
    TCPWatcher::SetAnswerSender(&Answers::Capture);
    std::lock_guard guard(answers_.lock);
    answers_.sent.clear();
  }
  void TearDown() override {
    TCPWatcher::SetAnswerSender(nullptr);
    Highreed::State().stopping = false;
  }
  // Handles the query on this thread; the answers it sent.
  std::vector<std::vector<uint8_t>> Handle(const std::vector<uint8_t>& body) {
    // OnTcpQuery does its work on the calling thread, so an answer is already captured when it
    // returns. Taking the count first lets a test call Handle several times and get just the
    // answers of this call.
    const size_t before = answers_.Count();
    TCPWatcher::OnTcpQuery(body.data(), 0);
    std::lock_guard guard(answers_.lock);
    return {answers_.sent.begin() + static_cast<long>(before), answers_.sent.end()};
  }
  Answers& answers_ = Answers::Instance();
};

// Both ends are on this host, so one connection gives two rows, one with the client's port as
// local and one with the server's.
TEST_F(TcpWatcherTest, TheTablesListTheTestsLoopbackConnectionBothWays) {
  LoopbackPair pair(false);
  ASSERT_TRUE(pair.ok);
  std::vector<TCPWatcher::EstablishedConnection> established;
  ASSERT_EQ(TCPWatcher::ReadEstablishedConnections(established), kStatusSuccess);
  ASSERT_TRUE(std::is_sorted(established.begin(), established.end()));
  size_t ends = 0;
  for (const auto& c : established) {
    uint32_t local = 0;
    // The first four bytes hold a host-order value, so it compares with INADDR_LOOPBACK without a
    // conversion.
    std::memcpy(&local, c.localAddress, 4);
    if (!c.ipv6 && local == INADDR_LOOPBACK &&
        ((c.localPort == pair.clientPort && c.remotePort == pair.serverPort) ||
         (c.localPort == pair.serverPort && c.remotePort == pair.clientPort))) {
      ++ends;
    }
  }
  EXPECT_EQ(ends, 2u);
}

TEST_F(TcpWatcherTest, OnlyRecordsThatAreNoLongerEstablishedAreAnswered) {
  LoopbackPair pair(false);
  ASSERT_TRUE(pair.ok);
  const auto client = Record(false, pair.clientPort, pair.serverPort);
  const auto server = Record(false, pair.serverPort, pair.clientPort);
  // Every listed connection is established: nothing is sent.
  EXPECT_TRUE(Handle(Query({client, server})).empty());

  const auto other_port =
      Record(false, pair.clientPort, static_cast<uint16_t>(pair.serverPort + 1));
  const auto mapped = Mapped(pair.clientPort, pair.serverPort);
  // Established and missing records alternate, so the answer has to leave out the first and the
  // third and close the gap between the other two.
  const auto answers = Handle(Query({client, other_port, server, mapped}));
  ASSERT_EQ(answers.size(), 1u);
  const auto records = RecordsOf(answers[0]);
  ASSERT_EQ(records.size(), 2u);
  // In request order, each copied unchanged.
  EXPECT_TRUE(SameRecord(records[0], other_port));
  EXPECT_TRUE(SameRecord(records[1], mapped));
}

TEST_F(TcpWatcherTest, AnIpv6ConnectionMatchesOnlyAsIpv6) {
  LoopbackPair pair(true);
  if (!pair.ok) GTEST_SKIP() << "no IPv6 loopback on this host";
  const auto client = Record(true, pair.clientPort, pair.serverPort);
  EXPECT_TRUE(Handle(Query({client})).empty());
  // The ports are those of the live connection; the address family alone makes this record count
  // as closed.
  const auto as_ipv4 = Record(false, pair.clientPort, pair.serverPort);
  const auto answers = Handle(Query({client, as_ipv4}));
  ASSERT_EQ(answers.size(), 1u);
  const auto records = RecordsOf(answers[0]);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(SameRecord(records[0], as_ipv4));
}

// The order of closing decides the states: the end that closes first passes to TIME_WAIT once the
// other closes too, and the other end sits in CLOSE_WAIT until then.
TEST_F(TcpWatcherTest, EndedConnectionsInTimeWaitAndCloseWaitCountAsGone) {
  LoopbackPair pair(false);
  ASSERT_TRUE(pair.ok);
  // The client closes: the server's end waits in CLOSE_WAIT.
  pair.CloseClient();
  // The state changes when the kernel has processed the FIN, not when close returns, so the table
  // is polled before the query is handled.
  ASSERT_TRUE(tktest::WaitFor(
      [&] { return ListedInState(pair.serverPort, winemu::MIB_TCP_STATE_CLOSE_WAIT); }));
  const auto server = Record(false, pair.serverPort, pair.clientPort);
  auto answers = Handle(Query({server}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(RecordsOf(answers[0]).size(), 1u);
  // The server closes too: the client's end is in TIME_WAIT.
  pair.CloseServer();
  ASSERT_TRUE(tktest::WaitFor(
      [&] { return ListedInState(pair.clientPort, winemu::MIB_TCP_STATE_TIME_WAIT); }));
  const auto client = Record(false, pair.clientPort, pair.serverPort);
  answers = Handle(Query({client}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(RecordsOf(answers[0]).size(), 1u);
}

TEST_F(TcpWatcherTest, BadCountsOtherTypesAndAStoppingFeatureAreIgnored) {
  // A record that would be reported if the query were accepted. Silence below therefore comes from
  // the count, the type or the stopping flag, not from a match.
  const auto gone = Record(false, 1, 2);  // no such connection
  EXPECT_TRUE(Handle(Query({gone}, 0)).empty());
  EXPECT_TRUE(Handle(Query({gone}, 151)).empty());
  std::vector<uint8_t> other = Query({gone});
  const uint32_t type = wire::ASYNC_NETWORK;
  // Overwrites the message type at the start of the body and leaves the rest a valid query.
  std::memcpy(other.data(), &type, 4);
  EXPECT_TRUE(Handle(other).empty());
  Highreed::State().stopping = true;
  EXPECT_TRUE(Handle(Query({gone})).empty());
  // Cleared here as well as in TearDown because the query below must be handled.
  Highreed::State().stopping = false;
  // 150 records of which none exists: all come back in one answer.
  std::vector<wire::TcpConnectionRecord> many;
  for (uint16_t i = 0; i < 150; ++i) many.push_back(Record(false, 1, static_cast<uint16_t>(i)));
  const auto answers = Handle(Query(many));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(RecordsOf(answers[0]).size(), 150u);
}

TEST(TcpTables, SizesStatesAndClassesFollowTheWindowsRules) {
  winemu::DWORD size = 0;
  EXPECT_EQ(winemu::GetExtendedTcpTable(nullptr, &size, true, winemu::kTcpFamilyInet,
                                        winemu::TCP_TABLE_BASIC_CONNECTIONS, 0),
            winemu::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GE(size, 4u);
  // The size is a 4-byte count followed by whole rows.
  EXPECT_EQ((size - 4) % sizeof(winemu::MIB_TCPROW), 0u);
  EXPECT_EQ(winemu::GetExtendedTcpTable(nullptr, nullptr, true, winemu::kTcpFamilyInet,
                                        winemu::TCP_TABLE_BASIC_ALL, 0),
            winemu::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(winemu::GetExtendedTcpTable(nullptr, &size, true, winemu::kTcpFamilyInet6,
                                        winemu::TCP_TABLE_BASIC_ALL, 0),
            winemu::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(winemu::GetExtendedTcpTable(nullptr, &size, true, 99, winemu::TCP_TABLE_BASIC_ALL, 0),
            winemu::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(winemu::GetExtendedTcpTable(nullptr, &size, true, winemu::kTcpFamilyInet,
                                        winemu::TCP_TABLE_OWNER_MODULE_ALL, 0),
            winemu::ERROR_NOT_SUPPORTED);

  // A listener of this process shows in the listener class with its owner.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<uint8_t> table;
  winemu::DWORD result = winemu::ERROR_INSUFFICIENT_BUFFER;
  // The size left by the earlier calls may not fit this class, and the table can grow between
  // calls. Each failed call stores the size it needs, and the loop retries with that.
  while (result == winemu::ERROR_INSUFFICIENT_BUFFER) {
    table.resize(size);
    result = winemu::GetExtendedTcpTable(table.data(), &size, true, winemu::kTcpFamilyInet,
                                         winemu::TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  ASSERT_EQ(result, winemu::ERROR_SUCCESS);
  winemu::DWORD count = 0;
  std::memcpy(&count, table.data(), 4);
  bool found = false;
  for (winemu::DWORD i = 0; i < count; ++i) {
    winemu::MIB_TCPROW_OWNER_PID row;
    std::memcpy(&row, table.data() + 4 + i * sizeof row, sizeof row);
    EXPECT_EQ(row.dwState, winemu::MIB_TCP_STATE_LISTEN);
    // Both sides are in network order, so they are compared as they stand.
    if (static_cast<uint16_t>(row.dwLocalPort) == address.sin_port &&
        row.dwLocalAddr == address.sin_addr.s_addr) {
      found = true;
      EXPECT_EQ(row.dwOwningPid, static_cast<winemu::DWORD>(getpid()));
    }
  }
  EXPECT_TRUE(found);
  close(listener);
}

class TcpWatcherDriverTest : public tktest::DriverLinkFixture {
 protected:
  void SetUp() override {
    DriverLinkFixture::SetUp();
    Highreed::State().stopping = false;  // as the feature's start leaves it
    TCPWatcher::SetAnswerSender(&Answers::Capture);
    std::lock_guard guard(Answers::Instance().lock);
    Answers::Instance().sent.clear();
  }
  void TearDown() override {
    TCPWatcher::SetAnswerSender(nullptr);
    DriverLinkFixture::TearDown();
  }
};

// Covers the path the other tests skip by calling OnTcpQuery directly: registration, the port and
// its consumer thread.
TEST_F(TcpWatcherDriverTest, TheDriversQueryReachesTheWatcherThroughThePort) {
  (void)Configure(Connected());
  ASSERT_TRUE(CompletionPort::Connected());
  LoopbackPair pair(false);
  ASSERT_TRUE(pair.ok);
  const auto live = Record(false, pair.clientPort, pair.serverPort);
  const auto gone = Record(false, pair.clientPort, static_cast<uint16_t>(pair.serverPort + 1));
  const std::vector<uint8_t> query = Query({live, gone});
  wire::ProcessBody* body = windriver::AllocateBody();
  ASSERT_NE(body, nullptr);
  std::memcpy(body, query.data(), query.size());
  ASSERT_EQ(windriver::QueueAsyncMessage(body), kernelemu::STATUS_SUCCESS);
  // The query is handled on another thread, so the test waits here. WaitFor gives up its lock on
  // return, and the lock is taken again below to read the answers.
  ASSERT_TRUE(Answers::Instance().WaitFor(1));
  std::lock_guard guard(Answers::Instance().lock);
  ASSERT_EQ(Answers::Instance().sent.size(), 1u);
  const auto records = RecordsOf(Answers::Instance().sent[0]);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(SameRecord(records[0], gone));
}

}  // namespace
