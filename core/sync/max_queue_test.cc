#include "core/sync/max_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "testing/clock_pump.h"
#include "winemu/base/clock.h"

namespace {

using Queue = Vantrell::MaxQueue<int>;
using Handle = Queue::Handle;

Handle Make(int value) { return std::make_shared<int>(value); }

void Fill(Queue& queue, int count, int first = 0) {
  for (int i = 0; i < count; ++i) ASSERT_TRUE(queue.TryPush(Make(first + i)));
}

std::vector<int> Values(const std::vector<Handle>& handles) {
  std::vector<int> out;
  for (const Handle& h : handles) out.push_back(*h);
  return out;
}

TEST(MaxQueueTest, CapacityIsExactAndLoweringItKeepsElements) {
  Queue queue(800);
  Fill(queue, 800);
  EXPECT_FALSE(queue.TryPush(Make(800)));
  EXPECT_EQ(queue.Size(), 800u);
  Handle out;
  ASSERT_TRUE(queue.TryPop(out));
  EXPECT_EQ(*out, 0);
  EXPECT_TRUE(queue.TryPush(Make(801)));

  // A lower limit removes nothing; pushes fail until the count drops below.
  queue.SetMaxSize(798);
  EXPECT_EQ(queue.MaxSize(), 798u);
  EXPECT_EQ(queue.Size(), 800u);
  EXPECT_FALSE(queue.TryPush(Make(1)));
  std::vector<Handle> many;
  ASSERT_TRUE(queue.TryPopMany(many, 2));
  EXPECT_EQ(Values(many), (std::vector<int>{1, 2}));
  EXPECT_FALSE(queue.TryPush(Make(1)));  // 798 held, limit 798
  ASSERT_TRUE(queue.TryPop(out));
  EXPECT_TRUE(queue.TryPush(Make(1)));
}

TEST(MaxQueueTest, StoppedQueueRefusesPushesButHandsOutWhatItHolds) {
  Queue queue(10);
  Fill(queue, 3);
  queue.Stop(false);
  EXPECT_FALSE(queue.TryPush(Make(9)));
  Handle out;
  for (int expected = 0; expected < 3; ++expected) {
    ASSERT_TRUE(queue.WaitPop(out));
    EXPECT_EQ(*out, expected);
  }
  EXPECT_FALSE(queue.WaitPop(out));
  std::vector<Handle> many;
  EXPECT_FALSE(queue.WaitPopMany(many, 5));

  // Reset after a stop without clearing: empty, running, initial capacity.
  queue.SetMaxSize(2);
  queue.Reset();
  EXPECT_EQ(queue.MaxSize(), 10u);
  Fill(queue, 10);
  EXPECT_EQ(queue.Size(), 10u);
  queue.Stop(true);
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(MaxQueueTest, NonWaitingAndTimedPopsOnAnEmptyQueue) {
  winemu::ScopedManualClock clock;
  Queue queue(10);
  std::vector<Handle> many;
  Handle out;
  EXPECT_FALSE(queue.TryPop(out));
  EXPECT_FALSE(queue.PopFor(0, out));  // no wait at all
  Fill(queue, 2);
  EXPECT_FALSE(queue.TryPopMany(many, 0));
  EXPECT_EQ(queue.Size(), 2u);
  ASSERT_TRUE(queue.PopManyFor(500, many, 10));
  EXPECT_EQ(Values(many), (std::vector<int>{0, 1}));

  // One timed wait that ends when the manual clock passes 500 ms.
  const uint64_t before = winemu::GetTickCount64();
  {
    tktest::ClockPump pump(clock.clock(), 50);
    EXPECT_FALSE(queue.PopManyFor(500, many, 10));
  }
  EXPECT_GE(winemu::GetTickCount64() - before, 500u);
}

TEST(MaxQueueTest, TimedPopTakesAnElementPushedDuringTheWait) {
  Queue queue(10);
  std::thread producer([&] {
    // The pop below either finds the element or is woken by this push.
    ASSERT_TRUE(queue.TryPush(Make(7)));
  });
  Handle out;
  const bool got = queue.PopFor(0xFFFFFFF0u, out);
  producer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*out, 7);
}

TEST(MaxQueueTest, MoveAllToSelfDoesNothingAndIntoAFullQueueDiscardsTheRest) {
  Queue source(10);
  Queue target(3);
  Fill(source, 5);
  source.MoveAllTo(source);
  EXPECT_EQ(source.Size(), 5u);
  Fill(target, 1, 100);
  source.MoveAllTo(target);
  EXPECT_EQ(source.Size(), 0u);
  std::vector<Handle> many;
  ASSERT_TRUE(target.TryPopMany(many, 10));
  EXPECT_EQ(Values(many), (std::vector<int>{100, 0, 1}));
}

TEST(MaxQueueTest, BlockedConsumersEndOnPushAndOnStop) {
  Queue queue(10);
  std::atomic<int> got{-1};
  std::thread consumer([&] {
    Handle out;
    if (queue.WaitPop(out)) got = *out;
  });
  ASSERT_TRUE(queue.TryPush(Make(42)));
  consumer.join();
  EXPECT_EQ(got.load(), 42);

  std::atomic<bool> result{true};
  std::thread waiter([&] {
    std::vector<Handle> many;
    result = queue.WaitPopMany(many, 4);
  });
  queue.Stop(false);
  waiter.join();
  EXPECT_FALSE(result.load());
}

// Quiet pushes admit as TryPush does (room, stop) and leave the waking to
// WakeWaiters: a consumer asleep when the batch was pushed gets all of it
// once WakeWaiters runs.
TEST(MaxQueueTest, QuietPushesAreTakenOnceTheWaitersAreWoken) {
  Queue full(2);
  ASSERT_TRUE(full.TryPushQuietly(Make(0)));
  ASSERT_TRUE(full.TryPushQuietly(Make(1)));
  EXPECT_FALSE(full.TryPushQuietly(Make(2))) << "full";
  full.Stop(false);
  EXPECT_FALSE(full.TryPushQuietly(Make(3))) << "stopped";
  EXPECT_EQ(full.Size(), 2u);

  Queue queue(10);
  std::vector<Handle> got;
  std::thread consumer([&] {
    std::vector<Handle> many;
    while (got.size() < 3 && queue.WaitPopMany(many, 3)) {
      got.insert(got.end(), many.begin(), many.end());
      many.clear();
    }
  });
  while (queue.SleepingWaiters() == 0) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.TryPushQuietly(Make(i)));
  queue.WakeWaiters();
  consumer.join();
  EXPECT_EQ(Values(got), (std::vector<int>{0, 1, 2}));
}

// A consumer waiting for one element and one gathering a batch sleep on the
// same queue: a push wakes the one it satisfies, whichever sleeps, and the
// gatherer wakes once its count is there.
TEST(MaxQueueTest, APushWakesTheWaiterItSatisfiesBesideOneGatheringABatch) {
  for (int round = 0; round < 20; ++round) {
    Queue queue(10);
    std::atomic<uint64_t> gathered{0};
    std::thread gatherer([&] { gathered = queue.WaitForCount(3, 0xFFFFFFF0u, queue.Notices()); });
    std::atomic<int> popped{-1};
    std::thread popper([&] {
      Handle out;
      if (queue.WaitPop(out)) popped = *out;
    });
    while (queue.SleepingWaiters() < 2) std::this_thread::yield();
    ASSERT_TRUE(queue.TryPush(Make(1)));
    popper.join();
    EXPECT_EQ(popped.load(), 1);
    EXPECT_EQ(gathered.load(), 0u);  // one element does not end a wait for three
    Fill(queue, 3, 10);
    gatherer.join();
    EXPECT_EQ(gathered.load(), 3u);
    EXPECT_EQ(queue.SleepingWaiters(), 0u);
  }
}

// A derived storage that admits only even numbers.
class EvenQueue : public Vantrell::AbstractMaxQueue<int> {
 public:
  EvenQueue() : AbstractMaxQueue(4) {}
  ~EvenQueue() override { Shutdown(); }

 protected:
  void ClearUnlocked() override { items_.clear(); }
  uint64_t SizeUnlocked() override { return items_.size(); }
  void MoveAllToUnlocked(AbstractMaxQueue& other) override {
    for (Handle& h : items_) (void)other.TryPush(h);
    items_.clear();
  }
  void PushUnlocked(Handle element) override { items_.push_back(std::move(element)); }
  Handle FrontUnlocked() override { return items_.front(); }
  void PopFrontUnlocked() override { items_.erase(items_.begin()); }
  bool Accept(const Handle& element) override { return *element % 2 == 0; }

 private:
  std::vector<Handle> items_;
};

TEST(MaxQueueTest, AdmissionHookRefusesWithoutKeepingTheElement) {
  EvenQueue queue;
  EXPECT_TRUE(queue.TryPush(Make(2)));
  EXPECT_FALSE(queue.TryPush(Make(3)));
  EXPECT_EQ(queue.Size(), 1u);
}

}  // namespace
