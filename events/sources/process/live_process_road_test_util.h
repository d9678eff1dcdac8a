// The events feature's live process road for the live tests, as root: the
// kernel feature starts the real driver host program (the test points the
// emulated service manager at it first), the events queue runs the process
// source's own enrichment over a process cache of the system's processes
// into a file output, and the test's subscriber is the queue's one. Tests
// only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "driverlink/driver_state.h"
#include "driverlink/kernel_feature.h"
#include "eventlib/process_event.h"
#include "events/cache/process_cache.h"
#include "events/queue/queue_test_util.h"
#include "events/queue/queue_thread.h"
#include "events/sources/process/process_event_source.h"
#include "events/state/events_hooks_test_util.h"
#include "policy/apply/policy_response.h"

namespace tktest {

class LiveProcessRoad {
 public:
  // The queue's state with its output, the process enrichment and
  // `subscriber` as its one subscriber; nothing runs yet.
  explicit LiveProcessRoad(SubscriberFunction::Function subscriber) {
    EXPECT_EQ(output_->status(), kStatusSuccess);
    events_.output = &output_->context();
    events_.sourcesRunning.store(1);
    events_.settings.effectiveSourceWord.store(Events::kEventBitProcess);
    events_.upper = Events::CpuLimitedLayer();
    enrich_.Install(events_, [this](const std::shared_ptr<Event>& event) {
      if (event->EventType != ProcessEvent::kEventType) return kStatusSuccess;
      Events::Cache::ProcessCachePtr entry;
      return Events::Sources::ProcessEventSource::EnrichEvent(events_, cache_, event, entry);
    });
    subscriber_.Install(events_, std::move(subscriber));
    Events::InstallProcessCacheHooks(events_, cache_);
  }
  ~LiveProcessRoad() { Stop(); }
  LiveProcessRoad(const LiveProcessRoad&) = delete;
  LiveProcessRoad& operator=(const LiveProcessRoad&) = delete;

  // Connects the driver host with its process reports and starts the queue
  // and the process source as the events configuration does; false where
  // the host did not connect (the test skips).
  bool Start() {
    PolicyKernel::KernelSettings settings;
    settings.connect = true;
    settings.process = true;
    Quorvel::QuorvelMap response;
    EXPECT_EQ(Highreed::ConfigureKernel(&settings, response), kStatusSuccess);
    if (Response::GetActionStatus(response, Response::kConnectKernel) != "success") return false;
    EXPECT_EQ(QueueThread::Start(events_), kStatusSuccess);
    Events::SourceSettings sources;
    sources.requestedWord = Events::SourceMask(Events::kSourceProcess);
    Events::SourceStateReport report;
    report.effectiveWord = sources.requestedWord;
    EXPECT_EQ(Events::Sources::ProcessEventSource(events_, cache_).Configure(sources, report),
              kStatusSuccess);
    return true;
  }
  // Stops the process source, the queue and the kernel feature, closes the
  // output and the handles the cache keeps; once.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    (void)Events::Sources::ProcessEventSource(events_, cache_).Stop();
    (void)QueueThread::Stop(events_);
    Highreed::Stop();
    output_.reset();
    cache_.ReleaseProcessHandles();
  }

  Events::EventsPluginState& events() { return events_; }
  // The program's own kind of cache: its entries' handles are of the live
  // processes their creation times name.
  Events::Cache::ProcessCache& cache() { return cache_; }
  // Until Stop.
  FileOutput& output() { return *output_; }

 private:
  Events::EventsPluginState events_;
  EnrichmentFunction enrich_;
  SubscriberFunction subscriber_;
  Events::Cache::ProcessCache cache_;
  std::unique_ptr<FileOutput> output_ = std::make_unique<FileOutput>();
  bool stopped_ = false;
};

}  // namespace tktest
