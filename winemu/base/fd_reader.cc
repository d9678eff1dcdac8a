#include "winemu/base/fd_reader.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>
#include <vector>

namespace winemu {
namespace {

// The wake eventfd's key in the epoll set; sources count from 1.
constexpr uint64_t kWakeKey = 0;
constexpr uint64_t kNoTimeout = UINT64_MAX;

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t DueAfter(int timeout_ms) {
  return timeout_ms < 0 ? kNoTimeout : NowMs() + static_cast<uint64_t>(timeout_ms);
}

}  // namespace

FdReader::FdReader(std::string thread_name) : thread_name_(std::move(thread_name)) {}

FdReader::~FdReader() {
  Stop();
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

FdReader& FdReader::Process() {
  static FdReader* reader = [] {
    auto* made = new FdReader("WinemuReader");
    // A fork while the reader thread holds the lock would leave the
    // child's copy locked for ever.
    pthread_atfork([] { Process().lock_.lock(); }, [] { Process().lock_.unlock(); },
                   [] { Process().lock_.unlock(); });
    return made;
  }();
  return *reader;
}

void FdReader::ForgetParentLocked() {
  if (owner_pid_ == 0 || owner_pid_ == getpid()) return;
  // The parent's thread does not run here, and its epoll set is the
  // parent's too: only this process's copies of the descriptors close.
  (void)thread_.release();
  thread_ended_ = true;
  thread_id_ = std::thread::id();
  thread_tid_ = 0;
  sources_.clear();
  running_ = 0;
  close(epoll_fd_);
  close(wake_fd_);
  epoll_fd_ = -1;
  wake_fd_ = -1;
  owner_pid_ = 0;
}

void FdReader::WakeLocked() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

bool FdReader::Add(std::string name, int fd, uint32_t events, int timeout_ms, Callback callback,
                   SourceId* id) {
  if (!callback || id == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  ForgetParentLocked();
  if (stopping_) {
    errno = ESHUTDOWN;
    return false;
  }
  if (epoll_fd_ < 0) {
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return false;
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.u64 = kWakeKey;
    if (wake < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &wake_event) != 0) {
      const int error = errno;
      close(epoll);
      if (wake >= 0) close(wake);
      errno = error;
      return false;
    }
    epoll_fd_ = epoll;
    wake_fd_ = wake;
    owner_pid_ = getpid();
  }
  const SourceId added = next_id_++;
  epoll_event watched{};
  watched.events = events;
  watched.data.u64 = added;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &watched) != 0) return false;
  sources_.emplace(added,
                   Source{std::move(name), fd, std::make_shared<Callback>(std::move(callback)),
                          DueAfter(timeout_ms)});
  if (thread_ended_) {
    // The thread that ended with the last source has only its return left.
    if (thread_) thread_->join();
    thread_.reset();
    try {
      thread_ = std::make_unique<std::thread>([this] { Loop(); });
    } catch (...) {
      (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      sources_.erase(added);
      errno = EAGAIN;
      return false;
    }
    thread_ended_ = false;
  } else {
    WakeLocked();  // the wait's time-out may be shorter now
  }
  *id = added;
  return true;
}

void FdReader::Remove(SourceId id) {
  std::unique_lock<std::mutex> hold(lock_);
  ForgetParentLocked();
  const auto found = sources_.find(id);
  if (found == sources_.end()) return;
  (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, found->second.fd, nullptr);
  sources_.erase(found);
  WakeLocked();  // ends the thread with the last source
  if (std::this_thread::get_id() == thread_id_) return;
  finished_.wait(hold, [&] { return running_ != id; });
  if (!sources_.empty() || !thread_) return;
  // The last source: the thread ends now and is joined here, so that no
  // ended thread is left unjoined (at the process's exit among them) until
  // the next Add.
  finished_.wait(hold, [&] { return thread_ended_ || !sources_.empty(); });
  // A source came meanwhile (the thread serves it), or a Stop joined it.
  if (!thread_ended_ || !thread_) return;
  thread_->join();
  thread_.reset();
}

void FdReader::Stop() {
  std::unique_lock<std::mutex> hold(lock_);
  ForgetParentLocked();
  stopping_ = true;
  for (const auto& entry : sources_) {
    (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry.second.fd, nullptr);
  }
  sources_.clear();
  WakeLocked();
  finished_.wait(hold, [&] { return running_ == 0 && thread_ended_; });
  if (thread_) thread_->join();
  thread_.reset();
}

void FdReader::Loop() {
  (void)pthread_setname_np(pthread_self(), thread_name_.substr(0, 15).c_str());
  std::unique_lock<std::mutex> hold(lock_);
  thread_id_ = std::this_thread::get_id();
  thread_tid_ = gettid();
  epoll_event ready[32];
  std::vector<std::pair<SourceId, uint32_t>> turn;
  while (!stopping_ && !sources_.empty()) {
    uint64_t due = kNoTimeout;
    for (const auto& entry : sources_) due = std::min(due, entry.second.due_ms);
    const uint64_t now = NowMs();
    const int timeout = due == kNoTimeout ? -1
                        : due <= now      ? 0
                                     : static_cast<int>(std::min<uint64_t>(due - now, INT_MAX));
    const int epoll = epoll_fd_;
    hold.unlock();
    const int count = epoll_wait(epoll, ready, static_cast<int>(std::size(ready)), timeout);
    hold.lock();
    // The sources in the order their descriptors came ready (a source that
    // stays ready moves behind the others in the kernel's list, so a busy
    // one starves no other), then those whose time-out passed.
    turn.clear();
    for (int i = 0; i < count; ++i) {
      const uint64_t key = ready[i].data.u64;  // the struct is packed: copied out
      const uint32_t revents = ready[i].events;
      if (key == kWakeKey) {
        uint64_t drained = 0;
        (void)!read(wake_fd_, &drained, sizeof drained);
        continue;
      }
      turn.emplace_back(key, revents);
    }
    const uint64_t after = NowMs();
    for (const auto& entry : sources_) {
      if (entry.second.due_ms > after) continue;
      const bool served = std::any_of(turn.begin(), turn.end(),
                                      [&](const auto& one) { return one.first == entry.first; });
      if (!served) turn.emplace_back(entry.first, 0);
    }
    for (const auto& [id, revents] : turn) {
      if (stopping_) break;
      const auto found = sources_.find(id);
      if (found == sources_.end()) continue;  // removed since the wait
      const std::shared_ptr<Callback> callback = found->second.callback;
      running_ = id;
      hold.unlock();
      int next = -1;
      try {
        next = (*callback)(revents);
      } catch (...) {
        next = -1;  // served again when its descriptor is ready
      }
      hold.lock();
      running_ = 0;
      ++runs_;
      const auto still = sources_.find(id);
      if (still != sources_.end()) still->second.due_ms = DueAfter(next);
      finished_.notify_all();
    }
  }
  thread_id_ = std::thread::id();
  thread_tid_ = 0;
  thread_ended_ = true;
  finished_.notify_all();
}

bool FdReader::OnReaderThread() {
  std::lock_guard<std::mutex> hold(lock_);
  ForgetParentLocked();
  return !thread_ended_ && std::this_thread::get_id() == thread_id_;
}

pid_t FdReader::ThreadTid() {
  std::lock_guard<std::mutex> hold(lock_);
  ForgetParentLocked();
  return thread_tid_;
}

uint64_t FdReader::RunsForTesting() {
  std::lock_guard<std::mutex> hold(lock_);
  return runs_;
}

size_t FdReader::SourcesForTesting() {
  std::lock_guard<std::mutex> hold(lock_);
  return sources_.size();
}

bool FdReader::ThreadRunningForTesting() {
  std::lock_guard<std::mutex> hold(lock_);
  return !thread_ended_;
}

}  // namespace winemu
