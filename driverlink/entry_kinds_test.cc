// Subscriptions by kind against the driver host over the real port: each
// subscriber is called with the driver's messages of its own kind only,
// whatever else the driver sends, and a kind without a message of its own
// cannot be subscribed.
#include "driverlink/entry_kinds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "driverlink/driver_link_test_util.h"
#include "testing/wait_for.h"

namespace {

// The message codes one subscriber was called with.
struct Seen {
  std::mutex lock;
  std::vector<uint32_t> types;

  size_t Count() {
    std::lock_guard guard(lock);
    return types.size();
  }
  std::vector<uint32_t> Types() {
    std::lock_guard guard(lock);
    return types;
  }
};

void Record(const uint8_t* body, uint64_t context) {
  wire::BodyHead head;
  std::memcpy(&head, body, sizeof head);
  auto* seen = reinterpret_cast<Seen*>(context);
  std::lock_guard guard(seen->lock);
  seen->types.push_back(head.type);
}

void Send(uint32_t type) {
  wire::ProcessBody* body = nullptr;
  while ((body = windriver::AllocateBody()) == nullptr) std::this_thread::yield();
  body->head.type = type;
  while (windriver::QueueAsyncMessage(body) != 0) std::this_thread::yield();
}

class EntryKindsTest : public tktest::DriverLinkFixture {};

TEST_F(EntryKindsTest, ASubscriberOfOneKindSeesOnlyThatKind) {
  (void)Configure(Connected());
  Seen registry;
  Seen pipes;
  Seen handles;
  ASSERT_EQ(
      Kernel::SubscribeKind(Kernel::kEntryRegistry, &Record, reinterpret_cast<uint64_t>(&registry)),
      kStatusSuccess);
  ASSERT_EQ(Kernel::SubscribeKind(Kernel::kEntryPipe, &Record, reinterpret_cast<uint64_t>(&pipes)),
            kStatusSuccess);
  ASSERT_EQ(Kernel::SubscribeKind(Kernel::kEntryProcessHandle, &Record,
                                  reinterpret_cast<uint64_t>(&handles)),
            kStatusSuccess);
  // Interleaved, with kinds nobody here subscribed to among them.
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    Send(wire::ASYNC_REGISTRY);
    Send(wire::ASYNC_IMAGE_LOAD);
    Send(wire::ASYNC_PIPE);
    Send(wire::ASYNC_NETWORK);
    if (i % 2 == 0) Send(wire::ASYNC_PROCESS_HANDLE);
  }
  ASSERT_TRUE(tktest::WaitFor([&] {
    return registry.Count() >= kRounds && pipes.Count() >= kRounds &&
           handles.Count() >= kRounds / 2;
  }));
  // Once withdrawn, no call of a subscriber runs any more.
  Kernel::UnsubscribeKind(Kernel::kEntryRegistry, &Record, reinterpret_cast<uint64_t>(&registry));
  Kernel::UnsubscribeKind(Kernel::kEntryPipe, &Record, reinterpret_cast<uint64_t>(&pipes));
  Kernel::UnsubscribeKind(Kernel::kEntryProcessHandle, &Record,
                          reinterpret_cast<uint64_t>(&handles));
  // The host may report more of a kind of its own accord; never another kind.
  const struct {
    Seen* seen;
    uint32_t type;
  } subscribers[] = {{&registry, wire::ASYNC_REGISTRY},
                     {&pipes, wire::ASYNC_PIPE},
                     {&handles, wire::ASYNC_PROCESS_HANDLE}};
  for (const auto& subscriber : subscribers) {
    for (const uint32_t type : subscriber.seen->Types()) EXPECT_EQ(type, subscriber.type);
  }
}

TEST(EntryKinds, OnlyAKindWithAMessageOfItsOwnIsSubscribed) {
  const struct {
    Kernel::KernelQueueEntryKind kind;
    uint32_t type;
  } cases[] = {
      {Kernel::kEntryNone, 0},
      {Kernel::kEntryProcess, wire::ASYNC_PROCESS},
      {Kernel::kEntryFile, wire::ASYNC_LOCAL_FILE},
      {Kernel::kEntryRegistry, wire::ASYNC_REGISTRY},
      {Kernel::kEntryImageLoad, wire::ASYNC_IMAGE_LOAD},
      {Kernel::kEntryNetwork, wire::ASYNC_NETWORK},
      {Kernel::kEntryVolume, wire::ASYNC_VOLUME_CHANGE},
      {Kernel::kEntryDeviceArrival, 0},
      {Kernel::kEntryDeviceRemoval, 0},
      {Kernel::kEntryPipe, wire::ASYNC_PIPE},
      {Kernel::kEntryProcessHandle, wire::ASYNC_PROCESS_HANDLE},
      {Kernel::kEntryConnectionQuery, wire::ASYNC_TCP_CONNECTIONS_QUERY_REQUEST},
      {Kernel::kEntryDeviceBlocked, wire::ASYNC_DEVICE_CONTROL_BLOCKED},
      {Kernel::kEntryRawDumpCompleted, wire::ASYNC_RAW_MEMORY_DUMP_COMPLETED},
      {Kernel::kEntryLiveDumpCompleted, wire::ASYNC_KERNEL_LIVE_DUMP_COMPLETED},
      {static_cast<Kernel::KernelQueueEntryKind>(99), 0},
  };
  Seen seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(Kernel::MessageTypeOf(c.kind), c.type);
    if (c.type != 0) continue;
    EXPECT_EQ(Kernel::SubscribeKind(c.kind, &Record, reinterpret_cast<uint64_t>(&seen)),
              kStatusInvalidParameter);
  }
  EXPECT_EQ(Kernel::SubscribeKind(Kernel::kEntryPipe, nullptr, 0), kStatusInvalidParameter);
}

}  // namespace
