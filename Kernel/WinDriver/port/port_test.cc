// Tier-1: the port's admission rules, the settings a connection carries,
// the asynchronous queue's bound and its batches.
#include "Kernel/WinDriver/port/port.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "Kernel/KernelEmu/kernel_wfp.h"
#include "Kernel/WinDriver/driver_test_util.h"

namespace {

using namespace kernelemu;
using tktest::DriverFixture;

// Each test starts with the driver running, the device open and the handshake done, so a connect
// made with the current process id already meets the port's process check. Tests that need to hold
// or record sends pass a sink of their own to PortConnect instead of sink_.
class PortTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    ASSERT_EQ(Handshake(), STATUS_SUCCESS);
  }
  // `size` is separate from the context so that a test can announce fewer bytes than it really
  // passes. On success the new port lands in client_.
  NTSTATUS ConnectAs(uint64_t pid, const wire::PortConnectContext& context,
                     uint32_t size = sizeof(wire::PortConnectContext)) {
    return PortConnect(windriver::kPortName, pid, &sink_, &context, size, &client_);
  }
  tktest::ScriptedSink sink_;
};

TEST_F(PortTest, OnlyTheAuthenticatedProcessConnectsWithAWholeContext) {
  wire::PortConnectContext context{};
  // Whole context, wrong process: the id alone must cause this refusal. The next line turns it
  // round, with the right process and a short context, and after both client_ must still be null.
  EXPECT_EQ(ConnectAs(PsGetCurrentProcessId() + 1, context), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ConnectAs(PsGetCurrentProcessId(), context, 83), STATUS_INVALID_PARAMETER_3);
  EXPECT_EQ(client_, nullptr);
  ASSERT_EQ(ConnectAs(PsGetCurrentProcessId(), context), STATUS_SUCCESS);
  ClientPort* second = nullptr;
  // Process and context are both acceptable here, so the standing first connection is the only
  // ground for refusal. The recorded agent id must survive the attempt.
  EXPECT_EQ(PortConnect(windriver::kPortName, PsGetCurrentProcessId(), &sink_, &context,
                        sizeof context, &second),
            STATUS_CONNECTION_COUNT_LIMIT);
  EXPECT_EQ(windriver::g_port.agent_process_id.load(), PsGetCurrentProcessId());
}

TEST_F(PortTest, FileSizeLimitIsClampedAtConnection) {
  // Zero stands for "no limit given" and becomes the maximum of 157286400 bytes (150 MiB); one
  // byte more is cut back to it, while the maximum itself and 4096 are kept as given.
  struct Case {
    uint32_t given, kept;
  } cases[] = {{0, 157286400}, {157286401, 157286400}, {157286400, 157286400}, {4096, 4096}};
  for (const Case& c : cases) {
    wire::PortConnectContext context{};
    context.FileSizeLimit = c.given;
    // NetworkOptions stays zero in the context, so the bit 0 checked below can only have been set
    // by the driver.
    context.NetworkEvents = 1;
    ASSERT_EQ(ConnectAs(PsGetCurrentProcessId(), context), STATUS_SUCCESS);
    EXPECT_EQ(windriver::g_settings.FileSizeLimit.load(), c.kept) << c.given;
    EXPECT_EQ(windriver::g_settings.NetworkOptions.load() & 1u, 1u) << "forced on with network";
    // Only one connection is admitted at a time, so each case has to disconnect before the next
    // can connect.
    PortDisconnect(windriver::kPortName, client_);
    client_ = nullptr;
  }
}

// A service that connects again and again (it restarts, or its connection
// breaks) leaves nothing behind: each disconnect frees its client port, a
// sender that read the port before finds it gone, and the refresh each
// connect runs keeps one authorization filter per layer instead of adding
// one more every time (each of which the engine would call for every
// connection).
TEST_F(PortTest, ReconnectingLeavesNoClientPortOrFilterBehind) {
  wire::PortConnectContext context{};
  context.NetworkEvents = 1;
  context.IsolationEnabled = 1;
  size_t filters = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ConnectAs(PsGetCurrentProcessId(), context), STATUS_SUCCESS);
    EXPECT_EQ(ClientPortCount(), 1u);
    // The first connect sets the baseline, filters of the driver's own start included; the
    // comparison starts to tell something from round 1 on.
    if (round == 0) filters = WfpSnapshot().filters.size();
    EXPECT_EQ(WfpSnapshot().filters.size(), filters);
    // Keeps the old pointer value after the port is freed, to play a sender that read it before
    // the disconnect. It must never be dereferenced here.
    ClientPort* const gone = client_;
    PortDisconnect(windriver::kPortName, client_);
    client_ = nullptr;
    EXPECT_EQ(ClientPortCount(), 0u);
    uint32_t no_reply = 0;
    EXPECT_EQ(FltSendMessage(gone, "x", 1, nullptr, &no_reply, 0), STATUS_PORT_DISCONNECTED);
    PortDisconnect(windriver::kPortName, gone);  // a second disconnect does nothing
    EXPECT_EQ(windriver::g_port.agent_process_id.load(), 0u);
  }
  // A refused connect frees its port too.
  EXPECT_EQ(ConnectAs(PsGetCurrentProcessId() + 1, context), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ClientPortCount(), 0u);
}

TEST_F(PortTest, DisconnectResetsTheSettingsButKeepsTheEpoch) {
  wire::PortConnectContext context{};
  context.ProcessEvents = 1;
  context.DeviceControlMode = 1;
  ASSERT_EQ(ConnectAs(PsGetCurrentProcessId(), context), STATUS_SUCCESS);
  auto clear = tktest::CommandBuffer(0x14);
  clock_->Advance(5);
  ASSERT_EQ(Command(clear), STATUS_SUCCESS);
  const uint64_t epoch = windriver::g_settings.WriteSuppressionEpoch.load();
  // Without a nonzero epoch the last check of this test would also pass if the disconnect had
  // reset it to zero.
  EXPECT_NE(epoch, 0u);
  PortDisconnect(windriver::kPortName, client_);
  client_ = nullptr;
  EXPECT_EQ(windriver::g_settings.ProcessEvents.load(), 0u);
  EXPECT_EQ(windriver::g_settings.DeviceControlMode.load(), 0u);
  EXPECT_EQ(windriver::g_port.agent_process_id.load(), 0u);
  EXPECT_EQ(windriver::g_settings.WriteSuppressionEpoch.load(), epoch);
}

TEST_F(PortTest, ClosingTheDeviceTurnsReportingOff) {
  wire::PortConnectContext context{};
  context.ProcessEvents = 1;
  context.MbrChangeEvents = 1;
  ASSERT_EQ(ConnectAs(PsGetCurrentProcessId(), context), STATUS_SUCCESS);
  // The port is not disconnected first, so what changes below comes from the close alone. Unlike a
  // disconnect, a close clears only part of the settings.
  ASSERT_EQ(Close(), STATUS_SUCCESS);
  EXPECT_EQ(windriver::g_settings.ProcessEvents.load(), 0u);
  EXPECT_EQ(windriver::g_settings.MbrChangeEvents.load(), 1u) << "kept across a close";
  EXPECT_EQ(windriver::g_port.agent_process_id.load(), 0u);
}

// Holds every asynchronous send until released.
class HeldSink : public ClientSink {
 public:
  NTSTATUS Send(const void*, uint32_t, void*, uint32_t*, uint64_t) override {
    // The wait tests released_ under the lock, so a Send that begins after Release returns at once
    // instead of missing the wake-up. The flag never goes back to false.
    std::unique_lock guard(lock_);
    cv_.wait(guard, [this] { return released_; });
    return STATUS_SUCCESS;
  }
  void Release() {
    std::lock_guard guard(lock_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(PortTest, MoreThan4096PendingMessagesAreDroppedAndCounted) {
  HeldSink held;
  wire::PortConnectContext context{};
  // Calls PortConnect directly because ConnectAs always passes sink_.
  ASSERT_EQ(PortConnect(windriver::kPortName, PsGetCurrentProcessId(), &held, &context,
                        sizeof context, &client_),
            STATUS_SUCCESS);
  clock_->Advance(1);
  // The sink lets no send finish, so the count cannot fall while the loop runs: a body already
  // handed to the sink still counts as pending, and exactly 4096 fit.
  for (int i = 0; i < 4096; ++i) {
    ASSERT_EQ(windriver::QueueAsyncMessage(windriver::AllocateBody()), STATUS_SUCCESS) << i;
  }
  // An accepted body belongs to the queue, a refused one stays with the caller. That is why this
  // one is freed here and the 4096 others are not.
  wire::ProcessBody* extra = windriver::AllocateBody();
  EXPECT_EQ(windriver::QueueAsyncMessage(extra), STATUS_INSUFFICIENT_RESOURCES);
  windriver::FreeBody(extra);
  const windriver::PortStatistics stats = windriver::GetPortStatistics();
  EXPECT_EQ(stats.dropped, 1u);
  EXPECT_EQ(stats.pending, 4096u);
  // Exact equality works because the test clock moves only when advanced, and nothing advances it
  // after the drop.
  EXPECT_EQ(stats.last_drop_time, KeQuerySystemTimePrecise());
  // Must come before the flush, which would otherwise wait for work that is still blocked in Send.
  held.Release();
  ExFlushWorkQueue();
  EXPECT_EQ(windriver::GetPortStatistics().pending, 0u);
  EXPECT_EQ(PoolBlocksInUse(windriver::kMessageTag), 0u);
}

// Records each batch of asynchronous sends by the process ids of its
// bodies; the first batch is held until released. Synchronous sends are
// answered at once.
class GatedBatchSink : public ClientSink {
 public:
  NTSTATUS Send(const void*, uint32_t, void* reply, uint32_t* reply_length, uint64_t) override {
    if (reply != nullptr) std::memset(reply, 0, *reply_length);
    std::lock_guard guard(lock_);
    ++sync_sends_;
    return STATUS_SUCCESS;
  }
  // Copies the ids out before blocking, so the record does not depend on the bodies outliving the
  // call.
  NTSTATUS SendBatch(const void* const* messages, uint32_t count, uint32_t length,
                     uint64_t) override {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(length, wire::kBodySize);
      ids.push_back(static_cast<const wire::ProcessBody*>(messages[i])->process_id);
    }
    std::unique_lock guard(lock_);
    batches_.push_back(ids);
    cv_.notify_all();
    // The first batch waits with one entry recorded. A second one makes the size 2, so it passes
    // without Release and its notify_all frees the first as well.
    cv_.wait(guard, [this] { return released_ || batches_.size() > 1; });
    return STATUS_SUCCESS;
  }
  void Release() {
    std::lock_guard guard(lock_);
    released_ = true;
    cv_.notify_all();
  }
  // Gives up after 30 seconds and returns what has been recorded so far, so callers must check the
  // size themselves.
  std::vector<std::vector<uint32_t>> WaitForBatches(size_t count) {
    std::unique_lock guard(lock_);
    cv_.wait_for(guard, std::chrono::seconds(30), [&] { return batches_.size() >= count; });
    return batches_;
  }
  int sync_sends() {
    std::lock_guard guard(lock_);
    return sync_sends_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::vector<uint32_t>> batches_;
  bool released_ = false;
  int sync_sends_ = 0;
};

// The caller owns the body until QueueAsyncMessage accepts it.
wire::ProcessBody* BodyOfProcess(uint32_t process_id) {
  wire::ProcessBody* body = windriver::AllocateBody();
  body->head.type = wire::ASYNC_PROCESS;
  body->process_id = process_id;
  return body;
}

TEST_F(PortTest, AsyncMessagesQueuedDuringASendLeaveTogetherInOrderAndSyncOnesPassThem) {
  GatedBatchSink sink;
  wire::PortConnectContext context{};
  ASSERT_EQ(PortConnect(windriver::kPortName, PsGetCurrentProcessId(), &sink, &context,
                        sizeof context, &client_),
            STATUS_SUCCESS);
  ASSERT_EQ(windriver::QueueAsyncMessage(BodyOfProcess(1)), STATUS_SUCCESS);
  // Waiting until body 1 has reached the sink fixes where the batches split. Without it, body 2 or
  // 3 could still join the first batch, and the expected {1} and {2..11} would depend on timing.
  ASSERT_EQ(sink.WaitForBatches(1).size(), 1u);
  // The first batch is on its way (held by the peer): these wait for it.
  for (uint32_t id = 2; id <= 11; ++id) {
    ASSERT_EQ(windriver::QueueAsyncMessage(BodyOfProcess(id)), STATUS_SUCCESS);
  }
  // A request waiting for its verdict is not queued behind them.
  wire::ProcessBody* request = windriver::AllocateBody();
  request->head.type = wire::SYNC_PROCESS;
  wire::VerdictReply reply{};
  uint32_t reply_length = sizeof reply;
  // Release comes later on this same thread, so if the request had to wait behind the held batch,
  // this call could not be answered by the sink.
  EXPECT_EQ(windriver::SendSyncMessage(request, &reply, &reply_length), STATUS_SUCCESS);
  // A synchronous send leaves the body with its sender, unlike a queued one.
  windriver::FreeBody(request);
  EXPECT_EQ(sink.sync_sends(), 1);
  sink.Release();
  ExFlushWorkQueue();
  const std::vector<std::vector<uint32_t>> batches = sink.WaitForBatches(2);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], std::vector<uint32_t>{1});
  EXPECT_EQ(batches[1], (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(windriver::GetPortStatistics().pending, 0u);
  EXPECT_EQ(PoolBlocksInUse(windriver::kMessageTag), 0u);
}

TEST_F(PortTest, ABurstOfAsyncMessagesArrivesWholeAndInOrderThroughTheDefaultSink) {
  // A sink that sends one at a time (the default SendBatch) gets each body
  // of every batch in the order queued.
  wire::PortConnectContext context{};
  ASSERT_EQ(ConnectAs(PsGetCurrentProcessId(), context), STATUS_SUCCESS);
  constexpr uint32_t kCount = 300;
  for (uint32_t id = 1; id <= kCount; ++id) {
    ASSERT_EQ(windriver::QueueAsyncMessage(BodyOfProcess(id)), STATUS_SUCCESS);
  }
  const auto messages = sink_.WaitForMessages(kCount);
  ASSERT_EQ(messages.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    // Ids start at 1, so message 0 must carry id 1 and message 299 id 300; a lost, doubled or
    // swapped body shows at the first index it shifts.
    ASSERT_EQ(reinterpret_cast<const wire::ProcessBody*>(messages[i].data())->process_id, i + 1);
  }
  // A message can reach the sink before its body is freed, so the pool is counted only after the
  // work has drained.
  ExFlushWorkQueue();
  EXPECT_EQ(PoolBlocksInUse(windriver::kMessageTag), 0u);
}

}  // namespace
