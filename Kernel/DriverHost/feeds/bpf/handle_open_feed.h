// The host's handle-open feed: a process that reads or writes another's
// memory (process_vm_readv, process_vm_writev, /proc/PID/mem) or attaches
// to it with ptrace, from one program on the system calls' common exit
// (handle_opens.bpf.c; it needs no trace file system), raised by the host as
// the handle open the Windows side would make for it.
//
// The program reports the protected targets' opens at once, with the
// caller's registers and the top of its stack, and keep the rest in the
// kernel: a source's opens of other processes are handed on only once it
// touches a protected process (the ones of the seconds before it first,
// flagged earlier), and while it is watched after that, so that an
// unprotected process costs a map lookup per call and nothing in the host.
// SetTargets names the protected processes (the driver's credential
// targets); while there are none the program is detached, so that no
// system call of the machine pays for it (while attached, every call of
// the machine takes the kernel's traced path and the program's test of
// its number). One drain (FeedReader, on the host's shared feed loop)
// empties the ring buffer, woken by each record at idle and, in a burst,
// every kDrainMs or when it passes half full (RingPace), and hands each
// record, in the kernel's order, to the handler.
//
// Start fails plainly, with the reason, where the programs cannot load (not
// root, no kernel type information, no typed tracepoints, a build
// without libbpf). Thread-safety: Start and Stop from one thread;
// SetTargets and the counts from any thread; the handler on the drain
// thread, or on DrainNow's caller, one drain at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "Kernel/DriverHost/feeds/bpf/ring_pace.h"
#include "Kernel/DriverHost/feeds/feed_reader.h"

namespace driverhost {

// One open as the programs saw it.
struct LiveHandleOpen {
  enum Way : uint32_t {
    kVmRead = 1,
    kVmWrite = 2,
    kPtrace = 3,
    kMemRead = 4,
    kMemWrite = 5,
  };
  uint32_t pid = 0;  // the source process and thread
  uint32_t tid = 0;
  uint32_t target_pid = 0;
  Way way = kVmRead;
  uint64_t time_ns = 0;  // CLOCK_MONOTONIC
  bool protected_target = false;
  bool earlier = false;        // before the source's first protected open
  uint64_t stack_pointer = 0;  // the caller's, for a protected target only
  uint64_t program_counter = 0;
  std::vector<uint8_t> stack;  // from the stack pointer up
};

// The process rights a Windows program asks for to do the same: reading
// memory PROCESS_VM_READ, writing it PROCESS_VM_WRITE | PROCESS_VM_OPERATION,
// both for a memory file opened for writing, and a debugger's attach
// PROCESS_ALL_ACCESS.
uint32_t DesiredAccessOf(LiveHandleOpen::Way way);

// Decodes one ring-buffer record; false for a record of another kind or
// one whose sizes do not fit its bytes.
bool DecodeHandleOpen(const void* data, size_t size, LiveHandleOpen* out);

class HandleOpenFeed {
 public:
  using Handler = std::function<void(const LiveHandleOpen&)>;
  static constexpr int kDrainMs = 20;

  HandleOpenFeed();
  ~HandleOpenFeed();
  HandleOpenFeed(const HandleOpenFeed&) = delete;
  HandleOpenFeed& operator=(const HandleOpenFeed&) = delete;

  // Loads and attaches the programs (with the targets named so far) and
  // starts the drain; false with the reason when they cannot.
  bool Start(Handler handler, std::string* error);
  void Stop();
  bool running() const { return running_.load(std::memory_order_acquire); }
  // Adds (true) or removes the protected processes.
  void SetTargets(const std::vector<uint32_t>& pids, bool add);
  std::vector<uint32_t> targets() const;
  // The agent's process, whose opens are not reported (0: none).
  void SetAgentPid(uint32_t pid);
  // Hands on what the programs wrote so far, on the calling thread.
  void DrainNow();
  // Records lost to a full ring buffer, and records refused as damaged.
  uint64_t lost() const;
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }

 private:
  struct Loaded;
  static int OnRecord(void* self, void* data, size_t size);
  // Everything written so far; the records taken into `consumed` when given.
  bool Drain(int* consumed = nullptr);
  // Writes targets_ into the programs' map. REQUIRES: targets_lock_.
  void PublishTargets();
  // The programs' count of lost records. REQUIRES: targets_lock_.
  uint64_t LostLocked() const;

  Handler handler_;
  std::unique_ptr<Loaded> loaded_;  // changed under drain_lock_ and targets_lock_
  FeedReader reader_;
  RingPace pace_;  // the drain thread's
  std::atomic<bool> running_{false};
  std::mutex drain_lock_;
  mutable std::mutex targets_lock_;
  std::unordered_set<uint32_t> targets_;    // under targets_lock_
  std::unordered_set<uint32_t> published_;  // under targets_lock_: in the map now
  uint64_t lost_before_ = 0;                // under targets_lock_: by earlier starts
  uint32_t agent_pid_ = 0;                  // under targets_lock_
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> delivered_{0};
};

}  // namespace driverhost
