// Tier-1: a batch of packets on a socket that takes only part of it: every
// packet arrives whole and in order, another thread's packet goes between
// while the batch waits for room, and a peer that leaves ends the batch.
#include "Kernel/DriverHost/frame_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait_for.h"

namespace {

using driverhost::FrameSocket;

constexpr size_t kPayload = 700;

uint8_t ByteOf(uint32_t sequence, size_t at) { return static_cast<uint8_t>(sequence * 7 + at); }

// `count` packets, each a 4-byte sequence number and a payload of its own.
struct Batch {
  explicit Batch(uint32_t count) : heads(count), payloads(count) {
    for (uint32_t i = 0; i < count; ++i) {
      heads[i] = i;
      payloads[i].resize(kPayload);
      for (size_t j = 0; j < kPayload; ++j) payloads[i][j] = ByteOf(i, j);
      packets.push_back({&heads[i], sizeof heads[i], payloads[i].data(), kPayload});
    }
  }
  std::vector<uint32_t> heads;
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<FrameSocket::Packet> packets;
};

class FrameSocketBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    sender_ = std::make_unique<FrameSocket>(fds[0]);
    receiver_ = fds[1];
  }
  void TearDown() override {
    if (receiver_ >= 0) close(receiver_);
  }
  // Joins the test's threads before what they use goes, also after a
  // failed check: the peer leaves first, so none waits for room.
  struct Joined {
    FrameSocketBatchTest* test;
    ~Joined() {
      if (test->receiver_ >= 0) close(test->receiver_);
      test->receiver_ = -1;
      for (std::thread* thread : {&test->batcher_, &test->single_}) {
        if (thread->joinable()) thread->join();
      }
    }
  };
  // True once the sender's socket has no room for another packet.
  bool SenderFull() const {
    pollfd writable{sender_->fd(), POLLOUT, 0};
    return poll(&writable, 1, 0) == 0;
  }

  std::unique_ptr<FrameSocket> sender_;
  int receiver_ = -1;
  std::thread batcher_;
  std::thread single_;
};

// The system call a thread of this process waits in, or -1.
long WaitingCall(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  file >> number;
  return number;
}

TEST_F(FrameSocketBatchTest, APartlyTakenBatchArrivesWholeInOrderWithAnotherSendBetween) {
  constexpr uint32_t kCount = 3000;  // some 2 MB: far more than the socket holds
  Batch batch(kCount);
  std::atomic<int> sent{-1};
  const uint32_t other = 0xFFFFFFFFu;
  std::atomic<pid_t> other_tid{0};
  std::atomic<bool> other_sent{false};
  const Joined joined{this};
  batcher_ = std::thread(
      [&] { sent = sender_->SendPackets(batch.packets.data(), batch.packets.size()) ? 1 : 0; });
  ASSERT_TRUE(tktest::WaitFor([&] { return SenderFull(); }));
  // While the batch waits for room, another thread's packet is sent: it
  // waits for room too, but not for the rest of the batch.
  single_ = std::thread([&] {
    other_tid = static_cast<pid_t>(syscall(SYS_gettid));
    other_sent = sender_->Send(&other, sizeof other, nullptr, 0);
  });
  ASSERT_TRUE(
      tktest::WaitFor([&] { return other_tid != 0 && WaitingCall(other_tid) == SYS_sendmsg; }));
  uint32_t next = 0;
  long other_at = -1;
  std::vector<uint8_t> packet(sizeof(uint32_t) + kPayload + 64);
  for (long index = 0; next < kCount || other_at < 0; ++index) {
    const ssize_t got = recv(receiver_, packet.data(), packet.size(), 0);
    ASSERT_GT(got, 0) << index;
    uint32_t sequence;
    std::memcpy(&sequence, packet.data(), sizeof sequence);
    if (sequence == other) {
      ASSERT_EQ(got, static_cast<ssize_t>(sizeof other));
      other_at = index;
      continue;
    }
    ASSERT_EQ(sequence, next) << "at packet " << index;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof sequence + kPayload)) << sequence;
    for (size_t j = 0; j < kPayload; ++j) {
      ASSERT_EQ(packet[sizeof sequence + j], ByteOf(sequence, j)) << sequence << " byte " << j;
    }
    ++next;
  }
  batcher_.join();
  single_.join();
  EXPECT_EQ(sent, 1);
  EXPECT_TRUE(other_sent);
  EXPECT_LT(other_at, static_cast<long>(kCount)) << "the single packet waited for the whole batch";
  pollfd readable{receiver_, POLLIN, 0};
  EXPECT_EQ(poll(&readable, 1, 0), 0) << "more than was sent";
}

TEST_F(FrameSocketBatchTest, APeerThatLeavesEndsAWaitingBatch) {
  Batch batch(3000);
  std::atomic<int> sent{-1};
  const Joined joined{this};
  batcher_ = std::thread(
      [&] { sent = sender_->SendPackets(batch.packets.data(), batch.packets.size()) ? 1 : 0; });
  ASSERT_TRUE(tktest::WaitFor([&] { return SenderFull(); }));
  close(receiver_);
  receiver_ = -1;
  batcher_.join();
  EXPECT_EQ(sent, 0);
}

TEST_F(FrameSocketBatchTest, AnEmptyBatchSendsNothing) {
  EXPECT_TRUE(sender_->SendPackets(nullptr, 0));
  pollfd readable{receiver_, POLLIN, 0};
  EXPECT_EQ(poll(&readable, 1, 0), 0);
}

}  // namespace
