// The gRPC library's event engine of the agent link: its timers and the
// closures it runs off the caller's thread, on as few threads as the work
// needs.
//
// The library's own engine keeps one thread per processor of the machine
// (not of the agent's CPU set) and a timer thread, some sixteen threads
// that sleep for the whole life of the service. The link's I/O runs on the
// library's own pollers, not on the engine, so the engine here serves
// Run, RunAfter and Cancel only: one thread waits for the next timer and
// runs what is due; another starts when a closure is queued while every
// thread is busy (a closure may wait for another), up to kMaxThreads; a
// thread beyond the first ends after kIdleMs without work. Connections,
// listeners and name lookups through the engine are refused with
// UNIMPLEMENTED, asynchronously as the interface asks.
//
// Thread-safe: every call may come from any thread, closures included. The
// threads share the engine's state, so the engine may be let go from one of
// its own closures. The destructor stops the threads (it waits for a
// closure that runs); closures not yet run are dropped, as the library
// cancels its tasks before it lets its engine go.
#pragma once

#include <grpc/event_engine/event_engine.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace AgentComms {

class GrpcEngine final : public grpc_event_engine::experimental::EventEngine {
 public:
  static constexpr size_t kMaxThreads = 4;
  static constexpr int64_t kIdleMs = 5000;

  // `idle_ms`: how long a thread beyond the first waits for work before it
  // ends.
  explicit GrpcEngine(int64_t idle_ms = kIdleMs);
  ~GrpcEngine() override;

  bool IsWorkerThread() override;
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions& options) override;
  void Run(Closure* closure) override;
  void Run(absl::AnyInvocable<void()> closure) override;
  TaskHandle RunAfter(Duration when, Closure* closure) override;
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override;
  bool Cancel(TaskHandle handle) override;

  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback on_accept, absl::AnyInvocable<void(absl::Status)> on_shutdown,
      const grpc_event_engine::experimental::EndpointConfig& config,
      std::unique_ptr<grpc_event_engine::experimental::MemoryAllocatorFactory> factory) override;
  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress& addr,
                           const grpc_event_engine::experimental::EndpointConfig& args,
                           grpc_event_engine::experimental::MemoryAllocator memory_allocator,
                           Duration timeout) override;
  bool CancelConnect(ConnectionHandle handle) override;

  // Threads running now, and the most that ran at once. Seam only tests
  // drive: they check the engine's cap on its threads.
  size_t ThreadsForTesting();
  size_t PeakThreadsForTesting();

 private:
  struct State;
  std::shared_ptr<State> state_;
  // Set last by the constructor (release) and read first by the destructor
  // (acquire): gRPC hands its engine to the thread that ends it through its
  // own reference count, which the thread sanitizer does not see.
  std::atomic<bool> built_{false};
};

// Makes GrpcEngine the library's engine factory. Called before the first
// channel is made; later engines of the library come from it too.
void InstallGrpcEngine();

}  // namespace AgentComms
