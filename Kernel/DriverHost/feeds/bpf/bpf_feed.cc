#include "Kernel/DriverHost/feeds/bpf/bpf_feed.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#if TK_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "Kernel/DriverHost/feeds/bpf/live_event_records.h"
#include "Kernel/DriverHost/feeds/bpf/ring_reader.h"
#include "live_events.skel.h"
#endif

namespace driverhost {

#if TK_HAVE_BPF

namespace {

// libbpf's own messages are kept quiet: a refusal is said once by the host,
// with the reason the start gives.
int QuietLibbpf(enum libbpf_print_level, const char*, va_list) { return 0; }

// The accept tracepoints are attached through the kernel's trace file
// system: it is mounted where it is not (root only; harmless where it is).
bool HaveTraceEvents() {
  struct stat info;
  if (stat("/sys/kernel/tracing/events/syscalls", &info) == 0) return true;
  if (stat("/sys/kernel/debug/tracing/events/syscalls", &info) == 0) return true;
  if (mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr) != 0 && errno != EBUSY) {
    return false;
  }
  return stat("/sys/kernel/tracing/events/syscalls", &info) == 0;
}

}  // namespace

struct BpfFeed::Loaded {
  live_events* skeleton = nullptr;
  std::unique_ptr<RingReader> ring;
  bool exec_calls = false;   // the exec calls' map and programs are loaded
  bool truncations = false;  // the truncating opens' program is loaded
  // The stacks' array as mapped (read only), and its slots.
  void* stack_slots = MAP_FAILED;
  size_t stack_slots_bytes = 0;
  uint32_t stack_slot_count = 0;
  // The calls' index into it, as mapped (read only).
  void* call_index = MAP_FAILED;
  size_t call_index_bytes = 0;
  ~Loaded() {
    ring.reset();
    if (stack_slots != MAP_FAILED) munmap(stack_slots, stack_slots_bytes);
    if (call_index != MAP_FAILED) munmap(call_index, call_index_bytes);
    if (skeleton != nullptr) live_events__destroy(skeleton);
  }
};

BpfFeed::BpfFeed() = default;
BpfFeed::~BpfFeed() { Stop(); }

int BpfFeed::OnRecord(void* self, void* data, size_t size) {
  static_cast<BpfFeed*>(self)->Take(data, size);
  return 0;
}

bool BpfFeed::Drain(int* consumed) {
  std::lock_guard drain(drain_lock_);
  const bool drained = DrainLocked(0, 0, /*yield=*/true);
  if (consumed != nullptr) *consumed = consumed_;
  return drained;
}

void BpfFeed::DrainNow(uint32_t exec_pid, uint32_t exec_parent) {
  // A held exec's drain is waited for: the drain under way stops after its
  // record in hand.
  if (exec_pid != 0) held_waiting_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard drain(drain_lock_);
  if (exec_pid != 0) held_waiting_.fetch_sub(1, std::memory_order_relaxed);
  if (testing_ || (loaded_ && loaded_->ring != nullptr)) (void)DrainLocked(exec_pid, exec_parent);
}

bool BpfFeed::DrainLocked(uint32_t exec_pid, uint32_t exec_parent, bool yield) {
  // What a held exec's drain left goes first.
  batch_.clear();
  batch_.swap(deferred_);
  if (testing_) {
    consumed_ = static_cast<int>(written_.size());
    for (LiveRecord& record : written_) batch_.push_back(std::move(record));
    written_.clear();
    HandOn(exec_pid, exec_parent, yield);
    return true;
  }
  const int consumed = loaded_->ring->Consume();
  consumed_ = consumed;
  HandOn(exec_pid, exec_parent, yield);
  const uint64_t lost_now = lost() + refused();
  if (lost_now != lost_seen_) {
    lost_seen_ = lost_now;
    if (sink_ != nullptr) sink_->OnLost();
  }
  return consumed >= 0;
}

bool BpfFeed::LoadPrograms(Loaded* loaded, bool watch_flows, bool exec_calls, bool truncations,
                           bool images, std::string* error) {
  loaded->skeleton = live_events__open();
  if (loaded->skeleton == nullptr) {
    *error = std::string("eBPF open: ") + std::strerror(errno);
    return false;
  }
  live_events* skeleton = loaded->skeleton;
  skeleton->bss->own_pid = static_cast<uint32_t>(getpid());
  if (ring_bytes_ != 0) {
    if (const int failed = bpf_map__set_max_entries(skeleton->maps.records, ring_bytes_);
        failed != 0) {
      *error = std::string("eBPF ring buffer size: ") + std::strerror(-failed);
      return false;
    }
  }
  const bool flows = watch_flows;
  accepts_watched_ = flows && HaveTraceEvents();
  bpf_program__set_autoload(skeleton->progs.tk_sock_state, flows);
  bpf_program__set_autoload(skeleton->progs.tk_accept4, accepts_watched_);
  bpf_program__set_autoload(skeleton->progs.tk_accept, accepts_watched_);
  // Image loads: an exec's own at its record; later mappings from the mmap
  // call's return, which asks only calls for execute rights more. Written
  // only once the host asks (WriteImageRecords).
  skeleton->bss->watch_images = 0;
  images_requested_ = images;
  mappings_watched_ = images && HaveTraceEvents();
  bpf_program__set_autoload(skeleton->progs.tk_mmap, mappings_watched_);
  // The exec calls' program sees every system call of the machine: it is
  // loaded only for an exec watch (the map is kept small without it).
  bpf_program__set_autoload(skeleton->progs.tk_sys_enter, exec_calls);
  // The truncating opens' program sees every openat of the machine (and
  // goes on only for one with O_TRUNC): only for a host that watches files.
  truncations = truncations && HaveTraceEvents();
  bpf_program__set_autoload(skeleton->progs.tk_truncating_open, truncations);
  skeleton->bss->watch_exec_calls = exec_calls ? 1 : 0;
  if (!exec_calls) {
    (void)bpf_map__set_max_entries(skeleton->maps.exec_calls, 1);
    (void)bpf_map__set_max_entries(skeleton->maps.exec_call_index, 1);
  } else {
    // A few stacks' slots for each CPU (each CPU writes only its own).
    const int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0) {
      *error = std::string("eBPF CPUs: ") + std::strerror(-cpus);
      return false;
    }
    (void)bpf_map__set_max_entries(skeleton->maps.exec_stacks,
                                   static_cast<uint32_t>(cpus) * TK_STACK_SLOTS_PER_CPU);
  }
  if (const int failed = live_events__load(skeleton); failed != 0) {
    *error = std::string("eBPF load: ") + std::strerror(-failed);
    return false;
  }
  if (const int failed = live_events__attach(skeleton); failed != 0) {
    *error = std::string("eBPF attach: ") + std::strerror(-failed);
    return false;
  }
  loaded->exec_calls = exec_calls;
  loaded->truncations = truncations;
  if (exec_calls) {
    // The stacks are read in place, through a mapping of their array.
    const uint32_t slots = bpf_map__max_entries(skeleton->maps.exec_stacks);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes =
        (static_cast<size_t>(slots) * sizeof(tk_live_stack_slot) + page - 1) / page * page;
    void* mapped =
        mmap(nullptr, bytes, PROT_READ, MAP_SHARED, bpf_map__fd(skeleton->maps.exec_stacks), 0);
    if (mapped == MAP_FAILED) {
      *error = std::string("eBPF stacks' mapping: ") + std::strerror(errno);
      return false;
    }
    loaded->stack_slots = mapped;
    loaded->stack_slots_bytes = bytes;
    loaded->stack_slot_count = slots;
    // So are the calls, through the index that names their slots.
    const size_t index_bytes =
        (size_t{TK_CALL_INDEX_ENTRIES} * sizeof(uint64_t) + page - 1) / page * page;
    void* index = mmap(nullptr, index_bytes, PROT_READ, MAP_SHARED,
                       bpf_map__fd(skeleton->maps.exec_call_index), 0);
    if (index == MAP_FAILED) {
      *error = std::string("eBPF call index's mapping: ") + std::strerror(errno);
      return false;
    }
    loaded->call_index = index;
    loaded->call_index_bytes = index_bytes;
  }
  return true;
}

void BpfFeed::WriteImageRecords(bool on) {
  std::lock_guard guard(loaded_lock_);
  if (!loaded_ || loaded_->skeleton == nullptr || !images_requested_) return;
  __atomic_store_n(&loaded_->skeleton->bss->watch_images, on ? 1u : 0u, __ATOMIC_RELAXED);
}

bool BpfFeed::Start(LiveRecordSink* sink, bool watch_flows, std::string* error,
                    bool watch_exec_calls, bool watch_truncations, bool watch_images) {
  Stop();
  sink_ = sink;
  libbpf_set_print(QuietLibbpf);
  std::unique_ptr<Loaded> loaded;
  // The exec calls' programs and the truncating opens' attach to the system
  // calls' entry points, which a kernel may refuse: the feed then runs
  // without them.
  const struct {
    bool calls;
    bool truncations;
  } tries[] = {{watch_exec_calls, watch_truncations}, {false, false}};
  for (const auto& attempt : tries) {
    loaded = std::make_unique<Loaded>();
    if (LoadPrograms(loaded.get(), watch_flows, attempt.calls, attempt.truncations, watch_images,
                     error)) {
      break;
    }
    loaded.reset();
    if (!attempt.calls && !attempt.truncations) return false;
  }
  live_events* skeleton = loaded->skeleton;
  loaded->ring = RingReader::Open(bpf_map__fd(skeleton->maps.records),
                                  bpf_map__max_entries(skeleton->maps.records), OnRecord, this);
  if (loaded->ring == nullptr) {
    *error = std::string("eBPF ring buffer: ") + std::strerror(errno);
    return false;
  }
  RingReader* ring = loaded->ring.get();
  // Loaded, the globals are the programs' own mapping.
  pace_.Start(&skeleton->bss->wake_above, bpf_map__max_entries(skeleton->maps.records) / 2,
              kDrainMs);
  {
    std::lock_guard drain(drain_lock_);
    {
      std::lock_guard guard(loaded_lock_);
      exec_calls_fd_ = loaded->exec_calls ? bpf_map__fd(skeleton->maps.exec_calls) : -1;
      truncations_ = loaded->truncations;
      loaded_ = std::move(loaded);
    }
    lost_seen_ = lost() + refused();
  }
  FeedReader::Loop loop = pace_.DrainLoop("BpfDrain", ring->epoll_fd(),
                                          [this](int* consumed) { return Drain(consumed); });
  if (!reader_.Start(std::move(loop), error)) {
    std::lock_guard drain(drain_lock_);
    std::lock_guard guard(loaded_lock_);
    exec_calls_fd_ = -1;
    truncations_ = false;
    loaded_.reset();
    return false;
  }
  running_ = true;
  return true;
}

void BpfFeed::Stop() {
  reader_.Stop();
  std::lock_guard drain(drain_lock_);
  if (testing_) {
    (void)DrainLocked();
    testing_ = false;
  }
  if (loaded_ && loaded_->skeleton != nullptr) {
    // The programs stop writing first; what they wrote is still handed on.
    live_events__detach(loaded_->skeleton);
    (void)DrainLocked();
  }
  std::lock_guard guard(loaded_lock_);
  if (loaded_ && loaded_->skeleton != nullptr) {
    lost_before_ += __atomic_load_n(&loaded_->skeleton->bss->lost_records, __ATOMIC_RELAXED);
  }
  exec_calls_fd_ = -1;
  truncations_ = false;
  loaded_.reset();
  running_ = false;
}

bool BpfFeed::ReadExecCall(uint32_t pid, LiveExecCall* call) const {
  if (exec_calls_fd_.load(std::memory_order_relaxed) < 0) return false;
  // A value holds the call's strings: one buffer per reader thread.
  thread_local const std::unique_ptr<tk_live_exec_call> value =
      std::make_unique<tk_live_exec_call>();
  {
    // The map and the mappings stay while they are read.
    std::lock_guard guard(loaded_lock_);
    const int fd = exec_calls_fd_.load(std::memory_order_relaxed);
    if (fd < 0) return false;
    // In place first, from the slot the index names for the thread: no
    // system call. A look-up only where it does not hold the call.
    if (loaded_ && loaded_->call_index != MAP_FAILED) {
      const auto* index = static_cast<const uint64_t*>(loaded_->call_index);
      const uint32_t slot = LiveCallSlotOf(
          __atomic_load_n(&index[pid & (TK_CALL_INDEX_ENTRIES - 1)], __ATOMIC_ACQUIRE), pid);
      const auto* slots = static_cast<const tk_live_stack_slot*>(loaded_->stack_slots);
      if (slot != 0 && slot <= loaded_->stack_slot_count &&
          ReadLiveCallSlot(&slots[slot - 1], sizeof(tk_live_stack_slot), pid, call)) {
        in_place_.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
    }
    if (bpf_map_lookup_elem(fd, &pid, value.get()) != 0) return false;
  }
  return DecodeLiveExecCall(value.get(), sizeof *value, call) && call->tid == pid;
}

bool BpfFeed::ReadExecStack(LiveExecCall* call) const {
  call->stack.clear();
  if (call->stack_size == 0 || call->stack_slot == 0) return false;
  // Read in place from the array's mapping, which stays while it is read.
  std::lock_guard guard(loaded_lock_);
  if (!loaded_ || loaded_->stack_slots == MAP_FAILED ||
      call->stack_slot > loaded_->stack_slot_count) {
    return false;
  }
  const auto* slots = static_cast<const tk_live_stack_slot*>(loaded_->stack_slots);
  return ReadLiveStackSlot(&slots[call->stack_slot - 1], sizeof(tk_live_stack_slot), call);
}

uint64_t BpfFeed::lost() const {
  std::lock_guard guard(loaded_lock_);
  if (!loaded_ || loaded_->skeleton == nullptr) return lost_before_;
  return lost_before_ + __atomic_load_n(&loaded_->skeleton->bss->lost_records, __ATOMIC_RELAXED);
}

#else  // a build without libbpf

struct BpfFeed::Loaded {};
BpfFeed::BpfFeed() = default;
BpfFeed::~BpfFeed() { Stop(); }
int BpfFeed::OnRecord(void*, void*, size_t) { return 0; }
bool BpfFeed::Drain(int* /*consumed*/) { return false; }
bool BpfFeed::DrainLocked(uint32_t exec_pid, uint32_t exec_parent, bool yield) {
  batch_.clear();
  batch_.swap(deferred_);
  for (LiveRecord& record : written_) batch_.push_back(std::move(record));
  written_.clear();
  HandOn(exec_pid, exec_parent, yield);
  return true;
}
void BpfFeed::DrainNow(uint32_t exec_pid, uint32_t exec_parent) {
  std::lock_guard drain(drain_lock_);
  if (testing_) (void)DrainLocked(exec_pid, exec_parent);
}
void BpfFeed::WriteImageRecords(bool) {}

bool BpfFeed::Start(LiveRecordSink*, bool, std::string* error, bool, bool, bool) {
  *error = "eBPF feeds not built (no libbpf at build time)";
  return false;
}
bool BpfFeed::ReadExecCall(uint32_t, LiveExecCall*) const { return false; }
bool BpfFeed::ReadExecStack(LiveExecCall* call) const {
  call->stack.clear();
  return false;
}
void BpfFeed::Stop() {
  std::lock_guard drain(drain_lock_);
  if (testing_) (void)DrainLocked();
  testing_ = false;
  running_ = false;
}
uint64_t BpfFeed::lost() const { return 0; }

#endif

void BpfFeed::StartForTesting(LiveRecordSink* sink) {
  Stop();
  std::lock_guard drain(drain_lock_);
  sink_ = sink;
  written_.clear();
  testing_ = true;
  running_ = true;
}

// A seam only tests drive: records in place of the programs'.
void BpfFeed::WriteForTesting(std::vector<LiveRecord> records) {
  std::lock_guard drain(drain_lock_);
  for (LiveRecord& record : records) written_.push_back(std::move(record));
}

void BpfFeed::Take(const void* data, size_t size) {
  LiveRecord record;
  if (!DecodeLiveRecord(data, size, &record)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  batch_.push_back(std::move(record));
}

namespace {

// The process a record is of (0: none): an exec's, a fork's child, an exit's,
// a connection's owner.
uint32_t ProcessOf(const LiveRecord& record) {
  switch (record.kind) {
    case LiveRecord::kExec:
      return record.exec.pid;
    case LiveRecord::kFork:
      return record.fork.child_pid;
    case LiveRecord::kExit:
      return record.exit.pid;
    case LiveRecord::kFlow:
      return record.flow.process_id;
    case LiveRecord::kTruncate:
      return record.truncate.pid;
    case LiveRecord::kImage:
      return record.image.pid;
    case LiveRecord::kNone:
      break;
  }
  return 0;
}

}  // namespace

void BpfFeed::HandOn(uint32_t exec_pid, uint32_t exec_parent, bool yield) {
  if (exec_pid == 0) {
    // What a yielding drain did not hand on waits for the next one, first.
    const size_t handed = DeliverRecords(batch_, 0, yield);
    deferred_.assign(std::make_move_iterator(batch_.begin() + static_cast<std::ptrdiff_t>(handed)),
                     std::make_move_iterator(batch_.end()));
    batch_.clear();
    return;
  }
  // The exec's lineage: its process, its parent, and the parents the
  // batch's execs and forks of those name, up the chain (a few processes:
  // kept in a buffer the thread reuses, as are the records handed on).
  thread_local std::vector<uint32_t> lineage;
  thread_local std::vector<LiveRecord> now;
  lineage.assign({exec_pid});
  if (exec_parent != 0 && exec_parent != exec_pid) lineage.push_back(exec_parent);
  const auto of_lineage = [](uint32_t pid) {
    return std::find(lineage.begin(), lineage.end(), pid) != lineage.end();
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (const LiveRecord& record : batch_) {
      uint32_t parent = 0;
      if (record.kind == LiveRecord::kExec) parent = record.exec.parent_pid;
      if (record.kind == LiveRecord::kFork) parent = record.fork.parent_pid;
      if (parent != 0 && of_lineage(ProcessOf(record)) && !of_lineage(parent)) {
        lineage.push_back(parent);
        grew = true;
      }
    }
  }
  now.clear();
  for (LiveRecord& record : batch_) {
    (of_lineage(ProcessOf(record)) ? now : deferred_).push_back(std::move(record));
  }
  batch_.clear();
  DeliverBatch(now, exec_pid);
  now.clear();
}

void BpfFeed::DeliverBatch(const std::vector<LiveRecord>& records, uint32_t exec_pid) {
  (void)DeliverRecords(records, exec_pid, false);
}

size_t BpfFeed::DeliverRecords(const std::vector<LiveRecord>& records, uint32_t exec_pid,
                               bool yield) {
  // The execs of the batch by process, in order (`exec_pid`'s comes after
  // the batch), in a buffer the thread reuses: a fork before a process's
  // last one is of a child that runs another program at once.
  thread_local std::vector<std::pair<uint32_t, size_t>> execs;
  execs.clear();
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].kind == LiveRecord::kExec) execs.emplace_back(records[i].exec.pid, i);
  }
  if (exec_pid != 0) execs.emplace_back(exec_pid, records.size());
  std::sort(execs.begin(), execs.end());
  const auto execs_after = [](uint32_t pid, size_t at) {
    // The process's last exec: the one before the next process's first.
    auto next = std::lower_bound(execs.begin(), execs.end(), std::make_pair(pid + 1, size_t{0}));
    return next != execs.begin() && std::prev(next)->first == pid && std::prev(next)->second > at;
  };
  if (sink_ == nullptr) return records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    if (yield && i > 0 && held_waiting_.load(std::memory_order_relaxed) > 0) return i;
    const LiveRecord& record = records[i];
    delivered_.fetch_add(1, std::memory_order_relaxed);
    switch (record.kind) {
      case LiveRecord::kExec:
        sink_->OnExec(record.exec);
        break;
      case LiveRecord::kFork:
        if (execs_after(record.fork.child_pid, i)) {
          sink_->OnForkBeforeExec(record.fork);
          break;
        }
        sink_->OnFork(record.fork);
        break;
      case LiveRecord::kExit:
        sink_->OnExit(record.exit);
        break;
      case LiveRecord::kFlow:
        sink_->OnFlow(record.flow);
        break;
      case LiveRecord::kTruncate:
        sink_->OnTruncate(record.truncate);
      case LiveRecord::kImage:
        sink_->OnImage(record.image);
        break;
      case LiveRecord::kNone:
        break;
    }
  }
  return records.size();
}

}  // namespace driverhost
