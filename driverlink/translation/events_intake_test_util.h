// The events intake of the tests and benchmarks that drive the translation
// without the events feature: it is installed for as long as it lives and
// keeps what the translation hands it. Every record is kept with whether it
// came entered (EnqueueEntered); CacheNewProcess keeps the record and
// answers with the status set by AnswerCacheWith (until then the
// interface's own answer, kStatusNotSupported: not entered); StartKeyOf
// answers the keys set by AnswerStartKey, else 0; the image
// facts of a record are a digest made of the image path ("digest of
// <path>"), counted. Hold() stops every delivery until Release(), so a test
// can keep the kernel-message thread busy. A benchmark that sends millions
// of records builds it with Keep::kCounts: it counts them and keeps none.
// Thread-safety: every call may be made from any thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "driverlink/translation/events_intake.h"

namespace tktest {

class RecordingIntake final : public Kernel::EventsIntake {
 public:
  enum class Keep { kRecords, kCounts };
  struct Delivery {
    std::shared_ptr<Event> event;
    bool entered = false;
  };

  explicit RecordingIntake(Keep keep = Keep::kRecords) : keep_(keep) {
    Kernel::SetEventsIntake(this);
  }
  ~RecordingIntake() override { Kernel::SetEventsIntake(nullptr); }
  RecordingIntake(const RecordingIntake&) = delete;
  RecordingIntake& operator=(const RecordingIntake&) = delete;

  void Enqueue(std::shared_ptr<Event> event) override { Deliver(std::move(event), false); }
  void EnqueueEntered(std::shared_ptr<Event> event) override { Deliver(std::move(event), true); }
  void CreationRecordLost(const ProcessEvent& record) override {
    std::lock_guard hold(lock_);
    lost_.push_back(record.HasPid() ? record.GetPid() : 0);
  }
  NimboStatus CacheNewProcess(const std::shared_ptr<ProcessEvent>& event) override {
    std::lock_guard hold(lock_);
    cached_.push_back(event);
    return cache_answer_;
  }
  void AddImageFileFacts(ProcessEvent& event, const WString& image_path, uint32_t) override {
    {
      std::lock_guard hold(lock_);
      ++image_facts_;
    }
    event.SetSha256("digest of " + std::string(image_path.begin(), image_path.end()));
  }

  uint64_t StartKeyOf(uint32_t pid, uint64_t creation_time) override {
    std::lock_guard hold(lock_);
    const auto found = start_keys_.find({pid, creation_time});
    return found == start_keys_.end() ? 0 : found->second;
  }

  bool NameChangeTime(const WString& path, const std::array<uint8_t, 16>&, uint64_t,
                      uint64_t file_reference, uint64_t& time) override {
    std::lock_guard hold(lock_);
    const auto found = name_changes_.find({path, file_reference});
    if (found == name_changes_.end()) return false;
    time = found->second;
    return true;
  }
  // With MeasureEntries, every measurement asked for is a token of the
  // intake's own (never looked into), and its id and queue-wait switches
  // are kept.
  PerformanceEntryRef StartMeasurement(int32_t source_id) override {
    std::lock_guard hold(lock_);
    if (!measuring_) return nullptr;
    PerformanceEntryRef token(
        reinterpret_cast<EventPerformanceMonitor::Measurement*>(new char[1]),
        [](EventPerformanceMonitor::Measurement* at) { delete[] reinterpret_cast<char*>(at); });
    measurements_.push_back({token.get(), source_id});
    return token;
  }
  void BeginQueueWait(const PerformanceEntryRef& measurement) override {
    std::lock_guard hold(lock_);
    waits_.push_back({measurement.get(), true});
  }
  void EndQueueWait(const PerformanceEntryRef& measurement) override {
    std::lock_guard hold(lock_);
    waits_.push_back({measurement.get(), false});
  }
  void MeasureEntries() {
    std::lock_guard hold(lock_);
    measuring_ = true;
  }
  // The measurements started, with their source ids, in order.
  std::vector<std::pair<const void*, int32_t>> Measurements() {
    std::lock_guard hold(lock_);
    return measurements_;
  }
  // The queue-wait switches: true a begin, false an end.
  std::vector<std::pair<const void*, bool>> Waits() {
    std::lock_guard hold(lock_);
    return waits_;
  }

  // The name-change time NameChangeTime answers for one file (by path and
  // file reference); any other has none.
  void AnswerNameChange(const WString& path, uint64_t file_reference, uint64_t time) {
    std::lock_guard hold(lock_);
    name_changes_[{path, file_reference}] = time;
  }

  // The start key StartKeyOf answers for one process (by pid and creation
  // time); any other is 0.
  void AnswerStartKey(uint32_t pid, uint64_t creation_time, uint64_t key) {
    std::lock_guard hold(lock_);
    start_keys_[{pid, creation_time}] = key;
  }
  void AnswerCacheWith(NimboStatus status) {
    std::lock_guard hold(lock_);
    cache_answer_ = status;
  }
  void Hold() {
    std::lock_guard hold(lock_);
    held_ = true;
  }
  void Release() {
    std::lock_guard hold(lock_);
    held_ = false;
    changed_.notify_all();
  }
  // Forgets everything kept and counted.
  void Clear() {
    std::lock_guard hold(lock_);
    deliveries_.clear();
    cached_.clear();
    lost_.clear();
    image_facts_ = 0;
    measurements_.clear();
    waits_.clear();
    delivered_ = 0;
    creations_ = 0;
  }

  std::vector<Delivery> Deliveries() {
    std::lock_guard hold(lock_);
    return deliveries_;
  }
  std::vector<std::shared_ptr<ProcessEvent>> Cached() {
    std::lock_guard hold(lock_);
    return cached_;
  }
  // The pids of the creation records the queue refused.
  std::vector<uint32_t> Lost() {
    std::lock_guard hold(lock_);
    return lost_;
  }
  size_t ImageFacts() {
    std::lock_guard hold(lock_);
    return image_facts_;
  }
  // Records delivered (also reached by a held one), and those of them with
  // opcode 0.
  size_t Delivered() {
    std::lock_guard hold(lock_);
    return delivered_;
  }
  size_t Creations() {
    std::lock_guard hold(lock_);
    return creations_;
  }

  // Waits until `done(deliveries)` holds (Keep::kRecords) or `limit` has
  // passed; the condition's last answer.
  template <typename Done>
  bool WaitFor(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, limit, [&] { return done(deliveries_); });
  }
  // Waits until at least `count` records were delivered.
  bool WaitForDelivered(size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, limit, [&] { return delivered_ >= count; });
  }

 private:
  void Deliver(std::shared_ptr<Event> event, bool entered) {
    std::unique_lock hold(lock_);
    ++delivered_;
    if (event && event->HasOpcode() && event->GetOpcode() == 0) ++creations_;
    if (keep_ == Keep::kRecords) deliveries_.push_back({std::move(event), entered});
    changed_.notify_all();
    changed_.wait(hold, [this] { return !held_; });
  }

  const Keep keep_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
  std::vector<std::shared_ptr<ProcessEvent>> cached_;
  std::vector<uint32_t> lost_;
  NimboStatus cache_answer_ = kStatusNotSupported;
  std::map<std::pair<uint32_t, uint64_t>, uint64_t> start_keys_;
  std::map<std::pair<WString, uint64_t>, uint64_t> name_changes_;
  bool measuring_ = false;
  std::vector<std::pair<const void*, int32_t>> measurements_;
  std::vector<std::pair<const void*, bool>> waits_;
  size_t image_facts_ = 0;
  size_t delivered_ = 0;
  size_t creations_ = 0;
  bool held_ = false;
};

}  // namespace tktest
