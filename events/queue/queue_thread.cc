#include "events/queue/queue_thread.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "core/stop_sequence.h"
#include "document/text/text_conversion.h"
#include "eventlib/api_event.h"
#include "eventlib/document_part.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"
#include "events/plugin/event_callbacks.h"
#include "events/queue/duplicate_suppression.h"
#include "events/queue/event_document_dispatch.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"
#include "events/queue/events_cache.h"
#include "platform/ip_cidr.h"
#include "platform/process/own_programs.h"
#include "policy/lists/policy_lists.h"
#include "winemu/base/clock.h"

namespace QueueThread {
namespace {

constexpr char kUnit[] = "QueueThread";

using EventRef = std::shared_ptr<Event>;

// Enrichment statuses that drop an event without a message.
bool IsQuietDrop(NimboStatus status) {
  switch (status) {
    case kStatusReportingLimitExceeded:
    case kStatusAlreadyReported:
    case kStatusTheMessageIsIgnored:
    case kStatusProcessIsTrusted:
    case kStatusNotSupported:
    case kStatusAlreadyExists:
      return true;
    default:
      return false;
  }
}

// Network opcodes that reach the subscribers but are never sent: HTTP
// requests and UDP datagrams of both address families, and ICMP.
bool IsUnsentNetworkOpcode(int32_t opcode) {
  switch (opcode) {
    case 17:
    case 59:
    case 18:
    case 20:
    case 60:
    case 62:
      return true;
    default:
      return IsIcmpOpcode(opcode);
  }
}

// One connection of one process: the same process and both ends.
bool SameConnection(const NetworkEvent& a, const NetworkEvent& b) {
  if (a.GetPid() != b.GetPid() || a.HasUniquePid() != b.HasUniquePid() ||
      (a.HasUniquePid() && a.GetUniquePid() != b.GetUniquePid())) {
    return false;
  }
  return a.HasSourceIpAddress() && b.HasSourceIpAddress() && a.HasDestinationIpAddress() &&
         b.HasDestinationIpAddress() && a.HasSourcePort32() && b.HasSourcePort32() &&
         a.HasDestinationPort32() && b.HasDestinationPort32() &&
         a.GetSourcePort32() == b.GetSourcePort32() &&
         a.GetDestinationPort32() == b.GetDestinationPort32() &&
         a.GetSourceIpAddress() == b.GetSourceIpAddress() &&
         a.GetDestinationIpAddress() == b.GetDestinationIpAddress();
}

void EndQueueWait(const Event& event) {
  if (!event.HasPerformanceEntry()) return;
  const PerformanceEntryRef measurement = event.GetPerformanceEntry();
  if (measurement != nullptr) (void)measurement->EndQueueWait();  // measuring only
}

// Both addresses private IPv4: local traffic.
bool IsLocalTraffic(const NetworkEvent& event) {
  if (!event.HasSourceAddress() || !event.HasDestinationAddress()) return false;
  std::string source;
  std::string destination;
  if (StringLib::WideToUtf8(event.GetSourceAddress(), source) != kStatusSuccess ||
      StringLib::WideToUtf8(event.GetDestinationAddress(), destination) != kStatusSuccess) {
    return false;
  }
  return Ip::IsPrivateIPv4(source) && Ip::IsPrivateIPv4(destination);
}

class Loop {
 public:
  explicit Loop(Events::EventsPluginState& state) : state_(state) {}

  NimboStatus Run() {
    uint64_t max_size = state_.eventsQueue.MaxSize();
    bool first_pass = true;
    while (true) {
      const uint64_t now = winemu::GetTickCount64();
      if (first_pass || now - state_.lastDelayedExpiryTick.load() > kDelayedExpiryEveryMs) {
        state_.lastDelayedExpiryTick.store(now);
        (void)EventsCache::ReleaseDelayedEvents(state_, 0);  // expiry only; traced inside
        DropEarlyCloses(now, false);
      }
      first_pass = false;
      IdlePause();
      batch_.clear();
      (void)state_.eventsQueue.PopManyFor(kPopWaitMs, batch_, max_size);  // empty on time-out
      {
        // One pass: the subscribers' consumers wake once for all of it.
        std::optional<Events::CallbackRegistry::PassScope> pass;
        if (state_.subscribers != nullptr) pass.emplace(*state_.subscribers);
        for (EventRef& slot : batch_) {
          EventRef event = std::move(slot);
          HandleEvent(event);
        }
        // Groups whose window passed leave on an idle host too.
        state_.aggregation.ReleaseReady(send_);
      }
      max_size = state_.eventsQueue.MaxSize();
      // The plugin's stop sets the flag before it stops the sources, and a
      // source still hands on what it holds while it stops (the
      // kernel-message thread builds every entry it took): the loop goes on
      // until the queue itself is stopped, after the sources.
      if (state_.Stopping() && state_.eventsQueue.IsStopped()) break;
    }
    // Nothing already taken is lost at the stop: what the (stopped) queue
    // still holds is carried through like any batch, then the aggregators
    // are drained.
    for (;;) {
      batch_.clear();
      if (!state_.eventsQueue.TryPopMany(batch_, max_size == 0 ? 1 : max_size)) break;
      for (EventRef& slot : batch_) {
        EventRef event = std::move(slot);
        HandleEvent(event);
      }
    }
    batch_.clear();
    // The events still waiting for their process: those whose process can
    // be attributed now get a last pass; the rest are counted and logged.
    std::vector<EventRef> attributed;
    (void)EventsCache::DropDelayedEventsAtStop(state_, attributed);
    for (EventRef& event : attributed) HandleEvent(event);
    state_.aggregation.Drain(send_);
    DropEarlyCloses(0, true);  // never joined: suppressed, as they would have been at once
    return kStatusSuccess;
  }

 private:
  // Without a CPU limit the thread pauses between passes of an idle queue;
  // events already waiting are carried at once, and the stop (which stops
  // the queue) ends the pause at once. An event a subscriber evaluates as
  // it comes (a prompt type) ends it after a short gathering: an alert's
  // event does not sleep out the pause, and a burst still goes as one
  // batch.
  void IdlePause() {
    if (state_.upper != nullptr && state_.upper->CpuLimitInForce()) return;
    if (state_.Stopping()) return;
    if (state_.eventsQueue.Size() != 0) return;
    // The notices are read before the flag is set: a producer that takes
    // the flag notifies after the read, which ends the wait.
    const uint64_t notices = state_.eventsQueue.Notices();
    state_.idlePausing.store(true);
    const uint64_t start = winemu::GetTickCount64();
    (void)state_.eventsQueue.WaitForCount(state_.eventsQueue.MaxSize(), kIdlePauseMs, notices);
    if (state_.idlePausing.exchange(false)) return;  // no prompt event came
    const uint64_t waited = winemu::GetTickCount64() - start;
    if (waited >= kIdlePauseMs || state_.Stopping()) return;
    const uint64_t gather = std::min<uint64_t>(kPromptGatherMs, kIdlePauseMs - waited);
    (void)state_.eventsQueue.WaitForCount(
        state_.eventsQueue.MaxSize(), static_cast<uint32_t>(gather), state_.eventsQueue.Notices());
  }

  void HandleEvent(const EventRef& event) {
    if (event == nullptr) return;
    const bool stopping = state_.Stopping();
    const bool is_process = event->EventType == ProcessEvent::kEventType;
    const bool deliver = state_.SourcesRunning() || (is_process && !stopping);

    if (EndpointCore::UninstallInProgress.load() && !IsSelfUninstallEvent(*event)) {
      Events::Internal::FinishEventMeasurement(event);
      return;
    }
    EndQueueWait(*event);

    Events::CachedProcess cached;
    if (is_process && static_cast<const ProcessEvent&>(*event).HasCreationTime() &&
        event->HasPid() && state_.processCache) {
      Events::CachedProcess found;
      if (state_.processCache->GetProcess(event->GetPid(), Events::kLookupLiveAndRetired, found) ==
              kStatusSuccess &&
          found != nullptr &&
          found->GetCreationTime() == static_cast<const ProcessEvent&>(*event).GetCreationTime()) {
        cached = std::move(found);
      }
    }

    bool cached_trust = false;
    if (is_process) {
      // A process event's trust lists are matched once, on its enriched
      // document below: a document built now would be built again as soon
      // as the enrichment changed the event. Only the trust its lineage
      // carries (no document needed) ends it here.
      if (deliver && state_.processCache && state_.processCache->IsTrustedDescendant(event, true)) {
        FinishMeasurementWithProcess(state_, event);
        return;
      }
    } else {
      // The enrichment changes the event before anyone reads its whole
      // document: only what the lists read is built.
      Quorvel::QuorvelMap scratch;
      if (deliver && IsEventTrusted(state_, event, scratch, cached_trust, TrustRead::kPart)) {
        FinishMeasurementWithProcess(state_, event);
        return;
      }
    }

    if (state_.enrichment != nullptr) {
      const NimboStatus enriched = state_.enrichment->EnrichNatively(event);
      if (enriched != kStatusSuccess) {
        // A source's flood limit silenced the event's process: a drop.
        if (enriched == kStatusReportingLimitExceeded) {
          state_.sourceCounts.Of(*event).floodLimit.fetch_add(1, std::memory_order_relaxed);
        }
        if (!IsQuietDrop(enriched)) LogEnrichmentDrop(*event, enriched);
        FinishMeasurementWithProcess(state_, event);
        return;
      }
    }

    if (is_process && !state_.ProcessSourceOn()) {
      FinishMeasurementWithProcess(state_, event);
      return;
    }

    if (state_.settings.networkEventsExcludeLocal.load(std::memory_order_relaxed) &&
        event->EventType == NetworkEvent::kEventType &&
        IsLocalTraffic(static_cast<const NetworkEvent&>(*event))) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Skipping local network event due to advanced option");
      FinishMeasurementWithProcess(state_, event);
      return;
    }

    Quorvel::QuorvelMap document;
    // Only the descendant matches read the document besides the trust lists.
    const bool want_document = is_process && state_.processCache &&
                               state_.processCache->DescendantMatchesReadDocument(event);
    // The whole document is built here only for a reader: the descendant
    // matches, or a send that reads the map (then the cached one is sent
    // unless the event changes first).
    // (The send's readers are asked only when a list is loaded: the lists'
    // own hold is never held with another family's.)
    const TrustRead read = want_document ? TrustRead::kCopy
                           : Trust::HasAnyTrustList() && SendReadsDocumentMap(state_)
                               ? TrustRead::kCached
                               : TrustRead::kPart;
    const bool trusted = IsEventTrusted(state_, event, document, cached_trust, read);
    if (cached_trust) {
      FinishMeasurementWithProcess(state_, event);
      return;
    }
    if (is_process) {
      // The mark is written only when it changes: a write makes the event
      // build its document again.
      auto& process = static_cast<ProcessEvent&>(*event);
      if (trusted) {
        if (!process.HasTrusted() || !process.GetTrusted()) process.SetTrusted(true);
      } else if (process.HasTrusted()) {
        process.ClearTrusted();
      }
      if (cached != nullptr) {
        if (state_.processCache) {
          state_.processCache->SetProcessTrusted(cached, trusted);
        } else if (trusted) {
          cached->SetTrusted(true);
        } else {
          cached->ClearTrusted();
        }
      }
      if (state_.processCache) state_.processCache->InheritDescendantMatches(event, document);
    } else if (trusted) {
      FinishMeasurementWithProcess(state_, event);
      return;
    }

    // The agent's own programs (its command line, driver host, management
    // agent) are the agent itself: their events are sent, but never reach
    // the rules engine or the protections.
    bool own = false;
    if (event->HasProcessPath()) {
      event->GetProcessPathInto(pathText_);
      own = OwnPrograms::Contains(pathText_);
    }
    if (deliver && !trusted && !own && state_.subscribers != nullptr) {
      state_.subscribers->Dispatch(event);
    }

    if (event->EventType == ApiEvent::kEventType && !state_.settings.apiVerbose.load()) {
      const auto& api = static_cast<const ApiEvent&>(*event);
      if (api.HasIsVerboseOnly() && api.GetIsVerboseOnly()) {
        FinishMeasurementWithProcess(state_, event);
        return;
      }
    }

    if (event->EventType == NetworkEvent::kEventType) {
      if (event->HasOpcode() && IsUnsentNetworkOpcode(event->GetOpcode())) {
        FinishMeasurementWithProcess(state_, event);
        return;
      }
      bool duplicate = false;
      bool never_connected = false;
      if (Deduplicate::IsDuplicate(state_, event, duplicate, &never_connected) == kStatusSuccess &&
          duplicate) {
        // A disconnect whose opening may still be on its way waits for it;
        // its measurement ends when it leaves.
        if (!never_connected || !KeepEarlyClose(event)) FinishMeasurementWithProcess(state_, event);
        return;
      }
    }

    Send(event);
    if (event->EventType == NetworkEvent::kEventType) {
      JoinEarlyClose(static_cast<const NetworkEvent&>(*event));
    }
  }

  // The rest of an event's way: aggregation and the document dispatch, the
  // end of its measurement and its count in the process tree.
  void Send(const EventRef& event) {
    state_.aggregation.HandleEvent(event, IsSelfUninstallEvent(*event), send_);
    FinishMeasurementWithProcess(state_, event);

    if (event->HasUniquePid()) {
      if (state_.processCache) {
        const NimboStatus counted = state_.processCache->CountEvent(event);
        if (counted != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, counted);
      }
    } else {
      TK_UNIT_TRACE_CLEANUP(kUnit, kStatusAnInvalidOrCorruptedEventWasFound);
    }
  }

  // Keeps a disconnect of a connection not seen yet; false when as many
  // wait already.
  bool KeepEarlyClose(const EventRef& event) {
    Mutex::LockGuard hold(state_.earlyClosesLock);
    if (state_.earlyCloses.size() >= kMaxEarlyCloses) return false;
    state_.earlyCloses.emplace_back(winemu::GetTickCount64(), event);
    return true;
  }

  // After a connection's opening went on: the disconnect of the same
  // connection (process and both ends) that came before it follows it now,
  // so that the two are joined as they would have been in order.
  void JoinEarlyClose(const NetworkEvent& opening) {
    if (!opening.HasOpcode() || !Deduplicate::IsConnectionOpening(opening.GetOpcode())) return;
    EventRef close;
    {
      Mutex::LockGuard hold(state_.earlyClosesLock);
      for (auto it = state_.earlyCloses.begin(); it != state_.earlyCloses.end(); ++it) {
        if (SameConnection(opening, static_cast<const NetworkEvent&>(*it->second))) {
          close = std::move(it->second);
          state_.earlyCloses.erase(it);
          break;
        }
      }
    }
    if (close == nullptr) return;
    bool duplicate = false;
    if (Deduplicate::IsDuplicate(state_, close, duplicate) == kStatusSuccess && duplicate) {
      FinishMeasurementWithProcess(state_, close);
      return;
    }
    Send(close);
  }

  // Drops the kept disconnects that waited their time at `now` (every one
  // with `all`): no opening came for them.
  void DropEarlyCloses(uint64_t now, bool all) {
    std::vector<EventRef> dropped;
    {
      Mutex::LockGuard hold(state_.earlyClosesLock);
      while (!state_.earlyCloses.empty() &&
             (all || now - state_.earlyCloses.front().first > kEarlyCloseWaitMs)) {
        dropped.push_back(std::move(state_.earlyCloses.front().second));
        state_.earlyCloses.pop_front();
      }
    }
    for (const EventRef& event : dropped) FinishMeasurementWithProcess(state_, event);
  }

  void LogEnrichmentDrop(const Event& event, NimboStatus status) {
    if (!Logging::IsLevelEnabled(kLogDebug)) return;
    TK_UNIT_LOG(kUnit, kLogDebug, "Failed to enrich event natively (%d), dropping it. type=%d",
                static_cast<int>(status), event.EventType);
    if (event.HasEventProvider()) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Provider: %s", event.GetEventProvider().c_str());
    }
    if (event.HasEventMessage()) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Message: %s", event.GetEventMessage().c_str());
    }
    if (event.HasEventAction()) {
      const std::vector<std::string> actions = event.GetEventAction();
      if (!actions.empty()) TK_UNIT_LOG(kUnit, kLogDebug, "Action: %s", actions.front().c_str());
    }
  }

  Events::EventsPluginState& state_;
  std::vector<EventRef> batch_;
  // The path of the event at hand, its room kept from one event to the next.
  WString pathText_;
  const EventAggregation::Send send_ = [this](const EventRef& event) {
    (void)SendEventDocument(state_, event);  // the dispatch reports its own outcome
  };
};

uint32_t ThreadMain(void* context) {
  return static_cast<uint32_t>(Run(static_cast<Events::EventsPluginState*>(context)));
}

}  // namespace

NimboStatus Run(Events::EventsPluginState* state) {
  if (state == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  Loop loop(*state);
  return loop.Run();
}

NimboStatus Start(Events::EventsPluginState& state) {
  state.pluginStopping.store(0);
  state.lastDelayedExpiryTick.store(0);
  TK_UNIT_RETURN_IF_ERROR(kUnit, state.queueThread.Start(&ThreadMain, &state));
  return kStatusSuccess;
}

NimboStatus Stop(Events::EventsPluginState& state) {
  state.pluginStopping.store(1);
  state.aggregation.BeginStopping();
  state.eventsQueue.Stop(false);
  const ThreadState thread = state.queueThread.GetState();
  if (thread != ThreadState::kRunning && thread != ThreadState::kFinished) return kStatusSuccess;
  TK_UNIT_RETURN_IF_ERROR(kUnit, state.queueThread.Join());
  TK_UNIT_RETURN_IF_ERROR(kUnit, state.queueThread.Rearm());
  return kStatusSuccess;
}

namespace {

// The trust check's document: a copy of the whole one for a caller that
// reads it, the part the lists read built into the thread's own map, or the
// event's own cached document, matched in place.
class TrustDocument final : public Trust::EventDocumentSource {
 public:
  TrustDocument(Event& event, Quorvel::QuorvelMap& copy, TrustRead read, bool hidden, bool stacks)
      : event_(event), copy_(copy), read_(read), hidden_(hidden), stacks_(stacks) {}

  NimboStatus Read(const std::vector<std::string>* keys, Match match, void* context) override {
    if (read_ == TrustRead::kCopy) {
      const NimboStatus built = event_.GetDocument(copy_, false, hidden_, stacks_);
      if (built == kStatusSuccess) match(context, copy_);
      return built;
    }
    if (read_ == TrustRead::kPart && keys != nullptr) {
      thread_local Quorvel::QuorvelMap part;
      const NimboStatus built =
          event_.BuildDocumentPart(part, false, hidden_, stacks_, EventLib::DocumentPart(*keys));
      if (built == kStatusSuccess) match(context, part);
      // The part's values go back now, not at the next event's check.
      (void)part.Clear();
      if (built != kStatusNotImplemented) return built;
    }
    return event_.ReadDocument(false, hidden_, stacks_, [&](const Quorvel::QuorvelMap& document) {
      match(context, document);
    });
  }

 private:
  Event& event_;
  Quorvel::QuorvelMap& copy_;
  const TrustRead read_;
  const bool hidden_;
  const bool stacks_;
};

}  // namespace

bool IsEventTrusted(Events::EventsPluginState& state, const std::shared_ptr<Event>& event,
                    Quorvel::QuorvelMap& document, bool& cached_trust, TrustRead read) {
  if (state.processCache && state.processCache->IsTrustedDescendant(event, true)) {
    cached_trust = true;
    return true;
  }
  cached_trust = false;
  // Building the document is most of an event's cost: without a list to
  // match, only a caller that reads it pays for it, and a list that reads a
  // few keys has only those built.
  TrustDocument source(*event, document, read, state.settings.emitDiagnosticFields.load(),
                       state.settings.emitCallStacksInEvents.load());
  Trust::EventTrust answer;
  const NimboStatus built = Trust::MatchEvent(source, read == TrustRead::kCopy, answer);
  if (built != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, built);
    return false;
  }
  if (answer.ancestor) {
    if (state.processCache) state.processCache->SetTrustedForEvent(event, false);
    return true;
  }
  return answer.trusted;
}

bool IsEventTrusted(Events::EventsPluginState& state, const std::shared_ptr<Event>& event,
                    Quorvel::QuorvelMap& document, bool& cached_trust, bool want_document) {
  return IsEventTrusted(state, event, document, cached_trust,
                        want_document ? TrustRead::kCopy : TrustRead::kCached);
}

bool IsSelfUninstallEvent(const Event& event) {
  if (event.EventType != ProcessEvent::kEventType || !event.HasCommandLine() ||
      !event.HasProcessPath()) {
    return false;
  }
  // Read into the thread's own texts: every process event passes here.
  thread_local WString path;
  thread_local WString command_line;
  event.GetProcessPathInto(path);
  std::u16string_view stem(path);
  const size_t slash = stem.find_last_of(u"\\/");
  if (slash != std::u16string_view::npos) stem.remove_prefix(slash + 1);
  const size_t dot = stem.find_last_of(u'.');
  if (dot != std::u16string_view::npos && dot != 0) stem = stem.substr(0, dot);
  if (stem != u"tarnvik-endpoint" && stem != u"brackwater") return false;
  event.GetCommandLineInto(command_line);
  return command_line.find(u"uninstall") != WString::npos;
}

void FinishMeasurementWithProcess(Events::EventsPluginState& state,
                                  const std::shared_ptr<Event>& event) {
  if (event == nullptr || !event->HasPerformanceEntry()) return;
  const PerformanceEntryRef measurement = event->GetPerformanceEntry();
  if (measurement == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return;
  }
  if (measurement->GetProcessName().empty()) {
    // Read into the thread's own buffer: one measurement ends per event, and
    // the name is converted at once.
    thread_local WString name;
    name.clear();
    if (event->HasProcessPath()) {
      event->GetProcessPathInto(name);
    } else if (event->HasProcessName()) {
      event->GetProcessNameInto(name);
    } else if (event->HasPid() && state.processCache) {
      Events::CachedProcess cached;
      if (state.processCache->GetProcess(event->GetPid(), Events::kLookupLiveAndRetired, cached) ==
              kStatusSuccess &&
          cached != nullptr) {
        if (cached->HasProcessPath()) {
          cached->GetProcessPathInto(name);
        } else if (cached->HasProcessName()) {
          cached->GetProcessNameInto(name);
        }
      }
    }
    if (!name.empty()) (void)measurement->SetProcessName(name);  // -3 only for an empty name
  }
  measurement->Finish();
  event->SetPerformanceEntry(nullptr);
}

bool IsIcmpOpcode(int32_t opcode) {
  return opcode == 19 || opcode == 21 || opcode == 61 || opcode == 63;
}

}  // namespace QueueThread
