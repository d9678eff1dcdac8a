// The fixture of the driver-fed source tests: the driver host in this
// process over its real sockets, the process source running the
// kernel-message thread, the events queue with the real native enrichment
// of the built-in sources, and the real output pipeline into the file
// client. Bodies are laid out by the wire header and sent through the
// driver's own send routine, so they take the whole road to a document.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "driverlink/driver_link_test_util.h"
#include "events/cache/native_enrichment.h"
#include "events/plugin/source_table.h"
#include "events/queue/queue_test_util.h"
#include "events/queue/queue_thread.h"
#include "events/sources/dispatch_watch_test_util.h"
#include "events/sources/process/process_event_source.h"
#include "events/state/events_hooks_test_util.h"

namespace tktest {

class FlowSourceFixture : public DriverLinkFixture {
 protected:
  void SetUp() override {
    DriverLinkFixture::SetUp();
    output_ = std::make_unique<FileOutput>();
    ASSERT_EQ(output_->status(), kStatusSuccess);
    state_.output = &output_->context();
    state_.sourcesRunning.store(1);
    state_.settings.effectiveSourceWord.store(Events::kEventBitProcess | Events::kEventBitNetwork |
                                              Events::kEventBitImageLoad);
    state_.upper = Events::CpuLimitedLayer();
    cache_.Install(state_);
    enrichment_ = std::make_unique<Events::NativeEnrichment>(cache_.cache());
    Events::InstallSourceEnrichments(*enrichment_, state_);
    state_.enrichment = enrichment_.get();
    PolicyKernel::KernelSettings kernel = Connected();
    kernel.network = true;
    (void)Configure(kernel);
    BeforeSourcesStart();
    ASSERT_EQ(QueueThread::Start(state_), kStatusSuccess);
    ASSERT_EQ(ProcessSource().Start(), kStatusSuccess);
  }
  void TearDown() override {
    (void)ProcessSource().Stop();
    (void)QueueThread::Stop(state_);
    output_.reset();
    DriverLinkFixture::TearDown();
  }

  // Sets what the sources' threads read of the state (its hooks, its
  // settings): called before they start, since a live host's processes
  // reach them at once.
  virtual void BeforeSourcesStart() {}

  Events::Sources::ProcessEventSource ProcessSource() {
    return Events::Sources::ProcessEventSource(state_, cache_.cache());
  }

  // Sends a body through the driver's asynchronous send routine.
  template <typename Body>
  void Send(const Body& body) {
    SendFromDriverPort(body);
  }

  // Output lines holding `text`, once at least `count` do (30 s at most).
  size_t WaitForDocuments(const std::string& text, size_t count) {
    return WaitForOutputLines(*output_, clock_.clock(), text, count);
  }
  size_t Documents(const std::string& text) { return CountContaining(output_->Lines(), text); }

  Events::EventsPluginState state_;
  StandInProcessCache cache_;
  std::unique_ptr<Events::NativeEnrichment> enrichment_;
  std::unique_ptr<FileOutput> output_;
};

}  // namespace tktest
