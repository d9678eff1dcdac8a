// Helpers of the events queue tests: the events feature's process cache
// connected to a plugin state, a test's own enrichment step, record
// makers, and the real output pipeline into the file client, whose output
// lines the tests read back.
// Thread-safety: the cache is thread-safe; the output helper is used from
// the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "comms/comms_plugin.h"
#include "comms/comms_test_util.h"
#include "eventlib/api_event.h"
#include "eventlib/file_event.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"
#include "events/cache/process_table_test_util.h"
#include "events/plugin/event_callbacks.h"
#include "events/queue/queue_hooks.h"
#include "events/state/events_plugin_state.h"
#include "rules/common_schema/document_skeletons.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"

namespace tktest {

// The queue's steps over a cache, with the steps a test watches or steers
// given as functions; a step without one reaches the cache.
class WatchedCacheSteps final : public Events::QueueCacheSteps {
 public:
  using QueueCacheSteps::QueueCacheSteps;

  std::function<NimboStatus(uint32_t pid, uint32_t flags, Events::CachedProcess& out)> getProcess;
  std::function<bool(const EventRef& event, bool mark)> isTrustedDescendant;
  std::function<NimboStatus(uint32_t pid)> retireProcess;
  std::function<void(const EventRef& event, const Quorvel::QuorvelMap& document)>
      inheritDescendantMatches;
  std::function<bool(const EventRef& event)> descendantMatchesReadDocument;

  NimboStatus GetProcess(uint32_t pid, uint32_t flags, Events::CachedProcess& out) override {
    return getProcess ? getProcess(pid, flags, out) : QueueCacheSteps::GetProcess(pid, flags, out);
  }
  bool IsTrustedDescendant(const EventRef& event, bool mark) override {
    return isTrustedDescendant ? isTrustedDescendant(event, mark)
                               : QueueCacheSteps::IsTrustedDescendant(event, mark);
  }
  NimboStatus RetireProcess(uint32_t pid) override {
    return retireProcess ? retireProcess(pid) : QueueCacheSteps::RetireProcess(pid);
  }
  void InheritDescendantMatches(const EventRef& event,
                                const Quorvel::QuorvelMap& document) override {
    if (inheritDescendantMatches) {
      inheritDescendantMatches(event, document);
    } else {
      QueueCacheSteps::InheritDescendantMatches(event, document);
    }
  }
  bool DescendantMatchesReadDocument(const EventRef& event) override {
    return descendantMatchesReadDocument ? descendantMatchesReadDocument(event)
                                         : QueueCacheSteps::DescendantMatchesReadDocument(event);
  }
};

// The events feature's process cache, kept off the system's processes (no
// process is opened), with the queue connected to it.
class StandInProcessCache {
 public:
  StandInProcessCache() : cache_(table_) {}

  // Enters pid as a live process with its image path; the entry's
  // CreationTime is `created`.
  Events::CachedProcess Add(uint32_t pid, const WString& path, uint64_t created = 1) {
    Events::CachedProcess entry = Events::Cache::ProcessCacheType::Create();
    entry->SetPid(pid);
    entry->SetProcessPath(path);
    entry->SetCreationTime(created);
    entry->SetUniquePid("test-" + std::to_string(pid) + "-" + std::to_string(created));
    EXPECT_EQ(cache_.AddProcess(pid, entry), kStatusSuccess);
    return entry;
  }

  void Install(Events::EventsPluginState& state) {
    Events::InstallProcessCacheHooks(state, cache_);
  }
  // Connects the queue of `state` to this cache through steps the test
  // watches, and gives them to fill.
  WatchedCacheSteps& Watch(Events::EventsPluginState& state) {
    auto steps = std::make_unique<WatchedCacheSteps>(cache_);
    WatchedCacheSteps& watched = *steps;
    state.processCache = std::move(steps);
    return watched;
  }

  Events::Cache::ProcessCache& cache() { return cache_; }

 private:
  tktest::TestProcessTable table_{tktest::TestProcessTable::Opens::kNone,
                                  tktest::TestProcessTable::Listing::kNone};
  Events::Cache::ProcessCache cache_;
};

// A test's enrichment step in place of the native enrichment: the function
// given, or nothing added while there is none.
class EnrichmentFunction final : public Events::EventEnrichment {
 public:
  using Function = std::function<NimboStatus(const std::shared_ptr<Event>& event)>;

  // Makes `function` the enrichment of `state` while this object lives.
  void Install(Events::EventsPluginState& state, Function function) {
    function_ = std::move(function);
    state.enrichment = this;
  }
  NimboStatus EnrichNatively(const std::shared_ptr<Event>& event) override {
    return function_ ? function_(event) : kStatusSuccess;
  }

 private:
  Function function_;
};

// A test's subscriber: the function given, the one entry of a subscriber
// registry of its own that a state dispatches to.
class SubscriberFunction {
 public:
  using Function = std::function<void(const std::shared_ptr<Event>& event)>;

  // Makes `function` the one subscriber of `state` while this object lives,
  // judging `prompt_types` as they come.
  void Install(Events::EventsPluginState& state, Function function, uint64_t prompt_types = 0) {
    function_ = std::move(function);
    (void)registry_.Unregister(kName);  // 0 while the registry is empty
    EXPECT_EQ(registry_.Register(kName, &Call, this, nullptr, prompt_types), kStatusSuccess);
    state.subscribers = &registry_;
  }

 private:
  static constexpr const char* kName = "test";
  static void Call(const std::shared_ptr<Event>& event, void* self) {
    static_cast<SubscriberFunction*>(self)->function_(event);
  }

  Events::CallbackRegistry registry_;
  Function function_;
};

inline std::shared_ptr<FileEvent> MakeFileEvent(uint32_t pid, const WString& path,
                                                int32_t opcode = 0) {
  auto event = std::make_shared<FileEvent>();
  event->SetPid(pid);
  event->SetFilePath(path);
  event->SetOpcode(opcode);
  event->SetUniquePid("u-" + std::to_string(pid));
  event->SetEventCreated(winemu::GetSystemTimeAsFileTime());
  return event;
}

inline std::shared_ptr<NetworkEvent> MakeNetworkEvent(uint32_t pid, int32_t opcode,
                                                      const WString& source, uint32_t source_port,
                                                      const WString& destination,
                                                      uint32_t destination_port) {
  auto event = std::make_shared<NetworkEvent>(true);
  event->SetPid(pid);
  event->SetOpcode(opcode);
  event->SetSourceAddress(source);
  event->SetSourceIpAddress(source);
  event->SetSourcePort32(source_port);
  event->SetDestinationAddress(destination);
  event->SetDestinationIpAddress(destination);
  event->SetDestinationPort32(destination_port);
  event->SetEventCreated(winemu::GetSystemTimeAsFileTime());
  return event;
}

inline std::shared_ptr<ProcessEvent> MakeProcessEvent(uint32_t pid, int32_t opcode,
                                                      const WString& path,
                                                      const WString& command_line = u"") {
  auto event = std::make_shared<ProcessEvent>(true);
  event->SetPid(pid);
  event->SetOpcode(opcode);
  event->SetProcessPath(path);
  if (!command_line.empty()) event->SetCommandLine(command_line);
  event->SetEventCreated(winemu::GetSystemTimeAsFileTime());
  return event;
}

// The output pipeline of the program, built for one test: the intake, a
// document log in memory, the replay and bulk consumers and the real file
// client writing to C:\events.ndjson of the test's sandbox.
class FileOutput {
 public:
  FileOutput() {
    Orx::InstallDocumentSkeletons();
    Comms::InstallClientCreators(context_);
    PolicyComms::CommsSettings settings;
    settings.outputType = Comms::kClientFile;
    settings.filePath = u"C:\\events.ndjson";
    settings.queue.minEvents = 1;
    settings.queue.flushTimeoutMs = 20;
    Quorvel::QuorvelMap response;
    status_ = Comms::Configure(context_, &settings, response);
    context_.flushMinEvents = 1;
    context_.flushTimeoutMs = 20;
    {
      Mutex::SrwLockGuard hold(context_.sendSignal.lock, Mutex::SrwMode::kExclusive);
      context_.replayWaitMs = 20;
    }
    if (status_ == kStatusSuccess) status_ = Comms::Start(context_, false);
  }
  ~FileOutput() { Comms::Stop(context_); }

  NimboStatus status() const { return status_; }
  Comms::CommsContext& context() { return context_; }

  // The output file's lines so far.
  std::vector<std::string> Lines() const {
    std::ifstream in(winemu::SandboxRoot() + "/events.ndjson");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits (real time, at most 30 s) until the file holds `count` lines.
  std::vector<std::string> WaitForLines(size_t count) const {
    std::vector<std::string> lines;
    (void)tktest::WaitFor(
        [&] {
          lines = Lines();
          return lines.size() >= count;
        },
        {std::chrono::seconds(30), std::chrono::milliseconds(5)});
    return lines;
  }

  // The number of documents the intake has taken (delivered or not).
  uint64_t Taken() {
    return log_->RecordCount() + static_cast<uint64_t>(context_.directQueue.Size());
  }

 private:
  std::shared_ptr<tktest::MemoryLog> log_ = std::make_shared<tktest::MemoryLog>();
  Comms::CommsContext context_{log_};
  NimboStatus status_ = kStatusSuccess;
};

// Lines of `lines` that contain `text`.
inline size_t CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

}  // namespace tktest
