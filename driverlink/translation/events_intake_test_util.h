// An events intake made of functions, for the tests and benchmarks that
// drive the translation without the events feature: it is installed for as
// long as it lives, and an empty function answers as the interface's
// defaults do (an empty `enqueueEntered` hands the record to `enqueue`).
// Set the functions before messages flow; they are read without a lock.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "driverlink/translation/events_intake.h"

namespace tktest {

class FunctionIntake final : public Kernel::EventsIntake {
 public:
  FunctionIntake() { Kernel::SetEventsIntake(this); }
  ~FunctionIntake() override { Kernel::SetEventsIntake(nullptr); }
  FunctionIntake(const FunctionIntake&) = delete;
  FunctionIntake& operator=(const FunctionIntake&) = delete;

  std::function<void(std::shared_ptr<Event>)> enqueue;
  std::function<void(std::shared_ptr<Event>)> enqueueEntered;
  std::function<NimboStatus(const std::shared_ptr<ProcessEvent>&)> cacheNewProcess;
  std::function<bool(uint32_t pid, uint64_t creation_time)> reportedAsRunning;
  std::function<uint64_t(uint32_t pid, uint64_t creation_time)> startKeyOf;
  std::function<void(ProcessEvent& event, const WString& image_path, uint32_t pid)>
      addImageFileFacts;

  void Enqueue(std::shared_ptr<Event> event) override {
    if (enqueue) enqueue(std::move(event));
  }
  void EnqueueEntered(std::shared_ptr<Event> event) override {
    if (enqueueEntered) {
      enqueueEntered(std::move(event));
    } else {
      Enqueue(std::move(event));
    }
  }
  uint64_t StartKeyOf(uint32_t pid, uint64_t creation_time) override {
    return startKeyOf ? startKeyOf(pid, creation_time) : 0;
  }
  NimboStatus CacheNewProcess(const std::shared_ptr<ProcessEvent>& event) override {
    return cacheNewProcess ? cacheNewProcess(event) : EventsIntake::CacheNewProcess(event);
  }
  bool ReportedAsRunning(uint32_t pid, uint64_t creation_time) override {
    return reportedAsRunning && reportedAsRunning(pid, creation_time);
  }
  void AddImageFileFacts(ProcessEvent& event, const WString& image_path, uint32_t pid) override {
    if (addImageFileFacts) addImageFileFacts(event, image_path, pid);
  }
};

}  // namespace tktest
