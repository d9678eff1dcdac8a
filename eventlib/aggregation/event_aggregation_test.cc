// Scripted timelines of the aggregation step on the manual clock: each step
// offers an event, moves the clock, runs the idle release, switches the
// policy or drains at stop, and names the records that left at that step
// ("pid:action,action"). Then the bounds, the time positions and a long
// random run that checks that every taken event leaves exactly once.
#include "eventlib/aggregation/event_aggregation.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "eventlib/categoriser/event_updater.h"
#include "winemu/base/clock.h"

namespace {

using Strings = std::vector<std::string>;
using EventRef = std::shared_ptr<Event>;

std::string Join(const Strings& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// A process record as its source leaves it: categorised by opcode, stamped
// with the current time.
EventRef ProcessRecord(const char* pid, int32_t opcode) {
  auto e = std::make_shared<ProcessEvent>(true);
  if (pid != nullptr) e->SetUniquePid(pid);
  e->SetOpcode(opcode);
  e->SetTimestamp(winemu::GetSystemTimeAsFileTime());
  EventUpdater::UpdateProcessEvent(e.get());
  return e;
}

EventRef NetworkRecord(const char16_t* source, std::optional<uint32_t> dport, int32_t opcode) {
  auto e = std::make_shared<NetworkEvent>(true);
  e->SetSourceAddress(source);
  e->SetSourcePort32(800);
  e->SetDestinationAddress(u"198.51.100.7");
  if (dport) e->SetDestinationPort32(*dport);
  e->SetOpcode(opcode);
  e->TransportProtocol = 1;
  e->SetTimestamp(winemu::GetSystemTimeAsFileTime());
  EventUpdater::UpdateNetworkEvent(e.get());
  return e;
}

std::string Describe(const Event& e) {
  std::string who = e.EventType == NetworkEvent::kEventType ? "net"
                    : e.HasUniquePid()                      ? e.GetUniquePid()
                                                            : "-";
  return who + ":" + (e.HasEventAction() ? Join(e.GetEventAction()) : "");
}

struct Fixture {
  winemu::ScopedManualClock clock;
  EventAggregation aggregation;
  std::vector<EventRef> sent;
  EventAggregation::Send send = [this](const EventRef& e) { sent.push_back(e); };

  Fixture() { aggregation.Configure(true, true); }

  Strings TakeSent() {
    Strings out;
    for (const EventRef& e : sent) out.push_back(Describe(*e));
    sent.clear();
    return out;
  }
};

struct Step {
  std::function<void(Fixture&)> act;
  Strings leaves;
};

Step Offer(std::function<EventRef()> make, Strings leaves, bool uninstall = false) {
  return {[make, uninstall](Fixture& f) { f.aggregation.HandleEvent(make(), uninstall, f.send); },
          std::move(leaves)};
}
Step Wait(uint64_t ms, Strings leaves = {}) {
  return {[ms](Fixture& f) {
            f.clock->Advance(ms);
            f.aggregation.ReleaseReady(f.send);
          },
          std::move(leaves)};
}
Step Switch(bool process, bool network, Strings leaves = {}) {
  return {[process, network](Fixture& f) {
            f.aggregation.Configure(process, network);
            f.aggregation.ReleaseReady(f.send);
          },
          std::move(leaves)};
}
Step Stop(Strings leaves) {
  return {[](Fixture& f) { f.aggregation.Drain(f.send); }, std::move(leaves)};
}

auto P(const char* pid, int32_t opcode) {
  return [pid, opcode] { return ProcessRecord(pid, opcode); };
}
auto N(const char16_t* source, std::optional<uint32_t> dport, int32_t opcode) {
  return [source, dport, opcode] { return NetworkRecord(source, dport, opcode); };
}

struct Timeline {
  const char* name;
  std::vector<Step> steps;
};

TEST(EventAggregation, ScriptedTimelines) {
  const Timeline timelines[] = {
      {"start and end within the window leave as one",
       {Offer(P("A", 1), {}), Wait(1000), Offer(P("A", 2), {"A:start,end"}), Stop({})}},
      {"a lone start leaves after its window on an idle host",
       {Offer(P("A", 1), {}), Wait(4999), Wait(1, {"A:start"}), Offer(P("A", 2), {"A:end"})}},
      {"an already running process is never held", {Offer(P("A", 3), {"A:already_running"})}},
      {"two starts and an end leave as two",
       {Offer(P("A", 1), {}), Offer(P("A", 1), {}), Offer(P("A", 2), {"A:start", "A:start,end"})}},
      {"start, exec and end leave as three",
       {Offer(P("A", 1), {}), Offer(P("A", 5), {}),
        Offer(P("A", 2), {"A:start", "A:exec", "A:end"})}},
      {"events without an entity id are never held together",
       {Offer(P(nullptr, 1), {"-:start"}), Offer(P(nullptr, 2), {"-:end"})}},
      {"keys keep processes apart",
       {Offer(P("A", 1), {}), Offer(P("B", 1), {}), Offer(P("B", 2), {"B:start,end"}),
        Wait(5000, {"A:start"})}},
      {"a connection and its disconnection leave as one",
       {Offer(N(u"192.0.2.10", 443, 12), {}),
        Offer(N(u"192.0.2.10", 443, 13), {"net:connection_attempted,disconnect_received"})}},
      {"an accepted connection pairs too",
       {Offer(N(u"192.0.2.10", 443, 15), {}),
        Offer(N(u"192.0.2.10", 443, 13), {"net:connection_accepted,disconnect_received"})}},
      {"a disconnection alone leaves at once",
       {Offer(N(u"192.0.2.10", 443, 13), {"net:disconnect_received"})}},
      {"a network event without a key part goes on at once",
       {Offer(N(u"192.0.2.10", std::nullopt, 12), {"net:connection_attempted"}),
        Offer(N(u"", 443, 12), {"net:connection_attempted"})}},
      {"switching off releases every held group at once and refuses new events",
       {Offer(P("A", 1), {}), Offer(P("B", 1), {}), Switch(false, true, {"A:start", "B:start"}),
        Offer(P("C", 1), {"C:start"}), Switch(true, true), Offer(P("C", 1), {}),
        Wait(5000, {"C:start"})}},
      {"the agent's own uninstall releases everything at once",
       {Offer(P("A", 1), {}), Offer(N(u"192.0.2.10", 443, 12), {}),
        Offer(P("U", 1), {"U:start", "A:start", "net:connection_attempted"}, true)}},
      {"stop sends what is held",
       {Offer(P("A", 1), {}), Offer(N(u"192.0.2.10", 443, 12), {}), Wait(100),
        Stop({"A:start", "net:connection_attempted"})}},
      {"a group that keeps events waits again from its next event's time",
       {Offer(P("A", 1), {}), Wait(3000), Offer(P("A", 1), {}), Wait(2000, {"A:start"}), Wait(2999),
        Wait(1, {"A:start"})}},
  };
  for (const Timeline& timeline : timelines) {
    SCOPED_TRACE(timeline.name);
    Fixture f;
    for (size_t i = 0; i < timeline.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      timeline.steps[i].act(f);
      EXPECT_EQ(f.TakeSent(), timeline.steps[i].leaves);
    }
    f.aggregation.Drain(f.send);
    EXPECT_EQ(f.aggregation.process().GroupCount() + f.aggregation.network().GroupCount(), 0u);
  }
}

TEST(EventAggregation, CombinedRecordCarriesBothEvents) {
  Fixture f;
  const EventRef start = ProcessRecord("A", 1);
  f.clock->Advance(700);
  const EventRef end = ProcessRecord("A", 2);
  f.aggregation.HandleEvent(start, false, f.send);
  f.aggregation.HandleEvent(end, false, f.send);
  ASSERT_EQ(f.sent.size(), 1u);
  const EventRef& merged = f.sent[0];
  EXPECT_NE(merged, start);
  EXPECT_NE(merged, end);
  EXPECT_EQ(merged->EventType, ProcessEvent::kEventType);
  EXPECT_EQ(merged->GetTimestamp(), start->GetTimestamp());
  EXPECT_EQ(merged->GetEventIdString(), end->GetEventIdString());
  EXPECT_EQ(merged->GetEventAction(), (Strings{"start", "end"}));
  EXPECT_EQ(merged->GetEventTypeOrx(), (Strings{"start", "end"}));
}

std::string Json(Event& record) {
  std::string text;
  EXPECT_EQ(record.ToJson(text, false, true, true), 0);
  return text;
}

// A release takes over the fields of the events nobody else holds and copies
// those still held: whichever of the start and the end the sender still
// holds, that event is left as it was and the combined record is the same.
TEST(EventAggregation, AnEventStillHeldKeepsItsFieldsAndTheRecordIsTheSame) {
  const auto make = [](int32_t opcode) {
    EventRef event = ProcessRecord("A", opcode);
    auto& process = static_cast<ProcessEvent&>(*event);
    process.SetProcessPath(u"C:\\tools\\a.exe");
    process.SetCommandLine(u"a.exe --opcode " + std::u16string(1, u'0' + opcode));
    process.SetEventIdString(opcode == 1 ? "start-id" : "end-id");
    StackFrameNested frame;
    frame.SetSymbolInfo(u"a.exe!main+0x10");
    process.SetParentCallStack({frame, frame});
    return event;
  };
  std::string combined;
  for (const bool keep_start : {false, true}) {
    for (const bool keep_end : {false, true}) {
      SCOPED_TRACE(testing::Message() << "start kept " << keep_start << ", end kept " << keep_end);
      Fixture f;
      EventRef start = make(1);
      f.clock->Advance(700);
      EventRef end = make(2);
      const std::string start_text = Json(*start);
      const std::string end_text = Json(*end);
      f.aggregation.HandleEvent(start, false, f.send);
      if (!keep_start) start.reset();
      // The end is offered from the group's own reference only.
      EventRef offered = end;
      if (!keep_end) end.reset();
      f.aggregation.process().AddEvent(offered);
      offered.reset();
      f.aggregation.ReleaseReady(f.send);
      ASSERT_EQ(f.sent.size(), 1u);
      if (start != nullptr) {
        EXPECT_EQ(Json(*start), start_text);
      }
      if (end != nullptr) {
        EXPECT_EQ(Json(*end), end_text);
      }
      const std::string text = Json(*f.sent[0]);
      EXPECT_NE(text.find("a.exe --opcode 2"), std::string::npos) << text;
      EXPECT_NE(text.find("a.exe!main+0x10"), std::string::npos) << text;
      if (combined.empty()) combined = text;
      EXPECT_EQ(text, combined);
    }
  }
}

// Both ends of a connection made on this host have the same addresses and
// ports: each process's opening pairs with its own disconnect only.
TEST(EventAggregation, TheTwoEndsOfALocalConnectionPairApart) {
  Fixture f;
  const auto end = [](const char* process, int32_t opcode) {
    EventRef e = NetworkRecord(u"127.0.0.1", 443, opcode);
    e->SetUniquePid(process);
    return e;
  };
  f.aggregation.HandleEvent(end("client", 12), false, f.send);
  f.aggregation.HandleEvent(end("server", 15), false, f.send);
  f.aggregation.HandleEvent(end("client", 13), false, f.send);
  f.aggregation.HandleEvent(end("server", 13), false, f.send);
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[0]->GetUniquePid(), "client");
  EXPECT_EQ(f.sent[0]->GetEventAction(), (Strings{"connection_attempted", "disconnect_received"}));
  EXPECT_EQ(f.sent[1]->GetUniquePid(), "server");
  EXPECT_EQ(f.sent[1]->GetEventAction(), (Strings{"connection_accepted", "disconnect_received"}));
}

TEST(EventAggregation, EmptyActionListNeverClosesNorPairs) {
  Fixture f;
  for (int i = 0; i < 2; ++i) {
    auto e = std::make_shared<ProcessEvent>(true);
    e->SetUniquePid("A");
    e->SetEventAction({});
    e->SetTimestamp(winemu::GetSystemTimeAsFileTime());
    f.aggregation.HandleEvent(e, false, f.send);
  }
  EXPECT_TRUE(f.sent.empty());
  f.clock->Advance(5000);
  f.aggregation.ReleaseReady(f.send);
  EXPECT_EQ(f.sent.size(), 2u);
}

TEST(EventAggregation, RefusalsAndTheirStatuses) {
  winemu::ScopedManualClock clock;
  ProcessEventAggregator process;
  NetworkEventAggregator network;
  EXPECT_EQ(process.AddEvent(ProcessRecord("A", 1)), kStatusFeatureIsDisabled);
  process.Configure(true);
  network.Configure(true);
  EXPECT_EQ(process.AddEvent(nullptr), kStatusInvalidParameter);
  EXPECT_EQ(process.AddEvent(NetworkRecord(u"192.0.2.1", 1, 12)), kStatusTheMessageIsIgnored);
  EXPECT_EQ(process.AddEvent(ProcessRecord("A", 3)), kStatusTheMessageIsIgnored);
  EXPECT_EQ(process.AddEvent(ProcessRecord(nullptr, 1)), kStatusUnexpectedFailure);
  EXPECT_EQ(process.AddEvent(ProcessRecord("", 1)), kStatusUnexpectedFailure);
  EXPECT_EQ(network.AddEvent(ProcessRecord("A", 1)), kStatusTheMessageIsIgnored);
  EXPECT_EQ(network.AddEvent(NetworkRecord(u"192.0.2.1", std::nullopt, 12)),
            kStatusUnexpectedFailure);
  EXPECT_EQ(process.AddEvent(ProcessRecord("A", 1)), kStatusSuccess);
  process.Configure(false);
  EXPECT_TRUE(process.IsStopping());
  EXPECT_EQ(process.AddEvent(ProcessRecord("A", 2)), kStatusFeatureIsDisabled);
  EXPECT_NE(process.PopReady(), nullptr);
  EXPECT_EQ(process.PopReady(), nullptr);
  EXPECT_FALSE(process.IsEnabled());
  EXPECT_FALSE(process.IsStopping());
}

TEST(EventAggregation, TurningBackOnKeepsTheGroupsLeft) {
  winemu::ScopedManualClock clock;
  ProcessEventAggregator process;
  process.Configure(true);
  ASSERT_EQ(process.AddEvent(ProcessRecord("A", 1)), kStatusSuccess);
  ASSERT_EQ(process.AddEvent(ProcessRecord("B", 1)), kStatusSuccess);
  process.Configure(false);
  ASSERT_NE(process.PopReady(), nullptr);
  process.Configure(true);
  EXPECT_EQ(process.PopReady(), nullptr);  // its window has not passed
  EXPECT_EQ(process.GroupCount(), 1u);
  EXPECT_TRUE(process.IsEnabled());
  clock->Advance(5001);  // B was made one position after A
  EXPECT_NE(process.PopReady(), nullptr);
  EXPECT_EQ(process.GroupCount(), 0u);
}

TEST(EventAggregation, BoundsSendTheEventAlone) {
  Fixture f;
  f.aggregation.process().SetLimits(2, 2);
  f.aggregation.HandleEvent(ProcessRecord("A", 1), false, f.send);
  f.aggregation.HandleEvent(ProcessRecord("B", 1), false, f.send);
  f.aggregation.HandleEvent(ProcessRecord("C", 1), false, f.send);  // a third group
  EXPECT_EQ(f.TakeSent(), (Strings{"C:start"}));
  f.aggregation.HandleEvent(ProcessRecord("A", 5), false, f.send);
  f.aggregation.HandleEvent(ProcessRecord("A", 5), false, f.send);  // a third event of A
  EXPECT_EQ(f.TakeSent(), (Strings{"A:exec"}));
  EXPECT_EQ(f.aggregation.process().GroupCount(), 2u);
  EXPECT_EQ(f.aggregation.process().HeldEventCount(), 3u);
  f.aggregation.Drain(f.send);
  EXPECT_EQ(f.TakeSent(), (Strings{"A:start", "A:exec", "B:start"}));
}

TEST(EventAggregation, GroupsMadeInOneTickTakeConsecutivePositions) {
  // The clock does not move: each new group takes the next position, and
  // the one that finds the 100 positions from its time taken is not kept
  // and goes on alone.
  Fixture f;
  for (int i = 0; i < 100; ++i) {
    f.aggregation.HandleEvent(ProcessRecord(("P" + std::to_string(i)).c_str(), 1), false, f.send);
  }
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(f.aggregation.process().GroupCount(), 100u);
  tktest::LogCapture log(kLogTrace);
  f.aggregation.HandleEvent(ProcessRecord("late", 1), false, f.send);
  EXPECT_EQ(f.TakeSent(), (Strings{"late:start"}));
  EXPECT_EQ(f.aggregation.process().GroupCount(), 100u);
  EXPECT_EQ(log.Count(kLogTrace, "Cleanup status (Unexpected failure)"), 1u);
  // The same key again is not appended to a group kept nowhere.
  f.aggregation.HandleEvent(ProcessRecord("late", 2), false, f.send);
  EXPECT_EQ(f.TakeSent(), (Strings{"late:end"}));
  // Once time moves on, the released positions serve new groups again.
  f.clock->AdvanceMicroseconds(1);
  f.aggregation.HandleEvent(ProcessRecord("later", 1), false, f.send);
  EXPECT_TRUE(f.sent.empty());
  // Each waits its window from its own position.
  f.clock->Advance(5000);
  f.aggregation.ReleaseReady(f.send);
  EXPECT_EQ(f.sent.size(), 11u);  // positions t .. t+10
  f.clock->AdvanceMicroseconds(9);
  f.aggregation.ReleaseReady(f.send);
  EXPECT_EQ(f.sent.size(), 101u);
}

TEST(EventAggregation, HostClockSetBack) {
  // Set back less than a window, a group waits until its window has passed
  // on the new time; set back more, it leaves at once, so that no group is
  // held longer than two windows.
  Fixture f;
  f.aggregation.HandleEvent(ProcessRecord("A", 1), false, f.send);
  const uint64_t made = winemu::GetSystemTimeAsFileTime();
  f.clock->SetSystemTime(made - 10000000);  // one second back
  f.aggregation.HandleEvent(ProcessRecord("B", 1), false, f.send);
  EXPECT_TRUE(f.sent.empty());
  f.clock->SetSystemTime(made + 50000000);
  f.aggregation.ReleaseReady(f.send);
  EXPECT_EQ(f.TakeSent(), (Strings{"B:start", "A:start"}));
  f.aggregation.HandleEvent(ProcessRecord("C", 1), false, f.send);
  f.clock->SetSystemTime(made + 50000000 - 50000001);  // more than a window back
  f.aggregation.ReleaseReady(f.send);
  EXPECT_EQ(f.TakeSent(), (Strings{"C:start"}));
}

TEST(EventAggregation, NoTakenEventIsEverLost) {
  // A long random run of offers, clock moves, idle releases and switches:
  // every offered event leaves exactly once, either alone or inside a
  // combined record (whose action list holds one action per event).
  Fixture f;
  f.aggregation.process().SetLimits(8, 4);
  f.aggregation.network().SetLimits(8, 4);
  std::mt19937 random(2026);
  const char* pids[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", nullptr};
  const char16_t* sources[] = {u"192.0.2.1", u"192.0.2.2", u"192.0.2.3", u""};
  const int32_t process_ops[] = {1, 2, 3, 5};
  const int32_t network_ops[] = {12, 13, 15};
  size_t offered = 0;
  for (int step = 0; step < 4000; ++step) {
    const unsigned what = random() % 10;
    if (what < 5) {
      f.aggregation.HandleEvent(
          ProcessRecord(pids[random() % std::size(pids)], process_ops[random() % 4]),
          random() % 200 == 0, f.send);
      ++offered;
    } else if (what < 8) {
      f.aggregation.HandleEvent(
          NetworkRecord(sources[random() % std::size(sources)], 443, network_ops[random() % 3]),
          false, f.send);
      ++offered;
    } else if (what < 9) {
      f.clock->Advance(random() % 3000);
      f.aggregation.ReleaseReady(f.send);
    } else {
      f.aggregation.Configure(random() % 4 != 0, random() % 4 != 0);
    }
  }
  f.aggregation.Drain(f.send);
  size_t left = 0;
  for (const EventRef& e : f.sent) left += e->GetEventAction().size();
  EXPECT_EQ(left, offered);
  EXPECT_EQ(f.aggregation.process().HeldEventCount() + f.aggregation.network().HeldEventCount(),
            0u);
}

TEST(EventAggregation, SwitchingFromAnotherThreadLosesNothing) {
  // The events configuration flips the switches on its own thread while
  // the queue thread offers and releases; whatever the interleaving, every
  // offered event leaves exactly once.
  Fixture f;
  std::atomic<bool> done{false};
  std::thread configuration([&] {
    bool on = false;
    while (!done.load()) {
      f.aggregation.Configure(on, !on);
      if (on) f.aggregation.BeginStopping();
      on = !on;
      std::this_thread::yield();
    }
  });
  const char* pids[] = {"A", "B", "C"};
  size_t offered = 0;
  for (int i = 0; i < 3000; ++i) {
    if (i % 2 == 0) {
      f.aggregation.HandleEvent(ProcessRecord(pids[i % 3], 1 + (i / 2) % 2), false, f.send);
    } else {
      f.aggregation.HandleEvent(NetworkRecord(u"192.0.2.1", 443, i % 4 == 1 ? 12 : 13), false,
                                f.send);
    }
    ++offered;
    if (i % 50 == 0) {
      f.clock->Advance(1000);
      f.aggregation.ReleaseReady(f.send);
    }
  }
  done.store(true);
  configuration.join();
  f.aggregation.Drain(f.send);
  size_t left = 0;
  for (const EventRef& e : f.sent) left += e->GetEventAction().size();
  EXPECT_EQ(left, offered);
}

}  // namespace
