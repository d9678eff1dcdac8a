#include "Kernel/DriverHost/feeds/feed_reader_shared.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Kernel/KernelEmu/kernel_sync.h"

namespace driverhost {

namespace {

using Clock = std::chrono::steady_clock;

// A source's epoll word: its feed's id above, its place among the feed's
// sources below (0 is the wake event's).
constexpr int kIndexBits = 6;
constexpr size_t kMostSources = size_t{1} << kIndexBits;

uint64_t Word(int64_t id, size_t index) {
  return (static_cast<uint64_t>(id) << kIndexBits) | index;
}

}  // namespace

SharedFeedLoop::SharedFeedLoop(std::string name) : name_(std::move(name)) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ >= 0 && wake_ >= 0) {
    epoll_event wanted{};
    wanted.events = EPOLLIN;
    wanted.data.u64 = 0;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wanted) != 0) {
      close(wake_);
      wake_ = -1;
    }
  }
}

SharedFeedLoop::~SharedFeedLoop() {
  // The thread ends with its last feed.
  {
    std::lock_guard<std::mutex> life(lifecycle_);
    if (thread_.joinable()) thread_.join();
  }
  if (wake_ >= 0) close(wake_);
  if (epoll_ >= 0) close(epoll_);
}

SharedFeedLoop& SharedFeedLoop::Process() {
  static SharedFeedLoop* const process = new SharedFeedLoop("HostFeeds");
  return *process;
}

int SharedFeedLoop::feeds() {
  std::lock_guard<std::mutex> hold(lock_);
  return feeds_;
}

int SharedFeedLoop::queued() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(queued_.size());
}

pid_t SharedFeedLoop::thread_id() {
  std::lock_guard<std::mutex> hold(lock_);
  return thread_tid_;
}

int64_t SharedFeedLoop::Add(const FeedReader::Loop* loop, std::string* error) {
  if (epoll_ < 0 || wake_ < 0) {
    *error = "shared feed loop: no epoll set";
    return 0;
  }
  auto command = std::make_shared<Command>();
  command->loop = loop;
  bool on_loop = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    on_loop = running_ && loop_thread_ == std::this_thread::get_id();
  }
  if (on_loop) {
    // From a handler: the loop's thread adds it itself.
    Execute(command.get());
    if (command->result == 0) *error = command->error;
    return command->result;
  }
  std::lock_guard<std::mutex> life(lifecycle_);
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    queued_.push_back(command);
    start = !running_;
    running_ = true;
  }
  if (start) {
    // The thread that ran before has left its loop (it ends with its last
    // feed), so the join does not wait on it.
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this] { Run(); });
  } else {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  std::unique_lock<std::mutex> hold(lock_);
  done_.wait(hold, [&] { return command->done; });
  if (command->result == 0) *error = command->error;
  return command->result;
}

void SharedFeedLoop::Remove(int64_t id) {
  if (id <= 0) return;
  auto command = std::make_shared<Command>();
  command->id = id;
  std::unique_lock<std::mutex> hold(lock_);
  if (!running_) return;  // it has no feed
  if (loop_thread_ == std::this_thread::get_id()) {
    hold.unlock();
    Execute(command.get());
    return;
  }
  queued_.push_back(command);
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  done_.wait(hold, [&] { return command->done; });
}

SharedFeedLoop::Member* SharedFeedLoop::Find(int64_t id) {
  for (auto& member : members_) {
    if (member->id == id && !member->removed) return member.get();
  }
  return nullptr;
}

void SharedFeedLoop::Arm(Member* member, int op, bool on) {
  for (size_t i = 0; i < member->fds.size(); ++i) {
    if (member->fds[i].fd < 0) continue;
    epoll_event wanted{};
    wanted.events = static_cast<uint32_t>(member->fds[i].events);
    wanted.data.u64 = Word(member->id, i);
    (void)epoll_ctl(epoll_, on ? op : EPOLL_CTL_DEL, member->fds[i].fd, &wanted);
  }
}

void SharedFeedLoop::End(Member* member) {
  if (member->ended) return;
  if (!member->paused) Arm(member, EPOLL_CTL_DEL, false);
  member->ended = true;
}

void SharedFeedLoop::SetDue(Member* member, Clock::time_point now) {
  const FeedReader::Loop& loop = *member->loop;
  const int timeout = loop.timeout ? loop.timeout() : loop.timeout_ms;
  member->due = timeout < 0 ? Clock::time_point::max() : now + std::chrono::milliseconds(timeout);
}

void SharedFeedLoop::Execute(Command* command) {
  if (command->loop == nullptr) {
    Member* member = Find(command->id);
    if (member == nullptr) return;
    // Taken out of the list at the top of the loop: a round may hold it.
    End(member);
    member->removed = true;
    std::lock_guard<std::mutex> hold(lock_);
    --feeds_;
    return;
  }
  const FeedReader::Loop& loop = *command->loop;
  if (loop.open && !loop.open(&command->error)) return;
  auto member = std::make_unique<Member>();
  member->loop = command->loop;
  member->fds = loop.sources ? loop.sources() : std::vector<pollfd>();
  if (member->fds.size() >= kMostSources) {
    command->error = "shared feed loop: too many sources";
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    member->id = next_id_++;
  }
  for (size_t i = 0; i < member->fds.size(); ++i) {
    if (member->fds[i].fd < 0) continue;
    epoll_event wanted{};
    wanted.events = static_cast<uint32_t>(member->fds[i].events);
    wanted.data.u64 = Word(member->id, i);
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, member->fds[i].fd, &wanted) != 0) {
      const int failed = errno;
      for (size_t j = 0; j < i; ++j) {
        if (member->fds[j].fd >= 0)
          (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, member->fds[j].fd, nullptr);
      }
      if (failed == EPERM && !loop.open) {
        command->result = kNotShared;
      } else {
        command->error = std::string("shared feed loop: ") + std::strerror(failed);
      }
      return;
    }
  }
  SetDue(member.get(), Clock::now());
  command->result = member->id;
  members_.push_back(std::move(member));
  std::lock_guard<std::mutex> hold(lock_);
  ++feeds_;
}

void SharedFeedLoop::Run() {
  kernelemu::NameThisThread(name_.c_str());
  {
    std::lock_guard<std::mutex> hold(lock_);
    thread_tid_ = gettid();
    loop_thread_ = std::this_thread::get_id();
  }
  std::vector<epoll_event> ready(64);
  for (;;) {
    // The wake event is emptied before the queue is taken: a command
    // queued after this signals it again.
    uint64_t count = 0;
    while (read(wake_, &count, sizeof count) > 0) {
    }
    std::deque<std::shared_ptr<Command>> commands;
    {
      std::lock_guard<std::mutex> hold(lock_);
      commands.swap(queued_);
    }
    for (const auto& command : commands) {
      Execute(command.get());
      std::lock_guard<std::mutex> hold(lock_);
      command->done = true;
    }
    if (!commands.empty()) done_.notify_all();
    members_.erase(std::remove_if(members_.begin(), members_.end(),
                                  [](const auto& member) { return member->removed; }),
                   members_.end());
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (queued_.empty() && feeds_ == 0) {
        running_ = false;
        thread_tid_ = 0;
        loop_thread_ = std::thread::id();
        return;
      }
    }
    Clock::time_point next = Clock::time_point::max();
    for (const auto& member : members_) {
      if (member->ended) continue;
      next = std::min(next, member->paused ? member->resume : member->due);
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      const auto left = next - Clock::now();
      // Rounded up: a wait that ends early would only wait again.
      timeout = left <= Clock::duration::zero()
                    ? 0
                    : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    const int n = epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), timeout);
    if (n < 0 && errno != EINTR) {
      // The set is gone (it never is while the loop lives): the feeds end.
      for (auto& member : members_) End(member.get());
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t word = ready[i].data.u64;
      if (word == 0) continue;  // a command: taken at the top
      Member* member = Find(static_cast<int64_t>(word >> kIndexBits));
      if (member == nullptr || member->ended || member->paused) continue;
      member->fds[word & (kMostSources - 1)].revents |= static_cast<short>(ready[i].events);
      member->woken = true;
    }
    Clock::time_point now = Clock::now();
    for (auto& member : members_) {
      if (member->ended || !member->paused || member->resume > now) continue;
      member->paused = false;
      Arm(member.get(), EPOLL_CTL_ADD, true);
      SetDue(member.get(), now);
    }
    // One wake for each feed that is due, in their order. A handler may add
    // a feed (it waits for the next round) or remove one (taken out of the
    // list only at the top, so a pointer held here stays good).
    const size_t members = members_.size();
    for (size_t i = 0; i < members; ++i) {
      Member* member = members_[i].get();
      if (member->ended || member->paused || (!member->woken && member->due > now)) {
        member->woken = false;
        continue;
      }
      const bool was_ready = member->woken;
      const bool go_on = member->loop->handle(member->fds.data());
      for (pollfd& fd : member->fds) fd.revents = 0;
      member->woken = false;
      now = Clock::now();
      if (member->ended) continue;  // removed by its own handler or another's
      if (!go_on) {
        End(member);
      } else if (was_ready && member->loop->coalesce_ms > 0) {
        // What comes meanwhile queues at its sources and is read at its
        // next wake.
        Arm(member, EPOLL_CTL_DEL, false);
        member->paused = true;
        member->resume = now + std::chrono::milliseconds(member->loop->coalesce_ms);
      } else {
        SetDue(member, now);
      }
    }
  }
}

}  // namespace driverhost
