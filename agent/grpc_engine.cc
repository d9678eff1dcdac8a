#include "agent/internal/grpc_engine.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"

namespace AgentComms {

using grpc_event_engine::experimental::EndpointConfig;
using grpc_event_engine::experimental::EventEngine;
using grpc_event_engine::experimental::MemoryAllocator;
using grpc_event_engine::experimental::MemoryAllocatorFactory;

namespace {
constexpr char kThreadName[] = "GrpcEngine";
constexpr std::chrono::hours kLongestWait(24 * 365 * 100);
}  // namespace

struct GrpcEngine::State : std::enable_shared_from_this<GrpcEngine::State> {
  using Clock = std::chrono::steady_clock;

  // A closure of either form: `owned` is run once and destroyed with the
  // task, `borrowed` stays the caller's.
  struct Task {
    Closure* borrowed = nullptr;
    absl::AnyInvocable<void()> owned;
    void RunOnce() {
      if (borrowed != nullptr) {
        borrowed->Run();
      } else if (owned) {
        owned();
      }
    }
  };
  using Timers = std::multimap<Clock::time_point, std::pair<intptr_t, Task>>;

  std::mutex lock;
  std::condition_variable wake;
  std::deque<Task> ready;
  Timers timers;
  std::map<intptr_t, Timers::iterator> due;  // a timer's id to its place in `timers`
  intptr_t next_id = 1;
  int64_t idle_ms = kIdleMs;
  size_t threads = 0;
  size_t idle = 0;
  size_t peak = 0;
  bool stopping = false;
  std::vector<std::thread> workers;

  static thread_local const State* current;

  void Queue(Task task) {
    std::lock_guard<std::mutex> hold(lock);
    if (stopping) return;
    ready.push_back(std::move(task));
    WakeOrStartLocked();
  }

  TaskHandle Schedule(Duration when, Task task) {
    // A wait beyond a century (the library's "never" is the largest
    // duration) is held at a century: added to the clock as it is, it would
    // wrap into the past and run at once.
    const Duration bounded = std::clamp(when, Duration(0), Duration(kLongestWait));
    const Clock::time_point at =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(bounded);
    std::lock_guard<std::mutex> hold(lock);
    if (stopping) return TaskHandle{-1, -1};
    const intptr_t id = next_id++;
    due[id] = timers.emplace(at, std::make_pair(id, std::move(task)));
    WakeOrStartLocked();
    return TaskHandle{id, reinterpret_cast<intptr_t>(this)};
  }

  bool Cancel(TaskHandle handle) {
    if (handle.keys[1] != reinterpret_cast<intptr_t>(this)) return false;
    Task dropped;
    {
      std::lock_guard<std::mutex> hold(lock);
      const auto found = due.find(handle.keys[0]);
      if (found == due.end()) return false;
      dropped = std::move(found->second->second.second);
      timers.erase(found->second);
      due.erase(found);
    }
    return true;  // an owned closure is destroyed here, outside the lock
  }

  // A thread that waits takes the change; without one, another thread
  // starts while there is room.
  void WakeOrStartLocked() {
    if (idle == 0 && threads < kMaxThreads) {
      StartThreadLocked();
    } else {
      wake.notify_one();
    }
  }

  void StartThreadLocked() {
    std::shared_ptr<State> self = shared_from_this();
    try {
      workers.emplace_back([self] { self->WorkerMain(); });
    } catch (const std::system_error&) {
      // No thread to be had now: the work waits for the threads there are
      // (or for the next start, when there is none).
      wake.notify_one();
      return;
    }
    ++threads;
    peak = std::max(peak, threads);
  }

  void WorkerMain() {
    current = this;
    (void)pthread_setname_np(pthread_self(), kThreadName);
    std::unique_lock<std::mutex> hold(lock);
    while (!stopping) {
      const Clock::time_point now = Clock::now();
      while (!timers.empty() && timers.begin()->first <= now) {
        due.erase(timers.begin()->second.first);
        ready.push_back(std::move(timers.begin()->second.second));
        timers.erase(timers.begin());
      }
      if (!ready.empty()) {
        Task task = std::move(ready.front());
        ready.pop_front();
        if (!ready.empty() && idle == 0 && threads < kMaxThreads) StartThreadLocked();
        hold.unlock();
        task.RunOnce();
        task = Task();
        hold.lock();
        continue;
      }
      ++idle;
      if (!timers.empty()) {
        // A copy: the wait reads its deadline again after waking, when
        // another thread may have run or cancelled that timer and freed
        // the entry that held it.
        const Clock::time_point next = timers.begin()->first;
        wake.wait_until(hold, next);
      } else if (threads > 1) {
        const bool woken = wake.wait_for(hold, std::chrono::milliseconds(idle_ms), [this] {
          return stopping || !ready.empty() || !timers.empty();
        });
        if (!woken && threads > 1) {
          --idle;
          break;  // the thread ends: others serve what comes
        }
      } else {
        wake.wait(hold);
      }
      --idle;
    }
    --threads;
    if (stopping) return;  // the stop joins the thread
    const auto self = std::find_if(workers.begin(), workers.end(), [](const std::thread& thread) {
      return thread.get_id() == std::this_thread::get_id();
    });
    if (self != workers.end()) {
      self->detach();
      workers.erase(self);
    }
  }

  void Stop() {
    std::vector<std::thread> joined;
    std::deque<Task> dropped_ready;
    Timers dropped_timers;
    {
      std::lock_guard<std::mutex> hold(lock);
      stopping = true;
      joined.swap(workers);
      dropped_ready.swap(ready);
      dropped_timers.swap(timers);
      due.clear();
      wake.notify_all();
    }
    for (std::thread& thread : joined) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // let go from its own closure: it ends when that returns
      } else {
        thread.join();
      }
    }
  }
};

thread_local const GrpcEngine::State* GrpcEngine::State::current = nullptr;

namespace {

// Name lookups through the engine are not used by the link (the library
// resolves on its own); each is answered UNIMPLEMENTED through `queue`.
class RefusingResolver final : public EventEngine::DNSResolver {
 public:
  using QueueFn = std::function<void(absl::AnyInvocable<void()>)>;
  explicit RefusingResolver(QueueFn queue) : queue_(std::move(queue)) {}
  LookupTaskHandle LookupHostname(LookupHostnameCallback on_resolve, absl::string_view,
                                  absl::string_view, EventEngine::Duration) override {
    queue_([cb = std::move(on_resolve)]() mutable { cb(Refused()); });
    return LookupTaskHandle{0, 0};
  }
  LookupTaskHandle LookupSRV(LookupSRVCallback on_resolve, absl::string_view,
                             EventEngine::Duration) override {
    queue_([cb = std::move(on_resolve)]() mutable { cb(Refused()); });
    return LookupTaskHandle{0, 0};
  }
  LookupTaskHandle LookupTXT(LookupTXTCallback on_resolve, absl::string_view,
                             EventEngine::Duration) override {
    queue_([cb = std::move(on_resolve)]() mutable { cb(Refused()); });
    return LookupTaskHandle{0, 0};
  }
  bool CancelLookup(LookupTaskHandle) override { return false; }

 private:
  static absl::Status Refused() {
    return absl::UnimplementedError("the agent link's engine does no name lookups");
  }
  QueueFn queue_;
};

}  // namespace

GrpcEngine::GrpcEngine(int64_t idle_ms) : state_(std::make_shared<State>()) {
  state_->idle_ms = idle_ms;
  built_.store(true, std::memory_order_release);
}

GrpcEngine::~GrpcEngine() {
  (void)built_.load(std::memory_order_acquire);
  state_->Stop();
}

bool GrpcEngine::IsWorkerThread() { return State::current == state_.get(); }

std::unique_ptr<EventEngine::DNSResolver> GrpcEngine::GetDNSResolver(
    const DNSResolver::ResolverOptions& /*options*/) {
  // The resolver shares the engine's threads, so it may outlive the engine.
  std::shared_ptr<State> state = state_;
  return std::make_unique<RefusingResolver>([state](absl::AnyInvocable<void()> answer) {
    State::Task task;
    task.owned = std::move(answer);
    state->Queue(std::move(task));
  });
}

void GrpcEngine::Run(Closure* closure) {
  State::Task task;
  task.borrowed = closure;
  state_->Queue(std::move(task));
}

void GrpcEngine::Run(absl::AnyInvocable<void()> closure) {
  State::Task task;
  task.owned = std::move(closure);
  state_->Queue(std::move(task));
}

EventEngine::TaskHandle GrpcEngine::RunAfter(Duration when, Closure* closure) {
  State::Task task;
  task.borrowed = closure;
  return state_->Schedule(when, std::move(task));
}

EventEngine::TaskHandle GrpcEngine::RunAfter(Duration when, absl::AnyInvocable<void()> closure) {
  State::Task task;
  task.owned = std::move(closure);
  return state_->Schedule(when, std::move(task));
}

bool GrpcEngine::Cancel(TaskHandle handle) { return state_->Cancel(handle); }

absl::StatusOr<std::unique_ptr<EventEngine::Listener>> GrpcEngine::CreateListener(
    Listener::AcceptCallback /*on_accept*/, absl::AnyInvocable<void(absl::Status)> /*on_shutdown*/,
    const EndpointConfig& /*config*/, std::unique_ptr<MemoryAllocatorFactory> /*factory*/) {
  return absl::UnimplementedError("the agent link's engine makes no listeners");
}

EventEngine::ConnectionHandle GrpcEngine::Connect(OnConnectCallback on_connect,
                                                  const ResolvedAddress& /*addr*/,
                                                  const EndpointConfig& /*args*/,
                                                  MemoryAllocator /*memory_allocator*/,
                                                  Duration /*timeout*/) {
  Run([cb = std::move(on_connect)]() mutable {
    cb(absl::UnimplementedError("the agent link's engine makes no connections"));
  });
  return ConnectionHandle{0, 0};
}

bool GrpcEngine::CancelConnect(ConnectionHandle /*handle*/) { return false; }

size_t GrpcEngine::ThreadsForTesting() {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->threads;
}

size_t GrpcEngine::PeakThreadsForTesting() {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->peak;
}

void InstallGrpcEngine() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    grpc_event_engine::experimental::SetEventEngineFactory(
        [] { return std::make_unique<GrpcEngine>(); });
  });
}

}  // namespace AgentComms
