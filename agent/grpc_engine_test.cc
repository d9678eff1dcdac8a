#include "agent/internal/grpc_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "testing/wait_for.h"

namespace AgentComms {
namespace {

using Engine = grpc_event_engine::experimental::EventEngine;
using std::chrono::milliseconds;

// A gate closures wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    opened_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> hold(lock_);
    opened_.wait(hold, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

class EmptyConfig : public grpc_event_engine::experimental::EndpointConfig {
 public:
  absl::optional<int> GetInt(absl::string_view) const override { return absl::nullopt; }
  absl::optional<absl::string_view> GetString(absl::string_view) const override {
    return absl::nullopt;
  }
  void* GetVoidPointer(absl::string_view) const override { return nullptr; }
};

class CountingClosure : public Engine::Closure {
 public:
  void Run() override { ++runs; }
  std::atomic<int> runs{0};
};

TEST(GrpcEngineTest, TimersRunNoEarlierThanDueAndACancelledOneNever) {
  GrpcEngine engine;
  std::atomic<int> ran{0};
  std::atomic<int64_t> waited_ms{-1};
  const auto start = std::chrono::steady_clock::now();
  (void)engine.RunAfter(milliseconds(40), [&] {
    waited_ms =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
    ++ran;
  });
  CountingClosure cancelled;
  const Engine::TaskHandle handle = engine.RunAfter(milliseconds(20), &cancelled);
  EXPECT_TRUE(engine.Cancel(handle));
  EXPECT_FALSE(engine.Cancel(handle)) << "a second cancel finds nothing";
  CountingClosure borrowed;
  const Engine::TaskHandle ran_handle = engine.RunAfter(milliseconds(0), &borrowed);
  ASSERT_TRUE(tktest::WaitFor([&] { return ran.load() == 1 && borrowed.runs.load() == 1; }));
  EXPECT_GE(waited_ms.load(), 40);
  EXPECT_FALSE(engine.Cancel(ran_handle)) << "a timer that ran cannot be cancelled";
  EXPECT_EQ(cancelled.runs.load(), 0);
}

TEST(GrpcEngineTest, ATimerOfTheLargestDurationWaitsInsteadOfRunningAtOnce) {
  GrpcEngine engine;
  CountingClosure never;
  const Engine::TaskHandle forever = engine.RunAfter(Engine::Duration::max(), &never);
  CountingClosure now;
  (void)engine.RunAfter(milliseconds(0), &now);
  ASSERT_TRUE(tktest::WaitFor([&] { return now.runs.load() == 1; }));
  EXPECT_EQ(never.runs.load(), 0);
  EXPECT_TRUE(engine.Cancel(forever)) << "still waiting, so still cancellable";
}

TEST(GrpcEngineTest, AClosureThatWaitsForAnotherGetsASecondThreadUpToTheBound) {
  GrpcEngine engine;
  Gate gate;
  std::atomic<int> done{0};
  // Each of these waits for the last closure, which can only run on a
  // thread of its own.
  for (size_t i = 0; i + 1 < GrpcEngine::kMaxThreads; ++i) {
    engine.Run([&] {
      gate.Pass();
      ++done;
    });
  }
  engine.Run([&] {
    gate.Open();
    ++done;
  });
  ASSERT_TRUE(
      tktest::WaitFor([&] { return done.load() == static_cast<int>(GrpcEngine::kMaxThreads); }));
  EXPECT_LE(engine.PeakThreadsForTesting(), GrpcEngine::kMaxThreads);

  // Past the bound, closures queue for the threads there are.
  Gate second;
  std::atomic<int> later{0};
  for (size_t i = 0; i < 3 * GrpcEngine::kMaxThreads; ++i) {
    engine.Run([&] {
      second.Pass();
      ++later;
    });
  }
  second.Open();
  ASSERT_TRUE(tktest::WaitFor(
      [&] { return later.load() == static_cast<int>(3 * GrpcEngine::kMaxThreads); }));
  EXPECT_LE(engine.PeakThreadsForTesting(), GrpcEngine::kMaxThreads);
}

TEST(GrpcEngineTest, ThreadsBeyondTheFirstEndWhenIdleAndTimersStillRun) {
  GrpcEngine engine(/*idle_ms=*/20);
  EXPECT_EQ(engine.ThreadsForTesting(), 0u) << "no thread before the first closure";
  Gate gate;
  std::atomic<int> done{0};
  for (size_t i = 0; i < GrpcEngine::kMaxThreads; ++i) {
    engine.Run([&] {
      gate.Pass();
      ++done;
    });
  }
  ASSERT_TRUE(
      tktest::WaitFor([&] { return engine.ThreadsForTesting() == GrpcEngine::kMaxThreads; }));
  gate.Open();
  ASSERT_TRUE(tktest::WaitFor([&] { return engine.ThreadsForTesting() == 1; }));
  EXPECT_EQ(done.load(), static_cast<int>(GrpcEngine::kMaxThreads));
  std::atomic<bool> timer_ran{false};
  (void)engine.RunAfter(milliseconds(30), [&] { timer_ran = true; });
  ASSERT_TRUE(tktest::WaitFor([&] { return timer_ran.load(); }));
  EXPECT_EQ(engine.ThreadsForTesting(), 1u);
}

TEST(GrpcEngineTest, ClosuresKnowTheirThreadAndMayLetTheEngineGo) {
  auto engine = std::make_shared<GrpcEngine>();
  EXPECT_FALSE(engine->IsWorkerThread());
  std::atomic<int> inside{-1};
  std::atomic<bool> released{false};
  GrpcEngine* raw = engine.get();
  raw->Run([&inside, &released, &engine, raw] {
    inside = raw->IsWorkerThread() ? 1 : 0;
    engine.reset();  // the last reference, let go on the engine's own thread
    released = true;
  });
  ASSERT_TRUE(tktest::WaitFor([&] { return released.load(); }));
  EXPECT_EQ(inside.load(), 1);
}

TEST(GrpcEngineTest, AStopDropsWhatIsQueuedAndDueLater) {
  auto dropped = std::make_shared<int>(0);
  std::weak_ptr<int> watch = dropped;
  {
    GrpcEngine engine;
    (void)engine.RunAfter(std::chrono::hours(1), [keep = std::move(dropped)] { ++*keep; });
  }
  EXPECT_TRUE(watch.expired()) << "the timer's closure was destroyed with the engine";
}

TEST(GrpcEngineTest, ConnectionsAndLookupsAreRefusedAsynchronously) {
  GrpcEngine engine;
  std::atomic<int> answers{0};
  std::atomic<bool> on_caller{false};
  const auto caller = std::this_thread::get_id();
  auto resolver = engine.GetDNSResolver({});
  ASSERT_NE(resolver, nullptr);
  (void)resolver->LookupHostname(
      [&](absl::StatusOr<std::vector<Engine::ResolvedAddress>> result) {
        if (std::this_thread::get_id() == caller) on_caller = true;
        if (result.status().code() == absl::StatusCode::kUnimplemented) ++answers;
      },
      "localhost", "443", std::chrono::seconds(1));
  (void)resolver->LookupTXT(
      [&](absl::StatusOr<std::string> result) {
        if (result.status().code() == absl::StatusCode::kUnimplemented) ++answers;
      },
      "localhost", std::chrono::seconds(1));
  const EmptyConfig config;
  auto listener = engine.CreateListener(nullptr, nullptr, config, nullptr);
  EXPECT_EQ(listener.status().code(), absl::StatusCode::kUnimplemented);
  ASSERT_TRUE(tktest::WaitFor([&] { return answers.load() == 2; }));
  EXPECT_FALSE(on_caller.load());
}

}  // namespace
}  // namespace AgentComms
