/*
 * Runs a poll loop on its own thread over the caller's sources plus the stop descriptor, ending
 * when that one fires, poll fails or the handler returns false.
 */
#include "Kernel/Host/feeds/feed_reader.h"

#include <cerrno>

namespace driverhost {

bool FeedReader::Start(Loop loop, std::string* error) {
  if (!thread_.Prepare(error)) return false;  // an earlier reader has ended here
  loop_ = std::move(loop);
  return thread_.Start(
      loop_.network_namespace, loop_.open, [this] { Run(loop_); }, error);
}

void FeedReader::Run(const Loop& loop) {
  std::vector<pollfd> fds = loop.sources ? loop.sources() : std::vector<pollfd>();
  const size_t sources = fds.size();
  fds.push_back({thread_.stop_fd(), POLLIN, 0});
  for (;;) {
    // An interrupted poll counts as a time-out: the handler sees no events.
    for (pollfd& fd : fds) fd.revents = 0;
    if (poll(fds.data(), fds.size(), loop.timeout_ms) < 0) {
      if (errno != EINTR) return;
      for (pollfd& fd : fds) fd.revents = 0;
    }
    if (fds[sources].revents != 0) return;
    if (!loop.handle(fds.data())) return;
  }
}

}  // namespace driverhost
