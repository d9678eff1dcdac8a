#include "Kernel/DriverHost/feeds/feed_reader_shared.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace driverhost {

namespace {

using Clock = std::chrono::steady_clock;

// A feed's sources in its set, each keyed by its place among them.
constexpr size_t kMostSources = 64;

// The milliseconds from `now` to `due`, rounded up (a wait that ends early
// would only wait again); -1 for none.
int Left(Clock::time_point due, Clock::time_point now) {
  if (due == Clock::time_point::max()) return -1;
  if (due <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  return static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

}  // namespace

SharedFeedLoop::Member::~Member() {
  if (set >= 0) close(set);
}

SharedFeedLoop::SharedFeedLoop(std::string name)
    : own_(std::make_unique<winemu::FdReader>(std::move(name))), reader_(own_.get()) {}

SharedFeedLoop::SharedFeedLoop(winemu::FdReader* reader) : reader_(reader) {}

SharedFeedLoop::~SharedFeedLoop() {
  std::map<int64_t, std::shared_ptr<Member>> left;
  {
    std::lock_guard<std::mutex> hold(lock_);
    left.swap(members_);
  }
  for (auto& [id, member] : left) reader_->Remove(member->source);
  own_.reset();
}

SharedFeedLoop& SharedFeedLoop::Process() {
  static SharedFeedLoop* const process = new SharedFeedLoop(&winemu::FdReader::Process());
  return *process;
}

int SharedFeedLoop::feeds() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(members_.size());
}

int SharedFeedLoop::queued() {
  std::lock_guard<std::mutex> hold(lock_);
  return queued_;
}

pid_t SharedFeedLoop::thread_id() { return reader_->ThreadTid(); }

int64_t SharedFeedLoop::Open(Member* member, std::string* error) {
  const FeedReader::Loop& loop = *member->loop;
  member->opened = true;
  if (loop.open && !loop.open(error)) return 0;
  member->fds = loop.sources ? loop.sources() : std::vector<pollfd>();
  if (member->fds.size() > kMostSources) {
    *error = "shared feed loop: too many sources";
    return 0;
  }
  for (size_t i = 0; i < member->fds.size(); ++i) {
    if (member->fds[i].fd < 0) continue;
    epoll_event wanted{};
    wanted.events = static_cast<uint32_t>(member->fds[i].events);
    wanted.data.u64 = i;
    if (epoll_ctl(member->set, EPOLL_CTL_ADD, member->fds[i].fd, &wanted) != 0) {
      if (errno == EPERM && !loop.open) return kNotShared;
      *error = std::string("shared feed loop: ") + std::strerror(errno);
      return 0;
    }
  }
  SetDue(member, Clock::now());
  return member->id;
}

void SharedFeedLoop::Arm(Member* member, bool on) {
  for (size_t i = 0; i < member->fds.size(); ++i) {
    if (member->fds[i].fd < 0) continue;
    epoll_event wanted{};
    wanted.events = static_cast<uint32_t>(member->fds[i].events);
    wanted.data.u64 = i;
    (void)epoll_ctl(member->set, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, member->fds[i].fd, &wanted);
  }
}

void SharedFeedLoop::SetDue(Member* member, Clock::time_point now) {
  const FeedReader::Loop& loop = *member->loop;
  const int timeout = loop.timeout ? loop.timeout() : loop.timeout_ms;
  member->due = timeout < 0 ? Clock::time_point::max() : now + std::chrono::milliseconds(timeout);
}

void SharedFeedLoop::End(Member* member) {
  if (member->ended.exchange(true)) return;
  reader_->Remove(member->source);  // on the reader's thread: at once
}

int64_t SharedFeedLoop::Add(const FeedReader::Loop* loop, std::string* error) {
  auto member = std::make_shared<Member>();
  member->loop = loop;
  member->set = epoll_create1(EPOLL_CLOEXEC);
  if (member->set < 0) {
    *error = std::string("shared feed loop: ") + std::strerror(errno);
    return 0;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    member->id = next_id_++;
  }
  auto serve = [this, member](uint32_t revents) { return Serve(member, revents); };
  if (reader_->OnReaderThread()) {
    // From a handler: the reader's thread opens it itself and serves it
    // from its next wait on.
    const int64_t result = Open(member.get(), error);
    if (result <= 0) return result;
    if (!reader_->Add("shared feed", member->set, EPOLLIN, Left(member->due, Clock::now()),
                      std::move(serve), &member->source)) {
      *error = std::string("shared feed loop: ") + std::strerror(errno);
      return 0;
    }
    std::lock_guard<std::mutex> hold(lock_);
    members_[member->id] = member;
    return result;
  }
  // The first call of its callback, at once, opens it on the reader's
  // thread; this waits for that.
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++queued_;
  }
  if (!reader_->Add("shared feed", member->set, EPOLLIN, 0, std::move(serve), &member->source)) {
    *error = std::string("shared feed loop: ") + std::strerror(errno);
    std::lock_guard<std::mutex> hold(lock_);
    --queued_;
    return 0;
  }
  std::unique_lock<std::mutex> hold(lock_);
  done_.wait(hold, [&] { return member->done; });
  if (member->result == 0) *error = member->error;
  return member->result;
}

void SharedFeedLoop::Remove(int64_t id) {
  std::shared_ptr<Member> member;
  const bool on_reader = reader_->OnReaderThread();
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = members_.find(id);
    if (found == members_.end()) return;
    member = found->second;
    if (on_reader) {
      members_.erase(found);
    } else {
      ++queued_;  // counted among the feeds until its handler has let go
    }
  }
  if (on_reader) {
    // From a handler (its own or another feed's): it is never called again.
    End(member.get());
    return;
  }
  // Waits for a run of its handler in progress.
  reader_->Remove(member->source);
  member->ended = true;
  std::lock_guard<std::mutex> hold(lock_);
  members_.erase(id);
  --queued_;
}

int SharedFeedLoop::Serve(const std::shared_ptr<Member>& member, uint32_t revents) {
  Member* const feed = member.get();
  if (!feed->opened) {
    std::string error;
    const int64_t result = Open(feed, &error);
    {
      std::lock_guard<std::mutex> hold(lock_);
      feed->result = result;
      feed->error = std::move(error);
      feed->done = true;
      --queued_;
      if (result > 0) members_[feed->id] = member;
    }
    done_.notify_all();
    if (result <= 0) {
      End(feed);
      return -1;
    }
    return Left(feed->due, Clock::now());
  }
  if (feed->ended) return -1;
  const FeedReader::Loop& loop = *feed->loop;
  Clock::time_point now = Clock::now();
  if (feed->paused) {
    if (feed->resume > now) return Left(feed->resume, now);
    // What came meanwhile makes the set ready again at once.
    feed->paused = false;
    Arm(feed, true);
    SetDue(feed, now);
    return Left(feed->due, now);
  }
  bool woken = false;
  if (revents != 0) {
    epoll_event ready[kMostSources];
    const int n = epoll_wait(feed->set, ready, static_cast<int>(kMostSources), 0);
    for (int i = 0; i < n; ++i) {
      const uint64_t index = ready[i].data.u64;
      if (index >= feed->fds.size()) continue;
      feed->fds[index].revents |= static_cast<short>(ready[i].events);
      woken = true;
    }
  }
  if (!woken && feed->due > now) return Left(feed->due, now);
  const bool go_on = loop.handle(feed->fds.data());
  for (pollfd& fd : feed->fds) fd.revents = 0;
  if (feed->ended) return -1;  // removed by its own handler or another's
  if (!go_on) {
    End(feed);
    return -1;
  }
  now = Clock::now();
  const int pause = woken ? loop.Coalescing() : 0;
  if (pause > 0) {
    // What comes meanwhile queues at its sources and is read at its next
    // wake.
    Arm(feed, false);
    feed->paused = true;
    feed->resume = now + std::chrono::milliseconds(pause);
    return pause;
  }
  SetDue(feed, now);
  return Left(feed->due, now);
}

}  // namespace driverhost
