// The filter library and the control device against a scripted driver host
// on real AF_UNIX SEQPACKET sockets: loading by name (and a failing load),
// connection refusals, overlapped reads completing on a completion port,
// replies and commands with their bytes and statuses, cancellation, the
// driver going away, and the control device's open, controls and close.
#include "winemu/ipc/filter_port.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Kernel/WinDriver/wire/frames.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/event.h"
#include "winemu/base/handles.h"
#include "winemu/ipc/completion_port.h"
#include "winemu/processes/modules/module_loading.h"

namespace winemu {
namespace {

// A listening socket whose one accepted client is served by `script`.
class ScriptedHost {
 public:
  using Packet = std::vector<uint8_t>;
  ScriptedHost(const std::string& path, std::function<void(int fd)> script) {
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    thread_ = std::thread([this, script] {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      close(fd);
    });
  }
  ~ScriptedHost() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  static Packet Receive(int fd) {
    Packet packet(1 << 16);
    const ssize_t n = recv(fd, packet.data(), packet.size(), 0);
    packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return packet;
  }
  template <typename Head>
  static void Send(int fd, const Head& head, const void* payload = nullptr, size_t size = 0) {
    Packet packet(sizeof head + size);
    std::memcpy(packet.data(), &head, sizeof head);
    if (size > 0) std::memcpy(packet.data() + sizeof head, payload, size);
    ASSERT_EQ(send(fd, packet.data(), packet.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(packet.size()));
  }

 private:
  int listener_ = -1;
  std::thread thread_;
};

wire::PortFrameHeader HeadOf(const ScriptedHost::Packet& packet) {
  wire::PortFrameHeader head{};
  if (packet.size() >= sizeof head) std::memcpy(&head, packet.data(), sizeof head);
  return head;
}

// A bound on the real clock for waits that a fault would leave hanging.
constexpr DWORD kWait = 30000;
// A control code the scripted device answers with 24 bytes.
constexpr DWORD kStatisticsCode = 0x222018;

class FilterPortTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    SetKernelObjectDirectory(root_);
  }
  void TearDown() override {
    SetKernelObjectDirectory("");
    SandboxFixture::TearDown();
  }
  std::string PortPath() const { return root_ + "/TestPort"; }
};

TEST_F(FilterPortTest, LibraryIsLoadedByNameAndItsLoadCanFail) {
  HMODULE library = LoadLibraryW(u"FltLib.dll");
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(GetProcAddress(library, "FilterConnectCommunicationPort"),
            reinterpret_cast<void*>(&FilterConnectCommunicationPort));
  EXPECT_NE(GetProcAddress(library, "FilterReplyMessage"), nullptr);
  EXPECT_TRUE(FreeLibrary(library));
  ScopedApiFault fault("LoadLibrary", "fltlib.dll", ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryW(u"FltLib.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(FilterPortTest, ConnectionFailures) {
  HANDLE port = nullptr;
  EXPECT_EQ(FilterConnectCommunicationPort(u"\\TestPort", 0, nullptr, 0, nullptr, &port),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FilterConnectCommunicationPort(u"\\..\\x", 0, nullptr, 0, nullptr, &port),
            E_INVALIDARG);
  ScriptedHost host(PortPath(), [](int fd) {
    ScriptedHost::Receive(fd);
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortConnectResult,
                                                 static_cast<int32_t>(STATUS_ACCESS_DENIED), 0});
  });
  EXPECT_EQ(FilterConnectCommunicationPort(u"\\TestPort", 0, nullptr, 0, nullptr, &port),
            HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(port, nullptr);
}

// Closing the port returns once the driver has read its end and ended the
// connection on its side (here: marked it ended, then closed), so that a
// client connecting next never finds the last one's end still to come. A
// message the driver sent meanwhile, which nobody reads, does not hold the
// close up.
TEST_F(FilterPortTest, ClosingThePortWaitsForTheDriverToEndTheConnection) {
  std::atomic<bool> ended{false};
  ScriptedHost host(PortPath(), [&](int fd) {
    ScriptedHost::Receive(fd);
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortConnectResult, 0, 0});
    const FILTER_MESSAGE_HEADER message{0, 0, 7};
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortMessage, 0, 7}, &message,
                       sizeof message);
    while (!ScriptedHost::Receive(fd).empty()) {
    }
    ended = true;
  });
  HANDLE port = nullptr;
  ASSERT_EQ(FilterConnectCommunicationPort(u"\\TestPort", 0, nullptr, 0, nullptr, &port), S_OK);
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_TRUE(ended.load());
}

TEST_F(FilterPortTest, MessagesRepliesCommandsAndTheEnd) {
  // What the host's thread received, read by the test once the port told
  // it was done (the socket's order is not one the thread sanitizer sees).
  std::mutex seen_lock;
  std::vector<uint8_t> context_seen;
  ScriptedHost::Packet reply_seen;
  ScriptedHost host(PortPath(), [&](int fd) {
    auto connect = ScriptedHost::Receive(fd);
    {
      std::lock_guard hold(seen_lock);
      context_seen.assign(connect.begin() + sizeof(wire::PortFrameHeader), connect.end());
    }
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortConnectResult, 0, 0});
    // A command: the driver rewrites the payload and fails with a status.
    auto command = ScriptedHost::Receive(fd);
    std::vector<uint8_t> rewritten(command.begin() + sizeof(wire::PortFrameHeader), command.end());
    rewritten[12] = 0x5A;
    ScriptedHost::Send(
        fd,
        wire::PortFrameHeader{wire::kPortCommandResult, static_cast<int32_t>(STATUS_NOT_SUPPORTED),
                              HeadOf(command).id},
        rewritten.data(), rewritten.size());
    // A message with id 77, answered by the client.
    const FILTER_MESSAGE_HEADER header{12, 0, 77};
    std::vector<uint8_t> message(sizeof header + 8, 0);
    std::memcpy(message.data(), &header, sizeof header);
    message[sizeof header] = 0x42;
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortMessage, 0, 77}, message.data(),
                       message.size());
    {
      auto reply = ScriptedHost::Receive(fd);
      std::lock_guard hold(seen_lock);
      reply_seen = std::move(reply);
    }
    ScriptedHost::Receive(fd);  // a last command, left unanswered: the driver goes
  });
  HANDLE port = nullptr;
  const uint8_t context[4] = {1, 2, 3, 4};
  ASSERT_EQ(FilterConnectCommunicationPort(u"\\TestPort", 0, context, 4, nullptr, &port), S_OK);
  HANDLE completion = CreateIoCompletionPort(port, nullptr, 9, 2);
  ASSERT_NE(completion, nullptr);

  std::vector<uint8_t> command = {1, 0, 0, 0, 0x54, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  DWORD returned = 7;
  EXPECT_EQ(FilterSendMessage(port, command.data(), 16, nullptr, 0, &returned),
            HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(command[12], 0x5A) << "the driver's bytes replace the input";
  EXPECT_EQ(returned, 0u);

  std::vector<uint8_t> buffer(64, 0);
  OVERLAPPED overlapped{};
  EXPECT_EQ(FilterGetMessage(port, reinterpret_cast<FILTER_MESSAGE_HEADER*>(buffer.data()), 64,
                             &overlapped),
            HRESULT_FROM_WIN32(ERROR_IO_PENDING));
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* done = nullptr;
  ASSERT_TRUE(GetQueuedCompletionStatus(completion, &bytes, &key, &done, kWait));
  EXPECT_EQ(done, &overlapped);
  EXPECT_EQ(key, 9u);
  EXPECT_EQ(bytes, 24u);
  EXPECT_EQ(reinterpret_cast<FILTER_MESSAGE_HEADER*>(buffer.data())->MessageId, 77u);
  EXPECT_EQ(buffer[sizeof(FILTER_MESSAGE_HEADER)], 0x42);

  struct {
    FILTER_REPLY_HEADER header;
    uint32_t verdict[3];
  } reply{{0, 0, 77}, {0, 0, 2}};
  EXPECT_EQ(FilterReplyMessage(port, &reply.header, 15), E_INVALIDARG);
  ASSERT_EQ(FilterReplyMessage(port, &reply.header, 28), S_OK);

  // A read and a command pending when the driver goes away end with
  // ERROR_INVALID_HANDLE.
  ASSERT_EQ(FilterGetMessage(port, reinterpret_cast<FILTER_MESSAGE_HEADER*>(buffer.data()), 64,
                             &overlapped),
            HRESULT_FROM_WIN32(ERROR_IO_PENDING));
  EXPECT_EQ(FilterSendMessage(port, command.data(), 16, nullptr, 0, nullptr),
            HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(GetQueuedCompletionStatus(completion, &bytes, &key, &done, kWait));
  EXPECT_EQ(done, &overlapped);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  std::lock_guard hold(seen_lock);
  EXPECT_EQ(std::vector<uint8_t>(context, context + 4), context_seen);
  EXPECT_EQ(HeadOf(reply_seen).kind, wire::kPortReply);
  EXPECT_EQ(HeadOf(reply_seen).id, 77u);
  ASSERT_EQ(reply_seen.size(), 16u + 12u) << "the reply header becomes the frame's head";
  EXPECT_EQ(reply_seen[16 + 8], 2);
  EXPECT_EQ(FilterSendMessage(port, command.data(), 16, nullptr, 0, nullptr),
            HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(completion));
  EXPECT_TRUE(CloseHandle(port));
}

TEST_F(FilterPortTest, CancelEndsPendingReadsAndTimedWaitsTimeOut) {
  ScriptedHost host(PortPath(), [](int fd) {
    ScriptedHost::Receive(fd);
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortConnectResult, 0, 0});
    ScriptedHost::Receive(fd);  // until the client goes
  });
  HANDLE port = nullptr;
  ASSERT_EQ(FilterConnectCommunicationPort(u"\\TestPort", 0, nullptr, 0, nullptr, &port), S_OK);
  HANDLE completion = CreateIoCompletionPort(port, nullptr, 0, 1);
  std::vector<uint8_t> a(64), b(64);
  OVERLAPPED first{}, second{};
  for (auto [buffer, overlapped] : {std::pair{&a, &first}, std::pair{&b, &second}}) {
    ASSERT_EQ(FilterGetMessage(port, reinterpret_cast<FILTER_MESSAGE_HEADER*>(buffer->data()), 64,
                               overlapped),
              HRESULT_FROM_WIN32(ERROR_IO_PENDING));
  }
  DWORD bytes;
  ULONG_PTR key;
  OVERLAPPED* done = nullptr;
  EXPECT_FALSE(GetQueuedCompletionStatus(completion, &bytes, &key, &done, 0));
  EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
  EXPECT_EQ(done, nullptr);
  EXPECT_TRUE(CancelIoEx(port, &second));
  EXPECT_FALSE(CancelIoEx(port, &second));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  EXPECT_FALSE(GetQueuedCompletionStatus(completion, &bytes, &key, &done, kWait));
  EXPECT_EQ(done, &second);
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_TRUE(CancelIoEx(port, nullptr));
  EXPECT_FALSE(GetQueuedCompletionStatus(completion, &bytes, &key, &done, kWait));
  EXPECT_EQ(done, &first);
  ASSERT_TRUE(PostQueuedCompletionStatus(completion, 5, 6, nullptr));
  EXPECT_TRUE(GetQueuedCompletionStatus(completion, &bytes, &key, &done, kWait));
  EXPECT_EQ(bytes, 5u);
  EXPECT_EQ(key, 6u);
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_TRUE(CloseHandle(completion));
}

// The socket is read by whichever thread waits: a command's result must
// reach its sender while a thread waiting on the completion port reads, a
// message must reach that waiter, and a read that signals an event (no
// port to wait on) must still complete.
TEST_F(FilterPortTest, FramesReachTheirWaitersWhoeverReadsTheSocket) {
  ScriptedHost host(PortPath(), [](int fd) {
    ScriptedHost::Receive(fd);
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortConnectResult, 0, 0});
    const auto command = ScriptedHost::Receive(fd);
    if (command.size() < 16) return;
    std::vector<uint8_t> answer(command.begin() + 16, command.end());
    answer[0] = 0xA1;
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortCommandResult, 0, HeadOf(command).id},
                       answer.data(), answer.size());
    const FILTER_MESSAGE_HEADER header{0, 0, 41};
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortMessage, 0, 41}, &header,
                       sizeof header);
    ScriptedHost::Receive(fd);  // until the client goes
  });
  HANDLE port = nullptr;
  ASSERT_EQ(FilterConnectCommunicationPort(u"\\TestPort", 0, nullptr, 0, nullptr, &port), S_OK);
  HANDLE completion = CreateIoCompletionPort(port, nullptr, 0, 2);
  ASSERT_NE(completion, nullptr);
  std::vector<uint8_t> buffer(64);
  OVERLAPPED overlapped{};
  ASSERT_EQ(FilterGetMessage(port, reinterpret_cast<FILTER_MESSAGE_HEADER*>(buffer.data()), 64,
                             &overlapped),
            HRESULT_FROM_WIN32(ERROR_IO_PENDING));
  OVERLAPPED* done = nullptr;
  std::thread waiter([&] {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    EXPECT_TRUE(GetQueuedCompletionStatus(completion, &bytes, &key, &done, kWait));
  });
  uint8_t command[8] = {1};
  EXPECT_EQ(FilterSendMessage(port, command, sizeof command, nullptr, 0, nullptr), S_OK);
  EXPECT_EQ(command[0], 0xA1) << "the result reached the sender";
  waiter.join();
  EXPECT_EQ(done, &overlapped);
  EXPECT_EQ(reinterpret_cast<FILTER_MESSAGE_HEADER*>(buffer.data())->MessageId, 41u);
  EXPECT_TRUE(CloseHandle(completion));
  EXPECT_TRUE(CloseHandle(port));

  ScriptedHost second(PortPath() + "2", [](int fd) {
    ScriptedHost::Receive(fd);
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortConnectResult, 0, 0});
    const FILTER_MESSAGE_HEADER header{0, 0, 9};
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortMessage, 0, 9}, &header, sizeof header);
    ScriptedHost::Receive(fd);
  });
  ASSERT_EQ(FilterConnectCommunicationPort(u"\\TestPort2", 0, nullptr, 0, nullptr, &port), S_OK);
  OVERLAPPED signalled{};
  signalled.hEvent = CreateEventW(nullptr, true, false, nullptr);
  ASSERT_EQ(FilterGetMessage(port, reinterpret_cast<FILTER_MESSAGE_HEADER*>(buffer.data()), 64,
                             &signalled),
            HRESULT_FROM_WIN32(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(signalled.hEvent, kWait), WAIT_OBJECT_0);
  EXPECT_EQ(reinterpret_cast<FILTER_MESSAGE_HEADER*>(buffer.data())->MessageId, 9u);
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_TRUE(CloseHandle(signalled.hEvent));
}

// Messages of every length reach the reads in turn whole, byte for byte:
// one that fills its read exactly, one a byte too long for it (lost, and
// the next one still comes), and one longer than a driver message.
TEST_F(FilterPortTest, EachMessageFillsItsReadWholeOrIsLostAlone) {
  struct Case {
    size_t length;  // the message, its FILTER_MESSAGE_HEADER included
    size_t buffer;  // the read's buffer
    bool delivered;
  };
  const Case cases[] = {
      {sizeof(FILTER_MESSAGE_HEADER), sizeof(FILTER_MESSAGE_HEADER), true},
      {6088, 6088, true},
      {6089, 6088, false},
      {100000, 128 * 1024, true},
      {40, 6088, true},
  };
  const auto message_of = [](size_t index, size_t length) {
    std::vector<uint8_t> message(length);
    for (size_t i = 0; i < length; ++i) message[i] = static_cast<uint8_t>(i * 7 + index);
    const FILTER_MESSAGE_HEADER header{0, 0, 100 + index};
    std::memcpy(message.data(), &header, sizeof header);
    return message;
  };
  ScriptedHost host(PortPath(), [&](int fd) {
    ScriptedHost::Receive(fd);
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortConnectResult, 0, 0});
    for (size_t i = 0; i < std::size(cases); ++i) {
      const std::vector<uint8_t> message = message_of(i, cases[i].length);
      ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortMessage, 0, 100 + i}, message.data(),
                         message.size());
    }
    ScriptedHost::Receive(fd);  // until the client goes
  });
  HANDLE port = nullptr;
  ASSERT_EQ(FilterConnectCommunicationPort(u"\\TestPort", 0, nullptr, 0, nullptr, &port), S_OK);
  HANDLE completion = CreateIoCompletionPort(port, nullptr, 0, 1);
  ASSERT_NE(completion, nullptr);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> buffer(cases[i].buffer, 0xEE);
    OVERLAPPED overlapped{};
    ASSERT_EQ(FilterGetMessage(port, reinterpret_cast<FILTER_MESSAGE_HEADER*>(buffer.data()),
                               static_cast<DWORD>(buffer.size()), &overlapped),
              HRESULT_FROM_WIN32(ERROR_IO_PENDING));
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    const bool ok = GetQueuedCompletionStatus(completion, &bytes, &key, &done, kWait);
    ASSERT_EQ(done, &overlapped);
    if (!cases[i].delivered) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      continue;
    }
    ASSERT_TRUE(ok);
    ASSERT_EQ(bytes, cases[i].length);
    buffer.resize(bytes);
    EXPECT_EQ(buffer, message_of(i, cases[i].length));
  }
  EXPECT_TRUE(CloseHandle(completion));
  EXPECT_TRUE(CloseHandle(port));
}

// Several consumers share one completion port, as the service's readers
// do: every message reaches exactly one read, the reads in the order they
// were issued get the messages in the order they were sent, and the
// driver's going away ends every read still pending.
TEST_F(FilterPortTest, ManyConsumersShareTheMessagesOncePerReadInIssueOrder) {
  constexpr uint64_t kMessages = 400;
  constexpr int kConsumers = 4;
  constexpr int kReads = 3;
  ScriptedHost host(PortPath(), [](int fd) {
    ScriptedHost::Receive(fd);
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortConnectResult, 0, 0});
    for (uint64_t id = 1; id <= kMessages; ++id) {
      const FILTER_MESSAGE_HEADER header{0, 0, id};
      ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortMessage, 0, id}, &header,
                         sizeof header);
    }
    // Gone once the client has asked for the last read (the command says so).
    ScriptedHost::Receive(fd);
  });
  HANDLE port = nullptr;
  ASSERT_EQ(FilterConnectCommunicationPort(u"\\TestPort", 0, nullptr, 0, nullptr, &port), S_OK);
  HANDLE completion = CreateIoCompletionPort(port, nullptr, 0, kConsumers);
  ASSERT_NE(completion, nullptr);

  struct Read {
    FILTER_MESSAGE_HEADER message;
    OVERLAPPED overlapped;
  };
  std::vector<Read> reads(kReads);
  std::mutex lock;
  std::condition_variable changed;
  std::vector<OVERLAPPED*> issued;     // every read issued, in order
  std::vector<OVERLAPPED*> completed;  // the read of message k at k - 1
  std::vector<uint64_t> seen;          // message ids, as taken
  int ended = 0;                       // reads ended by the driver's going
  auto issue = [&](Read* read) {       // under `lock`
    issued.push_back(&read->overlapped);
    return FilterGetMessage(port, &read->message, sizeof read->message, &read->overlapped);
  };
  {
    std::lock_guard guard(lock);
    for (Read& read : reads) ASSERT_EQ(issue(&read), HRESULT_FROM_WIN32(ERROR_IO_PENDING));
  }
  completed.resize(kMessages, nullptr);
  std::thread goer;
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&] {
      for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* done = nullptr;
        const bool ok = GetQueuedCompletionStatus(completion, &bytes, &key, &done, INFINITE);
        if (done == nullptr) return;  // the port is closed
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        Read* read =
            reinterpret_cast<Read*>(reinterpret_cast<uint8_t*>(done) - offsetof(Read, overlapped));
        std::lock_guard guard(lock);
        if (error == ERROR_INVALID_HANDLE) {
          ++ended;
        } else {
          EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
          EXPECT_EQ(bytes, sizeof(FILTER_MESSAGE_HEADER));
          const uint64_t id = read->message.MessageId;
          seen.push_back(id);
          if (id >= 1 && id <= kMessages) completed[id - 1] = done;
          if (seen.size() == kMessages) {
            goer = std::thread([port] {  // tells the host to go
              uint8_t last[4] = {1};
              (void)FilterSendMessage(port, last, sizeof last, nullptr, 0, nullptr);
            });
          }
          const HRESULT again = issue(read);
          EXPECT_TRUE(again == HRESULT_FROM_WIN32(ERROR_IO_PENDING) ||
                      again == HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
          if (again == HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE)) ++ended;
        }
        changed.notify_all();
      }
    });
  }
  {
    std::unique_lock guard(lock);
    EXPECT_TRUE(
        changed.wait_for(guard, std::chrono::milliseconds(kWait), [&] { return ended == kReads; }))
        << seen.size() << " messages taken, " << ended << " reads ended";
  }
  EXPECT_TRUE(CloseHandle(completion));  // ends the consumers' waits
  for (std::thread& consumer : consumers) consumer.join();
  if (goer.joinable()) goer.join();
  std::vector<uint64_t> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(sorted.size(), kMessages);
  for (uint64_t i = 0; i < kMessages; ++i) EXPECT_EQ(sorted[i], i + 1) << "taken once each";
  for (uint64_t i = 0; i < kMessages; ++i) {
    EXPECT_EQ(completed[i], issued[i])
        << "message " << i + 1 << " reached the read issued " << i + 1 << "th";
  }
  EXPECT_TRUE(CloseHandle(port));
}

// Closing the completion port ends every wait on it, however many threads
// wait and whichever of them reads the socket.
TEST_F(FilterPortTest, ClosingThePortEndsEveryWait) {
  ScriptedHost host(PortPath(), [](int fd) {
    ScriptedHost::Receive(fd);
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortConnectResult, 0, 0});
    ScriptedHost::Receive(fd);  // until the client goes
  });
  HANDLE port = nullptr;
  ASSERT_EQ(FilterConnectCommunicationPort(u"\\TestPort", 0, nullptr, 0, nullptr, &port), S_OK);
  HANDLE completion = CreateIoCompletionPort(port, nullptr, 0, 4);
  ASSERT_NE(completion, nullptr);
  std::vector<uint8_t> buffer(64);
  OVERLAPPED overlapped{};
  ASSERT_EQ(FilterGetMessage(port, reinterpret_cast<FILTER_MESSAGE_HEADER*>(buffer.data()), 64,
                             &overlapped),
            HRESULT_FROM_WIN32(ERROR_IO_PENDING));
  constexpr int kWaiters = 5;
  std::atomic<int> started{0};
  std::vector<std::future<DWORD>> waits;
  for (int i = 0; i < kWaiters; ++i) {
    waits.push_back(std::async(std::launch::async, [&] {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* done = nullptr;
      started.fetch_add(1);
      EXPECT_FALSE(GetQueuedCompletionStatus(completion, &bytes, &key, &done, INFINITE));
      EXPECT_EQ(done, nullptr);
      return GetLastError();
    }));
  }
  while (started.load() < kWaiters) std::this_thread::yield();
  EXPECT_TRUE(CloseHandle(completion));
  for (std::future<DWORD>& wait : waits) {
    ASSERT_EQ(wait.wait_for(std::chrono::milliseconds(kWait)), std::future_status::ready);
    const DWORD error = wait.get();
    // A thread that had not reached its wait yet finds the handle gone.
    EXPECT_TRUE(error == ERROR_ABANDONED_WAIT_0 || error == ERROR_INVALID_HANDLE) << error;
  }
  EXPECT_TRUE(CloseHandle(port));
}

// Packets posted from elsewhere (a cancel, a stop) reach the threads that
// wait reading the socket, however many of them wait: each post is taken
// once, by a waiter, and a message the driver sends afterwards still
// reaches a reader.
TEST_F(FilterPortTest, PacketsPostedFromElsewhereReachTheReadingWaiters) {
  constexpr int kWaiters = 4;
  ScriptedHost host(PortPath(), [](int fd) {
    ScriptedHost::Receive(fd);
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortConnectResult, 0, 0});
    // The client asks for the message: its command is answered first.
    const auto ask = ScriptedHost::Receive(fd);
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortCommandResult, 0, HeadOf(ask).id});
    const FILTER_MESSAGE_HEADER header{0, 0, 77};
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortMessage, 0, 77}, &header,
                       sizeof header);
    ScriptedHost::Receive(fd);  // until the client goes
  });
  HANDLE port = nullptr;
  ASSERT_EQ(FilterConnectCommunicationPort(u"\\TestPort", 0, nullptr, 0, nullptr, &port), S_OK);
  HANDLE completion = CreateIoCompletionPort(port, nullptr, 0, kWaiters);
  ASSERT_NE(completion, nullptr);
  FILTER_MESSAGE_HEADER message{};
  OVERLAPPED overlapped{};
  ASSERT_EQ(FilterGetMessage(port, &message, sizeof message, &overlapped),
            HRESULT_FROM_WIN32(ERROR_IO_PENDING));
  const auto take = [&] {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    const bool ok = GetQueuedCompletionStatus(completion, &bytes, &key, &done, kWait);
    return ok ? (done == &overlapped ? ULONG_PTR{1000} : key) : ULONG_PTR{0};
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::future<ULONG_PTR>> waits;
    for (int i = 0; i < kWaiters; ++i) waits.push_back(std::async(std::launch::async, take));
    for (ULONG_PTR key = 1; key <= kWaiters; ++key) {
      ASSERT_TRUE(PostQueuedCompletionStatus(completion, 0, key, nullptr));
    }
    std::vector<ULONG_PTR> keys;
    for (std::future<ULONG_PTR>& wait : waits) {
      ASSERT_EQ(wait.wait_for(std::chrono::milliseconds(kWait)), std::future_status::ready);
      keys.push_back(wait.get());
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<ULONG_PTR>{1, 2, 3, 4})) << "each post taken once";
  }
  std::vector<std::future<ULONG_PTR>> waits;
  for (int i = 0; i < kWaiters; ++i) waits.push_back(std::async(std::launch::async, take));
  uint8_t ask[4] = {1};
  EXPECT_EQ(FilterSendMessage(port, ask, sizeof ask, nullptr, 0, nullptr), S_OK)
      << "the command's result reaches its sender while the waiters read";
  // One waiter takes the message; the others end with the port's close.
  const auto any_ready = [&] {
    for (std::future<ULONG_PTR>& wait : waits) {
      if (wait.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
    }
    return false;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  while (!any_ready() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_TRUE(CloseHandle(completion));
  int messages = 0;
  for (std::future<ULONG_PTR>& wait : waits) {
    ASSERT_EQ(wait.wait_for(std::chrono::milliseconds(kWait)), std::future_status::ready);
    messages += wait.get() == 1000 ? 1 : 0;
  }
  EXPECT_EQ(messages, 1);
  EXPECT_EQ(message.MessageId, 77u);
  EXPECT_TRUE(CloseHandle(port));
}

// A wake-up that reaches the port while nobody reads it yet (the port's
// waiter has found the queue empty and is on its way into its read) ends
// the read that starts next: a packet posted in that moment is never left
// behind a read that waits for ever.
TEST_F(FilterPortTest, AWakeUpBeforeTheReadStartsEndsThatRead) {
  ScriptedHost host(PortPath(), [](int fd) {
    ScriptedHost::Receive(fd);
    ScriptedHost::Send(fd, wire::PortFrameHeader{wire::kPortConnectResult, 0, 0});
    ScriptedHost::Receive(fd);  // until the client goes
  });
  HANDLE port = nullptr;
  ASSERT_EQ(FilterConnectCommunicationPort(u"\\TestPort", 0, nullptr, 0, nullptr, &port), S_OK);
  HANDLE completion = CreateIoCompletionPort(port, nullptr, 0, 1);
  ASSERT_NE(completion, nullptr);
  const std::shared_ptr<CompletionSource> source = ReferenceHandle<CompletionSource>(port);
  ASSERT_NE(source, nullptr);
  source->WakeReader();
  std::future<bool> read =
      std::async(std::launch::async, [&] { return source->ReadOnce(INFINITE); });
  const bool ended = read.wait_for(std::chrono::milliseconds(kWait)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the read waited past the wake-up that came before it";
  EXPECT_TRUE(CloseHandle(completion));
  EXPECT_TRUE(CloseHandle(port));  // ends a read left waiting
  EXPECT_TRUE(read.get());
}

TEST_F(FilterPortTest, ControlDeviceOpensControlsAndCloses) {
  const char16_t* name = u"\\\\.\\{72FA9D4C-F96A-43AA-9D0E-E393E6A2C5C3}";
  EXPECT_EQ(CreateFileW(name, 0xC0000000, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::vector<uint32_t> kinds;
  std::optional<ScriptedHost> host;
  host.emplace(root_ + "/{72FA9D4C-F96A-43AA-9D0E-E393E6A2C5C3}", [&](int fd) {
    for (;;) {
      auto packet = ScriptedHost::Receive(fd);
      if (packet.size() < 16) return;
      wire::DeviceFrameHeader head;
      std::memcpy(&head, packet.data(), sizeof head);
      kinds.push_back(head.kind);
      if (head.kind == wire::kDeviceIoctl && head.code == kStatisticsCode) {
        const uint8_t out[24] = {7};
        ScriptedHost::Send(fd, wire::DeviceFrameHeader{wire::kDeviceResult, 0, 24, 0}, out, 24);
      } else if (head.kind == wire::kDeviceIoctl) {
        ScriptedHost::Send(
            fd, wire::DeviceFrameHeader{wire::kDeviceResult,
                                        static_cast<uint32_t>(STATUS_NOT_SUPPORTED), 0, 0});
      } else {
        ScriptedHost::Send(fd, wire::DeviceFrameHeader{wire::kDeviceResult, 0, 0, 0});
      }
    }
  });
  HANDLE device = CreateFileW(name, 0xC0000000, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  uint8_t out[24] = {};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(device, kStatisticsCode, nullptr, 0, out, 24, &returned, nullptr));
  EXPECT_EQ(returned, 24u);
  EXPECT_EQ(out[0], 7);
  EXPECT_FALSE(DeviceIoControl(device, 0x222008, out, 12, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(CloseHandle(device));
  host.reset();  // the script has answered the close request by now
  EXPECT_EQ(kinds, (std::vector<uint32_t>{wire::kDeviceCreate, wire::kDeviceIoctl,
                                          wire::kDeviceIoctl, wire::kDeviceClose}));
}

}  // namespace
}  // namespace winemu
