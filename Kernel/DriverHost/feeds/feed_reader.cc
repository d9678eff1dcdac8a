#include "Kernel/DriverHost/feeds/feed_reader.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "Kernel/KernelEmu/kernel_sync.h"

namespace driverhost {

bool FeedReader::Start(Loop loop, std::string* error) {
  if (!thread_.Prepare(error)) return false;  // an earlier reader has ended here
  loop_ = std::move(loop);
  if (loop_.readers <= 1) {
    return thread_.Start(
        loop_.network_namespace, loop_.open,
        [this] {
          kernelemu::NameThisThread(loop_.name.c_str());
          Run(loop_);
        },
        error);
  }
  if (!thread_.Start(
          loop_.network_namespace, loop_.open,
          [this] {
            kernelemu::NameThisThread(loop_.name.c_str());
            RunShared(loop_, thread_.stop_fd());
          },
          error)) {
    return false;
  }
  for (int i = 1; i < loop_.readers; ++i) {
    auto reader = std::make_unique<NamespaceReader>();
    NamespaceReader* raw = reader.get();
    if (!reader->Prepare(error) || !reader->Start(
                                       loop_.network_namespace, nullptr,
                                       [this, raw] {
                                         kernelemu::NameThisThread(loop_.name.c_str());
                                         RunShared(loop_, raw->stop_fd());
                                       },
                                       error)) {
      Stop();
      return false;
    }
    more_threads_.push_back(std::move(reader));
  }
  return true;
}

void FeedReader::Stop() {
  thread_.Stop();
  for (auto& reader : more_threads_) reader->Stop();
  more_threads_.clear();
}

void FeedReader::RunShared(const Loop& loop, int stop_fd) {
  std::vector<pollfd> fds = loop.sources ? loop.sources() : std::vector<pollfd>();
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return;
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event wanted{};
    wanted.events = static_cast<uint32_t>(fds[i].events) | EPOLLEXCLUSIVE;
    wanted.data.u64 = i;
    if (fds[i].fd >= 0 && epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i].fd, &wanted) != 0) {
      close(epoll);
      return;
    }
  }
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.u64 = fds.size();
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, stop_fd, &stop) != 0) {
    close(epoll);
    return;
  }
  std::vector<epoll_event> ready(fds.size() + 1);
  for (;;) {
    for (pollfd& fd : fds) fd.revents = 0;
    const int n = epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()),
                             loop.timeout ? loop.timeout() : loop.timeout_ms);
    if (n < 0 && errno != EINTR) break;
    bool stopped = false;
    for (int i = 0; i < n; ++i) {
      const size_t index = static_cast<size_t>(ready[i].data.u64);
      if (index == fds.size()) {
        stopped = true;
      } else {
        fds[index].revents = static_cast<short>(ready[i].events);
      }
    }
    if (stopped || !loop.handle(fds.data())) break;
  }
  close(epoll);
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
    if (ready && loop.coalesce_ms > 0) {
      // What comes meanwhile queues at the sources and is read at the
      // next wake; only the stop ends the wait early (a signal that cuts
      // it short costs one early wake).
      pollfd stop{thread_.stop_fd(), POLLIN, 0};
      if (poll(&stop, 1, loop.coalesce_ms) > 0) return;
    }
  }
}

}  // namespace driverhost
