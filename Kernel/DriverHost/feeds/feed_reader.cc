#include "Kernel/DriverHost/feeds/feed_reader.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "Kernel/DriverHost/feeds/feed_reader_shared.h"
#include "Kernel/KernelEmu/kernel_sync.h"

namespace driverhost {

bool FeedReader::Start(Loop loop, std::string* error) {
  if (shared_ != nullptr) Stop();             // the shared loop keeps loop_ by address
  if (!thread_.Prepare(error)) return false;  // an earlier reader has ended here
  loop_ = std::move(loop);
  if (loop_.share && loop_.readers <= 1 && loop_.network_namespace.empty()) {
    SharedFeedLoop& shared =
        loop_.shared_loop != nullptr ? *loop_.shared_loop : SharedFeedLoop::Process();
    const int64_t id = shared.Add(&loop_, error);
    if (id == 0) return false;
    if (id > 0) {
      shared_ = &shared;
      shared_id_ = id;
      return true;
    }
    // A source epoll cannot wait on: the feed keeps a thread of its own.
  }
  if (loop_.readers <= 1) {
    return thread_.Start(
        loop_.network_namespace, loop_.open,
        [this] {
          kernelemu::NameThisThread(loop_.name.c_str());
          Run(loop_);
        },
        error);
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = false;
    live_ = 1;
    waiting_ = 1;  // counted from its start, as a reader on its way to its wait
    peak_ = 1;
  }
  if (!thread_.Start(
          loop_.network_namespace, loop_.open,
          [this] {
            kernelemu::NameThisThread(loop_.name.c_str());
            RunShared(thread_.stop_fd(), nullptr);
          },
          error)) {
    std::lock_guard<std::mutex> hold(lock_);
    live_ = 0;
    waiting_ = 0;
    return false;
  }
  return true;
}

void FeedReader::Stop() {
  if (shared_ != nullptr) {
    shared_->Remove(shared_id_);
    shared_ = nullptr;
    shared_id_ = 0;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;  // no reader starts another from here on
  }
  thread_.Stop();
  std::vector<std::unique_ptr<Extra>> extras;
  {
    std::lock_guard<std::mutex> hold(lock_);
    extras.swap(more_threads_);
  }
  for (auto& extra : extras) extra->thread.Stop();
  std::lock_guard<std::mutex> hold(lock_);
  live_ = 0;
  waiting_ = 0;
}

// A seam only tests drive: they check the readers grow and shrink within the bound.
int FeedReader::live_readers() {
  std::lock_guard<std::mutex> hold(lock_);
  return live_;
}

// A seam only tests drive: they check the readers never pass the bound.
int FeedReader::peak_readers() {
  std::lock_guard<std::mutex> hold(lock_);
  return peak_;
}

void FeedReader::StartExtraLocked() {
  if (stopping_ || live_ >= loop_.readers) return;
  for (auto it = more_threads_.begin(); it != more_threads_.end();) {
    if ((*it)->ended) {
      (*it)->thread.Stop();  // its routine returned: the join does not wait on this lock
      it = more_threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto extra = std::make_unique<Extra>();
  Extra* raw = extra.get();
  ++live_;
  ++waiting_;
  std::string error;
  if (!raw->thread.Start(
          loop_.network_namespace, nullptr,
          [this, raw] {
            kernelemu::NameThisThread(loop_.name.c_str());
            RunShared(raw->thread.stop_fd(), raw);
          },
          &error)) {
    --live_;
    --waiting_;
    return;  // the readers there go on; the next wake that finds none waiting tries again
  }
  if (live_ > peak_) peak_ = live_;
  more_threads_.push_back(std::move(extra));
}

void FeedReader::RunShared(int stop_fd, Extra* extra) {
  const Loop& loop = loop_;
  const auto leave = [&] {
    std::lock_guard<std::mutex> hold(lock_);
    --live_;
    --waiting_;
    if (extra != nullptr) extra->ended = true;
  };
  std::vector<pollfd> fds = loop.sources ? loop.sources() : std::vector<pollfd>();
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return leave();
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event wanted{};
    wanted.events = static_cast<uint32_t>(fds[i].events) | EPOLLEXCLUSIVE;
    wanted.data.u64 = i;
    if (fds[i].fd >= 0 && epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i].fd, &wanted) != 0) {
      close(epoll);
      return leave();
    }
  }
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.u64 = fds.size();
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, stop_fd, &stop) != 0) {
    close(epoll);
    return leave();
  }
  std::vector<epoll_event> ready(fds.size() + 1);
  auto last_work = std::chrono::steady_clock::now();
  for (;;) {
    for (pollfd& fd : fds) fd.revents = 0;
    int timeout = loop.timeout ? loop.timeout() : loop.timeout_ms;
    if (extra != nullptr) {
      // An extra reader wakes by the end of its idle wait at the latest.
      const auto idle_for = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - last_work)
                                .count();
      const int left = static_cast<int>(std::max<int64_t>(loop.idle_ms - idle_for, 0));
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    const int n = epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), timeout);
    if (n < 0 && errno != EINTR) break;
    bool stopped = false;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      const size_t index = static_cast<size_t>(ready[i].data.u64);
      if (index == fds.size()) {
        stopped = true;
      } else {
        fds[index].revents = static_cast<short>(ready[i].events);
        woken = true;
      }
    }
    if (stopped) break;
    if (!woken) {
      if (!loop.handle(fds.data())) break;
      if (extra == nullptr ||
          std::chrono::steady_clock::now() - last_work < std::chrono::milliseconds(loop.idle_ms)) {
        continue;
      }
      std::lock_guard<std::mutex> hold(lock_);
      if (live_ > 1) {
        --live_;
        --waiting_;
        extra->ended = true;
        close(epoll);
        return;
      }
      continue;
    }
    {
      // This reader may now wait in its handler: one more waits for the
      // next wake, unless the bound runs already.
      std::lock_guard<std::mutex> hold(lock_);
      if (--waiting_ == 0) StartExtraLocked();
    }
    const bool go_on = loop.handle(fds.data());
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++waiting_;
    }
    last_work = std::chrono::steady_clock::now();
    if (!go_on) break;
  }
  close(epoll);
  leave();
}

void FeedReader::Run(const Loop& loop) {
  std::vector<pollfd> fds = loop.sources ? loop.sources() : std::vector<pollfd>();
  const size_t sources = fds.size();
  fds.push_back({thread_.stop_fd(), POLLIN, 0});
  for (;;) {
    for (pollfd& fd : fds) fd.revents = 0;
    if (poll(fds.data(), fds.size(), loop.timeout ? loop.timeout() : loop.timeout_ms) < 0) {
      if (errno != EINTR) return;
      for (pollfd& fd : fds) fd.revents = 0;
    }
    if (fds[sources].revents != 0) return;
    bool ready = false;
    for (size_t i = 0; i < sources; ++i) ready = ready || fds[i].revents != 0;
    if (!loop.handle(fds.data())) return;
    const int pause = ready ? loop.Coalescing() : 0;
    if (pause > 0) {
      // What comes meanwhile queues at the sources and is read at the
      // next wake; only the stop ends the wait early (a signal that cuts
      // it short costs one early wake).
      pollfd stop{thread_.stop_fd(), POLLIN, 0};
      if (poll(&stop, 1, pause) > 0) return;
    }
  }
}

}  // namespace driverhost
