// Thread: a named wrapper around one operating-system thread, with a small
// life-cycle state machine (Created -> Running -> Finished -> Joined, and
// Rearm back to Created), a priority on a five-step scale, run-time
// statistics and membership in the process-wide ThreadRegistry, whose
// snapshot the host-metrics feature reads to report per-thread CPU use.
//
// Features own a Thread (as a member or on the heap), start it with a
// routine and a context, ask it to stop through their own wakeable wait
// (core/sync/mutex.h) and then Join it. A Thread destroyed while its routine runs
// or before it was joined logs a warning and joins it.
//
// Thread-safety: a Thread is itself a re-entrant lock (it is a
// Mutex::CriticalSectionLock) that guards all of its fields; every operation
// may be called from any thread. Lock order: the registry's lock before a
// thread's lock, never the reverse. The routine runs without these locks.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"

enum class ThreadState : uint32_t {
  kCreated = 1,
  kRunning = 2,
  kFinished = 3,  // the routine returned, not yet joined
  kJoined = 4,
};

// Priorities of a Thread; anything outside 1..5 becomes kNormal.
enum ThreadPriority : uint32_t {
  kThreadPriorityLowest = 1,
  kThreadPriorityBelowNormal = 2,
  kThreadPriorityNormal = 3,
  kThreadPriorityAboveNormal = 4,
  kThreadPriorityHighest = 5,
};

struct ThreadStatistics {
  timespec started;     // UTC wall time when the routine was entered
  timespec finished;    // UTC wall time when it returned; zero while running
  timespec kernelTime;  // CPU time in kernel mode, as last refreshed
  timespec userTime;    // CPU time in user mode, as last refreshed
  uint64_t startTick;   // milliseconds since boot when the routine was entered
  uint64_t endTick;     // milliseconds since boot when it returned; 0 while running
};

// The routine of a thread; its result becomes the thread's exit code.
using ThreadRoutine = uint32_t (*)(void* context);

class TK_CAPABILITY("mutex") Thread : public Mutex::CriticalSectionLock {
 public:
  // `priority` outside 1..5 becomes 3.
  explicit Thread(std::string name, uint32_t priority = kThreadPriorityNormal);
  // Joins a thread that was started and not joined (after a warning), so the
  // destructor waits until the routine returns.
  ~Thread() override;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the routine on a new thread. A null routine gives
  // kStatusInvalidParameter; a state other than Created gives
  // kStatusInvalidOrUnpermittedStateEncountered; a failed creation gives
  // kStatusFailureInAnExternalSoftwareComponent (system error recorded) and
  // the state stays Created. On success the state is Running and GetId is
  // the new thread's id.
  [[nodiscard]] NimboStatus Start(ThreadRoutine routine, void* context);
  ThreadState GetState();
  // True while Running or Finished.
  bool IsStarted();
  // Waits for the routine to return, without a time limit; stores the exit
  // code through `exit_code` when given; the state becomes Joined. A thread
  // that is not Running or Finished, or a call from the thread itself, gives
  // kStatusInvalidOrUnpermittedStateEncountered. The registry entry is
  // removed whatever the outcome.
  NimboStatus Join(uint64_t* exit_code = nullptr);
  // Puts a Created or Joined thread back to Created so that it can be started
  // again; any other state gives kStatusInvalidOrUnpermittedStateEncountered.
  NimboStatus Rearm();

  const std::string& name() const { return name_; }
  uint32_t GetId();
  uint32_t GetPriority();
  ThreadStatistics GetStatistics();

 private:
  friend class ThreadRegistry;
  struct StartRecord;
  static void StartRoutine(std::unique_ptr<StartRecord> record);

  // Guarded by the object's own lock.
  std::thread handle_ TK_GUARDED_BY(this);
  uint32_t id_ TK_GUARDED_BY(this) = 0;
  ThreadState state_ TK_GUARDED_BY(this) = ThreadState::kCreated;
  uint32_t priority_ TK_GUARDED_BY(this);
  const std::string name_;
  ThreadStatistics statistics_ TK_GUARDED_BY(this){};
  uint32_t exit_code_ TK_GUARDED_BY(this) = 0;
  // Serialises joiners, so that one thread waits for the end and the others
  // find the thread joined. Taken before the object's own lock.
  Mutex::SrwLock join_mutex_;
};

// The processors this process's threads may run on (the calling thread's
// CPU affinity, which its threads inherit), at least 1: what a pool sized
// per processor counts, so that an agent confined to two processors of a
// large machine starts the threads of two.
uint32_t UsableProcessorCount();

// One thread in a snapshot.
struct ThreadInfo {
  std::string name;
  uint32_t id = 0;
  uint32_t state = 0;
  uint32_t priority = 0;
  ThreadStatistics statistics{};
};

struct ThreadSnapshot {
  // In ascending thread id order.
  std::vector<std::shared_ptr<ThreadInfo>> threads;
  // How many threads of each name ever started (never decremented).
  std::map<std::string, uint32_t> nameCounts;
};

// The process-wide registry of threads that started and were not joined.
// It is enabled from static initialisation to process exit; threads that
// start outside that window are not tracked. Thread-safe.
class ThreadRegistry {
 public:
  // Empties `snapshot`, refreshes CPU times, then fills one ThreadInfo per
  // registered thread and copies the name counts. Returns 0 (or
  // kStatusInvalidParameter for null).
  static NimboStatus Snapshot(ThreadSnapshot* snapshot);
  static bool IsEnabled();

  // Used by Thread: registration when a routine begins, removal on join.
  static NimboStatus Add(Thread* thread);
  static void Remove(Thread* thread);
  // Reads the kernel and user CPU times of every registered thread.
  static void RefreshCpuTimes();
};
