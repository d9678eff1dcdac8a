// The fixture of the driver-fed source tests: the driver host in this
// process serving its real port, the process source running the
// kernel-message thread, the events queue thread with the real native
// enrichment (the file, registry and pipe enrichments installed on it) over
// a stand-in process cache, and the real output pipeline into the file
// client. Bodies laid out by the wire header are sent from the driver's
// side of the port exactly as the driver sends its reports. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "driverlink/driver_link_test_util.h"
#include "events/cache/native_enrichment.h"
#include "events/queue/queue_hooks.h"
#include "events/queue/queue_test_util.h"
#include "events/queue/queue_thread.h"
#include "events/sources/dispatch_watch_test_util.h"
#include "events/sources/files/file_event_source.h"
#include "events/sources/process/process_event_source.h"
#include "events/state/events_hooks_test_util.h"

namespace tktest {

// The cached process the reports of the tests come from.
inline constexpr uint32_t kWriterPid = 4242;

class DriverSourceFixture : public DriverLinkFixture {
 protected:
  void SetUp() override {
    DriverLinkFixture::SetUp();
    output_ = std::make_unique<FileOutput>();
    ASSERT_EQ(output_->status(), kStatusSuccess);
    state_.output = &output_->context();
    state_.sourcesRunning.store(1);
    const uint64_t kinds = Events::kEventBitProcess | Events::kEventBitFile |
                           Events::kEventBitRegistry | Events::kEventBitPipe;
    state_.settings.effectiveSourceWord.store(kinds);
    state_.settings.emitWord.store(kinds);
    state_.upper = Events::CpuLimitedLayer();
    InstallProcessCacheHooks(state_, cache_.cache(), &enrichment_);
    Events::Sources::InstallFileSourceEnrichments(enrichment_, state_);
    Events::CachedProcess writer = cache_.Add(kWriterPid, u"C:\\Tools\\writer.exe");
    writer->SetProcessName(u"writer.exe");
    writer->SetUserName(u"alice");
    // The process-wide record of modified paths outlives a test.
    Events::Sources::ProcessRuntime().kernel.modifiedPaths.Forget(kWriterPid);
    RestartHost();
    if (HasFatalFailure() || IsSkipped()) return;
    (void)Configure(Connected());
    ASSERT_EQ(QueueThread::Start(state_), kStatusSuccess);
  }
  void TearDown() override {
    Events::SourceStateReport report;
    (void)ConfigureSource(0, report);
    (void)QueueThread::Stop(state_);
    output_.reset();
    DriverLinkFixture::TearDown();
  }

  // One configuration pass of the process source and of `source` with
  // `word` requested (the process source runs for any word).
  template <typename Source>
  NimboStatus ConfigureWith(Source source, uint64_t word, Events::SourceStateReport& report) {
    Events::SourceSettings settings;
    settings.requestedWord = word;
    report.effectiveWord = word;
    Events::Sources::ProcessEventSource process(state_, cache_.cache());
    if (word != 0) (void)process.Configure(settings, report);
    const NimboStatus status = source.Configure(settings, report);
    if (word == 0) (void)process.Configure(settings, report);
    return status;
  }
  virtual NimboStatus ConfigureSource(uint64_t word, Events::SourceStateReport& report) = 0;
  // Runs before the driver link connects: a fixture may start the host
  // again with options of its own.
  virtual void RestartHost() {}

  // Sends a body from the driver's side of the port, as its reports go.
  template <typename Body>
  void SendFromDriver(const Body& body) {
    SendFromDriverPort(body);
  }

  // Output lines holding `text`, once at least `count` do (30 s at most).
  size_t WaitForDocuments(const std::string& text, size_t count) {
    return WaitForOutputLines(*output_, clock_.clock(), text, count);
  }

  // The first output line holding `text` (empty when none).
  std::string DocumentWith(const std::string& text) {
    for (const std::string& line : output_->Lines()) {
      if (line.find(text) != std::string::npos) return line;
    }
    return std::string();
  }

  Events::EventsPluginState state_;
  StandInProcessCache cache_;
  Events::NativeEnrichment enrichment_{cache_.cache()};
  std::unique_ptr<FileOutput> output_;
};

template <size_t N>
void PutWireText(char16_t (&field)[N], const std::u16string& text) {
  ASSERT_LT(text.size(), N);
  std::memcpy(field, text.data(), text.size() * 2);
}

}  // namespace tktest
