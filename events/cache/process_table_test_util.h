// The process table of the tests and benchmarks that give a process cache
// made-up pids or must see and steer what it asks of the host. Opens: the
// system's opens (kSystem), counted, or none (kNone: every open gives null,
// so a made-up pid never reaches a real process). Listing: the system's
// list (kSystem), an empty one (kNone) or a failure (kFails,
// kStatusExternalFailure: the sweep prunes nothing); SetListing changes it.
// HoldOpenOf(pid) makes the next open of `pid` wait, after it is counted,
// until ReleaseOpen(); WaitForHeldOpen waits until one waits there.
// Thread-safety: every call may be made from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "events/cache/process_table.h"

namespace tktest {

class TestProcessTable final : public Events::Cache::ProcessTable {
 public:
  enum class Opens { kSystem, kNone };
  enum class Listing { kSystem, kNone, kFails };

  explicit TestProcessTable(Opens opens = Opens::kNone, Listing listing = Listing::kSystem)
      : opens_(opens), listing_(listing) {}

  winemu::HANDLE Open(uint32_t access, uint32_t pid) override {
    if (!CountOpen(pid)) return nullptr;
    return Events::Cache::SystemProcessTable().Open(access, pid);
  }
  winemu::HANDLE OpenStarted(uint32_t access, uint32_t pid, uint64_t start_key,
                             uint64_t creation_time) override {
    if (!CountOpen(pid)) return nullptr;
    return Events::Cache::SystemProcessTable().OpenStarted(access, pid, start_key, creation_time);
  }
  NimboStatus ListRunning(std::unordered_set<uint64_t>& out) override {
    Listing listing;
    {
      std::lock_guard hold(lock_);
      listing = listing_;
    }
    switch (listing) {
      case Listing::kSystem:
        return Events::Cache::SystemProcessTable().ListRunning(out);
      case Listing::kNone:
        return kStatusSuccess;
      case Listing::kFails:
        break;
    }
    return kStatusExternalFailure;
  }

  void SetListing(Listing listing) {
    std::lock_guard hold(lock_);
    listing_ = listing;
  }
  size_t OpenCount() {
    std::lock_guard hold(lock_);
    return open_count_;
  }
  void HoldOpenOf(uint32_t pid) {
    std::lock_guard hold(lock_);
    held_pid_ = pid;
    released_ = false;
  }
  bool WaitForHeldOpen(std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, limit, [this] { return waiting_; });
  }
  void ReleaseOpen() {
    std::lock_guard hold(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // Counts an open of `pid` (holding it where asked); whether the system
  // is to be asked.
  bool CountOpen(uint32_t pid) {
    std::unique_lock hold(lock_);
    ++open_count_;
    if (held_pid_ != 0 && pid == held_pid_) {
      held_pid_ = 0;
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(hold, [this] { return released_; });
      waiting_ = false;
    }
    return opens_ != Opens::kNone;
  }

  const Opens opens_;
  std::mutex lock_;
  std::condition_variable changed_;
  Listing listing_;
  size_t open_count_ = 0;
  uint32_t held_pid_ = 0;
  bool waiting_ = false;
  bool released_ = true;
};

}  // namespace tktest
