/*
 * Turns raw ring-buffer records into LiveHandleOpen values for a handler, and keeps the kernel
 * side's target map in step with the host's set. Records flow from Drain through the ring reader
 * to OnRecord, which decodes each one and counts it as delivered or refused. Targets and the agent
 * pid are held here whether or not anything is loaded, and Start publishes them. Two locks divide
 * the state: drain_lock_ admits one drain at a time, targets_lock_ guards the sets and counts, and
 * where both are held drain_lock_ is taken first.
 */
#include "Kernel/DriverHost/feeds/bpf/handle_open_feed.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Kernel/DriverHost/feeds/bpf/handle_open_records.h"

#if TK_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "Kernel/DriverHost/feeds/bpf/ring_reader.h"
#include "handle_opens.skel.h"
#endif

namespace driverhost {

// Combines the access bits by way: kVmWrite gives 0x20 | 0x08 = 0x28, kMemWrite gives 0x38. A
// value outside the enum gives 0.
uint32_t DesiredAccessOf(LiveHandleOpen::Way way) {
  constexpr uint32_t kVmOperation = 0x0008;
  constexpr uint32_t kVmRead = 0x0010;
  constexpr uint32_t kVmWrite = 0x0020;
  constexpr uint32_t kAllAccess = 0x001FFFFF;
  switch (way) {
    case LiveHandleOpen::kVmRead:
    case LiveHandleOpen::kMemRead:
      return kVmRead;
    case LiveHandleOpen::kVmWrite:
      return kVmWrite | kVmOperation;
    case LiveHandleOpen::kMemWrite:
      return kVmRead | kVmWrite | kVmOperation;
    case LiveHandleOpen::kPtrace:
      return kAllAccess;
  }
  return 0;
}

// Leaves `out` untouched when it refuses a record. The length must agree twice: with the header's
// own size, and with the fixed part plus stack_size, so a record with stack_size 0 is exactly
// kFixed bytes long.
bool DecodeHandleOpen(const void* data, size_t size, LiveHandleOpen* out) {
  constexpr size_t kFixed = offsetof(tk_handle_open, stack);
  if (data == nullptr || size < kFixed) return false;
  tk_handle_open record;
  // Only the fixed part is copied, since a record may end before the full stack array does;
  // record.stack stays unset, and the stack bytes are taken from `data` below.
  std::memcpy(&record, data, kFixed);
  if (record.head.kind != TK_LIVE_HANDLE_OPEN || record.head.size != size) return false;
  if (record.stack_size > TK_OPEN_STACK_MAX || kFixed + record.stack_size != size) return false;
  // Checked before the cast to Way below, so that callers see only named values.
  if (record.way < LiveHandleOpen::kVmRead || record.way > LiveHandleOpen::kMemWrite) return false;
  *out = LiveHandleOpen{};
  out->pid = record.head.pid;
  out->tid = record.head.tid;
  out->time_ns = record.head.time_ns;
  out->target_pid = record.target_pid;
  out->way = static_cast<LiveHandleOpen::Way>(record.way);
  out->protected_target = (record.flags & TK_OPEN_PROTECTED) != 0;
  out->earlier = (record.flags & TK_OPEN_EARLIER) != 0;
  out->stack_pointer = record.stack_pointer;
  out->program_counter = record.program_counter;
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->stack.assign(bytes + kFixed, bytes + kFixed + record.stack_size);
  return true;
}

// Defined here because Loaded is incomplete in the header, where unique_ptr could not destroy it.
HandleOpenFeed::HandleOpenFeed() = default;
HandleOpenFeed::~HandleOpenFeed() { Stop(); }

void HandleOpenFeed::SetTargets(const std::vector<uint32_t>& pids, bool add) {
  std::lock_guard guard(targets_lock_);
  for (uint32_t pid : pids) {
    if (add) {
      targets_.insert(pid);
    } else {
      targets_.erase(pid);
    }
  }
  PublishTargets();
}

void HandleOpenFeed::SetAgentPid(uint32_t pid) {
  std::lock_guard guard(targets_lock_);
  agent_pid_ = pid;
  PublishTargets();
}

std::vector<uint32_t> HandleOpenFeed::targets() const {
  std::lock_guard guard(targets_lock_);
  return {targets_.begin(), targets_.end()};
}

// `self` is the feed that Start gave to the ring reader. A refused record also returns 0: it is
// counted and not reported as an error.
int HandleOpenFeed::OnRecord(void* self, void* data, size_t size) {
  auto* feed = static_cast<HandleOpenFeed*>(self);
  LiveHandleOpen open;
  if (!DecodeHandleOpen(data, size, &open)) {
    feed->refused_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  feed->delivered_.fetch_add(1, std::memory_order_relaxed);
  // Runs with drain_lock_ held, so a handler that calls DrainNow or Stop would deadlock;
  // targets_lock_ is not held by the drain.
  if (feed->handler_) feed->handler_(open);
  return 0;
}

#if TK_HAVE_BPF

namespace {
int QuietLibbpf(enum libbpf_print_level, const char*, va_list) { return 0; }
}  // namespace

struct HandleOpenFeed::Loaded {
  handle_opens* skeleton = nullptr;
  std::unique_ptr<RingReader> ring;
  // The programs run only while a process is protected: with none, no
  // system call of the machine pays for them.
  bool attached = false;
  // The ring goes first because it reads a map that belongs to the skeleton.
  ~Loaded() {
    ring.reset();
    if (skeleton != nullptr) handle_opens__destroy(skeleton);
  }
};

// Applies only the difference between targets_ and published_: with {10, 11} published and {11,
// 12} wanted, it deletes 10, leaves 11 and adds 12. Before Start it does nothing.
void HandleOpenFeed::PublishTargets() {
  if (!loaded_ || loaded_->skeleton == nullptr) return;
  const int map = bpf_map__fd(loaded_->skeleton->maps.targets);
  // Removals come before additions, so that a full map has room for the new pids.
  for (auto it = published_.begin(); it != published_.end();) {
    if (targets_.count(*it) == 0) {
      (void)bpf_map_delete_elem(map, &*it);
      it = published_.erase(it);
    } else {
      ++it;
    }
  }
  const uint8_t one = 1;
  for (uint32_t pid : targets_) {
    // The map holds 64: more are not watched.
    if (published_.count(pid) == 0 && bpf_map_update_elem(map, &pid, &one, BPF_ANY) == 0) {
      // Recorded only on success, so a pid that did not fit is tried again at the next publish.
      published_.insert(pid);
    }
  }
  __atomic_store_n(&loaded_->skeleton->bss->agent_pid, agent_pid_, __ATOMIC_RELEASE);
  // Counts what the map took, not what was asked for: 70 targets in a map of 64 give 64.
  __atomic_store_n(&loaded_->skeleton->bss->target_count, static_cast<uint32_t>(published_.size()),
                   __ATOMIC_RELEASE);
  if (published_.empty() && loaded_->attached) {
    handle_opens__detach(loaded_->skeleton);
    loaded_->attached = false;
  } else if (!published_.empty() && !loaded_->attached) {
    // They attached at the start, so they attach again.
    loaded_->attached = handle_opens__attach(loaded_->skeleton) == 0;
  }
}

// With nothing loaded it succeeds and leaves `consumed` unset; a negative result from the ring
// makes it false.
bool HandleOpenFeed::Drain(int* consumed) {
  std::lock_guard drain(drain_lock_);
  if (!loaded_ || loaded_->ring == nullptr) return true;
  const int taken = loaded_->ring->Consume();
  if (consumed != nullptr) *consumed = taken;
  return taken >= 0;
}

void HandleOpenFeed::DrainNow() { (void)Drain(); }

// Builds everything in a local Loaded, so an early return releases whatever was opened, and
// loaded_ is set only once the ring is open.
bool HandleOpenFeed::Start(Handler handler, std::string* error) {
  Stop();
  handler_ = std::move(handler);
  libbpf_set_print(QuietLibbpf);
  auto loaded = std::make_unique<Loaded>();
  loaded->skeleton = handle_opens__open();
  if (loaded->skeleton == nullptr) {
    *error = std::string("eBPF open: ") + std::strerror(errno);
    return false;
  }
  handle_opens* skeleton = loaded->skeleton;
  skeleton->bss->own_pid = static_cast<uint32_t>(getpid());
  if (const int failed = handle_opens__load(skeleton); failed != 0) {
    *error = std::string("eBPF load: ") + std::strerror(-failed);
    return false;
  }
  // Attached once to prove that they can be; PublishTargets detaches them
  // again while no process is protected.
  if (const int failed = handle_opens__attach(skeleton); failed != 0) {
    *error = std::string("eBPF attach: ") + std::strerror(-failed);
    return false;
  }
  loaded->attached = true;
  loaded->ring = RingReader::Open(bpf_map__fd(skeleton->maps.opens),
                                  bpf_map__max_entries(skeleton->maps.opens), OnRecord, this);
  if (loaded->ring == nullptr) {
    *error = std::string("eBPF ring buffer: ") + std::strerror(errno);
    return false;
  }
  // Taken before the move below; the reader object itself stays where it is.
  RingReader* ring = loaded->ring.get();
  // Loaded, the globals are the programs' own mapping.
  pace_.Start(&skeleton->bss->wake_above, bpf_map__max_entries(skeleton->maps.opens) / 2, kDrainMs);
  {
    std::lock_guard drain(drain_lock_);
    std::lock_guard guard(targets_lock_);
    loaded_ = std::move(loaded);
    published_.clear();
    PublishTargets();
  }
  FeedReader::Loop loop = pace_.DrainLoop("HandleOpenFeed", ring->epoll_fd(),
                                          [this](int* consumed) { return Drain(consumed); });
  if (!reader_.Start(std::move(loop), error)) {
    std::lock_guard drain(drain_lock_);
    std::lock_guard guard(targets_lock_);
    loaded_.reset();
    return false;
  }
  running_ = true;
  return true;
}

// The reader stops before drain_lock_ is taken, because its loop takes that lock in Drain. A
// second call finds nothing loaded and adds nothing to the count.
void HandleOpenFeed::Stop() {
  reader_.Stop();
  std::lock_guard drain(drain_lock_);
  if (loaded_ && loaded_->skeleton != nullptr) {
    // The programs stop writing first; what they wrote is still handed on.
    handle_opens__detach(loaded_->skeleton);
    loaded_->attached = false;
    if (loaded_->ring != nullptr) (void)loaded_->ring->Consume();
  }
  // Taken only after the last Consume, so the handler may still use SetTargets or lost().
  std::lock_guard guard(targets_lock_);
  // Must precede the reset, which takes the kernel's counter with it. After runs that lost 3 and 2
  // records, lost() gives 5.
  lost_before_ = lost_before_ + LostLocked();
  loaded_.reset();
  published_.clear();
  running_ = false;
}

uint64_t HandleOpenFeed::LostLocked() const {
  if (!loaded_ || loaded_->skeleton == nullptr) return 0;
  return __atomic_load_n(&loaded_->skeleton->bss->lost_records, __ATOMIC_RELAXED);
}

#else  // a build without libbpf

// Empty but complete, so the destructor compiles in this build too.
struct HandleOpenFeed::Loaded {};
void HandleOpenFeed::PublishTargets() {}
bool HandleOpenFeed::Drain(int* /*consumed*/) { return true; }
void HandleOpenFeed::DrainNow() {}
bool HandleOpenFeed::Start(Handler, std::string* error) {
  *error = "eBPF feeds not built (no libbpf at build time)";
  return false;
}
void HandleOpenFeed::Stop() { running_ = false; }
uint64_t HandleOpenFeed::LostLocked() const { return 0; }

#endif

uint64_t HandleOpenFeed::lost() const {
  std::lock_guard guard(targets_lock_);
  return lost_before_ + LostLocked();
}

}  // namespace driverhost
