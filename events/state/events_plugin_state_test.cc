/*
 * Checks what an EventsPluginState holds right after construction: the published settings, the
 * empty queue with its thread not yet started, the empty guarded containers and the context. The
 * first two tests build a state of their own, so the flag one of them sets does not reach the
 * shared state, whose address the last test compares.
 */
#include "events/state/events_plugin_state.h"

#include <gtest/gtest.h>

#include "winemu/processes/processes.h"

namespace {

using Events::EventsPluginState;

// Every member starts from the values the configuration replaces later:
// the readers rely on them before the first "events" section arrives.
TEST(EventsPluginState, StartsWithThePublishedInitialValues) {
  EventsPluginState state;
  const Events::PublishedSettings& s = state.settings;
  // 0x115F is the sum of the DNS, file, network, process, registry (together 0x1F), security
  // (0x40), image-load (0x100) and volume-device (0x1000) bits; credential access, type 17 and
  // pipe start switched off.
  EXPECT_EQ(s.effectiveSourceWord.load(), 0x115Fu);
  EXPECT_EQ(s.emitWord.load(), 0x115Fu);
  EXPECT_TRUE(state.ProcessSourceOn());
  EXPECT_TRUE(s.trustedAncestors.load());
  EXPECT_FALSE(s.networkEventsExcludeLocal.load());
  EXPECT_FALSE(s.deduplicateNetworkEvents.load());
  EXPECT_EQ(s.deduplicateBelowBytes.load(), 0);
  EXPECT_FALSE(s.hashSha256.load());
  EXPECT_FALSE(s.aggregateProcess.load());
  EXPECT_FALSE(s.aggregateNetwork.load());
  EXPECT_EQ(s.processAncestryLength.load(), 5u);
  EXPECT_EQ(s.getAsyncKeyStateCountThreshold.load(), 10);
  EXPECT_EQ(s.maxGetAsyncKeyStateIntervalMs.load(), 3000);
  EXPECT_EQ(s.securityEventSelection.load(), 0u);

  EXPECT_FALSE(state.SourcesRunning());
  EXPECT_FALSE(state.Stopping());
  EXPECT_EQ(state.droppedEvents.load(), 0u);
  EXPECT_EQ(state.eventsQueue.MaxSize(), 20000u);
  EXPECT_EQ(state.eventsQueue.Size(), 0u);
  EXPECT_EQ(state.queueThread.name(), "EventsQueueThread");
  EXPECT_EQ(state.queueThread.GetPriority(), kThreadPriorityBelowNormal);
  EXPECT_EQ(state.queueThread.GetState(), ThreadState::kCreated);
  {
    // delayedEvents is read under its own lock even though no other thread runs here, and the
    // inner scope releases it before the next lock is taken.
    Mutex::LockGuard hold(state.delayedEventsLock);
    EXPECT_TRUE(state.delayedEvents.empty());
  }
  {
    Mutex::LockGuard hold(state.uniqueRulesLock);
    EXPECT_TRUE(state.uniqueRules.empty());
  }
}

TEST(EventsPluginState, ContextStartsEmptyWithTheAgentsOwnPid) {
  EventsPluginState state;
  Events::EventsContext& c = state.context;
  for (size_t i = 0; i < Events::kContextFlagCount; ++i) {
    EXPECT_FALSE(c.Flag(static_cast<Events::ContextFlag>(i))) << i;
  }
  // Set after the loop, which needs all flags still clear.
  c.SetFlag(Events::kFlagPipeRegistered, true);
  EXPECT_TRUE(c.Flag(Events::kFlagPipeRegistered));
  EXPECT_EQ(c.agentPid, winemu::GetCurrentProcessId());
  EXPECT_EQ(c.fileHandlerId.load(), Events::HandlerId{});
  EXPECT_EQ(c.apiEventCache.capacity(), 16384u);
  EXPECT_EQ(c.rulesEngineCache.capacity(), 16384u);
  EXPECT_EQ(c.dllHijackInitThread.name(), "DllHijackInitThread");
  EXPECT_EQ(c.dllHijackInitThread.GetPriority(), kThreadPriorityBelowNormal);
  Mutex::SrwSharedGuard hold(c.dllHijackLock);
  EXPECT_EQ(c.dllHijack, nullptr);
}

TEST(EventsPluginState, TheProgramHasOneState) {
  EXPECT_EQ(&Events::PluginState(), &Events::PluginState());
}

}  // namespace
